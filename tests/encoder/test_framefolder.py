import json
import math
import os

import numpy as np
import pytest

from klvrkit.encoder.framefolder import (
    FORMAT_VERSION,
    METADATA_FILENAME,
    _json_nodata,
    _same_nodata,
    convert_tif_folder_to_npy,
)
from squatters import IN_THE_WAY, put_in_the_way, run_past


def _series(gen, folder, n=3, **kw):
    for i in range(n):
        gen.write_tif(folder / f"f{i}_2020010{i + 1}.tif", gen.frame_data(i), **kw)
    return folder


def _lines(capsys):
    return [l for l in capsys.readouterr().out.splitlines() if l.startswith("[tif2npy]")]


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), (0, 0.0), (-1, -1.0), (2.0, 2.0), (-9999, -9999.0)],
)
def test_json_nodata(value, expected):
    got = _json_nodata(value)
    assert got == expected and type(got) is type(expected)


def test_json_nodata_nan_and_same_nodata():
    assert _json_nodata(float("nan")) == "NaN"
    assert _same_nodata(None, None) and not _same_nodata(None, 0) and not _same_nodata(0, None)
    assert _same_nodata(math.nan, math.nan) and not _same_nodata(math.nan, 0.0)
    assert _same_nodata(0, 0.0)


def test_convert_writes_frames_and_metadata(gen, tmp_path, capsys):
    src = tmp_path / "in"
    gen.write_tif(src / "b_20200102.tif", gen.frame_data(1, bands=3), nodata=-1,
                  descriptions=["röt", None, "nir"])
    gen.write_tif(src / "a_20200101.tif", gen.frame_data(2, bands=3), nodata=-1,
                  descriptions=["röt", None, "nir"])
    out = tmp_path / "out"
    meta_path = convert_tif_folder_to_npy(src, out)
    assert meta_path == (out / METADATA_FILENAME).resolve()
    text = meta_path.read_text(encoding="utf-8")
    assert text.endswith("}\n") and not text.endswith("\n\n") and "röt" in text
    doc = json.loads(text)
    assert list(doc) == ["format", "format_version", "layout", "shape", "dtype", "crs",
                         "transform", "nodata", "band_names", "frames"]
    assert doc["format"] == "klvrkit-npy-series" and doc["format_version"] == FORMAT_VERSION
    assert doc["shape"] == [2, 6, 5, 3] and doc["dtype"] == "int16"
    assert doc["crs"] == "EPSG:32650" and doc["nodata"] == -1.0
    assert doc["transform"] == [30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0]
    assert doc["band_names"] == ["röt", "B2", "nir"]
    assert doc["frames"] == [
        {"file": "a_20200101.npy", "date": "2020-01-01T10:30:00", "source_file": "a_20200101.tif"},
        {"file": "b_20200102.npy", "date": "2020-01-02T10:30:00", "source_file": "b_20200102.tif"},
    ]
    arr = np.load(out / "a_20200101.npy")
    np.testing.assert_array_equal(arr, gen.frame_data(2, bands=3).transpose(1, 2, 0))
    assert _lines(capsys) == [
        "[tif2npy] 1/2 written: a_20200101.npy",
        "[tif2npy] 2/2 written: b_20200102.npy",
        f"[tif2npy] dataset ready: {meta_path}",
    ]
    assert not [p for p in os.listdir(out) if p.endswith(".part")]


def test_convert_writes_where_only_a_file_open_for_writing_can_be_locked(gen, tmp_path,
                                                                          nfs_locks):
    src = _series(gen, tmp_path / "in", n=2)
    meta_path = convert_tif_folder_to_npy(src, tmp_path / "out")
    assert [f["file"] for f in json.loads(meta_path.read_text())["frames"]] == [
        "f0_20200101.npy", "f1_20200102.npy"]
    np.testing.assert_array_equal(np.load(tmp_path / "out" / "f1_20200102.npy"),
                                  gen.frame_data(1).transpose(1, 2, 0))
    assert sorted(os.listdir(tmp_path / "out")) == sorted([METADATA_FILENAME, "f0_20200101.npy",
                                                           "f1_20200102.npy"])


def test_single_file_no_crs_nan_nodata(gen, tmp_path):
    f = gen.write_tif(tmp_path / "one.TIF", gen.frame_data(3, dtype="float32"), crs=None,
                      nodata=float("nan"))
    doc = json.loads(convert_tif_folder_to_npy(f, tmp_path / "o").read_text())
    assert doc["shape"][0] == 1 and len(doc["frames"]) == 1
    assert doc["crs"] is None and doc["nodata"] == "NaN"
    assert doc["frames"][0]["file"] == "one.npy"


