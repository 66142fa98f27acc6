import json
import math
import pathlib
import re
import struct

import numpy as np
import pytest

from klvrkit.format import blobcodec
from klvrkit.format.blobcodec import (
    ChunkMeta,
    ChunkSections,
    QuantizationInfo,
    ResidualInfo,
    TrainTimeRange,
    decode_chunk_filename,
    encode_chunk_filename,
    read_chunk_bytes,
    read_chunk_flags,
    write_chunk_bytes,
)


def _meta(**kw):
    base = dict(
        model_config={"n_levels": 8, "encoding": {"otype": "HashGrid"}},
        quantization_info=QuantizationInfo("int8_per_tensor_f16dec", scales=[0.5, 0.25],
                                           sizes=[4, 2], components=["spatial", "decoder"]),
        train_data_range=[[0.0, 1.0], [-2.5, 3.0]],
    )
    base.update(kw)
    return ChunkMeta(**base)


def _u32(n):
    return struct.pack("<I", n)


def _frame(meta_dict, *sections):
    meta = json.dumps(meta_dict).encode()
    return b"".join([_u32(len(meta)), meta] + [_u32(len(s)) + s for s in sections])


# ---------------------------------------------------------------- records


@pytest.mark.parametrize("d, expected", [
    ({"mode": "float16"}, QuantizationInfo("float16")),
    ({"mode": "float16", "scales": None, "sizes": None, "components": None,
      "decoder_size": None, "decoder_name": None, "scale": None}, QuantizationInfo("float16")),
    ({"mode": 8, "decoder_name": 3, "decoder_size": 5.9, "sizes": [1.5, 2], "scale": "1e-3"},
     QuantizationInfo("8", sizes=[1.5, 2], decoder_size=5, decoder_name=3, scale=0.001)),
    ({"mode": "m", "scales": (1, 2), "unknown": 1}, QuantizationInfo("m", scales=[1, 2])),
])
def test_quantization_from_dict(d, expected):
    before = json.dumps(d, default=list)
    got = QuantizationInfo.from_dict(d)
    assert got == expected
    assert json.dumps(d, default=list) == before


def test_quantization_to_dict_keeps_key_order_and_copies_lists():
    q = QuantizationInfo("m", scale=2.0, decoder_name="dec", decoder_size=3, components=("a",),
                         sizes=[1], scales=[0.5])
    d = q.to_dict()
    assert list(d) == ["mode", "scales", "sizes", "components", "decoder_size",
                       "decoder_name", "scale"]
    assert d["components"] == ["a"] and d["scales"] is not q.scales
    assert QuantizationInfo("float16").to_dict() == {"mode": "float16"}


@pytest.mark.parametrize("d, field, expected", [
    ({}, "threshold", 0.005),
    ({"threshold": [0.01, "0.02"]}, "threshold", [0.01, 0.02]),
    ({"threshold": (0.1,)}, "threshold", [0.1]),
    ({"threshold": "0.01"}, "threshold", 0.01),
    ({"threshold": []}, "threshold", []),
    ({"band_scales": 2.0}, "band_scales", None),
    ({"band_scales": "abc"}, "band_scales", None),
    ({"band_scales": {"a": 1}}, "band_scales", None),
    ({"band_scales": [1, 2]}, "band_scales", [1.0, 2.0]),
    ({"outlier_count": "7"}, "outlier_count", 7),
    ({"dtype": None}, "dtype", "None"),
])
def test_residual_info_from_dict_fields(d, field, expected):
    got = getattr(ResidualInfo.from_dict(d), field)
    assert got == expected and type(got) is type(expected)


def test_residual_info_defaults_write_ten_keys():
    d = ResidualInfo.from_dict({}).to_dict()
    assert list(d) == ["dtype", "threshold", "scale", "main_codec", "outlier_layout",
                       "outlier_count", "outlier_value_scale", "outlier_vals_codec",
                       "value_mode", "band_scales"]
    assert d["band_scales"] is None and ResidualInfo.from_dict({}) == ResidualInfo()


