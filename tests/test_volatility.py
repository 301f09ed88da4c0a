"""indicator.indicators.volatility: StdDev, BollingerBands, TrueRange, ATR,
DonchianChannel and KeltnerChannel, against hand-worked fixtures, the
batch library (TA-Lib) and the incremental one (talipp), streaming against
bulk, stored and restored state, and bad arguments."""

import math
import pickle
import statistics
from fractions import Fraction

import numpy as np
import pytest

from indicator.indicators.volatility import ATR, BollingerBands, DonchianChannel, KeltnerChannel, StdDev, TrueRange

from conftest import int32_overflow_message
from streaming_checks import (SERIES, Case, assert_close, check_refused, check_tampered_states, family_tests, ohlcv,
                              peer, stream, talipp_array, talipp_columns, talipp_values, walk)

SOURCE = "indicator/indicators/volatility"
HLC = ("high", "low", "close")
NAN, INF = math.nan, math.inf

CASES = [
    Case(StdDev), Case(StdDev, (1,)), Case(StdDev, (5,)),
    Case(BollingerBands), Case(BollingerBands, (7, 0.5)),
    Case(TrueRange, inputs=HLC), Case(TrueRange, ("range",), inputs=HLC),
    Case(ATR, inputs=HLC), Case(ATR, (5,), inputs=HLC), Case(ATR, (1, "range"), inputs=HLC),
    Case(DonchianChannel, inputs=("high", "low")), Case(DonchianChannel, (1,), inputs=("high", "low")),
    Case(KeltnerChannel, inputs=HLC),
    Case(KeltnerChannel, (5,), {"atr_period": 12, "multiplier": 1.5, "first_bar": "range"}, inputs=HLC),
]


@pytest.fixture(scope="module", params=sorted(SERIES))
def bars(request):
    return SERIES[request.param]()


def entry(cls, operation, line):
    return f"indicator.indicators.volatility.{cls.__name__}.{operation}", SOURCE, line


def columns(*rows):
    """Columns from rows of bar values."""
    return [np.array(col, dtype=np.float64) for col in zip(*rows)]


# ---------------------------------------------------------------- hand-worked values


def test_stddev_and_bands_by_hand():
    assert stream(StdDev(3), [np.array([1.0, 2.0, 3.0, 5.0, 5.0, 5.0])]) == [
        None, None, math.sqrt(2 / 3), math.sqrt(14 / 9), math.sqrt(8 / 9), 0.0]
    # window 1, 2, 3, 6: mean 3, variance 3.5
    width = 0.5 * math.sqrt(3.5)
    assert stream(BollingerBands(4, 0.5), [np.array([1.0, 2.0, 3.0, 6.0])])[3] == (3.0 + width, 3.0, 3.0 - width)


def test_true_range_and_atr_by_hand():
    bars_ = columns((4.0, 2.0, 3.0), (3.5, 3.25, 3.5), (8.0, 6.0, 7.0), (6.5, 6.0, 6.25), (6.0, 1.0, 2.0))
    # (2), max(0.25, |3 - 3.5|, |3 - 3.25|) = 0.5, 8 - 3.5 = 4.5, |7 - 6| = 1, |6.25 - 1| = 5.25
    assert stream(TrueRange(), bars_) == [None, 0.5, 4.5, 1.0, 5.25]
    assert stream(TrueRange(first_bar="range"), bars_) == [2.0, 0.5, 4.5, 1.0, 5.25]
    # ATR(2): the mean of the first two ranges, then (a + tr) / 2
    assert stream(ATR(2), bars_) == [None, None, 2.5, 1.75, 3.5]
    assert stream(ATR(2, "range"), bars_) == [None, 1.25, 2.875, 1.9375, 3.59375]
    assert TrueRange().warmup == 1 and TrueRange("range").warmup == 0
    assert ATR(14).warmup == 14 and ATR(14, "range").warmup == 13


def test_channels_by_hand():
    highs, lows = np.array([2.0, 5.0, 3.0, 1.0, 4.0]), np.array([1.0, 0.5, 2.0, 0.25, 3.0])
    assert stream(DonchianChannel(3), [highs, lows]) == [
        None, None, (5.0, 2.75, 0.5), (5.0, 2.625, 0.25), (4.0, 2.125, 0.25)]
    # EMA(2) of 3, 3.5, 7: 3.25, then (7 - 3.25) * 2/3 + 3.25 = 5.75; ATR(2) of 0.5 and 4.5: 2.5
    k = KeltnerChannel(2, 2, 1.0)
    assert stream(k, columns((4.0, 2.0, 3.0), (3.5, 3.25, 3.5), (8.0, 6.0, 7.0))) == [None, None, (8.25, 5.75, 3.25)]
    assert k.warmup == 2 and KeltnerChannel(20, 10).warmup == 19 and KeltnerChannel(5, 10).warmup == 10


