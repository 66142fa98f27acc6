"""Chunk preparation on read-ahead workers: the budget test, the prepared buffers and their
hand-over to the reader's chunk loading."""

import re
import threading

import numpy as np
import pytest
import zstandard

from klvrkit.format.blobcodec import read_chunk_bytes, write_chunk_bytes
from klvrkit.reader.packedparams import PackedWeights
from klvrkit.reader.preparation import PreparedChunk, prepare_chunk
from klvrkit.reader.reader import KLVRReader
from klvrkit.utils.compression import fast_decompress

from klvr_fixtures import legacy_meta, make_case


@pytest.fixture(scope="module")
def case():
    return make_case(quant="int8_per_tensor_f16dec")


def raw_size(case):
    return len(fast_decompress(read_chunk_bytes(case.blob).weights_bytes))


@pytest.mark.parametrize("quantized, factor", [(False, 6), (True, 1)])
def test_budget_at_the_estimate(case, quantized, factor):
    need = 2 * len(case.blob) + factor * raw_size(case)
    prepared = prepare_chunk(case.blob, need, quantized=quantized)
    assert isinstance(prepared, PreparedChunk)
    assert prepared.estimated_peak_bytes == need and prepared.payload_bytes == len(case.blob)
    assert len(prepared.weights_raw) == raw_size(case)
    assert isinstance(prepared.weights, PackedWeights) is quantized
    assert prepare_chunk(case.blob, need - 1, quantized=quantized) is case.blob


def test_a_small_budget_returns_the_blob_unparsed():
    blob = b"not a chunk at all"
    assert prepare_chunk(blob, 2 * len(blob) - 1) is blob
    with pytest.raises(ValueError):
        prepare_chunk(blob, 1 << 20)


def test_weights_without_a_recorded_size_are_not_prepared(case):
    s = read_chunk_bytes(case.blob)
    raw = fast_decompress(s.weights_bytes)
    stream = zstandard.ZstdCompressor(write_content_size=False).compressobj()
    unsized = stream.compress(raw) + stream.flush()
    blob = write_chunk_bytes(s.chunk_meta, unsized, s.mask_bytes, s.residual_bytes)
    assert prepare_chunk(blob, 1 << 30) is blob


def test_modes_without_int8_count_two_bytes_per_weight():
    case = make_case(quant="float16", residuals="no")
    need = 2 * len(case.blob) + 4 * raw_size(case)
    assert isinstance(prepare_chunk(case.blob, need), PreparedChunk)
    assert prepare_chunk(case.blob, need - 1) is case.blob


def test_unpackable_weights_come_back_as_the_blob(case):
    s = read_chunk_bytes(case.blob)
    s.chunk_meta.quantization_info.mode = "int4"
    blob = write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes)
    assert prepare_chunk(blob, 1 << 30, quantized=True) is blob
    s.chunk_meta.quantization_info.mode = "int16_per_tensor"
    blob = write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes)
    with pytest.raises(ValueError, match="Per-tensor quant size mismatch"):
        prepare_chunk(blob, 1 << 30)


# recipe -> the error of its float32 decoding; what packed preparation gives: "raises" the same
# error, "blob" the blob back (the weights cannot be packed), "prepared" a prepared chunk
@pytest.mark.parametrize("recipe, kind, message, packed", [
    # packing takes the missing scale as 1.0: the prepared chunk's load refuses it
    ({"mode": "int8", "scale": None}, KeyError,
     "chunk metadata quantization_info has no 'scale', which mode 'int8' needs", "prepared"),
    ({"sizes": None}, KeyError,
     "chunk metadata quantization_info has no 'sizes', which mode 'int8_per_tensor_f16dec' needs",
     "raises"),
    ({"sizes": [None]}, TypeError, "chunk metadata quantization_info.sizes[0] None is not a count",
     "raises"),
    ({"sizes": [float("inf")]}, OverflowError,
     "chunk metadata quantization_info.sizes[0] inf is not a count", "raises"),
    ({"scales": [0.0] * 3}, ZeroDivisionError, "float division by zero", "blob"),
])
def test_a_recipe_that_loading_refuses(case, recipe, kind, message, packed):
    s = read_chunk_bytes(case.blob)
    for key, value in recipe.items():
        setattr(s.chunk_meta.quantization_info, key, value)
    blob = write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes)
    with pytest.raises(kind) as info:
        prepare_chunk(blob, 1 << 30)
    assert str(info.value) == message
    assert kind is ZeroDivisionError or isinstance(info.value, ValueError)
    meta = legacy_meta(case)[1]
    if packed == "raises":
        with pytest.raises(kind, match=re.escape(message.replace("a count", "an integer"))):
            prepare_chunk(blob, 1 << 30, quantized=True)
    elif packed == "blob":
        assert prepare_chunk(blob, 1 << 30, quantized=True) is blob
    else:
        prepared = prepare_chunk(blob, 1 << 30, quantized=True)
        assert isinstance(prepared.weights, PackedWeights)
        with pytest.raises(kind, match=re.escape(message)):
            KLVRReader("native_cpu").load_chunk_bytes(
                None, meta, _prefetched_sections=prepared.sections,
                _prepared_weights=(prepared.weights_raw, prepared.weights))
    with pytest.raises(kind, match=re.escape(message)):
        KLVRReader("native_wgpu").load_chunk_bytes(blob, meta)


@pytest.mark.parametrize("blob, budget, name", [
    (bytearray(b"x"), 10, "bytes"), (memoryview(b"x"), 10, "bytes"), (None, 10, "bytes"),
    (b"x", "10", "int"), (b"x", None, "int"),
])
def test_argument_types(blob, budget, name):
    with pytest.raises(TypeError, match=f"expected {name}"):
        prepare_chunk(blob, budget)


def test_budget_conversion(case):
    assert prepare_chunk(case.blob, 2.9) is case.blob
    assert prepare_chunk(case.blob, True) is case.blob
    assert isinstance(prepare_chunk(case.blob, np.int64(1 << 30)), PreparedChunk)


def test_prepared_chunks_load_on_the_consumer_thread(case):
    results = []
    workers = [threading.Thread(target=lambda q=q: results.append(
        prepare_chunk(case.blob, 1 << 30, quantized=q))) for q in (False, True)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for prepared in results:
        _, meta = legacy_meta(case)
        r = KLVRReader("native_cpu")
        r.load_chunk_bytes(None, meta, _prefetched_sections=prepared.sections,
                           _prepared_weights=(prepared.weights_raw, prepared.weights))
        np.testing.assert_allclose(r.reconstruct_single_frame(1), case.frame(1), rtol=1e-4,
                                   atol=1e-4)


def test_float32_preparation_decodes_through_the_readers_method(case, monkeypatch):
    from klvrkit.reader import preparation

    assert preparation.KLVRReader is KLVRReader
    seen, out = [], np.zeros(4, np.float32)

    def decode(raw, info):
        seen.append((raw, info))
        return out

    monkeypatch.setattr(KLVRReader, "_decode_weights_from_raw", staticmethod(decode))
    prepared = prepare_chunk(case.blob, 1 << 30)
    assert prepared.weights is out
    q_info = read_chunk_bytes(case.blob).chunk_meta.quantization_info.to_dict()
    assert seen == [(prepared.weights_raw, q_info)]
    assert isinstance(prepare_chunk(case.blob, 1 << 30, quantized=True).weights, PackedWeights)
    assert len(seen) == 1
