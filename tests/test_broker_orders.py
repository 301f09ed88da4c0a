"""The order types beyond an entry and a fixed bracket, hand-worked bar by bar:
modify, trailing stops, stop-limit orders, one-cancels-other, partial closes and
time in force; their refusals, events, and storing and restoring a run holding
every kind of them. Prices are multiples of 1/8 (the ask the bid + 1/8): every
figure is exact."""

import math
import pickle
import re
from datetime import UTC, datetime

import pytest
from conftest import hang_guard, subprocess_prefix

pytest.importorskip("pandas")

from runner.engine import Engine, RunError  # noqa: E402
from test_broker import B0, FLAT, HOUR, START, make_bars  # noqa: E402
from trade.trade import Direction, OrderType, State, TimeInForce, Trade  # noqa: E402

from runner import sessions  # noqa: E402

BUY, SELL = Direction.BUY, Direction.SELL
MARKET, LIMIT, STOP, STOP_LIMIT = OrderType.Market, OrderType.Limit, OrderType.Stop, OrderType.StopLimit
NONE = ("expired", -1, math.nan, -1, math.nan, None, math.nan)


def order(direction, entry_type=MARKET, entry=0.0, stop=0.0, target=0.0, quantity=4, **extra):
    return Trade("EURUSD", entry, stop, target, quantity, direction, entry_type=entry_type, **extra)


class Acts:
    """A strategy calling `acts[i](broker, trades)` from on_new_bar(bar i) and
    `periodic[p](broker, trades)` from the periodic call opening period p (what it
    returns is the call's order); `trades` is the list of every Trade submitted or
    returned, in that order."""

    __name__ = "acts"

    def __init__(self, acts=None, periodic=None):
        self.acts, self.periodic = acts or {}, periodic or {}
        self.trades, self.index, self.calls = [], 0, 0

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "acts", {}

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        if i in self.acts:
            self.acts[i](ctx.broker, self.trades)

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        self.calls += 1
        act = self.periodic.get(self.calls)
        return act(ctx.broker, self.trades) if act else None


def submit(*args, **kwargs):
    def act(broker, trades):
        trades.append(broker.submit(order(*args, **kwargs)))
    return act


def both(*acts):
    def act(broker, trades):
        for a in acts:
            a(broker, trades)
    return act


def run_acts(rows, acts, periodic=None, day_of=None, **settings):
    """The result of the run, its events as result.events, and the strategy."""
    strategy = Acts(acts, periodic)
    result = run_events(make_bars(rows, day_of), strategy, **{"commission_rate": 0.0, **settings})
    return result, strategy


def run_events(bars, strategy, **settings):
    engine = Engine(strategy, session=sessions.UTC_DAYS, initial_cash=1000.0, **settings)
    engine.feed(bars)
    result = engine.finish()
    result.events = engine.take_events()
    return result


def rows_of(result):
    f = result.orders
    return list(zip(f["status"], f["fill_index"], f["fill_price"], f["exit_index"], f["exit_price"], f["exit_reason"],
                    f["net_money"]))


def same_rows(got, expected):
    def key(v):
        return "nan" if isinstance(v, float) and math.isnan(v) else v
    return [tuple(map(key, r)) for r in got] == [tuple(map(key, r)) for r in expected]


def kinds(result, *names):
    return [(e["kind"], e["id"], e["price"]) for e in result.events if e["kind"] in names]


