// The imitation ("mimic") phase of StandUpRunner: the reference trajectory,
// the imitation model's observation and targets, the policy steps on their
// decimation, and the set-up that anchors the phase where phase 2 left off.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/tick_helpers.h"
#include "locomotion/attitude.h"
#include "locomotion/clamps.h"
#include "runners/mimic_trajectory.h"
#include "runners/stand_up_runner.h"

namespace vopa_core {
namespace {

// Bounds on the values that enter and leave the model: the observation clip covers every input,
// the action clip is applied before an action is scaled or remembered.
constexpr float kObsClip = 100.0f;
constexpr float kActionClip = 100.0f;
// A mimic stiffness this small cannot be inverted into an anchor.
constexpr float kMinAnchorKp = 1e-6f;
// Keeps the rounded period ratio far inside the range of int, so the cast in SetUpMimic is defined
// even for an infinite ratio.
constexpr double kMaxPolicyDecimation = 1e6;

// Observation layout of the imitation model.
constexpr int kObsRefPos = 0;
// Blocks follow each other without gaps: a joint block takes 22 values and a vector 3, so the
// velocities fill 22 to 43, the reference gravity 44 to 46, and the last action 97 to 118.
// Changing one offset shifts what the model reads in all later blocks.
constexpr int kObsRefVel = 22;
constexpr int kObsRefGravity = 44;
constexpr int kObsGravity = 47;
constexpr int kObsOmega = 50;
constexpr int kObsJointPos = 53;
constexpr int kObsJointVel = 75;
constexpr int kObsLastAction = 97;

// Writes three consecutive values without a range check; at + 2 must lie inside obs.
void PutVector3(std::vector<float>& obs, int at, const ImuState::Vector3& v) {
  obs[at] = v.x;
  obs[at + 1] = v.y;
  obs[at + 2] = v.z;
}

}  // namespace

// Reads the text before touching any member, so a file that cannot be opened leaves the earlier
// trajectory in place. Text that parses to no frames does replace it, and the result is false.
bool StandUpRunner::LoadMimicTrajectory(const std::string& path) {
  spdlog::debug("[StandUp] Loading mimic trajectory from: {}", path);
  std::string text;
  if (!ReadTrajectoryText(path, text)) {
    spdlog::error("[StandUp] Failed to open trajectory CSV: {}", path);
    return false;
  }
  ref_joint_pos_.clear();
  ref_joint_vel_.clear();
  ref_root_quat_.clear();
  num_frames_ = 0;
  // Playback does not use this rate: one frame passes per policy step, so the pace comes from the
  // mimic period.
  trajectory_fps_ = 50.0f;
  MimicTrajectory trajectory = ParseMimicTrajectory(text);
  ref_joint_pos_ = std::move(trajectory.joint_pos);
  ref_joint_vel_ = std::move(trajectory.joint_vel);
  ref_root_quat_ = std::move(trajectory.root_quat);
  num_frames_ = trajectory.num_frames;
  spdlog::info("[StandUp] Trajectory loaded: {} frames, fps={}", num_frames_, trajectory_fps_);
  return num_frames_ > 0;
}

// Returns a reference to mimic_obs_, which the next call overwrites. The joint values come from
// held_ through MeasuredAt, so Run must have taken the tick's samples first.
const std::vector<float>& StandUpRunner::BuildMimicObservation(const std::vector<JointState>& joints,
                                                               const ImuState& imu) {
  // Zeroing the whole vector first gives a defined input wherever nothing is written below, as
  // with a frame outside the trajectory or a short last action.
  mimic_obs_.assign(kMimicObsSize, 0.0f);
  // The IMU sample is taken here, on policy steps, because TakeSamples handles joints alone.
  // MimicPolicyStep asks held_.imu_known() after this call and relies on that order.
  held_.TakeImu(imu);
  if (num_frames_ > 0 && frame_index_ >= 0 && frame_index_ < num_frames_) {
    // The reference arrays are flat, one row per frame: with 22 joints, the row of frame 2 starts
    // at value 44.
    const std::size_t f = static_cast<std::size_t>(frame_index_);
    std::copy_n(ref_joint_pos_.begin() + f * kMimicJoints, kMimicJoints, mimic_obs_.begin() + kObsRefPos);
    std::copy_n(ref_joint_vel_.begin() + f * kMimicJoints, kMimicJoints, mimic_obs_.begin() + kObsRefVel);
    const float* r = ref_root_quat_.data() + f * MimicTrajectory::kQuatValues;
    PutVector3(mimic_obs_, kObsRefGravity, GravityDirection(Quaternion{r[0], r[1], r[2], r[3]}));
  }
  const ImuState& held_imu = held_.imu();
  const Quaternion corrected =
      MountingCorrected(held_imu.orientation, config_.imu_roll_offset, config_.imu_pitch_offset);
  // The measured gravity goes through the same function as the reference gravity, so the model can
  // compare them; the mounting correction applies to the measured attitude alone.
  PutVector3(mimic_obs_, kObsGravity, GravityDirection(corrected));
  PutVector3(mimic_obs_, kObsOmega, held_imu.angular_velocity);
  const std::size_t n = std::min(command_joint_names_.size(), static_cast<std::size_t>(kMimicJoints));
  for (std::size_t k = 0; k < n; ++k) {
    const Measured m = MeasuredAt(joints, k);
    // Measured positions enter relative to the mimic default pose, while the reference positions
    // enter as stored. ComputeMimicTarget adds the same defaults back: a joint at 0.5 with default
    // 0.3 is observed as 0.2.
    mimic_obs_[kObsJointPos + k] = m.q - ValueOr(mimic_default_dof_pos_, k, 0.0f);
    mimic_obs_[kObsJointVel + k] = m.dq;
  }
  const std::size_t actions = std::min(last_action_.size(), static_cast<std::size_t>(kMimicJoints));
  std::copy_n(last_action_.begin(), actions, mimic_obs_.begin() + kObsLastAction);
  // The samples are held finite; a term that overflows still must not poison
  // every output of the model.
  for (float& v : mimic_obs_) v = ClampSymmetric(FiniteOrZero(v), kObsClip);
  return mimic_obs_;
}

// Turns an action into absolute joint targets around the default pose: default 0.3, scale 0.25 and
// action 2 give 0.8. The result has kMimicJoints entries even for a shorter action, whose absent
// values count as 0.
const std::vector<float>& StandUpRunner::ComputeMimicTarget(const std::vector<float>& action) {
  mimic_target_.resize(kMimicJoints);
  for (std::size_t k = 0; k < static_cast<std::size_t>(kMimicJoints); ++k) {
    mimic_target_[k] =
        ValueOr(mimic_default_dof_pos_, k, 0.0f) + mimic_action_scale_ * ValueOr(action, k, 0.0f);
  }
  return mimic_target_;
}

// The first call only sets the phase up and returns; SetUpMimic has then either published the
// anchor or cleared mimic_enabled_, which sends the next tick to HoldDefaultPose.
void StandUpRunner::RunMimicPhase(const std::vector<JointState>& joints, const ImuState& imu) {
  if (!mimic_initialized_) {
    SetUpMimic(joints);
    return;
  }
  // With 100 frames the policy steps observe frames 0 to 98, and the phase ends on the tick after
  // the index reaches 99. The hold runs within this same tick, so the commands have no gap.
  if (num_frames_ != 0 && frame_index_ >= num_frames_ - 1) {
    spdlog::info("[StandUp] Mimic phase completed");
    exit_flag_ = true;
    HoldDefaultPose(joints, imu);
    return;
  }
  const float elapsed = static_cast<float>(frame_index_) * mimic_dt_;
  const int k = mimic_tick_;
  const int d = policy_decimation_;
  // The policy runs on ticks 0, d, 2d and so on. The old target is saved before the step replaces
  // it; if the step yields nothing, both are equal and the interpolation stays constant.
  if (k % d == 0) {
    prev_policy_target_ = policy_target_;
    MimicPolicyStep(joints, imu);
  }
  ++mimic_tick_;
  if (step_ % 100 == 1) {
    spdlog::info("[StandUp] Mimic: frame={}/{}, elapsed={:.2f}s, tick={}", frame_index_, num_frames_, elapsed,
                 mimic_tick_);
  }

  const std::size_t n = command_joint_names_.size();
  const bool interpolate =
      !prev_policy_target_.empty() && prev_policy_target_.size() == policy_target_.size();
  // With d = 4, alpha runs 0, 0.25, 0.5, 0.75 and the new target is reached on the next policy
  // tick, where it has become the previous one. The commands thus trail the policy by one period
  // but do not jump.
  const float alpha = static_cast<float>(k % d) / static_cast<float>(d);
  for (std::size_t j = 0; j < n; ++j) {
    const float c = ValueOr(policy_target_, j, 0.0f);
    targets_[j] = interpolate ? prev_policy_target_[j] + alpha * (c - prev_policy_target_[j]) : c;
    gains_kp_[j] = MimicKp(j);
    gains_kd_[j] = MimicKd(j);
  }
  // Refreshes q_ and dq_ for the detail log; PublishCommand reads the held samples itself.
  ReadMeasured(joints);
  if (step_ % 500 == 1) {
    spdlog::debug("[StandUp] Mimic detail (step={}, frame={}/{}):", step_, frame_index_, num_frames_);
    LogJointDetail(targets_, gains_kp_, gains_kd_);
  }
  PublishCommand(joints, command_joint_names_, targets_, gains_kp_, gains_kd_);
}

// Computes the next policy_target_ from the current frame, then advances the frame. When there is
// no attitude or no model output, policy_target_ and last_action_ stay untouched.
void StandUpRunner::MimicPolicyStep(const std::vector<JointState>& joints, const ImuState& imu) {
  const float elapsed = static_cast<float>(frame_index_) * mimic_dt_;
  const std::vector<float>& obs = BuildMimicObservation(joints, imu);
  // Emptied first, so that old output cannot pass for an answer when the model is not run or
  // writes nothing.
  mimic_output_.clear();
  // Without a measured attitude the model gets no step: the last target stays.
  const bool attitude = held_.imu_known();
  if (attitude) mimic_predictor_->Predict(obs, mimic_output_);
  if (!attitude) {
    held_.WarnWaiting(nullptr);
  } else if (mimic_output_.empty()) {
    // Without an answer the last target is the safest one to keep driving.
    if (EveryNth(inference_error_logs_, kErrorLogEvery)) {
      spdlog::error("[StandUp] Mimic policy gave no output at frame {}, keeping the previous target",
                    frame_index_);
    }
  } else {
    // Cleaned before use, because the same values become the targets and, through last_action_,
    // part of the next observation.
    for (float& a : mimic_output_) a = ClampSymmetric(FiniteOrZero(a), kActionClip);
    ComputeMimicTarget(mimic_output_);
    // Only a positive window blends; the ratio stays inside [0, 1] so an odd
    // mimic period cannot extrapolate past the anchor or divide by zero.
    if (transition_window_ > 0.0f && elapsed < transition_window_) {
      const float ratio = std::clamp(elapsed / transition_window_, 0.0f, 1.0f);
      spdlog::debug("[StandUp] Mimic transition blend: frame={} elapsed={:.3f}s ratio={:.3f}", frame_index_,
                    elapsed, ratio);
      // Moves linearly from the anchor to the model's target. With a window of 0.5 s and a mimic
      // period of 0.02 s, frame 5 has elapsed 0.1 s and ratio 0.2, so anchor 1.0 and target 2.0
      // give 1.2. At frame 0 the result is the anchor itself.
      for (std::size_t i = 0; i < static_cast<std::size_t>(kMimicJoints); ++i) {
        const float a = blend_anchor_[i];
        const float unblended = mimic_target_[i];
        mimic_target_[i] = a + ratio * (unblended - a);
        if ((i == 0 || i == 6) && i < command_joint_names_.size()) {
          spdlog::info("  [{}] anchor={:.4f} rl_target={:.4f} blended={:.4f} ratio={:.3f}",
                       command_joint_names_[i], a, unblended, mimic_target_[i], ratio);
        }
      }
    }
    // Remembers the clipped action, not the blended target, so the model sees its own output
    // during the transition too.
    last_action_ = mimic_output_;
    policy_target_ = mimic_target_;
  }
  // Advances even on a step without an answer, so the reference keeps its time and the phase still
  // ends. The bound keeps the index on a valid row.
  if (frame_index_ < num_frames_ - 1) ++frame_index_;
}

// Checks the preloaded model and trajectory, copies the mimic settings, and publishes the anchor
// as the first command. On failure it publishes nothing and clears mimic_enabled_.
bool StandUpRunner::SetUpMimic(const std::vector<JointState>& joints) {
  spdlog::info("[StandUp] Initializing Mimic phase");
  if (mimic_predictor_ == nullptr) {
    spdlog::error("[StandUp] Mimic ONNX model not pre-loaded, disabling mimic");
    mimic_enabled_ = false;
    return false;
  }
  if (num_frames_ == 0) {
    spdlog::error("[StandUp] Mimic trajectory not pre-loaded, disabling mimic");
    mimic_enabled_ = false;
    return false;
  }
  mimic_dt_ = config_.mimic_dt;
  mimic_action_scale_ = config_.mimic_action_scale;
  transition_window_ = config_.mimic_transition_window;
  mimic_kps_ = config_.mimic_kps;
  mimic_kds_ = config_.mimic_kds;
  mimic_default_dof_pos_ = config_.mimic_default_dof_pos;

  frame_index_ = 0;
  mimic_tick_ = 0;
  // The ratio is taken in float like every period here, then rounded and
  // bounded in double: a huge or non-finite ratio must not overflow the int.
  double decimation = std::round(static_cast<double>(mimic_dt_ / dt_));
  // Written as a negation so that NaN also ends up as 1. In the plain case a mimic period of 0.02
  // s over a tick of 0.002 s gives 10 ticks per policy step.
  if (!(decimation >= 1.0)) decimation = 1.0;
  policy_decimation_ = static_cast<int>(std::min(decimation, kMaxPolicyDecimation));

  last_action_.resize(kMimicJoints, 0.0f);
  policy_target_.resize(kMimicJoints, 0.0f);
  blend_anchor_.resize(kMimicJoints, 0.0f);
  prev_policy_target_.reserve(kMimicJoints);
  mimic_target_.reserve(kMimicJoints);
  mimic_obs_.reserve(kMimicObsSize);
  // ChooseBlendAnchor works from q_ and dq_ and from the mimic gains copied above, so both must be
  // current before it runs.
  ReadMeasured(joints);
  ChooseBlendAnchor();
  mimic_initialized_ = true;
  spdlog::info("[StandUp] Mimic phase initialized");

  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    gains_kp_[i] = MimicKp(i);
    gains_kd_[i] = MimicKd(i);
  }
  // policy_target_ holds the anchor at this point, so the first command under the mimic gains
  // continues from the earlier phase.
  PublishCommand(joints, command_joint_names_, policy_target_, gains_kp_, gains_kd_);
  spdlog::info("[StandUp] Mimic init: published anchor to prevent drift during loading");
  return true;
}

