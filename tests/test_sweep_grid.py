"""Sweep grids and walk-forward windows: the parts that need no cluster and no engine."""

import numpy as np
import pytest

from runner import grid as grids
from runner import walkforward
from runner.backtest import declared_parameters, load_strategy
from runner.data import InputError

DAY = 86400.0
HOUR = 3600.0


@pytest.fixture(scope="module")
def declared():
    return declared_parameters(load_strategy("strategies.steady_climb"))


@pytest.mark.parametrize(("name", "given", "values"), [
    ("k", "0.1:0.3:0.1", (0.1, 0.2, 0.3)),                 # the floats the decimal text names
    ("k", "0:1:0.25", (0.0, 0.25, 0.5, 0.75, 1.0)),
    ("k", "0.1:0.35:0.1", (0.1, 0.2, 0.3)),                # STOP off the steps: the last step below it
    ("k", "2:2:1", (2.0,)),                                  # the upper bound itself
    ("t", "0.005,0.01,0.005", (0.005, 0.01)),               # a repeat dropped, order kept
    ("t", [0.01, "0.02"], (0.01, 0.02)),                    # from Python: numbers or their text
    ("quantity", "100000:300000:100000", (100000, 200000, 300000)),
    ("quantity", "1e5,2E5", (100000, 200000)),
])
def test_axis_values(declared, name, given, values):
    axis = grids.parse_axis(name, given, declared)
    assert axis.values == values
    kind = int if name == "quantity" else float
    assert all(type(v) is kind for v in axis.values)


@pytest.mark.parametrize(("name", "given", "message"), [
    ("x", "1,2", "unknown parameter 'x'; the strategy declares k, t, s, quantity"),
    ("k", "3", "parameter k=3.0 is out of bounds: it must lie between 0 and 2"),
    ("quantity", "0,100000", "parameter quantity=0 cannot trade"),
    ("quantity", "2147483648", "parameter quantity=2147483648 cannot trade"),
    ("k", "-0.1:0.5:0.1", "parameter k=-0.1 is out of bounds"),
    ("k", "1.5:2.5:0.5", "parameter k=2.5 is out of bounds"),
    ("quantity", "1.5", "parameter quantity: 1.5 is not an integer"),
    ("k", "0.1,abc", "parameter k: 'abc' is not a number"),
    ("k", "0.1,", "parameter k: '' is not a number"),
    ("k", "nan", "parameter k: 'nan' is not a finite number"),
    ("k", "0:inf:1", "parameter k: 'inf' is not a finite number"),
    ("k", "0.5:0.1:0.1", "range '0.5:0.1:0.1' ends before it starts"),
    ("k", "0:1:0", "the step of '0:1:0' must be above 0"),
    ("k", "0:1", "range '0:1' is not START:STOP:STEP"),
    ("k", " ", "parameter k: no values given"),
    ("k", [], "parameter k: no values given"),
    ("k", "0:2:0.000001", "has more than 1000000 values"),
    ("k", "0:2:1e-300", "has more than 1000000 values"),          # past the precision of the division
])
def test_axis_refused(declared, name, given, message):
    with pytest.raises(InputError) as err:
        grids.parse_axis(name, given, declared)
    assert message in str(err.value)


def test_axes_and_fixed_from_command_line(declared):
    axes = grids.parse_axes(["k=0.1:0.2:0.1", "t=0.01,0.02,0.03"], declared)
    assert [a.name for a in axes] == ["k", "t"]
    assert list(grids.combinations(axes)) == [(0.1, 0.01), (0.1, 0.02), (0.1, 0.03),
                                        (0.2, 0.01), (0.2, 0.02), (0.2, 0.03)]
    assert grids.parse_fixed(["quantity=100000", "s=0.004"], declared, axes) == {"quantity": 100000, "s": 0.004}


@pytest.mark.parametrize(("grid", "fixed", "message"), [
    (["k=0.1", "k=0.2"], None, "parameter k is swept twice"),
    (["k"], None, "-g 'k' is not of the form NAME=VALUES"),
    ([], None, "no parameter to sweep; give at least one, e.g. grid={'k': '0.1:0.3:0.1'}"),
    (["k=0.1,0.2"], ["k=0.3"], "parameter k is both swept (-g) and fixed (-p)"),
    (["k=0.1,0.2"], ["quantity=0.5"], "parameter quantity: 0.5 is not an integer"),
    (["k=0:2:0.002", "t=0:0.1:0.0001"], None, "the grid has 1002001 combinations; at most 1000000"),
])
def test_grid_refused(declared, grid, fixed, message):
    with pytest.raises(InputError) as err:
        axes = grids.parse_axes(grid, declared)
        grids.parse_fixed(fixed, declared, axes)
    assert message in str(err.value)


