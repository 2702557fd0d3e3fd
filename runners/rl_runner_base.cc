#include "runners/rl_runner_base.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/tick_helpers.h"
#include "inference/onnx_predictor.h"
#include "runners/record_checks.h"

namespace vopa_core {
namespace {

using Clock = std::chrono::steady_clock;

// 1 / (2π · 100 Hz): the joint velocity filters' default cut-off.
constexpr float kDefaultVelFilterTau = 0.0015915494f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kDegPerRad = 180.0f / 3.14159f;
constexpr double kMaxTicks = static_cast<double>(INT_MAX);

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

RlRunnerBase::RlRunnerBase() : policy_(std::make_unique<OnnxPredictor>()) {}

RlRunnerBase::~RlRunnerBase() = default;

int RlRunnerBase::LiftRampTicks(float dt) {
  // Truncating 3.0 / 0.002 gives 1499 in binary floating point; the ramp is
  // meant to last 3 s, so round. Without a usable period keep 3 s at 500 Hz.
  if (!(dt > 0.0f) || !std::isfinite(dt)) return 1500;
  const double n = 3.0 / static_cast<double>(dt);
  return n >= kMaxTicks ? INT_MAX : static_cast<int>(std::lround(n));
}

void RlRunnerBase::Configure(const RunnerConfig& config) {
  config_ = config;
  // The numbers the policy tick, the blend, the commands and the fall check
  // use: a value outside its bound takes the record's default.
  const RunnerConfig defaults;
  RobotGains& gains = config_.robot;
  joints_listed_ = CheckRecord(
      "[RLRunner]",
      {Period("dt", &config_.dt, defaults.dt), Period("policy_dt", &config_.policy_dt, defaults.policy_dt),
       NonNegative("default_kp", &gains.default_kp, defaults.robot.default_kp),
       NonNegative("default_kd", &gains.default_kd, defaults.robot.default_kd),
       Gains("kps", &gains.kps, &gains.default_kp), Gains("kds", &gains.kds, &gains.default_kd),
       Count("fall_count_threshold", &config_.fall_count_threshold, defaults.fall_count_threshold),
       Count("gyro_fall_count_threshold", &config_.gyro_fall_count_threshold,
             defaults.gyro_fall_count_threshold),
       NonNegative("transition_window_duration", &config_.custom.transition_window_duration,
                   defaults.custom.transition_window_duration),
       Joints("action_seq", &config_.action_seq)});
  // The history shift and the buffer sizes below assume these counts; a value
  // outside them would write before the history or throw from a resize.
  if (config_.frame_stack < 1) {
    spdlog::error("[RLRunner] frame_stack={} is below 1, using 1", config_.frame_stack);
    config_.frame_stack = 1;
  }
  if (config_.obs_nums < 0) {
    spdlog::error("[RLRunner] obs_nums={} is negative, using 0", config_.obs_nums);
    config_.obs_nums = 0;
  }
  if (config_.action_nums < 0) {
    spdlog::error("[RLRunner] action_nums={} is negative, using 0", config_.action_nums);
    config_.action_nums = 0;
  }

  const size_t obs_nums = static_cast<size_t>(config_.obs_nums);
  obs_.assign(obs_nums, 0.0f);
  action_buf_.assign(static_cast<size_t>(config_.action_nums), 0.0f);
  target_pos_.assign(config_.action_seq.size(), 0.0f);
  pre_target_pos_.assign(config_.action_seq.size(), 0.0f);
  history_obs_.assign(static_cast<size_t>(config_.frame_stack) * obs_nums, 0.0f);

  const float ratio = config_.policy_dt / config_.dt;
  const long ticks = static_cast<double>(ratio) < kMaxTicks ? std::lround(ratio) : INT_MAX;
  decimation_ = static_cast<int>(std::max(1L, ticks));
  lift_ramp_ticks_ = LiftRampTicks(config_.dt);
  BuildProtectionGains();

  spdlog::info("[RLRunner] Configured: obs={}, action={}, dec={}, frame_stack={}, joints={}",
               config_.obs_nums, config_.action_nums, decimation_, config_.frame_stack,
               config_.action_seq.size());
}

void RlRunnerBase::Init(HalInterface* hal) {
  hal_ = hal;
  if (config_.policy_path.empty()) {
    spdlog::warn("[RLRunner] No model path specified");
  } else {
    spdlog::info("[RLRunner] Loading model...");
    spdlog::debug("[RLRunner] Config: obs_nums={}, action_nums={}, action_seq.size={}, seq.size={}",
                  config_.obs_nums, config_.action_nums, config_.action_seq.size(), config_.seq.size());
    if (policy_->LoadModel(config_.policy_path, config_.policy_device)) {
      spdlog::warn("[RLRunner] Model loaded successfully: {} inputs", policy_->NumInputs());
    } else {
      spdlog::error("[RLRunner] Failed to load model");
    }
  }

  // Every size below comes from what the model declares; nothing is sized
  // from it until AcceptModelDimensions has checked it.
  const int n = policy_->NumInputs();
  int64_t obs_floats = static_cast<int64_t>(obs_.size());
  int64_t history_floats = static_cast<int64_t>(history_obs_.size());
  int64_t single_input = 0;
  bool model_history = false;
  if (n == 2) {
    dual_input_ = true;
    spdlog::info("[RLRunner] Dual-input model detected (observations + observation_history)");
    int d0 = DeclaredInputSize(0);
    const int d1 = DeclaredInputSize(1);
    if (d0 < 1) d0 = config_.obs_nums;
    model_obs_dim_ = d0;
    spdlog::warn("[RLRunner] Model input dims: obs={}, history={}, config obs_nums={}, frame_stack={}", d0,
                 d1, config_.obs_nums, config_.frame_stack);
    if (d1 > 0 && d0 > 0) {
      spdlog::warn("[RLRunner] Model expects: obs_dim={}, frame_stack={} (hist_dim={} / obs_dim={})", d0,
                   d1 / d0, d1, d0);
      if (d1 % d0 != 0) {
        spdlog::warn(
            "[RLRunner] WARNING: history_dim({}) not evenly divisible by obs_dim({}) — model may use different obs layout",
            d1, d0);
      }
    }
    if (config_.obs_nums != model_obs_dim_) {
      spdlog::warn("[RLRunner] Model obs_dim={} differs from config obs_nums={}. Adapting buffers.",
                   model_obs_dim_, config_.obs_nums);
    }
    obs_floats = d0;
    model_history = d1 >= 1;
    history_floats = model_history ? d1 : int64_t{config_.frame_stack} * d0;
  } else if (n == 1) {
    dual_input_ = false;
    const int d0 = DeclaredInputSize(0);
    if (d0 < 1) {
      model_obs_dim_ = config_.obs_nums;
      spdlog::info("[RLRunner] Single-input model detected");
    } else if (config_.frame_stack > 1 && d0 % config_.frame_stack == 0) {
      model_obs_dim_ = d0 / config_.frame_stack;
      spdlog::info("[RLRunner] Single-input model: total_dim={}, frame_stack={}, obs_dim={}", d0,
                   config_.frame_stack, model_obs_dim_);
    } else {
      model_obs_dim_ = d0;
      spdlog::info("[RLRunner] Single-input model: obs_dim={}", d0);
    }
    single_input = d0;
  } else {
    spdlog::warn("[RLRunner] Unexpected input count: {}, defaulting to single-input", n);
    dual_input_ = false;
    model_obs_dim_ = config_.obs_nums;
  }
  const int64_t outputs = policy_->IsLoaded() ? DeclaredOutputSize() : 0;
  if (AcceptModelDimensions(obs_floats, history_floats, single_input, outputs) && dual_input_) {
    obs_.assign(static_cast<size_t>(obs_floats), 0.0f);
    history_obs_.assign(static_cast<size_t>(history_floats), 0.0f);
    if (model_history) {
      spdlog::warn("[RLRunner] history_obs_ sized to model history dim: {} (instead of frame_stack*obs={})",
                   history_floats, int64_t{config_.frame_stack} * model_obs_dim_);
    }
  }

  cpg_.Init(config_.policy_dt, 1);
  spdlog::info("[RLRunner] CPG structure initialized: gait=1 (WALK_FAST), beta={}, t={}, offset=[{}, {}]",
               cpg_.beta, cpg_.t, 0.0f, CPG::kPi);

  const float dt = config_.dt;
  if (config_.q_vel_cutoff_freq.empty()) {
    joint_vel_filters_.assign(config_.seq.size(), LowPassFilter{});
    if (dt > 0.0f) {
      for (LowPassFilter& f : joint_vel_filters_) {
        f.alpha = dt / (dt + kDefaultVelFilterTau);
        f.initialized = true;
      }
    }
  } else {
    joint_vel_filters_.assign(config_.q_vel_cutoff_freq.size(), LowPassFilter{});
    for (size_t i = 0; i < joint_vel_filters_.size(); ++i) {
      const float fc = config_.q_vel_cutoff_freq[i];
      if (fc > 0.0f && dt > 0.0f) {
        joint_vel_filters_[i].alpha = dt / (1.0f / (kTwoPi * fc) + dt);
        joint_vel_filters_[i].initialized = true;
      }
    }
  }

  if (config_.lift_detector.enabled) SetUpLiftDetector();

  // Per-tick buffers, sized once here.
  policy_output_.reserve(std::max<size_t>(action_buf_.size(), 64));
  action_buf_.reserve(policy_output_.capacity());
  spdlog::info("[RLRunner] Initialized");
}

int RlRunnerBase::DeclaredInputSize(int index) const {
  // An input whose every dimension is dynamic declares no size of its own
  // (InputDim would answer 1): it takes the configured one.
  const std::vector<int64_t> dims = policy_->InputShape(index);
  const bool dynamic =
      !dims.empty() && std::all_of(dims.begin(), dims.end(), [](int64_t d) { return d < 1; });
  return dynamic ? 0 : policy_->InputDim(index);
}

int64_t RlRunnerBase::DeclaredOutputSize() const {
  return DeclaredValues(policy_->OutputShape(0), kMaxPolicyInputFloats);
}

bool RlRunnerBase::AcceptModelDimensions(int64_t obs_floats, int64_t history_floats, int64_t single_input,
                                         int64_t outputs) {
  // The history steps copy model_obs_dim_ values of obs_ into frame_stack
  // frames of history_obs_, and the observation builders write obs_nums values
  // into obs_: a model whose dimensions do not allow both would make every
  // policy tick write past the buffers. The inputs must be exactly the
  // configured frames: a single input longer or shorter would read a prefix of
  // the history (the oldest frame, or parts of several) as its observation,
  // and a dual input larger than the frames would see values the runner never
  // writes. An output declaring fewer values than action_nums would fail
  // every policy tick.
  const int64_t frame = model_obs_dim_;
  const int64_t frames = config_.frame_stack;
  const int64_t obs_nums = config_.obs_nums;
  if (obs_floats > kMaxPolicyInputFloats || history_floats > kMaxPolicyInputFloats) {
    spdlog::error(
        "[RLRunner] Model refused: it declares obs={} and history={} values, more than the {} allowed; running without a model",
        obs_floats, history_floats, kMaxPolicyInputFloats);
  } else if (single_input > 0 && single_input != frames * obs_nums) {
    spdlog::error(
        "[RLRunner] Model refused: its single input of {} values is not frame_stack={} frames of obs_nums={}; running without a model",
        single_input, frames, obs_nums);
  } else if (outputs > 0 && outputs < config_.action_nums) {
    spdlog::error(
        "[RLRunner] Model refused: it declares {} outputs, fewer than action_nums={}; running without a model",
        outputs, config_.action_nums);
  } else {
    const bool fits = dual_input_ ? frame == obs_nums && history_floats == frames * frame
                                  : frame <= obs_floats && frames * frame <= history_floats;
    if (frame >= 0 && fits) return true;
    spdlog::error(
        "[RLRunner] Model refused: obs_dim={} with {} history values does not fit obs_nums={}, frame_stack={}; running without a model",
        model_obs_dim_, history_floats, config_.obs_nums, config_.frame_stack);
  }
  policy_->ReleaseModel();
  dual_input_ = false;
  model_obs_dim_ = config_.obs_nums;
  obs_.assign(static_cast<size_t>(obs_nums), 0.0f);
  history_obs_.assign(static_cast<size_t>(frames * obs_nums), 0.0f);
  return false;
}

void RlRunnerBase::PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) {
  if (!joints_listed_) return;  // no joint to command: nothing is ever staged
  const auto t0 = Clock::now();
  BuildJointLayout(joints);
  BuildJointIndexMap(last_joints_);
  held_.Reset(last_joints_.size());
  sample_index_.resize(last_joints_.size());
  for (size_t k = 0; k < last_joints_.size(); ++k) sample_index_[k] = static_cast<int>(k);
  TakeSamples(joints, imu);
  commanded_slots_ = ResolveIndices(config_.action_seq, pd_names_);
  const std::vector<int>& seq_index = ResolveIndices(config_.seq, seq_names_);
  commanded_slots_.insert(commanded_slots_.end(), seq_index.begin(), seq_index.end());
  const std::vector<std::string>& start_names = CommandedJoints();
  start_slots_ = ResolveIndices(start_names, pd_names_);
  pre_target_pos_.assign(start_names.size(), 0.0f);
  // Sized here so that the ticks, a deferred start among them, reuse them.
  const size_t batch = std::max({config_.action_seq.size(), start_names.size(), config_.seq.size()});
  pd_commands_.reserve(batch);
  ordered_commands_.reserve(batch);
  lift_joint_vel_.reserve(last_joints_.size());
  last_actions_.reserve(action_buf_.capacity());
  start_pending_ = true;
  StartFromMeasuredPose(t0);
}

void RlRunnerBase::BuildJointLayout(const std::vector<JointState>& joints) {
  // The joint states of the activation, in their order, then every commanded
  // joint they lack: each has its place in last_joints_ for the activation,
  // filled by name from every tick's joint states.
  last_joints_.clear();
  last_joints_.reserve(joints.size() + config_.action_seq.size() + config_.seq.size());
  std::vector<std::string> names;
  names.reserve(last_joints_.capacity());
  for (const JointState& joint : joints) names.push_back(joint.name);
  for (const std::vector<std::string>* list : {&config_.action_seq, &config_.seq}) {
    for (const std::string& name : *list) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const std::string& name : names) last_joints_.push_back(JointState{name, 0.0f, 0.0f, 0.0f});
  slots_.Reset(names, 2 * joints.size() + names.size());
  slots_.Update(joints);
}

const std::vector<std::string>& RlRunnerBase::CommandedJoints() const { return config_.action_seq; }

void RlRunnerBase::PublishStartPose() {
  PublishPdCommands(CommandedJoints(), pre_target_pos_, config_.robot.kps, config_.robot.kds);
}

bool RlRunnerBase::StartFromMeasuredPose(Clock::time_point t0) {
  // A commanded joint without a finite sample, reported or not, has no start
  // pose to hold: stage nothing (the robot interface keeps what it has) until
  // it has been measured.
  for (const int s : commanded_slots_) {
    if (s < 0 || held_.known(static_cast<size_t>(s))) continue;
    held_.WarnWaiting(&last_joints_[static_cast<size_t>(s)].name);
    return false;
  }
  start_pending_ = false;
  const auto t1 = Clock::now();

  step_ = 0;
  decimation_counter_ = 0;
  const auto t2 = Clock::now();

  for (float& v : cpg_.x_dot) v = 0.0f;
  cpg_.x[0] = 0.0f;
  cpg_.x[1] = 1.0f;
  cpg_.x[2] = 0.0f;
  cpg_.x[3] = 1.0f;
  std::memcpy(cpg_.x_last, cpg_.x, sizeof(cpg_.x));
  cpg_.SetGait(-1);
  cpg_.stand = true;
  cpg_.need_stand = true;
  const auto t3 = Clock::now();
  spdlog::info("[RLRunner] CPG frozen at stand equilibrium [0,1,0,1], gait=-1");

  // Start pose: the measured position of every commanded joint (its first
  // finite one when it had none at activation). The action_seq joints come
  // first, so entry i below n is action_seq[i].
  const std::vector<std::string>& names = config_.action_seq;
  const std::vector<float>& defaults = config_.robot.default_dof_pos;
  const size_t n = names.size();
  spdlog::info("[RLRunner] PreRunOnce: initializing from current joint positions ({} joints)", n);
  for (size_t i = 0; i < pre_target_pos_.size(); ++i) {
    const int k = start_slots_[i];
    pre_target_pos_[i] = k >= 0 ? last_joints_[static_cast<size_t>(k)].position : 0.0f;
    if (i < target_pos_.size()) target_pos_[i] = pre_target_pos_[i];
  }

  spdlog::warn("[POSE MISMATCH] === CHECKING JOINT POSE MISMATCH ===");
  float largest = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float diff = pre_target_pos_[i] - ValueOr(defaults, i, 0.0f);
    if (std::fabs(diff) > 0.1f) {
      spdlog::warn("[POSE MISMATCH] [{}] {}: diff={:.4f} ({:.1f}°)", i, names[i], diff, diff * kDegPerRad);
    }
    largest = std::max(largest, std::fabs(diff));
  }
  if (largest > 0.3f) {
    spdlog::warn(
        "[INIT] Pose mismatch {:.3f} rad ({:.1f}°) — starting RL directly from current pose (return-to-default disabled to avoid joint pop)",
        largest, largest * kDegPerRad);
  }
  const auto t4 = Clock::now();

