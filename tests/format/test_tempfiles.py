"""Every writer of a new file through the one temporary-file scheme: a killed writer's file is
removed by the next write of the same name, and a name held by a FIFO, a folder or a device is
refused before anything is written."""

import os
import stat

import numpy as np
import pytest
from PIL import Image
from rasterio.transform import from_origin

from klvrkit.encoder import _fitsave
from klvrkit.format import (AxisChunking, BandInfo, ChunkEntry, Manifest, Meta,
                            encode_chunk_filename, write_container)
from klvrkit.format.blobcodec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from klvrkit.interop import save_frame_as_tif
from klvrkit.tiled import encoder as tiled
from klvrkit.utils.yamlfile import write_yaml_atomically
from klvrkit.viewer import exports


def _container(path):
    blob = write_chunk_bytes(ChunkMeta({"n_levels": 4}, QuantizationInfo("float16"),
                                       [[0.0, 1.0]]), b"weights", b"", b"")
    name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
    manifest = Manifest(
        chunk_grid={axis: AxisChunking(n=1, size=2) for axis in ("time", "y", "x")},
        chunks=[ChunkEntry(id=[0, 0, 0], bounds={a: [0, 2] for a in ("time", "y", "x")},
                           file=name, size_bytes=len(blob))])
    meta = Meta(shape=[2, 2, 2, 1], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo("b")])
    write_container(path, meta, manifest, [(name, blob)])


def _signature(path):
    assert path.name == tiled.SIGNATURE_FILE
    tiled._check_signature(path.parent, {"run": 1}, False)


# The name each writer writes in a folder, and the write.
WRITERS = {
    "container": ("cube.klvr", _container),
    "yaml": ("cfg.yaml", lambda p: write_yaml_atomically(p, {"a": 1})),
    "geotiff": ("frame.tif", lambda p: save_frame_as_tif(
        np.zeros((2, 2), np.float32), str(p), "EPSG:4326", from_origin(0, 2, 1, 1))),
    "chunk blob": ("chunk.klvrc", lambda p: _fitsave.write_file_replacing(p, b"blob")),
    "staged chunk": ("t0000.klvrc", lambda p: tiled._stage_chunk(
        p, lambda tmp: tmp.write_bytes(b"blob"))),
    "staging signature": (tiled.SIGNATURE_FILE, _signature),
    "viewer export": ("view.gif", lambda p: exports.write_gif(
        str(p), [Image.new("L", (2, 2))], 100)),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_a_killed_writers_temporary_is_removed_by_the_next_write(tmp_path, writer):
    name, write = WRITERS[writer]
    # as a writer killed before its rename leaves it: no lock held
    stale = tmp_path / f".{name}.0123456789ab.tmp"
    stale.write_bytes(b"half written")
    other = tmp_path / f".other{name}.0123456789ab.tmp"
    other.write_bytes(b"another name's")
    write(tmp_path / name)
    assert sorted(os.listdir(tmp_path)) == sorted([other.name, name])


def _device(path):
    if not hasattr(os, "mknod") or os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    try:
        # the null device's numbers, away from /dev
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no device nodes may be made here")


# What may hold a name, how to make it, and how to tell it is still there.
HOLDERS = {
    "FIFO": (os.mkfifo, stat.S_ISFIFO, "a FIFO"),
    "folder": (os.mkdir, stat.S_ISDIR, "a folder"),
    "device": (_device, stat.S_ISCHR, "a character device"),
}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_name_held_by_anything_but_a_file_or_link_is_refused(tmp_path, writer, holder):
    name, write = WRITERS[writer]
    make, still, kind = HOLDERS[holder]
    target = tmp_path / name
    make(target)
    with pytest.raises(ValueError, match=f"is {kind}") as info:
        write(target)
    assert repr(str(target)) in str(info.value)
    assert still(os.lstat(target).st_mode) and os.listdir(tmp_path) == [name]
