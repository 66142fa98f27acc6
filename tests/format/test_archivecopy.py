"""Copying a container's ZIP members through zipfile's streamed reader and writer: every member
keeps its place, record, content and checksum, a stored one its stored bytes; the copy has
no data descriptors and ZIP64 records where the sizes or offsets need them; a source that
cannot be copied soundly is refused with `ValueError` naming the path and the member; a stop
ends the copy between steps."""

import io
import os
import struct
import threading
import zipfile
import zlib

import pytest

from childenv import lock_taken_at_once, sleeping_forks
from klvrkit.format import archivecopy
from klvrkit.format.archivecopy import ArchiveCopy
from zipedit import damage_data, places, record_name, relist, rename, set_flags, set_method


def members(path):
    """(record fields, stored bytes, content) of every member, in archive order."""
    out = []
    with zipfile.ZipFile(path) as zf, open(path, "rb") as f:
        for i in zf.infolist():
            f.seek(i.header_offset + 26)
            n, m = struct.unpack("<HH", f.read(4))
            f.seek(i.header_offset + 30 + n + m)
            stored = f.read(i.compress_size)
            fields = (i.filename, i.date_time, i.compress_type, i.external_attr, i.internal_attr,
                      i.create_system, archivecopy._without_zip64(i.extra), i.comment, i.CRC,
                      i.file_size)
            out.append((fields, stored if i.compress_type == zipfile.ZIP_STORED else None,
                        zf.read(i)))
    return out


def rewrite(src, dst, skip=(), extra=None):
    with open(dst, "wb") as out, ArchiveCopy(src, skip=skip) as archive:
        archive.begin(out)
        assert archive.copy() is True
        if extra is not None:
            archive.add_stored(*extra)
        archive.finish()
        return archive.skipped


def mixed_archive(path, **kw):
    with zipfile.ZipFile(path, "w", **kw) as zf:
        zf.writestr(zipfile.ZipInfo("meta.json", (2001, 2, 3, 4, 5, 6)), b'{"a": 1}' * 50,
                    zipfile.ZIP_DEFLATED, compresslevel=1)
        info = zipfile.ZipInfo("chunks/t0000_y0000_x0000.klvrc", (1980, 1, 1, 0, 0, 0))
        info.external_attr = 0o644 << 16
        info.comment = b"a member comment"
        info.extra = struct.pack("<HH4s", 0xCAFE, 4, b"kept")
        zf.writestr(info, bytes(range(256)) * 40)
        zf.writestr("unicode/\u00e9t\u00e9.bin", b"utf-8 name")
        zf.writestr("overview.tif", b"an old sidecar")
        zf.writestr("notes.bz2", b"bzip2 text " * 30, zipfile.ZIP_BZIP2)
        zf.writestr("notes.xz", b"lzma text " * 30, zipfile.ZIP_LZMA)
        zf.writestr("empty", b"")
        zf.comment = b"archive comment, not carried over"
    return path


def test_members_keep_records_contents_and_checksums(tmp_path):
    src = mixed_archive(tmp_path / "a.zip")
    skipped = rewrite(src, tmp_path / "b.zip", skip=("overview.tif",),
                      extra=("overview.tif", b"II*\0"))
    assert skipped == 1
    before = [m for m in members(src) if m[0][0] != "overview.tif"]
    after = members(tmp_path / "b.zip")
    assert after[:-1] == before
    (name, date, method, attr, *_), stored, data = after[-1]
    assert (name, date, method, attr, stored, data) == (
        "overview.tif", (1980, 1, 1, 0, 0, 0), zipfile.ZIP_STORED, 0o600 << 16, b"II*\0",
        b"II*\0")
    with zipfile.ZipFile(tmp_path / "b.zip") as zf:
        assert zf.testzip() is None and zf.comment == b""


