// Runner-file sections WalkConfig, WbcConfig, TerrainConfig and StandUpConfig: every key, its per-section
// fallback against the record's default, the order in which sections override each other, and the
// inputs that must end the parse. Files are written to a private temp dir and read from disk.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_parser.h"
#include "config/runner_config.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::LogCapture;
using testing::TempDir;
using Check = std::function<void(const RunnerConfig&)>;
using Floats = std::vector<float>;

// One parse: the YAML text, where it is stored below the temp dir, and what the record must hold.
struct Case {
  const char* name;
  const char* yaml;
  Check check;
  // Rows that leave this out are stored directly in the temp dir, which is then the base directory
  // for relative paths. Some path rows use a file below cfg/rl instead, where the base directory
  // becomes cfg.
  const char* location = "walk.yaml";
};

// Kinds of error the YAML library raises for malformed input.
// kNulPath: the parser's own refusal of a path with a NUL byte, which must not pass as a shorter path.
enum class Fails { kSubscript, kConversion, kInvalidNode, kNulPath };

struct ThrowCase {
  const char* name;
  const char* yaml;
  // Picks the exception that RunThrowCases expects for the row; an unrelated type fails the test.
  Fails fails;
};

// The size check is an ASSERT, so on a mismatch this helper returns before the loop could index
// past the end of actual. It leaves just this helper, not the calling check. Elements are compared
// within gtest's float tolerance of 4 ULPs.
void ExpectFloats(const Floats& actual, const Floats& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(actual[i], expected[i]) << "element " << i;
}

// Shared frame of the section tests. A test hands a table of rows to RunCases or RunThrowCases;
// both write the row's text to the temp dir, parse that file and judge the outcome, so a row does
// not depend on the record of the row before.
class RunnerSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigParser::SetBundleProvider(nullptr); }

  // Takes the text first, the reverse of dir_.Write, and both arguments are strings, so a swapped
  // call would compile and use the YAML text as a file name.
  std::string Write(const std::string& yaml, const std::string& location) {
    return dir_.Write(location, yaml);
  }
  RunnerConfig Parse(const std::string& yaml, const std::string& location = "walk.yaml") {
    return ConfigParser::ParseRunnerConfig(Write(yaml, location));
  }

  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RunnerConfig config;
      try {
        config = Parse(c.yaml, c.location);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "parse threw: " << e.what();
        // config is still the default record here; running the check on it would add misleading
        // failures to the one already reported. The remaining rows still run.
        continue;
      }
      c.check(config);
    }
  }

  void RunThrowCases(const std::vector<ThrowCase>& cases) {
    for (const ThrowCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = Write(c.yaml, "walk.yaml");
      // EXPECT_THROW needs its exception type at compile time, so the enum value cannot be passed
      // to it and each kind has its own branch.
      switch (c.fails) {
        case Fails::kSubscript:
          EXPECT_THROW(ConfigParser::ParseRunnerConfig(path), YAML::BadSubscript);
          break;
        case Fails::kConversion:
          EXPECT_THROW(ConfigParser::ParseRunnerConfig(path), YAML::BadConversion);
          break;
        case Fails::kInvalidNode:
          EXPECT_THROW(ConfigParser::ParseRunnerConfig(path), YAML::InvalidNode);
          break;
        case Fails::kNulPath:
          // A path refusal is a plain std::runtime_error, and yaml-cpp's exceptions derive from
          // that same class. The YAML handler therefore stands first; with the order reversed a
          // YAML error would reach the refusal branch and be judged by its text alone.
          try {
            ConfigParser::ParseRunnerConfig(path);
            ADD_FAILURE() << "parse accepted the path";
          } catch (const YAML::Exception& e) {
            ADD_FAILURE() << "YAML error instead of the path refusal: " << e.what();
          } catch (const std::runtime_error& e) {
            // Other failures, such as a file that cannot be opened, are std::runtime_error too, so
            // the message is searched for the words that mark this refusal.
            EXPECT_NE(std::string(e.what()).find("NUL byte"), std::string::npos) << e.what();
          }
          break;
      }
    }
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------------------
// WalkConfig

TEST_F(RunnerSectionsTest, WalkConfigKeysFallbacksAndSpecialRules) {
  // Captured by value in the checks that expect a resolved path. With the default location the
  // file lies directly in the temp dir, so this is also the base directory; rows stored under
  // cfg/rl expect base plus /cfg.
  const std::string base = dir_.Path();
  RunCases({
      {"obs_index naming only imu_omega takes the walk layout", "WalkConfig:\n  obs_index: {imu_omega: 3}\n",
       [](const RunnerConfig& c) {
         // A present obs_index block brings a whole layout: the keys it leaves out take 5, 10, 32,
         // 54 and 72 for command, pos, vel, action and cpg, where the untouched record holds 0.
         // Naming one index in a file thus changes the others too.
         EXPECT_EQ(c.obs_index_imu_omega, 3);
         EXPECT_EQ(c.obs_index_imu_euler, -1);
         EXPECT_EQ(c.obs_index_command, 5);
         EXPECT_EQ(c.obs_index_pattern, -1);
         EXPECT_EQ(c.obs_index_pos, 10);
         EXPECT_EQ(c.obs_index_vel, 32);
         EXPECT_EQ(c.obs_index_action, 54);
         EXPECT_EQ(c.obs_index_cpg, 72);
         EXPECT_EQ(c.obs_index_phase, -1);
         EXPECT_EQ(c.obs_index_q_ref, -1);
         EXPECT_EQ(c.obs_index_imu_gravity, -1);
         EXPECT_EQ(c.obs_index_pose, -1);
       }},
      {"without obs_index the layout keeps the record defaults", "WalkConfig:\n  max_cycle_time: 0.5\n",
       [](const RunnerConfig& c) {
         // max_cycle_time stands directly in the section. min_cycle_time is missing and shows
         // 0.25, and the indices below stay 0, because without the block the layout 5, 10, 32, 54,
         // 72 is not applied.
         EXPECT_FLOAT_EQ(c.max_cycle_time, 0.5f);
         EXPECT_FLOAT_EQ(c.min_cycle_time, 0.25f);
         EXPECT_EQ(c.obs_index_command, 0);
         EXPECT_EQ(c.obs_index_pos, 0);
         EXPECT_EQ(c.obs_index_vel, 0);
         EXPECT_EQ(c.obs_index_action, 0);
         EXPECT_EQ(c.obs_index_cpg, 0);
       }},
      {"unusable obs_index values fall back silently",
       "WalkConfig:\n  obs_index: {command: 1.5, pos: ~, vel: [1], action: abc, cpg: {a: 1}, imu_gravity: 4, "
       "pose: 4}\n",
       [](const RunnerConfig& c) {
         // Null, list, text and map values are treated like a missing key, without an error, and
         // 1.5 is not cut down to 1. This leniency is for single values; a bad element inside a
         // list such as q_vel_cutoff_freq ends the parse.
         EXPECT_EQ(c.obs_index_command, 5);
         EXPECT_EQ(c.obs_index_pos, 10);
         EXPECT_EQ(c.obs_index_vel, 32);
         EXPECT_EQ(c.obs_index_action, 54);
         EXPECT_EQ(c.obs_index_cpg, 72);
         EXPECT_EQ(c.obs_index_imu_gravity, -1);  // not a WalkConfig key
         EXPECT_EQ(c.obs_index_pose, -1);
       }},
      {"obs_scales reads four scales, not the pose scales",
       "WalkConfig:\n  obs_scales: {dof_pos: 3, dof_vel: x, pose_roll: 9, delta_base_height: 9}\n",
       [](const RunnerConfig& c) {
         // dof_vel: x takes the fallback 0.05. The two pose keys hold 9 in the text but keep 2.0
         // and 5.0, since this section does not read them; WbcConfig does.
         EXPECT_FLOAT_EQ(c.obs_scale_dof_pos, 3.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_dof_vel, 0.05f);
         EXPECT_FLOAT_EQ(c.obs_scale_pose_roll, 2.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_delta_base_height, 5.0f);
       }},
      {"lift_detector with only enabled takes the block fallbacks, path becomes base dir",
       "WalkConfig:\n  lift_detector: {enabled: true}\n",
       [base](const RunnerConfig& c) {
         // These fallbacks are not the record's defaults: a present block gives 0.6, 1 and 8.0 for
         // threshold, debounce and joint velocity, an absent one leaves 0.8, 5 and 3.0. Adding an
         // otherwise empty lift_detector block to a file therefore changes the settings.
         EXPECT_TRUE(c.lift_detector.enabled);
         EXPECT_FLOAT_EQ(c.lift_detector.lift_threshold, 0.6f);
         EXPECT_EQ(c.lift_detector.lift_debounce, 1);
         EXPECT_FLOAT_EQ(c.lift_detector.joint_velocity_threshold, 8.0f);
         EXPECT_EQ(c.lift_detector.obs_start_index, 44);
         // The missing path is treated as an empty relative path and joined to the base directory,
         // so it ends as the temp dir plus a slash. Comparing it with an empty string does not
         // detect a missing path here.
         EXPECT_EQ(c.lift_detector.detector_policy_path, base + "/");
       }},
      {"without lift_detector the record defaults stay", "WalkConfig: {}\n",
       [](const RunnerConfig& c) {
         EXPECT_FALSE(c.lift_detector.enabled);
         EXPECT_FLOAT_EQ(c.lift_detector.lift_threshold, 0.8f);
         EXPECT_EQ(c.lift_detector.lift_debounce, 5);
         EXPECT_FLOAT_EQ(c.lift_detector.joint_velocity_threshold, 3.0f);
         EXPECT_EQ(c.lift_detector.detector_policy_path, "");
       }},
      {"lift detector path resolves against the parent of an rl dir",
       "WalkConfig:\n  lift_detector: {detector_policy_path: models/lift.onnx}\n",
       [base](const RunnerConfig& c) {
         EXPECT_EQ(c.lift_detector.detector_policy_path, base + "/cfg/models/lift.onnx");
       },
       "cfg/rl/walk.yaml"},
      {"a later null lift detector path names a file null below the base dir",
       "WalkConfig:\n  lift_detector: {detector_policy_path: /opt/m/lift.onnx}\n"
       "TerrainConfig:\n  lift_detector: {detector_policy_path: }\n",
       [base](const RunnerConfig& c) { EXPECT_EQ(c.lift_detector.detector_policy_path, base + "/cfg/null"); },
       "cfg/rl/walk.yaml"},
      {"absolute lift detector path stays as written",
       "WalkConfig:\n  lift_detector: {detector_policy_path: /opt/m/../m/lift.onnx}\n",
       [](const RunnerConfig& c) {
         // Relative paths are normalised when they are resolved; an absolute one keeps even its
         // /../ part.
         EXPECT_EQ(c.lift_detector.detector_policy_path, "/opt/m/../m/lift.onnx");
       }},
      {"transition_duration alone fills the window and the free map",
       "WalkConfig:\n  custom: {transition_duration: 0.5}\n",
       [](const RunnerConfig& c) {
         // transition_duration does two jobs. It sets the window to 0.5 because
         // transition_window_duration is missing, and as an ordinary free key it is also stored in
         // float_params under its own name.
         EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 0.5f);
         // at throws for a missing key, so the count is asserted first; a lost entry then fails
         // here with a clear message instead of an exception.
         ASSERT_EQ(c.custom.float_params.count("transition_duration"), 1u);
         EXPECT_FLOAT_EQ(c.custom.float_params.at("transition_duration"), 0.5f);
       }},
      {"transition_window_duration wins over transition_duration",
       "WalkConfig:\n  custom: {transition_duration: 0.5, transition_window_duration: 0.7}\n",
       [](const RunnerConfig& c) {
         // With both keys given, 0.7 is the window and 0.5 remains just in the free map. The
         // reserved transition_window_duration is not copied to float_params, hence the count of
         // 0.
         EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 0.7f);
         EXPECT_EQ(c.custom.float_params.count("transition_window_duration"), 0u);
         EXPECT_FLOAT_EQ(c.custom.float_params.at("transition_duration"), 0.5f);
       }},
      {"an unusable transition_duration takes 0.2", "WalkConfig:\n  custom: {transition_duration: abc}\n",
       [](const RunnerConfig& c) {
         // The text abc runs through both uses of the key. As a window it does not convert and
         // gives the fallback 0.2; as a free key it is no number, so it goes to vector_params with
         // an empty list, the way label: abc does in the next row.
         EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 0.2f);
         EXPECT_TRUE(c.custom.float_params.empty());
         ASSERT_EQ(c.custom.vector_params.count("transition_duration"), 1u);
         EXPECT_TRUE(c.custom.vector_params.at("transition_duration").empty());
       }},
      {"free keys sort by value kind; a bad list is dropped",
       "WalkConfig:\n  custom:\n    gain: 2\n    offsets: [1, 2]\n    label: abc\n    bad: [1, x]\n"
       "    flag: true\n    nothing:\n    nested: {a: 1}\n    ~: 4\n    stand_dof_pos: [0.1, 0.2]\n"
       "    seed_history_obs: yes\n    joint_pos_clip: on\n",
       [](const RunnerConfig& c) {
         // Numbers go to float_params; the key ~ becomes the name null and so holds 4. Whole-map
         // equality also proves what is missing: the reserved keys stand_dof_pos, seed_history_obs
         // and joint_pos_clip appear in neither map.
         const std::map<std::string, float> floats{{"gain", 2.0f}, {"null", 4.0f}};
         EXPECT_EQ(c.custom.float_params, floats);
         // Values that are neither a number nor a list, here text, true, null and a map, are kept
         // as an entry with an empty list. bad: [1, x] is different: it is a list whose second
         // element fails, so the whole entry is dropped, without the exception that the reserved
         // stand_dof_pos would raise.
         const std::map<std::string, Floats> lists{
             {"offsets", {1.0f, 2.0f}}, {"label", {}}, {"flag", {}}, {"nothing", {}}, {"nested", {}}};
         EXPECT_EQ(c.custom.vector_params, lists);
         ExpectFloats(c.custom.stand_dof_pos, {0.1f, 0.2f});
         EXPECT_TRUE(c.custom.seed_history_obs);
         EXPECT_TRUE(c.custom.joint_pos_clip);
         EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 0.2f);  // neither key: untouched
       }},
      {"a repeated free key lands in the map of each value kind; the later number wins",
       "WalkConfig:\n  custom: {gain: 1, gain: [2], gain: 3}\n",
       [](const RunnerConfig& c) {
         // The outcome follows file order: 1 goes to float_params, [2] to vector_params, then 3
         // replaces the 1. Neither kind removes the other, so one name can be in both maps at
         // once.
         EXPECT_EQ(c.custom.float_params, (std::map<std::string, float>{{"gain", 3.0f}}));
         EXPECT_EQ(c.custom.vector_params, (std::map<std::string, Floats>{{"gain", {2.0f}}}));
       }},
      {"a custom block that is a sequence reads as an empty map", "WalkConfig:\n  custom: [1, {gain: 2}]\n",
       [](const RunnerConfig& c) {
         // The items of the sequence are not searched, so the gain: 2 inside its second item does
         // not count. The window stays at 0.2.
         EXPECT_TRUE(c.custom.float_params.empty());
         EXPECT_TRUE(c.custom.vector_params.empty());
         EXPECT_FALSE(c.custom.seed_history_obs);
         EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 0.2f);
       }},
      {"a null custom block reads as an empty map", "WalkConfig:\n  custom:\n",
       [](const RunnerConfig& c) {
         EXPECT_TRUE(c.custom.float_params.empty());
         EXPECT_TRUE(c.custom.stand_dof_pos.empty());
       }},
      {"tau_limit alone fills tau_clip", "WalkConfig:\n  tau_limit: [5, 6]\n",
       [](const RunnerConfig& c) {
         // tau_limit is an alternative source for the same member and is used when tau_clip is
         // missing; with both present tau_clip wins, as the next row shows.
         ExpectFloats(c.tau_clip, {5.0f, 6.0f});
       }},
      {"tau_clip wins over tau_limit", "WalkConfig:\n  tau_limit: [5, 6]\n  tau_clip: [7]\n",
       [](const RunnerConfig& c) { ExpectFloats(c.tau_clip, {7.0f}); }},
      {"neither torque key leaves tau_clip empty; lists absent keep their defaults", "WalkConfig: {}\n",
       [](const RunnerConfig& c) {
         // Lists directly in this section keep the record's value when their key is missing. Lists
         // inside a block can behave differently: q_vel_cutoff_freq is emptied when filter is
         // present without it.
         EXPECT_TRUE(c.tau_clip.empty());
         EXPECT_TRUE(c.stand_actions.empty());
         ExpectFloats(c.shoulder_pitch_cmd_full_scale, {0.45f, 0.6f, 1.2f});
         ExpectFloats(c.shoulder_pitch_cmd_scale_weights, {1.0f, 0.4f, 0.6f});
         EXPECT_FLOAT_EQ(c.gravity_comp_scale, 0.6f);
       }},
      {"present list keys replace the field even when null",
       "WalkConfig:\n  stand_actions: [STAND, ~]\n  shoulder_pitch_cmd_full_scale: [1, 2, 3]\n"
       "  shoulder_pitch_cmd_scale_weights:\n  tau_clip: 4\n",
       [](const RunnerConfig& c) {
         // Once the key is present its value replaces the field: a null and the scalar 4 both give
         // an empty list. In a list of names a null item becomes the text null, while in a list of
         // numbers it throws.
         EXPECT_EQ(c.stand_actions, (std::vector<std::string>{"STAND", "null"}));
         ExpectFloats(c.shoulder_pitch_cmd_full_scale, {1.0f, 2.0f, 3.0f});
         EXPECT_TRUE(c.shoulder_pitch_cmd_scale_weights.empty());
         EXPECT_TRUE(c.tau_clip.empty());
       }},
      {"walk block: a null walk_mode falls back to true; truth words only",
       "WalkConfig:\n  walk: {walk_mode: , switch_stand_walk: 1, stand_cmd_threshold: 0.2}\n",
       [](const RunnerConfig& c) {
         // walk_mode falls back to true and switch_stand_walk to false, so an unusable value has
         // opposite effects on the two. The number 1 is not accepted as a truth word, which leaves
         // switch_stand_walk false.
         EXPECT_TRUE(c.walk_mode);
         EXPECT_FALSE(c.switch_stand_walk);
         EXPECT_FLOAT_EQ(c.stand_cmd_threshold, 0.2f);
       }},
      {"walk block: walk_mode false, switch yes",
       "WalkConfig:\n  walk: {walk_mode: false, switch_stand_walk: Yes}\n",
       [](const RunnerConfig& c) {
         EXPECT_FALSE(c.walk_mode);
         EXPECT_TRUE(c.switch_stand_walk);
       }},
      {"acceleration keys are read without any block",
       "WalkConfig:\n  acc_x: 0.5\n  dec_y: .inf\n  dec_yaw: 1e1\n",
       [](const RunnerConfig& c) {
         // The four keys left out take the section's fallbacks, as acc_y does with 0.3. Infinity
         // is accepted as a number, so the reader puts no upper limit on dec_y.
         EXPECT_FLOAT_EQ(c.acc_x, 0.5f);
         EXPECT_FLOAT_EQ(c.acc_y, 0.3f);
         EXPECT_FLOAT_EQ(c.acc_yaw, 1.5f);
         EXPECT_FLOAT_EQ(c.dec_x, 5.0f);
         EXPECT_TRUE(std::isinf(c.dec_y));
         EXPECT_FLOAT_EQ(c.dec_yaw, 10.0f);
         EXPECT_FLOAT_EQ(c.dec_x_backward, 5.0f);
       }},
      {"filter: the cut-off list empties when missing inside the block",
       "WalkConfig:\n  filter: {imu_vel_cutoff_freq: 40}\n",
       [](const RunnerConfig& c) {
         EXPECT_FLOAT_EQ(c.imu_vel_cutoff_freq, 40.0f);
         EXPECT_TRUE(c.q_vel_cutoff_freq.empty());
       }},
      {"filter list and fall detection values",
       "WalkConfig:\n  filter: {q_vel_cutoff_freq: [10, 20]}\n"
       "  fall_detection: {enable: false, fall_count_threshold: 2.5, stand_arm_delta: 30}\n",
       [](const RunnerConfig& c) {
         // imu_vel_cutoff_freq is missing and takes 100. The count 2.5 is no whole number, so
         // fall_count_threshold takes its fallback 10 instead of a rounded 2 or 3.
         EXPECT_FLOAT_EQ(c.imu_vel_cutoff_freq, 100.0f);
         ExpectFloats(c.q_vel_cutoff_freq, {10.0f, 20.0f});
         EXPECT_FALSE(c.fall_detection_enable);
         EXPECT_EQ(c.fall_count_threshold, 10);
         EXPECT_FLOAT_EQ(c.stand_arm_delta, 30.0f);
       }},
      {"a WalkConfig that is a sequence reads like an empty map",
       "WalkConfig: [{acc_x: 9}, {obs_index: {}}]\n",
       [](const RunnerConfig& c) {
         // Neither item of the sequence is read: acc_x is 0.3 and not 9, and the command index is
         // 0 and not 5, because no obs_index block is found.
         EXPECT_FLOAT_EQ(c.acc_x, 0.3f);
         EXPECT_EQ(c.obs_index_command, 0);
         EXPECT_TRUE(c.stand_actions.empty());
         EXPECT_FALSE(c.arm_guide_params.enable);
       }},
      {"a gravity_comp_scale that does not convert takes 0.6", "WalkConfig:\n  gravity_comp_scale: abc\n",
       [](const RunnerConfig& c) { EXPECT_FLOAT_EQ(c.gravity_comp_scale, 0.6f); }},
  });
}

