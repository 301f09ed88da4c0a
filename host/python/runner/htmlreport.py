"""The interactive report of a run: one self-contained HTML file, drawn with Bokeh.

Bokeh writes the figures as data and draws them in the browser with its own script,
which is inlined (its core bundle only, about 1.4 MB): the file opens from disk with no
network.
Panels on one linked time axis (zoom or pan one, the others follow), top to bottom:
the period bid candles with each trade's entry, exit, stop-loss and target (hover on an
entry or an exit gives the trade: times, prices, reason, result); the equity beside buy
and hold at the strategy's average exposure (runner.chart.hold_curve); the drawdown in
%; RSI(14) and PlainGradient(5) of the periods (a panel says so when the run is too
short for its indicator). Under them, the run's settings and every statistic in a
table. A large run stays small and quick to draw: more periods than COLUMNS are drawn
a candle per column of time (runner.chart.price_columns: the highest high and lowest
low of its periods, so every period's extreme stays in view), the curves from each of
COLUMNS slices' lowest and highest value, and more trades than TRADES from each slice's
best and worst (the legend says how many of all).
The price axis is logarithmic as runner.chart.use_log says, the money axis with it
while the curves stay above 0 and span more than tenfold.

`page` and `heatmap_page` need bokeh (``barcore-host[research]``) and raise ImportError
without it; the module itself imports without it.
"""

import html
import math
import os

import numpy as np

from runner import chart, report
from runner import stats as run_stats
from runner.data import format_time

MISSING: ImportError | None = None  # why there is no HTML here: the ImportError
try:
    from bokeh.embed import components
    from bokeh.layouts import gridplot
    from bokeh.models import ColumnDataSource, HoverTool, Range1d
    from bokeh.models.annotations.labels import Label
    from bokeh.plotting import figure
    from bokeh.resources import Resources
except ImportError as _missing:
    MISSING = _missing

__all__ = ["page", "heatmap_page", "heatmap_output", "PANELS", "MISSING", "COLUMNS", "TRADES"]

PANELS = ("price", "money", "drawdown", "rsi", "gradient")
COLUMNS = 1200  # columns of time a panel is drawn from (about a screen's width in pixels)
TRADES = 600  # trades drawn at most (their hover data is most of a large run's page)
_TOOLS = "xpan,xwheel_zoom,box_zoom,reset,save"
_WIN, _LOSS = "#2ca02c", "#d62728"


def _ms(seconds):
    return np.asarray(seconds, dtype=np.float64) * 1000.0


def _figure(name, height, x_range=None, y_axis_type="linear", ylabel=""):
    options = {"x_range": x_range} if x_range is not None else {}
    fig = figure(name=name, height=height, sizing_mode="stretch_width", x_axis_type="datetime",
                 y_axis_type=y_axis_type, tools=_TOOLS, active_drag="xpan", active_scroll="xwheel_zoom",
                 **options)
    fig.yaxis.axis_label = ylabel
    fig.toolbar.logo = None
    return fig


def _trade_rows(filled):
    directions, entry_types = report.order_kinds(filled)

    def times(column):
        return [format_time(t) if math.isfinite(t) else "-" for t in filled[column].tolist()]

    levels = {name: filled[name].to_numpy(np.float64) for name in ("stop", "target")}
    with np.errstate(divide="ignore", invalid="ignore"):
        ret = filled["net_money"].to_numpy(np.float64) / (filled["fill_price"].to_numpy(np.float64)
                                                          * filled["quantity"].to_numpy(np.float64)) * 100.0
    return {
        "id": filled["id"].tolist(), "fill_at": _ms(filled["fill_time"]), "exit_at": _ms(filled["exit_time"]),
        "filled": times("fill_time"), "exited": times("exit_time"),
        "fill_price": filled["fill_price"].to_numpy(np.float64), "exit_price": filled["exit_price"].to_numpy(np.float64),
        # A level of 0 is none: NaN draws no segment, and the hover says "none".
        **{name: np.where(level > 0, level, np.nan) for name, level in levels.items()},
        **{f"{name}_shown": [f"{v:,.5f}" if v > 0 else "none" for v in level.tolist()]
           for name, level in levels.items()},
        "quantity": filled["quantity"].tolist(), "reason": [str(r) for r in filled["exit_reason"]],
        "net_money": filled["net_money"].to_numpy(np.float64), "return_pct": ret,
        "color": [_WIN if v > 0 else _LOSS for v in filled["net_money"].tolist()],
        "side": directions, "entry_type": entry_types,
        # a long's entry points up, a short's down, as in the PNG chart
        "marker": ["inverted_triangle" if d == "SELL" else "triangle" for d in directions],
    }


