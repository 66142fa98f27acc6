"""The flat weight buffer: Plainloom's export, both loaders, and buffers moving between the two
forms (Loomfield on the stand-in tiny-cuda-nn)."""

import pytest
import torch

from klvrkit.models import Loomfield as loomfield_module
from klvrkit.models.Plainloom import (
    Plainloom,
    _build_mlp,
    _flatten_mlp_to_tcnn,
    _load_hash_from_flat,
)

from loom_cases import LATENT_SETTINGS, config

MODES = {
    "hash3d": {},
    "latent": dict(temporal_mode="latent", **LATENT_SETTINGS),
    "no temporal": dict(disable_temporal=True, temporal_mode="latent"),
    "blocks": dict(n_output_dims=5, block_size=(2, 3)),
    "single layer": dict(n_hidden_layers=0),
    "wide output": dict(n_output_dims=16, decoder_hidden=16, n_hidden_layers=1),
}


def _buffer(net):
    components, _ = net.export_weight_components()
    return torch.cat([c.detach().reshape(-1) for c in components])


def _points(n=200, seed=5):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(n, 3, generator=g)


def _eval(net, x):
    with torch.no_grad():
        return net(x)


@pytest.mark.parametrize("overrides, names", [
    ({}, ["spatial", "phenology", "decoder"]),
    (dict(temporal_mode="latent", **LATENT_SETTINGS), ["spatial", "code", "time", "decoder"]),
    (dict(disable_temporal=True), ["spatial", "decoder"]),
    (dict(disable_temporal=True, temporal_mode="latent"), ["spatial", "decoder"]),
])
@pytest.mark.parametrize("deformation", [False, True])
def test_export_names_and_components(overrides, names, deformation):
    net = Plainloom(**config(enable_deformation=deformation, **overrides))
    components, got = net.export_weight_components()
    assert got == names
    grids = {"spatial": net.enc_spatial, "code": net.enc_code, "time": net.enc_time,
             "phenology": net.enc_phenology}
    for name, comp in zip(names[:-1], components):
        assert comp is grids[name].hash_table
    assert components[-1].dtype == torch.float32 and components[-1].ndim == 1


def test_fused_layout_of_decoder():
    torch.manual_seed(0)
    mlp = _build_mlp(50, 64, 6, 2)
    flat = _flatten_mlp_to_tcnn(mlp, 50, 6, 64)
    first, middle, last = flat[:4096].view(64, 64), flat[4096:8192].view(64, 64), \
        flat[8192:].view(16, 64)
    assert flat.numel() == 9216
    assert torch.equal(first, mlp[0].weight)  # columns 50..63 carry the bias weights
    assert torch.equal(middle, mlp[2].weight)
    assert torch.equal(last[:6], mlp[4].weight) and not last[6:].any()
    two = _flatten_mlp_to_tcnn(_build_mlp(8, 64, 2, 1), 8, 2, 64)
    assert two.numel() == 64 * 16 + 16 * 64


def test_exported_grid_is_the_live_table():
    net = Plainloom(**config())
    components, _ = net.export_weight_components()
    x = _points(10)
    before, _ = _eval(net, x)
    with torch.no_grad():
        components[0].add_(0.5)
    after, _ = _eval(net, x)
    assert not torch.equal(before, after)


@pytest.mark.parametrize("mode", MODES, ids=MODES.keys())
def test_plainloom_round_trip(mode):
    torch.manual_seed(1)
    src, dst = Plainloom(**config(**MODES[mode])), Plainloom(**config(**MODES[mode]))
    buf = _buffer(src)
    dst.load_weights_from_flat_buffer(torch.cat([buf, torch.full((37,), 9.0)]))
    x = _points()
    assert torch.equal(_eval(src, x)[0], _eval(dst, x)[0])
    dst.load_weights_from_flat_buffer(buf)  # again, exact length: same weights
    assert torch.equal(_buffer(dst), buf)


def test_plainloom_buffer_one_short_fails():
    net = Plainloom(**config())
    buf = _buffer(net)
    with pytest.raises(RuntimeError):
        Plainloom(**config()).load_weights_from_flat_buffer(buf[:-1])


