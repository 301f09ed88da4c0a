"""runner.stats against independent computations on a small hand-made run."""

import math
import statistics
import types
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from conftest import examples
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from runner import sessions
from runner.stats import KEYS, compute

UTC_DAYS = sessions.UTC_DAYS
SPREAD = 0.001

DAY = 86400.0
T0 = 1704067200.0  # 2024-01-01 00:00 UTC
N = 10
INITIAL = 1000.0
# Equity at the close of each of ten daily bars. Under water from the 1010 of bar 1 to
# bar 4 (3 days), from the 1020 of bar 4 to bar 8 (4 days: the longest, and the deepest
# fall: 1020 -> 995), and from the 1030 of bar 8 to the end (1 day).
EQUITY = [1000.0, 1010.0, 990.0, 1000.0, 1020.0, 1005.0, 995.0, 1000.0, 1030.0, 1012.0]
START = [T0 + i * DAY for i in range(N)]
NaN = float("nan")

COLUMNS = ["id", "submitted", "entry", "stop", "target", "quantity", "status", "fill_index", "fill_time",
           "fill_price", "exit_index", "exit_time", "exit_price", "exit_reason", "expired_at", "commission",
           "gross_price", "net_money"]


def order(i, status, fill_index=-1, fill_time=NaN, fill_price=NaN, exit_index=-1, exit_time=NaN, reason=None,
          gross=NaN, commission=0.0, quantity=100):
    net = gross * quantity - commission if status == "closed" else NaN
    exit_price = fill_price + gross if status == "closed" else NaN
    return [i, START[0], 1.0, 0.9, 1.2, quantity, status, fill_index, fill_time, fill_price, exit_index,
            exit_time, exit_price, reason, NaN, commission, gross, net]


ORDERS = [
    # +10.0 net on 125 invested (8 %), bars 1..3, held 2 days 1 hour
    order(1, "closed", 1, START[1] + 3600, 1.25, 3, START[3] + 7200, "target", gross=0.11, commission=1.0),
    order(2, "expired"),
    # -6.5 net on 130 (-5 %), in and out within bar 4, 20 minutes
    order(3, "closed", 4, START[4] + 600, 1.30, 4, START[4] + 1800, "stop", gross=-0.05, commission=1.5),
    order(4, "skipped"),
    # +6.5 net on 120, bars 7..9, closed at the end of the data (end of bar 9: 3 days)
    order(5, "closed", 7, START[7], 1.20, 9, START[9] + DAY, "end of data", gross=0.07, commission=0.5),
]


def fake_result(equity=EQUITY, orders=ORDERS, bid_open0=1.0, bid_close_last=1.1, start=None, session=UTC_DAYS,
                bar=DAY):
    n = len(equity)
    start = np.array(START[:n] if start is None else start, dtype=np.float64)
    bid_open = np.full(n, 1.05)
    bid_open[:1] = bid_open0
    bid_close = np.full(n, 1.05)
    bid_close[-1:] = bid_close_last
    bars = types.SimpleNamespace(start=start, end=start + bar, bid_open=bid_open, bid_close=bid_close,
                                 ask_open=bid_open + SPREAD)
    frame = pd.DataFrame(orders, columns=COLUMNS).astype(
        {"id": "int64", "quantity": "int64", "fill_index": "int64", "exit_index": "int64"})
    return types.SimpleNamespace(bars=bars, equity=np.array(equity, dtype=np.float64), orders=frame,
                                 initial_cash=INITIAL, final_equity=equity[-1] if n else INITIAL, halted_at=None,
                                 session=session)


# ---------------------------------------------------------------- independent computations

def curve(equity):
    return [INITIAL] + list(equity)


def by_loop_drawdown(values):
    peak, worst, worst_pct = values[0], 0.0, 0.0
    for v in values:
        peak = max(peak, v)
        worst = max(worst, peak - v)
        worst_pct = max(worst_pct, (peak - v) / peak)
    return worst, worst_pct * 100


def by_loop_returns(values):
    return [b / a - 1 for a, b in zip(values, values[1:]) if a > 0]


def years(n):
    return (START[n - 1] + DAY - START[0]) / (365.25 * DAY)


def test_keys_are_todays_summary_plus_the_new_ones():
    stats = compute(fake_result())
    assert tuple(stats) == KEYS
    today = ["orders", "fills", "expiries", "skips", "closed", "wins", "losses", "win_rate", "stop_exits",
             "target_exits", "end_of_data_exits", "gross_price", "net_price", "gross_money", "commission",
             "net_money", "max_drawdown", "max_drawdown_pct", "initial_cash", "final_equity"]
    assert list(stats)[:len(today)] == today
    # Every figure is a number: a Series of them rounds and adds up.
    series = pd.Series(stats, dtype=np.float64)
    assert series.round(2)["max_drawdown_days"] == 4.0


