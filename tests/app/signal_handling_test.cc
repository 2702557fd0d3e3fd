// The two ways out that skip the stop sequence, the second stop signal and
// the watchdog's alarm, end the process with 1; the handoff segment outlives
// it, so they must leave walk_active cleared for the supervisor.
#include "app/signal_handling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/shared_memory_manager.h"
#include "tests/support/supervisor_segment.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::SupervisorSegment;
using testing::TempDir;

TEST(ForcedExit, SecondSignalAndWatchdogClearWalkActive) {
  struct Row {
    const char* label;
    bool second_signal;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"second signal", true, "[SIGNAL] Second signal — force exit\n"},
      {"watchdog", false, "[SHUTDOWN] Timeout reached, forcing exit\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "/vopa_forced_exit_test_" + std::to_string(getpid());
    const TempDir dir;
    const std::string err_path = dir / "stderr";
    SharedMemoryManager segment;
    ASSERT_TRUE(segment.Init(name, true));
    segment.SetWalkActive(true);

    // The child does only what the program does on these paths: no threads, no logging.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(err, STDERR_FILENO);
      g_segment = &segment;
      if (!BlockControllerSignals() || !InstallShutdownWatchdog()) _exit(2);
      if (row.second_signal) {
        // Both pending before the wait: the first starts the stop, the second forces the exit.
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        SignalThreadFunc();
      } else {
        // As the alarm runs it (ThreadSanitizer would defer a raised signal indefinitely here).
        ForceExitHandler(SIGALRM);
      }
      _exit(3);
    }
    ::close(err);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(testing::ReadFile(err_path).find(row.text), std::string::npos) << testing::ReadFile(err_path);

    SupervisorSegment supervisor(name);
    ASSERT_TRUE(supervisor.ok());
    EXPECT_EQ(supervisor.Byte(SupervisorSegment::kWalkActive), 0);
    segment.Shutdown();
  }
}

}  // namespace
}  // namespace vopa_core
