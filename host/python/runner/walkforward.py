"""Walk-forward windows: rolling train spans, each followed by the test span it chooses for.

Window i trains on [t0 + i*TEST, t0 + i*TEST + TRAIN) and tests on the TEST that
follows, t0 being the start of the first bar. Every boundary moves forward to the
start of the first session period at or after it, so that no period is cut in two
and each span trades whole periods. Windows roll on by TEST until the test span
would begin after the last bar; the last test span may end with the data before
TEST has passed (the window is then marked partial). A window whose train or test span holds no bars
(a gap in the data) is left out.

A test run starts one period before its test span (the last period of the
training span) so that the test span's first period can already trade: the
strategy's periodic decision needs the previous period's bar. That warm-up period
places no order; only the test span's bars go into the out-of-sample curve.
"""

import re
from dataclasses import dataclass

import numpy as np

from runner.data import InputError

__all__ = ["Window", "parse_spans", "windows", "stitch"]

_DAYS_WEEKS = re.compile(r"(?<=\d)\s*([dw])(?![a-z])", re.IGNORECASE)


@dataclass(frozen=True)
class Window:
    """One walk-forward window; spans are half-open bar index ranges [first, stop)."""

    index: int
    train: tuple     # (first, stop) bar indices of the training span
    test: tuple      # (first, stop) bar indices of the test span
    warmup: int      # first bar of the test run: the start of the train span's last period
    partial: bool    # the test span ends with the data before TEST has passed


def parse_spans(text):
    """'180d:30d' -> (train, test) in seconds; any duration pandas.Timedelta reads."""
    import pandas as pd

    train, sep, test = str(text).partition(":")
    if not sep:
        raise InputError(f"spans={text!r} is not TRAIN:TEST (e.g. 180d:30d)")
    spans = []
    for part in (train, test):
        try:
            # pandas takes days and weeks as D and W; 180d is how people write them. The
            # nanoseconds, as total_seconds() rounds to microseconds in some pandas releases.
            seconds = pd.Timedelta(_DAYS_WEEKS.sub(lambda m: m.group(1).upper(), part.strip())).value / 1e9
        except (ValueError, TypeError):
            raise InputError(f"spans=: {part.strip()!r} is not a duration (e.g. 180d, 12h)") from None
        if not seconds > 0:
            raise InputError(f"spans=: {part.strip()!r} must be a positive duration")
        spans.append(seconds)
    return tuple(spans)


def windows(start, end, day, train, test):
    """The walk-forward windows over bars with start and end times `start`, `end` (epoch
    s, sorted) and session days `day` (non-decreasing), for spans `train` and `test` in
    seconds."""
    start = np.asarray(start, dtype=np.float64)
    day = np.asarray(day)
    n = len(start)
    if n == 0:
        return []
    firsts = np.flatnonzero(np.r_[True, day[1:] != day[:-1]])  # first bar of each period
    period_start = start[firsts]

    def snap(t):  # first bar of the first period starting at or after t (n past the end)
        j = int(np.searchsorted(period_start, t, side="left"))
        return int(firsts[j]) if j < len(firsts) else n

    def period_of(i):  # first bar of the period holding bar i
        return int(firsts[np.searchsorted(firsts, i, side="right") - 1])

    t0, last = start[0], float(np.asarray(end, dtype=np.float64)[-1])
    # Windows roll on until a test span would start after the last bar: refused before
    # any is built when that makes more windows than there are bars.
    count = max(0.0, (last - t0 - train) / test) + 1
    if count > n:
        raise InputError(f"a test span of {_duration(test)} makes about {count:.3g} windows over {n} bars, "
                         "more windows than bars: give a longer test span")
    out = []
    i = 0
    while True:
        anchor = t0 + i * test
        train_first, test_first = snap(anchor), snap(anchor + train)
        if test_first >= n:
            break
        test_stop = snap(anchor + train + test)
        if train_first < test_first and test_first < test_stop:
            out.append(Window(len(out), (train_first, test_first), (test_first, test_stop),
                              period_of(test_first - 1), test_stop == n and anchor + train + test > last))
        i += 1
    return out


def _duration(seconds):
    import pandas as pd

    return str(pd.Timedelta(seconds=seconds))


def stitch(initial_cash, pieces):
    """One out-of-sample equity curve from the test spans' curves, in window order.

    Each piece is the equity over its test span of a run that began with
    `initial_cash`; each span continues from where the previous one ended, its
    result added on (the strategies here trade a fixed quantity, so a span's result
    does not depend on the cash it starts with).
    """
    out, carried = [], 0.0
    for equity in pieces:
        equity = np.asarray(equity, dtype=np.float64)
        out.append(equity + carried)
        if len(equity):
            carried += equity[-1] - initial_cash
    return np.concatenate(out) if out else np.empty(0)
