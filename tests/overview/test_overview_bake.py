"""Baking and stripping the sidecar on real containers: the rewritten archive keeps every other
entry's record, place and bytes, opens in the container component and reads back; failures
leave the container as it was and no temporary file behind."""

import os
import re
import stat
import struct
import threading
import time
import zipfile

import numpy as np
import pytest

import klvrkit
from klvrkit import _codec
from klvrkit import overview
from klvrkit.format import write_container
from klvrkit.format.archivecopy import ArchiveCopy
from klvrkit.format.blobcodec import read_chunk_bytes, write_chunk_bytes
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.exceptions import ContainerChangedError
from klvrkit.format.container import Container
from klvrkit.overview import SIDECAR_NAME, bake_overview, read_overview, strip_overview
from childenv import lock_taken_at_once, sleeping_forks
from killed_write import kill_in_second_write
from squatters import (SPECIAL_KINDS, left_alone, opened_paths, run_past, special_file,
                       squat)
from zipedit import damage_data, record_name, relist, rename, set_flags, set_method


def records(path):
    """(name, date, compression, attributes, bytes) of every entry, in archive order."""
    with zipfile.ZipFile(path) as zf:
        return [(i.filename, i.date_time, i.compress_type, i.external_attr, zf.read(i))
                for i in zf.infolist()]


def folder_listing(path):
    return sorted(os.listdir(os.path.dirname(path)))


def test_bake_open_read_strip(container_copy, capsys):
    before = records(container_copy)
    assert bake_overview(container_copy, max_dim=6, t_idx=1) is True
    after = records(container_copy)
    assert after[:-1] == before and after[-1][0] == SIDECAR_NAME
    assert after[-1][2] == zipfile.ZIP_STORED
    with klvrkit.open(str(container_copy), mode="native_cpu") as ds:
        want, want_tr = overview.render_overview(ds, max_dim=6, t_idx=1)
    with Container.open(container_copy) as c:
        got, tr = read_overview(c)
    np.testing.assert_array_equal(got, np.nan_to_num(want, nan=0.0))
    assert tuple(tr)[:6] == pytest.approx(tuple(want_tr)[:6])
    lines = [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("[overview]")]
    n_kb = f"{len(after[-1][4]) / 1024:.0f}"
    assert lines == [f"[overview] baked 6x5x2 -> overview.tif ({n_kb} KB) into cube.klvr"]
    assert strip_overview(str(container_copy)) is True
    assert records(container_copy) == before
    with Container.open(container_copy) as c:
        assert read_overview(c) is None
    assert strip_overview(container_copy) is False
    assert capsys.readouterr().out.splitlines()[-2:] == [
        "[overview] removed overview.tif from cube.klvr", "[overview] no overview.tif in cube.klvr"]
    assert folder_listing(container_copy) == ["cube.klvr"]


def test_baking_again_replaces_every_earlier_sidecar(container_copy):
    before = records(container_copy)
    with zipfile.ZipFile(container_copy, "a") as zf:
        zf.writestr(SIDECAR_NAME, b"old one")
        zf.writestr("notes/overview.tif", b"an ordinary entry")
        zf.writestr(SIDECAR_NAME, b"old two")
    bake_overview(container_copy, max_dim=4, verbose=False)
    bake_overview(container_copy, max_dim=3, verbose=False)
    after = records(container_copy)
    assert [r[0] for r in after].count(SIDECAR_NAME) == 1 and after[-1][0] == SIDECAR_NAME
    assert after[:-1][:len(before)] == before and after[-2][0] == "notes/overview.tif"
    with Container.open(container_copy) as c:
        assert read_overview(c)[0].shape == (3, 3, 2)


@pytest.mark.parametrize("n_bytes, shown", [(512, "0"), (1536, "2"), (2560, "2"),
                                            (1048576, "1024")])
