#include "inference/onnx_graph_forms.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <utility>

#include "core/log_escape.h"
#include "inference/onnx_model_check.h"
#include "inference/onnx_operator_forms.h"
#include "inference/onnx_rewrite_helpers.h"

namespace vopa_core {
namespace {

// Axes of Squeeze and Unsqueeze, and Split's sizes, move from the inputs of
// opset 13 back to the attributes OpenCV 4.6 reads (it ignores Split's sizes
// input and splits evenly); negative axes, which it does not normalise, are
// counted from the front. `rank` is the rank the axes refer to, or -1.
bool MoveIntsToAttribute(onnx::NodeProto* node, const ConstantTable& constants, const std::string& name) {
  if (node->input_size() < 2 || node->input(1).empty()) return false;
  const onnx::TensorProto* t = constants.Tensor(node->input(1));
  std::vector<int64_t> values;
  if (t == nullptr || !ReadCheckedInts(*t, &values)) return false;
  node->mutable_input()->DeleteSubrange(1, node->input_size() - 1);
  auto* attr = ReplaceAttribute(node, name, onnx::AttributeProto::INTS);
  for (int64_t v : values) attr->add_ints(v);
  return true;
}

bool NormaliseAxes(onnx::NodeProto* node, const std::string& name, int64_t rank) {
  if (rank < 0) return false;
  bool changed = false;
  for (auto& attr : *node->mutable_attribute()) {
    if (attr.name() != name) continue;
    if (attr.type() == onnx::AttributeProto::INT && attr.i() < 0 && attr.i() >= -rank) {
      attr.set_i(attr.i() + rank);
      changed = true;
    }
    for (auto& v : *attr.mutable_ints()) {
      if (v < 0 && v >= -rank) {
        v += rank;
        changed = true;
      }
    }
  }
  return changed;
}

// Names from the file reach the log inside a reason.
std::string Escaped(const std::string& name) { return EscapeForLog(name, 64); }

std::string FormatShape(const std::vector<int64_t>* dims) {
  if (dims == nullptr) return "not known";
  std::string s = "[";
  for (size_t i = 0; i < dims->size(); ++i) s += (i == 0 ? "" : ",") + std::to_string((*dims)[i]);
  return s + "]";
}

// A tensor the rewrites add holds at most this many values (4 MB), far more
// than a policy layer needs: a model declaring more would stall its load
// inside a control tick.
constexpr int64_t kMaxAddedElements = int64_t{1} << 20;

// The element count of `dims`, or -1 when a dimension is not known or the
// count passes `limit`.
int64_t Total(const std::vector<int64_t>& dims, int64_t limit = kMaxTensorElements) {
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d < 1 || n > limit / d) return -1;
    n *= d;
  }
  return n;
}

// The graph being rewritten with the shapes ONNX inference gave its values,
// kept up to date for the values the rewrites add.
class GraphForms {
 public:
  GraphForms(onnx::GraphProto* graph, std::map<std::string, std::vector<int64_t>> dims,
             std::set<std::string>* names, int64_t opset)
      : graph_(graph), dims_(std::move(dims)), names_(names), opset_(opset) {
    for (const auto& out : graph->output()) outputs_.insert(out.name());
  }

  const std::vector<int64_t>* Dims(const std::string& name) const {
    auto it = dims_.find(name);
    return it == dims_.end() ? nullptr : &it->second;
  }

  int64_t Rank(const std::string& name) const {
    const auto* d = Dims(name);
    return d == nullptr ? -1 : static_cast<int64_t>(d->size());
  }

  // Same rank and the same dims, a dimension not known matching only one not
  // known in the same place (both follow the dynamic batch).
  bool SameShape(const std::string& a, const std::string& b) const {
    const auto* da = Dims(a);
    const auto* db = Dims(b);
    return da != nullptr && db != nullptr && *da == *db;
  }

