"""Periods of bars at a frequency, and the bars resampled to them.

A frequency cuts time into periods; every bar belongs to the period its start lies in.

- ``1D``: session days (runner.sessions: a day rolls over at the session's rollover).
- ``1h``, ``4h``: blocks of one or four hours of the session zone's local clock, counted
  from the rollover: with fx (17:00 New York) the 4h blocks open at 17:00, 21:00, 01:00,
  05:00, 09:00 and 13:00 New York time, with utc at 00:00, 04:00 ... UTC. When the clock
  goes back, its repeated hour joins the block it repeats; a block the clock jumps over
  has no bars.
- ``1W``: weeks of session days, Monday to Sunday: a week opens with Monday's session
  (with fx, at Friday's 17:00 New York close: the weekend's bars are Monday's).
- ``1M``: calendar months of session days: a month opens with the session of its first
  day (with fx, at 17:00 New York on the day before; when the month begins on a weekend,
  at Friday's close, its first session being Monday's). With utc both open at midnight UTC.

``resample`` gives one bar a period with the periodic call's aggregation: the first
bar's start and opens, the highest highs, the lowest lows, the last bar's end and
closes on both sides, the volumes summed in bar order. The periodic call's ``last_bar``
is the same bar, bit for bit.
"""

import math
from datetime import UTC, date, datetime, timedelta

import numpy as np

from runner.data.bars import COLUMNS, Bars, InputError

__all__ = ["FREQUENCIES", "period_keys", "period_label", "aggregate", "resample"]

FREQUENCIES = ("1D", "1h", "4h", "1W", "1M")
_HOURS = {"1h": 1, "4h": 4}
_DAY = 86400
_EPOCH = date(1970, 1, 1)


def check_frequency(frequency):
    """`frequency` when it is one of FREQUENCIES; InputError of one line otherwise."""
    if not isinstance(frequency, str) or frequency not in FREQUENCIES:
        shown = repr(frequency)[:60]
        raise InputError(f"frequency {shown} is not one of {', '.join(FREQUENCIES)} "
                         "(1D: session days; 1h, 4h: hours of the session's clock; 1W, 1M: weeks, months)")
    return frequency


def period_keys(start, frequency, day, rollover=0, zone=None):
    """The period of each bar start (epoch seconds) at `frequency`, an int64 key equal
    within a period and non-decreasing on sorted input. `day` gives each start's session
    day (days since 1970-01-01); `rollover` (seconds after local midnight) and `zone`
    (tz database name, None for UTC) are the session's."""
    check_frequency(frequency)
    start = np.asarray(start, dtype=np.float64)
    day = np.asarray(day, dtype=np.int64)
    if frequency == "1D":
        return day
    if frequency == "1W":
        return np.floor_divide(day + 3, 7)  # 1970-01-01 was a Thursday: a week key changes on Mondays
    if frequency == "1M":
        return day.astype("datetime64[D]").astype("datetime64[M]").astype(np.int64)
    span = _HOURS[frequency] * 3600
    local = start + _utc_offsets(zone, start)
    key = np.floor_divide(local - rollover, span).astype(np.int64)
    # A clock set back by more than a block would step back: a period never reopens.
    return np.maximum.accumulate(key) if len(key) else key


