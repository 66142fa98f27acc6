"""Point and window queries across members and prefetch: end to end on tiny members (a point
query equals each member's own query, a window at native resolution equals the mosaic of the
members' windows, the three output forms agree), and through stand-in member datasets for
routing, job building, threads and failure order."""

import inspect
import os
import subprocess
import sys
import threading
import time as clock
from operator import delitem, setitem

import numpy as np
import pytest

from childenv import child_env
from collection_cases import RES, SHAPE, X0, Y0, cell_centres, write_member, write_members
from klvrkit.dataset import collection as col
from klvrkit.dataset.collection import KLVRCollection, QueryMemoryError
from klvrkit.dataset.dataset import KLVRDataset
from klvrkit.format import Affine

T, H, W, C = SHAPE


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    return write_members(tmp_path_factory.mktemp("members"))


@pytest.fixture
def grid(members):
    """a and b side by side, c overlapping both (ids order a, b, c)."""
    c = KLVRCollection(mode="native_cpu", workers=1)
    c.add([members["a"], members["b"], members["c"]])
    yield c
    c.close()


def _own(path, **query):
    with KLVRDataset(path, mode="native_cpu") as ds:
        return ds.query(**query)


def _frame(path, t):
    with KLVRDataset(path, mode="native_cpu") as ds:
        return ds._extract(t_idx=t)


def _mosaic(members, t):
    """(12, 20, C) of frame t: a over b over c, NaN elsewhere."""
    out = np.full((12, 20, C), np.nan, np.float32)
    for name, (row, col0) in (("c", (4, 5)), ("b", (0, 10)), ("a", (0, 0))):
        out[row:row + H, col0:col0 + W] = _frame(members[name], t)
    return out


# ---- points end to end -----------------------------------------------------------------------

def test_points_route_to_the_first_member_holding_them(grid, members):
    pts = np.concatenate([cell_centres(0, 0, 20, 12),
                          [[X0 - 1, Y0 - 1], [np.nan, Y0 - 15], [X0 + 20 * RES, Y0 - 15]]])
    got = grid.query(points=pts)
    assert got.shape == (pts.shape[0], T, C) and got.dtype == np.float32
    owner = grid._member_indices_for_points(pts)
    assert owner[-3:].tolist() == [-1, -1, -1] and np.isnan(got[-3:]).all()
    for m, name in enumerate("abc"):
        idx = np.flatnonzero(owner == m)
        assert idx.size
        np.testing.assert_array_equal(got[idx], _own(members[name], points=pts[idx]))
    # the overlap of a and c belongs to a, the cells only c holds to c
    assert owner[cell_centres(0, 0, 20, 12)[:, 0].size - 1] == -1
    assert grid._member_indices_for_points(cell_centres(6, 5, 1, 1)).tolist() == [0]
    assert grid._member_indices_for_points(cell_centres(6, 9, 1, 1)).tolist() == [2]


def test_box_edges_are_half_open():
    c = KLVRCollection()
    c._roster = col._Roster.of(col._Member(n, f"/{n}.klvr", box, [1], 0, 0)
                               for n, box in (("a", [0, 0, 10, 10]), ("b", [10, 0, 20, 10])))
    got = c._member_indices_for_points(np.array([[10, 5], [0, 0], [20, 5], [5, 10]], float))
    assert got.tolist() == [1, 0, -1, -1]
    assert KLVRCollection()._member_indices_for_points(np.zeros((3, 2))).tolist() == [-1] * 3


@pytest.mark.parametrize("points, time, shape", [
    ((X0 + 15, Y0 - 15), 0, (C,)),
    ((X0 + 15, Y0 - 15), None, (T, C)),
    ([(X0 + 15, Y0 - 15)], 1, (1, C)),
    ([(X0 + 15, Y0 - 15)], [0, 2], (1, 2, C)),
    (cell_centres(0, 0, 3, 1), 2, (3, C)),
    (cell_centres(0, 0, 3, 1), [], (3, 0, C)),
])
def test_point_result_shapes(grid, points, time, shape):
    got = grid.query(points=points, time=time)
    assert got.shape == shape
    if time not in ([],):
        full = grid.query(points=np.atleast_2d(points))
        want = full[0] if np.ndim(points) == 1 else full
        pick = want[..., time, :] if time is not None else want
        np.testing.assert_array_equal(got, pick)


def test_times_and_bands_pass_through(grid, members):
    pts = cell_centres(0, 0, 4, 2)
    got = grid.query(points=pts, time=["2021-12-31", 0], bands=["b1", 0, "b1"])
    own = _own(members["a"], points=pts)
    np.testing.assert_array_equal(got, own[:, [2, 0]][:, :, [1, 0, 1]])


def test_interpolated_times_reach_the_members(grid, members):
    pts = cell_centres(0, 0, 3, 1)
    got = grid.query(points=pts, time=[0.25, 0.75], interpolate=True)
    np.testing.assert_array_equal(got, _own(members["a"], points=pts, time=[0.25, 0.75],
                                            interpolate=True))


@pytest.mark.parametrize("workers", [2, 4])
def test_pooled_points_equal_sequential(members, workers):
    pts = cell_centres(0, 0, 20, 12)
    with KLVRCollection(mode="native_cpu", workers=1) as one, \
            KLVRCollection(mode="native_cpu", workers=workers) as many:
        for c in (one, many):
            c.add([members["a"], members["b"], members["c"]])
        np.testing.assert_array_equal(many.query(points=pts, time=[2, 0]),
                                      one.query(points=pts, time=[2, 0], batch_size=7))
        assert many._open_files == {}  # pooled jobs open and close their own


def test_stream_and_file_forms_equal_memory(grid, tmp_path):
    pts = cell_centres(0, 0, 20, 12)
    memory = grid.query(points=pts)
    into = grid.query(points=pts, out=tmp_path / "deep" / "p.npy")
    assert isinstance(into, np.memmap)
    np.testing.assert_array_equal(into, memory)
    np.testing.assert_array_equal(np.load(tmp_path / "deep" / "p.npy"), memory)
    assembled = np.full_like(memory, np.nan)
    for block in grid.query(points=pts, stream=True, batch_size=17):
        assert block.window is None and block.bbox is None and block.data.shape[1:] == (T, C)
        assert block.times == tuple(grid.timestamps)
        assembled[block.point_indices] = block.data
    np.testing.assert_array_equal(assembled, memory)