def wide_descriptor_archive(path):
    """Member "x" stored under a plain local header (no ZIP64 field) whose sizes follow its
    data in a descriptor of 8-byte sizes, as some streaming writers leave it; then "y"."""
    data = b"first" * 100
    crc = zlib.crc32(data)
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0x08, 0, 0, 0x21, 0, 0, 0, 1, 0) + b"x"
    descriptor = struct.pack("<4sLQQ", b"PK\x07\x08", crc, len(data), len(data))
    central = struct.pack("<4s4B4HL2L5H2L", b"PK\x01\x02", 20, 3, 20, 0, 0x08, 0, 0, 0x21, crc,
                          len(data), len(data), 1, 0, 0, 0, 0, 0o644 << 16, 0) + b"x"
    body = local + data + descriptor
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 1, 1, len(central), len(body), 0)
    path.write_bytes(body + central + end)
    with zipfile.ZipFile(path, "a") as zf:
        zf.writestr("y", b"second", zipfile.ZIP_DEFLATED)
    return path


def unseekable_archive(path):
    class Unseekable(io.RawIOBase):
        def __init__(self, f):
            self.f = f

        def writable(self):
            return True

        def write(self, b):
            return self.f.write(b)

    with open(path, "wb") as f, zipfile.ZipFile(Unseekable(f), "w") as zf:
        zf.writestr("x", b"first" * 100)
        with zf.open("y", "w", force_zip64=True) as member:
            member.write(b"second")
    return path


@pytest.mark.parametrize("make", [wide_descriptor_archive, unseekable_archive])
def test_members_after_data_descriptors_are_copied_without_them(tmp_path, make):
    src = make(tmp_path / "a.zip")
    with zipfile.ZipFile(src) as zf:
        assert all(i.flag_bits & 0x08 for i in zf.infolist()[:1])
    rewrite(src, tmp_path / "b.zip", extra=("z", b"new"))
    assert members(tmp_path / "b.zip")[:2] == members(src)
    with zipfile.ZipFile(tmp_path / "b.zip") as zf:
        infos = zf.infolist()
        assert zf.testzip() is None and zf.read("z") == b"new"
        ends = [zf.start_dir]
    # each local record ends where the next one starts: nothing left over, nothing cut short
    data = (tmp_path / "b.zip").read_bytes()
    for info, nxt in zip(infos, [i.header_offset for i in infos[1:]] + ends):
        assert not info.flag_bits & 0x08
        n, m = struct.unpack_from("<HH", data, info.header_offset + 26)
        assert info.header_offset + 30 + n + m + info.compress_size == nxt


def test_zip64_records_of_the_source_and_for_new_offsets(tmp_path, monkeypatch):
    # a small limit makes both writers use ZIP64 fields for offsets, sizes and the end record
    monkeypatch.setattr(zipfile, "ZIP64_LIMIT", 300)
    src = tmp_path / "a.zip"
    with zipfile.ZipFile(src, "w") as zf:
        for k in range(4):
            with zf.open(f"m{k}", "w", force_zip64=True) as f:
                f.write(bytes([k]) * 400)
        zf.writestr("overview.tif", b"old")
    rewrite(src, tmp_path / "b.zip", skip=("overview.tif",), extra=("overview.tif", b"x" * 500))
    data = (tmp_path / "b.zip").read_bytes()
    assert b"PK\x06\x06" in data and b"PK\x06\x07" in data
    after = members(tmp_path / "b.zip")
    assert after[:-1] == members(src)[:-1] and after[-1][2] == b"x" * 500
    with zipfile.ZipFile(tmp_path / "b.zip") as zf:
        assert zf.testzip() is None
        assert [i.header_offset for i in zf.infolist()][-1] > 300


def encrypted(path):
    set_flags(path, "empty", 0x01)


def method_93(path):
    set_method(path, "unicode/\u00e9t\u00e9.bin", 93)


def renamed_in_directory(path):
    relist(path, lambda records: [rename(r, record_name(r).upper()) for r in records])


def listed_twice(path):
    relist(path, lambda records: records + records[1:2])


