// RlRunnerBase: the common frame of the learned-policy runners (walk-run,
// blind terrain, whole-body control).
//
// It owns what those runners share: the copy of the runner configuration, the
// policy predictor, the gait clock, the observation / action / history
// buffers, the joint index map of the activation, the bumpless start from the
// measured pose, the decimated policy tick (observation, history, inference,
// truncation and clipping of the actions), the transition blend, the PD joint
// commands, and the fall and lift protection that run on every control tick
// before the policy tick. A derived runner writes the observation
// (BuildObservation) and turns the actions into commands (ProcessActions).
//
// Bad input never reaches the robot as a wrong command: Configure holds the
// record's periods, gains, counts and blend window to their bounds (an empty
// action_seq stages nothing), a model whose inputs are not the configured
// frames or whose declared output is shorter than action_nums is refused in
// Init (the runner then holds its start pose), a failed or short model output
// keeps the last actions, and a non-finite action keeps that joint's last
// finite action. A lift detector that cannot run is not kept: the
// joint-speed rule protects instead.
// Every joint is read by name: last_joints_ keeps the layout of the
// activation (its joint states, then the commanded joints they lacked), and
// every tick each place takes its joint's sample wherever the joint is in the
// tick's list (JointSlotIndex notices a changed list and re-finds the joints
// without allocating). A value that is no measurement (non-finite, or beyond
// any joint's range, HeldSamples) and a joint absent from the tick's list keep
// the last finite sample, in last_joints_ / last_imu_, which the observation,
// the commands, the gait gate, the filters and the protection read. Until
// every commanded joint (`action_seq` and `seq`), reported at activation or
// not, has given a finite sample the start pose is unknown and the activation
// waits, staging nothing; until the IMU has given one, the protection and the
// policy ticks wait after the start. The activation batch holds every joint
// the runner commands (CommandedJoints) at its measured pose.
//
// One class over three sources: rl_runner_base.cc (lifecycle and policy
// tick), rl_runner_joints.cc (joint map, samples, PD commands) and
// rl_runner_protection.cc (fall and lift protection).
//
// Owned by the action manager like every runner, one object per activation;
// every call runs on the control thread, without locks. Buffers, index tables
// and command batches are sized in Configure, Init and PreRunOnce, so a tick
// of an active runner allocates nothing and looks no joint up by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "core/runner_base.h"
#include "inference/lift_detector.h"
#include "inference/predictor_interface.h"
#include "locomotion/cpg.h"
#include "locomotion/low_pass_filter.h"
#include "runners/held_samples.h"
#include "runners/joint_order.h"
#include "runners/joint_slot_index.h"

namespace vopa_core {

class RlRunnerBase : public RunnerBase {
 public:
  RlRunnerBase();
  ~RlRunnerBase() override;
  RlRunnerBase(const RlRunnerBase&) = delete;
  RlRunnerBase& operator=(const RlRunnerBase&) = delete;

  void Configure(const RunnerConfig& config) override;
  void Init(HalInterface* hal) override;
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) override;
  void Run(const std::vector<JointState>& joints, const ImuState& imu) override;
  bool ExitCheck() const override { return ShouldExit(); }
  void AfterExit() override;
  void Shutdown() override;

  // Length of the lift protection's damping ramp in control ticks (3 s).
  static int LiftRampTicks(float dt);

  // Largest observation or history, in values, a policy model may declare:
  // far above any policy this controller runs (five frames of 75 values are
  // 375), far below what would exhaust the controller's memory. A model that
  // declares more is refused before any buffer is sized from it.
  static constexpr int64_t kMaxPolicyInputFloats = int64_t{1} << 20;

 protected:
  using GaitType = vopa_core::GaitType;