def test_query_after_close_reloads(grid):
    pts = cell_centres(0, 0, 20, 12)
    before = grid.query(points=pts)
    grid.close()
    assert grid.cache_info()["entries"] == 0 and grid._open_files == {}
    np.testing.assert_array_equal(grid.query(points=pts), before)


# ---- the fields a query reads of the collection ---------------------------------------------

def test_fields_agree_with_the_public_view(grid):
    c = grid
    records = c._members
    assert type(records) is list and all(type(m) is col._Member for m in records)
    assert [m.id for m in records] == ["a", "b", "c"]
    assert [m.to_dict() for m in records] == c.members
    boxes = c._bbox_index
    assert boxes.dtype == np.float64 and boxes.shape == (3, 4)
    assert boxes.tolist() == [m.bbox for m in records]
    assert (boxes[:, 0].min(), boxes[:, 1].min(), boxes[:, 2].max(), boxes[:, 3].max()) == \
        c.bounds
    lookup = c._member_lookup
    assert lookup == {c._path_key(m.href): m for m in records}
    assert c._rebuild_index() is None
    assert c._members == records and c._member_lookup == lookup
    assert np.array_equal(c._bbox_index, boxes)
    empty = KLVRCollection()
    assert (empty._members, empty._member_lookup, empty._datasets) == ([], {}, {})
    assert empty._bbox_index.shape == (0, 4) and empty._bbox_index.dtype == np.float64


def test_routing_and_open_datasets_serve_a_point_query(grid):
    c = grid
    pts = np.concatenate([cell_centres(0, 0, 20, 12), [[X0 - 1, Y0 - 1], [np.nan, Y0 - 15]]])
    # the first box in member order that holds the point, half-open on both axes
    boxes = c._bbox_index
    x, y = pts[:, :1], pts[:, 1:]
    inside = (x >= boxes[:, 0]) & (x < boxes[:, 2]) & (y >= boxes[:, 1]) & (y < boxes[:, 3])
    owner = c._member_indices_for_points(pts)
    assert owner.dtype == np.int64
    assert owner.tolist() == np.where(inside.any(1), inside.argmax(1), -1).tolist()
    assert set(owner.tolist()) == {-1, 0, 1, 2}
    got = c.query(points=pts)
    assert np.isnan(got[owner < 0]).all()
    for m, member in enumerate(c._members):
        dataset = c._open_dataset(member)
        assert isinstance(dataset, KLVRDataset) and c._open_dataset(member) is dataset
        idx = np.flatnonzero(owner == m)
        np.testing.assert_array_equal(got[idx], dataset.query(points=pts[idx]))
    assert list(c._datasets) == [c._path_key(m.href) for m in c._members]  # most recent last
    assert c.info().split("\n")[9] == f"  open files:    3/{c.max_open}"
    with pytest.raises(ValueError, match=r"shape \(N, 2\)"):
        c._member_indices_for_points(np.zeros((3, 3)))


@pytest.mark.parametrize("mutate, refused", [
    (lambda c: setitem(c._members, 0, None), None),
    (lambda c: c._members.clear(), None),
    (lambda c: setitem(c._member_lookup, "/x.klvr", None), None),
    (lambda c: c._member_lookup.clear(), None),
    (lambda c: setitem(c._bbox_index, (0, 0), 0.0), ValueError),
    (lambda c: setattr(c._bbox_index.flags, "writeable", True), ValueError),
    (lambda c: delitem(c._datasets, next(iter(c._datasets))), TypeError),
    (lambda c: setattr(c, "_members", []), AttributeError),
    (lambda c: setattr(c, "_bbox_index", np.zeros((0, 4))), AttributeError),
    (lambda c: setattr(c, "_datasets", {}), AttributeError),
])
def test_the_fields_cannot_change_the_collection(grid, mutate, refused):
    c = grid
    c._open_dataset(c._members[0])
    pts = cell_centres(0, 0, 20, 12)

    def state():
        return (c.members, c.bounds, c._bbox_index.tolist(), dict(c._member_lookup),
                dict(c._datasets), c._member_indices_for_points(pts).tolist())

    before = state()
    if refused is None:
        mutate(c)
    else:
        with pytest.raises(refused):
            mutate(c)
    assert state() == before


def test_member_list_and_lookup_hold_the_members_own_records(grid):
    c = grid
    records, lookup = c._members, c._member_lookup
    assert type(records) is list and type(lookup) is dict
    assert [lookup[c._path_key(m.href)] for m in records] == records
    assert all(lookup[c._path_key(m.href)] is m for m in records)
    assert all(a is b for a, b in zip(records, c._members))
    assert all(a is b for a, b in zip(lookup.values(), c._member_lookup.values()))
    # a record changed in place, as a loader fills one, is the member's: the members show it
    # and the index derives its box from it
    far = [X0 + 100 * RES, Y0 + 100 * RES, X0 + 101 * RES, Y0 + 101 * RES]
    records[2].bbox = far
    assert c.members[2]["bbox"] == far
    c._rebuild_index()
    assert c._bbox_index[2].tolist() == far
    assert c._member_indices_for_points([(X0 + 100.5 * RES, Y0 + 100.5 * RES)]).tolist() == [2]


# ---- windows end to end ----------------------------------------------------------------------

def test_window_at_native_resolution_is_the_mosaic(grid, members):
    assert grid.bounds == (X0, Y0 - 12 * RES, X0 + 20 * RES, Y0)
    got = grid.query(bbox=grid.bounds, chunk_shape=(2, 5, 7))
    assert got.shape == (T, 12, 20, C)
    for t in range(T):
        np.testing.assert_array_equal(got[t], _mosaic(members, t))
    one = grid.query(bbox=grid.bounds, time=1)
    assert one.shape == (12, 20, C)
    np.testing.assert_array_equal(one, got[1])


