"""The engine per bar against another build of it, in one run: the bundled strategy and
the strategy guide's crossover on the bundled hourly year and on 200,000 generated
minute bars, each timed in a child process of each build in turn (rounds alternate the
builds, the best round of CPU
time counts), and the ratio of this build to the other. Then, on this
build alone, the same runs with an instrument (a lot, a commission model, margins and
swaps) and with a commission callable, and the callable's cost a leg.

With --instructions (valgrind's callgrind): the instructions the engine's feed runs
(the strategy's calls included) on the hourly year, a count that the machine's load
does not change, where the times of a shared machine are too noisy for a few per cent.

Usage: python bench/engine_against.py NAME=SITE [NAME=SITE ...] [--site THIS_SITE] [--rounds 5] [--instructions]
(SITE: an install prefix of another build, e.g. a CMake build's site folder of the
previous main; THIS_SITE: this build's, default the interpreter's own.)
make bench-against OTHER="NAME=SITE ..." runs it.
"""

import argparse
import json
import os
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))  # crossover.py, for the children

CHILD = r'''
import json, sys, time
import numpy as np
from runner import sessions
from runner.data import Bars, bundled_data, load
from runner.engine import run
import strategies.steady_climb as steady_climb
from indicator.indicators.averages import SMA
from runner import Parameter
from trade.trade import Direction, OrderType, Trade

from crossover import Crossover

class Flip:
    """In at one open, out at the next: a fill or an exit at every bar."""
    def init(self, ctx):
        ctx.instrument = "EURUSD"; ctx.str_name = "flip"; ctx.parameters = {}
    def on_new_bar(self, ctx, bar):
        b = ctx.broker
        if b.open_trades:
            b.close(b.open_trades[0])
        elif not b.orders:
            b.submit(Trade("EURUSD", 0.0, 0.0, 0.0, 1, Direction.BUY))
    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None

def minutes(n):
    rng = np.random.default_rng(7)
    start = 1704067200.0 + 60.0 * np.arange(n)
    close = np.round(1.1 + np.cumsum(rng.normal(0, 0.00005, n)), 5)
    open_ = np.concatenate([[1.1], close[:-1]])
    wide = np.abs(rng.normal(0, 0.00003, n))
    high, low = np.maximum(open_, close) + wide, np.minimum(open_, close) - wide
    c = {"start": start, "end": start + 60.0, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", 0.0001)):
        for name, v in (("open", open_), ("high", high), ("low", low), ("close", close)):
            c[f"{side}_{name}"] = v + add
    return Bars(c, np.arange(2, n + 2), source="minutes", spread=0.0001, bar_seconds=60.0)

cases = json.loads(sys.argv[1])
year, minute = load(bundled_data()), minutes(200_000)
out = {}
for name, data, strategy, extra in cases:
    bars = year if data == "year" else minute
    kwargs = {}
    if extra:
        from runner import Commission, Instrument
        commission = {"model": Commission(0.00003, per_unit=0.00001, minimum=0.5),
                      "callable": lambda t, p, q: 0.00003 * p * q}[extra]
        kwargs["instruments"] = [Instrument("EURUSD", lot=1.0, margin=0.02, maintenance=0.01, swap_long=-0.00001,
                                            swap_short=0.000005, commission=commission)]
    target = {"bundled": steady_climb, "crossover": Crossover, "flip": Flip}[strategy]
    params = {"quantity": 100_000} if strategy == "bundled" else {"fast": 12} if strategy == "crossover" else {}
    best, legs = float("inf"), 0
    for _ in range(5):
        t0 = time.process_time()  # the process's CPU time: a machine shared with others slows the wall clock more
        r = run(bars, target, session=sessions.FX, initial_cash=10_000_000.0, params=params, periods=False, **kwargs)
        best = min(best, time.process_time() - t0)
        legs = int((r.orders["fill_index"] >= 0).sum() + (r.orders["exit_index"] >= 0).sum())
    out[name] = {"ns_per_bar": best / len(bars) * 1e9, "seconds": best, "legs": legs, "bars": len(bars)}
print(json.dumps(out))
'''

BOTH = [("bundled strategy, hourly year", "year", "bundled", None),
        ("crossover, hourly year", "year", "crossover", None),
        ("bundled strategy, 200k minutes", "minutes", "bundled", None),
        ("crossover, 200k minutes", "minutes", "crossover", None)]
