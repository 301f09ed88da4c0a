"""Price bars from a CSV file, and the bundled EUR/USD sample.

A file holds one bar per row: a timestamp column, then open, high, low and close
prices, and optionally volume. Column names are matched without regard to case or
surrounding blanks.

- Timestamp: the column named ``timestamp``, ``time``, ``datetime`` or ``date``, or
  else a first column whose header is empty. A value is either seconds since the
  epoch (digits, optionally with a fraction) or an ISO 8601 date and time; one
  without a UTC offset is taken as UTC.
- Prices, one side: ``open``, ``high``, ``low``, ``close`` (or ``bid_open`` ...
  ``bid_close``) are bid prices, and ask = bid + spread.
- Prices, both sides: ``bid_open`` ... ``bid_close`` and ``ask_open`` ...
  ``ask_close``; no spread is applied.

Each row becomes a ``quotation.bar.Bar`` whose ``start`` is the row's timestamp and
whose ``end`` is ``start`` plus the bar length, the smallest gap between two
consecutive timestamps of the file (0 for a file of one bar).
"""

import csv
import importlib.resources
import math
import re
from datetime import UTC, datetime

from quotation.bar import Bar

__all__ = ["InputError", "BarFeed", "load_bars", "bundled_data", "DEFAULT_SPREAD", "format_time"]

DEFAULT_SPREAD = 0.0001  # one pip on EUR/USD
TIMESTAMP_NAMES = ("timestamp", "time", "datetime", "date")
FIELDS = ("open", "high", "low", "close")
_EPOCH = re.compile(r"[+-]?\d+(\.\d*)?")


class InputError(Exception):
    """Bad input to a backtest: the message names the problem."""


class BarFeed:
    """The run's price source: the bars of one file, in time order."""

    def __init__(self, path, bars, spread, bar_seconds):
        self.path = str(path)
        self.bars = bars
        self.spread = spread  # None when the file has both sides
        self.bar_seconds = bar_seconds

    def __len__(self):
        return len(self.bars)

    def __iter__(self):
        return iter(self.bars)

    def __getitem__(self, index):
        return self.bars[index]

    def __repr__(self):
        return f"BarFeed({self.path!r}, {len(self.bars)} bars)"


def bundled_data():
    """Path of the bundled hourly EUR/USD bid bars (see data/README.md)."""
    return importlib.resources.files("runner") / "data" / "EURUSD_H1.csv"


def format_time(seconds):
    """'YYYY-MM-DD HH:MM' in UTC for seconds since the epoch."""
    return datetime.fromtimestamp(seconds, UTC).strftime("%Y-%m-%d %H:%M")


def _parse_time(text):
    text = text.strip()
    if _EPOCH.fullmatch(text):
        value = float(text)
    else:
        moment = datetime.fromisoformat(text)  # ValueError on anything else
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=UTC)
        value = moment.timestamp()
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def _parse_number(text):
    value = float(text)  # ValueError on anything but a number
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def _columns(header, where, two_sided_spread):
    """Maps each needed field to its column index; returns (mapping, two_sided)."""
    names = [h.strip().lower() for h in header]
    index = {}
    for i, name in enumerate(names):
        index.setdefault(name, i)

    def find(*candidates):
        for name in candidates:
            if name in index:
                return index[name]
        return None

    time_col = find(*TIMESTAMP_NAMES)
    if time_col is None and names and names[0] == "":
        time_col = 0
    if time_col is None:
        raise InputError(f"{where}: no timestamp column: name one of "
                         f"{', '.join(TIMESTAMP_NAMES)}, or leave the first column's header empty")
    two_sided = any(f"ask_{f}" in index for f in FIELDS)
    if two_sided and two_sided_spread is not None:
        raise InputError(f"{where}: the file has ask columns, so --spread does not apply")
    columns = {"time": time_col}
    for field in FIELDS:
        bid = find(f"bid_{field}", field)
        if bid is None:
            wanted = f"bid_{field}" if two_sided else field
            raise InputError(f"{where}: missing column '{wanted}'")
        columns[f"bid_{field}"] = bid
        if two_sided:
            ask = find(f"ask_{field}")
            if ask is None:
                raise InputError(f"{where}: missing column 'ask_{field}'")
            columns[f"ask_{field}"] = ask
    volume = find("volume")
    if volume is not None:
        columns["volume"] = volume
    return columns, two_sided


