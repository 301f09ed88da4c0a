"""The broker against a bar-by-bar model of its fill rules (the fill-rule table of the
strategy guide and runner.engine's docstring), order by order: random strategies that
submit Market, Limit, Stop and StopLimit orders, long and short, with and without a
bracket, a trailing stop, a time in force (IOC, until a bar), on bars with and without a
spread, cancel working orders, close open trades whole or in part, modify working orders
and open brackets, and link orders one-cancels-other. Prices are multiples of 1/8 and
the commission rate a power of two: every figure is exact."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from datetime import UTC, datetime

from hypothesis import strategies as st

pytest.importorskip("pandas")

from conftest import examples
from runner import sessions  # noqa: E402
from runner.data import Bars  # noqa: E402
from runner.engine import run  # noqa: E402
from trade.trade import Direction, OrderType, TimeInForce, Trade  # noqa: E402

START = 1704067200.0  # 2024-01-01 00:00 UTC: every bar below is of this one day (no periodic order)
HOUR = 3600.0
TICK = 0.125
CASH = 1000.0
RATE = 2.0 ** -8
BUY, SELL = Direction.BUY, Direction.SELL
MARKET, LIMIT, STOP, STOP_LIMIT = OrderType.Market, OrderType.Limit, OrderType.Stop, OrderType.StopLimit
IOC = "ioc"  # a tif drawn: None, IOC, or ("until", k): good until bar k starts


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
    """(entry, stop, target) of a ("submit", direction, type, entry, below, above, quantity,
    ...) action on `bar`: a bracket `below` and `above` (0: none) its base, the entry of a
    Limit or Stop order, the bar's closing price on the order's side for a Market order
    (whose entry is not used); a StopLimit's bracket lies beyond both its levels."""
    direction, kind, entry, below, above = action[1:6]
    base = entry if kind != MARKET else (bar.ask_close if direction == BUY else bar.bid_close)
    lo_base = hi_base = base
    if kind == STOP_LIMIT:
        lo_base, hi_base = min(entry, limit_of(action)), max(entry, limit_of(action))
    low, high = (lo_base - below if below else 0.0), (hi_base + above if above else 0.0)
    return (entry,) + ((low, high) if direction == BUY else (high, low))


def extras(action):
    """(limit offset, trail, tif) of a submit action (absent in the short form)."""
    return action[7:10] if len(action) > 7 else (0.0, 0.0, None)


def limit_of(action):
    return action[3] + extras(action)[0] if action[2] == STOP_LIMIT else 0.0


def tif_value(tif):
    if tif is None:
        return None
    if tif == IOC:
        return TimeInForce.IOC
    return datetime.fromtimestamp(START + HOUR * tif[1], UTC)


class Script:
    """A strategy acting on each on_new_bar as `actions[i]` says: ("submit", direction, type,
    entry, below, above, quantity[, limit offset, trail, tif]) (see levels), ("cancel", k)
    of the k-th working order (by id), ("close", k[, n]) of the k-th open trade not being
    closed yet (by id; n units when below its quantity), ("modify", k, delta, q) (see
    modify_choice), ("oco",) of the two last working orders in no pair, or None."""

    __name__ = "model_script"

    def __init__(self, actions):
        self.actions, self.index, self.closing, self.paired = actions, 0, set(), set()

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "model_script", {}

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        action = self.actions[i] if i < len(self.actions) else None
        if action is None:
            return
        broker = ctx.broker
        if action[0] == "submit":
            _, trail, tif = extras(action)
            broker.submit(Trade("EURUSD", *levels(action, bar), action[6], action[1], entry_type=action[2],
                                limit=limit_of(action), trail=trail, tif=tif_value(tif)))
        elif action[0] == "cancel":
            working = sorted(broker.orders, key=lambda t: t.id)
            if working:
                broker.cancel(working[action[1] % len(working)])
        elif action[0] == "oco":
            free = sorted((t for t in broker.orders if t.id not in self.paired), key=lambda t: t.id)
            if len(free) >= 2:
                self.paired.update((free[-2].id, free[-1].id))
                broker.oco(free[-2], free[-1])
        elif action[0] == "modify":
            working = sorted(broker.orders, key=lambda t: t.id)
            open_ = sorted((t for t in broker.open_trades if t.id not in self.closing and not t.parent),
                           key=lambda t: t.id)
            chosen = modify_choice(working, open_, action, bar, lambda t: (t.entry_type, t.direction,
                                   t.stopLossPrice, t.profitTargetPrice, t.entryPrice))
            if chosen:
                broker.modify(chosen[0], **chosen[1])
        else:
            open_ = sorted((t for t in broker.open_trades if t.id not in self.closing and not t.parent),
                           key=lambda t: t.id)
            if open_:
                chosen = open_[action[1] % len(open_)]
                n = action[2] if len(action) > 2 else chosen.quantity
                if n >= chosen.quantity:
                    self.closing.add(chosen.id)
                    broker.close(chosen)
                else:
                    broker.close(chosen, quantity=n)

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


