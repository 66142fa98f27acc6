"""NativeTrainer adapter: device choice and fall-back, conversions, pools, profiling and export
(fake engines), then the real CPU engine: gradients, convergence, pools and input checks."""

import json

import numpy as np
import pytest
import torch

from klvrkit import _native
from klvrkit.encoder import learnbridge
from klvrkit.encoder.learnbridge import NativeTrainer
from klvrkit.models.Plainloom import Plainloom, _flatten_mlp_to_tcnn
from klvrkit.reader.inferbridge import NativeCapabilityError

CONFIG = {
    "n_output_dims": 2,
    "xy_n_levels": 2,
    "xy_features_per_level": 2,
    "xy_hash_size": 6,
    "xy_base_resolution": 4,
    "xy_per_level_scale": 1.5,
    "t_n_levels": 2,
    "t_features_per_level": 2,
    "t_hash_size": 6,
    "t_base_resolution": 2,
    "t_per_level_scale": 1.5,
    "spatial_scale": 1.0,
    "decoder_hidden": 16,
    "n_hidden_layers": 1,
}


# -- fake engines ---------------------------------------------------------------------------------


class FakeTrainer:
    """A CPU engine trainer that records its calls."""

    fail_init = None
    missing = ()

    def __init__(self, config_json):
        if self.fail_init is not None:
            raise self.fail_init
        self.config = json.loads(config_json)
        self.output_dim = 2
        self.weight_count = 8
        self.step = 0
        self._weights = np.zeros(8, np.float32)
        self.calls = []
        self.loss_weights = None

    def weights(self):
        return self._weights.copy()

    def load_weights(self, values):
        self.calls.append(("load_weights", values))
        self._weights = np.array(values, np.float32).reshape(-1)
        return values.size

    def initialize_weights(self, seed):
        self.calls.append(("initialize_weights", seed))
        return 8

    def set_loss_weights(self, values):
        self.loss_weights = values.copy()
        return values.size

    def train_step(self, coords, targets, lr):
        self.calls.append(("train_step", coords, targets, lr))
        self.step += 1
        return 0.25

    def forward(self, coords):
        return np.full((coords.shape[0], 2), 3.0, np.float32)

    def __getattr__(self, name):
        # Every other engine operation answers with a record of its arguments.
        if name.startswith("_") or name in type(self).missing:
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name,) + args)
            return getattr(type(self), "answers", {}).get(name, 7)

        return call


class FakeGpuTrainer(FakeTrainer):
    adapter_name = "Fake GPU"
    fail_ops = ()

    def _maybe_fail(self, name):
        if name in self.fail_ops:
            raise RuntimeError(f"{name} lost the device")

    def train_step(self, coords, targets, lr):
        self._maybe_fail("train_step")
        return super().train_step(coords, targets, lr)

    def forward(self, coords):
        self._maybe_fail("forward")
        return np.full((coords.shape[0], 2), 5.0, np.float32)

    def weights(self):
        self._maybe_fail("weights")
        return np.arange(8, dtype=np.float32)


class FakeEngine:
    def __init__(self, **classes):
        for name, cls in classes.items():
            setattr(self, name, cls)


def make_classes(cpu=None, gpu=None, **gpu_attrs):
    cpu_cls = type("CpuTrainer", (cpu or FakeTrainer,), {})
    gpu_cls = type("GpuTrainer", (gpu or FakeGpuTrainer,), dict(gpu_attrs))
    return cpu_cls, gpu_cls


@pytest.fixture
def engine(monkeypatch):
    """Installs a fake engine with CPU, WGPU and CUDA trainers; returns it for tweaking."""
    cpu_cls, gpu_cls = make_classes()
    fake = FakeEngine(NativeTrainer=cpu_cls, NativeWgpuTrainer=gpu_cls, NativeCudaTrainer=gpu_cls)
    monkeypatch.setattr(learnbridge, "_native", fake)
    return fake


# -- construction and fall-back -------------------------------------------------------------------


@pytest.mark.parametrize("device", ["gpu", "WGPU", " cpu", "cpu "])
def test_unknown_device_is_refused_before_any_engine_lookup(monkeypatch, device):
    monkeypatch.setattr(learnbridge, "_native", None)
    with pytest.raises(ValueError, match="native training device must be 'cpu', 'wgpu', or 'cuda'"):
        NativeTrainer(CONFIG, device)


@pytest.mark.parametrize(
    "config, device, error, name",
    [([("a", 1)], "cpu", TypeError, "model_config"), ({1: 2}, "cpu", TypeError, "model_config"),
     (CONFIG, 3, TypeError, "device")],
)
def test_argument_types(engine, config, device, error, name):
    with pytest.raises(error, match=name):
        NativeTrainer(config, device)


def test_profile_check_runs_before_device_check(engine):
    with pytest.raises(NativeCapabilityError, match="deformation network"):
        NativeTrainer({**CONFIG, "enable_deformation": True}, "gpu")


@pytest.mark.parametrize("device", ["cpu", "wgpu", "cuda"])
def test_without_engine_every_device_names_cpu(monkeypatch, device):
    monkeypatch.setattr(learnbridge, "_native", None)
    with pytest.raises(RuntimeError, match=r"^NativeTrainer device='cpu' requires a klvrkit wheel"):
        NativeTrainer(CONFIG, device)


def test_missing_gpu_class_falls_back_at_construction(monkeypatch):
    monkeypatch.setattr(learnbridge, "_native", FakeEngine(NativeTrainer=FakeTrainer))
    trainer = NativeTrainer(CONFIG, "wgpu")
    assert (trainer.device, trainer.requested_device) == ("cpu", "wgpu")
    assert trainer.fallback_reason == (
        "NativeTrainer device='wgpu' requires a klvrkit wheel with matching built-in training support"
    )
    assert trainer.adapter_name == "CPU"
    assert trainer._fallback_to_cpu(RuntimeError("x")) is False


