"""bench/pure.py gives the compiled indicators' outputs and state, value for value.

The benchmark compares the compiled indicators with these pure-Python
versions; the comparison is only honest while both compute the same thing.
"""

import importlib.util
import math
import random
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

PURE_PATH = Path(__file__).resolve().parent.parent / "bench" / "pure.py"


def load_pure():
    found = importlib.util.spec_from_file_location("bench_pure", PURE_PATH)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


pure = load_pure()


@pytest.fixture(scope="module")
def RSI():
    return pytest.importorskip("indicator.indicators.rsi").RSI


@pytest.fixture(scope="module")
def PlainGradient():
    return pytest.importorskip("indicator.indicators.PlainGradient").PlainGradient


def same(a, b):
    """Equal as results: both None, or floats equal bit for bit up to the NaN payload."""
    if a is None or b is None:
        return a is None and b is None
    if type(a) is not float or type(b) is not float:
        return False
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def assert_same_series(got, expected):
    assert len(got) == len(expected)
    bad = [(i, g, e) for i, (g, e) in enumerate(zip(got, expected)) if not same(g, e)]
    assert not bad, f"first differences (index, compiled, pure): {bad[:5]}"


def walk(n, seed, step=0.002):
    rnd = random.Random(seed)
    price, out = 1.1, []
    for _ in range(n):
        nxt = price + rnd.gauss(0.0, step)
        out.append((price, nxt))
        price = nxt
    return out


NAN, INF = float("nan"), float("inf")

VALUE_SERIES = {
    "walk": [c for _, c in walk(300, 1)],
    "non-finite": [1.0, 2.0, NAN, 4.0, 8.0, INF, 3.0, -INF, 5.0, 6.0, 7.0, NAN, 1.0, 2.0, 3.0],
    "beyond single precision": [0.0, 1e300, -1e300, 0.0, 3e38, -3e38, 1e-300, 0.0, 7e38, 1.0],
    "ints, bools and floats": [1, True, 2.5, False, 10**6, 3, -7, 0.1, 0.2, 0.3, 2**53 + 1, 4],
}

BAR_SERIES = {
    "walk": walk(300, 2),
    "zero moves": [(1.0, 1.0)] * 6 + [(1.0, 1.5), (2.0, 2.0), (1.0, 0.5)] + [(3.0, 3.0)] * 6,
    "non-finite": [(1.0, 2.0), (2.0, 1.5), (NAN, 1.0), (1.0, 3.0), (INF, 1.0), (1.0, INF), (2.0, 1.0)],
    "beyond single precision": [(0.0, 1e39), (1.0, 0.5), (-1e39, 0.0), (3e38, -3e38), (1e-46, 0.0),
                                (1.1, 1.2), (1.2, 1.15), (1.15, 1.3)],
    "ints and floats": [(10, 11), (11, 10.5), (10.5, 11.5), (11.5, 11), (True, 2), (3, False)],
}


def feed(ind, inputs):
    return [ind.to_next(*x) if isinstance(x, tuple) else ind.to_next(x) for x in inputs]


# ---------------------------------------------------------------- PlainGradient


@pytest.mark.parametrize("series", VALUE_SERIES, ids=str)
@pytest.mark.parametrize("length", [1, 2, 3, 20])
def test_plain_gradient_same_outputs_and_state(PlainGradient, length, series):
    inputs = VALUE_SERIES[series]
    compiled, mine = PlainGradient(length), pure.PlainGradient(length)
    assert_same_series(feed(compiled, inputs), feed(mine, inputs))
    current, length_state, line, window = compiled.__reduce__()[2][:4]
    assert (current, length_state) == (mine.current, mine.length)
    assert_same_series(line, mine.line)


def test_plain_gradient_zero_length_refuses_alike(PlainGradient):
    for ind in (PlainGradient(0), pure.PlainGradient(0)):
        with pytest.raises(ZeroDivisionError, match="integer division or modulo by zero"):
            ind.to_next(1.0)


# ---------------------------------------------------------------- RSI


@pytest.mark.parametrize("series", BAR_SERIES, ids=str)
@pytest.mark.parametrize("period", [14, 3, 2, 1, 0, -5])
def test_rsi_same_outputs_and_state(RSI, period, series):
    inputs = BAR_SERIES[series]
    compiled, mine = RSI(period), pure.RSI(period)
    assert_same_series(feed(compiled, inputs), feed(mine, inputs))
    assert_same_series(compiled.line, mine.line)
    down, line, period_state, up, window = compiled.__reduce__()[2][:5]
    assert period_state == mine.period
    assert_same_series([up, down], [mine.up, mine.down])
    assert_same_series(window, mine.window)


@pytest.mark.parametrize("up, down", [(-0.0, -0.0), (-0.0, 0.0), (0.0, -0.0), (NAN, 1.0), (INF, -INF)])
def test_rsi_same_from_a_restored_state(RSI, up, down):
    """Sums that __init__ never gives: signed zeros and non-finite values stay as they are."""
    bars = [(1.0, 1.0), (2.0, 1.0), (1.0, 1.5), (1.0, 1.0), (3.0, 2.0), (1.0, 4.0)]
    compiled, mine = RSI(3), pure.RSI(3)
    compiled.__setstate__((down, [], 3, up, [-0.0, 0.0]))
    mine.up, mine.down, mine.window = up, down, [-0.0, 0.0]
    for bar in bars:
        assert_same_series([compiled.to_next(*bar)], [mine.to_next(*bar)])
        state = compiled.__reduce__()[2]
        assert_same_series([state[3], state[0]], [mine.up, mine.down])
    assert_same_series(compiled.line, mine.line)


def test_rsi_documented_example_from_both(RSI):
    bars = [(10, 11), (11, 10.5), (10.5, 11.5), (11.5, 11)]
    expected = [None, None, 0.800000011920929, 0.5]
    assert_same_series(feed(RSI(3), bars), expected)
    assert_same_series(feed(pure.RSI(3), bars), expected)


# ---------------------------------------------------------------- any series

finite_or_not = st.floats(allow_nan=True, allow_infinity=True, width=64)
prices = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)


@settings(max_examples=60, deadline=None)
@given(st.integers(min_value=1, max_value=8), st.lists(finite_or_not, max_size=40))
def test_plain_gradient_any_series(PlainGradient, length, values):
    assert_same_series(feed(PlainGradient(length), values), feed(pure.PlainGradient(length), values))


@settings(max_examples=60, deadline=None)
@given(st.integers(min_value=-1, max_value=8), st.lists(st.tuples(prices | finite_or_not, prices | finite_or_not), max_size=40))
def test_rsi_any_series(RSI, period, bars):
    compiled, mine = RSI(period), pure.RSI(period)
    assert_same_series(feed(compiled, bars), feed(mine, bars))
    assert_same_series(compiled.__reduce__()[2][4], mine.window)
