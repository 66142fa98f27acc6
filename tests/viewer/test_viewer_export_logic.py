"""The exports' display-free rules: file names (a repeated date never loses a file), the GIF
entries, date range and frame sizes, region and view geotransforms, the
memory check and writing that never leaves a half-written target."""

import os
from datetime import datetime

import pytest
from rasterio.transform import Affine

from klvrkit.viewer import exports

D = datetime


@pytest.mark.parametrize("dates, names", [
    ([D(2024, 1, 5), D(2024, 1, 6)],
     ["KLVR_Raw_20240105_Full.tif", "KLVR_Raw_20240106_Full.tif"]),
    # two observations of one day: both keep their file, told apart by the time of day
    ([D(2024, 1, 5, 9, 0), D(2024, 1, 5, 14, 30, 5), D(2024, 1, 6)],
     ["KLVR_Raw_20240105_090000_Full.tif", "KLVR_Raw_20240105_143005_Full.tif",
      "KLVR_Raw_20240106_Full.tif"]),
    # one date-time twice: the frame index as well
    ([D(2024, 1, 5, 9), D(2024, 1, 5, 9), D(2024, 1, 5, 10)],
     ["KLVR_Raw_20240105_090000_0_Full.tif", "KLVR_Raw_20240105_090000_1_Full.tif",
      "KLVR_Raw_20240105_100000_Full.tif"]),
])
def test_series_names_are_distinct(dates, names):
    assert exports.series_file_names(dates, "Full") == names


@pytest.mark.parametrize("make, want", [
    (lambda: exports.raw_frame_name(D(2024, 1, 5, 23, 59), exports.region_tag(None)),
     "Raw_20240105_Full.tif"),
    (lambda: exports.series_file_names([D(2024, 1, 5)], exports.region_tag((1, 2, 3, 4)))[0],
     "KLVR_Raw_20240105_Crop.tif"),
    (lambda: exports.raw_frame_name(D(2024, 1, 5), exports.region_tag(())),
     "Raw_20240105_Full.tif"),
    (lambda: exports.view_default_name("RGB", D(2023, 1, 15, 8)), "KLVR_RGB_20230115.tif"),
    (lambda: exports.view_default_name("NDVI", D(2021, 3, 3)), "KLVR_NDVI_20210303.tif"),
    (lambda: exports.view_default_name("RGB", None), "output.tif"),
    (lambda: exports.gif_default_name("RGB", "2021-03-01", "2021-09-30"),
     "KLVR_RGB_2021-03-01_2021-09-30.gif"),
])
def test_names(make, want):
    assert make() == want


DAYS = ["2021-03-01", "2021-03-05", "2021-03-05", "2021-03-05", "2021-03-09"]


@pytest.mark.parametrize("start, end, want", [
    ("2021-03-01", "2021-03-09", (0, 4)),
    ("2021-03-01", "2021-03-01", (0, 0)),
    # a shared day: as start its first observation, as end its last
    ("2021-03-05", "2021-03-09", (1, 4)),
    ("2021-03-01", "2021-03-05", (0, 3)),
    ("2021-03-05", "2021-03-05", (1, 3)),
])
def test_gif_range(start, end, want):
    assert exports.gif_index_range(DAYS, start, end) == want


@pytest.mark.parametrize("start, end, text", [
    ("2021-03-09", "2021-03-01", exports.ORDER_TEXT),
    ("2021-03-02", "2021-03-09", exports.DATE_TEXT),
    ("2021-03-01", "", exports.DATE_TEXT),
])
def test_gif_range_refused(start, end, text):
    with pytest.raises(ValueError, match=text):
        exports.gif_index_range(DAYS, start, end)


@pytest.mark.parametrize("text, want", [(" 250 ", 250), ("1", 1), ("+40", 40)])
def test_interval_accepted(text, want):
    assert exports.parse_interval(text) == want


@pytest.mark.parametrize("text", ["0", "-5", "12.5", "abc", "", "1e3", "٣"])
def test_interval_refused(text):
    with pytest.raises(ValueError):
        exports.parse_interval(text)


@pytest.mark.parametrize("text, want", [("0.1", 0.1), ("1", 1.0), (" 0.5 ", 0.5)])
def test_scale_accepted(text, want):
    assert exports.parse_scale(text) == want


