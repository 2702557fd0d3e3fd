#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace vopa_core {

// The reading rules every configuration parser shares. A missing key yields the caller's fallback; a
// string reads a scalar's text (null reads as "null"); a number reads a scalar as the YAML library
// converts it, any other value yielding the fallback silently; lists are strict about their elements.
// All functions take const nodes: a non-const subscript would insert the key it looks up.

// Strict float list: missing/undefined/non-sequence -> empty; an element that does not convert throws
// the YAML library's conversion error.
std::vector<float> AsFloatVec(const YAML::Node& node);

// Strict string list: as AsFloatVec; a null element reads "null", a map or sequence element throws.
std::vector<std::string> AsStringVec(const YAML::Node& node);

// Text of a value node: scalar -> its text, null -> "null", missing/map/sequence -> `fallback`.
std::string NodeString(const YAML::Node& value, const std::string& fallback);

// `map[key]` read as NodeString. Throws the library's subscript error if `map` is a plain scalar.
std::string ReadString(const YAML::Node& map, const char* key, const std::string& fallback);

// Number (or bool) of a value node: a scalar the library converts to T, anything else -> `fallback`.
template <typename T>
T NodeScalar(const YAML::Node& value, T fallback) {
  if (!value.IsDefined() || !value.IsScalar()) return fallback;
  T out{};
  if (!YAML::convert<T>::decode(value, out)) return fallback;
  return out;
}

// `map[key]` read as NodeScalar. Throws the library's subscript error if `map` is a plain scalar.
template <typename T>
T ReadScalar(const YAML::Node& map, const char* key, T fallback) {
  const YAML::Node value = map[key];
  return NodeScalar<T>(value, fallback);
}

}  // namespace vopa_core
