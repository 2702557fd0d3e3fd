// Rewrites of valid ONNX node forms that OpenCV 4.6 refuses or computes
// wrongly, applied to the parsed model before its bytes reach the engine:
// Clip with min/max inputs, ReduceSum with an axes input, Gemm with transB=0
// or alpha/beta other than 1. The model must have passed CheckModelForEngine
// first: the rewrites size their buffers from tensors that check admitted.
// Free function without state; called by OnnxPredictor::LoadModel on the
// control thread.
#pragma once

namespace onnx {
class GraphProto;
}  // namespace onnx

namespace vopa_core {

// Rewrites `graph` in place; true if anything changed.
bool RewriteForOpenCv(onnx::GraphProto* graph);

}  // namespace vopa_core
