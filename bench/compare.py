"""klvrkit against classic lossy codecs on the real cubes of ../shared/data (BCSD `tas` and
`pr`, Navy `UWND`), at a maximum error of 1 % and 0.1 % of each cube's value range.

In one run, per cube and bound: `oneshot` (the plan as it stands, then its configuration with
the residual track at the bound), `encode_tiled` with the residual track at the bound, a small
search over model sizes through `params_override`, GeoTIFF LERC_ZSTD (GDAL, MAX_Z_ERROR at the
bound, NaN cells in a mask band) and ZFP fixed accuracy (zfpy, NaN cells in a zstd bit mask).
Each line gives the size ratio against float32, the measured maximum error and RMSE (NaN cells
left out) and the encode and full-decode times; each container line adds its split into
weights, mask and residual bytes. It reports; it does not assert.

    /usr/bin/python3 bench/compare.py [--quick] [--data DIR]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
import time
from dataclasses import dataclass

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# bench/http.py would shadow the standard http package that torch imports
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != os.path.join(ROOT, "bench")]
sys.path.insert(0, os.path.join(ROOT, "python"))
DATA = os.path.join(os.path.dirname(ROOT), "shared", "data")

CUBES = (("bcsd_obs_1999.nc", "tas"), ("bcsd_obs_1999.nc", "pr"),
         ("monthly_navy_winds.cdf", "UWND"))
BOUNDS = (0.01, 0.001)
# hash sizes of the small models tried through params_override; the residual track at the
# bound holds each of them near it
SEARCH = (8, 10, 12, 14)
QUICK_SEARCH = (10,)


@dataclass
class Result:
    """One codec's figures on one cube at one bound."""

    name: str
    nbytes: int
    max_err: float
    rmse: float
    t_enc: float
    t_dec: float
    split: tuple[int, int, int] | None = None


def load_cube(data_dir, filename, var):
    """(T, H, W) float32 north-up, its dates, and the (west, north, dx, dy) of its grid."""
    import xarray as xr

    with xr.open_dataset(os.path.join(data_dir, filename)) as ds:
        da = ds[var]
        tdim, ydim, xdim = da.dims
        cube = np.asarray(da.values, dtype=np.float32)
        lat = np.asarray(ds[ydim].values, dtype=np.float64)
        lon = np.asarray(ds[xdim].values, dtype=np.float64)
        dates = [np.datetime64(t, "D").astype(object) for t in ds[tdim].values]
    if lat[0] < lat[-1]:
        cube, lat = cube[:, ::-1, :], lat[::-1]
    dx, dy = float(lon[1] - lon[0]), float(lat[0] - lat[1])
    grid = (float(lon[0]) - dx / 2, float(lat[0]) + dy / 2, dx, dy)
    return np.ascontiguousarray(cube), dates, grid


def write_frames(cube, dates, grid, folder):
    """One dated float32 GeoTIFF per frame, NaN as NoData: the input `oneshot` probes."""
    import rasterio
    from rasterio.transform import from_origin

    os.makedirs(folder, exist_ok=True)
    T, H, W = cube.shape
    for t in range(T):
        path = os.path.join(folder, f"frame_{dates[t].isoformat()}.tif")
        with rasterio.open(path, "w", driver="GTiff", height=H, width=W, count=1,
                           dtype="float32", crs="EPSG:4326", nodata=float("nan"),
                           transform=from_origin(*grid)) as ds:
            ds.write(cube[t], 1)


def errors(ref, got):
    valid = np.isfinite(ref)
    diff = np.abs(got[valid].astype(np.float64) - ref[valid])
    if not np.all(np.isfinite(diff)):
        return float("inf"), float("inf")
    return float(diff.max()), float(np.sqrt(np.mean(diff**2)))


# ---------------------------------------------------------------- classic codecs


