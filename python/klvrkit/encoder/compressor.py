"""The encoder front: `KLVRCompressor` for every training mode.

The native modes ("native_wgpu", the default, "native_cpu", "native_cuda") train with the
native engine's trainer from a resident pool of the prepared rows; "tcnn_cuda" (alias "tcnn")
is the single-model encoder of `klvrkit.encoder.fitforge` itself. Loading, preparation,
residuals, metrics and serialisation are the single-model encoder's; only the network, the
training run and the weights it exports differ.
"""

from __future__ import annotations

import inspect
import math
import numbers
import weakref

import numpy as np
import torch
from tqdm import tqdm

from klvrkit.encoder import fitforge
from klvrkit.models import layout

DEFAULT_MODE = "native_wgpu"
#: Native training modes and the engine device each asks for.
NATIVE_MODES = {"native_wgpu": "wgpu", "native_cpu": "cpu", "native_cuda": "cuda"}
TCNN_MODE = "tcnn_cuda"
#: Loss types the engine's weighted MSE expresses exactly; S2_SR trains with MSE.
NATIVE_LOSS_TYPES = ("MSE", "MSE_RRMSE", "MSE_LAI_FPAR", "S2_SR")

_DEVICE_NAMES = {"wgpu": "WebGPU", "cuda": "CUDA", "cpu": "CPU"}
# Pool indices are 32-bit in the engine.
_MAX_POOL_ROWS = 2 ** 32
_POSTFIX_EVERY = 50
# Rows per window of the residual pass.
_RESIDUAL_WINDOW_ROWS = 262144
# Requested devices whose fall-back to the CPU trainer this process has already reported.
_fallbacks_reported: set = set()
#: The seed of a native run unless `KLVRCompressor.seed` or its chunk says otherwise: a run is
#: reproducible.
DEFAULT_SEED = 0
_MAX_SEED = 2 ** 63
# Drawn with a chunk's place into the chunk's seed.
_CHUNK_SEED_ROOT = 0


def check_seed(seed):
    """`seed` as an integer of 0 to 2**63 - 1; `TypeError` or `ValueError` naming it."""
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an integer, got {type(seed).__name__} {seed!r}")
    if not 0 <= int(seed) < _MAX_SEED:
        raise ValueError(f"seed must be 0 to 2**63 - 1, got {seed!r}")
    return int(seed)


def _seed_streams(seed):
    """(weight seed, pass seed): two independent draws from one run seed."""
    words = np.random.SeedSequence(check_seed(seed)).generate_state(2, np.uint64)
    return int(words[0] >> np.uint64(1)), int(words[1] >> np.uint64(1))


def chunk_seed(chunk_name):
    """The seed of the chunk whose blob is named `chunk_name` ("t0000_y0001_x0002"), drawn from
    its place in the grid: each chunk its own, the same in every run; None for a name that
    names no chunk."""
    from klvrkit.format.blobcodec import decode_chunk_filename

    try:
        _, place = decode_chunk_filename(f"{chunk_name}.klvrc")
    except ValueError:
        return None
    words = np.random.SeedSequence([_CHUNK_SEED_ROOT, len(place), *place])
    return int(words.generate_state(1, np.uint64)[0] >> np.uint64(1))


def _mode_name(train_mode):
    mode = str(train_mode).lower() if train_mode else DEFAULT_MODE
    return TCNN_MODE if mode == "tcnn" else mode


class _NativeField:
    """The network of a native run, as the single-model encoder's passes call a network:
    evaluated through the engine trainer on (x, y, t) rows, its weights exported in the shared
    flat layout. The trainer is attached once the model configuration is complete."""

    def __init__(self, settings):
        block = (int(settings["block_size"][0]), int(settings["block_size"][1]))
        self.enable_deformation = bool(settings["enable_deformation"])
        self.ref_t_for_deformation = settings["ref_t_for_deformation"]
        self.config_params = layout.network_config_params(
            settings, block, int(settings["n_output_dims"]), bool(settings["disable_temporal"]),
            str(settings["temporal_mode"]))
        self.trainer = None

    def attach(self, model_config, device, seed):
        from klvrkit.encoder.learnbridge import NativeTrainer

        self.trainer = NativeTrainer(model_config, device=device)
        self.trainer.initialize_weights(seed)

    def __call__(self, coords):
        rows = np.ascontiguousarray(coords.detach().cpu().numpy(), dtype=np.float32)
        return torch.from_numpy(np.asarray(self.trainer.forward(rows))), None

    # The passes switch a torch network between modes; this one has none.
    def eval(self):
        return self

    def train(self, mode=True):
        return self

    def to(self, device):
        return self

    def export_weight_components(self):
        parts, names = self.trainer.export_weight_components()
        return [torch.from_numpy(p) for p in parts], names

    def load_weights_from_flat_buffer(self, buffer):
        self.trainer.load_weights(buffer.detach().cpu().float().numpy())

    def state_dict(self):
        return {"weights": torch.from_numpy(self.trainer.weights())}

    def load_state_dict(self, state):
        self.trainer.load_weights(state["weights"].numpy())


