"""The backtest engine: the strategy driven bar by bar, with a broker it can see.

The loop and the broker are compiled (runner._engine); this module sets a run up, feeds
it and makes the result. The strategy gets, in this order:

- ``init(ctx)`` once; then ``parameters_instance`` is filled from the declared
  defaults and the given values. ``ctx.broker`` is the run's broker from the start.
- At every bar, in time order:

  1. at the first bar of a period after the first (a session day, runner.sessions; or
     the period of ``ctx.frequency`` as init left it: 1D, 1h, 4h, 1W or 1M, see
     runner.data.periods),
     ``on_new_bar_periodically(ctx, last_bar, ask_open, bid_open)`` with the previous
     period's aggregate bar (first open, highest high, lowest low, last close on both
     sides, summed volume) and the new bar's opening ask and bid. The Trade it returns
     is placed as an order good for this period; None places nothing;
  2. the broker matches the working orders and the open positions against the bar;
  3. ``on_new_bar(ctx, bar)``, which sees the broker as the bar left it and may
     submit, cancel or close (effective from the next bar).

  The periodic call comes first because it is made at the period's opening price: an
  order it returns can fill on that very bar (a Market one at its open). on_new_bar
  comes last because it sees the bar whole, its close included: what it decides can
  only take effect from the next bar on.

Broker rules (``ctx.broker``: position, cash, equity, order_count, trade_count,
orders, open_trades, closed_trades, submit, cancel, close, modify, oco):

- An order is a trade.trade.Trade: BUY or SELL (a short), entered by Market, Limit or
  Stop, with a stop-loss and a target as its bracket (a level of 0 means none).
  Longs buy the ask and sell the bid, shorts the opposite.
- A Market order fills at the open of the next bar (of its own bar when the periodic
  call returned it). A Limit or Stop order fills on the first bar that reaches its
  level from then on: at the level, or at the bar's open when the bar opens beyond it.
- A bracket exits at the stop when the bar reaches it, else at the target; a bar
  reaching both exits at the stop. When the position was open at the bar's open and
  the bar opens beyond the level, the exit is at the open. The fill bar counts, a
  gap fill (and a Market fill) counting as open at the open; after a fill inside the
  bar the exit is at the level itself.
- Orders from the periodic call are good for their period, skipped when a position
  is open or an order works (``periodic_while_open=True`` places them anyway).
  Orders from ``submit`` are good until cancelled, wherever it is called
  (``submit_while_open=False`` skips them while a position is open or an order
  works); one submitted during the periodic call works from that call's bar, as the
  Trade it returns does. A trade being closed does not
  count as open: its exit comes first, at the open where the new order can first
  fill, so a close and an order the other way in one call reverse the position.
- The host's Trade also takes ``limit`` (OrderType.StopLimit: a Stop at its entry
  that then works as a Limit at ``limit``), ``trail`` (a trailing stop: moved from
  each bar's close after the bar was matched, never back) and ``tif`` (TimeInForce
  GTC, PERIOD, IOC, or a datetime: good until then). ``modify(trade, *, entry, stop,
  target, quantity)`` changes a working order or an open trade's bracket from where
  an order placed in the same call would take effect; ``oco(a, b)`` cancels one
  working order on the bar the other fills (both reaching on one bar: the one placed
  first fills); ``close(trade, quantity=n)`` splits n units off as a trade of its own
  (its Trade's ``parent`` the trade's id) that exits at the next open. The fill-rule
  table of the strategy guide has the rows of each.
- ``leverage`` (None: no limit): a fill that would take the absolute net position
  times the fill price beyond leverage x equity (cash plus the open trades marked at
  the bar's open) is refused and recorded, never partly filled.
- Commission is rate x price x quantity on each leg, with the rate as the user gave
  it. Cash = initial cash + price results x quantity - commissions.
- ``instruments`` (a list of runner.Instrument; the one named as the strategy's
  instrument is traded): money is price x quantity x lot; order levels off the tick
  are refused; the instrument's commission model replaces the rate; a fill needing
  more initial margin than the equity (at the bar's open) is refused; an equity below
  the maintenance margin at a bar's close closes every open trade at the next open
  (exit reason "margin call"); swap_long / swap_short x quantity is charged for each
  session day a position is held across a rollover, at the new day's first bar.
- At the end of the data an open position closes at the last bar's close (the bid
  for a long, the ask for a short) and a working order expires.
- Equity at a bar is cash plus the open trades at the bar's close. When it reaches
  zero or less the account is halted: no later order opens a position.
- A bad order (not a Trade, another instrument, a quantity below 1, non-finite
  prices, a Limit or Stop entry at or below 0, a bracket level below 0 or on the
  wrong side, a Trade placed before: in this run, in another one, or handed over by
  take_closed) or a cancel/close of a trade that is not working/open is refused with
  one line naming the call, the bar's time and the order; the run stops with
  RunError of it (``refusals="record"`` records a refuse event and goes on). A
  Trade's quantity is a whole number (``Trade(..., 1000.7, ...)`` raises).
- Money that is no longer a finite number (a price times a quantity beyond the
  double range) stops the run with RunError at that bar.

The money (initial cash, commission rate) is kept in double precision as given; the
context holds its own single-precision copy, as the strategy sees it. The commission
rate is ``COMMISSION_RATE`` (0.00003) unless given, as in runner.backtest.

A long run without the orders it is done with: ``Engine.take_closed()`` hands over
every event since the last take_events() and the row (the orders frame's columns,
``ORDER_COLUMNS``) and Trade of each order that is done (closed, expired, skipped,
cancelled, refused), and the engine then holds only its working and open orders: its
stored state, and what a bar costs, stay the size of what can still happen. The ids
go on counting; ``broker.closed_trades`` lists the trades closed since the last
take; a Trade handed over is refused if submitted again. ``finish(..., closed=(rows,
trades))`` with every row handed over (in the order taken) and their Trades (None
when the host kept none: those entries of ``result.trades`` are None) makes the
result of the whole run: its orders frame has every order, in id order.
"""