# (case, bars, acts by bar, run keywords, rows (status, fill_index, fill_price,
# exit_index, exit_price, exit_reason, net_money), final cash). Cash 1000,
# quantity 4, no commission.
CASES = [
    # Filled at the ask open 8.125; the stop follows each close: 8.25 - 0.5, then
    # 8.875 - 0.5 = 8.375, which bar 3's low 8.25 reaches.
    ("trailing stop of a long: moved twice from the closes, then hit at its level",
     [B0, (8, 8.5, 7.875, 8.25), (8.25, 9, 8.125, 8.875), (8.75, 8.875, 8.25, 8.5), FLAT],
     {0: submit(BUY, trail=0.5)}, {},
     [("closed", 1, 8.125, 3, 8.375, "stop", 1.0)], 1001.0),
    # Bar 2 closes at 9.5: the stop goes to 9 though the bar's low 8.25 lies below it;
    # the bar is matched against the stop it opened with (7.75). Bar 3 opens below 9.
    ("trailing stop: moved by a bar's close, not hit by that bar; the next opens below it",
     [B0, (8, 8.5, 7.875, 8.25), (8.25, 9.5, 8.25, 9.5), (8.75, 8.875, 8.5, 8.75)],
     {0: submit(BUY, trail=0.5)}, {},
     [("closed", 1, 8.125, 3, 8.75, "stop", 2.5)], 1002.5),
    # Bar 3 rises to 9.75 and falls back to 8.25: the stop stays 8.375 (moved from closes
    # only) and exits there.
    ("trailing stop: a bar going higher then back hits the stop it had",
     [B0, (8, 8.5, 7.875, 8.25), (8.25, 9, 8.125, 8.875), (8.875, 9.75, 8.25, 9.5)],
     {0: submit(BUY, trail=0.5)}, {},
     [("closed", 1, 8.125, 3, 8.375, "stop", 1.0)], 1001.0),
    # A short from the bid open 8: the ask close 7.875 + 0.5; bar 2's ask high 8.625 hits 8.375.
    ("trailing stop of a short: from the ask close, bought back at its level",
     [B0, (8, 8.25, 7.5, 7.75), (7.75, 8.5, 7.5, 7.625)],
     {0: submit(SELL, trail=0.5)}, {},
     [("closed", 1, 8.0, 2, 8.375, "stop", -1.5)], 998.5),
    # The given stop 7.5 is above the first trail level 7.75 - 0.5: it stays, never moved back.
    ("trailing stop: a given stop-loss above the trailing level stays",
     [B0, (8, 8.5, 7.75, 7.75), (7.75, 8, 7.375, 7.5)],
     {0: submit(BUY, stop=7.5, trail=0.5)}, {},
     [("closed", 1, 8.125, 2, 7.5, "stop", -2.5)], 997.5),
    # Triggered inside bar 1 (ask high 8.625 >= 8.5); the limit 8.25 lies below the
    # stop, so not on that bar; bars 2 and 3 keep the ask low above 8.25.
    ("stop-limit buy: triggered and never filled",
     [B0, (8, 8.5, 7.875, 8.375), (8.5, 8.75, 8.375, 8.5), (8.5, 8.5, 8.25, 8.5)],
     {0: submit(BUY, STOP_LIMIT, 8.5, limit=8.25)}, {}, [NONE], 1000.0),
    # ... and bar 3's ask low 8.125 reaches the limit later: filled at it.
    ("stop-limit buy: triggered, filled later at its limit",
     [B0, (8, 8.5, 7.875, 8.375), (8.5, 8.75, 8.375, 8.5), (8.25, 8.5, 8, 8.25), FLAT],
     {0: submit(BUY, STOP_LIMIT, 8.5, limit=8.25)}, {},
     [("closed", 3, 8.25, 4, 8.0, "end of data", -1.0)], 999.0),
    ("stop-limit buy: triggered inside the bar, the limit above the stop: filled at the stop",
     [B0, (8, 8.5, 7.875, 8.375), FLAT],
     {0: submit(BUY, STOP_LIMIT, 8.5, limit=8.75)}, {},
     [("closed", 1, 8.5, 2, 8.0, "end of data", -2.0)], 998.0),
    # Bar 1 opens at ask 9.125, beyond the stop 8.5 and the limit 8.75: triggered at the
    # open, then the Limit rules on the whole bar: the ask low 8.625 reaches 8.75.
    ("stop-limit buy: a gap through both levels, filled at the limit on the bar",
     [B0, (9, 9.25, 8.5, 9), FLAT],
     {0: submit(BUY, STOP_LIMIT, 8.5, limit=8.75)}, {},
     [("closed", 1, 8.75, 2, 8.0, "end of data", -3.0)], 997.0),
    # ... the ask low 8.875 stays above the limit: not on the gap bar; bar 2 opens at ask
    # 8.125, below the limit: filled at that open.
    ("stop-limit buy: a gap through both levels, filled at a later open below the limit",
     [B0, (9, 9.25, 8.75, 9), FLAT, FLAT],
     {0: submit(BUY, STOP_LIMIT, 8.5, limit=8.75)}, {},
     [("closed", 2, 8.125, 3, 8.0, "end of data", -0.5)], 999.5),
    ("stop-limit sell: triggered inside the bar at the stop, filled there",
     [B0, (8, 8.125, 7.25, 7.5), FLAT],
     {0: submit(SELL, STOP_LIMIT, 7.5, limit=7.25)}, {},
     [("closed", 1, 7.5, 2, 8.125, "end of data", -2.5)], 997.5),
    # Both reach their level on bar 1: the one placed first (id 1) fills, the other is cancelled.
    ("oco: both able to fill on one bar, the first placed wins",
     [B0, (8, 8.75, 7.25, 8), FLAT],
     {0: both(submit(BUY, STOP, 8.5), submit(SELL, STOP, 7.5), lambda broker, t: broker.oco(t[0], t[1]))}, {},
     [("closed", 1, 8.5, 2, 8.0, "end of data", -2.0), ("cancelled", -1, math.nan, -1, math.nan, None, math.nan)],
     998.0),
    ("oco: the second fills, the first is cancelled on that bar",
     [B0, (8, 8.25, 7.25, 7.75), FLAT],
     {0: both(submit(BUY, STOP, 8.5), submit(SELL, STOP, 7.5), lambda broker, t: broker.oco(t[0], t[1]))}, {},
     [("cancelled", -1, math.nan, -1, math.nan, None, math.nan), ("closed", 1, 7.5, 2, 8.125, "end of data", -2.5)],
     997.5),
    # 1 of 4 units off at bar 2's bid open 8.25 (+0.125); the other 3 exit at the
    # target 9 on bar 3 (+2.625). The part is the order of id 2.
    ("partial close, then the bracket exit of the rest",
     [B0, FLAT, (8.25, 8.5, 8, 8.25), (8.5, 9.25, 8.375, 9)],
     {0: submit(BUY, stop=7, target=9), 1: lambda broker, t: broker.close(t[0], quantity=1)}, {},
     [("closed", 1, 8.125, 3, 9.0, "target", 2.625), ("closed", 1, 8.125, 2, 8.25, "close", 0.125)], 1002.75),
    ("ioc: not filled on its first bar, cancelled",
     [B0, FLAT, (8, 8.25, 7, 8)],
     {0: submit(BUY, LIMIT, 7.5, tif=TimeInForce.IOC)}, {},
     [("cancelled", -1, math.nan, -1, math.nan, None, math.nan)], 1000.0),
    ("ioc: filled on its first bar",
     [B0, FLAT, FLAT],
     {0: submit(BUY, LIMIT, 8.0, tif=TimeInForce.IOC)}, {},
     [("closed", 1, 8.0, 2, 8.0, "end of data", 0.0)], 1000.0),
    # Good until bar 3's start: expired there before bar 3 is matched, which reaches 7.5.
    ("until a time: expired at the first bar starting at or after it",
     [B0, FLAT, FLAT, (8, 8.25, 7, 8)],
     {0: submit(BUY, LIMIT, 7.5, tif=datetime.fromtimestamp(START + 3 * HOUR, UTC))}, {},
     [NONE], 1000.0),
    ("until a time: a naive datetime is UTC; filled before it",
     [B0, FLAT, (8, 8.25, 7, 8), FLAT],
     {0: submit(BUY, LIMIT, 7.5, tif=datetime(2024, 1, 1, 3))}, {},
     [("closed", 2, 7.5, 3, 8.0, "end of data", 2.0)], 1002.0),
    ("tif PERIOD from submit: expires at its period's end",
     [B0, FLAT, (8, 8.25, 7, 8)],
     {0: submit(BUY, LIMIT, 7.5, tif=TimeInForce.PERIOD)}, {"day_of": [0, 0, 1]},
     [NONE], 1000.0),
    ("tif GTC on the periodic call's order: it outlives its period",
     [B0, FLAT, FLAT, (8, 8.25, 7, 8)],
     {}, {"day_of": [0, 1, 2, 2],
          "periodic": {1: lambda broker, t: t.append(order(BUY, LIMIT, 7.5, tif=TimeInForce.GTC)) or t[-1]}},
     [("closed", 3, 7.5, 3, 8.0, "end of data", 2.0)], 1002.0),
    # Moved from 7.5 (never reached) to 7.875 in on_new_bar(1): bar 2's ask low 7.875 fills it.
    ("modify a working order: its new entry and quantity from the next bar",
     [B0, FLAT, FLAT, FLAT],
     {0: submit(BUY, LIMIT, 7.5), 1: lambda broker, t: broker.modify(t[0], entry=7.875, quantity=2)}, {},
     [("closed", 2, 7.875, 3, 8.0, "end of data", 0.25)], 1000.25),
    # From the periodic call of bar 2's period: the entry 7.875 takes part in bar 2 itself.
    ("modify in the periodic call: effective on its own bar, the fill bar",
     [B0, FLAT, FLAT, FLAT],
     {0: submit(BUY, LIMIT, 7.5)}, {"day_of": [0, 0, 1, 1],
                                   "periodic": {1: lambda broker, t: broker.modify(t[0], entry=7.875) and None}},
     [("closed", 2, 7.875, 3, 8.0, "end of data", 0.5)], 1000.5),
    ("modify an open trade's bracket: the target set, the stop removed",
     [B0, FLAT, (8, 8.25, 7.25, 8), (8, 8.75, 7.875, 8.5)],
     {0: submit(BUY, stop=7.5), 1: lambda broker, t: broker.modify(t[0], stop=0, target=8.5)}, {},
     [("closed", 1, 8.125, 3, 8.5, "target", 1.5)], 1001.5),
]


