import json
import math
import os
import sys
import types
from datetime import date, datetime, timedelta, timezone
from pathlib import Path

import numpy as np
import pytest

from klvrkit.encoder.framefolder import convert_tif_folder_to_npy
from klvrkit.encoder.scanlet import ProbeResult
from klvrkit.encoder.sources import (
    DataSource,
    DualVarMultibandSource,
    FolderSeriesSource,
    MultibandTimeSource,
    NpySeriesSource,
    SingleImageSource,
    _inclusive_end,
    _parse_layout_datetime,
    _read_meta,
    _year_from_name,
    open_source,
    source_to_probe,
)


# ---------------------------------------------------------------- base interface


class _Toy(DataSource):
    def __init__(self):
        self.T, self.H, self.W, self.C, self.dtype = 3, 10, 20, 2, "int16"

    def read_window(self, t, r0, r1, c0, c1):
        return np.full((r1 - r0, c1 - c0, self.C), t, dtype=np.float32)


def test_base_defaults_and_text_form():
    base = DataSource()
    assert repr(base) == "DataSource(T=0, H=0, W=0, C=0, dtype=float32)"
    assert repr(_Toy()) == "_Toy(T=3, H=10, W=20, C=2, dtype=int16)"
    for attr in ("crs", "transform", "nodata", "dates", "sensor_ids", "band_names", "scales",
                 "sensors"):
        assert getattr(base, attr) is None
    assert base.keep_channel_nan is False and base.name == "source"
    with pytest.raises(NotImplementedError):
        base.read_window(0, 0, 1, 0, 1)
    with pytest.raises(TypeError):
        base.read_window("0", 0, 1, 0, 1)
    with pytest.raises(TypeError):
        base.read_full("1")


def test_read_full_truncates_index():
    toy = _Toy()
    assert toy.read_full(2.9).shape == (10, 20, 2) and toy.read_full(2.9)[0, 0, 0] == 2


def test_handle_cache(gen, tmp_path):
    paths = [gen.write_tif(tmp_path / f"{i}.tif", gen.frame_data(i)) for i in range(3)]
    src = _Toy()
    src.close()  # nothing opened yet
    assert src._handles == {}
    h = src._ds(paths[0])
    assert src._ds(str(paths[0])) is h and len(src._handles) == 1
    src._ds(paths[1])

    class Boom:
        def close(self):
            raise RuntimeError("close failed")

    src._handles["boom"] = Boom()
    src.close()
    assert h.closed and src._handles == {}
    src.close()
    assert not src._ds(paths[0]).closed
    with pytest.raises(Exception):
        src._ds(tmp_path / "missing.tif")
    assert list(src._handles) == [str(paths[0])]
    src.close()


def test_handle_cache_is_bounded(gen, tmp_path, monkeypatch):
    paths = [gen.write_tif(tmp_path / f"{i}.tif", gen.frame_data(i)) for i in range(4)]
    src = _Toy()
    src.max_open_handles = 2
    first = src._ds(paths[0])
    src._ds(paths[1])
    src._ds(paths[0])  # most recently used again
    src._ds(paths[2])  # evicts paths[1]
    assert list(src._handles) == [str(paths[0]), str(paths[2])]
    assert not first.closed
    src.close()
    assert first.closed


# ---------------------------------------------------------------- GeoTIFF sources


def test_read_meta(gen, tmp_path):
    f = gen.write_tif(tmp_path / "a.tif", gen.frame_data(1, dtype="uint16"), nodata=0)
    assert _read_meta(f) == (6, 5, 2, "uint16", "EPSG:32650",
                             [30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0], 0.0)
    g = gen.write_tif(tmp_path / "b.tif", gen.frame_data(1), crs=None)
    assert _read_meta(g)[4] is None and _read_meta(g)[6] is None


