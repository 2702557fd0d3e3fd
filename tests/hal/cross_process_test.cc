// Ros2Hal with its peers in another process: discovery, joint states, the
// command stream and the service go through UDP on loopback, as on the robot.
// The child is forked before this process touches DDS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "hal/ros2_hal.h"
#include "ros2/context.h"
#include "ros2/executor.h"
#include "tests/support/dds_peer/dds_peer.h"

namespace vopa_core {
namespace {

using namespace std::chrono_literals;

constexpr char kCommandTopic[] = "/zuvo/hal/joint/command";
constexpr char kStateTopic[] = "/zuvo/hal/joint/state";
constexpr char kImuTopic[] = "/zuvo/hal/imu/state";

// Unicast discovery between processes needs participant indices. Domains
// 201 to 232 are kept for this: the in-process tests use 1 to 200.
void IsolateForTwoProcesses() {
  const uint32_t domain = 201 + static_cast<uint32_t>(getpid()) % 32;
  setenv("ROS_DOMAIN_ID", std::to_string(domain).c_str(), 1);
  setenv("CYCLONEDDS_URI",
         "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
         "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
         "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>",
         1);
}

// The robot and the supervisor: exit code 0 once a command batch for x, y
// arrived and the switch to walk_run was accepted; 1 on time-out.
int RunPeer() {
  vopa_test::DdsPeer peer;
  const auto timeout = 20000ms;
  if (!peer.AdvertiseJointStates(kStateTopic, timeout)) return 2;
  if (!peer.SubscribeCommands(kCommandTopic, timeout)) return 4;
  if (!peer.ConnectSwitchAction("vopa_core_r9x", timeout)) return 5;
  const auto reply = peer.CallSwitchAction("walk_run", timeout);
  if (!reply || !reply->success || reply->message != "Action switch successful" ||
      reply->client_guid != peer.client_guid()) {
    return 3;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    peer.PublishJointStates({{"x", 0.5, 0.0, 0.0, 0.0}, {"y", -0.5, 0.0, 0.0, 0.0}});
    for (const auto& batch : peer.Commands()) {
      if (batch.joints.size() == 2 && batch.joints[0].name == "x" && batch.joints[1].name == "y" &&
          batch.joints[1].position == -0.5) {
        return 0;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return 1;
}

TEST(Ros2HalCrossProcess, ServesAPeerInAnotherProcess) {
  IsolateForTwoProcesses();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(RunPeer());
  }
  vopa_ros2::Init();
  Ros2Hal hal(kCommandTopic, kStateTopic, kImuTopic, 200.0f);
  std::string requested;
  hal.SetActionSwitchCallback([&](const std::string& name) {
    requested = name;
    return name == "walk_run";
  });
  ASSERT_TRUE(hal.Init());
  hal.CreatePublisher();
  std::thread spin([node = hal.GetNode()] { vopa_ros2::Spin(node); });
  // A watchdog releases the getter should the peer never come.
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Look without reaping: the main thread collects the exit status.
    auto child_running = [&] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    };
    while (std::chrono::steady_clock::now() < deadline && child_running()) {
      std::this_thread::sleep_for(10ms);
    }
    hal.RequestShutdown();
  });
  std::vector<JointState> joints;
  const bool got_joints = hal.GetJointStates(joints) && joints.size() == 2;
  if (got_joints) {
    // Echo what the robot reported as a command batch, as a runner would.
    std::vector<JointCommand> batch(2);
    for (size_t i = 0; i < 2; ++i) {
      batch[i].name = joints[i].name;
      batch[i].position = joints[i].position;
    }
    hal.PublishCommands(batch);
    hal.StartPublisher();
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && waitpid(child, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(10ms);
  }
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  watchdog.join();
  hal.StopPublisher();
  vopa_ros2::Shutdown("test done");
  spin.join();
  hal.Shutdown();
  EXPECT_TRUE(got_joints);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "peer failed at step " << WEXITSTATUS(status);
  EXPECT_EQ(requested, "walk_run");
}

}  // namespace
}  // namespace vopa_core
