"""Network building, the model configuration record, optimiser parameter groups and importance
weights of `KLVRCompressor`."""

from __future__ import annotations

import numpy as np
import pytest
import torch
import torch.nn as nn

from fitforge_state import TINY_NETWORK, prepared_compressor
from klvrkit.encoder import fitforge
from klvrkit.encoder.fitforge import KLVRCompressor

RECORD_KEYS = [
    "type", "train_mode", "n_bands", "xy_hash_size", "xy_base_resolution", "xy_n_levels",
    "xy_per_level_scale", "xy_features_per_level", "t_hash_size", "t_base_resolution",
    "t_n_levels", "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers", "spatial_dims", "disable_temporal", "block_size", "temporal_mode",
]
LATENT_KEYS = [
    "code_hash_size", "code_base_resolution", "code_n_levels", "code_per_level_scale",
    "code_features_per_level", "t1d_hash_size", "t1d_base_resolution", "t1d_n_levels",
    "t1d_per_level_scale", "t1d_features_per_level",
]
LATENT = dict(code_hash_size=8, code_base_resolution=4, code_n_levels=2, code_per_level_scale=2.0,
              code_features_per_level=2, t1d_hash_size=8, t1d_base_resolution=4, t1d_n_levels=2,
              t1d_per_level_scale=2.0, t1d_features_per_level=2)
CONSTRUCTOR_ORDER = [
    "n_output_dims", "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
    "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers", "spatial_dims", "enable_deformation", "ref_t_for_deformation",
    "disable_temporal", "block_size", "temporal_mode", *LATENT_KEYS,
]


@pytest.fixture
def enc():
    return prepared_compressor(np.random.default_rng(0).random((3, 4, 5, 2)))


def completed(enc):
    """The record as the serialisation stage completes it before storage."""
    record = dict(enc.config)
    record.update(enc.model.config_params)
    record.setdefault("block_size", [1, 1])
    return record


# --- build_klvr_model ---------------------------------------------------------------------------

def test_record_with_defaults(enc, capsys):
    enc.build_klvr_model(**TINY_NETWORK)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Building KLVR Model (Quality: xy=8, t=8, disable_temporal=False)..."
    assert list(enc.config) == RECORD_KEYS
    expected = {"type": "Loomfield", "train_mode": "torch_cpu", "n_bands": 2, **TINY_NETWORK,
                "spatial_dims": 2, "disable_temporal": False, "block_size": [1, 1],
                "temporal_mode": "hash3d"}
    assert enc.config == expected
    assert isinstance(enc.model, fitforge.Plainloom)
    assert next(enc.model.parameters()).device.type == "cpu"


@pytest.mark.parametrize("norm_mode, dims", [(None, 2), (3, 2), (2, 2), (2.0, 2), (1, 3)])
def test_spatial_dims_follow_normalisation_mode(enc, capsys, norm_mode, dims):
    if norm_mode is None:
        del enc.meta_info["norm_mode"]
    else:
        enc.meta_info["norm_mode"] = norm_mode
    enc.build_klvr_model(**TINY_NETWORK)
    shown = 3 if norm_mode is None else norm_mode
    assert (f"Detected Spatial Dims: {dims} (based on norm_mode={shown})"
            in capsys.readouterr().out.splitlines())
    assert enc.config["spatial_dims"] == dims
    assert enc.model.spatial_dims == dims


def test_block_size_truncated_and_completed(enc):
    enc.build_klvr_model(**TINY_NETWORK, block_size=[2.7, 3])
    assert enc.model.block_size == (2, 3)
    assert enc.config["block_size"] == [2, 3]
    assert completed(enc)["decoder_output_dim"] == 2 * 2 * 3


def test_disable_temporal_zero(enc, capsys):
    enc.build_klvr_model(**TINY_NETWORK, disable_temporal=0)
    assert "disable_temporal=0)" in capsys.readouterr().out
    assert enc.config["disable_temporal"] is False


