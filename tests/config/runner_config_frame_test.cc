// Runner files: the record's defaults, the key-table reader, and the frame of ParseRunnerConfig with its
// BaseConfig and ACConfig sections, parsed from files on disk.
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_parser.h"
#include "config/runner_config.h"
#include "config/runner_config_reader.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::LogCapture;
using testing::TempDir;

// One numeric member (int, bool or float) against its expected default.
struct DefaultCase {
  // The template lets one brace list hold int, bool and float members. Widening these to double is
  // exact, so no rounding enters the comparison. The expected side needs the f suffix for values
  // such as 0.002f, because the double 0.002 is a different number and would not compare equal.
  template <typename T>
  DefaultCase(const char* n, T a, double e) : name(n), actual(static_cast<double>(a)), expected(e) {}
  const char* name;
  double actual;
  double expected;
};

TEST(RunnerConfigRecordTest, DefaultConstructionHoldsTheListedDefaults) {
  const RunnerConfig c;
  const std::vector<DefaultCase> cases = {
      {"dt", c.dt, 0.002f},
      {"policy_dt", c.policy_dt, 0.02f},
      {"frame_stack", c.frame_stack, 5},
      {"obs_clip", c.obs_clip, 18.0f},
      {"robot.default_kp", c.robot.default_kp, 30.0f},
      {"obs_index_imu_omega", c.obs_index_imu_omega, 0},
      {"obs_index_imu_euler", c.obs_index_imu_euler, -1},
      {"obs_index_imu_gravity", c.obs_index_imu_gravity, -1},
      {"obs_index_pattern", c.obs_index_pattern, -1},
      {"obs_index_pose", c.obs_index_pose, -1},
      {"obs_index_phase", c.obs_index_phase, -1},
      {"obs_index_q_ref", c.obs_index_q_ref, -1},
      {"obs_index_cpg", c.obs_index_cpg, 0},
      {"cmd_x_forward_bias_scale", c.cmd_x_forward_bias_scale, 1.316f},
      {"cmd_y_min_bias_scale", c.cmd_y_min_bias_scale, 1.0f},
      {"custom.transition_window_duration", c.custom.transition_window_duration, 0.2f},
      {"velocity_drift_output_vx_index", c.velocity_drift_output_vx_index, 22},
      {"odom_yaw_comp_decimation", c.odom_yaw_comp_decimation, 2},
      {"dec_x_backward", c.dec_x_backward, 5.0f},
      {"risk_max_protection_weight", c.risk_max_protection_weight, 0.83f},
      {"lift_detector.obs_start_index", c.lift_detector.obs_start_index, 44},
      {"lift_detector.lift_threshold", c.lift_detector.lift_threshold, 0.8f},
      {"lift_detector.lift_debounce", c.lift_detector.lift_debounce, 5},
      {"lift_detector.joint_velocity_threshold", c.lift_detector.joint_velocity_threshold, 3.0f},
      {"gyro_norm_threshold_rad_s", c.gyro_norm_threshold_rad_s, -1.0f},
      {"gravity_guard_count_threshold", c.gravity_guard_count_threshold, 1},
      {"arm_guide_params.drag_count_threshold", c.arm_guide_params.drag_count_threshold, 20},
      // The only bools that default to true; every other one is false.
      {"fall_detection_enable", c.fall_detection_enable, 1},
      {"walk_mode", c.walk_mode, 1},
      {"gait.gait_cycle_flexible", c.gait.gait_cycle_flexible, 1},
      {"use_debug", c.use_debug, 0},
      {"mimic_enabled", c.mimic_enabled, 0},
      {"lift_detector.enabled", c.lift_detector.enabled, 0},
  };
  for (const DefaultCase& tc : cases) EXPECT_EQ(tc.actual, tc.expected) << tc.name;

  EXPECT_EQ(c.model_type, "Walk");
  EXPECT_EQ(c.policy_type, "onnx");
  EXPECT_EQ(c.policy_device, "cpu");
  EXPECT_EQ(c.policy_path, "");
  EXPECT_EQ(c.urdf_path, "");
  EXPECT_EQ(c.gravity_guard_target_action, "DAMPING_DEFAULT");
  EXPECT_EQ(c.shoulder_pitch_cmd_full_scale, (std::vector<float>{0.45f, 0.6f, 1.2f}));
  EXPECT_EQ(c.gait.gait_cycle_range, (std::vector<float>{1.0f, 0.8f}));
  EXPECT_EQ(c.arm_guide_params.y_deadzone_right, (std::vector<float>{-0.28f, -0.18f}));
  EXPECT_EQ(c.arm_guide_params.right_anchor_position, (std::vector<float>{0.05f, -0.18f, 0.06f}));
  EXPECT_TRUE(c.seq.empty());
  EXPECT_TRUE(c.lift_detector.dead_zone_ranges.empty());
}

