"""Containers for the dialog tests, written by the project: a tiled encode (2 x 2 chunks with
residual tracks, so its "metrics.json" has a pre-residual section) and copies of it without the
sidecar or with the sidecar replaced; and a bare viewer for tests that need no main window."""

from __future__ import annotations

import io
import os
import sys
from contextlib import redirect_stdout
from unittest import mock

from viewer_shell_harness import Calls  # noqa: F401  (the dialog tests import it from here)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tiled"))

SMALL = {
    "xy_hash_size": 8, "xy_base_resolution": 4, "xy_n_levels": 2, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
    "epochs": 1, "lr": 0.01, "batch_size": 1024, "train_mode": "native_cpu",
    "early_stop": False,
}
SHAPE = (3, 16, 16, 2)
_built: dict[str, str] = {}


def encoded(folder) -> str:
    """The tiled encoder's container of a small smooth cube (built once per session)."""
    if "encoded" in _built:
        return _built["encoded"]
    from readback import dates_for, smooth_cube, write_geotiff_folder

    from klvrkit.encoder import _fitloop
    from klvrkit.tiled.encoder import encode_tiled

    cube = smooth_cube(*SHAPE, seed=3)
    tifs = write_geotiff_folder(os.path.join(folder, "tifs"), cube, dates_for(SHAPE[0]))
    with redirect_stdout(io.StringIO()), mock.patch.object(_fitloop, "_SMALL_DATA_TARGET_STEPS",
                                                           40):
        out = encode_tiled(tifs, os.path.join(folder, "cube.klvr"), xy_tile_size=8, overlap=1,
                           params_override=SMALL, save_residuals=True, residual_threshold=0.02,
                           bake_preview=False)
    _built["encoded"] = str(out)
    return str(out)


def rewritten(src, dst, sidecars) -> str:
    """A copy of container `src` whose sidecars are `sidecars` (a name-to-bytes map)."""
    from klvrkit.format.container import Container, write_container

    with Container.open(src) as c:
        blobs = [(e.file, c.read_chunk(e.file)) for e in c.manifest.chunks]
        write_container(dst, c.meta, c.manifest, blobs, sidecars=sidecars)
    return str(dst)


class Boxes:
    """Stands in for the message box and integer prompt modules: each call recorded as
    (kind, args, kwargs); `askinteger` answers `answer`."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def _record(self, kind):
        def call(*args, **kwargs):
            self.calls.append((kind, args, kwargs))
            return self.answer if kind == "askinteger" else "ok"
        return call

    def __getattr__(self, kind):
        if kind.startswith(("show", "ask")):
            return self._record(kind)
        raise AttributeError(kind)


def bare_viewer(root, **state):
    """A viewer holding only the state the dialogs read and write, on `root` (no main window):
    nothing open, mode "native_cpu", display "RGB", a recorder as its redraw."""
    import tkinter as tk

    from klvrkit.viewer.interactive import KLVRInteractiveViewer

    viewer = KLVRInteractiveViewer.__new__(KLVRInteractiveViewer)
    viewer.root = root
    viewer.mode_var = tk.StringVar(root, "native_cpu")
    viewer.display_mode = tk.StringVar(root, "RGB")
    viewer.is_loaded, viewer.C, viewer.bands_idx = False, 0, None
    viewer.max_cached_chunk_readers = 9
    viewer.loaded_path = None
    viewer.reader = type("KLVRReader", (), {"model": None})()
    viewer.render_image_fast = Calls()
    for name, value in state.items():
        setattr(viewer, name, value)
    return viewer


def windows(root) -> list:
    """The dialog windows open over `root`."""
    import tkinter as tk

    return [w for w in root.winfo_children() if isinstance(w, tk.Toplevel) and w.winfo_exists()]


def only_window(root):
    found = windows(root)
    assert len(found) == 1, found
    root.update_idletasks()
    return found[0]


def widgets(parent, kind=None) -> list:
    """Every widget under `parent` in creation order, of Tk class `kind` when given."""
    out = []
    for child in parent.winfo_children():
        out.append(child)
        out += widgets(child)
    return [w for w in out if kind is None or w.winfo_class() == kind]


def button(parent, text):
    return next(b for b in widgets(parent, "TButton") if b.cget("text") == text)


def tree_rows(tree) -> list[tuple]:
    """The table's cells as texts, row by row."""
    cols = tree.cget("columns")
    return [tuple(tree.set(item, c) for c in cols) for item in tree.get_children("")]


def column(tree, key) -> dict:
    """Heading text and width, minimum width, anchor and stretch of a table column."""
    info = tree.column(key)
    return {"heading": tree.heading(key, "text"), "width": info["width"],
            "minwidth": info["minwidth"], "anchor": str(info["anchor"]),
            "stretch": bool(int(info["stretch"]))}


def is_modal_over(dialog, root) -> bool:
    """Transient for `root` and holding the input grab."""
    return str(dialog.wm_transient()) == str(root) and dialog.grab_status() == "local"
