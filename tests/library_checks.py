"""Checks shared by the families of the indicator library
(indicator.indicators.averages, momentum, volatility, trend, volume): the
bar series they are fed, streaming against bulk, store and restore at
any point, the stored bytes' digest, and the comparison with the peer
libraries. Each family's test module holds its own tables of cases.

The series are the real hourly EUR/USD bars of the host's sample data and
generated walks whose prices are multiples of 2^-16 (exact on every
platform: the digests pinned in the tests are those of x86_64 and must be
the same under the 32-bit ARM suite) with gaps (jumps of many ticks
between a close and the next open) and constant stretches (bars whose
open, high, low and close are one price, with no volume)."""

import csv
import hashlib
import math
import pickle
from functools import cache
from pathlib import Path

import numpy as np
import pytest

from conftest import last_entry

DATA = Path(__file__).resolve().parents[1] / "host" / "python" / "runner" / "data" / "EURUSD_H1.csv"
COLUMNS = ("open", "high", "low", "close", "volume")


@cache
def eurusd():
    """The sample file's bars: a dict of float64 arrays by column."""
    with DATA.open(newline="") as f:
        rows = list(csv.reader(f))[1:]
    return {name: np.array([float(r[i + 1]) for r in rows]) for i, name in enumerate(COLUMNS)}


@cache
def walk(n=3000, seed=7):
    """A generated series: a random walk in ticks of 2^-16 around 1.0 with a
    gap every 200 bars and a constant stretch of 40 bars every 500."""
    rng = np.random.Generator(np.random.PCG64(seed))
    steps = rng.integers(-40, 41, size=n)
    steps[::200] *= 25  # gaps
    opens = np.empty(n)
    closes = np.empty(n)
    highs = np.empty(n)
    lows = np.empty(n)
    volume = rng.integers(1, 5000, size=n).astype(np.float64)
    level = 65536
    wick = rng.integers(0, 30, size=(n, 2))
    for i in range(n):
        o = level
        if i % 500 >= 460:  # flat: every price the same, no volume
            c = h = lo = o
            volume[i] = 0.0
        else:
            c = o + int(steps[i])
            h = max(o, c) + int(wick[i, 0])
            lo = min(o, c) - int(wick[i, 1])
        opens[i], closes[i], highs[i], lows[i] = o, c, h, lo
        level = c + (int(steps[(i + 1) % n]) if i % 200 == 199 else 0)
    scale = 2.0**-16
    return {"open": opens * scale, "high": highs * scale, "low": lows * scale, "close": closes * scale,
            "volume": volume}


SERIES = {"eurusd": eurusd, "walk": walk}


def columns(series, names):
    """The arrays `names` of a series ("eurusd" or "walk")."""
    data = SERIES[series]()
    return [data[n] for n in names]


# ---------------------------------------------------------------- streaming and bulk


def feed(obj, cols, start=0, stop=None):
    """to_next for rows start..stop of the columns; the results."""
    stop = len(cols[0]) if stop is None else stop
    return [obj.to_next(*(float(c[i]) for c in cols)) for i in range(start, stop)]


def as_arrays(results, nout):
    """Streamed results as the bulk form gives them: NaN for None; one
    array, or a tuple of `nout`."""
    if nout == 1:
        return np.array([math.nan if r is None else r for r in results])
    return tuple(np.array([math.nan if r is None else r[j] for r in results]) for j in range(nout))


def identical(a, b):
    """Same float64 bits, NaN included."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.view(np.uint64).tolist() == b.view(np.uint64).tolist()


def check_stream_is_bulk(cls, cols, params):
    """to_next over the columns gives what bulk gives, bit for bit; the
    warm-up (None, NaN) is `warmup` values long."""
    obj = cls(**params)
    streamed = feed(obj, cols)
    assert obj.line == streamed
    nout = len(streamed[-1]) if isinstance(streamed[-1], tuple) else 1
    bulk = cls.bulk(*cols, **params)
    got = as_arrays(streamed, nout)
    if nout == 1:
        assert identical(got, bulk)
    else:
        assert isinstance(bulk, tuple) and len(bulk) == nout
        assert all(identical(g, b) for g, b in zip(got, bulk))
    first = next(i for i, r in enumerate(streamed) if r is not None)
    assert first == obj.warmup
    assert all(r is not None for r in streamed[first:])
    return streamed


def check_restore_anywhere(cls, cols, params, points):
    """Pickled at each of `points` and restored, an indicator goes on as
    the one never stored does; so does a copy."""
    import copy

    whole = cls(**params)
    expected = feed(whole, cols)
    n = len(cols[0])
    for at in points:
        obj = cls(**params)
        feed(obj, cols, 0, at)
        back = pickle.loads(pickle.dumps(obj))
        twin = copy.deepcopy(obj)
        assert back.line == expected[:at]
        assert feed(back, cols, at, n) == expected[at:]
        assert feed(twin, cols, at, n) == expected[at:]
        assert feed(obj, cols, at, n) == expected[at:]


def state_digest(obj):
    """The SHA-256 of an indicator's stored state (its bytes and its line)."""
    line, state = obj.__reduce__()[2]
    return hashlib.sha256(pickle.dumps((line, state), protocol=4)).hexdigest()


# ---------------------------------------------------------------- peers


def relative_error(got, want):
    """The largest |got - want| / |want| where `want` has a value (and
    `got` must have one exactly there); where want is 0, |got| itself."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want)), "warm-ups differ"
    m = ~np.isnan(want)
    if not m.any():
        return 0.0
    scale = np.where(want[m] == 0.0, 1.0, np.abs(want[m]))
    return float(np.max(np.abs(got[m] - want[m]) / scale))


def talib():
    return pytest.importorskip("talib")


def talipp_outputs(indicator, fields=None):
    """A talipp indicator's output values as arrays: NaN for None; with
    `fields`, one array per attribute of its value records (NaN where a
    record or its attribute is None)."""
    values = list(indicator)
    if fields is None:
        return np.array([math.nan if v is None else float(v) for v in values])
    def value(v, f):
        x = None if v is None else getattr(v, f)
        return math.nan if x is None else float(x)

    return tuple(np.array([value(v, f) for v in values]) for f in fields)


def ohlcv(series, n=None):
    """The series as talipp's OHLCV records."""
    ohlcv_type = pytest.importorskip("talipp.ohlcv").OHLCV
    data = SERIES[series]()
    n = len(data["close"]) if n is None else n
    return [ohlcv_type(float(data["open"][i]), float(data["high"][i]), float(data["low"][i]),
                       float(data["close"][i]), float(data["volume"][i])) for i in range(n)]


# ---------------------------------------------------------------- errors


def check_failure(call, error, message, qualname=None):
    """call() raises `error` with exactly `message`; with `qualname`, the
    innermost traceback entry names that operation."""
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
    if qualname is not None:
        assert last_entry(info.value)[0] == qualname
    return info.value