TEST_F(RunnerSectionsTest, WalkConfigFailures) {
  // Which error a row expects follows from where reading stops. Looking up a key in a scalar gives
  // BadSubscript, converting a bad list element or a non-scalar key gives BadConversion. The last
  // row writes \\0 in the C++ source so that the YAML text holds the escape \0, which the YAML
  // reader turns into a real NUL; a bare \0 in the C++ literal would end the string early.
  RunThrowCases({
      {"section is a scalar", "WalkConfig: 5\n", Fails::kSubscript},
      {"block is a scalar", "WalkConfig:\n  obs_index: 3\n", Fails::kSubscript},
      {"custom is a scalar", "WalkConfig:\n  custom: 3\n", Fails::kSubscript},
      {"custom key is not a scalar", "WalkConfig:\n  custom:\n    ? [a, b]\n    : 1\n", Fails::kConversion},
      {"cut-off element", "WalkConfig:\n  filter: {q_vel_cutoff_freq: [1, x]}\n", Fails::kConversion},
      {"stand_dof_pos element", "WalkConfig:\n  custom: {stand_dof_pos: [a]}\n", Fails::kConversion},
      {"stand_actions element", "WalkConfig:\n  stand_actions: [[a]]\n", Fails::kConversion},
      {"shoulder element", "WalkConfig:\n  shoulder_pitch_cmd_scale_weights: [1, ~]\n", Fails::kConversion},
      {"tau_clip element", "WalkConfig:\n  tau_clip: [1, x]\n", Fails::kConversion},
      {"tau_limit element", "WalkConfig:\n  tau_limit: [x]\n", Fails::kConversion},
      {"foot_align sub-block scalar", "WalkConfig:\n  foot_align: {balance: 1}\n", Fails::kSubscript},
      {"arm guide block scalar", "WalkConfig:\n  arm_guide_params: 1\n", Fails::kSubscript},
      {"arm guide sub-block scalar", "WalkConfig:\n  arm_guide_params: {y_deadzone: x}\n", Fails::kSubscript},
      {"arm guide list element", "WalkConfig:\n  arm_guide_params: {left_anchor_position: [a]}\n",
       Fails::kConversion},
      {"NUL byte in a path", "WalkConfig:\n  lift_detector: {detector_policy_path: \"m\\0.onnx\"}\n",
       Fails::kNulPath},
  });
}

// A table of (key, member) with one distinct value per key: a misspelt key in the reader leaves its member
// at the fallback and fails here.
template <typename T>
struct KeyMember {
  const char* key;
  // A pointer to member lets one table serve both directions: key names the line in the YAML text,
  // and c.*row.member reads the same setting back from the record.
  T RunnerConfig::*member;
};

// Gives row n, counted from 0, the value first + n. CommandScaleRows with 100 writes cmd_x_min:
// 100, cmd_x_max: 101 and so on to 117 for its eighteenth row. The values are small whole numbers,
// which the stream prints exactly. The indent decides which block a line belongs to, so it must
// match the nesting of the caller's text.
std::string FloatBlock(const std::string& indent, const std::vector<KeyMember<float>>& rows, float first) {
  std::ostringstream out;
  float value = first;
  for (const auto& row : rows) {
    out << indent << row.key << ": " << value << "\n";
    value += 1.0f;
  }
  return out.str();
}

// The counterpart of FloatBlock: it counts through the same values again instead of storing them,
// so both calls need the same table in the same order and the same first value. The key is
// streamed because the compared numbers alone do not name the setting.
void ExpectFloatBlock(const RunnerConfig& c, const std::vector<KeyMember<float>>& rows, float first) {
  float value = first;
  for (const auto& row : rows) {
    EXPECT_FLOAT_EQ(c.*row.member, value) << row.key;
    value += 1.0f;
  }
}

// The scales that WalkConfig, WbcConfig and TerrainConfig share. Tests of all three write this
// table and read it back, so a row added here must be read by each of those sections. The table is
// a function-local static, built on the first call and returned by reference.
const std::vector<KeyMember<float>>& CommandScaleRows() {
  static const std::vector<KeyMember<float>> rows{
      {"cmd_x_min", &RunnerConfig::cmd_x_min},
      {"cmd_x_max", &RunnerConfig::cmd_x_max},
      {"cmd_x_forward_bias_scale", &RunnerConfig::cmd_x_forward_bias_scale},
      {"cmd_x_backward_bias_scale", &RunnerConfig::cmd_x_backward_bias_scale},
      {"cmd_y_min", &RunnerConfig::cmd_y_min},
      {"cmd_y_max", &RunnerConfig::cmd_y_max},
      {"cmd_y_forward_bias_scale", &RunnerConfig::cmd_y_forward_bias_scale},
      {"cmd_y_backward_bias_scale", &RunnerConfig::cmd_y_backward_bias_scale},
      {"cmd_yaw_scale", &RunnerConfig::cmd_yaw_scale},
      {"cmd_yaw_left_bias_scale", &RunnerConfig::cmd_yaw_left_bias_scale},
      {"cmd_yaw_right_bias_scale", &RunnerConfig::cmd_yaw_right_bias_scale},
      {"cmd_x_threshold_zeroing", &RunnerConfig::cmd_x_threshold_zeroing},
      {"cmd_y_threshold_zeroing", &RunnerConfig::cmd_y_threshold_zeroing},
      {"cmd_yaw_threshold_zeroing", &RunnerConfig::cmd_yaw_threshold_zeroing},
      {"yaw_vel_cmd_max", &RunnerConfig::yaw_vel_cmd_max},
      {"yaw_vel_cmd_min", &RunnerConfig::yaw_vel_cmd_min},
      {"left_yaw_decay_coef", &RunnerConfig::left_yaw_decay_coef},
      {"right_yaw_decay_coef", &RunnerConfig::right_yaw_decay_coef},
  };
  return rows;
}

