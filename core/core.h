// Core: the controller's centre. It ties the action manager, the shared-memory
// handoff segment and the robot interface together, queues action-switch
// requests from the robot interface's thread in a one-slot queue, runs the
// start action or waits for a request, and drives the fixed-rate control loop
// until shutdown.
//
// A queued switch whose runner must be created (not pre-loaded) does not
// stop the loop: the runner is prepared on the preparation thread while the
// running runner keeps ticking, and the loop hands over at the first tick
// boundary after it is ready. A creation that fails leaves the running runner
// in place. A newer request replaces one still being prepared, as it replaces
// one still queued. A takeover, a handoff, a deferred shutdown and the end of
// the loop drop a pending switch; a runner's exit does not (the switch then
// replaces the successor once its runner is ready).
//
// Owned by main (on its stack). Threads:
//   main thread      Init, Run (with the control loop), Shutdown
//   interface thread HandleActionSwitch (through the registered callback)
//   signal thread    RequestShutdown, SetTakeoverPending, HasActiveRunner
//   preparation      ActionManager::PrepareRunner for a pending switch
//                    (RunnerPreparer; the runner is handed to the main thread
//                    only once it is complete)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/robot_config.h"
#include "core/action_manager.h"
#include "core/hal_interface.h"
#include "core/loop_clock.h"
#include "core/robot_types.h"
#include "core/runner_class_table.h"
#include "core/runner_preparer.h"
#include "core/shared_memory_manager.h"

namespace vopa_core {

// Settings of Core that are not read from robot.yaml.
struct CoreOptions {
  // Name and mode of the handoff segment shared with the supervisor.
  std::string shm_name = "/vopa_state";
  mode_t shm_mode = SharedMemoryManager::kDefaultMode;
  // Picks and builds the runner class of each runner file.
  RunnerClassTable runner_classes = DefaultRunnerClassTable();
  // Time source and sleep of the control loop; the steady clock when empty.
  std::shared_ptr<LoopClock> clock;
};

class Core {
 public:
  Core();
  explicit Core(CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Once, on the main thread, before the interface and signal threads start.
  // Exceptions from parsing action_setting.yaml pass.
  bool Init(const RobotConfig& robot_config, const std::string& action_setting_path,
            const std::string& config_dir, HalInterface* hal);

  // Enters `start_action` ("wait" or empty: wait for a request) and runs the
  // control loop until it ends. False when the start action cannot be
  // entered (the loop is not run).
  bool Run(const std::string& start_action);

  // Queues a switch for the next tick; a newer request replaces one not yet
  // taken. False (nothing queued) once shutdown was requested.
  bool HandleActionSwitch(const std::string& action);

  void RequestShutdown();
  void SetTakeoverPending();
  bool HasActiveRunner() const;
  // Ends the current runner; on the main thread after Run returned.
  void Shutdown();

  // The loop's tick length for a publish frequency, as whole nanoseconds of
  // the single-precision period. A frequency outside the usable range
  // (config/publish_frequency.h) gives the period of 500 Hz, as it does for
  // the robot interface's publisher.
  static int64_t PeriodNanos(float frequency_hz);

  ActionManager* action_manager() const { return action_manager_.get(); }
  SharedMemoryManager* shm_manager() const { return shm_manager_.get(); }

 private:
  using TimePoint = LoopClock::TimePoint;

  // Runs the ticks, then clears walk_active whichever way they ended.
  void ControlLoop();
  void RunTicks();
  // Tells the supervisor that the controller no longer drives the robot.
  void YieldWalkActive();
  void ReadSensors();
  // The tick's queued request, if any, moved out of the slot.
  std::optional<std::string> TakeQueuedAction();
  // Runs a queued switch, or starts preparing its runner; returns the runner
  // to drive in this tick.
  RunnerBase* ProcessQueuedSwitch(const std::string& request, RunnerBase* runner);
  // Starts the pending switch's preparation when the preparer is free, and
  // hands over once its runner is ready; returns the runner to drive.
  RunnerBase* AdvancePendingSwitch(RunnerBase* runner);
  // The hand-over of a switch: AfterExit of the running runner, the
  // transition (with the prepared runner, if any), PreRunOnce of the new one.
  RunnerBase* CompleteSwitch(const std::string& request, RunnerBase* runner, PreparedRunner prepared);
  void DropPendingSwitch();
  // Waits, saying so and still acting on a stop, until the robot's first
  // samples have arrived; false when the loop must end instead.
  bool WaitForFirstSamples();
  // True when the supervisor's takeover was carried out (runner released).
  bool HandleTakeoverRequest(RunnerBase* runner, const std::optional<TimePoint>& last_handoff);
  // False when the loop must end.
  bool HandleRunnerExit(RunnerBase* runner);
  void PerformHandoff(std::optional<TimePoint>& last_handoff);
  void PerformDeferredShutdown();
  // TransitionTo inside the loop; the tick then counts as one that entered a runner.
  bool EnterAction(const std::string& action, PreparedRunner prepared = {});
  // Sleeps until the deadline. A tick that entered a runner, or one that ended more than a few periods
  // late, re-anchors the schedule one period after its end instead of catching up.
  void EndTick(TimePoint& deadline, std::chrono::nanoseconds period);
  // Whether the newest samples of one sensor stream are stale, and since when.
  struct StaleWatch {
    const char* what;
    bool stale = false;
    TimePoint last_fresh{};  // receipt time of the newest sample when it went stale
    TimePoint next_warning{};
  };
  // The checks below run every few ticks, not per tick.
  // Maps the handoff segment again when it was removed.
  void CheckSegment(TimePoint now);
  // Warns (throttled) while the newest sample of a stream is older than a
  // fixed age, and says when data resumes.
  void CheckSampleAge(StaleWatch& watch, TimePoint receipt, TimePoint now);

  CoreOptions options_;
  std::shared_ptr<LoopClock> clock_;
  std::unique_ptr<ActionManager> action_manager_;
  std::unique_ptr<SharedMemoryManager> shm_manager_;
  HalInterface* hal_ = nullptr;
  RobotConfig robot_config_;
  std::string config_dir_;
  std::atomic<bool> shutdown_requested_{false};
  std::atomic<bool> takeover_pending_{false};
  std::mutex switch_mutex_;
  std::string queued_action_;
  std::atomic<bool> has_queued_action_{false};
  bool runner_entered_ = false;  // a transition ran in this tick (control thread only)
  TimePoint next_check_{};
  TimePoint next_segment_attempt_{};  // after a failed new mapping
  StaleWatch joint_watch_{"Joint state"};
  StaleWatch imu_watch_{"IMU data"};

  // Loop data, refilled by the robot interface every read; kept when a read
  // fails (shutdown of the interface requested).
  std::vector<JointState> joints_;
  ImuState imu_;

  // A switch whose entry runner is being prepared (control thread only).
  struct PendingSwitch {
    std::string request;
    TransitionPlan plan;
    TimePoint since;
  };
  std::optional<PendingSwitch> pending_switch_;
  // Last: its job reads the action manager, so it is destroyed (its worker
  // joined) first.
  RunnerPreparer preparer_;
};

}  // namespace vopa_core
