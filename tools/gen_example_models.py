#!/usr/bin/python3
"""Writes the placeholder policies of examples/models: networks of the right
shapes whose outputs are always zero (no trained policy ships with the
examples). Deterministic; needs Debian's python3-onnx and python3-numpy.
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "models")


def zero_policy(name, inputs, outputs):
    weight = numpy_helper.from_array(np.zeros((outputs, inputs), dtype=np.float32), "weight")
    bias = numpy_helper.from_array(np.zeros((outputs,), dtype=np.float32), "bias")
    node = helper.make_node("Gemm", ["obs", "weight", "bias"], ["actions"], transB=1)
    graph = helper.make_graph(
        [node], name,
        [helper.make_tensor_value_info("obs", TensorProto.FLOAT, [1, inputs])],
        [helper.make_tensor_value_info("actions", TensorProto.FLOAT, [1, outputs])],
        [weight, bias])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="gen_example_models")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    zero_policy("walk_run_placeholder", 375, 12)
