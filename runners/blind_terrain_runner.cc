#include "runners/blind_terrain_runner.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/tick_helpers.h"
#include "locomotion/action_target.h"
#include "locomotion/attitude.h"
#include "locomotion/observation_writer.h"
#include "locomotion/shoulder_swing.h"
#include "runners/joint_list_check.h"

namespace vopa_core {
namespace {

const char* DriftModeWord(int32_t mode) {
  switch (static_cast<DriftMode>(mode)) {
    case DriftMode::kXOnly:
      return "x_only";
    case DriftMode::kYOnly:
      return "y_only";
    case DriftMode::kSkip:
      break;
  }
  return "skip";
}

// The standing-still test of the gait phase: command below 0.2 on every
// axis and at most 0.1 rad of combined roll and pitch.
constexpr float kStillCommand = 0.2f;
constexpr float kStillTilt = 0.1f;
constexpr float kSeed[4] = {1.0f, 0.0f, -1.0f, 0.0f};

// Characters of a value list in the "[ProcessActions]" lines: with the rest
// of the line and the log pattern they stay within spdlog's 250-character
// inline buffer. 20 actions or 22 targets of the usual sizes fit.
constexpr std::size_t kLoggedActionChars = 150;
constexpr std::size_t kLoggedListChars = 170;

// Appends "%.3f " per value while the list fits in `budget` characters; a
// list cut short ends in "...".
template <typename Buffer>
void AppendLoggedValues(Buffer& out, const float* values, std::size_t n, std::size_t budget) {
  for (std::size_t i = 0; i < n; ++i) {
    char item[32];
    const auto r = fmt::format_to_n(item, sizeof(item), "{:.3f} ", values[i]);
    const std::size_t len = std::min(r.size, sizeof(item));
    if (out.size() + len > budget - 3) {
      static constexpr char kCut[] = "...";
      out.append(kCut, kCut + 3);
      return;
    }
    out.append(item, item + len);
  }
}

}  // namespace

BlindTerrainRunner::LogCounters BlindTerrainRunner::log_counters_;

BlindTerrainRunner::BlindTerrainRunner() : gravity_torques_(kBodyJointCount, 0.0f) {}

BlindTerrainRunner::~BlindTerrainRunner() = default;

void BlindTerrainRunner::Configure(const RunnerConfig& config) {
  RlRunnerBase::Configure(config);
  walking_.Configure("[BlindTerrain]", CommandShapingOptions::FromConfig(config_, false),
                     MakeStandWalkGateOptions(config_, GateVariant::kBlindTerrain),
                     VelocityDriftOptions::BlindTerrain(), YawDriftOptions::FromConfig(config_));
  gait_ranges_ = ResolveTerrainGaitRanges(config_.gait, "[BlindTerrain]");
  joint_lists_match_ = SeqBeginsWithActionSeq(config_.seq, config_.action_seq, "[BlindTerrain]");

  // Every seq joint is commanded, and a policy may have more outputs than
  // there are action_seq joints: the targets cover both.
  const std::size_t n_seq = config_.seq.size();
  target_pos_.resize(std::max({target_pos_.size(), action_buf_.size(), n_seq}), 0.0f);

  gc_joints_ = MakeArmGcJoints(n_seq, config_.robot, gc_arm_joints_, config_.tau_clip);
  commands_.assign(n_seq, JointCommand{});
  for (std::size_t i = 0; i < n_seq; ++i) commands_[i].name = config_.seq[i];
  ordered_commands_.reserve(n_seq);
  seq_pos_.reserve(n_seq);
  seq_vel_.reserve(n_seq);
  risk_index_.assign(config_.risk_protection_joints.size(), -1);
}

void BlindTerrainRunner::Init(HalInterface* hal) {
  RlRunnerBase::Init(hal);
  const RunnerConfig& c = config_;
  const std::size_t n_a = c.action_seq.size();
  const bool gravity = c.obs_index_imu_gravity >= 0;
  const bool phase = c.obs_index_cpg >= 0;
  CheckObservationLayout("[BlindTerrain]",
                         {{"imu_omega", c.obs_index_imu_omega, 3},
                          {"imu_gravity", gravity ? c.obs_index_imu_gravity : 0, gravity ? 3u : 0u},
                          {"command", c.obs_index_command, 3},
                          {"pos", c.obs_index_pos, n_a},
                          {"vel", c.obs_index_vel, n_a},
                          {"action", c.obs_index_action, action_buf_.size()},
                          {"cpg", phase ? c.obs_index_cpg : 0, phase ? 2u : 0u}},
                         obs_.size());
}

void BlindTerrainRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) {
  RlRunnerBase::PreRunOnce(joints, imu);
  const std::vector<RiskProtectionJoint>& risk = config_.risk_protection_joints;
  for (std::size_t j = 0; j < risk.size() && j < risk_index_.size(); ++j) {
    const auto it = joint_index_.find(risk[j].name);
    risk_index_[j] = it == joint_index_.end() ? -1 : it->second;
  }
  // The batch order is learned here, so that no policy tick allocates for it.
  joint_order_.Apply(commands_, last_joints_, ordered_commands_);
}

