"""The compiled engine against the two references it replaced, bit for bit: the array
engine (tests/reference_array_engine.py) and the bar-by-bar backtest
(tests/reference_backtest.py); and the engine's own rules: money, quantities, order ids,
the halt, the instrument."""

import math
import os
import tempfile
import types
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pd = pytest.importorskip("pandas")

import reference_array_engine  # noqa: E402
from conftest import examples
import reference_backtest  # noqa: E402
import strategies.steady_climb as steady_climb  # noqa: E402
from runner import sessions  # noqa: E402
from runner.data import Bars, InputError, bundled_data, load  # noqa: E402
from runner.engine import QUANTITY_LIMIT, InstrumentWarning, RunError, run  # noqa: E402
from trade.trade import Direction, OrderType, Trade  # noqa: E402

START = 1704067200.0  # 2024-01-01 00:00 UTC, a Monday


def generated_bars(seed, n, spread, folder=None):
    """Minute bars over months to years: gaps of minutes, days and weeks, opens that jump
    through the previous close, wide bars that can fill and exit at once. With `folder`
    the bars go through a CSV file there, else through a DataFrame."""
    rng = np.random.default_rng(seed)
    gap = rng.random(n)
    minutes = np.where(gap < 0.01, rng.integers(20_000, 90_000, n),
                       np.where(gap < 0.04, rng.integers(60, 4000, n), 1))
    start = START + np.concatenate(([0.0], np.cumsum(minutes[1:] * 60.0)))
    move = rng.normal(0, 0.0008, n)
    jump = rng.random(n) < 0.05
    move[jump] += rng.choice([-1, 1], jump.sum()) * rng.uniform(0.003, 0.01, jump.sum())
    close = 1.1 + np.cumsum(move)
    open_ = np.concatenate(([1.1], close[:-1])) + np.where(jump, move, 0.0) * 0.5
    wide = rng.random(n) < 0.1
    reach = rng.uniform(0, 0.0015, (2, n)) + np.where(wide, 0.01, 0.0)
    high = np.maximum(open_, close) + reach[0]
    low = np.minimum(open_, close) - reach[1]
    frame = pd.DataFrame({"open": open_, "high": high, "low": low, "close": close,
                          "volume": rng.integers(1, 1000, n).astype(float)},
                         index=pd.to_datetime(start, unit="s", utc=True))
    if folder is None:
        return load(frame, spread=spread)
    path = os.path.join(folder, "bars.csv")
    frame.rename_axis("timestamp").to_csv(path)
    bars = load(path, spread=spread)
    assert same_bits(bars.bid_high, high) and same_bits(bars.start, start)  # the file keeps every bit
    return bars


def same_bits(a, b):
    return np.asarray(a, dtype=np.float64).tobytes() == np.asarray(b, dtype=np.float64).tobytes()


def assert_same_run(result, reference):
    orders, equity, periods, periodic_calls, cash, halted_at = reference
    got = result.orders.to_dict("records")
    assert len(got) == len(orders)
    for mine, theirs in zip(got, orders):
        assert mine.keys() - theirs.keys() == {"direction", "entry_type", "swap"}
        assert mine["swap"] == 0.0
        assert (mine["direction"], mine["entry_type"]) == ("BUY", "Stop")
        for key, value in theirs.items():
            if isinstance(value, float):
                assert same_bits(mine[key], value), (key, mine, theirs)
            else:
                assert mine[key] == value, (key, mine, theirs)
    assert same_bits(result.equity, equity)
    assert result.periodic_calls == periodic_calls
    assert same_bits(result.final_equity, cash) and same_bits(result.equity[-1], cash)
    assert result.halted_at == halted_at
    frame = result.periods
    assert frame["first"].tolist() == [p[1] for p in periods]
    assert frame["last"].tolist() == [p[2] for p in periods]
    assert frame["date"].tolist() == [p[3] for p in periods]
    for name in ("start", "end", "ask_open", "ask_close", "ask_low", "ask_high", "bid_open", "bid_close",
                 "bid_low", "bid_high", "volume"):
        assert same_bits(frame[name], [getattr(p[0], name) for p in periods]), name


