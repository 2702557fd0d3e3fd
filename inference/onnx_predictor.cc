#include "inference/onnx_predictor.h"

#include <onnx/onnx_pb.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <climits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "config/regular_file.h"
#include "inference/onnx_failing_node.h"
#include "inference/onnx_model_check.h"
#include "inference/onnx_model_rewrite.h"

// The engine behind the predictor is OpenCV's DNN module. It does not expose
// the model's declared input/output names and shapes, so those are read from
// the file with the ONNX protobuf classes. The same parsed model is checked
// (OpenCV's importer trusts the file and can crash the process on a malformed
// one) and then rewritten where OpenCV 4.6 refuses a valid node form, before
// its bytes are handed over.

namespace vopa_core {
namespace {

constexpr int kMaxRank = 16;
// A failing call is logged every time for the first kFailureLogBurst calls
// in a row with the same error, then on every kFailureLogEvery-th one.
constexpr int kFailureLogBurst = 20;
constexpr int kFailureLogEvery = 500;

struct ModelInfo {
  std::vector<std::string> input_names;
  std::vector<std::vector<int64_t>> input_shapes;
  std::vector<std::string> output_names;
  std::vector<std::vector<int64_t>> output_shapes;
};

std::string FormatDims(const std::vector<int64_t>& dims) {
  std::string s;
  for (int64_t d : dims) {
    s += std::to_string(d);
    s += ',';
  }
  return s;
}

bool Introspect(const onnx::ModelProto& model, ModelInfo* info, std::string* error) {
  const onnx::GraphProto& graph = model.graph();
  std::set<std::string> initializers;
  for (const auto& init : graph.initializer()) initializers.insert(init.name());
  for (const auto& in : graph.input()) {
    // Initializers listed among the inputs are overridable weights, not inputs.
    if (initializers.count(in.name()) != 0) continue;
    if (!in.type().has_tensor_type() || in.type().tensor_type().elem_type() != onnx::TensorProto::FLOAT) {
      *error = fmt::format("input '{}' is not a float tensor; only float inputs are supported", in.name());
      return false;
    }
    info->input_names.push_back(in.name());
    info->input_shapes.push_back(DeclaredDims(in.type()));
  }
  for (const auto& out : graph.output()) {
    info->output_names.push_back(out.name());
    info->output_shapes.push_back(DeclaredDims(out.type()));
  }
  if (info->output_names.empty()) {
    *error = "the model declares no output";
    return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* bytes, std::string* error) {
  struct stat info {};
  std::string reason;
  const FileDescriptor fd = OpenRegularFile(path, /*follow_links=*/true, info, reason);
  if (!fd.Valid()) {
    *error = "model file cannot be opened: " + path + " (" + reason + ")";
    return false;
  }
  if (!ReadAll(fd.Get(), static_cast<size_t>(INT_MAX), static_cast<size_t>(info.st_size), *bytes, reason)) {
    *error = "model file cannot be read: " + path + " (" + reason + ")";
    return false;
  }
  return true;
}

std::string ExceptionText(const cv::Exception& e) { return e.err.empty() ? std::string(e.what()) : e.err; }

void ConfigureEngineOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Failures reach the caller through our own error lines; OpenCV's logger
    // would repeat them unformatted on stderr.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

}  // namespace

struct OnnxPredictor::Impl {
  cv::dnn::Net session;
  bool has_session = false;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<std::vector<int64_t>> input_shapes;
  std::vector<std::vector<int64_t>> output_shapes;
  // Per-call scratch reused across calls: the shapes and the output blob are
  // sized at load or on the first call. OpenCV itself still allocates inside
  // setInput and forward (19 to 23 blocks per call, the predictor benchmark's
  // allocs_per_call).
  std::vector<int> run_shapes[2];
  cv::Mat output_blob;
  // Throttling of repeated Predict failures: the same error text is logged
  // kFailureLogBurst times, then every kFailureLogEvery-th time, until a call
  // succeeds or the text changes.
  int failure_streak = 0;
  std::string last_failure;

