/*
 * Brings the robot from its pose at activation to a standing pose through timed phases: an ease to
 * a first set of goals, an ease to the default pose, an optional imitation phase and a hold.
 * Configure comes first, then Init, then PreRunOnce, which sets up the held samples that Run
 * depends on. Each Run takes the tick's joint samples into held_, picks the phase from the step
 * count and lets it fill the shared target and gain buffers. PublishCommand turns those buffers
 * into PD commands and hands them to the HAL in joint-state order. When a joint has no finite
 * sample yet, the whole batch is withheld.
 */
#include "runners/stand_up_runner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "core/sample_bounds.h"
#include "core/tick_helpers.h"
#include "inference/onnx_predictor.h"
#include "locomotion/easing.h"
#include "runners/record_checks.h"

namespace vopa_core {
namespace {

// Gains for joints beyond the end of a configured list, one pair for the timed phases and the
// hold, a softer one for the imitation phase; the record check in Configure receives them too.
constexpr float kPhaseKpFallback = 100.0f;
constexpr float kPhaseKdFallback = 10.0f;
constexpr float kMimicKpFallback = 30.0f;
constexpr float kMimicKdFallback = 1.5f;
constexpr std::size_t kDetailJoints = 6;

// Both values must pass, since the effort estimate uses position and velocity together.
bool UsableSample(const JointState& s) { return IsUsableSample(s.position) && IsUsableSample(s.velocity); }

// Index of the last joint state called `name`, or -1; off the tick path.
int FindLast(const std::vector<JointState>& joints, const std::string& name) {
  // Scans to the end on purpose: with a repeated name the last entry wins, as in a map filled in
  // list order.
  int found = -1;
  for (std::size_t j = 0; j < joints.size(); ++j) {
    if (joints[j].name == name) found = static_cast<int>(j);
  }
  return found;
}

}  // namespace

StandUpRunner::StandUpRunner() { spdlog::info("[StandUp] Constructor"); }

StandUpRunner::~StandUpRunner() { spdlog::info("[StandUp] Destructor"); }

// Checks the configuration, copies it into the working members, sizes the tick buffers and loads
// the model and trajectory, so that no file is read during a tick. A failure on the imitation side
// turns that phase off and leaves the others working.
void StandUpRunner::Configure(const RunnerConfig& config) {
  config_ = config;
  spdlog::info("[StandUp] Configure start");
  // The numbers the phases and their commands use; a phase of length 0 is
  // skipped, so only a negative or non-finite one is refused.
  const RunnerConfig defaults;
  // The checks receive pointers into config_, so the copies below must come after them. The result
  // is kept because PublishCommand stages nothing when the joint list was refused.
  joints_listed_ = CheckRecord(
      "[StandUp]",
      {Period("dt", &config_.dt, defaults.dt),
       NonNegative("first_phase_duration", &config_.first_phase_duration, defaults.first_phase_duration),
       NonNegative("duration_to_default_pos", &config_.duration_to_default_pos,
                   defaults.duration_to_default_pos),
       Gains("kps", &config_.stand_up_kps, kPhaseKpFallback),
       Gains("kds", &config_.stand_up_kds, kPhaseKdFallback),
       Period("mimic.dt", &config_.mimic_dt, defaults.mimic_dt),
       NonNegative("mimic.transition_window", &config_.mimic_transition_window,
                   defaults.mimic_transition_window),
       Gains("mimic.kps", &config_.mimic_kps, kMimicKpFallback),
       Gains("mimic.kds", &config_.mimic_kds, kMimicKdFallback), Joints("action_seq", &config_.action_seq)});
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
  // Here -1 marks a joint without a phase-1 goal. For joints A, B, C with goals for A and C the
  // indices are 0, -1, 1 and phase1_goals_ holds two values.
  phase1_goal_index_.assign(n, -1);
  phase1_goals_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = first_phase_joint_pos_.find(command_joint_names_[i]);
    if (it == first_phase_joint_pos_.end()) continue;
    phase1_goal_index_[i] = static_cast<int>(phase1_goals_.size());
    phase1_goals_.push_back(it->second);
  }
  // The phases index these buffers by command joint without checking, so their size must stay that
  // of command_joint_names_.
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
      // The predictor object stays in place even if loading fails; mimic_enabled_, not the
      // pointer, tells Run whether the phase may start.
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
  // Without the imitation phase to blend from the measured pose, skipping
  // phase 2 would send the default pose in one tick.
  if (!mimic_enabled_) {
    // Stricter than the first check, which lets a duration of 0 through. It has to follow the
    // loading above, because a failed load also clears mimic_enabled_.
    CheckRecord("[StandUp]", {Period("duration_to_default_pos", &config_.duration_to_default_pos,
                                     defaults.duration_to_default_pos)});
    // Copied a second time, as the check may have replaced the value since the first copy.
    duration_to_default_pos_ = config_.duration_to_default_pos;
  }
  spdlog::info("[StandUp] Configure complete");
}

