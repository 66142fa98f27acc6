"""Display-free texts of the viewer's dialogs: sizes, accuracy cells, the chunk cache prompt,
adapter and CUDA device labels with the adapter preselection, and the composite bands that
Apply stores."""

import math
from types import SimpleNamespace

import pytest

from klvrkit.viewer import dialogs as D

DASH = "\u2014"


@pytest.mark.parametrize("n, want", [
    (0, "0 B"), (1023, "1023 B"), (1023.99, "1023 B"), (1024, "1.0 KB"), (1536, "1.5 KB"),
    (1048575, "1024.0 KB"), (1048576, "1.0 MB"), (1000000000, "953.7 MB"),
    (1024 ** 4, "1.0 TB"), (1024 ** 5, "1024.0 TB"), (-5, "-5 B"), (math.nan, "nan TB"),
    (4_800_000, "4.6 MB"),
])
def test_human_bytes(n, want):
    assert D.human_bytes(n) == want


def test_human_bytes_refuses_what_is_no_number():
    with pytest.raises(ValueError):
        D.human_bytes("lots")


@pytest.mark.parametrize("v, nd, want", [
    (None, 2, DASH), (1.23456789, None, "1.2346"), (123, None, "123.0000"),
    (10 ** 20, None, "100000000000000000000.0000"), (2.5, 0, "2"), (3.5, 0, "4"),
    (" 12 ", None, "12.0000"), ("n/a", None, "n/a"), (math.nan, 3, "nan"),
    (-math.nan, 1, "nan"), (-math.inf, 2, "-inf"), (-0.00001, None, "-0.0000"),
    (True, 1, "1.0"), ([1, 2], None, "[1, 2]"),
])
def test_fmt(v, nd, want):
    assert (D.fmt(v) if nd is None else D.fmt(v, nd)) == want


def test_fmt_passes_on_a_number_too_large_for_a_double():
    with pytest.raises(OverflowError):
        D.fmt(10 ** 400)


@pytest.mark.parametrize("row, want", [
    ({"psnr": 41.234, "_pre": {"psnr": 38.5}}, "41.23 (38.50)"),
    ({"psnr": 41.234}, "41.23"),
    ({"psnr": 41.234, "_pre": {}}, "41.23"),
    ({"psnr": 41.234, "_pre": {"rmse": 1.0}}, "41.23"),
    ({"psnr": 41.234, "_pre": {"psnr": None}}, "41.23"),
    ({"psnr": 41.234, "_pre": {"psnr": 0}}, "41.23 (0.00)"),
    ({"psnr": 41.234, "_pre": {"psnr": math.nan}}, "41.23 (nan)"),
    ({"_pre": {"psnr": 38.5}}, f"{DASH} (38.50)"),
])
def test_cell(row, want):
    assert D.cell(row, "psnr", 2) == want


@pytest.mark.parametrize("rows, want", [
    ([], False), ([{"psnr": 1}], False), ([{"_pre": {}}, {"_pre": None}], False),
    ([{"psnr": 1}, {"_pre": {"psnr": None}}], True), ([{"_pre": {"rmse": 2}}], True),
])
def test_has_pre(rows, want):
    assert D.has_pre(rows) is want


@pytest.mark.parametrize("value, want", [
    (1234567, "1,234,567"), (999, "999"), (0, "0"), (None, DASH), (1234.99, "1,234"),
    (-1234567, "-1,234,567"),
])
def test_n_valid_text(value, want):
    assert D.n_valid_text(value) == want


HEAD = "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: "
ADVICE = "\nLower values reduce memory use; higher values make repeated pan/zoom faster."
POOL = {"slots": 1, "max_slots": 2, "resident_weight_bytes": 0, "uploads": 3, "hits": 7}


@pytest.mark.parametrize("info, want", [
    (None, HEAD + "0 model(s), estimated 0 MiB.\n" + ADVICE),
    ({"entries": 0, "estimated_resident_bytes": 0, "decoder_pool": None},
     HEAD + "0 model(s), estimated 0 MiB.\n" + ADVICE),
    ({"entries": "3", "estimated_resident_bytes": 1048576, "decoder_pool": {}},
     HEAD + "3 model(s), estimated 1.0 MiB.\n" + ADVICE),
    ({"entries": 1, "estimated_resident_bytes": 100},
     HEAD + "1 model(s), estimated 0.0 MiB.\n" + ADVICE),
    ({"entries": 2, "estimated_resident_bytes": 3 * 1048576, "decoder_pool": POOL},
     HEAD + "2 model(s), estimated 3.0 MiB.\n\nGPU slots: 1/2; weights: 0.0 MiB; uploads: 3; "
     "hits: 7." + ADVICE),
])
def test_cache_prompt_text(info, want):
    assert D.cache_prompt_text(info) == want


