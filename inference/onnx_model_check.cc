#include "inference/onnx_model_check.h"

#include <fmt/format.h>
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string_view>

#include "core/log_escape.h"

namespace vopa_core {
namespace {

// Names and texts from the file reach the log inside a reason; keep each short
// and on one line.
constexpr size_t kMaxNameInReason = 64;
constexpr size_t kMaxLibraryMessage = 300;

std::string Q(const std::string& name) { return "'" + EscapeForLog(name, kMaxNameInReason) + "'"; }

// The checker and shape inference append context after blank lines; the log
// line wants it on one line.
std::string OneLine(const char* text) {
  std::string s;
  bool space = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') {
      space = !s.empty();
      continue;
    }
    if (space) s += ' ';
    space = false;
    s += *p;
  }
  return EscapeForLog(s, kMaxLibraryMessage);
}

// The operators whose OpenCV 4.6 import is known to be sound once the checks
// below hold: what PyTorch exports for the policies (Linear, activations,
// normalisers, batch normalisation in inference mode, 1-D convolutions over
// stacked frames, probability and Gaussian heads, history means, reshaping,
// splitting), the Shape/Gather/Unsqueeze/Concat chain of its dynamic
// reshapes, and the forms the rewrites produce. Some are admitted here only
// in certain forms: ReduceMean, Softmax, PRelu and BatchNormalization in
// those the engine computes correctly, LayerNormalization as a layer
// normalisation, Max/Min and the broadcasts of constants rewritten into such
// forms; the rewrite refuses the rest. Anything else is refused rather than
// trusted to an importer that crashes on forms it does not expect.
// clang-format off
constexpr std::string_view kSupportedOps[] = {
    "Abs",       "Add",       "BatchNormalization",       "Cast",               "Clip",      "Concat",
    "Constant",  "Conv",      "Div",         "Elu",       "Erf",                "Exp",       "Flatten",
    "Gather",    "Gemm",      "HardSigmoid", "HardSwish", "Identity",           "LayerNormalization",
    "LeakyRelu", "MatMul",    "Max",         "Min",       "Mul",                "Neg",       "Pow",
    "PRelu",     "ReduceMean", "ReduceSum",  "Relu",      "Reshape",            "Selu",      "Shape",
    "Sigmoid",   "Slice",     "Softmax",     "Softplus",  "Split",              "Sqrt",      "Squeeze",
    "Sub",       "Tanh",      "Transpose",   "Unsqueeze",
};
// clang-format on

bool IsSupported(const onnx::NodeProto& node) {
  if (!node.domain().empty() && node.domain() != "ai.onnx") return false;
  return std::find(std::begin(kSupportedOps), std::end(kSupportedOps), node.op_type()) !=
         std::end(kSupportedOps);
}

size_t ElementSize(int32_t type) {
  switch (type) {
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
      return 4;
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64:
      return 8;
    default:
      return 0;
  }
}

int64_t TypedCount(const onnx::TensorProto& t) {
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      return t.float_data_size();
    case onnx::TensorProto::INT32:
      return t.int32_data_size();
    case onnx::TensorProto::DOUBLE:
      return t.double_data_size();
    default:
      return t.int64_data_size();
  }
}

// A dynamic dimension is written as a name, or by some exporters as -1; any
// other negative number is no valid ONNX. OpenCV takes a -1 literally (a
// reduction over it walks off its buffer), so the rewrite turns it into a
// dimension without a value before the engine sees it.
bool CheckDeclaredDims(const onnx::ValueInfoProto& value, std::string* reason) {
  if (!value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) return true;
  for (const auto& d : value.type().tensor_type().shape().dim()) {
    if (d.has_dim_value() && d.dim_value() != kDynamicDimension &&
        (d.dim_value() < 0 || d.dim_value() > kMaxModelDimension)) {
      *reason = fmt::format("{} declares dimension {}, outside 0..{}", Q(value.name()), d.dim_value(),
                            kMaxModelDimension);
      return false;
    }
  }
  return true;
}

