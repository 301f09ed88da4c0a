"""indicator.indicators.rsi: the RSI indicator, its properties and its pickled state."""

import copy
import gc
import json
import math
import pickle
import struct
import sys
import weakref

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import indicator.indicators.rsi as rsi_module
from indicator.indicators.rsi import RSI
from indicator.indicators.rsi import __pyx_unpickle_RSI as unpickle

from conftest import examples, int32_overflow_message, run_python
from indicator_checks import (Indicator, binfloat, check_cycle_collected, check_pickle_error_imported_each_time,
                              check_reduce_errors, check_rejected_checksum, fails, state_of)
from reference_models import rsi_run, same, same_series

CHECKSUM = 0x544DD90
ACCEPTED = (0x544DD90, 0xBED90B5, 0xEA4C80)
KIND = Indicator(RSI, rsi_module, "indicator/indicators/rsi", CHECKSUM,
                 "Incompatible checksums (0x{:x} vs (0x544dd90, 0xbed90b5, 0x0ea4c80) = (down, line, period, up, window))")
NAN, INF = math.nan, math.inf


# ---------------------------------------------------------------- helpers


def state(r):
    """(down, line, period, up, window) as __reduce__ hands them out."""
    return state_of(r)[:5]


def snapshot(r):
    down, line, period, up, window = state(r)
    return (down, None if line is None else list(line), period, up, None if window is None else list(window))


def restored(down, line, period, up, window, cls=RSI):
    r = cls.__new__(cls)
    r.__setstate__((down, line, period, up, window))
    return r


def feed(r, bars):
    return [r.to_next(o, c) for o, c in bars]


def same_state(a, b):
    return all(same_series(x, y) if isinstance(x, list) else same(x, y) for x, y in zip(a, b, strict=True))


class MyList(list):
    pass


class Sub(RSI):
    pass


# ---------------------------------------------------------------- the class


def test_class_surface():
    assert RSI.__name__ == "RSI" and RSI.__module__ == "indicator.indicators.rsi"
    assert repr(RSI) == "<class 'indicator.indicators.rsi.RSI'>"
    assert rsi_module.export is RSI and RSI.__bases__ == (object,)
    assert RSI.__doc__ is None and RSI.to_next.__doc__ is None
    assert RSI.to_next.__qualname__ == "RSI.to_next"
    assert unpickle.__module__ == "indicator.indicators.rsi" and unpickle.__qualname__ == "__pyx_unpickle_RSI"
    assert RSI.__dictoffset__ == 0 and RSI.__weakrefoffset__ == 0
    r = RSI(3)
    with pytest.raises(TypeError):
        weakref.ref(r)
    for name in ("up", "down", "window", "anything"):
        with pytest.raises(AttributeError, match=f"'indicator.indicators.rsi.RSI' object has no attribute '{name}'"):
            setattr(r, name, 1.0)
        assert not hasattr(r, name)
    s = Sub(3)
    s.label = "x"
    assert s.__dict__ == {"label": "x"}


def test_loads_without_numpy(write_module):
    root = write_module({"numpy/__init__.py": "raise ImportError('no NumPy here')"})
    result = run_python("""
        import sys
        from indicator.indicators.rsi import RSI
        r = RSI(1)
        print(r.to_next(1, 2), "numpy" in sys.modules)
    """, path=[root])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.0 False\n"


# ---------------------------------------------------------------- the series


RISE, FALL, FLAT = (1.0, 2.0), (2.0, 1.5), (1.25, 1.25)

