// The node forms of an admitted model that OpenCV 4.6 refuses or computes
// wrongly and whose rewrite needs the shapes of the graph's values: layer
// normalisation (the opset-13 pattern and LayerNormalization), Max/Min with a
// constant, a constant divided by a tensor, constants broadcast over a
// tensor, Squeeze/Unsqueeze/Split with axes or sizes as inputs or negative
// axes. After rewriting, a node still in a form the engine would compute
// wrongly is refused (for Softmax, ReduceMean, PRelu and BatchNormalization
// by the rules of onnx_operator_forms.h). Free function without state; called by
// RewriteForOpenCv on the control thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace onnx {
class GraphProto;
}  // namespace onnx

namespace vopa_core {

// Rewrites `graph` in place; `dims` are the shapes ONNX inference gave its
// values (InferDims), `names` every value name in use (new ones are added),
// `opset` the model's standard operator set.
// Sets `changed` when anything changed; false with `reason` naming the first
// node left in a form the engine does not compute correctly.
bool RewriteShapedForms(onnx::GraphProto* graph, std::map<std::string, std::vector<int64_t>> dims,
                        std::set<std::string>* names, int64_t opset, bool* changed, std::string* reason);

}  // namespace vopa_core
