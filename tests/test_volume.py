"""indicator.indicators.volume: OBV, MFI and VWAP (reset at each new session
key), against hand-worked bars, TA-Lib and talipp, streaming against bulk,
stored state, bad arguments."""

import csv
import datetime
import math
import pickle

import numpy as np
import pytest

from indicator.indicators.volume import MFI, OBV, VWAP

from conftest import int32_overflow_message
from streaming_checks import (DATA, SERIES, Case, assert_close, check_refused, check_tampered_states, family_tests,
                              ohlcv, peer, stream, talipp_array, talipp_values, walk)

SOURCE = "indicator/indicators/volume"
HLCV = ("high", "low", "close", "volume")
BARS = HLCV + ("session",)
NAN, INF = math.nan, math.inf

CASES = [
    Case(OBV, inputs=("close", "volume")), Case(OBV, ("zero",), inputs=("close", "volume")),
    Case(MFI, inputs=HLCV), Case(MFI, (2,), inputs=HLCV), Case(MFI, (1,), inputs=HLCV),
    Case(VWAP, inputs=BARS), Case(VWAP, ("close",), inputs=BARS), Case(VWAP, ("median",), inputs=BARS),
]


def sample_days():
    """The calendar day of each bar of the sample file, as an ordinal."""
    with DATA.open(newline="") as f:
        rows = list(csv.reader(f))[1:]
    return np.array([datetime.date.fromisoformat(r[0][:10]).toordinal() for r in rows], dtype=np.float64)


