// End-to-end tests of the built vopa_core_r9x program: command line, start-up
// chain, exit codes, signals, the exit watchdog, and the handoff with the
// supervisor. The robot and the supervisor are played by the DDS peer and the
// shared-memory segment, the coffer service by the scripted daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_coffer_daemon.h"
#include "tests/program/controller_process.h"
#include "tests/program/program_fixture.h"
#include "tests/support/dds_peer/dds_peer.h"
#include "tests/support/supervisor_segment.h"
#include "tests/support/test_util/bundle_writer.h"

namespace vopa_test {
namespace {

using namespace std::chrono_literals;
using vopa_core::testing::SupervisorSegment;
using vopa_core::testing::TempDir;

// Each row runs the program to its end and compares exit code and standard error; the start-up
// banner must be missing from standard output.
TEST_F(ProgramTest, CommandLineErrorsAndHelpEndBeforeStartUp) {
  const std::string usage_head =
      std::string("Usage: ") + kBinary + " --config <robot.yaml> [--action <action_name>]\n";
  const std::string usage_tail = "when transitioning to walk_run/blind_terrain/wbc actions.\n";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string stderr_head;  // what standard error begins with
    bool usage;               // followed by the usage text
  };
  // The value after --config is taken as it stands, so "--help" there is a file name, while a
  // separate -h prints the help and ends with 0. A --config with nothing after it counts as an
  // unknown argument, an empty value as a missing one. Relative paths are expected back joined to
  // the test's directory.
  const std::vector<Row> rows = {
      {{}, 1, "Error: --config is required\n", true},
      {{"--config", ""}, 1, "Error: --config is required\n", true},
      {{"--config"}, 1, "Unknown argument: --config\n", true},
      {{"--log-level", "debug"}, 1, "Unknown argument: --log-level\n", true},
      {{"--config", config_path_, "-h"}, 0, "", true},
      {{"--config", "cfg/missing.yaml"},
       1,
       "Error: config file not found: " + dir_ / "cfg/missing.yaml" + "\n",
       false},
      {{"--config", "--help"}, 1, "Error: config file not found: " + dir_ / "--help" + "\n", false},
      // Its parent would pass for the configuration directory.
      {{"--config", "cfg"},
       1,
       "Error: config path is a directory, not a file: " + dir_ / "cfg" + "\n",
       false},
  };
  for (const Row& row : rows) {
    std::string label;
    // Brackets keep an empty argument visible in the trace: {"--config", ""} reads "[--config][]",
    // {"--config"} reads "[--config]".
    for (const std::string& a : row.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    EXPECT_TRUE(ExitedWith(RunToExit(row.args), row.code));
    const std::string expected_start = row.stderr_head + (row.usage ? usage_head : "");
    EXPECT_EQ(stderr_.substr(0, expected_start.size()), expected_start) << stderr_;
    if (row.usage) {
      // The distance from the last match to the end equals the length of the tail only if nothing
      // follows it. Without a match rfind gives npos and the unsigned subtraction wraps to size +
      // 1, which a longer output cannot match either.
      EXPECT_EQ(stderr_.size() - stderr_.rfind(usage_tail), usage_tail.size())
          << "usage text ends the output";
    } else {
      // Path errors are compared whole, so usage text after the message would fail the row.
      EXPECT_EQ(stderr_, row.stderr_head);
    }
    EXPECT_EQ(stdout_.find("=== vopa_core_r9x ==="), std::string::npos) << "start-up went on";
  }
  // A relative path is logged in its absolute form, with the library's first settings.
  RunToExit({"--config", "cfg/missing.yaml"});
  EXPECT_NE(stdout_.find("[Config] Resolved config_path to absolute: " + dir_ / "cfg/missing.yaml"),
            std::string::npos);
}

// Each row breaks one piece of an otherwise working configuration. Ending with code 1 also rules
// out an abort, since ExitedWith rejects a process killed by a signal.
TEST_F(ProgramTest, StartUpFailuresEndWithOneAndNoAbort) {
  struct Row {
    std::string label;
    std::string robot_yaml;
    bool rl_dir;
    bool action_setting;
    std::optional<std::string> domain;
    std::string log;  // fragment of the expected last words
  };
  const std::vector<Row> rows = {
      {"no bundle provider", "robot_name: r9x\n", false, true, std::nullopt,
       "[Coffer] ❌ All providers failed — no rl configs available"},
      {"unreadable robot.yaml", "robot_name: [\n", true, true, std::nullopt, "[error] Exception: "},
      {"invalid ROS_DOMAIN_ID", "robot_name: r9x\n", true, true, "abc",
       "[error] Exception: ROS_DOMAIN_ID is not a valid domain id: 'abc'"},
      {"invalid topic name", "joint_state_topic: 'bad topic'\n", true, true, std::nullopt,
       "[error] Exception: "},
      {"no action_setting.yaml", "robot_name: r9x\n", true, false, std::nullopt,
       "[error] Exception: Cannot open config file: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The directory and env_ last for the whole test, so each row puts all its files back first;
    // otherwise the rl/ directory missing in the first row would still be missing in the second.
    dir_.Write("cfg/robot.yaml", row.robot_yaml);
    std::filesystem::remove_all(dir_ / "cfg/rl");
    if (row.rl_dir) std::filesystem::create_directories(dir_ / "cfg/rl");
    std::filesystem::remove(dir_ / "cfg/action_setting.yaml");
    if (row.action_setting) dir_.Write("cfg/action_setting.yaml", "resident_actions: {}\n");
    // Rows without a domain get the test's own one again, which undoes the 'abc' of the invalid
    // row before the next one runs.
    env_["ROS_DOMAIN_ID"] = row.domain.value_or(std::to_string(domain_));
    EXPECT_TRUE(ExitedWith(RunToExit({"--config", config_path_}), 1)) << stdout_ << stderr_;
    EXPECT_NE(stdout_.find(row.log), std::string::npos) << stdout_;
    // The failure must come before signal handling is announced, so no row needs a signal to end.
    EXPECT_EQ(stdout_.find(kReady), std::string::npos);
  }
}

// A start action that cannot be entered is no error for the exit code: the program logs the
// failure, goes through its orderly end and returns 0. The line that marks the end of the action
// loop must not appear.
TEST_F(ProgramTest, UnknownStartActionShutsDownCleanly) {
  EXPECT_TRUE(ExitedWith(RunToExit({"--config", config_path_, "--action", "moonwalk"}), 0)) << stdout_;
  EXPECT_NE(stdout_.find("[Core] Failed to transition to action: moonwalk"), std::string::npos);
  EXPECT_NE(stdout_.find(kCleanExit), std::string::npos);
  EXPECT_EQ(stdout_.find("[Core] Action loop exited"), std::string::npos);
}

TEST_F(ProgramTest, ProviderChainPicksTheFirstProviderThatWarmsUp) {
  coffer::testing::FakeCofferDaemon daemon;
  // Answers by the name in the request: the manifest lists walk_run, walk_run yields its runner
  // file, and any other name gets an error code.
  daemon.SetResponder([](const std::string& request) {
    if (request.find(R"("name":"bundle_manifest")") != std::string::npos)
      return std::string(R"({"code":0,"value":"[\"walk_run\"]"})");
    if (request.find(R"("name":"walk_run")") != std::string::npos)
      return std::string(R"({"code":0,"value":"model_type: WalkRunRunner\n"})");
    return std::string(R"({"code":3,"msg":"no such secret"})");
  });
  const std::string key = vopa_core::testing::RandomBundleKey();
  const std::string key_file = dir_.Write("bundle.key", vopa_core::testing::HexOf(key) + "\n");
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  // Making walk_run a resident action gives start-up a runner file to load; the GetSecret line
  // checked for each successful row depends on it.
  dir_.Write("cfg/action_setting.yaml",
             "resident_actions:\n  walk_run:\n    - runners:\n        - {name: walk_run, cfg_path: "
             "rl/walk_run.yaml}\n");

  struct Row {
    std::string label;
    bool coffer;  // EM_APP_NAME and the daemon's socket
    bool bundle;  // rl/r9x_rl_bundle.enc and its key file
    bool rl_dir;
    int code;
    std::string line;
  };
  // Each row takes away the provider that won the row before and leaves the later ones in place.
  // The first row offers all three, so its line shows the order of preference and not just that
  // the coffer service works.
  const std::vector<Row> rows = {
      {"coffer service", true, true, true, 0, "[Coffer] ✓ CofferBundleProvider installed (production mode)"},
      {"local bundle", false, true, true, 0, "[Coffer] ✓ Bundle warmup succeeded"},
      {"plaintext", false, false, true, 0, "[Coffer] ✓ Plaintext warmup succeeded"},
      {"none", false, false, false, 1, "[Coffer] ❌ All providers failed — no rl configs available"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Clears the bundle and the runner file of the previous row, so that a provider cannot succeed
    // on leftovers.
    std::filesystem::remove_all(dir_ / "cfg/rl");
    if (row.rl_dir) dir_.Write("cfg/rl/walk_run.yaml", "model_type: WalkRunRunner\n");
    if (row.bundle) {
      dir_.Write("cfg/rl/r9x_rl_bundle.enc",
                 vopa_core::testing::EncryptBundle(
                     key, vopa_core::testing::BundleJson({{"walk_run", "model_type: WalkRunRunner\n"}})));
    }
    env_["EM_APP_NAME"] = row.coffer ? std::optional<std::string>("vopa_core_r9x") : std::nullopt;
    // Rows without the coffer service point at a socket path that nothing in the test listens on,
    // and also drop EM_APP_NAME.
    env_["VOPA_COFFER_SOCKET"] = row.coffer ? daemon.SocketPath() : dir_ / "no_coffer.sock";
    env_["VOPA_BUNDLE_KEY_FILE"] = row.bundle ? std::optional<std::string>(key_file) : std::nullopt;
    auto process = StartConfigured();
    // Only a successful start-up stays running and needs a signal to end; the row without a
    // provider ends by itself with 1.
    if (row.code == 0) {
      ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
      process->Signal(SIGINT);
    }
    EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), row.code)) << process->Stdout();
    const std::string out = process->Stdout();
    EXPECT_NE(out.find(row.line), std::string::npos) << out;
    if (row.code == 0) {
      // The runner file of the rl/ scope came through the chosen provider.
      EXPECT_NE(out.find("[Coffer] LoadYamlNode: GetSecret OK, key=walk_run"), std::string::npos) << out;
    }
  }
  // The coffer row asked the service for the manifest and the runner file of this bundle.
  const std::string bundle = dir_ / "cfg/rl/r9x_rl_bundle.enc";
  // The daemon outlives all rows, so its record covers the whole table. Frames are counted only if
  // they name this bundle's path; each comparison adds 0 or 1.
  size_t manifest = 0;
  size_t walk = 0;
  for (const auto& record : daemon.Connections()) {
    for (const std::string& frame : record.frames) {
      if (frame.find(R"("file_path":")" + bundle + "\"") == std::string::npos) continue;
      manifest += frame.find(R"("name":"bundle_manifest")") != std::string::npos;
      walk += frame.find(R"("name":"walk_run")") != std::string::npos;
    }
  }
  // Exactly one request each: the coffer row does not fetch anything twice, and the later rows do
  // not ask the service for this bundle.
  EXPECT_EQ(manifest, 1u);
  EXPECT_EQ(walk, 1u);
}

