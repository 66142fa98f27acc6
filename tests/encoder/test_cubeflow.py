from datetime import datetime
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import klvrkit
from fitforge_state import TINY_NETWORK
from klvrkit.encoder.compressor import KLVRCompressor
from klvrkit.encoder.cubeflow import ZarrStreamingSource
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.format.container import Container
from klvrkit.utils.timeaid import stored_frame_norms

LATS_N = [10.0, 9.75]
LONS = [0.0, 0.25, 0.5]


def _store(gen, tmp_path, *, times=None, lats=LATS_N, lons=LONS, values=None, **kw):
    times = pd.date_range("2020-01-01", periods=4, freq="D") if times is None else times
    if values is None:
        values = np.arange(len(times) * len(lats) * len(lons), dtype="float32")
        values = values.reshape(len(times), len(lats), len(lons))
    return gen.make_zarr(tmp_path / "s.zarr", values, times, lats, lons, **kw)


def _src(path, start=None, end=None, **kw):
    return ZarrStreamingSource(path, None, start, end, **kw)


@pytest.mark.parametrize(
    "freq, periods, start, end, n",
    [
        ("h", 48, "2020-01-01 00:00", "2020-01-02 00:00", 24),
        ("30min", 96, "2020-01-01 00:00", "2020-01-02 00:00", 47),
        ("D", 400, None, "2021-01-01", 366),
        ("D", 10, None, None, 10),
    ],
)
def test_time_selection(gen, tmp_path, freq, periods, start, end, n):
    times = pd.date_range("2020-01-01", periods=periods, freq=freq)
    s = _src(_store(gen, tmp_path, times=times), start, end)
    assert s.n_timesteps == n
    if end is None:
        assert s._global_end_date == times[n - 1].to_pydatetime()
    else:
        assert s._global_end_date == end
    if start is None:
        assert s._global_start_date == datetime(2020, 1, 1)


def test_default_global_dates_cut_to_seconds(gen, tmp_path):
    times = pd.to_datetime(["2020-01-01 00:00:00.75", "2020-01-02 12:00:01.5"])
    s = _src(_store(gen, tmp_path, times=times))
    assert s._global_start_date == datetime(2020, 1, 1, 0, 0, 0)
    assert s._global_end_date == datetime(2020, 1, 2, 12, 0, 1)


def test_empty_selection_message(gen, tmp_path):
    path = _store(gen, tmp_path)
    with pytest.raises(ValueError) as exc:
        _src(path, datetime(2021, 1, 1), datetime(2021, 2, 1))
    assert str(exc.value) == (
        "Empty time slice for variable 'v' between 2021-01-01 00:00:00 and 2021-02-01 00:00:00"
    )
    with pytest.raises(ValueError, match="between None and 2020-01-01 00:30:00$"):
        _src(path, None, datetime(2020, 1, 1, 0, 30))


