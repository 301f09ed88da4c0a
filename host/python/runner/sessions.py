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

A rollover is one instant a day. When the clock goes back and shows HH:MM twice (01:30
in New York on the first Sunday of November), the day rolls over at the first time; when
it jumps past HH:MM (02:30 on the second Sunday of March), at the instant the clock as it
was before the change would have shown HH:MM (03:30 by the new clock). So a session
never ends before it starts, and bars in time order have session days in order.

A session day is a number, days since 1970-01-01, of the session's calendar date.

``periods(session, frequency)`` cuts a run into the periods of its periodic call at a
frequency of runner.data.periods (1D, 1h, 4h, 1W, 1M) placed by the session: at 1D the
session itself, its days the periods.
"""

import re
from datetime import date, datetime, time, timedelta

import numpy as np

from runner.data import InputError
from runner.data.periods import check_frequency, period_keys, period_label

__all__ = ["Session", "Periods", "parse", "periods", "default_for", "FX", "UTC_DAYS"]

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
        late = self.rollover >= DAY // 2  # the session opened is the next calendar day's
        if self.zone is None or not len(start):
            day = np.floor_divide(start - (self.rollover - (DAY if late else 0)), DAY).astype(np.int64)
        else:
            # The rollover instant of every local date the bars can touch (an offset is
            # under 26 hours); a bar is in the session of the last rollover at or before it.
            first = int(np.floor(np.min(start) / DAY)) - 2
            last = int(np.floor(np.max(start) / DAY)) + 2
            instants = _rollovers(self.zone, self.rollover, first, last)
            # The day after the k-th rollover, for every k: the weekend moved on these few
            # values, and each bar takes its own by the count of rollovers at or before it.
            days = first - 1 + int(late) + np.arange(len(instants) + 1, dtype=np.int64)
            if self.weekend_to_monday:
                days = _weekend_to_monday(days)
            return days[_rollovers_before(instants, start)]
        if self.weekend_to_monday:
            day = _weekend_to_monday(day)
        return day

    def label(self, day):
        """The calendar date of session day `day`."""
        return _EPOCH + timedelta(days=int(day))


class Periods:
    """The periods of `session` at `frequency` (1h, 4h, 1W or 1M): ``day_of(start)``
    gives each bar start's period key (int64, non-decreasing on sorted input),
    ``label(key)`` its name, as a Session does for its days."""

    __slots__ = ("session", "frequency")

    def __init__(self, session, frequency):
        self.session = session
        self.frequency = frequency

    def __repr__(self):
        return f"Periods({self.session.rule!r}, {self.frequency!r})"

    def __eq__(self, other):
        return isinstance(other, Periods) and (other.session, other.frequency) == (self.session, self.frequency)

    def __hash__(self):
        return hash((self.session, self.frequency))

    def __reduce__(self):
        return periods, (self.session, self.frequency)

    def day_of(self, start):
        session = self.session
        return period_keys(start, self.frequency, session.day_of(start), session.rollover, session.zone)

    def label(self, key):
        return period_label(key, self.frequency, self.session.rollover)


def periods(session, frequency):
    """The periods of `session` at `frequency`: the session itself for 1D, else a
    Periods; InputError of one line for a frequency that is none of 1D, 1h, 4h, 1W, 1M."""
    if check_frequency(frequency) == "1D":
        return session
    return Periods(session, frequency)


def _weekend_to_monday(day):
    weekday = (day + 3) % 7  # 1970-01-01 was a Thursday; Monday is 0
    return day + np.where(weekday == 5, 2, np.where(weekday == 6, 1, 0))


def _rollovers_before(instants, start):
    """How many of the sorted `instants` lie at or before each of `start`. Bars come in
    time order: then each instant is placed among the bars, a few thousand binary
    searches where each bar's own would be a million, and the counts run up by a sum."""
    n = len(start)
    if n > len(instants) and bool(np.all(start[1:] >= start[:-1])):
        first_at_or_after = np.searchsorted(start, instants, side="left")
        return np.cumsum(np.bincount(first_at_or_after, minlength=n + 1)[:n])
    return np.searchsorted(instants, start, side="right")


_ROLLOVERS: dict = {}  # (zone, rollover, first, last) -> instants: every run of a sweep asks again


def _rollovers(zone, rollover, first, last):
    """Epoch seconds of the rollover on each local date from day `first` to `last`
    (days since 1970-01-01): the first of two times the clock shows it, or the old
    clock's when it skips it (fold=0)."""
    key = (zone, rollover, first, last)
    found = _ROLLOVERS.get(key)
    if found is None:
        info = _zoneinfo(zone)
        clock = time(rollover // 3600, rollover % 3600 // 60)
        found = np.array([datetime.combine(_EPOCH + timedelta(days=d), clock, tzinfo=info).timestamp()
                          for d in range(first, last + 1)], dtype=np.float64)
        found.flags.writeable = False
        if len(_ROLLOVERS) >= 64:
            _ROLLOVERS.clear()
        _ROLLOVERS[key] = found
    return found


def _zoneinfo(zone):
    from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

    try:
        return ZoneInfo(zone)
    except (ZoneInfoNotFoundError, ValueError, OSError):  # OSError: a folder of zones, a name too long
        raise InputError(f"session zone {_short(zone)!r} is not a time zone of the tz database "
                         "(e.g. America/New_York)") from None


def _short(text, limit=60):
    return text if len(text) <= limit else text[:limit] + "..."


FX = Session("fx", 17 * 3600, "America/New_York", weekend_to_monday=True)
UTC_DAYS = Session("utc", 0, None)


def parse(text):
    """The Session for 'fx', 'utc' or 'HH:MM/Area/City'; InputError on anything else."""
    if isinstance(text, Session):
        return text
    if not isinstance(text, str):
        raise TypeError(f"session must be fx, utc, HH:MM/ZONE or a Session, not {type(text).__name__}")
    rule = text.strip()
    if rule.lower() == "fx":
        return FX
    if rule.lower() == "utc":
        return UTC_DAYS
    match = _CUSTOM.fullmatch(rule)
    if not match or int(match[1]) > 23 or int(match[2]) > 59:
        raise InputError(f"session {_short(text)!r} is not fx, utc or HH:MM/ZONE (e.g. 17:00/America/New_York)")
    hours, minutes, zone = int(match[1]), int(match[2]), match[3]
    _zoneinfo(zone)
    return Session(f"{hours:02d}:{minutes:02d}/{zone}", hours * 3600 + minutes * 60, zone)


def default_for(bars, instrument=None, declared=None):
    """fx for the bundled data and any currency pair (named by `instrument`, by the file
    name or by the ticker of the data, else by `declared`, the instrument the strategy
    declares), else utc. `instrument` given decides."""
    from runner.data import bundled_data, instrument_of

    if instrument is not None:
        return FX if instrument_of(str(instrument).replace("/", "")) is not None else UTC_DAYS
    if bars.instrument is not None or str(bars.source) == str(bundled_data()):
        return FX
    if declared is not None:
        return default_for(bars, declared)
    return UTC_DAYS
