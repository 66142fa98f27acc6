"""The machinery behind `KLVRCompressor.fit`: the state one call shares with the functions it
creates (losses, samplers, training step, producer) and the stages of a run, in order."""

from __future__ import annotations

import math
import numbers
import os
import queue
import threading
from types import SimpleNamespace

import numpy as np
import torch
import torch.nn as nn
from tqdm import tqdm

LOSS_TYPES = ("MSE", "MSE_REL", "MSE_REL03", "MSE_REL_B3_03", "MSE_RRMSE", "L1", "MSE_SAM",
              "MSE_LAI_FPAR")
#: A training mode rather than a loss: batches of whole multiples of 4, always streamed; it
#: trains with the plain MSE loss.
S2_SR = "S2_SR"

_GB = 1073741824
_MIB = 1048576
_INT32_ROWS = 2 ** 31
_COUNT_CHUNK = 2 ** 27
_POWER_CHUNK = 1_000_000
# Below this many valid pixels an epoch is stretched over several passes, so that a run has
# about this many uniform steps in all.
_SMALL_DATA_PIXELS = 1_000_000
_SMALL_DATA_TARGET_STEPS = 2005
_ETA_MIN = 0.0001
_POSTFIX_EVERY = 1000
_MIN_SUPER_BATCH = 4194304
_QUEUE_SIZE = 3
_ROW_WEIGHT_FLOOR = 1e-8
_REF_T_EPS = 1e-5
# Queue waits are bounded so that neither thread can outlive the other's end unnoticed.
_QUEUE_POLL_S = 0.1
# A sampler that gives nothing this many times in a row will give nothing ever.
_MAX_EMPTY_DRAWS = 1000


class FitState:
    """What one call of `fit` shares with the functions it creates; those read the cells and
    never replace one."""

    def __init__(self, encoder):
        self.encoder = encoder
        self._math = math
        self._rand_coprime_stride = None
        self.optimizer = None
        self.scaler = None
        self.total_pixels = 0
        self.spatial_size = 0
        self.scheduler = None
        self.cpu_time_lut = None
        self.rrmse_loss_weights = None
        self.rrmse_scale = None
        self.SAMLoss = None
        self.criterion_mse = None
        self.criterion_sam = None
        self.compute_loss = None
        self._std = None
        self._refresh_streaming_pool = None
        self.sampler_func = None
        self.gpu_all_values = None
        self.gpu_xyz_cache = None
        self.gpu_time_lut = None
        self.super_batch_size = None
        self.data_queue = None
        self.stop_event = None
        # true once any training step's loss was NaN or infinite; read back at check points
        self.loss_not_finite = None


# --- arguments -------------------------------------------------------------------------------

def check_fit_arguments(loss_type, batch_size):
    """Refuse a loss type or batch size that could only fail after the data are uploaded."""
    if not isinstance(loss_type, str) or loss_type not in LOSS_TYPES + (S2_SR,):
        raise ValueError(f"loss_type must be one of {', '.join(LOSS_TYPES)} (or the {S2_SR} "
                         f"mode, trained with MSE); got {loss_type!r}")
    if isinstance(batch_size, bool) or not isinstance(batch_size, numbers.Integral):
        raise TypeError(f"batch_size must be an integer, got {type(batch_size).__name__}")
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, got {batch_size}")
    if loss_type == S2_SR and batch_size < 4:
        # Its batches are whole multiples of 4: a smaller size would become 0.
        raise ValueError(f"batch_size must be at least 4 in {S2_SR} mode, got {batch_size}")
    return int(batch_size)


def _env_float(name, default=None):
    text = os.environ.get(name, default)
    if text is None:
        return None
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{name} must be a number, got {text!r}") from None


# --- per-row errors (losses, importance weights, streaming error pass) --------------------

def row_mse(preds, targets):
    """Mean squared error of each row over its finite targets; 0 for a row with none."""
    finite = torch.isfinite(targets)
    diff = torch.where(finite, preds - targets, torch.zeros_like(targets))
    channel_weight = finite.sum(dim=1, keepdim=True).float().clamp_min(1e-8).to(preds.dtype)
    return (diff * diff).sum(dim=1, keepdim=True) / channel_weight


def row_error_weights(model, use_amp, n, batch, device, alpha, rows):
    """Sampling weights (row error)^alpha + 1e-8 of n rows, evaluated `batch` rows at a time;
    rows(i, j) gives the coordinates and targets of rows i to j - 1."""
    if isinstance(batch, bool) or not isinstance(batch, numbers.Integral) or batch < 1:
        raise ValueError(f"batch must be a positive integer, got {batch!r}")
    w = torch.empty(n, dtype=torch.float32, device=device)
    for i in range(0, n, batch):
        j = min(i + batch, n)
        coords, targets = rows(i, j)
        with torch.autocast(device_type="cuda", enabled=bool(use_amp)):
            pred = model(coords.float())[0]
        w[i:j] = row_mse(pred.float(), targets.float()).reshape(-1)
    w.clamp_min_(0).pow_(alpha).add_(_ROW_WEIGHT_FLOOR)
    return w


def draw_by_weight(cdf, count):
    """`count` indices drawn with replacement, each with probability proportional to its weight,
    from the running sum `cdf` of positive weights."""
    r = torch.rand(count, device=cdf.device) * cdf[-1]
    return torch.searchsorted(cdf, r).clamp_(max=cdf.numel() - 1)


