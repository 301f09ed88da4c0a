"""Status and export, paper trading's sixth stage: where a journaled run stands
(position, cash, equity, working orders, last bar) and the run written as the
backtest's JSON report and its orders table.

Rules: the journal is opened read-only and read in one transaction, its plain rows
only (status: the status row; export: the bars, fed again through a new engine of the
journal's strategy and checked against the journaled events and equity), never the
pickled state; the outputs follow the host's output rules (runner.outputs), none of
them the journal, its companions (-wal, -shm, -journal) or an input of its runs.
"""

import os
import sqlite3

from runner.data import InputError
from runner.paper.journal import COMPANIONS, Journal, JournalError, _status_of, damaged
from runner.paper.trader import _new_engine, _strategy_label
from runner.paper.venue import venue_status


def status(db):
    """Where the run in `db` stands: position, cash, equity, working orders, last bar,
    the session rule; read from the journal's plain rows (its stored state, a pickle,
    is not read)."""
    journal = Journal(db, write=False)
    try:
        settings = journal.settings()
        found = journal.status()
        if found is None and settings is not None and journal.last() is not None:
            # A journal of format 2 that no run has carried on: its bars fed again.
            engine = journal.replay(settings, lambda: _new_engine(settings))[0]
            found = _status_of(engine)
        counts = journal.counts()
        fix = venue_status(journal.conn) if "venue_orders" in journal._tables() else None
    except sqlite3.DatabaseError as exc:
        raise JournalError(damaged(db, exc)) from None
    finally:
        journal.close()
    session = None if settings is None else settings["session"]
    if found is None:
        cash = float(settings["cash"]) if settings else None
        found = {"position": 0, "cash": cash, "equity": cash, "orders": [], "last_bar": None}
    return {**found, "session": session, **counts, "fix": fix}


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
    if parquet_path:
        try:
            import pyarrow  # type: ignore[import]  # noqa: F401
        except ImportError as exc:
            raise InputError(f"--parquet needs pyarrow ({exc})") from None
    journal = Journal(db, write=False)
    try:
        settings = journal.settings()
        inputs = [db, *journal.inputs()]
        if settings is not None and not journal.inputs():  # kept since format 3: the first feed at least
            inputs.append(settings.get("first_bars", {}).get("source"))
        for path in (db, os.path.realpath(db)):
            inputs += [f"{path}{suffix}" for suffix in COMPANIONS]
        outputs.check(targets, inputs=[p for p in inputs if p])  # nothing the run reads is an output
        found = None if settings is None else journal.replay(settings, lambda: _new_engine(settings))
    except sqlite3.DatabaseError as exc:
        raise JournalError(damaged(db, exc)) from None
    finally:
        journal.close()
    if found is None:
        raise JournalError(f"{db}: no bar applied yet: nothing to export")
    engine, bars, equity = found
    result = engine.finish(bars, equity)
    result.strategy = _strategy_label(settings["strategy"])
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
    outputs.write_all(writes, inputs=inputs)
