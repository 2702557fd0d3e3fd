// Signals of vopa_core_r9x. SIGINT, SIGTERM and SIGHUP never interrupt the
// controller: every thread blocks them, and one detached thread waits for
// them and turns the first into an orderly stop (deferred to the control
// loop while a runner drives the robot) and a second into an immediate exit.
// Each stop arms a one-shot alarm whose handler ends the process should the
// orderly stop hang. SIGTSTP, SIGUSR1 and SIGUSR2 stay blocked for the life
// of the process and SIGPIPE is ignored, so that none of them ends the
// controller without the stop sequence; SIGTTOU and SIGTTIN are ignored, so
// that a controller started as a background job of a terminal is never
// stopped at a log line.
//
// The second signal and the watchdog end the process at once, without the
// stop sequence: both first clear walk_active in the handoff segment, so that
// the supervisor never believes a dead controller drives the robot.
//
// Neither the thread nor the handler logs: both act first (flags, alarm,
// exit) and then write fixed texts to standard error, one write each, in a
// way that never blocks; a text the descriptor cannot take at once is
// dropped. A stalled reader of standard error therefore never delays a stop.
//
// main calls BlockControllerSignals first thing on the main thread, sets
// g_hal, g_core and g_segment before InstallShutdownWatchdog, then starts the
// thread.
#pragma once

namespace vopa_core {

class Core;
class Ros2Hal;
class SharedMemoryManager;

// Written by main before the signal thread starts, never changed afterwards;
// main ends with _exit, so what they point to outlives the thread. g_segment
// is Core's handoff segment (null when Core has none).
extern Ros2Hal* g_hal;
extern Core* g_core;
extern SharedMemoryManager* g_segment;

// Blocks SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGUSR1, SIGUSR2 and SIGALRM in
// the calling thread (every thread created afterwards inherits the mask) and
// ignores SIGPIPE, SIGTTOU and SIGTTIN for the process. False if either could
// not be set.
bool BlockControllerSignals();

// Prepares the non-blocking standard-error output of the signal texts,
// installs ForceExitHandler for SIGALRM and unblocks SIGALRM in the calling
// thread. False if the handler or the mask could not be set.
bool InstallShutdownWatchdog();

// Body of the signal thread (see the header comment).
void SignalThreadFunc();

// SIGALRM handler: async-signal-safe, clears walk_active and ends the process
// with exit code 1.
void ForceExitHandler(int signal);

// For a way out without the stop sequence: clears walk_active in the handoff
// segment. Async-signal-safe.
void YieldControlOnExit();

// The signal thread sets the stop in motion before it writes its texts, so
// an orderly stop may reach the exit while they are still being written.
// Waits until the texts of a caught stop signal are out (each write is
// non-blocking, so this is a matter of microseconds), at most `bound_ms`;
// returns at once when no stop signal was caught.
void WaitForSignalTexts(int bound_ms);

}  // namespace vopa_core
