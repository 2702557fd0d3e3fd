// What the process was asked to do: the command line of vopa_core_r9x turned
// into options, or into the text and exit code with which to refuse it, and
// the environment settings that tests use to keep runs apart.
//
// Pure functions over their arguments (and, for ReadProgramEnvironment, the
// environment). main calls them once, on the main thread, during start-up.
#pragma once

#include <string>

namespace vopa_core {

inline constexpr const char* kDefaultStartAction = "wait";
inline constexpr const char* kDefaultShmName = "/vopa_state";
inline constexpr const char* kDefaultCofferSocket = "/run/coffer.sock";
inline constexpr const char* kShmNameEnv = "VOPA_SHM_NAME";
inline constexpr const char* kCofferSocketEnv = "VOPA_COFFER_SOCKET";

struct CommandLineOptions {
  std::string config_path;                   // robot.yaml as given; required
  std::string action = kDefaultStartAction;  // "wait": no runner until asked
};

// Either the options to run with (`run` true), or what to write to
// standard error (`message`, then the usage text when `usage` is set) and
// the exit code with which the process ends at once.
struct CommandLineResult {
  bool run = false;
  CommandLineOptions options;
  std::string program;  // argv[0] as given, for the usage text
  std::string message;
  bool usage = false;
  int exit_code = 0;
};

// The usage text, one line per '\n'; `program` is argv[0] as given.
std::string UsageText(const std::string& program);
// Writes UsageText(program) to standard error.
void PrintUsage(const std::string& program);

// Reads argv in pairs from argv[1]: --config <path>, --action <name>; a later
// pair overwrites an earlier one and a value is never examined. --help or -h
// ends with the usage text and 0; anything else in an option position (or an
// option without its value) with "Unknown argument: " and 1; a missing or
// empty --config with "Error: --config is required" and 1.
CommandLineResult ParseCommandLine(int argc, const char* const* argv);

// The configuration path made absolute against the working directory; a
// relative one is logged in its absolute form.
std::string AbsoluteConfigPath(const std::string& config_path);

// The stderr text for a configuration path that cannot be robot.yaml:
// nothing exists there, or it is a directory; "" otherwise.
std::string ConfigPathErrorText(const std::string& absolute_path);

// Settings that let tests run several controllers side by side; on the robot
// neither variable is set and the defaults hold.
struct ProgramEnvironment {
  std::string shm_name = kDefaultShmName;            // VOPA_SHM_NAME: "/" + one name
  std::string coffer_socket = kDefaultCofferSocket;  // VOPA_COFFER_SOCKET: absolute path
};

// Reads both variables once; a value of the wrong form is refused with a
// warning and the default kept.
ProgramEnvironment ReadProgramEnvironment();

// "/" followed by 1 to 254 bytes without '/' or NUL: one component, as
// shm_open wants it.
bool IsShmName(const std::string& name);

}  // namespace vopa_core