TEST(RunnerConfigRecordTest, CopyIsDeepAndIndependent) {
  RunnerConfig source;
  source.custom.float_params["gain"] = 2.0f;
  source.custom.vector_params["offsets"] = {1.0f, 2.0f};
  source.first_phase_joint_pos["knee"] = 0.3f;
  source.risk_protection_joints.push_back({"hip", 0.1f});
  // Default construction followed by assignment exercises the copy assignment operator;
  // RunnerConfig copy = source would call the copy constructor instead.
  RunnerConfig copy;
  copy = source;
  // The copy is changed in four ways: overwriting, appending, clearing and renaming an element.
  // Had the two records shared these containers, the change would appear in source below: offsets
  // would have 3 elements, and the knee lookup with at would throw.
  copy.custom.float_params["gain"] = 5.0f;
  copy.custom.vector_params["offsets"].push_back(3.0f);
  copy.first_phase_joint_pos.clear();
  copy.risk_protection_joints[0].name = "ankle";
  EXPECT_EQ(source.custom.float_params.at("gain"), 2.0f);
  EXPECT_EQ(source.custom.vector_params.at("offsets").size(), 2u);
  EXPECT_EQ(source.first_phase_joint_pos.at("knee"), 0.3f);
  EXPECT_EQ(source.risk_protection_joints[0].name, "hip");
}

// A record whose constructor defaults all differ from the table's fallbacks, so each outcome shows
// which of the two a read produced.
struct Probe {
  float f = 1.5f;
  int i = 7;
  bool b = true;
  std::string s = "init";
  std::string p = "init";
  std::vector<float> list{9.0f};
  // Its row is read only when the key is present, so a block without the key leaves {8}, while
  // list, read unconditionally, loses its 9 and becomes empty.
  std::vector<float> optional_list{8.0f};
  std::vector<std::string> names{"x"};
};

using runner_yaml::Column;
using runner_yaml::KeyRow;
using runner_yaml::kKeepCurrent;
using runner_yaml::kNotRead;
using runner_yaml::Presence;

// The three numbers of a numeric row are the fallbacks for the walk, wbc and terrain columns, in
// that order: for i a missing key gives 3, 4 or 5. kNotRead gives the wbc column no fallback, so f
// stays 1.5 there. kKeepCurrent leaves the current value when the text is no number, so under
// terrain f: abc keeps 1.5, while f: 2.5 stores 2.5.
constexpr KeyRow<Probe> kProbeRows[] = {
    runner_yaml::FloatKey("f", &Probe::f, {0.25, kNotRead, kKeepCurrent}),
    runner_yaml::IntKey("i", &Probe::i, {3, 4, 5}),
    runner_yaml::BoolKey("b", &Probe::b, false),
    runner_yaml::StringKey("s", &Probe::s, "fb"),
    runner_yaml::PathKey("p", &Probe::p),
    runner_yaml::FloatListKey("list", &Probe::list),
    runner_yaml::FloatListKey("optional_list", &Probe::optional_list, Presence::kWhenPresent),
    runner_yaml::StringListKey("names", &Probe::names),
};

