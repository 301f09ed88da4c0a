"""Paper trading: a strategy run forward on bars as they arrive, through the backtest's
engine and broker, with every order, fill and exit journaled in SQLite.

From the shell::

    python -m runner.paper FEED --db DB [--follow] [options]     run on a feed
    python -m runner.paper status DB [--json]                     where the run stands
    python -m runner.paper export DB --json OUT [--csv OUT] [--parquet OUT]

FEED is a CSV file (``--follow`` keeps reading as another process appends to it, a
partial last line waited for), ``-`` for standard input, or ``tcp://HOST:PORT`` for
a stream of lines read from a server (``--follow`` connects again when it closes).
One line is one bar in the backtest's CSV format, the first line of a feed its header.

A bar is applied and journaled in one SQLite transaction (WAL mode): the bar and its
equity, the orders, fills and exits it caused, and the engine's pickled state after
it. A crash at any instant leaves the bar applied or not at all. The engine keeps
neither the bars nor the equity curve (the journal does), so its state stays as large
as what the strategy and the broker hold. With group commit (``--commit-every N``) a
transaction holds up to N bars; with ``--snapshot-every N`` the state goes with every
Nth bar only, and a restart feeds the bars journaled after it again, checking that
they give the journaled events and equity. On start the runner restores the last
state and skips the bars it has already applied (by their start time), so replaying a
feed from its beginning is safe. A bar that is out of order, repeated or malformed is
refused with one line naming it (standard error and the journal's ``refusals`` table)
and the runner goes on, or stops with ``--stop-on-error``.

A period closes when the first bar of the next one arrives (the backtest's rule): the
strategy's periodic call takes that bar's opening ask and bid. With
``--close-by-clock`` it also closes when the feed is idle and the clock has passed the
session's rollover by ``--close-grace`` seconds: the periodic call is made then, with
the last bar's closing ask and bid as the new period's opening prices, and its order
works from the next bar on. A bar that still comes for a period closed so is refused.

Test hooks (environment): ``BARCORE_PAPER_TRACE=1`` writes ``paper-trace: commit T``
before and ``paper-trace: committed T WALLCLOCK`` after each transaction to standard
error; ``BARCORE_PAPER_PAUSE=SECONDS`` sleeps inside each transaction, before its
commit (the crash harness, scripts/paper-crash.py, kills the runner there).
"""

import argparse
import csv
import fcntl
import json
import math
import os
import pickle
import re
import select
import signal
import socket
import sqlite3
import sys
import time
import types
import warnings
from datetime import UTC, datetime

import numpy as np

from runner import data as data_layer
from runner import sessions
from runner.data import COLUMNS, Bars, InputError, format_time
from runner.outputs import OutputError

__all__ = ["main", "run", "status", "export", "open_feed", "LineParser", "Journal", "JournalError",
           "JOURNAL_FORMAT", "STATE_LAYOUT"]

JOURNAL_FORMAT = "2"
# The stored engine state: a pickle (protocol 5) of a runner.engine.Engine made with
# history=False (the journal keeps the bars and their equity).
STATE_LAYOUT = "engine-nohistory-pickle-5"
_PICKLE_PROTOCOL = 5
_PRICES = COLUMNS[2:]  # bid_open ... ask_close, volume
_DEFAULTS = {"strategy": "strategies.steady_climb", "params": {}, "cash": 10000.0, "commission": 0.00003}


class JournalError(Exception):
    """The database is not a journal this runner can carry on: one line naming it."""


class _Stop(Exception):
    """A stop was asked for (SIGTERM, Ctrl-C)."""


# ------------------------------------------------------------------ feeds

class _Source:
    """Bytes of a feed as they come: `read(timeout)` gives bytes, b"" at the end of the
    stream, None when nothing came within `timeout`."""

    name = "-"
    follows = False        # the end of the stream may be followed by more (a file)
    reconnects = False     # the end of the stream may be followed by a new stream (TCP)
    partial_is_whole = True  # a last line without newline at the end is a line

    def close(self):
        pass


