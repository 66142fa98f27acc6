"""Tiny collection members: single-chunk containers of small untrained models, written on one
30 m grid side by side and overlapping, and variants on another CRS, resolution, band list or
time axis, rotated or without a transform."""

from __future__ import annotations

import contextlib
import os
import sys
import threading
from dataclasses import dataclass, replace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "reader"))

from klvr_fixtures import make_case  # noqa: E402
from klvrkit.format import Affine, BandInfo, TimeInfo  # noqa: E402

SHAPE = (3, 8, 10, 2)           # frames, rows, columns, bands
RES = 30.0
X0, Y0 = 500000.0, 4200000.0
CRS = "EPSG:32633"


@dataclass
class Members:
    """Paths of the written members, by name."""
    folder: str
    paths: dict

    def __getitem__(self, name: str) -> str:
        return self.paths[name]


def _case(k: int):
    # a different decoder width gives each member its own weights
    return make_case(shape=SHAPE, mask="no", residuals="no",
                     model_overrides={"decoder_hidden": 8 + 2 * k, "xy_n_levels": 2,
                                      "t_n_levels": 2, "xy_hash_size": 8, "t_hash_size": 6})


def grid_transform(col: int, row: int, res: float = RES, b: float = 0.0) -> Affine:
    """The transform of a member whose pixel (0, 0) lies at grid cell (col, row)."""
    return Affine(res, b, X0 + col * RES, 0.0, -res, Y0 - row * RES)


def write_members(folder) -> Members:
    """a, b side by side; c overlapping a and b; the variants apart."""
    os.makedirs(folder, exist_ok=True)
    cases = [_case(k) for k in range(3)]
    base = cases[0].meta
    other_time = TimeInfo(values=[f"2022-0{m + 1}-01T00:00:00Z" for m in range(SHAPE[0])],
                          global_start=base.time.global_start, global_end=base.time.global_end)
    layout = {
        "a": (cases[0], dict(transform=grid_transform(0, 0))),
        "b": (cases[1], dict(transform=grid_transform(SHAPE[2], 0))),
        "c": (cases[2], dict(transform=grid_transform(5, 4))),
        "other_crs": (cases[0], dict(transform=grid_transform(0, 10), crs="EPSG:32634")),
        "other_res": (cases[0], dict(transform=grid_transform(0, 10, res=20.0))),
        "other_bands": (cases[0], dict(transform=grid_transform(0, 10),
                                       bands=[BandInfo("x0"), BandInfo("x1")])),
        "other_time": (cases[0], dict(transform=grid_transform(0, 10), time=other_time)),
        "rotated": (cases[0], dict(transform=grid_transform(0, 10, b=0.5))),
        "no_transform": (cases[0], dict(transform=None)),
    }
    paths = {}
    for name, (case, changes) in layout.items():
        path = os.path.join(folder, f"{name}.klvr")
        replace(case, meta=replace(case.meta, crs=changes.pop("crs", CRS), **changes)).write(path)
        paths[name] = path
    return Members(str(folder), paths)


def write_member(path, transform: Affine, crs: str = CRS) -> str:
    """One member like "a" on another grid."""
    case = _case(0)
    replace(case, meta=replace(case.meta, crs=crs, transform=transform)).write(str(path))
    return str(path)


def cell_centres(col0: int, row0: int, cols: int, rows: int):
    """Map (x, y) of the centres of a block of grid cells, row-major."""
    import numpy as np

    cc, rr = np.meshgrid(np.arange(cols) + col0, np.arange(rows) + row0)
    return np.stack([X0 + (cc.ravel() + 0.5) * RES, Y0 - (rr.ravel() + 0.5) * RES], 1)


class StandInDataset:
    """Records what the collection does with a member dataset; `fail_close` makes close raise."""

    opened: list = []

    def __init__(self, path, *, mode, reader_pool, fail_open=False):
        if fail_open or "missing" in str(path):
            raise FileNotFoundError(path)
        self.path, self.mode, self.reader_pool = path, mode, reader_pool
        self.closes = 0
        self.fail_close = False
        StandInDataset.opened.append(self)

    def close(self):
        self.closes += 1
        if self.fail_close:
            raise OSError(f"cannot close {self.path}")


@contextlib.contextmanager
def held_by_a_read(collection, member, reads: int = 1):
    """The member's open dataset, held from the block's start to its end by `reads` nested
    reads of it on a thread of their own, as a query's reads hold it."""
    got, holding, release = [], threading.Event(), threading.Event()

    def read(depth):
        def work(dataset):
            got.append(dataset)
            if depth < reads:
                read(depth + 1)
            else:
                holding.set()
                release.wait()
        collection._with_dataset(member, work)

    def run():
        try:
            read(1)
        except BaseException as e:  # noqa: BLE001 - raised in the test's thread
            got.append(e)
        finally:
            holding.set()

    thread = threading.Thread(target=run)
    thread.start()
    try:
        holding.wait()
        assert len(got) == reads and not isinstance(got[-1], BaseException), got
        assert all(dataset is got[0] for dataset in got)
        yield got[0]
    finally:
        release.set()
        thread.join()


class RecordingPool:
    """A reader pool stand-in that records invalidations and closes."""

    def __init__(self, fail_invalidate=False):
        self.invalidated, self.closes, self.fail_invalidate = [], 0, fail_invalidate

    def invalidate_source(self, key):
        self.invalidated.append(key)
        if self.fail_invalidate:
            raise RuntimeError("pool refused")
        return 0

    def close(self):
        self.closes += 1

    def info(self):
        return {"resident_bytes": 3 * 1024 ** 2, "extra": "kept"}
