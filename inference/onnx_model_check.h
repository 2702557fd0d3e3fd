// Admission check of a parsed ONNX model, run before anything is sized from
// the model or the inference engine sees it.
//
// A runner created on demand loads its model inside a control tick, so a model
// file must not be able to stop the process: OpenCV 4.6's importer trusts the
// file (it divides by zero on a zero-sized Gemm weight, dereferences node
// inputs nothing defines, reads past a tensor that stores fewer values than its
// dims) and the rewrites size buffers from declared dims. CheckModelForEngine
// admits only models the engine is known to import safely: a checker-valid
// graph of a fixed operator set, every name defined before use, every stored
// tensor small and exactly as long as its dims say, and shapes that ONNX's own
// inference accepts. Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace onnx {
class GraphProto;
class NodeProto;
class ModelProto;
class TensorProto;
class TypeProto;
}  // namespace onnx

namespace vopa_core {

// Limits on what a model may declare. A weight of 2^26 floats (256 MB) is far
// beyond any policy this controller runs; a bigger one is a broken file.
inline constexpr int64_t kMaxModelDimension = int64_t{1} << 24;
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 26;
// A declared dimension of this value is dynamic, as a named one is.
inline constexpr int64_t kDynamicDimension = -1;

// True when `model` may be rewritten and handed to the engine; otherwise false
// with `reason` set to a one-line text naming what is wrong.
bool CheckModelForEngine(const onnx::ModelProto& model, std::string* reason);

// Element count of a stored tensor after checking it the way
// CheckModelForEngine does (supported type, inline data, dims within the
// limits, at least one element, stored count equal to the dims). Returns -1
// with `reason` set when the tensor fails.
int64_t CheckedTensorElements(const onnx::TensorProto& tensor, std::string* reason);

// The values of a FLOAT tensor, or of an INT64 or INT32 tensor widened to
// int64, read only after CheckedTensorElements admits the tensor. False when
// the tensor fails that check or has another element type.
bool ReadCheckedFloats(const onnx::TensorProto& tensor, std::vector<float>* values);
bool ReadCheckedInts(const onnx::TensorProto& tensor, std::vector<int64_t>* values);

// "node '<name>' (<operator>)" for a reason, the name (or, without one, the
// first output) cut and escaped for the log.
std::string NodeLabel(const onnx::NodeProto& node);

// The constant values of `graph` by name: its initializers and the `value`
// tensors of its Constant nodes. The pointers live as long as the graph's
// tensors are neither removed nor replaced.
std::map<std::string, const onnx::TensorProto*> ConstantTensors(const onnx::GraphProto& graph);

// The dims a tensor type declares, a dimension without a value as -1; empty
// when the type declares no shape (or is not a tensor).
std::vector<int64_t> DeclaredDims(const onnx::TypeProto& type);

// Turns every declared dimension of kDynamicDimension among the graph's
// inputs, outputs and value infos into a dimension without a value; true if
// there was one.
bool ClearDynamicDims(onnx::GraphProto* graph);

// The dims of every value of an admitted `model` after ONNX shape inference
// (which runs on a copy), a dimension not known as -1; a value whose rank is
// not known is absent. False with `reason` set when inference fails.
bool InferDims(const onnx::ModelProto& model, std::map<std::string, std::vector<int64_t>>* dims,
               std::string* reason);

}  // namespace vopa_core
