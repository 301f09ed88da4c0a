"""Periodic orders resolved over the bars' arrays: the reference the compiled engine is checked against.

The engine this host ran before the bar-by-bar one, kept as it was: the strategy's calls come
first, one Bar and one on_new_bar per bar and one periodic call at the first bar of every
period after the first; then a broker over the arrays (_Book) takes the periodic orders in
turn, finds each one's fill bar and exit bar by searching the bars' columns, and keeps cash,
equity and the order records. It takes buy-stop orders only, good for their period, skipped
while a position is open or the account is halted.

``run(bars, strategy, session=..., initial_cash=..., commission_rate=..., params=...,
instrument=...)`` returns a runner.engine.EngineResult-shaped record (its own dataclass, so
that it does not follow changes to the engine's).
"""

import math
import warnings
from dataclasses import dataclass, field
from datetime import UTC, datetime
from itertools import islice

import numpy as np

from quotation.bar import Bar
from runner.data import Bars, InputError, format_time
from runner.engine import GRADIENT_LENGTH, RSI_PERIOD, InstrumentWarning, RunError, parameter_values
from trade.trade import Direction, OrderType, State, Trade

_BAR_FIELDS = ("end", "start", "ask_open", "ask_close", "ask_low", "ask_high",
               "bid_open", "bid_close", "bid_low", "bid_high", "volume")


@dataclass
class EngineResult:
    bars: Bars
    session: object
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
    orders: object          # pandas.DataFrame
    periods: object         # pandas.DataFrame
    trades: list = field(default_factory=list, repr=False)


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


def _call(what, at, fn, *args):
    try:
        return fn(*args)
    except Exception as exc:
        when = f" at {format_time(at)} UTC" if at is not None else ""
        raise RunError(f"strategy {what} failed{when}: {type(exc).__name__}: {exc}") from exc


def _bar_stream(bars):
    """One Bar per bar, straight from the columns: a memoryview yields each element as a
    float, made when its Bar is and freed with it."""
    return map(Bar, *(memoryview(np.ascontiguousarray(getattr(bars, name))) for name in _BAR_FIELDS))


def _check_order(order, at):
    if not isinstance(order, Trade):
        raise RunError(f"order from on_new_bar_periodically at {format_time(at)} UTC refused: "
                       f"expected a Trade or None, got {type(order).__name__}")
    if order.direction != Direction.BUY or order.entry_type != OrderType.Stop:
        raise RunError(f"order from on_new_bar_periodically at {format_time(at)} UTC refused: the simulated "
                       f"broker takes buy-stop orders only, got {order!r}")
    if not 1 <= order.quantity:
        raise RunError(f"order from on_new_bar_periodically at {format_time(at)} UTC refused: "
                       f"order quantity must be positive, got {order.quantity}")
    prices = (order.entryPrice, order.stopLossPrice, order.profitTargetPrice)
    if not all(math.isfinite(p) for p in prices):
        raise RunError(f"order from on_new_bar_periodically at {format_time(at)} UTC refused: "
                       f"its prices must be finite, got {order!r}")


def _periods(bars, day):
    """First and last bar index of each period, and its aggregate bar's columns."""
    n = len(bars)
    first = np.flatnonzero(np.concatenate(([True], day[1:] != day[:-1])))
    last = np.concatenate((first[1:] - 1, [n - 1]))
    agg = {"day": day[first], "first": first, "last": last,
           "start": bars.start[first], "end": bars.end[last]}
    for side in ("bid", "ask"):
        agg[f"{side}_open"] = getattr(bars, f"{side}_open")[first]
        agg[f"{side}_high"] = np.maximum.reduceat(getattr(bars, f"{side}_high"), first)
        agg[f"{side}_low"] = np.minimum.reduceat(getattr(bars, f"{side}_low"), first)
        agg[f"{side}_close"] = getattr(bars, f"{side}_close")[last]
    agg["volume"] = np.add.reduceat(bars.volume, first)
    return agg