import importlib
import importlib.util
import io
import math
import pickle
import sys
import types
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from runner import _engine
from runner.data import Bars, InputError, format_time
from runner.data.periods import FREQUENCIES, aggregate
from runner.sessions import Session, periods as periods_of

__all__ = ["run", "Engine", "EngineResult", "Table", "RunError", "InstrumentWarning", "parameter_values", "QUANTITY_LIMIT",
           "RSI_PERIOD", "GRADIENT_LENGTH", "COMMISSION_RATE", "ORDER_COLUMNS"]

COMMISSION_RATE = 0.00003   # the default rate of every run: runner.backtest's
RSI_PERIOD = 14
GRADIENT_LENGTH = 5
QUANTITY_LIMIT = 2147483647   # Trade.quantity is a signed 32-bit integer
# Bar's positional fields, in its declared order.
_BAR_FIELDS = ("end", "start", "ask_open", "ask_close", "ask_low", "ask_high",
               "bid_open", "bid_close", "bid_low", "bid_high", "volume")

RunError = _engine.RunError


class InstrumentWarning(UserWarning):
    """The instrument asked for, or named by the data, is not the strategy's own."""


class Table(dict):
    """A table's columns, name -> NumPy array (strings in object arrays, the names in
    `objects`), in order: what the engine makes; `frame()` is its pandas DataFrame."""

    def __init__(self, columns, objects=()):
        super().__init__(columns)
        self.objects = tuple(objects)

    def __reduce__(self):
        return Table, (dict(self), self.objects)

    def frame(self):
        import pandas as pd

        return pd.DataFrame({name: pd.Series(values, dtype=object) if name in self.objects else values
                             for name, values in self.items()})


class _TableField:
    """A field of EngineResult that reads as a pandas DataFrame. The engine stores a
    Table there, made a DataFrame (and pandas imported) when first read; a DataFrame
    stored is kept as it is. The field has no default."""

    def __set_name__(self, owner, name):
        self.slot = "_" + name

    def __get__(self, obj, owner=None):
        if obj is None:
            raise AttributeError(self.slot)
        value = obj.__dict__[self.slot]
        if isinstance(value, Table):
            value = obj.__dict__[self.slot] = value.frame()
        return value

    def __set__(self, obj, value):
        obj.__dict__[self.slot] = value


@dataclass
class EngineResult:
    bars: Bars
    session: Session
    context: object
    strategy: str
    strategy_name: str
    instrument: str
    frequency: str
    params: dict
    initial_cash: float
    commission_rate: float
    periodic_calls: int
    final_equity: float
    halted_at: float | None
    equity: np.ndarray
    if TYPE_CHECKING:  # plain fields to a type checker: the descriptors give no default
        orders: object
        periods: object
    else:
        orders: object = _TableField()   # pandas.DataFrame: one row per order
        periods: object = _TableField()  # pandas.DataFrame: one row per session period
    trades: list = field(default_factory=list, repr=False)  # the strategy's Trade of each order
    days: np.ndarray | None = field(default=None, repr=False)  # the session day of each bar
    # The strategy's own lines (its PLOT): name -> {"panel", "time", "value"}; see _strategy_lines.
    lines: dict = field(default_factory=dict, repr=False)
    lot: float = 1.0           # what one unit of quantity stands for (the instrument's)
    margin_calls: int = 0      # the margin calls of the run
    swaps: float = 0.0         # the financing charged (below 0: credited)
    instrument_terms: object = field(default=None, repr=False)  # the runner.Instrument traded, or None

    def columns(self, table):
        """The columns of `table` ("orders" or "periods"), name -> NumPy array, from the
        engine's arrays while no one has asked for the DataFrame (no pandas needed)."""
        value = self.__dict__["_" + table]
        if isinstance(value, Table):
            return value
        return {name: value[name].to_numpy() for name in value.columns}


# ------------------------------------------------------------------ parameters

def _convert(name, value, default):
    integral = isinstance(default, int) and not isinstance(default, bool)
    if isinstance(value, str):
        text = value.strip()
        try:
            value = int(text) if integral else float(text)
        except ValueError:
            kind = "an integer" if integral else "a number"
            raise InputError(f"parameter {name}: {text!r} is not {kind}") from None
    elif isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InputError(f"parameter {name}: {value!r} is not a number")
    elif integral and isinstance(value, (float, np.floating)):
        if not float(value).is_integer():
            raise InputError(f"parameter {name}: {value!r} is not an integer")
        value = int(value)
    else:
        value = int(value) if integral else float(value)
    if not integral and not math.isfinite(value):
        raise InputError(f"parameter {name}: {value!r} is not a finite number")
    return value


