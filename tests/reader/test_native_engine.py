"""The C++ engine `klvrkit._native`: parity with Plainloom, the window grid, packed uploads and
refusal of bad input."""

import json
import math

import numpy as np
import pytest
import torch

from klvrkit import _native
from klvrkit.reader.packedparams import packed_weights

from native_cases import BASE, config_json, make_model


def plainloom_forward(model, flat, coords):
    model.load_weights_from_flat_buffer(torch.from_numpy(flat))
    with torch.no_grad():
        return model(torch.from_numpy(coords))[0].numpy()


def engine(config, flat=None):
    dec = _native.NativeDecoder(config_json(config))
    if flat is not None:
        assert dec.load_weights(flat) == flat.size
    return dec


def sample_coords(n, seed=0):
    rng = np.random.default_rng(seed)
    xyt = rng.random((n, 3)).astype(np.float32)
    # corners of the unit cube, points outside it (not clamped by `forward`) and non-finite
    # coordinates, which give NaN rows in both forms
    edges = np.array([[0, 0, 0], [1, 1, 1], [1, 0, 0.5], [0, 1, 1], [-0.05, 1.02, 0.3],
                      [0.999999, 0.5, 0.0], [np.nan, 0.5, 0.5], [np.inf, 0.2, 0.1],
                      [0.3, 0.2, -np.inf]], np.float32)
    return np.concatenate([xyt, edges])


PARITY_CASES = {
    # hashed and dense levels, 10 + 6 = 16 decoder inputs (a multiple of 16)
    "hashed_dense_in16": dict(),
    # 20 inputs, padded with four ones columns
    "in20_pad": dict(xy_n_levels=7, xy_hash_size=11, t_n_levels=3),
    "block2x2_one_hidden": dict(block_size=(2, 2), n_hidden_layers=1, n_output_dims=2),
    "disable_temporal_three_hidden": dict(disable_temporal=True, n_hidden_layers=3,
                                          xy_features_per_level=4),
    "single_feature_width16": dict(xy_features_per_level=1, t_features_per_level=1,
                                   decoder_hidden=16, spatial_scale=2.0, n_output_dims=16),
    "no_hidden_layer": dict(n_hidden_layers=0, n_output_dims=5),
    "odd_width_four_features": dict(decoder_hidden=24, t_features_per_level=4, t_n_levels=2,
                                    block_size=(1, 2)),
}


@pytest.mark.parametrize("case", PARITY_CASES.values(), ids=PARITY_CASES.keys())
def test_forward_matches_plainloom(case, kernel_set):
    model, config, flat = make_model(**case)
    coords = sample_coords(3000)
    ref = plainloom_forward(model, flat, coords)
    out = engine(config, flat).forward(coords)
    assert out.dtype == np.float32 and out.shape == ref.shape
    assert np.isnan(ref[-3:-1]).all()
    scale = float(np.nanmax(np.abs(ref)))
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5 * scale)


def test_hashed_and_dense_levels_both_present():
    from klvrkit.models.layout import grid_layout
    layout = grid_layout(2, BASE["xy_n_levels"], 2, BASE["xy_hash_size"],
                         BASE["xy_base_resolution"], BASE["xy_per_level_scale"])
    assert True in layout["level_is_hashed"] and False in layout["level_is_hashed"]


def window_coords(off_c, off_r, div_w, div_h, width, n, t_val):
    k = np.arange(n)
    col = off_c + k % width
    row = off_r + k // width
    x = np.clip((col + 0.5) / div_w, 0.0, 1.0)
    y = np.clip((row + 0.5) / div_h, 0.0, 1.0)
    return np.stack([x, y, np.full(n, t_val)], axis=1).astype(np.float32)


@pytest.mark.parametrize("args", [
    (0, 0, 64.0, 48.0, 64, 64 * 48, 0.25),      # whole chunk
    (5, 3, 40.0, 30.0, 7, 7 * 9, 0.9),          # inner window
    (30, 20, 32.0, 24.0, 6, 6 * 8, 1.3),        # reaches past the edge: clamped to 1
    (2, 1, 3.0, 3.0, 1, 2, 0.5),                # block grid of a block model
])
def test_forward_window_equals_forward_on_explicit_coordinates(small_model, args):
    _, config, flat = small_model
    dec = engine(config, flat)
    np.testing.assert_array_equal(dec.forward_window(*args), dec.forward(window_coords(*args)))


