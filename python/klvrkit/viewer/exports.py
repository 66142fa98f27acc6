"""The viewer's exports apart from its widgets: file names, region geotransforms, the GIF entries
and frame sizes, the guard that keeps a second export (or a new container or region) out while
one runs, and files written under a temporary name, then moved over the target."""

from __future__ import annotations

import contextlib
import re
import sys
import traceback
from collections import Counter
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Iterator, Sequence

import numpy as np

from klvrkit.format.tempfiles import TempBeside

REGION_FULL = "Full"
REGION_CROP = "Crop"
RAW_SERIES_PREFIX = "KLVR_Raw"
FILE_DATE = "%Y%m%d"
FILE_TIME = "%H%M%S"
LIST_DATE = "%Y-%m-%d"
BUSY_TEXT = "An export is running. Wait until it has finished."
INTERVAL_TEXT = "Invalid interval value. Must be a positive integer."
SCALE_TEXT = "Invalid scale value. Must be between 0.1 and 1.0."
DATE_TEXT = "Invalid date selection."
ORDER_TEXT = "Start date must be before end date."
# Bytes the facade holds per window pixel and band beyond the result (its weighted sum), and per
# pixel (the weights): a window is refused before decoding when these do not fit.
_WORK_BYTES_PER_VALUE = 8
_WORK_BYTES_PER_PIXEL = 4

_INTEGER = re.compile(r"[+-]?[0-9]+")


# ---- the viewer's message boxes and file dialogs ----------------------------------------------

def dialogs(viewer) -> tuple[Any, Any]:
    """(messagebox, filedialog) as the viewer's own module names them (so one recorder serves
    every operation), else Tk's."""
    from tkinter import filedialog, messagebox

    space = vars(sys.modules.get(type(viewer).__module__, sys))
    return space.get("messagebox", messagebox), space.get("filedialog", filedialog)


def report_failure(viewer, title: str, text: str) -> None:
    """The running exception's trace on standard error, then an error box."""
    traceback.print_exc()
    dialogs(viewer)[0].showerror(title, text)


# ---- one export at a time ----------------------------------------------------------------------

def export_running(viewer) -> bool:
    return bool(getattr(viewer, "_export_running", False))


def refuse_during_export(viewer) -> bool:
    """True (after a warning) while an export runs: its files must not mix two containers,
    masks or regions, nor two exports."""
    if not export_running(viewer):
        return False
    dialogs(viewer)[0].showwarning("Warning", BUSY_TEXT)
    return True


@contextlib.contextmanager
def running_export(viewer) -> Iterator[None]:
    viewer._export_running = True
    try:
        yield
    finally:
        viewer._export_running = False


# ---- names ----------------------------------------------------------------------------------

def region_tag(cropped_region) -> str:
    return REGION_CROP if cropped_region else REGION_FULL


def raw_frame_name(dt: datetime, tag: str) -> str:
    return f"Raw_{dt.strftime(FILE_DATE)}_{tag}.tif"


def series_file_names(obs_datetimes: Sequence[datetime], tag: str,
                      prefix: str = RAW_SERIES_PREFIX) -> list[str]:
    """One distinct name per observation: the date, and where a date repeats also the time of
    day, and where that repeats too the frame index."""
    days = [dt.strftime(FILE_DATE) for dt in obs_datetimes]
    stamps = [f"{d}_{dt.strftime(FILE_TIME)}" for d, dt in zip(days, obs_datetimes)]
    day_count, stamp_count = Counter(days), Counter(stamps)
    names = []
    for i, (day, stamp) in enumerate(zip(days, stamps)):
        if day_count[day] == 1:
            key = day
        elif stamp_count[stamp] == 1:
            key = stamp
        else:
            key = f"{stamp}_{i}"
        names.append(f"{prefix}_{key}_{tag}.tif")
    return names


def view_default_name(mode: str, current_dt: datetime | None) -> str:
    if current_dt is None:
        return "output.tif"
    return f"KLVR_{mode}_{current_dt.strftime(FILE_DATE)}.tif"


def gif_default_name(mode: str, start: str, end: str) -> str:
    return f"KLVR_{mode}_{start}_{end}.gif"


def list_dates(obs_datetimes: Sequence[datetime]) -> list[str]:
    return [dt.strftime(LIST_DATE) for dt in obs_datetimes]


# ---- time -----------------------------------------------------------------------------------

def gif_index_range(date_strings: Sequence[str], start: str, end: str) -> tuple[int, int]:
    """(first, last) positions of the chosen date texts: the start stands for the first
    observation of its day, the end for the last, so no observation of an end day is lost."""
    if start not in date_strings or end not in date_strings:
        raise ValueError(DATE_TEXT)
    first = date_strings.index(start)
    last = len(date_strings) - 1 - list(reversed(date_strings)).index(end)
    if first > last:
        raise ValueError(ORDER_TEXT)
    return first, last


# ---- GIF entries ----------------------------------------------------------------------------