def test_size_in_the_baked_line(container_copy, monkeypatch, capsys, n_bytes, shown):
    monkeypatch.setattr(overview, "render_overview",
                        lambda ds, max_dim, t_idx: (np.zeros((2, 3, 4), np.float32), None))
    monkeypatch.setattr(overview, "_overview_tif_bytes", lambda arr, tr, crs: bytes(n_bytes))
    bake_overview(container_copy)
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"[overview] baked 2x3x4 -> overview.tif ({shown} KB) into cube.klvr")


def test_quiet_and_bare_file_name(container_copy, monkeypatch, capsys):
    monkeypatch.chdir(container_copy.parent)
    assert bake_overview("cube.klvr", max_dim=4, verbose=False) is True
    assert strip_overview("cube.klvr", verbose=0) is True
    assert strip_overview("cube.klvr", verbose=False) is False
    assert "[overview]" not in capsys.readouterr().out
    assert folder_listing(container_copy) == ["cube.klvr"]


def test_strip_without_sidecar_touches_nothing(container_copy):
    os.utime(container_copy, ns=(1_000_000_000, 1_000_000_000))
    data = container_copy.read_bytes()
    assert strip_overview(container_copy, verbose=False) is False
    assert container_copy.read_bytes() == data
    assert os.stat(container_copy).st_mtime_ns == 1_000_000_000
    assert folder_listing(container_copy) == ["cube.klvr"]


@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_rewrite_keeps_permission_bits(container_copy, operation):
    if operation == "strip":
        bake_overview(container_copy, max_dim=3, verbose=False)
    os.chmod(container_copy, 0o640)
    {"bake": bake_overview, "strip": strip_overview}[operation](container_copy, verbose=False)
    assert stat.S_IMODE(os.stat(container_copy).st_mode) == 0o640


class Broken(Exception):
    pass


# The rewrite's member write: each entry's stored bytes copied into the new archive.
MEMBER_WRITE = "klvrkit.format.archivecopy.ArchiveCopy._copy_member"


def failing_member_write(monkeypatch, after, exc):
    real, calls = ArchiveCopy._copy_member, []

    def copy_member(self, *a, **kw):
        calls.append(1)
        if len(calls) > after:
            raise exc
        return real(self, *a, **kw)
    monkeypatch.setattr(ArchiveCopy, "_copy_member", copy_member)


@pytest.mark.parametrize("operation", ["bake", "strip"])
@pytest.mark.parametrize("exc", [Broken("disk full"), KeyboardInterrupt()])
def test_failed_rewrite_leaves_container_and_no_temporary(container_copy, monkeypatch,
                                                          operation, exc):
    if operation == "strip":
        bake_overview(container_copy, max_dim=3, verbose=False)
    data = container_copy.read_bytes()
    failing_member_write(monkeypatch, 2, exc)
    with pytest.raises(type(exc)):
        {"bake": bake_overview, "strip": strip_overview}[operation](container_copy,
                                                                    verbose=False)
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


OPERATIONS = {"bake": lambda p: bake_overview(p, max_dim=3, verbose=False),
              "strip": lambda p: strip_overview(p, verbose=False)}


def ready_for(operation, path):
    if operation == "strip":
        bake_overview(path, max_dim=3, verbose=False)


@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_a_rewrite_removes_stale_temporaries_of_its_own_container(container_copy, operation):
    fcntl = pytest.importorskip("fcntl")
    ready_for(operation, container_copy)
    folder = container_copy.parent
    stale = [folder / ".cube.klvr.0123456789ab.tmp", folder / ".cube.klvr.fedcba987654.tmp"]
    kept = [folder / name for name in [
        ".other.klvr.0123456789ab.tmp",      # another container's
        ".cube.klvr.x.0123456789ab.tmp",     # ... that of "cube.klvr.x"
        ".cube.klvr.tmp", ".cube.klvr.0123456789AB.tmp", "cube.klvr.0123456789ab.tmp",
        ".cube.klvr.0123456789ab.tmp.keep"]]
    for p in stale + kept:
        p.write_bytes(b"PK\x03\x04 the start of an archive")
    busy = folder / ".cube.klvr.00000000beef.tmp"     # a rewrite of the same file at work
    with open(busy, "wb") as f:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)
        OPERATIONS[operation](container_copy)
        assert busy.exists()
    assert not any(p.exists() for p in stale) and all(p.exists() for p in kept)
    assert (records(container_copy)[-1][0] == SIDECAR_NAME) == (operation == "bake")


