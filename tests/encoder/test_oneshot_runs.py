"""`oneshot` and the bounded route (`estimate_config`, then `compress`) end to end on tiny
inputs: each writes one container that reads back."""

from __future__ import annotations

import inspect
import re

import numpy as np
import pytest

import klvrkit
from klvrkit.encoder.oneshot import compress, estimate_config, oneshot
from klvrkit.reader.reader import KLVRReader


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


@pytest.mark.parametrize("make, name, block", [
    (_geotiff_folder, "scenes", None),
    # ten bands: blocks of 8 x 8 pixels keep the training short
    pytest.param(_hls_tile, "T50TMK", 8, marks=pytest.mark.slow),
    (_zarr_store, "cube.zarr", None),
])
def test_oneshot_writes_one_container_that_reads_back(gen, tmp_path, capsys, make, name, block):
    root = tmp_path / name
    H, W, C, first = make(gen, root)
    out = oneshot(root, tmp_path / "out.klvr", block_size=block)
    assert out == str(tmp_path / "out.klvr")
    reader = KLVRReader("native_cpu")
    reader.load(out)
    frame = reader.reconstruct_single_frame(0)
    assert frame.shape == (H, W, C) and np.isfinite(frame).any()
    # a tiny model is coarse, but it must land on the data's scale, not a rescaled one
    span = float(np.ptp(first))
    assert abs(float(np.nanmean(frame)) - float(first.mean())) < 0.5 * span
    assert "Auto-estimated params" in capsys.readouterr().out


def test_the_bounded_route_finds_a_zarr_store_by_itself(gen, tmp_path, capsys):
    _, _, _, first = _zarr_store(gen, tmp_path / "cube.zarr")
    cfg = estimate_config(tmp_path / "cube.zarr", tmp_path / "out.klvr")
    assert cfg.dataset_mode == "zarr"
    cfg.save_residuals, cfg.residual_threshold = True, 0.05
    with klvrkit.open(compress(cfg), mode="native_cpu") as ds:
        assert ds.band_names == ["v"] and ds.shape == (4, 8, 10, 1)
        err = np.abs(ds.read(0) - first).max()
    assert err <= 0.05 * 1.001, err


@pytest.mark.parametrize("route", ["oneshot", "estimate_config", "encode_tiled"])
def test_a_store_of_several_variables_is_refused_with_a_call_that_works(gen, tmp_path, route):
    from klvrkit.tiled.encoder import encode_tiled

    calls = {"oneshot": oneshot, "estimate_config": estimate_config,
             "encode_tiled": encode_tiled}
    store = gen.make_zarr(tmp_path / "two.zarr", np.zeros((3, 2, 3), np.float32),
                          np.array(["2021-03-01", "2021-03-02", "2021-03-05"],
                                   dtype="datetime64[ns]"),
                          [1.0, 0.0], [0.0, 1.0, 2.0], name="pwat", extra=["btmp"])
    out = str(tmp_path / "out.klvr")
    with pytest.raises(ValueError, match="2 data variables") as exc:
        calls[route](store, out)
    named = re.findall(r"(\w+)\(store, out, layout=\{'variable': 'btmp'\}\)", str(exc.value))
    # the call the message spells out takes the layout: this route's own, or one in its place
    assert named and all("layout" in inspect.signature(calls[n]).parameters for n in named)
    assert estimate_config(store, out, layout={"variable": "btmp"}).layout == {
        "variable": "btmp"}
