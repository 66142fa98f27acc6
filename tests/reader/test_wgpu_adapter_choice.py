"""The process-wide WebGPU adapter choice of the package: the engine's listing, a refused index
no adapter has, and the index reaching the WebGPU decoders made after the choice only."""

import json
from types import SimpleNamespace

import pytest

import klvrkit
from klvrkit.reader import inferbridge

from native_cases import make_model

pytest.importorskip("klvrkit._native")

ADAPTERS = [{"index": 0, "backend": "Vulkan", "name": "GPU A", "device_type": "DiscreteGpu",
             "max_storage_buffers_per_shader_stage": 8, "preferred": True},
            {"index": 1, "backend": "Metal", "name": "GPU B", "device_type": "IntegratedGpu",
             "max_storage_buffers_per_shader_stage": 31, "preferred": False}]


@pytest.fixture
def no_choice(monkeypatch):
    monkeypatch.setattr(inferbridge, "_adapter_choice", None)


class _Engine:
    """Stands in for the engine: two adapters, WebGPU decoders that record their adapter."""

    def __init__(self, real):
        self._real = real
        self.made = []

    def __getattr__(self, name):
        return getattr(self._real, name)

    def wgpu_adapters_json(self):
        return json.dumps(ADAPTERS)

    def NativeWgpuDecoder(self, config_json, adapter_index=None):
        probe = self._real.NativeDecoder(config_json)
        decoder = SimpleNamespace(adapter_index=adapter_index, output_dim=probe.output_dim,
                                  decoder_in_dim=probe.decoder_in_dim, adapter_name="stand-in",
                                  load_weights=lambda w: len(w))
        self.made.append(decoder)
        return decoder


@pytest.fixture
def engine(monkeypatch, no_choice):
    stand_in = _Engine(inferbridge._native)
    monkeypatch.setattr(inferbridge, "_native", stand_in)
    return stand_in


def test_this_build_lists_no_adapter_and_refuses_every_index(no_choice):
    assert klvrkit.list_wgpu_adapters() == []
    with pytest.raises(ValueError, match="index 0 is out of range: 0 adapter"):
        klvrkit.set_wgpu_adapter_index(0)
    assert klvrkit.get_wgpu_adapter_index() is None and klvrkit.get_wgpu_adapter() is None


@pytest.mark.parametrize("index, error, text", [
    (2, ValueError, "index 2 is out of range: 2 adapter"),
    (-1, ValueError, "index -1"),
    (True, TypeError, "index"),
    (1.0, TypeError, "index"),
    ("1", TypeError, "index"),
])
def test_refused_indices_keep_the_earlier_choice(engine, index, error, text):
    klvrkit.set_wgpu_adapter_index(1)
    with pytest.raises(error, match=text):
        klvrkit.set_wgpu_adapter_index(index)
    assert klvrkit.get_wgpu_adapter_index() == 1
    assert klvrkit.get_wgpu_adapter() == "Metal: GPU B"


def test_decoders_made_after_the_choice_use_it(engine):
    _, config, flat = make_model()
    text = json.dumps(config)
    pool = inferbridge.NativeWgpuDecoderPool(max_slots=1)
    pool.prepare("a", text, flat)
    klvrkit.set_wgpu_adapter_index(1)
    pool.prepare("a", text, flat)  # still resident: no new device
    inferbridge.NativeWgpuDecoderPool(max_slots=1).prepare("b", text, flat)
    klvrkit.set_wgpu_adapter_index(0)
    direct = inferbridge.NativeDecoder(config, device="wgpu")
    assert [d.adapter_index for d in engine.made] == [None, 1, 0]
    assert pool._slots[0].decoder.adapter_index is None  # made before the choice: kept
    assert direct.device == "wgpu" and direct._decoder is engine.made[-1]


@pytest.mark.parametrize("index, error", [
    (None, RuntimeError), (1, RuntimeError), ("1", TypeError), (True, TypeError),
])
def test_engine_takes_the_adapter_index(index, error):
    from klvrkit import _native

    _, config, _ = make_model()
    with pytest.raises(error, match="adapter_index" if error is TypeError else "no WebGPU"):
        _native.NativeWgpuDecoder(json.dumps(config), adapter_index=index)
