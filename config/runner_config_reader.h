// Table-driven reading of runner-file keys into RunnerConfig (or one of its member records).
//
// Each block of a runner file is described once, as a constant table of KeyRow: the key, the member it
// fills, how it converts and its fallback. Blocks that several policy sections share carry one fallback
// per section (a Column), so a section reads a shared block by naming its column; a cell may also say
// "not read by this section" or "fall back to the value already in the field".
//
// Reading rules (the same for every row):
//   - scalar (float/int/bool): missing key, null, sequence, map or text that does not convert -> fallback;
//   - string: scalar text, null -> "null", missing/sequence/map -> fallback;
//   - path: read as a string with "" as fallback, then ConfigParser::ResolvePath(base_dir, text);
//   - list: AsFloatVec/AsStringVec (strict: a bad element throws the library's conversion error); the
//     result replaces the field unless the row is kWhenPresent and the key is absent;
//   - an absent block reads like an empty one (every row takes its fallback); a block that is a plain
//     scalar makes the first lookup throw the library's subscript error.
//   - a bounded float row (BoundFloatKey) takes a value that is negative or not finite as a configuration
//     error: an error line names the key and the field gets the fallback.
// No other range checks: runners validate what they use.
//
// A shared table and its use by one section:
//   constexpr KeyRow<RunnerConfig> kMotionKeys[] = {
//       // columns: walk, wbc, terrain
//       FloatKey("acc_x", &RunnerConfig::acc_x, {0.3, 0.3, kKeepCurrent}),
//       FloatKey("dec_x_backward", &RunnerConfig::dec_x_backward, {5.0, 5.0, kNotRead}),
//   };
//   ReadKeys(section, kMotionKeys, config, context, Column::kTerrain);
//   ReadBlockIfPresent(section, "lift_detector", kLiftKeys, config.lift_detector, context, column);
//
// Used only by ConfigParser::ParseRunnerConfig and its section readers, on the main thread.
#pragma once

#include <yaml-cpp/yaml.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/config_parser.h"
#include "config/runner_config.h"
#include "config/yaml_reading.h"

namespace vopa_core {
namespace runner_yaml {

// What every section reader needs besides its node: the directory that anchors file paths.
struct SectionContext {
  std::string base_dir;
};

// The fallback column a section reads a shared block with. Tables read by one section only fill every
// column alike, so their column does not matter.
enum class Column : std::size_t { kWalk = 0, kWbc = 1, kTerrain = 2 };
inline constexpr std::size_t kColumnCount = 3;

// One fallback cell: a value, or one of the two special modes.
struct Fallback {
  enum class Mode : unsigned char { kValue, kKeepCurrent, kNotRead };

  constexpr Fallback(double v) : mode(Mode::kValue), value(v) {}  // NOLINT: implicit by design
  constexpr explicit Fallback(Mode m) : mode(m), value(0.0) {}

  Mode mode;
  double value;  // float, int (truncated toward zero) or bool (non-zero is true)
};

// The fallback is the field's current value (a missing key leaves the field as it is).
inline constexpr Fallback kKeepCurrent{Fallback::Mode::kKeepCurrent};
// The section of this column does not read the key at all.
inline constexpr Fallback kNotRead{Fallback::Mode::kNotRead};

// The fallbacks of one row: one value for every column, or {walk, wbc, terrain}.
struct Fallbacks {
  constexpr Fallbacks(double all) : Fallbacks(Fallback(all)) {}  // NOLINT: implicit by design
  constexpr Fallbacks(Fallback all) : cells{all, all, all} {}    // NOLINT: implicit by design
  constexpr Fallbacks(Fallback walk, Fallback wbc, Fallback terrain) : cells{walk, wbc, terrain} {}

