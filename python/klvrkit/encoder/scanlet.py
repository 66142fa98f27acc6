"""What a GeoTIFF input looks like before training: files in frame order, dates, grid, type.

`probe` reads one header (the first file by name), takes dates from the file names and sizes
from the file system; it never reads pixels. `ProbeResult` is the summary the planners and
the windowed sources work from.
"""

from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path

from klvrkit.encoder.geotiff import read_geotiff_header
from klvrkit.utils.timeaid import extract_date_from_filename

__all__ = ["PLACEHOLDER_DATE", "ProbeResult", "probe", "shared_time_note"]

_TIF_EXTENSIONS = (".tif", ".tiff")
#: The date of every frame of an input whose file names hold none.
PLACEHOLDER_DATE = datetime(2025, 1, 1, 0, 0, 0)


@dataclass
class ProbeResult:
    """Metadata of an input dataset (single TIF or folder of TIFs)."""

    input_folder: Path
    input_files: list
    H: int
    W: int
    T: int
    n_bands: int
    dtype: str
    dates: list
    has_nodata: bool
    crs: str | None = None
    bounds: tuple | None = None
    file_size_total: int = 0
    notes: list = field(default_factory=list)


def _extension(name: str) -> str:
    # the dot must be neither the first nor the last character: ".tif" and "a." have none
    i = name.rfind(".")
    if 0 < i < len(name) - 1:
        return name[i:]
    return ""


def _is_tif_name(name: str) -> bool:
    return _extension(name).lower() in _TIF_EXTENSIONS


def _is_regular_file(entry: os.DirEntry) -> bool:
    # a link loop is a broken link too; DirEntry.is_file raises on it instead of answering
    try:
        return entry.is_file()
    except OSError:
        return False


def _list_tifs(folder: Path) -> list[Path]:
    names = []
    with os.scandir(folder) as it:
        for entry in it:
            # is_file follows links, so broken links and links to folders drop out
            if _is_tif_name(entry.name) and _is_regular_file(entry):
                names.append(entry.name)
    names.sort()
    return [folder / n for n in names]


def _frame_dates(files: list[Path]) -> tuple[list[Path], list[datetime], list[str]]:
    found = [extract_date_from_filename(f.name) for f in files]
    n = len(files)
    k = sum(d is not None for d in found)
    if k == 0:
        return files, [PLACEHOLDER_DATE] * n, [
            "No dates parseable from filenames; using placeholder 2025-01-01."
        ]
    notes = []
    if k < n:
        notes.append(
            f"Only {k}/{n} files had parseable dates; missing ones reuse the previous file's date."
        )
    current = next(d for d in found if d is not None)
    filled = []
    for d in found:
        if d is not None:
            current = d
        filled.append(current)
    pairs = sorted(zip(filled, files), key=lambda p: (p[0], p[1].name.lower(), p[1].name))
    files, dates = [f for _, f in pairs], [d for d, _ in pairs]
    return files, dates, notes


def shared_time_note(dates, names=None) -> str | None:
    """The warning for frames that share a date-time, or None when every frame has its own:
    how many do, the first two concerned (by ``names``, the frames' file names, else by their
    positions) and, for file names, which names carry the time of day."""
    counts = Counter(dates)
    n_shared = sum(c for c in counts.values() if c > 1)
    if not n_shared:
        return None
    first = next(d for d in dates if counts[d] > 1)
    i, j = [k for k, d in enumerate(dates) if d == first][:2]
    a, b = (names[i], names[j]) if names is not None else (f"frame {i}", f"frame {j}")
    text = (
        f"{n_shared} of {len(dates)} frames share a date-time with another frame (the first: "
        f"{a} and {b}, both {first}); frames at one date-time get one time coordinate, so they "
        "cannot be told apart after encoding."
    )
    if names is not None:
        text += (
            " Only _DYYYYMMDDTHHMMSS_ names carry the time of day; any other dated name gives "
            "10:30:00 of its day."
        )
    return text


def probe(input_path) -> ProbeResult:
    """Summarise a GeoTIFF file or a folder of GeoTIFFs without reading pixel values.

    Files are the folder's top-level ``.tif``/``.tiff`` files (any case) in frame order: by the
    date in their names, then by name. Header values describe the first file by name only.
    """
    p = Path(os.path.realpath(input_path))
    if p.is_file():
        if not _is_tif_name(p.name):
            raise ValueError(f"{p}: expected .tif/.tiff")
        files, folder = [p], p.parent
    elif p.is_dir():
        files, folder = _list_tifs(p), p
        if not files:
            raise FileNotFoundError(f"No .tif/.tiff files found in {p}")
    else:
        raise FileNotFoundError(f"{p} not found")

    header = read_geotiff_header(files[0])
    files, dates, notes = _frame_dates(files)
    size_total = sum(os.stat(f).st_size for f in files)
    return ProbeResult(
        input_folder=folder,
        input_files=files,
        H=header.height,
        W=header.width,
        T=len(files),
        n_bands=header.count,
        dtype=header.dtype,
        dates=dates,
        has_nodata=header.nodata is not None,
        crs=header.crs,
        bounds=header.bounds,
        file_size_total=size_total,
        notes=notes,
    )
