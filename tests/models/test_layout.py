"""The core's one description of a model: its components agree with both network forms and the
engine, profile problems are reported rather than raised, and bad configurations are refused."""

import json

import numpy as np
import pytest

from klvrkit import _native
from klvrkit.models import layout

from loom_cases import LATENT_SETTINGS, config

NATIVE = dict(type="Loomfield", norm_mode=3)

MODES = {
    "hash3d": ({}, ["spatial", "phenology", "decoder"]),
    "latent": (dict(temporal_mode="latent", **LATENT_SETTINGS), ["spatial", "code", "time", "decoder"]),
    "no temporal": (dict(disable_temporal=True, temporal_mode="latent"), ["spatial", "decoder"]),
    "blocks, one layer": (dict(block_size=(2, 2), n_hidden_layers=0), ["spatial", "phenology", "decoder"]),
    "other mode text": (dict(temporal_mode="Latent", xy_features_per_level=4, t_features_per_level=1),
                        ["spatial", "phenology", "decoder"]),
}


@pytest.mark.parametrize("overrides, names", MODES.values(), ids=MODES.keys())
def test_components_are_those_of_both_network_forms(network_cls, overrides, names):
    net = network_cls(**config(**overrides))
    d = layout.describe(net.config_params)
    assert [c["name"] for c in d["components"]] == names
    modules = layout.flat_components(net, d)
    assert [n for n, _ in modules] == names
    if hasattr(net, "export_weight_components"):  # the plain form keeps no fused decoder
        sizes = [int(p.numel()) for p in net.export_weight_components()[0]]
    else:
        sizes = [int(m.params.numel()) for _, m in modules]
    assert [c["size"] for c in d["components"]] == sizes
    assert [c["offset"] for c in d["components"]] == list(np.cumsum([0] + sizes[:-1]))
    assert d["n_params"] == sum(sizes) and d["output_dim"] == net.n_bands * net.block_pixels


@pytest.mark.parametrize("overrides", [{}, dict(block_size=(1, 2), disable_temporal=True)])
def test_a_native_description_is_the_engines_model(plainloom_cls, overrides):
    net = plainloom_cls(**config(**overrides))
    d = layout.describe({**net.config_params, **NATIVE})
    assert d["native"] and d["profile_problems"] == []
    decoder = _native.NativeDecoder(json.dumps({**net.config_params, **NATIVE}))
    assert d["n_params"] == decoder.n_params and d["output_dim"] == decoder.output_dim
    assert d["decoder_input_dim"] == decoder.decoder_in_dim
    assert d["config"] == json.loads(decoder.config_json)
    # the export of the network cuts the buffer where the description says
    parts, names = net.export_weight_components()
    assert [int(p.numel()) for p in parts] == [c["size"] for c in d["components"]]


def test_grid_and_decoder_entries():
    d = layout.describe(config(n_output_dims=3, xy_n_levels=4, xy_features_per_level=2,
                               xy_hash_size=10, xy_base_resolution=8, xy_per_level_scale=2.0))
    spatial, decoder = d["components"][0], d["components"][-1]
    assert spatial["kind"] == "grid" and spatial["dim"] == 2 and spatial["output_dim"] == 8
    assert spatial["resolutions"] == [8, 16, 32, 64] and spatial["level_is_hashed"] == [False] * 3 + [True]
    assert spatial["level_offsets"] == [0, 128, 640, 2688, 4736] == layout.grid_layout(2, 4, 2, 10, 8, 2.0)["level_offsets"]
    assert decoder["kind"] == "mlp" and decoder["n_input_dims"] == 14 and decoder["n_inputs"] == 16
    assert [(b["rows"], b["cols"], b["n_out"]) for b in decoder["layers"]] == [(32, 16, 32), (32, 32, 32), (16, 32, 3)]


def test_mlp_layout_of_the_worked_decoder():
    shape = layout.mlp_layout(40, 64, 3, 2)
    assert shape["n_params"] == 64 * 48 + 64 * 64 + 16 * 64 == 8192
    assert [(b["rows"], b["cols"], b["offset"]) for b in shape["layers"]] == [
        (64, 48, 0), (64, 64, 3072), (16, 64, 7168)]
    with pytest.raises(ValueError, match="exceeds its stored block"):
        layout.mlp_layout(20, 4, 6, 0)


@pytest.mark.parametrize("overrides, keys", [
    (dict(temporal_mode="latent", **LATENT_SETTINGS), ["temporal_mode"]),
    (dict(type="dense", enable_deformation=True, norm_mode=2), ["type", "norm_mode", "enable_deformation"]),
    (dict(spatial_dims=None), ["spatial_dims"]),
])
def test_problems_are_reported_with_the_layout(overrides, keys):
    d = layout.describe({**config(), **NATIVE, **overrides})
    assert not d["native"] and d["config"] is None
    assert [p["key"] for p in d["profile_problems"]] == keys
    assert d["components"] and d["n_params"] > 0


@pytest.mark.parametrize("bad, error, message", [
    (config(xy_n_levels=None), ValueError, "'xy_n_levels'"),
    ({k: v for k, v in config().items() if k != "decoder_hidden"}, ValueError, "'decoder_hidden' is missing"),
    (config(xy_hash_size=31), ValueError, "'xy_hash_size'"),
    (config(temporal_mode="latent"), ValueError, "'code_hash_size' is missing"),
    ("{not json", ValueError, "not valid JSON"),
    ([("n_output_dims", 3)], TypeError, "string-keyed mapping"),
    ({1: 2}, TypeError, "string-keyed mapping"),
    (config(spatial_scale=object()), TypeError, "not JSON serialisable"),
])
def test_configurations_that_cannot_be_laid_out(bad, error, message):
    with pytest.raises(error, match=message):
        layout.describe(bad)


