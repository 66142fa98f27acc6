"""What a collection query asks for, before any member is opened: the argument checks of
`query`, time, band and point selections, output grids, the memory guard and ".npy" output."""

from datetime import date, datetime, timezone

import numpy as np
import pandas as pd
import pytest

from klvrkit.dataset.collection import KLVRCollection, QueryMemoryError

DAYS = ["2021-01-01T00:00:00Z", "2021-01-02T00:00:00Z", "2021-01-03T00:00:00Z",
        "2021-01-04T00:00:00Z"]
GIB = 1024 ** 3


def _collection(timestamps=DAYS, names=("red", "nir"), **kw):
    c = KLVRCollection(**kw)
    c._timestamps = list(timestamps)
    c._bands = [{"name": n} for n in names]
    return c


# ---- times --------------------------------------------------------------------------------

@pytest.mark.parametrize("time, interpolate, expected", [
    (None, False, [0, 1, 2, 3]),
    (None, True, [0, 1, 2, 3]),
    (2, False, [2]),
    (np.int64(3), False, [3]),
    (True, False, [1]),
    ("2021-01-02", False, [1]),
    ("2021-01-02T00:00:00+00:00", False, [1]),
    (datetime(2021, 1, 2, tzinfo=timezone.utc), False, [1]),
    (date(2021, 1, 3), False, [2]),
    (np.datetime64("2021-01-02"), False, [1]),
    (np.datetime64("2021-01-02T00:00:00.000000000"), False, [1]),
    (["2021-01-03", 0, "2021-01-03"], False, [2, 0, 2]),
    (np.array([3, 1]), False, [3, 1]),
    (slice(1, 2), False, [1, 2]),
    (slice("2021-01-02", None), False, [1, 2, 3]),
    (slice(None, None, 2), False, [0, 2]),
    (slice(3, 1, -1), False, [3]),
    (slice(None, None, -1), False, []),
    ([], False, []),
    ((), False, []),
    (["x", 0.5], True, ["x", 0.5]),
    (0.25, True, [0.25]),
])
def test_resolve_times(time, interpolate, expected):
    got = _collection()._resolve_times(time, interpolate=interpolate)
    assert got == expected and all(type(v) is int for v in got if not interpolate)


@pytest.mark.parametrize("time, interpolate, kind, message", [
    (-1, False, IndexError, "time index -1 out of range"),
    (4, False, IndexError, "time index 4 out of range"),
    (2.0, False, KeyError, "timestamp 2.0 is not in the observed time axis"),
    ("2022-01-01", False, KeyError, "timestamp '2022-01-01' is not in the observed time axis"),
    (slice(0, 2), True, ValueError,
     "slice time selection is only available for observed timestamps"),
    (slice(0, 2, 0), False, ValueError, None),
])
def test_resolve_times_refusals(time, interpolate, kind, message):
    with pytest.raises(kind) as e:
        _collection()._resolve_times(time, interpolate=interpolate)
    if message is not None:
        assert e.value.args[0] == message


@pytest.mark.parametrize("axis, label, expected", [
    # an exact match further on wins over a date-only match before it
    (["2021-01-01T00:00:00Z", "2021-01-01T12:00:00Z"], "2021-01-01T12:00:00Z", 1),
    (["2021-01-01T00:00:00Z", "2021-01-01T12:00:00Z"], "2021-01-01T12:00:00+00:00", 1),
    (["2021-01-01T00:00:00Z", "2021-01-01T12:00:00Z"],
     datetime(2021, 1, 1, 12, tzinfo=timezone.utc), 1),
    (["2021-01-01T00:00:00Z", "2021-01-01T12:00:00Z"], "2021-01-01", 0),
    (["2021-01-01T00:00:00Z", "2021-01-01T12:00:00Z"], "2021-01-01T06:00:00Z", 0),
    (["2021-06-15T10:30:00Z"], "2021-06-15", 0),
])
def test_timestamp_index_prefers_an_exact_match(axis, label, expected):
    assert _collection(axis)._timestamp_index(label) == expected


SIX_HOURLY = ["2010-03-08T00:00:00Z", "2010-03-08T06:00:00Z", "2010-03-08T12:00:00Z",
              "2010-03-08T18:00:00Z"]


