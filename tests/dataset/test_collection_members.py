"""Collection membership: admission of files, folders and patterns with the grid checks, the
member index, removal, the properties, the summary and the bounded set of open datasets."""

import json
import os
import shutil
from datetime import date, datetime, timedelta, timezone
from pathlib import Path

import numpy as np
import pytest

from collection_cases import CRS, RecordingPool, StandInDataset, write_members
from klvrkit.dataset import collection as col
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.exceptions import CoordinateError
from klvrkit.format import Affine, BandInfo, Meta, TimeInfo
from klvrkit.format.container import file_identity


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    return write_members(tmp_path_factory.mktemp("members"))


@pytest.fixture
def stand_ins(monkeypatch):
    StandInDataset.opened = []
    monkeypatch.setattr(col, "KLVRDataset", StandInDataset)
    return StandInDataset.opened


def _consistent(c):
    """Lookup and box rows mirror the member list."""
    roster = c._roster
    assert [m.id for m in roster.members] == sorted(m.id for m in roster.members)
    assert roster.boxes.shape == (len(roster.members), 4)
    assert np.array_equal(roster.boxes, np.array([m.bbox for m in roster.members]).reshape(-1, 4))
    assert set(roster.by_path_key) == {c._path_key(m.href) for m in roster.members}


# ---- admission ---------------------------------------------------------------------------

def test_add_file_folder_pattern_and_list(members, tmp_path):
    c = KLVRCollection()
    assert c.add(members["b"]) == 1
    assert c.add([Path(members["a"]), members["c"]]) == 2
    assert [m["id"] for m in c.members] == ["a", "b", "c"]
    a = c.members[0]
    assert a["href"] == os.path.realpath(members["a"])
    assert a["bbox"] == [500000.0, 4199760.0, 500300.0, 4200000.0]
    assert a["shape"] == [3, 8, 10, 2]
    status = os.stat(members["a"])
    assert (a["size_bytes"], a["modified_ns"]) == (status.st_size, status.st_mtime_ns)
    assert (c.crs, c.resolution, c.band_names) == (CRS, (30.0, 30.0), ["b0", "b1"])
    assert len(c.timestamps) == 3

    folder = tmp_path / "grid"
    (folder / "deeper").mkdir(parents=True)
    for name in ("a", "b"):
        shutil.copy(members[name], folder / f"{name}.klvr")
    shutil.copy(members["c"], folder / "deeper" / "c.klvr")
    (folder / "notes.txt").write_text("not a container")
    by_folder = KLVRCollection()
    assert by_folder.add(folder) == 2
    by_pattern = KLVRCollection()
    assert by_pattern.add(str(folder / "**" / "*.klvr")) == 1  # ** is one level
    assert by_pattern.members[0]["id"] == "c"


def test_hidden_names_come_from_folders_not_patterns(members, tmp_path):
    shutil.copy(members["a"], tmp_path / ".hidden.klvr")
    shutil.copy(members["b"], tmp_path / "b.klvr")
    by_folder, by_pattern = KLVRCollection(), KLVRCollection()
    assert by_folder.add(tmp_path) == 2
    assert by_pattern.add(str(tmp_path / "*.klvr")) == 1
    assert by_pattern.add(str(tmp_path / ".*.klvr")) == 1
    assert [m["id"] for m in by_pattern.members] == [".hidden", "b"]


def test_folder_named_like_a_container_is_searched(members, tmp_path):
    folder = tmp_path / "set.klvr"
    folder.mkdir()
    shutil.copy(members["a"], folder / "a.klvr")
    c = KLVRCollection()
    assert c.add(folder) == 1
    (folder / "inner.klvr").mkdir()
    with pytest.raises(FileNotFoundError) as e:
        KLVRCollection().add(folder)
    assert e.value.args[0] == os.path.realpath(folder / "inner.klvr")