@pytest.mark.parametrize("cls, d, error", [
    (ResidualInfo, {"threshold": None}, TypeError),
    (ResidualInfo, {"outlier_count": None}, TypeError),
    (ResidualInfo, {"scale": "wide"}, ValueError),
    (ResidualInfo, {"outlier_count": "1.5"}, ValueError),
    (QuantizationInfo, {}, KeyError),
    (QuantizationInfo, {"mode": "m", "scales": 3}, TypeError),
    (QuantizationInfo, {"mode": "m", "decoder_size": {}}, TypeError),
    (QuantizationInfo, {"mode": "m", "decoder_size": math.inf}, OverflowError),
    (TrainTimeRange, {"start": "a", "end": "b"}, KeyError),
    (TrainTimeRange, {"start": "a", "end": "b", "n_frames": None}, TypeError),
    (ChunkMeta, {"quantization_info": {"mode": "m"}, "train_data_range": []}, KeyError),
    (ChunkMeta, {"model_config": None, "quantization_info": {"mode": "m"},
                 "train_data_range": []}, TypeError),
    (ChunkMeta, {"model_config": {}, "quantization_info": {"mode": "m"},
                 "train_data_range": None}, TypeError),
    (ChunkMeta, {"model_config": {}, "quantization_info": [], "train_data_range": []},
     TypeError),
    (ChunkMeta, {"model_config": {}, "quantization_info": {"mode": "m"},
                 "train_data_range": [], "residual_info": "x"}, TypeError),
])
def test_from_dict_errors(cls, d, error):
    with pytest.raises(error):
        cls.from_dict(d)


@pytest.mark.parametrize("cls, where", [
    (QuantizationInfo, "chunk metadata quantization_info"),
    (ResidualInfo, "chunk metadata residual_info"),
    (TrainTimeRange, "chunk metadata train_time_range"),
    (ChunkMeta, "chunk metadata"),
])
@pytest.mark.parametrize("d", [None, [], type("Sub", (dict,), {})()])
def test_from_dict_takes_only_a_plain_dict(cls, where, d):
    with pytest.raises(TypeError) as info:
        cls.from_dict(d)
    assert isinstance(info.value, ValueError)
    assert str(info.value) == (f"{where} must be a JSON object, got {d!r}: argument 'd' has "
                               f"incorrect type (expected dict, got {type(d).__name__})")


_NEEDED = {"model_config": {}, "quantization_info": {"mode": "m"}, "train_data_range": []}


@pytest.mark.parametrize("cls, d, key", [
    (QuantizationInfo, {}, "mode"),
    (TrainTimeRange, {}, "start"),
    (TrainTimeRange, {"start": "a", "n_frames": 1}, "end"),
    (TrainTimeRange, {"start": "a", "end": "b"}, "n_frames"),
    (ChunkMeta, {}, "model_config"),
    (ChunkMeta, {"model_config": {}, "train_data_range": []}, "quantization_info"),
    (ChunkMeta, {"model_config": {}, "quantization_info": {"mode": "m"}}, "train_data_range"),
    (ChunkMeta, dict(_NEEDED, quantization_info={}), "mode"),
    (ChunkMeta, dict(_NEEDED, train_time_range={"start": "a", "end": "b"}), "n_frames"),
])
def test_a_missing_key_is_a_key_error_carrying_the_key(cls, d, key):
    with pytest.raises(KeyError) as info:
        cls.from_dict(d)
    assert info.value.args == (key,)
    assert f"has no {key!r}" in str(info.value)


def test_model_config_is_any_map_the_mapping_constructor_takes():
    d = dict(_NEEDED, model_config=[["a", 1], ("b", [2])])
    meta = ChunkMeta.from_dict(d)
    assert meta.model_config == {"a": 1, "b": [2]}
    assert meta.model_config["b"] is d["model_config"][1][1]


