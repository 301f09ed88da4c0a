"""indicator.indicators.momentum: WilderRSI, MACD, ROC, Momentum, Stochastic,
WilliamsR and CCI against TA-Lib and talipp, streaming against bulk, stored
state, bad arguments."""

import inspect
import math
import pickle

import numpy as np
import pytest

import indicator.indicators.momentum as momentum
from indicator.indicators.momentum import CCI, MACD, ROC, Momentum, Stochastic, WilderRSI, WilliamsR

from conftest import int32_overflow_message, last_entry
from streaming_checks import (SERIES, Case, assert_close, fails, family_tests, peer,
                              same_bits, stream, walk)

SOURCE = "indicator/indicators/momentum"
CLASSES = (WilderRSI, MACD, ROC, Momentum, Stochastic, WilliamsR, CCI)
HLC = ("high", "low", "close")

CASES = [
    Case(WilderRSI, (14,)), Case(WilderRSI, (2,)), Case(WilderRSI, (1,)),
    Case(MACD), Case(MACD, (5, 10, 4, "sma")), Case(MACD, (12, 26, 9, "first")), Case(MACD, (3, 3, 1)),
    Case(ROC, (10,)), Case(ROC, (1,)), Case(Momentum, (10,)), Case(Momentum, (1,)),
    Case(Stochastic, inputs=HLC), Case(Stochastic, (14, 1, 3), inputs=HLC), Case(Stochastic, (9, 4, 1), inputs=HLC),
    Case(WilliamsR, (14,), inputs=HLC), Case(WilliamsR, (1,), inputs=HLC),
    Case(CCI, (14,), inputs=HLC), Case(CCI, (20,), inputs=HLC), Case(CCI, (1,), inputs=HLC),
]

# Oscillators in percent are compared against their scale (a value within
# 1e-12 * 1 of the peer's near 0); MACD and Momentum, differences of prices,
# against the price level (their operands): a relative difference of a
# difference near 0 says nothing of the arithmetic.
FLOOR = {WilderRSI: 1.0, MACD: 1.0, ROC: 1.0, Momentum: 1.0, Stochastic: 1.0, WilliamsR: 1.0, CCI: 1.0}


@pytest.fixture(scope="module", params=sorted(SERIES))
def bars(request):
    return SERIES[request.param]()


def entry(operation, line, cls=WilderRSI):
    return f"indicator.indicators.momentum.{cls.__name__}.{operation}", SOURCE, line


def args_of(case):
    """The case's arguments with the defaults filled in, by name."""
    bound = inspect.signature(case.cls).bind(*case.args, **case.kwargs)
    bound.apply_defaults()
    return bound.arguments


# ---------------------------------------------------------------- values


def talib_of(case):
    talib = peer("talib")
    a = args_of(case)
    if case.cls is WilderRSI:
        return None if a["period"] < 2 else lambda b: talib.RSI(b["close"], a["period"])
    if case.cls is MACD:
        if a["seed"] != "aligned" or a["fast_period"] < 2:
            return None
        return lambda b: talib.MACD(b["close"], a["fast_period"], a["slow_period"], a["signal_period"])
    if case.cls in (ROC, Momentum):
        name = {ROC: "ROC", Momentum: "MOM"}[case.cls]
        return lambda b: getattr(talib, name)(b["close"], a["period"])
    if case.cls is Stochastic:
        return lambda b: talib.STOCH(*(b[f] for f in HLC), a["k_period"], a["k_smoothing"], 0, a["d_period"], 0)
    if case.cls in (WilliamsR, CCI):
        name = {WilliamsR: "WILLR", CCI: "CCI"}[case.cls]
        return None if a["period"] < 2 else lambda b: getattr(talib, name)(*(b[f] for f in HLC), a["period"])
    raise AssertionError(case)


@pytest.mark.parametrize("case", CASES, ids=str)
def test_equals_talib(case, bars):
    reference = talib_of(case)
    if reference is None:
        pytest.skip("TA-Lib has no such variant")
    theirs = reference(bars)
    theirs = theirs if isinstance(theirs, tuple) else (theirs,)
    for ours, t in zip(case.bulk(bars), theirs, strict=True):
        assert_close(ours, t, floor=FLOOR[case.cls])