def test_a_box_of_a_fraction_more_than_whole_cells_gets_one_more(tmp_path):
    # bounds of 0.04-degree cells summed from the transform: 8.00000000000125 rows and
    # 10.000000000000142 columns, so a ninth row and an eleventh column, their centres past
    # the member's box
    path = write_member(tmp_path / "deg.klvr", Affine(0.04, 0.0, -100.0, 0.0, -0.04, 1000.0),
                        crs="EPSG:4326")
    with KLVRCollection(mode="native_cpu", workers=1) as c:
        c.add([path])
        whole = c.query(bbox=c.bounds, resolution=0.04)
        assert c.query(bbox=c.bounds).shape == whole.shape == (T, H + 1, W + 1, C)
        np.testing.assert_array_equal(whole[1, :H, :W], _frame(path, 1))
        assert np.isnan(whole[:, H]).all() and np.isnan(whole[:, :, W]).all()
        blocks = list(c.query(bbox=c.bounds, stream=True))
        assert [b.window for b in blocks] == [(0, 0, W + 1, H + 1)]
        assert blocks[0].bbox[2] == c.bounds[2] and blocks[0].bbox[1] < c.bounds[1]


@pytest.mark.parametrize("bands", [[1], [1, 0, 1], []])
def test_window_band_selections(grid, bands):
    full = grid.query(bbox=grid.bounds, chunk_shape=(2, 5, 7))
    got = grid.query(bbox=grid.bounds, bands=bands, chunk_shape=(2, 5, 7))
    np.testing.assert_array_equal(got, full[..., bands])


def test_window_forms_agree(grid, tmp_path):
    box = (X0 + 45, Y0 - 300, X0 + 500, Y0 - 10)
    memory = grid.query(bbox=box, resolution=20, chunk_shape=(2, 6, 9))
    into = grid.query(bbox=box, resolution=20, chunk_shape=(2, 6, 9), out=tmp_path / "w.npy")
    np.testing.assert_array_equal(into, memory)
    assembled = np.full_like(memory, np.nan)
    blocks = list(grid.query(bbox=box, resolution=20, chunk_shape=(2, 6, 9), stream=True))
    t0 = 0
    for block in blocks:
        col_off, row_off, w, h = block.window
        t0 = 0 if block.times[0] == grid.timestamps[0] else 2
        assembled[t0:t0 + len(block.times), row_off:row_off + h, col_off:col_off + w] = \
            block.data
        assert block.point_indices is None and block.data.shape == (len(block.times), h, w, C)
    np.testing.assert_array_equal(assembled, memory)
    height, width = memory.shape[1:3]
    last = blocks[-1]
    assert last.bbox[2] == box[2]  # the east edge is clipped to the box
    assert last.bbox[1] == pytest.approx(box[3] - height * 20) and last.bbox[1] < box[1]
    assert blocks[0].bbox == (box[0], box[3] - 6 * 20, box[0] + 9 * 20, box[3])


def _tile_centres(box, res, shape):
    """(x, y) of the output cells of a window, row-major, as the collection places them."""
    west, _, _, north = box
    rows, cols = shape
    ys = north - (np.arange(rows) + 0.5) * res
    xs = west + (np.arange(cols) + 0.5) * res
    return np.stack([np.tile(xs, rows), np.repeat(ys, cols)], 1)


@pytest.fixture
def routes(monkeypatch):
    """The tiles that went the point route."""
    taken = []
    point_tile = KLVRCollection._point_tile

    def spy(self, query, xs, ys, *rest):
        taken.append((xs.size, ys.size))
        return point_tile(self, query, xs, ys, *rest)

    monkeypatch.setattr(KLVRCollection, "_point_tile", spy)
    return taken


@pytest.mark.parametrize("shift, res, extra, query, point_route", [
    ((0.0, 0.0), RES, 0, dict(), False),                              # aligned, three members
    ((0.3 * RES, -0.45 * RES), RES, 0, dict(), False),                # off by part of a pixel
    ((-2.5 * RES, 1.5 * RES), RES, 4, dict(), False),                 # partly outside
    ((0.0, 0.0), RES, 0, dict(time=[0.8, 0.1], interpolate=True), False),
    ((0.1 * RES, 0.0), RES, 0, dict(time=2, bands=[1]), False),
    ((0.0, 0.0), 0.8 * RES, 0, dict(), True),                         # finer than the pixels
    ((0.0, 0.0), 1.3 * RES, 0, dict(), True),                         # coarser: pixels skipped
])
def test_window_reads_equal_the_point_route(grid, routes, shift, res, extra, query,
                                            point_route):
    west, south, east, north = grid.bounds
    dx, dy = shift
    box = (west + dx, south + dy - extra * RES, east + dx + extra * RES, north + dy)
    got = grid.query(bbox=box, resolution=res, chunk_shape=(2, 5, 7), **query)
    shape = got.shape[-3:-1]
    want = grid.query(points=_tile_centres(box, res, shape), **query)
    if want.ndim == 3:
        want = want.transpose(1, 0, 2)
    np.testing.assert_array_equal(got, want.reshape(got.shape))
    assert bool(routes) == point_route
    if extra:
        assert np.isnan(got[:, -2:]).all() and np.isnan(got[:, :, -2:]).all()
        assert not np.isnan(got).all()


def test_window_reads_of_a_tiled_member_equal_its_points(tiled_2x2, routes, tmp_path):
    c = KLVRCollection(mode="native_cpu", workers=1)
    c.add(tiled_2x2.path)
    for box, res in [(c.bounds, None), ((500000 + 40, 4000000 - 300, 500000 + 290, 4000000 - 7),
                                        30.0)]:
        got = c.query(bbox=box, resolution=res, chunk_shape=(3, 4, 6))
        want = c.query(points=_tile_centres(box, 30.0, got.shape[1:3]))
        np.testing.assert_array_equal(got, want.transpose(1, 0, 2).reshape(got.shape))
        into = c.query(bbox=box, resolution=res, chunk_shape=(3, 4, 6), out=tmp_path / "w.npy")
        np.testing.assert_array_equal(into, got)
    assert routes == []
    c.close()


