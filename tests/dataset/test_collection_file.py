"""The collection file: its text as written, member locations relative to its folder, loading
without opening members, refusals, and the end of a collection's life."""

import json
import os
import shutil
from pathlib import Path

import pytest

from collection_cases import RecordingPool, StandInDataset, write_members
from klvrkit.dataset import collection as col
from klvrkit.dataset.collection import KLVRCollection
from squatters import IN_THE_WAY, put_in_the_way, run_past

EMPTY_TEXT = ('{\n  "format": "klvr_collection",\n  "version": "1.0",\n  "crs": null,\n'
              '  "resolution": null,\n  "bands": [],\n  "timestamps": [],\n  "bounds": null,\n'
              '  "members": []\n}')


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    return write_members(tmp_path_factory.mktemp("members"))


def _doc(**changes):
    doc = {"format": "klvr_collection", "version": "1.0", "crs": "EPSG:32633",
           "resolution": [10, 20], "bands": [{"name": "b0"}], "timestamps": ["t0", 5],
           "bounds": [0, 0, 1, 1],
           "members": [{"id": "z", "href": "z.klvr", "bbox": [2, 0, 3, 1], "shape": [1, 2, 2, 1],
                        "size_bytes": 10, "modified_ns": 5},
                       {"id": "m", "href": "/abs/m.klvr", "bbox": [0, 0, 1, 1], "shape": [1.0]}]}
    doc.update(changes)
    return doc


def _write(path, doc):
    Path(path).write_text(json.dumps(doc) if not isinstance(doc, str) else doc, "utf-8")
    return path


def test_empty_collection_text_and_reload(tmp_path):
    target = KLVRCollection().save(tmp_path / "new" / "deeper" / "col.json")
    assert target == tmp_path / "new" / "deeper" / "col.json" and target.is_absolute()
    assert target.read_text("utf-8") == EMPTY_TEXT
    back = KLVRCollection(target)
    assert (back.members, back.crs, back.resolution, back._bands, back.timestamps) == \
        ([], None, None, [], [])
    assert back._path == target


def test_round_trip_and_hrefs(members, tmp_path):
    home = tmp_path / "home"
    (home / "sub").mkdir(parents=True)
    (tmp_path / "sibling").mkdir()
    shutil.copy(members["a"], home / "a.klvr")
    shutil.copy(members["b"], home / "sub" / "b.klvr")
    shutil.copy(members["c"], tmp_path / "sibling" / "c.klvr")
    c = KLVRCollection()
    c.add([home / "a.klvr", home / "sub" / "b.klvr", tmp_path / "sibling" / "c.klvr"])
    c._roster.members[0].modified_ns = 2 ** 62 + 1  # beyond a double's exact integers
    c._crs = "Küste"
    target = c.save(home / "col.json")
    text = target.read_bytes().decode("utf-8")
    assert "Küste" in text and not text.endswith("\n")
    stored = json.loads(text)
    assert [m["href"] for m in stored["members"]] == [
        "a.klvr", os.path.join("sub", "b.klvr"), str(tmp_path / "sibling" / "c.klvr")]
    assert stored["members"][0]["modified_ns"] == 2 ** 62 + 1
    assert stored["bounds"] == list(c.bounds)
    assert not (home / "col.json.part").exists()
    back = KLVRCollection.load(target, mode="native_cpu", workers=1)
    assert back.members == c.members
    assert (back.crs, back.resolution, back._bands, back.timestamps) == \
        (c.crs, c.resolution, c._bands, c.timestamps)


def test_moved_folder_keeps_its_members(members, tmp_path):
    home = tmp_path / "before"
    home.mkdir()
    shutil.copy(members["a"], home / "a.klvr")
    c = KLVRCollection()
    c.add([home / "a.klvr", members["b"]])
    c.save(home / "col.json")
    moved = tmp_path / "after"
    home.rename(moved)
    back = KLVRCollection(moved / "col.json")
    assert [m["href"] for m in back.members] == [str(moved / "a.klvr"),
                                                 os.path.realpath(members["b"])]
    assert back.add(moved / "a.klvr") == 1  # the member is found again by its new path
    assert len(back.members) == 2


