"""One-call compression: what reaches the planner and the tiled encoder, with both replaced by
recorders, and the faults of value scales, valid ranges and empty containers."""

import types
from datetime import datetime
from pathlib import Path

import numpy as np
import pytest

import klvrkit.encoder.sizeplanner as sizeplanner
import klvrkit.tiled.encoder
from klvrkit.encoder import oneshot as os1
from klvrkit.encoder.config import KLVRConfig
from klvrkit.encoder.oneshot import (
    _TILED_PARAM_KEYS,
    EmptyContainerError,
    _normalize_block_size,
    _resolve_compound_layout,
    compress,
    estimate_config,
    oneshot,
)
from klvrkit.encoder.scanlet import ProbeResult

DTYPE_SCALE = {"uint8": 1 / 255, "uint16": 0.0001, "int16": 0.0001, "float32": 1.0}


def _probe(path, dtype="uint16", n_bands=2):
    return ProbeResult(input_folder=Path(path), input_files=[Path(path)], H=8, W=8, T=3,
                       n_bands=n_bands, dtype=dtype, dates=[datetime(2024, 1, 1)] * 3,
                       has_nodata=False)


class FakePlan:
    def __init__(self, probe):
        self.probe = probe
        self.report = "PLAN REPORT"
        self.params = {"dataset_mode": "standard", "n_bands": probe.n_bands,
                       "data_scale": DTYPE_SCALE.get(probe.dtype, 1.0),
                       "global_start_date": "2024-01-01", "global_end_date": "2024-01-02",
                       "input_valid_range": [0, 1], "mode": "native_wgpu", "epochs": 30,
                       "block_size": [1, 1], "quantization_bit": 8}


def _fake_mapping(plan, input_path, output_model):
    p = plan.params
    return {"project": {"name": "auto"},
            "paths": {"input_path": input_path, "output_model": output_model},
            "data": {k: p[k] for k in ("dataset_mode", "n_bands", "global_start_date",
                                       "global_end_date", "data_scale", "input_valid_range")},
            "train": {"epochs": p["epochs"], "mode": p["mode"], "block_size": p["block_size"]},
            "output": {"quantization_bit": p["quantization_bit"]},
            "tiled": {"enabled": False, "xy_tile_size": -1, "t_tile_size": -1, "overlap": 0,
                      "t_overlap": 0}}


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.fixture
def planner(monkeypatch):
    """Probe, source factory, planner and mapping replaced; records what each received."""
    rec = types.SimpleNamespace(probe=[], sources=[], plans=[], dtype="uint16", scales=None)

    def fake_probe(path):
        rec.probe.append(path)
        return _probe(path, rec.dtype)

    class FakeSource:
        def __init__(self):
            self.scales = rec.scales
            self.closed = False

        def close(self):
            self.closed = True

    def fake_open_source(*args, **kwargs):
        src = FakeSource()
        rec.sources.append((args, kwargs, src))
        return src

    def fake_estimate(probe, **kwargs):
        rec.plans.append((probe, kwargs))
        return FakePlan(probe)

    import klvrkit.encoder.sources as sources

    monkeypatch.setattr(os1, "probe", fake_probe)
    monkeypatch.setattr(os1, "estimate_params", fake_estimate)
    monkeypatch.setattr(sizeplanner, "plan_to_config_dict", _fake_mapping)
    monkeypatch.setattr(sources, "open_source", fake_open_source)
    monkeypatch.setattr(sources, "source_to_probe", lambda src, path: _probe(path, rec.dtype))
    return rec


@pytest.fixture
def encoder(monkeypatch, tmp_path):
    rec = Recorder()

    def fake_encode_tiled(**kwargs):
        rec(**kwargs)
        return Path(kwargs["output_path"] or tmp_path / "out.klvr")

    monkeypatch.setattr(klvrkit.tiled.encoder, "encode_tiled", fake_encode_tiled)
    return rec


# ---------------------------------------------------------------- small rules


@pytest.mark.parametrize("value, expected", [
    (None, None), (3, (3, 3)), ([2], (2, 2)), ((2, 4), (2, 4)), ([2.9, "4"], (2, 4)),
])
def test_block_size_pairs(value, expected):
    assert _normalize_block_size(value) == expected


@pytest.mark.parametrize("value, error", [([1, 2, 3], ValueError), ([], ValueError),
                                          (2.5, TypeError)])
