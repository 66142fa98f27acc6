"""The registry of loaded containers: records built from real containers read in mode
"native_cpu", its failures, and its locking (a stand-in reader that blocks on an event shows
who waits for whom; every wait has a timeout, so a deadlock fails instead of hanging)."""

import contextlib
import copy
import json
import re
import threading
import unittest
import uuid

import numpy as np
import pytest

from band_records import NAMED
from signal_places import read_beside, sweep
from klvrkit import _locks
from klvrkit._locks import locked, new_lock
from klvrkit.server.services import readerhub
from klvrkit.server.services.readerhub import CubeService

WAIT = 5.0
RECORD_KEYS = ["file_path", "height", "width", "n_bands", "n_timestamps", "crs", "bounds",
               "resolution", "band_names", "has_residuals", "has_mask", "timestamps",
               "global_start_date", "global_end_date", "bands"]


@pytest.fixture
def hub():
    hub = CubeService()
    yield hub
    hub.unload_all()


def load(hub, containers, name):
    return hub.load(containers[name][0], mode="native_cpu")


# ---- records on real containers ------------------------------------------------------------

def test_new_registry_is_empty(hub):
    assert hub.loaded_count == 0
    assert hub.unload_all() == 0
    assert not hub.is_loaded("anything")


def test_metadata_record_of_a_real_container(hub, containers):
    file_id = load(hub, containers, "plain")
    case = containers["plain"][1]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        file_id)
    assert str(uuid.UUID(file_id)) == file_id
    record = hub.get_metadata(file_id)
    assert list(record) == RECORD_KEYS
    T, H, W, C = case.shape
    # the reader's load gives no band names, wavelengths or source path
    assert record["file_path"] == "" and record["band_names"] is None
    assert (record["height"], record["width"], record["n_bands"], record["n_timestamps"]) == \
        (H, W, C, T)
    assert record["crs"] == "EPSG:32633"
    assert record["bounds"] == {"left": 500000.0, "bottom": 4200000.0 - 30.0 * H,
                                "right": 500000.0 + 30.0 * W, "top": 4200000.0}
    assert list(record["bounds"]) == ["left", "bottom", "right", "top"]
    assert record["resolution"] == [30.0, 30.0]
    assert record["has_residuals"] is True and record["has_mask"] is True
    assert record["timestamps"] == [
        {"index": k, "datetime": case.meta.time.values[k], "t_norm": pytest.approx(t)}
        for k, t in enumerate(case.t_norms)]
    assert (record["global_start_date"], record["global_end_date"]) == \
        ("2021-01-01T00:00:00Z", "2021-12-31T00:00:00Z")
    assert record["bands"] == [{"index": i, "name": None, "wavelength": None} for i in range(C)]
    text = hub.metadata_json(file_id)
    assert json.loads(text) == record and list(json.loads(text)) == RECORD_KEYS


@pytest.mark.parametrize("name, bounds, resolution, has_mask, has_residuals", [
    ("notransform", None, None, False, True),
    # positive e: "bottom" lies above "top", kept as it is
    ("southup", {"left": 1000.0, "bottom": -380.0, "right": 1200.0, "top": -500.0},
     [20.0, 10.0], True, True),
    ("nomask", {"left": 500000.0, "bottom": 4199640.0, "right": 500300.0, "top": 4200000.0},
     [30.0, 30.0], False, False),
])
def test_transform_mask_and_residual_fields(hub, containers, name, bounds, resolution, has_mask,
                                            has_residuals):
    record = hub.get_metadata(load(hub, containers, name))
    assert record["bounds"] == bounds and record["resolution"] == resolution
    assert (record["has_mask"], record["has_residuals"]) == (has_mask, has_residuals)


def first_chunk(ds):
    """(first chunk entry, its own grid (t0, t1, y0, y1, x0, x1)) of an open dataset."""
    from klvrkit.dataset.dataset import chunk_extent

    first = ds.manifest.chunks[0]
    return first, chunk_extent(first, ds.manifest, ds._meta)


