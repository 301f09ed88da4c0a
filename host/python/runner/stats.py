"""The statistics of a run, computed over the engine's arrays.

`compute(result)` takes an EngineResult (runner.engine): the equity at each bar's
close, the orders table and the bars' timestamps. The equity curve starts with the
initial cash, before the first bar; each point is labelled with its bar's start time.
Money totals are correctly rounded sums (math.fsum), so they do not depend on the
order of summation or the platform. A statistic whose denominator is zero, or
that needs data the run does not have, is NaN (null in the JSON report; NaT for
the durations). The README defines each statistic.
"""

import math

import numpy as np
import pandas as pd

__all__ = ["compute", "equity_curve", "drawdown", "YEAR_SECONDS", "KEYS"]

YEAR_SECONDS = 365.25 * 86400.0

# Every key of compute(), in the order of the report.
KEYS = (
    "orders", "fills", "expiries", "skips", "closed", "wins", "losses", "win_rate",
    "stop_exits", "target_exits", "end_of_data_exits",
    "gross_price", "net_price", "gross_money", "commission", "net_money",
    "max_drawdown", "max_drawdown_pct", "initial_cash", "final_equity",
    "return_pct", "buy_and_hold_return_pct", "cagr_pct", "volatility_pct", "sharpe", "sortino", "calmar",
    "exposure_pct", "profit_factor", "expectancy", "avg_trade_pct", "best_trade_pct", "worst_trade_pct",
    "max_drawdown_duration", "avg_trade_duration",
)

NAN = float("nan")


def _ratio(num, den):
    return num / den if den else NAN


def equity_curve(result):
    """(times, values): the initial cash at the first bar's start, then the equity of each bar."""
    start = np.asarray(result.bars.start, dtype=np.float64)
    times = np.concatenate([start[:1], start])
    values = np.concatenate([[float(result.initial_cash)], np.asarray(result.equity, dtype=np.float64)])
    return times, values


def drawdown(values):
    """(fall, fraction) at each point: the fall below the running peak, and that fall over the peak."""
    curve = pd.Series(values, dtype=np.float64)
    peak = curve.cummax()
    fall = peak - curve
    fraction = (fall / peak.where(peak > 0)).fillna(0.0)
    return fall.to_numpy(), fraction.to_numpy()


def _max_drawdown_duration(times, values):
    """The longest time from a peak of the curve to the first point back at that level
    (to the last point if the curve never gets back)."""
    curve = pd.Series(values)
    under = (curve < curve.cummax()).to_numpy()
    if not under.any():
        return pd.Timedelta(0)
    # The time the running peak was last reached, for every point.
    peak_time = pd.Series(np.where(under, np.nan, times)).ffill().to_numpy()
    spans = times[under] - peak_time[under]  # elapsed so far, inside each spell
    recovered = np.flatnonzero(~under[1:] & under[:-1]) + 1  # first point back at the peak
    spans = np.concatenate([spans, times[recovered] - peak_time[recovered - 1]])
    return pd.Timedelta(seconds=float(spans.max()))


