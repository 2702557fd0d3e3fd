#include "runners/onnx_model_rewrite.h"

#include <onnx/onnx_pb.h>

#include <cfloat>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runners/onnx_model_check.h"

namespace vopa_core {
namespace {

// Constant tensors by name: initializers and the outputs of Constant nodes.
class ConstantTable {
 public:
  explicit ConstantTable(const onnx::GraphProto& graph) : tensors_(ConstantTensors(graph)) {
    for (const auto& node : graph.node()) {
      if (node.op_type() != "Constant" || node.output_size() != 1) continue;
      for (const auto& attr : node.attribute()) {
        if (attr.name() == "value_float") scalars_[node.output(0)] = attr.f();
      }
    }
  }

  bool Scalar(const std::string& name, float* value) const {
    if (auto it = scalars_.find(name); it != scalars_.end()) {
      *value = it->second;
      return true;
    }
    std::vector<float> v;
    if (!Floats(name, &v) || v.size() != 1) return false;
    *value = v[0];
    return true;
  }

  bool Floats(const std::string& name, std::vector<float>* values) const {
    auto it = tensors_.find(name);
    return it != tensors_.end() && ReadCheckedFloats(*it->second, values);
  }

  const onnx::TensorProto* Tensor(const std::string& name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, const onnx::TensorProto*> tensors_;
  std::map<std::string, float> scalars_;
};

bool IsDefaultDomain(const onnx::NodeProto& node) {
  return node.domain().empty() || node.domain() == "ai.onnx";
}

// Replaces every attribute called `name` by one new attribute of `type`.
onnx::AttributeProto* ReplaceAttribute(onnx::NodeProto* node, const std::string& name,
                                       onnx::AttributeProto::AttributeType type) {
  auto* attrs = node->mutable_attribute();
  for (int i = attrs->size() - 1; i >= 0; --i) {
    if (attrs->Get(i).name() == name) attrs->DeleteSubrange(i, 1);
  }
  auto* attr = node->add_attribute();
  attr->set_name(name);
  attr->set_type(type);
  return attr;
}

void SetFloatAttribute(onnx::NodeProto* node, const std::string& name, float value) {
  ReplaceAttribute(node, name, onnx::AttributeProto::FLOAT)->set_f(value);
}

void SetIntAttribute(onnx::NodeProto* node, const std::string& name, int64_t value) {
  ReplaceAttribute(node, name, onnx::AttributeProto::INT)->set_i(value);
}

int64_t IntAttribute(const onnx::NodeProto& node, const std::string& name, int64_t fallback) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == name) return attr.i();
  }
  return fallback;
}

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

float FloatAttribute(const onnx::NodeProto& node, const std::string& name, float fallback) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == name) return attr.f();
  }
  return fallback;
}

std::string UniqueName(const std::string& base, std::set<std::string>* names) {
  std::string name = base;
  while (names->count(name) != 0) name += "_";
  names->insert(name);
  return name;
}

void AddInitializer(onnx::GraphProto* graph, const std::string& name, const std::vector<int64_t>& dims,
                    const std::vector<float>& data) {
  onnx::TensorProto* t = graph->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t->add_dims(d);
  t->set_raw_data(std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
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

}  // namespace

bool RewriteForOpenCv(onnx::GraphProto* graph) {
  // Every name in use, so that the folded initializers cannot shadow one.
  std::set<std::string> names;
  for (const auto& in : graph->input()) names.insert(in.name());
  for (const auto& init : graph->initializer()) names.insert(init.name());
  for (const auto& node : graph->node()) {
    for (const auto& out : node.output()) names.insert(out);
  }
  std::vector<onnx::NodeProto*> clips;
  std::vector<onnx::NodeProto*> reduces;
  std::vector<onnx::NodeProto*> gemms;
  for (auto& node : *graph->mutable_node()) {
    if (!IsDefaultDomain(node)) continue;
    if (node.op_type() == "Clip") clips.push_back(&node);
    if (node.op_type() == "ReduceSum") reduces.push_back(&node);
    if (node.op_type() == "Gemm") gemms.push_back(&node);
  }
  bool changed = false;
  {
    const ConstantTable constants(*graph);
    for (auto* node : clips) changed |= RewriteClip(node, constants);
    for (auto* node : reduces) changed |= RewriteReduceAxes(node, constants);
  }
  for (auto* node : gemms) {
    // Each rewrite adds initializers, which may move the repeated field's
    // storage: rebuild the table's pointers every time.
    const ConstantTable constants(*graph);
    changed |= RewriteGemm(node, constants, &names, graph);
  }
  return changed;
}

}  // namespace vopa_core
