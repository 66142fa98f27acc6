"""A writer's temporary name taken over the moment it appears by anyone who may write to the
folder: a link to a file elsewhere or a device node renamed over it before the write or before
the commit. Each writer, those that hand a library a path among them, writes only into its own
file and then fails, leaving the target, the linked file and what was renamed in as they were."""

import os
import re
import stat
import sys
import threading

import numpy as np
import pytest
from PIL import Image
from rasterio.transform import from_origin

from folder_events import new_names
from squatters import null_device
from klvrkit.exceptions import ContainerChangedError
from klvrkit.format import (AxisChunking, BandInfo, ChunkEntry, Manifest, Meta,
                            encode_chunk_filename, write_container)
from klvrkit.format.blobcodec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from klvrkit.format.tempfiles import TempBeside
from klvrkit.interop import save_frame_as_tif
from klvrkit.viewer import exports

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="the folder is watched through Linux's inotify")

# Only a broken test waits this long for the other side.
TIMEOUT = 60
TRANSFORM = from_origin(0, 2, 1, 1)


def _container(path):
    blob = write_chunk_bytes(ChunkMeta({"n_levels": 4}, QuantizationInfo("float16"),
                                       [[0.0, 1.0]]), b"weights", b"", b"")
    name = encode_chunk_filename([0, 0], ["y", "x"])
    manifest = Manifest(
        chunk_grid={axis: AxisChunking(n=1, size=2) for axis in ("y", "x")},
        chunks=[ChunkEntry(id=[0, 0], bounds={a: [0, 2] for a in ("y", "x")}, file=name,
                           size_bytes=len(blob))])
    meta = Meta(shape=[2, 2, 1], axes=["y", "x", "band"], dtype="float32",
                bands=[BandInfo("b")])
    write_container(path, meta, manifest, [(name, blob)])


# The name each writer writes, and the write (given the path as text).
WRITERS = {
    "container": ("cube.klvr", _container),
    "frame geotiff": ("frame.tif", lambda p: save_frame_as_tif(
        np.ones((2, 2), np.float32), p, "EPSG:4326", TRANSFORM)),
    "raw geotiff": ("raw.tif", lambda p: exports.write_raw_geotiff(
        p, np.ones((2, 2, 2), np.float32), TRANSFORM, {"crs": "EPSG:4326"}, describe=True)),
    "view geotiff": ("view.tif", lambda p: exports.write_view_geotiff(
        p, Image.new("RGB", (2, 2), "red"), TRANSFORM, "EPSG:4326")),
    "gif": ("view.gif", lambda p: exports.write_gif(
        p, [Image.new("L", (2, 2)), Image.new("L", (2, 2), 255)], 100)),
}


def _link(path, kept):
    os.symlink(kept, path)


SWAPPED_IN = {"link": _link, "device": lambda path, kept: null_device(path)}
# The step of `TempBeside` the writer is held at until the swap is done: right after its file
# is made, or just before its commit.
STEPS = {"before the write": "__enter__", "before the commit": "commit"}


class _Swap:
    """For each new name in the folder of `target`: renames `thing` over the first temporary
    name of `target` there once the writer stands at its step (`at_step`), then sets `done`."""

    def __init__(self, target, thing):
        self.target = target
        self.folder, name = os.path.split(target)
        self._pattern = re.compile(r"\.%s\.[0-9a-f]{12}\.tmp" % re.escape(name))
        self._thing = thing
        self.at_step = threading.Event()
        self.done = threading.Event()
        self._given_up = False
        self.path = None

    def __call__(self, name):
        if self.path is not None or not self._pattern.fullmatch(name):
            return
        self.path = os.path.join(self.folder, name)
        # not sooner: the writer's own check as it creates the file would see it
        if self.at_step.wait(TIMEOUT) and not self._given_up:
            os.rename(self._thing, self.path)
            self.done.set()

    def give_up(self):
        """Let the watcher go when the writer ended without reaching its step."""
        self._given_up = True
        self.at_step.set()


def _hold_at(monkeypatch, step, swap):
    real = getattr(TempBeside, step)

    def wait_for_the_swap():
        swap.at_step.set()
        assert swap.done.wait(TIMEOUT), "nothing was renamed over the temporary file"

    def held(self, *args):
        ours = self.target == swap.target
        if ours and step == "commit":
            wait_for_the_swap()
        result = real(self, *args)
        if ours and step == "__enter__":
            wait_for_the_swap()
        return result
    monkeypatch.setattr(TempBeside, step, held)


@pytest.mark.parametrize("when", STEPS)
@pytest.mark.parametrize("swapped_in", SWAPPED_IN)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_temporary_name_taken_over_fails_the_write_and_leaves_everything_as_it_was(
        tmp_path, monkeypatch, writer, swapped_in, when):
    name, write = WRITERS[writer]
    out, elsewhere, ready = (tmp_path / part for part in ("out", "elsewhere", "ready"))
    for folder in (out, elsewhere, ready):
        folder.mkdir()
    target = out / name
    target.write_bytes(b"before")
    kept = elsewhere / "kept"
    kept.write_bytes(b"not ours")
    thing = ready / "thing"
    SWAPPED_IN[swapped_in](thing, kept)
    was = os.lstat(thing)
    swap = _Swap(str(target), str(thing))
    _hold_at(monkeypatch, STEPS[when], swap)
    with new_names(out, swap):
        try:
            with pytest.raises(ContainerChangedError) as failed:
                write(str(target))
        finally:
            swap.give_up()
    assert swap.done.is_set()
    assert str(failed.value) == (
        f"{swap.path!r} no longer names the file this writer wrote: another writer took the "
        f"name over; {str(target)!r} is left as it was")
    assert stat.S_ISREG(os.lstat(target).st_mode) and target.read_bytes() == b"before"
    assert kept.read_bytes() == b"not ours"
    now = os.lstat(swap.path)
    assert os.path.samestat(now, was) and stat.S_IFMT(now.st_mode) == stat.S_IFMT(was.st_mode)
    assert sorted(os.listdir(out)) == sorted([name, os.path.basename(swap.path)])
