"""Inputs for end-to-end encodes and their read-back: a cube written as a dated GeoTIFF folder
or a Zarr store, tiny containers with halos encoded from one, and a multi-chunk container read
chunk by chunk with `KLVRReader` over each chunk's core box. Shared by the tiled encoder's
tests, the tests of the readers that serve its containers, and `bench/encode.py`."""

from __future__ import annotations

from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

NODATA = -9999.0

# a tiny model trained for a few epochs on the native CPU trainer
SMALL = {
    "xy_hash_size": 12, "xy_base_resolution": 4, "xy_n_levels": 6, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 10, "t_base_resolution": 2, "t_n_levels": 3,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
    "epochs": 3, "lr": 0.01, "batch_size": 1024, "train_mode": "native_cpu",
    "early_stop": False,
}

# 2 x 2 spatial chunks of 8 pixels with a halo of 2; "time" also cuts the 4 frames into two
# segments of 2 with a halo of 1
HALO_GRIDS = {
    "space": {"xy_tile_size": 8, "overlap": 2},
    "time": {"xy_tile_size": 8, "overlap": 2, "t_tile_size": 2, "t_overlap": 1},
}
HALO_THRESHOLD = 0.005


def smooth_cube(T, H, W, C, *, seed=0, noise=0.01, holes=2):
    """Smooth fields in [0, 1] per band with a little noise and NaN discs (NoData in every
    frame), float32 (T, H, W, C)."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 1.0, T, dtype=np.float32)[:, None, None]
    y = np.linspace(0.0, 1.0, H, dtype=np.float32)[None, :, None]
    x = np.linspace(0.0, 1.0, W, dtype=np.float32)[None, None, :]
    bands = []
    for c in range(C):
        f = 0.5 + 0.2 * np.sin(2.0 * np.pi * (x * (1 + c) + 0.3 * t)) * np.cos(
            2.0 * np.pi * (y * (1 + 0.5 * c) - 0.2 * t)) + 0.1 * (x + y) * (c + 1) / C
        bands.append(f.astype(np.float32))
    cube = np.stack(bands, -1)
    cube += rng.normal(0.0, noise, cube.shape).astype(np.float32)
    yy, xx = np.mgrid[0:H, 0:W]
    for _ in range(holes):
        cy, cx, r = rng.integers(0, H), rng.integers(0, W), max(2, min(H, W) // 12)
        cube[:, (yy - cy) ** 2 + (xx - cx) ** 2 < r * r, :] = np.nan
    return cube


def dates_for(T, start=datetime(2021, 1, 1)):
    return [start + timedelta(days=8 * i) for i in range(T)]


def write_geotiff_folder(folder, cube, dates, *, transform=None, crs="EPSG:32633",
                         nodata=NODATA):
    """One float32 GeoTIFF per frame, named by its date; NaN written as the NoData value, or
    kept without one when ``nodata`` is None."""
    import rasterio
    from rasterio.transform import from_origin

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    T, H, W, C = cube.shape
    transform = transform or from_origin(500000.0, 4200000.0, 30.0, 30.0)
    for t in range(T):
        frame = cube[t] if nodata is None else np.where(np.isnan(cube[t]), nodata, cube[t])
        frame = frame.transpose(2, 0, 1)
        with rasterio.open(folder / f"frame_{dates[t]:%Y-%m-%d}.tif", "w", driver="GTiff",
                           height=H, width=W, count=C, dtype="float32", crs=crs,
                           transform=transform, nodata=nodata) as ds:
            ds.write(frame.astype(np.float32))
    return folder


# "land" across the middle of a 16 x 16 grid of 8-pixel tiles, inside every tile's halo of 2
LAND = np.s_[:, 5:11, 6:10]


def land_sea_cube(T=4, H=16, W=16):
    """Three bands, 1, 2 and 3 everywhere but the first, a variable of the sea, NaN on `LAND`."""
    cube = np.empty((T, H, W, 3), np.float32)
    cube[:] = (1.0, 2.0, 3.0)
    cube[LAND + (0,)] = np.nan
    return cube


def shared_mask_text(own_valid, names=("B1", "B2", "B3")):
    """The warning's count of values one NoData mask for all bands loses, from ``own_valid``
    (..., bands): the total and, per band that loses any, "name lost of its valid"."""
    nodata = ~own_valid.all(axis=-1)
    lost = [int((own_valid[..., c] & nodata).sum()) for c in range(own_valid.shape[-1])]
    bands = ", ".join(f"{names[c]} {n} of its {int(own_valid[..., c].sum())}"
                      for c, n in enumerate(lost) if n)
    return f"{sum(lost)} valid values lie at pixels that another band makes NoData", f"({bands})"


def write_zarr(path, cube, dates):
    """Band 0 of the cube as a (time, latitude, longitude) variable "v", south first."""
    import xarray as xr

    T, H, W, _ = cube.shape
    lats = np.linspace(10.0, 10.0 + 0.1 * (H - 1), H)
    lons = np.linspace(20.0, 20.0 + 0.1 * (W - 1), W)
    ds = xr.Dataset({"v": (("time", "latitude", "longitude"), cube[:, ::-1, :, 0])},
                    coords={"time": np.array(dates, dtype="datetime64[ns]"),
                            "latitude": lats, "longitude": lons})
    ds.to_zarr(str(path), mode="w", consolidated=True)
    return path


def chunk_readers(path, mode="native_cpu"):
    """(manifest entry, loaded `KLVRReader`, (t, y, x) offset of its core inside the chunk's
    halo-extended window) for every chunk of a container."""
    from klvrkit.dataset.dataset import chunk_origin
    from klvrkit.format.blobcodec import read_chunk_bytes
    from klvrkit.format.container import Container
    from klvrkit.reader.reader import KLVRReader, _build_legacy_dataset_meta

    with Container.open(path) as c:
        meta, manifest = c.meta, c.manifest
        for entry in manifest.chunks:
            blob = c.read_chunk(entry.file)
            sections = read_chunk_bytes(blob)
            dm = _build_legacy_dataset_meta(outer_meta=meta, chunk_meta=sections.chunk_meta,
                                            chunk_entry=entry, overlap=manifest.overlap,
                                            t_overlap=manifest.t_overlap)
            reader = KLVRReader(mode=mode)
            reader.load_chunk_bytes(blob, dm, _prefetched_sections=sections)
            b = entry.bounds
            origin = chunk_origin(entry, manifest, meta)
            offset = tuple(b[axis][0] - o for axis, o in zip(("time", "y", "x"), origin))
            yield entry, reader, offset


def read_back(path, shape, mode="native_cpu"):
    """The whole cube as the container's chunks give it back over their cores, NaN where no
    chunk covers a pixel or the mask says NoData."""
    out = np.full(shape, np.nan, np.float32)
    for entry, reader, (dt, dy, dx) in chunk_readers(path, mode):
        (t0, t1), (y0, y1), (x0, x1) = (entry.bounds[a] for a in ("time", "y", "x"))
        for t in range(t0, t1):
            out[t, y0:y1, x0:x1] = reader.reconstruct_window(
                t_idx=t - t0 + dt, row_off=dy, col_off=dx, height=y1 - y0, width=x1 - x0)
    return out


def errors(truth, decoded):
    """(RMSE, max abs error, valid sample count) over the pixels valid in `truth`; a valid pixel
    decoded as NaN counts as an infinite error."""
    valid = np.isfinite(truth)
    diff = np.abs(np.where(np.isfinite(decoded), decoded, np.inf) - truth)[valid]
    if not diff.size:
        return 0.0, 0.0, 0
    finite = diff[np.isfinite(diff)]
    rmse = float(np.sqrt(np.mean(finite.astype(np.float64) ** 2))) if finite.size else np.inf
    return rmse, float(diff.max()), int(diff.size)


def halo_cube(seed=3):
    """(4, 16, 16, 1) float32 `smooth_cube` with NoData discs and NoData that changes from
    frame to frame."""
    cube = smooth_cube(4, 16, 16, 1, seed=seed)
    cube[np.random.default_rng(seed).random(cube.shape[:3]) < 0.05] = np.nan
    return cube


def encode_halo_container(folder, grid, *, residuals=True, trained_times=None):
    """`halo_cube` as a dated GeoTIFF folder in `folder`, encoded by `encode_tiled` with the
    halos of `HALO_GRIDS[grid]` and a short training, a residual track when `residuals`;
    (path, cube). `trained_times`, a list, receives each chunk's training record
    (`_chunk_meta_info`'s arguments and result) in encoding order."""
    import contextlib
    import io
    from unittest import mock

    from klvrkit.encoder import _fitloop
    from klvrkit.tiled import encoder as tiled
    from klvrkit.tiled.encoder import encode_tiled

    folder = Path(folder)
    cube = halo_cube()
    tifs = write_geotiff_folder(folder / "tifs", cube, dates_for(cube.shape[0]))
    original = tiled._chunk_meta_info

    def recorded(vol, dates_seg, seg_start, seg_end, *rest):
        info = original(vol, dates_seg, seg_start, seg_end, *rest)
        trained_times.append({"dates_seg": list(dates_seg), "seg_start": seg_start,
                              "seg_end": seg_end, "info": info})
        return info

    patch = (mock.patch.object(tiled, "_chunk_meta_info", recorded)
             if trained_times is not None else contextlib.nullcontext())
    # no test of these containers depends on the fit's quality: a short fit will do
    with patch, mock.patch.object(_fitloop, "_SMALL_DATA_TARGET_STEPS", 200), \
            contextlib.redirect_stdout(io.StringIO()):
        out = encode_tiled(tifs, folder / f"{grid}.klvr", params_override=SMALL,
                           save_residuals=residuals, residual_threshold=HALO_THRESHOLD,
                           bake_preview=False, **HALO_GRIDS[grid])
    return str(out), cube


def halo_containers(folder, cases=(("space", True), ("time", True), ("space", False))):
    """(grid, residuals) -> (path, cube, the training record of each chunk in encoding order)
    of `encode_halo_container` for each case."""
    folder = Path(folder)
    out = {}
    for grid, res in cases:
        trained = []
        path, cube = encode_halo_container(folder / f"{grid}-{res}", grid, residuals=res,
                                           trained_times=trained)
        out[grid, res] = (path, cube, trained)
    return out


def served_alone(ds, entry, frame):
    """(h, w) bool over chunk `entry`'s own grid: the cells at which dataset `ds` serves global
    `frame` from that chunk alone (no other chunk whose core frames hold it reaches them)."""
    from klvrkit.dataset.dataset import chunk_extent

    _, _, y0, y1, x0, x1 = chunk_extent(entry, ds.manifest, ds._meta)
    alone = np.ones((y1 - y0, x1 - x0), bool)
    for other in ds.manifest.chunks:
        t0, t1 = other.bounds["time"]
        if other is entry or not t0 <= frame < t1:
            continue
        _, _, oy0, oy1, ox0, ox1 = chunk_extent(other, ds.manifest, ds._meta)
        alone[max(oy0 - y0, 0):max(oy1 - y0, 0), max(ox0 - x0, 0):max(ox1 - x0, 0)] = False
    return alone


# 4 frames of 64 x 64 pixels, 2 bands, in 2 x 2 tiles of 32 whose top-right tile is NoData in
# every frame, so that the encoder leaves that cell out
HOLED_TILE = 32
QUICK = dict(SMALL, epochs=1)


def holed_cube(seed=5):
    cube = smooth_cube(4, 64, 64, 2, seed=seed)
    cube[:, :HOLED_TILE, HOLED_TILE:] = np.nan
    return cube


def encode_holed(folder, name, **kwargs):
    """`holed_cube` as a dated GeoTIFF folder in `folder`, encoded by `encode_tiled` into
    `folder`/`name` in tiles of `HOLED_TILE` with a short native CPU training and the further
    arguments `kwargs`; (path, cube)."""
    import contextlib
    import io
    from unittest import mock

    from klvrkit.encoder import _fitloop
    from klvrkit.tiled.encoder import encode_tiled

    folder = Path(folder)
    cube = holed_cube()
    tifs = folder / "tifs"
    if not tifs.exists():
        write_geotiff_folder(tifs, cube, dates_for(cube.shape[0]))
    kwargs = {"params_override": QUICK, "bake_preview": False, **kwargs}
    quiet = io.StringIO()
    with mock.patch.object(_fitloop, "_SMALL_DATA_TARGET_STEPS", 200), \
            contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet):
        out = encode_tiled(tifs, folder / name, xy_tile_size=HOLED_TILE, **kwargs)
    return str(out), cube


