"""Export test helpers: recorders for the viewer's message boxes and file dialogs, a stand-in
facade that returns a known window (and fails at a chosen date), a stand-in renderer, and a
viewer carrying only the state the exports read."""

from __future__ import annotations

from datetime import datetime, timedelta

import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest
from PIL import Image

from klvrkit.viewer import interactive
from klvrkit.viewer.interactive import KLVRInteractiveViewer

TRANSFORM = (30.0, 0.0, 500.0, 0.0, -30.0, 900.0)
START = datetime(2021, 3, 1, 10, 30)


class Boxes:
    """Records every message box and file dialog; answers dialogs from `answers`."""

    def __init__(self):
        self.calls = []
        self.save_path = ""
        self.folder = ""
        self.yes = True

    def _box(kind):
        def show(self, title=None, message=None, **kw):
            self.calls.append((kind, title, message))
            return self.yes if kind == "askyesno" else "ok"
        return show

    showinfo = _box("showinfo")
    showwarning = _box("showwarning")
    showerror = _box("showerror")
    askyesno = _box("askyesno")

    def asksaveasfilename(self, **kw):
        self.calls.append(("asksaveasfilename", kw))
        return self.save_path

    def askdirectory(self, **kw):
        self.calls.append(("askdirectory", kw))
        return self.folder

    def of(self, kind):
        return [c for c in self.calls if c[0] == kind]


@pytest.fixture
def boxes(monkeypatch):
    rec = Boxes()
    monkeypatch.setattr(interactive, "messagebox", rec, raising=False)
    monkeypatch.setattr(interactive, "filedialog", rec, raising=False)
    return rec


def window_values(t, row_off, col_off, height, width, bands):
    """A window whose every value tells its frame, full-frame pixel and band."""
    r = np.arange(row_off, row_off + height)[:, None, None]
    c = np.arange(col_off, col_off + width)[None, :, None]
    b = np.arange(bands)[None, None, :]
    return (1000.0 * t + 10.0 * r + 0.1 * c + 0.01 * b).astype(np.float32)


class StandInFacade:
    """The facade's `dataset_meta` and `reconstruct_window`: known values, every call recorded,
    and an error at observation `fail_at`; `on_call(t)` runs inside each call."""

    def __init__(self, bands=2, *, fail_at=None, flat=False, transform=TRANSFORM):
        self.bands, self.fail_at, self.flat = bands, fail_at, flat
        self.dataset_meta = {"transform": list(transform), "crs": "EPSG:32633"}
        self.calls = []
        self.on_call = None

    def reconstruct_window(self, **kw):
        self.calls.append(kw)
        t = kw["t_idx"]
        if self.on_call is not None:
            self.on_call(t)
        if t == self.fail_at:
            raise RuntimeError(f"chunk of frame {t} is damaged")
        if kw["height"] <= 0 or kw["width"] <= 0:
            return np.zeros((0, 0, self.bands), dtype=np.float32)
        out = window_values(t, kw["row_off"], kw["col_off"], kw["height"], kw["width"],
                            self.bands)
        return out[:, :, 0].astype(np.float64) if self.flat else out


class StandInRenderer:
    """`render_image_fast` as the exports see it: one picture per observation (its index in
    the red channel), or none / an error at chosen observations."""

    def __init__(self, viewer, size=(40, 30), mode="RGB", *, blank=(), fail_at=None):
        self.viewer, self.size, self.mode = viewer, size, mode
        self.blank, self.fail_at = set(blank), fail_at
        self.drawn = []

    def __call__(self):
        v = self.viewer
        dt = v.current_dt
        self.drawn.append((dt, v.display_mode.get(), v.bands_idx))
        t = min(range(len(v.obs_datetimes)),
                key=lambda i: abs((v.obs_datetimes[i] - dt).total_seconds()))
        if t == self.fail_at:
            raise RuntimeError(f"render of frame {t} failed")
        if t in self.blank:
            v.cached_pil_img = None
            return
        colour = (10 * t, 50, 200) if self.mode == "RGB" else 10 * t
        v._render_extent = (0, 0, v.W, v.H)
        v._render_dims = self.size
        v.cached_pil_img = Image.new(self.mode, self.size, colour)


def state_viewer(root, reader=None, *, dates=None, H=12, W=10, C=2, loaded=True):
    """A viewer object holding the shell's state the exports read, without the shell's UI."""
    import tkinter as tk

    v = KLVRInteractiveViewer.__new__(KLVRInteractiveViewer)
    v.root = root
    v.reader = reader if reader is not None else StandInFacade(C)
    v.meta = v.reader.dataset_meta
    v.is_loaded = loaded
    v.H, v.W, v.C = H, W, C
    v.obs_datetimes = list(dates if dates is not None else
                           [START + timedelta(days=10 * i) for i in range(4)])
    v.current_dt = v.obs_datetimes[0] if v.obs_datetimes else None
    v.cropped_region = None
    v.display_mode = tk.StringVar(root, value="RGB")
    v.bands_idx = [0, 1, 2]
    v.cached_pil_img = None
    return v


def read_gif(path):
    """(frame sizes, durations, loop) of an animated GIF."""
    with Image.open(path) as im:
        sizes, durations = [], []
        for k in range(im.n_frames):
            im.seek(k)
            sizes.append(im.size)
            durations.append(im.info.get("duration"))
        return sizes, durations, im.info.get("loop")


def stdout_lines(capsys):
    """The exports' own lines (the chunk readers' indented sub-step lines left out)."""
    return [ln for ln in capsys.readouterr().out.splitlines() if not ln.startswith("  ")]


def dialog_of(viewer):
    tops = [w for w in viewer.root.winfo_children() if isinstance(w, tk.Toplevel)]
    assert len(tops) <= 1
    return tops[0] if tops else None


def widgets(widget, kind):
    found = [widget] if isinstance(widget, kind) else []
    for child in widget.winfo_children():
        found += widgets(child, kind)
    return found


def fields(dialog):
    """(start combobox, end combobox, interval entry, scale entry, summary label, buttons)."""
    combos = widgets(dialog, ttk.Combobox)
    entries = [e for e in widgets(dialog, ttk.Entry) if not isinstance(e, ttk.Combobox)]
    labels = [w.cget("text") for w in widgets(dialog, tk.Label)]
    buttons = {b.cget("text"): b for b in widgets(dialog, ttk.Button)}
    return combos, entries, labels, buttons


def press(viewer, button, **entries):
    """Fill the dialog's entries and press one of its buttons."""
    combos, fields_, _, buttons = fields(dialog_of(viewer))
    for widget, key in zip(combos + fields_, ["start", "end", "interval", "scale"]):
        if key not in entries:
            continue
        if isinstance(widget, ttk.Combobox):
            widget.set(entries[key])
        else:
            widget.delete(0, tk.END)
            widget.insert(0, entries[key])
    buttons[button].invoke()