# ---------------------------------------------------------------- constant stretches


def test_constant_stretch():
    """Bars at one price: a deviation of exactly 0, the bands on the price, no
    true range after the first flat bar (the average falls toward 0 without
    reaching it), the channels on the price once the window holds only it."""
    bars_ = walk()
    flat = slice(300 + 25, 340)  # walk() is flat from bar 300 to 339
    price = bars_["close"][300]
    assert (bars_["high"][300:340] == price).all() and (bars_["low"][300:340] == price).all()
    assert (Case(StdDev).bulk(bars_)[0][flat] == 0.0).all()
    for case in (Case(BollingerBands), Case(DonchianChannel, inputs=("high", "low"))):
        assert all((band[flat] == price).all() for band in case.bulk(bars_))
    (tr,) = Case(TrueRange, inputs=HLC).bulk(bars_)
    assert (tr[301:340] == 0.0).all()
    (atr,) = Case(ATR, (5,), inputs=HLC).bulk(bars_)
    assert (np.diff(atr[300:340]) < 0).all() and (atr[300:340] > 0).all()


def test_stddev_is_exact():
    """The deviation is the square root of the exact variance (rounded once
    more by the root), on prices near 1 with a spread of 1e-4: the running
    sums lose nothing to the cancellation."""
    close = SERIES["eurusd"]()["close"][:800]
    got = StdDev.bulk(close, 9)
    for i in range(8, len(close)):
        exact = math.sqrt(statistics.pvariance([Fraction(x) for x in close[i - 8:i + 1]]))
        assert got[i] == pytest.approx(exact, rel=3e-16, abs=0.0)


# ---------------------------------------------------------------- streaming, bulk, stored state


# Digests of the pickles after the first 200 bars of walk(): the armhf suite
# must store the same bytes.
PINNED = {
    "StdDev()": "28876557b6913f9f",
    "StdDev(1)": "3b0a4d27757ae8c9",
    "StdDev(5)": "2607c18d354412c8",
    "BollingerBands()": "1d658a4c418190a0",
    "BollingerBands(7, 0.5)": "0f31b3869f46f9d2",
    "TrueRange()": "9d147cf6208a087e",
    "TrueRange('range')": "6c165a3cf3034d48",
    "ATR()": "84b1c1598b45bf63",
    "ATR(5)": "ab7aef6f4f7ab058",
    "ATR(1, 'range')": "934b49f762bcd9af",
    "DonchianChannel()": "b644e42ad6afd193",
    "DonchianChannel(1)": "b8bb44cbeccabd6f",
    "KeltnerChannel()": "dfe5da7aed8b9cde",
    "KeltnerChannel(5, atr_period=12, multiplier=1.5, first_bar='range')": "8b7e187d38c87b58",
}


test_stream_equals_bulk, test_store_and_restore, test_stored_bytes = family_tests(CASES, PINNED)


# ---------------------------------------------------------------- the peers


def test_equals_talib(bars):
    talib = peer("talib")
    h, lo, c = (bars[name] for name in HLC)
    for period in (2, 5, 20):
        # TA-Lib's deviation comes from running sums of x and x^2: its variance
        # is off by up to an ulp of the mean square, so a small deviation
        # around a price near 1 loses digits (1.6e-10 of a deviation of 1e-5
        # on the sample file), which ours keeps (test_stddev_is_exact). Within
        # 1e-12, or within that rounding: ulp(mean^2) / deviation.
        ours, theirs, mean = StdDev.bulk(c, period), talib.STDDEV(c, period, 1), talib.SMA(c, period)
        assert np.array_equal(np.isnan(ours), np.isnan(theirs))
        ready = ~np.isnan(ours)
        assert (theirs[ready & (ours == 0.0)] == 0.0).all()
        spread = ready & (ours > 0.0)
        rounding = 2.0**-52 * mean[spread] ** 2 / ours[spread]
        assert (np.abs(ours - theirs)[spread] <= 1e-12 * theirs[spread] + rounding).all()
        for got, want in zip(BollingerBands.bulk(c, period, 2.0), talib.BBANDS(c, period, 2.0, 2.0, 0), strict=True):
            assert_close(got, want)
        assert_close(ATR.bulk(h, lo, c, period), talib.ATR(h, lo, c, period))
        upper, middle, lower = DonchianChannel.bulk(h, lo, period)
        assert_close(upper, talib.MAX(h, period), rel=0.0)
        assert_close(lower, talib.MIN(lo, period), rel=0.0)
        assert_close(middle, (talib.MAX(h, period) + talib.MIN(lo, period)) / 2, rel=0.0)
        # TA-Lib has no Keltner channel: its EMA and ATR make one.
        ema, atr = talib.EMA(c, period), talib.ATR(h, lo, c, 10)
        ema[np.isnan(atr)] = NAN
        for got, want in zip(KeltnerChannel.bulk(h, lo, c, period, 10, 2.0), (ema + 2 * atr, ema, ema - 2 * atr)):
            assert_close(got, want)
    assert_close(TrueRange.bulk(h, lo, c), talib.TRANGE(h, lo, c), rel=0.0)


