// The numbers every runner holds its record to where it takes it: a period,
// duration, gain, count or blend window outside its bound is reported with its
// key and value and replaced by the default, so the runner stages exactly what
// a twin given the default stages; an empty joint list stages nothing.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runners/blind_terrain_runner.h"
#include "runners/quad_stand_runner.h"
#include "runners/stand_up_runner.h"
#include "runners/walk_run_runner.h"
#include "runners/wbc_runner.h"
#include "tests/runners/policy_runner_test_util.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::FakeHal;
using testing::LogCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

enum class Kind { kWalkRun, kBlindTerrain, kWbc, kStandUp, kQuadStand };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kWalkRun:
      return "walk-run";
    case Kind::kBlindTerrain:
      return "blind-terrain";
    case Kind::kWbc:
      return "wbc";
    case Kind::kStandUp:
      return "stand-up";
    case Kind::kQuadStand:
      return "quad-stand";
  }
  return "";
}

// Each kind's record: the policy runners without a model (the bumpless
// actions hold the pose, the blend and the gains still shape every command),
// the stand-up with a first phase of 10 ticks, the quad stand on
// 22 joints; all of them on the 22 joint states of ReversedJoints.
RunnerConfig BaseConfig(Kind kind) {
  switch (kind) {
    case Kind::kWalkRun: {
      RunnerConfig c = testing::PolicyTestConfig("", 73, 22);
      c.model_type = "Walk";
      c.policy_path.clear();
      c.robot.kps.assign(22, 40.0f);
      c.robot.kds.assign(22, 2.0f);
      c.custom.transition_window_duration = 0.2f;
      return c;
    }
    case Kind::kBlindTerrain: {
      RunnerConfig c = testing::TerrainTestConfig();
      c.policy_path.clear();
      return c;
    }
    case Kind::kWbc: {
      RunnerConfig c = testing::WbcTestConfig();
      c.policy_path.clear();
      return c;
    }
    case Kind::kStandUp: {
      RunnerConfig c;
      c.model_type = "StandUp";
      for (std::size_t i = 0; i < 22; ++i) c.action_seq.push_back(testing::JointName(i));
      c.default_pos.assign(22, -0.3f);
      c.stand_up_kps.assign(22, 80.0f);
      c.stand_up_kds.assign(22, 4.0f);
      c.first_phase_duration = 0.02f;
      c.duration_to_default_pos = 3.0f;
      return c;
    }
    case Kind::kQuadStand: {
      RunnerConfig c;
      c.model_type = "QuadStand";
      for (std::size_t i = 0; i < 22; ++i) c.action_seq.push_back(testing::JointName(i));
      c.robot.default_dof_pos.assign(22, 1.0f);
      c.robot.kps.assign(22, 200.0f);
      c.robot.kds.assign(22, 3.0f);
      return c;
    }
  }
  return {};
}

std::unique_ptr<RunnerBase> Make(Kind kind) {
  switch (kind) {
    case Kind::kWalkRun:
      return std::make_unique<WalkRunRunner>();
    case Kind::kBlindTerrain:
      return std::make_unique<BlindTerrainRunner>();
    case Kind::kWbc:
      return std::make_unique<WbcRunner>();
    case Kind::kStandUp:
      return std::make_unique<StandUpRunner>();
    case Kind::kQuadStand:
      return std::make_unique<QuadStandRunner>();
  }
  return nullptr;
}

// Every batch one runner stages over its activation and `ticks` control ticks.
std::vector<std::vector<JointCommand>> Staged(Kind kind, const RunnerConfig& config, int ticks = 30) {
  FakeHal hal;
  std::unique_ptr<RunnerBase> runner = Make(kind);
  const std::vector<JointState> joints = testing::ReversedJoints();
  const ImuState upright;
  runner->Configure(config);
  runner->Init(&hal);
  runner->PreRunOnce(joints, upright);
  for (int tick = 0; tick < ticks; ++tick) runner->Run(joints, upright);
  return hal.batches();
}

bool SameBatches(const std::vector<std::vector<JointCommand>>& a,
                 const std::vector<std::vector<JointCommand>>& b, std::string* why) {
  if (a.size() != b.size()) {
    *why = std::to_string(a.size()) + " batches against " + std::to_string(b.size());
    return false;
  }
  for (std::size_t n = 0; n < a.size(); ++n) {
    if (a[n].size() != b[n].size()) {
      *why = "batch " + std::to_string(n) + " differs in size";
      return false;
    }
    for (std::size_t i = 0; i < a[n].size(); ++i) {
      const JointCommand& x = a[n][i];
      const JointCommand& y = b[n][i];
      // Compared as values: a NaN in either batch is a difference.
      if (x.name != y.name || !(x.position == y.position) || !(x.velocity == y.velocity) ||
          !(x.effort == y.effort) || !(x.kp == y.kp) || !(x.kd == y.kd)) {
        *why = "batch " + std::to_string(n) + " joint " + x.name + ": position " +
               std::to_string(x.position) + " kp " + std::to_string(x.kp) + " against " +
               std::to_string(y.position) + " kp " + std::to_string(y.kp);
        return false;
      }
    }
  }
  return true;
}

using Setter = std::function<void(RunnerConfig&, float)>;

struct Case {
  Kind kind;
  const char* key;  // as the error line names it
  Setter set;
  float bad;
  float fallback;       // what the twin is given
  const char* printed;  // the bad value as the error line prints it
};

