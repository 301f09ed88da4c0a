"""Paper trading (python -m runner.paper): feeds, refusals, the journal, restarts, status and
export, and the run over a whole file against the backtest."""

import json
import os
import shlex
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from datetime import UTC, datetime
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pandas")

import runner.engine  # noqa: E402
from conftest import hang_guard  # noqa: E402
from runner.data import bundled_data  # noqa: E402

if not hasattr(runner.engine, "Engine"):
    pytest.skip("the runner needs the resumable engine (runner.engine.Engine), which this build lacks",
                allow_module_level=True)

ROOT = Path(__file__).resolve().parent.parent
EMULATED = bool(os.environ.get("BARCORE_SUBPROCESS_PREFIX"))
BUNDLED = Path(str(bundled_data()))
LINES = BUNDLED.read_text().splitlines()
HEADER = LINES[0]
PARAMS = ["-p", "quantity=100000"]
# Every runner started under an emulator takes tens of seconds: there only the runner on
# the target as a backtest (a short file with restarts) and a journal carried across the
# two architectures run; the rest is the runner's Python over the same engine.
light = pytest.mark.suites("plain", "asan", reason="runs on x86_64; kept light under emulation")
# A row that repeats the compiled paths of another row, only the host's Python being
# different (the feed's reading): one row of its table runs on the checked builds.
python_row = pytest.mark.suites("plain", reason="the same compiled paths as the table's row that runs there")
# The journal's own files (a lock, its companions, devices, a full or read-only disk, what
# export may write over, how it is made): the runner's Python and SQLite; the engine's
# paths on the checked builds are the other tests'.
journal_files = pytest.mark.suites("plain", reason="the journal's files are the runner's Python and SQLite")


def command(module, *args):
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    return prefix + [sys.executable, "-m", module, *map(str, args)]


def paper(*args, input=None, timeout=600, env=None, check=True):
    proc = subprocess.run(command("runner.paper", *args), input=input, capture_output=True, text=True,
                          timeout=hang_guard(timeout), env=None if env is None else dict(os.environ, **env))
    if check and proc.returncode != 0:
        raise AssertionError(f"runner.paper {args} exited {proc.returncode}: {proc.stderr}")
    return proc


def run_feed(feed, db, *extra, **kw):
    return paper(feed, "--db", db, "--quiet", "--sync", "normal", *PARAMS, *extra, **kw)


def journal(db):
    """The journal's rows that a run must reproduce: bars (start and prices), events, and
    the state's bar."""
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        bars = conn.execute("SELECT start, live, bid_open, bid_high, bid_low, bid_close, ask_open, ask_close, volume "
                            "FROM bars ORDER BY start").fetchall()
        events = conn.execute("SELECT bar, live, kind, id, time, price, commission, net_money, detail FROM events "
                              "ORDER BY seq").fetchall()
        state = conn.execute("SELECT bar, bars FROM state").fetchall()
        return {"bars": bars, "events": events, "state": state}
    finally:
        conn.close()


def rows(db, query):
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return conn.execute(query).fetchall()
    finally:
        conn.close()


def refusals(db):
    return rows(db, "SELECT line, reason FROM refusals ORDER BY seq")


def write(path, lines):
    path.write_text("\n".join(lines) + "\n")
    return path


def backtest_json(data, out, *extra):
    subprocess.run(command("runner.backtest", data, *PARAMS, "--json", out, *extra), check=True,
                   capture_output=True, timeout=hang_guard(600))
    return Path(out).read_text()


def export_json(db, out):
    paper("export", db, "--json", out)
    return Path(out).read_text()


def minute_month(path):
    """EUR/USD minute bars of March 2024, weekdays of the fx session: New York's clocks go
    forward on the 10th, so the 17:00 rollover moves from 22:00 to 21:00 UTC."""
    import pandas as pd

    times = pd.date_range("2024-03-03 22:00", "2024-03-22 20:59", freq="1min", tz="UTC")
    ny = times.tz_convert("America/New_York")
    open_hours = ~(((ny.dayofweek == 4) & (ny.hour >= 17)) | (ny.dayofweek == 5) |
                   ((ny.dayofweek == 6) & (ny.hour < 17)))
    times = times[open_hours]
    rng = np.random.default_rng(7)
    close = 1.08 + np.cumsum(rng.normal(0, 0.00008, len(times)))
    open_ = np.concatenate(([1.08], close[:-1]))
    spread = np.abs(rng.normal(0, 0.00005, len(times)))
    frame = pd.DataFrame({"time": times.strftime("%Y-%m-%d %H:%M"), "open": open_.round(5),
                          "high": (np.maximum(open_, close) + spread).round(5),
                          "low": (np.minimum(open_, close) - spread).round(5), "close": close.round(5),
                          "volume": rng.integers(1, 100, len(times))})
    frame.to_csv(path, index=False)
    return path


# ---------------------------------------------------------------- paper = backtest

