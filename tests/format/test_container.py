import copy
import hashlib
import json
import math
import os
import pathlib
import re
import struct
import zipfile
import zlib

import numpy as np
import pytest

import klvrkit
from klvrkit.format import (
    AxisChunking,
    BandInfo,
    ChunkEntry,
    Container,
    Manifest,
    Meta,
    encode_chunk_filename,
    write_container,
)
from klvrkit.format.blobcodec import (
    ChunkMeta,
    QuantizationInfo,
    read_chunk_bytes,
    write_chunk_bytes,
)
from klvrkit.utils.compression import fast_decompress
from killed_write import kill_in_second_write
from squatters import (SPECIAL_KINDS, left_alone, opened_paths, run_past, special_file,
                       squat)
from zipedit import relist, rename, set_header_field

# A static and a per-frame mask section: type byte, then T, H, W (signed 32-bit).
STATIC_MASK = b"\x00" + struct.pack("<iii", 1, 2, 3) + b"\x00\x00\x00\x00"
DYNAMIC_MASK = b"\x01" + struct.pack("<iii", 2, 2, 3)


def _meta():
    return Meta(shape=[4, 6, 8, 2], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo("red"), BandInfo("nir é")], crs="EPSG:32633")


def _blob(weights=b"\x28\xb5\x2f\xfdweights", mask=b"", residuals=b"", has_residuals=False):
    cm = ChunkMeta({"n_levels": 4}, QuantizationInfo("float16"), [[0.0, 1.0], [0.0, 2.0]],
                   has_residuals=has_residuals)
    return write_chunk_bytes(cm, weights, mask, residuals)


def _entry(t, blob):
    name = encode_chunk_filename([t, 0, 0], ["time", "y", "x"])
    return ChunkEntry(id=[t, 0, 0], bounds={"time": [2 * t, 2 * t + 2], "y": [0, 6], "x": [0, 8]},
                      file=name, size_bytes=len(blob))


def _manifest(blobs, **kw):
    return Manifest(chunk_grid={"time": AxisChunking(n=len(blobs), size=2),
                                "y": AxisChunking(n=1, size=6), "x": AxisChunking(n=1, size=8)},
                    chunks=[_entry(t, b) for t, b in enumerate(blobs)], **kw)


def _write(path, blobs, **kw):
    manifest = _manifest(blobs)
    chunks = [(e.file, b) for e, b in zip(manifest.chunks, blobs)]
    write_container(path, _meta(), manifest, chunks, **kw)
    return manifest, chunks


@pytest.fixture
def container(tmp_path):
    blobs = [_blob(mask=STATIC_MASK), _blob(residuals=b"r", has_residuals=True)]
    path = tmp_path / "cube.klvr"
    manifest, chunks = _write(path, blobs, sidecars={"metrics.json": b'{"rmse": 0.1}'})
    return path, manifest, chunks


# ---------------------------------------------------------------- round trip


def test_round_trip(container):
    path, manifest, chunks = container
    with Container.open(path) as c:
        assert c.meta == _meta()
        assert c.manifest == manifest
        assert [e.file for e in c.manifest.chunks] == [name for name, _ in chunks]
        for name, blob in chunks:
            assert c.read_chunk(name) == blob
        assert c.has_sidecar("metrics.json") and c.read_sidecar("metrics.json") == b'{"rmse": 0.1}'
        for absent in ("overview.tif", "meta.json", "manifest.json", chunks[0][0]):
            assert not c.has_sidecar(absent)


def test_archive_layout(container):
    path, _, chunks = container
    assert path.read_bytes()[:4] == b"PK\x03\x04"
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        assert [i.filename for i in infos] == (["meta.json", "manifest.json"]
                                               + [n for n, _ in chunks] + ["metrics.json"])
        assert all(i.compress_type == zipfile.ZIP_STORED for i in infos[2:4])
        doc = json.loads(zf.read("manifest.json"))
    assert list(doc) == ["chunk_grid", "overlap", "t_overlap", "chunks"]
    assert doc["chunks"][0] == {"id": [0, 0, 0], "bounds": {"time": [0, 2], "y": [0, 6],
                                                            "x": [0, 8]},
                                "file": "chunks/t0000_y0000_x0000.klvrc",
                                "size_bytes": len(chunks[0][1])}


def test_same_content_gives_the_same_bytes(tmp_path, container):
    path, manifest, chunks = container
    again = tmp_path / "again.klvr"
    write_container(again, _meta(), manifest, chunks, sidecars={"metrics.json": b'{"rmse": 0.1}'})
    assert again.read_bytes() == path.read_bytes()


def test_new_file_mode_follows_the_umask(tmp_path):
    mask = os.umask(0o027)
    try:
        _write(tmp_path / "m.klvr", [_blob()])
    finally:
        os.umask(mask)
    assert (tmp_path / "m.klvr").stat().st_mode & 0o777 == 0o640