def modify_choice(working, open_, action, bar, fields):
    """What a ("modify", k, delta, q) action changes, or None: the k-th of the working
    orders and the open trades not being closed (by id, the working first): a working
    Limit or Stop without a bracket gets its entry moved by delta and quantity q, any
    other working order quantity q; an open long gets the target bid close + |delta| and
    no stop, a short the target ask close - |delta| and no stop. Never refused."""
    candidates = list(working) + list(open_)
    if not candidates:
        return None
    _, k, delta, q = action
    chosen = candidates[k % len(candidates)]
    kind, direction, stop, target, entry = fields(chosen)
    if chosen in open_ or (isinstance(chosen, dict) and chosen.get("status") == "open"):
        price = bar.bid_close + abs(delta) if direction == BUY else bar.ask_close - abs(delta)
        return chosen, {"stop": 0.0, "target": price}
    if kind in (LIMIT, STOP) and stop == 0 and target == 0 and entry + delta > 0:
        return chosen, {"entry": entry + delta, "quantity": q}
    return chosen, {"quantity": q}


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


def stop_limit_fill(order, bar):
    """A StopLimit's fill on `bar` (price, at the open) or None; marks it triggered."""
    buy, entry, limit = order["direction"] == BUY, order["entry"], order["limit"]
    as_limit = dict(order, type=LIMIT, entry=limit)
    if order["triggered"]:
        return entry_fill(as_limit, bar)
    side_open = bar.ask_open if buy else bar.bid_open
    if not (bar.ask_high >= entry if buy else bar.bid_low <= entry):
        return None
    order["triggered"] = True
    if (side_open >= entry) if buy else (side_open <= entry):
        return entry_fill(as_limit, bar)
    return (entry, False) if (entry <= limit if buy else entry >= limit) else None


