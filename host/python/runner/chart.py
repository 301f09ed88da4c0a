"""The backtest chart, drawn with matplotlib without a display (PNG, SVG or PDF).

Panels on one time axis, top to bottom: the period bid bars (close line, high-low
band) with each trade's entry (a long's marker pointing up, a short's down), exit,
stop-loss and target (the two levels drawn from fill to exit); the equity beside buy
and hold at the strategy's average exposure (bought at the first ask open with the
position value over the equity that the strategy held on average, so a strategy
trading at 12x meets a buy and hold at 12x); the drawdown below the running peak in %;
RSI(14) and PlainGradient(5) of the periods (a panel says so when the run is too short
for its indicator). The price axis is logarithmic when the prices span more than
tenfold (or as `log=` says), and the money axis with it while the curves stay above 0
and span more than tenfold. The title gives the parameters, the net result and the
maximum drawdown. Marker sizes shrink as trades grow in number, and curves longer than
a few thousand points are drawn from the lowest and highest value of each slice of
time, so multi-year minute data stays readable; more periods than the panel has pixel
columns are drawn a column each (price_columns: the highest high and lowest low of the
periods in it, so every period's extreme stays in view). Axis numbers of linear axes are plain
(no offset or scientific notation).

matplotlib is an optional dependency of the host (``barcore-host[research]``):
`draw` imports it, and fails with ImportError without it; `format_for` does not need it.
"""

import io
import os
import sys

import numpy as np

from runner import report, stats as run_stats

__all__ = ["draw", "format_for", "format_named", "show_inline", "FORMATS", "use_log", "log_money",
           "average_exposure", "hold_curve", "hold_label", "thin", "thin_index", "price_columns", "LOG_SPAN",
           "COLUMNS", "own_panels"]

FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
_POINTS = 4000  # slices of time a long curve is drawn from
LOG_SPAN = 10.0  # highest over lowest price from which the price axis is logarithmic
COLUMNS = 1200  # pixel columns of the PNG's price panel (13 inches at 100 dpi, less its margins)


def format_for(path):
    """The file format named by `path`'s extension (PNG when it has none)."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if not ext:
        return "png"
    if ext not in FORMATS:
        raise ValueError(f"{os.fspath(path)}: unknown chart format {ext!r}; "
                         f"the extension must be one of {', '.join(FORMATS)}")
    return FORMATS[ext]


def format_named(name, keyword="format="):
    """The chart format `name` ("png", ".svg", "PDF"...); ValueError naming `keyword` otherwise."""
    fmt = str(name).lower().lstrip(".")
    if f".{fmt}" not in FORMATS:
        raise ValueError(f"{keyword}{name!r} is not a chart format; give one of "
                         f"{', '.join(f[1:] for f in FORMATS)}")
    return fmt


def use_log(result, log=None):
    """Whether the price axis is logarithmic: `log` when given, else when the periods'
    bid prices span more than LOG_SPAN-fold."""
    if log is not None:
        return bool(log)
    periods = report.columns(result, "periods")
    low, high = float(np.min(periods["bid_low"])), float(np.max(periods["bid_high"]))
    return low > 0 and high / low > LOG_SPAN


def log_money(*curves):
    """Whether the money axis follows a logarithmic price axis: while every curve stays
    above 0 and together they span more than LOG_SPAN-fold."""
    low, high = min(float(np.min(c)) for c in curves), max(float(np.max(c)) for c in curves)
    return low > 0 and high / low > LOG_SPAN


def average_exposure(result):
    """The strategy's mean exposure: over every bar, the open position's value at the
    bid close over the equity (0 while flat or when the equity is not above 0)."""
    bars, orders = result.bars, report.columns(result, "orders")
    n = len(bars)
    filled = _where(orders, orders["fill_index"] >= 0)
    quantity = filled["quantity"].astype(np.float64)
    marks = np.zeros(n + 1)
    np.add.at(marks, filled["fill_index"].astype(np.int64), quantity)
    np.add.at(marks, filled["exit_index"].astype(np.int64), -quantity)
    held = np.cumsum(marks[:-1])  # open after the close of each bar: the exit bar is flat
    equity = np.asarray(result.equity, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.where(equity > 0, held * np.asarray(bars.bid_close) / equity, 0.0)
    return float(ratio.mean()) if n else 0.0


def hold_curve(result):
    """(times, values, exposure): buy and hold at the strategy's average exposure
    (unleveraged when it held nothing at any close: exposure 0), bought at the first ask
    open, marked at each bid close; on the equity curve's times."""
    times, _ = run_stats.equity_curve(result)
    exposure = average_exposure(result)
    initial = float(result.initial_cash)
    ask0 = float(result.bars.ask_open[0])
    closes = np.asarray(result.bars.bid_close, dtype=np.float64)
    values = initial + (exposure or 1.0) * initial / ask0 * (np.concatenate([[ask0], closes]) - ask0)
    return times, values, exposure


