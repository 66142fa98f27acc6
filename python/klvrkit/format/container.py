"""Container files: a ZIP archive holding "meta.json", "manifest.json", chunk blobs and sidecars.

Members are written in that order: "meta.json" first, then "manifest.json" (layout in
`klvrkit.format.manifest`), the chunk blobs under "chunks/" in the order given, then the
sidecars. Chunk blobs are stored uncompressed (their payloads are zstd already); JSON members are
deflated. ZIP64 records are used when sizes or member counts need them. A container is written
under a temporary name in the target's folder and moved over the target, so a failed write leaves
what was there.

Members are read through this module's own bounded readers, never through zipfile's: every
member is inflated in steps of at most `_READ_STEP` bytes and never past the size it declares,
which for a chunk must equal the manifest's ``size_bytes`` (and, compressed, stay within
`MAX_CHUNK_INFLATION` times its stored size), for "meta.json" and "manifest.json"
stay within `MAX_DOCUMENT_BYTES` and for a sidecar within `MAX_SIDECAR_BYTES`.
"""

from __future__ import annotations

import bz2
import contextlib
import json
import lzma
import os
import stat
import struct
import zipfile
import zlib
from collections.abc import Iterable, Mapping
from typing import Any

from klvrkit._argcheck import check_exact_type
from klvrkit._locks import new_lock
from klvrkit.format.blobcodec import ChunkMeta, read_chunk_flags, read_chunk_meta
from klvrkit.format.manifest import Manifest, is_safe_member_name
from klvrkit.format.meta import Meta
from klvrkit.format.spec import CHUNK_DIR, MANIFEST_FILENAME, META_FILENAME, ZIP_MAGIC
from klvrkit.format.tempfiles import TempBeside, file_identity

__all__ = ["write_container", "Container", "MEMBER_DATE", "file_identity", "open_regular"]

_CHUNK_PREFIX = CHUNK_DIR + "/"
# A fixed member date keeps a container's bytes a function of its content.
MEMBER_DATE = (1980, 1, 1, 0, 0, 0)
_MEMBER_MODE = 0o644 << 16
_LOCAL_HEADER = struct.Struct("<4s22xHH")
# "meta.json" and "manifest.json" are read whole; a deflated member can claim any size, so the
# size it declares is bounded before it is inflated.
MAX_DOCUMENT_BYTES = 256 << 20
#: Largest sidecar read (an "overview.tif" of many bands stays well below it); settable.
MAX_SIDECAR_BYTES = 1 << 30
#: Largest ratio of a compressed chunk member's declared size to its stored size. The writer
#: stores chunks uncompressed and their payloads are zstd or xz already, so a general ZIP
#: writer gains little on them; a member claiming more is refused before it is inflated.
MAX_CHUNK_INFLATION = 16
# Compressed bytes read, and decompressed bytes asked for, per step.
_READ_STEP = 1 << 20
# liblzma's smallest dictionary.
_LZMA_MIN_DICT = 4096

# What decoding a damaged member raises: the decompressors' errors and a stream that ends
# early. bz2 reports bad data as OSError, which `_MemberStream` turns into ValueError, so that an
# OSError from the disk itself reaches the caller as one and a read can be tried again.
_DATA_ERRORS = (zlib.error, lzma.LZMAError, EOFError)
_MEMBER_ERRORS = (*_DATA_ERRORS, OSError)
# ... and zipfile, when it reads the central directory of a damaged archive (OSError: a seek to
# the negative offset a shifted directory gives).
_ARCHIVE_ERRORS = (zipfile.BadZipFile, *_MEMBER_ERRORS, NotImplementedError, RuntimeError,
                   struct.error, ValueError, OverflowError)
# What parsing a stored document raises for bad content; OverflowError is an infinite number
# where an integer belongs, RecursionError nesting beyond the JSON reader's depth.
_CONTENT_ERRORS = (ValueError, TypeError, KeyError, IndexError, OverflowError, RecursionError)


def _byte_view(data: Any, what: str) -> memoryview:
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, got {type(data).__name__}") from None
    if view.format != "B" or view.ndim != 1:
        view = view.cast("B")
    return view


