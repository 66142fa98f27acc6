"""The overview sidecar: a small full-extent picture of one frame, stored as the member
"overview.tif" (a deflate-compressed float32 GeoTIFF) of a container's archive, so a viewer
paints at once and a preview needs no decoding.

`render_overview` renders it through the multi-chunk facade, `_overview_tif_bytes` encodes it,
`bake_overview` and `strip_overview` add and remove it by rewriting the archive into a temporary
file beside the container (".<name>.<hex>.tmp", which no reader takes for a container) and
renaming it over the container, and `read_overview` reads it back.
rasterio and the facade are imported per call, so the module loads without them.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from klvrkit._argcheck import as_int
from klvrkit.exceptions import ContainerChangedError
from klvrkit.format.archivecopy import ArchiveCopy
from klvrkit.format.tempfiles import TempBeside, file_identity

__all__ = ["SIDECAR_NAME", "MAX_OVERVIEW_BYTES", "render_overview", "bake_overview",
           "read_overview", "strip_overview"]

SIDECAR_NAME = "overview.tif"

#: Largest decoded overview (rows x columns x bands x 4 bytes) that `read_overview` accepts;
#: a small member can declare a raster of any size. Settable.
MAX_OVERVIEW_BYTES = 1 << 30


def render_overview(ds, max_dim=2048, t_idx=0):
    """(image, transform): frame `t_idx` of the open dataset `ds`, every band, decimated so
    that no side exceeds `max_dim` pixels, as (oh, ow, bands) float32 with NaN where no value
    is known, and the rasterio `Affine` of the decimated grid."""
    max_dim = as_int(max_dim, "max_dim")
    t_idx = as_int(t_idx, "t_idx")
    from rasterio.transform import Affine

    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    if max_dim <= 0:
        raise ValueError("max_dim must be positive")
    H = ds.height
    W = ds.width
    stride = max(1, int(np.ceil(max(H, W) / max_dim)))
    oh = (H + stride - 1) // stride
    ow = (W + stride - 1) // stride
    rows = np.round(np.linspace(0, H - 1, oh)).astype(np.int64)
    cols = np.round(np.linspace(0, W - 1, ow)).astype(np.int64)
    shim = MultiChunkReaderShim(ds)
    rendered = shim.render_decimated_window(t_norm=None, t_idx=t_idx, row_idx_np=rows,
                                            col_idx_np=cols, apply_mask=True,
                                            add_residuals=True, retain_readers=False)
    arr = np.asarray(rendered).astype(np.float32, copy=False)
    base = ds._meta.transform
    if base is None:
        return arr, Affine.identity()
    a, b, c, d, e, f = base.to_list()
    return arr, Affine(a * (W / ow), b, c, d, e * (H / oh), f)


def _overview_tif_bytes(arr, transform, crs):
    """The complete sidecar GeoTIFF of the (oh, ow, C) image `arr` with its grid's `transform`
    and `crs` (or None); NaN is stored as 0 and infinities as the type's finite extremes."""
    arr = np.asarray(arr)
    if arr.ndim != 3:
        raise ValueError(f"an overview image is (rows, columns, bands), got shape {arr.shape}")
    from rasterio.io import MemoryFile

    oh, ow, n_ch = arr.shape
    if arr.dtype == np.float32:
        from klvrkit import _codec

        # one parallel pass: NaN and infinities replaced, bands first
        work = _codec.finite_planes(arr)
    else:
        work = np.ascontiguousarray(
            np.nan_to_num(arr, nan=0.0).astype(np.float32, copy=False).transpose(2, 0, 1))
    if hasattr(transform, "to_rasterio"):
        transform = transform.to_rasterio()
    with MemoryFile() as mem:
        with mem.open(driver="GTiff", height=oh, width=ow, count=n_ch, dtype="float32",
                      crs=crs, transform=transform, compress="deflate",
                      # strips deflated in parallel: the same bytes, in less time
                      num_threads="ALL_CPUS") as dst:
            dst.write(work)
        # one copy of the whole buffer: reading the file in pieces takes twice as long
        return memoryview(mem.getbuffer()).tobytes()


def _make_while_copying(make, copy, *args):
    """`make()` on this thread while `copy(*args, stop)` runs on another: the result of
    `make`. A failure of `make` stops the copy and is raised; else a failure of the copy is."""
    import threading

    stop = threading.Event()
    failed = []

    def run():
        try:
            copy(*args, stop)
        except BaseException as exc:
            failed.append(exc)
    worker = threading.Thread(target=run, name="klvr-overview-copy", daemon=True)
    worker.start()
    try:
        result = make()
        worker.join()
    except BaseException:
        # an interruption in the wait too: the archive is not closed under the copy
        stop.set()
        worker.join()
        raise
    if failed:
        raise failed[0]
    return result


