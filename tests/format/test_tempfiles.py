"""Every writer of a new file through the one temporary-file scheme: a killed writer's file is
removed by the next write of the same name, what holds the name written is replaced by the
rename and what holds a fixed temporary name is removed unopened (a folder at either gives the
system's `IsADirectoryError`, a device node at either is refused and kept), a fixed temporary
name is taken only from a killed writer, a forked child keeps no file locked, a file system
that refuses locks still gets its files, and a commit moves only the file its own writer
wrote."""

import contextlib
import errno
import json
import os
import socket
import stat
import warnings
from pathlib import Path

import numpy as np
import pytest
import rasterio
import yaml
from PIL import Image
from rasterio.transform import from_origin

from childenv import lock_taken_at_once, sleeping_forks
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.encoder import _fitsave
from klvrkit.exceptions import ContainerChangedError
from klvrkit.format import (AxisChunking, BandInfo, ChunkEntry, Container, Manifest, Meta,
                            encode_chunk_filename, write_container)
from klvrkit.format.blobcodec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from klvrkit.format import tempfiles
from klvrkit.format.tempfiles import TempBeside
from klvrkit.interop import save_frame_as_tif
from klvrkit.overview import SIDECAR_NAME, strip_overview
from klvrkit.tiled import encoder as tiled
from klvrkit.utils.yamlfile import write_yaml_atomically
from klvrkit.viewer import exports
from squatters import null_device, run_past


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
    tiled._check_signature(path.parent, {"run": 1}, False, True)


# The name each writer writes in a folder, and the write.
WRITERS = {
    "container": ("cube.klvr", _container),
    "yaml": ("cfg.yaml", lambda p: write_yaml_atomically(p, {"a": 1})),
    "geotiff": ("frame.tif", lambda p: save_frame_as_tif(
        np.zeros((2, 2), np.float32), str(p), "EPSG:4326", from_origin(0, 2, 1, 1))),
    "chunk blob": ("chunk.klvrc", lambda p: _fitsave.write_file_replacing(p, b"blob")),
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


def _socket(path):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(path))  # the node stays when the socket is closed


def _link(path):
    os.symlink(os.devnull, path)


def opened_while_held(monkeypatch, path, held):
    """A list that gets `path` each time `os.open` is given it while it still names what
    `held` is the status of."""
    opened, real_open = [], os.open

    def spying_open(name, *args, **kwargs):
        with contextlib.suppress(OSError):
            now = os.lstat(name)
            if (os.path.samestat(now, held)
                    and stat.S_IFMT(now.st_mode) == stat.S_IFMT(held.st_mode)):
                opened.append(os.fspath(name))
        return real_open(name, *args, **kwargs)
    monkeypatch.setattr(os, "open", spying_open)
    return opened


# What may hold a name besides a regular file, and how to make it there.
HOLDERS = {"FIFO": os.mkfifo, "socket": _socket, "device": null_device, "folder": os.mkdir}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("writer", WRITERS)
def test_what_holds_the_name_written_is_replaced_but_a_folder_or_device_is_kept(
        tmp_path, monkeypatch, writer, holder):
    name, write = WRITERS[writer]
    target = tmp_path / name
    HOLDERS[holder](target)
    held = os.lstat(target)
    opened = opened_while_held(monkeypatch, target, held)
    failed = run_past(str(target), write, target, timeout=20)
    assert opened == []
    if holder == "folder":
        assert len(failed) == 1 and type(failed[0]) is IsADirectoryError, failed
        assert failed[0].errno == errno.EISDIR and str(target) in str(failed[0])
        assert os.path.samestat(os.lstat(target), held)
    elif holder == "device":
        assert len(failed) == 1 and type(failed[0]) is ValueError, failed
        assert str(failed[0]).startswith(f"{str(target)!r} is a character device")
        assert os.path.samestat(os.lstat(target), held) and stat.S_ISCHR(os.lstat(target).st_mode)
    else:
        assert failed == []
        assert stat.S_ISREG(os.lstat(target).st_mode) and os.path.getsize(target) > 0
    assert os.listdir(tmp_path) == [name]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("holder", [*HOLDERS, "link"])
