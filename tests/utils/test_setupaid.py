import os
import stat
import sys

import pytest
import yaml

from klvrkit.utils import setupaid
from klvrkit.utils.setupaid import SENSOR_CONFIGS, generate_config_template


def _write(tmp_path, sensor, name="cfg.yaml"):
    path = tmp_path / name
    generate_config_template(sensor, str(path))
    return yaml.safe_load(path.read_text())


@pytest.mark.parametrize("sensor, name, n_bands", [
    ("landsat", "LANDSAT", 7),
    ("modis", "MODIS", 7),
    ("higlass", "HIGLASS", 1),
    ("sentinel2", "SENTINEL2", 10),
    # names the table lacks (case differs, unknown, empty) use the sentinel2 row
    ("Sentinel2", "SENTINEL2", 10),
    ("goes", "GOES", 10),
    ("", "", 10),
])
def test_sensor_rows_and_names(tmp_path, sensor, name, n_bands):
    doc = _write(tmp_path, sensor)
    assert doc["project"] == {"name": f"{name} Compression",
                              "description": f"Compression configuration for {name} data"}
    assert doc["data"]["n_bands"] == n_bands


def test_template_reads_back_with_its_types(tmp_path):
    doc = _write(tmp_path, "sentinel2")
    assert list(doc) == ["project", "paths", "data", "training", "output"]
    assert doc["paths"] == {"input_folder": "./data/tiffs", "output_model": "./output/model.klvr"}
    data = doc["data"]
    assert data["global_start_date"] == "2024-01-01" and data["global_end_date"] == "2024-12-31"
    assert data["input_valid_range"] == [0, 10]
    assert all(type(v) is int for v in data["input_valid_range"])
    train = doc["training"]
    assert list(train)[:3] == ["epochs", "lr", "use_log"] and len(train) == 22
    for key in ("xy_per_level_scale", "t_per_level_scale", "spatial_scale", "lr",
                "ref_t_for_deformation"):
        assert type(train[key]) is float, key
    for key in ("epochs", "xy_hash_size", "decoder_hidden", "n_hidden_layers"):
        assert type(train[key]) is int, key
    assert doc["output"] == {"quantization_bit": 16, "mask_mode": "dynamic", "out_dtype": "int8",
                             "save_residuals": False, "residual_threshold": 0.5}
    text = (tmp_path / "cfg.yaml").read_text()
    assert "{" not in text and "[" not in text  # block style throughout


def test_folders_created_and_cwd_default(tmp_path, monkeypatch, capsys):
    target = tmp_path / "a" / "b" / "c.yaml"
    generate_config_template("modis", str(target))
    assert target.is_file()
    assert capsys.readouterr().out == f"Config template saved to {target}\n"
    monkeypatch.chdir(tmp_path)
    generate_config_template("modis", "here.yaml")
    assert (tmp_path / "here.yaml").is_file()


def test_existing_file_replaced_whole_and_kept_on_failure(tmp_path, monkeypatch, capsys):
    target = tmp_path / "cfg.yaml"
    target.write_text("old: " + "x" * 5000 + "\n")
    os.chmod(target, 0o640)
    generate_config_template("landsat", str(target))
    assert yaml.safe_load(target.read_text())["data"]["n_bands"] == 7
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    before = target.read_bytes()
    capsys.readouterr()

    def broken_dump(*args, **kwargs):
        args[1].write("project:\n  na")
        raise OSError("disk full")

    monkeypatch.setattr(yaml, "safe_dump", broken_dump)
    with pytest.raises(OSError, match="disk full"):
        generate_config_template("modis", str(target))
    assert target.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["cfg.yaml"]  # no temporary left behind
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("args, name", [
    ((None, "x.yaml"), "sensor"),
    (("modis", None), "output_path"),
    ((b"modis", "x.yaml"), "sensor"),
])
def test_arguments_must_be_text(tmp_path, monkeypatch, args, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=f"'{name}'.*expected str"):
        generate_config_template(*args)
    assert list(tmp_path.iterdir()) == []


def test_missing_yaml_fails_before_any_folder(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "yaml", None)
    with pytest.raises(ImportError):
        generate_config_template("modis", str(tmp_path / "new" / "c.yaml"))
    assert not (tmp_path / "new").exists()
    assert SENSOR_CONFIGS["landsat"].resolution == 30 and setupaid.SENSOR_CONFIGS is SENSOR_CONFIGS


def test_sensor_table():
    assert list(SENSOR_CONFIGS) == ["sentinel2", "landsat", "modis", "higlass"]
    assert [(r.n_bands, len(r.bands), r.resolution) for r in SENSOR_CONFIGS.values()] == [
        (10, 10, 10), (7, 7, 30), (7, 7, 500), (1, 1, 500)]
    assert SENSOR_CONFIGS["sentinel2"].bands[7] == "B8A"
