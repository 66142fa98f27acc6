"""A dated GeoTIFF series as an NPY frame folder: one (H, W, C) ``.npy`` per frame.

The folder's "metadata.json" (format "klvrkit-npy-series") holds what all frames share (grid,
CRS, transform, NoData, band names) and the authoritative frame order. Conversion is
restartable: frames that still match their source are kept, and every file reaches its final
name only by an atomic rename, "metadata.json" last.
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path

import numpy as np
import rasterio
from tqdm import tqdm

from klvrkit.encoder.geotiff import read_geotiff_header
from klvrkit.encoder.npyformat import FORMAT_NAME, FORMAT_VERSION, LAYOUT, METADATA_FILENAME
from klvrkit.encoder.scanlet import probe
from klvrkit.format.container import open_regular
from klvrkit.format.tempfiles import TempBeside

__all__ = ["METADATA_FILENAME", "FORMAT_VERSION", "convert_tif_folder_to_npy"]

_COMPARED_FIELDS = ("height", "width", "count", "dtype", "crs", "transform", "band_names")
# Bytes of a frame written per step: a frame is written by rows, not copied whole first.
_WRITE_STEP = 16 << 20
_HEADER_READERS = {(1, 0): np.lib.format.read_array_header_1_0,
                   (2, 0): np.lib.format.read_array_header_2_0}


def _json_nodata(value):
    """JSON form of a NoData value: None, a float, or the text "NaN"."""
    if value is None:
        return None
    f = float(value)
    if math.isnan(f):
        return "NaN"
    return f


def _same_nodata(left, right) -> bool:
    if left is None or right is None:
        return left is None and right is None
    if math.isnan(left) and math.isnan(right):
        return True
    return left == right


def _frame_name(tif_path: Path) -> str:
    return Path(tif_path).stem + ".npy"


def _signature(header) -> dict:
    return {
        "height": header.height,
        "width": header.width,
        "count": header.count,
        "dtype": header.dtype,
        "crs": header.crs,
        "transform": header.transform.to_list(),
        "nodata": header.nodata,
        "band_names": header.band_names,
    }


def _differing_fields(sig: dict, ref: dict) -> list[str]:
    diff = [k for k in _COMPARED_FIELDS if sig[k] != ref[k]]
    if not _same_nodata(sig["nodata"], ref["nodata"]):
        diff.append("nodata")
    return diff


def _existing_frame_matches(path: Path, shape: tuple, dtype: str) -> bool:
    """Whether the frame file at `path` holds an array of `shape` and `dtype`, by its header
    and size; false for anything that is not a readable NPY file, which is not opened unless it
    is a regular file."""
    try:
        with open_regular(str(path)) as f:
            read_header = _HEADER_READERS.get(np.lib.format.read_magic(f))
            if read_header is None:
                return False
            found, _, found_dtype = read_header(f)
            size = os.fstat(f.fileno()).st_size - f.tell()
    except (OSError, ValueError, EOFError):
        # damaged, truncated or foreign content under the frame's name, or no regular file
        return False
    return (tuple(found) == shape and found_dtype.name == dtype
            and size >= math.prod(shape) * found_dtype.itemsize)


def _write_frame(ds, sig: dict, shape: tuple, output_path: Path) -> None:
    """The frame of the open raster `ds` as an .npy file at `output_path`, through its fixed
    ".part" name; every write is checked, so a full disk fails the frame."""
    dtype = np.dtype(sig["dtype"])
    frame = ds.read().transpose(1, 2, 0)
    rows = max(1, _WRITE_STEP // max(1, shape[1] * shape[2] * dtype.itemsize))
    with TempBeside(output_path, name=f".{output_path.name}.part") as tmp:
        np.lib.format.write_array_header_1_0(tmp.file, {
            "descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False,
            "shape": shape})
        for start in range(0, shape[0], rows):
            tmp.file.write(np.ascontiguousarray(frame[start:start + rows], dtype=dtype))
        tmp.commit()


def convert_tif_folder_to_npy(input_folder, output_folder, *, overwrite=False) -> Path:
    """Convert a GeoTIFF series (folder or single file) into an NPY frame folder.

    Returns the resolved path of the written "metadata.json". With ``overwrite`` false an
    existing frame of the right shape and dtype is kept ("skipped"); one that does not match
    raises `FileExistsError` and stays untouched.
    """
    source_dir = Path(os.path.realpath(input_folder))
    destination = Path(os.path.realpath(output_folder))
    if source_dir == destination:
        raise ValueError("input and output folders must be different")
    info = probe(source_dir)
    destination.mkdir(parents=True, exist_ok=True)

    names = [_frame_name(p) for p in info.input_files]
    if len({n.lower() for n in names}) != len(names):
        raise ValueError("input TIFF filenames do not map to unique NPY filenames")

    overwrite = bool(overwrite)
    frames = []
    reference = None
    total = len(info.input_files)
    with tqdm(total=total, desc="tif2npy", unit="frame", disable=None) as bar:
        for index, (tif_path, date) in enumerate(zip(info.input_files, info.dates)):
            output_name = names[index]
            output_path = destination / output_name
            with rasterio.open(tif_path) as ds:
                header = read_geotiff_header(ds)
                sig = _signature(header)
                if any(d != sig["dtype"] for d in header.dtypes):
                    raise ValueError(f"{tif_path}: all bands must use the same dtype")
                if reference is None:
                    reference = sig
                else:
                    diff = _differing_fields(sig, reference)
                    if diff:
                        raise ValueError(
                            f"{tif_path}: metadata differs from the first TIFF: {', '.join(diff)}"
                        )
                shape = (sig["height"], sig["width"], sig["count"])
                reuse = False
                if output_path.exists() and not overwrite:
                    reuse = _existing_frame_matches(output_path, shape, sig["dtype"])
                    if not reuse:
                        raise FileExistsError(
                            f"{output_path} exists but does not match the source; use --overwrite"
                        )
                if not reuse:
                    _write_frame(ds, sig, shape, output_path)
            frames.append(
                {
                    "file": output_name,
                    "date": date.isoformat(),
                    "source_file": Path(tif_path).name,
                }
            )
            action = "skipped" if reuse else "written"
            tqdm.write(f"[tif2npy] {index + 1}/{total} {action}: {output_name}")
            bar.update(1)

    doc = {
        "format": FORMAT_NAME,
        "format_version": FORMAT_VERSION,
        "layout": LAYOUT,
        "shape": [len(frames), reference["height"], reference["width"], reference["count"]],
        "dtype": reference["dtype"],
        "crs": reference["crs"],
        "transform": reference["transform"],
        "nodata": _json_nodata(reference["nodata"]),
        "band_names": reference["band_names"],
        "frames": frames,
    }
    text = json.dumps(doc, indent=2, ensure_ascii=False, allow_nan=False) + "\n"
    metadata_path = destination / METADATA_FILENAME
    with TempBeside(metadata_path, name=f".{METADATA_FILENAME}.part") as tmp:
        tmp.file.write(text.encode("utf-8"))
        tmp.commit()
    print(f"[tif2npy] dataset ready: {metadata_path}")
    return metadata_path
