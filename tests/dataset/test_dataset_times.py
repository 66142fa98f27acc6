"""Times as users give them: a normalised time or a date outside the time range is read at the
range's nearer end, with one notice naming the time and the range, on every route (a
dataset's points and windows, a collection's points, windows, streams and prefetch warn; a
reader that opened the container prints the line as the time normaliser does); without
interpolation a date names a frame, in a dataset as in a collection."""

import re
import warnings
from datetime import datetime, timezone

import numpy as np
import pytest

import klvrkit
from collection_cases import SHAPE, cell_centres, write_members
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.reader.reader import KLVRReader
from tiled_cases import pixel_centres

T, H, W, C = SHAPE
RANGE = "the time range 2021-01-01T00:00:00Z .. 2021-12-31T00:00:00Z (normalised 0 .. 1)"
ON_A = cell_centres(0, 0, W, H)        # every pixel of member a
ON_ALL = cell_centres(0, 0, 20, 12)    # members a, b and c side by side and overlapping


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    return write_members(tmp_path_factory.mktemp("members"))


def _grid(m, workers=1):
    c = KLVRCollection(mode="native_cpu", workers=workers)
    c.add([m["a"], m["b"], m["c"]])
    return c


def _dataset_points(m, t):
    with klvrkit.open(m["a"], mode="native_cpu") as ds:
        return ds.query(points=ON_A, time=t, interpolate=True)


def _dataset_window(m, t):
    with klvrkit.open(m["a"], mode="native_cpu") as ds:
        return ds._extract(t_norm=t)


def _dataset_read(m, t):
    with klvrkit.open(m["a"], mode="native_cpu") as ds:
        return ds.read(t, interpolate=True)


def _reader_points(m, t):
    r = KLVRReader("native_cpu")
    r.load(m["a"])
    rows, cols = np.divmod(np.arange(H * W), W)
    return r.reconstruct_points(rows, cols, t_norm=t)


def _collection_points(m, t):
    with _grid(m) as c:
        return c.query(points=ON_ALL, time=t, interpolate=True)


def _collection_pooled_points(m, t):
    with _grid(m, workers=3) as c:
        return c.query(points=ON_ALL, time=[t, 0.5], interpolate=True)


def _collection_points_stream(m, t):
    got = np.full((len(ON_ALL), C), np.nan, np.float32)
    with _grid(m) as c:
        for block in c.query(points=ON_ALL, time=t, interpolate=True, stream=True,
                             batch_size=50):
            got[block.point_indices] = block.data[:, 0]
    return got


def _collection_window(m, t):
    with _grid(m) as c:
        return c.query(bbox=c.bounds, time=t, interpolate=True, chunk_shape=(1, 5, 7))


def _collection_window_stream(m, t):
    got = np.full((12, 20, C), np.nan, np.float32)
    with _grid(m) as c:
        for block in c.query(bbox=c.bounds, time=t, interpolate=True, chunk_shape=(1, 5, 7),
                             stream=True):
            col_off, row_off, w, h = block.window
            got[row_off:row_off + h, col_off:col_off + w] = block.data[0]
    return got


def _collection_prefetch(m, t):
    with _grid(m) as c:
        return np.array(c.prefetch(points=ON_ALL, time=t, interpolate=True))


ROUTES = {f.__name__[1:]: f for f in (
    _dataset_points, _dataset_window, _dataset_read, _reader_points, _collection_points,
    _collection_pooled_points, _collection_points_stream, _collection_window,
    _collection_window_stream, _collection_prefetch)}

# (time outside the range, the time inside it that reads the same, the warning's text)
OUTSIDE = [
    (1.5, 1.0, f"time 1.5 lies outside {RANGE} and is clamped to its end (1.0)"),
    (3.0, 1.0, f"time 3.0 lies outside {RANGE} and is clamped to its end (1.0) (frame indices "
               f"are given without interpolate=True)"),
    (-0.25, 0.0, f"time -0.25 lies outside {RANGE} and is clamped to its start (0.0)"),
    ("2022-03-01", "2021-12-31T00:00:00Z",
     f"time '2022-03-01' lies outside {RANGE} and is clamped to its end (1.0)"),
    (datetime(2020, 6, 1, 12), "2021-01-01",
     f"time 2020-06-01 12:00:00 lies outside {RANGE} and is clamped to its start (0.0)"),
]
CASES = [pytest.param(route, *case, id=f"{route}-{case[0]}")
         for route in ROUTES for case in OUTSIDE
         # a reader takes normalised times alone
         if not (route == "reader_points" and not isinstance(case[0], float))]


