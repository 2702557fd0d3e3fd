#include "runners/stand_up_runner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "inference/onnx_predictor.h"
#include "locomotion/attitude.h"
#include "locomotion/clamps.h"
#include "locomotion/easing.h"
#include "runners/mimic_trajectory.h"

namespace vopa_core {
namespace {

constexpr float kPhaseKpFallback = 100.0f;
constexpr float kPhaseKdFallback = 10.0f;
constexpr float kMimicKpFallback = 30.0f;
constexpr float kMimicKdFallback = 1.5f;
constexpr float kObsClip = 100.0f;
constexpr float kActionClip = 100.0f;
// A mimic stiffness this small cannot be inverted into an anchor.
constexpr float kMinAnchorKp = 1e-6f;
constexpr double kMaxPolicyDecimation = 1e6;
// Repeated errors on the tick path: the first, then every n-th.
constexpr int kErrorLogEvery = 100;
constexpr std::size_t kDetailJoints = 6;

// Observation layout of the imitation model.
constexpr int kObsRefPos = 0;
constexpr int kObsRefVel = 22;
constexpr int kObsRefGravity = 44;
constexpr int kObsGravity = 47;
constexpr int kObsOmega = 50;
constexpr int kObsJointPos = 53;
constexpr int kObsJointVel = 75;
constexpr int kObsLastAction = 97;

float At(const std::vector<float>& values, std::size_t i, float fallback) {
  return i < values.size() ? values[i] : fallback;
}

bool FiniteSample(const JointState& s) { return std::isfinite(s.position) && std::isfinite(s.velocity); }

// Index of the last joint state called `name`, or -1; off the tick path.
int FindLast(const std::vector<JointState>& joints, const std::string& name) {
  int found = -1;
  for (std::size_t j = 0; j < joints.size(); ++j) {
    if (joints[j].name == name) found = static_cast<int>(j);
  }
  return found;
}

void PutVector3(std::vector<float>& obs, int at, const ImuState::Vector3& v) {
  obs[at] = v.x;
  obs[at + 1] = v.y;
  obs[at + 2] = v.z;
}

}  // namespace

StandUpRunner::StandUpRunner() { spdlog::info("[StandUp] Constructor"); }

StandUpRunner::~StandUpRunner() { spdlog::info("[StandUp] Destructor"); }

void StandUpRunner::Configure(const RunnerConfig& config) {
  config_ = config;
  spdlog::info("[StandUp] Configure start");
  first_phase_duration_ = config_.first_phase_duration;
  duration_to_default_pos_ = config_.duration_to_default_pos;
  first_phase_joint_pos_ = config_.first_phase_joint_pos;
  spdlog::debug("[StandUp] first_phase_joint_pos: {} joints", first_phase_joint_pos_.size());
  default_pos_ = config_.default_pos;
  spdlog::debug("[StandUp] default_pos: {} joints", default_pos_.size());
  kps_ = config_.stand_up_kps;
  spdlog::debug("[StandUp] kps: {} values", kps_.size());
  kds_ = config_.stand_up_kds;
  spdlog::debug("[StandUp] kds: {} values", kds_.size());
  command_joint_names_ = config_.action_seq;
  spdlog::info("[StandUp] command_joint_names: {} joints", command_joint_names_.size());

  // Phase-1 goals by command joint, so the tick path needs no map lookup.
  const std::size_t n = command_joint_names_.size();
  phase1_goal_index_.assign(n, -1);
  phase1_goals_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = first_phase_joint_pos_.find(command_joint_names_[i]);
    if (it == first_phase_joint_pos_.end()) continue;
    phase1_goal_index_[i] = static_cast<int>(phase1_goals_.size());
    phase1_goals_.push_back(it->second);
  }
  joint_index_built_ = false;
  joint_index_.assign(n, -1);
  q_.assign(n, 0.0f);
  dq_.assign(n, 0.0f);
  targets_.assign(n, 0.0f);
  gains_kp_.assign(n, 0.0f);
  gains_kd_.assign(n, 0.0f);
  commands_.assign(n, JointCommand{});
  ordered_.reserve(n);

