"""runner.stats as it was over NumPy arrays, before its figures were computed in compiled
code: the compiled runner._stats.summary is checked against it, to the bit, on every
fixture and on generated runs (test_stats.py). The helpers the module still has (the
curve, the drawdown, the session closes, the checks) are its own."""

import math

import numpy as np

from runner.stats import (DAY_SECONDS, ORDER_COLUMNS, YEAR_SECONDS, _days, _running_peak, _session_closes,
                          check_risk_free, drawdown, order_columns)

NAN = float("nan")


def compute(result, risk_free=0.0):
    """Every statistic of `result`, as runner.stats.compute gave it over NumPy arrays."""
    bars = result.bars
    start = np.asarray(bars.start, dtype=np.float64)
    n = len(start)
    columns = getattr(result, "columns", None)
    return from_arrays(
        order_columns(result.orders if columns is None else columns("orders")),
        equity=result.equity, start=start, end=bars.end, day=_days(result, start) if n else (),
        initial_cash=result.initial_cash, final_equity=result.final_equity,
        first_ask_open=bars.ask_open[0] if n else NAN, last_bid_close=bars.bid_close[-1] if n else NAN,
        risk_free=risk_free, lot=getattr(result, "lot", 1.0),
        swap=(result.orders if columns is None else columns("orders")).get("swap"))


def _ratio(num, den):
    return num / den if den else NAN


def _max_drawdown_days(times, values):
    """The longest time, in days, from a peak of the curve to the first point back at
    that level (to the last point if the curve never gets back)."""
    with np.errstate(invalid="ignore"):
        under = values < _running_peak(values)
    if not under.any():
        return 0.0
    # The time the running peak was last reached, for every point (the first point is a peak).
    peak_time = times[np.maximum.accumulate(np.where(under, 0, np.arange(len(values))))]
    spans = times[under] - peak_time[under]  # elapsed so far, inside each spell
    recovered = np.flatnonzero(~under[1:] & under[:-1]) + 1  # first point back at the peak
    spans = np.concatenate([spans, times[recovered] - peak_time[recovered - 1]])
    return float(spans.max()) / DAY_SECONDS