def test_same_folder_refused(gen, tmp_path, monkeypatch):
    src = _series(gen, tmp_path / "in")
    os.symlink(src, tmp_path / "link")
    monkeypatch.chdir(tmp_path)
    for out in ("in", tmp_path / "link"):
        with pytest.raises(ValueError, match="^input and output folders must be different$"):
            convert_tif_folder_to_npy(src, out)


@pytest.mark.parametrize("second", ["A.TIF", "a.tiff"])
def test_case_clash_refused_before_any_frame(gen, tmp_path, second):
    src = tmp_path / "in"
    gen.write_tif(src / "a.tif", gen.frame_data(1))
    gen.write_tif(src / second, gen.frame_data(1))
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="do not map to unique NPY filenames"):
        convert_tif_folder_to_npy(src, out)
    assert out.is_dir() and os.listdir(out) == []


@pytest.mark.parametrize(
    "second_kwargs, fields",
    [
        (dict(data_bands=3, descriptions=["x", "y", "z"]), "count, band_names"),
        (dict(nodata=5), "nodata"),
        (dict(crs="EPSG:4326"), "crs"),
        (dict(descriptions=[None, "named"]), "band_names"),
    ],
)
def test_second_file_mismatch(gen, tmp_path, second_kwargs, fields):
    src = tmp_path / "in"
    gen.write_tif(src / "a_20200101.tif", gen.frame_data(1))
    kw = dict(second_kwargs)
    bands = kw.pop("data_bands", 2)
    bad = gen.write_tif(src / "b_20200102.tif", gen.frame_data(2, bands=bands), **kw)
    with pytest.raises(ValueError) as exc:
        convert_tif_folder_to_npy(src, tmp_path / "out")
    assert str(exc.value) == f"{bad.resolve()}: metadata differs from the first TIFF: {fields}"
    assert (tmp_path / "out" / "a_20200101.npy").is_file()
    assert not (tmp_path / "out" / METADATA_FILENAME).exists()


def test_nan_nodata_matches_nan(gen, tmp_path):
    src = _series(gen, tmp_path / "in", n=2, dtype="float32", nodata=float("nan"))
    assert convert_tif_folder_to_npy(src, tmp_path / "out").is_file()


def test_rerun_reuses_and_overwrite_rewrites(gen, tmp_path, capsys):
    src = _series(gen, tmp_path / "in")
    out = tmp_path / "out"
    convert_tif_folder_to_npy(src, out)
    capsys.readouterr()
    frame = out / "f0_20200101.npy"
    marker = np.full((6, 5, 2), 7, dtype="int16")
    np.save(frame, marker)  # same shape and dtype: kept as it is
    (out / ".f1_20200102.npy.part").write_bytes(b"leftover")
    convert_tif_folder_to_npy(src, out)
    assert _lines(capsys)[:3] == [
        "[tif2npy] 1/3 skipped: f0_20200101.npy",
        "[tif2npy] 2/3 skipped: f1_20200102.npy",
        "[tif2npy] 3/3 skipped: f2_20200103.npy",
    ]
    np.testing.assert_array_equal(np.load(frame), marker)
    convert_tif_folder_to_npy(src, out, overwrite=True)
    assert all(" written: " in l for l in _lines(capsys)[:3])
    np.testing.assert_array_equal(np.load(frame), gen.frame_data(0).transpose(1, 2, 0))


def test_leftover_part_removed_before_write(gen, tmp_path):
    src = _series(gen, tmp_path / "in", n=1)
    out = tmp_path / "out"
    out.mkdir()
    (out / ".f0_20200101.npy.part").write_bytes(b"half a frame")
    convert_tif_folder_to_npy(src, out)
    assert not (out / ".f0_20200101.npy.part").exists()
    assert np.load(out / "f0_20200101.npy").shape == (6, 5, 2)


@pytest.mark.parametrize(
    "content",
    [
        lambda p: np.save(p, np.zeros((6, 5, 3), dtype="int16")),  # other shape
        lambda p: np.save(p, np.zeros((6, 5, 2), dtype="float32")),  # other dtype
        lambda p: p.write_bytes(b"\x93NUMPY garbage"),  # damaged
        lambda p: p.write_bytes(b""),  # empty
        lambda p: p.write_text("not an array"),
    ],
)
def test_mismatching_existing_frame_refused_untouched(gen, tmp_path, content):
    src = _series(gen, tmp_path / "in", n=2)
    out = tmp_path / "out"
    out.mkdir()
    frame = out / "f1_20200102.npy"
    content(frame)
    before = frame.read_bytes()
    with pytest.raises(FileExistsError) as exc:
        convert_tif_folder_to_npy(src, out)
    assert str(exc.value) == f"{frame} exists but does not match the source; use --overwrite"
    assert frame.read_bytes() == before
    assert (out / "f0_20200101.npy").is_file() and not (out / METADATA_FILENAME).exists()


