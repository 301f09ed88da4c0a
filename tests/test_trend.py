"""indicator.indicators.trend: ADX (+DI, -DI), ParabolicSAR, Aroon,
LinRegSlope and Supertrend, against hand-worked bars, exact arithmetic,
TA-Lib and talipp, streaming against bulk, stored state, bad arguments."""

import math
import pickle
from fractions import Fraction

import numpy as np
import pytest

from indicator.indicators.trend import ADX, Aroon, LinRegSlope, ParabolicSAR, Supertrend

from conftest import int32_overflow_message
from streaming_checks import (SERIES, Case, assert_close, check_refused, check_tampered_states, family_tests, ohlcv,
                              peer, stream, talipp_columns, talipp_values, walk)

SOURCE = "indicator/indicators/trend"
HLC = ("high", "low", "close")
HL = ("high", "low")
NAN, INF = math.nan, math.inf

CASES = [
    Case(ADX, inputs=HLC), Case(ADX, (5,), inputs=HLC), Case(ADX, (1,), inputs=HLC),
    Case(ParabolicSAR, inputs=HL), Case(ParabolicSAR, (0.05, 0.1), inputs=HL),
    Case(ParabolicSAR, (0.3, 0.2), inputs=HL),
    Case(Aroon, inputs=HL), Case(Aroon, (5,), inputs=HL), Case(Aroon, (1,), inputs=HL),
    Case(LinRegSlope), Case(LinRegSlope, (2,)), Case(LinRegSlope, (30,)),
    Case(Supertrend, inputs=HLC), Case(Supertrend, (7, 2.0, "range"), inputs=HLC),
]


@pytest.fixture(scope="module", params=sorted(SERIES))
def bars(request):
    return SERIES[request.param]()


def entry(cls, operation, line):
    return f"indicator.indicators.trend.{cls.__name__}.{operation}", SOURCE, line


def columns(*rows):
    return [np.array(col, dtype=np.float64) for col in zip(*rows)]


# ---------------------------------------------------------------- hand-worked values


def test_aroon_by_hand():
    # Aroon(2): three bars a window, 50 a bar of age; ties go to the newest.
    out = stream(Aroon(2), [np.array([1.0, 3.0, 2.0, 2.0]), np.array([2.0, 1.0, 1.0, 3.0])])
    assert out == [None, None, (50.0, 100.0), (0.0, 50.0)]


def test_slope_by_hand():
    assert stream(LinRegSlope(3), [np.array([1.0, 2.0, 4.0, 8.0, 8.0, 8.0])]) == [None, None, 1.5, 3.0, 2.0, 0.0]


def test_sar_by_hand():
    # Long from the second bar (its high rose more than its low fell); the stop
    # starts at the first low and moves toward the highest high; the fourth
    # bar's low goes through it: short, the stop at the extreme point.
    out = stream(ParabolicSAR(), columns((2.0, 1.0), (3.0, 1.5), (4.0, 2.5), (2.0, 1.0), (1.5, 0.5)))
    second = 1.0 + 0.02 * (3.0 - 1.0)
    assert out[:4] == [None, 1.0, second, 4.0]
    assert out[4] == 4.0  # the next stop, 4 + 0.02 * (1 - 4), is kept above the last two highs
    assert ParabolicSAR().warmup == 1


def test_adx_by_hand():
    # ADX(2): +DM 1, 0.5 / -DM 0, 0; ranges 2, 1.5. After bar 2: totals
    # 0.5 + 1 = 1.5 (+DM) and 1 + 2 = 3... checked against the definition.
    h, lo, c = np.array([2.0, 3.0, 3.5, 3.25]), np.array([1.0, 1.5, 2.0, 1.0]), np.array([1.5, 2.5, 3.0, 1.5])
    out = stream(ADX(2), [h, lo, c])
    plus = minus = tr = 0.0
    dxs = []
    for i in range(1, 4):
        up, down = h[i] - h[i - 1], lo[i - 1] - lo[i]
        pdm = up if up > 0 and up > down else 0.0
        mdm = down if down > 0 and down > up else 0.0
        r = max(h[i] - lo[i], abs(c[i - 1] - h[i]), abs(c[i - 1] - lo[i]))
        if i == 1:
            plus, minus, tr = pdm, mdm, r
            continue
        plus, minus, tr = plus - plus / 2 + pdm, minus - minus / 2 + mdm, tr - tr / 2 + r
        pdi, mdi = 100.0 * (plus / tr), 100.0 * (minus / tr)
        dxs.append((100.0 * (abs(mdi - pdi) / (mdi + pdi)), pdi, mdi))
    adx = (dxs[0][0] + dxs[1][0]) / 2
    assert out == [None, None, None, (adx, dxs[1][1], dxs[1][2])]
    assert ADX(14).warmup == 27


