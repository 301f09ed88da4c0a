"""Paper-trading throughput and latency (make bench-paper).

Throughput: bars a second through `python -m runner.paper FILE --db DB` (the whole
command, start-up included, and the bars applied a second once running, from its
commit reports), with a commit per bar (synchronous full and normal; the engine's state
in every commit, and in every 20th), and with group commit (`--commit-every 256`),
against `python -m runner.backtest FILE` on the same file in the same run: the bundled
year of hourly bars and 20,000 generated minute bars. The size of the stored state at
the end is shown too.

Latency: a writer appends one bar line every 10 ms to a file that the runner follows
(`--follow`, a commit per bar, synchronous full); from the moment each line is written
and flushed to the moment its transaction (the bar, and the order it placed) has
committed. Median and 99th percentile over every bar, and over the bars that placed
an order.

Growth: a strategy that trades on every bar (a Market order, closed at the next bar's
open) over 20,000 minute bars, a commit per bar with the state in each, synchronous
normal: the time a bar takes (between two commit reports, the median over the 100 bars
before it) at bar 1,000, 10,000 and 20,000, with the orders closed by then. The run is
stopped (SIGTERM) once BENCH_PAPER_BUDGET seconds (default 600) have passed; a bar not
reached by then shows as such. Its per-bar time must not grow with the orders behind it.

Prints the tables; the JSON goes to bench/paper-results.json.
"""

import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from backtest import minute_file  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PARAMS = ["-p", "quantity=100000"]


def bundled():
    from runner.data import bundled_data

    return Path(str(bundled_data()))


def timed(cmd, env=None):
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=None if env is None else dict(os.environ, **env))
    took = time.perf_counter() - start
    if proc.returncode:
        raise SystemExit(f"bench-paper: {' '.join(map(str, cmd))} failed: {proc.stderr}")
    return took, proc


def commits(stderr):
    """Wall-clock times of the runner's commit reports, by bar start."""
    out = {}
    for line in stderr.splitlines():
        if line.startswith("paper-trace: committed ") and "None" not in line:
            _, _, at, wall = line.split()
            out[float(at)] = float(wall)
    return out


def throughput(path, bars, work):
    rows = {}
    took, _ = timed([sys.executable, "-m", "runner.backtest", path, *PARAMS])
    rows["backtest"] = {"seconds": took, "bars_per_s": bars / took}
    for name, extra in (("paper, commit per bar, sync full", []),
                        ("paper, commit per bar, sync normal", ["--sync", "normal"]),
                        ("paper, commit per bar, state every 20th", ["--snapshot-every", "20"]),
                        ("paper, group commit 256, sync full", ["--commit-every", "256"])):
        db = work / f"{path.stem}-{len(rows)}.db"
        took, proc = timed([sys.executable, "-m", "runner.paper", path, "--db", db, "--quiet", *PARAMS, *extra],
                           env={"BARCORE_PAPER_TRACE": "1"})
        walls = sorted(commits(proc.stderr).values())
        running = (walls[-1] - walls[0]) if len(walls) > 1 else float("nan")
        import sqlite3

        conn = sqlite3.connect(db)
        state = conn.execute("SELECT length(engine) FROM state").fetchone()[0]
        conn.close()
        rows[name] = {"seconds": took, "bars_per_s": bars / took, "applied_bars_per_s": (bars - 1) / running,
                      "db_bytes": os.path.getsize(db), "state_bytes": state}
    return rows


def latency(path, work, count=400, every=0.01):
    lines = path.read_text().splitlines()[:count + 1]
    feed = work / "EURUSD_H1.csv"
    feed.write_text(lines[0] + "\n")
    db = work / "latency.db"
    runner = subprocess.Popen([sys.executable, "-m", "runner.paper", feed, "--db", db, "--quiet", "--follow",
                               "--bar-seconds", "3600", *PARAMS], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env=dict(os.environ, BARCORE_PAPER_TRACE="1"))
    time.sleep(3.0)  # the runner's start-up
    written = {}
    import pandas as pd

    with open(feed, "a") as handle:
        for line in lines[1:]:
            handle.write(line + "\n")
            handle.flush()
            written[pd.Timestamp(line.split(",")[0], tz="UTC").timestamp()] = time.time()
            time.sleep(every)
    time.sleep(1.0)
    runner.terminate()
    _, err = runner.communicate(timeout=60)
    done = commits(err)
    import sqlite3

    conn = sqlite3.connect(db)
    ordered = {row[0] for row in conn.execute("SELECT DISTINCT bar FROM events WHERE kind = 'order'")}
    conn.close()
    import numpy as np

    def stats(keys):
        waits = np.array([done[k] - written[k] for k in keys if k in done]) * 1e3
        return {"bars": int(len(waits)), "median_ms": float(np.median(waits)), "p99_ms": float(np.percentile(waits, 99))}

    return {"every_ms": every * 1e3, "all bars": stats(written), "bars with an order": stats(sorted(ordered))}


