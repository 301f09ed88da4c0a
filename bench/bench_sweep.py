"""Sweep speed side by side: one grid of 250 combinations on the bundled year and on
200,000 generated minute bars.

For each file:

- our whole command, ``python -m runner.sweep FILE -g ... --top 0`` in a fresh process:
  by its own choice (default), every run in its own process (``--workers 1``), and on a
  local cluster of 1, 4 and every core (``--local --workers N``), its start and close
  counted;
- our sweep warm: ``sweep(bars, ...)`` in this process (``workers=1``) and on a local
  cluster of every core already up (``client=``), the rows of both checked equal;
  parallel efficiency = in-process time / (workers x cluster time);
- a local cluster's start and close (what CLUSTER_START stands for);
- backtesting.py's ``Backtest.optimize`` over the same grid (its process pool on every
  core), the whole command in a fresh process, same daily buy-stop rules;
- vectorbt's ``Portfolio.from_signals`` over the whole grid as broadcast columns, cold
  (a fresh process, its compile included) and warm (the second call).

Then the same TPE search (``--seed``) on 1, 2 and 4 workers: the trials and the best row.
Peers that do not install are left out (a line says so). Medians of ``--rounds``.

Usage: python bench/bench_sweep.py [--rounds 3] [--sizes year,200000] [--json PATH]
(make bench-sweep runs it with the defaults and writes bench/sweep-results.json)
"""

import argparse
import contextlib
import importlib.util
import io
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from runner import sweep as sw
from runner.data import DEFAULT_SPREAD, bundled_data, load

HERE = Path(__file__).resolve().parent
GRID = {"k": "0.05:0.5:0.05", "t": "0.004:0.02:0.004", "s": "0.002:0.01:0.002"}  # 10 x 5 x 5
FIXED = {"quantity": 100000}
CASH, COMMISSION = 10000.0, sw.DEFAULT_COMMISSION
TPE = {"trials": 48, "seed": 7}
clock = time.perf_counter


def grid_argv():
    argv = []
    for name, values in GRID.items():
        argv += ["-g", f"{name}={values}"]
    return argv + ["-p", f"quantity={FIXED['quantity']}"]


def fresh(argv):
    """(wall seconds, stdout) of a fresh interpreter running argv; exit 0 required."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    began = clock()
    proc = subprocess.run([sys.executable, *argv], capture_output=True, text=True, env=env)
    wall = clock() - began
    if proc.returncode:
        raise RuntimeError(f"{' '.join(argv[:4])} ...: {proc.stderr[-1500:]}")
    return wall, proc.stdout


def median(fn, rounds):
    return statistics.median(fn() for _ in range(rounds))


def installed(name):
    return importlib.util.find_spec(name) is not None


def _values():
    from runner import grid as grids
    from runner.backtest import declared_parameters, load_strategy

    return {a.name: list(a.values)
            for a in grids.parse_axes(GRID, declared_parameters(load_strategy(sw.DEFAULT_STRATEGY)))}


def _periods(bars):
    from runner import sessions

    day = sessions.default_for(bars).day_of(bars.start)
    first = np.r_[True, day[1:] != day[:-1]]
    return day, first, np.flatnonzero(first), np.cumsum(first) - 1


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


def backtesting_command(path):
    """The whole of backtesting.py's optimize (this file run with --backtesting-py)."""
    from backtesting import Backtest

    bars = load(path)
    day, _, starts, session = _periods(bars)
    frame = pd.DataFrame({"Open": bars.bid_open, "High": bars.bid_high, "Low": bars.bid_low,
                          "Close": bars.bid_close, "Volume": bars.volume},
                         index=pd.to_datetime(bars.start, unit="s"))
    ranges = np.maximum.reduceat(bars.bid_high, starts) - np.minimum.reduceat(bars.bid_low, starts)
    SteadyClimb.period_last = np.r_[day[1:] != day[:-1], True].astype(float)
    SteadyClimb.period_range = ranges[session]
    bt = Backtest(frame, SteadyClimb, cash=CASH, commission=COMMISSION, margin=0.05,
                  spread=DEFAULT_SPREAD / float(np.median(bars.bid_close)), finalize_trades=True)
    with warnings.catch_warnings(), contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        bt.optimize(**_values(), maximize="Equity Final [$]")
    return 0