def test_empty_queries(small_model):
    _, config, flat = small_model
    dec = engine(config, flat)
    assert dec.forward(np.zeros((0, 3), np.float32)).shape == (0, dec.output_dim)
    assert dec.forward_window(0, 0, 4.0, 4.0, 0, 0, 0.0).shape == (0, dec.output_dim)


def test_threaded_tiles_equal_one_point_at_a_time(small_model):
    _, config, flat = small_model
    dec = engine(config, flat)
    coords = sample_coords(5000, seed=3)
    whole = dec.forward(coords)
    singles = np.concatenate([dec.forward(coords[i:i + 1]) for i in range(0, 5000, 611)])
    np.testing.assert_array_equal(whole[::611], singles)


def test_large_batch_rows_do_not_depend_on_the_point_order(small_model):
    # above the size from which forward decodes in order of position: each row must still be
    # exactly the point's own, at its own index, NaN rows included
    _, config, flat = small_model
    dec = engine(config, flat)
    coords = sample_coords(70000, seed=4)
    perm = np.random.default_rng(5).permutation(len(coords))
    whole = dec.forward(coords)
    np.testing.assert_array_equal(dec.forward(coords[perm]), whole[perm])
    chunks = np.concatenate([dec.forward(coords[s:s + 4096]) for s in range(0, len(coords), 4096)])
    np.testing.assert_array_equal(whole, chunks)
    assert np.isnan(whole[-3:]).all()


def test_dimensions_and_names(small_model):
    model, config, _ = small_model
    dec = engine(config)
    assert dec.output_dim == model._n_output_dims
    assert dec.decoder_in_dim == model._decoder_in_dim
    assert dec.adapter_name == "CPU"
    assert dec.n_params == sum(int(c.numel()) for c in model.export_weight_components()[0])
    assert _native.NativeDecoder(dec.config_json).n_params == dec.n_params
    assert _native.wgpu_adapters_json() == "[]"
    for cls in (_native.NativeWgpuDecoder, _native.NativeCudaDecoder):
        with pytest.raises(RuntimeError):
            cls(config_json(config))


def quantise(flat, n_grid, mode):
    """The writer's payload for `flat`: grid tensors quantised per tensor, decoder float16."""
    width = np.int8 if mode.startswith("int8") else np.int16
    limit = np.iinfo(width).max
    grid, dec = flat[:n_grid], flat[n_grid:]
    scale = limit / float(np.abs(grid).max())
    q = np.round(grid * scale).astype(width)
    raw = q.tobytes() + dec.astype(np.float16).tobytes()
    info = {"mode": mode, "sizes": [n_grid], "scales": [scale], "decoder_size": int(dec.size)}
    expected = np.concatenate([q.astype(np.float32) * np.float32(1.0 / scale),
                               dec.astype(np.float16).astype(np.float32)])
    return raw, info, expected


@pytest.mark.parametrize("mode", ["int8_per_tensor_f16dec", "int16_per_tensor_f16dec"])
def test_load_packedparams_equals_load_weights_of_decoded(small_model, mode):
    _, config, flat = small_model
    n_grid = engine(config).n_params - make_model()[0].export_weight_components()[0][-1].numel()
    raw, info, expected = quantise(flat, int(n_grid), mode)
    packed = packed_weights(raw, info)
    a, b = engine(config), engine(config, expected)
    assert a.load_packedparams(packed.raw, packed.recipe) == packed.count
    coords = sample_coords(2000)
    np.testing.assert_array_equal(a.forward(coords), b.forward(coords))


def test_float16_payload_with_scale(small_model):
    _, config, flat = small_model
    raw = flat.astype(np.float16).tobytes()
    packed = packed_weights(raw, {"mode": "float16", "scale": 4.0})
    a = engine(config)
    a.load_packedparams(raw, packed.recipe)
    b = engine(config, flat.astype(np.float16).astype(np.float32) * np.float32(0.25))
    coords = sample_coords(500)
    np.testing.assert_array_equal(a.forward(coords), b.forward(coords))


