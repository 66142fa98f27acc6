"""The time bar: the slider's 10-second rule and date label, clicks on the slider, the step
buttons, and the handlers that force a redraw, under pinned time zones."""

from datetime import datetime
from types import SimpleNamespace

import pytest

from klvrkit.viewer.shellrules import step_index

ZONES = ["UTC", "Europe/Berlin", "America/New_York"]
OBS = ["2021-03-27 00:00:00", "2021-03-28 03:00:00", "2021-07-01 00:30:00",
       "2021-07-01 23:59:59.250000"]


@pytest.fixture(params=ZONES)
def opened(request, viewer, renders, fake_open, pinned_tz):
    """The viewer with a stand-in container of four observations (one across the spring
    clock change, two on one summer day) open, in each pinned zone."""
    pinned_tz(request.param)
    fake_open.timestamps = list(OBS)
    viewer.load_model("cube.klvr")
    renders.clear()
    return viewer


def obs_ts(i):
    return datetime.fromisoformat(OBS[i]).timestamp()


def label(v):
    return v.time_label.cget("text"), str(v.time_label.cget("fg"))


def test_first_observation_drawn_at_open(opened):
    assert opened.current_dt == datetime(2021, 3, 27)
    assert label(opened) == ("Date: 2021-03-27", "blue")
    assert opened.time_slider.get() == obs_ts(0)


@pytest.mark.parametrize("offset, drawn", [(9.99, False), (-9.99, False), (0.0, False),
                                           (10.0, True), (-10.0, True), (86400.0, True)])
@pytest.mark.parametrize("as_text", [False, True])
def test_ten_second_rule(opened, renders, offset, drawn, as_text):
    start = opened.last_rendered_ts
    value = start + offset
    opened.on_slider_change(repr(value) if as_text else value)
    assert len(renders) == int(drawn)
    assert opened.last_rendered_ts == (value if drawn else start)
    if drawn:
        assert renders[0]["current_dt"] == datetime.fromtimestamp(value)


@pytest.mark.parametrize("when, text, colour", [
    ("2021-07-01 12:00:00", "Date: 2021-07-01", "blue"),
    ("2021-07-01 23:59:59", "Date: 2021-07-01", "blue"),
    ("2021-06-30 23:59:59", "Date: 2021-06-30", "black"),
    ("2021-03-28 12:00:00", "Date: 2021-03-28", "blue"),
    ("2021-05-01 00:00:00", "Date: 2021-05-01", "black"),
])
def test_label_colour_by_observation_day(opened, renders, when, text, colour):
    opened.time_slider.set(datetime.fromisoformat(when).timestamp())
    assert label(opened) == (text, colour)
    assert renders[-1]["current_dt"] == datetime.fromisoformat(when)


def test_observation_round_trips_through_the_slider(opened):
    for i, text in enumerate(OBS):
        opened.last_rendered_ts = -1.0
        opened.time_slider.set(obs_ts(i))
        assert opened.current_dt == datetime.fromisoformat(text)


def test_bad_value_changes_nothing(opened, renders):
    before = opened.last_rendered_ts
    with pytest.raises(ValueError):
        opened.on_slider_change("soon")
    assert opened.last_rendered_ts == before and renders == []


def test_render_failure_propagates_after_the_time_is_recorded(opened):
    def broken():
        raise RuntimeError("decode failed")

    opened.render_image_fast = broken
    target = obs_ts(2)
    with pytest.raises(RuntimeError, match="decode failed"):
        opened.on_slider_change(target)
    assert opened.last_rendered_ts == target
    opened.render_image_fast = lambda: pytest.fail("skipped value rendered")
    opened.on_slider_change(target + 5)


# ---- clicks on the slider ----------------------------------------------------------------

@pytest.mark.parametrize("fraction_of_width, expected_fraction", [
    (0.0, 0.0), (-0.3, 0.0), (0.5, 0.5), (0.25, 0.25), (1.0, 1.0), (1.7, 1.0)])
