"""Collection records, construction and memory settings: byte budgets from numbers and texts,
mode defaults under patched memory and processor counts, the available-memory query."""

import ctypes
import dataclasses
import os

import pytest

from klvrkit.dataset import collection as col
from klvrkit.dataset.collection import KLVRCollection, QueryBlock, QueryMemoryError
from klvrkit.exceptions import KLVRError

GIB = 1024 ** 3


def test_public_names_and_constants():
    assert col.__all__ == ["KLVRCollection", "QueryBlock", "QueryMemoryError"]
    assert (col.COLLECTION_FORMAT, col.COLLECTION_VERSION, col._GIB) == \
        ("klvr_collection", "1.0", 1073741824)
    with pytest.raises(KLVRError, match="too big"):
        raise QueryMemoryError("too big")


def test_member_record_copies_its_lists():
    with pytest.raises(TypeError):
        col._Member(id="a", href="/x/a.klvr", bbox=[0, 0, 1, 1], shape=[1], size_bytes=0)
    m = col._Member(id="a", href="/x/a.klvr", bbox=[0.0, 0.0, 1.0, 1.0], shape=[1, 2, 3],
                    size_bytes=5, modified_ns=2 ** 60)
    d = m.to_dict()
    assert list(d) == ["id", "href", "bbox", "shape", "size_bytes", "modified_ns"]
    d["bbox"].append(9)
    d["shape"][0] = 7
    assert m.bbox == [0.0, 0.0, 1.0, 1.0] and m.shape == [1, 2, 3]


