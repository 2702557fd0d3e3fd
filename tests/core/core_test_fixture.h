// The fixture of the control-loop tests: a Core over a FakeHal and the fake
// runner world, the deterministic loop clock, a temporary configuration
// directory with its action_setting.yaml and the supervisor's side of the
// handoff segment; the loop runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "tests/core/fake_loop_clock.h"
#include "tests/core/fake_runner.h"
#include "tests/support/fake_hal.h"
#include "tests/support/supervisor_segment.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core::core_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::FakeHal;
using testing::FakeLoopClock;
using testing::LogCapture;
using testing::MakeJoints;
using testing::RunnerWorld;
using testing::SupervisorSegment;
using testing::TempDir;

constexpr nanoseconds kPeriod500Hz{2000000};

// One action of the test's action_setting.yaml, with its fake runner file.
struct Action {
  std::string name{};
  int exit_after = 0;         // Runs until ExitCheck is true (0: never)
  std::string runner_next{};  // the runner's own NextAction
  std::string pre_action{};
  std::string next_action{};  // the table's successor
  std::string model_type = "Walk";
  bool transition = false;
  bool broken = false;  // runner file cannot be parsed
};

inline std::string UniqueShmName() {
  static std::atomic<int> counter{0};
  return "/vopa_core_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal_.SetJointStates(MakeJoints(22));
    hal_.SetImuState(ImuState{});
  }

  void TearDown() override {
    StopLoop();
    core_.reset();
    shm_unlink(shm_name_.c_str());
  }

  void WriteActions(const std::vector<Action>& actions) {
    std::string resident = "resident_actions:\n";
    std::string transition = "transition_actions:\n";
    for (const Action& a : actions) {
      const std::string file = "rl/" + a.name + ".yaml";
      if (a.broken) {
        dir_.Write(file, "BaseConfig: [unclosed\n");
      } else {
        WriteRunnerFile(dir_, file, a.model_type, a.name, a.exit_after, a.runner_next);
      }
      std::string entry = "  " + a.name + ":\n    - runners:\n        - name: " + a.name +
                          "\n          cfg_path: " + file + "\n";
      if (!a.pre_action.empty()) entry += "      pre_action: " + a.pre_action + "\n";
      if (!a.next_action.empty()) entry += "      next_action: " + a.next_action + "\n";
      (a.transition ? transition : resident) += entry;
    }
    dir_.Write("action_setting.yaml", resident + transition);
  }

  // The options of a test's Core: the fake runners (each creation runs
  // on_create_ first) and, with `fake_clock`, a fresh fake clock in clock_.
  CoreOptions Options(bool fake_clock, const std::string& shm_name) {
    CoreOptions options;
    options.shm_name = shm_name.empty() ? shm_name_ : shm_name;
    options.runner_classes = world_.MakeTable();
    for (RunnerClass& row : options.runner_classes) {
      row.create = [this, inner = row.create] {
        if (on_create_) on_create_();
        return inner();
      };
    }
    if (fake_clock) {
      clock_ = std::make_shared<FakeLoopClock>();
      options.clock = clock_;
    }
    return options;
  }

  void InitCore(float frequency = 500.0f, bool fake_clock = true, std::string shm_name = "") {
    core_ = std::make_unique<Core>(Options(fake_clock, shm_name));
    RobotConfig robot;
    robot.joint_command_publish_frequency = frequency;
    ASSERT_TRUE(core_->Init(robot, dir_.Join("action_setting.yaml"), dir_.Path(), &hal_));
    segment_ = std::make_unique<SupervisorSegment>(shm_name_);
  }

  // A Core of its own over `robot` instead of hal_, on a fresh fake clock;
  // null when its Init fails.
  std::unique_ptr<Core> InitCoreOver(HalInterface& robot) {
    auto core = std::make_unique<Core>(Options(true, ""));
    if (!core->Init(RobotConfig{}, dir_.Join("action_setting.yaml"), dir_.Path(), &robot)) return nullptr;
    return core;
  }

  // Starts Run on its own thread and waits for the end of the first tick.
  void StartLoop(const std::string& start_action, bool wait_first_tick = true) {
    loop_ = std::thread([this, start_action] {
      try {
        run_result_ = core_->Run(start_action);
      } catch (...) {
        loop_error_ = std::current_exception();  // for main, it ends the process
      }
      loop_done_ = true;
    });
    if (wait_first_tick && clock_) {
      ASSERT_TRUE(clock_->WaitForSleeps(1));
    }
  }

  void StopLoop() {
    if (!loop_.joinable()) return;
    core_->RequestShutdown();
    if (clock_) clock_->FreeRun();
    hal_.RequestShutdown();
    loop_.join();
  }

  // Ends the loop as a shutdown request does, leaving the robot interface
  // serving (for a next case of the same test).
  void EndLoop() {
    if (!loop_.joinable()) return;
    core_->RequestShutdown();
    clock_->FreeRun();
    loop_.join();
  }

  // Lets the loop end by itself (a tick that leaves it) and joins it.
  void JoinEndingLoop() {
    if (clock_) clock_->FreeRun();
    loop_.join();
  }

  std::string CurrentName() const {
    RunnerBase* r = core_->action_manager()->GetCurrentRunner();
    return r ? r->Name() : std::string("<none>");
  }

  // Runner files of `actions` are missing while Core starts, so entering
  // them later creates their runners on demand.
  void InitCoreWithoutPreloading(const std::vector<std::string>& actions) {
    for (const std::string& a : actions) {
      const std::string file = dir_.Join("rl/" + a + ".yaml");
      std::filesystem::rename(file, file + ".later");
    }
    InitCore();
    for (const std::string& a : actions) {
      const std::string file = dir_.Join("rl/" + a + ".yaml");
      std::filesystem::rename(file + ".later", file);
    }
  }

  // Ticks until `done` holds; a runner prepared on the preparation thread
  // becomes ready in wall-clock time, however the virtual clock stands.
  bool TickUntil(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + FakeLoopClock::kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound || !clock_->Tick()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  LogCapture log_;
  TempDir dir_{"vopa_runtime"};
  RunnerWorld world_;
  FakeHal hal_;
  std::string shm_name_ = UniqueShmName();
  std::shared_ptr<FakeLoopClock> clock_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<SupervisorSegment> segment_;
  std::thread loop_;
  std::atomic<bool> run_result_{false};
  std::atomic<bool> loop_done_{false};
  std::exception_ptr loop_error_;    // what left Run, read after the join
  std::function<void()> on_create_;  // runs inside every runner creation (set it before the loop starts)
};

}  // namespace vopa_core::core_test