  // --- hooks of the derived runners, in virtual-table order (a new hook goes last) ---
  // Fills obs_ (at most obs_nums values) for this policy tick.
  virtual void BuildObservation(const std::vector<JointState>& joints, const ImuState& imu) = 0;
  // Turns action_buf_ into target_pos_ and stages the commands; runs last.
  virtual void ProcessActions(const std::vector<JointState>& /*joints*/, const ImuState& /*imu*/) {}
  // Sees the model output before truncation and clipping.
  virtual void ProcessRawModelOutput(const std::vector<float>& /*output*/) {}
  // The runner's own end condition, answered by ExitCheck.
  virtual bool ShouldExit() const { return false; }
  // First step of each policy tick, with policy_dt.
  virtual void UpdateVelocityCommand(float /*dt*/) {}
  // PD commands towards `targets` for the first action_seq joints; never
  // called by the base.
  virtual void PublishReturnPhaseCommands(const std::vector<float>& targets);
  // Fall and lift protection, evaluated on every control tick.
  virtual bool DetectFall();
  virtual void ApplyFallProtection();
  virtual bool DetectLift();
  virtual void ApplyLiftProtection();
  // The joints the runner commands, whose measured pose the activation holds
  // and blends from (pre_target_pos_ has one entry per name, in this order).
  // The action_seq joints, or a list that begins with them.
  virtual const std::vector<std::string>& CommandedJoints() const;
  // Stages the activation batch: every commanded joint at its entry of
  // pre_target_pos_ (PD commands with the configured gains).
  virtual void PublishStartPose();

  // --- helpers for the derived runners ------------------------------------
  // One command per name (position = target, velocity 0, effort = PD estimate
  // at the measured state), staged in joint-state order when every command
  // found its joint, else in the order of `names`. `targets` must hold at
  // least as many values as `names`.
  void PublishPdCommands(const std::vector<std::string>& names, const std::vector<float>& targets,
                         const std::vector<float>& kps, const std::vector<float>& kds);
  // Measured position and velocity of the joint at `index` of `joints` (0 and
  // 0 for a negative index, a joint the activation did not find, or one
  // outside `joints`). The index comes from a table built at activation, so
  // a tick reads its joints without looking a name up.
  static void GetJointPosVel(const std::vector<JointState>& joints, int index, float& position,
                             float& velocity);
  // Positions and velocities of the `seq` joints, in `seq` order.
  void ExtractJointData(const std::vector<JointState>& joints, std::vector<float>& positions,
                        std::vector<float>& velocities);
  // 1 without a running blend or window, else the elapsed share in [0, 1].
  float ComputeTransitionRatio() const;
  // values[i] = pre_target_pos_[i] + r * (values[i] - pre_target_pos_[i]),
  // r = ratio clamped to [0, 1].
  void ApplyTransitionBlend(std::vector<float>& values, float ratio) const;
  // Writes the 75-value lift observation that DetectLift hands over into
  // `out` (sized once, then reused without allocating).
  void BuildLiftDetectorObs(std::vector<float>& out) const;

  // --- state the derived runners share ------------------------------------
  RunnerConfig config_;
  HalInterface* hal_ = nullptr;
  std::unique_ptr<PredictorInterface> policy_;
  std::unique_ptr<LiftDetector> lift_detector_;
  CPG cpg_;
  std::vector<LowPassFilter> joint_vel_filters_;
  std::vector<float> obs_;
  std::vector<float> action_buf_;
  std::vector<float> target_pos_;
  std::vector<float> pre_target_pos_;
  std::vector<float> history_obs_;
  int64_t step_ = 0;
  int decimation_counter_ = 0;
  float blend_elapsed_ = 0.0f;
  bool blend_enabled_ = false;
  bool blend_active_ = false;
  bool history_filled_ = false;
  std::map<std::string, int> joint_index_;  // name -> place in last_joints_
  std::vector<JointState> last_joints_;     // the activation's layout, this tick's samples
  ImuState last_imu_;
  int decimation_ = 10;
  bool dual_input_ = false;
  int model_obs_dim_ = 0;
  bool fall_armed_ = false;
  int fall_count_ = 0;
  int gyro_fall_count_ = 0;
  int lift_ticks_ = 0;