@pytest.mark.parametrize("case, bars, acts, settings, expected, cash", CASES, ids=[c[0] for c in CASES])
def test_the_order_types_fill_as_worked_by_hand(case, bars, acts, settings, expected, cash):
    settings = dict(settings)
    result, _ = run_acts(bars, acts, periodic=settings.pop("periodic", None), day_of=settings.pop("day_of", None),
                         refusals="raise", **settings)
    assert same_rows(rows_of(result), expected), rows_of(result)
    assert result.final_equity == cash


def test_trailing_moves_are_events_and_the_trade_shows_its_stop():
    result, strategy = run_acts([B0, (8, 8.5, 7.875, 8.25), (8.25, 9, 8.125, 8.875), (8.75, 8.875, 8.25, 8.5)],
                                {0: submit(BUY, trail=0.5)})
    assert kinds(result, "trail") == [("trail", 1, 7.75), ("trail", 1, 8.375)]
    trade = strategy.trades[0]
    assert (trade.trail, trade.stopLossPrice, trade.exit_price, trade.exit_type) == (0.5, 8.375, 8.375, STOP)


def test_a_stop_limit_trigger_is_an_event_at_its_stop():
    result, _ = run_acts([B0, (8, 8.5, 7.875, 8.375), (8.25, 8.5, 8, 8.25)],
                         {0: submit(BUY, STOP_LIMIT, 8.5, limit=8.25)})
    assert kinds(result, "trigger", "fill") == [("trigger", 1, 8.5), ("fill", 1, 8.25)]
    assert list(result.orders["entry_type"]) == ["StopLimit"]