# ------------------------------------------------------------------ walk-forward windows

def calendar(days, gap=(), session_opens=-2 * HOUR, bars_per_day=4):
    """Bars every 6 hours; session day d opens at d*DAY + session_opens (22:00 the evening
    before, as an FX day does); the days in `gap` have no bars."""
    start, day = [], []
    for d in range(days):
        if d in gap:
            continue
        for b in range(bars_per_day):
            start.append(d * DAY + session_opens + b * 6 * HOUR)
            day.append(d)
    return np.array(start), np.array(day)


def spans(ws):
    return [(w.train, w.test, w.warmup, w.partial) for w in ws]


@pytest.mark.parametrize(("train", "test", "gap", "expected"), [
    # Boundaries on session opens; the last test span ends with the data before TEST has passed.
    (3 * DAY, 2 * DAY, (), [((0, 12), (12, 20), 8, False), ((8, 20), (20, 28), 16, False),
                            ((16, 28), (28, 36), 24, False), ((24, 36), (36, 40), 32, True)]),
    # A boundary inside a session day moves on to the next day's open; the last test span,
    # with no session open after its nominal end, runs on to the end of the data.
    (3 * DAY + 5 * HOUR, 3 * DAY, (), [((0, 16), (16, 28), 12, False), ((12, 28), (28, 40), 24, False)]),
    # A test span ending exactly with the data is not partial.
    (4 * DAY, 3 * DAY, (), [((0, 16), (16, 28), 12, False), ((12, 28), (28, 40), 24, False)]),
    # A day without bars: the window testing on it and the one training on it are left out.
    (DAY, DAY, (4,), [((0, 4), (4, 8), 0, False), ((4, 8), (8, 12), 4, False), ((8, 12), (12, 16), 8, False),
                      ((16, 20), (20, 24), 16, False), ((20, 24), (24, 28), 20, False),
                      ((24, 28), (28, 32), 24, False), ((28, 32), (32, 36), 28, False)]),
    # Data shorter than the training span: no window.
    (20 * DAY, DAY, (), []),
])
def test_windows_on_hand_made_calendar(train, test, gap, expected):
    start, day = calendar(10, gap=gap)
    assert spans(walkforward.windows(start, start + 6 * HOUR, day, train, test)) == expected


def test_windows_index_and_test_spans_follow_each_other():
    start, day = calendar(30)
    ws = walkforward.windows(start, start + 6 * HOUR, day, 7 * DAY, 5 * DAY)
    assert [w.index for w in ws] == list(range(len(ws)))
    assert all(a.test[1] == b.test[0] for a, b in zip(ws, ws[1:]))
    assert ws[-1].test[1] == len(start)
    assert all(day[w.warmup] == day[w.test[0] - 1] != day[w.test[0]] for w in ws)


@pytest.mark.parametrize(("text", "expected"), [("180d:30d", (180 * DAY, 30 * DAY)), ("1d12h:1 days", (1.5 * DAY, DAY)),
                                                 ("12h:90min", (12 * HOUR, 1.5 * HOUR)),
                                                 ("2w:1d", (14 * DAY, DAY))])
def test_walk_forward_spans(text, expected):
    pytest.importorskip("pandas")
    assert walkforward.parse_spans(text) == expected


@pytest.mark.parametrize(("text", "message"), [("180d", "is not TRAIN:TEST"), ("180x:30d", "'180x' is not a duration"),
                                               ("0d:30d", "'0d' must be a positive duration"),
                                               ("180d:-1d", "'-1d' must be a positive duration")])
def test_walk_forward_spans_refused(text, message):
    pytest.importorskip("pandas")
    with pytest.raises(InputError, match=message):
        walkforward.parse_spans(text)


def test_stitch_carries_each_span_result_on():
    curve = walkforward.stitch(100.0, [[100.0, 110.0, 105.0], [100.0, 90.0], [100.0, 100.0]])
    assert curve.tolist() == [100.0, 110.0, 105.0, 105.0, 95.0, 95.0, 95.0]
