"""The chunk cache prompt and the display settings dialog on a real Tk root: the prompt's text
and bounds, the limit it hands to an open multi-chunk dataset whose renders made readers
resident; the display dialog's modes, band boxes, starting bands, Apply (with its redraw) and
Cancel."""

import numpy as np
import pytest

from viewer_dialogs_cases import (Boxes, Calls, bare_viewer, button, encoded, is_modal_over,
                                  only_window, widgets, windows)
from klvrkit.viewer import interactive
from klvrkit.viewer.dialogs import cache_prompt_text

LINE = "[viewer] chunk reader LRU cache changed to {}; released {} resident model(s)\n"


@pytest.fixture
def prompt(monkeypatch):
    found = Boxes()
    monkeypatch.setattr(interactive, "simpledialog", found, raising=False)
    return found


# ---- chunk cache -----------------------------------------------------------------------------

@pytest.mark.parametrize("answer, limit, printed", [
    (5, 5, LINE.format(5, 0)), (1, 1, LINE.format(1, 0)), (256, 256, LINE.format(256, 0)),
    (None, 9, ""),
])
def test_nothing_open(tk_root, prompt, capsys, answer, limit, printed):
    prompt.answer = answer
    viewer = bare_viewer(tk_root)
    viewer.show_chunk_cache_dialog()
    assert prompt.calls == [("askinteger", ("Chunk Cache", cache_prompt_text(None)), {
        "parent": tk_root, "initialvalue": 9, "minvalue": 1, "maxvalue": 256})]
    assert "Currently resident: 0 model(s), estimated 0 MiB.\n\nLower" in prompt.calls[0][1][1]
    assert viewer.max_cached_chunk_readers == limit and capsys.readouterr().out == printed


@pytest.fixture
def opened(tk_root, tmp_path_factory):
    """A viewer over the tiled encode's four chunks, each made resident by a render."""
    import klvrkit
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    path = encoded(str(tmp_path_factory.mktemp("dialogs_info")))
    reader = MultiChunkReaderShim(klvrkit.open(path, mode="native_cpu"))
    _, H, W, _ = reader._ds.shape
    reader.render_decimated_window(None, 0, np.arange(H), np.arange(W))
    viewer = bare_viewer(tk_root, reader=reader, loaded_path=path, is_loaded=True)
    try:
        yield viewer
    finally:
        reader._ds.close()


def test_a_new_limit_releases_resident_models(opened, prompt, capsys):
    ds = opened.reader._ds
    info = ds.chunk_reader_cache_info()
    assert info["entries"] == 4
    prompt.answer = 1
    opened.show_chunk_cache_dialog()
    text = prompt.calls[0][1][1]
    assert f"Currently resident: 4 model(s), estimated " \
           f"{info['estimated_resident_bytes'] / 1048576:.1f} MiB.\n" in text
    assert capsys.readouterr().out == LINE.format(1, 3)
    assert opened.max_cached_chunk_readers == 1 and ds.chunk_reader_cache_info()["entries"] == 1
    prompt.answer = None  # the next prompt proposes the changed limit; cancel keeps it
    opened.show_chunk_cache_dialog()
    assert prompt.calls[1][2]["initialvalue"] == 1 and capsys.readouterr().out == ""
    assert ds.chunk_reader_cache_info()["entries"] == 1


def test_a_closed_dataset_behind_the_viewer(opened, prompt, capsys):
    opened.reader._ds.close()
    prompt.answer = 3
    opened.show_chunk_cache_dialog()
    assert prompt.calls[0][1][1] == cache_prompt_text(None)
    assert capsys.readouterr().out == LINE.format(3, 0) and opened.reader._ds.max_cached_readers == 3


def test_a_failing_dataset_shows_no_prompt(tk_root, prompt):
    class Broken:
        chunk_reader_cache_info = Calls(RuntimeError("cache gone"))
        set_max_cached_readers = Calls(0)

    viewer = bare_viewer(tk_root)
    viewer.reader._ds = Broken()
    with pytest.raises(RuntimeError, match="cache gone"):
        viewer.show_chunk_cache_dialog()
    assert prompt.calls == [] and viewer.max_cached_chunk_readers == 9
    assert Broken.set_max_cached_readers == []


# ---- display settings ------------------------------------------------------------------------

