// The bounds every runner holds the numbers of its record to, where it takes
// the record (Configure), so a record built in code meets the same bounds as
// one read from a runner file.
//
// A runner lists the numbers it uses as rows, one per key, and calls
// CheckRecord once:
//   CheckRecord("[QuadStand]", {Period("dt", &config_.dt, 0.002f),
//                               Gains("kps", &kps_, kFallbackKp),
//                               Joints("action_seq", &config_.action_seq)});
// A value outside its bound logs an error line naming the key and the value
// and is replaced in place by the row's fallback; an empty joint list has no
// safe replacement, so CheckRecord answers false and the runner stages
// nothing. Called off the tick path only.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace vopa_core {

struct RecordCheck {
  enum class Rule : unsigned char {
    kPeriod,       // a period or duration: finite and above 0
    kNonNegative,  // a gain, a blend window, a phase that may be skipped: finite and at least 0
    kCount,        // a tick count: at least 1
    kGainList,     // every entry a finite value of at least 0
    kJointList,    // at least one name
  };

  const char* key;
  Rule rule;
  float* number = nullptr;
  int* count = nullptr;
  std::vector<float>* list = nullptr;
  const std::vector<std::string>* names = nullptr;
  float fallback = 0.0f;
  // A gain list's fallback when it is another (already checked) number of
  // the record, e.g. default_kp for kps.
  const float* fallback_from = nullptr;
  int count_fallback = 1;
};

RecordCheck Period(const char* key, float* value, float fallback);
RecordCheck NonNegative(const char* key, float* value, float fallback);
RecordCheck Count(const char* key, int* value, int fallback);
RecordCheck Gains(const char* key, std::vector<float>* values, float fallback);
RecordCheck Gains(const char* key, std::vector<float>* values, const float* fallback);
RecordCheck Joints(const char* key, const std::vector<std::string>* names);

// Applies the rows in order (so a row may fall back to a number an earlier
// row checked); false when a joint list is empty.
bool CheckRecord(const char* tag, std::initializer_list<RecordCheck> rows);

}  // namespace vopa_core
