/*
 * Tests runner-file keys for presence and logs refused bounded values.
 */
#include "config/runner_config_reader.h"

#include <spdlog/spdlog.h>

namespace vopa_core {
namespace runner_yaml {

bool Has(const YAML::Node& node, const char* key) {
  if (!node.IsDefined()) return false;
  // The const node keeps this lookup read-only; yaml-cpp's non-const subscript could add the key.
  return node[key].IsDefined();
}

namespace detail {

void LogOutOfBound(const char* key, float value, float fallback) {
  spdlog::error("[Config] {} = {} must be a finite value of at least 0; using {}", key, value, fallback);
}

}  // namespace detail

}  // namespace runner_yaml
}  // namespace vopa_core