// The seven command scales only WalkConfig reads.
const std::vector<KeyMember<float>>& WalkOnlyCommandScaleRows() {
  // The WalkConfig tests expect these values to land. The Wbc and Terrain tests write the same
  // keys too, and there they must leave the record's defaults alone.
  static const std::vector<KeyMember<float>> rows{
      {"cmd_yaw_bias_scale", &RunnerConfig::cmd_yaw_bias_scale},
      {"cmd_yaw_min", &RunnerConfig::cmd_yaw_min},
      {"cmd_yaw_max", &RunnerConfig::cmd_yaw_max},
      {"cpg_cmd_y", &RunnerConfig::cpg_cmd_y},
      {"cpg_cmd_yaw", &RunnerConfig::cpg_cmd_yaw},
      {"cmd_y_max_bias_scale", &RunnerConfig::cmd_y_max_bias_scale},
      {"cmd_y_min_bias_scale", &RunnerConfig::cmd_y_min_bias_scale},
  };
  return rows;
}

// The keys stand inside a balance block and lack the balance_ prefix of their members, so this
// table, not the spelling, ties the two together.
const std::vector<KeyMember<float>>& BalanceRows() {
  static const std::vector<KeyMember<float>> rows{
      {"forward_walk_to_stand", &RunnerConfig::balance_forward_walk_to_stand},
      {"backward_walk_to_stand", &RunnerConfig::balance_backward_walk_to_stand},
      {"left_walk_to_stand", &RunnerConfig::balance_left_walk_to_stand},
      {"right_walk_to_stand", &RunnerConfig::balance_right_walk_to_stand},
      {"forward_stand_to_walk", &RunnerConfig::balance_forward_stand_to_walk},
      {"backward_stand_to_walk", &RunnerConfig::balance_backward_stand_to_walk},
      {"left_stand_to_walk", &RunnerConfig::balance_left_stand_to_walk},
      {"right_stand_to_walk", &RunnerConfig::balance_right_stand_to_walk},
  };
  return rows;
}

const std::vector<KeyMember<float>>& AlignmentRows() {
  static const std::vector<KeyMember<float>> rows{
      {"x_walk_to_stand", &RunnerConfig::alignment_x_walk_to_stand},
      {"x_stand_to_walk", &RunnerConfig::alignment_x_stand_to_walk},
      {"y_min_walk_to_stand", &RunnerConfig::alignment_y_min_walk_to_stand},
      {"y_max_walk_to_stand", &RunnerConfig::alignment_y_max_walk_to_stand},
      {"y_min_stand_to_walk", &RunnerConfig::alignment_y_min_stand_to_walk},
      {"y_max_stand_to_walk", &RunnerConfig::alignment_y_max_stand_to_walk},
  };
  return rows;
}

// The float keys of yaw_drift_correction. Its flags and the integer log_interval do not fit a
// table of float members and are written and checked by hand in the tests.
const std::vector<KeyMember<float>>& YawDriftFloatRows() {
  static const std::vector<KeyMember<float>> rows{
      {"stationary_threshold", &RunnerConfig::yaw_drift_stationary_threshold},
      {"yaw_cmd_threshold", &RunnerConfig::yaw_drift_yaw_cmd_threshold},
      {"kp", &RunnerConfig::yaw_drift_kp},
      {"kd", &RunnerConfig::yaw_drift_kd},
      {"max_correction", &RunnerConfig::yaw_drift_max_correction},
      {"start_correct_threshold", &RunnerConfig::yaw_drift_start_correct_threshold},
  };
  return rows;
}

// The two output indices and log_interval are integers and so stay out of this table. Some keys
// come in pairs such as max_correction_x and max_correction_y, where the different value per row
// exposes a swap.
const std::vector<KeyMember<float>>& VelocityDriftFloatRows() {
  static const std::vector<KeyMember<float>> rows{
      {"move_cmd_threshold", &RunnerConfig::velocity_drift_move_cmd_threshold},
      {"orthogonal_cmd_threshold", &RunnerConfig::velocity_drift_orthogonal_cmd_threshold},
      {"kp_x", &RunnerConfig::velocity_drift_kp_x},
      {"kd_x", &RunnerConfig::velocity_drift_kd_x},
      {"kp_y", &RunnerConfig::velocity_drift_kp_y},
      {"kd_y", &RunnerConfig::velocity_drift_kd_y},
      {"max_correction_x", &RunnerConfig::velocity_drift_max_correction_x},
      {"max_correction_y", &RunnerConfig::velocity_drift_max_correction_y},
      {"vel_filter_alpha", &RunnerConfig::velocity_drift_vel_filter_alpha},
  };
  return rows;
}

const std::vector<KeyMember<float>>& OtherWalkFloatRows() {
  static const std::vector<KeyMember<float>> rows{
      {"max_cycle_time", &RunnerConfig::max_cycle_time},
      {"min_cycle_time", &RunnerConfig::min_cycle_time},
      {"step_length", &RunnerConfig::step_length},
      {"acc_x", &RunnerConfig::acc_x},
      {"acc_y", &RunnerConfig::acc_y},
      {"acc_yaw", &RunnerConfig::acc_yaw},
      {"dec_x", &RunnerConfig::dec_x},
      {"dec_y", &RunnerConfig::dec_y},
      {"dec_yaw", &RunnerConfig::dec_yaw},
      {"dec_x_backward", &RunnerConfig::dec_x_backward},
      {"gravity_comp_scale", &RunnerConfig::gravity_comp_scale},
  };
  return rows;
}

const std::vector<KeyMember<float>>& CpgSettingRows() {
  static const std::vector<KeyMember<float>> rows{
      {"near_zero_motion", &RunnerConfig::near_zero_motion},
      {"euler_stand_x_abs", &RunnerConfig::euler_stand_x_abs},
      {"euler_stand_y_min", &RunnerConfig::euler_stand_y_min},
      {"euler_stand_y_max", &RunnerConfig::euler_stand_y_max},
      {"euler_need_stand_x_abs", &RunnerConfig::euler_need_stand_x_abs},
      {"euler_need_stand_y_min", &RunnerConfig::euler_need_stand_y_min},
      {"euler_need_stand_y_max", &RunnerConfig::euler_need_stand_y_max},
      {"move_cmd_min", &RunnerConfig::move_cmd_min},
      {"move_cmd_max", &RunnerConfig::move_cmd_max},
  };
  return rows;
}

// The tables get ranges that do not overlap: 100 to 117, 150 to 156, 200 to 210, 300 to 307, 320
// to 325, 400 to 405, 500 to 508 and 600 to 608. A wrong number from these ranges in a member
// therefore tells which row was read in its place.
TEST_F(RunnerSectionsTest, EveryWalkConfigKeyLandsInItsMember) {
  std::string yaml = "WalkConfig:\n";
  yaml += FloatBlock("  ", OtherWalkFloatRows(), 200.0f);
  yaml += "  command_scales:\n" + FloatBlock("    ", CommandScaleRows(), 100.0f) +
          FloatBlock("    ", WalkOnlyCommandScaleRows(), 150.0f);
  // balance and alignment are nested one level deeper, hence the six-space rows; with four spaces
  // the rows would become keys of foot_align itself and the two blocks would be null.
  yaml += "  foot_align:\n    enable: true\n    balance:\n" + FloatBlock("      ", BalanceRows(), 300.0f) +
          "    alignment:\n" + FloatBlock("      ", AlignmentRows(), 320.0f);
  yaml += "  yaw_drift_correction:\n    enable: true\n    log_enable: true\n    log_interval: 77\n" +
          FloatBlock("    ", YawDriftFloatRows(), 400.0f);
  yaml +=
      "  velocity_drift_correction:\n    enable: true\n    log_enable: true\n    log_as_warn: true\n"
      "    log_interval: 78\n    output_vx_index: 79\n    output_vy_index: 80\n" +
      FloatBlock("    ", VelocityDriftFloatRows(), 500.0f);
  yaml += "  cpg_settings:\n" + FloatBlock("    ", CpgSettingRows(), 600.0f);
  // Braces delimit these blocks, so their line breaks and inner indentation carry no meaning,
  // unlike in the block-style text above. walk_mode and the enable of fall_detection default to
  // true and are given as false; the other flags here are given as true. Either way a flag that is
  // not read fails its check.
  yaml +=
      "  obs_index: {imu_omega: 1, imu_euler: 2, command: 3, pattern: 4, pos: 5, vel: 6, action: 7, cpg: 8, "
      "phase: 9, q_ref: 11}\n"
      "  obs_scales: {dof_pos: 21, dof_vel: 22, lin_vel: 23, ang_vel: 24}\n"
      "  filter: {imu_vel_cutoff_freq: 31, q_vel_cutoff_freq: [32]}\n"
      "  odom: {enable: true, min_forward_cmd: 41, user_y_deadband: 42, user_yaw_deadband: 43, kp_yaw: 44,\n"
      "         kd_yaw: 45, max_cmd_yaw: 46, max_yaw_comp_rate: 47, max_yaw_err: 48, yaw_comp_decimation: "
      "49,\n"
      "         log_decimation: 50}\n"
      "  stop_step: {max_tilt: 51, front_diff_thr: 52, back_diff_thr: 53, pos_diff_thr: 54}\n"
      "  walk: {switch_stand_walk: true, walk_mode: false, stand_cmd_threshold: 61}\n"
      "  airborne_detect: {enable: true, detect_window_frames: 62, recover_window_frames: 63}\n"
      "  lift_detector: {enabled: true, detector_policy_path: /m/l.onnx, obs_start_index: 71, obs_nums: 72,\n"
      "                  history_len: 73, logit_ema_alpha: 74, lift_threshold: 75, lift_debounce: 76,\n"
      "                  joint_velocity_threshold: 77, high_prob_threshold: 78, hard_max_velocity: 79}\n"
      "  fall_detection: {enable: false, fall_delta_threshold: 81, fall_count_threshold: 82,\n"
      "                   gyro_norm_threshold_rad_s: 83, fall_delta_soft_threshold: 84,\n"
      "                   gyro_fall_count_threshold: 85, stand_arm_delta: 86, standing_threshold: 87,\n"
      "                   lying_face_up_threshold: 88, lying_face_down_threshold: 89}\n"
      "  stand_actions: [A, B]\n"
      "  shoulder_pitch_cmd_full_scale: [91]\n"
      "  shoulder_pitch_cmd_scale_weights: [92]\n"
      "  tau_clip: [93]\n"
      "  custom: {transition_window_duration: 94, stand_dof_pos: [95], seed_history_obs: true,\n"
      "           joint_pos_clip: true}\n";
  const RunnerConfig c = Parse(yaml);
  ExpectFloatBlock(c, OtherWalkFloatRows(), 200.0f);
  ExpectFloatBlock(c, CommandScaleRows(), 100.0f);
  ExpectFloatBlock(c, WalkOnlyCommandScaleRows(), 150.0f);
  EXPECT_TRUE(c.foot_align_enable);
  ExpectFloatBlock(c, BalanceRows(), 300.0f);
  ExpectFloatBlock(c, AlignmentRows(), 320.0f);
  EXPECT_TRUE(c.yaw_drift_enable);
  EXPECT_TRUE(c.yaw_drift_log_enable);
  EXPECT_EQ(c.yaw_drift_log_interval, 77);
  ExpectFloatBlock(c, YawDriftFloatRows(), 400.0f);
  EXPECT_TRUE(c.velocity_drift_enable);
  EXPECT_TRUE(c.velocity_drift_log_enable);
  EXPECT_TRUE(c.velocity_drift_log_as_warn);
  EXPECT_EQ(c.velocity_drift_log_interval, 78);
  EXPECT_EQ(c.velocity_drift_output_vx_index, 79);
  EXPECT_EQ(c.velocity_drift_output_vy_index, 80);
  ExpectFloatBlock(c, VelocityDriftFloatRows(), 500.0f);
  ExpectFloatBlock(c, CpgSettingRows(), 600.0f);

  // Integer members are compared exactly. imu_gravity and pose are left out, since WalkConfig does
  // not read them.
  EXPECT_EQ(c.obs_index_imu_omega, 1);
  EXPECT_EQ(c.obs_index_imu_euler, 2);
  EXPECT_EQ(c.obs_index_command, 3);
  EXPECT_EQ(c.obs_index_pattern, 4);
  EXPECT_EQ(c.obs_index_pos, 5);
  EXPECT_EQ(c.obs_index_vel, 6);
  EXPECT_EQ(c.obs_index_action, 7);
  EXPECT_EQ(c.obs_index_cpg, 8);
  EXPECT_EQ(c.obs_index_phase, 9);
  EXPECT_EQ(c.obs_index_q_ref, 11);
  EXPECT_FLOAT_EQ(c.obs_scale_dof_pos, 21.0f);
  EXPECT_FLOAT_EQ(c.obs_scale_dof_vel, 22.0f);
  EXPECT_FLOAT_EQ(c.obs_scale_lin_vel, 23.0f);
  EXPECT_FLOAT_EQ(c.obs_scale_ang_vel, 24.0f);
  EXPECT_FLOAT_EQ(c.imu_vel_cutoff_freq, 31.0f);
  ExpectFloats(c.q_vel_cutoff_freq, {32.0f});
  EXPECT_TRUE(c.odom_enable);
  EXPECT_FLOAT_EQ(c.odom_min_forward_cmd, 41.0f);
  EXPECT_FLOAT_EQ(c.odom_user_y_deadband, 42.0f);
  EXPECT_FLOAT_EQ(c.odom_user_yaw_deadband, 43.0f);
  EXPECT_FLOAT_EQ(c.odom_kp_yaw, 44.0f);
  EXPECT_FLOAT_EQ(c.odom_kd_yaw, 45.0f);
  EXPECT_FLOAT_EQ(c.odom_max_cmd_yaw, 46.0f);
  EXPECT_FLOAT_EQ(c.odom_max_yaw_comp_rate, 47.0f);
  EXPECT_FLOAT_EQ(c.odom_max_yaw_err, 48.0f);
  EXPECT_EQ(c.odom_yaw_comp_decimation, 49);
  EXPECT_EQ(c.odom_log_decimation, 50);
  EXPECT_FLOAT_EQ(c.stop_step_max_tilt, 51.0f);
  EXPECT_FLOAT_EQ(c.stop_step_front_diff_thr, 52.0f);
  EXPECT_FLOAT_EQ(c.stop_step_back_diff_thr, 53.0f);
  EXPECT_FLOAT_EQ(c.stop_step_pos_diff_thr, 54.0f);
  EXPECT_TRUE(c.switch_stand_walk);
  EXPECT_FALSE(c.walk_mode);
  EXPECT_FLOAT_EQ(c.stand_cmd_threshold, 61.0f);
  EXPECT_TRUE(c.airborne_detect_enable);
  EXPECT_EQ(c.airborne_detect_window_frames, 62);
  EXPECT_EQ(c.airborne_recover_window_frames, 63);
  EXPECT_TRUE(c.lift_detector.enabled);
  EXPECT_EQ(c.lift_detector.detector_policy_path, "/m/l.onnx");
  EXPECT_EQ(c.lift_detector.obs_start_index, 71);
  EXPECT_EQ(c.lift_detector.obs_nums, 72);
  EXPECT_EQ(c.lift_detector.history_len, 73);
  EXPECT_FLOAT_EQ(c.lift_detector.logit_ema_alpha, 74.0f);
  EXPECT_FLOAT_EQ(c.lift_detector.lift_threshold, 75.0f);
  EXPECT_EQ(c.lift_detector.lift_debounce, 76);
  EXPECT_FLOAT_EQ(c.lift_detector.joint_velocity_threshold, 77.0f);
  EXPECT_FLOAT_EQ(c.lift_detector.high_prob_threshold, 78.0f);
  EXPECT_FLOAT_EQ(c.lift_detector.hard_max_velocity, 79.0f);
  EXPECT_TRUE(c.lift_detector.dead_zone_ranges.empty());
  EXPECT_FALSE(c.fall_detection_enable);
  EXPECT_FLOAT_EQ(c.fall_delta_threshold, 81.0f);
  EXPECT_EQ(c.fall_count_threshold, 82);
  EXPECT_FLOAT_EQ(c.gyro_norm_threshold_rad_s, 83.0f);
  EXPECT_FLOAT_EQ(c.fall_delta_soft_threshold, 84.0f);
  EXPECT_EQ(c.gyro_fall_count_threshold, 85);
  EXPECT_FLOAT_EQ(c.stand_arm_delta, 86.0f);
  EXPECT_FLOAT_EQ(c.standing_threshold, 87.0f);
  EXPECT_FLOAT_EQ(c.lying_face_up_threshold, 88.0f);
  EXPECT_FLOAT_EQ(c.lying_face_down_threshold, 89.0f);
  EXPECT_EQ(c.stand_actions, (std::vector<std::string>{"A", "B"}));
  ExpectFloats(c.shoulder_pitch_cmd_full_scale, {91.0f});
  ExpectFloats(c.shoulder_pitch_cmd_scale_weights, {92.0f});
  ExpectFloats(c.tau_clip, {93.0f});
  EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 94.0f);
  ExpectFloats(c.custom.stand_dof_pos, {95.0f});
  EXPECT_TRUE(c.custom.seed_history_obs);
  EXPECT_TRUE(c.custom.joint_pos_clip);
  // The four keys of the custom block above are reserved ones, so none of them may leak into the
  // free maps.
  EXPECT_TRUE(c.custom.float_params.empty());
  EXPECT_TRUE(c.custom.vector_params.empty());
}

