"""The engine's cost per bar with the order types of runner._engine (modify, trailing
stops, stop-limit, one-cancels-other, partial close, time in force) compiled in, against
the engine of an earlier commit (the one before them, 7c426fd, unless given) built here
the same way, in the same run.

Both trees are built with CMake (Release, the project's flags) into
build/bench-orders/<name>/site, the earlier one from `git archive` of its commit; each
timing runs in a child process on that site alone. For each strategy the rounds
alternate the two builds; the best round counts, as ns of the thread's CPU time a bar
(on a shared machine its wall time is mostly the other processes'):

- the bundled strategy (strategies.steady_climb, fx session) on the bundled hourly year;
- the strategy guide's moving-average crossover (a class on indicator's SMA, reversing
  with market orders from on_new_bar) on 200,000 generated hourly bars;
- a strategy using the new orders on every bar (this tree only): a long with a
  trailing stop whenever flat, its target moved by modify on every bar.

The aim: each of the first two at most 1.05 times the earlier build's.

`--new COMMIT` times that commit in place of this tree (the order types' own commit
against the one before it: their cost alone, without what else came in between).

Usage: python bench/orders.py [--base COMMIT] [--new COMMIT] [--rounds 7] [--bars 200000]
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "bench-orders"
BENCH = Path(__file__).resolve().parent  # crossover.py, for the children

CHILD = r"""
import sys, time, json
import numpy as np
from runner import sessions
from runner.data import Bars, bundled_data, load
from runner.engine import run
import strategies.steady_climb as steady_climb
from indicator.indicators.averages import SMA
from runner import Parameter
from trade.trade import Direction, OrderType, Trade

which, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


from crossover import Crossover  # noqa: E402




class TrailAndModify:
    # Long with a trailing stop 20 pips off whenever flat; the target moved to
    # 30 pips above each close.
    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "trail and modify", {}

    def on_new_bar(self, ctx, bar):
        broker = ctx.broker
        trades = broker.open_trades
        if trades:
            broker.modify(trades[0], target=bar.bid_close + 0.003)
        elif not broker.orders:
            broker.submit(Trade("EURUSD", 0.0, 0.0, 0.0, 10_000, Direction.BUY, trail=0.002))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


def walk(n):
    rng = np.random.default_rng(7)
    bid = np.round(1.1 + np.cumsum(rng.normal(0, 0.0008, n)), 5)
    start = 1704067200.0 + 3600.0 * np.arange(n)
    high = bid + np.abs(rng.normal(0, 0.0006, n))
    low = bid - np.abs(rng.normal(0, 0.0006, n))
    open_ = np.concatenate([[bid[0]], bid[:-1]])
    high, low = np.maximum(high, np.maximum(open_, bid)), np.minimum(low, np.minimum(open_, bid))
    columns = {"start": start, "end": start + 3600.0, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", 0.0001)):
        for name, v in (("open", open_), ("high", high), ("low", low), ("close", bid)):
            columns[f"{side}_{name}"] = v + add
    return Bars(columns, np.arange(2, n + 2), source="walk", spread=0.0001, bar_seconds=3600.0)


if which == "bundled":
    bars, strategy, kw = load(bundled_data()), steady_climb, {"session": sessions.FX, "params": {"quantity": 100_000}}
else:
    bars = walk(n)
    strategy = Crossover() if which == "crossover" else TrailAndModify()
    kw = {"session": sessions.UTC_DAYS}
best, result = None, None
for _ in range(rounds):
    s = strategy if which == "bundled" else type(strategy)()
    t0 = time.thread_time()
    result = run(bars, s, initial_cash=10_000.0, **kw)
    t = time.thread_time() - t0
    best = t if best is None else min(best, t)
print(json.dumps({"ns_per_bar": best / len(bars) * 1e9, "bars": len(bars), "orders": len(result.orders),
                  "final_equity": result.final_equity}))
"""


def build(name, source):
    """CMake build and install of the tree at `source` into OUT/name/site."""
    site = OUT / name / "site"
    stamp = OUT / name / "stamp"
    tree = OUT / name / "build"
    subprocess.run(["cmake", "-S", str(source), "-B", str(tree), "-G", "Ninja", "-DBARCORE_HOST=ON",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(tree)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--install", str(tree), "--prefix", str(site)], check=True, stdout=subprocess.DEVNULL)
    stamp.write_text(str(source))
    return site


def base_tree(commit):
    """The tree of `commit`, extracted once."""
    where = OUT / f"src-{commit}"
    if not (where / "CMakeLists.txt").exists():
        where.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(where)], input=archive, check=True)
    return where


def timed(site, which, n, rounds):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(site), str(BENCH)])}
    proc = subprocess.run([sys.executable, "-c", CHILD, which, str(n), str(rounds)], env=env, capture_output=True,
                          check=False, text=True, cwd=str(OUT))
    if proc.returncode != 0:
        raise SystemExit(f"bench/orders.py: {which} on {site} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", default="7c426fd")
    parser.add_argument("--new", default=None)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--bars", type=int, default=200_000)
    args = parser.parse_args(argv)
    OUT.mkdir(parents=True, exist_ok=True)
    sites = {"base": build("base", base_tree(args.base)),
             "new": build(f"new-{args.new}" if args.new else "new", base_tree(args.new) if args.new else ROOT)}
    rows, ok = [], True
    for which in ("bundled", "crossover"):
        best = {"base": None, "new": None}
        for _ in range(3):  # the builds alternate; each child takes the best of its rounds
            for name in ("base", "new"):
                got = timed(sites[name], which, args.bars, args.rounds)
                if best[name] is None or got["ns_per_bar"] < best[name]["ns_per_bar"]:
                    best[name] = got
        if best["base"]["final_equity"] != best["new"]["final_equity"]:
            raise SystemExit(f"bench/orders.py: {which}: the two builds differ in their result")
        ratio = best["new"]["ns_per_bar"] / best["base"]["ns_per_bar"]
        ok &= ratio <= 1.05
        rows.append((which, best["base"]["ns_per_bar"], best["new"]["ns_per_bar"], ratio, best["new"]["bars"]))
    trail = min((timed(sites["new"], "trail", args.bars, args.rounds) for _ in range(3)),
                key=lambda r: r["ns_per_bar"])
    print(f"engine per bar, {args.base} against {args.new or 'this tree'} (best of 3 x {args.rounds} rounds)")
    print(f"{'strategy':<28}{'bars':>9}{'base ns/bar':>14}{'new ns/bar':>13}{'new/base':>10}")
    for which, base, new, ratio, bars in rows:
        print(f"{which:<28}{bars:>9}{base:>14.1f}{new:>13.1f}{ratio:>10.3f}")
    print(f"{'trail + modify every bar':<28}{trail['bars']:>9}{'':>14}{trail['ns_per_bar']:>13.1f}"
          f"{'':>10}  ({trail['orders']} orders)")
    print(f"aim new/base <= 1.05: {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