def test_counts_and_money():
    s = compute(fake_result())
    assert (s["orders"], s["fills"], s["expiries"], s["skips"], s["closed"]) == (5, 3, 1, 1, 3)
    assert (s["wins"], s["losses"], s["win_rate"]) == (2, 1, 2 / 3)
    assert s["win_rate_pct"] == pytest.approx(200 / 3)
    assert (s["stop_exits"], s["target_exits"], s["end_of_data_exits"]) == (1, 1, 1)
    assert s["gross_price"] == pytest.approx(0.11 - 0.05 + 0.07)
    assert s["gross_money"] == pytest.approx(11.0 - 5.0 + 7.0)
    assert s["commission"] == 3.0
    assert s["net_money"] == pytest.approx(10.0 - 6.5 + 6.5)
    assert s["net_price"] == pytest.approx(s["net_money"] / 100)
    assert s["profit_factor"] == pytest.approx((10.0 + 6.5) / 6.5)
    assert s["expectancy"] == pytest.approx(10.0 / 3)
    assert s["avg_trade_pct"] == pytest.approx(statistics.fmean([8.0, -5.0, 6.5 / 120 * 100]))
    assert (s["best_trade_pct"], s["worst_trade_pct"]) == pytest.approx((8.0, -5.0))
    hours = [49.0, 20 / 60, 72.0]
    assert s["avg_trade_days"] == pytest.approx(statistics.fmean(hours) / 24)


def test_exposure_is_the_time_a_position_was_open():
    # Open 49 h, 20 min and 72 h (to the end of the data) of the 240 h from the first
    # bar's start to the last one's end; whole bars would have said 70 %.
    assert compute(fake_result())["exposure_pct"] == pytest.approx((49 + 1 / 3 + 72) / 240 * 100)
    # Overlapping spans count once.
    both = [ORDERS[0], order(6, "closed", 2, START[2], 1.25, 5, START[5], "stop", gross=-0.01)]
    assert compute(fake_result(orders=both))["exposure_pct"] == pytest.approx((START[5] - START[1] - 3600)
                                                                              / (240 * 3600) * 100)
    assert compute(fake_result(orders=[]))["exposure_pct"] == 0.0


@pytest.mark.parametrize(("orders", "expected"), [
    (ORDERS[:1], math.inf),                     # a win, no loss
    ([ORDERS[0], ORDERS[4]], math.inf),
    (ORDERS[2:3], 0.0),                         # a loss, no win
    ([], NaN),                                  # no trade
    ([order(1, "closed", 1, START[1], 1.0, 2, START[2], "stop", gross=0.0)], NaN),   # net 0: neither
])
def test_profit_factor_without_losses_is_infinite(orders, expected):
    value = compute(fake_result(orders=orders))["profit_factor"]
    assert value == expected or (math.isnan(expected) and math.isnan(value))


def test_drawdown_and_its_duration():
    s = compute(fake_result())
    worst, worst_pct = by_loop_drawdown(curve(EQUITY))
    assert (s["max_drawdown"], worst) == (25.0, 25.0)
    assert s["max_drawdown_pct"] == pytest.approx(worst_pct) == pytest.approx(25 / 1020 * 100)
    assert s["max_drawdown_days"] == 4.0
    # Never recovered: the spell runs to the last bar.
    sinking = compute(fake_result(equity=[1000.0, 1050.0, 1040.0, 1030.0, 1045.0, 1049.0], orders=[]))
    assert sinking["max_drawdown_days"] == 4.0
    flat = compute(fake_result(equity=[1000.0] * 4, orders=[]))
    assert (flat["max_drawdown"], flat["max_drawdown_pct"], flat["max_drawdown_days"]) == (0.0, 0.0, 0.0)


def ratios(r, per_year, rf_annual=0.0):
    """(volatility %, Sharpe, Sortino) by the textbook: the sample standard deviation, and
    the downside deviation sqrt(mean(min(excess, 0)^2)) over every return."""
    rf = (1 + rf_annual) ** (1 / per_year) - 1
    excess = [x - rf for x in r]
    downside = math.sqrt(sum(min(x, 0.0) ** 2 for x in excess) / len(r))
    return (statistics.stdev(r) * math.sqrt(per_year) * 100,
            statistics.fmean(excess) / statistics.stdev(r) * math.sqrt(per_year),
            statistics.fmean(excess) / downside * math.sqrt(per_year))


