"""The broker against a bar-by-bar model of its fill rules (the fill-rule table of the
strategy guide and runner.engine's docstring), order by order: random strategies that
submit Market, Limit and Stop orders, long and short, with and without a bracket, on bars
with and without a spread, cancel working orders and close open trades. Prices are
multiples of 1/8 and the commission rate a power of two: every figure is exact."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

pytest.importorskip("pandas")

from conftest import examples
from runner import sessions  # noqa: E402
from runner.data import Bars  # noqa: E402
from runner.engine import run  # noqa: E402
from trade.trade import Direction, OrderType, Trade  # noqa: E402

START = 1704067200.0  # 2024-01-01 00:00 UTC: every bar below is of this one day (no periodic order)
HOUR = 3600.0
TICK = 0.125
CASH = 1000.0
RATE = 2.0 ** -8
BUY, SELL = Direction.BUY, Direction.SELL
MARKET, LIMIT, STOP = OrderType.Market, OrderType.Limit, OrderType.Stop


def make_bars(rows, spread):
    """Bars an hour apart from (bid open, high, low, close) rows; the ask is the bid plus `spread`."""
    rows = np.array(rows, dtype=np.float64)
    n = len(rows)
    start = START + HOUR * np.arange(n)
    columns = {"start": start, "end": start + HOUR, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", spread)):
        for k, name in enumerate(("open", "high", "low", "close")):
            columns[f"{side}_{name}"] = rows[:, k] + add
    return Bars(columns, np.arange(2, n + 2), source="model", spread=spread, bar_seconds=HOUR)


def levels(action, bar):
    """(entry, stop, target) of a ("submit", direction, type, entry, below, above, quantity)
    action on `bar`: a bracket `below` and `above` (0: none) its base, the entry of a
    Limit or Stop order, the bar's closing price on the order's side for a Market order
    (whose entry is not used)."""
    _, direction, kind, entry, below, above, _ = action
    base = entry if kind != MARKET else (bar.ask_close if direction == BUY else bar.bid_close)
    low, high = (base - below if below else 0.0), (base + above if above else 0.0)
    return (entry,) + ((low, high) if direction == BUY else (high, low))


class Script:
    """A strategy acting on each on_new_bar as `actions[i]` says: ("submit", direction, type,
    entry, below, above, quantity) (see levels), ("cancel", k) of the k-th working order (by
    id), ("close", k) of the k-th open trade not being closed yet (by id), or None."""

    __name__ = "model_script"

    def __init__(self, actions):
        self.actions, self.index, self.closing = actions, 0, set()

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "model_script", {}

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        action = self.actions[i] if i < len(self.actions) else None
        if action is None:
            return
        broker = ctx.broker
        if action[0] == "submit":
            broker.submit(Trade("EURUSD", *levels(action, bar), action[6], action[1], entry_type=action[2]))
        elif action[0] == "cancel":
            working = sorted(broker.orders, key=lambda t: t.id)
            if working:
                broker.cancel(working[action[1] % len(working)])
        else:
            open_ = sorted((t for t in broker.open_trades if t.id not in self.closing), key=lambda t: t.id)
            if open_:
                chosen = open_[action[1] % len(open_)]
                self.closing.add(chosen.id)
                broker.close(chosen)

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


class Bar:
    def __init__(self, bid, spread):
        self.bid_open, self.bid_high, self.bid_low, self.bid_close = bid
        self.ask_open, self.ask_high, self.ask_low, self.ask_close = (p + spread for p in
                                                                      (bid[0], bid[1], bid[2], bid[3]))


def entry_fill(order, bar):
    """The fill price of a working order on `bar` and whether it is the open, or None."""
    d, kind, entry = order["direction"], order["type"], order["entry"]
    side_open = bar.ask_open if d == BUY else bar.bid_open
    if kind == MARKET:
        return side_open, True
    if kind == LIMIT:
        if d == BUY:
            return (bar.ask_open, True) if bar.ask_open <= entry else ((entry, False) if bar.ask_low <= entry else None)
        return (bar.bid_open, True) if bar.bid_open >= entry else ((entry, False) if bar.bid_high >= entry else None)
    if d == BUY:
        return (bar.ask_open, True) if bar.ask_open >= entry else ((entry, False) if bar.ask_high >= entry else None)
    return (bar.bid_open, True) if bar.bid_open <= entry else ((entry, False) if bar.bid_low <= entry else None)


def bracket_exit(trade, bar, open_counts):
    """(price, reason) of a bracket exit of an open trade on `bar`, or None. With
    `open_counts` (the trade was open at the bar's open, or filled at it) a bar opening
    beyond a level exits at that open; the stop wins over the target."""
    stop, target = trade["stop"], trade["target"]
    if trade["direction"] == BUY:  # sells the bid
        hit_stop, hit_target = stop and bar.bid_low <= stop, target and bar.bid_high >= target
        beyond_stop, beyond_target = bar.bid_open <= stop, bar.bid_open >= target
        at_open = bar.bid_open
    else:  # buys back the ask
        hit_stop, hit_target = stop and bar.ask_high >= stop, target and bar.ask_low <= target
        beyond_stop, beyond_target = bar.ask_open >= stop, bar.ask_open <= target
        at_open = bar.ask_open
    if hit_stop:
        return (at_open if open_counts and beyond_stop else stop), "stop"
    if hit_target:
        return (at_open if open_counts and beyond_target else target), "target"
    return None


def model(rows, spread, actions):
    """Each order's (status, fill index, fill price, exit index, exit price, exit reason,
    commission, net money), and the final cash, bar by bar."""
    orders, working, open_trades, cash = [], [], [], CASH
    closing = set()  # ids asked to close: they exit at the next bar's open
    bars = [Bar(r, spread) for r in rows]

    def exit_trade(t, price, index, reason):
        nonlocal cash
        commission = RATE * price * t["quantity"]
        sign = 1 if t["direction"] == BUY else -1
        gross = sign * (price - t["fill_price"]) * t["quantity"]
        t.update(status="closed", exit_index=index, exit_price=price, exit_reason=reason,
                 commission=t["commission"] + commission, net_money=gross - t["commission"] - commission)
        cash += gross - commission
        open_trades.remove(t)

    for index, bar in enumerate(bars):
        for t in list(open_trades):
            if t["id"] in closing:
                exit_trade(t, bar.bid_open if t["direction"] == BUY else bar.ask_open, index, "close")
                closing.discard(t["id"])
            else:
                hit = bracket_exit(t, bar, True)
                if hit:
                    exit_trade(t, hit[0], index, hit[1])
        for o in list(working):
            fill = entry_fill(o, bar)
            if fill is None:
                continue
            price, at_open = fill
            working.remove(o)
            o.update(status="open", fill_index=index, fill_price=price, commission=RATE * price * o["quantity"])
            cash -= o["commission"]
            open_trades.append(o)
            hit = bracket_exit(o, bar, at_open)
            if hit:
                exit_trade(o, hit[0], index, hit[1])
        action = actions[index] if index < len(actions) else None
        if action is None:
            continue
        if action[0] == "submit":
            _, direction, kind, _, _, _, quantity = action
            entry, stop, target = levels(action, bar)
            o = {"id": len(orders) + 1, "direction": direction, "type": kind, "entry": entry, "stop": stop,
                 "target": target, "quantity": quantity, "status": "pending", "fill_index": -1,
                 "fill_price": math.nan, "exit_index": -1, "exit_price": math.nan, "exit_reason": None,
                 "commission": 0.0, "net_money": math.nan}
            orders.append(o)
            working.append(o)
        elif action[0] == "cancel" and working:
            o = sorted(working, key=lambda o: o["id"])[action[1] % len(working)]
            working.remove(o)
            o["status"] = "cancelled"
        elif action[0] == "close":
            candidates = sorted((t for t in open_trades if t["id"] not in closing), key=lambda t: t["id"])
            if candidates:
                closing.add(candidates[action[1] % len(candidates)]["id"])
    last = bars[-1]
    for o in working:
        o["status"] = "expired"
    for t in sorted(open_trades, key=lambda t: t["id"]):
        exit_trade(t, last.bid_close if t["direction"] == BUY else last.ask_close, len(bars) - 1, "end of data")
    return [(o["status"], o["fill_index"], o["fill_price"], o["exit_index"], o["exit_price"], o["exit_reason"],
             o["commission"], o["net_money"]) for o in orders], cash


# ---------------------------------------------------------------- what hypothesis draws

@st.composite
def bar_rows(draw):
    """Bid (open, high, low, close) rows on a grid of 1/8 between 4 and 12: gaps through
    the levels, wide bars that fill and exit at once."""
    n = draw(st.integers(2, 14))
    rows, close = [], 64
    for _ in range(n):
        open_ = min(96, max(32, close + draw(st.integers(-4, 4))))
        close = min(96, max(32, open_ + draw(st.integers(-6, 6))))
        high = max(open_, close) + draw(st.integers(0, 6))
        low = min(open_, close) - draw(st.integers(0, 6))
        rows.append(tuple(v * TICK for v in (open_, high, low, close)))
    return rows


@st.composite
def action(draw):
    what = draw(st.sampled_from(["submit", "submit", "submit", "cancel", "close", None]))
    if what is None:
        return None
    if what != "submit":
        return (what, draw(st.integers(0, 3)))
    direction = draw(st.sampled_from([BUY, SELL]))
    kind = draw(st.sampled_from([MARKET, LIMIT, STOP]))
    # Levels around 8 (the bars' middle), as multiples of 1/8.
    entry = 0.0 if kind == MARKET else draw(st.integers(40, 88)) * TICK
    below = draw(st.one_of(st.just(0), st.integers(1, 16))) * TICK
    above = draw(st.one_of(st.just(0), st.integers(1, 16))) * TICK
    return ("submit", direction, kind, entry, below, above, draw(st.integers(1, 8)))


def engine_rows(result):
    frame = result.orders
    return list(zip(frame["status"], frame["fill_index"], frame["fill_price"], frame["exit_index"],
                    frame["exit_price"], frame["exit_reason"], frame["commission"], frame["net_money"], strict=True))


def same(a, b):
    """Equal rows, NaN equal to NaN, floats to the bit."""
    def key(v):
        return ("nan",) if isinstance(v, float) and math.isnan(v) else (type(v) is float, float(v).hex()) \
            if isinstance(v, (float, np.floating)) else v
    return [tuple(map(key, r)) for r in a] == [tuple(map(key, r)) for r in b]


FLAT = (8.0, 8.25, 7.75, 8.0)


@settings(max_examples=examples(300), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows=bar_rows(), spread=st.sampled_from([0.0, TICK, 2 * TICK]), actions=st.lists(action(), max_size=14))
# A short's target with a spread: the bid reaches 7.5, the ask (bid + 1/4) does not.
@example(rows=[FLAT, FLAT, (8.0, 8.25, 7.375, 7.75)], spread=2 * TICK,
         actions=[("submit", SELL, MARKET, 0.0, 0.5, 0.0, 4)])
# A Limit buy touching its level exactly, filling and exiting at its target on the same bar.
@example(rows=[FLAT, (8.0, 9.0, 7.5, 8.5)], spread=0.0, actions=[("submit", BUY, LIMIT, 7.5, 0.5, 1.25, 2)])
# A Stop sell that gaps through its entry and its target: filled at the bid open, out at the ask open.
@example(rows=[FLAT, (7.25, 7.5, 7.0, 7.25)], spread=TICK, actions=[("submit", SELL, STOP, 8.0, 0.5, 0.0, 3)])
# Close and cancel: a working order cancelled, an open trade closed at the next open (ask, a short).
@example(rows=[FLAT, FLAT, FLAT, (8.5, 8.75, 8.25, 8.5), FLAT], spread=TICK,
         actions=[("submit", SELL, MARKET, 0.0, 0.0, 0.0, 5), ("submit", BUY, LIMIT, 6.0, 0.0, 0.0, 1),
                  ("cancel", 0), ("close", 0)])
def test_the_broker_is_the_model_of_its_fill_rules(rows, spread, actions):
    actions = actions[:len(rows)]
    result = run(make_bars(rows, spread), Script(actions), session=sessions.UTC_DAYS, initial_cash=CASH,
                 commission_rate=RATE, refusals="raise")
    expected, cash = model(rows, spread, actions)
    got = engine_rows(result)
    assert same(got, expected), (got, expected)
    assert result.final_equity == cash and result.equity[-1] == cash
