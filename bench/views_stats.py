"""The broker's share of a strategy's time, and the statistics against their NumPy form.

The broker's share: the strategy guide's moving-average crossover (its code block, run
as it is) on 200,000 generated minute bars. Its time a bar is the best of the rounds of
the whole run. What its broker reads cost is counted call by call: the same strategy
with counters says how often each read comes a bar; each read's cost is the best of the
rounds of a loop of a million of them on the broker of a live run (at a bar with a
trade open), less the same loop reading a local; submit and close are timed where they
happen (perf_counter around each, less the timer's own cost). The share is the sum of
count x cost over the time a bar, with and without reaching the broker (ctx.broker, the
context's attribute).

The statistics: runner.stats.compute (compiled, runner._stats) against the same
figures by the NumPy definitions it replaced (tests/numpy_stats.py) on runs of the
bundled strategy over generated minute files, the best of the rounds of each, the
figures checked equal.

Usage: python bench/views_stats.py [--rounds 5] [--sizes 1000000,5000000]
(make bench-backtest prints both at its end)
"""

import argparse
import re
import sys
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
clock = time.perf_counter


def crossover():
    """The guide's Crossover class, from its code block."""
    text = (ROOT / "docs" / "guides" / "strategy.md").read_text()
    code = re.search(r"```python\n(# ma_cross.py.*?)```", text, re.S).group(1).split("if __name__")[0]
    module = types.ModuleType("ma_cross")
    exec(compile(code, "ma_cross.py", "exec"), module.__dict__)
    return module.Crossover


def _loop_cost(expr, env, n, rounds):
    """Seconds a read of `expr` takes, in a loop of `n`, less the loop reading a local."""
    ns = dict(env)
    exec(f"def timed(n):\n    for _ in range(n):\n        x = {expr}\n"
         "def empty(n, x=None):\n    for _ in range(n):\n        x = x\n", ns)

    def best(fn):
        fn(1000)
        times = []
        for _ in range(rounds):
            began = clock()
            fn(n)
            times.append(clock() - began)
        return min(times)
    return max(best(ns["timed"]) - best(ns["empty"]), 0.0) / n


READS = {"ctx.broker": "ctx.broker", "position": "broker.position", "order_count": "broker.order_count",
         "trade_count": "broker.trade_count", "orders": "broker.orders", "open_trades": "broker.open_trades"}


def broker_share(rounds=5, n_bars=200_000):
    from backtest import minute_file
    from trade.trade import Direction, OrderType, Trade

    from runner import engine, sessions
    from runner.data import load

    Crossover = crossover()
    counts = dict.fromkeys(READS, 0)
    counts.update(submit=0.0, close=0.0)  # seconds spent in them
    costs = {}

    class Counting(Crossover):
        """The same decisions, each broker read counted; the reads' costs measured once."""

        def on_new_bar(self, ctx, bar):
            p = ctx.parameters_instance
            if self.fast is None:
                from indicator.indicators.averages import SMA
                self.fast, self.slow = SMA(p["fast"]), SMA(p["slow"])
            fast, slow = self.fast.to_next(bar.bid_close), self.slow.to_next(bar.bid_close)
            if slow is None:
                return
            side = 1 if fast > slow else -1
            c = counts
            broker = ctx.broker
            c["ctx.broker"] += 1
            c["position"] += 1
            if broker.position * side > 0:
                if not costs and broker.trade_count:
                    env = {"ctx": ctx, "broker": broker}
                    costs.update({name: _loop_cost(expr, env, 1_000_000, rounds) for name, expr in READS.items()})
                return
            c["order_count"] += 1
            if broker.order_count:
                return
            c["trade_count"] += 1
            if broker.trade_count:
                c["open_trades"] += 1
                for trade in broker.open_trades:
                    began = clock()
                    broker.close(trade)
                    c["close"] += clock() - began - timer
                return
            order = Trade(ctx.instrument, 0.0, 0.0, 0.0, p["quantity"],
                          Direction.BUY if side > 0 else Direction.SELL, entry_type=OrderType.Market)
            began = clock()
            broker.submit(order)
            c["submit"] += clock() - began - timer

    timer = min(-clock() + clock() for _ in range(10_000))
    bars = load(minute_file(n_bars, 1_000_000))

    def run(strategy):
        began = clock()
        engine.run(bars, strategy, session=sessions.UTC_DAYS, initial_cash=1e6, commission_rate=0.0,
                   params={"fast": 12})
        return clock() - began

    per_bar = min(run(Crossover()) for _ in range(rounds)) / len(bars)
    run(Counting())
    reads = sum(counts[name] * costs[name] for name in READS if name != "ctx.broker")
    calls = counts["submit"] + counts["close"]
    out = {"bars": len(bars), "per_bar_s": per_bar, "reads_per_bar": {k: counts[k] / len(bars) for k in READS},
           "read_s": costs, "submit_close_s_per_bar": calls / len(bars),
           "share": (reads + calls) / (per_bar * len(bars)),
           "share_with_ctx_broker": (reads + calls + counts["ctx.broker"] * costs["ctx.broker"]) /
           (per_bar * len(bars))}
    return out


def statistics_speed(sizes, rounds=5):
    sys.path.insert(0, str(ROOT / "tests"))
    import numpy_stats
    from backtest import PARAMS, minute_file

    import strategies.steady_climb as strategy
    from runner import data, engine, sessions, stats

    rows = []
    for n in sizes:
        bars = data.load(minute_file(n, max(n, 1_000_000)))
        result = engine.run(bars, strategy, session=sessions.default_for(bars), initial_cash=10_000.0,
                            commission_rate=0.00003, params=PARAMS)
        before, after = [], []
        for _ in range(rounds):  # alternated
            began = clock()
            old = numpy_stats.compute(result)
            before.append(clock() - began)
            began = clock()
            new = stats.compute(result)
            after.append(clock() - began)
        same = all(repr(old[k]) == repr(new[k]) for k in old)
        rows.append({"bars": len(bars), "orders": len(result.orders), "numpy_s": min(before),
                     "compiled_s": min(after), "equal": same})
    return rows


def lines(share, speed):
    out = [f"the broker's share of the guide's crossover, {share['bars']:,} minute bars: "
           f"{share['per_bar_s'] * 1e9:.0f} ns a bar; broker reads and calls {share['share'] * 100:.1f} % "
           f"({share['share_with_ctx_broker'] * 100:.1f} % with ctx.broker)"]
    out.append("  per read (ns): " + ", ".join(f"{k} {v * 1e9:.1f}" for k, v in share["read_s"].items()) +
               "; reads a bar: " + ", ".join(f"{k} {v:.3f}" for k, v in share["reads_per_bar"].items()) +
               f"; submit and close {share['submit_close_s_per_bar'] * 1e9:.1f} ns a bar")
    for row in speed:
        out.append(f"statistics of {row['bars']:,} bars ({row['orders']:,} orders): NumPy definitions "
                   f"{row['numpy_s'] * 1e3:.1f} ms, compiled {row['compiled_s'] * 1e3:.1f} ms "
                   f"({row['numpy_s'] / row['compiled_s']:.1f}x), equal: {'yes' if row['equal'] else 'NO'}")
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="1000000,5000000")
    args = parser.parse_args(argv)
    sys.path.insert(0, str(ROOT / "bench"))
    share = broker_share(args.rounds)
    speed = statistics_speed([int(s) for s in args.sizes.split(",")], args.rounds)
    print("\n".join(lines(share, speed)))
    return 0 if all(r["equal"] for r in speed) else 1


if __name__ == "__main__":
    sys.exit(main())