@pytest.mark.parametrize("info, error", [
    ({"estimated_resident_bytes": 0}, KeyError),
    ({"entries": "many", "estimated_resident_bytes": 0}, ValueError),
    ({"entries": 1, "estimated_resident_bytes": 0, "decoder_pool": {"slots": 1}}, KeyError),
])
def test_cache_prompt_refuses_incomplete_statistics(info, error):
    with pytest.raises(error):
        D.cache_prompt_text(info)


def _adapter(i, preferred=False, **kw):
    return dict({"index": i, "backend": "Vulkan", "name": f"GPU {i}", "device_type": "Discrete",
                 "max_storage_buffers_per_shader_stage": 8, "preferred": preferred}, **kw)


def test_adapter_label_and_row_of_a_bare_record():
    record = {"index": 3}
    assert D.adapter_label(record) == "[3] :  ()"
    assert D.adapter_row(record) == (3, "", "", "", "")
    preferred = _adapter(1, True)
    assert D.adapter_label(preferred) == "[1] Vulkan: GPU 1 (Discrete) [preferred]"
    assert D.adapter_row(preferred) == (1, "Vulkan", "Discrete", "8", "GPU 1 [preferred]")


ADAPTERS = [_adapter(0), _adapter(1, name="Intel Arc"), _adapter(2, True),
            _adapter(3, backend="Metal", name="Intel Iris"), _adapter(4, True)]


@pytest.mark.parametrize("adapters, current_index, current_text, want", [
    (ADAPTERS, None, None, 2),
    (ADAPTERS[:2], None, "", 0),
    (ADAPTERS, 1, None, 1),
    (ADAPTERS, 9, None, 2),
    (ADAPTERS[:2], 9, None, 0),
    (ADAPTERS, None, "INTEL", 1),
    (ADAPTERS, None, "metal: intel", 3),
    (ADAPTERS, None, "nothing like it", 2),
    (ADAPTERS, 0, "Metal", 0),
])
def test_adapter_preselection(adapters, current_index, current_text, want):
    labels = [D.adapter_label(a) for a in adapters]
    mapping = {lb: int(a["index"]) for lb, a in zip(labels, adapters)}
    assert D.preselect_adapter(adapters, labels, mapping, current_index, current_text) == \
        labels[want]


@pytest.mark.parametrize("n, want", [(1, 4), (4, 4), (6, 6), (8, 8), (9, 8)])
def test_adapter_table_height(n, want):
    assert D.adapter_table_height(n) == want


@pytest.mark.parametrize("memory, major, minor, label, capability", [
    (24 * 2 ** 30, 8, 6, "[1] RTX (24.0 GB)", "8.6"),
    (int(11.9994 * 2 ** 30), 12, 0, "[1] RTX (12.0 GB)", "12.0"),
    (int(1.25 * 2 ** 30), 7, 5, "[1] RTX (1.2 GB)", "7.5"),
])
def test_cuda_device_record_and_label(memory, major, minor, label, capability):
    props = SimpleNamespace(name="RTX", total_memory=memory, major=major, minor=minor)
    record = D.cuda_device_record(1, props)
    assert D.cuda_device_label(record) == label and record["capability"] == capability


@pytest.mark.parametrize("C, values, starts", [
    (0, ["Band 1"], (0, 0, 0)), (1, ["Band 1"], (0, 0, 0)), (2, ["Band 1", "Band 2"], (0, 0, 0)),
    (3, ["Band 1", "Band 2", "Band 3"], (0, 2, 1)),
    (7, [f"Band {k}" for k in range(1, 8)], (0, 2, 1)),
])
def test_band_values_and_starting_bands(C, values, starts):
    assert D.band_values(C) == values and D.starting_bands(C) == starts


@pytest.mark.parametrize("mode, C, idx, want", [
    ("RGB", 5, (3, 2, 1), [3, 2, 1]), ("RGB", 3, (0, 2, 1), [0, 2, 1]),
    ("RGB", 2, (1, 0, 0), [1]), ("RGB", 1, (0, 0, 0), [0]), ("RGB", 0, (0, 0, 0), [0]),
    ("RGB", 4, (0, 0, 0), [0, 0, 0]), ("NDVI", 5, (3, 2, 1), "kept"),
])
def test_composite_bands(mode, C, idx, want):
    current = [9, 9, 9]
    got = D.composite_bands(mode, C, *idx, current)
    assert got is current if want == "kept" else got == want
