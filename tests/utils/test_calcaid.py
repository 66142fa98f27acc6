import math

import pytest

from klvrkit.utils.calcaid import calculate_time_params, suggest_kvc_config


def _value(lines, label):
    (line,) = [ln for ln in lines if ln.startswith(label)]
    return line[21:]


@pytest.mark.parametrize("args, n_max, span, end, eps, eps_text", [
    (("2010-02-01", 16, 11, 1.41, 10.0, 1.0), "496", "4960.0 days", "2023-09-01", 1 / 4960,
     "0.00020161"),
    (("2020-01-01", 16, 1, 2), "16", "80.0 days", "2020-03-21", 0.0125, "0.01250000"),
    (("2020-01-01", 16, 4, 7, 1), "5488", "5488.0 days", "2035-01-10", 1 / 5488, "0.00018222"),
    # a zero or negative span keeps the start (or goes back) and falls back to 0.001
    (("2020-01-01", 0, 4, 7), "0", "0.0 days", "2020-01-01", 0.001, "0.00100000"),
    (("2020-01-01", 16, 4, 7, 0), "5488", "0.0 days", "2020-01-01", 0.001, "0.00100000"),
    (("2020-01-01", -2, 1, 2, 1), "-2", "-2.0 days", "2019-12-30", 0.001, "0.00100000"),
    # n_levels 0 with an integer scale: the factor is 0.5
    (("2020-01-01", 15, 0, 2, 1), "7", "7.0 days", "2020-01-08", 1 / 7, "0.14285714"),
    # a fractional span advances by whole days; unpadded dates are accepted as written
    (("2010-2-1", 496, 1, 3, 10.00101), "496", "4960.5 days", "2023-09-01", 1 / 4960.50096,
     "0.00020159"),
])
def test_time_params(capsys, args, n_max, span, end, eps, eps_text):
    got_end, got_eps = calculate_time_params(*args)
    lines = capsys.readouterr().out.splitlines()
    assert (got_end, pytest.approx(got_eps, rel=1e-12)) == (end, eps)
    assert len(lines) == 9 and lines[0] == "--- Kelvara Time Parameters ---"
    assert lines[-1] == "-" * 30
    assert _value(lines, "Grid Max Cells:") == n_max
    assert _value(lines, "Total Span:") == span
    assert _value(lines, "Global Start:") == args[0]
    assert _value(lines, "Global End:") == end
    assert _value(lines, "Calculated Eps:") == f"{eps_text} (Normalized)"


