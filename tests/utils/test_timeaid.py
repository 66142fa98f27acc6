import os
import sys
import threading
import time
from datetime import date, datetime, timedelta, timezone

import pytest

import numpy as np

from klvrkit.dataset.dataset import KLVRDataset
from klvrkit.utils.timeaid import (
    as_datetime,
    denormalize_time_to_year_fraction,
    extract_date_from_filename,
    frame_time_norms,
    frame_time_range,
    normalize_time,
    parse_dt,
    time_range_seconds,
    utc_seconds,
)

WARN = "Warning: Date {} is out of global bounds. Clamping.\n"


@pytest.mark.parametrize(
    "name, expected",
    [
        ("scene_D20240112T103000_B04.tif", datetime(2024, 1, 12, 10, 30, 0)),
        ("x_D20240112T143015_y", datetime(2024, 1, 12, 14, 30, 15)),
        ("tile_D20240112_v2.tif", datetime(2024, 1, 12, 10, 30)),
        ("ndvi_2019-08-13.tif", datetime(2019, 8, 13, 10, 30)),
        ("ndvi_20190813.tif", datetime(2019, 8, 13, 10, 30)),
        ("/data/2021/ndvi_20190813.tif", datetime(2019, 8, 13, 10, 30)),
        # four time digits: neither D-pattern, the plain eight-digit run decides
        ("x_D20240112T1030_y", datetime(2024, 1, 12, 10, 30)),
        # pattern order beats position in the name
        ("2019-08-13_x_D20240112T143015_.tif", datetime(2024, 1, 12, 14, 30, 15)),
        ("2019-08-13_2020-01-01.tif", datetime(2019, 8, 13, 10, 30)),
        ("a_20200101_D20210202_b", datetime(2021, 2, 2, 10, 30)),
        ("x_202001011_y.tif", datetime(2020, 1, 1, 10, 30)),
        ("image.tif", None),
        ("", None),
    ],
)
def test_extract_date(name, expected):
    got = extract_date_from_filename(name)
    assert got == expected
    if got is not None:
        assert got.tzinfo is None and got.microsecond == 0


@pytest.mark.parametrize(
    "name",
    [
        "x_D20241340_y",  # pattern 2, month 13
        "x_D20240230T103000_y",  # 30 February
        "x_D20240112T240000_y",  # hour 24
        "x_D20240112T106000_y",  # minute 60
        "x_D00000101_y",  # year 0
        "frame_123456789.tif",  # first eight digits are no date
        "a_12345678_20200101.tif",  # a later valid run does not rescue it
        "2024-13-01.tif",
    ],
)
def test_extract_date_impossible_fails(name):
    with pytest.raises(ValueError):
        extract_date_from_filename(name)


def test_extract_date_non_text():
    with pytest.raises(TypeError):
        extract_date_from_filename(20240101)


@pytest.mark.parametrize(
    "dt, expected, warns",
    [
        (datetime(2024, 1, 1, 10, 30), 0.0, False),
        (datetime(2024, 7, 2, 10, 30), 0.5, False),
        (datetime(2025, 1, 1, 10, 30), 1.0, False),
        (datetime(2023, 12, 31, 10, 30), 0.0, True),
        (datetime(2025, 6, 1), 1.0, True),
        (datetime(2023, 12, 31, 10, 30, 0, 5), 0.0, True),
    ],
)
def test_normalize_default_range(capsys, dt, expected, warns):
    assert normalize_time(dt) == expected
    assert capsys.readouterr().out == (WARN.format(dt) if warns else "")


def test_normalize_warning_text_forms(capsys):
    normalize_time(datetime(2023, 1, 1, 1, 2, 3, 450))
    assert capsys.readouterr().out == WARN.format("2023-01-01 01:02:03.000450")
    tz = timezone(timedelta(hours=2))
    start, end = datetime(2024, 1, 1, tzinfo=tz), datetime(2024, 1, 2, tzinfo=tz)
    normalize_time(datetime(2025, 1, 1, tzinfo=tz), start, end)
    assert capsys.readouterr().out == WARN.format("2025-01-01 00:00:00+02:00")


def test_normalize_explicit_bounds_and_microseconds(capsys):
    start = datetime(2020, 1, 1)
    end = start + timedelta(microseconds=4)
    assert normalize_time(start + timedelta(microseconds=1), start, end) == 0.25
    # only the missing bound takes its default
    assert normalize_time(datetime(2024, 1, 1, 10, 30), None, datetime(2024, 1, 1, 22, 30)) == 0.0
    assert normalize_time(datetime(2024, 1, 1, 16, 30), None, datetime(2024, 1, 1, 22, 30)) == 0.5
    assert capsys.readouterr().out == ""


