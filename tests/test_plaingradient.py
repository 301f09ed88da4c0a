"""indicator.indicators.PlainGradient: the slope indicator and its pickled state."""

import builtins
import copy
import gc
import math
import pickle
import struct
import sys
import weakref

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import indicator.indicators.PlainGradient as pg_module
from indicator.indicators.PlainGradient import PlainGradient
from indicator.indicators.PlainGradient import __pyx_unpickle_PlainGradient as unpickle

from conftest import examples, int32_overflow_message, run_python
from indicator_checks import (Indicator, binfloat, check_cycle_collected, check_pickle_error_imported_each_time,
                              check_reduce_errors, check_rejected_checksum, fails, state_of)
from reference_models import f32, gradient_series, same_series

CHECKSUM = 0x58F8997
ACCEPTED = (0x58F8997, 0x9A236C5, 0xCF248E0)
KIND = Indicator(PlainGradient, pg_module, "indicator/indicators/PlainGradient", CHECKSUM,
                 "Incompatible checksums (0x{:x} vs (0x58f8997, 0x9a236c5, 0xcf248e0) = (current, length, line, window))")


# ---------------------------------------------------------------- helpers


def state(p):
    """(current, length, line, window) as __reduce__ hands them out."""
    return state_of(p)[:4]


def snapshot(p):
    """The state with copies of line and of the window's values."""
    current, length, line, window = state(p)
    return (current, length, None if line is None else list(line),
            None if window is None else [float(v) if isinstance(v, (float, np.floating)) else v for v in window])


def restored(current, length, line, window, cls=PlainGradient):
    p = cls.__new__(cls)
    p.__setstate__((current, length, line, window))
    return p


def feed(p, values):
    return [p.to_next(v) for v in values]


class Tracking(np.ndarray):
    """A float64 window that records the positions it is indexed with."""

    def __array_finalize__(self, obj):
        self.log = []

    def __setitem__(self, key, value):
        self.log.append(("set", key))
        super().__setitem__(key, value)

    def __getitem__(self, key):
        self.log.append(("get", key))
        return super().__getitem__(key)


def misaligned(n):
    """A writeable float64 vector whose data does not start on an 8-byte boundary."""
    return np.frombuffer(bytearray(8 * n + 1), dtype=np.float64, count=n, offset=1)


# Windows of `n` elements that hold float64 values exactly. Plain float64
# vectors (also strided or reversed views) are addressed directly; the
# others go through the item protocol. Both must behave the same.
EXACT_WINDOWS = {
    "float64": lambda n: np.empty(n),
    "strided view": lambda n: np.empty(2 * n)[::2],
    "reversed view": lambda n: np.empty(n)[::-1],
    "object": lambda n: np.empty(n, dtype=object),
    "big-endian": lambda n: np.empty(n, dtype=">f8"),
    "misaligned": misaligned,
    "subclass": lambda n: np.empty(n).view(Tracking),
}

finite = st.floats(allow_nan=False, allow_infinity=False)
values = st.one_of(
    st.floats(),  # NaN and infinities included
    st.sampled_from([0.0, -0.0, 0.1, 0.2, 1e300, -1e300, 3.4e38, 1e-310]),
    st.integers(-1000, 1000).map(float),
)


def series(elements, max_runs=25):
    """Lists with runs of repeated values (flat stretches)."""
    runs = st.lists(st.tuples(elements, st.integers(1, 3)), max_size=max_runs)
    return runs.map(lambda rs: [v for v, n in rs for _ in range(n)])


# ---------------------------------------------------------------- the class