def _check_loss_finite(fs, optimizer_step):
    if bool(fs.loss_not_finite):
        raise ValueError(
            "training stopped: the loss became non-finite (NaN or infinity) by optimiser step "
            f"{optimizer_step}; the network now holds unusable weights (check the training "
            "values, the coordinates and the learning rate)")


# --- set-up -----------------------------------------------------------------------------------

def make_rand_coprime_stride(fs, generator=None):
    def _rand_coprime_stride(nn):
        if nn <= 2:
            return 1
        low = nn // 4 + 1
        for _ in range(128):
            s = int(torch.randint(low, nn, (1,), generator=generator).item())
            if fs._math.gcd(s, nn) == 1:
                return s
        return 1
    return _rand_coprime_stride


def require_ready(enc):
    """Refuse a run without a network or without prepared training data."""
    if enc.model is None:
        raise RuntimeError("fit needs a network: call build_klvr_model first")
    if enc.streaming_source is None and (enc.cpu_values is None or enc.cpu_mask is None):
        raise RuntimeError("fit needs prepared training data (cpu_values and cpu_mask): call "
                           "prepare_training_data_optimized first")


def set_up(fs, opts):
    """Optimiser, scaler and sizes; the number of valid pixels, or None when there is none."""
    enc = fs.encoder
    require_ready(enc)
    fs._rand_coprime_stride = make_rand_coprime_stride(fs)
    if torch.cuda.is_available():
        torch.cuda.empty_cache()

    if opts.lr_hash is not None and opts.lr_hash != opts.lr:
        groups = enc._split_optimizer_params()
        if len(groups) != 2:
            raise ValueError(f"expected hash-grid and decoder parameters, got {len(groups)} "
                             "collections")
        hash_params, mlp_params = groups
        fs.optimizer = torch.optim.Adam([
            {"params": hash_params, "lr": opts.lr_hash, "name": "hash"},
            {"params": mlp_params, "lr": opts.lr, "name": "mlp"},
        ])
        print(f"Training Start: epochs={opts.epochs}, LR_hash={opts.lr_hash} / "
              f"LR_mlp={opts.lr} (Device: {enc.device})")
    else:
        fs.optimizer = torch.optim.Adam(enc.model.parameters(), lr=opts.lr)
        print(f"Training Start: epochs={opts.epochs}, LR={opts.lr} (Device: {enc.device})")
    fs.scaler = torch.cuda.amp.GradScaler(enabled=bool(enc.use_amp))
    fs.loss_not_finite = torch.zeros((), dtype=torch.bool, device=enc.device)
    return count_valid(fs, opts)


def count_valid(fs, opts):
    """Grid sizes into the fit state (and the S2_SR batch rounding into `opts`); the number of
    valid pixels, or None when there is none."""
    enc = fs.encoder
    frames = len(enc.meta_info["timestamps"])
    height = enc.meta_info["height"]
    width = enc.meta_info["width"]
    fs.total_pixels = frames * height * width
    fs.spatial_size = height * width
    if opts.loss_type == S2_SR and opts.batch_size % 4:
        opts.batch_size = opts.batch_size // 4 * 4
        print(f"Warning: Batch size adjusted to {opts.batch_size} for S2_SR mode.")

    if opts.force_zero_training or enc.streaming_source is not None:
        num_valid_pixels = fs.total_pixels
    else:
        mask = enc.cpu_mask.reshape(-1)
        total_len = mask.numel()
        print(f"Counting valid pixels in chunks (Total: {total_len})...")
        num_valid_pixels = 0
        for i in range(0, total_len, _COUNT_CHUNK):
            # NumPy's count: a tensor's sum of bools first widens them all to int64
            part = mask[i:min(i + _COUNT_CHUNK, total_len)].numpy()
            num_valid_pixels += int(np.count_nonzero(part))
    if num_valid_pixels == 0:
        print("Warning: No valid pixels found! Skipping training.")
        return None
    print(f"Total Pixels: {fs.total_pixels}")
    print(f"Valid Pixels: {num_valid_pixels} "
          f"(Ratio: {num_valid_pixels / fs.total_pixels:.2%})")
    return num_valid_pixels


# --- step budget, schedule, early stop --------------------------------------------------------

def step_budget(num_valid_pixels, batch_size, epochs, importance_sampling, imp_warmup_frac):
    pass_steps = max(1, math.ceil(num_valid_pixels / batch_size))
    if num_valid_pixels < _SMALL_DATA_PIXELS:
        minimum_steps = max(1, math.ceil(_SMALL_DATA_TARGET_STEPS / max(1, epochs)))
        passes_per_epoch = max(1, math.ceil(minimum_steps / pass_steps))
    else:
        passes_per_epoch = 1
    es_steps_per_epoch = pass_steps * passes_per_epoch
    steps = es_steps_per_epoch * epochs
    extra_frac = _env_float("KLVRKIT_IMPORTANCE_EXTRA_FRAC", "0.125")
    if not importance_sampling:
        extra_frac = 0.0
    if extra_frac < 0.0:
        raise ValueError("KLVRKIT_IMPORTANCE_EXTRA_FRAC must be non-negative")
    imp_warmup_steps = int(steps * float(imp_warmup_frac))
    importance_extra_steps = int(max(0, steps - imp_warmup_steps) * extra_frac)
    return SimpleNamespace(
        pass_steps_per_epoch=pass_steps, passes_per_epoch=passes_per_epoch,
        es_steps_per_epoch=es_steps_per_epoch, steps=steps, importance_extra_frac=extra_frac,
        imp_warmup_steps=imp_warmup_steps, importance_extra_steps=importance_extra_steps,
        optimizer_steps=steps + importance_extra_steps)


