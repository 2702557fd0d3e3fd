#include "runners/quad_stand_runner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runners/easing.h"

namespace vopa_core {
namespace {

float At(const std::vector<float>& values, int i, float fallback) {
  return i >= 0 && static_cast<std::size_t>(i) < values.size() ? values[i] : fallback;
}

// A sample with a non-finite position or velocity counts as a missing joint
// state (0 and 0), so it can never turn into a non-finite command.
bool FiniteSample(const JointState& joint) {
  return std::isfinite(joint.position) && std::isfinite(joint.velocity);
}

float Param(const CustomConfig& custom, const char* key, float fallback) {
  const auto it = custom.float_params.find(key);
  return it == custom.float_params.end() ? fallback : it->second;
}

// printf "%f" of the number, the form the next action takes in this file format.
std::string FixedSixDecimals(float value) {
  const double v = value;
  const int length = std::snprintf(nullptr, 0, "%f", v);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) std::snprintf(text.data(), text.size() + 1, "%f", v);
  return text;
}

}  // namespace

void QuadStandRunner::Configure(const RunnerConfig& config) {
  config_ = config;
  const std::size_t joints = config_.action_seq.size();
  default_dof_pos_ = config_.robot.default_dof_pos;
  if (default_dof_pos_.empty()) {
    spdlog::warn("[QuadStand] No default_dof_pos in config, using zeros");
    default_dof_pos_.assign(joints, 0.0f);
  }
  kps_ = config_.robot.kps;
  kds_ = config_.robot.kds;
  if (kps_.empty()) {
    spdlog::warn("[QuadStand] No kps in config, using default 250");
    kps_.assign(joints, kFallbackKp);
  }
  if (kds_.empty()) {
    spdlog::warn("[QuadStand] No kds in config, using default 1.5");
    kds_.assign(joints, kFallbackKd);
  }
  phase_duration_ = Param(config_.custom, "phase_duration", 2.0f);
  exit_timeout_ = Param(config_.custom, "exit_timeout", 2.0f);
  exit_position_threshold_ = Param(config_.custom, "exit_position_threshold", 0.2f);
  const auto next = config_.custom.float_params.find("next_action");
  next_action_name_ = next == config_.custom.float_params.end() ? "stop" : FixedSixDecimals(next->second);
  spdlog::info(
      "[QuadStand] Configure: phase_duration={:.2f}s, exit_timeout={:.2f}s, threshold={:.3f}rad, next={}",
      phase_duration_, exit_timeout_, exit_position_threshold_, next_action_name_);
}

void QuadStandRunner::Init(HalInterface* hal) {
  hal_ = hal;
  spdlog::info("[QuadStand] Init: {} joints", default_dof_pos_.size());
}

void QuadStandRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState&) {
  step_ = 0;
  start_pos_.resize(joints.size());
  // A joint with an unusable sample starts where a joint without a start pose does: at 0.
  for (std::size_t i = 0; i < joints.size(); ++i)
    start_pos_[i] = FiniteSample(joints[i]) ? joints[i].position : 0.0f;
  current_pos_.reserve(joints.size());
  commands_.reserve(joints.size());
  joint_index_built_ = false;
  UpdateJointIndex(joints);
  spdlog::info("[QuadStand] PreRunOnce: captured initial pose");
}

void QuadStandRunner::UpdateJointIndex(const std::vector<JointState>& joints) {
  bool same = joint_index_built_ && joints.size() == indexed_joint_names_.size();
  for (std::size_t i = 0; same && i < joints.size(); ++i) same = joints[i].name == indexed_joint_names_[i];
  if (same) return;
  joint_index_built_ = true;
  indexed_joint_names_.resize(joints.size());
  seq_index_.assign(joints.size(), -1);
  skip_in_error_.assign(joints.size(), 0);
  const std::vector<std::string>& seq = config_.action_seq;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    indexed_joint_names_[i] = joints[i].name;
    for (std::size_t j = 0; j < seq.size(); ++j) {
      if (seq[j] == joints[i].name) {
        seq_index_[i] = static_cast<int>(j);
        break;
      }
    }
    skip_in_error_[i] = joints[i].name.find("FOOT") != std::string::npos ? 1 : 0;
  }
}

void QuadStandRunner::Run(const std::vector<JointState>& joints, const ImuState&) {
  const float t = static_cast<float>(step_) * config_.dt;
  UpdateJointIndex(joints);
  current_pos_.resize(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) current_pos_[i] = joints[i].position;

  // A duration too short to divide by means "at the goal now"; the fraction is
  // kept inside [0, 1] so a negative period cannot overshoot the start pose.
  const float eased = phase_duration_ <= kMinEaseDuration ? 1.0f : Smoothstep(t / phase_duration_);
  commands_.resize(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const JointState& joint = joints[i];
    const int j = seq_index_[i];
    float target = 0.0f;
    float kp = kFallbackKp;
    float kd = kFallbackKd;
    if (j >= 0) {
      const float goal = At(default_dof_pos_, j, 0.0f);
      const float start = At(start_pos_, static_cast<int>(i), 0.0f);
      kp = At(kps_, j, kFallbackKp);
      kd = At(kds_, j, kFallbackKd);
      target = start + eased * (goal - start);
    }
    JointCommand& cmd = commands_[i];
    cmd.name = joint.name;
    cmd.position = target;
    cmd.velocity = 0.0f;
    const bool finite = FiniteSample(joint);
    const float q = finite ? joint.position : 0.0f;
    const float dq = finite ? joint.velocity : 0.0f;
    cmd.effort = kp * (target - q) - kd * dq;
    cmd.kp = kp;
    cmd.kd = kd;
  }
  if (hal_ != nullptr) hal_->PublishCommands(commands_);
  ++step_;
  if (step_ % 500 == 0) spdlog::info("[QuadStand] step={}, time={:.2f}s, eased_t={:.3f}", step_, t, eased);
}

bool QuadStandRunner::ExitCheck() const {
  if (step_ == 0) return false;
  const float t = static_cast<float>(step_) * config_.dt;
  if (t > exit_timeout_) {
    spdlog::warn("[QuadStand] Timeout at {:.2f}s", t);
    return true;
  }
  // Each measured joint is compared with the goal of its own name, whatever
  // order the robot interface delivers the joint states in.
  float sum = 0.0f;
  const std::size_t measured = std::min(current_pos_.size(), seq_index_.size());
  for (std::size_t i = 0; i < measured; ++i) {
    const int j = seq_index_[i];
    if (j < 0 || skip_in_error_[i] || static_cast<std::size_t>(j) >= default_dof_pos_.size()) continue;
    sum += std::fabs(current_pos_[i] - default_dof_pos_[j]);
  }
  if (sum < exit_position_threshold_) {
    spdlog::info("[QuadStand] Reached position threshold {:.3f}rad at {:.2f}s", sum, t);
    return true;
  }
  if (step_ % 500 == 0) {
    spdlog::warn("[QuadStand] ExitCheck: diff_sum={:.3f}rad, threshold={:.3f}rad, time={:.2f}s", sum,
                 exit_position_threshold_, t);
  }
  return false;
}

void QuadStandRunner::AfterExit() { spdlog::info("[QuadStand] AfterExit: completed after {} steps", step_); }

void QuadStandRunner::Shutdown() { spdlog::info("[QuadStand] Shutdown"); }

}  // namespace vopa_core
