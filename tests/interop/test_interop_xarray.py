"""Labelled-array export: variables per band, the time, y and x coordinates, the "crs"
attribute, frame selection, and refusals before any frame is read."""


import numpy as np
import pytest

import klvrkit
from klvrkit.interop import dataset_to_xarray


def test_variables_and_coordinates(fake):
    ds = fake(3, 4, 5, 2)
    out = dataset_to_xarray(ds)
    assert list(out.data_vars) == ["b0", "b1"]
    for k, name in enumerate(["b0", "b1"]):
        var = out[name]
        assert var.dims == ("time", "y", "x") and var.dtype == np.float32
        np.testing.assert_array_equal(var.values, np.stack([ds.frame(t)[..., k]
                                                            for t in range(3)]))
    assert list(out["time"].values) == ds.timestamps
    assert out["x"].dtype == np.float64
    np.testing.assert_array_equal(out["x"].values, 500000.0 + (np.arange(5) + 0.5) * 30.0)
    np.testing.assert_array_equal(out["y"].values, 4e6 - (np.arange(4) + 0.5) * 30.0)
    assert out.attrs == {"crs": "EPSG:32633"}
    assert ds.reads == [(t, [k]) for k in range(2) for t in range(3)]


@pytest.mark.parametrize("times, frames", [
    (None, [0, 1, 2]), ([0, 1, 2], [0, 1, 2]), ([2, 0, 2], [2, 0, 2]), ([1.9, 0], [1, 0]),
])
def test_frame_selection(fake, times, frames):
    ds = fake(3, 2, 2, 1)
    out = dataset_to_xarray(ds, times)
    assert list(out["time"].values) == [ds.timestamps[i] for i in frames]
    np.testing.assert_array_equal(out["b0"].values, np.stack([ds.frame(t)[..., 0]
                                                              for t in frames]))


def test_without_transform_the_coordinates_are_indices(fake):
    out = dataset_to_xarray(fake(1, 3, 2, 1, transform=None))
    assert out["y"].values.tolist() == [0.0, 1.0, 2.0] and out["x"].values.tolist() == [0, 1]
    assert out["x"].dtype == np.float64


@pytest.mark.parametrize("band_names, n_bands, names, sources", [
    ([], 2, ["band_0", "band_1"], [0, 1]),
    (None, 2, ["band_0", "band_1"], [0, 1]),
    (["red"], 2, ["red"], [0]),
    (["a", "a"], 2, ["a"], [1]),
])
def test_band_names(fake, band_names, n_bands, names, sources):
    ds = fake(1, 2, 2, n_bands)
    ds.band_names = band_names
    out = dataset_to_xarray(ds)
    assert list(out.data_vars) == names
    for name, k in zip(names, sources):
        np.testing.assert_array_equal(out[name].values[0], ds.frame(0)[..., k])


def test_crs_attribute(fake):
    assert "crs" not in dataset_to_xarray(fake(1, crs=None)).attrs
    empty = fake(1, 2, 2, 0)
    empty.band_names = []
    out = dataset_to_xarray(empty)
    assert list(out.data_vars) == [] and out.attrs == {"crs": "EPSG:32633"}

    class Crs:
        def __str__(self):
            return "EPSG:4326"
    assert dataset_to_xarray(fake(1, crs=Crs())).attrs == {"crs": "EPSG:4326"}


class Frames(list):
    pass


@pytest.mark.parametrize("times, error, match", [
    ((0, 1), TypeError, "'times'.*expected list or None, got tuple"),
    (range(2), TypeError, "got range"),
    (np.arange(2), TypeError, "got ndarray"),
    (Frames([0]), TypeError, "got Frames"),
    (["0"], TypeError, "'0'"),
])
def test_refusals_read_no_frame(fake, times, error, match):
    ds = fake(3)
    with pytest.raises(error, match=match):
        dataset_to_xarray(ds, times)
    assert ds.reads == []


@pytest.mark.parametrize("timestamps, times", [
    ([], None),  # a container that stores no time stamps: no frame has a label
    (["2024-03-01"], [0, 1]),
    (None, [0, 3]),
])
def test_an_index_beyond_the_timestamps_is_their_indexing_error(fake, timestamps, times):
    ds = fake(3, timestamps=timestamps)
    with pytest.raises(IndexError, match="^list index out of range$"):
        dataset_to_xarray(ds, times)
    assert ds.reads == []


def test_empty_selection_is_the_stacking_error(fake):
    with pytest.raises(ValueError):
        dataset_to_xarray(fake(3), [])


def test_missing_xarray(fake, hide_module):
    hide_module("xarray")
    ds = fake(1)
    with pytest.raises(ImportError, match=r"^xarray is required for to_xarray\(\)\. "):
        dataset_to_xarray(ds)
    assert ds.reads == []


def test_real_container(tiled_export):
    with klvrkit.open(tiled_export.path, mode="native_cpu") as ds:
        out = dataset_to_xarray(ds, [2, 0])
        want = np.stack([ds.read(t=2), ds.read(t=0)])
        stamps = [ds.timestamps[2], ds.timestamps[0]]
    assert list(out.data_vars) == ["b0", "b1"] and list(out["time"].values) == stamps
    np.testing.assert_array_equal(out["b1"].values, want[..., 1])
    assert out["x"].values[0] == 500000.0 + 15.0 and out["y"].values[0] == 4000000.0 - 15.0
    assert out.attrs["crs"] == "EPSG:32633"
