"""`KLVRCompressor.fit`: arguments, set-up, step budget, routing, samplers, the in-memory and the
threaded streaming loops, importance sampling, early stop and the out-of-memory fall-back."""

from __future__ import annotations

import math
import threading
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import torch
import torch.nn as nn

from fitforge_state import TINY_NETWORK, prepared_compressor
from klvrkit.encoder import _fitloop as loop
from klvrkit.encoder.cubeflow import ZarrStreamingSource

PRODUCER = "klvr-fit-producer"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    monkeypatch.delenv("KLVRKIT_STREAM_THRESHOLD_GB", raising=False)
    monkeypatch.delenv("KLVRKIT_IMPORTANCE_EXTRA_FRAC", raising=False)


@pytest.fixture
def short(monkeypatch):
    """Small runs: the small-data rule aims at 40 uniform steps instead of 2005."""
    monkeypatch.setattr(loop, "_SMALL_DATA_TARGET_STEPS", 40)


@pytest.fixture(params=["in-memory", "streaming"])
def mode(request, monkeypatch):
    if request.param == "streaming":
        monkeypatch.setenv("KLVRKIT_STREAM_THRESHOLD_GB", "0")
    return request.param


MODE_LINE = {"in-memory": "[Mode: In-Memory] Loading all data to device (cpu)...",
             "streaming": "[Mode: Threaded Streaming] Double-Buffering Enabled."}


def smooth_cube(frames=6, height=4, width=4, bands=2):
    t = np.linspace(0, 1, frames)[:, None, None, None]
    y = np.arange(height)[None, :, None, None]
    x = np.arange(width)[None, None, :, None]
    return np.sin(3 * t + 0.5 * y + 0.3 * x + np.arange(bands))


def built(cube=None, **kwargs):
    torch.manual_seed(0)
    enc = prepared_compressor(smooth_cube() if cube is None else cube, **kwargs)
    enc.build_klvr_model(**TINY_NETWORK)
    return enc


def training_batches(model):
    """Coordinates of every batch the network is trained on (forward passes with gradients)."""
    seen = []

    def hook(module, args):
        if torch.is_grad_enabled():
            seen.append(args[0].detach().clone())

    model.register_forward_pre_hook(hook)
    return seen


def producers_alive():
    return [t for t in threading.enumerate() if t.name == PRODUCER]


def table_mse(enc):
    with torch.no_grad():
        rows = torch.arange(enc.cpu_values.shape[0])
        coords = loop._coords_of(enc.xyz_cache, enc.time_lut, rows, enc.xyz_cache.shape[0])
        pred = enc.model(coords)[0]
        return float(((pred - enc.cpu_values) ** 2).mean())


# --- arguments and set-up -------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, match", [
    ((), dict(loss_type="mse"), ValueError, "'mse'"),
    ((), dict(loss_type="SAM"), ValueError, "'SAM'"),
    ((), dict(loss_type=None), ValueError, "None"),
    ((), dict(batch_size=0), ValueError, "batch_size must be at least 1, got 0"),
    ((), dict(batch_size=-4), ValueError, "got -4"),
    ((), dict(batch_size=2.5), TypeError, "batch_size must be an integer, got float"),
    ((), dict(batch_size=True), TypeError, "got bool"),
    ((None,) * 16, {}, TypeError, "positional"),
    ((), dict(n_epochs=3), TypeError, "n_epochs"),
])
def test_arguments_refused_before_any_work(capsys, args, kwargs, error, match):
    enc = built()
    before = [p.detach().clone() for p in enc.model.parameters()]
    capsys.readouterr()
    with pytest.raises(error, match=match) as info:
        enc.fit(*args, **kwargs)
    if "loss_type" in kwargs:
        assert all(name in str(info.value) for name in loop.LOSS_TYPES)
    assert capsys.readouterr().out == ""
    assert all(torch.equal(a, b) for a, b in zip(before, enc.model.parameters()))


def test_numpy_integer_batch_size(short):
    assert built().fit(epochs=1, batch_size=np.int64(32)) is True


def test_no_valid_pixel(capsys):
    enc = built(nodata=np.ones((6, 4, 4), dtype=bool))
    before = [p.detach().clone() for p in enc.model.parameters()]
    capsys.readouterr()
    assert enc.fit(epochs=1) is False
    assert capsys.readouterr().out.splitlines() == [
        "Training Start: epochs=1, LR=0.01 (Device: cpu)",
        "Counting valid pixels in chunks (Total: 96)...",
        "Warning: No valid pixels found! Skipping training.",
    ]
    assert all(torch.equal(a, b) for a, b in zip(before, enc.model.parameters()))