// Starts a new process for each signal, in the default wait action where no runner is active, so
// the immediate shutdown message is expected instead of the deferring one.
TEST_F(ProgramTest, StopSignalWithoutRunnerEndsWithZero) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto process = StartConfigured();
    ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
    // SIGTSTP stays blocked for the life of the process: it neither stops
    // the controller nor counts as a stop signal.
    process->Signal(SIGTSTP);
    process->Signal(signal);
    EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout() << process->Stderr();
    // Compared whole, so a message caused by the SIGTSTP sent first would fail the test.
    EXPECT_EQ(process->Stderr(), std::string(kCaught) + kNoRunner);
    const std::string out = process->Stdout();
    EXPECT_NE(out.find("[Core] Action loop exited"), std::string::npos);
    // A missing "Shutdown complete" fails here too: find then returns npos, the largest size_t,
    // which is less than nothing.
    EXPECT_LT(out.find("[Core] Shutdown complete"), out.find(kCleanExit));
  }
}

TEST_F(ProgramTest, StopSignalDuringStartUpWaitsForTheSignalThread) {
  using coffer::testing::Step;
  coffer::testing::FakeCofferDaemon daemon;
  // The service stalls on the warm-up request; the signal arrives meanwhile.
  daemon.Push({Step::ReadFrame(), Step::Reply(R"({"code":0,"module":"vopa_core_r9x"})"), Step::ReadFrame(),
               Step::Delay(1000), Step::Reply(R"({"code":0,"value":"[]"})")});
  env_["EM_APP_NAME"] = "vopa_core_r9x";
  env_["VOPA_COFFER_SOCKET"] = daemon.SocketPath();
  auto process = StartConfigured();
  // Waiting for this line puts the signal inside the one-second stall of the scripted reply; sent
  // earlier, it could arrive before the warm-up had begun.
  ASSERT_TRUE(process->WaitForStdout("[Coffer] Starting bundle warmup", kStartup)) << process->Stdout();
  process->Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout();
  const std::string out = process->Stdout();
  // The warm-up finishes and signal handling gets ready although the signal came first: it stays
  // pending and does not cut start-up short.
  EXPECT_LT(out.find("[Coffer] ✓ Bundle warmup succeeded"), out.find(kReady)) << out;
  EXPECT_NE(out.find(kCleanExit), std::string::npos);
  EXPECT_EQ(process->Stderr(), std::string(kCaught) + kNoRunner);
}

