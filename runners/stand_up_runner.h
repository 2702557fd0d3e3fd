// StandUpRunner: the scripted posture routine that brings the robot from lying
// on the ground to standing, run before walking.
//
// Timed phases, one batch of PD commands staged every control tick:
//   1. the joints listed in `first_phase_joint_pos` ease from the pose found
//      at activation to their listed targets; every other joint is limp;
//   2. every command joint eases from the pose found when phase 2 begins to
//      `default_pos`;
//   3. the imitation ("mimic") phase, when configured: an ONNX policy follows
//      a recorded reference trajectory, starting from an anchor that continues
//      phase 2's effort under the mimic gains and blending into the policy's
//      targets; or, without it, a 1.0 s hold of the default pose ("Phase 4").
// When the mimic phase or the hold completes, the runner is done and names
// "walk_run" as the next action. The phase follows from the elapsed time,
// counted in single precision from the activation's tick count.
//
// Command joints are `action_seq`; joint states are matched to them by name.
// The batch goes out in joint-state order when every command found exactly
// one joint state, in `action_seq` order otherwise.
//
// A non-finite joint or IMU value is replaced by the last finite one
// (HeldSamples, one slot per command joint); a command joint without a joint
// state on a tick reads as its last finite sample. The activation pose of a
// joint is its first finite position: until every command joint has one
// (also one that had no joint state at activation), the runner stages
// nothing and its phases do not start. The imitation policy does not step
// before the IMU has given a finite sample.
//
// Configure holds the periods, the phase lengths (0 skips a phase, except
// phase 2 when no imitation phase follows, since the default pose would then
// be sent in one tick), the gains and the blend window to their bounds; a bad
// value takes its default, and without any command joint nothing is staged.
//
// stand_up_runner.cc holds the phases and the staging of their commands,
// stand_up_mimic.cc the imitation phase.
//
// Owned by the action manager for one activation; it owns its imitation model
// and trajectory, not the robot interface. Control thread only. Configure
// loads the model and the trajectory; the per-tick path reuses buffers sized
// at Configure, Init and mimic set-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "core/runner_base.h"
#include "inference/predictor_interface.h"
#include "runners/held_samples.h"
#include "runners/joint_order.h"
#include "runners/joint_slot_index.h"

namespace vopa_core {

class StandUpRunner : public RunnerBase {
 public:
  // The imitation phase is tied to the 22 joints of the robot by position.
  static constexpr int kMimicJoints = 22;
  static constexpr int kMimicObsSize = 119;

  StandUpRunner();
  ~StandUpRunner() override;
  StandUpRunner(const StandUpRunner&) = delete;
  StandUpRunner& operator=(const StandUpRunner&) = delete;

  // Throws what the trajectory loader throws for a malformed file.
  void Configure(const RunnerConfig& config) override;
  void Init(HalInterface* hal) override;
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) override;
  void Run(const std::vector<JointState>& joints, const ImuState& imu) override;
  bool ExitCheck() const override { return exit_flag_; }
  void AfterExit() override;
  void Shutdown() override;
  std::string Name() const override { return "stand_up"; }
  std::string NextAction() const override { return "walk_run"; }

  void RunFirstPhase(const std::vector<JointState>& joints, const ImuState& imu);
  void RunSecondPhase(const std::vector<JointState>& joints, const ImuState& imu);
  void HoldDefaultPose(const std::vector<JointState>& joints, const ImuState& imu);
  // Builds one command per name and stages the batch; stages nothing without
  // a robot interface or when a list is shorter than `names`.
  void PublishCommand(const std::vector<JointState>& joints, const std::vector<std::string>& names,
                      const std::vector<float>& targets, const std::vector<float>& kps,
                      const std::vector<float>& kds);

  void RunMimicPhase(const std::vector<JointState>& joints, const ImuState& imu);
  // The 119 model inputs for the current frame; the returned buffer is reused
  // by the next call.
  const std::vector<float>& BuildMimicObservation(const std::vector<JointState>& joints, const ImuState& imu);
  // mimic_default_dof_pos + mimic_action_scale · action for the 22 joints,
  // with 0 for missing entries; the returned buffer is reused by the next call.
  const std::vector<float>& ComputeMimicTarget(const std::vector<float>& action);
  // Replaces the trajectory by the file's frames; false when the file cannot
  // be opened or holds no frame. Throws for a malformed field.
  bool LoadMimicTrajectory(const std::string& path);

