// Waitable: what an executor waits on and dispatches, one subscription or one
// service. The executor attaches ReadCondition to its waitset and calls
// Execute on its spinning thread when the condition triggers; Execute takes
// every available sample and runs the user callback for each valid one.
#pragma once

#include <dds/dds.h>

namespace vopa_ros2 {

class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual dds_entity_t ReadCondition() const = 0;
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
