"""Query speed of `KLVRCollection` across members against the members' own reads, in one run.

Four members of 1024 x 1024 pixels, 8 frames, 4 bands (each of 2 x 2 chunks) side by side on
one grid: a window over the central 1024 x 1024 at native resolution and all times by `query`
against the same window assembled from the members' `_extract`; 1,000,000 scattered points at
all times in mode "native_cpu" with `workers` 4 against `workers` 1; the stream and `out=` forms
of the window against its in-memory form; for information, the same window read from a GeoTIFF
mosaic by rasterio. Prints times and ratios (goals: window at most 1.25 of the member reads, 4
workers at least 2.5 times faster than 1, stream and file forms within 1.1 of in-memory); it
does not assert. `--quick` runs a small case.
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "reader"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from dataset import best  # noqa: E402  the dataset bench's timing loop

MODEL = dict(xy_hash_size=16, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=12, t_base_resolution=8, t_n_levels=4,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
             decoder_hidden=32, n_hidden_layers=2)
FULL = dict(T=8, side=1024, C=4, points=1_000_000)
QUICK = dict(T=4, side=128, C=4, points=20_000)
RES = 30.0
X0, Y0 = 500000.0, 4200000.0


def build_member(path: str, cfg: dict, col: int, row: int, seed: int) -> None:
    """One member of 2 x 2 chunks whose pixel (0, 0) lies at grid cell (col, row)."""
    from klvr_fixtures import make_case
    from klvrkit.format import (Affine, AxisChunking, ChunkEntry, Manifest, Meta,
                                encode_chunk_filename, write_container)

    T, side, C = cfg["T"], cfg["side"], cfg["C"]
    half = side // 2
    entries, blobs, meta = [], [], None
    for iy in range(2):
        for ix in range(2):
            case = make_case(shape=(T, half, half, C), quant="int8_per_tensor_f16dec", mask="no",
                             residuals="no", model_overrides=dict(MODEL, decoder_hidden=32 + seed),
                             seed=seed)
            name = encode_chunk_filename([0, iy, ix], ["time", "y", "x"])
            entries.append(ChunkEntry(id=[0, iy, ix], bounds={
                "time": [0, T], "y": [iy * half, (iy + 1) * half],
                "x": [ix * half, (ix + 1) * half]}, file=name, size_bytes=len(case.blob)))
            blobs.append((name, case.blob))
            meta = case.meta
    meta = Meta(shape=[T, side, side, C], axes=meta.axes, dtype=meta.dtype, bands=meta.bands,
                crs=meta.crs, time=meta.time,
                transform=Affine(RES, 0.0, X0 + col * RES, 0.0, -RES, Y0 - row * RES))
    manifest = Manifest(chunk_grid={"time": AxisChunking(n=1, size=T),
                                    "y": AxisChunking(n=2, size=half),
                                    "x": AxisChunking(n=2, size=half)}, chunks=entries)
    write_container(path, meta, manifest, blobs)


def direct_window(datasets, T, side, C):
    """The central window assembled from each member's `_extract` of its quarter."""
    half = side // 2
    out = np.empty((T, side, side, C), np.float32)
    for (row, col), ds in datasets.items():
        # the quarter of this member that lies inside the central window
        r0, c0 = (half if row == 0 else 0), (half if col == 0 else 0)
        dr, dc = (0 if row == 0 else half), (0 if col == 0 else half)
        for t in range(T):
            out[t, dr:dr + half, dc:dc + half] = ds._extract(window=(c0, r0, half, half),
                                                             t_idx=t)
    return out


def streamed(collection, box):
    for block in collection.query(bbox=box, stream=True):
        block.data.sum()