 private:
  // A command joint's measured position and velocity (its held sample); a
  // joint without a joint state, or without any finite sample, reads as
  // missing (0, 0).
  struct Measured {
    bool found = false;
    float q = 0.0f;
    float dq = 0.0f;
  };
  Measured MeasuredAt(const std::vector<JointState>& joints, std::size_t i) const;
  // Takes this tick's joint samples into held_.
  void TakeSamples(const std::vector<JointState>& joints);
  // Captures the activation pose of every command joint that has its first
  // finite sample; true once every joint has one.
  bool CaptureInitialPose();
  // Fills q_/dq_ for every command joint from the current joint states.
  void ReadMeasured(const std::vector<JointState>& joints);
  // The six per-joint debug lines of the phase detail logs.
  void LogJointDetail(const std::vector<float>& targets, const std::vector<float>& kps,
                      const std::vector<float>& kds) const;
  float PhaseKp(std::size_t i) const;
  float PhaseKd(std::size_t i) const;
  float MimicKp(std::size_t i) const;
  float MimicKd(std::size_t i) const;
  // Where a joint without a default pose stays: where phase 2 left it, or the
  // activation pose when phase 2 never ran.
  float HoldFallback(std::size_t i) const;
  bool SetUpMimic(const std::vector<JointState>& joints);
  void ChooseBlendAnchor();
  void MimicPolicyStep(const std::vector<JointState>& joints, const ImuState& imu);

  HalInterface* hal_ = nullptr;
  RunnerConfig config_;
  std::vector<std::string> command_joint_names_;
  float dt_ = 0.002f;
  int64_t step_ = 0;
  float first_phase_duration_ = 2.0f;
  float duration_to_default_pos_ = 3.0f;
  std::vector<float> default_pos_;
  std::vector<float> kps_;
  std::vector<float> kds_;
  std::vector<float> initial_pos_;
  std::vector<float> phase2_start_pos_;
  std::map<std::string, float> first_phase_joint_pos_;
  bool phase2_initialized_ = false;
  bool exit_flag_ = false;
  bool mimic_enabled_ = false;
  bool mimic_initialized_ = false;
  std::unique_ptr<PredictorInterface> mimic_predictor_;
  std::vector<float> ref_joint_pos_;
  std::vector<float> ref_joint_vel_;
  std::vector<float> ref_root_quat_;
  int num_frames_ = 0;
  float trajectory_fps_ = 50.0f;
  int frame_index_ = 0;
  int mimic_tick_ = 0;
  int policy_decimation_ = 10;
  std::vector<float> last_action_;
  std::vector<float> policy_target_;
  std::vector<float> prev_policy_target_;
  std::vector<float> phase2_last_targets_;
  std::vector<float> phase2_last_efforts_;
  std::vector<float> blend_anchor_;
  float mimic_dt_ = 0.02f;
  float mimic_action_scale_ = 0.25f;
  float transition_window_ = 0.4f;
  std::vector<float> mimic_kps_;
  std::vector<float> mimic_kds_;
  std::vector<float> mimic_default_dof_pos_;
  float hold_duration_ = 1.0f;
  float hold_start_time_ = -1.0f;

  // Index tables and per-tick buffers, sized once.
  std::vector<int> phase1_goal_index_;  // command joint -> entry of phase1_goals_, -1 when limp
  std::vector<float> phase1_goals_;
  JointSlotIndex slots_;  // command joint -> joint state of this tick, -1 when absent
  std::vector<float> q_;
  std::vector<float> dq_;
  std::vector<float> targets_;
  std::vector<float> gains_kp_;
  std::vector<float> gains_kd_;
  std::vector<float> mimic_obs_;
  std::vector<float> mimic_output_;
  std::vector<float> mimic_target_;
  std::vector<JointCommand> commands_;
  std::vector<JointCommand> ordered_;
  JointStateOrder order_;
  HeldSamples held_{"[StandUp]"};
  std::vector<char> initial_known_;  // per command joint
  bool initial_pose_ready_ = false;
  // False when the record lists no command joint: nothing is ever staged.
  bool joints_listed_ = true;
  // Repeated errors on the tick path are logged the first time and then
  // every kErrorLogEvery-th time.
  static constexpr int kErrorLogEvery = 100;
  int publish_error_logs_ = 0;
  int inference_error_logs_ = 0;
};

}  // namespace vopa_core