def test_cpu_construction_error_propagates(engine):
    engine.NativeTrainer.fail_init = OSError("no memory")
    with pytest.raises(OSError, match="no memory"):
        NativeTrainer(CONFIG, "cpu")


def test_config_is_copied_at_construction(engine):
    config = dict(CONFIG)
    trainer = NativeTrainer(config, "wgpu")
    config["decoder_hidden"] = 999
    engine.NativeWgpuTrainer.fail_ops = ("train_step",)
    trainer.train_step(np.zeros((1, 3)), np.zeros((1, 2)), 0.1)
    assert trainer.device == "cpu"
    assert trainer._trainer.config["decoder_hidden"] == 16


@pytest.mark.parametrize(
    "device, op",
    [("wgpu", "train_step"), ("cuda", "train_step"), ("wgpu", "forward"), ("cuda", "forward"),
     ("wgpu", "streaming")],
)
def test_runtime_fallback_carries_weights_and_loss_weights(engine, device, op):
    trainer = NativeTrainer(CONFIG, device)
    trainer.set_loss_weights([1.0, 3.0])
    trainer._inference_decoder = object()
    engine.NativeWgpuTrainer.fail_ops = ("train_step", "forward", "train_step_streaming")
    engine.NativeWgpuTrainer.train_step_streaming = lambda self, *a: self._maybe_fail(
        "train_step_streaming")
    coords, targets = np.zeros((4, 3), np.float32), np.zeros((4, 2), np.float32)
    if op == "train_step":
        assert trainer.train_step(coords, targets, 0.1) == 0.25
    elif op == "forward":
        assert np.all(trainer.forward(coords) == 3.0)
    else:
        assert trainer.train_step_streaming(coords, targets, 0.1, read_loss=False) == 0.25
        # Once on the CPU, streaming is a plain synchronous step.
        assert trainer.train_step_streaming(coords, targets, 0.1) == 0.25
        assert trainer._trainer.calls[-1][0] == "train_step"
    assert (trainer.device, trainer.requested_device) == ("cpu", device)
    assert trainer.fallback_reason.startswith("runtime WGPU failure: ")
    assert np.array_equal(trainer.weights(), np.arange(8, dtype=np.float32))
    assert np.array_equal(trainer._trainer.loss_weights, [1.0, 3.0])
    assert trainer._inference_decoder is None
    # A second failure after the switch is not caught again.
    assert trainer._fallback_to_cpu(RuntimeError("again")) is False


def test_fallback_declines_when_weights_are_unreadable(engine):
    trainer = NativeTrainer(CONFIG, "wgpu")
    engine.NativeWgpuTrainer.fail_ops = ("train_step", "weights")
    before = trainer._trainer
    with pytest.raises(RuntimeError, match="train_step lost the device"):
        trainer.train_step(np.zeros((1, 3)), np.zeros((1, 2)), 0.1)
    assert (trainer.device, trainer._trainer, trainer.fallback_reason) == ("wgpu", before, None)


def test_fallback_refuses_non_exceptions(engine):
    with pytest.raises(TypeError, match="error"):
        NativeTrainer(CONFIG, "wgpu")._fallback_to_cpu("boom")


def test_status_properties_defaults_and_pass_through(engine):
    trainer = NativeTrainer(CONFIG, "cpu")
    # The fake answers every unknown name, so use a plain object without any status attribute.
    trainer._trainer = type("Bare", (), {"step": 3.9})()
    assert (trainer.weight_buffer_count, trainer.storage_limit_bytes, trainer.fused_mlp_min_batch) == (1, 0, 0)
    assert (trainer.cooperative_matrix_enabled, trainer.fused_mlp_enabled) == (False, False)
    assert (trainer.resident_training_pool_count, trainer.resident_training_pool_total) == (0, 0)
    assert trainer.step == 3
    trainer._trainer.resident_training_pool_count = 2.7
    trainer._trainer.fused_mlp_enabled = 1
    assert trainer.resident_training_pool_count == 2 and trainer.fused_mlp_enabled is True


def test_adapter_name_by_device(engine):
    assert NativeTrainer(CONFIG, "cuda").adapter_name == "Fake GPU"
    engine.NativeTrainer.adapter_name = "engine name"
    assert NativeTrainer(CONFIG, "cpu").adapter_name == "CPU"


# -- weights, losses, evaluation ------------------------------------------------------------------


def test_weight_calls_convert_and_drop_the_decoder(engine):
    trainer = NativeTrainer(CONFIG, "cpu")
    trainer._inference_decoder = object()
    assert trainer.initialize_weights() == 8 and trainer._trainer.calls[-1] == ("initialize_weights", 42)
    trainer.initialize_weights(7.9)
    assert trainer._trainer.calls[-1] == ("initialize_weights", 7)
    with pytest.raises(TypeError, match="seed"):
        trainer.initialize_weights("7")
    trainer._inference_decoder = object()
    trainer.load_weights(np.arange(8, dtype=np.float64).reshape(2, 4))
    passed = trainer._trainer.calls[-1][1]
    assert passed.shape == (2, 4) and passed.dtype == np.float32 and trainer._inference_decoder is None
    copy = trainer.weights()
    copy[0] = 100
    assert trainer.weights()[0] == 0


