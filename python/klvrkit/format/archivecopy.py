"""Rewriting a container's ZIP archive through zipfile's own streamed reader and writer: each
member is read back in steps, checked against its CRC-32, and written into the new archive
under a copy of its record (name, date, method, attributes, comment, extra field) in archive
order; a stored member keeps its stored bytes, a compressed one is compressed again by its own
method. The source's directory is checked first, as `Container.open` checks it.
"""

from __future__ import annotations

import lzma
import os
import struct
import zipfile
import zlib

from klvrkit.format.container import MEMBER_DATE, check_directory, open_regular, open_zip
from klvrkit.format.tempfiles import hold_for_rewrite

__all__ = ["ArchiveCopy"]

# Bytes read and written per step of a member's copy.
_STEP = 4 << 20
_ZIP64_TAG = 0x0001
# What zipfile raises for a member it cannot give back: damaged data (bz2's is an OSError
# without an errno, unlike the disk's), a stream that ends early, a bad CRC, an encrypted
# member (RuntimeError), a method it does not know (NotImplementedError).
_MEMBER_ERRORS = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, EOFError, RuntimeError,
                  NotImplementedError)


def _without_zip64(extra: bytes) -> bytes:
    """The extra field without its ZIP64 block, which the writer makes anew where needed."""
    out, pos = [], 0
    while pos + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, pos)
        if tag != _ZIP64_TAG:
            out.append(extra[pos:pos + 4 + size])
        pos += 4 + size
    out.append(extra[pos:])
    return b"".join(out)


def _copied_record(info: zipfile.ZipInfo) -> zipfile.ZipInfo:
    new = zipfile.ZipInfo(info.filename, info.date_time)
    for field in ("compress_type", "comment", "create_system", "create_version",
                  "extract_version", "internal_attr", "external_attr", "file_size"):
        setattr(new, field, getattr(info, field))
    new.extra = _without_zip64(info.extra)
    return new


def _is_member_error(exc: BaseException) -> bool:
    return isinstance(exc, _MEMBER_ERRORS) or (isinstance(exc, OSError) and exc.errno is None)


class ArchiveCopy:
    """The members of the container at `source` whose names are not in `skip` (`skipped` of
    them are), to be copied into a new archive: `begin` starts it at the start of an empty
    binary file, `copy` copies the members, `add_stored` appends a new stored member, `finish`
    writes the central directory. The source is held under `hold_for_rewrite`'s lock until it
    is closed, so a second rewrite of it waits, then raises `ContainerChangedError` when the
    first replaced it; `source_stat` is its status once the lock is held. A source that is not
    a regular file or not a sound ZIP archive, or a member that cannot be read back (damaged,
    encrypted, of an unknown method), raises `ValueError` naming the path and the member. Use
    as a context, which closes the source."""

    def __init__(self, source, skip=()) -> None:
        self.path = os.fspath(source)
        self._file = open_regular(self.path)
        self._zip = self._out = self._target = self._lock = None
        try:
            self._lock = hold_for_rewrite(self._file.fileno(), self.path)
            self.source_stat = os.fstat(self._file.fileno())
            self._zip = open_zip(self.path, self._file)
            check_directory(self.path, self._zip, self._pread, self.source_stat.st_size)
        except BaseException:
            self.close()
            raise
        skip = set(skip)
        self._members = [i for i in self._zip.infolist() if i.filename not in skip]
        self.skipped = len(self._zip.infolist()) - len(self._members)

    def __enter__(self) -> "ArchiveCopy":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Close the source; a new archive not finished is given up as it is."""
        if self._out is not None:
            # nothing more is written to a target given up, not even at collection
            self._out.fp = None
        if self._zip is not None:
            self._zip.close()
        self._file.close()
        if self._lock is not None:
            self._lock.close()

    def _pread(self, offset: int, n: int) -> bytes:
        self._file.seek(offset)
        return self._file.read(n)

    def begin(self, target) -> None:
        """Start the new archive at the start of the empty binary file `target`."""
        self._target = target
        self._out = zipfile.ZipFile(target, "w", allowZip64=True)

    def _refused(self, info: zipfile.ZipInfo, exc: BaseException) -> ValueError:
        return ValueError(f"{self.path!r}: cannot copy member {info.filename!r}: {exc}")

    def _copy_member(self, info: zipfile.ZipInfo, stop) -> bool:
        """Copy one member; False when `stop` ended it early."""
        try:
            reader = self._zip.open(info)
        except _MEMBER_ERRORS as e:
            raise self._refused(info, e) from e
        with reader, self._out.open(_copied_record(info), "w") as writer:
            while True:
                if stop is not None and stop.is_set():
                    return False
                try:
                    data = reader.read(_STEP)
                except Exception as e:
                    if _is_member_error(e):
                        raise self._refused(info, e) from e
                    raise
                if not data:
                    return True
                writer.write(data)

    def copy(self, stop=None) -> bool:
        """Copy every member, in archive order; False when the event `stop`, looked at
        between steps of at most `_STEP` bytes, ended the copy early."""
        for info in self._members:
            if not self._copy_member(info, stop):
                return False
        return True

    def add_stored(self, name: str, data) -> None:
        """Append `data` as a new stored member `name`, read and write for its owner only and
        dated as the writer dates every member, so that the same content gives the same
        bytes."""
        info = zipfile.ZipInfo(name, date_time=MEMBER_DATE)
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = 0o600 << 16
        self._out.writestr(info, data)

    def finish(self) -> None:
        """Write the central directory (ZIP64 records where zipfile needs them), without an
        archive comment, and flush the target."""
        self._out.close()
        self._target.flush()