def test_normalize_zero_and_reversed_span(capsys):
    b = datetime(2022, 5, 5)
    assert normalize_time(b, b, b) == 0.0
    assert capsys.readouterr().out == ""
    assert normalize_time(datetime(2022, 5, 6), b, b) == 0.0
    assert capsys.readouterr().out == WARN.format("2022-05-06 00:00:00")
    # start after end: everything is off the range, the negative quotient is clamped
    late, early = datetime(2023, 1, 1), datetime(2022, 1, 1)
    assert normalize_time(datetime(2021, 1, 1), late, early) == 1.0
    assert normalize_time(datetime(2024, 1, 1), late, early) == 0.0
    assert normalize_time(datetime(2022, 7, 2, 12), late, early) == 0.5
    assert capsys.readouterr().out.count("Warning: Date") == 3


@pytest.mark.parametrize(
    "dt, start",
    [
        (datetime(2024, 3, 1), datetime(2024, 1, 1, tzinfo=timezone.utc)),
        (date(2024, 3, 1), None),
        (None, None),
    ],
)
def test_normalize_incomparable_fails_silently(capsys, dt, start):
    end = None if start is None else datetime(2025, 1, 1, tzinfo=timezone.utc)
    with pytest.raises(TypeError):
        normalize_time(dt, start, end)
    assert capsys.readouterr().out == ""


def test_denormalize():
    s, e = datetime(2024, 1, 1, 10, 30), datetime(2025, 1, 1, 10, 30)
    assert denormalize_time_to_year_fraction(0.0, s, e) == 2000
    assert denormalize_time_to_year_fraction(
        1.0, datetime(2000, 1, 1), datetime(2001, 1, 1)
    ) == 2000 + (366 * 86400) / 31557600.0
    # no clamping
    assert denormalize_time_to_year_fraction(2.0, s, e) == pytest.approx(2000 + 2 * 366 / 365.25)


@pytest.mark.parametrize(
    "call",
    [
        lambda: normalize_time(),
        lambda: normalize_time(datetime(2024, 2, 1), None, None, None),
        lambda: normalize_time(datetime(2024, 2, 1), start=None),
        lambda: denormalize_time_to_year_fraction(0.5, datetime(2024, 1, 1)),
        lambda: extract_date_from_filename(name="x"),
    ],
)
def test_signature_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_accepted():
    assert normalize_time(
        dt=datetime(2024, 7, 2, 10, 30), global_start_date=None, global_end_date=None
    ) == 0.5
    assert extract_date_from_filename(filename="a_20200101.tif") == datetime(2020, 1, 1, 10, 30)
    assert denormalize_time_to_year_fraction(
        t_val=0.0, global_start_date=datetime(2024, 1, 1), global_end_date=datetime(2025, 1, 1)
    ) == 2000


FRAMES = [datetime(2020, 1, 1, 0, 0, 0, 750000), datetime(2020, 1, 2), datetime(2020, 1, 3, 0, 0, 1)]


@pytest.mark.parametrize("start, end, expected", [
    # open bounds: the first and last frame, cut to whole seconds
    (None, None, [0.75 / 172801, 86400 / 172801, 1.0]),
    ("2020-01-01", "2020-01-05", [0.75 / 345600, 86400 / 345600, 172801 / 345600]),
    (datetime(2020, 1, 2), None, [0.0, 0.0, 1.0]),
])
def test_frame_time_norms_over_the_global_range(capsys, start, end, expected):
    assert frame_time_norms(FRAMES, start, end) == pytest.approx(expected, rel=1e-12)
    # a frame before the range clamps, with the usual warning
    assert ("out of global bounds" in capsys.readouterr().out) == (start is not None and end is None)


def test_frame_time_rule_takes_store_and_text_times():
    as_numpy = np.array(["2020-01-01T00:00:00.75", "2020-01-02", "2020-01-03T00:00:01"],
                        dtype="datetime64[ns]")
    assert frame_time_norms(as_numpy) == frame_time_norms(FRAMES)
    assert frame_time_range(as_numpy) == (datetime(2020, 1, 1), datetime(2020, 1, 3, 0, 0, 1))
    assert frame_time_norms([]) == []
    assert as_datetime("2020-03-04 05:06:07") == datetime(2020, 3, 4, 5, 6, 7)
    assert as_datetime(None) is None and as_datetime(FRAMES[0]) is FRAMES[0]


@pytest.mark.parametrize("naive, aware", [
    ("2020-03-01 00:00:00", "2020-03-01T00:00:00Z"),
    ("2020-07-01T12:30:00", "2020-07-01T14:30:00+02:00"),
    (datetime(2021, 1, 1), datetime(2021, 1, 1, tzinfo=timezone.utc)),
])
def test_naive_times_are_utc_whatever_the_host_zone(monkeypatch, naive, aware):
    monkeypatch.setenv("TZ", "America/New_York")
    time.tzset()
    try:
        assert utc_seconds(naive) == utc_seconds(aware)
        assert time_range_seconds([naive], None, None) == time_range_seconds([aware], None, None)
    finally:
        monkeypatch.undo()
        time.tzset()