# a limit under one band of tiles writes through the mapping instead of band by band
@pytest.mark.parametrize("memory_limit", [None, 500])
def test_failed_window_file_keeps_finished_tiles_and_nan_elsewhere(grid, tmp_path,
                                                                    monkeypatch, memory_limit):
    full = grid.query(bbox=grid.bounds)
    np.testing.assert_array_equal(
        grid.query(bbox=grid.bounds, chunk_shape=(1, 6, 10), out=tmp_path / "ok.npy"), full)
    if memory_limit is not None:
        grid.memory_limit = memory_limit
    grid_tile, calls = KLVRCollection._grid_tile, []

    def third_fails(self, *args):
        calls.append(1)
        if len(calls) == 3:
            raise RuntimeError("member failed")
        return grid_tile(self, *args)

    monkeypatch.setattr(KLVRCollection, "_grid_tile", third_fails)
    with pytest.raises(RuntimeError, match="member failed"):
        grid.query(bbox=grid.bounds, chunk_shape=(1, 6, 10), out=tmp_path / "w.npy")
    kept = np.load(tmp_path / "w.npy")
    np.testing.assert_array_equal(kept[0, :6], full[0, :6])  # the first two tiles
    assert np.isnan(kept[0, 6:]).all() and np.isnan(kept[1:]).all()


_KILLED_MIDWAY = """
import os, sys
from klvrkit.dataset.collection import KLVRCollection
grid_tile, calls = KLVRCollection._grid_tile, []
def third_kills(self, *args):
    calls.append(1)
    if len(calls) == 3:
        os._exit(7)  # no handler runs, as when the process is killed
    return grid_tile(self, *args)
KLVRCollection._grid_tile = third_kills
c = KLVRCollection(mode="native_cpu", workers=1)
c.add(sys.argv[1:4])
c.memory_limit = int(sys.argv[5])
c.query(bbox=c.bounds, chunk_shape=(1, 6, 10), out=sys.argv[4])
"""


# the limit of 500 bytes writes through the mapping instead of band by band
@pytest.mark.parametrize("memory_limit", [1 << 30, 500])
def test_window_file_of_a_killed_query_reads_nan_in_unfinished_tiles(grid, members, tmp_path,
                                                                    memory_limit):
    full = grid.query(bbox=grid.bounds)
    target = tmp_path / "w.npy"
    run = subprocess.run(
        [sys.executable, "-c", _KILLED_MIDWAY, members["a"], members["b"], members["c"],
         str(target), str(memory_limit)],
        capture_output=True, text=True, env=child_env())
    assert run.returncode == 7, run.stderr
    kept = np.load(target)
    assert kept.shape == full.shape
    np.testing.assert_array_equal(kept[0, :6], full[0, :6])  # the first two tiles
    assert np.isnan(kept[0, 6:]).all() and np.isnan(kept[1:]).all()


@pytest.mark.parametrize("fill_fails", [False, True])
def test_window_file_decodes_while_the_nan_fill_runs(grid, tmp_path, monkeypatch, fill_fails):
    full = grid.query(bbox=grid.bounds)
    fill_run, grid_tile = col._NanFill._run, KLVRCollection._grid_tile
    decoding, order = threading.Event(), []

    def held_fill(self):
        # the fill ends only once the first tile has been decoded
        order.append(("fill waits", decoding.wait(timeout=30)))
        if fill_fails:
            self._error = OSError(28, "No space left on device")
            return
        fill_run(self)
        order.append(("fill done", None))

    def tile(self, *args):
        order.append(("tile", None))
        decoding.set()
        return grid_tile(self, *args)

    monkeypatch.setattr(col._NanFill, "_run", held_fill)
    monkeypatch.setattr(col._NanFill, "_BLOCK", 1000)  # a last write shorter than the rest
    monkeypatch.setattr(KLVRCollection, "_grid_tile", tile)
    target = tmp_path / "w.npy"
    if fill_fails:
        target.write_bytes(b"an earlier result")
        with pytest.raises(OSError, match="No space left"):
            grid.query(bbox=grid.bounds, chunk_shape=(1, 6, 10), out=target)
        # neither NaN nor a value reached it: no file is left to be read as zeros
        assert not target.exists() and os.listdir(tmp_path) == []
        return
    got = grid.query(bbox=grid.bounds, chunk_shape=(1, 6, 10), out=target)
    # a band written before the fill ended would have been overwritten with NaN
    np.testing.assert_array_equal(got, full)
    np.testing.assert_array_equal(np.load(target), full)
    header = np.load(target, mmap_mode="r").offset
    assert os.path.getsize(target) == header + full.size * 4
    assert ("fill waits", True) in order and order.count(("fill done", None)) == 1


def test_single_time_file_keeps_its_time_axis(grid, tmp_path):
    got = grid.query(bbox=grid.bounds, time=2, out=tmp_path / "one.npy")
    assert got.shape == (12, 20, C) and np.load(tmp_path / "one.npy").shape == (1, 12, 20, C)


@pytest.mark.parametrize("time, interpolate, chunk", [
    ([1, 1, 0], False, (8, 512, 512)),
    ([1, 0, 1, 1], False, (3, 4, 4)),
    ([0.25, 0.25, 0.75], True, (2, 512, 512)),
])
def test_repeated_times_each_fill_their_own_slot(grid, time, interpolate, chunk):
    got = grid.query(bbox=grid.bounds, time=time, interpolate=interpolate, chunk_shape=chunk)
    assert got.shape[0] == len(time)
    pts = cell_centres(0, 0, 20, 12)
    want = grid.query(points=pts, time=time, interpolate=interpolate)
    np.testing.assert_array_equal(got.reshape(len(time), -1, C), want.transpose(1, 0, 2))


def test_empty_time_selection_opens_nothing(grid):
    got = grid.query(bbox=grid.bounds, time=[])
    assert got.shape == (0, 12, 20, C) and grid._open_files == {}
    assert list(grid.query(bbox=grid.bounds, time=[], stream=True)) == []
    assert grid.query(points=cell_centres(0, 0, 2, 1), time=[]).shape == (2, 0, C)
    assert grid._open_files == {}