# a time without an offset is UTC; a date alone still takes the first frame of its day
@pytest.mark.parametrize("time, expected", [
    ("2010-03-08T18:00:00", [3]),
    ("2010-03-08 18:00:00", [3]),
    ("2010-03-08T18:00:00.000", [3]),
    ("2010-03-08T20:00:00+02:00", [3]),
    (datetime(2010, 3, 8, 18), [3]),
    (datetime(2010, 3, 8, 18, tzinfo=timezone.utc), [3]),
    (pd.Timestamp("2010-03-08 18:00"), [3]),
    (np.datetime64("2010-03-08T18:00:00"), [3]),
    (np.datetime64("2010-03-08T18:00:00.000000000"), [3]),
    ([np.datetime64("2010-03-08T12:00"), datetime(2010, 3, 8, 6)], [2, 1]),
    (slice("2010-03-08T06:00:00", "2010-03-08T12:00:00"), [1, 2]),
    ("2010-03-08", [0]),
    (date(2010, 3, 8), [0]),
    (np.datetime64("2010-03-08"), [0]),
    ("2010-03-08T19:00:00", [0]),
])
def test_times_without_a_zone_are_utc(time, expected):
    assert _collection(SIX_HOURLY)._resolve_times(time, interpolate=False) == expected


@pytest.mark.parametrize("time", ["2010-03-09T18:00:00", datetime(2010, 3, 9, 18),
                                  np.datetime64("NaT"), 2.0])
def test_times_of_another_day_are_refused(time):
    with pytest.raises(KeyError, match="is not in the observed time axis"):
        _collection(SIX_HOURLY)._timestamp_index(time)


def test_slice_bounds_follow_the_exact_match():
    c = _collection(["2021-01-01T00:00:00Z", "2021-01-01T12:00:00Z", "2021-01-02T00:00:00Z"])
    assert c._resolve_times(slice("2021-01-01T12:00:00Z", None), interpolate=False) == [1, 2]
    assert c._resolve_times(slice(None, "2021-01-01T12:00:00Z"), interpolate=False) == [0, 1]


@pytest.mark.parametrize("time, expected", [
    (None, [0]), (["a", 5], ["a", 5]), ("x", ["x"]), (slice(0, 2), [slice(0, 2)]),
])
def test_times_on_an_empty_axis(time, expected):
    c = _collection([])
    assert c._resolve_times(time, interpolate=False) == expected
    assert c._time_labels([0], False) == ("0",)


def test_time_labels():
    c = _collection()
    assert c._time_labels([0, 1], True) == ("0", "1")
    assert c._time_labels([3, 0], False) == (DAYS[3], DAYS[0])
    assert c._time_labels([datetime(2021, 1, 1, tzinfo=timezone.utc)], True) == \
        ("2021-01-01T00:00:00Z",)


# ---- bands and points ------------------------------------------------------------------------

@pytest.mark.parametrize("bands, expected", [
    (None, [0, 1]), ("nir", [1]), (1, [1]), (["nir", 0, "nir"], [1, 0, 1]), ([1.7], [1]),
    ([], []),
])
def test_resolve_bands(bands, expected):
    assert _collection()._resolve_bands(bands) == expected


@pytest.mark.parametrize("bands, kind, message", [
    (-1, IndexError, "band index -1 out of range"),
    ([2], IndexError, "band index 2 out of range"),
    ("swir", KeyError, "unknown band 'swir'; available bands: ['red', 'nir']"),
    (np.int64(1), TypeError, None),
])
def test_resolve_bands_refusals(bands, kind, message):
    with pytest.raises(kind) as e:
        _collection()._resolve_bands(bands)
    if message is not None:
        assert e.value.args[0] == message


def test_collection_without_bands():
    c = _collection(names=())
    assert c._resolve_bands(None) == []
    with pytest.raises(IndexError):
        c._resolve_bands(0)


@pytest.mark.parametrize("points, shape, single", [
    ((5.0, 6.0), (1, 2), True), ([[5, 6]], (1, 2), False), (np.zeros((0, 2)), (0, 2), False),
])
def test_normalize_points(points, shape, single):
    coords, got = KLVRCollection._normalize_points(points)
    assert coords.shape == shape and coords.dtype == np.float64 and got is single