def model(rows, spread, actions):
    """Each order's (status, fill index, fill price, exit index, exit price, exit reason,
    commission, net money, quantity), and the final cash, bar by bar."""
    orders, working, open_trades, cash = [], [], [], CASH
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

    def trail(t, bar):
        if not t["trail"] or t["status"] != "open":
            return
        if t["direction"] == BUY:
            level = bar.bid_close - t["trail"]
            if level > t["stop"] and level > 0:
                t["stop"] = level
        else:
            level = bar.ask_close + t["trail"]
            if t["stop"] == 0 or level < t["stop"]:
                t["stop"] = level

    def new_order(**fields):
        o = {"id": len(orders) + 1, "status": "pending", "fill_index": -1, "fill_price": math.nan, "exit_index": -1,
             "exit_price": math.nan, "exit_reason": None, "commission": 0.0, "net_money": math.nan, "closing": False,
             "triggered": False, "oco": None, "parent": 0, **fields}
        orders.append(o)
        return o

    for index, bar in enumerate(bars):
        for t in list(open_trades):
            if t["closing"]:
                exit_trade(t, bar.bid_open if t["direction"] == BUY else bar.ask_open, index, "close")
            else:
                hit = bracket_exit(t, bar, True)
                if hit:
                    exit_trade(t, hit[0], index, hit[1])
            trail(t, bar)
        for o in list(working):
            if o["status"] != "pending":  # cancelled by its oco partner on this bar
                working.remove(o)
                continue
            if o["until"] is not None and START + HOUR * o["until"] <= START + HOUR * index:
                working.remove(o)
                o["status"] = "expired"
                continue
            fill = stop_limit_fill(o, bar) if o["type"] == STOP_LIMIT else entry_fill(o, bar)
            if fill is None:
                if o["ioc"]:
                    working.remove(o)
                    o["status"] = "cancelled"
                continue
            price, at_open = fill
            working.remove(o)
            o.update(status="open", fill_index=index, fill_price=price, commission=RATE * price * o["quantity"])
            cash -= o["commission"]
            open_trades.append(o)
            if o["oco"] is not None and o["oco"]["status"] == "pending":
                o["oco"]["status"] = "cancelled"
            hit = bracket_exit(o, bar, at_open)
            if hit:
                exit_trade(o, hit[0], index, hit[1])
            trail(o, bar)
        action = actions[index] if index < len(actions) else None
        if action is None:
            continue
        by_id = sorted((o for o in working if o["status"] == "pending"), key=lambda o: o["id"])
        free_open = sorted((t for t in open_trades if not t["closing"] and not t["parent"]), key=lambda t: t["id"])
        if action[0] == "submit":
            direction, kind, quantity = action[1], action[2], action[6]
            entry, stop, target = levels(action, bar)
            _, trail_by, tif = extras(action)
            o = new_order(direction=direction, type=kind, entry=entry, stop=stop, target=target, quantity=quantity,
                          limit=limit_of(action), trail=trail_by, ioc=tif == IOC,
                          until=tif[1] if isinstance(tif, tuple) else None)
            working.append(o)
        elif action[0] == "cancel" and by_id:
            o = by_id[action[1] % len(by_id)]
            working.remove(o)
            o["status"] = "cancelled"
        elif action[0] == "oco":
            free = [o for o in by_id if o["oco"] is None and not o.get("paired")]
            if len(free) >= 2:
                a, b = free[-2], free[-1]
                a["oco"], b["oco"] = b, a
                a["paired"] = b["paired"] = True
        elif action[0] == "modify":
            chosen = modify_choice(by_id, free_open, action, bar, lambda o: (o["type"], o["direction"], o["stop"],
                                                                              o["target"], o["entry"]))
            if chosen:
                chosen[0].update(chosen[1])
        elif action[0] == "close" and free_open:
            t = free_open[action[1] % len(free_open)]
            n = action[2] if len(action) > 2 else t["quantity"]
            if n >= t["quantity"]:
                t["closing"] = True
            else:
                part_commission = RATE * t["fill_price"] * n
                part = new_order(direction=t["direction"], type=t["type"], entry=t["entry"], stop=0.0, target=0.0,
                                 quantity=n, limit=t["limit"], trail=0.0, ioc=t["ioc"], until=t["until"],
                                 status="open", fill_index=t["fill_index"], fill_price=t["fill_price"],
                                 commission=part_commission, closing=True, parent=t["id"])
                t["commission"] -= part_commission
                t["quantity"] -= n
                open_trades.append(part)
    last = bars[-1]
    for o in working:
        if o["status"] == "pending":
            o["status"] = "expired"
    for t in sorted(open_trades, key=lambda t: t["id"]):
        exit_trade(t, last.bid_close if t["direction"] == BUY else last.ask_close, len(bars) - 1, "end of data")
    return [(o["status"], o["fill_index"], o["fill_price"], o["exit_index"], o["exit_price"], o["exit_reason"],
             o["commission"], o["net_money"], o["quantity"]) for o in orders], cash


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
    what = draw(st.sampled_from(["submit", "submit", "submit", "cancel", "close", "modify", "oco", None]))
    if what is None:
        return None
    if what == "oco":
        return ("oco",)
    if what == "modify":
        return ("modify", draw(st.integers(0, 3)), draw(st.integers(-8, 8)) * TICK, draw(st.integers(1, 8)))
    if what == "close":
        return ("close", draw(st.integers(0, 3))) + ((draw(st.integers(1, 8)),) if draw(st.booleans()) else ())
    if what != "submit":
        return (what, draw(st.integers(0, 3)))
    direction = draw(st.sampled_from([BUY, SELL]))
    kind = draw(st.sampled_from([MARKET, LIMIT, STOP, STOP_LIMIT]))
    # Levels around 8 (the bars' middle), as multiples of 1/8.
    entry = 0.0 if kind == MARKET else draw(st.integers(40, 88)) * TICK
    below = draw(st.one_of(st.just(0), st.integers(1, 16))) * TICK
    above = draw(st.one_of(st.just(0), st.integers(1, 16))) * TICK
    submit = ("submit", direction, kind, entry, below, above, draw(st.integers(1, 8)))
    if kind != STOP_LIMIT and not draw(st.booleans()):
        return submit
    # The limit within 1 of the stop (either side, never at or below 0), a trail, a tif.
    offset = draw(st.integers(-8, 8)) * TICK if kind == STOP_LIMIT else 0.0
    trail = draw(st.one_of(st.just(0), st.integers(1, 8))) * TICK
    tif = draw(st.sampled_from([None, IOC, ("until", draw(st.integers(1, 14)))]))
    return submit + (offset, trail, tif)