class EarlyStop:
    """Running state of the early stop on the smoothed epoch loss."""

    def __init__(self, device, opts):
        self.loss_sum = torch.zeros((), device=device)
        self.loss_count = 0
        self.ema = None
        self.best_loss = float("inf")
        self.patience_counter = 0
        self.stopped_at = None
        self._device = device
        self._patience = opts.early_stop_patience
        self._min_delta_rel = opts.early_stop_min_delta_rel
        self._warmup_epochs = opts.early_stop_warmup_epochs
        self._ema_alpha = opts.early_stop_ema_alpha

    def add(self, loss_main_t):
        self.loss_sum += loss_main_t
        self.loss_count += 1

    def close_epoch(self, epoch_idx):
        """Close one epoch; true when training must stop."""
        mean_loss = float((self.loss_sum / max(1, self.loss_count)).item())
        self.loss_sum = torch.zeros((), device=self._device)
        self.loss_count = 0
        if self.ema is None:
            self.ema = mean_loss
        else:
            self.ema = self._ema_alpha * mean_loss + (1.0 - self._ema_alpha) * self.ema
        if epoch_idx >= self._warmup_epochs:
            if self.ema < self.best_loss * (1.0 - self._min_delta_rel):
                self.best_loss = self.ema
                self.patience_counter = 0
            else:
                self.patience_counter += 1
                if self.patience_counter >= self._patience:
                    self.stopped_at = epoch_idx
                    return True
        elif self.ema < self.best_loss:
            self.best_loss = self.ema
        return False

    def stop_text(self, desc):
        return f"{desc}  [early stop @ epoch {self.stopped_at} ema={self.ema:.3e}]"


def plan_steps(fs, opts, num_valid_pixels):
    """The step budget, the early-stop state and the learning-rate schedule of one run."""
    plan = step_budget(num_valid_pixels, opts.batch_size, opts.epochs, opts.importance_sampling,
                       opts.imp_warmup_frac)
    print(f"Total Steps: {plan.steps} uniform + {plan.importance_extra_steps} importance "
          f"(Batch Size: {opts.batch_size}, {plan.passes_per_epoch} complete pass(es)/epoch)")
    es = EarlyStop(fs.encoder.device, opts)
    if opts.early_stop:
        print(f"Early stop ON: patience={opts.early_stop_patience} epochs, "
              f"min_delta_rel={opts.early_stop_min_delta_rel}, "
              f"ema_alpha={opts.early_stop_ema_alpha}, "
              f"warmup={opts.early_stop_warmup_epochs} epochs "
              f"(1 epoch = {plan.es_steps_per_epoch} steps).")
    if fs.optimizer is not None:  # an engine with its own optimiser schedules the rate itself
        fs.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(
            fs.optimizer, T_max=max(1, plan.optimizer_steps), eta_min=_ETA_MIN)
    return plan, es


def cosine_rate(lr, step, total_steps):
    """The rate of optimiser step `step` (from 0) under the cosine annealing of `plan_steps`:
    from `lr` down to its floor over `total_steps` steps."""
    t_max = max(1, total_steps)
    return _ETA_MIN + (lr - _ETA_MIN) * (1.0 + math.cos(math.pi * step / t_max)) / 2.0


# --- losses -----------------------------------------------------------------------------------

def band_power_weights(enc, force_zero_training):
    """Per-output weights that turn the squared error into a band-wise relative error in data
    units, and the mean of the raw weights they were divided by."""
    values = enc.cpu_values
    if values is None:
        raise ValueError("TCNN MSE_RRMSE requires materialized CPU training values")
    if enc.meta_info.get("use_log", False):
        raise ValueError("MSE_RRMSE is not supported together with use_log")
    output_dim = int(values.shape[1])
    data_range = enc.meta_info["data_range"]
    ranges = np.asarray(data_range, dtype=np.float64)
    if ranges.ndim != 2 or ranges.shape[1] != 2:
        ranges = np.array([[float(ranges[0]), float(ranges[1])]], dtype=np.float64)
    n_ranges = ranges.shape[0]
    if output_dim % n_ranges != 0:
        raise ValueError("MSE_RRMSE output dimension does not match band data ranges")
    repeats = output_dim // n_ranges
    output_min = torch.from_numpy(np.tile(ranges[:, 0], repeats))
    output_scale = torch.from_numpy(np.tile(ranges[:, 1] - ranges[:, 0], repeats))

    mask = None if force_zero_training else enc.cpu_mask.reshape(-1)
    power_sum = torch.zeros(output_dim, dtype=torch.float64)
    power_count = torch.zeros(output_dim, dtype=torch.float64)
    n_rows = values.shape[0]
    for s in range(0, n_rows, _POWER_CHUNK):
        e = min(s + _POWER_CHUNK, n_rows)
        chunk = values[s:e].double()
        if mask is not None:
            chunk = chunk[mask[s:e]]
        if chunk.numel() == 0:
            continue
        physical = chunk * output_scale + output_min
        # a NaN or infinite value would make every weight NaN through the mean
        finite = torch.isfinite(physical)
        power_sum += torch.where(finite, physical * physical, torch.zeros_like(physical)).sum(0)
        power_count += finite.sum(0)
    band_power = (power_sum / power_count.clamp_min(1.0)).clamp_min(0.0001)
    raw = output_scale * output_scale / band_power
    rrmse_scale = float(raw.mean())
    if not (math.isfinite(rrmse_scale) and rrmse_scale > 0.0):
        raise ValueError("MSE_RRMSE needs at least one band with a finite, non-zero data range; "
                         f"got data_range {data_range!r}")
    weights = raw / rrmse_scale
    print("TCNN loss: global band-wise relative MSE (power="
          f"{np.array2string(band_power.numpy(), precision=4)}, "
          f"weights={np.array2string(weights.numpy(), precision=3)})")
    return weights.to(torch.float32).to(enc.device), rrmse_scale


