"""Training speed of the encoder front's native fit against the engine's bare pool step, in one
process: one chunk (a synthetic cube of smooth fields, noise and NoData holes) prepared, built
with bench/train.py's model, fitted natively and saved with residuals. Prints the samples per
second of the fit's steps next to bench/train.py's pool-step rate for the same model and batch,
their ratio, and how the chunk's wall time splits between engine steps and the rest (loading,
preparation, pool upload, residuals, writing). It reports; it does not assert.
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train  # noqa: E402  (bench/train.py: the model and its pool-step case)

FRAMES, ROWS, COLS = 16, 512, 512
BATCH = 65536
EPOCHS = 6
# Four times the noise: the residual track holds the outliers, not the noise.
RESIDUAL_THRESHOLD = 20.0


def cube():
    """(frames, rows, cols, bands) smooth fields with noise, and a NoData mask with holes."""
    rng = np.random.default_rng(3)
    bands = train.MODEL["n_output_dims"]
    t = np.linspace(0, 1, FRAMES, dtype=np.float32)[:, None, None]
    y = np.linspace(0, 1, ROWS, dtype=np.float32)[None, :, None]
    x = np.linspace(0, 1, COLS, dtype=np.float32)[None, None, :]
    vol = np.empty((FRAMES, ROWS, COLS, bands), np.float32)
    for b in range(bands):
        vol[..., b] = (np.sin((3 + b) * x + 2 * t) * np.cos((2 + b) * y) * 1000 + 2000
                       + rng.normal(0, 5, (FRAMES, ROWS, COLS)))
    nodata = np.zeros((FRAMES, ROWS, COLS), bool)
    nodata[:, 100:160, 200:300] = True
    nodata[FRAMES // 2, :, 400:450] = True
    return vol, nodata


class StepClock:
    """Wraps the trainer's step calls and adds up their wall time and samples."""

    def __init__(self, trainer):
        self.seconds, self.samples, self.steps = 0.0, 0, 0
        self.fastest = float("inf")  # seconds of the fastest full-batch step
        for name, batch_arg in (("train_step_from_pool_range", 2), ("train_step_from_pool", 0)):
            setattr(trainer, name, self._timed(getattr(trainer, name), batch_arg))

    def _timed(self, step, batch_arg):
        def run(*args):
            start = time.perf_counter()
            loss = step(*args)
            took = time.perf_counter() - start
            self.seconds += took
            self.samples += int(args[batch_arg])
            if int(args[batch_arg]) == BATCH:
                self.fastest = min(self.fastest, took)
            self.steps += 1
            return loss
        return run


def encode(folder):
    import torch

    from klvrkit.encoder.compressor import KLVRCompressor

    torch.manual_seed(0)  # the native run draws its initial weights and passes from it
    vol, nodata = cube()
    model = {k: v for k, v in train.MODEL.items() if k != "n_output_dims"}
    meta = {"timestamps": [f"2020-01-{d + 1:02d} 00:00:00" for d in range(FRAMES)],
            "t_norms": [f / (FRAMES - 1) for f in range(FRAMES)], "height": ROWS,
            "width": COLS, "n_bands": vol.shape[-1]}
    phases = {}
    start = time.perf_counter()
    comp = KLVRCompressor(train_mode="native_cpu")
    comp.volume, comp.nodata_mask_vol, comp.meta_info = vol, nodata, meta
    comp.trans_matrix = None
    del vol, nodata
    comp.prepare_training_data_optimized()
    comp.build_klvr_model(**model)
    phases["prepare+build"] = time.perf_counter() - start
    clock = StepClock(comp.model.trainer)
    start = time.perf_counter()
    comp.fit(epochs=EPOCHS, batch_size=BATCH, lr=0.01)
    phases["fit"] = time.perf_counter() - start
    start = time.perf_counter()
    _, chunk_meta, _ = comp.save_chunk_blob(os.path.join(folder, "chunk.klvrc"),
                                            save_residuals=True,
                                            residual_threshold=RESIDUAL_THRESHOLD)
    phases["residuals+save"] = time.perf_counter() - start
    info = chunk_meta.residual_info
    clock.outliers = info.outlier_count if info is not None else 0
    clock.rmse = [b["rmse"] for b in chunk_meta.extras["quality_metrics_pre_residual"]["bands"]]
    return clock, phases


def main():
    with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(io.StringIO()):
        clock, phases = encode(folder)
        pool_s = train.run_case("engine_pool", BATCH, 8)
    wall = sum(phases.values())
    fit_rate = clock.samples / clock.seconds
    print(f"chunk {FRAMES}x{ROWS}x{COLS}x{train.MODEL['n_output_dims']}, batch {BATCH}, "
          f"{clock.steps} steps, {os.cpu_count()} CPUs")
    print(f"native fit steps   {fit_rate / 1e6:8.2f} M samples/s mean, "
          f"{BATCH / clock.fastest / 1e6:.2f} M samples/s fastest step")
    print(f"bare pool step     {BATCH / pool_s / 1e6:8.2f} M samples/s (bench/train.py, fastest "
          f"of 8)")
    print(f"fit / pool step    {fit_rate * pool_s / BATCH:8.2f} mean, "
          f"{pool_s / clock.fastest:.2f} fastest")
    print(f"wall {wall:.1f} s: " + ", ".join(f"{k} {v:.1f} s" for k, v in phases.items())
          + f"; engine steps {clock.seconds:.1f} s = {clock.seconds / wall:.0%} of the wall, "
          f"{clock.seconds / phases['fit']:.0%} of the fit")
    values = FRAMES * ROWS * COLS * train.MODEL["n_output_dims"]
    print(f"model RMSE per band {', '.join(f'{r:.1f}' for r in clock.rmse)}; "
          f"{clock.outliers} residual outliers ({clock.outliers / values:.1%} of the values) "
          f"above {RESIDUAL_THRESHOLD}")


if __name__ == "__main__":
    main()
