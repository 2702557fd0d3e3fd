/*
 * Turns a stream of observations into a latched yes-or-no lift decision. Each call cuts one slice
 * out of the observation, stores it in a ring of recent slices and hands the ring, unrolled oldest
 * first, to the predictor. The first output value is smoothed as a logit and turned into a
 * probability; a long enough run of high probabilities, confirmed by joint speed, sets the latch.
 * Ring, average and run length carry over between calls, so the detector expects one call per tick
 * in time order.
 */
#include "inference/lift_detector.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/tick_helpers.h"

namespace vopa_core {

std::unique_ptr<LiftDetector> LiftDetector::Create(std::shared_ptr<PredictorInterface> predictor,
                                                   const LiftDetectionConfig& config, int /*horizon*/) {
  // Stays at the defaults when there is no predictor: the caller's config is then neither checked
  // nor used, and a detector is still returned.
  LiftDetectionConfig cfg;
  if (predictor) {
    // Widened before the multiplication: 100,000 x 100,000 gives 10,000,000,000, which 32 bits
    // cannot hold, and the bound below needs the true product.
    const int64_t input_size = static_cast<int64_t>(config.history_len) * config.obs_nums;
    // The size bound keeps a mistyped history length from allocating gigabytes.
    if (config.obs_nums < 1 || config.history_len < 1 || config.obs_start_index < 0 ||
        input_size > kMaxModelInput) {
      spdlog::error("[LiftDetector] Invalid cfg (obs_start={}, obs_nums={}, history_len={})",
                    config.obs_start_index, config.obs_nums, config.history_len);
      return nullptr;
    }
    cfg = config;
    // With a debounce of 0 the run-length test in DetectByModel would pass even at a count of 0,
    // leaving the decision to joint speed alone.
    if (cfg.lift_debounce < 1) {
      spdlog::warn("[LiftDetector] Non-positive lift_debounce={}, treated as 1", cfg.lift_debounce);
      cfg.lift_debounce = 1;
    }
  }
  auto detector = std::make_unique<LiftDetector>(CreateKey{}, std::move(predictor), cfg);
  spdlog::info(
      "[LiftDetector] Created (obs_start={}, obs_nums={}, history_len={}, threshold={:.2f}, debounce={})",
      cfg.obs_start_index, cfg.obs_nums, cfg.history_len, cfg.lift_threshold, cfg.lift_debounce);
  return detector;
}

// An empty result means the detector can run. The null check comes first because the later checks
// call the model. Example: start 10 and 5 values end at 15, so a 14-value observation is refused
// and a 15-value one fits.
std::string LiftDetector::WhyItCannotRun(const PredictorInterface* model, const LiftDetectionConfig& config,
                                         std::size_t obs_size) {
  if (model == nullptr || !model->IsLoaded()) return "no model is loaded";
  const int64_t end = static_cast<int64_t>(config.obs_start_index) + config.obs_nums;
  if (config.obs_start_index < 0 || config.obs_nums < 1 || end > static_cast<int64_t>(obs_size)) {
    return fmt::format(
        "its slice of obs_nums={} values from obs_start_index={} does not fit the {}-value lift observation",
        config.obs_nums, config.obs_start_index, obs_size);
  }
  if (model->NumInputs() != 1) return fmt::format("its model has {} inputs, not 1", model->NumInputs());
  const int64_t expected = static_cast<int64_t>(std::max(config.history_len, 0)) * config.obs_nums;
  const int64_t declared = DeclaredValues(model->InputShape(0), kMaxModelInput);
  // A declared size of zero or less is not compared, so such a model passes this check.
  if (declared > 0 && declared != expected) {
    return fmt::format("its model takes {} values, not history_len={} x obs_nums={}", declared,
                       config.history_len, config.obs_nums);
  }
  return {};
}

LiftDetector::LiftDetector(CreateKey, std::shared_ptr<PredictorInterface> predictor,
                           const LiftDetectionConfig& config)
    : predictor_(std::move(predictor)), cfg_(config) {
  // Without a model the defaults are used unvalidated; keep the buffers sane.
  const size_t frames = static_cast<size_t>(std::max(cfg_.history_len, 1));
  const size_t frame = static_cast<size_t>(std::max(cfg_.obs_nums, 1));
  history_.assign(frames * frame, 0.0f);
  model_input_.assign(history_.size(), 0.0f);
  model_output_.reserve(16);
}

bool LiftDetector::HasSlice(const std::vector<float>& obs) const {
  const int64_t end = static_cast<int64_t>(cfg_.obs_start_index) + cfg_.obs_nums;
  return cfg_.obs_start_index >= 0 && cfg_.obs_nums >= 1 && static_cast<int64_t>(obs.size()) >= end;
}

// Advances the ring just as Predict does: using both for one observation stores its slice twice.
std::vector<float> LiftDetector::BuildModelInput(const std::vector<float>& obs) {
  FillModelInput(obs);
  return model_input_;
}

void LiftDetector::FillModelInput(const std::vector<float>& obs) {
  const size_t frame = static_cast<size_t>(std::max(cfg_.obs_nums, 1));
  const size_t frames = history_.size() / frame;
  if (HasSlice(obs)) {
    const float* slice = obs.data() + cfg_.obs_start_index;
    // The first slice fills every slot, so the model starts from a steady history instead of
    // zeros.
    if (!history_seeded_) {
      for (size_t k = 0; k < frames; ++k) std::memcpy(&history_[k * frame], slice, frame * sizeof(float));
      history_seeded_ = true;
    }
    std::memcpy(&history_[static_cast<size_t>(write_index_) * frame], slice, frame * sizeof(float));
    write_index_ = static_cast<int32_t>((static_cast<size_t>(write_index_) + 1) % frames);
  }
  // Oldest first: the slot written next holds the oldest slice.
  const size_t head = static_cast<size_t>(write_index_) * frame;
  // Example with 3 slots of 2 values after slices A, B, C, D: the ring holds D B C and head is 2,
  // so 4 values (B C) are copied first, then 2 (D).
  std::memcpy(model_input_.data(), history_.data() + head, (history_.size() - head) * sizeof(float));
  std::memcpy(model_input_.data() + (history_.size() - head), history_.data(), head * sizeof(float));
}

// Each skipped tick returns 0 and leaves the average as it was; DetectByModel takes that 0 like
// any other probability.
float LiftDetector::Predict(const std::vector<float>& obs) {
  if (!HasSlice(obs)) {
    if (EveryNth(short_obs_warnings_, kLogEvery)) {
      spdlog::warn("[LiftDetector] Obs size {} < {}, skip", obs.size(),
                   static_cast<int64_t>(cfg_.obs_start_index) + cfg_.obs_nums);
    }
    return 0.0f;
  }
  FillModelInput(obs);
  // A predictor that refuses the call leaves the output untouched: clear it so
  // a stale logit is never taken for this tick's.
  model_output_.clear();
  if (predictor_) predictor_->Predict(model_input_, model_output_);
  if (model_output_.empty()) {
    if (EveryNth(empty_output_warnings_, kLogEvery)) spdlog::warn("[LiftDetector] Empty model output, skip");
    return 0.0f;
  }
  const float x = model_output_[0];
  if (!ema_armed_) {
    // The first output is ignored: the average starts from a confident "no".
    ema_armed_ = true;
    ema_logit_ = -10.0f;
  } else {
    // Example: alpha 0.5, output 10 and average -10 give 0, a probability of 0.5.
    const float next = cfg_.logit_ema_alpha * x + (1.0f - cfg_.logit_ema_alpha) * ema_logit_;
    if (!std::isfinite(next)) {
      // One bad output would otherwise keep the average non-finite forever.
      if (EveryNth(non_finite_warnings_, kLogEvery)) {
        spdlog::warn("[LiftDetector] Non-finite model output {}, skip", x);
      }
      return 0.0f;
    }
    ema_logit_ = next;
  }
  return 1.0f / (1.0f + std::exp(-ema_logit_));
}

bool LiftDetector::DetectByModel(const std::vector<float>& obs, int64_t /*step*/,
                                 const std::vector<float>& joint_velocities) {
  // Once latched, the model no longer runs and the ring and average stand still.
  if (latched_) return true;
  if (!predictor_) return false;
  const float p = Predict(obs);
  if (p >= cfg_.lift_threshold) {
    if (consecutive_ < INT32_MAX) ++consecutive_;
  } else {
    consecutive_ = 0;
  }
  if (consecutive_ < cfg_.lift_debounce) return false;
  if (ConfirmLiftByJointVelocity(joint_velocities)) {
    latched_ = true;
    spdlog::info("[LiftDetector] Model triggered (prob={:.3f}, consec={})", p, consecutive_);
    return true;
  }
  // Joint speed did not confirm, so a full new run is needed before it is checked again.
  consecutive_ = 0;
  return false;
}

// An empty list counts as confirmation, leaving the model's verdict to stand. Otherwise the
// largest absolute speed must exceed the threshold; equality is not enough. NaN entries are
// ignored.
bool LiftDetector::ConfirmLiftByJointVelocity(const std::vector<float>& joint_velocities) const {
  if (joint_velocities.empty()) {
    spdlog::warn("[LiftDetector] Invalid joint velocity, skipping velocity recheck");
    return true;
  }
  float m = 0.0f;
  for (float v : joint_velocities) {
    if (std::isnan(v)) continue;
    m = std::max(m, std::fabs(v));
  }
  if (m > cfg_.joint_velocity_threshold) {
    spdlog::warn("[LiftDetector] Lift confirmed by joint velocity (max_velocity={:.3f}, threshold={:.3f})", m,
                 cfg_.joint_velocity_threshold);
    return true;
  }
  return false;
}

}  // namespace vopa_core
