"""Tiled encode on the native CPU trainer, end to end, against the engine's own training step.

Cases (`--case`): "100m", a synthetic 24-frame 1024 x 4096 one-band cube of about 100 M values
(smooth fields, noise, NoData holes) encoded with the tiled encoder's default tiling and
training options and residuals on (`--small` takes a 24 x 256 x 1024 cube instead); "4band", a
synthetic 32-frame 1024 x 1024 4-band cube as 4 spatial chunks with residuals on; "real", the
BCSD 1999 `tas` cube. Every cube is written as a dated GeoTIFF folder first. For each it prints:
wall time phase by phase (waiting for the slab read, preparation, pool building, the engine's
training steps, the rest of the training loop, the residual pass with its metrics, quality
metrics, packaging of the sections, writing), training samples per second, the share of
wall time spent inside the engine's training steps and inside the engine as a whole (its
training steps and network forward), peak memory growth (modules imported before the
baseline) against a chunk's training buffers (its pool's targets and indices, and the
weights, gradients and Adam moments), the container size against raw float32 and against zstd
of the raw cube (the classic peer, in the same run), and RMSE and maximum error after
residuals. The pool-step rate of a fresh trainer of the same model on bench/train.py's pool is
printed beside the encode's, both as the median and the fastest step. It reports; it does not
assert.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import os
import sys
import tempfile
import threading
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
    keeps each step's rate, records the largest chunk's training buffers as its pool is built,
    and splits the encode's wall time into phases (see `PHASES`).

    A phase's time is its own: while a nested phase runs (the engine's forward inside the
    residual pass, say) the time goes to the nested one, so the phases add up to the wall time
    less what no phase covers ("other")."""

    def __init__(self):
        from klvrkit.encoder import _fitsave, fitforge
        from klvrkit.encoder.learnbridge import NativeTrainer
        from klvrkit.tiled import encoder

        self.seconds = 0.0
        self.samples = 0
        self.rates = []
        self.pool_bytes = 0
        self.state_bytes = 0
        self.phases = dict.fromkeys(PHASES, 0.0)
        self.read_seconds = 0.0
        self._stack = []
        self._mark = time.perf_counter()
        self._saved = []
        for name in _STEPS:
            original = getattr(NativeTrainer, name, None)
            if original is not None:
                self._patch(NativeTrainer, name, self._timed(name, original))
        self._patch(NativeTrainer, "append_masked_training_pool",
                    self._phase("pool building", self._sized(
                        NativeTrainer.append_masked_training_pool)))
        self._patch(NativeTrainer, "forward",
                    self._phase("network forward (engine)", NativeTrainer.forward))
        comp = fitforge.KLVRCompressor
        for name, phase in (("prepare_training_data_optimized", "preparation"),
                            ("build_klvr_model", "preparation"),
                            ("fit", "training loop (outside the steps)"),
                            ("compute_residuals", "residual pass and its metrics"),
                            ("compute_quality_metrics", "quality metrics"),
                            ("save_chunk_blob", "packaging"),
                            ("_build_residual_bytes", "residual section")):
            self._patch(comp, name, self._phase(phase, getattr(comp, name)))
        self._patch(_fitsave, "write_file_replacing",
                    self._phase("writing", _fitsave.write_file_replacing))
        self._patch(encoder, "write_container", self._phase("writing", encoder.write_container))
        self._patch(encoder, "_aggregate_metrics_sidecar",
                    self._phase("quality metrics", encoder._aggregate_metrics_sidecar))
        self._patch(encoder._ChunkPrefetch, "__next__",
                    self._phase("reading (waiting for the slab)",
                                encoder._ChunkPrefetch.__next__))
        self._patch(encoder, "_read_job", self._reader(encoder._read_job))

    def _patch(self, owner, name, fn):
        self._saved.append((owner, name, owner.__dict__[name] if isinstance(owner, type)
                            else getattr(owner, name)))
        setattr(owner, name, fn)

    def _switch(self, phase=None):
        now = time.perf_counter()
        if self._stack:
            self.phases[self._stack[-1]] += now - self._mark
        self._mark = now
        if phase is None:
            self._stack.pop()
        else:
            self._stack.append(phase)

    def _phase(self, phase, fn):
        clock = self

        def run(*args, **kwargs):
            if threading.current_thread() is not threading.main_thread():
                return fn(*args, **kwargs)
            clock._switch(phase)
            try:
                return fn(*args, **kwargs)
            finally:
                clock._switch()
        return run

    def _reader(self, fn):
        clock = self

        def read(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                clock.read_seconds += time.perf_counter() - t0
        return read

    def _timed(self, name, fn):
        clock = self

        def step(trainer, *args, **kwargs):
            clock._switch("training steps (engine)")
            t0 = time.perf_counter()
            try:
                return fn(trainer, *args, **kwargs)
            finally:
                dt = time.perf_counter() - t0
                clock._switch()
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
        for owner, name, fn in reversed(self._saved):
            setattr(owner, name, fn)


#: The phases of an encode's wall time, in the order they are printed.
PHASES = ("reading (waiting for the slab)", "preparation", "pool building",
          "training steps (engine)", "training loop (outside the steps)",
          "residual pass and its metrics", "network forward (engine)", "residual section",
          "quality metrics", "packaging", "writing")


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


def encode_once(folder, out, tile, params, threshold):
    """One encode of `folder` to `out` under a fresh clock: its wall time, the clock and the
    peak memory growth in bytes."""
    from klvrkit.tiled.encoder import encode_tiled

    # before the baseline: the modules it imports (torch among them) are the process's
    clock = StepClock()
    if os.path.exists(out):
        os.remove(out)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the high-water mark to the current RSS
    base = _rss_kib("VmRSS")
    t0 = time.perf_counter()
    try:
        with contextlib.redirect_stdout(sys.stderr):
            kwargs = {} if tile is None else {"xy_tile_size": tile}
            encode_tiled(folder, out, params_override=params, save_residuals=True,
                         residual_threshold=threshold, bake_preview=False, **kwargs)
        wall = time.perf_counter() - t0
    finally:
        clock.restore()
    return wall, clock, (_rss_kib("VmHWM") - base) * 1024


def _spread(values, fmt):
    v = np.asarray(values, dtype=np.float64)
    if v.size == 1:
        return format(v[0], fmt)
    return f"{format(np.median(v), fmt)} ({format(v.min(), fmt)}-{format(v.max(), fmt)})"


def run(title, folder, cube, out, tile, epochs, threshold, model, batch, rounds=1):
    from readback import errors, read_back

    T, H, W, C = cube.shape
    params = dict(model, **TRAIN, epochs=epochs)
    if batch is not None:
        params["batch_size"] = batch
    runs = [encode_once(folder, out, tile, params, threshold) for _ in range(rounds)]
    walls = [w for w, _, _ in runs]
    clocks = [c for _, c, _ in runs]
    peaks = [p for _, _, p in runs]
    size = os.path.getsize(out)
    raw = cube.size * 4
    with contextlib.redirect_stdout(sys.stderr):
        decoded = read_back(out, cube.shape)
    rmse, max_err, n = errors(cube, decoded)
    del decoded
    finite = np.nan_to_num(cube, nan=0.0)
    z3, z19 = zstd_size(finite, 3), zstd_size(finite, 19)
    del finite
    rates = [c.samples / c.seconds if c.seconds else 0.0 for c in clocks]
    # The machine is shared: step medians (and fastest steps) are compared like for like.
    steps = np.concatenate([np.asarray(c.rates) for c in clocks])
    pool = pool_step_rates(model, C, batch or 524288)
    shares = [100 * c.seconds / w for c, w in zip(clocks, walls)]
    tiles = "one chunk (default tiling)" if tile is None else f"tiles of {tile} px"
    each = "" if rounds == 1 else f"; medians (min-max) of {rounds} rounds"
    print(f"== {title}: {T}x{H}x{W}x{C}, {tiles}, {epochs} epochs{each}")
    print(f"  wall {_spread(walls, '.1f')} s; training steps "
          f"{_spread([c.seconds for c in clocks], '.1f')} s = {_spread(shares, '.1f')}% of "
          f"wall time (goal at least 85%)")
    engine = [c.phases["training steps (engine)"] + c.phases["network forward (engine)"]
              for c in clocks]
    print(f"  engine (training steps and network forward) {_spread(engine, '.1f')} s = "
          f"{_spread([100 * e / w for e, w in zip(engine, walls)], '.1f')}% of wall time")
    print("  phases (s, % of wall):")
    for phase in PHASES + ("other",):
        secs = [c.phases[phase] if phase != "other" else w - sum(c.phases.values())
                for c, w in zip(clocks, walls)]
        pct = [100 * s / w for s, w in zip(secs, walls)]
        print(f"    {phase:<36} {_spread(secs, '7.2f')} s  {_spread(pct, '5.1f')}%")
    print(f"    {'(slab reads on the read-ahead worker)':<36} "
          f"{_spread([c.read_seconds for c in clocks], '7.2f')} s")
    print(f"  training {_spread([r / 1e6 for r in rates], '.2f')} M samples/s over {steps.size} steps; step median {np.median(steps) / 1e6:.2f}, "
          f"fastest {steps.max() / 1e6:.2f} M samples/s")
    print(f"  fresh trainer pool step (bench/train.py's pool): median "
          f"{np.median(pool) / 1e6:.2f}, fastest {pool.max() / 1e6:.2f} M samples/s; "
          f"encode/pool {np.median(steps) / np.median(pool):.2f} (median), "
          f"{steps.max() / pool.max():.2f} (fastest)")
    c = clocks[-1]
    buffers = c.buffers
    ratios = [p / k.buffers for p, k in zip(peaks, clocks)]
    print(f"  peak memory growth {_spread([p / 2**20 for p in peaks], '.0f')} MiB = "
          f"{_spread(ratios, '.2f')}x a chunk's training buffers of {buffers / 2**20:.1f} MiB "
          f"({c.pool_bytes / 2**20:.1f} MiB pool targets and indices + "
          f"{c.state_bytes / 2**20:.1f} MiB weights, gradients and Adam moments; goal at most "
          f"2x)")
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
    ap.add_argument("--case", choices=("100m", "4band", "real", "all"), default="all",
                    help="which cube to encode (default: all three)")
    ap.add_argument("--small", action="store_true",
                    help="the 100m case on a 24 x 256 x 1024 cube (a quick run)")
    ap.add_argument("--epochs", type=int, default=10, help="epochs of the synthetic cases")
    ap.add_argument("--rounds", type=int, default=1,
                    help="encodes per case; medians with their spread are printed")
    ap.add_argument("--quick", action="store_true", help="a small cube and few epochs (smoke run)")
    args = ap.parse_args()
    from readback import dates_for, smooth_cube, write_geotiff_folder

    print(f"{os.cpu_count()} CPUs; the machine is shared, so times are noisy")
    cases = ("100m", "4band", "real") if args.case == "all" else (args.case,)
    with tempfile.TemporaryDirectory() as tmp:
        if "100m" in cases:
            T, H, W = (2, 64, 256) if args.quick else (24, 256, 1024) if args.small else (
                24, 1024, 4096)
            model = SMALL_MODEL if args.quick or args.small else MODEL
            cube = smooth_cube(T, H, W, 1, seed=2, noise=0.002, holes=6)
            folder = write_geotiff_folder(os.path.join(tmp, "cube100m"), cube, dates_for(T))
            # the tiled encoder's default tiling and batch; the bench's model and trainer
            run("100 M values" if not (args.quick or args.small) else "100 M case, small",
                folder, cube, os.path.join(tmp, "cube100m.klvr"), None,
                2 if args.quick else args.epochs, 0.01, model, None, args.rounds)
            del cube
        if "4band" in cases:
            T, side, epochs = (4, 128, 2) if args.quick else (32, 1024, args.epochs)
            model, batch = (SMALL_MODEL, 16384) if args.quick else (MODEL, 262144)
            # noise well below the residual threshold, so that the residual track holds outliers
            cube = smooth_cube(T, side, side, 4, seed=1, noise=0.002, holes=6)
            folder = write_geotiff_folder(os.path.join(tmp, "synthetic"), cube, dates_for(T))
            run("synthetic", folder, cube, os.path.join(tmp, "synthetic.klvr"), side // 2,
                epochs, 0.01, model, batch, args.rounds)
            del cube
        if "real" in cases and os.path.exists(REAL):
            cube = real_cube(os.path.join(tmp, "bcsd"))
            run("BCSD 1999 tas", os.path.join(tmp, "bcsd"), cube,
                os.path.join(tmp, "bcsd.klvr"), 40, 2 if args.quick else 30, 0.3, REAL_MODEL,
                4096, args.rounds)


if __name__ == "__main__":
    main()