  // Process-wide: the fall warning is written once per process, the lift
  // warning on every 100th ApplyLiftProtection call of the process.
  static bool fall_logged;
  static int lift_log_counter;

 private:
  // Joint-state indices of a list of names, resolved from joint_index_ and
  // rebuilt only when the names differ from the last call (or the map was
  // rebuilt), so a tick compares names instead of searching them.
  struct NameIndexCache {
    std::vector<std::string> names;
    std::vector<int> indices;  // -1: not in the map
    bool valid = false;
  };

  const std::vector<int>& ResolveIndices(const std::vector<std::string>& names, NameIndexCache& cache) const;
  void BuildJointIndexMap(const std::vector<JointState>& joints);
  // last_joints_ and the slot index for the activation: the activation's
  // joint states, then the commanded joints they lack.
  void BuildJointLayout(const std::vector<JointState>& joints);
  // InputDim of model input `index`, or 0 when every dimension it declares
  // is dynamic.
  int DeclaredInputSize(int index) const;
  // Refuses a model whose declared sizes (observation and history values; the
  // single input, 0 when it has no size of its own; the outputs, 0 when open)
  // exceed the bound or do not fit the configured observation, frames and
  // actions; true if kept.
  bool AcceptModelDimensions(int64_t obs_floats, int64_t history_floats, int64_t single_input,
                             int64_t outputs);
  // Values output 0 declares (a dynamic leading batch dimension counts as 1),
  // 0 when it leaves its size open.
  int64_t DeclaredOutputSize() const;
  void PolicyTick(const std::vector<JointState>& joints, const ImuState& imu);
  // last_joints_ / last_imu_ from this tick's samples, taken by name; refused
  // values and absent joints replaced by the held ones.
  void TakeSamples(const std::vector<JointState>& joints, const ImuState& imu);
  // The activation from the measured pose (counters, CPG, start pose,
  // bumpless actions, blend, first command) once every commanded joint has a
  // sample; false, with nothing staged, while one has none. `t0` starts the
  // timing line.
  bool StartFromMeasuredPose(std::chrono::steady_clock::time_point t0);
  void StepHistory();
  void Infer();
  void ClipActions();
  void LogVectorStats(const char* label, const std::vector<float>& v) const;
  void LogDebugFrame() const;
  void SetUpLiftDetector();
  // Per-seq-name gains of the protection batches (last pair of a repeated name).
  void BuildProtectionGains();
  void StageProtection(float kd_scale, bool zero_force);

  int lift_ramp_ticks_ = 1500;
  NameIndexCache pd_names_;
  NameIndexCache seq_names_;
  JointStateOrder joint_order_;
  std::vector<JointCommand> pd_commands_;
  std::vector<JointCommand> ordered_commands_;
  std::vector<JointCommand> protection_commands_;
  std::vector<float> protection_kp_;
  std::vector<float> protection_kd_;
  std::vector<std::string> return_names_;
  std::vector<float> policy_output_;
  std::vector<float> last_actions_;  // action_buf_ before this policy tick's output
  std::vector<float> lift_obs_;
  std::vector<float> lift_joint_vel_;
  int short_output_errors_ = 0;
  int short_target_errors_ = 0;
  int non_finite_action_warnings_ = 0;
  int layout_change_logs_ = 0;
  // Held samples per place of last_joints_ (slot k is last_joints_[k]),
  // taken by name through slots_; a joint outside action_seq and seq that
  // never read finite reads 0, for the lift checks only.
  HeldSamples held_{"[RLRunner]"};
  JointSlotIndex slots_;
  std::vector<int> sample_index_;     // identity: slot k is written to last_joints_[k]
  std::vector<int> commanded_slots_;  // the action_seq and seq joints
  std::vector<int> start_slots_;      // per CommandedJoints() name
  bool start_pending_ = false;
  // False when the record lists no action joint: the runner then stages nothing.
  bool joints_listed_ = true;
};

}  // namespace vopa_core
