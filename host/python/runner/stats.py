"""The statistics of a run, computed over the engine's arrays.

`compute(result)` takes an EngineResult (runner.engine): the equity at each bar's
close, the orders table, the bars' timestamps and the session rule. `from_arrays` is
the same over plain arrays (the orders as a mapping of column name to array), for a
caller that has no EngineResult, a sweep's workers for one; neither needs pandas. The equity curve
starts with the initial cash, before the first bar; each point is labelled with its
bar's start time. Sharpe, Sortino and the volatility come from the daily returns of the
equity at each session's close (the last bar of each period of the session rule),
annualised by the sessions a year the data has; the same figures from the per-bar
returns are kept under their own names (``*_per_bar``). Money totals are correctly
rounded sums (math.fsum), so they do not depend on the order of summation or the
platform. Every value is a number (durations in days), so a Series of them rounds and
adds up. A statistic whose denominator is zero, or that needs data the run does not
have, is NaN (null in the JSON report); the profit factor of a run with winning trades
and no losing one is infinity (null in the JSON). docs/guides/statistics.md defines each statistic.
"""

from collections.abc import Mapping

import numpy as np

from runner import _stats

__all__ = ["compute", "from_arrays", "order_columns", "ORDER_COLUMNS", "equity_curve", "drawdown", "session_closes", "check_risk_free", "YEAR_SECONDS", "KEYS",
           "COUNTS", "RISK_FREE_RANGE"]

YEAR_SECONDS = 365.25 * 86400.0
DAY_SECONDS = 86400.0
# The annual risk-free rates taken: above -100 % (a rate at -100 % or below has no
# per-session equivalent), at most 100 %.
RISK_FREE_RANGE = (-1.0, 1.0)

# Every key of compute(), in the order of the report.
KEYS = (
    "orders", "fills", "expiries", "skips", "closed", "wins", "losses", "win_rate",
    "stop_exits", "target_exits", "end_of_data_exits",
    "gross_price", "net_price", "gross_money", "commission", "net_money",
    "max_drawdown", "max_drawdown_pct", "initial_cash", "final_equity",
    "return_pct", "buy_and_hold_return_pct", "cagr_pct", "volatility_pct", "sharpe", "sortino", "calmar",
    "sessions_per_year", "volatility_per_bar_pct", "sharpe_per_bar", "sortino_per_bar",
    "exposure_pct", "win_rate_pct", "profit_factor", "expectancy", "avg_trade_pct", "best_trade_pct",
    "worst_trade_pct", "max_drawdown_days", "avg_trade_days", "cancels", "refusals", "close_exits",
    "margin_call_exits", "swaps", "lowest_equity",
)
# The keys that count something (whole numbers, ints in the report).
COUNTS = ("orders", "fills", "expiries", "skips", "closed", "wins", "losses", "stop_exits", "target_exits",
          "end_of_data_exits", "cancels", "refusals", "close_exits", "margin_call_exits")

# The orders' columns the statistics read.
ORDER_COLUMNS = ("status", "quantity", "fill_index", "fill_time", "fill_price", "exit_time", "exit_reason",
                 "commission", "gross_price", "net_money")

NAN = float("nan")


def equity_curve(result):
    """(times, values): the initial cash at the first bar's start, then the equity of each bar."""
    start = np.asarray(result.bars.start, dtype=np.float64)
    times = np.concatenate([start[:1], start])
    values = np.concatenate([[float(result.initial_cash)], np.asarray(result.equity, dtype=np.float64)])
    return times, values


def _running_peak(values):
    """The running maximum of `values`, NaN where a value is NaN (the peak goes on past it)."""
    peak = np.fmax.accumulate(values)
    peak[np.isnan(values)] = NAN
    return peak


def drawdown(values):
    """(fall, fraction) at each point: the fall below the running peak, and that fall over the peak."""
    values = np.asarray(values, dtype=np.float64)
    peak = _running_peak(values)
    fall = peak - values
    with np.errstate(divide="ignore", invalid="ignore"):
        fraction = fall / np.where(peak > 0, peak, NAN)
    return fall, np.where(np.isnan(fraction), 0.0, fraction)