def run_lerc(cube, bound, tmp):
    import warnings

    import rasterio
    from rasterio.errors import NotGeoreferencedWarning

    warnings.simplefilter("ignore", NotGeoreferencedWarning)  # values only: no grid needed

    T, H, W = cube.shape
    path = os.path.join(tmp, "lerc.tif")
    valid = np.isfinite(cube)
    filled = np.where(valid, cube, 0).astype(np.float32)
    t0 = time.perf_counter()
    with rasterio.Env(GDAL_TIFF_INTERNAL_MASK=True):
        with rasterio.open(path, "w", driver="GTiff", height=H, width=W, count=T,
                           dtype="float32", compress="LERC_ZSTD", max_z_error=bound,
                           tiled=True, blockxsize=256 if W >= 256 else 16 * ((W + 15) // 16),
                           blockysize=256 if H >= 256 else 16 * ((H + 15) // 16)) as ds:
            ds.write(filled)
            if not valid.all():
                ds.write_mask(valid.all(axis=0).astype(np.uint8) * 255)
    t_enc = time.perf_counter() - t0
    t0 = time.perf_counter()
    with rasterio.open(path) as ds:
        got = ds.read().astype(np.float32)
        mask = ds.read_masks(1) > 0
    t_dec = time.perf_counter() - t0
    got[:, ~mask] = np.nan
    return Result("LERC_ZSTD", os.path.getsize(path), *errors(cube, got), t_enc, t_dec)


def run_zfp(cube, bound):
    import zfpy
    import zstandard

    valid = np.isfinite(cube)
    t0 = time.perf_counter()
    # NaN cells take the mean: zfp has no NaN, and a smooth fill costs the fewest bits
    filled = np.where(valid, cube, np.nanmean(cube)).astype(np.float32)
    payload = zfpy.compress_numpy(filled, tolerance=bound)
    mask = zstandard.ZstdCompressor(level=19).compress(np.packbits(valid).tobytes())
    t_enc = time.perf_counter() - t0
    t0 = time.perf_counter()
    got = zfpy.decompress_numpy(payload)
    t_dec = time.perf_counter() - t0
    return Result("ZFP", len(payload) + len(mask), *errors(cube, got), t_enc, t_dec)


# ---------------------------------------------------------------- klvrkit


def container_split(path):
    """(weights, mask, residual) bytes over every chunk of a container."""
    from klvrkit.format.blobcodec import read_chunk_bytes
    from klvrkit.format.container import Container

    total = [0, 0, 0]
    with Container.open(path) as c:
        for entry in c.manifest.chunks:
            s = read_chunk_bytes(c.read_chunk(entry.file))
            for i, part in enumerate((s.weights_bytes, s.mask_bytes, s.residual_bytes)):
                total[i] += len(part)
    return tuple(total)


def decode_container(path, shape):
    """The whole (T, H, W) cube of a container, chunk by chunk, NoData as NaN."""
    from klvrkit.format.blobcodec import read_chunk_bytes
    from klvrkit.format.container import Container
    from klvrkit.reader.reader import KLVRReader, _build_legacy_dataset_meta

    out = np.full(shape, np.nan, dtype=np.float32)
    reader = KLVRReader("native_cpu")
    with Container.open(path) as c:
        manifest = c.manifest
        for entry in manifest.chunks:
            blob = c.read_chunk(entry.file)
            sections = read_chunk_bytes(blob)
            meta = _build_legacy_dataset_meta(outer_meta=c.meta, chunk_meta=sections.chunk_meta,
                                              chunk_entry=entry, overlap=manifest.overlap,
                                              t_overlap=manifest.t_overlap)
            reader.load_chunk_bytes(blob, meta, _prefetched_sections=sections)
            (t0, t1), (r0, r1), (c0, c1) = (entry.bounds[a] for a in ("time", "y", "x"))
            # the model covers the chunk widened by its halo, clipped to the cube
            ot = max(t0 - manifest.t_overlap, 0)
            orow, ocol = max(r0 - manifest.overlap, 0), max(c0 - manifest.overlap, 0)
            for t in range(t0, t1):
                frame = reader.reconstruct_window(t - ot, r0 - orow, c0 - ocol, r1 - r0, c1 - c0)
                out[t, r0:r1, c0:c1] = frame[..., 0]
    return out


@contextlib.contextmanager
def quiet():
    """The encoder's and the reader's progress lines and bars go nowhere."""
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink), \
            contextlib.redirect_stderr(sink):
        yield


def run_klvr(name, encode, cube):
    """Time ``encode`` (which returns a container path) and the full decode, quietly."""
    with quiet():
        t0 = time.perf_counter()
        path = encode()
        t_enc = time.perf_counter() - t0
        t0 = time.perf_counter()
        got = decode_container(path, cube.shape)
        t_dec = time.perf_counter() - t0
    return Result(name, os.path.getsize(path), *errors(cube, got), t_enc, t_dec,
                  container_split(path))


def small_model(hash_size):
    """A complete model through params_override: no per-chunk planning."""
    return dict(xy_hash_size=hash_size, xy_base_resolution=8, xy_n_levels=6,
                xy_per_level_scale=1.6, xy_features_per_level=2, t_hash_size=hash_size,
                t_base_resolution=4, t_n_levels=4, t_per_level_scale=1.6,
                t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32,
                n_hidden_layers=2, disable_temporal=False)


def klvr_runs(cube, folder, bound, tmp, search, with_plan, show):
    """klvrkit's rows for one bound; the best of the model-size search comes last."""
    from klvrkit.encoder.oneshot import compress, estimate_config, oneshot
    from klvrkit.tiled.encoder import encode_tiled

    def out(tag):
        return os.path.join(tmp, f"{tag}.klvr")

    def tiled(tag, **kwargs):
        return lambda: encode_tiled(folder, out(tag), save_residuals=True,
                                    residual_threshold=bound, xy_tile_size=-1, **kwargs)

    def with_residuals():
        cfg = estimate_config(folder, out("cfg"))
        cfg.save_residuals, cfg.residual_threshold = True, bound
        return compress(cfg)

    rows = []
    if with_plan:
        rows.append(run_klvr("oneshot (plan)", lambda: oneshot(folder, out("plan")), cube))
        show(rows[-1])
    rows.append(run_klvr("oneshot + residuals", with_residuals, cube))
    show(rows[-1])
    rows.append(run_klvr("encode_tiled", tiled("tiled"), cube))
    show(rows[-1])
    searched = []
    for h in search:
        searched.append(run_klvr(f"override h{h}", tiled(f"h{h}", params_override=small_model(h)),
                                 cube))
        show(searched[-1])
    best = min(searched, key=lambda r: r.nbytes)
    rows.append(Result(**{**best.__dict__, "name": f"best: {best.name}"}))
    show(rows[-1])
    return rows


def row_text(r, raw, rng):
    split = ""
    if r.split is not None:
        w, m, s = (100.0 * v / raw for v in r.split)
        split = f"  weights {w:5.2f}% mask {m:5.2f}% residual {s:5.2f}% of raw"
    return (f"  {r.name:<22} ratio {raw / r.nbytes:7.2f}  max {r.max_err / rng:8.5f}  "
            f"rmse {r.rmse / rng:8.5f} (of range)  enc {r.t_enc:7.2f}s  dec {r.t_dec:6.2f}s"
            f"{split}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="one cube (BCSD tas), the 1%% bound and one searched model size")
    ap.add_argument("--data", default=DATA, help="folder of the real cubes")
    args = ap.parse_args(argv)
    cubes = CUBES[:1] if args.quick else CUBES
    bounds = BOUNDS[:1] if args.quick else BOUNDS
    search = QUICK_SEARCH if args.quick else SEARCH
    summary = []
    for filename, var in cubes:
        cube, dates, grid = load_cube(args.data, filename, var)
        rng = float(np.nanmax(cube) - np.nanmin(cube))
        raw = cube.size * 4

        def show(r, raw=raw, rng=rng):
            print(row_text(r, raw, rng), flush=True)

        print(f"== {var} ({filename}) {cube.shape}, range {rng:.4g}, "
              f"{int((~np.isfinite(cube)).sum())} NaN cells", flush=True)
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, var)
            write_frames(cube, dates, grid, folder)
            for i, rel in enumerate(bounds):
                bound = rel * rng
                print(f" bound {rel:.1%} of range (max error {bound:.4g})", flush=True)
                classic = [run_lerc(cube, bound, tmp), run_zfp(cube, bound)]
                for r in classic:
                    show(r)
                ours = klvr_runs(cube, folder, bound, tmp, search, i == 0, show)
                # the plan as it stands has no residual track, so no bound: it does not compete
                top = min((r for r in ours if r.name != "oneshot (plan)"), key=lambda r: r.nbytes)
                # float32 rounding may put a codec's maximum a hair above its bound
                within = [r for r in classic if r.max_err <= bound * (1 + 1e-3)] or classic
                summary.append((var, rel, top, min(within, key=lambda r: r.nbytes), raw, rng))
    print("== smallest klvrkit container against the smallest classic codec within the bound")
    for var, rel, ours, classic, raw, rng in summary:
        print(f"  {var:<5} {rel:5.1%}  klvrkit {raw / ours.nbytes:6.2f} "
              f"(max {ours.max_err / rng:.5f})  {classic.name} {raw / classic.nbytes:6.2f} "
              f"(max {classic.max_err / rng:.5f})  klvrkit/classic "
              f"{classic.nbytes / ours.nbytes:5.2f}")


if __name__ == "__main__":
    main()
