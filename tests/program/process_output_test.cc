// End-to-end tests of the built vopa_core_r9x program whose standard output
// and error share one pipe or socket, as under a terminal, `| tee` or a log
// daemon: a reader that stops must hold up neither start-up, nor the control
// loop, nor the switch service, nor a stop signal, the second signal or the
// watchdog; a reader that goes away, and signals the controller has no use
// for, must not end it. Nor may a terminal that holds back a background job,
// or standard descriptors left closed by the parent, get in its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "tests/program/program_fixture.h"
#include "tests/program/terminal_job.h"

namespace vopa_test {
namespace {

// A pipe (or a stream socket, as a journal daemon hands out) for the child's
// standard output and error. The test reads it until it stalls it: it then
// stops reading and fills what is left of the capacity, so the child's next
// write would block. The filling never sets O_NONBLOCK on the description
// the child shares: that would change what is being tested.
class OutputChannel {
 public:
  enum class Kind { kPipe, kSocket };

  explicit OutputChannel(Kind kind = Kind::kPipe) : kind_(kind) {
    int fds[2];
    const int made = kind == Kind::kPipe ? ::pipe2(fds, O_CLOEXEC)
                                         : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (made != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
  }
  ~OutputChannel() {
    CloseReadEnd();
    if (write_end_ >= 0) ::close(write_end_);
  }
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  int write_end() const { return write_end_; }

  // Reads until the output holds `fragment`; false on time-out.
  bool ReadUntil(const std::string& fragment, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(fragment) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || read_end_ < 0) return false;
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) Drain();
    }
    return true;
  }

  // Stops reading and fills the channel; false if it could not be filled.
  bool Stall() {
    // A pipe gets a description of its own, made non-blocking; a socket
    // takes MSG_DONTWAIT, a flag of the one call.
    const std::string self = "/proc/self/fd/" + std::to_string(write_end_);
    const int filler =
        kind_ == Kind::kPipe ? ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : write_end_;
    if (filler < 0) return false;
    auto put = [&](size_t size) {
      return kind_ == Kind::kPipe ? ::write(filler, block_.data(), size)
                                  : ::send(filler, block_.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    };
    while (put(block_.size()) > 0) {
    }
    const bool full = errno == EAGAIN || errno == EWOULDBLOCK;
    // Less than a block may still fit.
    while (put(1) > 0) {
    }
    if (filler != write_end_) ::close(filler);
    return full;
  }

  // The reader goes away: every later write fails with EPIPE.
  void CloseReadEnd() {
    if (read_end_ >= 0) ::close(read_end_);
    read_end_ = -1;
  }

  // Whether the description the child writes to is still a blocking one.
  bool ChildDescriptionBlocks() const { return (::fcntl(write_end_, F_GETFL) & O_NONBLOCK) == 0; }

  // What was read so far, without the filler.
  std::string Text() const { return WithoutFiller(text_); }

 private:
  static std::string WithoutFiller(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '#'), text.end());
    return text;
  }
  void Drain() {
    char buffer[65536];
    for (ssize_t n; (n = ::read(read_end_, buffer, sizeof(buffer))) > 0;) text_.append(buffer, n);
  }

  const Kind kind_;
  const std::string block_ = std::string(4096, '#');
  int read_end_ = -1;
  int write_end_ = -1;
  std::string text_;
};

class ProcessOutputTest : public ProgramTest {
 protected:
  std::unique_ptr<ControllerProcess> StartOn(const OutputChannel& channel, const std::string& action) {
    auto process = std::make_unique<ControllerProcess>(
        kBinary, std::vector<std::string>{"--config", config_path_, "--action", action}, dir_.Path(), env_,
        channel.write_end());
    EXPECT_TRUE(process->Started());
    return process;
  }
};

size_t Count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

TEST_F(ProcessOutputTest, StopSignalEndsTheControllerWithZeroWhileItsOutputIsStalled) {
  for (auto kind : {OutputChannel::Kind::kPipe, OutputChannel::Kind::kSocket}) {
    SCOPED_TRACE(kind == OutputChannel::Kind::kPipe ? "pipe" : "socket");
    OutputChannel channel(kind);
    auto process = StartOn(channel, "wait");
    ASSERT_TRUE(channel.ReadUntil(kReady, kStartup)) << channel.Text();
    ASSERT_TRUE(channel.Stall());
    process->Signal(SIGINT);
    // The stop went on although neither its texts nor the log could be written.
    EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0)) << channel.Text();
    EXPECT_TRUE(channel.ChildDescriptionBlocks()) << "the signal texts changed the flags of standard error";
  }
}