def test_window_guard_runs_for_the_whole_result_and_each_tile(grid, tmp_path):
    grid.memory_limit = 12 * 20 * C * 4 * T - 1
    with pytest.raises(QueryMemoryError):
        grid.query(bbox=grid.bounds)
    assert grid._open_files == {}
    tiles = grid.query(bbox=grid.bounds, chunk_shape=(1, 6, 20), out=tmp_path / "t.npy")
    assert not np.isnan(tiles).all()
    with pytest.raises(QueryMemoryError):  # a tile over the limit on its own
        list(grid.query(bbox=grid.bounds, chunk_shape=(8, 512, 512), stream=True))


def test_block_layout_on_a_large_grid():
    c = KLVRCollection()
    blocks = list(c._iter_window_blocks((0, 0, 1300, 1000), list(range(10)), [],
                                        interpolate=False, grid=(1000, 1300, 1.0, 1.0),
                                        chunk_shape=(8, 512, 512), workers=1))
    assert len(blocks) == 12 and [len(b.times) for b in blocks] == [8] * 6 + [2] * 6
    assert [b.window for b in blocks[:4]] == [(0, 0, 512, 512), (512, 0, 512, 512),
                                              (1024, 0, 276, 512), (0, 512, 512, 488)]
    tiny = list(c._iter_window_blocks((0, 0, 2, 1), [0, 1], [], interpolate=False,
                                      grid=(1, 2, 1.0, 1.0), chunk_shape=(0, 0, 0), workers=1))
    assert [(b.window, len(b.times)) for b in tiny] == [((0, 0, 1, 1), 1), ((1, 0, 1, 1), 1)] * 2


@pytest.mark.parametrize("query, point_route", [
    (dict(), False),
    (dict(resolution=0.8 * RES), True),
    (dict(resolution=0.8 * RES, time=[0.2, 0.9, 0.5], interpolate=True, workers=3), True),
    (dict(resolution=0.8 * RES, stream=True), True),
])
def test_time_labels_are_built_once_per_window_query(grid, routes, monkeypatch, query,
                                                      point_route):
    labels, calls = KLVRCollection._time_labels, []

    def counted(self, *args):
        calls.append(args)
        return labels(self, *args)

    monkeypatch.setattr(KLVRCollection, "_time_labels", counted)
    answer = grid.query(bbox=grid.bounds, chunk_shape=(2, 5, 7), **query)
    blocks = list(answer) if query.get("stream") else []
    assert len(calls) == 1 and bool(routes) == point_route
    whole = labels(grid, *calls[0])
    # each tile's labels are its run's share of the query's
    assert {b.times for b in blocks} <= {whole[:2], whole[2:]}


def test_stream_errors_come_at_the_first_block(grid):
    blocks = grid.query(bbox=grid.bounds, chunk_shape=(8, 512), stream=True)
    with pytest.raises(ValueError, match="chunk_shape must hold 3 values"):
        next(iter(blocks))


# ---- the steps a query hands its selections to -----------------------------------------------

def _parameters(method) -> str:
    """The parameter list after `self`: a "*" before the keyword-only ones, defaults shown."""
    shown, starred = [], False
    for p in list(inspect.signature(method).parameters.values())[1:]:
        assert p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY), p
        if p.kind is p.KEYWORD_ONLY and not starred:
            shown.append("*")
            starred = True
        shown.append(p.name if p.default is p.empty else f"{p.name}={p.default!r}")
    return ", ".join(shown)


@pytest.mark.parametrize("name, parameters", [
    ("_query_points", "points, times, bands, *, interpolate, batch_size, workers, stream, out"),
    ("_iter_point_blocks", "points, times, bands, *, interpolate, batch_size, workers"),
    ("_query_member_points", "member, points, times, bands, interpolate, shared_handle=False"),
    ("_query_bbox", "bbox, times, bands, *, interpolate, resolution, out_shape, stream, out, "
                    "chunk_shape, workers"),
    ("_iter_window_blocks", "bbox, times, bands, *, interpolate, grid, chunk_shape, workers"),
])
def test_query_steps_take_their_parameters(name, parameters):
    assert _parameters(getattr(KLVRCollection, name)) == parameters


def _points_of(c, blocks, n):
    """The (n, 2, 1) answer of point blocks of the selection times [2, 0], bands [1]."""
    got = np.full((n, 2, 1), np.nan, np.float32)
    for block in blocks:
        assert block.times == (c.timestamps[2], c.timestamps[0])
        got[block.point_indices] = block.data
    return got


def _window_of(c, blocks, shape):
    """The answer of window blocks of the selection times [2, 0]."""
    labels = (c.timestamps[2], c.timestamps[0])
    got = np.full(shape, np.nan, np.float32)
    for block in blocks:
        col0, row0, w, h = block.window
        k = labels.index(block.times[0])
        got[k:k + len(block.times), row0:row0 + h, col0:col0 + w] = block.data
    return got


ALL = cell_centres(0, 0, 20, 12)
ON_A = cell_centres(0, 0, 4, 3)
SELECTION = dict(time=[2, 0], bands=[1])


