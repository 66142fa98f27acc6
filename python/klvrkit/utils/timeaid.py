"""Date-times on the network's time axis, the time labels that name frames, and acquisition
dates read from file names.

The neural field takes time as a number in [0, 1] over a dataset's global date range; these
helpers map a date-time onto that axis and back to a decimal year for display, read time
labels as UTC instants and find the frames they name, and tell of times read at the ends of a
range: as a line on standard output (`print_notice`, the normaliser's and the reader's way), or
for datasets and collections as a warning at the caller, once per query that gathers them
(`QueryNotices`).
"""

import contextvars
import functools
import os
import re
import sys
import warnings
from datetime import date, datetime, time as dtime, timezone

import numpy as np


def extract_date_from_filename(filename):
    """Return the acquisition date-time named in ``filename`` (a name or a path), else None.

    Tried in order, leftmost match of the first pattern that matches wins: ``_DYYYYMMDDTHHMMSS_``,
    ``_DYYYYMMDD_``, ``YYYY-MM-DD``, ``YYYYMMDD``. Date-only names get 10:30:00. An impossible
    date in the matching pattern raises ``ValueError``; later patterns are not tried then.
    """
    m = re.search(r"_D(\d{8})T(\d{6})_", filename)
    if m:
        return datetime.strptime(m.group(1) + m.group(2), "%Y%m%d%H%M%S")
    for pattern, text_of, fmt in (
        (r"_D(\d{8})_", lambda m: m.group(1), "%Y%m%d"),
        (r"(\d{4})-(\d{2})-(\d{2})", lambda m: m.group(0), "%Y-%m-%d"),
        (r"(\d{4})(\d{2})(\d{2})", lambda m: m.group(0), "%Y%m%d"),
    ):
        m = re.search(pattern, filename)
        if m:
            return datetime.strptime(text_of(m), fmt).replace(hour=10, minute=30, second=0)
    return None


def normalize_time(dt, global_start_date=None, global_end_date=None):
    """Map ``dt`` linearly onto [0.0, 1.0] over the global range, clamping outside it.

    Missing bounds default to 2024-01-01 10:30:00 and 2025-01-01 10:30:00. A date off the
    range prints a warning line and clamps; a zero-length range gives 0.0.
    """
    start = datetime(2024, 1, 1, 10, 30, 0) if global_start_date is None else global_start_date
    end = datetime(2025, 1, 1, 10, 30, 0) if global_end_date is None else global_end_date
    if dt < start or dt > end:
        print_notice(f"Date {dt} is out of global bounds. Clamping")
    # timedelta.total_seconds is whole microseconds / 10**6
    delta = (dt - start).total_seconds()
    total_seconds = (end - start).total_seconds()
    if total_seconds == 0:
        return 0.0
    t_norm = delta / total_seconds
    return max(0.0, min(1.0, t_norm))


def print_notice(text: str) -> None:
    """Tell of a value read at the end of its range as one "Warning: ..." line on standard
    output, the way the time normaliser and the reader tell of a clamp."""
    print(f"Warning: {text}.")


def as_datetime(value):
    """``value`` as a date-time: None and date-times unchanged; date texts, NumPy and pandas
    times converted (nanoseconds dropped)."""
    if value is None or isinstance(value, datetime):
        return value
    import pandas as pd

    return pd.Timestamp(value).to_pydatetime(warn=False)


def frame_time_range(times, global_start_date=None, global_end_date=None):
    """The global range frames are normalised over, as date-times: a bound given as None is
    the first (start) or last (end) of ``times`` at whole seconds."""
    start, end = as_datetime(global_start_date), as_datetime(global_end_date)
    if start is None:
        start = as_datetime(times[0]).replace(microsecond=0)
    if end is None:
        end = as_datetime(times[-1]).replace(microsecond=0)
    return start, end


def frame_time_norms(times, global_start_date=None, global_end_date=None):
    """The normalised time of each frame: ``normalize_time`` over the global range.

    The one rule by which every loader and the reader put frames on the time axis; the range
    is ``frame_time_range``'s. Frame times and bounds may be date-times or date texts.
    """
    frames = [as_datetime(t) for t in times]
    if not frames:
        return []
    start, end = frame_time_range(frames, global_start_date, global_end_date)
    return [normalize_time(t, start, end) for t in frames]


def refuse_reversed_range(global_start_date, global_end_date) -> None:
    """Refuse a global range that ends before it starts: no frame could lie on it."""
    if (isinstance(global_start_date, datetime) and isinstance(global_end_date, datetime)
            and global_start_date > global_end_date):
        raise ValueError(f"global_start_date {global_start_date} is after global_end_date "
                         f"{global_end_date}; give the earlier date as the start")


def refuse_descending(times, where) -> None:
    """Refuse frames dated out of order, naming the first such pair: the time axis runs from
    the first frame to the last, and a frame dated before its predecessor would be read at
    another time than it was encoded at. Frames of one time are allowed."""
    values = np.asarray(times)
    if values.ndim != 1 or values.size < 2:
        return
    back = np.flatnonzero(values[1:] < values[:-1])
    if back.size:
        i = int(back[0])
        raise ValueError(
            f"{where}: the frames' times do not ascend: frame {i} is dated "
            f"{as_datetime(values[i])} and frame {i + 1} {as_datetime(values[i + 1])}; sort the "
            f"frames by time first (an xarray Dataset: ds.sortby(\"time\"))")


