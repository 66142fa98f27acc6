import os
from datetime import datetime

import numpy as np
import pytest

from klvrkit.encoder import hls
from klvrkit.encoder.hls import (
    CANONICAL_BAND_NAMES,
    HLS_BANDS,
    HLS_SCALE,
    HLS_SENSORS,
    L30_BAND_NAMES,
    SENSOR_L30,
    SENSOR_S30,
    HlsBand,
    HlsTileSource,
    _asset_path,
    _granule_complete,
    _source_assets,
    channel_availability,
    parse_hls_granule_id,
)
from klvrkit.encoder.sources import open_source
from klvrkit.format.meta import SensorInfo

WHEN = "2021032T101559"
ACQ = datetime(2021, 2, 1, 10, 15, 59)


# ---------------------------------------------------------------- tables


def test_band_table():
    assert len(HLS_BANDS) == 10 and all(b.unit == "1" for b in HLS_BANDS)
    assert CANONICAL_BAND_NAMES[-4:] == ["red_edge_1", "red_edge_2", "red_edge_3", "nir_broad"]
    assert L30_BAND_NAMES == CANONICAL_BAND_NAMES[:6]
    assert HlsBand("x", "y", None, "B01", 1.0) == HlsBand("x", "y", None, "B01", 1.0)
    with pytest.raises(AttributeError):
        HLS_BANDS[0].name = "other"
    swir1 = HLS_BANDS[CANONICAL_BAND_NAMES.index("swir1")]
    assert (swir1.l30_asset, swir1.s30_asset) == ("B06", "B11")
    assert HLS_BANDS[7].s30_asset == "B06" and HLS_BANDS[7].name == "red_edge_2"


def test_source_assets_and_sensors():
    l30, s30 = _source_assets("l30_asset"), _source_assets("s30_asset")
    assert len(l30) == 6 and l30["nir_narrow"] == "B05"
    assert len(s30) == 10 and s30["nir_narrow"] == "B8A" and s30["red_edge_1"] == "B05"
    assert list(s30) == CANONICAL_BAND_NAMES
    assert len(_source_assets("common_name")) == 10
    with pytest.raises(AttributeError):
        _source_assets("nope")
    assert [s.id for s in HLS_SENSORS] == [0, 1]
    assert all(isinstance(s, SensorInfo) for s in HLS_SENSORS)
    assert HLS_SENSORS[0].source_assets == l30 and HLS_SENSORS[1].product == "HLS.S30"
    assert HLS_SENSORS[0].bands == L30_BAND_NAMES and HLS_SENSORS[0].bands is not L30_BAND_NAMES


@pytest.mark.parametrize(
    "sensor, expected",
    [(1, [True] * 10), (0, [True] * 6 + [False] * 4)],
)
def test_channel_availability(sensor, expected):
    got = channel_availability(sensor)
    assert got.dtype == bool and got.tolist() == expected


@pytest.mark.parametrize("sensor", [2, -1])
def test_channel_availability_unknown(sensor):
    with pytest.raises(ValueError) as exc:
        channel_availability(sensor)
    assert str(exc.value) == f"unknown HLS sensor_id={sensor}"


# ---------------------------------------------------------------- granule names and assets


@pytest.mark.parametrize(
    "name, expected",
    [
        ("HLS.S30.T50TMK.2021032T101559.v2.0", (1, "T50TMK", ACQ)),
        ("HLS.L30.T50TMK.2021032T101559", (0, "T50TMK", ACQ)),
        ("/data/x/HLS.L30.T50TMK.2021032T101559.v2.0/", (0, "T50TMK", ACQ)),
        ("HLS.S30.T50TMK.2021032T101559.v2.0.B02.tif", (1, "T50TMK", ACQ)),
    ],
)
def test_parse_granule_id(name, expected):
    assert parse_hls_granule_id(name) == expected


