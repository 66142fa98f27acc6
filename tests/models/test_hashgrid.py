"""The plain hash-grid encoding: all-level pass against the per-level definition, table state,
and evaluation of large batches in slices."""

import subprocess
import sys
import textwrap

import pytest
import torch

from childenv import child_env
from klvrkit.models import Plainloom as plainloom_module
from klvrkit.models.Plainloom import _HashGridTorch

GRIDS = {
    "2-D dense and hashed": (2, 4, 2, 10, 8, 2.0),
    "2-D fractional scale": (2, 6, 2, 12, 16, 1.5),
    "3-D mostly hashed": (3, 4, 2, 9, 4, 1.7),
    "1-D four features": (1, 3, 4, 5, 3, 3.0),
}


def _randomised(settings, seed=0):
    torch.manual_seed(seed)
    g = _HashGridTorch(*settings)
    with torch.no_grad():
        g.hash_table.uniform_(-1, 1)
    return g


@pytest.mark.parametrize("settings", GRIDS.values(), ids=GRIDS.keys())
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_all_levels_equal_level_by_level(settings, dtype):
    g = _randomised(settings)
    # includes points outside the unit cube (wrapping dense indices, negative hash terms)
    coords = (torch.rand(257, settings[0], dtype=dtype) * 1.4 - 0.2)
    coords[0] = 0.0
    coords[1] = 1.0
    out = g(coords)
    ref = torch.cat([g._interp(coords, lvl) for lvl in range(g.n_levels)], dim=1)
    assert out.dtype == dtype and out.shape == (257, g.output_dim)
    torch.testing.assert_close(out, ref, rtol=1e-6, atol=1e-6)


def test_vertex_and_origin_weights():
    g = _HashGridTorch(2, 4, 2, 10, 8, 2.0)
    with torch.no_grad():
        g.hash_table.copy_(torch.arange(g.n_params, dtype=torch.float32))
    # (0.5, 0.5) is vertex (4, 4) of level 0: entry 36 alone, elements 72 and 73
    assert g._interp(torch.tensor([[0.5, 0.5]]), 0).tolist() == [[72.0, 73.0]]
    # the origin sits mid-cell: entries 0, 1, 8, 9 with weight 1/4 each
    assert g._interp(torch.tensor([[0.0, 0.0]]), 0).tolist() == [[9.0, 10.0]]


def test_params_is_the_live_table_and_the_only_state():
    g = _HashGridTorch(2, 3, 2, 10, 8, 2.0)
    assert g.params is g.hash_table and g.n_params == g.level_offsets_list[-1]
    assert list(g.state_dict()) == ["hash_table"]
    assert [p is g.hash_table for p in g.parameters()] == [True]
    assert float(g.hash_table.abs().max()) <= 1e-4
    x = torch.rand(5, 2)
    with torch.no_grad():
        g.params.fill_(0.5)
    torch.testing.assert_close(g(x), torch.full((5, 6), 0.5))


def test_gradients_reach_table_and_coordinates():
    g = _randomised(GRIDS["2-D dense and hashed"])
    x = torch.rand(33, 2, requires_grad=True)
    g(x).sum().backward()
    assert g.hash_table.grad.abs().sum() > 0 and x.grad.abs().sum() > 0


def test_empty_batch_gives_empty_features():
    g = _HashGridTorch(3, 4, 2, 10, 8, 2.0)
    assert g(torch.zeros(0, 3)).shape == (0, 8)


def test_slicing_changes_no_value_or_gradient(monkeypatch):
    g = _randomised(GRIDS["3-D mostly hashed"])
    x = torch.rand(1000, 3, requires_grad=True)
    whole = g(x)
    (whole * torch.arange(8.0)).sum().backward()
    grads = (g.hash_table.grad.clone(), x.grad.clone())
    g.hash_table.grad = None
    x.grad = None

    monkeypatch.setattr(plainloom_module, "_INTERP_SLICE_BYTES", 1)  # one point per slice
    sliced = g(x)
    (sliced * torch.arange(8.0)).sum().backward()
    assert torch.equal(sliced, whole)
    torch.testing.assert_close(g.hash_table.grad, grads[0])
    assert torch.equal(x.grad, grads[1])


def test_large_batch_memory_stays_bounded():
    """400k points over 8 levels would take about 1.5 GiB in one pass; sliced, the growth is
    the result plus one slice."""
    script = textwrap.dedent("""
        import resource, torch
        from klvrkit.models.Plainloom import _HashGridTorch
        torch.set_num_threads(2)
        g = _HashGridTorch(2, 8, 2, 14, 16, 1.5)
        x = torch.rand(400_000, 2)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with torch.no_grad():
            out = g(x)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    grown_mib = int(subprocess.run([sys.executable, "-c", script], check=True, text=True,
                                   capture_output=True, env=child_env()).stdout)
    assert grown_mib < 500
