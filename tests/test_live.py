"""Live trading through a FIX 4.4 venue (python -m runner.paper FEED --venue CONFIG):
the run through the simulated venue against the backtest, the venue's reports applied or
refused in one line each, a restart that asks for the orders in flight, and the risk
limits and the kill switch."""

import json
import os
import shlex
import sqlite3
import subprocess
import sys
from collections import Counter
from datetime import UTC, datetime
from pathlib import Path

import pytest

pytest.importorskip("pandas")
pytest.importorskip("runner._fix", reason="runner._fix is not built: QuickFIX (Debian's libquickfix-dev) was not "
                                          "found when the host was built")

from conftest import hang_guard
from fixtools import CLIENT_SETTINGS, plain, started_venues
from runner.data import bundled_data

pytestmark = plain
BUNDLED = Path(str(bundled_data()))
LINES = BUNDLED.read_text().splitlines()
PARAMS = ["-p", "quantity=100000"]


@pytest.fixture
def venues():
    yield from started_venues()


def command(module, *args):
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    return prefix + [sys.executable, "-m", module, *map(str, args)]


def paper(*args, check=True, env=None):
    proc = subprocess.run(command("runner.paper", *args), capture_output=True, text=True, timeout=hang_guard(600),
                          env=None if env is None else dict(os.environ, **env))
    if check and proc.returncode != 0:
        raise AssertionError(f"runner.paper {args} exited {proc.returncode}: {proc.stderr}")
    return proc


def config(tmp_path, venue):
    path = tmp_path / "venue.cfg"
    path.write_text(CLIENT_SETTINGS.format(port=venue.port, store="replaced by the runner"))
    return path


def live(feed, db, cfg, *extra, **kw):
    return paper(feed, "--db", db, "--quiet", "--sync", "normal", *PARAMS, "--venue", cfg, *extra, **kw)


def query(db, sql):
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def venue_lines(db):
    return [r[0] for r in query(db, "SELECT line FROM venue_lines ORDER BY seq")]


def sent_twice(folder):
    """ClOrdIDs the venue received in more than one NewOrderSingle not marked PossDup."""
    counts = Counter(line.split()[1] for line in (folder / "received.log").read_text().splitlines()
                     if line.startswith("D ") and "possdup=N" in line)
    return {k: n for k, n in counts.items() if n > 1}


def test_a_live_run_through_the_venue_is_the_backtest(tmp_path, venues):
    feed = tmp_path / "EURUSD_H1.csv"
    feed.write_text("\n".join(LINES) + "\n")
    venue = venues(feed, tmp_path / "venue", spread=None)
    db = tmp_path / "live.db"
    live(feed, db, config(tmp_path, venue))
    paper("export", db, "--json", tmp_path / "live.json")
    subprocess.run(command("runner.backtest", feed, *PARAMS, "--json", tmp_path / "backtest.json"), check=True,
                   capture_output=True, timeout=hang_guard(600))
    assert (tmp_path / "live.json").read_text() == (tmp_path / "backtest.json").read_text()
    # Every fill both made agrees (no break), and most of them were checked so: the venue
    # reports a fill once the runner is past its bar, the last ones wait for a later bar.
    assert not [line for line in venue_lines(db) if "break" in line]
    engine_fills = query(db, "SELECT count(*) FROM events WHERE kind IN ('fill', 'exit')")[0][0]
    checked = query(db, "SELECT count(*) FROM venue_orders WHERE checked = 1")[0][0]
    assert engine_fills > 100 and checked >= engine_fills - 4
    venue.close()
    assert sent_twice(tmp_path / "venue") == {}
    status = json.loads(paper("status", db, "--json").stdout)
    assert status["fix"][0]["session"] == "FIX.4.4:RUNNER->VENUE" and status["fix"][0]["next_sender_seq"] > 200


# ---------------------------------------------------------------- kills and cuts

class Runner:
    """The runner following a feed this test lengthens, its trace read as it comes."""

    def __init__(self, feed, db, cfg, env=None):
        import queue
        import threading

        self.proc = subprocess.Popen(command("runner.paper", feed, "--db", db, "--quiet", "--sync", "normal",
                                             "--follow", *PARAMS, "--venue", cfg),
                                     stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, BARCORE_PAPER_TRACE="1", **(env or {})))
        self.lines = queue.Queue()
        self.said = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait(self, text):
        import queue

        while True:
            try:
                line = self.lines.get(timeout=hang_guard(120))
            except queue.Empty:
                raise AssertionError(f"the runner did not say {text!r}: {self.said[-8:]}") from None
            if line is None:
                raise AssertionError(f"the runner ended before saying {text!r}: {self.said[-5:]}")
            self.said.append(line)
            if text in line:
                return line

    def stop(self):
        self.proc.terminate()
        assert self.proc.wait(timeout=hang_guard(120)) == 0, self.said[-5:]

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=hang_guard(60))


