#include "config/coffer_bundle_provider.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <utility>

namespace vopa_core {
namespace {

// The units differ: the request timeout is in seconds, the connect window in milliseconds.
constexpr int kRequestTimeoutSec = 5;
constexpr int kConnectWindowMs = 2000;
constexpr const char* kBanner = "[Coffer] ═══════════════════════════════════════════";

}  // namespace

CofferBundleProvider::CofferBundleProvider(const std::string& socket_path)
    : client_(socket_path, std::string(), kRequestTimeoutSec, kConnectWindowMs), initialized_(false) {
  spdlog::info(kBanner);
  spdlog::info("[Coffer] Initializing CofferBundleProvider (production mode)");
  const char* app = std::getenv("EM_APP_NAME");
  spdlog::info("[Coffer] EM_APP_NAME={}", app != nullptr ? app : "<not set>");

  spdlog::debug("[Coffer] Calling client_.IsInitialized() to check connection...");
  const coffer::ClientError rc = client_.IsInitialized();
  spdlog::debug("[Coffer] client_.IsInitialized() returned: rc={} ({})", static_cast<int>(rc),
                coffer::ErrorToString(rc));
  if (rc != coffer::kOk) {
    spdlog::error("[Coffer] ❌ coffer client init FAILED");
    spdlog::error("[Coffer]    rc={}, err={}", static_cast<int>(rc), coffer::ErrorToString(rc));
    // The client's last error says why, where it says more than the code does.
    if (client_.LastError() != coffer::ErrorToString(rc))
      spdlog::error("[Coffer]    reason={}", client_.LastError());
    spdlog::error(
        "[Coffer]    (Check: 1) coffer service running? 2) EM_APP_NAME set? 3) UDS socket accessible?)");
  } else {
    spdlog::info("[Coffer] ✓ coffer client initialized successfully (rc=OK)");
    spdlog::info("[Coffer]   Connection established via Unix Domain Socket");
    spdlog::info("[Coffer]   Authentication: SO_PEERCRED (uid/gid/pid)");
    initialized_ = true;
  }
  spdlog::info(kBanner);
}

bool CofferBundleProvider::IsInitialized() const {
  spdlog::debug("[Coffer] IsInitialized() called, returning {}", initialized_);
  return initialized_;
}

std::optional<std::string> CofferBundleProvider::GetSecret(const std::string& bundle_path,
                                                           const std::string& key, std::string& error) {
  spdlog::info("[Coffer] GetSecret called:");
  spdlog::info("[Coffer]   key={}", key);
  spdlog::info("[Coffer]   bundle_path={}", bundle_path);

  if (!initialized_) {
    error = "coffer client not initialized";
    spdlog::error("[Coffer] ❌ GetSecret ABORT: {}", error);
    spdlog::error("[Coffer]   (Constructor failed — see earlier error)");
    return std::nullopt;
  }

  spdlog::debug("[Coffer] Calling client_.GetSecret()...");
  spdlog::debug("[Coffer]   Request: key='{}', bundle_path='{}'", key, bundle_path);
  std::string value;
  const coffer::ClientError rc = client_.GetSecret(key, value, bundle_path);
  if (rc != coffer::kOk) {
    const char* text = coffer::ErrorToString(rc);
    error = "GetSecret failed: key=" + key + ", bundle_path=" + bundle_path +
            ", rc=" + std::to_string(static_cast<int>(rc)) + ", err=" + text;
    // The client's own codes (connect, send, receive) are categories: only its last error says which
    // step failed and why (a refused service account, a missing socket, a reply that came too slowly).
    // A service code already names its reason.
    const bool client_side = rc < coffer::kOk;
    if (client_side) error += ", reason=" + client_.LastError();
    spdlog::error("[Coffer] ❌ GetSecret FAILED");
    spdlog::error("[Coffer]   rc={}", static_cast<int>(rc));
    spdlog::error("[Coffer]   err={}", text);
    if (client_side) spdlog::error("[Coffer]   reason={}", client_.LastError());
    spdlog::error("[Coffer]   key={}", key);
    spdlog::error("[Coffer]   bundle_path={}", bundle_path);
    spdlog::error(
        "[Coffer]   (Possible causes: 1) key not in bundle 2) bundle file missing 3) decryption failed on server)");
    return std::nullopt;
  }

  spdlog::info("[Coffer] ✓ GetSecret OK");
  spdlog::info("[Coffer]   key={}", key);
  spdlog::info("[Coffer]   bundle={}", bundle_path);
  spdlog::info("[Coffer]   value_size={} bytes", value.size());
  spdlog::debug("[Coffer]   Decryption performed server-side (AES-256-GCM)");
  spdlog::debug("[Coffer]   Plaintext transferred via secure channel");
  return std::optional<std::string>(std::move(value));
}

}  // namespace vopa_core
