/*
 * Pins what implementers of the runner and robot interfaces may rely on from the base classes:
 * default values, the fallback successor, the zero velocity command and the single callback. Two
 * minimal subclasses implement the pure operations and little else, so what the tests observe
 * comes from the bases. The last two tests check the fake robot interface itself, whose blocking
 * reads and shutdown behaviour other tests build on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/hal_interface.h"
#include "core/runner_base.h"
#include "tests/support/fake_hal.h"

namespace vopa_core {
namespace {

class MinimalRunner : public RunnerBase {
 public:
  // Overwrites the base's field even with an empty string, so the default case shows that
  // NextAction turns an empty name into "stop".
  explicit MinimalRunner(std::string next = "") { next_action_ = std::move(next); }
  void Configure(const RunnerConfig&) override {}
  void Init(HalInterface*) override {}
  void PreRunOnce(const std::vector<JointState>&, const ImuState&) override {}
  void Run(const std::vector<JointState>&, const ImuState&) override {}
  bool ExitCheck() const override { return false; }
  void AfterExit() override {}
  void Shutdown() override {}
  std::string Name() const override { return "minimal"; }
};

// A robot interface with no velocity source: only the pure operations.
class SilentHal : public HalInterface {
 public:
  bool Init() override { return true; }
  void Shutdown() override {}
  bool GetJointStates(std::vector<JointState>&) override { return false; }
  bool GetImuState(ImuState&) override { return false; }
  void PublishCommands(const std::vector<JointCommand>&) override {}
  void StartPublisher() override {}
  void StopPublisher() override {}
  void CreatePublisher() override {}
  // The null check comes first, because calling an empty std::function throws; without a callback
  // the answer is false.
  bool Call(const std::string& name) { return action_switch_callback_ && action_switch_callback_(name); }
};

TEST(ContractsTest, RecordDefaults) {
  JointCommand cmd;
  EXPECT_EQ(cmd.position, 0.0f);
  EXPECT_EQ(cmd.velocity, 0.0f);
  EXPECT_EQ(cmd.effort, 0.0f);
  EXPECT_EQ(cmd.kp, 30.0f);
  EXPECT_EQ(cmd.kd, 1.0f);

  ImuState imu;
  EXPECT_EQ(imu.orientation.w, 1.0f);
  EXPECT_EQ(imu.orientation.x + imu.orientation.y + imu.orientation.z, 0.0f);
  EXPECT_EQ(imu.angular_velocity.x + imu.angular_velocity.y + imu.angular_velocity.z, 0.0f);
  EXPECT_EQ(imu.linear_acceleration.x + imu.linear_acceleration.y + imu.linear_acceleration.z, 0.0f);
}

TEST(ContractsTest, NextActionDefaultsToStop) {
  EXPECT_EQ(MinimalRunner().NextAction(), "stop");
  EXPECT_EQ(MinimalRunner("walk_run").NextAction(), "walk_run");
}

TEST(ContractsTest, DefaultVelocityCommandIsZero) {
  SilentHal hal;
  VelocityCommand v = hal.GetVelocityCommand();
  EXPECT_EQ(v.forward, 0.0f);
  EXPECT_EQ(v.lateral, 0.0f);
  EXPECT_EQ(v.yaw_rate, 0.0f);
}

// Registration replaces and does not add: two calls leave first at 0 and second at 2. The
// callback's own result is passed back, true for "walk_run" and false for "other".
TEST(ContractsTest, SecondCallbackReplacesFirst) {
  SilentHal hal;
  int first = 0, second = 0;
  hal.SetActionSwitchCallback([&](const std::string&) {
    ++first;
    return true;
  });
  hal.SetActionSwitchCallback([&](const std::string& name) {
    ++second;
    return name == "walk_run";
  });
  EXPECT_TRUE(hal.Call("walk_run"));
  EXPECT_FALSE(hal.Call("other"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
}

TEST(FakeHalTest, GettersBlockUntilFirstSampleAndFailAfterShutdown) {
  testing::FakeHal hal;
  std::atomic<bool> got{false};
  std::vector<JointState> out;
  // The reader waits inside the getter until SetJointStates delivers, so the join below cannot
  // return before that sample has arrived.
  std::thread reader([&] { got = hal.GetJointStates(out); });
  EXPECT_FALSE(got.load());  // nothing delivered yet
  hal.SetJointStates(testing::MakeJoints(3));
  reader.join();
  EXPECT_TRUE(got.load());
  ASSERT_EQ(out.size(), 3u);

  hal.RequestShutdown();
  // Filled beforehand with five joints, a size that differs from the delivered three, so a failing
  // getter that wrote to its output would be noticed.
  std::vector<JointState> kept = testing::MakeJoints(5);
  EXPECT_FALSE(hal.GetJointStates(kept));
  EXPECT_EQ(kept.size(), 5u);  // untouched
  ImuState imu;
  imu.orientation.w = 0.5f;
  EXPECT_FALSE(hal.GetImuState(imu));
  EXPECT_EQ(imu.orientation.w, 0.5f);
}

TEST(FakeHalTest, ShutdownReleasesBlockedReader) {
  testing::FakeHal hal;
  // Starts at -1, which neither outcome of the read produces. The test holds whether the shutdown
  // comes before or during the read.
  std::atomic<int> result{-1};
  std::thread reader([&] {
    ImuState imu;
    result = hal.GetImuState(imu) ? 1 : 0;
  });
  hal.RequestShutdown();
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace vopa_core