def check_first_chunk_answers(ds, cube, record, series_of):
    """The registry's record and pixel series of a container with halos against
    klvrkit.open: the first chunk's own grid, its mask, and its values where it alone serves
    the dataset (`series_of(row, col)` -> (values (T, B), NoData flags (T,)))."""
    from readback import served_alone

    first, (t0, t1, y0, y1, x0, x1) = first_chunk(ds)
    assert (record["height"], record["width"], record["n_timestamps"]) == \
        (y1 - y0, x1 - x0, t1 - t0)
    assert record["has_mask"] is True and record["has_residuals"] is True
    assert [ts["datetime"] for ts in record["timestamps"]] == ds.timestamps[t0:t1]
    a, b = first.bounds["time"]
    alone = served_alone(ds, first, a)
    cells = list(zip(*np.nonzero(alone)))
    assert np.isnan(cube[a:b, y0:y1, x0:x1, 0][:, alone]).any()
    for row, col in cells:
        values, nodata = series_of(int(row), int(col))
        np.testing.assert_array_equal(nodata, np.isnan(cube[t0:t1, row + y0, col + x0, 0]))
        theirs = ds.series((row + y0, col + x0))[a:b]
        np.testing.assert_allclose(values[a - t0:b - t0], theirs, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("grid", ["space", "time"])
def test_a_tiled_container_with_halos_is_served_as_its_first_chunk_is_stored(hub,
                                                                             halo_containers,
                                                                             grid):
    import klvrkit

    path, cube = halo_containers[grid, True]
    file_id = hub.load(path, mode="native_cpu")

    def series_of(row, col):
        answer = hub.pixel_series(file_id, row, col)
        return np.array([e["values"] for e in answer["series"]]), answer["nan_mask"]

    with klvrkit.open(path, mode="native_cpu") as ds:
        check_first_chunk_answers(ds, cube, hub.get_metadata(file_id), series_of)


@pytest.mark.parametrize("band_indices, columns", [
    (None, [0, 1, 2]),
    ([2, 0, 2], [2, 0, 2]),
    ([-1], [2]),
    ([], []),
])
def test_pixel_series_values_bands_and_mask(hub, containers, band_indices, columns):
    file_id = load(hub, containers, "plain")
    case = containers["plain"][1]
    row, col = 7, 3
    record = hub.pixel_series(file_id, row, col, band_indices=band_indices)
    assert list(record) == ["series", "bands", "nan_mask"]
    expected = np.stack([case.physical([row], [col], t, residual_frame=k)[0]
                         for k, t in enumerate(case.t_norms)])[:, columns]
    got = np.array([entry["values"] for entry in record["series"]]).reshape(expected.shape)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)
    meta = hub.get_metadata(file_id)
    assert [(e["t"], e["t_index"]) for e in record["series"]] == \
        [(ts["datetime"], ts["index"]) for ts in meta["timestamps"]]
    assert record["bands"] == [meta["bands"][i] for i in columns]
    assert record["nan_mask"] == case.nodata[:, row, col].tolist()


def test_static_mask_gives_one_flag_per_time(hub, containers):
    file_id = load(hub, containers, "southup")
    case = containers["southup"][1]
    row, col = np.argwhere(case.nodata[0])[0]
    record = hub.pixel_series(file_id, int(row), int(col))
    assert record["nan_mask"] == [True] * case.shape[0]
    assert all(np.isnan(e["values"]).all() for e in record["series"])


@pytest.mark.parametrize("name, apply_mask", [("plain", False), ("nomask", True)])
def test_no_nan_mask_without_masking(hub, containers, name, apply_mask):
    file_id = load(hub, containers, name)
    case = containers[name][1]
    record = hub.pixel_series(file_id, 7, 3, apply_mask=apply_mask)
    assert list(record) == ["series", "bands"]
    expected = np.stack([case.physical([7], [3], t, residual_frame=k, mask=False)[0]
                         for k, t in enumerate(case.t_norms)])
    got = np.array([e["values"] for e in record["series"]])
    assert not np.isnan(got).any()
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


