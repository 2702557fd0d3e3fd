// PredictorInterface: the contract between a runner and its learned model.
//
// A predictor loads one model file and evaluates it on float vectors supplied
// by the caller, with one input or with two (an observation and its history),
// bound by position in the model's input list. The owner (a policy runner, the
// lift detector through shared ownership, the stand-up runner) chooses the
// overload from NumInputs(). Control thread only; one predictor is never used
// from two threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vopa_core {

class PredictorInterface {
 public:
  virtual ~PredictorInterface() = default;

  // Loads the model at `path`; `device` names the preferred device. Returns
  // true when the model is loaded and its inputs and outputs are recorded.
  virtual bool LoadModel(const std::string& path, const std::string& device) = 0;
  // Drops the loaded model; names and shapes of the last load stay readable.
  virtual void ReleaseModel() = 0;
  // Single-input inference: `output` receives the model's first output.
  virtual void Predict(const std::vector<float>& input, std::vector<float>& output) = 0;
  // Two-input inference: `obs` feeds model input 0, `history` model input 1.
  virtual void Predict(const std::vector<float>& obs, const std::vector<float>& history,
                       std::vector<float>& output) = 0;
  // Number of model inputs (initializers excluded) of the last load.
  virtual int32_t NumInputs() const = 0;
  // Product of the fixed (positive) dimensions of input `index`; 0 for an
  // index out of range, 1 for an input without dimensions.
  virtual int32_t InputDim(int32_t index) const = 0;
  virtual bool IsLoaded() const = 0;
  // The dimensions input `index` declares, a dynamic one as a non-positive
  // number; empty for an index out of range or an input without dimensions.
  virtual std::vector<int64_t> InputShape(int32_t index) const = 0;
  // The dimensions output `index` declares, in the same form as InputShape;
  // Predict fills the caller's vector from output 0.
  virtual std::vector<int64_t> OutputShape(int32_t index) const = 0;
};

// Values a tensor of the declared `dims` holds, a dynamic leading batch
// dimension of a tensor of rank 2 or more counted as 1; 0 when it leaves its
// size open (another dimension dynamic, or no dimension at all). Saturates at
// `limit` + 1, so a caller can refuse a size beyond its limit.
inline int64_t DeclaredValues(const std::vector<int64_t>& dims, int64_t limit) {
  int64_t size = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] >= 1) {
      size = std::min(size * std::min(dims[i], limit + 1), limit + 1);
    } else if (i > 0 || dims.size() == 1) {
      return 0;
    }
  }
  return dims.empty() ? 0 : size;
}

}  // namespace vopa_core