def still_windows(bars, period):
    """Bars whose window of `period` bars has no range (highest high = lowest low)."""
    h = np.lib.stride_tricks.sliding_window_view(bars["high"], period).max(axis=1)
    low = np.lib.stride_tricks.sliding_window_view(bars["low"], period).min(axis=1)
    return np.concatenate([np.zeros(period - 1, bool), h == low])


def talipp_of(case, bars):
    """talipp's outputs as arrays, and from which index on they are compared
    (None: talipp has no such variant)."""
    ti = peer("talipp.indicators")
    from talipp.ohlcv import OHLCVFactory

    a = args_of(case)
    close = bars["close"].tolist()
    n = len(close)

    def arrays(values, fields):
        out = [np.full(n, math.nan) for _ in fields]
        for i, v in enumerate(values):
            for o, f in zip(out, fields):
                x = v if f is None else (None if v is None else getattr(v, f))
                o[i] = math.nan if x is None else float(x)
        return out

    if case.cls is WilderRSI:
        # talipp seeds by the mean of period - 1 moves: compared once that seed
        # has faded below 1e-13 ((period - 1) / period a step).
        p = a["period"]
        if p < 2:
            return None
        fade = math.ceil(math.log(1e-13) / math.log((p - 1) / p))
        return arrays(ti.RSI(p, input_values=close), [None]), p + fade
    if case.cls is MACD:
        if a["seed"] != "sma":
            return None
        values = ti.MACD(a["fast_period"], a["slow_period"], a["signal_period"], input_values=close)
        out = arrays(values, ["macd", "signal", "histogram"])
        out[0][np.isnan(out[1])] = math.nan  # talipp gives MACD before its signal; this class does not
        return out, 0
    if case.cls is ROC:
        return arrays(ti.ROC(a["period"], input_values=close), [None]), 0
    if case.cls is Momentum:
        return None
    ohlcv = OHLCVFactory.from_dict({f: bars[f].tolist() for f in ("open", "high", "low", "close", "volume")})
    # Where the window has no range talipp takes %K = 100, keeps the last %R and
    # divides by zero in CCI; TA-Lib and these classes give 0: compared up to
    # the first such window.
    period = a.get("period", a.get("k_period"))
    still = still_windows(bars, period)
    end = int(np.flatnonzero(still)[0]) if still.any() else n
    ohlcv = ohlcv[:end]
    if case.cls is Stochastic:
        if a["k_smoothing"] != 1:
            return None
        out = arrays(list(ti.Stoch(a["k_period"], a["d_period"], input_values=ohlcv)) + [None] * (n - end), ["k", "d"])
        out[0][np.isnan(out[1])] = math.nan
        return out, 0, end
    cls = {WilliamsR: ti.Williams, CCI: ti.CCI}[case.cls]
    if period == 1:
        return None  # a window of one bar: no range as soon as a bar has none
    return arrays(list(cls(period, input_values=ohlcv)) + [None] * (n - end), [None]), 0, end


@pytest.mark.parametrize("case", CASES, ids=str)
def test_equals_talipp(case, bars):
    reference = talipp_of(case, bars)
    if reference is None:
        pytest.skip("talipp has no such variant")
    theirs, start, *stop = reference
    end = stop[0] if stop else len(bars["close"])
    assert end > 100
    # talipp's CCI takes its mean from a running sum that drifts: on the EURUSD
    # bars 2000-2400 it is up to 7e-10 off the exact value (this class and
    # TA-Lib 2e-11, the rounding of the typical prices), so it is held to 1e-8.
    rel = 1e-8 if case.cls is CCI else 1e-12
    for ours, t in zip(case.bulk(bars), theirs, strict=True):
        assert_close(ours[start:end], t[start:end], rel=rel, floor=FLOOR[case.cls])


