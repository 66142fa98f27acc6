"""Tiled encode on the native CPU trainer, end to end, against the engine's own training step.

Encodes a synthetic 1024 x 1024 x 32-frame, 4-band cube (smooth fields, noise, NoData holes)
written as a dated GeoTIFF folder, as 4 spatial chunks with residuals on, then the real BCSD
1999 `tas` cube (written as a dated GeoTIFF folder). For each it prints: wall time, training
samples per second and the share of wall time spent inside the engine's training steps, peak
memory growth against a chunk's training buffers (its pool's targets and indices, and the
weights, gradients and Adam moments), the container size against raw float32 and against zstd
of the raw cube (the classic peer, in the same run), and RMSE and maximum error after
residuals. The pool-step rate of a fresh trainer of the same model on bench/train.py's pool is
printed beside the encode's, both as the median and the fastest step. It reports; it does not
assert.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# bench/http.py would shadow the standard http package that torch imports: the bench folder
# goes last, where it still serves `import train`
_BENCH = os.path.join(ROOT, "bench")
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _BENCH]
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tiled"))
sys.path.append(_BENCH)

# bench/train.py's representative model, without its output width (the band count decides it).
MODEL = dict(xy_hash_size=19, xy_base_resolution=16, xy_n_levels=16, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=17, t_base_resolution=8, t_n_levels=8,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
             decoder_hidden=64, n_hidden_layers=2, disable_temporal=False)
# Cubes of fewer than a million valid pixels get about 2000 steps whatever their epoch count,
# so the small runs (the real cube, --quick) take a model and batch to their size.
SMALL_MODEL = dict(MODEL, xy_hash_size=14, xy_n_levels=8, xy_base_resolution=4, t_hash_size=12,
                   t_n_levels=4, t_base_resolution=2, decoder_hidden=32, n_hidden_layers=1)
# The real cube is 33 x 81 pixels: weights of a few KiB; its threshold is 1% of the value range,
# as for the classic codecs in ../shared/data/README.md.
REAL_MODEL = dict(SMALL_MODEL, xy_hash_size=11, xy_n_levels=6, t_hash_size=8, t_n_levels=3,
                  decoder_hidden=16)
TRAIN = dict(lr=0.01, train_mode="native_cpu", early_stop=False)
REAL = os.path.join(ROOT, "..", "shared", "data", "bcsd_obs_1999.nc")
_STEPS = ("train_step", "train_step_streaming", "train_step_from_pool",
          "train_step_from_pool_async", "train_step_from_pool_range",
          "train_step_from_pool_range_async")


class StepClock:
    """Adds up the wall time and samples of every training step of every `NativeTrainer`,
    keeps each step's rate, and records the largest chunk's training buffers as its pool is
    built."""

    def __init__(self):
        from klvrkit.encoder.learnbridge import NativeTrainer

        self.seconds = 0.0
        self.samples = 0
        self.rates = []
        self.pool_bytes = 0
        self.state_bytes = 0
        self._saved = []
        for name in _STEPS:
            original = getattr(NativeTrainer, name, None)
            if original is not None:
                self._saved.append((NativeTrainer, name, original))
                setattr(NativeTrainer, name, self._timed(name, original))
        original = NativeTrainer.append_masked_training_pool
        self._saved.append((NativeTrainer, "append_masked_training_pool", original))
        NativeTrainer.append_masked_training_pool = self._sized(original)

    def _timed(self, name, fn):
        clock = self

        def step(trainer, *args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(trainer, *args, **kwargs)
            finally:
                dt = time.perf_counter() - t0
                clock.seconds += dt
                if name.startswith("train_step_from_pool"):
                    n = kwargs.get("batch_size", args[-2] if "range" in name else args[0])
                else:
                    n = len(args[0])
                clock.samples += int(n)
                clock.rates.append(int(n) / dt)
        return step

    def _sized(self, fn):
        clock = self

        def append(trainer, values, valid, *args, **kwargs):
            n = int(np.count_nonzero(valid))
            # uint32 indices and targets in the values' own type
            pool = n * (4 + trainer.output_dim * np.asarray(values).dtype.itemsize)
            if pool > clock.pool_bytes:
                clock.pool_bytes = pool
                clock.state_bytes = 4 * trainer.weight_count * 4
            return fn(trainer, values, valid, *args, **kwargs)
        return append

    @property
    def buffers(self):
        """The largest chunk's training buffers: the pool's resident targets and indices, and
        the float32 weights, their gradients and two Adam moments."""
        return self.pool_bytes + self.state_bytes

    def restore(self):
        for cls, name, fn in self._saved:
            setattr(cls, name, fn)


def pool_step_rates(model, C, batch, repeats=8):
    """Samples per second of each of `repeats` pool steps (after a warm-up) of a fresh trainer
    of `model` on bench/train.py's pool (a quarter of its 64 x 512 x 512 cube)."""
    import train

    from klvrkit.encoder.learnbridge import NativeTrainer

    trainer = NativeTrainer(dict(model, n_output_dims=C))
    trainer.initialize_weights(0)
    index, targets = train.pool_data(np.random.default_rng(1))
    times = np.linspace(0.0, 1.0, train.FRAMES, dtype=np.float32)
    trainer.append_indexed_training_pool(index, np.ascontiguousarray(targets[:, :C]), times,
                                         train.ROWS * train.COLS, train.COLS, "float16")
    del index, targets
    trainer.train_step_from_pool(batch, 1e-3)
    rates = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        trainer.train_step_from_pool(batch, 1e-3)
        rates.append(batch / (time.perf_counter() - t0))
    return np.asarray(rates)


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def zstd_size(cube, level):
    import zstandard

    return len(zstandard.ZstdCompressor(level=level, threads=-1).compress(cube.tobytes()))