def test_single_image_source(gen, tmp_path):
    data = gen.frame_data(3, bands=3, h=12, w=20, dtype="uint16")
    f = gen.write_tif(tmp_path / "a.tif", data, nodata=0)
    src = SingleImageSource(f)
    assert (src.T, src.H, src.W, src.C, src.dtype, src.name) == (1, 12, 20, 3, "uint16", "single")
    assert src.dates is None and src.nodata == 0.0
    w = src.read_window(5, 2, 5, 10, 14)
    assert w.dtype == np.float32 and w.shape == (3, 4, 3)
    np.testing.assert_array_equal(w, data[:, 2:5, 10:14].transpose(1, 2, 0))
    # the one image answers every frame index, negative ones too
    for t in (0, -1, -7):
        np.testing.assert_array_equal(src.read_window(t, 2, 5, 10, 14), w)
    assert src.read_window(0, 3, 3, 0, 4).shape == (0, 4, 3)
    with pytest.raises(TypeError, match="^t must be a number"):
        src.read_window("0", 0, 1, 0, 1)
    assert "_handles" not in vars(src) or not src._handles
    d = [datetime(2020, 1, 1)]
    assert SingleImageSource(f, dates=d).dates is d
    with pytest.raises(TypeError, match="'dates'"):
        SingleImageSource(f, dates=(datetime(2020, 1, 1),))


def test_folder_series_source(gen, tmp_path):
    files = [gen.write_tif(tmp_path / f"{i}.tif", gen.frame_data(i)) for i in range(3)]
    dates = [datetime(2020, 1, 1)]
    src = FolderSeriesSource(files, dates, 6, 5, 2, "int16", None, [1, 0, 0, 0, -1, 0])
    files.append("extra.tif")
    dates.append(None)
    assert src.T == 3 and len(src.files) == 3 and src.dates == [datetime(2020, 1, 1)]
    assert src.nodata is None and src.name == "folder"
    np.testing.assert_array_equal(src.read_full(2), gen.frame_data(2).transpose(1, 2, 0))
    for t in (3, -1):
        with pytest.raises(IndexError):
            src.read_window(t, 0, 1, 0, 1)
    with pytest.raises(TypeError, match="'files'"):
        FolderSeriesSource(None, [], 1, 1, 1, "u1", None, None)
    with pytest.raises(TypeError, match="'dates'"):
        FolderSeriesSource([], None, 1, 1, 1, "u1", None, None)


def test_multiband_time_source(gen, tmp_path):
    data = gen.frame_data(4, bands=5, h=8, w=7, dtype="int16")
    f = gen.write_tif(tmp_path / "stack.tif", data, nodata=-9999)
    src = MultibandTimeSource(str(f))
    assert (src.T, src.C, src.name, src.dates) == (5, 1, "multiband_time", None)
    np.testing.assert_array_equal(src.read_window(0, 1, 4, 2, 6)[..., 0], data[0, 1:4, 2:6])
    np.testing.assert_array_equal(src.read_full(4)[..., 0], data[4])
    assert list(src._handles) == [str(f)]
    handle = src._handles[str(f)]
    src.close()
    assert handle.closed
    assert src.read_full(1).shape == (8, 7, 1)
    for t in (5, -1):
        with pytest.raises(IndexError):
            src.read_window(t, 0, 1, 0, 1)
    src.close()
    with pytest.raises(TypeError, match="'dates'"):
        MultibandTimeSource(f, dates="2020-01-01")


def test_destruction_swallows_close_errors(gen, tmp_path, capsys):
    src = _Toy()

    def bad_close():
        raise RuntimeError("nope")

    src.close = bad_close
    del src
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------- dual-variable source


@pytest.mark.parametrize(
    "name, year",
    [
        ("LAI_2003.tif", 2003),
        ("n042e117.2015.tif", 2015),
        ("/data/2001/LAI_2004_v2.tif", 2004),
        ("A2003.tif", None),
        ("LAI_1999.tif", None),
        ("2019-06-01.tif", None),
        ("S2_20190601.tif", None),
        ("x_٢٠٢٠.tif", None),
    ],
)
def test_year_from_name(name, year):
    assert _year_from_name(name) == year


def test_year_from_name_type():
    with pytest.raises(TypeError, match="'name'"):
        _year_from_name(Path("LAI_2003.tif"))


def _year_file(gen, folder, name, value, *, bands=3, nodata=None):
    data = np.stack([np.full((4, 5), value + b, dtype="int16") for b in range(bands)])
    return gen.write_tif(folder / name, data, nodata=nodata)