# Bakes or strips (argv[3]) the container argv[2].
_REWRITE = """
    from klvrkit.overview import bake_overview, strip_overview
    if sys.argv[3] == "bake":
        bake_overview(sys.argv[2], max_dim=3, verbose=False)
    else:
        strip_overview(sys.argv[2], verbose=False)
"""


@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_a_rewrite_killed_midway_leaves_no_container_lookalike(container_copy, operation,
                                                               tmp_path_factory):
    ready_for(operation, container_copy)
    data = container_copy.read_bytes()
    kill_in_second_write(_REWRITE, [container_copy, operation],
                         tmp_path_factory.mktemp("m") / "writing", write=MEMBER_WRITE)
    assert container_copy.read_bytes() == data
    left = folder_listing(container_copy)
    assert len(left) == 2 and re.fullmatch(r"\.cube\.klvr\.[0-9a-f]{12}\.tmp", left[0]), left
    with KLVRCollection(mode="native_cpu") as collection:
        assert collection.add(container_copy.parent) == 1
    OPERATIONS[operation](container_copy)
    assert folder_listing(container_copy) == ["cube.klvr"]


def test_render_failure_closes_the_dataset_first(container_copy, monkeypatch):
    opened, real_open = [], klvrkit.open

    def tracking_open(path, **kw):
        opened.append(real_open(path, **kw))
        return opened[-1]
    monkeypatch.setattr(klvrkit, "open", tracking_open)
    data = container_copy.read_bytes()
    with pytest.raises(ValueError, match="max_dim must be positive"):
        bake_overview(container_copy, max_dim=0)
    assert opened[0]._closed and container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]
    bake_overview(container_copy, max_dim=3, verbose=False)
    assert opened[1]._closed
    assert records(container_copy)[-1][0] == SIDECAR_NAME
    assert folder_listing(container_copy) == ["cube.klvr"]


@pytest.mark.parametrize("kw, match", [({"max_dim": "big"}, "max_dim"),
                                       ({"t_idx": None}, "t_idx")])
def test_argument_errors_before_opening(monkeypatch, kw, match):
    monkeypatch.setattr(klvrkit, "open", lambda *a, **k: pytest.fail("opened"))
    with pytest.raises(TypeError, match=match):
        bake_overview("nowhere.klvr", **kw)


def damage(path, section, start):
    """Rewrite the container at `path` with one payload of its last chunk garbled from byte
    `start` (or the start of the mask's last frame) on (same length, so the manifest's sizes still hold)."""
    with Container.open(path) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    name, blob = blobs[-1]
    parts = read_chunk_bytes(blob)
    payloads = {"mask": parts.mask_bytes, "residuals": parts.residual_bytes}
    raw = bytearray(payloads[section])
    if start == "last frame":
        start = int(_codec.mask_index(bytes(raw))[4][-1][0])
    raw[start:] = bytes(b ^ 0x5A for b in raw[start:])
    payloads[section] = bytes(raw)
    blobs[-1] = (name, write_chunk_bytes(parts.chunk_meta, parts.weights_bytes,
                                         payloads["mask"], payloads["residuals"]))
    os.remove(path)
    write_container(path, meta, manifest, blobs)


@pytest.mark.parametrize("section, start", [
    ("mask", 8),         # the header: the chunk's load refuses the mask
    ("mask", "last frame"),  # its packed bits: the mask fails when that frame is sampled
    ("residuals", 8),
])
def test_damaged_corrections_fail_the_bake(container_copy, section, start):
    damage(container_copy, section, start)
    data = container_copy.read_bytes()
    with pytest.raises(Exception) as info:
        bake_overview(container_copy, max_dim=4, t_idx=3, verbose=False)
    told = "\n".join([str(info.value), *getattr(info.value, "__notes__", [])])
    assert re.search("t0000_y0001_x0001|[Rr]esidual|Mask Load Error", told), told
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