TEST_F(ProgramTest, StopSignalDuringATricklingWarmupEndsOnceTheRequestGivesUp) {
  using coffer::testing::Frame;
  using coffer::testing::Step;
  coffer::testing::FakeCofferDaemon daemon;
  // A byte a second keeps every single read short; sent whole, the reply would take minutes.
  daemon.Push({Step::ReadFrame(), Step::Reply(R"({"code":0,"module":"vopa_core_r9x"})"), Step::ReadFrame(),
               Step::Trickle(Frame(R"({"code":0,"value":"[)" + std::string(200, ' ') + R"(]"})"), 1000)});
  env_["EM_APP_NAME"] = "vopa_core_r9x";
  env_["VOPA_COFFER_SOCKET"] = daemon.SocketPath();
  auto process = StartConfigured();
  ASSERT_TRUE(process->WaitForStdout("[Coffer] Starting bundle warmup", kStartup)) << process->Stdout();
  process->Signal(SIGTERM);
  // The 200 padding spaces alone would take 200 seconds at one byte a second, ten times the 20
  // seconds of kExit. The process can end in time only if the client limits the request as a whole
  // and not each read.
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout();
  const std::string out = process->Stdout();
  // The chain moved on to the plaintext files, then the pending signal ended the process in order.
  const size_t gave_up = out.find("recv timed out (rpc_timeout_sec elapsed waiting for server response)");
  EXPECT_NE(gave_up, std::string::npos) << out;
  // The plaintext provider can take over because the fixture creates cfg/rl, even though the
  // directory is empty here.
  EXPECT_LT(gave_up, out.find("[Coffer] ✓ Plaintext warmup succeeded")) << out;
  EXPECT_NE(out.find(kCleanExit), std::string::npos);
  EXPECT_EQ(process->Stderr(), std::string(kCaught) + kNoRunner);
}