def test_forward_builds_one_decoder_until_weights_change(engine):
    built = []

    class Decoder:
        def __init__(self, config_json):
            built.append(self)

        def load_weights(self, weights):
            self.weights = weights

        def forward(self, coords):
            return np.tile(self.weights[:2], (coords.shape[0], 1))

    class NoForward(FakeTrainer):
        missing = ("forward",)
        forward = property(lambda self: self.__getattr__("forward"))

    engine.NativeTrainer = NoForward
    engine.NativeDecoder = Decoder
    trainer = NativeTrainer(CONFIG, "cpu")
    trainer.forward(np.zeros((2, 3)))
    trainer.forward(np.zeros((2, 3)))
    assert len(built) == 1
    trainer.load_weights(np.full(8, 2.0))
    assert np.all(trainer.forward(np.zeros((3, 3))) == 2.0) and len(built) == 2


@pytest.mark.parametrize("shape", [(2,), (1, 2), (2, 1)])
def test_set_loss_weights_accepts_any_shape_of_output_dim(engine, shape):
    trainer = NativeTrainer(CONFIG, "cpu")
    assert trainer.set_loss_weights(np.ones(shape)) == 2


def test_set_loss_weights_errors(engine):
    trainer = NativeTrainer(CONFIG, "cpu")
    with pytest.raises(ValueError, match="^loss weights have 3 values, expected 2$"):
        trainer.set_loss_weights([1, 2, 3])
    trainer._trainer = type("Old", (), {})()
    assert trainer.set_loss_weights([1.0, 1.0]) == 2
    with pytest.raises(RuntimeError, match="weighted Native loss requires a rebuilt"):
        trainer.set_loss_weights([2.0, 2.0])


# -- pools and pool steps -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "targets, dtype, words, f16",
    [([1.0, 2.0, 0.5], "float16", [0x40003C00, 0x00003800], True),
     ([1.0, 2.0, 0.5], "float32", [0x3F800000, 0x40000000, 0x3F000000], False),
     ([[1.0, 2.0], [0.5, 1.0]], "float16", [0x40003C00, 0x3C003800], True),
     ([], "float16", [], True)],
)
def test_indexed_pool_target_words(engine, targets, dtype, words, f16):
    trainer = NativeTrainer(CONFIG, "cpu")
    assert trainer.append_indexed_training_pool([0, 1], targets, [0.0], 64.9, 8, dtype) == 7
    name, indices, got, got_f16, times, spatial, width = trainer._trainer.calls[-1]
    assert name == "append_indexed_training_pool"
    assert got.dtype == np.uint32 and got.tolist() == words and got_f16 is f16
    assert indices.dtype == np.uint32 and times.dtype == np.float32 and (spatial, width) == (64, 8)


@pytest.mark.parametrize("dtype", ["FLOAT16", "f16", "half", "float64", "float16 "])
def test_indexed_pool_refuses_unknown_target_dtype(engine, dtype):
    with pytest.raises(ValueError, match="target_dtype must be 'float16' or 'float32'"):
        NativeTrainer(CONFIG, "cpu").append_indexed_training_pool([0], [1.0], [0.0], 4, 2, dtype)


def test_pool_operations_forward_to_the_engine(engine):
    trainer = NativeTrainer(CONFIG, "cpu")
    with pytest.raises(RuntimeError, match="resident training pools require device='wgpu'"):
        trainer.upload_training_pool(np.zeros((1, 3)), np.zeros((1, 2)))
    with pytest.raises(TypeError, match="spatial_size"):
        trainer.append_indexed_training_pool([0], [1.0], [0.0], "64", 2, "float16")
    trainer._inference_decoder = decoder = object()
    assert trainer.select_training_pool(1.9) == 7
    trainer.set_training_pool_importance_alpha(1)
    assert trainer._trainer.calls[-2:] == [("select_training_pool", 1),
                                           ("set_training_pool_importance_alpha", 1.0)]
    assert trainer._inference_decoder is decoder
    trainer._trainer = type("Bare", (), {})()
    assert trainer.clear_training_pools() is None


@pytest.mark.parametrize(
    "op, args, engine_args",
    [("train_step_from_pool", (512.9, 1), (512, 1.0, False)),
     ("train_step_from_pool", (8, 0.1, 1), (8, 0.1, True)),
     ("train_step_from_pool_async", (8, 0.1), (8, 0.1, False)),
     ("train_step_from_pool_range", (0, 7, 1024, 0.01), (0, 7, 1024, 0.01)),
     ("train_step_from_pool_range_async", (0, 7, 1024, 0.01), (0, 7, 1024, 0.01))],
)
def test_pool_steps_convert_and_drop_the_decoder(engine, op, args, engine_args):
    trainer = NativeTrainer(CONFIG, "cpu")
    trainer._inference_decoder = object()
    result = getattr(trainer, op)(*args)
    assert trainer._trainer.calls[-1] == (op,) + engine_args
    assert trainer._inference_decoder is None
    assert result is None if op.endswith("_async") else (result == 7.0 and type(result) is float)


@pytest.mark.parametrize(
    "device, engine_op, call",
    [("cpu", "train_step_from_pool", lambda t: t.train_step_from_pool(8, 0.1)),
     ("cuda", "train_step_streaming_f16",
      lambda t: t.train_step_streaming(np.zeros((1, 3)), np.zeros((1, 2)), 0.1))],
)
def test_failing_step_without_fallback_propagates_and_keeps_the_decoder(engine, device, engine_op, call):
    trainer = NativeTrainer(CONFIG, device)
    trainer._inference_decoder = decoder = object()

    def fail(*args):
        raise RuntimeError("device died")

    setattr(trainer._trainer, engine_op, fail)
    with pytest.raises(RuntimeError, match="device died"):
        call(trainer)
    assert trainer.device == device and trainer._inference_decoder is decoder