def test_payloads_may_be_any_byte_buffer(tmp_path):
    blob = _blob()
    manifest = _manifest([blob])
    path = tmp_path / "b.klvr"
    write_container(str(path), _meta(), manifest,
                    [(manifest.chunks[0].file, np.frombuffer(blob, np.uint8))],
                    sidecars={"provenance.json": bytearray(b"{}")})
    with Container.open(str(path)) as c:
        assert c.read_chunk(manifest.chunks[0].file) == blob
        assert c.read_sidecar("provenance.json") == b"{}"


def test_manifest_accepts_numpy_integers_and_tuples(tmp_path):
    blob = _blob()
    entry = ChunkEntry(id=(np.int64(0), 0, 0), bounds={"time": (np.int32(0), np.int64(2))},
                       file="chunks/t0000.klvrc", size_bytes=np.int64(len(blob)))
    manifest = Manifest(chunk_grid={"time": AxisChunking(n=np.int64(1), size=2)},
                        chunks=[entry], overlap=np.int16(3))
    write_container(tmp_path / "n.klvr", _meta(), manifest, [(entry.file, blob)])
    with Container.open(tmp_path / "n.klvr") as c:
        assert c.manifest.chunks[0].bounds == {"time": [0, 2]}
        assert c.manifest.overlap == 3 and c.manifest.t_overlap == 0


def test_closed_container_refuses_reads(container):
    path, _, chunks = container
    with Container.open(path) as c:
        pass
    with pytest.raises(ValueError):
        c.read_chunk(chunks[0][0])


@pytest.mark.parametrize("call, name", [
    ("read_chunk", "chunks/t0009_y0000_x0000.klvrc"),
    ("read_chunk", "meta.json"),
    ("read_chunk", "metrics.json"),
    ("read_sidecar", "chunks/t0000_y0000_x0000.klvrc"),
    ("read_sidecar", "manifest.json"),
    ("read_sidecar", "preview.png"),
    ("peek_chunk_flags", "metrics.json"),
])
def test_unknown_members_raise_key_error(container, call, name):
    with Container.open(container[0]) as c, pytest.raises(KeyError, match=repr(name)):
        getattr(c, call)(name)


# ---------------------------------------------------------------- chunk flags


@pytest.mark.parametrize("mask, has_residuals, expected", [
    (b"", False, (False, False, False)),
    (STATIC_MASK, False, (False, True, True)),
    (DYNAMIC_MASK, True, (True, True, False)),
    (b"\x07" + DYNAMIC_MASK[1:], False, (False, True, True)),
    (b"", True, (True, False, False)),
])
@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_peek_chunk_flags(tmp_path, mask, has_residuals, expected, compression):
    # stored payloads are zstd already: a ZIP writer gains little on them
    weights = np.random.default_rng(0).bytes(5000)
    blob = _blob(weights=weights, mask=mask, residuals=b"res", has_residuals=has_residuals)
    path = tmp_path / "f.klvr"
    _write(path, [blob])
    if compression != zipfile.ZIP_STORED:
        path = _rewrite(path, tmp_path / "deflated.klvr", compress_type=compression)
    with Container.open(path) as c:
        flags = c.peek_chunk_flags(c.manifest.chunks[0].file)
    assert (flags["has_residuals"], flags["has_mask"], flags["mask_is_static"]) == expected
    assert all(type(v) is bool for v in flags.values())


def _read_chars():
    for line in pathlib.Path("/proc/self/io").read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise AssertionError("no rchar in /proc/self/io")


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
def test_peek_reads_headers_not_weights(tmp_path):
    weights = bytes(48 << 20)
    blob = _blob(weights=weights, mask=DYNAMIC_MASK)
    path = tmp_path / "big.klvr"
    _write(path, [blob])
    with Container.open(path) as c:
        name = c.manifest.chunks[0].file
        before = _read_chars()
        flags = c.peek_chunk_flags(name)
        peeked = _read_chars() - before
        before = _read_chars()
        c.read_chunk(name)
        whole = _read_chars() - before
    assert flags == {"has_residuals": False, "has_mask": True, "mask_is_static": False}
    assert whole > len(weights) // 2 and peeked < 64 * 1024


@pytest.mark.parametrize("blob, message", [
    (struct.pack("<I", 1000) + b"{}", "truncated reading chunk_meta_json"),
    (_blob()[:-2], "truncated reading mask_len"),
    (_blob(weights=b"w" * 10)[:-10], "truncated reading weights_bytes"),
    (struct.pack("<I", 2) + b"{]" + bytes(8), "Expecting property name"),
    (struct.pack("<I", 2) + b"[]" + bytes(8), r"chunk metadata must be a JSON object, got \[\]"),
    (write_chunk_bytes(ChunkMeta({}, QuantizationInfo("float16", decoder_size=math.inf), []),
                       b"", b""), "chunk metadata quantization_info.decoder_size inf is not an "
                                  "integer"),
    (struct.pack("<I", 45) + b'{"model_config": {}, "quantization_info": {}}' + bytes(8),
     "chunk metadata quantization_info has no 'mode'"),
])
def test_peek_refuses_damaged_blobs(tmp_path, blob, message):
    path = tmp_path / "t.klvr"
    _write(path, [blob])
    with Container.open(path) as c, pytest.raises(ValueError, match=message) as info:
        c.peek_chunk_flags(c.manifest.chunks[0].file)
    assert "chunk 'chunks/t0000_y0000_x0000.klvrc'" in str(info.value)