// The stop action has a runner that drives the robot, so each signal must first be deferred and
// the runner released before the clean exit.
TEST_F(ProgramTest, StopSignalWithRunnerReleasesItAndEndsWithZero) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    DdsPeer peer;
    // Declared after the peer it refers to: destruction runs in reverse, so the publishing thread
    // is joined while the peer still exists.
    Robot robot(peer);
    auto process = StartConfigured("stop");
    ASSERT_TRUE(robot.Start()) << process->Stdout();
    ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
    // Five batches prove that the runner is driving before the signal is sent; a signal sent too
    // early could find no active runner and take the other path.
    ASSERT_TRUE(peer.WaitForCommands(5, 20000ms)) << process->Stdout();
    EXPECT_EQ(peer.Commands().back().joints.size(), 3u);
    process->Signal(signal);
    EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout() << process->Stderr();
    EXPECT_EQ(process->Stderr(), std::string(kCaught) + kDeferring);
    const std::string out = process->Stdout();
    // The log says SIGINT for all three signals, so the text is not built from the signal in the
    // row.
    const size_t deferred = out.find("[TAKEOVER] SIGINT deferred");
    const size_t released = out.find("[ActionManager] Releasing current runner");
    EXPECT_NE(deferred, std::string::npos) << out;
    EXPECT_LT(deferred, released);
    EXPECT_LT(released, out.find(kCleanExit));
    // The peer outlives the controller's exit, so this sees that no batches keep arriving: 300 ms
    // of silence within 10 seconds.
    EXPECT_TRUE(CommandsStop(peer));
  }
}

