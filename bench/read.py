"""Read speed of `KLVRReader` on a container of a 1024 x 1024 x 32-frame cube with a per-frame
NoData mask and a residual track, against its own native engine in the same run.

Prints, for a full frame, a 256 x 256 window, a 1000-point series (every frame) and 10,000
scattered points at one time: the time per query in ms, the time the engine spends in it, and
the fraction spent outside the engine (coordinates, denormalisation, mask and residual work),
each with cold caches (a frame not asked for before) and warm ones. It reports; it does not
assert.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "reader"))

SHAPE = (32, 1024, 1024, 6)
MODEL = dict(xy_hash_size=19, xy_base_resolution=16, xy_n_levels=16, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=17, t_base_resolution=8, t_n_levels=8,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
             decoder_hidden=64, n_hidden_layers=2)
OUTLIER_FRACTION = 0.001


class EngineClock:
    """Wraps the decoder's evaluations and adds up the time spent in them."""

    def __init__(self, decoder):
        self.seconds = 0.0
        for name in ("forward", "forward_window"):
            original = getattr(decoder, name)
            setattr(decoder, name, self._timed(original))

    def _timed(self, fn):
        def call(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - t0
        return call


def build(folder: str) -> str:
    from klvr_fixtures import make_case

    T, H, W, C = SHAPE
    case = make_case(shape=SHAPE, quant="int8_per_tensor_f16dec", mask="dynamic",
                     residuals="perframe", model_overrides=MODEL,
                     n_outliers=int(T * H * W * C * OUTLIER_FRACTION))
    return case.write(os.path.join(folder, "bench.klvr"))


def measure(reader, clock, query, frames):
    """(total ms, engine ms) of one query per frame in `frames`, best of them."""
    best = None
    for t in frames:
        clock.seconds = 0.0
        t0 = time.perf_counter()
        query(t)
        total = time.perf_counter() - t0
        if best is None or total < best[0]:
            best = (total, clock.seconds)
    return best[0] * 1e3, best[1] * 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import contextlib
    import io

    from klvrkit.reader.reader import KLVRReader

    T, H, W, C = SHAPE
    rng = np.random.default_rng(0)
    series_rows = rng.integers(0, H, 1000)
    series_cols = rng.integers(0, W, 1000)
    point_rows = rng.integers(0, H, 10000)
    point_cols = rng.integers(0, W, 10000)
    queries = {
        "frame 1024x1024": lambda r, t: r.reconstruct_single_frame(t),
        "window 256x256": lambda r, t: r.reconstruct_window(t, 384, 384, 256, 256),
        "series 1000 pts x 32": lambda r, t: r.reconstruct_point_series(series_rows, series_cols),
        "points 10000": lambda r, t: r.reconstruct_points(point_rows, point_cols, t_idx=t),
    }
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            path = build(folder)
        print(f"container {SHAPE[0]}x{SHAPE[1]}x{SHAPE[2]}x{SHAPE[3]}, dynamic mask, "
              f"{OUTLIER_FRACTION:.1%} outliers: {os.path.getsize(path) / 2**20:.1f} MiB "
              f"(built in {time.perf_counter() - t0:.0f} s)")
        print(f"{'query':24s} {'caches':6s} {'total ms':>9s} {'engine ms':>10s} "
              f"{'outside':>8s}")
        frame_total = None
        for name, query in queries.items():
            with contextlib.redirect_stdout(io.StringIO()):
                reader = KLVRReader("native_cpu")
                reader.load(path)
            clock = EngineClock(reader.model)
            frames = list(range(min(args.repeat, T)))
            for label, todo in (("cold", frames), ("warm", frames[:1] * args.repeat)):
                total, engine = measure(reader, clock, lambda t: query(reader, t), todo)
                outside = (total - engine) / total
                print(f"{name:24s} {label:6s} {total:9.2f} {engine:10.2f} {outside:8.1%}")
                if name.startswith("frame") and label == "cold":
                    frame_total = (total, engine)
        total, engine = frame_total
        print(f"outside-engine overhead of a cold full frame: {(total - engine) / total:.1%} "
              f"(goal below 20%)")


if __name__ == "__main__":
    main()
