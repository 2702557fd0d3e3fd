// vopa_core_r9x: turns a command line into a running controller and ends it.
// The order of start-up matters: the signal mask comes before any thread
// exists, the bundle provider before any rl/ file is read, Core::Init
// before the spin thread can deliver a switch request, and the signal
// thread only once g_core and g_hal point at live objects. The process ends
// with _exit, so the detached signal thread and the alarm never meet a
// destroyed Core or robot interface. Every way out that is not taken by a
// signal first lets the asynchronous log write out what it holds, within a
// bound: a stalled standard output must not keep the process alive.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/bundle_setup.h"
#include "app/command_line.h"
#include "app/program_log.h"
#include "app/signal_handling.h"
#include "app/standard_descriptors.h"
#include "config/config_parser.h"
#include "core/core.h"
#include "core/exception_text.h"
#include "hal/ros2_hal.h"
#include "ros2/context.h"
#include "ros2/errors.h"
#include "ros2/executor.h"
#include "runners/runner_factory.h"

namespace {

using namespace vopa_core;

constexpr const char* kRos2ShutdownReason = "user called rclcpp::shutdown()";
// Ample for the log queue to drain into a file or a terminal that moves, and
// well inside the 3-second watchdog of a stop signal.
constexpr std::chrono::milliseconds kLogFlushBound{1000};

// The signal thread's texts are written without blocking: far less than this.
constexpr int kSignalTextsBoundMs = 100;

const char* Bool(bool value) { return value ? "true" : "false"; }

void ShutdownRos2IfRunning() {
  if (vopa_ros2::Ok()) vopa_ros2::Shutdown(kRos2ShutdownReason);
}

// Step by step, each guarded, so that a failing step still lets the later
// ones release the robot interface and the spin thread. False when a step
// threw: the shutdown was not clean.
bool ShutdownInOrder(Core& core, Ros2Hal& hal, std::thread& spin) {
  bool clean = true;
  auto guarded = [&clean](const char* step, auto&& action) {
    try {
      action();
    } catch (...) {
      spdlog::error("Exception: {} (during {})", CurrentExceptionText(), step);
      clean = false;
    }
  };
  guarded("Core shutdown", [&] { core.Shutdown(); });
  guarded("publisher stop", [&] { hal.StopPublisher(); });
  guarded("ROS 2 shutdown", [] { ShutdownRos2IfRunning(); });
  if (spin.joinable()) spin.join();
  guarded("robot interface shutdown", [&] { hal.Shutdown(); });
  return clean;
}

// Lets the log write out what it holds, then flushes the stdio streams
// (the log does not use them). False when the log's output stayed stalled.
bool FlushOutput() {
  const bool drained = FlushProgramLog(kLogFlushBound);
  std::fflush(nullptr);
  return drained;
}

[[noreturn]] void ExitNow(int code) {
  // The loop yields control however it ends; this covers a way out around it.
  YieldControlOnExit();
  WaitForSignalTexts(kSignalTextsBoundMs);
  FlushOutput();
  _exit(code);
}

void SpinNode(std::shared_ptr<vopa_ros2::Node> node) {
  try {
    vopa_ros2::Spin(std::move(node));
  } catch (const vopa_ros2::RclError&) {
    // The context went away under the executor: the process is stopping.
  }
}

// Start-up steps 2 to 16; returns the exit code of a failed start-up. Once
// the signal thread runs it never returns.
int RunController(int argc, char** argv) {
  const CommandLineResult parsed = ParseCommandLine(argc, argv);
  if (!parsed.run) {
    std::fputs(parsed.message.c_str(), stderr);
    if (parsed.usage) PrintUsage(parsed.program);
    return parsed.exit_code;
  }
  // Level and pattern come with it: once a line is queued, changing the
  // pattern would wait for an output that may be stalled.
  InstallProgramLog();
  const std::string config_path = AbsoluteConfigPath(parsed.options.config_path);
  if (const std::string refused = ConfigPathErrorText(config_path); !refused.empty()) {
    std::fputs(refused.c_str(), stderr);
    return 1;
  }

  spdlog::info("=== vopa_core_r9x ===");
  spdlog::info("Config: ***");
  spdlog::info("Action: ***");
  const ProgramEnvironment environment = ReadProgramEnvironment();

  const std::string config_dir = std::filesystem::path(config_path).parent_path().string();
  const std::string robot_name = RobotNameFromConfig(config_path);
  const std::string bundle_path = BundlePathFor(config_dir, robot_name);
  spdlog::info("[Coffer] Computed bundle_path={}", bundle_path);
  if (!InstallBundleProvider(bundle_path, environment.coffer_socket)) return 1;

  vopa_ros2::Init(argc, argv);
  spdlog::warn("[INIT] rclcpp::init completed, rclcpp::ok()={}", Bool(vopa_ros2::Ok()));

  const RobotConfig robot_config = ConfigParser::ParseRobotConfig(config_path);
  auto hal = std::make_unique<Ros2Hal>(robot_config.joint_command_topic, robot_config.joint_state_topic,
                                       robot_config.imu_topic, robot_config.joint_command_publish_frequency);
  g_hal = hal.get();
  if (!hal->Init()) {
    spdlog::error("Failed to initialize HAL");
    ShutdownRos2IfRunning();
    return 1;
  }
  const std::shared_ptr<vopa_ros2::Node> node = hal->GetNode();
  if (!node) {
    spdlog::error("HAL returned null node!");
    ShutdownRos2IfRunning();
    return 1;
  }
  spdlog::warn("[INIT] Node created: name={}, namespace={}, rclcpp::ok()={}", node->GetName(),
               node->GetNamespace(), Bool(vopa_ros2::Ok()));

  CoreOptions core_options;
  core_options.shm_name = environment.shm_name;
  core_options.runner_classes = MakeRunnerClassTable();
  Core core(std::move(core_options));
  g_core = &core;
  const std::string action_setting_path =
      (std::filesystem::path(config_dir) / "action_setting.yaml").string();
  if (!core.Init(robot_config, action_setting_path, config_dir, hal.get())) {
    spdlog::error("Failed to initialize Core");
    ShutdownRos2IfRunning();
    return 1;
  }

  g_segment = core.shm_manager();
  if (!InstallShutdownWatchdog()) {
    spdlog::error("Failed to install the shutdown watchdog");
    ShutdownRos2IfRunning();
    return 1;
  }
  std::thread spin;
  try {
    std::thread(SignalThreadFunc).detach();
    spdlog::warn("[INIT] Signal handling ready (sigwait thread + SIGALRM watchdog)");
    spin = std::thread(SpinNode, node);
    // False (start action cannot be entered) is logged by Core; the
    // shutdown that follows is a clean one.
    core.Run(parsed.options.action);
  } catch (...) {
    // The signal thread and the alarm may still reach core and hal: shut
    // down in the normal order and leave without destroying anything.
    spdlog::error("Exception: {}", CurrentExceptionText());
    ShutdownInOrder(core, *hal, spin);
    ExitNow(1);
  }
  if (!ShutdownInOrder(core, *hal, spin)) ExitNow(1);
  spdlog::info("vopa_core_r9x exited cleanly");
  ExitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor of its own.
  if (!OpenMissingStandardDescriptors()) return 1;
  // Before any thread exists: threads created from here on (Cyclone's, the
  // spin and publisher threads) inherit the mask.
  if (!BlockControllerSignals()) {
    std::fputs("Error: cannot block the stop signals\n", stderr);
    return 1;
  }
  int code = 1;
  try {
    code = RunController(argc, argv);
  } catch (...) {
    spdlog::error("Exception: {}", CurrentExceptionText());
    ShutdownRos2IfRunning();
    code = 1;
  }
  // A normal return joins the logging thread, which a stalled output would
  // hold up for good.
  if (!FlushOutput()) _exit(code);
  return code;
}