def test_entries_are_copied_while_the_overview_renders(container_copy, monkeypatch):

    before = records(container_copy)
    copying = threading.Event()
    real_copy, real_render = ArchiveCopy._copy_member, overview.render_overview

    def copy_member(self, *a, **kw):
        copying.set()
        return real_copy(self, *a, **kw)

    seen = []

    def render(ds, **kw):
        seen.append(copying.wait(30))
        return real_render(ds, **kw)
    monkeypatch.setattr(ArchiveCopy, "_copy_member", copy_member)
    monkeypatch.setattr(overview, "render_overview", render)
    bake_overview(container_copy, max_dim=3, verbose=False)
    assert seen == [True]
    after = records(container_copy)
    assert after[:-1] == [r for r in before if r[0] != SIDECAR_NAME]
    assert after[-1][0] == SIDECAR_NAME
    assert folder_listing(container_copy) == ["cube.klvr"]


@pytest.mark.parametrize("exc", [Broken("render broke"), KeyboardInterrupt()])
def test_a_render_failure_stops_the_copy_between_steps(container_copy, monkeypatch, exc):
    # the render fails while the copy is at its third step of a chunk; the stop that follows
    # ends the copy before its next step, and the temporary file goes
    from klvrkit.format import archivecopy

    monkeypatch.setattr(archivecopy, "_STEP", 256)
    at_step, stops, steps = threading.Event(), [], {"chunk": 0, "after the stop": 0}
    real_copy, real_read = ArchiveCopy._copy_member, zipfile.ZipExtFile.read

    def copy_member(self, info, stop):
        stops.append(stop)
        return real_copy(self, info, stop)

    def read(self, n=-1):
        if threading.current_thread().name == "klvr-overview-copy":
            if stops[-1].is_set():
                steps["after the stop"] += 1
            elif self.name.startswith("chunks/"):
                steps["chunk"] += 1
                if steps["chunk"] == 3:
                    at_step.set()
                    assert stops[-1].wait(30)
        return real_read(self, n)

    def render(ds, **kw):
        assert at_step.wait(30)
        raise exc
    monkeypatch.setattr(ArchiveCopy, "_copy_member", copy_member)
    monkeypatch.setattr(zipfile.ZipExtFile, "read", read)
    monkeypatch.setattr(overview, "render_overview", render)
    data = container_copy.read_bytes()
    with pytest.raises(type(exc)):
        bake_overview(container_copy, verbose=False)
    assert steps == {"chunk": 3, "after the stop": 0}
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


def stored_records(path):
    """(name, date, method, attributes, CRC, content, stored bytes of a stored entry) of every
    entry, in order."""
    out = []
    with zipfile.ZipFile(path) as zf, open(path, "rb") as f:
        for i in zf.infolist():
            f.seek(i.header_offset + 26)
            n, m = struct.unpack("<HH", f.read(4))
            f.seek(i.header_offset + 30 + n + m)
            stored = f.read(i.compress_size)
            out.append((i.filename, i.date_time, i.compress_type, i.external_attr, i.CRC,
                        zf.read(i), stored if i.compress_type == zipfile.ZIP_STORED else None))
    return out


@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_entries_keep_their_records_and_contents(container_copy, tmp_path, operation):
    # a general ZIP writer's archive: its documents deflated at another level than zipfile's
    # default; they are deflated again, their content and record kept, the stored chunks
    # keep their bytes
    source = tmp_path / "source.klvr"
    with zipfile.ZipFile(container_copy) as zin, zipfile.ZipFile(source, "w") as zout:
        for info in zin.infolist():
            zout.writestr(info, zin.read(info), compresslevel=1)
    os.replace(source, container_copy)
    ready_for(operation, container_copy)
    before = [r for r in stored_records(container_copy) if r[0] != SIDECAR_NAME]
    OPERATIONS[operation](container_copy)
    after = stored_records(container_copy)
    assert after[:len(before)] == before
    assert [r[0] for r in after[len(before):]] == ([SIDECAR_NAME] if operation == "bake" else [])
    with Container.open(container_copy) as c:
        assert (read_overview(c) is not None) == (operation == "bake")