// Operator sets 11 and later are what PyTorch has exported for years; for
// older versions of Gemm and others, libonnx 1.12's shape inference indexes
// dims it never checked and crashes on a rank-0 input. The newest admitted
// set is the newest this libonnx knows.
constexpr int64_t kOldestOpset = 11;

bool CheckOpsets(const onnx::ModelProto& model, std::string* reason) {
  const auto& known = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().LastReleaseVersionMap();
  const auto newest = known.find(onnx::ONNX_DOMAIN);
  bool standard = false;
  for (const auto& opset : model.opset_import()) {
    if (!opset.domain().empty() && opset.domain() != "ai.onnx") continue;
    standard = true;
    if (opset.version() < kOldestOpset || newest == known.end() || opset.version() > newest->second) {
      *reason = fmt::format("the model uses operator set {}; supported are {} to {}", opset.version(),
                            kOldestOpset, newest == known.end() ? kOldestOpset : newest->second);
      return false;
    }
  }
  if (!standard) *reason = "the model imports no standard operator set";
  return standard;
}

// Attribute values that libonnx's shape inference or OpenCV's importer divide
// by or index with before checking them: Conv's strides and groups, Transpose's
// permutation. Asymmetric or automatic Conv padding is no form PyTorch exports
// and not one the engine is known to compute correctly.
bool CheckAttributes(const onnx::NodeProto& node, std::string* reason) {
  auto fail = [&](const onnx::AttributeProto& attr, const char* what) {
    *reason = fmt::format("{} has {} {}", NodeLabel(node), EscapeForLog(attr.name(), kMaxNameInReason), what);
    return false;
  };
  for (const auto& attr : node.attribute()) {
    if (node.op_type() == "Conv") {
      const bool positive = attr.name() == "strides" || attr.name() == "dilations" ||
                            attr.name() == "kernel_shape" || attr.name() == "group";
      const int64_t lowest = positive ? 1 : 0;
      for (int64_t v : attr.ints()) {
        if (v < lowest || v > kMaxModelDimension) return fail(attr, "outside the supported range");
      }
      if (attr.name() == "group" && (attr.i() < 1 || attr.i() > kMaxModelDimension))
        return fail(attr, "outside the supported range");
      if (attr.name() == "auto_pad" && attr.s() != "NOTSET")
        return fail(attr, "set; only explicit pads are supported");
      if (attr.name() == "pads") {
        const int half = attr.ints_size() / 2;
        for (int i = 0; i < half; ++i) {
          if (attr.ints(i) != attr.ints(i + half))
            return fail(attr, "that pad unevenly, which is not supported");
        }
      }
    }
    if (node.op_type() == "Transpose" && attr.name() == "perm") {
      std::vector<int64_t> perm(attr.ints().begin(), attr.ints().end());
      std::sort(perm.begin(), perm.end());
      for (size_t i = 0; i < perm.size(); ++i) {
        if (perm[i] != static_cast<int64_t>(i)) return fail(attr, "that is not a permutation");
      }
    }
    if (node.op_type() == "Split" && attr.name() == "split") {
      for (int64_t v : attr.ints()) {
        if (v < 0 || v > kMaxModelDimension) return fail(attr, "outside the supported range");
      }
    }
  }
  return true;
}