# ---------------------------------------------------------------- constant stretches


def test_constant_stretch():
    """Bars at one price: a slope of exactly 0; Aroon at 100 both ways once the
    window is flat (the newest of equal values counts); ADX's totals decay
    together, so +DI and -DI hold their values; the Supertrend bands close in
    on the price and its direction holds."""
    bars_ = walk()
    flat = slice(300 + 31, 340)  # walk() is flat from bar 300 to 339
    (slope,) = Case(LinRegSlope).bulk(bars_)
    assert (slope[300 + 13:340] == 0.0).all()
    up, down = Case(Aroon, inputs=HL).bulk(bars_)
    assert (up[300 + 14:340] == 100.0).all() and (down[300 + 14:340] == 100.0).all()
    adx, plus, minus = Case(ADX, inputs=HLC).bulk(bars_)
    assert_close(plus[flat], np.full(9, plus[331]), rel=1e-13)
    assert_close(minus[flat], np.full(9, minus[331]), rel=1e-13)
    line, direction = Case(Supertrend, inputs=HLC).bulk(bars_)
    price = bars_["close"][300]
    assert (np.diff(np.abs(line[301:340] - price)) <= 0).all() and (direction[301:340] == direction[301]).all()
    # A series without any movement from its start: no range, no direction.
    still = np.full(40, 1.5)
    adx, plus, minus = ADX.bulk(still, still, still, 5)
    assert (adx[9:] == 0.0).all() and (plus[9:] == 0.0).all() and (minus[9:] == 0.0).all()


def test_slope_is_exact():
    """The slope is the exact least-squares slope, rounded once, on prices
    near 1 whose slope is a few 1e-5 a bar."""
    close = SERIES["eurusd"]()["close"][:600]
    n = 9
    got = LinRegSlope.bulk(close, n)
    xs = [Fraction(2 * i - (n - 1), 2) for i in range(n)]  # x - mean(x)
    sxx = sum(x * x for x in xs)
    for i in range(n - 1, len(close)):
        exact = sum(x * Fraction(y) for x, y in zip(xs, close[i - n + 1:i + 1])) / sxx
        assert got[i] == float(exact)


# ---------------------------------------------------------------- streaming, bulk, stored state


# Digests of the pickles after the first 200 bars of walk(): the armhf suite
# must store the same bytes.
PINNED = {
    "ADX()": "f553b1ba93ebf547",
    "ADX(5)": "6d25879b65d77d24",
    "ADX(1)": "0c05e84b630c6d40",
    "ParabolicSAR()": "eb0ba35783215d81",
    "ParabolicSAR(0.05, 0.1)": "d9cc0b338c9152f9",
    "ParabolicSAR(0.3, 0.2)": "988bbb93e0e2e9bb",
    "Aroon()": "db146772dc56fb07",
    "Aroon(5)": "97e74ffb5f0d32b9",
    "Aroon(1)": "11236843b3ded6fb",
    "LinRegSlope()": "2ad79b007c6c5adb",
    "LinRegSlope(2)": "14067af7b4c3c684",
    "LinRegSlope(30)": "2554701dad16fbd4",
    "Supertrend()": "8fed606ca4530ca3",
    "Supertrend(7, 2.0, 'range')": "c9963a2130e67403",
}


test_stream_equals_bulk, test_store_and_restore, test_stored_bytes = family_tests(CASES, PINNED)


# ---------------------------------------------------------------- the peers


def test_equals_talib(bars):
    talib = peer("talib")
    h, lo, c = (bars[name] for name in HLC)
    for period in (2, 5, 14):
        adx, plus, minus = ADX.bulk(h, lo, c, period)
        assert_close(adx, talib.ADX(h, lo, c, period))
        warm = np.isnan(adx)
        assert_close(plus, np.where(warm, NAN, talib.PLUS_DI(h, lo, c, period)))
        assert_close(minus, np.where(warm, NAN, talib.MINUS_DI(h, lo, c, period)))
        down, up = talib.AROON(h, lo, period)
        ours_up, ours_down = Aroon.bulk(h, lo, period)
        assert_close(ours_up, up, rel=0.0)
        assert_close(ours_down, down, rel=0.0)
        # TA-Lib sums x * y over the window in doubles: n sum(xy) - sum(x)
        # sum(y) cancels the price level, and its slope is off by up to 2^-42
        # of the level (2.5e-13 with a period of 2 on the sample file), where
        # ours is exact (test_slope_is_exact).
        ours, theirs = LinRegSlope.bulk(c, period), talib.LINEARREG_SLOPE(c, period)
        level = np.abs(c)
        assert np.array_equal(np.isnan(ours), np.isnan(theirs))
        ready = ~np.isnan(ours)
        assert (np.abs(ours - theirs)[ready] <= 1e-12 * np.abs(theirs[ready]) + 2.0**-40 * level[ready]).all()
    for acceleration, maximum in ((0.02, 0.2), (0.05, 0.1), (0.3, 0.2), (0.0, 0.0), (1.0, 1.0)):
        assert_close(ParabolicSAR.bulk(h, lo, acceleration, maximum), talib.SAR(h, lo, acceleration, maximum))