def test_bake_then_strip_gives_back_the_bytes_the_package_wrote(container_copy):
    data = container_copy.read_bytes()
    bake_overview(container_copy, max_dim=3, verbose=False)
    assert strip_overview(container_copy, verbose=False) is True
    assert container_copy.read_bytes() == data


def test_baking_the_same_container_twice_gives_the_same_bytes(container_copy, tmp_path,
                                                              monkeypatch):
    # a day apart on the wall clock: the sidecar is dated as every other member
    other = tmp_path / "other.klvr"
    other.write_bytes(container_copy.read_bytes())
    bake_overview(container_copy, max_dim=3, verbose=False)
    now = time.time()
    monkeypatch.setattr(time, "time", lambda: now + 86400.5)
    bake_overview(other, max_dim=3, verbose=False)
    assert other.read_bytes() == container_copy.read_bytes()
    with zipfile.ZipFile(other) as zf:
        assert {i.date_time for i in zf.infolist()} == {(1980, 1, 1, 0, 0, 0)}


# ---------------------------------------------------------------- what others put in the way


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_what_squats_on_a_temporary_name_is_left_alone(container_copy, tmp_path_factory,
                                                       operation):
    ready_for(operation, container_copy)
    squatters = squat(container_copy.parent, "cube.klvr", tmp_path_factory.mktemp("elsewhere"))
    assert run_past(squatters[0], OPERATIONS[operation], container_copy) == []
    assert left_alone(*squatters)
    assert (records(container_copy)[-1][0] == SIDECAR_NAME) == (operation == "bake")


@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_through_a_link_the_linked_file_is_rewritten(container_copy, tmp_path, operation):
    ready_for(operation, container_copy)
    link = tmp_path / "links" / "link.klvr"
    link.parent.mkdir()
    link.symlink_to(container_copy)
    OPERATIONS[operation](link)
    assert os.path.islink(link) and os.readlink(link) == str(container_copy)
    assert (records(container_copy)[-1][0] == SIDECAR_NAME) == (operation == "bake")
    assert os.listdir(link.parent) == ["link.klvr"]
    assert folder_listing(container_copy) == ["cube.klvr", "links"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="giving a file to another user needs root")
@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_the_rewritten_file_keeps_its_owner_and_mode(container_copy, operation):
    ready_for(operation, container_copy)
    os.chown(container_copy, 12345, 23456)
    os.chmod(container_copy, 0o600)
    OPERATIONS[operation](container_copy)
    st = os.stat(container_copy)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o600)


def replace_with_other(path):
    other = path.with_name("other.klvr")
    other.write_bytes(b"another writer's container")
    os.replace(other, path)


def append_in_place(path):
    with open(path, "ab") as f:
        f.write(b"appended by another writer")


@pytest.mark.parametrize("operation", ["bake", "strip"])
@pytest.mark.parametrize("change, left", [(replace_with_other, b"another writer's container"),
                                          (append_in_place, b"appended by another writer")])
def test_a_container_changed_meanwhile_is_not_overwritten(container_copy, monkeypatch,
                                                          operation, change, left):
    ready_for(operation, container_copy)
    real, calls = ArchiveCopy._copy_member, []

    def copy_member(self, *a, **kw):
        # another writer is at work while the entries are copied
        if not calls:
            change(container_copy)
        calls.append(1)
        return real(self, *a, **kw)
    monkeypatch.setattr(ArchiveCopy, "_copy_member", copy_member)
    with pytest.raises(ContainerChangedError, match="another writer") as info:
        OPERATIONS[operation](container_copy)
    assert isinstance(info.value, OSError) and repr(str(container_copy)) in str(info.value)
    assert container_copy.read_bytes().endswith(left)
    assert folder_listing(container_copy) == ["cube.klvr"]


