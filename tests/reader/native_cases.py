"""Plainloom models with random weights for the reader tests, their engine configuration
text and flat weight buffers."""

import json

import numpy as np

from klvrkit.models.Plainloom import Plainloom

BASE = dict(
    n_output_dims=3, xy_hash_size=10, xy_base_resolution=8, xy_n_levels=5,
    xy_per_level_scale=1.6, xy_features_per_level=2, t_hash_size=9, t_base_resolution=4,
    t_n_levels=3, t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=0.75,
    decoder_hidden=32, n_hidden_layers=2,
)


def make_model(**overrides):
    """A Plainloom with the base settings changed by `overrides`, its engine configuration
    (the recorded settings plus "type" and "norm_mode") and a random flat weight buffer whose
    values are large enough that every component shows in the output."""
    args = dict(BASE, **overrides)
    model = Plainloom(**args)
    config = dict(model.config_params, type="Loomfield", norm_mode=3)
    components, _ = model.export_weight_components()
    sizes = [int(c.numel()) for c in components]
    rng = np.random.default_rng(sum(sizes))
    parts = [rng.uniform(-1.0, 1.0, n) for n in sizes[:-1]]
    parts.append(rng.normal(0.0, 0.3, sizes[-1]))
    flat = np.concatenate(parts).astype(np.float32)
    return model, config, flat


def config_json(config):
    return json.dumps(config)
