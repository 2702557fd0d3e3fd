// Waitable: what an executor waits on and dispatches, one subscription or one
// service. The executor attaches ReadCondition (and StatusEntity, if any) to
// its waitset and calls Execute on its spinning thread when either triggers
// or when NextDeadline has passed; Execute takes every available sample and
// runs the user callback for each valid one. Execute must never block: the
// one spinning thread serves every other waitable too.
#pragma once

#include <dds/dds.h>

#include <chrono>

namespace vopa_ros2 {

class Waitable {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Waitable() = default;
  virtual dds_entity_t ReadCondition() const = 0;
  // An entity whose enabled statuses also wake the executor (0 for none);
  // Execute must read those statuses so that the condition clears.
  virtual dds_entity_t StatusEntity() const { return 0; }
  // When deferred work of this waitable falls due (Clock::time_point::max()
  // when there is none); the executor calls Execute by then.
  virtual Clock::time_point NextDeadline() const { return Clock::time_point::max(); }
  virtual void Execute() = 0;
};

namespace detail {

// Returns the loans of one dds_take on every exit path, exceptions included.
class LoanGuard {
 public:
  LoanGuard(dds_entity_t reader, void** samples, int32_t count)
      : reader_(reader), samples_(samples), count_(count) {}
  ~LoanGuard() {
    if (count_ > 0) {
      (void)dds_return_loan(reader_, samples_, count_);
    }
  }
  LoanGuard(const LoanGuard&) = delete;
  LoanGuard& operator=(const LoanGuard&) = delete;

 private:
  dds_entity_t reader_;
  void** samples_;
  int32_t count_;
};

}  // namespace detail
}  // namespace vopa_ros2
