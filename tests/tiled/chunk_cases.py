"""Small in-memory sources for the tiled encoder's tests."""

from __future__ import annotations

import threading

import numpy as np

from klvrkit.encoder.windowed import DataSource


class CubeSource(DataSource):
    """A (T, H, W, C) cube behind the window-read contract; records reads, threads and closes.

    ``fail_at`` makes the read of that frame raise."""

    name = "cube"

    def __init__(self, cube, *, nodata=None, keep_channel_nan=False, fail_at=None):
        self.cube = np.asarray(cube, dtype=np.float32)
        self.T, self.H, self.W, self.C = self.cube.shape
        self.nodata = nodata
        self.keep_channel_nan = keep_channel_nan
        self.fail_at = fail_at
        self.reads = []
        self.threads = set()
        self.closes = 0

    def read_window(self, t, r0, r1, c0, c1):
        self.reads.append((t, r0, r1, c0, c1))
        self.threads.add(threading.get_ident())
        if t == self.fail_at:
            raise OSError(f"cannot read frame {t}")
        return self.cube[t, r0:r1, c0:c1].copy()

    def close(self):
        self.closes += 1


def ramp_cube(T=3, H=4, W=5, C=2):
    return np.arange(T * H * W * C, dtype=np.float32).reshape(T, H, W, C)


def comparison_error(frame, vrange) -> Exception:
    """What comparing a frame's values with the ends of ``vrange`` raises."""
    try:
        frame < vrange[0]
        frame > vrange[1]
    except Exception as e:  # noqa: BLE001 - whatever the comparison raises
        return e
    raise AssertionError(f"{vrange!r} compares with the values")


class RecordingCompressor:
    """Stand-in for the encoder front's compressor: records every call the chunk trainer makes
    and writes a small blob file, dropping the slab in preparation as the real one does."""

    backend = "native"
    instances: list = []

    def __init__(self, **kwargs):
        self.ctor = kwargs
        self.train_backend = self.backend
        self.calls = []
        self.model = None
        for attr in ("cpu_values", "cpu_mask", "xyz_cache", "time_lut", "streaming_source"):
            setattr(self, attr, None)
        type(self).instances.append(self)

    def prepare_training_data_optimized(self, **kwargs):
        self.seen_volume = self.volume
        self.seen_mask = self.nodata_mask_vol
        self.seen_meta = dict(self.meta_info)
        self.calls.append(("prepare", kwargs))
        self.cpu_values = np.zeros(4)
        del self.volume, self.nodata_mask_vol

    def build_klvr_model(self, **kwargs):
        self.calls.append(("build", kwargs))
        self.model = object()

    def fit(self, **kwargs):
        self.calls.append(("fit", kwargs))

    def save_chunk_blob(self, **kwargs):
        self.calls.append(("save", kwargs))
        with open(kwargs["filename"], "wb") as f:
            f.write(b"x" * 37)

    def call(self, name):
        (kwargs,) = [kw for n, kw in self.calls if n == name]
        return kwargs
