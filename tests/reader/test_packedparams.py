"""Packed weight records: recipes, refusals and the float32 decode hand-off."""

import numpy as np
import pytest

from klvrkit.reader import packedparams
from klvrkit.reader.packedparams import packed_weights

ONE = 1065353216  # float32 bits of 1.0
HALF = 1056964608  # float32 bits of 0.5


@pytest.mark.parametrize("raw, info, recipe, count", [
    (b"\0" * 6, {}, [0, 0, 3, 2, ONE], 3),
    (b"\0" * 7, {"mode": "int8", "scale": 2.0}, [0, 0, 7, 0, HALF], 7),
    (b"\0" * 8, {"mode": "int16"}, [0, 0, 4, 1, ONE], 4),
    (b"", {"mode": "int8_per_tensor", "sizes": [], "scales": []}, [], 0),
    (b"\0" * 12, {"mode": "int8_per_tensor_f16dec", "sizes": [3, 5], "scales": [1.0, 2.0],
                  "decoder_size": 2},
     [0, 0, 3, 0, ONE, 3, 3, 5, 0, HALF, 8, 8, 2, 2, ONE], 10),
    (b"\0" * 7, {"mode": "int8_per_tensor", "sizes": [3.9, 4], "scales": [1, 1]},
     [0, 0, 3, 0, ONE, 3, 3, 4, 0, ONE], 7),
    (b"\0" * 64, {"mode": "int8_per_tensor", "sizes": [1] * 64, "scales": [1.0] * 64},
     [w for i in range(64) for w in (i, i, 1, 0, ONE)], 64),
])
def test_recipes(raw, info, recipe, count):
    pw = packed_weights(raw, info)
    assert (pw.recipe, pw.count, pw.nbytes) == (recipe, count, 4 * count)
    assert pw.raw is raw and pw.info == info and pw.info is not info


@pytest.mark.parametrize("raw, info, message", [
    (b"\0" * 4, {"mode": "int4"}, "Unsupported GPU quantization mode: int4"),
    (b"\0" * 4, {"mode": None}, "Unsupported GPU quantization mode: None"),
    (b"\0" * 7, {"mode": "int16"}, "Unaligned quantized payload"),
    (b"", {"mode": "int8"}, "Invalid quantization segment size or scale"),
    (b"", {"mode": "int16"}, "Invalid quantization segment size or scale"),
    (b"", {"mode": "float16"}, "Invalid quantization segment size or scale"),
    (b"\0" * 4, {"mode": "int8", "scale": 0.0}, "Invalid quantization segment size or scale"),
    (b"\0" * 4, {"mode": "int8", "scale": -1.0}, "Invalid quantization segment size or scale"),
    (b"\0" * 4, {"mode": "int8", "scale": float("nan")}, "Invalid quantization segment"),
    (b"\0" * 4, {"mode": "int8", "scale": float("inf")}, "Invalid quantization segment"),
    (b"\0" * 4, {"mode": "int8", "scale": 1e-39}, "Nonfinite quantization multiplier"),
    (b"\0" * 4, {"mode": "int8", "scale": 1e-310}, "Nonfinite quantization multiplier"),
    (b"\0" * 4, {"mode": "int8", "scale": 5e-324}, "Nonfinite quantization multiplier"),
    (b"\0" * 11, {"mode": "int8_per_tensor_f16dec", "sizes": [3, 4], "scales": [1.0, 1.0],
                  "decoder_size": 2}, "Unaligned 16-bit weight segment"),
    (b"\0" * 10, {"mode": "int16_per_tensor", "sizes": [2, 2], "scales": [1.0, 1.0]},
     "Quantized recipe does not match the payload"),
    (b"\0" * 65, {"mode": "int8_per_tensor", "sizes": [1] * 65, "scales": [1.0] * 65},
     "Quantized recipe does not match the payload"),
    (b"\0" * 4, {"mode": "int8_per_tensor", "sizes": [1, 2], "scales": [1.0]},
     "Quantization sizes and scales differ in length"),
])
def test_refusals(raw, info, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        packed_weights(raw, info)


@pytest.mark.parametrize("info, error, message", [
    ({"mode": "int8_per_tensor", "scales": []}, KeyError, " has no 'sizes'"),
    ({"mode": "int8_per_tensor", "sizes": []}, KeyError, " has no 'scales'"),
    ({"mode": "int8_per_tensor_f16dec", "sizes": [], "scales": []}, KeyError,
     " has no 'decoder_size'"),
    ({"mode": "int8_per_tensor", "sizes": ["x"], "scales": [1.0]}, ValueError, ".sizes[0] 'x'"),
    ({"mode": "int8_per_tensor", "sizes": [1], "scales": [None]}, TypeError, ".scales[0] None"),
    ({"mode": "int8_per_tensor", "sizes": 3, "scales": [1.0]}, TypeError, ".sizes 3"),
])
def test_missing_or_unconvertible_keys(info, error, message):
    # a refusal like every other: a ValueError too, so that a caller treating it as weights
    # that cannot be packed takes the float32 decoding; the message names the entry
    with pytest.raises(error) as caught:
        packed_weights(b"\0", info)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value).startswith("chunk metadata quantization_info" + message)