# (period, bars, outputs, (up, down, window) afterwards)
WORKED = [
    (3, [(10, 11), (11, 10.5), (10.5, 11.5), (11.5, 11)], [None, None, 0.800000011920929, 0.5],
     (1.0, 0.5, [1.0, -0.5])),
    (3, [(1.1, 1.2), (1.2, 1.15), (1.15, 1.3), (1.3, 1.25), (1.25, 1.25)],
     [None, None, 0.8333331346511841, 0.5999999046325684, 0.7500001788139343], None),
    (14, [RISE] * 13 + [FALL], [None] * 13 + [0.9629629850387573], (12.0, 0.5, [1.0] * 12 + [-0.5])),
    (1, [RISE, FALL, FLAT], [1.0, 0.0, None], (0.0, 0.0, [])),
    (0, [RISE, FALL, FLAT], [1.0, 0.0, None], (0.0, 0.0, [])),
    (-5, [RISE, FALL, FLAT], [1.0, 0.0, None], (0.0, 0.0, [])),
    (4, [RISE] * 6, [None, None, None, 1.0, 1.0, 1.0], (3.0, 0.0, [1.0, 1.0, 1.0])),
    (4, [FALL] * 6, [None, None, None, 0.0, 0.0, 0.0], (0.0, 1.5, [-0.5, -0.5, -0.5])),
    (4, [FLAT] * 6, [None] * 6, (0.0, 0.0, [0.0, 0.0, 0.0])),
    # A NaN move goes to `down`; every later sum is NaN, nothing is retired.
    (2, [RISE, (1.0, NAN), RISE, FALL], [None, None, None, None], (2.0, NAN, [-0.5])),
    # 1e300 rounds to infinity; retiring it leaves inf - inf.
    (2, [(0.0, 1e300), FALL], [None, NAN], (NAN, 0.5, [-0.5])),
    (2, [(1, 2), (np.float32(2), True), (np.int64(1), 3.0)], [None, 0.5, 0.6666666865348816], None),
]


@pytest.mark.parametrize("period, bars, outputs, after", WORKED)
def test_worked_examples(period, bars, outputs, after):
    r = RSI(period)
    assert same_series(feed(r, bars), outputs)
    model_outputs, model_after = rsi_run(bars, period)
    assert same_series(model_outputs, outputs)
    down, line, period_, up, window = state(r)
    assert line is r.line and same_series(line, outputs) and period_ == period
    assert same_state((up, down, window), model_after)
    if after is not None:
        assert same_state((up, down, window), after)


def test_keyword_arguments():
    a, b = RSI(period=3), RSI(3)
    assert feed(a, [(1, 2), (2, 1), (1, 3)]) == [b.to_next(new_open=o, new_close=c) for o, c in [(1, 2), (2, 1), (1, 3)]]


def test_a_value_with_no_movement_does_not_retire_the_oldest_move():
    r = restored(0.0, [], 1, -5.0, [])  # sums that never show movement
    assert r.to_next(1.0, 2.0) is None
    assert snapshot(r) == (0.0, [None], 1, -4.0, [])  # the move left the window, not the sum


prices = st.one_of(
    st.floats(),  # NaN and infinities included
    st.sampled_from([0.0, -0.0, 1.1, 1.15, 1e300, -1e300, 3.4e38, 1e-45, 2.0**-149]),
    st.integers(-100, 100).map(float),
)
bars = st.one_of(prices.map(lambda p: (p, p)), st.tuples(prices, prices))


@settings(max_examples=examples(300))
@given(st.integers(-3, 16), st.lists(bars, max_size=60))
def test_random_bars_against_the_reference(period, series):
    r = RSI(period)
    outputs = feed(r, series)
    model_outputs, (up, down, window) = rsi_run(series, period)
    assert same_series(outputs, model_outputs)
    assert same_state(state(r), (down, model_outputs, period, up, window))


# ---------------------------------------------------------------- arguments and properties


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__init__() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {}, TypeError, "__init__() takes exactly 1 positional argument (2 given)"),
    ((3,), {"period": 3}, TypeError, "__init__() got multiple values for keyword argument 'period'"),
    ((), {"period": 3, "x": 1}, TypeError, "__init__() got an unexpected keyword argument 'x'"),
    ((), {"length": 3}, TypeError, "__init__() takes exactly 1 positional argument (0 given)"),
])
def test_constructor_argument_errors(args, kwargs, error, message):
    fails(error, message, KIND.entry("__init__", 17), RSI, *args, **kwargs)


@pytest.mark.parametrize("argument, error, message", [
    ("14", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, int32_overflow_message(2**31)),
    (-2**31 - 1, OverflowError, int32_overflow_message(-2**31 - 1)),
])
def test_a_failed_period_conversion_comes_after_the_reset(argument, error, message):
    r = RSI(3)
    feed(r, [(1, 2), (2, 1), (1, 3)])
    old_line = r.line
    fails(error, message, KIND.entry("__init__", 22), r.__init__, argument)
    assert snapshot(r) == (0.0, [], 3, 0.0, []) and r.line is not old_line
    assert old_line == [None, None, 0.75]


