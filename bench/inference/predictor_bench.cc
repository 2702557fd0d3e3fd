// Latency of OnnxPredictor::Predict on a reference policy and lift model,
// next to a bare OpenCV forward pass of the same nets, with the heap
// allocations (operator new) per call. Counters: median_us and p99_us of the
// per-call wall time, allocs_per_call.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "bench/support/tick_samples.h"
#include "inference/onnx_predictor.h"

namespace {

struct Net {
  const char* file;
  int input_size;
};
constexpr Net kPolicy{"policy_ref.onnx", 375};
constexpr Net kLift{"lift_ref.onnx", 750};

std::string Path(const Net& net) { return std::string(VOPA_BENCH_MODELS_DIR) + "/" + net.file; }

std::vector<float> Input(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i % 97) - 0.4f;
  return v;
}

// Times each call of `body` after a warm-up, then reports median / p99 and
// allocations.
template <typename Body>
void Measure(benchmark::State& state, Body&& body) {
  for (int i = 0; i < 200; ++i) body();  // warm caches and engine buffers
  vopa_bench::TickSamples samples;
  for (auto _ : state) samples.Time(body);
  samples.Report(state);
}

void BM_Predict(benchmark::State& state, Net net) {
  spdlog::set_level(spdlog::level::warn);
  vopa_core::OnnxPredictor predictor;
  if (!predictor.LoadModel(Path(net), "cpu")) {
    state.SkipWithError("model did not load");
    return;
  }
  const std::vector<float> input = Input(net.input_size);
  std::vector<float> output;
  Measure(state, [&] {
    predictor.Predict(input, output);
    benchmark::DoNotOptimize(output.data());
  });
}

void BM_BareOpenCvForward(benchmark::State& state, Net net) {
  cv::setNumThreads(1);
  cv::dnn::Net cvnet = cv::dnn::readNetFromONNX(Path(net));
  cvnet.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  cvnet.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  std::vector<float> input = Input(net.input_size);
  const int dims[2] = {1, net.input_size};
  cv::Mat out;
  Measure(state, [&] {
    cvnet.setInput(cv::Mat(2, dims, CV_32F, input.data()), "obs");
    cvnet.forward(out, "actions");
    benchmark::DoNotOptimize(out.data);
  });
}

BENCHMARK_CAPTURE(BM_Predict, policy_375_512_256_128_12, kPolicy)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_BareOpenCvForward, policy_375_512_256_128_12, kPolicy)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Predict, lift_750_256_128_1, kLift)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_BareOpenCvForward, lift_750_256_128_1, kLift)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
