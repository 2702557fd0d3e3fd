// The neighbours every end-to-end test of the built program needs: a DDS
// domain and loopback Cyclone configuration of the test process's own, and the
// robot's hardware layer played by the DDS peer.
//
// Used from the test thread; the robot publishes on a thread of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dds_peer/dds_peer.h"

namespace vopa_test {

constexpr char kCommandTopic[] = "/zuvo/hal/joint/command";
constexpr char kStateTopic[] = "/zuvo/hal/joint/state";
constexpr char kImuTopic[] = "/zuvo/hal/imu/state";

// Domains 201 to 232 serve tests whose peers live in other processes. Each
// test process takes one for its life under a lock file, so controllers of
// tests running side by side never discover each other.
uint32_t TakeDomain();

// Loopback only, no multicast, and a port base that puts every domain's
// ports midway between those of the default base, so tests of other areas
// never reach these participants either.
const std::string& CycloneLoopback();

// Plays the robot's hardware layer: its joints and a level IMU, published
// every 5 ms until destroyed; a test may move the joints meanwhile.
class Robot {
 public:
  explicit Robot(DdsPeer& peer,
                 std::vector<PeerJoint> joints = {{"hip", 0.1}, {"knee", -0.2}, {"ankle", 0.3}});
  ~Robot();
  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  // Advertises the joint-state and IMU topics and starts publishing; false
  // when the controller's readers did not match in time.
  bool Start();
  // Stops publishing (the robot's process stalled or died) until resumed.
  void Pause(bool paused) { paused_ = paused; }
  // Reported from the next publication on.
  void SetJoints(std::vector<PeerJoint> joints);

 private:
  std::vector<PeerJoint> Joints() const;

  DdsPeer& peer_;
  mutable std::mutex joints_mutex_;
  std::vector<PeerJoint> joints_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

}  // namespace vopa_test