@pytest.mark.parametrize(
    "name",
    [
        "HLS.S30.T50TMK.2021032T101559_v2",
        "hls.s30.T50TMK.2021032T101559",
        "HLS.S30.T50tmk.2021032T101559",
        "xHLS.S30.T50TMK.2021032T101559",
        "HLS.S30.T50TMK.2021032T1015590",
        "/a/HLS.S30.T50TMK/x",
    ],
)
def test_parse_granule_id_refused(name):
    with pytest.raises(ValueError) as exc:
        parse_hls_granule_id(name)
    assert str(exc.value) == f"not an HLS granule id: {name}"


def test_parse_granule_id_bad_time():
    with pytest.raises(ValueError) as exc:
        parse_hls_granule_id("HLS.S30.T50TMK.2021000T101559")
    assert "not an HLS granule id" not in str(exc.value)


def test_asset_path(tmp_path):
    (tmp_path / "x_B02.tif").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "x.B02.tif").write_bytes(b"")
    with pytest.raises(FileNotFoundError) as exc:
        _asset_path(tmp_path, "B02")
    assert str(exc.value) == f"B02 not found in {tmp_path}"
    with pytest.raises(FileNotFoundError):
        _asset_path(tmp_path / "missing", "B02")
    for name in ("z.B02.tif", "b.B02.tif", "m.B02.tif"):
        (tmp_path / name).write_bytes(b"")
    assert _asset_path(tmp_path, "B02") == tmp_path / "b.B02.tif"  # sorted, not listing order


def test_granule_complete(tmp_path):
    def fill(folder, assets, size=50000):
        folder.mkdir(parents=True, exist_ok=True)
        for a in assets:
            (folder / f"g.{a}.tif").write_bytes(b"\0" * size)
        return folder

    s30 = ["B02", "B03", "B04", "B8A", "B11", "B12", "B05", "B06", "B07", "B08"]
    assert not _granule_complete(fill(tmp_path / "s", s30), SENSOR_S30)
    l30 = fill(tmp_path / "l", ["Fmask", "B02", "B03", "B04", "B05", "B06", "B07"])
    assert _granule_complete(l30, SENSOR_L30) and _granule_complete(l30, 7)
    assert not _granule_complete(l30, SENSOR_S30)
    fill(l30, ["B07"], size=49999)
    assert not _granule_complete(l30, SENSOR_L30)
    assert not _granule_complete(tmp_path / "missing", SENSOR_L30)


# ---------------------------------------------------------------- construction


def test_scan_orders_and_filters(gen, tmp_path):
    gen.make_granule(tmp_path / "a", "S30", "2021032T101559")
    gen.make_granule(tmp_path / "b" / "deep", "L30", "2021032T101559")
    gen.make_granule(tmp_path, "L30", "2021032T090000")
    gen.make_granule(tmp_path, "S30", "2021033T000000", skip=("Fmask",))  # incomplete
    (tmp_path / "HLS.S30.T50TMK.2021034T000000.v2.0").write_bytes(b"a file, not a granule")
    (tmp_path / "HLS.notagranule").mkdir()
    src = HlsTileSource(tmp_path)
    assert src.T == 3 and src.sensor_ids == [0, 0, 1]
    assert src.dates == [datetime(2021, 2, 1, 9), ACQ, ACQ]
    assert (src.name, src.C, src.keep_channel_nan, src.nodata) == ("hls", 10, True, None)
    assert (src.H, src.W, src.dtype, src.crs, src.tile) == (224, 224, "int16", "EPSG:32650",
                                                           "T50TMK")
    assert src.band_names == CANONICAL_BAND_NAMES and src.band_names is not CANONICAL_BAND_NAMES
    assert src.scales == [HLS_SCALE] * 10 and src.sensors == list(HLS_SENSORS)
    recs = HlsTileSource._scan_granules(tmp_path, None)
    assert set(recs[0]) == {"dir", "sensor_id", "tile", "acquired"}