def test_class_surface():
    assert PlainGradient.__name__ == "PlainGradient"
    assert PlainGradient.__module__ == "indicator.indicators.PlainGradient"
    assert repr(PlainGradient) == "<class 'indicator.indicators.PlainGradient.PlainGradient'>"
    assert PlainGradient.__bases__ == (object,)
    assert PlainGradient.__doc__ is None and PlainGradient.to_next.__doc__ is None
    assert PlainGradient.to_next.__qualname__ == "PlainGradient.to_next"
    assert pg_module.np is np
    assert unpickle.__module__ == "indicator.indicators.PlainGradient"
    assert unpickle.__qualname__ == "__pyx_unpickle_PlainGradient"
    p = PlainGradient(3)
    assert PlainGradient.__dictoffset__ == 0 and PlainGradient.__weakrefoffset__ == 0
    with pytest.raises(AttributeError):
        p.window = None
    with pytest.raises(TypeError):
        weakref.ref(p)
    for field in ("window", "length", "current", "line"):
        assert not hasattr(p, field)


def test_subclass_gets_a_dict_and_keeps_the_behaviour():
    class Sub(PlainGradient):
        pass

    s = Sub(2)
    s.label = "x"
    assert s.__dict__ == {"label": "x"}
    weakref.ref(s)
    assert feed(s, [0.0, 0.2]) == [None, 0.10000000149011612]


WITHOUT_NUMPY = """
import sys, traceback
try:
    import indicator.indicators.PlainGradient
except ImportError as e:
    print(type(e).__name__, e)
    print([f.name for f in traceback.extract_tb(e.__traceback__)][-1])
print("numpy" in sys.modules and sys.modules["numpy"].__file__)
"""


def test_without_numpy_the_module_does_not_load(write_module):
    root = write_module({"numpy/__init__.py": "raise ImportError('no NumPy here')"})
    result = run_python(WITHOUT_NUMPY, path=[root])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ImportError numpy._core.multiarray failed to import",
                                          "init indicator.indicators.PlainGradient", "False"]


# ---------------------------------------------------------------- the series


NAN, INF = math.nan, math.inf

WORKED = [
    (3, [1.0, 2.0, 4.0, 7.0, 11.0], [None, None, 1.0, 1.6666666269302368, 2.3333332538604736]),
    (2, [0.0, 0.2], [None, 0.10000000149011612]),
    (1, [5.0, -3.0, 1e300, 0.0], [0.0, 0.0, 0.0, 0.0]),
    (2, [0.0, 1e300, -1e300], [None, INF, -INF]),
    # A NaN as the 2nd value spoils outputs 2 (still None) and 2 + 3 - 1.
    (3, [1.0, NAN, 2.0, 3.0, 4.0, 6.0], [None, None, 0.3333333432674408, NAN, 0.6666666865348816, 1.0]),
    (4, [True, 2, np.float32(0.5), np.int64(9)], [None, None, None, 2.0]),
]


@pytest.mark.parametrize("length, inputs, outputs", WORKED)
def test_worked_examples(length, inputs, outputs):
    p = PlainGradient(length)
    assert same_series(feed(p, inputs), outputs)
    assert same_series(gradient_series(inputs, length), outputs)
    current, length_, line, window = state(p)
    assert (current, length_) == (len(inputs), length)
    assert same_series(line, outputs)
    assert type(window) is np.ndarray and window.dtype == np.float64 and window.shape == (length,)


def test_the_ring_in_the_rolling_phase():
    p = PlainGradient(3)
    feed(p, [1.0, 2.0, 4.0, 7.0])
    assert snapshot(p)[3] == [7.0, 2.0, 4.0]
    assert p.to_next(11.0) == 2.3333332538604736  # (11 - 4) / 3: written at 1, read at 2
    assert snapshot(p)[3] == [7.0, 11.0, 4.0]


@settings(max_examples=examples(300))
@given(st.integers(-2, 9), series(values))
def test_random_series_against_the_reference(length, inputs):
    if length < 0:
        with pytest.raises(ValueError, match="negative dimensions are not allowed"):
            PlainGradient(length)
        return
    p = PlainGradient(length)
    if length == 0:
        for v in inputs:
            with pytest.raises(ZeroDivisionError, match="integer division or modulo by zero"):
                p.to_next(v)
        assert snapshot(p) == (0, 0, [], [])
        return
    expected = gradient_series(inputs, length)
    assert same_series(feed(p, inputs), expected)
    current, _, line, _ = state(p)
    assert current == len(inputs) and same_series(line, expected)