def test_block_size_refused(value, error):
    with pytest.raises(error, match="block_size must be" if error is ValueError else None):
        _normalize_block_size(value)


def _cfg(**data):
    return KLVRConfig(**data)


@pytest.mark.parametrize("fields, expected", [
    ({"layout": {"variables": []}, "dataset_mode": "standard"}, {"variables": []}),
    ({"dataset_mode": "higlass", "tile_name": "h18v04"}, (1.0, 1.0, "LAI/h18v04", "FPAR/h18v04")),
    ({"dataset_mode": "HIGLASS_LAI_FPAR", "tile_name": "t", "data_scale": 0.1},
     (0.1, 0.1, "LAI/t", "FPAR/t")),
    ({"dataset_mode": "higlass", "tile_name": "t", "data_scale": [0.1, 0.004, 9]},
     (0.1, 0.004, "LAI/t", "FPAR/t")),
    ({"dataset_mode": "dual_var_multiband"}, None),
    ({}, None),
])
def test_compound_layout(fields, expected):
    got = _resolve_compound_layout(_cfg(**fields))
    if isinstance(expected, tuple):
        lai, fpar = got["variables"]
        assert (lai["scale"], fpar["scale"], lai["subdir"], fpar["subdir"]) == expected
        assert (lai["name"], fpar["name"], got["bands_per_file"], got["step_days"]) == (
            "LAI", "FPAR", 73, 5)
    else:
        assert got == expected


@pytest.mark.parametrize("fields, message", [
    ({"dataset_mode": "higlass", "tile_name": "t", "data_scale": [0.1]},
     r"HiGLASS data_scale requires \[LAI scale, FPAR scale\]"),
    ({"dataset_mode": "HiGLASS", "tile_name": ""},
     r"dataset_mode='HiGLASS' requires data.tile_name or data.layout"),
])
def test_compound_layout_errors(fields, message):
    with pytest.raises(ValueError, match=message):
        _resolve_compound_layout(_cfg(**fields))


# ---------------------------------------------------------------- estimate_config


def test_default_output_paths(planner, tmp_path, monkeypatch):
    (tmp_path / "in.tif").write_bytes(b"")
    (tmp_path / "cube").write_bytes(b"")
    (tmp_path / "scenes").mkdir()
    monkeypatch.chdir(tmp_path)
    cases = {"in.tif": tmp_path / "in.klvr", "cube": tmp_path / "cube.klvr",
             "scenes": tmp_path / "scenes" / "scenes.klvr",
             "missing": tmp_path / "missing" / "missing.klvr"}
    for given, expected in cases.items():
        assert estimate_config(given).output_model == str(expected)
    assert estimate_config("cube", "rel/out.klvr").output_model == "rel/out.klvr"


def test_plain_input_reaches_probe_and_planner(planner, tmp_path, capsys):
    cfg = estimate_config(tmp_path, gpu_mem_gb=12, xy_tile_size=64, t_tile_size=-1,
                          block_size=[2], layout={"variable": "v"})
    assert planner.probe == [tmp_path.resolve()] and planner.sources == []
    (probe, kwargs), = planner.plans
    assert kwargs == {"gpu_mem_gb": 12, "block_size_override": (2, 2),
                      "xy_tile_size_override": 64, "t_tile_size_override": -1}
    assert capsys.readouterr().out == "PLAN REPORT\n"
    assert cfg.layout == {"variable": "v"} and cfg.dataset_mode == "standard"
    assert cfg.input_folder == str(tmp_path.resolve()) and cfg.train_mode == "native_wgpu"


@pytest.mark.parametrize("mode, source, stored", [
    ("HLS", True, "HLS"), ("hls", True, "hls"), ("higlass", True, "higlass"),
    # every mode but the compound ones is a plain input for the GeoTIFF probe
    ("zarr", False, "zarr"), ("standard", False, "standard"), ("npy", False, "npy"),
    ("", False, "standard"), (None, False, "standard"),
])
def test_dataset_mode_decides_how_the_input_is_probed(planner, tmp_path, mode, source, stored):
    layout = {"variables": []} if mode == "higlass" else None
    cfg = estimate_config(tmp_path, dataset_mode=mode, layout=layout)
    assert bool(planner.sources) is source and bool(planner.probe) is not source
    if source:
        (args, kwargs, src), = planner.sources
        assert args == (str(tmp_path.resolve()),)
        assert kwargs == {"dataset_mode": mode, "layout": layout} and src.closed
    assert cfg.dataset_mode == stored


