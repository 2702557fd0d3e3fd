/*
 * Plays the remote side of several DDS topics and one service on a single Cyclone participant, so
 * a test can feed sensor samples, record joint commands, request an action switch and inspect
 * discovery. The Advertise, Subscribe and Connect methods create the endpoints that the
 * publishing, recording and calling methods use, so they come first. Commands are gathered by a
 * background thread and shared under commands_mutex_; the other waits poll on the calling thread.
 * Received samples are loans from Cyclone: they are copied into plain structs and then given back.
 */
#include "tests/support/dds_peer/dds_peer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "rmw_dds_common/msg/ParticipantEntitiesInfo.h"
#include "sensor_msgs/msg/Imu.h"
#include "zuvokit_msgs/msg/JointCommandArray.h"
#include "zuvokit_msgs/msg/JointStateArray.h"
#include "zuvokit_msgs/msg/VopaLocomotionVelocity.h"
#include "zuvokit_msgs/srv/SwitchAction.h"

namespace vopa_test {
namespace {

using Clock = std::chrono::steady_clock;
using vopa_ros2::DdsHandle;

struct QosDeleter {
  void operator()(dds_qos_t* q) const { dds_delete_qos(q); }
};
using Qos = std::unique_ptr<dds_qos_t, QosDeleter>;

// Volatile and best effort: a sample written before a reader has matched is lost, which is why the
// Advertise methods wait for a match. With a depth of 1, a newer sample replaces one not yet read.
Qos SensorQos() {
  Qos q(dds_create_qos());
  dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 1);
  dds_qset_reliability(q.get(), DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_durability(q.get(), DDS_DURABILITY_VOLATILE);
  return q;
}

Qos ServiceQos(const std::string& user_data) {
  Qos q(dds_create_qos());
  dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 10);
  dds_qset_reliability(q.get(), DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(q.get(), DDS_DURABILITY_VOLATILE);
  dds_qset_userdata(q.get(), user_data.data(), user_data.size());
  return q;
}

// The predicate is tested before the clock, so it runs at least once even with a zero timeout. It
// runs again after each 1 ms sleep and may have side effects, such as taking samples.
template <typename Predicate>
bool WaitUntil(milliseconds timeout, Predicate predicate) {
  const auto deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    dds_sleepfor(DDS_MSECS(1));
  }
  return true;
}

// A failed status query counts as no match, so a caller polling through WaitUntil() simply tries
// again until its timeout.
uint32_t WriterMatches(dds_entity_t writer) {
  dds_publication_matched_status_t status{};
  return dds_get_publication_matched_status(writer, &status) == DDS_RETCODE_OK ? status.current_count : 0;
}

uint32_t ReaderMatches(dds_entity_t reader) {
  dds_subscription_matched_status_t status{};
  return dds_get_subscription_matched_status(reader, &status) == DDS_RETCODE_OK ? status.current_count : 0;
}

// Cyclone reads samples through non-const pointers but never writes them.
char* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }
// Both overloads return borrowed pointers, so the string must stay alive until dds_write() has
// returned.
char* Text(const char* s) { return const_cast<char*>(s); }