@pytest.mark.parametrize("step, same_query", [
    (lambda c: c._query_points(ALL, [2, 0], [1], interpolate=False, batch_size=7, workers=1,
                               stream=False, out=None),
     dict(points=ALL)),
    (lambda c: c._query_points(ALL, [2, 0], [1], interpolate=False, batch_size=4096, workers=3,
                               stream=False, out=None),
     dict(points=ALL)),
    (lambda c: c._query_points(ALL[0], [2], [1], interpolate=False, batch_size=4096,
                               workers=1, stream=False, out=None),
     dict(points=ALL[0], time=2)),
    (lambda c: _points_of(c, c._query_points(ALL, [2, 0], [1], interpolate=False,
                                             batch_size=50, workers=1, stream=True, out=None),
                          len(ALL)),
     dict(points=ALL)),
    (lambda c: _points_of(c, c._iter_point_blocks(ALL, [2, 0], [1], interpolate=False,
                                                  batch_size=9, workers=1), len(ALL)),
     dict(points=ALL)),
    (lambda c: c._query_member_points(c._members[0], ON_A, [2, 0], [1], False),
     dict(points=ON_A)),
    (lambda c: c._query_member_points(c._members[0], ON_A, [2, 0], [1], False,
                                      shared_handle=True),
     dict(points=ON_A)),
    (lambda c: c._query_bbox(c.bounds, [2, 0], [1], interpolate=False, resolution=None,
                             out_shape=None, stream=False, out=None, chunk_shape=(1, 5, 7),
                             workers=1),
     dict(bbox="bounds", chunk_shape=(1, 5, 7))),
    (lambda c: c._query_bbox(c.bounds, [2, 0], [1], interpolate=False, resolution=0.8 * RES,
                             out_shape=None, stream=False, out=None, chunk_shape=(8, 512, 512),
                             workers=1),
     dict(bbox="bounds", resolution=0.8 * RES)),
    (lambda c: _window_of(c, c._iter_window_blocks(
        c.bounds, [2, 0], [1], interpolate=False, grid=c._output_grid(c.bounds, None, None),
        chunk_shape=(1, 5, 7), workers=1), (2, 12, 20, 1)),
     dict(bbox="bounds")),
])
def test_query_steps_answer_as_the_query_does(grid, step, same_query):
    asked = {**SELECTION, **same_query}
    if asked.get("bbox") == "bounds":
        asked["bbox"] = grid.bounds
    np.testing.assert_array_equal(step(grid), grid.query(**asked))


_STEPS = ("_query_bbox", "_iter_window_blocks", "_query_points", "_iter_point_blocks",
          "_query_member_points")


# a query reaches its members through its steps, each handed the query's selection
@pytest.mark.parametrize("asked, route", [
    (dict(points=ALL), _STEPS[2:]),
    (dict(points=ALL, workers=3), _STEPS[2:]),
    (dict(points=ALL, stream=True), _STEPS[2:]),
    (dict(bbox="bounds", resolution=0.8 * RES), _STEPS),
    (dict(bbox="bounds", resolution=0.8 * RES, stream=True), _STEPS),
    (dict(bbox="bounds"), _STEPS[:2]),  # member windows: no point query
])
def test_a_query_goes_through_its_steps(grid, monkeypatch, asked, route):
    asked = {**SELECTION, **asked}
    if asked.get("bbox") == "bounds":
        asked["bbox"] = grid.bounds
    want = grid.query(**{k: v for k, v in asked.items() if k != "stream"})
    seen = []

    def spy(name, real):
        def step(self, *args, **kwargs):
            selection = args[2:4] if name == "_query_member_points" else args[1:3]
            seen.append((name, list(selection)))
            return real(self, *args, **kwargs)
        return step

    for name in _STEPS:
        monkeypatch.setattr(KLVRCollection, name, spy(name, getattr(KLVRCollection, name)))
    got = grid.query(**asked)
    if asked.get("stream"):
        got = (_points_of(grid, got, len(ALL)) if "points" in asked else
               _window_of(grid, got, want.shape))
    np.testing.assert_array_equal(got, want)
    assert tuple(dict.fromkeys(name for name, _ in seen)) == route
    assert all(selection == [[2, 0], [1]] for _, selection in seen)

# ---- stand-in members: jobs, threads and failures --------------------------------------------

class FakeDataset:
    """Answers a member's share with its own id in every value; behaviour per member id."""

    calls: list = []
    behaviour: dict = {}
    open_count = 0
    lock = threading.Lock()

    def __init__(self, path, *, mode, reader_pool):
        self.name = path.rsplit("/", 1)[-1].split(".")[0]
        act = FakeDataset.behaviour.get(self.name, {})
        if act.get("fail_open"):
            raise OSError(f"cannot open {self.name}")
        with FakeDataset.lock:
            FakeDataset.open_count += 1
        self.closed = False

    def query(self, *, points, time, bands, interpolate):
        act = FakeDataset.behaviour.get(self.name, {})
        FakeDataset.calls.append((self.name, points.copy(), time, threading.current_thread().name))
        if "wait" in act:
            act["wait"].wait(5)
        if "delay" in act:
            clock.sleep(act["delay"])
        if act.get("fail"):
            raise RuntimeError(f"member {self.name} failed")
        if "done" in act:
            act["done"].set()
        frames = act.get("frames", 3)
        n_t = 1 if time is not None and np.ndim(time) == 0 else (len(time) if time else frames)
        shape = (len(points), n_t, len(bands)) if n_t > 1 else (len(points), len(bands))
        return np.full(shape, ord(self.name[0]), np.float32)

    def prefetch(self, *, time, interpolate, **selector):
        act = FakeDataset.behaviour.get(self.name, {})
        (key, value), = selector.items()
        FakeDataset.calls.append((self.name, key, value, threading.current_thread().name))
        if "delay" in act:
            clock.sleep(act["delay"])
        if act.get("fail"):
            raise RuntimeError(f"member {self.name} failed")
        return act.get("count", 1)

    def close(self):
        with FakeDataset.lock:
            FakeDataset.open_count -= 1


@pytest.fixture
def fake(monkeypatch):
    FakeDataset.calls, FakeDataset.behaviour, FakeDataset.open_count = [], {}, 0
    monkeypatch.setattr(col, "KLVRDataset", FakeDataset)
    return FakeDataset


def _boxes(*boxes, mode="native_cpu", timestamps=("t0", "t1", "t2"), workers=1):
    c = KLVRCollection(mode=mode, workers=workers)
    c._roster = col._Roster.of(col._Member(name, f"/m/{name}.klvr", list(box), [1], 0, 0)
                               for name, box in zip("abcdefgh", boxes))
    c._timestamps = list(timestamps)
    c._bands = [{"name": "x"}, {"name": "y"}]
    return c


def _no_query_threads():
    return not [t for t in threading.enumerate() if t.name.startswith("klvr-query")]


