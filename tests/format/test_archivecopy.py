"""Copying a ZIP archive's members by their stored bytes: the new archive reads back in
zipfile and in the container component with every member's record, stored bytes and checksum
as before, ZIP64 records where the source or the new offsets need them; a damaged or
unreadable member is refused as reading it through zipfile refuses it."""

import io
import struct
import zipfile

import pytest

from klvrkit.format.archivecopy import ArchiveCopy


def raw_members(path):
    """(name, record fields, stored bytes) of every member, in archive order."""
    out = []
    with zipfile.ZipFile(path) as zf, open(path, "rb") as f:
        for i in zf.infolist():
            f.seek(i.header_offset)
            head = f.read(30)
            n, m = struct.unpack("<HH", head[26:30])
            f.seek(i.header_offset + 30 + n + m)
            stored = f.read(i.compress_size)
            fields = (i.filename, i.date_time, i.compress_type, i.external_attr, i.internal_attr,
                      i.create_system, i.flag_bits, i.comment, i.CRC, i.file_size)
            out.append((fields, stored, zf.read(i)))
    return out


def rewrite(src, dst, skip=(), extra=None):
    with open(dst, "wb") as out, ArchiveCopy(src, out, skip=skip) as archive:
        archive.copy()
        if extra is not None:
            archive.add_stored(*extra)
        archive.finish()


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
        zf.writestr("empty", b"")
        zf.comment = b"archive comment, not carried over"
    return path


def test_members_keep_records_stored_bytes_and_checksums(tmp_path):
    src = mixed_archive(tmp_path / "a.zip")
    rewrite(src, tmp_path / "b.zip", skip=("overview.tif",), extra=("overview.tif", b"II*\0"))
    before = [m for m in raw_members(src) if m[0][0] != "overview.tif"]
    after = raw_members(tmp_path / "b.zip")
    # the level-1 deflate stream is kept as it was, not inflated and deflated again
    assert after[:-1] == before
    (name, _, method, attr, *_), stored, data = after[-1]
    assert (name, method, attr, stored, data) == ("overview.tif", zipfile.ZIP_STORED,
                                                  0o600 << 16, b"II*\0", b"II*\0")
    with zipfile.ZipFile(tmp_path / "b.zip") as zf:
        assert zf.testzip() is None and zf.comment == b""


def test_data_descriptors_are_copied_with_their_members(tmp_path):
    class Unseekable(io.RawIOBase):
        def __init__(self, f):
            self.f = f

        def writable(self):
            return True

        def write(self, b):
            return self.f.write(b)

    src = tmp_path / "a.zip"
    with open(src, "wb") as f, zipfile.ZipFile(Unseekable(f), "w") as zf:
        zf.writestr("x", b"first" * 100)
        zf.writestr("y", b"second", zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(src) as zf:
        assert all(i.flag_bits & 0x08 for i in zf.infolist())
    rewrite(src, tmp_path / "b.zip", extra=("z", b"new"))
    assert raw_members(tmp_path / "b.zip")[:2] == raw_members(src)
    with zipfile.ZipFile(tmp_path / "b.zip") as zf:
        assert zf.testzip() is None and zf.read("z") == b"new"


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
    after = raw_members(tmp_path / "b.zip")
    assert after[:-1] == raw_members(src)[:-1] and after[-1][2] == b"x" * 500
    with zipfile.ZipFile(tmp_path / "b.zip") as zf:
        assert zf.testzip() is None
        assert [i.header_offset for i in zf.infolist()][-1] > 300


def flip(path, at, mask):
    data = bytearray(path.read_bytes())
    data[at] ^= mask
    path.write_bytes(bytes(data))


def places(path, name):
    """(local header, data start, central record) offsets of member `name`."""
    with zipfile.ZipFile(path) as zf:
        info, pos = zf.getinfo(name), zf.start_dir
        names = [i.orig_filename for i in zf.infolist()]
    data = path.read_bytes()
    for other in names:
        n, m, k = struct.unpack("<3H", data[pos + 28:pos + 34])
        if other == name:
            break
        pos += 46 + n + m + k
    n, m = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    return info.header_offset, info.header_offset + 30 + n + m, pos


def damage_stored(path):
    flip(path, places(path, "chunks/t0000_y0000_x0000.klvrc")[1] + 100, 0x01)


def damage_deflated(path):
    flip(path, places(path, "meta.json")[1] + 5, 0x40)


def encrypt_flag(path):
    local, _, central = places(path, "empty")
    flip(path, local + 6, 0x01)
    flip(path, central + 8, 0x01)


@pytest.mark.parametrize("damage, error", [
    (damage_stored, zipfile.BadZipFile),
    (damage_deflated, zipfile.BadZipFile),
    (encrypt_flag, RuntimeError),
])
def test_a_member_zipfile_refuses_is_refused(tmp_path, damage, error):
    src = mixed_archive(tmp_path / "a.zip")
    damage(src)
    with pytest.raises(error):
        with zipfile.ZipFile(src) as zf:
            for i in zf.infolist():
                zf.read(i)
    with pytest.raises(error):
        rewrite(src, tmp_path / "b.zip")


def test_stop_ends_the_copy_between_steps(tmp_path):
    import threading

    src = mixed_archive(tmp_path / "a.zip")
    stop = threading.Event()
    stop.set()
    with open(tmp_path / "b.zip", "wb") as out, ArchiveCopy(src, out) as archive:
        archive.copy(stop)
        assert out.tell() == 0