def test_equals_talipp(bars):
    ti = peer("talipp.indicators")
    n = 1200
    records = ohlcv(bars, n)
    h, lo, c = (bars[name][:n] for name in HLC)
    closes = c.tolist()
    bands = ("ub", "cb", "lb")
    for period in (3, 20):
        assert_close(StdDev.bulk(c, period), talipp_array(talipp_values(ti.StdDev, period, inputs=closes)))
        theirs = talipp_columns(talipp_values(ti.BB, period, 2.0, inputs=closes), bands)
        for got, want in zip(BollingerBands.bulk(c, period, 2.0), theirs, strict=True):
            assert_close(got, want)
        assert_close(ATR.bulk(h, lo, c, period, "range"), talipp_array(talipp_values(ti.ATR, period, inputs=records)))
        theirs = talipp_columns(talipp_values(ti.DonchianChannels, period, inputs=records), bands)
        for got, want in zip(DonchianChannel.bulk(h, lo, period), theirs, strict=True):
            assert_close(got, want, rel=0.0)
        theirs = talipp_columns(talipp_values(ti.KeltnerChannels, period, 10, 2.0, 2.0, inputs=records), bands)
        for got, want in zip(KeltnerChannel.bulk(h, lo, c, period, 10, 2.0, "range"), theirs, strict=True):
            assert_close(got, want)
    assert_close(TrueRange.bulk(h, lo, c, "range"), talipp_array(talipp_values(ti.ATR, 1, inputs=records)), rel=0.0)


# ---------------------------------------------------------------- bad arguments


def between(value, name="period", func="__init__", span="1 and 1048576"):
    return f"{func}() argument '{name}' must be between {span}, got {value}"


MULTIPLIERS = "0.0 and 1000000.0"

# (case, operation, args, kwargs, error, message or None, traceback line)
BAD = [
    (Case(StdDev), "__init__", (0,), {}, ValueError, between(0), 2),
    (Case(StdDev), "__init__", (-3,), {}, ValueError, between(-3), 2),
    (Case(ATR, inputs=HLC), "__init__", (2**20 + 1,), {}, ValueError, between(2**20 + 1), 2),
    (Case(StdDev), "__init__", (2**31,), {}, OverflowError, int32_overflow_message(2**31), 2),
    (Case(StdDev), "__init__", (2**64,), {}, OverflowError, int32_overflow_message(2**64), 2),
    (Case(StdDev), "__init__", ("20",), {}, TypeError, "an integer is required", 2),
    (Case(StdDev), "__init__", (None,), {}, TypeError, "an integer is required", 2),
    (Case(StdDev), "__init__", (20, 2), {}, TypeError, "__init__() takes at most 1 positional argument (2 given)", 1),
    (Case(StdDev), "__init__", (), {"length": 20}, TypeError,
     "__init__() got an unexpected keyword argument 'length'", 1),
    (Case(KeltnerChannel, inputs=HLC), "__init__", (20,), {"atr_period": 0}, ValueError, between(0, "atr_period"), 2),
    (Case(BollingerBands), "__init__", (20, -1.0), {}, ValueError, between("-1.0", "stddevs", span=MULTIPLIERS), 2),
    (Case(BollingerBands), "__init__", (20, NAN), {}, ValueError, between("nan", "stddevs", span=MULTIPLIERS), 2),
    (Case(KeltnerChannel, inputs=HLC), "__init__", (), {"multiplier": INF}, ValueError,
     between("inf", "multiplier", span=MULTIPLIERS), 2),
    (Case(BollingerBands), "__init__", (20, "2"), {}, TypeError, "must be real number, not str", 2),
    (Case(ATR, inputs=HLC), "__init__", (14, "both"), {}, ValueError,
     "__init__() argument 'first_bar' must be 'skip' or 'range', got 'both'", 2),
    (Case(TrueRange, inputs=HLC), "__init__", (1,), {}, TypeError,
     "Argument 'first_bar' has incorrect type (expected str, got int)", 2),
    (Case(StdDev), "to_next", (NAN,), {}, ValueError, "to_next() argument 'value' must be finite, got nan", 2),
    (Case(ATR, inputs=HLC), "to_next", (1.0, -INF, 1.0), {}, ValueError,
     "to_next() argument 'low' must be finite, got -inf", 2),
    (Case(TrueRange, inputs=HLC), "to_next", (1.0, 2.0, INF), {}, ValueError,
     "to_next() argument 'close' must be finite, got inf", 2),
    (Case(StdDev), "to_next", ("1.0",), {}, TypeError, "must be real number, not str", 2),
    (Case(StdDev), "to_next", (None,), {}, TypeError, "must be real number, not NoneType", 2),
    (Case(TrueRange, inputs=HLC), "to_next", (1.0, 2.0), {}, TypeError,
     "to_next() takes exactly 3 positional arguments (2 given)", 1),
    (Case(DonchianChannel, inputs=("high", "low")), "to_next", (), {"high": 1.0, "lo": 1.0}, TypeError,
     "to_next() takes exactly 2 positional arguments (1 given)", 1),
    (Case(DonchianChannel, inputs=("high", "low")), "to_next", (1.0, 1.0), {"lo": 1.0}, TypeError,
     "to_next() got an unexpected keyword argument 'lo'", 1),
    (Case(TrueRange, inputs=HLC), "bulk", ([1.0, 2.0], [1.0], [1.0, 2.0]), {}, ValueError,
     "bulk() argument 'low' has 1 values, 'high' has 2", 4),
    (Case(ATR, inputs=HLC), "bulk", ([1.0, 2.0], [1.0, 1.0], [1.0, NAN]), {}, ValueError,
     "bulk() argument 'close' must be finite, got nan at index 1", 7),
    (Case(StdDev), "bulk", ([1.0, 2.0], 0), {}, ValueError, between(0, func="bulk"), 2),
    (Case(BollingerBands), "bulk", ([1.0, 2.0], 2, -0.5), {}, ValueError,
     between("-0.5", "stddevs", "bulk", MULTIPLIERS), 2),
    (Case(StdDev), "bulk", (["a"],), {}, ValueError, None, 3),
    (Case(StdDev), "bulk", ([[1.0]],), {}, ValueError, None, 3),
    (Case(StdDev), "bulk", (), {}, TypeError, "bulk() takes at least 1 positional argument (0 given)", 1),
]


