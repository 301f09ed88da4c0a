"""The backtest chart: a PNG drawn with matplotlib's Agg renderer (no display needed).

Panels, top to bottom, on one time axis: the daily bid bars (close line, high-low
band) with fills and exits marked, the equity curve, RSI(14) and PlainGradient(5).
matplotlib is an optional dependency of the host (``barcore-host[plot]``); importing
this module fails with ImportError without it.
"""

from datetime import UTC, datetime

from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

__all__ = ["draw"]


def _dt(seconds):
    return datetime.fromtimestamp(seconds, UTC)


def draw(result, target):
    """Draws `result` (a runner.engine.EngineResult) as PNG into `target`, a path or a binary file."""
    fig = Figure(figsize=(13, 11), layout="constrained")
    FigureCanvasAgg(fig)
    price, money, rsi_ax, grad_ax = fig.subplots(4, 1, sharex=True, height_ratios=(4, 2, 1.3, 1.3))
    days = result.periods
    when = [_dt(t) for t in days["end"].tolist()]  # a day's close and indicators are known at its end

    price.vlines(when, days["bid_low"], days["bid_high"],
                 color="tab:blue", alpha=0.35, linewidth=2.0, label="daily bid high-low")
    price.plot(when, days["bid_close"], color="tab:blue", linewidth=1.0, label="daily bid close")
    orders = result.orders
    filled = orders[orders["fill_index"] >= 0]
    price.scatter([_dt(t) for t in filled["fill_time"].tolist()], filled["fill_price"], marker="^", s=28,
                  color="black", zorder=3, label=f"entry ({len(filled)})")
    closed = filled[filled["status"] == "closed"]
    for outcome, color, mask in (("win", "tab:green", closed["net_money"] > 0),
                                 ("loss", "tab:red", closed["net_money"] <= 0)):
        exits = closed[mask]
        price.scatter([_dt(t) for t in exits["exit_time"].tolist()], exits["exit_price"], marker="v", s=28,
                      color=color, zorder=3, label=f"exit, {outcome} ({len(exits)})")
    price.set_title(f"{result.strategy_name} on {result.instrument}: {len(orders)} orders, "
                    f"{len(filled)} fills")
    price.set_ylabel("price")
    price.legend(loc="upper left", fontsize="small")
    price.grid(alpha=0.3)

    import numpy as np

    stamps = result.bars.start.astype("datetime64[s]")
    money.plot(stamps, result.equity, color="tab:purple", linewidth=1.0)
    money.axhline(result.initial_cash, color="grey", linewidth=0.8, linestyle="--")
    money.set_ylabel("equity")
    money.grid(alpha=0.3)

    rsi_ax.plot(when, np.asarray(days["rsi"]), color="tab:orange", linewidth=1.0)
    rsi_ax.axhline(0.5, color="grey", linewidth=0.8, linestyle="--")
    rsi_ax.set_ylim(0.0, 1.0)
    rsi_ax.set_ylabel("RSI(14)")
    rsi_ax.grid(alpha=0.3)

    grad_ax.plot(when, np.asarray(days["gradient"]), color="tab:cyan", linewidth=1.0)
    grad_ax.axhline(0.0, color="grey", linewidth=0.8, linestyle="--")
    grad_ax.set_ylabel("gradient(5)")
    grad_ax.set_xlabel("date (UTC)")
    grad_ax.grid(alpha=0.3)

    fig.savefig(target, format="png", dpi=100)