def _damaged(edit):
    """A complete chunk metadata document with `edit(doc)` applied."""
    doc = _meta(train_time_range=TrainTimeRange("2024-01-01", "2024-12-31", 12),
                residual_info=ResidualInfo(), has_residuals=True).to_dict()
    edit(doc)
    return doc


def _drop(*path):
    def edit(doc):
        for key in path[:-1]:
            doc = doc[key]
        del doc[path[-1]]
    return edit


def _put(value, *path):
    def edit(doc):
        for key in path[:-1]:
            doc = doc[key]
        doc[path[-1]] = value
    return edit


# damage -> the kind besides ValueError (None: ValueError alone), the message
DAMAGED_CHUNK_META = {
    "model_config_missing": (_drop("model_config"), KeyError,
                             "chunk metadata has no 'model_config'"),
    "quantization_info_missing": (_drop("quantization_info"), KeyError,
                                  "chunk metadata has no 'quantization_info'"),
    "train_data_range_missing": (_drop("train_data_range"), KeyError,
                                 "chunk metadata has no 'train_data_range'"),
    "mode_missing": (_drop("quantization_info", "mode"), KeyError,
                     "chunk metadata quantization_info has no 'mode'"),
    "start_missing": (_drop("train_time_range", "start"), KeyError,
                      "chunk metadata train_time_range has no 'start'"),
    "end_missing": (_drop("train_time_range", "end"), KeyError,
                    "chunk metadata train_time_range has no 'end'"),
    "n_frames_missing": (_drop("train_time_range", "n_frames"), KeyError,
                         "chunk metadata train_time_range has no 'n_frames'"),
    "model_config_null": (_put(None, "model_config"), TypeError,
                          "chunk metadata model_config None is not a map"),
    "model_config_numbers": (_put([1, 2], "model_config"), TypeError,
                             "chunk metadata model_config [1, 2] is not a map"),
    "model_config_text": (_put("ab", "model_config"), None,
                          "chunk metadata model_config 'ab' is not a map"),
    "quantization_info_number": (_put(0.5, "quantization_info"), TypeError,
                                 "chunk metadata quantization_info must be a JSON object, "
                                 "got 0.5: argument 'd' has incorrect type (expected dict, "
                                 "got float)"),
    "train_data_range_null": (_put(None, "train_data_range"), TypeError,
                              "chunk metadata train_data_range None is not a list of lists"),
    "train_data_range_numbers": (_put([1, 2], "train_data_range"), TypeError,
                                 "chunk metadata train_data_range [1, 2] is not a list of "
                                 "lists"),
    "scales_number": (_put(3, "quantization_info", "scales"), TypeError,
                      "chunk metadata quantization_info.scales 3 is not a list"),
    "sizes_number": (_put(3, "quantization_info", "sizes"), TypeError,
                     "chunk metadata quantization_info.sizes 3 is not a list"),
    "components_number": (_put(3, "quantization_info", "components"), TypeError,
                          "chunk metadata quantization_info.components 3 is not a list"),
    "decoder_size_object": (_put({}, "quantization_info", "decoder_size"), TypeError,
                            "chunk metadata quantization_info.decoder_size {} is not an "
                            "integer"),
    "decoder_size_text": (_put("1.5", "quantization_info", "decoder_size"), None,
                          "chunk metadata quantization_info.decoder_size '1.5' is not an "
                          "integer"),
    "decoder_size_infinite": (_put(math.inf, "quantization_info", "decoder_size"),
                              OverflowError,
                              "chunk metadata quantization_info.decoder_size inf is not an "
                              "integer"),
    "scale_text": (_put("wide", "quantization_info", "scale"), None,
                   "chunk metadata quantization_info.scale 'wide' is not a number"),
    "scale_list": (_put([1.0], "quantization_info", "scale"), TypeError,
                   "chunk metadata quantization_info.scale [1.0] is not a number"),
    "residual_info_text": (_put("x", "residual_info"), TypeError,
                           "chunk metadata residual_info must be a JSON object, got 'x': "
                           "argument 'd' has incorrect type (expected dict, got str)"),
    "threshold_null": (_put(None, "residual_info", "threshold"), TypeError,
                       "chunk metadata residual_info.threshold None is not a number or a list "
                       "of numbers"),
    "threshold_element": (_put([0.1, "high"], "residual_info", "threshold"), None,
                          "chunk metadata residual_info.threshold [0.1, 'high'] is not a "
                          "number or a list of numbers"),
    "residual_scale_null": (_put(None, "residual_info", "scale"), TypeError,
                            "chunk metadata residual_info.scale None is not a number"),
    "outlier_count_text": (_put("some", "residual_info", "outlier_count"), None,
                           "chunk metadata residual_info.outlier_count 'some' is not an "
                           "integer"),
    "outlier_value_scale_object": (_put({}, "residual_info", "outlier_value_scale"),
                                   TypeError, "chunk metadata residual_info."
                                   "outlier_value_scale {} is not a number"),
    "band_scales_element": (_put([1.0, None], "residual_info", "band_scales"), TypeError,
                            "chunk metadata residual_info.band_scales [1.0, None] is not a "
                            "list of numbers"),
    "train_time_range_text": (_put("2020", "train_time_range"), TypeError,
                              "chunk metadata train_time_range must be a JSON object, "
                              "got '2020': argument 'd' has incorrect type (expected dict, "
                              "got str)"),
    "n_frames_text": (_put("x", "train_time_range", "n_frames"), None,
                      "chunk metadata train_time_range.n_frames 'x' is not an integer"),
    "n_frames_null": (_put(None, "train_time_range", "n_frames"), TypeError,
                      "chunk metadata train_time_range.n_frames None is not an integer"),
}