def test_equals_talipp(bars):
    ti = peer("talipp.indicators")
    n = 1200
    records = ohlcv(bars, n)
    h, lo, c = (bars[name][:n] for name in HLC)
    up, down = talipp_columns(talipp_values(ti.Aroon, 14, inputs=records), ("up", "down"))
    ours_up, ours_down = Aroon.bulk(h, lo, 14)
    assert_close(ours_up, up)
    assert_close(ours_down, down)
    # talipp's Supertrend gives 0 at its first bar and starts its bands at the
    # next, taking that bar's basic bands whatever the first were (ours keeps
    # a band until a basic band beyond it or a close through it): the same
    # line from the first bar where the two agree, a few bars on.
    for period, multiplier in ((10, 3), (7, 2)):
        (line,) = talipp_columns(talipp_values(ti.SuperTrend, period, multiplier, inputs=records), ("value",))
        ours_line, ours_direction = Supertrend.bulk(h, lo, c, period, float(multiplier), "range")
        assert line[period - 1] == 0.0 and np.isnan(ours_line[period - 2]) and not np.isnan(ours_line[period - 1])
        agree = period + int(np.argmax(ours_line[period:] == line[period:]))
        assert agree < period + 40
        assert_close(ours_line[agree:], line[agree:])
        assert (ours_direction[agree:] == np.where(c[agree:] > line[agree:], 1.0, -1.0)).all()
    # talipp seeds +DM and -DM over other bars than the range (one bar
    # later) and averages where TA-Lib sums: the same values once the seeds
    # have decayed, (13 / 14)^k.
    theirs = talipp_columns(talipp_values(ti.ADX, 14, 14, inputs=records), ("adx", "plus_di", "minus_di"))
    for ours, want in zip(ADX.bulk(h, lo, c, 14), theirs, strict=True):
        assert_close(ours[600:], want[600:])


def test_sar_equals_talipp_after_its_start():
    """talipp starts the stop from five bars and reverses only when a low goes
    below it (TA-Lib: at or below); on the sample file both have come to the
    same stop by bar 600."""
    ti = peer("talipp.indicators")
    bars_ = SERIES["eurusd"]()
    n = 2500
    (theirs,) = talipp_columns(talipp_values(ti.ParabolicSAR, 0.02, 0.02, 0.2, inputs=ohlcv(bars_, n)), ("value",))
    assert_close(ParabolicSAR.bulk(bars_["high"][:n], bars_["low"][:n])[600:], theirs[600:])


# ---------------------------------------------------------------- bad arguments


def between(value, name="period", func="__init__", span="1 and 1048576"):
    return f"{func}() argument '{name}' must be between {span}, got {value}"


FACTORS = "0.0 and 1.0"

