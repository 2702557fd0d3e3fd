// OnnxPredictor: runs one ONNX model on the CPU.
//
// Loads a model file, records its input and output names and declared shapes
// (a dynamic dimension reads as -1), and evaluates it on the caller's float
// vectors. The inference engine is an implementation detail of the .cc file;
// callers see only PredictorInterface. Owned by a policy runner, by the stand-up
// runner, or shared between the runner base and its lift detector. Control
// thread only. Predict reuses this class's buffers (shapes, output blob; the
// caller's output vector keeps its capacity), but the engine allocates inside
// every forward pass: OpenCV 4.6 takes 19 to 23 heap blocks per call on the
// reference lift and policy nets, as many as a bare forward pass (see
// bench/inference). LoadModel reads, checks and may rewrite the whole model
// file and allocates freely.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inference/predictor_interface.h"

namespace vopa_core {

class OnnxPredictor : public PredictorInterface {
 public:
  OnnxPredictor();
  ~OnnxPredictor() override;
  OnnxPredictor(const OnnxPredictor&) = delete;
  OnnxPredictor& operator=(const OnnxPredictor&) = delete;

  bool LoadModel(const std::string& path, const std::string& device) override;
  void ReleaseModel() override;
  void Predict(const std::vector<float>& input, std::vector<float>& output) override;
  void Predict(const std::vector<float>& obs, const std::vector<float>& history,
               std::vector<float>& output) override;
  int32_t NumInputs() const override;
  int32_t InputDim(int32_t index) const override;
  bool IsLoaded() const override { return loaded_; }
  std::vector<int64_t> InputShape(int32_t index) const override;
  std::vector<int64_t> OutputShape(int32_t index) const override;

 private:
  struct Impl;

  // Shared body of both Predict overloads: binds `count` inputs by position.
  void Run(const std::vector<float>* const* inputs, int count, std::vector<float>& output);
  // One forward pass; false with `error` set when the call cannot be served.
  bool Forward(const std::vector<float>* const* inputs, int count, std::vector<float>& output,
               std::string* error);
  // One forward pass at load; false with `error` set when it fails on the
  // shape every call of a runner has.
  bool Warmup(std::string* error);

  std::unique_ptr<Impl> impl_;
  bool loaded_ = false;
};

}  // namespace vopa_core