TEST(RecordBoundsTest, NumbersOutsideTheirBoundsTakeTheDefault) {
  const Setter dt = [](RunnerConfig& c, float v) { c.dt = v; };
  const Setter policy_dt = [](RunnerConfig& c, float v) { c.policy_dt = v; };
  const Setter kp3 = [](RunnerConfig& c, float v) { c.robot.kps[3] = v; };
  const Setter kd3 = [](RunnerConfig& c, float v) { c.robot.kds[3] = v; };
  const Setter default_kd = [](RunnerConfig& c, float v) {
    c.robot.kds.resize(3);  // joints from 3 on take default_kd
    c.robot.default_kd = v;
  };
  const Setter fall_count = [](RunnerConfig& c, float v) { c.fall_count_threshold = static_cast<int>(v); };
  const Setter gyro_count = [](RunnerConfig& c, float v) {
    c.gyro_norm_threshold_rad_s = 1e-9f;  // channel 2 on; an upright robot at rest never meets it
    c.fall_delta_soft_threshold = 1e-9f;
    c.gyro_fall_count_threshold = static_cast<int>(v);
  };
  const Setter window = [](RunnerConfig& c, float v) { c.custom.transition_window_duration = v; };
  const Setter first_phase = [](RunnerConfig& c, float v) { c.first_phase_duration = v; };
  const Setter second_phase = [](RunnerConfig& c, float v) { c.duration_to_default_pos = v; };
  const Setter stand_kp3 = [](RunnerConfig& c, float v) { c.stand_up_kps[3] = v; };
  const Setter stand_kd3 = [](RunnerConfig& c, float v) { c.stand_up_kds[3] = v; };
  const Setter phase = [](RunnerConfig& c, float v) { c.custom.float_params["phase_duration"] = v; };

  std::vector<Case> cases;
  for (Kind k : {Kind::kWalkRun, Kind::kBlindTerrain, Kind::kWbc}) {
    cases.push_back({k, "policy_dt", policy_dt, kNaN, 0.02f, "nan"});
    cases.push_back({k, "policy_dt", policy_dt, -0.02f, 0.02f, "-0.02"});
    cases.push_back({k, "dt", dt, kInf, 0.002f, "inf"});
    cases.push_back({k, "kps[3]", kp3, -40.0f, 30.0f, "-40"});
    cases.push_back({k, "kds[3]", kd3, kNaN, 1.0f, "nan"});
    cases.push_back({k, "default_kd", default_kd, -1.0f, 1.0f, "-1"});
    cases.push_back({k, "fall_count_threshold", fall_count, 0.0f, 10.0f, "0"});
    cases.push_back({k, "gyro_fall_count_threshold", gyro_count, 0.0f, 3.0f, "0"});
    cases.push_back({k, "transition_window_duration", window, kNaN, 0.2f, "nan"});
    cases.push_back({k, "transition_window_duration", window, -0.2f, 0.2f, "-0.2"});
  }
  for (float bad : {kNaN, -1.0f}) {
    const char* printed = bad < 0.0f ? "-1" : "nan";
    cases.push_back({Kind::kStandUp, "first_phase_duration", first_phase, bad, 2.0f, printed});
    cases.push_back({Kind::kStandUp, "duration_to_default_pos", second_phase, bad, 3.0f, printed});
    cases.push_back({Kind::kQuadStand, "phase_duration", phase, bad, 2.0f, printed});
  }
  cases.push_back({Kind::kQuadStand, "phase_duration", phase, 0.0f, 2.0f, "0"});
  cases.push_back({Kind::kQuadStand, "dt", dt, kNaN, 0.002f, "nan"});
  cases.push_back({Kind::kQuadStand, "kps[3]", kp3, -250.0f, 250.0f, "-250"});
  cases.push_back({Kind::kQuadStand, "kds[3]", kd3, kInf, 1.5f, "inf"});
  cases.push_back({Kind::kStandUp, "dt", dt, -0.002f, 0.002f, "-0.002"});
  cases.push_back({Kind::kStandUp, "kps[3]", stand_kp3, -80.0f, 100.0f, "-80"});
  cases.push_back({Kind::kStandUp, "kds[3]", stand_kd3, kNaN, 10.0f, "nan"});

  for (const Case& c : cases) {
    const std::string label = std::string(KindName(c.kind)) + " " + c.key + " = " + c.printed;
    RunnerConfig bad = BaseConfig(c.kind);
    c.set(bad, c.bad);
    RunnerConfig twin = BaseConfig(c.kind);
    c.set(twin, c.fallback);
    LogCapture log;
    const auto staged = Staged(c.kind, bad);
    EXPECT_TRUE(log.HasContaining(std::string(c.key) + " = " + c.printed + " must be", spdlog::level::err))
        << label;
    const auto expected = Staged(c.kind, twin);
    ASSERT_FALSE(expected.empty()) << label;
    std::string why;
    EXPECT_TRUE(SameBatches(staged, expected, &why)) << label << ": " << why;
  }
}

TEST(RecordBoundsTest, AnEmptyJointListStagesNothing) {
  for (Kind kind : {Kind::kWalkRun, Kind::kBlindTerrain, Kind::kWbc, Kind::kStandUp, Kind::kQuadStand}) {
    RunnerConfig config = BaseConfig(kind);
    config.action_seq.clear();
    LogCapture log;
    EXPECT_TRUE(Staged(kind, config).empty()) << KindName(kind);
    EXPECT_TRUE(log.HasContaining("action_seq is empty: no joint to command", spdlog::level::err))
        << KindName(kind);
  }
}

}  // namespace
}  // namespace vopa_core
