// Fuzzes OnnxPredictor::LoadModel, the path a runner created on demand takes inside a control tick: every
// input is written to a model file and loaded by a fresh predictor. A refused model is the expected outcome
// of a bad file; a crash, a sanitizer report, an allocation beyond the fuzzer's limit or a slow load is a
// finding.
//
// Byte-level mutation rarely keeps a protobuf parseable, so a custom mutator parses the input as a
// ModelProto and changes it where model faults live (declared dimensions, stored tensor data, data types,
// node wiring, operator names and attributes, operator sets), then serialises it again. Inputs that do not
// parse fall back to libFuzzer's own mutation. The corpus starts from the committed test models.
#include <onnx/onnx_pb.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "inference/onnx_predictor.h"
#include "tests/support/test_util/temp_dir.h"

// Supplied by libFuzzer at link time. It mutates `data` in place, may grow it up to `max_size`,
// and returns the new length, which callers must use from then on.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using Rng = std::minstd_rand;

// An index below n, or 0 when n is 0. The 0 is no valid index into an empty list, so callers test
// for emptiness first wherever the list can be empty.
std::size_t Pick(Rng& rng, std::size_t n) { return n == 0 ? 0 : rng() % n; }

// Every entry of the table is about equally likely, so listing a value twice doubles its weight:
// FLOAT fills two of the eight slots of kDataTypes and comes up in about a quarter of the picks.
template <typename T, std::size_t N>
const T& PickFrom(Rng& rng, const T (&values)[N]) {
  return values[Pick(rng, N)];
}

// Values that sit on the loader's bounds or break its arithmetic.
// clang-format off
constexpr int64_t kDims[] = {
    0, 1, 2, 3, -1, 7, 64,                                                     // ordinary and degenerate
    int64_t{1} << 24, (int64_t{1} << 24) + 1,                                  // the per-dimension bound
    int64_t{1} << 31, (int64_t{1} << 32) + 1,                                  // past 32 bits
    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),  // overflow
};
constexpr float kFloats[] = {
    0.0f, 1.0f, -1.0f, 0.5f, 1e30f, -1e30f,                                           // ordinary and huge
    std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),  // non-finite
    std::numeric_limits<float>::denorm_min(),                                         // subnormal
};
// clang-format on
constexpr int64_t kInts[] = {0, 1, -1, 2, 3, 255, (int64_t{1} << 31), std::numeric_limits<int64_t>::max()};
// The operators are chosen without regard to a node's inputs or attributes, so a pick usually
// leaves the node with the wrong arity too. NoSuchOp is no ONNX operator and stands for the
// unknown-operator case.
constexpr const char* kOps[] = {
    "Gemm",      "MatMul",      "Add",       "Elu",        "Relu",      "Tanh",
    "Sigmoid",   "Softplus",    "Concat",    "Flatten",    "Reshape",   "Slice",
    "Identity",  "Neg",         "Clip",      "Constant",   "Gather",    "Mul",
    "Sub",       "Div",         "Transpose", "Squeeze",    "Unsqueeze", "Softmax",
    "ReduceSum", "Split",       "Shape",     "Cast",       "Conv",      "Max",
    "Min",       "Pow",         "Sqrt",      "ReduceMean", "Erf",       "LayerNormalization",
    "HardSwish", "HardSigmoid", "LeakyRelu", "Selu",       "Abs",       "BatchNormalization",
    "PRelu",     "Exp",         "NoSuchOp"};
constexpr const char* kAttributes[] = {
    "transA", "transB",    "alpha",        "beta",     "axis",     "axes",     "perm",
    "value",  "min",       "max",          "keepdims", "split",    "strides",  "pads",
    "group",  "dilations", "kernel_shape", "epsilon",  "auto_pad", "momentum", "training_mode"};
constexpr int kDataTypes[] = {onnx::TensorProto::FLOAT,     onnx::TensorProto::FLOAT,
                              onnx::TensorProto::INT64,     onnx::TensorProto::INT32,
                              onnx::TensorProto::DOUBLE,    onnx::TensorProto::UINT8,
                              onnx::TensorProto::UNDEFINED, 99};
constexpr int64_t kOpsets[] = {1, 6, 9, 11, 13, 17, 18, 21, 0, -1, 1000};