def _told(read, *args):
    """What `read(*args)` returns and the warnings it gives, as (text, kind, file)."""
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always", UserWarning)
        got = read(*args)
    return got, [(str(w.message), w.category, w.filename) for w in told
                 if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("route, time, inside, text", CASES)
def test_a_time_outside_the_range_reads_at_its_end_with_one_notice(capsys, members, route, time,
                                                                   inside, text):
    read = ROUTES[route]
    want, quiet = _told(read, members, inside)
    capsys.readouterr()
    got, told = _told(read, members, time)
    printed = [line for line in capsys.readouterr().out.splitlines()
               if line.startswith("Warning:")]
    assert quiet == []
    np.testing.assert_array_equal(got, want)
    if route == "reader_points":
        text = text.replace("without interpolate=True", "as t_idx")
        assert told == [] and printed == [f"Warning: {text}."]
        return
    # shown at the caller's line, once however many members and tiles read it
    assert told == [(text, UserWarning, __file__)] and printed == []


@pytest.mark.filterwarnings("ignore:time 1.5 lies outside:UserWarning")
def test_every_route_gives_one_answer_outside_the_range(members):
    points = _dataset_points(members, 1.5)
    np.testing.assert_array_equal(_dataset_window(members, 1.5).reshape(-1, C), points)
    np.testing.assert_array_equal(_dataset_read(members, 1.5).reshape(-1, C), points)
    np.testing.assert_allclose(_reader_points(members, 1.5), points, rtol=0, atol=1e-6)
    with _grid(members) as c:  # member a holds every pixel of its own
        np.testing.assert_array_equal(c.query(points=ON_A, time=1.5, interpolate=True), points)


def test_several_times_outside_give_one_line(members):
    got, told = _told(_dataset_points, members, [0.5, 1.5, -1, 0.25])
    want, _ = _told(_dataset_points, members, [0.5, 1.0, 0.0, 0.25])
    np.testing.assert_array_equal(got, want)
    assert [t for t, *_ in told] == [
        f"times 1.5, -1 lie outside {RANGE} and are clamped to its nearer end"]


@pytest.mark.parametrize("time", [1.5, "2099-01-01"])
def test_a_tiled_dataset_reads_past_its_last_segment_at_its_last_frame(tiled_time, time):
    """Two time segments: the last frame is the second segment's last own frame."""
    points = pixel_centres(np.arange(6).repeat(8), np.tile(np.arange(8), 6))
    with klvrkit.open(tiled_time.path, mode="native_cpu") as ds:
        want_points = ds.query(points=points, time=1.0, interpolate=True)
        want_window = ds._extract(t_norm=1.0)
        with pytest.warns(UserWarning, match=r"clamped to its end \(1\.0\)"):
            got_points = ds.query(points=points, time=time, interpolate=True)
        with pytest.warns(UserWarning, match=r"clamped to its end \(1\.0\)"):
            got_window = ds._extract(t_norm=time)
    np.testing.assert_array_equal(got_points, want_points)
    np.testing.assert_array_equal(got_window, want_window)


# ---- dates without interpolation -------------------------------------------------------------

@pytest.mark.parametrize("time, frames", [
    ("2021-07-02", 1),                                 # the day of a frame
    ("2021-12-31T00:00:00+00:00", 2),
    (datetime(2021, 7, 2, tzinfo=timezone.utc), 1),
    (np.datetime64("2021-01-01"), 0),
    (["2021-12-31", 0, "2021-12-31"], [2, 0, 2]),
])
def test_a_date_names_a_frame_in_a_dataset_as_in_a_collection(members, time, frames):
    with klvrkit.open(members["a"], mode="native_cpu") as ds:
        by_date, by_index = ds.query(points=ON_A, time=time), ds.query(points=ON_A, time=frames)
    with _grid(members) as c:
        in_collection = c.query(points=ON_A, time=time)
    np.testing.assert_array_equal(by_date, by_index)
    np.testing.assert_array_equal(in_collection, by_index)


def test_a_date_of_no_frame_is_refused_alike(members):
    text = "timestamp '2021-03-03' is not in the observed time axis"
    with klvrkit.open(members["a"], mode="native_cpu") as ds, \
            pytest.raises(KeyError, match=re.escape(text)):
        ds.query(points=ON_A, time="2021-03-03")
    with _grid(members) as c, pytest.raises(KeyError, match=re.escape(text)):
        c.query(points=ON_A, time="2021-03-03")


# ---- a pixel series --------------------------------------------------------------------------

@pytest.mark.parametrize("rowcol", [5, (1,), (1, 2, 3), (1.5, 2), "ab", None, (True, 1)])
def test_series_names_the_pixel_it_takes(members, rowcol):
    with klvrkit.open(members["a"], mode="native_cpu") as ds:
        np.testing.assert_array_equal(ds.series((np.int64(2), 3)), ds.series([2, 3]))
        with pytest.raises(TypeError, match=re.escape(
                f"rowcol must be one pixel (row, col) of two integers, got {rowcol!r}")):
            ds.series(rowcol)