  // Bumpless start: the actions that reproduce the measured pose.
  const size_t bumpless = std::min(n, action_buf_.size());
  for (size_t i = 0; i < bumpless; ++i) {
    if (names[i].find("FOOT") != std::string::npos) {
      action_buf_[i] = 0.0f;
      spdlog::warn("[BUMPLESS] FOOT joint {} (idx={}): skip position-based init, set action_buf=0", names[i],
                   i);
      continue;
    }
    const float s = ValueOr(config_.action_scale, i, 1.0f);
    const float d = ValueOr(defaults, i, 0.0f);
    action_buf_[i] = std::fabs(s) > 1e-6f ? (pre_target_pos_[i] - d) / s : 0.0f;
  }
  const auto t5 = Clock::now();
  spdlog::warn("[BUMPLESS] Initialized action_buf_ from current positions (bumpless transfer)");
  spdlog::info("[RLRunner] Skipping warmup (vopa reference behavior) — history is zero-initialized");

  blend_elapsed_ = 0.0f;
  blend_enabled_ = true;
  spdlog::info("[RLRunner] Warm-up complete — transition blend ENABLED (duration={:.2f}s)",
               config_.custom.transition_window_duration);

  ResolveIndices(config_.seq, seq_names_);
  PublishStartPose();
  const auto t6 = Clock::now();
  spdlog::warn("[HANDOFF] First command staged at t={:.6f}s",
               std::chrono::duration<double>(t6.time_since_epoch()).count());
  spdlog::warn(
      "[PRERUN_TIMING] build_idx={:.3f}ms, reset={:.3f}ms, cpg={:.3f}ms, init_joints={:.3f}ms, bumpless={:.3f}ms, publish={:.3f}ms, TOTAL={:.3f}ms",
      Ms(t0, t1), Ms(t1, t2), Ms(t2, t3), Ms(t3, t4), Ms(t4, t5), Ms(t5, t6), Ms(t0, t6));
  return true;
}

