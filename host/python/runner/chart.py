"""The backtest chart, drawn with matplotlib without a display (PNG, SVG or PDF).

Panels on one time axis, top to bottom: the period bid bars (close line, high-low
band) with each trade's entry (a long's marker pointing up, a short's down), exit,
stop-loss and target (the two levels drawn from fill to exit); the equity beside buy and hold (the initial cash in the instrument
from the first bid open); the drawdown below the running peak in %; RSI(14) and
PlainGradient(5) of the periods. The title gives the parameters, the net result and
the maximum drawdown. Marker sizes shrink as trades grow in number, and curves
longer than a few thousand points are drawn from the lowest and highest value of
each slice of time, so multi-year minute data stays readable. Axis numbers are
plain (no offset or scientific notation).

matplotlib is an optional dependency of the host (``barcore-host[research]``):
`draw` imports it, and fails with ImportError without it; `format_for` does not need it.
"""

import os

import numpy as np

from runner import report, stats as run_stats

__all__ = ["draw", "format_for", "FORMATS"]

FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
_POINTS = 4000  # slices of time a long curve is drawn from


def format_for(path):
    """The file format named by `path`'s extension (PNG when it has none)."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if not ext:
        return "png"
    if ext not in FORMATS:
        raise ValueError(f"{os.fspath(path)}: unknown chart format {ext!r}; "
                         f"the extension must be one of {', '.join(FORMATS)}")
    return FORMATS[ext]


def _dates(seconds):
    return (np.asarray(seconds, dtype=np.float64) * 1000).astype(np.int64).astype("datetime64[ms]")


def _thin(times, values):
    """At most about 2 x _POINTS points: each slice's lowest and highest value, in time order."""
    n = len(values)
    if n <= 2 * _POINTS:
        return times, values
    width = -(-n // _POINTS)
    padded = np.concatenate([values, np.full(width * _POINTS - n, values[-1])]).reshape(_POINTS, width)
    offsets = np.arange(_POINTS) * width
    keep = np.concatenate([offsets + padded.argmin(axis=1), offsets + padded.argmax(axis=1), [0, n - 1]])
    keep = np.unique(np.minimum(keep, n - 1))
    return times[keep], values[keep]


def _plain(ax):
    ax.ticklabel_format(axis="y", style="plain", useOffset=False)
    ax.grid(alpha=0.3)


def _title(result, s):
    params = ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in result.params.items())
    net, ret = s["net_money"], s["return_pct"]
    dd, dd_pct = s["max_drawdown"], s["max_drawdown_pct"]
    halted = "" if result.halted_at is None else "; halted: equity reached zero"
    return (f"{result.strategy} on {result.instrument}, {params}\n"
            f"net result {net:+,.2f} ({ret:+.2f}%), max drawdown {dd:,.2f} ({dd_pct:.2f}%), "
            f"buy and hold {s['buy_and_hold_return_pct']:+.2f}%, {s['closed']} trades{halted}")


