"""Hand edits of ZIP archives in place, for tests of what readers and rewrites do with hostile
ones: a member's bytes, flags and method changed, and the central directory listed anew."""

import struct
import zipfile
from pathlib import Path

_CENTRAL_FIXED = 46
_END = struct.Struct("<4s4H2LH")


def _central_records(data: bytes, start: int, count: int) -> list[bytes]:
    records, pos = [], start
    for _ in range(count):
        n, m, k = struct.unpack_from("<3H", data, pos + 28)
        end = pos + _CENTRAL_FIXED + n + m + k
        records.append(data[pos:end])
        pos = end
    return records


def places(path, name):
    """(local header, data start, central record) offsets of member `name`."""
    with zipfile.ZipFile(path) as zf:
        info, start = zf.getinfo(name), zf.start_dir
        names = [i.orig_filename for i in zf.infolist()]
    data = Path(path).read_bytes()
    pos = start
    for record, other in zip(_central_records(data, start, len(names)), names):
        if other == name:
            break
        pos += len(record)
    n, m = struct.unpack_from("<HH", data, info.header_offset + 26)
    return info.header_offset, info.header_offset + 30 + n + m, pos


def flip(path, at, mask):
    """XOR the byte at offset `at` with `mask`."""
    data = bytearray(Path(path).read_bytes())
    data[at] ^= mask
    Path(path).write_bytes(bytes(data))


def damage_data(path, name, at=0):
    """Garble four bytes of member `name`'s stored data, `at` bytes into it."""
    _, start, _ = places(path, name)
    data = bytearray(Path(path).read_bytes())
    data[start + at:start + at + 4] = bytes(b ^ 0x5A for b in data[start + at:start + at + 4])
    Path(path).write_bytes(bytes(data))


def set_header_field(path, name, local_at, central_at, fmt, value):
    """Write `value` into member `name`'s local header at `local_at` and its central record
    at `central_at` (both offsets into the record)."""
    local, _, central = places(path, name)
    data = bytearray(Path(path).read_bytes())
    struct.pack_into(fmt, data, local + local_at, value)
    struct.pack_into(fmt, data, central + central_at, value)
    Path(path).write_bytes(bytes(data))


def set_flags(path, name, bits):
    """OR `bits` into member `name`'s general purpose flags, in both of its headers."""
    local, _, _ = places(path, name)
    (flags,) = struct.unpack_from("<H", Path(path).read_bytes(), local + 6)
    set_header_field(path, name, 6, 8, "<H", flags | bits)


def set_method(path, name, method):
    """Declare compression method `method` for member `name`, in both of its headers."""
    set_header_field(path, name, 8, 10, "<H", method)


def relist(path, edit):
    """Replace the central directory of the (not ZIP64) archive at `path` by
    `edit(records)`: raw central records, made from the list of its own."""
    data = Path(path).read_bytes()
    end = data.rindex(b"PK\x05\x06")
    magic, disk, disk_cd, _, count, _, offset, _ = _END.unpack_from(data, end)
    records = _central_records(data, offset, count)
    new = edit(records)
    body = b"".join(new)
    tail = _END.pack(magic, disk, disk_cd, len(new), len(new), len(body), offset, 0)
    Path(path).write_bytes(data[:offset] + body + tail)


def rename(record: bytes, name: bytes) -> bytes:
    """The central record `record` under the name `name`."""
    n, m, k = struct.unpack_from("<3H", record, 28)
    head = bytearray(record[:_CENTRAL_FIXED])
    struct.pack_into("<H", head, 28, len(name))
    return bytes(head) + name + record[_CENTRAL_FIXED + n:]


def record_name(record: bytes) -> bytes:
    (n,) = struct.unpack_from("<H", record, 28)
    return record[_CENTRAL_FIXED:_CENTRAL_FIXED + n]
