"""Frame display speed of the desktop viewer against the full-resolution decode, in one run.

On a 2048 x 2048, 8-frame, 4-band container of 2 x 2 chunks (the dataset bench's builder:
per-frame NoData masks, residual tracks; an overview baked in), with a viewer on a real Tk
root (a private Xvfb when no DISPLAY is set):

- open to first paint (observation 0's whole view, from the overview);
- a whole-view render of a later date (a 1600 x 1600 grid), the facade's decode inside it
  timed apart;
- the same frame decoded at full resolution by the facade's `reconstruct_window`;
- a 512 x 512 crop render and a re-render after a stretch change;
- the raw frame export of the whole extent (the file dialog answered), against the facade's
  decode of the same window;
- one GIF frame (render, RGB copy, half-size resize) against `render_image_fast` alone.

Each figure but the first is the fastest of three runs.

Ratios: the whole-view render against the full-resolution decode (goal: at most 1.0), the
viewer's own share, render minus decode against the render (goal: below 1/3), the raw export's
writing share, export minus decode against the export, and a GIF frame against its render.
Prints times and ratios; it does not assert. `--quick` runs a 256 x 256 container.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time

from benchaid import bench_module

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "viewer"))

FULL = dict(T=8, H=2048, W=2048, C=4, overlap=16, crop=512)
QUICK = dict(T=4, H=256, W=256, C=4, overlap=16, crop=64)


class DecodeClock:
    """Wraps one of the facade's decodes (its grid decode unless named) and adds up its
    seconds."""

    def __init__(self, reader, name="render_decimated_window"):
        self.seconds = 0.0
        inner = getattr(reader, name)

        def timed(**kw):
            t0 = time.perf_counter()
            try:
                return inner(**kw)
            finally:
                self.seconds += time.perf_counter() - t0
        setattr(reader, name, timed)

    def lap(self, fn, repeat=3):
        """(total seconds, decode seconds) of the fastest of `repeat` calls of fn."""
        laps = []
        for _ in range(repeat):
            self.seconds = 0.0
            t0 = time.perf_counter()
            fn()
            laps.append((time.perf_counter() - t0, self.seconds))
        return min(laps)


def run(cfg, folder):
    import tkinter

    from klvrkit.overview import bake_overview
    from klvrkit.viewer.interactive import KLVRInteractiveViewer

    print(f"building a {cfg['H']} x {cfg['W']}, {cfg['T']}-frame, {cfg['C']}-band container "
          "of 2 x 2 chunks ...", flush=True)
    path = bench_module("dataset").build(folder, cfg, n=2)
    with contextlib.redirect_stdout(io.StringIO()):
        bake_overview(path, verbose=False)

    root = tkinter.Tk()
    try:
        viewer = KLVRInteractiveViewer(master=root, mode="native_cpu")
        root.update()
        quiet = io.StringIO()
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(quiet):
            viewer.load_model(path)
            root.update_idletasks()
        first_paint = time.perf_counter() - t0
        if not viewer.is_loaded:
            raise RuntimeError(f"the viewer did not open {path}:\n{quiet.getvalue()}")

        clock = DecodeClock(viewer.reader)
        later = viewer.obs_datetimes[len(viewer.obs_datetimes) // 2]

        def render_later():
            viewer.current_dt = later
            with contextlib.redirect_stdout(io.StringIO()):
                viewer.render_image_fast()

        render_later()  # chunk readers decoded once, as after the first few renders
        full, full_decode = clock.lap(render_later)
        t_idx = viewer.obs_datetimes.index(later)
        reference = clock.lap(lambda: viewer.reader.reconstruct_window(
            t_idx=t_idx, height=cfg["H"], width=cfg["W"]))[0]

        c0 = (cfg["H"] - cfg["crop"]) // 2
        viewer.cropped_region = (c0, c0, c0 + cfg["crop"], c0 + cfg["crop"])
        crop, crop_decode = clock.lap(render_later)
        viewer.cropped_region = None

        def restretch():
            viewer.stretch_mode.set("Optimized Linear")
            viewer.global_vmin = viewer.global_vmax = None
            render_later()
        stretch, stretch_decode = clock.lap(restretch)
        raw_export, raw_decode, gif_frame, gif_render = _exports(viewer, folder, later,
                                                                 render_later)
    finally:
        root.destroy()

    grid = viewer._render_dims
    print(f"open to first paint (overview)       {first_paint:8.3f} s")
    print(f"whole-view render {grid[0]} x {grid[1]} grid   {full:8.3f} s "
          f"(facade decode {full_decode:.3f} s)")
    print(f"full-resolution decode               {reference:8.3f} s")
    print(f"{cfg['crop']} x {cfg['crop']} crop render              {crop:8.3f} s "
          f"(facade decode {crop_decode:.3f} s)")
    print(f"re-render after a stretch change     {stretch:8.3f} s "
          f"(facade decode {stretch_decode:.3f} s)")
    print(f"ratio whole-view render / full-resolution decode   {full / reference:6.3f} "
          "(goal <= 1.0)")
    print(f"viewer's own share (render - decode) / render       "
          f"{(full - full_decode) / full:6.3f} (goal < 0.333)")
    print(f"raw frame export {cfg['W']} x {cfg['H']}             {raw_export:8.3f} s "
          f"(facade decode {raw_decode:.3f} s)")
    print(f"raw export's writing share (export - decode) / export "
          f"{(raw_export - raw_decode) / raw_export:6.3f}")
    print(f"one GIF frame (half size)            {gif_frame:8.3f} s "
          f"(render alone {gif_render:.3f} s)")
    print(f"ratio GIF frame / render                            {gif_frame / gif_render:6.3f}")


class _Answers:
    """The viewer's file dialog and message boxes, answered without a window."""

    def __init__(self, path):
        self.path = path

    def asksaveasfilename(self, **_):
        return self.path

    def __getattr__(self, name):
        return lambda *a, **kw: None


def _quiet(fn):
    def call():
        with contextlib.redirect_stdout(io.StringIO()):
            fn()
    return call


def _exports(viewer, folder, later, render_later):
    """(raw frame export seconds, the facade's decode inside it, one GIF frame seconds, its
    render alone seconds), each the fastest of three."""
    from klvrkit.viewer import exports, interactive

    path = os.path.join(folder, "raw.tif")
    clock = DecodeClock(viewer.reader, "reconstruct_window")
    saved = interactive.filedialog, interactive.messagebox
    interactive.filedialog = interactive.messagebox = _Answers(path)
    try:
        viewer.current_dt = later
        raw_export, raw_decode = clock.lap(_quiet(viewer.save_current_frame_raw))
    finally:
        interactive.filedialog, interactive.messagebox = saved
    if not os.path.exists(path):
        raise RuntimeError("the raw frame export wrote no file")
    gif = clock.lap(_quiet(lambda: exports.gif_frame(viewer, later, 0.5)))[0]
    render = clock.lap(render_later)[0]
    return raw_export, raw_decode, gif, render


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small container")
    args = parser.parse_args()
    from xdisplay import display

    with tempfile.TemporaryDirectory() as folder, display():
        run(QUICK if args.quick else FULL, folder)


if __name__ == "__main__":
    main()