def test_suffix_case_links_and_duplicates(members, tmp_path):
    upper = tmp_path / "UP.KLVR"
    shutil.copy(members["a"], upper)
    link = tmp_path / "alias.klvr"
    link.symlink_to(members["b"])
    odd = tmp_path / "target.bin"
    shutil.copy(members["c"], odd)
    (tmp_path / "odd.klvr").symlink_to(odd)
    (tmp_path / "skip.bin").symlink_to(members["a"])
    c = KLVRCollection()
    count = c.add([upper, str(tmp_path / "." / "UP.KLVR"), link, members["b"],
                   tmp_path / "odd.klvr", tmp_path / "skip.bin"])
    assert count == 3
    assert [m["id"] for m in c.members] == ["UP", "b", "target"]
    assert c.members[1]["href"] == os.path.realpath(members["b"])


@pytest.mark.parametrize("arg, message", [
    ("notes.txt", "no .klvr files matched 'notes.txt'"),
    (["x.txt", "y.tif"], "no .klvr files matched ['x.txt', 'y.tif']"),
    ("nothing*.klvr", "no .klvr files matched 'nothing*.klvr'"),
])
def test_nothing_matched(tmp_path, monkeypatch, arg, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as e:
        KLVRCollection().add(arg)
    assert e.value.args[0] == message


def test_missing_container_names_its_resolved_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as e:
        KLVRCollection().add("gone.klvr")
    assert e.value.args[0] == str(tmp_path.resolve() / "gone.klvr")


def test_add_refuses_non_path_items():
    with pytest.raises(TypeError):
        KLVRCollection().add([3])


@pytest.mark.parametrize("name, kind, message", [
    ("other_crs", ValueError, ": CRS 'EPSG:32634' does not match collection CRS 'EPSG:32633'"),
    ("other_res", ValueError, ": resolution (20.0, 20.0) does not match (30.0, 30.0)"),
    ("other_bands", ValueError, ": band names do not match the collection"),
    ("other_time", ValueError, ": time axis does not match the collection"),
    ("rotated", CoordinateError, ": rotated transforms are not supported in collections"),
    ("no_transform", CoordinateError, "collection members must contain a geospatial transform"),
])
def test_grid_checks(members, name, kind, message):
    c = KLVRCollection()
    c.add(members["a"])
    with pytest.raises(kind) as e:
        c.add(members[name])
    expected = message if name == "no_transform" else os.path.realpath(members[name]) + message
    assert e.value.args[0] == expected
    assert [m["id"] for m in c.members] == ["a"]


def test_rotated_file_refused_even_first(members):
    with pytest.raises(CoordinateError):
        KLVRCollection().add(members["rotated"])


def _meta(a=30.0, b=0.0, e=-30.0, names=("b0", "b1"), times=None, crs=CRS, scale=1.0):
    return Meta(shape=[1, 4, 4, len(names)], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo(n, scale_factor=scale) for n in names], crs=crs,
                transform=Affine(a, b, 0.0, 0.0, e, 0.0),
                time=None if times is None else TimeInfo(values=list(times)))


@pytest.mark.parametrize("meta, accepted", [
    (_meta(b=1e-12), True),
    (_meta(b=2e-12), False),
    (_meta(b=float("nan")), False),
    (_meta(e=30.0), True),
    (_meta(a=30.0 + 1e-11), False),
    (_meta(names=("b1", "b0")), False),
    (_meta(scale=0.5), True),
    (_meta(times=["2021-01-01"]), False),
    (_meta(crs=None), False),
])
def test_accept_metadata_tolerances(meta, accepted):
    c = KLVRCollection()
    c._accept_metadata(_meta(), "/first.klvr")
    c._roster = col._Roster.of([col._Member("first", "/first.klvr", [0, 0, 1, 1], [1], 0, 0)])
    if accepted:
        c._accept_metadata(meta, "/x.klvr")
    else:
        with pytest.raises((ValueError, CoordinateError)):
            c._accept_metadata(meta, "/x.klvr")


def test_first_member_fixes_the_axes_and_no_time_matches_no_time():
    c = KLVRCollection()
    c._accept_metadata(_meta(), "/first.klvr")
    assert (c._crs, c._resolution, c._timestamps) == (CRS, (30.0, 30.0), [])
    assert c._bands[0] == {"name": "b0", "scale_factor": 1.0, "add_offset": 0.0}


