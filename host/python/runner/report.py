"""The backtest report: one dictionary, printed as tables or written as JSON.

Sections: ``run`` (data, strategy, money settings, parameters), ``summary`` (order
counts, results, drawdown, final equity), ``orders`` (every order; the text shows
the last rows) and ``days`` (the last rows of the daily bid bars with RSI and
PlainGradient).

A closed trade counts as a win when its net money result is above zero, else as a
loss. The maximum drawdown is the largest fall of the equity curve (cash plus the
open position at each bar's bid close) from its running peak, the initial cash
included; its percentage is that fall over the peak it fell from.
"""

import json
import math

import numpy as np

from runner.data import format_time

__all__ = ["build", "to_json", "format_text", "drawdown"]


def _time(seconds):
    return None if seconds is None or math.isnan(seconds) else format_time(seconds)


def _value(x):
    return None if isinstance(x, float) and math.isnan(x) else x


def _order_row(o):
    return {
        "id": o["id"],
        "submitted": _time(o["submitted"]),
        "entry": o["entry"],
        "stop": o["stop"],
        "target": o["target"],
        "quantity": o["quantity"],
        "status": o["status"],
        "filled": _time(o["fill_time"]),
        "fill_price": _value(o["fill_price"]),
        "exited": _time(o["exit_time"]),
        "exit_price": _value(o["exit_price"]),
        "exit_reason": o["exit_reason"],
        "expired": _time(o["expired_at"]),
        "gross_price": _value(o["gross_price"]),
        "commission": o["commission"] if o["fill_index"] >= 0 else None,
        "net_money": _value(o["net_money"]),
    }


def drawdown(initial, equity):
    """(largest fall of `equity` from its running peak, that fall over the peak it fell
    from, the largest such ratio); the running peak starts at `initial`."""
    equity = np.asarray(equity, dtype=np.float64)
    if not len(equity):
        return 0.0, 0.0
    peak = np.maximum.accumulate(np.concatenate(([initial], equity)))[1:]
    fall = peak - equity
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.where(peak > 0, fall / peak, 0.0)
    return max(0.0, float(fall.max())), max(0.0, float(ratio.max()))


def build(result, rows=10):
    """The report of an engine result (runner.engine.EngineResult); `rows` days are kept in `days`."""
    bars, orders = result.bars, result.orders
    records = orders.to_dict("records")
    closed = [o for o in records if o["status"] == "closed"]
    wins = sum(1 for o in closed if o["net_money"] > 0)
    worst, worst_pct = drawdown(result.initial_cash, result.equity)
    summary = {
        "orders": len(records),
        "fills": sum(1 for o in records if o["fill_index"] >= 0),
        "expiries": sum(1 for o in records if o["status"] == "expired"),
        "skips": sum(1 for o in records if o["status"] == "skipped"),
        "closed": len(closed),
        "wins": wins,
        "losses": len(closed) - wins,
        "win_rate": wins / len(closed) if closed else None,
        "stop_exits": sum(1 for o in closed if o["exit_reason"] == "stop"),
        "target_exits": sum(1 for o in closed if o["exit_reason"] == "target"),
        "end_of_data_exits": sum(1 for o in closed if o["exit_reason"] == "end of data"),
        "gross_price": sum(o["gross_price"] for o in closed),
        "net_price": sum(o["net_money"] / o["quantity"] for o in closed),
        "gross_money": sum(o["gross_price"] * o["quantity"] for o in closed),
        "commission": sum(o["commission"] for o in closed),
        "net_money": sum(o["net_money"] for o in closed),
        "max_drawdown": worst,
        "max_drawdown_pct": worst_pct * 100.0,
        "initial_cash": result.initial_cash,
        "final_equity": result.final_equity,
        "halted_at": _time(result.halted_at),
    }
    run = {
        "data": str(bars.source),
        "bars": len(bars),
        "days": len(result.periods),
        "first_bar": format_time(bars.start[0]),
        "last_bar": format_time(bars.start[-1]),
        "bar_seconds": bars.bar_seconds,
        "spread": bars.spread,
        "session": result.session.rule,
        "session_rule": result.session.describe(),
        "strategy": result.strategy,
        "strategy_name": result.strategy_name,
        "instrument": result.instrument,
        "frequency": result.frequency,
        "initial_cash": result.initial_cash,
        "commission_rate": result.commission_rate,
        "parameters": dict(result.params),
        "periodic_calls": result.periodic_calls,
    }
    periods = result.periods.iloc[-rows:] if rows else result.periods.iloc[:0]
    days = [{"date": d["date"].isoformat(), "open": d["bid_open"], "high": d["bid_high"], "low": d["bid_low"],
             "close": d["bid_close"], "rsi": _value(d["rsi"]), "gradient": _value(d["gradient"]),
             "equity": d["equity"]}
            for d in periods.to_dict("records")]
    return {"run": run, "summary": summary, "orders": [_order_row(o) for o in records], "days": days,
            "rows": rows}