@pytest.mark.parametrize("kept", ["all but one", "one value", "nothing"])
def test_hash_load_of_a_short_flat_fails_and_leaves_the_table(kept):
    """A single leftover value must not be spread over the whole table."""
    grid = Plainloom(**config()).enc_spatial
    total = grid.n_params
    length = {"all but one": total - 1, "one value": 1, "nothing": 0}[kept]
    before = grid.hash_table.detach().clone()
    with pytest.raises(RuntimeError):
        _load_hash_from_flat(grid, torch.full((length,), 3.0))
    assert torch.equal(grid.hash_table.detach(), before)


def test_plainloom_buffer_ending_one_value_into_a_grid_keeps_that_grid():
    net = Plainloom(**config())
    n_spatial = net.enc_spatial.n_params
    before = net.enc_phenology.hash_table.detach().clone()
    with pytest.raises(RuntimeError):
        net.load_weights_from_flat_buffer(torch.full((n_spatial + 1,), 3.0))
    assert (net.enc_spatial.hash_table == 3.0).all()
    assert torch.equal(net.enc_phenology.hash_table.detach(), before)


def test_plainloom_half_buffer_loads_its_float32_values():
    torch.manual_seed(2)
    half = (torch.randn(_buffer(Plainloom(**config())).numel()) * 0.1).half()
    a, b = Plainloom(**config()), Plainloom(**config())
    a.load_weights_from_flat_buffer(half)
    b.load_weights_from_flat_buffer(half.float())
    assert torch.equal(_buffer(a), _buffer(b))
    n = a.enc_spatial.n_params
    assert torch.equal(a.enc_spatial.hash_table.detach(), half[:n].float())


# -- Loomfield loading ---------------------------------------------------------------------------

def test_loomfield_params_order(loomfield_cls):
    net = loomfield_cls(**config(enable_deformation=True, temporal_mode="latent",
                                 **LATENT_SETTINGS))
    parts = [net.enc_spatial, net.enc_code, net.enc_time, net.decoder, net.enc_deform,
             net.net_deform]
    assert torch.equal(net.params, torch.cat([m.params for m in parts]))


def test_loomfield_load_reports_consumed_count(loomfield_cls, capsys):
    src, dst = loomfield_cls(**config()), loomfield_cls(**config())
    need = src.params.numel()
    dst.load_weights_from_flat_buffer(torch.cat([src.params.detach(), torch.zeros(11)]))
    assert capsys.readouterr().out == f"Weights loaded successfully. Total params: {need}\n"
    assert torch.equal(dst.params, src.params)


def test_loomfield_short_buffer_stops_at_the_module_that_does_not_fit(loomfield_cls, capsys):
    net = loomfield_cls(**config())
    n_spatial, n_phen = net.enc_spatial.params.numel(), net.enc_phenology.params.numel()
    before = net.enc_phenology.params.detach().clone()
    with pytest.raises(RuntimeError) as info:
        net.load_weights_from_flat_buffer(torch.full((n_spatial + n_phen - 1,), 2.0))
    assert str(info.value) == \
        f"Buffer too small: need {n_spatial + n_phen}, got {n_spatial + n_phen - 1}"
    assert (net.enc_spatial.params == 2.0).all()
    assert torch.equal(net.enc_phenology.params, before) and capsys.readouterr().out == ""

    with pytest.raises(RuntimeError, match=f"need {n_spatial}, got 5$"):
        net.load_weights_from_flat_buffer(torch.zeros(5))


# -- between the forms ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES, ids=MODES.keys())
def test_buffer_moves_between_forms(plainloom_cls, loomfield_cls, mode):
    torch.manual_seed(3)
    cfg = config(**MODES[mode])
    plain, loom = plainloom_cls(**cfg), loomfield_cls(**cfg)
    x = _points()

    buf = _buffer(plain)
    loom.load_weights_from_flat_buffer(buf)
    assert torch.equal(loom.params, buf)
    torch.testing.assert_close(_eval(loom, x)[0], _eval(plain, x)[0], rtol=1e-5, atol=1e-6)

    other = loomfield_cls(**cfg)
    back = plainloom_cls(**cfg)
    back.load_weights_from_flat_buffer(other.params.detach())
    torch.testing.assert_close(_eval(back, x)[0], _eval(other, x)[0], rtol=1e-5, atol=1e-6)
    assert back.verify_against_tcnn(other, n_samples=64)


