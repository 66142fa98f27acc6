"""NativeTrainer adapter: device choice and fall-back, conversions, pools, profiling and export
(fake engines), then the real CPU engine: gradients, convergence, pools and input checks."""

import json

import numpy as np
import pytest

from klvrkit.encoder import learnbridge
from klvrkit.encoder.learnbridge import NativeTrainer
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