void RlRunnerBase::Run(const std::vector<JointState>& joints, const ImuState& imu) {
  if (!joints_listed_) return;
  TakeSamples(joints, imu);
  if (start_pending_) {
    // The activation starts on the first tick that measures every commanded
    // joint; that tick stages the start pose and nothing else.
    StartFromMeasuredPose(Clock::now());
    return;
  }
  if (!held_.imu_known()) {
    // Neither a tilt nor an observation can be formed without an attitude:
    // the start pose stays staged.
    held_.WarnWaiting(nullptr);
    return;
  }
  if (DetectFall()) {
    ApplyFallProtection();
    return;
  }
  if (DetectLift()) {
    ApplyLiftProtection();
    return;
  }
  lift_ticks_ = 0;
  if (++decimation_counter_ < decimation_) {
    ++step_;
    return;
  }
  decimation_counter_ = 0;
  PolicyTick(last_joints_, last_imu_);
}

void RlRunnerBase::PolicyTick(const std::vector<JointState>& joints, const ImuState& imu) {
  const auto ta = Clock::now();
  UpdateVelocityCommand(config_.policy_dt);
  const auto tb = Clock::now();
  BuildObservation(joints, imu);
  const auto tc = Clock::now();

  StepHistory();
  Infer();
  const auto td = Clock::now();
  if (!policy_output_.empty() && policy_output_.size() >= static_cast<size_t>(config_.action_nums)) {
    last_actions_.assign(action_buf_.begin(), action_buf_.end());
    action_buf_.assign(policy_output_.begin(), policy_output_.end());
    ProcessRawModelOutput(action_buf_);
    if (action_buf_.size() > static_cast<size_t>(config_.action_nums)) {
      if (dual_input_ && step_ % 500 == 0) {
        spdlog::warn("[RLRunner] Model output {} > action_nums={}, truncating", action_buf_.size(),
                     config_.action_nums);
      }
      action_buf_.resize(static_cast<size_t>(config_.action_nums));
    }
  } else if (EveryNth(short_output_errors_, kLogEvery)) {
    // An inference error or a short output must not shrink the actions the
    // runners index by joint: keep the last ones.
    spdlog::error(
        "[RLRunner] Model output has {} values, fewer than action_nums={}; keeping the last actions",
        policy_output_.size(), config_.action_nums);
  }
  if (dual_input_ && step_ % 500 == 0) LogVectorStats("action", action_buf_);
  ClipActions();
  ProcessActions(joints, imu);
  const auto te = Clock::now();

  if (step_ <= 50 && step_ % 20 == 0) LogDebugFrame();
  if (step_ % 10 == 0) {
    spdlog::info(
        "[RLRunner] Timing step {}: vel={:.2f}ms, obs={:.2f}ms, infer={:.2f}ms, actions={:.2f}ms, total={:.2f}ms",
        step_, Ms(ta, tb), Ms(tb, tc), Ms(tc, td), Ms(td, te), Ms(ta, te));
  }

  if (blend_enabled_) blend_elapsed_ += config_.policy_dt;
  if (config_.custom.transition_window_duration <= blend_elapsed_) {
    blend_enabled_ = false;
    blend_active_ = false;
  } else {
    blend_active_ = true;
  }
  ++step_;
}

