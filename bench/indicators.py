"""The indicator library's rows of bench/bench.py: for each indicator, to_next
per update against its floor (bench_floor's function taking and returning
as many floats: the object work of the call and nothing else) and against
talipp's incremental update, and the bulk form per value against TA-Lib's
batch function. One table, LIBRARY; add_cases() turns it into bench cases
and aims() into the aims of the report."""

import random
import sys
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
FLOOR_DIR = HERE.parent / "build" / "bench-floor" / "modules"
ARGS = {1: "x", 2: "a, b", 3: "a, b, c", 4: "a, b, c, d", 5: "a, b, c, d, e"}


@dataclass(frozen=True)
class Row:
    module: str  # the family, under indicator.indicators
    cls: str
    args: tuple  # the constructor's (and bulk's) arguments
    inputs: tuple  # the bar fields to_next takes, in order
    outputs: int  # the values it returns
    talipp: tuple | None = None  # (class, arguments, "bar" for OHLCV records or a field)
    talib: object = None  # talib, arrays -> the batch function's run over the same arrays

    @property
    def label(self):
        shown = ", ".join(repr(a) for a in self.args)
        return f"{self.cls}({shown})"


HLC = ("high", "low", "close")
HL = ("high", "low")
HLCV = ("high", "low", "close", "volume")

LIBRARY = [
    Row("volatility", "StdDev", (20,), ("close",), 1, ("StdDev", (20,), "close"),
        lambda t, b: t.STDDEV(b["close"], 20, 1)),
    Row("volatility", "BollingerBands", (20, 2.0), ("close",), 3, ("BB", (20, 2.0), "close"),
        lambda t, b: t.BBANDS(b["close"], 20, 2.0, 2.0, 0)),
    Row("volatility", "TrueRange", (), HLC, 1, ("ATR", (1,), "bar"), lambda t, b: t.TRANGE(b["high"], b["low"], b["close"])),
    Row("volatility", "ATR", (14,), HLC, 1, ("ATR", (14,), "bar"), lambda t, b: t.ATR(b["high"], b["low"], b["close"], 14)),
    Row("volatility", "DonchianChannel", (20,), HL, 3, ("DonchianChannels", (20,), "bar"),
        lambda t, b: (t.MAX(b["high"], 20), t.MIN(b["low"], 20))),
    Row("volatility", "KeltnerChannel", (20, 10, 2.0), HLC, 3, ("KeltnerChannels", (20, 10, 2.0, 2.0), "bar"),
        lambda t, b: (t.EMA(b["close"], 20), t.ATR(b["high"], b["low"], b["close"], 10))),
    Row("trend", "ADX", (14,), HLC, 3, ("ADX", (14, 14), "bar"),
        lambda t, b: (t.ADX(b["high"], b["low"], b["close"], 14), t.PLUS_DI(b["high"], b["low"], b["close"], 14),
                      t.MINUS_DI(b["high"], b["low"], b["close"], 14))),
    Row("trend", "ParabolicSAR", (0.02, 0.2), HL, 1, ("ParabolicSAR", (0.02, 0.02, 0.2), "bar"),
        lambda t, b: t.SAR(b["high"], b["low"], 0.02, 0.2)),
    Row("trend", "Aroon", (14,), HL, 2, ("Aroon", (14,), "bar"), lambda t, b: t.AROON(b["high"], b["low"], 14)),
    Row("trend", "LinRegSlope", (14,), ("close",), 1, None, lambda t, b: t.LINEARREG_SLOPE(b["close"], 14)),
    Row("trend", "Supertrend", (10, 3.0), HLC, 2, ("SuperTrend", (10, 3), "bar"), None),
    Row("volume", "OBV", (), ("close", "volume"), 1, ("OBV", (), "bar"), lambda t, b: t.OBV(b["close"], b["volume"])),
    Row("volume", "MFI", (14,), HLCV, 1, None, lambda t, b: t.MFI(b["high"], b["low"], b["close"], b["volume"], 14)),
    Row("volume", "VWAP", (), HLCV + ("session",), 1, ("VWAP", (), "bar"), None),
]


