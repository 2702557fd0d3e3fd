// Signals of vopa_core_r9x. SIGINT and SIGTERM never interrupt the
// controller: every thread blocks them, and one detached thread waits for
// them and turns the first into an orderly stop (deferred to the control
// loop while a runner drives the robot) and a second into an immediate exit.
// Each stop arms a one-shot alarm whose handler ends the process should the
// orderly stop hang. Neither the thread nor the handler logs: both write
// fixed texts to standard error, one write(2) each.
//
// main calls BlockControllerSignals first thing on the main thread, sets
// g_hal and g_core before InstallShutdownWatchdog, then starts the thread.
#pragma once

namespace vopa_core {

class Core;
class Ros2Hal;

// Written by main before the signal thread starts, never changed afterwards;
// main ends with _exit, so what they point to outlives the thread.
extern Ros2Hal* g_hal;
extern Core* g_core;

// Blocks SIGINT, SIGTERM, SIGTSTP and SIGALRM in the calling thread; every
// thread created afterwards inherits the mask. False if the mask could not
// be set.
bool BlockControllerSignals();

// Installs ForceExitHandler for SIGALRM and unblocks SIGALRM in the calling
// thread. False if either failed.
bool InstallShutdownWatchdog();

// Body of the signal thread (see the header comment).
void SignalThreadFunc();

// SIGALRM handler: async-signal-safe, ends the process with exit code 1.
void ForceExitHandler(int signal);

}  // namespace vopa_core