def test_worked_values():
    # RSI(2) on 1, 2, 1, 1: moves +1, -1, 0. gain, loss = 0.5, 0.5 -> 50;
    # then gain = (0.5 + 0) / 2, loss = (0.5 + 0) / 2 -> 50.
    assert stream(WilderRSI(2), [np.array([1.0, 2.0, 1.0, 1.0, 3.0])]) == [None, None, 50.0, 50.0, 100 * (1.125 / 1.25)]
    # MACD(2, 3, 2): both averages from the third value; fast over values 2..3.
    got = stream(MACD(2, 3, 2), [np.array([1.0, 4.0, 7.0, 1.0])])
    fast = (4.0 + 7.0) / 2
    slow = (1.0 + 4.0 + 7.0) / 3
    m1 = fast - slow
    fast, slow = (1.0 - fast) * (2 / 3) + fast, (1.0 - slow) * 0.5 + slow
    m2 = fast - slow
    sig = (m1 + m2) / 2
    assert got == [None, None, None, (m2, sig, m2 - sig)]
    assert stream(ROC(2), [np.array([2.0, 0.0, 3.0, 6.0])]) == [None, None, 50.0, 0.0]  # 0 ago gives 0
    assert stream(Momentum(2), [np.array([2.0, 0.0, 3.0, 6.0])]) == [None, None, 1.0, 6.0]
    h, low, c = np.array([3.0, 4.0, 5.0]), np.array([1.0, 2.0, 3.0]), np.array([2.0, 3.0, 5.0])
    k1, k2 = (3.0 - 1.0) / ((4.0 - 1.0) / 100), (5.0 - 2.0) / ((5.0 - 2.0) / 100)
    assert stream(Stochastic(2, 1, 1), [h, low, c]) == [None, (k1, k1), (k2, k2)]
    assert stream(WilliamsR(2), [h, low, c]) == [None, (4.0 - 3.0) / ((4.0 - 1.0) / -100), -0.0]
    # CCI(2): tp 2, 3, then 13/3; the mean deviation is half the spread.
    assert stream(CCI(2), [h, low, c])[:2] == [None, (3.0 - 2.5) / (0.015 * 0.5)]


def test_no_movement():
    """A stretch without movement: RSI 0 (no gain, no loss), ROC and momentum 0,
    Stochastic, Williams %R and CCI 0 over a window without range."""
    flat = np.full(60, 1.5)
    for cls in (WilderRSI, ROC, Momentum):
        out = cls.bulk(flat, 5)
        assert (out[5:] == 0).all(), cls
    m = MACD.bulk(flat, 3, 6, 3)
    assert all((x[7:] == 0).all() for x in m)
    for cls, args in ((Stochastic, (5, 3, 3)), (WilliamsR, (5,)), (CCI, (5,))):
        out = cls.bulk(flat, flat, flat, *args)
        for x in out if isinstance(out, tuple) else (out,):
            assert (x[cls(*args).warmup:] == 0).all(), cls


def test_rsi_bounds_on_one_way_moves():
    assert (WilderRSI.bulk(np.arange(50.0), 14)[14:] == 100).all()
    assert (WilderRSI.bulk(-np.arange(50.0), 14)[14:] == 0).all()


# ---------------------------------------------------------------- streaming, bulk, stored state



PINNED = {
    "WilderRSI(14)": "24f907f6f05ae6a7",
    "MACD()": "4718dbb4eb09d136",
    "MACD(12, 26, 9, 'first')": "a93a317142737034",
    "ROC(10)": "35edc245f50f9f64",
    "Momentum(10)": "41f358f6f7bbf422",
    "Stochastic()": "d7cc4fe5fb2ef0a5",
    "WilliamsR(14)": "e3e213094f2e2512",
    "CCI(14)": "faf29253ca607ce1",
}


# The pickles after the first 200 bars of walk(), by digest: the armhf suite
# must store the same bytes.
test_stream_equals_bulk, test_store_and_restore, test_stored_bytes = family_tests(CASES, PINNED)


