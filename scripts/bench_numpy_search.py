#!/usr/bin/python3
"""Baseline for bench/vector_search_bench: the same exact search written with numpy.

For 100k and 1M normalised random float32 vectors of 512 values, times `M @ q`, then
`argpartition` for the k best and a sort of those k, and prints the median and best time of a
query. Run with /usr/bin/python3 (Debian's numpy).
"""
import os
import statistics
import sys
import time

import numpy as np

DIM = 512
TOP_K = 50


def unit_rows(rng, rows):
    m = np.empty((rows, DIM), dtype=np.float32)
    chunk = 65536
    for start in range(0, rows, chunk):
        block = rng.standard_normal((min(chunk, rows - start), DIM), dtype=np.float32)
        block /= np.linalg.norm(block, axis=1, keepdims=True)
        m[start:start + block.shape[0]] = block
    return m


def search(m, q, k):
    scores = m @ q
    best = np.argpartition(-scores, k)[:k]
    return best[np.argsort(-scores[best])]


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    rng = np.random.default_rng(1)
    print(f"numpy {np.__version__}, OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    for rows in sizes:
        m = unit_rows(rng, rows)
        q = unit_rows(rng, 1)[0]
        search(m, q, TOP_K)  # warm-up
        times = []
        budget = time.perf_counter() + 5.0
        while len(times) < 5 or (time.perf_counter() < budget and len(times) < 200):
            started = time.perf_counter()
            search(m, q, TOP_K)
            times.append(time.perf_counter() - started)
        print(f"numpy_search rows={rows} k={TOP_K}: median {statistics.median(times) * 1e3:.2f} ms, "
              f"best {min(times) * 1e3:.2f} ms over {len(times)} queries")
        del m


if __name__ == "__main__":
    main()