def test_returns_annualised_from_the_bar_timestamps():
    s = compute(fake_result())
    values = curve(EQUITY)
    r = by_loop_returns(values)
    per_year = len(r) / years(N)
    assert s["return_pct"] == pytest.approx((1012 - 1000) / 1000 * 100)
    # Bought at the first ask open, sold at the last bid close.
    assert s["buy_and_hold_return_pct"] == pytest.approx((1.1 / (1.0 + SPREAD) - 1) * 100)
    assert s["cagr_pct"] == pytest.approx(((1012 / 1000) ** (1 / years(N)) - 1) * 100)
    # Daily bars on calendar days: one bar per session, so both kinds agree.
    assert s["sessions_per_year"] == pytest.approx(per_year) == pytest.approx(365.25)
    expected = ratios(r, per_year)
    assert (s["volatility_pct"], s["sharpe"], s["sortino"]) == pytest.approx(expected)
    assert (s["volatility_per_bar_pct"], s["sharpe_per_bar"], s["sortino_per_bar"]) == pytest.approx(expected)
    assert s["calmar"] == pytest.approx(s["cagr_pct"] / (25 / 1020 * 100))


def test_risk_free_rate_is_taken_per_session():
    s = compute(fake_result(), risk_free=0.05)
    r = by_loop_returns(curve(EQUITY))
    expected = ratios(r, len(r) / years(N), 0.05)
    assert (s["volatility_pct"], s["sharpe"], s["sortino"]) == pytest.approx(expected)
    assert s["sharpe"] < compute(fake_result())["sharpe"]


# Hourly bars from Thursday 2024-03-07 to Wednesday 2024-04-03, none from Friday 21:00 to
# Sunday 21:00 UTC (the FX weekend): New York's clocks move on 2024-03-10 and London's on
# 2024-03-31, so a session close in local time moves by an hour in UTC.
HOURS = pd.date_range("2024-03-07", "2024-04-03", freq="h", inclusive="left", tz="UTC")
HOURS = HOURS[~(((HOURS.day_of_week == 4) & (HOURS.hour >= 21)) | (HOURS.day_of_week == 5)
                | ((HOURS.day_of_week == 6) & (HOURS.hour < 21)))]
WALK = 1000.0 * np.cumprod(1 + 0.002 * np.sin(np.arange(len(HOURS)) * 0.7) + 0.0004 * np.cos(np.arange(len(HOURS))))


def session_dates(times, rule):
    """The session date of each bar start, by the wall clock of the rule's zone."""
    if rule == "utc":
        return times.tz_localize(None).normalize()
    clock, zone = {"fx": ("17:00", "America/New_York"), "08:00/Europe/London": ("08:00", "Europe/London"),
                   "18:30/Europe/London": ("18:30", "Europe/London")}[rule]
    roll = pd.Timedelta(f"{clock}:00")
    local = times.tz_convert(zone).tz_localize(None)
    dates = (local - roll + (pd.Timedelta(days=1) if roll >= pd.Timedelta(hours=12) else pd.Timedelta(0))).normalize()
    if rule == "fx":  # a weekend session belongs to Monday
        dates = dates + pd.to_timedelta(np.where(dates.day_of_week >= 5, 7 - dates.day_of_week, 0), unit="D")
    return dates


@pytest.mark.parametrize("rule", ["fx", "utc", "08:00/Europe/London", "18:30/Europe/London"])
def test_ratios_from_daily_returns_at_each_session_close(rule):
    start = HOURS.as_unit("s").asi8.astype(np.float64)
    result = fake_result(equity=list(WALK), orders=[], start=start, session=sessions.parse(rule), bar=3600.0)
    s = compute(result, risk_free=0.03)
    closes = pd.Series(WALK).groupby(session_dates(HOURS, rule)).last()
    r = by_loop_returns([INITIAL, *closes])
    span_years = (start[-1] + 3600 - start[0]) / (365.25 * DAY)
    assert s["sessions_per_year"] == pytest.approx(len(closes) / span_years)
    assert (s["volatility_pct"], s["sharpe"], s["sortino"]) == pytest.approx(ratios(r, len(r) / span_years, 0.03))
    hourly = by_loop_returns([INITIAL, *WALK])
    assert (s["volatility_per_bar_pct"], s["sharpe_per_bar"], s["sortino_per_bar"]) == pytest.approx(
        ratios(hourly, len(hourly) / span_years, 0.03))


def test_fx_sessions_a_year_are_weekdays():
    # Five sessions a week (Thursday 7 March to Wednesday 3 April: 20), not 365 a year.
    start = HOURS.as_unit("s").asi8.astype(np.float64)
    s = compute(fake_result(equity=list(WALK), orders=[], start=start, session=sessions.FX, bar=3600.0))
    assert s["sessions_per_year"] == pytest.approx(20 / ((start[-1] + 3600 - start[0]) / (365.25 * DAY)))
    assert 250 < s["sessions_per_year"] < 280


@pytest.mark.parametrize("rate", [-1.0, -1.5, -2, 1.5, 5, NaN, math.inf])
def test_risk_free_rate_out_of_range_is_refused(rate):
    with pytest.raises(ValueError, match=r"above -1 \(-100 %\) and at most 1 \(100 %\)"):
        compute(fake_result(), risk_free=rate)