@pytest.mark.parametrize("argument, period", [(14.9, 14), (-0.9, 0), (True, 1), (np.int16(7), 7), (2**31 - 1, 2**31 - 1)])
def test_period_conversions(argument, period):
    assert RSI(argument).period == period


def test_a_second_init_starts_over():
    r = RSI(2)
    feed(r, [(1, 2), (2, 1)])
    old_line = r.line
    r.__init__(3)
    assert snapshot(r) == (0.0, [], 3, 0.0, []) and old_line == [None, 0.5]
    assert feed(r, [(1, 2)] * 3) == [None, None, 1.0]


@pytest.mark.parametrize("args, kwargs, message", [
    ((1.0,), {}, "to_next() takes exactly 2 positional arguments (1 given)"),
    ((1.0, 2.0, 3.0), {}, "to_next() takes exactly 2 positional arguments (3 given)"),
    ((), {"new_close": 2.0}, "to_next() takes exactly 2 positional arguments (0 given)"),
    ((1.0,), {"new_open": 2.0}, "to_next() takes exactly 2 positional arguments (1 given)"),
    ((1.0, 2.0), {"new_open": 2.0}, "to_next() got multiple values for keyword argument 'new_open'"),
    ((1.0, 2.0), {"x": 1}, "to_next() got an unexpected keyword argument 'x'"),
    ((None, 1.0), {}, "must be real number, not NoneType"),
    ((1.0, "2"), {}, "must be real number, not str"),
])
def test_to_next_argument_errors_change_nothing(args, kwargs, message):
    r = RSI(2)
    r.to_next(1.0, 2.0)
    before = snapshot(r)
    fails(TypeError, message, KIND.entry("to_next", 23), r.to_next, *args, **kwargs)
    assert snapshot(r) == before


def test_period_is_read_only():
    r = RSI(5)
    message = "attribute 'period' of 'indicator.indicators.rsi.RSI' objects is not writable"
    with pytest.raises(AttributeError, match=message):
        r.period = 6
    with pytest.raises(AttributeError, match=message):
        del r.period
    assert r.period == 5 and RSI.__new__(RSI).period == 0


@pytest.mark.parametrize("value, message", [
    ((), "Expected list, got tuple"),
    (MyList(), "Expected list, got MyList"),
    ("abc", "Expected list, got str"),
    (np.zeros(1), "Expected list, got numpy.ndarray"),
])
def test_line_refuses_anything_but_a_list_or_none(value, message):
    r = RSI(2)
    line = r.line
    fails(TypeError, message, KIND.entry("line.__set__", 12), setattr, r, "line", value)
    assert r.line is line


def test_line_is_the_list_itself():
    r = RSI(1)
    mine = [("earlier",)]
    r.line = mine
    r.to_next(1.0, 2.0)
    assert r.line is mine and mine == [("earlier",), 1.0]
    mine.clear()  # what a caller does to the list, the indicator sees
    r.to_next(2.0, 1.0)
    assert r.line == [0.0]
    r.line = None
    assert r.line is None
    r.line = []
    del r.line
    assert r.line is None
    assert RSI.__new__(RSI).line is None


# ---------------------------------------------------------------- failures and the state they leave


def blank():
    return RSI.__new__(RSI)


def without_line(period):
    r = RSI(period)
    r.line = None
    return r




# (case, instance, bar, error, message, line, (down, line, period, up, window) afterwards)
FAILURES = [
    ("blank, rising bar", blank, (1.0, 2.0), AttributeError, "'NoneType' object has no attribute 'append'", 36,
     (0.0, None, 0, 1.0, None)),
    ("blank, falling bar", blank, (2.0, 1.0), AttributeError, "'NoneType' object has no attribute 'append'", 36,
     (1.0, None, 0, 0.0, None)),
    ("filling, no line", lambda: without_line(3), (1.0, 3.0), AttributeError,
     "'NoneType' object has no attribute 'append'", 39, (0.0, None, 3, 2.0, [2.0])),
    ("oldest move not a number", lambda: restored(0.0, [], 1, 0.0, ["x", 5.0]), (1.0, 2.0), TypeError,
     "must be real number, not str", 42, (0.0, [], 1, 1.0, [5.0, 1.0])),
    ("no movement, no line", lambda: without_line(1), (1.0, 1.0), AttributeError,
     "'NoneType' object has no attribute 'append'", 47, (0.0, None, 1, 0.0, [])),
    ("a value, no line", lambda: without_line(1), (1.0, 2.0), AttributeError,
     "'NoneType' object has no attribute 'append'", 54, (0.0, None, 1, 0.0, [])),
]


