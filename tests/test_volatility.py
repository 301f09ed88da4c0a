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

from indicator.indicators import volatility as vol

from conftest import int32_overflow_message, run_python
from library_checks import (check_failure, check_restore_anywhere, check_stream_is_bulk, columns, feed, ohlcv,
                            relative_error, state_digest, talib, talipp_outputs, walk)

HLC = ("high", "low", "close")
CLOSE = ("close",)
NAN, INF = math.nan, math.inf

# (class, the columns it takes, arguments): the cases every check runs over.
CASES = [
    (vol.StdDev, CLOSE, {}),
    (vol.StdDev, CLOSE, {"period": 1}),
    (vol.BollingerBands, CLOSE, {}),
    (vol.BollingerBands, CLOSE, {"period": 7, "stddevs": 0.5}),
    (vol.TrueRange, HLC, {}),
    (vol.TrueRange, HLC, {"first_bar": "range"}),
    (vol.ATR, HLC, {}),
    (vol.ATR, HLC, {"period": 1, "first_bar": "range"}),
    (vol.DonchianChannel, ("high", "low"), {}),
    (vol.DonchianChannel, ("high", "low"), {"period": 1}),
    (vol.KeltnerChannel, HLC, {}),
    (vol.KeltnerChannel, HLC, {"period": 5, "atr_period": 12, "multiplier": 1.5, "first_bar": "range"}),
]
IDS = [f"{cls.__name__}-{'-'.join(f'{k}={v}' for k, v in p.items()) or 'defaults'}" for cls, _, p in CASES]


def bars(*rows):
    """Columns (high, low, close) from rows of (high, low, close)."""
    return [np.array(col, dtype=np.float64) for col in zip(*rows)]


# ---------------------------------------------------------------- hand-worked values


def test_stddev_and_bands_by_hand():
    s = vol.StdDev(3)
    assert feed(s, [np.array([1.0, 2.0, 3.0, 5.0, 5.0, 5.0])]) == [
        None, None, math.sqrt(2 / 3), math.sqrt(14 / 9), math.sqrt(8 / 9), 0.0]
    b = vol.BollingerBands(4, 0.5)
    # window 1, 2, 3, 6: mean 3, variance 3.5
    assert feed(b, [np.array([1.0, 2.0, 3.0, 6.0])])[3] == (3.0 + 0.5 * math.sqrt(3.5), 3.0,
                                                             3.0 - 0.5 * math.sqrt(3.5))


def test_true_range_and_atr_by_hand():
    cols = bars((4.0, 2.0, 3.0), (3.5, 3.25, 3.5), (8.0, 6.0, 7.0), (6.5, 6.0, 6.25), (6.0, 1.0, 2.0))
    # ranges: (2), max(0.25, |3-3.5|, |3-3.25|) = 0.5, 8 - 3.5 = 4.5, |7 - 6| = 1, |6.25 - 1| = 5.25
    assert feed(vol.TrueRange(), cols) == [None, 0.5, 4.5, 1.0, 5.25]
    assert feed(vol.TrueRange(first_bar="range"), cols) == [2.0, 0.5, 4.5, 1.0, 5.25]
    # ATR(2): seed (0.5 + 4.5) / 2 = 2.5, then (2.5 + 1) / 2, then (1.75 + 5.25) / 2
    assert feed(vol.ATR(2), cols) == [None, None, 2.5, 1.75, 3.5]
    assert feed(vol.ATR(2, "range"), cols) == [None, 1.25, 2.875, 1.9375, 3.59375]


def test_channels_by_hand():
    highs, lows = np.array([2.0, 5.0, 3.0, 1.0, 4.0]), np.array([1.0, 0.5, 2.0, 0.25, 3.0])
    assert feed(vol.DonchianChannel(3), [highs, lows]) == [
        None, None, (5.0, 2.75, 0.5), (5.0, 2.625, 0.25), (4.0, 2.125, 0.25)]
    k = vol.KeltnerChannel(2, 2, 1.0)
    cols = bars((4.0, 2.0, 3.0), (3.5, 3.25, 3.5), (8.0, 6.0, 7.0))
    # EMA(2) of 3, 3.5, 7: 3.25, then (7 - 3.25) * 2/3 + 3.25 = 5.75; ATR(2) of 0.5, 4.5: 2.5
    assert feed(k, cols) == [None, None, (8.25, 5.75, 3.25)]


