"""Weights payload kernels: per-tensor int8/int16 codes with a float16 decoder, or float16
throughout, checked byte for byte against a NumPy form of the recipe, and decoded back."""

import numpy as np
import pytest

from klvrkit import _codec

RNG = np.random.default_rng(7)


def components(sizes, scale=0.05):
    return [(RNG.standard_normal(n) * scale).astype(np.float32) for n in sizes]


def numpy_payload(comps, bits):
    """The raw payload as the recipe describes it, in NumPy."""
    if bits not in (8, 16):
        return np.concatenate(comps).astype("<f2").tobytes(), []
    qmax, code = (127, "<i1") if bits == 8 else (32767, "<i2")
    parts, scales = [], []
    for x in comps[:-1]:
        s = qmax / (float(np.abs(x).max()) + 1e-9)
        scales.append(s)
        parts.append(np.rint(x * np.float32(s)).astype(code).tobytes())
    parts.append(comps[-1].astype("<f2").tobytes())
    return b"".join(parts), scales


def segments_for(comps, bits, scales):
    if bits not in (8, 16):
        return [(2, sum(len(c) for c in comps), 1.0)]
    kind = 0 if bits == 8 else 1
    return [(kind, len(c), 1.0 / s) for c, s in zip(comps[:-1], scales)] + [(2, len(comps[-1]), 1.0)]


@pytest.mark.parametrize("bits", [8, 16, 0, 4, 32])
@pytest.mark.parametrize("sizes", [(4096, 2048, 64 * 64 + 3), (33, 7, 1), (5, 1000)],
                         ids=["three", "odd-grid", "spatial-decoder"])
def test_payload_matches_the_recipe_and_decodes_back(bits, sizes):
    comps = components(sizes)
    comps[0][3] = 0.0  # exact zeros stay zero
    raw, scales, max_abs = _codec.weights_encode(comps, bits)
    ref_raw, ref_scales = numpy_payload(comps, bits)
    assert raw == ref_raw
    assert scales == ref_scales
    assert max_abs == [float(np.abs(c).max()) for c in comps]

    out = _codec.weights_decode(raw, segments_for(comps, bits, scales))
    assert out.dtype == np.float32 and out.shape == (sum(sizes),)
    flat = np.concatenate(comps)
    if bits in (8, 16):
        n_grid = sum(sizes[:-1])
        steps = np.concatenate([np.full(len(c), 1.0 / s) for c, s in zip(comps[:-1], scales)])
        assert np.all(np.abs(out[:n_grid] - flat[:n_grid]) <= 0.51 * steps)  # float32 products
        np.testing.assert_array_equal(out[n_grid:], comps[-1].astype(np.float16).astype(np.float32))
    else:
        np.testing.assert_array_equal(out, flat.astype(np.float16).astype(np.float32))
    assert out[3] == 0.0


def test_worked_example_and_extreme_codes():
    raw, scales, max_abs = _codec.weights_encode(
        [np.array([0.5, -0.25, 0.0, 0.1], np.float32), np.zeros(2, np.float32)], 8)
    assert raw[:4] == bytes.fromhex("7fc00019")
    assert scales == [127 / 0.500000001] and max_abs == [0.5, 0.0]
    raw, scales, _ = _codec.weights_encode([np.zeros(3, np.float32), np.ones(1, np.float32)], 16)
    assert raw[:6] == bytes(6) and scales == [32767 / 1e-9]


def test_decoding_follows_each_segment():
    # int8 [-1, 0, 1] at 1/127, then float16 [1, -2] from the odd byte offset 3; int16 with a
    # size-0 segment before it.
    out = _codec.weights_decode(bytes.fromhex("81007f003c00c0"), [(0, 3, 1 / 127), (2, 2, 1.0)])
    np.testing.assert_array_equal(out, np.float32([-1, 0, 1, 1, -2]))
    out = _codec.weights_decode(np.int16([2, -4, 8]).tobytes(),
                                [(1, 0, 3.0), (1, 2, 0.5), (1, 1, 0.25)])
    np.testing.assert_array_equal(out, np.float32([1, -2, 2]))
    assert _codec.weights_decode(b"", []).shape == (0,)
    # Any contiguous buffer is read in place.
    buf = bytearray(np.float16([0.5, 3]).tobytes())
    np.testing.assert_array_equal(_codec.weights_decode(memoryview(buf), [(2, 2, 1.0)]), [0.5, 3])


@pytest.mark.parametrize("call, exc, match", [
    (lambda: _codec.weights_encode(np.zeros(3, np.float32), 8), TypeError, "list"),
    (lambda: _codec.weights_encode([np.zeros(3)], 0), TypeError, "float32"),
    (lambda: _codec.weights_encode([[0.0, 1.0]], 0), TypeError, "NumPy"),
    (lambda: _codec.weights_encode([np.zeros((2, 2), np.float32)], 0), ValueError, "dimension"),
    (lambda: _codec.weights_encode([], 8), ValueError, "decoder"),
    (lambda: _codec.weights_encode([np.zeros(0, np.float32), np.ones(1, np.float32)], 16),
     ValueError, "no values"),
    (lambda: _codec.weights_encode([np.float32([1, np.nan]), np.ones(1, np.float32)], 8),
     ValueError, "not finite"),
    (lambda: _codec.weights_encode([np.float32([np.inf]), np.ones(1, np.float32)], 16),
     ValueError, "not finite"),
    (lambda: _codec.weights_decode(b"\0" * 4, [(0, 3, 1.0)]), ValueError, "cover 3 of 4"),
    (lambda: _codec.weights_decode(b"\0" * 4, [(1, 3, 1.0)]), ValueError, "past the end"),
    (lambda: _codec.weights_decode(b"\0" * 4, [(3, 4, 1.0)]), ValueError, "kind 3"),
    (lambda: _codec.weights_decode(b"\0" * 4, [(0, -4, 1.0)]), ValueError, ">= 0"),
    (lambda: _codec.weights_decode(b"\0" * 4, [(0, 1 << 62, 1.0)]), ValueError, "past the end"),
    (lambda: _codec.weights_decode(b"\0" * 4, [(0, 4)]), TypeError, "kind, size, multiplier"),
    (lambda: _codec.weights_decode("text", [(0, 4, 1.0)]), TypeError, "buffer"),
    (lambda: _codec.weights_decode(b"\0" * 4, (0, 4, 1.0)), TypeError, "item 0"),
])
def test_refusals(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_non_finite_values_are_kept_in_float16_mode():
    raw, scales, max_abs = _codec.weights_encode([np.float32([np.nan, np.inf, 1e6])], 0)
    vals = np.frombuffer(raw, "<f2")
    assert np.isnan(vals[0]) and np.isinf(vals[1]) and np.isinf(vals[2])
    assert scales == [] and np.isnan(max_abs[0])
