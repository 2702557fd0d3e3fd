/*
 * Runs a program as a child process and watches it by polling. The constructors differ only in
 * where the child's output goes, and all of them end in Spawn, which forks and sets pid_. From
 * then on Reap is the one place that collects the exit status; it stores it in status_, and the
 * other methods consult that before they signal or wait. Text waits reread the log files while the
 * child runs.
 */
#include "tests/program/controller_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/test_util/temp_dir.h"

extern char** environ;

namespace vopa_test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{5};

// The pointers refer into texts, which must outlive the result and stay unmodified. The closing
// null is the terminator execve expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Every changed name is dropped here, whether it is to be set or removed, so the loop below
    // can append new values without creating duplicates.
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

ControllerProcess::ControllerProcess(const std::string& binary, const std::vector<std::string>& args,
                                     const std::string& cwd, const EnvChanges& env,
                                     const std::string& output_dir)
    : stdout_path_(output_dir + "/stdout.log"), stderr_path_(output_dir + "/stderr.log") {
  const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // If either file can't be opened nothing is spawned, pid_ stays -1 and Started() reports false.
  if (out >= 0 && err >= 0) Spawn(binary, args, cwd, env, out, err);
  // The child has its own copies after the fork, so the parent can close these at once.
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

ControllerProcess::ControllerProcess(const std::string& binary, const std::vector<std::string>& args,
                                     const std::string& cwd, const EnvChanges& env, int output_fd) {
  Spawn(binary, args, cwd, env, output_fd, output_fd);
}

ControllerProcess::ControllerProcess(const std::string& binary, const std::vector<std::string>& args,
                                     const std::string& cwd, const EnvChanges& env,
                                     StandardDescriptorsClosed) {
  Spawn(binary, args, cwd, env, -1, -1);
}

void ControllerProcess::Spawn(const std::string& binary, const std::vector<std::string>& args,
                              const std::string& cwd, const EnvChanges& env, int out, int err) {
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = ChildEnvironment(env);
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);
  // A failed fork leaves -1 in pid_, which the later pid_ > 0 checks treat as not started.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A blocked signal mask survives exec. Without this reset, a signal blocked in the test thread
    // would stay pending in the child too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (out < 0 && err < 0) {
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::close(fd);
    } else if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
      _exit(126);
    }
    // A relative binary path is resolved after this change, so against cwd. Exit code 126 means
    // the set-up failed and 127 that execve did; Started() is true in both cases.
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

ControllerProcess::~ControllerProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

void ControllerProcess::Signal(int signal) const {
  // Once the child is reaped its pid may be reused, and kill with -1 would address every process
  // the test may signal, hence both checks.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool ControllerProcess::Reap(bool block) {
  if (status_) return true;
  int raw = 0;
  const pid_t got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  // With WNOHANG, waitpid returns 0 while the child is still running, so false then means not
  // finished yet.
  if (got != pid_) return false;
  ExitStatus status;
  status.exited = WIFEXITED(raw);
  status.code = status.exited ? WEXITSTATUS(raw) : (WIFSIGNALED(raw) ? WTERMSIG(raw) : -1);
  status_ = status;
  return true;
}

std::optional<ExitStatus> ControllerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (!Reap(false)) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // The blocking reap stores the SIGKILL status. This call returns nullopt, but a later
      // WaitForExit returns that stored status, with exited false.
      Reap(true);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return status_;
}

bool ControllerProcess::WaitForText(const std::string& file, const std::string& fragment,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Read once more after the child ended: its last lines count.
    const bool ended = pid_ <= 0 || Reap(false);
    // The whole file is read on each pass, so a fragment that arrives in two separate writes is
    // still found.
    if (vopa_core::testing::ReadFile(file).find(fragment) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool ControllerProcess::WaitForStdout(const std::string& fragment, std::chrono::milliseconds timeout) {
  return WaitForText(stdout_path_, fragment, timeout);
}

bool ControllerProcess::WaitForStderr(const std::string& fragment, std::chrono::milliseconds timeout) {
  return WaitForText(stderr_path_, fragment, timeout);
}

std::string ControllerProcess::Stdout() const {
  return stdout_path_.empty() ? "" : vopa_core::testing::ReadFile(stdout_path_);
}
std::string ControllerProcess::Stderr() const {
  return stderr_path_.empty() ? "" : vopa_core::testing::ReadFile(stderr_path_);
}

}  // namespace vopa_test
