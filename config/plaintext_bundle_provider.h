#pragma once

#include <optional>
#include <string>

#include "config/rl_bundle_provider.h"

namespace vopa_core {

// Debug-mode fallback that serves every bundle entry from a YAML file in the clear: the entry with key k is
// the regular file k.yaml in the directory of the bundle path (the bundle file itself is never read). The
// key "bundle_manifest" lists the stems of the directory's ".yaml" names.
//
// Stateless. `main` creates it with shared ownership as the last provider it tries; called on the main
// thread only. Filesystem errors come back as error texts, never as exceptions.
class PlaintextBundleProvider : public RlBundleProvider {
 public:
  std::optional<std::string> GetSecret(const std::string& bundle_path, const std::string& key,
                                       std::string& error) override;
};

}  // namespace vopa_core
