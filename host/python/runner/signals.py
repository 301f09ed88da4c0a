"""Signals from arrays: a strategy whose decisions are given as arrays, one value a bar,
run by the compiled engine with its broker and no Python per bar.

``SignalStrategy(bars, entries=..., exits=..., ...)`` is a strategy object for
runner.engine: its ``on_new_bar`` is compiled (runner._signals) and, at bar i (after the
broker matched the bar, the bar whole), reads the arrays at i and places its orders
through the broker's own ``submit`` and ``close``, exactly as a strategy written bar by
bar in ``on_new_bar`` would. runner.backtest's ``Backtest.from_signals`` runs it and
gives the Result of any run.

Rules (the backtest guide's "Signals from arrays" has the table):

- A decision at bar i is made at its close and takes effect at the next bar's open: an
  entry is a Market order (filled at bar i+1's ask open for a long, bid open for a
  short), an exit a ``close`` of the open trade (at bar i+1's open). Signals on the last
  bar place orders that never fill: the end of the data closes what is open.
- One trade at a time. The side held is that of the strategy's last Trade while it is
  open; flat once it exited (its stop, its target, a close) or was refused.
- ``entries`` / ``exits`` open and close longs, ``short_entries`` / ``short_exits``
  shorts. On one bar an entry and an exit of the same side cancel out, and so do a long
  and a short entry. An entry of the side held (no adding) and an exit of a side not
  held do nothing; an entry of the other side reverses: the close and the new entry at
  the same open.
- ``target``: the position wanted, in signed units (NaN: no change). When it differs from
  what is held, the open trade is closed and, unless the target is 0, a Market order of
  abs(target) units on its side is placed, both at the next open. After a stop or a
  target exit the next finite value enters again.
- ``size`` (a number, or an array read at the entry's bar) per ``size_type``: "units" (a
  whole number of units, 1 to 2147483647); "value" (money: floor(size / (close x lot))
  units); "fraction" (of the equity at the bar's close: the broker's
  ``size_by_equity(size, close)``); "risk" (money lost at the stop: the broker's
  ``size_by_risk(size, close x sl_stop)``, so ``sl_stop`` is needed); the close being the
  bar's ask close for a long, its bid close for a short, the lot the instrument's. Sizes
  are at most 2147483647 units; an entry that comes to 0 units is not placed.
- ``sl_stop`` and ``tp_stop`` (a number or an array; NaN for none): the stop-loss and
  the target as fractions of that same close: a long's stop at close x (1 - sl_stop) and
  target at close x (1 + tp_stop), a short's at close x (1 + sl_stop) and close x (1 -
  tp_stop). The broker's fill rules apply to them (a gap beyond a level exits at the
  open).
- ``sl_trail`` (a number or an array; NaN for none): a trailing stop at that fraction of
  the close, in price: the Trade's ``trail`` (close x sl_trail), which the broker moves
  from each bar's close after the bar was matched, never back; with ``sl_stop`` too, the
  stop starts there.
"""

import math
import numbers

import numpy as np

from runner.data import Bars, InputError
from runner.engine import QUANTITY_LIMIT

__all__ = ["SignalStrategy", "SIZE_TYPES", "LABEL"]

SIZE_TYPES = ("units", "value", "fraction", "risk")
LABEL = "from_signals"
_SIGNALS = ("entries", "exits", "short_entries", "short_exits")


def _flags(name, values, n):
    """A bool column of n values, or None."""
    if values is None:
        return None
    array = np.asarray(values)
    if array.dtype != np.bool_:
        raise InputError(f"from_signals: {name}= must be booleans (a bool array), got dtype {array.dtype}")
    if array.ndim != 1 or len(array) != n:
        raise InputError(f"from_signals: {name}= has {_shape(array)} for {n} bars")
    return np.ascontiguousarray(array)


def _shape(array):
    return f"{len(array)} values" if array.ndim == 1 else f"shape {array.shape}"


def _numbers(name, values, n):
    """A float64 column of n values, or a float for every bar."""
    if isinstance(values, bool) or (not isinstance(values, (numbers.Real, np.ndarray)) and np.isscalar(values)):
        raise InputError(f"from_signals: {name}= must be a number or an array of numbers, got "
                         f"{type(values).__name__} {values!r}")
    if isinstance(values, numbers.Real):
        return float(values)
    array = np.asarray(values)
    if array.dtype == np.bool_ or not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise InputError(f"from_signals: {name}= must be numbers, got dtype {array.dtype}")
    if array.ndim != 1 or len(array) != n:
        raise InputError(f"from_signals: {name}= has {_shape(array)} for {n} bars")
    return np.ascontiguousarray(array, dtype=np.float64)