def _fallback_line(device, reason):
    """The one line that says why a GPU run trains on the CPU: this engine has no trainer for
    the device at all, or the device could not be used."""
    from klvrkit.encoder import learnbridge

    name = _DEVICE_NAMES[device]
    engine = learnbridge._engine()
    if engine is None or not hasattr(engine, learnbridge._ENGINE_CLASSES[device]):
        why = f"this klvrkit engine has no {name} training support"
    else:
        why = f"no usable {name} device ({reason})"
    return f"  [native] {why}, so the CPU trainer runs"


def _loss_weights(enc, loss_type, output_dim, force_zero_training):
    """Per-output weights under which the engine's mean weighted squared error equals the
    loss `loss_type` of the torch training step."""
    from klvrkit.encoder import _fitloop as loop

    if loss_type == "MSE_RRMSE":
        weights, _ = loop.band_power_weights(enc, force_zero_training)
        return weights.cpu().numpy()
    weights = np.ones(output_dim, dtype=np.float32)
    if loss_type == "MSE_LAI_FPAR":
        if output_dim < 2:
            raise ValueError(f"loss_type 'MSE_LAI_FPAR' needs two outputs (LAI, FPAR), the "
                             f"model has {output_dim}")
        # mean over outputs of w * e: LAI error plus five times the FPAR error, nothing else
        weights[:] = 0.0
        weights[0] = output_dim
        weights[1] = 5.0 * output_dim
    return weights


def _pool_source(enc):
    """(values, valid, sample count) of the rows a native run trains on: those `cpu_mask`
    marks, as host arrays the pool gathers from."""
    values = enc.cpu_values
    mask = enc.cpu_mask.reshape(-1)
    total = int(mask.numel())
    if total > _MAX_POOL_ROWS:
        raise ValueError(f"native training indexes at most {_MAX_POOL_ROWS} rows per chunk, "
                         f"this chunk has {total}; split it into smaller chunks")
    marked = int(np.count_nonzero(mask.numpy()))
    if marked == 0:
        raise ValueError("no training row is valid in cpu_mask, although force_zero_training "
                         "counts every position as valid; prepare the data with "
                         "force_zero_training=True as well")
    return values.reshape(total, -1).numpy(), mask.numpy(), marked