def engine_rows(result):
    frame = result.orders
    return list(zip(frame["status"], frame["fill_index"], frame["fill_price"], frame["exit_index"],
                    frame["exit_price"], frame["exit_reason"], frame["commission"], frame["net_money"],
                    frame["quantity"], strict=True))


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
# A long trailing 1/2 from the fill bar's close, moved up on bar 2, hit on bar 3.
@example(rows=[FLAT, (8.0, 8.5, 7.875, 8.25), (8.25, 9.0, 8.125, 8.875), (8.75, 8.875, 8.25, 8.5)], spread=TICK,
         actions=[("submit", BUY, MARKET, 0.0, 0.0, 0.0, 2, 0.0, 0.5, None)])
# A StopLimit buy gapping through its stop 8.5 and limit 8.75 on bar 1, filled later at an open.
@example(rows=[FLAT, (9.0, 9.25, 8.75, 9.0), FLAT], spread=TICK,
         actions=[("submit", BUY, STOP_LIMIT, 8.5, 0.0, 0.0, 3, 0.25, 0.0, None)])
# Two stops linked one-cancels-other, both reached by bar 2: the first placed fills.
@example(rows=[FLAT, FLAT, (8.0, 8.75, 7.25, 8.0), FLAT], spread=0.0,
         actions=[("submit", BUY, STOP, 8.5, 0.0, 0.0, 1), ("submit", SELL, STOP, 7.5, 0.0, 0.0, 2), ("oco",)])
# A partial close of 1 of 4, then the rest out at its target.
@example(rows=[FLAT, FLAT, (8.25, 8.5, 8.0, 8.25), (8.5, 9.25, 8.375, 9.0)], spread=TICK,
         actions=[("submit", BUY, MARKET, 0.0, 1.0, 0.75, 4), ("close", 0, 1)])
# An IOC limit unfilled on its first bar; a limit good until bar 3, expired there.
@example(rows=[FLAT, FLAT, FLAT, (8.0, 8.25, 7.0, 8.0)], spread=0.0,
         actions=[("submit", BUY, LIMIT, 7.5, 0.0, 0.0, 1, 0.0, 0.0, IOC),
                  ("submit", BUY, LIMIT, 7.5, 0.0, 0.0, 1, 0.0, 0.0, ("until", 3))])
# A working limit moved to 7.875 before its fill bar; then an open trade's target set by modify.
@example(rows=[FLAT, FLAT, FLAT, FLAT, (8.0, 8.75, 7.875, 8.5)], spread=0.0,
         actions=[("submit", BUY, LIMIT, 7.5, 0.0, 0.0, 2), ("modify", 0, 0.375, 3), None, ("modify", 0, 0.5, 1)])
def test_the_broker_is_the_model_of_its_fill_rules(rows, spread, actions):
    actions = actions[:len(rows)]
    result = run(make_bars(rows, spread), Script(actions), session=sessions.UTC_DAYS, initial_cash=CASH,
                 commission_rate=RATE, refusals="raise")
    expected, cash = model(rows, spread, actions)
    got = engine_rows(result)
    assert same(got, expected), (got, expected)
    assert result.final_equity == cash and result.equity[-1] == cash


# ---------------------------------------------------------------- with an instrument

def leg(terms, price, quantity):
    """The commission of a leg: max(minimum, rate x price x quantity x lot + per_unit x
    quantity + per_order)."""
    money = RATE * price * quantity * terms["lot"] + terms["per_unit"] * quantity + terms["per_order"]
    return max(terms["minimum"], money)