def _chunk_members(chunks: Iterable, manifest_doc: dict) -> list[tuple[str, memoryview]]:
    sizes = {entry["file"]: entry["size_bytes"] for entry in manifest_doc["chunks"]}
    members: dict[str, memoryview] = {}
    for item in chunks:
        if type(item) not in (tuple, list) or len(item) != 2:
            raise ValueError(f"chunks must hold (member name, bytes) pairs, got {item!r:.80}")
        name, data = item
        check_exact_type(name, str, "chunk name")
        if name in members:
            raise ValueError(f"chunk {name!r} is given more than once")
        if name not in sizes:
            raise ValueError(f"chunk {name!r} is not listed in the manifest")
        view = _byte_view(data, f"chunk {name!r}")
        if view.nbytes != sizes[name]:
            raise ValueError(
                f"chunk {name!r} is {view.nbytes} bytes but the manifest gives "
                f"size_bytes {sizes[name]}"
            )
        members[name] = view
    for name in sizes:
        if name not in members:
            raise ValueError(f"the manifest lists chunk {name!r} but no blob was given for it")
    return list(members.items())


def _sidecar_members(sidecars: Mapping | None) -> list[tuple[str, memoryview]]:
    if sidecars is None:
        return []
    if not isinstance(sidecars, Mapping):
        raise TypeError(
            f"sidecars must be a map of name to bytes or None, got {type(sidecars).__name__}"
        )
    members = []
    for name, data in sidecars.items():
        check_exact_type(name, str, "sidecar name")
        if (
            name in (META_FILENAME, MANIFEST_FILENAME)
            or name.startswith(_CHUNK_PREFIX)
            or not is_safe_member_name(name)
        ):
            raise ValueError(f"{name!r} cannot be a sidecar name")
        members.append((name, _byte_view(data, f"sidecar {name!r}")))
    return members


def _compression(name: str) -> int:
    return zipfile.ZIP_DEFLATED if name.endswith(".json") else zipfile.ZIP_STORED


def _write_atomically(target: str, members: list[tuple[str, Any]]) -> None:
    # 0o666: the umask decides the mode, as for any new file.
    with TempBeside(target, 0o666) as tmp:
        with zipfile.ZipFile(tmp.file, "w", allowZip64=True) as zf:
            for name, data in members:
                info = zipfile.ZipInfo(name, date_time=MEMBER_DATE)
                info.compress_type = _compression(name)
                info.external_attr = _MEMBER_MODE
                zf.writestr(info, data)
        tmp.commit()


def write_container(
    path: str | os.PathLike,
    meta: Meta,
    manifest: Manifest,
    chunks: Iterable[tuple[str, bytes]],
    *,
    sidecars: Mapping[str, bytes] | None = None,
) -> None:
    """Write a container from its `Meta`, its `Manifest`, (member name, blob) pairs and sidecars.

    Every chunk the manifest lists must be given exactly once, with the size the manifest records.
    Sidecars are a map from member name to bytes (for instance "metrics.json"). A symbolic link
    at `path` is replaced, not followed, and so is a FIFO or socket; a device node there raises
    `ValueError` and is left as it is, a folder there raises `IsADirectoryError`.
    """
    target = os.fspath(path)
    if not isinstance(meta, Meta):
        raise TypeError(f"meta must be a Meta, got {type(meta).__name__}")
    if not isinstance(manifest, Manifest):
        raise TypeError(f"manifest must be a Manifest, got {type(manifest).__name__}")
    manifest_doc = manifest.to_dict()
    members: list[tuple[str, Any]] = [
        (META_FILENAME, meta.to_json()),
        (MANIFEST_FILENAME, json.dumps(manifest_doc, indent=2, ensure_ascii=False).encode()),
    ]
    members += _chunk_members(chunks, manifest_doc)
    members += _sidecar_members(sidecars)
    _write_atomically(target, members)


def _data_start(pread, info: zipfile.ZipInfo) -> int:
    """Offset of a member's data: after its local header, whose name and extra field lengths
    may differ from the central directory's."""
    header = pread(info.header_offset, _LOCAL_HEADER.size)
    if len(header) != _LOCAL_HEADER.size or header[:4] != ZIP_MAGIC:
        raise ValueError(f"bad local header for member {info.filename!r}")
    _, name_len, extra_len = _LOCAL_HEADER.unpack(header)
    return info.header_offset + _LOCAL_HEADER.size + name_len + extra_len


