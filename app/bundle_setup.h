// The policy bundle of this robot: which file it is (named after the robot,
// in the rl/ directory beside robot.yaml) and which provider serves it. The
// provider chain tries the coffer service first, then the local encrypted
// bundle, then plaintext files, and leaves the first one that answers its
// warm-up installed in ConfigParser for the rest of the process.
//
// Called by main once, on the main thread, during start-up and before Core
// exists (ConfigParser's provider and path are process-wide and unlocked).
#pragma once

#include <string>

namespace vopa_core {

inline constexpr const char* kDefaultRobotName = "r9x";
inline constexpr size_t kMaxRobotNameLength = 64;

// A robot name that may go into a file name: 1 to 64 bytes of [a-z0-9_-].
bool IsPlainRobotName(const std::string& name);

// The robot name from robot.yaml at `config_path`, lower-cased; "r9x" when
// the file names none, cannot be read, or names something that is not a
// plain name (which would move the bundle path out of rl/).
std::string RobotNameFromConfig(const std::string& config_path);

// <config_dir>/rl/<robot_name>_rl_bundle.enc
std::string BundlePathFor(const std::string& config_dir, const std::string& robot_name);

// Installs the bundle path and the first provider whose warm-up succeeds:
// the coffer service at `coffer_socket` when its client initialises, else
// the local encrypted bundle; on a failed warm-up a fresh local encrypted
// provider, then the plaintext provider. False, with two error lines, when
// none warmed up. Filesystem exceptions of a provider pass through.
bool InstallBundleProvider(const std::string& bundle_path, const std::string& coffer_socket);

}  // namespace vopa_core
