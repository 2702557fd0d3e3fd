// Ros2Hal against real DDS on loopback: the peer harness plays the robot's
// hardware layer, the supervisor and a discovery inspector.
#include "hal/ros2_hal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ros2/context.h"
#include "ros2/executor.h"
#include "tests/core/fake_loop_clock.h"
#include "tests/support/dds_peer/dds_isolation.h"
#include "tests/support/dds_peer/dds_peer.h"

namespace vopa_core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vopa_test::DdsPeer;
using vopa_test::PeerJoint;

constexpr char kCommandTopic[] = "/zuvo/hal/joint/command";
constexpr char kStateTopic[] = "/zuvo/hal/joint/state";
constexpr char kImuTopic[] = "/zuvo/hal/imu/state";
// The constructor is not given this topic; the interface subscribes to it by itself, so this
// string must match the name it uses.
constexpr char kVelocityTopic[] = "/zuvo/vopa/locomotion/velocity";

// Polls `predicate` until it holds or the deadline passes.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = 5000ms) {
  // The predicate runs on the calling thread before the deadline is looked at, so it is tried at
  // least once even with a zero timeout. Many callers publish inside it, which turns the wait into
  // a retry loop.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Ros2HalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vopa_test::IsolateDdsForThisProcess();
    vopa_ros2::Init();
    peer_ = std::make_unique<DdsPeer>();
    hal_ = std::make_unique<Ros2Hal>(kCommandTopic, kStateTopic, kImuTopic, frequency_, publisher_clock_);
    ASSERT_TRUE(hal_->Init());
  }

  void TearDown() override {
    hal_->StopPublisher();
    // Spin returns once the context is shut down, so this must come before the join, which would
    // otherwise wait for ever. The interface and the peer are released only after the spin thread
    // has ended.
    vopa_ros2::Shutdown("test done");
    // Tests that never started spinning have no thread to join. One that is running must be
    // joined, because destroying a joinable std::thread terminates the process.
    if (spin_.joinable()) {
      spin_.join();
    }
    hal_->Shutdown();
    hal_.reset();
    peer_.reset();
  }

  // Starts the spin thread; tests register their callback before this.
  void StartSpin() {
    // The node is fetched while the thread is being created and captured by value, so the spin
    // thread never reads hal_ itself.
    spin_ = std::thread([node = hal_->GetNode()] { vopa_ros2::Spin(node); });
  }

  void StartSensors() {
    StartSpin();
    ASSERT_TRUE(peer_->AdvertiseJointStates(kStateTopic));
    ASSERT_TRUE(peer_->AdvertiseImu(kImuTopic));
  }

  // Publishes until the interface has stored this list (checked by its size,
  // first name and last position).
  void DeliverJoints(const std::vector<PeerJoint>& joints) {
    // The readers are best effort with depth 1, so a single message may be lost; each round
    // publishes again. A list counts as stored only by size, first name and last position, so it
    // must differ from the list before it in one of these. For an empty list the size alone
    // decides.
    ASSERT_TRUE(Eventually([&] {
      peer_->PublishJointStates(joints);
      std::vector<JointState> got;
      return hal_->GetJointStates(got) && got.size() == joints.size() &&
             (joints.empty() || got.front().name == joints.front().name) &&
             (joints.empty() || got.back().position == static_cast<float>(joints.back().position));
    }));
  }

  template <typename T>
  std::shared_ptr<vopa_ros2::Subscription<T>> FindSubscription() {
    // An expired entry locks to null and the cast of null is null, so dead subscriptions and those
    // of another message type are skipped alike. The first match wins.
    for (auto& weak : hal_->GetNode()->Waitables()) {
      if (auto sub = std::dynamic_pointer_cast<vopa_ros2::Subscription<T>>(weak.lock())) {
        return sub;
      }
    }
    return nullptr;
  }

  float frequency_ = 500.0f;
  std::shared_ptr<LoopClock> publisher_clock_;  // none: the steady clock
  std::unique_ptr<DdsPeer> peer_;
  std::unique_ptr<Ros2Hal> hal_;
  std::thread spin_;
};

// --- Endpoints: names, types, QoS -------------------------------------------