@pytest.mark.parametrize("dtype, scales, layout, data_scale, valid_range", [
    # plain integer inputs: the range the type holds at the planner's scale
    ("uint8", None, None, 1 / 255, [0.0, 1.0]),
    ("uint16", None, None, 0.0001, [0.0, 6.5535]),
    ("int16", None, None, 0.0001, [-3.2768, 3.2767]),
    # float inputs keep every value
    ("float32", None, None, 1.0, None),
    ("float64", None, None, 1.0, None),
    # a source that scales its own reads (HLS) gets no second scale
    ("int16", [0.0001] * 10, None, None, [-3.2768, 3.2767]),
    # a layout whose variables carry scales, likewise
    ("uint8", [0.1, 0.004], {"variables": [{"scale": 0.1}, {"scale": 0.004}]}, None,
     [0.0, 25.5]),
])
def test_value_scale_given_once_and_valid_range_from_the_type(
        planner, tmp_path, dtype, scales, layout, data_scale, valid_range):
    planner.dtype, planner.scales = dtype, scales
    mode = "hls" if layout is None and scales else ("dual_var_multiband" if layout else None)
    cfg = estimate_config(tmp_path, dataset_mode=mode, layout=layout)
    if data_scale is None:
        assert cfg.data_scale is None
    else:
        assert cfg.data_scale == pytest.approx(data_scale)
    if valid_range is None:
        assert cfg.input_valid_range is None
    else:
        assert cfg.input_valid_range == pytest.approx(valid_range)


# ---------------------------------------------------------------- compress


def _planned(tmp_path, **changes):
    cfg = KLVRConfig(input_folder=str(tmp_path / "in"), output_model=str(tmp_path / "o.klvr"),
                     epochs=30, train_mode="native_wgpu", lr=0.01)
    for k, v in changes.items():
        setattr(cfg, k, v)
    return cfg


def _call(encoder):
    (args, kwargs), = encoder.calls
    assert args == ()
    return kwargs


def test_compress_passes_the_22_keywords(encoder, tmp_path):
    cfg = _planned(tmp_path, quantization_bit=16, block_size=[2, 2], tile_overlap=4,
                   tiled_enabled=True, xy_tile_size=64, t_tile_size=5, t_tile_overlap=1,
                   global_start_date=datetime(2024, 1, 1), data_scale=0.5,
                   input_valid_range=[0.0, 2.0])
    assert compress(cfg) == str(tmp_path / "o.klvr")
    kw = _call(encoder)
    assert list(kw) == [
        "input_path", "output_path", "xy_tile_size", "t_tile_size", "overlap", "t_overlap",
        "block_size", "params_override", "only_tiles", "quantization_bit", "mask_mode",
        "save_residuals", "residual_threshold", "cords_norm_mode", "data_scale", "valid_range",
        "global_start_date", "global_end_date", "dataset_mode", "layout", "bake_preview",
        "prefetch_chunks"]
    assert (kw["xy_tile_size"], kw["t_tile_size"], kw["overlap"], kw["t_overlap"]) == (64, 5, 4, 1)
    assert kw["block_size"] == (2, 2) and kw["quantization_bit"] == 16
    assert kw["params_override"]["quantization_bit"] == 16 and kw["data_scale"] == 0.5
    assert kw["valid_range"] == [0.0, 2.0] and kw["global_start_date"] == datetime(2024, 1, 1)
    assert all(type(kw[k]) is int for k in ("xy_tile_size", "t_tile_size", "overlap",
                                            "t_overlap", "quantization_bit", "cords_norm_mode"))
    assert set(kw["params_override"]) <= set(_TILED_PARAM_KEYS) | {"lr_hash", "batch_size"}
    assert "t_hash_size" not in kw["params_override"]


def test_untiled_configuration_is_one_chunk(encoder, tmp_path):
    compress(_planned(tmp_path, tiled_enabled=False, xy_tile_size=64, t_tile_size=5,
                      t_tile_overlap=3, tile_overlap=2))
    kw = _call(encoder)
    assert (kw["xy_tile_size"], kw["t_tile_size"], kw["t_overlap"], kw["overlap"]) == (-1, -1, 0, 2)