def _dual_layout(**kw):
    layout = {
        "variables": [{"subdir": "LAI", "scale": 0.1, "name": "LAI"},
                      {"subdir": "FPAR", "scale": "0.004"}],
        "bands_per_file": 3,
        "step_days": 8,
        "extra_key": "ignored",
    }
    layout.update(kw)
    return layout


def test_dual_var_construction_and_read(gen, tmp_path):
    for y in range(2001, 2006):
        _year_file(gen, tmp_path / "LAI", f"LAI_{y}.tif", 100 * (y - 2000), nodata=-9999)
    for y in range(2003, 2008):
        _year_file(gen, tmp_path / "FPAR", f"FPAR_{y}.tif", 10 * (y - 2000), nodata=13)
    (tmp_path / "LAI" / "undated.tif").write_bytes(b"not read")
    src = DualVarMultibandSource(tmp_path, _dual_layout())
    assert src.years == [2003, 2004, 2005] and sorted(src._files[0]) == list(range(2001, 2006))
    assert (src.T, src.C, src.H, src.W, src.name) == (9, 2, 4, 5, "dual_var_multiband")
    assert src.scales == [0.1, 0.004] and src.nodata == -9999 and src.band_names is None
    assert src.dates[:4] == [datetime(2003, 1, 1), datetime(2003, 1, 9), datetime(2003, 1, 17),
                             datetime(2004, 1, 1)]
    w = src.read_window(4, 0, 4, 0, 5)  # second year, band 2
    np.testing.assert_array_equal(w[..., 0], np.float32(401) * np.float32(0.1))
    np.testing.assert_array_equal(w[..., 1], np.float32(41) * np.float32(0.004))
    w3 = src.read_window(0, 0, 4, 0, 5)  # FPAR 2003 band 1 holds 30 + 0
    assert not np.isnan(w3).any()
    assert src.read_window(1, 2, 2, 0, 5).shape == (0, 5, 2)
    assert len(src._handles) == 4
    src.close()
    assert src._handles == {}
    for t in (9, -1):
        with pytest.raises(IndexError):
            src.read_window(t, 0, 1, 0, 1)


def test_dual_var_nodata_per_file(gen, tmp_path):
    a = np.full((1, 2, 2), 5, dtype="int16")
    a[0, 0, 0] = -9999
    b = np.full((1, 2, 2), 7, dtype="int16")
    b[0, 1, 1] = 255
    b[0, 0, 0] = -9999
    gen.write_tif(tmp_path / "A" / "a_2010.tif", a, nodata=-9999)
    gen.write_tif(tmp_path / "B" / "b_2010.tif", b, nodata=255)
    gen.write_tif(tmp_path / "C" / "c_2010.tif", b)
    layout = {"variables": [{"subdir": "A"}, {"subdir": "B", "scale": 2}, {"subdir": "C"}]}
    w = DualVarMultibandSource(tmp_path, layout).read_full(0)
    assert np.isnan(w[0, 0, 0]) and w[1, 1, 0] == 5
    assert np.isnan(w[1, 1, 1]) and w[0, 0, 1] == -19998 and w[0, 1, 1] == 14
    assert not np.isnan(w[..., 2]).any()


@pytest.mark.parametrize("folder_name", ["run[1]", "a*b", "what?", "[x]"])
def test_dual_var_folder_names_are_literal(gen, tmp_path, folder_name):
    root = tmp_path / folder_name
    _year_file(gen, root / "LAI", "LAI_2010.tif", 1, bands=1)
    # a sibling the wildcard reading of the name would also match
    _year_file(gen, tmp_path / "decoy" / "LAI", "LAI_2011.tif", 1, bands=1)
    src = DualVarMultibandSource(root, {"variables": [{"subdir": "LAI"}]})
    assert src.years == [2010] and src._files[0][2010].parent == root / "LAI"