def instrument_model(rows, spread, actions, terms, cash):
    """model() with an instrument's lot, commission model and margins: a fill whose
    position needs more initial margin than the equity at the bar's open is refused; an
    equity below the maintenance margin at a close closes every open trade not being
    closed at the next open ("margin call"); at an equity of 0 or less the account halts
    (later orders skipped, fills refused). A close of a trade the margin call closes
    already is refused (and recorded)."""
    orders, working, open_trades = [], [], []
    closing = {}  # id -> the exit reason at the next open
    asked = set()  # the ids the script closed
    bars = [Bar(r, spread) for r in rows]
    lot, margin, maintenance = terms["lot"], terms["margin"], terms["maintenance"]
    halted = False

    def net():
        return sum(t["quantity"] * (1 if t["direction"] == BUY else -1) for t in open_trades)

    def equity(bar, at_open):
        marks = 0.0
        for t in open_trades:
            if t["direction"] == BUY:
                marks += ((bar.bid_open if at_open else bar.bid_close) - t["fill_price"]) * t["quantity"] * lot
            else:
                marks += (t["fill_price"] - (bar.ask_open if at_open else bar.ask_close)) * t["quantity"] * lot
        return cash + marks

    def exit_trade(t, price, index, reason):
        nonlocal cash
        commission = leg(terms, price, t["quantity"])
        sign = 1 if t["direction"] == BUY else -1
        gross = sign * (price - t["fill_price"]) * t["quantity"] * lot
        t.update(status="closed", exit_index=index, exit_price=price, exit_reason=reason,
                 commission=t["commission"] + commission, net_money=gross - t["commission"] - commission)
        cash += gross - commission
        open_trades.remove(t)
        closing.pop(t["id"], None)

    for index, bar in enumerate(bars):
        for t in list(open_trades):
            if t["id"] in closing:
                exit_trade(t, bar.bid_open if t["direction"] == BUY else bar.ask_open, index, closing[t["id"]])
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
            before = net()
            after = before + o["quantity"] * (1 if o["direction"] == BUY else -1)
            grows = abs(after) > abs(before)
            if halted or (margin and grows and margin * (abs(after) * price * lot) > equity(bar, True)):
                o["status"] = "refused"
                continue
            o.update(status="open", fill_index=index, fill_price=price, commission=leg(terms, price, o["quantity"]))
            cash -= o["commission"]
            open_trades.append(o)
            hit = bracket_exit(o, bar, at_open)
            if hit:
                exit_trade(o, hit[0], index, hit[1])
        e = equity(bar, False)
        position = net()
        if maintenance and position:
            value = abs(position) * (bar.bid_close if position > 0 else bar.ask_close) * lot
            if e < maintenance * value:
                for t in open_trades:
                    closing.setdefault(t["id"], "margin call")
        if e <= 0:
            halted = True
        action = actions[index] if index < len(actions) else None
        if action is None:
            continue
        if action[0] == "submit":
            _, direction, kind, _, _, _, quantity = action
            entry, stop, target = levels(action, bar)
            o = {"id": len(orders) + 1, "direction": direction, "type": kind, "entry": entry, "stop": stop,
                 "target": target, "quantity": quantity, "status": "skipped" if halted else "pending",
                 "fill_index": -1, "fill_price": math.nan, "exit_index": -1, "exit_price": math.nan,
                 "exit_reason": None, "commission": 0.0, "net_money": math.nan}
            orders.append(o)
            if not halted:
                working.append(o)
        elif action[0] == "cancel" and working:
            o = sorted(working, key=lambda o: o["id"])[action[1] % len(working)]
            working.remove(o)
            o["status"] = "cancelled"
        elif action[0] == "close":
            candidates = sorted((t for t in open_trades if t["id"] not in asked), key=lambda t: t["id"])
            if candidates:
                chosen = candidates[action[1] % len(candidates)]
                asked.add(chosen["id"])
                closing.setdefault(chosen["id"], "close")  # refused when the margin call closes it already
    last = bars[-1]
    for o in working:
        o["status"] = "expired"
    for t in sorted(open_trades, key=lambda t: t["id"]):
        exit_trade(t, last.bid_close if t["direction"] == BUY else last.ask_close, len(bars) - 1, "end of data")
    return [(o["status"], o["fill_index"], o["fill_price"], o["exit_index"], o["exit_price"], o["exit_reason"],
             o["commission"], o["net_money"], o["quantity"]) for o in orders], cash