AT = (1_000, 10_000, 20_000)


def growth(path, work, budget):
    strategy = ROOT / "bench" / "every_bar.py"
    db = work / "growth.db"
    runner = subprocess.Popen([sys.executable, "-m", "runner.paper", path, "--db", db, "--quiet", "--sync", "normal",
                               "--bar-seconds", "60", "--strategy", strategy], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env=dict(os.environ, BARCORE_PAPER_TRACE="1"))
    walls, started = [], time.monotonic()
    for line in runner.stderr:
        if line.startswith("paper-trace: committed ") and "None" not in line:
            walls.append(float(line.split()[3]))
            if time.monotonic() - started > budget and runner.poll() is None:
                runner.terminate()
    runner.wait()
    import sqlite3

    import numpy as np

    conn = sqlite3.connect(db)
    state = conn.execute("SELECT length(engine) FROM state").fetchone()[0]
    fills = dict(conn.execute("SELECT bar, count(*) FROM events WHERE kind = 'exit' GROUP BY bar").fetchall())
    starts = [row[0] for row in conn.execute("SELECT start FROM bars ORDER BY start")]
    conn.close()
    gaps = np.diff(np.array(walls)) * 1e3
    out = {"bars": len(walls), "state_bytes": state, "seconds": walls[-1] - walls[0] if walls else None}
    for n in AT:
        if len(gaps) >= n - 1:
            closed = sum(count for bar, count in fills.items() if bar <= starts[n - 1])
            out[f"bar {n:,}"] = {"ms": float(np.median(gaps[n - 101:n - 1])), "closed_orders": closed}
        else:
            out[f"bar {n:,}"] = None
    if len(gaps) > 100:  # where a run stopped by the budget got to
        out["last"] = {"bar": len(walls), "ms": float(np.median(gaps[-100:])),
                       "closed_orders": sum(fills.values())}
    return out


def main():
    month = minute_file(20_000, 20_000)
    year = bundled()
    results = {"machine": platform.machine(), "python": platform.python_version(), "throughput": {}}
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for label, path, bars in (("bundled year (5,000 hourly bars)", year, 5000),
                                  ("20,000 minute bars", month, 20_000)):
            results["throughput"][label] = throughput(path, bars, work)
        results["latency"] = latency(year, work)
        results["growth"] = growth(month, work, float(os.environ.get("BENCH_PAPER_BUDGET", "600")))
    for label, rows in results["throughput"].items():
        print(f"\n{label}")
        print(f"  {'run':<42} {'seconds':>8} {'bars/s':>10} {'bars/s applied':>15} {'state bytes':>12}")
        for name, r in rows.items():
            applied = f"{r['applied_bars_per_s']:>15,.0f}" if "applied_bars_per_s" in r else f"{'':>15}"
            state = f"{r['state_bytes']:>12,}" if "state_bytes" in r else ""
            print(f"  {name:<42} {r['seconds']:>8.2f} {r['bars_per_s']:>10,.0f} {applied} {state}")
    lat = results["latency"]
    print(f"\nlatency, line written -> bar journaled (a line every {lat['every_ms']:.0f} ms, commit per bar, sync full)")
    for name in ("all bars", "bars with an order"):
        r = lat[name]
        print(f"  {name:<20} {r['bars']:>5} bars  median {r['median_ms']:.2f} ms  p99 {r['p99_ms']:.2f} ms")
    grow = results["growth"]
    print(f"\ngrowth: a trade every bar, 20,000 minute bars, commit per bar with the state, sync normal "
          f"({grow['bars']:,} bars applied, state at the end {grow['state_bytes']:,} bytes)")
    for n in AT:
        r = grow[f"bar {n:,}"]
        print(f"  bar {n:>6,}  " + ("not reached within the budget" if r is None else
                                    f"{r['ms']:7.2f} ms a bar, {r['closed_orders']:,} orders closed before it"))
    if grow.get("last") and grow["bars"] < AT[-1]:
        r = grow["last"]
        print(f"  bar {r['bar']:>6,}  {r['ms']:7.2f} ms a bar, {r['closed_orders']:,} orders closed (the last reached)")
    out = ROOT / "bench" / "paper-results.json"
    out.write_text(json.dumps(results, indent=2) + "\n")
    print(f"\nresults written to {out}")


if __name__ == "__main__":
    main()
