from datetime import datetime
from pathlib import Path

import numpy as np
import pytest

from klvrkit.encoder import sizeplanner as sp
from klvrkit.encoder.scanlet import ProbeResult
from klvrkit.encoder.sizeplanner import (
    DTYPE_SCALE,
    Plan,
    build_report,
    estimate_params,
    plan_to_config_dict,
    solve_hash_size_for_collision_ratio,
)

PARAM_KEYS = [
    "project_name", "n_bands", "data_scale", "global_start_date", "global_end_date",
    "input_valid_range", "input_p99_removal", "dataset_mode", "epochs", "lr", "lr_hash",
    "cords_norm_mode", "mode", "train_dtype", "train_loss_type", "xy_hash_size",
    "xy_base_resolution", "xy_n_levels", "xy_per_level_scale", "xy_features_per_level",
    "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale", "t_features_per_level",
    "spatial_scale", "decoder_hidden", "n_hidden_layers", "disable_temporal", "block_size",
    "enable_deformation", "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
    "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_alpha",
    "imp_warmup_frac", "imp_refresh_epochs", "tiled_enabled", "xy_tile_size", "t_tile_size",
    "quantization_bit", "mask_mode", "out_dtype", "bake_preview", "save_residuals",
    "residual_threshold",
]
ESTIMATE_KEYS = [
    "total_params", "total_params_M", "gpu_mem_gb", "gpu_mem_budget_gb", "gpu_mem_total_gb",
    "file_mb", "wall_min",
]
WARN_TAIL = (
    " GB. Params kept as-is (size-driven). If training OOMs, lower tile_size or xy_hash_size."
)


def make_probe(H=512, W=512, T=1, n_bands=1, dtype="uint16", dates=None, **kw):
    fields = dict(
        input_folder=Path("/data/cube"),
        input_files=[Path(f"/data/cube/f{i}.tif") for i in range(T)],
        H=H, W=W, T=T, n_bands=n_bands, dtype=dtype,
        dates=dates or [datetime(2024, 1, 1)],
        has_nodata=False,
    )
    fields.update(kw)
    return ProbeResult(**fields)


# --------------------------------------------------------------------------- record, table


def test_dtype_scale_table():
    assert list(DTYPE_SCALE) == ["uint8", "uint16", "int16", "float32", "float64"]
    assert 255 * DTYPE_SCALE["uint8"] == 1.0
    assert DTYPE_SCALE["uint8"] == 0.00392156862745098
    assert DTYPE_SCALE["uint16"] == DTYPE_SCALE["int16"] == 0.0001
    assert DTYPE_SCALE["float32"] == DTYPE_SCALE["float64"] == 1.0
    assert DTYPE_SCALE.get("int32", 1.0) == 1.0
    with pytest.raises(TypeError):
        DTYPE_SCALE["int32"] = 2.0  # shared with the tiled encoder: nobody may change it


def test_plan_defaults_and_text_form():
    a, b = Plan({}, {}), Plan({}, {})
    a.downgrades.append({"rule": "WARN", "msg": "x"})
    assert b.downgrades == []
    assert str(b) == "" and b.feasible is True
    b.report = "line one\nline two"
    assert str(b) == "line one\nline two"


def test_gpu_probe_measures_nothing():
    assert sp._gpu_free_gb() is None


# --------------------------------------------------------------------------- size arithmetic


@pytest.mark.parametrize(
    "args, expected",
    [
        ((64, 1.5, 8, 19, 4, 2), 5_881_808),  # 1093.5 rounds to the even 1094; two levels capped
        ((1, 2.5, 2, 16, 2, 2), 10),  # 2.5 rounds to 2
        ((0, 2.0, 1, 16, 2, 2), 2),  # resolution below 1 counts as 1
        ((64, 1.5, 0, 19, 4, 2), 0),
        ((64, 1.5, -3, 19, 4, 2), 0),
        ((1000, 1.0, 1, 16, 2, 2), 2 * 65536),  # cells above the slots give exactly the slots
        ((4, 2.0, 2, 16, 1, 3), 64 + 512),  # three dimensions
        ((64.9, 1.5, 8.7, 19.2, 4.9, 2.5), 5_881_808),  # integer arguments truncated
        ((2, 1e300, 5, 16, 1, 2), 4 + 4 * 65536),  # a level beyond any double fills the table
    ],
)
def test_count_hash_params(args, expected):
    assert sp._count_hash_params(*args) == expected


@pytest.mark.parametrize(
    "args, error",
    [((64, 1.5, 8, -1, 4, 2), ValueError), ((64, "1.5", 8, 19, 4, 2), TypeError),
     (("64", 1.5, 8, 19, 4, 2), TypeError)],
)
def test_count_hash_params_refuses(args, error):
    with pytest.raises(error):
        sp._count_hash_params(*args)


