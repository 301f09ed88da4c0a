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

from conftest import hang_guard, slowdown  # noqa: E402
from fixtools import CLIENT_SETTINGS, plain, started_venues  # noqa: E402
from runner.data import bundled_data  # noqa: E402

BUNDLED = Path(str(bundled_data()))
LINES = BUNDLED.read_text().splitlines()
PARAMS = ["-p", "quantity=100000"]
# Runs of a few hundred bars each: left to the plain build (the module's own tests run
# under the sanitizers).
pytestmark = [plain, pytest.mark.skipif(slowdown() > 1, reason="live runs are left to the plain build")]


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

    def wait_for(self, pattern):
        while True:
            line = self.wait("")
            if pattern.search(line):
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


# ---------------------------------------------------------------- one line each

def first_order(reference):
    order_id, bar, line = reference[1][0]
    return order_id, line


# (case, venue switches, what the test does once the first order is at the venue, the
# runner's one line).
REPORTS = [
    ("reject", ["--reject", "1"], None, r"order \w+-{id} rejected \(rejected by the venue\): cancelled in the broker"),
    ("unsolicited cancel", [], "cancel", r"order \w+-{id} cancelled by the venue \(cancelled by the venue\): "
                                         r"cancelled in the broker"),
    ("unknown order", [], "unknown", r"an ExecutionReport for NOBODY, an order this run did not send"),
    ("malformed", [], "malformed", r"an ExecutionReport without OrdStatus \(ExecID X-bad\); not applied"),
    ("partial fill", ["--partial", "1"], None, r"order \w+-{id} partly filled: 50000 of 100000 at "),
]


@pytest.mark.parametrize("case, switches, act, expected", REPORTS, ids=[r[0] for r in REPORTS])
def test_a_report_is_applied_or_refused_in_one_line_and_none_is_lost(tmp_path, venues, reference, case,
                                                                     switches, act, expected):
    import re

    order_id, line = first_order(reference)
    bars, db = tmp_path / "bars.csv", tmp_path / "live.db"
    bars.write_text("\n".join(FEED_LINES) + "\n")
    feed = Feed(tmp_path / "EURUSD_H1.csv")
    venue = venues(bars, tmp_path / "venue", *switches, spread=None)
    feed.grow(line)
    runner = Runner(feed.path, db, config(tmp_path, venue))
    clordid = venue.wait("got D ").split()[-1]
    if act == "cancel":
        venue.wait(f"{clordid} 0")
        venue.tell(f"cancel {clordid}")
    elif act is not None:
        venue.tell(act)
    if case == "partial fill":
        feed.grow(line + 200)  # past the bar it fills on
    pattern = re.compile(expected.format(id=order_id))
    runner.wait_for(pattern)
    runner.stop()
    venue.close()
    said = venue.rest()
    assert len([x for x in venue_lines(db) if pattern.search(x)]) == 1
    # Nothing lost: every report the venue sent is journaled.
    sent = [x for x in said if x.startswith("venue: sent ")]
    assert len(query(db, "SELECT seq FROM venue_reports")) == len(sent)
    if case in ("reject", "unsolicited cancel"):
        assert query(db, f"SELECT kind FROM events WHERE id = {order_id} ORDER BY seq") == [("order",), ("cancel",)]


# ---------------------------------------------------------------- risk limits and the kill switch

# (limit, its option, the refusal's words): each breached by the strategy's orders.
RISKS = [("order size", ["--max-order", "50000"], "risk: order size 100000 over --max-order 50000"),
         ("position", ["--max-position", "99999"], "with the working orders, over --max-position 99999"),
         ("orders a minute", ["--max-orders-a-minute", "0"], "risk: 0 orders within the minute, "
                                                             "--max-orders-a-minute 0")]