  mimic_enabled_ = config_.mimic_enabled;
  if (mimic_enabled_) {
    spdlog::info("[StandUp] Mimic enabled: kps={} kds={} default_dof_pos={}", config_.mimic_kps.size(),
                 config_.mimic_kds.size(), config_.mimic_default_dof_pos.size());
    if (n != static_cast<std::size_t>(kMimicJoints)) {
      // The model's inputs and outputs are tied to joints 0..21 by position;
      // with another joint list they would drive the wrong joints.
      spdlog::error("[StandUp] Mimic needs {} command joints, got {}, disabling mimic", kMimicJoints, n);
      mimic_enabled_ = false;
    } else {
      spdlog::info("[StandUp] Pre-loading ONNX model and NPZ trajectory...");
      mimic_predictor_ = std::make_unique<OnnxPredictor>();
      if (!mimic_predictor_->LoadModel(config_.mimic_model_path, "cpu")) {
        spdlog::error("[StandUp] Failed to pre-load mimic ONNX model, disabling mimic");
        mimic_enabled_ = false;
      } else if (!LoadMimicTrajectory(config_.mimic_trajectory_path)) {
        spdlog::error("[StandUp] Failed to pre-load mimic trajectory, disabling mimic");
        mimic_enabled_ = false;
      } else {
        spdlog::info("[StandUp] Mimic model and trajectory pre-loaded successfully");
      }
    }
  } else {
    spdlog::info("[StandUp] Mimic disabled");
  }
  spdlog::info("[StandUp] Configure complete");
}

void StandUpRunner::Init(HalInterface* hal) {
  hal_ = hal;
  // Phase 2 fills these on its ticks; with their room taken here the first
  // phase-2 tick allocates nothing. They stay empty until phase 2 runs (the
  // mimic anchor tells from that whether it did).
  const std::size_t n = command_joint_names_.size();
  phase2_start_pos_.reserve(n);
  phase2_last_efforts_.reserve(n);
  phase2_last_targets_.reserve(n);
  spdlog::info("[StandUp] Init, HAL={}", hal_ != nullptr ? "valid" : "null");
  if (hal_ == nullptr) {
    spdlog::error("[StandUp] HAL is null!");
    return;
  }
  // A period that is not a positive number would never advance the phases
  // (the robot would stay limp in phase 1) and breaks the mimic decimation.
  if (std::isfinite(config_.dt) && config_.dt > 0.0f) {
    dt_ = config_.dt;
  } else {
    spdlog::error("[StandUp] Invalid dt {}, keeping {:.4f}s", config_.dt, dt_);
  }
  spdlog::debug("[StandUp] dt = {:.4f}s", dt_);
  step_ = 0;
  phase2_initialized_ = false;
  exit_flag_ = false;
}

void StandUpRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState&) {
  spdlog::info("[StandUp] PreRunOnce, capturing initial positions");
  joint_index_built_ = false;
  held_.Reset(command_joint_names_.size());
  TakeSamples(joints);
  initial_pos_.assign(command_joint_names_.size(), 0.0f);
  initial_known_.assign(command_joint_names_.size(), 0);
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    if (held_.delivered(i)) continue;
    spdlog::warn("[StandUp] Joint '{}' not found in state, using 0.0", command_joint_names_[i]);
    initial_known_[i] = 1;
    spdlog::info("[StandUp] initial_pos[{}] {} = {:.3f}", i, command_joint_names_[i], initial_pos_[i]);
  }
  initial_pose_ready_ = CaptureInitialPose();
  // The re-sort learns the joint-state order of the batch here, so that the
  // first tick allocates nothing for it.
  for (std::size_t i = 0; i < commands_.size() && i < command_joint_names_.size(); ++i)
    commands_[i].name = command_joint_names_[i];
  order_.Apply(commands_, joints, ordered_);
}

bool StandUpRunner::CaptureInitialPose() {
  int waiting = -1;
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    if (initial_known_[i]) continue;
    if (!held_.known(i)) {
      if (waiting < 0) waiting = static_cast<int>(i);
      continue;
    }
    initial_pos_[i] = held_.position(i);
    initial_known_[i] = 1;
    spdlog::info("[StandUp] initial_pos[{}] {} = {:.3f}", i, command_joint_names_[i], initial_pos_[i]);
  }
  if (waiting >= 0) {
    // No pose to ease from: the robot interface keeps what it has.
    held_.WarnWaiting(&command_joint_names_[static_cast<std::size_t>(waiting)]);
    return false;
  }
  spdlog::info("[StandUp] Initial positions captured ({} joints)", command_joint_names_.size());
  return true;
}

void StandUpRunner::TakeSamples(const std::vector<JointState>& joints) {
  UpdateJointIndex(joints);
  held_.TakeJoints(joints, joint_index_);
  held_.WarnReplaced();
}