@pytest.mark.parametrize("kind", EXACT_WINDOWS)
@settings(max_examples=examples(60))
@given(length=st.integers(1, 6), inputs=series(values, max_runs=12))
def test_every_window_gives_the_same_series_and_state(kind, length, inputs):
    direct = PlainGradient(length)
    other = restored(0, length, [], EXACT_WINDOWS[kind](length))
    assert same_series(feed(other, inputs), feed(direct, inputs))
    a, b = snapshot(direct), snapshot(other)
    assert a[:2] == b[:2] and same_series(a[2], b[2])
    if len(inputs) >= length:  # every element written
        assert same_series(a[3], b[3])


@settings(max_examples=examples(100))
@given(length=st.integers(1, 6), inputs=series(values, max_runs=12))
def test_a_float32_window_rounds_what_it_keeps(length, inputs):
    p = restored(0, length, [], np.empty(length, dtype=np.float32))
    with np.errstate(all="ignore"):
        outputs = feed(p, inputs)
    assert same_series(outputs, gradient_series(inputs, length, stored=f32))


def test_the_item_protocol_sees_the_negative_read():
    window = np.zeros(3).view(Tracking)
    p = restored(0, 3, [], window)
    assert feed(p, [1.0, 2.0, 4.0, 7.0, 11.0, 16.0]) == [None, None, 1.0, 1.6666666269302368,
                                                       2.3333332538604736, 3.0]
    assert window.log == [("set", 0), ("set", 1), ("set", 2), ("get", 0),
                          ("set", 0), ("get", -2), ("set", 1), ("get", -1), ("set", 2), ("get", 0)]


@settings(max_examples=examples(200))
@given(current=st.integers(-6, 12), length=st.integers(-4, 6), size=st.integers(0, 6),
       inputs=st.lists(finite, max_size=6))
def test_restored_states_behave_alike_on_both_paths(current, length, size, inputs):
    """Any restored state: results, errors and the state left behind match
    between a directly addressed window and the item protocol."""
    start = np.arange(size, dtype=np.float64) * 1.5

    def run(window):
        p = restored(current, length, [], window)
        seen = []
        for v in inputs:
            try:
                seen.append(p.to_next(v))
            except Exception as e:  # noqa: BLE001 - the failure is what we compare
                seen.append((type(e), str(e)))
        return seen, snapshot(p)

    assert run(start.copy()) == run(start.astype(object))


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__init__() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {}, TypeError, "__init__() takes exactly 1 positional argument (2 given)"),
    ((), {"size": 3}, TypeError, "__init__() takes exactly 1 positional argument (0 given)"),
    ((3,), {"length": 3}, TypeError, "__init__() got multiple values for keyword argument 'length'"),
    ((), {"length": 3, "size": 1}, TypeError, "__init__() got an unexpected keyword argument 'size'"),
    (("3",), {}, TypeError, "an integer is required"),
    ((None,), {}, TypeError, "an integer is required"),
    ((2**31,), {}, OverflowError, int32_overflow_message(2**31)),
    ((-2**31 - 1,), {}, OverflowError, int32_overflow_message(-2**31 - 1)),
    ((-1,), {}, ValueError, "negative dimensions are not allowed"),
])
def test_constructor_errors(args, kwargs, error, message):
    fails(error, message, KIND.entry("__init__", 12 if error is not ValueError else 14), PlainGradient, *args, **kwargs)


@pytest.mark.parametrize("argument, length", [(2.9, 2), (-0.5, 0), (True, 1), (np.int32(4), 4)])
def test_constructor_conversions(argument, length):
    assert state(PlainGradient(argument))[1] == length
    assert state(PlainGradient(length=argument))[1] == length


