/*
 * Checks a lift detector against a model whose logit is the plain sum of its inputs, so expected
 * probabilities can be worked out by hand. An observation is cut to a slice, put in a ring of
 * frames, run through the model, averaged and turned into a probability, which is then held
 * against a threshold, debounced and confirmed by joint velocity. The tests enter that path at
 * three depths: the model input, the probability and the final decision. Calls on one detector
 * share its ring, average, count and latch, so the order of ticks within a test matters. Captured
 * log lines are part of the expected behaviour.
 */
#include "inference/lift_detector.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "inference/onnx_predictor.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::LogCapture;

// lift_sum.onnx: logit = sum of its 6 inputs, i.e. of a ring of 3 frames of 2.
std::shared_ptr<OnnxPredictor> SumModel() {
  auto p = std::make_shared<OnnxPredictor>();
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed load is recorded
  // here and the caller still gets the predictor.
  EXPECT_TRUE(p->LoadModel(std::string(VOPA_TEST_MODELS_DIR) + "/lift_sum.onnx", "cpu"));
  return p;
}

// The slice of 2 values times 3 frames must stay equal to the 6 inputs of lift_sum.onnx. With
// alpha 0.5 each new average is the midpoint of the old one and the logit.
LiftDetectionConfig SmallConfig() {
  LiftDetectionConfig cfg;
  cfg.obs_start_index = 1;
  cfg.obs_nums = 2;
  cfg.history_len = 3;
  cfg.logit_ema_alpha = 0.5f;
  cfg.lift_threshold = 0.8f;
  cfg.lift_debounce = 2;
  cfg.joint_velocity_threshold = 3.0f;
  return cfg;
}

// An observation whose slice [1, 3) is (a, b); the values around it differ.
std::vector<float> Obs(float a, float b) { return {100.0f, a, b, -100.0f}; }

// The test's own copy of the formula, so expected values do not come from the detector.
float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(LiftDetectorTest, CreateValidatesConfigurationWithModel) {
  struct Case {
    std::string name;
    int obs_start, obs_nums, history_len;
    bool ok;
  };
  // In "oversized" each factor fits an int, but 65536 * 65536 = 2^32 does not, so the size has to
  // be checked without 32-bit overflow.
  const std::vector<Case> cases = {
      {"valid", 1, 2, 3, true},
      {"no_values", 1, 0, 3, false},
      {"no_history", 1, 2, 0, false},
      {"negative_start", -1, 2, 3, false},
      {"oversized", 0, 1 << 16, 1 << 16, false},
      {"start_near_int_max", INT_MAX, 2, 3, true},  // valid, but never gets a slice
  };
  auto model = SumModel();
  for (const auto& c : cases) {
    LiftDetectionConfig cfg = SmallConfig();
    cfg.obs_start_index = c.obs_start;
    cfg.obs_nums = c.obs_nums;
    cfg.history_len = c.history_len;
    LogCapture log;
    auto d = LiftDetector::Create(model, cfg, 0);
    EXPECT_EQ(d != nullptr, c.ok) << c.name;
    const std::string invalid = "[LiftDetector] Invalid cfg (obs_start=" + std::to_string(c.obs_start) +
                                ", obs_nums=" + std::to_string(c.obs_nums) +
                                ", history_len=" + std::to_string(c.history_len) + ")";
    // Checked both ways: a rejected case must log the error with its own numbers, and an accepted
    // one must not.
    EXPECT_EQ(log.Has(invalid, spdlog::level::err), !c.ok) << c.name;
  }
}

