// Model files that would stall or crash the loader (huge declared tensors,
// data shorter than its dims, zero-sized weights, dangling names, forms
// OpenCV's importer dereferences blindly) are refused by LoadModel with a
// reason, and the predictor stays usable. Each bad model is a small mutation
// of one good Gemm model, built with the ONNX protobuf classes.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inference/onnx_predictor.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Builds small ONNX graphs in memory, writes them to a temporary directory and runs them through
// OnnxPredictor's LoadModel and Predict. The helpers append to the graph they are given and return
// pointers into it, which the model owns, so a later call can refine what an earlier one added. A
// table of mutations drives one parameterised test that compares the logged reason; the remaining
// tests expect a load to succeed, and those that go on to predict compare the output with values
// worked out by hand. A mutation that changes the size of y often redeclares y's shape too, so
// that the listed reason is met before a shape mismatch.
onnx::TensorShapeProto* ShapeOf(onnx::ValueInfoProto* value) {
  return value->mutable_type()->mutable_tensor_type()->mutable_shape();
}

// Dims are appended, so this expects a value that has no shape yet. With empty `dims` the loop
// never reaches ShapeOf and the shape stays unset, which in ONNX means unknown rank; a rank-0
// shape has to be made through ShapeOf and clear_dim instead.
void Declare(onnx::ValueInfoProto* value, const std::string& name, const std::vector<int64_t>& dims) {
  value->set_name(name);
  value->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) ShapeOf(value)->add_dim()->set_dim_value(d);
}

// `dims` and `values` are stored independently and never compared, so a caller can declare one
// size and store another. Passing {1, 0} with no values gives the zero-sized tensors of the
// empty-initializer cases.
onnx::TensorProto* Floats(onnx::GraphProto* g, const std::string& name, const std::vector<int64_t>& dims,
                          const std::vector<float>& values) {
  onnx::TensorProto* t = g->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t->add_dims(d);
  for (float v : values) t->add_float_data(v);
  return t;
}

// The tensor is 1-D, its single dim being the number of values. A caller that needs a scalar calls
// clear_dims() on the result: the one stored value stays and the rank drops to 0, which makes a
// Gather drop the axis instead of keeping it at size 1.
onnx::TensorProto* Ints(onnx::GraphProto* g, const std::string& name, const std::vector<int64_t>& values) {
  onnx::TensorProto* t = g->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::INT64);
  t->add_dims(static_cast<int64_t>(values.size()));
  for (int64_t v : values) t->add_int64_data(v);
  return t;
}

// Nodes run in list order, so call this in the order in which values are computed. No node name is
// set, which is why the expected reasons identify a node by its first output, as in node 'y'
// (Gemm).
onnx::NodeProto* Node(onnx::GraphProto* g, const std::string& op, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs) {
  onnx::NodeProto* n = g->add_node();
  n->set_op_type(op);
  for (const auto& in : inputs) n->add_input(in);
  for (const auto& out : outputs) n->add_output(out);
  return n;
}

// The type goes in beside the value because ONNX's checker wants an attribute's type field to be
// set and to agree with the field that holds the value.
void IntAttribute(onnx::NodeProto* node, const std::string& name, int64_t value) {
  auto* a = node->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

void IntsAttribute(onnx::NodeProto* node, const std::string& name, const std::vector<int64_t>& values) {
  auto* a = node->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values) a->add_ints(v);
}

// Finds a stored tensor by a linear search on its name and returns a pointer into the graph, so
// edits through it change the model. An unknown name gives null, which the mutations do not test
// for: they ask only for "w" and "b", which GoodModel stores.
onnx::TensorProto* Initializer(onnx::GraphProto* g, const std::string& name) {
  for (auto& t : *g->mutable_initializer()) {
    if (t.name() == name) return &t;
  }
  return nullptr;
}