class _FileSource(_Source):
    def __init__(self, path, follow):
        self.name, self.follows = str(path), follow
        try:
            self.handle = open(path, "rb", buffering=0)
        except FileNotFoundError:
            raise InputError(f"{path}: no such file") from None
        except IsADirectoryError:
            raise InputError(f"{path}: is a folder, not a file") from None
        except OSError as exc:
            raise InputError(f"{path}: cannot open: {exc.strerror or exc}") from None
        self.offset = 0
        self.partial_is_whole = not follow

    def read(self, timeout):
        block = self.handle.read(1 << 20)
        if block:
            self.offset += len(block)
            return block
        if self.follows:
            if os.fstat(self.handle.fileno()).st_size < self.offset:
                raise InputError(f"{self.name}: the file shrank while followed (truncated or rewritten)")
            time.sleep(timeout)
            return None
        return b""

    def close(self):
        self.handle.close()


class _StdinSource(_Source):
    def __init__(self):
        self.fd = sys.stdin.fileno()

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return None
        return os.read(self.fd, 1 << 20)


class _TcpSource(_Source):
    partial_is_whole = False

    def __init__(self, url, follow):
        match = re.fullmatch(r"tcp://(\[[^\]]+\]|[^:/]+):(\d{1,5})/?", url)
        if not match or not 0 < int(match[2]) < 65536:
            raise InputError(f"feed {url!r} is not tcp://HOST:PORT")
        self.name, self.host, self.port = url, match[1].strip("[]"), int(match[2])
        self.reconnects = follow
        self.sock = None
        self._connect(first=True)

    def _connect(self, first=False):
        try:
            self.sock = socket.create_connection((self.host, self.port), timeout=5)
        except OSError as exc:
            if first:
                raise InputError(f"{self.name}: cannot connect: {exc.strerror or exc}") from None
            self.sock = None

    def read(self, timeout):
        if self.sock is None:
            time.sleep(min(timeout * 10, 1.0))
            self._connect()
            return None
        self.sock.settimeout(timeout)
        try:
            block = self.sock.recv(1 << 20)
        except TimeoutError:
            return None
        except OSError as exc:
            print(f"paper: {self.name}: {exc.strerror or exc}", file=sys.stderr)
            block = b""
        if not block:
            self.sock.close()
            self.sock = None
        return block

    def close(self):
        if self.sock is not None:
            self.sock.close()


def open_feed(feed, follow=False):
    """The source of `feed`: a path, "-" (standard input) or "tcp://HOST:PORT"."""
    feed = str(feed)
    if feed == "-":
        return _StdinSource()
    if feed.startswith("tcp://"):
        return _TcpSource(feed, follow)
    return _FileSource(feed, follow)


def feed_lines(source, stopping, idle=0.01):
    """Batches of the feed's complete lines as they come: lists of (line number, text),
    the header being line 1 (again after each reconnection). Blank lines are left out;
    an empty batch means the feed is idle for now. A partial last line at the end of
    a stream is yielded as `(number, text, "partial")` when the source does not take
    it as a line."""
    buffer, number, wait = b"", 0, 0.001
    while True:
        if stopping():
            return
        block = source.read(wait)
        if block is None:
            wait = min(wait * 2, idle)
            yield []
            continue
        wait = 0.001
        if block:
            if number == 0 and not buffer:
                block = block.removeprefix(b"\xef\xbb\xbf")
            buffer += block
            *complete, buffer = buffer.split(b"\n")
        else:
            complete, rest, buffer = ([buffer], b"", b"") if buffer and source.partial_is_whole else ([], buffer, b"")
        batch = []
        for raw in complete:
            number += 1
            text = raw.decode("utf-8", "replace").rstrip("\r")
            if text.strip():
                batch.append((number, text))
        if not block and rest:
            batch.append((number + 1, rest.decode("utf-8", "replace").rstrip("\r"), "partial"))
        yield batch
        if not block:
            if not source.reconnects:
                return
            number = 0