# ---- bad input ---------------------------------------------------------------------------

def test_queries_before_weights_raise(small_model):
    dec = engine(small_model[1])
    with pytest.raises(RuntimeError, match="not loaded"):
        dec.forward(np.zeros((2, 3), np.float32))


@pytest.mark.parametrize("coords, error", [
    (np.zeros((4, 3), np.float64), TypeError),
    ([[0.0, 0.0, 0.0]], TypeError),
    (np.zeros((4, 2), np.float32), ValueError),
    (np.zeros((4, 4), np.float32), ValueError),
    (np.zeros(3, np.float32), ValueError),
    (np.zeros((2, 3, 1), np.float32), ValueError),
    (np.zeros((4, 6), np.float32)[:, ::2], ValueError),
])
def test_forward_refuses_bad_coordinates(small_model, coords, error):
    _, config, flat = small_model
    with pytest.raises(error):
        engine(config, flat).forward(coords)


@pytest.mark.parametrize("change, error", [
    (lambda w: w[:-1], ValueError),
    (lambda w: np.concatenate([w, w[:1]]), ValueError),
    (lambda w: w.astype(np.float64), TypeError),
    (lambda w: w.reshape(1, -1), ValueError),
    (lambda w: w[::-1], ValueError),
    (lambda w: list(w[:4]), TypeError),
])
def test_load_weights_refuses_bad_buffers(small_model, change, error):
    _, config, flat = small_model
    with pytest.raises(error):
        engine(config).load_weights(change(flat))


@pytest.mark.parametrize("args", [
    (0, 0, 8.0, 8.0, 0, 5, 0.0),     # width 0 with points
    (0, 0, 8.0, 8.0, 4, -1, 0.0),    # negative count
    (0, 0, 0.0, 8.0, 4, 4, 0.0),     # zero divisor
    (0, 0, 8.0, math.nan, 4, 4, 0.0),
    (0, 0, 8.0, 8.0, -4, 4, 0.0),
    (0, 0, 8.0, 8.0, 4, 1 << 50, 0.0),
])
def test_forward_window_refuses_bad_grids(small_model, args):
    _, config, flat = small_model
    with pytest.raises(ValueError):
        engine(config, flat).forward_window(*args)


def good_recipe(dec):
    n = dec.n_params
    return bytes(n), [0, 0, n, 0, 1065353216]


