// DdsPeer: the neighbours of the controller's robot interface, played over
// real DDS with the plain Cyclone C API and its own participant:
// - the robot's hardware layer: publishes joint states and IMU data (and the
//   operator's velocity command) and records the joint commands it receives;
// - the supervisor: calls "<node>/switch_action" as a ROS 2 client on Cyclone
//   does (16-byte header with its writer's instance handle as id and a
//   sequence number, "clientid=" user data, replies filtered by that id);
// - an inspector: reads the builtin publication and subscription topics for
//   topic names, type names, QoS and user data.
//
// Owned by one test; its methods are called from the test thread, the
// command recorder runs on a thread of its own. Every wait is bounded.
#pragma once

#include <dds/dds.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ros2/dds_handle.h"

namespace vopa_test {

using std::chrono::milliseconds;
constexpr milliseconds kPeerTimeout{5000};

struct PeerJoint {
  std::string name;
  double position = 0.0;
  double velocity = 0.0;
  double effort = 0.0;
  double reserved = 0.0;
};

struct PeerCommand {
  std::string name;
  double position = 0.0;
  double velocity = 0.0;
  double effort = 0.0;
  double stiffness = 0.0;
  double damping = 0.0;
};

struct ReceivedCommands {
  std::chrono::steady_clock::time_point received_at;
  int32_t stamp_sec = 0;
  uint32_t stamp_nanosec = 0;
  std::string frame_id;
  std::vector<PeerCommand> joints;
};

struct PeerImu {
  double qx = 0.0, qy = 0.0, qz = 0.0, qw = 1.0;
  double wx = 0.0, wy = 0.0, wz = 0.0;
  double ax = 0.0, ay = 0.0, az = 0.0;
};

struct EndpointInfo {
  std::string topic_name;
  std::string type_name;
  dds_reliability_kind_t reliability = DDS_RELIABILITY_BEST_EFFORT;
  dds_history_kind_t history = DDS_HISTORY_KEEP_LAST;
  int32_t depth = 0;
  dds_durability_kind_t durability = DDS_DURABILITY_VOLATILE;
  std::string user_data;
  std::array<uint8_t, 16> guid{};
};

// One node as a participant lists it on "ros_discovery_info".
struct GraphNode {
  std::string ns;
  std::string name;
  std::vector<std::array<uint8_t, 16>> readers;  // first 16 bytes of each gid
  std::vector<std::array<uint8_t, 16>> writers;
};

struct SwitchReply {
  uint64_t client_guid = 0;
  int64_t sequence_number = 0;
  bool success = false;
  std::string message;
};

class DdsPeer {
 public:
  // Joins the domain named by ROS_DOMAIN_ID.
  DdsPeer();
  ~DdsPeer();
  DdsPeer(const DdsPeer&) = delete;
  DdsPeer& operator=(const DdsPeer&) = delete;

  // Hardware side. Advertise* create the writer and wait until a reader
  // matched it; false on time-out.
  bool AdvertiseJointStates(const std::string& ros_topic, milliseconds timeout = kPeerTimeout);
  bool AdvertiseImu(const std::string& ros_topic, milliseconds timeout = kPeerTimeout);
  bool AdvertiseVelocity(const std::string& ros_topic, milliseconds timeout = kPeerTimeout);
  void PublishJointStates(const std::vector<PeerJoint>& joints);
  void PublishImu(const PeerImu& imu);
  void PublishVelocity(double forward, double lateral, double angular);
  // Deletes the joint-state and IMU writers: readers see them leave.
  void RemoveSensorWriters();

  // Records every command batch on the topic from now on.
  bool SubscribeCommands(const std::string& ros_topic, milliseconds timeout = kPeerTimeout);
  bool WaitForCommands(size_t count, milliseconds timeout = kPeerTimeout);
  std::vector<ReceivedCommands> Commands() const;
  size_t CommandCount() const;
  void ClearCommands();

  // Supervisor side. Connect waits until the node's service endpoints and
  // ours have matched. Call sends one request and waits for the reply that
  // carries our id and the request's sequence number.
  bool ConnectSwitchAction(const std::string& node_name, milliseconds timeout = kPeerTimeout);
  std::optional<SwitchReply> CallSwitchAction(const std::string& action_name,
                                              milliseconds timeout = kPeerTimeout);
  uint64_t client_guid() const { return client_guid_; }
  int64_t last_sequence_number() const { return sequence_number_; }
  // Replies seen that carried another client's id (and were ignored).
  size_t foreign_replies() const { return foreign_replies_; }

  // Inspector: the endpoints currently known on a DDS topic name.
  std::vector<EndpointInfo> Publications(const std::string& dds_topic) const;
  std::vector<EndpointInfo> Subscriptions(const std::string& dds_topic) const;
  std::optional<EndpointInfo> WaitForPublication(const std::string& dds_topic,
                                                 milliseconds timeout = kPeerTimeout) const;
  std::optional<EndpointInfo> WaitForSubscription(const std::string& dds_topic,
                                                  milliseconds timeout = kPeerTimeout) const;

  // Waits for a graph entry listing `node_name` with at least the given
  // numbers of readers and writers.
  std::optional<GraphNode> WaitForGraphNode(const std::string& node_name, size_t min_readers,
                                            size_t min_writers, milliseconds timeout = kPeerTimeout);

  dds_entity_t participant() const { return participant_.get(); }

 private:
  dds_entity_t MakeWriter(const dds_topic_descriptor_t* descriptor, const std::string& dds_topic,
                          const dds_qos_t* qos, vopa_ros2::DdsHandle& topic, vopa_ros2::DdsHandle& writer);
  void RecordCommands();
  std::vector<EndpointInfo> Endpoints(dds_entity_t builtin_reader, const std::string& dds_topic) const;

  vopa_ros2::DdsHandle participant_;
  vopa_ros2::DdsHandle publication_reader_;
  vopa_ros2::DdsHandle subscription_reader_;
  vopa_ros2::DdsHandle graph_topic_, graph_reader_;

  vopa_ros2::DdsHandle joint_topic_, joint_writer_;
  vopa_ros2::DdsHandle imu_topic_, imu_writer_;
  vopa_ros2::DdsHandle velocity_topic_, velocity_writer_;

  vopa_ros2::DdsHandle command_topic_, command_reader_;
  vopa_ros2::DdsHandle recorder_waitset_, recorder_stop_;
  std::thread recorder_;
  mutable std::mutex commands_mutex_;
  std::vector<ReceivedCommands> commands_;

  vopa_ros2::DdsHandle request_topic_, request_writer_;
  vopa_ros2::DdsHandle reply_topic_, reply_reader_;
  uint64_t client_guid_ = 0;
  int64_t sequence_number_ = 0;
  size_t foreign_replies_ = 0;
};

}  // namespace vopa_test
