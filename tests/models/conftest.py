"""A stand-in `tinycudann`: Encoding (HashGrid) and Network (FullyFusedMLP) torch modules that
each keep one flat `params` vector in tiny-cuda-nn's layout and compute as tiny-cuda-nn does.
Written apart from klvrkit's own grid code, so agreement between the two forms means something."""

import math
import sys
import types

import numpy as np
import pytest
import torch
import torch.nn as nn

_PRIMES = (1, 2654435761, 805459861, 3674653429, 2097192037, 1434869437, 2165219737)


def _next16(n):
    return -(-n // 16) * 16


class Encoding(nn.Module):
    def __init__(self, n_input_dims, encoding_config):
        super().__init__()
        cfg = encoding_config
        assert cfg["otype"] == "HashGrid"
        self.n_input_dims = n_input_dims
        self.n_levels = cfg["n_levels"]
        self.n_features = cfg["n_features_per_level"]
        self.n_output_dims = self.n_levels * self.n_features
        budget = 2 ** cfg["log2_hashmap_size"]
        f32 = np.float32
        log2s = f32(np.log2(f32(cfg["per_level_scale"])))
        self.levels = []  # (scale, resolution, size, offset in entries)
        offset = 0
        for level in range(self.n_levels):
            scale = float(f32(np.exp2(f32(level) * log2s)) * f32(cfg["base_resolution"]) - f32(1))
            res = math.ceil(scale) + 1
            size = min(-(-res ** n_input_dims // 8) * 8, budget)
            self.levels.append((scale, res, size, offset))
            offset += size
        self.params = nn.Parameter(
            torch.empty(offset * self.n_features).uniform_(-1e-4, 1e-4))

    def _index(self, corner, res, size):
        index = torch.zeros_like(corner[:, 0])
        stride = 1
        for d in range(self.n_input_dims):
            index = index + corner[:, d] * stride
            stride *= res
        if size < stride:
            index = torch.zeros_like(index)
            for d in range(self.n_input_dims):
                index = index ^ ((corner[:, d] * _PRIMES[d]) & 0xFFFFFFFF)
        return torch.remainder(index, size)

    def forward(self, x):
        assert x.dtype == torch.float32 and x.is_contiguous()
        table = self.params.view(-1, self.n_features)
        out = []
        for scale, res, size, offset in self.levels:
            pos = x * scale + 0.5
            lower = torch.floor(pos)
            frac = pos - lower
            lower = lower.long()
            acc = torch.zeros(x.shape[0], self.n_features, dtype=x.dtype)
            for k in range(2 ** self.n_input_dims):
                bits = torch.tensor([(k >> d) & 1 for d in range(self.n_input_dims)])
                w = torch.where(bits.bool(), frac, 1 - frac).prod(dim=1, keepdim=True)
                acc = acc + w * table[offset + self._index(lower + bits, res, size)]
            out.append(acc)
        return torch.cat(out, dim=1)


class Network(nn.Module):
    def __init__(self, n_input_dims, n_output_dims, network_config):
        super().__init__()
        cfg = network_config
        assert cfg["otype"] == "FullyFusedMLP" and cfg["output_activation"] == "None"
        self.n_input_dims = n_input_dims
        self.n_output_dims = n_output_dims
        width = cfg["n_neurons"]
        n_layers = cfg["n_hidden_layers"] + 1
        self.shapes = []
        for i in range(n_layers):
            if i == 0:
                self.shapes.append((width, _next16(n_input_dims)))
            elif i == n_layers - 1:
                self.shapes.append((_next16(n_output_dims), width))
            else:
                self.shapes.append((width, width))
        n = sum(r * c for r, c in self.shapes)
        self.params = nn.Parameter(torch.randn(n) * 0.1)

    def forward(self, x):
        assert x.shape[1] == self.n_input_dims
        h = torch.cat([x, torch.ones(x.shape[0], self.shapes[0][1] - x.shape[1])], dim=1)
        offset = 0
        for i, (rows, cols) in enumerate(self.shapes):
            w = self.params[offset:offset + rows * cols].view(rows, cols)
            offset += rows * cols
            h = h @ w.t()
            if i < len(self.shapes) - 1:
                h = torch.relu(h)
        return h[:, :self.n_output_dims]


@pytest.fixture
def stand_in_tcnn(monkeypatch):
    """Installs the stand-in as `tinycudann` and as the binding `Loomfield` reads."""
    from klvrkit.models import Loomfield as loomfield_module

    mod = types.ModuleType("tinycudann")
    mod.Encoding = Encoding
    mod.Network = Network
    monkeypatch.setitem(sys.modules, "tinycudann", mod)
    monkeypatch.setattr(loomfield_module, "tcnn", mod)
    return mod


@pytest.fixture
def plainloom_cls():
    from klvrkit.models.Plainloom import Plainloom
    return Plainloom


@pytest.fixture
def loomfield_cls(stand_in_tcnn):
    from klvrkit.models.Loomfield import Loomfield
    return Loomfield


@pytest.fixture(params=["Plainloom", "Loomfield"])
def network_cls(request):
    """Each network form in turn (Loomfield on the stand-in)."""
    if request.param == "Plainloom":
        return request.getfixturevalue("plainloom_cls")
    return request.getfixturevalue("loomfield_cls")