# ---------------------------------------------------------------- archives rewritten elsewhere


def _rewrite(src, dst, *, compress_type=None, overview=b"II*\x00tiff", skip=()):
    """Copy every member with its attributes, as a general ZIP writer does, then add a sidecar."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
        for info in zin.infolist():
            if info.filename in skip:
                continue
            data = zin.read(info.filename)
            if compress_type is not None:
                info = copy.copy(info)
                info.compress_type = compress_type
            zout.writestr(info, data)
        if overview is not None:
            zout.writestr(zipfile.ZipInfo("overview.tif"), overview, zipfile.ZIP_STORED)
    return dst


@pytest.mark.parametrize("compress_type, overview", [
    (None, b"II*\x00tiff"),
    (zipfile.ZIP_DEFLATED, b"II*\x00tiff"),
    (zipfile.ZIP_BZIP2, None),
    pytest.param(zipfile.ZIP_LZMA, b"II*\x00" + bytes(5000), id="lzma"),
])
def test_reads_an_archive_rewritten_by_a_zip_writer(container, tmp_path, compress_type,
                                                    overview):
    path, manifest, chunks = container
    with Container.open(path) as c:
        flags = [c.peek_chunk_flags(name) for name, _ in chunks]
    other = _rewrite(path, tmp_path / "rewritten.klvr", compress_type=compress_type,
                     overview=overview)
    with Container.open(other) as c:
        assert c.meta == _meta() and c.manifest == manifest
        assert [c.read_chunk(name) for name, _ in chunks] == [blob for _, blob in chunks]
        assert [c.peek_chunk_flags(name) for name, _ in chunks] == flags
        assert c.has_sidecar("overview.tif") is (overview is not None)
        if overview is not None:
            assert c.read_sidecar("overview.tif") == overview
        assert c.read_sidecar("metrics.json") == b'{"rmse": 0.1}'


_METHODS = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA]
_METHOD_IDS = ["stored", "deflate", "bzip2", "lzma"]


@pytest.mark.parametrize("method", _METHODS, ids=_METHOD_IDS)
@pytest.mark.parametrize("call", ["read_chunk", "peek_chunk_flags"])
def test_chunk_member_size_must_be_the_manifests(tmp_path, method, call):
    blob = _blob(mask=STATIC_MASK)
    manifest = _manifest([blob])
    doc = manifest.to_dict()
    doc["chunks"][0]["size_bytes"] = len(blob) - 1
    path = tmp_path / "sizes.klvr"
    _zip(path, {"meta.json": _meta().to_json(), "manifest.json": json.dumps(doc).encode(),
                manifest.chunks[0].file: blob}, method)
    with Container.open(path) as c, pytest.raises(ValueError) as info:
        getattr(c, call)(manifest.chunks[0].file)
    assert (f"chunk member '{manifest.chunks[0].file}' declares {len(blob)} bytes but the "
            f"manifest gives size_bytes {len(blob) - 1}") in str(info.value)
    assert repr(str(path)) in str(info.value)


@pytest.mark.parametrize("call", ["read_chunk", "peek_chunk_flags"])
def test_chunk_members_outside_the_manifest_are_refused(tmp_path, call):
    path, manifest = tmp_path / "extra.klvr", _manifest([_blob()])
    _zip(path, {"meta.json": _meta().to_json(),
                "manifest.json": json.dumps(manifest.to_dict()).encode(),
                manifest.chunks[0].file: _blob(), "chunks/t0007_y0000_x0000.klvrc": _blob()})
    with Container.open(path) as c:
        assert c.read_chunk(manifest.chunks[0].file) == _blob()
        with pytest.raises(ValueError, match="is not listed in the manifest"):
            getattr(c, call)("chunks/t0007_y0000_x0000.klvrc")


_BOMB_TAIL = 48 << 20


def _declare(path, name, crc, size):
    """Rewrite the CRC and uncompressed size a member's local and central headers declare."""
    set_header_field(path, name, 14, 16, "<I", crc)
    set_header_field(path, name, 22, 24, "<I", size)


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    """One chunk per compression method, each a real blob followed by 48 MiB of zeros that
    compress to almost nothing; the headers declare only the blob (CRC and size), as the
    manifest does."""
    blob = _blob(weights=b"w" * 3000, mask=DYNAMIC_MASK)
    blobs = [blob] * 3
    manifest = _manifest(blobs)
    path = tmp_path_factory.mktemp("bombs") / "bombs.klvr"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("meta.json", _meta().to_json())
        zf.writestr("manifest.json", json.dumps(manifest.to_dict()))
        for entry, method in zip(manifest.chunks, _METHODS[1:]):
            zf.writestr(zipfile.ZipInfo(entry.file), blob + bytes(_BOMB_TAIL), method)
    for entry in manifest.chunks:
        _declare(path, entry.file, zlib.crc32(blob), len(blob))
    return path, manifest, blob


