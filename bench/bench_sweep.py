"""Sweep speed side by side: one grid of 250 combinations on the bundled year and on
200,000 generated minute bars.

For each file (in an interpreter of its own), with up to ``--workers`` workers (16):

- our whole command, ``python -m runner.sweep FILE -g ... --top 0`` in a fresh process:
  by its own choice (default), every run in its own process (``--workers 1``), on a
  pool of 4 and 16 workers forked from it (``--workers N``) and on a local cluster of
  1, 4 and 16 (``--local --workers N``), the start and close of the workers counted;
- our sweep from Python: in this process (``workers=1``, warm), on a forked pool of 16
  (``workers=16``, its start counted), and on a local cluster of 16 already up
  (``client=``; the first sweep of the bars, which sends them, and the next ones), the
  rows of all of them checked equal; parallel efficiency = in-process time / (workers x
  the time on workers);
- the start and close of a forked pool and of a local cluster (what POOL_START and
  CLUSTER_START stand for);
- the ceiling this machine sets: the same run, repeated, in as many processes forked
  together (no scheduling at all), and at the end a pure Python loop so: its parallel
  efficiency (alone / the slowest);
- backtesting.py's ``Backtest.optimize`` over the same grid (its process pool on every
  core), the whole command in a fresh process, same daily buy-stop rules;
- vectorbt's ``Portfolio.from_signals`` over the whole grid as broadcast columns, cold
  (a fresh process, its compile included) and warm (the second call).

Then the aims as ratios of this run, and the same TPE search (``--seed``) on 1, 2 and 4
workers: the trials and the best row. Peers that do not install are left out (a line
says so). Medians of ``--rounds``; the load average is printed at the start and the end.

Usage: python bench/bench_sweep.py [--rounds 3] [--sizes year,200000] [--workers 16] [--json PATH]
(make bench-sweep installs the peers of bench/requirements-sweep.txt, runs it with the
defaults and writes bench/sweep-results.json)
"""

import argparse
import contextlib
import importlib.util
import io
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from runner import sweep as sw
from runner.sweep import places
from runner.backtest import Backtest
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


# ------------------------------------------------------------------ the SMA grid as signals

# 100 runs: a reversing crossover of two SMAs of the bid closes, always in the market
# after the first cross, 10,000 units an entry.
SMA_GRID = {"fast": list(range(5, 55, 5)), "slow": list(range(60, 260, 20))}
SMA_SIZE = 10_000


def sma_signals(bars, fast, slow):
    """from_signals' keywords of one crossover (the indicator library's bulk SMA)."""
    from indicator.indicators.averages import SMA

    f, s = SMA.bulk(bars.bid_close, fast), SMA.bulk(bars.bid_close, slow)
    above, below = f > s, f < s
    return {"entries": above & ~np.r_[False, above[:-1]], "short_entries": below & ~np.r_[False, below[:-1]],
            "size": SMA_SIZE}


def vectorbt_sma(bars):
    """vectorbt's warm broadcast of the SMA grid: its MA indicator over the 100 windows of
    each side, the same crossings, Portfolio.from_signals on the 100 columns with shorts,
    and four figures a column (total return, Sharpe, maximum drawdown, trades) -> seconds."""
    import vectorbt as vbt

    combos = [(f, s) for f in SMA_GRID["fast"] for s in SMA_GRID["slow"]]
    began = clock()
    index = pd.to_datetime(bars.start, unit="s")
    close = pd.Series(bars.bid_close, index=index)
    fast = vbt.MA.run(close, window=[f for f, _ in combos]).ma.to_numpy()
    slow = vbt.MA.run(close, window=[s for _, s in combos]).ma.to_numpy()
    above, below = fast > slow, fast < slow
    first = np.zeros((1, len(combos)), dtype=bool)
    entries = pd.DataFrame(above & ~np.vstack([first, above[:-1]]), index=index)
    shorts = pd.DataFrame(below & ~np.vstack([first, below[:-1]]), index=index)
    pf = vbt.Portfolio.from_signals(close, entries=entries, short_entries=shorts, size=SMA_SIZE, init_cash=CASH,
                                    fees=COMMISSION, freq=f"{int(np.median(np.diff(bars.start)))}s")
    pf.total_return(), pf.sharpe_ratio(), pf.max_drawdown(), pf.trades.count()
    return clock() - began


