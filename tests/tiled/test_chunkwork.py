"""Chunk planning of the tiled encoder: axis splitting and the per-chunk option and model
parameter resolution."""

from __future__ import annotations

import sys
import types
from datetime import datetime

import pytest

from klvrkit.tiled import encoder as tiled


def _ends(extents):
    return [e for _, e in extents]


@pytest.mark.parametrize(
    "length, tile, threshold, expected",
    [
        (0, 100, 0.1, []),
        (-5, 100, 0.1, []),
        (500, 0, 0.1, [(0, 500)]),
        (500, -3, 0.1, [(0, 500)]),
        (500, 500, 0.1, [(0, 500)]),
        (500, 800, 0.1, [(0, 500)]),
        (5401, 1800, 0.1, [(0, 1800), (1800, 3600), (3600, 5401)]),
        (5401, 1000, 0.1, [(k * 1000, (k + 1) * 1000) for k in range(5)] + [(5000, 5401)]),
        (438, 200, 0.1, [(0, 200), (200, 400), (400, 438)]),
        # a remainder equal to the threshold stays a tile of its own
        (220, 200, 0.1, [(0, 200), (200, 220)]),
        (600, 200, 0.1, [(0, 200), (200, 400), (400, 600)]),
        (210, 200, 0.0, [(0, 200), (200, 210)]),
        (210, 200, -1.0, [(0, 200), (200, 210)]),
        (390, 200, 1.0, [(0, 390)]),
        (390, 200, 5.0, [(0, 390)]),
        (201, 200, float("nan"), [(0, 200), (200, 201)]),
        (4, 1, 0.1, [(0, 1), (1, 2), (2, 3), (3, 4)]),
        # reals are truncated toward zero
        (438.9, 200.7, 0.1, [(0, 200), (200, 400), (400, 438)]),
    ],
)
def test_split_axis(length, tile, threshold, expected):
    got = tiled._split_axis(length, tile, threshold)
    assert got == expected
    if got:
        assert got[0][0] == 0 and got[-1][1] == int(length)
        assert all(a[1] == b[0] for a, b in zip(got, got[1:]))


def test_split_axis_default_threshold():
    assert _ends(tiled._split_axis(5401, 1800)) == [1800, 3600, 5401]


@pytest.mark.parametrize("args", [("10", 5), (10, None), (10, 5, "0.1")])
def test_split_axis_refuses_non_numbers(args):
    with pytest.raises(TypeError):
        tiled._split_axis(*args)


def test_tables():
    assert len(tiled._MODEL_KEYS) == len(set(tiled._MODEL_KEYS)) == 14
    assert tiled._MODEL_KEYS[0] == "xy_hash_size" and tiled._MODEL_KEYS[-1] == "disable_temporal"
    d = tiled._TRAIN_OPT_DEFAULTS
    assert list(d) == [
        "lr_hash", "train_loss_type", "batch_size", "use_log", "force_zero_training",
        "train_dtype", "train_mode", "early_stop", "early_stop_patience",
        "early_stop_min_delta_rel", "early_stop_warmup_epochs", "early_stop_ema_alpha",
        "importance_sampling", "imp_warmup_frac", "imp_alpha", "imp_refresh_epochs"]
    assert (d["train_mode"], d["train_dtype"], d["early_stop"]) == ("native_wgpu", "auto", True)
    assert (d["imp_warmup_frac"], d["imp_alpha"], d["batch_size"]) == (0.4, 0.5, 524288)


@pytest.mark.parametrize(
    "have, changed",
    [
        ({}, {}),
        ({"lr_hash": None}, {"lr_hash": None}),
        ({"train_dtype": "float32", "xy_tile_size": 512, "epochs": 3}, {"train_dtype": "float32"}),
        ({"batch_size": 64.0, "early_stop": False}, {"batch_size": 64.0, "early_stop": False}),
    ],
)
def test_resolve_train_opts(have, changed):
    before = dict(have)
    got = tiled._resolve_train_opts(have)
    assert list(got) == list(tiled._TRAIN_OPT_DEFAULTS)
    assert got == {**tiled._TRAIN_OPT_DEFAULTS, **changed}
    assert have == before
    assert got is not tiled._TRAIN_OPT_DEFAULTS


FULL_MODEL = {k: i + 1 for i, k in enumerate(tiled._MODEL_KEYS)}
PLANNED = {k: 100 + i for i, k in enumerate(tiled._MODEL_KEYS)}


@pytest.fixture
def planner(monkeypatch):
    """A stand-in size planner that records its calls and returns a fixed plan."""
    calls = []
    plan_params = dict(PLANNED, epochs=30, lr=0.001, lr_hash=0.005, xy_tile_size=1024)

    def estimate_params(probe, gpu_mem_gb=None, safety_factor=0.85, block_size_override=None,
                        xy_tile_size_override=None, t_tile_size_override=None):
        calls.append((probe, gpu_mem_gb, block_size_override))
        return types.SimpleNamespace(params=plan_params)

    mod = types.ModuleType("klvrkit.encoder.sizeplanner")
    mod.estimate_params = estimate_params
    monkeypatch.setitem(sys.modules, "klvrkit.encoder.sizeplanner", mod)
    import klvrkit.encoder as enc

    monkeypatch.setattr(enc, "sizeplanner", mod, raising=False)
    return types.SimpleNamespace(calls=calls, params=plan_params)