void StandUpRunner::Run(const std::vector<JointState>& joints, const ImuState& imu) {
  TakeSamples(joints);
  // The phases start on the tick that completes the activation pose.
  if (!initial_pose_ready_ && !(initial_pose_ready_ = CaptureInitialPose())) return;
  ++step_;
  const float t = static_cast<float>(step_) * dt_;
  if (first_phase_duration_ > t) {
    RunFirstPhase(joints, imu);
  } else if (duration_to_default_pos_ > t - first_phase_duration_) {
    RunSecondPhase(joints, imu);
  } else if (!mimic_enabled_ || exit_flag_) {
    HoldDefaultPose(joints, imu);
  } else {
    RunMimicPhase(joints, imu);
  }
}

void StandUpRunner::AfterExit() { spdlog::info("[StandUp] AfterExit"); }

void StandUpRunner::Shutdown() { spdlog::info("[StandUp] Shutdown"); }

void StandUpRunner::UpdateJointIndex(const std::vector<JointState>& joints) {
  bool same = joint_index_built_ && joints.size() == indexed_joint_names_.size();
  for (std::size_t j = 0; same && j < joints.size(); ++j) same = joints[j].name == indexed_joint_names_[j];
  if (same) return;
  joint_index_built_ = true;
  indexed_joint_names_.resize(joints.size());
  for (std::size_t j = 0; j < joints.size(); ++j) indexed_joint_names_[j] = joints[j].name;
  joint_index_.resize(command_joint_names_.size());
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    joint_index_[i] = FindLast(joints, command_joint_names_[i]);
  }
}

StandUpRunner::Measured StandUpRunner::MeasuredAt(const std::vector<JointState>& /*joints*/,
                                                  std::size_t i) const {
  // The tick's joint states are in held_ already (TakeSamples).
  Measured m;
  if (!held_.delivered(i) || !held_.known(i)) return m;
  m.found = true;
  m.q = held_.position(i);
  m.dq = held_.velocity(i);
  return m;
}

void StandUpRunner::ReadMeasured(const std::vector<JointState>& joints) {
  UpdateJointIndex(joints);
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    const Measured m = MeasuredAt(joints, i);
    q_[i] = m.q;
    dq_[i] = m.dq;
  }
}

float StandUpRunner::PhaseKp(std::size_t i) const { return At(kps_, i, kPhaseKpFallback); }
float StandUpRunner::PhaseKd(std::size_t i) const { return At(kds_, i, kPhaseKdFallback); }
float StandUpRunner::MimicKp(std::size_t i) const { return At(mimic_kps_, i, kMimicKpFallback); }
float StandUpRunner::MimicKd(std::size_t i) const { return At(mimic_kds_, i, kMimicKdFallback); }

float StandUpRunner::HoldFallback(std::size_t i) const {
  if (phase2_initialized_) return At(phase2_start_pos_, i, 0.0f);
  return At(initial_pos_, i, 0.0f);
}

void StandUpRunner::LogJointDetail(const std::vector<float>& targets, const std::vector<float>& kps,
                                   const std::vector<float>& kds) const {
  const std::size_t shown = std::min(kDetailJoints, command_joint_names_.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const float effort = kps[i] * (targets[i] - q_[i]) - kds[i] * dq_[i];
    spdlog::debug("  [{}] target={:.3f} current={:.3f} effort={:.2f}", command_joint_names_[i], targets[i],
                  q_[i], effort);
  }
}

void StandUpRunner::RunFirstPhase(const std::vector<JointState>& joints, const ImuState&) {
  const float elapsed = static_cast<float>(step_) * dt_;
  const float progress = elapsed / first_phase_duration_;
  if (step_ % 100 == 1)
    spdlog::info("[StandUp] Phase 1: progress={:.2f}, elapsed={:.2f}s", progress, elapsed);
  ReadMeasured(joints);
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    const int goal = phase1_goal_index_[i];
    if (goal < 0) {
      targets_[i] = 0.0f;
      gains_kp_[i] = 0.0f;
      gains_kd_[i] = 0.0f;
      continue;
    }
    targets_[i] = CubicEase(At(initial_pos_, i, 0.0f), phase1_goals_[goal], elapsed, first_phase_duration_);
    gains_kp_[i] = PhaseKp(i);
    gains_kd_[i] = PhaseKd(i);
  }
  if (step_ % 500 == 1) {
    spdlog::debug("[StandUp] Phase 1 detail (step={}):", step_);
    LogJointDetail(targets_, gains_kp_, gains_kd_);
  }
  PublishCommand(joints, command_joint_names_, targets_, gains_kp_, gains_kd_);
}