@pytest.mark.parametrize("limit, option, words", RISKS, ids=[r[0] for r in RISKS])
def test_a_risk_limit_refuses_the_order_in_one_line_and_nothing_is_sent(tmp_path, venues, limit, option, words):
    feed = tmp_path / "EURUSD_H1.csv"
    feed.write_text("\n".join(FEED_LINES[:400]) + "\n")
    venue = venues(feed, tmp_path / "venue", spread=None)
    db = tmp_path / "live.db"
    live(feed, db, config(tmp_path, venue), *option)
    refused = query(db, "SELECT id, detail FROM events WHERE kind = 'refuse' ORDER BY seq")
    placed = query(db, "SELECT id FROM events WHERE kind = 'order'")
    assert refused and all(words in json.loads(d)["reason"] for _, d in refused)
    venue.close()
    received = (tmp_path / "venue" / "received.log").read_text().splitlines()
    # Every order refused, none sent.
    assert placed == [] and not [x for x in received if x.startswith("D ")]


@pytest.mark.parametrize("how", ["SIGUSR1", "command"])
def test_the_kill_switch_cancels_the_working_orders_and_refuses_every_order_after(tmp_path, venues, reference, how):
    import signal

    order_id, line = first_order(reference)
    bars, db = tmp_path / "bars.csv", tmp_path / "live.db"
    bars.write_text("\n".join(FEED_LINES) + "\n")
    feed = Feed(tmp_path / "EURUSD_H1.csv")
    venue = venues(bars, tmp_path / "venue", spread=None)
    feed.grow(line)
    runner = Runner(feed.path, db, config(tmp_path, venue))
    clordid = venue.wait("got D ").split()[-1]
    venue.wait(f"{clordid} 0")
    if how == "SIGUSR1":
        runner.proc.send_signal(signal.SIGUSR1)
    else:
        paper("kill", db)
    runner.wait(f"kill switch ({how}): 1 working orders cancelled, 0 open trades closed")
    venue.wait(f"got F {clordid}")
    feed.grow(len(FEED_LINES))
    runner.wait(f"paper-trace: committed {STARTS[len(FEED_LINES)]}")
    runner.stop()
    assert query(db, f"SELECT kind FROM events WHERE id = {order_id} ORDER BY seq") == [("order",), ("cancel",)]
    refused = [json.loads(d)["reason"] for (d,) in query(db, "SELECT detail FROM events WHERE kind = 'refuse'")]
    assert refused and all(r.endswith("refused: the kill switch is on") for r in refused)
    assert query(db, f"SELECT count(*) FROM events WHERE kind = 'order' AND id != {order_id}") == [(0,)]
    # Kept over a restart.
    runner = Runner(feed.path, db, config(tmp_path, venue))
    runner.wait("FIX session logged on")
    runner.stop()
    assert query(db, "SELECT value FROM meta WHERE key = 'venue_killed'") == [("1",)]
    assert not (tmp_path / "live.db.kill").exists()


@pytest.mark.parametrize("name", ["every_bar"])
def test_orders_from_on_new_bar_and_closes_go_out_as_the_broker_fills_them(tmp_path, venues, name):
    """A strategy trading from on_new_bar (a Market order on every bar, working from the
    next bar, closed at the next bar's open): the venue fills each where the broker does."""
    strategy = tmp_path / f"{name}.py"
    strategy.write_text((Path(__file__).resolve().parent.parent / "bench" / "every_bar.py").read_text())
    feed = tmp_path / "EURUSD_H1.csv"
    feed.write_text("\n".join(FEED_LINES[:201]) + "\n")
    venue = venues(feed, tmp_path / "venue", spread=None)
    db = tmp_path / "live.db"
    live(feed, db, config(tmp_path, venue), "--strategy", strategy)
    paper("export", db, "--json", tmp_path / "live.json")
    subprocess.run(command("runner.backtest", feed, *PARAMS, "--strategy", strategy, "--json",
                           tmp_path / "backtest.json"), check=True, capture_output=True, timeout=hang_guard(600))
    assert (tmp_path / "live.json").read_text() == (tmp_path / "backtest.json").read_text()
    assert not [line for line in venue_lines(db) if "break" in line]
    fills = query(db, "SELECT count(*) FROM events WHERE kind IN ('fill', 'exit')")[0][0]
    checked = query(db, "SELECT count(*) FROM venue_orders WHERE checked = 1")[0][0]
    assert fills > 30 and checked >= fills - 2
    venue.close()
    assert sent_twice(tmp_path / "venue") == {}
