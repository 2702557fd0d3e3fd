/*
 * Builds a new DDS QoS owned by the caller, setting history, reliability and durability for either
 * kind of endpoint and the unregister behaviour for writers only.
 */
#include "ros2/qos.h"

#include <climits>

namespace vopa_ros2 {

QosPtr QoS::ToDds(bool for_writer) const {
  QosPtr qos(dds_create_qos());
  if (history_ == HistoryPolicy::kKeepAll) {
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
  } else {
    // DDS takes a signed 32-bit depth of at least 1, so 0 becomes 1 and 3000000000 becomes
    // 2147483647.
    const int32_t depth = depth_ == 0 ? 1 : (depth_ > INT32_MAX ? INT32_MAX : static_cast<int32_t>(depth_));
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, depth);
  }
  if (reliability_ == ReliabilityPolicy::kBestEffort) {
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_BEST_EFFORT, 0);
  } else {
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  }
  dds_qset_durability(qos.get(), durability_ == DurabilityPolicy::kTransientLocal
                                     ? DDS_DURABILITY_TRANSIENT_LOCAL
                                     : DDS_DURABILITY_VOLATILE);
  if (for_writer) {
    dds_qset_writer_data_lifecycle(qos.get(), false);
  }
  return qos;
}

}  // namespace vopa_ros2