// The engine takes Conv's weights and bias only as stored tensors and sizes
// its kernel from them: a 1-D or 2-D kernel with one bias value per output.
// libonnx's shape inference reads the kernel's rank from the weights unchecked
// against the input's (and crashes on a mismatch) unless kernel_shape, which
// PyTorch always writes, says it; then it checks it.
bool CheckConv(const onnx::NodeProto& node, const std::map<std::string, const onnx::TensorProto*>& constants,
               std::string* reason) {
  auto stored = [&](int i) -> const onnx::TensorProto* {
    if (node.input_size() <= i || node.input(i).empty()) return nullptr;
    auto it = constants.find(node.input(i));
    return it == constants.end() ? nullptr : it->second;
  };
  const onnx::TensorProto* weights = stored(1);
  const onnx::TensorProto* bias = stored(2);
  const bool has_bias = node.input_size() >= 3 && !node.input(2).empty();
  std::vector<int64_t> kernel;
  for (const auto& attr : node.attribute()) {
    if (attr.name() == "kernel_shape") kernel.assign(attr.ints().begin(), attr.ints().end());
  }
  const bool ok =
      weights != nullptr && (weights->dims_size() == 3 || weights->dims_size() == 4) &&
      std::equal(kernel.begin(), kernel.end(), weights->dims().begin() + 2, weights->dims().end()) &&
      static_cast<int>(kernel.size()) + 2 == weights->dims_size() &&
      (!has_bias || (bias != nullptr && bias->dims_size() == 1 && bias->dims(0) == weights->dims(0)));
  if (!ok) {
    *reason = fmt::format(
        "{} needs stored 1-D or 2-D kernel weights that its kernel_shape describes and one stored bias value per output",
        NodeLabel(node));
  }
  return ok;
}

// Operators, stored tensors and attributes: everything that can be judged
// without interpreting the graph. Runs first, so that neither the checker nor
// anything later reads a tensor whose dims disagree with its data.
bool CheckContents(const onnx::GraphProto& graph, std::string* reason) {
  if (graph.sparse_initializer_size() > 0) {
    *reason = "sparse initializers are not supported";
    return false;
  }
  for (const auto& init : graph.initializer()) {
    if (CheckedTensorElements(init, reason) < 0) return false;
  }
  for (const auto* list : {&graph.input(), &graph.output(), &graph.value_info()}) {
    for (const auto& value : *list) {
      if (!CheckDeclaredDims(value, reason)) return false;
    }
  }
  const auto constants = ConstantTensors(graph);
  for (const auto& node : graph.node()) {
    if (!IsSupported(node)) {
      *reason = fmt::format("{} uses an operator the engine is not known to import safely", NodeLabel(node));
      return false;
    }
    if (!CheckAttributes(node, reason)) return false;
    if (node.op_type() == "Conv" && !CheckConv(node, constants, reason)) return false;
    for (const auto& attr : node.attribute()) {
      if (attr.has_g() || attr.graphs_size() > 0 || attr.has_sparse_tensor() ||
          attr.sparse_tensors_size() > 0) {
        *reason = fmt::format("{} carries a subgraph or sparse tensor", NodeLabel(node));
        return false;
      }
      if (attr.has_t() && CheckedTensorElements(attr.t(), reason) < 0) return false;
      for (const auto& t : attr.tensors()) {
        if (CheckedTensorElements(t, reason) < 0) return false;
      }
    }
  }
  return true;
}

// Every node input is a graph input, an initializer or the output of an
// earlier node; every value is defined once; every graph output is defined.
bool CheckNames(const onnx::GraphProto& graph, std::string* reason) {
  std::set<std::string> defined;
  for (const auto& in : graph.input()) defined.insert(in.name());
  for (const auto& init : graph.initializer()) defined.insert(init.name());
  for (const auto& node : graph.node()) {
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string& in = node.input(i);
      if (in.empty() && i > 0) continue;  // an omitted optional input
      if (defined.count(in) == 0) {
        *reason = fmt::format("{} reads {}, which nothing defines before it", NodeLabel(node), Q(in));
        return false;
      }
    }
    for (const auto& out : node.output()) {
      if (out.empty()) continue;
      if (!defined.insert(out).second) {
        *reason = fmt::format("{} defines {} a second time", NodeLabel(node), Q(out));
        return false;
      }
    }
  }
  for (const auto& out : graph.output()) {
    if (defined.count(out.name()) == 0) {
      *reason = fmt::format("graph output {} is not defined by any node or input", Q(out.name()));
      return false;
    }
  }
  return true;
}

