// End-to-end tests of how the built vopa_core_r9x program copes with its
// inputs misbehaving: special files where it reads its bundle, runner files,
// models and trajectories; a coffer service that answers slowly, or not at
// all, while a runner is created; a handoff segment removed and made anew by the
// supervisor; sensor data that stops and resumes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_coffer_daemon.h"
#include "tests/program/program_fixture.h"
#include "tests/support/supervisor_segment.h"
#include "tests/support/test_util/bundle_writer.h"

namespace vopa_test {
namespace {

using vopa_core::testing::SupervisorSegment;

// 22 joints J0..J21 at `position`, the joint list and gain list of a stand-up
// runner file for them.
struct StandUpRobot {
  explicit StandUpRobot(double position) {
    for (int k = 0; k < 22; ++k) {
      joints.push_back({"J" + std::to_string(k), position});
      sequence += (k ? ", J" : "J") + std::to_string(k);
      gains += k ? ", 40" : "40";
    }
  }
  // A stand-up whose first phase drives J0 to 1.0 in `first_phase` seconds.
  std::string RunnerFile(double first_phase, const std::string& mimic = "") const {
    return "BaseConfig:\n  model_type: StandUp\n  dt: 0.002\n  action_seq: [" + sequence +
           "]\nStandUpConfig:\n  first_phase_duration: " + std::to_string(first_phase) +
           "\n  duration_to_default_pos: 1.0\n  first_phase_joint_pos: [{name: J0, position: 1.0}]\n  kps: "
           "[" +
           gains + "]\n  default_dof_pos: [" + gains + "]\n" + mimic;
  }
  std::string MimicBlock(const std::string& model, const std::string& trajectory) const {
    return "  mimic:\n    enabled: true\n    model_path: " + model + "\n    trajectory_path: " + trajectory +
           "\n    kps: [" + gains + "]\n    default_dof_pos: [" + gains + "]\n";
  }
  std::vector<PeerJoint> joints;
  std::string sequence;
  std::string gains;
};

std::string StandUpAction() {
  return "resident_actions:\n  stand_up:\n    - runners:\n        - {name: stand_up, cfg_path: "
         "rl/stand_up.yaml}\n";
}

std::string Trajectory() {
  std::string text;
  for (int f = 0; f < 3; ++f) {
    for (int v = 0; v < 50; ++v) text += v ? ",0.0" : "0.0";
    text += "\n";
  }
  return text;
}

// `text` as the inside of a JSON string (the runner files here hold no
// backslashes or control characters but new lines).
std::string JsonText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"') out += '\\';
      out += c;
    }
  }
  return out;
}

class ProcessInputsTest : public ProgramTest {
 protected:
  std::string MakeFifo(const std::string& rel) {
    const std::string path = dir_ / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }
};