def _check_side(where, line, side, o, h, lo, c):
    if not (lo <= o <= h and lo <= c <= h):
        raise InputError(f"{where}: line {line}: {side} prices out of order: open {o!r}, high {h!r}, "
                         f"low {lo!r}, close {c!r} (low must be at most open and close, high at least)")


def load_bars(path, spread=None):
    """Reads a bar file into a BarFeed; raises InputError naming the first problem.

    `spread` is the ask-bid difference for a file of bid prices only (None means
    DEFAULT_SPREAD); a file with ask columns refuses it.
    """
    where = str(path)
    if spread is not None and not (math.isfinite(spread) and spread >= 0):
        raise InputError(f"spread must be a finite number of at least 0, got {spread!r}")
    try:
        handle = open(path, newline="", encoding="utf-8-sig")
    except FileNotFoundError:
        raise InputError(f"{where}: no such file") from None
    except OSError as exc:
        raise InputError(f"{where}: cannot open: {exc.strerror or exc}") from None
    rows = []  # (line number, timestamp, prices dict)
    with handle:
        reader = csv.reader(handle)
        try:
            header = next(reader, None)
            if header is None:
                raise InputError(f"{where}: the file is empty")
            columns, two_sided = _columns(header, where, spread)
            width = len(header)
            for record in reader:
                line = reader.line_num
                if not record or all(not field.strip() for field in record):
                    continue
                if len(record) != width:
                    raise InputError(f"{where}: line {line}: {len(record)} fields, the header has {width}")
                text = record[columns["time"]]
                try:
                    stamp = _parse_time(text)
                except (ValueError, OverflowError, OSError):
                    raise InputError(f"{where}: line {line}: cannot read {text.strip()!r} as a timestamp") from None
                values = {}
                for name, col in columns.items():
                    if name == "time":
                        continue
                    try:
                        values[name] = _parse_number(record[col])
                    except ValueError:
                        raise InputError(f"{where}: line {line}: column '{header[col].strip() or name}': "
                                         f"cannot read {record[col].strip()!r} as a number") from None
                if rows:
                    prev_line, prev_stamp, _ = rows[-1]
                    if stamp == prev_stamp:
                        raise InputError(f"{where}: line {line}: timestamp {text.strip()!r} repeats line {prev_line}")
                    if stamp < prev_stamp:
                        raise InputError(f"{where}: line {line}: timestamp {text.strip()!r} is earlier than "
                                         f"line {prev_line}'s; bars must be in time order")
                rows.append((line, stamp, values))
        except UnicodeDecodeError:
            raise InputError(f"{where}: not a UTF-8 text file") from None
        except csv.Error as exc:
            raise InputError(f"{where}: line {reader.line_num}: {exc}") from None
    if not rows:
        raise InputError(f"{where}: no bars after the header")

    if not two_sided:
        spread = DEFAULT_SPREAD if spread is None else spread
    gaps = [b[1] - a[1] for a, b in zip(rows, rows[1:])]
    bar_seconds = min(gaps) if gaps else 0.0
    bars = []
    for line, stamp, v in rows:
        _check_side(where, line, "bid", v["bid_open"], v["bid_high"], v["bid_low"], v["bid_close"])
        if two_sided:
            ask = {f: v[f"ask_{f}"] for f in FIELDS}
            _check_side(where, line, "ask", ask["open"], ask["high"], ask["low"], ask["close"])
        else:
            ask = {f: v[f"bid_{f}"] + spread for f in FIELDS}
        bars.append(Bar(start=stamp, end=stamp + bar_seconds,
                        ask_open=ask["open"], ask_close=ask["close"], ask_low=ask["low"], ask_high=ask["high"],
                        bid_open=v["bid_open"], bid_close=v["bid_close"], bid_low=v["bid_low"],
                        bid_high=v["bid_high"], volume=v.get("volume", 0.0)))
    return BarFeed(path, bars, None if two_sided else spread, bar_seconds)