@pytest.mark.parametrize("change", [
    lambda raw, r: (raw, r[:4]),                                  # not whole segments
    lambda raw, r: (raw, r * 65),                                 # too many segments
    lambda raw, r: (raw, r[:3] + [3] + r[4:]),                    # unknown kind
    lambda raw, r: (raw, [0, 0, 0, 0, r[4]]),                     # empty segment
    lambda raw, r: (raw[:-1], r),                                 # past the payload's end
    lambda raw, r: (raw + b"\0", r),                              # payload not covered
    lambda raw, r: (raw, [1] + r[1:]),                            # byte offset off
    lambda raw, r: (raw, r[:1] + [7] + r[2:]),                    # element offset off
    lambda raw, r: (raw, r[:2] + [r[2] - 1] + r[3:]),             # too few weights
    lambda raw, r: (raw + raw, r[:2] + [2 * r[2]] + r[3:]),       # too many weights
    lambda raw, r: (raw, r[:2] + [r[2] // 2 + 1, 1] + r[4:]),     # 16-bit run past the end
    lambda raw, r: (raw, r[:4] + [0x7F800000]),                   # infinite multiplier
    lambda raw, r: (raw, r[:4] + [-1]),
    lambda raw, r: (raw, r[:4] + [1 << 32]),
    lambda raw, r: (raw, r[:4] + [1.0]),
    lambda raw, r: (raw, []),
])
def test_load_packedparams_refuses_corrupt_recipes(small_model, change):
    _, config, flat = small_model
    dec = engine(config, flat)
    raw, recipe = change(*good_recipe(dec))
    with pytest.raises(ValueError):
        dec.load_packedparams(raw, recipe)
    # a refused upload keeps the weights that were there
    np.testing.assert_array_equal(dec.forward(sample_coords(10)),
                                  engine(config, flat).forward(sample_coords(10)))


def test_load_packedparams_refuses_wrong_types(small_model):
    dec = engine(small_model[1])
    raw, recipe = good_recipe(dec)
    with pytest.raises(TypeError):
        dec.load_packedparams("text", recipe)
    with pytest.raises(TypeError):
        dec.load_packedparams(raw, {"a": 1})


@pytest.mark.parametrize("change", [
    {"xy_hash_size": 40},
    {"xy_n_levels": 1000},
    {"t_features_per_level": 10 ** 6},
    {"decoder_hidden": 10 ** 9},
    {"n_hidden_layers": 500},
    {"n_bands": 10 ** 7, "n_output_dims": 10 ** 7},
    {"block_size": [1000, 1000]},
    {"block_size": [2, 2]},                      # decoder_output_dim disagrees with it
    {"xy_base_resolution": 1e12},
    {"xy_per_level_scale": -1.0},
    {"xy_n_levels": 2.5},
    {"decoder_hidden": "64"},
    {"n_bands": 0, "n_output_dims": 0},
    {"temporal_mode": "latent"},
    {"norm_mode": 2},
    {"type": "dense"},
    {"spatial_dims": 3},
    {"enable_deformation": True},
    {"spatial_scale": None},
    {"xy_hash_size": None},
])
def test_configurations_outside_limits_are_refused(small_model, change):
    config = dict(small_model[1], **change)
    with pytest.raises(ValueError):
        _native.NativeDecoder(config_json(config))


@pytest.mark.parametrize("text", ["", "[]", "{", "null", '{"n_bands": 3', "x" * (2 << 20),
                                  "[" * 100000, '{"a": ' * 50000])
def test_malformed_configuration_text(text):
    with pytest.raises(ValueError):
        _native.NativeDecoder(text)


def test_configuration_must_be_text(small_model):
    with pytest.raises(TypeError):
        _native.NativeDecoder(config_json(small_model[1]).encode())


def test_fuzzed_configurations_and_recipes_never_crash(small_model):
    _, config, flat = small_model
    rng = np.random.default_rng(7)
    keys = list(config) + ["block_size", "norm_mode"]
    junk = [None, -1, 0, 1, 2.5, 1e300, -1e300, 2 ** 63, "", "3", [], [1], [0, 0], {}, True]
    built = 0
    for _ in range(300):
        mutated = dict(config)
        for key in rng.choice(keys, size=rng.integers(1, 4)):
            mutated[str(key)] = junk[rng.integers(len(junk))]
        try:
            dec = _native.NativeDecoder(json.dumps(mutated))
        except ValueError:
            continue
        built += 1
        assert dec.n_params > 0
    assert built > 0
    dec = engine(config, flat)
    for _ in range(300):
        words = rng.integers(0, 1 << 32, size=5 * rng.integers(0, 4)).tolist()
        if words and rng.random() < 0.5:
            words[0], words[1] = 0, 0
        raw = rng.bytes(int(rng.integers(0, 64)))
        with pytest.raises(ValueError):
            dec.load_packedparams(raw, words)


def test_queries_and_uploads_from_threads_never_mix_weights():
    from concurrent.futures import ThreadPoolExecutor

    _, config, flat = make_model()
    halved = flat * np.float32(0.5)
    dec = engine(config, halved)
    coords = sample_coords(20000)[:20000]
    expected = [dec.forward(coords)]
    dec.load_weights(flat)
    expected.append(dec.forward(coords))

    def query(_):
        for _ in range(10):
            out = dec.forward(coords)
            assert any(np.array_equal(out, e) for e in expected)

    def upload(_):
        for i in range(20):
            dec.load_weights(halved if i % 2 else flat)

    with ThreadPoolExecutor(5) as pool:
        for f in [pool.submit(upload, 0)] + [pool.submit(query, i) for i in range(4)]:
            f.result()


@pytest.mark.parametrize("seconds", [-1.0, float("nan"), float("inf"), 61.0])
def test_peak_fma_rate_refuses_bad_durations(seconds):
    with pytest.raises(ValueError, match="seconds"):
        _native._peak_fma_flops(seconds)