@pytest.mark.parametrize("case", DAMAGED_CHUNK_META)
def test_damaged_chunk_metadata_names_the_field(case):
    edit, kind, message = DAMAGED_CHUNK_META[case]
    with pytest.raises(ValueError) as info:
        ChunkMeta.from_dict(_damaged(edit))
    if kind is not None:
        assert isinstance(info.value, kind)
    assert str(info.value) == message
    # a blob carrying the document fails to read the same way
    text = json.dumps(_damaged(edit)).encode()
    with pytest.raises(type(info.value), match=re.escape(message)):
        read_chunk_bytes(_u32(len(text)) + text + bytes(12))


@pytest.mark.parametrize("value, expected", [
    ("false", True), ("x", True), (1, True), (None, False), (0, False), (False, False),
    ("", False),
])
def test_has_residuals_is_a_truth_value(value, expected):
    d = _meta().to_dict()
    d["has_residuals"] = value
    assert ChunkMeta.from_dict(d).has_residuals is expected
    del d["has_residuals"]
    assert ChunkMeta.from_dict(d).has_residuals is False


def test_chunk_meta_extras_sit_beside_the_fields_in_order():
    d = _meta().to_dict()
    d.update({"norm_mode": "minmax", "quality_metrics": {"rmse": [0.1]}, "extras": 1})
    m = ChunkMeta.from_dict(d)
    assert list(m.extras) == ["norm_mode", "quality_metrics", "extras"]
    out = m.to_dict()
    assert list(out)[-3:] == ["norm_mode", "quality_metrics", "extras"]
    assert list(out)[:4] == ["model_config", "quantization_info", "train_data_range",
                             "has_residuals"]


def test_extra_entries_never_override_fields_but_fill_unset_ones():
    ri = {"dtype": "int8", "threshold": [0.1, 0.2]}
    m = _meta(extras={"model_config": {"bogus": 1}, "residual_info": ri})
    out = m.to_dict()
    assert out["model_config"] == m.model_config
    assert out["residual_info"] is ri
    back = ChunkMeta.from_dict(json.loads(json.dumps(out)))
    assert back.residual_info == ResidualInfo(dtype="int8", threshold=[0.1, 0.2])
    assert "residual_info" not in back.extras