@pytest.mark.parametrize("raw, info, name", [
    (bytearray(4), {}, "raw"),
    (bytearray(4), None, "raw"),
    (memoryview(b"1234"), {}, "raw"),
    (None, {}, "raw"),
    (b"1234", [], "info"),
    (b"1234", type("D", (dict,), {})(), "info"),
])
def test_exact_argument_types(raw, info, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        packed_weights(raw, info)


class _HugeBytes(bytes):
    pass


def test_payload_of_four_gib_is_refused(monkeypatch):
    # Recipe words are 32 bits: a payload of 2**32 bytes or more cannot be described, even
    # when its segment offsets happen to fit.
    monkeypatch.setattr(packedparams, "check_exact_type", lambda *a: None)
    raw = _HugeBytes()
    monkeypatch.setattr(_HugeBytes, "__len__", lambda self: 2 ** 32 + 2)
    info = {"mode": "int8_per_tensor", "sizes": [2 ** 31, 2 ** 31 + 2], "scales": [1.0, 1.0]}
    with pytest.raises(ValueError, match="Quantized recipe does not match the payload"):
        packed_weights(raw, info)
    monkeypatch.setattr(_HugeBytes, "__len__", lambda self: 2 ** 32 - 1)
    info = {"mode": "int8_per_tensor", "sizes": [2 ** 31, 2 ** 31 - 1], "scales": [1.0, 1.0]}
    assert packed_weights(raw, info).count == 2 ** 32 - 1


def test_info_copy_is_shallow():
    sizes = [2]
    info = {"mode": "int8_per_tensor", "sizes": sizes, "scales": [1.0]}
    pw = packed_weights(b"\0\0", info)
    info["mode"] = "int16"
    del info["scales"]
    assert pw.info["mode"] == "int8_per_tensor" and pw.info["sizes"] is sizes


@pytest.mark.parametrize("mode", ["int8_per_tensor_f16dec", "int16_per_tensor_f16dec", "float16"])
def test_decode_agrees_with_the_native_packed_upload(small_model, mode):
    """The packed upload and `decode` give the same float32 weights."""
    from klvrkit import _native
    import json
    model, config, flat = small_model
    n_dec = int(model.export_weight_components()[0][-1].numel())
    if mode == "float16":
        raw, info = flat.astype(np.float16).tobytes(), {"mode": "float16"}
    else:
        width = np.int8 if mode.startswith("int8") else np.int16
        grid = flat[:-n_dec]
        scale = np.iinfo(width).max / float(np.abs(grid).max())
        raw = (np.round(grid * scale).astype(width).tobytes()
               + flat[-n_dec:].astype(np.float16).tobytes())
        info = {"mode": mode, "sizes": [grid.size], "scales": [scale], "decoder_size": n_dec}
    pw = packed_weights(raw, info)
    decoded = pw.decode()
    assert decoded.shape == (pw.count,)
    a, b = (_native.NativeDecoder(json.dumps(config)) for _ in range(2))
    a.load_packedparams(pw.raw, pw.recipe)
    b.load_weights(decoded)
    coords = np.random.default_rng(0).random((200, 3)).astype(np.float32)
    np.testing.assert_array_equal(a.forward(coords), b.forward(coords))


class _Seen(Exception):
    pass


def _recording_decoder(seen, result=None):
    def decode(raw, info):
        seen.append((raw, info))
        if result is None:
            raise _Seen("from the reader")
        return result
    return staticmethod(decode)


def test_decode_is_the_readers_decoding_looked_up_when_called(monkeypatch):
    from klvrkit.reader import reader as reader_mod

    pw = packed_weights(b"\0" * 6, {"mode": "float16"})
    seen, out = [], np.arange(3, dtype=np.float32)
    # patched after both modules loaded and after the record was built
    monkeypatch.setattr(reader_mod.KLVRReader, "_decode_weights_from_raw",
                        _recording_decoder(seen, out))
    assert pw.decode() is out and seen == [(pw.raw, pw.info)]
    seen.clear()

    class OtherReader:
        _decode_weights_from_raw = _recording_decoder(seen)

    # the class is the module's at the time of the call, and what it raises passes unchanged
    monkeypatch.setattr(reader_mod, "KLVRReader", OtherReader)
    with pytest.raises(_Seen, match="^from the reader$"):
        pw.decode()
    assert seen == [(pw.raw, pw.info)]


def test_decode_of_a_recipe_packing_takes_fails_in_the_readers_method():
    # packing takes a missing single scale as 1.0; the reader's decoding requires the key
    pw = packed_weights(b"\1\2\3", {"mode": "int8"})
    with pytest.raises(KeyError, match="'scale'"):
        pw.decode()