class KLVRCompressor(fitforge.KLVRCompressor):
    """The compressor of one chunk for any training mode (see the module docstring).

    A "tcnn_cuda" or "tcnn" mode gives the single-model encoder's `KLVRCompressor` itself. A
    native mode reports `train_backend` "native", keeps its tensors on the host (`device`
    "cpu") and trains on the engine device `native_device`; WebGPU and CUDA fall back to the
    CPU trainer when the engine has none, with the reason printed once per process and kept
    as `fallback_reason`. A native run's initial weights and its pass draws follow from
    `seed`; unset (None), from the chunk's place when `chunk_name` names a chunk as the tiled
    encoder names them (`chunk_seed`), else from `DEFAULT_SEED`. So the same data and settings
    train the same weights whatever the thread count.

    While the pool trains, the value rows are let go of (the pool holds them) and rebuilt
    after training; with `keep_rows_in_pool` set, the residual and metrics passes read them
    from the pool instead and `cpu_values` stays None (`rows_from_pool` rebuilds them). With
    `keep_source_values` the passes read neither: they compare with the values as loaded, and
    the rows are not rebuilt.
    """

    def __new__(cls, train_dtype="auto", global_start_date=None, global_end_date=None,
                train_mode=DEFAULT_MODE):
        if _mode_name(train_mode) == TCNN_MODE:
            return fitforge.KLVRCompressor(train_dtype, global_start_date, global_end_date,
                                           TCNN_MODE)
        return super().__new__(cls)

    def __init__(self, train_dtype="auto", global_start_date=None, global_end_date=None,
                 train_mode=DEFAULT_MODE):
        super().__init__(train_dtype, global_start_date, global_end_date, train_mode)
        self.native_device = NATIVE_MODES[self.train_mode]
        self.fallback_reason = None
        # the initial weights and every pass's draws follow from it, whatever the thread count
        self.seed = None

    def _run_seed(self):
        if self.seed is not None:
            return self.seed
        own = chunk_seed(self.chunk_name)
        return DEFAULT_SEED if own is None else own

    @staticmethod
    def _resolve_mode(train_mode):
        mode = _mode_name(train_mode)
        if mode not in NATIVE_MODES:
            raise ValueError(
                "train_mode must be one of " + ", ".join(repr(m) for m in NATIVE_MODES)
                + f", {TCNN_MODE!r} or 'tcnn'; got {train_mode!r}")
        return mode, "native", "cpu"

    # --- model ---------------------------------------------------------------------------
    def build_klvr_model(self, *args, **kwargs):
        """Build the model as the single-model encoder does, trained by the native engine; the
        prepared coordinates must be pixel coordinates (`norm_mode` 3)."""
        norm_mode = self.meta_info.get("norm_mode", 3)
        if norm_mode != 3:
            raise ValueError(f"native training needs pixel coordinates (norm_mode=3), the data "
                             f"were prepared with norm_mode={norm_mode!r}")
        super().build_klvr_model(*args, **kwargs)
        config = dict(self.config)
        config.update(self.model.config_params)
        # the profile check reads both; the engine has no deformation branch
        config.update(norm_mode=3, enable_deformation=self.model.enable_deformation)
        weight_seed, _ = _seed_streams(self._run_seed())
        try:
            self.model.attach(config, self.native_device, weight_seed)
        except BaseException:
            self.model = None  # no network without its trainer
            raise
        self._report_fallback(self.model.trainer)

    build_klvr_model.__signature__ = inspect.signature(fitforge.KLVRCompressor.build_klvr_model)

    def _make_network(self, **settings):
        return _NativeField(settings)

    def _report_fallback(self, trainer):
        self.fallback_reason = trainer.fallback_reason
        if trainer.fallback_reason is None or self.native_device in _fallbacks_reported:
            return
        _fallbacks_reported.add(self.native_device)
        print(_fallback_line(self.native_device, trainer.fallback_reason))

    # --- residuals -----------------------------------------------------------------------
    def compute_residuals(self, threshold=0.005, batch_size=_RESIDUAL_WINDOW_ROWS,
                          quantize="int8"):
        """The residual pass of the single-model encoder, over windows of a training batch's
        size: a window's temporaries would otherwise be the chunk's largest transient."""
        return super().compute_residuals(threshold=threshold, batch_size=batch_size,
                                         quantize=quantize)

    # --- training ------------------------------------------------------------------------
    def _run_fit(self, opts):
        """Train from a resident pool of the valid rows: the step budget, cosine rate, early
        stop and importance sampling of the torch run, one Adam rate for every weight."""
        from klvrkit.encoder import _fitloop as loop

        if opts.loss_type not in NATIVE_LOSS_TYPES:
            raise ValueError(f"loss_type {opts.loss_type!r} cannot be trained by the native "
                             f"engine; use one of {', '.join(NATIVE_LOSS_TYPES)}")
        loop.require_ready(self)
        if self.streaming_source is not None:
            raise NotImplementedError(
                "native training needs the prepared rows in memory; a streamed source trains "
                f"with train_mode={TCNN_MODE!r}")
        trainer = self.model.trainer
        if opts.lr_hash is not None and float(opts.lr_hash) != float(opts.lr):
            print("Native mode: using one Adam learning rate (lr_hash ignored).")
        print(f"Training Start: epochs={opts.epochs}, LR={opts.lr} "
              f"(Native: {trainer.adapter_name})")
        fs = loop.FitState(self)
        fs.loss_not_finite = False
        n_valid = loop.count_valid(fs, opts)
        if n_valid is None:
            return False
        plan, early = loop.plan_steps(fs, opts, n_valid)
        trainer.set_loss_weights(_loss_weights(self, opts.loss_type, trainer.output_dim,
                                               opts.force_zero_training))
        trainer.load_weights(trainer.weights())  # a fresh Adam state, as a new optimiser has
        trainer.clear_training_pools()
        values, valid, n_pool = _pool_source(self)
        trainer.append_masked_training_pool(values, valid, self.time_lut.detach().cpu().numpy(),
                                            fs.spatial_size, int(self.meta_info["width"]))
        del values, valid
        released = self._release_rows(trainer)
        draws = torch.Generator().manual_seed(_seed_streams(self._run_seed())[1])
        stride_of = loop.make_rand_coprime_stride(fs, generator=draws)
        pooled = False
        # the passes after training compare with the source's values and never read the rows
        unread = released is not None and getattr(self, "source_values", None) is not None
        try:
            self._pool_steps(trainer, fs, plan, early, opts, n_pool, stride_of, draws)
            # the passes after training can read the rows from the pool: rebuilding them beside
            # it and the trainer's step buffers would be the chunk's largest peak
            pooled = (released is not None and not unread
                      and bool(getattr(self, "keep_rows_in_pool", False))
                      and released[0]() is None)
        finally:
            try:
                if released is not None and not pooled and not unread:
                    self._restore_rows(trainer, released)
            finally:
                if pooled:
                    self._pooled_rows = released
                else:
                    trainer.clear_training_pools()
        return loop.finish(early, opts)

    def rows_from_pool(self):
        """Rebuild `cpu_values` from the pool that kept them after training (see
        `keep_rows_in_pool`) and let the pool go; nothing to do when the rows are there."""
        released = getattr(self, "_pooled_rows", None)
        if released is None:
            return
        trainer = self.model.trainer
        self._restore_rows(trainer, released)
        self._pooled_rows = None
        trainer.clear_training_pools()

    def _release_rows(self, trainer):
        """Let go of the value rows while the pool, which holds every row that is not zero,
        trains: the chunk's values are then held once. Returns what `_restore_rows` needs, or
        None when the rows stay (the engine cannot write them back, or some rows outside the
        pool may hold values)."""
        values = self.cpu_values
        if (getattr(trainer, "write_training_pool_rows", None) is None
                or not torch.is_tensor(values) or values.device.type != "cpu"
                or values.dtype not in (torch.float16, torch.float32)
                or values.dim() != 2 or not values.is_contiguous()):
            return None
        zeroed = getattr(self, "_zeroed_rows", None)
        if zeroed is None or zeroed() is not values:
            # only the rows preparation made are zero outside the pool; others may not be
            return None
        held = weakref.ref(values)
        shape, dtype = tuple(values.shape), values.dtype
        self.cpu_values = None
        del values
        return held, shape, dtype

    def _restore_rows(self, trainer, released):
        """The value rows back after training: the same tensor when something else kept it
        alive, else rebuilt from the pool (zeros outside it, as preparation left them)."""
        held, shape, dtype = released
        values = held()
        if values is None:
            values = torch.zeros(shape, dtype=dtype)
            trainer.write_training_pool_rows(values.numpy())
        self.cpu_values = values
        self._zeroed_rows = weakref.ref(values)

    def _pool_steps(self, trainer, fs, plan, early, opts, n_pool, stride_of, draws):
        """The step loop: uniform passes without replacement (a random offset and coprime
        stride per pass) and, after the warm-up, importance-drawn correction steps."""
        from klvrkit.encoder import _fitloop as loop

        batch = opts.batch_size
        imp_on = bool(opts.importance_sampling) and plan.importance_extra_frac > 0.0
        refresh_steps = max(1, int(plan.es_steps_per_epoch * float(opts.imp_refresh_epochs)))
        if imp_on:
            trainer.set_training_pool_importance_alpha(float(opts.imp_alpha))
            print(f"  [importance] ON: uniform warmup {plan.imp_warmup_steps} steps "
                  f"({opts.imp_warmup_frac:.0%}), then +{plan.importance_extra_frac:.1%} "
                  f"error^{opts.imp_alpha} correction steps; refresh every {refresh_steps} "
                  "uniform steps")
        desc = f"Training (Native {trainer.adapter_name})"
        pbar = tqdm(total=plan.optimizer_steps, desc=desc, unit="step", disable=None)
        step = 0
        cur, offset, stride = n_pool, 0, 1
        imp_active, imp_budget = False, 0.0

        def update(loss):
            nonlocal step
            step += 1
            if not math.isfinite(loss):  # the loss is on the host: stop at once
                fs.loss_not_finite = True
                loop._check_loss_finite(fs, step)
            pbar.update(1)
            if step % _POSTFIX_EVERY == 0:
                pbar.set_postfix(loss=f"{loss:.2e}", refresh=False)

        try:
            for uniform_step in range(plan.steps):
                if cur >= n_pool:
                    cur = 0
                    offset = int(torch.randint(0, n_pool, (1,), generator=draws).item())
                    stride = stride_of(n_pool)
                take = min(batch, n_pool - cur)
                lr = loop.cosine_rate(opts.lr, step, plan.optimizer_steps)
                loss = trainer.train_step_from_pool_range((offset + cur * stride) % n_pool,
                                                          stride, take, lr)
                cur += take
                update(loss)
                if opts.early_stop:
                    early.add(loss)
                    if (uniform_step + 1) % plan.es_steps_per_epoch == 0:
                        if early.close_epoch((uniform_step + 1) // plan.es_steps_per_epoch):
                            pbar.set_description(early.stop_text(desc))
                            break
                if imp_on and uniform_step >= plan.imp_warmup_steps:
                    if not imp_active or (uniform_step - plan.imp_warmup_steps) % refresh_steps == 0:
                        trainer.refresh_training_pool_cdf()
                        imp_active = True
                    imp_budget += plan.importance_extra_frac
                    if imp_budget >= 1.0:
                        lr = loop.cosine_rate(opts.lr, step, plan.optimizer_steps)
                        update(trainer.train_step_from_pool(min(batch, n_pool), lr, True))
                        imp_budget -= 1.0
            if step:
                pbar.set_postfix(loss=f"{loss:.2e}", refresh=False)
        finally:
            pbar.close()
