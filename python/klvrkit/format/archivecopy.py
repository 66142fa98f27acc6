"""Rewriting a ZIP archive by copying its members' stored bytes: each member's local record
(header, data, data descriptor) is copied as it is, in archive order, into a new archive, and a
central directory with every member's own record (its offset updated) is written after it and
after any new stored member.

Nothing is inflated and deflated again: only the checksums are verified, by the same rules as
reading a member whole through `zipfile` (a stored member's data against its CRC-32 while it is
copied, any other member through `zipfile`'s own reader, which also refuses encryption and
unknown methods).
"""

from __future__ import annotations

import struct
import threading
import time
import zipfile
import zlib

__all__ = ["ArchiveCopy"]

_LOCAL = struct.Struct("<4s22xHH")
_LOCAL_MAGIC = b"PK\x03\x04"
_CENTRAL = struct.Struct("<4s4B4HL2L5H2L")
_CENTRAL_MAGIC = b"PK\x01\x02"
_DESCRIPTOR_MAGIC = b"PK\x07\x08"
_END = struct.Struct("<4s4H2LH")
_END64 = struct.Struct("<4sQ2H2L4Q")
_END64_LOCATOR = struct.Struct("<4sLQL")
_ZIP64_TAG = 0x0001
_ZIP64_VERSION = 45
_FLAG_ENCRYPTED = 0x01
_FLAG_DESCRIPTOR = 0x08
# Bytes read and written per step of a member's copy.
_STEP = 4 << 20


class _Member:
    """One member of the source: its `zipfile` record, the fields of its central record that
    are kept, and the byte range of its local record."""

    __slots__ = ("info", "fields", "name", "extra", "comment", "start", "data_start",
                 "data_end", "end")

    def __init__(self, info, fields, name, extra, comment):
        self.info, self.fields, self.name = info, fields, name
        self.extra, self.comment = extra, comment


def _without_zip64(extra: bytes) -> bytes:
    """The extra field without its ZIP64 block, which is made anew for the new offsets."""
    out, pos = [], 0
    while pos + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, pos)
        if tag != _ZIP64_TAG:
            out.append(extra[pos:pos + 4 + size])
        pos += 4 + size
    out.append(extra[pos:])
    return b"".join(out)


def _has_zip64(extra: bytes) -> bool:
    pos = 0
    while pos + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, pos)
        if tag == _ZIP64_TAG:
            return True
        pos += 4 + size
    return False


def _central_record(fields, name: bytes, extra: bytes, comment: bytes, file_size: int,
                    compress_size: int, offset: int) -> bytes:
    """A central directory record, with ZIP64 fields where `zipfile`'s writer puts them."""
    (create_version, create_system, extract_version, reserved, flag_bits, method, dostime,
     dosdate, crc, internal_attr, external_attr) = fields
    limit = zipfile.ZIP64_LIMIT
    wide = []
    if file_size > limit or compress_size > limit:
        wide += [file_size, compress_size]
        file_size = compress_size = 0xFFFFFFFF
    if offset > limit:
        wide.append(offset)
        offset = 0xFFFFFFFF
    if wide:
        extra = struct.pack("<HH" + "Q" * len(wide), _ZIP64_TAG, 8 * len(wide), *wide) + extra
        create_version = max(create_version, _ZIP64_VERSION)
        extract_version = max(extract_version, _ZIP64_VERSION)
    head = _CENTRAL.pack(_CENTRAL_MAGIC, create_version, create_system, extract_version,
                         reserved, flag_bits, method, dostime, dosdate, crc, compress_size,
                         file_size, len(name), len(extra), len(comment), 0, internal_attr,
                         external_attr, offset)
    return b"".join((head, name, extra, comment))