void StandUpRunner::RunSecondPhase(const std::vector<JointState>& joints, const ImuState&) {
  const std::size_t n = command_joint_names_.size();
  ReadMeasured(joints);
  if (!phase2_initialized_) {
    phase2_start_pos_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Measured m = MeasuredAt(joints, i);
      phase2_start_pos_[i] = m.found ? m.q : At(initial_pos_, i, 0.0f);
    }
    phase2_initialized_ = true;
    spdlog::debug("[StandUp] Phase 2 initialized: {} joints", n);
  }
  const float elapsed = static_cast<float>(step_) * dt_ - first_phase_duration_;
  const float progress = elapsed / duration_to_default_pos_;
  if (step_ % 100 == 1)
    spdlog::info("[StandUp] Phase 2: progress={:.2f}, elapsed={:.2f}s", progress, elapsed);
  phase2_last_efforts_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float start = phase2_start_pos_[i];
    targets_[i] = CubicEase(start, At(default_pos_, i, start), elapsed, duration_to_default_pos_);
    gains_kp_[i] = PhaseKp(i);
    gains_kd_[i] = PhaseKd(i);
    phase2_last_efforts_[i] = gains_kp_[i] * (targets_[i] - q_[i]) - gains_kd_[i] * dq_[i];
  }
  phase2_last_targets_ = targets_;
  if (step_ % 500 == 1) {
    spdlog::debug("[StandUp] Phase 2 detail (step={}, phase2_elapsed={:.2f}s):", step_, elapsed);
    LogJointDetail(targets_, gains_kp_, gains_kd_);
  }
  PublishCommand(joints, command_joint_names_, targets_, gains_kp_, gains_kd_);
}

void StandUpRunner::HoldDefaultPose(const std::vector<JointState>& joints, const ImuState&) {
  const float now = static_cast<float>(step_) * dt_;
  if (hold_start_time_ < 0.0f) {
    hold_start_time_ = now;
    spdlog::info("[StandUp] Phase 4: Holding default pose for {:.1f}s", hold_duration_);
  }
  const float hold_elapsed = now - hold_start_time_;
  if (hold_elapsed >= hold_duration_) {
    exit_flag_ = true;
    spdlog::info("[StandUp] Phase 4 complete, hold_elapsed={:.2f}s", hold_elapsed);
  }
  if (step_ % 500 == 1)
    spdlog::info("[StandUp] Phase 4: holding, step={}, elapsed={:.2f}s", step_, hold_elapsed);
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    // A joint without a default pose stays where phase 2 left it instead of
    // jumping to 0 at full stiffness.
    targets_[i] = i < default_pos_.size() ? default_pos_[i] : HoldFallback(i);
    gains_kp_[i] = PhaseKp(i);
    gains_kd_[i] = PhaseKd(i);
  }
  PublishCommand(joints, command_joint_names_, targets_, gains_kp_, gains_kd_);
}

void StandUpRunner::PublishCommand(const std::vector<JointState>& joints,
                                   const std::vector<std::string>& names, const std::vector<float>& targets,
                                   const std::vector<float>& kps, const std::vector<float>& kds) {
  if (hal_ == nullptr) return;
  const std::size_t n = names.size();
  if (targets.size() < n || kps.size() < n || kds.size() < n) {
    if (publish_error_count_++ % kErrorLogEvery == 0) {
      spdlog::error("[StandUp] {} targets, {} kps, {} kds for {} joints, nothing staged", targets.size(),
                    kps.size(), kds.size(), n);
    }
    return;
  }
  const bool own_joints = &names == &command_joint_names_;
  if (own_joints) UpdateJointIndex(joints);
  // Without a finite sample there is no effort estimate for the joint.
  if (const int waiting = own_joints ? held_.FirstWaiting() : -1; waiting >= 0) {
    held_.WarnWaiting(&command_joint_names_[static_cast<std::size_t>(waiting)]);
    return;
  }
  commands_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Measured m;
    if (own_joints) {
      m = MeasuredAt(joints, i);
    } else if (const int j = FindLast(joints, names[i]); j >= 0) {
      // Other names have no held sample: a non-finite one stages nothing.
      if (!FiniteSample(joints[j])) {
        held_.WarnWaiting(&names[i]);
        return;
      }
      m = Measured{true, joints[j].position, joints[j].velocity};
    }
    JointCommand& cmd = commands_[i];
    cmd.name = names[i];
    cmd.position = targets[i];
    cmd.velocity = 0.0f;
    cmd.effort = kps[i] * (targets[i] - m.q) - kds[i] * m.dq;
    cmd.kp = kps[i];
    cmd.kd = kds[i];
  }
  order_.Apply(commands_, joints, ordered_);
  hal_->PublishCommands(ordered_);
}