  // Rewrites whose new nodes replace one node, in order: Max/Min with a
  // constant, Div of a constant by a tensor, layer normalisations.
  bool RewriteNodes() {
    const ConstantTable constants(*graph_);
    std::map<std::string, int> uses;
    for (const auto& node : graph_->node()) {
      for (const auto& in : node.input()) ++uses[in];
    }
    google::protobuf::RepeatedPtrField<onnx::NodeProto> rewritten;
    bool changed = false;
    for (const auto& node : graph_->node()) {
      std::vector<onnx::NodeProto> out;
      const bool done =
          IsDefaultDomain(node) &&
          (RewriteMaxMin(node, constants, &out) || RewriteConstantOverTensor(node, constants, &out) ||
           RewriteLayerNorm(node, constants, uses, &out) || RewriteMean(node, constants, &out));
      if (!done) {
        *rewritten.Add() = node;
        continue;
      }
      changed = true;
      for (auto& n : out) *rewritten.Add() = std::move(n);
    }
    if (changed) graph_->mutable_node()->Swap(&rewritten);
    return changed;
  }

  // A constant of more than one value combined with a tensor becomes a stored
  // tensor of exactly the tensor's dims after the batch, filled by ONNX
  // broadcasting. OpenCV 4.6 picks the axes a constant applies to from its
  // flattened size (the first run of dims whose product matches, counted from
  // a position that depends on the operator and on where the constant is
  // stored), which silently applies (4,) or (1,4) along the wrong axis of a
  // (1,4,4) tensor; for this one form every operator picks the right axes.
  bool MaterialiseConstants() {
    const ConstantTable constants(*graph_);
    bool changed = false;
    for (auto& node : *graph_->mutable_node()) {
      if (!IsDefaultDomain(node) || !IsArithmetic(node) || node.input_size() != 2) continue;
      for (int i = 0; i < 2; ++i) {
        const onnx::TensorProto* c = constants.Tensor(node.input(i));
        const onnx::TensorProto* other = constants.Tensor(node.input(1 - i));
        if (c == nullptr || other != nullptr) continue;
        std::string name;
        if (Materialise(node.input(i), node.input(1 - i), constants, &name)) {
          node.set_input(i, name);
          changed = true;
        }
      }
    }
    return changed;
  }

  // Axes and sizes from inputs to attributes, negative axes from the front.
  bool RewriteAxes() {
    const ConstantTable constants(*graph_);
    bool changed = false;
    for (auto& node : *graph_->mutable_node()) {
      if (!IsDefaultDomain(node) || node.input_size() < 1) continue;
      const int64_t in_rank = Rank(node.input(0));
      if (node.op_type() == "Split") {
        changed |= MoveIntsToAttribute(&node, constants, "split");
        changed |= NormaliseAxes(&node, "axis", in_rank);
      } else if (node.op_type() == "Squeeze") {
        changed |= MoveIntsToAttribute(&node, constants, "axes");
        if (node.input_size() == 1 && !HasAttribute(node, "axes")) changed |= SqueezeAllAxes(&node);
        changed |= NormaliseAxes(&node, "axes", in_rank);
      } else if (node.op_type() == "Unsqueeze") {
        changed |= MoveIntsToAttribute(&node, constants, "axes");
        const int64_t out_rank = node.output_size() == 1 ? Rank(node.output(0)) : -1;
        changed |= NormaliseAxes(&node, "axes", out_rank);
      }
    }
    return changed;
  }

