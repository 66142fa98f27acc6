"""Losses, band-power weights, the training step and its progress postfix of `fit`."""

from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np
import pytest
import torch
import torch.nn as nn

from klvrkit.encoder import _fitloop as loop

ALL_LOSSES = loop.LOSS_TYPES
NAN = float("nan")
INF = float("inf")


def state(loss_type="MSE", weights=None):
    fs = loop.FitState(None)
    fs.rrmse_loss_weights = weights
    loop.make_losses(fs, loss_type)
    return fs


def loss(loss_type, preds, targets, weights=None):
    p = torch.tensor(preds, dtype=torch.float32, requires_grad=True)
    t = torch.tensor(targets, dtype=torch.float32)
    if weights is None:
        weights = torch.ones(t.shape[1])
    value = state(loss_type, weights).compute_loss(p, t, 0)
    return value, p


# --- values ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("loss_type, preds, targets, expected", [
    # all finite: the plain mean of squared errors
    ("MSE", [[1.0, 2.0], [3.0, 5.0]], [[0.0, 0.0], [0.0, 0.0]], (1 + 4 + 9 + 25) / 4),
    # per-row means 5 and 4 (the NaN channel left out of row 2)
    ("MSE", [[1.0, 3.0], [2.0, 7.0]], [[0.0, 0.0], [0.0, NAN]], 4.5),
    # a row without a finite target counts 0 in the mean over rows
    ("MSE", [[2.0, 2.0], [9.0, 9.0]], [[0.0, 0.0], [NAN, NAN]], 2.0),
    ("MSE", [[2.0, 2.0]], [[NAN, INF]], 0.0),
    ("MSE_REL", [[0.06, 0.55]], [[0.01, 0.5]], (1.0 + 0.01) / 2),
    ("MSE_REL03", [[0.04, 0.55]], [[0.01, 0.5]], ((0.03 / 0.03) ** 2 + 0.01) / 2),
    # channel 2 (B3) has floor 0.03, the others 0.05
    ("MSE_REL_B3_03", [[0.04, 0.04, 0.04]], [[0.01, 0.01, 0.01]], (0.36 + 0.36 + 1.0) / 3),
    ("MSE_REL_B3_03", [[0.06, 0.55]], [[0.01, 0.5]], (1.0 + 0.01) / 2),
    ("MSE_RRMSE", [[1.0, 2.0], [3.0, 5.0]], [[0.0, 0.0], [0.0, 0.0]], (1 + 4 + 9 + 25) / 4),
    ("L1", [[1.0, -2.0], [3.0, 5.0]], [[0.0, 0.0], [0.0, 0.0]], (1 + 2 + 3 + 5) / 4),
    # a NaN FPAR leaves its row's FPAR out, the LAI still counts; column 3 never enters
    ("MSE_LAI_FPAR", [[1.0, 1.0, 9.0], [2.0, 3.0, 9.0]], [[0.0, 0.0, 0.0], [0.0, NAN, 0.0]],
     (1 + 4) / 2 + 5 * (1 + 0) / 2),
])
def test_loss_values(loss_type, preds, targets, expected):
    value, _ = loss(loss_type, preds, targets)
    assert value.dim() == 0 and value.dtype == torch.float32
    assert value.item() == pytest.approx(expected, rel=1e-5, abs=1e-7)


def test_rrmse_weights_per_channel():
    value, _ = loss("MSE_RRMSE", [[1.0, 1.0], [2.0, 1.0]], [[0.0, 0.0], [0.0, 0.0]],
                    torch.tensor([1.0, 3.0]))
    assert value.item() == pytest.approx((1 + 3 + 4 + 3) / 4)


@pytest.mark.parametrize("loss_type", ALL_LOSSES)
@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_non_finite_targets_are_left_out(loss_type, bad):
    preds = [[0.2, 0.4, 0.1], [0.3, 0.8, 0.6]]
    finite = [[0.1, 0.5, 0.2], [0.2, 0.7, 0.5]]
    targets = [row[:] for row in finite]
    targets[1][1] = bad
    value, p = loss(loss_type, preds, targets)
    assert math.isfinite(value.item())
    value.backward()
    assert p.grad[1, 1].item() == 0.0 and torch.isfinite(p.grad).all()
    # what the masked target's prediction is does not matter
    other = [row[:] for row in preds]
    other[1][1] = 50.0
    assert loss(loss_type, other, targets)[0].item() == pytest.approx(value.item(), rel=1e-6)