def vectorbt_sma_command(path):
    """This file run with --vectorbt-sma: the SMA grid cold (compile included), then warm."""
    bars = load(path)
    cold = vectorbt_sma(bars)
    warm = min(vectorbt_sma(bars) for _ in range(2))
    print(json.dumps({"cold": cold, "warm": warm}))
    return 0


def signal_grid(path, rounds, workers):
    """The SMA grid through sweep_signals: here (one worker, warm), on a forked pool of
    `workers` (its start counted) and on a local cluster of `workers` already up (warm);
    the rows checked equal; vectorbt's warm broadcast beside them -> figures."""
    bt = Backtest(path, cash=CASH, commission=COMMISSION)
    out = {}

    def timed(**where):
        times, rows = [], None
        for _ in range(rounds):
            began = clock()
            rows = sw.sweep_signals(bt, sma_signals, SMA_GRID, **where)
            times.append(clock() - began)
        return statistics.median(times), rows

    sw.sweep_signals(bt, sma_signals, {"fast": [5], "slow": [60]}, workers=1)  # imports out of the figure
    out["here_s"], here = timed(workers=1)
    print(f"  the 100-run SMA grid through from_signals, in this process: {out['here_s']:.3f} s "
          f"({1000 * out['here_s'] / len(here):.2f} ms a run)", flush=True)
    if sw.can_fork():
        out["pool_s"], pooled = timed(workers=workers)
        out["pool_same_rows"] = bool(here.equals(pooled))
        print(f"  ... on a forked pool of {workers}, its start counted: {out['pool_s']:.3f} s; rows equal: "
              f"{'yes' if out['pool_same_rows'] else 'NO'}", flush=True)
    with sw.cluster(workers) as client:
        client.run(os.getpid)
        timed(client=client)  # the bars sent to the workers
        out["cluster_s"], there = timed(client=client)
    out["cluster_same_rows"] = bool(here.equals(there))
    print(f"  ... on {workers} workers, the cluster up: {out['cluster_s']:.3f} s; rows equal: "
          f"{'yes' if out['cluster_same_rows'] else 'NO'}", flush=True)
    if installed("vectorbt"):
        out["vectorbt"] = vectorbt_figures("--vectorbt-sma", path, rounds, "broadcast of the SMA grid")
    return out


def vectorbt_figures(flag, path, rounds, what):
    """vectorbt's cold and warm seconds of this file run with `flag` in fresh interpreters
    (medians of `rounds`), printed."""
    import vectorbt

    runs = [json.loads(fresh([__file__, flag, str(path)])[1]) for _ in range(rounds)]
    out = {"version": vectorbt.__version__, "cold_s": statistics.median(r["cold"] for r in runs),
           "warm_s": statistics.median(r["warm"] for r in runs)}
    print(f"  vectorbt {vectorbt.__version__} {what}: cold {out['cold_s']:.3f} s, warm {out['warm_s']:.3f} s",
          flush=True)
    return out


# ------------------------------------------------------------------ ours

def start_close(make, rounds):
    """Median seconds of starting workers (each running one short task) and closing them."""
    def once():
        began = clock()
        make()
        return clock() - began
    return median(once, rounds)


def pool_up(prepared, workers):
    pool = places._Forked(prepared, workers)
    try:
        pool.submit([(i, [({"k": 0.1} | FIXED, None, None)]) for i in range(workers)])
        for _ in range(workers):
            pool.next()
    finally:
        pool.close()


def cluster_up(workers):
    with sw.cluster(workers) as client:
        client.run(os.getpid)


def side_by_side(work, n):
    """What this machine gives `n` processes at once: `work()` (seconds) timed alone, then
    in `n` processes forked together -> alone / the slowest of them, the parallel
    efficiency of that work with no scheduling at all."""
    alone = min(work() for _ in range(3))
    read, write = os.pipe()
    pids = []
    for _ in range(n):
        with warnings.catch_warnings():  # pyarrow's reader threads: as for the forked pool
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # the child writes its time and leaves at once
            try:
                os.write(write, f"{work()}\n".encode())
            finally:
                os._exit(0)
        pids.append(pid)
    for pid in pids:
        os.waitpid(pid, 0)
    os.close(write)
    with os.fdopen(read) as f:
        times = [float(line) for line in f]
    return alone / max(times) if len(times) == n else math.nan


