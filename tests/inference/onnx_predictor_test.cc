/*
 * Runs OnnxPredictor against small model files on disk and checks its results, its log and its
 * state after failures. A test usually loads a model by name, calls Predict with flat float
 * vectors, and compares the output with literals or with a text file stored beside the model.
 * LogCapture objects stand around the calls whose messages matter, so where one is declared
 * decides what it can count. Output vectors often start with marker values, which shows whether a
 * call replaced, emptied or ignored them. The tests tell two kinds of refusal apart: a failed
 * inference empties the output, while a call with no model loaded leaves it as it was.
 */
#include "inference/onnx_predictor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::LogCapture;

std::string Model(const std::string& name) {
  return std::string(VOPA_TEST_MODELS_DIR) + "/" + name + ".onnx";
}

// Reads "<name>.expected.txt": the input on line 1, the expected output on 2.
void ReadExpected(const std::string& name, std::vector<float>* in, std::vector<float>* out) {
  std::ifstream f(std::string(VOPA_TEST_MODELS_DIR) + "/" + name + ".expected.txt");
  // ASSERT macros need a function returning void, so the values come back through pointers. A
  // failure here ends only this helper; the calling test is marked failed but runs on with
  // whatever was filled in.
  ASSERT_TRUE(f) << name;
  for (std::vector<float>* v : {in, out}) {
    std::string line;
    ASSERT_TRUE(std::getline(f, line));
    std::istringstream s(line);
    float x;
    while (s >> x) v->push_back(x);
  }
}

// Returns the predictor even when the load fails, since ASSERT cannot be used in a function that
// returns a value. The test then goes on with a predictor that is not loaded.
std::unique_ptr<OnnxPredictor> Loaded(const std::string& name) {
  auto p = std::make_unique<OnnxPredictor>();
  EXPECT_TRUE(p->LoadModel(Model(name), "cpu")) << name;
  return p;
}

