#include "inference/onnx_model_rewrite.h"

#include <onnx/onnx_pb.h>

#include <cfloat>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inference/onnx_graph_forms.h"
#include "inference/onnx_model_check.h"
#include "inference/onnx_rewrite_helpers.h"

namespace vopa_core {
namespace {

// Clip with min/max as inputs (opset 11+, the form PyTorch exports for clamp)
// becomes the attribute form OpenCV 4.6 understands, when both bounds are
// constants.
bool RewriteClip(onnx::NodeProto* node, const ConstantTable& constants) {
  if (node->input_size() < 2) return false;
  float lo = -FLT_MAX;
  float hi = FLT_MAX;
  if (!node->input(1).empty() && !constants.Scalar(node->input(1), &lo)) return false;
  if (node->input_size() >= 3 && !node->input(2).empty() && !constants.Scalar(node->input(2), &hi)) {
    return false;
  }
  node->mutable_input()->DeleteSubrange(1, node->input_size() - 1);
  SetFloatAttribute(node, "min", lo);
  SetFloatAttribute(node, "max", hi);
  return true;
}

// Gemm with constant weights is brought into the one form OpenCV 4.6 computes
// correctly: transB=1, alpha=1, beta=1 and a bias of one value per output.
// OpenCV rejects transB=0 and silently ignores alpha and beta, so they are
// folded into new weight and bias initializers.
bool RewriteGemm(onnx::NodeProto* node, const ConstantTable& constants, std::set<std::string>* names,
                 onnx::GraphProto* graph) {
  if (node->input_size() < 2 || IntAttribute(*node, "transA", 0) != 0) return false;
  const bool trans_b = IntAttribute(*node, "transB", 0) != 0;
  const float alpha = FloatAttribute(*node, "alpha", 1.0f);
  const float beta = FloatAttribute(*node, "beta", 1.0f);
  const bool has_bias = node->input_size() >= 3 && !node->input(2).empty();
  const onnx::TensorProto* weights = constants.Tensor(node->input(1));
  std::vector<float> w;
  if (weights == nullptr || weights->dims_size() != 2 || !constants.Floats(node->input(1), &w)) return false;
  const int64_t rows = weights->dims(0);
  const int64_t cols = weights->dims(1);
  // The reader admits only tensors whose data matches their dims; a zero
  // dimension would otherwise spread a one-value bias over the other one.
  if (rows < 1 || cols < 1 || rows * cols != static_cast<int64_t>(w.size())) return false;
  const int64_t outputs = trans_b ? rows : cols;
  std::vector<float> bias;
  const bool const_bias = has_bias && constants.Floats(node->input(2), &bias);
  const bool bias_needs_work =
      const_bias &&
      (beta != 1.0f || (bias.size() == 1 && outputs != 1) ||
       (constants.Tensor(node->input(2)) != nullptr && constants.Tensor(node->input(2))->dims_size() != 1));
  if (trans_b && alpha == 1.0f && !bias_needs_work) return false;
  if (has_bias && !const_bias && beta != 1.0f) return false;  // cannot fold; leave it to the engine
  if (const_bias && bias.size() != 1 && static_cast<int64_t>(bias.size()) != outputs) return false;

  // Weights as (outputs x inputs), scaled by alpha.
  std::vector<float> wt(w.size());
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      const size_t from = static_cast<size_t>(r * cols + c);
      const size_t to = trans_b ? from : static_cast<size_t>(c * rows + r);
      wt[to] = alpha * w[from];
    }
  }
  const std::string w_name = UniqueName(node->input(1) + "_folded", names);
  AddInitializer(graph, w_name, {outputs, trans_b ? cols : rows}, wt);
  node->set_input(1, w_name);
  SetIntAttribute(node, "transB", 1);
  SetFloatAttribute(node, "alpha", 1.0f);
  if (const_bias) {
    std::vector<float> b(static_cast<size_t>(outputs));
    for (size_t i = 0; i < b.size(); ++i) b[i] = beta * bias[bias.size() == 1 ? 0 : i];
    const std::string b_name = UniqueName(node->input(2) + "_folded", names);
    AddInitializer(graph, b_name, {outputs}, b);
    node->set_input(2, b_name);
    SetFloatAttribute(node, "beta", 1.0f);
  }
  return true;
}

// ReduceSum from opset 13 on takes its axes as an input; OpenCV 4.6 reads them
// only from the attribute of the older form.
bool RewriteReduceAxes(onnx::NodeProto* node, const ConstantTable& constants) {
  if (node->input_size() < 2) return false;
  std::vector<int64_t> axes;
  if (!node->input(1).empty()) {
    const onnx::TensorProto* t = constants.Tensor(node->input(1));
    if (t == nullptr || t->data_type() != onnx::TensorProto::INT64 || !ReadCheckedInts(*t, &axes))
      return false;
  }
  if (axes.empty() && IntAttribute(*node, "noop_with_empty_axes", 0) != 0) return false;
  node->mutable_input()->DeleteSubrange(1, node->input_size() - 1);
  if (!axes.empty()) {
    auto* attr = node->add_attribute();
    attr->set_name("axes");
    attr->set_type(onnx::AttributeProto::INTS);
    for (int64_t a : axes) attr->add_ints(a);
  }
  return true;
}