# ---------------------------------------------------------------- constant stretches


def test_constant_stretch_values():
    """On a stretch of bars at one price: a deviation of exactly 0, bands
    on the price, no true range after its first bar, channels on the price
    once the window holds only that price."""
    data = walk()
    flat = slice(460 + 30, 500)  # 30 bars into the stretch that starts at bar 460
    price = data["close"][470]
    for cls, names, params in CASES:
        out = cls.bulk(*columns("walk", names), **params)
        out = out if isinstance(out, tuple) else (out,)
        if cls in (vol.StdDev,):
            assert (out[0][flat] == 0.0).all()
        if cls in (vol.BollingerBands, vol.DonchianChannel):
            assert all((o[flat] == price).all() for o in out)
        if cls is vol.TrueRange:
            assert (out[0][461:500] == 0.0).all()
    atr = vol.ATR.bulk(*columns("walk", HLC), period=5)
    assert all(b < a for a, b in zip(atr[461:499], atr[462:500]))  # falls toward 0, never below
    assert (atr[461:500] > 0.0).all()


def test_stddev_equals_exact_arithmetic():
    """The windowed deviation is the correctly rounded square root of the
    exact variance, give or take the root's own rounding, on prices that
    sit far from 0 (a spread of 1e-4 around 1.0)."""
    close = walk()["close"][:600]
    got = vol.StdDev.bulk(close, 9)
    for i in range(8, 600):
        exact = math.sqrt(statistics.pvariance([Fraction(x) for x in close[i - 8:i + 1]]))
        assert got[i] == pytest.approx(exact, rel=4e-16, abs=0.0)


# ---------------------------------------------------------------- streaming, bulk, restore


@pytest.mark.parametrize("series", ["eurusd", "walk"])
@pytest.mark.parametrize(("cls", "names", "params"), CASES, ids=IDS)
def test_stream_is_bulk(cls, names, params, series):
    check_stream_is_bulk(cls, columns(series, names), params)


@pytest.mark.parametrize(("cls", "names", "params"), CASES, ids=IDS)
def test_restore_anywhere(cls, names, params):
    cols = [c[:700] for c in columns("walk", names)]
    rng = np.random.Generator(np.random.PCG64(11))
    warm = cls(**params).warmup
    points = sorted({0, 1, warm, warm + 1, *rng.integers(2, 699, size=6).tolist()})
    check_restore_anywhere(cls, cols, params, points)


# The stored state after the whole walk, as x86_64 stores it: the 32-bit ARM
# suite must store the same bytes.
DIGESTS = {
    "StdDev-defaults":
        "c474bf6d90d53df6b6ebf3f8b0b1619512ba99c0ded49094b46e3f4093730043",
    "StdDev-period=1":
        "8d1689155b7690965970942cc4b77797f2ee7004380b68b7a95887343558966e",
    "BollingerBands-defaults":
        "084cb2a1e0f35a90fef235f46c815b3bf5ca5ab24e4bbe47385de1eb589f72e2",
    "BollingerBands-period=7-stddevs=0.5":
        "ed54b5fbd8ff86f23669a9d4c99e8b0ee239f9b41b93e58391d891fc17eaee4c",
    "TrueRange-defaults":
        "8095e425d3383b7ee04d09ced691fa1b70044bc499644df0f73b43401f46c280",
    "TrueRange-first_bar=range":
        "a409127c63986c664863c41c14d0655b9299fb3ff3837a09995a46f338eb6b7c",
    "ATR-defaults":
        "3ae4ce20764ebb6f3269483346811109466c061c26c3d186e71b6c85593dc6a8",
    "ATR-period=1-first_bar=range":
        "e34ee0e2fc80b6d145fb428fb7b68cf4ba313e295d2c770c750e02e0bd08d783",
    "DonchianChannel-defaults":
        "1583ffae58e270ada56f3fa1946aae2d13aa137764319d16f43d830666f04753",
    "DonchianChannel-period=1":
        "f644888ad2adef8d089ed2c05afdb9ec30249846285772d443d887710c0b8c28",
    "KeltnerChannel-defaults":
        "4731debf118beee98b5cfb7cc8ba4641f26b97573a1617d9e80575bab289ec08",
    "KeltnerChannel-period=5-atr_period=12-multiplier=1.5-first_bar=range":
        "e8f11e886ed5ab5e63ef4ad0e3154f5c99cb9b9866e36d88eabf3f733dc77126",
}