@pytest.mark.suites("plain", reason="a whole year and month bar by bar; the short file with restarts runs there")
@pytest.mark.parametrize("data", ["year", "month"])
@pytest.mark.parametrize("how", ["one run", "three restarts", "group commit"])
def test_paper_over_a_whole_file_is_the_backtest(tmp_path, data, how):
    source = BUNDLED if data == "year" else minute_month(tmp_path / "EURUSD_M1.csv")
    feed = tmp_path / source.name
    lines = source.read_text().splitlines()
    db = tmp_path / "run.db"
    if how == "three restarts":
        # The feed grows between runs; each run carries on from the stored state.
        cuts = [len(lines) // 3, 2 * len(lines) // 3, len(lines)]
        for cut in cuts:
            write(feed, lines[:cut])
            proc = run_feed(feed, db)
        assert f"{cuts[1] - 1} already applied skipped" in proc.stderr
    else:
        write(feed, lines)
        run_feed(feed, db, *(["--commit-every", "256"] if how == "group commit" else []))
    assert export_json(db, tmp_path / "paper.json") == backtest_json(feed, tmp_path / "backtest.json")


def test_a_short_file_with_restarts_is_the_backtest(tmp_path):
    """The light form of the above, also under emulation."""
    feed = tmp_path / "EURUSD_H1.csv"
    db = tmp_path / "run.db"
    for cut in (60, 121):
        write(feed, LINES[:cut])
        run_feed(feed, db)
    assert export_json(db, tmp_path / "paper.json") == backtest_json(feed, tmp_path / "backtest.json")


# ---------------------------------------------------------------- feeds

def serve_lines(lines, *, cut_last=False):
    """A TCP server on 127.0.0.1 that sends `lines` to the first client and closes; the
    last line without its newline when `cut_last`."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(hang_guard(120))

    def send():
        with server:
            conn, _ = server.accept()
            with conn:
                text = "\n".join(lines) + ("" if cut_last else "\n")
                conn.sendall(text.encode())

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return f"tcp://127.0.0.1:{server.getsockname()[1]}", thread


@light
@pytest.mark.parametrize("kind", ["stdin", "tcp"])
def test_stdin_and_tcp_feeds_journal_what_the_file_does(tmp_path, kind):
    lines = LINES[:81]
    feed = write(tmp_path / "bars.csv", lines)
    run_feed(feed, tmp_path / "file.db", "--session", "fx")
    if kind == "stdin":
        run_feed("-", tmp_path / "other.db", "--session", "fx", input="\n".join(lines) + "\n")
    else:
        url, thread = serve_lines(lines)
        run_feed(url, tmp_path / "other.db", "--session", "fx")
        thread.join(10)
    assert journal(tmp_path / "other.db") == journal(tmp_path / "file.db")


GOOD = LINES[:41]  # the header and 40 bars: two periods with orders


def _bad(line, how):
    stamp, *prices = line.split(",")
    return {
        "number": ",".join([stamp, prices[0], prices[1], prices[2], "abc", prices[4]]),
        "fields": ",".join([stamp, *prices[:4]]),
        "price order": ",".join([stamp, prices[0], "1.0", "2.0", prices[3], prices[4]]),
        "timestamp": ",".join(["yesterday", *prices]),
        "carriage return": ",".join([stamp, prices[0], prices[1], prices[2], prices[3][:3] + "\r" + prices[3][3:],
                                     prices[4]]),
        "long field": ",".join([stamp, *prices[:4], "1" * 140_000]),
        "far future": ",".join(["2200-01-01 00:00:00", *prices]),
        "long line": ",".join([stamp, *prices[:4], "1" * 1_100_000]),
    }[how]


def _seconds(stamp):
    return datetime.fromisoformat(stamp).replace(tzinfo=UTC).timestamp()


# The far-future bar's distance from the bar before it (line 21: 2017-04-20 04:00).
FAR = _seconds("2200-01-01 00:00:00") - _seconds("2017-04-20 04:00:00")


# (case, the feed's lines, the message after "paper: refused: FEED: ")
FEED_ERRORS = [
    ("out of order", GOOD[:21] + [GOOD[10]] + GOOD[21:],
     "line 22: timestamp '2017-04-19 18:00:00' is earlier than line 21's; bars must be in time order"),
    ("repeated", GOOD[:21] + [GOOD[20]] + GOOD[21:],
     "line 22: timestamp '2017-04-20 04:00:00' repeats line 21"),
    ("malformed number", GOOD[:21] + [_bad(GOOD[21], "number")] + GOOD[21:],
     "line 22: column 'Close': cannot read 'abc' as a number"),
    ("missing field", GOOD[:21] + [_bad(GOOD[21], "fields")] + GOOD[21:],
     "line 22: 5 fields, the header has 6"),
    ("prices out of order", GOOD[:21] + [_bad(GOOD[21], "price order")] + GOOD[21:],
     "line 22: bid prices out of order: open 1.07274, high 1.0, low 2.0, close 1.07266 (low must be at most open "
     "and close, high at least)"),
    ("bad timestamp", GOOD[:21] + [_bad(GOOD[21], "timestamp")] + GOOD[21:],
     "line 22: cannot read 'yesterday' as a timestamp"),
    ("carriage return in a field", GOOD[:21] + [_bad(GOOD[21], "carriage return")] + GOOD[21:],
     "line 22: a carriage return inside a field"),
    ("field over the csv limit", GOOD[:21] + [_bad(GOOD[21], "long field")] + GOOD[21:],
     "line 22: a field of more than 131,072 characters"),
    ("far future", GOOD[:21] + [_bad(GOOD[21], "far future")] + GOOD[21:],
     f"line 22: timestamp '2200-01-01 00:00:00' is {FAR:,.0f} s after line 21's, more than --max-gap "
     "(31,622,400 s); not applied"),
    ("line over the limit", GOOD[:21] + [_bad(GOOD[21], "long line")] + GOOD[21:],
     "line 22: longer than 1,048,576 bytes; not applied"),
]


@light
@pytest.mark.parametrize("case, lines, message", [
    pytest.param(*c, id=c[0], marks=() if c[0] == "malformed number" else python_row) for c in FEED_ERRORS])
def test_a_bad_line_is_refused_by_name_and_the_rest_applied(tmp_path, case, lines, message):
    run_feed(write(tmp_path / "good.csv", GOOD), tmp_path / "good.db", "--session", "fx")
    feed = write(tmp_path / "bad.csv", lines)
    proc = run_feed(feed, tmp_path / "bad.db", "--session", "fx")
    said = [line for line in proc.stderr.splitlines() if "refused:" in line]
    assert said == [f"paper: refused: {feed}: {message}"]
    assert refusals(tmp_path / "bad.db") == [(22, f"{feed}: {message}")]
    assert journal(tmp_path / "bad.db") == journal(tmp_path / "good.db")
    # --stop-on-error: the bars before it applied, nothing after it.
    proc = run_feed(feed, tmp_path / "stop.db", "--session", "fx", "--stop-on-error", check=False)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == "paper: error: stopped at the refused line 22 (--stop-on-error)"
    run_feed(write(tmp_path / "head.csv", GOOD[:21]), tmp_path / "head.db", "--session", "fx")
    assert journal(tmp_path / "stop.db") == journal(tmp_path / "head.db")


@light
def test_a_stream_that_closes_inside_a_line_does_not_apply_it(tmp_path):
    url, thread = serve_lines(GOOD, cut_last=True)
    proc = run_feed(url, tmp_path / "tcp.db", "--session", "fx")
    thread.join(10)
    assert f"paper: refused: {url}: line 41: the stream ended inside the line; not applied" in proc.stderr
    run_feed(write(tmp_path / "head.csv", GOOD[:40]), tmp_path / "head.db", "--session", "fx")
    assert journal(tmp_path / "tcp.db") == journal(tmp_path / "head.db")


def bars_in(db):
    if not os.path.exists(db):
        return 0
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return conn.execute("SELECT count(*) FROM bars").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        conn.close()


def read_offset(pid, path):
    """How far process `pid` has read the file at `path` (its open descriptor's offset)."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    return int(next(line for line in info if line.startswith("pos:")).split()[1])
        except FileNotFoundError:
            continue
    return None


def wait_until(what, timeout=120):
    """Waits for `what()` to hold; `timeout` is a hang guard."""
    deadline = time.monotonic() + hang_guard(timeout)
    while not what():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


@light
@pytest.mark.parametrize("signum", [signal.SIGTERM, pytest.param(signal.SIGINT, marks=light)])
def test_a_followed_file_waits_for_a_partial_line_and_stops_on_a_signal(tmp_path, signum):
    feed = tmp_path / "bars.csv"
    feed.write_text("\n".join(GOOD[:11]) + "\n" + GOOD[11][:15])
    db = tmp_path / "run.db"
    proc = subprocess.Popen(command("runner.paper", feed, "--db", db, "--quiet", "--follow", *PARAMS),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: bars_in(db) == 10 and read_offset(proc.pid, feed) == feed.stat().st_size)
        assert bars_in(db) == 10  # the partial line, read, is waited for
        with open(feed, "a") as handle:
            handle.write(GOOD[11][15:] + "\n" + GOOD[12] + "\n")
        wait_until(lambda: bars_in(db) == 12)
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=hang_guard(120))
    finally:
        proc.kill()
    assert proc.returncode == 0
    assert f"paper: stopped by {signal.Signals(signum).name}: 12 bars applied" in err
    run_feed(write(tmp_path / "head.csv", GOOD[:13]), tmp_path / "head.db")
    assert journal(db) == journal(tmp_path / "head.db")


# ---------------------------------------------------------------- restarts and the stored state

@light
def test_a_restart_skips_what_it_applied_and_keeps_its_settings(tmp_path):
    feed = write(tmp_path / "bars.csv", GOOD)
    db = tmp_path / "run.db"
    run_feed(feed, db)
    before = journal(db)
    proc = run_feed(feed, db)
    assert "paper: feed ended: 0 bars applied, 40 already applied skipped, 0 refused" in proc.stderr
    assert journal(db) == before
    proc = paper(feed, "--db", db, "--cash", "5000", check=False)
    assert proc.returncode == 1
    assert proc.stderr == (f"paper: error: {db} was started with cash 10000.0; 5000.0 differs (start a new "
                           "database to change it)\n")


@journal_files
@pytest.mark.parametrize("second", ["the same feed", "another feed", "status"])
def test_a_second_runner_on_a_journal_in_use_is_refused(tmp_path, second):
    """One runner at a time on a journal: a second one, while the first follows its feed,
    stops at once with one line and writes nothing; status reads the journal meanwhile."""
    feed = write(tmp_path / "bars.csv", GOOD[:21])
    db = tmp_path / "run.db"
    first = subprocess.Popen(command("runner.paper", feed, "--db", db, "--quiet", "--follow", *PARAMS),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: bars_in(db) == 20)
        before = journal(db)
        if second == "status":
            assert "bars      20 applied (0 of the warm-up), 0 lines refused" in paper("status", db).stdout
        else:
            other = feed if second == "the same feed" else write(tmp_path / "more.csv", GOOD)
            proc = paper(other, "--db", db, "--quiet", *PARAMS, check=False)
            assert (proc.returncode, proc.stderr) == (1, f"paper: error: {db}: another runner is using this "
                                                         "database\n")
        assert journal(db) == before
        first.send_signal(signal.SIGTERM)
        _, err = first.communicate(timeout=hang_guard(120))
    finally:
        first.kill()
    assert first.returncode == 0 and "paper: stopped by SIGTERM: 20 bars applied" in err
    run_feed(feed, tmp_path / "alone.db")
    assert journal(db) == journal(tmp_path / "alone.db")


@light
@pytest.mark.parametrize("damage, message, commands", [
    ("UPDATE state SET layout = 'engine-pickle-9'",
     "the stored engine state has layout 'engine-pickle-9', not one this runner knows ('engine-nohistory-pickle-5')",
     ("run",)),
    pytest.param("UPDATE state SET engine = x'80059500'",
                 "the stored engine state cannot be restored: UnpicklingError: pickle data was truncated", ("run",),
                 marks=light),
    pytest.param("UPDATE meta SET value = '1' WHERE key = 'format'",
                 "journal format '1' is not one this runner knows ('4')", ("run", "status", "export"), marks=light),
])
def test_a_state_of_unknown_layout_is_refused_in_one_line(tmp_path, damage, message, commands):
    """Only a run reads the stored state: status and export read the plain rows."""
    feed = write(tmp_path / "bars.csv", GOOD)
    db = tmp_path / "run.db"
    run_feed(feed, db)
    with sqlite3.connect(db) as conn:
        conn.execute(damage)
    argv = {"run": [feed, "--db", db], "status": ["status", db], "export": ["export", db, "--json", tmp_path / "out.json"]}
    for name in ("run", "status", "export"):
        proc = paper(*argv[name], check=False)
        if name in commands:
            assert (proc.returncode, proc.stderr) == (1, f"paper: error: {db}: {message}\n")
        else:
            assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out.json").exists() == ("export" not in commands)


@light
@pytest.mark.parametrize("damage", [None, "equity", "event"])
def test_bars_after_an_older_state_are_fed_again_and_checked(tmp_path, damage):
    """The state of bar 20 put in a journal of 40 bars (as --snapshot-every leaves it):
    the restore feeds bars 21 to 40 again and finds the journal's events and equity,
    or refuses to go on when one differs."""
    run_feed(write(tmp_path / "head.csv", GOOD[:21]), tmp_path / "head.db")
    db = tmp_path / "run.db"
    run_feed(write(tmp_path / "bars.csv", GOOD), db)
    whole = json.loads(paper("status", db, "--json").stdout)
    [(bar, blob)] = rows(tmp_path / "head.db", "SELECT bar, engine FROM state")
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE state SET bar = ?, engine = ?", (bar, blob))
        if damage == "equity":
            conn.execute("UPDATE bars SET equity = equity + 1e-9 WHERE start = (SELECT max(start) FROM bars)")
        elif damage == "event":
            conn.execute("DELETE FROM events WHERE seq = (SELECT max(seq) FROM events)")
    proc = run_feed(tmp_path / "bars.csv", db, check=False)  # a restart: the stored state restored
    if damage is None:
        assert proc.returncode == 0, proc.stderr
        assert "(20 bars after the stored state fed again)" in proc.stderr
        assert json.loads(paper("status", db, "--json").stdout) == whole
    else:
        assert (proc.returncode, proc.stderr) == (1, f"paper: error: {db}: the bars journaled after the stored state "
                                                      "give other orders, fills, exits or equity when fed again than "
                                                      "the journal holds; not carrying on\n")
        # Export feeds every bar again from the start: the damage shows there too.
        assert one_error(paper("export", db, "--json", tmp_path / "r.json", check=False)) == (
            f"{db}: the strategy fed the journaled bars again gives other orders, fills, exits or equity than the "
            "journal holds (was it changed since the run?)")


@light
def test_what_is_not_a_journal_is_refused(tmp_path):
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as conn:
        conn.execute("CREATE TABLE t (x)")
    text = tmp_path / "notes.db"
    text.write_text("not a database at all, just some words that fill more than a page " * 100)
    for db, why in ((other, "no meta table"), (text, "file is not a database")):
        proc = paper("status", db, check=False)
        assert proc.returncode == 1 and proc.stderr.startswith(f"paper: error: {db}: not a paper-trading journal")
        assert why in proc.stderr and proc.stderr.count("\n") == 1


@light
def test_warm_up_bars_are_journaled_as_not_live(tmp_path):
    history = write(tmp_path / "history.csv", LINES[:61])
    feed = write(tmp_path / "feed.csv", [HEADER] + LINES[61:121])
    db = tmp_path / "run.db"
    proc = run_feed(feed, db, "--history", history)
    assert "paper: warm-up: 60 bars of" in proc.stderr
    conn = sqlite3.connect(db)
    live = dict(conn.execute("SELECT live, count(*) FROM bars GROUP BY live").fetchall())
    first_live = conn.execute("SELECT min(start) FROM bars WHERE live = 1").fetchone()[0]
    flags = conn.execute("SELECT DISTINCT live, bar >= ? FROM events", (first_live,)).fetchall()
    conn.close()
    assert live == {0: 60, 1: 60}
    assert sorted(flags) == [(0, 0), (1, 1)]
    # The whole run is the backtest of the history and the feed as one file.
    both = write(tmp_path / "both.csv", LINES[:121])
    got = json.loads(export_json(db, tmp_path / "paper.json"))
    # (the feed names no pair: the strategy's instrument, EURUSD, gives the fx sessions)
    want = json.loads(backtest_json(both, tmp_path / "backtest.json", "--session", "fx"))
    assert (got["orders"], got["summary"], got["equity"]) == (want["orders"], want["summary"], want["equity"])


# ---------------------------------------------------------------- periods closed by the clock

# The runner in a child interpreter with a fake clock: each time the runner, idle, reads
# the clock, the next step gives the time and then appends its lines to the feed; after
# the last step the runner is sent SIGTERM.
CLOCKED = """
import json, os, signal, sys
from runner import paper

plan = json.loads(os.environ["CLOCK_PLAN"])
steps, now = iter(plan["steps"]), [0.0]

def clock():
    step = next(steps, None)
    if step is None:
        os.kill(os.getpid(), signal.SIGTERM)
        return now[0]
    now[0] = step["now"]
    with open(plan["feed"], "a") as f:
        f.writelines(line + "\\n" for line in step.get("append", []))
    return now[0]

sys.exit(paper.run(plan["argv"], clock=clock))
"""
D2, D3 = 1709596800.0, 1709683200.0  # 2024-03-05 and 03-06 00:00 UTC
BY_CLOCK = ["--close-by-clock", "--close-grace", "60"]


def walk_lines(days):
    """Hourly bars from 2024-03-04 00:00 UTC, each opening at the previous close: a
    period closed by the clock takes the same opening prices as its first bar gives."""
    import pandas as pd

    n = 24 * days
    rng = np.random.default_rng(11)
    close = (1.08 + np.cumsum(rng.normal(0, 0.0015, n))).round(5)
    open_ = np.concatenate(([1.08], close[:-1]))
    reach = rng.uniform(0, 0.002, (2, n))
    frame = pd.DataFrame({"time": pd.date_range("2024-03-04", periods=n, freq="h").strftime("%Y-%m-%d %H:%M"),
                          "open": open_, "high": (np.maximum(open_, close) + reach[0]).round(5),
                          "low": (np.minimum(open_, close) - reach[1]).round(5), "close": close, "volume": 1})
    return frame.to_csv(index=False).splitlines()


def clocked(feed, db, steps, *extra):
    from conftest import run_python

    argv = [str(feed), "--db", str(db), "--quiet", "--follow", "--session", "utc", "--sync", "normal", *PARAMS, *extra]
    proc = run_python(CLOCKED, env={"CLOCK_PLAN": json.dumps({"feed": str(feed), "argv": argv, "steps": steps})})
    assert proc.returncode == 0, proc.stderr
    return proc.stderr


def orders_placed(db):
    return rows(db, "SELECT bar, time FROM events WHERE kind = 'order' ORDER BY seq")


@light
@pytest.mark.parametrize("restart", [False, True])
def test_a_period_closes_by_the_clock_before_its_first_bar_comes(tmp_path, restart):
    lines = walk_lines(3)
    feed = write(tmp_path / "EURUSD_H1.csv", lines[:25])  # the first day
    db = tmp_path / "run.db"
    early, close = {"now": D2 + 59}, {"now": D2 + 60}
    day2, day3 = {"now": D2 + 60, "append": lines[25:49]}, {"now": D3 + 60, "append": lines[49:]}
    if restart:  # stopped once the period is closed; the restart does not close it again
        err = clocked(feed, db, [early, close], *BY_CLOCK)
        assert orders_placed(db) == [(D2 - 3600, D2)]
        err += clocked(feed, db, [day2, day3], *BY_CLOCK)
    else:
        err = clocked(feed, db, [early, close, day2, day3], *BY_CLOCK)
    assert [line for line in err.splitlines() if "closed by the clock" in line] == [
        "paper: the period of 2024-03-04 closed by the clock at 2024-03-05 00:01 UTC (rollover 2024-03-05 00:00 UTC)",
        "paper: the period of 2024-03-05 closed by the clock at 2024-03-06 00:01 UTC (rollover 2024-03-06 00:00 UTC)"]
    # Each order journaled with the previous period's last bar, before the next period's
    # first bar came; the run is the backtest's all the same.
    assert orders_placed(db) == [(D2 - 3600, D2), (D3 - 3600, D3)]
    assert export_json(db, tmp_path / "paper.json") == backtest_json(feed, tmp_path / "backtest.json",
                                                                     "--session", "utc")


@light
@pytest.mark.parametrize("by_clock", [True, False])
def test_a_bar_of_a_period_closed_by_the_clock_is_refused(tmp_path, by_clock):
    lines = walk_lines(2)
    feed = write(tmp_path / "EURUSD_H1.csv", lines[:24])  # the first day but its last hour
    db = tmp_path / "run.db"
    clocked(feed, db, [{"now": D2 + 3600, "append": lines[24:25]}, {"now": D2 + 3600, "append": lines[25:]}],
            *(BY_CLOCK if by_clock else []))
    if by_clock:
        assert refusals(db) == [(25, f"{feed}: line 25: bar '2024-03-04 23:00' belongs to the period closed by the "
                                     "clock; not applied")]
        assert orders_placed(db) == [(D2 - 7200, D2)]
    else:  # without the flag the period waits for the next one's first bar: the late bar is its last
        assert refusals(db) == [] and orders_placed(db) == [(D2, D2)]
        assert export_json(db, tmp_path / "paper.json") == backtest_json(feed, tmp_path / "backtest.json",
                                                                         "--session", "utc")


# ---------------------------------------------------------------- status and export

@light
def test_status_and_export(tmp_path):
    feed = write(tmp_path / "EURUSD_H1.csv", LINES[:101])
    db = tmp_path / "run.db"
    run_feed(feed, db)
    s = json.loads(paper("status", db, "--json").stdout)
    assert list(s) == ["position", "cash", "equity", "orders", "last_bar", "session"]
    import pandas as pd

    assert s["last_bar"] == pd.Timestamp(LINES[100].split(",")[0], tz="UTC").timestamp()
    text = paper("status", db).stdout
    assert text.splitlines()[0] == f"position  {s['position']}"
    assert "bars      100 applied (0 of the warm-up), 0 lines refused" in text
    paper("export", db, "--json", tmp_path / "r.json", "--csv", tmp_path / "orders.csv")
    report = json.loads((tmp_path / "r.json").read_text())
    backtest = json.loads(backtest_json(feed, tmp_path / "b.json"))
    assert list(report) == list(backtest)
    orders = pd.read_csv(tmp_path / "orders.csv")
    assert len(orders) == len(report["orders"]) and list(orders["id"]) == [o["id"] for o in report["orders"]]
    empty = tmp_path / "empty.db"
    run_feed(write(tmp_path / "none.csv", [HEADER]), empty)
    proc = paper("export", empty, "--json", tmp_path / "e.json", check=False)
    assert (proc.returncode, proc.stderr) == (1, f"paper: error: {empty}: no bar applied yet: nothing to export\n")


def test_export_parquet(tmp_path):
    pytest.importorskip("pyarrow")
    import pandas as pd

    db = tmp_path / "run.db"
    run_feed(write(tmp_path / "bars.csv", LINES[:101]), db)
    paper("export", db, "--csv", tmp_path / "o.csv", "--parquet", tmp_path / "o.parquet")
    table = pd.read_parquet(tmp_path / "o.parquet")
    assert list(table["id"]) == list(pd.read_csv(tmp_path / "o.csv")["id"])


# ---------------------------------------------------------------- crashes

@light
@pytest.mark.parametrize("snapshots", ["every bar", pytest.param("every 20th bar", marks=python_row)])
def test_crash_harness_kills_and_restarts_to_the_same_journal(tmp_path, snapshots):
    bars = 50 if EMULATED else 150
    feed = write(tmp_path / "EURUSD_H1.csv", LINES[:bars + 1])
    out = tmp_path / "summary.json"
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    proc = subprocess.run(prefix + [sys.executable, ROOT / "scripts" / "paper-crash.py", feed, "--work", tmp_path / "work",
                           "--kills", "3" if EMULATED else "6", "--seed", "5", "--json", out, "--",
                           *PARAMS, "--sync", "normal", *(["--snapshot-every", "20"] if snapshots == "every 20th bar" else [])],
                          capture_output=True, text=True, timeout=hang_guard(1200))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    summary = json.loads(out.read_text())
    landed = {k["landed"] for k in summary["kills"]}
    assert {"inside a commit", "between bars"} <= landed
    assert all(summary["identical"].values()) and not summary["faults"]
    assert [s["signal"] for s in summary["stops"]] == ["SIGTERM", "SIGINT"]


@pytest.mark.skipif(not os.environ.get("BARCORE_OTHER_PYTHON"),
                    reason="needs the other architecture's interpreter (BARCORE_OTHER_PYTHON, make test-armhf)")
@pytest.mark.parametrize("first", ["other", "here"])
def test_a_database_from_the_other_architecture_carries_on(tmp_path, first):
    """The first half in one architecture's interpreter, the rest in the other's: the
    journal and the report are those of one run here."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BARCORE_SUBPROCESS_PREFIX")}

    def other(feed, db):
        subprocess.run(shlex.split(os.environ["BARCORE_OTHER_PYTHON"]) + [
            "-m", "runner.paper", feed, "--db", db, "--quiet", *PARAMS], check=True, env=env, capture_output=True,
            timeout=hang_guard(600))

    feed = write(tmp_path / "EURUSD_H1.csv", LINES[:61])
    db = tmp_path / "split.db"
    (other if first == "other" else run_feed)(feed, db)
    write(feed, LINES[:121])
    (run_feed if first == "other" else other)(feed, db)
    run_feed(feed, tmp_path / "here.db")
    assert journal(db) == journal(tmp_path / "here.db")
    assert export_json(db, tmp_path / "a.json") == export_json(tmp_path / "here.db", tmp_path / "b.json")


@journal_files
@pytest.mark.parametrize("flag", ["--json", "--csv"])
def test_export_over_its_own_journal_is_refused(tmp_path, flag):
    db = tmp_path / "run.db"
    run_feed(write(tmp_path / "bars.csv", LINES[:31]), db)
    before = db.read_bytes()
    proc = paper("export", db, flag, db, check=False)
    assert proc.returncode == 1 and "is the input" in proc.stderr and len(proc.stderr.splitlines()) == 1
    assert db.read_bytes() == before


# ---------------------------------------------------------------- hostile use: the run's inputs and its journal

def one_error(proc):
    """The one line of standard error of a command refused with status 1."""
    assert proc.returncode == 1 and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert proc.stderr.startswith("paper: error: "), proc.stderr
    return proc.stderr[len("paper: error: "):].rstrip("\n")


def snapshot(folder):
    """Every entry under `folder`: its kind, inode and (for files) content."""
    found = {}
    for path in sorted(folder.rglob("*")):
        st = os.lstat(path)
        content = path.read_bytes() if path.is_file() and not path.is_symlink() else None
        found[str(path)] = (st.st_mode & 0o170000, st.st_ino, content)
    return found


@journal_files
@pytest.mark.parametrize("target", ["-wal", "-shm", "-journal", "feed", "history", "strategy file"])
def test_export_never_writes_over_the_journals_companions_or_the_runs_inputs(tmp_path, target):
    history = write(tmp_path / "history.csv", LINES[:21])
    feed = write(tmp_path / "bars.csv", [HEADER] + LINES[21:41])
    strategy = tmp_path / "every_bar.py"
    strategy.write_text(EVERY_BAR)
    db = tmp_path / "run.db"
    run_feed(feed, db, "--history", history, "--strategy", strategy)
    out = {"feed": feed, "history": history, "strategy file": strategy}.get(target, Path(f"{db}{target}"))
    companions = {f"{db}{suffix}" for suffix in ("-wal", "-shm", "-journal")}  # SQLite's own, as it reads

    def files():
        return {k: v for k, v in snapshot(tmp_path).items() if k not in companions}

    before = files()
    message = one_error(paper("export", db, "--json", out, check=False))
    assert message.startswith(f"--json {out} is the input ") and message.endswith("writing it would destroy the data")
    assert files() == before
    assert not out.exists() or not out.read_bytes().startswith(b"{")


@journal_files
@light
def test_export_into_the_wal_of_a_journal_in_use_is_refused_and_the_journal_outlives_a_kill(tmp_path):
    feed = write(tmp_path / "bars.csv", GOOD[:21])
    db = tmp_path / "run.db"
    proc = subprocess.Popen(command("runner.paper", feed, "--db", db, "--quiet", "--follow", *PARAMS),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: bars_in(db) == 20)
        message = one_error(paper("export", db, "--json", f"{db}-wal", check=False))
        assert message == f"--json {db}-wal is the input {db}-wal: writing it would destroy the data"
        proc.kill()
        proc.wait(hang_guard(120))
    finally:
        proc.kill()
    assert bars_in(db) == 20
    run_feed(feed, tmp_path / "whole.db")
    assert journal(db) == journal(tmp_path / "whole.db")


def _db_cases():
    def feed_itself(tmp):
        return tmp / "bars.csv", "--db {tmp}/bars.csv is the input {tmp}/bars.csv: writing it would destroy the data"

    def empty_followed_feed(tmp):
        (tmp / "empty.csv").write_text("")
        return (tmp / "empty.csv", "--db {tmp}/empty.csv is the input {tmp}/empty.csv: writing it would destroy "
                "the data", "--follow")

    def feed_as_the_wal(tmp):
        (tmp / "run.db-wal").write_text((tmp / "bars.csv").read_text())
        return (tmp / "run.db", "the journal's -wal file {tmp}/run.db-wal is the input {tmp}/run.db-wal: writing it "
                "would destroy the data", "feed:run.db-wal")

    def history_itself(tmp):
        return tmp / "bars.csv", None, "--history", tmp / "bars.csv"

    def link_to_a_device(tmp):
        (tmp / "null.db").symlink_to(os.devnull)
        return tmp / "null.db", "{tmp}/null.db: is a character device, not a database"

    def fifo(tmp):
        os.mkfifo(tmp / "pipe.db")
        return tmp / "pipe.db", "{tmp}/pipe.db: is a FIFO, not a database"

    def folder(tmp):
        (tmp / "dir.db").mkdir()
        return tmp / "dir.db", "{tmp}/dir.db: is a folder, not a database"

    return [feed_itself, empty_followed_feed, feed_as_the_wal, history_itself, link_to_a_device, fifo, folder]


@journal_files
@pytest.mark.parametrize("case", _db_cases(), ids=lambda c: c.__name__)
def test_the_journal_is_never_an_input_nor_a_device(tmp_path, case):
    write(tmp_path / "bars.csv", GOOD)
    db, message, *extra = case(tmp_path)
    feed = tmp_path / "bars.csv"
    if extra and extra[0] == "--follow":
        feed, extra = db, ["--follow"]
    elif extra and extra[0].startswith("feed:"):
        feed, extra = tmp_path / extra[0][5:], []
    if message is None:  # the history: refused by the same words
        message = "--db {tmp}/bars.csv is the input {tmp}/bars.csv: writing it would destroy the data"
        feed = write(tmp_path / "feed.csv", [HEADER] + GOOD[30:])
    before = snapshot(tmp_path)
    journal_beside_null = os.path.exists(os.devnull + "-journal")
    try:
        got = one_error(paper(feed, "--db", db, "--quiet", *PARAMS, *map(str, extra), check=False, timeout=120))
    finally:
        if not journal_beside_null and os.path.exists(os.devnull + "-journal"):
            os.unlink(os.devnull + "-journal")
            raise AssertionError(f"{os.devnull}-journal made")
    assert got == message.format(tmp=tmp_path)
    assert snapshot(tmp_path) == before


@journal_files
def test_a_journal_killed_while_it_is_made_carries_on(tmp_path):
    feed = write(tmp_path / "bars.csv", GOOD)
    db = tmp_path / "run.db"
    proc = subprocess.Popen(command("runner.paper", feed, "--db", db, "--quiet", *PARAMS), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, BARCORE_PAPER_TRACE="1", BARCORE_PAPER_PAUSE_MAKE="600"))
    try:
        first = proc.stderr.readline()  # the first transaction: the journal's tables and format, held open
        proc.kill()
        proc.wait(hang_guard(120))
    finally:
        proc.kill()
        proc.stderr.close()
    assert first == "paper-trace: make None\n"
    assert bars_in(db) == 0
    run_feed(feed, db)
    run_feed(feed, tmp_path / "whole.db")
    assert journal(db) == journal(tmp_path / "whole.db")


@journal_files
def test_a_journal_left_without_its_format_row_carries_on(tmp_path):
    """What an older runner left when killed between making the tables and writing
    the format row: empty tables, no meta row. Nothing is lost by completing it; a
    journal with bars but no format row stays refused."""
    db = tmp_path / "run.db"
    run_feed(write(tmp_path / "none.csv", [HEADER]), db)
    with sqlite3.connect(db) as conn:
        conn.execute("DELETE FROM meta")
    assert json.loads(paper("status", db, "--json").stdout)["last_bar"] is None
    feed = write(tmp_path / "bars.csv", GOOD)
    run_feed(feed, db)
    run_feed(feed, tmp_path / "whole.db")
    assert journal(db) == journal(tmp_path / "whole.db")
    with sqlite3.connect(db) as conn:
        conn.execute("DELETE FROM meta WHERE key = 'format'")
    assert one_error(paper("status", db, check=False)) == (f"{db}: journal format none is not one this runner "
                                                           "knows ('4')")


@light
def test_a_bar_far_ahead_of_the_clock_is_refused(tmp_path):
    lines = GOOD[:21] + [_bad(GOOD[21], "far future")] + GOOD[21:]
    db = tmp_path / "run.db"
    proc = run_feed("-", db, input="\n".join(lines) + "\n")
    [(line, reason)] = refusals(db)
    assert line == 22 and reason.startswith("-: line 22: timestamp '2200-01-01 00:00:00' is ")
    assert reason.endswith(" s ahead of the clock, more than --max-ahead (86,400 s); not applied")
    assert f"paper: refused: {reason}" in proc.stderr
    run_feed(write(tmp_path / "good.csv", GOOD), tmp_path / "good.db")
    assert journal(db) == journal(tmp_path / "good.db")
    # Further ahead allowed: the bar is taken, and the next ones are behind it.
    proc = run_feed("-", tmp_path / "far.db", "--max-ahead", "1e10", input="\n".join(lines) + "\n")
    assert len(refusals(tmp_path / "far.db")) == 20  # every bar after it


@light
@pytest.mark.parametrize("flag, value, message", [
    ("--sep", "ab", "--sep 'ab' is not one character other than a quote or a line end"),
    ("--sep", "", "--sep '' is not one character other than a quote or a line end"),
    ("--sep", '"', "--sep '\"' is not one character other than a quote or a line end"),
    ("--max-ahead", "-1", "--max-ahead must be a positive number of seconds, got -1.0"),
    ("--max-gap", "nan", "--max-gap must be a positive number of seconds, got nan"),
])
def test_bad_options_are_one_line_before_the_journal_is_made(tmp_path, flag, value, message):
    db = tmp_path / "run.db"
    assert one_error(paper(write(tmp_path / "bars.csv", GOOD), "--db", db, flag, value, check=False)) == message
    assert not db.exists()


@light
def test_cash_over_the_backtests_limit_is_refused_as_the_backtest_does(tmp_path):
    feed = write(tmp_path / "bars.csv", GOOD)
    db = tmp_path / "run.db"
    proc = subprocess.run(command("runner.backtest", feed, "--cash", "1e14"), capture_output=True, text=True,
                          timeout=hang_guard(600))
    assert proc.returncode == 1 and proc.stderr.startswith("backtest: error: --cash ")
    assert one_error(paper(feed, "--db", db, "--cash", "1e14", check=False)) == \
        proc.stderr.removeprefix("backtest: error: ").rstrip("\n")
    assert not db.exists()


def _damaged_bars_page(conn, db):
    page = conn.execute("PRAGMA page_size").fetchone()[0]
    root = conn.execute("SELECT rootpage FROM sqlite_master WHERE name = 'bars'").fetchone()[0]
    conn.commit()
    conn.close()
    with open(db, "r+b") as handle:
        handle.seek((root - 1) * page)
        handle.write(b"\xa5" * page)


@light
@pytest.mark.parametrize("damage, message, commands", [
    ("DROP TABLE bars; DROP TABLE events; DROP TABLE refusals; DROP TABLE state",
     "not a paper-trading journal (no bars, events, refusals, state table)", ("run", "status", "export")),
    (_damaged_bars_page, "the journal is damaged: database disk image is malformed", ("run", "status", "export")),
    ("UPDATE state SET engine = x'80054b2a2e'",  # a pickle of 42
     "the stored engine state is not an engine (int)", ("run",)),
])
def test_a_damaged_journal_is_one_line_from_every_command(tmp_path, damage, message, commands):
    feed = write(tmp_path / "bars.csv", GOOD)
    db = tmp_path / "run.db"
    run_feed(feed, db)
    conn = sqlite3.connect(db)
    if callable(damage):
        damage(conn, db)
    else:
        conn.executescript(damage)
        conn.close()
    argv = {"run": [feed, "--db", db, "--quiet"], "status": ["status", db],
            "export": ["export", db, "--json", tmp_path / "out.json"]}
    for name in commands:
        assert one_error(paper(*argv[name], check=False)) == f"{db}: {message}", name
    assert not (tmp_path / "out.json").exists()


FULL_DISK = """
import os, sys
from runner import paper

opened = paper.Journal.__init__

def limited(self, *args, **kwargs):  # the disk fills a few pages on
    opened(self, *args, **kwargs)
    pages = self.conn.execute("PRAGMA page_count").fetchone()[0]
    self.conn.execute(f"PRAGMA max_page_count = {pages + 4}")

paper.Journal.__init__ = limited
sys.exit(paper.main(os.environ["PAPER_ARGV"].split("\\x1f")))
"""


@journal_files
def test_a_full_disk_stops_the_run_in_one_line_and_the_journal_carries_on(tmp_path):
    from conftest import run_python

    feed = write(tmp_path / "bars.csv", LINES[:301])
    db = tmp_path / "run.db"
    run_feed(write(tmp_path / "head.csv", LINES[:11]), db)  # the journal made, then the disk fills
    argv = [str(feed), "--db", str(db), "--quiet", "--sync", "normal", *PARAMS]
    proc = run_python(FULL_DISK, env={"PAPER_ARGV": "\x1f".join(argv)})
    assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr
    [line] = [line for line in proc.stderr.splitlines() if line.startswith("paper: error: ")]
    assert line.startswith(f"paper: error: {db}: cannot write the journal (database or disk is full); it holds "
                           "the bars up to ")
    kept = bars_in(db)
    assert 10 < kept < 300
    run_feed(feed, db)
    run_feed(feed, tmp_path / "whole.db")
    assert journal(db) == journal(tmp_path / "whole.db")


READ_ONLY = """
set -e
mount -t tmpfs -o size=16m tmpfs "$MEDIUM"
cp "$DB" "$MEDIUM/run.db"
mount -o remount,ro "$MEDIUM"
"$PYTHON" -m runner.paper "$FEED" --db "$MEDIUM/run.db" --quiet > "$OUT/run.out" 2> "$OUT/run.err" || echo $? > "$OUT/run.code"
"$PYTHON" -m runner.paper status "$MEDIUM/run.db" --json > "$OUT/status.out" 2> "$OUT/status.err"
"$PYTHON" -m runner.paper export "$MEDIUM/run.db" --json "$OUT/report.json" 2> "$OUT/export.err"
"""


@journal_files
@light
def test_a_journal_on_a_read_only_medium(tmp_path):
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /mnt"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs a mount namespace (unshare -m, as root) for a read-only medium")
    feed = write(tmp_path / "bars.csv", GOOD)
    db = tmp_path / "run.db"
    run_feed(feed, db)
    (tmp_path / "medium").mkdir()
    env = dict(os.environ, MEDIUM=str(tmp_path / "medium"), DB=str(db), FEED=str(feed), OUT=str(tmp_path),
               PYTHON=sys.executable)
    proc = subprocess.run(["unshare", "-m", "sh", "-c", READ_ONLY], capture_output=True, text=True, env=env,
                          timeout=hang_guard(600))
    assert proc.returncode == 0, proc.stderr
    medium = tmp_path / "medium" / "run.db"
    assert (tmp_path / "run.code").read_text() == "1\n"
    assert (tmp_path / "run.err").read_text() == (f"paper: error: {medium}: on a read-only file system: a run "
                                                  "needs to write its journal\n")
    assert json.loads((tmp_path / "status.out").read_text()) == json.loads(paper("status", db, "--json").stdout)
    assert (tmp_path / "report.json").read_text() == export_json(db, tmp_path / "here.json")


# ---------------------------------------------------------------- the journal is data, its state is code

EVERY_BAR = (ROOT / "bench" / "every_bar.py").read_text()  # a trade on every bar

EVIL = """
import os, pickle, sqlite3, sys


class Planted:
    def __reduce__(self):
        return (os.system, (f"touch {sys.argv[2]}",))


with sqlite3.connect(sys.argv[1]) as conn:
    conn.execute("UPDATE state SET engine = ?", (pickle.dumps(Planted()),))
"""


@journal_files
def test_status_and_export_execute_nothing_the_journal_holds(tmp_path):
    from conftest import run_python

    feed = write(tmp_path / "EURUSD_H1.csv", GOOD)
    db = tmp_path / "run.db"
    run_feed(feed, db)
    status = paper("status", db, "--json").stdout
    report = export_json(db, tmp_path / "before.json")
    planted = tmp_path / "planted"
    proc = run_python(EVIL.replace("sys.argv[1]", repr(str(db))).replace("sys.argv[2]", repr(str(planted))))
    assert proc.returncode == 0, proc.stderr
    assert paper("status", db, "--json").stdout == status
    assert export_json(db, tmp_path / "after.json") == report
    assert not planted.exists()


@light
def test_a_stored_state_naming_another_strategy_is_refused_before_it_is_read(tmp_path):
    feed = write(tmp_path / "bars.csv", GOOD)
    db = tmp_path / "run.db"
    run_feed(feed, db)
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE state SET engine = x'00', strategy = 'elsewhere'")
    assert one_error(paper(feed, "--db", db, check=False)) == (
        f"{db}: the stored engine state is of the strategy 'elsewhere', the run's is 'strategies.steady_climb'; "
        "not restored")


@light
def test_a_strategy_file_is_named_by_its_file_in_the_export(tmp_path):
    strategy = tmp_path / "every_bar.py"
    strategy.write_text(EVERY_BAR)
    feed = write(tmp_path / "EURUSD_H1.csv", LINES[:61])
    db = tmp_path / "run.db"
    run_feed(feed, db, "--strategy", strategy)
    report = json.loads(export_json(db, tmp_path / "paper.json"))
    assert report["run"]["strategy"] == str(strategy)
    assert report == json.loads(backtest_json(feed, tmp_path / "backtest.json", "--strategy", strategy))


@light
@pytest.mark.parametrize("holds, what", [
    ("HELD = open(__file__)", "TextIOWrapper"),
    ("import threading\nHELD = threading.Lock()", "lock"),
])
def test_a_strategy_whose_state_cannot_be_stored_is_refused_at_the_start(tmp_path, holds, what):
    strategy = tmp_path / "holding.py"
    strategy.write_text(holds + "\n" + EVERY_BAR)
    feed = write(tmp_path / "EURUSD_H1.csv", GOOD)
    db = tmp_path / "run.db"
    message = one_error(paper(feed, "--db", db, "--quiet", "--strategy", strategy, check=False))
    assert message.startswith("the strategy's state cannot be stored in the journal") and what in message
    assert bars_in(db) == 0


@light
def test_a_trade_of_a_class_that_cannot_be_stored_stops_the_run_before_its_bar(tmp_path):
    strategy = tmp_path / "local.py"
    strategy.write_text(EVERY_BAR.replace("        broker.submit(Trade(", "        class Local(Trade):\n"
                                          "            pass\n        broker.submit(Local("))
    feed = write(tmp_path / "EURUSD_H1.csv", GOOD)
    db = tmp_path / "run.db"
    message = one_error(paper(feed, "--db", db, "--quiet", "--strategy", strategy, check=False))
    assert message.startswith("the strategy's state cannot be stored in the journal") and "Local" in message
    assert bars_in(db) == 0


# ---------------------------------------------------------------- one rule with the backtest

@light
def test_a_missing_second_bar_gives_the_backtests_bar_length(tmp_path):
    feed = write(tmp_path / "EURUSD_H1.csv", LINES[:2] + LINES[3:61])
    db = tmp_path / "run.db"
    run_feed(feed, db)
    assert export_json(db, tmp_path / "paper.json") == backtest_json(feed, tmp_path / "backtest.json")
    assert {end - start for start, end in rows(db, "SELECT start, end FROM bars")} == {3600.0}


@light
def test_the_strategys_instrument_decides_the_session_when_the_feed_does_not(tmp_path):
    feed = write(tmp_path / "bars.csv", LINES[:61])
    db = tmp_path / "run.db"
    run_feed(feed, db)
    assert "session   fx" in paper("status", db).stdout.splitlines()
    assert json.loads(paper("status", db, "--json").stdout)["session"] == "fx"
    assert export_json(db, tmp_path / "paper.json") == backtest_json(feed, tmp_path / "backtest.json", "--session",
                                                                     "fx")
    # A stream names no instrument at all.
    run_feed("-", tmp_path / "stdin.db", input="\n".join(LINES[:61]) + "\n")
    assert json.loads(paper("status", tmp_path / "stdin.db", "--json").stdout)["session"] == "fx"


FORMAT_2 = """
DROP TABLE status;
DROP TABLE closes;
DROP TABLE orders;
CREATE TABLE old (slot INTEGER PRIMARY KEY CHECK (slot = 0), bar REAL NOT NULL, bars INTEGER NOT NULL,
  layout TEXT NOT NULL, engine BLOB NOT NULL);
INSERT INTO old SELECT slot, bar, bars, layout, engine FROM state;
DROP TABLE state;
ALTER TABLE old RENAME TO state;
UPDATE meta SET value = '2' WHERE key = 'format';
"""


@light
def test_a_journal_of_format_2_is_read_and_carried_on(tmp_path):
    db = tmp_path / "run.db"
    run_feed(write(tmp_path / "head.csv", GOOD[:21]), db)
    status = json.loads(paper("status", db, "--json").stdout)
    with sqlite3.connect(db) as conn:
        conn.executescript(FORMAT_2)
    assert json.loads(paper("status", db, "--json").stdout) == status  # its bars fed again
    feed = write(tmp_path / "bars.csv", GOOD)
    run_feed(feed, db)
    from runner.paper import JOURNAL_FORMAT

    assert rows(db, "SELECT value FROM meta WHERE key = 'format'") == [(JOURNAL_FORMAT,)]
    run_feed(feed, tmp_path / "whole.db")
    assert journal(db) == journal(tmp_path / "whole.db")
    assert paper("status", db, "--json").stdout == paper("status", tmp_path / "whole.db", "--json").stdout


@light
@pytest.mark.skipif(not hasattr(runner.engine.Engine, "take_closed"),
                    reason="the engine keeps every order (no Engine.take_closed in this build)")
def test_the_stored_state_holds_no_closed_order_and_the_journal_holds_their_rows(tmp_path):
    strategy = tmp_path / "every_bar.py"
    strategy.write_text(EVERY_BAR)
    sizes = []
    for bars in (40, 400):
        feed = write(tmp_path / f"EURUSD_H1_{bars}.csv", LINES[:bars + 1])
        db = tmp_path / f"run{bars}.db"
        run_feed(feed, db, "--strategy", strategy)
        sizes.append(rows(db, "SELECT length(engine) FROM state")[0][0])
    report = json.loads(export_json(db, tmp_path / "paper.json"))
    assert report == json.loads(backtest_json(feed, tmp_path / "backtest.json", "--strategy", strategy))
    closed = rows(db, "SELECT id, status, net_money FROM orders ORDER BY id")
    assert len(closed) > 150
    assert closed == [(o["id"], o["status"], o["net_money"]) for o in report["orders"][:len(closed)]]
    assert sizes[1] < sizes[0] + 1000  # ten times the orders, the same state
