"""indicator.indicators.averages: SMA, EMA, WMA, DEMA, TEMA and KAMA against
TA-Lib and talipp, streaming against bulk, stored state, bad arguments."""

import copy
import gc
import math
import os
import pickle
import weakref

import numpy as np
import pytest

import indicator.indicators.averages as averages
from indicator.indicators.averages import DEMA, EMA, KAMA, SMA, TEMA, WMA

from conftest import int32_overflow_message, last_entry, run_python
from streaming_checks import (SERIES, Case, assert_close, fails, family_tests, peer,
                              same_bits, stream, talipp_values, walk)

SOURCE = "indicator/indicators/averages"
CLASSES = (SMA, EMA, WMA, DEMA, TEMA, KAMA)

CASES = [
    Case(SMA, (30,)), Case(SMA, (1,)), Case(SMA, (7,)),
    Case(EMA, (30,)), Case(EMA, (1,)), Case(EMA, (10, "first")),
    Case(WMA, (20,)), Case(WMA, (1,)), Case(WMA, (2,)),
    Case(DEMA, (15,)), Case(DEMA, (15,), {"seed": "first"}),
    Case(TEMA, (10,)), Case(TEMA, (5, "first")),
    Case(KAMA, (10,)), Case(KAMA, (30, 2, 30)), Case(KAMA, (5, 3, 20)), Case(KAMA, (1,)),
]


@pytest.fixture(scope="module", params=sorted(SERIES))
def bars(request):
    return SERIES[request.param]()


def entry(operation, line, cls=SMA):
    return f"indicator.indicators.averages.{cls.__name__}.{operation}", SOURCE, line


# ---------------------------------------------------------------- values


def sma_seeded(case):
    """The EMA chains' seed is the peers' own (or the class has none)."""
    return case.cls is KAMA or (case.args[1:] or (case.kwargs.get("seed", "sma"),))[0] == "sma"


def talib_of(case):
    talib = peer("talib")
    period = case.args[0]
    if not sma_seeded(case):
        return None
    if case.cls is KAMA:
        fast, slow = (case.args + (2, 30))[1:3]
        if (fast, slow) != (2, 30) or period == 1:
            return None  # TA-Lib's KAMA has fixed fast and slow periods
        return lambda close: talib.KAMA(close, period)
    if case.cls in (EMA, DEMA, TEMA) and period == 1:
        return None  # TA-Lib takes periods from 2 on
    return lambda close: getattr(talib, case.cls.__name__)(close, period)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_equals_talib(case, bars):
    reference = talib_of(case)
    if reference is None:
        pytest.skip("TA-Lib has no such variant")
    (ours,) = case.bulk(bars)
    assert_close(ours, reference(bars["close"]))


def talipp_of(case):
    ti = peer("talipp.indicators")
    if not sma_seeded(case):
        return None
    if case.cls is KAMA:
        period, fast, slow = (case.args + (2, 30))[:3]
        if period == 1:
            return None  # its KAMA starts a value later there
        return lambda close: talipp_values(ti.KAMA, period, fast, slow, inputs=close)
    return lambda close: talipp_values(getattr(ti, case.cls.__name__), case.args[0], inputs=close)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_equals_talipp(case, bars):
    reference = talipp_of(case)
    if reference is None:
        pytest.skip("talipp has no such variant")
    (ours,) = case.bulk(bars)
    theirs = np.array([math.nan if v is None else float(v) for v in reference(bars["close"].tolist())])
    if case.cls is KAMA:
        # Over a window with no movement talipp takes an efficiency ratio of
        # 0 and TA-Lib (and this KAMA) 1: compared up to the first such window.
        period = case.args[0]
        still = np.convolve(np.abs(np.diff(bars["close"])), np.ones(period), "valid") == 0
        if still.any():
            end = int(np.flatnonzero(still)[0]) + period
            ours, theirs = ours[:end], theirs[:end]
    assert_close(ours, theirs)


def first_seeded(close, period, depth):
    """EMA chains seeded by the first value, step by step in Python."""
    k = 2.0 / (period + 1.0)
    levels = []
    x = list(close)
    for _ in range(depth):
        v, out = None, []
        for value in x:
            v = value if v is None else (value - v) * k + v
            out.append(v)
        levels.append(out)
        x = out
    return [np.array(level) for level in levels]


@pytest.mark.parametrize("cls, depth", [(EMA, 1), (DEMA, 2), (TEMA, 3)])
def test_first_value_seed(cls, depth, bars):
    close = bars["close"]
    e = first_seeded(close.tolist(), 9, depth)
    expected = {1: lambda: e[0], 2: lambda: (2.0 * e[0]) - e[1], 3: lambda: e[2] + ((3.0 * e[0]) - (3.0 * e[1]))}[depth]()
    ours = cls.bulk(close, 9, seed="first")
    assert same_bits(ours, expected)
    assert cls(9, "first").warmup == 0


