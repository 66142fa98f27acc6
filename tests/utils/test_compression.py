import os

import pytest

from klvrkit import _codec
from klvrkit.utils import compression
from klvrkit.utils.compression import ZstdError, fast_compress, fast_decompress


def _streamed_frame(payload: bytes) -> bytes:
    """A frame written by streaming compression, which does not record its size."""
    zstandard = pytest.importorskip("zstandard")
    cctx = zstandard.ZstdCompressor(write_content_size=False)
    return cctx.compress(payload)


@pytest.mark.parametrize("payload", [b"", b"x", os.urandom(1000), bytes(range(256)) * 20000],
                         ids=["empty", "one", "random", "multi-megabyte"])
def test_round_trip_all_buffer_types(payload):
    frame = fast_compress(payload)
    for view in (frame, bytearray(frame), memoryview(frame)):
        out = fast_decompress(view)
        assert type(out) is bytes and out == payload


def test_round_trip_levels_and_non_bytes_input():
    data = memoryview(bytearray(b"abc" * 1000))
    for level in (1, 3, 19):
        assert fast_decompress(fast_compress(data, level=level)) == bytes(data)


@pytest.mark.parametrize(
    "bad",
    [b"", b"not a zstd frame", lambda: fast_compress(b"abcdef" * 100)[:-4],
     lambda: fast_compress(b"abc") + b"\0\0\0\0"],
    ids=["empty", "junk", "truncated", "trailing"],
)
def test_damaged_input_raises_codec_error(bad):
    data = bad() if callable(bad) else bad
    with pytest.raises(ZstdError):
        fast_decompress(data)
    assert issubclass(ZstdError, ValueError)


def _sizeless_frame(payload: bytes) -> bytes:
    """One raw block in a frame whose header has a window descriptor and no content size."""
    block_header = (1 | len(payload) << 3).to_bytes(3, "little")  # last block, raw
    return bytes.fromhex("28b52ffd") + b"\x00\x00" + block_header + payload


@pytest.mark.parametrize("frame", [lambda: _sizeless_frame(b"abc" * 100),
                                   lambda: _streamed_frame(b"abc" * 100)],
                         ids=["hand-built", "streamed"])
def test_frame_without_recorded_size_is_refused(frame):
    with pytest.raises(ZstdError, match="does not record"):
        fast_decompress(frame())


def test_size_limit_is_checked_before_allocation(monkeypatch):
    frame = fast_compress(bytes(1 << 20))
    with pytest.raises(ZstdError, match="over the limit"):
        fast_decompress(frame, max_output_size=1000)
    assert fast_decompress(frame, max_output_size=1 << 20) == bytes(1 << 20)
    monkeypatch.setattr(compression, "MAX_OUTPUT_SIZE", 1024)
    with pytest.raises(ZstdError, match="over the limit"):
        fast_decompress(frame)


@pytest.mark.parametrize("limit", [(1 << 64) - 1, 1 << 64, 1 << 200])
def test_limits_beyond_any_frame_size_are_accepted(monkeypatch, limit):
    frame = fast_compress(b"abc" * 100)
    assert fast_decompress(frame, max_output_size=limit) == b"abc" * 100
    monkeypatch.setattr(compression, "MAX_OUTPUT_SIZE", limit)
    assert fast_decompress(frame) == b"abc" * 100


def test_forged_header_claiming_huge_size_is_refused():
    # A frame header that declares 2^40 bytes: magic, descriptor (8-byte FCS, single segment).
    forged = bytes.fromhex("28b52ffd") + bytes([0xE0]) + (1 << 40).to_bytes(8, "little")
    with pytest.raises(ZstdError, match="over the limit"):
        fast_decompress(forged)


@pytest.mark.parametrize("call, exc", [
    (lambda: fast_decompress(), TypeError),
    (lambda: fast_decompress(b"", b""), TypeError),
    (lambda: fast_decompress(data=b""), TypeError),
    (lambda: fast_decompress("text"), TypeError),
    (lambda: fast_compress(b"", level=99), ValueError),
    (lambda: fast_compress(b"", level=2.0), TypeError),
    (lambda: fast_decompress(b"", max_output_size=-1), ValueError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_codec_module_reports_limits():
    assert _codec.ZSTD_MIN_LEVEL < 0 < _codec.ZSTD_MAX_LEVEL
