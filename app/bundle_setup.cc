/*
 * Turns the configured robot name into a bundle path and leaves ConfigParser with a provider that
 * can serve it. The name is lower-cased and checked before it is joined into a path. Installation
 * then goes down a chain of providers, with a warm-up through ConfigParser as the test of each. A
 * warm-up tests the provider set last; the path is set once, before the first warm-up, and serves
 * the later providers too.
 */
#include "app/bundle_setup.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>

#include "config/coffer_bundle_provider.h"
#include "config/config_parser.h"
#include "config/local_encrypted_bundle_provider.h"
#include "config/plaintext_bundle_provider.h"
#include "core/log_escape.h"

namespace vopa_core {

namespace {

// Explicit ranges keep the answer independent of the locale; upper case, '.', '/' and bytes above
// 127 all fail.
bool IsPlainNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Warms the installed provider up; logs `success_line` when it answered.
bool WarmedUp(const char* success_line) {
  if (!ConfigParser::WarmupBundle()) return false;
  spdlog::info(success_line);
  return true;
}

}  // namespace

bool IsPlainRobotName(const std::string& name) {
  if (name.empty() || name.size() > kMaxRobotNameLength) return false;
  for (char c : name) {
    if (!IsPlainNameByte(c)) return false;
  }
  return true;
}

std::string RobotNameFromConfig(const std::string& config_path) {
  std::string name = kDefaultRobotName;
  spdlog::info("[Coffer] Parsing robot_name from config_path={}", config_path);
  // A failed parse is not fatal here, since `name` already holds the default; main parses the same
  // file again later, and there an exception ends the start-up.
  try {
    const RobotConfig config = ConfigParser::ParseRobotConfig(config_path);
    if (!config.robot_name.empty()) name = config.robot_name;
    spdlog::info("[Coffer] robot_name='{}' (from config)", EscapeForLog(name, 128));
  } catch (const std::exception& e) {
    spdlog::warn("[Coffer] Failed to read robot_name from {}, using default '{}': {}", config_path,
                 kDefaultRobotName, e.what());
  }
  // Lower-casing comes before the check, which refuses capitals: "Lab-2" becomes "lab-2" and is
  // kept, where the reverse order would fall back to the default.
  name = AsciiLower(std::move(name));
  spdlog::debug("[Coffer] robot_name (lowercased)='{}'", EscapeForLog(name, 128));
  // The name becomes part of the bundle path, which the coffer service and
  // the plaintext provider read from: "../x" or "a/b" must not lead there.
  if (!IsPlainRobotName(name)) {
    spdlog::warn(
        "[Coffer] robot_name '{}' is not a plain name ([a-z0-9_-], 1 to {} bytes), using default '{}'",
        EscapeForLog(name, 128), kMaxRobotNameLength, kDefaultRobotName);
    name = kDefaultRobotName;
  }
  return name;
}

std::string BundlePathFor(const std::string& config_dir, const std::string& robot_name) {
  // With "/etc/vopa" and "r9x" this gives "/etc/vopa/rl/r9x_rl_bundle.enc". A name starting with
  // '/' would make operator/ drop the directories before it, so pass only a checked name.
  return (std::filesystem::path(config_dir) / "rl" / (robot_name + "_rl_bundle.enc")).string();
}

bool InstallBundleProvider(const std::string& bundle_path, const std::string& coffer_socket) {
  spdlog::info("[Coffer] ═══ VOPA_USE_COFFER=ON: using coffer provider ═══");
  spdlog::info("[Coffer] Creating CofferBundleProvider...");
  {
    auto coffer = std::make_shared<CofferBundleProvider>(coffer_socket);
    if (coffer->IsInitialized()) {
      ConfigParser::SetBundleProvider(coffer);
      spdlog::info("[Coffer] ✓ CofferBundleProvider installed (production mode)");
    } else {
      spdlog::warn("[Coffer] ❌ coffer provider init failed");
      spdlog::warn("[Coffer]   (coffer service may not be running or EM_APP_NAME not set)");
      spdlog::info("[Coffer] Trying LocalEncryptedBundleProvider as fallback...");
      ConfigParser::SetBundleProvider(std::make_shared<LocalEncryptedBundleProvider>());
      spdlog::info("[Coffer] Fallback: LocalEncryptedBundleProvider installed");
    }
  }
  ConfigParser::SetBundlePath(bundle_path);
  spdlog::info("[Coffer] Bundle path set");

  spdlog::info("[Coffer] Starting bundle warmup (triggers server-side decryption)...");
  if (WarmedUp("[Coffer] ✓ Bundle warmup succeeded")) return true;

  spdlog::warn("[Coffer] ❌ Bundle warmup failed with primary provider");
  spdlog::warn("[Coffer]   (Possible causes: bundle file missing, decryption failed on server)");
  spdlog::info("[Coffer] Trying LocalEncryptedBundleProvider as warmup fallback...");
  // When the coffer client failed to initialise, this is the second local provider in a row, so
  // the order tried is local, fresh local, plaintext; otherwise it is coffer, local, plaintext.
  ConfigParser::SetBundleProvider(std::make_shared<LocalEncryptedBundleProvider>());
  if (WarmedUp("[Coffer] ✓ LocalEncrypted warmup succeeded")) return true;

  spdlog::warn("[Coffer] Trying PlaintextBundleProvider as final fallback...");
  ConfigParser::SetBundleProvider(std::make_shared<PlaintextBundleProvider>());
  spdlog::info("[Coffer] Fallback: PlaintextBundleProvider installed (debug mode)");
  if (WarmedUp("[Coffer] ✓ Plaintext warmup succeeded")) return true;

  spdlog::error("[Coffer] ❌ All providers failed — no rl configs available");
  spdlog::error("[Coffer]   Ensure rl/ directory with plaintext yaml or .enc bundle exists");
  // The plaintext provider and the path stay set in ConfigParser; main gives up the start-up on
  // false.
  return false;
}

}  // namespace vopa_core