@pytest.mark.parametrize("index", [0, 1, 2], ids=_METHOD_IDS[1:])
def test_members_that_inflate_past_their_size_are_read_to_it_only(bombs, index):
    import tracemalloc

    path, manifest, blob = bombs
    name = manifest.chunks[index].file
    with Container.open(path) as c:
        tracemalloc.start()
        try:
            assert c.read_chunk(name) == blob
            assert c.peek_chunk_flags(name)["has_mask"] is True
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert peak < 8 << 20


@pytest.mark.parametrize("method", _METHODS[1:], ids=_METHOD_IDS[1:])
@pytest.mark.parametrize("call", ["read_chunk", "peek_chunk_flags"])
def test_chunk_members_declaring_far_more_than_they_store_are_refused(tmp_path, monkeypatch,
                                                                       method, call):
    # 1 GiB of zeros claimed by a member of a few hundred bytes, the manifest agreeing
    from klvrkit.format import container as module

    blob, size = _blob(weights=bytes(3000)), 1 << 30
    manifest = _manifest([blob])
    doc = manifest.to_dict()
    doc["chunks"][0]["size_bytes"] = size
    name = manifest.chunks[0].file
    path = tmp_path / "bomb.klvr"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("meta.json", _meta().to_json())
        zf.writestr("manifest.json", json.dumps(doc))
        zf.writestr(zipfile.ZipInfo(name), blob, method)
    _declare(path, name, zlib.crc32(blob), size)
    with Container.open(path) as c:
        stored = c._zf.getinfo(name).compress_size
        with pytest.raises(ValueError, match=rf"declares {size} bytes from {stored} stored, "
                                             rf"more than 16 times as many"):
            getattr(c, call)(name)
    monkeypatch.setattr(module, "MAX_CHUNK_INFLATION", size)
    with Container.open(path) as c, pytest.raises(ValueError) as info:
        c.read_chunk(name)
    assert "ends after" in str(info.value)


@pytest.mark.parametrize("method", _METHODS[1:], ids=_METHOD_IDS[1:])
@pytest.mark.parametrize("call, member", [
    ("read_chunk", "chunks/t0000_y0000_x0000.klvrc"),
    ("peek_chunk_flags", "chunks/t0000_y0000_x0000.klvrc"),
    ("read_sidecar", "metrics.json"),
])
def test_damaged_compressed_members_raise_value_error(container, tmp_path, method, call,
                                                      member):
    path = _rewrite(container[0], tmp_path / "damaged.klvr", compress_type=method)
    # Early in the data, so that even a peek at the headers decodes it.
    _damage_member(path, member, 12)
    with Container.open(path) as c, pytest.raises(ValueError) as info:
        getattr(c, call)(member)
    assert repr(str(path)) in str(info.value) and repr(member) in str(info.value)


def test_sidecars_are_bounded(container, monkeypatch):
    from klvrkit.format import container as module

    monkeypatch.setattr(module, "MAX_SIDECAR_BYTES", 12)
    with Container.open(container[0]) as c, pytest.raises(ValueError) as info:
        c.read_sidecar("metrics.json")
    assert "member 'metrics.json' declares 13 bytes, over the limit of 12" in str(info.value)
    monkeypatch.setattr(module, "MAX_SIDECAR_BYTES", 13)
    with Container.open(container[0]) as c:
        assert c.read_sidecar("metrics.json") == b'{"rmse": 0.1}'


def test_zip64_records_are_written_and_read(tmp_path, monkeypatch):
    blobs = [_blob(weights=b"w" * 3000, mask=STATIC_MASK), _blob()]
    path = tmp_path / "z64.klvr"
    with monkeypatch.context() as m:
        m.setattr(zipfile, "ZIP64_LIMIT", 1000)
        _, chunks = _write(path, blobs)
    with zipfile.ZipFile(path) as zf:
        big = zf.getinfo(chunks[0][0])
        assert b"\x01\x00" in big.extra[:2]  # the ZIP64 extra field
    with Container.open(path) as c:
        assert c.read_chunk(chunks[0][0]) == blobs[0]
        assert c.peek_chunk_flags(chunks[0][0])["mask_is_static"] is True


# ---------------------------------------------------------------- refusing what is not a container


