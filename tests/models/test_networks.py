"""Both network forms from one configuration: construction, recorded configuration, evaluation.
`Loomfield` runs on the stand-in tiny-cuda-nn of conftest."""

import inspect
import subprocess
import sys
from pathlib import Path

import pytest
import torch
import torch.nn as nn

from childenv import child_env
from klvrkit.models import layout
from klvrkit.models.Plainloom import LATENT_KEYS, Plainloom

from loom_cases import LATENT_SETTINGS, UNEQUAL_LATENT, config

BASE_KEYS = [
    "n_output_dims", "n_bands", "block_size", "block_pixels", "decoder_output_dim",
    "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
    "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers", "spatial_dims", "disable_temporal", "temporal_mode",
]

MODES = {
    "hash3d": {},
    "latent": dict(temporal_mode="latent", **LATENT_SETTINGS),
    "no temporal": dict(disable_temporal=True),
    "latent, no temporal": dict(temporal_mode="latent", disable_temporal=True),
    "other mode text": dict(temporal_mode="Latent"),
    "blocks and deformation": dict(block_size=(2, 2), enable_deformation=True,
                                   temporal_mode="latent", **LATENT_SETTINGS),
}


def _temporal_grids(net):
    return [name for name in ("enc_code", "enc_time", "enc_phenology")
            if getattr(net, name) is not None]


def test_defaults_only(network_cls):
    net = network_cls(**config())
    assert net.temporal_mode == "hash3d" and net.spatial_dims == 2
    assert net.deformation_spatial_scale is None and net.ref_t_for_deformation == -1.0
    assert not any(hasattr(net, a) for a in ("enc_deform", "net_deform", "_deform_in_dim"))
    assert _temporal_grids(net) == ["enc_phenology"]
    assert net.block_size == (1, 1) and net.block_pixels == 1 and net.n_bands == 3
    assert list(net.config_params) == BASE_KEYS


@pytest.mark.parametrize("overrides, bands, block, cfg_bands", [
    (dict(n_output_dims=6, block_size=(2, 2)), 6, (2, 2), 6),
    (dict(n_output_dims=6.0), 6, (1, 1), 6.0),
    (dict(block_size=[4, 4, 1]), 3, (4, 4), 3),
    (dict(block_size=(2.0, 3.0)), 3, (2, 3), 3),
])
def test_bands_and_blocks(network_cls, overrides, bands, block, cfg_bands):
    net = network_cls(**config(**overrides))
    pixels = block[0] * block[1]
    assert (net.n_bands, net.block_size, net.block_pixels) == (bands, block, pixels)
    cfg = net.config_params
    assert type(net.n_bands) is int and cfg["n_bands"] == cfg["n_output_dims"] == cfg_bands
    assert type(cfg["n_bands"]) is type(cfg_bands)
    assert cfg["block_size"] == list(block) and cfg["decoder_output_dim"] == bands * pixels
    out, _ = net(torch.rand(5, 3))
    assert out.shape == (5, bands * pixels) and out.dtype == torch.float32


@pytest.mark.parametrize("mode", MODES, ids=MODES.keys())
def test_both_forms_record_the_same_configuration(plainloom_cls, loomfield_cls, mode):
    cfg = config(**MODES[mode])
    plain, loom = plainloom_cls(**cfg), loomfield_cls(**cfg)
    assert list(plain.config_params.items()) == list(loom.config_params.items())
    latent = cfg.get("temporal_mode") == "latent" and not cfg.get("disable_temporal")
    assert list(plain.config_params) == BASE_KEYS + (list(LATENT_KEYS) if latent else [])
    assert plain.config_params["temporal_mode"] == cfg.get("temporal_mode", "hash3d")
    assert _temporal_grids(plain) == _temporal_grids(loom)


@pytest.mark.parametrize("mode", MODES, ids=MODES.keys())
def test_recorded_configuration_rebuilds_the_model(network_cls, mode):
    """A stored model is rebuilt from the recorded keys that are constructor settings."""
    net = network_cls(**config(**MODES[mode]))
    settings = inspect.signature(network_cls).parameters
    rebuilt = network_cls(**{k: v for k, v in net.config_params.items() if k in settings})
    assert rebuilt.config_params == net.config_params
    assert _temporal_grids(rebuilt) == _temporal_grids(net)
    assert _component_sizes(rebuilt) == _component_sizes(net)