@pytest.mark.parametrize("force_zero_training, counting, ratio", [
    (False, True, "Valid Pixels: 72 (Ratio: 75.00%)"),
    (True, False, "Valid Pixels: 96 (Ratio: 100.00%)"),
])
def test_valid_pixel_count(capsys, force_zero_training, counting, ratio):
    nodata = np.zeros((6, 4, 4), dtype=bool)
    nodata[:, 0, :] = True
    enc = built(nodata=nodata)
    assert enc.fit(epochs=0, force_zero_training=force_zero_training) is True
    out = capsys.readouterr().out.splitlines()
    assert ("Counting valid pixels in chunks (Total: 96)..." in out) == counting
    assert ["Total Pixels: 96", ratio] == out[out.index("Total Pixels: 96"):][:2]


def test_mask_chunks(monkeypatch, capsys):
    monkeypatch.setattr(loop, "_COUNT_CHUNK", 7)
    nodata = np.random.default_rng(5).random((6, 4, 4)) < 0.3
    enc = built(nodata=nodata)
    enc.fit(epochs=0)
    assert f"Valid Pixels: {int((~nodata).sum())} (" in capsys.readouterr().out


@pytest.mark.parametrize("lr, lr_hash, groups", [
    (0.01, None, None),
    (0.01, 0.01, None),
    (0.01, 0.005, [("hash", 0.005), ("mlp", 0.01)]),
])
def test_optimizer_groups(monkeypatch, capsys, lr, lr_hash, groups):
    made = []

    class Adam(torch.optim.Adam):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(torch.optim, "Adam", Adam)
    enc = built()
    enc.fit(epochs=0, lr=lr, lr_hash=lr_hash)
    (opt,) = made
    out = capsys.readouterr().out
    if groups is None:
        assert "Training Start: epochs=0, LR=0.01 (Device: cpu)" in out
        assert len(opt.param_groups) == 1 and opt.param_groups[0]["initial_lr"] == lr
        assert {id(p) for p in opt.param_groups[0]["params"]} == \
            {id(p) for p in enc.model.parameters()}
    else:
        assert "Training Start: epochs=0, LR_hash=0.005 / LR_mlp=0.01 (Device: cpu)" in out
        assert [(g["name"], g["initial_lr"]) for g in opt.param_groups] == groups
        hash_params, mlp_params = enc._split_optimizer_params()
        assert [id(p) for p in opt.param_groups[0]["params"]] == [id(p) for p in hash_params]
        assert [id(p) for p in opt.param_groups[1]["params"]] == [id(p) for p in mlp_params]


# --- step budget and early-stop rule ------------------------------------------------------------

@pytest.mark.parametrize(
    "valid, epochs, imp, pass_steps, passes, epoch_steps, steps, warm, extra", [
    (100000, 100, False, 1, 21, 21, 2100, 1050, 0),
    (999999, 100, False, 2, 11, 22, 2200, 1100, 0),
    (1000000, 100, False, 2, 1, 2, 200, 100, 0),
    (5000000, 100, True, 10, 1, 10, 1000, 500, 62),
    (300000, 20, True, 1, 101, 101, 2020, 1010, 126),
    (300000, 0, True, 1, 2005, 2005, 0, 0, 0),
])
def test_step_budget(valid, epochs, imp, pass_steps, passes, epoch_steps, steps, warm, extra):
    plan = loop.step_budget(valid, 524288, epochs, imp, 0.5)
    assert (plan.pass_steps_per_epoch, plan.passes_per_epoch, plan.es_steps_per_epoch,
            plan.steps, plan.imp_warmup_steps, plan.importance_extra_steps,
            plan.optimizer_steps) == (pass_steps, passes, epoch_steps, steps, warm, extra,
                                      steps + extra)


