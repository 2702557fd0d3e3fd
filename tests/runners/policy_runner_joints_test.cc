// The policy runners' joints, every kind through its RunnerBase interface on
// a FakeHal: each command uses its own joint's sample, found by name, however
// the joint-state list changes during the activation; a joint the runner has
// not measured yet gets no invented pose; and the activation batch holds every
// commanded joint where it stands, from where the blend moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runners/joint_slot_index.h"
#include "tests/runners/runner_kinds_test_util.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::Drive;
using testing::JointName;
using testing::kPolicyTestJoints;
using testing::RunnerKind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<JointState> Without(std::vector<JointState> joints, std::size_t joint) {
  joints.erase(std::remove_if(joints.begin(), joints.end(),
                              [&](const JointState& s) { return s.name == JointName(joint); }),
               joints.end());
  return joints;
}

std::vector<JointState> Reordered(std::vector<JointState> joints) {
  std::reverse(joints.begin(), joints.end());
  return joints;
}

TEST(JointSlotIndexTest, FindsEverySlotByNameAndRebuildsOnlyOnAChangedLayout) {
  JointSlotIndex slots;
  slots.Reset({"a", "b", "c"}, 8);
  std::vector<JointState> joints = {{"c", 0, 0, 0}, {"x", 0, 0, 0}, {"a", 0, 0, 0}};
  EXPECT_TRUE(slots.Update(joints));
  EXPECT_EQ(slots.index(), (std::vector<int>{2, -1, 0}));
  EXPECT_FALSE(slots.Update(joints));  // same layout
  joints[1].name = "y";                // a name of no slot cannot feed one
  EXPECT_FALSE(slots.Update(joints));
  joints[1].name = "b";  // the missing slot appears in its place
  EXPECT_TRUE(slots.Update(joints));
  EXPECT_EQ(slots.index(), (std::vector<int>{2, 1, 0}));
  EXPECT_FALSE(slots.Update(joints));

  struct Case {
    const char* label;
    std::vector<JointState> joints;
    std::vector<int> index;
  };
  const std::vector<Case> cases = {
      {"reordered", {{"a", 0, 0, 0}, {"b", 0, 0, 0}, {"c", 0, 0, 0}}, {0, 1, 2}},
      {"one dropped", {{"a", 0, 0, 0}, {"c", 0, 0, 0}}, {0, -1, 1}},
      {"a repeated name: its last", {{"b", 0, 0, 0}, {"c", 0, 0, 0}, {"b", 0, 0, 0}}, {-1, 2, 1}},
      {"same size, a name replaced", {{"b", 0, 0, 0}, {"a", 0, 0, 0}, {"x", 0, 0, 0}}, {1, 0, -1}},
      {"empty", {}, {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(slots.Update(c.joints)) << c.label;
    EXPECT_EQ(slots.index(), c.index) << c.label;
    EXPECT_FALSE(slots.Update(c.joints)) << c.label;
  }
}

TEST(PolicyRunnerJointsTest, EveryCommandUsesItsOwnJointsSampleWhateverTheJointStateList) {
  // Against a twin that saw the joint states of the activation on every tick,
  // with the same values: the same command under every joint name. The
  // changed list comes after 20 ticks and lasts 30; a start deferred for a
  // NaN (or for a joint not reported) starts one tick later than the twin.
  struct Case {
    const char* label;
    std::function<std::vector<JointState>(const std::vector<JointState>&)> activation;
    std::function<std::vector<JointState>(const std::vector<JointState>&)> later;
    bool deferred;
  };
  const auto same = [](const std::vector<JointState>& j) { return j; };
  const std::vector<Case> cases = {
      {"order reversed after activation", same, Reordered, false},
      {"one joint state dropped", same, [](const std::vector<JointState>& j) { return Without(j, 16); },
       false},
      {"a start deferred for a NaN, then a reordered list",
       [](std::vector<JointState> j) {
         for (JointState& s : j)
           if (s.name == JointName(0)) s.position = kNaN;
         return j;
       },
       Reordered, true},
      {"a joint not reported at activation, then a reordered list",
       [](const std::vector<JointState>& j) { return Without(j, 20); }, Reordered, true},
  };
  for (const RunnerKind& kind : testing::PolicyRunnerKinds()) {
    for (const Case& c : cases) {
      const std::string label = std::string(kind.name) + ": " + c.label;
      testing::LogCapture log;
      Drive twin(kind);
      Drive changed(kind);
      for (Drive* d : {&twin, &changed}) {
        for (JointState& j : d->joints) {
          if (j.name == JointName(16)) j.position = 1.2f;  // an arm joint
          if (j.name == JointName(3)) j.velocity = -0.4f;  // a leg joint
        }
      }
      const std::vector<JointState> good = changed.joints;
      twin.Start();
      twin.Ticks(60);
      changed.joints = c.activation(good);
      changed.Start();
      if (c.deferred) {
        EXPECT_EQ(changed.hal.batch_count(), 0u) << label;  // nothing invented
        changed.joints = c.later(good);
        changed.Ticks(61);
      } else {
        changed.Ticks(20);
        changed.joints = c.later(good);
        changed.Ticks(30);
        changed.joints = good;
        changed.Ticks(10);
      }
      ASSERT_GE(twin.hal.batch_count(), 7u) << label;
      testing::ExpectSameCommandsByName(changed.hal.batches(), twin.hal.batches(), label);
      // Throttled: the change back is not written again.
      EXPECT_EQ(log.CountContaining("Joint-state list changed"), 1u) << label;
    }
  }
}

TEST(PolicyRunnerJointsTest, AJointNotReportedYetHoldsTheStartUntilItsFirstMeasurement) {
  // Joint 20 is missing from the joint states for 30 ticks: nothing is
  // staged (no pose is invented for it), then the activation starts from its
  // first measured position, 0.9 rad away from its default.
  for (const RunnerKind& kind : testing::PolicyRunnerKinds()) {
    testing::LogCapture log;
    Drive d(kind);
    std::vector<JointState> all = d.joints;
    for (JointState& j : all)
      if (j.name == JointName(20)) j.position = 1.3f;
    d.joints = Without(all, 20);
    d.Start();
    d.Ticks(30);
    EXPECT_EQ(d.hal.batch_count(), 0u) << kind.name;
    EXPECT_EQ(log.CountContaining("No finite sample of joint J20 yet, nothing staged"), 1u) << kind.name;
    d.joints = all;
    d.Ticks(1);
    ASSERT_EQ(d.hal.batch_count(), 1u) << kind.name;
    const std::vector<JointCommand> batch = *d.hal.last_batch();
    const JointCommand* j20 = testing::FindCommand(batch, 20);
    ASSERT_NE(j20, nullptr) << kind.name;
    EXPECT_EQ(j20->position, 1.3f) << kind.name;
  }
}

TEST(PolicyRunnerJointsTest, ActivationHoldsEveryCommandedJointAndTheBlendStartsThere) {
  // Every joint the runner commands (walk-run: the 22 action joints;
  // blind-terrain and whole-body control: the 22 seq joints, of which 20 and
  // 12 are policy outputs) is in the activation batch at its measured
  // position, and the first policy tick (blend ratio 0) leaves every command
  // where the activation put it: no joint jumps to a default or a swing
  // target. Without feed-forward (gravity_comp_scale 0) and at rest the
  // commanded position of a joint is its target.
  for (const RunnerKind& kind : testing::PolicyRunnerKinds()) {
    RunnerConfig config = kind.config();
    config.gravity_comp_scale = 0.0f;
    config.custom.transition_window_duration = 0.2f;
    Drive d(kind, config);
    for (JointState& j : d.joints) {
      j.position += 0.6f;  // far from every default (0.02·i)
      j.velocity = 0.0f;   // the arm's PD bound then leaves the targets alone
    }
    d.Start();
    ASSERT_EQ(d.hal.batch_count(), 1u) << kind.name;
    const std::vector<JointCommand> start = *d.hal.last_batch();
    ASSERT_EQ(start.size(), kPolicyTestJoints) << kind.name;
    for (std::size_t i = 0; i < kPolicyTestJoints; ++i) {
      const JointCommand* c = testing::FindCommand(start, i);
      ASSERT_NE(c, nullptr) << kind.name << " joint " << i;
      EXPECT_FLOAT_EQ(c->position, 0.7f + 0.01f * static_cast<float>(i)) << kind.name << " joint " << i;
    }
    d.Ticks(10);  // the first policy tick
    ASSERT_EQ(d.hal.batch_count(), 2u) << kind.name;
    const std::vector<JointCommand> first = *d.hal.last_batch();
    ASSERT_EQ(first.size(), kPolicyTestJoints) << kind.name;
    for (std::size_t i = 0; i < kPolicyTestJoints; ++i) {
      const JointCommand* c = testing::FindCommand(first, i);
      ASSERT_NE(c, nullptr) << kind.name << " joint " << i;
      EXPECT_NEAR(c->position, 0.7f + 0.01f * static_cast<float>(i), 1e-5f) << kind.name << " joint " << i;
    }
  }
}

}  // namespace
}  // namespace vopa_core