def _shown(value):
    """`value` as a message shows a strategy's value: its type and repr, cut short."""
    if value is None:
        return "None"
    try:
        text = repr(value)
    except Exception:  # noqa: BLE001  a strategy's object whose repr raises
        text = "(no repr)"
    return f"{type(value).__name__} {text}"[:200]


def declared_in(ctx):
    """The Parameter declarations the strategy's init left in `ctx.parameters`: a
    dict of name -> Parameter (anything with a default, a lower and an upper
    bound); RunError naming what is there otherwise."""
    declared = ctx.parameters
    if not isinstance(declared, dict):
        raise RunError(f"strategy init left ctx.parameters as {_shown(declared)}: it must be a dict of "
                       "name -> runner.Parameter")
    for name, param in declared.items():
        if not isinstance(name, str) or not all(hasattr(param, a) for a in ("default", "lower", "upper")):
            raise RunError(f"strategy init declared parameter {name!r} as {_shown(param)}: ctx.parameters "
                           "maps each name (a str) to a runner.Parameter")
    return declared


def parameter_values(declared, given):
    """Values in force: each declared Parameter's default, replaced by the given value.

    A str is converted to the declared default's type (int or float); numbers are taken
    as they are. Each value must lie within its declared bounds, and a quantity must be
    one the order records can carry and that can trade.
    """
    given = dict(given or {})
    unknown = [name for name in given if name not in declared]
    if unknown:
        raise InputError(f"unknown parameter {unknown[0]!r}; the strategy declares {', '.join(declared)}")
    values = {}
    for name, param in declared.items():
        if name not in given:
            values[name] = param.default
            continue
        value = _convert(name, given[name], param.default)
        if not param.lower <= value <= param.upper:
            raise InputError(f"parameter {name}={given[name]} is out of bounds: "
                             f"it must lie between {param.lower} and {param.upper}")
        values[name] = value
    quantity = values.get("quantity")
    if quantity is not None and not 1 <= quantity <= QUANTITY_LIMIT:
        raise InputError(f"parameter quantity={quantity} cannot trade: an order's quantity must lie between 1 "
                         f"and {QUANTITY_LIMIT} (the order record's 32-bit limit)")
    return values


def _money(initial_cash, commission_rate):
    """The money as given (float64), checked against the context's single precision."""
    out = []
    for flag, value in (("initial cash", initial_cash), ("commission rate", commission_rate)):
        if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise InputError(f"{flag} must be a number, got {value!r}")
        value = float(value)
        if not math.isfinite(value) or value < 0:
            raise InputError(f"{flag} must be a finite number of at least 0, got {value!r}")
        single = float(np.float32(value)) if value < 3.4028235677973366e38 else math.inf
        if math.isinf(single):
            raise InputError(f"{flag} {value!r} is too large for the run context's single precision "
                             "(at most 3.4028235e+38)")
        if value != 0 and single == 0:
            raise InputError(f"{flag} {value!r} is too small for the run context's single precision: "
                             "it would be 0")
        out.append(value)
    return out


def _instrument_of(instruments, declared):
    """The Instrument of `instruments` named `declared` (the strategy's instrument), None
    without instruments; InputError when it is not among them."""
    from runner import Instrument

    if instruments is None:
        return None
    if isinstance(instruments, Instrument):
        instruments = [instruments]
    if isinstance(instruments, (str, bytes)) or not hasattr(instruments, "__iter__"):
        raise InputError(f"instruments must be a list of runner.Instrument, got {type(instruments).__name__}")
    instruments = list(instruments)
    for item in instruments:
        if not isinstance(item, Instrument):
            raise InputError(f"instruments must be a list of runner.Instrument, got {_shown(item)} in it")
    names = [item.name for item in instruments]
    twice = [name for name in names if names.count(name) > 1]
    if twice:
        raise InputError(f"instruments: {twice[0]!r} is given twice")
    if declared not in names:
        raise InputError(f"instruments: none is the strategy's instrument {declared!r} "
                         f"(given: {', '.join(map(repr, names)) or 'none'})")
    return instruments[names.index(declared)]


def _leverage(value):
    if value is None:
        return math.inf
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not math.isfinite(value) or value <= 0:
        raise InputError(f"leverage must be a finite number above 0 or None, got {value!r}")
    return float(value)


# ------------------------------------------------------------------ the run