// A FIFO (no writer ever comes) where the controller reads a file is refused
// at once with a line naming it, and the start-up goes on as for any other
// unreadable file: the provider chain moves on, a runner goes without the
// model or trajectory, a runner file that cannot be read is not pre-loaded. A
// FIFO in place of a table the controller cannot do without ends it with 1.
TEST_F(ProcessInputsTest, FifoInPlaceOfAnInputFileNeverHangsStartUp) {
  const StandUpRobot robot(0.0);
  const std::string model = VOPA_TEST_MODELS_DIR "/mimic_select.onnx";
  struct Row {
    std::string label;
    std::function<std::string()> prepare;  // the FIFO's path
    std::string line;                      // with "<fifo>" for the path
    int code;
  };
  const std::vector<Row> rows = {
      {"bundle",
       [this] {
         const std::string key = vopa_core::testing::RandomBundleKey();
         const std::string key_file = dir_.Write("bundle.key", vopa_core::testing::HexOf(key) + "\n");
         ::chmod(key_file.c_str(), 0600);
         env_["VOPA_BUNDLE_KEY_FILE"] = key_file;
         dir_.Write("cfg/rl/walk_run.yaml", "model_type: WalkRunRunner\n");
         dir_.Write("cfg/action_setting.yaml",
                    "resident_actions:\n  walk_run:\n    - runners:\n        - {name: walk_run, cfg_path: "
                    "rl/walk_run.yaml}\n");
         return MakeFifo("cfg/rl/r9x_rl_bundle.enc");
       },
       "[LocalEncrypt] Failed to open bundle file: <fifo> (not a regular file)", 0},
      {"runner file",
       [this] {
         dir_.Write("cfg/action_setting.yaml", StandUpAction());
         return MakeFifo("cfg/rl/stand_up.yaml");
       },
       "[Coffer] ❌ Not a regular file: <fifo>", 0},
      {"model",
       [this, &robot] {
         const std::string fifo = MakeFifo("model.onnx");
         dir_.Write("cfg/rl/stand_up.yaml",
                    robot.RunnerFile(2.0, robot.MimicBlock(fifo, dir_.Write("traj.csv", Trajectory()))));
         dir_.Write("cfg/action_setting.yaml", StandUpAction());
         return fifo;
       },
       "[ONNX] Failed to load model: model file cannot be opened: <fifo> (not a regular file)", 0},
      {"trajectory",
       [this, &robot, &model] {
         const std::string fifo = MakeFifo("traj.csv");
         dir_.Write("cfg/rl/stand_up.yaml", robot.RunnerFile(2.0, robot.MimicBlock(model, fifo)));
         dir_.Write("cfg/action_setting.yaml", StandUpAction());
         return fifo;
       },
       "[StandUp] Failed to open trajectory CSV: <fifo>", 0},
      {"action table",
       [this] {
         std::filesystem::remove(dir_ / "cfg/action_setting.yaml");
         dir_.Write("cfg/rl/walk_run.yaml", "model_type: WalkRunRunner\n");
         return MakeFifo("cfg/action_setting.yaml");
       },
       "[Coffer] LoadYamlNode: Cannot open config file: <fifo> (not a regular file)", 1},
      {"robot table", [this] { return MakeFifo("cfg/robot.yaml"); },
       "Exception: Cannot open config file: <fifo> (not a regular file)", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove_all(dir_ / "cfg/rl");
    std::filesystem::create_directories(dir_ / "cfg/rl");
    std::filesystem::remove(dir_ / "cfg/action_setting.yaml");
    dir_.Write("cfg/action_setting.yaml", "resident_actions: {}\n");
    dir_.Write("cfg/robot.yaml", "robot_name: r9x\n");
    env_["VOPA_BUNDLE_KEY_FILE"] = std::nullopt;
    const std::string fifo = row.prepare();
    std::string line = row.line;
    line.replace(line.find("<fifo>"), 6, fifo);

    auto process = StartConfigured();
    if (row.code == 0) {
      EXPECT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
      process->Signal(SIGINT);
    }
    EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), row.code)) << process->Stdout();
    EXPECT_NE(process->Stdout().find(line), std::string::npos) << process->Stdout();
    std::filesystem::remove(fifo);
  }
}

// A runner created while the coffer service answers slowly (its runner file
// comes a second late) starts its motion from the measured pose: the ticks
// missed during the creation are not run back to back, so the first commands
// the robot gets are near where it stands, not a second into the stand-up.
TEST_F(ProcessInputsTest, RunnerCreatedDuringASlowCofferReplyStartsFromTheMeasuredPose) {
  const StandUpRobot robot_joints(0.02);
  const std::string runner_file = robot_joints.RunnerFile(2.0);
  std::atomic<int> stand_up_requests{0};
  coffer::testing::FakeCofferDaemon daemon;
  daemon.SetResponder([&](const std::string& request) {
    if (request.find(R"("name":"bundle_manifest")") != std::string::npos)
      return std::string(R"({"code":0,"value":"[\"stand_up\"]"})");
    if (request.find(R"("name":"stand_up")") == std::string::npos)
      return std::string(R"({"code":3,"msg":"no such secret"})");
    // The first request (the pre-load at start-up) fails, so that the
    // handoff creates the runner; that request is answered a second late.
    if (stand_up_requests++ == 0) return std::string(R"({"code":3,"msg":"not yet"})");
    std::this_thread::sleep_for(1s);
    return R"({"code":0,"value":")" + JsonText(runner_file) + R"("})";
  });
  dir_.Write("cfg/rl/r9x_rl_bundle.enc", "served by the coffer service");
  dir_.Write("cfg/action_setting.yaml", StandUpAction());
  env_["EM_APP_NAME"] = "vopa_core_r9x";
  env_["VOPA_COFFER_SOCKET"] = daemon.SocketPath();

  DdsPeer peer;
  Robot robot(peer, robot_joints.joints);
  auto process = StartConfigured();
  ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
  ASSERT_TRUE(robot.Start());
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
  SupervisorSegment segment(shm_name_);
  ASSERT_TRUE(segment.ok());
  segment.HandOver("stand_up");
  ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 1, 20000ms)) << process->Stdout();
  ASSERT_TRUE(peer.WaitForCommands(30, 20000ms)) << process->Stdout();
  EXPECT_EQ(stand_up_requests.load(), 2);

  // Caught up, the first ticks would have run half a second of the stand-up
  // in a millisecond (J0 near 0.5). On a fresh schedule, 20 batches are about
  // 20 ticks: J0 has hardly left the measured 0.02.
  const auto batches = peer.Commands();
  double highest = 0.0;
  for (size_t b = 0; b < 20 && b < batches.size(); ++b) {
    for (const PeerCommand& joint : batches[b].joints) {
      if (joint.name == "J0") highest = std::max(highest, joint.position);
    }
  }
  EXPECT_GT(highest, 0.0199);
  EXPECT_LT(highest, 0.1) << "the motion skipped ahead";
  EXPECT_EQ(process->Stdout().find("[ControlLoop] Tick overran"), std::string::npos);

  process->Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout();
}