def geotiff_window(folder, mosaic, side):
    """Reading the window from a deflated, tiled GeoTIFF of the mosaic (frames as bands)."""
    import rasterio
    from rasterio.transform import from_origin
    from rasterio.windows import Window

    T, _, _, C = mosaic.shape
    path = os.path.join(folder, "mosaic.tif")
    full = np.zeros((T * C, 2 * side, 2 * side), np.float32)
    half = side // 2
    full[:, half:half + side, half:half + side] = np.moveaxis(mosaic, (0, 3), (0, 1)).reshape(
        T * C, side, side)
    with rasterio.open(path, "w", driver="GTiff", width=2 * side, height=2 * side, count=T * C,
                       dtype="float32", tiled=True, compress="deflate", predictor=3,
                       transform=from_origin(X0, Y0, RES, RES), crs="EPSG:32633") as dst:
        dst.write(full)

    def read():
        with rasterio.open(path) as src:
            src.read(window=Window(half, half, side, side))
    return read


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="small members, few repeats")
    ap.add_argument("--repeat", type=int, default=None)
    args = ap.parse_args()
    cfg = QUICK if args.quick else FULL
    repeat = args.repeat or (2 if args.quick else 5)
    from klvrkit.dataset.collection import KLVRCollection
    from klvrkit.dataset.dataset import KLVRDataset

    T, side, C = cfg["T"], cfg["side"], cfg["C"]
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        paths = {}
        with contextlib.redirect_stdout(io.StringIO()):
            for k, (row, col) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
                paths[row, col] = os.path.join(folder, f"m{row}{col}.klvr")
                build_member(paths[row, col], cfg, col * side, row * side, k)
        print(f"4 members of {T}x{side}x{side}x{C} in 2x2 chunks (built in "
              f"{time.perf_counter() - t0:.0f} s)")
        one = KLVRCollection(mode="native_cpu", workers=1)
        four = KLVRCollection(mode="native_cpu", workers=4)
        for c in (one, four):
            c.add(folder)
            c.prefetch(bbox=c.bounds, time=None, workers=1)
        datasets = {key: KLVRDataset(p, mode="native_cpu", reader_pool=one._reader_pool)
                    for key, p in paths.items()}
        half = side // 2
        box = (X0 + half * RES, Y0 - (half + side) * RES, X0 + (half + side) * RES,
               Y0 - half * RES)
        points = np.stack([rng.uniform(X0, X0 + 2 * side * RES, cfg["points"]),
                           rng.uniform(Y0 - 2 * side * RES, Y0, cfg["points"])], 1)
        out = os.path.join(folder, "window.npy")
        mosaic = one.query(bbox=box)
        assert np.array_equal(mosaic, direct_window(datasets, T, side, C), equal_nan=True)
        window, direct, stream, to_file = best([
            lambda: one.query(bbox=box),
            lambda: direct_window(datasets, T, side, C),
            lambda: streamed(one, box),
            lambda: one.query(bbox=box, out=out)], repeat)
        p1, p4 = best([lambda: one.query(points=points), lambda: four.query(points=points)],
                      repeat)
        (tif,) = best([geotiff_window(folder, mosaic, side)], repeat)
        for ds in datasets.values():
            ds.close()
        one.close()
        four.close()
    print(f"{'read':40s} {'collection ms':>13s} {'peer ms':>9s} {'ratio':>6s} {'goal':>9s}")
    print(f"{f'window {side}x{side}x{T} vs member _extract':40s} {window * 1e3:13.1f} "
          f"{direct * 1e3:9.1f} {window / direct:6.2f} {'<= 1.25':>9s}")
    print(f"{f'{len(points)} points x {T}: workers 4 vs 1':40s} {p4 * 1e3:13.1f} "
          f"{p1 * 1e3:9.1f} {p1 / p4:6.2f} {'>= 2.5 x':>9s}")
    print(f"{'window stream vs in-memory':40s} {stream * 1e3:13.1f} {window * 1e3:9.1f} "
          f"{stream / window:6.2f} {'<= 1.1':>9s}")
    print(f"{'window out=.npy vs in-memory':40s} {to_file * 1e3:13.1f} {window * 1e3:9.1f} "
          f"{to_file / window:6.2f} {'<= 1.1':>9s}")
    print(f"{'GeoTIFF mosaic window (rasterio)':40s} {'':13s} {tif * 1e3:9.1f}   "
          f"(for information)")


if __name__ == "__main__":
    main()