# ------------------------------------------------------------------ lines to bars

class LineParser:
    """The bars of a feed's lines, read as the backtest reads a CSV file (runner.data):
    the header names the columns, and each batch of lines goes through the data
    layer's checks. `parse(items)` gives, in line order, ("bar", Bars of one bar) and
    ("refuse", line, text, message) entries."""

    def __init__(self, header, where, *, spread=None, sep=None, time_unit=None, bar_seconds=None):
        if sep is None:
            counts = {s: header.count(s) for s in (",", ";", "\t")}
            sep = max(counts, key=counts.get) if any(counts.values()) else ","
        self.sep, self.where, self.spread, self.time_unit = sep, where, spread, time_unit
        self.header = next(csv.reader([header], delimiter=sep))
        names = [data_layer._normal(h) for h in self.header]
        seen = {}
        for i, name in enumerate(names):
            if name and name in seen:
                raise InputError(f"{where}: line 1: column '{name}' given twice (columns {seen[name] + 1} "
                                 f"and {i + 1})")
            seen[name] = i
        self.src = data_layer._Source(where, "line", self._cell)
        self.plan = data_layer._plan(names, self.src, spread)
        self.bar_seconds = bar_seconds
        self.instrument = data_layer.instrument_of(where)
        self._cells = {}

    def _cell(self, line, column):
        fields = self._cells.get(line)
        return fields[column].strip() if fields is not None and column < len(fields) else None

    def parse(self, items):
        """Entries for `items` (line number, text) in their order."""
        entries, rows = [], []
        for number, text in items:
            fields = next(csv.reader([text], delimiter=self.sep), [])
            if len(fields) != len(self.header):
                entries.append(("refuse", number, text,
                                f"{self.where}: line {number}: {len(fields)} fields, the header has "
                                f"{len(self.header)}"))
            else:
                entries.append(len(rows))
                rows.append((number, text, fields))
        try:
            bars = self._bars(rows) if rows else None
        except (InputError, ValueError, OverflowError):
            bars = None  # a bad line in the batch: each line on its own finds it
        out = []
        for entry in entries:
            if not isinstance(entry, int):
                out.append(entry)
            elif bars is not None:
                out.append(("bar", bars.slice(entry, entry + 1), rows[entry][1]))
            else:
                number, text, _ = rows[entry]
                try:
                    out.append(("bar", self._bars([rows[entry]]), text))
                except InputError as exc:
                    out.append(("refuse", number, text, str(exc)))
                except (ValueError, OverflowError) as exc:
                    out.append(("refuse", number, text, f"{self.where}: line {number}: cannot read the line ({exc})"))
        return out

    def stamp(self, text):
        """The timestamp text of a line."""
        fields = next(csv.reader([text], delimiter=self.sep), [])
        keys = ("date", "clock") if "date" in self.plan else ("time",)
        return " ".join(fields[self.plan[k]].strip() for k in keys if self.plan[k] < len(fields))

    def _bars(self, rows):
        import pandas as pd

        self._cells = {number: fields for number, _, fields in rows}
        lines = np.array([r[0] for r in rows], dtype=np.int64)
        columns = {}
        for key, pos in self.plan.items():
            texts = [r[2][pos] for r in rows]
            name = self.header[pos].strip()
            if key in ("time", "date", "clock"):
                stripped = [t.strip() for t in texts]
                if key == "time" and all(re.fullmatch(r"[+-]?\d{1,19}", t) for t in stripped):
                    columns[key] = pd.Series([int(t) for t in stripped], dtype=np.int64, name=name)
                else:
                    columns[key] = pd.Series(texts, dtype=object, name=name)
            else:
                columns[key] = pd.Series([_number(t) for t in texts], dtype=np.float64, name=name)
        try:
            bars = data_layer._build(columns, self.plan, lines, self.src, self.spread, self.time_unit,
                                     self.instrument)
        finally:
            self._cells = {}
        length = self.bar_seconds if self.bar_seconds is not None else 0.0
        values = {name: getattr(bars, name) for name in COLUMNS}
        values["end"] = bars.start + length
        return Bars(values, bars.line, source=self.where, spread=bars.spread, bar_seconds=length,
                    instrument=self.instrument)


