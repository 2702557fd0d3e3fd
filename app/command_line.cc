/*
 * Settles what the process runs with from argv and the environment. Nothing here ends the process:
 * a refusal travels back as data, which main prints and turns into the exit code. An accepted path
 * is made absolute and checked before main derives the configuration directory from it. A bad
 * command line stops the run, while a bad environment value costs only a warning and leaves the
 * default.
 */
#include "app/command_line.h"

#include <spdlog/spdlog.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/log_escape.h"

namespace vopa_core {

namespace {

// Help text only: ParseCommandLine does not check an action name against this list, so an unlisted
// one gets as far as Core::Run.
constexpr const char* kUsageBody =
    "\n"
    "Actions:\n"
    "  wait            Wait for vopa_framework_r9x notification (default)\n"
    "  walk_run        Standard walking (gentle gait)\n"
    "  blind_terrain   Obstacle crossing mode\n"
    "  wbc             Whole body control\n"
    "  stop            Damping stop\n"
    "\n"
    "Options:\n"
    "  --config <path>  Path to robot.yaml config file\n"
    "  --action <name>  Action to execute (default: wait)\n"
    "  --help           Show this help message\n"
    "\n"
    "In 'wait' mode, vopa_core_r9x listens for action switch requests via\n"
    "ROS2 service ~/switch_action. vopa_framework_r9x should call this service\n"
    "when transitioning to walk_run/blind_terrain/wbc actions.\n";

CommandLineResult Refuse(const std::string& program, std::string message, int code) {
  CommandLineResult result;
  result.program = program;
  result.message = std::move(message);
  result.usage = true;
  result.exit_code = code;
  return result;
}

// sun_path holds the socket path with its terminating NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// On Linux sun_path has 108 bytes, so a path of 107 passes and one of 108 does not.
bool IsSocketPath(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.size() <= kMaxSocketPath &&
         path.find('\0') == std::string::npos;
}

}  // namespace

std::string UsageText(const std::string& program) {
  return "Usage: " + program + " --config <robot.yaml> [--action <action_name>]\n" + kUsageBody;
}

void PrintUsage(const std::string& program) { std::fputs(UsageText(program).c_str(), stderr); }

CommandLineResult ParseCommandLine(int argc, const char* const* argv) {
  const std::string program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  CommandLineOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    // Tested before the value check because help takes none. It wins over a missing --config, but
    // not over an earlier bad argument: "--bogus --help" is refused with 1.
    if (arg == "--help" || arg == "-h") return Refuse(program, "", 0);
    // With "--config" alone, i is 1 and argc 2, so there is no value and the option itself is
    // reported as unknown.
    const bool has_value = i + 1 < argc && argv[i + 1] != nullptr;
    if (arg == "--config" && has_value) {
      options.config_path = argv[i + 1];
    } else if (arg == "--action" && has_value) {
      options.action = argv[i + 1];
    } else {
      return Refuse(program, "Unknown argument: " + arg + "\n", 1);
    }
  }
  if (options.config_path.empty()) {
    return Refuse(program, "Error: --config is required\n", 1);
  }
  CommandLineResult result;
  result.program = program;
  result.run = true;
  result.options = std::move(options);
  return result;
}

std::string AbsoluteConfigPath(const std::string& config_path) {
  const std::filesystem::path path(config_path);
  if (path.is_absolute()) return config_path;
  std::error_code ec;
  // absolute() prepends the working directory without tidying the result: from /opt/a,
  // "../robot.yaml" becomes "/opt/a/../robot.yaml".
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Without a working directory the path stays relative and the existence
  // check below reports it as missing.
  if (ec) return config_path;
  spdlog::info("[Config] Resolved config_path to absolute: {}", absolute.string());
  return absolute.string();
}

std::string ConfigPathErrorText(const std::string& absolute_path) {
  std::error_code ec;
  // One look serves both checks below. status() follows symbolic links, so a link to a file passes
  // and a dangling one counts as missing.
  const std::filesystem::file_status status = std::filesystem::status(absolute_path, ec);
  // A path that cannot even be looked at counts as missing.
  if (ec || !std::filesystem::exists(status)) return "Error: config file not found: " + absolute_path + "\n";
  // Its parent would pass for the configuration directory, and the start-up
  // would fail later for a reason that does not name the mistake.
  if (std::filesystem::is_directory(status)) {
    return "Error: config path is a directory, not a file: " + absolute_path + "\n";
  }
  return "";
}

bool IsShmName(const std::string& name) {
  // "/vopa_state" passes; "/" is too short and "/a/b" has a second slash.
  return name.size() >= 2 && name.size() <= 255 && name[0] == '/' && name.find('/', 1) == std::string::npos &&
         name.find('\0') == std::string::npos;
}

ProgramEnvironment ReadProgramEnvironment() {
  ProgramEnvironment env;
  // An unset variable gives null and keeps the default silently; one set but empty is refused with
  // the warning.
  if (const char* value = std::getenv(kShmNameEnv)) {
    if (IsShmName(value)) {
      env.shm_name = value;
    } else {
      spdlog::warn("[Config] {}='{}' is not a shared-memory name ('/' and one component), using {}",
                   kShmNameEnv, EscapeForLog(value, 300), kDefaultShmName);
    }
  }
  if (const char* value = std::getenv(kCofferSocketEnv)) {
    if (IsSocketPath(value)) {
      env.coffer_socket = value;
    } else {
      spdlog::warn("[Config] {}='{}' is not an absolute socket path of at most {} bytes, using {}",
                   kCofferSocketEnv, EscapeForLog(value, 300), kMaxSocketPath, kDefaultCofferSocket);
    }
  }
  return env;
}

}  // namespace vopa_core