def test_undefined_statistics_are_nan():
    s = compute(fake_result(equity=[1000.0] * 4, orders=[]))
    for key in ("win_rate", "win_rate_pct", "profit_factor", "expectancy", "avg_trade_pct", "best_trade_pct",
                "worst_trade_pct", "sharpe", "sortino", "sharpe_per_bar", "sortino_per_bar", "calmar",
                "avg_trade_days"):
        assert math.isnan(s[key]), key
    assert (s["orders"], s["exposure_pct"], s["volatility_pct"], s["return_pct"], s["cagr_pct"]) == (0, 0, 0, 0, 0)


def test_equity_reaching_zero():
    # The run halts at zero: returns from a zero base do not exist, and the CAGR is -100 %.
    # The ratios are annualised by the five sessions the data has, not by the three returns.
    s = compute(fake_result(equity=[900.0, 400.0, 0.0, 0.0, 0.0], orders=[]))
    r = by_loop_returns(curve([900.0, 400.0, 0.0, 0.0, 0.0]))
    assert len(r) == 3
    per_year = 5 / years(5)
    assert s["sessions_per_year"] == pytest.approx(per_year) == pytest.approx(365.25)
    assert s["volatility_pct"] == pytest.approx(statistics.stdev(r) * math.sqrt(per_year) * 100)
    assert (s["return_pct"], s["cagr_pct"], s["max_drawdown"], s["max_drawdown_pct"]) == (-100, -100, 1000, 100)


# ---------------------------------------------------------------- the arrays against pandas' definitions

def same_stats(mine, theirs):
    """Equal keys and every value equal to the bit (NaN as NaN)."""
    assert list(mine) == list(theirs)
    for key in theirs:
        assert type(mine[key]) is type(theirs[key]) or isinstance(theirs[key], np.floating), key
        assert np.float64(mine[key]).tobytes() == np.float64(theirs[key]).tobytes(), (key, mine[key], theirs[key])


@pytest.mark.parametrize("result", [
    fake_result(),
    fake_result(orders=[]),
    fake_result(equity=[900.0, 400.0, 0.0, 0.0, 0.0], orders=[]),
    fake_result(equity=[1000.0, float("nan"), 1010.0, 990.0], orders=ORDERS[:2]),
    fake_result(equity=EQUITY, orders=ORDERS, session=sessions.parse("18:30/Europe/London"), bar=3600.0),
    fake_result(equity=[1001.0, 1002.0, 1004.0], orders=[]),
    fake_result(equity=[992.0, 984.0, 988.0], orders=[]),
    fake_result(equity=[992.0, 1000.0], orders=[]),
    fake_result(equity=[1000.0, -8.0, 512.0, 1024.0, 1016.0], orders=[]),
    fake_result(equity=[1000.0, float("inf"), 1000.0], orders=[]),
], ids=["hand-made", "no orders", "equity to zero", "a NaN in the equity", "hourly, London", "never under",
        "under from the first bar to the end", "back at the peak at the last bar", "below zero and back",
        "an infinite equity"])
@pytest.mark.parametrize("risk_free", [0.0, 0.03])
def test_hand_made_runs_equal_the_pandas_definitions(result, risk_free):
    import numpy_stats
    import reference_stats

    same_stats(compute(result, risk_free), reference_stats.compute(result, risk_free))
    same_stats(compute(result, risk_free), numpy_stats.compute(result, risk_free))


def runs():
    """Runs of the bundled strategy on the bundled year and on generated bars (halts,
    gap fills, skips), and of a stop-and-reverse strategy (shorts, market orders, closes)."""
    from test_broker import Reverser
    from test_engine import generated_bars

    import strategies.steady_climb as steady_climb
    from runner.data import bundled_data, load
    from runner.engine import run

    year = load(bundled_data())
    yield "bundled, fx", run(year, steady_climb, session=sessions.FX, initial_cash=10_000.0,
                             commission_rate=0.00003, params={"quantity": 100_000})
    yield "bundled, utc", run(year, steady_climb, session=UTC_DAYS, initial_cash=10_000.0, commission_rate=0.0,
                              params={"quantity": 1000, "k": 0.05})
    for seed, cash in ((1, 500.0), (2, 10_000.0), (5, 0.0)):
        bars = generated_bars(seed, 2000, 0.0001)
        yield f"generated {seed}, cash {cash:g}", run(
            bars, steady_climb, session=sessions.parse("09:00/Asia/Tokyo"), initial_cash=cash,
            commission_rate=0.00003, params={"quantity": 100_000, "k": 0.1, "t": 0.002, "s": 0.002})
        yield f"reverser {seed}", run(bars, Reverser(), session=UTC_DAYS, initial_cash=100_000.0,
                                      commission_rate=0.00003, params={"quantity": 10_000})