def test_chunk_meta_round_trip_and_no_shared_containers():
    m = _meta(train_time_range=TrainTimeRange("2024-01-01T00:00:00", "2024-12-31", 12),
              has_residuals=True, residual_info=ResidualInfo(threshold=(0.1, 0.2)),
              extras={"norm_mode": "minmax"})
    d = m.to_dict()
    back = ChunkMeta.from_dict(d)
    assert back.residual_info.threshold == [0.1, 0.2]
    back.residual_info.threshold = (0.1, 0.2)
    assert back == m
    back.model_config["n_levels"] = 99
    back.train_data_range[0][0] = 42.0
    back.extras["new"] = 1
    assert d["model_config"]["n_levels"] == 8 and d["train_data_range"][0][0] == 0.0
    assert "new" not in d
    assert ChunkMeta.from_dict(_meta(train_data_range=[]).to_dict()).train_data_range == []


def test_records_are_unhashable_value_records():
    assert QuantizationInfo("a") == QuantizationInfo(mode="a")
    assert _meta().extras is not _meta().extras
    for rec in (QuantizationInfo("a"), ResidualInfo(), TrainTimeRange("a", "b", 1), _meta(),
                ChunkSections(_meta(), b"", b"")):
        with pytest.raises(TypeError):
            hash(rec)


# ---------------------------------------------------------------- blob layout


def test_layout_is_length_prefixed_sections():
    m = _meta(has_residuals=True)
    blob = write_chunk_bytes(m, b"WW", b"KKK", b"R")
    meta = json.dumps(m.to_dict(), ensure_ascii=False).encode()
    assert blob == _u32(len(meta)) + meta + _u32(2) + b"WW" + _u32(3) + b"KKK" + _u32(1) + b"R"


@pytest.mark.parametrize("has_residuals, residual, tail_len, read_back", [
    (False, b"ignored", 0, b""),
    (True, b"", 4, b""),
    (True, b"\x00\x01res", 9, b"\x00\x01res"),
])
def test_residual_section_follows_has_residuals(has_residuals, residual, tail_len, read_back):
    m = _meta(has_residuals=has_residuals)
    blob = write_chunk_bytes(m, b"w" * 5, b"k" * 3, residual)
    meta_len = struct.unpack_from("<I", blob)[0]
    assert len(blob) == 12 + meta_len + 5 + 3 + tail_len
    if has_residuals and not residual:
        assert blob.endswith(b"\x00" * 4)
    parts = read_chunk_bytes(blob)
    assert (parts.weights_bytes, parts.mask_bytes, parts.residual_bytes) == (
        b"w" * 5, b"k" * 3, read_back)


@pytest.mark.parametrize("has_residuals, mask, expected", [
    (False, b"", {"has_residuals": False, "has_mask": False, "mask_is_static": False}),
    (True, b"\x01mm", {"has_residuals": True, "has_mask": True, "mask_is_static": False}),
    (False, b"\x00m", {"has_residuals": False, "has_mask": True, "mask_is_static": True}),
])
def test_flags_are_read_without_the_weights(has_residuals, mask, expected):
    blob = write_chunk_bytes(_meta(has_residuals=has_residuals), b"W" * 50, mask, b"R")
    reads = []

    def read(off, n):
        reads.append((off, n))
        return blob[off:off + n]

    assert read_chunk_flags(read, len(blob)) == expected
    assert read_chunk_bytes(blob).chunk_meta.has_residuals == has_residuals
    weights_at = 8 + struct.unpack_from("<I", blob)[0]
    assert all(off + n <= weights_at or off >= weights_at + 50 for off, n in reads)
    with pytest.raises(ValueError, match="truncated reading weights_bytes"):
        read_chunk_flags(read, weights_at + 10)