@pytest.mark.parametrize("points, message", [
    ([], "a point must be an (x, y) pair"), ((1, 2, 3), "a point must be an (x, y) pair"),
    (np.zeros((3, 3)), "points must have shape (N, 2)"),
    (np.zeros((2, 2, 2)), "points must have shape (N, 2)"), (5.0, "points must have shape (N, 2)"),
])
def test_normalize_points_refusals(points, message):
    with pytest.raises(ValueError) as e:
        KLVRCollection._normalize_points(points)
    assert e.value.args[0] == message


# ---- query entry ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(), ValueError, "provide exactly one of points= or bbox="),
    (dict(points=(1, 2), bbox=(0, 0, 1, 1)), ValueError, "provide exactly one of points= or bbox="),
    (dict(points=(1, 2), stream=True, out="r.npy", batch_size=0), ValueError,
     "stream=True and out= cannot be used together"),
    (dict(bbox=(0, 0, 1, 1), batch_size=0), ValueError, "batch_size must be positive"),
    (dict(points=(1, 2), batch_size="10"), TypeError, None),
    (dict(points=(1, 2), workers=0), ValueError, "workers must be positive"),
    (dict(points=(1, 2), workers=2), ValueError,
     "parallel member queries currently require mode='native_cpu'"),
    (dict(points=(1, 2), chunk_shape=[8, 512, 512]), TypeError, None),
    (dict(points=(1, 2), resolution=10), ValueError,
     "resolution and out_shape are only valid for bbox queries"),
    (dict(points=(1, 2), resolution=10, bands="swir"), KeyError, "unknown band 'swir'"),
    (dict(bbox=(0, 0, 1, 1), time=7), IndexError, "time index 7 out of range"),
])
def test_query_checks(kwargs, kind, message):
    with pytest.raises(kind) as e:
        _collection().query(**kwargs)
    if message is not None:
        assert e.value.args[0].startswith(message)


def test_query_is_keyword_only_and_converts_counts():
    c = _collection()
    with pytest.raises(TypeError):
        c.query((1, 2))
    assert c.query(points=[(1, 2)], batch_size=100.7, workers=1).shape == (1, 4, 2)
    assert _collection(mode="native_cpu").query(points=(1, 2), workers=8).shape == (4, 2)
    with pytest.raises(ValueError, match="native_cpu"):
        _collection(workers=3).query(points=(1, 2))


# ---- output grid -----------------------------------------------------------------------------

@pytest.mark.parametrize("bbox, resolution, out_shape, expected", [
    # 0.4 - 0.1 is 3.0000000000000004 cells of 0.1: a fourth column, its centre past the box
    ((0.1, 0, 0.4, 1), 0.1, None, (10, 4, 0.1, 0.1)),
    ((0, 0, 1, 1), 0.1, None, (10, 10, 0.1, 0.1)),
    ((0, 0, 0.35, 1), 0.1, None, (10, 4, 0.1, 0.1)),
    ((0, 0, 0.3 + 1e-12, 1), 0.1, None, (10, 4, 0.1, 0.1)),
    # bounds summed from a transform: 118.00000000000068 rows and 87.0000000000001 columns
    ((-100.0, 1000.0 - 118 * 0.04, -100.0 + 87 * 0.04, 1000.0), 0.04, None,
     (119, 88, 0.04, 0.04)),
    ((500000.0, 4200000.0 - 87 * 0.01, 500000.0 + 33 * 0.01, 4200000.0), 0.01, None,
     (88, 34, 0.01, 0.01)),
    ((0, 0, 0.01, 1), 0.1, None, (10, 1, 0.1, 0.1)),
    ((0, 0, 30, 60), (30, -30), None, (2, 1, 30.0, 30.0)),
    ((0, 0, 3, 2), None, (2.9, 3.7), (2, 3, 1.0, 1.0)),
    ((0, 0, 60, 30), None, None, (3, 6, 10.0, 10.0)),
])
def test_output_grid(bbox, resolution, out_shape, expected):
    c = _collection()
    c._resolution = (10.0, 10.0)
    assert c._output_grid(bbox, resolution, out_shape) == expected