def test_worked_values():
    assert stream(SMA(3), [np.array([1.0, 2.0, 4.0, 8.0])]) == [None, None, 7 / 3, 14 / 3]
    # EMA(3): k = 0.5; seeded by the mean of the first three.
    assert stream(EMA(3), [np.array([1.0, 2.0, 6.0, 9.0, 1.0])]) == [None, None, 3.0, 6.0, 3.5]
    # WMA(3): (1 * x[t-2] + 2 * x[t-1] + 3 * x[t]) / 6.
    assert stream(WMA(3), [np.array([6.0, 0.0, 12.0, 6.0])]) == [None, None, 7.0, 7.0]
    # KAMA(2) on a straight rise: er = 1, sc = (2/3)^2; starts from the value before.
    k = KAMA(2)
    sc = ((1.0 * (2 / 3 - 2 / 31)) + 2 / 31) ** 2
    assert stream(k, [np.array([1.0, 2.0, 3.0])]) == [None, None, ((3.0 - 2.0) * sc) + 2.0]


def test_constant_stretches():
    """No movement: every average is the constant; KAMA's efficiency ratio
    over no moves counts as 1 (it follows at its fastest)."""
    flat = np.full(200, 1.25)
    for cls in CLASSES:
        out = cls.bulk(flat, 10)
        assert (out[cls(10).warmup:] == 1.25).all(), cls
    steps = np.concatenate([np.full(20, 1.0), np.full(20, 2.0)])
    k = KAMA.bulk(steps, 5)
    sc = ((1.0 * (2 / 3 - 2 / 31)) + 2 / 31) ** 2
    assert k[19] == 1.0 and k[20] == ((2.0 - 1.0) * sc) + 1.0


# ---------------------------------------------------------------- streaming, bulk, stored state



# Digests of the pickles after the first 200 bars of walk(): the armhf suite
# must store the same bytes.
PINNED = {
    "SMA(30)": "f44eeb45945f9167",
    "EMA(10, 'first')": "7910d8b188b12a3a",
    "WMA(20)": "4d11ddf6f0bddc52",
    "DEMA(15)": "5a3b0e56b1a6ed2a",
    "TEMA(10)": "4c2963e0e2fe235d",
    "KAMA(10)": "dfa92b92a8062114",
}


test_stream_equals_bulk, test_store_and_restore, test_stored_bytes = family_tests(CASES, PINNED)


def test_state_layout():
    s = SMA(3)
    stream(s, [np.array([1.0, 2.0])])
    function, (cls, checksum, none), (line, state) = s.__reduce__()
    assert function is averages.__pyx_unpickle_SMA and cls is SMA and none is None
    assert line is s.line and type(state) is bytes
    # period; then the window: head, count, three values; then the sum (hi, lo).
    assert state == np.array([3, 2, 2], "<i4").tobytes() + np.array([1.0, 2.0, 0.0, 3.0, 0.0], "<f8").tobytes()
    blank = SMA.__new__(SMA)
    assert blank.__reduce__() == (averages.__pyx_unpickle_SMA, (SMA, checksum, (None, b"")))
    assert blank.warmup is None and blank.period is None and blank.line is None


def test_checksums_differ_and_are_checked():
    sums = {cls: cls(3).__reduce__()[1][1] for cls in CLASSES}
    assert len(set(sums.values())) == len(CLASSES)
    for cls, checksum in sums.items():
        unpickle = getattr(averages, f"__pyx_unpickle_{cls.__name__}")
        other = sums[SMA if cls is not SMA else EMA]
        fails(pickle.PickleError, f"Incompatible checksums (0x{other:x} vs (0x{checksum:07x}) = (line, state))",
              (f"indicator.indicators.averages.__pyx_unpickle_{cls.__name__}", SOURCE, 6), unpickle, cls, other, None)


def test_copies():
    s = EMA(4)
    stream(s, [np.arange(10.0)])
    shallow, deep = copy.copy(s), copy.deepcopy(s)
    assert shallow.line is s.line and deep.line == s.line and deep.line is not s.line
    assert s.to_next(3.0) == shallow.to_next(3.0) == deep.to_next(3.0)
    assert len(s.line) == 12 and len(deep.line) == 11


# ---------------------------------------------------------------- bad arguments

TOO_BIG = 2**20 + 1


def period_range(value, func="__init__", name="period", lo=1):
    return f"{func}() argument '{name}' must be between {lo} and 1048576, got {value}"


class Floaty:
    def __float__(self):
        return 2.5