_HOVER = [("trade", "@id @side @entry_type"), ("filled", "@filled UTC at @fill_price{0,0.00000}"),
          ("exited", "@exited UTC at @exit_price{0,0.00000} (@reason)"),
          ("stop / target", "@stop_shown / @target_shown"), ("quantity", "@quantity"),
          ("net money", "@net_money{+0,0.00}"), ("return", "@return_pct{+0.000}%")]


def _candles(periods):
    """The price panel's candles: a period each, or a column of time each (chart.price_columns)."""
    c = chart.price_columns(periods, COLUMNS)
    start, end, opens, closes = _ms(c["start"]), _ms(c["end"]), c["open"], c["close"]
    dates = [str(d) for d in periods["date"]]
    return {"at": (start + end) / 2, "width": (end - start) * 0.7, "high": c["high"], "low": c["low"],
            "top": np.maximum(opens, closes), "bottom": np.minimum(opens, closes),
            "color": np.where(closes >= opens, "#4c78a8", "#9ecae9"),
            "date": [dates[i] if i == j else f"{dates[i]} to {dates[j]}" for i, j in zip(c["first"], c["last"])]}


def _shown_trades(filled):
    """The filled orders drawn: all up to TRADES, else each slice's best and worst by net
    money (TRADES / 2 slices in fill order)."""
    if len(filled) <= TRADES:
        return filled
    return filled.iloc[chart.thin_index(filled["net_money"].to_numpy(np.float64), TRADES // 2)]


def _price_panel(result, log):
    periods = result.periods
    fig = _figure("price", 380, y_axis_type="log" if log else "linear", ylabel="price (bid)")
    candles = ColumnDataSource(_candles(periods))
    fig.segment("at", "high", "at", "low", source=candles, color="#4c78a8", name="wicks")
    fig.vbar(x="at", width="width", top="top", bottom="bottom", fill_color="color", line_color="#4c78a8",
             source=candles, name="candles", legend_label="period bid candles")
    every = result.orders[result.orders["fill_index"] >= 0]
    filled = _shown_trades(every)
    trades = ColumnDataSource(_trade_rows(filled))
    fig.segment("fill_at", "target", "exit_at", "target", source=trades, color=_WIN, line_width=1.5,
                name="targets", legend_label="target")
    fig.segment("fill_at", "stop", "exit_at", "stop", source=trades, color=_LOSS, line_width=1.5,
                name="stops", legend_label="stop-loss")
    size = float(np.clip(600.0 / max(len(filled), 1), 6.0, 12.0))
    entries = fig.scatter("fill_at", "fill_price", source=trades, marker="marker", size=size, color="black",
                          name="entries", legend_label=_entries_label(len(filled), len(every)))
    exits = fig.scatter("exit_at", "exit_price", source=trades, marker="circle", size=size,
                        fill_color="color", line_color="black", name="exits", legend_label="exit (win / loss)")
    fig.add_tools(HoverTool(renderers=[entries, exits], tooltips=_HOVER))
    fig.legend.location = "top_left"
    fig.legend.click_policy = "hide"
    return fig


def _entries_label(shown, every):
    if shown == every:
        return f"entry ({every}; long up, short down)"
    return f"entry ({shown} of {every}: each slice's best and worst; long up, short down)"


def _money_panel(result, x_range, log):
    times, values = run_stats.equity_curve(result)
    _, hold, exposure = chart.hold_curve(result)
    log = log and chart.log_money(values, hold)
    fig = _figure("money", 240, x_range, "log" if log else "linear", "money")
    t, v = chart.thin(times, values, COLUMNS)
    fig.line(_ms(t), v, color="#7b3294", line_width=1.5, legend_label="equity", name="equity")
    t, v = chart.thin(times, hold, COLUMNS)
    fig.line(_ms(t), v, color="grey", line_width=1.2, name="hold",
             legend_label=chart.hold_label(exposure))
    fig.legend.location = "top_left"
    fig.legend.click_policy = "hide"
    return fig


def _drawdown_panel(result, x_range):
    times, values = run_stats.equity_curve(result)
    _, fraction = run_stats.drawdown(values)
    t, v = chart.thin(times, -fraction * 100.0, COLUMNS)
    fig = _figure("drawdown", 150, x_range, ylabel="drawdown %")
    fig.varea(x=_ms(t), y1=v, y2=0.0, fill_color=_LOSS, fill_alpha=0.4, name="fall")
    return fig


def _indicator_panel(result, x_range, name, column_name, label, needed, level, y_range=None):
    periods = result.periods
    fig = _figure(name, 130, x_range, ylabel=label)
    values = periods[column_name].to_numpy(np.float64)
    t, v = chart.thin(periods["end"].to_numpy(np.float64), values, COLUMNS)
    fig.line(_ms(t), v, color="#f58518" if name == "rsi" else "#17becf", line_width=1.2,
             name=f"{name}-line")
    fig.line(_ms(periods[["start", "end"]].to_numpy().ravel()[[0, -1]]), [level, level], color="grey",
             line_dash="dashed")
    if y_range is not None:
        fig.y_range = Range1d(*y_range)
    if not np.isfinite(values).any():
        fig.add_layout(Label(x=10, y=10, x_units="screen", y_units="screen", text_color="grey",
                             text=f"{label}: no value yet: it needs {needed} periods, the run has {len(periods)}",
                             name=f"{name}-empty"))
    return fig


# How the statistics table shows each kind of figure, as the text report does: money to
# the cent, prices to 5 places, ratios to 3, percentages and days to 2.
_MONEY = frozenset(("gross_money", "commission", "net_money", "max_drawdown", "initial_cash", "final_equity",
                    "expectancy", "swaps", "lowest_equity"))
_PLACES = {"gross_price": 5, "net_price": 5, "win_rate": 4, "sharpe": 3, "sortino": 3, "calmar": 3,
           "sharpe_per_bar": 3, "sortino_per_bar": 3, "profit_factor": 3, "avg_trade_pct": 3,
           "best_trade_pct": 3, "worst_trade_pct": 3, "sessions_per_year": 1}


def _value(key, value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    if isinstance(value, float) and math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if key in run_stats.COUNTS:
        return f"{int(value):,}"
    places = _PLACES.get(key, 2 if key in _MONEY or key.endswith(("_pct", "_days")) else None)
    if places is None:
        return f"{value:,.6g}" if abs(value) < 1e15 else f"{value:.6g}"
    return f"{value:,.{places}f}"


def _table(table_id, caption, rows):
    body = "".join(f"<tr><th>{html.escape(str(k))}</th><td>{html.escape(str(v))}</td></tr>" for k, v in rows)
    return f'<table id="{table_id}"><caption>{html.escape(caption)}</caption><tbody>{body}</tbody></table>'


_STYLE = """
body { font-family: system-ui, sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.2em; margin: 0.2em 0; }
p.summary { margin: 0.2em 0 1em; color: #444; }
.tables { display: flex; gap: 3em; flex-wrap: wrap; align-items: flex-start; margin-top: 1em; }
#settings td { text-align: left; }
table { border-collapse: collapse; font-size: 0.9em; }
caption { text-align: left; font-weight: bold; padding-bottom: 0.3em; }
th { text-align: left; font-weight: normal; padding: 1px 1.5em 1px 0; color: #555; }
td { text-align: right; font-variant-numeric: tabular-nums; padding: 1px 0; }
"""


def _need_bokeh():
    if MISSING is not None:
        raise ImportError(f"the HTML report needs bokeh ({MISSING}): pip install 'barcore-host[research]'")


def _document(title, headline, body_html, plot):
    # The figures need Bokeh's core script alone (no widgets, tables, WebGL or MathJax).
    scripts = Resources(mode="inline", components=["bokeh"])
    script, div = components(plot)
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f"<title>{html.escape(title)}</title>\n<style>{_STYLE}</style>\n{scripts.render()}\n{script}\n"
            f"</head>\n<body>\n<h1>{html.escape(title)}</h1>\n<p class=\"summary\">{html.escape(headline)}</p>\n"
            f"{div}\n{body_html}\n</body>\n</html>\n")


def _own_lines(result, price):
    """The strategy's own lines (its PLOT): on `price`, or in panels of their own (returned)."""
    own = {title: _figure(f"own-{i}", 150, price.x_range, ylabel=title)
           for i, title in enumerate(chart.own_panels(result))}
    for i, (name, line) in enumerate(getattr(result, "lines", {}).items()):
        fig = price if line["panel"] == "price" else own[line["panel"]]
        t, v = chart.thin(np.asarray(line["time"], np.float64), line["value"], COLUMNS)
        fig.line(_ms(t), v, color=_OWN_COLORS[i % len(_OWN_COLORS)], line_width=1.4, legend_label=name,
                 name=f"line-{name}")
    return list(own.values())


_OWN_COLORS = ("#ff8c00", "#9400d3", "#bcbd22", "#8c564b", "#008080", "#ff1493")  # the chart's


def page(result, stats=None, *, log=None, indicators=True):
    """The report of `result` (an EngineResult) and its `stats` (runner.stats.compute,
    made here when not given) as the text of one HTML page. `log`: runner.chart.use_log.
    `indicators=False` leaves out the host's RSI(14) and gradient(5) panels; the
    strategy's own lines are drawn as runner.chart.draw draws them."""
    _need_bokeh()
    s = stats if stats is not None else run_stats.compute(result)
    log = chart.use_log(result, log)
    price = _price_panel(result, log)
    panels = [price, _money_panel(result, price.x_range, log), _drawdown_panel(result, price.x_range)]
    if indicators:
        panels += [_indicator_panel(result, price.x_range, "rsi", "rsi", "RSI(14)", 15, 0.5, (0.0, 1.0)),
                   _indicator_panel(result, price.x_range, "gradient", "gradient", "gradient(5)", 5, 0.0)]
    panels += _own_lines(result, price)
    for fig in panels[:-1]:
        fig.xaxis.major_label_text_font_size = "0pt"
    panels[-1].xaxis.axis_label = "date (UTC)"
    params = ", ".join(f"{k}={v!r}" for k, v in result.params.items())
    bars = result.bars
    settings = [("strategy", result.strategy), ("instrument", result.instrument), ("parameters", params),
                ("bars", f"{len(bars)} from {format_time(bars.start[0])} to {format_time(bars.start[-1])} UTC"),
                ("session", result.session.describe()), ("initial cash", f"{result.initial_cash:,.2f}"),
                ("commission rate", repr(result.commission_rate)),
                ("ask", "from the data" if bars.spread is None else f"bid + {bars.spread:g}"),
                ("price axis", "logarithmic" if log else "linear")]
    halted = "" if result.halted_at is None else f"; halted: equity reached zero at {format_time(result.halted_at)}"
    headline = (f"net result {s['net_money']:+,.2f} ({s['return_pct']:+.2f}%), max drawdown "
                f"{s['max_drawdown']:,.2f} ({s['max_drawdown_pct']:.2f}%), buy and hold "
                f"{s['buy_and_hold_return_pct']:+.2f}%, {int(s['closed'])} trades{halted}")
    tables = ('<div class="tables">' + _table("settings", "Run", settings)
              + _table("statistics", "Statistics", [(k, _value(k, v)) for k, v in s.items()]) + "</div>")
    return _document(f"{result.strategy} on {result.instrument}", headline, tables,
                     gridplot([[p] for p in panels], merge_tools=True, sizing_mode="stretch_width",
                              toolbar_location="right"))


def heatmap_page(frame, x, y, metric, maximize):
    """A sweep's `metric` over parameters `x` (across) and `y` (up) of a results frame as
    one interactive HTML page: each cell the best over the other parameters (rows with
    an error left out), hover giving its values."""
    _need_bokeh()
    import pandas as pd
    from bokeh.models import ColorBar, LinearColorMapper
    from bokeh.palettes import Viridis256

    ok = frame[frame["error"].isna()].copy()
    ok[metric] = pd.to_numeric(ok[metric], errors="coerce")
    table = ok.pivot_table(index=y, columns=x, values=metric, aggfunc="max" if maximize else "min")
    cells = table.stack().rename(metric).reset_index()
    xs, ys = [str(v) for v in sorted(table.columns)], [str(v) for v in sorted(table.index)]
    source = ColumnDataSource({"x": [str(v) for v in cells[x]], "y": [str(v) for v in cells[y]],
                               "value": cells[metric].to_numpy(np.float64)})
    finite = cells[metric][np.isfinite(cells[metric])]
    mapper = LinearColorMapper(palette=Viridis256, low=float(finite.min()) if len(finite) else 0.0,
                               high=float(finite.max()) if len(finite) else 1.0, nan_color="#dddddd")
    fig = figure(name="heatmap", x_range=xs, y_range=ys, height=520, width=720, tools="hover,save,reset",
                 tooltips=[(x, "@x"), (y, "@y"), (metric, "@value{0,0.0000}")],
                 title=f"{metric} ({'highest' if maximize else 'lowest'} over the other parameters)")
    fig.rect("x", "y", 1, 1, source=source, fill_color={"field": "value", "transform": mapper},
             line_color=None, name="cells")
    fig.add_layout(ColorBar(color_mapper=mapper), "right")
    fig.xaxis.axis_label, fig.yaxis.axis_label = x, y
    fig.toolbar.logo = None
    return _document(f"sweep: {metric} over {x} and {y}", f"{len(ok)} runs", "", fig)


def heatmap_output(frame, x, y, metric, maximize, folder):
    """A sweep's outputs for its `folder`: ([(path of heatmap.html, writer)], notes); no
    output and a note saying why without bokeh."""
    if MISSING is not None:
        return [], [f"heatmap.html left out: it needs bokeh ({MISSING})"]
    text = heatmap_page(frame, x, y, metric, maximize).encode()
    return [(os.path.join(folder, "heatmap.html"), lambda f: f.write(text))], []