def stored_frame_norms(timestamps, global_start=None, global_end=None):
    """The normalised time of each frame as a reader derives it from the texts a container
    stores: `frame_time_norms` over the parsed time stamps and range ends (None for a range end
    not stored)."""
    return frame_time_norms([parse_dt(s) for s in timestamps],
                            None if global_start is None else parse_dt(global_start),
                            None if global_end is None else parse_dt(global_end))


def denormalize_time_to_year_fraction(t_val, global_start_date, global_end_date):
    """Turn a normalised time into a decimal year for display: 2000 + elapsed Julian years.

    The base is always the year 2000, whatever the range starts on; nothing is clamped.
    """
    total_seconds = (global_end_date - global_start_date).total_seconds()
    seconds = t_val * total_seconds
    return 2000 + seconds / 31557600.0


# ---- instants -------------------------------------------------------------------------------

# "%Y-%m-%d %H:%M:%S" as strptime reads it (fields of one or two digits, a day padded with a
# blank, any run of blanks, any Unicode digit), read here since strptime takes a lock that a
# signal handler interrupting it, or a child forked meanwhile, would wait on for ever
_STAMP = re.compile(r"(\d\d\d\d)-(1[0-2]|0[1-9]|[1-9])-(3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9])"
                    r"\s+(2[0-3]|[0-1]\d|\d):([0-5]\d|\d):(6[0-1]|[0-5]\d|\d)")


def parse_dt(s):
    """A timestamp as a naive UTC date-time: "%Y-%m-%d %H:%M:%S", else ISO 8601 ("Z" for UTC);
    a value with a UTC offset is converted to UTC, so every time compares with every other.
    Takes no lock, so a read may parse in a signal handler or a forked child."""
    found = _STAMP.fullmatch(s) if isinstance(s, str) else None
    if found is not None:
        try:
            return datetime(*map(int, found.groups()))
        except ValueError:  # no such day, or a leap second
            pass
    dt = datetime.fromisoformat(str(s).replace("Z", "+00:00"))
    if dt.tzinfo is not None:
        dt = dt.astimezone(timezone.utc).replace(tzinfo=None)
    return dt


def utc_datetime(value):
    """A date-time, a date or a date text as a UTC date-time; a value without a UTC offset is
    read as UTC."""
    if isinstance(value, datetime):
        dt = value
    elif isinstance(value, date):
        dt = datetime.combine(value, dtime())
    elif isinstance(value, str):
        dt = parse_dt(value)
    else:
        dt = as_datetime(value)
    return dt.replace(tzinfo=timezone.utc) if dt.tzinfo is None else dt


def utc_seconds(value) -> float:
    """Seconds since the epoch of a date-time, a date or a date text (UTC unless it says)."""
    return utc_datetime(value).timestamp()


def utc_bound(value):
    """A range bound as a UTC date-time; None for an absent bound (None or "")."""
    return None if value in (None, "") else utc_datetime(value)


def utc_text(seconds: float) -> str:
    """ISO 8601 text of seconds since the epoch, "Z" for UTC."""
    return datetime.fromtimestamp(seconds, tz=timezone.utc).isoformat().replace("+00:00", "Z")


# ---- ranges ---------------------------------------------------------------------------------

def time_range_seconds(timestamps, start, end):
    """(start seconds, span seconds) of a time axis: the range its frames were normalised over
    (`frame_time_range`: the given bounds, else its first and last frame at whole seconds);
    None without either."""
    if (start in (None, "") or end in (None, "")) and not timestamps:
        return None
    ends = [utc_datetime(timestamps[0]), utc_datetime(timestamps[-1])] if timestamps else []
    g0, g1 = frame_time_range(ends, utc_bound(start), utc_bound(end))
    s0 = g0.timestamp()
    return s0, g1.timestamp() - s0


def chunk_time(chunk_range, dataset_range, t_norm: float) -> float:
    """A dataset-normalised time as the chunk model's own time coordinate: the instant it names
    over the dataset's range, placed on the chunk's range (not clamped)."""
    if dataset_range is None or chunk_range is None:
        return float(t_norm)
    g0, gspan = dataset_range
    c0, cspan = chunk_range
    target = g0 + float(t_norm) * (gspan if gspan != 0 else 1.0)
    return (target - c0) / (cspan if cspan != 0 else 1.0)


def nearest_frame(t_norms, t: float) -> int:
    """Index of the observed frame nearest to normalised time t (the lowest on a tie)."""
    return int(np.argmin(np.abs(np.asarray(t_norms, dtype=np.float64) - t)))


# ---- labels ---------------------------------------------------------------------------------

def is_time_label(value) -> bool:
    """A time named by its date: a text, a date or date-time, or a NumPy date-time."""
    return isinstance(value, (str, date, np.datetime64))


