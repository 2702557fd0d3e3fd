// Shared pieces of the end-to-end tests of the built vopa_core_r9x program:
// the binary name, bounded waits, and a fixture with one configuration
// directory, segment name and coffer socket per test (the DDS domain and the
// robot played by the DDS peer come from program_peers.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/controller_process.h"
#include "tests/program/program_peers.h"
#include "tests/support/dds_peer/dds_peer.h"
#include "tests/support/supervisor_segment.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_test {

using namespace std::chrono_literals;
using vopa_core::testing::SupervisorSegment;
using vopa_core::testing::TempDir;

inline constexpr char kBinary[] = VOPA_CORE_R9X_BINARY;
inline constexpr auto kStartup = 30s;  // sanitizer builds start slowly
inline constexpr auto kExit = 20s;

inline constexpr char kCaught[] = "\n[SIGNAL] Caught signal, initiating shutdown...\n";
inline constexpr char kNoRunner[] = "[SIGNAL] No active runner, initiating shutdown...\n";
inline constexpr char kDeferring[] =
    "[SIGNAL] Active runner detected, deferring shutdown for safe handover...\n";
inline constexpr char kReady[] = "[INIT] Signal handling ready (sigwait thread + SIGALRM watchdog)";
inline constexpr char kCleanExit[] = "vopa_core_r9x exited cleanly";

// True once no command batch arrived for `quiet`; false if batches keep
// coming until `bound` (a publisher that never stopped).
inline bool CommandsStop(const DdsPeer& peer, std::chrono::milliseconds quiet = 300ms,
                         std::chrono::milliseconds bound = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t count = peer.CommandCount();
  auto last_change = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    const size_t now = peer.CommandCount();
    if (now != count) {
      count = now;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change >= quiet) {
      return true;
    }
  }
  return false;
}

// True once the handoff segment `name` exists (Core::Init made it).
inline bool WaitForSegment(const std::string& name, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (::access(("/dev/shm" + name).c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline bool WaitForByte(const vopa_core::testing::SupervisorSegment& segment, size_t offset, uint8_t value,
                        std::chrono::milliseconds bound = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (segment.Byte(offset) != value) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One configuration directory, segment name, coffer socket and domain per
// test; the controller finds plaintext runner files in rl/ unless a test
// changes that.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest()
      : domain_(TakeDomain()),
        shm_name_("/vopa_program_test_" + std::to_string(getpid()) + "_" + std::to_string(counter_++)) {
    setenv("ROS_DOMAIN_ID", std::to_string(domain_).c_str(), 1);
    setenv("CYCLONEDDS_URI", CycloneLoopback().c_str(), 1);
    config_path_ = dir_.Write("cfg/robot.yaml", "robot_name: r9x\n");
    dir_.Write("cfg/action_setting.yaml", "resident_actions: {}\n");
    std::filesystem::create_directories(dir_ / "cfg/rl");
    env_ = {{"ROS_DOMAIN_ID", std::to_string(domain_)},
            {"CYCLONEDDS_URI", CycloneLoopback()},
            {"VOPA_SHM_NAME", shm_name_},
            {"VOPA_COFFER_SOCKET", dir_ / "no_coffer.sock"},
            {"EM_APP_NAME", std::nullopt},
            {"VOPA_BUNDLE_KEY_FILE", std::nullopt}};
  }
  ~ProgramTest() override { ::shm_unlink(shm_name_.c_str()); }

  std::unique_ptr<ControllerProcess> Start(const std::vector<std::string>& args) {
    std::filesystem::create_directories(dir_ / "out");
    auto process = std::make_unique<ControllerProcess>(kBinary, args, dir_.Path(), env_, dir_ / "out");
    EXPECT_TRUE(process->Started());
    return process;
  }
  std::unique_ptr<ControllerProcess> StartConfigured(const std::string& action = "wait") {
    return Start({"--config", config_path_, "--action", action});
  }
  // Runs to the end; the exit status (killed children report nullopt).
  std::optional<ExitStatus> RunToExit(const std::vector<std::string>& args) {
    auto process = Start(args);
    auto status = process->WaitForExit(kStartup);
    stdout_ = process->Stdout();
    stderr_ = process->Stderr();
    return status;
  }

  static inline std::atomic<int> counter_{0};
  vopa_core::testing::TempDir dir_;
  uint32_t domain_;
  std::string shm_name_;
  std::string config_path_;
  EnvChanges env_;
  std::string stdout_;
  std::string stderr_;
};

inline ::testing::AssertionResult ExitedWith(const std::optional<ExitStatus>& status, int code) {
  if (!status) return ::testing::AssertionFailure() << "did not end in time";
  if (!status->exited) return ::testing::AssertionFailure() << "killed by signal " << status->code;
  if (status->code != code) return ::testing::AssertionFailure() << "exit code " << status->code;
  return ::testing::AssertionSuccess();
}

}  // namespace vopa_test
