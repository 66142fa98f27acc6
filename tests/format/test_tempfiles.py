"""Every writer of a new file through the one temporary-file scheme: a killed writer's file is
removed by the next write of the same name, a name held by a FIFO, a folder or a device is
refused before anything is written, a fixed temporary name is taken only from a killed
writer, a forked child keeps no file locked, and a file system that refuses locks still gets
its files."""

import errno
import json
import os
import stat
import warnings

import numpy as np
import pytest
from PIL import Image
from rasterio.transform import from_origin

from childenv import lock_taken_at_once, sleeping_forks
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.encoder import _fitsave
from klvrkit.format import (AxisChunking, BandInfo, ChunkEntry, Container, Manifest, Meta,
                            encode_chunk_filename, write_container)
from klvrkit.format.blobcodec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from klvrkit.format.tempfiles import TempBeside
from klvrkit.interop import save_frame_as_tif
from klvrkit.overview import SIDECAR_NAME, strip_overview
from klvrkit.tiled import encoder as tiled
from klvrkit.utils.yamlfile import write_yaml_atomically
from klvrkit.viewer import exports
from squatters import opened_paths, run_past, special_file


def _container(path, sidecars=None):
    blob = write_chunk_bytes(ChunkMeta({"n_levels": 4}, QuantizationInfo("float16"),
                                       [[0.0, 1.0]]), b"weights", b"", b"")
    name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
    manifest = Manifest(
        chunk_grid={axis: AxisChunking(n=1, size=2) for axis in ("time", "y", "x")},
        chunks=[ChunkEntry(id=[0, 0, 0], bounds={a: [0, 2] for a in ("time", "y", "x")},
                           file=name, size_bytes=len(blob))])
    meta = Meta(shape=[2, 2, 2, 1], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo("b")])
    write_container(path, meta, manifest, [(name, blob)], sidecars=sidecars)


def _signature(path):
    assert path.name == tiled.SIGNATURE_FILE
    tiled._check_signature(path.parent, {"run": 1}, False)


