"""Baking and stripping the sidecar on real containers: the rewritten archive keeps every other
entry's record, place and bytes, opens in the container component and reads back; failures
leave the container as it was and no temporary file behind."""

import os
import re
import stat
import struct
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
from klvrkit.format.container import Container
from klvrkit.overview import SIDECAR_NAME, bake_overview, read_overview, strip_overview
from killed_write import kill_in_second_write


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
    with pytest.raises(Exception, match="t0000_y0001_x0001|[Rr]esidual|Mask Load Error"):
        bake_overview(container_copy, max_dim=4, t_idx=3, verbose=False)
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


def test_entries_are_copied_while_the_overview_renders(container_copy, monkeypatch):
    import threading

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
def test_a_render_failure_stops_the_copy_and_removes_its_file(container_copy, monkeypatch, exc):
    import threading

    copying = threading.Event()
    real_copy = ArchiveCopy._copy_member

    def copy_member(self, *a, **kw):
        copying.set()
        return real_copy(self, *a, **kw)

    def render(ds, **kw):
        copying.wait(30)
        raise exc
    monkeypatch.setattr(ArchiveCopy, "_copy_member", copy_member)
    monkeypatch.setattr(overview, "render_overview", render)
    data = container_copy.read_bytes()
    with pytest.raises(type(exc)):
        bake_overview(container_copy, verbose=False)
    assert container_copy.read_bytes() == data
    assert folder_listing(container_copy) == ["cube.klvr"]


def stored_records(path):
    """(name, date, method, attributes, flags, CRC, stored bytes) of every entry, in order."""
    out = []
    with zipfile.ZipFile(path) as zf, open(path, "rb") as f:
        for i in zf.infolist():
            f.seek(i.header_offset + 26)
            n, m = struct.unpack("<HH", f.read(4))
            f.seek(i.header_offset + 30 + n + m)
            out.append((i.filename, i.date_time, i.compress_type, i.external_attr, i.flag_bits,
                        i.CRC, f.read(i.compress_size)))
    return out


@pytest.mark.parametrize("operation", ["bake", "strip"])
def test_entries_keep_their_stored_bytes(container_copy, tmp_path, operation):
    # a general ZIP writer's archive: its documents deflated at another level than zipfile's
    # default, which a member inflated and deflated again would not keep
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
