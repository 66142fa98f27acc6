"""The interface of every windowed input source: `DataSource`, the one `read_window` contract
with its metadata attributes and its cache of open raster handles, and the checks of window
arguments that every source applies.
"""

from __future__ import annotations

from collections import OrderedDict

import numpy as np
import rasterio
from rasterio.windows import Window

from klvrkit._argcheck import as_int

__all__ = ["DataSource", "check_frame", "raster_window", "window_args"]


def window_args(t, r0, r1, c0, c1) -> tuple[int, int, int, int, int]:
    """The five window arguments of `DataSource.read_window` as integers (see `as_int`)."""
    return (
        as_int(t, "t"),
        as_int(r0, "r0"),
        as_int(r1, "r1"),
        as_int(c0, "c0"),
        as_int(c1, "c1"),
    )


def check_frame(t_in, t: int, n_frames: int) -> None:
    """`IndexError` naming `t_in` unless frame `t` is in [0, n_frames): a negative index would
    otherwise count back from the last frame."""
    if not 0 <= t < n_frames:
        raise IndexError(f"time index {t_in} outside [0, {n_frames})")


def raster_window(r0: int, r1: int, c0: int, c1: int) -> Window:
    """The raster library's window of rows [r0, r1) and columns [c0, c1)."""
    return Window(c0, r0, c1 - c0, r1 - r0)


class DataSource:
    """Base of every windowed input source; concrete sources set the attributes they know."""

    T = 0
    H = 0
    W = 0
    C = 0
    dtype = "float32"
    crs = None
    transform = None
    nodata = None
    name = "source"
    dates = None
    sensor_ids = None
    keep_channel_nan = False
    band_names = None
    scales = None
    sensors = None

    #: Most raster handles a source keeps open; the least recently used one is closed first.
    max_open_handles = 32

    def read_window(self, t, r0, r1, c0, c1) -> np.ndarray:
        """Frame ``t`` over rows [r0, r1) and columns [c0, c1) as float32 (h, w, C)."""
        window_args(t, r0, r1, c0, c1)
        raise NotImplementedError

    def read_full(self, t) -> np.ndarray:
        """The whole frame ``t``: (H, W, C) float32."""
        return self.read_window(as_int(t, "t"), 0, self.H, 0, self.W)

    def _ds(self, path):
        handles = self.__dict__.get("_handles")
        if handles is None:
            handles = self._handles = OrderedDict()
        key = str(path)
        ds = handles.get(key)
        if ds is not None:
            handles.move_to_end(key)
            return ds
        ds = rasterio.open(path)
        while len(handles) >= max(1, int(self.max_open_handles)):
            _, old = handles.popitem(last=False)
            try:
                old.close()
            except Exception:
                pass
        handles[key] = ds
        return ds

    def close(self) -> None:
        """Close every cached raster handle; the source stays usable."""
        handles = self.__dict__.get("_handles") or {}
        for ds in list(handles.values()):
            try:
                ds.close()
            except Exception:
                pass
        self._handles = OrderedDict()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(T={self.T}, H={self.H}, W={self.W}, C={self.C}, "
            f"dtype={self.dtype})"
        )
