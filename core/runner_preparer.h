// RunnerPreparer: builds one runner at a time off the control thread, so that
// the control loop keeps driving the running runner while a successor is
// fetched (possibly from a slow coffer service), parsed, constructed,
// configured and initialised. The loop hands the finished runner over at a
// tick boundary; nothing else of a runner runs here.
//
// Owned by Core. Threads:
//   control thread  Start, TryTake, Discard, Idle, action (never blocking:
//                   the tick path only reads an atomic state, and a lock is
//                   taken only to hand a job over, once per preparation)
//   worker thread   owned by the preparer, started with the first job; runs
//                   the job, and destroys the runner of a discarded job
//   destructor      waits for the job in progress (its own waits have
//                   deadlines), then ends and joins the worker
//
// Ownership: the job's runner belongs to the worker until the job's state
// turns ready (release store), then to whoever takes it on the control
// thread (acquire load). A discarded job's runner never leaves the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/runner_base.h"

namespace vopa_core {

class RunnerPreparer {
 public:
  // Builds the runner; null when it cannot be built. Must not throw (an
  // exception counts as null).
  using Job = std::function<std::unique_ptr<RunnerBase>()>;

  RunnerPreparer() = default;
  ~RunnerPreparer();
  RunnerPreparer(const RunnerPreparer&) = delete;
  RunnerPreparer& operator=(const RunnerPreparer&) = delete;

  // No job in progress and no result waiting: Start may be called.
  bool Idle() const { return state_.load(std::memory_order_acquire) == State::kIdle; }
  // Starts `job`, which prepares the runner of `action`; false (nothing
  // started) unless idle.
  bool Start(const std::string& action, Job job);
  // The action of the job in progress or waiting to be taken, and whether it
  // will be handed out (false once discarded).
  const std::string& action() const { return action_; }
  bool Wanted() const { return !Idle() && !discarded_; }

  // When the job has finished and was not discarded: true, with its runner
  // (null when it could not be built) moved into `runner`; the preparer is
  // idle again. False while it is still running.
  bool TryTake(std::unique_ptr<RunnerBase>& runner);

  // The job's runner is not wanted any more: destroyed here when it is
  // already finished, else by the worker when it finishes (the preparer stays
  // busy until then). Nothing happens when idle.
  void Discard();

 private:
  enum class State { kIdle, kRunning, kReady };

  void WorkerLoop();

  std::atomic<State> state_{State::kIdle};
  std::string action_;                  // control thread only
  bool discarded_ = false;              // control thread's view; the worker's is worker_discard_
  std::unique_ptr<RunnerBase> result_;  // the worker's until kReady, then the control thread's

  std::mutex mutex_;  // guards job_, worker_discard_ and stop_
  std::condition_variable cv_;
  Job job_;
  bool worker_discard_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace vopa_core