# (case, operation, args, kwargs, error, message or None, traceback line)
BAD = [
    (Case(ADX, inputs=HLC), "__init__", (0,), {}, ValueError, between(0), 2),
    (Case(ADX, inputs=HLC), "__init__", (2**20 + 1,), {}, ValueError, between(2**20 + 1), 2),
    (Case(Aroon, inputs=HL), "__init__", (2**20,), {}, ValueError, between(2**20, span="1 and 1048575"), 2),
    (Case(Aroon, inputs=HL), "__init__", (-1,), {}, ValueError, between(-1, span="1 and 1048575"), 2),
    (Case(LinRegSlope), "__init__", (1,), {}, ValueError, between(1, span="2 and 1048576"), 2),
    (Case(LinRegSlope), "__init__", (2**40,), {}, OverflowError, int32_overflow_message(2**40), 2),
    (Case(Supertrend, inputs=HLC), "__init__", ("10",), {}, TypeError, "an integer is required", 2),
    (Case(Supertrend, inputs=HLC), "__init__", (10, -3.0), {}, ValueError,
     between("-3.0", "multiplier", span="0.0 and 1000000.0"), 2),
    (Case(Supertrend, inputs=HLC), "__init__", (10, 3.0, "wilder"), {}, ValueError,
     "__init__() argument 'first_bar' must be 'skip' or 'range', got 'wilder'", 2),
    (Case(ParabolicSAR, inputs=HL), "__init__", (1.5,), {}, ValueError,
     between("1.5", "acceleration", span=FACTORS), 2),
    (Case(ParabolicSAR, inputs=HL), "__init__", (0.02, NAN), {}, ValueError,
     between("nan", "maximum", span=FACTORS), 2),
    (Case(ParabolicSAR, inputs=HL), "__init__", (0.02, 0.2, 0.3), {}, TypeError,
     "__init__() takes at most 2 positional arguments (3 given)", 1),
    (Case(ParabolicSAR, inputs=HL), "__init__", (), {"step": 0.1}, TypeError,
     "__init__() got an unexpected keyword argument 'step'", 1),
    (Case(ADX, inputs=HLC), "to_next", (1.0, NAN, 1.0), {}, ValueError,
     "to_next() argument 'low' must be finite, got nan", 2),
    (Case(ParabolicSAR, inputs=HL), "to_next", (INF, 1.0), {}, ValueError,
     "to_next() argument 'high' must be finite, got inf", 2),
    (Case(LinRegSlope), "to_next", ("1",), {}, TypeError, "must be real number, not str", 2),
    (Case(Aroon, inputs=HL), "to_next", (1.0,), {}, TypeError,
     "to_next() takes exactly 2 positional arguments (1 given)", 1),
    (Case(Supertrend, inputs=HLC), "to_next", (1.0, 1.0, 1.0), {"close": 1.0}, TypeError,
     "to_next() got multiple values for keyword argument 'close'", 1),
    (Case(ADX, inputs=HLC), "bulk", ([1.0], [1.0, 2.0], [1.0]), {}, ValueError,
     "bulk() argument 'low' has 2 values, 'high' has 1", 4),
    (Case(Supertrend, inputs=HLC), "bulk", ([1.0], [1.0], [-INF]), {}, ValueError,
     "bulk() argument 'close' must be finite, got -inf at index 0", 7),
    (Case(LinRegSlope), "bulk", ([1.0, 2.0], 1), {}, ValueError, between(1, func="bulk", span="2 and 1048576"), 2),
    (Case(ParabolicSAR, inputs=HL), "bulk", ([1.0], [1.0], -0.1), {}, ValueError,
     between("-0.1", "acceleration", "bulk", FACTORS), 2),
]


@pytest.mark.parametrize("case, operation, args, kwargs, error, message, line", BAD,
                         ids=[f"{c}.{op}-{i}" for i, (c, op, *_) in enumerate(BAD)])
def test_bad_arguments(case, operation, args, kwargs, error, message, line):
    ind = case.make()
    stream(ind, case.columns(walk()), 0, 40)
    check_refused(ind, operation, args, kwargs, error, message, entry(case.cls, operation, line))


# ---------------------------------------------------------------- hostile use


def test_reentrant_conversion():
    """A conversion that restores the indicator to an earlier state first: the
    update applies to the state restored."""
    sar = ParabolicSAR()
    cols = Case(ParabolicSAR, inputs=HL).columns(walk())
    stream(sar, cols, 0, 50)
    saved = sar.__reduce__()[2]
    stream(sar, cols, 50, 60)

    class Rewind:
        def __float__(self):
            sar.__setstate__(saved)
            return float(cols[0][50])

    twin = pickle.loads(pickle.dumps(sar))
    twin.__setstate__(saved)
    assert sar.to_next(Rewind(), float(cols[1][50])) == twin.to_next(float(cols[0][50]), float(cols[1][50]))


class Mine(Supertrend):
    pass


def test_subclass_round_trip():
    m = Mine(5)
    m.tag = "kept"
    cols = Case(Mine, inputs=HLC).columns(walk())
    stream(m, cols, 0, 20)
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is Mine and back.tag == "kept" and back.line == m.line
    assert stream(back, cols, 20, 60) == stream(m, cols, 20, 60)


def test_state_from_elsewhere_refused():
    a = Aroon(3)
    cols = Case(Aroon, inputs=HL).columns(walk())
    stream(a, cols, 0, 10)
    function, (cls, checksum, _), (line, state) = a.__reduce__()
    with pytest.raises(pickle.PickleError):
        function(cls, ADX(3).__reduce__()[1][1], None)
    for bad in (state[:-1], state + b"\0", b"\xff" * len(state), ADX(3).__reduce__()[2][1]):
        with pytest.raises(ValueError, match="^invalid Aroon state$"):
            a.__setstate__((line, bad))
        assert a.__reduce__()[2][1] == state


def test_tampered_states_never_crash():
    """Every single-byte change of a stored state is refused or restores an
    indicator that runs on (the deques' order and ages included); in a child
    interpreter, since a crash is what is looked for."""
    check_tampered_states("indicator.indicators.trend",
                          {"ADX(3)": 3, "ParabolicSAR()": 2, "Aroon(4)": 2, "LinRegSlope(4)": 1, "Supertrend(3)": 3})
