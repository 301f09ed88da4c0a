"""Status and export, paper trading's fifth stage: where a journaled run stands
(position, cash, equity, working orders, last bar) and the run written as the
backtest's JSON report and its orders table.

Rules: the journal is opened read-only and read in one transaction; the outputs follow
the host's output rules (runner.outputs), the journal itself never one of them.
"""

from datetime import datetime

from runner.data import InputError, format_time
from runner.paper.journal import Journal, JournalError, _plain
from runner.paper.trader import _new_engine


def _order(trade):
    def get(name):
        return _plain(getattr(trade, name, None))

    submitted = getattr(trade, "submit_datetime", None)
    return {"id": get("id"), "direction": str(getattr(trade, "direction", "")).rpartition(".")[2],
            "entry_type": str(getattr(trade, "entry_type", "")).rpartition(".")[2], "quantity": get("quantity"),
            "entry": get("entryPrice"), "stop": get("stopLossPrice"), "target": get("profitTargetPrice"),
            "submitted": format_time(submitted.timestamp()) if isinstance(submitted, datetime) else None}


def _restored(journal, settings):
    return None if settings is None else journal.engine(settings, lambda: _new_engine(settings))


def status(db):
    """Where the run in `db` stands: position, cash, equity, working orders, last bar."""
    journal = Journal(db, write=False)
    try:
        settings = journal.settings()
        engine = _restored(journal, settings)
        counts = journal.counts()
    finally:
        journal.close()
    if engine is None:
        cash = float(settings["cash"]) if settings else None
        return {"position": 0, "cash": cash, "equity": cash, "orders": [], "last_bar": None, **counts}
    broker = engine.broker
    return {"position": _plain(broker.position), "cash": _plain(broker.cash), "equity": _plain(broker.equity),
            "orders": [_order(t) for t in list(broker.orders)], "last_bar": _plain(engine.last_start), **counts}


def export(db, *, json_path=None, csv_path=None, parquet_path=None, rows=10):
    """Writes the run in `db` as the backtest's JSON report and its orders table."""
    import pandas as pd

    from runner import outputs, report
    from runner import stats as run_stats
    from runner.backtest import _trades

    targets = {"--json": json_path, "--csv": csv_path, "--parquet": parquet_path}
    if not any(targets.values()):
        raise InputError("give at least one of --json, --csv, --parquet")
    outputs.check_distinct(targets)
    outputs.check(targets, inputs=[db])  # the journal itself is no output
    if parquet_path:
        try:
            import pyarrow  # type: ignore[import]  # noqa: F401
        except ImportError as exc:
            raise InputError(f"--parquet needs pyarrow ({exc})") from None
    journal = Journal(db, write=False)
    try:
        settings = journal.settings()
        engine, bars, equity = (None, None, None) if settings is None else \
            journal.engine(settings, lambda: _new_engine(settings), history=True)
    finally:
        journal.close()
    if engine is None:
        raise JournalError(f"{db}: no bar applied yet: nothing to export")
    result = engine.finish(bars, equity)
    writes = []
    if json_path:
        text = report.to_json_bytes(report.build(result, run_stats.compute(result), rows=rows, arrays=True))
        writes.append((json_path, lambda f: f.write(text)))
    trades = _trades(result.orders) if csv_path or parquet_path else None
    if csv_path:
        table = trades.to_csv(index=False).encode()
        writes.append((csv_path, lambda f: f.write(table)))
    if parquet_path:
        import io

        buffer = io.BytesIO()
        pd.DataFrame(trades).to_parquet(buffer, index=False)
        writes.append((parquet_path, lambda f: f.write(buffer.getvalue())))
    outputs.write_all(writes, inputs=[db])
