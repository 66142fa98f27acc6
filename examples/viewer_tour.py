"""A tour of the desktop viewer, with a screenshot after each step.

Without `--container` it first writes a small container (8 dated 4-band GeoTIFFs of 64 x 64
pixels, encoded by `encode_tiled` into four chunks on the native CPU trainer, an overview
baked in). The viewer then opens it and the tour takes its steps as a user would: the first
paint, another date in RGB, NDVI with its colour bar, a region selected by dragging on the
canvas and the chart of a pixel picked in that region, the region's exports, then the model
information dialog (the encoder's per-band accuracy) and the display settings dialog. Each
screenshot is a PNG in `--out` (Pillow's ImageGrab of the canvas, or of the chart or dialog
window, on the X display); the exports (a raw frame, the raw series, the view as a GeoTIFF and a
GIF of every date) go to `--out`/exports.

It needs an X display: run it under `xvfb-run -a` when there is none. It imports the installed
package (see examples/README.md).
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

T, H, W, C = 8, 64, 64, 4
TILE = 32
NODATA = -9999.0
MODEL = {
    "xy_hash_size": 12, "xy_base_resolution": 4, "xy_n_levels": 6, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 10, "t_base_resolution": 2, "t_n_levels": 3,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
    "epochs": 3, "lr": 0.01, "batch_size": 4096, "train_mode": "native_cpu",
}


def write_sample(folder: Path) -> None:
    """Dated GeoTIFFs of smooth reflectance-like fields; the fourth band is the brightest,
    as near infrared over vegetation."""
    import rasterio
    from rasterio.transform import from_origin

    folder.mkdir()
    y, x = np.mgrid[0:H, 0:W] / np.float32(H)
    for i in range(T):
        phase = i / T
        bands = [0.1 + 0.08 * np.sin(2 * np.pi * (x + b * 0.2 + phase)) * np.cos(np.pi * y)
                 for b in range(C)]
        bands[3] = 0.35 + 0.25 * np.sin(np.pi * (x + y + phase))
        frame = np.stack(bands).astype(np.float32)
        frame[:, 40:48, 8:16] = NODATA
        date = datetime(2024, 3, 1) + timedelta(days=10 * i)
        with rasterio.open(folder / f"tour_{date:%Y-%m-%d}.tif", "w", driver="GTiff", height=H,
                           width=W, count=C, dtype="float32", crs="EPSG:32633",
                           transform=from_origin(500000, 4200000, 30, 30),
                           nodata=NODATA) as ds:
            ds.write(frame)


def write_container(folder: Path) -> Path:
    from klvrkit.tiled.encoder import encode_tiled

    write_sample(folder / "frames")
    print("encoding a 64 x 64, 8-frame, 4-band sample into four chunks ...", flush=True)
    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet):
        return Path(encode_tiled(folder / "frames", folder / "tour.klvr", xy_tile_size=TILE,
                                 params_override=MODEL, bake_preview=True))


@dataclass
class Tour:
    viewer: object
    out: Path
    container: Path
    shots: dict = field(default_factory=dict)
    files: dict = field(default_factory=dict)

    def settle(self) -> None:
        root = self.viewer.root
        root.update_idletasks()
        root.update()

    def shot(self, name: str, widget=None) -> Path:
        """The canvas (or `widget`, a dialog window) as the screen shows it, saved as
        `name`.png."""
        from PIL import ImageGrab

        self.settle()
        widget = self.viewer.main_canvas if widget is None else widget
        x, y = widget.winfo_rootx(), widget.winfo_rooty()
        box = (x, y, x + widget.winfo_width(), y + widget.winfo_height())
        image = ImageGrab.grab(bbox=box, xdisplay=os.environ.get("DISPLAY"))
        path = self.out / f"{name}.png"
        image.save(path)
        self.shots[name] = path
        print(f"  {name}: {path}")
        return path


def canvas_point(viewer, fx: float, fy: float) -> tuple[int, int]:
    """Canvas position of the point at fractions (fx, fy) of the shown picture."""
    w, h = viewer._render_dims
    return (round(viewer.img_offset_x + fx * w * viewer.img_scale),
            round(viewer.img_offset_y + fy * h * viewer.img_scale))


# ---- the steps, in order ----------------------------------------------------------------

def open_container(tour: Tour) -> None:
    """Open the container: observation 0's whole view is painted from its overview."""
    with contextlib.redirect_stdout(io.StringIO()):
        tour.viewer.load_model(str(tour.container))
    if not tour.viewer.is_loaded:
        raise RuntimeError(f"the viewer did not open {tour.container}")
    tour.shot("first_paint")