def test_meta_json_is_stored_exactly_as_json_dumps_writes_it():
    m = _meta(extras={"band": "Rouge é", "nan": math.nan, "inf": -math.inf, "tiny": 1e-05,
                      "quote": 'a"b\\c\n', "none": None})
    blob = write_chunk_bytes(m, b"", b"")
    text = json.dumps(m.to_dict(), ensure_ascii=False)
    meta_len = struct.unpack_from("<I", blob)[0]
    assert blob[4:4 + meta_len] == text.encode("utf-8")
    assert meta_len == len(text) + 1  # the accented letter takes two bytes
    assert b"NaN" in blob and b"-Infinity" in blob and b"1e-05" in blob and b", " in blob
    assert "é".encode() in blob


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview,
                                  lambda b: np.frombuffer(b, dtype=np.uint8)])
def test_round_trip_from_any_buffer(kind):
    m = _meta(train_time_range=TrainTimeRange("a", "b", 3), has_residuals=True,
              residual_info=ResidualInfo(band_scales=[1.0]), extras={"q": {"rmse": 0.1}})
    blob = write_chunk_bytes(m, bytes(range(256)), b"\x01mask", b"resid")
    got = read_chunk_bytes(kind(blob))
    expected_meta = ChunkMeta.from_dict(json.loads(json.dumps(m.to_dict())))
    assert got == ChunkSections(expected_meta, bytes(range(256)), b"\x01mask", b"resid")
    assert all(type(b) is bytes for b in (got.weights_bytes, got.mask_bytes,
                                          got.residual_bytes))


def test_reader_copies_sections_and_keeps_no_view_of_the_buffer():
    buf = bytearray(write_chunk_bytes(_meta(), b"abc", b"de"))
    got = read_chunk_bytes(buf)
    buf.extend(b"x")  # a view still held on the buffer would forbid resizing it
    buf[-10:] = b"\xff" * 10
    assert got.weights_bytes == b"abc" and got.mask_bytes == b"de"


def test_multibyte_and_2d_buffers_are_read_as_their_raw_bytes():
    blob = write_chunk_bytes(_meta(), b"abcd", b"")
    blob = write_chunk_bytes(_meta(), b"abcd" + b"p" * (-len(blob) % 4), b"")
    wide = memoryview(bytearray(blob)).cast("I")
    flat = np.frombuffer(blob, dtype=np.uint8).reshape(4, -1)
    assert read_chunk_bytes(wide) == read_chunk_bytes(flat) == read_chunk_bytes(blob)


_VALID = {"model_config": {}, "quantization_info": {"mode": "float16"},
          "train_data_range": []}
_WITH_RES = dict(_VALID, has_residuals=True)
_META_LEN = len(json.dumps(_VALID).encode())


@pytest.mark.parametrize("blob, message", [
    (b"", "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, "
          "but blob is 0 bytes"),
    (b"\x05\x00\x00", "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, "
                      "but blob is 3 bytes"),
    (_u32(100) + b"{}", "chunk blob truncated reading chunk_meta_json: need 100 bytes at "
                        "offset 4, but blob is 6 bytes"),
    (_frame(_VALID) + b"\0\0", "chunk blob truncated reading weights_len: need 4 bytes at "
                               f"offset {4 + _META_LEN}, but blob is {6 + _META_LEN} bytes"),
    (_frame(_VALID, b"www") + _u32(9) + b"kk", "chunk blob truncated reading mask_bytes: need 9 "
                                               f"bytes at offset {15 + _META_LEN}, but blob is "
                                               f"{17 + _META_LEN} bytes"),
    (_frame(_WITH_RES, b"w", b"k"), "chunk blob truncated reading residual_len: need 4 bytes "
                                    f"at offset {len(_frame(_WITH_RES, b'w', b'k'))}, but "
                                    f"blob is {len(_frame(_WITH_RES, b'w', b'k'))} bytes"),
    (_frame(_VALID, b"w", b"k", b"resid"), "chunk blob has 9 trailing bytes after declared "
                                           "sections"),
])
def test_reader_refuses_truncated_and_surplus_blobs(blob, message):
    with pytest.raises(ValueError) as info:
        read_chunk_bytes(blob)
    assert str(info.value) == message


