"""A bar-by-bar backtest: the reference the array engine (runner.engine) is checked against.

One Bar object per bar, a period grown bar by bar, a broker that matches every bar
against the pending order and the open position. Its rules are the engine's (see
runner.engine), written the plain way: the period of a bar comes from its start time
through zoneinfo, one bar at a time, and the broker keeps its state in objects.
"""

import math
from datetime import UTC, date, datetime, timedelta
from zoneinfo import ZoneInfo

from quotation.bar import Bar
from trade.trade import Direction, OrderType, State

DAY = 86400


def session_date(session, start):
    """The session's calendar date of a bar starting at `start`, one bar at a time."""
    if session.zone is None:
        moment = datetime.fromtimestamp(start, UTC).replace(tzinfo=None)
    else:
        moment = datetime.fromtimestamp(start, ZoneInfo(session.zone)).replace(tzinfo=None)
    moment -= timedelta(seconds=session.rollover)
    if session.rollover >= DAY // 2:
        moment += timedelta(days=1)
    day = moment.date()
    if session.weekend_to_monday and day.weekday() >= 5:
        day += timedelta(days=7 - day.weekday())
    return day


class Order:
    """One order as the broker saw it."""

    def __init__(self, number, trade, submitted):
        self.trade = trade
        self.row = {"id": number, "submitted": submitted, "entry": trade.entryPrice, "stop": trade.stopLossPrice,
                    "target": trade.profitTargetPrice, "quantity": trade.quantity, "status": "pending",
                    "fill_index": -1, "fill_time": math.nan, "fill_price": math.nan, "exit_index": -1,
                    "exit_time": math.nan, "exit_price": math.nan, "exit_reason": None, "expired_at": math.nan,
                    "commission": 0.0, "gross_price": math.nan, "net_money": math.nan}


class Broker:
    """Matches the orders against the bars, bar by bar; keeps cash and every order."""

    def __init__(self, initial_cash, commission_rate):
        self.cash = initial_cash
        self.rate = commission_rate
        self.orders = []
        self.pending = None
        self.position = None
        self.halted_at = None

    def place(self, trade, at):
        order = Order(len(self.orders) + 1, trade, at)
        trade.id = order.row["id"]
        self.orders.append(order)
        if self.position is not None or self.pending is not None or self.halted_at is not None:
            order.row["status"] = "skipped"
            trade.state = State.CANCELLED
        else:
            self.pending = order

    def end_period(self, at):
        if self.pending is not None:
            order, self.pending = self.pending, None
            order.row["status"] = "expired"
            order.row["expired_at"] = at
            order.trade.state = State.CANCELLED

    def on_bar(self, index, bar):
        open_at_open = self.position is not None
        if self.pending is not None and bar.ask_high >= self.pending.row["entry"]:
            order, self.pending = self.pending, None
            gap = bar.ask_open >= order.row["entry"]
            self._fill(order, bar.ask_open if gap else order.row["entry"], index, bar.start)
            open_at_open = gap
        if self.position is not None:
            row = self.position.row
            if bar.bid_low <= row["stop"]:
                price = bar.bid_open if open_at_open and bar.bid_open <= row["stop"] else row["stop"]
                self._exit(price, index, bar.start, "stop", OrderType.Stop)
            elif bar.bid_high >= row["target"]:
                price = bar.bid_open if open_at_open and bar.bid_open >= row["target"] else row["target"]
                self._exit(price, index, bar.start, "target", OrderType.Limit)

    def _fill(self, order, price, index, at):
        row = order.row
        row.update(status="open", fill_index=index, fill_time=at, fill_price=price)
        row["commission"] = self.rate * price * row["quantity"]
        self.cash -= row["commission"]
        order.trade.state = State.ENTRIED
        self.position = order

    def _exit(self, price, index, at, reason, exit_type):
        order, self.position = self.position, None
        row = order.row
        quantity = row["quantity"]
        exit_commission = self.rate * price * quantity
        row.update(status="closed", exit_index=index, exit_time=at, exit_price=price, exit_reason=reason)
        row["gross_price"] = price - row["fill_price"]
        row["commission"] += exit_commission
        row["net_money"] = row["gross_price"] * quantity - row["commission"]
        self.cash += row["gross_price"] * quantity - exit_commission
        t = order.trade
        t.exit_price, t.exit_type, t.profit, t.state = price, exit_type, row["net_money"], State.EXITED

    def finish(self, index, last_bar):
        self.end_period(last_bar.end)
        if self.position is not None:
            self._exit(last_bar.bid_close, index, last_bar.start, "end of data", OrderType.Market)

    def equity(self, bar):
        if self.position is None:
            return self.cash
        row = self.position.row
        return self.cash + (bar.bid_close - row["fill_price"]) * row["quantity"]


def run(bars, strategy, *, session, initial_cash, commission_rate, params):
    """(orders as rows, equity per bar, periods as (aggregate Bar, first, last), periodic
    calls, final cash, halted_at) of `strategy` over `bars`, bar by bar."""
    from runner.context import Context

    ctx = Context(quotation=None, instrument=None, initial_cash=initial_cash, commission_rate=commission_rate,
                  frequency="1D")
    strategy.init(ctx)
    values = {name: p.default for name, p in ctx.parameters.items()}
    values.update(params)
    ctx.parameters_instance.update(values)
    broker = Broker(float(initial_cash), float(commission_rate))
    if broker.cash <= 0:
        broker.halted_at = float(bars.start[0])
    columns = ("end", "start", "ask_open", "ask_close", "ask_low", "ask_high",
               "bid_open", "bid_close", "bid_low", "bid_high", "volume")
    periods, equity = [], []
    period = None  # [day, first index, first bar, last bar, ask_high, ask_low, bid_high, bid_low, volume]
    periodic_calls = 0

    def period_bar():
        day, first, f, last, ask_high, ask_low, bid_high, bid_low, volume = period
        return Bar(end=last.end, start=f.start, ask_open=f.ask_open, ask_close=last.ask_close, ask_low=ask_low,
                   ask_high=ask_high, bid_open=f.bid_open, bid_close=last.bid_close, bid_low=bid_low,
                   bid_high=bid_high, volume=volume)

    for index in range(len(bars)):
        bar = Bar(*(float(getattr(bars, c)[index]) for c in columns))
        day = session_date(session, bar.start)
        if period is not None and day != period[0]:
            broker.end_period(period[3].end)
            last_bar = period_bar()
            periods.append((last_bar, period[1], index - 1, period[0]))
            order = strategy.on_new_bar_periodically(ctx, last_bar, bar.ask_open, bar.bid_open)
            periodic_calls += 1
            if order is not None:
                broker.place(order, bar.start)
            period = None
        if period is None:
            period = [day, index, bar, bar, bar.ask_high, bar.ask_low, bar.bid_high, bar.bid_low, 0.0]
        strategy.on_new_bar(ctx, bar)
        period[3] = bar
        period[4], period[5] = max(period[4], bar.ask_high), min(period[5], bar.ask_low)
        period[6], period[7] = max(period[6], bar.bid_high), min(period[7], bar.bid_low)
        period[8] += bar.volume
        broker.on_bar(index, bar)
        value = broker.equity(bar)
        equity.append(value)
        if broker.halted_at is None and value <= 0:
            broker.halted_at = bar.start
    broker.finish(len(bars) - 1, bar)
    equity[-1] = broker.cash
    periods.append((period_bar(), period[1], len(bars) - 1, period[0]))
    return ([o.row for o in broker.orders], equity, periods, periodic_calls, broker.cash, broker.halted_at)


def epoch_day(day):
    return (day - date(1970, 1, 1)).days