class Half:
    def __float__(self):
        return 0.5


class Three:
    def __index__(self):
        return 3


@pytest.mark.parametrize("argument, value", [(True, 1.0), (np.float32(0.25), 0.25), (Half(), 0.5), (Three(), 3.0),
                                             (2**60, float(2**60))])
def test_to_next_conversions(argument, value):
    p = PlainGradient(1)
    p.to_next(argument)
    assert snapshot(p)[3] == [value]


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "to_next() takes exactly 1 positional argument (0 given)"),
    ((1.0, 2.0), {}, TypeError, "to_next() takes exactly 1 positional argument (2 given)"),
    ((), {"value": 1.0}, TypeError, "to_next() takes exactly 1 positional argument (0 given)"),
    ((1.0,), {"data": 1.0}, TypeError, "to_next() got multiple values for keyword argument 'data'"),
    ((), {"data": 1.0, "x": 1}, TypeError, "to_next() got an unexpected keyword argument 'x'"),
    (("1.0",), {}, TypeError, "must be real number, not str"),
    ((None,), {}, TypeError, "must be real number, not NoneType"),
])
def test_to_next_argument_errors_change_nothing(args, kwargs, error, message):
    # As PlainGradient(2) fed 1.0, but with the slot not yet written set: the
    # snapshots compare the whole window.
    p = restored(1, 2, [None], np.array([1.0, 0.0]))
    before = snapshot(p)
    fails(error, message, KIND.entry("to_next", 18), p.to_next, *args, **kwargs)
    assert snapshot(p) == before
    assert p.to_next(data=3.0) == 1.0


# ---------------------------------------------------------------- construction through np


class FakeNumpy:
    """Stands in for the module's `np`, logging what the constructor asks of it."""

    def __init__(self, result):
        self.log = []
        self.result = result

    @property
    def empty(self):
        self.log.append("empty")

        def empty(*args, **kwargs):
            self.log.append(("call", args, list(kwargs.items())))
            return self.result

        return empty

    @property
    def float64(self):
        self.log.append("float64")
        return "the float64 type"


def test_the_window_comes_from_np_empty_by_keyword(monkeypatch):
    fake = FakeNumpy(np.zeros(5))
    monkeypatch.setattr(pg_module, "np", fake)
    p = PlainGradient(5)
    assert fake.log == ["empty", "float64", ("call", (), [("dtype", "the float64 type"), ("shape", (5,))])]
    assert state(p)[3] is fake.result


def test_np_falls_back_to_the_builtins(monkeypatch):
    fake = FakeNumpy(np.zeros(2))
    monkeypatch.delattr(pg_module, "np")
    monkeypatch.setattr(builtins, "np", fake, raising=False)
    assert state(PlainGradient(2))[3] is fake.result


@pytest.mark.parametrize("result, error, message", [
    ([0.0, 0.0], TypeError, "Cannot convert list to numpy.ndarray"),
    (np.float64(0.0), TypeError, "Cannot convert numpy.float64 to numpy.ndarray"),
    (None, None, None),
    (np.zeros(4).view(Tracking), None, None),
])
def test_what_np_empty_may_return(monkeypatch, result, error, message):
    p = restored(7, 9, ["old"], np.ones(1))
    monkeypatch.setattr(pg_module, "np", FakeNumpy(result))
    if error is None:
        p.__init__(4)
        assert state(p) == (0, 4, [], result)
        return
    fails(error, message, KIND.entry("__init__", 14), p.__init__, 4)
    assert snapshot(p) == (7, 4, ["old"], [1.0])  # only the length stored


def test_without_np_the_constructor_fails_after_storing_the_length(monkeypatch):
    p = restored(7, 9, ["old"], np.ones(1))
    monkeypatch.delattr(pg_module, "np")
    fails(NameError, "name 'np' is not defined", KIND.entry("__init__", 14), p.__init__, 4)
    assert snapshot(p) == (7, 4, ["old"], [1.0])