def test_a_partial_close_is_a_trade_of_its_own_linked_to_its_parent():
    seen = {}

    def close_one(broker, trades):
        assert broker.close(trades[0], quantity=1) is True
        seen["open"] = [(t.id, t.quantity, t.parent) for t in broker.open_trades]
        seen["position"] = broker.position

    result, strategy = run_acts([B0, FLAT, (8.25, 8.5, 8, 8.25), (8.5, 9.25, 8.375, 9)],
                                {0: submit(BUY, stop=7, target=9), 1: close_one}, commission_rate=2.0 ** -8)
    assert seen == {"open": [(1, 3, 0), (2, 1, 1)], "position": 4}
    parent, part = result.trades
    assert (part.id, part.parent, part.quantity, part.state, part.exit_price) == (2, 1, 1, State.EXITED, 8.25)
    assert (parent.quantity, parent.exit_price) == (3, 9.0)
    # The entry's commission is shared by units; each part pays its own exit.
    assert list(result.orders["commission"]) == [(3 * 8.125 + 3 * 9) / 256, (8.125 + 8.25) / 256]
    assert list(result.orders["quantity"]) == [3, 1]
    assert [e["kind"] for e in result.events] == ["order", "fill", "split", "exit", "exit"]
    assert result.final_equity == 1000 + 0.125 + 2.625 - (4 * 8.125 + 3 * 9 + 8.25) / 256