void ExpectFloatsNear(const std::vector<float>& got, const std::vector<float>& want, float tol,
                      const std::string& what) {
  // The sizes must match before the loop, because want is indexed by the positions of got.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

TEST(OnnxPredictorTest, LoadLogsModelShapesAndDevice) {
  struct Case {
    std::string model;
    std::string device;
    std::vector<std::string> lines;  // "[level] message"
  };
  // The listed lines must appear in the log, but further lines do no harm. The dual_dynamic case
  // asks for "cuda" and expects the fallback warning, so it holds only where CUDA is unavailable.
  const std::vector<Case> cases = {
      {"identity",
       "cpu",
       {"[info] [ONNX] Loading model: ...", "[info] [ONNX] Using CPU device",
        "[info] [ONNX] Model loaded: 1 input(s), 1 output(s)",
        "[info] [ONNX]   input[0]: name=x, shape=[1,4,]", "[info] [ONNX]   output[0]: name=y, shape=[1,4,]"}},
      {"dual_dynamic",
       "cuda",
       {"[warning] [ONNX] CUDA not available, falling back to CPU",
        "[info] [ONNX] Model loaded: 2 input(s), 1 output(s)",
        "[info] [ONNX]   input[0]: name=obs, shape=[-1,2,]",
        "[info] [ONNX]   input[1]: name=hist, shape=[-1,3,]",
        "[info] [ONNX]   output[0]: name=out, shape=[-1,5,]"}},
      {"two_outputs",
       "",
       {"[info] [ONNX] Using CPU device", "[info] [ONNX] Model loaded: 1 input(s), 2 output(s)",
        "[info] [ONNX]   output[1]: name=second, shape=[1,3,]"}},
      {"scalar_input", "cpu", {"[info] [ONNX]   input[0]: name=x, shape=[]"}},
      {"initializer_input", "cpu", {"[info] [ONNX] Model loaded: 1 input(s), 1 output(s)"}},
  };
  for (const auto& c : cases) {
    // Declared ahead of the load so that the messages of LoadModel are captured.
    LogCapture log;
    OnnxPredictor p;
    EXPECT_FALSE(p.IsLoaded());
    ASSERT_TRUE(p.LoadModel(Model(c.model), c.device)) << c.model;
    EXPECT_TRUE(p.IsLoaded());
    for (const auto& line : c.lines) {
      // The first "] " ends the level. For "[info] [ONNX] Using CPU device" sep is 5, so the level
      // is the 4 characters "info" and the message starts at 7 with "[ONNX]".
      const auto sep = line.find("] ");
      EXPECT_TRUE(log.Has(line.substr(sep + 2), spdlog::level::from_str(line.substr(1, sep - 1))))
          << c.model << ": " << line;
    }
    EXPECT_FALSE(log.HasContaining(Model(c.model))) << "the path is not logged";
  }
}

TEST(OnnxPredictorTest, InputCountsAndDimensions) {
  struct Case {
    std::string model;
    int num_inputs;
    std::vector<std::pair<int, int>> dims;  // (index, InputDim)
  };
  // The expected sizes agree with a product of the declared dimensions in which a dynamic one
  // counts as 1: [1,10,75] gives 750, [-1,3] gives 3 and [-1] gives 1. A scalar has the empty
  // product 1, while an index outside the inputs gives 0.
  const std::vector<Case> cases = {
      {"identity", 1, {{0, 4}, {1, 0}, {-1, 0}}},
      {"dynamic_batch", 1, {{0, 3}}},
      {"rank3", 1, {{0, 750}}},
      {"dual_concat", 2, {{0, 2}, {1, 3}, {2, 0}}},
      {"initializer_input", 1, {{0, 3}, {1, 0}}},
      {"scalar_input", 1, {{0, 1}}},
      {"dynamic_1d", 1, {{0, 1}}},
      {"huge_shape", 1, {{0, INT32_MAX}}},  // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    auto p = Loaded(c.model);
    EXPECT_EQ(p->NumInputs(), c.num_inputs) << c.model;
    for (auto [index, dim] : c.dims) EXPECT_EQ(p->InputDim(index), dim) << c.model << " index " << index;
  }
  // The declared dimensions themselves, a dynamic one as -1.
  EXPECT_EQ(Loaded("dynamic_1d")->InputShape(0), (std::vector<int64_t>{-1}));
  EXPECT_EQ(Loaded("dynamic_batch")->InputShape(0), (std::vector<int64_t>{-1, 3}));
  EXPECT_EQ(Loaded("rank3")->InputShape(0), (std::vector<int64_t>{1, 10, 75}));
  // An empty shape is the answer both for a scalar and for an index out of range. InputDim tells
  // them apart, with 1 for the scalar and 0 for the missing input.
  EXPECT_TRUE(Loaded("scalar_input")->InputShape(0).empty());
  EXPECT_TRUE(Loaded("identity")->InputShape(1).empty());
  EXPECT_TRUE(Loaded("identity")->InputShape(-1).empty());
  // Outputs answer the same way, each by its own position.
  EXPECT_EQ(Loaded("dual_dynamic")->OutputShape(0), (std::vector<int64_t>{-1, 5}));
  EXPECT_EQ(Loaded("two_outputs")->OutputShape(1), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(Loaded("two_outputs")->OutputShape(2).empty());
  EXPECT_TRUE(Loaded("identity")->OutputShape(-1).empty());
  // The getters may be called before a load and then answer with zero or an empty shape.
  OnnxPredictor fresh;
  EXPECT_EQ(fresh.NumInputs(), 0);
  EXPECT_EQ(fresh.InputDim(0), 0);
  EXPECT_TRUE(fresh.InputShape(0).empty());
  EXPECT_TRUE(fresh.OutputShape(0).empty());
}

// One row of the table below. The number of input vectors picks the Predict overload, and each
// vector holds its values flat, with the rows of a batch one after another.
struct InferenceCase {
  // Also becomes the gtest parameter name, so it must be unique in the table and made of letters,
  // digits and underscores.
  std::string name;
  std::string model;
  std::vector<std::vector<float>> inputs;  // one or two
  bool ok;
  std::vector<float> expected;  // when ok
};

class OnnxInferenceTest : public ::testing::TestWithParam<InferenceCase> {};

TEST_P(OnnxInferenceTest, RunsOrFailsLikeTheReferenceEngine) {
  const InferenceCase& c = GetParam();
  auto p = Loaded(c.model);
  // Starts after the load, whose own "[ONNX]" messages would otherwise break the count of zero
  // expected from a good call.
  LogCapture log;
  // Two marker values that a good call must replace and a failed one must remove, so an output
  // left alone is noticed in both branches.
  std::vector<float> out = {42.0f, 43.0f};
  if (c.inputs.size() == 1) {
    p->Predict(c.inputs[0], out);
  } else {
    p->Predict(c.inputs[0], c.inputs[1], out);
  }
  if (c.ok) {
    ExpectFloatsNear(out, c.expected, 1e-6f, c.name);
    EXPECT_EQ(log.CountContaining("[ONNX]"), 0u) << c.name;
  } else {
    // A failed inference clears the output and logs exactly one error, so a caller can recognise
    // it by the empty vector.
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(log.CountContaining("[ONNX] Inference failed: ", spdlog::level::err), 1u) << c.name;
  }
  // A good call afterwards still works: a failure changes nothing else.
  if (!c.ok && c.model == "identity") {
    // Uses the same predictor that has just failed, without loading it again.
    p->Predict({1, 2, 3, 4}, out);
    ExpectFloatsNear(out, {1, 2, 3, 4}, 0.0f, c.name + " recovery");
  }
}

// With a dynamic batch the row count follows from the input length: 7 values at 3 per row give 2
// rows and the last value is dropped, while 2 values give 0 rows and fail. In dual_batch_of_two,
// 4/2 and 6/3 both give 2 rows, and each output row joins one row of each input: 1, 2, 5, 6, 7 and
// then 3, 4, 8, 9, 10. An entry {{}} means one empty input, not an absence of inputs.
INSTANTIATE_TEST_SUITE_P(
    Models, OnnxInferenceTest,
    ::testing::Values(
        InferenceCase{"identity", "identity", {{1, 2, 3, 4}}, true, {1, 2, 3, 4}},
        InferenceCase{"longer_input_uses_prefix", "identity", {{1, 2, 3, 4, 5, 6}}, true, {1, 2, 3, 4}},
        InferenceCase{"shorter_input_fails", "identity", {{1, 2, 3}}, false, {}},
        InferenceCase{"empty_input_fails", "identity", {{}}, false, {}},
        InferenceCase{"batch_of_one", "dynamic_batch", {{1, 2, 3}}, true, {-1, -2, -3}},
        InferenceCase{"batch_of_two", "dynamic_batch", {{1, 2, 3, 4, 5, 6}}, true, {-1, -2, -3, -4, -5, -6}},
        InferenceCase{
            "batch_rounds_down", "dynamic_batch", {{1, 2, 3, 4, 5, 6, 7}}, true, {-1, -2, -3, -4, -5, -6}},
        InferenceCase{"batch_of_zero_fails", "dynamic_batch", {{1, 2}}, false, {}},
        InferenceCase{
            "single_dynamic_dim_takes_all", "dynamic_1d", {{1, 2, 3, 4, 5}}, true, {-1, -2, -3, -4, -5}},
        InferenceCase{"single_dynamic_dim_empty_fails", "dynamic_1d", {{}}, false, {}},
        InferenceCase{"first_of_two_outputs", "two_outputs", {{-1, 0, 2}}, true, {1, 0, -2}},
        InferenceCase{"rank3", "rank3", {std::vector<float>(750, 0.5f)}, true, std::vector<float>(750, 0.5f)},
        InferenceCase{"initializer_listed_as_input", "initializer_input", {{1, 2, 3}}, true, {11, 22, 33}},
        InferenceCase{"clip_with_min_max_inputs", "clamp", {{-2, 0, 1, 3}}, true, {-0.5f, 0, 1, 1.5f}},
        InferenceCase{
            "clip_with_max_only", "clamp_max_only", {{-2, 0.1f, 0.5f, 3}}, true, {-2, 0.1f, 0.25f, 0.25f}},
        InferenceCase{"reduce_sum_with_axes_input", "reduce_sum", {{1, 2, 3, 4, 5, 6}}, true, {21}},
        InferenceCase{"reduce_sum_keeps_a_dynamic_batch",
                      "reduce_sum_dynamic_batch",
                      {{1, 2, 3, 4, 5, 6, 1, 1, 1, 1, 1, 1}},
                      true,
                      {21, 6}},
        InferenceCase{"scalar_input_fails", "scalar_input", {{1}}, false, {}},
        InferenceCase{"overflowing_shape_fails", "huge_shape", {{1, 2, 3}}, false, {}},
        InferenceCase{"dual_binds_by_position", "dual_concat", {{1, 2}, {3, 4, 5}}, true, {3, 4, 5, 1, 2}},
        InferenceCase{"dual_short_history_fails", "dual_concat", {{1, 2}, {3, 4}}, false, {}},
        InferenceCase{"dual_batch_of_two",
                      "dual_dynamic",
                      {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}},
                      true,
                      {1, 2, 5, 6, 7, 3, 4, 8, 9, 10}},
        InferenceCase{"single_call_on_two_input_model_fails", "dual_concat", {{1, 2, 3, 4, 5}}, false, {}},
        InferenceCase{"dual_call_on_one_input_model_fails", "identity", {{1, 2, 3, 4}, {1}}, false, {}}),
    [](const ::testing::TestParamInfo<InferenceCase>& info) { return info.param.name; });

TEST(OnnxPredictorTest, PyTorchStyleModelsMatchNumpy) {
  for (const std::string name : {"mlp_pytorch", "gemm_transb0", "gemm_alpha_beta", "pytorch_ops"}) {
    std::vector<float> in, want, out;
    ReadExpected(name, &in, &want);
    // If this load failed, Predict would leave out empty and the size check would report the model
    // again by name.
    auto p = Loaded(name);
    p->Predict(in, out);
    ExpectFloatsNear(out, want, 1e-5f, name);
  }
}

// Actor networks exported by PyTorch, one per building block (from
// tools/gen_torch_models.py), each with PyTorch's own output for a test input.
// Some load only through a rewrite (Max/Min with a constant, opset-13 axes and
// split sizes, layer normalisation, broadcast constants, Clip inputs, a frame
// picked by a negative index).
TEST(OnnxPredictorTest, PyTorchExportsOfEachBlockMatchPyTorch) {
  // clang-format off
  const std::vector<std::string> blocks = {
      "normaliser", "gelu", "silu", "leaky_relu", "selu", "softsign", "mish", "hardswish", "hardsigmoid",
      "bounded_head", "conv1d_frames", "conv1d_frames_strided", "conv2d_height_map", "running_normaliser_clip",
      "layernorm_opset13", "layernorm_opset13_plain", "layernorm_opset17", "clamp_by_tensors",
      "squeeze_opset11", "squeeze_opset13", "split_opset11", "split_opset13",
      // BatchNorm1d in eval mode on (1, 16), on a dynamic batch, and on (1, 15, 5) before a Conv1d
      "batchnorm", "batchnorm_dynamic", "batchnorm_before_conv",
      // PReLU with one slope, 128 slopes, and 4 channel slopes on (1, 4, 32)
      "prelu", "prelu_128", "prelu_channels",
      // softmax heads over the last axis, and over dim 1 of (1, 4, 12) (opset 11 transposes it last)
      "softmax_head", "softmax_head_opset11", "softmax_channels", "softmax_channels_opset11",
      "exp_gaussian_head",  // mean + exp(log_std)
      // (1, 5, 45) histories: the mean over time, the mean of each frame, a frame picked by index
      "history_mean", "history_mean_opset11", "frame_means", "history_last_opset11", "history_last_opset13",
      "history_second_to_last"};
  // clang-format on
  for (const std::string& block : blocks) {
    // The prefix applies to both files: "gelu" reads torch_gelu.onnx and torch_gelu.expected.txt.
    const std::string name = "torch_" + block;
    std::vector<float> in, want, out;
    ReadExpected(name, &in, &want);
    LogCapture log;
    OnnxPredictor p;
    // A block that does not load ends the whole test here, with the captured log in the message. A
    // wrong value only ends the comparison helper, so the remaining blocks are still checked.
    ASSERT_TRUE(p.LoadModel(Model(name), "cpu")) << name << ": " << log.Text();
    p.Predict(in, out);
    ExpectFloatsNear(out, want, 1e-4f, name);
  }
}

TEST(OnnxPredictorTest, LoadFailures) {
  // The process id keeps test processes running at the same time from sharing this file or the
  // FIFO named after it.
  const std::string garbage = ::testing::TempDir() + "/garbage_" + std::to_string(getpid()) + ".onnx";
  {
    // The inner scope closes the stream, so the bytes are on disk before a load reads them.
    std::ofstream f(garbage, std::ios::binary);
    f << "this is not a protobuf \x01\x02\x03";
  }
  struct Case {
    std::string path;
    std::string reason;  // part of the message
  };
  // A FIFO or a directory in the model's place is refused at once, named, instead of blocking the load.
  const std::string fifo = garbage + ".fifo";
  // mkfifo fails when the path already exists, so the removal at the end of the test matters for a
  // later run that gets the same process id.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"/nonexistent/model.onnx",
       "model file cannot be opened: /nonexistent/model.onnx (No such file or directory)"},
      {fifo, "model file cannot be opened: " + fifo + " (not a regular file)"},
      {"/tmp", "model file cannot be opened: /tmp (not a regular file)"},
      {garbage, "not a valid ONNX model"},
      {Model("int64_input"), "only float inputs"},
      {Model("reduce_sum_dynamic_axis"), "node 'logit' (ReduceSum) reduces over a dynamic dimension"},
      // PyTorch's h[:, -1, :] on a dynamic batch: the engine cannot size the
      // picked frame (for any index), so no call could succeed.
      {Model("torch_history_last_dynamic"),
       "the model fails its first forward pass at node '/Gather' (Gather): "
       "total(srcShape, srcRange.start, srcRange.end) == maskTotal"},
  };
  // Each path must give the common error prefix as well as its own reason. The two are searched
  // separately, so the reason may stand anywhere in the captured text.
  for (const auto& c : cases) {
    LogCapture log;
    OnnxPredictor p;
    EXPECT_FALSE(p.LoadModel(c.path, "cpu")) << c.path;
    EXPECT_FALSE(p.IsLoaded());
    EXPECT_TRUE(log.HasContaining("[ONNX] Failed to load model: ", spdlog::level::err)) << c.path;
    EXPECT_TRUE(log.HasContaining(c.reason)) << c.path;
    // After a failed load Predict counts as a call without a model, so the marker 7 has to
    // survive.
    std::vector<float> out = {7.0f};
    p.Predict({1, 2, 3}, out);
    EXPECT_EQ(out, std::vector<float>{7.0f});
  }
  std::remove(garbage.c_str());
  std::remove(fifo.c_str());
}

