#!/usr/bin/python3
"""Times the PIL + numpy reference of the CLIP image preprocessing, the baseline of
bench/preprocess_bench.cpp.

Usage: /usr/bin/python3 scripts/bench_pil_preprocess.py [IMAGE] [--repeat N]

IMAGE defaults to build/testdata/images/photo_4000x3000.jpg, written by make_image_fixtures.py
when missing. Prints the median wall-clock and CPU time of decoding (Image.open().convert("RGB"))
and of resize + crop + normalise, each measured separately as the C++ benchmark does.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from PIL import Image

SIZE = 224
MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def decode(path):
    return Image.open(path).convert("RGB")


def resize_crop_normalise(im):
    w, h = im.size
    scale = SIZE / min(w, h)
    new_w, new_h = round(w * scale), round(h * scale)
    left, top = (new_w - SIZE) // 2, (new_h - SIZE) // 2
    crop = im.resize((new_w, new_h), Image.BICUBIC).crop((left, top, left + SIZE, top + SIZE))
    a = np.asarray(crop, dtype=np.float32) / 255.0
    a = (a - MEAN) / STD
    return a.transpose(2, 0, 1)[None].copy()


def timed(repeat, fn, *args):
    walls, cpus = [], []
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        fn(*args)
        walls.append(time.perf_counter() - w0)
        cpus.append(time.process_time() - c0)
    return statistics.median(walls) * 1000, statistics.median(cpus) * 1000


def main():
    args = sys.argv[1:]
    repeat = 10
    if "--repeat" in args:
        i = args.index("--repeat")
        repeat = int(args[i + 1])
        del args[i:i + 2]
    if args:
        path = args[0]
    else:
        folder = os.path.join(ROOT, "build", "testdata", "images")
        path = os.path.join(folder, "photo_4000x3000.jpg")
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make_image_fixtures.py"), folder, "--bench-only"], check=True)

    im = decode(path)
    resize_crop_normalise(im)  # warm up
    decode_wall, decode_cpu = timed(repeat, decode, path)
    rest_wall, rest_cpu = timed(repeat, resize_crop_normalise, im)
    print(f"image: {path} ({im.size[0]}x{im.size[1]}), Pillow {Image.__version__}, median of {repeat}")
    print(f"PIL decode                    wall {decode_wall:8.2f} ms   cpu {decode_cpu:8.2f} ms")
    print(f"PIL resize+crop+normalise     wall {rest_wall:8.2f} ms   cpu {rest_cpu:8.2f} ms")


if __name__ == "__main__":
    main()