const std::vector<std::string>& BlindTerrainRunner::CommandedJoints() const {
  // Every seq joint is commanded; with lists that do not match, only the
  // action_seq joints are held at the activation.
  return joint_lists_match_ ? config_.seq : config_.action_seq;
}

// --- command shaping -------------------------------------------------------

void BlindTerrainRunner::UpdateVelocityCommand(float dt) {
  walking_.Shape(hal_ != nullptr ? hal_->GetVelocityCommand() : VelocityCommand{});
  walking_.RateLimit(dt);

  // No corrections while the activation blend still runs.
  if (!blend_enabled_) {
    if (drift_enabled_ && walking_.velocity_estimate_valid()) ApplyVelocityDriftCorrection();
    if (config_.yaw_drift_enable) {
      const float heading =
          CorrectedEuler(last_imu_.orientation, config_.imu_roll_offset, config_.imu_pitch_offset).yaw;
      ApplyYawDriftCorrection(heading, walking_.target_cmd.yaw_rate, last_imu_.angular_velocity.z,
                              walking_.policy_cmd.yaw_rate);
    }
  }

  const VelocityCommand& policy_cmd = walking_.policy_cmd;
  const GaitTiming timing =
      TerrainGaitTiming(policy_cmd.forward, policy_cmd.lateral, policy_cmd.yaw_rate, gait_ranges_);
  cpg_.beta = timing.beta;
  cpg_.t = timing.t;
  UpdateCpgStepByFootAlignAndBalance(last_joints_, last_imu_);
}

// --- gait gate -------------------------------------------------------------

void BlindTerrainRunner::UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& /*joints*/,
                                                            const ImuState& imu) {
  if (EveryNth(log_counters_.fk_warning, 100)) {
    spdlog::warn("[CPG] FK not available, using simplified foot alignment logic");
  }
  const Euler e = CorrectedEuler(imu.orientation, config_.imu_roll_offset, config_.imu_pitch_offset);
  const StandWalkGateResult r = walking_.StepGate(e.roll, e.pitch, AnkleHipPositions{}, cpg_);
  if (r.event == GateEvent::kStandToWalk)
    spdlog::info("[BlindTerrain] Stand→Walk: step_left={}", r.seed > 0.0f);
  if (r.event == GateEvent::kWalkToStand) spdlog::info("[BlindTerrain] Walk→Stand");
  if (EveryNth(log_counters_.cpg_status, 50)) {
    const float* q = cpg_.x_last;
    const VelocityCommand& gait_cmd = walking_.gait_cmd;
    spdlog::info(
        "[CPG] stand={} need_stand={} q=[{:.3f},{:.3f},{:.3f},{:.3f}] smooth_cmd=[{:.3f},{:.3f},{:.3f}] vel_norm={:.3f} sp_target=[{:.4f},{:.4f}]",
        cpg_.stand, cpg_.need_stand, q[0], q[1], q[2], q[3], gait_cmd.forward, gait_cmd.lateral,
        gait_cmd.yaw_rate, r.command_norm, ValueOr(target_pos_, kLeftShoulderPitchJoint, 0.0f),
        ValueOr(target_pos_, kRightShoulderPitchJoint, 0.0f));
  }
}

// --- observation and actions -----------------------------------------------