@pytest.mark.parametrize(("cls", "names", "params"), CASES, ids=IDS)
def test_stored_bytes_digest(cls, names, params, request):
    obj = cls(**params)
    feed(obj, columns("walk", names))
    assert state_digest(obj) == DIGESTS[request.node.callspec.id]


# ---------------------------------------------------------------- the peers


@pytest.mark.parametrize("series", ["eurusd", "walk"])
def test_against_talib(series):
    ta = talib()
    h, lo, c = columns(series, HLC)
    for period in (2, 5, 20):
        # TA-Lib's deviation comes from running sums of x and x^2 in doubles:
        # its variance is off by up to an ulp of the mean square, so a small
        # deviation around a price near 1 loses digits (1.6e-10 of a
        # deviation of 1e-5 on the sample file), which ours keeps
        # (test_stddev_equals_exact_arithmetic). Within 1e-12, or within
        # that rounding: ulp(mean^2) / deviation.
        ours, theirs, mean = vol.StdDev.bulk(c, period), ta.STDDEV(c, period, 1), ta.SMA(c, period)
        assert np.array_equal(np.isnan(ours), np.isnan(theirs))
        ready = ~np.isnan(ours)
        assert (theirs[ready & (ours == 0.0)] == 0.0).all()
        spread = ready & (ours > 0.0)
        assert (np.abs(ours - theirs)[spread]
                <= 1e-12 * theirs[spread] + 2.0**-52 * mean[spread] ** 2 / ours[spread]).all()
        for got, want in zip(vol.BollingerBands.bulk(c, period, 2.0), ta.BBANDS(c, period, 2.0, 2.0, 0)):
            assert relative_error(got, want) < 1e-12
        assert relative_error(vol.ATR.bulk(h, lo, c, period), ta.ATR(h, lo, c, period)) < 1e-12
        upper, middle, lower = vol.DonchianChannel.bulk(h, lo, period)
        assert relative_error(upper, ta.MAX(h, period)) == 0.0
        assert relative_error(lower, ta.MIN(lo, period)) == 0.0
        assert relative_error(middle, (ta.MAX(h, period) + ta.MIN(lo, period)) / 2) == 0.0
        # Keltner: TA-Lib has no channel; its EMA and ATR make one.
        kc = vol.KeltnerChannel.bulk(h, lo, c, period, 10, 2.0)
        ema, atr = ta.EMA(c, period), ta.ATR(h, lo, c, 10)
        ready = ~np.isnan(ema) & ~np.isnan(atr)
        for got, want in zip(kc, (ema + 2 * atr, ema, ema - 2 * atr)):
            assert relative_error(got, np.where(ready, want, NAN)) < 1e-12
    assert relative_error(vol.TrueRange.bulk(h, lo, c), ta.TRANGE(h, lo, c)) == 0.0


@pytest.mark.parametrize("series", ["eurusd", "walk"])
def test_against_talipp(series):
    ti = pytest.importorskip("talipp.indicators")
    n = 1500
    bars_ = ohlcv(series, n)
    h, lo, c = (col[:n] for col in columns(series, HLC))
    closes = [float(x) for x in c]
    for period in (3, 20):
        assert relative_error(vol.StdDev.bulk(c, period), talipp_outputs(ti.StdDev(period, closes))) < 1e-12
        bb = talipp_outputs(ti.BB(period, 2.0, closes), ("ub", "cb", "lb"))
        for got, want in zip(vol.BollingerBands.bulk(c, period, 2.0), bb):
            assert relative_error(got, want) < 1e-12
        atr = talipp_outputs(ti.ATR(period, bars_))
        assert relative_error(vol.ATR.bulk(h, lo, c, period, "range"), atr) < 1e-12
        dc = talipp_outputs(ti.DonchianChannels(period, bars_), ("ub", "cb", "lb"))
        for got, want in zip(vol.DonchianChannel.bulk(h, lo, period), dc):
            assert relative_error(got, want) == 0.0
        kc = talipp_outputs(ti.KeltnerChannels(period, 10, 2.0, 2.0, bars_), ("ub", "cb", "lb"))
        for got, want in zip(vol.KeltnerChannel.bulk(h, lo, c, period, 10, 2.0, "range"), kc):
            assert relative_error(got, want) < 1e-12
    tr = talipp_outputs(ti.ATR(1, bars_))
    assert relative_error(vol.TrueRange.bulk(h, lo, c, "range"), tr) == 0.0


