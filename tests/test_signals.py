"""Backtest.from_signals (runner.signals, runner._signals): the compiled strategy of arrays
equals the same rules written bar by bar in Python (tests/signal_strategies.py), order by
order and to the bit, on the bundled year and on generated walks; its arguments are
checked with one line each."""

import gc
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

pytest.importorskip("pandas")

from indicator.indicators.averages import SMA  # noqa: E402
from runner import engine  # noqa: E402
from runner.backtest import Backtest  # noqa: E402
from runner.data import Bars, InputError, bundled_data  # noqa: E402
from runner.engine import ORDER_COLUMNS  # noqa: E402
from signal_strategies import BarByBar  # noqa: E402

HOUR = 3600.0
TICK = 2.0 ** -7


def same_run(got, want):
    """Two EngineResults with every order's row and every bar's equity equal to the bit."""
    a, b = got.columns("orders"), want.columns("orders")
    for name in ORDER_COLUMNS:
        x, y = np.asarray(a[name]), np.asarray(b[name])
        if x.dtype == object:
            assert x.tolist() == y.tolist(), name
        else:
            assert x.tobytes() == y.tobytes(), name
    assert got.equity.tobytes() == want.equity.tobytes()
    assert got.final_equity == want.final_equity


def both(bt, **signals):
    """(from_signals' EngineResult, the bar-by-bar strategy's) over bt's bars and money."""
    got = bt.from_signals(**signals).engine
    lists = {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in signals.items()}
    want = engine.run(bt.bars, BarByBar(got.instrument, **lists), session=bt.session, initial_cash=bt.cash,
                      commission_rate=bt.commission, **bt.settings)
    return got, want


@pytest.fixture(scope="module")
def year():
    return Backtest(bundled_data(), cash=10_000, commission=0.00003)


def crossing(bars, fast, slow):
    """(up, down): the bars where the fast average of the bid closes crosses above / below the slow one."""
    f, s = SMA.bulk(bars.bid_close, fast), SMA.bulk(bars.bid_close, slow)
    above, below = f > s, f < s
    return above & ~np.r_[False, above[:-1]], below & ~np.r_[False, below[:-1]]


CASES = {
    "long only": lambda up, down, n: dict(entries=up, exits=down, size=10_000),
    "reversing, stop and target": lambda up, down, n: dict(entries=up, short_entries=down, size=20_000,
                                                           sl_stop=0.004, tp_stop=0.006),
    "short only, stops per bar": lambda up, down, n: dict(short_entries=down, short_exits=up, size=5_000,
                                                          sl_stop=np.where(np.arange(n) % 3 == 0, np.nan, 0.003)),
    "a fraction of the equity": lambda up, down, n: dict(entries=up, short_entries=down, size=0.5,
                                                         size_type="fraction", sl_stop=0.01),
    "a risk at the stop": lambda up, down, n: dict(entries=up, short_entries=down, size=20.0, size_type="risk",
                                                   sl_stop=0.003),
    "money per entry": lambda up, down, n: dict(entries=up, exits=down, size=np.linspace(5_000, 20_000, n),
                                                size_type="value"),
    "a trailing stop": lambda up, down, n: dict(entries=up, short_entries=down, size=10_000, sl_trail=0.002,
                                                sl_stop=np.where(np.arange(n) % 2 == 0, np.nan, 0.004)),
    "a target position": lambda up, down, n: dict(
        target=np.where(up, 30_000.0, np.where(down, -10_000.0, np.nan)), tp_stop=0.002),
}


@pytest.mark.parametrize("case", CASES)
def test_from_signals_is_the_bar_by_bar_strategy_on_the_bundled_year(year, case):
    up, down = crossing(year.bars, 12, 48)
    got, want = both(year, **CASES[case](up, down, len(year.bars)))
    same_run(got, want)
    assert len(got.orders) > 20  # the case trades: the comparison has orders to compare


def test_from_signals_result_is_a_backtest_result(year):
    up, down = crossing(year.bars, 12, 48)
    result = year.from_signals(up, short_entries=down, size=10_000)
    trades = result.trades
    # Always in the market after the first cross: each order after the first opens at
    # the open where the one before it closes.
    assert (trades["fill_index"].to_numpy()[1:] == trades["exit_index"].to_numpy()[:-1]).all()
    assert result.engine.strategy == "from_signals"
    assert result.stats["closed"] == len(trades)
    assert "from_signals" in repr(result)


# ---------------------------------------------------------------- generated walks