@st.composite
def plain_action(draw):
    """The three entries with a fixed bracket, cancels and whole closes: what
    instrument_model models."""
    what = draw(st.sampled_from(["submit", "submit", "submit", "cancel", "close", None]))
    if what is None:
        return None
    if what != "submit":
        return (what, draw(st.integers(0, 3)))
    kind = draw(st.sampled_from([MARKET, LIMIT, STOP]))
    entry = 0.0 if kind == MARKET else draw(st.integers(40, 88)) * TICK
    below = draw(st.one_of(st.just(0), st.integers(1, 16))) * TICK
    above = draw(st.one_of(st.just(0), st.integers(1, 16))) * TICK
    return ("submit", draw(st.sampled_from([BUY, SELL])), kind, entry, below, above, draw(st.integers(1, 8)))


@st.composite
def instrument_terms(draw):
    margin = draw(st.sampled_from([0.0, 0.125, 0.5, 1.0]))
    maintenance = draw(st.sampled_from([0.0, margin / 2, margin])) if margin else 0.0
    return {"lot": draw(st.sampled_from([1.0, 0.25, 0.0625])), "per_unit": draw(st.sampled_from([0.0, 0.0625])),
            "per_order": draw(st.sampled_from([0.0, 0.125])), "minimum": draw(st.sampled_from([0.0, 0.25])),
            "margin": margin, "maintenance": maintenance}


def as_instrument(terms):
    from runner import Commission, Instrument

    return Instrument("EURUSD", lot=terms["lot"], margin=terms["margin"] or None,
                      maintenance=terms["maintenance"] or None,
                      commission=Commission(RATE, per_unit=terms["per_unit"], per_order=terms["per_order"],
                                            minimum=terms["minimum"]))


MARGIN_CALL = {"lot": 1.0, "per_unit": 0.0, "per_order": 0.0, "minimum": 0.0, "margin": 0.5, "maintenance": 0.25}


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows=bar_rows(), spread=st.sampled_from([0.0, TICK]), actions=st.lists(plain_action(), max_size=14),
       terms=instrument_terms(), cash=st.sampled_from([1000.0, 64.0, 16.0]))
# A margin call: long 4 at 8 on 16 (margin 16, commission 1/8): at a close of 5.5 the
# equity 5.875 covers 1/4 x 4 x 5.5; at 5, 3.875 is below 5: out at the next open.
@example(rows=[FLAT, FLAT, (8.0, 8.0, 5.5, 5.5), (5.5, 5.5, 5.0, 5.0), (6.0, 6.5, 6.0, 6.0), FLAT], spread=0.0,
         actions=[("submit", BUY, MARKET, 0.0, 0.0, 0.0, 4)], terms=MARGIN_CALL, cash=16.0)
# The margin call and the script's own close of the same trade: the close is refused.
@example(rows=[FLAT, FLAT, (8.0, 8.0, 5.5, 5.5), (5.5, 5.5, 5.0, 5.0), (6.0, 6.5, 6.0, 6.0), FLAT], spread=0.0,
         actions=[("submit", BUY, MARKET, 0.0, 0.0, 0.0, 4), None, None, ("close", 0)], terms=MARGIN_CALL, cash=16.0)
# An initial margin refusal: 4 units at 8 need 16 at a margin of 1/2, above 12 of equity.
@example(rows=[FLAT, FLAT, FLAT], spread=0.0, actions=[("submit", BUY, MARKET, 0.0, 0.0, 0.0, 4)],
         terms=dict(MARGIN_CALL, maintenance=0.0), cash=12.0)
# Through zero at a gap: halted, the next order skipped.
@example(rows=[FLAT, FLAT, (4.0, 4.0, 4.0, 4.0), FLAT, FLAT], spread=0.0,
         actions=[("submit", BUY, MARKET, 0.0, 0.0, 0.0, 8), None, None, ("submit", BUY, MARKET, 0.0, 0.0, 0.0, 1)],
         terms=dict(MARGIN_CALL, margin=0.0, maintenance=0.0), cash=16.0)
def test_the_broker_is_the_model_with_an_instrument(rows, spread, actions, terms, cash):
    actions = actions[:len(rows)]
    result = run(make_bars(rows, spread), Script(actions), session=sessions.UTC_DAYS, initial_cash=cash,
                 commission_rate=RATE, refusals="record", instruments=[as_instrument(terms)])
    expected, final = instrument_model(rows, spread, actions, terms, cash)
    got = engine_rows(result)
    assert same(got, expected), (got, expected)
    assert result.final_equity == final and result.equity[-1] == final