def test_runs_equal_the_pandas_definitions():
    import numpy_stats
    import reference_stats

    seen = set()
    for name, result in runs():
        # The run's session days, kept for the statistics, are the session's.
        assert np.array_equal(result.days, result.session.day_of(result.bars.start)), name
        for risk_free in (0.0, 0.02):
            same_stats(compute(result, risk_free), reference_stats.compute(result, risk_free))
            same_stats(compute(result, risk_free), numpy_stats.compute(result, risk_free))
        stats = compute(result)
        seen |= {key for key in ("end_of_data_exits", "stop_exits", "target_exits", "skips", "expiries")
                 if stats[key]}
        seen |= {"halted"} if result.halted_at is not None else set()
        seen |= {"short"} if (result.orders["direction"] == "SELL").any() else set()
    # The runs reach every kind of record the statistics count.
    assert seen == {"end_of_data_exits", "stop_exits", "target_exits", "skips", "expiries", "halted", "short"}


def test_from_arrays_takes_plain_columns():
    """A sweep's worker gives the orders as a mapping of lists: the same statistics."""
    from runner import stats

    result = fake_result()
    columns = {name: result.orders[name].tolist() for name in stats.ORDER_COLUMNS}
    bars = result.bars
    got = stats.from_arrays(columns, equity=list(result.equity), start=bars.start, end=bars.end,
                            day=result.session.day_of(bars.start), initial_cash=INITIAL,
                            final_equity=result.final_equity, first_ask_open=bars.ask_open[0],
                            last_bid_close=bars.bid_close[-1], risk_free=0.01)
    same_stats(got, compute(result, 0.01))
    with pytest.raises(ValueError, match="above -1"):
        stats.from_arrays(columns, equity=result.equity, start=bars.start, end=bars.end, day=bars.start,
                          initial_cash=INITIAL, final_equity=1.0, first_ask_open=1.0, last_bid_close=1.0,
                          risk_free=-1.0)


# ---------------------------------------------------------------- hand-worked from the guide's definitions
#
# Small runs over exactly one year (365.25 days from the first bar's start to the last
# bar's end) with power-of-two money, worked by hand from docs/guides/statistics.md in
# exact fractions: a definition that the code and the pandas reference share, wrongly,
# fails here. A figure that double precision holds exactly (a binary fraction) must come
# out to the bit; the others (a square root, a third) to 1e-12.

F = Fraction
YEAR = 365.25 * DAY
QUARTER = YEAR / 4  # 91.3125 days: four bars a year, each its own UTC day


def hand_run(equity, orders=(), *, initial=1024.0, per_session=1, ask_open0=1.0, bid_close_last=1.25):
    """A run of len(equity) bars, `per_session` to each of the year's four quarters (its
    UTC day): the first bar of a quarter starts it, each next one an hour later, the last
    one lasting to the quarter's end."""
    start, end = [], []
    for q in range(4):
        for i in range(per_session):
            start.append(T0 + q * QUARTER + i * 3600.0)
            end.append(T0 + (q + 1) * QUARTER if i == per_session - 1 else start[-1] + 3600.0)
    assert len(start) == len(equity)
    n = len(start)
    bars = types.SimpleNamespace(start=np.array(start), end=np.array(end), ask_open=np.full(n, ask_open0),
                                 bid_close=np.full(n, bid_close_last))
    frame = pd.DataFrame([dict(zip(COLUMNS, row)) for row in orders] or None, columns=COLUMNS).astype(
        {"id": "int64", "quantity": "int64", "fill_index": "int64", "exit_index": "int64"})
    return types.SimpleNamespace(bars=bars, equity=np.array(equity, dtype=np.float64), orders=frame,
                                 initial_cash=initial, final_equity=equity[-1], halted_at=None, session=UTC_DAYS)


def trade(i, status, fill_day=NaN, fill_price=NaN, exit_day=NaN, exit_price=NaN, reason=None, gross=NaN,
          quantity=8, commission=0.0):
    """An order row; `gross` is the engine's price result (exit - fill for a long, fill -
    exit for a short), times in days from T0."""
    filled = fill_day == fill_day
    closed = status == "closed"
    return [i, T0, 1.0, 0.0, 0.0, quantity, status, 0 if filled else -1, T0 + fill_day * DAY, fill_price,
            0 if closed else -1, T0 + exit_day * DAY, exit_price, reason, NaN, commission if filled else 0.0,
            gross if closed else NaN, gross * quantity - commission if closed else NaN]


