"""Read speed of `KLVRDataset` across chunks against its chunk readers decoding the same pixels
chunk by chunk, in one run.

A 2048 x 2048, 16-frame, 4-band container of 2 x 2 chunks with a 16-pixel halo (per-frame NoData
masks, residual tracks): a 1024 x 1024 window across all four chunks by `_extract` against the
readers' windows over each chunk's share (and the engine's bare window decode); 100,000 map
points at 1 and at 16 frames by `query` against pre-routed per-chunk point decodes; for
information, the same window read from a GeoTIFF by rasterio. Prints times and ratios (goals:
at most 1.3 for the window, 1.2 for points); it does not assert. `--quick` runs a small case,
`--only points` the two point rows alone.

Then the threaded case: the same 1,600 small calls (pixel series, 16-point queries, 16 x 16
windows, and the three on one `KLVRReader` loaded without a pool) run on one thread and split
across 16 threads kept from run to run, with their calls per second, the ratio and the pool's
lease waits; the threaded answers must equal the serial ones. One thread at a time is inside a
dataset's or reader's calls (a plain lock of each), so sixteen threads at best match one: the
floor for 16 threads is 0.6 of one thread.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "reader"))

MODEL = dict(xy_hash_size=19, xy_base_resolution=16, xy_n_levels=16, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=17, t_base_resolution=8, t_n_levels=8,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
             decoder_hidden=64, n_hidden_layers=2)
FULL = dict(T=16, H=2048, W=2048, C=4, overlap=16, window=1024, points=100_000)
QUICK = dict(T=4, H=256, W=256, C=4, overlap=16, window=128, points=10_000)
THREADS = 16
CALLS = 1600
SMALL = 16  # points of a small query, side of a small window
THREADS_GOAL = 0.6  # 16 threads' calls per second over one thread's
OUTLIER_FRACTION = 0.001


def build(folder: str, cfg: dict, n: int = 2, model: dict | None = None) -> str:
    """The container of n x n chunks: one randomly initialised model per chunk, over its
    widened extent."""
    from klvr_fixtures import make_case
    from klvrkit.format import (AxisChunking, ChunkEntry, Manifest, Meta,
                                encode_chunk_filename, write_container)

    T, H, W, C, halo = cfg["T"], cfg["H"], cfg["W"], cfg["C"], cfg["overlap"]
    ys = [(H * i // n, H * (i + 1) // n) for i in range(n)]
    xs = [(W * i // n, W * (i + 1) // n) for i in range(n)]
    entries, blobs, meta = [], [], None
    for iy, (y0, y1) in enumerate(ys):
        for ix, (x0, x1) in enumerate(xs):
            h = min(y1 + halo, H) - max(y0 - halo, 0)
            w = min(x1 + halo, W) - max(x0 - halo, 0)
            case = make_case(shape=(T, h, w, C), quant="int8_per_tensor_f16dec", mask="dynamic",
                             residuals="perframe", model_overrides=model or MODEL,
                             seed=n * n * iy + ix,
                             n_outliers=int(T * h * w * C * OUTLIER_FRACTION))
            name = encode_chunk_filename([0, iy, ix], ["time", "y", "x"])
            entries.append(ChunkEntry(id=[0, iy, ix],
                                      bounds={"time": [0, T], "y": [y0, y1], "x": [x0, x1]},
                                      file=name, size_bytes=len(case.blob)))
            blobs.append((name, case.blob))
            meta = case.meta
    meta = Meta(shape=[T, H, W, C], axes=meta.axes, dtype=meta.dtype, bands=meta.bands,
                crs=meta.crs, transform=meta.transform, time=meta.time)
    manifest = Manifest(chunk_grid={"time": AxisChunking(n=1, size=T),
                                    "y": AxisChunking(n=n, size=ys[0][1]),
                                    "x": AxisChunking(n=n, size=xs[0][1])},
                        chunks=entries, overlap=halo)
    path = os.path.join(folder, f"bench{n * n}.klvr")
    write_container(path, meta, manifest, blobs)
    return path


def best(fns, repeat: int) -> list[float]:
    """Best time of each function, run in turns so that the machine's load falls on all."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, out in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return [min(t) for t in times]


def chunk_shares(ds, row0, col0, size):
    """(reader, local row, local column, height, width) of each chunk's share of the window."""
    for place in ds._places:
        _, _, ey0, ey1, ex0, ex1 = place.ext
        r0, r1 = max(row0, ey0), min(row0 + size, ey1)
        c0, c1 = max(col0, ex0), min(col0 + size, ex1)
        if r1 > r0 and c1 > c0:
            yield ds._chunk_reader(place.entry), r0 - ey0, c0 - ex0, r1 - r0, c1 - c0