// The dims of every value that an inferred graph declares or stores.
std::map<std::string, std::vector<int64_t>> ValueDims(const onnx::GraphProto& graph) {
  std::map<std::string, std::vector<int64_t>> dims;
  for (const auto* list : {&graph.input(), &graph.value_info(), &graph.output()}) {
    for (const auto& v : *list) {
      if (v.type().has_tensor_type() && v.type().tensor_type().has_shape())
        dims[v.name()] = DeclaredDims(v.type());
    }
  }
  for (const auto& [name, t] : ConstantTensors(graph)) dims[name].assign(t->dims().begin(), t->dims().end());
  return dims;
}

// Shapes after ONNX shape inference: a dimension that is not known reads as
// -1; a value whose rank is not known is absent.
class ShapeTable {
 public:
  explicit ShapeTable(const onnx::GraphProto& graph)
      : constants_(ConstantTensors(graph)), shapes_(ValueDims(graph)) {}

  const std::vector<int64_t>* Find(const std::string& name) const {
    auto it = shapes_.find(name);
    return it == shapes_.end() ? nullptr : &it->second;
  }

  // The stored tensor behind a constant value, or null.
  const onnx::TensorProto* Constant(const std::string& name) const {
    auto it = constants_.find(name);
    return it == constants_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, const onnx::TensorProto*> constants_;
  std::map<std::string, std::vector<int64_t>> shapes_;
};

int64_t IntAttributeOf(const onnx::NodeProto& node, const std::string& name, int64_t fallback) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == name) return attr.i();
  }
  return fallback;
}

// OpenCV dereferences past the shape of a rank-0 MatMul operand.
bool CheckMatMul(const onnx::NodeProto& node, const ShapeTable& shapes, std::string* reason) {
  for (const auto& in : node.input()) {
    const std::vector<int64_t>* shape = shapes.Find(in);
    if (shape == nullptr || shape->empty()) {
      *reason = fmt::format("{} multiplies {}, whose rank is {}", NodeLabel(node), Q(in),
                            shape == nullptr ? "not known" : "0");
      return false;
    }
  }
  return true;
}

// OpenCV indexes the data's shape by the axis and its data by the indices
// without bounds checks: both must be provably inside.
bool CheckGather(const onnx::NodeProto& node, const ShapeTable& shapes, std::string* reason) {
  if (node.input_size() != 2) {
    *reason = fmt::format("{} needs two inputs", NodeLabel(node));
    return false;
  }
  const std::vector<int64_t>* data = shapes.Find(node.input(0));
  const int64_t axis = IntAttributeOf(node, "axis", 0);
  const int64_t rank = data == nullptr ? 0 : static_cast<int64_t>(data->size());
  if (rank == 0 || axis < -rank || axis >= rank) {
    *reason = fmt::format("{} gathers along axis {} of {}, whose rank is {}", NodeLabel(node), axis,
                          Q(node.input(0)), data == nullptr ? "not known" : std::to_string(rank));
    return false;
  }
  const int64_t size = (*data)[static_cast<size_t>(axis < 0 ? axis + rank : axis)];
  const onnx::TensorProto* indices = shapes.Constant(node.input(1));
  std::vector<int64_t> values;
  if (size < 1 || indices == nullptr || !ReadCheckedInts(*indices, &values)) {
    *reason = fmt::format("{} needs constant indices into an axis of known size", NodeLabel(node));
    return false;
  }
  for (int64_t v : values) {
    if (v < -size || v >= size) {
      *reason = fmt::format("{} gathers index {} from an axis of size {}", NodeLabel(node), v, size);
      return false;
    }
  }
  return true;
}