THIS = [("crossover, 200k minutes, an instrument", "minutes", "crossover", "model"),
        ("a leg every bar, 200k minutes, an instrument", "minutes", "flip", "model"),
        ("a leg every bar, 200k minutes, a commission callable", "minutes", "flip", "callable")]


def child_env(site):
    """The environment of a child on `site` (or on this interpreter's own install): the
    bench folder on its path as well, for crossover.py."""
    env = dict(os.environ)
    first = site or env.get("PYTHONPATH", "")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (first, BENCH) if p)
    return env


def child(site, cases):
    env = child_env(site)
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], env=env, capture_output=True, text=True,
                          check=True, timeout=1800)
    return json.loads(done.stdout)


def instructions(site, case):
    """The instructions run inside the broker's _feed (callgrind) for one case of the year."""
    import re
    import tempfile

    name, data, strategy, extra = case
    env = child_env(site)
    script = CHILD.replace("year, minute = load(bundled_data()), minutes(200_000)",
                           "year = minute = load(bundled_data())").replace("for _ in range(5):", "for _ in range(1):")
    with tempfile.TemporaryDirectory() as tmp:
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/out",
                               "--collect-atstart=no", "--toggle-collect=*Broker_feed*", sys.executable, "-c", script,
                               json.dumps([case])], env=env, capture_output=True, text=True, check=True, timeout=3600)
    refs = int(re.search(r"I\s+refs:\s+([\d,]+)", done.stderr).group(1).replace(",", ""))
    return refs, json.loads(done.stdout)[name]["bars"]


def count_instructions(builds):
    from concurrent.futures import ThreadPoolExecutor

    cases = [c for c in BOTH if c[1] == "year"]
    with ThreadPoolExecutor(len(builds) * len(cases)) as pool:
        found = {(b, c[0]): pool.submit(instructions, site, c) for b, site in builds for c in cases}
    others = [name for name, _ in builds[:-1]]
    print(f"{'instructions a bar in _feed':48}" + "".join(f" {n:>12}" for n in others + ["this"]) +
          "".join(f" {'this/' + n:>14}" for n in others))
    for case in cases:
        refs = {b: found[(b, case[0])].result() for b, _ in builds}
        per = {b: r / n for b, (r, n) in refs.items()}
        print(f"{case[0]:48}" + "".join(f" {per[n]:12.0f}" for n in others) + f" {per['this']:12.0f}" +
              "".join(f" {per['this'] / per[n]:14.3f}" for n in others))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("others", nargs="+", metavar="NAME=SITE")
    p.add_argument("--site", default=None)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--instructions", action="store_true")
    args = p.parse_args()
    builds = [tuple(o.split("=", 1)) for o in args.others] + [("this", args.site)]
    if args.instructions:
        count_instructions(builds)
        return
    best = {name: {} for name, _ in builds}
    for _ in range(args.rounds):
        for which, site in builds:
            for name, row in child(site, BOTH + (THIS if which == "this" else [])).items():
                if name not in best[which] or row["seconds"] < best[which][name]["seconds"]:
                    best[which][name] = row
    others = [name for name, _ in builds[:-1]]
    print(f"{'run (ns a bar, best of the rounds)':48}" + "".join(f" {n:>12}" for n in others + ["this"]) +
          "".join(f" {'this/' + n:>14}" for n in others))
    for name, *_ in BOTH:
        t = best["this"][name]
        print(f"{name:48}" + "".join(f" {best[n][name]['ns_per_bar']:12.1f}" for n in others) +
              f" {t['ns_per_bar']:12.1f}" + "".join(f" {t['seconds'] / best[n][name]['seconds']:14.3f}" for n in others))
    plain = best["this"]["crossover, 200k minutes"]
    for name, *_ in THIS[:1]:
        t = best["this"][name]
        print(f"{name:48} {'':13} {t['ns_per_bar']:12.1f} {t['seconds'] / plain['seconds']:11.3f} (of the plain run)")
    model, call = best["this"][THIS[1][0]], best["this"][THIS[2][0]]
    for name, *_ in THIS[1:]:
        print(f"{name:48} {best['this'][name]['ns_per_bar']:12.1f}")
    print(f"the commission callable: {(call['seconds'] - model['seconds']) / max(call['legs'], 1) * 1e9:.0f} ns a leg "
          f"beside the compiled model ({call['legs']} legs)")


if __name__ == "__main__":
    main()