def test_numpy_refusing_the_shape_keeps_the_rest():
    p = PlainGradient(2)
    feed(p, [1.0, 2.0])
    before = state(p)
    with pytest.raises(ValueError, match="negative dimensions are not allowed"):
        p.__init__(-3)
    after = state(p)
    assert after[:2] == (2, -3) and after[2] is before[2] and after[3] is before[3]


def test_a_second_init_starts_afresh():
    p = PlainGradient(2)
    feed(p, [1.0, 2.0, 5.0])
    _, _, old_line, old_window = state(p)
    p.__init__(3)
    assert feed(p, [1.0, 1.0, 4.0]) == [None, None, 1.0]
    _, _, line, window = state(p)
    assert line is not old_line and window is not old_window
    assert old_line == [None, 0.5, 1.5] and list(old_window) == [5.0, 2.0]


# ---------------------------------------------------------------- failures and the state they leave


class ReadOnly:
    """Marks a window to be restored read-only."""

    def __init__(self, values):
        self.values = values


def as_window(given, dtype):
    if isinstance(given, ReadOnly):
        window = np.array(given.values, dtype=dtype)
        window.flags.writeable = False
        return window
    return None if given is None else np.array(given, dtype=dtype)


# (case, state before as (current, length, line, window values), error,
#  message, traceback line, state after). Windows given as lists are tried
# as float64 (addressed directly) and as object arrays (item protocol).
FAILURES = [
    ("blank instance", (0, 0, None, None), ZeroDivisionError, "integer division or modulo by zero", 28,
     (0, 0, None, None)),
    ("length 0", (0, 0, [], []), ZeroDivisionError, "integer division or modulo by zero", 28, (0, 0, [], [])),
    ("filling, no window", (1, 3, [None], None), TypeError, "'NoneType' object does not support item assignment",
     21, (1, 3, [None], None)),
    ("rolling, no window", (3, 3, [], None), TypeError, "'NoneType' object does not support item assignment", 30,
     (4, 3, [], None)),
    ("filling, window too short", (2, 5, [], [1.0, 2.0]), IndexError,
     "index 2 is out of bounds for axis 0 with size 2", 21, (2, 5, [], [1.0, 2.0])),
    ("rolling, window too short", (7, 5, [], [1.0, 2.0]), IndexError,
     "index 2 is out of bounds for axis 0 with size 2", 30, (8, 5, [], [1.0, 2.0])),
    ("rolling, read window too short", (4, 4, [], [1.0, 2.0]), IndexError,
     "index -3 is out of bounds for axis 0 with size 2", 32, (5, 4, [], [9.0, 2.0])),
    ("rolling, read-only window", (3, 3, [], ReadOnly([1.0, 2.0, 4.0])), ValueError,
     "assignment destination is read-only", 30, (4, 3, [], [1.0, 2.0, 4.0])),
    ("filling, zero length", (-1, 0, [], [0.0, 0.0]), ZeroDivisionError, "float division by zero", 32,
     (0, 0, [], [0.0, 9.0])),
    ("filling, no line", (0, 3, None, [0.0, 0.0, 0.0]), AttributeError,
     "'NoneType' object has no attribute 'append'", 24, (1, 3, None, [9.0, 0.0, 0.0])),
    ("window full, no line", (2, 3, None, [1.0, 2.0, 0.0]), AttributeError,
     "'NoneType' object has no attribute 'append'", 33, (3, 3, None, [1.0, 2.0, 9.0])),
    ("rolling, no line", (3, 3, None, [1.0, 2.0, 4.0]), AttributeError,
     "'NoneType' object has no attribute 'append'", 33, (4, 3, None, [9.0, 2.0, 4.0])),
    ("counter full", (2**31 - 1, 3, [], [1.0, 2.0, 4.0]), OverflowError,
     "PlainGradient has taken in 2147483647 values, its counter is full", 28, (2**31 - 1, 3, [], [1.0, 2.0, 4.0])),
]