def assert_same_as_array_engine(result, array):
    """Every column of the array engine's frames, its equity and its money, to the bit."""
    assert list(result.orders.columns) == list(array.orders.columns) + ["direction", "entry_type", "swap"]
    for frame, theirs in ((result.orders, array.orders), (result.periods, array.periods)):
        assert len(frame) == len(theirs)
        for name in theirs.columns:
            if theirs[name].dtype == object:
                assert frame[name].tolist() == theirs[name].tolist(), name
            else:
                assert frame[name].dtype == theirs[name].dtype and same_bits(frame[name], theirs[name]), name
    assert same_bits(result.equity, array.equity)
    assert same_bits(result.final_equity, array.final_equity)
    assert (result.halted_at, result.periodic_calls) == (array.halted_at, array.periodic_calls)
    assert [(t.id, t.state, t.exit_type, t.exit_price, t.commission, t.profit, t.entry_datetime, t.exit_datetime,
             t.submit_datetime) for t in result.trades] == \
        [(t.id, t.state, t.exit_type, t.exit_price, t.commission, t.profit, t.entry_datetime, t.exit_datetime,
          t.submit_datetime) for t in array.trades]


def both(bars, session, cash, rate, params):
    """The compiled run and the bar-by-bar reference's; the array engine's is checked here."""
    kwargs = dict(session=session, initial_cash=cash, commission_rate=rate, params=params)
    result = run(bars, steady_climb, **kwargs)
    assert_same_as_array_engine(result, reference_array_engine.run(bars, steady_climb, **kwargs))
    reference = reference_backtest.run(bars, steady_climb, **kwargs)
    return result, reference


# Fewer examples on the checked runs (the emulator, the sanitizers: conftest.examples).
@settings(max_examples=examples(60), deadline=None)
@given(seed=st.integers(0, 2**32 - 1), n=st.integers(1, 2500), spread=st.sampled_from([0.0, 0.0001, 0.0007]),
       rule=st.sampled_from(["fx", "utc", "09:00/Asia/Tokyo"]), k=st.floats(0, 0.6), t=st.floats(0.0005, 0.02),
       s=st.floats(0.0005, 0.02), quantity=st.sampled_from([1, 1000, 100_000, 10_000_000]),
       cash=st.sampled_from([0.0, 500.0, 10_000.0, 123456789.12]), rate=st.sampled_from([0.0, 0.00003, 0.001]),
       via_file=st.booleans())
def test_engine_equals_the_reference(seed, n, spread, rule, k, t, s, quantity, cash, rate, via_file):
    with tempfile.TemporaryDirectory() as folder:
        bars = generated_bars(seed, n, spread, folder if via_file else None)
    result, reference = both(bars, sessions.parse(rule), cash, rate, {"k": k, "t": t, "s": s, "quantity": quantity})
    assert_same_run(result, reference)


def test_generated_files_reach_every_case():
    """What the property above runs through: gap fills, exits on the fill bar, exits at a
    gapped bid open, positions open at the end, halts, skips and expiries."""
    seen = set()
    years = 0.0
    for seed in range(40):
        bars = generated_bars(seed, 1500, 0.0001)
        years = max(years, (bars.start[-1] - bars.start[0]) / (365.25 * 86400))
        result, reference = both(bars, sessions.FX, 500.0 if seed % 4 == 0 else 10_000.0, 0.00003,
                                 {"k": 0.05, "t": 0.004, "s": 0.002, "quantity": 100_000})
        assert_same_run(result, reference)
        o = result.orders
        closed = o[o.status == "closed"]
        seen.update(o.status)
        seen.update(closed.exit_reason)
        if (closed.fill_price > closed.entry).any():
            seen.add("gap fill")
        if (closed.fill_index == closed.exit_index).any():
            seen.add("exit on the fill bar")
        stops = closed[closed.exit_reason == "stop"]
        if (stops.exit_price < stops.stop).any():
            seen.add("gapped stop")
        if result.halted_at is not None:
            seen.add("halted")
    assert seen >= {"closed", "expired", "skipped", "stop", "target", "end of data", "gap fill",
                    "exit on the fill bar", "gapped stop", "halted"}
    assert years > 1.5  # several daylight-saving changes