@pytest.mark.parametrize(
    "args, expected",
    [((64, 3, 32, 4), 14_852), ((64, 3, 0, 0), 12_544), ((8, 0, 2, 1), 2 * 8 + 8 + 8 + 1),
     ((64.7, 3.2, 32.9, 4.1), 14_852)],
)
def test_decoder_params(args, expected):
    assert sp._decoder_params(*args) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0,), 2.15),
        ((0, 0, 0), 2.05),  # the output width never falls below 1
        ((1_000_000,), 2.1723517417907714),
        ((10_000_000, 16, 6), 6.223517417907715),  # 96 channels, capped at 4 GB
        ((10_000_000, 4, 10), 4.223517417907715),
    ],
)
def test_estimate_gpu_mem_gb(args, expected):
    assert sp._estimate_gpu_mem_gb(*args) == expected


def test_estimate_gpu_mem_gb_refuses_text():
    with pytest.raises(TypeError, match="block_pixels"):
        sp._estimate_gpu_mem_gb(10, "4")


@pytest.mark.parametrize(
    "values, expected",
    [(0, 0.005), (100_000_000, 0.005), (100_000_001, 0.02), (1_000_000_000, 0.02),
     (1_000_000_001, 0.05), (5_000_000_000, 0.05), (5_000_000_001, 0.1), (2.19e11, 0.1)],
)
def test_residual_threshold_steps(values, expected):
    assert sp._residual_threshold_for(values) == expected
    assert sp._residual_threshold_for(values, 0.01) == 2 * expected


def test_residual_threshold_refuses_text():
    with pytest.raises(TypeError, match="total_values"):
        sp._residual_threshold_for("1000")


# --------------------------------------------------------------------------- solvers


@pytest.mark.parametrize(
    "extent, base, n_default, overshoot, expected",
    [
        (2048, 64, 12, 1.01, (1.3716, 12)),  # 1.37159... rounded up
        (100, 64, 12, 1.01, (1.1209, 5)),  # lowered
        (200_000, 64, 12, 1.01, (1.9571, 13)),  # raised
        (10_000_000, 64, 12, 1.01, (2.0, 16)),  # stops at l_max, factor capped
        (64, 64, 12, 1.01, (1.1, 2)),
        (0, 64, 12, 1.01, (1.1, 2)),
        (1000, 64, 20, 1.01, (1.1563, 20)),  # preferred count above l_max stays
        (500, 64, 1, 1.01, (1.9909, 4)),  # preferred count below l_min starts at 2
        (365, 16, 8, 1.0, (1.5633, 8)),
        (1000, 16, 8, 1.0, (1.8054, 8)),  # rounded up, not to nearest
        (2048, 16, 8, 1.0, (2.0, 8)),  # exactly hi adds no level
        (16, 16, 8, 1.0, (1.1, 2)),
    ],
)
def test_solve_scale_levels(extent, base, n_default, overshoot, expected):
    assert sp._solve_scale_levels(extent, base, n_default, overshoot=overshoot) == expected


@pytest.mark.parametrize(
    "n_cells, kw, expected",
    [
        (0, {}, 16),
        (65_536, {}, 16),
        (262_144, {}, 17),
        (1_000_000, {}, 18),  # target above the band, lowered
        (1_048_576, {}, 19),
        (4_194_304, {}, 21),
        (100_000_000, {}, 25),
        (1_000_000_000, {}, 25),  # lowered to the cap
        (1_000_000, {"frac_lo": 0.5, "frac_hi": 0.25}, 19),  # empty band: h_lo wins
        (1_000_000, {"hard_cap": 12}, 16),  # HASH_MIN wins over the cap
    ],
)
def test_solve_hash(n_cells, kw, expected):
    assert sp._solve_hash(n_cells, **kw) == expected


@pytest.mark.parametrize(
    "args, kw, expected",
    [
        ((64, 1.3716, 12, 2), {}, 23),
        ((64, 1.3716, 12, 2, 2.0), {}, 22),
        ((64, 1.3716, 12, 2, 4.0), {}, 21),
        ((64, 1.3716, 12, 2), {"hard_cap": 20}, 20),
        ((16, 1.5633, 8, 3), {}, 25),  # 26 needed; the default cap holds in 3-D too
        ((4097, 0.5, 2, 2), {}, 22),  # 2048.5 rounds to the even 2048
        ((64, 1.1, 2, 2), {}, 16),  # raised to HASH_MIN
        ((64, 1.3716, 12.9, 2.7), {}, 23),  # integer arguments truncated
        ((64, 2.0, 1, 2), {"max_collision_ratio": 3.0}, 16),
        ((2.0, 2.0, 1, 3000), {"hard_cap": 5000}, 3000),  # count beyond any double
        ((64, 2.0, 1, 2), {"max_collision_ratio": float("inf")}, 16),
    ],
)
def test_collision_ratio_solver(args, kw, expected):
    assert solve_hash_size_for_collision_ratio(*args, **kw) == expected