@pytest.mark.parametrize("override", [None, {}])
def test_planner_path_without_overrides(planner, override):
    mp, epochs, lr, opts = tiled._resolve_chunk_model_params(3, 40, 50, 4, override, 6.0, (2, 2))
    assert list(mp) == [*tiled._MODEL_KEYS, "enable_deformation", "ref_t_for_deformation"]
    assert mp == {**PLANNED, "enable_deformation": False, "ref_t_for_deformation": -1.0}
    assert (epochs, lr) == (30, 0.001)
    assert opts == tiled._TRAIN_OPT_DEFAULTS
    (probe, gpu, block), = planner.calls
    assert (gpu, block) == (6.0, (2, 2))
    assert (probe.T, probe.H, probe.W, probe.n_bands, probe.dtype) == (3, 40, 50, 4, "uint8")
    assert str(probe.input_folder) == "chunk" and [str(p) for p in probe.input_files] == [
        "chunk/a.tif"
    ]
    assert probe.has_nodata is True
    assert probe.dates == [datetime(2020, 1, 1), datetime(2020, 1, 2), datetime(2020, 1, 3)]


def test_planner_path_overrides_win(planner):
    have = {k: FULL_MODEL[k] for k in tiled._MODEL_KEYS[:-1]}  # 13 of 14
    have.update(epochs=7, xy_tile_size=64, lr_hash=None)
    mp, epochs, lr, opts = tiled._resolve_chunk_model_params(1, 8, 8, 1, have, None, (1, 1))
    assert [mp[k] for k in tiled._MODEL_KEYS] == [
        *(FULL_MODEL[k] for k in tiled._MODEL_KEYS[:-1]),
        PLANNED["disable_temporal"],
    ]
    assert (epochs, lr) == (7, 0.001)
    assert opts["lr_hash"] is None
    assert planner.calls[0][0].dates == [datetime(2020, 1, 1)]


def test_planner_path_plan_without_epochs_lr(planner):
    del planner.params["epochs"], planner.params["lr"]
    _, epochs, lr, _ = tiled._resolve_chunk_model_params(2, 8, 8, 1, None, None, (1, 1))
    assert (epochs, lr) == (30, 0.01)


def test_plan_missing_model_key_fails(planner):
    del planner.params["decoder_hidden"]
    with pytest.raises(KeyError, match="decoder_hidden"):
        tiled._resolve_chunk_model_params(2, 8, 8, 1, None, None, (1, 1))


@pytest.mark.parametrize(
    "extra, epochs, lr, tail",
    [
        ({"epochs": 50}, 50, 0.01, {"enable_deformation": False, "ref_t_for_deformation": -1.0}),
        (
            {"enable_deformation": 1, "ref_t_for_deformation": "0.5", "lr": 0.02},
            30,
            0.02,
            {"enable_deformation": True, "ref_t_for_deformation": 0.5},
        ),
        (
            {"temporal_mode": "latent", "t1d_n_levels": 4, "code_hash_size": 20},
            30,
            0.01,
            {
                "enable_deformation": False,
                "ref_t_for_deformation": -1.0,
                "temporal_mode": "latent",
                "code_hash_size": 20,
                "t1d_n_levels": 4,
            },
        ),
        (
            {"temporal_mode": "hash3d", "code_hash_size": 20},
            30,
            0.01,
            {"enable_deformation": False, "ref_t_for_deformation": -1.0},
        ),
    ],
)
def test_direct_path(monkeypatch, extra, epochs, lr, tail):
    # the planner must not even be imported on this path
    monkeypatch.setitem(sys.modules, "klvrkit.encoder.sizeplanner", None)
    have = {**FULL_MODEL, **extra}
    before = dict(have)
    mp, ep, rate, opts = tiled._resolve_chunk_model_params(5, 10, 10, 2, have, None, (1, 1))
    assert list(mp) == [*tiled._MODEL_KEYS, *tail]
    assert mp == {**FULL_MODEL, **tail}
    assert (ep, rate) == (epochs, lr)
    assert opts == tiled._TRAIN_OPT_DEFAULTS
    assert have == before


@pytest.mark.parametrize(
    "override, err",
    [
        ({**FULL_MODEL, "ref_t_for_deformation": "late"}, ValueError),
        ({**FULL_MODEL, "ref_t_for_deformation": None}, TypeError),
        (["xy_hash_size"], AttributeError),
    ],
)
def test_resolution_errors(override, err):
    with pytest.raises(err):
        tiled._resolve_chunk_model_params(1, 4, 4, 1, override, None, (1, 1))


def test_planner_import_failure_propagates(monkeypatch):
    monkeypatch.setitem(sys.modules, "klvrkit.encoder.sizeplanner", None)
    with pytest.raises(ImportError):
        tiled._resolve_chunk_model_params(1, 4, 4, 1, None, None, (1, 1))


def test_planner_path_with_the_real_planner():
    mp, epochs, lr, opts = tiled._resolve_chunk_model_params(4, 96, 80, 3, {"decoder_hidden": 24},
                                                          4.0, (1, 1))
    assert list(mp)[:14] == list(tiled._MODEL_KEYS) and mp["decoder_hidden"] == 24
    assert (epochs, lr) == (30, 0.001)
    assert opts == tiled._TRAIN_OPT_DEFAULTS
