/*
 * Turns YAML nodes into text and typed lists; the two list readers share one template, and
 * ReadString leaves every decision about the value to NodeString.
 */
#include "config/yaml_reading.h"

namespace vopa_core {

namespace {

template <typename T>
std::vector<T> AsStrictVec(const YAML::Node& node) {
  std::vector<T> out;
  if (!node.IsDefined() || !node.IsSequence()) return out;
  out.reserve(node.size());
  for (const auto& element : node) {
    // A failed conversion throws out of the function, so a caller never receives a partly filled
    // list.
    out.push_back(element.as<T>());
  }
  return out;
}

}  // namespace

std::vector<float> AsFloatVec(const YAML::Node& node) { return AsStrictVec<float>(node); }

std::vector<std::string> AsStringVec(const YAML::Node& node) { return AsStrictVec<std::string>(node); }

std::string NodeString(const YAML::Node& value, const std::string& fallback) {
  // A missing key gives an undefined node, so this comes before the type tests.
  if (!value.IsDefined()) return fallback;
  if (value.IsNull()) return "null";
  if (value.IsScalar()) return value.Scalar();
  return fallback;
}

std::string ReadString(const YAML::Node& map, const char* key, const std::string& fallback) {
  const YAML::Node value = map[key];
  return NodeString(value, fallback);
}

}  // namespace vopa_core
