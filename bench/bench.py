"""Per-call cost of the barcore modules against the interpreter's floor and the alternatives.

One process, one run. Every case is a plain loop timed with perf_counter_ns
over a prepared list of inputs; the cases are timed in rounds (one pass over
every case per round) so that a drift of the machine touches all of them
alike. The first round is a warm-up and is dropped; each figure is the
median over the other rounds. An empty loop of the same shape is timed the
same way, and "net" is a figure less that loop.

Ratios read "this row / the row it is compared with": below 1 is faster.

Usage: python bench/bench.py [--rounds N] [--scale F] [--only TEXT]... [--memory-calls N] [--json PATH]
(make bench runs it with the defaults and writes bench/results.json)
"""

import argparse
import gc
import importlib
import importlib.util
import json
import math
import os
import pickle
import platform
import random
import statistics
import sys
import time
import tracemalloc
from pathlib import Path

HERE = Path(__file__).resolve().parent
clock = time.perf_counter_ns


def load_pure():
    found = importlib.util.spec_from_file_location("bench_pure", HERE / "pure.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


pure = load_pure()


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def load_floor(skipped):
    """The compiled floor functions (bench/floor.cpp), built into build/bench/
    with the running interpreter's headers when missing or older than the
    source; None (and a note in `skipped`) when no compiler builds it."""
    import subprocess
    import sysconfig
    source = HERE / "floor.cpp"
    target = HERE.parent / "build" / "bench" / f"_bench_floor{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        target.parent.mkdir(parents=True, exist_ok=True)
        cxx = os.environ.get("CXX", "g++")
        cmd = [cxx, "-O2", "-shared", "-fPIC", "-std=c++20", f"-I{sysconfig.get_paths()['include']}",
               str(source), "-o", str(target)]
        try:
            subprocess.run(cmd, check=True, capture_output=True, timeout=300)
        except (OSError, subprocess.SubprocessError) as error:
            skipped.append(f"the floor functions did not build ({error}): the library's floor rows are left out")
            return None
    found = importlib.util.spec_from_file_location("_bench_floor", target)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# ---------------------------------------------------------------- loops

_LOOP = """
def run(fn, data, clock, k):
    t0 = clock()
    for {targets} in data:
{body}
    return clock() - t0
"""


def make_loop(targets, call=None, catch=None):
    """A timed loop over `data` unpacking `targets`, calling `call` (source text) or nothing."""
    if call is None:
        body = "        pass"
    elif catch:
        body = f"        try:\n            {call}\n        except {catch}:\n            pass"
    else:
        body = f"        {call}"
    namespace = {}
    exec(_LOOP.format(targets=targets, body=body), namespace)
    return namespace["run"]


class Case:
    """One timed operation: `setup()` gives a fresh callable for each round."""

    def __init__(self, name, targets, call, data, setup, vs=None, catch=None, k=None, note=""):
        self.name = name
        self.targets = targets
        self.loop = make_loop(targets, call, catch)
        self.data = data
        self.setup = setup
        self.vs = vs
        self.k = k
        self.note = note
        self.samples = []


# ---------------------------------------------------------------- inputs


def make_inputs(n, seed=20240601):
    rnd = random.Random(seed)
    price = 1.1
    pairs = []
    for _ in range(n):
        o = price
        price = max(0.5, price + rnd.gauss(0.0, 0.002))
        pairs.append((o, price))
    xs = [c for _, c in pairs]
    return xs, pairs


# ---------------------------------------------------------------- cases


def build_cases(n, skipped):
    """Returns the list of cases; records the ones that cannot run in `skipped`."""
    xs, pairs = make_inputs(n)
    small = max(1000, n // 10)
    cases = []

    def add(*args, **kw):
        case = Case(*args, **kw)
        cases.append(case)
        return case

    fabs, copysign = math.fabs, math.copysign
    add("math.fabs(x)", "x", "fn(x)", xs, lambda: fabs, note="floor, one float argument")
    add("math.copysign(o, c)", "o, c", "fn(o, c)", pairs, lambda: copysign,
        note="floor, two float arguments")

    pg_mod = optional("indicator.indicators.PlainGradient")
    rsi_mod = optional("indicator.indicators.rsi")

    def rolling(make, warm):
        """A setup giving the to_next of a new indicator already fed `warm`."""
        def setup():
            ind = make()
            for x in warm:
                ind.to_next(*x) if type(x) is tuple else ind.to_next(x)
            return ind.to_next
        return setup

    # -- PlainGradient, rolling phase, length 20
    def fresh_pg(cls):
        return rolling(lambda: cls(20), xs[:20])

    if pg_mod:
        PG = pg_mod.PlainGradient
        add("PlainGradient.to_next(x)", "x", "fn(x)", xs, fresh_pg(PG), vs="math.fabs(x)",
            note="length 20, rolling")

        def generic_pg():
            import numpy as np
            to_next = fresh_pg(PG)()
            ind = to_next.__self__
            current, length, line, window = ind.__reduce__()[2][:4]
            ind.__setstate__((current, length, line, window.astype(np.float32)))
            return to_next

        add("PlainGradient.to_next(x), float32 window", "x", "fn(x)", xs, generic_pg,
            vs="math.fabs(x)", note="restored window that is not float64 (generic path)")
        add("PlainGradient.to_next(data=x)", "x", "fn(data=x)", xs, fresh_pg(PG),
            vs="PlainGradient.to_next(x)", note="by keyword")
        add("PlainGradient.to_next(None), raising", "x", "fn(None)", xs[:small], fresh_pg(PG),
            catch="TypeError", vs="PlainGradient.to_next(x)", note="TypeError with its traceback entry")
    else:
        skipped.append("indicator.indicators.PlainGradient is not built: its rows are left out")
    add("pure Python PlainGradient.to_next(x)", "x", "fn(x)", xs, fresh_pg(pure.PlainGradient),
        vs="PlainGradient.to_next(x)" if pg_mod else None, note="bench/pure.py")

    # -- RSI, rolling phase, period 14
    def fresh_rsi(cls):
        return rolling(lambda: cls(14), pairs[:14])

    if rsi_mod:
        RSI = rsi_mod.RSI
        add("RSI.to_next(o, c)", "o, c", "fn(o, c)", pairs, fresh_rsi(RSI), vs="math.copysign(o, c)",
            note="period 14, rolling")
        add("RSI.to_next(new_open=o, new_close=c)", "o, c", "fn(new_open=o, new_close=c)", pairs,
            fresh_rsi(RSI), vs="RSI.to_next(o, c)", note="by keyword")
        add("RSI.to_next(None, c), raising", "o, c", "fn(None, c)", pairs[:small], fresh_rsi(RSI),
            catch="TypeError", vs="RSI.to_next(o, c)", note="TypeError with its traceback entry")
    else:
        skipped.append("indicator.indicators.rsi is not built: its rows are left out")
    ours = "RSI.to_next(o, c)" if rsi_mod else None
    add("pure Python RSI.to_next(o, c)", "o, c", "fn(o, c)", pairs, fresh_rsi(pure.RSI), vs=ours,
        note="bench/pure.py")

    # -- incremental RSI libraries, one close per update
    closes = xs[: max(1000, n // 4)]
    warm = xs[:100]

    talipp = optional("talipp.indicators")
    if talipp:
        def talipp_setup():
            ind = talipp.RSI(14)
            for c in warm:
                ind.add(c)
            return ind.add
        add("talipp RSI(14).add(c)", "c", "fn(c)", closes, talipp_setup, vs=ours, note=version_of("talipp"))
    else:
        skipped.append("talipp is not installed (pip install talipp): its row is left out")

    talib_stream = optional("talib.stream")
    if talib_stream:
        import numpy as np
        history = np.array(warm, dtype=np.float64)
        probe = talib_stream.RSI(history, timeperiod=14)
        if hasattr(probe, "update"):
            def talib_setup():
                return talib_stream.RSI(history, timeperiod=14).update
            label, note = "TA-Lib stream.RSI(...).update(c)", "per-bar update handle"
        else:
            def talib_setup():
                window = [float(v) for v in warm[-15:]]
                rsi = talib_stream.RSI

                def update(c, window=window, asarray=np.asarray):
                    window.append(c)
                    del window[0]
                    return rsi(asarray(window), timeperiod=14)
                return update
            label, note = "TA-Lib talib.stream.RSI(window)", "rolling window of 15 closes"
        add(label, "c", "fn(c)", closes, talib_setup, vs=ours, note=f"{version_of('TA-Lib')}, {note}")
    else:
        skipped.append("TA-Lib is not installed (pip install TA-Lib): its row is left out")

    si = optional("streaming_indicators")
    if si:
        def si_setup():
            ind = si.RSI(14)
            for c in warm:
                ind.update(c)
            return ind.update
        add("streaming_indicators RSI(14).update(c)", "c", "fn(c)", closes, si_setup, vs=ours,
            note=version_of("streaming_indicators"))
    else:
        skipped.append("streaming_indicators is not installed (pip install streaming_indicators): "
                       "its row is left out")

    library_cases(add, xs, skipped)

    # -- the strategy and the run context
    context = optional("runner.context")
    strategy = optional("strategies.steady_climb")
    trade_mod = optional("trade.trade")
    bar_mod = optional("quotation.bar")
    count = max(1000, n // 2)
    if context:
        Context = context.Context
        args8 = [(None, "EURUSD", 10000.0, 0.0003, "2020-01-01", "2020-12-31", "1D", None)] * count
        add("Context(8 arguments)", "a, b, c, d, e, f, g, h", "fn(a, b, c, d, e, f, g, h)", args8,
            lambda: Context, note="all by position")
        add("Context(8 keywords)", "a, b, c, d, e, f, g, h",
            "fn(quotation=a, instrument=b, initial_cash=c, commission_rate=d, start_date=e, "
            "end_date=f, frequency=g, broker=h)", args8, lambda: Context, vs="Context(8 arguments)",
            note="all by keyword")
    else:
        skipped.append("runner.context is not built: the Context row is left out")
    if strategy and context and trade_mod and bar_mod:
        ctx = context.Context(None, "EURUSD", 10000.0, 0.0003, None, None, "1D", None)
        strategy.init(ctx)
        ctx.parameters_instance.update({key: p.default for key, p in ctx.parameters.items()})
        bar = bar_mod.Bar(bid_high=1.1050, bid_low=1.0950)
        rows = [(ctx, bar, x, x - 0.0002) for x in xs[:count]]
        Trade, BUY, Stop = trade_mod.Trade, trade_mod.Direction.BUY, trade_mod.OrderType.Stop
        strategy.on_new_bar_periodically(ctx, bar, 1.1, 1.1)  # fills the enum caches
        trade_rows = []
        for _, b, ask, _ in rows:
            entry = ask + (b.bid_high - b.bid_low) * 0.131
            trade_rows.append((ctx.instrument, entry, entry - 0.005, entry + 0.007, 1, BUY))
        add("Trade(6 arguments, entry_type=)", "i, e, s, t, q, d", "fn(i, e, s, t, q, d, entry_type=k)",
            trade_rows, lambda: Trade, k=Stop, note="the host's record, as the strategy calls it")
        add("on_new_bar_periodically(ctx, bar, ask, bid)", "c, b, a, d", "fn(c, b, a, d)", rows,
            lambda: strategy.on_new_bar_periodically, vs="Trade(6 arguments, entry_type=)")
        fresh_contexts = [ctx] * count
        add("init(ctx)", "c", "fn(c)", fresh_contexts, lambda: strategy.init,
            note="four host Parameter objects")
    else:
        skipped.append("strategies.steady_climb or the host is not built: the strategy rows are left out")

    # -- pickle round trips of indicators holding 10,000 values
    held = xs[:10_000]
    trips = [None] * max(20, n // 2000)

    def roundtrip_setup(make):
        def setup():
            ind = make()
            dumps, loads = pickle.dumps, pickle.loads
            return lambda _: loads(dumps(ind))
        return setup

    if pg_mod:
        def pg_full():
            ind = pg_mod.PlainGradient(20)
            for x in held:
                ind.to_next(x)
            return ind
        add("pickle round trip, PlainGradient of 10,000", "_", "fn(_)", trips, roundtrip_setup(pg_full),
            note="loads(dumps(ind))")
    if rsi_mod:
        def rsi_full():
            ind = rsi_mod.RSI(14)
            for o, c in pairs[:10_000]:
                ind.to_next(o, c)
            return ind
        add("pickle round trip, RSI of 10,000", "_", "fn(_)", trips, roundtrip_setup(rsi_full),
            note="loads(dumps(ind))")
    return cases


# ---------------------------------------------------------------- the indicator library

# One row of the library's table: the module under indicator.indicators, the
# class and its arguments, what it takes (a key of TAKES: "x" a value, "hlc"
# a bar's high, low and close, ...), how many values an update returns,
# talipp's counterpart (its class name and arguments, or None) and TA-Lib's
# batch function (its name, or a function of the talib module giving a
# callable over the same arrays, and the arguments after the inputs; or
# None).
LIBRARY = [
    ("averages", "SMA", (30,), "x", 1, ("SMA", (30,)), ("SMA", (30,))),
    ("averages", "EMA", (30,), "x", 1, ("EMA", (30,)), ("EMA", (30,))),
    ("averages", "WMA", (30,), "x", 1, ("WMA", (30,)), ("WMA", (30,))),
    ("averages", "DEMA", (30,), "x", 1, ("DEMA", (30,)), ("DEMA", (30,))),
    ("averages", "TEMA", (30,), "x", 1, ("TEMA", (30,)), ("TEMA", (30,))),
    ("averages", "KAMA", (30,), "x", 1, ("KAMA", (30, 2, 30)), ("KAMA", (30,))),
    ("momentum", "WilderRSI", (14,), "x", 1, ("RSI", (14,)), ("RSI", (14,))),
    ("momentum", "MACD", (12, 26, 9), "x", 3, ("MACD", (12, 26, 9)), ("MACD", (12, 26, 9))),
    ("momentum", "ROC", (10,), "x", 1, ("ROC", (10,)), ("ROC", (10,))),
    ("momentum", "Momentum", (10,), "x", 1, None, ("MOM", (10,))),
    ("momentum", "Stochastic", (5, 3, 3), "hlc", 2, ("Stoch", (5, 3)), ("STOCH", (5, 3, 0, 3, 0))),
    ("momentum", "WilliamsR", (14,), "hlc", 1, ("Williams", (14,)), ("WILLR", (14,))),
    ("momentum", "CCI", (14,), "hlc", 1, ("CCI", (14,)), ("CCI", (14,))),
    ("volatility", "StdDev", (20,), "x", 1, ("StdDev", (20,)), ("STDDEV", (20, 1))),
    ("volatility", "BollingerBands", (20, 2.0), "x", 3, ("BB", (20, 2.0)), ("BBANDS", (20, 2.0, 2.0, 0))),
    ("volatility", "TrueRange", (), "hlc", 1, ("ATR", (1,)), ("TRANGE", ())),
    ("volatility", "ATR", (14,), "hlc", 1, ("ATR", (14,)), ("ATR", (14,))),
    ("volatility", "DonchianChannel", (20,), "hl", 3, ("DonchianChannels", (20,)),
     (lambda ta: lambda h, low, p: (ta.MAX(h, p), ta.MIN(low, p)), (20,))),
    ("volatility", "KeltnerChannel", (20, 10, 2.0), "hlc", 3, ("KeltnerChannels", (20, 10, 2.0, 2.0)),
     (lambda ta: lambda h, low, c, p, q, k: (ta.EMA(c, p), ta.ATR(h, low, c, q)), (20, 10, 2.0))),
    ("trend", "ADX", (14,), "hlc", 3, ("ADX", (14, 14)),
     (lambda ta: lambda h, low, c, p: (ta.ADX(h, low, c, p), ta.PLUS_DI(h, low, c, p), ta.MINUS_DI(h, low, c, p)),
      (14,))),
    ("trend", "ParabolicSAR", (0.02, 0.2), "hl", 1, ("ParabolicSAR", (0.02, 0.02, 0.2)), ("SAR", (0.02, 0.2))),
    ("trend", "Aroon", (14,), "hl", 2, ("Aroon", (14,)), ("AROON", (14,))),
    ("trend", "LinRegSlope", (14,), "x", 1, None, ("LINEARREG_SLOPE", (14,))),
    ("trend", "Supertrend", (10, 3.0), "hlc", 2, ("SuperTrend", (10, 3)), None),
    ("volume", "OBV", (), "cv", 1, ("OBV", ()), ("OBV", ())),
    ("volume", "MFI", (14,), "hlcv", 1, None, ("MFI", (14,))),
    ("volume", "VWAP", (), "hlcvs", 1, ("VWAP", ()), None),
]
# What a row takes: the bar fields, and the loop's names for them.
TAKES = {"x": (("close",), "x"), "hlc": (("high", "low", "close"), "h, l, c"), "hl": (("high", "low"), "h, l"),
         "cv": (("close", "volume"), "c, v"), "hlcv": (("high", "low", "close", "volume"), "h, l, c, v"),
         "hlcvs": (("high", "low", "close", "volume", "session"), "h, l, c, v, s")}
BULK_VALUES = 100_000


def library_label(cls_name, args):
    return f"{cls_name}({', '.join(map(repr, args))})"


def library_cases(add, xs, skipped):
    """Per update from Python against the floor of the same floats and
    against talipp; the bulk form against TA-Lib's batch function."""
    floor = load_floor(skipped)
    fields = {"high": [c + 0.0005 for c in xs], "low": [c - 0.0005 for c in xs], "close": xs,
              "volume": [float(1000 + 37 * (i % 11)) for i in range(len(xs))],
              "session": [float(i // 24) for i in range(len(xs))]}
    talipp = optional("talipp.indicators")
    talib = optional("talib")
    ohlcv = None
    if talipp:
        from talipp.ohlcv import OHLCV
        ohlcv = [OHLCV(c, h, low, c, v) for h, low, c, v in
                 zip(fields["high"], fields["low"], xs, fields["volume"])]
    import numpy as np
    columns = {name: np.array(values[:BULK_VALUES], dtype=np.float64) for name, values in fields.items()}
    talipp_rows = max(1000, len(xs) // 20)
    floors = set()
    for family, cls_name, args, takes, outputs, peer, batch in LIBRARY:
        module = optional(f"indicator.indicators.{family}")
        if module is None:
            skipped.append(f"indicator.indicators.{family} is not built: its rows are left out")
            continue
        cls = getattr(module, cls_name)
        label = library_label(cls_name, args)
        names, targets = TAKES[takes]
        one = len(names) == 1
        data = xs if one else list(zip(*(fields[n] for n in names)))
        call = f"fn({targets})"
        floor_row = None
        if floor:
            floor_name = f"floor{len(names)}" + (f"_{outputs}" if outputs > 1 else "")
            floor_row = f"{floor_name}({targets})"
            if floor_row not in floors:
                floors.add(floor_row)
                add(floor_row, targets, call, data, lambda f=getattr(floor, floor_name): f,
                    note=f"floor: {len(names)} float(s) in, {outputs} out")

        def setup(cls=cls, args=args, warm=data[:200], one=one):
            ind = cls(*args)
            for row in warm:
                ind.to_next(row) if one else ind.to_next(*row)
            ind.line = []  # the calls of the round fill it from empty
            return ind.to_next

        ours = f"{label}.to_next({targets})"
        add(ours, targets, call, data, setup, vs=floor_row, note=f"indicator.indicators.{family}")
        peer_inputs = xs if one else ohlcv
        if talipp and peer:
            name, peer_args = peer

            def peer_setup(name=name, peer_args=peer_args, warm=peer_inputs[:200]):
                ind = getattr(talipp, name)(*peer_args)
                for v in warm:
                    ind.add(v)
                return ind.add
            add(f"talipp {name}{peer_args}.add", "v", "fn(v)", peer_inputs[:talipp_rows], peer_setup,
                vs=ours, note=version_of("talipp"))
        bulk_targets = targets + "," if one else targets
        bulk_rows = [tuple(columns[n] for n in names)] * 20
        bulk = f"{label}.bulk({BULK_VALUES:,} values)"
        if talib and batch:
            name, batch_args = batch
            shown = name if isinstance(name, str) else "functions"
            batch_fn = getattr(talib, name) if isinstance(name, str) else name(talib)
            talib_row = f"TA-Lib {shown} for {cls_name}({BULK_VALUES:,} values)"
            add(talib_row, bulk_targets, f"fn({targets}, *k)", bulk_rows, lambda fn=batch_fn: fn, k=batch_args,
                note=version_of("TA-Lib"))
        else:
            talib_row = None
        add(bulk, bulk_targets, f"fn({targets}, *k)", bulk_rows, lambda cls=cls: cls.bulk, k=args,
            vs=talib_row, note="one call a round's row")


def library_aims():
    aims = []
    for family, cls_name, args, takes, outputs, peer, batch in LIBRARY:
        label = library_label(cls_name, args)
        ours = f"{label}.to_next({TAKES[takes][1]})"
        aims.append((f"{label}.to_next <= 1.3x its floor", ours, "ratio", 1.3))
        if peer:
            aims.append((f"{label}.to_next >= 20x faster than talipp",
                         (f"talipp {peer[0]}{peer[1]}.add", ours), "faster", 20.0))
        if batch:
            aims.append((f"{label}.bulk <= 2x TA-Lib's batch", f"{label}.bulk({BULK_VALUES:,} values)", "ratio", 2.0))
    return aims


def version_of(dist):
    from importlib import metadata
    try:
        return f"{dist} {metadata.version(dist)}"
    except metadata.PackageNotFoundError:
        return dist


# ---------------------------------------------------------------- running


def run_cases(cases, rounds):
    """Times every case once per round; the first round is a warm-up."""
    empties = {}
    for case in cases:
        key = (case.targets, len(case.data))
        if key not in empties:
            empties[key] = Case(f"empty loop ({case.targets})", case.targets, None, case.data, lambda: None)
    timed = list(empties.values()) + cases
    for r in range(rounds + 1):
        for case in timed:
            fn = case.setup()
            gc.collect()
            ns = case.loop(fn, case.data, clock, case.k)
            if r:
                case.samples.append(ns / len(case.data))
            del fn
    results = {}
    for case in cases:
        empty = empties[(case.targets, len(case.data))]
        ns = statistics.median(case.samples)
        loop_ns = statistics.median(empty.samples)
        results[case.name] = {
            "operation": case.name,
            "ns": ns,
            "net_ns": ns - loop_ns,
            "loop_ns": loop_ns,
            "spread_ns": [min(case.samples), max(case.samples)],
            "calls_per_round": len(case.data),
            "vs": case.vs,
            "note": case.note,
        }
    for row in results.values():
        ref = results.get(row["vs"]) if row["vs"] else None
        row["ratio"] = row["ns"] / ref["ns"] if ref else None
        row["net_ratio"] = row["net_ns"] / ref["net_ns"] if ref and ref["net_ns"] > 0 else None
    return results


# ---------------------------------------------------------------- memory


def memory_check(calls):
    """What `calls` to_next calls leave behind, against what `line` itself needs."""
    out = []
    xs, pairs = make_inputs(10_000, seed=7)
    float_size = sys.getsizeof(0.0)
    ptr = 8 if sys.maxsize > 2**32 else 4
    cases = []
    pg_mod = optional("indicator.indicators.PlainGradient")
    rsi_mod = optional("indicator.indicators.rsi")
    if rsi_mod:
        cases.append(("RSI(14)", lambda: rsi_mod.RSI(14), pairs, True))
    if pg_mod:
        cases.append(("PlainGradient(20)", lambda: pg_mod.PlainGradient(20), xs, False))
    for label, make, data, two in cases:
        rounds = calls // len(data)
        gc.collect()
        tracemalloc.start()
        ind = make()
        fn = ind.to_next
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            if two:
                for o, c in data:
                    fn(o, c)
            else:
                for x in data:
                    fn(x)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        line = ind.line if two else ind.__reduce__()[2][2]
        values = sum(1 for v in line if v is not None)
        slots = (sys.getsizeof(line) - sys.getsizeof([])) // ptr
        needed = slots * ptr + values * float_size
        held = after - before
        out.append({
            "indicator": label,
            "calls": rounds * len(data),
            "held_bytes": held,
            "line_bytes": needed,
            "line_slots": slots,
            "line_floats": values,
            "excess_bytes": held - needed,
            "excess_per_call": (held - needed) / (rounds * len(data)),
        })
        del ind, fn, line
    return out


# ---------------------------------------------------------------- report


AIMS = [
    # (label, row, kind, bound): kind "ratio" is row/vs <= bound; "faster" is that/row >= bound;
    # "net" is the row's net ns < bound.
    ("RSI.to_next <= 1.6x its floor", "RSI.to_next(o, c)", "ratio", 1.6),
    ("PlainGradient.to_next <= 1.5x its floor", "PlainGradient.to_next(x)", "ratio", 1.5),
    ("RSI.to_next >= 4x faster than pure Python", ("pure Python RSI.to_next(o, c)", "RSI.to_next(o, c)"),
     "faster", 4.0),
    ("PlainGradient.to_next >= 4x faster than pure Python",
     ("pure Python PlainGradient.to_next(x)", "PlainGradient.to_next(x)"), "faster", 4.0),
    ("RSI.to_next >= 20x faster than talipp's RSI", ("talipp RSI(14).add(c)", "RSI.to_next(o, c)"),
     "faster", 20.0),
    ("PlainGradient.to_next >= 20x faster than talipp's RSI",
     ("talipp RSI(14).add(c)", "PlainGradient.to_next(x)"), "faster", 20.0),
    ("RSI.to_next < 60 ns net of the loop", "RSI.to_next(o, c)", "net", 60.0),
    ("PlainGradient.to_next < 60 ns net of the loop", "PlainGradient.to_next(x)", "net", 60.0),
    ("on_new_bar_periodically <= 1.5x a bare Trade(...)", "on_new_bar_periodically(ctx, bar, ask, bid)",
     "ratio", 1.5),
    ("a raising RSI.to_next <= 20x a successful one", "RSI.to_next(None, c), raising", "ratio", 20.0),
    ("a raising PlainGradient.to_next <= 20x a successful one", "PlainGradient.to_next(None), raising",
     "ratio", 20.0),
] + library_aims()


def judge_aims(results):
    verdicts = []
    for label, row, kind, bound in AIMS:
        if kind == "faster":
            slow, fast = (results.get(r) for r in row)
            if not slow or not fast:
                verdicts.append({"aim": label, "value": None, "met": None})
                continue
            value = slow["ns"] / fast["ns"]
            met = value >= bound
            shown = f"{value:.1f}x faster"
        else:
            r = results.get(row)
            if not r or (kind == "ratio" and r["ratio"] is None):
                verdicts.append({"aim": label, "value": None, "met": None})
                continue
            value = r["ratio"] if kind == "ratio" else r["net_ns"]
            met = value <= bound if kind == "ratio" else value < bound
            shown = f"{value:.2f}x" if kind == "ratio" else f"{value:.1f} ns net"
        verdicts.append({"aim": label, "value": value, "shown": shown, "met": met})
    return verdicts


def fmt_ns(ns):
    return f"{ns:,.0f}" if ns >= 1000 else f"{ns:.1f}"


def print_table(results):
    rows = [("operation", "ns/call", "net ns", "compared with", "ratio")]
    for r in results.values():
        ratio = f"{r['ratio']:.2f}" if r["ratio"] is not None else ""
        rows.append((r["operation"], fmt_ns(r["ns"]), fmt_ns(r["net_ns"]), r["vs"] or "", ratio))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    for i, row in enumerate(rows):
        cells = [row[0].ljust(widths[0]), row[1].rjust(widths[1]), row[2].rjust(widths[2]),
                 row[3].ljust(widths[3]), row[4].rjust(widths[4])]
        print("  ".join(cells).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for text in f:
                if text.startswith(("model name", "Model")):
                    cpu = text.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "machine": platform.machine(),
        "cpu": cpu,
        "numpy": version_of("numpy"),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9, help="timed rounds after the warm-up (default 9)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the calls per round")
    parser.add_argument("--memory-calls", type=int, default=10**6, help="to_next calls for the memory check")
    parser.add_argument("--json", default=str(HERE / "results.json"), help="where the JSON goes")
    parser.add_argument("--only", action="append", default=[], metavar="TEXT",
                        help="time only the operations whose name contains TEXT (repeatable); "
                             "the rows they are compared with are kept")
    args = parser.parse_args(argv)

    n = max(2000, int(200_000 * args.scale))
    skipped = []
    cases = build_cases(n, skipped)
    if args.only:
        wanted = {c.name for c in cases if any(t in c.name for t in args.only)}
        wanted |= {c.vs for c in cases if c.name in wanted and c.vs}
        cases = [c for c in cases if c.name in wanted]
    info = machine()
    print(f"barcore benchmark: Python {info['python']} on {info['machine']} ({info['cpu']}), {info['numpy']}")
    print(f"{args.rounds} rounds after one warm-up round, median ns per call; net = less an empty loop "
          f"of the same shape; ratio = this row / the compared row")
    for line in skipped:
        print(f"skipped: {line}")
    print()
    started = time.time()
    results = run_cases(cases, args.rounds)
    print_table(results)

    print()
    verdicts = judge_aims(results)
    print("aims:")
    for v in verdicts:
        if v["met"] is None:
            print(f"  n/a      {v['aim']} (a row it needs was not measured)")
        else:
            print(f"  {'met' if v['met'] else 'NOT MET':8} {v['aim']}: {v['shown']}")

    print()
    memory = memory_check(args.memory_calls) if args.memory_calls else []
    print("memory (tracemalloc, after the calls, against one list slot per entry of line "
          "plus one float per non-None entry):")
    for m in memory:
        verdict = "ok" if m["excess_bytes"] <= 64 * 1024 else "MORE THAN line NEEDS"
        print(f"  {m['indicator']}: {m['calls']:,} to_next calls hold {m['held_bytes']:,} bytes; "
              f"line needs {m['line_bytes']:,} ({m['line_slots']:,} slots, {m['line_floats']:,} floats); "
              f"excess {m['excess_bytes']:,} bytes ({m['excess_per_call']:.4f} per call): {verdict}")
        m["ok"] = verdict == "ok"

    report = {
        "when": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "seconds": round(time.time() - started, 1),
        "environment": info,
        "rounds": args.rounds,
        "rows": list(results.values()),
        "aims": verdicts,
        "memory": memory,
        "skipped": skipped,
    }
    Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    print(f"\nwritten to {os.path.relpath(args.json)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
