/*
 * Looks up constants in an ONNX graph and edits its nodes and initializers in place. A
 * ConstantTable is built from the graph and answers lookups by value name, while the free
 * functions work directly on the protobuf messages passed in. The table is a snapshot, so an
 * initializer appended afterwards is not found until a new table is built. The two Add functions
 * append without looking for a duplicate name, which is why a name should first come from
 * UniqueName.
 */
#include "inference/onnx_rewrite_helpers.h"

#include <onnx/onnx_pb.h>

#include "inference/onnx_model_check.h"

namespace vopa_core {

ConstantTable::ConstantTable(const onnx::GraphProto& graph) : tensors_(ConstantTensors(graph)) {
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Constant" || node.output_size() != 1) continue;
    for (const auto& attr : node.attribute()) {
      // A float held directly in the attribute has no TensorProto to point at, so its value is
      // copied; only Scalar consults this map.
      if (attr.name() == "value_float") scalars_[node.output(0)] = attr.f();
    }
  }
}

bool ConstantTable::Scalar(const std::string& name, float* value) const {
  if (auto it = scalars_.find(name); it != scalars_.end()) {
    *value = it->second;
    return true;
  }
  std::vector<float> v;
  // A tensor qualifies by its element count, not its rank. On failure *value keeps what the caller
  // put there.
  if (!Floats(name, &v) || v.size() != 1) return false;
  *value = v[0];
  return true;
}

bool ConstantTable::Floats(const std::string& name, std::vector<float>* values) const {
  auto it = tensors_.find(name);
  return it != tensors_.end() && ReadCheckedFloats(*it->second, values);
}

const onnx::TensorProto* ConstantTable::Tensor(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : it->second;
}

bool IsDefaultDomain(const onnx::NodeProto& node) {
  return node.domain().empty() || node.domain() == "ai.onnx";
}

// The node owns the returned attribute, which has no value yet: the caller must set the field that
// matches `type`.
onnx::AttributeProto* ReplaceAttribute(onnx::NodeProto* node, const std::string& name, int type) {
  auto* attrs = node->mutable_attribute();
  // Runs backwards because DeleteSubrange moves later elements down; a forward loop would skip the
  // element after each deletion.
  for (int i = attrs->size() - 1; i >= 0; --i) {
    if (attrs->Get(i).name() == name) attrs->DeleteSubrange(i, 1);
  }
  auto* attr = node->add_attribute();
  attr->set_name(name);
  attr->set_type(static_cast<onnx::AttributeProto::AttributeType>(type));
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

float FloatAttribute(const onnx::NodeProto& node, const std::string& name, float fallback) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == name) return attr.f();
  }
  return fallback;
}

bool HasAttribute(const onnx::NodeProto& node, const std::string& name) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == name) return true;
  }
  return false;
}

// If `names` holds "w" and "w_", base "w" gives "w__". Recording the result keeps the next call
// from returning it again.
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
  // Copies the floats' in-memory bytes, which matches ONNX's little-endian raw_data on a
  // little-endian host. The product of `dims` must equal data.size(); nothing here checks it.
  t->set_raw_data(std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
}

void AddIntInitializer(onnx::GraphProto* graph, const std::string& name, const std::vector<int64_t>& dims,
                       const std::vector<int64_t>& data) {
  onnx::TensorProto* t = graph->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::INT64);
  for (int64_t d : dims) t->add_dims(d);
  for (int64_t v : data) t->add_int64_data(v);
}

}  // namespace vopa_core