def test_pool_step_refuses_a_non_number(engine):
    with pytest.raises(TypeError, match="batch_size"):
        NativeTrainer(CONFIG, "cpu").train_step_from_pool("8", 0.1)


# -- streaming steps ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, streams", [(None, True), ("0", False), (" 0", True), ("false", True), ("", True)]
)
def test_wgpu_streaming_switch(engine, monkeypatch, value, streams):
    if value is None:
        monkeypatch.delenv("KLVRKIT_WGPU_STREAM_ASYNC", raising=False)
    else:
        monkeypatch.setenv("KLVRKIT_WGPU_STREAM_ASYNC", value)
    engine.NativeWgpuTrainer.answers = {"train_step_streaming": None}
    trainer = NativeTrainer(CONFIG, "wgpu")
    trainer._inference_decoder = object()
    result = trainer.train_step_streaming(np.zeros((2, 3)), np.zeros((2, 2)), 1, read_loss=0)
    assert trainer._trainer.calls[-1][0] == ("train_step_streaming" if streams else "train_step")
    assert result == (None if streams else 0.25)
    assert trainer._inference_decoder is None


@pytest.mark.parametrize(
    "value, compact",
    [(None, True), ("float16", True), ("", True), ("fp16", True), (" F32 ", False),
     ("Float32", False), ("OFF", False), ("0", False)],
)
def test_cuda_streaming_target_dtype(engine, monkeypatch, value, compact):
    if value is None:
        monkeypatch.delenv("KLVRKIT_CUDA_STREAM_TARGET_DTYPE", raising=False)
    else:
        monkeypatch.setenv("KLVRKIT_CUDA_STREAM_TARGET_DTYPE", value)
    trainer = NativeTrainer(CONFIG, "cuda")
    loss = trainer.train_step_streaming(np.zeros((1, 3)), [[1.0, 2.0]], 0.1, read_loss=True)
    call = trainer._trainer.calls[-1]
    assert loss == 7.0
    if compact:
        assert call[0] == "train_step_streaming_f16" and call[2].tolist() == [0x40003C00]
    else:
        assert call[0] == "train_step_streaming" and call[2].dtype == np.float32


@pytest.mark.parametrize(
    "missing, engine_op",
    [((), "train_step_streaming_f16"),
     (("train_step_streaming_f16",), "train_step_streaming"),
     (("train_step_streaming",), "train_step"),
     (("train_step_streaming", "train_step_streaming_f16"), "train_step")],
)
def test_cuda_streaming_uses_what_the_engine_offers(engine, monkeypatch, missing, engine_op):
    monkeypatch.delenv("KLVRKIT_CUDA_STREAM_TARGET_DTYPE", raising=False)
    engine.NativeCudaTrainer = type("Cuda", (FakeGpuTrainer,), {"missing": missing})
    trainer = NativeTrainer(CONFIG, "cuda")
    loss = trainer.train_step_streaming(np.zeros((1, 3)), [[1.0, 2.0]], 0.1)
    call = trainer._trainer.calls[-1]
    assert call[0] == engine_op
    if engine_op == "train_step_streaming":
        assert call[2].dtype == np.float32 and call[2].tolist() == [[1.0, 2.0]]
    # The plain path is synchronous and always reads the loss.
    assert loss == (0.25 if engine_op == "train_step" else 7.0)


def test_cpu_streaming_returns_the_loss(engine):
    trainer = NativeTrainer(CONFIG, "cpu")
    assert trainer.train_step_streaming(np.zeros((1, 3)), np.zeros((1, 2)), 0.1) == 0.25


# -- profiling ------------------------------------------------------------------------------------

PROFILE = [0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]


def test_profile_from_pool_keys_total_and_decoder(engine):
    engine.NativeTrainer.answers = {"profile_train_step_from_pool": PROFILE}
    trainer = NativeTrainer(CONFIG, "cpu")
    trainer._inference_decoder = object()
    profile = trainer.profile_train_step_from_pool(256.9, 0.01)
    assert trainer._trainer.calls[-1] == ("profile_train_step_from_pool", 256, 0.01, False)
    assert profile["gpu_total_ms"] == 22.0 and profile["loss"] == 0.5
    assert list(profile)[-2:] == ["host_total_ms", "gpu_total_ms"]
    # The profiled update changed the weights, so the cached decoder must go.
    assert trainer._inference_decoder is None


@pytest.mark.parametrize("count", [13, 11, 9])
def test_profile_value_counts(engine, count):
    values = (PROFILE + [12.0])[:count]
    engine.NativeWgpuTrainer.answers = {"profile_train_step": values,
                                        "profile_train_step_from_pool": values}
    trainer = NativeTrainer(CONFIG, "wgpu")
    with pytest.raises(ValueError, match=f"returned {count} values"):
        trainer.profile_train_step(np.zeros((1, 3)), np.zeros((1, 2)), 0.1)
    if count == 9:
        with pytest.raises(KeyError, match="mlp_gradient_ms"):
            trainer.profile_train_step_from_pool(8, 0.1)
    else:
        profile = trainer.profile_train_step_from_pool(8, 0.1)
        assert ("host_total_ms" in profile) == (count == 13) and profile["gpu_total_ms"] == 22.0


def test_profile_host_arrays(engine):
    engine.NativeWgpuTrainer.answers = {"profile_train_step": PROFILE}
    trainer = NativeTrainer(CONFIG, "wgpu")
    trainer._inference_decoder = object()
    profile = trainer.profile_train_step(np.zeros((1, 3)), np.zeros((1, 2)), 0.1)
    assert list(profile)[-2:] == ["gpu_total_ms", "host_total_ms"] and profile["gpu_total_ms"] == 22.0
    assert trainer._inference_decoder is None
    with pytest.raises(RuntimeError, match="GPU profiling requires device='wgpu' or device='cuda'"):
        NativeTrainer(CONFIG, "cpu").profile_train_step("not an array", None, 0.1)