@pytest.mark.parametrize("ratio", [0.99, 0.0, -1.0, float("nan")])
def test_collision_ratio_solver_refuses_ratio_below_one(ratio):
    with pytest.raises(ValueError, match=r"^max_collision_ratio must be >= 1\.0$"):
        solve_hash_size_for_collision_ratio(64, 1.3716, 12, 2, ratio)


@pytest.mark.parametrize(
    "args, error, name",
    [(("64", 1.3, 12, 2), TypeError, "base_res"), ((64, 1.3, "12", 2), TypeError, "n_levels"),
     ((64, 1.3, 12, None), TypeError, "dims"), ((64, 1e300, 12, 2), ValueError, "finest")],
)
def test_collision_ratio_solver_bad_arguments(args, error, name):
    with pytest.raises(error, match=name):
        solve_hash_size_for_collision_ratio(*args)


# --------------------------------------------------------------------------- estimate_params


def test_plan_keys_and_fixed_values():
    probe = make_probe(T=12, dates=[datetime(2024, 3, 1), datetime(2024, 1, 1)])
    pl = estimate_params(probe)
    assert list(pl.params) == PARAM_KEYS
    assert list(pl.estimated) == ESTIMATE_KEYS
    assert pl.feasible is True and pl.downgrades == []
    assert pl.report == build_report(probe, pl) and str(pl) == pl.report
    fixed = {
        "input_valid_range": [0, 1], "input_p99_removal": False, "dataset_mode": "standard",
        "epochs": 30, "lr": 0.001, "lr_hash": 0.005, "cords_norm_mode": 3,
        "mode": "native_wgpu", "train_dtype": "auto", "train_loss_type": "MSE",
        "xy_base_resolution": 64, "xy_features_per_level": 4, "decoder_hidden": 64,
        "n_hidden_layers": 3, "enable_deformation": False, "early_stop": True,
        "early_stop_patience": 8, "early_stop_min_delta_rel": 0.005,
        "early_stop_warmup_epochs": 15, "early_stop_ema_alpha": 0.3,
        "importance_sampling": True, "imp_alpha": 0.5, "imp_warmup_frac": 0.4,
        "imp_refresh_epochs": 3, "quantization_bit": 8, "mask_mode": "dynamic",
        "out_dtype": "float32", "bake_preview": True, "save_residuals": False,
        "t_base_resolution": 16, "t_features_per_level": 4, "block_size": [1, 1],
    }
    assert {k: pl.params[k] for k in fixed} == fixed
    assert pl.params["global_start_date"] == "2024-01-01"
    assert pl.params["global_end_date"] == "2024-03-02"