// y (1, 3) = Gemm(x (1, 4), w (3, 4), b (3), transB=1): w holds 1..12, b 0.5.
onnx::ModelProto GoodModel() {
  // Returned by value, so each test mutates a copy of its own. Mutations rely on this layout: one
  // opset entry at index 0, one node, and transB as that node's attribute 0. With transB=1 the (3,
  // 4) weight acts as (4, 3), so (1, 4) times (4, 3) gives the declared (1, 3).
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("check");
  Declare(g->add_input(), "x", {1, 4});
  Declare(g->add_output(), "y", {1, 3});
  Floats(g, "w", {3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Floats(g, "b", {3}, {0.5f, 0.5f, 0.5f});
  IntAttribute(Node(g, "Gemm", {"x", "w", "b"}, {"y"}), "transB", 1);
  return m;
}

// Replaces the graph's single node by `op` over x and the named constants.
void ReplaceNode(onnx::GraphProto* g, const std::string& op, const std::vector<std::string>& inputs) {
  // clear_node also drops the old attributes, so the new node is node 0 and starts with none. The
  // initializers w and b stay stored even if nothing reads them, and y keeps its declared shape
  // (1, 3) until the caller changes it.
  g->clear_node();
  Node(g, op, inputs, {"y"});
}

// y = Gather(x, [index]) along `axis`, y declared (1, 1).
std::function<void(onnx::ModelProto*)> GatherFromX(int64_t index, int64_t axis) {
  // The index is stored as a 1-D tensor of one value, so Gather keeps the axis at size 1. Taking
  // index 10 along axis 1 of x (1, 4) would give (1, 1), which is why dim 1 of y is redeclared:
  // the index is then the only thing wrong.
  return [index, axis](onnx::ModelProto* m) {
    onnx::GraphProto* g = m->mutable_graph();
    Ints(g, "i", {index});
    ReplaceNode(g, "Gather", {"x", "i"});
    IntAttribute(g->mutable_node(0), "axis", axis);
    ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(1);
  };
}

// Declares `rank` dims of no known size, for shape inference to fill.
void UnknownDims(onnx::ValueInfoProto* value, size_t rank) {
  // An added dim with neither value nor name states that the axis exists but not how large it is.
  // With rank 0 the shape is still created, only without dims, so the value is declared a scalar
  // and not a tensor of unknown rank.
  ShapeOf(value)->clear_dim();
  for (size_t i = 0; i < rank; ++i) ShapeOf(value)->add_dim();
}

// y = ReduceSum(x (1, 4)) with x's axis `dynamic` declared by a name, or as -1
// when `minus_one`, over `axes` (all when empty): an input from opset 13 on,
// the attribute before.
std::function<void(onnx::ModelProto*)> SumOverDynamicAxis(int dynamic, bool minus_one,
                                                          std::vector<int64_t> axes, int64_t opset,
                                                          int64_t keepdims) {
  // Captures by copy, since the mutation runs long after this function has returned and its `axes`
  // argument is gone.
  return [=](onnx::ModelProto* m) {
    m->mutable_opset_import(0)->set_version(opset);
    onnx::GraphProto* g = m->mutable_graph();
    auto* dim = ShapeOf(g->mutable_input(0))->mutable_dim(dynamic);
    if (minus_one) {
      dim->set_dim_value(-1);
    } else {
      dim->set_dim_param("n");
    }
    // x has rank 2, so empty `axes` reduces both dims. Without keepdims y has rank 2 - reduced:
    // axes {1} leave rank 1 and empty axes leave rank 0. With keepdims the rank stays 2.
    const size_t reduced = axes.empty() ? 2 : axes.size();
    UnknownDims(g->mutable_output(0), keepdims != 0 ? 2 : 2 - reduced);
    // From opset 13 ReduceSum reads its axes from a second input, and below that from an
    // attribute. Empty axes are left out in both forms, which ONNX reads as a sum over every axis.
    if (opset >= 13 && !axes.empty()) {
      Ints(g, "axes", axes);
      ReplaceNode(g, "ReduceSum", {"x", "axes"});
    } else {
      ReplaceNode(g, "ReduceSum", {"x"});
      if (!axes.empty()) IntsAttribute(g->mutable_node(0), "axes", axes);
    }
    IntAttribute(g->mutable_node(0), "keepdims", keepdims);
  };
}

// y = `op`(Reshape(x, (1, 2, 2))) with the node's attributes and any further
// inputs set by `finish`, at `opset`; y's shape left to inference.
std::function<void(onnx::ModelProto*)> OnSquare(
    const std::string& op, int64_t opset, std::function<void(onnx::GraphProto*, onnx::NodeProto*)> finish) {
  // The four values of x become s of shape (1, 2, 2), whose two equal axes after the batch make an
  // operation along the wrong one keep the right shape. `finish` runs once the node is already in
  // the graph, so it can add initializers and append the matching inputs to that node.
  return [=](onnx::ModelProto* m) {
    m->mutable_opset_import(0)->set_version(opset);
    onnx::GraphProto* g = m->mutable_graph();
    Ints(g, "square", {1, 2, 2});
    g->clear_node();
    Node(g, "Reshape", {"x", "square"}, {"s"});
    finish(g, Node(g, op, {"s"}, {"y"}));
    UnknownDims(g->mutable_output(0), 3);
  };
}

// BatchNormalization of x (1, 4) over its 4 channels with stored statistics.
void StoredBatchNorm(onnx::GraphProto* g) {
  // Each statistic has shape (4), one value for each channel of x. The inputs are ordered scale,
  // bias, mean, variance, so index 3 of the node is the mean. y takes the shape of x, hence the
  // width of 4 in place of 3.
  for (const char* name : {"scale", "bias", "mean", "var"}) Floats(g, name, {4}, {1, 1, 1, 1});
  ReplaceNode(g, "BatchNormalization", {"x", "scale", "bias", "mean", "var"});
  ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
}

// One row of the table. `name` also becomes the file name and the test's suffix, so it must be
// unique and hold only letters, digits and underscores, as gtest demands. `mutate` receives a
// fresh good model, and `reason` is looked up as a substring, so it may stop before wording that
// can vary.
struct BadModel {
  std::string name;
  std::function<void(onnx::ModelProto*)> mutate;
  std::string reason;  // part of the logged reason
};

// The table is a function-local static, built on the first call, so it is complete whenever gtest
// asks for the parameters, whatever the order in which globals are initialised.
const std::vector<BadModel>& BadModels() {
  static const std::vector<BadModel> cases = {
      {"declares_2e31_floats_without_data",
       [](onnx::ModelProto* m) {
         onnx::TensorProto* w = Initializer(m->mutable_graph(), "w");
         w->clear_float_data();
         w->clear_dims();
         // The 64-bit operand matters: 1 << 31 does not fit in a 32-bit int. The result,
         // 2147483648, is far above the limit of 16777216 (2^24) for a single dimension.
         w->add_dims(int64_t{1} << 31);
       },
       "tensor 'w' declares dimension 2147483648, outside 0..16777216"},
      {"more_elements_than_the_limit",
       [](onnx::ModelProto* m) {
         onnx::TensorProto* w = Initializer(m->mutable_graph(), "w");
         w->clear_float_data();
         w->clear_dims();
         // Each dim is well under the limit for one dimension, so only their product can be
         // refused: 8192 * 8193 = 67117056, which is 8192 more than the 67108864 (8192 * 8192)
         // allowed.
         w->add_dims(8192);
         w->add_dims(8193);
       },
       "tensor 'w' declares more than 67108864 elements"},
      {"fewer_floats_than_dims",
       [](onnx::ModelProto* m) { Initializer(m->mutable_graph(), "w")->mutable_float_data()->Truncate(2); },
       "tensor 'w' stores 2 values where its dims declare 12 values"},
      {"raw_data_shorter_than_dims",
       [](onnx::ModelProto* m) {
         onnx::TensorProto* w = Initializer(m->mutable_graph(), "w");
         // The float_data must go first, so that the raw bytes are the tensor's only data. Four
         // bytes hold one float, while the dims (3, 4) declare twelve, or 48 bytes.
         w->clear_float_data();
         w->set_raw_data(std::string(4, '\0'));
       },
       "tensor 'w' stores 4 bytes where its dims declare 12 values"},
      {"zero_sized_gemm_weight_with_one_bias_value",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         onnx::TensorProto* w = Initializer(g, "w");
         w->clear_float_data();
         // Makes w (0, 4) with no data, so its data and dims agree and a comparison of the two
         // finds nothing wrong. The bias is cut to one value and its dim set to 1 to match.
         w->set_dims(0, 0);
         Initializer(g, "b")->mutable_float_data()->Truncate(1);
         Initializer(g, "b")->set_dims(0, 1);
         g->mutable_node(0)->mutable_attribute(0)->set_i(0);  // transB=0 goes through the rewrite
       },
       "tensor 'w' has no elements"},
      {"empty_raw_axes",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         onnx::TensorProto* axes = Ints(g, "axes", {});
         axes->set_raw_data("");
         ReplaceNode(g, "ReduceSum", {"x", "axes"});
       },
       "tensor 'axes' has no elements"},
      {"gather_on_empty_initializer",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         Floats(g, "empty", {0}, {});
         Ints(g, "i", {0});
         g->clear_node();
         Node(g, "Gather", {"empty", "i"}, {"g"});
         Node(g, "Add", {"x", "g"}, {"y"});
       },
       "tensor 'empty' has no elements"},
      {"concat_on_empty_initializer",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         Floats(g, "empty", {1, 0}, {});
         ReplaceNode(g, "Concat", {"x", "empty"});
         IntAttribute(g->mutable_node(0), "axis", 1);
       },
       "tensor 'empty' has no elements"},
      {"input_nothing_defines",
       [](onnx::ModelProto* m) { m->mutable_graph()->mutable_node(0)->set_input(0, "ghost"); },
       "node 'y' (Gemm) reads 'ghost', which nothing defines before it"},
      {"input_defined_only_by_a_later_node",
       [](onnx::ModelProto* m) {
         // Both nodes are well formed and r is defined, but only after its reader. Swapping the
         // two lines would give a model in a valid order.
         onnx::GraphProto* g = m->mutable_graph();
         g->clear_node();
         Node(g, "Relu", {"r"}, {"y"});
         Node(g, "Neg", {"x"}, {"r"});
       },
       "node 'y' (Relu) reads 'r', which nothing defines before it"},
      {"value_defined_twice", [](onnx::ModelProto* m) { Node(m->mutable_graph(), "Relu", {"x"}, {"y"}); },
       "node 'y' (Relu) defines 'y' a second time"},
      {"graph_output_nothing_defines",
       [](onnx::ModelProto* m) { m->mutable_graph()->mutable_output(0)->set_name("z"); },
       "graph output 'z' is not defined by any node or input"},
      {"matmul_of_a_rank0_input",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         // Clearing the dims leaves a shape that is present but empty, which declares x a scalar.
         // MatMul is not defined for scalars, whatever the shape of w2.
         ShapeOf(g->mutable_input(0))->clear_dim();
         Floats(g, "w2", {1, 3}, {1, 2, 3});
         ReplaceNode(g, "MatMul", {"x", "w2"});
       },
       "rank (0)"},
      {"gather_axis_beyond_the_rank", GatherFromX(0, 5), "axis must be in"},
      {"gather_index_past_the_axis", GatherFromX(10, 1),
       "node 'y' (Gather) gathers index 10 from an axis of size 4"},
      {"operator_outside_the_admitted_set",
       [](onnx::ModelProto* m) { ReplaceNode(m->mutable_graph(), "Pad", {"x"}); },
       "node 'y' (Pad) uses an operator the engine is not known to import safely"},
      {"operator_of_another_domain",
       [](onnx::ModelProto* m) { m->mutable_graph()->mutable_node(0)->set_domain("com.vendor"); },
       "node 'y' (Gemm) uses an operator the engine is not known to import safely"},
      {"external_data",
       [](onnx::ModelProto* m) {
         onnx::TensorProto* w = Initializer(m->mutable_graph(), "w");
         w->clear_float_data();
         w->set_data_location(onnx::TensorProto::EXTERNAL);
         // The entry follows ONNX's layout for external data, where the key "location" names the
         // file. Reading this device never reaches an end, so a loader that read all of it would
         // not return.
         auto* entry = w->add_external_data();
         entry->set_key("location");
         entry->set_value("/dev/zero");
       },
       "tensor 'w' keeps its data outside the model file"},
      {"unsupported_element_type",
       [](onnx::ModelProto* m) {
         // Only the type tag changes and the floats stay stored. BOOL is number 9 in ONNX's
         // element types, which is the number in the expected reason.
         Initializer(m->mutable_graph(), "w")->set_data_type(onnx::TensorProto::BOOL);
       },
       "tensor 'w' has element type 9, which is not supported"},
      {"input_dimension_above_the_limit",
       [](onnx::ModelProto* m) {
         // 1 << 25 is 33554432, twice the limit. The same range thus holds for declared inputs as
         // for stored tensors.
         ShapeOf(m->mutable_graph()->mutable_input(0))->mutable_dim(1)->set_dim_value(int64_t{1} << 25);
       },
       "'x' declares dimension 33554432, outside 0..16777216"},
      {"negative_declared_dimension",  // -1 is dynamic; no other negative value is valid
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         ShapeOf(g->mutable_input(0))->mutable_dim(1)->set_dim_value(-2);
         ReplaceNode(g, "ReduceSum", {"x"});
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(1);
       },
       "'x' declares dimension -2, outside 0..16777216"},
      // OpenCV returns 0 for these sums with no error; a sum that keeps the
      // dynamic axis computes correctly (below).
      {"sum_over_the_batch", SumOverDynamicAxis(0, false, {0}, 11, 1),
       "node 'y' (ReduceSum) reduces over a dynamic dimension, which the engine sums as 0"},
      {"sum_over_a_named_dimension", SumOverDynamicAxis(1, false, {1}, 13, 0),
       "node 'y' (ReduceSum) reduces over a dynamic dimension"},
      {"sum_over_a_minus_one_dimension_counted_from_the_back", SumOverDynamicAxis(1, true, {-1}, 13, 1),
       "node 'y' (ReduceSum) reduces over a dynamic dimension"},
      {"sum_of_all_axes_with_a_dynamic_one", SumOverDynamicAxis(0, false, {}, 13, 0),
       "node 'y' (ReduceSum) reduces over a dynamic dimension"},
      {"mean_over_a_dynamic_last_axis",  // the layer normalisation rewrite needs the width
       [](onnx::ModelProto* m) {
         // Applies the ReduceSum mutation at once and then swaps only the operator type. Opset 11
         // is used because there the axes are an attribute, the form ReduceMean also takes at that
         // version.
         SumOverDynamicAxis(1, false, {1}, 11, 1)(m);
         m->mutable_graph()->mutable_node(0)->set_op_type("ReduceMean");
       },
       "node 'y' (ReduceMean) is not the mean of a layer normalisation over the last axis"},
      {"mean_that_is_no_layer_normalisation",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         ReplaceNode(g, "ReduceMean", {"x"});
         // Averaging over the batch with keepdims left at its default of 1 gives (1, 4), so y is
         // declared that wide. x has no dynamic axis here, which sets this apart from the case
         // before it.
         IntsAttribute(g->mutable_node(0), "axes", {0});
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
       },
       "node 'y' (ReduceMean) is not the mean of a layer normalisation over the last axis"},
      {"layer_normalisation_over_the_batch",
       [](onnx::ModelProto* m) {
         // LayerNormalization enters ONNX's default operators with opset 17, so under the good
         // model's 13 the operator itself would be unknown. With axis 0 both dims of x are
         // normalised together, and the scale has the full shape (1, 4).
         m->mutable_opset_import(0)->set_version(17);
         onnx::GraphProto* g = m->mutable_graph();
         Floats(g, "scale", {1, 4}, {1, 1, 1, 1});
         ReplaceNode(g, "LayerNormalization", {"x", "scale"});
         IntAttribute(g->mutable_node(0), "axis", 0);
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
       },
       "node 'y' (LayerNormalization) is not a layer normalisation over the last axis"},
      {"broadcast_of_two_computed_tensors",  // OpenCV applies the smaller one along a guessed axis
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         // Slicing axis 1 from 0 to 1 leaves `first` as (1, 1). The Mul is then valid ONNX
         // broadcasting, but neither operand is a stored constant.
         Ints(g, "starts", {0});
         Ints(g, "ends", {1});
         Ints(g, "axes", {1});
         g->clear_node();
         Node(g, "Slice", {"x", "starts", "ends", "axes"}, {"first"});
         Node(g, "Mul", {"x", "first"}, {"y"});
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
       },
       "node 'y' (Mul) broadcasts 'x' of shape [1,4] against 'first' of shape [1,1]"},
      {"constant_that_spreads_over_the_batch",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         // ONNX would broadcast (1, 4) with (2, 4) to (2, 4), turning a batch of one into two. y
         // is declared with that shape, so the shapes check and the refusal is about the constant.
         Floats(g, "c", {2, 4}, std::vector<float>(8, 1.0f));
         ReplaceNode(g, "Add", {"x", "c"});
         ShapeOf(g->mutable_output(0))->mutable_dim(0)->set_dim_value(2);
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
       },
       "node 'y' (Add) combines the constant 'c' of shape [2,4] with 'x' of shape [1,4]"},
      {"clip_bounds_of_several_values",  // OpenCV would clip by the first one
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         Floats(g, "lo", {4}, {0, 1, 2, 3});
         ReplaceNode(g, "Clip", {"x", "lo"});
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
       },
       "node 'y' (Clip) takes bounds that are not stored single values"},
      {"split_sizes_not_stored",  // OpenCV ignores the sizes input and splits evenly
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         Ints(g, "starts", {0});
         Ints(g, "ends", {1});
         g->clear_node();
         // The sizes reach Split through Shape and Slice and are no initializer, even though shape
         // (1, 4) would let them be worked out. The width of y is given a name because it depends
         // on them.
         Node(g, "Shape", {"x"}, {"shape"});
         Node(g, "Slice", {"shape", "starts", "ends"}, {"sizes"});
         Node(g, "Split", {"x", "sizes"}, {"y"});
         // Index 2 is the Split, the third node added after clear_node.
         IntAttribute(g->mutable_node(2), "axis", 1);
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_param("part");
       },
       "node 'y' (Split) takes its sizes or axes from a value that is not stored"},
      {"squeeze_of_an_axis_past_the_rank",  // libonnx infers it, OpenCV indexes by it
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         Ints(g, "axes", {9});
         ReplaceNode(g, "Squeeze", {"x", "axes"});
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
       },
       "node 'y' (Squeeze) removes axis 9 of a tensor of shape [1,4], which is no axis of size 1"},
      {"split_sizes_below_one",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         // The sum alone would pass, since -2 + 6 = 4 is the width of x. The case is refused only
         // if each size is looked at as well.
         Ints(g, "sizes", {-2, 6});
         g->clear_node();
         Node(g, "Split", {"x", "sizes"}, {"y", "z"});
         IntAttribute(g->mutable_node(0), "axis", 1);
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_param("part");
       },
       "node 'y' (Split) splits into sizes that do not add up to its axis"},
      {"transpose_perm_shorter_than_the_rank",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         ReplaceNode(g, "Transpose", {"x"});
         // One entry for a tensor of rank 2. y loses its last dim so that its declared rank agrees
         // with the perm's length, not with x.
         IntsAttribute(g->mutable_node(0), "perm", {0});
         ShapeOf(g->mutable_output(0))->mutable_dim()->RemoveLast();
       },
       "node 'y' (Transpose) permutes axes of 'x', whose rank it does not match"},
      {"conv_stride_of_zero",  // libonnx's shape inference divides by it
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         ReplaceNode(g, "Conv", {"x", "w"});
         IntsAttribute(g->mutable_node(0), "strides", {0});
       },
       "node 'y' (Conv) has strides outside the supported range"},
      {"conv_kernel_rank_not_declared",  // libonnx's inference crashed on a kernel of another rank
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         // Three kernels of one input channel and width 2, so a 1-D kernel of rank 3. It is
         // stored, but the node has no kernel_shape attribute to describe it.
         Floats(g, "k", {3, 1, 2}, std::vector<float>(6, 1.0f));
         ReplaceNode(g, "Conv", {"x", "k"});
       },
       "node 'y' (Conv) needs stored 1-D or 2-D kernel weights that its kernel_shape describes"},
      {"conv_padded_unevenly",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         ReplaceNode(g, "Conv", {"x", "w"});
         // ONNX lists the begin pads first and then the end pads, so for one spatial axis {1, 0}
         // pads one value in front and none behind.
         IntsAttribute(g->mutable_node(0), "pads", {1, 0});
       },
       "node 'y' (Conv) has pads that pad unevenly"},
      {"transpose_that_repeats_an_axis",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         ReplaceNode(g, "Transpose", {"x"});
         // The length matches the rank of x here, unlike the shorter perm above, so what is wrong
         // is only that axis 0 appears twice and axis 1 not at all.
         IntsAttribute(g->mutable_node(0), "perm", {0, 0});
       },
       "node 'y' (Transpose) has perm that is not a permutation"},
      {"operator_set_older_than_11",  // libonnx's inference of Gemm-6 crashes on a rank-0 input
       [](onnx::ModelProto* m) {
         m->mutable_opset_import(0)->set_version(6);
         ShapeOf(m->mutable_graph()->mutable_input(0))->clear_dim();
       },
       "the model uses operator set 6; supported are 11 to "},
      {"not_valid_onnx", [](onnx::ModelProto* m) { m->clear_ir_version(); }, "the model is not valid ONNX: "},
      {"shapes_that_disagree",
       [](onnx::ModelProto* m) {
         onnx::GraphProto* g = m->mutable_graph();
         // The inner dims disagree: x has 4 columns and w2 has 5 rows. Each tensor is consistent
         // by itself (5 * 3 = 15 values), so it takes shape inference over the graph to notice.
         Floats(g, "w2", {5, 3}, std::vector<float>(15, 1.0f));
         ReplaceNode(g, "MatMul", {"x", "w2"});
       },
       "the model's shapes do not check: "},
      // Operators the engine computes correctly only in some forms; these
      // it computes otherwise, with no error.
      {"softmax_over_the_batch",
       OnSquare("Softmax", 13, [](onnx::GraphProto*, onnx::NodeProto* n) { IntAttribute(n, "axis", 0); }),
       "node 'y' (Softmax) normalises 's' of shape [1,2,2] over the batch axis"},
      {"softmax_of_opset_11_over_a_middle_axis",  // ONNX normalises axes 1 and 2 as one
       OnSquare("Softmax", 11, [](onnx::GraphProto*, onnx::NodeProto* n) { IntAttribute(n, "axis", 1); }),
       "node 'y' (Softmax) normalises over all axes from 1 on (operator set 11), which the engine computes "
       "over axis 1 alone"},
      {"mean_over_the_batch",
       OnSquare("ReduceMean", 13,
                [](onnx::GraphProto*, onnx::NodeProto* n) { IntsAttribute(n, "axes", {0}); }),
       "node 'y' (ReduceMean) is not the mean of a layer normalisation over the last axis, nor a mean over "
       "one "
       "axis after the batch of known size (it averages 's' of shape [1,2,2])"},
      {"mean_over_two_axes",
       OnSquare("ReduceMean", 13,
                [](onnx::GraphProto*, onnx::NodeProto* n) {
                  // The expected text is cut off after "nor a mean", as the wording of the whole
                  // reason is covered by the mean over the batch.
                  IntsAttribute(n, "axes", {1, 2});
                }),
       "node 'y' (ReduceMean) is not the mean of a layer normalisation over the last axis, nor a mean"},
      {"prelu_slopes_along_the_last_of_two_equal_axes",  // ONNX broadcasts (2) along axis 2
       OnSquare("PRelu", 13,
                [](onnx::GraphProto* g, onnx::NodeProto* n) {
                  Floats(g, "slope", {2}, {0.1f, 0.2f});
                  n->add_input("slope");
                }),
       "node 'y' (PRelu) applies slopes of shape [2] to 's' of shape [1,2,2] along an axis other than the "
       "channels"},
      {"prelu_slopes_not_stored",
       [](onnx::ModelProto* m) {
         // x serves as its own slopes: the shapes match, but the second input is a graph input and
         // not a stored tensor.
         ReplaceNode(m->mutable_graph(), "PRelu", {"x", "x"});
         ShapeOf(m->mutable_graph()->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
       },
       "node 'y' (PRelu) needs stored slopes"},
      {"batch_norm_in_training_mode",  // ONNX normalises by the batch's own statistics
       [](onnx::ModelProto* m) {
         // The training_mode attribute exists from opset 14 on. In that mode the node also returns
         // the running mean and variance, hence the two added outputs.
         m->mutable_opset_import(0)->set_version(15);
         StoredBatchNorm(m->mutable_graph());
         onnx::NodeProto* n = m->mutable_graph()->mutable_node(0);
         IntAttribute(n, "training_mode", 1);
         n->add_output("running_mean");
         n->add_output("running_var");
       },
       "node 'y' (BatchNormalization) runs in training mode (batch statistics)"},
      {"batch_norm_with_running_statistics_outputs",  // the training form before operator set 14
       [](onnx::ModelProto* m) {
         StoredBatchNorm(m->mutable_graph());
         for (const char* out : {"running_mean", "running_var", "saved_mean", "saved_var"})
           m->mutable_graph()->mutable_node(0)->add_output(out);
         m->mutable_opset_import(0)->set_version(11);
       },
       "node 'y' (BatchNormalization) runs in training mode"},
      {"batch_norm_statistics_not_stored",
       [](onnx::ModelProto* m) {
         StoredBatchNorm(m->mutable_graph());
         // Input 3 is the mean. Pointing it at x keeps the name defined, so the refusal concerns
         // where the statistics come from and not a dangling input.
         m->mutable_graph()->mutable_node(0)->set_input(3, "x");
       },
       "node 'y' (BatchNormalization) needs stored scale, bias, mean and variance of one value per channel"},
      // Passes every check and fails in the engine: refused at load, the
      // node named, not on every call.
      {"first_forward_fails_at_a_middle_node",
       [](onnx::ModelProto* m) {
         // A frame picked from a reshaped dynamic batch, as PyTorch exports
         // h[:, 0, :]: the engine cannot size it.
         onnx::GraphProto* g = m->mutable_graph();
         ShapeOf(g->mutable_input(0))->mutable_dim(0)->set_dim_param("n");
         UnknownDims(g->mutable_output(0), 2);
         Ints(g, "square", {-1, 2, 2});
         onnx::TensorProto* first = Ints(g, "first", {0});
         // Turns the index into a scalar, so the Gather drops axis 1 and (n, 2, 2) becomes (n, 2),
         // the rank 2 declared for y.
         first->clear_dims();
         g->clear_node();
         Node(g, "Relu", {"x"}, {"r"});
         Node(g, "Reshape", {"r", "square"}, {"s"});
         IntAttribute(Node(g, "Gather", {"s", "first"}, {"bad"}), "axis", 1);
         // Placing a node after the failing one makes the reason show that it names the node that
         // failed, 'bad', and not the graph's output node 'y'.
         Node(g, "Neg", {"bad"}, {"y"});
       },
       "the model fails its first forward pass at node 'bad' (Gather): "},
      {"huge_name_is_cut_in_the_reason",
       [](onnx::ModelProto* m) {
         // The undefined name is 100000 characters long. The reason must keep its start, replace
         // the rest by the length, and so stay below the 1000 characters that the test allows for
         // the line.
         m->mutable_graph()->mutable_node(0)->set_input(0, std::string(100000, 'a'));
       },
       "...(100000 bytes)"},
  };
  return cases;
}