def wire_record(text: bytes) -> dict:
    """The JSON answer read back, refusing NaN and Infinity (not JSON), its values as float32
    with null as NaN."""
    def refuse(name):
        raise ValueError(f"not JSON: {name}")
    record = json.loads(text, parse_constant=refuse)
    for entry in record["series"]:
        entry["values"] = np.array([np.nan if v is None else v for v in entry["values"]],
                                   np.float64).astype(np.float32)
    return record


def as_float32(record: dict) -> dict:
    """The record as the wire carries it: float32 values, infinities as NaN (both null)."""
    def wired(values):
        values = np.float32(values)
        return np.where(np.isfinite(values), values, np.float32(np.nan))
    return dict(record, series=[dict(e, values=wired(e["values"])) for e in record["series"]])


@pytest.mark.parametrize("name, kwargs", [
    ("plain", {}),                                   # per-frame mask: NaN at NoData times
    ("plain", {"band_indices": [2, 0]}),
    ("plain", {"band_indices": []}),
    ("plain", {"apply_mask": False}),
    ("southup", {}),                                 # static mask
    ("nomask", {}),
])
def test_series_json_is_the_record(hub, containers, name, kwargs):
    file_id = load(hub, containers, name)
    for row, col in [(7, 3), (0, 0), (11, 9)]:
        record = hub.pixel_series(file_id, row, col, **kwargs)
        text = hub.pixel_series_json(file_id, row, col, **kwargs)
        got = wire_record(text)
        assert list(got) == list(record)
        np.testing.assert_equal(got, as_float32(record))
        values = np.array([e["values"] for e in record["series"]])
        series_text = text.split(b'],"bands":')[0]
        assert (b"null" in series_text) == bool(np.isnan(values).any())


def test_series_json_nulls_and_timestamps(hub, stand_in, monkeypatch):
    # five rows from the reader, four timestamps: entries stop with the timestamps
    stand_in.SPECS["a"] = {"meta": meta(T=5, t_norms=[0.0, 0.25, 0.5, 0.75],
                                        timestamps=['2020-01-01 "a"', "b", "c", "d", "e"])}
    values = np.array([[np.inf, -np.inf], [np.nan, 1e-45], [-0.0, 3.0], [0.1, 2.0], [5, 6]],
                      np.float32)
    monkeypatch.setattr(stand_in, "reconstruct_pixel_series", lambda self, *a, **k: values)
    file_id = hub.load("a")
    text = hub.pixel_series_json(file_id, 1, 1)
    assert text.startswith(b'{"series":[{"t":"2020-01-01 \\"a\\"","t_index":0,'
                           b'"values":[null,null]},{"t":"b","t_index":1,"values":[null,1e-45]}')
    got = wire_record(text)
    assert [e["t"] for e in got["series"]] == ['2020-01-01 "a"', "b", "c", "d"]
    np.testing.assert_equal(got, as_float32(hub.pixel_series(file_id, 1, 1)))


def test_answers_are_copies_of_the_registered_bands(hub, containers):
    file_id = load(hub, containers, "plain")
    before = copy.deepcopy(hub.get_metadata(file_id))
    record = hub.pixel_series(file_id, 0, 0, band_indices=[1])
    record["bands"][0]["name"] = "edited"
    assert hub.get_metadata(file_id) == before