def python_loop():
    """Seconds of a pure Python loop: no memory beyond the core's own caches."""
    began = clock()
    x = 0
    for i in range(3_000_000):
        x = (x + i * 7) & 0xFFFF
    return clock() - began


def sweeps(bars, rounds, **where):
    """The grid swept `rounds` times -> (median seconds, the last rows)."""
    times, rows = [], None
    for _ in range(rounds):
        began = clock()
        rows = sw.sweep(bars, GRID, fixed=FIXED, progress=False, **where)
        times.append(clock() - began)
    return statistics.median(times), rows


def one_file(label, path, rounds, workers):
    print(f"\n{label}")
    out = {"file": label}
    base = ["-m", "runner.sweep", str(path), *grid_argv(), "--top", "0"]
    counts = sorted({1, 4, workers})
    commands = [("default (its own choice)", []), ("in its own process (--workers 1)", ["--workers", "1"])]
    commands += [(f"forked pool of {n} (--workers {n})", ["--workers", str(n)]) for n in counts if n > 1]
    commands += [(f"local cluster of {n} (--local --workers {n})", ["--local", "--workers", str(n)]) for n in counts]
    out["command"] = {}
    for name, extra in commands:
        wall = median(lambda: fresh(base + extra)[0], rounds)
        out["command"][name] = wall
        print(f"  our whole command, {name}: {wall:.3f} s", flush=True)
    with tempfile.TemporaryDirectory() as folder:  # the outputs: results.csv, heatmap.png and heatmap.html
        wall = median(lambda: fresh(base + ["--out", os.path.join(folder, "out")])[0], rounds)
    out["command_out_s"] = wall
    print(f"  our whole command with --out (the table and both heat maps), its own choice: {wall:.3f} s, "
          f"{wall - out['command']['default (its own choice)']:+.3f} s over it", flush=True)

    bars = load(path)
    sw.sweep(bars, {"k": "0.1"}, fixed=FIXED, workers=1, progress=False)  # imports out of the figure
    out["here_warm_s"], here = sweeps(bars, rounds, workers=1)
    print(f"  our sweep in this process, warm: {out['here_warm_s']:.3f} s "
          f"({1000 * out['here_warm_s'] / len(here):.2f} ms a run)", flush=True)
    prepared = sw.Prepared(Backtest(bars))
    params = {name: values[0] for name, values in _values().items()} | FIXED
    n_runs = max(1, round(0.3 / prepared.run(params)["seconds"]))

    def runs():
        began = clock()
        for _ in range(n_runs):
            prepared.run(params)
        return clock() - began

    out["runs_side_by_side"] = side_by_side(runs, workers)
    print(f"  the same run in {workers} processes forked together, no scheduling: parallel efficiency "
          f"{out['runs_side_by_side']:.2f}", flush=True)
    out["pool_start_close_s"] = start_close(lambda: pool_up(prepared, workers), rounds)
    print(f"  a forked pool of {workers} workers: start and close {out['pool_start_close_s']:.3f} s", flush=True)
    if sw.can_fork():  # before any cluster: a client leaves threads in this process
        out["pool_s"], pooled = sweeps(bars, rounds, workers=workers)
        out["pool_same_rows"] = bool(here.equals(pooled))
        out["pool_efficiency"] = out["here_warm_s"] / (workers * out["pool_s"])
        print(f"  our sweep on a forked pool of {workers}, its start counted: {out['pool_s']:.3f} s; parallel "
              f"efficiency {out['pool_efficiency']:.2f}; rows equal to the in-process ones: "
              f"{'yes' if out['pool_same_rows'] else 'NO'}", flush=True)

    out["cluster_start_close_s"] = start_close(lambda: cluster_up(workers), rounds)
    print(f"  a local cluster of {workers} workers: start and close {out['cluster_start_close_s']:.3f} s", flush=True)
    with sw.cluster(workers) as client:
        client.run(os.getpid)
        out["cluster_first_s"], first = sweeps(bars, 1, client=client)  # the bars sent to the workers
        out["cluster_warm_s"], there = sweeps(bars, rounds, client=client)
    out["same_rows"] = bool(here.equals(there) and here.equals(first))
    out["efficiency"] = out["here_warm_s"] / (workers * out["cluster_warm_s"])
    print(f"  our sweep on {workers} workers, the cluster up: {out['cluster_warm_s']:.3f} s (the first sweep of "
          f"these bars, which sends them: {out['cluster_first_s']:.3f} s); parallel efficiency "
          f"{out['efficiency']:.2f}; rows equal to the in-process ones: {'yes' if out['same_rows'] else 'NO'}",
          flush=True)

    if installed("backtesting"):
        import backtesting

        wall = median(lambda: fresh([__file__, "--backtesting-py", str(path)])[0], rounds)
        out["backtesting_py"] = {"version": backtesting.__version__, "command_s": wall}
        print(f"  backtesting.py {backtesting.__version__} optimize, whole command, pool of {os.cpu_count()}: "
              f"{wall:.3f} s", flush=True)
    if installed("vectorbt"):
        out["vectorbt"] = vectorbt_figures("--vectorbt", path, rounds, "simulate of the grid")
    out["signals"] = signal_grid(path, rounds, workers)
    return out