@pytest.mark.parametrize("text, importance, extra, error", [
    ("-1", False, 0, None),
    ("-1", True, None, "KLVRKIT_IMPORTANCE_EXTRA_FRAC must be non-negative"),
    ("abc", False, None, "KLVRKIT_IMPORTANCE_EXTRA_FRAC must be a number, got 'abc'"),
    ("", True, None, "KLVRKIT_IMPORTANCE_EXTRA_FRAC must be a number, got ''"),
    ("1.5", True, 1050 * 3 // 2, None),
])
def test_importance_extra_fraction(monkeypatch, text, importance, extra, error):
    monkeypatch.setenv("KLVRKIT_IMPORTANCE_EXTRA_FRAC", text)
    if error:
        with pytest.raises(ValueError, match=error):
            loop.step_budget(100000, 524288, 100, importance, 0.5)
    else:
        assert loop.step_budget(100000, 524288, 100, importance, 0.5).importance_extra_steps \
            == extra


def test_warmup_fraction_of_one_leaves_no_extra_steps():
    plan = loop.step_budget(100000, 524288, 100, True, 1.0)
    assert plan.imp_warmup_steps == plan.steps and plan.importance_extra_steps == 0


def early_stop(**kw):
    opts = dict(early_stop_patience=8, early_stop_min_delta_rel=0.005,
                early_stop_warmup_epochs=20, early_stop_ema_alpha=0.3)
    opts.update(kw)
    return loop.EarlyStop("cpu", SimpleNamespace(**opts))


def run_epochs(es, losses):
    for epoch, value in enumerate(losses, start=1):
        es.add(torch.tensor(value))
        if es.close_epoch(epoch):
            return epoch
    return None


def test_early_stop_rule():
    assert run_epochs(early_stop(), [1.0] * 40) == 27
    es = early_stop()
    es.add(torch.tensor(0.5))
    es.add(torch.tensor(1.5))
    es.close_epoch(1)
    assert es.ema == 1.0 and es.best_loss == 1.0 and es.patience_counter == 0
    # falling fast enough to count as improvement at every epoch: never stops
    assert run_epochs(early_stop(), [0.9 ** i for i in range(60)]) is None
    # improvements reset the count: stalls of 7 epochs never reach the patience of 8
    stalls = [1.0] * 19 + [1.0] * 7 + [0.5] + [0.9] * 7 + [0.2] + [0.9] * 7 + [0.05]
    assert run_epochs(early_stop(early_stop_ema_alpha=1.0), stalls) is None
    assert run_epochs(early_stop(early_stop_ema_alpha=1.0), stalls[:27] + [0.9] * 8) == 35


# --- routing ----------------------------------------------------------------------------------

class _Sized:
    def __init__(self, n_bytes):
        self.n = n_bytes

    def numel(self):
        return self.n

    def element_size(self):
        return 1


GB = 1073741824


@pytest.mark.parametrize("env, cuda_total, free, data, importance, stream, lines", [
    (None, None, None, 6 * GB, False, False, ["  [router] in-memory cutoff 6.0 GB  (this chunk "
                                              "6.00 GB)"]),
    (None, None, None, 6 * GB + 1, True, True, []),
    ("0.5", None, None, GB, False, True, ["  [router] in-memory cutoff 0.5 GB  (this chunk "
                                          "1.00 GB)"]),
    (None, 24 * GB, 24 * GB, GB, False, False, ["  [router] in-memory cutoff 12.0 GB  (this "
                                                "chunk 1.00 GB)"]),
    (None, 3 * GB, 3 * GB, GB, False, False, ["  [router] in-memory cutoff 2.0 GB  (this chunk "
                                              "1.00 GB)"]),
    (None, 24 * GB, 24 * GB, 12 * GB + 1, False, True, []),
    # 2 GB of values + 1 GB headroom (+ mask and index bytes) > 0.9 x 3 GB free
    (None, 24 * GB, 3 * GB, 2 * GB, True, True,
     ["  [importance] Full-GPU footprint ~3.0 GB > 2.7 GB free -> routing to streaming "
      "(per-pool importance, works at any size)"]),
    (None, 24 * GB, 24 * GB, 2 * GB, True, False, []),
])
def test_route(monkeypatch, capsys, env, cuda_total, free, data, importance, stream, lines):
    if env is not None:
        monkeypatch.setenv("KLVRKIT_STREAM_THRESHOLD_GB", env)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda_total is not None)
    monkeypatch.setattr(torch.cuda, "mem_get_info", lambda *a: (free, cuda_total))
    enc = SimpleNamespace(cpu_values=_Sized(data), streaming_source=None, meta_info={})
    fs = loop.FitState(enc)
    fs.total_pixels = 1000
    opts = SimpleNamespace(importance_sampling=importance, loss_type="MSE")
    assert loop.route(fs, opts, 100) is stream
    out = capsys.readouterr().out.splitlines()
    for line in lines:
        assert line in out


@pytest.mark.parametrize("env", ["abc", ""])
def test_route_refuses_bad_cutoff(monkeypatch, env):
    monkeypatch.setenv("KLVRKIT_STREAM_THRESHOLD_GB", env)
    fs = loop.FitState(SimpleNamespace(cpu_values=_Sized(1), streaming_source=None))
    with pytest.raises(ValueError, match=f"KLVRKIT_STREAM_THRESHOLD_GB must be a number, got "
                                         f"'{env}'"):
        loop.route(fs, SimpleNamespace(importance_sampling=False, loss_type="MSE"), 1)