# ------------------------------------------------------------------ vectorbt

def vectorbt_grid(bars):
    """vectorbt's simulate of the whole grid, one broadcast column per combination (ten
    calls of 25 columns, one per k, to bound the memory) -> seconds."""
    import vectorbt as vbt

    index = pd.to_datetime(bars.start, unit="s")
    close = pd.Series(bars.bid_close, index=index)
    began = clock()
    _, _, starts, session = _periods(bars)
    ranges = np.maximum.reduceat(bars.bid_high, starts) - np.minimum.reduceat(bars.bid_low, starts)
    prev_range = np.r_[np.nan, ranges[:-1]][session]
    opens = (bars.bid_open + DEFAULT_SPREAD)[starts][session]
    ask_high = bars.bid_high + DEFAULT_SPREAD
    values = _values()
    ts = [(t, s) for t in values["t"] for s in values["s"]]

    def columns(a):
        return pd.DataFrame(np.repeat(a[:, None], len(ts), axis=1), index=index)

    for k in values["k"]:
        entry = opens + k * prev_range
        hit = ask_high >= entry
        entries = hit & (pd.Series(hit).groupby(session).cumsum().to_numpy() == 1)  # a period's first touch
        vbt.Portfolio.from_signals(
            close, entries=columns(entries), exits=None, price=columns(np.where(entries, entry, np.nan)),
            sl_stop=pd.DataFrame(np.stack([s / entry for _, s in ts], axis=1), index=index),
            tp_stop=pd.DataFrame(np.stack([t / entry for t, _ in ts], axis=1), index=index),
            size=FIXED["quantity"], init_cash=CASH, fees=COMMISSION).final_value()
    return clock() - began


def vectorbt_command(path):
    """This file run with --vectorbt: the grid cold (compile included), then warm."""
    bars = load(path)
    cold = vectorbt_grid(bars)
    warm = vectorbt_grid(bars)
    print(json.dumps({"cold": cold, "warm": warm}))
    return 0


# ------------------------------------------------------------------ ours

def one_file(label, path, rounds, cores):
    print(f"\n{label}")
    out = {"file": label}
    base = ["-m", "runner.sweep", str(path), *grid_argv(), "--top", "0"]
    commands = [("default (its own choice)", []), ("in its own process (--workers 1)", ["--workers", "1"])]
    commands += [(f"local cluster of {n} (--local --workers {n})", ["--local", "--workers", str(n)])
                 for n in sorted({1, 4, cores})]
    out["command"] = {}
    for name, extra in commands:
        wall = median(lambda: fresh(base + extra)[0], rounds)
        out["command"][name] = wall
        print(f"  our whole command, {name}: {wall:.3f} s", flush=True)

    bars = load(path)
    sw.sweep(bars, {"k": "0.1"}, fixed=FIXED, workers=1, progress=False)  # imports out of the figure
    here_times, here = [], None
    for _ in range(rounds):
        began = clock()
        here = sw.sweep(bars, GRID, fixed=FIXED, workers=1, progress=False)
        here_times.append(clock() - began)
    out["here_warm_s"] = statistics.median(here_times)
    began = clock()
    with sw.cluster(cores) as client:
        started = clock() - began
        sw.sweep(bars, {"k": "0.1"}, fixed=FIXED, client=client, progress=False)  # every worker warm
        warm_times, there = [], None
        for _ in range(rounds):
            began = clock()
            there = sw.sweep(bars, GRID, fixed=FIXED, client=client, progress=False)
            warm_times.append(clock() - began)
        closing = clock()
    out["cluster_start_close_s"] = started + (clock() - closing)
    out["cluster_warm_s"] = statistics.median(warm_times)
    out["same_rows"] = bool(here.equals(there))
    out["efficiency"] = out["here_warm_s"] / (cores * out["cluster_warm_s"])
    print(f"  our sweep in this process, warm: {out['here_warm_s']:.3f} s "
          f"({1000 * out['here_warm_s'] / len(here):.2f} ms a run)")
    print(f"  our sweep on {cores} workers, the cluster up: {out['cluster_warm_s']:.3f} s; parallel efficiency "
          f"{out['efficiency']:.2f}; rows equal to the in-process ones: {'yes' if out['same_rows'] else 'NO'}")
    print(f"  a local cluster of {cores} workers: start and close {out['cluster_start_close_s']:.3f} s", flush=True)

    if installed("backtesting"):
        import backtesting

        wall = median(lambda: fresh([__file__, "--backtesting-py", str(path)])[0], rounds)
        out["backtesting_py"] = {"version": backtesting.__version__, "command_s": wall}
        print(f"  backtesting.py {backtesting.__version__} optimize, whole command, pool of {os.cpu_count()}: "
              f"{wall:.3f} s", flush=True)
    if installed("vectorbt"):
        runs = [json.loads(fresh([__file__, "--vectorbt", str(path)])[1]) for _ in range(rounds)]
        out["vectorbt"] = {"cold_s": statistics.median(r["cold"] for r in runs),
                           "warm_s": statistics.median(r["warm"] for r in runs)}
        print(f"  vectorbt simulate of the grid: cold {out['vectorbt']['cold_s']:.3f} s, "
              f"warm {out['vectorbt']['warm_s']:.3f} s", flush=True)
    return out


