// The service on the spin thread over real DDS: replies that must wait for a
// client's reply reader never hold up the subscriptions served by the same
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "ros2/context.h"
#include "ros2/executor.h"
#include "ros2/messages.h"
#include "ros2/node.h"
#include "tests/support/dds_peer/dds_isolation.h"
#include "tests/support/dds_peer/dds_peer.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_ros2 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zuvokit_msgs::msg::JointStateArray;
using zuvokit_msgs::srv::SwitchAction;

constexpr char kNode[] = "service_test";
constexpr char kStateTopic[] = "/service_test/joint_states";
constexpr char kRequestTopic[] = "rq/service_test/switch_actionRequest";
constexpr char kReplyTopic[] = "rr/service_test/switch_actionReply";

template <typename Predicate>
bool Until(Clock::time_point deadline, Predicate predicate) {
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <typename Predicate>
bool Eventually(Predicate predicate) {
  return Until(Clock::now() + vopa_test::kPeerTimeout, predicate);
}

QosPtr ClientQos(const std::string& client_id) {
  QosPtr qos(dds_create_qos());
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 10);
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
  const std::string user_data = "clientid=" + client_id + ";";
  dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
  return qos;
}

// A ROS 2-style client on a participant of its own whose reply reader comes
// only when asked for (or never): what a client that has not finished
// discovery, or a hostile participant, looks like to the service.
class LateClient {
 public:
  explicit LateClient(const std::string& client_id) : qos_(ClientQos(client_id)) {
    const char* domain = std::getenv("ROS_DOMAIN_ID");
    participant_ = DdsHandle(dds_create_participant(
        static_cast<dds_domainid_t>(std::strtoul(domain, nullptr, 10)), nullptr, nullptr));
    request_topic_ =
        DdsHandle(dds_create_topic(participant_.get(), &zuvokit_msgs_srv_dds__SwitchAction_Request__desc,
                                   kRequestTopic, qos_.get(), nullptr));
    request_writer_ =
        DdsHandle(dds_create_writer(participant_.get(), request_topic_.get(), qos_.get(), nullptr));
  }

  bool WaitForService() {
    return Eventually([&] {
      dds_publication_matched_status_t status{};
      return dds_get_publication_matched_status(request_writer_.get(), &status) == DDS_RETCODE_OK &&
             status.current_count > 0;
    });
  }

  int64_t Send(const char* action) {
    zuvokit_msgs_srv_dds__SwitchAction_Request_ request{};
    request.client_guid = kGuid;
    request.sequence_number = ++sequence_number_;
    request.action_name = const_cast<char*>(action);
    EXPECT_EQ(dds_write(request_writer_.get(), &request), DDS_RETCODE_OK);
    return sequence_number_;
  }

  void CreateReplyReader() {
    reply_topic_ =
        DdsHandle(dds_create_topic(participant_.get(), &zuvokit_msgs_srv_dds__SwitchAction_Response__desc,
                                   kReplyTopic, qos_.get(), nullptr));
    reply_reader_ = DdsHandle(dds_create_reader(participant_.get(), reply_topic_.get(), qos_.get(), nullptr));
  }

  // The reply carrying our id and `sequence_number`, taken within the bound.
  std::optional<std::string> WaitForReply(int64_t sequence_number) {
    std::optional<std::string> message;
    Eventually([&] {
      void* samples[1] = {};
      dds_sample_info_t info;
      while (!message && dds_take(reply_reader_.get(), samples, &info, 1, 1) == 1) {
        const auto& reply = *static_cast<const zuvokit_msgs_srv_dds__SwitchAction_Response_*>(samples[0]);
        if (info.valid_data && reply.client_guid == kGuid && reply.sequence_number == sequence_number) {
          message = reply.message;
        }
        dds_return_loan(reply_reader_.get(), samples, 1);
      }
      return message.has_value();
    });
    return message;
  }

 private:
  static constexpr uint64_t kGuid = 0x5eed;
  QosPtr qos_;
  DdsHandle participant_;
  DdsHandle request_topic_, request_writer_;
  DdsHandle reply_topic_, reply_reader_;
  int64_t sequence_number_ = 0;
};