def test_warmups():
    assert [WilderRSI(14).warmup, MACD().warmup, MACD(seed="first").warmup, ROC(10).warmup, Momentum(3).warmup,
            Stochastic().warmup, Stochastic(14, 1, 3).warmup, WilliamsR(14).warmup, CCI(20).warmup] == [
        14, 33, 0, 10, 3, 8, 15, 13, 19]


def test_state_refused():
    m = MACD(3, 6, 2)
    stream(m, [np.arange(4.0)])
    line, state = m.__reduce__()[2]
    good = m.__reduce__()
    # skipped beyond slow - fast; a seed that is not one of three; cut short.
    skipped_at = len(state) - 4
    for bad in (state[:skipped_at] + b"\x04\x00\x00\x00", state[:12] + b"\x03\x00\x00\x00" + state[16:], state[:-3]):
        fails(ValueError, "invalid MACD state", entry("__setstate__", 17, MACD), m.__setstate__, (line, bad))
    assert m.__reduce__() == good
    c = CCI(3)
    stream(c, [np.ones(2)] * 3)
    line, state = c.__reduce__()[2]
    # next slot 1 with only one of three typical prices taken is consistent; 2 is not.
    fails(ValueError, "invalid CCI state", entry("__setstate__", 17, CCI), c.__setstate__,
          ([], state[:-8] + b"\x02\x00\x00\x00\x01\x00\x00\x00"))


def test_checksums():
    sums = {cls: cls.__new__(cls).__reduce__()[1][1] for cls in CLASSES}
    assert len(set(sums.values())) == len(CLASSES)
    for cls, checksum in sums.items():
        other = sums[CCI if cls is not CCI else ROC]
        unpickle = getattr(momentum, f"__pyx_unpickle_{cls.__name__}")
        fails(pickle.PickleError, f"Incompatible checksums (0x{other:x} vs (0x{checksum:07x}) = (line, state))",
              (f"indicator.indicators.momentum.__pyx_unpickle_{cls.__name__}", SOURCE, 6), unpickle, cls, other, None)


# ---------------------------------------------------------------- bad arguments


def period_range(value, name="period", func="__init__"):
    return f"{func}() argument '{name}' must be between 1 and 1048576, got {value}"


# (class, call, args, kwargs, error, message or None, traceback line)
BAD = [
    (WilderRSI, "init", (0,), {}, ValueError, period_range(0), 2),
    (ROC, "init", (-1,), {}, ValueError, period_range(-1), 2),
    (CCI, "init", (2**20 + 1,), {}, ValueError, period_range(2**20 + 1), 2),
    (Momentum, "init", (2**40,), {}, OverflowError, int32_overflow_message(2**40), 2),
    (WilliamsR, "init", ("14",), {}, TypeError, "an integer is required", 2),
    (MACD, "init", (30, 26), {}, ValueError, "__init__() argument 'fast_period' must not exceed slow_period (26), got 30", 3),
    (MACD, "init", (12, 26, 0), {}, ValueError, period_range(0, "signal_period"), 2),
    (MACD, "init", (), {"seed": "talib"}, ValueError,
     "__init__() argument 'seed' must be 'aligned', 'sma' or 'first', got 'talib'", 2),
    (MACD, "init", (1, 2, 3, "sma", 5), {}, TypeError, "__init__() takes at most 4 positional arguments (5 given)", 1),
    (Stochastic, "init", (5, 0), {}, ValueError, period_range(0, "k_smoothing"), 2),
    (Stochastic, "init", (), {"k": 5}, TypeError, "__init__() got an unexpected keyword argument 'k'", 1),
    (WilderRSI, "to_next", (math.nan,), {}, ValueError, "to_next() argument 'value' must be finite, got nan", 2),
    (MACD, "to_next", (-math.inf,), {}, ValueError, "to_next() argument 'value' must be finite, got -inf", 2),
    (Stochastic, "to_next", (1.0, math.nan, 1.0), {}, ValueError, "to_next() argument 'low' must be finite, got nan", 2),
    (CCI, "to_next", (1.0, 1.0, math.inf), {}, ValueError, "to_next() argument 'close' must be finite, got inf", 2),
    (CCI, "to_next", (1.0, 1.0), {}, TypeError, "to_next() takes exactly 3 positional arguments (2 given)", 1),
    (WilliamsR, "to_next", (1.0, 1.0, 1.0), {"high": 1.0}, TypeError,
     "to_next() got multiple values for keyword argument 'high'", 1),
    (WilliamsR, "to_next", (None, 1.0, 1.0), {}, TypeError, "must be real number, not NoneType", 2),
    (ROC, "to_next", ("1",), {}, TypeError, "must be real number, not str", 2),
    (CCI, "bulk", ([1.0, 2.0], [1.0], [1.0, 2.0]), {}, ValueError, "bulk() argument 'low' has 1 values, 'high' has 2", 4),
    (Stochastic, "bulk", ([1.0], [1.0], [math.inf]), {}, ValueError,
     "bulk() argument 'close' must be finite, got inf at index 0", 7),
    (MACD, "bulk", ([1.0], 26, 12), {}, ValueError, "bulk() argument 'fast_period' must not exceed slow_period (12), got 26", 6),
    (WilliamsR, "bulk", ([1.0], [1.0]), {}, TypeError, "bulk() takes at least 3 positional arguments (2 given)", 1),
    (ROC, "bulk", (np.ones((2, 2)), 3), {}, ValueError, None, 3),
]


