#include "inference/onnx_operator_forms.h"

#include <onnx/onnx_pb.h>

#include <algorithm>

#include "core/log_escape.h"
#include "inference/onnx_model_check.h"
#include "inference/onnx_rewrite_helpers.h"

namespace vopa_core {
namespace {

using DimsTable = std::map<std::string, std::vector<int64_t>>;

const std::vector<int64_t>* DimsOf(const DimsTable& dims, const std::string& name) {
  auto it = dims.find(name);
  return it == dims.end() ? nullptr : &it->second;
}

std::string Shape(const std::vector<int64_t>* dims) {
  if (dims == nullptr) return "not known";
  std::string s = "[";
  for (size_t i = 0; i < dims->size(); ++i) s += (i == 0 ? "" : ",") + std::to_string((*dims)[i]);
  return s + "]";
}

std::string Quoted(const std::string& name) { return "'" + EscapeForLog(name, 64) + "'"; }

// `axis` counted from the front of a tensor of `rank` axes, or -1 when it
// lies outside.
int64_t FromFront(int64_t axis, int64_t rank) {
  const int64_t a = axis < 0 ? axis + rank : axis;
  return a >= 0 && a < rank ? a : -1;
}

// Over one axis after the batch at operator set 13 on; before it ONNX
// normalises over all axes from `axis` on as one, which the engine, working
// over that axis alone, matches only for the last axis.
bool CheckSoftmax(const onnx::NodeProto& node, const DimsTable& dims, int64_t opset, const std::string& label,
                  std::string* reason) {
  const auto* in = DimsOf(dims, node.input(0));
  const int64_t rank = in == nullptr ? -1 : static_cast<int64_t>(in->size());
  const int64_t axis = FromFront(IntAttribute(node, "axis", opset >= 13 ? -1 : 1), rank);
  if (axis < 1) {
    *reason = label + " normalises " + Quoted(node.input(0)) + " of shape " + Shape(in) +
              (axis == 0 ? " over the batch axis" : " over an axis outside its shape") +
              ", which is no form the engine is known to compute correctly";
    return false;
  }
  if (opset < 13 && axis != rank - 1) {
    *reason = label + " normalises over all axes from " + std::to_string(axis) + " on (operator set " +
              std::to_string(opset) + "), which the engine computes over axis " + std::to_string(axis) +
              " alone";
    return false;
  }
  return true;
}

// The mean over one axis after the batch whose size is known; the engine
// averages the batch, several axes at once or a dimension without a value
// wrongly or not at all.
bool CheckReduceMean(const onnx::NodeProto& node, const DimsTable& dims, const std::string& label,
                     std::string* reason) {
  const auto* in = DimsOf(dims, node.input(0));
  const int64_t rank = in == nullptr ? -1 : static_cast<int64_t>(in->size());
  std::vector<int64_t> axes;
  for (const auto& attr : node.attribute()) {
    if (attr.name() == "axes") axes.assign(attr.ints().begin(), attr.ints().end());
  }
  const int64_t axis = axes.size() == 1 && node.input_size() == 1 ? FromFront(axes[0], rank) : -1;
  if (axis >= 1 && (*in)[static_cast<size_t>(axis)] >= 1) return true;
  *reason =
      label +
      " is not the mean of a layer normalisation over the last axis, nor a mean over one axis after the batch of known size (it averages " +
      Quoted(node.input(0)) + " of shape " + Shape(in) + ")";
  return false;
}

// Stored slopes that vary at most along the channels (axis 1): one value,
// (C) on a (N, C) tensor, or (C, 1, ...) on (N, C, ...). The engine applies
// any slope tensor along the channels, so slopes that ONNX broadcasts along
// another axis come out wrong.
bool CheckPRelu(const onnx::NodeProto& node, const DimsTable& dims, const ConstantTable& constants,
                const std::string& label, std::string* reason) {
  const auto* in = DimsOf(dims, node.input(0));
  const onnx::TensorProto* slope = node.input_size() == 2 ? constants.Tensor(node.input(1)) : nullptr;
  if (slope == nullptr || in == nullptr || in->size() < 2) {
    *reason = label + " needs stored slopes and an input of rank 2 or more";
    return false;
  }
  std::vector<int64_t> aligned(slope->dims().begin(), slope->dims().end());
  bool channels = aligned.size() <= in->size();
  if (channels) aligned.insert(aligned.begin(), in->size() - aligned.size(), 1);
  for (size_t i = 0; channels && i < aligned.size(); ++i) {
    channels = aligned[i] == 1 || (i == 1 && aligned[i] == (*in)[1]);
  }
  if (channels) return true;
  const std::vector<int64_t> stored(slope->dims().begin(), slope->dims().end());
  *reason = label + " applies slopes of shape " + Shape(&stored) + " to " + Quoted(node.input(0)) +
            " of shape " + Shape(in) +
            " along an axis other than the channels, which the engine does not compute correctly";
  return false;
}

// Inference mode with the four statistics stored, one value per channel
// (axis 1) of a known count. In training mode ONNX normalises by the batch's
// own statistics; the engine always uses the stored ones.
bool CheckBatchNorm(const onnx::NodeProto& node, const DimsTable& dims, const ConstantTable& constants,
                    const std::string& label, std::string* reason) {
  bool training = IntAttribute(node, "training_mode", 0) != 0;
  for (int i = 1; i < node.output_size(); ++i) training |= !node.output(i).empty();
  if (training) {
    *reason = label + " runs in training mode (batch statistics), which the engine does not compute";
    return false;
  }
  const auto* in = DimsOf(dims, node.input(0));
  const int64_t channels = in != nullptr && in->size() >= 2 ? (*in)[1] : -1;
  bool stored = node.input_size() == 5 && channels >= 1;
  for (int i = 1; stored && i < 5; ++i) {
    std::vector<float> values;
    const onnx::TensorProto* t = constants.Tensor(node.input(i));
    stored = t != nullptr && t->dims_size() == 1 && constants.Floats(node.input(i), &values) &&
             static_cast<int64_t>(values.size()) == channels;
  }
  if (!stored) {
    *reason = label + " needs stored scale, bias, mean and variance of one value per channel of " +
              Quoted(node.input(0)) + " of shape " + Shape(in);
  }
  return stored;
}

}  // namespace

bool HasCheckedForms(const onnx::NodeProto& node) {
  const std::string& op = node.op_type();
  return op == "Softmax" || op == "ReduceMean" || op == "PRelu" || op == "BatchNormalization";
}

bool CheckOperatorForm(const onnx::NodeProto& node, const DimsTable& dims, const ConstantTable& constants,
                       int64_t opset, std::string* reason) {
  if (node.input_size() < 1) return true;  // the checker refuses these before
  const std::string label = NodeLabel(node);
  const std::string& op = node.op_type();
  if (op == "Softmax") return CheckSoftmax(node, dims, opset, label, reason);
  if (op == "ReduceMean") return CheckReduceMean(node, dims, label, reason);
  if (op == "PRelu") return CheckPRelu(node, dims, constants, label, reason);
  if (op == "BatchNormalization") return CheckBatchNorm(node, dims, constants, label, reason);
  return true;
}

}  // namespace vopa_core