# ---- time texts read without a lock ---------------------------------------------------------

def _strptime_then_iso(s):
    """How timestamps were read before: strptime's form, else ISO 8601 converted to UTC."""
    try:
        return datetime.strptime(s, "%Y-%m-%d %H:%M:%S")
    except (TypeError, ValueError):
        pass
    dt = datetime.fromisoformat(str(s).replace("Z", "+00:00"))
    return dt if dt.tzinfo is None else dt.astimezone(timezone.utc).replace(tzinfo=None)


def _outcome(parse, value):
    try:
        return parse(value)
    except Exception as e:  # noqa: BLE001 - the kind and text are compared
        return type(e), str(e)


@pytest.mark.parametrize("value", [
    # strptime's own form, and the leeway it gives
    "2024-01-05 10:30:00", "2024-1-5 3:4:5", "2024-01- 5 10:30:00", "2024-01-05  10:30:00",
    "2024-01-05\t10:30:00", "2024-01-05\u200310:30:00", "２０２４-０１-０５ １０:３０:００",
    "٢٠٢٤-٠١-٠٥ ١٠:٣٠:٠٠", "2024-12-31 23:59:59",
    # with "T" or a blank, minutes only, fractions, offsets and "Z"
    "2024-01-05T10:30:00", "2024-01-05 10:30", "2024-01-05T10:30", "2024-01-05T10",
    "2024-01-05 10:30:00.5", "2024-01-05T10:30:00.123456", "2024-01-05T10:30:00,25",
    "2024-01-05T10:30:00Z", "2024-01-05 10:30:00Z", "2024-01-05 10:30:00+00:00",
    "2024-01-05T10:30:00+02:00", "2024-01-05T01:30:00-05:30", "2024-01-05T10:30:00.5+01:00",
    # dates alone and ISO's short forms
    "2024-01-05", "20240105", "20240105T103000Z", "2024-W01-5",
    # no such time, or no form at all
    "2024-01-05 10:30:60", "2024-01-05 24:00:00", "2024-02-30 10:00:00", "2024-13-01 00:00:00",
    "0000-01-01 00:00:00", "2024-01-05 10:30:00 ", " 2024-01-05 10:30:00", "2024-01-05 10:30:00z",
    "2024-01-05T1٠:30:00", "2024/01/05 10:30:00", "", "not a time",
    # not a text
    None, 20240105, b"2024-01-05", datetime(2024, 1, 5, 10, 30), np.str_("2024-01-05 10:30:00"),
])
def test_timestamps_read_as_strptime_and_iso_read_them(value):
    want = _outcome(_strptime_then_iso, value)
    got = _outcome(parse_dt, value)
    assert got == want and type(got) is type(want)


def _read_holding_strptime_lock(read):
    """`read()` on a thread that holds strptime's lock, as a signal handler that interrupted
    strptime finds it: whether it ended within 20 s (what it raised is raised here)."""
    import _strptime

    lock, ended, raised = _strptime._cache_lock, threading.Event(), []

    def run():
        try:
            with lock:
                read()
        except BaseException as e:  # noqa: BLE001 - raised below
            raised.append(e)
        finally:
            ended.set()

    threading.Thread(target=run, daemon=True).start()
    if not ended.wait(20):
        lock.release()  # so that the rest of the run can parse again
        return False
    if raised:
        raise raised[0]
    return True


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "reader"))
    from klvr_fixtures import make_case

    case = make_case(shape=(3, 6, 8, 2), mask="no", residuals="no")
    return case.write(tmp_path_factory.mktemp("times") / "c.klvr")


def _point(ds):
    tr = ds.transform
    return [[tr.c + 1.5 * tr.a, tr.f + 1.5 * tr.e]]


@pytest.mark.parametrize("read", [
    pytest.param(lambda path, ds: KLVRDataset(path, mode="native_cpu").close(), id="open"),
    pytest.param(lambda path, ds: ds.series((0, 0)), id="chunk-load"),
    pytest.param(lambda path, ds: ds.query(points=_point(ds), time="2021-02-01 00:00:07",
                                           interpolate=True), id="date-text"),
    pytest.param(lambda path, ds: ds.query(points=_point(ds), time="2021-12-31 00:00:00"),
                 id="frame-label"),
])
def test_reads_parse_times_without_a_lock(container, read):
    with KLVRDataset(container, mode="native_cpu") as ds:
        assert _read_holding_strptime_lock(lambda: read(container, ds))
