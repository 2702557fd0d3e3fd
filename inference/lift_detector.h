// LiftDetector: decides from a learned model whether the robot was picked up.
//
// Every control tick on which the runner base evaluates lift it hands over the
// lift observation and the joint speeds. The detector keeps a ring of
// observation slices, runs its model on the ring (oldest slice first), smooths
// the model's logit with an exponential moving average, requires the resulting
// probability to stay at or above the threshold for `lift_debounce`
// consecutive ticks, confirms with the joint speeds and then latches: once a
// lift is reported, every later call reports it too, so the lift protection's
// ramp can run to its end.
//
// Owned by the runner base (single ownership); the model is shared with it.
// Control thread only. Its buffers are sized at creation, so a tick allocates
// nothing in the detector itself (the inference engine is measured apart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "inference/predictor_interface.h"

namespace vopa_core {

class LiftDetector {
 public:
  // Returns none for an invalid configuration when a model is given. Without a
  // model the detector uses the default configuration and never reports a
  // lift. `horizon` (the dead-zone mask length) is accepted and unused: the
  // runner base always passes 0, so there is never a dead zone.
  static std::unique_ptr<LiftDetector> Create(std::shared_ptr<PredictorInterface> predictor,
                                              const LiftDetectionConfig& config, int horizon);

  // One detection step; true once the robot has been lifted (and ever after).
  bool DetectByModel(const std::vector<float>& obs, int64_t step, const std::vector<float>& joint_velocities);
  // This tick's lift probability; 0 when the tick gives the model no usable
  // input or output.
  float Predict(const std::vector<float>& obs);
  // Writes this tick's slice into the ring and returns the model input, oldest
  // slice first. An observation shorter than the slice leaves the ring as it
  // is. Returns a copy; Predict fills its own buffer instead.
  std::vector<float> BuildModelInput(const std::vector<float>& obs);
  bool ConfirmLiftByJointVelocity(const std::vector<float>& joint_velocities) const;

  // Why a detector on `model` with `config` could never give a probability for
  // a lift observation of `obs_size` values (no loaded model, a slice outside
  // the observation, a model that does not take one input of history_len x
  // obs_nums values); empty when it can run. The owner then protects by other
  // means instead of keeping a detector that never reports.
  static std::string WhyItCannotRun(const PredictorInterface* model, const LiftDetectionConfig& config,
                                    std::size_t obs_size);

  const LiftDetectionConfig& Config() const { return cfg_; }
  bool IsLatched() const { return latched_; }

 private:
  // Restricts construction to Create while allowing std::make_unique.
  struct CreateKey {
    explicit CreateKey() = default;
  };

 public:
  LiftDetector(CreateKey, std::shared_ptr<PredictorInterface> predictor, const LiftDetectionConfig& config);

 private:
  // Largest history_len * obs_nums accepted; far above any real model input.
  static constexpr int64_t kMaxModelInput = int64_t{1} << 22;

  // True when obs holds the whole configured slice.
  bool HasSlice(const std::vector<float>& obs) const;
  // BuildModelInput into model_input_, so the per-tick path does not allocate.
  void FillModelInput(const std::vector<float>& obs);

  std::shared_ptr<PredictorInterface> predictor_;
  LiftDetectionConfig cfg_;
  std::vector<float> history_;
  int32_t write_index_ = 0;
  bool history_seeded_ = false;
  float ema_logit_ = -10.0f;
  bool ema_armed_ = false;
  int32_t consecutive_ = 0;
  bool latched_ = false;

  std::vector<float> model_input_;
  std::vector<float> model_output_;
  int short_obs_warnings_ = 0;
  int empty_output_warnings_ = 0;
  int non_finite_warnings_ = 0;
};

}  // namespace vopa_core
