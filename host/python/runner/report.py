"""The backtest report: one dictionary, printed as tables or written as JSON.

Sections: ``run`` (data, session, strategy, money settings as given, parameters),
``summary`` (every statistic of runner.stats, and ``halted_at``), ``orders`` (every
order; the text shows the last rows), ``days`` (every session period: its bid bar,
RSI(14), PlainGradient(5) and the equity at its end; the text shows the last rows)
and ``equity`` (the equity at each bar's close: ``time``, the bars' start times in
epoch seconds, and ``value``, two arrays of equal length); then, when the strategy
declares lines to draw (its PLOT), ``lines``: for each, its ``panel`` and its ``time``
(epoch seconds of the bar or period ends its values belong to) and ``value`` arrays.

The JSON is strict: NaN and infinities are written as null, times of orders and days
as "YYYY-MM-DD HH:MM" (UTC). It is encoded with orjson where it is installed (the
host's research extra), the equity arrays handed over as NumPy arrays, and with the
standard library's json otherwise: the same bytes either way (Python's float repr,
the same indentation and key order).
"""

import contextlib
import json
import math
import sys

import numpy as np

try:
    import orjson
except ImportError:  # the backtest extra alone: the standard library's encoder
    orjson = None  # type: ignore[assignment]

from runner import stats as run_stats
from runner.data import format_time

__all__ = ["build", "text", "to_json", "to_json_bytes", "format_text", "plain", "order_kinds", "columns"]


def instrument_terms(instrument):
    """The terms of a runner.Instrument as the report shows them: name -> number, text
    or None (not set)."""
    c = instrument.commission
    if c is None:
        commission = None
    elif callable(c) and not hasattr(c, "per_unit"):
        commission = f"callable {getattr(c, '__qualname__', type(c).__name__)}"
    else:
        commission = ", ".join(f"{k} {getattr(c, k)!r}" for k in ("rate", "per_unit", "per_order", "minimum")
                               if getattr(c, k))
    return {"name": instrument.name, "lot": instrument.lot, "tick": instrument.tick, "margin": instrument.margin,
            "maintenance": instrument.maintenance, "commission": commission or None,
            "swap_long": instrument.swap_long, "swap_short": instrument.swap_short}


