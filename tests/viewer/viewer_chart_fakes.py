"""Stand-ins for the pixel chart's Tk tests: a facade that serves a chosen series and mask and
records its calls, a recorder of the figure canvases the chart embeds, and the collection of
the Tk objects a chart leaves in reference cycles."""

from __future__ import annotations

import gc
import tkinter as tk

import numpy as np
import pytest


@pytest.fixture(autouse=True)
def collect_tk_cycles():
    """A figure and its Tk canvas hold each other, and through the canvas the Tcl interpreter.
    Collected later on another thread (a progress bar's monitor), Tcl aborts the process; so
    they are collected here, on the main thread, once the test's root is gone."""
    yield
    gc.collect()


class SeriesFacade:
    """Serves `series` for every pixel (or raises `error`), with an optional NoData mask."""

    def __init__(self, series, mask=None, mask_vol=None, error=None):
        self.series = series
        self.mask = mask
        self.mask_vol = mask_vol
        self.error = error
        self.calls = []

    def reconstruct_pixel_series(self, row, col):
        self.calls.append(("series", row, col))
        if self.error is not None:
            raise self.error
        return self.series

    def get_pixel_mask_series(self, row, col):
        self.calls.append(("mask", row, col))
        return np.asarray(self.mask, dtype=bool)


class FalseMask:
    """A mask placeholder that tests false: still a mask."""

    def __bool__(self):
        return False


def record_canvases(monkeypatch):
    """Record every FigureCanvasTkAgg the viewer makes; returns the list they are put in."""
    from matplotlib.backends import backend_tkagg

    made = []

    class Recording(backend_tkagg.FigureCanvasTkAgg):
        def __init__(self, figure=None, master=None):
            super().__init__(figure, master=master)
            self.drawn = 0
            made.append(self)

        def draw(self):
            self.drawn += 1
            super().draw()

    monkeypatch.setattr(backend_tkagg, "FigureCanvasTkAgg", Recording)
    return made


def toplevels(root):
    return [w for w in root.winfo_children() if isinstance(w, tk.Toplevel)]