def test_streaming_source_forces_streaming(capsys):
    enc = SimpleNamespace(cpu_values=None, streaming_source=object(), bytes_per_pixel=2,
                          meta_info={"n_bands": 3})
    fs = loop.FitState(enc)
    fs.total_pixels = 1000
    assert loop.route(fs, SimpleNamespace(importance_sampling=True, loss_type="MSE"), 1000)
    assert capsys.readouterr().out.splitlines() == [
        "  [router] in-memory cutoff 6.0 GB  (this chunk 0.00 GB)",
        "Force Streaming Mode: zarr_streaming source detected.",
    ]


def test_s2_sr_mode_trains_streamed_on_multiples_of_four(capsys, short):
    enc = built()
    before = table_mse(enc)
    capsys.readouterr()
    assert enc.fit(epochs=1, batch_size=10, loss_type="S2_SR") is True
    out = capsys.readouterr().out.splitlines()
    assert "Warning: Batch size adjusted to 8 for S2_SR mode." in out
    router = next(i for i, line in enumerate(out) if line.startswith("  [router]"))
    assert out[router + 1] == "Force Streaming Mode for S2_SR to ensure structured batch sampling."
    assert MODE_LINE["streaming"] in out
    assert table_mse(enc) < before
    batches = training_batches(enc.model)
    enc.fit(epochs=1, batch_size=8, loss_type="S2_SR")
    assert {len(b) % 4 for b in batches} == {0}
    assert "Warning: Batch size adjusted" not in capsys.readouterr().out


@pytest.mark.parametrize("batch_size", [1, 3])
def test_s2_sr_mode_refuses_batches_below_four(batch_size):
    with pytest.raises(ValueError, match=f"at least 4 in S2_SR mode, got {batch_size}"):
        built().fit(batch_size=batch_size, loss_type="S2_SR")


# --- samplers -------------------------------------------------------------------------------

@pytest.mark.parametrize("nn_, accepted", [
    (0, {1}), (1, {1}), (2, {1}), (3, {1, 2}), (4, {3}), (8, {3, 5, 7}),
])
def test_coprime_stride_small(nn_, accepted):
    stride = loop.make_rand_coprime_stride(loop.FitState(None))
    assert {stride(nn_) for _ in range(60)} == accepted


def test_coprime_stride_range():
    stride = loop.make_rand_coprime_stride(loop.FitState(None))
    for n in (9, 10, 97, 1000, 4096, 10 ** 9 + 7):
        s = stride(n)
        assert math.gcd(s, n) == 1 and (s == 1 or n / 4 < s < n)