def _component_sizes(net):
    components = layout.flat_components(net, layout.describe(net.config_params))
    return [sum(p.numel() for p in m.parameters()) for _, m in components]


def test_disable_temporal_is_a_boolean(network_cls):
    net = network_cls(**config(disable_temporal=1))
    assert net.disable_temporal is True and net.config_params["disable_temporal"] is True


LATENT_WIDTHS = "latent mode: enc_code and enc_time must have equal output dims"


def test_latent_grids_of_unequal_width(network_cls):
    with pytest.raises(AssertionError) as info:
        network_cls(**config(temporal_mode="latent", **UNEQUAL_LATENT))
    # Loomfield names the two widths, Plainloom does not
    widths = " (6 vs 9)" if network_cls.__name__ == "Loomfield" else ""
    assert str(info.value) == LATENT_WIDTHS + widths


@pytest.mark.parametrize("form", ["Plainloom", "Loomfield"])
def test_latent_width_check_is_skipped_without_assertions(form):
    # the check is an assert: under python -O the model is built and its first forward fails
    code = (
        "import types, torch\n"
        "import conftest\n"
        "from klvrkit.models import Loomfield as lf\n"
        "lf.tcnn = types.SimpleNamespace(Encoding=conftest.Encoding, Network=conftest.Network)\n"
        "from klvrkit.models.Plainloom import Plainloom\n"
        "from klvrkit.models.Loomfield import Loomfield\n"
        "from loom_cases import UNEQUAL_LATENT, config\n"
        f"net = {form}(**config(temporal_mode='latent', **UNEQUAL_LATENT))\n"
        "print('built')\n"
        "try:\n"
        "    net(torch.rand(4, 3))\n"
        "except RuntimeError:\n"
        "    print('forward failed')\n"
    )
    here = Path(__file__).parent
    res = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env=child_env(here), timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["built", "forward", "failed"]


def test_latent_setting_missing_fails(network_cls):
    settings = dict(LATENT_SETTINGS, code_n_levels=None)
    with pytest.raises(TypeError):
        network_cls(**config(temporal_mode="latent", **settings))


def test_plainloom_modules():
    net = Plainloom(**config(enable_deformation=True, n_hidden_layers=0))
    assert net.deformation_spatial_scale == 0.1 and net._deform_in_dim == 8
    shapes = [(type(m), getattr(m, "in_features", None), getattr(m, "out_features", None))
              for m in net.net_deform]
    assert shapes == [(nn.Linear, 16, 64), (nn.ReLU, None, None), (nn.Linear, 64, 2)]
    assert [(m.in_features, m.out_features) for m in net.decoder] == [(16, 3)]
    deep = Plainloom(**config(n_hidden_layers=2, decoder_hidden=24))
    assert [type(m) for m in deep.decoder] == [nn.Linear, nn.ReLU] * 2 + [nn.Linear]
    assert all(m.bias is None for m in deep.modules() if isinstance(m, nn.Linear))


def test_loomfield_deformation_modules(loomfield_cls):
    net = loomfield_cls(**config(enable_deformation=True))
    assert net.deformation_spatial_scale == 0.1
    assert (net.enc_deform.n_input_dims, net.enc_deform.n_output_dims) == (3, 8)
    assert (net.net_deform.n_input_dims, net.net_deform.n_output_dims) == (8, 2)


# -- evaluation --------------------------------------------------------------------------------

def _capture_inputs(modules):
    """Forward pre-hooks recording the last input of each named module."""
    seen = {}
    for name, module in modules.items():
        module.register_forward_pre_hook(
            lambda m, args, name=name: seen.__setitem__(name, args[0].detach().clone()))
    return seen


@pytest.mark.parametrize("mode", MODES, ids=MODES.keys())
def test_input_types_and_layouts(network_cls, mode):
    torch.manual_seed(0)
    net = network_cls(**config(**MODES[mode]))
    x3 = torch.rand(64, 3)
    x4 = torch.cat([x3[:, :2], torch.rand(64, 1) * 100, x3[:, 2:]], dim=1)
    with torch.no_grad():
        out, offsets = net(x3)
        out64, offsets64 = net(x3.double())
        out4, offsets4 = net(x4)
    assert out.dtype == torch.float32 and out.shape == (64, net.n_bands * net.block_pixels)
    assert torch.equal(out, out64) and torch.equal(out, out4)
    if net.enable_deformation:
        assert offsets.shape == (64, 2) and offsets.dtype == torch.float32
        assert torch.equal(offsets, offsets64) and torch.equal(offsets, offsets4)
    else:
        assert offsets is None and offsets64 is None and offsets4 is None