# (class, call, args, kwargs, error, message, traceback line or None)
BAD = [
    (SMA, "init", (0,), {}, ValueError, period_range(0), 2),
    (SMA, "init", (-5,), {}, ValueError, period_range(-5), 2),
    (WMA, "init", (TOO_BIG,), {}, ValueError, period_range(TOO_BIG), 2),
    (SMA, "init", (2**31,), {}, OverflowError, int32_overflow_message(2**31), 2),
    (SMA, "init", (2**70,), {}, OverflowError, int32_overflow_message(2**70), 2),
    (SMA, "init", ("3",), {}, TypeError, "an integer is required", 2),
    (SMA, "init", (None,), {}, TypeError, "an integer is required", 2),
    (SMA, "init", (3, 4), {}, TypeError, "__init__() takes at most 1 positional argument (2 given)", 1),
    (SMA, "init", (), {"length": 3}, TypeError, "__init__() got an unexpected keyword argument 'length'", 1),
    (SMA, "init", (3,), {"period": 3}, TypeError, "__init__() got multiple values for keyword argument 'period'", 1),
    (EMA, "init", (3, "pandas"), {}, ValueError, "__init__() argument 'seed' must be 'sma' or 'first', got 'pandas'", 2),
    (EMA, "init", (3, b"sma"), {}, TypeError, "Argument 'seed' has incorrect type (expected str, got bytes)", 2),
    (KAMA, "init", (10, 0), {}, ValueError, period_range(0, name="fast_period"), 2),
    (KAMA, "init", (10, 2, -1), {}, ValueError, period_range(-1, name="slow_period"), 2),
    (SMA, "to_next", (math.nan,), {}, ValueError, "to_next() argument 'value' must be finite, got nan", 2),
    (EMA, "to_next", (math.inf,), {}, ValueError, "to_next() argument 'value' must be finite, got inf", 2),
    (TEMA, "to_next", (-math.inf,), {}, ValueError, "to_next() argument 'value' must be finite, got -inf", 2),
    (SMA, "to_next", (10**400,), {}, OverflowError, "int too large to convert to float", 2),
    (SMA, "to_next", ("1.5",), {}, TypeError, "must be real number, not str", 2),
    (SMA, "to_next", (None,), {}, TypeError, "must be real number, not NoneType", 2),
    (SMA, "to_next", (), {}, TypeError, "to_next() takes exactly 1 positional argument (0 given)", 1),
    (SMA, "to_next", (1.0, 2.0), {}, TypeError, "to_next() takes exactly 1 positional argument (2 given)", 1),
    (SMA, "to_next", (), {"x": 1.0}, TypeError, "to_next() takes exactly 1 positional argument (0 given)", 1),
    (SMA, "bulk", ([1.0, 2.0], 0), {}, ValueError, period_range(0, "bulk"), 2),
    (SMA, "bulk", (), {}, TypeError, "bulk() takes at least 1 positional argument (0 given)", 1),
    (SMA, "bulk", ([1.0, math.nan, 2.0], 2), {}, ValueError,
     "bulk() argument 'value' must be finite, got nan at index 1", 7),
    (SMA, "bulk", ([[1.0, 2.0]], 2), {}, ValueError, None, 3),
    (SMA, "bulk", (["a", "b"], 2), {}, ValueError, None, 3),
    (SMA, "bulk", (np.array([1, 2], dtype=complex), 2), {}, TypeError, None, 3),
]


