// Fall and lift protection of RlRunnerBase: evaluated on every control tick
// before the policy tick, from the IMU tilt and body rate and from the learned
// lift detector or the joint speeds.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>

#include "core/tick_helpers.h"
#include "inference/onnx_predictor.h"
#include "locomotion/attitude.h"
#include "runners/rl_runner_base.h"

namespace vopa_core {
namespace {

// Largest joint speed below which, without a lift detector, the robot counts
// as standing on its feet (strictly above it: lifted).
constexpr float kLiftJointSpeed = 13.0f;
constexpr size_t kLiftObsSize = 75;
constexpr size_t kLiftJoints = 22;
// Where the lift call count restarts: a multiple of 100 below INT_MAX.
constexpr int kLiftLogCounterWrap = 2000000000;

void Increment(int& count) {
  if (count < INT_MAX) ++count;
}

}  // namespace

bool RlRunnerBase::fall_logged = false;
int RlRunnerBase::lift_log_counter = 0;

void RlRunnerBase::BuildProtectionGains() {
  const std::vector<std::string>& seq = config_.seq;
  const RobotGains& gains = config_.robot;
  const size_t with_gains = std::min({seq.size(), gains.kps.size(), gains.kds.size()});
  protection_kp_.assign(seq.size(), gains.default_kp);
  protection_kd_.assign(seq.size(), gains.default_kd);
  for (size_t i = 0; i < seq.size(); ++i) {
    // A repeated name keeps the last pair listed for it.
    for (size_t j = with_gains; j-- > 0;) {
      if (seq[j] == seq[i]) {
        protection_kp_[i] = gains.kps[j];
        protection_kd_[i] = gains.kds[j];
        break;
      }
    }
  }
  protection_commands_.resize(seq.size());
  for (size_t i = 0; i < seq.size(); ++i) protection_commands_[i].name = seq[i];
}

void RlRunnerBase::SetUpLiftDetector() {
  const LiftDetectionConfig& cfg = config_.lift_detector;
  lift_detector_.reset();
  lift_obs_.assign(kLiftObsSize, 0.0f);
  // A detector that cannot run would never report a lift: without one, the
  // joint-speed rule of DetectLift protects.
  auto cannot_run = [](const std::string& why) {
    spdlog::error("[RLRunner] Lift detector cannot run ({}); the joint-speed rule protects instead", why);
  };
  if (cfg.detector_policy_path.empty()) {
    cannot_run("no detector_policy_path");
    return;
  }
  auto model = std::make_shared<OnnxPredictor>();
  if (!model->LoadModel(cfg.detector_policy_path, config_.policy_device)) {
    spdlog::error("[RLRunner] Failed to load lift detector model");
    cannot_run("its model did not load");
    return;
  }
  spdlog::info("[RLRunner] Lift detector model loaded");
  const std::string why = LiftDetector::WhyItCannotRun(model.get(), cfg, kLiftObsSize);
  if (!why.empty()) {
    cannot_run(why);
    return;
  }
  lift_detector_ = LiftDetector::Create(std::move(model), cfg, 0);
  if (lift_detector_) {
    spdlog::info("[RLRunner] Lift detector initialized");
  } else {
    spdlog::warn("[RLRunner] Lift detector init failed");
    cannot_run("its configuration is invalid");
  }
}

bool RlRunnerBase::DetectFall() {
  if (!config_.fall_detection_enable) return false;
  const Quaternion q =
      MountingCorrected(last_imu_.orientation, config_.imu_roll_offset, config_.imu_pitch_offset);
  const float delta = TiltDegrees(q);
  const ImuState::Vector3& w = last_imu_.angular_velocity;
  const float omega = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);

  // A runner started lying down must not report a fall before the robot has
  // been upright once.
  if (!fall_armed_) {
    if (!(delta < config_.stand_arm_delta)) return false;
    fall_armed_ = true;
    spdlog::info("[FallDetection] Stand posture armed at delta={:.1f}°", delta);
  }

  if (delta > config_.fall_delta_threshold) {
    Increment(fall_count_);
  } else {
    fall_count_ = 0;
  }
  const bool channel1 = fall_count_ >= config_.fall_count_threshold;
  if (fall_count_ == config_.fall_count_threshold) {
    spdlog::warn("[FallDetection] Channel 1 triggered: delta={:.1f}° > {:.1f}° for {} frames", delta,
                 config_.fall_delta_threshold, fall_count_);
  }

  bool channel2 = false;
  if (config_.gyro_norm_threshold_rad_s > 0.0f && config_.fall_delta_soft_threshold > 0.0f) {
    if (omega > config_.gyro_norm_threshold_rad_s && delta > config_.fall_delta_soft_threshold) {
      Increment(gyro_fall_count_);
    } else {
      gyro_fall_count_ = 0;
    }
    channel2 = gyro_fall_count_ >= config_.gyro_fall_count_threshold;
    if (gyro_fall_count_ == config_.gyro_fall_count_threshold) {
      spdlog::warn(
          "[FallDetection] Channel 2 triggered: omega={:.2f} > {:.2f} rad/s, delta={:.1f}° > {:.1f}° for {} frames",
          omega, config_.gyro_norm_threshold_rad_s, delta, config_.fall_delta_soft_threshold,
          gyro_fall_count_);
    }
  }
  return channel1 || channel2;
}