def test_modify_and_oco_and_partial_close_refuse_what_cannot_apply():
    notes = []

    def tries(broker, trades):
        working, open_ = trades[1], trades[0]
        for call in (lambda: broker.modify(open_, entry=7.5), lambda: broker.modify(open_, quantity=2),
                     lambda: broker.modify(open_, stop=8.5), lambda: broker.modify(open_, target=7.5),
                     lambda: broker.modify(working), lambda: broker.modify(working, stop=7.75),
                     lambda: broker.modify(working, quantity=0), lambda: broker.modify(working, quantity=1.5),
                     lambda: broker.oco(working, open_), lambda: broker.oco(working, working),
                     lambda: broker.close(open_, quantity=5), lambda: broker.close(open_, quantity=0)):
            notes.append(call())

    result, _ = run_acts([B0, FLAT, FLAT], {0: both(submit(BUY), submit(BUY, LIMIT, 7.5, stop=7)), 1: tries},
                         refusals="record")
    assert notes == [False] * 12
    reasons = [e["reason"].partition("refused: ")[2].partition(", got")[0] for e in result.events
               if e["kind"] == "refuse"]
    assert reasons == [
        "an open trade's entry and quantity do not change (close(trade, quantity=n) takes part of it off)",
        "an open trade's entry and quantity do not change (close(trade, quantity=n) takes part of it off)",
        "its stop-loss lies above the last close",
        "its target lies below the last close",
        "nothing to change",
        "its stop-loss lies above the entry",
        "its quantity must be at least 1",
        "its quantity must be a whole number",
        "the order is not working",
        "an order cannot cancel itself",
        "the quantity to close must be from 1 to the trade's 4",
        "the quantity to close must be from 1 to the trade's 4",
    ]
    assert result.events[-6]["reason"].startswith("broker.oco at 2024-01-01 01:00 UTC refused: the order is not working")


def test_a_refused_modify_stops_the_run_in_one_line():
    with pytest.raises(RunError, match=r"^broker.modify at 2024-01-01 00:00 UTC refused: nothing to change, got Trade"):
        run_acts([B0, FLAT], {0: both(submit(BUY, LIMIT, 7), lambda broker, t: broker.modify(t[0]))})


