/*
 * Checks the log throttles and the vector read with a fallback. Two helpers replay numbered events
 * through the throttle that keeps a caller-owned counter and the one that works from a running
 * count, so that both can be compared with the same expected lists.
 */
#include "core/tick_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vopa_core {
namespace {

// The numbers (1 for the first) of the events among the first `events` that a
// throttle lets through.
std::vector<int> LoggedByCounter(int n, int events) {
  std::vector<int> logged;
  // Must outlive the loop: the throttle's only memory between events is this counter, and starting
  // at zero lets event 1 through.
  int counter = 0;
  for (int e = 1; e <= events; ++e) {
    if (EveryNth(counter, n)) logged.push_back(e);
  }
  return logged;
}

std::vector<int> LoggedByCount(uint64_t n, LogRhythm rhythm, int events) {
  std::vector<int> logged;
  // The count includes the current event, so it starts at 1, not 0.
  for (int e = 1; e <= events; ++e) {
    if (EveryNthCount(static_cast<uint64_t>(e), n, rhythm)) logged.push_back(e);
  }
  return logged;
}

TEST(LogThrottleTest, LogsTheFirstEventAndEveryNthInEachRhythm) {
  struct Case {
    int n;
    std::vector<int> after_first;
    std::vector<int> from_start;
  };
  // For n = 3, kAfterFirst steps by n from event 1 (1, 4, 7), while kFromStart passes event 1 and
  // then the multiples of n (3, 6, 9). An n of 0 behaves like 1 and passes every event.
  for (const Case& c :
       std::vector<Case>{{3, {1, 4, 7, 10}, {1, 3, 6, 9}},
                         {5, {1, 6}, {1, 5, 10}},
                         {2, {1, 3, 5, 7, 9}, {1, 2, 4, 6, 8, 10}},
                         {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                         {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(LoggedByCounter(c.n, 10), c.after_first);
    EXPECT_EQ(LoggedByCount(static_cast<uint64_t>(c.n), LogRhythm::kAfterFirst, 10), c.after_first);
    EXPECT_EQ(LoggedByCount(static_cast<uint64_t>(c.n), LogRhythm::kFromStart, 10), c.from_start);
  }
  // Over a long run the counter and the count keep the same rhythm.
  EXPECT_EQ(LoggedByCounter(kLogEvery, 3 * kLogEvery + 1),
            LoggedByCount(kLogEvery, LogRhythm::kAfterFirst, 3 * kLogEvery + 1));
  // Pins the actual events, since the comparison above would also hold if both throttles were
  // wrong alike.
  EXPECT_EQ(LoggedByCounter(kLogEvery, 3 * kLogEvery + 1),
            (std::vector<int>{1, kLogEvery + 1, 2 * kLogEvery + 1, 3 * kLogEvery + 1}));
}

TEST(LogThrottleTest, CounterStaysBelowNSoItNeverOverflows) {
  int counter = 0;
  for (int e = 0; e < 1000; ++e) {
    EveryNth(counter, 7);
    ASSERT_GE(counter, 0);
    ASSERT_LT(counter, 7);
  }
  // A count past the range of int keeps its rhythm.
  const uint64_t big = uint64_t{1} << 40;
  // The count is 1 modulo 100, like events 1 and 101, so it passes; the next one does not.
  EXPECT_TRUE(EveryNthCount(big * 100 + 1, 100));
  EXPECT_FALSE(EveryNthCount(big * 100 + 2, 100));
  EXPECT_TRUE(EveryNthCount(big * 100, 100, LogRhythm::kFromStart));
}

TEST(ValueOrTest, ReadsTheEntryOrTheFallbackPastTheEnd) {
  const std::vector<float> values = {0.5f, -1.0f};
  EXPECT_EQ(ValueOr(values, 0, 9.0f), 0.5f);
  EXPECT_EQ(ValueOr(values, 1, 9.0f), -1.0f);
  EXPECT_EQ(ValueOr(values, 2, 9.0f), 9.0f);
  EXPECT_EQ(ValueOr({}, 0, 3.0f), 3.0f);
  // The largest index: a bounds check that added 1 to it would wrap to 0 and read outside the
  // vector.
  EXPECT_EQ(ValueOr(values, static_cast<std::size_t>(-1), 4.0f), 4.0f);
}

}  // namespace
}  // namespace vopa_core