@pytest.mark.parametrize("case, operation, args, kwargs, error, message, line", BAD,
                         ids=[f"{c}.{op}-{i}" for i, (c, op, *_) in enumerate(BAD)])
def test_bad_arguments(case, operation, args, kwargs, error, message, line):
    ind = case.make()
    stream(ind, case.columns(walk()), 0, 30)
    check_refused(ind, operation, args, kwargs, error, message, entry(case.cls, operation, line))


# ---------------------------------------------------------------- hostile use


def test_reentrant_conversion():
    """A conversion that feeds the indicator lands before the outer update,
    which then goes through whole."""
    tr = TrueRange("range")

    class Sneaky:
        def __float__(self):
            tr.to_next(1.0, 0.0, 0.5)
            return 8.0

    assert tr.to_next(Sneaky(), 4.0, 6.0) == 7.5  # |0.5 - 8|: the inner bar came first
    assert tr.line == [1.0, 7.5]


class Mine(KeltnerChannel):
    pass


def test_subclass_round_trip():
    m = Mine(3, 2)
    m.tag = "kept"
    cols = Case(Mine, inputs=HLC).columns(walk())
    stream(m, cols, 0, 10)
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is Mine and back.tag == "kept" and back.line == m.line
    assert stream(back, cols, 10, 40) == stream(m, cols, 10, 40)


def test_state_from_elsewhere_refused():
    """A state of another layout (another checksum) or bytes that do not
    parse as this class's fields are refused, and change nothing."""
    d = DonchianChannel(3)
    stream(d, [np.array([1.0, 2.0, 3.0, 4.0]), np.array([0.0, 1.0, 2.0, 3.0])])
    function, (cls, checksum, _), (line, state) = d.__reduce__()
    with pytest.raises(pickle.PickleError):
        function(cls, StdDev(3).__reduce__()[1][1], None)
    for bad in (state[:-1], state + b"\0", b"\xff" * len(state), StdDev(3).__reduce__()[2][1]):
        with pytest.raises(ValueError, match="^invalid DonchianChannel state$"):
            d.__setstate__((line, bad))
        assert d.__reduce__()[2][1] == state
    assert d.to_next(5.0, 4.0) == (5.0, 3.5, 2.0)


def test_tampered_states_never_crash():
    """Every single-byte change of a stored state is refused or restores an
    indicator that runs on; in a child interpreter, since a crash is what
    is looked for."""
    check_tampered_states("indicator.indicators.volatility",
                          {"StdDev(4)": 1, "BollingerBands(4)": 1, "TrueRange()": 3, "ATR(3)": 3,
                           "DonchianChannel(4)": 2, "KeltnerChannel(3, 4)": 3})