@pytest.mark.parametrize("cls, call, args, kwargs, error, message, line", BAD,
                         ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_bad_arguments(cls, call, args, kwargs, error, message, line):
    ind = cls(3)
    stream(ind, [np.array([1.0, 2.0, 3.0, 4.0])])
    before = ind.__reduce__()
    operation, target = {"init": ("__init__", ind.__init__), "to_next": ("to_next", ind.to_next),
                         "bulk": ("bulk", cls.bulk)}[call]
    with pytest.raises(error) as info:
        target(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert last_entry(info.value) == entry(operation, line, cls)
    # Nothing changed: a refused call leaves the state as it was.
    assert ind.__reduce__()[2][1] == before[2][1] and ind.line == before[2][0]


def test_conversions_accepted():
    assert SMA(3.9).period == 3 and SMA(period=2).period == 2
    s = SMA(2)
    assert s.to_next(1) is None and s.to_next(Floaty()) == 1.75
    assert s.to_next(value=np.float32(0.5)) == 1.5
    assert EMA(4, seed="first").seed == "first" and KAMA(10).slow_period == 30
    assert same_bits(SMA.bulk(np.arange(5, dtype=np.int64), 2), SMA.bulk(np.arange(5.0), 2))
    assert same_bits(SMA.bulk(value=[1.0, 2.0, 3.0], period=2), [math.nan, 1.5, 2.5])
    assert SMA.bulk(np.array([]), 3).shape == (0,)
    strided = np.arange(20.0)[::2]
    assert same_bits(WMA.bulk(strided, 3), WMA.bulk(strided.copy(), 3))


def test_blank_instance():
    blank = SMA.__new__(SMA)
    fails(RuntimeError, "SMA.__init__() was not called", entry("to_next", 3), blank.to_next, 1.0)
    restored = pickle.loads(pickle.dumps(blank))
    assert type(restored) is SMA and restored.line is None and restored.period is None


def test_reinit_starts_over():
    s = SMA(2)
    stream(s, [np.array([1.0, 2.0, 3.0])])
    old_line = s.line
    s.__init__(3)
    assert s.period == 3 and s.line == [] and s.line is not old_line
    assert stream(s, [np.array([4.0, 5.0, 6.0])]) == [None, None, 5.0]


def test_line_property():
    s = SMA(1)
    mine = [0]
    s.line = mine
    s.to_next(2.0)
    assert s.line is mine and mine == [0, 2.0]
    fails(TypeError, "Expected list, got tuple", entry("line.__set__", 1), setattr, s, "line", ())
    del s.line
    assert s.line is None
    fails(AttributeError, "'NoneType' object has no attribute 'append'", entry("to_next", 5), s.to_next, 3.0)
    with pytest.raises(AttributeError):
        s.period = 4
    with pytest.raises(AttributeError):
        s.anything = 1


# ---------------------------------------------------------------- hostile use


def test_state_from_elsewhere_refused():
    s = WMA(3)
    stream(s, [np.arange(5.0)])
    line, state = s.__reduce__()[2]
    good = s.__reduce__()
    for bad in (state[:-1], state + b"\0", b"\x00\x00\x00\x00" + state[4:],  # period 0
                state[:4] + b"\x07\x00\x00\x00" + state[8:],  # head beyond the window
                b"\xff" * len(state)):
        t = WMA(3)
        stream(t, [np.array([9.0])])
        fails(ValueError, "invalid WMA state", entry("__setstate__", 17, WMA), t.__setstate__, ([], bad))
        assert t.period == 3 and t.to_next(9.0) is None  # unchanged
    fails(TypeError, "Expected bytes, got bytearray", entry("__setstate__", 17, WMA), s.__setstate__,
          (line, bytearray(state)))
    fails(TypeError, "Expected list, got tuple", entry("__setstate__", 17, WMA), s.__setstate__, ((), state))
    # A state of another class of the same shape is refused by its checksum first.
    with pytest.raises(pickle.PickleError):
        averages.__pyx_unpickle_WMA(WMA, SMA(3).__reduce__()[1][1], None)
    assert s.__reduce__() == good


class Mine(KAMA):
    pass


def test_subclass_round_trip():
    m = Mine(5)
    m.tag = "x"
    stream(m, [walk()["close"][:50]])
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is Mine and back.tag == "x" and back.line == m.line
    assert back.to_next(1.0) == m.to_next(1.0)


def test_reentrant_conversion():
    """A value whose conversion starts the indicator over (or restores another
    state) before the update: the update then applies to what is there."""
    s = SMA(2)

    class Sneaky:
        def __float__(self):
            s.__init__(3)
            return 1.0

    stream(s, [np.array([5.0, 6.0])])
    assert s.to_next(Sneaky()) is None and s.period == 3 and s.line == [None]

    class Stealer:
        def __float__(self):
            s.__setstate__((None, b""))
            return 1.0

    fails(RuntimeError, "SMA.__init__() was not called", entry("to_next", 3), s.to_next, Stealer())

    class Growing:
        def __array__(self, dtype=None, copy=None):
            s.__init__(1)
            return np.arange(4.0)

    assert same_bits(SMA.bulk(Growing(), 2), [math.nan, 0.5, 1.5, 2.5])


def test_cycle_collected():
    class Holder(EMA):
        pass

    h = Holder(3)
    h.line = [h]
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


@pytest.mark.skipif(any(tool in os.environ.get("LD_PRELOAD", "") for tool in ("libasan", "vgpreload"))
                    or bool(os.environ.get("BARCORE_SUBPROCESS_PREFIX")),
                    reason="a limit on the address space starves the sanitizers, valgrind and the emulator")
def test_memory_error_in_child():
    """A period whose window cannot be allocated fails with MemoryError and
    leaves the instance as it was."""
    result = run_python("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from indicator.indicators.averages import SMA
        s = SMA(2)
        s.to_next(1.0)
        try:
            for _ in range(200):
                SMA(1 << 20).__init__(1 << 20)
            hold = [SMA(1 << 20) for _ in range(400)]
        except MemoryError:
            print("memory error")
        print(s.period, s.to_next(2.0))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[-2] == "2 1.5"
