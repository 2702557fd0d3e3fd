#pragma once

#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>

#include "config/action_setting.h"
#include "config/rl_bundle_provider.h"
#include "config/robot_config.h"
#include "config/runner_config.h"

namespace vopa_core {

// The single entry point through which the controller reads its YAML files. Files of the rl/ scope are
// fetched from the installed bundle provider (never from disk); every other file, and every file while no
// provider is installed, is read from disk.
//
// Static members only. `main` installs the provider and the bundle path during start-up, before `Core`
// exists; every load afterwards runs on the main thread, so nothing here is locked.
class ConfigParser {
 public:
  ConfigParser() = delete;

  // Installs (or, with an empty pointer, uninstalls) the provider that serves the rl/ scope.
  static void SetBundleProvider(std::shared_ptr<RlBundleProvider> provider);
  // The bundle path handed to every GetSecret call.
  static void SetBundlePath(const std::string& path);
  // Asks the installed provider for the manifest; true when it answered or no provider is installed.
  static bool WarmupBundle();

  // Loads one YAML document; throws std::runtime_error (or the YAML library's exceptions) on failure.
  static YAML::Node LoadYamlNode(const std::string& path, const std::string& base_dir);
  // Absolute paths unchanged; relative ones joined to `base_dir` and lexically normalised. An empty path
  // gives `base_dir` with a trailing '/' (a directory, so "not configured"), or "" when `base_dir` is empty.
  static std::string ResolvePath(const std::string& base_dir, const std::string& path);

  static RobotConfig ParseRobotConfig(const std::string& path);
  static ActionSetting ParseActionSetting(const std::string& path);
  static RunnerConfig ParseRunnerConfig(const std::string& path);

 private:
  static std::shared_ptr<RlBundleProvider> bundle_provider_;
  static std::string bundle_path_;
};

// True when `path`, as written, begins with "rl/" or contains "/rl/".
bool IsRlScope(const std::string& path);

// The bundle key of a file: its basename without ".yaml", when that is [a-z_][a-z0-9_]*; else "".
std::string DeriveKey(const std::string& path);

}  // namespace vopa_core
