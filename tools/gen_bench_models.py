#!/usr/bin/python3
"""Writes the reference models the predictor benchmark runs.

    /usr/bin/python3 tools/gen_bench_models.py <output_dir>

policy_ref.onnx: 375 -> 512 -> 256 -> 128 -> 12, ELU, Linear layers as
PyTorch exports them (Gemm, transB=1). lift_ref.onnx: 750 -> 256 -> 128 -> 1.
The weights are random but fixed; the files are generated at build time and
never committed.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def mlp(name, sizes, rng):
    nodes, inits = [], []
    prev = "obs"
    for i, (n_in, n_out) in enumerate(zip(sizes[:-1], sizes[1:])):
        w = rng.normal(0, 1.0 / np.sqrt(n_in), (n_out, n_in)).astype(np.float32)
        b = rng.normal(0, 0.01, n_out).astype(np.float32)
        inits += [numpy_helper.from_array(w, "w%d" % i), numpy_helper.from_array(b, "b%d" % i)]
        out = "h%d" % i
        nodes.append(helper.make_node("Gemm", [prev, "w%d" % i, "b%d" % i], [out], alpha=1.0, beta=1.0, transB=1))
        prev = out
        if i < len(sizes) - 2:
            nodes.append(helper.make_node("Elu", [prev], ["a%d" % i], alpha=1.0))
            prev = "a%d" % i
    nodes.append(helper.make_node("Identity", [prev], ["actions"]))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("obs", TensorProto.FLOAT, [1, sizes[0]])],
                              [helper.make_tensor_value_info("actions", TensorProto.FLOAT, [1, sizes[-1]])], inits)
    model = helper.make_model(graph, producer_name="vopa_bench_models", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(375)
    onnx.save(mlp("policy_ref", [375, 512, 256, 128, 12], rng), os.path.join(out_dir, "policy_ref.onnx"))
    onnx.save(mlp("lift_ref", [750, 256, 128, 1], rng), os.path.join(out_dir, "lift_ref.onnx"))


if __name__ == "__main__":
    main()
