import os
from datetime import datetime
from pathlib import Path

import pytest

from klvrkit.encoder.scanlet import ProbeResult, probe


PLACEHOLDER = datetime(2025, 1, 1)
NO_DATES = "No dates parseable from filenames; using placeholder 2025-01-01."


def _names(result):
    return [p.name for p in result.input_files]


def test_folder_listing_order_and_placeholder(gen, tmp_path):
    for name in ("c.tiff", "B.tif", "a.TIF"):
        gen.write_tif(tmp_path / name, gen.frame_data(1))
    (tmp_path / "d.txt").write_text("x")
    (tmp_path / ".tif").write_bytes(b"")
    (tmp_path / "e.tif").mkdir()
    os.symlink(tmp_path / "missing.tif", tmp_path / "broken.tif")
    os.symlink(tmp_path / "loop.tif", tmp_path / "loop.tif")  # a broken link that loops
    r = probe(tmp_path)
    assert _names(r) == ["B.tif", "a.TIF", "c.tiff"]
    assert r.T == 3 and r.dates == [PLACEHOLDER] * 3
    assert r.notes == [NO_DATES]
    assert r.input_folder == tmp_path.resolve()
    assert all(p.parent == r.input_folder for p in r.input_files)


@pytest.mark.parametrize(
    "names, expected_order, expected_dates, notes",
    [
        (
            ["B_20240101.tif", "a_20240101.tif"],
            ["a_20240101.tif", "B_20240101.tif"],
            [datetime(2024, 1, 1, 10, 30)] * 2,
            # frames of one date-time are warned of on the encoder's console, not here
            [],
        ),
        (
            ["a.tif", "b_2024-03-01.tif", "c.tif", "e_2024-01-01.tif"],
            ["e_2024-01-01.tif", "a.tif", "b_2024-03-01.tif", "c.tif"],
            [datetime(2024, 1, 1, 10, 30)] + [datetime(2024, 3, 1, 10, 30)] * 3,
            ["Only 2/4 files had parseable dates; missing ones reuse the previous file's date."],
        ),
        (
            # three-hourly files of one day: only the _D...T..._ form keeps them apart
            ["x_D20240101T000000_.tif", "x_D20240101T030000_.tif", "y_20240101_0600.tif",
             "y_20240101_0900.tif", "y_20240101_1200.tif"],
            ["x_D20240101T000000_.tif", "x_D20240101T030000_.tif", "y_20240101_0600.tif",
             "y_20240101_0900.tif", "y_20240101_1200.tif"],
            [datetime(2024, 1, 1, 0), datetime(2024, 1, 1, 3)] + [datetime(2024, 1, 1, 10, 30)] * 3,
            [],
        ),
        (
            ["z_20200105.tif", "m_20200101.tif", "a_20200103.tif"],
            ["m_20200101.tif", "a_20200103.tif", "z_20200105.tif"],
            [datetime(2020, 1, d, 10, 30) for d in (1, 3, 5)],
            [],
        ),
    ],
)
def test_dates_fill_and_order(gen, tmp_path, names, expected_order, expected_dates, notes):
    for name in names:
        gen.write_tif(tmp_path / name, gen.frame_data(2))
    r = probe(tmp_path)
    assert _names(r) == expected_order
    assert r.dates == expected_dates
    assert r.notes == notes


def test_header_from_first_file_by_name(gen, tmp_path):
    gen.write_tif(tmp_path / "a_20200105.tif", gen.frame_data(3, bands=3, h=7, w=4, dtype="uint16"),
              nodata=0)
    gen.write_tif(tmp_path / "b_20200101.tif", gen.frame_data(3, bands=1, h=2, w=2, dtype="float32"),
              crs=None)
    r = probe(tmp_path)
    assert (r.H, r.W, r.n_bands, r.dtype) == (7, 4, 3, "uint16")
    assert r.has_nodata is True and r.crs == "EPSG:32650"
    assert r.bounds == (500000.0, 4000000.0 - 7 * 30, 500000.0 + 4 * 30, 4000000.0)
    assert _names(r) == ["b_20200101.tif", "a_20200105.tif"]
    assert r.file_size_total == sum(os.path.getsize(p) for p in r.input_files)


def test_single_file_and_relative_path(gen, tmp_path, monkeypatch):
    gen.write_tif(tmp_path / "scene.TIF", gen.frame_data(4), crs=None)
    monkeypatch.chdir(tmp_path)
    r = probe("scene.TIF")
    assert r.input_folder == tmp_path.resolve() and r.input_folder.is_absolute()
    assert r.input_files == [tmp_path.resolve() / "scene.TIF"]
    assert r.T == 1 and r.dates == [PLACEHOLDER] and r.notes == [NO_DATES]
    assert r.crs is None and r.has_nodata is False


def test_errors(gen, tmp_path):
    bak = tmp_path / "scene.tif.bak"
    bak.write_bytes(b"x")
    with pytest.raises(ValueError, match=r"scene\.tif\.bak: expected \.tif/\.tiff$"):
        probe(bak)
    target = tmp_path / "data.bin"
    target.write_bytes(b"x")
    os.symlink(target, tmp_path / "x.tif")
    with pytest.raises(ValueError) as exc:
        probe(tmp_path / "x.tif")
    assert str(exc.value) == f"{target.resolve()}: expected .tif/.tiff"
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(FileNotFoundError) as exc:
        probe(empty)
    assert str(exc.value) == f"No .tif/.tiff files found in {empty.resolve()}"
    os.symlink(tmp_path / "loop.tif", tmp_path / "loop.tif")
    for missing in ("nope", "loop.tif"):
        with pytest.raises(FileNotFoundError) as exc:
            probe(tmp_path / missing)
        assert str(exc.value) == f"{os.path.realpath(tmp_path / missing)} not found"
    with pytest.raises(FileNotFoundError) as exc:
        probe(tmp_path / "nope")
    assert str(exc.value) == f"{(tmp_path / 'nope').resolve()} not found"


def test_impossible_date_in_name_fails(gen, tmp_path):
    gen.write_tif(tmp_path / "frame_20241301.tif", gen.frame_data(5))
    with pytest.raises(ValueError):
        probe(tmp_path)


def test_file_sizes_summed_without_opening_other_files(gen, tmp_path):
    gen.write_tif(tmp_path / "a_20200101.tif", gen.frame_data(6))
    # only the first file's header is read: later files need not be rasters at all
    (tmp_path / "b_20200102.tif").write_bytes(b"0123456789")
    r = probe(tmp_path)
    assert r.file_size_total == os.path.getsize(tmp_path / "a_20200101.tif") + 10


def test_probe_result_defaults_are_not_shared():
    kw = dict(input_folder=Path("."), input_files=[], H=1, W=1, T=1, n_bands=1, dtype="uint8",
              dates=[], has_nodata=False)
    a, b = ProbeResult(**kw), ProbeResult(**kw)
    assert (a.crs, a.bounds, a.file_size_total, a.notes) == (None, None, 0, [])
    a.notes.append("x")
    assert b.notes == [] and a != b
    assert ProbeResult(*kw.values()) == ProbeResult(**kw)