// J0's lowest and highest command in batches [from, to).
std::pair<double, double> J0Range(const std::vector<ReceivedCommands>& batches, size_t from, size_t to) {
  double low = 1e9;
  double high = -1e9;
  for (size_t b = from; b < to && b < batches.size(); ++b) {
    for (const PeerCommand& joint : batches[b].joints) {
      if (joint.name != "J0") continue;
      low = std::min(low, joint.position);
      high = std::max(high, joint.position);
    }
  }
  return {low, high};
}

// The supervisor asks again for the stand-up while it moves the robot, and the coffer service stops
// answering the runner file the new runner needs: the running stand-up keeps commanding, its commands keep
// changing (no pose frozen for the client's timeout), and when the creation fails it goes on driving.
TEST_F(ProcessInputsTest, SwitchWhoseRunnerFileStallsKeepsTheRunningRunnerDriving) {
  using coffer::testing::Step;
  const StandUpRobot robot_joints(0.02);
  const std::string runner_file = robot_joints.RunnerFile(15.0);  // J0 rises for 15 s
  coffer::testing::FakeCofferDaemon daemon;
  daemon.SetResponder([&](const std::string& request) {
    if (request.find(R"("name":"bundle_manifest")") != std::string::npos)
      return std::string(R"({"code":0,"value":"[\"stand_up\"]"})");
    if (request.find(R"("name":"stand_up")") != std::string::npos)
      return R"({"code":0,"value":")" + JsonText(runner_file) + R"("})";
    return std::string(R"({"code":3,"msg":"no such secret"})");
  });
  dir_.Write("cfg/rl/r9x_rl_bundle.enc", "served by the coffer service");
  dir_.Write("cfg/action_setting.yaml", StandUpAction());
  env_["EM_APP_NAME"] = "vopa_core_r9x";
  env_["VOPA_COFFER_SOCKET"] = daemon.SocketPath();

  DdsPeer peer;
  Robot robot(peer, robot_joints.joints);
  auto process = StartConfigured("stand_up");
  ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
  // Warm-up and pre-load are served; the next request (the runner file of the switch) is read and never
  // answered.
  daemon.Push({Step::ReadFrame(), Step::Reply(R"({"code":0,"module":"vopa_core_r9x"})"), Step::ReadFrame(),
               Step::Delay(15000)});
  ASSERT_TRUE(robot.Start());
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
  ASSERT_TRUE(peer.WaitForCommands(50, 20000ms)) << process->Stdout();
  ASSERT_TRUE(peer.ConnectSwitchAction("vopa_core_r9x", 20000ms));
  peer.CallSwitchAction("stand_up", 2000ms);
  ASSERT_TRUE(process->WaitForStdout("[Core] Processing action switch: stand_up", kExit))
      << process->Stdout();

  const size_t asked = peer.CommandCount();
  std::this_thread::sleep_for(1500ms);
  const size_t later = peer.CommandCount();
  const auto during = J0Range(peer.Commands(), asked, later);
  EXPECT_GT(later - asked, 100u) << "commands kept flowing";
  EXPECT_GT(during.second - during.first, 0.01) << "J0 held at " << during.first;

  ASSERT_TRUE(process->WaitForStdout("[Core] Failed to switch to action: stand_up", 20000ms))
      << process->Stdout();
  const size_t failed = peer.CommandCount();
  std::this_thread::sleep_for(500ms);
  const size_t after = peer.CommandCount();
  const auto driving = J0Range(peer.Commands(), failed, after);
  EXPECT_GT(after - failed, 50u) << "no commands after the failed creation";
  EXPECT_GT(driving.second - driving.first, 0.005);
  EXPECT_NE(process->Stdout().find("[Core] stand_up keeps running"), std::string::npos);

  process->Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout();
  EXPECT_EQ(process->Stderr(), std::string(kCaught) + kDeferring);
}