  // After the rewrites, every node the engine would compute wrongly is
  // refused with a reason naming it.
  bool Verify(std::string* reason) const {
    const ConstantTable constants(*graph_);
    for (const auto& node : graph_->node()) {
      if (!IsDefaultDomain(node)) continue;
      const std::string& op = node.op_type();
      const std::string label = NodeLabel(node);
      if (HasCheckedForms(node) && !CheckOperatorForm(node, dims_, constants, opset_, reason)) return false;
      if (op == "ReduceSum" && ReducesDynamicAxis(node, constants)) {
        *reason = label + " reduces over a dynamic dimension, which the engine sums as 0";
        return false;
      }
      if (op == "LayerNormalization") {
        *reason =
            label +
            " is not a layer normalisation over the last axis of known width with stored scale and bias, the one form it is rewritten for";
        return false;
      }
      if (op == "Clip" && !ClipBoundsStored(node, constants)) {
        *reason = label + " takes bounds that are not stored single values";
        return false;
      }
      if ((op == "Split" || op == "Squeeze" || op == "Unsqueeze") && node.input_size() > 1) {
        *reason = label + " takes its sizes or axes from a value that is not stored";
        return false;
      }
      if (op == "Squeeze" && !HasAttribute(node, "axes")) {
        *reason = label + " squeezes unnamed axes of a tensor whose shape is not fully known";
        return false;
      }
      if ((op == "Split" || op == "Squeeze" || op == "Unsqueeze") && !VerifyAxes(node, label, reason))
        return false;
      if ((IsArithmetic(node) || op == "Max" || op == "Min") && !VerifyBinary(node, constants, label, reason))
        return false;
    }
    return true;
  }

 private:
  static bool IsArithmetic(const onnx::NodeProto& node) {
    const std::string& op = node.op_type();
    return op == "Add" || op == "Sub" || op == "Mul" || op == "Div";
  }

  // OpenCV 4.6 sizes a sum by the dims it was imported with and reads a
  // dimension without a value, the batch's too, as 0: it returns 0 for
  // the sum with no error. Axes not reduced may stay dynamic. No axes is
  // all axes; axes from a value that is not stored stay with the rewrite.
  bool ReducesDynamicAxis(const onnx::NodeProto& node, const ConstantTable& constants) const {
    const auto* in = Dims(node.input(0));
    std::vector<int64_t> axes;
    if (node.input_size() > 1 && !node.input(1).empty()) {
      const onnx::TensorProto* t = constants.Tensor(node.input(1));
      if (t == nullptr || !ReadCheckedInts(*t, &axes)) return false;
    }
    for (const auto& attr : node.attribute()) {
      if (attr.name() == "axes") axes.assign(attr.ints().begin(), attr.ints().end());
    }
    if (axes.empty() && IntAttribute(node, "noop_with_empty_axes", 0) != 0) return false;
    if (in == nullptr) return true;
    const int64_t rank = static_cast<int64_t>(in->size());
    for (int64_t i = 0; i < rank; ++i) {
      const bool reduced = axes.empty() || std::find(axes.begin(), axes.end(), i) != axes.end() ||
                           std::find(axes.begin(), axes.end(), i - rank) != axes.end();
      if (reduced && (*in)[static_cast<size_t>(i)] < 0) return true;
    }
    return false;
  }

  bool IsScalar(const ConstantTable& constants, const std::string& name) const {
    const onnx::TensorProto* t = constants.Tensor(name);
    std::string unused;
    return t != nullptr && CheckedTensorElements(*t, &unused) == 1;
  }

  // libonnx 1.12 infers Squeeze axes past the rank and Split sizes below 1
  // from an input; OpenCV indexes by them. Axes are normalised by now.
  bool VerifyAxes(const onnx::NodeProto& node, const std::string& label, std::string* reason) const {
    const auto* in = Dims(node.input(0));
    const bool unsqueeze = node.op_type() == "Unsqueeze";
    const auto* shape = unsqueeze && node.output_size() == 1 ? Dims(node.output(0)) : in;
    const int64_t rank = shape == nullptr ? -1 : static_cast<int64_t>(shape->size());
    for (const auto& attr : node.attribute()) {
      if (node.op_type() == "Split" && attr.name() == "split") {
        int64_t sum = 0;
        for (int64_t v : attr.ints()) sum += v < 1 ? kMaxModelDimension + 1 : v;
        const int64_t axis = IntAttribute(node, "axis", 0);
        const int64_t size =
            in != nullptr && axis >= 0 && axis < rank ? (*in)[static_cast<size_t>(axis)] : -1;
        if (size < 0 || sum != size || attr.ints_size() != node.output_size()) {
          *reason = label + " splits into sizes that do not add up to its axis";
          return false;
        }
      }
      if (attr.name() != "axes") continue;
      for (int64_t a : attr.ints()) {
        const bool inside = a >= 0 && a < rank;
        if (!inside || (!unsqueeze && (*in)[static_cast<size_t>(a)] != 1)) {
          *reason =
              label + (unsqueeze ? " inserts axis " : " removes axis ") + std::to_string(a) +
              (unsqueeze ? ", outside the shape " + FormatShape(shape) + " it makes"
                         : " of a tensor of shape " + FormatShape(shape) + ", which is no axis of size 1");
          return false;
        }
      }
    }
    return true;
  }