@pytest.mark.parametrize("loss_type, expected", [
    # element means are taken over the five finite targets
    ("MSE_REL", (1.0 + 1.0 + 0.0 + 0.0 + 4.0) / 5),
    ("L1", (0.05 + 0.05 + 0.0 + 0.0 + 0.1) / 5),
    ("MSE_RRMSE", (0.05 ** 2 * 2 + 0.1 ** 2) / 5),
])
def test_element_means_count_finite_targets(loss_type, expected):
    preds = [[0.06, 0.06, 0.3], [0.7, 0.2, 0.1]]
    targets = [[0.01, 0.01, 0.3], [NAN, 0.2, 0.0]]
    value, _ = loss(loss_type, preds, targets)
    assert value.item() == pytest.approx(expected, rel=1e-5)


@pytest.mark.parametrize("loss_type", ALL_LOSSES)
def test_all_targets_missing_give_zero_and_no_gradient(loss_type):
    value, p = loss(loss_type, [[0.2, 0.4], [0.3, 0.8]], [[NAN, NAN], [INF, NAN]])
    value.backward()
    assert value.item() == 0.0
    assert torch.count_nonzero(p.grad) == 0


@pytest.mark.parametrize("loss_type", ALL_LOSSES)
def test_step_and_coords_change_nothing(loss_type):
    fs = state(loss_type, torch.tensor([1.0, 2.0, 0.5]))
    p = torch.rand(5, 3)
    t = torch.rand(5, 3)
    base = fs.compute_loss(p, t, 0)
    for step, coords in ((7, None), (0, torch.rand(5, 3)), (123456, torch.zeros(5, 3))):
        assert torch.equal(fs.compute_loss(p, t, step, coords=coords), base)


@pytest.mark.parametrize("pred, target, low, high", [
    ([[1.0, 2.0]], [[2.0, 4.0]], 0.000488, 0.0005),      # same direction: never 0
    ([[1.0, 2.0]], [[-1.0, -2.0]], 3.1410, 3.1412),      # opposite: never pi
    ([[0.0, 0.0]], [[1.0, 2.0]], math.pi / 2 - 1e-6, math.pi / 2 + 1e-6),  # zero row
])
def test_spectral_angle_bounds(pred, target, low, high):
    sam = state("MSE_SAM").criterion_sam(torch.tensor(pred), torch.tensor(target))
    assert low <= sam.item() <= high


def test_spectral_angle_leaves_out_missing_channels_and_rows():
    sam = state("MSE_SAM").criterion_sam
    pred = torch.tensor([[1.0, 0.0, 5.0], [0.0, 1.0, 0.0], [3.0, 3.0, 3.0]])
    target = torch.tensor([[1.0, 1.0, NAN], [0.0, 1.0, 0.0], [NAN, NAN, NAN]])
    # row 1: 45 degrees over its two finite channels; row 2 aligned; row 3 left out
    expected = (math.pi / 4 + math.acos(0.9999999)) / 2
    assert sam(pred, target).item() == pytest.approx(expected, rel=1e-4)


def test_mse_sam_of_exact_predictions():
    t = [[0.3, 0.6], [0.2, 0.1]]
    value, _ = loss("MSE_SAM", t, t)
    # the squared error is 0; the angle is bounded away from 0 by the clamp
    assert 0.01 * 0.000488 <= value.item() < 0.01 * 0.001


@pytest.mark.parametrize("loss_type, has_sam", [("MSE_SAM", True), ("MSE", False),
                                                ("MSE_LAI_FPAR", False)])
def test_spectral_angle_module_only_when_asked(loss_type, has_sam):
    fs = state(loss_type)
    assert isinstance(fs.SAMLoss(), nn.Module)
    assert list(fs.SAMLoss().parameters()) == []
    assert isinstance(fs.criterion_sam, fs.SAMLoss) if has_sam else fs.criterion_sam is None


@pytest.mark.parametrize("loss_type, line", [
    ("MSE", "Using MSE Loss."),
    ("MSE_REL_B3_03", "Using relative MSE Loss (B3 min scale 0.03, others 0.05)."),
    ("MSE_SAM", "Using MSE_SAM Loss."),
])
def test_announcement(capsys, loss_type, line):
    state(loss_type)
    assert capsys.readouterr().out == line + "\n"


# --- band-power weights ----------------------------------------------------------------------

def encoder(values, mask=None, data_range=((0.0, 1.0),), use_log=False):
    values = None if values is None else torch.tensor(values, dtype=torch.float32)
    if mask is None and values is not None:
        mask = [True] * values.shape[0]
    return SimpleNamespace(
        cpu_values=values, cpu_mask=None if mask is None else torch.tensor(mask),
        meta_info={"data_range": [list(r) for r in data_range], "use_log": use_log},
        device="cpu")


