"""The GIF export: its dialog (widgets, defaults, summary), the checks of its entries, the date
range, the frame loop through the viewer's renderer (skips, progress, scale, failures that put
the view back) and the file, read back with Pillow."""

import os
from datetime import timedelta

import pytest

from klvrkit.viewer import exports
from viewer_export_helpers import (START, StandInRenderer, boxes, dialog_of,  # noqa: F401
                                   fields, press, read_gif, state_viewer, stdout_lines)


@pytest.fixture
def gif_viewer(tk_root):
    v = state_viewer(tk_root, dates=[START + timedelta(days=d) for d in (0, 30, 30.2, 61, 92)],
                    C=5)
    v.bands_idx = [0, 3, 2]
    v.render_image_fast = StandInRenderer(v)
    return v


def test_dialog_widgets_and_defaults(gif_viewer):
    v = gif_viewer
    v.export_gif_animation()
    dialog = dialog_of(v)
    assert dialog.title() == "Export GIF Animation" and dialog.grab_current() is not None
    combos, entries, labels, buttons = fields(dialog)
    days = ["2021-03-01", "2021-03-31", "2021-03-31", "2021-05-01", "2021-06-01"]
    for combo in combos:
        assert list(combo.cget("values")) == days and str(combo.cget("state")) == "readonly"
    assert [c.get() for c in combos] == ["2021-03-01", "2021-06-01"]
    assert [e.get() for e in entries] == ["500", "0.5"]
    assert labels == ["Start Date:", "End Date:", "Frame Interval (ms):",
                      "Resolution Scale (0.1-1.0):", "Current Mode: RGB\nRGB Bands: [0, 3, 2]"]
    assert list(buttons) == ["Export", "Cancel"]
    buttons["Cancel"].invoke()
    assert dialog_of(v) is None and v.render_image_fast.drawn == []


@pytest.mark.parametrize("mode, crop, summary", [
    ("NDVI", (1, 2, 5, 6), "Current Mode: NDVI\nCrop Region: Active"),
    ("NDVI", None, "Current Mode: NDVI"),
    ("RGB", (1, 2, 5, 6), "Current Mode: RGB\nRGB Bands: [0, 3, 2]\nCrop Region: Active"),
])
def test_summary(gif_viewer, mode, crop, summary):
    gif_viewer.display_mode.set(mode)
    gif_viewer.cropped_region = crop
    gif_viewer.export_gif_animation()
    assert fields(dialog_of(gif_viewer))[2][-1] == summary


def test_reopening_shows_the_defaults_again(gif_viewer):
    gif_viewer.export_gif_animation()
    combos, entries, _, buttons = fields(dialog_of(gif_viewer))
    entries[0].insert(0, "9")
    combos[0].set("2021-05-01")
    buttons["Cancel"].invoke()
    gif_viewer.export_gif_animation()
    combos, entries, _, _ = fields(dialog_of(gif_viewer))
    assert [c.get() for c in combos] + [e.get() for e in entries] == [
        "2021-03-01", "2021-06-01", "500", "0.5"]


@pytest.mark.parametrize("loaded, dates, text", [
    (False, [], "No model loaded."),
    (False, [START], "No model loaded."),
    (True, [], "No time series data available."),
])
def test_nothing_to_animate_warns(tk_root, boxes, loaded, dates, text):
    v = state_viewer(tk_root, dates=dates, loaded=loaded)
    v.export_gif_animation()
    assert boxes.calls == [("showwarning", "Warning", text)] and dialog_of(v) is None