def test_collection_with_members_but_no_resolution_refuses_all():
    c = KLVRCollection()
    c._crs = CRS
    c._bands = [{"name": "b0"}, {"name": "b1"}]
    c._roster = col._Roster.of([col._Member("first", "/first.klvr", [0, 0, 1, 1], [1], 0, 0)])
    with pytest.raises(ValueError) as e:
        c._accept_metadata(_meta(), "/x.klvr")
    assert e.value.args[0] == "/x.klvr: resolution (30.0, 30.0) does not match None"


def test_same_crs():
    rasterio = pytest.importorskip("rasterio")
    wkt = rasterio.crs.CRS.from_epsg(4326).to_wkt()
    same = KLVRCollection._same_crs
    assert same("EPSG:4326", wkt) and same(None, None) and same("x", "x")
    assert not same(None, "EPSG:4326") and not same("EPSG:4326", None)
    assert not same("EPSG:4326", "EPSG:32633") and not same("not a crs", "EPSG:4326")
    with pytest.raises(TypeError):
        same(4326, "EPSG:4326")


def test_refresh_and_duplicate_ids(members, tmp_path):
    c = KLVRCollection()
    c.add([members["a"], members["b"]])
    assert c.add(members["a"]) == 1
    assert [m["id"] for m in c.members] == ["a", "b"]
    twin = tmp_path / "a.klvr"
    shutil.copy(members["a"], twin)
    with pytest.raises(ValueError) as e:
        c.add(twin)
    assert e.value.args[0] == "duplicate member id 'a'; rename one file or remove the old member"
    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(members["c"], other / "A.klvr")
    assert c.add(other / "A.klvr") == 1  # ids are compared exactly
    assert [m["id"] for m in c.members] == ["A", "a", "b"]


def test_failing_add_keeps_the_index_in_line(members, tmp_path):
    folder = tmp_path / "mixed"
    folder.mkdir()
    for name in ("a", "b", "other_crs", "c"):
        shutil.copy(members[name], folder / f"{name}.klvr")
    c = KLVRCollection()
    with pytest.raises(ValueError, match="CRS"):
        c.add(folder)  # sorted: a, b, c, other_crs
    assert [m["id"] for m in c.members] == ["a", "b", "c"]
    _consistent(c)
    assert c.bounds == (500000.0, 4199640.0, 500600.0, 4200000.0)
    assert c.remove(str(folder / "b.klvr"))
    _consistent(c)


# ---- index, keys and removal -----------------------------------------------------------------

def test_index_order_and_empty_index():
    c = KLVRCollection()
    assert c._roster.boxes.shape == (0, 4) and c._roster.by_path_key == {}
    c._roster = col._Roster.of(
        col._Member(name, f"/m/{name}.klvr", box, [1], 0, 0)
        for name, box in (("b", [1, 1, 2, 2]), ("a", [0, 0, 1, 1]), ("c", [2, 2, 3, 3])))
    assert [m.id for m in c._roster.members] == ["a", "b", "c"]
    assert c._roster.boxes.tolist() == [[0, 0, 1, 1], [1, 1, 2, 2], [2, 2, 3, 3]]
    assert c._roster.boxes.dtype == np.float64
    _consistent(c)


def test_path_key_is_lexical_and_shared_with_the_pool(tmp_path, monkeypatch):
    link = tmp_path / "link.klvr"
    link.symlink_to(tmp_path / "target.klvr")
    monkeypatch.chdir(tmp_path)
    assert KLVRCollection._path_key(link) == str(link)
    assert KLVRCollection._path_key("sub/../x.klvr/") == str(tmp_path / "x.klvr")
    from klvrkit.dataset.cache import path_key
    assert KLVRCollection._path_key("a//b.klvr") == path_key("a//b.klvr")