def test_two_columns_fail(network_cls):
    net = network_cls(**config())
    with pytest.raises(IndexError):
        net(torch.rand(4, 2))


@pytest.mark.parametrize("ref_t, t, anchored", [
    (-1.0, 0.5, False),
    (0.5, 0.5, True),
    (0.5, 0.5 + 1e-5, False),
    (0.0, 0.0, True),
])
def test_deformation_anchoring(network_cls, ref_t, t, anchored):
    torch.manual_seed(1)
    free = network_cls(**config(enable_deformation=True))
    anchored_net = network_cls(**config(enable_deformation=True, ref_t_for_deformation=ref_t))
    anchored_net.load_state_dict(free.state_dict())
    x = torch.rand(16, 3)
    x[:, 2] = t
    with torch.no_grad():
        _, raw = free(x)
        _, offsets = anchored_net(x)
    assert (raw != 0).all() and raw.abs().max() < 0.01  # 0.001 x the MLP output
    expected = torch.zeros_like(raw) if anchored else raw
    assert torch.equal(offsets, expected)


def test_deformation_shifts_only_the_spatial_position(network_cls):
    torch.manual_seed(2)
    net = network_cls(**config(enable_deformation=True, spatial_scale=0.25))
    seen = _capture_inputs({"spatial": net.enc_spatial, "phen": net.enc_phenology,
                                     "deform": net.enc_deform})
    x = torch.rand(32, 3)
    with torch.no_grad():
        _, offsets = net(x)
    torch.testing.assert_close(seen["spatial"], x[:, :2] + offsets, rtol=0, atol=0)
    torch.testing.assert_close(seen["phen"], x * torch.tensor([0.25, 0.25, 1.0]), rtol=0,
                               atol=0)
    torch.testing.assert_close(seen["deform"], x * torch.tensor([0.1, 0.1, 1.0]), rtol=0,
                               atol=0)


def test_latent_features_are_code_times_time(network_cls):
    torch.manual_seed(3)
    net = network_cls(**config(temporal_mode="latent", **LATENT_SETTINGS))
    seen = _capture_inputs({"time": net.enc_time, "decoder": net.decoder})
    x = torch.rand(20, 3)
    xy = x[:, :2].contiguous()
    with torch.no_grad():
        net(x)
        t_rows = seen["time"]
        spatial, code, time = net.enc_spatial(xy), net.enc_code(xy), net.enc_time(t_rows)
    assert torch.equal(t_rows, torch.stack([x[:, 2], torch.zeros(20)], dim=1))
    features = seen["decoder"][:, :net.config_params["xy_n_levels"] * 2 + 6]
    assert torch.equal(features, torch.cat([spatial, code * time], dim=1))


@pytest.mark.parametrize("overrides, width, padded", [
    (dict(xy_n_levels=10, t_n_levels=6), 32, 32),
    (dict(xy_n_levels=12, t_n_levels=8), 40, 48),
    (dict(disable_temporal=True, temporal_mode="latent"), 8, 16),
])
def test_plainloom_pads_decoder_input_with_ones(overrides, width, padded):
    net = Plainloom(**config(**overrides))
    assert net._decoder_in_dim == width and net.decoder[0].in_features == padded
    seen = _capture_inputs({"decoder": net.decoder, "spatial": net.enc_spatial})
    x = torch.rand(7, 3)
    with torch.no_grad():
        net(x)
    assert seen["decoder"].shape == (7, padded)
    assert torch.equal(seen["decoder"][:, width:], torch.ones(7, padded - width))
    if net.disable_temporal:
        assert torch.equal(seen["spatial"], x[:, :2])
        with torch.no_grad():
            assert torch.equal(seen["decoder"][:, :width], net.enc_spatial(seen["spatial"]))


def test_plainloom_deformation_mlp_gets_padded_features():
    net = Plainloom(**config(enable_deformation=True))
    seen = _capture_inputs({"net": net.net_deform})
    with torch.no_grad():
        net(torch.rand(5, 3))
    assert seen["net"].shape == (5, 16) and torch.equal(seen["net"][:, 8:], torch.ones(5, 8))