  std::array<Fallback, kColumnCount> cells;
};

enum class KeyKind : unsigned char { kFloat, kInt, kBool, kString, kPath, kFloatList, kStringList };

// kWhenPresent: an absent key leaves the field untouched (a present one, even null, is read).
enum class Presence : unsigned char { kAlways, kWhenPresent };

// kFiniteNonNegative: a float bound that a negative or non-finite value would invert or poison (a clip of
// -18 turns -0.1 into +18).
enum class Bound : unsigned char { kNone, kFiniteNonNegative };

template <typename R>
using MemberRef = std::variant<float R::*, int R::*, bool R::*, std::string R::*, std::vector<float> R::*,
                               std::vector<std::string> R::*>;

template <typename R>
struct KeyRow {
  const char* key;
  KeyKind kind;
  MemberRef<R> member;
  Fallbacks fallback;         // numeric fallbacks; for other kinds only kNotRead matters
  const char* text_fallback;  // string rows
  Presence presence;
  Bound bound = Bound::kNone;  // float rows
};

// Row builders. `R` is deduced from the member pointer.
template <typename R>
constexpr KeyRow<R> FloatKey(const char* key, float R::*member, Fallbacks fallback,
                             Presence presence = Presence::kAlways) {
  return {key, KeyKind::kFloat, member, fallback, "", presence};
}
// A float that must be finite and at least 0; anything else logs an error naming the key and takes the
// fallback.
template <typename R>
constexpr KeyRow<R> BoundFloatKey(const char* key, float R::*member, Fallbacks fallback) {
  return {key, KeyKind::kFloat, member, fallback, "", Presence::kAlways, Bound::kFiniteNonNegative};
}
template <typename R>
constexpr KeyRow<R> IntKey(const char* key, int R::*member, Fallbacks fallback,
                           Presence presence = Presence::kAlways) {
  return {key, KeyKind::kInt, member, fallback, "", presence};
}
template <typename R>
constexpr KeyRow<R> BoolKey(const char* key, bool R::*member, Fallbacks fallback,
                            Presence presence = Presence::kAlways) {
  return {key, KeyKind::kBool, member, fallback, "", presence};
}
template <typename R>
constexpr KeyRow<R> StringKey(const char* key, std::string R::*member, const char* fallback,
                              Presence presence = Presence::kAlways) {
  return {key, KeyKind::kString, member, Fallbacks(0.0), fallback, presence};
}
// Missing key -> base_dir + "/"; null -> base_dir + "/null".
template <typename R>
constexpr KeyRow<R> PathKey(const char* key, std::string R::*member, Presence presence = Presence::kAlways) {
  return {key, KeyKind::kPath, member, Fallbacks(0.0), "", presence};
}
template <typename R>
constexpr KeyRow<R> FloatListKey(const char* key, std::vector<float> R::*member,
                                 Presence presence = Presence::kAlways, Fallbacks columns = Fallbacks(0.0)) {
  return {key, KeyKind::kFloatList, member, columns, "", presence};
}
template <typename R>
constexpr KeyRow<R> StringListKey(const char* key, std::vector<std::string> R::*member,
                                  Presence presence = Presence::kAlways, Fallbacks columns = Fallbacks(0.0)) {
  return {key, KeyKind::kStringList, member, columns, "", presence};
}

// True when `key` exists in `node` with any value, null included. False when `node` itself is absent;
// throws the library's subscript error when `node` is a plain scalar.
bool Has(const YAML::Node& node, const char* key);

namespace detail {

// The error line of a bounded row whose value was refused.
void LogOutOfBound(const char* key, float value, float fallback);

template <typename T>
T NumericFallback(const Fallback& cell, const T& current) {
  if (cell.mode == Fallback::Mode::kKeepCurrent) return current;
  if constexpr (std::is_same_v<T, bool>) {
    return cell.value != 0.0;
  } else {
    return static_cast<T>(cell.value);
  }
}

template <typename T, typename R>
void ReadNumber(const YAML::Node& value, bool present, const KeyRow<R>& row, const Fallback& cell,
                R& record) {
  T& field = record.*std::get<T R::*>(row.member);
  const T fallback = NumericFallback<T>(cell, field);
  field = present ? NodeScalar<T>(value, fallback) : fallback;
  if constexpr (std::is_same_v<T, float>) {
    if (row.bound == Bound::kFiniteNonNegative && !(std::isfinite(field) && field >= 0.0f)) {
      LogOutOfBound(row.key, field, fallback);
      field = fallback;
    }
  }
}

}  // namespace detail

// Reads one row from `block` (which may be absent) into `record`.
template <typename R>
void ReadRow(const YAML::Node& block, const KeyRow<R>& row, R& record, const SectionContext& context,
             Column column) {
  const Fallback& cell = row.fallback.cells[static_cast<std::size_t>(column)];
  if (cell.mode == Fallback::Mode::kNotRead) return;
  const bool block_present = block.IsDefined();
  // Looked up even for an absent-able key so a scalar block throws at its first key, as the library does.
  const YAML::Node value = block_present ? block[row.key] : YAML::Node(YAML::NodeType::Undefined);
  const bool present = value.IsDefined();
  if (row.presence == Presence::kWhenPresent && !present) return;

  switch (row.kind) {
    case KeyKind::kFloat:
      detail::ReadNumber<float>(value, present, row, cell, record);
      break;
    case KeyKind::kInt:
      detail::ReadNumber<int>(value, present, row, cell, record);
      break;
    case KeyKind::kBool:
      detail::ReadNumber<bool>(value, present, row, cell, record);
      break;
    case KeyKind::kString:
      record.*std::get<std::string R::*>(row.member) =
          present ? NodeString(value, row.text_fallback) : std::string(row.text_fallback);
      break;
    case KeyKind::kPath: {
      const std::string text = present ? NodeString(value, "") : std::string();
      // A NUL would silently cut the path short once it reaches the file system.
      if (text.find('\0') != std::string::npos) {
        throw std::runtime_error(std::string("Runner file path '") + row.key + "' contains a NUL byte");
      }
      record.*std::get<std::string R::*>(row.member) = ConfigParser::ResolvePath(context.base_dir, text);
      break;
    }
    case KeyKind::kFloatList:
      record.*std::get<std::vector<float> R::*>(row.member) =
          present ? AsFloatVec(value) : std::vector<float>();
      break;
    case KeyKind::kStringList:
      record.*std::get<std::vector<std::string> R::*>(row.member) =
          present ? AsStringVec(value) : std::vector<std::string>();
      break;
  }
}

// Reads every row of `rows`, in table order, from `block` itself.
template <typename R, std::size_t N>
void ReadKeys(const YAML::Node& block, const KeyRow<R> (&rows)[N], R& record, const SectionContext& context,
              Column column = Column::kWalk) {
  for (const KeyRow<R>& row : rows) ReadRow(block, row, record, context, column);
}

// Reads `rows` from the block `parent[key]`; an absent block reads as an empty one.
template <typename R, std::size_t N>
void ReadBlock(const YAML::Node& parent, const char* key, const KeyRow<R> (&rows)[N], R& record,
               const SectionContext& context, Column column = Column::kWalk) {
  const YAML::Node block = Has(parent, key) ? parent[key] : YAML::Node(YAML::NodeType::Undefined);
  ReadKeys(block, rows, record, context, column);
}

// Reads `rows` from the block `parent[key]` only when that block is present; returns whether it was.
template <typename R, std::size_t N>
bool ReadBlockIfPresent(const YAML::Node& parent, const char* key, const KeyRow<R> (&rows)[N], R& record,
                        const SectionContext& context, Column column = Column::kWalk) {
  if (!Has(parent, key)) return false;
  ReadKeys(parent[key], rows, record, context, column);
  return true;
}

}  // namespace runner_yaml
}  // namespace vopa_core
