#!/usr/bin/python3
"""Writes the small ONNX models the predictor and lift-detector tests load.

Run with Debian's python3-onnx and python3-numpy:
    /usr/bin/python3 tools/gen_test_models.py [output_dir]
The default output directory is tests/support/models next to this script's
repository root. The files are small and committed; rerun only when a model
changes. Models with weights also get a "<name>.expected.txt" file holding a
test input and the output numpy computes for it, one line each.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def tensor(name, dims, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, dims)


def save(out_dir, name, nodes, inputs, outputs, initializers=(), opset=OPSET):
    graph = helper.make_graph(list(nodes), name, list(inputs), list(outputs), list(initializers))
    model = helper.make_model(graph, producer_name="vopa_test_models",
                              opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, name + ".onnx"))


def save_expected(out_dir, name, x, y):
    with open(os.path.join(out_dir, name + ".expected.txt"), "w") as f:
        f.write(" ".join("%.9g" % v for v in np.asarray(x, np.float32).ravel()) + "\n")
        f.write(" ".join("%.9g" % v for v in np.asarray(y, np.float32).ravel()) + "\n")


def init(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def elu(v):
    return np.where(v > 0, v, np.exp(v) - 1.0)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "support", "models")
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261221)

    # y = x, fixed shape (1, 4).
    save(out_dir, "identity", [helper.make_node("Identity", ["x"], ["y"])],
         [tensor("x", [1, 4])], [tensor("y", [1, 4])])

    # Two inputs concatenated in reverse order, so binding by position shows:
    # out = [hist, obs].
    save(out_dir, "dual_concat", [helper.make_node("Concat", ["hist", "obs"], ["out"], axis=1)],
         [tensor("obs", [1, 2]), tensor("hist", [1, 3])], [tensor("out", [1, 5])])

    # Dynamic batch: y = -x with shape (batch, 3).
    save(out_dir, "dynamic_batch", [helper.make_node("Neg", ["x"], ["y"])],
         [tensor("x", ["batch", 3])], [tensor("y", ["batch", 3])])

    # Dynamic batch on both inputs of a two-input model.
    save(out_dir, "dual_dynamic", [helper.make_node("Concat", ["obs", "hist"], ["out"], axis=1)],
         [tensor("obs", ["batch", 2]), tensor("hist", ["batch", 3])], [tensor("out", ["batch", 5])])

    # Two inputs whose only dimension is dynamic, concatenated.
    save(out_dir, "dual_dynamic_1d", [helper.make_node("Concat", ["obs", "hist"], ["out"], axis=0)],
         [tensor("obs", ["n"]), tensor("hist", ["m"])], [tensor("out", ["k"])])

    # Only one dimension, and it is dynamic: y = -x.
    save(out_dir, "dynamic_1d", [helper.make_node("Neg", ["x"], ["y"])],
         [tensor("x", ["n"])], [tensor("y", ["n"])])

    # Two outputs; only the first ("first" = -x) reaches the caller.
    save(out_dir, "two_outputs",
         [helper.make_node("Neg", ["x"], ["first"]), helper.make_node("Relu", ["x"], ["second"])],
         [tensor("x", [1, 3])], [tensor("first", [1, 3]), tensor("second", [1, 3])])

    # Rank-3 input (1, 10, 75) flattened to (1, 750).
    save(out_dir, "rank3", [helper.make_node("Flatten", ["x"], ["y"], axis=1)],
         [tensor("x", [1, 10, 75])], [tensor("y", [1, 750])])

    # An initializer that is also listed as a graph input is not an input.
    save(out_dir, "initializer_input", [helper.make_node("Add", ["x", "bias"], ["y"])],
         [tensor("x", [1, 3]), tensor("bias", [1, 3])], [tensor("y", [1, 3])],
         [init("bias", [[10.0, 20.0, 30.0]])])

    # Lift model stand-ins: logit = sum of the (1, 6) input (history 3 x 2
    # values), written as a Linear layer without bias.
    save(out_dir, "lift_sum",
         [helper.make_node("Gemm", ["x", "w"], ["logit"], transB=1)],
         [tensor("x", [1, 6])], [tensor("logit", [1, 1])], [init("w", np.ones((1, 6)))])

    # The same sum written as ReduceSum with its axes as an input (opset 13+).
    save(out_dir, "reduce_sum",
         [helper.make_node("ReduceSum", ["x", "axes"], ["logit"], keepdims=1)],
         [tensor("x", [1, 6])], [tensor("logit", [1, 1])],
         [numpy_helper.from_array(np.array([1], np.int64), "axes")])

    # Sums over a dynamic axis, which the engine computes as 0 and the check
    # refuses, and over the known axis of a dynamic batch, which it computes.
    save(out_dir, "reduce_sum_dynamic_axis",
         [helper.make_node("ReduceSum", ["x", "axes"], ["logit"], keepdims=1)],
         [tensor("x", [1, "n"])], [tensor("logit", [1, 1])],
         [numpy_helper.from_array(np.array([1], np.int64), "axes")])
    save(out_dir, "reduce_sum_dynamic_batch",
         [helper.make_node("ReduceSum", ["x", "axes"], ["logit"], keepdims=1)],
         [tensor("x", ["batch", 6])], [tensor("logit", ["batch", 1])],
         [numpy_helper.from_array(np.array([1], np.int64), "axes")])

    # Runner-base policies. select_newest_5x6: a 5-frame history of 6 values
    # in, the newest frame (the last 6 values) out, so the actions are the
    # observation the runner wrote, NaN included. dual_select_6x30: the
    # observation (6) and a 5-frame history (30) in, the observation followed
    # by the oldest history frame out (12).
    def ints(name, values):
        return numpy_helper.from_array(np.array(values, np.int64), name)

    save(out_dir, "select_newest_5x6", [helper.make_node("Slice", ["x", "s", "e", "a"], ["y"])],
         [tensor("x", [1, 30])], [tensor("y", [1, 6])], [ints("s", [24]), ints("e", [30]), ints("a", [1])])
    save(out_dir, "dual_select_6x30",
         [helper.make_node("Slice", ["hist", "s", "e", "a"], ["oldest"]),
          helper.make_node("Concat", ["obs", "oldest"], ["out"], axis=1)],
         [tensor("obs", [1, 6]), tensor("hist", [1, 30])], [tensor("out", [1, 12])],
         [ints("s", [0]), ints("e", [6]), ints("a", [1])])
    # Outputs that do not fit six actions: newest_4_of_30 declares four (the
    # last four history values), select_newest_5x6_open the newest frame under
    # an output size it does not declare.
    save(out_dir, "newest_4_of_30", [helper.make_node("Slice", ["x", "s", "e", "a"], ["y"])],
         [tensor("x", [1, 30])], [tensor("y", [1, 4])], [ints("s", [26]), ints("e", [30]), ints("a", [1])])
    save(out_dir, "select_newest_5x6_open", [helper.make_node("Slice", ["x", "s", "e", "a"], ["y"])],
         [tensor("x", [1, 30])], [tensor("y", [1, "k"])], [ints("s", [24]), ints("e", [30]), ints("a", [1])])
    # walk_select_5x73: walk-run stand-in over a 5-frame history of the
    # 73-value walk-run test layout (joint positions at 11..32, command at
    # 6..8). Action k = position entry k of the newest frame, so the targets
    # follow the measured pose; outputs 22 and 23 = the forward and lateral
    # command entries, read back as the velocity estimate.
    walk = np.zeros((24, 365), np.float32)
    newest = 4 * 73
    walk[np.arange(22), newest + 11 + np.arange(22)] = 1.0
    walk[22, newest + 6] = 1.0
    walk[23, newest + 7] = 1.0
    save(out_dir, "walk_select_5x73", [helper.make_node("Gemm", ["obs", "w"], ["actions"], transB=1)],
         [tensor("obs", [1, 365])], [tensor("actions", [1, 24])], [init("w", walk)])
    # wbc_select_73x12: whole-body-control stand-in over one frame of the
    # 73-value fallback layout (joint positions at 13..34). Action k = position
    # entry k + 0.01 * (k + 1), so the targets follow the measured pose with a
    # known offset.
    wbc = np.zeros((12, 73), np.float32)
    wbc[np.arange(12), 13 + np.arange(12)] = 1.0
    save(out_dir, "wbc_select_73x12", [helper.make_node("Gemm", ["obs", "w", "b"], ["actions"], transB=1)],
         [tensor("obs", [1, 73])], [tensor("actions", [1, 12])],
         [init("w", wbc), init("b", 0.01 * (np.arange(12) + 1))])
    # terrain_select_71x20: blind-terrain stand-in over one frame of its
    # 71-value test layout (20 joint positions at 9..28). Action k = position
    # entry k, so outputs 13 and 14 (the velocity estimate) are those of
    # joints 13 and 14.
    terrain = np.zeros((20, 71), np.float32)
    terrain[np.arange(20), 9 + np.arange(20)] = 1.0
    save(out_dir, "terrain_select_71x20", [helper.make_node("Gemm", ["obs", "w"], ["actions"], transB=1)],
         [tensor("obs", [1, 71])], [tensor("actions", [1, 20])], [init("w", terrain)])
    # Input sizes only (the runner base sizes its buffers from them).
    for n in (75, 375, 376):
        save(out_dir, "single_%d" % n, [helper.make_node("Identity", ["x"], ["y"])],
             [tensor("x", [1, n])], [tensor("y", [1, n])])
    for n in (375, 380):
        save(out_dir, "dual_75_%d" % n, [helper.make_node("Concat", ["obs", "hist"], ["out"], axis=1)],
             [tensor("obs", [1, 75]), tensor("hist", [1, n])], [tensor("out", [1, 75 + n])])
    # Two inputs that each declare 2^32 values (16 GB as floats), every
    # dimension within what the model check admits: refused from the declared
    # sizes, never sized.
    huge = [1, 16777216, 256]
    save(out_dir, "dual_huge", [helper.make_node("Add", ["obs", "hist"], ["out"])],
         [tensor("obs", huge), tensor("hist", huge)], [tensor("out", huge)])

    # Clamp as PyTorch exports it: Clip with min and max as inputs, one from an
    # initializer and one from a Constant node.
    save(out_dir, "clamp",
         [helper.make_node("Constant", [], ["hi"], value=init("hi_value", 1.5)),
          helper.make_node("Clip", ["x", "lo", "hi"], ["y"])],
         [tensor("x", [1, 4])], [tensor("y", [1, 4])], [init("lo", -0.5)])

    # Clip with only a maximum (the min input left empty).
    save(out_dir, "clamp_max_only", [helper.make_node("Clip", ["x", "", "hi"], ["y"])],
         [tensor("x", [1, 4])], [tensor("y", [1, 4])], [init("hi", 0.25)])

    # Scalar input: no dimension at all.
    save(out_dir, "scalar_input", [helper.make_node("Neg", ["x"], ["y"])],
         [tensor("x", [])], [tensor("y", [])])

    # Declared dimensions whose product overflows 32 bits.
    save(out_dir, "huge_shape", [helper.make_node("Neg", ["x"], ["y"])],
         [tensor("x", ["batch", 65536, 65536])], [tensor("y", ["batch", 65536, 65536])])

    # A non-float input is refused at load.
    save(out_dir, "int64_input",
         [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.FLOAT)],
         [tensor("x", [1, 3], TensorProto.INT64)], [tensor("y", [1, 3])])

    # Policy as PyTorch exports an MLP: Linear layers as Gemm with transB=1,
    # ELU / ReLU / Tanh, then a Reshape through the Shape/Gather/Concat chain
    # and a Flatten.
    w1, b1 = rng.normal(0, 0.5, (16, 8)), rng.normal(0, 0.1, 16)
    w2, b2 = rng.normal(0, 0.3, (16, 16)), rng.normal(0, 0.1, 16)
    w3, b3 = rng.normal(0, 0.3, (4, 16)), rng.normal(0, 0.1, 4)
    save(out_dir, "mlp_pytorch",
         [helper.make_node("Gemm", ["obs", "w1", "b1"], ["h1"], alpha=1.0, beta=1.0, transB=1),
          helper.make_node("Elu", ["h1"], ["a1"], alpha=1.0),
          helper.make_node("Gemm", ["a1", "w2", "b2"], ["h2"], alpha=1.0, beta=1.0, transB=1),
          helper.make_node("Relu", ["h2"], ["a2"]),
          helper.make_node("Gemm", ["a2", "w3", "b3"], ["h3"], alpha=1.0, beta=1.0, transB=1),
          helper.make_node("Tanh", ["h3"], ["a3"]),
          helper.make_node("Shape", ["a3"], ["s"]),
          helper.make_node("Constant", [], ["zero"], value=numpy_helper.from_array(np.array(0, np.int64))),
          helper.make_node("Gather", ["s", "zero"], ["n"], axis=0),
          helper.make_node("Unsqueeze", ["n", "axes0"], ["n1"]),
          helper.make_node("Concat", ["n1", "minus_one"], ["shape"], axis=0),
          helper.make_node("Reshape", ["a3", "shape"], ["r"]),
          helper.make_node("Flatten", ["r"], ["actions"], axis=1)],
         [tensor("obs", [1, 8])], [tensor("actions", [1, 4])],
         [init("w1", w1), init("b1", b1), init("w2", w2), init("b2", b2), init("w3", w3), init("b3", b3),
          numpy_helper.from_array(np.array([0], np.int64), "axes0"),
          numpy_helper.from_array(np.array([-1], np.int64), "minus_one")])
    x = rng.normal(0, 1, (1, 8)).astype(np.float32)
    f32 = lambda a: np.asarray(a, np.float32)
    h = elu(x @ f32(w1).T + f32(b1))
    h = np.maximum(h @ f32(w2).T + f32(b2), 0)
    save_expected(out_dir, "mlp_pytorch", x, np.tanh(h @ f32(w3).T + f32(b3)))

    # Linear layer written with transB=0 (weights stored as in x out) and a
    # constant Reshape to (-1, 3).
    w, b = rng.normal(0, 0.5, (5, 3)), rng.normal(0, 0.1, 3)
    save(out_dir, "gemm_transb0",
         [helper.make_node("Gemm", ["x", "w", "b"], ["h"], transB=0),
          helper.make_node("Reshape", ["h", "shape"], ["y"])],
         [tensor("x", [1, 5])], [tensor("y", [1, 3])],
         [init("w", w), init("b", b), numpy_helper.from_array(np.array([-1, 3], np.int64), "shape")])
    x = rng.normal(0, 1, (1, 5)).astype(np.float32)
    save_expected(out_dir, "gemm_transb0", x, x @ f32(w) + f32(b))

    # Gemm with alpha and beta other than 1 and a single-value bias.
    w = rng.normal(0, 0.5, (3, 5))
    save(out_dir, "gemm_alpha_beta",
         [helper.make_node("Gemm", ["x", "w", "c"], ["y"], alpha=0.5, beta=2.0, transB=1)],
         [tensor("x", [1, 5])], [tensor("y", [1, 3])], [init("w", w), init("c", [0.25])])
    x = rng.normal(0, 1, (1, 5)).astype(np.float32)
    save_expected(out_dir, "gemm_alpha_beta", x, 0.5 * (x @ f32(w).T) + 2.0 * 0.25)

    # The other operators PyTorch exports for small policies, all admitted by
    # the loader's model check: a Linear layer as MatMul + Add, Sigmoid,
    # Softplus, a Slice with the INT64_MAX end PyTorch writes for "to the end",
    # Neg and Clip. Its own generator, so the models above keep their weights.
    mrng = np.random.default_rng(20261226)
    w, b = mrng.normal(0, 0.5, (6, 5)), mrng.normal(0, 0.1, 5)
    save(out_dir, "pytorch_ops",
         [helper.make_node("MatMul", ["x", "w"], ["m"]),
          helper.make_node("Add", ["m", "b"], ["h"]),
          helper.make_node("Sigmoid", ["h"], ["s"]),
          helper.make_node("Softplus", ["s"], ["p"]),
          helper.make_node("Slice", ["p", "starts", "ends", "axes"], ["t"]),
          helper.make_node("Neg", ["t"], ["n"]),
          helper.make_node("Clip", ["n", "lo", ""], ["y"])],
         [tensor("x", [1, 6])], [tensor("y", [1, 4])],
         [init("w", w), init("b", b), init("lo", -1.0),
          numpy_helper.from_array(np.array([1], np.int64), "starts"),
          numpy_helper.from_array(np.array([np.iinfo(np.int64).max], np.int64), "ends"),
          numpy_helper.from_array(np.array([1], np.int64), "axes")])
    x = mrng.normal(0, 1, (1, 6)).astype(np.float32)
    s = 1.0 / (1.0 + np.exp(-(x @ f32(w) + f32(b))))
    save_expected(out_dir, "pytorch_ops", x, np.maximum(-np.log1p(np.exp(s))[:, 1:], -1.0))

    # Stand-up imitation policy stand-ins, 119 observations to 22 actions.
    # mimic_select: action k = observation k (the reference joint position of
    # the frame), so the targets show which frame was fed; action 0 also adds
    # 1e37 times observation 50 (the IMU's x rate), so a test can push it out
    # of range or past the float range.
    select = np.zeros((22, 119), np.float32)
    select[np.arange(22), np.arange(22)] = 1.0
    select[0, 50] = 1e37
    save(out_dir, "mimic_select", [helper.make_node("Gemm", ["obs", "w"], ["actions"], transB=1)],
         [tensor("obs", [1, 119])], [tensor("actions", [1, 22])], [init("w", select)])
    # mimic_short_output: only 10 actions (action k = observation k).
    save(out_dir, "mimic_short_output", [helper.make_node("Gemm", ["obs", "w"], ["actions"], transB=1)],
         [tensor("obs", [1, 119])], [tensor("actions", [1, 10])], [init("w", np.eye(10, 119))])
    # mimic_wide_input: declares 128 inputs, so 119 observations fail inference.
    save(out_dir, "mimic_wide_input", [helper.make_node("Gemm", ["obs", "w"], ["actions"], transB=1)],
         [tensor("obs", [1, 128])], [tensor("actions", [1, 22])], [init("w", np.zeros((22, 128)))])


if __name__ == "__main__":
    main()