def run(bars, strategy, *, session, initial_cash=10000.0, commission_rate=0.0, params=None, instrument=None):
    """Runs `strategy` (a module, or any object with init, on_new_bar and
    on_new_bar_periodically) over `bars` with periods of `session`."""
    from runner.context import Context

    cash0, rate = _money(initial_cash, commission_rate)
    if not isinstance(bars, Bars):
        raise TypeError(f"bars must be a runner.data.Bars, got {type(bars).__name__}")
    n = len(bars)
    if n == 0:
        raise InputError(f"{bars.source}: no bars")
    day = session.day_of(bars.start)
    if n > 1 and (np.diff(day) < 0).any():
        raise InputError(f"{bars.source}: bars are not in time order")
    agg = _periods(bars, day)
    first, last = agg["first"], agg["last"]
    count = len(first)

    ctx = Context(quotation=bars, instrument=instrument, initial_cash=cash0, commission_rate=rate,
                  start_date=session.label(day[0]), end_date=session.label(day[-1]), frequency="1D")
    _call("init", None, strategy.init, ctx)
    if ctx.frequency != "1D":
        raise RunError(f"the strategy asks for frequency {ctx.frequency!r}; this runner trades daily periods "
                       "(1D) only")
    declared = ctx.instrument
    if instrument is not None and instrument != declared:
        warnings.warn(f"--instrument {instrument} is not the strategy's instrument {declared}; "
                      f"the run trades {declared}", InstrumentWarning, stacklevel=2)
    if bars.instrument is not None and bars.instrument != declared:
        warnings.warn(f"the data ({bars.source}) looks like {bars.instrument}, the strategy trades {declared}",
                      InstrumentWarning, stacklevel=2)
    values = parameter_values(ctx.parameters, params)
    ctx.parameters_instance.update(values)

    # The strategy's calls: one Bar and one on_new_bar per bar, one periodic call at the
    # first bar of every period after the first.
    on_bar, periodic = strategy.on_new_bar, strategy.on_new_bar_periodically
    stream = _bar_stream(bars)
    placed = []  # (period, Trade)
    p_cols = [agg[name].tolist() for name in _BAR_FIELDS]
    ask_opens, bid_opens = bars.ask_open[first].tolist(), bars.bid_open[first].tolist()
    bar = None
    try:
        for p in range(count):
            if p:
                last_bar = Bar(*(c[p - 1] for c in p_cols))
                at = p_cols[1][p]
                order = _call("on_new_bar_periodically", at, periodic, ctx, last_bar, ask_opens[p], bid_opens[p])
                if order is not None:
                    _check_order(order, at)
                    placed.append((p, order))
            for bar in islice(stream, int(last[p] - first[p] + 1)):
                on_bar(ctx, bar)
    except RunError:
        raise
    except Exception as exc:
        raise RunError(f"strategy on_new_bar failed at {format_time(bar.start)} UTC: "
                       f"{type(exc).__name__}: {exc}") from exc
    periodic_calls = count - 1

    book = _Book(bars, agg, cash0, rate)
    for number, (p, trade) in enumerate(placed, start=1):
        book.place(number, p, trade)
    book.finish()
    periods = _period_frame(agg, session, book.equity)
    return EngineResult(
        bars=bars, session=session, context=ctx, strategy=getattr(strategy, "__name__", str(strategy)),
        strategy_name=ctx.str_name, instrument=declared, frequency=ctx.frequency, params=values,
        initial_cash=cash0, commission_rate=rate, periodic_calls=periodic_calls, final_equity=book.cash,
        halted_at=book.halted_at, equity=book.equity, orders=book.frame(), periods=periods,
        trades=[t for _, t in placed])


def _period_frame(agg, session, equity):
    import pandas as pd
    from indicator.indicators.PlainGradient import PlainGradient
    from indicator.indicators.rsi import RSI

    rsi, gradient = RSI(RSI_PERIOD), PlainGradient(GRADIENT_LENGTH)
    rsi_values, gradient_values = [], []
    for o, c in zip(agg["bid_open"].tolist(), agg["bid_close"].tolist()):
        r, g = rsi.to_next(o, c), gradient.to_next(c)
        rsi_values.append(math.nan if r is None else r)
        gradient_values.append(math.nan if g is None else g)
    frame = pd.DataFrame({
        "day": agg["day"], "date": [session.label(d) for d in agg["day"].tolist()],
        "first": agg["first"], "last": agg["last"], "start": agg["start"], "end": agg["end"],
        **{f"{s}_{f}": agg[f"{s}_{f}"] for s in ("bid", "ask") for f in ("open", "high", "low", "close")},
        "volume": agg["volume"],
        "rsi": np.array(rsi_values, dtype=np.float64), "gradient": np.array(gradient_values, dtype=np.float64),
        "equity": equity[agg["last"]],
    })
    return frame


def _as_datetime(seconds):
    return datetime.fromtimestamp(seconds, UTC)


