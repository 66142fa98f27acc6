"""`oneshot`, the bounded route (`estimate_config`, then `compress`) and `encode_tiled` end to
end on tiny inputs: each writes one container that reads back."""

from __future__ import annotations

import re

import numpy as np
import pytest

import klvrkit
from klvrkit.encoder.oneshot import compress, estimate_config, oneshot
from klvrkit.reader.reader import KLVRReader
from klvrkit.tiled.encoder import encode_tiled


def _geotiff_folder(gen, root):
    for i in range(3):
        gen.write_tif(root / f"img_2024-01-0{i + 1}.tif",
                      gen.frame_data(i, bands=2, h=16, w=12, dtype="uint16"))
    # physical values of the first frame: stored units at the uint16 scale
    return 16, 12, 2, gen.frame_data(0, bands=2, h=16, w=12).transpose(1, 2, 0) * 0.0001


def _hls_tile(gen, root):
    # 160 x 160: a 16-bit Fmask keeps every asset above the completeness floor
    size = 160
    gen.make_granule(root, "S30", "2021032T101559", size=size,
                     fmask=np.zeros((size, size), dtype=np.uint16))
    cols = np.arange(size)
    stored = np.stack([v * 10 + cols for v in gen.ASSET_VALUES.values()], axis=-1)
    return size, size, 10, np.broadcast_to(stored, (size, size, 10)) * 0.0001


def _zarr_store(gen, root):
    values = np.linspace(-5.0, 5.0, 4 * 8 * 10, dtype=np.float32).reshape(4, 8, 10)
    times = np.array(["2021-03-01", "2021-03-02", "2021-03-03", "2021-03-04"],
                     dtype="datetime64[ns]")
    gen.make_zarr(root, values, times, np.linspace(40, 33, 8), np.linspace(10, 19, 10))
    return 8, 10, 1, values[0][:, :, np.newaxis]


def _oneshot(root, out, block):
    return oneshot(root, out, block_size=block)


def _estimated_hls(root, out, block):
    return compress(estimate_config(root, out, dataset_mode="hls", block_size=block))


def _tiled(root, out, block):
    return str(encode_tiled(root, out, dataset_mode="zarr", bake_preview=False))


@pytest.mark.parametrize("make, name, route, block", [
    (_geotiff_folder, "scenes", _oneshot, None),
    # ten bands: blocks of 8 x 8 pixels keep the training short
    pytest.param(_hls_tile, "T50TMK", _estimated_hls, 8, marks=pytest.mark.slow),
    (_zarr_store, "cube.zarr", _tiled, None),
])
def test_each_input_writes_one_container_that_reads_back(gen, tmp_path, capsys, make, name,
                                                         route, block):
    root = tmp_path / name
    H, W, C, first = make(gen, root)
    out = route(root, tmp_path / "out.klvr", block)
    assert out == str(tmp_path / "out.klvr")
    reader = KLVRReader("native_cpu")
    reader.load(out)
    frame = reader.reconstruct_single_frame(0)
    assert frame.shape == (H, W, C) and np.isfinite(frame).any()
    # a tiny model is coarse, but it must land on the data's scale, not a rescaled one
    span = float(np.ptp(first))
    assert abs(float(np.nanmean(frame)) - float(first.mean())) < 0.5 * span
    assert ("Auto-estimated params" in capsys.readouterr().out) is (route is not _tiled)


def test_oneshot_writes_where_only_a_file_open_for_writing_can_be_locked(gen, tmp_path,
                                                                          nfs_locks):
    H, W, C, _ = _geotiff_folder(gen, tmp_path / "scenes")
    out = oneshot(tmp_path / "scenes", tmp_path / "out.klvr")
    reader = KLVRReader("native_cpu")
    reader.load(out)
    assert reader.reconstruct_single_frame(0).shape == (H, W, C)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.klvr", "scenes"]


@pytest.mark.parametrize("route", [
    lambda store, out: oneshot(store, out, dry_run=True),
    lambda store, out: estimate_config(store, out, dataset_mode="zarr"),
], ids=["oneshot", "estimate_config"])
def test_a_zarr_store_is_no_input_of_the_planned_routes(gen, tmp_path, route):
    _zarr_store(gen, tmp_path / "cube.zarr")
    with pytest.raises(FileNotFoundError, match="^No .tif/.tiff files found in "):
        route(tmp_path / "cube.zarr", tmp_path / "out.klvr")


def test_a_zarr_store_several_variables_names_the_call_that_takes_one(gen, tmp_path):
    store = gen.make_zarr(tmp_path / "two.zarr", np.zeros((3, 2, 3), np.float32),
                          np.array(["2021-03-01", "2021-03-02", "2021-03-05"],
                                   dtype="datetime64[ns]"),
                          [1.0, 0.0], [0.0, 1.0, 2.0], name="pwat", extra=["btmp"])
    out = str(tmp_path / "out.klvr")
    with pytest.raises(ValueError, match="2 data variables") as exc:
        encode_tiled(store, out, dataset_mode="zarr")
    named = re.findall(r"(\w+)\(store, out, dataset_mode='zarr', layout=\{'variable': 'btmp'\}\)",
                       str(exc.value))
    assert named == ["encode_tiled"]
    with klvrkit.open(encode_tiled(store, out, dataset_mode="zarr", layout={"variable": "btmp"}),
                      mode="native_cpu") as ds:
        assert ds.band_names == ["btmp"]
