"""The run's statistics as pandas computed them: the reference runner.stats is checked against.

runner.stats computes them over NumPy arrays; this is the earlier definition over the
orders DataFrame and pandas Series, kept as it was (risk-free rate checks and the
report's key lists left out) but for two mends made to both since: the annualisation by
the bars and sessions the data has, and the counts of cancelled and refused orders and of
closes. Every figure of the two is compared to the bit; test_stats.py's hand-worked table
checks both against the definitions.
"""

import math

import numpy as np
import pandas as pd


YEAR_SECONDS = 365.25 * 86400.0
DAY_SECONDS = 86400.0
NAN = float("nan")


def _growth(base, exponent):
    """base ** exponent; infinite where that is beyond a float (a short run's large gain)."""
    try:
        return base ** exponent
    except OverflowError:
        return math.inf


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


def _max_drawdown_days(times, values):
    """The longest time, in days, from a peak of the curve to the first point back at
    that level (to the last point if the curve never gets back)."""
    curve = pd.Series(values)
    under = (curve < curve.cummax()).to_numpy()
    if not under.any():
        return 0.0
    # The time the running peak was last reached, for every point.
    peak_time = pd.Series(np.where(under, np.nan, times)).ffill().to_numpy()
    spans = times[under] - peak_time[under]  # elapsed so far, inside each spell
    recovered = np.flatnonzero(~under[1:] & under[:-1]) + 1  # first point back at the peak
    spans = np.concatenate([spans, times[recovered] - peak_time[recovered - 1]])
    return float(spans.max()) / DAY_SECONDS


