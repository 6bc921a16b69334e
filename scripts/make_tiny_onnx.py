#!/usr/bin/python3
"""Writes a tiny ONNX model for the ONNX Runtime tests: y = 2 * x + 1.

One float input "x" of any length and one output "y" of the same shape. Two operations with
distinct constants, so a run that drops or reorders either step gives different numbers.
Run with /usr/bin/python3 (needs python3-onnx).
"""
import sys

import onnx
from onnx import TensorProto, helper

# Opset and IR version old enough for any ONNX Runtime we might load.
OPSET = 13
IR_VERSION = 8


def build_model() -> onnx.ModelProto:
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n"])
    scale = helper.make_tensor("scale", TensorProto.FLOAT, [1], [2.0])
    offset = helper.make_tensor("offset", TensorProto.FLOAT, [1], [1.0])
    graph = helper.make_graph(
        [
            helper.make_node("Mul", ["x", "scale"], ["scaled"]),
            helper.make_node("Add", ["scaled", "offset"], ["y"]),
        ],
        "tiny_affine",
        [x],
        [y],
        initializer=[scale, offset],
    )
    model = helper.make_model(
        graph,
        producer_name="larkmoor-test-fixtures",
        opset_imports=[helper.make_opsetid("", OPSET)],
    )
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main() -> int:
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} OUTPUT.onnx", file=sys.stderr)
        return 2
    onnx.save(build_model(), sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