// The supervisor removes the segment (or moves it to another name), makes it
// anew, narrower and larger than the controller would, and requests a takeover
// there: the controller notices, maps the new segment as it is (walk_active 1
// in it while it drives) and yields.
TEST_F(ProcessInputsTest, SegmentRemovedAndMadeAnewIsMappedAgainAndItsTakeoverHonoured) {
  const std::string path = "/dev/shm" + shm_name_;
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    DdsPeer peer;
    Robot robot(peer);
    auto process = StartConfigured();
    ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
    ASSERT_TRUE(robot.Start());
    ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
    {
      SupervisorSegment segment(shm_name_);
      ASSERT_TRUE(segment.ok());
      segment.HandOver("stop");
      ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 1)) << process->Stdout();
    }
    if (moved) {
      ASSERT_EQ(::rename(path.c_str(), (path + "_moved").c_str()), 0);
    } else {
      ASSERT_EQ(::shm_unlink(shm_name_.c_str()), 0);
    }
    ASSERT_TRUE(SupervisorSegment::Create(shm_name_, 0600));
    ASSERT_EQ(::truncate(path.c_str(), 16384), 0);
    SupervisorSegment segment(shm_name_);
    ASSERT_TRUE(segment.ok());
    ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 1)) << process->Stdout();
    EXPECT_TRUE(process->WaitForStdout(
        "[SHM] Shared memory '" + shm_name_ + "' was removed, mapping the segment of that name again",
        kExit));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the supervisor's mode is kept";
    EXPECT_EQ(st.st_size, 16384) << "the supervisor's size is kept";

    segment.RequestTakeover();
    ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 0)) << process->Stdout();
    EXPECT_TRUE(process->WaitForStdout("[TAKEOVER] Control yielded, entering wait mode", kExit));
    EXPECT_EQ(segment.Byte(SupervisorSegment::kTakeoverRequested), 0);
    EXPECT_TRUE(CommandsStop(peer));

    process->Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout();
    ::shm_unlink(shm_name_.c_str());
    ::shm_unlink((shm_name_ + "_moved").c_str());
  }
}

// Sensor data that stops (the robot's process stalled) is reported, the
// commands go on from the last data, and the resumption is reported.
TEST_F(ProcessInputsTest, StoppedSensorDataIsReportedAndItsResumption) {
  DdsPeer peer;
  Robot robot(peer);
  auto process = StartConfigured();
  ASSERT_TRUE(process->WaitForStdout(kReady, kStartup)) << process->Stdout();
  ASSERT_TRUE(robot.Start());
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
  SupervisorSegment segment(shm_name_);
  ASSERT_TRUE(segment.ok());
  segment.HandOver("stop");
  ASSERT_TRUE(peer.WaitForCommands(5, 10000ms)) << process->Stdout();

  robot.Pause(true);
  EXPECT_TRUE(process->WaitForStdout("[ControlLoop] Joint state is ", kExit)) << process->Stdout();
  EXPECT_TRUE(process->WaitForStdout("[ControlLoop] IMU data is ", kExit)) << process->Stdout();
  const size_t during = peer.CommandCount();
  EXPECT_TRUE(peer.WaitForCommands(during + 5, 10000ms)) << "commands go on from the last data";
  robot.Pause(false);
  EXPECT_TRUE(process->WaitForStdout("[ControlLoop] Joint state resumed after ", kExit)) << process->Stdout();
  EXPECT_TRUE(process->WaitForStdout("[ControlLoop] IMU data resumed after ", kExit)) << process->Stdout();
  EXPECT_EQ(segment.Byte(SupervisorSegment::kWalkActive), 1) << "no switch, no time-out";

  process->Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << process->Stdout();
}

}  // namespace
}  // namespace vopa_test