@pytest.mark.parametrize("value, key", [
    (datetime(2021, 5, 1, 12, tzinfo=timezone.utc), "2021-05-01T12:00:00Z"),
    (datetime(2021, 5, 1, 12, tzinfo=timezone(timedelta(hours=2))), "2021-05-01T12:00:00+02:00"),
    (datetime(2021, 5, 1, 12), "2021-05-01T12:00:00"),
    (datetime(2021, 5, 1, 12, 0, 0, 5, tzinfo=timezone.utc), "2021-05-01T12:00:00.000005Z"),
    ("2021-05-01 anything", "2021-05-01 anything"),
    (date(2021, 5, 1), "2021-05-01"),
    (7, "7"),
])
def test_time_key(value, key):
    assert col._time_key(value) == key


def _three(tmp_path):
    c = KLVRCollection()
    c._reader_pool = RecordingPool()
    c._roster = col._Roster.of(
        col._Member(name, str(tmp_path / f"{name}.klvr"), box, [1], 0, 0)
        for name, box in (("a", [0, 0, 10, 10]), ("b", [5, -5, 20, 8]), ("c", [30, 0, 40, 5])))
    c._crs, c._resolution, c._bands, c._timestamps = CRS, (1.0, 1.0), [{"name": "x"}], ["t"]
    return c


@pytest.mark.parametrize("how", ["id", "abs", "rel", "dotdot", "pathobj"])
def test_remove_finds_a_member_every_way(tmp_path, monkeypatch, how):
    monkeypatch.chdir(tmp_path)
    c = _three(tmp_path)
    (tmp_path / "sub").mkdir()
    wanted = {"id": "b", "abs": str(tmp_path / "b.klvr"), "rel": "b.klvr",
              "dotdot": "sub/../b.klvr", "pathobj": tmp_path / "b.klvr"}[how]
    assert c.remove(wanted) is True
    assert [m.id for m in c._roster.members] == ["a", "c"]
    assert c._reader_pool.invalidated == [str(tmp_path / "b.klvr")]
    _consistent(c)
    assert (c.crs, c.resolution, c.band_names, c.timestamps) == (CRS, (1.0, 1.0), ["x"], ["t"])


def test_remove_unknown_changes_nothing(tmp_path):
    c = _three(tmp_path)
    before = (c.members, c._roster.boxes.copy(), dict(c._roster.by_path_key))
    assert c.remove("zzz") is False
    assert c.members == before[0] and np.array_equal(c._roster.boxes, before[1])
    assert c._roster.by_path_key == before[2] and c._reader_pool.invalidated == []
    with pytest.raises(TypeError):
        c.remove(3)


def test_removing_the_last_member_resets_the_axes(members):
    c = KLVRCollection()
    c.add(members["a"])
    assert c.remove("a")
    assert (c.crs, c.resolution, c.band_names, c.timestamps, c.bounds) == \
        (None, None, [], [], None)
    assert c.add(members["other_res"]) == 1  # another grid is welcome now
    assert c.resolution == (20.0, 20.0)


def test_remove_closes_an_open_dataset_once(tmp_path, stand_ins):
    c = _three(tmp_path)
    opened = c._open_dataset(c._roster.members[1])
    assert c.remove("b") and opened.closes == 1 and c._open_files == {}
    assert c._reader_pool.invalidated == [str(tmp_path / "b.klvr")]


@pytest.mark.parametrize("failure", ["close", "invalidate"])
def test_failing_remove_keeps_list_lookup_and_boxes_together(tmp_path, stand_ins, failure):
    c = _three(tmp_path)
    dataset = c._open_dataset(c._roster.members[0])
    dataset.fail_close = failure == "close"
    c._reader_pool.fail_invalidate = failure == "invalidate"
    with pytest.raises((OSError, RuntimeError)):
        c.remove("a")
    assert [m.id for m in c._roster.members] == ["b", "c"] and c._open_files == {}
    _consistent(c)
    # its decoded models leave the pool also when its dataset fails to close
    assert c._reader_pool.invalidated == [str(tmp_path / "a.klvr")]


# ---- properties, summary and open datasets ---------------------------------------------------

