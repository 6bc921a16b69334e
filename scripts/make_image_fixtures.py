#!/usr/bin/python3
"""Writes the image fixtures of the decoding and preprocessing tests, with PIL's own results.

Usage: /usr/bin/python3 scripts/make_image_fixtures.py OUT_DIR [--bench-only]

For every fixture image it writes, PIL is the reference:
  NAME.decoded.rgb  Image.open(p).convert("RGB") as raw bytes (exact for lossless formats; a
                    lossy one may differ slightly with another build of its decoder library)
  NAME.crop.rgb     the 224x224 centre crop after the bicubic resize, raw RGB bytes
  NAME.tensor.f32   the normalised [1,3,224,224] float32 tensor numpy computes (a few only)
and manifest.json lists them with their sizes and crop geometry. A HEIC file is added when
libheif's tools are installed, with heif-convert's decoding as its reference. photo_4000x3000.jpg, the
benchmark's input, is written too (alone with --bench-only).
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zlib

import numpy as np
from PIL import Image

SIZE = 224
MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)
TENSOR_FIXTURES = ("photo_640x480.jpg", "alpha_300x260.png", "tall_300x4000.jpg")

# Converting palette images with byte-string transparency is exactly what is being pinned down.
warnings.filterwarnings("ignore", message="Palette images with Transparency")


def photo(width, height, seed):
    """A photograph-like picture: smooth gradients, texture, noise and hard-edged shapes."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    u, v = x / max(width, 1), y / max(height, 1)
    img = np.stack(
        [
            90 + 110 * u + 30 * np.sin(7 * v + 3 * u),
            60 + 120 * v * (1 - u) + 25 * np.cos(11 * u * v + 1.3),
            200 - 150 * u * v + 20 * np.sin(23 * u) * np.cos(17 * v),
        ],
        axis=-1,
    )
    # Fine texture and sensor-like noise.
    img += 12 * np.sin(x[..., None] * 0.9 + y[..., None] * 0.35) * np.array([1.0, 0.6, 0.3], np.float32)
    img += rng.normal(0, 9, img.shape)
    # Hard edges: a few flat rectangles and discs, and a one-pixel grid.
    for _ in range(6):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        rw, rh = rng.uniform(0.05, 0.3) * width, rng.uniform(0.05, 0.3) * height
        colour = rng.uniform(0, 255, 3)
        mask = (abs(x - cx) < rw / 2) & (abs(y - cy) < rh / 2)
        if rng.random() < 0.5:
            mask = (x - cx) ** 2 / (rw / 2) ** 2 + (y - cy) ** 2 / (rh / 2) ** 2 < 1
        img[mask] = colour
    img[(x.astype(int) % 37 == 0) | (y.astype(int) % 41 == 0)] = (250, 250, 250)
    return np.clip(img, 0, 255).astype(np.uint8)