  // OpenCV 4.6 reads the first value of a bound tensor (the later rewrite
  // turns single stored values into attributes).
  bool ClipBoundsStored(const onnx::NodeProto& node, const ConstantTable& constants) const {
    for (int i = 1; i < node.input_size(); ++i) {
      float unused;
      if (!node.input(i).empty() && !constants.Scalar(node.input(i), &unused)) return false;
    }
    return true;
  }

  bool VerifyBinary(const onnx::NodeProto& node, const ConstantTable& constants, const std::string& label,
                    std::string* reason) const {
    if (node.input_size() != 2) {
      *reason = label + " needs two inputs";
      return false;
    }
    const std::string& a = node.input(0);
    const std::string& b = node.input(1);
    const bool ca = constants.Tensor(a) != nullptr;
    const bool cb = constants.Tensor(b) != nullptr;
    if (ca && cb) return true;  // folded by the engine, which refuses shapes that differ
    const bool extremum = node.op_type() == "Max" || node.op_type() == "Min";
    if ((ca || cb) && extremum) {
      *reason = label + " takes a constant operand whose broadcast could not be rewritten";
      return false;
    }
    if (ca || cb) {
      const std::string& c = ca ? a : b;
      const std::string& x = ca ? b : a;
      const auto* dx = Dims(x);
      const auto* dc = Dims(c);
      // A single value of a higher rank would raise the result's rank, which
      // the engine does not.
      if (IsScalar(constants, c) && dx != nullptr && dc != nullptr && dc->size() <= dx->size()) return true;
      if (!ca || node.op_type() != "Div") {
        if (dx != nullptr && dc != nullptr && dx->size() >= 2 && dc->size() + 1 == dx->size() &&
            std::equal(dc->begin(), dc->end(), dx->begin() + 1) && Total(*dc) > 0)
          return true;
      }
      *reason = label + " combines the constant '" + Escaped(c) + "' of shape " + FormatShape(dc) +
                " with '" + Escaped(x) + "' of shape " + FormatShape(dx) +
                " in a broadcast the engine does not compute correctly";
      return false;
    }
    if (SameShape(a, b)) return true;
    *reason = label + " broadcasts '" + Escaped(a) + "' of shape " + FormatShape(Dims(a)) + " against '" +
              Escaped(b) + "' of shape " + FormatShape(Dims(b)) +
              ", which the engine does not compute correctly";
    return false;
  }

  // A constant's values broadcast to the dims of `x` after its first one.
  bool Materialise(const std::string& c, const std::string& x, const ConstantTable& constants,
                   std::string* name) {
    const auto* dx = Dims(x);
    const onnx::TensorProto* t = constants.Tensor(c);
    std::vector<float> values;
    if (dx == nullptr || dx->size() < 2 || t == nullptr || !constants.Floats(c, &values) || values.size() < 2)
      return false;
    const std::vector<int64_t> target(dx->begin() + 1, dx->end());
    const int64_t total = Total(target, kMaxAddedElements);
    std::vector<int64_t> dc(t->dims().begin(), t->dims().end());
    if (total < 1 || dc.size() > dx->size()) return false;
    if (dc == target) return false;  // already in the one form
    // Right-aligned to x; a dimension of the batch must be 1.
    dc.insert(dc.begin(), dx->size() - dc.size(), 1);
    if (dc[0] != 1) return false;
    dc.erase(dc.begin());
    for (size_t i = 0; i < target.size(); ++i) {
      if (dc[i] != 1 && dc[i] != target[i]) return false;
    }
    std::vector<float> out(static_cast<size_t>(total));
    for (int64_t k = 0; k < total; ++k) {
      // Index into the constant: the target index with broadcast axes at 0.
      int64_t rest = k;
      int64_t from = 0;
      int64_t stride = 1;
      for (size_t i = target.size(); i-- > 0;) {
        const int64_t idx = rest % target[i];
        rest /= target[i];
        if (dc[i] != 1) from += idx * stride;
        stride *= dc[i];
      }
      out[static_cast<size_t>(k)] = values[static_cast<size_t>(from)];
    }
    *name = UniqueName(c + "_broadcast", names_);
    AddInitializer(graph_, *name, target, out);
    dims_[*name] = target;
    return true;
  }