def make_bars(n, seed=20240611):
    """n bars of a random walk near 1.1 (open, high, low, close, volume) and
    a session key that changes every 24 bars, as lists of floats."""
    rnd = random.Random(seed)
    price = 1.1
    bars = {k: [] for k in ("open", "high", "low", "close", "volume", "session")}
    for i in range(n):
        o = price
        price = max(0.5, price + rnd.gauss(0.0, 0.002))
        bars["open"].append(o)
        bars["close"].append(price)
        bars["high"].append(max(o, price) + abs(rnd.gauss(0.0, 0.001)))
        bars["low"].append(min(o, price) - abs(rnd.gauss(0.0, 0.001)))
        bars["volume"].append(float(rnd.randint(1, 5000)))
        bars["session"].append(float(i // 24))
    return bars


def floor_module():
    """bench_floor as make bench builds it, or None."""
    if str(FLOOR_DIR) not in sys.path:
        sys.path.insert(0, str(FLOOR_DIR))
    try:
        import bench_floor
    except ImportError:
        return None
    return bench_floor


def names(row):
    """The rows' names: to_next, its floor, talipp's update, bulk, TA-Lib's batch."""
    n = len(row.inputs)
    return {
        "to_next": f"{row.label}.to_next({ARGS[n]})",
        "floor": f"floor in{n}_out{row.outputs}({ARGS[n]})",
        "talipp": f"talipp {row.talipp[0]}{row.talipp[1]}.add(...)" if row.talipp else None,
        "bulk": f"{row.cls}.bulk(...), per value",
        "talib": f"TA-Lib batch for {row.cls}, per value" if row.talib else None,
    }


def add_cases(add, n, skipped, optional, version_of):
    """Adds the library's cases through bench.py's add(); returns the rows
    that could be timed."""
    floor = floor_module()
    if floor is None:
        skipped.append("bench_floor is not built (make bench builds it): the library's floor rows are left out")
    talipp = optional("talipp.indicators")
    record = optional("talipp.ohlcv")
    talib = optional("talib")
    np = optional("numpy")
    bars = make_bars(n)
    warm = 100
    timed = []
    floors_added = set()
    length = 10_000
    arrays = {k: np.array(v[:length]) for k, v in bars.items()} if np else None
    bulk_calls = [None] * max(5, n // 20_000)
    for row in LIBRARY:
        module = optional(f"indicator.indicators.{row.module}")
        if module is None:
            skipped.append(f"indicator.indicators.{row.module} is not built: its rows are left out")
            continue
        cls = getattr(module, row.cls)
        rows = bars[row.inputs[0]] if len(row.inputs) == 1 else list(zip(*(bars[k] for k in row.inputs)))
        targets = ARGS[len(row.inputs)]
        name = names(row)

        def fresh(cls=cls, row=row, rows=rows):
            ind = cls(*row.args)
            for r in rows[:warm]:
                ind.to_next(*r) if type(r) is tuple else ind.to_next(r)
            return ind.to_next

        if floor is not None and name["floor"] not in floors_added:
            fn = getattr(floor, f"in{len(row.inputs)}_out{row.outputs}")
            add(name["floor"], targets, f"fn({targets})", rows, lambda fn=fn: fn,
                note="floor: the same floats in, as many out")
            floors_added.add(name["floor"])
        add(name["to_next"], targets, f"fn({targets})", rows, fresh,
            vs=name["floor"] if floor is not None else None, note=f"{row.module}, after {warm} bars")
        timed.append(row)
        if talipp and record and row.talipp:
            kind = row.talipp[2]
            if kind == "bar":
                values = [record.OHLCV(*(bars[k][i] for k in ("open", "high", "low", "close", "volume")))
                          for i in range(max(1000, n // 20))]
            else:
                values = bars[kind][: max(1000, n // 20)]

            def talipp_setup(row=row, values=values):
                ind = getattr(talipp, row.talipp[0])(*row.talipp[1])
                for v in values[:warm]:
                    ind.add(v)
                return ind.add

            add(name["talipp"], "x", "fn(x)", values, talipp_setup, vs=name["to_next"], note=version_of("talipp"))
        if np is not None:
            cols = [arrays[k] for k in row.inputs]

            def bulk_setup(cls=cls, row=row, cols=cols):
                return lambda _: cls.bulk(*cols, *row.args)

            ta_name = name["talib"] if talib and row.talib else None
            if ta_name:
                def talib_setup(row=row):
                    return lambda _: row.talib(talib, arrays)

                add(ta_name, "_", "fn(_)", bulk_calls, talib_setup, per=length, note=version_of("TA-Lib"))
            add(name["bulk"], "_", "fn(_)", bulk_calls, bulk_setup, vs=ta_name, per=length,
                note=f"{length:,} bars a call")
    if not talipp:
        skipped.append("talipp is not installed: the library's talipp rows are left out")
    if not talib:
        skipped.append("TA-Lib is not installed: the library's batch rows are left out")
    return timed


def aims(rows):
    """(label, row, kind, bound) for the report: to_next at most 1.3x its
    floor, at least 20x faster than talipp, bulk at most 2x TA-Lib's batch."""
    out = []
    for row in rows:
        name = names(row)
        out.append((f"{row.label}.to_next <= 1.3x its floor", name["to_next"], "ratio", 1.3))
        if row.talipp:
            out.append((f"{row.label}.to_next >= 20x faster than talipp", (name["talipp"], name["to_next"]),
                        "faster", 20.0))
        if row.talib:
            out.append((f"{row.cls}.bulk <= 2x TA-Lib's batch", name["bulk"], "ratio", 2.0))
    return out