@pytest.mark.parametrize("mode, lr, lr_hash, batch, expected", [
    ("native_wgpu", 0.01, None, None, (0.01, 524288)),
    ("native_cpu", 0.01, 0.002, 4096, (0.002, 4096)),
    ("tcnn_cuda", 0.01, None, None, (0.005, 524288)),
    (None, 0.01, None, None, (0.005, 524288)),
    ("native_cpu", None, None, None, (None, 524288)),
])
def test_override_learning_rate_and_batch(encoder, tmp_path, mode, lr, lr_hash, batch, expected):
    compress(_planned(tmp_path, train_mode=mode, lr=lr, lr_hash=lr_hash, batch_size=batch,
                      epochs=None))
    params = _call(encoder)["params_override"]
    assert (params["lr_hash"], params["batch_size"]) == expected
    assert "epochs" not in params and ("train_mode" in params) is (mode is not None)


@pytest.mark.parametrize("fields, layout_scales, data_scale", [
    # the built HiGLASS layout scales the reads: no data_scale beside it
    ({"dataset_mode": "higlass_lai_fpar", "tile_name": "h1", "data_scale": [0.1, 0.004]},
     [0.1, 0.004], None),
    ({"dataset_mode": "dual_var_multiband",
      "layout": {"variables": [{"name": "a", "subdir": "a", "scale": 0.5}]}, "data_scale": 2.0},
     [0.5], None),
    ({"dataset_mode": "dual_var_multiband", "data_scale": 2.0}, None, 2.0),
    ({"dataset_mode": "standard", "data_scale": [1.0, 3.0]}, None, [1.0, 3.0]),
])
def test_layout_scales_are_not_applied_twice(encoder, tmp_path, fields, layout_scales, data_scale):
    compress(_planned(tmp_path, **fields))
    kw = _call(encoder)
    if layout_scales is None:
        assert kw["layout"] is None
    else:
        assert [v["scale"] for v in kw["layout"]["variables"]] == layout_scales
    assert kw["data_scale"] == data_scale


def test_compress_loads_yaml_by_text_or_path(encoder, tmp_path):
    path = tmp_path / "c.yaml"
    _planned(tmp_path, epochs=7, global_start_date=datetime(2024, 1, 1),
             global_end_date=datetime(2024, 2, 1, 12)).to_yaml(path)
    compress(path)
    compress(str(path))
    kw = encoder.calls[0][1]
    assert encoder.calls[0] == encoder.calls[1] and kw["params_override"]["epochs"] == 7
    assert (kw["global_start_date"], kw["global_end_date"]) == (datetime(2024, 1, 1),
                                                                datetime(2024, 2, 1, 12))


# ---------------------------------------------------------------- oneshot


def test_dry_run_prints_and_writes_nothing(planner, encoder, tmp_path, capsys):
    assert oneshot(tmp_path, dry_run=True) is None
    assert capsys.readouterr().out == "PLAN REPORT\n\n(dry-run: not training)\n"
    assert encoder.calls == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("route", [
    lambda root: oneshot(root, dry_run=True),
    lambda root: estimate_config(root),
], ids=["oneshot", "estimate_config"])
@pytest.mark.parametrize("layout", ["tifs", "hls", "zarr", "npy"])
def test_without_a_mode_every_input_goes_to_the_probe(planner, tmp_path, layout, route):
    # nothing is told from the folder's contents: the mapping's dataset mode stays
    root = tmp_path / "in"
    root.mkdir()
    if layout == "npy":
        (root / "metadata.json").write_text('{"format": "klvrkit-npy-series"}')
    elif layout == "tifs":
        (root / "a_2020-01-01.tif").write_bytes(b"")
    elif layout == "hls":
        (root / "HLS.S30.T50TMK.2021032T101559.v2.0").mkdir()
    else:
        (root / ".zgroup").write_text("{}")
    cfg = route(root)
    assert planner.probe == [root.resolve()] and not planner.sources
    if cfg is not None:
        assert cfg.dataset_mode == "standard"


def _empty_container(path):
    from klvrkit.format import AxisChunking, BandInfo, Manifest, Meta, write_container

    meta = Meta(shape=[3, 8, 8, 2], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo("a"), BandInfo("b")])
    grid = {a: AxisChunking(n=1, size=n) for a, n in (("time", 3), ("y", 8), ("x", 8))}
    write_container(path, meta, Manifest(chunk_grid=grid, chunks=[]), [])