void BlindTerrainRunner::BuildObservation(const std::vector<JointState>& joints, const ImuState& imu) {
  const RunnerConfig& c = config_;
  ObservationWriter w(obs_);
  const Quaternion q = MountingCorrected(imu.orientation, c.imu_roll_offset, c.imu_pitch_offset);
  const ImuState::Vector3& omega = imu.angular_velocity;
  w.Put(c.obs_index_imu_omega, {omega.x, omega.y, omega.z}, c.obs_scale_ang_vel);
  if (c.obs_index_imu_gravity >= 0) {
    const ImuState::Vector3 g = ProjectedGravity(q);
    w.Put(c.obs_index_imu_gravity, {g.x, g.y, g.z});
  }
  const VelocityCommand& policy_cmd = walking_.policy_cmd;
  w.Put(c.obs_index_command,
        {policy_cmd.forward * c.obs_scale_lin_vel, policy_cmd.lateral * c.obs_scale_lin_vel,
         policy_cmd.yaw_rate * c.obs_scale_ang_vel});

  // One entry per action_seq joint, read from the first that many seq
  // joints; entries past the seq list stay 0.
  ExtractJointData(joints, seq_pos_, seq_vel_);
  const std::size_t n_read = std::min(c.action_seq.size(), seq_pos_.size());
  for (std::size_t i = 0; i < n_read; ++i) {
    w.PutTailAt(c.obs_index_pos, i,
                (seq_pos_[i] - ValueOr(c.robot.default_dof_pos, i, 0.0f)) * c.obs_scale_dof_pos);
  }
  w.PutTail(c.obs_index_vel, seq_vel_.data(), n_read, c.obs_scale_dof_vel);
  w.PutTail(c.obs_index_action, action_buf_.data(), action_buf_.size());

  // Gait phase. Standing still, the oscillators are held at the seed the
  // policy was trained to start from and the phase reads 0.5, 0.5; the
  // oscillator state does not depend on whether the slot is observed.
  const Euler e = EulerFromQuaternion(q);
  const VelocityCommand& gait_cmd = walking_.gait_cmd;
  const bool still = std::fabs(gait_cmd.forward) < kStillCommand &&
                     std::fabs(gait_cmd.lateral) < kStillCommand &&
                     std::fabs(gait_cmd.yaw_rate) < kStillCommand && cpg_.stand && cpg_.need_stand &&
                     std::fabs(e.pitch) + std::fabs(e.roll) <= kStillTilt;
  float phase[2] = {0.5f, 0.5f};
  if (still) {
    for (int i = 0; i < 4; ++i) {
      cpg_.x[i] = kSeed[i];
      cpg_.x_last[i] = kSeed[i];
      cpg_.x_dot[i] = 0.0f;
    }
  } else {
    phase[0] = std::atan2(cpg_.x[1], cpg_.x[0]) / CPG::kPi;
    phase[1] = std::atan2(cpg_.x[3], cpg_.x[2]) / CPG::kPi;
  }
  if (c.obs_index_cpg >= 0 && static_cast<std::size_t>(c.obs_index_cpg) + 1 < obs_.size()) {
    w.Put(c.obs_index_cpg, {phase[0], phase[1]});
  }
  w.Clip(c.obs_clip);

  if (w.misfits() > 0 && !obs_layout_warned_) {
    obs_layout_warned_ = true;
    spdlog::warn(
        "[BlindTerrain] Observation layout does not fit the {} observation values: {} entries dropped",
        obs_.size(), w.misfits());
  }
}

void BlindTerrainRunner::ProcessRawModelOutput(const std::vector<float>& output) {
  // A model without the estimate outputs will not grow them later.
  if (drift_enabled_ && walking_.UpdateVelocityEstimate(output) == VelocityEstimateResult::kMissingIndex)
    drift_enabled_ = false;
}

