"""The engine's per-bar cost against the orders already done (make bench-growth; also
a table of make bench-backtest).

A strategy that trades every bar (it closes its open trade and submits a Market order
the other way: one order a bar, each closed on the next), fed one bar at a time as
the paper runner feeds it (an engine made with history=False, its equity taken every
bar). In one process, each the best of a few rounds over a window of bars:

- feed: the cost of a bar with no order done behind it, and with 10^5 orders done
  behind it that the engine still holds;
- feed + store: the same with the engine pickled every bar (the paper runner's state
  snapshot), the orders done handed over with Engine.take_closed() every bar, with
  none and with 10^5 handed over behind; and, apart, without take_closed, where the
  state carries every order done (a few bars only: each stores them all).

Each round starts from the same stored engine (the one with 10^5 behind made once, by
feeding it), the two cases taking turns.

Aim, as ratios of this run: a bar with 10^5 orders behind it at most 1.2 times a bar
with none, for the feed and for the feed + store with take_closed.

Usage: python bench/growth.py [--behind 100000] [--window 2000] [--rounds 5] [--json PATH]
"""

import argparse
import json
import pickle
import platform
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
START = 1704067200.0


def make_bars(n, seed=5):
    from runner.data import Bars

    rng = np.random.default_rng(seed)
    start = START + 60.0 * np.arange(n)
    bid = 1.1 + np.cumsum(rng.normal(0, 1e-4, n))
    cols = {"start": start, "end": start + 60.0, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", 1e-4)):
        cols[side + "_open"] = bid + add
        cols[side + "_high"] = bid + add + 2e-4
        cols[side + "_low"] = bid + add - 2e-4
        cols[side + "_close"] = bid + add + 1e-5
    return Bars(cols, np.arange(n), source="growth", spread=1e-4, bar_seconds=60.0)


class EveryBar:
    """Closes the open trade and submits a Market order the other way, at every bar."""

    __name__ = "every_bar"

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "every_bar", {}
        self.buy = True

    def on_new_bar(self, ctx, bar):
        from trade.trade import Direction, OrderType, Trade

        broker = ctx.broker
        for t in broker.open_trades:
            broker.close(t)
        self.buy = not self.buy
        broker.submit(Trade("EURUSD", 0.0, 0.0, 0.0, 1000, Direction.BUY if self.buy else Direction.SELL,
                            entry_type=OrderType.Market))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


def engine_after(bars, behind, take):
    """An engine fed the first `behind` bars (one order done a bar), one bar at a time."""
    from runner.engine import Engine

    from runner import sessions

    engine = Engine(EveryBar(), session=sessions.UTC_DAYS, history=False)
    for i in range(behind):
        engine.feed(bars.slice(i, i + 1))
        engine.take_equity()
        if take:
            engine.take_closed()
    return engine


def per_bar(engine, bars, first, count, store, take):
    """Seconds a bar over bars[first:first + count], fed one at a time."""
    pieces = [bars.slice(i, i + 1) for i in range(first, first + count)]
    started = time.process_time()
    for piece in pieces:
        engine.feed(piece)
        engine.take_equity()
        if take:
            engine.take_closed()
        if store:
            pickle.dumps(engine)
    return (time.process_time() - started) / count


def measure(behind, window, rounds):
    bars = make_bars(behind + window + 100)
    rows = {}
    for name, store, take, count in (("feed", False, False, window), ("feed + store, take_closed", True, True, window),
                                     ("feed + store, no take_closed", True, False, 5)):
        # Each round starts from the same stored engines, the two taking turns (the
        # machine's load falls on both alike).
        blobs = {label: pickle.dumps(engine_after(bars, at, take))
                 for label, at in (("none behind", 0), (f"{behind:,} behind", behind))}
        times = {label: [] for label in blobs}
        for _ in range(rounds):
            for label, at in zip(blobs, (0, behind)):
                times[label].append(per_bar(pickle.loads(blobs[label]), bars, at, count, store, take))
        rows[name] = {label: min(t) for label, t in times.items()}
        print(f"  measured {name}", file=sys.stderr, flush=True)
    return rows


def table(rows, behind):
    head = f"{'per bar':<30} {'none behind us':>15} {f'{behind:,} behind us':>20} {'ratio':>7}"
    lines = [head, "-" * len(head)]
    ratios = {}
    for name, got in rows.items():
        none, full = got.values()
        ratios[name] = full / none
        lines.append(f"{name:<30} {none * 1e6:>15.1f} {full * 1e6:>20.1f} {full / none:>7.2f}")
    lines.append("(a strategy trading every bar, fed one bar at a time with history=False; us a bar, the best of "
                 "the rounds; no take_closed: the stored state carries every order done)")
    lines.append("")
    lines.append("aims, as ratios of this run:")
    for name in ("feed", "feed + store, take_closed"):
        lines.append(f"  {name}, {behind:,} orders behind over none: {ratios[name]:.2f} (at most 1.2): "
                     f"{'met' if ratios[name] <= 1.2 else 'NOT MET'}")
    return lines, ratios


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--behind", type=int, default=100_000)
    p.add_argument("--window", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--json", default=str(ROOT / "bench" / "growth-results.json"))
    args = p.parse_args(argv)
    rows = measure(args.behind, args.window, args.rounds)
    lines, ratios = table(rows, args.behind)
    print("\n".join(lines))
    Path(args.json).write_text(json.dumps({"python": platform.python_version(), "machine": platform.machine(),
                                           "behind": args.behind, "seconds_per_bar": rows, "ratios": ratios},
                                          indent=2) + "\n")


if __name__ == "__main__":
    main()