def _number(text):
    """The float of a CSV number cell, correctly rounded as the CSV readers give it; NaN
    for anything that is not a decimal number."""
    text = text.strip()
    if not text or "_" in text:
        return math.nan
    try:
        return float(text)
    except ValueError:
        return math.nan


# ------------------------------------------------------------------ the journal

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
            self._lock = open(self.path, "rb")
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
            except Exception as exc:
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
        except Exception as exc:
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


# ------------------------------------------------------------------ the run

def _settings(args, feed, journal):
    """The run's settings: the stored ones on a restart (an option given that differs
    is refused), else those given over the defaults."""
    from runner.backtest import parse_overrides

    given = {"strategy": args.strategy, "params": parse_overrides(args.param) if args.param else None,
             "session": None if args.session is None else sessions.parse(args.session).rule,
             "cash": args.cash, "commission": args.commission, "spread": args.spread,
             "bar_seconds": args.bar_seconds}
    stored = journal.settings()
    if stored is not None:
        for key, value in given.items():
            if value is not None and value != stored.get(key):
                raise InputError(f"{journal.path} was started with {key} {stored.get(key)!r}; "
                                 f"{value!r} differs (start a new database to change it)")
        return stored, False
    settings = {key: (value if value is not None else _DEFAULTS.get(key)) for key, value in given.items()}
    if settings["session"] is None:
        probe = types.SimpleNamespace(instrument=data_layer.instrument_of(feed), source=feed)
        settings["session"] = sessions.default_for(probe).rule
    if settings["spread"] is not None and not (math.isfinite(settings["spread"]) and settings["spread"] >= 0):
        raise InputError(f"spread must be a finite number of at least 0, got {settings['spread']!r}")
    if settings["bar_seconds"] is not None and not (math.isfinite(settings["bar_seconds"])
                                                    and settings["bar_seconds"] > 0):
        raise InputError(f"--bar-seconds must be a positive number, got {settings['bar_seconds']!r}")
    return settings, True


def _new_engine(settings):
    from runner.backtest import load_strategy

    try:
        from runner.engine import Engine
    except ImportError:
        raise InputError("paper trading needs the resumable engine (runner.engine.Engine), which this build "
                         "lacks") from None

    return Engine(load_strategy(settings["strategy"]), session=sessions.parse(settings["session"]),
                  initial_cash=settings["cash"], commission_rate=settings["commission"],
                  params=settings["params"], history=False)


def _describe(event):
    kind = event.get("kind")
    parts = [format_time(event["time"]) if isinstance(event.get("time"), (int, float)) and
             math.isfinite(event["time"]) else "-", str(kind), f"order {event.get('id')}"]
    for key in ("direction", "entry_type", "quantity", "entry", "stop", "target", "price", "net_money", "reason"):
        if event.get(key) is not None:
            parts.append(f"{key} {_plain(event[key])}")
    return " ".join(parts)


def _say(message, kind="error"):
    print(f"paper: {kind}: {' '.join(str(message).split())}", file=sys.stderr)