def test_sequential_batches_in_order(fake):
    c = _boxes([0, 0, 10, 10])
    pts = np.column_stack([np.arange(10) + 0.5, np.full(10, 5.0)])
    blocks = list(c.query(points=pts, stream=True, batch_size=4))
    assert [b.point_indices.tolist() for b in blocks] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    assert all(b.data.shape == (len(b.point_indices), 3, 2) for b in blocks)
    assert len(c._open_files) == 1  # the cached dataset served every batch


def test_many_workers_one_member_runs_here_in_one_call(fake):
    c = _boxes([0, 0, 10, 10], workers=4)
    pts = np.column_stack([np.arange(10) + 0.5, np.full(10, 5.0)])
    blocks = list(c.query(points=pts, stream=True, batch_size=4))
    assert len(blocks) == 1 and len(fake.calls) == 1
    assert fake.calls[0][3] == threading.current_thread().name and len(c._open_files) == 1


def test_blocks_arrive_in_completion_order(fake):
    c = _boxes([0, 0, 10, 10], [10, 0, 20, 10], [20, 0, 30, 10], workers=3)
    c_done, a_done = threading.Event(), threading.Event()
    # each waits for the one before it and then a little longer, so its block is handed back
    # after the earlier one's whatever the scheduling
    fake.behaviour = {"c": {"done": c_done}, "a": {"wait": c_done, "delay": 0.1, "done": a_done},
                      "b": {"wait": a_done, "delay": 0.1}}
    pts = np.array([[1, 1], [11, 1], [21, 1], [2, 2], [22, 2]], float)
    blocks = list(c.query(points=pts, stream=True))
    assert [chr(int(b.data.flat[0])) for b in blocks] == ["c", "a", "b"]
    assert [b.point_indices.tolist() for b in blocks] == [[2, 4], [0, 3], [1]]
    assert all(name.startswith("klvr-query") for *_, name in fake.calls)
    assert fake.open_count == 0 and c._open_files == {} and _no_query_threads()
    assembled = c.query(points=pts)
    assert [chr(int(v)) for v in assembled[:, 0, 0]] == ["a", "b", "c", "a", "c"]


@pytest.mark.parametrize("workers", [1, 3])
def test_points_outside_every_member_stay_nan(fake, workers):
    c = _boxes([0, 0, 10, 10], [10, 0, 20, 10], workers=workers)
    pts = np.array([[1, 1], [50, 50], [11, 1], [-1, 2]], float)
    got = c.query(points=pts, batch_size=1)
    assert np.isnan(got[[1, 3]]).all()
    assert (got[0] == ord("a")).all() and (got[2] == ord("b")).all()


def test_closing_a_stream_early_shuts_the_pool_down(fake):
    c = _boxes(*[[k, 0, k + 1, 1] for k in range(6)], workers=3)
    fake.behaviour = {name: {"delay": 0.05} for name in "abcdef"}
    pts = np.column_stack([np.arange(6) + 0.5, np.full(6, 0.5)])
    stream = c.query(points=pts, stream=True)
    assert fake.calls == []  # nothing runs before the first request
    next(stream)
    stream.close()
    assert _no_query_threads()
    assert len(fake.calls) == 6 and fake.open_count == 0  # submitted jobs all ran


def test_pool_failure_waits_for_the_others(fake):
    c = _boxes([0, 0, 10, 10], [10, 0, 20, 10], [20, 0, 30, 10], workers=3)
    fake.behaviour = {"a": {"fail": True}, "b": {"delay": 0.2}, "c": {"delay": 0.2}}
    pts = np.array([[1, 1], [11, 1], [21, 1]], float)
    with pytest.raises(RuntimeError, match="member a failed"):
        c.query(points=pts)
    assert len(fake.calls) == 3 and fake.open_count == 0 and _no_query_threads()


def test_sequential_failure_keeps_the_file_and_blocks_so_far(fake, tmp_path):
    c = _boxes([0, 0, 10, 10], [10, 0, 20, 10])
    fake.behaviour = {"b": {"fail": True}}
    pts = np.array([[1, 1], [11, 1]], float)
    with pytest.raises(RuntimeError):
        c.query(points=pts, out=tmp_path / "r.npy")
    kept = np.load(tmp_path / "r.npy")
    assert (kept[0] == ord("a")).all() and np.isnan(kept[1]).all()


@pytest.mark.parametrize("time, interpolate, passed", [
    (None, False, None),
    ([0, 1, 2], False, None),
    ([0, 2], False, [0, 2]),
    (2, False, 2),
    ([2, 1, 0], False, [2, 1, 0]),
    (None, True, [0, 1, 2]),
    ([0.5], True, 0.5),
])
def test_time_argument_given_to_members(fake, time, interpolate, passed):
    c = _boxes([0, 0, 10, 10])
    c.query(points=[(1, 1)], time=time, interpolate=interpolate)
    assert fake.calls[0][2] == passed


def test_one_frame_selection_of_a_one_frame_collection_passes_none(fake):
    c = _boxes([0, 0, 10, 10], timestamps=["only"])
    fake.behaviour = {"a": {"frames": 1}}
    got = c.query(points=[(1, 1), (2, 2)], time=[0])
    assert fake.calls[0][2] is None and got.shape == (2, 2)


def test_memory_guard_before_any_member(fake):
    c = _boxes([0, 0, 10, 10])
    c.memory_limit = 10
    with pytest.raises(QueryMemoryError):
        c.query(points=[(1, 1)])
    assert fake.calls == [] and c._open_files == {}


# ---- prefetch --------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, mode, kind, message", [
    (dict(), "native_cpu", ValueError, "provide exactly one of points= or bbox="),
    (dict(points=(1, 1), bbox=(0, 0, 1, 1)), "native_cpu", ValueError,
     "provide exactly one of points= or bbox="),
    (dict(bbox=(10, 0, 0, 10), workers=0), "native_wgpu", ValueError,
     "workers must be positive"),
    (dict(bbox=(10, 0, 0, 10), workers=2), "native_wgpu", ValueError,
     "parallel model prefetch currently requires mode='native_cpu'"),
    (dict(bbox=(10, 0, 0, 10)), "native_cpu", ValueError,
     "bbox must be (west, south, east, north)"),
    (dict(bbox=(0, 0, float("nan"), 10)), "native_cpu", ValueError, "bbox must be"),
    (dict(bbox=(0, 0, 10)), "native_cpu", ValueError, "bbox must hold four values"),
    (dict(points=(1, 1), workers="2"), "native_cpu", TypeError, None),
])
def test_prefetch_checks(fake, kwargs, mode, kind, message):
    c = _boxes([0, 0, 10, 10], mode=mode)
    with pytest.raises(kind) as e:
        c.prefetch(**kwargs)
    if message is not None:
        assert e.value.args[0].startswith(message)
    assert fake.calls == []