TEST(RunnerKeyTableTest, FallbacksColumnsAndPresence) {
  struct Case {
    const char* what;
    const char* yaml;
    Column column;
    bool only_when_present;
    Probe expected;
  };
  const Probe untouched;
  // Result of reading a block that has none of its keys in the walk column, in the order of
  // Probe's members. The path is an empty string joined to the base directory, hence the trailing
  // slash in /base/.
  const Probe empty_walk{0.25f, 3, false, "fb", "/base/", {}, {8.0f}, {}};
  // Null and wrongly shaped values differ. For strings and paths a null is the text null, so p: ~
  // becomes /base/null, while a sequence as s takes the fallback. A null optional_list counts as
  // present and empties the list. The fraction 1.5 is refused for an int rather than cut to 1, and
  // b: 1 is no bool, so false comes from the fallback.
  const std::vector<Case> cases = {
      {"absent block, read when present", "other: 1", Column::kWalk, true, untouched},
      {"absent block, unconditional", "other: 1", Column::kWalk, false, empty_walk},
      {"null block reads as empty", "blk:", Column::kWalk, true, empty_walk},
      {"sequence block reads as empty", "blk: [1, 2]", Column::kWalk, true, empty_walk},
      {"wbc column: f not read",
       "blk: {}",
       Column::kWbc,
       true,
       {1.5f, 4, false, "fb", "/base/", {}, {8.0f}, {}}},
      {"terrain column: f keeps current on bad text",
       "blk: {f: abc}",
       Column::kTerrain,
       true,
       {1.5f, 5, false, "fb", "/base/", {}, {8.0f}, {}}},
      {"terrain column: f read when usable",
       "blk: {f: 2.5}",
       Column::kTerrain,
       true,
       {2.5f, 5, false, "fb", "/base/", {}, {8.0f}, {}}},
      {"unusable values take fallbacks",
       "blk: {f: [1], i: 1.5, b: 1, s: [a], p: ~, list: 4, optional_list: ~}",
       Column::kWalk,
       true,
       {0.25f, 3, false, "fb", "/base/null", {}, {}, {}}},
      {"usable values",
       "blk: {f: -2e1, i: 12, b: Yes, s: ~, p: /abs/m.onnx, list: [1, 2.5], names: [a, ~]}",
       Column::kWalk,
       true,
       {-20.0f, 12, true, "null", "/abs/m.onnx", {1.0f, 2.5f}, {8.0f}, {"a", "null"}}},
      {"relative path normalised",
       "blk: {p: ../m/./x.onnx}",
       Column::kWalk,
       true,
       {0.25f, 3, false, "fb", "/m/x.onnx", {}, {8.0f}, {}}},
  };
  // Relative paths are joined to this directory and then normalised: ../m/./x.onnx becomes
  // /base/../m/./x.onnx and then /m/x.onnx. An absolute path such as /abs/m.onnx ignores it.
  const runner_yaml::SectionContext context{"/base"};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const YAML::Node doc = YAML::Load(tc.yaml);
    Probe probe;
    if (tc.only_when_present) {
      runner_yaml::ReadBlockIfPresent(doc, "blk", kProbeRows, probe, context, tc.column);
    } else {
      runner_yaml::ReadBlock(doc, "blk", kProbeRows, probe, context, tc.column);
    }
    EXPECT_EQ(probe.f, tc.expected.f);
    EXPECT_EQ(probe.i, tc.expected.i);
    EXPECT_EQ(probe.b, tc.expected.b);
    EXPECT_EQ(probe.s, tc.expected.s);
    EXPECT_EQ(probe.p, tc.expected.p);
    EXPECT_EQ(probe.list, tc.expected.list);
    EXPECT_EQ(probe.optional_list, tc.expected.optional_list);
    EXPECT_EQ(probe.names, tc.expected.names);
  }
}

// Two kinds of input are refused rather than replaced by a fallback: a scalar where a block
// belongs, and a list with an element that does not convert. A sequence in place of a block, by
// contrast, reads as empty in the test above.
TEST(RunnerKeyTableTest, ScalarBlockAndBadListElementThrow) {
  const runner_yaml::SectionContext context{"/base"};
  Probe probe;
  EXPECT_THROW(runner_yaml::ReadBlockIfPresent(YAML::Load("blk: 3"), "blk", kProbeRows, probe, context),
               YAML::BadSubscript);
  EXPECT_THROW(
      runner_yaml::ReadBlockIfPresent(YAML::Load("blk: {list: [1, x]}"), "blk", kProbeRows, probe, context),
      YAML::BadConversion);
  EXPECT_THROW(runner_yaml::ReadBlockIfPresent(YAML::Load("blk: {names: [a, [b]]}"), "blk", kProbeRows, probe,
                                               context),
               YAML::BadConversion);
}