@pytest.mark.parametrize("interval, scale, text", [
    ("0", "0.5", exports.INTERVAL_TEXT),
    ("-5", "0.5", exports.INTERVAL_TEXT),
    ("12.5", "0.5", exports.INTERVAL_TEXT),
    ("abc", "0.5", exports.INTERVAL_TEXT),
    ("", "0.5", exports.INTERVAL_TEXT),
    ("0", "abc", exports.INTERVAL_TEXT),     # the interval is checked first
    ("250", "0.05", exports.SCALE_TEXT),
    ("250", "1.5", exports.SCALE_TEXT),
    ("250", "nan", exports.SCALE_TEXT),
    ("250", "abc", exports.SCALE_TEXT),
])
def test_bad_entries_keep_the_dialog_open(gif_viewer, boxes, interval, scale, text):
    gif_viewer.export_gif_animation()
    press(gif_viewer, "Export", interval=interval, scale=scale)
    assert boxes.calls == [("showerror", "Error", text)]
    assert dialog_of(gif_viewer) is not None and gif_viewer.render_image_fast.drawn == []


def test_start_after_end_closes_and_writes_nothing(gif_viewer, boxes):
    gif_viewer.export_gif_animation()
    press(gif_viewer, "Export", start="2021-06-01", end="2021-03-01")
    assert boxes.calls == [("showerror", "Error", exports.ORDER_TEXT)]
    assert dialog_of(gif_viewer) is None and gif_viewer.render_image_fast.drawn == []


def test_cancelled_save_renders_nothing(gif_viewer, boxes):
    before = (gif_viewer.current_dt, gif_viewer.bands_idx)
    gif_viewer.export_gif_animation()
    press(gif_viewer, "Export")
    (kind, options), = boxes.calls
    assert options == {"defaultextension": ".gif",
                       "initialfile": "KLVR_RGB_2021-03-01_2021-06-01.gif",
                       "filetypes": [("GIF", "*.gif")]}
    assert gif_viewer.render_image_fast.drawn == [] and dialog_of(gif_viewer) is None
    assert (gif_viewer.current_dt, gif_viewer.bands_idx) == before


@pytest.mark.parametrize("start, end, scale, frames, size", [
    ("2021-03-01", "2021-06-01", "0.5", [0, 1, 2, 3, 4], (20, 15)),
    ("2021-03-01", "2021-03-01", "1", [0], (40, 30)),
    # a shared day: as end it takes all its observations, as start all of them too
    ("2021-03-01", "2021-03-31", "0.29", [0, 1, 2], (11, 8)),
    ("2021-03-31", "2021-03-31", "1.0", [1, 2], (40, 30)),
])
def test_gif_file(gif_viewer, boxes, tmp_path, capsys, start, end, scale, frames, size):
    v = gif_viewer
    v.display_mode.set("NDVI")
    saved = (v.current_dt, v.bands_idx)
    boxes.save_path = str(tmp_path / "anim.gif")
    v.export_gif_animation()
    press(v, "Export", start=start, end=end, interval=" 250 ", scale=scale)
    sizes, durations, loop = read_gif(boxes.save_path)
    assert sizes == [size] * len(frames) and durations == [250] * len(frames) and loop == 0
    drawn = [v.obs_datetimes[i] for i in frames] + [saved[0]]
    assert [d[0] for d in v.render_image_fast.drawn] == drawn
    assert (v.current_dt, v.bands_idx, v.display_mode.get()) == (*saved, "NDVI")
    n = len(frames)
    assert stdout_lines(capsys) == [f"Generating GIF for {n} frames...", f"Progress: 1/{n}",
                                    *([f"Progress: 6/{n}"] if n > 5 else []),
                                    f"Saving GIF with {n} frames...",
                                    f"GIF saved to {boxes.save_path}"]
    assert boxes.of("showinfo") == [("showinfo", "Success", f"GIF saved to:\n{boxes.save_path}")]
    assert os.listdir(tmp_path) == ["anim.gif"]


