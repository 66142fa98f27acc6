"""Decimated rendering through `MultiChunkReaderShim` against the engine's own time for the same
coordinates, in one run.

On the dataset bench's container (2048 x 2048, 16 frames, 4 bands, 2 x 2 chunks with a 16-pixel
halo, per-frame NoData masks and residual tracks): `render_decimated_window` over the whole
extent at strides 1, 2 and 8 with masks and residuals, and the viewer's repaint case, 1024 x
1024 samples of a window across all four chunk seams. For each: the render's time, the time its
`forward` calls took inside it, the same `forward` calls timed alone (the coordinates recorded
from the render) with the render's ratio to them, and the share of the render spent outside
its `forward` calls (goal: at most 25% at strides 1 and 2). It reports; it does not assert. `--quick` runs a small container.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time

import numpy as np

from benchaid import bench_module

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))


class EngineClock:
    """Times every `forward` of the chunk decoders and keeps the coordinates it was given."""

    def __init__(self, decoders):
        self.seconds, self.recorded = 0.0, []
        for decoder in decoders:
            decoder.forward = self._timed(decoder, decoder.forward)

    def _timed(self, decoder, fn):
        def call(coords):
            t0 = time.perf_counter()
            try:
                return fn(coords)
            finally:
                self.seconds += time.perf_counter() - t0
                self.recorded.append((fn, coords))
        return call

    def start(self):
        self.seconds, self.recorded = 0.0, []


def measure(shim, clock, rows, cols, t_idx, repeat):
    """(best render s, engine s inside it, the same forward calls alone s)."""
    best = None
    for _ in range(repeat):
        clock.start()
        t0 = time.perf_counter()
        shim.render_decimated_window(None, t_idx, rows, cols)
        total = time.perf_counter() - t0
        if best is None or total < best[0]:
            best = (total, clock.seconds, list(clock.recorded))
    total, inside, calls = best
    alone = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        for fn, coords in calls:
            fn(coords)
        took = time.perf_counter() - t0
        alone = took if alone is None else min(alone, took)
    return total, inside, alone


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="a small container, few repeats")
    ap.add_argument("--repeat", type=int, default=None)
    args = ap.parse_args()
    bench = bench_module("dataset")
    cfg = bench.QUICK if args.quick else bench.FULL
    repeat = args.repeat or (2 if args.quick else 5)
    import klvrkit
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    T, H, W = cfg["T"], cfg["H"], cfg["W"]
    size = min(1024, H, W)
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            path = bench.build(folder, cfg)
            ds = klvrkit.open(path, mode="native_cpu", max_cached_readers=16)
            ds.prefetch(bbox=(-1e18, -1e18, 1e18, 1e18), time=None)
        print(f"container {T}x{H}x{W}x{cfg['C']} in 2x2 chunks, halo {cfg['overlap']} "
              f"(built in {time.perf_counter() - t0:.0f} s)")
        shim = MultiChunkReaderShim(ds)
        clock = EngineClock([ds._chunk_reader(e).model for e in ds.manifest.chunks])
        row0, col0 = (H - size) // 2, (W - size) // 2
        cases = [(f"whole extent, stride {s}", np.arange(0, H, s), np.arange(0, W, s),
                  0.25 if s < 8 else None)
                 for s in (1, 2, 8)]
        cases.append((f"repaint {size}x{size} across the seams",
                      np.arange(row0, row0 + size), np.arange(col0, col0 + size), None))
        results = []
        with contextlib.redirect_stdout(io.StringIO()):
            for name, rows, cols, goal in cases:
                results.append((name, rows.size * cols.size, goal,
                                *measure(shim, clock, rows, cols, 1, repeat)))
        ds.close()
    print(f"{'render':38s} {'samples':>9s} {'total ms':>9s} {'engine ms':>10s} "
          f"{'alone ms':>9s} {'ratio':>6s} {'outside':>8s} {'goal':>5s}")
    for name, n, goal, total, inside, alone in results:
        goal_text = f"{goal:.0%}" if goal is not None else ""
        print(f"{name:38s} {n:9d} {total * 1e3:9.1f} {inside * 1e3:10.1f} {alone * 1e3:9.1f} "
              f"{total / alone:6.2f} {(total - inside) / total:8.1%} {goal_text:>5s}")


if __name__ == "__main__":
    main()