// Releasing drops the ability to predict but not the description of the model: the input count 2
// and the second input's size 3 can still be read afterwards.
TEST(OnnxPredictorTest, ReleaseKeepsNamesAndRefusesPredict) {
  auto p = Loaded("dual_concat");
  p->ReleaseModel();
  EXPECT_FALSE(p->IsLoaded());
  EXPECT_EQ(p->NumInputs(), 2);
  EXPECT_EQ(p->InputDim(1), 3);
  LogCapture log;
  std::vector<float> out = {9.0f, 8.0f};
  p->Predict({1, 2}, {3, 4, 5}, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 8.0f}));
  EXPECT_TRUE(log.Has("[ONNX] Model not loaded", spdlog::level::err));
  p->ReleaseModel();  // twice is harmless

  // Loading again replaces names and shapes.
  ASSERT_TRUE(p->LoadModel(Model("rank3"), "cpu"));
  // The count falls from 2 to 1, so the new model's description replaces the old one instead of
  // being added to it.
  EXPECT_EQ(p->NumInputs(), 1);
  EXPECT_EQ(p->InputDim(0), 750);
}

// A failed load gives up the model that was loaded before it, so Predict is refused. The count 1
// and size 4 still describe that earlier model, which means they cannot be used to tell whether a
// model is loaded; IsLoaded can.
TEST(OnnxPredictorTest, FailedReloadLeavesPredictorNotLoaded) {
  auto p = Loaded("identity");
  EXPECT_FALSE(p->LoadModel("/nonexistent/other.onnx", "cpu"));
  EXPECT_FALSE(p->IsLoaded());
  EXPECT_EQ(p->NumInputs(), 1);
  EXPECT_EQ(p->InputDim(0), 4);
  LogCapture log;
  std::vector<float> out = {5.0f};
  p->Predict({1, 2, 3, 4}, out);
  EXPECT_EQ(out, std::vector<float>{5.0f});
  EXPECT_TRUE(log.Has("[ONNX] Model not loaded", spdlog::level::err));
  // A later good load works again.
  ASSERT_TRUE(p->LoadModel(Model("identity"), "cpu"));
  p->Predict({1, 2, 3, 4}, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
}

TEST(OnnxPredictorTest, PredictBeforeLoadLeavesOutputUntouched) {
  OnnxPredictor p;
  LogCapture log;
  std::vector<float> out = {1.0f, 2.0f};
  p.Predict({1, 2, 3}, out);
  // The overload with two inputs obeys the same rule and adds the second of the two errors counted
  // below.
  p.Predict({1}, {2}, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
  // Every refused call is reported, not only the first.
  EXPECT_EQ(log.CountContaining("[ONNX] Model not loaded", spdlog::level::err), 2u);
}

TEST(OnnxPredictorTest, LongRunsOfOneFailureAreThinnedOut) {
  // The first 20 calls of a run of one error are logged, then every 500th.
  auto p = Loaded("identity");
  LogCapture log;
  std::vector<float> out;
  // The identity model needs 4 values, so 2 values fail with the same error each time.
  for (int i = 0; i < 5; ++i) p->Predict({1, 2}, out);
  EXPECT_EQ(log.CountContaining("[ONNX] Inference failed"), 5u);
  // Brings the run to 50 calls: 1 to 20 are logged and 21 to 50 are silent.
  for (int i = 5; i < 50; ++i) p->Predict({1, 2}, out);
  EXPECT_EQ(log.CountContaining("[ONNX] Inference failed"), 20u);
  p->Predict({1, 2, 3}, out);  // a different error is logged at once
  EXPECT_EQ(log.CountContaining("[ONNX] Inference failed"), 21u);
  p->Predict({1, 2, 3, 4}, out);
  EXPECT_EQ(out.size(), 4u);
  // This input was already reported before the good call, yet it is logged again because the
  // success ended that run.
  p->Predict({1, 2, 3}, out);  // a success starts a new run
  EXPECT_EQ(log.CountContaining("[ONNX] Inference failed"), 22u);
  p->ReleaseModel();
  // The 500 are counted from the 20th call, so 1020 is 20 + 2 × 500 and the last call of the loop
  // is itself logged. That makes 20 + 2 = 22 messages.
  for (int i = 0; i < 1020; ++i) p->Predict({1, 2, 3}, out);
  EXPECT_EQ(log.CountContaining("[ONNX] Model not loaded"), 22u);  // calls 1-20, 520, 1020
}

TEST(OnnxPredictorTest, OutputBufferIsReusedAcrossCalls) {
  auto p = Loaded("rank3");
  std::vector<float> in(750, 1.0f), out;
  p->Predict(in, out);
  // The first call may allocate; from here on the buffer must keep its address, since later
  // outputs have the same 750 values.
  const float* data = out.data();
  for (int i = 0; i < 5; ++i) {
    // A changing first value proves that each call writes fresh results into the buffer, which an
    // unchanged address alone would not show.
    in[0] = static_cast<float>(i);
    p->Predict(in, out);
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out[0], static_cast<float>(i));
  }
}

}  // namespace
}  // namespace vopa_core
