// QoS: the quality-of-service profile of one publisher, subscription or
// service, shaped like rclcpp::QoS. A QoS built from a depth is ROS 2's default
// profile (keep last <depth>, reliable, volatile); every other policy stays at
// the middleware's default. Plain value type.
#pragma once

#include <cstddef>

#include "ros2/dds_handle.h"

namespace vopa_ros2 {

enum class HistoryPolicy { kKeepLast, kKeepAll };
enum class ReliabilityPolicy { kReliable, kBestEffort };
enum class DurabilityPolicy { kVolatile, kTransientLocal };

class QoS {
 public:
  explicit QoS(size_t depth) : depth_(depth) {}

  QoS& KeepLast(size_t depth) {
    history_ = HistoryPolicy::kKeepLast;
    depth_ = depth;
    return *this;
  }
  QoS& KeepAll() {
    history_ = HistoryPolicy::kKeepAll;
    return *this;
  }
  QoS& Reliable() {
    reliability_ = ReliabilityPolicy::kReliable;
    return *this;
  }
  QoS& BestEffort() {
    reliability_ = ReliabilityPolicy::kBestEffort;
    return *this;
  }
  QoS& DurabilityVolatile() {
    durability_ = DurabilityPolicy::kVolatile;
    return *this;
  }
  QoS& TransientLocal() {
    durability_ = DurabilityPolicy::kTransientLocal;
    return *this;
  }

  HistoryPolicy history() const { return history_; }
  size_t depth() const { return depth_; }
  ReliabilityPolicy reliability() const { return reliability_; }
  DurabilityPolicy durability() const { return durability_; }

  // The DDS form of this profile. Writers do not dispose on unregister: ROS 2
  // types are keyless and a leaving writer must not look like a deletion.
  QosPtr ToDds(bool for_writer) const;

 private:
  HistoryPolicy history_ = HistoryPolicy::kKeepLast;
  size_t depth_;
  ReliabilityPolicy reliability_ = ReliabilityPolicy::kReliable;
  DurabilityPolicy durability_ = DurabilityPolicy::kVolatile;
};

// ROS 2's services profile: keep last 10, reliable, volatile.
inline QoS ServicesQoS() { return QoS(10); }

}  // namespace vopa_ros2
