#include "core/core.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "config/config_parser.h"
#include "config/publish_frequency.h"
#include "core/log_escape.h"

namespace vopa_core {

namespace {

constexpr const char* kWaitAction = "wait";
constexpr const char* kWalkRunAction = "walk_run";
constexpr double kTakeoverGraceMs = 100.0;
// How often the loop asks whether the handoff segment it maps was removed (one fstat) and how old the
// newest sensor samples are, and how long it waits before it tries again when the segment could not be
// mapped anew.
constexpr std::chrono::milliseconds kCheckInterval{200};
constexpr std::chrono::seconds kSegmentRetryInterval{5};
// The robot publishes every few milliseconds. Data older than this is stale: the loop goes on with it (a
// runner decides what to do with old data), but says so, again every kStaleRepeat while it lasts.
constexpr std::chrono::milliseconds kStaleSampleAge{100};
constexpr std::chrono::seconds kStaleRepeat{5};
// Before the robot's first samples the loop looks this often whether they came or a stop was asked for, and
// repeats its waiting line this often.
constexpr std::chrono::milliseconds kFirstSamplePoll{10};
constexpr std::chrono::seconds kFirstSampleRepeat{5};

double Millis(LoopClock::TimePoint from, LoopClock::TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

Core::Core() : Core(CoreOptions{}) {}

// The clock is read from options_ because the parameter has already been moved from. Members are
// initialised in declaration order, so options_ must stay declared before clock_.
Core::Core(CoreOptions options) : options_(std::move(options)), clock_(options_.clock) {
  if (!clock_) clock_ = std::make_shared<SteadyLoopClock>();
}

Core::~Core() = default;

int64_t Core::PeriodNanos(float frequency_hz) { return PublishPeriodNanos(frequency_hz); }

bool Core::Init(const RobotConfig& robot_config, const std::string& action_setting_path,
                const std::string& config_dir, HalInterface* hal) {
  if (hal == nullptr) {
    spdlog::error("[Core] No robot interface given");
    return false;
  }
  robot_config_ = robot_config;
  config_dir_ = config_dir;
  hal_ = hal;

  const ActionSetting setting = ConfigParser::ParseActionSetting(action_setting_path);
  action_manager_ = std::make_unique<ActionManager>(options_.runner_classes);
  if (!action_manager_->Init(setting, config_dir_, hal_)) {
    spdlog::error("[Core] Failed to init ActionManager");
    return false;
  }

  // The callback holds a bare this pointer, so this object must outlive any call the interface can
  // still make through it.
  hal_->SetActionSwitchCallback([this](const std::string& action) { return HandleActionSwitch(action); });

  shm_manager_ = std::make_unique<SharedMemoryManager>();
  if (shm_manager_->Init(options_.shm_name, true, options_.shm_mode)) {
    const std::string& name = options_.shm_name;
    // The added slash only completes the logged path: "walk" and "/walk" both print as
    // /dev/shm/walk.
    spdlog::info("[Core] Shared memory initialized at /dev/shm{}{}", name.rfind('/', 0) == 0 ? "" : "/",
                 name);
  } else {
    // Not fatal: Init still returns true, and the robot can be driven by the start action and
    // queued switches.
    spdlog::warn("[Core] Failed to init shared memory, cross-process sync disabled");
  }

  spdlog::info("[Core] Initialized");
  return true;
}

// Returning true means the request was queued, not that the action exists or was entered; the loop
// judges that later. There is one place in the queue, so a second request arriving before the next
// cycle replaces the first.
bool Core::HandleActionSwitch(const std::string& action) {
  if (shutdown_requested_.load()) {
    spdlog::warn("[Core] Shutdown requested, ignoring action switch to: {}", EscapeForLog(action));
    return false;
  }
  spdlog::info("[Core] Queuing action switch: {}", EscapeForLog(action));
  std::lock_guard<std::mutex> lock(switch_mutex_);
  queued_action_ = action;
  has_queued_action_.store(true);
  return true;
}

// Only raises a flag. The loop tests it at the top of a cycle, so a cycle already under way is
// completed first.
void Core::RequestShutdown() { shutdown_requested_.store(true, std::memory_order_seq_cst); }

// Leaves the actual release to ControlLoop, because the runner must not be destroyed while a cycle
// may be using it.
void Core::SetTakeoverPending() { takeover_pending_.store(true); }

// The null test covers calls made before Init has created the manager.
bool Core::HasActiveRunner() const { return action_manager_ && action_manager_->HasActiveRunner(); }

bool Core::Run(const std::string& start_action) {
  if (!action_manager_ || hal_ == nullptr) {
    spdlog::error("[Core] Run called before a successful Init");
    return false;
  }
  // An empty name and "wait" both start the loop without a runner.
  if (!start_action.empty() && start_action != kWaitAction) {
    spdlog::info("[Core] Running action: {}", EscapeForLog(start_action));
    hal_->CreatePublisher();
    hal_->StartPublisher();
    if (!action_manager_->TransitionTo(start_action)) {
      spdlog::error("[Core] Failed to transition to action: {}", EscapeForLog(start_action));
      return false;
    }
  } else {
    spdlog::info("[Core] Waiting for action switch request via ~/switch_action service...");
    hal_->CreatePublisher();
  }
  ControlLoop();
  spdlog::info("[Core] Action loop exited");
  return true;
}

// A shutdown request ends the loop with the runner still current, so this call is what shuts that
// runner down. Before Init there is no manager and only the log line is written.
void Core::Shutdown() {
  if (action_manager_) action_manager_->Shutdown();
  spdlog::info("[Core] Shutdown complete");
}

void Core::ReadSensors() {
  hal_->GetJointStates(joints_);
  hal_->GetImuState(imu_);
}

std::optional<std::string> Core::TakeQueuedAction() {
  // This first test spares the loop the mutex on cycles without a request. The flag is tested
  // again under the lock, where the string may be touched.
  if (!has_queued_action_.load()) return std::nullopt;
  std::lock_guard<std::mutex> lock(switch_mutex_);
  if (!has_queued_action_.load()) return std::nullopt;
  std::optional<std::string> request(std::move(queued_action_));
  queued_action_.clear();
  has_queued_action_.store(false);
  return request;
}

void Core::ControlLoop() {
  // However the loop ended, nothing drives the robot any more, and the
  // segment outlives this process: the supervisor must not read a stale 1.
  // An exception from a runner's tick ends the loop too, and the process
  // after it.
  try {
    RunTicks();
  } catch (...) {
    DropPendingSwitch();
    YieldWalkActive();
    throw;
  }
  DropPendingSwitch();
  YieldWalkActive();
}

void Core::YieldWalkActive() {
  if (shm_manager_) shm_manager_->SetWalkActive(false);
}

void Core::RunTicks() {
  // The configuration reader judged the rate; the period conversion still gives 500 Hz for a rate it
  // would have refused, so the loop never derives its schedule from an unusable number.
  const std::chrono::nanoseconds period(PeriodNanos(robot_config_.joint_command_publish_frequency));

  // The schedule starts only once the robot's first samples are in, so a
  // late first sample causes no catch-up burst.
  if (!WaitForFirstSamples()) return;
  ReadSensors();
  if (RunnerBase* runner = action_manager_->GetCurrentRunner()) {
    spdlog::warn("[ControlLoop] About to call PreRunOnce for runner: {}", runner->Name());
    runner->PreRunOnce(joints_, imu_);
    spdlog::warn("[ControlLoop] PreRunOnce done for runner: {}, entering control loop", runner->Name());
  }
  TimePoint deadline = clock_->Now();
  next_check_ = deadline + kCheckInterval;
  std::optional<TimePoint> last_handoff;

  while (!shutdown_requested_.load()) {
    deadline += period;

    if (takeover_pending_.exchange(false)) {
      PerformDeferredShutdown();
      return;
    }

    RunnerBase* runner = action_manager_->GetCurrentRunner();
    if (std::optional<std::string> request = TakeQueuedAction()) {
      runner = ProcessQueuedSwitch(*request, runner);
    } else if (pending_switch_) {
      runner = AdvancePendingSwitch(runner);
    }

    if (runner != nullptr) {
      ReadSensors();
      runner->Run(joints_, imu_);
      if (!HandleTakeoverRequest(runner, last_handoff) && runner->ExitCheck()) {
        if (!HandleRunnerExit(runner)) return;
      }
    } else if (shm_manager_ && shm_manager_->IsReadyForWalk()) {
      PerformHandoff(last_handoff);
    } else {
      ReadSensors();
    }

    EndTick(deadline, period);
  }
}

void Core::EndTick(TimePoint& deadline, std::chrono::nanoseconds period) {
  const bool entered_runner = std::exchange(runner_entered_, false);
  const TimePoint now = clock_->Now();
  // A runner just created or entered starts its motion from the state measured now: ticks missed during
  // its creation must not run back to back on it. Nor may a long stall be replayed (catching up replays
  // motion time the robot never saw).
  if (entered_runner) {
    if (now > deadline) deadline = now + period;
  } else if (const TimePoint due = deadline; const int64_t skipped = SkipStall(deadline, now, period)) {
    spdlog::warn("[ControlLoop] Tick overran its deadline by {:.1f}ms, skipping {} ticks", Millis(due, now),
                 skipped);
  }
  if (now >= next_check_) {
    next_check_ = now + kCheckInterval;
    CheckSegment(now);
    CheckSampleAge(joint_watch_, hal_->JointStateReceiptTime(), now);
    CheckSampleAge(imu_watch_, hal_->ImuReceiptTime(), now);
  }
  clock_->SleepUntil(deadline);
}

void Core::CheckSampleAge(StaleWatch& watch, TimePoint receipt, TimePoint now) {
  if (receipt == TimePoint{}) return;  // the interface does not tell
  if (now - receipt <= kStaleSampleAge) {
    if (watch.stale) {
      spdlog::info("[ControlLoop] {} resumed after {:.0f}ms without new data", watch.what,
                   Millis(watch.last_fresh, receipt));
      watch.stale = false;
    }
    return;
  }
  if (!watch.stale) {
    watch.stale = true;
    watch.last_fresh = receipt;
  } else if (now < watch.next_warning) {
    return;
  }
  watch.next_warning = now + kStaleRepeat;
  spdlog::warn("[ControlLoop] {} is {:.0f}ms old: the loop goes on with the last data", watch.what,
               Millis(receipt, now));
}

void Core::CheckSegment(TimePoint now) {
  if (now < next_segment_attempt_) return;
  if (!shm_manager_ || !shm_manager_->IsMapped() || !shm_manager_->IsUnlinked()) return;
  // Left alone, the controller would go on reading a segment nobody writes any more, and the
  // supervisor would read walk_active from a new one nobody drives.
  spdlog::warn("[SHM] Shared memory '{}' was removed, mapping the segment of that name again",
               options_.shm_name);
  if (!shm_manager_->MapAgain()) {
    spdlog::error("[SHM] Could not map shared memory '{}' again, next attempt in {}s", options_.shm_name,
                  kSegmentRetryInterval.count());
    next_segment_attempt_ = now + kSegmentRetryInterval;
  }
}

bool Core::EnterAction(const std::string& action, PreparedRunner prepared) {
  runner_entered_ = true;
  return action_manager_->TransitionTo(action, std::move(prepared));
}

bool Core::WaitForFirstSamples() {
  TimePoint since{};
  TimePoint next_line{};
  const char* said = nullptr;  // what the last line named
  for (;;) {
    const bool joints = hal_->HasJointStateSample();
    const bool imu = hal_->HasImuSample();
    if (joints && imu) return true;
    if (shutdown_requested_.load()) return false;
    if (takeover_pending_.exchange(false)) {
      PerformDeferredShutdown();
      return false;
    }
    const TimePoint now = clock_->Now();
    const char* what = !joints && !imu ? "joint state and IMU samples"
                       : joints        ? "IMU sample"
                                       : "joint state sample";
    const char* queued = has_queued_action_.load() ? "; the queued action switch waits for it" : "";
    if (what != said) {
      said = what;
      since = now;
      next_line = now + kFirstSampleRepeat;
      spdlog::warn("[ControlLoop] Waiting for the first {}{}", what, queued);
    } else if (now >= next_line) {
      next_line = now + kFirstSampleRepeat;
      spdlog::warn("[ControlLoop] Still waiting for the first {} after {:.0f}s{}", what,
                   std::chrono::duration<double>(now - since).count(), queued);
    }
    clock_->SleepUntil(now + kFirstSamplePoll);
  }
}

void Core::PerformDeferredShutdown() {
  spdlog::warn("[TAKEOVER] SIGINT deferred — transitioning to bi_to_quad for safe shutdown...");
  DropPendingSwitch();
  hal_->StopPublisher();
  action_manager_->ReleaseCurrentRunner();
  YieldWalkActive();
  spdlog::warn("[TAKEOVER] bi_to_quad not available (non-W4X robot), proceeding with shutdown");
  spdlog::warn("[TAKEOVER] Yielding control, shutting down");
  shutdown_requested_.store(true);
}

RunnerBase* Core::ProcessQueuedSwitch(const std::string& request, RunnerBase* runner) {
  spdlog::info("[Core] Processing action switch: {}", EscapeForLog(request));
  if (pending_switch_) {
    spdlog::info("[Core] The switch to {} replaces the pending switch to {}", EscapeForLog(request),
                 EscapeForLog(pending_switch_->request));
  }
  // An action that cannot be entered must not cost the robot its running
  // runner: judge the target before anything is released.
  TransitionPlan plan;
  if (!action_manager_->PlanTransition(request, plan)) {
    DropPendingSwitch();
    spdlog::error("[Core] Failed to switch to action: {}", EscapeForLog(request));
    return runner;
  }
  if (!plan.needs_creation) {
    DropPendingSwitch();
    return CompleteSwitch(request, runner, {});
  }
  // A runner already being made for the same action serves the newer request.
  if (!(preparer_.Wanted() && preparer_.action() == plan.entry_action)) preparer_.Discard();
  spdlog::info("[Core] Preparing the runner of '{}' for the switch to {}; {} meanwhile",
               EscapeForLog(plan.entry_action), EscapeForLog(request),
               runner != nullptr ? runner->Name() + " keeps running" : std::string("the loop waits"));
  pending_switch_ = PendingSwitch{request, std::move(plan), clock_->Now()};
  return AdvancePendingSwitch(runner);
}

RunnerBase* Core::AdvancePendingSwitch(RunnerBase* runner) {
  PendingSwitch& pending = *pending_switch_;
  if (!preparer_.Wanted() || preparer_.action() != pending.plan.entry_action) {
    // Not begun yet: the preparer may still be finishing a job nobody wants.
    if (preparer_.Idle()) {
      preparer_.Start(pending.plan.entry_action, [manager = action_manager_.get(), plan = pending.plan] {
        return manager->PrepareRunner(plan);
      });
    }
    return runner;
  }
  std::unique_ptr<RunnerBase> made;
  if (!preparer_.TryTake(made)) return runner;

  const std::string request = std::move(pending.request);
  const std::string prepared_action = pending.plan.entry_action;
  const TimePoint since = pending.since;
  pending_switch_.reset();
  if (!made) {
    spdlog::error("[Core] Failed to switch to action: {}", EscapeForLog(request));
    if (runner != nullptr) spdlog::info("[Core] {} keeps running", runner->Name());
    return runner;
  }
  // The running runner may have exited into its successor since the request:
  // judge the request again against the state now.
  TransitionPlan plan;
  if (!action_manager_->PlanTransition(request, plan)) {
    spdlog::error("[Core] Failed to switch to action: {}", EscapeForLog(request));
    return runner;
  }
  if (plan.needs_creation && plan.entry_action != prepared_action) {
    pending_switch_ = PendingSwitch{request, std::move(plan), since};
    return AdvancePendingSwitch(runner);
  }
  spdlog::info("[Core] Runner of '{}' ready after {:.1f}ms, switching to {}", EscapeForLog(prepared_action),
               Millis(since, clock_->Now()), EscapeForLog(request));
  return CompleteSwitch(request, runner, PreparedRunner{prepared_action, std::move(made)});
}

RunnerBase* Core::CompleteSwitch(const std::string& request, RunnerBase* runner, PreparedRunner prepared) {
  if (runner != nullptr) runner->AfterExit();
  ReadSensors();
  const TimePoint start = clock_->Now();
  const bool ok = EnterAction(request, std::move(prepared));
  const TimePoint end = clock_->Now();
  if (!ok) {
    spdlog::error("[Core] Failed to switch to action: {}", EscapeForLog(request));
    // The old runner is gone and no new one drives the robot.
    YieldWalkActive();
    return nullptr;
  }
  spdlog::info("[Core] TransitionTo took {:.1f}ms (preloaded runner)", Millis(start, end));
  ReadSensors();
  runner = action_manager_->GetCurrentRunner();
  if (runner != nullptr) runner->PreRunOnce(joints_, imu_);
  return runner;
}

void Core::DropPendingSwitch() {
  if (pending_switch_) {
    spdlog::info("[Core] Pending switch to {} dropped", EscapeForLog(pending_switch_->request));
    pending_switch_.reset();
  }
  preparer_.Discard();
}

bool Core::HandleTakeoverRequest(RunnerBase* runner, const std::optional<TimePoint>& last_handoff) {
  if (!shm_manager_ || !shm_manager_->IsTakeoverRequested()) return false;
  if (last_handoff) {
    const double since = Millis(*last_handoff, clock_->Now());
    if (since < kTakeoverGraceMs) {
      spdlog::warn("[TAKEOVER] Ignoring takeover request — only {:.1f}ms since handoff (grace period: 100ms)",
                   since);
      return false;
    }
  }
  spdlog::warn("[TAKEOVER] External takeover requested, stopping control");
  shm_manager_->ResetTakeoverRequested();
  spdlog::warn("[TAKEOVER] Current runner: {}, biped_mode={}", runner->Name(), false);
  DropPendingSwitch();
  hal_->StopPublisher();
  action_manager_->ReleaseCurrentRunner();
  spdlog::warn("[TAKEOVER] Quad mode — yielding control directly");
  YieldWalkActive();
  spdlog::warn("[TAKEOVER] Control yielded, entering wait mode");
  return true;
}

bool Core::HandleRunnerExit(RunnerBase* runner) {
  std::string next = action_manager_->ConsumePendingAction();
  bool from_chain = !next.empty();
  if (next.empty()) {
    next = action_manager_->GetNextActionOverride();
    if (!next.empty()) {
      spdlog::info("[Core] Using next_action override from action_setting: {}", EscapeForLog(next));
      from_chain = true;
    } else {
      next = runner->NextAction();
    }
  }

  if (shm_manager_ && shm_manager_->IsReadyForWalk() && next == kWalkRunAction) {
    spdlog::info("[Core] Runner {} exit + shm ready_for_walk, fast transition to walk_run", runner->Name());
    shm_manager_->ResetReadyForWalk();
  } else {
    spdlog::info("[Core] Runner {} exit triggered, transitioning to: {}{}", runner->Name(),
                 EscapeForLog(next), from_chain ? " (from action chain)" : "");
  }
  runner->AfterExit();

  const TimePoint t0 = clock_->Now();
  if (!EnterAction(next)) {
    spdlog::error("[Core] Failed to transition to {}", EscapeForLog(next));
    return false;
  }
  const TimePoint t1 = clock_->Now();
  if (RunnerBase* current = action_manager_->GetCurrentRunner()) {
    hal_->GetJointStates(joints_);
    const TimePoint t2 = clock_->Now();
    hal_->GetImuState(imu_);
    const TimePoint t3 = clock_->Now();
    current->PreRunOnce(joints_, imu_);
    const TimePoint t4 = clock_->Now();
    spdlog::warn(
        "[HANDOFF] Internal transition: trans={:.2f}ms, joints={:.2f}ms, imu={:.2f}ms, prerun={:.2f}ms",
        Millis(t0, t1), Millis(t1, t2), Millis(t2, t3), Millis(t3, t4));
  }
  return true;
}

void Core::PerformHandoff(std::optional<TimePoint>& last_handoff) {
  const TimePoint detected = clock_->Now();
  spdlog::warn("[HANDOFF] TIMING: shm ready_for_walk detected, timestamp={:.6f}",
               std::chrono::duration<double>(detected.time_since_epoch()).count());
  DropPendingSwitch();  // the supervisor's newer word
  shm_manager_->ResetReadyForWalk();
  if (shm_manager_->IsTakeoverRequested()) {
    spdlog::warn("[HANDOFF] Resetting stale takeover flag from previous session");
    shm_manager_->ResetTakeoverRequested();
  }

  const TimePoint handoff_start = clock_->Now();
  hal_->StartPublisher();

  const bool pose_ready = shm_manager_->IsHandoffPoseReady();
  hal_->GetJointStates(joints_);
  if (pose_ready) {
    const int32_t count = shm_manager_->GetHandoffJointCount();
    const int32_t slots = count < 0 ? 0 : std::min<int32_t>(count, SharedMemoryManager::kMaxHandoffJoints);
    const float* positions = shm_manager_->GetHandoffPositions();
    std::unordered_set<std::string> names;
    for (int32_t i = 0; i < slots; ++i) {
      std::string name = shm_manager_->GetHandoffJointName(i);
      if (!name.empty()) names.insert(std::move(name));
    }
    size_t matched = 0;
    for (const JointState& joint : joints_) matched += names.count(joint.name);
    spdlog::warn("[HANDOFF] Using Python handoff pose: {}/{} joints matched, first_pos={:.4f}", matched,
                 joints_.size(), positions ? positions[0] : 0.0f);
    shm_manager_->ConsumeHandoffPose();
  } else {
    spdlog::warn("[HANDOFF] No handoff pose from Python, using current joint positions");
  }

  std::string target = shm_manager_->GetTargetAction();
  if (target.empty()) target = kWalkRunAction;
  if (!EnterAction(target)) {
    spdlog::error("[Core] Failed to switch to {} via shared memory", EscapeForLog(target));
    // The publication stays started: nothing is staged in wait mode (a
    // released runner's batch is dropped), and a queued switch that follows
    // needs it running, since a queued switch never starts it.
    return;
  }
  const TimePoint transition_end = clock_->Now();
  // The new runner starts from the state measured after its (possibly long)
  // creation, as at a queued switch.
  hal_->GetJointStates(joints_);
  const TimePoint joints_end = clock_->Now();
  hal_->GetImuState(imu_);
  const TimePoint imu_end = clock_->Now();
  const TimePoint prepopulate_end = clock_->Now();
  RunnerBase* runner = action_manager_->GetCurrentRunner();
  if (runner != nullptr) runner->PreRunOnce(joints_, imu_);
  const TimePoint prerun_end = clock_->Now();
  shm_manager_->SetWalkActive(true);
  last_handoff = clock_->Now();
  spdlog::warn("[HANDOFF] Handoff complete — takeover grace period starts now");
  spdlog::warn(
      "[HANDOFF] TIMING: transition={:.2f}ms, joints={:.2f}ms, imu={:.2f}ms, prepopulate={:.2f}ms, prerun={:.2f}ms, total_detect_to_run={:.2f}ms",
      Millis(handoff_start, transition_end), Millis(transition_end, joints_end), Millis(joints_end, imu_end),
      Millis(imu_end, prepopulate_end), Millis(prepopulate_end, prerun_end), Millis(detected, prerun_end));
}

}  // namespace vopa_core