def test_what_holds_a_fixed_temporary_name_is_removed_unopened_but_a_folder_or_device(
        tmp_path, monkeypatch, holder):
    target = tmp_path / "cube.json"
    target.write_text("before")
    part = tmp_path / "cube.json.part"
    (_link if holder == "link" else HOLDERS[holder])(part)
    held = os.lstat(part)
    null = os.stat(os.devnull)
    opened = opened_while_held(monkeypatch, part, held)

    def write():
        with TempBeside(target, name="cube.json.part") as tmp:
            tmp.file.write(b"after")
            tmp.commit()
    failed = run_past(str(part), write, timeout=20)
    assert opened == []
    if holder == "folder":
        assert len(failed) == 1 and type(failed[0]) is IsADirectoryError, failed
        assert failed[0].errno == errno.EISDIR and failed[0].filename == str(part)
    elif holder == "device":
        assert len(failed) == 1 and type(failed[0]) is ValueError, failed
        assert str(failed[0]).startswith(f"{str(part)!r} is a character device")
    if holder in ("folder", "device"):
        assert os.path.samestat(os.lstat(part), held)
        assert target.read_text() == "before"
        assert sorted(os.listdir(tmp_path)) == ["cube.json", "cube.json.part"]
    else:
        assert failed == []
        assert target.read_text() == "after" and os.listdir(tmp_path) == ["cube.json"]
    assert os.path.samestat(os.stat(os.devnull), null)


def test_a_device_node_put_at_the_target_during_the_write_is_kept(tmp_path):
    target = tmp_path / "cube.klvr"
    with pytest.raises(ValueError, match="is a character device") as info:
        with TempBeside(target) as tmp:
            tmp.file.write(b"data")
            null_device(target)
            held = os.lstat(target)
            tmp.commit()
    assert str(info.value).startswith(f"{str(target)!r} is")
    assert os.path.samestat(os.lstat(target), held) and os.listdir(tmp_path) == ["cube.klvr"]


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


# How the file of each writer, and of a rewrite, reads back.
READ_BACK = {
    "container": lambda p: Container.open(p).close() is None,
    "yaml": lambda p: yaml.safe_load(p.read_text()) == {"a": 1},
    "geotiff": lambda p: _raster_shape(p) == (1, 2, 2),
    "chunk blob": lambda p: p.read_bytes() == b"blob",
    "staging signature": lambda p: json.loads(p.read_text()) == {"run": 1},
    "viewer export": lambda p: Image.open(p).format == "GIF",
    "collection": lambda p: json.loads(p.read_text())["members"] == [],
    "rewrite": _stripped,
}


def _raster_shape(path):
    with rasterio.open(path) as ds:
        return ds.read().shape


# An NFS client locks a file exclusively only through a descriptor open for writing: every
# writer still writes, under its locks (no warning), and a rewrite holds its container locked.
@pytest.mark.parametrize("writer", READ_BACK)
def test_every_writer_writes_where_only_a_file_open_for_writing_can_be_locked(
        tmp_path, nfs_locks, writer):
    if writer == "rewrite":
        name, write = "cube.klvr", lambda p: strip_overview(p, verbose=False)
        _with_overview(tmp_path / name)
    else:
        name, write = WRITERS[writer]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        write(tmp_path / name)
    assert READ_BACK[writer](tmp_path / name) and os.listdir(tmp_path) == [name]


def test_where_only_a_file_open_for_writing_can_be_locked_a_live_writer_is_told_apart(
        tmp_path, nfs_locks):
    target = tmp_path / "cube.klvr"
    with TempBeside(target) as tmp:
        tmp.file.write(b"whole")
        assert lock_taken_at_once(tmp.path) is False
        # a second writer's sweep of stale files leaves it alone
        with TempBeside(target) as second:
            assert os.path.exists(tmp.path)
        tmp.commit()
    assert target.read_bytes() == b"whole" and os.listdir(tmp_path) == ["cube.klvr"]