def test_deformation_settings_reach_the_network_only(enc):
    enc.build_klvr_model(**TINY_NETWORK, enable_deformation=True, ref_t_for_deformation=0.25)
    assert enc.model.enable_deformation and enc.model.ref_t_for_deformation == 0.25
    assert not {"enable_deformation", "ref_t_for_deformation"} & set(enc.config)


@pytest.mark.parametrize("disable_temporal, recorded", [(False, True), (True, False)])
def test_latent_mode_records_its_grids(enc, disable_temporal, recorded):
    enc.build_klvr_model(**TINY_NETWORK, temporal_mode="latent", disable_temporal=disable_temporal,
                         **LATENT)
    if recorded:
        assert list(enc.config) == RECORD_KEYS + LATENT_KEYS
        assert {k: enc.config[k] for k in LATENT_KEYS} == LATENT
        assert {k: completed(enc)[k] for k in LATENT_KEYS} == LATENT
    else:
        assert list(enc.config) == RECORD_KEYS


def test_tcnn_backend_builds_loomfield_with_every_setting(enc, monkeypatch):
    calls = []

    class Recorder(nn.Module):
        def __init__(self, **kwargs):
            super().__init__()
            calls.append(kwargs)
            self.w = nn.Parameter(torch.zeros(1))

    monkeypatch.setattr(fitforge, "Loomfield", Recorder)
    enc.train_backend = "tcnn"
    enc.build_klvr_model(*TINY_NETWORK.values(), block_size=(2, 1))
    assert isinstance(enc.model, Recorder)
    (kwargs,) = calls
    assert list(kwargs) == CONSTRUCTOR_ORDER
    assert kwargs["n_output_dims"] == 2 and kwargs["spatial_dims"] == 2
    assert kwargs["block_size"] == (2, 1)
    assert all(kwargs[k] is None for k in LATENT_KEYS)
    assert enc.config["type"] == "Loomfield"


@pytest.mark.parametrize("break_it", ["constructor", "missing_bands"])
def test_failed_build_keeps_previous_model_and_record(enc, monkeypatch, break_it):
    enc.build_klvr_model(**TINY_NETWORK)
    model, config = enc.model, dict(enc.config)
    if break_it == "constructor":
        def refuse(**kwargs):
            raise ValueError("settings refused")
        monkeypatch.setattr(fitforge, "Plainloom", refuse)
        error = ValueError
    else:
        del enc.meta_info["n_bands"]
        error = KeyError
    with pytest.raises(error):
        enc.build_klvr_model(**dict(TINY_NETWORK, xy_hash_size=9))
    assert enc.model is model and enc.config == config


# --- parameter groups ---------------------------------------------------------------------------

class _Flat(nn.Module):
    """A module holding its weights in one flat parameter, as a tiny-cuda-nn module does."""

    def __init__(self, n):
        super().__init__()
        self.params = nn.Parameter(torch.zeros(n))


class _NotFlat(nn.Module):
    def __init__(self, params):
        super().__init__()
        self.a = nn.Linear(2, 3)
        self.b = nn.Linear(3, 1)
        self.params = params


@pytest.mark.parametrize("params_attr", [1.5, [1, 2], torch.zeros(3)])
def test_trainable_params_without_flat_parameter(params_attr):
    module = _NotFlat(params_attr)
    module.b.weight.requires_grad_(False)  # frozen parameters are not left out
    got = KLVRCompressor._trainable_params(module)
    assert [id(p) for p in got] == [id(p) for p in
                                    (module.a.weight, module.a.bias, module.b.weight,
                                     module.b.bias)]


def test_trainable_params_of_flat_module():
    module = _Flat(5)
    assert KLVRCompressor._trainable_params(module) == [module.params]


def ids(params):
    return [id(p) for p in params]


@pytest.mark.parametrize("deformation", [False, True])
def test_split_plainloom(enc, deformation):
    enc.build_klvr_model(**TINY_NETWORK, enable_deformation=deformation)
    m = enc.model
    hash_params, mlp_params = enc._split_optimizer_params()
    want_hash = [m.enc_spatial.hash_table, m.enc_phenology.hash_table]
    want_mlp = list(m.decoder.parameters())
    if deformation:
        want_hash.append(m.enc_deform.hash_table)
        want_mlp += list(m.net_deform.parameters())
    assert ids(hash_params) == ids(want_hash)
    assert ids(mlp_params) == ids(want_mlp)


