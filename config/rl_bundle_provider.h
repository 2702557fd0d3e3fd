#pragma once

#include <optional>
#include <string>

namespace vopa_core {

// Source of the policy bundle's entries: the files of the rl/ scope are fetched from it by key instead of
// being read from disk. `main` creates the provider during start-up and hands a shared pointer to
// `ConfigParser`; every call comes from the main thread, so implementations need no locking.
//
// Contract: on success return the entry's whole text and leave `error` untouched; on an ordinary failure
// (missing key or file, failed decryption, service error) return nothing, set `error` to a one-line reason
// and do not throw. The key "bundle_manifest" asks for the bundle's table of contents.
class RlBundleProvider {
 public:
  virtual ~RlBundleProvider() = default;

  virtual std::optional<std::string> GetSecret(const std::string& bundle_path, const std::string& key,
                                               std::string& error) = 0;
};

}  // namespace vopa_core