def parse_interval(text: str) -> int:
    """The frame delay in ms: a decimal integer above 0 (blanks around it ignored)."""
    s = str(text).strip()
    if not _INTEGER.fullmatch(s):
        raise ValueError(f"invalid interval {text!r}")
    value = int(s)
    if value <= 0:
        raise ValueError("Interval must be positive")
    return value


def parse_scale(text: str) -> float:
    """The frame scale: a real number from 0.1 to 1.0, both included."""
    value = float(str(text).strip())
    if not 0.1 <= value <= 1.0:
        raise ValueError("Scale must be between 0.1 and 1.0")
    return value


def scaled_size(size: tuple[int, int], scale: float) -> tuple[int, int]:
    """(width, height) times `scale`, each truncated toward zero."""
    return int(size[0] * scale), int(size[1] * scale)


# ---- regions and geotransforms ----------------------------------------------------------------

def source_transform(meta):
    from rasterio.transform import Affine

    return Affine(*meta["transform"])


def region_transform(transform, left: int, top: int):
    """`transform` moved so that pixel (0, 0) is full-frame pixel (left, top)."""
    from rasterio.transform import Affine

    return transform * Affine.translation(left, top)


def view_transform(transform, extent: tuple[int, int, int, int], dims: tuple[int, int]):
    """Geotransform of a picture rendered on a grid of `dims` (width, height) over `extent`
    (left, top, right, bottom): its pixels span region size / grid size source pixels."""
    from rasterio.transform import Affine

    left, top, right, bottom = (int(v) for v in extent)
    cols, rows = (int(v) for v in dims)
    if rows <= 0 or cols <= 0:
        raise ValueError(f"render grid {dims!r} has no pixels")
    moved = region_transform(transform, left, top)
    if (right - left, bottom - top) == (cols, rows):
        return moved
    return moved * Affine.scale((right - left) / cols, (bottom - top) / rows)


# ---- memory -----------------------------------------------------------------------------------

def available_memory() -> int | None:
    """Bytes of memory available to a new allocation, or None when unknown."""
    try:
        import psutil

        return int(psutil.virtual_memory().available)
    except Exception:  # noqa: BLE001 - an unknown figure only skips the check
        pass
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def window_bytes(height: int, width: int, bands: int) -> int:
    """What decoding a full-resolution window holds at its peak: result, sum and weights."""
    pixels = max(height, 0) * max(width, 0)
    return pixels * (max(bands, 1) * (4 + _WORK_BYTES_PER_VALUE) + _WORK_BYTES_PER_PIXEL)


def check_window_memory(height: int, width: int, bands: int,
                        available: int | None = None) -> None:
    """MemoryError naming the window when decoding it would not fit in available memory."""
    need = window_bytes(height, width, bands)
    avail = available_memory() if available is None else available
    if avail is None or need <= avail:
        return
    gib = float(1 << 30)
    raise MemoryError(
        f"The {width} x {height} window of {bands} band(s) needs about {need / gib:.2f} GiB "
        f"to decode, but only {avail / gib:.2f} GiB of memory is available; select a "
        f"smaller region.")


# ---- writing --------------------------------------------------------------------------------

@contextlib.contextmanager
def replacing(path: str) -> Iterator[str]:
    """A path of a temporary file beside `path` to write to, which opens that file whatever is
    put at its name meanwhile; moved over `path` when the block ends normally, removed when it
    fails, so the target is never left half written."""
    with TempBeside(path) as tmp:
        yield tmp.own_path
        tmp.commit()


def _compressing():
    """GDAL compresses the strips of a file on every core (a setting of the run, not of the
    file: the bytes written are the same)."""
    import rasterio

    return rasterio.Env(GDAL_NUM_THREADS="ALL_CPUS")


def raw_profile(frame: np.ndarray, transform, crs) -> dict:
    rows, cols, bands = frame.shape
    return {
        "driver": "GTiff", "dtype": "float32", "nodata": float("nan"), "width": cols,
        "height": rows, "count": bands, "crs": crs, "transform": transform, "compress": "lzw",
        "predictor": 2,
    }


def write_raw_geotiff(path: str, frame: np.ndarray, transform, meta, *,
                      describe: bool) -> None:
    """A float32 GeoTIFF of a (rows, cols, bands) frame, band k from plane k-1, optionally
    described "Band_k"."""
    import rasterio

    if frame.ndim != 3:
        raise ValueError(f"a raw frame has 3 dimensions (rows, cols, bands), not {frame.shape}")
    profile = raw_profile(frame, transform, meta["crs"])
    with replacing(path) as tmp, _compressing():
        with rasterio.open(tmp, "w", **profile) as dst:
            for k in range(1, frame.shape[2] + 1):
                dst.write(frame[:, :, k - 1], k)
                if describe:
                    dst.set_band_description(k, f"Band_{k}")


