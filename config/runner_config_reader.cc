/*
 * Tests key presence for the block readers.
 */
#include "config/runner_config_reader.h"

namespace vopa_core {
namespace runner_yaml {

bool Has(const YAML::Node& node, const char* key) {
  // Indexing a failed lookup's result would throw.
  if (!node.IsDefined()) return false;
  return node[key].IsDefined();
}

}  // namespace runner_yaml
}  // namespace vopa_core