@pytest.mark.parametrize("cls, call, args, kwargs, error, message, line", BAD,
                         ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_bad_arguments(cls, call, args, kwargs, error, message, line):
    ind = cls()
    columns = [np.linspace(1.0, 2.0, 40)] * (3 if cls in (Stochastic, WilliamsR, CCI) else 1)
    stream(ind, columns)
    before = ind.__reduce__()
    operation, target = {"init": ("__init__", ind.__init__), "to_next": ("to_next", ind.to_next),
                         "bulk": ("bulk", cls.bulk)}[call]
    with pytest.raises(error) as info:
        target(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert last_entry(info.value) == entry(operation, line, cls)
    assert ind.__reduce__()[2][1] == before[2][1] and ind.line == before[2][0]


def test_keywords_and_outputs():
    s = Stochastic(k_period=3, k_smoothing=1, d_period=2)
    assert (s.k_period, s.k_smoothing, s.d_period) == (3, 1, 2)
    for _ in range(4):
        value = s.to_next(close=1.0, low=0.5, high=2.0)
    assert type(value) is tuple and len(value) == 2 and s.line[-1] is value
    k, d = Stochastic.bulk(high=[2.0] * 4, low=[0.5] * 4, close=[1.0] * 4, k_period=3, k_smoothing=1, d_period=2)
    assert same_bits(k, [math.nan, math.nan, math.nan, value[0]])
    assert MACD(seed="sma").seed == "sma" and len(MACD.bulk(np.ones(3))) == 3


# ---------------------------------------------------------------- hostile use


class MyCCI(CCI):
    pass


def test_subclass_and_blank():
    m = MyCCI(4)
    m.note = [1]
    cols = [walk()[f][:30] for f in HLC]
    stream(m, cols)
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is MyCCI and back.note == [1]
    assert back.to_next(1.0, 1.0, 1.0) == m.to_next(1.0, 1.0, 1.0)
    blank = Stochastic.__new__(Stochastic)
    fails(RuntimeError, "Stochastic.__init__() was not called", entry("to_next", 3, Stochastic), blank.to_next,
          1.0, 1.0, 1.0)
    assert blank.k_period is None and pickle.loads(pickle.dumps(blank)).warmup is None


def test_reentrant_conversion():
    """An input whose conversion restarts the indicator with a shorter window:
    the inputs are all converted first, so the step runs on the new window."""
    w = WilliamsR(50)

    class Shrink:
        def __float__(self):
            w.__init__(1)
            return 1.0

    stream(w, [np.ones(10)] * 3)
    assert w.to_next(3.0, Shrink(), 2.0) == -50.0 and w.line == [-50.0]