// Present blocks that name none of their keys: every scalar takes the WalkConfig fallback, which for these
// blocks equals the record default (a wrong cell in the WalkConfig column shows here).
TEST_F(RunnerSectionsTest, EmptyWalkBlocksTakeTheWalkFallbacks) {
  // The blocks are empty in three spellings, {}, [] and a null value, and they read alike. balance
  // and alignment need to be present themselves, because foot_align alone does not trigger the
  // reading of its sub-blocks.
  const RunnerConfig c = Parse(
      "WalkConfig:\n  command_scales: {}\n  foot_align: {balance: , alignment: []}\n"
      "  yaw_drift_correction: {}\n  velocity_drift_correction: {}\n  odom: {}\n  stop_step: {}\n"
      "  airborne_detect: {}\n  fall_detection: {}\n  cpg_settings: {}\n  lift_detector: {}\n");
  // An untouched record is the expected side, so the test fails as soon as a default and its Walk
  // fallback drift apart, whichever of the two was changed.
  const RunnerConfig d;
  // The braced list holds copies of the tables and lives until the loop ends, so the references
  // taken from it stay valid.
  for (const auto& rows : {CommandScaleRows(), WalkOnlyCommandScaleRows(), BalanceRows(), AlignmentRows(),
                           YawDriftFloatRows(), VelocityDriftFloatRows(), CpgSettingRows()}) {
    for (const auto& row : rows) EXPECT_FLOAT_EQ(c.*row.member, d.*row.member) << row.key;
  }
  // Integers are not in the float tables and are checked one by one. 22 and 23 are the Walk
  // fallbacks of the output indices; TerrainConfig has 13 and 14 instead.
  EXPECT_EQ(c.velocity_drift_output_vx_index, 22);
  EXPECT_EQ(c.velocity_drift_output_vy_index, 23);
  EXPECT_EQ(c.velocity_drift_log_interval, 50);
  EXPECT_EQ(c.yaw_drift_log_interval, 50);
  EXPECT_FLOAT_EQ(c.odom_min_forward_cmd, d.odom_min_forward_cmd);
  EXPECT_FLOAT_EQ(c.odom_user_y_deadband, d.odom_user_y_deadband);
  EXPECT_FLOAT_EQ(c.odom_user_yaw_deadband, d.odom_user_yaw_deadband);
  EXPECT_FLOAT_EQ(c.odom_kp_yaw, d.odom_kp_yaw);
  EXPECT_FLOAT_EQ(c.odom_kd_yaw, d.odom_kd_yaw);
  EXPECT_FLOAT_EQ(c.odom_max_cmd_yaw, d.odom_max_cmd_yaw);
  EXPECT_FLOAT_EQ(c.odom_max_yaw_comp_rate, d.odom_max_yaw_comp_rate);
  EXPECT_FLOAT_EQ(c.odom_max_yaw_err, d.odom_max_yaw_err);
  EXPECT_EQ(c.odom_yaw_comp_decimation, 2);
  EXPECT_EQ(c.odom_log_decimation, 50);
  EXPECT_FLOAT_EQ(c.stop_step_max_tilt, d.stop_step_max_tilt);
  EXPECT_FLOAT_EQ(c.stop_step_front_diff_thr, d.stop_step_front_diff_thr);
  EXPECT_FLOAT_EQ(c.stop_step_back_diff_thr, d.stop_step_back_diff_thr);
  EXPECT_FLOAT_EQ(c.stop_step_pos_diff_thr, d.stop_step_pos_diff_thr);
  EXPECT_TRUE(c.fall_detection_enable);
  EXPECT_FLOAT_EQ(c.fall_delta_threshold, d.fall_delta_threshold);
  EXPECT_EQ(c.fall_count_threshold, 10);
  EXPECT_FLOAT_EQ(c.gyro_norm_threshold_rad_s, d.gyro_norm_threshold_rad_s);
  EXPECT_FLOAT_EQ(c.fall_delta_soft_threshold, d.fall_delta_soft_threshold);
  EXPECT_EQ(c.gyro_fall_count_threshold, 3);
  EXPECT_FLOAT_EQ(c.stand_arm_delta, d.stand_arm_delta);
  EXPECT_FLOAT_EQ(c.standing_threshold, d.standing_threshold);
  EXPECT_FLOAT_EQ(c.lying_face_up_threshold, d.lying_face_up_threshold);
  EXPECT_FLOAT_EQ(c.lying_face_down_threshold, d.lying_face_down_threshold);
  EXPECT_EQ(c.airborne_detect_window_frames, 20);
  EXPECT_EQ(c.airborne_recover_window_frames, 10);
  // lift_threshold, lift_debounce and joint_velocity_threshold are not compared with d, because
  // for them the block fallbacks 0.6, 1 and 8.0 differ from the record's 0.8, 5 and 3.0. An
  // earlier WalkConfig row checks these three by value.
  EXPECT_EQ(c.lift_detector.obs_nums, 75);
  EXPECT_EQ(c.lift_detector.history_len, 10);
  EXPECT_FLOAT_EQ(c.lift_detector.logit_ema_alpha, d.lift_detector.logit_ema_alpha);
  EXPECT_FLOAT_EQ(c.lift_detector.high_prob_threshold, d.lift_detector.high_prob_threshold);
  EXPECT_FLOAT_EQ(c.lift_detector.hard_max_velocity, d.lift_detector.hard_max_velocity);
}

// ---------------------------------------------------------------------------------------------------------
// arm_guide_params

TEST_F(RunnerSectionsTest, ArmGuideBlockAndItsLogLines) {
  struct LogCase {
    const char* name;
    const char* yaml;
    // How often each of the four log lines must appear, in the order missing-block warning, found,
    // enable = true, enable = false. A present block logs the found line and one of the two debug
    // lines; a WalkConfig without the block logs just the warning.
    size_t warn, found, debug_true, debug_false;
    Check check;
  };
  // The second row has no WalkConfig at all and expects silence: the warning is about that section
  // lacking the block, so a file made for another section does not trigger it.
  const std::vector<LogCase> cases{
      {"missing block warns and keeps defaults", "WalkConfig: {}\n", 1, 0, 0, 0,
       [](const RunnerConfig& c) {
         ExpectFloats(c.arm_guide_params.left_anchor_position, {0.05f, 0.18f, 0.06f});
         ExpectFloats(c.arm_guide_params.right_anchor_position, {0.05f, -0.18f, 0.06f});
         EXPECT_FALSE(c.arm_guide_params.enable);
       }},
      {"no WalkConfig logs neither line", "TerrainConfig: {}\n", 0, 0, 0, 0, [](const RunnerConfig&) {}},
      {"only enable empties the anchors, keeps absent sub-block lists",
       "WalkConfig:\n  arm_guide_params: {enable: true}\n", 0, 1, 1, 0,
       [](const RunnerConfig& c) {
         // The anchors are lists of the block itself, so a block that omits them clears them. The
         // dead-zone lists belong to sub-blocks, and since spatial_deadzone and y_deadzone are
         // absent, their defaults survive.
         const ArmGuideParams& a = c.arm_guide_params;
         EXPECT_TRUE(a.enable);
         EXPECT_TRUE(a.left_anchor_position.empty());
         EXPECT_TRUE(a.right_anchor_position.empty());
         ExpectFloats(a.spatial_deadzone_min, {-0.12f, -0.22f, 0.06f});
         ExpectFloats(a.spatial_deadzone_max, {0.12f, 0.22f, 0.6f});
         ExpectFloats(a.y_deadzone_left, {0.18f, 0.28f});
         ExpectFloats(a.y_deadzone_right, {-0.28f, -0.18f});
       }},
      {"spatial_deadzone with only enable empties its lists",
       "WalkConfig:\n  arm_guide_params:\n    spatial_deadzone: {enable: true}\n", 0, 1, 0, 1,
       [](const RunnerConfig& c) {
         // Now the sub-block is present without min and max, so both lists are cleared. Its enable
         // is separate from the enable of arm_guide_params, which is missing and logged as false.
         EXPECT_TRUE(c.arm_guide_params.spatial_deadzone_enable);
         EXPECT_TRUE(c.arm_guide_params.spatial_deadzone_min.empty());
         EXPECT_TRUE(c.arm_guide_params.spatial_deadzone_max.empty());
       }},
      {"a block with no value takes every fallback", "WalkConfig:\n  arm_guide_params:\n", 0, 1, 0, 1,
       [](const RunnerConfig& c) {
         // A null block counts as present: it logs the found line, not the warning, and clears the
         // anchors, while the lists of absent sub-blocks stay, as y_deadzone_right shows.
         const ArmGuideParams& a = c.arm_guide_params;
         const ArmGuideParams d;
         EXPECT_FALSE(a.enable);
         EXPECT_TRUE(a.left_anchor_position.empty());
         EXPECT_FALSE(a.debug_enable);
         EXPECT_FLOAT_EQ(a.dx_full_threshold, d.dx_full_threshold);
         EXPECT_FLOAT_EQ(a.dy_full_threshold, d.dy_full_threshold);
         EXPECT_FLOAT_EQ(a.dx_deadhand_threshold, d.dx_deadhand_threshold);
         EXPECT_FLOAT_EQ(a.dy_deadhand_threshold, d.dy_deadhand_threshold);
         EXPECT_FLOAT_EQ(a.r_on_threshold, d.r_on_threshold);
         EXPECT_FLOAT_EQ(a.r_off_threshold, d.r_off_threshold);
         EXPECT_FLOAT_EQ(a.l_on_threshold, d.l_on_threshold);
         EXPECT_FLOAT_EQ(a.l_off_threshold, d.l_off_threshold);
         EXPECT_EQ(a.drag_count_threshold, 20);
         ExpectFloats(a.y_deadzone_right, {-0.28f, -0.18f});
       }},
      {"empty sub-blocks take their fallbacks and empty their lists",
       "WalkConfig:\n  arm_guide_params:\n    linear_velocity_params: {}\n    angular_velocity_params: {}\n"
       "    raised_hand_params: {}\n    backward_yaw_reverse: {}\n    yaw_attenuation: {}\n"
       "    y_deadzone: {}\n    spatial_deadzone: []\n",
       0, 1, 0, 1,
       [](const RunnerConfig& c) {
         // Scalars of an empty sub-block take fallbacks equal to the record's defaults, so it is
         // the lists that reveal the sub-blocks were read: they are empty here, while an absent
         // sub-block keeps them. The [] of spatial_deadzone counts as empty too.
         const ArmGuideParams& a = c.arm_guide_params;
         const ArmGuideParams d;
         EXPECT_FLOAT_EQ(a.forward_velocity_max, d.forward_velocity_max);
         EXPECT_FLOAT_EQ(a.backward_velocity_max, d.backward_velocity_max);
         EXPECT_FLOAT_EQ(a.lateral_velocity_max, d.lateral_velocity_max);
         EXPECT_FLOAT_EQ(a.yaw_velocity_max, d.yaw_velocity_max);
         EXPECT_FLOAT_EQ(a.toward_torso_yaw_gain, d.toward_torso_yaw_gain);
         EXPECT_FLOAT_EQ(a.both_arm_yaw_threshold, d.both_arm_yaw_threshold);
         EXPECT_FLOAT_EQ(a.linear_velocity_gain, d.linear_velocity_gain);
         EXPECT_FLOAT_EQ(a.angular_velocity_gain, d.angular_velocity_gain);
         EXPECT_FALSE(a.backward_yaw_reverse_enable);
         EXPECT_FLOAT_EQ(a.left_wrist_x_threshold, d.left_wrist_x_threshold);
         EXPECT_FLOAT_EQ(a.right_wrist_x_threshold, d.right_wrist_x_threshold);
         EXPECT_FALSE(a.yaw_attenuation_enable);
         EXPECT_FLOAT_EQ(a.yaw_attenuation_gain, d.yaw_attenuation_gain);
         EXPECT_FLOAT_EQ(a.yaw_attenuation_threshold, d.yaw_attenuation_threshold);
         EXPECT_TRUE(a.y_deadzone_left.empty());
         EXPECT_TRUE(a.y_deadzone_right.empty());
         EXPECT_FALSE(a.spatial_deadzone_enable);
         EXPECT_TRUE(a.spatial_deadzone_min.empty());
         EXPECT_TRUE(a.spatial_deadzone_max.empty());
       }},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop and before Parse, so the counts cover the lines of one parse alone.
    LogCapture log;
    const RunnerConfig config = Parse(c.yaml);
    EXPECT_EQ(log.Count("[Config] arm_guide_params NOT found in WalkConfig", spdlog::level::warn), c.warn);
    EXPECT_EQ(log.Count("[Config] Found arm_guide_params in WalkConfig", spdlog::level::info), c.found);
    EXPECT_EQ(log.Count("[Config] arm_guide_params.enable = true", spdlog::level::debug), c.debug_true);
    EXPECT_EQ(log.Count("[Config] arm_guide_params.enable = false", spdlog::level::debug), c.debug_false);
    c.check(config);
  }
}

