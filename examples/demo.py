"""Encode a small generated cube with the tiled encoder and read it back.

A 16-frame, 128 x 128-pixel, 3-band cube of smooth fields with a little noise and a NoData hole is
written as a folder of dated GeoTIFFs; `encode_tiled` trains one small neural field per
64 x 64 tile on the native CPU trainer (a residual track bounds the error) and writes one
container of four chunks. `klvrkit.open` then reads it as one cube: a window across the chunk
seams, pixel time series and a few scattered map points, each compared with the input. Last,
`oneshot` plans a model by itself and encodes it in one call: for a 64 x 64 crop of the same
frames (written as a folder of its own, NoData hole included), as the model it plans for the
whole cube takes minutes to train on a few cores. Both steps show the encoder's progress lines;
the exit status is non-zero when either read back fails.

It imports the installed package: run it with a venv's python after `pip install .`, or as
`make demo` from the checkout.
"""

import contextlib
import io
import sys
import tempfile
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np
import rasterio
from rasterio.transform import from_origin

import klvrkit
from klvrkit.encoder.oneshot import oneshot
from klvrkit.tiled.encoder import encode_tiled

T, H, W, C = 16, 128, 128, 3
TILE, HALO = 64, 4
THRESHOLD = 0.02
NODATA = -9999.0
X0, Y0, PIXEL = 500000.0, 4200000.0, 30.0  # upper-left corner and pixel size, metres
# the one-call route's crop: first row, first column, side
CROP = (64, 0, 64)
# the planned model has no residual track: its error is bounded only by how well it fits
ONESHOT_RMSE = 0.01
MODEL = {
    "xy_hash_size": 14, "xy_base_resolution": 4, "xy_n_levels": 8, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 12, "t_base_resolution": 2, "t_n_levels": 4,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 32, "n_hidden_layers": 1, "disable_temporal": False,
    "epochs": 5, "lr": 0.01, "batch_size": 8192, "train_mode": "native_cpu",
    # float32 slabs: the residual track then bounds the error against the input itself
    "train_dtype": "float32",
}


def sample_cube() -> np.ndarray:
    rng = np.random.default_rng(7)
    t = np.linspace(0, 1, T)[:, None, None, None]
    y = np.linspace(0, 1, H)[None, :, None, None]
    x = np.linspace(0, 1, W)[None, None, :, None]
    c = np.arange(C)[None, None, None, :]
    cube = 0.5 + 0.3 * np.sin(2 * np.pi * (x * (1 + c) + 0.5 * t)) * np.cos(2 * np.pi * y)
    cube = (cube + rng.normal(0, 0.002, cube.shape)).astype(np.float32)
    yy, xx = np.mgrid[0:H, 0:W]
    cube[:, (yy - 80) ** 2 + (xx - 40) ** 2 < 100, :] = np.nan
    return cube


def write_folder(folder: Path, cube: np.ndarray, row_off: int = 0, col_off: int = 0) -> None:
    """The cube as dated GeoTIFFs, its upper-left pixel at (row_off, col_off) of the grid."""
    folder.mkdir()
    n_t, h, w, c = cube.shape
    transform = from_origin(X0 + PIXEL * col_off, Y0 - PIXEL * row_off, PIXEL, PIXEL)
    for i in range(n_t):
        date = datetime(2024, 1, 1) + timedelta(days=16 * i)
        frame = np.where(np.isnan(cube[i]), NODATA, cube[i]).transpose(2, 0, 1)
        with rasterio.open(folder / f"sample_{date:%Y-%m-%d}.tif", "w", driver="GTiff",
                           height=h, width=w, count=c, dtype="float32", crs="EPSG:32633",
                           transform=transform, nodata=NODATA) as ds:
            ds.write(frame)


class EncoderLines(io.TextIOBase):
    """Passes on the tiled encoder's own progress lines, and lines starting with one of
    ``also``, as they come; the per-chunk training detail is dropped."""

    def __init__(self, out, also=()):
        self.out, self.pending = out, ""
        self.prefixes = ("[encode_tiled]", *also)

    def write(self, text):
        lines = (self.pending + text).split("\n")
        self.pending = lines.pop()
        for line in lines:
            if line.startswith(self.prefixes):
                print(line, file=self.out, flush=True)
        return len(text)