class Engine:
    """A run fed bar by bar: ``Engine(strategy, session=...)`` (a strategy module, an
    object with the three hooks, or a class: the run makes its own instance, whose
    methods are the hooks and whose attributes are stored with the run), then ``feed(bars)`` as
    often as bars come (each chunk strictly later than the last), ``take_events()`` for
    what happened since the last call, ``finish()`` for the EngineResult. An Engine
    pickles whole (broker, context, the strategy's module state) between feeds; the
    strategy module is imported again, by its name or its file, where it is restored.

    ``history=False`` is for a host that keeps the bars and the equity itself (a
    journal): the engine then holds neither, so its stored state is as large as what
    the strategy and the broker hold, however many bars were fed. The host takes each
    bar's equity with ``take_equity()`` and gives both back to ``finish(bars, equity)``.

    ``close_period(ask_open, bid_open, at)`` makes the next period's periodic call
    ahead of that period's first bar, with these opening prices at time ``at``; the
    first bar of a later period then starts it without another call.

    Settings: ``periodic_while_open`` (False), ``submit_while_open`` (True),
    ``leverage`` (None), ``refusals`` ("raise" or "record"), ``instruments`` (None: a
    unit is 1, the commission rate of the run, no margin, no swap); see the module's doc.
    """

    def __init__(self, strategy, *, session, initial_cash=10000.0, commission_rate=COMMISSION_RATE, params=None,
                 instrument=None, quotation=None, start_date=None, end_date=None, periodic_while_open=False,
                 submit_while_open=True, leverage=None, refusals="raise", history=True, instruments=None):
        from runner.context import Context

        cash0, rate = _money(initial_cash, commission_rate)
        limit = _leverage(leverage)
        if refusals not in ("raise", "record"):
            raise InputError(f"refusals must be 'raise' or 'record', got {refusals!r}")
        if not isinstance(session, Session):
            raise TypeError(f"session must be a runner.sessions.Session, got {type(session).__name__}")
        if isinstance(strategy, type):  # a strategy class: an instance of its own for this run
            strategy = _call("construction", strategy)
        broker = _engine.Broker()
        ctx = Context(quotation=quotation, instrument=instrument, initial_cash=cash0, commission_rate=rate,
                      start_date=start_date, end_date=end_date, frequency="1D", broker=broker)
        _call("init", strategy.init, ctx)
        cut = _cut(session, ctx.frequency)
        declared = ctx.instrument
        if instrument is not None and instrument != declared:
            warnings.warn(f"instrument={instrument!r} is not the strategy's instrument {declared}; "
                          f"the run trades {declared}", InstrumentWarning, stacklevel=_caller_level())
        values = parameter_values(declared_in(ctx), params)
        if not isinstance(ctx.parameters_instance, dict):
            raise RunError(f"strategy init left ctx.parameters_instance as {_shown(ctx.parameters_instance)}: "
                           "it must stay a dict (the run puts the parameter values in it)")
        ctx.parameters_instance.update(values)
        broker._bind(ctx, strategy.on_new_bar, strategy.on_new_bar_periodically, declared, cash0, rate, limit,
                     (bool(periodic_while_open), bool(submit_while_open), refusals == "record"))
        self._instrument = _instrument_of(instruments, declared)
        if self._instrument is not None:
            broker._instrument(*self._instrument.terms())
        self._strategy = strategy
        self._session = session
        self._cut = cut
        self._ctx = ctx
        self._broker = broker
        self._values = values
        self._money = (cash0, rate)
        self._history = bool(history)
        self._chunks = []
        self._days = []
        self._warned = False
        self._result = None

    @property
    def broker(self):
        return self._broker

    @property
    def context(self):
        return self._ctx

    @property
    def period_rule(self):
        """What cuts the run into periods: the Session at 1D, else a runner.sessions.Periods
        (``day_of(start)``, ``label(key)``)."""
        return self._cut

    @property
    def period_closed(self):
        """Whether the next period's periodic call was made ahead of its first bar
        (close_period), that bar not fed yet."""
        return self._broker._period_closed

    @property
    def last_start(self):
        """Start of the last bar applied (epoch seconds), None before the first."""
        return self._broker._last_start

    def feed(self, bars):
        """Applies every bar of `bars` (a runner.data.Bars, later than any fed before)."""
        self._feed(bars)

    def _feed(self, bars, day=None):
        """feed(bars); `day`: the session day of each bar when the caller has them."""
        if not isinstance(bars, Bars):
            raise TypeError(f"bars must be a runner.data.Bars, got {type(bars).__name__}")
        if self._result is not None:
            raise RunError("the run has finished: no more bars can be fed")
        if len(bars) == 0:
            return
        start = bars.start
        last = self._broker._last_start
        if (len(start) > 1 and not (np.diff(start) > 0).all()) or (last is not None and not start[0] > last):
            raise InputError(f"{bars.source}: bars are not in time order")
        if not self._warned:
            self._warned = True
            declared = self._ctx.instrument
            if bars.instrument is not None and bars.instrument != declared:
                warnings.warn(f"the data ({bars.source}) looks like {bars.instrument}, the strategy trades "
                              f"{declared}", InstrumentWarning, stacklevel=_caller_level())
        day = np.ascontiguousarray(self._cut.day_of(start) if day is None else day, dtype=np.int64)
        if self._broker._period_closed and day[0] == self._cut.day_of(np.array([last]))[0]:
            raise InputError(f"{bars.source}: the bar at {format_time(start[0])} UTC belongs to the period "
                             "closed ahead of its end (close_period)")
        columns = tuple(np.ascontiguousarray(getattr(bars, name), dtype=np.float64) for name in _BAR_FIELDS)
        if self._history:
            self._chunks.append(bars)
            self._days.append(day)
        instrument = self._instrument
        session_days = None
        if instrument is not None and (instrument.swap_long or instrument.swap_short):
            # The swaps are charged by session day, whatever the strategy's frequency.
            session_days = day if self._cut is self._session else np.ascontiguousarray(
                self._session.day_of(start), dtype=np.int64)
        self._broker._feed(columns, day, session_days)

    def take_events(self):
        """What happened since the last call, in order: a dict per event."""
        return self._broker._take_events()

    def take_equity(self):
        """The equity of each bar fed since the last call (float64), which the engine
        then no longer holds; only for ``history=False``."""
        if self._history:
            raise RunError("take_equity() is for an engine made with history=False")
        return np.frombuffer(self._broker._take_equity(), dtype=np.float64).copy()

    def take_closed(self):
        """Hands over what the engine is done with: ``(events, rows, trades)``, every
        event since the last take_events() (a dict each), and the row (a tuple in
        ``ORDER_COLUMNS`` order) and Trade of each order that is done (closed, expired,
        skipped, cancelled, refused), in the order they came; the engine keeps only
        the working and open orders. Give every row back to ``finish(closed=...)``."""
        if self._result is not None:
            raise RunError("the run has finished: its orders are in its result")
        return self._broker._take_closed()

    def close_period(self, ask_open, bid_open, at):
        """The next period's periodic call, made now as if its first bar opened at
        `at` (epoch seconds) with `ask_open` and `bid_open`; its order works from the
        next bar fed. True when made; False before the first bar, or when the period
        is closed already."""
        if self._result is not None:
            raise RunError("the run has finished: no period can be closed")
        return self._broker._close_period(ask_open, bid_open, at)

    def finish(self, bars=None, equity=None, *, periods=True, closed=None):
        """Ends the data (open positions close at the last close, working orders
        expire) and returns the EngineResult; its `periods` frame None with
        periods=False (a sweep keeps the statistics only). An engine made with
        history=False takes every bar fed (`bars`, a Bars) and the equity
        take_equity() gave (the values it has not given yet follow). `closed`:
        ``(rows, trades)``, the rows take_closed() handed over and their Trades
        (or None), which the orders frame and ``trades`` then hold too."""
        if self._result is not None:
            return self._result
        taken_rows, taken_trades = _taken(closed)
        broker = self._broker
        if self._history:
            if not self._chunks:
                raise InputError("no bars were fed")
        elif bars is None or equity is None:
            raise TypeError("an engine made with history=False finishes with the bars fed and their equity")
        elif len(bars) != broker._bars or len(bars) == 0:
            raise InputError(f"finish() got {len(bars)} bars; {broker._bars} were fed")
        broker._finish()
        if self._history:
            bars = self._chunks[0] if len(self._chunks) == 1 else _concat(self._chunks)
            day = self._days[0] if len(self._days) == 1 else np.concatenate(self._days)
            equity = np.frombuffer(broker._equity(), dtype=np.float64).copy()
        else:
            day = np.ascontiguousarray(self._cut.day_of(bars.start), dtype=np.int64)
            rest = np.frombuffer(broker._take_equity(), dtype=np.float64)
            equity = np.concatenate([np.asarray(equity, dtype=np.float64), rest])
            if len(equity) != len(bars):
                raise InputError(f"finish() got the equity of {len(equity) - len(rest)} bars; {len(bars)} were fed")
            equity[-1] = broker.cash  # the end of the data closed what was open
        orders, trades = _with_taken(taken_rows, taken_trades, _column_table(broker._columns()), broker._trades())
        strategy = self._strategy
        ctx = self._ctx
        cash0, rate = self._money
        agg = aggregate(bars, day) if periods else None
        self._result = EngineResult(
            bars=bars, session=self._session, context=ctx, strategy=strategy_label(strategy),
            strategy_name=ctx.str_name, instrument=ctx.instrument, frequency=ctx.frequency, params=self._values,
            initial_cash=cash0, commission_rate=rate, periodic_calls=broker._periodic_calls,
            final_equity=broker.cash, halted_at=broker._halted_at, equity=equity, orders=orders,
            periods=_period_table(agg, self._cut, equity) if agg is not None else None,
            lines=_strategy_lines(strategy, bars, agg) if agg is not None else {}, trades=trades,
            days=day if self._cut is self._session else self._session.day_of(bars.start).astype(np.int64),
            lot=broker.lot, margin_calls=broker._margin_calls, swaps=broker._swaps, instrument_terms=self._instrument)
        return self._result

    # -------------------------------------------------------------- storing

    def __reduce__(self):
        if self._result is not None:
            raise TypeError("a finished Engine cannot be stored: store it before finish()")
        strategy = self._strategy
        ref = _strategy_ref(strategy)
        buffer = io.BytesIO()
        _StatePickler(buffer, strategy).dump({
            "strategy": strategy if ref is None else None,
            "module_state": None if ref is None else _module_state(strategy),
            "session": self._session, "ctx": self._ctx, "broker": self._broker, "values": self._values,
            "money": self._money, "history": self._history, "chunks": self._chunks, "days": self._days,
            "warned": self._warned, "instrument": self._instrument})
        return _restore, (ref, buffer.getvalue())


