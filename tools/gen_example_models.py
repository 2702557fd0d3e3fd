#!/usr/bin/python3
"""Writes the placeholder policies of examples/models: networks of the right
shapes whose outputs are always zero (no trained policy ships with the
examples), and the reference trajectory of the stand-up imitation phase.
Deterministic; needs Debian's python3-onnx and python3-numpy.

Each policy's sizes follow its runner file in examples/rl/:
- walk_run: 5 stacked frames of the 73-value observation in one input, 22
  actions;
- blind_terrain: the 50-value observation and its 5-frame history as two
  inputs, 13 actions followed by the forward and lateral velocity estimate;
- wbc: one frame of the 73-value observation, 12 actions;
- stand_up_mimic: the 119-value imitation observation, 22 actions.
Only operators the controller's model check admits are used (Gemm, Concat).
"""
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "models")

JOINTS = 22
TRAJECTORY_FRAMES = 100  # 2 s at the imitation phase's 50 Hz


def save_policy(name, nodes, inputs, outputs, initializers):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, size]) for n, size in inputs],
        [helper.make_tensor_value_info("actions", TensorProto.FLOAT, [1, outputs])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="gen_example_models")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def zero_gemm(source, inputs, outputs):
    weight = numpy_helper.from_array(np.zeros((outputs, inputs), dtype=np.float32), "weight")
    bias = numpy_helper.from_array(np.zeros((outputs,), dtype=np.float32), "bias")
    return helper.make_node("Gemm", [source, "weight", "bias"], ["actions"], transB=1), [weight, bias]


def zero_policy(name, inputs, outputs):
    node, initializers = zero_gemm("obs", inputs, outputs)
    save_policy(name, [node], [("obs", inputs)], outputs, initializers)


def zero_dual_policy(name, obs, history, outputs):
    concat = helper.make_node("Concat", ["obs", "obs_history"], ["both"], axis=1)
    node, initializers = zero_gemm("both", obs + history, outputs)
    save_policy(name, [concat, node], [("obs", obs), ("obs_history", history)], outputs, initializers)


def reference_trajectory(path):
    """A 2 s motion from the standing pose and back to it: the hips, knees and
    ankles dip into a shallow squat (feet kept flat) while both arms swing
    forward. Columns: 22 positions, 22 velocities (the exact derivatives),
    root orientation w, x, y, z (upright)."""
    duration = TRAJECTORY_FRAMES / 50.0
    # joint index -> amplitude (rad) of the dip, in the order of the robot's joint list
    amplitude = {0: -0.25, 3: 0.5, 4: -0.25, 6: -0.25, 9: 0.5, 10: -0.25, 14: -0.4, 18: -0.4}
    with open(path, "w", encoding="ascii") as f:
        for frame in range(TRAJECTORY_FRAMES):
            t = frame / 50.0
            shape = math.sin(math.pi * t / duration) ** 2
            rate = math.pi / duration * math.sin(2.0 * math.pi * t / duration)
            pos = [amplitude.get(j, 0.0) * shape for j in range(JOINTS)]
            vel = [amplitude.get(j, 0.0) * rate for j in range(JOINTS)]
            f.write(",".join("%.6f" % (v or 0.0) for v in pos + vel + [1.0, 0.0, 0.0, 0.0]) + "\n")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    zero_policy("walk_run_placeholder", 5 * 73, 22)
    zero_dual_policy("blind_terrain_placeholder", 50, 5 * 50, 15)
    zero_policy("wbc_placeholder", 73, 12)
    zero_policy("stand_up_mimic_placeholder", 119, 22)
    reference_trajectory(os.path.join(OUT, "stand_up_mimic_reference.csv"))