// Picks the starting targets of the phase from the best source there is: phase 2's last efforts,
// else its last targets, else the measured pose.
void StandUpRunner::ChooseBlendAnchor() {
  const std::size_t n = command_joint_names_.size();
  const std::size_t joints = std::min(n, static_cast<std::size_t>(kMimicJoints));
  // Both copies are needed: policy_target_ is the first command and the start of the
  // interpolation, while blend_anchor_ stays fixed for the whole transition.
  auto set = [this](std::size_t i, float anchor) {
    policy_target_[i] = anchor;
    blend_anchor_[i] = anchor;
  };
  if (!phase2_last_efforts_.empty() && !phase2_last_targets_.empty()) {
    // The target at which the mimic gains reproduce phase 2's last effort, so
    // the hand-over does not kick the motors.
    for (std::size_t i = 0; i < joints; ++i) {
      const float kp = MimicKp(i);
      const float kd = MimicKd(i);
      const float tau = ValueOr(phase2_last_efforts_, i, 0.0f);
      float anchor = 0.0f;
      const bool invertible = std::fabs(kp) > kMinAnchorKp;
      // Solves tau = kp * (anchor - q) - kd * dq for the anchor. With q 0.2, dq 0, tau 6 and kp 30
      // the anchor is 0.4, and the mimic gains then yield the effort 6 again.
      if (invertible) anchor = q_[i] + (tau + kd * dq_[i]) / kp;
      if (!invertible || !std::isfinite(anchor)) anchor = ValueOr(phase2_last_targets_, i, q_[i]);
      set(i, anchor);
    }
    spdlog::info("[StandUp] Mimic transition: back-computed blend anchor ({} joints)", n);
  } else if (!phase2_last_targets_.empty()) {
    const std::size_t count = std::min(phase2_last_targets_.size(), static_cast<std::size_t>(kMimicJoints));
    for (std::size_t i = 0; i < count; ++i) set(i, phase2_last_targets_[i]);
    spdlog::info("[StandUp] Mimic transition start from Phase 2 end target (fallback)");
  } else {
    // Reached when phase 2 never ran, as with a duration of 0: the robot is held where it is
    // measured.
    for (std::size_t i = 0; i < joints; ++i) set(i, q_[i]);
    spdlog::info("[StandUp] Mimic transition start from current joint positions (fallback)");
  }
}

}  // namespace vopa_core
