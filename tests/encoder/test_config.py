from datetime import datetime

import pytest
import yaml

from klvrkit.encoder.config import KLVRConfig
from klvrkit.utils.setupaid import generate_config_template

# the shape of a configuration estimated from a plan: six sections
PLANNED = {
    "project": {"name": "auto_scenes", "description": "estimated"},
    "paths": {"input_path": "/d/scenes", "output_model": "/d/scenes/scenes.klvr"},
    "data": {"dataset_mode": "standard", "n_bands": 2, "global_start_date": "2024-01-01",
             "global_end_date": "2025-01-01", "data_scale": 0.0001,
             "input_valid_range": [0, 1], "input_p99_removal": False},
    "train": {"epochs": 30, "lr": 0.001, "lr_hash": 0.005, "cords_norm_mode": 3,
              "mode": "native_wgpu", "train_dtype": "auto", "xy_hash_size": 16,
              "xy_per_level_scale": 1.3, "block_size": [2, 2], "disable_temporal": False},
    "output": {"quantization_bit": 8, "mask_mode": "dynamic", "out_dtype": "float32",
               "bake_preview": True, "save_residuals": False, "residual_threshold": [0.005, 0.005]},
    "tiled": {"enabled": True, "xy_tile_size": 1500, "t_tile_size": -1, "overlap": 0,
              "t_overlap": 0},
}


def test_planned_map_reaches_the_flat_attributes():
    cfg = KLVRConfig.from_dict(PLANNED)
    assert (cfg.input_folder, cfg.output_model) == ("/d/scenes", "/d/scenes/scenes.klvr")
    assert cfg.train_mode == "native_wgpu" and cfg.project_name == "auto_scenes"
    assert (cfg.tiled_enabled, cfg.xy_tile_size, cfg.t_tile_size, cfg.tile_overlap,
            cfg.t_tile_overlap) == (True, 1500, -1, 0, 0)
    assert cfg.global_start_date == datetime(2024, 1, 1)
    assert cfg.global_end_date == datetime(2025, 1, 1)
    assert cfg.block_size == [2, 2] and cfg.residual_threshold == [0.005, 0.005]
    # keys the map does not hold keep their defaults; model keys stay absent
    assert cfg.batch_size is None and cfg.t_hash_size is None and cfg.prefetch_chunks is True
    assert isinstance(cfg, KLVRConfig) and not isinstance(PLANNED, KLVRConfig)


def test_defaults():
    cfg = KLVRConfig()
    assert (cfg.quantization_bit, cfg.mask_mode, cfg.cords_norm_mode, cfg.block_size,
            cfg.residual_threshold, cfg.tiled_enabled, cfg.xy_tile_size) == (
        8, "dynamic", 3, [1, 1], 0.005, False, -1)
    assert cfg.input_valid_range is None and cfg.data_scale is None and cfg.layout is None


@pytest.mark.parametrize("section, key, value, attr, expected", [
    ("train", "epochs", 12.0, "epochs", 12),
    ("tiled", "xy_tile_size", 2048.0, "xy_tile_size", 2048),
    ("data", "global_start_date", datetime(2020, 5, 1).date(), "global_start_date",
     datetime(2020, 5, 1)),
    ("data", "global_end_date", "2020-05-01T12:30:00", "global_end_date",
     datetime(2020, 5, 1, 12, 30)),
    ("data", "data_scale", [1, 0.5], "data_scale", [1.0, 0.5]),
    ("data", "input_valid_range", None, "input_valid_range", None),
    ("train", "lr", 1, "lr", 1.0),
    ("tiled", "only_tiles", [(0, 1)], "only_tiles", [[0, 1]]),
])
def test_values_are_converted(section, key, value, attr, expected):
    cfg = KLVRConfig.from_dict({section: {key: value}})
    got = getattr(cfg, attr)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("section, key, value", [
    ("train", "epochs", 12.5),
    ("train", "epochs", True),
    ("train", "epochs", "30"),
    ("output", "quantization_bit", None),
    ("output", "mask_mode", None),
    ("output", "save_residuals", "yes"),
    ("data", "global_start_date", "2024-13-01"),
    ("data", "input_valid_range", [1, 0]),
    ("data", "input_valid_range", [0, 1, 2]),
    ("train", "block_size", [2]),
    ("train", "lr", float("nan")),
    ("data", "layout", ["LAI"]),
    ("tiled", "only_tiles", [[0, 1, 2]]),
])
def test_bad_values_name_the_key_and_value(section, key, value):
    with pytest.raises(ValueError) as info:
        KLVRConfig.from_dict({section: {key: value}})
    assert f"{section}.{key}" in str(info.value) and repr(value) in str(info.value)


@pytest.mark.parametrize("doc, message", [
    ({"trian": {}}, "unknown configuration section 'trian'"),
    ({"train": {"epoch": 3}}, "unknown configuration key train.epoch"),
    ({"train": {"mode": "a", "train_mode": "b"}}, "train.train_mode is given twice"),
    ({"data": [1]}, "data: expected a map"),
])
def test_structure_errors(doc, message):
    with pytest.raises(ValueError, match=message):
        KLVRConfig.from_dict(doc)


def test_template_files_load(tmp_path, capsys):
    path = tmp_path / "t.yaml"
    generate_config_template("landsat", str(path))
    cfg = KLVRConfig.from_yaml(path)
    assert cfg.input_folder == "./data/tiffs" and cfg.epochs == 20
    assert cfg.global_end_date == datetime(2024, 12, 31) and cfg.ref_t_for_deformation == -1.0


def test_yaml_round_trip_and_atomic_write(tmp_path):
    cfg = KLVRConfig.from_dict(PLANNED)
    cfg.layout = {"variables": [{"name": "LAI", "subdir": "LAI/x", "scale": 0.1}]}
    cfg.global_end_date = datetime(2025, 1, 1, 6, 0)
    path = tmp_path / "c.yaml"
    cfg.to_yaml(path)
    assert KLVRConfig.from_yaml(str(path)) == cfg
    assert list(yaml.safe_load(path.read_text())) == ["project", "paths", "data", "train",
                                                      "output", "tiled"]
    assert [p.name for p in tmp_path.iterdir()] == ["c.yaml"]


@pytest.mark.parametrize("text, message", [
    ("train: [1, 2", "not valid YAML"),
    ("- 1\n- 2\n", "configuration must be a map"),
    ("train:\n  epochs: x\n", "train.epochs"),
])
def test_yaml_errors_name_the_file(tmp_path, text, message):
    path = tmp_path / "bad.yaml"
    path.write_text(text)
    with pytest.raises((ValueError, TypeError), match=message) as info:
        KLVRConfig.from_yaml(path)
    assert str(path) in str(info.value)

