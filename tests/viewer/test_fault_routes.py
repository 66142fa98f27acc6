"""One damaged residual track raises one error kind whichever route decodes it: the dataset's
read, the overview render through the facade, and the overview bake."""

import struct

import pytest

import klvrkit
from klvrkit.format import Container, write_container
from klvrkit.format.blobcodec import read_chunk_bytes, write_chunk_bytes
from klvrkit.overview import bake_overview, render_overview


def garble_frame_records(src, dst):
    """A copy of container `src` whose last chunk keeps its residual header and offset table
    (so it loads) while every byte of its frame records is flipped (so decoding a frame
    fails)."""
    with Container.open(src) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    name, blob = blobs[-1]
    parts = read_chunk_bytes(blob)
    res = bytearray(parts.residual_bytes)
    (main_len,) = struct.unpack_from("<I", res, 0)
    assert res[4 + main_len] == 1  # chunked outliers follow the main block
    (n_offsets,) = struct.unpack_from("<I", res, 4 + main_len + 17)
    records = 4 + main_len + 21 + 8 * n_offsets
    res[records:] = bytes(b ^ 0x5A for b in res[records:])
    blobs[-1] = (name, write_chunk_bytes(parts.chunk_meta, parts.weights_bytes,
                                         parts.mask_bytes, bytes(res)))
    write_container(dst, meta, manifest, blobs)
    return name


def _read(path):
    with klvrkit.open(str(path), mode="native_cpu") as ds:
        ds.read(t=0)


def _render(path):
    with klvrkit.open(str(path), mode="native_cpu") as ds:
        render_overview(ds, t_idx=0)


def _bake(path):
    bake_overview(path, t_idx=0, verbose=False)


@pytest.mark.parametrize("route", [_read, _render, _bake], ids=["read", "render", "bake"])
def test_damaged_residuals_raise_one_kind_on_every_route(tiled_halo, tmp_path, route):
    path = tmp_path / "damaged.klvr"
    name = garble_frame_records(tiled_halo.path, path)
    data = path.read_bytes()
    with pytest.raises(Exception) as info:
        route(path)
    assert type(info.value) is ValueError
    assert str(info.value).startswith("residual frame 0 record of ")
    if route is not _read:
        assert f"chunk {name!r}, its frame 0: residuals failed" in info.value.__notes__[0]
    assert path.read_bytes() == data