def _masked(preds, targets):
    """(p - t where t is finite else 0, finiteness of t, count of finite targets >= 1)."""
    finite = torch.isfinite(targets)
    diff = torch.where(finite, preds - targets, torch.zeros_like(targets))
    count = finite.sum().to(preds.dtype).clamp_min(1.0)
    return diff, finite, count


def make_losses(fs, loss_type):
    """The loss functions of one call into the fit state; the announcement of the chosen one."""

    class SAMLoss(nn.Module):
        """Mean spectral angle (radians) between predicted and target rows, over the channels
        whose target is finite; rows without one are left out."""

        def __init__(self):
            super().__init__()

        def forward(self, pred, target):
            finite = torch.isfinite(target)
            zeros = torch.zeros_like(target)
            p = torch.where(finite, pred, zeros)
            t = torch.where(finite, target, zeros)
            dot = (p * t).sum(dim=1)
            norm_pred = torch.linalg.vector_norm(p, dim=1)
            norm_target = torch.linalg.vector_norm(t, dim=1)
            cos_sim = (dot / (norm_pred * norm_target + 1e-8)).clamp(-0.9999999, 0.9999999)
            sam = torch.acos(cos_sim)
            rows = finite.any(dim=1).to(sam.dtype)
            return (sam * rows).sum() / rows.sum().clamp_min(1.0)

    def criterion_mse(preds, targets):
        return row_mse(preds, targets).mean()

    def relative(preds, targets, floors):
        diff, finite, count = _masked(preds, targets)
        scale = torch.where(finite, targets.abs(), torch.ones_like(targets))
        scale = torch.maximum(scale, floors) if torch.is_tensor(floors) else \
            scale.clamp_min(floors)
        return ((diff / scale) ** 2).sum() / count

    def loss_mse(preds, targets, step, coords=None):
        return fs.criterion_mse(preds, targets)

    def loss_rel(preds, targets, step, coords=None):
        return relative(preds, targets, 0.05)

    def loss_rel03(preds, targets, step, coords=None):
        return relative(preds, targets, 0.03)

    def loss_rel_b3_03(preds, targets, step, coords=None):
        k = targets.shape[1]
        floors = torch.full((k,), 0.05, device=targets.device, dtype=targets.dtype)
        if k > 2:
            floors[2] = 0.03
        return relative(preds, targets, floors)

    def loss_rrmse(preds, targets, step, coords=None):
        diff, _, count = _masked(preds, targets)
        return (diff * diff * fs.rrmse_loss_weights).sum() / count

    def loss_l1(preds, targets, step, coords=None):
        diff, _, count = _masked(preds, targets)
        return diff.abs().sum() / count

    def loss_mse_sam(preds, targets, step, coords=None):
        return fs.criterion_mse(preds, targets) + 0.01 * fs.criterion_sam(preds, targets)

    def loss_lai_fpar(preds, targets, step, coords=None):
        loss_lai = fs.criterion_mse(preds[:, 0:1], targets[:, 0:1])
        loss_fpar = fs.criterion_mse(preds[:, 1:2], targets[:, 1:2])
        return loss_lai + 5 * loss_fpar

    fs.SAMLoss = SAMLoss
    fs.criterion_mse = criterion_mse
    fs.criterion_sam = SAMLoss() if "SAM" in loss_type else None
    announcement, fs.compute_loss = {
        "MSE": ("Using MSE Loss.", loss_mse),
        "MSE_REL": ("Using relative MSE Loss.", loss_rel),
        "MSE_REL03": ("Using relative MSE Loss (min scale 0.03).", loss_rel03),
        "MSE_REL_B3_03": ("Using relative MSE Loss (B3 min scale 0.03, others 0.05).",
                          loss_rel_b3_03),
        "MSE_RRMSE": ("Using global band-wise RRMSE Loss.", loss_rrmse),
        "L1": ("Using L1 Loss.", loss_l1),
        "MSE_SAM": ("Using MSE_SAM Loss.", loss_mse_sam),
        "MSE_LAI_FPAR": ("Using MSE_LAI_FPAR Loss.", loss_lai_fpar),
        S2_SR: ("Using MSE Loss (S2_SR mode).", loss_mse),
    }[loss_type]
    print(announcement)


# --- training step and progress postfix -----------------------------------------------------