// Gather with a negative index: OpenCV 4.6 takes -1 as "up to the end" and
// sizes the result negatively (the first forward fails). The model check
// admitted only constant indices into an axis of known size, so each is
// replaced by its index counted from the front.
bool RewriteGatherIndices(onnx::GraphProto* graph, std::map<std::string, std::vector<int64_t>>* dims,
                          std::set<std::string>* names) {
  struct Replacement {
    int node;
    std::vector<int64_t> dims;
    std::vector<int64_t> values;
  };
  std::vector<Replacement> replacements;
  {
    const ConstantTable constants(*graph);
    for (int n = 0; n < graph->node_size(); ++n) {
      const onnx::NodeProto& node = graph->node(n);
      if (!IsDefaultDomain(node) || node.op_type() != "Gather" || node.input_size() != 2) continue;
      auto data = dims->find(node.input(0));
      const onnx::TensorProto* indices = constants.Tensor(node.input(1));
      std::vector<int64_t> values;
      if (data == dims->end() || indices == nullptr || !ReadCheckedInts(*indices, &values)) continue;
      const int64_t rank = static_cast<int64_t>(data->second.size());
      int64_t axis = IntAttribute(node, "axis", 0);
      if (axis < 0) axis += rank;
      if (axis < 0 || axis >= rank) continue;
      const int64_t size = data->second[static_cast<size_t>(axis)];
      bool negative = false;
      for (int64_t& v : values) {
        if (v < 0 && v >= -size) {
          v += size;
          negative = true;
        }
      }
      if (negative && size >= 1)
        replacements.push_back({n, {indices->dims().begin(), indices->dims().end()}, std::move(values)});
    }
  }
  // Initializers are added only after the table above is gone: adding may
  // move the tensors it points to.
  for (auto& r : replacements) {
    onnx::NodeProto* node = graph->mutable_node(r.node);
    const std::string name = UniqueName(node->input(1) + "_from_front", names);
    AddIntInitializer(graph, name, r.dims, r.values);
    (*dims)[name] = r.dims;
    node->set_input(1, name);
  }
  return !replacements.empty();
}

// The version of the standard operator set the model imports (the model
// check admitted exactly one).
int64_t StandardOpset(const onnx::ModelProto& model) {
  for (const auto& opset : model.opset_import()) {
    if (opset.domain().empty() || opset.domain() == "ai.onnx") return opset.version();
  }
  return 0;
}

}  // namespace

bool RewriteForOpenCv(onnx::ModelProto* model, bool* changed, std::string* reason) {
  onnx::GraphProto* graph = model->mutable_graph();
  *changed = ClearDynamicDims(graph);
  std::map<std::string, std::vector<int64_t>> dims;
  if (!InferDims(*model, &dims, reason)) return false;
  // Every name in use, so that new values and initializers cannot shadow one.
  std::set<std::string> names;
  for (const auto& in : graph->input()) names.insert(in.name());
  for (const auto& init : graph->initializer()) names.insert(init.name());
  for (const auto& node : graph->node()) {
    for (const auto& out : node.output()) names.insert(out);
  }
  *changed |= RewriteGatherIndices(graph, &dims, &names);
  if (!RewriteShapedForms(graph, std::move(dims), &names, StandardOpset(*model), changed, reason))
    return false;

  std::vector<onnx::NodeProto*> clips;
  std::vector<onnx::NodeProto*> reduces;
  std::vector<onnx::NodeProto*> gemms;
  for (auto& node : *graph->mutable_node()) {
    if (!IsDefaultDomain(node)) continue;
    if (node.op_type() == "Clip") clips.push_back(&node);
    if (node.op_type() == "ReduceSum") reduces.push_back(&node);
    if (node.op_type() == "Gemm") gemms.push_back(&node);
  }
  {
    const ConstantTable constants(*graph);
    for (auto* node : clips) *changed |= RewriteClip(node, constants);
    for (auto* node : reduces) *changed |= RewriteReduceAxes(node, constants);
  }
  for (auto* node : gemms) {
    // Each rewrite adds initializers, which may move the repeated field's
    // storage: rebuild the table's pointers every time.
    const ConstantTable constants(*graph);
    *changed |= RewriteGemm(node, constants, &names, graph);
  }
  return true;
}

}  // namespace vopa_core