def listed_under_many_names(path, n=200):
    """One stored chunk listed `n` times more in the central directory, under other names."""
    def edit(raw):
        chunk = next(r for r in raw if record_name(r).startswith(b"chunks/"))
        return raw + [rename(chunk, b"copy%03d.bin" % k) for k in range(n)]
    relist(path, edit)


def listed_twice(path):
    relist(path, lambda raw: raw + [r for r in raw if record_name(r).startswith(b"chunks/")][:1])


@pytest.mark.parametrize("operation", ["bake", "strip"])
@pytest.mark.parametrize("relisted, message", [
    (listed_under_many_names, "'copy000.bin' is named b'chunks/t0000_y0000_x0000.klvrc' in its "
                              "local header"),
    (listed_twice, "members 'chunks/t0000_y0000_x0000.klvrc' and "
                   "'chunks/t0000_y0000_x0000.klvrc' overlap"),
])
def test_a_directory_listing_a_member_again_is_refused_before_a_rewrite(
        container_copy, operation, relisted, message):
    ready_for(operation, container_copy)
    relisted(container_copy)
    data = container_copy.read_bytes()
    with pytest.raises(ValueError, match=message):
        OPERATIONS[operation](container_copy)
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


def notes_member(path, compress_type):
    """"notes.bin", a member that no open of the container reads."""
    with zipfile.ZipFile(path, "a") as zf:
        zf.writestr("notes.bin", b"notes kept beside the chunks " * 40, compress_type)


# The hostile "notes.bin": its method, and how it is made hostile. zipfile's reader raises
# BadZipFile, zlib.error, RuntimeError and NotImplementedError for them.
HOSTILE = {
    "stored_crc": (zipfile.ZIP_STORED, lambda p: damage_data(p, "notes.bin", 50)),
    "deflate_data": (zipfile.ZIP_DEFLATED, lambda p: damage_data(p, "notes.bin", 0)),
    "encrypted": (zipfile.ZIP_STORED, lambda p: set_flags(p, "notes.bin", 0x01)),
    "method_93": (zipfile.ZIP_STORED, lambda p: set_method(p, "notes.bin", 93)),
}


@pytest.mark.parametrize("operation", ["bake", "strip"])
@pytest.mark.parametrize("kind", HOSTILE)
def test_a_hostile_member_fails_the_rewrite_with_value_error(container_copy, operation, kind):
    method, make_hostile = HOSTILE[kind]
    notes_member(container_copy, method)
    ready_for(operation, container_copy)
    make_hostile(container_copy)
    data = container_copy.read_bytes()
    with pytest.raises(ValueError, match="cannot copy member 'notes.bin'") as info:
        OPERATIONS[operation](container_copy)
    assert repr(str(container_copy)) in str(info.value)
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