// A debounce of 0 is corrected, not rejected. The creation line already shows the corrected 1, and
// the threshold rounded to two decimals (0.756 becomes 0.76).
TEST(LiftDetectorTest, CreateLogsSettingsAndFixesDebounce) {
  LogCapture log;
  LiftDetectionConfig cfg = SmallConfig();
  cfg.lift_debounce = 0;
  cfg.lift_threshold = 0.756f;
  auto d = LiftDetector::Create(SumModel(), cfg, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(log.Has("[LiftDetector] Non-positive lift_debounce=0, treated as 1", spdlog::level::warn));
  EXPECT_TRUE(
      log.Has("[LiftDetector] Created (obs_start=1, obs_nums=2, history_len=3, threshold=0.76, debounce=1)",
              spdlog::level::info));
  EXPECT_EQ(d->Config().lift_debounce, 1);
}

// With a null model the passed configuration is replaced by the defaults, so obs_nums = -3, which
// fails creation when there is a model, does no harm here.
TEST(LiftDetectorTest, WithoutModelUsesDefaultsAndNeverReportsLift) {
  LiftDetectionConfig invalid = SmallConfig();
  invalid.obs_nums = -3;
  LogCapture log;
  auto d = LiftDetector::Create(nullptr, invalid, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(log.Has(
      "[LiftDetector] Created (obs_start=44, obs_nums=75, history_len=10, threshold=0.80, debounce=5)",
      spdlog::level::info));
  EXPECT_EQ(d->Config().obs_nums, 75);
  // 200 values reach past the default slice end of 44 + 75 = 119, so the false results below are
  // not due to a short observation.
  std::vector<float> obs(200, 50.0f);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(d->DetectByModel(obs, i, {}));
}

TEST(LiftDetectorTest, RingIsSeededAndReturnsOldestFirst) {
  auto d = LiftDetector::Create(SumModel(), SmallConfig(), 0);
  ASSERT_NE(d, nullptr);
  // The input is returned by value: what a caller holds does not change with
  // later ticks.
  const std::vector<float>& first = d->BuildModelInput(Obs(1, 2));
  EXPECT_EQ(first, (std::vector<float>{1, 2, 1, 2, 1, 2}));
  const std::vector<std::pair<std::vector<float>, std::vector<float>>> ticks = {
      {Obs(3, 4), {1, 2, 1, 2, 3, 4}},
      {Obs(5, 6), {1, 2, 3, 4, 5, 6}},
      {Obs(7, 8), {3, 4, 5, 6, 7, 8}},
      {Obs(9, 10), {5, 6, 7, 8, 9, 10}},
  };
  for (const auto& [obs, want] : ticks) EXPECT_EQ(d->BuildModelInput(obs), want);
  // Binding the returned temporary to a const reference extends its lifetime to the end of the
  // test. Had a reference to a reused buffer been returned, this would now see the later frames.
  EXPECT_EQ(first, (std::vector<float>{1, 2, 1, 2, 1, 2}));
}

TEST(LiftDetectorTest, PredictIgnoresFirstLogitThenAverages) {
  auto d = LiftDetector::Create(SumModel(), SmallConfig(), 0);
  ASSERT_NE(d, nullptr);
  // Slices (a, b) with logit = sum of the ring; the test keeps its own ring.
  const std::vector<std::pair<float, float>> slices = {{5, 5}, {1, -1}, {0.5f, 0.25f}, {-2, 0}, {3, 3}};
  // One sum per frame is enough, and slot order does not matter, because the model only adds
  // everything up.
  std::vector<float> ring;
  float ema = -10.0f;
  for (size_t i = 0; i < slices.size(); ++i) {
    const auto [a, b] = slices[i];
    if (ring.empty()) ring = {a + b, a + b, a + b};
    ring[i % 3] = a + b;
    const float logit = ring[0] + ring[1] + ring[2];
    const float p = d->Predict(Obs(a, b));
    // Tick 0 leaves the average at its start value of -10. Tick 1 has ring sums 10, 0, 10, so
    // logit 20 and average 5; tick 2 has 10, 0, 0.75, so logit 10.75 and average 7.875.
    if (i > 0) ema = 0.5f * logit + (1.0f - 0.5f) * ema;
    EXPECT_NEAR(p, Sigmoid(ema), 1e-6f) << "tick " << i;
  }
  // The first probability is that of -10, whatever the model said (30 here).
  auto fresh = LiftDetector::Create(SumModel(), SmallConfig(), 0);
  // The tolerance is tighter than above because 1e-6 would be about 2% of so small a value.
  EXPECT_NEAR(fresh->Predict(Obs(5, 5)), 4.5398e-5f, 1e-8f);
}

struct DetectCase {
  std::string name;
  int debounce;
  std::vector<float> velocities;
  std::vector<bool> expected;  // one per tick with a high logit
};

// With debounce 2, tick 0 stays at -10, tick 1 (average 10) counts 1 and tick 2 (average 20)
// counts 2; then -4.0 confirms, since its magnitude exceeds 3.0. A magnitude of exactly 3.0 does
// not confirm, and NaN entries neither confirm nor block another joint.
TEST(LiftDetectorTest, DebounceAndJointVelocityConfirmation) {
  // After the ignored first output, slices of sum 10 give a ring logit of 30;
  // with alpha 0.5 the average crosses 0.8 (logit 1.39) on the 2nd averaged
  // tick: -10 -> 10 -> 20 -> ...
  const std::vector<DetectCase> cases = {
      {"confirmed_after_debounce", 2, {0.1f, -4.0f}, {false, false, true, true, true}},
      {"debounce_one", 1, {5.0f}, {false, true, true}},
      {"empty_velocities_confirm", 3, {}, {false, false, false, true, true}},
      {"velocity_equal_to_threshold_restarts", 2, {3.0f, -3.0f}, {false, false, false, false, false, false}},
      {"nan_velocities_skipped", 1, {NAN, 2.0f}, {false, false, false}},
      {"nan_next_to_fast_joint", 1, {NAN, -3.5f}, {false, true}},
  };
  for (const auto& c : cases) {
    LiftDetectionConfig cfg = SmallConfig();
    cfg.lift_debounce = c.debounce;
    auto d = LiftDetector::Create(SumModel(), cfg, 0);
    ASSERT_NE(d, nullptr);
    LogCapture log;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(d->DetectByModel(Obs(4, 6), static_cast<int>(i), c.velocities), c.expected[i])
          << c.name << " tick " << i;
    }
    // The last tick tells whether the case fired at all, because a reported lift stays reported.
    const bool fired = c.expected.back();
    // One line although several ticks return true: the later ones come from the latch. The count
    // is 0 when velocity refuses the lift, even though the probability was high for long enough.
    EXPECT_EQ(log.CountContaining("[LiftDetector] Model triggered (prob="), fired ? 1u : 0u) << c.name;
    // Without velocities there is nothing to check against, so the lift is reported on the model's
    // word alone, with a warning.
    if (fired && c.velocities.empty()) {
      EXPECT_TRUE(
          log.Has("[LiftDetector] Invalid joint velocity, skipping velocity recheck", spdlog::level::warn));
    }
    if (fired && !c.velocities.empty()) {
      EXPECT_TRUE(log.HasContaining("[LiftDetector] Lift confirmed by joint velocity (max_velocity="))
          << c.name;
    }
  }
}

// The first model output is ignored, so the probability is that of -10 and not of the ring's -30.
// One tick at exactly the threshold has to be enough, which a strict comparison would fail.
TEST(LiftDetectorTest, ProbabilityEqualToThresholdCounts) {
  LiftDetectionConfig cfg = SmallConfig();
  cfg.lift_debounce = 1;
  cfg.lift_threshold = 1.0f / (1.0f + std::exp(10.0f));  // the first tick's probability
  auto d = LiftDetector::Create(SumModel(), cfg, 0);
  EXPECT_TRUE(d->DetectByModel(Obs(-5, -5), 0, {}));
}

TEST(LiftDetectorTest, LatchedDetectorKeepsReportingWithoutRunningTheModel) {
  LiftDetectionConfig cfg = SmallConfig();
  cfg.lift_debounce = 1;
  auto model = SumModel();
  auto d = LiftDetector::Create(model, cfg, 0);
  // This tick only uses up the ignored first output; the next one raises the average to 10 and
  // latches.
  d->DetectByModel(Obs(4, 6), 0, {9.0f});
  ASSERT_TRUE(d->DetectByModel(Obs(4, 6), 1, {9.0f}));
  EXPECT_TRUE(d->IsLatched());
  LogCapture log;
  model->ReleaseModel();  // a model call now would log an error
  for (int i = 0; i < 10; ++i) {
    // Low logits, resting joints and even an empty observation change nothing: the latch is
    // consulted before any of them, or a warning would show up in the log.
    EXPECT_TRUE(d->DetectByModel(Obs(-50, -50), i, {0.0f}));
    EXPECT_TRUE(d->DetectByModel({}, i, {}));
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST(LiftDetectorTest, ShortObservationAndEmptyOutputGiveZeroWithThrottledWarnings) {
  auto model = SumModel();
  LiftDetectionConfig cfg = SmallConfig();
  cfg.lift_debounce = 1;
  cfg.lift_threshold = 0.0f;  // every evaluated tick would count
  auto d = LiftDetector::Create(model, cfg, 0);
  LogCapture log;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(d->Predict({1.0f, 2.0f}), 0.0f);  // needs 3 values
  }
  EXPECT_EQ(log.CountContaining("[LiftDetector] Obs size 2 < 3, skip", spdlog::level::warn), 1u);
  // The ring was not touched: the first full slice seeds it.
  EXPECT_EQ(d->BuildModelInput(Obs(1, 1)), (std::vector<float>{1, 1, 1, 1, 1, 1}));

  // The detector shares this predictor, so releasing the model here makes its next runs come back
  // empty.
  model->ReleaseModel();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(d->Predict(Obs(1, 1)), 0.0f);
  EXPECT_EQ(log.CountContaining("[LiftDetector] Empty model output, skip", spdlog::level::warn), 1u);
}

// If the short tick left the count at 1, tick 3 would already be the second hit and report a lift.
TEST(LiftDetectorTest, SkippedTickRestartsTheDebounceCount) {
  LiftDetectionConfig cfg = SmallConfig();
  cfg.lift_debounce = 2;
  auto d = LiftDetector::Create(SumModel(), cfg, 0);
  EXPECT_FALSE(d->DetectByModel(Obs(4, 6), 0, {9.0f}));  // ignored first output
  EXPECT_FALSE(d->DetectByModel(Obs(4, 6), 1, {9.0f}));  // count 1
  EXPECT_FALSE(d->DetectByModel({0.0f}, 2, {9.0f}));     // short: probability 0, count 0
  EXPECT_FALSE(d->DetectByModel(Obs(4, 6), 3, {9.0f}));  // count 1
  EXPECT_TRUE(d->DetectByModel(Obs(4, 6), 4, {9.0f}));   // count 2
}

TEST(LiftDetectorTest, NonFiniteLogitsAreSkipped) {
  LiftDetectionConfig cfg = SmallConfig();
  auto d = LiftDetector::Create(SumModel(), cfg, 0);
  LogCapture log;
  d->Predict(Obs(1, 1));                   // ignored first output, ring = 2, 2, 2
  const float p1 = d->Predict(Obs(1, 1));  // logit 6
  // The average goes from -10 to 3 - 5 = -2.
  float ema = 0.5f * 6.0f + 0.5f * -10.0f;
  EXPECT_NEAR(p1, Sigmoid(ema), 1e-6f);
  // A NaN slice stays in the ring for three ticks; those ticks are skipped.
  EXPECT_EQ(d->Predict(Obs(NAN, 1)), 0.0f);
  EXPECT_EQ(d->Predict(Obs(1, 1)), 0.0f);
  EXPECT_EQ(d->Predict(Obs(1, 1)), 0.0f);
  EXPECT_EQ(log.CountContaining("Non-finite model output"), 1u);
  // The average was left alone during the skipped ticks and goes on from -2 to 3 - 1 = 2. Had a
  // NaN been averaged in, every later value would be NaN as well.
  const float p2 = d->Predict(Obs(1, 1));  // ring back to 2, 2, 2
  ema = 0.5f * 6.0f + 0.5f * ema;
  EXPECT_NEAR(p2, Sigmoid(ema), 1e-6f);
  EXPECT_TRUE(std::isfinite(p2));
}

TEST(LiftDetectorTest, SliceBoundDoesNotOverflow) {
  LiftDetectionConfig cfg = SmallConfig();
  // The slice end is INT_MAX - 1 + 2 = 2147483648, one more than an int holds. Wrapped to a
  // negative number it would make 8 values look long enough; the logged bound shows the full sum.
  cfg.obs_start_index = INT_MAX - 1;
  auto d = LiftDetector::Create(SumModel(), cfg, 0);
  ASSERT_NE(d, nullptr);
  LogCapture log;
  EXPECT_EQ(d->Predict(std::vector<float>(8, 1.0f)), 0.0f);
  EXPECT_TRUE(log.HasContaining("[LiftDetector] Obs size 8 < 2147483648, skip"));
  EXPECT_FALSE(d->DetectByModel(std::vector<float>(8, 1.0f), 0, {}));
}

TEST(LiftDetectorTest, ModelRefusingTheInputYieldsNoLift) {
  // The two-input model refuses the single-input call: empty output, no lift.
  auto model = std::make_shared<OnnxPredictor>();
  // Loading succeeds; the mismatch only shows when the model is run with one input.
  ASSERT_TRUE(model->LoadModel(std::string(VOPA_TEST_MODELS_DIR) + "/dual_concat.onnx", "cpu"));
  LiftDetectionConfig cfg = SmallConfig();
  cfg.lift_debounce = 1;
  cfg.lift_threshold = 0.0f;
  auto d = LiftDetector::Create(model, cfg, 0);
  LogCapture log;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->Predict(Obs(4, 6)), 0.0f);
  // The detector throttles its own warning to one for the five failed ticks.
  EXPECT_EQ(log.CountContaining("Empty model output, skip"), 1u);
  EXPECT_EQ(log.CountContaining("[ONNX] Inference failed"), 5u);  // the predictor reports each of a short run
}

}  // namespace
}  // namespace vopa_core
