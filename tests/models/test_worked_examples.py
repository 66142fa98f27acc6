"""Worked numbers of the grid and MLP layouts: hash indices, dense indices, level offsets, buffer
lengths and corner weights, each computed by the code under test and compared with its value."""

import pytest
import torch

from klvrkit.models.Plainloom import (
    _HashGridTorch,
    _align8,
    _build_mlp,
    _flatten_mlp_to_tcnn,
    _load_hash_from_flat,
    _pad16,
    Plainloom,
)

from loom_cases import config


def _grid(*settings):
    return _HashGridTorch(*settings)


def _counting_grid():
    """2-D, 4 levels, 2 features, table budget 1024, base 8, scale 2: table[i] = i, so an
    output is the weighted sum of the element positions its corners read."""
    g = _grid(2, 4, 2, 10, 8, 2.0)
    with torch.no_grad():
        g.hash_table.copy_(torch.arange(g.n_params, dtype=torch.float32))
    return g


def _hash(c, size, dim=2):
    return _grid(dim, 1, 1, 4, 2, 2.0)._hash_index(torch.tensor([c]), size).item()


def _level_out(point, level):
    g = _counting_grid()
    out = g(torch.tensor([point]))[0]
    return out[2 * level:2 * level + 2].tolist()


def _decoder_len(in_dim, hidden, n_hidden, out_dim):
    mlp = _build_mlp(in_dim, hidden, out_dim, n_hidden)
    return _flatten_mlp_to_tcnn(mlp, in_dim, out_dim, hidden).numel()


def _first_layer_inputs(**overrides):
    return Plainloom(**config(**overrides)).decoder[0].in_features


LEVEL3_CORNERS = [[32, 16], [33, 16], [32, 17], [33, 17]]

CASES = [
    ("align8", lambda: [_align8(x) for x in (0, 1, 8, 9, 4096)], [0, 8, 8, 16, 4096]),
    ("pad16", lambda: [_pad16(x) for x in (0, 8, 16, 40)], [0, 16, 16, 48]),
    ("hash origin", lambda: _hash([0, 0], 2 ** 19), 0),
    ("hash (1, 0)", lambda: _hash([1, 0], 2 ** 19), 1),
    ("hash (0, 1)", lambda: _hash([0, 1], 2 ** 19), 489905),
    ("hash (1, 1)", lambda: _hash([1, 1], 2 ** 19), 489904),
    ("hash (-1, 0) wraps", lambda: _hash([-1, 0], 2 ** 19), 524287),
    ("hash 3-D (0, 0, 1)", lambda: _hash([0, 0, 1], 2 ** 19, dim=3), 153493),
    ("hash of level-3 corners", lambda: [_hash(c, 2 ** 32) for c in LEVEL3_CORNERS],
     [3816266544, 3816266545, 2175735009, 2175735008]),
    ("level-3 corners modulo 1024", lambda: [_hash(c, 1024) for c in LEVEL3_CORNERS],
     [816, 817, 225, 224]),
    ("dense index (2, 3) on 16", lambda: _grid(2, 1, 1, 10, 16, 2.0)._ravel_index(
        torch.tensor([[2, 3]]), 16).item(), 50),
    ("3-D res 3: corners past the grid", lambda: _grid(3, 1, 1, 5, 3, 2.0)._ravel_index(
        torch.tensor([[3, 2, 2], [3, 3, 3]]), 3).tolist(), [27, 39]),
    ("3-D res 3: 32 entries, 39 wraps to 7", lambda: (
        _grid(3, 1, 1, 5, 3, 2.0).level_sizes, 39 % 32), ([32], 7)),
    ("offsets base 16 scale 2", lambda: _grid(2, 5, 2, 14, 16, 2.0).level_offsets_list,
     [0, 512, 2560, 10752, 43520, 76288]),
    ("sizes base 16 scale 2", lambda: _grid(2, 5, 2, 14, 16, 2.0).level_sizes,
     [256, 1024, 4096, 16384, 16384]),
    ("output_dim base 16 scale 2", lambda: _grid(2, 5, 2, 14, 16, 2.0).output_dim, 10),
    ("offsets base 8 scale 2", lambda: _counting_grid().level_offsets_list,
     [0, 128, 640, 2688, 4736]),
    ("hashed base 8 scale 2", lambda: _counting_grid().level_is_hashed,
     [False, False, False, True]),
    ("offsets base 16 scale 1.5", lambda: _grid(2, 4, 2, 14, 16, 1.5).level_offsets_list,
     [0, 512, 1664, 4256, 10096]),
    ("res 5, 3-D, roomy table", lambda: (lambda g: (g.level_sizes, g.level_is_hashed))(
        _grid(3, 1, 1, 7, 5, 2.0)), ([128], [False])),
    ("res 5, 3-D, table of 64", lambda: (lambda g: (g.level_sizes, g.level_is_hashed))(
        _grid(3, 1, 1, 6, 5, 2.0)), ([64], [True])),
    ("3-D corner order", lambda: _grid(3, 1, 1, 6, 5, 2.0).corner_offsets.tolist(),
     [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 0, 1], [1, 0, 1], [0, 1, 1], [1, 1, 1]]),
    # weights 0.75, 0, 0.25, 0 on elements 40, 42, 56, 58 (+f)
    ("(0.5, 0.25) level 0", lambda: _level_out([0.5, 0.25], 0), [44.0, 45.0]),
    # weights 0.75, 0, 0.25, 0 on elements 4320, 4322, 3138, 3136 (+f)
    ("(0.5, 0.25) level 3 hashed", lambda: _level_out([0.5, 0.25], 3), [4024.5, 4025.5]),
    # weights 0.25 each; dense 63, 64, 71, 72 wrap to 63, 0, 7, 8
    ("(1, 1) level 0 wraps", lambda: _level_out([1.0, 1.0], 0), [39.0, 40.0]),
    ("decoder 50/64/2 hidden/6", lambda: _decoder_len(50, 64, 2, 6), 9216),
    ("decoder 40/64/2 hidden/3", lambda: _decoder_len(40, 64, 2, 3), 8192),
    ("deformation net 8/64/1 hidden/2", lambda: _decoder_len(8, 64, 1, 2), 2048),
    ("hash load takes the table only", lambda: _load_hash_from_flat(
        _grid(1, 1, 1, 10, 1000, 2.0), torch.zeros(1500)), 1000),
    ("decoder input 16x2 + 8x2", lambda: _first_layer_inputs(
        xy_n_levels=16, xy_features_per_level=2, t_n_levels=8, t_features_per_level=2), 48),
    ("decoder input 16x2 + 9x2", lambda: _first_layer_inputs(
        xy_n_levels=16, xy_features_per_level=2, t_n_levels=9, t_features_per_level=2), 64),
]


@pytest.mark.parametrize("name, compute, expected", CASES, ids=[c[0] for c in CASES])
def test_worked_example(name, compute, expected):
    assert compute() == expected