def period_label(key, frequency, rollover=0):
    """The name of period `key`: the session date (1D), the date of its Monday (1W) or
    of its first day (1M), the local clock time its block opens at (1h, 4h)."""
    key = int(key)
    if frequency == "1D":
        return _EPOCH + timedelta(days=key)
    if frequency == "1W":
        return _EPOCH + timedelta(days=7 * key - 3)
    if frequency == "1M":
        return date(1970 + key // 12, key % 12 + 1, 1)
    return datetime(1970, 1, 1) + timedelta(seconds=key * _HOURS[frequency] * 3600 + rollover)


_OFFSETS: dict = {}  # (zone, first day, last day) -> (transition instants, offsets)


def _utc_offsets(zone, start):
    """The zone's UTC offset (seconds) at each of `start`."""
    if zone is None or not len(start):
        return np.zeros(len(start))
    first = int(math.floor(float(np.min(start)) / _DAY)) - 1
    last = int(math.floor(float(np.max(start)) / _DAY)) + 1
    key = (zone, first, last)
    found = _OFFSETS.get(key)
    if found is None:
        found = _OFFSETS[key] = _transitions(zone, first, last)
        if len(_OFFSETS) > 64:
            _OFFSETS.clear()
            _OFFSETS[key] = found
    instants, offsets = found
    return offsets[np.searchsorted(instants, start, side="right")]


def _transitions(zone, first, last):
    """The instants the zone's offset changes between days `first` and `last`, found
    by the offset at each UTC midnight and a bisection to the second where it
    changed, and the offset before the first and after each."""
    from zoneinfo import ZoneInfo

    info = ZoneInfo(zone)

    def offset(t):
        return datetime.fromtimestamp(t, UTC).astimezone(info).utcoffset().total_seconds()

    midnights = [d * _DAY for d in range(first, last + 1)]
    values = [offset(t) for t in midnights]
    instants, offsets = [], [values[0]]
    for i in range(len(values) - 1):
        if values[i + 1] == values[i]:
            continue
        lo, hi = midnights[i], midnights[i + 1]  # offset(lo) is the old one, offset(hi) the new
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if offset(mid) == values[i] else (lo, mid)
        instants.append(float(hi))
        offsets.append(values[i + 1])
    return np.array(instants, dtype=np.float64), np.array(offsets, dtype=np.float64)


def aggregate(bars, key):
    """First and last bar index of each period (`key`: each bar's period, equal within
    one) and its aggregate bar's columns; highs, lows and the volume reduced by NumPy's
    reduceat."""
    n = len(bars)
    first = np.flatnonzero(np.concatenate(([True], key[1:] != key[:-1])))
    last = np.concatenate((first[1:] - 1, [n - 1]))
    agg = {"day": key[first], "first": first, "last": last,
           "start": bars.start[first], "end": bars.end[last]}
    for side in ("bid", "ask"):
        agg[f"{side}_open"] = getattr(bars, f"{side}_open")[first]
        agg[f"{side}_high"] = np.maximum.reduceat(getattr(bars, f"{side}_high"), first)
        agg[f"{side}_low"] = np.minimum.reduceat(getattr(bars, f"{side}_low"), first)
        agg[f"{side}_close"] = getattr(bars, f"{side}_close")[last]
    agg["volume"] = np.add.reduceat(bars.volume, first)
    return agg


def _sums_in_order(values, first, last):
    """Each period's sum of `values`, added one by one from its first bar, as the
    engine adds a period's volume (reduceat may add in pairs, another rounding)."""
    length = last - first + 1
    if len(first) <= int(length.max()):
        return np.array([np.add.accumulate(values[i:j + 1])[-1] for i, j in zip(first.tolist(), last.tolist())],
                        dtype=np.float64)
    total = values[first].copy()
    for k in range(1, int(length.max())):
        more = np.flatnonzero(length > k)
        total[more] += values[first[more] + k]
    return total


def resample(bars, frequency, session=None):
    """`bars` (a Bars) as one bar a period of `frequency` (see FREQUENCIES), with the
    periodic call's aggregation. `session` (a runner.sessions.Session, default UTC
    days) places the periods; each bar's line is its period's first line, and the bar
    length is the shortest gap between two period starts (0 for one period)."""
    if not isinstance(bars, Bars):
        raise TypeError(f"bars must be a runner.data.Bars, got {type(bars).__name__}")
    check_frequency(frequency)
    start = bars.start
    if session is None:
        day, rollover, zone = np.floor_divide(start, _DAY).astype(np.int64), 0, None
    else:
        day, rollover, zone = session.day_of(start), session.rollover, session.zone
    if len(bars) == 0:
        return bars.slice(0, 0)
    if len(bars) > 1 and not (np.diff(start) > 0).all():
        raise InputError(f"{bars.source}: bars are not in time order")
    key = period_keys(start, frequency, day, rollover, zone)
    agg = aggregate(bars, key)
    agg["volume"] = _sums_in_order(bars.volume, agg["first"], agg["last"])
    starts = agg["start"]
    gap = float(np.min(np.diff(starts))) if len(starts) > 1 else 0.0
    return Bars({name: agg[name] for name in COLUMNS}, bars.line[agg["first"]], source=bars.source,
                spread=bars.spread, bar_seconds=gap, instrument=bars.instrument,
                no_volume=np.logical_and.reduceat(bars.no_volume, agg["first"]))