def make_train_step(fs):
    enc = fs.encoder

    def train_step(coords, targets, step):
        fs.optimizer.zero_grad()
        with torch.autocast(device_type="cuda", enabled=bool(enc.use_amp)):
            coords_f32 = coords.float()
            preds, offsets = enc.model(coords_f32)
            preds_f = preds.float()
            targets_f = targets.float()
            loss_main = fs.compute_loss(preds_f, targets_f, step, coords=coords_f32)
            loss_anchor = 0.0
            ref_t = enc.model.ref_t_for_deformation
            if ref_t >= 0.0:
                is_ref = torch.abs(coords_f32[:, -1] - ref_t) < _REF_T_EPS
                if is_ref.any():
                    diff, _, count = _masked(preds_f[is_ref], targets_f[is_ref])
                    loss_anchor = (diff * diff).sum() / count * 1.0
            loss_reg = 0.0
            if offsets is not None:
                loss_reg = (offsets ** 2).mean() * 1.0
            loss = (loss_main + loss_reg) + loss_anchor
        fs.scaler.scale(loss).backward()
        fs.scaler.step(fs.optimizer)
        fs.scaler.update()
        fs.scheduler.step()
        loss = loss.detach()
        fs.loss_not_finite.logical_or_(~torch.isfinite(loss))
        return loss, loss_main.detach()

    return train_step


def make_progress_postfix(fs):
    def progress_postfix(loss_total, loss_main, current_lr):
        main_value = float(loss_main.item())
        if fs.rrmse_scale is not None:
            rrmse = fs._math.sqrt(max(main_value * fs.rrmse_scale, 0.0)) * 100.0
            return {"loss": f"{main_value:.2e}", "rrmse": f"{rrmse:.2f}%"}
        return {"loss": f"{float(loss_total.item()):.2e}", "mse": f"{main_value:.2e}",
                "lr": f"{current_lr:.2e}"}
    return progress_postfix


# --- samplers ---------------------------------------------------------------------------------

def _coords_of(xyz, times, rows, spatial_size):
    frame = torch.div(rows, spatial_size, rounding_mode="floor")
    spatial = rows % spatial_size
    return torch.cat([xyz[spatial], times[frame].unsqueeze(1)], dim=-1)


def make_gpu_batch(fs):
    def gpu_batch(valid_indices):
        targets = fs.gpu_all_values[valid_indices]
        return _coords_of(fs.gpu_xyz_cache, fs.gpu_time_lut, valid_indices,
                          fs.spatial_size), targets
    return gpu_batch


def make_standard_sampler(fs):
    enc = fs.encoder

    def prepare_super_batch_standard(size):
        std = fs._std
        mask = enc.cpu_mask.reshape(-1)
        if std["pos"] is None and not std["fallback"]:
            try:
                pos = torch.nonzero(mask).squeeze(1)
                if fs.total_pixels < _INT32_ROWS:
                    pos = pos.to(torch.int32)
                std["pos"] = pos
                std["n"] = pos.numel()
                std["cur"] = std["n"]
            except (MemoryError, RuntimeError):
                std["fallback"] = True
        if std["fallback"]:
            draws = torch.randint(0, fs.total_pixels, (size,), dtype=torch.int64)
            rows = draws[mask[draws]]
            if rows.numel() == 0:
                return None, None
        else:
            n = std["n"]
            if n == 0:
                return None, None
            if std["cur"] >= n:
                std["cur"] = 0
                std["offset"] = int(torch.randint(0, n, (1,)).item())
                std["stride"] = fs._rand_coprime_stride(n)
            take = min(size, n - std["cur"])
            i = torch.arange(std["cur"], std["cur"] + take, dtype=torch.int64)
            sel = (std["offset"] + i * std["stride"]) % n
            rows = std["pos"][sel].to(torch.int64)
            std["cur"] += take
        targets = enc.cpu_values[rows]
        return _coords_of(enc.xyz_cache, fs.cpu_time_lut, rows, fs.spatial_size), targets

    return prepare_super_batch_standard