def walk_bars(steps, spread):
    """Hourly bars of a walk of whole ticks (2^-7) from 8: open at the last close plus a
    gap, high and low around them."""
    n = len(steps)
    bid = np.empty((n, 4))
    close = 8.0
    for i, (gap, move, up, down) in enumerate(steps):
        o = max(1.0, close + gap * TICK)
        c = max(1.0, o + move * TICK)
        bid[i] = (o, max(o, c) + up * TICK, max(0.5, min(o, c) - down * TICK), c)
        close = c
    start = 1704067200.0 + HOUR * np.arange(n)
    columns = {"start": start, "end": start + HOUR, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", spread)):
        for k, name in enumerate(("open", "high", "low", "close")):
            columns[f"{side}_{name}"] = bid[:, k] + add
    return Bars(columns, np.arange(2, n + 2), source="walk", spread=spread, bar_seconds=HOUR)


step = st.tuples(st.integers(-3, 3), st.integers(-6, 6), st.integers(0, 4), st.integers(0, 4))
level = st.one_of(st.none(), st.sampled_from([2.0 ** -5, 2.0 ** -4, 0.01, 0.03]))


@st.composite
def signal_runs(draw):
    steps = draw(st.lists(step, min_size=1, max_size=40))
    n = len(steps)
    flags = st.lists(st.booleans(), min_size=n, max_size=n).map(lambda v: np.array(v, dtype=bool))
    kind = draw(st.sampled_from(["long", "short", "both", "target"]))
    signals = {}
    if kind in ("long", "both"):
        signals["entries"], signals["exits"] = draw(flags), draw(st.one_of(st.none(), flags))
    if kind in ("short", "both"):
        signals["short_entries"], signals["short_exits"] = draw(flags), draw(st.one_of(st.none(), flags))
    if kind == "target":
        values = st.one_of(st.just(np.nan), st.integers(-3, 3).map(float))
        signals["target"] = np.array(draw(st.lists(values, min_size=n, max_size=n)))
    else:
        size_type = draw(st.sampled_from(["units", "value", "fraction", "risk"]))
        signals["size_type"] = size_type
        signals["size"] = {"units": draw(st.integers(1, 5)), "value": draw(st.sampled_from([20.0, 55.5])),
                           "fraction": draw(st.sampled_from([0.25, 1.0, 3.0])),
                           "risk": draw(st.sampled_from([0.5, 2.0]))}[size_type]
    signals["sl_stop"], signals["tp_stop"], signals["sl_trail"] = draw(level), draw(level), draw(level)
    if signals.get("size_type") == "risk" and signals["sl_stop"] is None:
        signals["sl_stop"] = 2.0 ** -5
    return steps, draw(st.sampled_from([0.0, TICK])), signals


def flat(n):
    return [(0, 1, 1, 1)] * n


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(run=signal_runs())
# A reversal on one bar: long at the second bar's open, short at the third's.
@example(run=(flat(4), 0.0, {"entries": np.array([1, 0, 0, 0], bool), "short_entries": np.array([0, 1, 0, 0], bool)}))
# Signals on the last bar only: the order never fills, the data ends.
@example(run=(flat(3), TICK, {"entries": np.array([0, 0, 1], bool), "short_entries": np.array([0, 0, 1], bool)}))
@example(run=(flat(3), TICK, {"target": np.array([np.nan, np.nan, -2.0])}))
# Nothing at all.
@example(run=(flat(5), TICK, {"entries": np.zeros(5, bool), "exits": np.zeros(5, bool)}))
# An entry and an exit of one side on one bar, and both entries on one bar: nothing.
@example(run=(flat(4), 0.0, {"entries": np.array([1, 1, 0, 0], bool), "exits": np.array([1, 0, 0, 0], bool),
                             "short_entries": np.array([0, 1, 0, 1], bool)}))
# A trailing stop moved at a close, then hit on the next bar.
@example(run=([(0, 0, 0, 0), (0, 4, 0, 0), (0, 4, 0, 0), (0, -8, 0, 0), (0, 0, 0, 0)], 0.0,
              {"entries": np.array([1, 0, 0, 0, 0], bool), "sl_trail": 0.03}))
# A stop hit, then the target asks again: entered again.
@example(run=([(0, 0, 0, 0), (0, -6, 0, 4), (0, 0, 0, 0), (0, 0, 0, 0)], TICK,
              {"target": np.array([2.0, 2.0, 2.0, np.nan]), "sl_stop": 0.03}))
def test_from_signals_is_the_bar_by_bar_strategy_on_walks(run):
    steps, spread, signals = run
    bt = Backtest(walk_bars(steps, spread), cash=1_000, commission=2.0 ** -9, session="utc", instrument="XYZ")
    got, want = both(bt, **signals)
    same_run(got, want)


def test_signals_on_the_last_bar_and_none_trade_as_said():
    bt = Backtest(walk_bars(flat(3), TICK), cash=1_000, session="utc", instrument="XYZ")
    last = bt.from_signals(np.array([0, 0, 1], bool)).trades
    assert last["status"].tolist() == ["expired"]  # placed at the last close, never filled
    nothing = bt.from_signals(np.zeros(3, bool))
    assert len(nothing.trades) == 0 and nothing.stats["net_money"] == 0


# ---------------------------------------------------------------- bad arguments


N = 4
YES = np.array([1, 0, 0, 0], bool)
BAD = [
    (dict(entries=np.ones(3, bool)), "from_signals: entries= has 3 values for 4 bars"),
    (dict(entries=np.ones((4, 2), bool)), "from_signals: entries= has shape (4, 2) for 4 bars"),
    (dict(entries=np.ones(4)), "from_signals: entries= must be booleans (a bool array), got dtype float64"),
    (dict(entries=YES, short_exits=[0, 1, 0, 0]), "from_signals: short_exits= must be booleans (a bool array), "
                                                   f"got dtype {np.asarray([0]).dtype}"),  # the platform's int
    (dict(entries=YES, size=np.array([1, np.nan, 1, 1])), "from_signals: size= must be a whole number of units "
                                                          "from 1 to 2147483647, got nan at bar 1"),
    (dict(entries=YES, size=1.5), "from_signals: size= must be a whole number of units from 1 to 2147483647, "
                                  "got 1.5"),
    (dict(entries=YES, size=0.0, size_type="value"), "from_signals: size= must be a finite number above 0, got 0.0"),
    (dict(entries=YES, size=np.ones(5)), "from_signals: size= has 5 values for 4 bars"),
    (dict(entries=YES, size="1"), "from_signals: size= must be a number or an array of numbers, got str '1'"),
    (dict(entries=YES, size_type="lots"), "from_signals: size_type= must be one of units, value, fraction, risk, "
                                          "got 'lots'"),
    (dict(entries=YES, size=5.0, size_type="risk"), "from_signals: size_type='risk' sizes by the stop's distance: "
                                                    "give sl_stop= (no NaN)"),
    (dict(entries=YES, sl_stop=1.0), "from_signals: sl_stop= must be above 0 and below 1, or NaN for none, got 1.0"),
    (dict(entries=YES, tp_stop=np.array([0.1, -0.1, 0.1, 0.1])), "from_signals: tp_stop= must be above 0, or NaN "
                                                                 "for none, got -0.1 at bar 1"),
    (dict(short_entries=YES, tp_stop=2.0), "from_signals: tp_stop= must be above 0 and below 1, or NaN for none, "
                                           "got 2.0"),
    (dict(entries=YES, sl_trail=np.array([0.1, 0.1, 1.5, 0.1])), "from_signals: sl_trail= must be above 0 and "
                                                                 "below 1, or NaN for none, got 1.5 at bar 2"),
    (dict(target=np.array([1.0, 0.5, 0, 0])), "from_signals: target= must be a whole number of units from "
                                              "-2147483647 to 2147483647, or NaN for no change, got 0.5 at bar 1"),
    (dict(target=np.zeros(4), entries=YES), "from_signals: target= or the entries and exits, not both "
                                            "(got target= and entries=)"),
    (dict(), "from_signals: give entries= (and exits=), short_entries= (and short_exits=) or target="),
]


@pytest.mark.parametrize("signals, message", BAD, ids=[m.split(": ", 1)[1][:40] for _, m in BAD])
def test_from_signals_refuses_bad_arguments_in_one_line(signals, message):
    bt = Backtest(walk_bars(flat(N), TICK), session="utc", instrument="XYZ")
    with pytest.raises(InputError) as caught:
        bt.from_signals(**signals)
    assert str(caught.value) == message


def test_sizes_from_money_are_at_most_what_an_order_holds():
    bt = Backtest(walk_bars(flat(3), 0.0), cash=1e12, session="utc", instrument="XYZ")
    for size_type in ("fraction", "value"):
        trades = bt.from_signals(np.array([1, 0, 0], bool), size=1e12, size_type=size_type).trades
        assert trades["quantity"].tolist() == [2147483647]


def test_sizes_follow_the_instruments_lot(year):
    from runner import Instrument

    up, down = crossing(year.bars, 12, 48)
    lots = Backtest(bundled_data(), cash=10_000, instruments=[Instrument("EURUSD", lot=1000.0)])
    for size_type, size in (("value", 20_000.0), ("fraction", 2.0), ("risk", 20.0)):
        signals = dict(entries=up, short_entries=down, size=size, size_type=size_type, sl_stop=0.004)
        got, want = both(lots, **signals)
        same_run(got, want)
        # the first entry, before any result makes the equities differ: a thousandth of the units
        plain = year.from_signals(**signals).trades["quantity"].to_numpy()[0]
        assert got.columns("orders")["quantity"][0] == plain // 1000


def test_runs_keep_no_reference_to_their_arrays(year):
    up, down = crossing(year.bars, 12, 48)
    stops = np.full(len(year.bars), 0.004)
    before = [sys.getrefcount(a) for a in (up, down, stops)]
    for _ in range(3):
        year.from_signals(up, short_entries=down, size=10_000, sl_stop=stops)
    gc.collect()
    assert [sys.getrefcount(a) for a in (up, down, stops)] == before