// Yields 0, the default domain, when the variable is unset or does not start with a number. It is
// read at construction, so a change made later does not move an existing peer.
uint32_t DomainFromEnvironment() {
  const char* text = std::getenv("ROS_DOMAIN_ID");
  return text == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

DdsPeer::DdsPeer() {
  participant_ = DdsHandle(dds_create_participant(DomainFromEnvironment(), nullptr, nullptr));
  if (!participant_) {
    throw std::runtime_error("peer: cannot create participant");
  }
  // The built-in topics carry the endpoints Cyclone has discovered; Endpoints() reads them to
  // answer Publications() and Subscriptions().
  publication_reader_ =
      DdsHandle(dds_create_reader(participant_.get(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr));
  subscription_reader_ =
      DdsHandle(dds_create_reader(participant_.get(), DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr));
  // Transient local and reliable, so that a node which announced itself before this peer existed
  // is still delivered to the late reader. With volatile durability WaitForGraphNode() could miss
  // it.
  Qos q(dds_create_qos());
  dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 1);
  dds_qset_reliability(q.get(), DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(q.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
  graph_topic_ =
      DdsHandle(dds_create_topic(participant_.get(), &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                                 "ros_discovery_info", q.get(), nullptr));
  graph_reader_ = DdsHandle(dds_create_reader(participant_.get(), graph_topic_.get(), q.get(), nullptr));
}

// The recorder uses the waitset, the reader and the command list, so it has to finish before the
// members are destroyed. Destroying a joinable std::thread would also terminate the process.
DdsPeer::~DdsPeer() {
  if (recorder_.joinable()) {
    // Wakes the recorder out of its unlimited wait.
    dds_set_guardcondition(recorder_stop_.get(), true);
    recorder_.join();
  }
}

// Stores both handles in the caller's members and returns the raw writer id for match polling. One
// check is enough, because creating a writer on a topic that failed to be created fails as well.
dds_entity_t DdsPeer::MakeWriter(const dds_topic_descriptor_t* descriptor, const std::string& dds_topic,
                                 const dds_qos_t* qos, DdsHandle& topic, DdsHandle& writer) {
  topic = DdsHandle(dds_create_topic(participant_.get(), descriptor, dds_topic.c_str(), qos, nullptr));
  writer = DdsHandle(dds_create_writer(participant_.get(), topic.get(), qos, nullptr));
  if (!writer) {
    throw std::runtime_error("peer: cannot create writer on " + dds_topic);
  }
  return writer.get();
}

bool DdsPeer::AdvertiseJointStates(const std::string& ros_topic, milliseconds timeout) {
  // ROS 2 puts "rt" before topic names on the DDS side, so "/joint_states" becomes
  // "rt/joint_states". The temporary QoS lives until the end of this full expression, long enough
  // for both create calls.
  const dds_entity_t w = MakeWriter(&zuvokit_msgs_msg_dds__JointStateArray__desc, "rt" + ros_topic,
                                    SensorQos().get(), joint_topic_, joint_writer_);
  // False reports that no reader matched in time; the writer stays in place and may still match
  // later.
  return WaitUntil(timeout, [w] { return WriterMatches(w) > 0; });
}

bool DdsPeer::AdvertiseImu(const std::string& ros_topic, milliseconds timeout) {
  const dds_entity_t w = MakeWriter(&sensor_msgs_msg_dds__Imu__desc, "rt" + ros_topic, SensorQos().get(),
                                    imu_topic_, imu_writer_);
  return WaitUntil(timeout, [w] { return WriterMatches(w) > 0; });
}

bool DdsPeer::AdvertiseVelocity(const std::string& ros_topic, milliseconds timeout) {
  const dds_entity_t w = MakeWriter(&zuvokit_msgs_msg_dds__VopaLocomotionVelocity__desc, "rt" + ros_topic,
                                    SensorQos().get(), velocity_topic_, velocity_writer_);
  return WaitUntil(timeout, [w] { return WriterMatches(w) > 0; });
}

void DdsPeer::PublishJointStates(const std::vector<PeerJoint>& joints) {
  // The message built below points into this vector and into the names held by `joints`, so both
  // must outlive the write.
  std::vector<zuvokit_msgs_msg_dds__JointState_> elements(joints.size());
  for (size_t i = 0; i < joints.size(); ++i) {
    elements[i] = {Text(joints[i].name), joints[i].position, joints[i].velocity, joints[i].effort,
                   joints[i].reserved};
  }
  zuvokit_msgs_msg_dds__JointStateArray_ msg{};
  msg.header.frame_id = Text("");
  msg.joints._length = msg.joints._maximum = static_cast<uint32_t>(elements.size());
  // An empty input is sent as a sequence of length 0 with a null buffer, which is still a valid
  // message.
  msg.joints._buffer = elements.empty() ? nullptr : elements.data();
  if (dds_write(joint_writer_.get(), &msg) != DDS_RETCODE_OK) {
    throw std::runtime_error("peer: joint-state write failed");
  }
}

void DdsPeer::PublishImu(const PeerImu& imu) {
  sensor_msgs_msg_dds__Imu_ msg{};
  msg.header.frame_id = Text("imu_link");
  msg.orientation = {imu.qx, imu.qy, imu.qz, imu.qw};
  msg.angular_velocity = {imu.wx, imu.wy, imu.wz};
  msg.linear_acceleration = {imu.ax, imu.ay, imu.az};
  if (dds_write(imu_writer_.get(), &msg) != DDS_RETCODE_OK) {
    throw std::runtime_error("peer: IMU write failed");
  }
}

void DdsPeer::PublishVelocity(double forward, double lateral, double angular) {
  zuvokit_msgs_msg_dds__VopaLocomotionVelocity_ msg{};
  msg.header.frame_id = Text("");
  msg.source = Text("test");
  msg.forward_velocity = forward;
  msg.lateral_velocity = lateral;
  msg.angular_velocity = angular;
  msg.reserved_0 = 7.0;
  msg.reserved_1 = 8.0;
  if (dds_write(velocity_writer_.get(), &msg) != DDS_RETCODE_OK) {
    throw std::runtime_error("peer: velocity write failed");
  }
}

// Dropping these writers makes the matched readers see their publisher leave. The velocity writer
// is kept, and the joint or IMU topic must be advertised again before the next publish on it.
void DdsPeer::RemoveSensorWriters() {
  joint_writer_.Reset();
  imu_writer_.Reset();
}

// Call once per peer: assigning to recorder_ while it still holds a running thread terminates the
// process.
bool DdsPeer::SubscribeCommands(const std::string& ros_topic, milliseconds timeout) {
  Qos q = SensorQos();
  // Replaces the sensor depth of 1, so a burst of up to 256 samples survives until the recorder
  // gets to take it.
  dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 256);
  const std::string dds_topic = "rt" + ros_topic;
  command_topic_ =
      DdsHandle(dds_create_topic(participant_.get(), &zuvokit_msgs_msg_dds__JointCommandArray__desc,
                                 dds_topic.c_str(), q.get(), nullptr));
  command_reader_ = DdsHandle(dds_create_reader(participant_.get(), command_topic_.get(), q.get(), nullptr));
  if (!command_reader_) {
    throw std::runtime_error("peer: cannot create command reader");
  }
  recorder_waitset_ = DdsHandle(dds_create_waitset(participant_.get()));
  recorder_stop_ = DdsHandle(dds_create_guardcondition(participant_.get()));
  dds_waitset_attach(recorder_waitset_.get(), recorder_stop_.get(), 0);
  dds_waitset_attach(recorder_waitset_.get(), command_reader_.get(), 1);
  // The waitset wakes for a reader through its enabled statuses, so this is what lets arriving
  // data end the recorder's wait. All of this is set up before the thread starts using it.
  dds_set_status_mask(command_reader_.get(), DDS_DATA_AVAILABLE_STATUS);
  recorder_ = std::thread(&DdsPeer::RecordCommands, this);
  const dds_entity_t r = command_reader_.get();
  return WaitUntil(timeout, [r] { return ReaderMatches(r) > 0; });
}

// Sleeps on the waitset until data or the stop condition triggers, then empties the reader into
// commands_. It looks at the stop flag first, so samples still queued at shutdown are dropped.
void DdsPeer::RecordCommands() {
  for (;;) {
    dds_attach_t triggered[2];
    const dds_return_t n = dds_waitset_wait(recorder_waitset_.get(), triggered, 2, DDS_INFINITY);
    bool stop = false;
    (void)dds_read_guardcondition(recorder_stop_.get(), &stop);
    if (stop || n < 0) {
      return;
    }
    // Takes until nothing is left, 16 samples at a time: 40 queued samples come as 16, 16 and 8,
    // and the next take returns 0.
    for (;;) {
      // Null pointers ask Cyclone to lend its own sample memory. They are cleared on each pass,
      // because pointers left from a returned loan would be taken for buffers of ours.
      void* samples[16] = {};
      dds_sample_info_t infos[16];
      const int32_t got = dds_take(command_reader_.get(), samples, infos, 16, 16);
      if (got <= 0) {
        break;
      }
      // Samples from one take share this arrival time, so it cannot be used to measure the spacing
      // between them.
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(commands_mutex_);
      for (int32_t i = 0; i < got; ++i) {
        // Such a sample reports a change of instance state, for instance a writer going away, and
        // carries no message.
        if (!infos[i].valid_data) {
          continue;
        }
        const auto& msg = *static_cast<const zuvokit_msgs_msg_dds__JointCommandArray_*>(samples[i]);
        ReceivedCommands batch;
        batch.received_at = now;
        batch.stamp_sec = msg.header.stamp.sec;
        batch.stamp_nanosec = msg.header.stamp.nanosec;
        batch.frame_id = msg.header.frame_id ? msg.header.frame_id : "";
        for (uint32_t j = 0; j < msg.joints._length; ++j) {
          const auto& e = msg.joints._buffer[j];
          batch.joints.push_back(
              {e.name ? e.name : "", e.position, e.velocity, e.effort, e.stiffness, e.damping});
        }
        commands_.push_back(std::move(batch));
      }
      // Comes after the copying, since the message's strings and joint buffer belong to the loan.
      dds_return_loan(command_reader_.get(), samples, got);
    }
  }
}

// Counts batches since the last ClearCommands(), not single joints. The lock is taken anew for
// each test and not held while sleeping, so the recorder can add batches meanwhile.
bool DdsPeer::WaitForCommands(size_t count, milliseconds timeout) {
  return WaitUntil(timeout, [this, count] { return CommandCount() >= count; });
}

std::vector<ReceivedCommands> DdsPeer::Commands() const {
  std::lock_guard<std::mutex> lock(commands_mutex_);
  return commands_;
}

size_t DdsPeer::CommandCount() const {
  std::lock_guard<std::mutex> lock(commands_mutex_);
  return commands_.size();
}

// Samples still waiting in the reader are not affected and may be appended right after the clear.
void DdsPeer::ClearCommands() {
  std::lock_guard<std::mutex> lock(commands_mutex_);
  commands_.clear();
}

bool DdsPeer::ConnectSwitchAction(const std::string& node_name, milliseconds timeout) {
  // Our id in the user data, as ROS 2 clients on Cyclone announce it; the
  // server uses it to find our reply reader before answering.
  const std::string user_data = "clientid=peer." + std::to_string(reinterpret_cast<uintptr_t>(this)) + ";";
  const Qos q = ServiceQos(user_data);
  const std::string base = "/" + node_name + "/switch_action";
  // For a node named "arm" the pair is "rq/arm/switch_actionRequest" and
  // "rr/arm/switch_actionReply".
  const std::string request_name = "rq" + base + "Request";
  const std::string reply_name = "rr" + base + "Reply";
  MakeWriter(&zuvokit_msgs_srv_dds__SwitchAction_Request__desc, request_name, q.get(), request_topic_,
             request_writer_);
  reply_topic_ =
      DdsHandle(dds_create_topic(participant_.get(), &zuvokit_msgs_srv_dds__SwitchAction_Response__desc,
                                 reply_name.c_str(), q.get(), nullptr));
  reply_reader_ = DdsHandle(dds_create_reader(participant_.get(), reply_topic_.get(), q.get(), nullptr));
  dds_instance_handle_t handle = 0;
  dds_get_instance_handle(request_writer_.get(), &handle);
  // Goes into each request as the client id; CallSwitchAction() accepts a reply only if it carries
  // the same value.
  client_guid_ = handle;
  const dds_entity_t w = request_writer_.get();
  const dds_entity_t r = reply_reader_.get();
  // Both directions have to match: with volatile durability, a reply sent before our reader is
  // known to the server would be lost.
  return WaitUntil(timeout, [w, r] { return WriterMatches(w) > 0 && ReaderMatches(r) > 0; });
}

// Sends one request and polls for its reply. An empty result means that the write failed or that
// no matching reply came in time; a refusal by the server still returns a reply, with its success
// field false.
std::optional<SwitchReply> DdsPeer::CallSwitchAction(const std::string& action_name, milliseconds timeout) {
  zuvokit_msgs_srv_dds__SwitchAction_Request_ request{};
  request.client_guid = client_guid_;
  // A new number per call keeps a late answer to an earlier, timed-out call from being taken for
  // this one: when 4 is awaited, a reply to 3 is counted as foreign.
  request.sequence_number = ++sequence_number_;
  request.action_name = Text(action_name);
  if (dds_write(request_writer_.get(), &request) != DDS_RETCODE_OK) {
    return std::nullopt;
  }
  std::optional<SwitchReply> reply;
  WaitUntil(timeout, [&] {
    void* samples[8] = {};
    dds_sample_info_t infos[8];
    // Taking removes the replies, foreign ones included, so each is counted once. A negative
    // result skips both the loop and the loan return, and the poll goes on.
    const int32_t got = dds_take(reply_reader_.get(), samples, infos, 8, 8);
    for (int32_t i = 0; i < got; ++i) {
      if (!infos[i].valid_data) {
        continue;
      }
      const auto& r = *static_cast<const zuvokit_msgs_srv_dds__SwitchAction_Response_*>(samples[i]);
      if (r.client_guid != client_guid_ || r.sequence_number != sequence_number_) {
        ++foreign_replies_;
        continue;
      }
      reply = SwitchReply{r.client_guid, r.sequence_number, r.success, r.message ? r.message : ""};
    }
    if (got > 0) {
      dds_return_loan(reply_reader_.get(), samples, got);
    }
    return reply.has_value();
  });
  return reply;
}

// Lists the live endpoints on one topic, matched by its full DDS name, prefix included. A single
// read covers up to 64 endpoints across all topics, and the name filter is applied afterwards.
std::vector<EndpointInfo> DdsPeer::Endpoints(dds_entity_t builtin_reader,
                                             const std::string& dds_topic) const {
  std::vector<EndpointInfo> found;
  void* samples[64] = {};
  dds_sample_info_t infos[64];
  // Reads instead of taking, and accepts samples seen before, so repeated calls find the same
  // endpoints again. The alive mask leaves out those that have gone.
  const int32_t got = dds_read_mask(builtin_reader, samples, infos, 64, 64,
                                    DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE);
  for (int32_t i = 0; i < got; ++i) {
    if (!infos[i].valid_data) {
      continue;
    }
    const auto* ep = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
    if (ep->topic_name == nullptr || dds_topic != ep->topic_name) {
      continue;
    }
    EndpointInfo info;
    info.topic_name = ep->topic_name;
    info.type_name = ep->type_name ? ep->type_name : "";
    dds_duration_t blocking = 0;
    dds_qget_reliability(ep->qos, &info.reliability, &blocking);
    dds_qget_history(ep->qos, &info.history, &info.depth);
    dds_qget_durability(ep->qos, &info.durability);
    void* ud = nullptr;
    size_t sz = 0;
    // Cyclone returns an allocated copy that the caller frees. The size is passed on because the
    // bytes need not end in a zero.
    if (dds_qget_userdata(ep->qos, &ud, &sz) && ud != nullptr) {
      info.user_data.assign(static_cast<const char*>(ud), sz);
      dds_free(ud);
    }
    std::memcpy(info.guid.data(), ep->key.v, info.guid.size());
    found.push_back(std::move(info));
  }
  if (got > 0) {
    dds_return_loan(builtin_reader, samples, got);
  }
  return found;
}

std::vector<EndpointInfo> DdsPeer::Publications(const std::string& dds_topic) const {
  return Endpoints(publication_reader_.get(), dds_topic);
}

std::vector<EndpointInfo> DdsPeer::Subscriptions(const std::string& dds_topic) const {
  return Endpoints(subscription_reader_.get(), dds_topic);
}

// Returns the first endpoint found if there are several, so it suits topics with one expected
// writer.
std::optional<EndpointInfo> DdsPeer::WaitForPublication(const std::string& dds_topic,
                                                        milliseconds timeout) const {
  std::optional<EndpointInfo> found;
  WaitUntil(timeout, [&] {
    const auto all = Publications(dds_topic);
    if (!all.empty()) {
      found = all.front();
    }
    return found.has_value();
  });
  return found;
}

std::optional<EndpointInfo> DdsPeer::WaitForSubscription(const std::string& dds_topic,
                                                         milliseconds timeout) const {
  std::optional<EndpointInfo> found;
  WaitUntil(timeout, [&] {
    const auto all = Subscriptions(dds_topic);
    if (!all.empty()) {
      found = all.front();
    }
    return found.has_value();
  });
  return found;
}

// Waits until the named node lists at least the given numbers of readers and writers. A node may
// be announced before its endpoints are all there, so the minimums keep a half-built one from
// being returned.
std::optional<GraphNode> DdsPeer::WaitForGraphNode(const std::string& node_name, size_t min_readers,
                                                   size_t min_writers, milliseconds timeout) {
  std::optional<GraphNode> found;
  WaitUntil(timeout, [&] {
    void* samples[8] = {};
    dds_sample_info_t infos[8];
    // Leaves the samples in the reader, so a later call can find a node that was announced only
    // once.
    const int32_t got = dds_read(graph_reader_.get(), samples, infos, 8, 8);
    for (int32_t i = 0; i < got; ++i) {
      if (!infos[i].valid_data) continue;
      const auto& msg = *static_cast<const rmw_dds_common_msg_dds__ParticipantEntitiesInfo_*>(samples[i]);
      for (uint32_t n = 0; n < msg.node_entities_info_seq._length; ++n) {
        const auto& e = msg.node_entities_info_seq._buffer[n];
        // With min_readers 2, a node listing one reader is passed over and the poll continues
        // until a fuller announcement arrives.
        if (node_name != e.node_name || e.reader_gid_seq._length < min_readers ||
            e.writer_gid_seq._length < min_writers) {
          continue;
        }
        GraphNode node{e.node_namespace, e.node_name, {}, {}};
        for (uint32_t k = 0; k < e.reader_gid_seq._length; ++k) {
          std::array<uint8_t, 16> g{};
          std::memcpy(g.data(), e.reader_gid_seq._buffer[k].data, g.size());
          node.readers.push_back(g);
        }
        for (uint32_t k = 0; k < e.writer_gid_seq._length; ++k) {
          std::array<uint8_t, 16> g{};
          std::memcpy(g.data(), e.writer_gid_seq._buffer[k].data, g.size());
          node.writers.push_back(g);
        }
        // A later match in the same read replaces an earlier one.
        found = node;
      }
    }
    if (got > 0) dds_return_loan(graph_reader_.get(), samples, got);
    return found.has_value();
  });
  return found;
}

}  // namespace vopa_test