# A strategy loaded from a file gets a module name of this prefix (runner.backtest).
FILE_MODULE = "_barcore_strategy_file_"


def strategy_label(strategy):
    """How a report names `strategy`: a module's name, or the file of one loaded from a
    file; a strategy class, or an instance of one, as its module's label, a colon and
    the class's name."""
    if not isinstance(strategy, type) and _class_ref(strategy) is not None:
        strategy = type(strategy)
    if isinstance(strategy, type):
        module = sys.modules.get(strategy.__module__)
        return f"{strategy_label(module) if module is not None else strategy.__module__}:{strategy.__qualname__}"
    name = getattr(strategy, "__name__", None)
    if isinstance(name, str) and name.startswith(FILE_MODULE) and getattr(strategy, "__file__", None):
        return strategy.__file__
    return str(strategy) if name is None else name


def _caller_level():
    """The stacklevel of the first frame outside this module."""
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_globals.get("__name__") == __name__:
        frame, level = frame.f_back, level + 1
    return level


def _call(what, fn, *args):
    # Ctrl-C stays Ctrl-C; anything else the strategy raises (SystemExit and
    # GeneratorExit too) is its failure, never the end of the host.
    try:
        return fn(*args)
    except KeyboardInterrupt:
        raise
    except BaseException as exc:
        raise RunError(f"strategy {what} failed: {described(exc)}") from exc


