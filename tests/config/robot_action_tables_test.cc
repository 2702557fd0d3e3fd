/*
 * Checks how the robot and action YAML tables turn into config structs, and how the list and
 * scalar readers treat odd input. The parser tests write YAML into a temporary directory, parse
 * it, and compare the returned struct and, in the table-driven ones, the captured log lines. The
 * reader tests work on YAML held in memory. Across both groups the expectations separate input
 * that quietly falls back to a default from input whose shape makes the reader throw.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "config/config_parser.h"
#include "config/yaml_reading.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::LogCapture;
using testing::LoggedLine;
using testing::TempDir;

class TablesTest : public ::testing::Test {
 protected:
  // The provider is set through a static call, so it is not tied to the life of one fixture.
  // Clearing it before each test keeps a provider set elsewhere in the process from influencing
  // these parses.
  void SetUp() override { ConfigParser::SetBundleProvider(nullptr); }

  // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
  // another. Within a test, the cases reuse one file name and replace its content.
  TempDir dir_;
};

TEST_F(TablesTest, RobotConfigReadingRules) {
  struct Case {
    std::string name;
    std::string yaml;
    RobotConfig expected;
    std::string error_line;  // expected error-level log text, "" for none
  };
  const RobotConfig defaults;
  // Takes a fresh copy of the defaults and applies the edit to it, so a case names just the fields
  // that should differ and every other field is still compared with its default.
  auto with = [&](auto edit) {
    RobotConfig config = defaults;
    edit(config);
    return config;
  };
  // The placeholder takes the rate as the log prints it, such as 0.5 or 1e-20. The fallback of 500
  // is literal text, so a different default rate needs this string changed too.
  const std::string kBadRate =
      "[Config] joint_command_publish_frequency {} must be a finite value from 1 to 10000 Hz; using 500";
  // A rate that is not a number, such as "fast", falls back without an error line, while a number
  // outside 1 to 10000, or nan or inf, falls back with one. Both ends of the range are accepted.
  const std::vector<Case> cases = {
      {"empty file", "", defaults, ""},
      {"every key",
       "robot_name: r9x\njoint_command_topic: /c\njoint_state_topic: /s\nimu_topic: /i\n"
       "joint_command_publish_frequency: 250.5\njoint_order: [hip, knee]\nextra: 1\n",
       with([](RobotConfig& c) {
         c.robot_name = "r9x";
         c.joint_command_topic = "/c";
         c.joint_state_topic = "/s";
         c.imu_topic = "/i";
         c.joint_command_publish_frequency = 250.5f;
         c.joint_order = {"hip", "knee"};
       }),
       ""},
      {"null name, map topic, empty topic", "robot_name:\nimu_topic: {a: 1}\njoint_state_topic: ''\n",
       with([](RobotConfig& c) {
         // A null value reads as the text "null" instead of leaving the default. The map given for
         // imu_topic cannot become a string and keeps its default, while the quoted empty topic
         // counts as a real value.
         c.robot_name = "null";
         c.joint_state_topic = "";
       }),
       ""},
      {"rate as a word", "joint_command_publish_frequency: fast\n", defaults, ""},
      {"rate zero", "joint_command_publish_frequency: 0\n", defaults, fmt::format(kBadRate, "0")},
      {"rate negative", "joint_command_publish_frequency: -20\n", defaults, fmt::format(kBadRate, "-20")},
      {"rate nan", "joint_command_publish_frequency: .nan\n", defaults, fmt::format(kBadRate, "nan")},
      {"rate inf", "joint_command_publish_frequency: .inf\n", defaults, fmt::format(kBadRate, "inf")},
      {"rate below 1 Hz", "joint_command_publish_frequency: 0.5\n", defaults, fmt::format(kBadRate, "0.5")},
      {"rate tiny", "joint_command_publish_frequency: 1e-20\n", defaults, fmt::format(kBadRate, "1e-20")},
      {"rate above 10 kHz", "joint_command_publish_frequency: 10001\n", defaults,
       fmt::format(kBadRate, "10001")},
      {"rate 1 Hz", "joint_command_publish_frequency: 1\n",
       with([](RobotConfig& c) { c.joint_command_publish_frequency = 1.0f; }), ""},
      {"rate 10 kHz", "joint_command_publish_frequency: 10000\n",
       with([](RobotConfig& c) { c.joint_command_publish_frequency = 10000.0f; }), ""},
      {"joint order scalar", "joint_order: hip\n", defaults, ""},
      {"joint order with null", "joint_order: [hip, ~, 3]\n", with([](RobotConfig& c) {
         // Elements are converted one by one and none is dropped: the null becomes "null" and the
         // number 3 becomes "3", so the order keeps its three places.
         c.joint_order = {"hip", "null", "3"};
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("robot.yaml", c.yaml);
    // Created before the parse and anew for each case, so an error logged by one case cannot
    // satisfy or spoil the checks of the next.
    LogCapture log;
    const RobotConfig got = ConfigParser::ParseRobotConfig(path);
    EXPECT_EQ(got.robot_name, c.expected.robot_name);
    EXPECT_EQ(got.joint_command_topic, c.expected.joint_command_topic);
    EXPECT_EQ(got.joint_state_topic, c.expected.joint_state_topic);
    EXPECT_EQ(got.imu_topic, c.expected.imu_topic);
    // Exact comparison works here because 250.5, 1 and 10000 are all exactly representable as
    // float.
    EXPECT_EQ(got.joint_command_publish_frequency, c.expected.joint_command_publish_frequency);
    EXPECT_EQ(got.joint_order, c.expected.joint_order);
    // The summary is expected for rejected rates too: a bad rate is replaced and parsing carries
    // on.
    EXPECT_TRUE(log.Has(fmt::format("[Config] Robot: {} with {} joints", c.expected.robot_name,
                                    c.expected.joint_order.size()),
                        spdlog::level::info));
    // Checked in both directions, so a case with no expected text also fails if any error is
    // logged.
    EXPECT_EQ(log.CountAt(spdlog::level::err) > 0, !c.error_line.empty());
    if (!c.error_line.empty()) {
      EXPECT_TRUE(log.Has(c.error_line, spdlog::level::err));
    }
  }
  // Kept apart from the table because nothing is returned: a map inside joint_order throws,
  // whereas a plain scalar in place of the whole list just leaves the default.
  const std::string path = dir_.Write("robot.yaml", "joint_order: [hip, {knee: 1}]\n");
  EXPECT_THROW(ConfigParser::ParseRobotConfig(path), YAML::BadConversion);
}

// Relative table paths are read where they point, not anchored a second time at their own directory.
TEST_F(TablesTest, RelativeTablePaths) {
  dir_.Write("cfg/robot.yaml", "robot_name: r9x\n");
  dir_.Write("cfg/action_setting.yaml", "resident_actions:\n  stop: [{}]\n");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  // The working directory belongs to the whole process. From here "cfg/robot.yaml" resolves inside
  // the temporary directory; anchoring it again at its own directory would look for
  // cfg/cfg/robot.yaml, which was never written.
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  std::string name;
  std::size_t actions = 0;
  try {
    name = ConfigParser::ParseRobotConfig("cfg/robot.yaml").robot_name;
    actions = ConfigParser::ParseActionSetting("./cfg/action_setting.yaml").resident_actions.size();
  } catch (...) {
    // Restores the directory before the exception leaves the test, since later tests in this
    // process would otherwise run from the temporary directory.
    ASSERT_EQ(chdir(previous), 0);
    throw;
  }
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(name, "r9x");
  EXPECT_EQ(actions, 1u);
}

// One map of an ActionSetting as compact text: name{period,priority,pre,next,[runner=cfg ...]} ...
std::string Describe(const std::map<std::string, std::vector<ActionSlotConfig>>& actions) {
  // The map iterates in name order, so "stop" comes before "walk" whatever the YAML order. Every
  // runner adds a trailing space and slots have no separator: an empty slot gives 2,0,,,[]
  // directly after the previous bracket.
  std::string out;
  for (const auto& [name, slots] : actions) {
    out += name + "{";
    for (const ActionSlotConfig& s : slots) {
      out += fmt::format("{},{},{},{},[", s.period_ms, s.priority, s.pre_action, s.next_action);
      for (const ActionRunnerEntry& r : s.runners) out += r.name + "=" + r.cfg_path + " ";
      out += "]";
    }
    out += "} ";
  }
  return out;
}

TEST_F(TablesTest, ActionSettingReadingRules) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string resident;
    std::string transition;
  };
  // An empty slot still counts as a slot, with period 2 and priority 0. An action whose value is a
  // map or scalar keeps its name but gets no slots, and a null action name becomes "null".
  const std::vector<Case> cases = {
      {"empty file", "", "", ""},
      {"full table",
       "resident_actions:\n"
       "  walk:\n"
       "    - period_ms: 5\n"
       "      priority: 3\n"
       "      pre_action: stand\n"
       "      next_action: ~\n"
       "      runners:\n"
       "        - {name: WalkRunRunner, cfg_path: rl/walk.yaml}\n"
       "        - {name: Spare}\n"
       "    - {}\n"
       "  stop:\n"
       "    - runners: [{name: DampingStopRunner, cfg_path: ''}]\n"
       "transition_actions:\n"
       "  stand:\n"
       "    - {pre_action: stop, next_action: walk, runners: [{name: StandUpRunner, cfg_path: "
       "rl/up.yaml}]}\n",
       "stop{2,0,,,[DampingStopRunner= ]} walk{5,3,stand,null,[WalkRunRunner=rl/walk.yaml Spare= ]2,0,,,[]} ",
       "stand{2,0,stop,walk,[StandUpRunner=rl/up.yaml ]} "},
      {"fallbacks and odd shapes",
       "resident_actions:\n"
       "  as_map: {period_ms: 4}\n"
       "  as_scalar: 7\n"
       "  bad_numbers: [{period_ms: abc, priority: [1], runners: ~}]\n"
       "  scalar_runners: [{runners: DampingStopRunner}]\n"
       "  ~: [{}]\n"
       "transition_actions: ~\n",
       "as_map{} as_scalar{} bad_numbers{2,0,,,[]} null{2,0,,,[]} scalar_runners{2,0,,,[]} ", ""},
      {"later duplicate wins, both sections kept",
       "resident_actions:\n  stop: [{priority: 1}]\n  stop: [{priority: 2}]\n"
       "transition_actions:\n  stop: [{priority: 3}]\n",
       "stop{2,2,,,[]} ", "stop{2,3,,,[]} "},
      {"sections of the wrong shape are skipped", "resident_actions: [stop]\ntransition_actions: walk\n", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("action_setting.yaml", c.yaml);
    LogCapture log;
    const ActionSetting got = ConfigParser::ParseActionSetting(path);
    EXPECT_EQ(Describe(got.resident_actions), c.resident);
    EXPECT_EQ(Describe(got.transition_actions), c.transition);
    EXPECT_TRUE(log.Has(fmt::format("[Config] ActionSetting: {} resident, {} transition actions",
                                    got.resident_actions.size(), got.transition_actions.size()),
                        spdlog::level::info));
    // Fallbacks are silent: the summary is the only line above debug.
    std::size_t loud = 0;
    // Only debug lines are exempt, so a warning added for a fallback would raise the count to 2
    // and fail the case.
    for (const LoggedLine& line : log.Lines()) loud += line.level == spdlog::level::debug ? 0 : 1;
    EXPECT_EQ(loud, 1u);
  }
}

// These shapes throw instead of falling back. Note the contrast for runners: a scalar there yields
// an empty list in the reading rules above, while a map throws.
TEST_F(TablesTest, MalformedActionTablesThrow) {
  const std::vector<std::string> cases = {
      "resident_actions:\n  ? {a: 1}\n  : []\n",                 // action name that is a map
      "resident_actions:\n  stop: [damp]\n",                     // slot that is a plain scalar
      "resident_actions:\n  stop: [{runners: {name: damp}}]\n",  // runners given as a map
      "resident_actions:\n  stop: [{runners: [damp]}]\n",        // runner entry that is a scalar
  };
  for (const std::string& yaml : cases) {
    SCOPED_TRACE(yaml);
    const std::string path = dir_.Write("action_setting.yaml", yaml);
    EXPECT_THROW(ConfigParser::ParseActionSetting(path), YAML::Exception);
  }
}

TEST(StrictListsTest, ElementsConvertOrTheListThrows) {
  struct Case {
    std::string yaml;                          // value of key v; "-" for a missing key
    // An empty optional demands a throw, which differs from an optional holding an empty vector:
    // that demands a normal return with no elements.
    std::optional<std::vector<float>> floats;  // nullopt: throws
    std::optional<std::vector<std::string>> strings;
  };
  using F = std::vector<float>;
  using S = std::vector<std::string>;
  // A value that is not a sequence gives an empty list, but inside a sequence one bad element
  // fails the whole list. Null is the split case: it has no float value, yet reads as the string
  // "null".
  const std::vector<Case> cases = {
      {"-", F{}, S{}},
      {"~", F{}, S{}},
      {"7", F{}, S{}},
      {"{a: 1}", F{}, S{}},
      {"[]", F{}, S{}},
      {"[1, 2.5, -3]", F{1.0f, 2.5f, -3.0f}, S{"1", "2.5", "-3"}},
      {"[1, x]", std::nullopt, S{"1", "x"}},
      {"[1, ~]", std::nullopt, S{"1", "null"}},
      {"[1, [2]]", std::nullopt, std::nullopt},
      {"[1, {a: 2}]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const YAML::Node doc = YAML::Load(c.yaml == "-" ? std::string("other: 1") : "v: " + c.yaml);
    // The document is const, so looking up a missing key yields an undefined node and does not
    // insert one.
    const YAML::Node value = doc["v"];
    if (c.floats) {
      EXPECT_EQ(AsFloatVec(value), *c.floats);
    } else {
      EXPECT_THROW(AsFloatVec(value), YAML::BadConversion);
    }
    if (c.strings) {
      EXPECT_EQ(AsStringVec(value), *c.strings);
    } else {
      EXPECT_THROW(AsStringVec(value), YAML::BadConversion);
    }
  }
}

TEST(ScalarReadingTest, FallbacksForMissingAndUnconvertibleValues) {
  const YAML::Node doc = YAML::Load("n: 12\nf: 1.5\nw: fast\nz: ~\nm: {a: 1}\nq: [1]\nb: true\ns: text\n");
  EXPECT_EQ(ReadScalar<int>(doc, "n", 2), 12);
  // 1.5 is not truncated to 1: text that does not convert completely to int gives the fallback, 2.
  EXPECT_EQ(ReadScalar<int>(doc, "f", 2), 2);
  EXPECT_EQ(ReadScalar<float>(doc, "f", 0.0f), 1.5f);
  EXPECT_EQ(ReadScalar<float>(doc, "w", 3.0f), 3.0f);
  EXPECT_EQ(ReadScalar<float>(doc, "z", 3.0f), 3.0f);
  EXPECT_EQ(ReadScalar<float>(doc, "m", 3.0f), 3.0f);
  EXPECT_EQ(ReadScalar<float>(doc, "missing", 3.0f), 3.0f);
  EXPECT_TRUE(ReadScalar<bool>(doc, "b", false));
  EXPECT_EQ(ReadString(doc, "s", "d"), "text");
  EXPECT_EQ(ReadString(doc, "n", "d"), "12");
  // Null is text to the string reader but unconvertible to the float reader, which returned its
  // fallback for the same key. Maps and sequences give the fallback in ReadString as well.
  EXPECT_EQ(ReadString(doc, "z", "d"), "null");
  EXPECT_EQ(ReadString(doc, "m", "d"), "d");
  EXPECT_EQ(ReadString(doc, "q", "d"), "d");
  EXPECT_EQ(ReadString(doc, "missing", "d"), "d");
}

}  // namespace
}  // namespace vopa_core