// The robot reports its joints but no IMU sample ever comes: the loop says what it waits for, and a stop
// signal ends the wait in order, releasing the runner (no watchdog).
TEST_F(ProgramTest, StopSignalWhileTheFirstImuSampleIsAwaitedEndsWithZero) {
  DdsPeer peer;
  auto process = StartConfigured("stop");
  ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
  ASSERT_TRUE(peer.AdvertiseJointStates(kStateTopic, 20000ms));
  std::atomic<bool> stop{false};
  // Publishes joint states directly because Robot would send IMU samples along with them, and the
  // wait under test would end.
  std::thread joints([&] {
    while (!stop) {
      peer.PublishJointStates({{"hip", 0.1}, {"knee", -0.2}});
      std::this_thread::sleep_for(5ms);
    }
  });
  // The checks up to the join are EXPECT, not ASSERT: an early return would destroy a joinable
  // std::thread, which terminates the test process.
  EXPECT_TRUE(process->WaitForStdout("[ControlLoop] Waiting for the first IMU sample", kExit))
      << process->Stdout();
  process->Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout() << process->Stderr();
  // The joints are published until the process has ended, so the missing IMU sample stays the only
  // thing the loop waits for.
  stop = true;
  joints.join();
  // The runner counts as active although it still waits for its first IMU sample, hence the
  // deferring message.
  EXPECT_EQ(process->Stderr(), std::string(kCaught) + kDeferring);
  const std::string out = process->Stdout();
  EXPECT_LT(out.find("[ActionManager] Releasing current runner: damping_stop"), out.find(kCleanExit)) << out;
}

// The control loop is blocked inside a tick: the handoff's runner is created there and the coffer service
// never answers its runner file. Nothing drives the robot, so a stop signal asks for the shutdown at once,
// and only the second signal or the watchdog can end the process.
class BlockedLoopTest : public ProgramTest {
 protected:
  // Returns with the first signal already handled and the loop still blocked, so the caller only
  // has to supply the way out. The checks are EXPECT because gtest's fatal assertions need a
  // function returning void.
  std::unique_ptr<ControllerProcess> StartBlocked() {
    using coffer::testing::Step;
    // The manifest names stand_up, so the warm-up succeeds, but the request for its runner file is
    // refused. Start-up gets through without the runner, and the handoff has to create it.
    daemon_.SetResponder([](const std::string& request) {
      if (request.find(R"("name":"bundle_manifest")") != std::string::npos)
        return std::string(R"({"code":0,"value":"[\"stand_up\"]"})");
      // Not pre-loaded: the handoff creates it.
      return std::string(R"({"code":3,"msg":"not yet"})");
    });
    dir_.Write("cfg/rl/r9x_rl_bundle.enc", "served by the coffer service");
    dir_.Write("cfg/action_setting.yaml",
               "resident_actions:\n  stand_up:\n    - runners:\n        - {name: stand_up, cfg_path: "
               "rl/stand_up.yaml}\n");
    env_["EM_APP_NAME"] = "vopa_core_r9x";
    env_["VOPA_COFFER_SOCKET"] = daemon_.SocketPath();
    // Both ways out end the process at once and leave its threads (the
    // publisher's, ended by the stop) unjoined by design: not a leak.
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
      env_["TSAN_OPTIONS"] = std::string(tsan) + ":report_thread_leaks=0";
    auto process = StartConfigured();
    EXPECT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
    // Queued only after the ready line, so start-up has been served by the responder. The script
    // reads the handoff's request and then stays silent for 20 seconds, far longer than the
    // 3-second watchdog.
    daemon_.Push({Step::ReadFrame(), Step::Reply(R"({"code":0,"module":"vopa_core_r9x"})"), Step::ReadFrame(),
                  Step::Delay(20000)});
    EXPECT_TRUE(robot_.Start());
    segment_ = std::make_unique<SupervisorSegment>(shm_name_);
    segment_->HandOver("stand_up");
    EXPECT_TRUE(
        process->WaitForStdout("[ActionManager] Action 'stand_up' not preloaded, creating on-demand", kExit))
        << process->Stdout();
    // Sent only after the log shows that the runner is being created, so the signal finds the loop
    // inside that tick.
    process->Signal(SIGINT);
    // Waits until the first signal has been dealt with; a second one sent by the caller is then
    // surely the second.
    EXPECT_TRUE(process->WaitForStderr(kNoRunner, kExit)) << process->Stderr();
    return process;
  }