def test_folder_that_cannot_be_listed_fails_the_scan(gen, tmp_path, monkeypatch):
    gen.make_granule(tmp_path / "ok", "S30", WHEN)
    gen.make_granule(tmp_path / "locked", "L30", "2021040T000000")
    locked = os.fspath(tmp_path / "locked")
    real_scandir = os.scandir

    def scandir(path="."):
        # chmod 000 does not stop root, so the listing fails here instead
        if os.fspath(path) == locked:
            raise PermissionError(13, "Permission denied", locked)
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    with pytest.raises(PermissionError, match="locked"):
        HlsTileSource._scan_granules(tmp_path, None)
    with pytest.raises(PermissionError):
        HlsTileSource(tmp_path)


@pytest.mark.parametrize(
    "kwargs, n",
    [
        (dict(start=ACQ, end=ACQ), 1),
        (dict(start=datetime(2021, 2, 1, 10, 16)), 1),
        (dict(end=datetime(2021, 2, 1, 10, 15, 58)), 0),
        (dict(year=2021.0, start=ACQ, end=datetime(2021, 3, 1)), 2),
        (dict(year=2020), 0),
    ],
)
def test_scan_date_bounds(gen, tmp_path, kwargs, n):
    gen.make_granule(tmp_path, "S30", WHEN)
    gen.make_granule(tmp_path, "L30", "2021040T000000")
    if n == 0:
        with pytest.raises(FileNotFoundError) as exc:
            HlsTileSource(tmp_path, **kwargs)
        assert str(exc.value) == f"no HLS L30/S30 granules under {tmp_path}"
    else:
        assert HlsTileSource(tmp_path, **kwargs).T == n


def test_construction_errors(gen, tmp_path):
    with pytest.raises(ValueError, match=r"^spatial_window must be \[row0, row1, col0, col1\]$"):
        HlsTileSource(tmp_path / "nothing", spatial_window=[0, 1, 2])
    with pytest.raises(ValueError, match="spatial_window must be"):
        HlsTileSource(tmp_path / "nothing", spatial_window=[])
    with pytest.raises(TypeError, match="'year'"):
        HlsTileSource(tmp_path, year="2021")
    g = gen.make_granule(tmp_path / "one", "S30", WHEN)
    with pytest.raises(FileNotFoundError):
        HlsTileSource(g)  # a granule folder itself holds no granule folders
    gen.make_granule(tmp_path / "two", "S30", "2021050T000000", tile="T51ABC")
    with pytest.raises(ValueError) as exc:
        HlsTileSource(tmp_path)
    assert str(exc.value) == "HlsTileSource requires one MGRS tile, found ['T50TMK', 'T51ABC']"
    assert HlsTileSource(tmp_path, end=datetime(2021, 2, 10)).tile == "T50TMK"


@pytest.mark.parametrize(
    "window",
    [[5, 5, 0, 10], [-1, 10, 0, 10], [0, 225, 0, 10], [0, 10, 10, 2]],
)
def test_spatial_window_outside(gen, tmp_path, window):
    gen.make_granule(tmp_path, "S30", WHEN)
    with pytest.raises(ValueError) as exc:
        HlsTileSource(tmp_path, spatial_window=window)
    assert str(exc.value) == f"spatial_window ({', '.join(map(str, window))}) outside 224x224"


def test_spatial_window_and_transform(gen, tmp_path):
    from rasterio.transform import Affine

    gen.make_granule(tmp_path, "S30", WHEN, transform=Affine(2, 0.5, 100, 0.25, -2, 500))
    full = HlsTileSource(tmp_path, spatial_window=[0, 224, 0, 224])
    assert (full._row0, full._col0) == (0, 0) and full.transform == [2, 0.5, 100, 0.25, -2, 500]
    src = HlsTileSource(tmp_path, spatial_window=[10.7, 20.2, 20, 29])
    assert src._window == [10, 20, 20, 29] and (src.H, src.W) == (10, 9)
    assert src.transform == [2.0, 0.5, 145.0, 0.25, -2.0, 485.0]


# ---------------------------------------------------------------- window reads


def _value(gen, asset, col):
    return np.float32(gen.ASSET_VALUES[asset] * 10 + col) * np.float32(HLS_SCALE)