class ArchiveCopy:
    """The members of the ZIP archive at `source` whose names are not in `skip`, copied into a
    new archive written from the start of the empty binary file `target`: `copy` copies them,
    `add_stored` appends a new stored member, `finish` writes the central directory. A
    damaged, encrypted or unreadable member raises from `copy` (zipfile's errors), as reading
    it whole would. Use as a context, which closes the source."""

    def __init__(self, source, target, skip=()) -> None:
        self._file = open(source, "rb", buffering=0)
        try:
            self._zip = zipfile.ZipFile(self._file)
            skip = set(skip)
            self._members = [m for m in self._read_directory() if m.info.filename not in skip]
        except BaseException:
            self._file.close()
            raise
        self._target = target
        self._central = []

    def __enter__(self) -> "ArchiveCopy":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._zip.close()
        self._file.close()

    def _pread(self, offset: int, n: int) -> bytes:
        self._file.seek(offset)
        return self._file.read(n)

    def _read_directory(self) -> list[_Member]:
        """Every member in central-directory order, its record's own bytes beside zipfile's."""
        infos = self._zip.infolist()
        members = []
        pos = self._zip.start_dir
        for info in infos:
            head = self._pread(pos, _CENTRAL.size)
            if len(head) != _CENTRAL.size or head[:4] != _CENTRAL_MAGIC:
                raise zipfile.BadZipFile(f"bad central directory record for member "
                                         f"{info.filename!r}")
            rec = _CENTRAL.unpack(head)
            n_name, n_extra, n_comment = rec[12], rec[13], rec[14]
            tail = self._pread(pos + _CENTRAL.size, n_name + n_extra + n_comment)
            name = tail[:n_name]
            if name != info.orig_filename.encode("utf-8" if rec[5] & 0x800 else "cp437"):
                raise zipfile.BadZipFile(f"central directory record of member "
                                         f"{info.filename!r} does not match its name")
            fields = rec[1:10] + rec[16:18]
            members.append(_Member(info, fields, name, _without_zip64(tail[n_name:n_name + n_extra]),
                                   tail[n_name + n_extra:]))
            pos += _CENTRAL.size + len(tail)
        for m in members:
            self._locate(m)
        return members

    def _locate(self, m: _Member) -> None:
        """The byte range of the member's local record: header, data and data descriptor."""
        info = m.info
        head = self._pread(info.header_offset, _LOCAL.size)
        if len(head) != _LOCAL.size or head[:4] != _LOCAL_MAGIC:
            raise zipfile.BadZipFile(f"bad local header for member {info.filename!r}")
        _, n_name, n_extra = _LOCAL.unpack(head)
        m.start = info.header_offset
        m.data_start = m.start + _LOCAL.size + n_name + n_extra
        m.data_end = m.data_start + info.compress_size
        m.end = m.data_end
        if info.flag_bits & _FLAG_DESCRIPTOR:
            local_extra = self._pread(m.start + _LOCAL.size + n_name, n_extra)
            size = 12 + (8 if _has_zip64(local_extra) else 0)
            if self._pread(m.data_end, 4) == _DESCRIPTOR_MAGIC:
                size += 4
            m.end += size

    def _verify_packed(self, m: _Member, stop) -> None:
        """Inflate a compressed (or encrypted) member through zipfile, which checks it."""
        with self._zip.open(m.info) as member:
            while member.read(_STEP):
                if stop is not None and stop.is_set():
                    return

    def _copy_member(self, m: _Member, buf: bytearray, stop) -> bool:
        """Copy one local record to the target's end; False when `stop` ended it early."""
        info = m.info
        stored = info.compress_type == zipfile.ZIP_STORED and not info.flag_bits & _FLAG_ENCRYPTED
        if stored and info.compress_size != info.file_size:
            raise zipfile.BadZipFile(f"stored member {info.filename!r} declares "
                                     f"{info.compress_size} stored and {info.file_size} "
                                     f"uncompressed bytes")
        if not stored:
            self._verify_packed(m, stop)
        offset = self._target.tell()
        view = memoryview(buf)
        crc = 0
        self._file.seek(m.start)
        pos = m.start
        while pos < m.end:
            if stop is not None and stop.is_set():
                return False
            n = self._file.readinto(view[:min(_STEP, m.end - pos)])
            if not n:
                raise zipfile.BadZipFile(f"member {info.filename!r} ends early")
            if stored:
                a, b = max(pos, m.data_start), min(pos + n, m.data_end)
                if a < b:
                    crc = zlib.crc32(view[a - pos:b - pos], crc)
            self._target.write(view[:n])
            pos += n
        if stored and crc != info.CRC:
            raise zipfile.BadZipFile(f"Bad CRC-32 for file {info.filename!r}")
        self._central.append(_central_record(m.fields, m.name, m.extra, m.comment,
                                             info.file_size, info.compress_size, offset))
        return True

    def copy(self, stop=None) -> None:
        """Copy every member, in archive order; return early once the event `stop` is set."""
        buf = bytearray(_STEP)
        for m in self._members:
            if not self._copy_member(m, buf, stop):
                return

    def add_stored(self, name: str, data) -> None:
        """Append `data` as a new stored member `name`, dated now, read and write for its
        owner only: the record `zipfile`'s writer gives a member written under a bare name."""
        data = memoryview(data).cast("B")
        info = zipfile.ZipInfo(name, date_time=time.localtime(time.time())[:6])
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = 0o600 << 16
        info.file_size = info.compress_size = len(data)
        info.CRC = 0
        zip64 = len(data) * 1.05 > zipfile.ZIP64_LIMIT
        offset = self._target.tell()
        # the checksum is computed on another thread while the data is written after room
        # for the header, which then gets it
        crc = []
        worker = threading.Thread(target=lambda: crc.append(zlib.crc32(data)),
                                  name="klvr-archive-crc", daemon=True)
        worker.start()
        try:
            self._target.seek(offset + len(info.FileHeader(zip64)))
            self._target.write(data)
        finally:
            worker.join()
        info.CRC = crc[0]
        end = self._target.tell()
        self._target.seek(offset)
        self._target.write(info.FileHeader(zip64))
        self._target.seek(end)
        try:
            encoded, flag_bits = info.filename.encode("ascii"), info.flag_bits
        except UnicodeEncodeError:
            encoded, flag_bits = info.filename.encode("utf-8"), info.flag_bits | 0x800
        dt = info.date_time
        fields = (info.create_version, info.create_system, info.extract_version, info.reserved,
                  flag_bits, info.compress_type, dt[3] << 11 | dt[4] << 5 | dt[5] // 2,
                  (dt[0] - 1980) << 9 | dt[1] << 5 | dt[2], info.CRC, info.internal_attr,
                  info.external_attr)
        self._central.append(_central_record(fields, encoded, info.extra, info.comment,
                                             info.file_size, info.compress_size, offset))

    def finish(self) -> None:
        """Write the central directory and its end records (ZIP64 ones where `zipfile`'s
        writer needs them), without an archive comment, and flush the target."""
        start = self._target.tell()
        for record in self._central:
            self._target.write(record)
        end = self._target.tell()
        count, size, offset = len(self._central), end - start, start
        if (count > zipfile.ZIP_FILECOUNT_LIMIT or offset > zipfile.ZIP64_LIMIT
                or size > zipfile.ZIP64_LIMIT):
            self._target.write(_END64.pack(b"PK\x06\x06", 44, _ZIP64_VERSION, _ZIP64_VERSION,
                                           0, 0, count, count, size, offset))
            self._target.write(_END64_LOCATOR.pack(b"PK\x06\x07", 0, end, 1))
            count, size, offset = min(count, 0xFFFF), min(size, 0xFFFFFFFF), min(offset,
                                                                                0xFFFFFFFF)
        self._target.write(_END.pack(b"PK\x05\x06", 0, 0, count, count, size, offset, 0))
        self._target.flush()