def sampler_state(mask, spatial_size=5, total_pixels=None, values=None):
    mask = torch.tensor(mask, dtype=torch.bool)
    n = mask.numel()
    enc = SimpleNamespace(
        cpu_mask=mask,
        cpu_values=(torch.arange(n, dtype=torch.float32)[:, None] if values is None else values),
        xyz_cache=torch.arange(spatial_size, dtype=torch.float32)[:, None] * torch.ones(1, 2),
    )
    fs = loop.FitState(enc)
    fs.total_pixels = n if total_pixels is None else total_pixels
    fs.spatial_size = spatial_size
    fs.cpu_time_lut = torch.arange(-(-n // spatial_size), dtype=torch.float32) * 10
    fs._rand_coprime_stride = loop.make_rand_coprime_stride(fs)
    fs._std = {"pos": None, "n": 0, "cur": 0, "offset": 0, "stride": 1, "fallback": False}
    return fs, loop.make_standard_sampler(fs)


def test_standard_sampler_passes():
    mask = [i % 3 != 1 for i in range(15)]        # 10 valid rows
    valid = {i for i in range(15) if mask[i]}
    fs, sample = sampler_state(mask)
    for _ in range(3):
        batches = [sample(4) for _ in range(3)]
        assert [len(t) for _, t in batches] == [4, 4, 2]
        rows = torch.cat([t for _, t in batches])[:, 0].long().tolist()
        assert sorted(rows) == sorted(valid)
    for coords, targets in batches:
        r = targets[:, 0].long()
        torch.testing.assert_close(coords[:, 0], (r % 5).float())
        torch.testing.assert_close(coords[:, 2], (r // 5).float() * 10)
    assert fs._std["pos"].dtype == torch.int32


def test_standard_sampler_whole_pass_per_call_in_new_orders():
    fs, sample = sampler_state([True] * 40)
    orders = [sample(100)[1][:, 0].tolist() for _ in range(8)]
    assert all(sorted(o) == list(range(40)) for o in orders)
    assert len({tuple(o) for o in orders}) > 1


def test_standard_sampler_row_mapping():
    fs, sample = sampler_state([i == 13 for i in range(18)], spatial_size=6)
    coords, targets = sample(4)
    assert targets[:, 0].tolist() == [13.0]
    assert coords.tolist() == [[1.0, 1.0, 20.0]]   # position 1 of frame 2


@pytest.mark.parametrize("total_pixels, dtype", [(2 ** 31 - 1, torch.int32),
                                                 (2 ** 31, torch.int64)])
def test_standard_sampler_index_width(total_pixels, dtype):
    fs, sample = sampler_state([True, False, True, True], total_pixels=total_pixels)
    assert sorted(sample(8)[1][:, 0].tolist()) == [0.0, 2.0, 3.0]
    assert fs._std["pos"].dtype == dtype


def test_standard_sampler_without_valid_row():
    _, sample = sampler_state([False] * 10)
    assert [sample(4) for _ in range(3)] == [(None, None)] * 3


def test_standard_sampler_with_replacement():
    mask = [i % 4 == 0 for i in range(40)]
    fs, sample = sampler_state(mask)
    fs._std["fallback"] = True
    coords, targets = sample(200)
    rows = targets[:, 0].long()
    assert 0 < len(rows) < 200 and (rows % 4 == 0).all()
    assert len(set(rows.tolist())) < len(rows)    # duplicates stay
    assert fs._std["pos"] is None


class FakeSource:
    """A stream of frames whose value encodes frame, row and column: 10000 f + 100 y + x."""

    def __init__(self, n, height=2, width=3, fail=None):
        self.n_timesteps = n
        self.height, self.width, self.n_bands = height, width, 1
        self.valid_range = (0.0, 1.0)
        self.reads = []
        self.fail = fail

    def read_timesteps(self, time_indices):
        if self.fail is not None:
            raise self.fail
        idx = np.asarray(time_indices, dtype=np.int64)
        self.reads.append(idx)
        f = idx[:, None, None]
        y = np.arange(self.height)[None, :, None]
        x = np.arange(self.width)[None, None, :]
        return (10000.0 * f + 100.0 * y + x).astype(np.float32)[..., None]


def pool_state(src, **tuning):
    enc = SimpleNamespace(streaming_source=src, **tuning)
    enc.xyz_cache = torch.stack(torch.meshgrid(torch.arange(src.height), torch.arange(src.width),
                                               indexing="ij"), -1).reshape(-1, 2).float()
    fs = loop.FitState(enc)
    fs.cpu_time_lut = torch.arange(src.n_timesteps, dtype=torch.float32) / 1000
    fs._refresh_streaming_pool = loop.make_pool_refresher(fs)
    return enc, fs, loop.make_streaming_sampler(fs)


def chunks_of(indices, length):
    """Split pooled frame numbers where a chunk of `length` frames may start."""
    cuts = np.flatnonzero(indices % length == 0)
    return np.split(indices, cuts[cuts > 0])


@pytest.mark.parametrize("n, tuning, n_pooled", [
    (100, {}, 5),                       # 0-23, ..., 72-95 and the short 96-99
    (10, {}, 1),
    (1000, {}, 32),                     # 32 of 42 chunks
    (30, {"_streaming_chunk_size": 7, "_streaming_chunks_in_pool": 3}, 3),
])
def test_pool_chunks_cover_every_frame(n, tuning, n_pooled):
    enc, fs, _ = pool_state(FakeSource(n), **tuning)
    length = tuning.get("_streaming_chunk_size", 24)
    seen = set()
    for _ in range(40):
        fs._refresh_streaming_pool()
        idx = enc._streaming_pool_time_indices
        assert idx.dtype == np.int64 and enc._streaming_pool_uses == 0
        chunks = chunks_of(idx, length)
        assert len(chunks) == n_pooled and len({int(c[0]) for c in chunks}) == n_pooled
        for c in chunks:
            assert c[0] % length == 0 and c.tolist() == list(range(c[0], min(c[0] + length, n)))
        assert enc._streaming_pool_data.shape == (len(idx), 2, 3, 1)
        assert np.array_equal(enc._streaming_pool_data[:, 0, 0, 0], idx * 10000.0)
        seen.update(idx.tolist())
    # over many pools every frame is trained on, the last short chunk's included
    assert seen == set(range(n))


def test_streaming_sampler_pool_reuse_and_coordinates():
    src = FakeSource(50)
    enc, fs, sample = pool_state(src)
    for call in range(1, 17):
        coords, targets = sample(10)
        assert len(src.reads) == 1 and enc._streaming_pool_uses == call
    coords, targets = sample(10)
    assert len(src.reads) == 2 and enc._streaming_pool_uses == 1
    assert targets.dtype == torch.float32 and targets.shape == (10, 1)
    v = targets[:, 0].long()
    frame, y, x = v // 10000, (v % 10000) // 100, v % 100
    assert coords.tolist() == torch.stack([y.float(), x.float(), frame.float() / 1000],
                                          1).tolist()


def test_streaming_sampler_draws_at_most_the_pool():
    src = FakeSource(3)
    _, _, sample = pool_state(src)
    coords, targets = sample(1000)
    assert len(coords) == len(targets) == 3 * 2 * 3


def test_draw_by_weight():
    torch.manual_seed(3)
    weights = torch.tensor([1.0, 3.0, 1e-8, 6.0])
    idx = loop.draw_by_weight(torch.cumsum(weights, 0), 200000)
    freq = torch.bincount(idx, minlength=4).float() / 200000
    torch.testing.assert_close(freq, weights / weights.sum(), atol=0.005, rtol=0)


# --- training loops -------------------------------------------------------------------------

def test_training_lowers_the_error(monkeypatch, capsys, mode):
    monkeypatch.setattr(loop, "_SMALL_DATA_TARGET_STEPS", 300)
    enc = built()
    before = table_mse(enc)
    assert enc.fit(epochs=1, batch_size=32) is True
    assert table_mse(enc) < 0.3 * before
    out = capsys.readouterr().out.splitlines()
    assert MODE_LINE[mode] in out and out[-1] == "Training Done."


def test_streaming_trains_on_every_frame(gen, tmp_path, short):
    """30 frames in chunks of 24: the last six frames form a chunk of their own."""
    times = pd.date_range("2020-01-01", periods=30, freq="D")
    values = np.random.default_rng(6).random((30, 2, 3)).astype(np.float32)
    path = gen.make_zarr(tmp_path / "s.zarr", values, times, [10.0, 9.75], [0.0, 0.25, 0.5])
    src = ZarrStreamingSource(path, None, None, None, valid_range=(0.0, 1.0))
    enc = prepared_compressor(streaming_source=src)
    enc.build_klvr_model(**TINY_NETWORK)
    batches = training_batches(enc.model)
    assert enc.fit(epochs=1, batch_size=64) is True
    times_seen = torch.cat(batches)[:, -1]
    frames = torch.argmin((times_seen[:, None] - enc.time_lut[None, :]).abs(), dim=1)
    assert set(frames.tolist()) == set(range(30))
    assert sorted(enc._streaming_pool_time_indices.tolist()) == list(range(30))
    assert not producers_alive()


@pytest.mark.parametrize("stalls", [False, True])
def test_early_stop_fires(short, capsys, mode, stalls):
    enc = built()
    batches = training_batches(enc.model)
    # a 99 % drop per epoch is out of reach; a required rise is always met
    delta = 0.99 if stalls else -10.0
    assert enc.fit(epochs=50, batch_size=32, early_stop=True, early_stop_warmup_epochs=1,
                   early_stop_patience=2, early_stop_min_delta_rel=delta) is True
    out = capsys.readouterr().out.splitlines()
    epoch_steps = 3  # 96 valid rows in batches of 32, one pass per epoch
    assert any(line.endswith("(1 epoch = 3 steps).") for line in out)
    if stalls:
        assert out[-1] == "Training Done (early stopped at epoch 3 of 50)."
        assert len(batches) == 3 * epoch_steps
    else:
        assert out[-1] == "Training Done."
        assert len(batches) == 50 * epoch_steps


def test_epochs_zero_trains_nothing(capsys, mode):
    enc = built()
    before = [p.detach().clone() for p in enc.model.parameters()]
    assert enc.fit(epochs=0) is True
    assert all(torch.equal(a, b) for a, b in zip(before, enc.model.parameters()))
    assert capsys.readouterr().out.splitlines()[-1] == "Training Done."
    assert not producers_alive()


class _Constant(nn.Module):
    """One learnable value per band: its error is the same at every coordinate."""

    ref_t_for_deformation = -1.0

    def __init__(self, k):
        super().__init__()
        self.value = nn.Parameter(torch.zeros(k))

    def forward(self, x):
        return self.value.expand(x.shape[0], -1), None


def test_importance_corrections_draw_by_error(short, mode):
    cube = np.zeros((6, 4, 4, 2))
    cube[2, 1, 3] = 1.0    # the one row with an error under a zero prediction
    enc = prepared_compressor(cube)
    enc.model = _Constant(2)
    batches = training_batches(enc.model)
    hot = loop._coords_of(enc.xyz_cache, enc.time_lut, torch.tensor([2 * 16 + 1 * 4 + 3]), 16)
    plan = loop.step_budget(96, 16, 1, True, 0.0)
    assert enc.fit(epochs=1, batch_size=16, lr=1e-5, importance_sampling=True,
                   imp_warmup_frac=0.0, imp_alpha=2.0) is True
    assert plan.importance_extra_steps == plan.steps // 8 > 0
    corrections = [b for b in batches if torch.equal(b, hot.expand(len(b), -1))]
    assert len(batches) == plan.optimizer_steps
    assert len(corrections) == plan.importance_extra_steps
    assert all(len(b) == 16 for b in corrections)


def test_importance_without_extra_fraction(short, monkeypatch, capsys, mode):
    monkeypatch.setenv("KLVRKIT_IMPORTANCE_EXTRA_FRAC", "0")
    enc = built()
    batches = training_batches(enc.model)
    enc.fit(epochs=1, batch_size=32, importance_sampling=True)
    assert "[importance]" not in capsys.readouterr().out
    assert len(batches) == loop.step_budget(96, 32, 1, False, 0.5).steps


@pytest.mark.parametrize("loss_type", ["MSE", "MSE_REL", "MSE_RRMSE", "L1", "MSE_SAM",
                                       "MSE_LAI_FPAR"])
def test_missing_values_leave_the_network_finite(short, loss_type):
    cube = smooth_cube()
    cube[1, 2, 2, 0] = np.nan
    cube[4, 0, 1, 1] = np.inf
    enc = built(cube)
    assert enc.fit(epochs=1, batch_size=32, loss_type=loss_type) is True
    assert all(torch.isfinite(p).all() for p in enc.model.parameters())


def test_non_finite_loss_stops_training(short, mode):
    enc = built()
    enc.time_lut[3] = float("nan")
    with pytest.raises(ValueError, match="loss became non-finite"):
        enc.fit(epochs=1, batch_size=32)
    assert not producers_alive()


# --- the producer thread ----------------------------------------------------------------------

def streamed(src):
    enc = prepared_compressor(streaming_source=src)
    enc.build_klvr_model(**TINY_NETWORK)
    return enc


def test_producer_error_reaches_the_caller(short, capsys, gen, tmp_path):
    times = pd.date_range("2020-01-01", periods=4, freq="D")
    path = gen.make_zarr(tmp_path / "s.zarr", np.zeros((4, 2, 3)), times, [10.0, 9.75],
                         [0.0, 0.25, 0.5])
    enc = streamed(ZarrStreamingSource(path, None, None, None))   # no valid range
    with pytest.raises(ValueError, match="read_timesteps requires valid_range"):
        enc.fit(epochs=1)
    lines = [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("Producer")]
    assert lines == ["Producer Thread Error: read_timesteps requires valid_range to be set "
                     "(used as normalisation endpoints to keep values within fp16 range)."]
    assert not producers_alive()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_producer_that_ends_silently(short):
    enc = streamed(FakeSource(5, fail=SystemExit()))
    with pytest.raises(RuntimeError, match="producer thread ended without delivering"):
        enc.fit(epochs=1)
    assert not producers_alive()


def test_producer_without_rows(short, monkeypatch):
    monkeypatch.setenv("KLVRKIT_STREAM_THRESHOLD_GB", "0")
    monkeypatch.setattr(loop, "_MAX_EMPTY_DRAWS", 50)
    enc = built(nodata=np.ones((6, 4, 4), dtype=bool))
    with pytest.raises(RuntimeError, match="drew no training rows in 50 consecutive draws"):
        enc.fit(epochs=1, force_zero_training=True)
    assert not producers_alive()


def test_in_memory_without_rows_but_forced(short):
    enc = built(nodata=np.ones((6, 4, 4), dtype=bool))
    with pytest.raises(ValueError, match="no training row is valid in cpu_mask"):
        enc.fit(epochs=1, force_zero_training=True)


def test_training_error_stops_the_producer(short, monkeypatch):
    monkeypatch.setenv("KLVRKIT_STREAM_THRESHOLD_GB", "0")
    enc = built()
    calls = []

    def fail_third(module, args):
        calls.append(1)
        if len(calls) == 3:
            raise RuntimeError("device lost")

    enc.model.register_forward_pre_hook(fail_third)
    with pytest.raises(RuntimeError, match="device lost"):
        enc.fit(epochs=1, batch_size=32)
    assert not producers_alive()


# --- device stand-ins: out of memory, mixed precision ----------------------------------------

@pytest.fixture
def fake_cuda(monkeypatch):
    """CUDA reported present with plenty of memory; counts cache releases."""
    released = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "mem_get_info", lambda *a: (64 * GB, 80 * GB))
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: released.append(1))
    return released


class _NoRoomOnDevice(torch.Tensor):
    """Host values whose copy to the device runs out of memory."""

    __torch_function__ = torch._C._disabled_torch_function_impl

    def to(self, *args, **kwargs):
        raise torch.cuda.OutOfMemoryError("CUDA out of memory (forced)")


def test_out_of_memory_on_upload_falls_back(short, capsys, fake_cuda):
    enc = built()
    enc.cpu_values = enc.cpu_values.as_subclass(_NoRoomOnDevice)
    batches = training_batches(enc.model)
    assert enc.fit(epochs=1, batch_size=32) is True
    out = capsys.readouterr().out.splitlines()
    at = out.index("OOM in in-memory mode! Falling back to Streaming...")
    assert out[at - 1] == MODE_LINE["in-memory"] and out[at + 1] == MODE_LINE["streaming"]
    assert len(batches) == loop.step_budget(96, 32, 1, False, 0.5).steps
    assert len(fake_cuda) == 2   # on entry, and after the failure


def test_out_of_memory_mid_run_continues_streaming(short, capsys, fake_cuda):
    enc = built()
    batches = training_batches(enc.model)

    def fail_fifth(module, args):
        if len(batches) == 5 and torch.is_grad_enabled():
            batches.append(None)
            raise torch.cuda.OutOfMemoryError("CUDA out of memory (forced)")

    enc.model.register_forward_pre_hook(fail_fifth)
    assert enc.fit(epochs=1, batch_size=32) is True
    steps = loop.step_budget(96, 32, 1, False, 0.5).steps
    # four finished steps in memory, the failed one, then the whole budget streamed
    assert len(batches) == 4 + 1 + 1 + steps
    out = capsys.readouterr().out.splitlines()
    assert MODE_LINE["streaming"] in out and out[-1] == "Training Done."


@pytest.mark.parametrize("use_amp", [False, True])
def test_mixed_precision_switch(short, monkeypatch, mode, use_amp):
    scalers, autocasts = [], []

    class Scaler:
        def __init__(self, enabled=True):
            scalers.append(enabled)

        def scale(self, loss):
            return loss

        def step(self, optimizer):
            optimizer.step()

        def update(self):
            pass

    class Autocast:
        def __init__(self, device_type, enabled=True):
            autocasts.append((device_type, enabled))

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(torch.cuda.amp, "GradScaler", Scaler)
    monkeypatch.setattr(torch, "autocast", Autocast)
    enc = built()
    enc.use_amp = use_amp
    plan = loop.step_budget(96, 32, 1, True, 0.0)
    enc.fit(epochs=1, batch_size=32, importance_sampling=True, imp_warmup_frac=0.0)
    assert scalers == [use_amp]
    # every training step, and the error passes of importance sampling
    assert len(autocasts) > plan.optimizer_steps
    assert set(autocasts) == {("cuda", use_amp)}


@pytest.mark.parametrize("missing, match", [
    ("model", "call build_klvr_model first"),
    ("cpu_values", "call prepare_training_data_optimized first"),
    ("cpu_mask", "call prepare_training_data_optimized first"),
])
def test_fit_before_its_inputs_exist(capsys, missing, match):
    enc = built()
    setattr(enc, missing, None)
    with pytest.raises(RuntimeError, match=match):
        enc.fit(epochs=1, force_zero_training=True)
    assert capsys.readouterr().out.splitlines()[-1].startswith("Detected Spatial Dims")


def test_index_too_large_draws_with_replacement(short, monkeypatch, capsys):
    def no_room(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(torch, "nonzero", no_room)
    nodata = np.zeros((6, 4, 4), dtype=bool)
    nodata[:, :, 0] = True
    enc = built(nodata=nodata)
    batches = training_batches(enc.model)
    assert enc.fit(epochs=1, batch_size=32) is True
    assert ("  [sampling] index array too large for RAM -> with-replacement random"
            in capsys.readouterr().out.splitlines())
    coords = torch.cat(batches)
    # only valid rows are trained on: no row of column 0, which is NoData
    assert len(batches) == loop.step_budget(72, 32, 1, False, 0.5).steps
    assert (coords[:, 0] > enc.xyz_cache[0, 0]).all()
    assert len(coords) < 32 * len(batches)