def aims(files, workers):
    """The aims as ratios of this run: > 1 met."""
    lines = []
    for f in files:
        ours = f["command"]["default (its own choice)"]
        if "backtesting_py" in f:
            lines.append((f"{f['file']}: backtesting.py's whole command / ours (default)",
                          f["backtesting_py"]["command_s"] / ours))
        if "vectorbt" in f:
            lines.append((f"{f['file']}: vectorbt's warm simulate / our warm grid on {workers} workers",
                          f["vectorbt"]["warm_s"] / f["cluster_warm_s"]))
        if "command_out_s" in f:
            lines.append((f"{f['file']}: 0.5 s / what --out adds to the whole command",
                          0.5 / max(f["command_out_s"] - ours, 1e-9)))
        lines += signal_aims(f, workers)
        lines.append((f"{f['file']}: parallel efficiency on {workers} workers, cluster up / 0.7",
                      f["efficiency"] / 0.7))
        if "pool_efficiency" in f:
            lines.append((f"{f['file']}: parallel efficiency on a forked pool of {workers} / 0.7",
                          f["pool_efficiency"] / 0.7))
    return lines


def signal_aims(f, workers):
    """The SMA grid's aims of one file: vectorbt's warm broadcast over ours (> 1 met)."""
    sig = f.get("signals", {})
    if "vectorbt" not in sig:
        return []
    warm = sig["vectorbt"]["warm_s"]
    lines = [(f"{f['file']}: vectorbt's warm SMA grid / ours through from_signals in one process",
              warm / sig["here_s"]),
             (f"{f['file']}: vectorbt's warm SMA grid / ours through from_signals on {workers} workers, cluster up",
              warm / sig["cluster_s"])]
    if "pool_s" in sig:
        lines.append((f"{f['file']}: vectorbt's warm SMA grid / ours through from_signals on a forked pool of "
                      f"{workers}, its start counted", warm / sig["pool_s"]))
    return lines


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