class _Runner:
    """One run of the command on its feed."""

    def __init__(self, args, clock=None):
        self.args = args
        self.clock = time.time if clock is None else clock  # the wall clock: --close-by-clock
        self.stop_signal = None
        self.skipped = self.applied = self.refused = 0
        self.group = []       # bars applied in memory, not yet committed (group commit)
        self.since = 0        # bars applied since the state was last stored
        self.waiting = []     # bars held while the bar length is not known yet

    def stopping(self):
        return self.stop_signal is not None

    def _signal(self, signum, frame):
        self.stop_signal = signal.Signals(signum).name

    def run(self):
        if self.args.commit_every < 1:
            raise InputError("--commit-every must be at least 1")
        if self.args.snapshot_every < 1:
            raise InputError("--snapshot-every must be at least 1")
        if not (math.isfinite(self.args.close_grace) and self.args.close_grace >= 0):
            raise InputError(f"--close-grace must be a finite number of at least 0, got {self.args.close_grace!r}")
        journal = Journal(self.args.db, write=True, sync=self.args.sync)
        handlers = {signum: signal.getsignal(signum) for signum in (signal.SIGTERM, signal.SIGINT)}
        try:
            return self._run(journal)
        finally:
            journal.close()
            for signum, handler in handlers.items():
                signal.signal(signum, handler)

    def _apply(self, bars, live):
        """Feeds `bars` to the engine and commits them with their events (and the state,
        when one is due)."""
        self.engine.feed(bars)
        events = self.engine.take_events()
        equity = self.engine.take_equity()
        start = float(bars.start[-1])
        for event in events:
            event["bar"] = start
        if "first_bars" not in self.settings:
            # What the bars' columns do not hold, to feed them again on a restore.
            self.settings["first_bars"] = {"source": bars.source, "spread": bars.spread,
                                           "bar_seconds": bars.bar_seconds, "instrument": bars.instrument}
            self.unsaved = self.settings
        self.since += len(bars)
        self._commit(bars, events, live=live, equity=equity)
        self._tell(events, live)

    def _tell(self, events, live):
        if live and not self.args.quiet:
            for event in events:
                print(_describe(event), flush=True)

    def _commit(self, bars, events, *, live, equity=None, refusals=(), final=False):
        due = self.since and (self.since >= self.args.snapshot_every or final)
        state = pickle.dumps(self.engine, protocol=_PICKLE_PROTOCOL) if due else None
        self.journal.commit(bars, events, live=live, equity=equity, settings=self.unsaved, refusals=refusals,
                            state=state)
        self.unsaved = None
        if due:
            self.since = 0

    def _close_by_clock(self, now):
        """With --close-by-clock, when the clock (`now`) has passed the rollover that
        ends the last bar's period by the grace: the next period's periodic call, made
        now with the last close as its opening prices, journaled with the state."""
        engine, session = self.engine, self.session
        last = engine.last_start
        if last is None or self.waiting or self.group or engine.period_closed:
            return
        day = session.day_of(np.array([last]))[0]
        if not session.day_of(np.array([now - self.args.close_grace]))[0] > day:
            return
        # The rollover: the first whole second after the last bar in a later period.
        lo, hi = math.floor(last), math.ceil(now - self.args.close_grace)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if session.day_of(np.array([float(mid)]))[0] > day else (mid, hi)
        ask, bid = self.journal.last_close()
        engine.close_period(ask, bid, float(hi))
        events = engine.take_events()
        for event in events:
            event["bar"] = last
        self.since = max(self.since, 1)  # the state goes with it: no bar to feed it again from
        self._commit(None, events, live=True, final=True)
        print(f"paper: the period of {session.label(day)} closed by the clock at {format_time(now)} UTC "
              f"(rollover {format_time(float(hi))} UTC)", file=sys.stderr, flush=True)
        self._tell(events, True)

    def _flush(self):
        if self.group:
            bars, self.group = _joined(self.group), []
            self._apply(bars, live=True)

    def _refuse(self, number, text, message):
        self._flush()
        self.refused += 1
        _say(message, "refused")
        self._commit(None, [], live=True, refusals=[(number, text, message)], final=self.args.stop_on_error)
        if self.args.stop_on_error:
            raise InputError(f"stopped at the refused line {number} (--stop-on-error)")

    def _bar(self, bar, text):
        settings = self.settings
        start, number = float(bar.start[0]), int(bar.line[0])
        if self.last is not None and start <= self.last[0]:
            if self.applied == 0 and self.skipping:
                self.skipped += 1
                return
            stamp = self.parser.stamp(text)
            where = "the warm-up's last bar" if self.last[1] is None else f"line {self.last[1]}"
            if start == self.last[0]:
                message = f"{self.source.name}: line {number}: timestamp {stamp!r} repeats {where}"
            else:
                message = (f"{self.source.name}: line {number}: timestamp {stamp!r} is earlier than {where}'s; "
                           "bars must be in time order")
            self._refuse(number, text, message)
            return
        engine = self.engine
        if not self.group and engine.period_closed and \
                self.session.day_of(bar.start)[0] == self.session.day_of(np.array([engine.last_start]))[0]:
            self._refuse(number, text, f"{self.source.name}: line {number}: bar {self.parser.stamp(text)!r} belongs "
                         "to the period closed by the clock; not applied")
            return
        self.last = (start, number)
        if settings["bar_seconds"] is None:
            self.waiting.append(bar)
            if len(self.waiting) < 2:
                return
            settings["bar_seconds"] = float(self.waiting[1].start[0] - self.waiting[0].start[0])
            self.parser.bar_seconds = settings["bar_seconds"]
            held, self.waiting = self.waiting, []
        else:
            held = [bar]
        for one in held:
            self.group.append(_with_length(one, settings["bar_seconds"]))
            self.applied += 1
            if len(self.group) >= self.args.commit_every:
                self._flush()
            if self.stopping():
                raise _Stop

    def _run(self, journal):
        args = self.args
        self.journal = journal
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._signal)
        self.settings, fresh = _settings(args, args.feed, journal)
        self.session = sessions.parse(self.settings["session"])
        self.unsaved = self.settings if fresh else None
        engine = None if fresh else journal.engine(self.settings, lambda: _new_engine(self.settings))
        self.engine = engine if engine is not None else _new_engine(self.settings)
        last = journal.last()
        restored = last is not None
        self.last = tuple(last) if last else None
        # Bars up to the last one applied (before, or in the warm-up) are skipped, until
        # a new one is applied.
        self.skipping = restored or bool(args.history)
        if args.history and not restored:
            history = data_layer.load(args.history, spread=self.settings["spread"], sep=args.sep,
                                      time_unit=args.time_unit)
            if self.settings["bar_seconds"] is None and history.bar_seconds > 0:
                self.settings["bar_seconds"] = history.bar_seconds
            self._apply(history, live=False)
            self.last = (float(history.start[-1]), None)
            print(f"paper: warm-up: {len(history)} bars of {args.history} applied, up to "
                  f"{format_time(self.last[0])} UTC", file=sys.stderr)
        elif args.history:
            print(f"paper: note: --history ignored: {journal.path} carries on from its stored state",
                  file=sys.stderr)
        if restored:
            print(f"paper: restored {journal.path}: last bar {format_time(self.last[0])} UTC ({journal.replayed} "
                  "bars after the stored state fed again)", file=sys.stderr)
        import pandas  # noqa: F401  (the line parser's: loaded now, not while the first bar waits)

        self.source = source = open_feed(args.feed, args.follow)
        self.parser = None
        try:
            for batch in feed_lines(source, self.stopping):
                lines = []
                for item in batch + [None]:
                    if item is not None and item[0] != 1 and len(item) == 2:
                        lines.append(item)
                        continue
                    if lines:
                        if self.parser is None:
                            raise InputError(f"{source.name}: no header line")
                        for entry in self.parser.parse(lines):
                            if entry[0] == "refuse":
                                self._refuse(*entry[1:])
                            else:
                                self._bar(entry[1], entry[2])
                        lines = []
                    if item is None:
                        continue
                    if item[0] == 1:
                        try:
                            self.parser = LineParser(item[1], source.name, spread=self.settings["spread"],
                                                     sep=args.sep, time_unit=args.time_unit,
                                                     bar_seconds=self.settings["bar_seconds"])
                        except InputError as exc:
                            raise InputError(f"{exc} (the feed's header)") from None
                    else:
                        self._refuse(item[0], item[1], f"{source.name}: line {item[0]}: the stream ended inside "
                                     "the line; not applied")
                self._flush()
                if not batch:  # idle: the clock is read at every poll (a stand-in clock steps with it)
                    now = self.clock()
                    if args.close_by_clock:
                        self._close_by_clock(now)
                if self.stopping():
                    raise _Stop
        except _Stop:
            pass
        finally:
            source.close()
        self._flush()
        if self.since:
            self._commit(None, [], live=True, final=True)
        if self.waiting:
            print(f"paper: one bar ({format_time(float(self.waiting[0].start[0]))} UTC) waits for the next to "
                  "give the bar length (--bar-seconds gives it); not applied", file=sys.stderr)
        what = f"stopped by {self.stop_signal}" if self.stop_signal else "feed ended"
        last = "" if self.last is None or self.waiting else f", last bar {format_time(self.last[0])} UTC"
        print(f"paper: {what}: {self.applied} bars applied, {self.skipped} already applied skipped, "
              f"{self.refused} refused{last}", file=sys.stderr)
        return 0