// The numbers run from 1 to 28 without a repeat, so a value in the wrong member points to the key
// it came from. left_anchor_position has two elements and right_anchor_position one, which shows
// that list lengths are taken from the file and not fixed.
TEST_F(RunnerSectionsTest, EveryArmGuideKeyLandsInItsMember) {
  const RunnerConfig c = Parse(
      "WalkConfig:\n  arm_guide_params:\n"
      "    enable: true\n    debug_enable: true\n    dx_full_threshold: 1\n    dy_full_threshold: 2\n"
      "    dx_deadhand_threshold: 3\n    dy_deadhand_threshold: 4\n    r_on_threshold: 5\n"
      "    r_off_threshold: 6\n    l_on_threshold: 7\n    l_off_threshold: 8\n    drag_count_threshold: 9\n"
      "    left_anchor_position: [10, 11]\n    right_anchor_position: [12]\n"
      "    spatial_deadzone: {enable: true, min: [13], max: [14]}\n"
      "    linear_velocity_params: {forward_velocity_max: 15, backward_velocity_max: 16,\n"
      "                             lateral_velocity_max: 17}\n"
      "    angular_velocity_params: {yaw_velocity_max: 18, toward_torso_yaw_gain: 19,\n"
      "                              both_arm_yaw_threshold: 20}\n"
      "    raised_hand_params: {linear_velocity_gain: 21, angular_velocity_gain: 22}\n"
      "    backward_yaw_reverse: {enable: true, left_wrist_x_threshold: 23, right_wrist_x_threshold: 24}\n"
      "    yaw_attenuation: {enable: true, yaw_attenuation_gain: 25, yaw_attenuation_threshold: 26}\n"
      "    y_deadzone: {left: [27], right: [28]}\n");
  const ArmGuideParams& a = c.arm_guide_params;
  EXPECT_TRUE(a.enable);
  EXPECT_TRUE(a.debug_enable);
  EXPECT_FLOAT_EQ(a.dx_full_threshold, 1.0f);
  EXPECT_FLOAT_EQ(a.dy_full_threshold, 2.0f);
  EXPECT_FLOAT_EQ(a.dx_deadhand_threshold, 3.0f);
  EXPECT_FLOAT_EQ(a.dy_deadhand_threshold, 4.0f);
  EXPECT_FLOAT_EQ(a.r_on_threshold, 5.0f);
  EXPECT_FLOAT_EQ(a.r_off_threshold, 6.0f);
  EXPECT_FLOAT_EQ(a.l_on_threshold, 7.0f);
  EXPECT_FLOAT_EQ(a.l_off_threshold, 8.0f);
  EXPECT_EQ(a.drag_count_threshold, 9);
  ExpectFloats(a.left_anchor_position, {10.0f, 11.0f});
  ExpectFloats(a.right_anchor_position, {12.0f});
  EXPECT_TRUE(a.spatial_deadzone_enable);
  ExpectFloats(a.spatial_deadzone_min, {13.0f});
  ExpectFloats(a.spatial_deadzone_max, {14.0f});
  EXPECT_FLOAT_EQ(a.forward_velocity_max, 15.0f);
  EXPECT_FLOAT_EQ(a.backward_velocity_max, 16.0f);
  EXPECT_FLOAT_EQ(a.lateral_velocity_max, 17.0f);
  EXPECT_FLOAT_EQ(a.yaw_velocity_max, 18.0f);
  EXPECT_FLOAT_EQ(a.toward_torso_yaw_gain, 19.0f);
  EXPECT_FLOAT_EQ(a.both_arm_yaw_threshold, 20.0f);
  EXPECT_FLOAT_EQ(a.linear_velocity_gain, 21.0f);
  EXPECT_FLOAT_EQ(a.angular_velocity_gain, 22.0f);
  EXPECT_TRUE(a.backward_yaw_reverse_enable);
  EXPECT_FLOAT_EQ(a.left_wrist_x_threshold, 23.0f);
  EXPECT_FLOAT_EQ(a.right_wrist_x_threshold, 24.0f);
  EXPECT_TRUE(a.yaw_attenuation_enable);
  EXPECT_FLOAT_EQ(a.yaw_attenuation_gain, 25.0f);
  EXPECT_FLOAT_EQ(a.yaw_attenuation_threshold, 26.0f);
  ExpectFloats(a.y_deadzone_left, {27.0f});
  ExpectFloats(a.y_deadzone_right, {28.0f});
}

// ---------------------------------------------------------------------------------------------------------
// WbcConfig

TEST_F(RunnerSectionsTest, WbcConfigKeysFallbacksAndOverrides) {
  RunCases({
      {"an empty obs_index takes the wbc layout, other indices stay", "WbcConfig:\n  obs_index: {}\n",
       [](const RunnerConfig& c) {
         // The wbc layout is 0, 3, 6, 9, 13, 35, 57 and 69, different from the walk layout:
         // command is 6 rather than 5. The last four indices checked here are not read by this
         // section and stay at the record's -1.
         EXPECT_EQ(c.obs_index_imu_omega, 0);
         EXPECT_EQ(c.obs_index_imu_gravity, 3);
         EXPECT_EQ(c.obs_index_command, 6);
         EXPECT_EQ(c.obs_index_pose, 9);
         EXPECT_EQ(c.obs_index_pos, 13);
         EXPECT_EQ(c.obs_index_vel, 35);
         EXPECT_EQ(c.obs_index_action, 57);
         EXPECT_EQ(c.obs_index_cpg, 69);
         EXPECT_EQ(c.obs_index_imu_euler, -1);
         EXPECT_EQ(c.obs_index_pattern, -1);
         EXPECT_EQ(c.obs_index_phase, -1);
         EXPECT_EQ(c.obs_index_q_ref, -1);
       }},
      {"indices WbcConfig does not read keep the WalkConfig values",
       "WalkConfig:\n  obs_index: {imu_euler: 7, phase: 4, command: 2}\nWbcConfig:\n  obs_index: {imu_euler: "
       "8}\n",
       [](const RunnerConfig& c) {
         // WbcConfig runs after WalkConfig. It does not read imu_euler, so the 8 is ignored and 7
         // stays. It does read command, and its block omits the key, so the 2 set by WalkConfig is
         // replaced by the fallback 6 instead of being kept.
         EXPECT_EQ(c.obs_index_imu_euler, 7);
         EXPECT_EQ(c.obs_index_phase, 4);
         EXPECT_EQ(c.obs_index_command, 6);
       }},
      {"an empty command_scales block takes the wbc fallbacks",
       "WalkConfig:\n  command_scales: {cpg_cmd_y: 9, cmd_yaw_bias_scale: 8, cmd_x_min: -2}\n"
       "WbcConfig:\n  command_scales: {}\n",
       [](const RunnerConfig& c) {
         // An empty block is enough to overwrite the shared scales: cmd_x_min goes from -2 to
         // -0.4. The last two checks are scales this section does not read, so the 9 and 8 from
         // WalkConfig remain.
         EXPECT_FLOAT_EQ(c.cmd_x_min, -0.4f);
         EXPECT_FLOAT_EQ(c.cmd_x_max, 0.6f);
         EXPECT_FLOAT_EQ(c.cmd_x_forward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_x_backward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_y_forward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_y_backward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_scale, 1.5f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_left_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_right_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_y_min, -0.5f);
         EXPECT_FLOAT_EQ(c.cmd_y_max, 0.5f);
         EXPECT_FLOAT_EQ(c.cmd_x_threshold_zeroing, 0.1f);
         EXPECT_FLOAT_EQ(c.cmd_y_threshold_zeroing, 0.1f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_threshold_zeroing, 0.1f);
         EXPECT_FLOAT_EQ(c.yaw_vel_cmd_max, 0.785f);
         EXPECT_FLOAT_EQ(c.yaw_vel_cmd_min, 0.2f);
         EXPECT_FLOAT_EQ(c.left_yaw_decay_coef, 0.5f);
         EXPECT_FLOAT_EQ(c.right_yaw_decay_coef, 0.5f);
         EXPECT_FLOAT_EQ(c.cpg_cmd_y, 9.0f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_bias_scale, 8.0f);
       }},
      {"without command_scales the WalkConfig scales stay",
       "WalkConfig:\n  command_scales: {cmd_x_min: -2}\nWbcConfig:\n  obs_index: {}\n",
       [](const RunnerConfig& c) { EXPECT_FLOAT_EQ(c.cmd_x_min, -2.0f); }},
      {"custom reads only the window key and never the free maps",
       "WalkConfig:\n  custom: {gain: 3, stand_dof_pos: [1], seed_history_obs: true}\n"
       "WbcConfig:\n  custom: {transition_duration: 0.5, other: 1}\n",
       [](const RunnerConfig& c) {
         // In this section transition_duration does not stand in for the window key, so the result
         // is the fallback 0.2 and not 0.5. Neither it nor other enters the free maps, and gain,
         // stand_dof_pos and the flag set by WalkConfig are left as they are.
         EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 0.2f);
         EXPECT_EQ(c.custom.float_params, (std::map<std::string, float>{{"gain", 3.0f}}));
         EXPECT_TRUE(c.custom.vector_params.empty());
         ExpectFloats(c.custom.stand_dof_pos, {1.0f});
         EXPECT_TRUE(c.custom.seed_history_obs);
       }},
      {"a WbcConfig without keys resets the seven accelerations only",
       "WalkConfig:\n  acc_x: 9\n  dec_x_backward: 9\n  step_length: 9\n  gravity_comp_scale: 9\n"
       "  command_scales: {cmd_x_min: -2}\nWbcConfig:\n",
       [](const RunnerConfig& c) {
         // The null section still counts as present. Keys read directly from it fall back, so
         // acc_x drops from 9 to 0.3 and dec_x_backward from 9 to 5.0. step_length and
         // gravity_comp_scale are not read by it, and command_scales is an absent block, so these
         // three keep the WalkConfig values.
         EXPECT_FLOAT_EQ(c.acc_x, 0.3f);
         EXPECT_FLOAT_EQ(c.acc_y, 0.3f);
         EXPECT_FLOAT_EQ(c.acc_yaw, 1.5f);
         EXPECT_FLOAT_EQ(c.dec_x, 5.0f);
         EXPECT_FLOAT_EQ(c.dec_y, 2.0f);
         EXPECT_FLOAT_EQ(c.dec_yaw, 3.0f);
         EXPECT_FLOAT_EQ(c.dec_x_backward, 5.0f);
         EXPECT_FLOAT_EQ(c.step_length, 9.0f);
         EXPECT_FLOAT_EQ(c.gravity_comp_scale, 9.0f);
         EXPECT_FLOAT_EQ(c.cmd_x_min, -2.0f);
       }},
      {"wbc accelerations are read when given", "WbcConfig:\n  acc_yaw: 4\n  dec_x_backward: 6\n",
       [](const RunnerConfig& c) {
         EXPECT_FLOAT_EQ(c.acc_yaw, 4.0f);
         EXPECT_FLOAT_EQ(c.dec_x_backward, 6.0f);
       }},
      {"obs_scales reads the pose scales",
       "WbcConfig:\n  obs_scales: {pose_roll: 3, pose_yaw: x, delta_base_height: 7}\n",
       [](const RunnerConfig& c) {
         // pose_pitch is missing and takes 2.0, and pose_yaw: x does not convert and takes 0.5, so
         // a missing and an unusable key are handled alike.
         EXPECT_FLOAT_EQ(c.obs_scale_pose_roll, 3.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_pose_pitch, 2.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_pose_yaw, 0.5f);
         EXPECT_FLOAT_EQ(c.obs_scale_delta_base_height, 7.0f);
       }},
      {"filter, foot_align and cpg_settings override WalkConfig with the shared fallbacks",
       "WalkConfig:\n  filter: {q_vel_cutoff_freq: [1]}\n"
       "  foot_align: {enable: true, balance: {forward_walk_to_stand: 5}, alignment: {x_walk_to_stand: 6}}\n"
       "  cpg_settings: {near_zero_motion: 5, move_cmd_max: 6}\n"
       "WbcConfig:\n  filter: {}\n  foot_align: {balance: {}}\n  cpg_settings: {move_cmd_max: 7}\n",
       [](const RunnerConfig& c) {
         // An empty filter block clears the list [1], and foot_align without enable turns the
         // earlier true off. balance is present and resets 5 to 0.02, but alignment is not, so its
         // 6 survives. A later section therefore resets block by block, and within a present block
         // key by key.
         EXPECT_TRUE(c.q_vel_cutoff_freq.empty());
         EXPECT_FALSE(c.foot_align_enable);
         EXPECT_FLOAT_EQ(c.balance_forward_walk_to_stand, 0.02f);
         EXPECT_FLOAT_EQ(c.alignment_x_walk_to_stand, 6.0f);  // sub-block absent in WbcConfig
         EXPECT_FLOAT_EQ(c.near_zero_motion, 0.1f);
         EXPECT_FLOAT_EQ(c.move_cmd_max, 7.0f);
       }},
      {"the keys only WbcConfig reads land in their members",
       "WbcConfig:\n  obs_index: {imu_omega: 1, imu_gravity: 2, command: 3, pose: 4, pos: 5, vel: 6, action: "
       "7,\n"
       "              cpg: 8}\n"
       "  obs_scales: {dof_pos: 11, dof_vel: 12, lin_vel: 13, ang_vel: 14, pose_roll: 15, pose_pitch: 16,\n"
       "               pose_yaw: 17, delta_base_height: 18}\n",
       [](const RunnerConfig& c) {
         // imu_gravity, pose and the four scales from pose_roll on are the keys that WalkConfig
         // ignores; the others are given as well, with indices 1 to 8 and scales 11 to 18, so a
         // mix-up between any two shows.
         EXPECT_EQ(c.obs_index_imu_omega, 1);
         EXPECT_EQ(c.obs_index_imu_gravity, 2);
         EXPECT_EQ(c.obs_index_command, 3);
         EXPECT_EQ(c.obs_index_pose, 4);
         EXPECT_EQ(c.obs_index_pos, 5);
         EXPECT_EQ(c.obs_index_vel, 6);
         EXPECT_EQ(c.obs_index_action, 7);
         EXPECT_EQ(c.obs_index_cpg, 8);
         EXPECT_FLOAT_EQ(c.obs_scale_dof_pos, 11.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_dof_vel, 12.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_lin_vel, 13.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_ang_vel, 14.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_pose_roll, 15.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_pose_pitch, 16.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_pose_yaw, 17.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_delta_base_height, 18.0f);
       }},
      {"wbc carries no walking-only blocks",
       "WbcConfig:\n  lift_detector: {enabled: true}\n  tau_clip: [1]\n  max_cycle_time: 9\n"
       "  yaw_drift_correction: {kp: 9}\n",
       [](const RunnerConfig& c) {
         // Keys the section does not read are passed over without an error. lift_threshold is 0.8,
         // the record's default, and not the block fallback 0.6, so the present lift_detector
         // block did not trigger its fallbacks either.
         EXPECT_FALSE(c.lift_detector.enabled);
         EXPECT_FLOAT_EQ(c.lift_detector.lift_threshold, 0.8f);
         EXPECT_TRUE(c.tau_clip.empty());
         EXPECT_FLOAT_EQ(c.max_cycle_time, 0.7f);
         EXPECT_FLOAT_EQ(c.yaw_drift_kp, 1.6f);
       }},
  });
}