// Every tensor of the model: initializers and the values of Constant nodes.
std::vector<onnx::TensorProto*> Tensors(onnx::GraphProto& graph) {
  // The pointers lead into `graph` itself, so a change through them changes the model; they must
  // be used before anything is removed from the graph. Tensors inside subgraphs or in list-valued
  // attributes are not collected.
  std::vector<onnx::TensorProto*> tensors;
  for (auto& t : *graph.mutable_initializer()) tensors.push_back(&t);
  for (auto& node : *graph.mutable_node()) {
    for (auto& attr : *node.mutable_attribute()) {
      // has_t comes first because mutable_t would create an empty tensor in an attribute that has
      // none. The operator is not looked at, so a tensor attribute on any node counts.
      if (attr.has_t()) tensors.push_back(attr.mutable_t());
    }
  }
  return tensors;
}

// Every value name the graph knows, for rewiring node inputs.
std::vector<std::string> ValueNames(const onnx::GraphProto& graph) {
  // Two names that need no definition: ONNX reads an empty input name as an omitted optional
  // input, and the other normally has no producer. They also keep the list non-empty, so indexing
  // it with Pick works for an empty graph.
  std::vector<std::string> names = {"", "undefined_value"};
  for (const auto& v : graph.input()) names.push_back(v.name());
  for (const auto& t : graph.initializer()) names.push_back(t.name());
  // Outputs of all nodes are offered, including the node being rewired and those after it, so a
  // rewired input can form a cycle or refer forward.
  for (const auto& node : graph.node()) names.insert(names.end(), node.output().begin(), node.output().end());
  return names;
}

// Changes only what the tensor declares, never its stored values, so the two stop agreeing: a 3x4
// tensor with 12 floats whose first dimension becomes 7 declares 28. A tensor without dimensions
// has none to replace, so case 0 then adds one.
void MutateTensorShape(onnx::TensorProto& t, Rng& rng) {
  switch (rng() % 4) {
    case 0:
      if (t.dims_size() > 0) {
        t.set_dims(static_cast<int>(Pick(rng, t.dims_size())), PickFrom(rng, kDims));
        break;
      }
      [[fallthrough]];
    case 1:
      t.add_dims(PickFrom(rng, kDims));
      break;
    case 2:
      if (t.dims_size() > 0) t.mutable_dims()->RemoveLast();
      break;
    default:
      t.set_data_type(PickFrom(rng, kDataTypes));
      break;
  }
}

// The counterpart of MutateTensorShape: the values change while dimensions and data type stay as
// declared. ONNX keeps values either in raw_data or in a typed list such as float_data, so both
// stores are covered.
void MutateTensorData(onnx::TensorProto& t, Rng& rng) {
  switch (rng() % 5) {
    case 0:
      t.clear_raw_data();
      break;
    case 1:
      // Pick stays below the current size, so this always shortens, and the cut may fall inside an
      // element: 48 bytes of floats cut to 46 leave eleven and a half values.
      if (!t.raw_data().empty()) t.mutable_raw_data()->resize(Pick(rng, t.raw_data().size()));
      break;
    case 2:
      t.add_float_data(PickFrom(rng, kFloats));
      break;
    case 3:
      // With no float_data to shorten, the raw bytes are dropped instead, leaving a tensor that
      // declares a shape but has neither.
      if (t.float_data_size() > 0) {
        t.mutable_float_data()->RemoveLast();
      } else {
        t.clear_float_data();
        t.clear_raw_data();
      }
      break;
    default: {
      // Byte-level change of the stored values.
      std::string& raw = *t.mutable_raw_data();
      // The old length is kept because the buffer first grows by 16 bytes to give the mutation
      // room. For 48 bytes the buffer becomes 64; if the mutation returns 51, the second resize
      // trims it to 51. The growth also makes &raw[0] point at real storage when raw_data was
      // empty.
      const std::size_t size = raw.size();
      raw.resize(size + 16);
      raw.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&raw[0]), size, raw.size()));
      break;
    }
  }
}