@pytest.mark.parametrize("band_indices, error, message", [
    ([3], IndexError, "band 3 is out of range: the container has 3 bands, numbered 0 to 2 "
                      "(or -3 to -1 counting from the last)"),
    ([0, -4, 7], IndexError, "band -4 is out of range: the container has 3 bands"),
    ([1.0], TypeError, "band_indices must hold integers, got float 1.0"),
])
def test_band_index_out_of_range(hub, containers, band_indices, error, message):
    file_id = load(hub, containers, "plain")
    for call in (hub.pixel_series, hub.pixel_series_json):
        with pytest.raises(error) as info:
            call(file_id, 0, 0, band_indices=band_indices)
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("key", list(NAMED), ids="-".join)
def test_records_name_no_band_whatever_the_container_names(hub, named_containers, key):
    import klvrkit

    path = named_containers[key]
    names = NAMED[key][1]
    record = hub.get_metadata(hub.load(path, mode="native_cpu"))
    # the dataset layer names the bands from the container's own record
    with klvrkit.open(path, mode="native_cpu") as ds:
        assert ds.band_names == names
    assert record["band_names"] is None
    assert record["bands"] == [{"index": i, "name": None, "wavelength": None}
                               for i in range(len(names))]


def test_same_path_twice_gives_independent_entries(hub, containers):
    first, second = load(hub, containers, "plain"), load(hub, containers, "plain")
    assert first != second and hub.loaded_count == 2
    assert hub.get_reader(first) is not hub.get_reader(second)
    expected = hub.pixel_series(first, 2, 2)
    assert hub.unload(first) is True
    np.testing.assert_equal(hub.pixel_series(second, 2, 2), expected)
    assert hub.loaded_count == 1


def test_unloaded_identifier_is_gone_everywhere(hub, containers):
    file_id = load(hub, containers, "nomask")
    reader = hub.get_reader(file_id)
    assert hub.unload(file_id) is True
    assert reader.model is None and reader.dataset_meta is None  # reset
    assert hub.unload(file_id) is False
    assert hub.unload("unknown") is False
    assert not hub.is_loaded(file_id)
    for call in (hub.get_metadata, hub.get_reader, lambda i: hub.pixel_series(i, 0, 0),
                 hub.metadata_json, lambda i: hub.pixel_series_json(i, 0, 0)):
        with pytest.raises(KeyError) as info:
            call(file_id)
        assert info.value.args == (file_id,)
    with pytest.raises(KeyError):
        with hub.use_reader(file_id):
            pass


def test_unload_all_counts_and_empties(hub, containers):
    ids = [load(hub, containers, n) for n in ("plain", "nomask", "notransform")]
    assert hub.unload_all() == 3
    assert hub.loaded_count == 0 and not any(hub.is_loaded(i) for i in ids)


def test_the_two_maps_are_the_registrys_own(hub, containers):
    readers, metadata = hub._readers, hub._metadata
    assert type(readers) is dict and type(metadata) is dict
    first, second = load(hub, containers, "plain"), load(hub, containers, "nomask")
    assert hub._readers is readers and hub._metadata is metadata
    assert list(readers) == list(metadata) == [first, second]
    assert readers[first] is hub.get_reader(first) and metadata[first] is hub.get_metadata(first)
    assert hub.unload(first) is True
    assert list(readers) == list(metadata) == [second]


@pytest.mark.parametrize("path, mode, error, message", [
    ("plain", "gpu", ValueError,
     "Invalid mode 'gpu'. Choose from: native_wgpu, native_cpu, native_cuda, tcnn_cuda"),
    ("missing.klvr", "native_cpu", FileNotFoundError, "Model file not found: "),
])
def test_load_errors_pass_through_and_register_nothing(hub, containers, path, mode, error,
                                                       message):
    path = containers[path][0] if path in containers else path
    with pytest.raises(error) as info:
        hub.load(path, mode=mode)
    assert str(info.value).startswith(message)
    assert hub.loaded_count == 0