// Takes the HAL pointer and restarts the phase clock; Configure must have run, since the joint
// count and dt come from it. With a null HAL it returns before dt_ and the counters are set, and
// PublishCommand then stages nothing.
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
  // Configure has held dt to a finite positive period.
  dt_ = config_.dt;
  spdlog::debug("[StandUp] dt = {:.4f}s", dt_);
  // Run increments before use, so the first active tick is step 1 at time dt_, not 0.
  step_ = 0;
  phase2_initialized_ = false;
  exit_flag_ = false;
}

// Binds the command joints to this activation's joint-state list and tries to capture the starting
// pose. The two resets must come before TakeSamples, which fills what they set up.
void StandUpRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState&) {
  spdlog::info("[StandUp] PreRunOnce, capturing initial positions");
  slots_.Reset(command_joint_names_, joints.size());
  held_.Reset(command_joint_names_.size());
  TakeSamples(joints);
  initial_pos_.assign(command_joint_names_.size(), 0.0f);
  // Tracks per joint whether its starting position has been taken, so the capture can be completed
  // over several ticks.
  initial_known_.assign(command_joint_names_.size(), 0);
  // A joint without a joint state has no pose to start from: the phases wait
  // for its first sample as for a non-finite one.
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    if (held_.delivered(i)) continue;
    spdlog::warn("[StandUp] Joint '{}' not found in state, waiting for its first sample",
                 command_joint_names_[i]);
  }
  // May be false here; Run then repeats the capture on every tick until it succeeds.
  initial_pose_ready_ = CaptureInitialPose();
  // The re-sort learns the joint-state order of the batch here, so that the
  // first tick allocates nothing for it.
  for (std::size_t i = 0; i < commands_.size() && i < command_joint_names_.size(); ++i)
    commands_[i].name = command_joint_names_[i];
  // The result is not published: the robot gets no command before the first Run.
  order_.Apply(commands_, joints, ordered_);
}