// Runner files written to a fresh directory and parsed from disk, with no bundle provider installed.
class RunnerFrameTest : public ::testing::Test {
 protected:
  // The provider is installed on the class and not on an object, so one left by an earlier test
  // would still be in force. Clearing it before each test makes the parser read the files from
  // disk.
  void SetUp() override { ConfigParser::SetBundleProvider(nullptr); }

  std::string Write(const std::string& relative, const std::string& text) {
    return dir_.Write(relative, text);
  }
  // Every call rewrites the same cfg/walk.yaml, so a test can parse many texts in turn. Tests that
  // depend on the file's own location use Write and call the parser themselves.
  RunnerConfig Parse(const std::string& text) {
    return ConfigParser::ParseRunnerConfig(Write("cfg/walk.yaml", text));
  }
  std::string Base() const { return dir_.Path() + "/cfg"; }

  TempDir dir_;
};

// Section names match by exact spelling: base_config is no BaseConfig, so its dt of 5 is ignored.
// In the last text BaseConfig is an element of a sequence and not a key. No section is entered,
// which is why urdf_path stays empty instead of becoming the base directory.
TEST_F(RunnerFrameTest, DocumentsWithoutSectionsYieldTheDefaultRecord) {
  for (const char* text :
       {"", "# nothing\n", "Unknown: {dt: 5}\nbase_config: {dt: 5}\n", "- BaseConfig\n- 1\n"}) {
    SCOPED_TRACE(text);
    LogCapture log;
    const RunnerConfig c = Parse(text);
    EXPECT_EQ(c.model_type, "Walk");
    EXPECT_EQ(c.dt, 0.002f);
    EXPECT_EQ(c.urdf_path, "");
    EXPECT_EQ(c.policy_path, "");
    EXPECT_TRUE(log.Has("[Config] Runner: type=Walk, obs=0, action=0, frame_stack=5", spdlog::level::info));
  }
}

