"""The journal, paper trading's third stage: the run's SQLite database (WAL mode) with
its settings, the bars applied and their equity, the orders, fills and exits, the
refused lines, the status after the last bar (plain values), the rows of the orders
done and the engine's pickled state after the last bar.

Rules: a commit is one transaction, so a crash leaves a bar applied or not at all; a
journal is made (tables and format row) in one transaction too. The state is a pickle,
code: only a run restores it, after checking its layout and strategy from plain
columns, with the bars journaled after it fed again and checked against the journal's
events and equity; status and export read plain rows only (export feeds every bar
again through a new engine, checked so). One runner writes a journal at a time (a file
lock). A failed write (a full disk) is one line, the journal as it was. The database
and its companions (-wal, -shm, -journal) are regular files or nothing yet.
"""

import fcntl
import json
import math
import os
import pickle
import sqlite3
import stat
import sys
import time
import urllib.parse
from datetime import datetime

import numpy as np

from runner.data import COLUMNS, Bars, format_time

JOURNAL_FORMAT = "4"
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
  layout TEXT NOT NULL, engine BLOB NOT NULL, strategy TEXT NOT NULL DEFAULT '');
CREATE TABLE status (slot INTEGER PRIMARY KEY CHECK (slot = 0), bar REAL, position INTEGER NOT NULL,
  cash REAL, equity REAL, orders TEXT NOT NULL);
CREATE TABLE closes (bar REAL PRIMARY KEY, at REAL NOT NULL, ask REAL NOT NULL, bid REAL NOT NULL);
CREATE TABLE orders (id INTEGER PRIMARY KEY, bar REAL NOT NULL, submitted REAL, entry REAL, stop REAL, target REAL,
  quantity INTEGER, status TEXT, fill_index INTEGER, fill_time REAL, fill_price REAL, exit_index INTEGER,
  exit_time REAL, exit_price REAL, exit_reason TEXT, expired_at REAL, commission REAL, gross_price REAL,
  net_money REAL, direction TEXT, entry_type TEXT, swap REAL);