def test_oneshot_fails_when_every_chunk_was_skipped(planner, monkeypatch, tmp_path):
    out = tmp_path / "o.klvr"

    def all_skipped(**kwargs):
        _empty_container(kwargs["output_path"])
        return Path(kwargs["output_path"])

    monkeypatch.setattr(klvrkit.tiled.encoder, "encode_tiled", all_skipped)
    with pytest.raises(EmptyContainerError, match="every chunk was skipped as NoData") as info:
        oneshot(tmp_path, str(out))
    assert "valid range [0.0, 6.55" in str(info.value)
    assert isinstance(info.value, ValueError)


# ---------------------------------------------------------------- with the real planner


def test_estimate_from_a_geotiff_folder(gen, tmp_path, capsys):
    for i in range(3):
        gen.write_tif(tmp_path / "scenes" / f"img_2024-01-0{i + 1}.tif",
                      gen.frame_data(i, bands=2, h=16, w=12, dtype="uint16"))
    cfg = estimate_config(tmp_path / "scenes", block_size=2)
    assert capsys.readouterr().out.startswith("--- Auto-estimated params")
    assert cfg.output_model == str(tmp_path / "scenes" / "scenes.klvr")
    assert (cfg.global_start_date, cfg.global_end_date) == (datetime(2024, 1, 1),
                                                            datetime(2024, 1, 4))
    assert cfg.block_size == [2, 2] and cfg.data_scale == 0.0001
    assert cfg.input_valid_range == pytest.approx([0.0, 6.5535])
    assert type(cfg.xy_hash_size) is int and cfg.tiled_enabled is False


def test_estimate_from_an_hls_tile_scales_once(gen, tmp_path, capsys):
    gen.make_granule(tmp_path / "tile", "S30", "2021032T101559")
    gen.make_granule(tmp_path / "tile", "L30", "2021040T101559")
    cfg = estimate_config(tmp_path / "tile", dataset_mode="HLS")
    assert cfg.dataset_mode == "HLS" and cfg.data_scale is None
    assert cfg.input_valid_range == pytest.approx([-3.2768, 3.2767])


@pytest.mark.parametrize("route", [
    lambda root: oneshot(root, dry_run=True),
    lambda root: estimate_config(root, dataset_mode="npy"),
], ids=["oneshot", "estimate_config-npy"])
def test_an_npy_frame_folder_is_probed_as_geotiffs(gen, tmp_path, route):
    from klvrkit.encoder.framefolder import convert_tif_folder_to_npy

    for i in range(3):
        gen.write_tif(tmp_path / "scenes" / f"img_2024-01-0{i + 1}.tif",
                      gen.frame_data(i, bands=2, h=16, w=12, dtype="uint16"))
    convert_tif_folder_to_npy(tmp_path / "scenes", tmp_path / "npy")
    with pytest.raises(FileNotFoundError) as info:
        route(tmp_path / "npy")
    assert str(info.value) == f"No .tif/.tiff files found in {(tmp_path / 'npy').resolve()}"


def test_a_staged_folder_of_another_run_is_refused_with_advice_for_this_path(planner,
                                                                             monkeypatch,
                                                                             tmp_path):
    from klvrkit.tiled.encoder import StagingFolderError

    folder = tmp_path / "o.klvr.parts"

    def refused(**kwargs):
        raise StagingFolderError(folder, "was filled by another run (use_log: staged False, "
                                        "now True)")

    monkeypatch.setattr(klvrkit.tiled.encoder, "encode_tiled", refused)
    with pytest.raises(StagingFolderError) as info:
        oneshot(tmp_path, str(tmp_path / "o.klvr"))
    message = str(info.value)
    assert repr(str(folder)) in message and "use_log: staged False, now True" in message
    assert "remove that folder" in message and "skip_existing" not in message
    assert info.value.parts_dir == folder


def test_two_oneshot_runs_of_one_folder_write_the_same_container(gen, tmp_path, capsys):
    # the planner's own settings, nothing seeded by the caller
    for i in range(3):
        gen.write_tif(tmp_path / "scenes" / f"img_2024-01-0{i + 1}.tif",
                      gen.frame_data(i, bands=2, h=16, w=12, dtype="uint16"))
    first = oneshot(tmp_path / "scenes", str(tmp_path / "a.klvr"))
    second = oneshot(tmp_path / "scenes", str(tmp_path / "b.klvr"))
    assert Path(first).read_bytes() == Path(second).read_bytes()
