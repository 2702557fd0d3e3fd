// SingleThreadedExecutor: runs the callbacks of its nodes' subscriptions and
// services on the thread that calls Spin, one at a time. It waits on a DDS
// waitset holding one read condition per reader (plus the status entities
// some waitables ask for), the context's shutdown guard and a guard of its
// own for Cancel; the wait is bounded by the earliest deadline of deferred
// work. No middleware listener is used, so no callback ever runs on a
// Cyclone thread. Spin returns once the context is
// shut down or Cancel is called; exceptions from callbacks leave Spin.
//
// Owned by the thread that spins it; Cancel may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "ros2/dds_handle.h"
#include "ros2/node.h"

namespace vopa_ros2 {

class SingleThreadedExecutor {
 public:
  SingleThreadedExecutor();
  SingleThreadedExecutor(const SingleThreadedExecutor&) = delete;
  SingleThreadedExecutor& operator=(const SingleThreadedExecutor&) = delete;

  void AddNode(std::shared_ptr<Node> node);
  void Spin();
  void Cancel();

 private:
  void Rebuild(dds_entity_t waitset);
  // How long the waitset may wait: until the earliest deadline of deferred
  // work, or for ever.
  dds_duration_t WaitTimeout() const;
  // Runs every waitable whose deferred work is due.
  void RunDueWork();

  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<uint64_t> generations_;
  std::vector<std::weak_ptr<Waitable>> waitables_;
  std::vector<dds_entity_t> attached_;
  std::vector<dds_attach_t> triggered_;
  DdsHandle cancel_guard_;
  std::atomic<bool> cancelled_{false};
};

// Spins `node` on the calling thread until the context is shut down.
void Spin(std::shared_ptr<Node> node);

}  // namespace vopa_ros2
