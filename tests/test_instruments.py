"""Instruments and money: runner.Instrument's lot, tick, commission models, initial and
maintenance margin, swaps; the broker's sizing helpers; the broker's settings as keywords
of Backtest and flags of the commands. Every figure below is worked by hand on prices
and lots that are powers of two, so the engine's doubles hold them exactly."""

import json
import math
import pickle
import subprocess
import sys
from fractions import Fraction as F

import numpy as np
import pytest
from conftest import hang_guard, subprocess_prefix

from runner import Commission, Instrument, load_instruments, sessions
from runner.data import Bars, InputError
from runner.engine import Engine, RunError, run
from trade.trade import Direction, OrderType, Trade

pytest.importorskip("pandas")

CASH = 1024.0
HOUR = 3600.0
MONDAY = 1704067200.0  # 2024-01-01 00:00 UTC, a Monday
BUY, SELL = Direction.BUY, Direction.SELL


def flat(price):
    return (price, price, price, price)


def make_bars(rows, starts=None, spread=0.0):
    """Bars from bid (open, high, low, close) rows, an hour apart from MONDAY unless
    `starts` are given; the ask is the bid plus `spread`."""
    rows = np.array(rows, dtype=np.float64)
    n = len(rows)
    start = MONDAY + HOUR * np.arange(n) if starts is None else np.array(starts, dtype=np.float64)
    columns = {"start": start, "end": start + HOUR, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", spread)):
        for k, name in enumerate(("open", "high", "low", "close")):
            columns[f"{side}_{name}"] = rows[:, k] + add
    return Bars(columns, np.arange(2, n + 2), source="hand", spread=spread, bar_seconds=HOUR)


class Orders:
    """A strategy placing, at the end of bar i, the orders `plan[i]` gives: each a
    (direction, quantity) Market order or a Trade's keywords (a dict)."""

    def __init__(self, plan):
        self.plan, self.index, self.seen = plan, 0, []

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "BTCUSD", "orders", {}

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        self.seen.append((ctx.broker.cash, ctx.broker.equity))
        for order in self.plan.get(i, ()):
            if isinstance(order, dict):
                ctx.broker.submit(Trade("BTCUSD", **order))
            else:
                ctx.broker.submit(Trade("BTCUSD", 0.0, 0.0, 0.0, order[1], order[0]))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


def go(rows, plan, instrument, *, starts=None, session=sessions.UTC_DAYS, rate=0.0, cash=CASH, **settings):
    return run(make_bars(rows, starts), Orders(plan), session=session, initial_cash=cash, commission_rate=rate,
               instruments=None if instrument is None else [instrument], **settings)


def rows_of(result, *names):
    return [tuple(r) for r in result.orders[list(names)].itertuples(index=False)]


# ---------------------------------------------------------------- lots and commission

def test_a_lot_makes_a_unit_stand_for_part_of_the_instrument():
    # 10 units of lot 0.001 are 0.01 BTC: bought at 8, sold at 16, 0.08 made.
    result = go([flat(8.0), flat(8.0), flat(16.0)], {0: [(BUY, 10)]}, Instrument("BTCUSD", lot=0.001))
    assert result.orders["net_money"].tolist() == [0.08] and result.final_equity == CASH + 0.08
    assert result.lot == 0.001
    # Lot 2**-10, 96 units, commission 2**-4 of the money traded: every figure exact.
    lot, rate = F(1, 1024), F(1, 16)
    result = go([flat(8.0), flat(8.0), flat(4.0), flat(16.0)], {0: [(BUY, 96)]}, Instrument("BTCUSD", lot=float(lot)),
                rate=float(rate))
    entry, exit_ = rate * 8 * 96 * lot, rate * 16 * 96 * lot
    assert rows_of(result, "fill_price", "exit_price", "commission", "net_money") == [
        (8.0, 16.0, float(entry + exit_), float((16 - 8) * 96 * lot - entry - exit_))]
    # The equity marks the open trade with the lot too: at bar 2's close 4 x 96 / 1024 lost.
    assert result.equity[2] == float(F(CASH) - entry - 4 * 96 * lot)
    stats = result_stats(result)
    assert stats["gross_money"] == float(8 * 96 * lot) and stats["net_price"] == float((8 - (entry + exit_) / (96 * lot)))


def result_stats(result):
    from runner import stats

    return stats.compute(result)


def fee(trade, price, quantity):
    """A commission callable: 1/64 of the price, whatever the quantity."""
    fee.calls.append((trade.id, price, quantity))
    return price / 64


fee.calls = []

# 4 units bought at 8, sold at 16: 32 made before commission. (commission, both legs' money)
COMMISSIONS = [
    (0.015625, 0.5 + 1.0),                                         # a rate: 1/64 of 32, of 64
    (Commission(0.015625, minimum=0.75), 0.75 + 1.0),              # its minimum on the entry leg
    (Commission(per_unit=0.125), 0.5 + 0.5),                       # 1/8 a unit
    (Commission(per_unit=0.125, minimum=0.75), 0.75 + 0.75),
    (Commission(per_order=2.0), 2.0 + 2.0),                        # a fixed fee an order
    (Commission(per_order=0.25, minimum=0.5), 0.5 + 0.5),
    (Commission(0.015625, per_unit=0.125, per_order=0.25), (0.5 + 0.5 + 0.25) + (1.0 + 0.5 + 0.25)),
    (fee, 0.125 + 0.25),                                           # a callable: 8/64, 16/64
]


@pytest.mark.parametrize(("commission", "money"), COMMISSIONS,
                         ids=["rate", "rate, minimum", "per unit", "per unit, minimum", "per order",
                              "per order, minimum", "all three", "callable"])
def test_each_commission_model_with_its_minimum(commission, money):
    fee.calls.clear()
    result = go([flat(8.0), flat(8.0), flat(16.0)], {0: [(BUY, 4)]}, Instrument("BTCUSD", commission=commission),
                rate=0.5)  # the run's rate, which the instrument's commission replaces
    assert rows_of(result, "commission", "net_money") == [(money, 32.0 - money)]
    assert result.final_equity == CASH + 32.0 - money
    if commission is fee:
        assert fee.calls == [(1, 8.0, 4), (1, 16.0, 4)]


def test_without_a_commission_the_instrument_takes_the_runs_rate_times_the_lot():
    result = go([flat(8.0), flat(8.0), flat(16.0)], {0: [(BUY, 64)]}, Instrument("BTCUSD", lot=0.25), rate=0.125)
    assert result.orders["commission"].tolist() == [0.125 * 8 * 64 * 0.25 + 0.125 * 16 * 64 * 0.25]


class Reentrant:
    """A commission callable that uses the broker it is called from; the error of its
    first call is kept."""

    def __init__(self, action):
        self.action, self.broker, self.error = action, None, None

    def __call__(self, trade, price, quantity):
        try:
            self.action(self.broker)
        except RuntimeError as exc:
            self.error = self.error or str(exc)
        return 0.0


@pytest.mark.parametrize(("action", "error"), [
    (lambda b: b.submit(Trade("BTCUSD", 0.0, 0.0, 0.0, 1, BUY)),
     "broker.submit: the broker is matching a bar (from a commission callable)"),
    (lambda b: b.cancel(b), "broker.cancel: the broker is matching a bar (from a commission callable)"),
    (lambda b: b.open_trades, "broker: its lists cannot be read while it matches a bar (from a commission callable)"),
    (lambda b: b._feed((), None), "_feed: the engine is running a bar"),
    (lambda b: pickle.dumps(b), "a broker cannot be stored while the engine runs a bar"),
], ids=["submit", "cancel", "open_trades", "_feed", "pickle"])
def test_a_commission_callable_cannot_use_the_broker_while_it_matches(action, error):
    callable_ = Reentrant(action)
    engine = Engine(Orders({0: [(BUY, 2)]}), session=sessions.UTC_DAYS, initial_cash=CASH,
                    instruments=[Instrument("BTCUSD", commission=callable_)])
    callable_.broker = engine.broker
    engine.feed(make_bars([flat(8.0), flat(8.0), flat(16.0)]))
    result = engine.finish()
    assert callable_.error == error
    assert rows_of(result, "status", "commission") == [("closed", 0.0)]


@pytest.mark.parametrize(("returns", "message"), [
    (lambda t, p, q: 1 / 0, "the commission callable failed at 2024-01-01 01:00 UTC: ZeroDivisionError: division by zero"),
    (lambda t, p, q: "1", "the commission callable returned str '1' at 2024-01-01 01:00 UTC: it must return a finite "
                          "number"),
    (lambda t, p, q: math.inf, "the commission callable returned float inf at 2024-01-01 01:00 UTC: it must return a "
                               "finite number"),
])
def test_a_failing_commission_callable_stops_the_run_in_one_line(returns, message):
    with pytest.raises(RunError) as caught:
        go([flat(8.0), flat(8.0)], {0: [(BUY, 2)]}, Instrument("BTCUSD", commission=returns))
    assert str(caught.value) == message


# ---------------------------------------------------------------- tick

@pytest.mark.parametrize(("order", "refused"), [
    (dict(entryPrice=8.25, stopLossPrice=7.5, profitTargetPrice=9.0), None),
    (dict(entryPrice=8.125, stopLossPrice=7.5, profitTargetPrice=9.0), "its entry 8.125 is not a multiple of the tick 0.25"),
    (dict(entryPrice=8.25, stopLossPrice=7.1, profitTargetPrice=9.0), "its stop-loss 7.1 is not a multiple of the tick 0.25"),
    (dict(entryPrice=8.25, stopLossPrice=0.0, profitTargetPrice=9.3), "its target 9.3 is not a multiple of the tick 0.25"),
])
def test_a_level_off_the_tick_is_refused(order, refused):
    trade = dict(order, quantity=1, direction=BUY, entry_type=OrderType.Limit)
    result = go([flat(8.0), flat(8.0)], {0: [trade]}, Instrument("BTCUSD", tick=0.25), refusals="record")
    frame = result.orders
    assert frame["status"].tolist() == ["refused" if refused else "closed"]
    if refused:
        [event] = [e for e in result_events(result) if e["kind"] == "refuse"]
        assert event["reason"].startswith("broker.submit at 2024-01-01 00:00 UTC refused: " + refused)


def result_events(result):
    return result.context.broker._take_events()


def test_a_tick_of_a_decimal_fraction_takes_its_multiples():
    # 1.2345 / 0.0001 is 12344.999999999998 in doubles: a multiple all the same.
    result = go([flat(1.0), flat(1.0)], {0: [dict(entryPrice=1.2345, stopLossPrice=0.0, profitTargetPrice=0.0,
                                                  quantity=1, direction=SELL, entry_type=OrderType.Limit)]},
                Instrument("BTCUSD", tick=0.0001))
    assert result.orders["status"].tolist() == ["expired"]


# ---------------------------------------------------------------- swaps

FRIDAY = MONDAY + 4 * 86400.0


@pytest.mark.parametrize(("starts", "session", "direction", "swap"), [
    # Bought at 23:00's open, held across midnight: one day, 4 x 1/4.
    ([MONDAY - 2 * HOUR, MONDAY - HOUR, MONDAY, MONDAY + HOUR], sessions.UTC_DAYS, BUY, 1.0),
    # The same within one day: no rollover, no swap.
    ([MONDAY, MONDAY + HOUR, MONDAY + 2 * HOUR, MONDAY + 3 * HOUR], sessions.UTC_DAYS, BUY, 0.0),
    # Friday 22:00 to Monday 00:00 (UTC days): three days at the one rollover.
    ([FRIDAY + 21 * HOUR, FRIDAY + 22 * HOUR, FRIDAY + 3 * 86400.0, FRIDAY + 3 * 86400.0 + HOUR],
     sessions.UTC_DAYS, BUY, 3.0),
    # fx: Friday 20:00 UTC (15:00 New York) to Sunday 23:00 UTC (18:00, Monday's session):
    # Friday to Monday, three days; a short is credited 1/8 a unit a day.
    ([FRIDAY + 19 * HOUR, FRIDAY + 20 * HOUR, FRIDAY + 2 * 86400.0 + 23 * HOUR, FRIDAY + 3 * 86400.0],
     sessions.FX, SELL, -1.5),
])
def test_a_swap_is_charged_for_each_session_day_held_across_a_rollover(starts, session, direction, swap):
    instrument = Instrument("BTCUSD", swap_long=0.25, swap_short=-0.125)
    result = go([flat(8.0)] * 4, {0: [(direction, 4)]}, instrument, starts=starts, session=session)
    assert rows_of(result, "swap", "net_money") == [(swap, -swap)]
    assert result.swaps == swap and result.final_equity == CASH - swap
    assert result_stats(result)["swaps"] == swap


def test_a_swap_reaches_the_cash_at_the_rollover_and_counts_by_session_day_at_any_frequency():
    class Hourly(Orders):
        def init(self, ctx):
            super().init(ctx)
            ctx.frequency = "4h"

    strategy = Hourly({0: [(BUY, 4)]})
    starts = [MONDAY - 2 * HOUR, MONDAY - HOUR, MONDAY, MONDAY + HOUR]
    run(make_bars([flat(8.0)] * 4, starts), strategy, session=sessions.UTC_DAYS, initial_cash=CASH,
        commission_rate=0.0, instruments=[Instrument("BTCUSD", swap_long=0.25)])
    assert [cash for cash, _ in strategy.seen] == [CASH, CASH, CASH - 1.0, CASH - 1.0]


# ---------------------------------------------------------------- margin

@pytest.mark.parametrize(("quantity", "status"), [(512, "closed"), (513, "refused")])
def test_a_fill_needing_more_initial_margin_than_the_equity_is_refused(quantity, status):
    # Margin 1/4 of 8 x quantity: 1024 for 512 units, the whole equity; 1026 for 513.
    result = go([flat(8.0), flat(8.0), flat(8.0)], {0: [(BUY, quantity)]}, Instrument("BTCUSD", margin=0.25))
    assert result.orders["status"].tolist() == [status]
    if status == "refused":
        [event] = [e for e in result_events(result) if e["kind"] == "refuse"]
        assert event["reason"] == "margin: the fill needs an initial margin of 1026, above the equity 1024"


def test_a_reducing_fill_is_never_refused_for_margin():
    # Long 128 at 8 (margin 512 of 1024); the price halves: a sell of 64 reduces it.
    result = go([flat(8.0), flat(8.0), flat(4.0), flat(4.0), flat(4.0)], {0: [(BUY, 128)], 2: [(SELL, 64)]},
                Instrument("BTCUSD", margin=1.0))
    assert result.orders["status"].tolist() == ["closed", "closed"]


def test_a_maintenance_breach_closes_every_open_trade_at_the_next_open_in_fill_order():
    # Longs of 128 and 64 at 8 (initial margin 1/2: 768 of 1024). At 4 the equity is
    # 1024 - 4 x 192 = 256, the maintenance margin 1/4 x 192 x 4 = 192: no call. At 3,
    # 64 against 144: a margin call; the next bar opens at 2 and both go there, the
    # cash 1024 - 6 x 192 = -128, below 0 through the gap.
    rows = [flat(8.0), flat(8.0), flat(4.0), flat(3.0), flat(2.0), flat(2.0)]
    result = go(rows, {0: [(BUY, 128), (BUY, 64)]}, Instrument("BTCUSD", margin=0.5, maintenance=0.25))
    assert rows_of(result, "exit_index", "exit_price", "exit_reason", "net_money") == [
        (4, 2.0, "margin call", -768.0), (4, 2.0, "margin call", -384.0)]
    assert result.margin_calls == 1 and result.final_equity == -128.0
    kinds = [(e["kind"], e["id"]) for e in result_events(result)]
    assert kinds[-3:] == [("margin call", None), ("exit", 1), ("exit", 2)]
    stats = result_stats(result)
    assert stats["margin_call_exits"] == 2 and stats["lowest_equity"] == -128.0


def margin_call_note(result):
    return [e["reason"] for e in result_events(result) if e["kind"] == "margin call"]


@pytest.mark.parametrize(("close", "maintenance", "notes"), [
    # Long 256 at 8 on 1024: the equity at a close p is 256 p - 1024.
    (6.0, 0.25, []),                                        # 512 against 1/4 x 256 x 6 = 384
    (5.0, 0.25, ["margin call: the equity 256 is below the maintenance margin 320"]),
    (8.0, 0.5, []),                                         # 1024 against 1024: not below
])
def test_a_margin_call_comes_when_the_equity_is_below_the_maintenance_margin(close, maintenance, notes):
    rows = [flat(8.0), flat(8.0), flat(close), flat(close)]
    result = go(rows, {0: [(BUY, 256)]}, Instrument("BTCUSD", margin=0.5, maintenance=maintenance))
    assert margin_call_note(result) == notes
    assert result.orders["exit_reason"].tolist() == ["margin call" if notes else "end of data"]


def test_equity_below_zero_through_a_gap_is_reported():
    from runner import report

    # 128 long at 8 on 512, a stop at 6; the bar opens at 2: out at 2, 768 lost.
    plan = {0: [dict(entryPrice=0.0, stopLossPrice=6.0, profitTargetPrice=0.0, quantity=128, direction=BUY)]}
    result = go([flat(8.0), flat(8.0), flat(2.0), flat(2.0)], plan, None, cash=512.0)
    assert result.final_equity == -256.0 and result.halted_at == MONDAY + 2 * HOUR
    stats = result_stats(result)
    assert stats["lowest_equity"] == -256.0
    text = report.text(result, stats)
    assert "halted       equity reached zero at 2024-01-01 02:00 UTC (below 0 through a gap: lowest -256.00)" in text


# ---------------------------------------------------------------- sizing

def test_the_sizing_helpers_give_whole_units_of_the_lot():
    seen = []

    class Sizer(Orders):
        def on_new_bar(self, ctx, bar):
            b = ctx.broker
            seen.append((b.size_by_equity(0.5, 8.0), b.size_by_equity(0.3, 8.0), b.size_by_risk(64.0, 0.5),
                         b.size_by_risk(1e300, 1e-300), b.lot))

    run(make_bars([flat(8.0)]), Sizer({}), session=sessions.UTC_DAYS, initial_cash=CASH, commission_rate=0.0,
        instruments=[Instrument("BTCUSD", lot=0.0625)])
    # Half of 1024 at 8 x 1/16 a unit: 1024 units; 0.3 of it 614.4, rounded down; 64 lost
    # over 1/2 x 1/16 a unit: 2048 units; the quantity's 32-bit limit at most.
    assert seen == [(1024, 614, 2048, 2147483647, 0.0625)]


@pytest.mark.parametrize(("call", "message"), [
    (lambda b: b.size_by_equity(0, 8.0), "size_by_equity: fraction must be a finite number above 0, got 0"),
    (lambda b: b.size_by_equity(0.5, math.nan), "size_by_equity: price must be a finite number above 0, got nan"),
    (lambda b: b.size_by_risk(True, 1.0), "size_by_risk: risk must be a finite number above 0, got True"),
    (lambda b: b.size_by_risk(1.0, -1.0), "size_by_risk: distance must be a finite number above 0, got -1.0"),
])
def test_the_sizing_helpers_refuse_what_is_no_size(call, message):
    engine = Engine(Orders({}), session=sessions.UTC_DAYS)
    with pytest.raises(ValueError) as caught:
        call(engine.broker)
    assert str(caught.value) == message


# ---------------------------------------------------------------- the instrument itself

@pytest.mark.parametrize(("kwargs", "error"), [
    (dict(lot=0.0), "Instrument lot must be a finite number above 0, got 0.0"),
    (dict(lot=True), "Instrument lot must be a number, got bool True"),
    (dict(tick=-0.5), "Instrument tick must be a finite number above 0, got -0.5"),
    (dict(margin=0.25, maintenance=0.5), "Instrument maintenance 0.5 is above its margin 0.25"),
    (dict(commission="0.1"), "Instrument commission must be a number, got str '0.1'"),
    (dict(commission=-1.0), "Instrument commission must be a finite number of at least 0, got -1.0"),
    (dict(swap_long=math.inf), "Instrument swap_long must be a finite number, got inf"),
])
def test_an_instrument_refuses_what_it_cannot_mean(kwargs, error):
    with pytest.raises((TypeError, ValueError)) as caught:
        Instrument("BTCUSD", **kwargs)
    assert str(caught.value) == error


def test_the_run_trades_the_instrument_named_as_the_strategys():
    other = Instrument("ETHUSD", lot=0.5)
    result = run(make_bars([flat(8.0), flat(8.0), flat(16.0)]), Orders({0: [(BUY, 4)]}), session=sessions.UTC_DAYS,
                 initial_cash=CASH, commission_rate=0.0, instruments=[other, Instrument("BTCUSD", lot=0.25)])
    assert result.orders["net_money"].tolist() == [8.0]
    with pytest.raises(InputError, match=r"instruments: none is the strategy's instrument 'BTCUSD' \(given: 'ETHUSD'\)"):
        run(make_bars([flat(8.0)]), Orders({}), session=sessions.UTC_DAYS, instruments=[other])
    with pytest.raises(InputError, match="instruments: 'ETHUSD' is given twice"):
        run(make_bars([flat(8.0)]), Orders({}), session=sessions.UTC_DAYS, instruments=[other, other])


TOML = """
[BTCUSD]
lot = 0.25
tick = 0.5
margin = 0.5
maintenance = 0.25
swap_long = 0.125

[EURUSD]
commission = 0.00002

[XAUUSD.commission]
per_order = 2.0
minimum = 1.0
"""


def test_instruments_load_from_toml(tmp_path):
    path = tmp_path / "instruments.toml"
    path.write_text(TOML)
    assert load_instruments(path) == [
        Instrument("BTCUSD", lot=0.25, tick=0.5, margin=0.5, maintenance=0.25, swap_long=0.125),
        Instrument("EURUSD", commission=Commission(0.00002)),
        Instrument("XAUUSD", commission=Commission(per_order=2.0, minimum=1.0))]


@pytest.mark.parametrize(("text", "error"), [
    ("[BTCUSD]\nlots = 1\n", "[BTCUSD]: unknown key 'lots'; the keys are lot, tick, margin"),
    ("[BTCUSD]\nlot = 0\n", "[BTCUSD]: Instrument lot must be a finite number above 0, got 0"),
    ("[BTCUSD.commission]\nfee = 1\n", "[BTCUSD]: unknown commission key 'fee'"),
    ("BTCUSD = 1\n", "[BTCUSD]: expected a table of lot, tick"),
    ("[BTCUSD\n", "not TOML"),
])
def test_a_bad_instruments_file_is_one_line(tmp_path, text, error):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    with pytest.raises(ValueError) as caught:
        load_instruments(path)
    assert str(caught.value).startswith(f"instruments file {path}: ") and error in str(caught.value)


# ---------------------------------------------------------------- stored and restored

RESTORE = """
import pickle, sys
sys.path.insert(0, sys.argv[2])
import test_instruments as t
engine = pickle.loads(open(sys.argv[1], "rb").read())
engine.feed(t.make_bars(t.ROWS[4:], t.STARTS[4:]))
r = engine.finish()
print(repr((r.final_equity, r.swaps, r.margin_calls, r.orders["exit_reason"].tolist(), r.orders["swap"].tolist())))
"""
# Long across a rollover (a swap), then a margin call at bar 3's close, out at bar 4's open.
ROWS = [flat(8.0), flat(8.0), flat(8.0), flat(3.0), flat(2.0), flat(2.0)]
STARTS = [MONDAY - 2 * HOUR, MONDAY - HOUR, MONDAY, MONDAY + HOUR, MONDAY + 2 * HOUR, MONDAY + 3 * HOUR]
TERMS = Instrument("BTCUSD", lot=0.5, margin=0.5, maintenance=0.25, swap_long=0.25, commission=Commission(
    per_unit=0.0625, minimum=1.0))


def test_a_state_with_an_instrument_restores_in_another_process_to_the_same_run(tmp_path):
    from pathlib import Path

    def engine():
        return Engine(Orders({0: [(BUY, 512)]}), session=sessions.UTC_DAYS, initial_cash=CASH, instruments=[TERMS])

    whole = engine()
    whole.feed(make_bars(ROWS, STARTS))
    w = whole.finish()
    expected = (w.final_equity, w.swaps, w.margin_calls, w.orders["exit_reason"].tolist(), w.orders["swap"].tolist())
    # 512 x 1/4 for the night; out at 2 by the call: -6 x 256 - 2 x 32 - 128.
    assert expected == (CASH - 1728.0, 128.0, 1, ["margin call"], [128.0])
    part = engine()
    part.feed(make_bars(ROWS[:3], STARTS[:3]))
    part.feed(make_bars(ROWS[3:4], STARTS[3:4]))  # the margin call asked, not yet done
    assert [t.id for t in part.broker.open_trades] == [1]
    stored = tmp_path / "engine.pickle"
    stored.write_bytes(pickle.dumps(part))
    # The next bars in a fresh interpreter: the state holds the call, the swap so far, the terms.
    out = subprocess.run(subprocess_prefix() + [sys.executable, "-c", RESTORE, str(stored), str(Path(__file__).parent)],
                         capture_output=True, text=True, timeout=hang_guard(300), check=True).stdout
    assert out.strip() == repr(expected)


def test_a_state_of_the_version_before_instruments_still_restores():
    engine = Engine(Orders({0: [(BUY, 2)]}), session=sessions.UTC_DAYS, initial_cash=CASH)
    engine.feed(make_bars([flat(8.0), flat(8.0)]))
    cls, args, state = engine.broker.__reduce__()
    # New Trades: those of a live broker are its own.
    state = state[:21] + ([(Trade("BTCUSD", 0.0, 0.0, 0.0, 2, BUY),) + o[1:] for o in state[21]],) + state[22:]
    old = cls()
    old.__setstate__((3,) + state[1:-1])  # version 3: no instrument at the end
    assert old.lot == 1.0 and old.position == 2
    with pytest.raises(TypeError, match="not a Broker state of version 4"):
        cls().__setstate__(state[:-1])


# ---------------------------------------------------------------- the settings everywhere

def bundled_flags():
    from runner.data import bundled_data

    return bundled_data(), ["--end", "2017-06-01", "-p", "quantity=100000"]


SETTINGS = [
    ("leverage", 4.0, ["--leverage", "4"]),
    ("periodic_while_open", True, ["--periodic-while-open"]),
    ("submit_while_open", False, ["--no-submit-while-open"]),
    ("refusals", "record", ["--refusals", "record"]),
    ("instruments", "FILE", ["--instruments", "FILE"]),
]


@pytest.mark.parametrize(("keyword", "value", "flags"), SETTINGS, ids=[k for k, *_ in SETTINGS])
def test_the_settings_as_keywords_and_as_flags_are_one_run(tmp_path, keyword, value, flags):
    from runner.backtest import Backtest

    path = tmp_path / "instruments.toml"
    path.write_text("[EURUSD]\nlot = 2.0\nswap_long = 0.0000078125\n[EURUSD.commission]\nrate = 0.00002\nminimum = 1.0\n")
    value = str(path) if value == "FILE" else value
    flags = [str(path) if f == "FILE" else f for f in flags]
    data, common = bundled_flags()
    result = Backtest(data, end="2017-06-01", **{keyword: value}).run(quantity=100_000)
    out = tmp_path / "report.json"
    subprocess.run(subprocess_prefix() + [sys.executable, "-m", "runner.backtest", data, *common, *flags, "--json", out],
                   check=True, capture_output=True, timeout=hang_guard(600))
    written = json.loads(out.read_text())
    summary = written["summary"]
    for key, figure in result.stats.items():
        assert summary[key] == (None if not math.isfinite(figure) else figure), key
    # An instrument's run lists each order's swap and the terms; the others keep their keys.
    assert all(("swap" in o) == (keyword == "instruments") for o in written["orders"])
    assert ("instrument_terms" in written["run"]) == (keyword == "instruments")
    default = Backtest(data, end="2017-06-01").run(quantity=100_000)
    if keyword == "instruments":  # the lot of 2 doubles the money the default run made
        assert result.stats["gross_money"] == 2 * default.stats["gross_money"]


def test_backtest_and_the_engine_share_their_defaults():
    import inspect

    from runner.backtest import SETTINGS as DEFAULTS
    from runner.backtest import Backtest

    backtest = inspect.signature(Backtest).parameters
    engine = inspect.signature(Engine).parameters
    assert backtest["commission"].default == engine["commission_rate"].default == 0.00003
    for name, default in DEFAULTS.items():
        assert backtest[name].default == engine[name].default == default, name


@pytest.mark.parametrize(("kwargs", "message"), [
    (dict(leverage=0), "leverage= must be a finite number above 0 or None, got 0"),
    (dict(periodic_while_open=1), "periodic_while_open= must be True or False, got int 1"),
    (dict(refusals="ignore"), "refusals= must be 'raise' or 'record', got 'ignore'"),
    (dict(instruments=[1]), "instruments= must be a list of runner.Instrument or a TOML file's path, got list [1]"),
])
def test_backtest_checks_the_settings(kwargs, message):
    from runner.backtest import Backtest
    from runner.data import bundled_data

    with pytest.raises(InputError) as caught:
        Backtest(bundled_data(), **kwargs)
    assert str(caught.value) == message


def test_the_paper_runner_stores_the_settings_and_restarts_on_them(tmp_path):
    """The flags of the backtest on the paper runner: stored in the journal, a restart
    carries on with them (and refuses another value), and the run is the backtest's."""
    from test_paper import LINES, backtest_json, export_json, run_feed, write

    path = tmp_path / "instruments.toml"
    path.write_text("[EURUSD]\nlot = 2.0\nswap_long = 0.0000078125\nswap_short = -0.0000078125\n"
                    "[EURUSD.commission]\nrate = 0.00002\nminimum = 1.0\n")
    flags = ["--instruments", path, "--leverage", "50", "--no-submit-while-open"]
    feed, db = tmp_path / "EURUSD_H1.csv", tmp_path / "run.db"
    for cut, given in ((60, flags), (121, [])):  # the restart names none of them
        write(feed, LINES[:cut])
        run_feed(feed, db, *given)
    assert export_json(db, tmp_path / "paper.json") == backtest_json(feed, tmp_path / "backtest.json", *flags)
    assert json.loads((tmp_path / "paper.json").read_text())["run"]["instrument_terms"]["lot"] == 2.0
    refused = run_feed(feed, db, "--leverage", "2", check=False)
    assert refused.returncode == 1 and "was started with leverage 50.0; 2.0 differs" in refused.stderr


def test_the_chart_and_the_html_report_show_the_margin_calls_and_the_swaps():
    pytest.importorskip("matplotlib")
    from runner import chart, htmlreport

    rows = [flat(8.0), flat(8.0), flat(4.0), flat(3.0), flat(2.0), flat(2.0)]
    result = go(rows, {0: [(BUY, 128), (BUY, 64)]}, Instrument("BTCUSD", margin=0.5, maintenance=0.25))
    stats = result_stats(result)
    figure = chart.draw(result, None, stats=stats, indicators=False)
    labels = [t.get_text() for ax in figure.axes if ax.get_legend() for t in ax.get_legend().get_texts()]
    assert "margin call (2)" in labels
    assert "margin calls 2, swaps +0.00" in figure._suptitle.get_text()
    if htmlreport.MISSING is None:
        page = htmlreport.page(result, stats, indicators=False)
        assert "margin call" in page and "margin_call_exits" in page