@pytest.mark.parametrize("dtype", [np.float64, object])
@pytest.mark.parametrize("case, before, error, message, line, after", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_leave_the_documented_state(case, before, error, message, line, after, dtype):
    current, length, line_list, window = before
    p = restored(current, length, line_list, as_window(window, dtype))
    fails(error, message, KIND.entry("to_next", line), p.to_next, 9.0)
    assert snapshot(p) == after


def test_an_oldest_value_without_float_conversion():
    p = restored(3, 3, [], np.array([1.0, "x", 2.0], dtype=object))
    fails(TypeError, "must be real number, not str", KIND.entry("to_next", 32), p.to_next, 9.0)
    assert snapshot(p) == (4, 3, [], [9.0, "x", 2.0])


def test_blank_instance_changes_nothing():
    p = PlainGradient.__new__(PlainGradient)
    with pytest.raises(ZeroDivisionError, match="integer division or modulo by zero"):
        p.to_next(1.0)
    assert p.__reduce__() == (unpickle, (PlainGradient, CHECKSUM, (0, 0, None, None)))


# ---------------------------------------------------------------- reduce


class Sub(PlainGradient):
    pass


class Slotted(PlainGradient):
    __slots__ = ()


def test_reduce_forms():
    blank = PlainGradient.__new__(PlainGradient)
    assert blank.__reduce__() == (unpickle, (PlainGradient, CHECKSUM, (0, 0, None, None)))
    assert Slotted.__new__(Slotted).__reduce__() == (unpickle, (Slotted, CHECKSUM, (0, 0, None, None)))

    p = PlainGradient(2)
    function, args, st_ = p.__reduce__()
    assert function is unpickle and args == (PlainGradient, CHECKSUM, None)
    assert st_[:3] == (0, 2, []) and type(st_[3]) is np.ndarray

    for line, window in (([], None), (None, np.zeros(1))):
        assert restored(0, 0, line, window).__reduce__() == (unpickle, (PlainGradient, CHECKSUM, None),
                                                             (0, 0, line, window))

    s = Sub.__new__(Sub)  # an empty attribute dictionary still takes the three-element form
    assert s.__reduce__() == (unpickle, (Sub, CHECKSUM, None), (0, 0, None, None, {}))


def test_the_state_tuple_shares_line_and_window():
    p = PlainGradient(2)
    _, _, line, window = state(p)
    p.to_next(4.0)
    assert line == [None] and window[0] == 4.0
    assert state(p)[2] is line and state(p)[3] is window


def test_reduce_errors(monkeypatch):
    check_reduce_errors(KIND, PlainGradient(2), monkeypatch)


# ---------------------------------------------------------------- round trips


def fed(cls=PlainGradient, length=3, inputs=(1.0, 2.0, 4.0, 7.0)):
    p = cls(length)
    feed(p, inputs)
    return p


def continues_like(a, b, inputs=(11.0, 0.5, -3.0, 1e300)):
    return same_series(feed(a, inputs), feed(b, inputs)) and snapshot(a) == snapshot(b)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip_through_every_protocol(protocol):
    p = fed()
    q = pickle.loads(pickle.dumps(p, protocol))
    assert type(q) is PlainGradient and snapshot(q) == snapshot(p)
    assert continues_like(p, q)
    blank = pickle.loads(pickle.dumps(PlainGradient.__new__(PlainGradient), protocol))
    assert snapshot(blank) == (0, 0, None, None)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_subclass_round_trip_keeps_type_and_attributes(protocol):
    s = fed(Sub)
    s.label, s.weights = "slope", [1, 2]
    t = pickle.loads(pickle.dumps(s, protocol))
    assert type(t) is Sub and t.__dict__ == {"label": "slope", "weights": [1, 2]}
    assert continues_like(s, t)


def test_copy_shares_line_and_window_deepcopy_does_not():
    p = fed()
    shallow, deep = copy.copy(p), copy.deepcopy(p)
    assert state(shallow)[2] is state(p)[2] and state(shallow)[3] is state(p)[3]
    assert state(deep)[2] is not state(p)[2] and state(deep)[3] is not state(p)[3]
    assert snapshot(deep) == snapshot(p)
    shallow.to_next(11.0)  # the shared list and array change under p too
    assert snapshot(p)[2:] == snapshot(shallow)[2:] and snapshot(p)[0] == 4
    assert snapshot(deep)[2] == [None, None, 1.0, 1.6666666269302368]


# ---------------------------------------------------------------- the stored format


# Protocol 2, written opcode by opcode from the stored layout: the
# reconstruction function and the class by module path and name, the
# checksum, then the state (current, length, line, window) applied by BUILD.
# It is a length-3 indicator that has been fed 1, 2, 4 and 7.
GOLDEN = (
    b"\x80\x02"
    b"cindicator.indicators.PlainGradient\n__pyx_unpickle_PlainGradient\n"
    b"cindicator.indicators.PlainGradient\nPlainGradient\n"
    b"J" + struct.pack("<i", 0x58F8997) + b"N\x87R"  # (type, checksum, None) -> blank instance
    b"(K\x04K\x03"  # current 4, length 3
    b"](NN" + binfloat(1.0) + binfloat(1.6666666269302368) + b"e"  # line
    b"cnumpy\narray\n](" + binfloat(7.0) + binfloat(2.0) + binfloat(4.0) + b"e\x85R"  # window
    b"tb."
)


def test_golden_pickle_loads_and_continues():
    p = pickle.loads(GOLDEN)
    assert type(p) is PlainGradient
    assert snapshot(p) == (4, 3, [None, None, 1.0, 1.6666666269302368], [7.0, 2.0, 4.0])
    assert p.to_next(11.0) == 2.3333332538604736
    assert continues_like(p, fed(inputs=(1.0, 2.0, 4.0, 7.0, 11.0)))


# ---------------------------------------------------------------- reconstruction


@pytest.mark.parametrize("checksum", ACCEPTED + (float(ACCEPTED[0]) + 0.9,))
def test_accepted_checksums(checksum):
    assert snapshot(unpickle(PlainGradient, checksum, None)) == (0, 0, None, None)
    p = unpickle(__pyx_type=Sub, __pyx_checksum=checksum, __pyx_state=(1, 2, [None], np.zeros(2), {"a": 1}))
    assert type(p) is Sub and snapshot(p) == (1, 2, [None], [0.0, 0.0]) and p.a == 1


@pytest.mark.parametrize("checksum", [0, 1, -1, CHECKSUM + 1, 0x544DD90, 0xBED90B5, 0xEA4C80, sys.maxsize,
                                      -sys.maxsize - 1])
def test_rejected_checksums(checksum):
    check_rejected_checksum(KIND, checksum)


def test_pickle_error_is_imported_at_each_rejection(monkeypatch):
    check_pickle_error_imported_each_time(KIND, monkeypatch)


@pytest.mark.parametrize("args, error, message, line", [
    ((PlainGradient, "93292951", None), TypeError, "an integer is required", 4),
    ((PlainGradient, None, None), TypeError, "an integer is required", 4),
    ((PlainGradient, sys.maxsize + 1, None), OverflowError, "Python int too large to convert to C ssize_t", 4),
    ((int, CHECKSUM, None), TypeError, "indicator.indicators.PlainGradient.PlainGradient.__new__(int): int is not a "
     "subtype of indicator.indicators.PlainGradient.PlainGradient", 7),
    ((PlainGradient, CHECKSUM, [0, 0, None, None]), TypeError, "Expected tuple, got list", 9),
    ((PlainGradient, CHECKSUM, (0, 0, None)), IndexError, "tuple index out of range", 9),
    ((PlainGradient, CHECKSUM), TypeError,
     "__pyx_unpickle_PlainGradient() takes exactly 3 positional arguments (2 given)", 1),
])
def test_reconstruction_errors(args, error, message, line):
    fails(error, message, KIND.entry("unpickle", line), unpickle, *args)


# ---------------------------------------------------------------- set-state


class MyList(list):
    pass


OLD = (5, 6, ["old"], [3.0])

# (state, error, message, state afterwards)
SET_STATE = [
    ((2.9, True, [1.0], np.zeros(1)), None, None, (2, 1, [1.0], [0.0])),
    ((1, 2, None, None), None, None, (1, 2, None, None)),
    ((1, 2, [], np.zeros(2).view(Tracking)), None, None, (1, 2, [], [0.0, 0.0])),
    ((1, 2, [], np.zeros(2), {"ignored": True}, "ignored"), None, None, (1, 2, [], [0.0, 0.0])),
    (None, TypeError, "'NoneType' object is not subscriptable", OLD),
    ([1, 2, [], None], TypeError, "Expected tuple, got list", OLD),
    ((), IndexError, "tuple index out of range", OLD),
    ((1, 2, []), IndexError, "tuple index out of range", (1, 2, [], [3.0])),
    (("1", 2, [], None), TypeError, "an integer is required", OLD),
    ((1, "2", [], None), TypeError, "an integer is required", (1, 6, ["old"], [3.0])),
    ((1, 2**31, [], None), OverflowError, int32_overflow_message(2**31), (1, 6, ["old"], [3.0])),
    ((1, 2, (), None), TypeError, "Expected list, got tuple", (1, 2, ["old"], [3.0])),
    ((1, 2, MyList(), None), TypeError, "Expected list, got MyList", (1, 2, ["old"], [3.0])),
    ((1, 2, [], [0.0, 0.0]), TypeError, "Cannot convert list to numpy.ndarray", (1, 2, [], [3.0])),
    ((1, 2, [], np.float64(1.0)), TypeError, "Cannot convert numpy.float64 to numpy.ndarray", (1, 2, [], [3.0])),
]


@pytest.mark.parametrize("new_state, error, message, after", SET_STATE)
def test_setstate_field_by_field(new_state, error, message, after):
    p = restored(*OLD[:3], np.array(OLD[3]))
    if error is None:
        assert p.__setstate__(new_state) is None
    else:
        fails(error, message, KIND.entry("__setstate__", 17), p.__setstate__, __pyx_state=new_state)
    assert snapshot(p) == after


def test_setstate_arity():
    fails(TypeError, "__setstate__() takes exactly 1 positional argument (0 given)", KIND.entry("__setstate__", 16),
          PlainGradient(1).__setstate__)


@pytest.mark.parametrize("extra, attributes", [
    (({"a": 1},), {"a": 1}),
    (([("b", 2)], "ignored"), {"b": 2}),
    ((), {}),
])
def test_setstate_updates_a_subclass_dictionary(extra, attributes):
    s = Sub.__new__(Sub)
    s.kept = 0
    s.__setstate__((0, 1, [], None) + extra)
    assert s.__dict__ == {"kept": 0, **attributes}


def test_setstate_dictionary_update_errors_propagate():
    s = Sub.__new__(Sub)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        s.__setstate__((3, 1, [], None, 7))
    assert snapshot(s) == (3, 1, [], None)


# ---------------------------------------------------------------- garbage collection


def test_cycle_through_line_is_collected():
    p = PlainGradient(2)
    assert any(r is state(p)[3] for r in gc.get_referents(p))
    check_cycle_collected(KIND, lambda obj, line: obj.__setstate__((0, 2, line, np.zeros(2))))