def write_png(path, width, height, colour_type, bit_depth, samples):
    """A PNG from big-endian sample bytes, for the 16-bit kinds PIL cannot write."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    row = len(samples) // height
    raw = b"".join(b"\0" + samples[i * row:(i + 1) * row] for i in range(height))
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def reference_crop(path):
    """The preprocessing the model was trained with, as PIL does it."""
    im = Image.open(path).convert("RGB")
    w, h = im.size
    scale = SIZE / min(w, h)
    new_w, new_h = round(w * scale), round(h * scale)
    left, top = (new_w - SIZE) // 2, (new_h - SIZE) // 2
    resized = im.resize((new_w, new_h), Image.BICUBIC)
    crop = resized.crop((left, top, left + SIZE, top + SIZE))
    return im, crop, {"resized_width": new_w, "resized_height": new_h, "left": left, "top": top}


def make_fixtures(out):
    """Writes the fixture images; returns [(file name, lossless)]."""
    made = []

    def save(name, image, is_lossless, **options):
        image.save(os.path.join(out, name), **options)
        made.append((name, is_lossless))

    save("photo_640x480.jpg", Image.fromarray(photo(640, 480, 1)), False, quality=90)
    save("odd_449x448.png", Image.fromarray(photo(449, 448, 2)), True)
    save("small_100x50.png", Image.fromarray(photo(100, 50, 3)), True)
    save("small_150x200.jpg", Image.fromarray(photo(150, 200, 4)), False, quality=85)
    save("wide_4000x300.jpg", Image.fromarray(photo(4000, 300, 5)), False, quality=90)
    save("tall_300x4000.jpg", Image.fromarray(photo(300, 4000, 6)), False, quality=90)
    save("grey_333x250.jpg", Image.fromarray(photo(333, 250, 7)).convert("L"), False, quality=90)
    save("grey_257x301.png", Image.fromarray(photo(257, 301, 8)).convert("L"), True)
    save("lossy_320x240.webp", Image.fromarray(photo(320, 240, 9)), False, quality=80)
    save("tiff_230x260.tif", Image.fromarray(photo(230, 260, 10)), True)
    save("bmp_250x240.bmp", Image.fromarray(photo(250, 240, 11)), True)
    save("cmyk_300x240.jpg", Image.fromarray(photo(300, 240, 12)).convert("CMYK"), False, quality=92)
    # EXIF orientation 6 (display rotated a quarter turn): decoding must not apply it.
    exif = Image.Exif()
    exif[0x0112] = 6
    save("orientation6_320x240.jpg", Image.fromarray(photo(320, 240, 18)), False, quality=90, exif=exif.tobytes())

    # Alpha that varies everywhere, over colours that must survive under alpha 0.
    rgb = photo(300, 260, 13)
    yy, xx = np.mgrid[0:260, 0:300]
    alpha = ((xx * 255) // 299).astype(np.uint8)
    alpha[:, :40] = 0
    rgba = np.dstack([rgb, alpha])
    save("alpha_300x260.png", Image.fromarray(rgba, "RGBA"), True)
    save("alpha_300x260.webp", Image.fromarray(rgba, "RGBA"), True, lossless=True, exact=True)
    la = np.dstack([rgb[..., 1], alpha])
    save("grey_alpha_240x260.png", Image.fromarray(la[:, :240], "LA"), True)

    # Palette images, one with a transparent index whose colour is not black.
    pal = Image.fromarray(photo(256, 230, 14)).quantize(64)
    palette = pal.getpalette()[: 64 * 3]
    palette[5 * 3:5 * 3 + 3] = [200, 30, 90]
    pal.putpalette(palette)
    indices = np.array(pal)
    indices[(yy[:230, :256] // 16 + xx[:230, :256] // 16) % 5 == 0] = 5
    pal = Image.fromarray(indices, "P")
    pal.putpalette(palette)
    save("palette_256x230.gif", pal, True, transparency=5)
    trns = bytes([255] * 5 + [0] + [128] * 58)
    save("palette_trns_256x230.png", pal, True, transparency=trns)

    frames = [Image.fromarray(photo(260, 240, 15 + i)).quantize(128) for i in range(3)]
    frames[0].save(os.path.join(out, "animated_260x240.gif"), save_all=True, append_images=frames[1:], duration=100, loop=0)
    made.append(("animated_260x240.gif", True))

    # 16-bit samples: PIL clips grey to 255, keeps the high byte of RGB and the low byte of
    # grey+alpha; values cover all of those regimes.
    g16 = (photo(240, 250, 16)[..., 0].astype(np.uint32) * 3).astype(">u2")
    write_png(os.path.join(out, "grey16_240x250.png"), 240, 250, 0, 16, g16.tobytes())
    made.append(("grey16_240x250.png", True))
    rgb16 = (photo(250, 240, 17).astype(np.uint32) * 257 + np.arange(250)[None, :, None] % 200).astype(">u2")
    write_png(os.path.join(out, "rgb16_250x240.png"), 250, 240, 2, 16, rgb16.tobytes())
    made.append(("rgb16_250x240.png", True))
    la16 = np.dstack([g16[:, :230] * 41, (g16[:, :230] * 7)]).astype(">u2")
    write_png(os.path.join(out, "grey_alpha16_230x250.png"), 230, 250, 4, 16, la16.tobytes())
    made.append(("grey_alpha16_230x250.png", True))
    return made


def make_heic(out):
    """A HEIC file and heif-convert's decoding of it, when libheif's tools are installed (PIL
    cannot read HEIC here)."""
    encoder, decoder = shutil.which("heif-enc"), shutil.which("heif-convert")
    if not encoder or not decoder:
        return None
    name = "photo_320x240.heic"
    target = os.path.join(out, name)
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "source.png")
        decoded = os.path.join(scratch, "decoded.png")
        Image.fromarray(photo(320, 240, 20)).save(source)
        if subprocess.run([encoder, "-q", "80", "-o", target, source], capture_output=True).returncode != 0:
            return None
        if subprocess.run([decoder, target, decoded], capture_output=True).returncode != 0:
            return None
        with open(target + ".decoded.rgb", "wb") as f:
            f.write(Image.open(decoded).convert("RGB").tobytes())
    return name


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    bench = os.path.join(out, "photo_4000x3000.jpg")
    if not os.path.exists(bench):
        Image.fromarray(photo(4000, 3000, 99)).save(bench, quality=90)
    if "--bench-only" in sys.argv:
        return

    entries = []
    for name, lossless in make_fixtures(out) + [("photo_4000x3000.jpg", False)]:
        path = os.path.join(out, name)
        decoded, crop, geometry = reference_crop(path)
        with open(path + ".crop.rgb", "wb") as f:
            f.write(crop.tobytes())
        with open(path + ".decoded.rgb", "wb") as f:
            f.write(decoded.tobytes())
        if name in TENSOR_FIXTURES:
            tensor = ((np.asarray(crop, dtype=np.float32) / 255.0 - MEAN) / STD).transpose(2, 0, 1)[None]
            with open(path + ".tensor.f32", "wb") as f:
                f.write(np.ascontiguousarray(tensor, dtype="<f4").tobytes())
        entries.append({"file": name, "width": decoded.size[0], "height": decoded.size[1], "lossless": lossless, **geometry})
    heic = make_heic(out)
    manifest = {"fixtures": entries, "heic": heic, "bench": "photo_4000x3000.jpg"}
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print(f"image fixtures: {len(entries)} in {out}" + ("" if heic else " (no HEIC: heif-enc missing)"))


if __name__ == "__main__":
    main()