def write_view_geotiff(path: str, image, transform, crs) -> None:
    """An 8-bit GeoTIFF of a Pillow picture ("RGB": 3 bands, "L": 1), BigTIFF, LZW."""
    import rasterio

    pixels = np.asarray(image, dtype=np.uint8)
    height, width = pixels.shape[:2]
    if pixels.ndim == 3:
        count, data = 3, np.transpose(pixels, (2, 0, 1))
    else:
        count, data = 1, pixels[np.newaxis]
    profile = {
        "driver": "GTiff", "dtype": "uint8", "nodata": None, "width": width, "height": height,
        "count": count, "crs": crs, "transform": transform, "compress": "lzw", "bigtiff": "yes",
    }
    with replacing(path) as tmp, _compressing():
        with rasterio.open(tmp, "w", **profile) as dst:
            dst.write(data)


def write_gif(path: str, frames: Sequence, interval_ms: int) -> None:
    """An endlessly looping animated GIF of `frames`, each shown `interval_ms`."""
    with replacing(path) as tmp:
        # the temporary name does not end in ".gif"
        frames[0].save(tmp, format="GIF", save_all=True, append_images=list(frames[1:]),
                       duration=interval_ms, loop=0)


# ---- the GIF export ---------------------------------------------------------------------------

@dataclass
class GifExportDialogState:
    """What one opening of the GIF export dialog holds for its Export action."""

    self: Any
    dialog: Any
    date_strings: list
    start_var: Any
    end_var: Any
    interval_var: Any
    scale_var: Any
    mode: str

    def start_export(state) -> None:
        """Check the entries, close the dialog, render the chosen range as the viewer shows it
        and write it as a looping GIF; the view is put back in every case."""
        viewer = state.self
        messagebox, filedialog = dialogs(viewer)
        start_date_str, end_date_str = state.start_var.get(), state.end_var.get()
        try:
            interval_ms = parse_interval(state.interval_var.get())
        except ValueError:
            messagebox.showerror("Error", INTERVAL_TEXT)
            return
        try:
            scale = parse_scale(state.scale_var.get())
        except ValueError:
            messagebox.showerror("Error", SCALE_TEXT)
            return
        state.dialog.destroy()
        try:
            start_idx, end_idx = gif_index_range(state.date_strings, start_date_str,
                                                 end_date_str)
        except ValueError as exc:
            messagebox.showerror("Error", str(exc))
            return
        out_path = filedialog.asksaveasfilename(
            defaultextension=".gif",
            initialfile=gif_default_name(state.mode, start_date_str, end_date_str),
            filetypes=[("GIF", "*.gif")])
        if not out_path:
            return
        if refuse_during_export(viewer):
            return
        try:
            with running_export(viewer):
                frames = _render_frames(viewer, start_idx, end_idx, scale)
                if not frames:
                    messagebox.showwarning("Warning", "No frames generated.")
                    return
                print(f"Saving GIF with {len(frames)} frames...")
                write_gif(out_path, frames, interval_ms)
                del frames
            print(f"GIF saved to {out_path}")
            messagebox.showinfo("Success", f"GIF saved to:\n{out_path}")
        except Exception as exc:  # noqa: BLE001 - reported to the user, the viewer goes on
            report_failure(viewer, "Export Error", str(exc))


def gif_frame(viewer, target_dt, scale: float):
    """The viewer's render of `target_dt` as an RGB copy scaled by `scale`, or None when the
    render left no picture."""
    from PIL import Image

    viewer.current_dt = target_dt
    viewer.render_image_fast()
    if viewer.cached_pil_img is None:
        return None
    img = viewer.cached_pil_img.convert("RGB")
    if scale != 1.0:
        img = img.resize(scaled_size(img.size, scale), Image.LANCZOS)
    return img


def _render_frames(viewer, start_idx: int, end_idx: int, scale: float) -> list:
    """RGB copies of the viewer's renders of observations start_idx..end_idx (scaled), then the
    saved time, mode and bands back on view, also when a frame fails."""
    saved = (viewer.current_dt, viewer.display_mode.get(), viewer.bands_idx)
    selected = viewer.obs_datetimes[start_idx:end_idx + 1]
    n = len(selected)
    frames = []
    print(f"Generating GIF for {n} frames...")
    try:
        for i, target_dt in enumerate(selected):
            img = gif_frame(viewer, target_dt, scale)
            if img is None:
                print(f"Skipping frame {i + 1}: no image rendered")
                continue
            frames.append(img)
            viewer.root.update()
            if i % 5 == 0:
                print(f"Progress: {i + 1}/{n}")
    except BaseException:
        # The frame's own failure is the one to report: a failing repaint must not hide it.
        with contextlib.suppress(Exception):
            _restore_view(viewer, saved)
        raise
    _restore_view(viewer, saved)
    return frames


def _restore_view(viewer, saved) -> None:
    viewer.current_dt, mode, viewer.bands_idx = saved
    viewer.display_mode.set(mode)
    viewer.render_image_fast()