def user_reads(path):
    """The cube as `klvrkit.open` answers it three ways, each (T, H, W, C) float32: frames
    (`read`), pixel series (`series`) and map points at the pixel centres (`query`)."""
    import klvrkit

    with klvrkit.open(str(path), mode="native_cpu") as ds:
        T, H, W, C = ds.shape
        frames = np.stack([ds.read(t) for t in range(T)])
        series = np.stack([np.stack([ds.series((y, x)) for x in range(W)], 1)
                           for y in range(H)], 1)
        rows, cols = np.mgrid[0:H, 0:W]
        xy = np.stack(ds.transform * (cols.ravel() + 0.5, rows.ravel() + 0.5), -1)
        points = np.stack([ds.query(points=xy, time=t).reshape(H, W, C) for t in range(T)])
    return {"read": frames, "series": series, "query": points}


def beyond(truth, decoded, threshold):
    """(largest |decoded - truth| in float64 over the pixels valid in `truth`, how many exceed
    `threshold` (a number or one per band) taken as a float32 number, how many valid pixels
    read as NaN)."""
    valid = np.isfinite(truth)
    err = np.abs(decoded.astype(np.float64) - truth.astype(np.float64))
    thr32 = np.asarray(threshold, dtype=np.float64).astype(np.float32)
    thr = np.broadcast_to(thr32.astype(np.float64), truth.shape)
    lost = int((valid & ~np.isfinite(decoded)).sum())
    err = np.where(valid, err, 0.0)
    return float(np.nanmax(err)), int((err > thr).sum()), lost


def edge_threshold(base, target=4.5):
    """Per band a threshold that puts values just beyond `base` (finite values, (..., C)) near
    `target`: a hair below an odd multiple of a float32 step at its size, so that such a value
    lies one rounding of a float32 difference away from reading as inside."""
    thr = []
    for b in range(base.shape[-1]):
        size = target - float(np.nanmedian(base[..., b]))
        step = float(np.spacing(np.float32(size)))
        k = round(size / step)
        thr.append((k if k % 2 else k + 1) * step - 1e-9)
    return thr


def just_beyond(base, threshold):
    """Per value the float32 nearest `base` whose distance to it exceeds `threshold` (a number
    or one per band), in float64."""
    b = base.astype(np.float64)
    thr = np.broadcast_to(np.asarray(threshold, dtype=np.float64), b.shape)
    up = np.float32(b + thr)
    return np.where(up.astype(np.float64) - b > thr, up, np.nextafter(up, np.float32(np.inf)))
