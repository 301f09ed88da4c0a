"""Sweep throughput: one grid on the bundled year, on 1, 2, 4 ... dask workers.

The same combinations run three ways:

- one after another in this process (the task's own code, no cluster): the
  sequential time every speed-up is measured against;
- on a LocalCluster of N worker processes, N = 1, 2, 4 ... up to the cores here.
  The cluster is started and each worker has run one backtest before the clock
  starts; the time covers scattering the bars, every task and every result back.
  Speed-up = sequential / wall, efficiency = speed-up / N, and the per-task
  overhead is what the workers spent beyond the backtests themselves,
  (N x wall - the sum of the run times measured inside the tasks) / tasks;
- backtesting.py's own Backtest.optimize on the same grid (its process pool on
  every core), running the same daily buy-stop rules, where it installs.
  It is compared with our sweep on every core, both without and with starting
  the cluster (what a command line run pays).

Usage: python bench/bench_sweep.py [--max-workers N] [--json PATH]
(make bench-sweep runs it with the defaults and writes bench/sweep-results.json)
"""

import argparse
import contextlib
import io
import json
import os
import platform
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from runner import grid as grids
from runner import sweep as sw
from runner.backtest import Backtest
from runner.data import DEFAULT_SPREAD, bundled_data
from runner.stats import KEYS

HERE = Path(__file__).resolve().parent
STRATEGY = "strategies.steady_climb"
GRID = {"k": "0.05:0.5:0.05", "t": "0.004:0.02:0.004", "s": "0.002:0.01:0.002"}  # 10 x 5 x 5
FIXED = {"quantity": 100000}


def worker_counts(cores):
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    return counts + [cores]


def sequential(bt, jobs):
    began = time.perf_counter()
    out = [sw._task(bt, params) for params in jobs]
    return time.perf_counter() - began, out


def on_cluster(bt, names, combos, n):
    with sw.cluster(n) as client:
        client.run(sw._task, bt, dict(zip(names, combos[0])) | FIXED)  # every worker warm
        search = sw._Grid(combos)
        search.names, search.fixed = names, FIXED
        began = time.perf_counter()
        sw._execute(client, bt, [search], sw._Progress(search.total, False))
        wall = time.perf_counter() - began
    return wall, search.done


def same_rows(expected, done, names):
    by_combo = {c: o for c, o in done}
    for params, outcome in expected:
        got = by_combo[tuple(params[n] for n in names)]
        if got["error"] or outcome["error"]:
            return False
        for key in KEYS:
            a, b = got["stats"][key], outcome["stats"][key]
            if not (a == b or (pd.isna(a) and pd.isna(b))):
                return False
    return True


# ------------------------------------------------------------------ backtesting.py

try:
    from backtesting import Strategy as _Strategy
except ImportError:  # backtesting.py's row is left out
    _Strategy = None

if _Strategy is not None:  # at module level: its process pool pickles the class by name
    class SteadyClimb(_Strategy):
        """The daily buy-stop rules in backtesting.py: at the last bar of each period, a buy
        stop k x the period's bid range above its close plus the spread, stop s below the
        entry, target t above; the period's unfilled order is cancelled."""

        k = 0.131
        t = 0.007
        s = 0.005
        quantity = 100000
        period_last = period_range = None  # per bar, set before the run

        def init(self):
            self.last = self.I(lambda: self.period_last, plot=False)
            self.range = self.I(lambda: self.period_range, plot=False)

        def next(self):
            if not self.last[-1]:
                return
            for order in self.orders:
                if not order.is_contingent:
                    order.cancel()
            entry = self.data.Close[-1] + DEFAULT_SPREAD + self.k * self.range[-1]
            self.buy(size=self.quantity, stop=entry, sl=entry - self.s, tp=entry + self.t)


