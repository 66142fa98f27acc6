"""Date-times on the network's time axis, and acquisition dates read from file names.

The neural field takes time as a number in [0, 1] over a dataset's global date range; these
helpers map a date-time onto that axis and back to a decimal year for display.
"""

import re
from datetime import datetime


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
        print(f"Warning: Date {dt} is out of global bounds. Clamping.")
    # timedelta.total_seconds is whole microseconds / 10**6
    delta = (dt - start).total_seconds()
    total_seconds = (end - start).total_seconds()
    if total_seconds == 0:
        return 0.0
    t_norm = delta / total_seconds
    return max(0.0, min(1.0, t_norm))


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


def denormalize_time_to_year_fraction(t_val, global_start_date, global_end_date):
    """Turn a normalised time into a decimal year for display: 2000 + elapsed Julian years.

    The base is always the year 2000, whatever the range starts on; nothing is clamped.
    """
    total_seconds = (global_end_date - global_start_date).total_seconds()
    seconds = t_val * total_seconds
    return 2000 + seconds / 31557600.0
