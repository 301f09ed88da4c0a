"""Trading sessions: which period (trading day) each bar belongs to.

- ``fx``: the foreign-exchange day. It rolls over at 17:00 in New York (daylight
  saving included), and the session that opens then is the next calendar day's:
  Sunday evening's bars open Monday. A session that would fall on a Saturday or a
  Sunday (bars after Friday's close, or before 17:00 on Sunday) belongs to the
  following Monday, so a weekend never makes a period of its own.
- ``utc``: calendar days in UTC.
- ``HH:MM/ZONE`` (a zone of the tz database, e.g. ``09:00/Asia/Tokyo``): the day rolls
  over at HH:MM local time in ZONE. A rollover at noon or later opens the next calendar
  day's session (as fx does), an earlier one that same day's.

A session day is a number, days since 1970-01-01, of the session's calendar date.
"""

import re
from datetime import date, timedelta

import numpy as np

from runner.data import InputError

__all__ = ["Session", "parse", "default_for", "FX", "UTC_DAYS"]

DAY = 86400
_EPOCH = date(1970, 1, 1)
_CUSTOM = re.compile(r"(\d{1,2}):(\d{2})/(\S+)")


class Session:
    """A session rule; `rule` is its canonical text."""

    __slots__ = ("rule", "rollover", "zone", "weekend_to_monday")

    def __init__(self, rule, rollover, zone, weekend_to_monday=False):
        self.rule = rule
        self.rollover = rollover                # seconds after local midnight
        self.zone = zone                        # tz database name, None for UTC
        self.weekend_to_monday = weekend_to_monday

    def __repr__(self):
        return f"Session({self.rule!r})"

    def __eq__(self, other):
        return isinstance(other, Session) and other.rule == self.rule

    def __hash__(self):
        return hash(self.rule)

    def __reduce__(self):
        return parse, (self.rule,)

    def describe(self):
        """One line for the report."""
        if self.rule == "utc":
            return "utc: a period is a UTC calendar day"
        clock = f"{self.rollover // 3600:02d}:{self.rollover % 3600 // 60:02d}"
        text = f"{self.rule}: the day rolls over at {clock} {self.zone}"
        if self.rule == "fx":
            text += " (daylight saving included); weekend bars open Monday's session"
        return text

    def day_of(self, start):
        """The session day of each bar start (epoch seconds): int64, non-decreasing on sorted input."""
        start = np.asarray(start, dtype=np.float64)
        if self.zone is None:
            local = start
        else:
            local = start + _utc_offsets(start, self.zone)
        shift = self.rollover - (DAY if self.rollover >= DAY // 2 else 0)
        day = np.floor_divide(local - shift, DAY).astype(np.int64)
        if self.weekend_to_monday:
            weekday = (day + 3) % 7  # 1970-01-01 was a Thursday; Monday is 0
            day = day + np.where(weekday == 5, 2, np.where(weekday == 6, 1, 0))
        return day

    def label(self, day):
        """The calendar date of session day `day`."""
        return _EPOCH + timedelta(days=int(day))


def _offsets_at(seconds, zone):
    import pandas as pd

    utc = pd.DatetimeIndex(pd.to_datetime(seconds, unit="s", utc=True)).as_unit("s")
    local = utc.tz_convert(zone).tz_localize(None)
    return (local.asi8 - utc.tz_localize(None).asi8).astype(np.float64)


def _utc_offsets(start, zone):
    """Seconds to add to each UTC epoch second to get the local wall clock in `zone`.

    The offset is looked up once per hour that has bars (at its first and last second);
    only the bars of an hour in which the offset changes are looked up one by one.
    """
    info = _zoneinfo(zone)
    hour = np.floor_divide(np.floor(start), 3600)
    first = np.concatenate(([True], hour[1:] != hour[:-1])) if len(hour) else np.zeros(0, bool)
    hours = hour[first]
    at_start = _offsets_at(hours * 3600, info)
    at_end = _offsets_at(hours * 3600 + 3599, info)
    index = np.cumsum(first) - 1
    offsets = at_start[index]
    moving = (at_start != at_end)[index]
    if moving.any():
        offsets[moving] = _offsets_at(np.floor(start[moving]), info)
    return offsets


def _zoneinfo(zone):
    from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

    try:
        return ZoneInfo(zone)
    except (ZoneInfoNotFoundError, ValueError):
        raise InputError(f"session zone {zone!r} is not a time zone of the tz database "
                         "(e.g. America/New_York)") from None


FX = Session("fx", 17 * 3600, "America/New_York", weekend_to_monday=True)
UTC_DAYS = Session("utc", 0, None)


def parse(text):
    """The Session for 'fx', 'utc' or 'HH:MM/Area/City'; InputError on anything else."""
    if isinstance(text, Session):
        return text
    rule = str(text).strip()
    if rule.lower() == "fx":
        return FX
    if rule.lower() == "utc":
        return UTC_DAYS
    match = _CUSTOM.fullmatch(rule)
    if not match or int(match[1]) > 23 or int(match[2]) > 59:
        raise InputError(f"session {text!r} is not fx, utc or HH:MM/ZONE (e.g. 17:00/America/New_York)")
    hours, minutes, zone = int(match[1]), int(match[2]), match[3]
    _zoneinfo(zone)
    return Session(f"{hours:02d}:{minutes:02d}/{zone}", hours * 3600 + minutes * 60, zone)


def default_for(bars):
    """fx for the bundled data and any currency pair (by its file name), else utc."""
    from runner.data import bundled_data

    if bars.instrument is not None or str(bars.source) == str(bundled_data()):
        return FX
    return UTC_DAYS