TEST_F(Ros2HalTest, EndpointsCarryRosNamesTypesAndQos) {
  hal_->CreatePublisher();
  hal_->CreatePublisher();  // later calls do nothing
  struct Expected {
    std::string topic;
    std::string type;
    // Seen from the interface: it reads requests and writes replies, so the request topic is a
    // subscription and the reply topic a publication.
    bool publication;
    dds_reliability_kind_t reliability;
    int32_t depth;
  };
  const std::vector<Expected> expected = {
      {"rt/zuvo/hal/joint/state", "zuvokit_msgs::msg::dds_::JointStateArray_", false,
       DDS_RELIABILITY_BEST_EFFORT, 1},
      {"rt/zuvo/hal/imu/state", "sensor_msgs::msg::dds_::Imu_", false, DDS_RELIABILITY_BEST_EFFORT, 1},
      {"rt/zuvo/vopa/locomotion/velocity", "zuvokit_msgs::msg::dds_::VopaLocomotionVelocity_", false,
       DDS_RELIABILITY_BEST_EFFORT, 1},
      {"rt/zuvo/hal/joint/command", "zuvokit_msgs::msg::dds_::JointCommandArray_", true,
       DDS_RELIABILITY_BEST_EFFORT, 1},
      {"rq/vopa_core_r9x/switch_actionRequest", "zuvokit_msgs::srv::dds_::SwitchAction_Request_", false,
       DDS_RELIABILITY_RELIABLE, 10},
      {"rr/vopa_core_r9x/switch_actionReply", "zuvokit_msgs::srv::dds_::SwitchAction_Response_", true,
       DDS_RELIABILITY_RELIABLE, 10},
  };
  std::string service_ids[2];
  for (const auto& e : expected) {
    SCOPED_TRACE(e.topic);
    const auto found =
        e.publication ? peer_->WaitForPublication(e.topic) : peer_->WaitForSubscription(e.topic);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->type_name, e.type);
    EXPECT_EQ(found->reliability, e.reliability);
    EXPECT_EQ(found->history, DDS_HISTORY_KEEP_LAST);
    EXPECT_EQ(found->depth, e.depth);
    EXPECT_EQ(found->durability, DDS_DURABILITY_VOLATILE);
    // Exactly one endpoint per topic; for the command topic this shows that the second
    // CreatePublisher call added no further writer.
    EXPECT_EQ((e.publication ? peer_->Publications(e.topic) : peer_->Subscriptions(e.topic)).size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // for the request topic, and the next line does the same for the reply topic.
    if (e.topic.rfind("rq", 0) == 0) service_ids[0] = found->user_data;
    if (e.topic.rfind("rr", 0) == 0) service_ids[1] = found->user_data;
  }
  // Both service endpoints announce one and the same service id.
  EXPECT_THAT(service_ids[0], ::testing::MatchesRegex("serviceid=[0-9a-f.]+;"));
  EXPECT_EQ(service_ids[0], service_ids[1]);
}

// ROS 2 tools find the node and its endpoints through "ros_discovery_info".
TEST_F(Ros2HalTest, NodeAndItsEndpointsAreListedInTheRosGraph) {
  hal_->CreatePublisher();
  const auto node = peer_->WaitForGraphNode("vopa_core_r9x", 4, 2);  // 3 subs + request; command + reply
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->ns, "/");
  const auto state_reader = peer_->WaitForSubscription("rt/zuvo/hal/joint/state");
  const auto command_writer = peer_->WaitForPublication("rt/zuvo/hal/joint/command");
  ASSERT_TRUE(state_reader && command_writer);
  // The counts alone would not show that the graph entry names the right endpoints, so the ids are
  // compared with those found through discovery.
  EXPECT_THAT(node->readers, ::testing::Contains(state_reader->guid));
  EXPECT_THAT(node->writers, ::testing::Contains(command_writer->guid));
}

TEST_F(Ros2HalTest, InitDoesNotCreateTheCommandPublisher) {
  // Seeing one endpoint of the interface first shows that discovery has reached the peer. Without
  // this wait, an empty publication list could just mean that nothing had been discovered yet.
  ASSERT_TRUE(peer_->WaitForSubscription("rt/zuvo/hal/joint/state").has_value());
  EXPECT_TRUE(peer_->Publications("rt/zuvo/hal/joint/command").empty());
}

// --- Joint states and IMU ------------------------------------------------------