void BlindTerrainRunner::ProcessActions(const std::vector<JointState>& /*joints*/, const ImuState& /*imu*/) {
  if (!joint_lists_match_) return;
  const RunnerConfig& c = config_;
  const std::vector<float>& defaults = c.robot.default_dof_pos;
  const float r = ComputeTransitionRatio();
  // Configure sized target_pos_ for every action and every seq joint.
  const std::size_t n = std::min(action_buf_.size(), target_pos_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float def = ValueOr(defaults, i, 0.0f);
    target_pos_[i] = ActionTarget(def, ValueOr(c.action_scale, i, 1.0f), ValueOr(pre_target_pos_, i, def),
                                  action_buf_[i], r);
  }
  // The joints beyond the policy's outputs and the swinging shoulders take
  // targets of the runner's own, which blend in from the activation pose like
  // the policy's: at r = 0 every joint is held where it stood.
  const auto own_target = [&](std::size_t i, float goal) {
    target_pos_[i] = BlendedTarget(ValueOr(pre_target_pos_, i, goal), goal, r);
  };
  const std::size_t n_seq = std::min(c.seq.size(), target_pos_.size());
  for (std::size_t i = n; i < n_seq; ++i) own_target(i, ValueOr(defaults, i, 0.0f));
  if (EveryNth(log_counters_.process_actions, 50)) LogProcessActions(r);

  // Shoulder swing about the default of joint 14, with the phase offset.
  const VelocityCommand& gait_cmd = walking_.gait_cmd;
  const float k = ShoulderPitchCmdScale(gait_cmd.forward, gait_cmd.lateral, gait_cmd.yaw_rate,
                                        c.shoulder_pitch_cmd_full_scale, c.shoulder_pitch_cmd_scale_weights);
  const float d = ValueOr(defaults, kLeftShoulderPitchJoint, 0.0f);
  SwingPhaseOptions phase_options;
  phase_options.shifted = true;
  phase_options.phase_offset = c.arm_phase_offset;
  const SwingTargets swing = ComputeSwingTargets(d, k, ComputeSwingPhases(cpg_.x_last, phase_options));
  if (target_pos_.size() > static_cast<std::size_t>(kLeftShoulderPitchJoint))
    own_target(kLeftShoulderPitchJoint, swing.left);
  if (target_pos_.size() > static_cast<std::size_t>(kRightShoulderPitchJoint))
    own_target(kRightShoulderPitchJoint, swing.right);
  if (EveryNth(log_counters_.shoulder_pitch, 50)) LogShoulderPitch(k, d, swing.left, swing.right);

  ApplyRiskProtectionTargetBlend();
  ComputeGravityCompensation();
  PublishPdCommandsWithArmGravityCompensation();
}

void BlindTerrainRunner::LogProcessActions(float ratio) const {
  // Two lines, each list bounded, so that neither outgrows the logger's
  // inline buffer (a longer line would allocate on the control tick).
  fmt::basic_memory_buffer<char, kLoggedListChars + 8> actions;
  AppendLoggedValues(actions, action_buf_.data(), action_buf_.size(), kLoggedActionChars);
  spdlog::info("[ProcessActions] ratio={:.3f} step={} action=[{}]", ratio, step_,
               fmt::string_view(actions.data(), actions.size()));
  fmt::basic_memory_buffer<char, kLoggedListChars + 8> targets;
  const std::size_t n = std::min(config_.seq.size(), target_pos_.size());
  AppendLoggedValues(targets, target_pos_.data(), n, kLoggedListChars);
  spdlog::info("[ProcessActions] target_pos=[{}]", fmt::string_view(targets.data(), targets.size()));
}

void BlindTerrainRunner::LogShoulderPitch(float scale, float default_pos, float left, float right) const {
  const std::vector<float>& f = config_.shoulder_pitch_cmd_full_scale;
  const bool listed = f.size() >= 3;
  spdlog::info(
      "[ShoulderPitch] smooth_cmd=[{:.3f},{:.3f},{:.3f}] scale={:.3f} default={:.3f} left={:.3f} right={:.3f} phase_offset={:.3f} full_scale=[{:.2f},{:.2f},{:.2f}]",
      walking_.gait_cmd.forward, walking_.gait_cmd.lateral, walking_.gait_cmd.yaw_rate, scale, default_pos,
      left, right, config_.arm_phase_offset, listed ? f[0] : -1.0f, listed ? f[1] : -1.0f,
      listed ? f[2] : -1.0f);
}

// --- risk protection -------------------------------------------------------