def test_click_sets_the_clicked_position(opened, fraction_of_width, expected_fraction):
    opened.root.update()
    width = opened.time_slider.winfo_width()
    lo, hi = obs_ts(0), obs_ts(3)
    opened.jump_to_click_slider(SimpleNamespace(x=width * fraction_of_width))
    assert opened.time_slider.get() == pytest.approx(lo + (hi - lo) * expected_fraction)


def test_click_on_an_unlaid_slider_changes_nothing(opened, monkeypatch, renders):
    monkeypatch.setattr(opened.time_slider, "winfo_width", lambda: 0)
    before = opened.time_slider.get()
    opened.jump_to_click_slider(SimpleNamespace(x=50))
    assert opened.time_slider.get() == before and renders == []


def test_real_click_jumps_then_the_scale_handles_the_press(opened, renders):
    opened.root.update()
    renders.clear()
    width = opened.time_slider.winfo_width()
    seen = []
    real = opened.on_slider_change
    opened.on_slider_change = lambda v: (seen.append(float(v)), real(v))[1]
    opened.time_slider.event_generate("<Button-1>", x=width // 2, y=5)
    opened.time_slider.event_generate("<ButtonRelease-1>", x=width // 2, y=5)
    opened.root.update()
    lo, hi = obs_ts(0), obs_ts(3)
    assert seen[0] == pytest.approx(lo + (hi - lo) * (width // 2) / width)
    assert renders[0]["current_dt"] == datetime.fromtimestamp(seen[0])


# ---- step buttons ------------------------------------------------------------------------

@pytest.mark.parametrize("times, current, step, expected", [
    ([0, 100, 200, 300], 0, -1, 0),
    ([0, 100, 200, 300], 0, 1, 1),
    ([0, 100, 200, 300], 160, 1, 3),
    ([0, 100, 200, 300], 160, -1, 1),
    ([0, 100, 200, 300], 260, 1, 3),
    ([0, 100, 200, 300], 300, 1, 3),
    ([0, 100, 200, 300], 150, 1, 2),      # a tie goes to the lower index
    ([0, 100, 200, 300], -50, 3, 3),
    ([500], 0, 1, 0),
    ([300, 0, 200], 10, 1, 2),            # stored order, not time order
])
def test_step_index(times, current, step, expected):
    assert step_index(times, current, step) == expected


def test_step_index_needs_observations():
    with pytest.raises(ValueError, match="at least one"):
        step_index([], 0.0, 1)


def step_button(v, text):
    from tkinter import ttk

    from viewer_shell_harness import all_widgets

    (button,) = [w for w in all_widgets(v.root)
                 if isinstance(w, ttk.Button) and w.cget("text") == text]
    return button


@pytest.mark.parametrize("start, button, target, line", [
    (0, "Next Obs >", 1, "Jump to Frame 2/4: 2021-03-28 03:00:00"),
    (2, "< Prev Obs", 1, "Jump to Frame 2/4: 2021-03-28 03:00:00"),
    (2, "Next Obs >", 3, "Jump to Frame 4/4: 2021-07-01 23:59:59.250000"),
    (0, "< Prev Obs", None, None),
    (3, "Next Obs >", None, None),
])
def test_step_buttons(opened, renders, capsys, start, button, target, line):
    opened.last_rendered_ts = -1.0
    opened.time_slider.set(obs_ts(start))
    renders.clear()
    capsys.readouterr()
    step_button(opened, button).invoke()
    out = capsys.readouterr().out.splitlines()
    if target is None:
        assert out == [] and renders == [] and opened.time_slider.get() == obs_ts(start)
    else:
        assert out == [line] and opened.time_slider.get() == obs_ts(target)
        assert [r["current_dt"] for r in renders] == [datetime.fromisoformat(OBS[target])]


def test_step_from_between_observations(opened, renders, capsys):
    # nearer to observation 2 than to 1: "Next" goes to 3, "Prev" to 1
    between = obs_ts(1) + 0.75 * (obs_ts(2) - obs_ts(1))
    opened.time_slider.set(between)
    opened.step_time(1)
    assert opened.time_slider.get() == obs_ts(3)
    opened.time_slider.set(between)
    opened.step_time(-1)
    assert opened.time_slider.get() == obs_ts(1)


def test_step_within_ten_seconds_moves_without_a_render(opened, renders, capsys):
    opened.time_slider.set(obs_ts(1))
    # the last render was 3 s from the next observation (a render that failed there, say)
    opened.last_rendered_ts = obs_ts(2) + 3
    renders.clear()
    capsys.readouterr()
    opened.step_time(1)
    assert capsys.readouterr().out.splitlines() == ["Jump to Frame 3/4: 2021-07-01 00:30:00"]
    assert renders == [] and opened.time_slider.get() == obs_ts(2)
    assert label(opened) == ("Date: 2021-03-28", "blue")


@pytest.mark.parametrize("away, lines", [(0, []),
                                          (3600, ["Jump to Frame 1/1: 2021-05-05 00:00:00"])])
def test_step_with_one_observation(viewer, renders, fake_open, capsys, away, lines):
    fake_open.timestamps = ["2021-05-05"]
    viewer.load_model("one.klvr")
    only = datetime(2021, 5, 5).timestamp()
    viewer.time_slider.configure(from_=only - 3600, to=only + 3600)
    viewer.time_slider.set(only + away)
    capsys.readouterr()
    for step in (1, -1):
        viewer.step_time(step)
        assert viewer.time_slider.get() == only
    assert capsys.readouterr().out.splitlines() == lines


def test_step_with_nothing_open(viewer, renders, capsys):
    for step in (-1, 1):
        viewer.step_time(step)
    assert capsys.readouterr().out == "" and viewer.time_slider.get() == 0.0


# ---- forced redraws ----------------------------------------------------------------------

def forced(v, renders, action):
    v.global_vmin, v.global_vmax = 0.2, 0.8
    renders.clear()
    action()
    assert v.last_rendered_ts == v.time_slider.get()
    assert [(r["global_vmin"], r["global_vmax"]) for r in renders] == [(None, None)]
    assert renders[0]["current_dt"] == v.current_dt


def test_stretch_change_redraws_the_same_position(opened, renders):
    position = opened.time_slider.get()
    opened._stretch_combo.set("Linear 5%")
    forced(opened, renders,
           lambda: opened._stretch_combo.event_generate("<<ComboboxSelected>>"))
    assert renders[0]["stretch_mode"] == "Linear 5%" and opened.time_slider.get() == position


@pytest.mark.parametrize("choice, mode", [("NDVI", "NDVI"), ("RGB", "RGB"), ("Other", "RGB")])
def test_display_choice_redraws(opened, renders, choice, mode):
    opened._disp_combo.set(choice)
    forced(opened, renders, lambda: opened._disp_combo.event_generate("<<ComboboxSelected>>"))
    assert renders[0]["display_mode"] == mode


def test_mask_switch_redraws_every_flip(opened, renders):
    from viewer_shell_harness import entry_index, menu_at

    menu = menu_at(opened, "Option", "Display")
    has_mask = opened.has_mask
    forced(opened, renders, lambda: menu.invoke(entry_index(menu, "Apply Mask")))
    assert renders[0]["apply_mask"] is False
    forced(opened, renders, lambda: menu.invoke(entry_index(menu, "Apply Mask")))
    assert renders[0]["apply_mask"] is True and opened.has_mask == has_mask


def test_resize_redraws_every_time(opened, renders):
    opened.root.update()
    renders.clear()
    for size in (300, 301, 302):
        opened.main_canvas.event_generate("<Configure>", width=size, height=200)
    assert len(renders) == 3


def test_resize_before_the_first_frame(viewer, renders):
    viewer.is_loaded = True
    viewer.on_window_resize(None)
    assert renders == []
