"""Columns to checked Bars, the data layer's third stage: which column is which (the
plan), the timestamps read as epoch seconds, and every check of the values, each one
over whole columns, with the message that names the first bad line.

Rules: a reader hands columns (pandas Series or NumPy arrays) and the file line of each
row; ``_build`` checks them all and raises one InputError naming the earliest line of
the first problem in file order, else gives the Bars. Nothing here opens a file.
"""

import math
import re

import numpy as np

from runner.data.bars import DEFAULT_SPREAD, FIELDS, TIME_UNITS, Bars, InputError

TIMESTAMP_NAMES = ("timestamp", "time", "datetime", "date")
VOLUME_NAMES = ("volume", "vol", "tickvol", "tick_volume")
_UNIT_WORDS = {"s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds"}
# Seconds since the epoch from 1900 up to (not including) 10^11, the year 5138: a
# larger number is a timestamp in a finer unit.
_EPOCH_MIN, _EPOCH_MAX = -2208988800.0, 1e11
# The last second pandas' nanosecond times hold (2262-04-11 23:47:16 UTC): the run's
# time index is one of those.
_LAST = float(np.iinfo(np.int64).max // 10**9)
_NAT = np.iinfo(np.int64).min  # NaT's count of ticks


def _normal(name):
    return str(name).strip().strip("<>").strip().lower()


class _Source:
    """How to name a place in the data in a message, and the text of a cell there."""

    def __init__(self, where, unit, cell):
        self.where, self.unit, self._cell = where, unit, cell

    def at(self, line):
        return f"{self.where}: {self.unit} {line}"

    def cell(self, line, column, value):
        text = self._cell(line, column)
        if text is None:
            text = _value_text(value)
        return text


def _value_text(value):
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e16:
        return str(int(value))
    return str(value)


def _at(series, row):
    """The value at position `row` of a column: a pandas Series or a NumPy array."""
    return series[row] if isinstance(series, np.ndarray) else series.iloc[row]


def _plan(names, src, spread, index_time=False):
    """Maps each needed field to its column position: time (or date and clock), the
    bid and maybe ask prices, volume."""
    index = {}
    for i, name in enumerate(names):
        index.setdefault(name, i)
    where = src.where
    plan = {}

    def find(*candidates):
        for name in candidates:
            if name in index:
                return index[name]
        return None

    if "date" in index and "time" in index and not any(n in index for n in ("timestamp", "datetime")):
        plan["date"], plan["clock"] = index["date"], index["time"]
    else:
        time_col = find(*TIMESTAMP_NAMES)
        if time_col is None and names and names[0] in ("", "unnamed: 0"):
            time_col = 0
        if time_col is not None:
            plan["time"] = time_col
        elif not index_time:
            raise InputError(f"{where}: no timestamp column: name one of {', '.join(TIMESTAMP_NAMES)} "
                             "(or date and time), or leave the first column's header empty")
    two_sided = any(f"ask_{f}" in index for f in FIELDS)
    if two_sided and spread is not None:
        raise InputError(f"{where}: the data has ask columns, so spread= does not apply")
    for field in FIELDS:
        bid = find(f"bid_{field}", field)
        if bid is None:
            raise InputError(f"{where}: missing column '{f'bid_{field}' if two_sided else field}'")
        plan[f"bid_{field}"] = bid
        if two_sided:
            ask = find(f"ask_{field}")
            if ask is None:
                raise InputError(f"{where}: missing column 'ask_{field}'")
            plan[f"ask_{field}"] = ask
    volume = find(*VOLUME_NAMES)
    if volume is not None:
        plan["volume"] = volume
    return plan


class _Problems:
    """The first problem of each check; `raise_first` names the earliest line."""

    def __init__(self, src, line):
        self.src, self.line, self.found = src, line, []

    def add(self, mask, order, message):
        """`mask`: bool per row (None: no bad row); `message(row)` the text for a bad row."""
        if mask is None:
            return
        bad = np.flatnonzero(mask)
        if len(bad):
            row = int(bad[0])
            self.found.append((int(self.line[row]), order, row, message))

    def raise_first(self, diagnose=None):
        if not self.found:
            return
        line, _, row, message = min(self.found, key=lambda f: f[:2])
        if diagnose is not None:  # a short or long row explains what follows it
            counted = diagnose()
            if counted is not None:
                raise InputError(counted)
        raise InputError(f"{self.src.at(line)}: {message(row)}")


def _all_finite(values):
    """Whether every float64 value is finite, in one pass that makes no array: their sum
    is (an overflow to infinity says no, and the element-wise test then decides)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return not len(values) or bool(np.isfinite(np.add.reduce(values)))


def _unfinite(values):
    """The mask of the values that are not finite, None when there is none."""
    return None if _all_finite(values) else ~np.isfinite(values)


def _numbers(series):
    """float64 values of a column and the mask of cells that are not numbers (None when
    every cell is one)."""
    if isinstance(series, np.ndarray):  # numbers, as pyarrow read them (an array of their own)
        values = series.astype(np.float64, copy=False)
        return values, _unfinite(values)
    import pandas as pd

    if _not_real(series.dtype):
        values = np.full(len(series), np.nan)
        return values, np.ones(len(series), bool)
    if pd.api.types.is_numeric_dtype(series.dtype):
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
        return values, _unfinite(values)
    numbers = pd.to_numeric(series, errors="coerce")
    if _not_real(numbers.dtype):  # complex numbers among the cells: not numbers here
        complex_cell = np.array([isinstance(v, (complex, np.complexfloating)) for v in series], dtype=bool)
        numbers = pd.to_numeric(series.where(~complex_cell, None), errors="coerce")
    values = numbers.to_numpy(dtype=np.float64, na_value=np.nan)
    return values, _unfinite(values)


def _blank_or_nan(series):
    """Cells that are empty or spell NaN (or are None/NaN objects)."""
    if isinstance(series, np.ndarray):  # numbers, as pyarrow read them
        return np.isnan(series) if series.dtype.kind == "f" else np.zeros(len(series), bool)
    import pandas as pd

    if pd.api.types.is_numeric_dtype(series.dtype) and not pd.api.types.is_bool_dtype(series.dtype):
        return series.isna().to_numpy()
    text = series.astype(object).map(lambda v: "" if v is None or (isinstance(v, float) and math.isnan(v)) else str(v))
    return text.str.strip().str.lower().isin(("", "nan", "na", "n/a", "null", "none")).to_numpy()


def _not_real(dtype):
    """Bools and complex numbers are not prices or times (a number's imaginary part would
    be dropped without a word)."""
    import pandas as pd

    return pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_complex_dtype(dtype)


def _times(columns, plan, src, problems, time_unit, dayfirst=None):
    """Epoch seconds (float64, NaN where unreadable) and the timestamp text of a row."""
    if "date" in plan:
        date = columns["date"].astype(str).str.strip()
        clock = columns["clock"].astype(str).str.strip()
        series = date + " " + clock

        def text(row):
            return f"{date.iloc[row]} {clock.iloc[row]}"
    else:
        series = columns["time"]
        pos = plan["time"]

        def text(row):
            return src.cell(int(problems.line[row]), pos, _at(series, row))

    if isinstance(series, np.ndarray):  # as pyarrow read them: dates and times, or numbers
        dates, numbers = series.dtype.kind == "M", series.dtype.kind != "M"
    else:
        import pandas as pd

        dates = pd.api.types.is_datetime64_any_dtype(series.dtype)
        numbers = pd.api.types.is_numeric_dtype(series.dtype) and not _not_real(series.dtype)
    if dates:
        seconds = _datetime_seconds(series)
        if time_unit not in (None, "s"):
            raise InputError(f"{src.where}: time_unit={time_unit!r} applies to epoch numbers, the timestamps "
                             "are dates")
    elif numbers:
        seconds = _epoch_seconds(series if isinstance(series, np.ndarray) else series.to_numpy(),
                                 src, problems, text, time_unit)
    else:
        strings = series.astype(object)
        first = next((v for v in strings if isinstance(v, str) and v.strip()), None)
        if first is not None and re.fullmatch(r"\s*[+-]?\d+(\.\d*)?\s*", first):
            numbers = pd.to_numeric(strings, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
            bad = ~np.isfinite(numbers)
            problems.add(bad, 0, lambda row: f"cannot read {text(row)!r} as a timestamp")
            seconds = _epoch_seconds(np.where(bad, 0.0, numbers), src, problems, text, time_unit)
            seconds[bad] = np.nan
        else:
            if time_unit not in (None, "s"):
                raise InputError(f"{src.where}: time_unit={time_unit!r} applies to epoch numbers, the "
                                 "timestamps are dates")
            year_last = None if first is None else re.match(r"\s*\d{1,2}([/.-])\d{1,2}\1\d{4}", first)
            if first is not None and re.match(r"\s*\d{4}\.\d{1,2}\.\d{1,2}", first):
                parsed = pd.to_datetime(strings.str.strip(), format=_dotted_format(first.strip(), "%Y.%m.%d"),
                                        utc=True, errors="coerce")
            elif year_last is not None:
                if dayfirst is None:
                    row = int(np.flatnonzero(strings.to_numpy() == first)[0])
                    raise InputError(f"{src.at(int(problems.line[row]))}: timestamp {first.strip()!r} has its year "
                                     "last: say whether the day comes first (dayfirst)")
                mark = year_last[1]
                date = f"%d{mark}%m{mark}%Y" if dayfirst else f"%m{mark}%d{mark}%Y"
                parsed = pd.to_datetime(strings.str.strip(), format=_dotted_format(first.strip(), date), utc=True,
                                        errors="coerce")
            elif first is not None:
                parsed = pd.to_datetime(strings, format="ISO8601", utc=True, errors="coerce")
            else:  # datetime.date objects from a date-only column
                parsed = pd.to_datetime(strings, utc=True, errors="coerce")
            seconds = _datetime_seconds(parsed)
    if len(seconds) and _all_finite(seconds) and _EPOCH_MIN <= seconds.min() and seconds.max() <= _LAST:
        return seconds, text  # every timestamp read and in range (two passes that make no array)
    unread = np.isnan(seconds)
    problems.add(unread, 0, lambda row: f"cannot read {text(row)!r} as a timestamp")
    with np.errstate(invalid="ignore"):
        outside = ~unread & ((seconds < _EPOCH_MIN) | (seconds > _LAST))
    problems.add(outside, 0, lambda row: f"timestamp {text(row)!r} lies outside 1900-01-01 to 2262-04-11")
    return seconds, text


def _dotted_format(first, fmt):
    """`fmt`, the format of the date, with the clock of `first` after it."""
    _, _, clock = first.partition(" ")
    if clock:
        fmt += " %H:%M:%S" if clock.count(":") >= 2 else " %H:%M"
        if "." in clock:
            fmt += ".%f"
    return fmt


def _datetime_seconds(series):
    if isinstance(series, np.ndarray):
        stamps = series
    else:
        import pandas as pd

        values = pd.Series(series)
        if getattr(values.dt, "tz", None) is not None:
            values = values.dt.tz_convert("UTC").dt.tz_localize(None)
        stamps = values.to_numpy()
    unit = np.datetime_data(stamps.dtype)[0]
    if unit not in TIME_UNITS:  # minutes, days ...: whole seconds hold them
        stamps = stamps.astype("datetime64[s]")
        unit = "s"
    # Counted in the data's own unit (seconds as pyarrow reads them, microseconds past
    # 2262 ...): nothing converts through nanoseconds, which would overflow.
    ticks, per = stamps.view(np.int64), TIME_UNITS[unit]
    # (in seconds the same bits without the division: + 0.0 changes no whole number)
    seconds = ticks.astype(np.float64) if per == 1 else (ticks // per).astype(np.float64) + (ticks % per) / per
    if len(ticks) and ticks.min() == _NAT:
        seconds[np.isnat(stamps)] = np.nan
    return seconds


def _epoch_seconds(values, src, problems, text, time_unit):
    """Seconds from epoch numbers counted in `time_unit` (None: seconds, refusing a larger
    unit with a message that names it)."""
    if time_unit is None:
        finite = np.isfinite(values) if values.dtype.kind == "f" else np.ones(len(values), bool)
        big = finite & (np.abs(values) >= _EPOCH_MAX)
        if big.any():
            row = int(np.flatnonzero(big)[0])
            magnitude = abs(float(values[row]))
            unit = "ms" if magnitude < 1e14 else "us" if magnitude < 1e17 else "ns"
            raise InputError(f"{src.at(int(problems.line[row]))}: timestamp {text(row)!r} is too large for "
                             f"seconds since the epoch; it looks like {_UNIT_WORDS[unit]}: give time_unit='{unit}'")
        return values.astype(np.float64)
    factor = TIME_UNITS[time_unit]
    if values.dtype.kind in "iu":
        whole = values.astype(np.int64)
        return (whole // factor).astype(np.float64) + (whole % factor) / factor
    return values.astype(np.float64) / factor


def _in_order(scratch, o, h, lo, c):
    """Whether every row's low is at most its open and close and its high at least
    (False where a price is not a number: the element-wise test then decides)."""
    with np.errstate(invalid="ignore"):
        return all(np.less_equal(a, b, out=scratch).all() for a, b in ((lo, o), (o, h), (lo, c), (c, h)))


def _build(columns, plan, line, src, spread, time_unit, instrument, diagnose=None, dayfirst=None):
    problems = _Problems(src, line)
    start, time_text = _times(columns, plan, src, problems, time_unit, dayfirst)
    two_sided = "ask_open" in plan
    prices = [f"bid_{f}" for f in FIELDS] + ([f"ask_{f}" for f in FIELDS] if two_sided else [])
    values = {}
    for order, key in enumerate(prices + (["volume"] if "volume" in plan else []), start=1):
        series = columns[key]
        numbers, bad = _numbers(series)
        if key == "volume" and bad is None:
            no_volume = None
        elif key == "volume":  # an empty or NaN volume is missing, not wrong
            no_volume = bad & (np.isnan(numbers) & _blank_or_nan(series))
            bad &= ~no_volume
            numbers = np.where(no_volume, 0.0, numbers)
        pos = plan[key]
        name = getattr(series, "name", None)
        label = str(name).strip() if name is not None and str(name).strip() else key

        def message(row, series=series, pos=pos, label=label):
            return f"column '{label}': cannot read {src.cell(int(line[row]), pos, _at(series, row))!r} as a number"

        problems.add(bad, order, message)
        values[key] = numbers
    n = len(start)
    # Each check first asks of whole columns whether any row fails it, in passes that
    # make no array or reuse one (`scratch`); only then is its mask of bad rows made.
    scratch = np.empty(n, bool)
    # Time order: each timestamp after the previous row's.
    step = np.diff(start)
    if n > 1 and not step.min() > 0:  # (NaN: an unread timestamp, named by _times)
        prev_line = line[:-1]
        problems.add(np.concatenate(([False], step == 0)), 20,
                     lambda row: f"timestamp {time_text(row)!r} repeats {src.unit} {prev_line[row - 1]}")
        problems.add(np.concatenate(([False], step < 0)), 20,
                     lambda row: f"timestamp {time_text(row)!r} is earlier than {src.unit} {prev_line[row - 1]}'s; "
                     "bars must be in time order")
    for order, side in ((30, "bid"), (31, "ask")):
        if side == "ask" and not two_sided:
            continue
        o, h, lo, c = (values[f"{side}_{f}"] for f in FIELDS)
        if _in_order(scratch, o, h, lo, c):
            continue
        with np.errstate(invalid="ignore"):
            # Comparisons only: a sum of the prices can overflow to infinity.
            bad = ~((lo <= o) & (o <= h) & (lo <= c) & (c <= h))
            bad &= np.isfinite(o) & np.isfinite(h) & np.isfinite(lo) & np.isfinite(c)

        def order_message(row, side=side, o=o, h=h, lo=lo, c=c):
            return (f"{side} prices out of order: open {float(o[row])!r}, high {float(h[row])!r}, "
                    f"low {float(lo[row])!r}, close {float(c[row])!r} "
                    "(low must be at most open and close, high at least)")

        problems.add(bad, order, order_message)
    for order, key in enumerate(prices, start=40):
        if n and values[key].min() > 0:  # (NaN: not a number, named above)
            continue
        with np.errstate(invalid="ignore"):
            problems.add(values[key] <= 0, order,
                         lambda row, key=key: f"{key.replace('_', ' ')} {float(values[key][row])!r} is not a positive price")
    if two_sided:
        for order, field in enumerate(FIELDS, start=50):
            bid, ask = values[f"bid_{field}"], values[f"ask_{field}"]
            with np.errstate(invalid="ignore"):
                if not np.less(ask, bid, out=scratch).any():
                    continue
                problems.add(ask < bid, order,
                             lambda row, field=field, bid=bid, ask=ask:
                             f"ask {field} {float(ask[row])!r} is below bid {field} {float(bid[row])!r}")
    if problems.found:
        problems.raise_first(diagnose if diagnose is not None and any(
            o < 20 for _, o, _, _ in problems.found) else None)
    if not two_sided:
        spread = DEFAULT_SPREAD if spread is None else float(spread)
        for order, f in enumerate(FIELDS, start=60):
            with np.errstate(over="ignore"):
                values[f"ask_{f}"] = values[f"bid_{f}"] + spread
            problems.add(_unfinite(values[f"ask_{f}"]), order,
                         lambda row, f=f: f"ask {f} (bid {float(values[f'bid_{f}'][row])!r} + spread {spread!r}) "
                         "is not a finite price")
        problems.raise_first()
    else:
        spread = None
    bar_seconds = float(step.min()) if n > 1 else 0.0
    values["start"] = start
    values["end"] = start + bar_seconds
    if "volume" not in values:
        values["volume"] = np.zeros(n)
        no_volume = None
    return Bars(values, line, source=src.where, spread=spread, bar_seconds=bar_seconds, instrument=instrument,
                no_volume=no_volume)
