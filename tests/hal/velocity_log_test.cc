// The velocity callback logs its first five messages at info level and later
// ones at debug level only when they carry a non-zero value. Its counter is
// process-wide: this executable holds this one test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "hal/ros2_hal.h"
#include "ros2/context.h"
#include "ros2/executor.h"
#include "tests/support/dds_peer/dds_isolation.h"
#include "tests/support/dds_peer/dds_peer.h"

namespace vopa_core {
namespace {

using namespace std::chrono_literals;

TEST(Ros2HalVelocityLog, FirstFiveAtInfoThenNonZeroAtDebug) {
  vopa_test::IsolateDdsForThisProcess();
  vopa_ros2::Init();
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128);
  sink->set_pattern("[%l] %v");
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  {
    vopa_test::DdsPeer peer;
    Ros2Hal hal("/zuvo/hal/joint/command", "/zuvo/hal/joint/state", "/zuvo/hal/imu/state", 500.0f);
    ASSERT_TRUE(hal.Init());
    std::thread spin([node = hal.GetNode()] { vopa_ros2::Spin(node); });
    ASSERT_TRUE(peer.AdvertiseVelocity("/zuvo/vopa/locomotion/velocity"));
    // Each message differs from the one before, so its arrival is visible;
    // it is sent once (in-process delivery does not drop) and the next one
    // only after it arrived, so none is overwritten unread.
    const double forward[] = {0.0, 0.5, 0.0, 0.25, 0.0, 0.0, 0.75};
    const double yaw[] = {0.125, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    for (int i = 0; i < 7; ++i) {
      peer.PublishVelocity(forward[i], 0.0, yaw[i]);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      bool arrived = false;
      while (!arrived && std::chrono::steady_clock::now() < deadline) {
        const VelocityCommand now = hal.GetVelocityCommand();
        arrived = now.forward == static_cast<float>(forward[i]) && now.yaw_rate == static_cast<float>(yaw[i]);
        if (!arrived) std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(arrived) << i;
    }
    vopa_ros2::Shutdown("test done");
    spin.join();
    hal.Shutdown();
  }
  spdlog::set_default_logger(previous);
  std::vector<std::string> lines;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("Received velocity command") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
                            "[info] [HAL] Received velocity command #0: fwd=0.000 lat=0.000 ang=0.125"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("[info] [HAL] Received velocity command #1: fwd=0.500"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(
                            "[info] [HAL] Received velocity command #2: fwd=0.000 lat=0.000 ang=0.000"));
  EXPECT_THAT(lines[4], ::testing::HasSubstr("[info] [HAL] Received velocity command #4:"));
  // #5 was all zero: no line. #6 is not.
  EXPECT_THAT(lines[5], ::testing::HasSubstr("[debug] [HAL] Received velocity command #6: fwd=0.750"));
}

}  // namespace
}  // namespace vopa_core