HAND_ORDERS = [
    trade(1, "closed", 1, 1.0, 3, 1.25, "target", 0.25, 8, 0.25),         # long: +2 - 0.25 = 1.75 on 8
    trade(2, "closed", 100, 1.5, 101.5, 1.75, "stop", -0.25, 8, 0.5),     # short, up 0.25: -2 - 0.5 = -2.5 on 12
    trade(3, "closed", 200, 2.0, 204, 2.5, "close", 0.5, 4, 0.125),       # long, closed: +2 - 0.125 = 1.875 on 8
    trade(4, "closed", 300, 1.0, 365.25, 0.75, "end of data", 0.25, 16, 0.5),  # short, down: +4 - 0.5 = 3.5 on 16
    trade(5, "expired"), trade(6, "skipped"), trade(7, "cancelled"), trade(8, "cancelled"), trade(9, "refused"),
]
# Quarterly equity: returns 1/4, -1/10, 1/3, -1/2; peaks 1280 (fallen to 1152) and 1536 (to 768).
A = [1280.0, 1152.0, 1536.0, 768.0]
RA = [F(1, 4), F(-1, 10), F(1, 3), F(-1, 2)]
# Two bars a quarter: the session closes 1152, 1536, 768, 1024 (returns 1/8, 1/3, -1/2, 1/3)
# and eight per-bar returns.
B = [1280.0, 1152.0, 1152.0, 1536.0, 1536.0, 768.0, 768.0, 1024.0]
RB = [F(1, 8), F(1, 3), F(-1, 2), F(1, 3)]
RB_BARS = [F(1, 4), F(-1, 10), F(0), F(1, 3), F(0), F(-1, 2), F(0), F(1, 3)]
# Halted at the second quarter: returns -1/2 and -1, then none from a zero equity; the data
# still has four sessions (and four bars) a year.
C = [512.0, 0.0, 0.0, 0.0]
RC = [F(-1, 2), F(-1)]
# A rate whose quarterly equivalent is 1/16: (17/16)^4 - 1.
RATE = F(17, 16) ** 4 - 1


def sd(r):
    """The standard deviation (n - 1), from the exact variance."""
    m = sum(r) / len(r)
    return math.sqrt(sum((x - m) ** 2 for x in r) / (len(r) - 1))


def sharpe(r, per_year, rf=F(0)):
    return float(sum(x - rf for x in r) / len(r)) / sd(r) * math.sqrt(per_year)


def sortino(r, per_year, rf=F(0)):
    downside = math.sqrt(sum(min(x - rf, F(0)) ** 2 for x in r) / len(r))
    return float(sum(x - rf for x in r) / len(r)) / downside * math.sqrt(per_year)


def pct(*net_and_cost):
    return [F(net) / F(cost) * 100 for net, cost in net_and_cost]


TRADE_PCT = pct((F(7, 4), 8), (F(-5, 2), 12), (F(15, 8), 8), (F(7, 2), 16))