# ---------------------------------------------------------------- bad arguments

BETWEEN = "__init__() argument '{}' must be between {}, got {}"
PERIODS = "1 and 1048576"
MULTIPLIERS = "0.0 and 1000000.0"

# (call, error, message): constructors, to_next and bulk of the family.
BAD = [
    (lambda: vol.StdDev(0), ValueError, BETWEEN.format("period", PERIODS, 0)),
    (lambda: vol.StdDev(-3), ValueError, BETWEEN.format("period", PERIODS, -3)),
    (lambda: vol.ATR(2**20 + 1), ValueError, BETWEEN.format("period", PERIODS, 2**20 + 1)),
    (lambda: vol.DonchianChannel(2**31), OverflowError, int32_overflow_message(2**31)),
    (lambda: vol.DonchianChannel(2**64), OverflowError, int32_overflow_message(2**64)),
    (lambda: vol.StdDev("20"), TypeError, "an integer is required"),
    (lambda: vol.StdDev(None), TypeError, "an integer is required"),
    (lambda: vol.StdDev(20, 2), TypeError, "__init__() takes at most 1 positional argument (2 given)"),
    (lambda: vol.StdDev(length=20), TypeError, "__init__() got an unexpected keyword argument 'length'"),
    (lambda: vol.KeltnerChannel(20, atr_period=0), ValueError, BETWEEN.format("atr_period", PERIODS, 0)),
    (lambda: vol.BollingerBands(20, -1.0), ValueError, BETWEEN.format("stddevs", MULTIPLIERS, "-1.0")),
    (lambda: vol.BollingerBands(20, NAN), ValueError, BETWEEN.format("stddevs", MULTIPLIERS, "nan")),
    (lambda: vol.KeltnerChannel(multiplier=INF), ValueError, BETWEEN.format("multiplier", MULTIPLIERS, "inf")),
    (lambda: vol.BollingerBands(20, "2"), TypeError, "must be real number, not str"),
    (lambda: vol.ATR(14, "both"), ValueError, "__init__() argument 'first_bar' must be 'skip' or 'range', got 'both'"),
    (lambda: vol.TrueRange(1), TypeError, "Argument 'first_bar' has incorrect type (expected str, got int)"),
    (lambda: vol.StdDev().to_next(NAN), ValueError, "to_next() argument 'value' must be finite, got nan"),
    (lambda: vol.ATR().to_next(1.0, -INF, 1.0), ValueError, "to_next() argument 'low' must be finite, got -inf"),
    (lambda: vol.TrueRange().to_next(1.0, 2.0, INF), ValueError, "to_next() argument 'close' must be finite, got inf"),
    (lambda: vol.StdDev().to_next("1.0"), TypeError, "must be real number, not str"),
    (lambda: vol.StdDev().to_next(None), TypeError, "must be real number, not NoneType"),
    (lambda: vol.TrueRange().to_next(1.0, 2.0), TypeError, "to_next() takes exactly 3 positional arguments (2 given)"),
    (lambda: vol.DonchianChannel().to_next(high=1.0, lo=1.0), TypeError,
     "to_next() takes exactly 2 positional arguments (1 given)"),
    (lambda: vol.DonchianChannel().to_next(1.0, 1.0, lo=1.0), TypeError,
     "to_next() got an unexpected keyword argument 'lo'"),
    (lambda: vol.StdDev.__new__(vol.StdDev).to_next(1.0), RuntimeError, "StdDev.__init__() was not called"),
    (lambda: vol.TrueRange.bulk([1.0, 2.0], [1.0], [1.0, 2.0]), ValueError, "bulk() argument 'low' has 1 values, 'high' has 2"),
    (lambda: vol.ATR.bulk([1.0, 2.0], [1.0, 1.0], [1.0, NAN]), ValueError,
     "bulk() argument 'close' must be finite, got nan at index 1"),
    (lambda: vol.StdDev.bulk([1.0, 2.0], 0), ValueError, "bulk() argument 'period' must be between 1 and 1048576, got 0"),
    (lambda: vol.StdDev.bulk(["a"]), ValueError, "could not convert string to float: 'a'"),
    (lambda: vol.StdDev.bulk(), TypeError, "bulk() takes at least 1 positional argument (0 given)"),
]


