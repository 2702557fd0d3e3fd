// Finds the node at which a model's forward pass fails in the engine.
//
// OpenCV 4.6 reports a failed forward pass with the text of an internal check
// ("'total(os[i])' is -180") and no layer, and it sizes every layer of a net
// before running any, so no single run tells which node broke. Nets built
// from ever longer prefixes of the graph do: the first prefix whose forward
// pass fails ends at the node to blame. Runs only after a failure, at load;
// control thread.
#pragma once

#include <string>
#include <vector>

namespace onnx {
class ModelProto;
}  // namespace onnx

namespace vopa_core {

// "node '<name>' (<operator>)" for the first node of `model` (as handed to
// the engine) at which a forward pass on zeros of `input_shapes`, bound to
// `input_names`, fails; empty when no prefix of the graph fails on its own.
std::string FirstFailingNode(const onnx::ModelProto& model, const std::vector<std::string>& input_names,
                             const std::vector<std::vector<int>>& input_shapes);

// The engine's multi-line check text on one line, escaped and cut for the log.
std::string EngineReasonOnOneLine(const std::string& text);

}  // namespace vopa_core