def test_a_loaded_member_stays_open_once_opened(members, tmp_path):
    c = KLVRCollection(mode="native_cpu")
    c.add(members["a"])
    back = KLVRCollection(c.save(tmp_path / "col.json"), mode="native_cpu")
    member = back._members[0]
    first = back._open_dataset(member)
    assert back._open_dataset(member) is first and list(back._datasets.values()) == [first]
    back.close()


def test_loader_rules(tmp_path, monkeypatch):
    monkeypatch.chdir("/")
    path = _write(tmp_path / "c.json", _doc())
    c = KLVRCollection(path)
    assert [m["id"] for m in c.members] == ["m", "z"]  # sorted, whatever the file order
    z = c.members[1]
    assert z["href"] == str(tmp_path / "z.klvr")  # against the file's folder, not the cwd
    assert c.members[0]["href"] == "/abs/m.klvr"
    assert c.members[0]["shape"] == [1] and (c.members[0]["size_bytes"],
                                             c.members[0]["modified_ns"]) == (0, 0)
    assert (c.resolution, c.timestamps) == ((10.0, 20.0), ["t0", "5"])
    assert c.bounds == (0.0, 0.0, 3.0, 1.0)  # computed, the stored bounds are ignored
    assert c._roster.boxes.shape == (2, 4) and c._open_files == {}


@pytest.mark.parametrize("changes, resolution, n_members", [
    (dict(resolution=None), None, 2),
    (dict(resolution=[]), None, 2),
    (dict(members=None, unknown_key=1), (10.0, 20.0), 0),
])
def test_loader_absent_values(tmp_path, changes, resolution, n_members):
    doc = _doc(**changes)
    if changes.get("members", 1) is None:
        del doc["members"]
    c = KLVRCollection(_write(tmp_path / "c.json", doc))
    assert c.resolution == resolution and len(c.members) == n_members
    assert c.crs == "EPSG:32633"


@pytest.mark.parametrize("version", ["1.0", "1.5", "1.x", 1.5])
def test_versions_read(tmp_path, version):
    assert KLVRCollection(_write(tmp_path / "c.json", _doc(version=version)))


@pytest.mark.parametrize("doc, kind, message", [
    (_doc(version="2.0"), ValueError, "unsupported KLVR collection version: '2.0'"),
    (_doc(version=1), ValueError, "unsupported KLVR collection version: '1'"),
    ({"format": "klvr_collection"}, ValueError, "unsupported KLVR collection version: ''"),
    ({"format": "other", "version": "1.0"}, ValueError, "not a KLVR collection: {path}"),
    ({"version": "1.0"}, ValueError, "not a KLVR collection: {path}"),
    ([1, 2], ValueError, "{path}: a collection file holds one JSON object, got list"),
    ("{not json", ValueError, None),
    (_doc(members=[{"id": "a", "href": "a.klvr", "bbox": [0, 0, 1]}]), ValueError,
     "{path}: member 'a' has a \"bbox\" of [0, 0, 1]; it must hold four numbers"),
    (_doc(members=[{"id": "a", "href": "a.klvr", "bbox": [0, 0, 1, "x"], "shape": []}]),
     ValueError, "{path}: member 'a' has a \"bbox\""),
    (_doc(members=[7]), ValueError, "{path}: entry 0 of \"members\" must be an object"),
    (_doc(bands={"name": "b"}), ValueError, "{path}: \"bands\" must be an array"),
    (_doc(members=[{"id": "a", "bbox": [0, 0, 1, 1], "shape": []}]), KeyError, "href"),
    (_doc(members=[{"id": "a", "href": "a.klvr", "bbox": [0, 0, 1, 1]}]), KeyError, "shape"),
])
def test_loader_refusals(tmp_path, doc, kind, message):
    path = _write(tmp_path / "c.json", doc)
    with pytest.raises(kind) as e:
        KLVRCollection(path)
    if message is not None:
        assert e.value.args[0].startswith(message.format(path=path))


def test_missing_file_and_bad_load_arguments(tmp_path):
    with pytest.raises(FileNotFoundError):
        KLVRCollection(tmp_path / "none.json")
    with pytest.raises(TypeError):
        KLVRCollection.load(tmp_path / "none.json", mode=1)


