// Small helpers the ONNX model rewrites share: constant lookup by name,
// attribute access and the naming and adding of new initializers. Operate on
// a model that CheckModelForEngine admitted. Free functions and a table
// without state beyond the graph they read; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace onnx {
class AttributeProto;
class GraphProto;
class NodeProto;
class TensorProto;
}  // namespace onnx

namespace vopa_core {

// Constant tensors by name: initializers and the outputs of Constant nodes.
// Holds pointers into the graph: rebuild it after nodes are replaced.
class ConstantTable {
 public:
  explicit ConstantTable(const onnx::GraphProto& graph);

  // A one-value constant as a float.
  bool Scalar(const std::string& name, float* value) const;
  // A FLOAT constant's values.
  bool Floats(const std::string& name, std::vector<float>* values) const;
  // The stored tensor, or null when `name` is no constant with one.
  const onnx::TensorProto* Tensor(const std::string& name) const;

 private:
  std::map<std::string, const onnx::TensorProto*> tensors_;
  std::map<std::string, float> scalars_;
};

bool IsDefaultDomain(const onnx::NodeProto& node);

// Replaces every attribute called `name` by one new attribute of `type`.
onnx::AttributeProto* ReplaceAttribute(onnx::NodeProto* node, const std::string& name, int type);
void SetFloatAttribute(onnx::NodeProto* node, const std::string& name, float value);
void SetIntAttribute(onnx::NodeProto* node, const std::string& name, int64_t value);
int64_t IntAttribute(const onnx::NodeProto& node, const std::string& name, int64_t fallback);
float FloatAttribute(const onnx::NodeProto& node, const std::string& name, float fallback);
bool HasAttribute(const onnx::NodeProto& node, const std::string& name);

// `base`, or `base` with underscores appended, whichever is not in `names`
// yet; recorded there.
std::string UniqueName(const std::string& base, std::set<std::string>* names);
void AddInitializer(onnx::GraphProto* graph, const std::string& name, const std::vector<int64_t>& dims,
                    const std::vector<float>& data);
void AddIntInitializer(onnx::GraphProto* graph, const std::string& name, const std::vector<int64_t>& dims,
                       const std::vector<int64_t>& data);

}  // namespace vopa_core
