"""A collection query tells each notice of a time clamped to the range's ends once, at its
caller, whichever threads read its members; nothing it gathers reaches a read outside it, a
later query or a query on another thread."""

import threading
import warnings
from collections import Counter

import pytest

import klvrkit
from collection_cases import SHAPE, cell_centres, write_members
from klvrkit.dataset.collection import KLVRCollection

T, H, W, C = SHAPE
RANGE = "the time range 2021-01-01T00:00:00Z .. 2021-12-31T00:00:00Z (normalised 0 .. 1)"
PAST_END = f"time 1.5 lies outside {RANGE} and is clamped to its end (1.0)"
BEFORE_START = f"time -0.25 lies outside {RANGE} and is clamped to its start (0.0)"
ON_A = cell_centres(0, 0, W, H)
ON_ALL = cell_centres(0, 0, 20, 12)


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    return write_members(tmp_path_factory.mktemp("members"))


@pytest.fixture
def grid(members):
    with KLVRCollection(mode="native_cpu", workers=3) as c:
        c.add([members["a"], members["b"], members["c"]])
        yield c


def _texts(told):
    return [str(w.message) for w in told if issubclass(w.category, UserWarning)]


@pytest.fixture
def told():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        yield caught


# every route reads its members on worker threads
ROUTES = {
    "points": lambda c, t: c.query(points=ON_ALL, time=[t, 0.5], interpolate=True),
    "points_stream": lambda c, t: list(c.query(points=ON_ALL, time=t, interpolate=True,
                                               stream=True)),
    "window_by_points": lambda c, t: c.query(bbox=c.bounds, time=t, interpolate=True,
                                             resolution=20.0, chunk_shape=(1, 6, 9)),
    "prefetch": lambda c, t: c.prefetch(points=ON_ALL, time=t, interpolate=True),
}


@pytest.mark.parametrize("route", ROUTES)
def test_members_read_on_worker_threads_tell_once_at_the_caller(grid, told, route):
    ROUTES[route](grid, 1.5)
    assert [(str(w.message), w.filename) for w in told] == [(PAST_END, __file__)]


def test_queries_on_threads_at_once_tell_each_its_own(grid, told):
    times = [1.5, -0.25, 0.5] * 3
    start, failures = threading.Barrier(len(times)), []

    def run(t):
        start.wait()
        try:
            for read in ROUTES.values():
                read(grid, t)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in times]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert Counter(_texts(told)) == {PAST_END: 3 * len(ROUTES), BEFORE_START: 3 * len(ROUTES)}


def test_a_read_beside_a_stream_warns_itself_and_a_later_query_is_quiet(members, grid, told):
    with klvrkit.open(members["a"], mode="native_cpu") as alone:
        blocks = grid.query(points=ON_ALL, time=1.5, interpolate=True, stream=True)
        next(blocks)
        alone.query(points=ON_A, time=-0.25, interpolate=True)
        assert _texts(told) == [PAST_END, BEFORE_START]
        blocks.close()
        alone.query(points=ON_A, time=-0.25, interpolate=True)
    grid.query(points=ON_ALL, time=0.5, interpolate=True)
    list(grid.query(bbox=grid.bounds, time=0.5, interpolate=True, stream=True))
    assert _texts(told) == [PAST_END, BEFORE_START, BEFORE_START]