@pytest.mark.parametrize(
    "side, tile, extent",
    [(3000, -1, 3000), (3001, 1501, 1501), (5000, 2500, 2500), (5001, 1667, 1667),
     (10000, 2500, 2500), (10001, 2001, 2001)],
)
def test_automatic_spatial_tiling(side, tile, extent):
    pl = estimate_params(make_probe(H=side, W=side // 2))
    assert pl.params["xy_tile_size"] == tile
    assert pl.params["tiled_enabled"] is (tile > 0)
    assert f"extent={extent}" in pl.report
    scale, levels = sp._solve_scale_levels(extent, 64, 12, overshoot=1.01)
    assert (pl.params["xy_per_level_scale"], pl.params["xy_n_levels"]) == (scale, levels)
    assert pl.params["xy_hash_size"] == sp._solve_hash(extent * extent)


@pytest.mark.parametrize(
    "frames, tile, extent",
    [(200, -1, 200), (201, 101, 101), (365, 183, 183), (400, 200, 200), (401, 134, 134),
     (1000, 200, 200)],
)
def test_automatic_temporal_tiling(frames, tile, extent):
    pl = estimate_params(make_probe(T=frames))
    assert pl.params["t_tile_size"] == tile
    assert pl.params["tiled_enabled"] is (tile > 0)
    scale, levels = sp._solve_scale_levels(extent, 16, 8)
    assert (pl.params["t_per_level_scale"], pl.params["t_n_levels"]) == (scale, levels)


@pytest.mark.parametrize(
    "kw, xy_tile, t_tile",
    [
        ({"xy_tile_size_override": 4000}, -1, 150),  # not below the side
        ({"xy_tile_size_override": 0}, -1, 150),
        ({"xy_tile_size_override": -5}, -1, 150),
        ({"xy_tile_size_override": 1000}, 1000, 150),  # below the automatic band
        ({"xy_tile_size_override": 2999.9}, 2999, 150),
        ({"xy_tile_size_override": 0, "t_tile_size_override": -1}, -1, -1),
        ({"t_tile_size_override": 50}, 2000, 50),
        ({"t_tile_size_override": 300}, 2000, -1),
        ({"t_tile_size_override": 301}, 2000, -1),
        ({"t_tile_size_override": 0}, 2000, -1),
    ],
)
def test_tile_overrides(kw, xy_tile, t_tile):
    pl = estimate_params(make_probe(H=4000, W=4000, T=300), **kw)
    assert (pl.params["xy_tile_size"], pl.params["t_tile_size"]) == (xy_tile, t_tile)
    assert pl.params["tiled_enabled"] is (xy_tile > 0 or t_tile > 0)


@pytest.mark.parametrize(
    "kw, total, budget",
    [({}, 8.0, 6.8), ({"gpu_mem_gb": 1.0}, 1.0, 1.0), ({"gpu_mem_gb": 24}, 24.0, 20.4),
     ({"gpu_mem_gb": 10, "safety_factor": 1}, 10.0, 10.0)],
)
def test_budget(kw, total, budget):
    est = estimate_params(make_probe(), **kw).estimated
    assert est["gpu_mem_total_gb"] == total and type(est["gpu_mem_total_gb"]) is float
    assert est["gpu_mem_budget_gb"] == budget


def test_budget_from_measured_gpu(monkeypatch):
    monkeypatch.setattr(sp, "_gpu_free_gb", lambda: 16)
    est = estimate_params(make_probe()).estimated
    assert est["gpu_mem_total_gb"] == 16.0 and est["gpu_mem_budget_gb"] == 13.6


def test_single_frame_disables_temporal():
    pl = estimate_params(make_probe(T=1))
    t = {k: pl.params[k] for k in ("disable_temporal", "t_base_resolution", "t_per_level_scale",
                                   "t_n_levels", "t_hash_size", "t_features_per_level",
                                   "spatial_scale")}
    assert t == {"disable_temporal": True, "t_base_resolution": 4, "t_per_level_scale": 1.0,
                 "t_n_levels": 1, "t_hash_size": 8, "t_features_per_level": 1,
                 "spatial_scale": 1.0}
    p = pl.params
    spatial = sp._count_hash_params(64, p["xy_per_level_scale"], p["xy_n_levels"],
                                    p["xy_hash_size"], 4, 2)
    assert pl.estimated["total_params"] == spatial
    assert "Temporal:" not in pl.report


@pytest.mark.parametrize(
    "frames, kw, spatial_scale, t_hash",
    [
        (200, {}, 0.1, 16),  # log2(80000) ~ 16.3
        (2, {}, 0.1, 16),  # raised to HASH_MIN
        (1000, {"t_tile_size_override": 0}, 0.07, 22),
        (5000, {"t_tile_size_override": 0}, 0.0168, 22),  # stops at the floor with 25, capped
    ],
)
def test_temporal_spatial_scale_search(frames, kw, spatial_scale, t_hash):
    pl = estimate_params(make_probe(H=64, W=64, T=frames), **kw)
    assert pl.params["spatial_scale"] == spatial_scale
    assert pl.params["t_hash_size"] == t_hash
    assert pl.params["disable_temporal"] is False


@pytest.mark.parametrize(
    "H, n_bands, T, expected",
    [(512, 1, 1, 0.005), (512, 6, 1, [0.005] * 6), (10000, 6, 365, [0.1] * 6)],
)
def test_residual_threshold_counts_the_whole_input(H, n_bands, T, expected):
    pl = estimate_params(make_probe(H=H, W=H, n_bands=n_bands, T=T))
    assert pl.params["residual_threshold"] == expected


@pytest.mark.parametrize(
    "dtype, scale",
    [("uint8", 1 / 255), ("uint16", 0.0001), ("float64", 1.0), ("int32", 1.0), ("", 1.0)],
)
def test_data_scale(dtype, scale):
    assert estimate_params(make_probe(dtype=dtype)).params["data_scale"] == scale


@pytest.mark.parametrize(
    "dates, start, end",
    [
        ([datetime(2024, 12, 31, 23, 0), datetime(2024, 1, 1, 10, 30)], "2024-01-01", "2025-01-01"),
        ([datetime(2024, 2, 28)], "2024-02-28", "2024-02-29"),
        ([datetime(999, 5, 6)], "0999-05-06", "0999-05-07"),
    ],
)
def test_date_range(dates, start, end):
    p = estimate_params(make_probe(dates=dates)).params
    assert (p["global_start_date"], p["global_end_date"]) == (start, end)


@pytest.mark.parametrize("folder", [Path("/in/tile_A"), "/in/tile_A/", "tile_A"])
def test_project_name(folder):
    assert estimate_params(make_probe(input_folder=folder)).params["project_name"] == "auto_tile_A"


def test_block_override_sizes_the_block_grid():
    plain = estimate_params(make_probe(H=2048, W=2048, n_bands=3, T=4))
    pl = estimate_params(make_probe(H=2048, W=2048, n_bands=3, T=4), block_size_override=(2, 2, 9))
    p = pl.params
    assert p["block_size"] == [2, 2]
    assert (p["xy_per_level_scale"], p["xy_n_levels"]) == sp._solve_scale_levels(
        1024, 64, 12, overshoot=1.01
    )
    assert p["xy_hash_size"] == sp._solve_hash(1024 * 1024)
    assert p["xy_hash_size"] < plain.params["xy_hash_size"]
    assert "decoder outputs 12 channels per query" in pl.report
    assert pl.estimated["gpu_mem_gb"] == sp._estimate_gpu_mem_gb(
        pl.estimated["total_params"], 4, 3
    )


def test_over_budget_warns_and_keeps_params():
    probe = make_probe(dtype="uint8")
    tight = estimate_params(probe, gpu_mem_gb=1.0)
    roomy = estimate_params(probe, gpu_mem_gb=24)
    assert tight.downgrades == [
        {"rule": "WARN", "msg": "estimated GPU need 2.1 GB > budget 1.0" + WARN_TAIL}
    ]
    assert roomy.downgrades == []
    assert tight.params == roomy.params and tight.feasible is True
    assert tight.estimated["total_params"] == 2_597_988
    # the stored estimate leaves the decoder out, so it is at most the warned figure
    assert tight.estimated["gpu_mem_gb"] == pytest.approx(2.1080695569515226)
    assert "  [OVER]" in tight.report and "[WARN] estimated GPU need 2.1 GB" in tight.report


def test_estimates():
    pl = estimate_params(make_probe(H=5490, W=5490, n_bands=6, T=365), block_size_override=(2, 2))
    est = pl.estimated
    assert est["total_params_M"] == est["total_params"] / 1e6
    assert est["file_mb"] == est["total_params"] / 1048576
    qps = 350000 * (2.24e8 / est["total_params"]) ** 0.4
    assert est["wall_min"] == (5490 * 5490 * 365 // 4) / qps / 60
    assert estimate_params(make_probe(H=8, W=8)).estimated["wall_min"] == 1.0


@pytest.mark.parametrize(
    "kw, error, name",
    [
        ({"gpu_mem_gb": "8"}, TypeError, "gpu_mem_gb"),
        ({"safety_factor": "0.8"}, TypeError, "safety_factor"),
        ({"block_size_override": [2, 2]}, TypeError, "block_size_override"),
        ({"block_size_override": (2,)}, IndexError, "block_size_override"),
        ({"block_size_override": (0, 0)}, ZeroDivisionError, "block_size_override"),
        ({"xy_tile_size_override": "1000"}, TypeError, "xy_tile_size_override"),
        ({"t_tile_size_override": None, "unknown": 1}, TypeError, "unknown"),
    ],
)
def test_estimate_params_refuses(kw, error, name):
    with pytest.raises(error, match=name):
        estimate_params(make_probe(), **kw)


def test_estimate_params_refuses_empty_dates():
    probe = make_probe()
    probe.dates = []
    with pytest.raises(ValueError, match="no dates"):
        estimate_params(probe)


# --------------------------------------------------------------------------- report

EXAMPLE_PARAMS = dict(
    block_size=[1, 1], xy_tile_size=1830, t_tile_size=-1, xy_base_resolution=64,
    xy_per_level_scale=1.3577, xy_n_levels=12, xy_hash_size=20, xy_features_per_level=4,
    disable_temporal=False, t_base_resolution=16, t_per_level_scale=1.1067, t_n_levels=5,
    t_hash_size=18, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=64,
    n_hidden_layers=3, quantization_bit=8, mask_mode="dynamic", save_residuals=False, epochs=30,
    n_bands=6,
)
EXAMPLE_EST = dict(total_params_M=9.7841, gpu_mem_gb=5.83, gpu_mem_budget_gb=6.8,
                   gpu_mem_total_gb=8.0, file_mb=41.6, wall_min=132.4)
EXAMPLE_PROBE = dict(H=5490, W=5490, T=24, n_bands=6, dtype="int16", crs="EPSG:32633",
                     dates=[datetime(2021, 1, 3), datetime(2021, 12, 19)],
                     file_size_total=3221225472)
REPORTS = Path(__file__).parent.parent / "fixtures" / "plan_reports"


def golden_report(name):
    # the files end in a line feed; the report itself has none
    return (REPORTS / name).read_text(encoding="utf-8")


def report(probe_kw=None, params_kw=None, est_kw=None, **plan_kw):
    probe = make_probe(**{**EXAMPLE_PROBE, **(probe_kw or {})})
    plan = Plan({**EXAMPLE_PARAMS, **(params_kw or {})}, {**EXAMPLE_EST, **(est_kw or {})},
                **plan_kw)
    return build_report(probe, plan)


def test_report_first_example():
    assert report() + "\n" == golden_report("tiled_xy.txt")


def test_report_second_example():
    crs = "+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs +ellps=WGS84 +towgs84=0,0,0"
    note = "Only 362/365 files had parseable dates; missing ones reuse the previous file's date."
    text = report(
        dict(T=365, dtype="uint16", file_size_total=49392123904, crs=crs, notes=[note],
             dates=[datetime(2019, 12, 31, 10, 30), datetime(2019, 1, 1, 10, 30)]),
        dict(block_size=[2, 2], t_tile_size=100, xy_per_level_scale=1.2748, xy_hash_size=18,
             t_per_level_scale=1.2993, t_n_levels=8, t_hash_size=19),
        dict(total_params_M=38.2519, gpu_mem_gb=9.26, file_mb=162.5, wall_min=1184.6),
        downgrades=[{"rule": "WARN", "msg": "estimated GPU need 9.3 GB > budget 6.8" + WARN_TAIL}],
        feasible=False,
    )
    assert text + "\n" == golden_report("tiled_xy_t_block_over_budget.txt")


def section(text, title):
    lines = text.split("\n")
    start = lines.index(title) + 1
    end = lines.index("", start) if "" in lines[start:] else len(lines)
    return lines[start:end]


def test_report_single_frame_untiled():
    text = report(dict(T=1, H=2000, W=1800), dict(xy_tile_size=-1, disable_temporal=True))
    assert "  Frames:  1  (single frame, disable_temporal=ON)" in text
    assert section(text, "Tiling:") == [
        "  XY: off (image <= 3000 px) \u2014 full image, extent=2000"
    ]
    assert "Temporal:" not in text
    lines = text.split("\n")
    assert lines[lines.index("Spatial:") + 3] == ""
    assert lines[lines.index("Spatial:") + 4].startswith("Decoder: ")


@pytest.mark.parametrize(
    "xy, t, tiling",
    [
        (-1, -1, ["  XY: off (image <= 3000 px) \u2014 full image, extent=2000",
                  "  T:  off (<= 200 frames) \u2014 single time chunk over 300 frames"]),
        (0, None, ["  XY: off (image <= 3000 px) \u2014 full image, extent=2000",
                   "  T:  off (<= 200 frames) \u2014 single time chunk over 300 frames"]),
        (1000, -1, ["  XY: xy_tile_size=1000  ->  2x2 spatial tiles (hyperparams sized per tile, "
                    "extent=1000)",
                    "  T:  off (<= 200 frames) \u2014 single time chunk over 300 frames"]),
        (-1, 100, ["  XY: off (image <= 3000 px) \u2014 full image, extent=2000",
                   "  T:  t_tile_size=100  ->  3 temporal segments (t-hyperparams sized per "
                   "segment)"]),
        (1000, 100, ["  XY: xy_tile_size=1000  ->  2x2 spatial tiles (hyperparams sized per "
                     "tile, extent=1000)",
                     "  T:  t_tile_size=100  ->  3 temporal segments (t-hyperparams sized per "
                     "segment)",
                     "  => 4 x 3 = 12 total chunks"]),
    ],
)
def test_report_tiling(xy, t, tiling):
    text = report(dict(H=2000, W=1800, T=300), dict(xy_tile_size=xy, t_tile_size=t))
    assert section(text, "Tiling:") == tiling


def test_report_tiling_keys_absent():
    params = dict(EXAMPLE_PARAMS)
    del params["xy_tile_size"], params["t_tile_size"], params["block_size"]
    text = build_report(make_probe(**{**EXAMPLE_PROBE, "H": 2000, "W": 1800}),
                        Plan(params, EXAMPLE_EST))
    assert section(text, "Tiling:")[0].endswith("full image, extent=2000")
    assert section(text, "Spatial:")[0].startswith("  finest 1849 px = 0.92x extent")


def test_report_block_three_by_one():
    lines = section(report(params_kw=dict(block_size=[3, 1])), "Spatial:")
    assert lines == [
        "  block_size=(3, 1) (decoder outputs 18 channels per query)",
        "  finest 1849 cells = 3.03x block grid (610 cells/axis = extent / 3)  "
        "(n_levels=12, base=64, scale=1.3577)",
        "  hash_size=20 (1.0M slots, 2.82x block grid\u00b2),  features_per_level=4",
    ]


@pytest.mark.parametrize(
    "crs, line",
    [
        ("A" * 60, "  CRS:     " + "A" * 60),
        ("A" * 59 + "\u00e9B", "  CRS:     " + "A" * 59 + "\u00e9..."),  # code points, not bytes
        (None, None),
        ("", None),
    ],
)
def test_report_crs(crs, line):
    lines = report(dict(crs=crs, notes=["first", "second"])).split("\n")
    crs_lines = [x for x in lines if x.startswith("  CRS:")]
    assert crs_lines == ([line] if line else [])
    at = lines.index("  Note:    first")
    assert lines[at + 1] == "  Note:    second" and lines[at + 2] == ""
    assert lines[at - 1] == (line or "  Dates:   2021-01-03 -> 2021-12-19")


@pytest.mark.parametrize(
    "dates, line",
    [
        ([datetime(2021, 5, 1, 23, 59)], "2021-05-01 -> 2021-05-01"),
        ([datetime(2021, 5, 1), datetime(2020, 1, 2), datetime(2021, 2, 3)],
         "2020-01-02 -> 2021-05-01"),
    ],
)
def test_report_dates(dates, line):
    assert "  Dates:   " + line in report(dict(dates=dates))


@pytest.mark.parametrize(
    "probe_kw, params_kw, est_kw, expected",
    [
        (dict(file_size_total=0), {}, {}, "  Files:   24  (0.0 MB on disk)"),
        (dict(file_size_total=1572864), {}, {}, "  Files:   24  (1.5 MB on disk)"),
        ({}, dict(xy_hash_size=16), {}, "  hash_size=16 (0.1M slots, 0.02x extent\u00b2),"),
        ({}, dict(xy_hash_size=24), {}, "  hash_size=24 (16.0M slots, 5.01x extent\u00b2),"),
        ({}, {}, dict(gpu_mem_gb=6.8), "GB, free 8.0 GB)  [OK]"),
        ({}, {}, dict(gpu_mem_gb=6.84, gpu_mem_budget_gb=6.80),
         "  GPU memory:      6.8 GB  (budget 6.8 GB, free 8.0 GB)  [OVER]"),
        ({}, {}, dict(gpu_mem_total_gb=80), "(budget 6.8 GB, free 80.0 GB)"),
        ({}, {}, dict(file_mb=-0.0, wall_min=2.5), "  file size:       ~0 MB\n"
         "  wall time:       ~2 min"),
        ({}, {}, dict(total_params_M=0.25), "  total params:    0.2 M"),
        (dict(H=10980, W=10980), {}, {}, "  Shape:   10980 x 10980 x 6 bands  (int16)"),
        ({}, dict(xy_per_level_scale=np.float64(1.5)), {},
         "scale=1.5)"),
        ({}, dict(spatial_scale=0.00001), {}, "spatial_scale=1e-05"),
        ({}, dict(save_residuals=True, mask_mode="static", quantization_bit=16), {},
         "Decoder: 64 x 3  |  quant: int16  |  mask: static  |  residuals: True"),
    ],
)
def test_report_figures(probe_kw, params_kw, est_kw, expected):
    assert expected in report(probe_kw, params_kw, est_kw)


@pytest.mark.parametrize(
    "downgrades, feasible, tail",
    [
        ([], True, ["  no downgrades needed."]),
        ([], False,
         ["  no downgrades needed.", "", "!! NOT FEASIBLE on this GPU with these inputs."]),
        ([{"rule": "WARN", "msg": "a"}, {"rule": "NOTE", "msg": "b"}], True,
         ["  [WARN] a", "  [NOTE] b"]),
    ],
)
def test_report_feasibility(downgrades, feasible, tail):
    text = report(downgrades=downgrades, feasible=feasible)
    lines = text.split("\n")
    at = lines.index("--- Phase 2 feasibility ---------------------------------")
    assert lines[at + 1:] == tail
    assert not text.endswith("\n")


@pytest.mark.parametrize(
    "params_kw, est_kw, plan_kw, error, key",
    [
        (dict(xy_hash_size=None), {}, {}, TypeError, ""),
        ({}, dict(wall_min=None), {}, TypeError, ""),
        (dict(block_size=[2]), {}, {}, IndexError, ""),
        (dict(block_size=[0, 0]), {}, {}, ZeroDivisionError, ""),
        ({}, {}, dict(downgrades=[{"rule": "WARN"}]), KeyError, "msg"),
    ],
)
def test_report_fails_whole(params_kw, est_kw, plan_kw, error, key):
    with pytest.raises(error, match=key):
        report(None, params_kw, est_kw, **plan_kw)


@pytest.mark.parametrize("key", ["xy_n_levels", "disable_temporal", "epochs", "t_hash_size"])
def test_report_missing_param_names_key(key):
    params = dict(EXAMPLE_PARAMS)
    del params[key]
    with pytest.raises(KeyError, match=key):
        build_report(make_probe(**EXAMPLE_PROBE), Plan(params, EXAMPLE_EST))


def test_report_temporal_keys_unread_when_disabled():
    params = {k: v for k, v in EXAMPLE_PARAMS.items() if not k.startswith("t_")}
    params["disable_temporal"] = True
    del params["spatial_scale"], params["n_bands"]
    assert "Temporal:" not in build_report(make_probe(**EXAMPLE_PROBE), Plan(params, EXAMPLE_EST))


def test_report_empty_dates_fails():
    probe = make_probe(**EXAMPLE_PROBE)
    probe.dates = []
    with pytest.raises(ValueError, match="no dates"):
        build_report(probe, Plan(dict(EXAMPLE_PARAMS), dict(EXAMPLE_EST)))


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1.0"), (1.3577, "1.3577"), (0.0001, "0.0001"), (1e-05, "1e-05"), (1e16, "1e+16"),
        (9999999999999998.0, "9999999999999998.0"), (-0.0, "-0.0"), (np.float64(0.25), "0.25"),
        (np.int64(7), "7"), (True, "True"), (None, "None"), ("text", "text"),
        (Path("/a/b"), "/a/b"), ([1, "a", 0.5], "[1, a, 0.5]"), ((1,), "(1)"), ((2, 3), "(2, 3)"),
    ],
)
def test_plain_form(value, text):
    assert sp._plain(value) == text


@pytest.mark.parametrize(
    "value, digits, text",
    [
        (6.85, 1, "6.8"),  # the double lies just below 6.85
        (0.25, 1, "0.2"), (0.35, 1, "0.3"), (162.5, 0, "162"), (2.5, 0, "2"), (3.5, 0, "4"),
        (0.125, 2, "0.12"), (0.375, 2, "0.38"), (1184.6, 0, "1185"), (5, 1, "5.0"),
        (-0.0, 1, "0.0"), (-0.04, 1, "-0.0"), (-1.25, 1, "-1.2"),
        (1e20, 0, "100000000000000000000"),
    ],
)
def test_fixed_form(value, digits, text):
    assert sp._fixed(value, digits) == text


# --------------------------------------------------------------------------- configuration

DESCRIPTION = ("Auto-generated by `klvrkit oneshot --save-config`. Edit freely, then run: "
               "klvrkit compress -c <this file>")


def test_config_from_empty_plan():
    assert plan_to_config_dict(Plan({}, {}), "in", "out.klvr") == {
        "project": {"name": "auto", "description": DESCRIPTION},
        "paths": {"input_path": "in", "output_model": "out.klvr"},
        "data": {},
        "train": {},
        "output": {},
        "tiled": {"enabled": False, "xy_tile_size": -1, "t_tile_size": -1, "overlap": 0,
                  "t_overlap": 0},
    }


def test_config_from_estimated_plan():
    pl = estimate_params(make_probe(H=4000, W=4000, n_bands=6, T=365))
    cfg = plan_to_config_dict(pl, Path("/in/cube"), Path("out.klvr"))
    assert list(cfg) == ["project", "paths", "data", "train", "output", "tiled"]
    assert cfg["paths"] == {"input_path": "/in/cube", "output_model": "out.klvr"}
    assert cfg["project"]["name"] == "auto_cube"
    assert list(cfg["data"]) == list(sp._DATA_KEYS)
    assert list(cfg["output"]) == list(sp._OUTPUT_KEYS)
    assert list(cfg["train"]) == [
        k for k in sp._TRAIN_KEYS if k not in ("batch_size", "use_log", "force_zero_training")
    ]
    assert cfg["tiled"] == {"enabled": True, "xy_tile_size": 2000, "t_tile_size": 183,
                            "overlap": 0, "t_overlap": 0}
    placed = [k for s in ("data", "train", "output") for k in cfg[s]]
    placed += ["project_name", "tiled_enabled", "xy_tile_size", "t_tile_size"]
    assert sorted(placed) == sorted(PARAM_KEYS)
    for s in ("data", "train", "output"):
        assert all(cfg[s][k] is pl.params[k] for k in cfg[s])


def test_config_sections_follow_key_lists():
    cfg = plan_to_config_dict(Plan({"lr": 0.1, "batch_size": None, "epochs": 5}, {}), "a", "b")
    assert cfg["train"] == {"epochs": 5, "lr": 0.1, "batch_size": None}
    assert list(cfg["train"]) == ["epochs", "lr", "batch_size"]


@pytest.mark.parametrize(
    "stored, expected",
    [
        ({"tiled_enabled": 1}, {"enabled": True}),
        ({"tiled_enabled": "yes"}, {"enabled": True}),
        ({"tiled_enabled": 0}, {"enabled": False}),
        ({"tiled_enabled": None}, {"enabled": False}),
        ({"tiled_enabled": ""}, {"enabled": False}),
        ({"xy_tile_size": 1830.0}, {"xy_tile_size": 1830}),
        ({"xy_tile_size": 1830.9, "t_tile_size": -1.5}, {"xy_tile_size": 1830, "t_tile_size": -1}),
        ({"overlap": "16", "t_overlap": 2}, {"overlap": 16, "t_overlap": 2}),
    ],
)
def test_config_tiled_section(stored, expected):
    tiled = plan_to_config_dict(Plan(stored, {}), "a", "b")["tiled"]
    assert {k: tiled[k] for k in expected} == expected
    assert all(type(v) is int for k, v in tiled.items() if k != "enabled")


@pytest.mark.parametrize(
    "stored, error", [({"xy_tile_size": None}, TypeError), ({"overlap": "wide"}, ValueError)]
)
def test_config_tiled_conversion_fails(stored, error):
    with pytest.raises(error):
        plan_to_config_dict(Plan(stored, {}), "a", "b")


@pytest.mark.parametrize(
    "args, kw",
    [((Plan({}, {}), "a"), {}), ((Plan({}, {}), "a", "b", "c"), {}),
     ((Plan({}, {}), "a"), {"output": "b"}), ((Plan({}, {}), "a", "b"), {"plan": Plan({}, {})})],
)
def test_config_argument_errors(args, kw):
    with pytest.raises(TypeError):
        plan_to_config_dict(*args, **kw)
