// FakeLoopClock: a virtual clock for the control loop that the test steps
// tick by tick. The loop blocks at the end of every tick (in SleepUntil) until
// the test allows it to go on; on waking, virtual time jumps to the deadline
// if that lies ahead. Each sleep is recorded as on time (deadline ahead) or
// late (deadline already passed: a catch-up tick), so schedules are checked
// by counts, never by wall-clock timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/loop_clock.h"

namespace vopa_core::testing {

class FakeLoopClock : public LoopClock {
 public:
  static constexpr std::chrono::milliseconds kWait{5000};

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  void SleepUntil(TimePoint deadline) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleeps_;
    if (deadline > now_) {
      ++on_time_;
    } else {
      ++late_;
    }
    blocked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return free_run_ || allowance_ > 0; });
    if (!free_run_) --allowance_;
    blocked_ = false;
    if (deadline > now_) now_ = deadline;
  }

  // --- test side -------------------------------------------------------------
  // Waits until the loop has finished `n` ticks in total and is blocked.
  bool WaitForSleeps(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return sleeps_ >= n && blocked_; });
  }
  // Lets the loop run `n` more ticks and waits until it is blocked again.
  bool Tick(size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t target = sleeps_ + n;
    allowance_ += n;
    cv_.notify_all();
    return cv_.wait_for(lock, kWait, [&] { return sleeps_ >= target && blocked_; });
  }
  // Lets the loop run one more tick without waiting for it (for a tick that
  // ends the loop).
  void Release(size_t n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowance_ += n;
    cv_.notify_all();
  }
  // Stops blocking for good, so the loop can run to its end.
  void FreeRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_run_ = true;
    cv_.notify_all();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }

  size_t sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  size_t on_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_time_;
  }
  size_t late() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return late_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  TimePoint now_{std::chrono::seconds(1000)};
  size_t sleeps_ = 0;
  size_t on_time_ = 0;
  size_t late_ = 0;
  size_t allowance_ = 0;
  bool blocked_ = false;
  bool free_run_ = false;
};

}  // namespace vopa_core::testing
