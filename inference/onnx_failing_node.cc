#include "inference/onnx_failing_node.h"

#include <onnx/onnx_pb.h>

#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/log_escape.h"
#include "inference/onnx_model_check.h"

namespace vopa_core {
namespace {

constexpr size_t kMaxEngineReason = 300;

// True when the net built from the nodes up to and including `last`, with
// that node's first output as the only graph output, fails its forward pass.
bool PrefixFails(const onnx::ModelProto& model, int last, const std::vector<std::string>& input_names,
                 const std::vector<std::vector<int>>& input_shapes) {
  onnx::ModelProto prefix = model;
  onnx::GraphProto* graph = prefix.mutable_graph();
  graph->mutable_node()->DeleteSubrange(last + 1, graph->node_size() - last - 1);
  graph->clear_output();
  onnx::ValueInfoProto* out = graph->add_output();
  out->set_name(graph->node(last).output(0));
  // The importer wants a shape on every graph output; an empty one does.
  out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  out->mutable_type()->mutable_tensor_type()->mutable_shape();
  std::string bytes;
  if (!prefix.SerializeToString(&bytes)) return false;
  cv::dnn::Net net;
  try {
    // The whole graph imported; a prefix that does not says nothing about
    // the forward pass.
    net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    return false;
  }
  try {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    for (size_t i = 0; i < input_names.size() && i < input_shapes.size(); ++i) {
      const std::vector<int>& shape = input_shapes[i];
      net.setInput(cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, cv::Scalar(0.0)),
                   input_names[i]);
    }
    cv::Mat result;
    net.forward(result, out->name());
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

std::string FirstFailingNode(const onnx::ModelProto& model, const std::vector<std::string>& input_names,
                             const std::vector<std::vector<int>>& input_shapes) {
  // Constant nodes become no layer of their own; a prefix ending at one
  // tells nothing.
  std::vector<int> candidates;
  const onnx::GraphProto& graph = model.graph();
  for (int i = 0; i < graph.node_size(); ++i) {
    const onnx::NodeProto& node = graph.node(i);
    if (node.op_type() != "Constant" && node.output_size() > 0 && !node.output(0).empty())
      candidates.push_back(i);
  }
  if (candidates.empty() || !PrefixFails(model, candidates.back(), input_names, input_shapes)) return {};
  // A prefix that fails stays failing when it grows: the engine sizes every
  // layer of the net it builds.
  size_t lo = 0;
  size_t hi = candidates.size() - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (PrefixFails(model, candidates[mid], input_names, input_shapes)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return NodeLabel(graph.node(candidates[lo]));
}

std::string EngineReasonOnOneLine(const std::string& text) {
  std::string s;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t from = start;
    // OpenCV starts each line of a failed check with "> " and an indent.
    while (from < end && (text[from] == '>' || text[from] == ' ' || text[from] == '\t' || text[from] == '\r'))
      ++from;
    size_t to = end;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\r')) --to;
    if (to > from) {
      if (!s.empty()) s += ' ';
      s.append(text, from, to - from);
    }
    start = end + 1;
  }
  return EscapeForLog(s, kMaxEngineReason);
}

}  // namespace vopa_core
