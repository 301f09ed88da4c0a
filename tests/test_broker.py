"""The broker the strategy sees (ctx.broker): the fill rules for every order type, side
and bar shape against hand-worked results, a stop-and-reverse strategy against a model
of its own, bad orders, the settings, the events."""

import math

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from runner import Parameter, sessions  # noqa: E402
from runner.data import Bars  # noqa: E402
from runner.engine import Engine, RunError, run  # noqa: E402
from test_engine import generated_bars, same_bits  # noqa: E402
from trade.trade import Direction, OrderType, State, Trade  # noqa: E402

START = 1704067200.0  # 2024-01-01 00:00 UTC
HOUR = 3600.0
SPREAD = 0.125        # ask = bid + 1/8: every price below is exact in binary
BUY, SELL = Direction.BUY, Direction.SELL
MARKET, LIMIT, STOP = OrderType.Market, OrderType.Limit, OrderType.Stop


def make_bars(rows, day_of=None):
    """Bars from (bid open, high, low, close) rows, an hour apart; `day_of[i]` moves bar i
    to a later UTC day (a new period)."""
    rows = np.array(rows, dtype=np.float64)
    n = len(rows)
    start = START + HOUR * np.arange(n) + 86400.0 * np.array(day_of if day_of is not None else [0] * n)
    columns = {"start": start, "end": start + HOUR, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", SPREAD)):
        for k, name in enumerate(("open", "high", "low", "close")):
            columns[f"{side}_{name}"] = rows[:, k] + add
    return Bars(columns, np.arange(2, n + 2), source="hand", spread=SPREAD, bar_seconds=HOUR)


class Script:
    """A strategy that submits `orders[i]` (Trade arguments) from on_new_bar(bar i),
    returns `periodic[p]` from the periodic call opening period p, and closes its open
    trades from on_new_bar(bar i) for i in `close_at`."""

    __name__ = "script"

    def __init__(self, orders=None, periodic=None, close_at=()):
        self.orders, self.periodic, self.close_at = orders or {}, periodic or {}, set(close_at)
        self.trades, self.index, self.calls = [], 0, 0

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "script", {}

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        if i in self.close_at:
            for t in ctx.broker.open_trades:
                ctx.broker.close(t)
        for args in self.orders.get(i, ()):
            self.trades.append(ctx.broker.submit(order(*args)))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        self.calls += 1
        args = self.periodic.get(self.calls)
        if args is None:
            return None
        t = order(*args)
        self.trades.append(t)
        return t


def order(direction, entry_type, entry=0.0, stop=0.0, target=0.0, quantity=4):
    return Trade("EURUSD", entry, stop, target, quantity, direction, entry_type=entry_type)


B0 = (8, 8.5, 7.5, 8)   # the bar an order is submitted on
FLAT = (8, 8.25, 7.75, 8)

# (case, bars, orders by bar, settings, [(status, fill_index, fill_price, exit_index,
# exit_price, exit_reason, net_money)], final cash). Cash 1000, quantity 4, no
# commission unless the settings say so; every figure worked by hand.
CASES = [
    ("market buy: next bar's ask open; end of data at the bid close",
     [B0, (8.25, 8.5, 8, 8.25), (8.25, 8.5, 8, 8.5)], {0: [(BUY, MARKET)]}, {},
     [("closed", 1, 8.375, 2, 8.5, "end of data", 0.5)], 1000.5),
    ("market sell: next bar's bid open; end of data at the ask close",
     [B0, (8.25, 8.5, 8, 8.25), (8.25, 8.5, 8, 8.5)], {0: [(SELL, MARKET)]}, {},
     [("closed", 1, 8.25, 2, 8.625, "end of data", -1.5)], 998.5),
    ("commission on both legs: 1/64 x price x quantity",
     [B0, (8.25, 8.5, 8, 8.25), (8.25, 8.5, 8, 8.5)], {0: [(BUY, MARKET)]}, {"commission_rate": 2 ** -6},
     [("closed", 1, 8.375, 2, 8.5, "end of data", 0.5 - 0.5234375 - 0.53125)], 1000 + 0.5 - 0.5234375 - 0.53125),
    ("buy limit: the ask low reaches the entry",
     [B0, (8.25, 8.5, 7.5, 8), (8, 8.5, 7.75, 8.25)], {0: [(BUY, LIMIT, 7.75)]}, {},
     [("closed", 1, 7.75, 2, 8.25, "end of data", 2.0)], 1002.0),
    ("buy limit: the bar opens below the entry, fills at the ask open",
     [B0, (7.25, 7.5, 7, 7.25), (7.25, 7.5, 7, 7.5)], {0: [(BUY, LIMIT, 7.75)]}, {},
     [("closed", 1, 7.375, 2, 7.5, "end of data", 0.5)], 1000.5),
    ("sell limit: the bid high reaches the entry",
     [B0, (8.25, 9, 8, 8.5), (8.5, 8.75, 8.25, 8.5)], {0: [(SELL, LIMIT, 8.75)]}, {},
     [("closed", 1, 8.75, 2, 8.625, "end of data", 0.5)], 1000.5),
    ("sell limit: the bar opens above the entry, fills at the bid open",
     [B0, (9, 9.25, 8.75, 9), (9, 9.25, 8.75, 8.75)], {0: [(SELL, LIMIT, 8.75)]}, {},
     [("closed", 1, 9.0, 2, 8.875, "end of data", 0.5)], 1000.5),
    ("buy stop: the ask high reaches the entry",
     [B0, (8.25, 9, 8, 8.5), (8.5, 9, 8.25, 9)], {0: [(BUY, STOP, 8.75)]}, {},
     [("closed", 1, 8.75, 2, 9.0, "end of data", 1.0)], 1001.0),
    ("buy stop: the bar opens above the entry, fills at the ask open",
     [B0, (9, 9.25, 8.75, 9), (9, 9.25, 8.75, 9.25)], {0: [(BUY, STOP, 8.75)]}, {},
     [("closed", 1, 9.125, 2, 9.25, "end of data", 0.5)], 1000.5),
    ("sell stop: the bid low reaches the entry",
     [B0, (8, 8.25, 7.25, 7.5), (7.5, 7.75, 7, 7.25)], {0: [(SELL, STOP, 7.5)]}, {},
     [("closed", 1, 7.5, 2, 7.375, "end of data", 0.5)], 1000.5),
    ("sell stop: the bar opens below the entry, fills at the bid open",
     [B0, (7.25, 7.5, 7, 7.25), (7.25, 7.5, 7, 7)], {0: [(SELL, STOP, 7.5)]}, {},
     [("closed", 1, 7.25, 2, 7.125, "end of data", 0.5)], 1000.5),
    ("long, a bar reaching both levels: the stop",
     [B0, FLAT, (8, 9.25, 7.25, 8)], {0: [(BUY, MARKET, 0, 7.5, 9)]}, {},
     [("closed", 1, 8.125, 2, 7.5, "stop", -2.5)], 997.5),
    ("short, a bar reaching both levels: the stop, bought back on the ask",
     [B0, FLAT, (8, 9, 7, 8)], {0: [(SELL, MARKET, 0, 8.75, 7.25)]}, {},
     [("closed", 1, 8.0, 2, 8.75, "stop", -3.0)], 997.0),
    ("fill inside the bar and exit on it at the target level",
     [B0, (8.125, 9.25, 8.125, 9)], {0: [(BUY, STOP, 8.5, 8, 9)]}, {},
     [("closed", 1, 8.5, 1, 9.0, "target", 2.0)], 1002.0),
    ("gap fill, and the open beyond the target exits at that open on the fill bar",
     [B0, (9.125, 9.25, 9, 9.125)], {0: [(BUY, STOP, 8.5, 8.25, 9)]}, {},
     [("closed", 1, 9.25, 1, 9.125, "target", -0.5)], 999.5),
    ("a long open at the open, the bar gapping through the stop: the bid open",
     [B0, (8, 8.25, 7.875, 8), (7.5, 7.75, 7.25, 7.5)], {0: [(BUY, MARKET, 0, 7.75, 9)]}, {},
     [("closed", 1, 8.125, 2, 7.5, "stop", -2.5)], 997.5),
    ("a short open at the open, the bar gapping through the target: the ask open",
     [B0, FLAT, (7.25, 7.5, 7, 7.25)], {0: [(SELL, MARKET, 0, 8.75, 7.5)]}, {},
     [("closed", 1, 8.0, 2, 7.375, "target", 2.5)], 1002.5),
    ("close(trade): a market exit at the next bar's bid open",
     [B0, FLAT, (8.25, 8.5, 8, 8.25), (8.5, 8.75, 8.25, 8.5)], {0: [(BUY, MARKET)]}, {"close_at": [1]},
     [("closed", 1, 8.125, 2, 8.25, "close", 0.5)], 1000.5),
    ("close(trade) of a short: the next bar's ask open",
     [B0, FLAT, (7.75, 8, 7.5, 7.75), (7.5, 7.75, 7.25, 7.5)], {0: [(SELL, MARKET)]}, {"close_at": [1]},
     [("closed", 1, 8.0, 2, 7.875, "close", 0.5)], 1000.5),
    # Stop and reverse in one call: the close's exit at the next bid open (+0.5), then the
    # sell at that same open, as the position it meets is flat; the short ends at the ask
    # close 8.625 (-1.5). Without the close the sell is skipped.
    ("close and an opposite submit in one on_new_bar: exit first, then the entry",
     [B0, FLAT, (8.25, 8.5, 8, 8.25), (8.5, 8.75, 8.25, 8.5)], {0: [(BUY, MARKET)], 1: [(SELL, MARKET)]},
     {"close_at": [1], "submit_while_open": False},
     [("closed", 1, 8.125, 2, 8.25, "close", 0.5), ("closed", 2, 8.25, 3, 8.625, "end of data", -1.5)], 999.0),
    ("an opposite submit without the close is skipped while the position is open",
     [B0, FLAT, (8.25, 8.5, 8, 8.25), (8.5, 8.75, 8.25, 8.5)], {0: [(BUY, MARKET)], 1: [(SELL, MARKET)]},
     {"submit_while_open": False},
     [("closed", 1, 8.125, 3, 8.5, "end of data", 1.5), ("skipped", -1, math.nan, -1, math.nan, None, math.nan)],
     1001.5),
    # The close asked on the period's last bar, the reverse returned by the next period's
    # call: the exit at that bar's open, then the periodic order on the same bar.
    ("close, then the next period's opposite order: exit first, then the entry",
     [B0, FLAT, (8.25, 8.5, 8, 8.25), (8.5, 8.75, 8.25, 8.5)], {0: [(BUY, MARKET)]},
     {"close_at": [1], "day_of": [0, 0, 1, 1], "periodic": {1: (SELL, MARKET)}},
     [("closed", 1, 8.125, 2, 8.25, "close", 0.5), ("closed", 2, 8.25, 3, 8.625, "end of data", -1.5)], 999.0),
    # The reverse's margin is reckoned on the position after the exit: flat, so short 200
    # at 8.25 (1650) is beyond 1 x the equity of 1000 + 12.5, and refused.
    ("margin of a reverse: the position after the close's exit",
     [B0, FLAT, (8.25, 8.5, 8, 8.25), (8.5, 8.75, 8.25, 8.5)],
     {0: [(BUY, MARKET, 0, 0, 0, 100)], 1: [(SELL, MARKET, 0, 0, 0, 200)]}, {"close_at": [1], "leverage": 1.0},
     [("closed", 1, 8.125, 2, 8.25, "close", 12.5), ("refused", -1, math.nan, -1, math.nan, None, math.nan)],
     1012.5),
    ("a submitted order works until the end of the data, then expires",
     [B0, FLAT, FLAT], {0: [(BUY, STOP, 9)]}, {"day_of": [0, 1, 2]},
     [("expired", -1, math.nan, -1, math.nan, None, math.nan)], 1000.0),
    ("margin: a fill beyond 1 x equity is refused, never partly filled",
     [B0, FLAT, FLAT], {0: [(BUY, MARKET, 0, 0, 0, 200)]}, {"leverage": 1.0},
     [("refused", -1, math.nan, -1, math.nan, None, math.nan)], 1000.0),
    ("margin: a fill within the limit goes through",
     [B0, FLAT, FLAT], {0: [(BUY, MARKET, 0, 0, 0, 100)]}, {"leverage": 1.0},
     [("closed", 1, 8.125, 2, 8.0, "end of data", -12.5)], 987.5),
    ("halt: the equity at 0 or less opens no later position",
     [B0, (8, 8.25, 7.75, 7.75), FLAT, FLAT], {0: [(BUY, MARKET, 0, 0, 0, 4)], 1: [(BUY, MARKET)]},
     {"initial_cash": 1.5, "close_at": [1]},
     [("closed", 1, 8.125, 2, 8.0, "close", -0.5), ("skipped", -1, math.nan, -1, math.nan, None, math.nan)], 1.0),
    # Bar 1 closes the account at 1.5 + (7.75 - 8.125) x 4 = 0: the stop working since bar
    # 0 reaches its level on bar 2 and is refused there.
    ("halt: an order working when the account halts does not fill after it",
     [B0, (8, 8.25, 7.75, 7.75), (8.75, 9.25, 8.5, 9), FLAT], {0: [(BUY, MARKET), (BUY, STOP, 9)]},
     {"initial_cash": 1.5},
     [("closed", 1, 8.125, 3, 8.0, "end of data", -0.5), ("refused", -1, math.nan, -1, math.nan, None, math.nan)],
     1.0),
    # Touching the level is reaching it: the ask low (bid low + 1/8) equals the buy limit,
    # the bid high equals the sell limit.
    ("buy limit: the ask low equal to the entry fills",
     [B0, (8.25, 8.5, 7.625, 8), (8, 8.5, 7.75, 8.25)], {0: [(BUY, LIMIT, 7.75)]}, {},
     [("closed", 1, 7.75, 2, 8.25, "end of data", 2.0)], 1002.0),
    ("sell limit: the bid high equal to the entry fills",
     [B0, (8.25, 8.75, 8, 8.5), (8.5, 8.625, 8.25, 8.5)], {0: [(SELL, LIMIT, 8.75)]}, {},
     [("closed", 1, 8.75, 2, 8.625, "end of data", 0.5)], 1000.5),
    # Long 60 from 8.125; bar 2 opens at bid 10: equity 1000 + 1.875 x 60 = 1112.5 while the
    # cash is 1000. Buying 40 more at the ask open 10.125 takes the position to 100 x
    # 10.125 = 1012.5: within 1 x the equity (not the cash), so it fills.
    ("margin: reckoned on the equity at the open, not the cash",
     [B0, FLAT, (10, 10.25, 9.75, 10), (10, 10.25, 9.75, 10)],
     {0: [(BUY, MARKET, 0, 0, 0, 60)], 1: [(BUY, MARKET, 0, 0, 0, 40)]}, {"leverage": 1.0},
     [("closed", 1, 8.125, 3, 10.0, "end of data", 112.5), ("closed", 2, 10.125, 3, 10.0, "end of data", -5.0)],
     1107.5),
    # Long 480 from 8.125 at 4 x leverage; bar 2 opens at bid 6.125: equity 1000 - 2 x 480 =
    # 40. A sell of 80 there leaves 400 x 6.125 = 2450, far beyond 4 x 40, yet it reduces
    # the position: never refused.
    ("margin: a fill that reduces the position is never refused",
     [B0, FLAT, (6.125, 6.25, 6, 6.125), (6.125, 6.25, 6, 6.125)],
     {0: [(BUY, MARKET, 0, 0, 0, 480)], 1: [(SELL, MARKET, 0, 0, 0, 80)]}, {"leverage": 4.0},
     [("closed", 1, 8.125, 3, 6.125, "end of data", -960.0), ("closed", 2, 6.125, 3, 6.25, "end of data", -10.0)],
     30.0),
    # Short from 8; bar 2's bid low reaches the target 7.5 but its ask low 7.625 does not:
    # a short buys back on the ask, so it exits on bar 3 (ask low 7.375), at the level.
    ("a short's target is reached by the ask, not the bid",
     [B0, FLAT, (7.75, 8, 7.5, 7.75), (7.5, 7.75, 7.25, 7.5)], {0: [(SELL, MARKET, 0, 0, 7.5)]}, {},
     [("closed", 1, 8.0, 3, 7.5, "target", 2.0)], 1002.0),
]


def run_case(bars_rows, orders, settings):
    settings = dict(settings)
    bars = make_bars(bars_rows, settings.pop("day_of", None))
    script = Script(orders, periodic=settings.pop("periodic", None), close_at=settings.pop("close_at", ()))
    kwargs = {"initial_cash": 1000.0, "commission_rate": 0.0, **settings}
    return run(bars, script, session=sessions.UTC_DAYS, **kwargs), script


@pytest.mark.parametrize("case, bars, orders, settings, expected, cash", CASES, ids=[c[0] for c in CASES])
def test_fill_rules(case, bars, orders, settings, expected, cash):
    result, script = run_case(bars, orders, settings)
    got = result.orders[["status", "fill_index", "fill_price", "exit_index", "exit_price", "exit_reason",
                         "net_money"]].to_records(index=False).tolist()
    assert len(got) == len(expected)
    for mine, theirs in zip(got, expected):
        assert mine[:2] == theirs[:2] and mine[3] == theirs[3] and mine[5] == theirs[5], (mine, theirs)
        assert same_bits([mine[2], mine[4], mine[6]], [theirs[2], theirs[4], theirs[6]]), (mine, theirs)
    assert result.final_equity == cash and result.equity[-1] == cash
    starts = make_bars(bars, settings.get("day_of")).start
    for t, row in zip(script.trades, expected):
        assert t.state == {"closed": State.EXITED}.get(row[0], State.CANCELLED)
        if row[0] == "closed":
            assert t.exit_price == row[4] and t.profit == row[6]
            assert t.exit_type == {"stop": STOP, "target": LIMIT}.get(row[5], MARKET)
            assert t.entry_datetime.timestamp() == starts[row[1]]


def test_the_equity_is_marked_at_each_close():
    # Long 4 from 8.125 (ask open of bar 1): bid closes 8, 8.5, then the exit at 8.5.
    result, _ = run_case([B0, FLAT, (8.25, 8.75, 8.25, 8.5), (8.5, 8.75, 8.25, 8.5)], {0: [(BUY, MARKET)]}, {})
    assert result.equity.tolist() == [1000.0, 1000 + (8 - 8.125) * 4, 1000 + (8.5 - 8.125) * 4, 1001.5]
    # Short 4 from 8.0 (bid open): ask closes 8.125, 8.625.
    result, _ = run_case([B0, FLAT, (8.25, 8.75, 8.25, 8.5)], {0: [(SELL, MARKET)]}, {})
    assert result.equity.tolist() == [1000.0, 1000 + (8 - 8.125) * 4, 1000 + (8 - 8.625) * 4]


def test_periodic_orders_fill_on_their_own_bar_and_expire_with_their_period():
    bars = make_bars([B0, FLAT, FLAT, (8.5, 8.75, 8.25, 8.5), FLAT], day_of=[0, 1, 1, 2, 2])
    script = Script(periodic={1: (BUY, STOP, 9.5), 2: (BUY, MARKET)})
    result = run(bars, script, session=sessions.UTC_DAYS, initial_cash=1000.0)
    o = result.orders
    assert o.status.tolist() == ["expired", "closed"]
    assert o.expired_at[0] == bars.end[2]                       # the last bar of its period
    assert (o.fill_index[1], o.fill_price[1]) == (3, 8.625)     # its own bar's ask open
    assert o.submitted.tolist() == [bars.start[1], bars.start[3]]


def test_an_order_submitted_from_the_periodic_call_is_good_until_cancelled():
    # Day 1's periodic call submits a buy stop at 9 and returns one at 9.5: the returned
    # one expires at the end of day 1, the submitted one works from the call's bar on
    # and fills on day 2 (ask high 9.375) at its level.
    class Both(Script):
        def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
            self.calls += 1
            if self.calls == 1:
                self.trades.append(ctx.broker.submit(order(BUY, STOP, 9)))
                self.trades.append(order(BUY, STOP, 9.5))
                return self.trades[-1]
            return None

    bars = make_bars([B0, FLAT, FLAT, (8.75, 9.25, 8.5, 9), FLAT], day_of=[0, 1, 1, 2, 2])
    result = run(bars, Both(), session=sessions.UTC_DAYS, initial_cash=1000.0, commission_rate=0.0,
                 periodic_while_open=True)
    o = result.orders
    assert o.status.tolist() == ["closed", "expired"]
    assert (o.submitted[0], o.fill_index[0], o.fill_price[0], o.net_money[0]) == (bars.start[1], 3, 9.0, -4.0)
    assert o.expired_at[1] == bars.end[2]


def test_a_quantity_that_is_not_whole_is_refused():
    with pytest.raises(ValueError, match=r"^Trade: quantity must be a whole number, got 1000.7$"):
        order(BUY, MARKET, quantity=1000.7)
    assert [order(BUY, MARKET, quantity=q).quantity for q in (1000.0, np.float64(7.0), np.int64(3))] == [1000, 7, 3]
    with pytest.raises(RunError, match=r"^strategy on_new_bar failed at 2024-01-01 00:00 UTC: ValueError: Trade: "
                                       r"quantity must be a whole number, got 1000.7$"):
        run(make_bars([B0, FLAT]), Script(orders={0: [(BUY, MARKET, 0, 0, 0, 1000.7)]}), session=sessions.UTC_DAYS)


def test_the_engine_charges_the_backtests_commission_unless_told():
    import inspect

    from runner.backtest import Backtest

    defaults = [inspect.signature(f).parameters[name].default
                for f, name in ((Engine, "commission_rate"), (run, "commission_rate"), (Backtest, "commission"))]
    assert defaults == [0.00003] * 3
    result = run(make_bars([B0, FLAT, FLAT]), Script(orders={0: [(BUY, MARKET)]}), session=sessions.UTC_DAYS)
    assert result.commission_rate == 0.00003
    assert result.orders.commission[0] == 0.00003 * 8.125 * 4 + 0.00003 * 8.0 * 4


def test_a_periodic_order_is_skipped_while_a_position_is_open_unless_set():
    rows, days = [B0, FLAT, FLAT, FLAT], [0, 0, 1, 1]
    for while_open, statuses in ((False, ["closed", "skipped"]), (True, ["closed", "closed"])):
        script = Script(orders={0: [(BUY, MARKET)]}, periodic={1: (SELL, MARKET)})
        result = run(make_bars(rows, days), script, session=sessions.UTC_DAYS, periodic_while_open=while_open)
        assert result.orders.status.tolist() == statuses
    script = Script(orders={0: [(BUY, MARKET)], 1: [(SELL, MARKET)]})
    result = run(make_bars(rows), script, session=sessions.UTC_DAYS, submit_while_open=False)
    assert result.orders.status.tolist() == ["closed", "skipped"]


class Probe(Script):
    """Records what the broker shows at each on_new_bar."""

    def on_new_bar(self, ctx, bar):
        super().on_new_bar(ctx, bar)
        b = ctx.broker
        self.seen = getattr(self, "seen", [])
        self.seen.append((b.position, b.cash, b.equity, len(b.orders), len(b.open_trades), len(b.closed_trades)))
        assert (b.order_count, b.trade_count) == self.seen[-1][3:5]


def test_the_broker_as_the_strategy_sees_it():
    # Bar 0: submit a buy and a sell stop; bar 1 fills the buy (long 4), bar 2 the sell
    # stop (short 2 at 7.5: net 2), bar 3 the buy's target.
    probe = Probe(orders={0: [(BUY, MARKET, 0, 0, 9), (SELL, STOP, 7.5, 0, 0, 2)]})
    bars = make_bars([B0, FLAT, (8, 8.25, 7.25, 7.75), (8.5, 9.25, 8.25, 9)])
    result = run(bars, probe, session=sessions.UTC_DAYS, initial_cash=1000.0, commission_rate=0.0)
    assert probe.seen == [
        (0, 1000.0, 1000.0, 2, 0, 0),
        (4, 1000.0, 1000 + (8 - 8.125) * 4, 1, 1, 0),
        (2, 1000.0, 1000 + (7.75 - 8.125) * 4 + (7.5 - 7.875) * 2, 0, 2, 0),
        (-2, 1000 + (9 - 8.125) * 4, 1000 + 3.5 + (7.5 - 9.125) * 2, 0, 1, 1),
    ]
    assert result.orders.direction.tolist() == ["BUY", "SELL"]
    assert result.orders.entry_type.tolist() == ["Market", "Stop"]
    assert [t.id for t in probe.trades] == [1, 2]


def test_cancel_takes_a_working_order_out():
    class Canceller(Script):
        def on_new_bar(self, ctx, bar):
            super().on_new_bar(ctx, bar)
            if self.index == 2:
                assert ctx.broker.cancel(self.trades[0]) is True
                assert ctx.broker.orders == []

    script = Canceller(orders={0: [(BUY, STOP, 9)]})
    engine = Engine(script, session=sessions.UTC_DAYS)
    engine.feed(make_bars([B0, FLAT, FLAT, (9, 9.5, 8.75, 9)]))
    assert [e["kind"] for e in engine.take_events()] == ["order", "cancel"]
    result = engine.finish()
    assert result.orders.status.tolist() == ["cancelled"] and script.trades[0].state == State.CANCELLED


def test_events_say_what_happened_in_order():
    engine = Engine(Script(orders={0: [(BUY, MARKET, 0, 7.5, 9)]}), session=sessions.UTC_DAYS,
                    commission_rate=2 ** -6)
    engine.feed(make_bars([B0, FLAT, (8, 9.25, 7.75, 8)]))
    fill_commission = 2 ** -6 * 8.125 * 4
    exit_commission = 2 ** -6 * 9 * 4
    events = engine.take_events()
    assert [(e["kind"], e["time"], e["id"], e["price"], e["commission"], e["net_money"], e["reason"])
            for e in events] == [
        ("order", START, 1, None, None, None, None),
        ("fill", START + HOUR, 1, 8.125, fill_commission, None, None),
        ("exit", START + 2 * HOUR, 1, 9.0, fill_commission + exit_commission,
         (9 - 8.125) * 4 - (fill_commission + exit_commission), "target"),
    ]
    assert {k: events[0][k] for k in ("direction", "entry_type", "quantity", "entry", "stop", "target")} == \
        {"direction": "BUY", "entry_type": "Market", "quantity": 4, "entry": 0.0, "stop": 7.5, "target": 9.0}
    assert engine.take_events() == []


# ---------------------------------------------------------------- bad orders

BAD = [
    ("not a Trade", lambda: 42, "submit", "broker.submit at 2024-01-01 00:00 UTC refused: expected a Trade, got int"),
    ("another instrument", lambda: Trade("GBPUSD", 8.0, 0, 0, 4, BUY, entry_type=LIMIT), "submit",
     "refused: its instrument is not the run's 'EURUSD', got Trade(id="),
    ("quantity 0", lambda: order(BUY, MARKET, quantity=0), "submit", "refused: its quantity must be at least 1"),
    ("a price that is not finite", lambda: order(BUY, LIMIT, math.nan), "submit", "refused: its prices must be finite"),
    ("a negative level", lambda: order(BUY, LIMIT, 8, -1), "submit", "refused: a stop-loss or target below 0"),
    ("a sell limit at a negative entry", lambda: order(SELL, LIMIT, -1), "submit",
     "refused: a Limit or Stop entry at or below 0"),
    ("a buy stop at 0", lambda: order(BUY, STOP, 0), "submit", "refused: a Limit or Stop entry at or below 0"),
    ("a buy's stop-loss above the entry", lambda: order(BUY, LIMIT, 7.75, 8, 9), "submit",
     "refused: its stop-loss lies above the entry"),
    ("a sell's target above the entry", lambda: order(SELL, STOP, 7.5, 8, 7.75), "submit",
     "refused: its target lies above the entry"),
    ("a market buy's target below the last ask close", lambda: order(BUY, MARKET, 0, 0, 8), "submit",
     "refused: its target lies below the entry"),
    ("cancel of a trade never submitted", lambda: order(BUY, MARKET), "cancel",
     "broker.cancel at 2024-01-01 00:00 UTC refused: not a working order of this run, got Trade("),
    ("close of a trade never submitted", lambda: order(BUY, MARKET), "close",
     "refused: not an open trade of this run"),
    ("cancel of something else", lambda: "id 1", "cancel", "refused: expected a Trade, got str"),
]


class Bad(Script):
    def __init__(self, make, call, swallow=False):
        super().__init__()
        self.make, self.call, self.swallow = make, call, swallow

    def on_new_bar(self, ctx, bar):
        if self.index == 0:
            try:
                getattr(ctx.broker, self.call)(self.make())
            except RunError:
                if not self.swallow:
                    raise
        self.index += 1


@pytest.mark.parametrize("case, make, call, message", BAD, ids=[b[0] for b in BAD])
def test_a_bad_order_stops_the_run_with_one_line(case, make, call, message):
    bars = make_bars([B0, FLAT, FLAT])
    for swallow in (False, True):  # the strategy cannot hide the refusal
        with pytest.raises(RunError, match=message.replace("(", r"\(")) as err:
            run(bars, Bad(make, call, swallow), session=sessions.UTC_DAYS)
        assert "\n" not in str(err.value)
    engine = Engine(Bad(make, call), session=sessions.UTC_DAYS, refusals="record")
    engine.feed(bars)
    refused = [e for e in engine.take_events() if e["kind"] == "refuse"]
    assert len(refused) == 1 and message in refused[0]["reason"]
    result = engine.finish()
    assert result.orders.status.tolist() == (["refused"] if call == "submit" and case != "not a Trade" else [])
    assert result.final_equity == 10_000.0


def test_a_periodic_order_refused():
    bars = make_bars([B0, FLAT, FLAT], day_of=[0, 1, 1])
    with pytest.raises(RunError, match=r"order from on_new_bar_periodically at 2024-01-02 01:00 UTC refused: "
                                       r"its quantity must be at least 1, got Trade\("):
        run(bars, Script(periodic={1: (BUY, STOP, 9, 8, 10, 0)}), session=sessions.UTC_DAYS)


class Again(Script):
    """Submits a market buy at bar 0, then at bar 1 calls `again(broker, trade)`."""

    def __init__(self, again):
        super().__init__(orders={0: [(BUY, MARKET)]})
        self.again = again

    def on_new_bar(self, ctx, bar):
        super().on_new_bar(ctx, bar)
        if self.index == 2:
            self.again(ctx.broker, self.trades[0])


@pytest.mark.parametrize("again, message", [
    (lambda broker, t: broker.submit(t), r"broker.submit at 2024-01-01 01:00 UTC refused: the Trade was submitted "
                                         r"before \(id 1\)"),
    (lambda broker, t: (broker.close(t), broker.close(t)),
     "broker.close at 2024-01-01 01:00 UTC refused: the trade is being closed already"),
    (lambda broker, t: broker.cancel(t), "broker.cancel at 2024-01-01 01:00 UTC refused: the order is not working"),
], ids=["submitted twice", "closed twice", "cancel of an open trade"])
def test_a_second_submission_or_exit_is_refused(again, message):
    with pytest.raises(RunError, match=message):
        run(make_bars([B0, FLAT, FLAT, FLAT]), Again(again), session=sessions.UTC_DAYS)


def test_the_broker_outside_a_run():
    from runner._engine import Broker

    broker = Broker()
    assert (broker.position, broker.cash, broker.orders) == (0, 0.0, [])
    with pytest.raises(RuntimeError, match="belongs to no engine"):
        broker.submit(order(BUY, MARKET))
    engine = Engine(Script(), session=sessions.UTC_DAYS)
    # Between feeds (a paper runner's orders): effective from the next bar fed.
    t = engine.broker.submit(order(BUY, MARKET))
    assert t.id == 1 and engine.broker.orders == [t]
    with pytest.raises(RunError, match="broker.submit before the first bar refused: its quantity"):
        engine.broker.submit(order(BUY, MARKET, quantity=0))
    engine.feed(make_bars([B0, FLAT]))
    assert (engine.broker.position, t.state) == (4, State.ENTRIED)
    assert engine.finish().orders.fill_index.tolist() == [0]


# ---------------------------------------------------------------- the views

class Views(Script):
    """Records (position, cash, equity, order_count, trade_count) before and after its
    own calls at each on_new_bar, each count checked against its list."""

    def on_new_bar(self, ctx, bar):
        b = ctx.broker

        def now():
            assert (b.order_count, b.trade_count) == (len(b.orders), len(b.open_trades))
            values = (b.position, b.cash, b.equity, b.order_count, b.trade_count)
            assert [type(v) for v in values] == [int, float, float, int, int]
            return values

        self.seen = getattr(self, "seen", [])
        before = now()
        super().on_new_bar(ctx, bar)
        if self.index == 4:
            for t in b.orders:                   # cancelling each order of the list as it goes
                b.cancel(t)
        self.seen.append((before, now()))


def test_the_values_follow_every_call_and_bar():
    # Bar 0 submits a buy (the count is 1 at once) and a buy limit far below; bar 1 fills
    # the buy; bar 2 closes it (still open until the next open); bar 3 sees it closed
    # and cancels the limit.
    views = Views(orders={0: [(BUY, MARKET), (BUY, LIMIT, 4)]}, close_at={2})
    bars = make_bars([B0, FLAT, FLAT, (8.5, 8.75, 8.25, 8.5), FLAT])
    result = run(bars, views, session=sessions.UTC_DAYS, initial_cash=1000.0, commission_rate=0.0)
    held, out = 1000 + (8 - 8.125) * 4, 1000 + (8.5 - 8.125) * 4
    assert views.seen == [
        ((0, 1000.0, 1000.0, 0, 0), (0, 1000.0, 1000.0, 2, 0)),
        ((4, 1000.0, held, 1, 1), (4, 1000.0, held, 1, 1)),
        ((4, 1000.0, held, 1, 1), (4, 1000.0, held, 1, 1)),
        ((0, out, out, 1, 0), (0, out, out, 0, 0)),
        ((0, out, out, 0, 0), (0, out, out, 0, 0)),
    ]
    assert [after[2] for _, after in views.seen] == result.equity.tolist()


LIST_CASES = [
    # (what, the check, made at bar 1 with the buy open and the limit working)
    ("a new list at each read", lambda b: b.orders is not b.orders and b.open_trades is not b.open_trades),
    ("a list, not a tuple", lambda b: type(b.orders) is list and type(b.open_trades) is list),
    ("changing the list changes nothing", lambda b: (b.orders.clear(), b.open_trades.append(None),
                                                      len(b.orders), len(b.open_trades))[2:] == (1, 1)),
    ("closing each trade of the list as it goes", lambda b: all(b.close(t) for t in b.open_trades)
     and b.trade_count == 1),
]


@pytest.mark.parametrize(("what", "check"), LIST_CASES, ids=[c[0] for c in LIST_CASES])
def test_the_lists_are_the_strategys_own(what, check):
    class Check(Script):
        def on_new_bar(self, ctx, bar):
            super().on_new_bar(ctx, bar)
            if self.index == 2:
                self.kept = ctx.broker.open_trades
                self.ok = check(ctx.broker)

    script = Check(orders={0: [(BUY, MARKET), (BUY, LIMIT, 4)]}, close_at={3})
    run(make_bars([B0, FLAT, FLAT, FLAT, FLAT]), script, session=sessions.UTC_DAYS, initial_cash=1000.0)
    assert script.ok, what
    # A list kept is what the broker held then: the trade closed since is still in it.
    assert script.kept == script.trades[:1] and script.trades[0].state == State.EXITED


@pytest.mark.parametrize("name", ["position", "cash", "equity", "order_count", "trade_count"])
def test_the_values_are_read_only(name):
    from runner._engine import Broker

    broker = Broker()
    with pytest.raises(AttributeError):
        setattr(broker, name, 1)
    with pytest.raises(AttributeError):
        delattr(broker, name)
    assert getattr(broker, name) == 0


class Fails(Script):
    """A Script whose on_new_bar raises at its fourth bar."""

    def on_new_bar(self, ctx, bar):
        super().on_new_bar(ctx, bar)
        if self.index == 4:
            raise ValueError("no")


def test_the_values_after_a_failed_feed_and_a_restore():
    import pickle

    engine = Engine(Fails(orders={0: [(BUY, MARKET)]}), session=sessions.UTC_DAYS, initial_cash=1000.0,
                    commission_rate=0.0)
    engine.feed(make_bars([B0, FLAT]))
    restored = pickle.loads(pickle.dumps(engine)).broker
    b = engine.broker
    assert (restored.position, restored.cash, restored.equity, restored.trade_count) == \
        (b.position, b.cash, b.equity, b.trade_count) == (4, 1000.0, 999.5, 1)
    with pytest.raises(RunError, match="ValueError: no"):
        engine.feed(make_bars([(8.25, 8.5, 8, 8.25)] * 2, day_of=[1, 1]))
    assert (b.position, b.equity, b.trade_count) == (4, 1000 + (8.25 - 8.125) * 4, 1)


# ---------------------------------------------------------------- stop and reverse

class Reverser:
    """Long after an up close, short after a down close: close the open trade and
    submit a market order the other way, each with a stop-loss 1% away."""

    __name__ = "reverser"

    def init(self, ctx):
        ctx.instrument, ctx.str_name = "EURUSD", "reverser"
        ctx.parameters = {"quantity": Parameter(10**6, 1, 1000)}
        self.previous, self.held = None, None

    def on_new_bar(self, ctx, bar):
        if self.held is not None and self.held.state in (State.EXITED, State.CANCELLED):
            self.held = None
        if self.previous is not None and bar.bid_close != self.previous:
            want = BUY if bar.bid_close > self.previous else SELL
            if self.held is None or self.held.direction != want:
                if self.held is not None:
                    ctx.broker.close(self.held)
                stop = bar.bid_close * (0.99 if want == BUY else 1.01)
                quantity = ctx.parameters_instance["quantity"]
                self.held = ctx.broker.submit(Trade("EURUSD", 0.0, stop, 0.0, quantity, want, entry_type=MARKET))
        self.previous = bar.bid_close

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


def reverser_model(bars, quantity, cash, rate):
    """The same strategy and broker, written out bar by bar on plain floats:
    (rows of (direction, fill index, fill, exit index, exit, reason, net), equity)."""
    rows, equity = [], []
    held = None          # [direction, fill index, fill price, stop, entry commission]
    to_close = to_open = None
    previous = None
    n = len(bars)
    for i in range(n):
        bo, bh, bl, bc = (float(getattr(bars, f"bid_{f}")[i]) for f in ("open", "high", "low", "close"))
        ao, ah, al, ac = (float(getattr(bars, f"ask_{f}")[i]) for f in ("open", "high", "low", "close"))

        def leave(price, reason):
            nonlocal cash, held
            d, fi, fp, _, c0 = held
            c1 = rate * price * quantity
            gross = price - fp if d == 1 else fp - price
            cash += gross * quantity - c1
            rows.append((d, fi, fp, i, price, reason, gross * quantity - (c0 + c1)))
            held = None

        if to_close is not None:
            leave(bo if held[0] == 1 else ao, "close")
            to_close = None
        if held is not None:
            d, stop = held[0], held[3]
            if d == 1 and bl <= stop:
                leave(bo if bo <= stop else stop, "stop")
            elif d == -1 and ah >= stop:
                leave(ao if ao >= stop else stop, "stop")
        if to_open is not None:
            d, stop = to_open
            price = ao if d == 1 else bo
            c0 = rate * price * quantity
            cash -= c0
            held = [d, i, price, stop, c0]
            to_open = None
            if d == 1 and bl <= stop:
                leave(bo if bo <= stop else stop, "stop")
            elif d == -1 and ah >= stop:
                leave(ao if ao >= stop else stop, "stop")
        value = cash
        if held is not None:
            value += (bc - held[2]) * quantity if held[0] == 1 else (held[2] - ac) * quantity
        equity.append(value)
        if previous is not None and bc != previous:
            want = 1 if bc > previous else -1
            current = held[0] if held is not None else (to_open[0] if to_open else None)
            if current != want:
                if held is not None:
                    to_close = True
                to_open = (want, bc * (0.99 if want == 1 else 1.01))
        previous = bc
    if held is not None:
        i = n - 1
        bc, ac = float(bars.bid_close[i]), float(bars.ask_close[i])

        def leave_end(price):
            nonlocal cash, held
            d, fi, fp, _, c0 = held
            c1 = rate * price * quantity
            gross = price - fp if d == 1 else fp - price
            cash += gross * quantity - c1
            rows.append((d, fi, fp, i, price, "end of data", gross * quantity - (c0 + c1)))

        leave_end(bc if held[0] == 1 else ac)
    equity[-1] = cash
    return rows, equity


@pytest.mark.parametrize("seed", [3, 11])
def test_stop_and_reverse_against_its_model(seed):
    bars = generated_bars(seed, 2000, 0.0001)
    result = run(bars, Reverser(), session=sessions.UTC_DAYS, initial_cash=100_000.0, commission_rate=0.00003,
                 params={"quantity": 10_000})
    rows, equity = reverser_model(bars, 10_000, 100_000.0, 0.00003)
    closed = result.orders[result.orders.status == "closed"].sort_values("exit_index", kind="stable")
    got = [(1 if d == "BUY" else -1, fi, fp, xi, xp, r, nm) for d, fi, fp, xi, xp, r, nm in
           closed[["direction", "fill_index", "fill_price", "exit_index", "exit_price", "exit_reason",
                   "net_money"]].itertuples(index=False)]
    assert len(got) == len(rows) > 200
    assert {r[5] for r in rows} >= {"close", "stop"} and {r[0] for r in rows} == {1, -1}
    for mine, theirs in zip(got, rows):
        assert mine[:2] == theirs[:2] and mine[3] == theirs[3] and mine[5] == theirs[5], (mine, theirs)
        assert same_bits([mine[2], mine[4], mine[6]], [theirs[2], theirs[4], theirs[6]]), (mine, theirs)
    assert same_bits(result.equity, equity)