// Fills in the joints still lacking a starting position and returns true once none is left. A
// joint keeps its first finite position: if one sample arrives ten ticks late, the others still
// start from what they read at activation.
bool StandUpRunner::CaptureInitialPose() {
  int waiting = -1;
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    if (initial_known_[i]) continue;
    if (!held_.known(i)) {
      // Remembers the first waiting joint for the warning; the loop goes on so that the remaining
      // joints are captured on this tick.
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

// Update must precede TakeJoints, since it refreshes the index that tells where each command joint
// sits in this tick's list.
void StandUpRunner::TakeSamples(const std::vector<JointState>& joints) {
  slots_.Update(joints);
  held_.TakeJoints(joints, slots_.index());
  held_.WarnReplaced();
}

// One control tick: takes the samples, waits for a complete starting pose, then runs exactly one
// phase.
void StandUpRunner::Run(const std::vector<JointState>& joints, const ImuState& imu) {
  TakeSamples(joints);
  // The phases start on the tick that completes the activation pose.
  if (!initial_pose_ready_ && !(initial_pose_ready_ = CaptureInitialPose())) return;
  // Counted only once the pose is complete, so waiting for a late joint does not use up phase
  // time.
  ++step_;
  const float t = static_cast<float>(step_) * dt_;
  // Strict comparisons skip a phase of length 0, which also keeps its duration from being a
  // divisor. With phases of 2 s and 3 s and a tick of 0.5 s, step 3 (1.5 s) is in phase 1, steps 4
  // to 9 are in phase 2, and step 10 (5 s) goes on to the mimic phase or the hold.
  if (first_phase_duration_ > t) {
    RunFirstPhase(joints, imu);
  } else if (duration_to_default_pos_ > t - first_phase_duration_) {
    RunSecondPhase(joints, imu);
  } else if (!mimic_enabled_ || exit_flag_) {
    // Also the path after the imitation phase has finished, since that sets exit_flag_.
    HoldDefaultPose(joints, imu);
  } else {
    RunMimicPhase(joints, imu);
  }
}

void StandUpRunner::AfterExit() { spdlog::info("[StandUp] AfterExit"); }

void StandUpRunner::Shutdown() { spdlog::info("[StandUp] Shutdown"); }

// The index counts command joints, not places in the joint-state list. A joint that has never had
// a finite sample comes back without found set.
StandUpRunner::Measured StandUpRunner::MeasuredAt(const std::vector<JointState>& /*joints*/,
                                                  std::size_t i) const {
  // The tick's joint states are in held_ already (TakeSamples); a joint
  // without a joint state this tick reads as its last finite sample.
  Measured m;
  if (!held_.known(i)) return m;
  m.found = true;
  m.q = held_.position(i);
  m.dq = held_.velocity(i);
  return m;
}

// Copies the held samples into q_ and dq_, which the effort estimates, the detail log and the
// mimic anchor read; call it before any of them.
void StandUpRunner::ReadMeasured(const std::vector<JointState>& joints) {
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    const Measured m = MeasuredAt(joints, i);
    q_[i] = m.q;
    dq_[i] = m.dq;
  }
}

// Falls back joint by joint: with three configured kps, joint 3 gets 100 while joints 0 to 2 keep
// theirs.
float StandUpRunner::PhaseKp(std::size_t i) const { return ValueOr(kps_, i, kPhaseKpFallback); }
float StandUpRunner::PhaseKd(std::size_t i) const { return ValueOr(kds_, i, kPhaseKdFallback); }
float StandUpRunner::MimicKp(std::size_t i) const { return ValueOr(mimic_kps_, i, kMimicKpFallback); }
float StandUpRunner::MimicKd(std::size_t i) const { return ValueOr(mimic_kds_, i, kMimicKdFallback); }

// The pose for a joint without a default position. Phase 2 holds such a joint at its own start
// position, so that is where it still is; if phase 2 was skipped, the activation pose serves.
float StandUpRunner::HoldFallback(std::size_t i) const {
  if (phase2_initialized_) return ValueOr(phase2_start_pos_, i, 0.0f);
  return ValueOr(initial_pos_, i, 0.0f);
}

// Expects q_ and dq_ to be current and all three lists to cover the joints shown, at most six.
void StandUpRunner::LogJointDetail(const std::vector<float>& targets, const std::vector<float>& kps,
                                   const std::vector<float>& kds) const {
  const std::size_t shown = std::min(kDetailJoints, command_joint_names_.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const float effort = kps[i] * (targets[i] - q_[i]) - kds[i] * dq_[i];
    spdlog::debug("  [{}] target={:.3f} current={:.3f} effort={:.2f}", command_joint_names_[i], targets[i],
                  q_[i], effort);
  }
}

// Eases each joint that has a goal from its activation position to that goal over the first phase.
void StandUpRunner::RunFirstPhase(const std::vector<JointState>& joints, const ImuState&) {
  const float elapsed = static_cast<float>(step_) * dt_;
  const float progress = elapsed / first_phase_duration_;
  if (step_ % 100 == 1)
    spdlog::info("[StandUp] Phase 1: progress={:.2f}, elapsed={:.2f}s", progress, elapsed);
  ReadMeasured(joints);
  for (std::size_t i = 0; i < command_joint_names_.size(); ++i) {
    const int goal = phase1_goal_index_[i];
    if (goal < 0) {
      // Zero gains make the effort 0 as well, so the joint is left without drive and the target of
      // 0 pulls it nowhere.
      targets_[i] = 0.0f;
      gains_kp_[i] = 0.0f;
      gains_kd_[i] = 0.0f;
      continue;
    }
    // Starts from the captured pose and not from the current reading, so tracking errors do not
    // bend the path.
    targets_[i] =
        CubicEase(ValueOr(initial_pos_, i, 0.0f), phase1_goals_[goal], elapsed, first_phase_duration_);
    gains_kp_[i] = PhaseKp(i);
    gains_kd_[i] = PhaseKd(i);
  }
  if (step_ % 500 == 1) {
    spdlog::debug("[StandUp] Phase 1 detail (step={}):", step_);
    LogJointDetail(targets_, gains_kp_, gains_kd_);
  }
  PublishCommand(joints, command_joint_names_, targets_, gains_kp_, gains_kd_);
}

// Eases every joint to the default pose and records what it commanded, for the hand-over to the
// imitation phase.
void StandUpRunner::RunSecondPhase(const std::vector<JointState>& joints, const ImuState&) {
  const std::size_t n = command_joint_names_.size();
  ReadMeasured(joints);
  // The start is captured once, on the first tick of the phase, from the measured pose: a joint
  // that fell short of its phase-1 goal begins where it really is instead of jumping.
  if (!phase2_initialized_) {
    phase2_start_pos_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Measured m = MeasuredAt(joints, i);
      phase2_start_pos_[i] = m.found ? m.q : ValueOr(initial_pos_, i, 0.0f);
    }
    phase2_initialized_ = true;
    spdlog::debug("[StandUp] Phase 2 initialized: {} joints", n);
  }
  // Time since phase 1 ended: with a tick of 0.5 s and a first phase of 2 s, step 5 gives 0.5 s.
  const float elapsed = static_cast<float>(step_) * dt_ - first_phase_duration_;
  const float progress = elapsed / duration_to_default_pos_;
  if (step_ % 100 == 1)
    spdlog::info("[StandUp] Phase 2: progress={:.2f}, elapsed={:.2f}s", progress, elapsed);
  phase2_last_efforts_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float start = phase2_start_pos_[i];
    // A joint without a default position gets its start as the goal and so stays in place.
    targets_[i] = CubicEase(start, ValueOr(default_pos_, i, start), elapsed, duration_to_default_pos_);
    gains_kp_[i] = PhaseKp(i);
    gains_kd_[i] = PhaseKd(i);
    // The same PD formula as in PublishCommand. Stored on every tick, so the values of the last
    // phase-2 tick are there when ChooseBlendAnchor needs them.
    phase2_last_efforts_[i] = gains_kp_[i] * (targets_[i] - q_[i]) - gains_kd_[i] * dq_[i];
  }
  phase2_last_targets_ = targets_;
  if (step_ % 500 == 1) {
    spdlog::debug("[StandUp] Phase 2 detail (step={}, phase2_elapsed={:.2f}s):", step_, elapsed);
    LogJointDetail(targets_, gains_kp_, gains_kd_);
  }
  PublishCommand(joints, command_joint_names_, targets_, gains_kp_, gains_kd_);
}