  bool SqueezeAllAxes(onnx::NodeProto* node) {
    const auto* d = Dims(node->input(0));
    if (d == nullptr) return false;
    std::vector<int64_t> axes;
    for (size_t i = 0; i < d->size(); ++i) {
      if ((*d)[i] < 0) return false;
      if ((*d)[i] == 1) axes.push_back(static_cast<int64_t>(i));
    }
    if (axes.empty()) return false;
    auto* attr = ReplaceAttribute(node, "axes", onnx::AttributeProto::INTS);
    for (int64_t a : axes) attr->add_ints(a);
    return true;
  }

  std::string NewValue(const std::string& base, const std::vector<int64_t>& dims) {
    std::string name = UniqueName(base, names_);
    dims_[name] = dims;
    return name;
  }

  std::string ScalarInitializer(const std::string& base, float value) {
    std::string name = UniqueName(base, names_);
    AddInitializer(graph_, name, {}, {value});
    dims_[name] = {};
    return name;
  }

  static onnx::NodeProto Node(const std::string& op, const std::vector<std::string>& inputs,
                              const std::string& output) {
    onnx::NodeProto n;
    n.set_op_type(op);
    n.set_name(output);
    for (const auto& in : inputs) n.add_input(in);
    n.add_output(output);
    return n;
  }

  // max(x, c) = relu(x - c) + c and min(x, c) = x - relu(x - c): OpenCV 4.6's
  // Max and Min take no constant operand.
  bool RewriteMaxMin(const onnx::NodeProto& node, const ConstantTable& constants,
                     std::vector<onnx::NodeProto>* out) {
    const bool max = node.op_type() == "Max";
    if ((!max && node.op_type() != "Min") || node.input_size() != 2 || node.output_size() != 1) return false;
    const int c = constants.Tensor(node.input(1)) != nullptr ? 1 : 0;
    const std::string& x = node.input(1 - c);
    if (constants.Tensor(node.input(c)) == nullptr || constants.Tensor(x) != nullptr || Dims(x) == nullptr)
      return false;
    const std::vector<int64_t> dims = *Dims(x);
    const std::string diff = NewValue(node.output(0) + "_diff", dims);
    const std::string relu = NewValue(node.output(0) + "_excess", dims);
    out->push_back(Node("Sub", {x, node.input(c)}, diff));
    out->push_back(Node("Relu", {diff}, relu));
    out->push_back(max ? Node("Add", {relu, node.input(c)}, node.output(0))
                       : Node("Sub", {x, relu}, node.output(0)));
    return true;
  }

  // c / x for a constant c of several values: OpenCV 4.6 computes x / c.
  bool RewriteConstantOverTensor(const onnx::NodeProto& node, const ConstantTable& constants,
                                 std::vector<onnx::NodeProto>* out) {
    if (node.op_type() != "Div" || node.input_size() != 2 || node.output_size() != 1) return false;
    const std::string& c = node.input(0);
    const std::string& x = node.input(1);
    if (constants.Tensor(c) == nullptr || constants.Tensor(x) != nullptr || IsScalar(constants, c) ||
        Dims(x) == nullptr)
      return false;
    const std::string inverse = NewValue(node.output(0) + "_inverse", *Dims(x));
    out->push_back(Node("Pow", {x, ScalarInitializer(node.output(0) + "_minus_one", -1.0f)}, inverse));
    out->push_back(Node("Mul", {inverse, c}, node.output(0)));
    return true;
  }