TEST_F(Ros2HalTest, JointStatesAreCopiedInOrderRoundedToFloat) {
  StartSensors();
  // Duplicates and unknown names are kept as they come.
  DeliverJoints({{"b", 0.1, -2.5, 1e-3, 99.0}, {"a", 1.0 / 3.0, 4.0, -7.0, 0.0}, {"b", 3.0, 0.0, 0.0, 0.0}});
  std::vector<JointState> got;
  ASSERT_TRUE(hal_->GetJointStates(got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "b");
  // 0.1 has no exact binary form. The expected value takes the same rounding from double to float
  // as the stored one, so the two can be compared for equality without a tolerance.
  EXPECT_EQ(got[0].position, static_cast<float>(0.1));
  EXPECT_EQ(got[0].velocity, -2.5f);
  EXPECT_EQ(got[0].effort, static_cast<float>(1e-3));
  EXPECT_EQ(got[1].name, "a");
  EXPECT_EQ(got[1].position, static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(got[2].name, "b");
  EXPECT_EQ(got[2].position, 3.0f);
}

TEST_F(Ros2HalTest, EachJointStateMessageReplacesTheList) {
  StartSensors();
  std::vector<PeerJoint> many;
  for (int i = 0; i < 22; ++i) many.push_back({"joint_" + std::to_string(i), 0.5 * i, 0.0, 0.0, 0.0});
  DeliverJoints(many);
  std::vector<PeerJoint> fewer(many.begin(), many.begin() + 12);
  // Joint 11 stood at 5.5 in the longer list; the new value shows that the entry comes from the
  // second message and is not what was left after cutting the first.
  fewer.back().position = 42.0;
  DeliverJoints(fewer);
  std::vector<JointState> got;
  ASSERT_TRUE(hal_->GetJointStates(got));
  // Merging by name would leave 22 entries here; replacing the list leaves 12.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.back().name, "joint_11");
  EXPECT_EQ(got.back().position, 42.0f);

  DeliverJoints({});  // an empty message is a message: an empty list
  ASSERT_TRUE(hal_->GetJointStates(got));
  EXPECT_TRUE(got.empty());
}

// The receipt time of each stream is the steady clock at the newest sample's arrival (the loop tells
// stale data by it); the epoch before any sample.
TEST_F(Ros2HalTest, ReceiptTimesFollowTheNewestSampleOfEachStream) {
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(hal_->JointStateReceiptTime(), Clock::time_point{});
  EXPECT_EQ(hal_->ImuReceiptTime(), Clock::time_point{});
  StartSensors();
  const Clock::time_point before = Clock::now();
  DeliverJoints({{"a", 1.0, 0.0, 0.0, 0.0}});
  const Clock::time_point joint = hal_->JointStateReceiptTime();
  EXPECT_GE(joint, before);
  EXPECT_LE(joint, Clock::now());
  EXPECT_EQ(hal_->ImuReceiptTime(), Clock::time_point{}) << "each stream keeps its own time";

  ImuState got;
  ASSERT_TRUE(Eventually([&] {
    peer_->PublishImu({});
    return hal_->ImuReceiptTime() != Clock::time_point{} && hal_->GetImuState(got);
  }));
  EXPECT_GE(hal_->ImuReceiptTime(), joint);
  DeliverJoints({{"a", 2.0, 0.0, 0.0, 0.0}});
  EXPECT_GT(hal_->JointStateReceiptTime(), joint);
}

TEST_F(Ros2HalTest, ImuOrientationMovesWToTheFront) {
  StartSensors();
  vopa_test::PeerImu imu;
  // The four components all differ, so a component stored in the wrong place shows up in the
  // checks below.
  imu.qx = 0.1, imu.qy = 0.2, imu.qz = 0.3, imu.qw = 0.9;
  imu.wx = 1.5, imu.wy = -2.25, imu.wz = 1.0 / 3.0;
  imu.ax = 0.0, imu.ay = -9.81, imu.az = 9.80665;
  ImuState got;
  // Publishes until a sample is stored; the 0.9 sent as w ends the wait because it is not 1.
  ASSERT_TRUE(Eventually([&] {
    peer_->PublishImu(imu);
    return hal_->GetImuState(got) && got.orientation.w != 1.0f;
  }));
  EXPECT_EQ(got.orientation.w, static_cast<float>(0.9));
  EXPECT_EQ(got.orientation.x, static_cast<float>(0.1));
  EXPECT_EQ(got.orientation.y, static_cast<float>(0.2));
  EXPECT_EQ(got.orientation.z, static_cast<float>(0.3));
  EXPECT_EQ(got.angular_velocity.x, 1.5f);
  EXPECT_EQ(got.angular_velocity.y, -2.25f);
  EXPECT_EQ(got.angular_velocity.z, static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(got.linear_acceleration.y, static_cast<float>(-9.81));
  EXPECT_EQ(got.linear_acceleration.z, static_cast<float>(9.80665));
}

// A writer that leaves delivers a sample without data; it must not wipe what
// the interface holds.
TEST_F(Ros2HalTest, LeavingWriterKeepsStoredStates) {
  StartSensors();
  DeliverJoints({{"knee", 1.25, 0.0, 0.0, 0.0}});
  vopa_test::PeerImu imu;
  imu.qw = 0.5;
  ImuState got_imu;
  ASSERT_TRUE(Eventually([&] {
    peer_->PublishImu(imu);
    return hal_->GetImuState(got_imu) && got_imu.orientation.w == 0.5f;
  }));
  auto joint_sub = FindSubscription<zuvokit_msgs::msg::JointStateArray>();
  auto imu_sub = FindSubscription<sensor_msgs::msg::Imu>();
  ASSERT_TRUE(joint_sub && imu_sub);

  peer_->RemoveSensorWriters();
  // Wait until both readers saw the writers go and the executor took what
  // was left in them. The subscriptions' cached loans fill all their slots,
  // whatever count is asked for.
  auto drained = [](dds_entity_t reader) {
    constexpr int32_t kSlots = vopa_ros2::kSubscriptionLoanSize;
    void* samples[kSlots] = {};
    dds_sample_info_t infos[kSlots];
    const int32_t n = dds_read(reader, samples, infos, kSlots, kSlots);
    if (n > 0) dds_return_loan(reader, samples, n);
    return n == 0;
  };
  ASSERT_TRUE(Eventually([&] {
    return joint_sub->GetPublisherCount() == 0 && imu_sub->GetPublisherCount() == 0 &&
           drained(joint_sub->reader()) && drained(imu_sub->reader());
  }));
  std::vector<JointState> got;
  ASSERT_TRUE(hal_->GetJointStates(got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "knee");
  EXPECT_EQ(got[0].position, 1.25f);
  ASSERT_TRUE(hal_->GetImuState(got_imu));
  EXPECT_EQ(got_imu.orientation.w, 0.5f);
}

// --- Blocking getters and shutdown -------------------------------------------

TEST_F(Ros2HalTest, ShutdownReleasesBlockedGettersWithFalse) {
  // No spin thread runs and no peer publishes in this test, so the getters can return only because
  // of the release call.
  struct Case {
    const char* label;
    std::function<void(Ros2Hal&)> release;
  };
  const std::vector<Case> cases = {
      {"RequestShutdown", [](Ros2Hal& hal) { hal.RequestShutdown(); }},
      {"Shutdown", [](Ros2Hal& hal) { hal.Shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh interface per case: a shutdown request is never withdrawn.
    Ros2Hal hal(kCommandTopic, kStateTopic, kImuTopic, 500.0f);
    ASSERT_TRUE(hal.Init());
    // The outputs are filled beforehand so that the checks at the end can show that a getter
    // returning false leaves its argument alone.
    std::vector<JointState> joints(2);
    joints[0].name = "kept";
    ImuState imu;
    imu.orientation.x = 0.25f;
    // The async policy forces a thread of its own for each getter. A deferred call would not start
    // until get, and wait_for would report deferred instead of a time-out.
    auto joint_result = std::async(std::launch::async, [&] { return hal.GetJointStates(joints); });
    auto imu_result = std::async(std::launch::async, [&] { return hal.GetImuState(imu); });
    // Nothing has arrived: both are still waiting.
    EXPECT_EQ(joint_result.wait_for(50ms), std::future_status::timeout);
    // One more millisecond is enough, as this getter has already had the 50 ms spent on the line
    // before.
    EXPECT_EQ(imu_result.wait_for(1ms), std::future_status::timeout);

    c.release(hal);
    ASSERT_EQ(joint_result.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(imu_result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(joint_result.get());
    EXPECT_FALSE(imu_result.get());
    ASSERT_EQ(joints.size(), 2u);
    EXPECT_EQ(joints[0].name, "kept");
    EXPECT_EQ(imu.orientation.x, 0.25f);
  }
}

TEST_F(Ros2HalTest, AfterShutdownRequestGettersFailEvenWithData) {
  StartSensors();
  DeliverJoints({{"hip", 0.5, 0.0, 0.0, 0.0}});
  // Both getters have succeeded once by the time shutdown is requested, so the later false comes
  // from the request and not from missing data.
  ASSERT_TRUE(Eventually([&] {
    peer_->PublishImu({});
    ImuState imu;
    return hal_->GetImuState(imu);
  }));
  hal_->RequestShutdown();
  std::vector<JointState> joints(1);
  joints[0].name = "untouched";
  ImuState imu;
  imu.orientation.w = 0.0f;
  EXPECT_FALSE(hal_->GetJointStates(joints));
  EXPECT_FALSE(hal_->GetImuState(imu));
  EXPECT_EQ(joints[0].name, "untouched");
  EXPECT_EQ(imu.orientation.w, 0.0f);
}

// --- Velocity command --------------------------------------------------------

TEST_F(Ros2HalTest, VelocityCommandKeepsTheLastValues) {
  // Unlike the joint and IMU getters, this one does not wait for a first message: with nothing
  // received and no thread spinning it returns zeros at once.
  const VelocityCommand before = hal_->GetVelocityCommand();
  EXPECT_EQ(before.forward, 0.0f);
  EXPECT_EQ(before.lateral, 0.0f);
  EXPECT_EQ(before.yaw_rate, 0.0f);
  StartSpin();
  ASSERT_TRUE(peer_->AdvertiseVelocity(kVelocityTopic));
  ASSERT_TRUE(Eventually([&] {
    peer_->PublishVelocity(0.4, -0.1, 1.0 / 3.0);
    return hal_->GetVelocityCommand().forward != 0.0f;
  }));
  // Nothing else arrives; the command stays without a time-out.
  for (int i = 0; i < 3; ++i) {
    // Publishing stopped with the first match, so equal results from repeated reads show that
    // reading neither consumes nor resets the command.
    const VelocityCommand now = hal_->GetVelocityCommand();
    EXPECT_EQ(now.forward, static_cast<float>(0.4));
    EXPECT_EQ(now.lateral, static_cast<float>(-0.1));
    EXPECT_EQ(now.yaw_rate, static_cast<float>(1.0 / 3.0));
  }
}

// --- Switch-action service -----------------------------------------------------

struct ServiceCase {
  const char* label;
  // May return a verdict or throw; both have to end in a reply to the client.
  std::function<bool(const std::string&)> callback;
  bool success;
  std::string message;
};

TEST_F(Ros2HalTest, SwitchActionAnswersWithTheCallbackVerdict) {
  // The reply for a std::exception carries its what() text. The thrown int has no text to read, so
  // a fixed phrase takes its place. That case comes first, so the three after it show that the
  // spin thread survived.
  const std::vector<ServiceCase> cases = {
      {"other exception", [](const std::string&) -> bool { throw 42; }, false,
       "Exception: unknown exception"},
      {"accepts", [](const std::string& a) { return a == "walk_run"; }, true, "Action switch successful"},
      {"std exception", [](const std::string&) -> bool { throw std::runtime_error("no such action"); }, false,
       "Exception: no such action"},
      {"refuses", [](const std::string&) { return false; }, false, "Action switch failed"},
  };
  // One spin thread serves every case in turn, so an exception escaping the
  // handler would end it and fail every later case.
  const ServiceCase* current = nullptr;
  std::string seen_name;
  // Registered once, before spinning starts. It looks up the current case when it is called, so
  // moving the pointer changes the behaviour without registering again.
  hal_->SetActionSwitchCallback([&](const std::string& name) {
    seen_name = name;
    return current->callback(name);
  });
  StartSpin();
  ASSERT_TRUE(peer_->ConnectSwitchAction("vopa_core_r9x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set before the request goes out. The reply is awaited before the next round, so the pointer
    // does not change while the handler uses it.
    current = &c;
    const auto reply = peer_->CallSwitchAction("walk_run");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->success, c.success);
    EXPECT_EQ(reply->message, c.message);
    EXPECT_EQ(seen_name, "walk_run");
    // The reply echoes our id and the request's sequence number.
    EXPECT_EQ(reply->client_guid, peer_->client_guid());
    EXPECT_EQ(reply->sequence_number, peer_->last_sequence_number());
  }
  // One request per case from the same client, numbered from 1, gives 4; a hidden retry or a
  // skipped number would show here.
  EXPECT_EQ(peer_->last_sequence_number(), 4);
}

TEST_F(Ros2HalTest, SwitchActionWithoutCallbackAnswersFalse) {
  StartSpin();
  ASSERT_TRUE(peer_->ConnectSwitchAction("vopa_core_r9x"));
  // The request is still answered, so a client learns of the missing callback from the message and
  // does not have to run into its time-out.
  const auto reply = peer_->CallSwitchAction("stand_up");
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->message, "No action switch callback registered");
}

TEST_F(Ros2HalTest, EachClientGetsOnlyItsOwnReply) {
  // The verdict depends on the name, so if the two replies were mixed up, the success flags would
  // be wrong as well as the ids.
  hal_->SetActionSwitchCallback([](const std::string& name) { return name == "first"; });
  StartSpin();
  DdsPeer other;
  ASSERT_TRUE(peer_->ConnectSwitchAction("vopa_core_r9x"));
  ASSERT_TRUE(other.ConnectSwitchAction("vopa_core_r9x"));
  ASSERT_NE(peer_->client_guid(), other.client_guid());
  const auto mine = peer_->CallSwitchAction("first");
  const auto theirs = other.CallSwitchAction("second");
  ASSERT_TRUE(mine && theirs);
  EXPECT_TRUE(mine->success);
  EXPECT_FALSE(theirs->success);
  EXPECT_EQ(mine->client_guid, peer_->client_guid());
  EXPECT_EQ(theirs->client_guid, other.client_guid());
}

TEST_F(Ros2HalTest, RequestedActionNameIsLoggedWithControlCharactersEscaped) {
  // Keeps the latest 64 log messages in memory. The logger is swapped before the request is sent,
  // because the lines of interest are written while it is being handled.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  std::string seen_name;
  hal_->SetActionSwitchCallback([&](const std::string& name) {
    seen_name = name;
    return true;
  });
  StartSpin();
  ASSERT_TRUE(peer_->ConnectSwitchAction("vopa_core_r9x"));
  // Written raw, the newline would end the log line and let the rest of the name pass for an entry
  // of its own.
  const std::string forged = "walk\n[error] fake line\r\x01\x7f";
  const auto reply = peer_->CallSwitchAction(forged);
  // Restored before the reply is checked, so a missing reply cannot leave this test's logger in
  // place for the tests that follow.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(seen_name, forged);  // the callback gets the name as sent
  std::string all;
  for (const auto& line : sink->last_formatted()) all += line;
  EXPECT_THAT(all, HasSubstr("[HAL] Received switch action request: walk\\n[error] fake line\\r\\x01\\x7f"));
  EXPECT_THAT(
      all,
      HasSubstr(
          "[HAL] Switch action result: walk\\n[error] fake line\\r\\x01\\x7f - Action switch successful"));
  // Each formatted line ends in a newline of its own, so the check looks for the raw newline right
  // after the name's first word and not for newlines in general.
  EXPECT_THAT(all, Not(HasSubstr("walk\n")));
}

TEST_F(Ros2HalTest, OverlongActionNameIsCutInTheLogOnly) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  size_t seen_size = 0;
  hal_->SetActionSwitchCallback([&](const std::string& name) {
    seen_size = name.size();
    return false;
  });
  StartSpin();
  ASSERT_TRUE(peer_->ConnectSwitchAction("vopa_core_r9x"));
  const auto reply = peer_->CallSwitchAction(std::string(100000, 'x'));
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message, "Action switch failed");
  EXPECT_EQ(seen_size, 100000u);
  for (const auto& line : sink->last_formatted()) {
    // The substring check below would also match more than 256 kept bytes; this bound on the whole
    // line is what limits them.
    EXPECT_LT(line.size(), 1000u);
  }
  std::string all;
  for (const auto& line : sink->last_formatted()) all += line;
  EXPECT_THAT(all, HasSubstr(std::string(256, 'x') + "...(100000 bytes)"));
}

// --- Command staging and the publisher thread -------------------------------

TEST(Ros2HalPeriod, IsComputedInSinglePrecisionAndTruncated) {
  struct Case {
    float hz;
    int64_t ns;
  };
  const std::vector<Case> cases = {
      {500.0f, 2000000},
      {333.0f, 3003003},
      {1000.0f, 1000000},
      {1.0f, 1000000000},
      {10000.0f, 100000},
      // Outside 1 Hz to 10 kHz: the fallback rate's period.
      {0.0f, 2000000},
      {-10.0f, 2000000},
      {std::numeric_limits<float>::quiet_NaN(), 2000000},
      {std::numeric_limits<float>::infinity(), 2000000},
      {1.0e-12f, 2000000},
      {std::numeric_limits<float>::denorm_min(), 2000000},
      {0.5f, 2000000},
      {10001.0f, 2000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ros2Hal::PublishPeriodNs(c.hz), c.ns) << c.hz;
  }
}

// Derives velocity and effort from the position so that each field has a checkable value of its
// own: 0.1 gives 0.05 and -0.1. A NaN position therefore makes all three NaN.
JointCommand Command(const std::string& name, float position, float kp = 30.0f, float kd = 1.0f) {
  JointCommand c;
  c.name = name;
  c.position = position;
  c.velocity = position / 2.0f;
  c.effort = -position;
  c.kp = kp;
  c.kd = kd;
  return c;
}

std::vector<std::string> Names(const vopa_test::ReceivedCommands& batch) {
  std::vector<std::string> names;
  for (const auto& j : batch.joints) names.push_back(j.name);
  return names;
}

class Ros2HalPublisherTest : public Ros2HalTest {
 protected:
  Ros2HalPublisherTest() { frequency_ = 200.0f; }

  void SetUp() override {
    Ros2HalTest::SetUp();
    hal_->CreatePublisher();
    ASSERT_TRUE(peer_->SubscribeCommands(kCommandTopic));
  }

  // Waits until no batch has arrived for `quiet` (the stream has stopped and
  // the recorder took what was in flight), then forgets what arrived.
  bool WaitForQuietThenClear(std::chrono::milliseconds quiet = 30ms) {
    // Each new arrival restarts the clock, so success means a full stretch of silence; the default
    // 30 ms is six periods at 200 Hz. With a quiet time of 0 the first check already passes and
    // the call merely clears the record. The record is cleared even when the stream never falls
    // silent.
    size_t last = peer_->CommandCount();
    auto since = std::chrono::steady_clock::now();
    const bool ok = Eventually([&] {
      const size_t now = peer_->CommandCount();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - since >= quiet;
    });
    peer_->ClearCommands();
    return ok;
  }

  // Waits for a batch satisfying `predicate` among those received from now on.
  template <typename Predicate>
  bool WaitForBatch(Predicate predicate, vopa_test::ReceivedCommands* found = nullptr) {
    // Forgetting earlier batches keeps an old one from satisfying the predicate. This works for a
    // batch staged before the call because the running thread keeps publishing it.
    peer_->ClearCommands();
    return Eventually([&] {
      for (const auto& batch : peer_->Commands()) {
        if (predicate(batch)) {
          // Only the first match is copied out; on a time-out the caller's object keeps its old
          // content.
          if (found) *found = batch;
          return true;
        }
      }
      return false;
    });
  }
};

TEST_F(Ros2HalPublisherTest, StagedBatchIsPublishedWithItsValuesAndNoStamp) {
  hal_->StartPublisher();
  hal_->PublishCommands({Command("hip", 0.1f), Command("knee", -1.5f, 250.0f, 2.5f)});
  vopa_test::ReceivedCommands batch;
  ASSERT_TRUE(WaitForBatch([](const auto& b) { return b.joints.size() == 2; }, &batch));
  EXPECT_THAT(Names(batch), ElementsAre("hip", "knee"));
  EXPECT_EQ(batch.joints[0].position, static_cast<double>(0.1f));  // widened exactly
  // Halving a float changes only its exponent, so 0.1f / 2 is exactly 0.05f and no tolerance is
  // needed.
  EXPECT_EQ(batch.joints[0].velocity, static_cast<double>(0.05f));
  EXPECT_EQ(batch.joints[0].effort, static_cast<double>(-0.1f));
  EXPECT_EQ(batch.joints[0].stiffness, 30.0);
  EXPECT_EQ(batch.joints[0].damping, 1.0);
  EXPECT_EQ(batch.joints[1].position, -1.5);
  EXPECT_EQ(batch.joints[1].stiffness, 250.0);
  EXPECT_EQ(batch.joints[1].damping, 2.5);
  EXPECT_EQ(batch.stamp_sec, 0);
  EXPECT_EQ(batch.stamp_nanosec, 0u);
  EXPECT_EQ(batch.frame_id, "");
}

TEST_F(Ros2HalPublisherTest, PublishesOnlyANonEmptyStagedBatch) {
  hal_->StartPublisher();
  // Nothing staged: ten periods pass without a message.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_->CommandCount(), 0u);

  hal_->PublishCommands({Command("ankle", 0.2f)});
  ASSERT_TRUE(peer_->WaitForCommands(1));

  hal_->PublishCommands({});  // an empty batch stops the stream
  ASSERT_TRUE(WaitForQuietThenClear());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_->CommandCount(), 0u);

  hal_->PublishCommands({Command("ankle", 0.3f)});
  // The position differs from the 0.2 sent earlier, so a match proves that the new batch is going
  // out and not the old one.
  EXPECT_TRUE(WaitForBatch([](const auto& b) {
    return b.joints.size() == 1 && b.joints[0].position == static_cast<double>(0.3f);
  }));
}

// The thread republishes the latest batch once per period; a wide tolerance
// keeps this a count, not a timing test. A second StartPublisher must not
// start a second thread (the count would double).
TEST_F(Ros2HalPublisherTest, RepublishesAtTheFixedRate) {
  hal_->StartPublisher();
  hal_->StartPublisher();
  hal_->PublishCommands({Command("hip", 1.0f)});
  ASSERT_TRUE(peer_->WaitForCommands(1));
  peer_->ClearCommands();
  const auto window = 500ms;  // 100 periods at 200 Hz
  std::this_thread::sleep_for(window);
  const size_t count = peer_->CommandCount();
  // About 100 are expected. The lower bound leaves room for a busy machine, and the upper one
  // stays well below the 200 that two threads would send.
  EXPECT_GE(count, 40u);
  EXPECT_LE(count, 150u);
  for (const auto& batch : peer_->Commands()) {
    ASSERT_EQ(batch.joints.size(), 1u);
    EXPECT_EQ(batch.joints[0].position, 1.0);
  }
}

// A stopped publisher forgets the staged batch: after a restart (the next
// handoff) nothing goes out until a runner stages a new one, so the released
// runner's last pose and gains are never sent again.
TEST_F(Ros2HalPublisherTest, StopDropsTheStagedBatchSoARestartWaitsForANewOne) {
  hal_->StopPublisher();  // not running: nothing happens
  hal_->StartPublisher();
  hal_->PublishCommands({Command("hip", 0.5f)});
  ASSERT_TRUE(peer_->WaitForCommands(1));
  hal_->StopPublisher();
  ASSERT_TRUE(WaitForQuietThenClear());

  hal_->StartPublisher();
  std::this_thread::sleep_for(50ms);  // ten periods
  EXPECT_EQ(peer_->CommandCount(), 0u);
  hal_->PublishCommands({Command("knee", 0.7f)});
  vopa_test::ReceivedCommands batch;
  ASSERT_TRUE(WaitForBatch([](const auto& b) { return !b.joints.empty(); }, &batch));
  EXPECT_THAT(Names(batch), ElementsAre("knee"));
  EXPECT_EQ(batch.joints[0].position, static_cast<double>(0.7f));
}

// The runner behind the staged batch is gone while the thread keeps running
// (a failed switch in wait mode): the stream stops until the next batch.
TEST_F(Ros2HalPublisherTest, DroppedBatchIsNotRepublished) {
  hal_->StartPublisher();
  hal_->PublishCommands({Command("hip", 0.5f), Command("knee", 0.6f)});
  ASSERT_TRUE(peer_->WaitForCommands(1));
  hal_->DropStagedCommands();
  ASSERT_TRUE(WaitForQuietThenClear());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_->CommandCount(), 0u);
  // Same length, other joints: staged as a first batch, under its own names.
  hal_->PublishCommands({Command("ankle", 0.1f), Command("toe", 0.2f)});
  vopa_test::ReceivedCommands batch;
  ASSERT_TRUE(WaitForBatch([](const auto& b) { return !b.joints.empty(); }, &batch));
  EXPECT_THAT(Names(batch), ElementsAre("ankle", "toe"));
}

// At the lowest rate the thread waits a whole second between publications;
// the control thread's StopPublisher (a takeover) must not wait with it.
class Ros2HalSlowPublisherTest : public Ros2HalPublisherTest {
 protected:
  Ros2HalSlowPublisherTest() { frequency_ = 1.0f; }
};

TEST_F(Ros2HalSlowPublisherTest, StopInterruptsTheWaitForTheNextPeriod) {
  hal_->PublishCommands({Command("hip", 0.5f)});
  hal_->StartPublisher();  // the first pass publishes at once, then waits for its deadline
  ASSERT_TRUE(peer_->WaitForCommands(1));
  const auto start = std::chrono::steady_clock::now();
  hal_->StopPublisher();
  // Bounded by half the period: an uninterruptible wait would take the rest of the second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(peer_->CommandCount(), 1u);
}

// The publisher thread on a clock the test steps: every pass ends in one
// sleep, counted as on time or late (a pass that follows at once to catch up).
class Ros2HalPublisherScheduleTest : public Ros2HalPublisherTest {
 protected:
  Ros2HalPublisherScheduleTest() {
    frequency_ = 500.0f;
    publisher_clock_ = clock_;
  }
  void TearDown() override {
    clock_->FreeRun();
    Ros2HalPublisherTest::TearDown();
  }
  std::shared_ptr<testing::FakeLoopClock> clock_ = std::make_shared<testing::FakeLoopClock>();
};

// A process stopped for a second (SIGSTOP, then SIGCONT) must not send the
// robot the missed periods as a burst of identical batches: the thread sends
// the batch once and restarts its schedule from then, with one warning. An
// overrun of up to five periods is still caught up, so the rate stays exact.
TEST_F(Ros2HalPublisherScheduleTest, StallIsSkippedShortOverrunCaughtUp) {
  const std::chrono::nanoseconds period(Ros2Hal::PublishPeriodNs(frequency_));
  struct Case {
    std::chrono::nanoseconds stall;  // while the thread waits for its next deadline
    size_t late;                     // passes that followed at once
  };
  const std::vector<Case> cases = {
      {4 * period + period / 2, 3},
      {7 * period, 6},  // the next pass ends exactly five periods late: still caught up
      {7 * period + period / 2, 0},
      {std::chrono::seconds(1), 0},
  };
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  hal_->PublishCommands({Command("hip", 0.5f)});
  hal_->StartPublisher();
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall.count());
    ASSERT_TRUE(clock_->Tick(20));  // on the grid again
    const size_t late_before = clock_->late();
    clock_->Advance(c.stall);
    ASSERT_TRUE(clock_->Tick(10));
    EXPECT_EQ(clock_->late() - late_before, c.late);
  }
  clock_->FreeRun();
  hal_->StopPublisher();  // the thread logs no more
  spdlog::set_default_logger(previous);
  std::vector<std::string> warnings;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("[HAL] Command publisher fell") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("behind its schedule, skipping 5 periods"));
  EXPECT_THAT(warnings[1], HasSubstr("behind its schedule, skipping 498 periods"));
}