  // Computes the shape input `index` runs with for `floats` supplied values.
  // Returns false and fills `error` when the call cannot be served.
  bool RunShape(int index, size_t floats, std::vector<int>* shape, std::string* error) const;
  void LogFailure(const std::string& text);
  void ResetFailures() {
    failure_streak = 0;
    last_failure.clear();
  }
};

bool OnnxPredictor::Impl::RunShape(int index, size_t floats, std::vector<int>* shape,
                                   std::string* error) const {
  const std::vector<int64_t>& declared = input_shapes[index];
  const std::string& name = input_names[index];
  if (declared.empty()) {
    *error = fmt::format("input '{}' is a scalar; inputs need at least one dimension", name);
    return false;
  }
  if (declared.size() > static_cast<size_t>(kMaxRank)) {
    *error =
        fmt::format("input '{}' has rank {}, more than {} is not supported", name, declared.size(), kMaxRank);
    return false;
  }
  shape->resize(declared.size());
  int64_t others = 1;
  for (size_t i = 0; i < declared.size(); ++i) {
    const int64_t d = declared[i] < 1 ? 1 : declared[i];
    if (d > INT_MAX || (i > 0 && others > INT_MAX / d)) {
      *error = fmt::format("input '{}' has a shape [{}] whose size overflows", name, FormatDims(declared));
      return false;
    }
    (*shape)[i] = static_cast<int>(d);
    if (i > 0) others *= d;
  }
  if (declared[0] < 1) {
    const int64_t batch = static_cast<int64_t>(floats) / others;
    if (batch < 1) {
      *error =
          fmt::format("input '{}' got {} floats, fewer than one batch entry of {}", name, floats, others);
      return false;
    }
    if (batch > INT_MAX / others) {
      *error = fmt::format("input '{}' got {} floats, a batch too large to run", name, floats);
      return false;
    }
    (*shape)[0] = static_cast<int>(batch);
  }
  const int64_t total = static_cast<int64_t>((*shape)[0]) * others;
  if (total > INT_MAX) {
    *error = fmt::format("input '{}' has a shape [{}] whose size overflows", name, FormatDims(declared));
    return false;
  }
  if (static_cast<int64_t>(floats) < total) {
    *error = fmt::format("input '{}' needs {} floats, got {}", name, total, floats);
    return false;
  }
  return true;
}

void OnnxPredictor::Impl::LogFailure(const std::string& text) {
  // Occasional failures are all logged; a model that fails on every tick
  // would flood the log from the control thread, so a long run of the same
  // error is thinned out. The streak wraps inside the thinned range.
  if (text != last_failure) {
    last_failure = text;
    failure_streak = 0;
  }
  if (failure_streak < kFailureLogBurst || failure_streak == kFailureLogBurst + kFailureLogEvery - 1) {
    spdlog::error("{}", text);
  }
  if (++failure_streak == kFailureLogBurst + kFailureLogEvery) failure_streak = kFailureLogBurst;
}

OnnxPredictor::OnnxPredictor() : impl_(std::make_unique<Impl>()) { ConfigureEngineOnce(); }

OnnxPredictor::~OnnxPredictor() { ReleaseModel(); }

bool OnnxPredictor::LoadModel(const std::string& path, const std::string& device) {
  spdlog::info("[ONNX] Loading model: ...");
  auto fail = [this](const std::string& message) {
    spdlog::error("[ONNX] Failed to load model: {}", message);
    loaded_ = false;
    return false;
  };
  try {
    // One intra-op thread: inference shares the control thread's core budget.
    cv::setNumThreads(1);
    if (device == "cuda") {
      spdlog::warn("[ONNX] CUDA not available, falling back to CPU");
    } else {
      spdlog::info("[ONNX] Using CPU device");
    }

    std::string bytes;
    std::string error;
    if (!ReadFile(path, &bytes, &error)) return fail(error);
    onnx::ModelProto model;
    if (!model.ParseFromString(bytes) || !model.has_graph())
      return fail("the file is not a valid ONNX model");
    // Nothing may be sized from the model, nor may the engine see it, before
    // this check: a 100-byte file can otherwise declare gigabytes or crash
    // the importer inside a control tick.
    if (!CheckModelForEngine(model, &error)) return fail(error);
    ModelInfo info;
    if (!Introspect(model, &info, &error)) return fail(error);
    bool rewritten = false;
    if (!RewriteForOpenCv(&model, &rewritten, &error)) return fail(error);
    if (rewritten && !model.SerializeToString(&bytes))
      return fail("the rewritten model cannot be serialised");

    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net.empty()) return fail("the engine built an empty network");
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

    Impl& impl = *impl_;
    impl.session = std::move(net);
    impl.has_session = true;
    impl.input_names = std::move(info.input_names);
    impl.input_shapes = std::move(info.input_shapes);
    impl.output_names = std::move(info.output_names);
    impl.output_shapes = std::move(info.output_shapes);
    for (auto& s : impl.run_shapes) s.reserve(kMaxRank);
    impl.ResetFailures();
    // A model that fails its first forward pass on the shape the runners
    // feed fails every call: it is refused here, not on every tick.
    if (!Warmup(&error)) {
      const std::string node = FirstFailingNode(model, impl.input_names,
                                                {impl.run_shapes, impl.run_shapes + impl.input_names.size()});
      return fail("the model fails its first forward pass" + (node.empty() ? "" : " at " + node) + ": " +
                  EngineReasonOnOneLine(error));
    }

    spdlog::info("[ONNX] Model loaded: {} input(s), {} output(s)", impl.input_names.size(),
                 impl.output_names.size());
    for (size_t i = 0; i < impl.input_names.size(); ++i) {
      spdlog::info("[ONNX]   input[{}]: name={}, shape=[{}]", i, impl.input_names[i],
                   FormatDims(impl.input_shapes[i]));
    }
    for (size_t i = 0; i < impl.output_names.size(); ++i) {
      spdlog::info("[ONNX]   output[{}]: name={}, shape=[{}]", i, impl.output_names[i],
                   FormatDims(impl.output_shapes[i]));
    }
    loaded_ = true;
    return true;
  } catch (const cv::Exception& e) {
    return fail(ExceptionText(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool OnnxPredictor::Warmup(std::string* error) {
  // The engine sizes its buffers on the first forward pass; doing it here keeps
  // that cost out of the first control tick. It runs on zeros of the declared
  // shape with every dynamic dimension taken as 1, which is the shape every
  // call of a runner has (the batch of one it feeds fills the dimensions
  // after the first). A failure there is a failure of every such call. Some
  // models cannot be warmed up and still load, as Predict serves them or
  // reports each call: one with no input or more than two (no overload binds
  // them), a scalar input or one too large to fill, and one input dynamic
  // in every dimension, whose real shape only the caller's vector gives.
  Impl& impl = *impl_;
  const int count = static_cast<int>(impl.input_names.size());
  if (count < 1 || count > 2) return true;
  constexpr int64_t kMaxWarmupFloats = int64_t{1} << 24;
  std::vector<float> zeros[2];
  bool shape_known = true;
  for (int i = 0; i < count; ++i) {
    const std::vector<int64_t>& dims = impl.input_shapes[i];
    if (dims.empty()) return true;
    int64_t n = 1;
    bool all_dynamic = true;
    for (int64_t d : dims) {
      const int64_t f = d < 1 ? 1 : d;
      all_dynamic &= d < 1;
      if (f > kMaxWarmupFloats / n) return true;  // checked before multiplying: n * f may not overflow
      n *= f;
    }
    shape_known &= !all_dynamic;
    zeros[i].assign(static_cast<size_t>(n), 0.0f);
  }
  const std::vector<float>* inputs[2] = {&zeros[0], &zeros[1]};
  std::vector<float> out;
  if (Forward(inputs, count, out, error)) return true;
  if (shape_known) return false;
  spdlog::debug("[ONNX] Warm-up skipped: {}", *error);
  return true;
}

void OnnxPredictor::ReleaseModel() {
  if (!impl_) return;
  impl_->session = cv::dnn::Net();
  impl_->has_session = false;
  impl_->output_blob.release();
  loaded_ = false;
}

void OnnxPredictor::Predict(const std::vector<float>& input, std::vector<float>& output) {
  const std::vector<float>* inputs[1] = {&input};
  Run(inputs, 1, output);
}

void OnnxPredictor::Predict(const std::vector<float>& obs, const std::vector<float>& history,
                            std::vector<float>& output) {
  const std::vector<float>* inputs[2] = {&obs, &history};
  Run(inputs, 2, output);
}

void OnnxPredictor::Run(const std::vector<float>* const* inputs, int count, std::vector<float>& output) {
  Impl& impl = *impl_;
  if (!loaded_ || !impl.has_session) {
    impl.LogFailure("[ONNX] Model not loaded");
    return;
  }
  std::string error;
  if (!Forward(inputs, count, output, &error)) {
    output.clear();
    impl.LogFailure("[ONNX] Inference failed: " + error);
    return;
  }
  if (impl.failure_streak != 0) impl.ResetFailures();
}

bool OnnxPredictor::Forward(const std::vector<float>* const* inputs, int count, std::vector<float>& output,
                            std::string* error) {
  Impl& impl = *impl_;
  const int declared = static_cast<int>(impl.input_names.size());
  if (declared != count) {
    *error = fmt::format("the call binds {} input(s), the model declares {}", count, declared);
    return false;
  }
  try {
    for (int i = 0; i < count; ++i) {
      std::vector<int>& shape = impl.run_shapes[i];
      if (!impl.RunShape(i, inputs[i]->size(), &shape, error)) return false;
      // The engine copies the blob into its own input buffer, so wrapping the
      // caller's vector without a copy is safe.
      const cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F,
                         const_cast<float*>(inputs[i]->data()));
      impl.session.setInput(blob, impl.input_names[i]);
    }
    impl.session.forward(impl.output_blob, impl.output_names[0]);
    const cv::Mat& out = impl.output_blob;
    if (out.type() != CV_32F || !out.isContinuous()) {
      *error = "the first output is not a dense float tensor";
      return false;
    }
    const float* data = out.ptr<float>();
    output.assign(data, data + out.total());
    return true;
  } catch (const cv::Exception& e) {
    *error = ExceptionText(e);
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

int32_t OnnxPredictor::NumInputs() const { return static_cast<int32_t>(impl_->input_names.size()); }

int32_t OnnxPredictor::InputDim(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= impl_->input_shapes.size()) return 0;
  int64_t product = 1;
  for (int64_t d : impl_->input_shapes[static_cast<size_t>(index)]) {
    if (d <= 0) continue;
    if (product > INT32_MAX / d) return INT32_MAX;
    product *= d;
  }
  return static_cast<int32_t>(product);
}

std::vector<int64_t> OnnxPredictor::InputShape(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= impl_->input_shapes.size()) return {};
  return impl_->input_shapes[static_cast<size_t>(index)];
}

std::vector<int64_t> OnnxPredictor::OutputShape(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= impl_->output_shapes.size()) return {};
  return impl_->output_shapes[static_cast<size_t>(index)];
}

}  // namespace vopa_core
