// Rewrites of valid ONNX node forms that OpenCV 4.6 refuses or computes
// wrongly, applied to the parsed model before its bytes reach the engine:
// Clip with min/max inputs, ReduceSum, Squeeze, Unsqueeze and Split with their
// axes or sizes as inputs, negative axes, Gemm with transB=0 or alpha/beta
// other than 1, Max/Min with a constant, a constant divided by a tensor,
// constants broadcast over a tensor, layer normalisation (the opset-13 pattern
// and LayerNormalization), Gather with negative indices, and declared
// dimensions of -1. What still is in a form the engine would compute wrongly
// is refused. The model must have
// passed CheckModelForEngine first: the rewrites size their buffers from
// tensors and shapes that check admitted. Free function without state; called
// by OnnxPredictor::LoadModel on the control thread.
#pragma once

#include <string>

namespace onnx {
class ModelProto;
}  // namespace onnx

namespace vopa_core {

// Rewrites `model` in place, `changed` telling whether anything changed.
// False with `reason` set to a one-line text naming the node when the model
// keeps a form the engine does not compute correctly.
bool RewriteForOpenCv(onnx::ModelProto* model, bool* changed, std::string* reason);

}  // namespace vopa_core
