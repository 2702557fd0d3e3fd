/*
 * Keeps a map of this participant's nodes and their endpoint GUIDs and publishes it in full after
 * changes, so a reader needs just the newest sample. The add and remove methods edit the map under
 * mutex_ and then call PublishLocked, which builds a C message out of temporary vectors. Register
 * pairs an AddEndpoint with its RemoveEndpoint through a token. Node and endpoint may go in either
 * order, since a removal that finds no node returns quietly.
 */
#include "ros2/graph_info.h"

#include <algorithm>
#include <cstring>

#include "rmw_dds_common/msg/ParticipantEntitiesInfo.h"
#include "ros2/errors.h"

namespace vopa_ros2 {
namespace {

// ROS 2 Humble's graph ids are 24 bytes: the 16-byte DDS GUID, zero-padded.
rmw_dds_common_msg_dds__Gid_ ToGid(const dds_guid_t& guid) {
  rmw_dds_common_msg_dds__Gid_ gid;
  std::memset(gid.data, 0, sizeof(gid.data));
  std::memcpy(gid.data, guid.v, sizeof(guid.v));
  return gid;
}

// Truncates to fit and terminates the result: capacity 4 turns "abcdef" into "abc". Capacity must
// be at least 1, or capacity - 1 wraps around.
void CopyBounded(char* out, size_t capacity, const std::string& in) {
  const size_t n = std::min(in.size(), capacity - 1);
  std::memcpy(out, in.data(), n);
  out[n] = '\0';
}

bool SameGuid(const dds_guid_t& a, const dds_guid_t& b) { return std::memcmp(a.v, b.v, sizeof(a.v)) == 0; }

}  // namespace

GraphInfo::GraphInfo(dds_entity_t participant) : participant_(participant) {
  QosPtr qos(dds_create_qos());
  // Depth 1 with transient local hands a late joiner the current entry and no outdated ones.
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 1);
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_writer_data_lifecycle(qos.get(), false);
  topic_ = DdsHandle(dds_create_topic(participant, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                                      "ros_discovery_info", qos.get(), nullptr));
  if (!topic_) {
    throw RclError("failed to create the ros_discovery_info topic");
  }
  writer_ = DdsHandle(dds_create_writer(participant, topic_.get(), qos.get(), nullptr));
  if (!writer_) {
    throw RclError("failed to create the ros_discovery_info writer");
  }
  // Announces the participant with an empty node list; the lock meets PublishLocked's
  // precondition.
  std::lock_guard<std::mutex> lock(mutex_);
  PublishLocked();
}

void GraphInfo::AddNode(uint64_t node_id, const std::string& ns, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_[node_id] = NodeEntry{ns, name, {}, {}};
  PublishLocked();
}

void GraphInfo::RemoveNode(uint64_t node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (nodes_.erase(node_id) > 0) {
    PublishLocked();
  }
}

void GraphInfo::AddEndpoint(uint64_t node_id, dds_entity_t endpoint, bool is_reader) {
  dds_guid_t guid;
  if (dds_get_guid(endpoint, &guid) != DDS_RETCODE_OK) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) {
    return;
  }
  (is_reader ? it->second.readers : it->second.writers).push_back(guid);
  PublishLocked();
}

void GraphInfo::RemoveEndpoint(uint64_t node_id, const dds_guid_t& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) {
    return;
  }
  // The caller does not say which kind the endpoint was, so both lists are searched.
  for (auto* list : {&it->second.readers, &it->second.writers}) {
    list->erase(
        std::remove_if(list->begin(), list->end(), [&](const dds_guid_t& g) { return SameGuid(g, guid); }),
        list->end());
  }
  PublishLocked();
}

std::shared_ptr<void> GraphInfo::Register(const std::shared_ptr<GraphInfo>& graph, uint64_t node_id,
                                          dds_entity_t endpoint, bool is_reader) {
  if (!graph) {
    return nullptr;
  }
  // Captured now because the endpoint may already be deleted when the token is released, and could
  // then no longer be asked for its GUID.
  dds_guid_t guid;
  if (dds_get_guid(endpoint, &guid) != DDS_RETCODE_OK) {
    return nullptr;
  }
  graph->AddEndpoint(node_id, endpoint, is_reader);
  std::weak_ptr<GraphInfo> weak = graph;
  // shared_ptr runs its deleter even for a null pointer. The token therefore tests false although
  // it is live, so that test cannot tell a failed registration.
  return std::shared_ptr<void>(nullptr, [weak, node_id, guid](void*) {
    if (const auto g = weak.lock()) {
      g->RemoveEndpoint(node_id, guid);
    }
  });
}

// The caller must hold mutex_.
void GraphInfo::PublishLocked() {
  dds_guid_t participant_guid;
  std::memset(&participant_guid, 0, sizeof(participant_guid));
  (void)dds_get_guid(participant_, &participant_guid);

  std::vector<rmw_dds_common_msg_dds__NodeEntitiesInfo_> infos(nodes_.size());
  // Node i owns slots 2i (readers) and 2i + 1 (writers), so node 1 uses 2 and 3.
  std::vector<std::vector<rmw_dds_common_msg_dds__Gid_>> gids(2 * nodes_.size());
  size_t i = 0;
  for (const auto& [id, node] : nodes_) {
    (void)id;
    auto& info = infos[i];
    // Zeroing also leaves _release false in both sequences, so the buffers stay the vectors' to
    // free.
    std::memset(&info, 0, sizeof(info));
    CopyBounded(info.node_namespace, sizeof(info.node_namespace), node.ns);
    CopyBounded(info.node_name, sizeof(info.node_name), node.name);
    auto& readers = gids[2 * i];
    auto& writers = gids[2 * i + 1];
    for (const auto& g : node.readers) readers.push_back(ToGid(g));
    for (const auto& g : node.writers) writers.push_back(ToGid(g));
    // Set once the push_backs are done, since they may move the data; an empty list is sent as
    // length 0 with a null buffer.
    info.reader_gid_seq._length = info.reader_gid_seq._maximum = static_cast<uint32_t>(readers.size());
    info.reader_gid_seq._buffer = readers.empty() ? nullptr : readers.data();
    info.writer_gid_seq._length = info.writer_gid_seq._maximum = static_cast<uint32_t>(writers.size());
    info.writer_gid_seq._buffer = writers.empty() ? nullptr : writers.data();
    ++i;
  }
  // Borrows from infos and gids, which must live until dds_write has returned.
  rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.gid = ToGid(participant_guid);
  msg.node_entities_info_seq._length = msg.node_entities_info_seq._maximum =
      static_cast<uint32_t>(infos.size());
  msg.node_entities_info_seq._buffer = infos.empty() ? nullptr : infos.data();
  (void)dds_write(writer_.get(), &msg);  // fails harmlessly once the participant is gone
}

}  // namespace vopa_ros2