def by_itself(label, path, args):
    """one_file in a fresh interpreter (its lines shown as they come) -> its figures."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    argv = [sys.executable, __file__, "--one-file", label, str(path), "--rounds", str(args.rounds),
            "--workers", str(args.workers)] + (["--signals-only"] if args.signals_only else [])
    done = subprocess.run(argv, stdout=subprocess.PIPE, text=True, env=env, check=True)
    return json.loads(done.stdout)


def minute_bars(n):
    sys.path.insert(0, str(HERE))
    from backtest import minute_file  # the backtest bench's generated EUR/USD minutes

    return minute_file(n, n)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", default="year,200000", help="year and/or numbers of minute bars")
    parser.add_argument("--workers", type=int, default=16, help="the most workers (default 16)")
    parser.add_argument("--json", default=str(HERE / "sweep-results.json"))
    parser.add_argument("--backtesting-py", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--vectorbt", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--vectorbt-sma", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--signals-only", action="store_true",
                        help="only the SMA grid through from_signals against vectorbt (with its aims)")
    parser.add_argument("--one-file", nargs=2, metavar=("LABEL", "FILE"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.backtesting_py:
        return backtesting_command(args.backtesting_py)
    if args.vectorbt:
        return vectorbt_command(args.vectorbt)
    if args.vectorbt_sma:
        return vectorbt_sma_command(args.vectorbt_sma)
    if args.one_file:  # in a process of its own: no cluster of an earlier file has left threads here
        result, sys.stdout = sys.stdout, sys.stderr
        if args.signals_only:
            label, path = args.one_file
            print(f"\n{label}")
            figures = {"file": label, "signals": signal_grid(path, args.rounds, args.workers)}
        else:
            figures = one_file(*args.one_file, args.rounds, args.workers)
        print(json.dumps(figures), file=result)
        return 0

    cores = places._cores()
    what = "the 100-run SMA grid as signals" if args.signals_only else \
        f"250 combinations ({', '.join(f'{k} {v}' for k, v in GRID.items())})"
    print(f"{what}, up to {args.workers} workers on {cores} cores, Python {platform.python_version()}, medians of "
          f"{args.rounds}; load average {' '.join(f'{v:.1f}' for v in os.getloadavg())} at the start")
    for peer in ("backtesting", "vectorbt"):
        if not installed(peer):
            print(f"{peer} is not installed: its row is left out")
    files = [("bundled year", bundled_data()) if size == "year" else
             (f"{int(size):,} minute bars", minute_bars(int(size))) for size in args.sizes.split(",")]
    report = {"cores": cores, "workers": args.workers, "rounds": args.rounds, "load_start": os.getloadavg(),
              "files": [by_itself(label, path, args) for label, path in files]}
    if args.signals_only:
        report["aims"] = dict(line for f in report["files"] for line in signal_aims(f, args.workers))
        print(f"\naims, as ratios of this run (above 1: met); load average "
              f"{' '.join(f'{v:.1f}' for v in os.getloadavg())} at the end")
        for name, ratio in report["aims"].items():
            print(f"  {name}: {ratio:.2f}")
        Path(args.json if args.json != str(HERE / "sweep-results.json") else HERE / "signals-results.json").write_text(
            json.dumps(report, indent=2) + "\n")
        return 0 if all(f["signals"]["cluster_same_rows"] and f["signals"].get("pool_same_rows", True)
                        for f in report["files"]) else 1
    report["python_loop_side_by_side"] = side_by_side(python_loop, args.workers)
    print(f"\na pure Python loop in {args.workers} processes forked together: parallel efficiency "
          f"{report['python_loop_side_by_side']:.2f} (the machine's own ceiling for code that runs on its cores)")
    report["load_end"] = os.getloadavg()
    report["aims"] = dict(aims(report["files"], args.workers))
    print(f"\naims, as ratios of this run (above 1: met); load average "
          f"{' '.join(f'{v:.1f}' for v in report['load_end'])} at the end")
    for name, ratio in report["aims"].items():
        print(f"  {name}: {ratio:.2f}")
    print(f"\nthe parallel efficiency on {args.workers} workers against the same runs side by side with no "
          "scheduling (what this machine gives them):")
    for f in report["files"]:
        print(f"  {f['file']}: cluster up {f['efficiency']:.2f} / {f['runs_side_by_side']:.2f} = "
              f"{f['efficiency'] / f['runs_side_by_side']:.2f}" +
              (f", forked pool {f['pool_efficiency']:.2f} / {f['runs_side_by_side']:.2f} = "
               f"{f['pool_efficiency'] / f['runs_side_by_side']:.2f}" if "pool_efficiency" in f else ""))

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
    ok = all(f["same_rows"] and f.get("pool_same_rows", True) and f["signals"]["cluster_same_rows"]
             and f["signals"].get("pool_same_rows", True) for f in report["files"]) and \
        all(r["same_as_1"] for r in seeds)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