def _meta_section(text):
    return _u32(len(text)) + text


@pytest.mark.parametrize("blob, error", [
    (_u32(2) + b"\xff\xfe", ValueError),
    (_u32(3) + b"{x}", json.JSONDecodeError),
    (_u32(2) + b"[]", TypeError),
    (_u32(2) + b"{}", KeyError),
    # nesting beyond the JSON reader's depth, as a field and as an extra entry
    pytest.param(_meta_section(b'{"model_config": ' + b"[" * 100000 + b"]" * 100000 + b"}"),
                 ValueError, id="deep-field"),
    pytest.param(_meta_section(b'{"x": ' + b'{"a": ' * 50000 + b"0" + b"}" * 50001),
                 ValueError, id="deep-extra"),
])
def test_reader_meta_section_errors_propagate(blob, error):
    with pytest.raises(error):
        read_chunk_bytes(blob + _u32(0) + _u32(0))


@pytest.mark.parametrize("value", ["text", None, [1, 2]])
def test_reader_needs_a_buffer(value):
    with pytest.raises(TypeError):
        read_chunk_bytes(value)


@pytest.mark.parametrize("args, name, got", [
    ((bytearray(b"w"), b"", b""), "weights_bytes", "bytearray"),
    ((b"", memoryview(b"k"), b""), "mask_bytes", "memoryview"),
    ((b"", b"", None), "residual_bytes", "NoneType"),
    ((type("B", (bytes,), {})(b"x"), None, None), "weights_bytes", "B"),
    ((b"", "k", bytearray()), "mask_bytes", "str"),
])
def test_writer_takes_exactly_bytes(args, name, got):
    with pytest.raises(TypeError) as info:
        write_chunk_bytes(_meta(has_residuals=True), *args)
    assert str(info.value) == (f"Argument '{name}' has incorrect type (expected bytes, "
                               f"got {got})")


def test_writer_propagates_json_errors():
    with pytest.raises(TypeError):
        write_chunk_bytes(_meta(extras={"bad": object()}), b"", b"")


# ---------------------------------------------------------------- chunk file names


@pytest.mark.parametrize("chunk_id, axes, kw, name", [
    ([0, 0, 0], ["time", "y", "x"], {}, "chunks/t0000_y0000_x0000.klvrc"),
    ([3, 12], ["y", "x"], {"width": 2}, "chunks/y03_x12.klvrc"),
    ([12345], ["time"], {}, "chunks/t12345.klvrc"),
    ([1, 2], ["band", "z"], {}, "chunks/b0001_z0002.klvrc"),
    ([], [], {}, "chunks/.klvrc"),
    ([-5], ["time"], {}, "chunks/t-005.klvrc"),
    ([7], ["x"], {"width": 0}, "chunks/x7.klvrc"),
    ([7], ["x"], {"width": 1}, "chunks/x7.klvrc"),
    ([7], ["x"], {"width": 3.9}, "chunks/x007.klvrc"),
    ([7], ["x"], {"width": True}, "chunks/x7.klvrc"),
    ([np.int64(7), 2.9, "08"], ["x", "y", "time"], {"width": np.int32(2)},
     "chunks/x07_y02_t08.klvrc"),
])
def test_encode_chunk_filename(chunk_id, axes, kw, name):
    assert encode_chunk_filename(chunk_id, axes, **kw) == name