TEST_F(Ros2HalPublisherTest, ThreadEndsByItselfOnShutdownRequest) {
  hal_->StartPublisher();
  hal_->PublishCommands({Command("hip", 0.5f)});
  ASSERT_TRUE(peer_->WaitForCommands(1));
  hal_->RequestShutdown();
  // Nobody has called StopPublisher yet, so silence here can come only from the thread seeing the
  // request by itself.
  ASSERT_TRUE(WaitForQuietThenClear());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_->CommandCount(), 0u);
  hal_->StartPublisher();  // the flag is still set: nothing starts
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(peer_->CommandCount(), 0u);
  hal_->StopPublisher();                // joins the finished thread
  EXPECT_NE(hal_->GetNode(), nullptr);  // a request alone keeps the node
}

TEST_F(Ros2HalPublisherTest, ShutdownStopsThePublisherAndReleasesTheNode) {
  hal_->StartPublisher();
  hal_->PublishCommands({Command("hip", 0.5f)});
  ASSERT_TRUE(peer_->WaitForCommands(1));
  // TearDown calls StopPublisher and Shutdown on this interface once more, so both have to accept
  // being called after a shutdown.
  hal_->Shutdown();  // joins the thread before it returns
  EXPECT_EQ(hal_->GetNode(), nullptr);
  ASSERT_TRUE(WaitForQuietThenClear());
  hal_->StartPublisher();  // shutdown stays requested: the new thread leaves at once
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(peer_->CommandCount(), 0u);
}