def open_zip(target: str, fp: Any) -> zipfile.ZipFile:
    """zipfile's reader over the binary file `fp`, open at its start; a file that is not a
    readable ZIP archive raises `ValueError` naming `target`."""
    if fp.read(len(ZIP_MAGIC)) != ZIP_MAGIC:
        raise ValueError(f"{target!r} is not a klvr container: not a ZIP archive")
    fp.seek(0)
    try:
        return zipfile.ZipFile(fp)
    except _ARCHIVE_ERRORS as e:
        raise ValueError(
            f"{target!r} is not a klvr container: not a readable ZIP archive ({e})"
        ) from e


def _directory_fault(info: zipfile.ZipInfo, pread, file_size: int):
    """(what is wrong with member `info`'s place or local header, or None; the end of its
    data)."""
    offset = info.header_offset
    # A directory shifted by a lost byte gives offsets below 0.
    if offset < 0:
        return "starts before the beginning of the file", 0
    if offset + info.compress_size > file_size:
        return "extends past the end of the file", 0
    name = info.orig_filename
    name = (name.encode("ascii") if name.isascii()
            else name.encode("utf-8" if info.flag_bits & 0x800 else "cp437"))
    head = pread(offset, _LOCAL_HEADER.size + len(name))
    if len(head) < _LOCAL_HEADER.size or head[:4] != ZIP_MAGIC:
        return f"has no local header at offset {offset}", 0
    _, name_len, extra_len = _LOCAL_HEADER.unpack_from(head)
    local = head[_LOCAL_HEADER.size:]
    if name_len != len(name):
        local = pread(offset + _LOCAL_HEADER.size, name_len)
    if local != name:
        return f"is named {local!r} in its local header", 0
    return None, offset + _LOCAL_HEADER.size + name_len + extra_len + info.compress_size


def check_directory(target: str, zf: zipfile.ZipFile, pread, file_size: int) -> None:
    """Refuse, with `ValueError` naming `target`, a central directory that later reads would
    trust wrongly: a member outside the file, without its local header or whose local header
    names another member, and members whose bytes overlap one another or the directory (one
    stored member listed under many names is read, and copied, once per name)."""
    spans = []
    for info in zf.infolist():
        fault, end = _directory_fault(info, pread, file_size)
        if fault is not None:
            raise ValueError(f"{target!r} is not a readable ZIP archive: member "
                             f"{info.filename!r} {fault}")
        spans.append((info.header_offset, end, info.filename))
    spans.sort()
    for (_, end, name), (start, _, other) in zip(spans, spans[1:]):
        if start < end:
            raise ValueError(f"{target!r} is not a readable ZIP archive: members {name!r} and "
                             f"{other!r} overlap")
    if spans and spans[-1][1] > zf.start_dir:
        raise ValueError(f"{target!r} is not a readable ZIP archive: member {spans[-1][2]!r} "
                         f"runs into the central directory")


class _StoredMember:
    """Random access to an uncompressed member through the container's own file handle."""

    def __init__(self, container: Container, info: zipfile.ZipInfo) -> None:
        self._container = container
        self._start = _data_start(container._pread, info)

    def read(self, off: int, n: int) -> bytes:
        return self._container._pread(self._start + off, n)


class _Inflate:
    """Raw deflate with the ``needs_input``/``eof`` interface of the bz2 and lzma decompressors."""

    def __init__(self) -> None:
        self._d = zlib.decompressobj(-zlib.MAX_WBITS)
        self.needs_input = True

    @property
    def eof(self) -> bool:
        return self._d.eof

    def decompress(self, data: bytes, max_length: int) -> bytes:
        out = self._d.decompress(self._d.unconsumed_tail + data, max_length)
        # A full output may leave work inside zlib even when no input is left over.
        self.needs_input = not self._d.unconsumed_tail and len(out) < max_length
        return out