@pytest.mark.parametrize("rule", ["fx", "utc"])
def test_bundled_year_equals_the_reference(rule):
    bars = load(bundled_data())
    result, reference = both(bars, sessions.parse(rule), 10_000.0, 0.00003, {"quantity": 100_000})
    assert_same_run(result, reference)
    assert len(result.orders) == result.periodic_calls > 200


def test_hand_worked_file_equals_the_reference(tmp_path):
    from test_backtest import HAND_BARS, RATE, write_csv

    bars = load(write_csv(tmp_path, HAND_BARS), spread=0.0078125)
    params = {"k": 0.5, "t": 0.0625, "s": 0.03125, "quantity": 8}
    result, reference = both(bars, sessions.UTC_DAYS, 1000.0, RATE, params)
    assert_same_run(result, reference)
    assert result.orders.status.tolist() == ["closed", "expired", "closed", "skipped", "closed", "closed"]


# ---------------------------------------------------------------- the engine's rules

@pytest.fixture(scope="module")
def bars():
    return load(bundled_data())


def test_money_is_kept_as_given(bars):
    result, reference = both(bars, sessions.FX, 123456789.12, 0.00003, {"quantity": 100_000})
    assert_same_run(result, reference)  # the reference's broker works on the money as given
    assert result.initial_cash == 123456789.12 and result.commission_rate == 0.00003
    assert result.context.initial_cash == float(np.float32(123456789.12)) != 123456789.12
    assert result.context.commission_rate == float(np.float32(0.00003)) != 0.00003
    assert all(t.commission_rate == 0.00003 for t in result.trades)
    first = result.orders[result.orders.status == "closed"].iloc[0]
    assert first.commission == 0.00003 * first.fill_price * 100_000 + 0.00003 * first.exit_price * 100_000


@pytest.mark.parametrize("cash, rate, message", [
    (1e39, 0.0, "initial cash 1e+39 is too large for the run context's single precision"),
    (math.inf, 0.0, "initial cash must be a finite number of at least 0, got inf"),
    (-1.0, 0.0, "initial cash must be a finite number of at least 0, got -1.0"),
    (10_000.0, 1e-50, "commission rate 1e-50 is too small for the run context's single precision: it would be 0"),
    (10_000.0, math.nan, "commission rate must be a finite number of at least 0, got nan"),
])
def test_money_the_context_cannot_hold_is_refused(bars, cash, rate, message):
    with pytest.raises(InputError, match=message.replace("(", r"\(").replace("+", r"\+")):
        run(bars, steady_climb, session=sessions.FX, initial_cash=cash, commission_rate=rate)


@pytest.mark.parametrize("params, message", [
    ({"quantity": 0}, f"parameter quantity=0 cannot trade: an order's quantity must lie between 1 and {QUANTITY_LIMIT}"),
    ({"quantity": QUANTITY_LIMIT + 1}, f"quantity={QUANTITY_LIMIT + 1} cannot trade"),
    ({"quantity": "1.5"}, "parameter quantity: '1.5' is not an integer"),
    ({"quantity": 2.5}, "parameter quantity: 2.5 is not an integer"),
    ({"k": "nan"}, "parameter k: nan is not a finite number"),
    ({"k": 3}, "parameter k=3 is out of bounds"),
    ({"z": 1}, "unknown parameter 'z'"),
])
def test_parameters_are_refused_before_the_run(bars, params, message):
    calls = []
    spy = types.SimpleNamespace(init=steady_climb.init, on_new_bar=lambda ctx, bar: calls.append(bar),
                                on_new_bar_periodically=steady_climb.on_new_bar_periodically)
    with pytest.raises(InputError, match=message):
        run(bars, spy, session=sessions.FX, params=params)
    assert calls == []