def test_dual_var_same_year_choice_is_sorted(gen, tmp_path):
    for name in ("b_2010.tif", "a_2010.tif", "c_2010.tif"):
        _year_file(gen, tmp_path / "V", name, 1, bands=1)
    src = DualVarMultibandSource(tmp_path, {"variables": [{"subdir": "V"}]})
    assert src._files[0][2010].name == "c_2010.tif"


def test_dual_var_errors(gen, tmp_path):
    _year_file(gen, tmp_path / "A", "a_2001.tif", 1, bands=1)
    _year_file(gen, tmp_path / "B", "b_2002.tif", 1, bands=1)
    (tmp_path / "E").mkdir()
    (tmp_path / "E" / ".hidden_2003.tif").write_bytes(b"")
    (tmp_path / "E" / "x_2003.TIF").write_bytes(b"")
    cases = [
        ({"variables": [{"subdir": "A"}, {"subdir": "B"}]}, FileNotFoundError,
         "no common years across variables"),
        ({"variables": [{"subdir": "A"}, {"subdir": "E"}]}, FileNotFoundError,
         f"no dated .tif under {tmp_path / 'E' / '*.tif'}"),
        ({"variables": [{"subdir": "A"}, {"subdir": "missing"}]}, FileNotFoundError,
         f"no dated .tif under {tmp_path / 'missing' / '*.tif'}"),
        ({"variables": []}, TypeError, None),
        ({}, KeyError, "variables"),
        ({"variables": [{"scale": 1}]}, KeyError, "subdir"),
        ({"variables": [{"subdir": "A"}], "bands_per_file": "x"}, ValueError, None),
    ]
    for layout, err, text in cases:
        with pytest.raises(err) as exc:
            DualVarMultibandSource(tmp_path, layout)
        if text is not None:
            assert text in str(exc.value)
    with pytest.raises(TypeError, match="'layout'"):
        DualVarMultibandSource(tmp_path, None)
    src = DualVarMultibandSource(tmp_path, {"variables": [{"subdir": "A"}], "bands_per_file": 0})
    assert src.T == 0 and src.dates == []


# ---------------------------------------------------------------- NPY source


@pytest.fixture
def npy_dir(gen, tmp_path):
    src = tmp_path / "tifs"
    for i in range(3):
        gen.write_tif(src / f"f{i}_2021030{i + 1}.tif", gen.frame_data(i, dtype="uint16"),
                      nodata=65535)
    out = tmp_path / "npy"
    convert_tif_folder_to_npy(src, out)
    return out


def _edit_meta(folder, **changes):
    path = folder / "metadata.json"
    doc = json.loads(path.read_text())
    for k, v in changes.items():
        if v is ...:
            doc.pop(k, None)
        else:
            doc[k] = v
    path.write_text(json.dumps(doc))
    return doc


def test_npy_source_reads_converter_output(gen, npy_dir):
    src = NpySeriesSource(npy_dir)
    assert (src.T, src.H, src.W, src.C, src.dtype, src.name) == (3, 6, 5, 2, "uint16", "npy")
    assert src.crs == "EPSG:32650" and src.nodata == 65535.0 and src.band_names == ["B1", "B2"]
    assert src.dates == [datetime(2021, 3, d, 10, 30) for d in (1, 2, 3)]
    assert all(f.parent == npy_dir.resolve() for f in src.files)
    w = src.read_window(1, 2, 5, 1, 4)
    assert w.dtype == np.float32 and w.shape == (3, 3, 2)
    np.testing.assert_array_equal(w, gen.frame_data(1, dtype="uint16")[:, 2:5, 1:4].transpose(1, 2, 0))
    assert src.read_window(0, 3, 3, 0, 5).shape == (0, 5, 2)
    for t in (3, -1):
        with pytest.raises(IndexError) as exc:
            src.read_window(t, 0, 1, 0, 1)
        assert str(exc.value) == f"time index {t} outside [0, 3)"


