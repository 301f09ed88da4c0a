"""The bars as columns, the first stage of the data layer: ``Bars`` (one float64 array
per field, one element per bar, in time order) and what every later stage shares: the
column names (``COLUMNS``), the default spread, the time units, ``format_time`` and
``InputError``, the one exception a bad input raises.

Rules: a Bars holds its arrays as given (contiguous float64, the lines int64) and never
checks them: the checks (runner.data.checks) made them. Nothing here reads a file; the
line map may come as a function a reader gave, called when the lines are first read.
"""

from datetime import UTC, datetime

import numpy as np

DEFAULT_SPREAD = 0.0001  # one pip on EUR/USD
FIELDS = ("open", "high", "low", "close")
COLUMNS = ("start", "end", "bid_open", "bid_high", "bid_low", "bid_close",
           "ask_open", "ask_high", "ask_low", "ask_close", "volume")
TIME_UNITS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}


class InputError(Exception):
    """Bad input to a backtest: the message names the problem."""


def format_time(seconds):
    """'YYYY-MM-DD HH:MM' in UTC for seconds since the epoch."""
    return datetime.fromtimestamp(seconds, UTC).strftime("%Y-%m-%d %H:%M")


class Bars:
    """The run's bars as columns: float64 arrays of equal length (see COLUMNS), the file
    line of each bar (``line``), where they came from and how the ask side was made;
    ``no_volume`` marks the bars whose volume was missing (their volume is 0).

    `line` may be given as a function of no argument that returns the lines: it is
    called when they are first read (a run never reads them, a message about a bar
    does)."""

    __slots__ = COLUMNS + ("_line", "source", "spread", "bar_seconds", "instrument", "no_volume")
    _STATE = COLUMNS + ("line", "source", "spread", "bar_seconds", "instrument", "no_volume")

    # The columns by name, for type checkers (__init__ sets them from COLUMNS).
    start: np.ndarray
    end: np.ndarray
    bid_open: np.ndarray
    bid_high: np.ndarray
    bid_low: np.ndarray
    bid_close: np.ndarray
    ask_open: np.ndarray
    ask_high: np.ndarray
    ask_low: np.ndarray
    ask_close: np.ndarray
    volume: np.ndarray

    def __init__(self, columns, line, *, source, spread, bar_seconds, instrument=None, no_volume=None):
        for name in COLUMNS:
            setattr(self, name, np.ascontiguousarray(columns[name], dtype=np.float64))
        self.line = line
        self.no_volume = (np.zeros(len(self.start), bool) if no_volume is None
                          else np.ascontiguousarray(no_volume, dtype=bool))
        self.source = source
        self.spread = spread
        self.bar_seconds = float(bar_seconds)
        self.instrument = instrument

    @property
    def line(self):
        """The file line of each bar (int64)."""
        if callable(self._line):
            self._line = np.ascontiguousarray(self._line(), dtype=np.int64)
        return self._line

    @line.setter
    def line(self, line):
        self._line = line if callable(line) else np.ascontiguousarray(line, dtype=np.int64)

    def __len__(self):
        return len(self.start)

    def __repr__(self):
        return f"Bars({self.source!r}, {len(self)} bars)"

    def __getstate__(self):
        return {name: getattr(self, name) for name in self._STATE}

    def __setstate__(self, state):
        for name, value in state.items():
            setattr(self, name, value)
        if "no_volume" not in state:
            self.no_volume = np.zeros(len(self.start), bool)

    def slice(self, i, j):
        """Bars i to j - 1 (views of the same arrays)."""
        line = (lambda: self.line[i:j]) if callable(self._line) else self.line[i:j]
        return Bars({name: getattr(self, name)[i:j] for name in COLUMNS}, line, source=self.source,
                    spread=self.spread, bar_seconds=self.bar_seconds, instrument=self.instrument,
                    no_volume=self.no_volume[i:j])

    def between(self, start=None, end=None):
        """The bars starting in [start, end): epoch seconds or anything pandas.Timestamp
        takes (naive means UTC); None leaves that side open."""
        i = 0 if start is None else int(np.searchsorted(self.start, _seconds(start, "start"), "left"))
        j = len(self) if end is None else int(np.searchsorted(self.start, _seconds(end, "end"), "left"))
        return self.slice(i, max(i, j))

    def to_frame(self):
        """A DataFrame of the columns but start, on a UTC DatetimeIndex of the bar starts."""
        import pandas as pd

        index = pd.DatetimeIndex(pd.to_datetime(self.start, unit="s", utc=True), name="start")
        return pd.DataFrame({name: getattr(self, name) for name in COLUMNS[1:]}, index=index)


def _seconds(value, what):
    """Epoch seconds for a span bound."""
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return float(value)
    import pandas as pd

    try:
        moment = pd.Timestamp(value)
    except (ValueError, TypeError) as exc:
        raise InputError(f"{what}={value!r} is not a date and time ({exc})") from None
    if moment is pd.NaT:
        raise InputError(f"{what}={value!r} is not a date and time")
    if moment.tzinfo is None:
        moment = moment.tz_localize("UTC")
    return moment.value / 1e9
