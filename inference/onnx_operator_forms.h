// The forms of Softmax, ReduceMean, PRelu and BatchNormalization that OpenCV
// 4.6 computes as ONNX defines them. The engine imports other forms of these
// operators without complaint and computes something else: a Softmax of
// operator set 11 or 12 over an axis before the last (ONNX normalises over
// all axes from it on), a mean over the batch or over several axes, PRelu
// slopes meant for an axis other than the channels, BatchNormalization in
// training mode. Free function without state; called by the graph rewrites
// on the control thread after every rewrite has run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace onnx {
class NodeProto;
}  // namespace onnx

namespace vopa_core {

class ConstantTable;

// True for the operators CheckOperatorForm judges.
bool HasCheckedForms(const onnx::NodeProto& node);

// True when `node` is in a form the engine computes correctly; false with
// `reason` naming the node otherwise. `dims` are the shapes ONNX inference
// gave the graph's values, `opset` the model's standard operator set.
bool CheckOperatorForm(const onnx::NodeProto& node, const std::map<std::string, std::vector<int64_t>>& dims,
                       const ConstantTable& constants, int64_t opset, std::string* reason);

}  // namespace vopa_core