// A batch of the staged length for other joints, or in another order, goes out
// under its own names: the values are never published under stale names.
TEST_F(Ros2HalPublisherTest, SameLengthBatchGoesOutUnderItsOwnNames) {
  hal_->StartPublisher();
  hal_->PublishCommands({Command("left_knee", 1.0f), Command("right_knee", 2.0f)});
  ASSERT_TRUE(WaitForBatch([](const auto& b) { return b.joints.size() == 2; }));

  struct Case {
    std::vector<JointCommand> batch;
  };
  const std::vector<Case> cases = {
      {{Command("right_knee", 2.0f), Command("left_knee", 1.0f)}},   // reordered
      {{Command("waist_yaw", 3.0f), Command("waist_pitch", 4.0f)}},  // other joints
      {{Command("left_knee", 1.0f), Command("right_knee", 2.0f)}},   // back again
  };
  for (const auto& c : cases) {
    hal_->PublishCommands(c.batch);
    vopa_test::ReceivedCommands got;
    // The first position identifies the batch: it goes from 1 to 2, 3 and back to 1, so each case
    // differs from the one staged before it.
    ASSERT_TRUE(WaitForBatch(
        [&](const auto& b) { return b.joints.size() == 2 && b.joints[0].position == c.batch[0].position; },
        &got));
    EXPECT_EQ(got.joints[0].name, c.batch[0].name);
    EXPECT_EQ(got.joints[1].name, c.batch[1].name);
    EXPECT_EQ(got.joints[1].position, c.batch[1].position);
    // Every later publication of this batch keeps the pairing.
    ASSERT_TRUE(peer_->WaitForCommands(peer_->CommandCount() + 2));
    for (const auto& b : peer_->Commands()) {
      // Publications of the previous batch may still be among those received; they carry another
      // first position and are passed over.
      if (b.joints.size() == 2 && b.joints[0].position == c.batch[0].position) {
        EXPECT_EQ(b.joints[0].name, c.batch[0].name);
      }
    }
  }
}

