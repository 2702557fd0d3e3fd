// ROS 2 naming rules as the layer applies them.
#include "ros2/names.h"

#include <gtest/gtest.h>

#include "ros2/errors.h"
#include "ros2/user_data.h"

namespace vopa_ros2 {
namespace {

TEST(Names, NodeNamesFollowRosRules) {
  for (const char* good : {"vopa_core_r9x", "a", "_hidden", "Node2"}) {
    EXPECT_NO_THROW(ValidateNodeName(good)) << good;
  }
  for (const char* bad : {"", "9lives", "with space", "slash/name", "tilde~", "dash-name"}) {
    EXPECT_THROW(ValidateNodeName(bad), InvalidNameError) << bad;
  }
  // Each character is legal here, so the length of 256 is the only reason for refusal.
  EXPECT_THROW(ValidateNodeName(std::string(256, 'a')), InvalidNameError);
}

// An empty namespace means the root, and a missing leading slash is added. A trailing or doubled
// slash is refused instead of being repaired.
TEST(Names, NamespacesAreNormalised) {
  EXPECT_EQ(NormalizeNamespace(""), "/");
  EXPECT_EQ(NormalizeNamespace("robot"), "/robot");
  EXPECT_EQ(NormalizeNamespace("/robot/left"), "/robot/left");
  for (const char* bad : {"/robot/", "//robot", "/9robot", "/ro bot"}) {
    EXPECT_THROW(NormalizeNamespace(bad), InvalidNameError) << bad;
  }
}

TEST(Names, TopicNamesExpandUnderNodeAndNamespace) {
  struct Case {
    const char* name;
    const char* ns;
    const char* expanded;
  };
  // A tilde stands for namespace plus node name, and the root namespace adds no second slash. A
  // relative name goes under the namespace without the node name; an absolute one ignores both.
  const Case cases[] = {
      {"~/switch_action", "/", "/vopa_core_r9x/switch_action"},
      {"~/switch_action", "/robot", "/robot/vopa_core_r9x/switch_action"},
      {"~", "/", "/vopa_core_r9x"},
      {"/zuvo/hal/joint/state", "/robot", "/zuvo/hal/joint/state"},
      {"imu", "/", "/imu"},
      {"imu/state", "/robot", "/robot/imu/state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandTopicName(c.name, "vopa_core_r9x", c.ns), c.expanded) << c.name;
  }
  // A tilde counts only as the whole name or directly before a slash, so "~x" and "a~" fail. The
  // digit rule holds for each part, which is why "/a/1b" fails, and brace substitutions are not
  // supported.
  for (const char* bad : {"", "/", "a//b", "/a/", "1abc", "/a/1b", "~x", "a~", "a b", "{node}/x", "/ü"}) {
    EXPECT_THROW(ExpandTopicName(bad, "n", "/"), InvalidNameError) << bad;
  }
  EXPECT_THROW(ExpandTopicName("/" + std::string(300, 'a'), "n", "/"), InvalidNameError);
}

TEST(UserData, FindsKeysInTheRosList) {
  const std::string list = "enclave=/;serviceid=01.2.3;clientid=x;";
  EXPECT_EQ(FindUserDataValue(list, "serviceid"), "01.2.3");
  EXPECT_EQ(FindUserDataValue(list, "enclave"), "/");
  EXPECT_EQ(FindUserDataValue(list, "clientid"), "x");
  // "service" is a prefix of the key "serviceid", so this lookup fails only if whole keys are
  // compared.
  EXPECT_FALSE(FindUserDataValue(list, "service").has_value());
  EXPECT_FALSE(FindUserDataValue(list, "typehash").has_value());
  // The last pair is found without a closing semicolon too.
  EXPECT_EQ(FindUserDataValue("serviceid=last", "serviceid"), "last");
}

}  // namespace
}  // namespace vopa_ros2
