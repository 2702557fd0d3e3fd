/*
 * Checks an observation buffer writer with small hand-computed vectors, then the layout check that
 * names slots which don't fit. The writer works on the caller's vector, so the tests read results
 * straight from obs, and its misfit count only accumulates across calls.
 */
#include "locomotion/observation_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

TEST(ObservationWriterTest, WritesInsideAndDropsEverythingElse) {
  std::vector<float> obs(6, 7.0f);
  ObservationWriter w(obs);
  EXPECT_EQ(obs, std::vector<float>(6, 0.0f));
  w.Put(0, {1.0f, 2.0f, 3.0f}, 2.0f);
  w.Put(2, {9.0f});  // later slots overwrite
  EXPECT_EQ(w.misfits(), 0u);
  w.Put(4, {5.0f, 6.0f, 7.0f});   // one entry past the end
  w.Put(-2, {1.0f, 1.0f, 4.0f});  // two before the start
  EXPECT_EQ(w.misfits(), 3u);
  const float tail[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  w.PutTail(3, tail, 4);  // stops at the end quietly
  EXPECT_EQ(w.misfits(), 3u);
  // Both entries count, including the one that would land on index 0, so slot 0 keeps its earlier
  // value.
  w.PutTail(-1, tail, 2);  // a negative start is a misfit
  EXPECT_EQ(w.misfits(), 5u);
  // Slot 0 holds the 4 from the write at -2, slot 1 holds 2 * 2, and the tail replaced the 5 and 6
  // in slots 4 and 5.
  EXPECT_EQ(obs, (std::vector<float>{4.0f, 4.0f, 9.0f, 1.5f, 2.5f, 3.5f}));

  std::vector<float> none;
  ObservationWriter empty(none);
  empty.Put(0, {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(empty.misfits(), 3u);
}

TEST(ObservationWriterTest, ClipBoundsEveryEntryAndNaNBecomesTheUpperBound) {
  std::vector<float> obs(4);
  ObservationWriter w(obs);
  w.Put(0, {25.0f, -25.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f});
  w.Clip(18.0f);
  EXPECT_EQ(obs, (std::vector<float>{18.0f, -18.0f, 18.0f, 3.0f}));
}

TEST(ObservationWriterTest, LayoutCheckNamesEverySlotThatDoesNotFit) {
  testing::LogCapture log;
  EXPECT_TRUE(SlotFits(0, 6, 6));
  EXPECT_TRUE(SlotFits(6, 0, 6));
  EXPECT_FALSE(SlotFits(4, 3, 6));
  EXPECT_FALSE(SlotFits(-1, 1, 6));
  // An empty slot may start at the end, 6, but not beyond it.
  EXPECT_FALSE(SlotFits(7, 0, 6));
  EXPECT_EQ(CheckObservationLayout("[T]", {{"omega", 0, 3}, {"command", 5, 3}, {"pos", -2, 1}}, 6), 2u);
  EXPECT_EQ(log.CountContaining("[T] Observation slot"), 2u);
  EXPECT_TRUE(
      log.Has("[T] Observation slot command at index 5 with 3 values does not fit the 6 observation values"));
}

}  // namespace
}  // namespace vopa_core