def test_the_largest_quantity_trades(bars):
    result = run(bars.slice(0, 300), steady_climb, session=sessions.FX, initial_cash=1e30,
                 params={"quantity": QUANTITY_LIMIT})
    assert (result.orders.quantity == QUANTITY_LIMIT).all() and (result.orders.status == "closed").any()


def test_order_ids_start_at_one_in_every_run(bars):
    first = run(bars, steady_climb, session=sessions.FX)
    Trade("EURUSD", 1.0, 0.9, 1.1, 1, Direction.BUY, entry_type=OrderType.Stop)  # the counter moves on
    second = run(bars, steady_climb, session=sessions.FX)
    for result in (first, second):
        assert result.orders.id.tolist() == list(range(1, len(result.orders) + 1))
        assert [t.id for t in result.trades] == result.orders.id.tolist()


def test_equity_at_zero_halts_new_positions(bars):
    result = run(bars, steady_climb, session=sessions.FX, initial_cash=2000.0, commission_rate=0.00003,
                 params={"quantity": 1_000_000})
    assert result.halted_at is not None
    halt = int(np.searchsorted(bars.start, result.halted_at))
    assert result.equity[halt] <= 0 and (result.equity[:halt] > 0).all()
    after = result.orders[result.orders.submitted > result.halted_at]
    assert len(after) and (after.status == "skipped").all()


def test_instrument_other_than_the_strategys_warns(bars, tmp_path):
    with pytest.warns(InstrumentWarning, match="instrument='GBPUSD' is not the strategy's instrument EURUSD"):
        result = run(bars, steady_climb, session=sessions.FX, instrument="GBPUSD")
    assert result.instrument == "EURUSD" and result.context.instrument == "EURUSD"
    path = tmp_path / "GBPUSD_H1.csv"
    path.write_text("time,open,high,low,close\n1704067200,1,1,1,1\n")
    with pytest.warns(InstrumentWarning, match=r"looks like GBPUSD, the strategy trades EURUSD"):
        run(load(path), steady_climb, session=sessions.FX)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(bars, steady_climb, session=sessions.FX, instrument="EURUSD")


def failing(where):
    def boom(*args):
        raise ValueError("no")

    return types.SimpleNamespace(
        init=boom if where == "init" else steady_climb.init,
        on_new_bar=boom if where == "bar" else steady_climb.on_new_bar,
        on_new_bar_periodically=(boom if where == "periodic" else
                                 (lambda *a: 42) if where == "order" else steady_climb.on_new_bar_periodically))


@pytest.mark.parametrize("where, message", [
    ("init", "strategy init failed: ValueError: no"),
    ("bar", "strategy on_new_bar failed at 2017-04-19 09:00 UTC: ValueError: no"),
    ("periodic", "strategy on_new_bar_periodically failed at 2017-04-19 21:00 UTC: ValueError: no"),
    ("order", "order from on_new_bar_periodically at 2017-04-19 21:00 UTC refused: expected a Trade or None, got int"),
])
def test_strategy_failures(bars, where, message):
    with pytest.raises(RunError, match=message):
        run(bars, failing(where), session=sessions.FX)


def test_bars_are_columns_and_pickle_cheaply(bars):
    import pickle

    blob = pickle.dumps(bars)
    assert len(blob) < 13 * 8 * len(bars) + 4096  # the arrays and little else
    again = pickle.loads(blob)
    assert isinstance(again, Bars) and same_bits(again.bid_close, bars.bid_close) and again.source == bars.source