@pytest.mark.parametrize("kwargs, message", [
    ({"entry_type": STOP_LIMIT, "entry": 8.5}, "a StopLimit order needs a limit above 0"),
    ({"entry_type": LIMIT, "entry": 7.5, "limit": 7.0}, "a limit price is for a StopLimit order only"),
    ({"trail": -0.5}, "a trailing distance below 0 (0 means none)"),
    ({"trail": math.inf}, "its prices must be finite"),
    ({"entry_type": STOP_LIMIT, "entry": 8.5, "limit": 8.75, "stop": 8.625},
     "its stop-loss lies above the entry"),
])
def test_bad_new_orders_are_refused(kwargs, message):
    with pytest.raises(RunError, match=re.escape(f"refused: {message}, got Trade(")):
        run_acts([B0, FLAT], {0: submit(BUY, **kwargs)})


def test_the_trade_takes_the_new_properties_as_keywords():
    t = order(BUY, STOP_LIMIT, 8.5, limit=8.75, trail=0.25, tif=TimeInForce.IOC)
    assert (t.limit, t.trail, t.tif, t.parent, math.isnan(t.good_until)) == (8.75, 0.25, TimeInForce.IOC, 0, True)
    u = order(BUY, tif=datetime(2024, 1, 1, 3, tzinfo=UTC))
    assert (u.tif, u.good_until) == (TimeInForce.UNTIL, START + 3 * HOUR)
    plain = order(BUY)
    assert (plain.limit, plain.trail, plain.tif, plain.parent) == (0.0, 0.0, None, 0)
    with pytest.raises(ValueError, match="tif must be None"):
        order(BUY, tif=TimeInForce.UNTIL)
    with pytest.raises(TypeError, match="at most 7 positional"):
        Trade("EURUSD", 0.0, 0.0, 0.0, 1, BUY, MARKET, 8.0)


class Plan:
    """A strategy of plain data (it pickles): `plan[i]` lists what on_new_bar(bar i)
    does, each ("submit", args, keywords) of order(), ("oco", j, k), ("modify", j,
    keywords) or ("close", j, quantity) of the j-th Trade submitted."""

    __name__ = "plan"

    def __init__(self, plan):
        self.plan, self.trades, self.index = plan, [], 0

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "plan", {}

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        broker = ctx.broker
        for what, *args in self.plan.get(i, ()):
            if what == "submit":
                self.trades.append(broker.submit(order(*args[0], **args[1])))
            elif what == "oco":
                broker.oco(self.trades[args[0]], self.trades[args[1]])
            elif what == "modify":
                broker.modify(self.trades[args[0]], **args[1])
            else:
                broker.close(self.trades[args[0]], quantity=args[1])

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


# A run holding every new kind of order at its middle (after bar 2): a trailing trade
# with a modified target, a triggered stop-limit, an oco pair, a partial close under
# way, an IOC and an UNTIL order.
MIXED_BARS = [B0, (8, 8.5, 7.875, 8.25), (8.25, 9, 8.125, 8.875), (8.75, 8.875, 8.25, 8.5),
              (8.5, 8.75, 8.0, 8.25), (8.25, 9.25, 7.5, 8.0), (8.0, 8.5, 7.25, 8.25), FLAT]
MIXED_PLAN = {
    0: [("submit", (BUY,), {"trail": 0.5}), ("submit", (BUY,), {"quantity": 3})],
    1: [("submit", (BUY, STOP_LIMIT, 8.75), {"limit": 8.5}), ("submit", (SELL, LIMIT, 9.0), {}),
        ("submit", (SELL, STOP, 7.75), {}), ("oco", 3, 4), ("modify", 0, {"target": 10.0})],
    2: [("close", 1, 1), ("submit", (BUY, LIMIT, 7.0), {"tif": TimeInForce.IOC}),
        ("submit", (BUY, LIMIT, 7.25), {"tif": datetime(2024, 1, 1, 6)})],
}
RUN = {"commission_rate": 2.0 ** -8}


def outcome(result):
    """What a run came to, NaN-safe: its orders frame, events and final equity."""
    return repr((result.orders.to_dict("list"), result.events, result.final_equity))