TEST_F(RunnerFrameTest, FullBaseAndAcSections) {
  LogCapture log;
  const RunnerConfig c = Parse(R"(
BaseConfig:
  model_type: Wbc
  use_debug: true
  dt: 0.001
  policy_dt: 0.01
  obs_nums: 96
  q_nums: 22
  action_nums: 20
  seq: [a, b]
  action_seq: [b, a]
  action_scale: [0.25, 0.5]
  imu_roll_offset: 0.1
  imu_pitch_offset: -0.2
  policy: {type: trt, device: gpu, path: models/p.onnx}
  urdf_path: /opt/robot.urdf
ACConfig:
  infer: {frame_stack: 3}
  clips: {obs_clip: 10, action_clip: 5.5}
  reduction: {wheel_reduction: 0.1, hip_reduction: 0.2}
  robot: {kps: [1, 2], kds: [0.1], default_dof_pos: [0, -0.5], default_kp: 40, default_kd: 2}
  action: {activation: [1, 0]}
)");
  EXPECT_EQ(c.model_type, "Wbc");
  EXPECT_TRUE(c.use_debug);
  EXPECT_EQ(c.dt, 0.001f);
  EXPECT_EQ(c.policy_dt, 0.01f);
  EXPECT_EQ(c.obs_nums, 96);
  EXPECT_EQ(c.q_nums, 22);
  EXPECT_EQ(c.action_nums, 20);
  EXPECT_EQ(c.seq, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.action_seq, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c.action_scale, (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(c.imu_roll_offset, 0.1f);
  EXPECT_EQ(c.imu_pitch_offset, -0.2f);
  EXPECT_EQ(c.policy_type, "trt");
  EXPECT_EQ(c.policy_device, "gpu");
  EXPECT_EQ(c.policy_path, Base() + "/models/p.onnx");
  EXPECT_EQ(c.urdf_path, "/opt/robot.urdf");
  EXPECT_EQ(c.frame_stack, 3);
  EXPECT_EQ(c.obs_clip, 10.0f);
  EXPECT_EQ(c.action_clip, 5.5f);
  EXPECT_EQ(c.wheel_reduction, 0.1f);
  EXPECT_EQ(c.hip_reduction, 0.2f);
  EXPECT_EQ(c.robot.kps, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(c.robot.kds, (std::vector<float>{0.1f}));
  EXPECT_EQ(c.robot.default_dof_pos, (std::vector<float>{0.0f, -0.5f}));
  EXPECT_EQ(c.robot.default_kp, 40.0f);
  EXPECT_EQ(c.robot.default_kd, 2.0f);
  EXPECT_EQ(c.activation, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_TRUE(log.Has("[Config] Runner: type=Wbc, obs=96, action=20, frame_stack=3", spdlog::level::info));
}

// Constructor default (section absent) against per-key fallback (section present, key missing or unusable).
TEST_F(RunnerFrameTest, ScalarAndStringFallbacks) {
  struct Case {
    const char* yaml;
    std::function<double(const RunnerConfig&)> field;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // An int accepts hexadecimal, so 0x10 gives 16, but a fraction does not convert and 1.5 falls
  // back to 0. The digit 1 is no bool, while yes and ON are. An infinite dt is stored as given,
  // unlike the clip bounds, which have a range check. An empty ACConfig, a null infer block and a
  // sequence as frame_stack each end at 5.
  const std::vector<Case> cases = {
      {"BaseConfig: {dt: abc}", [](const RunnerConfig& c) { return c.dt; }, 0.002f},
      {"BaseConfig: {dt: 1e-3}", [](const RunnerConfig& c) { return c.dt; }, 0.001f},
      {"BaseConfig: {dt: .inf}", [](const RunnerConfig& c) { return c.dt; }, inf},
      {"BaseConfig: {obs_nums: 1.5}", [](const RunnerConfig& c) { return c.obs_nums; }, 0},
      {"BaseConfig: {obs_nums: 0x10}", [](const RunnerConfig& c) { return c.obs_nums; }, 16},
      {"BaseConfig: {use_debug: 1}", [](const RunnerConfig& c) { return c.use_debug; }, 0},
      {"BaseConfig: {use_debug: yes}", [](const RunnerConfig& c) { return c.use_debug; }, 1},
      {"BaseConfig: {use_debug: ON}", [](const RunnerConfig& c) { return c.use_debug; }, 1},
      {"ACConfig: {}", [](const RunnerConfig& c) { return c.frame_stack; }, 5},
      {"ACConfig: {infer: ~}", [](const RunnerConfig& c) { return c.frame_stack; }, 5},
      {"ACConfig: {infer: {frame_stack: [3]}}", [](const RunnerConfig& c) { return c.frame_stack; }, 5},
      {"ACConfig: {clips: {}}", [](const RunnerConfig& c) { return c.action_clip; }, 18.0f},
      {"ACConfig: {robot: {default_kd: x}}", [](const RunnerConfig& c) { return c.robot.default_kd; }, 1.0f},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    EXPECT_EQ(tc.field(Parse(tc.yaml)), tc.expected);
  }

  struct TextCase {
    const char* yaml;
    const char* model_type;
    const char* policy_type;
  };
  // A null scalar is read as the text null and so replaces Walk or onnx, whereas a sequence or a
  // map cannot become a string and leads to the fallback. A number is taken as its text, 42.
  const std::vector<TextCase> text_cases = {
      {"BaseConfig: {model_type: }", "null", "onnx"},
      {"BaseConfig: {model_type: [Wbc]}", "Walk", "onnx"},
      {"BaseConfig: {model_type: {a: 1}}", "Walk", "onnx"},
      {"BaseConfig: {model_type: 42, policy: {type: ~}}", "42", "null"},
      {"BaseConfig: {policy: {type: [a]}}", "Walk", "onnx"},
  };
  for (const TextCase& tc : text_cases) {
    SCOPED_TRACE(tc.yaml);
    const RunnerConfig c = Parse(tc.yaml);
    EXPECT_EQ(c.model_type, tc.model_type);
    EXPECT_EQ(c.policy_type, tc.policy_type);
  }
}

// A clip bound that is negative inverts the clamp (-18 turns an action of -0.1 into +18) and a non-finite
// one makes every value non-finite or unclipped: an error naming the key, the default kept.
TEST_F(RunnerFrameTest, ClipBoundsMustBeFiniteAndNotNegative) {
  struct Case {
    const char* value;
    float expected;
    bool refused;
  };
  // Zero is the lowest bound accepted. The text abc yields 18 without an error line, because it is
  // no number and takes the ordinary fallback; the refused rows do convert and then fail the range
  // test.
  const std::vector<Case> cases = {
      {"-18", 18.0f, true},   {"-0.5", 18.0f, true}, {".nan", 18.0f, true}, {".inf", 18.0f, true},
      {"-.inf", 18.0f, true}, {"0", 0.0f, false},    {"2.5", 2.5f, false},  {"abc", 18.0f, false},
  };
  for (const char* key : {"obs_clip", "action_clip"}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(key) + ": " + tc.value);
      LogCapture log;
      const RunnerConfig c = Parse(std::string("ACConfig: {clips: {") + key + ": " + tc.value + "}}");
      const bool obs = std::string(key) == "obs_clip";
      EXPECT_EQ(obs ? c.obs_clip : c.action_clip, tc.expected);
      EXPECT_EQ(obs ? c.action_clip : c.obs_clip, 18.0f);
      // The count is checked in both directions: one error line for a refused value and none for
      // an accepted or unconvertible one, so neither a repeated nor a stray message passes.
      EXPECT_EQ(log.CountContaining(std::string("[Config] ") + key + " = "), tc.refused ? 1u : 0u);
      if (tc.refused) {
        EXPECT_TRUE(log.HasContaining("must be a finite value of at least 0; using 18", spdlog::level::err));
      }
    }
  }
}

TEST_F(RunnerFrameTest, PathKeysAndBaseDirectory) {
  struct Case {
    const char* file;  // below the temp directory
    const char* yaml;
    std::string policy_path;  // "@" stands for the temp directory
    std::string urdf_path;
  };
  // The base directory is the file's directory, or its parent when that directory is named exactly
  // rl; rll and xrl are kept. Within a present section a missing or sequence-valued urdf_path
  // gives the base directory with a trailing slash, and a null one gives null below it. policy: ~
  // counts as a present, empty block, so policy_path is filled, but an empty BaseConfig has no
  // policy block and leaves it empty. Without BaseConfig both paths stay empty.
  const std::vector<Case> cases = {
      {"cfg/rl/walk.yaml", "BaseConfig: {policy: {path: models/walk.onnx}}", "@/cfg/models/walk.onnx",
       "@/cfg/"},
      {"cfg/walk.yaml", "BaseConfig: {policy: {path: models/walk.onnx}}", "@/cfg/models/walk.onnx", "@/cfg/"},
      {"cfg/rll/walk.yaml", "BaseConfig: {policy: {path: models/walk.onnx}}", "@/cfg/rll/models/walk.onnx",
       "@/cfg/rll/"},
      {"cfg/xrl/walk.yaml", "BaseConfig: {urdf_path: r.urdf}", "", "@/cfg/xrl/r.urdf"},
      {"cfg/rl/walk.yaml", "BaseConfig: {policy: {path: ../m/./p.onnx}, urdf_path: /abs/r.urdf}",
       "@/m/p.onnx", "/abs/r.urdf"},
      {"cfg/walk.yaml", "BaseConfig: {policy: {type: onnx}, urdf_path: }", "@/cfg/", "@/cfg/null"},
      {"cfg/walk.yaml", "BaseConfig: {policy: ~, urdf_path: [a]}", "@/cfg/", "@/cfg/"},
      {"cfg/walk.yaml", "BaseConfig:", "", "@/cfg/"},
      {"cfg/walk.yaml", "BaseConfig: []", "", "@/cfg/"},
      {"cfg/walk.yaml", "ACConfig: {infer: {frame_stack: 2}}", "", ""},
  };
  const auto expand = [this](std::string text) {
    if (!text.empty() && text[0] == '@') text = dir_.Path() + text.substr(1);
    return text;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.file) + ": " + tc.yaml);
    const RunnerConfig c = ConfigParser::ParseRunnerConfig(Write(tc.file, tc.yaml));
    EXPECT_EQ(c.policy_path, expand(tc.policy_path));
    EXPECT_EQ(c.urdf_path, expand(tc.urdf_path));
  }
}

// A relative runner path is read where it points (not anchored a second time at its own directory), and
// its paths resolve against the same relative base directory; a bare file name has none.
TEST_F(RunnerFrameTest, RelativeRunnerPath) {
  struct Case {
    const char* file;
    std::string policy_path;
    std::string urdf_path;
  };
  // For rl/walk.yaml the parent of rl is the empty path, so the base is empty and no slash is
  // added: the missing urdf_path stays empty rather than turning into a lone slash, which would
  // name the root directory.
  const std::vector<Case> cases = {
      {"cfg/rl/walk.yaml", "cfg/models/walk.onnx", "cfg/"},
      {"cfg/walk.yaml", "cfg/models/walk.onnx", "cfg/"},
      {"rl/walk.yaml", "models/walk.onnx", ""},
      {"walk.yaml", "models/walk.onnx", ""},
  };
  for (const Case& tc : cases) Write(tc.file, "BaseConfig: {policy: {path: models/walk.onnx}}");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  std::vector<RunnerConfig> parsed;
  // The working directory belongs to the whole process, so it is put back on the exception path
  // too before the exception goes on; otherwise later tests would run inside a temp directory.
  try {
    for (const Case& tc : cases) parsed.push_back(ConfigParser::ParseRunnerConfig(tc.file));
  } catch (...) {
    ASSERT_EQ(chdir(previous), 0);
    throw;
  }
  ASSERT_EQ(chdir(previous), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(parsed[i].policy_path, cases[i].policy_path);
    EXPECT_EQ(parsed[i].urdf_path, cases[i].urdf_path);
  }
}

TEST_F(RunnerFrameTest, ListsReplaceOrThrow) {
  // A scalar is not wrapped into a one-element list: action_scale: 3 gives an empty list, as does
  // a null seq. The robot block is present without kps, and that also gives an empty list.
  const RunnerConfig single = Parse("BaseConfig: {action_scale: 3, seq: ~}\nACConfig: {robot: {kds: [1]}}");
  EXPECT_TRUE(single.action_scale.empty());
  EXPECT_TRUE(single.seq.empty());
  EXPECT_TRUE(single.robot.kps.empty());
  EXPECT_EQ(single.robot.kds, (std::vector<float>{1.0f}));
  EXPECT_TRUE(Parse("ACConfig: {action: {other: 1}}").activation.empty());
  EXPECT_EQ(Parse("ACConfig: {action: {activation: [0.5]}}").activation, (std::vector<float>{0.5f}));

  // One bad element fails the whole parse, even after good ones as in [0, .5, fast]; no shortened
  // list is returned. The inputs cover text and null where a float is needed, and a map and a
  // sequence where a string is needed.
  for (const char* yaml : {
           "BaseConfig: {action_scale: [1, x]}",
           "BaseConfig: {seq: [a, {b: 1}]}",
           "BaseConfig: {action_seq: [[a]]}",
           "ACConfig: {robot: {default_dof_pos: [0, .5, fast]}}",
           "ACConfig: {action: {activation: [~]}}",
       }) {
    SCOPED_TRACE(yaml);
    EXPECT_THROW(Parse(yaml), YAML::BadConversion);
  }
}

TEST_F(RunnerFrameTest, ScalarSectionsAndBlocksFailWithSubscriptError) {
  // Covers the document itself, both sections and their blocks, all as scalars. A lookup by key on
  // a scalar throws in yaml-cpp, while the null and sequence forms in the tests above read as
  // empty.
  for (const char* yaml : {
           "just a scalar",
           "BaseConfig: 3",
           "BaseConfig: {policy: onnx}",
           "ACConfig: 5",
           "ACConfig: {infer: 5}",
           "ACConfig: {clips: x}",
           "ACConfig: {reduction: 1}",
           "ACConfig: {robot: 1}",
           "ACConfig: {action: 1}",
       }) {
    SCOPED_TRACE(yaml);
    EXPECT_THROW(Parse(yaml), YAML::BadSubscript);
  }
}

// The sections run in their fixed order, whatever their order in the document: the first failing
// section decides the error.
TEST_F(RunnerFrameTest, SectionsRunInFixedOrder) {
  // ACConfig holds the scalar that would raise BadSubscript and stands first in the text, yet the
  // element error from BaseConfig arrives, so BaseConfig is parsed first. The second line swaps
  // the two kinds of error; together they rule out that one exception type merely wins over the
  // other.
  EXPECT_THROW(Parse("ACConfig: 5\nBaseConfig: {seq: [[a]]}"), YAML::BadConversion);
  EXPECT_THROW(Parse("ACConfig: {robot: {kps: [x]}}\nBaseConfig: 5"), YAML::BadSubscript);
}

// A bundle-served runner file: its text comes from the provider under the file's key, never from disk,
// and its paths still resolve against the parent of its rl directory.
class OneEntryProvider : public RlBundleProvider {
 public:
  // Failure is signalled by an empty optional together with a text in error, which the parser puts
  // into its exception. The key is recorded before the answer is chosen, so failed lookups are in
  // the list too.
  std::optional<std::string> GetSecret(const std::string&, const std::string& key,
                                       std::string& error) override {
    keys.push_back(key);
    if (key == "walk") return std::string("BaseConfig: {model_type: Terrain, policy: {path: m/p.onnx}}");
    error = "no entry " + key;
    return std::nullopt;
  }
  std::vector<std::string> keys;
};

TEST_F(RunnerFrameTest, BundleServedFile) {
  auto provider = std::make_shared<OneEntryProvider>();
  ConfigParser::SetBundleProvider(provider);
  // A decoy on disk under the same path: if the parser read it, model_type would be FromDisk
  // instead of Terrain.
  Write("cfg/rl/walk.yaml", "BaseConfig: {model_type: FromDisk}");
  RunnerConfig c;
  std::string failure;
  // The first call succeeds and fills c; the second asks for an entry that does not exist and
  // throws. Because c is assigned before the throw, both outcomes can be checked afterwards.
  try {
    c = ConfigParser::ParseRunnerConfig(dir_.Path() + "/cfg/rl/walk.yaml");
    ConfigParser::ParseRunnerConfig(dir_.Path() + "/cfg/rl/stand.yaml");
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  ConfigParser::SetBundleProvider(nullptr);
  EXPECT_EQ(c.model_type, "Terrain");
  EXPECT_EQ(c.policy_path, Base() + "/m/p.onnx");
  // The key is the file name without directory and extension, and each file is requested exactly
  // once, in call order.
  EXPECT_EQ(provider->keys, (std::vector<std::string>{"walk", "stand"}));
  EXPECT_EQ(failure, "Bundle GetSecret failed: no entry stand");
}

TEST_F(RunnerFrameTest, LoadFailuresPassThrough) {
  const std::string missing = dir_.Path() + "/cfg/none.yaml";
  try {
    ConfigParser::ParseRunnerConfig(missing);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open config file: " + missing + " (No such file or directory)");
  }
  // Writing a file named keep below it makes cfg/dir.yaml a directory, which must be refused
  // although the path exists.
  Write("cfg/dir.yaml/keep", "");
  EXPECT_THROW(ConfigParser::ParseRunnerConfig(dir_.Path() + "/cfg/dir.yaml"), std::runtime_error);
  EXPECT_THROW(Parse("BaseConfig: {dt: [1, 2}\n"), YAML::ParserException);
}

}  // namespace
}  // namespace vopa_core