"""
# Format 2 had neither the state's strategy nor the status, closes and orders tables: a run
# brings such a journal to this format (_UPGRADE), in one transaction. Format 3 had no
# swap column in its orders table, and its states no instrument: a run adds the column
# (its rows' swap NULL: none was charged) and carries on, the settings as stored
# (without instruments and the broker's settings: their defaults).
_TABLES = {"2": ("meta", "bars", "events", "refusals", "state"),
           "3": ("meta", "bars", "events", "refusals", "state", "status", "closes", "orders"),
           JOURNAL_FORMAT: ("meta", "bars", "events", "refusals", "state", "status", "closes", "orders")}
_UPGRADE_3 = ["ALTER TABLE orders ADD COLUMN swap REAL",
              f"UPDATE meta SET value = '{JOURNAL_FORMAT}' WHERE key = 'format'"]
_UPGRADE = [
    "ALTER TABLE state ADD COLUMN strategy TEXT NOT NULL DEFAULT ''",
    "UPDATE state SET strategy = (SELECT json_extract(value, '$.strategy') FROM meta WHERE key = 'settings')",
    *[statement for statement in _SCHEMA.split(";") if any(f"TABLE {name} " in statement
                                                           for name in ("status", "closes", "orders"))],
    f"UPDATE meta SET value = '{JOURNAL_FORMAT}' WHERE key = 'format'",
]
# The files SQLite keeps beside a database: inputs of the run like the journal itself.
COMPANIONS = ("-wal", "-shm", "-journal")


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
    """The run's SQLite database: settings, bars applied, events, refusals, the status
    after the last bar (plain values: what `status` reads) and the engine state
    (a pickle: only a run restores it, after checking its layout and strategy)."""

    def __init__(self, path, *, write, sync="full"):
        self.path = str(path)
        self._lock = None
        self.conn = None
        _check_database_path(self.path)
        exists = os.path.exists(self.path)
        if not write and not exists:
            raise JournalError(f"{self.path}: no such database")
        read_only = _read_only_medium(self.path)
        if write and read_only:
            raise JournalError(f"{self.path}: on a read-only file system: a run needs to write its journal")
        uri = f"file:{urllib.parse.quote(os.path.abspath(self.path))}?mode=ro"
        if read_only:
            wal = f"{self.path}-wal"
            if os.path.exists(wal) and os.path.getsize(wal):
                raise JournalError(f"{self.path}: on a read-only file system with a write-ahead log ({wal}) that "
                                   "cannot be read there: copy the journal and its -wal file to a writable place")
            uri += "&immutable=1"  # nothing can change it there: read without the -shm file
        try:
            if write:
                self.conn = sqlite3.connect(self.path, isolation_level=None, timeout=30)
            else:
                self.conn = sqlite3.connect(uri, uri=True, isolation_level=None, timeout=30)
            tables = self._tables()
        except sqlite3.DatabaseError as exc:
            self.close()
            raise JournalError(f"{self.path}: not a paper-trading journal ({exc})") from None
        try:
            if write:
                self._lock = open(self.path, "rb")
                try:
                    fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise JournalError(f"{self.path}: another runner is using this database") from None
                self.conn.execute("PRAGMA journal_mode = WAL")
                self._pause = float(os.environ.get("BARCORE_PAPER_PAUSE") or 0)
                self._pause_at = os.environ.get("BARCORE_PAPER_PAUSE_AT")
                self._trace = bool(os.environ.get("BARCORE_PAPER_TRACE"))
                self._made(tables)
                self.conn.execute(f"PRAGMA synchronous = {sync.upper()}")
            self.format = self._format(self._tables())
        except sqlite3.DatabaseError as exc:
            self.close()
            raise JournalError(damaged(self.path, exc)) from None
        except BaseException:
            self.close()
            raise
        self.replayed = 0  # bars fed again after the stored state by engine()

    def _tables(self):
        return {r[0] for r in self.conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}

    def _leftover(self, tables):
        """The format of a journal whose tables were made and nothing written in them,
        not even the format row (an older runner killed in between), else None."""
        for fmt, names in _TABLES.items():
            if set(names) == tables and all(self.conn.execute(f"SELECT 1 FROM {name} LIMIT 1").fetchone() is None
                                            for name in names):
                return fmt
        return None

    def _made(self, tables):
        """Makes the tables and the format row of a new journal in one transaction;
        completes one left without its format row; brings format 2 to this one."""

        def body(c):
            tables = self._tables()  # again, inside the transaction
            changed = True
            if not tables:
                for statement in _SCHEMA.split(";"):
                    if statement.strip():
                        c.execute(statement)
                c.execute("INSERT INTO meta VALUES ('format', ?)", (JOURNAL_FORMAT,))
            elif (found := self._leftover(tables)) is not None:
                c.execute("INSERT INTO meta VALUES ('format', ?)", (found,))
            else:
                changed = False
            tables = self._tables()
            row = c.execute("SELECT value FROM meta WHERE key = 'format'").fetchone() if "meta" in tables else None
            if row is not None and row[0] == "2" and set(_TABLES["2"]) <= tables:
                for statement in _UPGRADE:
                    c.execute(statement)
                changed = True
            elif row is not None and row[0] == "3" and set(_TABLES["3"]) <= tables:
                # A journal of format 3, or one left without its format row (which may
                # have the column already).
                has_swap = any(r[1] == "swap" for r in c.execute("PRAGMA table_info(orders)"))
                for statement in _UPGRADE_3[has_swap:]:
                    c.execute(statement)
                changed = True
            return changed

        self._write(body, word="make")

    def _format(self, tables):
        if "meta" not in tables:
            raise JournalError(f"{self.path}: not a paper-trading journal (no meta table)")
        row = self.conn.execute("SELECT value FROM meta WHERE key = 'format'").fetchone()
        if row is None and self._leftover(tables) is not None:
            return None  # made, nothing written yet: an empty journal
        if row is None or row[0] not in _TABLES:
            found = "none" if row is None else repr(row[0])
            raise JournalError(f"{self.path}: journal format {found} is not one this runner knows "
                               f"({JOURNAL_FORMAT!r})")
        missing = [name for name in _TABLES[row[0]] if name not in tables]
        if missing:
            raise JournalError(f"{self.path}: not a paper-trading journal (no {', '.join(missing)} table)")
        return row[0]

    def _begin(self):
        self.conn.execute("BEGIN IMMEDIATE")

    def _end(self, at, word="commit"):
        """Commits the transaction begun, with the test hooks' report and pause (the
        journal's making reports "make" and pauses for BARCORE_PAPER_PAUSE_MAKE)."""
        if self._trace:
            print(f"paper-trace: {word} {at}", file=sys.stderr, flush=True)
        pause = self._pause if word == "commit" else float(os.environ.get("BARCORE_PAPER_PAUSE_MAKE") or 0)
        if self._pause_at is not None and str(at) != self._pause_at:
            pause = 0
        if pause:
            time.sleep(pause)
        self.conn.execute("COMMIT")
        if self._trace:
            print(f"paper-trace: committed {at} {time.time():.6f}", file=sys.stderr, flush=True)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def settings(self):
        row = self.conn.execute("SELECT value FROM meta WHERE key = 'settings'").fetchone()
        return None if row is None else json.loads(row[0])

    def inputs(self):
        """The input files runs on this journal have read (absolute paths)."""
        row = self.conn.execute("SELECT value FROM meta WHERE key = 'inputs'").fetchone()
        return [] if row is None else json.loads(row[0])

    def note_inputs(self, paths):
        """Adds `paths` to the inputs kept (export writes over none of them)."""
        paths = [os.path.abspath(p) for p in paths]
        known = self.inputs()
        if all(p in known for p in paths):
            return

        def body(c):
            c.execute("INSERT OR REPLACE INTO meta VALUES ('inputs', ?)",
                      (json.dumps(known + [p for p in paths if p not in known]),))

        self._write(body)

    def last(self):
        """(start, line) of the last bar applied, or None."""
        return self.conn.execute("SELECT start, line FROM bars ORDER BY start DESC LIMIT 1").fetchone()

    def last_close(self):
        """(ask_close, bid_close) of the last bar applied."""
        return self.conn.execute("SELECT ask_close, bid_close FROM bars ORDER BY start DESC LIMIT 1").fetchone()

    def status(self):
        """The status stored with the last transaction: a dict of plain values, or
        None (no bar yet, or a journal of format 2 no run has carried on)."""
        if self.format == "2":
            return None
        row = self.conn.execute("SELECT bar, position, cash, equity, orders FROM status WHERE slot = 0").fetchone()
        if row is None:
            return None
        bar, position, cash, equity, orders = row
        return {"position": position, "cash": cash, "equity": equity, "orders": json.loads(orders), "last_bar": bar}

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

    def engine(self, settings, new_engine):
        """The engine after the last bar journaled, for a run to carry on: the stored
        state (its layout and strategy checked first, from the plain columns: the
        pickle is code), and the bars journaled after it fed again (their events and
        equity checked against the journal's), or `new_engine()` and every bar when no
        state is stored. None before any bar."""
        self.conn.execute("BEGIN")
        try:
            return self._engine(settings, new_engine)
        finally:
            self.conn.execute("ROLLBACK")

    def _engine(self, settings, new_engine):
        from runner.engine import Engine

        row = self.conn.execute("SELECT bar, layout, strategy, engine FROM state WHERE slot = 0").fetchone()
        if row is None:
            engine, at = None, None
        else:
            at, layout, strategy, blob = row
            if layout != STATE_LAYOUT:
                raise JournalError(f"{self.path}: the stored engine state has layout {layout!r}, not one this "
                                   f"runner knows ({STATE_LAYOUT!r})")
            if strategy != settings["strategy"]:
                raise JournalError(f"{self.path}: the stored engine state is of the strategy {strategy!r}, the run's "
                                   f"is {settings['strategy']!r}; not restored")
            try:
                engine = pickle.loads(blob)
            except Exception as exc:
                first = str(exc).splitlines()[0] if str(exc) else ""
                raise JournalError(f"{self.path}: the stored engine state cannot be restored: "
                                   f"{type(exc).__name__}: {first}") from None
            if not isinstance(engine, Engine):
                raise JournalError(f"{self.path}: the stored engine state is not an engine "
                                   f"({type(engine).__name__})")
        after = self.bars_after(at, settings)
        self.replayed = 0 if after is None else len(after[0])
        if after is None:
            return engine
        bars, equity = after
        if engine is None:
            engine = new_engine()
        try:
            engine.feed(bars)
        except Exception as exc:
            raise JournalError(f"{self.path}: the bars journaled after the stored state cannot be fed again: "
                               f"{type(exc).__name__}: {exc}") from None
        again = [_detail(e) for e in _taken(engine)[0]]
        if again != self._events_after(at) or engine.take_equity().tobytes() != equity.tobytes():
            raise JournalError(f"{self.path}: the bars journaled after the stored state give other orders, fills, "
                               "exits or equity when fed again than the journal holds; not carrying on")
        return engine

    def replay(self, settings, new_engine):
        """(engine, every bar journaled, their equity): a new engine fed every bar of
        the journal again, and the periods closed by the clock closed at the same
        points, its events and equity checked against the journal's; the stored
        state is not read. None before any bar. Read in one transaction, so a runner
        committing meanwhile is not seen halfway."""
        self.conn.execute("BEGIN")
        try:
            found = self.bars_after(None, settings)
            if found is None:
                return None
            bars, equity = found
            closes = [] if self.format == "2" else \
                self.conn.execute("SELECT bar, at, ask, bid FROM closes ORDER BY bar").fetchall()
            events = self._events_after(None)
        finally:
            self.conn.execute("ROLLBACK")
        engine = new_engine()
        again, taken, done = [], [], 0
        try:
            for bar, at, ask, bid in closes + [(None, None, None, None)]:
                upto = len(bars) if bar is None else int(np.searchsorted(bars.start, bar, "right"))
                if upto > done:
                    engine.feed(bars.slice(done, upto))
                    done = upto
                if bar is not None:
                    engine.close_period(ask, bid, at)
                again += [_detail(e) for e in engine.take_events()]
                taken.append(engine.take_equity())
        except Exception as exc:  # noqa: BLE001  whatever the strategy raises
            raise JournalError(f"{self.path}: the journaled bars cannot be fed again: {type(exc).__name__}: "
                               f"{exc}") from None
        if again != events or np.concatenate(taken).tobytes() != equity.tobytes():
            raise JournalError(f"{self.path}: the strategy fed the journaled bars again gives other orders, fills, "
                               "exits or equity than the journal holds (was it changed since the run?)")
        return engine, bars, equity

    def _write(self, body, at=None, word="commit"):
        """Runs `body(connection)` in one transaction; when it says it wrote (a true
        result), with the test hooks' report and pause before the commit. A failure to
        write (a full disk) is a JournalError of one line: SQLite has rolled back, or
        is told to, and the journal holds what it held before."""
        c = self.conn
        try:
            self._begin()
            try:
                if body(c):
                    self._end(at, word)
                else:
                    c.execute("COMMIT")
            except BaseException:
                if c.in_transaction:
                    c.execute("ROLLBACK")
                raise
        except sqlite3.DatabaseError as exc:
            try:
                last = self.last()
                held = "no bar yet" if last is None else f"the bars up to {format_time(last[0])} UTC (line {last[1]})"
            except sqlite3.DatabaseError:
                held = "what it held before"
            raise JournalError(f"{self.path}: cannot write the journal ({exc}); it holds {held}") from None

    def transaction(self, body):
        """Runs `body(connection)` in one transaction of its own (a true result: it
        wrote), with the test hooks' report and pause before its commit."""
        self._write(body)

    def commit(self, bars, events, *, live, equity=None, settings=None, refusals=(), state=None, strategy=None,
               status=None, close=None, closed=(), also=None):
        """One transaction: `bars` (a Bars, may be None) with their `equity` and
        `events` (the engine's events of those bars, each with its bar's start as
        "bar"), the refusals, the settings when given, `status` (position, cash,
        equity, orders, last_bar) and `state` (the pickled engine after these bars, of
        the strategy named `strategy`) when given, `close` ((bar, at, ask, bid) of a
        period closed by the clock), and `closed`, the (bar, row) of each order the
        engine is done with and no longer holds (Engine.take_closed). `also(connection)`
        writes more in the same transaction (the venue's rows)."""
        at = None if bars is None or not len(bars) else float(bars.start[-1])

        def body(c):
            if settings is not None:
                c.execute("INSERT OR REPLACE INTO meta VALUES ('settings', ?)", (json.dumps(settings),))
            if at is not None:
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
            if close is not None:
                c.execute("INSERT INTO closes VALUES (?, ?, ?, ?)", close)
            if closed:
                c.executemany(f"INSERT INTO orders VALUES (?, ?{', ?' * (_ORDER_WIDTH - 1)})",
                              [(_plain(row[0]), bar, *map(_plain, row[1:])) for bar, row in closed])
            if status is not None:
                c.execute("INSERT OR REPLACE INTO status VALUES (0, ?, ?, ?, ?, ?)",
                          (status["last_bar"], status["position"], status["cash"], status["equity"],
                           json.dumps(status["orders"])))
            if state is not None:
                c.execute("INSERT OR REPLACE INTO state VALUES (0, (SELECT max(start) FROM bars), "
                          "(SELECT count(*) FROM bars), ?, ?, ?)", (STATE_LAYOUT, state, strategy))
            if also is not None:
                also(c)
            return True

        self._write(body, at)

    def counts(self):
        c = self.conn
        return {"bars": c.execute("SELECT count(*) FROM bars").fetchone()[0],
                "warm_up_bars": c.execute("SELECT count(*) FROM bars WHERE live = 0").fetchone()[0],
                "events": c.execute("SELECT count(*) FROM events").fetchone()[0],
                "refused": c.execute("SELECT count(*) FROM refusals").fetchone()[0]}


