#include "core/signal_handling.h"

#include <signal.h>
#include <unistd.h>

#include <cstddef>

#include "core/core.h"
#include "hal/ros2_hal.h"

namespace vopa_core {

Ros2Hal* g_hal = nullptr;
Core* g_core = nullptr;

namespace {

// Long enough for a runner to be released by the control loop, and for a
// loop still blocked in its first sensor read to be given up on.
constexpr unsigned kDeferredShutdownSeconds = 8;
constexpr unsigned kImmediateShutdownSeconds = 3;

// One write(2) of a literal: async-signal-safe, and the text cannot be torn
// apart by output from other threads.
template <size_t N>
void WriteText(const char (&text)[N]) {
  const ssize_t written = ::write(STDERR_FILENO, text, N - 1);
  (void)written;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool BlockControllerSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGALRM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool InstallShutdownWatchdog() {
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
  WriteText("\n[SIGNAL] Caught signal, initiating shutdown...\n");
  if (g_core != nullptr && g_core->HasActiveRunner()) {
    WriteText("[SIGNAL] Active runner detected, deferring shutdown for safe handover...\n");
    g_core->SetTakeoverPending();
    alarm(kDeferredShutdownSeconds);
  } else {
    WriteText("[SIGNAL] No active runner, initiating shutdown...\n");
    if (g_core != nullptr) g_core->RequestShutdown();
    if (g_hal != nullptr) g_hal->RequestShutdown();
    alarm(kImmediateShutdownSeconds);
  }
  if (sigwait(&set, &signal) != 0) return;
  WriteText("[SIGNAL] Second signal — force exit\n");
  _exit(1);
}

void ForceExitHandler(int /*signal*/) {
  WriteText("[SHUTDOWN] Timeout reached, forcing exit\n");
  _exit(1);
}

}  // namespace vopa_core