  // The width of the last axis of `x` when a normalisation over it can be
  // rewritten: rank 2 or more, width known.
  int64_t LastAxisWidth(const std::string& x, int64_t axis) const {
    const auto* d = Dims(x);
    if (d == nullptr || d->size() < 2) return -1;
    const int64_t rank = static_cast<int64_t>(d->size());
    if (axis != -1 && axis != rank - 1) return -1;
    const int64_t width = d->back();
    return width >= 1 && width <= kMaxAddedElements ? width : -1;
  }

  // The mean over the last axis of `x`, broadcast back to x's shape, as two
  // products with stored vectors: OpenCV 4.6 imports neither ReduceMean over
  // the last axis of a batch nor the broadcasts that use it.
  void ExpandedMean(const std::string& x, int64_t width, const std::string& output,
                    std::vector<onnx::NodeProto>* out) {
    auto [it, fresh] = mean_weights_.try_emplace(width);
    if (fresh) {
      it->second.first = UniqueName("mean_of_" + std::to_string(width), names_);
      it->second.second = UniqueName("spread_of_" + std::to_string(width), names_);
      AddInitializer(graph_, it->second.first, {width, 1},
                     std::vector<float>(static_cast<size_t>(width), 1.0f / static_cast<float>(width)));
      AddInitializer(graph_, it->second.second, {1, width},
                     std::vector<float>(static_cast<size_t>(width), 1.0f));
    }
    std::vector<int64_t> dims = *Dims(x);
    dims.back() = 1;
    const std::string narrow = NewValue(output + "_narrow", dims);
    dims.back() = width;
    dims_[output] = dims;
    out->push_back(Node("MatMul", {x, it->second.first}, narrow));
    out->push_back(Node("MatMul", {narrow, it->second.second}, output));
  }

  // LayerNormalization (opset 17) over the last axis with stored scale and
  // bias, as the opset-13 pattern over an expanded mean.
  bool RewriteLayerNorm(const onnx::NodeProto& node, const ConstantTable& constants,
                        const std::map<std::string, int>& uses, std::vector<onnx::NodeProto>* out) {
    if (node.op_type() != "LayerNormalization" || node.input_size() < 2 || node.output_size() < 1)
      return false;
    for (int i = 1; i < node.output_size(); ++i) {
      const std::string& extra = node.output(i);
      if (!extra.empty() && (uses.count(extra) != 0 || outputs_.count(extra) != 0)) return false;
    }
    const std::string& x = node.input(0);
    const int64_t width = LastAxisWidth(x, IntAttribute(node, "axis", -1));
    const bool has_bias = node.input_size() >= 3 && !node.input(2).empty();
    std::vector<float> scale, bias;
    if (width < 1 || !constants.Floats(node.input(1), &scale) ||
        static_cast<int64_t>(scale.size()) != width ||
        (has_bias && (!constants.Floats(node.input(2), &bias) || static_cast<int64_t>(bias.size()) != width)))
      return false;
    const std::vector<int64_t> dims = *Dims(x);
    const std::string& y = node.output(0);
    const std::string mean = y + "_mean";
    ExpandedMean(x, width, UniqueName(mean, names_), out);
    const std::string centred = NewValue(y + "_centred", dims);
    out->push_back(Node("Sub", {x, out->back().output(0)}, centred));
    const std::string square = NewValue(y + "_square", dims);
    out->push_back(Node("Mul", {centred, centred}, square));
    ExpandedMean(square, width, UniqueName(y + "_variance", names_), out);
    const std::string shifted = NewValue(y + "_shifted", dims);
    out->push_back(Node(
        "Add",
        {out->back().output(0), ScalarInitializer(y + "_epsilon", FloatAttribute(node, "epsilon", 1e-5f))},
        shifted));
    const std::string deviation = NewValue(y + "_deviation", dims);
    out->push_back(Node("Sqrt", {shifted}, deviation));
    const std::string normal = NewValue(y + "_normal", dims);
    out->push_back(Node("Div", {centred, deviation}, normal));
    const std::string scaled = has_bias ? NewValue(y + "_scaled", dims) : y;
    out->push_back(Node("Mul", {normal, node.input(1)}, scaled));
    if (has_bias) out->push_back(Node("Add", {scaled, node.input(2)}, y));
    DropValueInfo({y});
    return true;
  }