def test_progress_every_fifth_frame_and_skipped_frames(tk_root, boxes, tmp_path, capsys):
    v = state_viewer(tk_root, dates=[START + timedelta(days=d) for d in range(14)])
    v.render_image_fast = StandInRenderer(v, blank={2, 12})
    boxes.save_path = str(tmp_path / "anim.gif")
    v.export_gif_animation()
    press(v, "Export", start="2021-03-02", end="2021-03-13", scale="1")
    lines = stdout_lines(capsys)
    assert lines == ["Generating GIF for 12 frames...", "Progress: 1/12",
                     "Skipping frame 2: no image rendered", "Progress: 6/12", "Progress: 11/12",
                     "Skipping frame 12: no image rendered", "Saving GIF with 10 frames...",
                     f"GIF saved to {boxes.save_path}"]
    assert read_gif(boxes.save_path)[0] == [(40, 30)] * 10


def test_no_frame_rendered_writes_nothing(gif_viewer, boxes, tmp_path):
    v = gif_viewer
    v.render_image_fast = StandInRenderer(v, blank=range(5))
    boxes.save_path = str(tmp_path / "anim.gif")
    v.export_gif_animation()
    press(v, "Export")
    assert boxes.calls[-1] == ("showwarning", "Warning", "No frames generated.")
    assert os.listdir(tmp_path) == [] and v.current_dt == START


@pytest.mark.parametrize("fail_at", [0, 3])
def test_failed_frame_puts_the_view_back(gif_viewer, boxes, tmp_path, capsys, fail_at):
    v = gif_viewer
    saved = (v.current_dt, v.display_mode.get(), v.bands_idx)
    v.render_image_fast = StandInRenderer(v, fail_at=fail_at)
    target = tmp_path / "anim.gif"
    target.write_bytes(b"old")
    boxes.save_path = str(target)
    v.export_gif_animation()
    press(v, "Export")
    assert boxes.calls[-1] == ("showerror", "Export Error", f"render of frame {fail_at} failed")
    assert (v.current_dt, v.display_mode.get(), v.bands_idx) == saved
    assert v.render_image_fast.drawn[-1] == saved and not exports.export_running(v)
    assert os.listdir(tmp_path) == ["anim.gif"] and target.read_bytes() == b"old"
    assert "Traceback" in capsys.readouterr().err


def test_settings_changed_between_frames_reach_later_frames_and_are_put_back(gif_viewer, boxes,
                                                                           tmp_path):
    v = gif_viewer
    renderer = v.render_image_fast
    v.root.update = lambda: v.display_mode.set("NDVI")    # the user changes the mode meanwhile
    boxes.save_path = str(tmp_path / "anim.gif")
    v.export_gif_animation()
    press(v, "Export")
    assert [d[1] for d in renderer.drawn] == ["RGB"] + ["NDVI"] * 4 + ["RGB"]
    assert v.display_mode.get() == "RGB"


def test_failed_write_keeps_the_old_file(gif_viewer, boxes, tmp_path, monkeypatch):
    from PIL import GifImagePlugin

    def broken(im, fp, filename, **kw):
        fp.write(b"GIF89a")
        raise OSError("disk full")

    monkeypatch.setitem(GifImagePlugin.Image.SAVE_ALL, "GIF", broken)
    target = tmp_path / "anim.gif"
    target.write_bytes(b"old")
    boxes.save_path = str(target)
    gif_viewer.export_gif_animation()
    press(gif_viewer, "Export")
    assert boxes.calls[-1] == ("showerror", "Export Error", "disk full")
    assert os.listdir(tmp_path) == ["anim.gif"] and target.read_bytes() == b"old"


@pytest.mark.parametrize("second", ["save_current_frame_raw", "save_time_series_raw",
                                    "save_current_view_as_tif", "export_gif_animation"])
def test_second_export_is_refused_while_frames_render(gif_viewer, boxes, tmp_path, second):
    v = gif_viewer
    v.root.update = lambda: getattr(v, second)()
    boxes.save_path = str(tmp_path / "anim.gif")
    v.export_gif_animation()
    press(v, "Export")
    assert boxes.of("showwarning") == [("showwarning", "Warning", exports.BUSY_TEXT)] * 5
    assert len(boxes.of("asksaveasfilename")) == 1 and boxes.of("askdirectory") == []
    assert len(read_gif(boxes.save_path)[0]) == 5