@pytest.mark.parametrize("call, argument", [
    (lambda h: h.load(b"x.klvr"), "file_path"),
    (lambda h: h.load("x.klvr", mode=None), "mode"),
    (lambda h: h.is_loaded(1), "file_id"),
    (lambda h: h.get_metadata(None), "file_id"),
    (lambda h: h.metadata_json(None), "file_id"),
    (lambda h: h.get_reader(b"id"), "file_id"),
    (lambda h: h.unload(7), "file_id"),
    (lambda h: h.pixel_series(1, 0, 0), "file_id"),
    (lambda h: h.pixel_series("id", "0", 0), "row"),
    (lambda h: h.pixel_series("id", 0, None), "col"),
    (lambda h: h.pixel_series("id", 0, 0, band_indices=(0,)), "band_indices"),
])
def test_arguments_of_the_wrong_kind(hub, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(hub)


# ---- records through a stand-in reader -----------------------------------------------------

class StandIn:
    """A reader double: `load` takes its `dataset_meta` and `model_config` from `SPECS`; a
    query blocks on `gate` when one is set, and every query records how many ran at once and
    whether it ran on a reset reader. As a real reader's, its reset takes its `_lock`."""

    SPECS: dict = {}
    made: list = []

    def __init__(self, mode="native_wgpu"):
        self.mode = mode
        self.dataset_meta = self.model_config = self.mask_vol = None
        self.has_residuals = False
        self.gate = None
        self.entered = threading.Event()
        self.reset_called = threading.Event()
        self.running = 0
        self.most_running = 0
        self.used_after_reset = False
        self._count_lock = threading.Lock()
        self._lock = new_lock()
        StandIn.made.append(self)

    def load(self, path):
        spec = self.SPECS[path]
        if "load_gate" in spec:
            spec["load_entered"].set()
            assert spec["load_gate"].wait(WAIT), "load gate never opened"
        self.dataset_meta = copy.deepcopy(spec["meta"])
        self.model_config = copy.deepcopy(spec.get("config", {"n_bands": 2}))

    def reconstruct_pixel_series(self, row, col, apply_mask=True, add_residuals=True):
        with self._count_lock:
            self.running += 1
            self.most_running = max(self.most_running, self.running)
            self.used_after_reset |= self.reset_called.is_set()
        try:
            self.entered.set()
            if self.gate is not None:
                assert self.gate.wait(WAIT), "query gate never opened"
            if "t_norms" not in self.dataset_meta:
                raise KeyError("t_norms")
            T = self.dataset_meta["shape"][0]
            return np.full((T, self.dataset_meta["shape"][3]), float(row), np.float32)
        finally:
            with self._count_lock:
                self.running -= 1

    def get_pixel_mask_series(self, row, col):
        return np.zeros(self.dataset_meta["shape"][0], bool)

    @locked
    def reset(self):
        self.reset_called.set()
        self.dataset_meta = None


def meta(T=3, **extra):
    out = {"shape": [T, 4, 5, 2], "timestamps": [f"2020-01-0{k + 1}" for k in range(T)],
           "t_norms": [k / max(T - 1, 1) for k in range(T)]}
    out.update(extra)
    return out


@pytest.fixture
def stand_in(monkeypatch):
    monkeypatch.setattr(readerhub, "KLVRReader", StandIn)
    monkeypatch.setattr(StandIn, "SPECS", {})
    monkeypatch.setattr(StandIn, "made", [])
    return StandIn


@pytest.mark.parametrize("spec, n_bands, n_timestamps", [
    ({"meta": meta(), "config": {}}, 1, 3),                              # no "n_bands"
    ({"meta": meta(T=5, t_norms=[0.0, 0.25, 0.5, 0.75])}, 2, 4),         # 5 times, 4 t_norms
    ({"meta": {k: v for k, v in meta().items() if k != "t_norms"}}, 2, 0),
])
def test_record_fields_from_the_reader(hub, stand_in, spec, n_bands, n_timestamps):
    stand_in.SPECS["a"] = spec
    file_id = hub.load("a")
    record = hub.get_metadata(file_id)
    assert len(record["bands"]) == n_bands and len(record["timestamps"]) == n_timestamps
    if n_timestamps:
        series = hub.pixel_series(file_id, 1, 1)["series"]
        assert len(series) == n_timestamps
    else:
        with pytest.raises(KeyError, match="t_norms"):   # the reader's own error
            hub.pixel_series(file_id, 1, 1)


def test_names_and_wavelengths_only_where_the_lists_reach(hub, stand_in):
    stand_in.SPECS["a"] = {"meta": meta(band_names=["red"], band_wavelengths=[],
                                        source_path="/data/a.tif", crs="EPSG:4326"),
                           "config": {"n_bands": 2}}
    record = hub.get_metadata(hub.load("a"))
    assert record["bands"] == [{"index": 0, "name": "red", "wavelength": None},
                               {"index": 1, "name": None, "wavelength": None}]
    assert record["file_path"] == "/data/a.tif" and record["band_names"] == ["red"]
    assert record["timestamps"][1] == {"index": 1, "datetime": "2020-01-02", "t_norm": 0.5}


def test_meta_without_shape_registers_nothing(hub, stand_in):
    stand_in.SPECS["a"] = {"meta": {"timestamps": []}}
    with pytest.raises(KeyError, match="shape"):
        hub.load("a")
    assert hub.loaded_count == 0


# ---- locking -------------------------------------------------------------------------------

def start(fn, *args):
    """Run `fn(*args)` on a thread; a dict that receives "result" or "error"."""
    out = {}

    def run():
        try:
            out["result"] = fn(*args)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    out["thread"] = threading.Thread(target=run, daemon=True)
    out["thread"].start()
    return out


def finish(job):
    job["thread"].join(WAIT)
    assert not job["thread"].is_alive(), "call did not end"
    return job


@pytest.fixture
def two_blocking(hub, stand_in):
    stand_in.SPECS.update({"a": {"meta": meta()}, "b": {"meta": meta()}})
    ids = hub.load("a"), hub.load("b")
    readers = [hub.get_reader(i) for i in ids]
    for r in readers:
        r.gate = threading.Event()
    yield hub, ids, readers
    for r in readers:
        r.gate.set()


def test_a_running_query_holds_up_no_other_identifier(two_blocking):
    hub, (a, b), (ra, rb) = two_blocking
    job = start(hub.pixel_series, a, 1, 1)
    assert ra.entered.wait(WAIT)
    # the registry lock is free while A's reader works
    assert hub.is_loaded(a) and hub.get_metadata(a)["height"] == 4 and hub.loaded_count == 2
    rb.gate.set()
    assert hub.pixel_series(b, 2, 2)["series"][0]["values"] == [2.0, 2.0]
    assert "result" not in job
    ra.gate.set()
    assert finish(job)["result"]["series"][0]["values"] == [1.0, 1.0]


def test_series_json_without_waiting_gives_way_to_a_running_use(two_blocking):
    hub, (a, b), (ra, rb) = two_blocking
    job = start(hub.pixel_series, a, 1, 1)
    assert ra.entered.wait(WAIT)
    assert finish(start(hub.pixel_series_json, a, 2, 2, None, True, False))["result"] is None
    rb.gate.set()
    assert b'"values":[2.0,2.0]' in hub.pixel_series_json(b, 2, 2, wait=False)
    ra.gate.set()
    finish(job)
    assert ra.most_running == 1
    assert b'"values":[2.0,2.0]' in hub.pixel_series_json(a, 2, 2, wait=False)
    with pytest.raises(KeyError, match="gone"):
        hub.pixel_series_json("gone", 0, 0, wait=False)


def test_queries_of_one_identifier_run_one_at_a_time(two_blocking):
    hub, (a, _), (ra, _) = two_blocking
    jobs = [start(hub.pixel_series, a, r, 0) for r in range(4)]
    assert ra.entered.wait(WAIT)
    ra.gate.set()
    for job in jobs:
        assert "result" in finish(job)
    assert ra.most_running == 1


def test_unload_waits_for_the_running_query_then_resets(two_blocking):
    hub, (a, b), (ra, _) = two_blocking
    query = start(hub.pixel_series, a, 3, 0)
    assert ra.entered.wait(WAIT)
    unload = start(hub.unload, a)
    # the entry leaves the maps at once; the reset waits for the query
    for _ in range(500):
        if not hub.is_loaded(a):
            break
        threading.Event().wait(0.002)
    assert not hub.is_loaded(a) and hub.is_loaded(b)
    assert not ra.reset_called.wait(0.05)
    ra.gate.set()
    assert finish(query)["result"]["series"][0]["values"] == [3.0, 3.0]
    assert finish(unload)["result"] is True
    assert ra.reset_called.is_set() and not ra.used_after_reset


def test_query_waiting_behind_an_unload_reports_key_error(two_blocking):
    hub, (a, _), (ra, _) = two_blocking
    first = start(hub.pixel_series, a, 1, 0)
    assert ra.entered.wait(WAIT)
    waiting = start(hub.pixel_series, a, 2, 0)        # queued on the entry lock
    unload = start(hub.unload, a)
    threading.Event().wait(0.05)
    ra.gate.set()
    assert "result" in finish(first)
    assert finish(unload)["result"] is True
    error = finish(waiting).get("error")
    assert isinstance(error, KeyError) and error.args == (a,)
    assert not ra.used_after_reset


def test_use_reader_holds_off_queries_and_unload(two_blocking):
    hub, (a, _), (ra, _) = two_blocking
    ra.gate.set()
    with hub.use_reader(a) as reader:
        assert reader is ra
        query = start(hub.pixel_series, a, 1, 0)
        unload = start(hub.unload, a)
        threading.Event().wait(0.05)
        assert not ra.entered.is_set() and not ra.reset_called.is_set()
    assert finish(unload)["result"] is True
    finish(query)
    assert ra.reset_called.is_set() and not ra.used_after_reset


def test_unload_of_a_real_reader_waits_for_its_use(hub, containers):
    """The registry keeps no lock of an entry's own: the reader's reset waits on the lock
    that a use holds."""
    file_id = hub.load(containers["nomask"][0], mode="native_cpu")
    with hub.use_reader(file_id) as reader:
        unload = start(hub.unload, file_id)
        unload["thread"].join(0.05)
        assert unload["thread"].is_alive() and reader.model is not None
    assert finish(unload)["result"] is True and reader.model is None


def _in_a_with_block(cm, body):
    with cm as reader:
        body(reader)


def _in_an_exit_stack(cm, body):
    with contextlib.ExitStack() as stack:
        body(stack.enter_context(cm))


def _in_a_test_case(cm, body):
    case = unittest.TestCase()
    try:
        body(case.enterContext(cm))
    finally:
        assert case.doCleanups(), "a cleanup failed"


def _through_its_type(cm, body):
    reader = type(cm).__enter__(cm)
    try:
        body(reader)
    except BaseException as e:
        type(cm).__exit__(cm, type(e), e, e.__traceback__)
        raise
    type(cm).__exit__(cm, None, None, None)


# Each way Python enters and leaves a context manager holds the reader while inside and lets
# it go after, also when the body raises.
@pytest.mark.parametrize("raising", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("way", [_in_a_with_block, _in_an_exit_stack, _in_a_test_case,
                                 _through_its_type],
                         ids=["with", "exit-stack", "enter-context", "type-methods"])
def test_use_reader_is_held_and_let_go_wherever_a_context_manager_is_taken(hub, containers,
                                                                            way, raising):
    file_id = load(hub, containers, "plain")
    want = hub.pixel_series_json(file_id, 1, 2)

    def beside():
        return read_beside(lambda: hub.pixel_series_json(file_id, 1, 2, wait=False))

    def body(reader):
        assert reader is hub.get_reader(file_id)
        assert beside() is None, "not held inside"
        if raising:
            raise ValueError("in the body")

    with pytest.raises(ValueError, match="in the body") if raising else contextlib.nullcontext():
        way(hub.use_reader(file_id), body)
    assert beside() == want
    assert read_beside(lambda: hub.unload(file_id)) is True
    assert not hub.is_loaded(file_id)


def test_a_slow_load_holds_up_no_lookup(hub, stand_in):
    gate, entered = threading.Event(), threading.Event()
    stand_in.SPECS.update({"slow": {"meta": meta(), "load_gate": gate, "load_entered": entered},
                           "b": {"meta": meta()}})
    job = start(hub.load, "slow")
    try:
        assert entered.wait(WAIT)
        b = hub.load("b")
        assert hub.loaded_count == 1 and hub.pixel_series(b, 0, 0)["series"]
    finally:
        gate.set()
    assert hub.is_loaded(finish(job)["result"])


def test_concurrent_load_query_and_unload_on_real_containers(hub, containers):
    path = containers["nomask"][0]
    errors = []

    def worker(seed):
        rng = np.random.default_rng(seed)
        try:
            for _ in range(4):
                file_id = hub.load(path, mode="native_cpu")
                for _ in range(3):
                    # another thread's unload_all may remove the entry at any moment
                    try:
                        record = hub.pixel_series(file_id, int(rng.integers(12)),
                                                  int(rng.integers(10)))
                    except KeyError as e:
                        assert e.args == (file_id,)
                        continue
                    assert len(record["series"]) == 5
                    assert not np.isnan([e["values"] for e in record["series"]]).any()
                if rng.random() < 0.3:
                    hub.unload_all()
                else:
                    hub.unload(file_id)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,), daemon=True) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    hub.unload_all()
    assert hub.loaded_count == 0