def same_seed(path, counts):
    """The same TPE search on each worker count -> the table's rows."""
    rows = []
    bars = load(path)
    for n in counts:
        kwargs = {"workers": 1} if n == 1 else {"workers": n, "local": True}
        frame = sw.sweep(bars, GRID, fixed=FIXED, search="tpe", progress=False, **TPE, **kwargs)
        best = frame.iloc[0]
        rows.append({"workers": n, "runs": len(frame), "trials": frame.attrs["trials"],
                     "best": {name: float(best[name]) for name in GRID}, "best_net_money": float(best["net_money"]),
                     "combos": sorted(map(tuple, frame[list(GRID)].to_numpy().tolist()))})
    for row in rows:
        row["same_as_1"] = row["combos"] == rows[0]["combos"] and row["best"] == rows[0]["best"]
    return rows


def minute_bars(n):
    sys.path.insert(0, str(HERE))
    from backtest import minute_file  # the backtest bench's generated EUR/USD minutes

    return minute_file(n, n)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", default="year,200000", help="year and/or numbers of minute bars")
    parser.add_argument("--json", default=str(HERE / "sweep-results.json"))
    parser.add_argument("--backtesting-py", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--vectorbt", metavar="FILE", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.backtesting_py:
        return backtesting_command(args.backtesting_py)
    if args.vectorbt:
        return vectorbt_command(args.vectorbt)

    cores = sw._cores()
    print(f"250 combinations ({', '.join(f'{k} {v}' for k, v in GRID.items())}), {cores} cores, "
          f"Python {platform.python_version()}, medians of {args.rounds}")
    for peer in ("backtesting", "vectorbt"):
        if not installed(peer):
            print(f"{peer} is not installed: its row is left out")
    files = [("bundled year", bundled_data()) if size == "year" else
             (f"{int(size):,} minute bars", minute_bars(int(size))) for size in args.sizes.split(",")]
    report = {"cores": cores, "rounds": args.rounds,
              "files": [one_file(label, path, args.rounds, cores) for label, path in files]}

    seeds = same_seed(bundled_data(), [1, 2, 4])
    report["same_seed"] = [{k: v for k, v in r.items() if k != "combos"} for r in seeds]
    print(f"\nTPE, {TPE['trials']} trials, --seed {TPE['seed']}, bundled year:")
    print(f"{'workers':>7} {'runs':>5} {'trials':>6}  {'best ' + ', '.join(GRID):<20} {'net money':>10}  same as 1")
    for r in seeds:
        best = ", ".join(f"{v:g}" for v in r["best"].values())
        print(f"{r['workers']:>7} {r['runs']:>5} {r['trials']:>6}  {best:<20} {r['best_net_money']:>10.2f}  "
              f"{'yes' if r['same_as_1'] else 'NO'}")
    Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    print(f"\nwritten to {os.path.relpath(args.json)}")
    ok = all(f["same_rows"] for f in report["files"]) and all(r["same_as_1"] for r in seeds)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
