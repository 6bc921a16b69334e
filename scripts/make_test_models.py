#!/usr/bin/python3
"""Writes CLIP-shaped ONNX models into a model cache in the hub cache layout.

    make_test_models.py OUTDIR            small models whose meaning is testable (test fixtures)
    make_test_models.py --vit-b32 OUTDIR  ViT-B/32-sized models with random weights (benchmarks)

OUTDIR becomes a cache root:

    OUTDIR/models--Qdrant--clip-ViT-B-32-vision/refs/main
    OUTDIR/models--Qdrant--clip-ViT-B-32-vision/snapshots/<name>/model.onnx
    OUTDIR/models--Qdrant--clip-ViT-B-32-text/refs/main
    OUTDIR/models--Qdrant--clip-ViT-B-32-text/snapshots/<name>/{model.onnx,tokenizer.json}

Both kinds use CLIP's input and output names, types and shapes:
    vision  "pixel_values" float32 [N,3,224,224]                    -> "image_embeds" [N,512]
    text    "input_ids", "attention_mask" int64 [N,77]               -> "text_embeds" [N,512]
and each has one more output that callers are not meant to request.

The small models give colours a meaning. The vision model undoes CLIP's pixel normalisation,
averages each colour channel over the image, scores the mean colour against a palette and returns
the softmax-weighted sum of one direction per palette colour (times 3, so that outputs are not
unit length). The text model looks every token up in a table in which the tokens of the colour
words hold the same directions (times 2.5) and takes the mean over the attention mask; every
other token is zero, except id 0, which holds a direction of its own so that a padding position
that escaped the mask shows up. So "red" lands next to a red image, and a text without a colour
word embeds to all zeros.

Two variants of the small vision model, each in a cache root of its own under OUTDIR/variants:
    zero/        image_embeds is all zeros
    batch-size/  row i of image_embeds is one-hot at the index equal to N, the batch size of the run

The tokenizer.json has the component types of CLIP's (NFC + whitespace Replace + Lowercase,
Split + ByteLevel, BPE with "</w>", RobertaProcessing, <|startoftext|> and <|endoftext|>) over a
tiny vocabulary: the 256 byte symbols, the same with "</w>", and merges for a handful of words.

Run with /usr/bin/python3 (needs python3-onnx and python3-numpy).
"""
import hashlib
import json
import shutil
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17  # LayerNormalization needs 17
IR_VERSION = 8
EMBED_DIM = 512
CONTEXT = 77
IMAGE_SIZE = 224
VISION_SLUG = "models--Qdrant--clip-ViT-B-32-vision"
TEXT_SLUG = "models--Qdrant--clip-ViT-B-32-text"

CLIP_MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
CLIP_STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)

# Palette of the small models: word(s), RGB in [0, 1].
PALETTE = [
    (("red",), (1.0, 0.0, 0.0)),
    (("green",), (0.0, 1.0, 0.0)),
    (("blue",), (0.0, 0.0, 1.0)),
    (("yellow",), (1.0, 1.0, 0.0)),
    (("cyan",), (0.0, 1.0, 1.0)),
    (("magenta",), (1.0, 0.0, 1.0)),
    (("white",), (1.0, 1.0, 1.0)),
    (("black",), (0.0, 0.0, 0.0)),
    (("grey", "gray"), (0.5, 0.5, 0.5)),
]
FILLER_WORDS = ["a", "photo", "of", "the", "car", "sky", "hello", "world"]
PALETTE_SHARPNESS = 30.0  # a pure palette colour gets nearly all of the softmax weight
IMAGE_SCALE = 3.0
TEXT_SCALE = 2.5
START_TOKEN = "<|startoftext|>"
END_TOKEN = "<|endoftext|>"


# ---------------------------------------------------------------------------------------------
# Files


def write_model_dir(root: Path, slug: str, files: dict) -> Path:
    """Writes one model directory (refs/main plus one snapshot) and returns the snapshot."""
    model_dir = root / slug
    if model_dir.exists():
        shutil.rmtree(model_dir)
    digest = hashlib.sha1()
    for name in sorted(files):
        digest.update(name.encode())
        digest.update(files[name])
    snapshot = model_dir / "snapshots" / digest.hexdigest()
    snapshot.mkdir(parents=True)
    for name, data in files.items():
        (snapshot / name).write_bytes(data)
    (model_dir / "refs").mkdir()
    (model_dir / "refs" / "main").write_text(snapshot.name)
    return snapshot