def per_chunk_window(ds, row0, col0, size, t):
    """Each chunk's share of the window, decoded by its own reader (masks, residuals)."""
    for reader, r, c, h, w in chunk_shares(ds, row0, col0, size):
        reader.reconstruct_window(t_idx=t, row_off=r, col_off=c, height=h, width=w)


def per_chunk_engine(ds, row0, col0, size, t):
    """The same shares as bare engine window decodes."""
    for reader, r, c, h, w in chunk_shares(ds, row0, col0, size):
        _, H, W, _ = reader.dataset_meta["shape"]
        reader.model.forward_window(c, r, W, H, w, h * w, float(reader.dataset_meta["t_norms"][t]))


def routed_points(ds, points):
    """(reader, local rows, local cols) per chunk, routed before the clock starts."""
    _, shares = ds._route(points)
    return [(ds._chunk_reader(place.entry), share[1], share[2])
            for place, share in zip(ds._places, shares) if share is not None]


def geotiff_window(folder, ds, row0, col0, size):
    import rasterio
    from rasterio.windows import Window

    path = os.path.join(folder, "frame.tif")
    frame = ds.read(t=0)
    with rasterio.open(path, "w", driver="GTiff", width=ds.width, height=ds.height,
                       count=ds.n_bands, dtype="float32", tiled=True, compress="deflate",
                       predictor=3, transform=ds.transform, crs=ds.crs) as dst:
        dst.write(np.moveaxis(frame, -1, 0))

    def read():
        with rasterio.open(path) as src:
            src.read(window=Window(col0, row0, size, size))
    return read


def small_calls(ds, reader, rng) -> dict:
    """The 1,600 calls of each kind, as argument-free functions."""
    T, H, W = ds.n_timestamps, ds.height, ds.width
    tr = ds._meta.transform
    _, h, w, _ = reader.dataset_meta["shape"]

    def pixel(n, rows, cols):
        return rng.integers(0, rows, n), rng.integers(0, cols, n)

    def series(r, c):
        return lambda: ds.series((int(r), int(c)))

    def query(pts, t):
        return lambda: ds.query(points=pts, time=int(t))

    def window(r, c, t):
        return lambda: ds._extract(window=(int(c), int(r), SMALL, SMALL), t_idx=int(t))

    def on_reader(k, r, c, t):
        if k == 0:
            return lambda: reader.reconstruct_pixel_series(int(r), int(c))
        if k == 1:
            rows, cols = pixel(SMALL, h, w)
            return lambda: reader.reconstruct_points(rows, cols, t_idx=int(t))
        r, c = min(r, h - SMALL), min(c, w - SMALL)
        return lambda: reader.reconstruct_window(t_idx=int(t), row_off=int(r), col_off=int(c),
                                                 height=SMALL, width=SMALL)

    rows, cols = pixel(CALLS, H, W)
    frames = rng.integers(0, T, CALLS)
    maps = [np.stack([tr.c + tr.a * (cols_ + 0.5), tr.f + tr.e * (rows_ + 0.5)], 1)
            for rows_, cols_ in (pixel(SMALL, H, W) for _ in range(CALLS))]
    wr, wc = pixel(CALLS, H - SMALL, W - SMALL)
    rr, rc = pixel(CALLS, h, w)
    return {
        "series": [series(r, c) for r, c in zip(rows, cols)],
        f"query ({SMALL} points)": [query(p, t) for p, t in zip(maps, frames)],
        f"window {SMALL}x{SMALL}": [window(r, c, t) for r, c, t in zip(wr, wc, frames)],
        "one reader, no pool": [on_reader(i % 3, r, c, t)
                                for i, (r, c, t) in enumerate(zip(rr, rc, frames))],
    }


def serial_run(calls) -> tuple[float, list]:
    t0 = time.perf_counter()
    out = [call() for call in calls]
    return time.perf_counter() - t0, out


def threaded_run(calls, workers: ThreadPoolExecutor, n_threads: int) -> tuple[float, list]:
    """The calls split round-robin across `n_threads` threads of `workers` (kept from run to
    run, as a server keeps its threads) that start together; the time from their start to the
    last one's end."""
    out = [None] * len(calls)
    start = threading.Barrier(n_threads + 1)

    def work(k):
        start.wait()
        for i in range(k, len(calls), n_threads):
            out[i] = calls[i]()

    jobs = [workers.submit(work, k) for k in range(n_threads)]
    start.wait()
    t0 = time.perf_counter()
    for job in jobs:
        job.result()
    return time.perf_counter() - t0, out