@pytest.mark.parametrize(
    "changes, err, suffix",
    [
        (dict(format="other"), ValueError, ": unsupported NPY dataset format"),
        (dict(format_version=...), ValueError, ": unsupported format_version"),
        (dict(format_version=2), ValueError, ": unsupported format_version"),
        (dict(layout="CHW"), ValueError, ": layout must be HWC"),
        (dict(shape=[3, 6, 5]), ValueError, ": shape must be [T, H, W, C]"),
        (dict(shape={"T": 3}), ValueError, ": shape must be [T, H, W, C]"),
        (dict(shape=[2, 6, 5, 2]), ValueError, ": frame count does not match shape[0]"),
        (dict(dtype=...), KeyError, None),
        (dict(dtype="float32"), ValueError, ": array shape or dtype does not match metadata"),
        (dict(shape=[3, 6, 5, 1]), ValueError, ": array shape or dtype does not match metadata"),
    ],
)
def test_npy_metadata_errors(npy_dir, changes, err, suffix):
    _edit_meta(npy_dir, **changes)
    with pytest.raises(err) as exc:
        NpySeriesSource(npy_dir)
    if suffix is not None:
        assert str(exc.value).endswith(suffix)


def test_npy_metadata_lenient_fields(npy_dir):
    _edit_meta(npy_dir, format_version="1", shape=["3", 6.0, 5, 2], nodata="NaN",
               band_names=None, crs=...)
    src = NpySeriesSource(npy_dir)
    assert (src.T, src.H) == (3, 6) and math.isnan(src.nodata)
    assert src.band_names == [] and src.crs is None
    for stored, expected in ((None, None), (-9999, -9999), ("nan", "nan")):
        _edit_meta(npy_dir, nodata=stored)
        got = NpySeriesSource(npy_dir).nodata
        assert got == expected and type(got) is type(expected)


def test_npy_missing_metadata(tmp_path):
    for folder in (tmp_path, tmp_path / "nope"):
        with pytest.raises(FileNotFoundError) as exc:
            NpySeriesSource(folder)
        assert str(exc.value) == f"NPY dataset metadata not found: {folder.resolve() / 'metadata.json'}"


def test_npy_frames_cannot_point_outside(npy_dir, tmp_path):
    outside = tmp_path / "other"
    outside.mkdir()
    np.save(outside / "f.npy", np.zeros((6, 5, 2), dtype="uint16"))
    (npy_dir / "sub").mkdir()
    np.save(npy_dir / "sub" / "f.npy", np.zeros((6, 5, 2), dtype="uint16"))
    os.symlink(outside / "f.npy", npy_dir / "link.npy")
    os.symlink(npy_dir / "loop.npy", npy_dir / "loop.npy")
    doc = json.loads((npy_dir / "metadata.json").read_text())
    for bad in ("../other/f.npy", "sub/f.npy", str(outside / "f.npy"), "link.npy", "loop.npy", "", ".",
                "missing.npy"):
        frames = [dict(doc["frames"][0], file=bad)] + doc["frames"][1:]
        _edit_meta(npy_dir, frames=frames)
        with pytest.raises(FileNotFoundError, match="^invalid or missing NPY frame: "):
            NpySeriesSource(npy_dir)
    for bad_entry in ([dict(doc["frames"][0], file=3)] + doc["frames"][1:],
                      ["f0.npy"] + doc["frames"][1:]):
        _edit_meta(npy_dir, frames=bad_entry)
        with pytest.raises(ValueError):
            NpySeriesSource(npy_dir)
    # a link that stays inside the folder is a plain frame of the folder
    os.symlink(npy_dir / doc["frames"][1]["file"], npy_dir / "inside.npy")
    _edit_meta(npy_dir, frames=[dict(doc["frames"][0], file="inside.npy")] + doc["frames"][1:])
    assert NpySeriesSource(npy_dir).T == 3


def test_npy_frame_entry_keys_and_dates(npy_dir):
    doc = json.loads((npy_dir / "metadata.json").read_text())
    frames = [dict(f) for f in doc["frames"]]
    frames[0]["date"] = "2021-03-04"
    frames[1]["date"] = "2021-03-04T10:30:00+02:00"
    _edit_meta(npy_dir, frames=frames)
    src = NpySeriesSource(npy_dir)
    assert src.dates[0] == datetime(2021, 3, 4)
    assert src.dates[1].utcoffset() == timedelta(hours=2)
    del frames[2]["date"]
    _edit_meta(npy_dir, frames=frames)
    with pytest.raises(KeyError):
        NpySeriesSource(npy_dir)
    frames[2]["date"] = "March 4th"
    _edit_meta(npy_dir, frames=frames)
    with pytest.raises(ValueError):
        NpySeriesSource(npy_dir)