def _first_bad(values, bad):
    """(index, value) of the first value where `bad` holds, or None."""
    array = np.atleast_1d(values)
    where = np.flatnonzero(bad(array))
    if not len(where):
        return None
    i = int(where[0])
    return (i if np.ndim(values) else None), float(array[i])


def _check(name, values, bad, need):
    found = _first_bad(values, bad)
    if found is not None:
        at, value = found
        place = "" if at is None else f" at bar {at}"
        raise InputError(f"from_signals: {name}= must be {need}, got {value!r}{place}")


def _sizes(size, size_type, n, sl_stop):
    if size_type not in SIZE_TYPES:
        raise InputError(f"from_signals: size_type= must be one of {', '.join(SIZE_TYPES)}, got {size_type!r}")
    size = _numbers("size", size, n)
    with np.errstate(invalid="ignore"):
        if size_type == "units":
            _check("size", size, lambda a: ~(np.isfinite(a) & (a >= 1) & (a <= QUANTITY_LIMIT) & (a == np.floor(a))),
                   f"a whole number of units from 1 to {QUANTITY_LIMIT}")
        else:
            _check("size", size, lambda a: ~(np.isfinite(a) & (a > 0)), "a finite number above 0")
    if size_type == "risk" and (sl_stop is None or np.isnan(sl_stop).any()):
        raise InputError("from_signals: size_type='risk' sizes by the stop's distance: give sl_stop= (no NaN)")
    return size, SIZE_TYPES.index(size_type)


def _levels(name, values, n, shorts):
    """A stop or target fraction: NaN for none, else above 0 (and below 1 where it is
    a distance below the entry's close)."""
    if values is None:
        return None
    values = _numbers(name, values, n)
    # a long's stop, a short's target: close x (1 - f) must stay above 0; a trail no wider than the close
    below = name != "tp_stop" or shorts
    need = "above 0 and below 1, or NaN for none" if below else "above 0, or NaN for none"
    with np.errstate(invalid="ignore"):
        _check(name, values, lambda a: ~(np.isnan(a) | ((a > 0) & (a < (1 if below else np.inf)))), need)
    return values


def _targets(target, n):
    target = _numbers("target", target, n)
    with np.errstate(invalid="ignore"):
        _check("target", target, lambda a: ~(np.isnan(a) | ((np.abs(a) <= QUANTITY_LIMIT) & (a == np.floor(a)))),
               f"a whole number of units from -{QUANTITY_LIMIT} to {QUANTITY_LIMIT}, or NaN for no change")
    return target


class SignalStrategy:
    """A strategy of arrays, one value a bar of `bars` (runner.data.Bars), for
    runner.engine: its on_new_bar is the compiled runner._signals.Signals's. See the
    module's rules; every argument is checked here (InputError of one line)."""

    PLOT = None

    def __init__(self, bars, entries=None, exits=None, *, short_entries=None, short_exits=None, target=None,
                 size=1, size_type="units", sl_stop=None, tp_stop=None, sl_trail=None, instrument=None):
        from runner import _signals
        from trade.trade import Direction, OrderType

        if not isinstance(bars, Bars):
            raise TypeError(f"bars must be a runner.data.Bars, got {type(bars).__name__}")
        n = len(bars)
        flags = {name: _flags(name, value, n) for name, value in
                 zip(_SIGNALS, (entries, exits, short_entries, short_exits))}
        given = [name for name, value in flags.items() if value is not None]
        if target is not None and given:
            raise InputError(f"from_signals: target= or the entries and exits, not both (got target= and {given[0]}=)")
        if target is None and not given:
            raise InputError("from_signals: give entries= (and exits=), short_entries= (and short_exits=) or target=")
        mode = 1 if target is not None else 0
        target = _targets(target, n) if mode else None
        shorts = mode == 1 or flags["short_entries"] is not None
        sl = _levels("sl_stop", sl_stop, n, shorts)
        sizes, kind = _sizes(size, size_type, n, sl) if not mode else (math.nan, 0)
        tp = _levels("tp_stop", tp_stop, n, shorts)
        trail = _levels("sl_trail", sl_trail, n, shorts)
        self.instrument = instrument or bars.instrument or "EURUSD"
        self.size_type = size_type
        self._compiled = _signals.Signals(n, mode, *flags.values(), target, sizes, kind, sl, tp, trail, self.instrument,
                                          (Direction.BUY, Direction.SELL), OrderType.Market)
        self.on_new_bar = self._compiled.on_new_bar
        self.on_new_bar_periodically = self._compiled.on_new_bar_periodically

    def init(self, ctx):
        ctx.instrument = self.instrument
        ctx.str_name = LABEL
        ctx.frequency = "1D"
        ctx.parameters = {}

    def __repr__(self):
        return f"<SignalStrategy on {self.instrument}, bar {self._compiled.index}>"