def reference_weights(values, data_range):
    """Weights and scale computed directly from their definition, in double precision."""
    values = np.asarray(values, dtype=np.float64)
    ranges = np.asarray(data_range, dtype=np.float64).reshape(-1, 2)
    reps = values.shape[1] // ranges.shape[0]
    lo = np.tile(ranges[:, 0], reps)
    span = np.tile(ranges[:, 1] - ranges[:, 0], reps)
    phys = values * span + lo
    power = np.array([np.mean(c[np.isfinite(c)] ** 2) if np.isfinite(c).any() else 0.0
                      for c in phys.T])
    raw = span ** 2 / np.maximum(power, 0.0001)
    return raw / raw.mean(), raw.mean()


@pytest.mark.parametrize("enc_kwargs, message", [
    (dict(values=None, use_log=True), "TCNN MSE_RRMSE requires materialized CPU training values"),
    (dict(values=[[0.5]], use_log=True), "MSE_RRMSE is not supported together with use_log"),
    (dict(values=[[0.5] * 8], data_range=[(0, 1)] * 3),
     "MSE_RRMSE output dimension does not match band data ranges"),
    (dict(values=[[0.5, 0.2]], data_range=[(1, 1), (2, 2)]),
     "at least one band with a finite, non-zero data range"),
])
def test_band_power_refusals(enc_kwargs, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        loop.band_power_weights(encoder(**enc_kwargs), False)


def test_band_power_weights_match_definition(capsys):
    rng = np.random.default_rng(1)
    values = rng.random((40, 8))
    ranges = [(0.0, 10.0), (-1.0, 1.0), (100.0, 300.0), (0.0, 0.5)]
    w, scale = loop.band_power_weights(encoder(values, data_range=ranges), False)
    want, want_scale = reference_weights(values, ranges)
    np.testing.assert_allclose(w.numpy(), want, rtol=1e-6)
    assert w.dtype == torch.float32 and scale == pytest.approx(want_scale)
    out = capsys.readouterr().out
    assert out.startswith("TCNN loss: global band-wise relative MSE (power=[")
    assert ", weights=[" in out and out.endswith(")\n")


def test_flat_pair_serves_every_column():
    values = np.random.default_rng(2).random((10, 3))
    w, _ = loop.band_power_weights(encoder(values, data_range=[(2.0, 4.0)]), False)
    want, _ = reference_weights(values, [(2.0, 4.0)])
    np.testing.assert_allclose(w.numpy(), want, rtol=1e-6)
    enc = encoder(values)
    enc.meta_info["data_range"] = [2.0, 4.0]
    torch.testing.assert_close(loop.band_power_weights(enc, False)[0], w)


@pytest.mark.parametrize("force_zero_training", [False, True])
def test_masked_rows_are_left_out_unless_forced(monkeypatch, force_zero_training):
    monkeypatch.setattr(loop, "_POWER_CHUNK", 3)  # chunk edges inside the table
    values = np.random.default_rng(3).random((11, 2))
    values[[1, 4, 5, 9]] = 5.0
    mask = [i not in (1, 4, 5, 9) for i in range(11)]
    w, _ = loop.band_power_weights(encoder(values, mask, [(0, 1), (0, 2)]), force_zero_training)
    counted = values if force_zero_training else values[mask]
    want, _ = reference_weights(counted, [(0, 1), (0, 2)])
    np.testing.assert_allclose(w.numpy(), want, rtol=1e-6)


def test_band_power_counts_finite_values_only():
    values = np.random.default_rng(4).random((12, 2))
    values[3, 0] = np.nan
    values[7, 1] = np.inf
    w, scale = loop.band_power_weights(encoder(values, data_range=[(0, 1), (0, 3)]), False)
    want, want_scale = reference_weights(values, [(0, 1), (0, 3)])
    assert torch.isfinite(w).all()
    np.testing.assert_allclose(w.numpy(), want, rtol=1e-6)
    assert scale == pytest.approx(want_scale)


def test_zero_width_band_and_empty_band_power():
    values = np.zeros((4, 3))
    # band 0: zero width, weight 0; bands 1 and 2: all zero values, power floored at 0.0001
    w, scale = loop.band_power_weights(encoder(values, data_range=[(1, 1), (0, 1), (0, 2)]),
                                       False)
    raw = np.array([0.0, 1 / 0.0001, 4 / 0.0001])
    np.testing.assert_allclose(w.numpy(), raw / raw.mean(), rtol=1e-6)
    assert scale == pytest.approx(raw.mean())


# --- training step and postfix -----------------------------------------------------------------

class _Fixed(nn.Module):
    """Predicts a learnable constant per channel; optional fixed offsets."""

    def __init__(self, k, ref_t=-1.0, offsets=None):
        super().__init__()
        self.bias = nn.Parameter(torch.zeros(k))
        self.ref_t_for_deformation = ref_t
        self.offsets = offsets

    def forward(self, x):
        preds = self.bias.expand(x.shape[0], -1)
        off = None if self.offsets is None else self.offsets.expand(x.shape[0], -1)
        return preds, off


def step_state(model, loss_type="MSE", use_amp=False):
    enc = SimpleNamespace(model=model, use_amp=use_amp, device="cpu")
    fs = loop.FitState(enc)
    fs.optimizer = torch.optim.Adam(model.parameters(), lr=0.1)
    fs.scaler = torch.cuda.amp.GradScaler(enabled=False)
    fs.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(fs.optimizer, T_max=4,
                                                              eta_min=0.0001)
    fs.loss_not_finite = torch.zeros((), dtype=torch.bool)
    loop.make_losses(fs, loss_type)
    return fs, loop.make_train_step(fs)


TARGETS = torch.tensor([[1.0, 2.0], [3.0, 4.0]])
MAIN = (1 + 4 + 9 + 16) / 4  # MSE of zero predictions


@pytest.mark.parametrize("ref_t, times, offsets, expected", [
    (-1.0, [0.0, 0.5], None, MAIN),
    (0.0, [0.000009, 0.5], None, MAIN + (1 + 4) / 2),   # row 0 is at the reference time
    (0.0, [0.00001, 0.5], None, MAIN),                  # strictly below 1e-5 only
    (0.5, [0.1, 0.2], None, MAIN),                      # no row at the reference time
    (-1.0, [0.0, 0.5], [0.3, -0.1], MAIN + (0.09 + 0.01) / 2),
])
def test_train_step_terms(ref_t, times, offsets, expected):
    offsets = None if offsets is None else torch.tensor(offsets)
    model = _Fixed(2, ref_t, offsets)
    fs, train_step = step_state(model)
    coords = torch.tensor([[0.1, 0.2, times[0]], [0.3, 0.4, times[1]]])
    total, main = train_step(coords, TARGETS, 0)
    assert not total.requires_grad and not main.requires_grad
    assert main.item() == pytest.approx(MAIN)
    assert total.item() == pytest.approx(expected, rel=1e-6)
    assert model.bias.detach().abs().sum() > 0        # the optimiser stepped
    assert fs.optimizer.param_groups[0]["lr"] < 0.1   # and the schedule with it


def test_anchor_term_leaves_out_missing_targets():
    model = _Fixed(2, ref_t=0.0)
    _, train_step = step_state(model)
    coords = torch.tensor([[0.1, 0.2, 0.0], [0.3, 0.4, 0.5]])
    targets = torch.tensor([[1.0, NAN], [3.0, 4.0]])
    total, main = train_step(coords, targets, 0)
    assert total.item() == pytest.approx(main.item() + 1.0)


def test_non_finite_step_is_flagged():
    model = _Fixed(2)
    fs, train_step = step_state(model)
    train_step(torch.zeros(2, 3), TARGETS, 0)
    assert not fs.loss_not_finite
    with torch.no_grad():
        model.bias[1] = INF
    train_step(torch.zeros(2, 3), TARGETS, 1)
    assert fs.loss_not_finite
    with torch.no_grad():
        model.bias.zero_()
    train_step(torch.zeros(2, 3), TARGETS, 2)
    assert fs.loss_not_finite  # the flag stays until it is read


@pytest.mark.parametrize("rrmse_scale, total, main, lr, expected", [
    (None, 0.00123, 0.001, 0.01, {"loss": "1.23e-03", "mse": "1.00e-03", "lr": "1.00e-02"}),
    (4.0, 9.0, 0.0025, 0.01, {"loss": "2.50e-03", "rrmse": "10.00%"}),
    (4.0, 9.0, -0.0025, 0.01, {"loss": "-2.50e-03", "rrmse": "0.00%"}),
    (4.0, 9.0, NAN, 0.01, {"loss": "nan", "rrmse": "nan%"}),
])
def test_progress_postfix(rrmse_scale, total, main, lr, expected):
    fs = loop.FitState(None)
    fs.rrmse_scale = rrmse_scale
    postfix = loop.make_progress_postfix(fs)(torch.tensor(total), torch.tensor(main), lr)
    assert postfix == expected and list(postfix) == list(expected)