// Carries no state: the model, directory, log capture and predictor are locals of the test body,
// so one case cannot affect another.
class OnnxModelCheckTest : public ::testing::TestWithParam<BadModel> {};

TEST_P(OnnxModelCheckTest, BadModelIsRefusedWithItsReason) {
  const BadModel& c = GetParam();
  onnx::ModelProto model = GoodModel();
  c.mutate(&model);
  TempDir dir("onnx_check");
  const std::string path = dir.Write(c.name + ".onnx", model.SerializeAsString());

  // Must exist before LoadModel runs, since the checks below read the lines logged during the
  // load. The last line counts: it has to be the error with the reason, so nothing may be logged
  // after it.
  LogCapture log;
  OnnxPredictor p;
  EXPECT_FALSE(p.LoadModel(path, "cpu"));
  EXPECT_FALSE(p.IsLoaded());
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back().text;
  EXPECT_EQ(lines.back().level, spdlog::level::err);
  // rfind with position 0 can match only at the start, so this is a test for a prefix. The reason
  // itself may stand anywhere behind it.
  EXPECT_EQ(last.rfind("[ONNX] Failed to load model: ", 0), 0u) << last;
  EXPECT_NE(last.find(c.reason), std::string::npos) << last;
  // Messages from the libraries may span lines, yet one refusal must stay one log record, whatever
  // text it carries.
  EXPECT_EQ(last.find('\n'), std::string::npos) << "one line: " << last;
  EXPECT_LT(last.size(), 1000u);
  EXPECT_FALSE(log.HasContaining("[ONNX] Model loaded"));

  // The 7 is a marker. Predict on a predictor whose load was refused must return without touching
  // the output, so the vector still has its one old value.
  std::vector<float> out = {7.0f};
  p.Predict({1, 2, 3, 4}, out);
  EXPECT_EQ(out, std::vector<float>{7.0f});
}

