"""The journal, paper trading's third stage: the run's SQLite database (WAL mode) with
its settings, the bars applied and their equity, the orders, fills and exits, the
refused lines and the engine's pickled state after the last bar.

Rules: a commit is one transaction, so a crash leaves a bar applied or not at all; the
state is restored with the bars journaled after it fed again and checked against the
journal's events and equity. One runner writes a journal at a time (a file lock).
"""

import fcntl
import json
import math
import os
import pickle
import sqlite3
import sys
import time
from datetime import datetime

import numpy as np

from runner.data import COLUMNS, Bars

JOURNAL_FORMAT = "2"
# The stored engine state: a pickle (protocol 5) of a runner.engine.Engine made with
# history=False (the journal keeps the bars and their equity).
STATE_LAYOUT = "engine-nohistory-pickle-5"
_PICKLE_PROTOCOL = 5
_PRICES = COLUMNS[2:]  # bid_open ... ask_close, volume


class JournalError(Exception):
    """The database is not a journal this runner can carry on: one line naming it."""


_SCHEMA = """
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE bars (
  start REAL PRIMARY KEY, end REAL NOT NULL, line INTEGER NOT NULL, live INTEGER NOT NULL,
  bid_open REAL, bid_high REAL, bid_low REAL, bid_close REAL,
  ask_open REAL, ask_high REAL, ask_low REAL, ask_close REAL, volume REAL, equity REAL NOT NULL);
CREATE TABLE events (
  seq INTEGER PRIMARY KEY, bar REAL NOT NULL, live INTEGER NOT NULL, kind TEXT NOT NULL, id INTEGER,
  time REAL, price REAL, commission REAL, net_money REAL, detail TEXT NOT NULL);
CREATE TABLE refusals (seq INTEGER PRIMARY KEY, line INTEGER, text TEXT, reason TEXT NOT NULL);
CREATE TABLE state (slot INTEGER PRIMARY KEY CHECK (slot = 0), bar REAL NOT NULL, bars INTEGER NOT NULL,
  layout TEXT NOT NULL, engine BLOB NOT NULL);
"""


def _plain(value):
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (np.floating, float)):
        value = float(value)
        return value if math.isfinite(value) else None
    if isinstance(value, (str, int, bool)) or value is None:
        return value
    if isinstance(value, datetime):
        return value.timestamp()
    return str(value)


def _detail(event):
    """An event as the journal keeps it: JSON of its fields, the bar's start left out."""
    return json.dumps({k: _plain(v) for k, v in event.items() if k != "bar"}, sort_keys=True)