def _joined(group):
    if len(group) == 1:
        return group[0]
    first = group[0]
    values = {name: np.concatenate([getattr(b, name) for b in group]) for name in COLUMNS}
    return Bars(values, np.concatenate([b.line for b in group]), source=first.source, spread=first.spread,
                bar_seconds=first.bar_seconds, instrument=first.instrument)


def _with_length(bars, length):
    if bars.bar_seconds == length:
        return bars
    values = {name: getattr(bars, name) for name in COLUMNS}
    values["end"] = bars.start + length
    return Bars(values, bars.line, source=bars.source, spread=bars.spread, bar_seconds=length,
                instrument=bars.instrument)


def _warning_line(message, category, filename, lineno, file=None, line=None):
    _say(message, "warning")


def run(argv, clock=None):
    """The runner on a feed (the command line's words after the program); `clock`
    stands for time.time where --close-by-clock reads the time."""
    args = _run_parser().parse_args(argv)
    warnings.showwarning = _warning_line
    try:
        return _Runner(args, clock).run()
    except (InputError, JournalError) as exc:
        _say(exc)
        return 1
    except Exception as exc:
        from runner.engine import RunError

        if isinstance(exc, RunError):
            _say(exc)
            return 1
        raise


# ------------------------------------------------------------------ status and export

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