// Commands the default pose with the phase gains and times the hold from its first tick. It is
// both the end of the sequence without imitation and the state after it.
void StandUpRunner::HoldDefaultPose(const std::vector<JointState>& joints, const ImuState&) {
  const float now = static_cast<float>(step_) * dt_;
  // A negative start time means that the hold has not begun.
  if (hold_start_time_ < 0.0f) {
    hold_start_time_ = now;
    spdlog::info("[StandUp] Phase 4: Holding default pose for {:.1f}s", hold_duration_);
  }
  const float hold_elapsed = now - hold_start_time_;
  if (hold_elapsed >= hold_duration_) {
    // Setting the flag does not stop the commands: the pose is still published below, and Run
    // keeps coming back here.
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

// Builds one PD command per name and hands the batch to the HAL. The batch is all or nothing:
// short lists or an unusable sample end the call before anything is published.
void StandUpRunner::PublishCommand(const std::vector<JointState>& joints,
                                   const std::vector<std::string>& names, const std::vector<float>& targets,
                                   const std::vector<float>& kps, const std::vector<float>& kds) {
  if (hal_ == nullptr || !joints_listed_) return;
  const std::size_t n = names.size();
  // Longer lists are accepted and their surplus ignored; a shorter one would be read past its end
  // in the loop below.
  if (targets.size() < n || kps.size() < n || kds.size() < n) {
    if (EveryNth(publish_error_logs_, kErrorLogEvery)) {
      spdlog::error("[StandUp] {} targets, {} kps, {} kds for {} joints, nothing staged", targets.size(),
                    kps.size(), kds.size(), n);
    }
    return;
  }
  // Compares addresses, not contents. The runner's own list reads the held samples by index, while
  // another vector, even an equal copy, is looked up by name in this tick's joint states.
  const bool own_joints = &names == &command_joint_names_;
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
      if (!UsableSample(joints[j])) {
        held_.WarnWaiting(&names[i]);
        // Leaves commands_ partly rewritten, which does no harm because it is rebuilt on each call
        // and nothing has been published.
        return;
      }
      m = Measured{true, joints[j].position, joints[j].velocity};
    }
    JointCommand& cmd = commands_[i];
    cmd.name = names[i];
    cmd.position = targets[i];
    cmd.velocity = 0.0f;
    // PD effort toward the target at zero velocity: with kp 100, kd 10, target 0.5, position 0.4
    // and velocity 0.2 it is 10 - 2 = 8.
    cmd.effort = kps[i] * (targets[i] - m.q) - kds[i] * m.dq;
    cmd.kp = kps[i];
    cmd.kd = kds[i];
  }
  // The commands are built in the order of names; the HAL receives them sorted to the joint-state
  // order.
  order_.Apply(commands_, joints, ordered_);
  hal_->PublishCommands(ordered_);
}

}  // namespace vopa_core
