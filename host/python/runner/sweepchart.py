"""Charts of sweeps: the metric over two parameters, and a walk-forward's equity curves.

Drawn with matplotlib's Agg renderer; the format follows the file extension
(PNG, SVG, PDF). Importing this module fails with ImportError without matplotlib.
"""

import os

import numpy as np
import pandas as pd
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

__all__ = ["heatmap", "walk_forward"]

ANNOTATE_UP_TO = 20  # cells per side that still get their value written in


def _format(target):
    name = os.fspath(target) if isinstance(target, (str, os.PathLike)) else getattr(target, "name", "")
    ext = os.path.splitext(str(name))[1].lower().lstrip(".")
    return ext if ext in ("png", "svg", "pdf") else "png"


def _figure(size):
    fig = Figure(figsize=size, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def heatmap(frame, x, y, metric, maximize, target, fmt=None, tried=False):
    """The metric over parameters `x` (across) and `y` (up) of a results frame; each cell
    holds the best over the other parameters. Rows with an error are left out.

    `tried`: the rows are the points a search tried (TPE), not a whole grid: each is
    drawn where it lies on the parameters' real axes."""
    ok = frame[frame["error"].isna()].copy()
    ok[metric] = pd.to_numeric(ok[metric], errors="coerce")
    if tried:
        _points(ok, frame, x, y, metric, maximize, target, fmt)
        return
    table = ok.pivot_table(index=y, columns=x, values=metric, aggfunc="max" if maximize else "min")
    table = table.sort_index().sort_index(axis=1)
    params = frame.columns[:frame.columns.get_loc("orders" if "orders" in frame.columns else metric)]
    others = [c for c in params if c not in (x, y, "instrument")]
    swept = [c for c in others if frame[c].nunique() > 1]

    fig = _figure((max(6.0, 0.55 * table.shape[1] + 3), max(4.5, 0.4 * table.shape[0] + 2)))
    ax = fig.subplots()
    values = table.to_numpy(dtype=float)
    image = ax.imshow(values, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest")
    cbar = fig.colorbar(image, ax=ax)
    cbar.set_label(metric)
    cbar.formatter.set_useOffset(False)
    ax.set_xticks(range(table.shape[1]), [f"{v:g}" for v in table.columns], rotation=45, ha="right")
    ax.set_yticks(range(table.shape[0]), [f"{v:g}" for v in table.index])
    ax.set_xlabel(x)
    ax.set_ylabel(y)
    if np.isfinite(values).any():
        flat = np.where(np.isfinite(values), values, -np.inf if maximize else np.inf)
        row, col = np.unravel_index(np.argmax(flat) if maximize else np.argmin(flat), flat.shape)
        ax.add_patch(_box(fig, col, row))
        best = f"best {metric} {values[row, col]:,.6g} at {x}={table.columns[col]:g}, {y}={table.index[row]:g}"
    else:
        best = f"no run has a {metric}"
    if max(table.shape) <= ANNOTATE_UP_TO:
        finite = values[np.isfinite(values)]
        middle = (finite.min() + finite.max()) / 2 if finite.size else 0.0
        for (i, j), v in np.ndenumerate(values):
            if np.isfinite(v):
                ax.text(j, i, _cell(v), ha="center", va="center", fontsize=7,
                        color="black" if v > middle else "white")
    note = f"; each cell the {'highest' if maximize else 'lowest'} over {', '.join(swept)}" if swept else ""
    ax.set_title(f"{metric} over {x} and {y}{note}\n{best}", fontsize=10)
    fig.savefig(target, format=fmt or _format(target), dpi=100)


def _points(ok, frame, x, y, metric, maximize, target, fmt):
    """The tried points at their values, coloured by the metric (the best over the other
    parameters where several share a point), the best one ringed."""
    best_last = ok.sort_values(metric, ascending=maximize, na_position="first", kind="stable")
    points = best_last.drop_duplicates([x, y], keep="last")
    points = points[np.isfinite(points[metric].to_numpy(dtype=float))]
    fig = _figure((8.0, 6.0))
    ax = fig.subplots()
    image = ax.scatter(points[x].to_numpy(dtype=float), points[y].to_numpy(dtype=float),
                       c=points[metric].to_numpy(dtype=float), cmap="viridis", s=60, edgecolors="none")
    cbar = fig.colorbar(image, ax=ax)
    cbar.set_label(metric)
    cbar.formatter.set_useOffset(False)
    ax.set_xlabel(x)
    ax.set_ylabel(y)
    ax.grid(alpha=0.3)
    if len(points):
        top = points.iloc[-1]
        ax.scatter([float(top[x])], [float(top[y])], s=220, facecolors="none", edgecolors="red", linewidths=2.0)
        best = f"best {metric} {float(top[metric]):,.6g} at {x}={float(top[x]):g}, {y}={float(top[y]):g}"
    else:
        best = f"no run has a {metric}"
    ax.set_title(f"{metric} at the {len(points)} points tried over {x} and {y}\n{best}", fontsize=10)
    fig.savefig(target, format=fmt or _format(target), dpi=100)


def _cell(value):
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.3g}"


def _box(fig, col, row):
    from matplotlib.patches import Rectangle

    return Rectangle((col - 0.5, row - 0.5), 1, 1, fill=False, edgecolor="red", linewidth=2.0)


def _dates(seconds):
    return pd.to_datetime(np.asarray(seconds, dtype=np.float64), unit="s", utc=True)


def walk_forward(wf, target, fmt=None):
    """The stitched out-of-sample equity beside the in-sample best's over the same span
    (both from the initial cash at the first test bar), and each window's test result."""
    fig = _figure((12, 8))
    top, bottom = fig.subplots(2, 1, height_ratios=(3, 1.4))
    cash = wf.initial_cash
    windows = wf.windows
    if len(wf.times):
        top.plot(_dates(wf.times), wf.out_of_sample, color="tab:red", linewidth=1.2,
                 label=f"out of sample (stitched test spans): {wf.out_of_sample[-1] - cash:+,.2f}")
    times, curve = wf.in_sample_curve()
    if len(curve):
        params = ", ".join(f"{n}={wf.in_sample[n]:g}" for n in _param_names(wf))
        top.plot(_dates(times), curve, color="tab:blue", linewidth=1.0,
                 label=f"in-sample best over all data ({params}): {curve[-1] - cash:+,.2f}")
    for start in windows["test_start"]:
        top.axvline(start, color="grey", linewidth=0.6, linestyle=":")
    top.axhline(cash, color="grey", linewidth=0.8, linestyle="--")
    top.set_ylabel("equity")
    top.ticklabel_format(axis="y", style="plain", useOffset=False)
    top.legend(loc="upper left", fontsize="small")
    top.grid(alpha=0.3)
    top.set_title(f"walk-forward, {len(windows)} windows, best {wf.metric} of each training span "
                  "run on the test span after it")

    test_net = pd.to_numeric(windows.get("test_net_money", pd.Series(np.nan, index=windows.index)),
                             errors="coerce").fillna(0.0)
    labels = [f"{s:%Y-%m-%d}" + (" (partial)" if p else "") for s, p in zip(windows["test_start"],
                                                                              windows["partial"])]
    at = np.arange(len(windows))
    bottom.bar(at - 0.2, test_net, width=0.4, color="tab:red", label="out of sample: the training span's best")
    if wf.in_sample_equity is not None:
        bottom.bar(at + 0.2, _span_results(wf), width=0.4, color="tab:blue",
                   label="in-sample best over all data, same span")
    bottom.set_xticks(at, labels, rotation=30, ha="right", fontsize="small")
    bottom.axhline(0, color="grey", linewidth=0.8)
    bottom.legend(loc="upper left", fontsize="small")
    bottom.set_ylabel("net money per test span")
    bottom.ticklabel_format(axis="y", style="plain", useOffset=False)
    bottom.grid(alpha=0.3, axis="y")
    fig.savefig(target, format=fmt or _format(target), dpi=100)


def _span_results(wf):
    """The in-sample best's equity change over each window's test span."""
    out = []
    starts = wf.windows["test_start"].map(lambda t: t.timestamp()).to_numpy()
    ends = wf.windows["test_end"].map(lambda t: t.timestamp()).to_numpy()
    for start, end in zip(starts, ends):
        first = int(np.searchsorted(wf.bar_times, start))
        last = int(np.searchsorted(wf.bar_times, end))
        before = wf.in_sample_equity[first - 1] if first else wf.initial_cash
        out.append(wf.in_sample_equity[last] - before)
    return out


def _param_names(wf):
    row = wf.in_sample
    return [n for n in row.index[:row.index.get_loc("orders")]]