def backtesting_py(bars, axes, cash, commission):
    """backtesting.py's optimize over the grid; None when it is not installed."""
    if _Strategy is None:
        return None
    from backtesting import Backtest

    from runner import sessions

    day = sessions.default_for(bars).day_of(bars.start)
    frame = pd.DataFrame({"Open": bars.bid_open, "High": bars.bid_high, "Low": bars.bid_low,
                          "Close": bars.bid_close, "Volume": bars.volume},
                         index=pd.to_datetime(bars.start, unit="s"))
    # The period's bid range, known at its last bar, where the next period's order is placed.
    last = np.r_[day[1:] != day[:-1], True]
    ranges = frame.groupby(day).agg(high=("High", "max"), low=("Low", "min"))
    period_range = (ranges["high"] - ranges["low"]).to_numpy()[np.searchsorted(np.unique(day), day)]

    SteadyClimb.period_last, SteadyClimb.period_range = last.astype(float), period_range
    bt = Backtest(frame, SteadyClimb, cash=cash, commission=commission, margin=0.05,
                  spread=DEFAULT_SPREAD / float(np.median(bars.bid_close)), finalize_trades=True)
    values = {a.name: list(a.values) for a in axes}
    with warnings.catch_warnings(), contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        began = time.perf_counter()
        bt.optimize(**values, maximize="Equity Final [$]")
        wall = time.perf_counter() - began
    import backtesting

    return wall, backtesting.__version__


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-workers", type=int, default=sw._cores(), help="largest cluster (default: the cores)")
    parser.add_argument("--json", default=str(HERE / "sweep-results.json"), help="where the JSON goes")
    args = parser.parse_args(argv)

    bt = Backtest(bundled_data(), strategy=STRATEGY)
    bars = bt.bars
    declared = bt.parameters
    axes = grids.parse_axes(GRID, declared)
    names = [a.name for a in axes]
    combos = grids.combinations(axes)
    jobs = [dict(zip(names, c)) | FIXED for c in combos]
    print(f"{len(combos)} combinations ({' x '.join(f'{a.name} {len(a)}' for a in axes)}), "
          f"{len(bars)} bars, {sw._cores()} cores, Python {platform.python_version()}")

    sw._task(bt, jobs[0])  # imports and first-run costs out of the figure
    seq_wall, seq_out = sequential(bt, jobs)
    seq_compute = sum(o["seconds"] for o in seq_out)
    expected = list(zip(jobs, seq_out))
    print(f"one after another in one process: {seq_wall:.3f} s, {1000 * seq_wall / len(jobs):.2f} ms a run\n")

    rows = []
    print(f"{'workers':>7} {'wall s':>8} {'speed-up':>9} {'efficiency':>10} {'overhead ms/task':>17} {'same rows':>9}")
    for n in worker_counts(args.max_workers):
        wall, done = on_cluster(bt, names, combos, n)
        inside = sum(o["seconds"] for _, o in done)
        overhead = 1000 * (n * wall - inside) / len(done)
        speedup = seq_wall / wall
        row = {"workers": n, "wall_s": wall, "speedup": speedup, "efficiency": speedup / n,
               "overhead_ms_per_task": overhead, "run_ms_in_worker": 1000 * inside / len(done),
               "same_rows": same_rows(expected, done, names)}
        rows.append(row)
        print(f"{n:>7} {wall:>8.3f} {speedup:>9.2f} {row['efficiency']:>10.2f} {overhead:>17.2f} "
              f"{'yes' if row['same_rows'] else 'NO':>9}")

    everything = rows[-1]
    began = time.perf_counter()
    sw.sweep(bundled_data(), GRID, fixed=FIXED, strategy=STRATEGY, workers=args.max_workers, progress=False)
    full = time.perf_counter() - began
    print(f"\nsweep() on {args.max_workers} workers including the cluster's start and close: {full:.3f} s")

    report = {"combinations": len(combos), "bars": len(bars), "cores": sw._cores(),
              "sequential_s": seq_wall, "sequential_run_ms": 1000 * seq_compute / len(jobs),
              "clusters": rows, "sweep_with_cluster_start_s": full}
    peer = backtesting_py(bars, axes, bt.cash, bt.commission)
    if peer is None:
        print("backtesting.py is not installed: its row is left out")
    else:
        wall, version = peer
        report["backtesting_py"] = {"version": version, "optimize_s": wall, "processes": os.cpu_count()}
        print(f"backtesting.py {version} optimize, pool of {os.cpu_count()} processes: {wall:.3f} s")
        print(f"  ratio backtesting.py / ours on {everything['workers']} workers: "
              f"{wall / everything['wall_s']:.1f}x (cluster up), {wall / full:.1f}x (counting its start)")
    Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    print(f"\nwritten to {os.path.relpath(args.json)}")
    return 0 if all(r["same_rows"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