@pytest.mark.parametrize("form", ["plainloom_cls", "loomfield_cls"])
def test_deformation_model_loads_the_exported_buffer_as_identity(form, request):
    """The buffer holds no deformation weights: a deformation-enabled model reads exactly the
    same components and its branch then moves nothing."""
    torch.manual_seed(4)
    cls = request.getfixturevalue(form)
    plain = Plainloom(**config(ref_t_for_deformation=0.5))
    buf = _buffer(plain)
    deformed = cls(**config(enable_deformation=True))
    deformed.load_weights_from_flat_buffer(buf)
    x = _points()
    out, offsets = _eval(deformed, x)
    assert torch.equal(offsets, torch.zeros(len(x), 2))
    torch.testing.assert_close(out, _eval(plain, x)[0], rtol=1e-5, atol=1e-6)


def test_loomfield_deformation_buffer_from_params_loads(loomfield_cls, capsys):
    """A full `params` vector (deformation tail included) loads; the tail is ignored."""
    cfg = config(enable_deformation=True)
    src, dst = loomfield_cls(**cfg), loomfield_cls(**cfg)
    dst.load_weights_from_flat_buffer(src.params.detach())
    for name in ("enc_spatial", "enc_phenology", "decoder"):
        assert torch.equal(getattr(dst, name).params, getattr(src, name).params)
    consumed = sum(getattr(src, n).params.numel() for n in ("enc_spatial", "enc_phenology",
                                                            "decoder"))
    assert capsys.readouterr().out.endswith(f"Total params: {consumed}\n")


# -- parity check --------------------------------------------------------------------------------

class _Constant(torch.nn.Module):
    def __init__(self, value, width):
        super().__init__()
        self.anchor = torch.nn.Parameter(torch.zeros(1))
        self.value, self.width = value, width

    def forward(self, x):
        return torch.full((x.shape[0], self.width), self.value), None


@pytest.mark.parametrize("tol, verdict", [(0.5, False), (0.5001, True)])
def test_verify_against_tcnn_threshold(tol, verdict, capsys):
    net = Plainloom(**config())
    with torch.no_grad():
        net.decoder[-1].weight.zero_()  # output exactly 0
    assert net.verify_against_tcnn(_Constant(0.5, 3), n_samples=20, tol=tol) is verdict
    word = "PASS" if verdict else "FAIL"
    assert capsys.readouterr().out == f"[Verify] MAE=0.500000  MaxErr=0.500000  ({word})\n"


def test_verify_against_itself(capsys):
    net = Plainloom(**config())
    assert net.verify_against_tcnn(net) is True
    assert capsys.readouterr().out == "[Verify] MAE=0.000000  MaxErr=0.000000  (PASS)\n"


# -- tiny-cuda-nn missing or disagreeing ---------------------------------------------------------

def test_loomfield_without_tinycudann(monkeypatch):
    monkeypatch.setattr(loomfield_module, "tcnn", None)
    with pytest.raises(ImportError) as info:
        loomfield_module.Loomfield(**config())
    lines = str(info.value).split("\n")
    assert lines[0] == "Loomfield requires tinycudann. Install it with:"
    assert lines[1].startswith("  pip install ") and "tiny-cuda-nn" in lines[1]
    assert lines[2] == "Or use backend='torch' for pure PyTorch inference."


def test_loomfield_refuses_a_grid_with_another_layout(loomfield_cls, stand_in_tcnn, monkeypatch):
    """An encoding whose table length differs from the shared layout would train weights that
    load wrongly everywhere else."""
    real = stand_in_tcnn.Encoding

    class Sloppy(real):
        def __init__(self, n_input_dims, encoding_config):
            super().__init__(n_input_dims, encoding_config)
            self.params = torch.nn.Parameter(torch.zeros(self.params.numel() + 8))

    monkeypatch.setattr(stand_in_tcnn, "Encoding", Sloppy)
    with pytest.raises(ValueError, match="'enc_spatial' holds"):
        loomfield_cls(**config())