def finish(graph: onnx.GraphProto, check: bool = True) -> bytes:
    model = helper.make_model(graph, producer_name="larkmoor-test-models",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    if check:
        onnx.checker.check_model(model)
    return model.SerializeToString()


def const(name: str, array) -> onnx.TensorProto:
    return numpy_helper.from_array(np.asarray(array), name)


def vision_io(extra_outputs):
    inputs = [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["batch", 3, IMAGE_SIZE, IMAGE_SIZE])]
    outputs = [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["batch", EMBED_DIM])]
    return inputs, outputs + extra_outputs


def text_io(extra_outputs):
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", CONTEXT]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", CONTEXT])]
    outputs = [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, ["batch", EMBED_DIM])]
    return inputs, outputs + extra_outputs


# ---------------------------------------------------------------------------------------------
# Tokenizer


def bytes_to_unicode():
    """The byte-level alphabet: printable bytes stand for themselves, the rest move above 255."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for c in cs]


def bpe_encode(word: str, ranks: dict) -> list:
    symbols = list(word[:-1]) + [word[-1] + "</w>"]
    while len(symbols) > 1:
        pairs = [(ranks.get((a, b)), i) for i, (a, b) in enumerate(zip(symbols, symbols[1:]))]
        pairs = [p for p in pairs if p[0] is not None]
        if not pairs:
            break
        _, i = min(pairs)
        symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
    return symbols


def build_tokenizer(words) -> dict:
    alphabet = bytes_to_unicode()
    vocab = {}
    for symbol in alphabet:
        vocab[symbol] = len(vocab)
    for symbol in alphabet:
        vocab[symbol + "</w>"] = len(vocab)
    ranks = {}
    merges = []
    for word in words:
        symbols = bpe_encode(word, ranks)
        while len(symbols) > 1:
            # Later merges rank lower, so no word merged before is split differently.
            pair = (symbols[0], symbols[1])
            ranks[pair] = len(merges)
            merges.append(f"{pair[0]} {pair[1]}")
            if pair[0] + pair[1] not in vocab:
                vocab[pair[0] + pair[1]] = len(vocab)
            symbols = bpe_encode(word, ranks)
    for word in words:
        assert bpe_encode(word, ranks) == [word + "</w>"], word
    start_id = len(vocab)
    vocab[START_TOKEN] = start_id
    vocab[END_TOKEN] = start_id + 1

    def special(token):
        return {"id": vocab[token], "content": token, "single_word": False, "lstrip": False,
                "rstrip": False, "normalized": True, "special": True}

    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [special(START_TOKEN), special(END_TOKEN)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"},
            {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "},
            {"type": "Lowercase"},
        ]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split",
             "pattern": {"Regex": "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|"
                                  "[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},
             "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        ]},
        "post_processor": {"type": "RobertaProcessing", "sep": [END_TOKEN, vocab[END_TOKEN]],
                           "cls": [START_TOKEN, vocab[START_TOKEN]], "trim_offsets": False,
                           "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": END_TOKEN, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": merges},
    }


# ---------------------------------------------------------------------------------------------
# Small models


def palette_directions() -> np.ndarray:
    """One unit direction per palette colour plus one for token id 0, all orthogonal."""
    rng = np.random.default_rng(20240501)
    q, _ = np.linalg.qr(rng.standard_normal((EMBED_DIM, len(PALETTE) + 1)))
    return q.T.astype(np.float32)  # [colours + 1, 512]


def channel_means_nodes(prefix=""):
    """pixel_values -> channel_means [N,3]: CLIP's normalisation undone, averaged over the image."""
    return [
        helper.make_node("Mul", ["pixel_values", "clip_std"], [prefix + "unscaled"]),
        helper.make_node("Add", [prefix + "unscaled", "clip_mean"], [prefix + "rgb"]),
        helper.make_node("ReduceMean", [prefix + "rgb"], ["channel_means"], axes=[2, 3], keepdims=0),
    ], [const("clip_std", CLIP_STD.reshape(1, 3, 1, 1)), const("clip_mean", CLIP_MEAN.reshape(1, 3, 1, 1))]