def described(exc):
    """An exception the strategy raised, as a message quotes it: its type and text, the
    type alone when it has none (GeneratorExit, sys.exit())."""
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def run(bars, strategy, *, session, initial_cash=10000.0, commission_rate=COMMISSION_RATE, params=None, instrument=None,
        periods=True, **settings):
    """Runs `strategy` (a module, or any object with init, on_new_bar and
    on_new_bar_periodically) over `bars` with periods of `session`; `periods` as
    for Engine.finish."""
    _money(initial_cash, commission_rate)
    if not isinstance(bars, Bars):
        raise TypeError(f"bars must be a runner.data.Bars, got {type(bars).__name__}")
    if len(bars) == 0:
        raise InputError(f"{bars.source}: no bars")
    day = session.day_of(bars.start)
    if len(bars) > 1 and (np.diff(day) < 0).any():
        raise InputError(f"{bars.source}: bars are not in time order")
    engine = Engine(strategy, session=session, initial_cash=initial_cash, commission_rate=commission_rate,
                    params=params, instrument=instrument, quotation=bars, start_date=session.label(day[0]),
                    end_date=session.label(day[-1]), **settings)
    engine._feed(bars, day if engine.period_rule is session else None)
    return engine.finish(periods=periods)


def _concat(chunks):
    first = chunks[0]
    columns = {name: np.concatenate([getattr(c, name) for c in chunks]) for name in _BAR_FIELDS}
    return Bars(columns, np.concatenate([c.line for c in chunks]), source=first.source, spread=first.spread,
                bar_seconds=first.bar_seconds, instrument=first.instrument)


def _cut(session, frequency):
    """The periods of the strategy's frequency; RunError of one line for another."""
    if frequency == "1D":
        return session
    try:
        return periods_of(session, frequency)
    except InputError:
        raise RunError(f"the strategy asks for frequency {str(frequency)[:60]!r}; the periodic call runs at "
                       f"{', '.join(FREQUENCIES)}") from None


def _period_table(agg, session, equity):
    from indicator.indicators.PlainGradient import PlainGradient
    from indicator.indicators.rsi import RSI

    rsi, gradient = RSI(RSI_PERIOD), PlainGradient(GRADIENT_LENGTH)
    rsi_values, gradient_values = [], []
    for o, c in zip(agg["bid_open"].tolist(), agg["bid_close"].tolist()):
        r, g = rsi.to_next(o, c), gradient.to_next(c)
        rsi_values.append(math.nan if r is None else r)
        gradient_values.append(math.nan if g is None else g)
    return Table({
        "day": agg["day"], "date": [session.label(d) for d in agg["day"].tolist()],
        "first": agg["first"], "last": agg["last"], "start": agg["start"], "end": agg["end"],
        **{f"{s}_{f}": agg[f"{s}_{f}"] for s in ("bid", "ask") for f in ("open", "high", "low", "close")},
        "volume": agg["volume"],
        "rsi": np.array(rsi_values, dtype=np.float64), "gradient": np.array(gradient_values, dtype=np.float64),
        "equity": equity[agg["last"]],
    })


