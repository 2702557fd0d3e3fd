// TerminalJob: one run of the built vopa_core_r9x program as a background job
// of a pseudo-terminal with `tostop` set, as after `stty tostop` and
// `vopa_core_r9x ... &` in an interactive shell. A session leader of its own
// holds the terminal in the foreground and stays the job's parent (so the
// job's process group is not orphaned and the terminal really stops it); it
// reports the job's pid and how the job ended, and kills a job that the
// terminal stopped.
//
// Owned by one test and used from the test thread only; every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/program/controller_process.h"

namespace vopa_test {

class TerminalJob {
 public:
  struct End {
    enum class Kind { kExited, kKilled, kStopped };
    Kind kind = Kind::kExited;
    int value = -1;  // exit code, or the signal that killed or stopped the job
  };

  TerminalJob(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
              const EnvChanges& env);
  ~TerminalJob();
  TerminalJob(const TerminalJob&) = delete;
  TerminalJob& operator=(const TerminalJob&) = delete;

  bool Started() const { return job_ > 0; }
  void Signal(int signal) const;
  // Reads the terminal until it shows `fragment`; false on time-out or once the job ended without it.
  bool WaitForOutput(const std::string& fragment, std::chrono::milliseconds timeout);
  // How the job ended; nullopt on time-out (the job is then killed).
  std::optional<End> WaitForEnd(std::chrono::milliseconds timeout);
  // What the job wrote to the terminal (with the terminal's \r\n line ends).
  const std::string& Output() const { return output_; }

 private:
  void Drain();
  bool ReadEnd();

  int master_ = -1;
  int report_ = -1;  // read end: the job's pid, then its End
  pid_t leader_ = -1;
  pid_t job_ = -1;
  std::string output_;
  std::optional<End> end_;
};

}  // namespace vopa_test