def test_npy_later_frame_checked_on_read_and_empty_series(npy_dir):
    doc = json.loads((npy_dir / "metadata.json").read_text())
    np.save(npy_dir / doc["frames"][2]["file"], np.zeros((6, 5), dtype="uint16"))
    src = NpySeriesSource(npy_dir)
    with pytest.raises(ValueError, match="array shape or dtype does not match metadata$"):
        src.read_full(2)
    _edit_meta(npy_dir, shape=[0, 6, 5, 2], frames=[])
    with pytest.raises(IndexError):
        NpySeriesSource(npy_dir)


# ---------------------------------------------------------------- layout dates


@pytest.mark.parametrize(
    "value, parsed, end",
    [
        (None, None, None),
        ("2024-06-30", datetime(2024, 6, 30), datetime(2024, 6, 30, 23, 59, 59)),
        ("  2024-06-30 ", datetime(2024, 6, 30), datetime(2024, 6, 30, 23, 59, 59)),
        ("2024-06-30T12:00:00Z", datetime(2024, 6, 30, 12), datetime(2024, 6, 30, 12)),
        ("2024-06-30 12:00:00", datetime(2024, 6, 30, 12), datetime(2024, 6, 30, 12)),
        ("2024-06-30T00:00:00", datetime(2024, 6, 30), datetime(2024, 6, 30, 23, 59, 59)),
        (datetime(2024, 6, 30, 5, tzinfo=timezone(timedelta(hours=3))), datetime(2024, 6, 30, 5),
         datetime(2024, 6, 30, 5)),
        (date(2024, 6, 30), datetime(2024, 6, 30), datetime(2024, 6, 30, 23, 59, 59)),
        (datetime(2024, 6, 30, 23, 59, 59, 500000), datetime(2024, 6, 30, 23, 59, 59, 500000),
         datetime(2024, 6, 30, 23, 59, 59, 500000)),
    ],
)
def test_layout_dates(value, parsed, end):
    got = _parse_layout_datetime(value)
    assert got == parsed and (got is None or got.tzinfo is None)
    assert _inclusive_end(got) == end


@pytest.mark.parametrize("text", ["2024-06-30t12:00:00", "2024-6-30", "June 30"])
def test_layout_dates_unparseable(text):
    with pytest.raises(ValueError):
        _parse_layout_datetime(text)


# ---------------------------------------------------------------- factory


@pytest.fixture
def tif_inputs(gen, tmp_path):
    folder = tmp_path / "series"
    gen.write_tif(folder / "b_20200102.tif", gen.frame_data(1, bands=3), nodata=-1)
    gen.write_tif(folder / "a_20200101.tif", gen.frame_data(2, bands=3), nodata=-1)
    single = gen.write_tif(tmp_path / "stack.tif", gen.frame_data(3, bands=4))
    return folder, single


@pytest.mark.parametrize(
    "which, kwargs, cls",
    [
        ("file", {}, SingleImageSource),
        ("file", dict(dataset_mode=""), SingleImageSource),
        ("file", dict(dataset_mode="STANDARD"), SingleImageSource),
        ("file", dict(bands_as_time=True), MultibandTimeSource),
        ("file", dict(dataset_mode="single", bands_as_time=1), MultibandTimeSource),
        ("file", dict(dataset_mode="Multiband_Time"), MultibandTimeSource),
        ("file", dict(dataset_mode="folder"), FolderSeriesSource),
        ("dir", dict(dataset_mode="single"), FolderSeriesSource),
        ("dir", dict(dataset_mode="multiband_time"), FolderSeriesSource),
        ("dir", dict(dataset_mode="Auto", bands_as_time=True), FolderSeriesSource),
    ],
)
def test_open_source_modes(tif_inputs, which, kwargs, cls):
    folder, single = tif_inputs
    src = open_source(folder if which == "dir" else str(single), **kwargs)
    assert type(src) is cls
    src.close()


