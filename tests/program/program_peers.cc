/*
 * Gives the test process a DDS domain number held under a lock file, a loopback configuration
 * string, and a background thread that publishes joint states and IMU samples through the DDS
 * peer. The number and the string are built on first use and stay the same for the life of the
 * process. The test thread and the publishing thread share the joints under a mutex and the stop
 * and pause flags as atomics.
 */
#include "tests/program/program_peers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

namespace vopa_test {

using namespace std::chrono_literals;

uint32_t TakeDomain() {
  static const uint32_t domain = [] {
    for (uint32_t i = 0; i < 32; ++i) {
      // The pid picks where the search starts, so neighbouring pids try different domains first:
      // pid 1000 gives 1000 % 32 = 8 and tries 209, 210 and on to 232, then wraps to 201.
      const uint32_t d = 201 + (static_cast<uint32_t>(getpid()) + i) % 32;
      const std::string lock = "/tmp/vopa_program_test_domain_" + std::to_string(d) + ".lock";
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return d;  // kept open: held until exit
      if (fd >= 0) ::close(fd);
    }
    return 201 + static_cast<uint32_t>(getpid()) % 32;
  }();
  return domain;
}

const std::string& CycloneLoopback() {
  static const std::string uri =
      "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
      "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
      "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
      "<Peers><Peer address=\"127.0.0.1\"/></Peers><Ports><Base>7275</Base></Ports></Discovery></Domain>"
      "</CycloneDDS>";
  return uri;
}

Robot::Robot(DdsPeer& peer, std::vector<PeerJoint> joints) : peer_(peer), joints_(std::move(joints)) {}

Robot::~Robot() {
  // Set before the join, or the loop would never end; the thread is not joinable if Start failed
  // or was not called.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Robot::SetJoints(std::vector<PeerJoint> joints) {
  std::lock_guard<std::mutex> lock(joints_mutex_);
  joints_ = std::move(joints);
}

std::vector<PeerJoint> Robot::Joints() const {
  std::lock_guard<std::mutex> lock(joints_mutex_);
  return joints_;
}

bool Robot::Start() {
  if (!peer_.AdvertiseJointStates(kStateTopic, 20000ms) || !peer_.AdvertiseImu(kImuTopic, 20000ms))
    return false;
  thread_ = std::thread([this] {
    while (!stop_) {
      try {
        if (!paused_) {
          peer_.PublishJointStates(Joints());
          peer_.PublishImu({});
        }
      } catch (const std::exception&) {
      }
      // Reached after a failed publication too: an exception leaving the thread function would
      // terminate the whole test process.
      std::this_thread::sleep_for(5ms);
    }
  });
  return true;
}

}  // namespace vopa_test