def test_time_params_plain_forms(capsys):
    calculate_time_params("2010-02-01", 16, 11, 1.41, 10.0, 1.0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[2] == "Resolution:          10.0 days/cell"
    assert lines[6] == "Smooth Interval:     1.0 days (Physical)"
    calculate_time_params("2010-02-01", 16, 1, 2, 1, 0.00001)
    lines = capsys.readouterr().out.splitlines()
    assert lines[2] == "Resolution:          1 days/cell"
    assert lines[6] == "Smooth Interval:     1e-05 days (Physical)"


@pytest.mark.parametrize("args, error", [
    (("2010/02/01", 16, 4, 2), ValueError),
    (("2010-02-01x", 16, 4, 2), ValueError),
    (("2010-02-01", 16, 4, math.nan), ValueError),
    (("2010-02-01", 16, 4, math.inf), OverflowError),
    (("9999-12-01", 16, 4, 7), OverflowError),
    (("2010-02-01", 16, 4), TypeError),
])
def test_time_params_failures_print_nothing(capsys, args, error):
    with pytest.raises(error):
        calculate_time_params(*args)
    assert capsys.readouterr().out == ""


def _kvc(capsys, *args, **kwargs):
    result = suggest_kvc_config(*args, **kwargs)
    return result, capsys.readouterr().out.splitlines()


def test_kvc_worked_example_report(capsys):
    result, lines = _kvc(capsys, 8016, 4008, 365)
    assert lines == [
        "",
        "=== KVC Configuration Auto-Calculator ===",
        "Input: 8016x4008 pixels, 365 frames.",
        "Goal:  Base=256 -> Target=8016, Levels=8",
        "",
        "[1] Multi-Resolution Hierarchy:",
        " -> Calculated Scale: 1.6356",
        " -> Resolution Steps: [256, 418, 684, 1120, 1832, 2996, 4900, 8016]",
        "    (OK) Scale is in the golden range [1.4 - 2.0].",
        "",
        "[2] Spatial Hashmap (XY Plane):",
        " -> Estimated Valid Pixels: 16,064,064",
        " -> Ideal Log2 Size: 23.94",
        " -> Suggested xy_hash_size: 24 (Capacity: 16,777,216)",
        "",
        "[3] Temporal Hashmap (XT/YT Planes):",
        " -> Estimated Spatio-Temporal Entries: 1,462,920",
        " -> Ideal Log2 Size: 20.48",
        " -> Suggested t_hash_size: 21 (Capacity: 2,097,152)",
        "",
        "=== Final Recommended Config ===",
        "{'n_levels': 8, 'base_resolution': 256, 'per_level_scale': 1.6356, 'xy_hash_size': 24, "
        "'t_hash_size': 21, 'xt_hash_size': 21, 'yt_hash_size': 21}",
    ]
    assert list(result) == ["n_levels", "base_resolution", "per_level_scale", "xy_hash_size",
                            "t_hash_size", "xt_hash_size", "yt_hash_size"]


@pytest.mark.parametrize("args, kwargs, expect, check_line", [
    ((8016, 4008, 365), {"gpu_mem_gb": 48, "valid_pixel_ratio": 1.0},
     {"xy_hash_size": 25, "t_hash_size": 22}, None),
    ((512, 512, 12), {"n_levels": 1, "gpu_mem_gb": 8},
     {"per_level_scale": 1.0, "xy_hash_size": 19, "t_hash_size": 17},
     " -> Calculated Scale: 1.0000"),
    ((512, 512, 12), {"n_levels": 0}, {"per_level_scale": 1.0}, " -> Resolution Steps: []"),
    ((1024, 1024, 12), {"n_levels": 3}, {"per_level_scale": 2.0},
     "    (OK) Scale is in the golden range [1.4 - 2.0]."),
    ((300, 300, 12), {"n_levels": 5}, {}, " -> Resolution Steps: [256, 266, 277, 288, 299]"),
    ((2048, 512, 4), {"n_levels": 2}, {}, "    (!) Warning: Scale > 2.0. MLP interpolation might be hard."),
    ((1 << 10, 1 << 10, 4), {"valid_pixel_ratio": 1.0, "gpu_mem_gb": 40}, {"xy_hash_size": 20}, None),
    ((1 << 12, 1 << 12, 4), {"gpu_mem_gb": 23}, {"xy_hash_size": 21}, None),
    ((1 << 12, 1 << 12, 4), {"gpu_mem_gb": 39}, {"xy_hash_size": 23}, None),
    ((1 << 14, 1 << 14, 4), {"gpu_mem_gb": 39}, {"xy_hash_size": 24}, None),
    ((1 << 14, 1 << 14, 4), {"gpu_mem_gb": 40}, {"xy_hash_size": 26}, None),
    # integer conversions: reals truncate, truth values count as 1 and 0
    ((8016.9, 4008, 365.2), {"gpu_mem_gb": 24.9}, {"xy_hash_size": 24, "t_hash_size": 21}, None),
    ((100000, 16, 365), {"valid_pixel_ratio": True}, {"t_hash_size": 22, "xt_hash_size": 22,
                                                      "yt_hash_size": 22}, None),
])
def test_kvc_cases(capsys, args, kwargs, expect, check_line):
    result, lines = _kvc(capsys, *args, **kwargs)
    assert {k: result[k] for k in expect} == expect
    assert result["xt_hash_size"] == result["yt_hash_size"] == result["t_hash_size"]
    if check_line:
        assert check_line in lines


@pytest.mark.parametrize("kwargs, error, printed", [
    ({"width": "8016"}, TypeError, 0),
    ({"gpu_mem_gb": None}, TypeError, 0),
    ({"valid_pixel_ratio": "0.5"}, TypeError, 0),
    ({"n_levels": math.nan}, ValueError, 0),
    ({"height": math.inf}, OverflowError, 0),
    ({"base_resolution": 0}, ZeroDivisionError, 4),
    ({"valid_pixel_ratio": 0.0}, ValueError, 9),
    ({"num_timestamps": 0}, ValueError, 14),
    ({"base_resolution": -256}, TypeError, 7),
])
def test_kvc_failures_and_what_was_printed(capsys, kwargs, error, printed):
    args = {"width": 64, "height": 32, "num_timestamps": 5, **kwargs}
    with pytest.raises(error) as info:
        suggest_kvc_config(**args)
    if error is TypeError and printed == 0:
        name = next(iter(kwargs))
        assert f"'{name}'" in str(info.value)
    assert len(capsys.readouterr().out.splitlines()) == printed