// libonnx 1.12 infers a Transpose whose perm is shorter than the input's rank
// and a Conv whose groups do not divide the channels; OpenCV indexes by both.
bool CheckLayout(const onnx::NodeProto& node, const ShapeTable& shapes, std::string* reason) {
  const std::vector<int64_t>* in = node.input_size() > 0 ? shapes.Find(node.input(0)) : nullptr;
  if (node.op_type() == "Transpose") {
    for (const auto& attr : node.attribute()) {
      if (attr.name() == "perm" && (in == nullptr || static_cast<size_t>(attr.ints_size()) != in->size())) {
        *reason = fmt::format("{} permutes axes of {}, whose rank it does not match", NodeLabel(node),
                              Q(node.input(0)));
        return false;
      }
    }
  }
  if (node.op_type() == "Conv") {
    const onnx::TensorProto* weights = shapes.Constant(node.input(1));
    const int64_t groups = IntAttributeOf(node, "group", 1);
    if (in == nullptr || weights == nullptr || in->size() != static_cast<size_t>(weights->dims_size()) ||
        (*in)[1] != weights->dims(1) * groups || weights->dims(0) % groups != 0) {
      *reason = fmt::format("{} convolves {}, whose rank or channels its weights and groups do not match",
                            NodeLabel(node), Q(node.input(0)));
      return false;
    }
  }
  return true;
}

bool CheckOperators(const onnx::GraphProto& graph, const ShapeTable& shapes, std::string* reason) {
  for (const auto& node : graph.node()) {
    if (!CheckLayout(node, shapes, reason)) return false;
    if (node.op_type() == "MatMul" && !CheckMatMul(node, shapes, reason)) return false;
    if (node.op_type() == "Gather" && !CheckGather(node, shapes, reason)) return false;
  }
  return true;
}

// Inference runs on a copy: the engine must see the graph as written.
bool InferOnCopy(const onnx::ModelProto& model, onnx::ModelProto* inferred, std::string* reason) {
  *inferred = model;
  ClearDynamicDims(inferred->mutable_graph());
  try {
    onnx::shape_inference::InferShapes(*inferred, onnx::OpSchemaRegistry::Instance(),
                                       onnx::ShapeInferenceOptions(/*check_type=*/true, /*error_mode=*/1));
  } catch (const std::exception& e) {
    *reason = "the model's shapes do not check: " + OneLine(e.what());
    return false;
  }
  return true;
}

}  // namespace

std::string NodeLabel(const onnx::NodeProto& node) {
  const std::string& id = node.name().empty() && node.output_size() > 0 ? node.output(0) : node.name();
  return fmt::format("node {} ({})", Q(id), EscapeForLog(node.op_type(), kMaxNameInReason));
}

int64_t CheckedTensorElements(const onnx::TensorProto& t, std::string* reason) {
  const size_t element_size = ElementSize(t.data_type());
  if (element_size == 0) {
    *reason =
        fmt::format("tensor {} has element type {}, which is not supported", Q(t.name()), t.data_type());
    return -1;
  }
  if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0) {
    *reason = fmt::format("tensor {} keeps its data outside the model file", Q(t.name()));
    return -1;
  }
  // Each factor is at most 2^24 and the running product at most 2^26, so the
  // product cannot overflow.
  int64_t n = 1;
  for (int64_t d : t.dims()) {
    if (d < 0 || d > kMaxModelDimension) {
      *reason =
          fmt::format("tensor {} declares dimension {}, outside 0..{}", Q(t.name()), d, kMaxModelDimension);
      return -1;
    }
    n *= d;
    if (n > kMaxTensorElements) {
      *reason = fmt::format("tensor {} declares more than {} elements", Q(t.name()), kMaxTensorElements);
      return -1;
    }
  }
  if (n == 0) {
    *reason = fmt::format("tensor {} has no elements", Q(t.name()));
    return -1;
  }
  const int64_t typed = TypedCount(t);
  const int64_t stored = t.has_raw_data() ? static_cast<int64_t>(t.raw_data().size() / element_size) : typed;
  const bool exact = t.has_raw_data() ? typed == 0 && t.raw_data().size() % element_size == 0 : true;
  if (!exact || stored != n) {
    const std::string what =
        t.has_raw_data() ? fmt::format("{} bytes", t.raw_data().size()) : fmt::format("{} values", typed);
    *reason = fmt::format("tensor {} stores {} where its dims declare {} values", Q(t.name()), what, n);
    return -1;
  }
  return n;
}