// A batch carrying a non-finite value is refused whole: the robot keeps
// receiving the last good batch and never sees NaN or infinity.
TEST_F(Ros2HalPublisherTest, NonFiniteBatchIsRefusedAndTheLastGoodOneKept) {
  hal_->StartPublisher();
  hal_->PublishCommands({Command("hip", 0.5f), Command("knee", 0.25f)});
  ASSERT_TRUE(WaitForBatch([](const auto& b) { return b.joints.size() == 2; }));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // All five start with 0.9 in both joints, a value the good batch does not contain, so taking
  // over even the finite part of a refused batch would show in the positions.
  std::vector<std::vector<JointCommand>> bad(5, {Command("hip", 0.9f), Command("knee", 0.9f)});
  // Together the five cover each numeric field, both joints, NaN and both infinities, with a
  // single bad value per batch.
  bad[0][1].position = nan;
  bad[1][0].velocity = inf;
  bad[2][1].effort = -inf;
  bad[3][0].kp = nan;
  bad[4][1].kd = inf;
  for (const auto& batch : bad) hal_->PublishCommands(batch);
  bad.push_back({Command("ankle", nan)});  // a different length changes nothing either
  hal_->PublishCommands(bad.back());

  // The stream is meant to continue here, so waiting for silence would time out. A quiet time of 0
  // only drops what was received so far, and the checks then look at batches that arrive
  // afterwards.
  ASSERT_TRUE(WaitForQuietThenClear(0ms));
  ASSERT_TRUE(peer_->WaitForCommands(5));
  for (const auto& b : peer_->Commands()) {
    ASSERT_EQ(b.joints.size(), 2u);
    EXPECT_EQ(b.joints[0].position, 0.5);
    EXPECT_EQ(b.joints[1].position, 0.25);
  }
}