def test_failure_keeps_previous_metadata_and_rerun_completes(gen, tmp_path, capsys):
    src = _series(gen, tmp_path / "in", n=2)
    out = tmp_path / "out"
    convert_tif_folder_to_npy(src, out)
    old_meta = (out / METADATA_FILENAME).read_bytes()
    gen.write_tif(src / "f9_20200109.tif", gen.frame_data(9, bands=1))
    with pytest.raises(ValueError, match="metadata differs"):
        convert_tif_folder_to_npy(src, out)
    assert (out / METADATA_FILENAME).read_bytes() == old_meta
    os.remove(src / "f9_20200109.tif")
    capsys.readouterr()
    convert_tif_folder_to_npy(src, out)
    assert all(" skipped: " in l for l in _lines(capsys)[:2])


def test_bands_of_mixed_dtype_refused(gen, tmp_path):
    # GTiff holds one dtype per file; a VRT text under a .tif name gives GDAL mixed bands
    a = gen.write_tif(tmp_path / "a.tif", gen.frame_data(1, bands=1, dtype="uint8"))
    b = gen.write_tif(tmp_path / "b.tif", gen.frame_data(1, bands=1, dtype="int16"))
    bands = "".join(
        f'<VRTRasterBand dataType="{t}" band="{i}"><SimpleSource>'
        f"<SourceFilename>{f}</SourceFilename><SourceBand>1</SourceBand></SimpleSource>"
        "</VRTRasterBand>"
        for i, (t, f) in enumerate([("Byte", a), ("Int16", b)], start=1)
    )
    src = tmp_path / "in"
    src.mkdir()
    mixed = src / "mixed.tif"
    mixed.write_text(
        f'<VRTDataset rasterXSize="5" rasterYSize="6"><GeoTransform>0,1,0,0,0,-1</GeoTransform>'
        f"{bands}</VRTDataset>"
    )
    with pytest.raises(ValueError) as exc:
        convert_tif_folder_to_npy(src, tmp_path / "out")
    assert str(exc.value) == f"{mixed}: all bands must use the same dtype"


FRAME = "f0_20200101.npy"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("kind", IN_THE_WAY)
@pytest.mark.parametrize("name", [FRAME, f".{FRAME}.part", METADATA_FILENAME,
                                  f".{METADATA_FILENAME}.part"])
def test_what_is_at_a_name_written_makes_way_unless_it_is_a_frame_kept(gen, tmp_path, name,
                                                                        kind, overwrite):
    # under a frame's name without overwrite: refused and left as it is; else what is at a
    # final name is replaced by the rename and what is at a ".part" name removed first; a
    # folder where a file must go gives the system's error
    src = _series(gen, tmp_path / "in", n=1)
    out, kept = tmp_path / "out", tmp_path / "kept"
    out.mkdir()
    put = out / name
    put_in_the_way(kind, put, kept)
    held = os.lstat(put)
    failed = run_past(put, lambda: convert_tif_folder_to_npy(src, out, overwrite=overwrite),
                      timeout=20)
    if name == FRAME and not overwrite:
        assert len(failed) == 1 and type(failed[0]) is FileExistsError, failed
        assert str(failed[0]) == f"{put} exists but does not match the source; use --overwrite"
    elif kind == "folder":
        assert len(failed) == 1 and type(failed[0]) is IsADirectoryError, failed
        assert str(put) in str(failed[0])
    else:
        assert failed == []
        assert sorted(os.listdir(out)) == sorted([FRAME, METADATA_FILENAME])
        np.testing.assert_array_equal(np.load(out / FRAME), gen.frame_data(0).transpose(1, 2, 0))
        assert json.loads((out / METADATA_FILENAME).read_text())["frames"][0]["file"] == FRAME
    if failed:
        assert os.path.samestat(os.lstat(put), held)
        # the frame comes before the metadata
        written = {FRAME} if METADATA_FILENAME in name else set()
        assert set(os.listdir(out)) == {name, *written}
    # a link goes, never the file it names
    assert kind != "link" or kept.read_text() == "not ours"