def test_split_flat_modules_in_name_order(enc):
    net = nn.Module()
    for name in ("decoder", "enc_time", "net_deform", "enc_code", "enc_spatial", "other"):
        setattr(net, name, _Flat(3))
    net.enc_phenology = None
    enc.model = net
    hash_params, mlp_params = enc._split_optimizer_params()
    assert ids(hash_params) == ids([net.enc_spatial.params, net.enc_code.params,
                                    net.enc_time.params])
    assert ids(mlp_params) == ids([net.decoder.params, net.net_deform.params])


def test_split_without_model(enc):
    assert enc._split_optimizer_params() == ([], [])


# --- importance weights -----------------------------------------------------------------------

class _Echo(nn.Module):
    """Predicts zeros and records the coordinates and the mode it was called in."""

    def __init__(self, k):
        super().__init__()
        self.k = k
        self.seen = []
        self.modes = []
        self.switches = []

    def train(self, mode=True):
        self.switches.append(mode)
        return super().train(mode)

    def forward(self, x):
        self.seen.append(x.clone())
        self.modes.append(self.training)
        return torch.zeros(x.shape[0], self.k), None


def weights_of(values, alpha, batch=100, positions=None, spatial_size=2, model=None):
    values = torch.tensor(values, dtype=torch.float32)
    n_rows = values.shape[0]
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    enc.model = model or _Echo(values.shape[1])
    pos = torch.arange(n_rows) if positions is None else torch.tensor(positions)
    xyz = torch.arange(2 * spatial_size, dtype=torch.float32).reshape(spatial_size, 2)
    time_lut = torch.arange(n_rows // spatial_size + 1, dtype=torch.float32) / 10
    w = enc._importance_weights(pos, values, xyz, time_lut, spatial_size, batch, alpha)
    return w, enc.model


VALUES = [[1.0, 3.0], [2.0, np.nan], [np.nan, np.inf], [0.5, 0.5]]


@pytest.mark.parametrize("alpha, expected", [
    (0.0, [1.0, 1.0, 1.0, 1.0]),
    (1.0, [5.0, 4.0, 0.0, 0.25]),
    (2.0, [25.0, 16.0, 0.0, 0.0625]),
])
def test_weights_are_finite_channel_error_to_alpha(alpha, expected):
    w, model = weights_of(VALUES, alpha)
    assert w.dtype == torch.float32
    np.testing.assert_allclose(w.numpy(), np.array(expected) + 1e-8, rtol=1e-6, atol=0)
    assert model.modes == [False] and model.switches == [False, True]


def test_weights_in_chunks_and_coordinates():
    values = np.arange(14, dtype=np.float64).reshape(7, 2)
    whole, _ = weights_of(values, 1.0, batch=100, spatial_size=3)
    chunked, model = weights_of(values, 1.0, batch=3, spatial_size=3)
    torch.testing.assert_close(chunked, whole)
    coords = torch.cat(model.seen)
    assert [len(s) for s in model.seen] == [3, 3, 1]
    # position p: spatial row p mod 3, time of frame p // 3
    p = torch.arange(7)
    xyz = torch.arange(6, dtype=torch.float32).reshape(3, 2)
    torch.testing.assert_close(coords[:, :2], xyz[p % 3])
    torch.testing.assert_close(coords[:, 2], (p // 3).float() / 10)


def test_weights_of_no_position():
    w, model = weights_of(VALUES, 1.0, positions=[])
    assert w.shape == (0,) and w.dtype == torch.float32
    assert model.modes == [] and model.switches == [False, True]


def test_zero_batch_refused():
    model = _Echo(2)
    with pytest.raises(ValueError, match="batch must be a positive integer, got 0"):
        weights_of(VALUES, 1.0, batch=0, model=model)
    assert model.seen == [] and not model.training