def test_new_collection_view_and_summary():
    c = KLVRCollection(memory_limit="1 GiB", cache_limit=2048, max_open=3, workers=2)
    assert (c.members, c.crs, c.resolution, c.band_names, c.timestamps, c.bounds) == \
        ([], None, None, [], [], None)
    assert c.info().split("\n") == [
        "KLVRCollection: <unsaved>", "  members:       0", "  bounds:        None",
        "  crs:           None", "  resolution:    None", "  bands:         ",
        "  timestamps:    0", "  memory limit:  1.00 GiB", "  model cache:   0 B/2.0 KiB",
        "  open files:    0/3", "  workers:       2"]


def test_view_values_and_copies(tmp_path, stand_ins):
    c = _three(tmp_path)
    c._bands = [{"name": "red"}, {"name": "green"}, {"unit": "m"}, {"name": 5}, {"name": None}]
    assert c.band_names == ["red", "green", "B3", "5", "None"]
    c._roster = col._Roster.of(c._roster.members[:2])
    assert c.bounds == (0.0, -5.0, 20.0, 10.0)
    c.members[0]["bbox"][0] = 99
    c.timestamps.append("x")
    c.band_names.append("y")
    assert c.members[0]["bbox"][0] == 0 and c.timestamps == ["t"] and len(c.band_names) == 5
    c._path = Path("/data/col.json")
    c._resolution = (1e-05, 1e16)
    c._open_dataset(c._roster.members[0])
    lines = c.info().split("\n")
    assert lines[0] == "KLVRCollection: /data/col.json"
    assert lines[2] == "  bounds:        (0.0, -5.0, 20.0, 10.0)"
    assert lines[4] == "  resolution:    (1e-05, 1e+16)"
    assert lines[5] == "  bands:         red, green, B3, 5, None"
    assert lines[8].startswith("  model cache:   3.0 MiB/")
    assert lines[9] == f"  open files:    1/{c.max_open}"
    assert c.cache_info() == {"resident_bytes": 3 * 1024 ** 2, "extra": "kept"}


def test_open_files_keep_the_most_recent(tmp_path, stand_ins):
    c = _three(tmp_path)
    c.max_open = 2
    x, y, z = c._roster.members
    dx = c._open_dataset(x)
    assert dx.mode == c.mode and dx.reader_pool is c._reader_pool and dx.path == x.href
    dy = c._open_dataset(y)
    assert c._open_dataset(x) is dx and dy.closes == 0
    dz = c._open_dataset(z)
    assert dy.closes == 1 and dx.closes == 0
    dy2 = c._open_dataset(y)
    assert dy2 is not dy and dx.closes == 1 and dz.closes == 0
    assert list(c._datasets) == [c._path_key(z.href), c._path_key(y.href)]


def test_a_hit_closes_nothing_until_the_next_miss(tmp_path, stand_ins):
    c = _three(tmp_path)
    x, y, z = c._roster.members
    dx, dy = c._open_dataset(x), c._open_dataset(y)
    c.max_open = 1
    assert c._open_dataset(x) is dx and dx.closes == dy.closes == 0
    assert len(c._datasets) == 2
    dz = c._open_dataset(z)
    assert (dx.closes, dy.closes) == (1, 1) and list(c._datasets.values()) == [dz]


def test_failing_eviction_keeps_the_new_dataset(tmp_path, stand_ins):
    c = _three(tmp_path)
    c.max_open = 1
    first = c._open_dataset(c._roster.members[0])
    first.fail_close = True
    with pytest.raises(OSError):
        c._open_dataset(c._roster.members[1])
    assert list(c._datasets) == [c._path_key(c._roster.members[1].href)]
    assert first.closes == 1


def test_open_files_with_one_slot_and_failures(tmp_path, stand_ins):
    c = _three(tmp_path)
    c.max_open = 1
    first = c._open_dataset(c._roster.members[0])
    second = c._open_dataset(c._roster.members[1])
    assert first.closes == 1 and list(c._datasets.values()) == [second]
    broken = col._Member("missing", str(tmp_path / "missing.klvr"), [0, 0, 1, 1], [1], 0, 0)
    with pytest.raises(FileNotFoundError):
        c._open_dataset(broken)
    assert list(c._datasets.values()) == [second]


# ---- the index rebuilt, and open datasets of no member ---------------------------------------

