"""Live-trading latency through the simulated FIX venue (make bench-live).

The runner (python -m runner.paper - --venue CONFIG, a commit per bar, synchronous
normal) reads the bundled year of hourly bars from a pipe this script writes, one bar
at a time, each once the one before has been applied; the venue (scripts/fix-venue.py
--clock) stamps each message it receives and sends with the wall clock:

- bar arrival to order on the wire: from the moment a bar that places an order is
  written to the runner's pipe to the moment the venue has the NewOrderSingle (the
  bar applied and journaled with the order's ClOrdID, then the message sent);
- ExecutionReport to applied state: from the moment the venue sends the order's
  acknowledgement (New) to the moment the runner has journaled it (its commit
  report, BARCORE_PAPER_TRACE).

Median and 99th percentile of each. Prints the table; the JSON goes to
bench/live-results.json.
"""

import json
import os
import platform
import queue
import shlex
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BARS = ROOT / "host" / "python" / "runner" / "data" / "EURUSD_H1.csv"
PARAMS = ["-p", "quantity=100000"]
SETTINGS = """[DEFAULT]
ConnectionType=initiator
SocketConnectHost=127.0.0.1
SocketConnectPort={port}
StartTime=00:00:00
EndTime=00:00:00
HeartBtInt=30
ReconnectInterval=1
UseDataDictionary=N
[SESSION]
BeginString=FIX.4.4
SenderCompID=RUNNER
TargetCompID=VENUE
"""


def lines_of(stream, out):
    for line in stream:
        out.put((time.time(), line.rstrip("\n")))
    out.put((time.time(), None))


def wait(q, text, limit=120):
    while True:
        at, line = q.get(timeout=limit)
        if line is None:
            raise SystemExit(f"bench-live: ended before {text!r}")
        if text in line:
            return at, line


def main():
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    lines = BARS.read_text().splitlines()
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        # The bars that place an order, from a paper run of the same bars.
        subprocess.run(prefix + [sys.executable, "-m", "runner.paper", str(BARS), "--db", str(work / "ref.db"),
                                 "--quiet", "--sync", "normal", *PARAMS], check=True, capture_output=True)
        conn = sqlite3.connect(work / "ref.db")
        order_lines = dict(conn.execute(
            "SELECT b.line, e.id FROM events e JOIN bars b ON b.start = e.bar WHERE e.kind = 'order'"))
        starts = dict(conn.execute("SELECT line, start FROM bars"))
        conn.close()
        venue = subprocess.Popen(prefix + [sys.executable, str(ROOT / "scripts" / "fix-venue.py"), str(BARS),
                                           "--dir", str(work / "venue"), "--clock"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        vq = queue.Queue()
        threading.Thread(target=lines_of, args=(venue.stdout, vq), daemon=True).start()
        port = int(wait(vq, "listening")[1].split()[-1])
        (work / "venue.cfg").write_text(SETTINGS.format(port=port))
        runner = subprocess.Popen(prefix + [sys.executable, "-m", "runner.paper", "-", "--db", str(work / "live.db"),
                                            "--quiet", "--sync", "normal", *PARAMS, "--venue", str(work / "venue.cfg")],
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                                  env=dict(os.environ, BARCORE_PAPER_TRACE="1"))
        rq = queue.Queue()
        threading.Thread(target=lines_of, args=(runner.stderr, rq), daemon=True).start()
        wait(rq, "logged on")
        to_wire, to_state = [], []
        runner.stdin.write(lines[0] + "\n")
        # The first two bars give the bar length, and are applied together.
        runner.stdin.write(lines[1] + "\n" + lines[2] + "\n")
        runner.stdin.flush()
        wait(rq, f"paper-trace: committed {starts[3]}")
        for number in range(4, len(lines) + 1):
            written = time.time()
            runner.stdin.write(lines[number - 1] + "\n")
            runner.stdin.flush()
            wait(rq, f"paper-trace: committed {starts[number]}")
            if number in order_lines:
                while not (got := wait(vq, "got D ")[1].split())[-1].endswith(f"-{order_lines[number]}"):
                    pass
                to_wire.append(float(got[1]) - written)
                sent = float(wait(vq, f"sent 8 {got[-1]} 0")[1].split()[1])
                # The runner's first commit of its own after the report left.
                while float((applied := wait(rq, "paper-trace: committed None")[1].split())[-1]) < sent:
                    pass
                to_state.append(float(applied[-1]) - sent)
        runner.stdin.close()
        runner.wait(timeout=300)
        venue.stdin.write("quit\n")
        venue.stdin.flush()
        venue.wait(timeout=60)
    rows = {"bar arrival to order on the wire": to_wire, "ExecutionReport to applied state": to_state}
    results = {"machine": platform.machine(), "python": platform.python_version(), "emulator": bool(prefix),
               "rows": {k: {"samples": len(v), "median_ms": float(np.median(v)) * 1e3,
                            "p99_ms": float(np.percentile(v, 99)) * 1e3} for k, v in rows.items()}}
    print(f"live latency ({results['machine']}{', emulated' if prefix else ''}): the bundled year, one bar at a time")
    print(f"{'':36} {'samples':>8} {'median ms':>10} {'p99 ms':>8}")
    for name, r in results["rows"].items():
        print(f"{name:36} {r['samples']:8} {r['median_ms']:10.2f} {r['p99_ms']:8.2f}")
    out = ROOT / "bench" / ("live-results-emulated.json" if prefix else "live-results.json")
    out.write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
