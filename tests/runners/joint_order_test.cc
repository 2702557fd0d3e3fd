/*
 * Checks that JointStateOrder::Apply sends commands in joint-state order when each can be placed
 * exactly once, and otherwise returns false and passes them on in their own order. The helpers
 * turn name lists into commands and states and read the names back from the result. The table runs
 * each case on a new object, while the last test keeps one object across calls to exercise its
 * cached placement.
 */
#include "runners/joint_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vopa_core {
namespace {

std::vector<JointCommand> Commands(const std::vector<std::string>& names) {
  std::vector<JointCommand> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    JointCommand c;
    c.name = names[i];
    // The index serves as a marker: {"B", "A"} gives B 0 and A 1, so a value can be traced to its
    // command after reordering.
    c.position = static_cast<float>(i);
    out.push_back(c);
  }
  return out;
}

std::vector<JointState> States(const std::vector<std::string>& names) {
  std::vector<JointState> out;
  for (const std::string& n : names) out.push_back(JointState{n, 0.0f, 0.0f, 0.0f});
  return out;
}

std::vector<std::string> Names(const std::vector<JointCommand>& commands) {
  std::vector<std::string> out;
  for (const JointCommand& c : commands) out.push_back(c.name);
  return out;
}

struct OrderCase {
  const char* label;
  std::vector<std::string> commands;
  std::vector<std::string> states;
  // Apply's return value: true means placed by joint state, even where the order stays the same,
  // as in "repeated joint-state name".
  bool reordered;
  std::vector<std::string> sent;
};

TEST(JointStateOrderTest, PlacesEveryCommandOnceOrKeepsItsOwnOrder) {
  const std::vector<OrderCase> cases = {
      {"other order", {"B", "A"}, {"A", "B"}, true, {"A", "B"}},
      {"missing joint", {"A", "C"}, {"A", "B"}, false, {"A", "C"}},
      {"extra joint states", {"C", "A"}, {"A", "B", "C"}, true, {"A", "C"}},
      {"no joint states", {"B", "A"}, {}, false, {"B", "A"}},
      {"repeated joint-state name", {"A", "B"}, {"A", "A", "B"}, true, {"A", "B"}},
      // Walking (A, A) with "first command of the name" would place A twice and
      // drop B while still counting two commands.
      {"repeated name hides a missing one", {"A", "B"}, {"A", "A"}, false, {"A", "B"}},
      {"repeated command name", {"A", "A"}, {"A", "B"}, false, {"A", "A"}},
      {"case-sensitive", {"a"}, {"A"}, false, {"a"}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.label);
    JointStateOrder order;
    std::vector<JointCommand> out;
    EXPECT_EQ(order.Apply(Commands(c.commands), States(c.states), out), c.reordered);
    EXPECT_EQ(Names(out), c.sent);
  }
}

TEST(JointStateOrderTest, CarriesTheCommandValuesAndFollowsChangedNames) {
  JointStateOrder order;
  std::vector<JointCommand> out;
  const std::vector<JointCommand> commands = Commands({"B", "A"});
  ASSERT_TRUE(order.Apply(commands, States({"A", "B"}), out));
  // A was the second command, so its 1 must have moved to the front with it.
  EXPECT_FLOAT_EQ(out[0].position, 1.0f);
  EXPECT_FLOAT_EQ(out[1].position, 0.0f);

  // Same names again: the cached placement; then a changed joint list is
  // placed anew.
  ASSERT_TRUE(order.Apply(commands, States({"A", "B"}), out));
  EXPECT_EQ(Names(out), (std::vector<std::string>{"A", "B"}));
  // The list keeps its length but B has no state now, so the cached placement must not be reused.
  EXPECT_FALSE(order.Apply(commands, States({"A", "X"}), out));
  EXPECT_EQ(Names(out), (std::vector<std::string>{"B", "A"}));
  // The names match the fallback result above, so only the return value shows that placement works
  // again.
  EXPECT_TRUE(order.Apply(commands, States({"B", "A"}), out));
  EXPECT_EQ(Names(out), (std::vector<std::string>{"B", "A"}));
  EXPECT_FLOAT_EQ(out[0].position, 0.0f);
}

}  // namespace
}  // namespace vopa_core
