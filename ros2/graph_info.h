// GraphInfo: this participant's entry in the ROS 2 graph. ROS 2 participants
// tell each other on the topic "ros_discovery_info" which nodes they hold and
// which readers and writers belong to each node; tools ("ros2 node list",
// "ros2 topic info -v") read it. One per context, owned by its ContextState;
// nodes and endpoints register and unregister from any thread, and every
// change republishes the whole entry (reliable, transient local, keep last 1).
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ros2/dds_handle.h"

namespace vopa_ros2 {

class GraphInfo {
 public:
  explicit GraphInfo(dds_entity_t participant);

  void AddNode(uint64_t node_id, const std::string& ns, const std::string& name);
  void RemoveNode(uint64_t node_id);
  void AddEndpoint(uint64_t node_id, dds_entity_t endpoint, bool is_reader);
  void RemoveEndpoint(uint64_t node_id, const dds_guid_t& guid);

  // Registers `endpoint` under the node and returns a token that unregisters
  // it when the last copy is released. Safe if the graph is already gone.
  static std::shared_ptr<void> Register(const std::shared_ptr<GraphInfo>& graph, uint64_t node_id,
                                        dds_entity_t endpoint, bool is_reader);

 private:
  struct NodeEntry {
    std::string ns;
    std::string name;
    std::vector<dds_guid_t> readers;
    std::vector<dds_guid_t> writers;
  };
  void PublishLocked();

  dds_entity_t participant_;
  DdsHandle topic_;
  DdsHandle writer_;
  std::mutex mutex_;
  std::map<uint64_t, NodeEntry> nodes_;  // guarded by mutex_
};

}  // namespace vopa_ros2