def draw(result, target, *, fmt="png", stats=None):
    """Draws `result` (an EngineResult) into `target`, a path or a binary file, as `fmt`;
    returns the Figure."""
    from matplotlib import dates as mdates
    from matplotlib.figure import Figure

    s = stats if stats is not None else run_stats.compute(result)
    fig = Figure(figsize=(13, 12), layout="constrained")
    price, money, fall_ax, rsi_ax, grad_ax = fig.subplots(
        5, 1, sharex=True, height_ratios=(4, 2.2, 1.2, 1, 1))
    fig.suptitle(_title(result, s), fontsize="medium")

    periods, bars, orders = result.periods, result.bars, result.orders
    when = _dates(periods["end"])  # a period's close and indicators are known at its end
    price.vlines(when, periods["bid_low"], periods["bid_high"], color="tab:blue", alpha=0.35,
                 linewidth=1.5 if len(periods) < 400 else 0.6, label="period bid high-low")
    price.plot(when, periods["bid_close"], color="tab:blue", linewidth=0.9, label="period bid close")

    filled = orders[orders["fill_index"] >= 0]
    size = float(np.clip(3000.0 / max(len(filled), 1), 6.0, 30.0))
    width = 1.2 if len(filled) < 200 else 0.6
    fill_at, exit_at = _dates(filled["fill_time"]), _dates(filled["exit_time"])
    price.hlines(filled["target"], fill_at, exit_at, color="tab:green", linewidth=width, alpha=0.8,
                 label="target")
    price.hlines(filled["stop"], fill_at, exit_at, color="tab:red", linewidth=width, alpha=0.8, label="stop-loss")
    short = np.asarray(report.order_kinds(filled)[0]) == "SELL"
    for side, marker, mask in (("long", "^", ~short), ("short", "v", short)):
        if mask.any() or side == "long":
            price.scatter(fill_at[mask], filled["fill_price"][mask], marker=marker, s=size, color="black",
                          linewidths=0, zorder=3, label=f"{side} entry ({int(mask.sum())})")
    closed = filled[filled["status"] == "closed"]
    for outcome, color, mask in (("win", "tab:green", closed["net_money"] > 0),
                                 ("loss", "tab:red", closed["net_money"] <= 0)):
        exits = closed[mask]
        price.scatter(_dates(exits["exit_time"]), exits["exit_price"], marker="o", s=size, color=color,
                      edgecolors="black", linewidths=0.3, zorder=3, label=f"exit, {outcome} ({len(exits)})")
    price.set_ylabel("price (bid)")
    price.legend(loc="upper left", fontsize="small", ncols=2, markerscale=max(1.0, (30.0 / size) ** 0.5))

    times, values = run_stats.equity_curve(result)
    initial = float(result.initial_cash)
    bid_open0 = float(bars.bid_open[0])
    hold = initial * np.concatenate([[bid_open0], np.asarray(bars.bid_close, dtype=np.float64)]) / bid_open0
    t_eq, v_eq = _thin(times, values)
    t_bh, v_bh = _thin(times, hold)
    money.plot(_dates(t_eq), v_eq, color="tab:purple", linewidth=1.0, label="equity")
    money.plot(_dates(t_bh), v_bh, color="tab:gray", linewidth=0.9, alpha=0.8, label="buy and hold")
    money.axhline(initial, color="grey", linewidth=0.8, linestyle="--")
    money.set_ylabel("money")
    money.legend(loc="upper left", fontsize="small")

    _, fraction = run_stats.drawdown(values)
    t_dd, v_dd = _thin(times, -fraction * 100.0)
    fall_ax.fill_between(_dates(t_dd), v_dd, 0.0, color="tab:red", alpha=0.4, linewidth=0)
    fall_ax.set_ylabel("drawdown %")

    rsi_ax.plot(when, periods["rsi"], color="tab:orange", linewidth=0.9)
    rsi_ax.axhline(0.5, color="grey", linewidth=0.8, linestyle="--")
    rsi_ax.set_ylim(0.0, 1.0)
    rsi_ax.set_ylabel("RSI(14)")

    grad_ax.plot(when, periods["gradient"], color="tab:cyan", linewidth=0.9)
    grad_ax.axhline(0.0, color="grey", linewidth=0.8, linestyle="--")
    grad_ax.set_ylabel("gradient(5)")
    grad_ax.set_xlabel("date (UTC)")

    for ax in (price, money, fall_ax, rsi_ax, grad_ax):
        _plain(ax)
    locator = mdates.AutoDateLocator()
    grad_ax.xaxis.set_major_locator(locator)
    grad_ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, show_offset=False))
    fig.savefig(target, format=fmt, dpi=100, metadata=_metadata(fmt))
    return fig


def _metadata(fmt):
    # No creation date: the same run draws the same file.
    return {"png": {"Software": None}, "svg": {"Date": None}, "pdf": {"CreationDate": None}}[fmt]