// With a relative configuration path a line is logged before the rest of
// start-up; with the output stalled from the start, the logging thread blocks
// in writing it, holding the output. Start-up must not wait for it anywhere:
// the controller reaches its loop (the segment exists) and a stop signal ends
// it with 0. The many "./" make the path lookup right after that line slow,
// so that the logging thread is inside the output by the time start-up goes on.
TEST_F(ProcessOutputTest, StartUpNeverWaitsOnAnOutputStalledFromTheStart) {
  std::string relative;
  while (relative.size() + 100 < PATH_MAX - dir_.Path().size()) relative += "./";
  relative += "cfg/robot.yaml";
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    OutputChannel channel;
    ASSERT_TRUE(channel.Stall());
    ControllerProcess process(kBinary, {"--config", relative}, dir_.Path(), env_, channel.write_end());
    ASSERT_TRUE(process.Started());
    ASSERT_TRUE(WaitForSegment(shm_name_, kStartup)) << "start-up stopped";
    process.Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(process.WaitForExit(kExit), 0));
    ::shm_unlink(shm_name_.c_str());
  }
}

// A runner is current but the robot never reports, so the loop waits for its first samples; with the
// output stalled as well, one stop signal still ends the process in order, and a second one at once.
TEST_F(ProcessOutputTest, StopSignalsEndALoopWaitingForTheRobotWhileTheOutputIsStalled) {
  struct Row {
    std::string label;
    OutputChannel::Kind kind;
    bool second_signal;
    int code;
  };
  using Kind = OutputChannel::Kind;
  const std::vector<Row> rows = {
      {"pipe, second signal", Kind::kPipe, true, 1},
      {"pipe, one signal", Kind::kPipe, false, 0},
      {"socket, second signal", Kind::kSocket, true, 1},
      {"socket, one signal", Kind::kSocket, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    OutputChannel channel(row.kind);
    auto process = StartOn(channel, "stop");
    ASSERT_TRUE(
        channel.ReadUntil("[ControlLoop] Waiting for the first joint state and IMU samples", kStartup))
        << channel.Text();
    ASSERT_TRUE(channel.Stall());
    // Two different signals: both stay pending until the signal thread
    // takes them, one after the other, while the orderly stop is held up by
    // the stalled output for the log's flush bound.
    process->Signal(SIGINT);
    if (row.second_signal) process->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(process->WaitForExit(30s), row.code));
    EXPECT_TRUE(channel.ChildDescriptionBlocks()) << "the signal texts changed the flags of standard error";
  }
}

// The damping stop holds the pose it was entered with; each switch to it
// enters it again from the pose the robot reports, so the commands show the
// control loop taking the switch.
TEST_F(ProcessOutputTest, ControlLoopAndSwitchServiceKeepGoingWhileTheOutputIsStalled) {
  DdsPeer peer;
  Robot robot(peer);
  OutputChannel pipe;
  auto process = StartOn(pipe, "stop");
  ASSERT_TRUE(robot.Start()) << pipe.Text();
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
  ASSERT_TRUE(peer.ConnectSwitchAction("vopa_core_r9x", 20000ms));
  ASSERT_TRUE(peer.WaitForCommands(5, 20000ms)) << pipe.Text();
  ASSERT_TRUE(pipe.ReadUntil("entering control loop", kStartup)) << pipe.Text();
  ASSERT_TRUE(pipe.Stall());

  size_t calls = 0;
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE("pose " + std::to_string(k));
    const double knee = -0.2 - 0.1 * k;
    robot.SetJoints({{"hip", 0.1}, {"knee", knee}, {"ankle", 0.3}});
    // A switch taken before the new pose reached the controller holds the
    // old one: switch again.
    bool held = false;
    for (int attempt = 0; attempt < 20 && !held; ++attempt) {
      const auto reply = peer.CallSwitchAction("stop", 10000ms);
      ++calls;
      ASSERT_TRUE(reply) << "the switch service waited on the output";
      ASSERT_TRUE(reply->success) << reply->message;
      for (int batch = 0; batch < 100 && !held; ++batch) {
        ASSERT_TRUE(peer.WaitForCommands(peer.CommandCount() + 1, 10000ms)) << "the commands stopped";
        const auto commands = peer.Commands().back();
        held = commands.joints.size() == 3 && std::fabs(commands.joints[1].position - knee) < 1e-6;
      }
    }
    EXPECT_TRUE(held) << "the control loop did not take the switch";
  }

  // Nothing was lost while the output stood still: the lines come out once
  // it moves again, and the process ends with everything written.
  process->Signal(SIGINT);
  EXPECT_TRUE(pipe.ReadUntil(kCleanExit, kExit)) << pipe.Text();
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0));
  const std::string out = pipe.Text();
  EXPECT_EQ(Count(out, "] [info] [HAL] Received switch action request: stop\n"), calls) << out;
  EXPECT_EQ(out.find("lines dropped"), std::string::npos) << out;
}