def _lzma_decompressor(head: bytes, declared: int) -> lzma.LZMADecompressor:
    """The raw LZMA decoder for a ZIP member whose properties header is ``head``."""
    if len(head) != 9 or head[2:4] != b"\x05\x00" or head[4] >= 9 * 5 * 5:
        raise ValueError("bad LZMA properties header")
    pb, rest = divmod(head[4], 45)
    lp, lc = divmod(rest, 9)
    # The header's dictionary size is an allocation a file asks for; no match reaches further
    # back than the output the member may hold.
    dict_size = min(int.from_bytes(head[5:9], "little"), max(declared, _LZMA_MIN_DICT))
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": max(dict_size, _LZMA_MIN_DICT),
                "lc": lc, "lp": lp, "pb": pb}]
    return lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters)


class _MemberStream:
    """Forward reading of one member's bytes, never past the size it declares.

    Compressed data is fed in steps of `_READ_STEP` bytes and every decompression call is told
    how much it may return, so a member that inflates without end costs no more than it claims.
    """

    def __init__(self, pread, info: zipfile.ZipInfo) -> None:
        if info.flag_bits & 0x1:
            raise ValueError(f"member {info.filename!r} is encrypted")
        method = info.compress_type
        if method not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2,
                          zipfile.ZIP_LZMA):
            raise ValueError(
                f"member {info.filename!r} uses compression method {method}, which is not read"
            )
        if method == zipfile.ZIP_STORED and info.compress_size != info.file_size:
            raise ValueError(
                f"stored member {info.filename!r} holds {info.compress_size} bytes but declares "
                f"{info.file_size}"
            )
        self._pread = pread
        self._pos = _data_start(pread, info)
        self._raw_left = info.compress_size
        self._left = info.file_size
        self._decoder: Any = None
        if method == zipfile.ZIP_DEFLATED:
            self._decoder = _Inflate()
        elif method == zipfile.ZIP_BZIP2:
            self._decoder = bz2.BZ2Decompressor()
        elif method == zipfile.ZIP_LZMA:
            self._decoder = _lzma_decompressor(self._raw(9), info.file_size)

    def _raw(self, n: int) -> bytes:
        data = self._pread(self._pos, min(n, self._raw_left))
        self._pos += len(data)
        self._raw_left -= len(data)
        return data

    def read(self, n: int) -> bytes:
        """Up to ``n`` bytes; fewer only where the member's data ends."""
        want = min(n, self._left)
        if self._decoder is None:
            data = self._raw(want)
        else:
            parts = []
            got = 0
            while got < want and not self._decoder.eof:
                data = b""
                if self._decoder.needs_input:
                    if self._raw_left <= 0:
                        break
                    data = self._raw(_READ_STEP)
                    if not data:
                        break
                try:
                    piece = self._decoder.decompress(data, min(want - got, _READ_STEP))
                except OSError as e:
                    raise ValueError(str(e)) from e
                parts.append(piece)
                got += len(piece)
            data = b"".join(parts)
        self._left -= len(data)
        return data


class _StreamedMember:
    """Forward-only access to a compressed member; skipped bytes are decoded and dropped."""

    def __init__(self, stream: _MemberStream) -> None:
        self._stream = stream
        self._pos = 0

    def read(self, off: int, n: int) -> bytes:
        while self._pos < off:
            skipped = len(self._stream.read(min(_READ_STEP, off - self._pos)))
            if not skipped:
                return b""
            self._pos += skipped
        data = self._stream.read(n)
        self._pos += len(data)
        return data