def test_query_block_is_immutable_with_absent_defaults():
    b = QueryBlock(data=None, times=("t",))
    assert (b.point_indices, b.window, b.bbox) == (None, None, None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        b.times = ()


@pytest.mark.parametrize("value, expected", [
    (1, 1), ("4 GiB", 4294967296), ("4GB", 4000000000), ("1.5 kib", 1536), ("  512  ", 512),
    ("2 MIB", 2097152), ("0.5b", 0), ("3e3 kb", 3000000), ("+7", 7),
])
def test_parse_memory_limit(value, expected):
    assert col._parse_memory_limit(value) == expected


@pytest.mark.parametrize("value, kind, message", [
    ("4 G", ValueError, "invalid memory_limit: '4 G'"),
    ("12.5", ValueError, "invalid memory_limit: '12.5'"),
    ("1,000", ValueError, "invalid memory_limit: '1,000'"),
    ("1_000", ValueError, "invalid memory_limit: '1_000'"),
    (1.5e9, ValueError, "invalid memory_limit: 1500000000.0"),
    ("abc gib", ValueError, "invalid memory_limit: 'abc gib'"),
    ("inf gib", ValueError, "invalid memory_limit: 'inf gib'"),
    (True, TypeError, "memory_limit must be a byte count or a string such as '4 GiB'"),
    (0, ValueError, "memory_limit must be positive"),
    (-3, ValueError, "memory_limit must be positive"),
    ("0 kb", ValueError, "memory_limit must be positive"),
    ("-1 GiB", ValueError, "memory_limit must be positive"),
    ("-5", ValueError, "memory_limit must be positive"),
])
def test_parse_memory_limit_refusals(value, kind, message):
    with pytest.raises(kind) as e:
        col._parse_memory_limit(value)
    assert e.value.args[0].startswith(message)


def test_unreadable_text_keeps_its_cause():
    with pytest.raises(ValueError) as e:
        col._parse_memory_limit("4 G")
    assert isinstance(e.value.__cause__, ValueError)


@pytest.mark.parametrize("value, text", [
    (0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (1280, "1.2 KiB"), (1048575, "1024.0 KiB"),
    (1048576, "1.0 MiB"), (1073741823, "1024.0 MiB"), (1073741824, "1.00 GiB"),
    (1610612736, "1.50 GiB"), (-2048, "-2048 B"), (1536.9, "1.5 KiB"),
])
def test_format_bytes(value, text):
    assert col._format_bytes(value) == text


def test_format_bytes_refuses_text():
    with pytest.raises(TypeError):
        col._format_bytes("1024")


def test_available_memory_from_sysconf():
    expected = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    got = col._available_memory_bytes()
    assert got > 0 and abs(got - expected) < 0.1 * expected


@pytest.mark.parametrize("failure", [ValueError("unknown name"), OSError(22, "bad"),
                                     AttributeError("no sysconf")])
def test_available_memory_falls_back_to_4_gib(monkeypatch, failure):
    def sysconf(name):
        raise failure

    monkeypatch.setattr(col.os, "sysconf", sysconf)
    assert col._available_memory_bytes() == 4 * GIB
    assert col._parse_memory_limit(None) == GIB


def _windows(monkeypatch, answer, avail):
    calls = []

    def status_call(pointer):
        status = ctypes.cast(pointer, ctypes.POINTER(col._MemoryStatus)).contents
        calls.append(status.length)
        status.avail_phys = avail
        return answer

    monkeypatch.setattr(col, "_IS_WINDOWS", True)
    monkeypatch.setattr(col, "_global_memory_status", status_call)
    return calls


def test_windows_memory_status(monkeypatch):
    calls = _windows(monkeypatch, 1, 3 * GIB + 5)
    assert col._available_memory_bytes() == 3 * GIB + 5
    assert calls == [64] and ctypes.sizeof(col._MemoryStatus) == 64


def test_windows_failed_call_asks_sysconf(monkeypatch):
    _windows(monkeypatch, 0, 123)
    monkeypatch.setattr(col.os, "sysconf", {"SC_AVPHYS_PAGES": 10, "SC_PAGE_SIZE": 4096}.get)
    assert col._available_memory_bytes() == 40960


def _machine(monkeypatch, avail, cpus):
    monkeypatch.setattr(col, "_available_memory_bytes", lambda: avail)
    monkeypatch.setattr(col.os, "cpu_count", lambda: cpus)


@pytest.mark.parametrize("mode, avail, cpus, expected", [
    # (memory_limit, cache_limit, max_open, workers)
    ("native_wgpu", 16 * GIB, 16, (4 * GIB, GIB, 2, 1)),
    ("native_cuda", 64 * GIB, 16, (8 * GIB, GIB, 2, 1)),
    ("native_cpu", 64 * GIB, 16, (8 * GIB, 4 * GIB, 8, 4)),
    ("native_cpu", 2 * GIB, 2, (512 * 1024 ** 2, GIB, 8, 2)),
    ("native_cpu", 512 * 1024 ** 2, None, (256 * 1024 ** 2, GIB, 8, 1)),
    ("tcnn_cuda", 8 * GIB, 16, (2 * GIB, 2 * GIB, 8, 1)),
])
def test_mode_defaults(monkeypatch, mode, avail, cpus, expected):
    _machine(monkeypatch, avail, cpus)
    c = KLVRCollection(mode=mode)
    assert (c.memory_limit, c.cache_limit, c.max_open, c.workers) == expected
    assert c._reader_pool.cache_limit_bytes == c.cache_limit


def test_explicit_settings_bypass_bounds(monkeypatch):
    _machine(monkeypatch, 64 * GIB, 16)
    c = KLVRCollection(mode="native_cpu", memory_limit=1, cache_limit="2 MiB", max_open=3.9,
                       workers=7)
    assert (c.memory_limit, c.cache_limit, c.max_open, c.workers) == (1, 2097152, 3, 7)


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(mode=None), TypeError, "mode"),
    (dict(mode=3), TypeError, "mode"),
    (dict(max_open="3"), TypeError, "max_open"),
    (dict(workers="2"), TypeError, "workers"),
    (dict(max_open=0), ValueError, "max_open must be positive"),
    (dict(workers=-1), ValueError, "workers must be positive"),
    (dict(cache_limit="abc"), ValueError, "invalid memory_limit: 'abc'"),
    # the memory limit is checked before the counts
    (dict(memory_limit=0, max_open=0), ValueError, "memory_limit must be positive"),
])
def test_construction_refusals(kwargs, kind, message):
    with pytest.raises(kind, match=message):
        KLVRCollection(**kwargs)


def test_default_memory_asked_once_in_gpu_modes_twice_otherwise(monkeypatch):
    calls = []
    monkeypatch.setattr(col, "_available_memory_bytes", lambda: calls.append(1) or 8 * GIB)
    KLVRCollection()
    assert len(calls) == 1
    KLVRCollection(mode="native_cpu")
    assert len(calls) == 3