_ORDER_WIDTH = 21  # the columns of a row of the engine's orders table (the orders table's but bar)


def _taken(engine):
    """(events, rows): the engine's events since the last call, and the rows of the
    orders it is done with, which it then no longer holds (its stored state stays the
    size of what can still happen); no rows from an engine that keeps every order."""
    take = getattr(engine, "take_closed", None)
    if take is None:
        return engine.take_events(), []
    events, rows, _ = take()
    return events, rows


def damaged(path, exc):
    """The one line for a journal SQLite cannot read."""
    return f"{path}: the journal is damaged: {exc}"


def _check_database_path(path):
    """Refuses a database path, or a companion of it, that names anything but a
    regular file: SQLite would write its -journal file beside a device (through a
    link to /dev/null: /dev/null-journal), and a FIFO would hang."""
    for where in (path, *(f"{path}{suffix}" for suffix in COMPANIONS)):
        try:
            mode = os.stat(where).st_mode
        except FileNotFoundError:
            continue
        except OSError as exc:
            raise JournalError(f"{where}: cannot open: {exc.strerror or exc}") from None
        if not stat.S_ISREG(mode):
            kind = ("a folder" if stat.S_ISDIR(mode) else "a character device" if stat.S_ISCHR(mode) else
                    "a block device" if stat.S_ISBLK(mode) else "a FIFO" if stat.S_ISFIFO(mode) else
                    "a socket" if stat.S_ISSOCK(mode) else "not a file")
            raise JournalError(f"{where}: is {kind}, not a database")


def _read_only_medium(path):
    """Whether the database's folder lies on a file system mounted read-only."""
    folder = os.path.dirname(os.path.abspath(os.path.realpath(path)))
    try:
        return bool(os.statvfs(folder).f_flag & os.ST_RDONLY)
    except OSError:
        return False


def _order(trade):
    def get(name):
        return _plain(getattr(trade, name, None))

    submitted = getattr(trade, "submit_datetime", None)
    return {"id": get("id"), "direction": str(getattr(trade, "direction", "")).rpartition(".")[2],
            "entry_type": str(getattr(trade, "entry_type", "")).rpartition(".")[2], "quantity": get("quantity"),
            "entry": get("entryPrice"), "stop": get("stopLossPrice"), "target": get("profitTargetPrice"),
            "submitted": format_time(submitted.timestamp()) if isinstance(submitted, datetime) else None}


def _status_of(engine):
    """What `status` shows, in plain values: stored with every transaction."""
    broker = engine.broker
    return {"position": _plain(broker.position), "cash": _plain(broker.cash), "equity": _plain(broker.equity),
            "orders": [_order(t) for t in list(broker.orders)], "last_bar": _plain(engine.last_start)}
