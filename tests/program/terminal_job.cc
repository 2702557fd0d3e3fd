/*
 * Runs a program as a background process group on a fresh pseudo-terminal and finds out how it
 * ended. The constructor forks a session leader, which forks the job and sends two fixed-size
 * records up a pipe, the job's pid and then its End. The test side holds the pty master and the
 * pipe's read end, and its waits alternate between checking the pipe and draining the terminal
 * into output_.
 */
#include "tests/program/terminal_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace vopa_test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The session leader, between fork and _exit: async-signal-safe calls only.
[[noreturn]] void LeadSession(const char* terminal, int report, const char* binary, char* const* argv,
                              char* const* envp, const char* cwd) {
  sigset_t none;
  sigemptyset(&none);
  // The signal mask passes through fork and execve, so a signal blocked in the test would stay
  // blocked in the job.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) _exit(126);
  const int tty = ::open(terminal, O_RDWR);
  if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
  termios mode{};
  if (::tcgetattr(tty, &mode) != 0) _exit(126);
  // A background write now raises SIGTTOU, which stops the job by default; WUNTRACED below makes
  // waitpid report that.
  mode.c_lflag |= TOSTOP;
  if (::tcsetattr(tty, TCSANOW, &mode) != 0) _exit(126);

  const pid_t job = ::fork();
  if (job == 0) {
    // A process group of its own beside the leader's, which holds the foreground.
    ::setpgid(0, 0);
    if (::dup2(tty, STDIN_FILENO) < 0 || ::dup2(tty, STDOUT_FILENO) < 0 || ::dup2(tty, STDERR_FILENO) < 0 ||
        ::chdir(cwd) != 0)
      _exit(126);
    ::close(tty);
    ::execve(binary, argv, envp);
    _exit(127);
  }
  if (job < 0) _exit(126);
  ::setpgid(job, job);
  ::close(tty);
  // The leader's own setpgid has run by now, so whoever reads the pid finds the job already in its
  // group, whichever process ran first.
  if (::write(report, &job, sizeof(job)) != static_cast<ssize_t>(sizeof(job))) _exit(126);

  int status = 0;
  while (::waitpid(job, &status, WUNTRACED) < 0) {
    if (errno != EINTR) _exit(126);
  }
  TerminalJob::End end;
  if (WIFSTOPPED(status)) {
    end = {TerminalJob::End::Kind::kStopped, WSTOPSIG(status)};
    ::kill(job, SIGKILL);
    ::waitpid(job, &status, 0);
  } else if (WIFEXITED(status)) {
    end = {TerminalJob::End::Kind::kExited, WEXITSTATUS(status)};
  } else {
    end = {TerminalJob::End::Kind::kKilled, WTERMSIG(status)};
  }
  const ssize_t written = ::write(report, &end, sizeof(end));
  _exit(written == static_cast<ssize_t>(sizeof(end)) ? 0 : 126);
}

}  // namespace

TerminalJob::TerminalJob(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& cwd, const EnvChanges& env) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char terminal[128];
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, terminal, sizeof(terminal)) != 0)
    return;
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  report_ = fds[0];

  // All allocation happens before fork, since allocating in the child is not async-signal-safe.
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = ChildEnvironment(env);
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);
  leader_ = ::fork();
  if (leader_ == 0) LeadSession(terminal, fds[1], binary.c_str(), argv.data(), envp.data(), cwd.c_str());
  ::close(fds[1]);
  // Blocks until the pid arrives. A leader that fails earlier closes its write end by exiting, so
  // the read meets end of file and job_ becomes -1.
  if (leader_ > 0 && !ReadAll(report_, &job_, sizeof(job_))) job_ = -1;
}

TerminalJob::~TerminalJob() {
  // The leader sits in waitpid until the job ends, so killing the job first lets the next wait
  // finish. Once end_ is set the pid is reaped and may belong to another process.
  if (job_ > 0 && !end_) ::kill(job_, SIGKILL);
  if (leader_ > 0) ::waitpid(leader_, nullptr, 0);
  if (report_ >= 0) ::close(report_);
  if (master_ >= 0) ::close(master_);
}

void TerminalJob::Signal(int signal) const {
  if (job_ > 0 && !end_) ::kill(job_, signal);
}

void TerminalJob::Drain() {
  char buffer[4096];
  for (ssize_t n; (n = ::read(master_, buffer, sizeof(buffer))) > 0;) output_.append(buffer, n);
}

// True once the leader has reported the end (it writes nothing else after the pid).
bool TerminalJob::ReadEnd() {
  if (end_) return true;
  pollfd p{report_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  End end;
  if (ReadAll(report_, &end, sizeof(end))) {
    end_ = end;
  } else {
    end_ = End{End::Kind::kKilled, -1};  // the leader went away without a word
  }
  return true;
}

bool TerminalJob::WaitForOutput(const std::string& fragment, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before draining: if the job has ended, this drain gets its last output, so a missing
    // fragment is final.
    const bool ended = ReadEnd();
    Drain();
    if (output_.find(fragment) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline || job_ <= 0) return false;
    // Capped at 10 ms because the job's end shows on the pipe, not here.
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, 10);
  }
}

std::optional<TerminalJob::End> TerminalJob::WaitForEnd(std::chrono::milliseconds timeout) {
  if (job_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (!ReadEnd()) {
    Drain();  // a full terminal would hold the job up
    if (Clock::now() >= deadline) {
      ::kill(job_, SIGKILL);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what was written between the last drain and the end.
  Drain();
  return end_;
}

}  // namespace vopa_test