def _strategy_lines(strategy, bars, agg):
    """The lines the strategy asks the report to draw. Its attribute PLOT (a module's
    global, a class's or an instance's attribute) maps the name of another of its
    attributes to a panel: "price" (the price panel) or the title of a panel of its own
    (lines of one title share it). That attribute is an indicator (its `line`, every
    value to_next gave) or a sequence of numbers, None for no value; with one value a
    bar it is drawn at the bars' ends, with one a periodic call at the ends of the
    periods they closed. RunError of one line for anything else."""
    plot = getattr(strategy, "PLOT", None)
    if plot is None:
        return {}
    if not isinstance(plot, dict):
        raise RunError(f"strategy PLOT is {_shown(plot)}: it maps attribute names to panels ('price' or a title)")
    calls = len(agg["end"]) - 1
    out = {}
    for name, panel in plot.items():
        if not isinstance(name, str) or not isinstance(panel, str):
            raise RunError(f"strategy PLOT maps {_shown(name)} to {_shown(panel)}: it maps attribute names to "
                           "panels ('price' or a title)")
        held = getattr(strategy, name, None)
        held = getattr(held, "line", held)
        try:
            values = np.array([math.nan if v is None else v for v in held], dtype=np.float64)
        except (TypeError, ValueError):
            raise RunError(f"strategy PLOT line {name!r} is {_shown(held)}: an indicator with a line, or a "
                           "sequence of numbers") from None
        if len(values) == len(bars):
            time = bars.end
        elif len(values) == calls:
            time = agg["end"][:-1]
        else:
            raise RunError(f"strategy PLOT line {name!r} has {len(values)} values: a line has one a bar "
                           f"({len(bars)}) or one a periodic call ({calls})")
        out[name] = {"panel": panel, "time": time, "value": values}
    return out


# The orders table: one row per order, in the order they came.
ORDER_COLUMNS = _ORDER_COLUMNS = ("id", "submitted", "entry", "stop", "target", "quantity", "status", "fill_index", "fill_time",
                  "fill_price", "exit_index", "exit_time", "exit_price", "exit_reason", "expired_at", "commission",
                  "gross_price", "net_money", "direction", "entry_type", "swap")
_INT_COLUMNS = ("id", "quantity", "fill_index", "exit_index")
_OBJECT_COLUMNS = ("status", "exit_reason", "direction", "entry_type")


def _taken(closed):
    """The rows and Trades handed over by take_closed(), as finish() was given them."""
    if closed is None:
        return [], []
    rows, trades = closed
    rows = [tuple(r) for r in rows]
    if any(len(r) != len(_ORDER_COLUMNS) for r in rows):
        raise InputError(f"finish(closed=...): each row has the {len(_ORDER_COLUMNS)} columns of ORDER_COLUMNS")
    trades = [None] * len(rows) if trades is None else list(trades)
    if len(trades) != len(rows):
        raise InputError(f"finish(closed=...): {len(trades)} Trades for {len(rows)} rows")
    return rows, trades


def _with_taken(taken_rows, taken_trades, table, trades):
    """The orders handed over and the engine's own (its Table and Trades), in id order."""
    if not taken_rows:
        return table, trades
    taken = _order_table(taken_rows)
    every = {name: np.concatenate([taken[name], table[name]]) for name in _ORDER_COLUMNS}
    order = np.argsort(every["id"], kind="stable")
    every_trade = taken_trades + trades
    return (Table({name: values[order] for name, values in every.items()}, _OBJECT_COLUMNS),
            [every_trade[i] for i in order.tolist()])


def _column_table(columns):
    """The orders Table of the broker's columns (bytes of numbers, lists of names)."""
    out = {}
    for name, values in zip(_ORDER_COLUMNS, columns):
        if name in _OBJECT_COLUMNS:
            out[name] = np.array(values, dtype=object)
        else:
            out[name] = np.frombuffer(values, dtype=np.int64 if name in _INT_COLUMNS else np.float64).copy()
    return Table(out, _OBJECT_COLUMNS)


def _order_table(rows):
    columns = {}
    by_column = list(zip(*rows)) if rows else [()] * len(_ORDER_COLUMNS)
    for name, values in zip(_ORDER_COLUMNS, by_column):
        if name in _INT_COLUMNS:
            columns[name] = np.array(values, dtype=np.int64)
        elif name in _OBJECT_COLUMNS:
            columns[name] = np.array(values, dtype=object)
        else:
            columns[name] = np.array(values, dtype=np.float64)
    return Table(columns, _OBJECT_COLUMNS)


# ------------------------------------------------------------------ storing and restoring

def _strategy_ref(strategy):
    """(module name, file) of a strategy module, None for any other strategy object
    (stored as it is)."""
    if isinstance(strategy, types.ModuleType):
        return strategy.__name__, getattr(strategy, "__file__", None)
    return None


def _class_ref(strategy):
    """(module name, file, class name) of an instance of a strategy class defined at the
    top of an importable module or file, None for any other object."""
    cls = type(strategy)
    module = sys.modules.get(cls.__module__)
    if isinstance(strategy, (types.ModuleType, types.SimpleNamespace)) or module is None \
            or "<locals>" in cls.__qualname__ or not all(callable(getattr(cls, h, None)) for h in _HOOKS):
        return None
    if cls.__module__ in ("builtins", "__main__") and getattr(module, "__file__", None) is None:
        return None
    return cls.__module__, getattr(module, "__file__", None), cls.__qualname__


_HOOKS = ("init", "on_new_bar", "on_new_bar_periodically")


def _new_instance(ref):
    """A bare instance of the strategy class `ref` names (its module imported again)."""
    name, path, qualname = ref
    found = _import_strategy((name, path))
    for part in qualname.split("."):
        found = getattr(found, part)
    return found.__new__(found)