void RlRunnerBase::StepHistory() {
  const size_t frame = static_cast<size_t>(model_obs_dim_);
  const size_t frames = static_cast<size_t>(config_.frame_stack);
  if (frame == 0) return;
  if (!history_filled_) {
    for (size_t k = 0; k < frames; ++k)
      std::memcpy(&history_obs_[k * frame], obs_.data(), frame * sizeof(float));
    history_filled_ = true;
    spdlog::info(
        "[RLRunner] First inference: filled all {} history frames with first observation (obs_dim={})",
        config_.frame_stack, model_obs_dim_);
  }
  // Oldest frame first: drop it, append the newest.
  std::memmove(history_obs_.data(), history_obs_.data() + frame, (frames - 1) * frame * sizeof(float));
  std::memcpy(history_obs_.data() + (frames - 1) * frame, obs_.data(), frame * sizeof(float));
}

void RlRunnerBase::Infer() {
  // A fresh scratch output: an error or a short output never reaches
  // action_buf_ directly.
  policy_output_.clear();
  if (dual_input_) {
    if (step_ % 500 == 0) LogVectorStats("obs", obs_);
    policy_->Predict(obs_, history_obs_, policy_output_);
  } else {
    policy_->Predict(history_obs_, policy_output_);
  }
}

void RlRunnerBase::ClipActions() {
  const float clip = config_.action_clip;
  int non_finite = 0;
  for (size_t i = 0; i < action_buf_.size(); ++i) {
    float& a = action_buf_[i];
    if (!std::isfinite(a)) {
      // Clipping would turn NaN into +action_clip, and 0 would step the joint
      // to its default pose and back: the joint keeps its last action (the
      // bumpless start action before the first policy tick).
      a = ValueOr(last_actions_, i, 0.0f);
      ++non_finite;
    }
    a = a < clip ? a : clip;
    a = -clip < a ? a : -clip;
  }
  if (non_finite > 0 && EveryNth(non_finite_action_warnings_, kLogEvery)) {
    spdlog::warn("[RLRunner] {} non-finite action(s) from the model, last finite action kept", non_finite);
  }
}