HAND_WORKED = [
    # (key, run, risk-free rate, the figure by the guide's definition)
    ("orders", "orders", 0, 9),
    ("fills", "orders", 0, 4),
    ("expiries", "orders", 0, 1),
    ("skips", "orders", 0, 1),
    ("cancels", "orders", 0, 2),
    ("refusals", "orders", 0, 1),
    ("closed", "orders", 0, 4),
    ("wins", "orders", 0, 3),
    ("losses", "orders", 0, 1),
    ("win_rate", "orders", 0, F(3, 4)),
    ("win_rate_pct", "orders", 0, 75),
    ("stop_exits", "orders", 0, 1),
    ("target_exits", "orders", 0, 1),
    ("close_exits", "orders", 0, 1),
    ("margin_call_exits", "orders", 0, 0),
    ("swaps", "orders", 0, 0),   # a table without a swap column: none charged
    ("end_of_data_exits", "orders", 0, 1),
    # The price result of a short is fill - exit: -0.25 for the stop, +0.25 at the end.
    ("gross_price", "orders", 0, F(1, 4) - F(1, 4) + F(1, 2) + F(1, 4)),
    ("net_price", "orders", 0, F(7, 4) / 8 - F(5, 2) / 8 + F(15, 8) / 4 + F(7, 2) / 16),
    ("gross_money", "orders", 0, 2 - 2 + 2 + 4),
    ("commission", "orders", 0, F(1, 4) + F(1, 2) + F(1, 8) + F(1, 2)),
    ("net_money", "orders", 0, F(7, 4) - F(5, 2) + F(15, 8) + F(7, 2)),
    ("profit_factor", "orders", 0, (F(7, 4) + F(15, 8) + F(7, 2)) / F(5, 2)),
    ("expectancy", "orders", 0, (F(7, 4) - F(5, 2) + F(15, 8) + F(7, 2)) / 4),
    ("avg_trade_pct", "orders", 0, sum(TRADE_PCT) / 4),
    ("best_trade_pct", "orders", 0, max(TRADE_PCT)),
    ("worst_trade_pct", "orders", 0, min(TRADE_PCT)),
    ("avg_trade_days", "orders", 0, F(2 + F(3, 2) + 4 + F(261, 4), 4)),
    # Open 2 + 1.5 + 4 days and, to the end of the data, 65.25: of 365.25 days.
    ("exposure_pct", "orders", 0, (2 + F(3, 2) + 4 + F(261, 4)) / F(1461, 4) * 100),
    ("initial_cash", "A", 0, 1024),
    ("final_equity", "A", 0, 768),
    ("return_pct", "A", 0, F(768 - 1024, 1024) * 100),
    ("buy_and_hold_return_pct", "A", 0, (F(5, 4) / 1 - 1) * 100),   # the last bid close over the first ask open
    ("cagr_pct", "A", 0, (F(768, 1024) - 1) * 100),           # one year: the return itself
    ("max_drawdown", "A", 0, 1536 - 768),
    ("max_drawdown_pct", "A", 0, F(768, 1536) * 100),
    ("calmar", "A", 0, F(-25) / 50),
    # Under the peak of 1280 (the first quarter's) until the third quarter, two quarters.
    ("max_drawdown_days", "A", 0, F(1461, 8)),
    ("sessions_per_year", "A", 0, 4),
    ("volatility_pct", "A", 0, sd(RA) * 2 * 100),
    ("sharpe", "A", 0, sharpe(RA, 4)),
    ("sortino", "A", 0, sortino(RA, 4)),
    ("sharpe", "A", RATE, sharpe(RA, 4, F(1, 16))),
    ("sortino", "A", RATE, sortino(RA, 4, F(1, 16))),
    ("volatility_per_bar_pct", "A", 0, sd(RA) * 2 * 100),     # one bar a session: the same
    ("sessions_per_year", "B", 0, 4),
    ("volatility_pct", "B", 0, sd(RB) * 2 * 100),
    ("sharpe", "B", 0, sharpe(RB, 4)),
    ("sortino", "B", 0, sortino(RB, 4)),
    ("volatility_per_bar_pct", "B", 0, sd(RB_BARS) * math.sqrt(8) * 100),
    ("sharpe_per_bar", "B", 0, sharpe(RB_BARS, 8)),
    ("sortino_per_bar", "B", 0, sortino(RB_BARS, 8)),
    ("sharpe_per_bar", "B", RATE, sharpe(RB_BARS, 8, F(17, 16) ** F(1, 2) - 1)),
    # 1280 at the first bar, back (at 1536) at the fourth; 1536 again at the fifth, never
    # back after it: a quarter and an hour each.
    ("max_drawdown_days", "B", 0, F(1461, 16) + F(1, 24)),
    # After the halt: annualised by the four sessions the data has, not the two returns.
    ("sessions_per_year", "C", 0, 4),
    ("volatility_pct", "C", 0, sd(RC) * 2 * 100),
    ("sharpe", "C", 0, sharpe(RC, 4)),
    ("sortino", "C", 0, sortino(RC, 4)),
    ("volatility_per_bar_pct", "C", 0, sd(RC) * 2 * 100),
    ("sharpe_per_bar", "C", 0, sharpe(RC, 4)),
    ("sortino_per_bar", "C", 0, sortino(RC, 4)),
    ("cagr_pct", "C", 0, -100),
    ("return_pct", "C", 0, -100),
    ("max_drawdown_pct", "C", 0, 100),
    ("calmar", "C", 0, -1),
    ("max_drawdown_days", "C", 0, F(1461, 4) * 3 / 4),        # from the initial cash to the last bar
    ("lowest_equity", "A", 0, 768),
    ("lowest_equity", "C", 0, 0),
]

HAND_RUNS = {"orders": lambda: hand_run(A, HAND_ORDERS), "A": lambda: hand_run(A),
             "B": lambda: hand_run(B, per_session=2), "C": lambda: hand_run(C)}


def test_the_hand_worked_table_covers_every_statistic():
    assert {key for key, *_ in HAND_WORKED} == set(KEYS)


@pytest.mark.parametrize(("key", "run", "rate", "expected"), HAND_WORKED,
                         ids=[f"{k}-{r}" + ("-rate" if rate else "") for k, r, rate, _ in HAND_WORKED])
def test_each_statistic_is_its_hand_worked_definition(key, run, rate, expected):
    import reference_stats

    result = HAND_RUNS[run]()
    import numpy_stats

    for stats in (compute(result, float(rate)), reference_stats.compute(result, float(rate)),
                  numpy_stats.compute(result, float(rate))):
        got = stats[key]
        if isinstance(expected, (int, Fraction)) and F(expected).denominator & (F(expected).denominator - 1) == 0:
            assert got == expected, (key, got, float(expected))   # a binary fraction: to the bit
        else:
            assert got == pytest.approx(float(expected), rel=1e-12, abs=1e-12), key


# ---------------------------------------------------------------- the compiled pass against the NumPy one
#
# runner.stats computes every figure in compiled code (runner._stats); numpy_stats is the
# module as it was over NumPy arrays. Generated runs, the awkward ones included (no bar,
# one bar, no trade, a halt at zero, NaN and infinite equity, money that overflows), give
# the same figures to the bit or the same error.

