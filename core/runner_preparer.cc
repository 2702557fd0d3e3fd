/*
 * Runs one job at a time on a worker thread started by the first job. Start stores the job under
 * the mutex and wakes the worker, which publishes the runner through result_ and state_ for
 * TryTake to collect. Discard and the worker settle under the same mutex which of them destroys an
 * unwanted runner.
 */
#include "core/runner_preparer.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "core/exception_text.h"

namespace vopa_core {

RunnerPreparer::~RunnerPreparer() {
  {
    // Under the lock, so the worker cannot miss the wake-up between testing its predicate and
    // blocking.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool RunnerPreparer::Start(const std::string& action, Job job) {
  if (!Idle()) return false;
  action_ = action;
  discarded_ = false;
  // Set before the job is handed over: a fast worker's kReady could otherwise be overwritten by
  // kRunning and the runner never taken.
  state_.store(State::kRunning, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    worker_discard_ = false;
  }
  cv_.notify_all();
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { WorkerLoop(); });
    pthread_setname_np(worker_.native_handle(), "vopa_prepare");
  }
  return true;
}

bool RunnerPreparer::TryTake(std::unique_ptr<RunnerBase>& runner) {
  if (discarded_ || state_.load(std::memory_order_acquire) != State::kReady) return false;
  runner = std::move(result_);
  state_.store(State::kIdle, std::memory_order_release);
  return true;
}

void RunnerPreparer::Discard() {
  if (Idle() || discarded_) return;
  discarded_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker_discard_ = true;
  }
  // Finished already: the worker has let go of the result. Otherwise the
  // worker sees worker_discard_ under the lock before it publishes anything.
  if (state_.load(std::memory_order_acquire) == State::kReady) {
    result_.reset();
    state_.store(State::kIdle, std::memory_order_release);
  }
}

void RunnerPreparer::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;  // a job not yet begun is dropped
      job = std::move(job_);
      // A moved-from std::function has an unspecified value; clearing it keeps the wait predicate
      // from seeing the same job twice.
      job_ = nullptr;
    }
    std::unique_ptr<RunnerBase> runner;
    try {
      runner = job();
    } catch (...) {
      spdlog::error("[Core] Runner preparation failed: {}", CurrentExceptionText());
    }
    job = nullptr;
    bool discard = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      discard = worker_discard_;
      if (!discard) {
        result_ = std::move(runner);
        state_.store(State::kReady, std::memory_order_release);
      }
    }
    if (discard) {
      runner.reset();  // never activated: no Shutdown, as for an unused pre-loaded runner
      // Idle only after the runner is destroyed, so the next job cannot overlap its destructor.
      state_.store(State::kIdle, std::memory_order_release);
    }
  }
}

}  // namespace vopa_core