TEST_F(Ros2HalPublisherTest, ReallocationIsLoggedOnlyWhenTheCountChanges) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  // The publisher thread is not started: the messages come from PublishCommands on this thread, so
  // they are all recorded by the time the old logger is put back.
  hal_->PublishCommands({Command("a", 1.0f)});
  // Same length as before but another joint name: no line is expected, which is why four calls
  // give only three lines, for 1, 2 and 0 joints.
  hal_->PublishCommands({Command("b", 1.0f)});
  hal_->PublishCommands({Command("a", 1.0f), Command("b", 1.0f)});
  hal_->PublishCommands({});
  spdlog::set_default_logger(previous);
  std::vector<std::string> lines;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("(Re)allocated") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("[HAL] (Re)allocated JointCommandArray for 1 joints"));
  EXPECT_THAT(lines[1], HasSubstr("for 2 joints"));
  EXPECT_THAT(lines[2], HasSubstr("for 0 joints"));
}

TEST(Ros2HalWithoutNode, CreatePublisherBeforeInitDoesNothing) {
  // Init is never called, so there is no node to create a writer on, and each call below has to
  // cope with that.
  Ros2Hal hal(kCommandTopic, kStateTopic, kImuTopic, 500.0f);
  hal.CreatePublisher();
  hal.PublishCommands({Command("a", 1.0f)});
  hal.StartPublisher();  // no context: the thread leaves at once
  hal.StopPublisher();
  std::vector<JointState> joints;
  // No message can ever arrive without a node, so without this request the getter below would wait
  // for ever.
  hal.RequestShutdown();
  EXPECT_FALSE(hal.GetJointStates(joints));
}

}  // namespace
}  // namespace vopa_core
