#include "runners/quad_stand_runner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/sample_bounds.h"
#include "core/tick_helpers.h"
#include "locomotion/easing.h"
#include "runners/record_checks.h"

namespace vopa_core {
namespace {

constexpr float kDefaultPhaseDuration = 2.0f;
constexpr float kDefaultExitTimeout = 2.0f;

bool UsableSample(const JointState& joint) {
  return IsUsableSample(joint.position) && IsUsableSample(joint.velocity);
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
  phase_duration_ = Param(config_.custom, "phase_duration", kDefaultPhaseDuration);
  exit_timeout_ = Param(config_.custom, "exit_timeout", kDefaultExitTimeout);
  exit_position_threshold_ = Param(config_.custom, "exit_position_threshold", 0.2f);
  // A move of no length would send the goal pose in one tick; a bad gain or
  // period would reach every command.
  joints_listed_ =
      CheckRecord("[QuadStand]", {Period("dt", &config_.dt, RunnerConfig{}.dt),
                                  Period("phase_duration", &phase_duration_, kDefaultPhaseDuration),
                                  Period("exit_timeout", &exit_timeout_, kDefaultExitTimeout),
                                  Gains("kps", &kps_, kFallbackKp), Gains("kds", &kds_, kFallbackKd),
                                  Joints("action_seq", &config_.action_seq)});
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
  const std::vector<std::string>& seq = config_.action_seq;
  other_names_.clear();
  for (const JointState& joint : joints) {
    if (std::find(seq.begin(), seq.end(), joint.name) == seq.end() &&
        std::find(other_names_.begin(), other_names_.end(), joint.name) == other_names_.end())
      other_names_.push_back(joint.name);
  }
  held_.Reset(seq.size() + other_names_.size());
  start_pos_.assign(held_.size(), 0.0f);
  start_known_.assign(held_.size(), 0);
  start_step_.assign(held_.size(), 0);
  current_pos_.reserve(joints.size());
  commands_.reserve(joints.size());
  joint_index_built_ = false;
  TakeSamples(joints);
  spdlog::info("[QuadStand] PreRunOnce: captured initial pose");
}

void QuadStandRunner::UpdateJointIndex(const std::vector<JointState>& joints) {
  bool same = joint_index_built_ && joints.size() == indexed_joint_names_.size();
  for (std::size_t i = 0; same && i < joints.size(); ++i) same = joints[i].name == indexed_joint_names_[i];
  if (same) return;
  joint_index_built_ = true;
  indexed_joint_names_.resize(joints.size());
  seq_index_.assign(joints.size(), -1);
  slot_of_.assign(joints.size(), -1);
  slot_index_.assign(held_.size(), -1);
  skip_in_error_.assign(joints.size(), 0);
  const std::vector<std::string>& seq = config_.action_seq;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    indexed_joint_names_[i] = joints[i].name;
    for (std::size_t j = 0; j < seq.size(); ++j) {
      if (seq[j] == joints[i].name) {
        seq_index_[i] = static_cast<int>(j);
        slot_of_[i] = static_cast<int>(j);
        break;
      }
    }
    for (std::size_t e = 0; slot_of_[i] < 0 && e < other_names_.size(); ++e) {
      if (other_names_[e] == joints[i].name) slot_of_[i] = static_cast<int>(seq.size() + e);
    }
    // A repeated name: its first joint state feeds the slot.
    const int slot = slot_of_[i];
    if (slot >= 0 && slot_index_[static_cast<std::size_t>(slot)] < 0)
      slot_index_[static_cast<std::size_t>(slot)] = static_cast<int>(i);
    skip_in_error_[i] = joints[i].name.find("FOOT") != std::string::npos ? 1 : 0;
  }
}

void QuadStandRunner::TakeSamples(const std::vector<JointState>& joints) {
  UpdateJointIndex(joints);
  held_.TakeJoints(joints, slot_index_);
  held_.WarnReplaced();
  for (std::size_t j = 0; j < start_pos_.size(); ++j) {
    if (start_known_[j] || !held_.known(j)) continue;
    start_pos_[j] = held_.position(j);
    start_known_[j] = 1;
    start_step_[j] = step_;
  }
}

void QuadStandRunner::Run(const std::vector<JointState>& joints, const ImuState&) {
  if (!joints_listed_) return;  // no goal for any joint: nothing is staged
  TakeSamples(joints);
  // Every joint state is commanded: without a finite sample of one there is
  // no pose to start from or effort to estimate, so nothing is staged and the
  // move does not advance.
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const int slot = slot_of_[i];
    const bool sampled = slot >= 0 ? held_.known(static_cast<std::size_t>(slot)) : UsableSample(joints[i]);
    if (!sampled) {
      held_.WarnWaiting(&joints[i].name);
      return;
    }
  }
  const float t = static_cast<float>(step_) * config_.dt;
  current_pos_.resize(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const int slot = slot_of_[i];
    current_pos_[i] = slot >= 0 ? held_.position(static_cast<std::size_t>(slot)) : joints[i].position;
  }

  // A duration too short to divide by means "at the goal now"; the fraction is
  // kept inside [0, 1] so a negative period cannot overshoot the start pose.
  auto eased_at = [&](float elapsed) {
    return phase_duration_ <= kMinEaseDuration ? 1.0f : Smoothstep(elapsed / phase_duration_);
  };
  const float eased = eased_at(t);
  commands_.resize(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const JointState& joint = joints[i];
    const int j = seq_index_[i];
    const int slot = slot_of_[i];
    const float q = current_pos_[i];
    // A joint state outside action_seq has goal 0 and the fallback gains; it
    // eases there from its own start pose like the others. One that came up
    // only after activation has no start pose and is held where it is.
    float target = q;
    float kp = kFallbackKp;
    float kd = kFallbackKd;
    if (slot >= 0) {
      const std::size_t s = static_cast<std::size_t>(slot);
      const float goal = j >= 0 ? ValueOr(default_dof_pos_, static_cast<std::size_t>(j), 0.0f) : 0.0f;
      if (j >= 0) {
        kp = ValueOr(kps_, static_cast<std::size_t>(j), kFallbackKp);
        kd = ValueOr(kds_, static_cast<std::size_t>(j), kFallbackKd);
      }
      const float start = start_pos_[s];
      const int64_t moving = step_ - start_step_[s];
      target = start + eased_at(static_cast<float>(moving) * config_.dt) * (goal - start);
    }
    JointCommand& cmd = commands_[i];
    cmd.name = joint.name;
    cmd.position = target;
    cmd.velocity = 0.0f;
    const float dq = slot >= 0 ? held_.velocity(static_cast<std::size_t>(slot)) : joint.velocity;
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