def _status_main(argv):
    p = argparse.ArgumentParser(prog="python -m runner.paper status",
                                description="Print where a paper-trading run stands.")
    p.add_argument("db", help="the run's database")
    p.add_argument("--json", action="store_true", help="one JSON object: position, cash, equity, orders, "
                   "last_bar (start of the last bar applied, epoch seconds)")
    args = p.parse_args(argv)
    try:
        s = status(args.db)
    except (JournalError, InputError) as exc:
        _say(exc)
        return 1
    if args.json:
        print(json.dumps({k: s[k] for k in ("position", "cash", "equity", "orders", "last_bar")}))
        return 0
    last = "none yet" if s["last_bar"] is None else f"{format_time(s['last_bar'])} UTC ({s['last_bar']:.0f})"
    money = (lambda v: "-" if v is None else f"{v:,.2f}")
    print(f"position  {s['position']}\ncash      {money(s['cash'])}\nequity    {money(s['equity'])}\n"
          f"last bar  {last}\nbars      {s['bars']} applied ({s['warm_up_bars']} of the warm-up), "
          f"{s['refused']} lines refused\norders    {len(s['orders'])} working")
    for o in s["orders"]:
        print(f"  {o['id']}: {o['direction']} {o['entry_type']} {o['quantity']} at {o['entry']} stop {o['stop']} "
              f"target {o['target']} submitted {o['submitted']}")
    return 0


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
        text = report.to_json(report.build(result, run_stats.compute(result), rows=rows)).encode()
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