TEST_F(RunnerSectionsTest, EveryWbcCommandScaleLands) {
  // The seven Walk-only scales are written into the block as well, with values from 150 to 156, so
  // the last loop proves that they are ignored and not merely missing.
  const RunnerConfig c =
      Parse("WbcConfig:\n  command_scales:\n" + FloatBlock("    ", CommandScaleRows(), 100.0f) +
            FloatBlock("    ", WalkOnlyCommandScaleRows(), 150.0f));
  ExpectFloatBlock(c, CommandScaleRows(), 100.0f);
  const RunnerConfig d;
  for (const auto& row : WalkOnlyCommandScaleRows()) EXPECT_FLOAT_EQ(c.*row.member, d.*row.member) << row.key;
}

TEST_F(RunnerSectionsTest, WbcConfigFailures) {
  RunThrowCases({
      {"section is a scalar", "WbcConfig: x\n", Fails::kSubscript},
      {"obs_index is a scalar", "WbcConfig:\n  obs_index: 1\n", Fails::kSubscript},
      {"custom is a scalar", "WbcConfig:\n  custom: 1\n", Fails::kSubscript},
      {"cut-off element", "WbcConfig:\n  filter: {q_vel_cutoff_freq: [a]}\n", Fails::kConversion},
  });
}

// ---------------------------------------------------------------------------------------------------------
// TerrainConfig