def small_vision_model(directions: np.ndarray) -> bytes:
    palette = np.array([rgb for _, rgb in PALETTE], dtype=np.float32)  # [K,3]
    nodes, inits = channel_means_nodes()
    nodes += [
        helper.make_node("Unsqueeze", ["channel_means", "axis1"], ["means_k"]),           # [N,1,3]
        helper.make_node("Sub", ["means_k", "palette"], ["diff"]),                         # [N,K,3]
        helper.make_node("Mul", ["diff", "diff"], ["diff2"]),
        helper.make_node("ReduceSum", ["diff2", "axis2"], ["dist2"], keepdims=0),          # [N,K]
        helper.make_node("Mul", ["dist2", "neg_sharpness"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["weights"], axis=-1),
        helper.make_node("MatMul", ["weights", "colour_directions"], ["image_embeds"]),    # [N,512]
    ]
    inits += [
        const("axis1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        const("palette", palette),
        const("neg_sharpness", np.array(-PALETTE_SHARPNESS, dtype=np.float32)),
        const("colour_directions", directions[:len(PALETTE)] * IMAGE_SCALE),
    ]
    inputs, outputs = vision_io([helper.make_tensor_value_info("channel_means", TensorProto.FLOAT, ["batch", 3])])
    return finish(helper.make_graph(nodes, "colour_vision", inputs, outputs, initializer=inits))


def zero_vision_model() -> bytes:
    nodes, inits = channel_means_nodes()
    nodes += [
        helper.make_node("MatMul", ["channel_means", "zero_projection"], ["image_embeds"]),
    ]
    inits += [const("zero_projection", np.zeros((3, EMBED_DIM), dtype=np.float32))]
    inputs, outputs = vision_io([helper.make_tensor_value_info("channel_means", TensorProto.FLOAT, ["batch", 3])])
    return finish(helper.make_graph(nodes, "zero_vision", inputs, outputs, initializer=inits))


def batch_size_vision_model() -> bytes:
    nodes = [
        helper.make_node("Shape", ["pixel_values"], ["input_shape"]),
        helper.make_node("Slice", ["input_shape", "zero_1d", "one_1d"], ["batch_1d"]),    # [1] = N
        helper.make_node("Expand", ["batch_1d", "batch_1d"], ["indices"]),                # [N] filled with N
        helper.make_node("OneHot", ["indices", "depth", "off_on"], ["image_embeds"], axis=-1),
    ]
    inits = [
        const("zero_1d", np.array([0], dtype=np.int64)),
        const("one_1d", np.array([1], dtype=np.int64)),
        const("depth", np.array(EMBED_DIM, dtype=np.int64)),
        const("off_on", np.array([0.0, 1.0], dtype=np.float32)),
    ]
    inputs, outputs = vision_io([])
    return finish(helper.make_graph(nodes, "batch_size_vision", inputs, outputs, initializer=inits))


def small_text_model(directions: np.ndarray, tokenizer: dict) -> bytes:
    vocab = tokenizer["model"]["vocab"]
    table = np.zeros((len(vocab), EMBED_DIM), dtype=np.float32)
    for k, (words, _) in enumerate(PALETTE):
        for word in words:
            table[vocab[word + "</w>"]] = directions[k] * TEXT_SCALE
    table[0] = directions[len(PALETTE)] * TEXT_SCALE
    nodes = [
        helper.make_node("Gather", ["token_table", "input_ids"], ["last_hidden_state"]),   # [N,77,512]
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=TensorProto.FLOAT),       # [N,77]
        helper.make_node("Unsqueeze", ["mask", "axis2"], ["mask3"]),                        # [N,77,1]
        helper.make_node("Mul", ["last_hidden_state", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["summed"], keepdims=0),         # [N,512]
        helper.make_node("ReduceSum", ["mask", "axis1"], ["count"], keepdims=1),            # [N,1]
        helper.make_node("Max", ["count", "one_f"], ["count1"]),
        helper.make_node("Div", ["summed", "count1"], ["text_embeds"]),
    ]
    inits = [
        const("token_table", table),
        const("axis1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        const("one_f", np.array(1.0, dtype=np.float32)),
    ]
    inputs, outputs = text_io([helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                                             ["batch", CONTEXT, EMBED_DIM])])
    return finish(helper.make_graph(nodes, "colour_text", inputs, outputs, initializer=inits))


def write_small_models(root: Path) -> None:
    root.mkdir(parents=True, exist_ok=True)
    words = sorted({w for names, _ in PALETTE for w in names} | set(FILLER_WORDS))
    tokenizer = build_tokenizer(words)
    tokenizer_bytes = json.dumps(tokenizer, ensure_ascii=False, indent=2).encode("utf-8")
    directions = palette_directions()
    write_model_dir(root, VISION_SLUG, {"model.onnx": small_vision_model(directions)})
    write_model_dir(root, TEXT_SLUG, {"model.onnx": small_text_model(directions, tokenizer),
                                      "tokenizer.json": tokenizer_bytes})
    write_model_dir(root / "variants" / "zero", VISION_SLUG, {"model.onnx": zero_vision_model()})
    write_model_dir(root / "variants" / "batch-size", VISION_SLUG, {"model.onnx": batch_size_vision_model()})


# ---------------------------------------------------------------------------------------------
# ViT-B/32-sized models with random weights


class GraphBuilder:
    """Collects nodes and random initializers under unique names."""

    def __init__(self, seed: int):
        self.nodes = []
        self.inits = []
        self.rng = np.random.default_rng(seed)
        self.count = 0

    def name(self, hint: str) -> str:
        self.count += 1
        return f"{hint}_{self.count}"

    def weight(self, hint: str, shape, scale: float = 0.02) -> str:
        name = self.name(hint)
        self.inits.append(const(name, (self.rng.standard_normal(shape, dtype=np.float32) * scale)))
        return name

    def constant(self, hint: str, array) -> str:
        name = self.name(hint)
        self.inits.append(const(name, array))
        return name

    def op(self, op_type: str, inputs, hint: str = None, **attrs) -> str:
        out = self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    def layer_norm(self, x: str, width: int) -> str:
        scale = self.constant("ln_scale", np.ones(width, dtype=np.float32))
        bias = self.constant("ln_bias", np.zeros(width, dtype=np.float32))
        return self.op("LayerNormalization", [x, scale, bias], "ln", axis=-1, epsilon=1e-5)

    def linear(self, x: str, n_in: int, n_out: int, bias: bool = True) -> str:
        y = self.op("MatMul", [x, self.weight("w", (n_in, n_out))])
        if bias:
            y = self.op("Add", [y, self.constant("b", np.zeros(n_out, dtype=np.float32))])
        return y

    def attention(self, x: str, width: int, heads: int, additive_mask: str = None) -> str:
        head_dim = width // heads
        qkv = self.linear(x, width, 3 * width)
        split = self.constant("split", np.array([width] * 3, dtype=np.int64))
        q, k, v = (self.name(h) for h in ("q", "k", "v"))
        self.nodes.append(helper.make_node("Split", [qkv, split], [q, k, v], axis=-1))
        heads_shape = self.constant("heads_shape", np.array([0, 0, heads, head_dim], dtype=np.int64))
        q = self.op("Transpose", [self.op("Reshape", [q, heads_shape])], perm=[0, 2, 1, 3])
        k = self.op("Transpose", [self.op("Reshape", [k, heads_shape])], perm=[0, 2, 3, 1])
        v = self.op("Transpose", [self.op("Reshape", [v, heads_shape])], perm=[0, 2, 1, 3])
        scores = self.op("Mul", [self.op("MatMul", [q, k]),
                                 self.constant("scale", np.array(head_dim ** -0.5, dtype=np.float32))])
        if additive_mask:
            scores = self.op("Add", [scores, additive_mask])
        context = self.op("MatMul", [self.op("Softmax", [scores], axis=-1), v])
        merged_shape = self.constant("merged_shape", np.array([0, 0, width], dtype=np.int64))
        context = self.op("Reshape", [self.op("Transpose", [context], perm=[0, 2, 1, 3]), merged_shape])
        return self.linear(context, width, width)

    def mlp(self, x: str, width: int) -> str:
        h = self.linear(x, width, 4 * width)
        gate = self.op("Sigmoid", [self.op("Mul", [h, self.constant("gelu", np.array(1.702, dtype=np.float32))])])
        return self.linear(self.op("Mul", [h, gate]), 4 * width, width)

    def transformer(self, x: str, width: int, layers: int, heads: int, additive_mask: str = None) -> str:
        for _ in range(layers):
            x = self.op("Add", [x, self.attention(self.layer_norm(x, width), width, heads, additive_mask)])
            x = self.op("Add", [x, self.mlp(self.layer_norm(x, width), width)])
        return x


def vit_b32_vision_model() -> bytes:
    width, layers, heads, patch = 768, 12, 12, 32
    grid = (IMAGE_SIZE // patch) ** 2
    g = GraphBuilder(seed=32)
    patches = g.op("Conv", ["pixel_values", g.weight("patch_w", (width, 3, patch, patch))],
                   kernel_shape=[patch, patch], strides=[patch, patch])                  # [N,768,7,7]
    patches = g.op("Reshape", [patches, g.constant("shape", np.array([0, width, grid], dtype=np.int64))])
    patches = g.op("Transpose", [patches], perm=[0, 2, 1])                                # [N,49,768]
    batch = g.op("Slice", [g.op("Shape", ["pixel_values"]), g.constant("s", np.array([0], dtype=np.int64)),
                           g.constant("e", np.array([1], dtype=np.int64))])
    cls_shape = g.op("Concat", [batch, g.constant("tail", np.array([1, width], dtype=np.int64))], axis=0)
    cls = g.op("Expand", [g.weight("class_embedding", (1, 1, width)), cls_shape])
    x = g.op("Concat", [cls, patches], axis=1)                                             # [N,50,768]
    x = g.op("Add", [x, g.weight("position_embedding", (grid + 1, width))])
    x = g.transformer(g.layer_norm(x, width), width, layers, heads)
    pooled = g.op("Gather", [x, g.constant("first", np.array(0, dtype=np.int64))], axis=1)  # [N,768]
    pooled = g.layer_norm(pooled, width)
    g.nodes.append(helper.make_node("MatMul", [pooled, g.weight("proj", (width, EMBED_DIM))], ["image_embeds"]))
    inputs, outputs = vision_io([])
    return finish(helper.make_graph(g.nodes, "vit_b32_vision", inputs, outputs, initializer=g.inits), check=False)


def vit_b32_text_model(vocab_size: int) -> bytes:
    width, layers, heads = 512, 12, 8
    g = GraphBuilder(seed=77)
    x = g.op("Gather", [g.weight("token_embedding", (vocab_size, width)), "input_ids"])   # [N,77,512]
    x = g.op("Add", [x, g.weight("position_embedding", (CONTEXT, width))])
    causal = np.triu(np.full((CONTEXT, CONTEXT), -1e9, dtype=np.float32), k=1)
    padding = g.op("Mul", [g.op("Sub", [g.constant("one", np.array(1.0, dtype=np.float32)),
                                        g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)]),
                           g.constant("neg", np.array(-1e9, dtype=np.float32))])            # [N,77]
    padding = g.op("Unsqueeze", [padding, g.constant("axes", np.array([1, 2], dtype=np.int64))])  # [N,1,1,77]
    mask = g.op("Add", [padding, g.constant("causal", causal)])                             # [N,1,77,77]
    x = g.layer_norm(g.transformer(x, width, layers, heads, mask), width)
    # Pool at the end-of-text token, the highest id in each row.
    eos = g.op("ArgMax", ["input_ids"], axis=1, keepdims=0)                                 # [N]
    pick = g.op("OneHot", [eos, g.constant("depth", np.array(CONTEXT, dtype=np.int64)),
                           g.constant("off_on", np.array([0.0, 1.0], dtype=np.float32))], axis=-1)  # [N,77]
    pick = g.op("Unsqueeze", [pick, g.constant("axis", np.array([1], dtype=np.int64))])     # [N,1,77]
    pooled = g.op("Squeeze", [g.op("MatMul", [pick, x]), g.constant("axis", np.array([1], dtype=np.int64))])
    g.nodes.append(helper.make_node("MatMul", [pooled, g.weight("proj", (width, EMBED_DIM))], ["text_embeds"]))
    inputs, outputs = text_io([])
    return finish(helper.make_graph(g.nodes, "vit_b32_text", inputs, outputs, initializer=g.inits), check=False)


def write_vit_b32_models(root: Path) -> None:
    root.mkdir(parents=True, exist_ok=True)
    words = sorted({w for names, _ in PALETTE for w in names} | set(FILLER_WORDS))
    tokenizer_bytes = json.dumps(build_tokenizer(words), ensure_ascii=False, indent=2).encode("utf-8")
    write_model_dir(root, VISION_SLUG, {"model.onnx": vit_b32_vision_model()})
    write_model_dir(root, TEXT_SLUG, {"model.onnx": vit_b32_text_model(49408), "tokenizer.json": tokenizer_bytes})


def main(argv) -> int:
    args = argv[1:]
    big = "--vit-b32" in args
    args = [a for a in args if a != "--vit-b32"]
    if len(args) != 1 or args[0].startswith("-"):
        print(f"usage: {argv[0]} [--vit-b32] OUTDIR", file=sys.stderr)
        return 2
    root = Path(args[0])
    if big:
        write_vit_b32_models(root)
    else:
        write_small_models(root)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