def plain(value):
    """`value` as a JSON value: numbers of NumPy as Python's, NaN/inf/NaT as None,
    durations as seconds; dicts and sequences converted throughout."""
    kind = type(value)  # the values of a report are mostly Python's own: those first, by exact type
    if kind is float:
        return value if math.isfinite(value) else None
    if kind is str or kind is int or kind is bool or value is None:
        return value
    if kind is dict:
        return {str(k): plain(v) for k, v in value.items()}
    if kind is list:
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [plain(v) for v in value]
    if value is None:
        return None
    if isinstance(value, (str, bool)):
        return value
    pd = sys.modules.get("pandas")  # a pandas value exists only once pandas is imported
    if pd is not None:
        if isinstance(value, pd.Series):
            return [plain(v) for v in value]
        if value is pd.NaT:
            return None
        if isinstance(value, pd.Timedelta):
            return value.total_seconds()
    if isinstance(value, np.timedelta64):
        return None if np.isnat(value) else value / np.timedelta64(1, "s")
    if isinstance(value, (np.bool_,)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        value = float(value)
        return value if math.isfinite(value) else None
    return value


def _time(seconds):
    return None if seconds is None or not math.isfinite(seconds) else format_time(seconds)


def order_kinds(orders):
    """(direction, entry_type) of each order as names ("BUY"/"SELL", "Market"/"Limit"/"Stop"),
    from the orders table's columns (a DataFrame or a mapping of columns) of names,
    trade.trade enum members or their values. A table without them is of an engine that
    takes buy-stop orders only."""
    from trade.trade import Direction, OrderType

    out = []
    for column, enum, default in (("direction", Direction, "BUY"), ("entry_type", OrderType, "Stop")):
        if column not in orders:
            out.append([default] * len(orders["id"]))
        else:
            out.append([v if isinstance(v, str) else enum(int(v)).name for v in orders[column].tolist()])
    return out


def _rows(columns, names):
    """The rows of a table's `names` columns, each a namespace of Python values."""
    from types import SimpleNamespace

    return [SimpleNamespace(**dict(zip(names, row)))
            for row in zip(*(np.asarray(columns[name]).tolist() for name in names))]


_ORDER_FIELDS = ("id", "submitted", "entry", "stop", "target", "quantity", "status", "fill_index", "fill_time",
                 "fill_price", "exit_time", "exit_price", "exit_reason", "expired_at", "gross_price", "commission",
                 "net_money")


def _orders(orders, swaps=False):
    """The orders as the report lists them; `swaps`: with each one's swap (a run with an
    instrument; the others keep their bytes)."""
    rows = []
    directions, entry_types = order_kinds(orders)
    for o, direction, entry_type in zip(_rows(orders, _ORDER_FIELDS), directions, entry_types):
        closed = o.status == "closed"
        filled = o.fill_index >= 0
        rows.append({
            "id": o.id,
            "direction": direction,
            "entry_type": entry_type,
            "submitted": _time(o.submitted),
            "entry": o.entry,
            "stop": o.stop,
            "target": o.target,
            "quantity": o.quantity,
            "status": o.status,
            "filled": _time(o.fill_time),
            "fill_price": o.fill_price,
            "exited": _time(o.exit_time),
            "exit_price": o.exit_price,
            "exit_reason": o.exit_reason,
            "expired": _time(o.expired_at),
            "gross_price": o.gross_price if closed else None,
            "commission": o.commission if filled else None,
            "net_money": o.net_money if closed else None,
        })
    if swaps:
        for row, swap in zip(rows, np.asarray(orders["swap"]).tolist()):
            row["swap"] = swap
    return rows


def _days(periods):
    return [{"date": str(p.date), "open": p.bid_open, "high": p.bid_high, "low": p.bid_low, "close": p.bid_close,
             "rsi": p.rsi, "gradient": p.gradient, "equity": p.equity}
            for p in _rows(periods, ("date", "bid_open", "bid_high", "bid_low", "bid_close", "rsi", "gradient",
                                     "equity"))]


def columns(result, table):
    """The columns of the result's `table` ("orders" or "periods"), name -> array: an
    EngineResult gives them without a DataFrame; another record's DataFrame gives its own."""
    columns = getattr(result, "columns", None)
    if columns is not None:
        return columns(table)
    frame = getattr(result, table)
    return {name: frame[name].to_numpy() for name in frame.columns}


def _epoch_array(times):
    """Epoch seconds as int64 where they are all whole (shorter JSON), else float64."""
    times = np.asarray(times, dtype=np.float64)
    if np.all(np.isfinite(times)) and np.all(times == np.round(times)):
        return times.astype(np.int64)
    return np.array(times)


def _epoch(times):
    """Epoch seconds as ints where they are whole (shorter JSON), else floats."""
    return _epoch_array(times).tolist()


def build(result, stats=None, rows=10, risk_free=0.0, equity=True, arrays=False):
    """The report of `result` (an EngineResult) and its `stats` (runner.stats.compute with
    the annual rate `risk_free`, made here when not given); `rows` orders and days are
    shown at the end of the text. `equity=False` leaves out the equity curve (a point a
    bar), which only the JSON holds: the text needs none of it. `arrays=True` keeps the
    curve's `time` and `value` as NumPy arrays (int64 seconds where every start is
    whole, else float64; float64 values, NaN where the report has null) rather than
    lists of Python numbers: to_json writes the same document from either."""
    return _build(result, stats, rows, risk_free, equity, arrays=arrays)


def text(result, stats=None, rows=10, risk_free=0.0):
    """format_text(build(result, stats, rows, risk_free, equity=False)), made from the
    last `rows` orders and periods alone: those the text shows."""
    return format_text(_build(result, stats, rows, risk_free, equity=False, last=rows))


def _build(result, stats, rows, risk_free, equity, last=None, arrays=False):
    """build(); with `last`, only that many orders and periods at the end, their numbers
    in "totals"."""
    if stats is None:
        stats = run_stats.compute(result, risk_free=risk_free)
    bars = result.bars
    orders, periods = columns(result, "orders"), columns(result, "periods")
    run = {
        "data": bars.source,
        "bars": len(bars),
        "days": len(periods["day"]),
        "first_bar": format_time(bars.start[0]),
        "last_bar": format_time(bars.start[-1]),
        "bar_seconds": bars.bar_seconds,
        "bars_without_volume": int(np.count_nonzero(getattr(bars, "no_volume", ()))),
        "spread": bars.spread,
        "session": result.session.rule,
        "session_rule": result.session.describe(),
        "strategy": result.strategy,
        "strategy_name": result.strategy_name,
        "instrument": result.instrument,
        "frequency": result.frequency,
        "initial_cash": result.initial_cash,
        "commission_rate": result.commission_rate,
        "risk_free": risk_free,
        "parameters": dict(result.params),
        "periodic_calls": result.periodic_calls,
    }
    terms = getattr(result, "instrument_terms", None)
    if terms is not None:  # the instrument traded (runner.Instrument): only when one was given
        run["instrument_terms"] = instrument_terms(terms)
    summary = {k: int(v) if k in run_stats.COUNTS else v for k, v in stats.items()}
    summary["halted_at"] = _time(result.halted_at)
    totals = {"orders": len(orders["id"]), "days": len(periods["day"])}
    if last is not None:
        def tail(columns):
            return {name: values[len(values) - last:] if last else values[:0] for name, values in columns.items()}

        orders, periods = tail(orders), tail(periods)
    with_swaps = terms is not None and "swap" in orders
    report = plain({"run": run, "summary": summary, "orders": _orders(orders, swaps=with_swaps), "days": _days(periods),
                    "rows": rows})
    if last is not None:
        report["totals"] = totals
    if equity:
        curve = np.asarray(result.equity, dtype=np.float64)
        if arrays:
            report["equity"] = {"time": _epoch_array(bars.start), "value": np.array(curve)}
        else:
            values = curve.tolist() if np.all(np.isfinite(curve)) else [plain(v) for v in curve]
            report["equity"] = {"time": _epoch(bars.start), "value": values}
        lines = getattr(result, "lines", None)
        if lines:
            report["lines"] = {str(name): _line(line, arrays) for name, line in lines.items()}
    return report


def _line(line, arrays):
    """One of the strategy's lines as the JSON holds it: its panel, the times its values
    are drawn at (epoch seconds) and the values (null for none)."""
    values = np.asarray(line["value"], dtype=np.float64)
    if arrays:
        return {"panel": line["panel"], "time": _epoch_array(line["time"]), "value": np.array(values)}
    return {"panel": line["panel"], "time": _epoch(line["time"]), "value": [plain(v) for v in values.tolist()]}


_CURVE = "\x00equity curve\x00"


def to_json(report):
    """Strict JSON (no NaN or Infinity); the equity arrays on one line each."""
    if orjson is not None:
        with contextlib.suppress(_Stdlib):
            return _orjson(report).decode()
    return _stdlib(report)


def to_json_bytes(report):
    """to_json(report) encoded as UTF-8, made without the str in between where orjson is
    installed."""
    if orjson is not None:
        with contextlib.suppress(_Stdlib):
            return _orjson(report)
    return _stdlib(report).encode()


class _Stdlib(Exception):
    """A report that orjson would write otherwise than the standard library's json, or
    refuses (a float subclass, an int beyond 64 bits, a lone surrogate, NaN in the head):
    the standard library writes it, whose bytes, and errors, are the reference."""


def _curve(report):
    """The report without its compact parts, the equity curve and the strategy's lines
    (a placeholder in the place of each, keeping the key order), and those parts:
    (head, [(placeholder, part, depth)]), each part's arrays to go on one line each."""
    curve = report.get("equity")
    if curve is None:
        return report, []
    head = dict(report, equity=_CURVE)
    parts = [(_CURVE, curve, 1)]
    lines = report.get("lines")
    if lines:
        head["lines"] = {}
        for i, (name, line) in enumerate(lines.items()):
            head["lines"][name] = placeholder = f"\x00line {i}\x00"
            parts.append((placeholder, line, 2))
    return head, parts


def _stdlib(report):
    head, parts = _curve(report)
    text = json.dumps(head, indent=2, ensure_ascii=False, allow_nan=False)
    for placeholder, part, depth in parts:
        pad = "  " * (depth + 1)
        fields = ",\n".join(
            f'{pad}"{key}": ' + (json.dumps(values, ensure_ascii=False) if isinstance(values, str) else
                                 json.dumps(_listed(values), allow_nan=False, separators=(",", ":")))
            for key, values in part.items())
        text = text.replace(json.dumps(placeholder), "{\n" + fields + "\n" + "  " * depth + "}", 1)
    return text + "\n"


def _listed(values):
    """A curve's values as the JSON's list: NumPy arrays (build(arrays=True)) to Python
    numbers, NaN and infinities to None."""
    if not isinstance(values, np.ndarray):
        return values
    if values.dtype.kind == "f" and not np.all(np.isfinite(values)):
        return [plain(v) for v in values]
    return values.tolist()


# orjson and float.__repr__ write every float alike but those of 0 < |x| < 1e-4:
# 0.00001 for 1e-05, 1e-7 for 1e-07.
_SMALL = 1e-4


def _orjson(report):
    head, compact = _curve(report)
    try:
        text = orjson.dumps(_exact(head), option=orjson.OPT_INDENT_2)
    except TypeError as exc:  # orjson.JSONEncodeError: what it does not take
        raise _Stdlib(str(exc)) from exc
    parts = []
    for placeholder, part, depth in compact:
        before, text = text.split(json.dumps(placeholder).encode(), 1)
        pad = b"  " * (depth + 1)
        parts += [before, b"{\n"]
        for i, (key, values) in enumerate(part.items()):
            written = (json.dumps(values, ensure_ascii=False).encode() if isinstance(values, str) else
                       _orjson_array(values))
            parts += [b",\n" if i else b"", pad, b'"', key.encode(), b'": ', written]
        parts += [b"\n", b"  " * depth, b"}"]
    parts += [text, b"\n"]
    return b"".join(parts)  # the arrays copied once


def _orjson_array(values):
    """One curve array on one line, as _stdlib writes it."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "fiu":
        values = np.ascontiguousarray(values)
        if values.dtype.kind == "f":
            values = values.astype(np.float64, copy=False)
            if np.any((np.abs(values) < _SMALL) & (values != 0)):  # rare: this array as json writes it
                return json.dumps(_listed(values), allow_nan=False, separators=(",", ":")).encode()
        return orjson.dumps(values, option=orjson.OPT_SERIALIZE_NUMPY)  # NaN, inf: null, as plain gives
    try:
        return orjson.dumps(_exact(values))
    except TypeError as exc:
        raise _Stdlib(str(exc)) from exc


def _exact(value):
    """`value` for orjson: the floats it writes otherwise than float.__repr__ as
    fragments of their repr; NaN and infinity refused (the standard library raises)."""
    kind = type(value)
    if kind is dict:
        items = value.items()
    elif kind is list or kind is tuple:
        items = enumerate(value)
    elif kind is float:
        return _float(value)
    else:
        return value
    out = {} if kind is dict else [None] * len(value)
    for key, v in items:
        kind = type(v)
        if kind is float:
            # inline: most floats are written alike (no call for them)
            out[key] = v if (_SMALL <= v < _INF or -_INF < v <= -_SMALL or v == 0) else _float(v)
        elif kind is str or kind is int or kind is bool or v is None:
            out[key] = v
        else:
            out[key] = _exact(v)
    return out


_INF = math.inf


def _float(value):
    if value != value or value in (_INF, -_INF):
        raise _Stdlib("NaN or infinity")
    if value and -_SMALL < value < _SMALL:
        return orjson.Fragment(repr(value))
    return value


# ------------------------------------------------------------------ text

def _num(value, places):
    return "-" if value is None else f"{value:,.{places}f}"


def _pct(value, places=2):
    return "-" if value is None else f"{value:,.{places}f}%"


def _duration(days):
    """`days` as pandas writes a Timedelta of them rounded to the second ("2 days 01:00:00")."""
    if days is None:
        return "-"
    ns = int(days * 24 * 3600 * 1_000_000_000)  # to nanoseconds as Timedelta(days=...) does
    seconds, rest = divmod(ns, 1_000_000_000)
    if rest > 500_000_000 or (rest == 500_000_000 and seconds % 2):  # to the second, half to even
        seconds += 1
    if seconds < 0:
        import pandas as pd

        return str(pd.Timedelta(seconds=seconds))
    minutes, second = divmod(seconds, 60)
    hours, minute = divmod(minutes, 60)
    day, hour = divmod(hours, 24)
    return f"{day} days {hour:02d}:{minute:02d}:{second:02d}"


def _table(headers, rows, align):
    """Rows in columns, `align` one '<' or '>' per column; no header line when headers is None."""
    cells = ([[str(h) for h in headers]] if headers else []) + [[str(c) for c in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(align))]

    def line(row):
        return "  ".join(c.rjust(w) if a == ">" else c.ljust(w) for c, w, a in zip(row, widths, align)).rstrip()

    lines = [line(r) for r in cells]
    if headers:
        lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def format_text(report):
    run, s = report["run"], report["summary"]
    spread = "from the file" if run["spread"] is None else f"bid + {run['spread']:g}"
    params = ", ".join(f"{k}={v!r}" for k, v in run["parameters"].items())
    head = [
        f"Backtest of {run['strategy']} ({run['strategy_name']}) on {run['instrument']}, frequency {run['frequency']}",
        f"  data         {run['data']}",
        f"  bars         {run['bars']} from {run['first_bar']} to {run['last_bar']} UTC, {run['days']} periods",
        f"  session      {run['session_rule']}",
        f"  ask          {spread}",
        f"  parameters   {params}",
        f"  money        initial cash {run['initial_cash']:,.2f}, commission rate {run['commission_rate']!r} "
        "per leg of price x quantity",
        f"  statistics   Sharpe, Sortino and volatility from the daily returns at each session's close, "
        f"{_num(s['sessions_per_year'], 1)} sessions a year; risk-free rate {run['risk_free']:g} a year",
    ]
    if run.get("bars_without_volume"):
        head.append(f"  volume       missing on {run['bars_without_volume']} of {run['bars']} bars, taken as 0 "
                    "(volume trades nothing here)")
    terms = run.get("instrument_terms")
    if terms is not None:
        head.append("  instrument   " + ", ".join(f"{k} {v}" for k, v in terms.items() if v is not None))
    if s["halted_at"]:
        below = s.get("lowest_equity")
        gap = f" (below 0 through a gap: lowest {_num(below, 2)})" if below is not None and below < 0 else ""
        head.append(f"  halted       equity reached zero at {s['halted_at']} UTC{gap}; no position opened after it")
    win_rate = _pct(s["win_rate_pct"], 1)
    # No losing trade: the profit factor is infinite (null in the JSON).
    factor = "inf" if s["profit_factor"] is None and s["wins"] and not s["losses"] else _num(s["profit_factor"], 3)
    summary = [
        ("orders", s["orders"], "fills", s["fills"]),
        ("expiries", s["expiries"], "skips", s["skips"]),
        ("cancels", s["cancels"], "refusals", s["refusals"]),
        ("wins", s["wins"], "losses", s["losses"]),
        ("win rate", win_rate, "exits stop/target/close/end",
         f"{s['stop_exits']}/{s['target_exits']}/{s['close_exits']}/{s['end_of_data_exits']}"),
        ("gross result, price", _num(s["gross_price"], 5), "gross result, money", _num(s["gross_money"], 2)),
        ("net result, price", _num(s["net_price"], 5), "net result, money", _num(s["net_money"], 2)),
        ("commission, money", _num(s["commission"], 2), "max drawdown",
         f"{_num(s['max_drawdown'], 2)} ({_pct(s['max_drawdown_pct'])})"),
        ("initial cash", _num(s["initial_cash"], 2), "final equity", _num(s["final_equity"], 2)),
        ("return", _pct(s["return_pct"]), "buy and hold return", _pct(s["buy_and_hold_return_pct"])),
        ("CAGR", _pct(s["cagr_pct"]), "volatility (annual)", _pct(s["volatility_pct"])),
        ("Sharpe ratio", _num(s["sharpe"], 3), "Sortino ratio", _num(s["sortino"], 3)),
        ("Sharpe, per bar", _num(s["sharpe_per_bar"], 3), "Sortino, per bar", _num(s["sortino_per_bar"], 3)),
        ("Calmar ratio", _num(s["calmar"], 3), "exposure", _pct(s["exposure_pct"])),
        ("profit factor", factor, "expectancy, money", _num(s["expectancy"], 2)),
        ("average trade", _pct(s["avg_trade_pct"], 3), "best / worst trade",
         f"{_pct(s['best_trade_pct'], 3)} / {_pct(s['worst_trade_pct'], 3)}"),
        ("max drawdown duration", _duration(s["max_drawdown_days"]), "average trade duration",
         _duration(s["avg_trade_days"])),
    ]
    if terms is not None:
        summary.append(("margin call exits", s["margin_call_exits"], "swaps, money", _num(s["swaps"], 2)))
    out = ["\n".join(head), "", "Summary", _table(None, summary, "<><>")]

    rows = report["rows"]
    totals = report.get("totals", {"orders": len(report["orders"]), "days": len(report["days"])})
    orders = report["orders"][-rows:] if rows else []
    if orders:
        out += ["", f"Last {len(orders)} of {totals['orders']} orders"]
        out.append(_table(
            ("id", "side", "type", "submitted", "entry", "stop", "target", "status", "filled", "fill", "exited",
             "exit", "reason", "net money"),
            [(o["id"], o["direction"], o["entry_type"], o["submitted"], _num(o["entry"], 5), _num(o["stop"], 5), _num(o["target"], 5), o["status"],
              o["filled"] or "-", _num(o["fill_price"], 5), o["exited"] or "-", _num(o["exit_price"], 5),
              o["exit_reason"] or "-", _num(o["net_money"], 2)) for o in orders],
            "><<<>>><<><><>"))
    days = report["days"][-rows:] if rows else []
    if days:
        out += ["", f"Last {len(days)} of {totals['days']} periods (bid): RSI(14) of open/close, "
                "PlainGradient(5) of closes"]
        out.append(_table(
            ("date", "open", "high", "low", "close", "RSI(14)", "gradient(5)", "equity"),
            [(d["date"], _num(d["open"], 5), _num(d["high"], 5), _num(d["low"], 5), _num(d["close"], 5),
              _num(d["rsi"], 4), "-" if d["gradient"] is None else f"{d['gradient']:.3e}", _num(d["equity"], 2))
             for d in days],
            "<>>>>>>>"))
    return "\n".join(out)
