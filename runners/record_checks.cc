/*
 * Repairs a runner's configured numbers in place through pointers. The small builder functions
 * pair a key and a rule with the address of the caller's value, and the rule decides which pointer
 * of the row is followed. CheckRecord walks the rows in order and hands each to the check for its
 * rule. Rows own nothing, so the values they point at must outlive the call.
 */
#include "runners/record_checks.h"

#include <spdlog/spdlog.h>

#include <cmath>

namespace vopa_core {
namespace {

using Rule = RecordCheck::Rule;

bool Meets(Rule rule, float value) {
  // NaN would fail either comparison below anyway; this test is what stops positive infinity.
  if (!std::isfinite(value)) return false;
  return rule == Rule::kPeriod ? value > 0.0f : value >= 0.0f;
}

const char* Bound(Rule rule) {
  return rule == Rule::kPeriod ? "must be a finite value above 0" : "must be a finite value of at least 0";
}

void CheckNumber(const char* tag, const RecordCheck& row) {
  float& value = *row.number;
  if (Meets(row.rule, value)) return;
  spdlog::error("{} {} = {} {}; using {}", tag, row.key, value, Bound(row.rule), row.fallback);
  // The fallback is stored without being tested itself, so a caller must pass one that meets the
  // rule.
  value = row.fallback;
}

void CheckCount(const char* tag, const RecordCheck& row) {
  int& value = *row.count;
  if (value >= 1) return;
  spdlog::error("{} {} = {} must be at least 1; using {}", tag, row.key, value, row.count_fallback);
  value = row.count_fallback;
}

void CheckGainList(const char* tag, const RecordCheck& row) {
  // Read when the row is applied, not when it is built: if an earlier row has just reset
  // default_kp from -1, bad kps entries receive the reset value.
  const float fallback = row.fallback_from != nullptr ? *row.fallback_from : row.fallback;
  std::vector<float>& gains = *row.list;
  // Only entries are replaced and the length is kept: with fallback 250, {100, NaN, -1} becomes
  // {100, 250, 250}, and an empty list stays empty.
  for (std::size_t i = 0; i < gains.size(); ++i) {
    if (Meets(Rule::kNonNegative, gains[i])) continue;
    spdlog::error("{} {}[{}] = {} {}; using {}", tag, row.key, i, gains[i], Bound(Rule::kNonNegative),
                  fallback);
    gains[i] = fallback;
  }
}

RecordCheck NumberRow(const char* key, Rule rule, float* value, float fallback) {
  RecordCheck row{key, rule};
  row.number = value;
  row.fallback = fallback;
  return row;
}

}  // namespace

RecordCheck Period(const char* key, float* value, float fallback) {
  return NumberRow(key, Rule::kPeriod, value, fallback);
}

RecordCheck NonNegative(const char* key, float* value, float fallback) {
  return NumberRow(key, Rule::kNonNegative, value, fallback);
}

RecordCheck Count(const char* key, int* value, int fallback) {
  RecordCheck row{key, Rule::kCount};
  row.count = value;
  row.count_fallback = fallback;
  return row;
}

RecordCheck Gains(const char* key, std::vector<float>* values, float fallback) {
  RecordCheck row{key, Rule::kGainList};
  row.list = values;
  row.fallback = fallback;
  return row;
}

RecordCheck Gains(const char* key, std::vector<float>* values, const float* fallback) {
  // The 0 goes unused while fallback_from is non-null.
  RecordCheck row = Gains(key, values, 0.0f);
  row.fallback_from = fallback;
  return row;
}

RecordCheck Joints(const char* key, const std::vector<std::string>* names) {
  RecordCheck row{key, Rule::kJointList};
  row.names = names;
  return row;
}

bool CheckRecord(const char* tag, std::initializer_list<RecordCheck> rows) {
  bool joints_listed = true;
  for (const RecordCheck& row : rows) {
    switch (row.rule) {
      case Rule::kPeriod:
      case Rule::kNonNegative:
        CheckNumber(tag, row);
        break;
      case Rule::kCount:
        CheckCount(tag, row);
        break;
      case Rule::kGainList:
        CheckGainList(tag, row);
        break;
      case Rule::kJointList:
        if (row.names->empty()) {
          spdlog::error("{} {} is empty: no joint to command; nothing will be staged", tag, row.key);
          // No early return, so later rows are still checked and repaired.
          joints_listed = false;
        }
        break;
    }
  }
  return joints_listed;
}

}  // namespace vopa_core