// The generator turns each row's name into the test's suffix, so a failure names the mutation and
// not an index.
INSTANTIATE_TEST_SUITE_P(Crafted, OnnxModelCheckTest, ::testing::ValuesIn(BadModels()),
                         [](const ::testing::TestParamInfo<BadModel>& info) { return info.param.name; });

TEST(OnnxModelCheckGoodTest, UnmutatedModelLoadsAndComputes) {
  // The base of every bad case is itself fine, so each refusal above comes
  // from its mutation.
  TempDir dir("onnx_check");
  const std::string path = dir.Write("good.onnx", GoodModel().SerializeAsString());
  OnnxPredictor p;
  ASSERT_TRUE(p.LoadModel(path, "cpu"));
  std::vector<float> out;
  p.Predict({1, 0, 0, 1}, out);
  // The ones in x pick columns 1 and 4 of w: 1 + 4, 5 + 8 and 9 + 12, each plus the bias 0.5.
  // These values are exact in binary floating point, so plain equality works.
  EXPECT_EQ(out, (std::vector<float>{5.5f, 13.5f, 21.5f}));
}

TEST(OnnxModelCheckGoodTest, RewrittenFormsComputeWhatOnnxDefines) {
  // Forms OpenCV 4.6 refuses or silently computes otherwise, each as the
  // model's only node over x (1, 4) = 1, 2, 4, 8.
  struct Case {
    std::string name;
    // Receives only the graph, so the cases stay at opset 13, where ReduceSum takes its axes as an
    // input.
    std::function<void(onnx::GraphProto*)> build;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"constant_over_a_tensor",  // OpenCV computes x / c
       [](onnx::GraphProto* g) {
         // The constant is the dividend: 8/1, 8/2, 8/4 and 16/8 give 8, 4, 2, 2. Swapped operands
         // would give 1/8 as the first value, so the order shows in the result.
         Floats(g, "c", {4}, {8, 8, 8, 16});
         ReplaceNode(g, "Div", {"c", "x"});
       },
       {8, 4, 2, 2}},
      {"constant_along_the_last_of_two_equal_axes",  // OpenCV applies (1, 2) along the middle axis
       [](onnx::GraphProto* g) {
         Ints(g, "square", {1, 2, 2});
         Ints(g, "flat", {1, 4});
         // s is ((1, 2), (4, 8)), and ONNX lines (1, 2) up with the last axis: 1*10, 2*100, 4*10,
         // 8*100. Along the middle axis the result would be 10, 20, 400, 800, of the same shape,
         // so only the values tell the two apart.
         Floats(g, "c", {1, 2}, {10, 100});
         g->clear_node();
         Node(g, "Reshape", {"x", "square"}, {"s"});
         Node(g, "Mul", {"s", "c"}, {"p"});
         Node(g, "Reshape", {"p", "flat"}, {"y"});
       },
       {10, 200, 40, 800}},
      {"sum_that_keeps_a_dynamic_batch",  // x as (n, 2): n = 2
       [](onnx::GraphProto* g) {
         onnx::TensorShapeProto* in = ShapeOf(g->mutable_input(0));
         in->mutable_dim(0)->set_dim_param("n");
         in->mutable_dim(1)->set_dim_value(2);
         UnknownDims(g->mutable_output(0), 1);
         // Axis -1 counts from the back and is axis 1 here, the one of known size 2. Four floats
         // make two rows, which sum to 1 + 2 = 3 and 4 + 8 = 12.
         Ints(g, "axes", {-1});
         ReplaceNode(g, "ReduceSum", {"x", "axes"});
         IntAttribute(g->mutable_node(0), "keepdims", 0);
       },
       {3, 12}},
      {"sum_of_all_axes_of_known_size",
       [](onnx::GraphProto* g) {
         // No axes means all of them, and keepdims defaults to 1, so y is (1, 1) and holds 1 + 2 +
         // 4 + 8 = 15.
         ShapeOf(g->mutable_output(0))->mutable_dim(1)->set_dim_value(1);
         ReplaceNode(g, "ReduceSum", {"x"});
       },
       {15}},
      {"max_with_a_constant",
       [](onnx::GraphProto* g) {
         // The constant wins for the first and third value, x for the second, and the fourth is a
         // tie, so returning either operand unchanged would fail.
         Floats(g, "c", {4}, {3, 0, 5, 8});
         ReplaceNode(g, "Max", {"x", "c"});
       },
       {3, 2, 5, 8}},
      {"frame_picked_from_the_back",  // OpenCV sizes index -1 as "up to the end"
       [](onnx::GraphProto* g) {
         Ints(g, "square", {1, 2, 2});
         onnx::TensorProto* last = Ints(g, "last", {-1});
         last->clear_dims();  // a scalar index drops the axis
         g->clear_node();
         Node(g, "Reshape", {"x", "square"}, {"s"});
         IntAttribute(Node(g, "Gather", {"s", "last"}, {"y"}), "axis", 1);
         UnknownDims(g->mutable_output(0), 2);
       },
       {4, 8}},
      {"min_with_a_constant_first",
       [](onnx::GraphProto* g) {
         // Here the constant is the first operand and has rank 2, while the Max case has it second
         // with rank 1. The pairs (3, 1), (0, 2), (5, 4), (8, 8) give 1, 0, 4, 8.
         Floats(g, "c", {1, 4}, {3, 0, 5, 8});
         ReplaceNode(g, "Min", {"c", "x"});
       },
       {1, 0, 4, 8}},
  };
  for (const auto& c : cases) {
    onnx::ModelProto model = GoodModel();
    // Most of the forms return four values, so y is widened before build runs. The order matters,
    // because a case with another output shape overrides this in its own build.
    ShapeOf(model.mutable_graph()->mutable_output(0))->mutable_dim(1)->set_dim_value(4);
    c.build(model.mutable_graph());
    TempDir dir("onnx_check");
    const std::string path = dir.Write(c.name + ".onnx", model.SerializeAsString());
    LogCapture log;
    OnnxPredictor p;
    // The assertion ends the whole test, so a case that does not load hides the cases after it; a
    // wrong result only fails its own case and the loop goes on.
    ASSERT_TRUE(p.LoadModel(path, "cpu")) << c.name << ": " << log.Text();
    std::vector<float> out;
    p.Predict({1, 2, 4, 8}, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(OnnxModelCheckGoodTest, DeclaredMinusOneIsADynamicDimension) {
  // Some exporters write a dynamic batch as -1 rather than as a name; it runs
  // as the named one does, the batch taken from the input's size. OpenCV takes
  // a -1 literally, so the engine must see a dimension without a value.
  onnx::ModelProto model = GoodModel();
  // Both ends are marked dynamic. Were y left at a batch of 1, its declaration would contradict
  // the two rows computed below.
  ShapeOf(model.mutable_graph()->mutable_input(0))->mutable_dim(0)->set_dim_value(-1);
  ShapeOf(model.mutable_graph()->mutable_output(0))->mutable_dim(0)->set_dim_value(-1);
  TempDir dir("onnx_check");
  const std::string path = dir.Write("minus_one.onnx", model.SerializeAsString());
  LogCapture log;
  OnnxPredictor p;
  ASSERT_TRUE(p.LoadModel(path, "cpu")) << log.Text();
  EXPECT_TRUE(log.Has("[ONNX]   input[0]: name=x, shape=[-1,4,]", spdlog::level::info));
  std::vector<float> out;
  // Eight floats over a row width of 4 make a batch of two. The second row picks column 2 of w,
  // which holds 2, 6 and 10, and with the bias gives 2.5, 6.5 and 10.5.
  p.Predict({1, 0, 0, 1, 0, 1, 0, 0}, out);
  EXPECT_EQ(out, (std::vector<float>{5.5f, 13.5f, 21.5f, 2.5f, 6.5f, 10.5f}));
}

TEST(OnnxModelCheckGoodTest, InputDynamicInEveryDimensionLoadsWithoutWarmUp) {
  // x (n) cut to its values 1 and 2: one float leaves nothing to cut, so the
  // first forward pass at load fails, yet four floats compute. Only the
  // caller's vector tells such an input's shape, so the failure refuses
  // nothing.
  onnx::ModelProto model = GoodModel();
  onnx::GraphProto* g = model.mutable_graph();
  UnknownDims(g->mutable_input(0), 1);
  UnknownDims(g->mutable_output(0), 1);
  // Slice leaves out its axes, so it cuts from axis 0, the only one. The end is exclusive:
  // positions 1 and 2 of (1, 2, 3, 4) are the values 2 and 3.
  Ints(g, "starts", {1});
  Ints(g, "ends", {3});
  ReplaceNode(g, "Slice", {"x", "starts", "ends"});
  TempDir dir("onnx_check");
  const std::string path = dir.Write("rows.onnx", model.SerializeAsString());
  LogCapture log;
  OnnxPredictor p;
  ASSERT_TRUE(p.LoadModel(path, "cpu")) << log.Text();
  std::vector<float> out;
  p.Predict({1, 2, 3, 4}, out);
  EXPECT_EQ(out, (std::vector<float>{2, 3}));
}

TEST(OnnxModelCheckGoodTest, CommittedModelsStillLoad) {
  // Every committed model meant to load, PyTorch forms and rewrite inputs
  // among them, passes the check.
  for (const char* name :
       {"identity", "dual_concat", "dynamic_batch", "dual_dynamic", "dynamic_1d", "two_outputs", "rank3",
        "initializer_input", "lift_sum", "reduce_sum", "clamp", "clamp_max_only", "scalar_input",
        "huge_shape", "mlp_pytorch", "gemm_transb0", "gemm_alpha_beta", "pytorch_ops"}) {
    // Created anew for each model, so the text printed on a failure belongs to that model's load.
    LogCapture log;
    OnnxPredictor p;
    // Expects rather than asserts, so one run reports every model that fails to load.
    // VOPA_TEST_MODELS_DIR is a macro that has to be defined when this is compiled. No prediction
    // is made here, so results are not compared.
    EXPECT_TRUE(p.LoadModel(std::string(VOPA_TEST_MODELS_DIR) + "/" + name + ".onnx", "cpu"))
        << name << ": " << log.Text();
  }
}

}  // namespace
}  // namespace vopa_core