def _zip(path, members, compression=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", compression) as zf:
        for name, data in members.items():
            zf.writestr(name, data)


def _member_data_offset(path, name):
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    with open(path, "rb") as f:
        f.seek(info.header_offset + 26)
        name_len, extra_len = struct.unpack("<HH", f.read(4))
    return info.header_offset + 30 + name_len + extra_len, info.compress_size


def _damage_member(path, name, at):
    """Overwrite bytes of a member's compressed data ``at`` bytes into it."""
    start, size = _member_data_offset(path, name)
    data = bytearray(pathlib.Path(path).read_bytes())
    at = min(at, size - 4)
    data[start + at:start + at + 4] = b"\xde\xad\xbe\xef"
    pathlib.Path(path).write_bytes(bytes(data))


def _variant(tmp_path, kind):
    path = tmp_path / f"{kind}.klvr"
    good = tmp_path / "good.klvr"
    manifest, chunks = _write(good, [_blob()])
    meta_json = _meta().to_json()
    manifest_json = json.dumps(manifest.to_dict()).encode()
    if kind == "text":
        path.write_text("just some text, long enough to look like a file\n")
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "truncated":
        path.write_bytes(good.read_bytes()[: good.stat().st_size // 2])
    elif kind == "no_meta":
        _zip(path, {"manifest.json": manifest_json, chunks[0][0]: chunks[0][1]})
    elif kind == "no_manifest":
        _zip(path, {"meta.json": meta_json, chunks[0][0]: chunks[0][1]})
    elif kind == "missing_chunk":
        _zip(path, {"meta.json": meta_json, "manifest.json": manifest_json})
    elif kind == "bad_meta":
        _zip(path, {"meta.json": b'{"format": "other"}', "manifest.json": manifest_json})
    elif kind == "meta_not_json":
        _zip(path, {"meta.json": b"\xff{", "manifest.json": manifest_json})
    elif kind == "bad_manifest":
        doc = manifest.to_dict()
        doc["chunks"][0]["bounds"]["y"] = [6, 0]
        _zip(path, {"meta.json": meta_json, "manifest.json": json.dumps(doc).encode(),
                    chunks[0][0]: chunks[0][1]})
    elif kind == "oversized_member":
        data = bytearray(good.read_bytes())
        # The central directory record comes last; its fixed part is 46 bytes before the name.
        central = data.rindex(chunks[0][0].encode()) - 46
        assert data[central:central + 4] == b"PK\x01\x02"
        struct.pack_into("<II", data, central + 20, 0x7FFFFFF0, 0x7FFFFFF0)
        path.write_bytes(bytes(data))
    elif kind == "inflating_manifest":
        # 300 MiB of blanks deflate to a few hundred KiB: a bomb for a reader that inflates it.
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("meta.json", meta_json)
            with zf.open("manifest.json", "w", force_zip64=True) as member:
                block = b" " * (1 << 20)
                for _ in range(300):
                    member.write(block)
            zf.writestr(chunks[0][0], chunks[0][1])
    elif kind == "manifest_list":
        _zip(path, {"meta.json": meta_json, "manifest.json": b"[]"})
    elif kind == "manifest_deep":
        _zip(path, {"meta.json": meta_json, "manifest.json": b"[" * 100000 + b"]" * 100000})
    elif kind == "byte_lost":
        # Everything after the first member's header moves up one byte, so zipfile computes an
        # offset of -1 for that header.
        data = good.read_bytes()
        path.write_bytes(data[:7] + data[8:])
    elif kind == "lzma_meta_damaged":
        _zip(path, {"meta.json": meta_json, "manifest.json": manifest_json,
                    chunks[0][0]: chunks[0][1]}, zipfile.ZIP_LZMA)
        _damage_member(path, "meta.json", 12)
    elif kind == "meta_infinite_extent":
        doc = _meta().to_dict()
        doc["shape"][0] = float("inf")
        _zip(path, {"meta.json": json.dumps(doc).encode(), "manifest.json": manifest_json,
                    chunks[0][0]: chunks[0][1]})
    elif kind == "listed_under_other_names":
        # one stored chunk listed 200 times more, under names its local header does not give
        path.write_bytes(good.read_bytes())
        relist(path, lambda raw: raw + [rename(raw[2], b"copy%03d.bin" % k) for k in range(200)])
    elif kind == "listed_twice":
        path.write_bytes(good.read_bytes())
        relist(path, lambda raw: raw + raw[2:3])
    elif kind == "data_into_next":
        path.write_bytes(good.read_bytes())
        set_header_field(path, "meta.json", 18, 20, "<L",
                         _member_data_offset(good, "meta.json")[1] + 40)
    elif kind == "data_into_directory":
        path.write_bytes(good.read_bytes())
        set_header_field(path, chunks[0][0], 18, 20, "<L", len(chunks[0][1]) + 10)
    return path


@pytest.mark.parametrize("kind, message", [
    ("text", "not a ZIP archive"),
    ("empty", "not a ZIP archive"),
    ("truncated", "not a readable ZIP archive"),
    ("no_meta", "it has no meta.json"),
    ("no_manifest", "it has no manifest.json"),
    ("missing_chunk", "names chunk 'chunks/t0000_y0000_x0000.klvrc', which the archive does "
                      "not hold"),
    ("bad_meta", "invalid meta.json: not a klvr meta"),
    ("meta_not_json", "invalid meta.json"),
    ("bad_manifest", r"invalid manifest.json: manifest chunks\[0\].bounds\['y'\]"),
    ("manifest_list", "invalid manifest.json"),
    ("inflating_manifest", "invalid manifest.json: it declares 314572800 bytes, over the limit"),
    ("meta_infinite_extent", "invalid meta.json: cannot convert float infinity"),
    ("oversized_member", "member 'chunks/t0000_y0000_x0000.klvrc' extends past the end"),
    ("manifest_deep", "invalid manifest.json: maximum recursion depth"),
    ("byte_lost", "not a readable ZIP archive: member 'meta.json' starts before the beginning"),
    ("lzma_meta_damaged", "cannot read member 'meta.json'"),
    ("listed_under_other_names", "member 'copy000.bin' is named "
                                 "b'chunks/t0000_y0000_x0000.klvrc' in its local header"),
    ("listed_twice", "members 'chunks/t0000_y0000_x0000.klvrc' and "
                     "'chunks/t0000_y0000_x0000.klvrc' overlap"),
    ("data_into_next", "members 'meta.json' and 'manifest.json' overlap"),
    ("data_into_directory", "member 'chunks/t0000_y0000_x0000.klvrc' runs into the central "
                            "directory"),
])
def test_open_refuses_what_is_not_a_container(tmp_path, kind, message):
    path = _variant(tmp_path, kind)
    with pytest.raises(ValueError, match=message) as info:
        Container.open(path)
    assert repr(str(path)) in str(info.value)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("opener", [Container.open, klvrkit.open],
                         ids=["Container.open", "klvrkit.open"])
@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_open_refuses_what_is_not_a_regular_file_before_opening_it(tmp_path, monkeypatch,
                                                                   opener, kind):
    path = special_file(kind, tmp_path)
    opened = opened_paths(monkeypatch)
    failed = run_past(path, opener, path)
    assert len(failed) == 1 and isinstance(failed[0], ValueError), failed
    assert f"{path!r} is not a regular file" in str(failed[0])
    assert path not in opened


def _interrupt_once_made(real, kept):
    """`real`, that raises KeyboardInterrupt right after it has made its file object, which is
    kept alive meanwhile (as a kept traceback keeps it)."""
    def made(*args, **kwargs):
        kept.append(real(*args, **kwargs))
        raise KeyboardInterrupt
    return made


def _interrupt_at_fstat(monkeypatch, kept):
    real = os.fstat

    def fstat(fd, *args):
        monkeypatch.setattr(os, "fstat", real)
        raise KeyboardInterrupt
    monkeypatch.setattr(os, "fstat", fstat)


def _interrupt_at_file_object(monkeypatch, kept):
    from klvrkit.format import container as module

    monkeypatch.setattr(os, "fdopen", _interrupt_once_made(os.fdopen, kept))
    monkeypatch.setattr(module, "open", _interrupt_once_made(open, kept), raising=False)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="no descriptor listing")
@pytest.mark.parametrize("interrupt", [_interrupt_at_file_object, _interrupt_at_fstat],
                         ids=["file object made", "regular check"])
def test_an_interrupted_open_closes_its_descriptor_once(container, tmp_path, monkeypatch,
                                                        interrupt):
    import gc

    from klvrkit.format.container import open_regular

    path = container[0]
    other = tmp_path / "other.bin"
    other.write_bytes(b"another file's bytes")
    before, kept = set(os.listdir("/proc/self/fd")), []
    interrupt(monkeypatch, kept)
    with pytest.raises(KeyboardInterrupt):
        open_regular(str(path))
    monkeypatch.undo()
    # a descriptor opened meanwhile, by another thread say, may get the interrupted one's number
    fd = os.open(other, os.O_RDONLY)
    try:
        kept.clear()
        gc.collect()
        assert os.pread(fd, 100, 0) == b"another file's bytes"
    finally:
        os.close(fd)
    assert set(os.listdir("/proc/self/fd")) == before


def test_open_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        Container.open(tmp_path / "nothing.klvr")


def test_identity_tells_a_file_rewritten_in_place_with_its_mtime_set_back(container):
    path = container[0]
    with Container.open(path) as c:
        before = c.identity
    with Container.open(path) as c:
        assert c.identity == before  # reads alone leave it
    other = path.with_name("other.klvr")
    _write(other, [_blob(mask=STATIC_MASK), _blob(residuals=b"s", has_residuals=True)],
           sidecars={"metrics.json": b'{"rmse": 0.1}'})
    status = os.stat(path)
    assert other.stat().st_size == status.st_size
    with open(path, "r+b") as f:
        f.write(other.read_bytes())
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
    with Container.open(path) as c:
        assert c.read_chunk(c.manifest.chunks[1].file).endswith(b"s")  # the other container
        assert c.identity[:4] == before[:4] and c.identity != before


# ---------------------------------------------------------------- writing safely


def _files(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("change, error, message", [
    (lambda m, c, s: c.pop(), ValueError, "lists chunk 'chunks/t0001_y0000_x0000.klvrc' but no "
                                          "blob was given"),
    (lambda m, c, s: c.append(c[0]), ValueError, "given more than once"),
    (lambda m, c, s: m.chunks.pop(), ValueError, "is not listed in the manifest"),
    (lambda m, c, s: setattr(m.chunks[0], "size_bytes", 1), ValueError, "gives size_bytes 1"),
    (lambda m, c, s: c.__setitem__(0, (c[0][0], "text")), TypeError, "bytes-like"),
    (lambda m, c, s: c.__setitem__(0, c[0][0]), ValueError, "pairs"),
    (lambda m, c, s: setattr(m.chunks[0], "file", "chunks/../x.klvrc"), ValueError, "file"),
    (lambda m, c, s: setattr(m.chunks[1], "file", m.chunks[0].file), ValueError,
     "more than once"),
    (lambda m, c, s: setattr(m.chunks[0], "bounds", {"time": [3, 1]}), ValueError, "start <= end"),
    (lambda m, c, s: setattr(m.chunks[0], "id", [-1, 0, 0]), ValueError, "non-negative"),
    (lambda m, c, s: s.update({"../evil.json": b""}), ValueError, "cannot be a sidecar name"),
    (lambda m, c, s: s.update({"meta.json": b""}), ValueError, "cannot be a sidecar name"),
    (lambda m, c, s: s.update({"chunks/x.klvrc": b""}), ValueError, "cannot be a sidecar name"),
    (lambda m, c, s: s.update({"note.txt": None}), TypeError, "bytes-like"),
])
def test_refused_write_leaves_the_existing_container(container, change, error, message):
    path, _, _ = container
    before = path.read_bytes()
    listing = _files(path.parent)
    blobs = [_blob(), _blob(mask=DYNAMIC_MASK)]
    manifest = _manifest(blobs)
    chunks = [(e.file, b) for e, b in zip(manifest.chunks, blobs)]
    sidecars = {"metrics.json": b"{}"}
    change(manifest, chunks, sidecars)
    with pytest.raises(error, match=message):
        write_container(path, _meta(), manifest, chunks, sidecars=sidecars)
    assert path.read_bytes() == before and _files(path.parent) == listing


def test_failure_during_the_write_leaves_the_existing_container(container, monkeypatch):
    path, manifest, chunks = container
    before = path.read_bytes()
    listing = _files(path.parent)
    real = zipfile.ZipFile.writestr

    def failing(self, info, data, *a, **kw):
        if info.filename == chunks[1][0]:
            raise OSError(28, "No space left on device")
        return real(self, info, data, *a, **kw)

    monkeypatch.setattr(zipfile.ZipFile, "writestr", failing)
    with pytest.raises(OSError, match="No space left"):
        write_container(path, _meta(), manifest, chunks)
    assert path.read_bytes() == before and _files(path.parent) == listing


def test_a_write_removes_stale_temporaries_of_its_own_container(container):
    path, manifest, chunks = container
    folder = path.parent
    for name in [".cube.klvr.0123456789ab.tmp", ".other.klvr.0123456789ab.tmp",
                 ".cube.klvr.x.0123456789ab.tmp"]:
        (folder / name).write_bytes(b"PK\x03\x04 the start of an archive")
    write_container(path, _meta(), manifest, chunks)
    assert _files(folder) == [".cube.klvr.x.0123456789ab.tmp", ".other.klvr.0123456789ab.tmp",
                              "cube.klvr"]
    with Container.open(path) as c:
        assert c.manifest.to_dict() == manifest.to_dict()


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
def test_a_write_leaves_alone_what_squats_on_a_temporary_name(container, tmp_path_factory):
    path, manifest, chunks = container
    squatters = squat(path.parent, "cube.klvr", tmp_path_factory.mktemp("elsewhere"))
    assert run_past(squatters[0], write_container, path, _meta(), manifest, chunks) == []
    assert left_alone(*squatters)
    with Container.open(path) as c:
        assert not c.has_sidecar("metrics.json")


@pytest.mark.parametrize("dangling", [False, True])
def test_a_write_at_a_link_replaces_the_link(container, tmp_path_factory, dangling):
    path, manifest, chunks = container
    named = path if not dangling else path.with_name("nothing.klvr")
    before = path.read_bytes()
    link = tmp_path_factory.mktemp("links") / "link.klvr"
    link.symlink_to(named)
    write_container(link, _meta(), manifest, chunks)
    assert not os.path.islink(link) and os.listdir(link.parent) == ["link.klvr"]
    with Container.open(link) as c:
        assert not c.has_sidecar("metrics.json")
    assert path.read_bytes() == before and _files(path.parent) == ["cube.klvr"]


# Rewrites the container argv[2] from what it holds.
_REWRITE = """
    from klvrkit.format import Container, write_container
    with Container.open(sys.argv[2]) as c:
        meta, manifest = c.meta, c.manifest
        chunks = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    write_container(sys.argv[2], meta, manifest, chunks)
"""


def test_a_write_killed_midway_leaks_no_file_past_the_next_write(container, tmp_path_factory):
    path, manifest, chunks = container
    before = path.read_bytes()
    kill_in_second_write(_REWRITE, [path], tmp_path_factory.mktemp("marker") / "writing")
    left = _files(path.parent)
    assert len(left) == 2 and re.fullmatch(r"\.cube\.klvr\.[0-9a-f]{12}\.tmp", left[0]), left
    assert path.read_bytes() == before
    write_container(path, _meta(), manifest, chunks)
    assert _files(path.parent) == ["cube.klvr"]


@pytest.mark.parametrize("args, message", [
    ((_meta().to_dict(), None), "meta must be a Meta, got dict"),
    ((_meta(), {"chunks": []}), "manifest must be a Manifest, got dict"),
])
def test_write_checks_record_types(tmp_path, args, message):
    with pytest.raises(TypeError, match=message):
        write_container(tmp_path / "x.klvr", *args, [])
    assert _files(tmp_path) == []


# ---------------------------------------------------------------- manifest documents


def test_manifest_document_round_trip_and_defaults():
    manifest = _manifest([_blob(), _blob()], overlap=4, t_overlap=1)
    doc = json.loads(json.dumps(manifest.to_dict()))
    assert Manifest.from_dict(doc) == manifest
    del doc["overlap"], doc["t_overlap"]
    back = Manifest.from_dict(doc)
    assert (back.overlap, back.t_overlap) == (0, 0)


def _doc():
    return json.loads(json.dumps(_manifest([_blob()]).to_dict()))


@pytest.mark.parametrize("path, value, message", [
    (("chunk_grid",), [], "chunk_grid: expected an object of axes"),
    (("chunk_grid", "time", "n"), -1, r"chunk_grid\['time'\].n: expected a non-negative"),
    (("chunk_grid", "time", "regular"), 1, r"chunk_grid\['time'\].regular: expected true"),
    (("chunks",), {}, "chunks: expected a list"),
    (("chunks", 0), "x", r"chunks\[0\]: expected an object"),
    (("chunks", 0, "id"), [0, 1.5, 0], r"chunks\[0\].id: expected a non-negative integer"),
    (("chunks", 0, "id"), [True, 0, 0], r"chunks\[0\].id: expected a non-negative integer"),
    (("chunks", 0, "bounds", "x"), [0, 2, 4], r"chunks\[0\].bounds\['x'\]: expected \[start"),
    (("chunks", 0, "file"), "t0000.klvrc", r"chunks\[0\].file: expected a member name"),
    (("chunks", 0, "file"), "chunks//t.klvrc", r"chunks\[0\].file"),
    (("chunks", 0, "size_bytes"), None, r"chunks\[0\].size_bytes"),
    (("overlap",), "2", "overlap: expected a non-negative integer"),
])
def test_manifest_document_errors_name_the_field(path, value, message):
    doc = _doc()
    target = doc
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    with pytest.raises(ValueError, match="^manifest " + message):
        Manifest.from_dict(doc)


@pytest.mark.parametrize("key", ["chunk_grid", "chunks"])
def test_manifest_document_needs_grid_and_chunks(key):
    doc = _doc()
    del doc[key]
    with pytest.raises(ValueError, match=f"missing '{key}'"):
        Manifest.from_dict(doc)
    with pytest.raises(TypeError):
        Manifest.from_dict([doc])


# ---------------------------------------------------------------- golden fixtures

GOLDEN = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "golden"
GOLDEN_RECORD = json.loads((GOLDEN / "golden.json").read_text(encoding="utf-8"))


def _plain(value):
    return json.loads(json.dumps(value))


def _check_golden_blob(blob, expected):
    assert hashlib.sha256(blob).hexdigest() == expected["sha256"]
    parts = read_chunk_bytes(blob)
    assert _plain(parts.chunk_meta.to_dict()) == expected["chunk_meta"]
    # The writer must still frame these sections into exactly the stored bytes.
    assert write_chunk_bytes(parts.chunk_meta, parts.weights_bytes, parts.mask_bytes,
                             parts.residual_bytes) == blob
    raw = fast_decompress(parts.weights_bytes)
    n_int8 = len(expected["weights"]["int8"])
    assert np.frombuffer(raw[:n_int8], np.int8).tolist() == expected["weights"]["int8"]
    assert np.frombuffer(raw[n_int8:], np.float16).astype(float).tolist() == (
        expected["weights"]["float16"])
    assert hashlib.sha256(parts.mask_bytes).hexdigest() == expected["mask_sha256"]
    if expected["residual_int16"] is None:
        assert parts.residual_bytes == b""
    else:
        assert np.frombuffer(fast_decompress(parts.residual_bytes), np.int16).tolist() == (
            expected["residual_int16"])


def test_every_golden_file_is_recorded():
    stored = {p.name for p in GOLDEN.iterdir() if p.suffix in (".klvr", ".klvrc")}
    assert stored == set(GOLDEN_RECORD["files"])


@pytest.mark.parametrize("name", sorted(GOLDEN_RECORD["files"]))
def test_golden_files_decode(name):
    expected = GOLDEN_RECORD["files"][name]
    path = GOLDEN / name
    if expected["kind"] == "chunk_blob":
        _check_golden_blob(path.read_bytes(), expected)
        return
    assert expected["kind"] == "container"
    with Container.open(path) as c:
        assert _plain(c.meta.to_dict()) == expected["meta"]
        assert _plain(c.manifest.to_dict()) == expected["manifest"]
        assert [e.file for e in c.manifest.chunks] == list(expected["chunks"])
        for entry in c.manifest.chunks:
            want = expected["chunks"][entry.file]
            assert c.peek_chunk_flags(entry.file) == want["flags"]
            assert entry.size_bytes == want["size_bytes"]
            _check_golden_blob(c.read_chunk(entry.file), want)
        for sidecar, digest in expected["sidecars"].items():
            assert hashlib.sha256(c.read_sidecar(sidecar)).hexdigest() == digest