float BlindTerrainRunner::GetRiskProtectionWeight() const {
  // The posture guard that would grade the risk is not part of this build:
  // the weight is 0 and enabling the feature only reports that.
  if (config_.risk_protection_enable && !config_.risk_protection_joints.empty()) {
    spdlog::debug("[RiskProtection] feature enabled but BodyPostureGuardState API not available");
  }
  return 0.0f;
}

void BlindTerrainRunner::ApplyRiskProtectionTargetBlend() {
  const float w = GetRiskProtectionWeight();
  if (!(w > 0.0f)) return;
  const std::vector<RiskProtectionJoint>& risk = config_.risk_protection_joints;
  for (std::size_t j = 0; j < risk.size() && j < risk_index_.size(); ++j) {
    const int k = risk_index_[j];
    if (k < 0 || static_cast<std::size_t>(k) >= target_pos_.size()) continue;
    float& target = target_pos_[static_cast<std::size_t>(k)];
    target = (1.0f - w) * target + w * risk[j].position;
  }
}

// --- gravity compensation --------------------------------------------------

void BlindTerrainRunner::ComputeGravityCompensation() {
  ExtractJointData(last_joints_, seq_pos_, seq_vel_);
  body_positions_.fill(0.0f);
  std::copy_n(seq_pos_.begin(), std::min(seq_pos_.size(), kBodyJointCount), body_positions_.begin());
  // Unscaled here: gravity_comp_scale applies to the feed-forward only.
  ComputeGravityTorques(last_imu_.orientation, body_positions_, 1.0f, body_torques_);
  std::copy(body_torques_.begin(), body_torques_.end(), gravity_torques_.begin());
}

void BlindTerrainRunner::PublishPdCommandsWithArmGravityCompensation() {
  // seq_pos_ and seq_vel_ hold this tick's measured state (read by
  // ComputeGravityCompensation).
  FillArmGcCommands(gc_joints_, target_pos_, seq_pos_, seq_vel_, gravity_torques_.data(),
                    gravity_torques_.size(), config_.gravity_comp_scale, commands_);
  joint_order_.Apply(commands_, last_joints_, ordered_commands_);
  if (hal_ != nullptr) hal_->PublishCommands(ordered_commands_);
}

// --- drift corrections -----------------------------------------------------

void BlindTerrainRunner::ApplyVelocityDriftCorrection() {
  const VelocityDriftResult r = walking_.CorrectVelocityDrift(config_.policy_dt);
  const std::array<float, 2>& est = walking_.velocity_estimate();
  const int32_t mode = static_cast<int32_t>(r.mode);
  const bool changed = mode != drift_mode_;
  drift_mode_ = mode;
  if (changed || step_ % 50 == 0) {
    spdlog::debug(
        "[VelocityDrift] mode={} changed={} est_vx={:.4f} est_vy={:.4f} err_x={:.4f} err_y={:.4f} corr_x={:.4f} corr_y={:.4f} cmd_x={:.4f} cmd_y={:.4f}",
        DriftModeWord(mode), changed, est[0], est[1], r.err_x, r.err_y, r.corr_x, r.corr_y,
        walking_.smoothed_cmd.forward, walking_.smoothed_cmd.lateral);
  }
}

void BlindTerrainRunner::ApplyYawDriftCorrection(float current_yaw, float cmd_yaw, float omega, float& yaw) {
  const YawDriftResult r = walking_.CorrectYawDrift(current_yaw, cmd_yaw, omega, yaw);
  // A negative interval counts as its magnitude, 0 writes nothing.
  const long long interval = std::llabs(static_cast<long long>(config_.yaw_drift_log_interval));
  if (!config_.yaw_drift_log_enable || interval == 0 || step_ % interval != 0) return;
  if (r.action == YawDriftAction::kCorrected) {
    spdlog::debug("[YawDrift] ref={:.4f} current={:.4f} drift={:.4f} yaw_rate={:.4f} corr={:.4f}",
                  walking_.yaw_ref(), current_yaw, r.drift, omega, r.correction);
  } else if (r.action == YawDriftAction::kReset) {
    spdlog::info("[YawDrift] drift={:.4f} too large, reset yaw_ref", r.drift);
  }
}

}  // namespace vopa_core
