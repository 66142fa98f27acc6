"""The residual bound on what `klvrkit.open` gives back: with `save_residuals` no valid value
reads back (frames, pixel series, map points) further off its source value than the
threshold, computed in float64 from the two float32 values, on both encode routes and both
kinds of stored residuals, for values built to sit just beyond the threshold."""

from __future__ import annotations

import numpy as np
import pytest

from readback import (SMALL, beyond, dates_for, edge_threshold, just_beyond, user_reads,
                      write_geotiff_folder)
from klvrkit.encoder import _fitloop
from klvrkit.encoder.oneshot import compress, estimate_config
from klvrkit.tiled.encoder import encode_tiled

pytest.importorskip("klvrkit._native")

T, H, W = 3, 16, 16
LO, HI = -5.0, 5.0


@pytest.fixture
def untrained(monkeypatch):
    """Training options under which every chunk keeps its initial (seeded) weights: a network
    whose values do not depend on the data, only on its range."""
    monkeypatch.setattr(_fitloop, "_ETA_MIN", 0.0)
    # steps at a rate of 0 change no weight: as few as the loop takes
    monkeypatch.setattr(_fitloop, "_SMALL_DATA_TARGET_STEPS", 1)
    return dict(SMALL, lr=0.0, train_dtype="float32")


def _encode(route, tmp_path, name, cube, threshold, train, **kw):
    folder = write_geotiff_folder(tmp_path / f"{name}_tifs", cube, dates_for(cube.shape[0]))
    out = tmp_path / f"{name}.klvr"
    if route == "encode_tiled":
        return encode_tiled(folder, out, params_override=train, save_residuals=True,
                            residual_threshold=threshold, bake_preview=False, **kw)
    cfg = estimate_config(folder, out)
    cfg.save_residuals, cfg.residual_threshold, cfg.bake_preview = True, threshold, False
    for key, value in {**train, **kw}.items():
        setattr(cfg, key, value)
    return compress(cfg)


def _anchored(cube, tile):
    """`cube` with the range of every chunk pinned: LO and HI at two cells of the first frame
    in each tile of `tile` pixels."""
    cube = np.clip(cube, LO, HI).astype(np.float32)
    for y in range(0, cube.shape[1], tile):
        for x in range(0, cube.shape[2], tile):
            cube[0, y, x], cube[0, y, x + 1] = LO, HI
    return cube


@pytest.mark.parametrize("route, grid", [
    ("encode_tiled", {"xy_tile_size": -1}),
    ("encode_tiled", {"xy_tile_size": 8, "overlap": 2}),
    ("encode_tiled", {"xy_tile_size": 8, "block_size": (2, 2)}),
    ("compress", {}),
])
def test_values_just_beyond_the_threshold_read_back_within_it(tmp_path, untrained, route,
                                                              grid):
    rng = np.random.default_rng(0)
    tile = grid.get("xy_tile_size", -1) if grid.get("xy_tile_size", -1) > 0 else H
    first = _anchored(rng.normal(0.0, 0.5, (T, H, W, 1)), tile)
    first[1, 5:8, 5:8] = np.nan  # NoData
    base = user_reads(_encode(route, tmp_path, "first", first, 1e9, untrained, **grid))["read"]
    # the same range, so the same network values: valid cells just beyond them, where that
    # stays inside the range
    threshold = edge_threshold(base)
    edge = just_beyond(base, threshold)
    inside = (edge >= LO) & (edge <= HI)
    assert inside[np.isfinite(first)].mean() > 0.5
    cube = _anchored(np.where(inside, edge, first), tile)
    out = _encode(route, tmp_path, "edge", cube, threshold, untrained, **grid)
    reads = user_reads(out)
    np.testing.assert_array_equal(
        user_reads(_encode(route, tmp_path, "again", cube, 1e9, untrained, **grid))["read"],
        base)
    for how, values in reads.items():
        largest, n_beyond, lost = beyond(cube, values, threshold)
        assert (n_beyond, lost) == (0, 0), (how, largest, threshold)


@pytest.mark.parametrize("train_dtype, rows", [("float16", np.float16), ("auto", np.float16),
                                              ("float32", np.float32)])
def test_a_residual_encode_trains_as_asked_and_keeps_the_bound(tmp_path, untrained, monkeypatch,
                                                               train_dtype, rows):
    from klvrkit.encoder.learnbridge import NativeTrainer

    pooled = []
    append = NativeTrainer.append_masked_training_pool

    def recorded(trainer, values, *args, **kwargs):
        pooled.append(np.asarray(values).dtype)
        return append(trainer, values, *args, **kwargs)

    monkeypatch.setattr(NativeTrainer, "append_masked_training_pool", recorded)
    train = dict(untrained, train_dtype=train_dtype)
    rng = np.random.default_rng(4)
    first = _anchored(rng.normal(0.0, 0.5, (T, H, W, 1)), H)
    base = user_reads(_encode("encode_tiled", tmp_path, "first", first, 1e9, train))["read"]
    threshold = edge_threshold(base)
    edge = just_beyond(base, threshold)
    cube = _anchored(np.where((edge >= LO) & (edge <= HI), edge, first), H)
    reads = user_reads(_encode("encode_tiled", tmp_path, "edge", cube, threshold, train))
    assert set(pooled) == {np.dtype(rows)}
    for how, values in reads.items():
        largest, n_beyond, lost = beyond(cube, values, threshold)
        assert (n_beyond, lost) == (0, 0), (how, largest, threshold)


def test_band_units_coarser_than_the_threshold_give_way(tmp_path, untrained):
    # integer digital numbers of 0.01: a residual in whole units reads back up to 0.005 off,
    # beyond a threshold of 0.004
    import rasterio
    from rasterio.transform import from_origin

    rng = np.random.default_rng(1)
    dn = rng.integers(0, 1000, (T, H, W)).astype(np.uint16)
    folder = tmp_path / "dn"
    folder.mkdir()
    for t, d in enumerate(dates_for(T)):
        with rasterio.open(folder / f"frame_{d:%Y-%m-%d}.tif", "w", driver="GTiff", height=H,
                           width=W, count=1, dtype="uint16", crs="EPSG:32633",
                           transform=from_origin(500000.0, 4200000.0, 30.0, 30.0)) as ds:
            ds.write(dn[t][None])
    out = encode_tiled(folder, tmp_path / "dn.klvr", xy_tile_size=-1, params_override=untrained,
                       save_residuals=True, residual_threshold=0.004, data_scale=0.01,
                       bake_preview=False)
    cube = (dn.astype(np.float32) * np.float32(0.01))[..., None]
    for how, values in user_reads(out).items():
        largest, n_beyond, lost = beyond(cube, values, 0.004)
        assert (n_beyond, lost) == (0, 0), (how, largest)