def test_numpy_settings_are_plain_numbers():
    numpy_config = config(n_output_dims=np.int64(3), xy_n_levels=np.int32(4),
                          xy_per_level_scale=np.float32(1.5), disable_temporal=np.bool_(True))
    assert json.loads(layout.config_json(numpy_config))["xy_n_levels"] == 4
    assert layout.describe(numpy_config)["components"][1]["name"] == "decoder"


def test_profile_check_reads_only_the_profile_keys():
    # nothing else is needed, and values elsewhere need not be JSON
    assert layout.profile_problems({"n_bands": object(), "norm_mode": "3"}) == []
    problems = layout.profile_problems({"spatial_dims": "two", "temporal_mode": "latent"})
    assert [(p["key"], p["kind"]) for p in problems] == [("spatial_dims", "value_error")]
    with pytest.raises(TypeError, match="mapping"):
        layout.profile_problems("{}")


# A flag's truth is the interpreter's on both sides: the engine must lay out the network that
# the forms build from the same configuration.
FLAG_VALUES = [True, False, 1, 0, 0.0, 2.5, "", "0", "false", "true", " ", None, [], [0], [False],
               {}, {"a": 0}]


@pytest.mark.parametrize("value", FLAG_VALUES, ids=repr)
def test_flags_mean_the_same_to_the_engine_and_the_forms(plainloom_cls, value):
    net = plainloom_cls(**config(disable_temporal=value))
    stored = {**net.config_params, **NATIVE, "disable_temporal": value}
    d = layout.describe(stored)
    assert (net.enc_phenology is None) is d["disable_temporal"] is bool(value)
    built = layout.describe(net.config_params)  # what the form's modules were laid out as
    assert [c["name"] for c in d["components"]] == [c["name"] for c in built["components"]]
    assert d["n_params"] == built["n_params"]
    deformed = plainloom_cls(**config(enable_deformation=value))
    assert hasattr(deformed, "enc_deform") is bool(value)
    d = layout.describe({**deformed.config_params, **NATIVE, "enable_deformation": value})
    assert d["native"] is not bool(value)
    assert [p["key"] for p in d["profile_problems"]] == (["enable_deformation"] if value else [])


# The layout values are built in C++ from the text the core writes, since a chunk load asks
# for them and a binding that ran the interpreter's parser could be ended inside it at exit.
# They are what json.loads of that text gives: the same types (int or float, bool, None) all
# through, and dict keys in the same order; a refused configuration raises the same error.
def same(a, b) -> bool:
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    return a == b


def text(settings) -> str:
    return layout.config_json(settings)


CORE_TEXT = {
    "native": ("describe", text({**config(), **NATIVE})),
    "latent, outside the profile": ("describe", text(config(temporal_mode="latent", **LATENT_SETTINGS))),
    "blocks, no temporal branch, one layer": ("describe", text(
        {**config(block_size=[2, 3], disable_temporal=True, n_hidden_layers=0), **NATIVE})),
    "hashed levels, a wide scale": ("describe", text({**config(
        xy_hash_size=19, xy_n_levels=16, xy_per_level_scale=1.447269237440378,
        spatial_scale=0.1), **NATIVE})),
    "text beyond ASCII in the problems": ("describe", text(
        {**config(), "type": "Lööm", "temporal_mode": "läßig", "enable_deformation": 1})),
    "no problem": ("profile_problems", text(NATIVE)),
    "problems": ("profile_problems", text({"type": "dense", "norm_mode": "x3", "temporal_mode": "läßig"})),
    "a grid": ("grid_layout", 3, 20, 2, 12, 32, 1.3819),
    "a grid of one level": ("grid_layout", 2, 1, 1, 0, 1.0, 1.0),
    "an MLP": ("mlp_layout", 40, 64, 3, 2),
    "an MLP of one layer": ("mlp_layout", 20, 16, 6, 0),
    # refused: the error of the text function
    "malformed JSON": ("describe", "{not json"),
    "a missing setting": ("describe", text({k: v for k, v in config().items() if k != "decoder_hidden"})),
    "a table too large": ("describe", text(config(xy_hash_size=31))),
    "no text": ("describe", b"{}"),
    "profile of a list": ("profile_problems", "[1, 2]"),
    "no levels": ("grid_layout", 2, 0, 2, 10, 8, 2.0),
    "outputs beyond the block": ("mlp_layout", 20, 4, 6, 0),
}


@pytest.mark.parametrize("name, args", [(c[0], c[1:]) for c in CORE_TEXT.values()],
                         ids=CORE_TEXT.keys())
def test_values_are_those_of_the_core_text(name, args):
    values, core_text = getattr(_native, name), getattr(_native, f"_{name}_json")
    try:
        want = json.loads(core_text(*args))
    except (ValueError, TypeError) as e:
        with pytest.raises(type(e)) as refused:
            values(*args)
        assert str(refused.value) == str(e)
        return
    got = values(*args)
    assert same(got, want), (got, want)