def _export_main(argv):
    p = argparse.ArgumentParser(prog="python -m runner.paper export",
                                description="Write a paper-trading run as the backtest's report and orders.")
    p.add_argument("db", help="the run's database")
    p.add_argument("--json", metavar="OUT", help="the backtest's JSON report of the run so far")
    p.add_argument("--csv", metavar="OUT", help="the orders table as CSV")
    p.add_argument("--parquet", metavar="OUT", help="the orders table as Parquet (needs pyarrow)")
    args = p.parse_args(argv)
    try:
        export(args.db, json_path=args.json, csv_path=args.csv, parquet_path=args.parquet)
    except (JournalError, InputError, OutputError) as exc:
        _say(exc)
        return 1
    for flag, path in (("JSON report", args.json), ("CSV orders", args.csv), ("Parquet orders", args.parquet)):
        if path:
            print(f"{flag} written to {path}")
    return 0


# ------------------------------------------------------------------ command line

def _run_parser():
    p = argparse.ArgumentParser(
        prog="python -m runner.paper",
        description="Paper-trade a strategy on bars as they arrive, journaled in SQLite. "
                    "Also: python -m runner.paper status DB [--json]; export DB --json OUT [--csv OUT] "
                    "[--parquet OUT].")
    p.add_argument("feed", help="a CSV file, - for standard input, or tcp://HOST:PORT")
    p.add_argument("--db", required=True, help="the run's SQLite database (made when missing)")
    p.add_argument("--follow", action="store_true", help="wait for more at the feed's end (a file that grows, "
                   "a TCP server that is connected to again)")
    p.add_argument("--strategy", default=None, help="strategy module (default strategies.steady_climb)")
    p.add_argument("-p", "--param", action="append", metavar="NAME=VALUE", default=[],
                   help="set a strategy parameter, e.g. -p k=0.2 (repeatable)")
    p.add_argument("--session", default=None, help="period boundary: fx, utc or HH:MM/Area/City (default fx for "
                   "a file named after a currency pair, else utc)")
    p.add_argument("--cash", type=float, default=None, help="initial cash (default 10000)")
    p.add_argument("--commission", type=float, default=None, help="commission rate per leg (default 0.00003)")
    p.add_argument("--spread", type=float, default=None,
                   help=f"ask - bid for bars of bid prices only (default {data_layer.DEFAULT_SPREAD})")
    p.add_argument("--sep", default=None, help="the CSV separator (default: from the header)")
    p.add_argument("--time-unit", choices=tuple(data_layer.TIME_UNITS), default=None,
                   help="unit of epoch-number timestamps (default s)")
    p.add_argument("--bar-seconds", type=float, default=None, help="the bars' length (default: the history's, "
                   "else the gap between the first two bars)")
    p.add_argument("--history", metavar="FILE", help="past bars fed first (warm-up), journaled as not live")
    p.add_argument("--sync", choices=("full", "normal"), default="full",
                   help="full (default): every commit reaches the disk before the next bar, so it survives a "
                        "power loss too; normal: it survives a crash of the runner, and the last commits may be "
                        "lost (never half applied) when the machine goes down")
    p.add_argument("--snapshot-every", type=int, default=1, metavar="N",
                   help="store the engine's state with the transaction of every Nth bar (default 1: with every "
                        "one), and at every stop. The bars after the state are journaled, and fed again on a "
                        "restart")
    p.add_argument("--stop-on-error", action="store_true", help="stop at the first refused line")
    p.add_argument("--commit-every", type=int, default=1, metavar="N",
                   help="group commit: up to N bars a transaction when they come faster than they are "
                        "committed (default 1: every bar its own)")
    p.add_argument("--close-by-clock", action="store_true",
                   help="also close a period by the clock: when the feed is idle past the session's rollover "
                        "(plus --close-grace), make the next period's periodic call with the last close as its "
                        "opening prices (default: a period closes at the next period's first bar only)")
    p.add_argument("--close-grace", type=float, default=5.0, metavar="SECONDS",
                   help="how long after the rollover --close-by-clock waits for the period's last bar "
                        "(default 5)")
    p.add_argument("--quiet", action="store_true", help="do not print each order, fill and exit")
    return p


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "status":
        return _status_main(argv[1:])
    if argv and argv[0] == "export":
        return _export_main(argv[1:])
    return run(argv)


if __name__ == "__main__":
    sys.exit(main())