def test_read_l30_and_s30(gen, tmp_path):
    gen.make_granule(tmp_path, "L30", "2021032T090000")
    gen.make_granule(tmp_path, "S30", WHEN)
    src = HlsTileSource(tmp_path)
    l30 = src.read_window(0, 0, 3, 4, 8)
    assert l30.shape == (3, 4, 10) and l30.dtype == np.float32
    assert np.isnan(l30[..., 6:]).all()
    assert l30[0, 0, 3] == _value(gen, "B05", 4)  # nir_narrow of L30 is B05
    s30 = src.read_window(1, 0, 3, 4, 8)
    assert not np.isnan(s30).any()
    assert s30[0, 0, 3] == _value(gen, "B8A", 4) and s30[2, 3, 6] == _value(gen, "B05", 7)
    np.testing.assert_array_equal(src.read_window(1.9, 0, 3.7, 4, 8), s30)
    assert src.read_window(1, 5, 6, 5, 6).shape == (1, 1, 10)
    with pytest.raises(TypeError, match="r1"):
        src.read_window(0, 0, "3", 0, 1)
    for t in (2, -1):
        with pytest.raises(IndexError):
            src.read_window(t, 0, 1, 0, 1)


def test_fill_and_fmask_screening(gen, tmp_path):
    size = gen.HLS_SIZE
    fmask = np.zeros((size, size), dtype="uint8")
    values = [0, 1, 2, 4, 8, 3, 17, 66, 200, 255, 16, 32, 48, 64, 128, 192, 240]
    fmask[0, : len(values)] = values
    g = gen.make_granule(tmp_path, "S30", WHEN, fmask=fmask)
    # a declared NoData in one band file, the default fill in another
    b03 = next(g.glob("*.B03.tif"))
    data = np.full((size, size), 500, dtype="int16")
    data[1, 0] = 77
    gen.write_tif(b03, data, nodata=77)
    b04 = next(g.glob("*.B04.tif"))
    data = np.full((size, size), 600, dtype="int16")
    data[1, 1] = -9999
    gen.write_tif(b04, data)
    src = HlsTileSource(tmp_path)
    w = src.read_window(0, 0, 2, 0, len(values))
    flagged = np.isnan(w[0]).all(axis=1)
    expected = [v != 0 and (v & 15 or v == 255) for v in values]
    assert flagged.tolist() == [bool(e) for e in expected]
    assert not np.isnan(w[0][~flagged]).any()
    assert np.isnan(w[1, 0, 1]) and np.isnan(w[1, 1, 2])
    assert np.isnan(w[1]).sum() == 2
    assert w[1, 0, 2] == np.float32(600) * np.float32(HLS_SCALE)
    np.testing.assert_array_equal(src.read_window(0, 0, 2, 0, 5), w[:, :5])


def test_window_origin_offsets_reads(gen, tmp_path):
    gen.make_granule(tmp_path, "S30", WHEN)
    src = HlsTileSource(tmp_path, spatial_window=[100, 120, 200, 224])
    w = src.read_window(0, 0, 10, 0, 20)
    assert w.shape == (10, 20, 10)
    assert w[0, 0, 0] == _value(gen, "B02", 200) and w[9, 19, 0] == _value(gen, "B02", 219)


def test_missing_fmask_after_construction(gen, tmp_path):
    g = gen.make_granule(tmp_path, "L30", WHEN)
    src = HlsTileSource(tmp_path)
    os.remove(next(g.glob("*.Fmask.tif")))
    with pytest.raises(FileNotFoundError, match="^Fmask not found in "):
        src.read_full(0)


def test_open_source_hls(gen, tmp_path):
    gen.make_granule(tmp_path, "S30", WHEN)
    gen.make_granule(tmp_path, "L30", "2021033T000000")
    src = open_source(tmp_path, dataset_mode="hls", layout={"end": "2021-02-01"})
    assert type(src) is HlsTileSource and src.T == 1 and src.end == datetime(2021, 2, 1, 23, 59, 59)
    assert hls.SENSOR_NAME == {0: "L30", 1: "S30"}