@pytest.mark.parametrize("resolution, out_shape, message", [
    (1, (2, 2), "provide resolution or out_shape, not both"),
    (None, (0.5, 3), "out_shape must contain positive integers"),
    (None, (1, 2, 3), "out_shape must hold 2 values"),
    (-30, None, "resolution must be positive"),
    (0, None, "resolution must be positive"),
    ((30, 0), None, "resolution must be positive"),
    ((30,), None, "resolution must hold 2 values"),
    (None, None, "resolution is required for a collection without native resolution"),
])
def test_output_grid_refusals(resolution, out_shape, message):
    with pytest.raises(ValueError) as e:
        _collection()._output_grid((0, 0, 1, 1), resolution, out_shape)
    assert e.value.args[0].startswith(message)


@pytest.mark.parametrize("bbox, kind, message", [
    ((10, 0, 0, 10), ValueError, "bbox must be (west, south, east, north)"),
    ((0, 0, float("nan"), 10), ValueError, "bbox must be (west, south, east, north)"),
    ((0, 0, 1), ValueError, "bbox must hold four values"),
    ((0, 0, "x", 1), ValueError, None),
    (5, TypeError, None),
])
def test_window_box_refusals(bbox, kind, message):
    with pytest.raises(kind) as e:
        _collection().query(bbox=bbox, out_shape=(2, 2))
    if message is not None:
        assert e.value.args[0].startswith(message)


def test_window_without_native_resolution_needs_a_grid():
    c = _collection()
    with pytest.raises(ValueError, match="without native resolution"):
        c.query(bbox=(0, 0, 1, 1))
    assert c.query(bbox=(0, 0, 1, 1), out_shape=(2, 3), time=0).shape == (2, 3, 2)


# ---- memory guard and .npy output ------------------------------------------------------------

def test_memory_guard():
    c = _collection(memory_limit=2 * GIB)
    c._ensure_memory(2 * GIB)
    c._ensure_memory(2 * GIB + 0.9)
    with pytest.raises(QueryMemoryError) as e:
        c._ensure_memory(4 * GIB)
    assert e.value.args[0] == (
        "query output requires approximately 4.00 GiB, exceeding the configured 2.00 GiB memory "
        "limit; use stream=True, specify out='result.npy', reduce the spatial resolution, or "
        "query a shorter time range")
    with pytest.raises(QueryMemoryError):
        c._ensure_memory(2 * GIB + 1)
    with pytest.raises(TypeError):
        c._ensure_memory("1")


def test_create_output(tmp_path):
    target = tmp_path / "out" / "a" / "b" / "result.NPY"
    arr = KLVRCollection._create_output(target, (2, 3))
    assert arr.shape == (2, 3) and arr.dtype == np.float32 and not arr.any()
    arr[:] = 7
    arr.flush()
    del arr
    assert np.load(target).sum() == 42
    again = KLVRCollection._create_output(str(target), (4,))
    assert again.shape == (4,) and np.load(target).shape == (4,)
    empty = KLVRCollection._create_output(tmp_path / "e.npy", (0, 3))
    assert empty.shape == (0, 3) and np.load(tmp_path / "e.npy").shape == (0, 3)


@pytest.mark.parametrize("name", ["result.npz", "result", ".npy", "result."])
def test_create_output_refuses_other_suffixes(tmp_path, name):
    with pytest.raises(ValueError) as e:
        KLVRCollection._create_output(tmp_path / name, (1,))
    assert e.value.args[0] == "the first collection release supports out= only for .npy files"


def test_create_output_wants_a_tuple(tmp_path):
    with pytest.raises(TypeError):
        KLVRCollection._create_output(tmp_path / "r.npy", [1, 2])


def test_refused_in_memory_query_runs_as_stream_or_file(tmp_path):
    c = _collection(memory_limit=64)
    points = np.zeros((10, 2))
    with pytest.raises(QueryMemoryError):
        c.query(points=points)
    assert list(c.query(points=points, stream=True)) == []  # an empty collection: no block
    out = c.query(points=points, out=tmp_path / "r.npy")
    assert out.shape == (10, 4, 2) and np.isnan(out).all()