def _copy_to_disk(archive, file, stop=None) -> None:
    """`archive.copy(stop)`, then the copied entries written out to the disk while the blob is
    still being made, so that the final flush before the rename has little left to write."""
    if archive.copy(stop):
        file.flush()
        getattr(os, "fdatasync", os.fsync)(file.fileno())


def _rewrite(archive: ArchiveCopy, blob: bytes | None, make_blob=None) -> bytes | None:
    """Copy every entry of the open `archive` but the sidecar into a temporary archive beside
    its file, add `blob` as the last entry when given, and move the new archive over the file,
    with the file's owner and mode, once the file's path still names the file that was read;
    on any failure the temporary file is removed and the container is untouched. A temporary
    file of the container left by a killed rewrite is removed first. With `make_blob`, the
    blob is what it returns, made while the entries are copied (the copy is file I/O and
    checksums, which leave the interpreter free); returns the blob."""
    with TempBeside(archive.path, 0o600, replacing=archive.source_stat) as tmp:
        archive.begin(tmp.file)
        if make_blob is None:
            archive.copy()
        else:
            blob = _make_while_copying(make_blob, _copy_to_disk, archive, tmp.file)
        if blob is not None:
            archive.add_stored(SIDECAR_NAME, blob)
        archive.finish()
        tmp.commit()
    return blob


def _dataset_of(archive: ArchiveCopy):
    """The open dataset of the file `archive` copies; `ContainerChangedError` when its path
    names another file by the time the dataset opens it."""
    import klvrkit

    ds = klvrkit.open(archive.path)
    if ds.file_identity != file_identity(archive.source_stat):
        ds.close()
        raise ContainerChangedError(
            f"{archive.path!r} was replaced by another writer while it was being opened for "
            f"its overview; it is left as that writer made it")
    return ds


def bake_overview(path, max_dim=2048, t_idx=0, verbose=True):
    """Render the container at `path` through `render_overview` and store the image as its
    "overview.tif" member, the last entry (an earlier one is replaced). Returns True; every
    failure is raised and leaves the container as it was: a container whose archive cannot be
    copied raises `ValueError`, one that another writer replaced or changed meanwhile
    `ContainerChangedError`. Through a symbolic link, the file the link names is rewritten."""
    max_dim = as_int(max_dim, "max_dim")
    t_idx = as_int(t_idx, "t_idx")
    verbose = bool(verbose)
    path = Path(path)
    shape = []
    # the archive first: its lock keeps other rewrites out until the new file is in place
    with ArchiveCopy(path, skip=(SIDECAR_NAME,)) as archive:
        ds = _dataset_of(archive)

        def make_blob():
            # the dataset is closed before the blob is encoded, whatever the render's outcome
            try:
                crs = ds._meta.crs
                arr, tr = render_overview(ds, max_dim=max_dim, t_idx=t_idx)
            finally:
                ds.close()
            shape.extend(arr.shape)
            return _overview_tif_bytes(arr, tr, crs)
        try:
            # the other entries are copied while the overview is rendered and encoded
            blob = _rewrite(archive, None, make_blob)
        finally:
            ds.close()
    if verbose:
        oh, ow, n_ch = shape
        print(f"[overview] baked {oh}x{ow}x{n_ch} -> {SIDECAR_NAME} "
              f"({len(blob) / 1024:.0f} KB) into {path.name}")
    return True


def read_overview(container):
    """None when the open `container` has no sidecar, else (image, transform): the stored
    image as new (oh, ow, C) float32 and its rasterio `Affine`. A sidecar whose declared raster
    exceeds `MAX_OVERVIEW_BYTES` raises `ValueError` before any pixel is read."""
    if not container.has_sidecar(SIDECAR_NAME):
        return None
    blob = container.read_sidecar(SIDECAR_NAME)
    import rasterio
    from rasterio.io import MemoryFile

    # opened by name: an empty member is then a missing file, not a new one to write
    with MemoryFile(blob) as mem, rasterio.open(mem.name, driver="GTiff") as src:
        declared = src.height * src.width * src.count * 4
        if declared > MAX_OVERVIEW_BYTES:
            raise ValueError(
                f"{SIDECAR_NAME} declares {src.height} x {src.width} pixels x {src.count} "
                f"bands ({declared} bytes), over the limit of {MAX_OVERVIEW_BYTES}")
        image = src.read(masked=False).transpose(1, 2, 0).astype(np.float32)
        return image, src.transform


def strip_overview(path, verbose=True):
    """Remove the "overview.tif" member from the container at `path`: True when one was
    removed, False (nothing written) when it had none. Failures as for `bake_overview`."""
    verbose = bool(verbose)
    path = Path(path)
    with ArchiveCopy(path, skip=(SIDECAR_NAME,)) as archive:
        if not archive.skipped:
            if verbose:
                print(f"[overview] no {SIDECAR_NAME} in {path.name}")
            return False
        _rewrite(archive, None)
    if verbose:
        print(f"[overview] removed {SIDECAR_NAME} from {path.name}")
    return True