// The mutable_ accessors create what is missing, so an input or output without a type becomes a
// tensor with an empty shape even when the chosen case changes nothing more.
void MutateValueInfo(onnx::ValueInfoProto& v, Rng& rng) {
  auto* tensor = v.mutable_type()->mutable_tensor_type();
  auto* shape = tensor->mutable_shape();
  switch (rng() % 5) {
    case 0:
      if (shape->dim_size() > 0) {
        shape->mutable_dim(static_cast<int>(Pick(rng, shape->dim_size())))
            ->set_dim_value(PickFrom(rng, kDims));
        break;
      }
      [[fallthrough]];
    case 1:
      shape->add_dim()->set_dim_value(PickFrom(rng, kDims));
      break;
    case 2:
      if (shape->dim_size() > 0) shape->mutable_dim()->RemoveLast();
      break;
    case 3:
      // Clearing the shape means unknown rank, unlike a present shape with no dimensions, which
      // means a scalar. The other branch makes the first dimension symbolic: dim_param and
      // dim_value share a oneof, so setting the name drops the number.
      if (rng() % 2 == 0) {
        tensor->clear_shape();
      } else if (shape->dim_size() > 0) {
        shape->mutable_dim(0)->set_dim_param("batch");
      }
      break;
    default:
      tensor->set_elem_type(PickFrom(rng, kDataTypes));
      break;
  }
}

void MutateAttribute(onnx::NodeProto& node, Rng& rng) {
  // A node without attributes always gains one, since the cases below need one to pick; otherwise
  // a quarter of the calls add. The name may repeat one the node already has.
  if (node.attribute_size() == 0 || rng() % 4 == 0) {
    auto* attr = node.add_attribute();
    attr->set_name(PickFrom(rng, kAttributes));
    if (rng() % 2 == 0) {
      attr->set_type(onnx::AttributeProto::INT);
      attr->set_i(PickFrom(rng, kInts));
    } else {
      attr->set_type(onnx::AttributeProto::FLOAT);
      attr->set_f(PickFrom(rng, kFloats));
    }
    return;
  }
  const int index = static_cast<int>(Pick(rng, node.attribute_size()));
  auto* attr = node.mutable_attribute(index);
  switch (rng() % 5) {
    // Cases 0 to 2 store a value without touching the declared type, and case 3 does the reverse,
    // so an attribute can claim one type while holding another.
    case 0:
      attr->set_i(PickFrom(rng, kInts));
      break;
    case 1:
      attr->set_f(PickFrom(rng, kFloats));
      break;
    case 2:
      attr->add_ints(PickFrom(rng, kInts));
      break;
    case 3:
      attr->set_type(static_cast<onnx::AttributeProto::AttributeType>(Pick(rng, 15)));
      break;
    default:
      node.mutable_attribute()->DeleteSubrange(index, 1);
      break;
  }
}

void MutateNode(onnx::GraphProto& graph, Rng& rng) {
  if (graph.node_size() == 0) {
    auto* node = graph.add_node();
    node->set_op_type(PickFrom(rng, kOps));
    // The new node has no output yet, so it adds no name here. It then takes the first graph
    // output's name, which makes it the producer of that output.
    const std::vector<std::string> names = ValueNames(graph);
    node->add_input(names[Pick(rng, names.size())]);
    node->add_output(graph.output_size() > 0 ? graph.output(0).name() : "y");
    return;
  }
  const int index = static_cast<int>(Pick(rng, graph.node_size()));
  onnx::NodeProto& node = *graph.mutable_node(index);
  switch (rng() % 7) {
    case 0:
      node.set_op_type(PickFrom(rng, kOps));
      break;
    case 1: {
      const std::vector<std::string> names = ValueNames(graph);
      if (node.input_size() > 0 && rng() % 3 != 0) {
        node.set_input(static_cast<int>(Pick(rng, node.input_size())), names[Pick(rng, names.size())]);
      } else {
        node.add_input(names[Pick(rng, names.size())]);
      }
      break;
    }
    case 2:
      if (node.input_size() > 0) node.mutable_input()->RemoveLast();
      break;
    case 3:
      MutateAttribute(node, rng);
      break;
    case 4:
      *graph.add_node() = node;  // a second producer of the same output
      break;
    case 5:
      // ONNX expects nodes in topological order, so moving one to the end can put it after its
      // consumers. Picking the last node swaps it with itself.
      if (graph.node_size() > 1) graph.mutable_node()->SwapElements(index, graph.node_size() - 1);
      break;
    default:
      // Inputs that named this node's outputs stay as they are and now refer to nothing. `node`
      // dangles after this call and must not be used below it.
      graph.mutable_node()->DeleteSubrange(index, 1);
      break;
  }
}