  coffer::testing::FakeCofferDaemon daemon_;
  DdsPeer peer_;
  // Must stay below peer_, which it holds by reference: members are destroyed in reverse order, so
  // the thread is joined before the peer goes.
  Robot robot_{peer_};
  // A pointer because the segment is opened only once the program has reported ready, long after
  // the fixture is constructed.
  std::unique_ptr<SupervisorSegment> segment_;
};

// The second signal differs from the first, which shows that any second stop signal forces the
// exit, not just a repeat of the same one.
TEST_F(BlockedLoopTest, SecondSignalForcesExitWithOne) {
  auto process = StartBlocked();
  process->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 1));
  EXPECT_EQ(process->Stderr(), std::string(kCaught) + kNoRunner + "[SIGNAL] Second signal — force exit\n");
  EXPECT_EQ(process->Stdout().find(kCleanExit), std::string::npos);
}

TEST_F(BlockedLoopTest, WatchdogEndsAHungShutdownWithOne) {
  auto process = StartBlocked();
  // The stop without a runner arms a 3-second alarm, well before the coffer client gives up.
  EXPECT_TRUE(ExitedWith(process->WaitForExit(30s), 1));
  // Both forced ways out return 1; the last message is what tells the watchdog from a second
  // signal.
  EXPECT_EQ(process->Stderr(),
            std::string(kCaught) + kNoRunner + "[SHUTDOWN] Timeout reached, forcing exit\n");
  EXPECT_EQ(process->Stdout().find(kCleanExit), std::string::npos);
}

// The second signal ends the process without the stop sequence: after a
// handoff, the supervisor must still read that nobody drives the robot.
TEST_F(ProgramTest, SecondSignalAfterAHandoffLeavesWalkActiveCleared) {
  DdsPeer peer;
  Robot robot(peer);
  auto process = StartConfigured();
  ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
  ASSERT_TRUE(robot.Start());
  SupervisorSegment segment(shm_name_);
  ASSERT_TRUE(segment.ok());
  segment.HandOver("stop");
  // Proves that the handoff took effect; without it the byte could be 0 at the end simply because
  // it was never set.
  ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 1)) << process->Stdout();

  // Two different signals on purpose: a standard signal that is already pending is not queued
  // again, so two SIGINTs in quick succession could arrive as one.
  process->Signal(SIGINT);
  process->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 1)) << process->Stderr();
  EXPECT_NE(process->Stderr().find("[SIGNAL] Second signal — force exit\n"), std::string::npos)
      << process->Stderr();
  // Read after the process has ended, through the test's own view of the segment, so this is the
  // value the supervisor would find.
  EXPECT_EQ(segment.Byte(SupervisorSegment::kWalkActive), 0);
}

// Follows one full round: wait mode, handoff, driving, takeover, wait mode again, then a stop
// signal. The bytes in the segment and the command topic are checked together at each turn.
TEST_F(ProgramTest, SupervisorHandsOverAndTakesBack) {
  DdsPeer peer;
  Robot robot(peer);
  auto process = StartConfigured();
  ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
  ASSERT_TRUE(robot.Start());
  // Subscribed before the handoff, so that a count of 0 means nothing was published and not that
  // nobody was listening.
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
  SupervisorSegment segment(shm_name_);
  ASSERT_TRUE(segment.ok());
  EXPECT_EQ(peer.CommandCount(), 0u) << "wait mode publishes nothing";

  segment.HandOver("stop");
  ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 1)) << process->Stdout();
  // The controller withdraws its readiness once it drives; the two bytes are not both set after a
  // handoff.
  EXPECT_EQ(segment.Byte(SupervisorSegment::kReadyForWalk), 0);
  ASSERT_TRUE(peer.WaitForCommands(5, 10000ms)) << process->Stdout();
  const auto batch = peer.Commands().back();
  ASSERT_EQ(batch.joints.size(), 3u);
  EXPECT_EQ(batch.joints[1].name, "knee");
  // Index 1 is the knee in Robot's default joints, reported at -0.2; the command has to repeat
  // that angle.
  EXPECT_NEAR(batch.joints[1].position, -0.2, 1e-6) << "the damping stop holds the reported pose";

  segment.RequestTakeover();
  ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 0)) << process->Stdout();
  EXPECT_TRUE(process->WaitForStdout("[TAKEOVER] Control yielded, entering wait mode", kExit));
  // The controller clears the request after yielding, so that it does not stand for the next
  // handoff.
  EXPECT_EQ(segment.Byte(SupervisorSegment::kTakeoverRequested), 0);
  EXPECT_TRUE(CommandsStop(peer));

  process->Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout();
  // The same signal that is deferred while a runner drives now finds none, which confirms that the
  // takeover released it.
  EXPECT_EQ(process->Stderr(), std::string(kCaught) + kNoRunner);
}