  // ReduceMean over the last axis (keepdims) whose result, through unary steps
  // and operations with a scalar, only ever meets tensors of the full shape in
  // an element-wise operation, as in the opset-13 layer normalisation: there
  // the mean broadcast back to the full shape computes the same values.
  bool RewriteMean(const onnx::NodeProto& node, const ConstantTable& constants,
                   std::vector<onnx::NodeProto>* out) {
    if (node.op_type() != "ReduceMean" || node.input_size() != 1 || node.output_size() != 1 ||
        IntAttribute(node, "keepdims", 1) == 0)
      return false;
    std::vector<int64_t> axes;
    for (const auto& attr : node.attribute()) {
      if (attr.name() == "axes") axes.assign(attr.ints().begin(), attr.ints().end());
    }
    const std::string& x = node.input(0);
    if (axes.size() != 1) return false;
    const int64_t width = LastAxisWidth(x, axes[0]);
    std::vector<std::string> spread;
    if (width < 1 || !SpreadsSafely(node.output(0), x, constants, &spread)) return false;
    ExpandedMean(x, width, node.output(0), out);
    for (const auto& v : spread) dims_[v] = *Dims(x);
    DropValueInfo(spread);
    return true;
  }

  bool SpreadsSafely(const std::string& mean, const std::string& x, const ConstantTable& constants,
                     std::vector<std::string>* spread) const {
    std::set<std::string> seen = {mean};
    std::vector<std::string> queue = {mean};
    while (!queue.empty()) {
      const std::string v = queue.back();
      queue.pop_back();
      if (outputs_.count(v) != 0) return false;
      spread->push_back(v);
      for (const auto& node : graph_->node()) {
        for (int i = 0; i < node.input_size(); ++i) {
          if (node.input(i) != v) continue;
          if (!IsDefaultDomain(node) || node.output_size() != 1) return false;
          const std::string& op = node.op_type();
          bool joins = op == "Sqrt" || op == "Neg";
          if (!joins && node.input_size() == 2 && (IsArithmetic(node) || (op == "Pow" && i == 0))) {
            const std::string& other = node.input(1 - i);
            if (IsScalar(constants, other)) {
              joins = true;
            } else if (op == "Pow" || constants.Tensor(other) != nullptr) {
              return false;
            } else if (seen.count(other) != 0) {
              joins = true;
            } else if (!SameShape(other, x)) {
              return false;
            }
          } else if (!joins) {
            return false;
          }
          if (joins && seen.insert(node.output(0)).second) queue.push_back(node.output(0));
        }
      }
    }
    return true;
  }

  // Declared shapes of values whose shape a rewrite changed would mislead the
  // importer, which reads them.
  void DropValueInfo(const std::vector<std::string>& names) {
    auto* infos = graph_->mutable_value_info();
    for (int i = infos->size() - 1; i >= 0; --i) {
      if (std::find(names.begin(), names.end(), infos->Get(i).name()) != names.end())
        infos->DeleteSubrange(i, 1);
    }
  }

  onnx::GraphProto* graph_;
  std::map<std::string, std::vector<int64_t>> dims_;
  std::set<std::string>* names_;
  int64_t opset_;
  std::set<std::string> outputs_;
  std::map<int64_t, std::pair<std::string, std::string>> mean_weights_;
};

}  // namespace

bool RewriteShapedForms(onnx::GraphProto* graph, std::map<std::string, std::vector<int64_t>> dims,
                        std::set<std::string>* names, int64_t opset, bool* changed, std::string* reason) {
  GraphForms forms(graph, std::move(dims), names, opset);
  *changed |= forms.RewriteNodes();
  *changed |= forms.MaterialiseConstants();
  *changed |= forms.RewriteAxes();
  return forms.Verify(reason);
}

}  // namespace vopa_core