def hold_label(exposure):
    """The buy-and-hold curve's legend, saying how it is scaled."""
    if not exposure:
        return "buy and hold, unleveraged (the strategy held no position at any bar's close)"
    return f"buy and hold at the strategy's average exposure ({exposure:.3g}x the equity)"


def _where(columns, mask):
    """The rows of a table's columns (name -> array) where `mask` holds."""
    return {name: np.asarray(values)[mask] for name, values in columns.items()}


def _dates(seconds):
    return (np.asarray(seconds, dtype=np.float64) * 1000).astype(np.int64).astype("datetime64[ms]")


def thin_index(values, points=_POINTS):
    """The indices kept of `values` drawn from at most about 2 x `points` points: the
    first, the last, and each of `points` slices' lowest and highest value (NaN passed
    over where a slice has a number), in order; every index when there are no more."""
    values = np.asarray(values, dtype=np.float64)
    n = len(values)
    if n <= 2 * points:
        return np.arange(n)
    width = -(-n // points)
    padded = np.concatenate([values, np.full(width * points - n, values[-1])]).reshape(points, width)
    missing = np.isnan(padded)
    offsets = np.arange(points) * width
    keep = np.concatenate([offsets + np.where(missing, np.inf, padded).argmin(axis=1),
                           offsets + np.where(missing, -np.inf, padded).argmax(axis=1), [0, n - 1]])
    return np.unique(np.minimum(keep, n - 1))


def _thin(times, values, points=_POINTS):
    """At most about 2 x `points` points: each slice's lowest and highest value, in time order."""
    if len(values) <= 2 * points:
        return times, values
    keep = thin_index(values, points)
    return np.asarray(times)[keep], np.asarray(values)[keep]


thin = _thin  # the HTML report thins its curves the same way


def price_columns(periods, columns=COLUMNS):
    """The periods (a table's columns: start, end, bid_open/high/low/close) as at most
    `columns` candles of equal spans of time, each of the periods that end in it: the
    first one's start and open, the last one's end and close, the highest high and the
    lowest low, so every period's extreme stays in view. With no more periods than
    columns, each period is its own. name -> array: start, end, open, high, low, close,
    and first and last, the indices of each candle's first and last period."""
    end = np.asarray(periods["end"], dtype=np.float64)
    n = len(end)
    start = np.asarray(periods["start"], dtype=np.float64)
    high = np.asarray(periods["bid_high"], dtype=np.float64)
    low = np.asarray(periods["bid_low"], dtype=np.float64)
    if n <= columns:
        first = last = np.arange(n)
        high_of, low_of = high, low
    else:
        span = end[-1] - end[0]
        slot = (end - end[0]) / span * columns if span > 0 else np.arange(n) * (columns / n)
        slot = np.minimum(slot.astype(np.int64), columns - 1)
        first = np.flatnonzero(np.concatenate([[True], slot[1:] != slot[:-1]]))
        last = np.concatenate([first[1:], [n]]) - 1
        high_of, low_of = np.maximum.reduceat(high, first), np.minimum.reduceat(low, first)
    return {"start": start[first], "end": end[last], "open": np.asarray(periods["bid_open"], np.float64)[first],
            "high": high_of, "low": low_of, "close": np.asarray(periods["bid_close"], np.float64)[last],
            "first": first, "last": last}


def _thinned(times, values):
    """(dates, values) of a curve, thinned."""
    t, v = _thin(times, np.asarray(values, dtype=np.float64))
    return _dates(t), v


def _plain(ax):
    ax.ticklabel_format(axis="y", style="plain", useOffset=False)
    ax.grid(alpha=0.3)


def _title(result, s):
    params = ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in result.params.items())
    net, ret = s["net_money"], s["return_pct"]
    dd, dd_pct = s["max_drawdown"], s["max_drawdown_pct"]
    halted = "" if result.halted_at is None else "; halted: equity reached zero"
    if getattr(result, "instrument_terms", None) is not None:  # what an instrument adds, only with one
        halted += f"; margin calls {int(s['margin_call_exits'])}, swaps {s['swaps']:+,.2f}"
    return (f"{result.strategy} on {result.instrument}, {params}\n"
            f"net result {net:+,.2f} ({ret:+.2f}%), max drawdown {dd:,.2f} ({dd_pct:.2f}%), "
            f"buy and hold {s['buy_and_hold_return_pct']:+.2f}%, {int(s['closed'])} trades{halted}")


