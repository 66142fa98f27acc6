"""Editable YAML configuration templates for known sensors: `SENSOR_CONFIGS` and
`generate_config_template`."""

from __future__ import annotations

import os
from dataclasses import dataclass

__all__ = ["SENSOR_CONFIGS", "SensorConfig", "generate_config_template"]


@dataclass(frozen=True)
class SensorConfig:
    n_bands: int
    bands: list
    resolution: int


_SIX_PLUS_ONE = ["B1", "B2", "B3", "B4", "B5", "B6", "B7"]
SENSOR_CONFIGS = {
    "sentinel2": SensorConfig(
        10, ["B02", "B03", "B04", "B05", "B06", "B07", "B08", "B8A", "B11", "B12"], 10
    ),
    "landsat": SensorConfig(7, list(_SIX_PLUS_ONE), 30),
    "modis": SensorConfig(7, list(_SIX_PLUS_ONE), 500),
    "higlass": SensorConfig(1, ["LAI"], 500),
}


def _template(sensor: str, n_bands: int) -> dict:
    name = sensor.upper()
    return {
        "project": {
            "name": f"{name} Compression",
            "description": f"Compression configuration for {name} data",
        },
        "paths": {"input_folder": "./data/tiffs", "output_model": "./output/model.klvr"},
        "data": {
            "dataset_mode": "standard",
            "n_bands": n_bands,
            "global_start_date": "2024-01-01",
            "global_end_date": "2024-12-31",
            "data_scale": 0.1,
            "input_valid_range": [0, 10],
            "input_p99_removal": False,
        },
        "training": {
            "epochs": 20,
            "lr": 0.01,
            "use_log": False,
            "cords_norm_mode": 3,
            "force_zero_training": False,
            "train_dtype": "float16",
            "train_loss_type": "MSE",
            "xy_hash_size": 23,
            "xy_base_resolution": 128,
            "xy_n_levels": 12,
            "xy_per_level_scale": 1.41,
            "xy_features_per_level": 4,
            "t_hash_size": 22,
            "t_base_resolution": 64,
            "t_n_levels": 10,
            "t_per_level_scale": 1.5,
            "t_features_per_level": 4,
            "spatial_scale": 0.05,
            "decoder_hidden": 128,
            "n_hidden_layers": 5,
            "enable_deformation": False,
            "ref_t_for_deformation": -1.0,
        },
        "output": {
            "quantization_bit": 16,
            "mask_mode": "dynamic",
            "out_dtype": "int8",
            "save_residuals": False,
            "residual_threshold": 0.5,
        },
    }


def generate_config_template(sensor, output_path):
    """Write a complete YAML configuration for ``sensor`` (unknown names use the "sentinel2"
    row) to ``output_path``, creating its folders; an existing file is replaced whole."""
    for name, value in (("sensor", sensor), ("output_path", output_path)):
        if not isinstance(value, str):
            raise TypeError(
                f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"
            )
    import yaml  # noqa: F401  (fails before any folder is made when PyYAML is missing)

    from klvrkit.utils.yamlfile import write_yaml_atomically

    row = SENSOR_CONFIGS.get(sensor, SENSOR_CONFIGS["sentinel2"])
    doc = _template(sensor, row.n_bands)
    os.makedirs(os.path.dirname(output_path) or ".", exist_ok=True)
    write_yaml_atomically(output_path, doc)
    print(f"Config template saved to {output_path}")