def test_a_run_with_every_new_order_kind_stores_and_restores_to_the_same_result(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    bars = make_bars(MIXED_BARS)
    whole = run_events(bars, Plan(MIXED_PLAN), **RUN)
    assert {"trail", "trigger", "split", "modify"} <= {e["kind"] for e in whole.events}
    engine = Engine(Plan(MIXED_PLAN), session=sessions.UTC_DAYS, initial_cash=1000.0, **RUN)
    engine.feed(bars.slice(0, 3))
    stored = tmp_path / "engine.pickle"
    stored.write_bytes(pickle.dumps(engine))
    child = f"""
import pickle, sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
import test_broker_orders as t
from test_broker import make_bars
engine = pickle.loads(open({str(stored)!r}, 'rb').read())
engine.feed(make_bars(t.MIXED_BARS).slice(3, {len(MIXED_BARS)}))
result = engine.finish()
result.events = engine.take_events()
print(t.outcome(result))
"""
    proc = subprocess.run(subprocess_prefix() + [sys.executable, "-c", child], capture_output=True, text=True,
                          timeout=hang_guard(300))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == outcome(whole)


# A strategy file for the paper runner using every new kind of order on the bundled
# year (prices about 1.05 to 1.10): a trailing long whose target modify moves, a
# stop-limit, an oco pair, partial closes and IOC orders.
EVERY_ORDER_KIND = '''
from runner import Parameter
from trade.trade import Direction, OrderType, TimeInForce, Trade


class EveryKind:
    def init(self, ctx):
        ctx.instrument, ctx.str_name = "EURUSD", "every kind"
        ctx.parameters = {"quantity": Parameter(10_000_000, 1, 4000)}  # the paper tests pass 100000
        self.index = 0

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        broker, close = ctx.broker, bar.bid_close
        for t in broker.open_trades:
            if t.trail and i % 5 == 0:
                broker.modify(t, target=close + 0.004)
            if t.quantity > 1000 and not t.parent and i % 7 == 0:
                broker.close(t, quantity=t.quantity // 2)
        if broker.orders or broker.open_trades:
            return
        k = i % 3
        if k == 0:
            broker.submit(Trade("EURUSD", 0.0, 0.0, 0.0, 4000, Direction.BUY, trail=0.002))
        elif k == 1:
            up = broker.submit(Trade("EURUSD", bar.bid_high + 0.0005, 0.0, 0.0, 3000, Direction.BUY,
                                     entry_type=OrderType.Stop))
            down = broker.submit(Trade("EURUSD", bar.bid_low - 0.0005, 0.0, 0.0, 3000, Direction.SELL,
                                       entry_type=OrderType.StopLimit, limit=bar.bid_low - 0.001, trail=0.003))
            broker.oco(up, down)
        else:
            broker.submit(Trade("EURUSD", close - 0.0002, 0.0, close + 0.002, 2000, Direction.BUY,
                                entry_type=OrderType.Limit, tif=TimeInForce.IOC))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None
'''


@pytest.mark.suites("plain", "asan", reason="six runner processes: the engine's paths are the store test's")
def test_a_paper_run_with_every_new_order_kind_restarts_to_the_backtest(tmp_path):
    from test_paper import LINES, backtest_json, export_json, run_feed, write

    strategy = tmp_path / "every_kind.py"
    strategy.write_text(EVERY_ORDER_KIND)
    feed, db = tmp_path / "EURUSD_H1.csv", tmp_path / "run.db"
    for cut in (200, 401, 700):
        write(feed, LINES[:cut])
        run_feed(feed, db, "--strategy", f"{strategy}:EveryKind")
    paper = export_json(db, tmp_path / "paper.json")
    assert paper == backtest_json(feed, tmp_path / "backtest.json", "--strategy", f"{strategy}:EveryKind")
    assert '"StopLimit"' in paper