class Journal:
    """The run's SQLite database: settings, bars applied, events, refusals and the
    engine state after the last bar."""

    def __init__(self, path, *, write, sync="full"):
        self.path = str(path)
        self._lock = None
        exists = os.path.exists(self.path)
        if not write and not exists:
            raise JournalError(f"{self.path}: no such database")
        if exists and os.path.isdir(self.path):
            raise JournalError(f"{self.path}: is a folder, not a database")
        try:
            if write:
                self.conn = sqlite3.connect(self.path, isolation_level=None, timeout=30)
            else:
                self.conn = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, isolation_level=None,
                                            timeout=30)
            tables = {r[0] for r in self.conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        except sqlite3.DatabaseError as exc:
            raise JournalError(f"{self.path}: not a paper-trading journal ({exc})") from None
        if write:
            self._lock = open(self.path, "rb")  # noqa: SIM115 - the lock lives as long as the journal
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise JournalError(f"{self.path}: another runner is using this database") from None
        if not tables and write:
            self.conn.execute("PRAGMA journal_mode = WAL")
            self.conn.execute("BEGIN IMMEDIATE")
            self.conn.executescript(_SCHEMA)  # (executescript commits)
            self.conn.execute("INSERT INTO meta VALUES ('format', ?)", (JOURNAL_FORMAT,))
        else:
            if "meta" not in tables:
                raise JournalError(f"{self.path}: not a paper-trading journal (no meta table)")
            row = self.conn.execute("SELECT value FROM meta WHERE key = 'format'").fetchone()
            if row is None or row[0] != JOURNAL_FORMAT:
                found = "none" if row is None else repr(row[0])
                raise JournalError(f"{self.path}: journal format {found} is not one this runner knows "
                                   f"({JOURNAL_FORMAT!r})")
            if write:
                self.conn.execute("PRAGMA journal_mode = WAL")
        if write:
            self.conn.execute(f"PRAGMA synchronous = {sync.upper()}")
        self.replayed = 0  # bars fed again after the stored state by engine()
        self._pause = float(os.environ.get("BARCORE_PAPER_PAUSE") or 0)
        self._trace = bool(os.environ.get("BARCORE_PAPER_TRACE"))

    def close(self):
        self.conn.close()
        if self._lock is not None:
            self._lock.close()

    def settings(self):
        row = self.conn.execute("SELECT value FROM meta WHERE key = 'settings'").fetchone()
        return None if row is None else json.loads(row[0])

    def last(self):
        """(start, line) of the last bar applied, or None."""
        return self.conn.execute("SELECT start, line FROM bars ORDER BY start DESC LIMIT 1").fetchone()

    def last_close(self):
        """(ask_close, bid_close) of the last bar applied."""
        return self.conn.execute("SELECT ask_close, bid_close FROM bars ORDER BY start DESC LIMIT 1").fetchone()

    def _events_after(self, start):
        return [row[0] for row in self.conn.execute("SELECT detail FROM events WHERE bar > ? ORDER BY seq",
                                                    (-math.inf if start is None else start,))]

    def bars_after(self, start, settings):
        """The bars journaled after `start` (None: all), and their equity; None when none."""
        rows = self.conn.execute("SELECT * FROM bars WHERE start > ? ORDER BY start",
                                 (-math.inf if start is None else start,)).fetchall()
        if not rows:
            return None
        cols = list(zip(*rows))
        values = {"start": np.array(cols[0], dtype=np.float64), "end": np.array(cols[1], dtype=np.float64)}
        for i, name in enumerate(_PRICES):
            values[name] = np.array(cols[4 + i], dtype=np.float64)
        first = settings["first_bars"]
        bars = Bars(values, np.array(cols[2], dtype=np.int64), source=first["source"], spread=first["spread"],
                    bar_seconds=first["bar_seconds"], instrument=first["instrument"])
        return bars, np.array(cols[4 + len(_PRICES)], dtype=np.float64)

    def engine(self, settings, new_engine, *, history=False):
        """The engine after the last bar journaled: the stored state, and the bars
        journaled after it fed again (their events and equity checked against the
        journal's), or `new_engine()` and every bar when no state is stored. None
        before any bar. With `history`, (engine, every bar journaled, their equity).
        Read in one transaction, so a runner committing meanwhile is not seen halfway."""
        self.conn.execute("BEGIN")
        try:
            engine = self._engine(settings, new_engine)
            return (engine, *(self.bars_after(None, settings) or (None, None))) if history else engine
        finally:
            self.conn.execute("ROLLBACK")

    def _engine(self, settings, new_engine):
        row = self.conn.execute("SELECT bar, layout, engine FROM state WHERE slot = 0").fetchone()
        if row is None:
            engine, at = None, None
        else:
            at, layout, blob = row
            if layout != STATE_LAYOUT:
                raise JournalError(f"{self.path}: the stored engine state has layout {layout!r}, not one this "
                                   f"runner knows ({STATE_LAYOUT!r})")
            try:
                engine = pickle.loads(blob)
            except Exception as exc:  # noqa: BLE001 - whatever stops the restore, in one line
                first = str(exc).splitlines()[0] if str(exc) else ""
                raise JournalError(f"{self.path}: the stored engine state cannot be restored: "
                                   f"{type(exc).__name__}: {first}") from None
        if settings is None:
            return engine
        after = self.bars_after(at, settings)
        self.replayed = 0 if after is None else len(after[0])
        if after is None:
            return engine
        bars, equity = after
        if engine is None:
            engine = new_engine()
        try:
            engine.feed(bars)
        except Exception as exc:  # noqa: BLE001 - whatever stops the replay, in one line
            raise JournalError(f"{self.path}: the bars journaled after the stored state cannot be fed again: "
                               f"{type(exc).__name__}: {exc}") from None
        again = [_detail(e) for e in engine.take_events()]
        if again != self._events_after(at) or engine.take_equity().tobytes() != equity.tobytes():
            raise JournalError(f"{self.path}: the bars journaled after the stored state give other orders, fills, "
                               "exits or equity when fed again than the journal holds; not carrying on")
        return engine

    def commit(self, bars, events, *, live, equity=None, settings=None, refusals=(), state=None):
        """One transaction: `bars` (a Bars, may be None) with their `equity` and
        `events` (the engine's events of those bars, each with its bar's start as
        "bar"), the refusals, the settings when given, and `state` (the pickled engine
        after these bars) when given."""
        c = self.conn
        c.execute("BEGIN IMMEDIATE")
        try:
            if settings is not None:
                c.execute("INSERT OR REPLACE INTO meta VALUES ('settings', ?)", (json.dumps(settings),))
            at = None
            if bars is not None and len(bars):
                at = float(bars.start[-1])
                cols = [bars.start, bars.end, bars.line] + [getattr(bars, name) for name in _PRICES] + [equity]
                c.executemany(f"INSERT INTO bars VALUES (?, ?, ?, {int(live)}, {', '.join('?' * len(_PRICES))}, ?)",
                              zip(*(col.tolist() for col in cols)))
            if events:
                c.executemany("INSERT INTO events (bar, live, kind, id, time, price, commission, net_money, detail) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              [(e["bar"], int(live), str(e.get("kind")), _plain(e.get("id")), _plain(e.get("time")),
                                _plain(e.get("price")), _plain(e.get("commission")), _plain(e.get("net_money")),
                                _detail(e)) for e in events])
            if refusals:
                c.executemany("INSERT INTO refusals (line, text, reason) VALUES (?, ?, ?)", refusals)
            if state is not None:
                c.execute("INSERT OR REPLACE INTO state VALUES (0, (SELECT max(start) FROM bars), "
                          "(SELECT count(*) FROM bars), ?, ?)", (STATE_LAYOUT, state))
            if self._trace:
                print(f"paper-trace: commit {at}", file=sys.stderr, flush=True)
            if self._pause:
                time.sleep(self._pause)
            c.execute("COMMIT")
        except BaseException:
            c.execute("ROLLBACK")
            raise
        if self._trace:
            print(f"paper-trace: committed {at} {time.time():.6f}", file=sys.stderr, flush=True)

    def counts(self):
        c = self.conn
        return {"bars": c.execute("SELECT count(*) FROM bars").fetchone()[0],
                "warm_up_bars": c.execute("SELECT count(*) FROM bars WHERE live = 0").fetchone()[0],
                "events": c.execute("SELECT count(*) FROM events").fetchone()[0],
                "refused": c.execute("SELECT count(*) FROM refusals").fetchone()[0]}