def test_open_source_folder_and_dates(tif_inputs):
    folder, single = tif_inputs
    d = [datetime(1999, 1, 1)]
    src = open_source(folder, dates=d)
    assert [p.name for p in src.files] == ["a_20200101.tif", "b_20200102.tif"]
    assert src.dates == [datetime(2020, 1, 1, 10, 30), datetime(2020, 1, 2, 10, 30)]
    assert (src.H, src.W, src.C, src.dtype, src.nodata, src.crs) == (6, 5, 3, "int16", -1.0,
                                                                      "EPSG:32650")
    assert open_source(single, dates=d).dates is d
    assert open_source(single).dates is None


@pytest.mark.parametrize(
    "kwargs, err, text",
    [
        (dict(dataset_mode="npy"), ValueError, "dataset_mode='npy' requires an NPY dataset directory"),
        (dict(dataset_mode="HiGLASS"), ValueError, "dataset_mode='HiGLASS' requires a 'layout' dict"),
        (dict(dataset_mode="foo"), ValueError, "unknown dataset_mode: 'foo'"),
        (dict(dataset_mode=" auto"), ValueError, "unknown dataset_mode: ' auto'"),
        (dict(dataset_mode=3), TypeError, "'dataset_mode'"),
        (dict(layout=[1]), TypeError, "'layout'"),
        (dict(dates=(1,)), TypeError, "'dates'"),
        (dict(global_end_date="2024-01-01"), TypeError, "'global_end_date'"),
    ],
)
def test_open_source_errors(tif_inputs, kwargs, err, text):
    with pytest.raises(err) as exc:
        open_source(tif_inputs[1], **kwargs)
    assert text in str(exc.value)
    if err is ValueError:
        assert str(exc.value) == text
    with pytest.raises(TypeError):
        open_source(tif_inputs[1], "auto")


def test_open_source_npy_and_dual(gen, tif_inputs, tmp_path):
    folder, _ = tif_inputs
    convert_tif_folder_to_npy(folder, tmp_path / "npy")
    assert type(open_source(tmp_path / "npy", dataset_mode="NPY")) is NpySeriesSource
    # "auto" sends every folder to the GeoTIFF probe, an NPY frame folder too
    with pytest.raises(FileNotFoundError, match="^No .tif/.tiff files found in "):
        open_source(tmp_path / "npy")
    (folder / "metadata.json").write_text('{"format": "something else"}')
    assert type(open_source(folder)) is FolderSeriesSource
    _year_file(gen, tmp_path / "root" / "LAI", "LAI_2010.tif", 1, bands=2)
    layout = {"variables": [{"subdir": "LAI"}], "bands_per_file": 2}
    src = open_source(tmp_path / "root", dataset_mode="higlass_lai_fpar", layout=layout)
    assert type(src) is DualVarMultibandSource and src.T == 2
    with pytest.raises(KeyError):
        open_source(tmp_path / "root", dataset_mode="dual_var_multiband", layout={})


@pytest.fixture
def fake_hls(monkeypatch):
    calls = []
    module = types.ModuleType("klvrkit.encoder.hls")

    class HlsTileSource:
        def __init__(self, root, **kw):
            calls.append((root, kw))

    module.HlsTileSource = HlsTileSource
    monkeypatch.setitem(sys.modules, "klvrkit.encoder.hls", module)
    return calls