def test_rebuild_index_derives_the_index_from_the_members(tmp_path):
    c = _three(tmp_path)
    c._roster.members[0].bbox = [-10.0, -10.0, 0.0, 0.0]  # as a loader fills a record
    c._rebuild_index()
    assert c._bbox_index[0].tolist() == [-10.0, -10.0, 0.0, 0.0]
    assert c.bounds == (-10.0, -10.0, 40.0, 8.0)
    _consistent(c)


def test_open_dataset_of_no_member_is_refused(members, tmp_path):
    path = tmp_path / "a.klvr"
    shutil.copy(members["a"], path)
    with KLVRCollection(mode="native_cpu", workers=1) as c:
        c.add(path)
        stranger = col._Member("b", members["b"], [0, 0, 1, 1], [1], 0, 0)
        with pytest.raises(ValueError) as e:
            c._open_dataset(stranger)
        assert e.value.args == (f"{members['b']}: not a member of this collection",)
        assert c._datasets == {}


def _touched(path, other):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))


def _replaced(path, other):
    shutil.copy(other, str(path) + ".new")
    os.replace(str(path) + ".new", path)


def _rewritten(path, other):
    with open(other, "rb") as src, open(path, "r+b") as dst:  # the same file, other bytes
        dst.truncate(0)
        dst.write(src.read())


def _serves_the_file_as_it_is(got, path):
    assert not got._closed and got.file_identity == file_identity(os.stat(path))
    with col.KLVRDataset(str(path), mode="native_cpu") as fresh:
        assert got.transform == fresh.transform
        points = np.column_stack(fresh.transform * (np.arange(4) + 0.5, np.full(4, 0.5)))
        np.testing.assert_array_equal(got.query(points=points), fresh.query(points=points))


@pytest.mark.parametrize("change", [_touched, _replaced, _rewritten])
def test_open_dataset_opens_a_changed_member_file_as_it_is_now(members, tmp_path, change):
    path = tmp_path / "a.klvr"
    shutil.copy(members["a"], path)
    with KLVRCollection(mode="native_cpu", workers=1, max_open=2) as c:
        c.add([path, members["b"]])
        a, b = c._members
        other = c._open_dataset(b)
        change(path, members["c"])
        got = c._open_dataset(a)
        _serves_the_file_as_it_is(got, path)
        # the most recent entry, and from then on the one served
        assert list(c._datasets.items())[-1] == (c._path_key(a.href), got)
        assert c._open_dataset(a) is got and not other._closed


@pytest.mark.parametrize("change", [_touched, _replaced, _rewritten])
def test_an_open_member_dataset_is_served_until_a_refresh(members, tmp_path, change):
    path = tmp_path / "a.klvr"
    shutil.copy(members["a"], path)
    with KLVRCollection(mode="native_cpu", workers=1, max_open=2) as c:
        c.add(path)
        before = c._open_dataset(c._members[0])
        change(path, members["c"])
        # a hit opens and closes nothing
        assert c._open_dataset(c._members[0]) is before and not before._closed
        c.add(path)
        assert before._closed
        got = c._open_dataset(c._members[0])
        assert got is not before
        _serves_the_file_as_it_is(got, path)


@pytest.mark.parametrize("reads", [
    lambda c, m: c._open_dataset(m),
    lambda c, m: c._with_dataset(m, lambda dataset: dataset),  # the query's lease
])
def test_members_sharing_a_file_share_its_open_dataset(members, tmp_path, stand_ins, reads):
    """A collection file may list one file under two ids: the one open dataset serves both."""
    with KLVRCollection(mode="native_cpu", workers=1) as c:
        c.add(members["a"])
        path = c.save(tmp_path / "c.json")
    doc = json.loads(path.read_text())
    doc["members"].append(dict(doc["members"][0], id="a_again"))
    path.write_text(json.dumps(doc))
    with KLVRCollection.load(path, mode="native_cpu", workers=1) as c:
        first, second = c._members
        assert first.href == second.href
        got = [reads(c, m) for m in (first, second, first)]
        assert len(stand_ins) == 1 and got == [stand_ins[0]] * 3
        assert list(c._datasets.values()) == [stand_ins[0]]