// --- imitation phase ---------------------------------------------------------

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
  trajectory_fps_ = 50.0f;
  MimicTrajectory trajectory = ParseMimicTrajectory(text);
  ref_joint_pos_ = std::move(trajectory.joint_pos);
  ref_joint_vel_ = std::move(trajectory.joint_vel);
  ref_root_quat_ = std::move(trajectory.root_quat);
  num_frames_ = trajectory.num_frames;
  spdlog::info("[StandUp] Trajectory loaded: {} frames, fps={}", num_frames_, trajectory_fps_);
  return num_frames_ > 0;
}

const std::vector<float>& StandUpRunner::BuildMimicObservation(const std::vector<JointState>& joints,
                                                               const ImuState& imu) {
  mimic_obs_.assign(kMimicObsSize, 0.0f);
  held_.TakeImu(imu);
  if (num_frames_ > 0 && frame_index_ >= 0 && frame_index_ < num_frames_) {
    const std::size_t f = static_cast<std::size_t>(frame_index_);
    std::copy_n(ref_joint_pos_.begin() + f * kMimicJoints, kMimicJoints, mimic_obs_.begin() + kObsRefPos);
    std::copy_n(ref_joint_vel_.begin() + f * kMimicJoints, kMimicJoints, mimic_obs_.begin() + kObsRefVel);
    const float* r = ref_root_quat_.data() + f * MimicTrajectory::kQuatValues;
    PutVector3(mimic_obs_, kObsRefGravity, GravityDirection(Quaternion{r[0], r[1], r[2], r[3]}));
  }
  const ImuState& held_imu = held_.imu();
  const Quaternion corrected =
      MountingCorrected(held_imu.orientation, config_.imu_roll_offset, config_.imu_pitch_offset);
  PutVector3(mimic_obs_, kObsGravity, GravityDirection(corrected));
  PutVector3(mimic_obs_, kObsOmega, held_imu.angular_velocity);
  UpdateJointIndex(joints);
  const std::size_t n = std::min(command_joint_names_.size(), static_cast<std::size_t>(kMimicJoints));
  for (std::size_t k = 0; k < n; ++k) {
    const Measured m = MeasuredAt(joints, k);
    mimic_obs_[kObsJointPos + k] = m.q - At(mimic_default_dof_pos_, k, 0.0f);
    mimic_obs_[kObsJointVel + k] = m.dq;
  }
  const std::size_t actions = std::min(last_action_.size(), static_cast<std::size_t>(kMimicJoints));
  std::copy_n(last_action_.begin(), actions, mimic_obs_.begin() + kObsLastAction);
  // The samples are held finite; a term that overflows still must not poison
  // every output of the model.
  for (float& v : mimic_obs_) v = ClampSymmetric(FiniteOrZero(v), kObsClip);
  return mimic_obs_;
}

const std::vector<float>& StandUpRunner::ComputeMimicTarget(const std::vector<float>& action) {
  mimic_target_.resize(kMimicJoints);
  for (std::size_t k = 0; k < static_cast<std::size_t>(kMimicJoints); ++k) {
    mimic_target_[k] = At(mimic_default_dof_pos_, k, 0.0f) + mimic_action_scale_ * At(action, k, 0.0f);
  }
  return mimic_target_;
}

void StandUpRunner::RunMimicPhase(const std::vector<JointState>& joints, const ImuState& imu) {
  if (!mimic_initialized_) {
    SetUpMimic(joints);
    return;
  }
  if (num_frames_ != 0 && frame_index_ >= num_frames_ - 1) {
    spdlog::info("[StandUp] Mimic phase completed");
    exit_flag_ = true;
    HoldDefaultPose(joints, imu);
    return;
  }
  const float elapsed = static_cast<float>(frame_index_) * mimic_dt_;
  const int k = mimic_tick_;
  const int d = policy_decimation_;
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
  const float alpha = static_cast<float>(k % d) / static_cast<float>(d);
  for (std::size_t j = 0; j < n; ++j) {
    const float c = At(policy_target_, j, 0.0f);
    targets_[j] = interpolate ? prev_policy_target_[j] + alpha * (c - prev_policy_target_[j]) : c;
    gains_kp_[j] = MimicKp(j);
    gains_kd_[j] = MimicKd(j);
  }
  ReadMeasured(joints);
  if (step_ % 500 == 1) {
    spdlog::debug("[StandUp] Mimic detail (step={}, frame={}/{}):", step_, frame_index_, num_frames_);
    LogJointDetail(targets_, gains_kp_, gains_kd_);
  }
  PublishCommand(joints, command_joint_names_, targets_, gains_kp_, gains_kd_);
}