MONEY = st.one_of(st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e308, -1e308, math.inf, -math.inf, NaN]),
                  st.floats(-1e6, 1e6, allow_nan=False), st.floats(allow_nan=True, allow_infinity=True))
EQUITY_VALUE = st.one_of(st.sampled_from([0.0, 1000.0, 1024.0, -8.0, 1e300, math.inf, NaN]),
                         st.floats(-10.0, 5000.0), st.floats(allow_nan=True, allow_infinity=True))
STATUSES = ["closed", "expired", "skipped", "cancelled", "refused", "open", "working"]
REASONS = [None, "stop", "target", "end of data", "close"]


@st.composite
def generated_runs(draw):
    n = draw(st.integers(0, 40))
    steps = draw(st.lists(st.sampled_from([60.0, 3600.0, DAY, DAY, 7 * DAY, 0.0]), min_size=n, max_size=n))
    start = T0 + np.cumsum([0.0] + steps[:-1]) if n else np.zeros(0)
    equity = draw(st.lists(EQUITY_VALUE, min_size=n, max_size=n))
    orders = []
    for i in range(draw(st.integers(0, 8))):
        status = draw(st.sampled_from(STATUSES))
        filled = status in ("closed", "open") or draw(st.booleans())
        fill_time = draw(st.one_of(st.sampled_from(list(start) or [T0]), st.floats(T0 - DAY, T0 + 9 * DAY)))
        exit_time = draw(st.one_of(st.just(NaN), st.floats(T0 - DAY, T0 + 9 * DAY)))
        orders.append([i + 1, T0, 1.0, 0.0, 0.0, draw(st.integers(1, 10_000)), status, 0 if filled else -1,
                       fill_time if filled else NaN, draw(MONEY), 0, exit_time, NaN, draw(st.sampled_from(REASONS)),
                       NaN, draw(MONEY), draw(MONEY), draw(MONEY)])
    result = fake_result(equity=equity, orders=orders, start=start, session=draw(st.sampled_from(
        [UTC_DAYS, sessions.FX, sessions.parse("18:30/Europe/London")])), bar=draw(st.sampled_from([60.0, DAY])))
    result.initial_cash = draw(st.sampled_from([INITIAL, 0.0, -5.0, 1e-300]))
    result.final_equity = equity[-1] if n else result.initial_cash
    # Now and then a zero ask (buy and hold divides by it: ZeroDivisionError).
    result.bars.ask_open = result.bars.ask_open * draw(st.sampled_from([1.0] * 7 + [0.0]))
    return result, draw(st.sampled_from([0.0, 0.02, -0.5, 1.0]))


def outcome(fn, *args):
    """What fn(*args) gives: its figures, or its error's type and message."""
    try:
        return fn(*args)
    except (ArithmeticError, ValueError) as exc:
        return type(exc), str(exc)


@settings(max_examples=examples(400), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@example((fake_result(equity=[], orders=[]), 0.0))                                     # no bar
@example((fake_result(equity=[1016.0], orders=[]), 0.02))                              # one bar
@example((fake_result(equity=[1016.0], orders=ORDERS[:1]), 0.0))                       # one bar, a trade
@example((fake_result(equity=EQUITY, orders=[order(2, "expired")]), 0.0))            # no trade
@example((fake_result(equity=[900.0, 400.0, 0.0, 0.0, 0.0], orders=ORDERS[:2]), 0.02))  # halted at zero
@given(generated_runs())
def test_the_compiled_pass_equals_the_numpy_one(run_and_rate):
    import warnings

    import numpy_stats

    result, rate = run_and_rate
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's, on NaN and infinite money
        expected = outcome(numpy_stats.compute, result, rate)
    got = outcome(compute, result, rate)
    if isinstance(expected, tuple):
        assert got == expected
    else:
        # Every figure to the bit, but the sign of a NaN or a zero, which NumPy's vector
        # loops leave to the order they take the items in.
        same_stats({k: abs(v) if v != v or v == 0 else v for k, v in got.items()},
                   {k: abs(v) if v != v or v == 0 else v for k, v in expected.items()})


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 127, 128, 129, 1000, 8193,
                               pytest.param(100_003, marks=pytest.mark.suites("plain", reason="a long series"))])
def test_the_sums_are_numpys_pairwise_ones(n):
    # The means behind the ratios and the trade figures, at the sizes where NumPy's
    # blocks change: a curve of n bars whose returns are all there is to the volatility.
    rng = np.random.default_rng(n)
    equity = 1000.0 * np.cumprod(1.0 + rng.normal(0.0, 0.0001, n))
    start = T0 + 60.0 * np.arange(n)
    import numpy_stats

    result = fake_result(equity=list(equity), orders=[], start=start, bar=60.0)
    same_stats(compute(result, 0.02), numpy_stats.compute(result, 0.02))