def open_regular(path: str):
    """The regular file at `path`, open for binary reading. Anything else raises `ValueError`
    naming the path, by its status before it is opened (opening a socket, or a device node
    without a driver, fails, and opening a device may act on it) and again after, since the
    name may be given to something else between the two; opened without blocking, so that a
    FIFO put at the path then is refused rather than waited on."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise _not_regular(path)
    # the file object owns the descriptor from the moment it exists, so that it is closed once
    # wherever an interrupt lands
    fp = open(path, "rb", opener=_open_nonblocking)
    try:
        if not stat.S_ISREG(os.fstat(fp.fileno()).st_mode):
            raise _not_regular(path)
    except BaseException:
        fp.close()
        raise
    return fp


def _open_nonblocking(path: str, flags: int) -> int:
    return os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))


def _not_regular(path: str) -> ValueError:
    return ValueError(f"{path!r} is not a regular file")


def _file_reader(fp: Any):
    """``pread(offset, n)`` of a file handle: up to ``n`` bytes at ``offset``, fewer only at the
    end of the file. It reads at a position (``os.pread``) and holds no lock, so that a forked
    child, which shares the handle's position with its parent, and a signal handler that
    interrupted a read read beside them; without ``os.pread`` reads take turns."""
    if not hasattr(os, "pread"):
        turn = new_lock()

        def pread_in_turn(offset: int, n: int) -> bytes:
            with turn:
                fp.seek(offset)
                return fp.read(n)

        return pread_in_turn

    def pread(offset: int, n: int) -> bytes:
        parts = []
        while n > 0:
            part = os.pread(fp.fileno(), n, offset)  # one call may return less
            if not part:
                break
            parts.append(part)
            offset, n = offset + len(part), n - len(part)
        return b"".join(parts)

    return pread


def _read_member(path: str, pread, info: zipfile.ZipInfo, limit: int) -> bytes:
    """A member's whole content, checked against its CRC; a member declaring more than
    ``limit`` bytes or failing to decode raises `ValueError` naming the path and member."""
    if info.file_size > limit:
        raise ValueError(
            f"{path!r}: member {info.filename!r} declares {info.file_size} bytes, over the "
            f"limit of {limit}"
        )
    try:
        data = _MemberStream(pread, info).read(info.file_size)
    except (*_DATA_ERRORS, ValueError) as e:
        raise ValueError(f"{path!r}: cannot read member {info.filename!r}: {e}") from e
    if len(data) != info.file_size:
        raise ValueError(
            f"{path!r}: member {info.filename!r} ends after {len(data)} of its declared "
            f"{info.file_size} bytes"
        )
    if zlib.crc32(data) != info.CRC:
        raise ValueError(f"{path!r}: member {info.filename!r} fails its CRC check")
    return data


class Container:
    """An open container. Use `Container.open` as a context; leaving it closes the file."""

    def __init__(self, path: str, files: contextlib.ExitStack, zf: zipfile.ZipFile,
                 pread, meta: Meta, manifest: Manifest, opened: os.stat_result) -> None:
        self._path = path
        self.stat = opened
        self._files = files
        self._zf = zf
        self._pread = pread
        self._meta = meta
        self._manifest = manifest
        self._chunk_sizes = {entry.file: entry.size_bytes for entry in manifest.chunks}

    @classmethod
    def open(cls, path: str | os.PathLike) -> Container:
        """Open a container; a file that is not one (a folder, a FIFO, a device, not a sound
        archive) raises `ValueError` naming the path."""
        target = os.fspath(path)
        with contextlib.ExitStack() as files:
            fp = files.enter_context(open_regular(target))
            opened = os.fstat(fp.fileno())
            zf = files.enter_context(open_zip(target, fp))
            # zipfile reads its directory here and never again, so members share its handle
            pread = _file_reader(fp)
            check_directory(target, zf, pread, opened.st_size)
            names = set(zf.namelist())
            for required in (META_FILENAME, MANIFEST_FILENAME):
                if required not in names:
                    raise ValueError(f"{target!r} is not a klvr container: it has no {required}")
            meta = cls._parse(target, zf, pread, META_FILENAME, Meta.from_json)
            manifest = cls._parse(
                target, zf, pread, MANIFEST_FILENAME,
                lambda raw: Manifest.from_dict(json.loads(raw)),
            )
            for entry in manifest.chunks:
                if entry.file not in names:
                    raise ValueError(
                        f"{target!r} is not a valid klvr container: its manifest names chunk "
                        f"{entry.file!r}, which the archive does not hold"
                    )
            return cls(target, files.pop_all(), zf, pread, meta, manifest, opened)

    @staticmethod
    def _parse(target: str, zf: zipfile.ZipFile, pread, name: str, parse) -> Any:
        info = zf.getinfo(name)
        if info.file_size > MAX_DOCUMENT_BYTES:
            raise ValueError(
                f"{target!r} has an invalid {name}: it declares {info.file_size} bytes, over the "
                f"limit of {MAX_DOCUMENT_BYTES}"
            )
        raw = _read_member(target, pread, info, MAX_DOCUMENT_BYTES)
        try:
            return parse(raw)
        except _CONTENT_ERRORS as e:
            raise ValueError(f"{target!r} has an invalid {name}: {e}") from e

    @property
    def identity(self) -> tuple[int, int, int, int, int]:
        """(device, inode, size, mtime_ns, ctime_ns) of the file as it was opened
        (`file_identity`): what a cache of its content is keyed by, since a path may come to
        name another file, or the same file rewritten."""
        return file_identity(self.stat)

    @property
    def meta(self) -> Meta:
        return self._meta

    @property
    def manifest(self) -> Manifest:
        return self._manifest

    def __enter__(self) -> Container:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._files.close()

    def _info(self, name: str, kind: str) -> zipfile.ZipInfo:
        check_exact_type(name, str, "name")
        if name.startswith(_CHUNK_PREFIX):
            wanted = kind == "chunk"
        else:
            wanted = kind == "sidecar" and name not in (META_FILENAME, MANIFEST_FILENAME)
        if wanted:
            with contextlib.suppress(KeyError):
                return self._zf.getinfo(name)
        raise KeyError(f"{self._path!r} holds no {kind} {name!r}")

    def _chunk_info(self, name: str) -> zipfile.ZipInfo:
        """The chunk's member, once the size it declares is the manifest's ``size_bytes``."""
        info = self._info(name, "chunk")
        size = self._chunk_sizes.get(name)
        if size is None:
            raise ValueError(
                f"{self._path!r}: chunk member {name!r} is not listed in the manifest, so its "
                f"size cannot be checked"
            )
        if info.file_size != size:
            raise ValueError(
                f"{self._path!r}: chunk member {name!r} declares {info.file_size} bytes but "
                f"the manifest gives size_bytes {size}"
            )
        if (info.compress_type != zipfile.ZIP_STORED
                and info.file_size > MAX_CHUNK_INFLATION * info.compress_size):
            raise ValueError(
                f"{self._path!r}: chunk member {name!r} declares {info.file_size} bytes from "
                f"{info.compress_size} stored, more than {MAX_CHUNK_INFLATION} times as many"
            )
        return info

    def read_chunk(self, name: str) -> bytes:
        """The chunk blob stored under member ``name`` (for instance a manifest entry's file)."""
        info = self._chunk_info(name)
        return _read_member(self._path, self._pread, info, info.file_size)

    def has_sidecar(self, name: str) -> bool:
        try:
            self._info(name, "sidecar")
        except KeyError:
            return False
        return True

    def read_sidecar(self, name: str) -> bytes:
        """A sidecar's bytes; one declaring more than `MAX_SIDECAR_BYTES` raises `ValueError`."""
        return _read_member(self._path, self._pread, self._info(name, "sidecar"),
                            MAX_SIDECAR_BYTES)

    def peek_chunk_flags(self, name: str) -> dict[str, bool]:
        """"has_residuals", "has_mask" and "mask_is_static" of a chunk, from its headers only.

        Reads the length prefixes, the chunk metadata and the first mask byte; the weights are
        skipped without being read when the member is stored uncompressed.
        """
        return self._peek(name, read_chunk_flags, "flags")

    def peek_chunk_meta(self, name: str) -> ChunkMeta:
        """The metadata of a chunk, from the head of its member only."""
        return self._peek(name, read_chunk_meta, "metadata")

    def _peek(self, name: str, parse, what: str):
        info = self._chunk_info(name)
        try:
            if info.compress_type == zipfile.ZIP_STORED and not info.flag_bits & 0x1:
                return parse(_StoredMember(self, info).read, info.file_size)
            return parse(_StreamedMember(_MemberStream(self._pread, info)).read, info.file_size)
        except (*_DATA_ERRORS, *_CONTENT_ERRORS) as e:
            raise ValueError(
                f"{self._path!r}: cannot read the {what} of chunk {name!r}: {e}") from e