def _open_display(tk_root, **state):
    viewer = bare_viewer(tk_root, **state)
    viewer.show_display_settings_dialog()
    dialog = only_window(tk_root)
    return viewer, dialog, widgets(dialog, "TCombobox")


@pytest.mark.parametrize("C, starts", [
    (0, ["Band 1"] * 3), (1, ["Band 1"] * 3), (2, ["Band 1"] * 3),
    (3, ["Band 1", "Band 3", "Band 2"]), (7, ["Band 1", "Band 3", "Band 2"]),
])
def test_display_window(tk_root, C, starts):
    viewer, dialog, combos = _open_display(tk_root, C=C, bands_idx=[4, 5, 6])
    assert dialog.title() == "Display Settings" and is_modal_over(dialog, tk_root)
    heads = [w.cget("text") for w in widgets(dialog, "Label")]
    assert heads == ["Display Mode:", "RGB Bands:"]
    radios = widgets(dialog, "TRadiobutton")
    assert [(r.cget("text"), r.cget("value"), str(r.cget("variable"))) for r in radios] == [
        ("RGB", "RGB", str(viewer.display_mode)), ("NDVI", "NDVI", str(viewer.display_mode))]
    assert "selected" in radios[0].state()
    values = [f"Band {k}" for k in range(1, max(C, 1) + 1)]
    assert [list(c.cget("values")) for c in combos] == [values] * 3
    assert [c.get() for c in combos] == starts
    assert [(str(c.cget("state")), int(c.cget("width"))) for c in combos] == [("readonly", 12)] * 3
    assert [viewer.rgb_r_var.get(), viewer.rgb_g_var.get(), viewer.rgb_b_var.get()] == starts
    labels = [w for w in widgets(dialog, "TLabel")]
    assert [(w.cget("text"), int(w.grid_info()["column"])) for w in labels] == [
        ("R:", 0), ("G:", 2), ("B:", 4)]
    assert button(dialog, "Apply").winfo_x() < button(dialog, "Cancel").winfo_x()


@pytest.mark.parametrize("C, mode, picks, bands", [
    (5, "RGB", (3, 2, 1), [3, 2, 1]), (3, "RGB", (0, 2, 1), [0, 2, 1]), (2, "RGB", (1, 0, 0), [1]),
    (0, "RGB", (0, 0, 0), [0]), (4, "RGB", (0, 0, 0), [0, 0, 0]), (5, "NDVI", (3, 2, 1), [9, 9, 9]),
])
def test_apply_sets_the_bands_and_redraws(tk_root, C, mode, picks, bands):
    viewer, dialog, combos = _open_display(tk_root, C=C, bands_idx=[9, 9, 9])
    viewer.display_mode.set(mode)
    for combo, pick in zip(combos, picks):
        combo.current(pick)
    button(dialog, "Apply").invoke()
    assert viewer.bands_idx == bands and len(viewer.render_image_fast) == 1
    assert windows(tk_root) == []


def test_ndvi_then_cancel_keeps_the_mode_without_a_redraw(tk_root):
    viewer, dialog, combos = _open_display(tk_root, C=4, bands_idx=[0, 1, 2])
    first = viewer.rgb_r_var
    widgets(dialog, "TRadiobutton")[1].invoke()
    combos[0].current(3)
    button(dialog, "Cancel").invoke()
    assert viewer.display_mode.get() == "NDVI" and viewer.bands_idx == [0, 1, 2]
    assert viewer.render_image_fast == [] and windows(tk_root) == []
    viewer.show_display_settings_dialog()  # reopening: fixed starting bands, new variables
    assert [c.get() for c in widgets(only_window(tk_root), "TCombobox")] == [
        "Band 1", "Band 3", "Band 2"]
    assert viewer.rgb_r_var is not first


def test_a_failing_redraw_keeps_the_new_bands_and_the_dialog(tk_root, monkeypatch):
    viewer, dialog, combos = _open_display(tk_root, C=3, bands_idx=[0, 1, 2])
    viewer.render_image_fast = Calls(RuntimeError("decode failed"))
    errors = Calls()
    monkeypatch.setattr(tk_root, "report_callback_exception", errors)
    combos[1].current(0)
    button(dialog, "Apply").invoke()
    assert viewer.bands_idx == [0, 0, 1] and [str(e[0][1]) for e in errors] == ["decode failed"]
    assert windows(tk_root) == [dialog]