def session_closes(result):
    """(times, values): the initial cash at the first bar's start, then the equity at the
    close of each session period (its last bar), labelled with that bar's end."""
    bars = result.bars
    start = np.asarray(bars.start, dtype=np.float64)
    if not len(start):
        return start, np.zeros(0)
    return _session_closes(start, np.asarray(bars.end, dtype=np.float64), _days(result, start),
                           np.asarray(result.equity, dtype=np.float64), float(result.initial_cash))


def _session_closes(start, end, day, equity, initial):
    day = np.asarray(day)
    last = np.flatnonzero(np.concatenate((day[1:] != day[:-1], [True])))
    return np.concatenate([start[:1], end[last]]), np.concatenate([[initial], equity[last]])


def check_risk_free(value, name="risk_free"):
    """`value` as a float within RISK_FREE_RANGE; ValueError (saying the range) otherwise."""
    low, high = RISK_FREE_RANGE
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    value = float(value)
    if not low < value <= high:
        raise ValueError(f"{name} {value!r} is out of range: the annual risk-free rate must lie above "
                         f"{low:g} (-100 %) and at most {high:g} (100 %); 0.02 is 2 %")
    return value


def order_columns(orders):
    """The columns of an orders table the statistics read, as NumPy arrays: from a pandas
    DataFrame or from a mapping of column name to sequence."""
    if isinstance(orders, Mapping):
        return {name: np.asarray(orders[name]) for name in ORDER_COLUMNS}
    return {name: orders[name].to_numpy() for name in ORDER_COLUMNS}


def compute(result, risk_free=0.0):
    """Every statistic of `result` (an EngineResult), keyed as KEYS.

    `risk_free`: the annual rate (0.02 for 2 %) for Sharpe and Sortino.
    """
    bars = result.bars
    start = np.asarray(bars.start, dtype=np.float64)
    n = len(start)
    # An EngineResult gives its orders' columns without making its DataFrame.
    columns = getattr(result, "columns", None)
    return from_arrays(
        order_columns(result.orders if columns is None else columns("orders")),
        equity=result.equity, start=start, end=bars.end, day=_days(result, start) if n else (),
        initial_cash=result.initial_cash, final_equity=result.final_equity,
        first_ask_open=bars.ask_open[0] if n else NAN, last_bid_close=bars.bid_close[-1] if n else NAN,
        risk_free=risk_free, lot=getattr(result, "lot", 1.0),
        swap=(result.orders if columns is None else columns("orders")).get("swap"))


def _days(result, start):
    """The session day of each bar: an EngineResult has them from its run."""
    days = getattr(result, "days", None)
    return result.session.day_of(start) if days is None else days


def _day_codes(day):
    """`day` as int64 values equal where the periods are: as they are for integer days,
    else each period's count of changes from the first bar."""
    day = np.asarray(day)
    if day.dtype.kind in "iub":
        return day.astype(np.int64, copy=False)
    if not len(day):
        return np.zeros(0, dtype=np.int64)
    return np.concatenate(([0], np.cumsum(day[1:] != day[:-1])))


def from_arrays(orders, *, equity, start, end, day, initial_cash, final_equity, first_ask_open, last_bid_close,
                risk_free=0.0, lot=1.0, swap=None):
    """Every statistic of a run, keyed as KEYS, from its arrays: `orders` maps each of
    ORDER_COLUMNS to an array (one element per order; status and exit_reason as
    strings), `equity` is the equity at each bar's close, `start`/`end` the bars'
    times (epoch seconds), `day` each bar's session period (any values, equal within a
    period); buy and hold buys at `first_ask_open` and sells at `last_bid_close`. `lot`:
    what one unit of quantity stands for (money is price x quantity x lot); `swap`: each
    order's financing (the orders' swap column; None: none).

    Computed in compiled code (runner._stats.summary) in three passes over the equity
    and one over the orders, each figure as docs/guides/statistics.md defines it."""
    risk_free = check_risk_free(risk_free)
    values = _stats.summary(*(orders[name] for name in ORDER_COLUMNS), equity, start, end, _day_codes(day),
                            float(initial_cash), float(final_equity), float(first_ask_open), float(last_bid_close),
                            risk_free, float(lot), () if swap is None else swap)
    return dict(zip(KEYS, values))