# -- grid sizes and export ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "levels, features, log2, base, scale, dims, expected",
    [(16, 2, 19, 16, 2.0, 2, 11184640), (4, 2, 19, 16, 2.0, 3, 1646592), (1, 4, 12, 3, 1.0, 3, 128),
     (2, 2, 4, 3, 1.0, 3, 64), (0, 2, 19, 16, 2.0, 2, 0), (4, 2, 14, 16, 1.5, 2, 10096)],
)
def test_grid_weight_count(levels, features, log2, base, scale, dims, expected):
    config = {"p_n_levels": levels, "p_features_per_level": features, "p_hash_size": log2,
              "p_base_resolution": base, "p_per_level_scale": scale}
    assert NativeTrainer._grid_weight_count(config, "p", dims) == expected


def test_grid_weight_count_names_a_missing_key():
    with pytest.raises(KeyError, match="xy_hash_size"):
        NativeTrainer._grid_weight_count({"xy_n_levels": 1, "xy_features_per_level": 2}, "xy", 2)


def _export_sizes(config):
    spatial = NativeTrainer._grid_weight_count(config, "xy", 2)
    temporal = 0 if config.get("disable_temporal") else NativeTrainer._grid_weight_count(config, "t", 3)
    inputs = 4 + (0 if config.get("disable_temporal") else 4)
    decoder = 16 * ((inputs + 15) // 16 * 16) + 16 * 16  # two layers: first block, last block
    return spatial, temporal, decoder


@pytest.mark.parametrize("disable_temporal", [False, True])
def test_export_splits_on_component_boundaries(engine, disable_temporal):
    config = {**CONFIG, "disable_temporal": disable_temporal}
    spatial, temporal, decoder = _export_sizes(config)
    trainer = NativeTrainer(config, "cpu")
    trainer.load_weights(np.arange(spatial + temporal + decoder, dtype=np.float32))
    parts, names = trainer.export_weight_components()
    assert names == (["spatial", "decoder"] if disable_temporal else ["spatial", "phenology", "decoder"])
    assert [p.size for p in parts] == [s for s in (spatial, temporal, decoder) if s]
    assert np.array_equal(np.concatenate(parts), trainer.weights())


@pytest.mark.parametrize("delta, message", [(-1, "decoder segment"), (1, "decoder segment"),
                                            (None, "cannot hold the hash grids")])
def test_export_refuses_a_vector_that_disagrees_with_the_config(engine, delta, message):
    spatial, temporal, decoder = _export_sizes(CONFIG)
    size = spatial - 1 if delta is None else spatial + temporal + decoder + delta
    trainer = NativeTrainer(CONFIG, "cpu")
    trainer.load_weights(np.zeros(size, np.float32))
    with pytest.raises(ValueError, match=message):
        trainer.export_weight_components()


# -- the real CPU engine --------------------------------------------------------------------------


PARITY_CASES = {
    "hash3d": {},
    "no temporal": {"disable_temporal": True},
    "no hidden layer": {"n_hidden_layers": 0},
    "odd width, one feature, 2x1 blocks": {"decoder_hidden": 20, "xy_features_per_level": 1,
                                           "t_features_per_level": 1, "block_size": [2, 1]},
    "hashed fine levels": {"xy_hash_size": 4, "t_hash_size": 5, "n_hidden_layers": 2},
    # the two grids' feature gradients share one buffer, level by level
    "four spatial features, one space-time feature": {"xy_features_per_level": 4, "t_features_per_level": 1},
    "loss weights": {"loss_weights": [2.0, 0.25]},
}


def _plainloom(config):
    keys = ("n_output_dims", "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
            "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale",
            "t_features_per_level", "spatial_scale", "decoder_hidden", "n_hidden_layers")
    extra = {k: config[k] for k in ("disable_temporal", "block_size") if k in config}
    return Plainloom(**{k: config[k] for k in keys}, **extra)


def _flat_gradient(model):
    grids = [model.enc_spatial.hash_table.grad.reshape(-1)]
    if not model.disable_temporal:
        grids.append(model.enc_phenology.hash_table.grad.reshape(-1))
    layers = [m for m in model.decoder if isinstance(m, torch.nn.Linear)]
    as_weights = torch.nn.Sequential(*[torch.nn.Linear(m.in_features, m.out_features, bias=False) for m in layers])
    for shadow, layer in zip(as_weights, layers):
        shadow.weight.data = layer.weight.grad.clone()
    decoder = _flatten_mlp_to_tcnn(as_weights, model._decoder_in_dim, model._n_output_dims, model._decoder_hidden)
    return torch.cat(grids + [decoder]).numpy()


@pytest.mark.parametrize("overrides", PARITY_CASES.values(), ids=PARITY_CASES.keys())
def test_gradients_equal_autograd_through_plainloom(overrides, kernel_set):
    overrides = dict(overrides)
    loss_weights = overrides.pop("loss_weights", None)
    config = {**CONFIG, "t_base_resolution": 3, "spatial_scale": 0.5, **overrides}
    trainer = NativeTrainer(config)
    if loss_weights is not None:
        trainer.set_loss_weights(loss_weights)
    trainer.initialize_weights(3)
    weights = trainer.weights()
    rng = np.random.default_rng(0)
    model = _plainloom(config)
    n_grid = sum(p.numel() for p in model.export_weight_components()[0][:-1])
    weights[:n_grid] = rng.uniform(-1, 1, n_grid)  # grid values that matter next to the MLP's
    trainer.load_weights(weights)
    model.load_weights_from_flat_buffer(torch.from_numpy(weights))
    coords = rng.uniform(0, 1, (700, 3)).astype(np.float32)
    targets = rng.uniform(0, 1, (700, trainer.output_dim)).astype(np.float32)

    loss, gradients = trainer.loss_and_gradients(coords, targets)
    prediction = model(torch.from_numpy(coords))[0]
    weight = torch.tensor(loss_weights if loss_weights is not None else [1.0] * trainer.output_dim)
    reference = torch.mean(weight * (prediction - torch.from_numpy(targets)) ** 2)
    reference.backward()
    expected = _flat_gradient(model)
    assert gradients.shape == (trainer.weight_count,) and expected.shape == gradients.shape
    assert loss == pytest.approx(reference.item(), rel=1e-5)
    assert np.abs(gradients - expected).max() <= 1e-4 * np.abs(expected).max()
    assert np.allclose(trainer.forward(coords), prediction.detach().numpy(), atol=1e-5)


def _smooth_cube(frames=6, rows=12, cols=16, bands=2, seed=0):
    rng = np.random.default_rng(seed)
    t, y, x = np.meshgrid(np.linspace(0, 1, frames), (np.arange(rows) + 0.5) / rows,
                          (np.arange(cols) + 0.5) / cols, indexing="ij")
    field = np.stack([0.5 + 0.3 * np.sin(3 * x + 2 * t) * np.cos(2 * y), 0.4 + 0.2 * x * y + 0.1 * t], -1)
    return (field[..., :bands] + rng.normal(0, 0.01, field[..., :bands].shape)).astype(np.float32)


def test_training_on_a_smooth_cube_reduces_the_loss_by_a_large_factor():
    cube = _smooth_cube()
    frames, rows, cols, bands = cube.shape
    t, y, x = np.meshgrid(np.linspace(0, 1, frames), (np.arange(rows) + 0.5) / rows,
                          (np.arange(cols) + 0.5) / cols, indexing="ij")
    coords = np.stack([x, y, t], -1).reshape(-1, 3).astype(np.float32)
    targets = cube.reshape(-1, bands)
    trainer = NativeTrainer({**CONFIG, "xy_n_levels": 4, "t_n_levels": 3})
    trainer.initialize_weights(1)
    before = trainer.mse_loss(coords, targets)
    for _ in range(300):
        trainer.train_step(coords, targets, 0.01)
    assert trainer.mse_loss(coords, targets) < before / 50
    assert trainer.step == 300


def test_training_is_reproducible_for_a_seed():
    cube = _smooth_cube()
    indices = np.arange(cube.shape[0] * cube.shape[1] * cube.shape[2], dtype=np.uint32)

    def run():
        trainer = NativeTrainer(CONFIG)
        trainer.initialize_weights(9)
        trainer.append_indexed_training_pool(indices, cube.reshape(-1, 2), np.linspace(0, 1, 6), 192, 16,
                                             "float16")
        for _ in range(5):
            trainer.train_step_from_pool(256, 0.01)
        return trainer.weights()

    assert np.array_equal(run(), run())


def _pool_trainer(cube, target_dtype="float32"):
    """A trainer holding one pool over every sample of `cube`, in index order."""
    frames, rows, cols, bands = cube.shape
    trainer = NativeTrainer(CONFIG)
    trainer.initialize_weights(2)
    indices = np.arange(frames * rows * cols, dtype=np.uint32)
    times = np.linspace(0, 1, frames).astype(np.float32) ** 2
    assert trainer.append_indexed_training_pool(indices, cube.reshape(-1, bands), times, rows * cols, cols,
                                                target_dtype) == 0
    return trainer, times


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
@pytest.mark.parametrize("holes", ["none", "some"])
def test_masked_pool_trains_as_the_indexed_pool_of_its_valid_rows(dtype, holes):
    cube = _smooth_cube()
    frames, rows, cols, bands = cube.shape
    values = cube.reshape(-1, bands).astype(dtype)
    valid = np.ones(values.shape[0], bool)
    if holes == "some":
        valid[np.random.default_rng(3).random(valid.size) < 0.3] = False
        values[~valid] = np.nan  # rows left out are never read
    times = np.linspace(0, 1, frames).astype(np.float32)

    def run(append):
        trainer = NativeTrainer(CONFIG)
        trainer.initialize_weights(4)
        append(trainer)
        assert trainer.resident_training_pool_total == int(valid.sum())
        for step in range(4):
            trainer.train_step_from_pool_range(step * 7, 5, 200, 0.01)
            trainer.train_step_from_pool(128, 0.01)
        return trainer.weights()

    indexed = run(lambda t: t.append_indexed_training_pool(
        np.flatnonzero(valid).astype(np.uint32), values[valid], times, rows * cols, cols,
        np.dtype(dtype).name))
    masked = run(lambda t: t.append_masked_training_pool(values, valid, times, rows * cols, cols))
    assert np.array_equal(masked, indexed)


@pytest.mark.parametrize(
    "values, valid, frames, error, message",
    [(np.zeros((24, 2), np.float64), np.ones(24, bool), 2, TypeError, "float16 or float32"),
     (np.zeros((24, 3), np.float32), np.ones(24, bool), 2, ValueError, "\\(n_rows, 2\\)"),
     (np.zeros((24, 2), np.float32), np.ones(23, bool), 2, ValueError, "valid has 23 entries"),
     (np.zeros((24, 2), np.float32), np.ones(24, bool), 3, ValueError, "values has 24 rows, expected"),
     (np.array([[0, 0]] * 5 + [[0, np.inf]] + [[0, 0]] * 18, np.float32), np.ones(24, bool), 2,
      ValueError, "target value 1 of row 5 is not finite"),
     (np.full((24, 2), np.nan, np.float16), np.ones(24, bool), 2, ValueError, "row 0 is not finite")],
)
def test_masked_pool_refuses_bad_input(values, valid, frames, error, message):
    trainer = NativeTrainer(CONFIG)
    with pytest.raises(error, match=message):
        trainer.append_masked_training_pool(values, valid, np.zeros(frames, np.float32), 12, 4)
    assert trainer.resident_training_pool_count == 0


def _sample_loss(trainer, cube, times, index):
    frames, rows, cols, _ = cube.shape
    frame, pixel = divmod(index, rows * cols)
    row, col = divmod(pixel, cols)
    coords = np.array([[(col + 0.5) / cols, (row + 0.5) / rows, times[frame]]], np.float32)
    return trainer.mse_loss(coords, cube[frame, row, col][None])


@pytest.mark.parametrize("index", [0, 17, 191, 192 + 5 * 16 + 3, 6 * 192 - 1])
def test_pool_steps_sample_the_pixel_and_time_their_index_names(index):
    cube = _smooth_cube()
    trainer, times = _pool_trainer(cube)
    expected = _sample_loss(trainer, cube, times, index)
    # A learning rate of zero leaves the weights, so each step's loss is the model's error there.
    assert trainer.train_step_from_pool_range(index, 1, 1, 0.0) == pytest.approx(expected, rel=1e-5)
    cdf = (np.arange(cube.size // 2) >= index).astype(np.float32)
    assert trainer.update_training_pool_cdf(cdf) == cdf.size
    assert trainer.train_step_from_pool(64, 0.0, importance=True) == pytest.approx(expected, rel=1e-5)


def test_pool_half_targets_and_strided_ranges():
    cube = _smooth_cube()
    trainer, times = _pool_trainer(cube, "float16")
    half_cube = cube.astype(np.float16).astype(np.float32)
    expected = np.mean([_sample_loss(trainer, half_cube, times, i) for i in (5, 12, 19)])
    assert trainer.train_step_from_pool_range(5, 7, 3, 0.0) == pytest.approx(expected, rel=1e-5)
    # Range steps wrap at the end of the pool.
    end = cube.size // 2
    wrapped = np.mean([_sample_loss(trainer, half_cube, times, i % end) for i in (end - 1, end, end + 1)])
    assert trainer.train_step_from_pool_range(end - 1, 1, 3, 0.0) == pytest.approx(wrapped, rel=1e-5)


def test_refreshed_cdf_and_importance_steps_train():
    cube = _smooth_cube()
    trainer, _ = _pool_trainer(cube)
    trainer.set_training_pool_importance_alpha(0.5)
    assert trainer.refresh_training_pool_cdf() == cube.size // 2
    first = trainer.train_step_from_pool(512, 0.01, True)
    for _ in range(100):
        loss = trainer.train_step_from_pool(512, 0.01, True)
    assert loss < first / 5 and trainer.resident_training_pool_count == 1
    trainer.clear_training_pools()
    assert trainer.resident_training_pool_count == 0


@pytest.mark.parametrize(
    "call, error, message",
    [(lambda e: e.forward(np.zeros((4, 2), np.float32)), ValueError, r"coords must have shape \(N, 3\)"),
     (lambda e: e.forward(np.zeros((4, 3))), TypeError, "dtype float32"),
     (lambda e: e.forward(np.zeros((3, 4), np.float32).T), ValueError, "C-contiguous"),
     (lambda e: e.train_step(np.zeros((4, 3), np.float32), np.zeros((4, 3), np.float32), 0.1), ValueError,
      r"targets must have shape \(4, 2\)"),
     (lambda e: e.train_step(np.zeros((0, 3), np.float32), np.zeros((0, 2), np.float32), 0.1), ValueError,
      "at least one sample"),
     (lambda e: e.train_step(np.array([[0.5, 0.5, 0.5], [0.5, np.nan, 0.5]], np.float32),
                             np.zeros((2, 2), np.float32), 0.1), ValueError, "coords row 1 holds nan"),
     (lambda e: e.loss_and_gradients(np.zeros((2, 3), np.float32), np.array([[0, 0], [0, np.inf]], np.float32)),
      ValueError, "targets row 1 holds inf"),
     (lambda e: e.train_step(np.zeros((1, 3), np.float32), np.zeros((1, 2), np.float32), float("nan")),
      ValueError, "learning rate must be finite"),
     (lambda e: e.load_weights(np.zeros(5, np.float32)), ValueError, "weights has 5 values"),
     (lambda e: e.set_loss_weights(np.array([1.0, -1.0], np.float32)), ValueError, "loss weight 1"),
     (lambda e: e.train_step_from_pool(8, 0.1, False), RuntimeError, "no training pool"),
     (lambda e: e.select_training_pool(0), IndexError, "training pool 0 does not exist"),
     (lambda e: e.append_indexed_training_pool(np.array([24], np.uint32), np.zeros(1, np.uint32), True,
                                               np.zeros(2, np.float32), 12, 4), IndexError, "indices\\[0\\] = 24"),
     (lambda e: e.append_indexed_training_pool(np.array([0], np.uint32), np.zeros(3, np.uint32), True,
                                               np.zeros(2, np.float32), 12, 4), ValueError, "target_words has 3"),
     (lambda e: e.append_indexed_training_pool(np.array([0], np.uint32), np.zeros(1, np.uint32), True,
                                               np.zeros(2, np.float32), 12, 5), ValueError, "grid_width"),
     (lambda e: e.append_indexed_training_pool(np.array([0], np.uint32), np.array([0x7E000000], np.uint32), True,
                                               np.zeros(2, np.float32), 12, 4), ValueError,
      "target value 1 of sample 0 is not finite"),
     (lambda e: e.append_indexed_training_pool(np.array([0], np.int64), np.zeros(1, np.uint32), True,
                                               np.zeros(2, np.float32), 12, 4), TypeError, "dtype uint32")],
)
def test_engine_refuses_bad_input_before_touching_memory(call, error, message):
    engine = _native.NativeTrainer(json.dumps(CONFIG))
    with pytest.raises(error, match=message):
        call(engine)


@pytest.mark.parametrize(
    "call, error, message",
    [(lambda e: e.update_training_pool_cdf(np.ones(3, np.float32)), ValueError, "cdf has 3 entries"),
     (lambda e: e.update_training_pool_cdf(np.array([0, 2, 1, 3], np.float32)), ValueError, "non-decreasing"),
     (lambda e: e.train_step_from_pool(8, 0.1, True), RuntimeError, "needs the pool's CDF"),
     (lambda e: e.train_step_from_pool(0, 0.1, False), ValueError, "batch_size must be 1"),
     (lambda e: e.train_step_from_pool_range(4, 1, 8, 0.1), IndexError, "start 4 is outside"),
     (lambda e: e.train_step_from_pool_range(0, 0, 8, 0.1), ValueError, "stride must be 1"),
     (lambda e: e.set_training_pool_importance_alpha(float("nan")), ValueError, "alpha")],
)
def test_engine_pool_checks(call, error, message):
    engine = _native.NativeTrainer(json.dumps(CONFIG))
    engine.append_indexed_training_pool(np.arange(4, dtype=np.uint32), np.zeros(4, np.uint32), True,
                                        np.zeros(1, np.float32), 12, 4)
    with pytest.raises(error, match=message):
        call(engine)


def test_real_engine_profile_export_and_fallback():
    cube = _smooth_cube()
    trainer, _ = _pool_trainer(cube)
    trainer.forward(np.zeros((1, 3)))
    before = trainer.weights()
    profile = trainer.profile_train_step_from_pool(256, 0.01)
    assert list(profile) == list(learnbridge._PROFILE_KEYS) + ["gpu_total_ms"]
    assert all(v >= 0 for v in profile.values()) and profile["host_total_ms"] > 0
    assert not np.array_equal(trainer.weights(), before) and trainer.step == 1
    parts, names = trainer.export_weight_components()
    model = _plainloom(CONFIG)
    assert names == model.export_weight_components()[1]
    assert [p.size for p in parts] == [c.numel() for c in model.export_weight_components()[0]]
    gpu = NativeTrainer(CONFIG, "wgpu")
    assert gpu.device == "cpu" and "NativeTrainer device='wgpu' requires" in gpu.fallback_reason


def test_initialisation_is_seeded_and_grids_start_small():
    first, second = NativeTrainer(CONFIG), NativeTrainer(CONFIG)
    assert first.initialize_weights(7) == first.weight_count
    second.initialize_weights(7)
    weights = first.weights()
    assert np.array_equal(weights, second.weights())
    second.initialize_weights(8)
    assert not np.array_equal(weights, second.weights())
    n_grid = sum(p.numel() for p in _plainloom(CONFIG).export_weight_components()[0][:-1])
    assert np.abs(weights[:n_grid]).max() <= 1e-4 and np.abs(weights[n_grid:]).max() > 1e-2


def test_loss_weights_weight_each_output():
    trainer = NativeTrainer(CONFIG)
    trainer.initialize_weights(4)
    rng = np.random.default_rng(5)
    coords = rng.uniform(0, 1, (300, 3)).astype(np.float32)
    targets = rng.uniform(0, 1, (300, 2)).astype(np.float32)
    squared = (trainer.forward(coords) - targets) ** 2
    assert trainer.set_loss_weights([3.0, 0.5]) == 2
    expected = np.mean(squared * np.array([3.0, 0.5]))
    assert trainer.mse_loss(coords, targets) == pytest.approx(expected, rel=1e-5)
    assert trainer.loss_and_gradients(coords, targets)[0] == pytest.approx(expected, rel=1e-5)


def test_engine_steps_from_threads_run_one_at_a_time():
    from concurrent.futures import ThreadPoolExecutor

    engine = _native.NativeTrainer(json.dumps(CONFIG))
    engine.initialize_weights(1)
    rng = np.random.default_rng(2)
    coords = rng.uniform(0, 1, (512, 3)).astype(np.float32)
    targets = rng.uniform(0, 1, (512, 2)).astype(np.float32)

    def steps(_):
        for _ in range(10):
            assert np.isfinite(engine.train_step(coords, targets, 1e-3))
            engine.weights()

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(steps, range(4)))
    assert engine.step == 40 and np.isfinite(engine.weights()).all()


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_pool_rows_written_back(dtype):
    # the rows a masked pool gathered come back bit for bit; rows outside it are left alone
    rng = np.random.default_rng(9)
    values = rng.normal(0, 1, (3 * 12, 2)).astype(dtype)
    valid = rng.random(36) < 0.6
    trainer = NativeTrainer(CONFIG)
    trainer.append_masked_training_pool(values, valid, np.zeros(3, np.float32), 12, 4)
    back = np.full_like(values, 7)
    assert trainer.write_training_pool_rows(back) is True
    assert back[valid].tobytes() == values[valid].tobytes()
    assert (back[~valid] == 7).all()
    with pytest.raises(TypeError, match="float16"):
        trainer.write_training_pool_rows(np.zeros(values.shape, np.float32 if dtype == np.float16
                                                  else np.float16))
    with pytest.raises(ValueError, match="writeable C-contiguous"):
        trainer.write_training_pool_rows(np.zeros((36, 3), dtype))
