#pragma once

#include <optional>
#include <string>

#include "coffer/coffer_client.h"
#include "config/rl_bundle_provider.h"

namespace vopa_core {

// The production bundle provider: each request becomes one GetSecret call to the coffer service, which
// decrypts the bundle and returns the entry (the entry key as the secret name, the bundle path as the
// encrypted file). Nothing is decrypted or cached here, and no entry text is ever logged.
//
// `main` creates it first, with shared ownership, and installs it only when IsInitialized() is true. Called
// on the main thread only; every request uses a connection of its own.
class CofferBundleProvider : public RlBundleProvider {
 public:
  static constexpr const char* kDefaultSocketPath = "/run/coffer.sock";

  // The socket path is overridable so tests can point the provider at their own service.
  explicit CofferBundleProvider(const std::string& socket_path = kDefaultSocketPath);
  ~CofferBundleProvider() override = default;

  CofferBundleProvider(const CofferBundleProvider&) = delete;
  CofferBundleProvider& operator=(const CofferBundleProvider&) = delete;

  // The client was usable when the provider was built.
  bool IsInitialized() const;

  std::optional<std::string> GetSecret(const std::string& bundle_path, const std::string& key,
                                       std::string& error) override;

 private:
  coffer::CofferClient client_;
  bool initialized_ = false;
};

}  // namespace vopa_core
