"""Overview baking and GeoTIFF series export against their peers, in one run.

On the dataset bench's container (2048 x 2048, 16 frames, 4 bands, 2 x 2 chunks with a 16-pixel
halo, per-frame NoData masks and residual tracks), written also as a 16-chunk 4096 x 4096 one:

- `bake_overview` at its default budget (2048), split into render, encode and archive rewrite,
  against the engine decoding the same sample points (the render's `forward` calls timed alone)
  plus two copies of the container file (`shutil.copyfile`); goal: at most 1.5.
- `save_all_tifs` of the 16 frames split into reading and writing, the write share against
  rasterio writing the same arrays with the same profile; goal: at most 1.2.
- `_sobel_2d` on a 4096 x 4096 float32 image against the NumPy slicing form (bench/sobel.py);
  goal: at least 10 times faster.

Prints times and ratios; it does not assert. `--quick` runs small containers; `--only bake`
(or `export`, `sobel`) runs one of the three.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time

from benchaid import bench_module

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "reader"))


def bake_parts(path, folder, clock_type):
    """Seconds of (bake, render, encode, rewrite, engine alone, one file copy) for one bake of
    a fresh copy of the container."""
    import klvrkit
    from klvrkit import overview
    from klvrkit.format.archivecopy import ArchiveCopy

    work = os.path.join(folder, "work.klvr")
    shutil.copyfile(path, work)
    t0 = time.perf_counter()
    overview.bake_overview(work, verbose=False)
    bake = time.perf_counter() - t0
    os.remove(work)

    shutil.copyfile(path, work)
    ds = klvrkit.open(work, mode="native_cpu")
    try:
        crs = ds._meta.crs
        clock = clock_type([])
        real_lease = ds._chunk_lease

        # the facade takes its readers under leases
        @contextlib.contextmanager
        def timed_lease(entry):
            with real_lease(entry) as reader:
                if not getattr(reader.model, "_bench_timed", False):
                    reader.model.forward = clock._timed(reader.model, reader.model.forward)
                    reader.model._bench_timed = True
                yield reader
        ds._chunk_lease = timed_lease
        clock.start()
        t0 = time.perf_counter()
        arr, tr = overview.render_overview(ds)
        render = time.perf_counter() - t0
        calls = list(clock.recorded)
        # the chunk readers are released by the render: the recorded calls keep their decoders
        t0 = time.perf_counter()
        for fn, coords in calls:
            fn(coords)
        engine = time.perf_counter() - t0
    finally:
        ds.close()
    t0 = time.perf_counter()
    blob = overview._overview_tif_bytes(arr, tr, crs)
    encode = time.perf_counter() - t0
    t0 = time.perf_counter()
    with ArchiveCopy(work, skip=(overview.SIDECAR_NAME,)) as archive:
        overview._rewrite(archive, blob)
    rewrite = time.perf_counter() - t0
    os.remove(work)
    t0 = time.perf_counter()
    shutil.copyfile(path, work)
    copy = time.perf_counter() - t0
    os.remove(work)
    return bake, render, encode, rewrite, engine, copy


def export_parts(path, folder):
    """Seconds of (export, reading within it, rasterio writing the same frames)."""
    import rasterio

    import klvrkit
    from klvrkit.interop import save_all_tifs

    out = os.path.join(folder, "tifs")
    ds = klvrkit.open(path, mode="native_cpu", max_cached_readers=16)
    try:
        reading = [0.0]
        real_read = ds.read

        def timed_read(*a, **kw):
            t0 = time.perf_counter()
            try:
                return real_read(*a, **kw)
            finally:
                reading[0] += time.perf_counter() - t0
        ds.read = timed_read
        t0 = time.perf_counter()
        save_all_tifs(ds, out, progress=False)
        export = time.perf_counter() - t0
        shutil.rmtree(out)
        os.makedirs(out)
        direct = 0.0
        for t in range(ds.n_timestamps):
            frame = real_read(t=t)
            H, W, C = frame.shape
            t0 = time.perf_counter()
            with rasterio.open(os.path.join(out, f"{t}.tif"), "w", driver="GTiff", height=H,
                               width=W, count=C, dtype="float32", crs=ds.crs,
                               transform=ds.transform, compress="lzw", nodata=float("nan"),
                               bigtiff="YES") as dst:
                for b in range(C):
                    dst.write(frame[:, :, b], b + 1)
            direct += time.perf_counter() - t0
        shutil.rmtree(out)
    finally:
        ds.close()
    return export, reading[0], direct


def best_of(fn, repeat):
    runs = [fn() for _ in range(repeat)]
    return [min(r[i] for r in runs) for i in range(len(runs[0]))]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="small containers, few repeats")
    ap.add_argument("--repeat", type=int, default=None)
    ap.add_argument("--only", choices=["bake", "export", "sobel"], default=None,
                    help="run this part alone")
    args = ap.parse_args()
    dataset_bench = bench_module("dataset")
    clock_type = bench_module("facade").EngineClock
    cfg = dataset_bench.QUICK if args.quick else dataset_bench.FULL
    repeat = args.repeat or (1 if args.quick else 3)
    cases = [(2, cfg), (4, dict(cfg, H=cfg["H"] * 2, W=cfg["W"] * 2))]
    wanted = {args.only} if args.only else {"bake", "export", "sobel"}
    if wanted == {"sobel"}:
        bench_module("sobel").run(1024 if args.quick else 4096, repeat if args.quick else 5)
        return
    print(f"{'container':36s} {'bake ms':>9s} {'render':>8s} {'encode':>8s} {'rewrite':>8s} "
          f"{'engine':>8s} {'2 copies':>9s} {'ratio':>6s} {'goal':>5s}")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for n, c in cases:
            with contextlib.redirect_stdout(io.StringIO()), \
                    contextlib.redirect_stderr(io.StringIO()):
                path = dataset_bench.build(folder, c, n)
                bake = (best_of(lambda: bake_parts(path, folder, clock_type), repeat)
                        if "bake" in wanted else None)
                export = (best_of(lambda: export_parts(path, folder), repeat)
                          if "export" in wanted else None)
            name = (f"{c['T']}x{c['H']}x{c['W']}x{c['C']}, {n * n} chunks, "
                    f"{os.path.getsize(path) / 1e6:.0f} MB")
            rows.append((name, export))
            os.remove(path)
            if bake is None:
                continue
            total, render, encode, rewrite, engine, copy = bake
            print(f"{name:36s} {total * 1e3:9.0f} {render * 1e3:8.0f} {encode * 1e3:8.0f} "
                  f"{rewrite * 1e3:8.0f} {engine * 1e3:8.0f} {2 * copy * 1e3:9.0f} "
                  f"{total / (engine + 2 * copy):6.2f} {1.5:5.1f}")
    if "export" not in wanted:
        return
    print(f"\n{'save_all_tifs':36s} {'total ms':>9s} {'reading':>8s} {'writing':>8s} "
          f"{'rasterio':>9s} {'ratio':>6s} {'goal':>5s}")
    for name, (total, reading, direct) in rows:
        writing = total - reading
        print(f"{name:36s} {total * 1e3:9.0f} {reading * 1e3:8.0f} {writing * 1e3:8.0f} "
              f"{direct * 1e3:9.0f} {writing / direct:6.2f} {1.2:5.1f}")
    if "sobel" not in wanted:
        return
    print()
    bench_module("sobel").run(1024 if args.quick else 4096, repeat if args.quick else 5)


if __name__ == "__main__":
    main()
