// The layer over real DDS: context lifecycle, executor, publish/subscribe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ros2/context.h"
#include "ros2/errors.h"
#include "ros2/executor.h"
#include "ros2/messages.h"
#include "ros2/node.h"
#include "tests/support/dds_peer/dds_isolation.h"

namespace vopa_ros2 {
namespace {

using namespace std::chrono_literals;
using zuvokit_msgs::msg::JointCommandArray;

// The predicate runs before the clock is checked, so it is tried at least once. It may run many
// times, about every 1 ms, and callers below use that to publish repeatedly.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// TearDown also covers tests that leave the context up or stop at a failed ASSERT, so the next one
// in the process starts with Ok() false.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override { vopa_test::IsolateDdsForThisProcess(); }
  void TearDown() override { Shutdown("test done"); }
};

TEST_F(LayerTest, ContextLifecycle) {
  EXPECT_FALSE(Ok());
  EXPECT_THROW(Node("early"), RclError);
  Init();
  EXPECT_TRUE(Ok());
  EXPECT_THROW(Init(), RclError);
  EXPECT_THROW(Node("9bad"), InvalidNameError);
  auto node = std::make_shared<Node>("vopa_core_r9x");
  EXPECT_EQ(node->GetFullyQualifiedName(), "/vopa_core_r9x");
  EXPECT_THROW(node->CreatePublisher<JointCommandArray>("bad//topic", QoS(1)), InvalidNameError);
  EXPECT_TRUE(Shutdown("first"));
  EXPECT_FALSE(Ok());
  EXPECT_FALSE(Shutdown("again"));
  // A shut-down context refuses new endpoints and publications.
  EXPECT_THROW(node->CreatePublisher<JointCommandArray>("/x", QoS(1)), RclError);
  // And it can be initialised again.
  Init();
  EXPECT_TRUE(Ok());
}

TEST_F(LayerTest, BadDomainIdIsRefused) {
  // First text that is not a number, then one that parses but is still refused; neither failed
  // Init may leave the context up.
  setenv("ROS_DOMAIN_ID", "seven", 1);
  EXPECT_THROW(Init(), RclError);
  setenv("ROS_DOMAIN_ID", "999", 1);
  EXPECT_THROW(Init(), RclError);
  EXPECT_FALSE(Ok());
}

TEST_F(LayerTest, SpinDispatchesOnItsThreadAndReturnsAtShutdown) {
  Init();
  auto node = std::make_shared<Node>("layer_test");
  auto publisher = node->CreatePublisher<JointCommandArray>("/cmd", QoS(10));
  std::atomic<std::thread::id> callback_thread{};
  std::atomic<int> received{0};
  // Plain variables written on the spin thread; they are read only after spin.get(), which orders
  // those writes before the reads. received is atomic because it is polled meanwhile.
  std::string last_name;
  double last_damping = 0.0;
  auto subscription = node->CreateSubscription<JointCommandArray>(
      "/cmd", QoS(10), [&](std::shared_ptr<const JointCommandArray> msg) {
        callback_thread = std::this_thread::get_id();
        last_name = msg->joints.empty() ? "" : msg->joints[0].name;
        last_damping = msg->joints.empty() ? 0.0 : msg->joints[0].damping;
        ++received;
      });
  std::thread::id spin_thread;
  auto spin = std::async(std::launch::async, [&] {
    spin_thread = std::this_thread::get_id();
    Spin(node);
  });
  ASSERT_TRUE(Eventually([&] { return publisher->GetSubscriptionCount() == 1; }));
  JointCommandArray msg;
  msg.joints.push_back({"hip", 1.0, 2.0, 3.0, 4.0, 5.0});
  // Publishes anew on each try, so several messages may arrive; hence > 0 and not == 1.
  ASSERT_TRUE(Eventually([&] {
    publisher->Publish(msg);
    return received.load() > 0;
  }));
  // A subscription created while spinning is picked up as well.
  std::atomic<int> late{0};
  auto late_subscription = node->CreateSubscription<JointCommandArray>(
      "/cmd", QoS(10), [&](std::shared_ptr<const JointCommandArray>) { ++late; });
  ASSERT_TRUE(Eventually([&] {
    publisher->Publish(msg);
    return late.load() > 0;
  }));

  EXPECT_TRUE(Shutdown("done"));
  ASSERT_EQ(spin.wait_for(5s), std::future_status::ready);
  spin.get();
  EXPECT_EQ(callback_thread.load(), spin_thread);
  EXPECT_EQ(last_name, "hip");
  // The last of the six values given to the joint, distinct from the others so that a swapped
  // field would show.
  EXPECT_EQ(last_damping, 5.0);
  EXPECT_FALSE(publisher->Publish(msg));  // refused after shutdown
}

TEST_F(LayerTest, CancelEndsSpinAndALeavingWriterDeliversNothing) {
  Init();
  auto node = std::make_shared<Node>("layer_test");
  std::atomic<int> received{0};
  auto subscription = node->CreateSubscription<JointCommandArray>(
      "/cmd", QoS(1).BestEffort(), [&](std::shared_ptr<const JointCommandArray>) { ++received; });
  SingleThreadedExecutor executor;
  executor.AddNode(node);
  auto spin = std::async(std::launch::async, [&] { executor.Spin(); });
  {
    auto publisher = node->CreatePublisher<JointCommandArray>("/cmd", QoS(1).BestEffort());
    // The single write below is not repeated, and a best-effort write made before the match would
    // be lost.
    ASSERT_TRUE(Eventually([&] { return subscription->GetPublisherCount() == 1; }));
    // Matched in-process readers get every write: one is enough.
    ASSERT_TRUE(publisher->Publish(JointCommandArray{}));
    ASSERT_TRUE(Eventually([&] { return received.load() == 1; }));
  }
  // The writer is gone; once the executor took what it left, no callback ran.
  ASSERT_TRUE(Eventually([&] {
    // The reader's cached loan fills all its slots, whatever count is asked.
    void* samples[kSubscriptionLoanSize] = {};
    dds_sample_info_t infos[kSubscriptionLoanSize];
    // dds_read leaves the samples in the reader where dds_take would remove them, so this polling
    // cannot empty it: n reaches 0 only when the executor has taken everything. An error gives a
    // negative n, which also keeps the predicate false.
    const int32_t n =
        dds_read(subscription->reader(), samples, infos, kSubscriptionLoanSize, kSubscriptionLoanSize);
    if (n > 0) dds_return_loan(subscription->reader(), samples, n);
    return subscription->GetPublisherCount() == 0 && n == 0;
  }));
  // A departed writer can leave a sample that carries only a state change and no data; running the
  // callback for it would make this 2.
  EXPECT_EQ(received.load(), 1);

  executor.Cancel();
  ASSERT_EQ(spin.wait_for(5s), std::future_status::ready);
  // Cancel ends this executor's spin only; unlike Shutdown it leaves the context usable.
  EXPECT_TRUE(Ok());
}

}  // namespace
}  // namespace vopa_ros2