FEED_LINES = LINES[:1201]  # the header and 1200 bars


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The backtest of the harness's bars, and the ClOrdID order numbers of its orders
    with the start and line of the bar placing each."""
    folder = tmp_path_factory.mktemp("reference")
    feed = folder / "EURUSD_H1.csv"
    feed.write_text("\n".join(FEED_LINES) + "\n")
    subprocess.run(command("runner.backtest", feed, *PARAMS, "--json", folder / "backtest.json"), check=True,
                   capture_output=True, timeout=hang_guard(600))
    paper(feed, "--db", folder / "paper.db", "--quiet", "--sync", "normal", *PARAMS)
    orders = query(folder / "paper.db", "SELECT e.id, e.bar, b.line FROM events e JOIN bars b ON b.start = e.bar "
                                        "WHERE e.kind = 'order' ORDER BY e.seq")
    return (folder / "backtest.json").read_text().replace(str(feed), "FEED"), orders


# The start of the bar on each line of the feed (line 2 the first bar).
STARTS = {n: datetime.strptime(row.split(",")[0], "%Y-%m-%d %H:%M:%S").replace(tzinfo=UTC).timestamp()
          for n, row in enumerate(FEED_LINES[1:], start=2)}


class Feed:
    """The harness's feed: its lines up to a line number, appended as it grows."""

    def __init__(self, path):
        self.path, self.upto = path, 0
        path.write_text("")

    def grow(self, upto):
        with open(self.path, "a") as f:
            f.write("".join(line + "\n" for line in FEED_LINES[self.upto:upto]))
        self.upto = upto


# (kill point, what is in flight then): each kills or cuts at the fifth order.
KILLS = [("runner inside a commit", "the order journaled in the bar's commit, which is not committed"),
         ("runner between send and ack", "the order at the venue, no report of it yet"),
         ("runner between ack and fill", "the order acknowledged, its fill to come"),
         ("venue killed", "the order at the venue, the venue restarted on its store"),
         ("connection cut", "the order at the venue, its reports sent after the cut")]


@pytest.mark.parametrize("point", [k[0] for k in KILLS])
def test_after_a_kill_or_a_cut_orders_and_fills_are_those_of_the_uninterrupted_run(tmp_path, venues, reference,
                                                                                   point):
    backtest, orders = reference
    order_id, bar, line = orders[4]
    bars, db = tmp_path / "bars.csv", tmp_path / "live.db"
    bars.write_text("\n".join(FEED_LINES) + "\n")  # the venue's market
    feed = Feed(tmp_path / "EURUSD_H1.csv")
    hold = ["--hold"] if point == "runner between send and ack" else []
    venue = venues(bars, tmp_path / "venue", *hold, spread=None)
    cfg = config(tmp_path, venue)
    feed.grow(line - 1)  # up to the bar before the one placing the order
    runner = Runner(feed.path, db, cfg)
    runner.wait(f"paper-trace: committed {STARTS[line - 1]}")
    if point == "runner inside a commit":
        runner.stop()
        runner = Runner(feed.path, db, cfg, env={"BARCORE_PAPER_PAUSE": str(hang_guard(120)),
                                                "BARCORE_PAPER_PAUSE_AT": str(bar)})
        runner.wait("FIX session logged on")
        feed.grow(line)
        runner.wait(f"paper-trace: commit {bar}")
        runner.kill()
    else:
        feed.grow(line)
        tag = f"-{order_id}"
        if point == "runner between ack and fill":
            venue.wait(f"{tag} 0")  # "sent 8 TAG-ID 0": the order's New
        else:
            venue.wait("got D ")
        if point.startswith("runner"):
            runner.kill()
            if point == "runner between send and ack":
                venue.tell("release")
        elif point == "venue killed":
            venue.kill()
            venue = venues(bars, tmp_path / "venue", "--port", venue.port, spread=None)
        else:
            venue.tell("drop")
    if runner.proc.poll() is not None:
        runner = Runner(feed.path, db, cfg)
    feed.grow(len(FEED_LINES))
    runner.wait(f"paper-trace: committed {STARTS[len(FEED_LINES)]}")
    runner.stop()
    paper("export", db, "--json", tmp_path / "live.json")
    assert (tmp_path / "live.json").read_text().replace(str(feed.path), "FEED") == backtest
    assert not [line for line in venue_lines(db) if "break" in line or "not applied" in line]
    venue.close()
    assert sent_twice(tmp_path / "venue") == {}
