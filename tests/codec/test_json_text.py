"""JSON text of float32 tables and flag arrays: each value read back is the same float32,
non-finite values are null, heads interleave with the rows, bad arguments are refused before
any memory is read."""

import json

import numpy as np
import pytest

from klvrkit import _codec


def strict_loads(text: bytes):
    """json.loads that refuses NaN and Infinity, which are not JSON."""
    def refuse(name):
        raise ValueError(f"not JSON: {name}")
    return json.loads(text, parse_constant=refuse)


def rows(values, heads=b"", offsets=None, row_end=b"", sep=b","):
    values = np.asarray(values, np.float32)
    if offsets is None:
        offsets = np.zeros(values.shape[0] + 1, np.int64)
    return _codec.json_float32_rows(values, heads, np.asarray(offsets, np.int64), row_end, sep)


@pytest.mark.parametrize("values, text", [
    ([[1.0, np.nan], [np.inf, -np.inf]], b"[1.0,null],[null,null]"),
    ([[-0.0, 3.0, 1e20, 1.5e-5]], b"[-0.0,3.0,1e+20,1.5e-05]"),
    (np.zeros((2, 0)), b"[],[]"),
    (np.zeros((0, 3)), b""),
])
def test_rows_text(values, text):
    assert rows(values) == text


def test_every_value_reads_back_as_the_same_float32():
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2**32, 50_000, dtype=np.uint64).astype(np.uint32)
    values = bits.view(np.float32)
    values = values[np.isfinite(values)].reshape(-1, 1)
    got = np.array(strict_loads(b"[" + rows(values) + b"]"), np.float64).astype(np.float32)
    np.testing.assert_array_equal(got.view(np.uint32), values.view(np.uint32))


def test_heads_row_ends_and_separators():
    heads = b'{"t":"a","values":{"t":"b","values":'
    text = rows([[1.0], [2.5]], heads, [0, 18, len(heads)], b"}", b",")
    assert strict_loads(b"[" + text + b"]") == [{"t": "a", "values": [1.0]},
                                               {"t": "b", "values": [2.5]}]
    # a strided table is read in its logical order
    table = np.arange(6, dtype=np.float32).reshape(2, 3)[:, ::2]
    assert _codec.json_float32_rows(table, b"", np.zeros(3, np.int64), b"", b";") == \
        b"[0.0,2.0];[3.0,5.0]"


@pytest.mark.parametrize("flags, text", [
    ([True, False, True], b"[true,false,true]"),
    ([], b"[]"),
])
def test_bools(flags, text):
    assert _codec.json_bools(np.array(flags, bool)) == text


@pytest.mark.parametrize("call, error, match", [
    (lambda: _codec.json_float32_rows(np.zeros((1, 1)), b"", np.zeros(2, np.int64), b"", b""),
     TypeError, "values"),
    (lambda: _codec.json_float32_rows(np.zeros(3, np.float32), b"", np.zeros(4, np.int64), b"",
                                      b""), ValueError, "values"),
    (lambda: rows([[1.0], [2.0]], offsets=[0, 0]), ValueError, "3 entries"),
    (lambda: rows([[1.0]], b"ab", offsets=[0, 3]), ValueError, "head offset 1 is 3"),
    (lambda: rows([[1.0], [2.0]], b"ab", offsets=[0, 2, 1]), ValueError, "head offset 2 is 1"),
    (lambda: rows([[1.0]], b"ab", offsets=[-1, 1]), ValueError, "head offset 0 is -1"),
    (lambda: rows([[1.0]], "ab", offsets=[0, 1]), TypeError, "heads"),
    (lambda: _codec.json_bools(np.zeros(2, np.uint8)), TypeError, "flags"),
])
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()