def test_variable_resolution(gen, tmp_path):
    two = gen.make_zarr(tmp_path / "two.zarr", np.zeros((2, 2, 3)),
                        pd.date_range("2020-01-01", periods=2), LATS_N, LONS, name="ssrd",
                        extra=["tp"])
    with pytest.raises(ValueError) as exc:
        _src(two)
    # the message names the route that works: the variable argument
    assert str(exc.value) == (
        "Zarr store contains 2 data variables ['ssrd', 'tp']; name the one to read with the "
        "argument variable='ssrd'."
    )
    assert ZarrStreamingSource(two, variable="ssrd", global_start_date=None,
                               global_end_date=None)._variable == "ssrd"
    with pytest.raises(KeyError) as exc:
        ZarrStreamingSource(two, "time", None, None)
    assert exc.value.args[0] == "Variable 'time' not in Zarr store; available: ['ssrd', 'tp']"
    assert ZarrStreamingSource(two, "tp", None, None)._variable == "tp"


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        (dict(zarr_path=Path("x.zarr"), variable=None), "zarr_path"),
        (dict(zarr_path="x.zarr", variable=3), "variable"),
        (dict(zarr_path="x.zarr", variable=None, scale_factor="2"), "scale_factor"),
    ],
)
def test_argument_types_checked_before_store(kwargs, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        ZarrStreamingSource(global_start_date=None, global_end_date=None, **kwargs)


def test_scale_and_valid_range_fields(gen, tmp_path):
    path = _store(gen, tmp_path, attrs={"units": "K"})
    s = _src(path, scale_factor=2, valid_range=[0, 5, 99])
    assert s.scale_factor == 2.0 and type(s.scale_factor) is float
    assert s.valid_range == (0.0, 5.0)
    assert (s.n_bands, s.height, s.width) == (1, 2, 3)
    plain = _src(path)
    assert plain.scale_factor == 1.0 and plain.valid_range is None


def test_read_order_repeats_and_empty(gen, tmp_path):
    s = _src(_store(gen, tmp_path), valid_range=(0.0, 100.0), dtype_np="float32")
    raw = np.arange(24, dtype=np.float32).reshape(4, 2, 3)
    got = s.read_timesteps([3, 0, 0])
    assert got.shape == (3, 2, 3, 1) and got.dtype == np.float32 and got.flags.c_contiguous
    expected = (raw[[3, 0, 0]] - np.float32(0)) / np.float32(100.0 + 1e-6)
    np.testing.assert_array_equal(got[..., 0], expected)
    assert s.read_timesteps([]).shape == (0, 2, 3, 1)


@pytest.mark.parametrize(
    "indices, err, text",
    [
        (5, ValueError, "time_indices must be 1-D"),
        ([[0, 1]], ValueError, "time_indices must be 1-D"),
        ([-1], IndexError, "time_indices out of range [0, 4)"),
        ([0, 4], IndexError, "time_indices out of range [0, 4)"),
    ],
)
def test_read_index_errors_before_valid_range(gen, tmp_path, indices, err, text):
    s = _src(_store(gen, tmp_path))  # no valid range: the index errors still come first
    with pytest.raises(err) as exc:
        s.read_timesteps(indices)
    assert str(exc.value) == text


def test_read_without_valid_range(gen, tmp_path):
    with pytest.raises(ValueError, match="requires valid_range"):
        _src(_store(gen, tmp_path)).read_timesteps([0])


def test_clip_scale_and_normalise(gen, tmp_path):
    values = np.array([-5.0, 0.0, 10.0, 20.0, 50.0, np.nan], dtype=np.float32).reshape(1, 2, 3)
    path = _store(gen, tmp_path, times=pd.date_range("2020-01-01", periods=1), values=values)
    s = _src(path, valid_range=(0.0, 10.0), dtype_np="float32")
    got = s.read_timesteps([0]).ravel()
    top = np.float32(10.0) / np.float32(10.0 + 1e-6)
    np.testing.assert_array_equal(got[:5], np.array([0.0, 0.0, top, top, top], np.float32))
    assert np.isnan(got[5])
    scaled = _src(path, scale_factor=0.1, valid_range=(0.0, 10.0), dtype_np="float32")
    exp = np.clip(values.ravel()[:5] * np.float32(0.1), 0, 10) / np.float32(10.0 + 1e-6)
    np.testing.assert_array_equal(scaled.read_timesteps([0]).ravel()[:5], exp)
    flat = _src(path, valid_range=(3.0, 3.0), dtype_np="float32").read_timesteps([0]).ravel()
    np.testing.assert_array_equal(flat[:5], np.zeros(5, np.float32))


def test_cf_scaled_store_is_scaled_once(gen, tmp_path):
    # xarray decodes CF scale_factor itself; the source must not apply it a second time
    raw = np.full((1, 2, 3), 1000, dtype="int16")
    path = _store(gen, tmp_path, times=pd.date_range("2020-01-01", periods=1), values=raw,
                  attrs={"scale_factor": 0.01})
    s = _src(path, valid_range=(0.0, 100.0), dtype_np="float32")
    np.testing.assert_allclose(s.read_timesteps([0]), 10.0 / (100.0 + 1e-6), rtol=1e-6)


def test_float16_output_of_large_physical_range(gen, tmp_path):
    values = np.linspace(0, 4e6, 6, dtype=np.float32).reshape(1, 2, 3)
    path = _store(gen, tmp_path, times=pd.date_range("2020-01-01", periods=1), values=values)
    got = _src(path, valid_range=(0.0, 4e6)).read_timesteps([0])
    assert got.dtype == np.float16 and np.all(np.isfinite(got))
    assert got.min() >= 0 and got.max() <= 1


@pytest.mark.parametrize("start, end", [(None, None), (datetime(2020, 1, 1), None),
                                        (datetime(2020, 1, 1), datetime(2020, 1, 5))])
def test_frames_between_whole_seconds_are_put_where_a_reader_puts_them(gen, tmp_path, start,
                                                                      end):
    times = pd.date_range("2020-01-01 00:00:00.5", periods=4, freq="D")
    m = _src(_store(gen, tmp_path, times=times), start, end).build_meta_info()
    assert m["timestamps"][0] == "2020-01-01 00:00:00"
    iso = [None if d is None else d.isoformat() for d in (start, end)]
    assert m["t_norms"] == stored_frame_norms(m["timestamps"], *iso)


@pytest.mark.parametrize("newest_first", [False, True])
def test_a_store_in_either_time_order_reads_back_within_the_residual_threshold(
        gen, tmp_path, capsys, newest_first):
    # frames are served, timed and stored as the store dates them: newest first, the time
    # table runs from the first stamp (the newest) to the last, and a reader derives the same
    pytest.importorskip("klvrkit._native")
    T, H, W, threshold = 6, 5, 7, 0.002
    t, y, x = np.ogrid[0:1:T * 1j, 0:H, 0:W]
    values = (0.5 + 0.4 * np.sin(3 * t + 0.5 * y + 0.3 * x)).astype(np.float32)
    times = pd.date_range("2020-01-01", periods=T, freq="D")
    if newest_first:
        values, times = values[::-1], times[::-1]
    path = gen.make_zarr(tmp_path / "s.zarr", values, times, [10.0 - 0.25 * i for i in range(H)],
                         [0.25 * j for j in range(W)])
    meta = _src(path).build_meta_info()
    assert meta["timestamps"] == [f"{d:%Y-%m-%d %H:%M:%S}" for d in times]
    assert meta["t_norms"] == stored_frame_norms(meta["timestamps"])
    assert meta["t_norms"][0] == 0.0 and meta["t_norms"][-1] == 1.0

    comp = KLVRCompressor("float32", train_mode="native_cpu")
    comp.keep_source_values = True
    comp.load_dataset_zarr(path, valid_range=(0.0, 1.0))
    comp.prepare_training_data_optimized()
    comp.build_klvr_model(**TINY_NETWORK)
    comp.fit(epochs=2, batch_size=64)
    comp.save_klvr(str(tmp_path / "s.klvr"), save_residuals=True, residual_threshold=threshold)
    out = tmp_path / "s-rectified.klvr"
    with Container.open(str(out)) as c:
        record = read_chunk_bytes(c.read_chunk(c.manifest.chunks[0].file)).chunk_meta.extras
    with klvrkit.open(out, mode="native_cpu") as ds:
        assert [str(s)[:19] for s in ds.timestamps] == [f"{d:%Y-%m-%dT%H:%M:%S}" for d in times]
        read = np.stack([ds.read(time=k)[..., 0] for k in range(T)])
        by_date = np.stack([ds.read(time=d.to_pydatetime(), interpolate=True)[..., 0]
                            for d in times])
    np.testing.assert_array_equal(by_date, read)
    err = np.abs(read.astype(np.float64) - values.astype(np.float64))
    assert err.max() < threshold
    assert record["quality_metrics"]["bands"][0]["max"] == err.max()
    capsys.readouterr()


def test_meta_info_north_up(gen, tmp_path, capsys):
    path = _store(gen, tmp_path, attrs={"units": "K", "long_name": "temperature"})
    s = _src(path, datetime(2020, 1, 2), datetime(2020, 1, 4, 1))
    m = s.build_meta_info()
    assert list(m) == ["timestamps", "t_norms", "crs", "transform", "trans_matrix", "width",
                       "height", "n_bands", "bounds", "scale_factor", "source_units",
                       "source_long_name", "source_variable", "source_zarr_path"]
    assert m["timestamps"] == ["2020-01-02 00:00:00", "2020-01-03 00:00:00",
                               "2020-01-04 00:00:00"]
    assert m["transform"] == [0.25, 0.0, -0.125, 0.0, -0.25, 10.125]
    assert m["bounds"] == [-0.125, 9.625, 0.625, 10.125]
    assert m["crs"].startswith('GEOGCS["WGS 84",DATUM["WGS_1984"')
    assert m["crs"].endswith('AUTHORITY["EPSG","4326"]]')
    assert (m["source_units"], m["source_long_name"], m["source_variable"]) == (
        "K", "temperature", "v")
    assert m["t_norms"][0] == 0.0 and m["t_norms"][-1] < 1.0
    m["transform"][0] = 9.0
    assert m["trans_matrix"][0] == 9.0
    assert capsys.readouterr().out == ""


def test_meta_info_bounds_warning_and_single_pixel(gen, tmp_path, capsys):
    path = _store(gen, tmp_path, lats=[5.0], lons=[7.0],
                  values=np.zeros((4, 1, 1), np.float32))
    s = _src(path, datetime(2020, 1, 2), datetime(2020, 1, 4, 2))
    m = s.build_meta_info()
    assert m["transform"] == [0.25, 0.0, 6.875, 0.0, -0.25, 5.125]
    assert m["t_norms"] == [0.0, pytest.approx(24 / 50), pytest.approx(48 / 50)]
    assert (m["source_units"], m["source_long_name"]) == ("", "")
    # a start bound later than the first frame: the warning line, and 0.0
    s2 = ZarrStreamingSource(path, None, None, None)
    s2._global_start_date = datetime(2020, 1, 2)
    s2.build_meta_info()
    assert capsys.readouterr().out.count("is out of global bounds. Clamping.") == 1


def test_south_up_store_is_served_north_up(gen, tmp_path):
    """Ascending latitudes: frames flipped to north-up, the transform matches the north store."""
    times = pd.date_range("2020-01-01", periods=3)
    north = np.arange(18, dtype=np.float32).reshape(3, 2, 3)
    n_path = gen.make_zarr(tmp_path / "n.zarr", north, times, [10.0, 9.75], LONS)
    s_path = gen.make_zarr(tmp_path / "s.zarr", north[:, ::-1, :], times, [9.75, 10.0], LONS)
    n_src = _src(n_path, valid_range=(0, 100), dtype_np="float32")
    s_src = _src(s_path, valid_range=(0, 100), dtype_np="float32")
    np.testing.assert_array_equal(s_src.read_timesteps([2, 0]), n_src.read_timesteps([2, 0]))
    assert s_src.build_meta_info()["transform"] == n_src.build_meta_info()["transform"]
    assert s_src.build_meta_info()["bounds"] == n_src.build_meta_info()["bounds"]
    # east-to-west longitudes are mirrored the same way
    e_path = gen.make_zarr(tmp_path / "e.zarr", north[:, :, ::-1], times, [10.0, 9.75],
                           LONS[::-1])
    e_src = _src(e_path, valid_range=(0, 100), dtype_np="float32")
    np.testing.assert_array_equal(e_src.read_timesteps([1]), n_src.read_timesteps([1]))
    assert e_src.build_meta_info()["transform"] == n_src.build_meta_info()["transform"]


def test_unordered_latitudes_refused(gen, tmp_path):
    path = _store(gen, tmp_path, lats=[10.0, 9.0, 9.5],
                  values=np.zeros((4, 3, 3), np.float32))
    with pytest.raises(ValueError, match="latitude coordinate is not strictly monotonic"):
        _src(path)


def test_swapped_grid_dimensions_refused(gen, tmp_path):
    import xarray as xr

    ds = xr.Dataset(
        {"v": (("time", "longitude", "latitude"), np.zeros((2, 3, 2), np.float32))},
        coords={"time": pd.date_range("2020-01-01", periods=2), "latitude": LATS_N,
                "longitude": LONS},
    )
    ds.to_zarr(str(tmp_path / "swapped.zarr"), consolidated=True)
    with pytest.raises(ValueError, match="do not run \\(time, latitude, longitude\\)"):
        _src(str(tmp_path / "swapped.zarr"))


def test_grid_dimensions_checked_where_the_store_opens(tmp_path):
    import xarray as xr

    ds = xr.Dataset(
        {"v": (("time", "lat", "lon"), np.zeros((2, 2, 3), np.float32))},
        coords={"time": pd.date_range("2020-01-01", periods=2), "lat": LATS_N, "lon": LONS},
    )
    ds.to_zarr(str(tmp_path / "latlon.zarr"), consolidated=True)
    with pytest.raises(ValueError) as exc:
        _src(str(tmp_path / "latlon.zarr"))
    text = str(exc.value)
    assert "('time', 'lat', 'lon')" in text and "(time, latitude, longitude)" in text
    assert "['lat', 'lon', 'time']" in text


def _mercator_latitudes(north, south, n):
    y = np.linspace(np.log(np.tan(np.pi / 4 + np.radians(north) / 2)),
                    np.log(np.tan(np.pi / 4 + np.radians(south) / 2)), n)
    return np.degrees(2 * np.arctan(np.exp(y)) - np.pi / 2)


def test_uneven_grid_is_refused_at_opening(gen, tmp_path):
    lats = _mercator_latitudes(30.0, -20.0, 20)
    path = _store(gen, tmp_path, lats=lats, values=np.zeros((4, 20, 3), np.float32))
    steps = np.abs(np.diff(lats))
    with pytest.raises(ValueError) as exc:
        _src(path, valid_range=(0, 1))
    text = str(exc.value)
    assert text.startswith("latitude coordinate is not evenly spaced")
    assert f"{steps.min():.9g}" in text and f"{steps.max():.9g}" in text


@pytest.mark.parametrize("lons, px", [
    # float32 rounding of 0.01 steps near 355 spreads them by more than 0.1% of a step
    ((350 + np.arange(1000) * 0.01).astype(np.float32), None),
    # the pixel size is the span over the count less one, not the first step
    (np.array([0.0, 0.2500001, 0.5]), 0.25),
])
def test_regular_grid_pixel_size_from_the_whole_axis(gen, tmp_path, lons, px):
    path = _store(gen, tmp_path, lons=lons, values=np.zeros((4, 2, lons.size), np.float32))
    t = _src(path).build_meta_info()["transform"]
    x = lons.astype(np.float64)
    step = (x[-1] - x[0]) / (x.size - 1)
    assert t[0] == step and t[2] == x[0] - step / 2
    if px is not None:
        assert t[0] == px


def test_module_loads_numpy_only():
    import subprocess
    import sys

    from childenv import child_env

    code = (
        "import sys, klvrkit.encoder.cubeflow as m; "
        "print(sorted(n for n in ('rasterio', 'xarray', 'zarr', 'pandas', 'torch') "
        "if n in sys.modules)); "
        "from klvrkit.encoder.cubeflow import ZarrWindowSource; print(ZarrWindowSource.name)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=child_env()).stdout.split()
    assert out == ["[]", "zarr"]