@pytest.mark.parametrize(
    "kwargs, start, end",
    [
        ({}, None, None),
        (dict(global_end_date=datetime(2024, 6, 30)), None, datetime(2024, 6, 30, 23, 59, 59)),
        (dict(global_end_date=datetime(2024, 6, 30, 12), global_start_date=datetime(2024, 1, 1)),
         datetime(2024, 1, 1), datetime(2024, 6, 30, 12)),
        (dict(layout={"start": "2024-03-01", "start_date": "2023-01-01"}),
         datetime(2024, 3, 1), None),
        (dict(layout={"start": "", "start_date": "2023-01-01", "end": "2024-12-31"}),
         datetime(2023, 1, 1), datetime(2024, 12, 31, 23, 59, 59)),
        (dict(layout={"start": "2024-03-01T06:00:00Z", "end_date": "2024-04-01 12:00:00"}),
         datetime(2024, 3, 1, 6), datetime(2024, 4, 1, 12)),
        (dict(layout={"start": "2024-03-01", "end": "2024-04-01"},
              global_start_date=datetime(2020, 1, 1), global_end_date=datetime(2020, 2, 1, 1)),
         datetime(2020, 1, 1), datetime(2020, 2, 1, 1)),
    ],
)
def test_open_source_hls_dates(fake_hls, tmp_path, kwargs, start, end):
    open_source(tmp_path, dataset_mode="HLS", **kwargs)
    (root, kw), = fake_hls
    assert root == tmp_path
    assert kw == {"year": None, "start": start, "end": end, "spatial_window": None}


def test_open_source_hls_layout_passthrough(fake_hls, tmp_path):
    open_source(tmp_path, dataset_mode="hls", layout={"year": 2021, "spatial_window": [0, 1, 0, 1]})
    assert fake_hls[0][1]["year"] == 2021 and fake_hls[0][1]["spatial_window"] == [0, 1, 0, 1]
    with pytest.raises(ValueError):
        open_source(tmp_path, dataset_mode="hls", layout={"start": "01/02/2024"})


# ---------------------------------------------------------------- probe summary


def test_source_to_probe(gen, tif_inputs, tmp_path):
    folder, single = tif_inputs
    stack = gen.write_tif(tmp_path / "t46.tif", np.zeros((46, 2, 3), dtype="uint8"))
    p = source_to_probe(MultibandTimeSource(stack), str(stack))
    assert isinstance(p, ProbeResult)
    assert p.dates == [datetime(2025, 1, 1)] * 46 and (p.T, p.n_bands) == (46, 1)
    assert p.input_files == [stack] and p.input_folder == stack
    assert (p.has_nodata, p.bounds, p.file_size_total, p.notes) == (False, None, 0, [])
    fs = open_source(folder)
    pf = source_to_probe(fs, folder)
    assert pf.input_files == fs.files and pf.dates == fs.dates and pf.dates is not fs.dates
    assert pf.crs == "EPSG:32650" and pf.has_nodata is False
    empty = source_to_probe(DataSource(), "x")
    assert empty.T == 0 and empty.dates == [datetime(2025, 1, 1)]
    toy = _Toy()
    toy.dates = [datetime(2020, 1, 1)]
    assert source_to_probe(toy, "x").dates == [datetime(2020, 1, 1)]


@pytest.mark.parametrize("mode", [None, "", "auto", "Standard"])
def test_a_zarr_store_goes_to_the_probe_but_for_mode_zarr(gen, tmp_path, mode):
    store = gen.make_zarr(tmp_path / "cube.zarr", np.zeros((1, 2, 3), np.float32),
                          np.array(["2021-03-01"], dtype="datetime64[ns]"), [1.0, 0.0],
                          [0.0, 1.0, 2.0])
    with pytest.raises(FileNotFoundError, match="^No .tif/.tiff files found in "):
        open_source(store, dataset_mode=mode)
    assert open_source(store, dataset_mode="Zarr").name == "zarr"
    # a GeoTIFF folder named like a store is a folder
    folder = tmp_path / "scenes.zarr"
    gen.write_tif(folder / "a_20200101.tif", gen.frame_data(1))
    assert type(open_source(folder, dataset_mode=mode)) is FolderSeriesSource


@pytest.mark.parametrize("descriptions, names", [
    (("pwat", None, "btmp"), ["pwat", "B2", "btmp"]),
    (None, ["B1", "B2", "B3"]),
])
def test_geotiff_band_names_from_descriptions(gen, tmp_path, descriptions, names):
    for day in (1, 2):
        gen.write_tif(tmp_path / "in" / f"f_2020010{day}.tif", gen.frame_data(day, bands=3),
                      descriptions=descriptions)
    assert open_source(tmp_path / "in").band_names == names
    assert open_source(tmp_path / "in" / "f_20200101.tif").band_names == names