def make_pool_refresher(fs):
    enc = fs.encoder

    def _refresh_streaming_pool():
        src = enc.streaming_source
        k = getattr(enc, "_streaming_chunks_in_pool", 32)
        length = getattr(enc, "_streaming_chunk_size", 24)
        n = src.n_timesteps
        # the last chunk may be shorter: every frame belongs to a chunk
        n_chunks = max(1, -(-n // length))
        chosen = np.random.choice(n_chunks, size=min(k, n_chunks), replace=False)
        parts = [np.arange(c * length, min(c * length + length, n)) for c in chosen]
        time_indices = np.concatenate(parts).astype(np.int64)
        enc._streaming_pool_data = src.read_timesteps(time_indices)
        enc._streaming_pool_time_indices = time_indices
        enc._streaming_pool_uses = 0

    return _refresh_streaming_pool


def make_streaming_sampler(fs):
    enc = fs.encoder

    def prepare_super_batch_streaming(size):
        refresh_every = getattr(enc, "_streaming_pool_refresh_every", 16)
        pool = getattr(enc, "_streaming_pool_data", None)
        uses = getattr(enc, "_streaming_pool_uses", 0)
        if pool is None or uses >= refresh_every:
            fs._refresh_streaming_pool()
            pool = enc._streaming_pool_data
        time_indices = enc._streaming_pool_time_indices
        n_frames, height, width, _ = pool.shape
        pool_size = n_frames * height * width
        if pool_size == 0:
            return None, None
        n_draw = min(int(size), pool_size)
        flat = np.random.randint(0, pool_size, size=n_draw, dtype=np.int64)
        k, rem = np.divmod(flat, height * width)
        y, x = np.divmod(rem, width)
        targets = torch.from_numpy(np.ascontiguousarray(pool[k, y, x, :]))
        s = enc.xyz_cache[torch.from_numpy(y * width + x)]
        t = fs.cpu_time_lut[torch.from_numpy(time_indices[k])].unsqueeze(1)
        enc._streaming_pool_uses = getattr(enc, "_streaming_pool_uses", 0) + 1
        return torch.cat([s, t], dim=-1), targets

    return prepare_super_batch_streaming


def set_up_losses_and_samplers(fs, opts):
    """Loss, postfix, samplers and training step of one call (bound to the fit state)."""
    enc = fs.encoder
    fs.cpu_time_lut = enc.time_lut.detach().to("cpu", torch.float32, copy=True)
    fs.rrmse_loss_weights = None
    fs.rrmse_scale = None
    if opts.loss_type == "MSE_RRMSE":
        fs.rrmse_loss_weights, fs.rrmse_scale = band_power_weights(enc, opts.force_zero_training)
    make_losses(fs, opts.loss_type)
    progress_postfix = make_progress_postfix(fs)
    fs._std = {"pos": None, "n": 0, "cur": 0, "offset": 0, "stride": 1, "fallback": False}
    standard = make_standard_sampler(fs)
    fs._refresh_streaming_pool = make_pool_refresher(fs)
    streaming = make_streaming_sampler(fs)
    fs.sampler_func = standard if enc.streaming_source is None else streaming
    return SimpleNamespace(progress_postfix=progress_postfix,
                           prepare_super_batch_standard=standard,
                           prepare_super_batch_streaming=streaming,
                           train_step=make_train_step(fs))


# --- routing ----------------------------------------------------------------------------------

def route(fs, opts, num_valid_pixels):
    """True when the run streams super batches instead of keeping every table on the device."""
    enc = fs.encoder
    if enc.cpu_values is None:
        data_size_bytes = fs.total_pixels * enc.meta_info["n_bands"] * enc.bytes_per_pixel
    else:
        data_size_bytes = enc.cpu_values.numel() * enc.cpu_values.element_size()
    stream_gb = _env_float("KLVRKIT_STREAM_THRESHOLD_GB")
    if stream_gb is None:
        if torch.cuda.is_available():
            total_gb = torch.cuda.mem_get_info()[1] / _GB
            stream_gb = max(2.0, 0.5 * total_gb)
        else:
            stream_gb = 6.0
    use_streaming = data_size_bytes > stream_gb * _GB
    print(f"  [router] in-memory cutoff {stream_gb:.1f} GB  "
          f"(this chunk {data_size_bytes / _GB:.2f} GB)")
    if opts.loss_type == S2_SR:
        use_streaming = True
        print("Force Streaming Mode for S2_SR to ensure structured batch sampling.")
    if enc.streaming_source is not None:
        use_streaming = True
        print("Force Streaming Mode: zarr_streaming source detected.")
    if opts.importance_sampling and not use_streaming and torch.cuda.is_available():
        est_peak = data_size_bytes + fs.total_pixels + int(num_valid_pixels) * 16 + _GB
        free_b = torch.cuda.mem_get_info()[0]
        if est_peak > 0.9 * free_b:
            use_streaming = True
            print(f"  [importance] Full-GPU footprint ~{est_peak / _GB:.1f} GB > "
                  f"{0.9 * free_b / _GB:.1f} GB free -> routing to streaming "
                  "(per-pool importance, works at any size)")
    return use_streaming


# --- in-memory loop ---------------------------------------------------------------------------

def train_in_memory(fs, fns, plan, es, opts):
    """Train with every table resident on the device; true when the device ran out of memory
    and the run must go on streaming."""
    enc = fs.encoder
    device = enc.device
    batch_size = opts.batch_size
    print(f"[Mode: In-Memory] Loading all data to device ({device})...")
    pbar = None
    try:
        fs.gpu_all_values = enc.cpu_values.to(device)
        gpu_all_mask = enc.cpu_mask.reshape(-1).to(device)
        fs.gpu_xyz_cache = enc.xyz_cache.to(device)
        fs.gpu_time_lut = enc.time_lut

        use_perm = True
        valid_pos = None
        n_valid_idx = perm_cur = pass_offset = 0
        pass_stride = 1
        try:
            valid_pos = torch.nonzero(enc.cpu_mask.reshape(-1)).squeeze(1)
            if fs.total_pixels < _INT32_ROWS:
                valid_pos = valid_pos.to(torch.int32)
            n_valid_idx = valid_pos.numel()
            perm_cur = n_valid_idx
            index_mb = valid_pos.element_size() * n_valid_idx / _MIB
            print(f"  [sampling] without-replacement over {n_valid_idx} valid pixels "
                  f"(CPU index {index_mb:.0f} MB, strided, ~2 MB/step to device)")
        except MemoryError:
            use_perm = False
            valid_pos = None
            print("  [sampling] index array too large for RAM -> with-replacement random")

        imp_on = (bool(opts.importance_sampling) and plan.importance_extra_frac > 0.0
                  and use_perm and valid_pos is not None)
        imp_valid_pos_gpu = imp_weights = imp_cdf = None
        imp_refresh_steps = 1
        imp_active = False
        if imp_on:
            try:
                imp_valid_pos_gpu = valid_pos.to(device).long()
                imp_weights = torch.ones(n_valid_idx, dtype=torch.float32, device=device)
            except torch.cuda.OutOfMemoryError:
                imp_on = False
                imp_valid_pos_gpu = imp_weights = None
                print("  [importance] index/weights don't fit VRAM -> uniform sampling")
        if imp_on:
            imp_refresh_steps = max(1, int(plan.es_steps_per_epoch
                                           * float(opts.imp_refresh_epochs)))
            print(f"  [importance] ON: uniform warmup {plan.imp_warmup_steps} steps "
                  f"({opts.imp_warmup_frac:.0%}), then +{plan.importance_extra_frac:.1%} "
                  f"error^{opts.imp_alpha} correction steps; refresh every "
                  f"{imp_refresh_steps} uniform steps")

        if use_perm and n_valid_idx == 0 and plan.steps > 0:
            raise ValueError("no training row is valid in cpu_mask, although "
                             "force_zero_training counts every position as valid; prepare the "
                             "data with force_zero_training=True as well")
        gpu_batch = make_gpu_batch(fs)
        pbar = tqdm(total=plan.optimizer_steps, desc="Training (In-Memory)", disable=None)
        optimizer_step = 0
        importance_budget = 0.0
        for uniform_step in range(plan.steps):
            if use_perm:
                if perm_cur >= n_valid_idx:
                    perm_cur = 0
                    pass_offset = int(torch.randint(0, n_valid_idx, (1,)).item())
                    pass_stride = fs._rand_coprime_stride(n_valid_idx)
                take = min(batch_size, n_valid_idx - perm_cur)
                i_pass = torch.arange(perm_cur, perm_cur + take, dtype=torch.int64)
                sel = (pass_offset + i_pass * pass_stride) % n_valid_idx
                valid_indices = valid_pos[sel].to(device, non_blocking=True).long()
                perm_cur += take
            else:
                indices = torch.randint(0, fs.total_pixels, (batch_size,), device=device,
                                        dtype=torch.int64)
                valid_indices = indices[gpu_all_mask[indices]]
                if valid_indices.numel() == 0:
                    continue

            coords_input, batch_targets = gpu_batch(valid_indices)
            loss_total_t, loss_main_t = fns.train_step(coords_input, batch_targets,
                                                       optimizer_step)
            optimizer_step += 1
            pbar.update(1)
            if optimizer_step % _POSTFIX_EVERY == 0:
                current_lr = fs.optimizer.param_groups[0]["lr"]
                pbar.set_postfix(fns.progress_postfix(loss_total_t, loss_main_t, current_lr))
                _check_loss_finite(fs, optimizer_step)

            if opts.early_stop:
                es.add(loss_main_t)
                if (uniform_step + 1) % plan.es_steps_per_epoch == 0:
                    _check_loss_finite(fs, optimizer_step)
                    if es.close_epoch((uniform_step + 1) // plan.es_steps_per_epoch):
                        pbar.set_description(es.stop_text("Training (In-Memory)"))
                        break

            if imp_on and uniform_step >= plan.imp_warmup_steps:
                if (not imp_active
                        or (uniform_step - plan.imp_warmup_steps) % imp_refresh_steps == 0):
                    imp_weights = enc._importance_weights(
                        imp_valid_pos_gpu, fs.gpu_all_values, fs.gpu_xyz_cache,
                        fs.gpu_time_lut, fs.spatial_size, batch_size, float(opts.imp_alpha))
                    imp_cdf = torch.cumsum(imp_weights, dim=0)
                    imp_active = True
                importance_budget += plan.importance_extra_frac
                if importance_budget >= 1.0:
                    sel = draw_by_weight(imp_cdf, min(batch_size, n_valid_idx))
                    correction_coords, correction_targets = gpu_batch(imp_valid_pos_gpu[sel])
                    fns.train_step(correction_coords, correction_targets, optimizer_step)
                    optimizer_step += 1
                    importance_budget -= 1.0
                    pbar.update(1)
        pbar.close()
        _check_loss_finite(fs, optimizer_step)
    except torch.cuda.OutOfMemoryError:
        print("OOM in in-memory mode! Falling back to Streaming...")
        if pbar is not None:
            pbar.close()
        enc.model.train()  # a failed weight refresh leaves it in evaluation mode
        # nothing of the resident run is read by the streaming loop
        fs.gpu_all_values = fs.gpu_xyz_cache = fs.gpu_time_lut = None
        if torch.cuda.is_available():
            torch.cuda.empty_cache()
        return True
    return False


# --- threaded streaming loop -----------------------------------------------------------------

class _ProducerFailure:
    """The producer's last item: the error that ended it."""

    def __init__(self, error):
        self.error = error


def _put(fs, item):
    """Put unless the run ends first; false when it did."""
    while not fs.stop_event.is_set():
        try:
            fs.data_queue.put(item, timeout=_QUEUE_POLL_S)
            return True
        except queue.Full:
            continue
    return False


def make_producer(fs):
    def producer():
        empty_draws = 0
        try:
            while not fs.stop_event.is_set():
                coords, targets = fs.sampler_func(fs.super_batch_size)
                if coords is None:
                    empty_draws += 1
                    if empty_draws >= _MAX_EMPTY_DRAWS:
                        raise RuntimeError(f"the sampler drew no training rows in "
                                           f"{empty_draws} consecutive draws")
                    continue
                empty_draws = 0
                if not _put(fs, (coords, targets)):
                    return
        except Exception as exc:
            print(f"Producer Thread Error: {exc}")
            _put(fs, _ProducerFailure(exc))
    return producer


def _take(fs, thread):
    """The next super batch; the producer's error, or its silent end, is raised here."""
    while True:
        try:
            item = fs.data_queue.get(timeout=_QUEUE_POLL_S)
        except queue.Empty:
            if thread.is_alive():
                continue
            try:
                item = fs.data_queue.get_nowait()  # put just before it ended
            except queue.Empty:
                raise RuntimeError("the streaming producer thread ended without delivering a "
                                   "super batch") from None
        if isinstance(item, _ProducerFailure):
            raise item.error
        return item


def _drain(q):
    while not q.empty():
        try:
            q.get_nowait()
        except Exception:
            pass


def train_streaming(fs, fns, plan, es, opts):
    """Train on super batches that a producer thread prepares on the host."""
    enc = fs.encoder
    device = enc.device
    batch_size = opts.batch_size
    print("[Mode: Threaded Streaming] Double-Buffering Enabled.")
    fs.super_batch_size = max(50 * batch_size, _MIN_SUPER_BATCH) // 4 * 4
    print(f" -> Super Batch Size: {fs.super_batch_size}")
    extra_frac = plan.importance_extra_frac
    imp_stream = bool(opts.importance_sampling) and extra_frac > 0.0
    imp_alpha_f = float(opts.imp_alpha)
    if imp_stream:
        print(f"  [importance] ON (streaming, per-pool): uniform warmup {plan.imp_warmup_steps} "
              f"steps ({opts.imp_warmup_frac:.0%}), then error^{imp_alpha_f} correction within "
              f"each pool (+{extra_frac:.1%} steps)")

    fs.data_queue = queue.Queue(maxsize=_QUEUE_SIZE)
    fs.stop_event = threading.Event()
    thread = threading.Thread(target=make_producer(fs), name="klvr-fit-producer", daemon=True)
    thread.start()
    optimizer_step = 0
    importance_budget = 0.0
    uniform_step_count = 0
    pbar = tqdm(total=plan.optimizer_steps, desc="Training (Stream)", disable=None)
    try:
        while uniform_step_count < plan.steps:
            cpu_coords, cpu_targets = _take(fs, thread)
            gpu_coords_pool = cpu_coords.to(device, non_blocking=True)
            gpu_targets_pool = cpu_targets.to(device, non_blocking=True)
            pool_size = gpu_coords_pool.shape[0]
            inner_steps = max(math.ceil(pool_size / batch_size), 1)

            pool_cdf = None
            if imp_stream and uniform_step_count >= plan.imp_warmup_steps:
                with torch.no_grad():
                    perr = row_error_weights(
                        enc.model, enc.use_amp, pool_size, batch_size, device, imp_alpha_f,
                        lambda i, j: (gpu_coords_pool[i:j], gpu_targets_pool[i:j]))
                pool_cdf = torch.cumsum(perr, dim=0)

            for inner_step in range(inner_steps):
                if uniform_step_count >= plan.steps:
                    break
                start = inner_step * batch_size
                end = min(start + batch_size, pool_size)
                loss_total_t, loss_main_t = fns.train_step(
                    gpu_coords_pool[start:end], gpu_targets_pool[start:end], optimizer_step)
                optimizer_step += 1
                uniform_step_count += 1
                pbar.update(1)
                if optimizer_step % _POSTFIX_EVERY == 0:
                    current_lr = fs.optimizer.param_groups[0]["lr"]
                    pbar.set_postfix(fns.progress_postfix(loss_total_t, loss_main_t,
                                                          current_lr))
                if opts.early_stop:
                    es.add(loss_main_t)
                    if uniform_step_count % plan.es_steps_per_epoch == 0:
                        _check_loss_finite(fs, optimizer_step)
                        if es.close_epoch(uniform_step_count // plan.es_steps_per_epoch):
                            pbar.set_description(es.stop_text("Training (Stream)"))
                            uniform_step_count = plan.steps
                            break
                if pool_cdf is not None:
                    importance_budget += extra_frac
                    if importance_budget >= 1.0:
                        mini_idx = draw_by_weight(pool_cdf, min(batch_size, pool_size))
                        fns.train_step(gpu_coords_pool[mini_idx], gpu_targets_pool[mini_idx],
                                       optimizer_step)
                        optimizer_step += 1
                        importance_budget -= 1.0
                        pbar.update(1)
            del gpu_coords_pool, gpu_targets_pool, pool_cdf
            _check_loss_finite(fs, optimizer_step)
    finally:
        fs.stop_event.set()
        pbar.close()
        _drain(fs.data_queue)
        thread.join()


def finish(es, opts):
    if opts.early_stop and es.stopped_at is not None:
        print(f"Training Done (early stopped at epoch {es.stopped_at} of {opts.epochs}).")
    else:
        print("Training Done.")
    return True