@pytest.mark.parametrize("call, message", [
    (lambda c, ds: c.query(bbox=(10, 0, 0, 10), out_shape=(2, 2)),
     "bbox must be (west, south, east, north)"),
    (lambda c, ds: c.query(bbox=(0, 0, float("nan"), 10), out_shape=(2, 2), stream=True),
     "bbox must be (west, south, east, north)"),
    (lambda c, ds: c.query(bbox=(0, 5, 10, 5), resolution=1.0),
     "bbox must be (west, south, east, north)"),
    (lambda c, ds: c.prefetch(bbox=(10, 0, 0, 10)), "bbox must be (west, south, east, north)"),
    (lambda c, ds: c.prefetch(bbox=("0", "0", "nan", "10")),
     "bbox must be (west, south, east, north)"),
    (lambda c, ds: c.query(bbox=(0, 0, 10), out_shape=(2, 2)),
     "bbox must hold four values (west, south, east, north), got 3"),
    (lambda c, ds: c.prefetch(bbox=(0, 0, 1, 1, 2)),
     "bbox must hold four values (west, south, east, north), got 5"),
    # the dataset keeps its own messages, which show the box
    (lambda c, ds: ds.prefetch(bbox=(10, 0, 0, 10)),
     "bbox must be (west, south, east, north), got (10.0, 0.0, 0.0, 10.0)"),
    (lambda c, ds: ds.prefetch(bbox=(0, 0, 10)),
     "bbox must hold four values (west, south, east, north), got 3"),
])
def test_box_refusals_word_for_word(members, call, message):
    with KLVRCollection(mode="native_cpu", workers=1) as c, \
            KLVRDataset(members["a"], mode="native_cpu") as ds:
        c.add(members["a"])
        with pytest.raises(ValueError) as e:
            call(c, ds)
    assert e.value.args == (message,)


def test_prefetch_mode_uses_the_collection_workers(fake):
    with pytest.raises(ValueError, match="parallel model prefetch"):
        _boxes([0, 0, 10, 10], mode="native_wgpu", workers=2).prefetch(points=(1, 1))
    assert _boxes([0, 0, 10, 10], mode="native_wgpu").prefetch(points=(1, 1), workers=1) == 1
    with pytest.raises(TypeError):
        _boxes([0, 0, 10, 10]).prefetch((1, 1))


def test_prefetch_jobs(fake):
    c = _boxes([0, 0, 10, 10], [5, 5, 20, 20], [10, 0, 20, 10], workers=4)
    fake.behaviour = {"a": {"count": 3}, "b": {"count": 5}}
    assert c.prefetch(points=[(50, 50)]) == 0 and fake.calls == []
    assert c.prefetch(points=[(3, 3), (1, 1), (2, 2)]) == 3
    name, key, rows, thread = fake.calls[-1]
    assert (name, key, rows.tolist()) == ("a", "points", [[3, 3], [1, 1], [2, 2]])
    assert thread == threading.current_thread().name  # one job: no pool
    fake.calls.clear()
    assert c.prefetch(bbox=(0, 0, 10, 10), time=[0, 1], interpolate=None) == 3 + 5
    assert sorted((n, v) for n, _, v, _ in fake.calls) == [("a", (0.0, 0.0, 10.0, 10.0)),
                                                           ("b", (5.0, 5.0, 10.0, 10.0))]
    assert all(t.startswith("klvr-prefetch_") for *_, t in fake.calls)
    assert c._open_files == {} and fake.open_count == 0
    assert not [t for t in threading.enumerate() if t.name.startswith("klvr-prefetch")]
    assert KLVRCollection().prefetch(bbox=(0, 0, 1, 1)) == 0


def test_prefetch_failure_order_sequential(fake):
    c = _boxes(*[[k, 0, k + 1, 1] for k in range(4)])
    fake.behaviour = {"b": {"fail": True}, "c": {"fail": True}}
    with pytest.raises(RuntimeError, match="member b failed"):
        c.prefetch(bbox=(0, 0, 4, 1))
    assert [n for n, *_ in fake.calls] == ["a", "b"] and fake.open_count == 0


def test_prefetch_failure_order_pooled(fake):
    c = _boxes(*[[k, 0, k + 1, 1] for k in range(6)], workers=2)
    # a fails first in job order, b fails sooner but later in job order
    fake.behaviour = {"a": {"fail": True, "delay": 0.2}, "b": {"fail": True},
                      "c": {"delay": 0.5}, "d": {"delay": 0.5}}
    with pytest.raises(RuntimeError, match="member a failed"):
        c.prefetch(bbox=(0, 0, 6, 1))
    ran = [n for n, *_ in fake.calls]
    assert "e" not in ran and "f" not in ran  # both threads busy until the failure was met
    assert fake.open_count == 0  # the running jobs ended, failing ones closed too
    assert not [t for t in threading.enumerate() if t.name.startswith("klvr-prefetch")]


def test_prefetch_warms_the_shared_pool(members):
    with KLVRCollection(mode="native_cpu", workers=2) as c:
        c.add([members["a"], members["b"], members["c"]])
        assert c.prefetch(bbox=c.bounds) == 3
        assert c.cache_info()["loads"] == 3 and c._open_files == {}
        assert c.prefetch(points=cell_centres(0, 0, 20, 12), workers=1) == 3
        c.query(points=cell_centres(0, 0, 20, 12))
        assert c.cache_info()["loads"] == 3  # the query found them loaded