TEST_F(RunnerSectionsTest, TerrainConfigKeysFallbacksAndOverrides) {
  RunCases({
      {"an empty command_scales block takes the terrain fallbacks", "TerrainConfig:\n  command_scales: {}\n",
       [](const RunnerConfig& c) {
         // The terrain column has its own numbers: cmd_yaw_scale is 2.0 where wbc uses 1.5,
         // yaw_vel_cmd_max 0.92 where it uses 0.785, and the decay values 0.8 where it uses 0.5.
         // cpg_cmd_y is not read here and shows the record's 2.2.
         EXPECT_FLOAT_EQ(c.cmd_x_min, -0.6f);
         EXPECT_FLOAT_EQ(c.cmd_x_max, 0.6f);
         EXPECT_FLOAT_EQ(c.cmd_y_min, -1.0f);
         EXPECT_FLOAT_EQ(c.cmd_y_max, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_scale, 2.0f);
         EXPECT_FLOAT_EQ(c.cmd_y_threshold_zeroing, 0.2f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_threshold_zeroing, 0.5f);
         EXPECT_FLOAT_EQ(c.yaw_vel_cmd_max, 0.92f);
         EXPECT_FLOAT_EQ(c.left_yaw_decay_coef, 0.8f);
         EXPECT_FLOAT_EQ(c.right_yaw_decay_coef, 0.8f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_left_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_yaw_right_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_x_forward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_x_backward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_y_forward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_y_backward_bias_scale, 1.0f);
         EXPECT_FLOAT_EQ(c.cmd_x_threshold_zeroing, 0.1f);
         EXPECT_FLOAT_EQ(c.yaw_vel_cmd_min, 0.2f);
         EXPECT_FLOAT_EQ(c.cpg_cmd_y, 2.2f);
       }},
      {"accelerations fall back to the value already there",
       "WalkConfig: {acc_x: 11, acc_y: 12, acc_yaw: 13, dec_x: 14, dec_y: 15, dec_yaw: 16, dec_x_backward: "
       "7}\n"
       "TerrainConfig: {acc_y: abc, acc_yaw: , dec_x: [1], dec_yaw: 4, dec_x_backward: 9}\n",
       [](const RunnerConfig& c) {
         // Here an unusable or missing key keeps the current value instead of a fixed fallback:
         // the text, the null and the list leave 12, 13 and 14 in place, and dec_yaw alone
         // changes, to 4. dec_x_backward is not read by this section, so its valid 9 is ignored
         // and 7 stays. Since WbcConfig runs in between, a kept value may also be the one
         // WbcConfig set, as the next row shows.
         EXPECT_FLOAT_EQ(c.acc_x, 11.0f);
         EXPECT_FLOAT_EQ(c.acc_y, 12.0f);
         EXPECT_FLOAT_EQ(c.acc_yaw, 13.0f);
         EXPECT_FLOAT_EQ(c.dec_x, 14.0f);
         EXPECT_FLOAT_EQ(c.dec_y, 15.0f);
         EXPECT_FLOAT_EQ(c.dec_yaw, 4.0f);
         EXPECT_FLOAT_EQ(c.dec_x_backward, 7.0f);
       }},
      {"accelerations after WbcConfig keep the wbc values",
       "WalkConfig:\n  acc_x: 0.5\nWbcConfig:\n  acc_x: 0.7\nTerrainConfig: {}\n",
       [](const RunnerConfig& c) { EXPECT_FLOAT_EQ(c.acc_x, 0.7f); }},
      {"terrain alone keeps the constructor accelerations", "TerrainConfig: {}\n",
       [](const RunnerConfig& c) {
         EXPECT_FLOAT_EQ(c.acc_x, 0.3f);
         EXPECT_FLOAT_EQ(c.dec_x, 5.0f);
         EXPECT_FLOAT_EQ(c.gravity_comp_scale, 0.6f);
         EXPECT_FLOAT_EQ(c.arm_phase_offset, 0.0f);
       }},
      {"a gait block with only gait_cycle_flexible empties the four lists",
       "TerrainConfig:\n  gait: {gait_cycle_flexible: false}\n",
       [](const RunnerConfig& c) {
         // The lists belong to the gait block and are cleared when it is present without them, so
         // a file that changes just the flag has to repeat the ranges it wants to keep.
         EXPECT_FALSE(c.gait.gait_cycle_flexible);
         EXPECT_TRUE(c.gait.gait_air_ratio_range.empty());
         EXPECT_TRUE(c.gait.gait_cycle_range.empty());
         EXPECT_TRUE(c.gait.vel_norm_range.empty());
         EXPECT_TRUE(c.gait.gait_cycle_flexible_vel_norm_range.empty());
       }},
      {"gait values land; an unusable flag takes true",
       "TerrainConfig:\n  gait: {gait_air_ratio_range: [1], gait_cycle_range: [2], vel_norm_range: [3],\n"
       "         gait_cycle_flexible: 0, gait_cycle_flexible_vel_norm_range: [4, 5]}\n",
       [](const RunnerConfig& c) {
         // 0 is not a truth word, so the flag takes its fallback, which is true. Writing 0 to
         // switch it off has no such effect; the word false is needed, as in the row before.
         EXPECT_TRUE(c.gait.gait_cycle_flexible);
         ExpectFloats(c.gait.gait_air_ratio_range, {1.0f});
         ExpectFloats(c.gait.gait_cycle_range, {2.0f});
         ExpectFloats(c.gait.vel_norm_range, {3.0f});
         ExpectFloats(c.gait.gait_cycle_flexible_vel_norm_range, {4.0f, 5.0f});
       }},
      {"without a gait block the lists keep their defaults", "TerrainConfig: {}\n",
       [](const RunnerConfig& c) {
         ExpectFloats(c.gait.gait_air_ratio_range, {0.4f, 0.5f});
         ExpectFloats(c.gait.gait_cycle_range, {1.0f, 0.8f});
         ExpectFloats(c.gait.vel_norm_range, {0.4f, 1.2f});
         ExpectFloats(c.gait.gait_cycle_flexible_vel_norm_range, {1.0f, 1.5f});
       }},
      {"risk joints land in file order",
       "TerrainConfig:\n  risk_protection:\n    enable: true\n    max_protection_weight: 0.5\n    joints:\n"
       "      - {name: knee_l, position: 0.4}\n      - {name: , position: -1}\n",
       [](const RunnerConfig& c) {
         // The order of the joints in the file is kept, and the check relies on it by index, after
         // asserting the size. A null name becomes the text null. start_delta_deg is missing and
         // takes 15.
         EXPECT_TRUE(c.risk_protection_enable);
         EXPECT_FLOAT_EQ(c.risk_max_protection_weight, 0.5f);
         EXPECT_FLOAT_EQ(c.risk_start_delta_deg, 15.0f);
         ASSERT_EQ(c.risk_protection_joints.size(), 2u);
         EXPECT_EQ(c.risk_protection_joints[0].name, "knee_l");
         EXPECT_FLOAT_EQ(c.risk_protection_joints[0].position, 0.4f);
         EXPECT_EQ(c.risk_protection_joints[1].name, "null");
         EXPECT_FLOAT_EQ(c.risk_protection_joints[1].position, -1.0f);
       }},
      {"a joints value that is not a sequence is skipped",
       "TerrainConfig:\n  risk_protection: {joints: {name: a, position: 1}, full_delta_deg: 50}\n",
       [](const RunnerConfig& c) {
         // The map is not an error: the joints are passed over and the rest of the block is read,
         // as the 50 shows. A real sequence is stricter, and an element without name or position
         // ends the parse.
         EXPECT_TRUE(c.risk_protection_joints.empty());
         EXPECT_FLOAT_EQ(c.risk_full_delta_deg, 50.0f);
         EXPECT_FLOAT_EQ(c.risk_omega_start_rad_s, 1.0f);
         EXPECT_FLOAT_EQ(c.risk_omega_full_rad_s, 3.0f);
       }},
      {"drift blocks take the terrain fallbacks",
       "WalkConfig:\n  velocity_drift_correction: {output_vx_index: 1}\n"
       "TerrainConfig:\n  velocity_drift_correction: {}\n  yaw_drift_correction: {}\n",
       [](const RunnerConfig& c) {
         // The block is present, so the output index 1 from WalkConfig gives way to the terrain
         // fallback 13, not to the 22 that WalkConfig would use. The yaw block differs as well:
         // yaw_drift_kp falls back to 10 here and to 1.6 in an empty WalkConfig block.
         EXPECT_EQ(c.velocity_drift_output_vx_index, 13);
         EXPECT_EQ(c.velocity_drift_output_vy_index, 14);
         EXPECT_FLOAT_EQ(c.velocity_drift_kp_x, 4.5f);
         EXPECT_FLOAT_EQ(c.velocity_drift_kd_x, 0.2f);
         EXPECT_FLOAT_EQ(c.velocity_drift_max_correction_x, 0.15f);
         EXPECT_FLOAT_EQ(c.velocity_drift_max_correction_y, 0.08f);
         EXPECT_FLOAT_EQ(c.velocity_drift_move_cmd_threshold, 0.08f);
         EXPECT_FLOAT_EQ(c.velocity_drift_orthogonal_cmd_threshold, 0.05f);
         EXPECT_FLOAT_EQ(c.velocity_drift_kp_y, 1.0f);
         EXPECT_FLOAT_EQ(c.velocity_drift_kd_y, 0.1f);
         EXPECT_FLOAT_EQ(c.velocity_drift_vel_filter_alpha, 0.2f);
         EXPECT_EQ(c.velocity_drift_log_interval, 50);
         EXPECT_FLOAT_EQ(c.yaw_drift_kp, 10.0f);
         EXPECT_FLOAT_EQ(c.yaw_drift_kd, 0.5f);
         EXPECT_FLOAT_EQ(c.yaw_drift_max_correction, 0.4f);
         EXPECT_FLOAT_EQ(c.yaw_drift_start_correct_threshold, 0.02f);
         EXPECT_FLOAT_EQ(c.yaw_drift_stationary_threshold, 0.1f);
         EXPECT_FLOAT_EQ(c.yaw_drift_yaw_cmd_threshold, 0.001f);
         EXPECT_EQ(c.yaw_drift_log_interval, 50);
       }},
      {"tau_limit is ignored; a missing tau_clip keeps the earlier list",
       "WalkConfig:\n  tau_clip: [1]\nTerrainConfig:\n  tau_limit: [2]\n",
       [](const RunnerConfig& c) { ExpectFloats(c.tau_clip, {1.0f}); }},
      {"tau_clip, shoulder lists, gravity scale and arm phase offset",
       "WalkConfig:\n  gravity_comp_scale: 0.9\nTerrainConfig:\n  tau_clip: [3]\n"
       "  shoulder_pitch_cmd_full_scale: [4]\n  gravity_comp_scale: x\n  arm_phase_offset: 0.25\n",
       [](const RunnerConfig& c) {
         // Given lists replace the field, and the missing weights list keeps its default.
         // gravity_comp_scale: x goes to the fixed 0.6 and loses the 0.9 from WalkConfig, unlike
         // the accelerations of this section, which keep what was there.
         ExpectFloats(c.tau_clip, {3.0f});
         ExpectFloats(c.shoulder_pitch_cmd_full_scale, {4.0f});
         ExpectFloats(c.shoulder_pitch_cmd_scale_weights, {1.0f, 0.4f, 0.6f});
         EXPECT_FLOAT_EQ(c.gravity_comp_scale, 0.6f);
         EXPECT_FLOAT_EQ(c.arm_phase_offset, 0.25f);
       }},
      {"an empty obs_index takes the terrain layout; pose stays from WbcConfig",
       "WbcConfig:\n  obs_index: {}\nTerrainConfig:\n  obs_index: {}\n",
       [](const RunnerConfig& c) {
         // The sections run one after the other on the same record. WbcConfig sets imu_gravity to
         // 3 and pose to 9; TerrainConfig then resets imu_gravity to -1 because it reads that key,
         // while pose is not one of its keys and keeps 9.
         EXPECT_EQ(c.obs_index_imu_euler, -1);
         EXPECT_EQ(c.obs_index_imu_gravity, -1);
         EXPECT_EQ(c.obs_index_command, 6);
         EXPECT_EQ(c.obs_index_pattern, -1);
         EXPECT_EQ(c.obs_index_pos, 9);
         EXPECT_EQ(c.obs_index_vel, 22);
         EXPECT_EQ(c.obs_index_action, 35);
         EXPECT_EQ(c.obs_index_cpg, 48);
         EXPECT_EQ(c.obs_index_pose, 9);
       }},
      {"terrain obs_scales leave the pose scales WbcConfig set",
       "WbcConfig:\n  obs_scales: {pose_roll: 3, dof_pos: 4}\nTerrainConfig:\n  obs_scales: {pose_pitch: "
       "5}\n",
       [](const RunnerConfig& c) {
         // dof_pos is read by TerrainConfig, so the 4 from WbcConfig is reset to 1.0. The pose
         // scales are not, so pose_roll keeps 3, and the 5 given for pose_pitch is ignored in
         // favour of the 2.0 already in the record.
         EXPECT_FLOAT_EQ(c.obs_scale_pose_roll, 3.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_pose_pitch, 2.0f);
         EXPECT_FLOAT_EQ(c.obs_scale_dof_pos, 1.0f);
       }},
      {"terrain foot_align fallbacks", "TerrainConfig:\n  foot_align: {balance: {}, alignment: {}}\n",
       [](const RunnerConfig& c) {
         // The terrain column differs from the one WbcConfig uses: forward_walk_to_stand is 0.03
         // against 0.02. The backward and right values are negative, so a lost sign in the table
         // fails here.
         EXPECT_FLOAT_EQ(c.balance_forward_walk_to_stand, 0.03f);
         EXPECT_FLOAT_EQ(c.balance_backward_walk_to_stand, -0.02f);
         EXPECT_FLOAT_EQ(c.balance_left_walk_to_stand, 0.03f);
         EXPECT_FLOAT_EQ(c.balance_right_walk_to_stand, -0.03f);
         EXPECT_FLOAT_EQ(c.balance_forward_stand_to_walk, 0.04f);
         EXPECT_FLOAT_EQ(c.balance_backward_stand_to_walk, -0.03f);
         EXPECT_FLOAT_EQ(c.balance_left_stand_to_walk, 0.05f);
         EXPECT_FLOAT_EQ(c.balance_right_stand_to_walk, -0.05f);
         EXPECT_FLOAT_EQ(c.alignment_x_walk_to_stand, 0.025f);
         EXPECT_FLOAT_EQ(c.alignment_x_stand_to_walk, 0.035f);
         EXPECT_FLOAT_EQ(c.alignment_y_min_walk_to_stand, 0.13f);
         EXPECT_FLOAT_EQ(c.alignment_y_max_walk_to_stand, 0.23f);
         EXPECT_FLOAT_EQ(c.alignment_y_min_stand_to_walk, 0.115f);
         EXPECT_FLOAT_EQ(c.alignment_y_max_stand_to_walk, 0.25f);
       }},
      {"terrain lift and fall detection replace WalkConfig values with the shared fallbacks",
       "WalkConfig:\n  lift_detector: {lift_debounce: 9, history_len: 9}\n  fall_detection: "
       "{stand_arm_delta: 9}\n"
       "TerrainConfig:\n  lift_detector: {history_len: 4}\n  fall_detection: {}\n",
       [](const RunnerConfig& c) {
         // history_len is given and becomes 4. lift_debounce is not, and goes to the block
         // fallback 1 instead of keeping the 9, since this block does not follow the keep-current
         // rule of the terrain accelerations.
         EXPECT_EQ(c.lift_detector.lift_debounce, 1);
         EXPECT_EQ(c.lift_detector.history_len, 4);
         EXPECT_FLOAT_EQ(c.lift_detector.lift_threshold, 0.6f);
         EXPECT_FLOAT_EQ(c.stand_arm_delta, 45.0f);
       }},
      {"terrain custom reads only the window key",
       "WalkConfig:\n  custom: {transition_window_duration: 0.9}\nTerrainConfig:\n  custom: {gain: 1}\n",
       [](const RunnerConfig& c) {
         // The present custom block lacks the window key, so 0.9 is replaced by 0.2 even though
         // the block says nothing about it. Its gain is not stored, as this section gathers no
         // free keys.
         EXPECT_FLOAT_EQ(c.custom.transition_window_duration, 0.2f);
         EXPECT_TRUE(c.custom.float_params.empty());
       }},
      {"terrain cpg_settings replace WalkConfig values with the shared fallbacks",
       "WalkConfig:\n  cpg_settings: {near_zero_motion: 5, euler_stand_y_max: 6}\n"
       "TerrainConfig:\n  cpg_settings: {euler_stand_y_max: 7, move_cmd_min: x}\n",
       [](const RunnerConfig& c) {
         // near_zero_motion is missing and move_cmd_min is unusable; they take the fallbacks 0.1
         // and -0.01, the first one in place of the 5 set by WalkConfig.
         EXPECT_FLOAT_EQ(c.near_zero_motion, 0.1f);
         EXPECT_FLOAT_EQ(c.euler_stand_y_max, 7.0f);
         EXPECT_FLOAT_EQ(c.move_cmd_min, -0.01f);
       }},
      {"terrain reads no walking-only keys",
       "TerrainConfig:\n  stand_actions: [A]\n  walk: {walk_mode: false}\n  odom: {enable: true}\n"
       "  arm_guide_params: {enable: true}\n  airborne_detect: {enable: true}\n  step_length: 1\n",
       [](const RunnerConfig& c) {
         // Each of these keys is valid in WalkConfig, so a file that moves them to TerrainConfig
         // gets no error and no effect.
         EXPECT_TRUE(c.stand_actions.empty());
         EXPECT_TRUE(c.walk_mode);
         EXPECT_FALSE(c.odom_enable);
         EXPECT_FALSE(c.arm_guide_params.enable);
         EXPECT_FALSE(c.airborne_detect_enable);
         EXPECT_FLOAT_EQ(c.step_length, 0.6f);
       }},
  });
}

TEST_F(RunnerSectionsTest, EveryTerrainDriftAndCommandKeyLands) {
  std::string yaml = "TerrainConfig:\n  command_scales:\n" + FloatBlock("    ", CommandScaleRows(), 100.0f) +
                     FloatBlock("    ", WalkOnlyCommandScaleRows(), 150.0f);
  yaml += "  yaw_drift_correction:\n    enable: true\n    log_enable: true\n    log_interval: 77\n" +
          FloatBlock("    ", YawDriftFloatRows(), 400.0f);
  yaml +=
      "  velocity_drift_correction:\n    enable: true\n    log_enable: true\n    log_as_warn: true\n"
      "    log_interval: 78\n    output_vx_index: 79\n    output_vy_index: 80\n" +
      FloatBlock("    ", VelocityDriftFloatRows(), 500.0f);
  yaml += "  foot_align:\n    enable: true\n    balance:\n" + FloatBlock("      ", BalanceRows(), 300.0f) +
          "    alignment:\n" + FloatBlock("      ", AlignmentRows(), 320.0f);
  // These blocks use small numbers outside the table ranges. pose is missing from obs_index
  // because this section does not read it, and imu_gravity is present because it does, unlike
  // WalkConfig.
  yaml +=
      "  risk_protection: {start_delta_deg: 1, full_delta_deg: 2, max_protection_weight: 3,\n"
      "                    omega_start_rad_s: 4, omega_full_rad_s: 5}\n"
      "  obs_index: {imu_omega: 1, imu_euler: 2, imu_gravity: 3, command: 4, pattern: 5, pos: 6, vel: 7,\n"
      "              action: 8, cpg: 9}\n";
  const RunnerConfig c = Parse(yaml);
  ExpectFloatBlock(c, CommandScaleRows(), 100.0f);
  const RunnerConfig d;
  for (const auto& row : WalkOnlyCommandScaleRows()) EXPECT_FLOAT_EQ(c.*row.member, d.*row.member) << row.key;
  EXPECT_TRUE(c.yaw_drift_enable);
  EXPECT_TRUE(c.yaw_drift_log_enable);
  EXPECT_EQ(c.yaw_drift_log_interval, 77);
  ExpectFloatBlock(c, YawDriftFloatRows(), 400.0f);
  EXPECT_TRUE(c.velocity_drift_enable);
  EXPECT_TRUE(c.velocity_drift_log_enable);
  EXPECT_TRUE(c.velocity_drift_log_as_warn);
  EXPECT_EQ(c.velocity_drift_log_interval, 78);
  EXPECT_EQ(c.velocity_drift_output_vx_index, 79);
  EXPECT_EQ(c.velocity_drift_output_vy_index, 80);
  ExpectFloatBlock(c, VelocityDriftFloatRows(), 500.0f);
  EXPECT_TRUE(c.foot_align_enable);
  ExpectFloatBlock(c, BalanceRows(), 300.0f);
  ExpectFloatBlock(c, AlignmentRows(), 320.0f);
  EXPECT_FLOAT_EQ(c.risk_start_delta_deg, 1.0f);
  EXPECT_FLOAT_EQ(c.risk_full_delta_deg, 2.0f);
  EXPECT_FLOAT_EQ(c.risk_max_protection_weight, 3.0f);
  EXPECT_FLOAT_EQ(c.risk_omega_start_rad_s, 4.0f);
  EXPECT_FLOAT_EQ(c.risk_omega_full_rad_s, 5.0f);
  EXPECT_EQ(c.obs_index_imu_omega, 1);
  EXPECT_EQ(c.obs_index_imu_euler, 2);
  EXPECT_EQ(c.obs_index_imu_gravity, 3);
  EXPECT_EQ(c.obs_index_command, 4);
  EXPECT_EQ(c.obs_index_pattern, 5);
  EXPECT_EQ(c.obs_index_pos, 6);
  EXPECT_EQ(c.obs_index_vel, 7);
  EXPECT_EQ(c.obs_index_action, 8);
  EXPECT_EQ(c.obs_index_cpg, 9);
}