def time_key(value) -> str:
    """The canonical text of a time value: ISO 8601 with "Z" for UTC for a date-time, the text
    itself, or the value's text form."""
    if isinstance(value, datetime):
        return value.isoformat().replace("+00:00", "Z")
    if isinstance(value, str):
        return value
    return str(value)


@functools.lru_cache(maxsize=4096)
def text_utc_seconds(text: str):
    """UTC seconds of a date-time text (no offset read as UTC); None for a text that names no
    time of day or cannot be read."""
    if len(text) <= 10:  # a date alone matches by its day
        return None
    try:
        return utc_seconds(text)
    except (TypeError, ValueError, OverflowError):
        return None


def label_utc_seconds(value):
    """UTC seconds of a time label that names a time of day: a date-time, a NumPy date-time
    finer than a day or a date-time text, read without an offset as UTC; None for any other
    label."""
    if isinstance(value, np.datetime64):
        if np.isnat(value) or np.datetime_data(value.dtype)[0] in ("Y", "M", "W", "D"):
            return None
        value = value.astype("datetime64[us]").item()
        if not isinstance(value, datetime):  # beyond the years a date-time holds
            return None
    if isinstance(value, datetime):
        return utc_seconds(value)
    if isinstance(value, str):
        return text_utc_seconds(value)
    return None


def frame_of_label(timestamps, value):
    """The frame of `timestamps` (texts) that a time label names, None for none: an exact match
    (UTC written as "Z" or "+00:00", or the same instant, a time without an offset read as UTC)
    anywhere wins over the first frame of the same day."""
    target = time_key(value)
    utc = target.replace("Z", "+00:00")
    for i, stored in enumerate(timestamps):
        if target == stored or utc == stored.replace("Z", "+00:00"):
            return i
    instant = label_utc_seconds(value)
    if instant is not None:
        for i, stored in enumerate(timestamps):
            if text_utc_seconds(stored) == instant:
                return i
    day = target[:10]
    for i, stored in enumerate(timestamps):
        if day == stored[:10]:
            return i
    return None


# ---- notices of clamped times ---------------------------------------------------------------

_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep
# the texts of the query whose context a read runs in; None outside any query
_query_notices = contextvars.ContextVar("klvr_query_time_notices", default=None)


def warn_caller(text: str) -> None:
    """A `UserWarning` shown at the first caller outside the package, whose call it is about."""
    frame, level = sys._getframe(1), 2
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIR):
        frame, level = frame.f_back, level + 1
    warnings.warn(text, UserWarning, stacklevel=level)


def outside_range_text(outside, time_range,
                       index_hint="frame indices are given without interpolate=True") -> str:
    """One line naming the times outside a range, as (time, clamped normalised time) pairs, and
    the range ((start seconds, span seconds), or None for normalised time alone); where a
    time looks like a frame index, `index_hint` says how those are given."""
    shown = ", ".join(repr(v) if isinstance(v, str) else str(v) for v, _ in outside)
    if time_range is None:
        span = "the range 0 .. 1 of normalised time"
    else:
        g0, width = time_range
        span = f"the time range {utc_text(g0)} .. {utc_text(g0 + width)} (normalised 0 .. 1)"
    ends = {n for _, n in outside}
    end = ("its start (0.0)" if ends == {0.0} else "its end (1.0)" if ends == {1.0}
           else "its nearer end")
    one = len(outside) == 1
    text = (f"{'time' if one else 'times'} {shown} {'lies' if one else 'lie'} outside {span} "
            f"and {'is' if one else 'are'} clamped to {end}")
    if any(not is_time_label(v) and float(v) > 1 and float(v).is_integer() for v, _ in outside):
        text += f" ({index_hint})"
    return text


def tell_time_notice(text: str) -> None:
    """Tell of times read at the ends of the range: to the query whose context this runs in
    (`QueryNotices`), else as a warning at the caller."""
    notices = _query_notices.get()
    if notices is None:
        warn_caller(text)
    else:
        notices.append(text)


class QueryNotices:
    """The notices of times clamped to the range's ends that the reads of one query give: a
    read run through `run`, or on a worker thread under a copy of that context
    (`contextvars.copy_context().run`), adds its notice here instead of warning; `tell` warns
    of each distinct notice once, at the caller. A read outside any query warns itself."""

    def __init__(self) -> None:
        self._texts: list[str] = []
        self._told: set[str] = set()
        self._context = contextvars.copy_context()
        self._context.run(_query_notices.set, self._texts)

    def run(self, call, *args, **kwargs):
        """`call(*args, **kwargs)` in this query's context."""
        return self._context.run(call, *args, **kwargs)

    def tell(self) -> None:
        fresh = [t for t in dict.fromkeys(list(self._texts)) if t not in self._told]
        if fresh:
            self._told.update(fresh)
            warn_caller("; ".join(fresh))

    def telling(self, blocks):
        """The items of the iterator `blocks`, each made in this query's context, with what the
        reads gave told before each is handed on; the caller's own context stays untouched
        between items."""
        try:
            while True:
                try:
                    block = self._context.run(next, blocks)
                except StopIteration:
                    break
                self.tell()
                yield block
        finally:
            self._context.run(blocks.close)
        self.tell()