// Makes one change at most; some cases find nothing to alter. Tensors and nodes get two of the
// eight draws each, and a model without tensors passes its share on to the nodes.
void MutateModel(onnx::ModelProto& model, Rng& rng) {
  onnx::GraphProto& graph = *model.mutable_graph();
  switch (rng() % 8) {
    case 0:
    case 1: {
      const std::vector<onnx::TensorProto*> tensors = Tensors(graph);
      if (!tensors.empty()) {
        onnx::TensorProto& t = *tensors[Pick(rng, tensors.size())];
        if (rng() % 2 == 0) {
          MutateTensorShape(t, rng);
        } else {
          MutateTensorData(t, rng);
        }
        break;
      }
      [[fallthrough]];
    }
    case 2:
    case 3:
      MutateNode(graph, rng);
      break;
    case 4: {
      const int n = graph.input_size() + graph.output_size();
      if (n == 0) {
        graph.add_input()->set_name("x");
        break;
      }
      // One index runs over inputs, then outputs: with two inputs and one output, i = 2 selects
      // output 0.
      const int i = static_cast<int>(Pick(rng, n));
      MutateValueInfo(
          i < graph.input_size() ? *graph.mutable_input(i) : *graph.mutable_output(i - graph.input_size()),
          rng);
      break;
    }
    case 5:
      if (graph.initializer_size() > 0) {
        const int i = static_cast<int>(Pick(rng, graph.initializer_size()));
        switch (rng() % 3) {
          case 0:
            graph.mutable_initializer()->DeleteSubrange(i, 1);
            break;
          // The copy keeps its name, so the graph then holds two initializers with the same one.
          case 1:
            *graph.add_initializer() = graph.initializer(i);
            break;
          default:
            // An initializer that is also listed as a graph input.
            graph.add_input()->set_name(graph.initializer(i).name());
            break;
        }
      }
      break;
    case 6: {
      // Only the first operator set is altered. Moving it to com.example can leave the model with
      // no import of the standard operators.
      auto* opset = model.opset_import_size() > 0 ? model.mutable_opset_import(0) : model.add_opset_import();
      opset->set_version(PickFrom(rng, kOpsets));
      if (rng() % 4 == 0) opset->set_domain(rng() % 2 == 0 ? "ai.onnx" : "com.example");
      break;
    }
    default:
      if (graph.output_size() > 0 && rng() % 2 == 0) {
        graph.mutable_output()->DeleteSubrange(static_cast<int>(Pick(rng, graph.output_size())), 1);
      } else {
        model.set_ir_version(PickFrom(rng, kInts));
      }
      break;
  }
}

const vopa_core::testing::TempDir& ModelDir() {
  static const vopa_core::testing::TempDir dir("vopa_fuzz_onnx");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

// Must leave the result in `data`, within `max_size`, and return its length. The structured
// changes draw only on `seed`, so the same input and seed repeat them.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  Rng rng(seed);
  onnx::ModelProto model;
  // One round in ten stays byte-level, so broken encodings keep being tried as well.
  if (rng() % 10 == 0 || !model.ParseFromArray(data, static_cast<int>(size))) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < rounds; ++i) MutateModel(model, rng);
  std::string bytes;
  // `data` is still unchanged here, so a model that grew too large is dropped and the original
  // input gets a byte-level mutation instead. The size test also bounds the memcpy below.
  if (!model.SerializeToString(&bytes) || bytes.size() > max_size)
    return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      ModelDir().Write("model.onnx", std::string(reinterpret_cast<const char*>(data), size));
  vopa_core::OnnxPredictor predictor;
  if (predictor.LoadModel(path, "cpu")) {
    // The values are discarded; the loop only exercises the dimension lookup for each input an
    // accepted model reports.
    for (int32_t i = 0; i < predictor.NumInputs(); ++i) predictor.InputDim(i);
  }
  return 0;
}