def test_save_without_a_path(tmp_path):
    with pytest.raises(ValueError) as e:
        KLVRCollection().save()
    assert e.value.args[0] == "provide a path the first time a collection is saved"
    path = _write(tmp_path / "c.json", _doc())
    (tmp_path / "c.json.part").write_text("left over")
    c = KLVRCollection(path)
    c.remove("z")
    assert c.save() == path
    assert [m["id"] for m in json.loads(path.read_text())["members"]] == ["m"]
    assert not (tmp_path / "c.json.part").exists()


def test_failed_save_keeps_target_and_remembered_path(tmp_path):
    path = _write(tmp_path / "c.json", _doc())
    before = path.read_text()
    c = KLVRCollection(path)
    c._crs = float("nan")  # not writable as JSON
    with pytest.raises(ValueError):
        c.save(tmp_path / "other.json")
    assert path.read_text() == before and c._path == path
    assert not (tmp_path / "other.json").exists()


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("kind", IN_THE_WAY)
@pytest.mark.parametrize("name", ["c.json", "c.json.part"])
def test_what_is_at_a_name_saved_makes_way_and_a_folder_gives_the_systems_error(
        tmp_path, name, kind):
    # the collection file is moved over what is at its name; what is at the ".part" name is
    # removed first, unopened
    folder, kept = tmp_path / "col", tmp_path / "kept"
    folder.mkdir()
    put = folder / name
    put_in_the_way(kind, put, kept)
    held = os.lstat(put)
    failed = run_past(put, KLVRCollection().save, folder / "c.json", timeout=20)
    if kind == "folder":
        assert len(failed) == 1 and type(failed[0]) is IsADirectoryError, failed
        assert str(put) in str(failed[0])
        assert os.path.samestat(os.lstat(put), held) and os.listdir(folder) == [name]
        return
    assert failed == []
    assert (folder / "c.json").read_text() == EMPTY_TEXT and os.listdir(folder) == ["c.json"]
    if (kind, name) == ("link", "c.json.part"):
        assert kept.read_text() == "not ours"


def test_serialize_href():
    s = KLVRCollection._serialize_href
    assert s(Path("/a/b/c.klvr"), Path("/a/b")) == "c.klvr"
    assert s(Path("/a/b/d/c.klvr"), Path("/a/b")) == os.path.join("d", "c.klvr")
    assert s(Path("/a/x/c.klvr"), Path("/a/b")) == "/a/x/c.klvr"
    assert s(Path("/a/..b/c.klvr"), Path("/a")) == os.path.join("..b", "c.klvr")


def test_member_on_another_drive_is_written_absolute(monkeypatch):
    def no_relative_path(path, start):
        raise ValueError("path is on mount 'D:', start on mount 'C:'")

    monkeypatch.setattr(col.os.path, "relpath", no_relative_path)
    assert KLVRCollection._serialize_href(Path("/d/c.klvr"), Path("/c")) == "/d/c.klvr"


def test_close_and_scope(tmp_path, monkeypatch):
    monkeypatch.setattr(col, "KLVRDataset", StandInDataset)
    c = KLVRCollection(_write(tmp_path / "c.json", _doc()))
    c._reader_pool = pool = RecordingPool()
    opened = [c._open_dataset(m) for m in c._roster.members]
    with pytest.raises(KeyError):
        with c as scoped:
            assert scoped is c
            raise KeyError("inside")
    assert [d.closes for d in opened] == [1, 1] and pool.closes == 1
    c.close()
    assert [d.closes for d in opened] == [1, 1] and pool.closes == 2
    assert len(c.members) == 2 and c._path is not None  # no closed state


def test_failing_close_leaves_the_rest_for_later(tmp_path, monkeypatch):
    monkeypatch.setattr(col, "KLVRDataset", StandInDataset)
    c = KLVRCollection(_write(tmp_path / "c.json", _doc()))
    c._reader_pool = pool = RecordingPool()
    first, second = (c._open_dataset(m) for m in c._roster.members)
    first.fail_close = True
    with pytest.raises(OSError):
        c.close()
    assert list(c._datasets.values()) == [second] and pool.closes == 0
    c.close()
    assert second.closes == 1 and pool.closes == 1