def to_json(report):
    return json.dumps(report, indent=2, ensure_ascii=False) + "\n"


# ------------------------------------------------------------------ text

def _num(value, places):
    return "-" if value is None else f"{value:,.{places}f}"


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
        f"  bars         {run['bars']} from {run['first_bar']} to {run['last_bar']} UTC, {run['days']} days",
        f"  ask          {spread}",
        f"  session      {run['session_rule']}",
        f"  parameters   {params}",
        f"  money        initial cash {run['initial_cash']:,.2f}, commission rate {run['commission_rate']:.6g} "
        "per leg of price x quantity",
    ]
    win_rate = "-" if s["win_rate"] is None else f"{s['win_rate'] * 100:.1f}%"
    summary = [
        ("orders", s["orders"], "fills", s["fills"]),
        ("expiries", s["expiries"], "skips", s["skips"]),
        ("wins", s["wins"], "losses", s["losses"]),
        ("win rate", win_rate, "exits stop/target/end",
         f"{s['stop_exits']}/{s['target_exits']}/{s['end_of_data_exits']}"),
        ("gross result, price", _num(s["gross_price"], 5), "gross result, money", _num(s["gross_money"], 2)),
        ("net result, price", _num(s["net_price"], 5), "net result, money", _num(s["net_money"], 2)),
        ("commission, money", _num(s["commission"], 2), "max drawdown",
         f"{_num(s['max_drawdown'], 2)} ({s['max_drawdown_pct']:.2f}%)"),
        ("initial cash", _num(s["initial_cash"], 2), "final equity", _num(s["final_equity"], 2)),
    ]
    out = ["\n".join(head), "", "Summary", _table(None, summary, "<><>")]
    if s["halted_at"]:
        out.append(f"halted: the equity reached zero at {s['halted_at']} UTC; no position was opened after that")

    rows = report["rows"]
    orders = report["orders"][-rows:] if rows else []
    if orders:
        out += ["", f"Last {len(orders)} of {len(report['orders'])} orders"]
        out.append(_table(
            ("id", "submitted", "entry", "stop", "target", "status", "filled", "fill", "exited", "exit", "reason",
             "net money"),
            [(o["id"], o["submitted"], _num(o["entry"], 5), _num(o["stop"], 5), _num(o["target"], 5), o["status"],
              o["filled"] or "-", _num(o["fill_price"], 5), o["exited"] or "-", _num(o["exit_price"], 5),
              o["exit_reason"] or "-", _num(o["net_money"], 2)) for o in orders],
            "><>>><<><><>"))
    if report["days"]:
        out += ["", f"Last {len(report['days'])} days (bid): RSI(14) of open/close, PlainGradient(5) of closes"]
        out.append(_table(
            ("date", "open", "high", "low", "close", "RSI(14)", "gradient(5)", "equity"),
            [(d["date"], _num(d["open"], 5), _num(d["high"], 5), _num(d["low"], 5), _num(d["close"], 5),
              _num(d["rsi"], 4), "-" if d["gradient"] is None else f"{d['gradient']:.3e}", _num(d["equity"], 2))
             for d in report["days"]],
            "<>>>>>>>"))
    return "\n".join(out)
