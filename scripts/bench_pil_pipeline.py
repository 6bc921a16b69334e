#!/usr/bin/python3
"""Times the PIL + numpy CLIP preprocessing over a set of images: the reference side of
bench/indexing_bench.cpp, which adds its own inference time to these figures.

Usage: /usr/bin/python3 scripts/bench_pil_pipeline.py [--repeat N] IMAGE...

Each image is decoded (Image.open().convert("RGB")) and resized, cropped and normalised, each
step timed on its own, N times (default 3); the median of each image's runs counts. Prints one
JSON object: the number of images and the mean per-image wall-clock milliseconds of each step.
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_pil_preprocess import decode, resize_crop_normalise  # noqa: E402  the one reference


def median_ms(repeat, fn, *args):
    walls = []
    result = None
    for _ in range(repeat):
        started = time.perf_counter()
        result = fn(*args)
        walls.append(time.perf_counter() - started)
    return statistics.median(walls) * 1000, result


def main():
    args = sys.argv[1:]
    repeat = 3
    if "--repeat" in args:
        i = args.index("--repeat")
        repeat = int(args[i + 1])
        del args[i:i + 2]
    if not args:
        sys.exit(__doc__)

    resize_crop_normalise(decode(args[0]))  # warm up: imports, allocator, code paths
    decode_ms, resize_ms = [], []
    for path in args:
        ms, image = median_ms(repeat, decode, path)
        decode_ms.append(ms)
        ms, _ = median_ms(repeat, resize_crop_normalise, image)
        resize_ms.append(ms)
    print(json.dumps({
        "images": len(args),
        "decode_ms": statistics.fmean(decode_ms),
        "resize_crop_normalise_ms": statistics.fmean(resize_ms),
    }))


if __name__ == "__main__":
    main()
