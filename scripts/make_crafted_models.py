#!/usr/bin/python3
"""Writes model folders that a program must refuse to take, each as plain files in a folder of
its own under OUTDIR (the shape a user's folder has):

    OUTDIR/huge-alloc/model.onnx     vision: asks for a 3e9-element tensor (12 GB) on every run
    OUTDIR/endless-loop/model.onnx   vision: a loop that runs 10^15 times on every run
    OUTDIR/nan/model.onnx            vision: image_embeds is NaN
    OUTDIR/nan-text/{model.onnx,tokenizer.json}   text: text_embeds is NaN

Each takes CLIP's input names and claims CLIP's output shapes, so loading it and reading its
input names finds nothing wrong.

Run with /usr/bin/python3 (needs python3-onnx and python3-numpy).
"""
import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_test_models as base  # noqa: E402


def zero_embeds_nodes(prefix):
    """pixel_values -> <prefix>zeros [N,512], all zero, so that a crafted part can be added to it."""
    nodes, inits = base.channel_means_nodes(prefix)
    nodes.append(helper.make_node("MatMul", ["channel_means", "zero_projection"], [prefix + "zeros"]))
    inits.append(base.const("zero_projection", np.zeros((3, base.EMBED_DIM), dtype=np.float32)))
    return nodes, inits


def huge_alloc_model() -> bytes:
    nodes, inits = zero_embeds_nodes("v_")
    nodes += [
        # The shape comes from the input, so nothing can fold it away before a run.
        helper.make_node("Shape", ["pixel_values"], ["input_shape"]),
        helper.make_node("Slice", ["input_shape", "zero_1d", "one_1d"], ["batch_1d"]),
        helper.make_node("Mul", ["batch_1d", "huge_1d"], ["huge_shape"]),
        helper.make_node("ConstantOfShape", ["huge_shape"], ["huge"],
                         value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0])),
        helper.make_node("ReduceSum", ["huge"], ["huge_sum"], keepdims=0),
        helper.make_node("Mul", ["huge_sum", "zero_f"], ["nothing"]),
        helper.make_node("Add", ["v_zeros", "nothing"], ["image_embeds"]),
    ]
    inits += [
        base.const("zero_1d", np.array([0], dtype=np.int64)),
        base.const("one_1d", np.array([1], dtype=np.int64)),
        base.const("huge_1d", np.array([3_000_000_000], dtype=np.int64)),
        base.const("zero_f", np.array(0.0, dtype=np.float32)),
    ]
    inputs, outputs = base.vision_io([])
    return base.finish(helper.make_graph(nodes, "huge_alloc", inputs, outputs, initializer=inits))


def endless_loop_model() -> bytes:
    nodes, inits = zero_embeds_nodes("v_")
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Add", ["acc_in", "one_f"], ["acc_out"])],
        "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("acc_in", TensorProto.FLOAT, [])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("acc_out", TensorProto.FLOAT, [])],
        initializer=[base.const("one_f", np.array(1.0, dtype=np.float32))])
    nodes += [
        # Started from the input's first value, so nothing can fold it away before a run.
        helper.make_node("ReduceMin", ["channel_means"], ["start"], keepdims=0),
        helper.make_node("Loop", ["trips", "keep_going", "start"], ["acc"], body=body),
        helper.make_node("Mul", ["acc", "zero_f"], ["nothing"]),
        helper.make_node("Add", ["v_zeros", "nothing"], ["image_embeds"]),
    ]
    inits += [
        base.const("trips", np.array(10 ** 15, dtype=np.int64)),
        base.const("keep_going", np.array(True)),
        base.const("zero_f", np.array(0.0, dtype=np.float32)),
    ]
    inputs, outputs = base.vision_io([])
    return base.finish(helper.make_graph(nodes, "endless_loop", inputs, outputs, initializer=inits))


def nan_vision_model() -> bytes:
    nodes, inits = zero_embeds_nodes("v_")
    nodes.append(helper.make_node("Div", ["v_zeros", "v_zeros"], ["image_embeds"]))  # 0 / 0
    inputs, outputs = base.vision_io([])
    return base.finish(helper.make_graph(nodes, "nan_vision", inputs, outputs, initializer=inits))


def nan_text_model() -> bytes:
    nodes = [
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=TensorProto.FLOAT),      # [N,77]
        helper.make_node("MatMul", ["mask", "zero_projection"], ["zeros"]),                # [N,512]
        helper.make_node("Div", ["zeros", "zeros"], ["nan"]),
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("MatMul", ["ids_f", "zero_projection"], ["more_zeros"]),
        helper.make_node("Add", ["nan", "more_zeros"], ["text_embeds"]),
    ]
    inits = [base.const("zero_projection", np.zeros((base.CONTEXT, base.EMBED_DIM), dtype=np.float32))]
    inputs, outputs = base.text_io([])
    return base.finish(helper.make_graph(nodes, "nan_text", inputs, outputs, initializer=inits))


def main(argv) -> int:
    if len(argv) != 2 or argv[1].startswith("-"):
        print(f"usage: {argv[0]} OUTDIR", file=sys.stderr)
        return 2
    root = Path(argv[1])
    words = sorted({w for names, _ in base.PALETTE for w in names} | set(base.FILLER_WORDS))
    tokenizer = base.json.dumps(base.build_tokenizer(words)).encode("utf-8")
    folders = {
        "huge-alloc": {"model.onnx": huge_alloc_model()},
        "endless-loop": {"model.onnx": endless_loop_model()},
        "nan": {"model.onnx": nan_vision_model()},
        "nan-text": {"model.onnx": nan_text_model(), "tokenizer.json": tokenizer},
    }
    for name, files in folders.items():
        folder = root / name
        folder.mkdir(parents=True, exist_ok=True)
        for file, data in files.items():
            (folder / file).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
