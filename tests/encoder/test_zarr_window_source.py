"""A Zarr variable as a windowed source: north-up windows in physical units, dates and grid."""

from __future__ import annotations

from datetime import datetime

import numpy as np
import pytest

from klvrkit.encoder.sources import open_source

TIMES = np.array(["2021-03-01", "2021-03-02", "2021-03-05"], dtype="datetime64[ns]")


def cube():
    return np.arange(3 * 4 * 5, dtype=np.float32).reshape(3, 4, 5)


@pytest.mark.parametrize("south_first, east_first", [(False, False), (True, False),
                                                     (False, True), (True, True)])
def test_windows_are_north_up_west_left_in_any_store_order(tmp_path, gen, south_first,
                                                           east_first):
    lats = np.array([40.0, 39.0, 38.0, 37.0])
    lons = np.array([10.0, 11.0, 12.0, 13.0, 14.0])
    north_up = cube()
    rows = slice(None, None, -1 if south_first else 1)
    cols = slice(None, None, -1 if east_first else 1)
    path = gen.make_zarr(tmp_path / "s.zarr", north_up[:, rows, cols], TIMES, lats[rows],
                         lons[cols], name="tas")
    src = open_source(path, dataset_mode="zarr")
    assert (src.name, src.T, src.H, src.W, src.C) == ("zarr", 3, 4, 5, 1)
    np.testing.assert_array_equal(src.read_window(2, 1, 3, 2, 5)[..., 0], north_up[2, 1:3, 2:5])
    assert src.transform == [1.0, 0.0, 9.5, 0.0, -1.0, 40.5]
    assert src.dates == [datetime(2021, 3, 1), datetime(2021, 3, 2), datetime(2021, 3, 5)]
    assert src.band_names == ["tas"] and "WGS 84" in src.crs


def test_scale_offset_variable_choice_and_errors(tmp_path, gen):
    lats, lons = np.array([1.0, 0.0]), np.array([0.0, 1.0, 2.0])
    values = np.full((3, 2, 3), 10, np.int16)
    path = gen.make_zarr(tmp_path / "store", values, TIMES, lats, lons, name="a",
                         attrs={"scale_factor": 0.5, "add_offset": 1.0}, extra=["b"])
    with pytest.raises(ValueError, match="2 data variables"):
        open_source(path, dataset_mode="zarr")
    src = open_source(path, dataset_mode="zarr", layout={"variable": "a"})
    assert src.read_window(0, 0, 2, 0, 3).dtype == np.float32
    np.testing.assert_allclose(src.read_window(0, 0, 2, 0, 3), 6.0)
    with pytest.raises(IndexError, match="outside the 2 x 3 grid"):
        src.read_window(0, 0, 3, 0, 3)
    with pytest.raises(IndexError):
        src.read_window(3, 0, 1, 0, 1)
    src.close()
    assert src.H == 2


def test_several_variables_message_names_a_route_that_works(tmp_path, gen):
    from klvrkit.encoder.config import KLVRConfig

    values = np.zeros((3, 2, 3), np.float32)
    path = gen.make_zarr(tmp_path / "two.zarr", values, TIMES, [1.0, 0.0], [0.0, 1.0, 2.0],
                         name="pwat", extra=["btmp"])
    with pytest.raises(ValueError) as exc:
        open_source(path, dataset_mode="zarr")
    assert str(exc.value) == (
        "Zarr store contains 2 data variables ['btmp', 'pwat']; name the one to read with "
        "layout={'variable': 'btmp'} (data.layout in a configuration file): run "
        "encode_tiled(store, out, dataset_mode='zarr', layout={'variable': 'btmp'})."
    )
    cfg = KLVRConfig.from_dict({"data": {"dataset_mode": "zarr", "layout": {"variable": "pwat"}}})
    src = open_source(path, dataset_mode=cfg.dataset_mode, layout=cfg.layout)
    assert src.band_names == ["pwat"]


def test_grid_checked_where_the_store_opens(tmp_path, gen):
    import xarray as xr

    ds = xr.Dataset(
        {"v": (("time", "y", "x"), np.zeros((3, 2, 3), np.float32))},
        coords={"time": TIMES, "latitude": ("y", [1.0, 0.0]),
                "longitude": ("x", [0.0, 1.0, 2.0])},
    )
    ds.to_zarr(str(tmp_path / "yx.zarr"), consolidated=True)
    with pytest.raises(ValueError, match=r"has dimensions \('time', 'y', 'x'\).*"
                                         r"\(time, latitude, longitude\)"):
        open_source(tmp_path / "yx.zarr", dataset_mode="zarr")
    lats = np.array([30.0, 27.6, 25.2, 20.0])
    path = gen.make_zarr(tmp_path / "uneven.zarr", np.zeros((3, 4, 3), np.float32), TIMES, lats,
                         [0.0, 1.0, 2.0])
    with pytest.raises(ValueError, match="^latitude coordinate is not evenly spaced: its steps "
                                         "run from 2.4 to 5.2"):
        open_source(path, dataset_mode="zarr")