# The name each writer writes in a folder, and the write.
WRITERS = {
    "container": ("cube.klvr", _container),
    "yaml": ("cfg.yaml", lambda p: write_yaml_atomically(p, {"a": 1})),
    "geotiff": ("frame.tif", lambda p: save_frame_as_tif(
        np.zeros((2, 2), np.float32), str(p), "EPSG:4326", from_origin(0, 2, 1, 1))),
    "chunk blob": ("chunk.klvrc", lambda p: _fitsave.write_file_replacing(p, b"blob")),
    "staged chunk": ("t0000.klvrc", lambda p: tiled._stage_chunk(
        p, lambda tmp: tmp.write_bytes(b"blob"))),
    "staging signature": (tiled.SIGNATURE_FILE, _signature),
    "viewer export": ("view.gif", lambda p: exports.write_gif(
        str(p), [Image.new("L", (2, 2))], 100)),
    "collection": ("col.json", lambda p: KLVRCollection().save(p)),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_a_killed_writers_temporary_is_removed_by_the_next_write(tmp_path, writer):
    name, write = WRITERS[writer]
    # as a writer killed before its rename leaves it: no lock held
    stale = tmp_path / f".{name}.0123456789ab.tmp"
    stale.write_bytes(b"half written")
    other = tmp_path / f".other{name}.0123456789ab.tmp"
    other.write_bytes(b"another name's")
    write(tmp_path / name)
    assert sorted(os.listdir(tmp_path)) == sorted([other.name, name])


def _device(path):
    if not hasattr(os, "mknod") or os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    try:
        # the null device's numbers, away from /dev
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no device nodes may be made here")


# What may hold a name, how to make it, and how to tell it is still there.
HOLDERS = {
    "FIFO": (os.mkfifo, stat.S_ISFIFO, "a FIFO"),
    "folder": (os.mkdir, stat.S_ISDIR, "a folder"),
    "device": (_device, stat.S_ISCHR, "a character device"),
}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_name_held_by_anything_but_a_file_or_link_is_refused(tmp_path, writer, holder):
    name, write = WRITERS[writer]
    make, still, kind = HOLDERS[holder]
    target = tmp_path / name
    make(target)
    # the GeoTIFF export gives a folder the system's error for writing one
    error, text = (ValueError, f"is {kind}")
    if (writer, holder) == ("geotiff", "folder"):
        error, text = IsADirectoryError, "Is a directory"
    with pytest.raises(error, match=text) as info:
        write(target)
    assert repr(str(target)) in str(info.value)
    assert still(os.lstat(target).st_mode) and os.listdir(tmp_path) == [name]


# What may hold a fixed temporary name besides a file a killed writer left.
FIXED_HOLDERS = ["FIFO", "socket", "folder", "link"]


def _hold(kind, path):
    if kind == "link":
        os.symlink(os.devnull, path)
        return str(path)
    made = special_file(kind, path.parent)
    os.rename(made, path)
    return str(path)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("kind", FIXED_HOLDERS)
def test_a_fixed_temporary_name_held_by_anything_but_a_file_is_refused_unopened(
        tmp_path, monkeypatch, kind):
    target = tmp_path / "cube.json"
    target.write_text("before")
    part = _hold(kind, tmp_path / "cube.json.part")
    held = os.lstat(part)
    opened = opened_paths(monkeypatch)

    def write():
        with TempBeside(target, name="cube.json.part") as tmp:
            tmp.file.write(b"after")
            tmp.commit()
    failed = run_past(part, write, timeout=20)
    assert len(failed) == 1 and isinstance(failed[0], ValueError), failed
    assert str(failed[0]).startswith(f"{part!r} is a")
    assert part not in opened and os.path.samestat(os.lstat(part), held)
    assert target.read_text() == "before"
    assert sorted(os.listdir(tmp_path)) == ["cube.json", "cube.json.part"]


def test_a_fixed_temporary_name_left_by_a_killed_writer_is_taken_over(tmp_path):
    target = tmp_path / "cube.json"
    (tmp_path / "cube.json.part").write_bytes(b"half written")
    with TempBeside(target, name="cube.json.part") as tmp:
        assert tmp.path == str(tmp_path / "cube.json.part")
        assert lock_taken_at_once(tmp.path) is False  # a live writer's, not taken over
        tmp.file.write(b"whole")
        tmp.commit()
    assert target.read_bytes() == b"whole" and os.listdir(tmp_path) == ["cube.json"]


@pytest.mark.parametrize("named", [{}, {"name": "cube.klvr.part"}],
                         ids=["temporary", "fixed name"])
def test_a_child_forked_during_a_write_keeps_no_lock_on_the_file(tmp_path, named):
    pytest.importorskip("fcntl")
    target = tmp_path / "cube.klvr"
    with sleeping_forks() as fork:
        with TempBeside(target, **named) as tmp:
            tmp.file.write(b"data")
            fork()
            tmp.commit()
        # the child still runs
        assert lock_taken_at_once(target)
        assert target.read_bytes() == b"data"


def _refusing_flock(code):
    def flock(fd, operation):
        raise OSError(code, os.strerror(code))
    return flock


def _with_overview(path):
    _container(path, sidecars={SIDECAR_NAME: b"an overview"})


def _stripped(path):
    with Container.open(path) as c:
        return not c.has_sidecar(SIDECAR_NAME)


# A write, a rewrite and a write under a fixed temporary name (where a killed writer left a
# file, which no lock tells from a live writer's): (file, made first, operation, what the
# file must then be).
UNLOCKED = {
    "write": ("cube.klvr", None, _container, lambda p: Container.open(p).close() is None),
    "rewrite": ("cube.klvr", _with_overview, lambda p: strip_overview(p, verbose=False),
                _stripped),
    "fixed name": ("col.json", lambda p: p.with_name("col.json.part").write_text("left over"),
                   lambda p: KLVRCollection().save(p),
                   lambda p: json.loads(p.read_text())["members"] == []),
}


@pytest.mark.parametrize("code", [errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS],
                         ids=["ENOLCK", "EOPNOTSUPP", "ENOSYS"])
@pytest.mark.parametrize("operation", UNLOCKED)
def test_a_file_system_refusing_locks_gets_its_files_with_one_warning(tmp_path, monkeypatch,
                                                                      operation, code):
    fcntl = pytest.importorskip("fcntl")
    name, make, run, written = UNLOCKED[operation]
    target = tmp_path / name
    if make is not None:
        make(target)
    monkeypatch.setattr(fcntl, "flock", _refusing_flock(code))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        run(target)
    assert [str(w.message) for w in seen] == [
        f"{str(target)!r} is written without a lock, which its file system refuses: "
        f"concurrent writers of it are not kept apart"]
    assert written(target) and os.listdir(tmp_path) == [name]
