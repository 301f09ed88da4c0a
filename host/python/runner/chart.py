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
    """Draws `result` (a BacktestResult) as PNG into `target`, a path or a binary file."""
    fig = Figure(figsize=(13, 11), layout="constrained")
    FigureCanvasAgg(fig)
    price, money, rsi_ax, grad_ax = fig.subplots(4, 1, sharex=True, height_ratios=(4, 2, 1.3, 1.3))
    days = result.days
    when = [_dt(d.bar.end) for d in days]  # a day's close and indicators are known at its end

    price.vlines(when, [d.bar.bid_low for d in days], [d.bar.bid_high for d in days],
                 color="tab:blue", alpha=0.35, linewidth=2.0, label="daily bid high-low")
    price.plot(when, [d.bar.bid_close for d in days], color="tab:blue", linewidth=1.0, label="daily bid close")
    filled = [o for o in result.broker.orders if o.fill_price is not None]
    price.scatter([_dt(o.fill_time) for o in filled], [o.fill_price for o in filled], marker="^", s=28,
                  color="black", zorder=3, label=f"entry ({len(filled)})")
    for outcome, color, test in (("win", "tab:green", lambda o: o.net_money > 0),
                                 ("loss", "tab:red", lambda o: o.net_money <= 0)):
        exits = [o for o in filled if o.status == "closed" and test(o)]
        price.scatter([_dt(o.exit_time) for o in exits], [o.exit_price for o in exits], marker="v", s=28,
                      color=color, zorder=3, label=f"exit, {outcome} ({len(exits)})")
    run = result.context
    price.set_title(f"{result.strategy_name} on {run.instrument}: {len(result.broker.orders)} orders, "
                    f"{len(filled)} fills")
    price.set_ylabel("price")
    price.legend(loc="upper left", fontsize="small")
    price.grid(alpha=0.3)

    money.plot([_dt(t) for t, _ in result.equity], [e for _, e in result.equity], color="tab:purple",
               linewidth=1.0)
    money.axhline(result.broker.initial_cash, color="grey", linewidth=0.8, linestyle="--")
    money.set_ylabel("equity")
    money.grid(alpha=0.3)

    def series(values):
        return [float("nan") if v is None else v for v in values]

    rsi_ax.plot(when, series(d.rsi for d in days), color="tab:orange", linewidth=1.0)
    rsi_ax.axhline(0.5, color="grey", linewidth=0.8, linestyle="--")
    rsi_ax.set_ylim(0.0, 1.0)
    rsi_ax.set_ylabel("RSI(14)")
    rsi_ax.grid(alpha=0.3)

    grad_ax.plot(when, series(d.gradient for d in days), color="tab:cyan", linewidth=1.0)
    grad_ax.axhline(0.0, color="grey", linewidth=0.8, linestyle="--")
    grad_ax.set_ylabel("gradient(5)")
    grad_ax.set_xlabel("date (UTC)")
    grad_ax.grid(alpha=0.3)

    fig.savefig(target, format="png", dpi=100)