// After a handoff the controller drives the robot; the reader of its output
// dies (every later write raises SIGPIPE) and signals it has no use for
// arrive. It keeps driving, and a stop signal still ends it through the stop
// sequence.
TEST_F(ProcessOutputTest, LostOutputReaderAndForeignSignalsLeaveTheControllerDriving) {
  DdsPeer peer;
  Robot robot(peer);
  OutputChannel pipe;
  auto process = StartOn(pipe, "wait");
  ASSERT_TRUE(pipe.ReadUntil(kReady, kStartup)) << pipe.Text();
  ASSERT_TRUE(robot.Start());
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms));
  ASSERT_TRUE(peer.ConnectSwitchAction("vopa_core_r9x", 20000ms));
  SupervisorSegment segment(shm_name_);
  ASSERT_TRUE(segment.ok());
  segment.HandOver("stop");
  ASSERT_TRUE(WaitForByte(segment, SupervisorSegment::kWalkActive, 1)) << pipe.Text();

  pipe.CloseReadEnd();
  for (int signal : {SIGUSR1, SIGUSR2, SIGPIPE}) process->Signal(signal);
  // The service logs: its write into the dead pipe raises SIGPIPE.
  const auto reply = peer.CallSwitchAction("stop", 10000ms);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->success) << reply->message;
  EXPECT_TRUE(peer.WaitForCommands(peer.CommandCount() + 20, 10000ms));

  process->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(process->WaitForExit(kExit), 0));
  EXPECT_EQ(segment.Byte(SupervisorSegment::kWalkActive), 0) << "the stop sequence yielded control";
  EXPECT_TRUE(CommandsStop(peer));
}

// Started in the background of a terminal with `tostop`, every line written
// to it would stop the controller (SIGTTOU), and a stop signal would then never
// complete; nor may SIGTTOU or SIGTTIN sent to it stop it.
TEST_F(ProcessOutputTest, BackgroundJobOfATerminalIsNeverStopped) {
  TerminalJob job(kBinary, {"--config", config_path_, "--action", "wait"}, dir_.Path(), env_);
  ASSERT_TRUE(job.Started());
  ASSERT_TRUE(job.WaitForOutput(kReady, kStartup)) << job.Output();
  job.Signal(SIGTTOU);
  job.Signal(SIGTTIN);
  job.Signal(SIGINT);
  const std::optional<TerminalJob::End> end = job.WaitForEnd(kExit);
  ASSERT_TRUE(end) << "did not end in time";
  EXPECT_EQ(end->kind, TerminalJob::End::Kind::kExited) << "signal " << end->value << "\n" << job.Output();
  EXPECT_EQ(end->value, 0);
  EXPECT_NE(job.Output().find(kCleanExit), std::string::npos) << job.Output();
}

// Started with standard input, output and error closed, the controller must
// not take whatever it opens next for its output: each of them is /dev/null,
// and it runs and stops as usual.
TEST_F(ProcessOutputTest, ClosedStandardDescriptorsBecomeDevNull) {
  ControllerProcess process(kBinary, {"--config", config_path_}, dir_.Path(), env_,
                            StandardDescriptorsClosed{});
  ASSERT_TRUE(process.Started());
  ASSERT_TRUE(WaitForSegment(shm_name_, kStartup)) << "start-up failed";
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string link = "/proc/" + std::to_string(process.pid()) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    EXPECT_EQ(n > 0 ? std::string(target, n) : std::string("(closed)"), "/dev/null") << "descriptor " << fd;
  }
  process.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(process.WaitForExit(kExit), 0));
}

}  // namespace
}  // namespace vopa_test