def _returns(values):
    """Simple return of each point over the previous one; NaN where the previous is not positive."""
    base = values[:-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.where(base > 0, values[1:] / base - 1.0, np.nan)
    return pd.Series(r).dropna()


def session_closes(result):
    """(times, values): the initial cash at the first bar's start, then the equity at the
    close of each session period (its last bar), labelled with that bar's end."""
    bars = result.bars
    start = np.asarray(bars.start, dtype=np.float64)
    if not len(start):
        return start, np.zeros(0)
    day = np.asarray(result.session.day_of(start))
    last = np.flatnonzero(np.concatenate((day[1:] != day[:-1], [True])))
    equity = np.asarray(result.equity, dtype=np.float64)
    times = np.concatenate([start[:1], np.asarray(bars.end, dtype=np.float64)[last]])
    return times, np.concatenate([[float(result.initial_cash)], equity[last]])


def _ratios(returns, per_year, risk_free):
    """(volatility %, Sharpe, Sortino) of `returns` taken `per_year` times a year."""
    if not per_year > 0 or not len(returns):
        return NAN, NAN, NAN
    rf = (1.0 + risk_free) ** (1.0 / per_year) - 1.0
    excess = returns - rf
    annual = math.sqrt(per_year)
    std = returns.std(ddof=1) if len(returns) > 1 else NAN
    downside = math.sqrt(float((excess.clip(upper=0.0) ** 2).mean()))
    sharpe = _ratio(float(excess.mean()), std) * annual if len(returns) > 1 else NAN
    return std * annual * 100.0, sharpe, _ratio(float(excess.mean()), downside) * annual


def _exposure(orders, first, last):
    """Share of the time from `first` to `last` (epoch seconds) during which a position
    was open, from its fill to its exit, in %. A position still open when the data ends
    (an end-of-data exit) counts to the end."""
    filled = orders[orders["fill_index"] >= 0]
    span = last - first
    if not span > 0 or filled.empty:
        return 0.0
    begin = filled["fill_time"].to_numpy(np.float64)
    end = filled["exit_time"].to_numpy(np.float64)
    end = np.where(np.isnan(end) | (filled["exit_reason"] == "end of data").to_numpy(), last, end)
    order = np.argsort(begin, kind="stable")
    begin, end = begin[order], end[order]
    # Each position adds the part of it that lies after every earlier one's end.
    reach = np.maximum.accumulate(np.concatenate([[first], end]))[:-1]
    return float(np.clip(end - np.maximum(begin, reach), 0.0, None).sum() / span * 100.0)


def _profit_factor(gains, pains):
    won, lost = math.fsum(gains), -math.fsum(pains)
    if lost:
        return won / lost
    return math.inf if won > 0 else NAN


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
    # In the instrument's units: one unit of quantity stands for the lot.
    quantity = closed["quantity"].to_numpy(np.float64) * float(getattr(result, "lot", 1.0))
    wins = int(np.count_nonzero(net > 0))
    reasons = closed["exit_reason"]

    times, values = equity_curve(result)
    fall, fraction = drawdown(values)

    start = np.asarray(bars.start, dtype=np.float64)
    first, last = (float(start[0]), float(bars.end[-1])) if len(start) else (NAN, NAN)
    years = (last - first) / YEAR_SECONDS if len(start) else 0.0
    bar_returns = _returns(values)
    # Annualised by the bars and the sessions the data has (not by the returns that exist).
    volatility_bar, sharpe_bar, sortino_bar = _ratios(bar_returns, _ratio(len(start), years), risk_free)
    closes = session_closes(result)[1]
    daily = _returns(closes)
    sessions = _ratio(len(closes) - 1, years) if len(start) else NAN
    volatility, sharpe, sortino = _ratios(daily, sessions, risk_free)

    if initial > 0 and years > 0:
        cagr = (_growth(final / initial, 1.0 / years) - 1.0) * 100.0 if final > 0 else -100.0
    else:
        cagr = NAN
    max_dd_pct = float(fraction.max()) * 100.0

    trade_pct = net / (closed["fill_price"].to_numpy(np.float64) * quantity) * 100.0
    held = (closed["exit_time"] - closed["fill_time"]).to_numpy(np.float64) / DAY_SECONDS
    win_rate = _ratio(wins, len(closed))
    # Buy and hold pays the spread: bought at the first ask open, sold at the last bid close.
    hold = float(bars.bid_close[-1]) / float(bars.ask_open[0]) - 1.0 if len(start) else NAN

    stats = {
        "orders": len(orders),
        "fills": int(np.count_nonzero(orders["fill_index"].to_numpy() >= 0)),
        "expiries": int(np.count_nonzero(orders["status"] == "expired")),
        "skips": int(np.count_nonzero(orders["status"] == "skipped")),
        "closed": len(closed),
        "wins": wins,
        "losses": len(closed) - wins,
        "win_rate": win_rate,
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
        "buy_and_hold_return_pct": hold * 100.0,
        "cagr_pct": cagr,
        "volatility_pct": volatility,
        "sharpe": sharpe,
        "sortino": sortino,
        "calmar": _ratio(cagr, max_dd_pct),
        "sessions_per_year": sessions,
        "volatility_per_bar_pct": volatility_bar,
        "sharpe_per_bar": sharpe_bar,
        "sortino_per_bar": sortino_bar,
        "exposure_pct": _exposure(orders, first, last),
        "win_rate_pct": win_rate * 100.0,
        "profit_factor": _profit_factor(net[net > 0], net[net < 0]),
        "expectancy": _ratio(math.fsum(net), len(net)),
        "avg_trade_pct": float(trade_pct.mean()) if len(net) else NAN,
        "best_trade_pct": float(trade_pct.max()) if len(net) else NAN,
        "worst_trade_pct": float(trade_pct.min()) if len(net) else NAN,
        "max_drawdown_days": _max_drawdown_days(times, values),
        "avg_trade_days": float(held.mean()) if len(net) else NAN,
        "cancels": int(np.count_nonzero(orders["status"] == "cancelled")),
        "refusals": int(np.count_nonzero(orders["status"] == "refused")),
        "close_exits": int(np.count_nonzero(reasons == "close")),
        "margin_call_exits": int(np.count_nonzero(reasons == "margin call")),
        # The financing of the closed trades; a table without the column had none.
        "swaps": math.fsum(closed["swap"]) if "swap" in closed else 0.0,
        # The lowest point of the curve (the initial cash included), NaNs left out.
        "lowest_equity": float(pd.Series(values).min()),
    }
    return stats