def run(title, folder, cube, out, tile, epochs, threshold, model, batch):
    from readback import errors, read_back

    from klvrkit.tiled.encoder import encode_tiled

    T, H, W, C = cube.shape
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the high-water mark to the current RSS
    base = _rss_kib("VmRSS")
    clock = StepClock()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(sys.stderr):
        encode_tiled(folder, out, xy_tile_size=tile, params_override=dict(
                     model, **TRAIN, epochs=epochs, batch_size=batch), save_residuals=True,
                     residual_threshold=threshold, bake_preview=False)
    wall = time.perf_counter() - t0
    clock.restore()
    peak = (_rss_kib("VmHWM") - base) * 1024
    size = os.path.getsize(out)
    raw = cube.size * 4
    with contextlib.redirect_stdout(sys.stderr):
        decoded = read_back(out, cube.shape)
    rmse, max_err, n = errors(cube, decoded)
    finite = np.nan_to_num(cube, nan=0.0)
    z3, z19 = zstd_size(finite, 3), zstd_size(finite, 19)
    rate = clock.samples / clock.seconds if clock.seconds else 0.0
    # The machine is shared: step medians (and fastest steps) are compared like for like.
    steps = np.asarray(clock.rates)
    pool = pool_step_rates(model, C, batch)
    print(f"== {title}: {T}x{H}x{W}x{C}, tiles of {tile} px, {epochs} epochs")
    print(f"  wall {wall:.1f} s; training steps {clock.seconds:.1f} s = "
          f"{100 * clock.seconds / wall:.0f}% of wall time")
    print(f"  training {rate / 1e6:.2f} M samples/s over {steps.size} steps; step median "
          f"{np.median(steps) / 1e6:.2f}, fastest {steps.max() / 1e6:.2f} M samples/s")
    print(f"  fresh trainer pool step (bench/train.py's pool): median "
          f"{np.median(pool) / 1e6:.2f}, fastest {pool.max() / 1e6:.2f} M samples/s; "
          f"encode/pool {np.median(steps) / np.median(pool):.2f} (median), "
          f"{steps.max() / pool.max():.2f} (fastest)")
    buffers = clock.buffers
    print(f"  peak memory growth {peak / 2**20:.0f} MiB = {peak / buffers:.2f}x a chunk's "
          f"training buffers of {buffers / 2**20:.1f} MiB ({clock.pool_bytes / 2**20:.1f} MiB "
          f"pool targets and indices + {clock.state_bytes / 2**20:.1f} MiB weights, gradients "
          f"and Adam moments; goal at most 2x)")
    print(f"  container {size / 2**20:.2f} MiB: {raw / size:.1f}x raw float32 "
          f"({raw / 2**20:.1f} MiB); zstd-3 {raw / z3:.2f}x, zstd-19 {raw / z19:.2f}x "
          f"(klvr/zstd-19 {z19 / size:.1f}x)")
    print(f"  after residuals: RMSE {rmse:.5f}, max error {max_err:.5f} (threshold {threshold}) "
          f"over {n} valid values")


def real_cube(folder):
    """BCSD 1999 `tas` north-up as (12, 33, 81, 1) and written as a dated GeoTIFF folder."""
    import xarray as xr
    from rasterio.transform import from_origin

    from readback import write_geotiff_folder

    ds = xr.open_dataset(REAL)
    da = ds["tas"]
    values = np.asarray(da.values, np.float32)[:, ::-1, :, None]
    lat = np.asarray(ds[da.dims[1]].values)
    lon = np.asarray(ds[da.dims[2]].values)
    dates = [t.astype("datetime64[s]").item() for t in ds[da.dims[0]].values]
    res = float(abs(lon[1] - lon[0]))
    write_geotiff_folder(folder, values, dates, crs="EPSG:4326",
                         transform=from_origin(lon.min() - res / 2, lat.max() + res / 2, res, res))
    return np.ascontiguousarray(values)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="a small cube and few epochs (smoke run)")
    args = ap.parse_args()
    from readback import dates_for, smooth_cube, write_geotiff_folder

    T, side, epochs = (4, 128, 2) if args.quick else (32, 1024, 10)
    model, batch = (SMALL_MODEL, 16384) if args.quick else (MODEL, 262144)
    print(f"{os.cpu_count()} CPUs; the machine is shared, so times are noisy")
    with tempfile.TemporaryDirectory() as tmp:
        # noise well below the residual threshold, so that the residual track holds outliers
        cube = smooth_cube(T, side, side, 4, seed=1, noise=0.002, holes=6)
        folder = write_geotiff_folder(os.path.join(tmp, "synthetic"), cube, dates_for(T))
        run("synthetic", folder, cube, os.path.join(tmp, "synthetic.klvr"), side // 2, epochs,
            0.01, model, batch)
        del cube
        if os.path.exists(REAL):
            cube = real_cube(os.path.join(tmp, "bcsd"))
            run("BCSD 1999 tas", os.path.join(tmp, "bcsd"), cube,
                os.path.join(tmp, "bcsd.klvr"), 40, 2 if args.quick else 30, 0.3, REAL_MODEL,
                4096)


if __name__ == "__main__":
    main()