def rgb_date(tour: Tour) -> None:
    """Move the time slider to a later observation: that frame is decoded."""
    viewer = tour.viewer
    later = viewer.obs_datetimes[len(viewer.obs_datetimes) // 2]
    with contextlib.redirect_stdout(io.StringIO()):
        viewer.time_slider.set(later.timestamp())
        tour.settle()
    tour.shot("rgb_date")


def ndvi_with_colorbar(tour: Tour) -> None:
    """Choose NDVI in the display combobox: a diverging colour map with its colour bar."""
    viewer = tour.viewer
    label = next(k for k, v in viewer._disp_labels.items() if v == "NDVI")
    viewer._disp_combo.set(label)
    with contextlib.redirect_stdout(io.StringIO()):
        viewer._disp_combo.event_generate("<<ComboboxSelected>>")
        tour.settle()
    tour.shot("ndvi_colorbar")


def pixel_chart(tour: Tour) -> None:
    """Pick the middle pixel in the time-series mode: its series opens in a chart window."""
    import tkinter as tk

    viewer = tour.viewer
    before = set(viewer.root.winfo_children())
    with contextlib.redirect_stdout(io.StringIO()) as said:
        viewer.ts_btn.invoke()
        x, y = canvas_point(viewer, 0.5, 0.5)
        viewer.main_canvas.event_generate("<ButtonPress-1>", x=x, y=y)
        viewer.main_canvas.event_generate("<ButtonRelease-1>", x=x, y=y)
        viewer.ts_btn.invoke()
    (chart,) = [w for w in viewer.root.winfo_children()
                if isinstance(w, tk.Toplevel) and w not in before]
    print(f"  {said.getvalue().strip()}: window {chart.title()!r}")
    # the chart is the window's one child: the figure's canvas
    tour.shot("pixel_chart", chart.winfo_children()[0])
    chart.destroy()


def crop(tour: Tour) -> None:
    """Back to RGB, then drag a rectangle over the picture's middle to zoom into it."""
    viewer = tour.viewer
    label = next(k for k, v in viewer._disp_labels.items() if v == "RGB")
    viewer._disp_combo.set(label)
    canvas = viewer.main_canvas
    with contextlib.redirect_stdout(io.StringIO()):
        viewer._disp_combo.event_generate("<<ComboboxSelected>>")
        viewer.crop_btn.invoke()
        (x0, y0), (x1, y1) = canvas_point(viewer, 0.25, 0.25), canvas_point(viewer, 0.75, 0.75)
        canvas.event_generate("<ButtonPress-1>", x=x0, y=y0)
        canvas.event_generate("<B1-Motion>", x=x1, y=y1)
        canvas.event_generate("<ButtonRelease-1>", x=x1, y=y1)
        tour.settle()
    print(f"  selected region {viewer.cropped_region}")
    tour.shot("crop")


class AnsweredDialogs:
    """Answers the viewer's file dialogs as a user who takes every proposed name in one
    folder, and prints its message boxes."""

    def __init__(self, folder: Path):
        self.folder = folder

    def asksaveasfilename(self, initialfile="", **_):
        return str(self.folder / initialfile)

    def askdirectory(self, **_):
        series = self.folder / "series"
        series.mkdir(exist_ok=True)
        return str(series)

    def askyesno(self, title, message):
        return True

    def _show(self, title, message):
        print(f"  [{title}] {message.replace(chr(10), ' ')}")

    showinfo = showwarning = showerror = _show


def _button(widget, text):
    """The themed button `text` inside `widget`, or None."""
    from tkinter import ttk

    if isinstance(widget, ttk.Button) and widget.cget("text") == text:
        return widget
    for child in widget.winfo_children():
        found = _button(child, text)
        if found is not None:
            return found
    return None


def export_files(tour: Tour) -> None:
    """Export the region on view: its raw frame, its raw series, the view and a GIF."""
    import tkinter as tk

    from klvrkit.viewer import interactive

    viewer = tour.viewer
    folder = tour.out / "exports"
    folder.mkdir(exist_ok=True)
    saved = interactive.filedialog, interactive.messagebox
    interactive.filedialog = interactive.messagebox = AnsweredDialogs(folder)
    try:
        viewer.save_current_frame_raw()
        viewer.save_time_series_raw()
        viewer.save_current_view_as_tif()
        viewer.export_gif_animation()
        dialog = next(w for w in viewer.root.winfo_children()
                      if isinstance(w, tk.Toplevel) and w.title() == "Export GIF Animation")
        _button(dialog, "Export").invoke()
    finally:
        interactive.filedialog, interactive.messagebox = saved
    tour.files = {"raw_frame": sorted(folder.glob("Raw_*.tif")),
                  "raw_series": sorted((folder / "series").glob("*.tif")),
                  "view": sorted(folder.glob("KLVR_*.tif")), "gif": sorted(folder.glob("*.gif"))}


def menu_dialog(tour: Tour, label: str, *cascades: str):
    """Choose `label` under the menu bar's `cascades`: the dialog window it opens."""
    import tkinter as tk

    root = tour.viewer.root
    menu = root.nametowidget(root.cget("menu"))
    for cascade in cascades:
        menu = menu.nametowidget(menu.entrycget(cascade, "menu"))
    menu.invoke(label)
    tour.settle()
    return [w for w in root.winfo_children() if isinstance(w, tk.Toplevel)][-1]


def model_info(tour: Tour) -> None:
    """Tools > Model Info...: the file's summary and its per-band accuracy from the encoder."""
    dialog = menu_dialog(tour, "Model Info...", "Tools")
    tour.shot("model_info", dialog)
    dialog.destroy()


def display_settings(tour: Tour) -> None:
    """Option > Display > Display Settings...: RGB or NDVI and the composite's bands."""
    dialog = menu_dialog(tour, "Display Settings...", "Option", "Display")
    tour.shot("display_settings", dialog)
    dialog.destroy()


STEPS = [open_container, rgb_date, ndvi_with_colorbar, crop, pixel_chart, export_files,
         model_info, display_settings]


def run(out: Path, container: Path | None = None) -> dict:
    """Take the tour; the screenshots by step name."""
    from klvrkit.viewer.interactive import KLVRInteractiveViewer

    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        if container is None:
            container = write_container(Path(tmp))
        viewer = KLVRInteractiveViewer(mode="native_cpu")
        try:
            tour = Tour(viewer, out, Path(container))
            for step in STEPS:
                print(f"{step.__name__}: {step.__doc__.splitlines()[0]}", flush=True)
                step(tour)
        finally:
            if viewer.is_loaded:
                viewer.reader.reset()
            viewer.root.destroy()
    return tour.shots


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--container", type=Path, help="a .klvr container to tour")
    parser.add_argument("--out", type=Path, default=Path("viewer_tour"),
                        help="folder for the screenshots (default: ./viewer_tour)")
    args = parser.parse_args(argv)
    if not os.environ.get("DISPLAY"):
        print("no X display: run it as  xvfb-run -a python3 examples/viewer_tour.py",
              file=sys.stderr)
        return 2
    run(args.out, args.container)
    return 0


if __name__ == "__main__":
    sys.exit(main())