void RlRunnerBase::StageProtection(float kd_scale, bool zero_force) {
  const std::vector<int>& index = ResolveIndices(config_.seq, seq_names_);
  for (size_t i = 0; i < protection_commands_.size(); ++i) {
    JointCommand& cmd = protection_commands_[i];
    cmd.velocity = 0.0f;
    cmd.effort = 0.0f;
    if (zero_force) {
      float velocity = 0.0f;
      GetJointPosVel(last_joints_, index[i], cmd.position, velocity);
      cmd.kp = 0.0f;
      cmd.kd = 0.0f;
    } else {
      cmd.position = 0.0f;
      cmd.kp = protection_kp_[i];
      cmd.kd = kd_scale * protection_kd_[i];
    }
  }
  if (hal_ != nullptr) hal_->PublishCommands(protection_commands_);
}

void RlRunnerBase::ApplyFallProtection() {
  StageProtection(1.0f, false);
  if (!fall_logged) {
    spdlog::warn("[FALL_PROTECTION] Robot fallen detected! Switching to DAMPING_DEFAULT mode ({} joints)",
                 config_.seq.size());
    fall_logged = true;
  }
}

bool RlRunnerBase::DetectLift() {
  float fastest = 0.0f;
  for (const JointState& j : last_joints_) {
    if (std::isnan(j.velocity)) continue;
    fastest = std::max(fastest, std::fabs(j.velocity));
  }
  if (!config_.lift_detector.enabled) return false;
  if (!lift_detector_) return fastest > kLiftJointSpeed;

  BuildLiftDetectorObs(lift_obs_);
  lift_joint_vel_.resize(last_joints_.size());
  for (size_t i = 0; i < last_joints_.size(); ++i) lift_joint_vel_[i] = last_joints_[i].velocity;
  return lift_detector_->DetectByModel(lift_obs_, step_, lift_joint_vel_);
}

void RlRunnerBase::ApplyLiftProtection() {
  const int ramp_ticks = lift_ramp_ticks_;
  const bool ramp = lift_ticks_ < ramp_ticks;
  float scale = 0.0f;
  if (ramp) {
    // Floating point: an integer quotient would keep full damping to the end.
    scale = std::clamp(1.0f - static_cast<float>(lift_ticks_) / static_cast<float>(ramp_ticks), 0.0f, 1.0f);
    StageProtection(scale, false);
    ++lift_ticks_;
  } else {
    StageProtection(0.0f, true);
  }
  // The counter holds the earlier calls; this one is the next.
  if (EveryNthCount(static_cast<uint64_t>(lift_log_counter) + 1, 100)) {
    if (ramp) {
      spdlog::warn("[LIFT_PROTECTION] Robot lifted! Damping mode, scale={:.2f}", scale);
    } else {
      spdlog::warn("[LIFT_PROTECTION] Robot lifted! PASSIVE_DEFAULT mode (zero-force)");
    }
  }
  // Counts every call of the process; restarting at a multiple of 100 keeps
  // the every-100th rhythm and never overflows.
  lift_log_counter = lift_log_counter + 1 < kLiftLogCounterWrap ? lift_log_counter + 1 : 0;
}

void RlRunnerBase::BuildLiftDetectorObs(std::vector<float>& out) const {
  out.resize(kLiftObsSize);
  const std::vector<float>& o = obs_;
  if (config_.obs_nums >= 6 && o.size() >= 6) {
    const float euler_like[6] = {o[3], o[4], o[5], o[3], o[4], o[5]};
    std::copy(euler_like, euler_like + 6, out.begin());
  } else {
    const float upright[6] = {0.0f, 0.0f, -1.0f, 0.0f, 0.0f, -1.0f};
    std::copy(upright, upright + 6, out.begin());
  }
  for (size_t i = 0; i < 3; ++i) out[6 + i] = config_.obs_nums >= 3 && i < o.size() ? o[i] : 0.0f;

  // Joints by joint-state position, as the detector was trained.
  const std::vector<float>& defaults = config_.robot.default_dof_pos;
  for (size_t i = 0; i < kLiftJoints; ++i) {
    const bool present = i < last_joints_.size();
    const float position = present ? last_joints_[i].position : 0.0f;
    out[9 + i] = position - ValueOr(defaults, i, 0.0f);
    out[31 + i] = present ? last_joints_[i].velocity : 0.0f;
    out[53 + i] = ValueOr(action_buf_, i, 0.0f);
  }
}

}  // namespace vopa_core