bool ReadCheckedFloats(const onnx::TensorProto& t, std::vector<float>* values) {
  std::string unused;
  if (t.data_type() != onnx::TensorProto::FLOAT) return false;
  const int64_t n = CheckedTensorElements(t, &unused);
  if (n < 0) return false;
  if (t.has_raw_data()) {
    values->resize(static_cast<size_t>(n));
    std::memcpy(values->data(), t.raw_data().data(), t.raw_data().size());
  } else {
    values->assign(t.float_data().begin(), t.float_data().end());
  }
  return true;
}

bool ReadCheckedInts(const onnx::TensorProto& t, std::vector<int64_t>* values) {
  std::string unused;
  const bool wide = t.data_type() == onnx::TensorProto::INT64;
  if (!wide && t.data_type() != onnx::TensorProto::INT32) return false;
  const int64_t n = CheckedTensorElements(t, &unused);
  if (n < 0) return false;
  values->resize(static_cast<size_t>(n));
  for (size_t i = 0; i < values->size(); ++i) {
    if (!t.has_raw_data()) {
      (*values)[i] = wide ? t.int64_data(static_cast<int>(i)) : t.int32_data(static_cast<int>(i));
    } else if (wide) {
      std::memcpy(&(*values)[i], t.raw_data().data() + i * 8, 8);
    } else {
      int32_t v;
      std::memcpy(&v, t.raw_data().data() + i * 4, 4);
      (*values)[i] = v;
    }
  }
  return true;
}

std::map<std::string, const onnx::TensorProto*> ConstantTensors(const onnx::GraphProto& graph) {
  std::map<std::string, const onnx::TensorProto*> tensors;
  for (const auto& init : graph.initializer()) tensors[init.name()] = &init;
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Constant" || node.output_size() != 1) continue;
    for (const auto& attr : node.attribute()) {
      if (attr.name() == "value" && attr.has_t()) tensors[node.output(0)] = &attr.t();
    }
  }
  return tensors;
}

std::vector<int64_t> DeclaredDims(const onnx::TypeProto& type) {
  std::vector<int64_t> dims;
  if (!type.has_tensor_type() || !type.tensor_type().has_shape()) return dims;
  for (const auto& d : type.tensor_type().shape().dim())
    dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return dims;
}

bool ClearDynamicDims(onnx::GraphProto* graph) {
  bool changed = false;
  for (auto* list : {graph->mutable_input(), graph->mutable_output(), graph->mutable_value_info()}) {
    for (auto& value : *list) {
      if (!value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) continue;
      for (auto& d : *value.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
        if (d.has_dim_value() && d.dim_value() == kDynamicDimension) {
          d.clear_dim_value();
          changed = true;
        }
      }
    }
  }
  return changed;
}

bool InferDims(const onnx::ModelProto& model, std::map<std::string, std::vector<int64_t>>* dims,
               std::string* reason) {
  onnx::ModelProto inferred;
  if (!InferOnCopy(model, &inferred, reason)) return false;
  *dims = ValueDims(inferred.graph());
  return true;
}

bool CheckModelForEngine(const onnx::ModelProto& model, std::string* reason) {
  const onnx::GraphProto& graph = model.graph();
  if (!CheckOpsets(model, reason) || !CheckContents(graph, reason) || !CheckNames(graph, reason))
    return false;
  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& e) {
    *reason = "the model is not valid ONNX: " + OneLine(e.what());
    return false;
  }
  onnx::ModelProto inferred;
  if (!InferOnCopy(model, &inferred, reason)) return false;
  return CheckOperators(inferred.graph(), ShapeTable(inferred.graph()), reason);
}

}  // namespace vopa_core
