"""Frozen hash-grid level layouts: a stored model must load on any machine, so a change in how
the per-level resolutions are rounded has to fail here.

The values were computed with every single-precision step correctly rounded (checked against
200-bit arithmetic). Plain float32 exp2/log2 of NumPy or PyTorch give other resolutions for the
near-integer rows (noted per row)."""

import pytest

from klvrkit.models.layout import grid_layout
from klvrkit.models.Plainloom import _HashGridTorch

# (dim, levels, features, log2 table, base resolution, per-level scale) -> resolutions,
# hashed levels, table length.
LAYOUTS = [
    ((2, 8, 2, 19, 16, 1.5), [16, 24, 36, 54, 81, 122, 183, 274], [], 270160),
    # level 19: raw 14935.007 -> 14936 (NumPy float32 gives 14934.997 -> 14935)
    ((3, 20, 2, 12, 32, 1.3819),
     [32, 45, 62, 85, 117, 162, 223, 308, 426, 589, 813, 1124, 1552, 2145, 2964, 4096, 5660,
      7821, 10808, 14936], list(range(20)), 163840),
    ((2, 5, 2, 14, 16, 2.0), [16, 32, 64, 128, 256], [4], 76288),
    ((2, 4, 2, 10, 8, 2.0), [8, 16, 32, 64], [3], 4736),
    ((3, 4, 2, 14, 16, 1.5), [16, 24, 36, 54], [2, 3], 101376),
    # level 15: raw 258.99997 -> 259 (NumPy float32: 259.00003 -> 260)
    ((2, 16, 2, 12, 8, 1.2609),
     [8, 11, 13, 17, 21, 26, 33, 41, 52, 65, 82, 103, 130, 163, 206, 259],
     list(range(9, 16)), 71904),
    # level 22: raw exactly 15200 -> 15200 (NumPy float32: 15200.011 -> 15201)
    ((2, 23, 2, 12, 8, 1.4094),
     [8, 12, 16, 23, 32, 45, 63, 89, 125, 176, 248, 349, 492, 693, 977, 1376, 1940, 2734, 3853,
      5430, 7653, 10785, 15200], list(range(7, 23)), 147136),
    # level 20: raw 10726.014 -> 10727 (NumPy float32: exactly 10726 -> 10726)
    ((2, 21, 2, 12, 8, 1.4334),
     [8, 12, 17, 24, 34, 49, 70, 100, 143, 205, 293, 420, 602, 863, 1237, 1773, 2541, 3642,
      5221, 7483, 10727], list(range(6, 21)), 132176),
    ((2, 16, 2, 19, 16, 1.447269237440378),
     [16, 24, 34, 49, 71, 102, 148, 213, 308, 446, 646, 934, 1352, 1956, 2831, 4096],
     list(range(11, 16)), 6839360),
    ((3, 12, 4, 12, 4, 1.3786), [4, 6, 8, 11, 15, 20, 28, 38, 53, 72, 100, 137],
     list(range(5, 12)), 136704),
]

# (base resolution, per-level scale, level) -> position scale (raw - 1), exactly.
NEAR_INTEGER_SCALES = [
    (16, 1.5, 3, 53.0),
    (16, 1.5, 5, 120.49998474121094),
    (16, 1.5, 6, 181.24998474121094),
    (32, 1.3819, 19, 14934.0068359375),
    (8, 1.2609, 15, 257.9999694824219),
    (8, 1.4094, 22, 15199.0),
    (8, 1.4334, 20, 10725.013671875),
]


@pytest.mark.parametrize("settings, resolutions, hashed, n_params", LAYOUTS)
def test_frozen_layouts(settings, resolutions, hashed, n_params):
    dim, n_levels, nf, log2_hash, _, _ = settings
    layout = grid_layout(*settings)
    assert layout["resolutions"] == resolutions
    assert [i for i, h in enumerate(layout["level_is_hashed"]) if h] == hashed
    assert layout["n_params"] == n_params == layout["level_offsets"][-1]
    for level, (res, size) in enumerate(zip(resolutions, layout["level_sizes"])):
        assert size == min((res ** dim + 7) // 8 * 8, 2 ** log2_hash)
        assert layout["level_offsets"][level + 1] - layout["level_offsets"][level] == size * nf
    if n_params < 1_000_000:
        grid = _HashGridTorch(*settings)
        assert grid.resolutions == resolutions
        assert grid.level_scales == layout["level_scales"]
        assert grid.level_sizes == layout["level_sizes"]
        assert grid.level_offsets_list == layout["level_offsets"]
        assert grid.n_params == n_params


@pytest.mark.parametrize("base, scale, level, expected", NEAR_INTEGER_SCALES)
def test_near_integer_position_scales(base, scale, level, expected):
    layout = grid_layout(2, level + 1, 1, 12, base, scale)
    assert layout["level_scales"][level] == expected
    assert layout["resolutions"][level] == -int(-(expected + 1.0) // 1)


@pytest.mark.parametrize("settings", [
    (0, 4, 2, 14, 16, 1.5),
    (8, 4, 2, 14, 16, 1.5),   # more dimensions than hash primes
    (2, 0, 2, 14, 16, 1.5),
    (2, 4, 2, 31, 16, 1.5),
    (2, 4, 2, 14, -16, 1.5),
    (2, 4, 2, 14, 16, float("nan")),
])
def test_settings_outside_limits_are_refused_by_name(settings):
    with pytest.raises(ValueError, match="grid"):
        _HashGridTorch(*settings)