def _returns(values):
    """Simple return of each point over the previous one, where the previous is positive."""
    base = values[:-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.where(base > 0, values[1:] / base - 1.0, np.nan)
    return r[~np.isnan(r)]


def _curve(start, values):
    """(largest fall, largest fall over its peak in %, longest drawdown in days, the
    per-point returns) of the equity curve `values` (the initial cash, then the equity
    of each bar starting at `start`): what drawdown(), _max_drawdown_days() and
    _returns() give, to the bit. A curve that starts above 0 with every fall a number
    (no NaN, no infinity in it) takes few passes over it and few arrays as long as it:
    a sweep makes one for each run."""
    peak = np.fmax.accumulate(values)
    fall = np.subtract(peak, values)
    max_fall = float(fall.max())
    if not (values[0] > 0 and max_fall == max_fall):  # the curve as it is: the definitions themselves
        times = np.concatenate([start[:1], start])
        fall, fraction = drawdown(values)
        return float(fall.max()), float(fraction.max()) * 100.0, _max_drawdown_days(times, values), _returns(values)
    # Every peak is above 0: the fall over its peak is a number at each point.
    max_pct = float(np.divide(fall, peak, out=fall).max()) * 100.0
    under = values < peak
    del fall, peak
    # The spells under the peak: values[s:e] for each (s, e) of edges, e the first point
    # back at the peak or the end of the curve. values[0] is a peak, so s >= 1, and the
    # point values[i] is labelled start[i - 1] (values[0] start[0]).
    edges = np.flatnonzero(under[1:] != under[:-1]) + 1
    if not len(edges):
        days = 0.0
    else:
        if len(edges) % 2:
            edges = np.append(edges, len(values))
        s, e = edges[0::2], edges[1::2]
        peak_time = start[np.maximum(s - 2, 0)]
        # The latest time inside each spell (start[s - 1:e - 1]; the last may run to the
        # end), and the time of the point back at the peak where there is one.
        bounds = np.column_stack((s - 1, e - 1)).ravel()
        inside = np.maximum.reduceat(start, bounds[:-1] if bounds[-1] == len(start) else bounds)[0::2]
        back = e < len(values)
        spans = np.concatenate([inside - peak_time, start[e[back] - 1] - peak_time[back]])
        days = float(spans.max()) / DAY_SECONDS
    if len(values) > 1 and values[:-1].min() > 0:
        returns = np.divide(values[1:], values[:-1])
        returns -= 1.0
    else:
        returns = _returns(values)
    return max_fall, max_pct, days, returns


def _ratios(returns, per_year, risk_free):
    """(volatility %, Sharpe, Sortino) of `returns` taken `per_year` times a year."""
    if not per_year > 0 or not len(returns):
        return NAN, NAN, NAN
    rf = (1.0 + risk_free) ** (1.0 / per_year) - 1.0
    excess = returns - rf if rf else returns  # x - 0.0 is x
    annual = math.sqrt(per_year)
    std = float(returns.std(ddof=1)) if len(returns) > 1 else NAN
    below = np.minimum(excess, 0.0)
    downside = math.sqrt(float(np.multiply(below, below, out=below).mean()))
    mean = float(excess.mean())
    sharpe = _ratio(mean, std) * annual if len(returns) > 1 else NAN
    return std * annual * 100.0, sharpe, _ratio(mean, downside) * annual


def _exposure(orders, first, last):
    """Share of the time from `first` to `last` (epoch seconds) during which a position
    was open, from its fill to its exit, in %. A position still open when the data ends
    (an end-of-data exit) counts to the end."""
    filled = orders["fill_index"] >= 0
    span = last - first
    if not span > 0 or not filled.any():
        return 0.0
    begin = orders["fill_time"][filled].astype(np.float64)
    end = orders["exit_time"][filled].astype(np.float64)
    end = np.where(np.isnan(end) | (orders["exit_reason"][filled] == "end of data"), last, end)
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


def from_arrays(orders, *, equity, start, end, day, initial_cash, final_equity, first_ask_open, last_bid_close,
                risk_free=0.0, lot=1.0, swap=None):
    """Every statistic of a run, keyed as KEYS, from its arrays: `orders` maps each of
    ORDER_COLUMNS to an array (one element per order; status and exit_reason as
    strings), `equity` is the equity at each bar's close, `start`/`end` the bars'
    times (epoch seconds), `day` each bar's session period (any values, equal within a
    period); buy and hold buys at `first_ask_open` and sells at `last_bid_close`. `lot`:
    what one unit of quantity stands for (money is price x quantity x lot); `swap`: each
    order's financing (the orders' swap column; None: none)."""
    risk_free = check_risk_free(risk_free)
    initial = float(initial_cash)
    final = float(final_equity)
    start = np.asarray(start, dtype=np.float64)
    end = np.asarray(end, dtype=np.float64)
    equity = np.asarray(equity, dtype=np.float64)
    status = np.asarray(orders["status"])
    reasons = np.asarray(orders["exit_reason"])
    is_closed = status == "closed"
    closed = {name: np.asarray(orders[name])[is_closed] for name in ORDER_COLUMNS}
    net = closed["net_money"].astype(np.float64)
    quantity = closed["quantity"].astype(np.float64) * float(lot)  # in the instrument's units
    gross = closed["gross_price"].astype(np.float64)
    wins = int(np.count_nonzero(net > 0))
    closed_reasons = closed["exit_reason"]
    n_closed = int(np.count_nonzero(is_closed))

    values = np.concatenate([[initial], equity])
    max_fall, max_dd_pct, max_dd_days, bar_returns = _curve(start, values)

    first, last = (float(start[0]), float(end[-1])) if len(start) else (NAN, NAN)
    years = (last - first) / YEAR_SECONDS if len(start) else 0.0
    # Annualised by the bars and the sessions the data has, whether or not a return
    # exists at each (none after the equity reached zero).
    volatility_bar, sharpe_bar, sortino_bar = _ratios(bar_returns, _ratio(len(start), years), risk_free)
    closes = _session_closes(start, end, day, equity, initial)[1] if len(start) else np.zeros(0)
    daily = _returns(closes)
    sessions = _ratio(len(closes) - 1, years) if len(start) else NAN
    volatility, sharpe, sortino = _ratios(daily, sessions, risk_free)

    if initial > 0 and years > 0:
        cagr = ((final / initial) ** (1.0 / years) - 1.0) * 100.0 if final > 0 else -100.0
    else:
        cagr = NAN

    trade_pct = net / (closed["fill_price"].astype(np.float64) * quantity) * 100.0
    held = (closed["exit_time"].astype(np.float64) - closed["fill_time"].astype(np.float64)) / DAY_SECONDS
    win_rate = _ratio(wins, n_closed)
    # Buy and hold pays the spread: bought at the first ask open, sold at the last bid close.
    hold = float(last_bid_close) / float(first_ask_open) - 1.0 if len(start) else NAN
    columns = {name: np.asarray(orders[name]) for name in ("fill_index", "fill_time", "exit_time")}
    columns["exit_reason"] = reasons

    swaps = np.zeros(0) if swap is None else np.asarray(swap, dtype=np.float64)[is_closed]
    stats = {
        "orders": len(status),
        "fills": int(np.count_nonzero(columns["fill_index"] >= 0)),
        "expiries": int(np.count_nonzero(status == "expired")),
        "skips": int(np.count_nonzero(status == "skipped")),
        "closed": n_closed,
        "wins": wins,
        "losses": n_closed - wins,
        "win_rate": win_rate,
        "stop_exits": int(np.count_nonzero(closed_reasons == "stop")),
        "target_exits": int(np.count_nonzero(closed_reasons == "target")),
        "end_of_data_exits": int(np.count_nonzero(closed_reasons == "end of data")),
        "gross_price": math.fsum(gross),
        "net_price": math.fsum(net / quantity),
        "gross_money": math.fsum(gross * quantity),
        "commission": math.fsum(closed["commission"].astype(np.float64)),
        "net_money": math.fsum(net),
        "max_drawdown": max_fall,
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
        "exposure_pct": _exposure(columns, first, last),
        "win_rate_pct": win_rate * 100.0,
        "profit_factor": _profit_factor(net[net > 0], net[net < 0]),
        "expectancy": _ratio(math.fsum(net), len(net)),
        "avg_trade_pct": float(trade_pct.mean()) if len(net) else NAN,
        "best_trade_pct": float(trade_pct.max()) if len(net) else NAN,
        "worst_trade_pct": float(trade_pct.min()) if len(net) else NAN,
        "max_drawdown_days": max_dd_days,
        "avg_trade_days": float(held.mean()) if len(net) else NAN,
        "cancels": int(np.count_nonzero(status == "cancelled")),
        "refusals": int(np.count_nonzero(status == "refused")),
        "close_exits": int(np.count_nonzero(closed_reasons == "close")),
        "margin_call_exits": int(np.count_nonzero(closed_reasons == "margin call")),
        "swaps": math.fsum(swaps),
        "lowest_equity": float(np.nanmin(values)) if not np.isnan(values).all() else NAN,
    }
    return stats
