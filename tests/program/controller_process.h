// ControllerProcess: one run of the built vopa_core_r9x program for an
// end-to-end test. It starts the binary with the given arguments, working
// directory and environment changes, sends it signals, and collects its
// exit status and its standard output and error (in files of the test's own
// directory, so a chatty child never blocks on a full pipe, unless a test
// hands it a pipe of its own).
//
// Owned by one test and used from the test thread only. Every wait is
// bounded; a child still running at destruction is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vopa_test {

// Environment changes for the child: a value sets the variable, nullopt
// removes it; everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The child's environment: the test process's own with `changes` applied.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes);

// Tag of the constructor that starts the child with descriptors 0, 1 and 2 closed.
struct StandardDescriptorsClosed {};

struct ExitStatus {
  bool exited = false;  // ended through exit/_exit (not killed by a signal)
  int code = -1;        // exit code when exited, else the terminating signal
};

class ControllerProcess {
 public:
  ControllerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                    const EnvChanges& env, const std::string& output_dir);
  // Standard output and error both go to `output_fd` (borrowed: the write
  // end of a pipe the test reads itself); Stdout() and Stderr() stay empty.
  ControllerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                    const EnvChanges& env, int output_fd);
  // Standard input, output and error closed, as a careless parent may leave
  // them; Stdout() and Stderr() stay empty.
  ControllerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                    const EnvChanges& env, StandardDescriptorsClosed);
  ~ControllerProcess();
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const;

  // Waits until standard output (or error) holds `fragment`; false on
  // time-out or when the process ended without writing it.
  bool WaitForStdout(const std::string& fragment, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& fragment, std::chrono::milliseconds timeout);

  // The exit status, or nullopt (the child is then killed) on time-out.
  std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool WaitForText(const std::string& file, const std::string& fragment, std::chrono::milliseconds timeout);
  // Starts the child with `out` and `err` as its standard output and error;
  // with both negative, descriptors 0, 1 and 2 are closed instead.
  void Spawn(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
             const EnvChanges& env, int out, int err);
  bool Reap(bool block);

  std::string stdout_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace vopa_test