def _empty(ax, name, needed, periods):
    ax.text(0.5, 0.5, f"{name}: no value yet: it needs {needed} periods, the run has {periods}",
            transform=ax.transAxes, ha="center", va="center", color="grey")


_OWN_COLORS = ("darkorange", "darkviolet", "tab:olive", "tab:brown", "teal", "deeppink")


def own_panels(result):
    """The titles of the panels of the strategy's own lines (those not on the price
    panel), in the order its PLOT names them."""
    return list(dict.fromkeys(line["panel"] for line in getattr(result, "lines", {}).values()
                              if line["panel"] != "price"))


def draw(result, target=None, *, fmt="png", stats=None, log=None, indicators=True):
    """Draws `result` (an EngineResult) into `target`, a path or a binary file, as `fmt`
    (nothing is written without a target); returns the Figure. `log`: see use_log.
    `indicators=False` leaves out the host's RSI(14) and gradient(5) panels. The
    strategy's own lines (its PLOT, runner.engine) are drawn on the price panel or in
    panels of their own below the rest."""
    from matplotlib import dates as mdates
    from matplotlib.figure import Figure

    s = stats if stats is not None else run_stats.compute(result)
    own = own_panels(result)
    ratios = (4, 2.2, 1.2) + ((1, 1) if indicators else ()) + (1.2,) * len(own)
    fig = Figure(figsize=(13, 12 - (0 if indicators else 2) + 1.2 * len(own)), layout="constrained")
    axes = list(fig.subplots(len(ratios), 1, sharex=True, height_ratios=ratios))
    price, money, fall_ax = axes[:3]
    rsi_ax, grad_ax = axes[3:5] if indicators else (None, None)
    fig.suptitle(_title(result, s), fontsize="medium")

    periods, bars, orders = report.columns(result, "periods"), result.bars, report.columns(result, "orders")
    n_periods = len(periods["end"])
    ends = np.asarray(periods["end"], dtype=np.float64)  # a period's close and indicators are known at its end
    candles = price_columns(periods)
    price.vlines(_dates(candles["end"]), candles["low"], candles["high"], color="tab:blue", alpha=0.35,
                 linewidth=1.5 if len(candles["end"]) < 400 else 0.6, label="period bid high-low")
    price.plot(*_thinned(ends, periods["bid_close"]), color="tab:blue", linewidth=0.9, label="period bid close")

    filled = _where(orders, orders["fill_index"] >= 0)
    n_filled = len(filled["fill_index"])
    size = float(np.clip(3000.0 / max(n_filled, 1), 6.0, 30.0))
    width = 1.2 if n_filled < 200 else 0.6
    fill_at, exit_at = _dates(filled["fill_time"]), _dates(filled["exit_time"])
    for column, color, label in (("target", "tab:green", "target"), ("stop", "tab:red", "stop-loss")):
        level = np.asarray(filled[column], dtype=np.float64)
        is_set = level > 0  # a level of 0 is none: nothing to draw
        price.hlines(level[is_set], fill_at[is_set], exit_at[is_set], color=color, linewidth=width, alpha=0.8,
                     label=label)
    short = np.asarray(report.order_kinds(filled)[0]) == "SELL"
    for side, marker, mask in (("long", "^", ~short), ("short", "v", short)):
        if mask.any() or side == "long":
            price.scatter(fill_at[mask], filled["fill_price"][mask], marker=marker, s=size, color="black",
                          linewidths=0, zorder=3, label=f"{side} entry ({int(mask.sum())})")
    closed = _where(filled, filled["status"] == "closed")
    for outcome, color, mask in (("win", "tab:green", closed["net_money"] > 0),
                                 ("loss", "tab:red", closed["net_money"] <= 0)):
        exits = _where(closed, mask)
        price.scatter(_dates(exits["exit_time"]), exits["exit_price"], marker="o", s=size, color=color,
                      edgecolors="black", linewidths=0.3, zorder=3,
                      label=f"exit, {outcome} ({len(exits['exit_time'])})")
    called = _where(closed, closed["exit_reason"] == "margin call")
    if len(called["exit_time"]):  # the margin calls' exits, ringed: only a run that had one
        price.scatter(_dates(called["exit_time"]), called["exit_price"], marker="o", s=size * 4, facecolors="none",
                      edgecolors="darkorange", linewidths=1.2, zorder=4,
                      label=f"margin call ({len(called['exit_time'])})")
    lines = getattr(result, "lines", {})
    for name, line in lines.items():
        ax = price if line["panel"] == "price" else axes[-len(own) + own.index(line["panel"])]
        ax.plot(*_thinned(line["time"], line["value"]), linewidth=1.0, label=name,
                color=_OWN_COLORS[list(lines).index(name) % len(_OWN_COLORS)])
    for title, ax in zip(own, axes[len(axes) - len(own):]):
        ax.set_ylabel(title)
        ax.legend(loc="upper left", fontsize="small")
    price.set_ylabel("price (bid)")
    price.legend(loc="upper left", fontsize="small", ncols=2, markerscale=max(1.0, (30.0 / size) ** 0.5))

    times, values = run_stats.equity_curve(result)
    initial = float(result.initial_cash)
    _, hold, exposure = hold_curve(result)
    t_eq, v_eq = _thin(times, values)
    t_bh, v_bh = _thin(times, hold)
    money.plot(_dates(t_eq), v_eq, color="tab:purple", linewidth=1.0, label="equity")
    money.plot(_dates(t_bh), v_bh, color="tab:gray", linewidth=0.9, alpha=0.8,
               label=hold_label(exposure))
    money.axhline(initial, color="grey", linewidth=0.8, linestyle="--")
    money.set_ylabel("money")
    log = use_log(result, log)
    if log:
        price.set_yscale("log")
        if log_money(values, hold):
            money.set_yscale("log")
    money.legend(loc="upper left", fontsize="small")

    _, fraction = run_stats.drawdown(values)
    t_dd, v_dd = _thin(times, -fraction * 100.0)
    fall_ax.fill_between(_dates(t_dd), v_dd, 0.0, color="tab:red", alpha=0.4, linewidth=0)
    fall_ax.set_ylabel("drawdown %")

    if indicators:
        rsi_ax.plot(*_thinned(ends, periods["rsi"]), color="tab:orange", linewidth=0.9)
        rsi_ax.axhline(0.5, color="grey", linewidth=0.8, linestyle="--")
        rsi_ax.set_ylim(0.0, 1.0)
        rsi_ax.set_ylabel("RSI(14)")
        if not np.isfinite(periods["rsi"]).any():
            _empty(rsi_ax, "RSI(14)", 15, n_periods)

        grad_ax.plot(*_thinned(ends, periods["gradient"]), color="tab:cyan", linewidth=0.9)
        grad_ax.axhline(0.0, color="grey", linewidth=0.8, linestyle="--")
        grad_ax.set_ylabel("gradient(5)")
        if not np.isfinite(periods["gradient"]).any():
            _empty(grad_ax, "gradient(5)", 5, n_periods)
    last = axes[-1]
    last.set_xlabel("date (UTC)")

    for ax in axes:
        if ax.get_yscale() == "linear":
            _plain(ax)
        else:
            ax.grid(alpha=0.3, which="both")
    locator = mdates.AutoDateLocator()
    last.xaxis.set_major_locator(locator)
    last.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, show_offset=False))
    if target is not None:
        _save(fig, target, fmt)
    return fig


def show_inline():
    """Under IPython (a Jupyter kernel), a matplotlib Figure shows as a PNG, as pyplot's
    do with the inline backend; elsewhere nothing changes."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    if shell is None:
        return
    from matplotlib.figure import Figure

    png = shell.display_formatter.formatters["image/png"]
    try:
        png.lookup_by_type(Figure)  # the inline backend's own, when loaded
    except KeyError:
        png.for_type(Figure, _png)


def _png(fig):
    buffer = io.BytesIO()
    _save(fig, buffer, "png")
    return buffer.getvalue()


def _save(fig, target, fmt):
    # PNG at zlib's level 1: a tenth larger than the default 6, its encoding a fourth of the time.
    options = {"pil_kwargs": {"compress_level": 1}} if fmt == "png" else {}
    fig.savefig(target, format=fmt, dpi=100, metadata=_metadata(fmt), **options)


def _metadata(fmt):
    # No creation date: the same run draws the same file.
    return {"png": {"Software": None}, "svg": {"Date": None}, "pdf": {"CreationDate": None}}[fmt]