@pytest.mark.parametrize("text", ["0.05", "1.5", "abc", "nan", "", "inf"])
def test_scale_refused(text):
    with pytest.raises(ValueError):
        exports.parse_scale(text)


@pytest.mark.parametrize("size, scale, want", [
    ((100, 100), 0.29, (28, 28)),      # 28.999999999999996 truncated
    ((1599, 10), 0.5, (799, 5)),
    ((40, 30), 1.0, (40, 30)),
    ((5, 3), 0.1, (0, 0)),
])
def test_scaled_size(size, scale, want):
    assert exports.scaled_size(size, scale) == want


SRC = Affine(30.0, 0.0, 500.0, 0.0, -30.0, 900.0)
SKEW = Affine(2.0, 0.5, 10.0, 0.25, -3.0, 40.0)


@pytest.mark.parametrize("src, left, top, want", [
    (SKEW, 100, 50, (2.0, 0.5, 2 * 100 + 0.5 * 50 + 10, 0.25, -3.0, 0.25 * 100 - 3 * 50 + 40)),
    (SRC, 0, 0, tuple(SRC)[:6]),
])
def test_region_transform(src, left, top, want):
    got = exports.region_transform(src, left, top)
    assert isinstance(got, Affine) and tuple(got)[:6] == pytest.approx(want)


@pytest.mark.parametrize("extent, dims, want", [
    # picture and region match: the region's corner, the source pixel size
    ((10, 20, 60, 50), (50, 30), (30, 0, 800, 0, -30, 300)),
    ((0, 0, 50, 30), (50, 30), tuple(SRC)[:6]),
    # a decimated render of a wide crop: its pixels span 2000/1600 source pixels
    ((10, 20, 2010, 120), (1600, 100), (37.5, 0, 800, 0, -30, 300)),
    # a decimated whole frame
    ((0, 0, 3200, 1000), (1600, 1000), (60, 0, 500, 0, -30, 900)),
])
def test_view_transform(extent, dims, want):
    got = exports.view_transform(SRC, extent, dims)
    assert tuple(got)[:6] == pytest.approx(want)
    # the picture's far corner lands on the region's far corner
    left, top, right, bottom = extent
    assert got * dims == pytest.approx(SRC * (right, bottom))


@pytest.mark.parametrize("h, w, bands, available, refused", [
    (100, 100, 3, 10 ** 9, False),
    (100, 100, 3, None, False),
    (60000, 60000, 6, 8 << 30, True),
])
def test_window_memory(monkeypatch, h, w, bands, available, refused):
    monkeypatch.setattr(exports, "available_memory", lambda: available)
    if refused:
        with pytest.raises(MemoryError, match=f"{w} x {h} window"):
            exports.check_window_memory(h, w, bands)
    else:
        exports.check_window_memory(h, w, bands)


def test_replacing_keeps_the_target_on_failure(tmp_path):
    target = tmp_path / "a.tif"
    target.write_bytes(b"old")
    with pytest.raises(OSError):
        with exports.replacing(str(target)) as tmp:
            # the path opens the one temporary file beside the target
            beside = [name for name in os.listdir(tmp_path) if name != "a.tif"]
            assert len(beside) == 1
            assert os.path.samestat(os.stat(tmp), os.stat(tmp_path / beside[0]))
            with open(tmp, "wb") as f:
                f.write(b"half")
            raise OSError("disk full")
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["a.tif"]
    with exports.replacing(str(target)) as tmp:
        with open(tmp, "wb") as f:
            f.write(b"new")
    assert target.read_bytes() == b"new" and os.listdir(tmp_path) == ["a.tif"]


class _Viewer:
    pass


def test_guard_refuses_only_while_an_export_runs(monkeypatch):
    warnings = []
    monkeypatch.setattr(exports, "dialogs", lambda v: (type("M", (), {
        "showwarning": staticmethod(lambda t, m: warnings.append((t, m)))}), None))
    v = _Viewer()
    assert exports.refuse_during_export(v) is False
    with pytest.raises(RuntimeError):
        with exports.running_export(v):
            assert exports.refuse_during_export(v) is True
            raise RuntimeError("boom")
    assert exports.refuse_during_export(v) is False
    assert warnings == [("Warning", exports.BUSY_TEXT)]