def test_strip_refuses_what_is_not_an_archive(tmp_path):
    path = tmp_path / "cube.klvr"
    path.write_bytes(b"PK\x03\x04 and nothing of an archive after it")
    with pytest.raises(ValueError, match="not a readable ZIP archive"):
        strip_overview(path)
    assert folder_listing(path) == ["cube.klvr"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("kind", SPECIAL_KINDS)
@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_what_is_not_a_regular_file_is_refused_before_it_is_opened(tmp_path, monkeypatch,
                                                                    operation, kind):
    path = special_file(kind, tmp_path)
    listed = os.listdir(tmp_path)
    opened = opened_paths(monkeypatch)
    failed = run_past(path, OPERATIONS[operation], path)
    assert len(failed) == 1 and isinstance(failed[0], ValueError), failed
    assert f"{path!r} is not a regular file" in str(failed[0])
    assert path not in opened and os.listdir(tmp_path) == listed


def other_container(path):
    """A copy of the container at `path` with one entry more, under another name: its
    bytes."""
    other = path.with_name("other.klvr")
    other.write_bytes(path.read_bytes())
    with zipfile.ZipFile(other, "a") as zf:
        zf.writestr("notes.bin", b"another writer's entry")
    return other


@pytest.mark.parametrize("when", ["before", "after"])
def test_a_container_replaced_around_the_datasets_open_is_left_alone(container_copy,
                                                                     monkeypatch, when):
    other = other_container(container_copy)
    data = other.read_bytes()
    real_open = klvrkit.open

    def open_around_a_replacement(path, **kw):
        if when == "before":
            os.replace(other, container_copy)
        ds = real_open(path, **kw)
        if when == "after":
            os.replace(other, container_copy)
        return ds
    monkeypatch.setattr(klvrkit, "open", open_around_a_replacement)
    with pytest.raises(ContainerChangedError, match="another writer") as info:
        bake_overview(container_copy, max_dim=3, verbose=False)
    assert repr(str(container_copy)) in str(info.value)
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


@pytest.mark.parametrize("client", ["local", "nfs"])
@pytest.mark.parametrize("second", ["bake", "strip"])
def test_of_two_rewrites_at_once_the_second_finds_the_first_ones_file(container_copy, request,
                                                                      monkeypatch, second,
                                                                      client):
    # the first rewrite stops at its rename, past its check that the file is unchanged, until
    # the second has started and waits for the container's lock (or has ended)
    fcntl = pytest.importorskip("fcntl")
    if client == "nfs":
        request.getfixturevalue("nfs_locks")
    bake_overview(container_copy, max_dim=2, verbose=False)
    original = os.stat(container_copy)
    at_rename, go, second_waits = threading.Event(), threading.Event(), threading.Event()
    real_replace, real_flock = os.replace, fcntl.flock

    def replace(src, dst):
        if threading.current_thread().name == "first":
            at_rename.set()
            assert go.wait(60)
        return real_replace(src, dst)

    def flock(fd, op):
        if (threading.current_thread().name == "second"
                and os.path.samestat(os.fstat(fd), original)):
            second_waits.set()
        return real_flock(fd, op)
    monkeypatch.setattr(os, "replace", replace)
    monkeypatch.setattr(fcntl, "flock", flock)
    outcome = {}

    def run(name, operation):
        try:
            operation(container_copy)
            outcome[name] = "written"
        except Exception as exc:
            outcome[name] = exc
        finally:
            if name == "second":
                second_waits.set()
    rewrites = {"first": lambda p: bake_overview(p, max_dim=3, verbose=False),
                "second": {"bake": lambda p: bake_overview(p, max_dim=4, verbose=False),
                           "strip": OPERATIONS["strip"]}[second]}
    threads = {name: threading.Thread(target=run, args=(name, op), name=name, daemon=True)
               for name, op in rewrites.items()}
    threads["first"].start()
    assert at_rename.wait(60)
    threads["second"].start()
    assert second_waits.wait(60)
    go.set()
    for t in threads.values():
        t.join(60)
    assert outcome["first"] == "written"
    assert isinstance(outcome["second"], ContainerChangedError), outcome
    with Container.open(container_copy) as c:
        assert read_overview(c)[0].shape == (3, 3, 2)
    assert folder_listing(container_copy) == ["cube.klvr"]


def test_a_child_forked_during_a_bake_keeps_no_lock_on_the_container(container_copy,
                                                                     monkeypatch):
    # forked while the source is held and the new file (the container to be) is written
    pytest.importorskip("fcntl")
    render = overview.render_overview
    with sleeping_forks() as fork:
        def forking_render(*args, **kwargs):
            fork()
            return render(*args, **kwargs)
        monkeypatch.setattr(overview, "render_overview", forking_render)
        bake_overview(container_copy, max_dim=3, verbose=False)
        monkeypatch.setattr(overview, "render_overview", render)
        # the child still runs
        assert lock_taken_at_once(container_copy)
        second = threading.Thread(target=bake_overview, args=(container_copy, 4, 0, False),
                                  daemon=True)
        second.start()
        second.join(60)
        waited = second.is_alive()
    second.join(60)
    assert not waited, "the second bake waited for the child"
    with Container.open(container_copy) as c:
        assert read_overview(c)[0].shape == (4, 4, 2)