def threaded_case(ds, reader, repeat: int) -> list[tuple]:
    """(kind, serial calls/s, threaded calls/s, lease waits, leases of the threaded runs) of
    each kind, best of `repeat` turns; the threaded answers are checked against the serial
    ones."""
    rows = []
    workers = ThreadPoolExecutor(max_workers=THREADS, thread_name_prefix="bench")
    for kind, calls in small_calls(ds, reader, np.random.default_rng(1)).items():
        serial, threaded = [], []
        waits = leases = 0
        threaded_run(calls, workers, THREADS)  # each thread's first calls
        for _ in range(repeat):
            t, want = serial_run(calls)
            serial.append(t)
            before = ds._pool.info()
            t, got = threaded_run(calls, workers, THREADS)
            after = ds._pool.info()
            threaded.append(t)
            waits += after["waits"] - before["waits"]
            leases += (after["hits"] + after["misses"]) - (before["hits"] + before["misses"])
            for a, b in zip(got, want):
                np.testing.assert_array_equal(a, b, err_msg=f"{kind}: threads differ")
        rows.append((kind, len(calls) / min(serial), len(calls) / min(threaded),
                     waits, leases))
    workers.shutdown()
    return rows


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="a small container, few repeats")
    ap.add_argument("--repeat", type=int, default=None)
    ap.add_argument("--only", choices=["points"], default=None,
                    help="run only the point query rows")
    args = ap.parse_args()
    points_only = args.only == "points"
    cfg = QUICK if args.quick else FULL
    repeat = args.repeat or (2 if args.quick else 9)
    import klvrkit

    rng = np.random.default_rng(0)
    T, H, W, size = cfg["T"], cfg["H"], cfg["W"], cfg["window"]
    row0, col0 = (H - size) // 2, (W - size) // 2
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            path = build(folder, cfg)
            ds = klvrkit.open(path, mode="native_cpu")
            ds.prefetch(bbox=(-1e18, -1e18, 1e18, 1e18), time=None)
        tr = ds._meta.transform
        cols, rows = rng.uniform(0, W, cfg["points"]), rng.uniform(0, H, cfg["points"])
        points = np.stack([tr.c + tr.a * cols, tr.f + tr.e * rows], 1)
        print(f"container {T}x{H}x{W}x{cfg['C']} in 2x2 chunks, halo {cfg['overlap']}: "
              f"{os.path.getsize(path) / 2**20:.1f} MiB (built in {time.perf_counter() - t0:.0f}"
              f" s)")
        with contextlib.redirect_stdout(io.StringIO()):
            if not points_only:
                window, chunks, engine = best([
                    lambda: ds._extract(window=(col0, row0, size, size), t_idx=1),
                    lambda: per_chunk_window(ds, row0, col0, size, 1),
                    lambda: per_chunk_engine(ds, row0, col0, size, 1)], repeat)
            jobs = routed_points(ds, points)
            frames = list(range(T))
            q1, r1 = best([
                lambda: ds.query(points=points, time=1),
                lambda: [r.reconstruct_points(lr, lc, t_idx=1) for r, lr, lc in jobs]], repeat)
            qt, rt = best([
                lambda: ds.query(points=points, time=frames),
                lambda: [r.reconstruct_points_times(lr, lc, frames) for r, lr, lc in jobs]],
                repeat)
            if not points_only:
                (tif,) = best([geotiff_window(folder, ds, row0, col0, size)], repeat)
                reader = ds._loader(ds._places[0])()  # a reader of its own, outside the pool
                threads = threaded_case(ds, reader, max(3, repeat // 2))
        ds.close()
    print(f"{'read':36s} {'dataset ms':>11s} {'per chunk ms':>13s} {'ratio':>6s} {'goal':>5s}")
    if not points_only:
        print(f"{f'window {size}x{size} across 4 chunks':36s} {window * 1e3:11.1f} "
              f"{chunks * 1e3:13.1f} {window / chunks:6.2f} {1.3:5.1f}")
        print(f"{'  (bare engine window decodes)':36s} {'':11s} {engine * 1e3:13.1f} "
              f"{window / engine:6.2f}")
    print(f"{f'{len(points)} points at 1 frame':36s} {q1 * 1e3:11.1f} {r1 * 1e3:13.1f} "
          f"{q1 / r1:6.2f} {1.2:5.1f}")
    print(f"{f'{len(points)} points at {T} frames':36s} {qt * 1e3:11.1f} {rt * 1e3:13.1f} "
          f"{qt / rt:6.2f} {1.2:5.1f}")
    if points_only:
        return
    print(f"{f'GeoTIFF window {size}x{size} (rasterio)':36s} {tif * 1e3:11.1f}   "
          f"(for information)")
    print()
    print(f"{f'{CALLS} calls':24s} {'1 thread /s':>12s} {f'{THREADS} threads /s':>13s} "
          f"{'ratio':>6s} {'goal':>5s} {'lease waits':>12s}")
    for kind, one, many, waits, leases in threads:
        wait_text = f"{waits}/{leases}" if leases else "-"
        print(f"{kind:24s} {one:12.0f} {many:13.0f} {many / one:6.2f} {THREADS_GOAL:5.1f} "
              f"{wait_text:>12s}")


if __name__ == "__main__":
    main()
