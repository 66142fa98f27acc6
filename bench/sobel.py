"""Sobel gradients by the core's `_sobel_2d` against the NumPy whole-array form of the same
definition (edge-padded float64 copy, nine shifted slabs per kernel, stored once as float32),
in one run, on a 4096 x 4096 float32 image (goal: at least 10 times the NumPy form). It checks
that both give the same values, reports the times and their ratio, and does not assert.
`--quick` runs a 1024 x 1024 image.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

from klvrkit.analysis.vegetation import _sobel_2d  # noqa: E402

# (row offset, column offset, sx weight, sy weight) of each tap, row-major.
TAPS = [(a, b, (b - 1) * (2 - abs(a - 1)), (a - 1) * (2 - abs(b - 1)))
        for a in range(3) for b in range(3)]


def numpy_sobel(img):
    """The slab form: whole-array products and sums in float64, one store per result."""
    padded = np.pad(img.astype(np.float64), 1, mode="edge")
    h, w = img.shape
    gx = gy = None
    for a, b, wx, wy in TAPS:
        slab = padded[a:a + h, b:b + w]
        gx = wx * slab if gx is None else gx + wx * slab
        gy = wy * slab if gy is None else gy + wy * slab
    return gx.astype(img.dtype), gy.astype(img.dtype)


def best_of(fn, arg, repeat):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn(arg)
        took = time.perf_counter() - t0
        best = took if best is None else min(best, took)
    return best, out


def run(size: int, repeat: int) -> None:
    img = np.random.default_rng(0).standard_normal((size, size)).astype(np.float32)
    t_core, core = best_of(_sobel_2d, img, repeat)
    t_numpy, ref = best_of(numpy_sobel, img, max(1, repeat // 2))
    same = all(np.array_equal(c, r) for c, r in zip(core, ref))
    print(f"sobel {size} x {size} float32: _sobel_2d {t_core * 1e3:.1f} ms, "
          f"NumPy slab form {t_numpy * 1e3:.1f} ms, ratio {t_numpy / t_core:.1f}x "
          f"(goal >= 10x), same values: {same}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a 1024 x 1024 image")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    run(1024 if args.quick else 4096, args.repeat)


if __name__ == "__main__":
    main()