class _Book:
    """The broker over arrays: takes the orders in turn, finds each one's fill bar and
    exit bar by searching the bars' arrays, and keeps cash, equity and the records."""

    def __init__(self, bars, agg, cash, rate):
        self.bars, self.agg = bars, agg
        self.cash, self.rate = cash, rate
        n = len(bars)
        self.equity = np.empty(n, dtype=np.float64)
        self.filled_to = 0        # equity is set for bars before this index
        self.busy_until = -1      # exit bar of the last position
        self.halt_index = 0 if cash <= 0 else None
        self.halted_at = None if self.halt_index is None else float(bars.start[0])
        self.rows = []

    def place(self, number, p, trade):
        b, agg = self.bars, self.agg
        f, l = int(agg["first"][p]), int(agg["last"][p])
        at = float(agg["start"][p])
        trade.id = number
        trade.submit_datetime = _as_datetime(at)
        trade.commission_rate = self.rate
        entry, stop, target, qty = trade.entryPrice, trade.stopLossPrice, trade.profitTargetPrice, trade.quantity
        row = {"id": number, "submitted": at, "entry": entry, "stop": stop, "target": target, "quantity": qty,
               "status": "skipped", "fill_index": -1, "fill_time": math.nan, "fill_price": math.nan,
               "exit_index": -1, "exit_time": math.nan, "exit_price": math.nan, "exit_reason": None,
               "expired_at": math.nan, "commission": 0.0, "gross_price": math.nan, "net_money": math.nan}
        self.rows.append(row)
        if self.busy_until >= f or (self.halt_index is not None and self.halt_index < f):
            trade.state = State.CANCELLED
            return
        hits = np.flatnonzero(b.ask_high[f:l + 1] >= entry)
        if not len(hits):
            row["status"], row["expired_at"] = "expired", float(b.end[l])
            trade.state = State.CANCELLED
            return
        i = f + int(hits[0])
        ask_open = float(b.ask_open[i])
        gap = ask_open >= entry
        price = ask_open if gap else entry
        entry_commission = self.rate * price * qty
        cash_before = self.cash
        self.cash -= entry_commission
        cash_open = self.cash
        trade.entry_datetime = _as_datetime(float(b.start[i]))
        trade.commission = entry_commission
        trade.state = State.ENTRIED
        j, exit_price, reason, exit_type = self._exit(i, gap, stop, target)
        exit_commission = self.rate * exit_price * qty
        gross_price = exit_price - price
        gross_money = gross_price * qty
        commission = entry_commission + exit_commission
        net_money = gross_money - commission
        self.cash += gross_money - exit_commission
        # Equity: flat cash up to the fill, the position marked at each bid close up to
        # the exit bar, the cash after the exit on it.
        eq = self.equity
        eq[self.filled_to:i] = cash_before
        eq[i:j] = cash_open + (b.bid_close[i:j] - price) * qty
        eq[j] = self.cash
        self.filled_to = j + 1
        self.busy_until = j
        if self.halt_index is None:
            low = np.flatnonzero(eq[i:j + 1] <= 0)
            if len(low):
                self.halt_index = i + int(low[0])
                self.halted_at = float(b.start[self.halt_index])
        row.update(status="closed", fill_index=i, fill_time=float(b.start[i]), fill_price=price, exit_index=j,
                   exit_time=float(b.start[j]), exit_price=exit_price, exit_reason=reason, commission=commission,
                   gross_price=gross_price, net_money=net_money)
        trade.exit_datetime = _as_datetime(float(b.start[j]))
        trade.exit_price = exit_price
        trade.exit_type = exit_type
        trade.commission = commission
        trade.profit = net_money
        trade.state = State.EXITED

    def _exit(self, i, gap, stop, target):
        """(bar, price, reason, OrderType) of the exit of a position filled at bar i."""
        b = self.bars
        n = len(b)
        lo, hi = i, min(n, i + 64)
        while lo < n:
            hit = np.flatnonzero((b.bid_low[lo:hi] <= stop) | (b.bid_high[lo:hi] >= target))
            if len(hit):
                j = lo + int(hit[0])
                open_at_open = gap or j > i
                bid_open = float(b.bid_open[j])
                if float(b.bid_low[j]) <= stop:
                    return j, (bid_open if open_at_open and bid_open <= stop else stop), "stop", OrderType.Stop
                return j, (bid_open if open_at_open and bid_open >= target else target), "target", OrderType.Limit
            lo, hi = hi, min(n, hi + 2 * (hi - lo))
        return n - 1, float(b.bid_close[n - 1]), "end of data", OrderType.Market

    def finish(self):
        self.equity[self.filled_to:] = self.cash
        if self.halt_index is None and self.cash <= 0 and self.filled_to < len(self.equity):
            self.halt_index = self.filled_to
            self.halted_at = float(self.bars.start[self.filled_to])

    def frame(self):
        import pandas as pd

        rows = self.rows
        ints = ("id", "quantity", "fill_index", "exit_index")
        objects = ("status", "exit_reason")
        columns = {}
        for name in _ORDER_COLUMNS:
            values = [r[name] for r in rows]
            if name in ints:
                columns[name] = np.array(values, dtype=np.int64)
            elif name in objects:
                columns[name] = pd.Series(values, dtype=object)
            else:
                columns[name] = np.array(values, dtype=np.float64)
        return pd.DataFrame(columns)


_ORDER_COLUMNS = ("id", "submitted", "entry", "stop", "target", "quantity", "status", "fill_index", "fill_time",
                  "fill_price", "exit_index", "exit_time", "exit_price", "exit_reason", "expired_at", "commission",
                  "gross_price", "net_money")