def data_into_next(path):
    _, _, central = places(path, "meta.json")
    with open(path, "r+b") as f:
        f.seek(central + 20)
        (size,) = struct.unpack("<L", f.read(4))
        f.seek(central + 20)
        f.write(struct.pack("<L", size + 40))


HOSTILE = [
    # (how the archive is made hostile, the member named, what the message says)
    (lambda p: damage_data(p, "chunks/t0000_y0000_x0000.klvrc", 100), "chunks/t0000",
     "Bad CRC-32"),
    (lambda p: damage_data(p, "meta.json", 2), "meta.json", ""),
    (lambda p: damage_data(p, "notes.bz2", 10), "notes.bz2", ""),
    (lambda p: damage_data(p, "notes.xz", 10), "notes.xz", ""),
    (encrypted, "empty", "encrypted"),
    (method_93, "unicode/", "compression method"),
    (renamed_in_directory, "META.JSON", "local header"),
    (listed_twice, "chunks/t0000", "overlap"),
    (data_into_next, "meta.json", "overlap"),
]


@pytest.mark.parametrize("make_hostile, member, message", HOSTILE,
                         ids=["stored_crc", "deflate_data", "bzip2_data", "lzma_data",
                              "encrypted", "method_93", "local_name", "listed_twice",
                              "data_overlaps"])
def test_a_member_that_cannot_be_copied_soundly_is_refused(tmp_path, make_hostile, member,
                                                           message):
    src = mixed_archive(tmp_path / "a.zip")
    make_hostile(src)
    with pytest.raises(ValueError, match=message) as info:
        rewrite(src, tmp_path / "b.zip")
    assert repr(str(src)) in str(info.value) and member in str(info.value)


def test_what_is_not_a_regular_zip_file_is_refused(tmp_path):
    (tmp_path / "text").write_text("not an archive")
    with pytest.raises(ValueError, match="not a ZIP archive"):
        ArchiveCopy(tmp_path / "text")
    if hasattr(os, "mkfifo"):
        os.mkfifo(tmp_path / "fifo")
        with pytest.raises(ValueError, match="not a regular file"):
            ArchiveCopy(tmp_path / "fifo")


@pytest.mark.parametrize("stop_at", [0, 1, 5])
def test_a_stop_set_while_the_copy_runs_ends_it_between_steps(tmp_path, monkeypatch, stop_at):
    # the stop is set during read `stop_at` of the member (0: before the copy starts), from
    # another thread; no step follows it
    monkeypatch.setattr(archivecopy, "_STEP", 1000)
    src = tmp_path / "a.zip"
    with zipfile.ZipFile(src, "w") as zf:
        zf.writestr("big", bytes(10_000))
        zf.writestr("after", b"x")
    stop, reads = threading.Event(), []
    real_read = zipfile.ZipExtFile.read

    def read(self, n=-1):
        reads.append(n)
        if len(reads) == stop_at:
            setter = threading.Thread(target=stop.set)
            setter.start()
            setter.join()
        return real_read(self, n)
    monkeypatch.setattr(zipfile.ZipExtFile, "read", read)
    if stop_at == 0:
        stop.set()
    with open(tmp_path / "b.zip", "wb") as out, ArchiveCopy(src) as archive:
        archive.begin(out)
        assert archive.copy(stop) is False
    assert len(reads) == stop_at
    # without a stop: ten steps and the end of "big", one step and the end of "after"
    reads.clear()
    stop_at = None
    rewrite(src, tmp_path / "c.zip")
    assert len(reads) == 13
    assert members(tmp_path / "c.zip") == members(src)


def test_a_child_forked_while_the_source_is_held_keeps_no_lock_on_it(tmp_path):
    pytest.importorskip("fcntl")
    src = mixed_archive(tmp_path / "a.zip")
    with sleeping_forks() as fork:
        with ArchiveCopy(src) as copy:
            assert not lock_taken_at_once(src)
            fork()
            copy.begin(io.BytesIO())
            copy.copy()
        # the child still runs
        assert lock_taken_at_once(src)