void StandUpRunner::MimicPolicyStep(const std::vector<JointState>& joints, const ImuState& imu) {
  const float elapsed = static_cast<float>(frame_index_) * mimic_dt_;
  const std::vector<float>& obs = BuildMimicObservation(joints, imu);
  mimic_output_.clear();
  // Without a measured attitude the model gets no step: the last target stays.
  const bool attitude = held_.imu_known();
  if (attitude) mimic_predictor_->Predict(obs, mimic_output_);
  if (!attitude) {
    held_.WarnWaiting(nullptr);
  } else if (mimic_output_.empty()) {
    // Without an answer the last target is the safest one to keep driving.
    if (inference_error_count_++ % kErrorLogEvery == 0) {
      spdlog::error("[StandUp] Mimic policy gave no output at frame {}, keeping the previous target",
                    frame_index_);
    }
  } else {
    for (float& a : mimic_output_) a = ClampSymmetric(FiniteOrZero(a), kActionClip);
    ComputeMimicTarget(mimic_output_);
    // Only a positive window blends; the ratio stays inside [0, 1] so an odd
    // mimic period cannot extrapolate past the anchor or divide by zero.
    if (transition_window_ > 0.0f && elapsed < transition_window_) {
      const float ratio = std::clamp(elapsed / transition_window_, 0.0f, 1.0f);
      spdlog::debug("[StandUp] Mimic transition blend: frame={} elapsed={:.3f}s ratio={:.3f}", frame_index_,
                    elapsed, ratio);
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
    last_action_ = mimic_output_;
    policy_target_ = mimic_target_;
  }
  if (frame_index_ < num_frames_ - 1) ++frame_index_;
}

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
  if (!(decimation >= 1.0)) decimation = 1.0;
  policy_decimation_ = static_cast<int>(std::min(decimation, kMaxPolicyDecimation));

  last_action_.resize(kMimicJoints, 0.0f);
  policy_target_.resize(kMimicJoints, 0.0f);
  blend_anchor_.resize(kMimicJoints, 0.0f);
  prev_policy_target_.reserve(kMimicJoints);
  mimic_target_.reserve(kMimicJoints);
  mimic_obs_.reserve(kMimicObsSize);
  ReadMeasured(joints);
  ChooseBlendAnchor();
  mimic_initialized_ = true;
  spdlog::info("[StandUp] Mimic phase initialized");

  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    gains_kp_[i] = MimicKp(i);
    gains_kd_[i] = MimicKd(i);
  }
  PublishCommand(joints, command_joint_names_, policy_target_, gains_kp_, gains_kd_);
  spdlog::info("[StandUp] Mimic init: published anchor to prevent drift during loading");
  return true;
}

void StandUpRunner::ChooseBlendAnchor() {
  const std::size_t n = command_joint_names_.size();
  const std::size_t joints = std::min(n, static_cast<std::size_t>(kMimicJoints));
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
      const float tau = At(phase2_last_efforts_, i, 0.0f);
      float anchor = 0.0f;
      const bool invertible = std::fabs(kp) > kMinAnchorKp;
      if (invertible) anchor = q_[i] + (tau + kd * dq_[i]) / kp;
      if (!invertible || !std::isfinite(anchor)) anchor = At(phase2_last_targets_, i, q_[i]);
      set(i, anchor);
    }
    spdlog::info("[StandUp] Mimic transition: back-computed blend anchor ({} joints)", n);
  } else if (!phase2_last_targets_.empty()) {
    const std::size_t count = std::min(phase2_last_targets_.size(), static_cast<std::size_t>(kMimicJoints));
    for (std::size_t i = 0; i < count; ++i) set(i, phase2_last_targets_[i]);
    spdlog::info("[StandUp] Mimic transition start from Phase 2 end target (fallback)");
  } else {
    for (std::size_t i = 0; i < joints; ++i) set(i, q_[i]);
    spdlog::info("[StandUp] Mimic transition start from current joint positions (fallback)");
  }
}

}  // namespace vopa_core