def report(what: str, truth: np.ndarray, got: np.ndarray) -> float:
    valid = np.isfinite(truth)
    err = float(np.max(np.abs(got[valid] - truth[valid]))) if valid.any() else 0.0
    print(f"  {what}: {valid.sum()} valid values, max error {err:.4f}, NoData kept "
          f"{bool(np.isnan(got[~valid]).all())}")
    return err


def oneshot_crop(tmp: Path, cube: np.ndarray) -> bool:
    """Plans and encodes the crop in one call, showing the encoder's progress lines and the
    plan's one-line model summary; true when the crop reads back with its NoData and within
    `ONESHOT_RMSE`."""
    row, col, side = CROP
    crop = cube[:, row:row + side, col:col + side]
    folder = tmp / "crop"
    write_folder(folder, crop, row, col)
    print(f"oneshot: planning and encoding a {side} x {side} crop of the same frames in one "
          "call ...", flush=True)
    with contextlib.redirect_stdout(EncoderLines(sys.stdout, also=("Decoder:",))):
        planned = Path(oneshot(folder, tmp / "crop_oneshot.klvr"))
    with contextlib.redirect_stdout(io.StringIO()), \
            klvrkit.open(planned, mode="native_cpu") as ds:
        frame = ds.read(t=5)
    truth = crop[5]
    valid = np.isfinite(truth)
    rmse = float(np.sqrt(np.mean((frame[valid] - truth[valid]) ** 2)))
    kept = bool(np.isnan(frame[~valid]).all())
    ok = frame.shape == truth.shape and kept and rmse <= ONESHOT_RMSE
    size = planned.stat().st_size
    print(f"container {planned.name}: {size / 1024:.1f} KiB for {crop.size * 4 / 1024:.0f} KiB "
          f"of float32, ratio {crop.size * 4 / size:.1f}x")
    print(f"read back {'OK' if ok else 'FAILED'}: frame 5 RMSE {rmse:.4f} (bound {ONESHOT_RMSE}), "
          f"NoData kept {kept}")
    return ok


def main() -> int:
    cube = sample_cube()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        folder = tmp / "sample"
        write_folder(folder, cube)
        with contextlib.redirect_stdout(EncoderLines(sys.stdout)):
            out = encode_tiled(folder, tmp / "sample.klvr", xy_tile_size=TILE,
                               overlap=HALO, params_override=MODEL, save_residuals=True,
                               residual_threshold=THRESHOLD, bake_preview=False)
        size = out.stat().st_size
        raw = cube.size * 4
        print(f"container {out.name}: {size / 1024:.1f} KiB for {raw / 1024:.0f} KiB of "
              f"float32, ratio {raw / size:.1f}x")
        quiet = contextlib.redirect_stdout(io.StringIO())  # the reader's loading notes
        with quiet, klvrkit.open(out, mode="native_cpu") as ds:
            window = ds.read(5, window=(40, 40, 48, 48))  # (row_off, col_off, height, width)
            series_a = ds.series((80, 40))
            series_b = ds.series((100, 110))
            rows, cols = np.array([3, 30, 80, 120]), np.array([120, 70, 40, 10])
            # map coordinates of the pixel centres (north up)
            xy = np.stack([X0 + PIXEL * (cols + 0.5), Y0 - PIXEL * (rows + 0.5)], axis=1)
            points = ds.query(points=xy, time=2)
        worst = 0.0
        worst = max(worst, report("window 48x48 across the seams at frame 5",
                                  cube[5, 40:88, 40:88], window))
        worst = max(worst, report("pixel (80, 40) series", cube[:, 80, 40], series_a))
        worst = max(worst, report("pixel (100, 110) series", cube[:, 100, 110], series_b))
        worst = max(worst, report("4 points at frame 2", cube[2, rows, cols], points))
        ok = worst <= THRESHOLD * 1.001
        print(f"read back {'OK' if ok else 'FAILED'}: max error {worst:.4f} "
              f"(residual threshold {THRESHOLD})")
        ok = oneshot_crop(tmp, cube) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
