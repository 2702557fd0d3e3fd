#include "app/signal_handling.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "core/core.h"
#include "core/shared_memory_manager.h"
#include "hal/ros2_hal.h"

namespace vopa_core {

Ros2Hal* g_hal = nullptr;
Core* g_core = nullptr;
SharedMemoryManager* g_segment = nullptr;

namespace {

// Long enough for a runner to be released by the control loop, and for a
// loop still blocked in its first sensor read to be given up on.
constexpr unsigned kDeferredShutdownSeconds = 8;
constexpr unsigned kImmediateShutdownSeconds = 3;

// Where the signal texts go. O_NONBLOCK belongs to the open file
// description, which descriptor 2, every dup of it and every process sharing
// the pipe or terminal (the logger's standard output on the same pipe, a
// parent shell, `| tee`) have in common: setting it there, or on a dup,
// would make their writes fail with EAGAIN. The texts get a route of their
// own instead:
// - a regular file never holds a writer back: descriptor 2 itself;
// - a socket (a journal stream) takes send(2) with MSG_DONTWAIT, a flag of
//   that one call;
// - a pipe, FIFO or terminal is opened anew through /proc/self/fd/2, which
//   gives a description of its own on the same pipe or terminal, made
//   non-blocking. A text of at most PIPE_BUF bytes then goes into a pipe
//   whole or not at all.
// Anything else, or a reopen that fails, leaves the texts unwritten.
struct SignalOutput {
  int fd = -1;
  bool socket = false;
};

// True from the moment a stop signal is acted on until its texts are written.
std::atomic<bool> g_texts_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read and written around async-signal-safe code");

// Set by InstallShutdownWatchdog before the signal thread exists and before
// any alarm is armed; only read afterwards.
SignalOutput g_signal_output;

SignalOutput OpenSignalOutput() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {STDERR_FILENO, false};
  if (S_ISSOCK(st.st_mode)) return {STDERR_FILENO, true};
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return {fd, false};
  }
  return {};
}

// One call per literal: async-signal-safe, never blocks, and the text
// cannot be torn apart by output from other threads.
template <size_t N>
void WriteText(const char (&text)[N]) {
  const SignalOutput out = g_signal_output;
  if (out.fd < 0) return;
  const ssize_t written =
      out.socket ? ::send(out.fd, text, N - 1, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(out.fd, text, N - 1);
  (void)written;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool BlockControllerSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGALRM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  // A reader of standard output (or a peer of a socket) that goes away must
  // not end the controller mid-motion: the write fails with EPIPE instead.
  // Nor may a terminal stop it: as a background job (with `stty tostop`) its
  // log lines would raise SIGTTOU, a read SIGTTIN; ignored, the write goes
  // through and the read fails with EIO.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal : {SIGPIPE, SIGTTOU, SIGTTIN}) {
    if (sigaction(signal, &ignore, nullptr) != 0) return false;
  }
  return true;
}

bool InstallShutdownWatchdog() {
  g_signal_output = OpenSignalOutput();
  struct sigaction action {};
  action.sa_handler = ForceExitHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(SIGALRM, &action, nullptr) != 0) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  return pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

void SignalThreadFunc() {
  const sigset_t set = StopSignals();
  int signal = 0;
  if (sigwait(&set, &signal) != 0) {
    WriteText("[SIGNAL] sigwait() failed unexpectedly\n");
    return;
  }
  // The stop and its watchdog first, the words afterwards: whatever happens
  // to standard error, the stop is under way.
  g_texts_pending = true;
  const bool deferred = g_core != nullptr && g_core->HasActiveRunner();
  if (deferred) {
    g_core->SetTakeoverPending();
    alarm(kDeferredShutdownSeconds);
  } else {
    if (g_core != nullptr) g_core->RequestShutdown();
    if (g_hal != nullptr) g_hal->RequestShutdown();
    alarm(kImmediateShutdownSeconds);
  }
  WriteText("\n[SIGNAL] Caught signal, initiating shutdown...\n");
  if (deferred) {
    WriteText("[SIGNAL] Active runner detected, deferring shutdown for safe handover...\n");
  } else {
    WriteText("[SIGNAL] No active runner, initiating shutdown...\n");
  }
  g_texts_pending = false;
  if (sigwait(&set, &signal) != 0) return;
  YieldControlOnExit();
  WriteText("[SIGNAL] Second signal — force exit\n");
  _exit(1);
}

void YieldControlOnExit() {
  if (g_segment != nullptr) g_segment->YieldWalkActiveOnExit();
}

void WaitForSignalTexts(int bound_ms) {
  for (int waited_us = 0; g_texts_pending && waited_us < bound_ms * 1000; waited_us += 100) ::usleep(100);
}

void ForceExitHandler(int /*signal*/) {
  YieldControlOnExit();
  WriteText("[SHUTDOWN] Timeout reached, forcing exit\n");
  _exit(1);
}

}  // namespace vopa_core
