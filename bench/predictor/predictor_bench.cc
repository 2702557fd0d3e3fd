// Latency of OnnxPredictor::Predict on a reference policy and lift model,
// next to a bare OpenCV forward pass of the same nets, with the heap
// allocations (operator new) per call. Counters: median_us and p99_us of the
// per-call wall time, allocs_per_call.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "runners/onnx_predictor.h"

namespace {

// Measures two ways of running the same ONNX model, the OnnxPredictor wrapper and plain OpenCV DNN
// calls, so their difference shows what the wrapper adds. The replaced operator new forms bump one
// global counter, and Measure reads it before and after each call to attribute allocations. Both
// benchmarks build the same deterministic input and hand a lambda to Measure, which warms up,
// times, sorts and reports. Memory taken directly with malloc does not show in the count.
std::atomic<long> g_allocations{0};

}  // namespace

// Counting allocator for this binary: every operator new form goes through it.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a zero-size request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Memory from malloc and from aligned_alloc is released with free, so the delete forms can share
// it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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
  // A repeating ramp from -0.4 up to 0.56 (i % 97 = 96); it restarts at i = 97 and is the same on
  // each run.
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i % 97) - 0.4f;
  return v;
}

// Times each call of `body`, then reports median / p99 and allocations.
template <typename Body>
void Measure(benchmark::State& state, Body&& body) {
  for (int i = 0; i < 200; ++i) body();  // warm caches and engine buffers
  std::vector<double> samples;
  // Reserved up front so that storing a sample does not reallocate during the run; the capacity
  // check below stops storing once it is full, while calls and allocations keep counting.
  samples.reserve(1 << 20);
  long allocations = 0;
  long calls = 0;
  for (auto _ : state) {
    // The counter is read outside the t0 to t1 span, so its cost stays out of the time.
    const long before = g_allocations.load(std::memory_order_relaxed);
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++calls;
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // Truncates to the lower rank: with 1000 samples, q = 0.99 gives 989.01 and picks index 989.
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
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
    // The Mat is only a header over input's memory, so input must outlive the calls.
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