# ---- interrupts ----------------------------------------------------------------------------

def _in_a_use(hub, file_id):
    with hub.use_reader(file_id) as reader:
        return reader.reconstruct_pixel_series(1, 2, add_residuals=True)


# A KeyboardInterrupt wherever a signal's handler can run in the registry's machinery, as a
# Ctrl-C raises it, with its traceback kept: the reader's lock is let go as the call unwinds,
# so another thread's query of the identifier answers at once, and its unload goes through.
@pytest.mark.parametrize("call", [
    lambda hub, i: hub.pixel_series_json(i, 1, 2),
    lambda hub, i: hub.pixel_series_json(i, 1, 2, wait=False),
    lambda hub, i: hub.pixel_series(i, 1, 2, band_indices=[0]),
    _in_a_use,
], ids=["series-json", "series-json-no-wait", "series", "use-reader"])
def test_an_interrupt_anywhere_in_a_use_lets_the_reader_go(hub, containers, call):
    file_id = load(hub, containers, "plain")
    reader = hub.get_reader(file_id)
    want = hub.pixel_series_json(file_id, 1, 2)

    def check(where):
        assert not reader._lock._is_owned(), f"held after an interrupt {where}"
        got = read_beside(lambda: hub.pixel_series_json(file_id, 1, 2, wait=False))
        assert got == want, f"in use after an interrupt {where}"

    machinery = {module.__file__ for module in (readerhub, _locks, contextlib)}
    interrupted, places = sweep(lambda: call(hub, file_id), machinery, check)
    assert places > 10 and interrupted == places
    assert read_beside(lambda: hub.unload(file_id)) is True


# An interrupt anywhere in an unload leaves the identifier in every map or in none, and every
# lookup agrees with the maps.
def test_an_interrupt_anywhere_in_an_unload_leaves_the_entry_whole_or_gone(hub, containers):
    ids = []

    def check(where):
        file_id = ids[-1]
        held = [file_id in m for m in (hub._readers, hub._metadata, hub._served)]
        assert held in ([True] * 3, [False] * 3), f"maps {held} after an interrupt {where}"
        assert hub.is_loaded(file_id) is held[0], f"after an interrupt {where}"
        if held[0]:
            assert json.loads(hub.metadata_json(file_id)) == hub.get_metadata(file_id)
        else:
            for lookup in (hub.get_metadata, hub.metadata_json):
                with pytest.raises(KeyError):
                    lookup(file_id)

    machinery = {module.__file__ for module in (readerhub, _locks, contextlib)}
    interrupted, places = sweep(lambda: hub.unload(ids[-1]), machinery, check,
                                prepare=lambda: ids.append(load(hub, containers, "plain")))
    assert places > 3 and interrupted == places