// The stand-up runner created on demand for a switch throws while it loads its
// trajectory: the switch fails like any runner that cannot be created, the
// running stand-up goes on driving, and the process goes on until it is
// stopped.
TEST_F(ProgramTest, RunnerThatThrowsWhileCreatedOnDemandFailsTheSwitchOnly) {
  std::vector<PeerJoint> joints;
  std::string seq;
  std::string list_22;
  // Builds matching lists for 22 joints, with a separator before each entry but the first: "J0,
  // J1, ..., J21" and 22 times "40".
  for (int k = 0; k < 22; ++k) {
    joints.push_back({"J" + std::to_string(k), 0.0});
    seq += (k ? ", J" : "J") + std::to_string(k);
    list_22 += k ? ", 40" : "40";
  }
  std::string trajectory;
  // Three lines of 50 zeros each, comma-separated: a trajectory that loads and holds still.
  for (int f = 0; f < 3; ++f) {
    for (int v = 0; v < 50; ++v) trajectory += v ? ",0.0" : "0.0";
    trajectory += "\n";
  }
  const std::string trajectory_path = dir_.Write("traj.csv", trajectory);
  // The joint names, gains and default positions must have the same length, so all three come from
  // the loop above; the robot publishes the same 22 joints.
  dir_.Write("cfg/rl/stand_up.yaml",
             "BaseConfig:\n  model_type: StandUp\n  dt: 0.002\n  action_seq: [" + seq +
                 "]\nStandUpConfig:\n  first_phase_duration: 30.0\n"
                 "  duration_to_default_pos: 0.0\n  mimic:\n    enabled: true\n"
                 "    model_path: " VOPA_TEST_MODELS_DIR
                 "/mimic_select.onnx\n"
                 "    trajectory_path: " +
                 trajectory_path + "\n    kps: [" + list_22 + "]\n    default_dof_pos: [" + list_22 + "]\n");
  dir_.Write("cfg/action_setting.yaml",
             "resident_actions:\n  stand_up:\n    - runners:\n        - {name: stand_up, cfg_path: "
             "rl/stand_up.yaml}\n");
  DdsPeer peer;
  Robot robot(peer, joints);
  auto process = StartConfigured("stand_up");
  ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
  // The first runner must have read the trajectory before the file is overwritten below; otherwise
  // start-up would meet the bad data instead of the switch.
  ASSERT_NE(process->Stdout().find("[StandUp] Mimic model and trajectory pre-loaded successfully"),
            std::string::npos);
  ASSERT_TRUE(robot.Start());
  ASSERT_TRUE(peer.ConnectSwitchAction("vopa_core_r9x", 20000ms));
  // Replaces the content under the path the configuration already names, so only a runner created
  // from now on reads text that is not numeric.
  vopa_core::testing::WriteFile(trajectory_path, "not,a,number\n");
  // The reply to the call is not looked at; the outcome is read from the controller's log and from
  // the commands that follow.
  peer.CallSwitchAction("stand_up", 2000ms);

  ASSERT_TRUE(process->WaitForStdout("[ActionManager] Failed to create runner: stand_up", kExit))
      << process->Stdout();
  EXPECT_NE(process->Stdout().find("[ActionManager] Runner class StandUpRunner could not be created: "),
            std::string::npos);
  // Subscribing after the failed switch means the 20 batches were all received after it, so they
  // show that the old runner still drives.
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
  EXPECT_TRUE(peer.WaitForCommands(20, 10000ms)) << "the running stand-up stopped commanding";
  process->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout() << process->Stderr();
  const std::string out = process->Stdout();
  // The runner's exception must be caught where the runner is created; this line would mean it had
  // reached the program's outermost handler, as in the start-up failures.
  EXPECT_EQ(out.find("[error] Exception: "), std::string::npos) << out;
  EXPECT_NE(out.find(kCleanExit), std::string::npos) << out;
  // The deferring message shows that the stand-up was still the active runner when the signal
  // came.
  EXPECT_EQ(process->Stderr(), std::string(kCaught) + kDeferring);
}

}  // namespace
}  // namespace vopa_test