TEST_F(RunnerSectionsTest, TerrainConfigFailures) {
  // A joint must have both name and position: converting a missing one raises InvalidNode, which
  // differs from the BadConversion of a value that is there but unusable. The scalar joint fails
  // earlier, when a key is looked up in it. StandUpConfig is more lenient with its own list of
  // named positions and skips incomplete elements.
  RunThrowCases({
      {"section is a scalar", "TerrainConfig: 1\n", Fails::kSubscript},
      {"risk_protection is a scalar", "TerrainConfig:\n  risk_protection: 1\n", Fails::kSubscript},
      {"gait is a scalar", "TerrainConfig:\n  gait: 1\n", Fails::kSubscript},
      {"joint without position", "TerrainConfig:\n  risk_protection: {joints: [{name: a}]}\n",
       Fails::kInvalidNode},
      {"joint without name", "TerrainConfig:\n  risk_protection: {joints: [{position: 1}]}\n",
       Fails::kInvalidNode},
      {"joint position not a number",
       "TerrainConfig:\n  risk_protection: {joints: [{name: a, position: x}]}\n", Fails::kConversion},
      {"joint name is a map", "TerrainConfig:\n  risk_protection: {joints: [{name: {a: 1}, position: 1}]}\n",
       Fails::kConversion},
      {"joint is a scalar", "TerrainConfig:\n  risk_protection: {joints: [a]}\n", Fails::kSubscript},
      {"gait list element", "TerrainConfig:\n  gait: {vel_norm_range: [1, x]}\n", Fails::kConversion},
      {"tau_clip element", "TerrainConfig:\n  tau_clip: [x]\n", Fails::kConversion},
      {"shoulder element", "TerrainConfig:\n  shoulder_pitch_cmd_full_scale: [x]\n", Fails::kConversion},
  });
}

// ---------------------------------------------------------------------------------------------------------
// StandUpConfig

TEST_F(RunnerSectionsTest, StandUpConfigKeysFallbacksAndForms) {
  const std::string base = dir_.Path();
  RunCases({
      {"only first_phase_duration", "StandUpConfig:\n  first_phase_duration: 1.5\n",
       [](const RunnerConfig& c) {
         // The other keys are missing: the second duration takes 3.0 and the lists are empty.
         // Without a mimic block the model path is an empty string, whereas an enabled mimic block
         // without a path gives the base directory.
         EXPECT_FLOAT_EQ(c.first_phase_duration, 1.5f);
         EXPECT_FLOAT_EQ(c.duration_to_default_pos, 3.0f);
         EXPECT_TRUE(c.default_pos.empty());
         EXPECT_TRUE(c.stand_up_kps.empty());
         EXPECT_TRUE(c.stand_up_kds.empty());
         EXPECT_TRUE(c.first_phase_joint_pos.empty());
         EXPECT_FALSE(c.mimic_enabled);
         EXPECT_EQ(c.mimic_model_path, "");
       }},
      {"lists and durations land",
       "StandUpConfig:\n  duration_to_default_pos: 4\n  default_pos: [1, 2]\n  kps: [3]\n  kds: [4]\n",
       [](const RunnerConfig& c) {
         // The section's kps and kds go to stand_up_kps and stand_up_kds; the lists of the same
         // names inside mimic have members of their own.
         EXPECT_FLOAT_EQ(c.first_phase_duration, 2.0f);
         EXPECT_FLOAT_EQ(c.duration_to_default_pos, 4.0f);
         ExpectFloats(c.default_pos, {1.0f, 2.0f});
         ExpectFloats(c.stand_up_kps, {3.0f});
         ExpectFloats(c.stand_up_kds, {4.0f});
       }},
      {"first-phase targets: later names win, incomplete elements are skipped",
       "StandUpConfig:\n  first_phase_joint_pos:\n    - {name: a, position: 0.1}\n    - {name: b}\n"
       "    - {name: a, position: 0.3}\n    - {position: 2}\n    - {name: , position: 5}\n",
       [](const RunnerConfig& c) {
         // The elements are taken in order: a gets 0.1, b has no position and is skipped, a is
         // overwritten with 0.3, the element without a name is skipped, and the null name becomes
         // the key null with 5.
         EXPECT_EQ(c.first_phase_joint_pos, (std::map<std::string, float>{{"a", 0.3f}, {"null", 5.0f}}));
       }},
      {"first-phase targets that are not a sequence are ignored",
       "StandUpConfig:\n  first_phase_joint_pos: {name: a, position: 1}\n",
       [](const RunnerConfig& c) { EXPECT_TRUE(c.first_phase_joint_pos.empty()); }},
      {"flat mimic with only enabled takes every fallback", "StandUpConfig:\n  mimic: {enabled: true}\n",
       [base](const RunnerConfig& c) {
         // The missing paths resolve to the base directory, but gravity_guard_path is empty,
         // because the gravity_guard block is absent and its path key is not read at all.
         EXPECT_TRUE(c.mimic_enabled);
         EXPECT_EQ(c.mimic_model_path, base + "/");
         EXPECT_EQ(c.mimic_trajectory_path, base + "/");
         EXPECT_FLOAT_EQ(c.mimic_dt, 0.02f);
         EXPECT_FLOAT_EQ(c.mimic_action_scale, 0.25f);
         EXPECT_FLOAT_EQ(c.mimic_transition_window, 0.4f);
         EXPECT_TRUE(c.mimic_kps.empty());
         EXPECT_TRUE(c.mimic_kds.empty());
         EXPECT_TRUE(c.mimic_default_dof_pos.empty());
         EXPECT_FALSE(c.gravity_guard_enable);
         EXPECT_EQ(c.gravity_guard_path, "");
         EXPECT_FLOAT_EQ(c.gravity_guard_threshold_deg, 30.0f);
         EXPECT_EQ(c.gravity_guard_count_threshold, 1);
         EXPECT_EQ(c.gravity_guard_target_action, "DAMPING_DEFAULT");
       }},
      {"enabled false selects the flat form and reads nothing from face_up",
       "StandUpConfig:\n  mimic:\n    enabled: false\n    dt: 0.5\n    face_up: {model_path: m.onnx, dt: "
       "0.1}\n",
       [](const RunnerConfig& c) {
         // The mere presence of enabled selects the flat form, so face_up is ignored even though
         // it holds a model path. Since the value is false, the flat keys are not read either: the
         // outer 0.5 is dropped along with the inner 0.1, and 0.02 is the default.
         EXPECT_FALSE(c.mimic_enabled);
         EXPECT_EQ(c.mimic_model_path, "");
         EXPECT_FLOAT_EQ(c.mimic_dt, 0.02f);
       }},
      {"an enabled word that is not a truth word reads false",
       "StandUpConfig:\n  mimic: {enabled: 1, dt: 0.5}\n",
       [](const RunnerConfig& c) {
         EXPECT_FALSE(c.mimic_enabled);
         EXPECT_FLOAT_EQ(c.mimic_dt, 0.02f);
       }},
      {"face_up form reads everything from inside face_up",
       "StandUpConfig:\n  mimic:\n    dt: 0.9\n    face_up:\n      enabled: false\n      model_path: "
       "models/up.onnx\n"
       "      trajectory_path: /abs/traj.csv\n      dt: 0.05\n      action_scale: 0.5\n      kps: [1]\n"
       "      kds: [2]\n      default_dof_pos: [3]\n"
       "      gravity_guard: {enable: true, path: guard/g.onnx, threshold_deg: 20, count_threshold: 3,\n"
       "                      target_action: LIE}\n",
       [base](const RunnerConfig& c) {
         // Without an enabled key next to it, face_up itself turns imitation on, and the enabled:
         // false inside it has no effect. The outer 0.9 is ignored in favour of the inner 0.05.
         // Relative paths start from cfg, since the file lies in cfg/rl.
         EXPECT_TRUE(c.mimic_enabled);
         EXPECT_EQ(c.mimic_model_path, base + "/cfg/models/up.onnx");
         EXPECT_EQ(c.mimic_trajectory_path, "/abs/traj.csv");
         EXPECT_FLOAT_EQ(c.mimic_dt, 0.05f);
         EXPECT_FLOAT_EQ(c.mimic_action_scale, 0.5f);
         ExpectFloats(c.mimic_kps, {1.0f});
         ExpectFloats(c.mimic_kds, {2.0f});
         ExpectFloats(c.mimic_default_dof_pos, {3.0f});
         EXPECT_TRUE(c.gravity_guard_enable);
         EXPECT_EQ(c.gravity_guard_path, base + "/cfg/guard/g.onnx");
         EXPECT_FLOAT_EQ(c.gravity_guard_threshold_deg, 20.0f);
         EXPECT_EQ(c.gravity_guard_count_threshold, 3);
         EXPECT_EQ(c.gravity_guard_target_action, "LIE");
       },
       "cfg/rl/stand.yaml"},
      {"a null face_up turns imitation on with every fallback", "StandUpConfig:\n  mimic: {face_up: }\n",
       [base](const RunnerConfig& c) {
         // A face_up key without a value is still present, which is what counts. Its missing keys
         // fall back as in the flat form, and the absent guard block leaves the guard path empty.
         EXPECT_TRUE(c.mimic_enabled);
         EXPECT_EQ(c.mimic_model_path, base + "/");
         EXPECT_EQ(c.gravity_guard_path, "");
       }},
      {"a mimic block with neither form leaves imitation off",
       "StandUpConfig:\n  mimic: {model_path: m.onnx}\n",
       [](const RunnerConfig& c) {
         // model_path alone selects neither form, so it is not read and stays empty, with no error
         // to point at the missing enabled key.
         EXPECT_FALSE(c.mimic_enabled);
         EXPECT_EQ(c.mimic_model_path, "");
       }},
      {"transition_window_duration is the alternative window key",
       "StandUpConfig:\n  mimic: {enabled: true, transition_window_duration: 0.6}\n",
       [](const RunnerConfig& c) { EXPECT_FLOAT_EQ(c.mimic_transition_window, 0.6f); }},
      {"transition_window wins over the alternative",
       "StandUpConfig:\n  mimic: {enabled: true, transition_window_duration: 0.6, transition_window: 0.7}\n",
       [](const RunnerConfig& c) { EXPECT_FLOAT_EQ(c.mimic_transition_window, 0.7f); }},
      {"an unusable window takes 0.4", "StandUpConfig:\n  mimic: {enabled: true, transition_window: x}\n",
       [](const RunnerConfig& c) { EXPECT_FLOAT_EQ(c.mimic_transition_window, 0.4f); }},
      {"a null target action reads null; a null path names a file null",
       "StandUpConfig:\n  mimic: {enabled: yes, gravity_guard: {target_action: , path: }}\n",
       [base](const RunnerConfig& c) {
         // A null is text for both string keys: the target action becomes the word null instead of
         // falling back, and the path becomes a file null in the base directory.
         EXPECT_EQ(c.gravity_guard_target_action, "null");
         EXPECT_EQ(c.gravity_guard_path, base + "/null");
       }},
      {"a gravity guard without target action keeps DAMPING_DEFAULT",
       "StandUpConfig:\n  mimic: {enabled: true, gravity_guard: {}}\n",
       [base](const RunnerConfig& c) {
         // With the key missing rather than null the fallback applies. The present guard block
         // also turns its missing path into the base directory.
         EXPECT_EQ(c.gravity_guard_target_action, "DAMPING_DEFAULT");
         EXPECT_EQ(c.gravity_guard_path, base + "/");
       }},
      {"a gravity guard directly under StandUpConfig is not read",
       "StandUpConfig:\n  gravity_guard: {enable: true}\n  mimic: {enabled: true}\n",
       [](const RunnerConfig& c) { EXPECT_FALSE(c.gravity_guard_enable); }},
      {"a null section takes every fallback", "StandUpConfig:\n",
       [](const RunnerConfig& c) {
         EXPECT_FLOAT_EQ(c.first_phase_duration, 2.0f);
         EXPECT_FALSE(c.mimic_enabled);
       }},
  });
}

TEST_F(RunnerSectionsTest, StandUpConfigFailures) {
  // Several rows mark where leniency ends. A first-phase element without a position is skipped,
  // but one whose position is null or text throws, and so does a name that is a sequence. A scalar
  // element cannot be searched for keys at all. The guard path in the last row consists of the NUL
  // alone, so the refusal does not depend on other characters around it.
  RunThrowCases({
      {"section is a scalar", "StandUpConfig: 1\n", Fails::kSubscript},
      {"mimic is a scalar", "StandUpConfig:\n  mimic: 1\n", Fails::kSubscript},
      {"face_up is a scalar", "StandUpConfig:\n  mimic: {face_up: 1}\n", Fails::kSubscript},
      {"gravity_guard is a scalar", "StandUpConfig:\n  mimic: {enabled: true, gravity_guard: 1}\n",
       Fails::kSubscript},
      {"default_pos element", "StandUpConfig:\n  default_pos: [x]\n", Fails::kConversion},
      {"kds element", "StandUpConfig:\n  kds: [[1]]\n", Fails::kConversion},
      {"mimic kps element", "StandUpConfig:\n  mimic: {enabled: true, kps: [x]}\n", Fails::kConversion},
      {"mimic default pose element", "StandUpConfig:\n  mimic: {face_up: {default_dof_pos: [~]}}\n",
       Fails::kConversion},
      {"first-phase element is a scalar", "StandUpConfig:\n  first_phase_joint_pos: [a]\n",
       Fails::kSubscript},
      {"first-phase position not a number",
       "StandUpConfig:\n  first_phase_joint_pos: [{name: a, position: x}]\n", Fails::kConversion},
      {"first-phase null position", "StandUpConfig:\n  first_phase_joint_pos: [{name: a, position: }]\n",
       Fails::kConversion},
      {"first-phase name is a sequence",
       "StandUpConfig:\n  first_phase_joint_pos: [{name: [a], position: 1}]\n", Fails::kConversion},
      {"NUL byte in the model path", "StandUpConfig:\n  mimic: {enabled: true, model_path: \"a\\0b\"}\n",
       Fails::kNulPath},
      {"NUL byte in the guard path",
       "StandUpConfig:\n  mimic: {enabled: true, gravity_guard: {path: \"\\0\"}}\n", Fails::kNulPath},
  });
}

}  // namespace
}  // namespace vopa_core