void RlRunnerBase::LogVectorStats(const char* label, const std::vector<float>& v) const {
  size_t non_zero = 0;
  float lo = 0.0f, hi = 0.0f, sum_abs = 0.0f;
  if (!v.empty()) {
    lo = hi = v[0];
    for (float x : v) {
      if (std::fabs(x) > 1e-6f) ++non_zero;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      sum_abs += std::fabs(x);
    }
  }
  const float avg_abs = v.empty() ? 0.0f : sum_abs / static_cast<float>(v.size());
  spdlog::info("[RLRunner] {}: size={}, non_zero={}/{}, range=[{:.3f}, {:.3f}], avg_abs={:.3f}", label,
               v.size(), non_zero, v.size(), lo, hi, avg_abs);
}

void RlRunnerBase::LogDebugFrame() const {
  const VelocityCommand cmd = hal_ != nullptr ? hal_->GetVelocityCommand() : VelocityCommand{};
  const std::vector<float>& o = obs_;
  spdlog::warn("[DEBUG_FRAME] step={} vel_cmd=[{:.4f}, {:.4f}, {:.4f}]", step_, cmd.forward, cmd.lateral,
               cmd.yaw_rate);
  if (o.size() > 70) {
    spdlog::warn("[DEBUG_FRAME] step={} cpg=[{:.4f}, {:.4f}, {:.4f}, {:.4f}]", step_, o[67], o[68], o[69],
                 o[70]);
  }
  spdlog::warn("[DEBUG_FRAME] step={} transition_ratio={:.4f}", step_, ComputeTransitionRatio());
  if (o.size() > 31) {
    spdlog::warn(
        "[DEBUG_FRAME] step={} obs_imu_omega=[{:.4f}, {:.4f}, {:.4f}] obs_euler=[{:.4f}, {:.4f}, {:.4f}]",
        step_, o[0], o[1], o[2], o[3], o[4], o[5]);
    spdlog::warn("[DEBUG_FRAME] step={} obs_command=[{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]", step_, o[5],
                 o[6], o[7], o[8], o[9]);
    spdlog::warn("[DEBUG_FRAME] step={} obs_pos_6=[{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]", step_,
                 o[10], o[11], o[12], o[13], o[14], o[15]);
    if (o.size() >= 38) {
      spdlog::warn("[DEBUG_FRAME] step={} obs_vel_6=[{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]", step_,
                   o[32], o[33], o[34], o[35], o[36], o[37]);
    }
  }
  if (o.size() > 59) {
    spdlog::warn("[DEBUG_FRAME] step={} obs_action_6=[{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]", step_,
                 o[54], o[55], o[56], o[57], o[58], o[59]);
  }
  const std::vector<float>& a = action_buf_;
  if (a.size() > 5) {
    spdlog::warn("[DEBUG_FRAME] step={} action_raw_6=[{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]", step_,
                 a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  const std::vector<float>& t = target_pos_;
  if (t.size() > 5) {
    spdlog::warn("[DEBUG_FRAME] step={} target_pos_6=[{:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}, {:.4f}]", step_,
                 t[0], t[1], t[2], t[3], t[4], t[5]);
  }
}

float RlRunnerBase::ComputeTransitionRatio() const {
  const float window = config_.custom.transition_window_duration;
  if (!blend_enabled_ || !(window > 0.0f)) return 1.0f;
  return std::clamp(blend_elapsed_ / window, 0.0f, 1.0f);
}

void RlRunnerBase::ApplyTransitionBlend(std::vector<float>& values, float ratio) const {
  const float r = std::clamp(ratio, 0.0f, 1.0f);
  const size_t n = std::min(values.size(), pre_target_pos_.size());
  for (size_t i = 0; i < n; ++i) values[i] = pre_target_pos_[i] + r * (values[i] - pre_target_pos_[i]);
}

void RlRunnerBase::AfterExit() {
  pre_target_pos_ = target_pos_;
  spdlog::info("[RLRunner] AfterExit: saved transition targets");
}

void RlRunnerBase::Shutdown() {
  policy_->ReleaseModel();
  spdlog::info("[RLRunner] Shutdown complete");
}

}  // namespace vopa_core