@pytest.mark.parametrize("chunk_id, axes, kw, error, message", [
    ([0, 1], ["time"], {}, ValueError, "chunk_id length 2 != axes length 1"),
    ((0,), ["time"], {}, TypeError,
     "Argument 'chunk_id' has incorrect type (expected list, got tuple)"),
    ([0], ("time",), {}, TypeError,
     "Argument 'axes' has incorrect type (expected list, got tuple)"),
    ((0,), ("time",), {"width": "4"}, TypeError,
     "Argument 'width' has incorrect type (expected int, got str)"),
    ([0], ["time"], {"width": None}, TypeError,
     "Argument 'width' has incorrect type (expected int, got NoneType)"),
    ([0], ["lat"], {}, ValueError,
     "axis 'lat' has no reserved chunk-filename prefix; declare one in "
     "klvrkit.format.blobcodec._AXIS_PREFIX"),
    (["x1"], ["time"], {}, ValueError, None),
    ([None], ["time"], {}, TypeError, None),
    ([1], ["time"], {"width": -1}, ValueError, None),
])
def test_encode_chunk_filename_errors(chunk_id, axes, kw, error, message):
    with pytest.raises(error) as info:
        encode_chunk_filename(chunk_id, axes, **kw)
    if message is not None:
        assert str(info.value) == message


def test_encode_takes_at_most_two_positional_arguments():
    with pytest.raises(TypeError):
        encode_chunk_filename([0], ["time"], 4)


def test_axis_prefix_map_is_read_on_every_call(monkeypatch):
    monkeypatch.setitem(blobcodec._AXIS_PREFIX, "lat", "l")
    name = encode_chunk_filename([3, 4], ["lat", "x"])
    assert name == "chunks/l0003_x0004.klvrc"
    assert decode_chunk_filename(name) == (["lat", "x"], [3, 4])


@pytest.mark.parametrize("path, axes, ids", [
    ("chunks/t0000_y0000_x0000.klvrc", ["time", "y", "x"], [0, 0, 0]),
    ("t0003_x0010.klvrc", ["time", "x"], [3, 10]),
    ("some/other/dir/t0003_x0010.klvrc", ["time", "x"], [3, 10]),
    ("chunks/t12345.klvrc", ["time"], [12345]),
    ("t0000_t0001.klvrc", ["time", "time"], [0, 1]),
    ("elsewhere/b1_z0002.klvrc", ["band", "z"], [1, 2]),
    ("t\u0663.klvrc", ["time"], [3]),  # any decimal digit counts
])
def test_decode_chunk_filename(path, axes, ids):
    assert decode_chunk_filename(path) == (axes, ids)


@pytest.mark.parametrize("path, message", [
    ("chunks/.klvrc", "malformed chunk filename token: '' in 'chunks/.klvrc'"),
    ("chunks/t-001.klvrc", "malformed chunk filename token: 't-001' in 'chunks/t-001.klvrc'"),
    ("T0001.klvrc", "malformed chunk filename token: 'T0001' in 'T0001.klvrc'"),
    ("t0001__x0002.klvrc", "malformed chunk filename token: '' in 't0001__x0002.klvrc'"),
    ("t0001\n.klvrc", "malformed chunk filename token: 't0001\\n' in 't0001\\n.klvrc'"),
    ("q0001.klvrc", "unknown axis prefix 'q' in 'q0001.klvrc'"),
    ("chunks/t0001.bin", "not a chunk filename: 'chunks/t0001.bin'"),
    ("chunks\\t0001.klvrc", "malformed chunk filename token: 'chunks\\\\t0001' in "
                            "'chunks\\\\t0001.klvrc'"),
])
def test_decode_chunk_filename_errors(path, message):
    with pytest.raises(ValueError) as info:
        decode_chunk_filename(path)
    assert str(info.value) == message


@pytest.mark.parametrize("path, got", [(pathlib.PurePosixPath("t0.klvrc"), "PurePosixPath"),
                                       (b"t0.klvrc", "bytes")])
def test_decode_takes_exactly_str(path, got):
    with pytest.raises(TypeError, match=rf"expected str, got {got}\)"):
        decode_chunk_filename(path)