def test_a_container_the_process_may_only_read_is_rewritten_with_a_warning(
        tmp_path, nfs_locks, monkeypatch):
    # as a file of another user's, whose folder this one may write
    target = tmp_path / "cube.klvr"
    _with_overview(target)
    read_only, real = os.stat(target), tempfiles.LockDescriptor

    def descriptor(path, flags, *args):
        if flags & os.O_ACCMODE != os.O_RDONLY and os.path.samestat(os.stat(path), read_only):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fsdecode(path))
        return real(path, flags, *args)
    monkeypatch.setattr(tempfiles, "LockDescriptor", descriptor)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        strip_overview(target, verbose=False)
    assert [str(w.message) for w in seen] == [
        f"{str(target)!r} is rewritten without a lock, which its file system gives only to a "
        f"process that may write the file: concurrent rewrites of it are not kept apart"]
    assert _stripped(target) and os.listdir(tmp_path) == ["cube.klvr"]


def _by_hand(tmp):
    os.remove(tmp.path)
    Path(tmp.path).write_bytes(b"other")
    return lambda: None


def _by_a_second_writer(tmp):
    # which, finding no lock to tell, takes the first writer's file for a killed one's
    other = TempBeside(tmp.target, name=os.path.basename(tmp.path)).__enter__()
    other.file.write(b"other")
    other.file.flush()
    return lambda: other.__exit__(None, None, None)


# How a writer's fixed temporary name comes to lead to another file before the commit: (whether
# the file system refuses locks, the other file's making, which gives what ends its writer).
TAKEN_OVER = {
    "by hand": (False, _by_hand),
    "by a second writer without locks": (True, _by_a_second_writer),
}


@pytest.mark.parametrize("case", TAKEN_OVER)
def test_a_commit_moves_only_the_file_its_own_writer_wrote(tmp_path, monkeypatch, case):
    fcntl = pytest.importorskip("fcntl")
    refused, take_over = TAKEN_OVER[case]
    if refused:
        monkeypatch.setattr(fcntl, "flock", _refusing_flock(errno.ENOLCK))
    target = tmp_path / "c.json"
    target.write_text("before")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the refused locks'
        with TempBeside(target, name="c.json.part") as tmp:
            tmp.file.write(b"whole")
            end_other = take_over(tmp)
            with pytest.raises(ContainerChangedError) as failed:
                tmp.commit()
        assert str(failed.value) == (
            f"{tmp.path!r} no longer names the file this writer wrote: another writer took "
            f"the name over; {str(target)!r} is left as it was")
        assert target.read_text() == "before"
        assert Path(tmp.path).read_bytes() == b"other"  # not removed by the first's leaving
        end_other()


def test_without_locks_a_fixed_name_taken_again_before_its_creation_fails_at_once(
        tmp_path, monkeypatch):
    fcntl = pytest.importorskip("fcntl")
    monkeypatch.setattr(fcntl, "flock", _refusing_flock(errno.ENOLCK))
    target = tmp_path / "c.json"
    part = tmp_path / "c.json.part"
    part.write_bytes(b"left over")  # as a killed writer leaves it: taken over
    first = TempBeside(target, name=part.name)
    waiting, clear = [first], tempfiles._clear_fixed

    def clear_then_first_enters(path):
        cleared = clear(path)
        if waiting:
            waiting.pop().__enter__()
        return cleared
    monkeypatch.setattr(tempfiles, "_clear_fixed", clear_then_first_enters)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the refused locks'
        with pytest.raises(FileExistsError) as failed:
            with TempBeside(target, name=part.name):
                pass
        assert failed.value.errno == errno.EEXIST and failed.value.filename == str(part)
        try:
            assert os.path.samestat(os.lstat(part), os.fstat(first.file.fileno()))
            first.file.write(b"whole")
            first.commit()
        finally:
            first.__exit__(None, None, None)  # entered while the second cleared the name
    assert target.read_bytes() == b"whole" and os.listdir(tmp_path) == ["c.json"]