def _returns(values):
    """Simple return of each point over the previous one; NaN where the previous is not positive."""
    base = values[:-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.where(base > 0, values[1:] / base - 1.0, np.nan)
    return pd.Series(r).dropna()


def _exposure(orders, bars_count):
    """Share of bars during which a position was open (from its fill bar to its exit bar)."""
    filled = orders[orders["fill_index"] >= 0]
    if not bars_count or filled.empty:
        return 0.0
    exit_index = filled["exit_index"].where(filled["exit_index"] >= 0, bars_count - 1)
    marks = np.zeros(bars_count + 1, dtype=np.int64)
    np.add.at(marks, filled["fill_index"].to_numpy(np.int64), 1)
    np.add.at(marks, exit_index.to_numpy(np.int64) + 1, -1)
    return float(np.mean(np.cumsum(marks[:-1]) > 0) * 100.0)


def compute(result, risk_free=0.0):
    """Every statistic of `result` (an EngineResult), keyed as KEYS.

    `risk_free`: the annual risk-free rate (0.02 for 2 %) for Sharpe and Sortino.
    """
    orders = result.orders
    bars = result.bars
    initial = float(result.initial_cash)
    final = float(result.final_equity)
    closed = orders[orders["status"] == "closed"]
    net = closed["net_money"].to_numpy(np.float64)
    quantity = closed["quantity"].to_numpy(np.float64)
    wins = int(np.count_nonzero(net > 0))
    reasons = closed["exit_reason"]

    times, values = equity_curve(result)
    fall, fraction = drawdown(values)

    start = np.asarray(bars.start, dtype=np.float64)
    years = (float(bars.end[-1]) - float(start[0])) / YEAR_SECONDS if len(start) else 0.0
    returns = _returns(values)
    per_year = _ratio(len(returns), years)
    rf = (1.0 + risk_free) ** (1.0 / per_year) - 1.0 if per_year > 0 else NAN
    excess = returns - rf
    std = returns.std(ddof=1) if len(returns) > 1 else NAN
    downside = math.sqrt(float((excess.clip(upper=0.0) ** 2).mean())) if len(returns) else NAN
    annual = math.sqrt(per_year) if per_year > 0 else NAN

    if initial > 0 and years > 0:
        cagr = ((final / initial) ** (1.0 / years) - 1.0) * 100.0 if final > 0 else -100.0
    else:
        cagr = NAN
    max_dd_pct = float(fraction.max()) * 100.0

    trade_pct = net / (closed["fill_price"].to_numpy(np.float64) * quantity) * 100.0
    gains, pains = net[net > 0], net[net < 0]
    held = pd.to_timedelta(closed["exit_time"] - closed["fill_time"], unit="s")
    bid_open, bid_close = np.asarray(bars.bid_open), np.asarray(bars.bid_close)

    stats = {
        "orders": len(orders),
        "fills": int(np.count_nonzero(orders["fill_index"].to_numpy() >= 0)),
        "expiries": int(np.count_nonzero(orders["status"] == "expired")),
        "skips": int(np.count_nonzero(orders["status"] == "skipped")),
        "closed": len(closed),
        "wins": wins,
        "losses": len(closed) - wins,
        "win_rate": _ratio(wins, len(closed)),
        "stop_exits": int(np.count_nonzero(reasons == "stop")),
        "target_exits": int(np.count_nonzero(reasons == "target")),
        "end_of_data_exits": int(np.count_nonzero(reasons == "end of data")),
        "gross_price": math.fsum(closed["gross_price"]),
        "net_price": math.fsum(net / quantity),
        "gross_money": math.fsum(closed["gross_price"].to_numpy(np.float64) * quantity),
        "commission": math.fsum(closed["commission"]),
        "net_money": math.fsum(net),
        "max_drawdown": float(fall.max()),
        "max_drawdown_pct": max_dd_pct,
        "initial_cash": initial,
        "final_equity": final,
        "return_pct": _ratio(final - initial, initial) * 100.0,
        "buy_and_hold_return_pct": (float(bid_close[-1]) / float(bid_open[0]) - 1.0) * 100.0 if len(start) else NAN,
        "cagr_pct": cagr,
        "volatility_pct": std * annual * 100.0,
        "sharpe": _ratio(float(excess.mean()), std) * annual if len(returns) > 1 else NAN,
        "sortino": _ratio(float(excess.mean()), downside) * annual if len(returns) else NAN,
        "calmar": _ratio(cagr, max_dd_pct),
        "exposure_pct": _exposure(orders, len(start)),
        "profit_factor": _ratio(math.fsum(gains), -math.fsum(pains)),
        "expectancy": _ratio(math.fsum(net), len(net)),
        "avg_trade_pct": float(trade_pct.mean()) if len(net) else NAN,
        "best_trade_pct": float(trade_pct.max()) if len(net) else NAN,
        "worst_trade_pct": float(trade_pct.min()) if len(net) else NAN,
        "max_drawdown_duration": _max_drawdown_duration(times, values),
        "avg_trade_duration": held.mean() if len(net) else pd.NaT,
    }
    return stats