def with_sessions(name):
    """A series with a session key: the sample file's days, or 24 bars a
    session for the generated walks."""
    bars = dict(SERIES[name]())
    n = len(bars["close"])
    bars["session"] = sample_days()[:n] if name == "eurusd" else (np.arange(n) // 24).astype(np.float64)
    return bars


@pytest.fixture(scope="module", params=sorted(SERIES))
def bars(request):
    return with_sessions(request.param)


def entry(cls, operation, line):
    return f"indicator.indicators.volume.{cls.__name__}.{operation}", SOURCE, line


def columns(*rows):
    return [np.array(col, dtype=np.float64) for col in zip(*rows)]


# ---------------------------------------------------------------- hand-worked values


def test_obv_by_hand():
    cols = [np.array([1.0, 2.0, 2.0, 1.0, 3.0]), np.array([10.0, 20.0, 30.0, 40.0, 50.0])]
    assert stream(OBV(), cols) == [10.0, 30.0, 30.0, -10.0, 40.0]
    assert stream(OBV("zero"), cols) == [0.0, 20.0, 20.0, -20.0, 30.0]


def test_mfi_by_hand():
    # Bars at one price each (the typical price is that price): flows 2 up,
    # 3 up, 4 down; MFI(2) over the last two.
    prices, volumes = np.array([1.0, 2.0, 3.0, 2.0]), np.array([1.0, 1.0, 1.0, 2.0])
    assert stream(MFI(2), [prices, prices, prices, volumes]) == [None, None, 100.0, 100.0 * (3.0 / 7.0)]
    # No volume, or no change of the typical price, in the window: 50.
    flat = np.full(4, 1.5)
    assert stream(MFI(2), [flat, flat, flat, np.full(4, 9.0)])[2:] == [50.0, 50.0]
    assert stream(MFI(2), [prices, prices, prices, np.zeros(4)])[2:] == [50.0, 50.0]
    # Equal sums of decimal prices are no change, though an ulp apart in binary.
    h, lo, c = np.array([1.11809, 1.11832]), np.array([1.1173, 1.11715]), np.array([1.11783, 1.11775])
    assert (h[1] + lo[1] + c[1]) / 3 != (h[0] + lo[0] + c[0]) / 3
    assert stream(MFI(1), [h, lo, c, np.array([5.0, 5.0])]) == [None, 50.0]
    assert MFI(14).warmup == 14


def test_vwap_by_hand():
    # (high, low, close, volume, session); the price is the typical price.
    cols = columns((2.0, 2.0, 2.0, 1.0, 7.0), (4.0, 4.0, 4.0, 3.0, 7.0),  # (2 + 12) / 4
                   (8.0, 8.0, 8.0, 1.0, 8.0), (1.0, 1.0, 1.0, 0.0, 8.0),  # a new session; no volume: 8
                   (5.0, 5.0, 5.0, 0.0, 9.0), (3.0, 3.0, 3.0, 2.0, 9.0))  # no volume yet: None
    assert stream(VWAP(), cols) == [2.0, 3.5, 8.0, 8.0, None, 3.0]
    assert math.isnan(VWAP.bulk(*cols)[4])
    # The close, or (high + low) / 2, in place of the typical price.
    cols = columns((4.0, 0.0, 3.0, 1.0, 0.0), (6.0, 2.0, 1.0, 1.0, 0.0))
    assert stream(VWAP("close"), cols) == [3.0, 2.0]
    assert stream(VWAP("median"), cols) == [2.0, 3.0]
    assert stream(VWAP(), cols)[1] == ((4.0 + 0.0 + 3.0) / 3 + (6.0 + 2.0 + 1.0) / 3) / 2


# ---------------------------------------------------------------- streaming, bulk, stored state


# Digests of the pickles after the first 200 bars of walk(): the armhf suite
# must store the same bytes.
PINNED = {
    "OBV()": "6260694b8a20b498",
    "OBV('zero')": "ed6972e006b6ef7c",
    "MFI()": "894eca567151694e",
    "MFI(2)": "f44a1d575cb3a4ea",
    "MFI(1)": "cc4bef41a6c71da8",
    "VWAP()": "89c19c67fd44fee2",
    "VWAP('close')": "d9b44ce0a8fd4275",
    "VWAP('median')": "575f9d33c8e7937e",
}


test_stream_equals_bulk, test_store_and_restore, test_stored_bytes = family_tests(
    CASES, PINNED, lambda: with_sessions("walk"))


# ---------------------------------------------------------------- the peers


def test_equals_talib(bars):
    talib = peer("talib")
    h, lo, c, v = (bars[name] for name in HLCV)
    assert_close(OBV.bulk(c, v), talib.OBV(c, v), rel=0.0)
    typical = (h + lo + c) / 3
    for period in (2, 5, 14):
        # A window without money flow: TA-Lib gives 0, this MFI 50.
        moved = np.abs(np.diff(typical)) > np.abs(typical[1:]) * 2.0**-50
        flow = np.convolve(moved * v[1:], np.ones(period), "valid") > 0
        none = np.concatenate([np.zeros(period, dtype=bool), ~flow])
        ours, theirs = MFI.bulk(h, lo, c, v, period), talib.MFI(h, lo, c, v, period)
        assert (ours[none] == 50.0).all() and (theirs[none] == 0.0).all()
        # TA-Lib's running sums keep a residue of 1e-14 where a window's
        # flows have all left: compared on the oscillator's scale.
        assert_close(ours[~none], theirs[~none], floor=100.0)


def test_equals_talipp(bars):
    ti = peer("talipp.indicators")
    n = 1200
    records = ohlcv(bars, n)
    h, lo, c, v, session = (bars[name][:n] for name in BARS)
    assert_close(OBV.bulk(c, v), talipp_array(talipp_values(ti.OBV, inputs=records)), rel=0.0)
    # talipp's VWAP never starts over: one session, and each session on its own.
    assert_close(VWAP.bulk(h, lo, c, v, np.zeros(n)), talipp_array(talipp_values(ti.VWAP, inputs=records)))
    ours = VWAP.bulk(h, lo, c, v, session)
    starts = np.flatnonzero(np.diff(session)) + 1
    for start, stop in zip(np.r_[0, starts], np.r_[starts, n], strict=True):
        assert_close(ours[start:stop], talipp_array(talipp_values(ti.VWAP, inputs=records[start:stop])))


# ---------------------------------------------------------------- bad arguments


def between(value, name="period", func="__init__", span="1 and 1048576"):
    return f"{func}() argument '{name}' must be between {span}, got {value}"


# (case, operation, args, kwargs, error, message or None, traceback line)
BAD = [
    (Case(MFI, inputs=HLCV), "__init__", (0,), {}, ValueError, between(0), 2),
    (Case(MFI, inputs=HLCV), "__init__", (-14,), {}, ValueError, between(-14), 2),
    (Case(MFI, inputs=HLCV), "__init__", (2**20 + 1,), {}, ValueError, between(2**20 + 1), 2),
    (Case(MFI, inputs=HLCV), "__init__", (2**31,), {}, OverflowError, int32_overflow_message(2**31), 2),
    (Case(MFI, inputs=HLCV), "__init__", (14.0j,), {}, TypeError, "an integer is required", 2),
    (Case(OBV, inputs=("close", "volume")), "__init__", ("one",), {}, ValueError,
     "__init__() argument 'start' must be 'volume' or 'zero', got 'one'", 2),
    (Case(OBV, inputs=("close", "volume")), "__init__", (0,), {}, TypeError,
     "Argument 'start' has incorrect type (expected str, got int)", 2),
    (Case(VWAP, inputs=BARS), "__init__", ("weighted",), {}, ValueError,
     "__init__() argument 'price' must be 'typical', 'close' or 'median', got 'weighted'", 2),
    (Case(VWAP, inputs=BARS), "__init__", ("close", 1), {}, TypeError,
     "__init__() takes at most 1 positional argument (2 given)", 1),
    (Case(OBV, inputs=("close", "volume")), "to_next", (1.0, NAN), {}, ValueError,
     "to_next() argument 'volume' must be finite, got nan", 2),
    (Case(VWAP, inputs=BARS), "to_next", (1.0, 1.0, 1.0, 1.0, INF), {}, ValueError,
     "to_next() argument 'session' must be finite, got inf", 2),
    (Case(MFI, inputs=HLCV), "to_next", (1.0, 1.0, 1.0, "5"), {}, TypeError, "must be real number, not str", 2),
    (Case(VWAP, inputs=BARS), "to_next", (1.0, 1.0, 1.0, 1.0), {}, TypeError,
     "to_next() takes exactly 5 positional arguments (4 given)", 1),
    (Case(OBV, inputs=("close", "volume")), "to_next", (1.0,), {"vol": 1.0}, TypeError,
     "to_next() takes exactly 2 positional arguments (1 given)", 1),
    (Case(MFI, inputs=HLCV), "bulk", ([1.0], [1.0], [1.0], [1.0, 2.0]), {}, ValueError,
     "bulk() argument 'volume' has 2 values, 'high' has 1", 4),
    (Case(VWAP, inputs=BARS), "bulk", ([1.0], [1.0], [1.0], [1.0], [NAN]), {}, ValueError,
     "bulk() argument 'session' must be finite, got nan at index 0", 7),
    (Case(MFI, inputs=HLCV), "bulk", ([1.0], [1.0], [1.0], [1.0], 0), {}, ValueError, between(0, func="bulk"), 2),
]


@pytest.mark.parametrize("case, operation, args, kwargs, error, message, line", BAD,
                         ids=[f"{c}.{op}-{i}" for i, (c, op, *_) in enumerate(BAD)])
def test_bad_arguments(case, operation, args, kwargs, error, message, line):
    ind = case.make()
    stream(ind, case.columns(with_sessions("walk")), 0, 30)
    check_refused(ind, operation, args, kwargs, error, message, entry(case.cls, operation, line))


# ---------------------------------------------------------------- hostile use


def test_reentrant_conversion():
    """A session key whose conversion feeds the indicator a bar of another
    session first: the outer bar then starts its own session again."""
    vwap = VWAP()
    stream(vwap, columns((2.0, 2.0, 2.0, 1.0, 1.0)))

    class Sneaky:
        def __float__(self):
            vwap.to_next(10.0, 10.0, 10.0, 1.0, 2.0)
            return 1.0

    assert vwap.to_next(4.0, 4.0, 4.0, 1.0, Sneaky()) == 4.0
    assert vwap.line == [2.0, 10.0, 4.0]


class Mine(MFI):
    pass


def test_subclass_round_trip():
    m = Mine(3)
    m.tag = "kept"
    cols = Case(Mine, inputs=HLCV).columns(walk())
    stream(m, cols, 0, 10)
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is Mine and back.tag == "kept" and back.line == m.line
    assert stream(back, cols, 10, 40) == stream(m, cols, 10, 40)


def test_state_from_elsewhere_refused():
    m = MFI(3)
    stream(m, Case(MFI, inputs=HLCV).columns(walk()), 0, 10)
    function, (cls, checksum, _), (line, state) = m.__reduce__()
    with pytest.raises(pickle.PickleError):
        function(cls, OBV().__reduce__()[1][1], None)
    for bad in (state[:-1], state + b"\0", b"\xff" * len(state), OBV().__reduce__()[2][1]):
        with pytest.raises(ValueError, match="^invalid MFI state$"):
            m.__setstate__((line, bad))
        assert m.__reduce__()[2][1] == state


def test_tampered_states_never_crash():
    """Every single-byte change of a stored state is refused or restores an
    indicator that runs on; in a child interpreter."""
    check_tampered_states("indicator.indicators.volume", {"OBV()": 2, "MFI(3)": 4, "VWAP()": 5})