@pytest.mark.parametrize("case, make, bar, error, message, line, after", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_leave_the_documented_state(case, make, bar, error, message, line, after):
    r = make()
    fails(error, message, KIND.entry("to_next", line), r.to_next, *bar)
    assert snapshot(r) == after


MEMORY_PROBE = """
import json, _testcapi
from indicator.indicators.rsi import RSI

hoard = []

def failing_lines(make, call):
    '''Fails each allocation of `call` in turn; the lines of the entries the
    module added.'''
    seen = set()
    for start in range(16):
        obj = make()
        # Hold many new lists and floats so that the free lists are empty
        # and every list or float the call makes is a real allocation.
        hoard.append(([[] for _ in range(300)], [i + 0.5 for i in range(300)]))
        _testcapi.set_nomemory(start, start + 1)
        try:
            call(obj)
        except MemoryError as e:
            tb = e.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            if tb.tb_frame.f_code.co_name.startswith("indicator."):
                seen.add((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        finally:
            _testcapi.remove_mem_hooks()
    return sorted(seen)


print(json.dumps({
    "init": failing_lines(lambda: RSI.__new__(RSI), lambda r: r.__init__(5)),
    "period": failing_lines(lambda: RSI(100000), lambda r: r.period),
    "filling": failing_lines(lambda: RSI(5), lambda r: r.to_next(1.0, 2.0)),
    "flat": failing_lines(lambda: RSI(1), lambda r: r.to_next(1.0, 1.0)),
    "value": failing_lines(lambda: RSI(1), lambda r: r.to_next(1.0, 2.0)),
}))
"""


def test_out_of_memory_lines():
    pytest.importorskip("_testcapi")
    result = run_python(MEMORY_PROBE)
    assert result.returncode == 0, result.stderr
    lines = {k: [tuple(e) for e in v] for k, v in json.loads(result.stdout).items()}
    init, period, to_next = (KIND.entry(op, 0)[0] for op in ("__init__", "period.__get__", "to_next"))
    assert lines == {
        "init": [(init, 20), (init, 21)],
        "period": [(period, 11)],
        "filling": [(to_next, 36), (to_next, 39)],
        "flat": [(to_next, 36), (to_next, 47)],
        "value": [(to_next, 36), (to_next, 54), (to_next, 55)],
    }


# ---------------------------------------------------------------- reduce


def test_reduce_forms():
    assert blank().__reduce__() == (unpickle, (RSI, CHECKSUM, (0.0, None, 0, 0.0, None)))
    r = RSI(4)
    assert r.__reduce__() == (unpickle, (RSI, CHECKSUM, None), (0.0, [], 4, 0.0, []))
    for line, window in (([], None), (None, [])):
        assert restored(0.0, line, 0, 0.0, window).__reduce__() == (unpickle, (RSI, CHECKSUM, None),
                                                                   (0.0, line, 0, 0.0, window))
    assert Sub.__new__(Sub).__reduce__() == (unpickle, (Sub, CHECKSUM, None), (0.0, None, 0, 0.0, None, {}))


def test_the_state_tuple_shares_line_and_window():
    r = RSI(3)
    _, line, _, _, window = state(r)
    r.to_next(1.0, 2.0)
    assert line == [None] and window == [1.0] and line is r.line


def test_reduce_errors(monkeypatch):
    check_reduce_errors(KIND, RSI(2), monkeypatch)


# ---------------------------------------------------------------- round trips

SERIES = [(10, 11), (11, 10.5), (10.5, 11.5), (11.5, 11)]
MORE = [(11, 12), (12, 11.9), (1.1, 1.2), (3, 3), (2, 1e300)]


def fed(cls=RSI, period=3, bars=SERIES):
    r = cls(period)
    feed(r, bars)
    return r


def continues_like(a, b, bars=MORE):
    return same_series(feed(a, bars), feed(b, bars)) and same_state(state(a), state(b))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip_through_every_protocol(protocol):
    r = fed()
    q = pickle.loads(pickle.dumps(r, protocol))
    assert type(q) is RSI and snapshot(q) == snapshot(r)
    assert continues_like(r, q)
    assert snapshot(pickle.loads(pickle.dumps(blank(), protocol))) == (0.0, None, 0, 0.0, None)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_subclass_round_trip_keeps_type_and_attributes(protocol):
    s = fed(Sub)
    s.label = "rsi"
    t = pickle.loads(pickle.dumps(s, protocol))
    assert type(t) is Sub and t.__dict__ == {"label": "rsi"}
    assert continues_like(s, t)


@pytest.mark.parametrize("value", [0.1, 1e-45, 3.4028234663852886e38, -0.0, INF, NAN, 1 / 3])
def test_sums_round_trip_exactly(value):
    r = restored(value, [], 3, value, [])
    expected = struct.unpack("f", struct.pack("f", value))[0]
    q = pickle.loads(pickle.dumps(r))
    assert same(state(q)[0], expected) and same(state(q)[3], expected)
    assert same(state(restored(0.1, [], 3, 0.1, []))[3], 0.10000000149011612)


def test_copy_shares_line_and_window_deepcopy_does_not():
    r = fed()
    shallow, deep = copy.copy(r), copy.deepcopy(r)
    assert shallow.line is r.line and state(shallow)[4] is state(r)[4]
    assert deep.line is not r.line and state(deep)[4] is not state(r)[4]
    assert snapshot(deep) == snapshot(r)
    shallow.to_next(11, 12)
    assert len(r.line) == 5 and state(r)[4] == [-0.5, 1.0]
    assert deep.line == [None, None, 0.800000011920929, 0.5]


# ---------------------------------------------------------------- the stored format


# Protocol 2, written opcode by opcode from the stored layout: the
# reconstruction function and the class by module path and name, the
# checksum, then the state (down, line, period, up, window) applied by BUILD.
# It is a period-3 RSI fed the four bars of SERIES.
GOLDEN = (
    b"\x80\x02"
    b"cindicator.indicators.rsi\n__pyx_unpickle_RSI\n"
    b"cindicator.indicators.rsi\nRSI\n"
    b"J" + struct.pack("<i", 0x544DD90) + b"N\x87R"  # (type, checksum, None) -> blank instance
    b"(" + binfloat(0.5)  # down
    + b"](NN" + binfloat(0.800000011920929) + binfloat(0.5) + b"e"  # line
    b"K\x03" + binfloat(1.0)  # period, up
    + b"](" + binfloat(1.0) + binfloat(-0.5) + b"e"  # window
    b"tb."
)


def test_golden_pickle_loads_and_continues():
    r = pickle.loads(GOLDEN)
    assert type(r) is RSI and r.period == 3
    assert snapshot(r) == (0.5, [None, None, 0.800000011920929, 0.5], 3, 1.0, [1.0, -0.5])
    assert continues_like(r, fed())
    assert same_series(r.line, rsi_run(SERIES + MORE, 3)[0])


# ---------------------------------------------------------------- reconstruction


@pytest.mark.parametrize("checksum", ACCEPTED + (True + ACCEPTED[2] - 1, float(ACCEPTED[1]) + 0.5))
def test_accepted_checksums(checksum):
    assert snapshot(unpickle(RSI, checksum, None)) == (0.0, None, 0, 0.0, None)
    r = unpickle(__pyx_type=Sub, __pyx_checksum=checksum, __pyx_state=(1.5, [None], 2, 2.5, [1.0], {"a": 1}))
    assert type(r) is Sub and snapshot(r) == (1.5, [None], 2, 2.5, [1.0]) and r.a == 1


@pytest.mark.parametrize("checksum", [0, 1, -1, CHECKSUM - 1, 0x58F8997, 0x9A236C5, 0xCF248E0, sys.maxsize,
                                      -sys.maxsize - 1])
def test_rejected_checksums(checksum):
    check_rejected_checksum(KIND, checksum)


def test_pickle_error_is_imported_at_each_rejection(monkeypatch):
    check_pickle_error_imported_each_time(KIND, monkeypatch)


@pytest.mark.parametrize("args, error, message, line", [
    ((RSI, "88399248", None), TypeError, "an integer is required", 4),
    ((RSI, sys.maxsize + 1, None), OverflowError, "Python int too large to convert to C ssize_t", 4),
    ((int, CHECKSUM, None), TypeError,
     "indicator.indicators.rsi.RSI.__new__(int): int is not a subtype of indicator.indicators.rsi.RSI", 7),
    ((RSI, CHECKSUM, [0.0, None, 0, 0.0, None]), TypeError, "Expected tuple, got list", 9),
    ((RSI, CHECKSUM, (0.0, None)), IndexError, "tuple index out of range", 9),
    ((RSI,), TypeError, "__pyx_unpickle_RSI() takes exactly 3 positional arguments (1 given)", 1),
])
def test_reconstruction_errors(args, error, message, line):
    fails(error, message, KIND.entry("unpickle", line), unpickle, *args)


# ---------------------------------------------------------------- set-state


class Half:
    def __float__(self):
        return 0.5


class Seven:
    def __index__(self):
        return 7


OLD = (9.0, ["old"], 9, 9.0, [9.0])

# (state, error, message, state afterwards)
SET_STATE = [
    ((0.1, [], 2.9, 1e300, [1.0]), None, None, (0.10000000149011612, [], 2, INF, [1.0])),
    ((Half(), None, True, Seven(), None), None, None, (0.5, None, 1, 7.0, None)),
    ((np.float64(0.25), [], np.int8(3), 1, [], "ignored"), None, None, (0.25, [], 3, 1.0, [])),
    (None, TypeError, "'NoneType' object is not subscriptable", OLD),
    ([0.0, [], 1, 0.0, []], TypeError, "Expected tuple, got list", OLD),
    ((1.0, [], 2, 3.0), IndexError, "tuple index out of range", (1.0, [], 2, 3.0, [9.0])),
    (("0.5", [], 2, 0.0, []), TypeError, "must be real number, not str", OLD),
    ((1.0, (), 2, 0.0, []), TypeError, "Expected list, got tuple", (1.0, ["old"], 9, 9.0, [9.0])),
    ((1.0, [], "2", 0.0, []), TypeError, "an integer is required", (1.0, [], 9, 9.0, [9.0])),
    ((1.0, [], 2**31, 0.0, []), OverflowError, int32_overflow_message(2**31), (1.0, [], 9, 9.0, [9.0])),
    ((1.0, [], 2, None, []), TypeError, "must be real number, not NoneType", (1.0, [], 2, 9.0, [9.0])),
    ((1.0, [], 2, 0.0, np.zeros(1)), TypeError, "Expected list, got numpy.ndarray", (1.0, [], 2, 0.0, [9.0])),
    ((1.0, [], 2, 0.0, MyList()), TypeError, "Expected list, got MyList", (1.0, [], 2, 0.0, [9.0])),
]


@pytest.mark.parametrize("new_state, error, message, after", SET_STATE)
def test_setstate_field_by_field(new_state, error, message, after):
    r = restored(*OLD)
    if error is None:
        assert r.__setstate__(new_state) is None
    else:
        fails(error, message, KIND.entry("__setstate__", 17), r.__setstate__, __pyx_state=new_state)
    assert same_state(snapshot(r), after)


def test_a_float_conversion_error_propagates():
    class Broken:
        def __float__(self):
            raise ArithmeticError("no float")

    with pytest.raises(ArithmeticError, match="no float"):
        restored(Broken(), [], 1, 0.0, [])
    r = restored(-1.0, [], 1, -1.0, [])  # -1.0 is a value like any other
    assert snapshot(r) == (-1.0, [], 1, -1.0, [])


def test_setstate_arity():
    fails(TypeError, "__setstate__() takes exactly 1 positional argument (2 given)", KIND.entry("__setstate__", 16),
          RSI(1).__setstate__, 1, 2)


def test_setstate_updates_only_a_dictionary_that_exists():
    s = Sub.__new__(Sub)
    s.__setstate__((0.0, [], 1, 0.0, [], {"a": 1}, "ignored"))
    assert s.__dict__ == {"a": 1}
    r = restored(0.0, [], 1, 0.0, [])
    r.__setstate__((0.0, [], 2, 0.0, [], {"a": 1}))
    assert r.period == 2 and not hasattr(r, "a")
    with pytest.raises(ValueError, match="dictionary update sequence element #0"):
        s.__setstate__((0.0, [], 1, 0.0, [], ["xyz"]))


# ---------------------------------------------------------------- garbage collection


def test_cycle_through_line_is_collected():
    r = RSI(2)
    assert any(x is state(r)[4] for x in gc.get_referents(r))
    check_cycle_collected(KIND, lambda obj, line: setattr(obj, "line", line))