def _module_state(module):
    """The strategy module's own values: its globals but modules, functions, classes
    and dunder names."""
    skip = (types.ModuleType, types.FunctionType, types.BuiltinFunctionType, type)
    return {name: value for name, value in vars(module).items()
            if not (name.startswith("__") and name.endswith("__")) and not isinstance(value, skip)}


def _import_strategy(ref):
    name, path = ref
    module = sys.modules.get(name)
    if module is not None:
        return module
    try:
        return importlib.import_module(name)
    except ImportError:
        if path is None:
            raise
    module = exec_file(name, path)
    if module is None:
        raise ImportError(f"cannot import the strategy {name} from {path}")
    return module


def exec_file(name, path):
    """The module of the Python file at `path`, imported as `name` (in sys.modules while
    it runs, so that its own classes and dataclasses find it; removed when it raises);
    None when `path` is no Python source."""
    found = importlib.util.spec_from_file_location(name, path)
    if found is None or found.loader is None:
        return None
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    try:
        found.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return module


def _reduce_trade(trade):
    from trade.trade import Trade

    state = {name: getattr(trade, name) for name in _TRADE_STATE}
    extra = getattr(trade, "__dict__", None)
    return (_new_trade, (type(trade),), (state, extra), None, None, _set_trade)


_TRADE_STATE = ("id", "instrument", "entryPrice", "stopLossPrice", "profitTargetPrice", "quantity",
                "submit_datetime", "exit_datetime", "entry_datetime", "exit_price", "direction", "commission_rate",
                "commission", "profit", "entry_type", "exit_type", "state", "limit", "trail", "good_until", "tif",
                "parent")


def _new_trade(cls):
    from trade.trade import Direction, Trade

    return Trade.__new__(cls, None, 0.0, 0.0, 0.0, 1, Direction.BUY)


def _set_trade(trade, state):
    fields, extra = state
    for name, value in fields.items():
        setattr(trade, name, value)
    if extra:
        trade.__dict__.update(extra)


_CONTEXT_STATE = ("instrument", "quotation", "broker", "parameters", "parameters_instance", "initial_cash",
                  "commission_rate", "str_name", "frequency", "start_date", "end_date")


def _reduce_context(ctx):
    return (_new_context, (type(ctx),), {name: getattr(ctx, name) for name in _CONTEXT_STATE}, None, None,
            _set_context)


def _new_context(cls):
    return cls.__new__(cls)


def _set_context(ctx, state):
    for name, value in state.items():
        setattr(ctx, name, value)


class _StatePickler(pickle.Pickler):
    """Stores Trades and the Context by their fields; the strategy module by name.

    Only reducer_override, which the pickler calls for objects other than the plain
    built-in values, looks at what is stored: a persistent_id would run for every
    number of every order, each time the state is stored."""

    def __init__(self, file, strategy):
        from runner.context import Context
        from trade.trade import Trade

        super().__init__(file, protocol=pickle.HIGHEST_PROTOCOL)
        ref = _strategy_ref(strategy)
        self._module = (_import_strategy, (ref,)) if ref is not None else None
        # An instance of a strategy class: its class by name, its attributes by value.
        instance = _class_ref(strategy) if ref is None else None
        self._instance = None if instance is None else (_new_instance, (instance,), _instance_state(strategy))
        self._strategy = strategy
        self._types = Trade, Context
        self.dispatch_table = {Trade: _reduce_trade, Context: _reduce_context}

    def reducer_override(self, obj):
        trade, context = self._types
        if obj is self._strategy and self._module is not None:
            return self._module
        if obj is self._strategy and self._instance is not None:
            return self._instance
        # Subclasses too: the dispatch table matches exact types only.
        if isinstance(obj, trade) and type(obj) is not trade:
            return _reduce_trade(obj)
        if isinstance(obj, context) and type(obj) is not context:
            return _reduce_context(obj)
        return NotImplemented


def _instance_state(strategy):
    """What a strategy instance stores: its attributes (its __getstate__ when it has one
    of its own)."""
    getstate = getattr(type(strategy), "__getstate__", None)
    if getstate is not None and getstate is not object.__getstate__:
        return strategy.__getstate__()
    return dict(vars(strategy)) if hasattr(strategy, "__dict__") else None


def _restore(ref, blob):
    strategy = None if ref is None else _import_strategy(ref)
    state = pickle.loads(blob)
    if strategy is None:
        strategy = state["strategy"]
    else:
        for name, value in state["module_state"].items():
            setattr(strategy, name, value)
    engine = Engine.__new__(Engine)
    broker, ctx = state["broker"], state["ctx"]
    broker._bind(ctx, strategy.on_new_bar, strategy.on_new_bar_periodically, ctx.instrument, None, None, None, None)
    engine._strategy = strategy
    engine._session = state["session"]
    engine._cut = _cut(state["session"], ctx.frequency)
    engine._ctx = ctx
    engine._broker = broker
    engine._values = state["values"]
    engine._money = state["money"]
    engine._history = state["history"]
    engine._chunks = state["chunks"]
    engine._days = state["days"]
    engine._warned = state["warned"]
    engine._instrument = state.get("instrument")  # none in a state stored before instruments
    engine._result = None
    return engine