// A node with a joint-state subscription and the switch service, spun on a
// thread of its own as the controller spins its node.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vopa_test::IsolateDdsForThisProcess();
    Init();
    node_ = std::make_shared<Node>(kNode);
    subscription_ = node_->CreateSubscription<JointStateArray>(
        kStateTopic, QoS(1).BestEffort(), [this](std::shared_ptr<const JointStateArray> msg) {
          last_position_ = msg->joints.empty() ? -1.0 : msg->joints[0].position;
          ++states_;
        });
    service_ = node_->CreateService<SwitchAction>("~/switch_action",
                                                  [this](std::shared_ptr<SwitchAction::Request> request,
                                                         std::shared_ptr<SwitchAction::Response> response) {
                                                    ++requests_;
                                                    response->success = true;
                                                    response->message = "queued " + request->action_name;
                                                  });
    executor_.AddNode(node_);
    spin_ = std::async(std::launch::async, [this] { executor_.Spin(); });
  }

  void TearDown() override {
    executor_.Cancel();
    spin_.get();
    Shutdown("test done");
  }

  // Publishes joint states until one carrying `position` has been delivered.
  bool DeliverState(vopa_test::DdsPeer& peer, double position, Clock::time_point deadline) {
    return Until(deadline, [&] {
      peer.PublishJointStates({{"hip", position}});
      return last_position_.load() == position;
    });
  }

  std::shared_ptr<Node> node_;
  std::shared_ptr<Subscription<JointStateArray>> subscription_;
  std::shared_ptr<Service<SwitchAction>> service_;
  SingleThreadedExecutor executor_;
  std::future<void> spin_;
  std::atomic<double> last_position_{0.0};
  std::atomic<int> states_{0};
  std::atomic<int> requests_{0};
};

// The client never reads its replies. Each parked reply once held the spin
// thread for 100 ms, so these rounds took about a second each; now the joint
// states of every round arrive within one bound for all of them, and a
// normal client is still answered.
TEST_F(ServiceTest, ClientWithoutReplyReaderDoesNotStallJointStates) {
  vopa_core::testing::LogCapture log;
  vopa_test::DdsPeer peer;
  ASSERT_TRUE(peer.AdvertiseJointStates(kStateTopic));
  LateClient mute("mute.1");
  ASSERT_TRUE(mute.WaitForService());

  constexpr int kRounds = 30;
  constexpr int kBurst = 10;
  const auto deadline = Clock::now() + vopa_test::kPeerTimeout;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kBurst; ++i) mute.Send("walk_run");
    ASSERT_TRUE(DeliverState(peer, round, deadline)) << "joint states stalled in round " << round;
  }

  ASSERT_TRUE(peer.ConnectSwitchAction(kNode));
  mute.Send("walk_run");
  const auto reply = peer.CallSwitchAction("stand_up");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(reply->message, "queued stand_up");
  EXPECT_TRUE(Eventually([&] { return log.HasContaining("dropped", spdlog::level::warn); }));
}

// With no other traffic at all, the executor wakes by itself for both ends
// of the wait: the reader that matches late gets its reply, the reply whose
// reader never comes is dropped with a log line.
TEST_F(ServiceTest, ParkedReplyGoesToALateReaderOrIsDroppedWithALogLine) {
  vopa_core::testing::LogCapture log;
  LateClient late("late.1");
  LateClient never("never.1");
  ASSERT_TRUE(late.WaitForService() && never.WaitForService());

  const int64_t lost = never.Send("quad_stand");
  ASSERT_TRUE(Eventually([&] { return requests_.load() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return log.Has("[ROS2] Service /service_test/switch_action: reply to request #" + std::to_string(lost) +
                       " dropped: the client's reply reader did not match in time",
                   spdlog::level::warn);
  }));

  const int64_t sent = late.Send("walk_run");
  ASSERT_TRUE(Eventually([&] { return requests_.load() == 2; }));
  late.CreateReplyReader();
  EXPECT_EQ(late.WaitForReply(sent), "queued walk_run");
}

}  // namespace
}  // namespace vopa_ros2