@pytest.mark.parametrize(("call", "error", "message"), BAD, ids=[m for _, _, m in BAD])
def test_bad_arguments(call, error, message):
    check_failure(call, error, message)


def test_bad_input_leaves_the_state():
    obj = vol.BollingerBands(3)
    feed(obj, [np.array([1.0, 2.0])])
    before = obj.__reduce__()[2][1]
    for value in (NAN, INF, "x", None):
        with pytest.raises((ValueError, TypeError)):
            obj.to_next(value)
    assert obj.__reduce__()[2][1] == before and obj.line == [None, None]
    assert obj.to_next(3.0)[1] == 2.0


# ---------------------------------------------------------------- hostile use


class Reentrant:
    """A number whose conversion feeds the same indicator first."""

    target = None

    def __init__(self, value):
        self.value = value

    def __float__(self):
        if Reentrant.target is not None:
            target, Reentrant.target = Reentrant.target, None
            target.to_next(1.0, 0.0, 0.5)
        return 8.0


def test_reentrant_conversion():
    """A conversion that feeds the indicator again lands before the outer
    update, which then goes through whole."""
    obj = vol.TrueRange("range")
    Reentrant.target = obj
    assert obj.to_next(Reentrant(0.0), 4.0, 6.0) == 7.5  # |0.5 - 8|, after the inner bar
    assert obj.line == [1.0, 7.5]


class Mine(vol.KeltnerChannel):
    pass


def test_subclass_round_trip():
    obj = Mine(3, 2)
    obj.note = "kept"
    feed(obj, columns("walk", HLC), 0, 10)
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is Mine and back.note == "kept" and back.line == obj.line
    assert feed(back, columns("walk", HLC), 10, 20) == feed(obj, columns("walk", HLC), 10, 20)


def test_state_from_another_layout():
    """A state stored by another layout (another checksum), or bytes that
    do not parse as this class's fields, are refused and change nothing."""
    obj = vol.DonchianChannel(3)
    feed(obj, [np.array([1.0, 2.0, 3.0, 4.0]), np.array([0.0, 1.0, 2.0, 3.0])])
    function, (cls, checksum, _), (line, state) = obj.__reduce__()
    with pytest.raises(pickle.PickleError):
        function(cls, checksum ^ 1, None)
    other = vol.StdDev(3)
    for bad in (state[:-1], state + b"\0", b"\xff" * len(state), other.__reduce__()[2][1]):
        with pytest.raises(ValueError, match="invalid DonchianChannel state"):
            obj.__setstate__((line, bad))
        assert obj.__reduce__()[2][1] == state
    assert obj.to_next(5.0, 4.0) == (5.0, 3.5, 2.0)


def test_tampered_states_never_crash():
    """Every single-byte change of stored states is refused or restores an
    indicator that runs on; in a child interpreter, since a crash is the
    failure looked for."""
    code = """
        import pickle
        import numpy as np
        from indicator.indicators import volatility as vol
        rng = np.random.Generator(np.random.PCG64(3))
        kinds = [(vol.StdDev(4), 1), (vol.BollingerBands(4), 1), (vol.TrueRange(), 3), (vol.ATR(3), 3),
                 (vol.DonchianChannel(4), 2), (vol.KeltnerChannel(3, 4), 3)]
        refused = restored = 0
        for obj, arity in kinds:
            for i in range(9):
                obj.to_next(*(1.0 + 0.25 * ((i * 7 + k) % 5) for k in range(arity)))
            line, state = obj.__reduce__()[2]
            for at in range(len(state)):
                for value in (0, 1, 0x7f, 0x80, 0xff, int(rng.integers(256))):
                    bad = bytearray(state)
                    bad[at] = value
                    fresh = type(obj).__new__(type(obj))
                    try:
                        fresh.__setstate__(([], bytes(bad)))
                    except ValueError:
                        refused += 1
                        continue
                    restored += 1
                    for i in range(12):
                        fresh.to_next(*(1.0 + 0.5 * ((i + k) % 3) for k in range(arity)))
        print(refused > 0, restored > 0)
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
