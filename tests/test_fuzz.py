"""Arbitrary objects into every entry point, and round trips of the pickled state.

Each target feeds what hypothesis draws (ints of every size, floats with NaN
and infinities, text, bytes, containers, subclasses of the built-in types,
objects whose conversions raise or return the wrong type, mappings that
raise, objects that change the indicator while it converts them) to one
entry point. Only ordinary exceptions with a message may come out, never a
SystemError; whatever the call leaves behind must still reduce, pickle and
take values without crashing.
"""

import math
import os
import pickle
import resource

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from indicator.indicators.PlainGradient import PlainGradient
from indicator.indicators.rsi import RSI
from quotation.bar import Bar
from runner.context import Context
from strategies import steady_climb as strategy

from conftest import SUITE, examples
from entry_points import GRADIENT, STRENGTH, Raises, same, state_of

# Examples per target (the round trips take half as many, each feeds a
# series); BARCORE_FUZZ_EXAMPLES raises it for a longer run. Fuzzing is what the
# sanitizers' run is for: as many there as in make test, fewer under the emulator.
EXAMPLES = int(os.environ.get("BARCORE_FUZZ_EXAMPLES", 100 if SUITE == "asan" else examples(100)))
# A legal window of 2**31 slots is 16 GiB: where the system would grant that and its
# pages, several workers touching one each end in the kernel's out-of-memory killer.
# Bounded here, such a window is a MemoryError (which the calls may give). Not under
# AddressSanitizer, whose shadow memory is a reservation far larger than any bound.
ADDRESS_SPACE = 12 << 30


@pytest.fixture(autouse=True, scope="module")
def bounded_address_space():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        yield
        return
    before = resource.getrlimit(resource.RLIMIT_AS)
    hard = before[1]
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE if hard == resource.RLIM_INFINITY
                                            else min(ADDRESS_SPACE, hard), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, before)


FUZZ = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])


class Boom(Exception):
    """What the hostile objects raise."""


# ---------------------------------------------------------------- hostile objects


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class Conversion:
    """An object with exactly one conversion, which returns `value` or raises it."""

    def __init__(self, slot, value):
        self.slot, self.value = slot, value

    def _convert(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"Conversion({self.slot}, {self.value!r})"


def conversion(slot, value):
    cls = type(f"Has{slot}", (Conversion,), {slot: Conversion._convert})
    return cls(slot, value)


class Sequence:
    """Subscription that raises or hands back odd things."""

    def __init__(self, value):
        self.value = value

    def __getitem__(self, key):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __len__(self):
        return 3


class HostileMapping(dict):
    """A dict subclass whose lookups and iteration raise."""

    def __getitem__(self, key):
        raise Boom(f"no {key!r}")

    def keys(self):
        raise Boom("no keys")


wrong_values = st.sampled_from(["1.5", b"1", None, [1.0], 1.5, 2, IntSub(3), FloatSub(2.5), 2 ** 70,
                                Boom("converted"), ValueError("bad value"), True])
ints = st.one_of(
    st.integers(),
    st.sampled_from([0, 1, -1, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63,
                     -2 ** 63, 2 ** 64, 2 ** 200, -2 ** 200]),
)
scalars = st.one_of(
    ints,
    st.floats(),
    st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e300, 3.4e38, 3.5e38, 1e-45, 5e-324]),
    st.booleans(),
    st.none(),
    st.text(max_size=5),
    st.binary(max_size=5),
)
hostile = st.one_of(
    st.builds(conversion, st.sampled_from(["__float__", "__index__", "__int__"]), wrong_values),
    st.builds(Sequence, wrong_values),
    st.builds(IntSub, ints), st.builds(FloatSub, st.floats()), st.builds(StrSub, st.text(max_size=3)),
    st.sampled_from([np.float64(1.5), np.float32(np.nan), np.int64(-3), np.bool_(True), np.zeros(2),
                     np.array([1, 2], dtype=np.int8), np.empty(0), object(), int, Context, Raises.Float(),
                     Raises.Index(), Raises.Mapping()]),
)
anything = st.recursive(
    st.one_of(scalars, hostile),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.builds(ListSub, st.lists(inner, max_size=3)),
                            st.builds(TupleSub, st.lists(inner, max_size=3)),
                            st.dictionaries(st.text(max_size=3), inner, max_size=3)),
    max_leaves=6,
)


# ---------------------------------------------------------------- what may come out


def call_safely(fn, *args, **kwargs):
    """Calls fn; returns (result, None) or (None, error) for an ordinary
    exception with a message. Anything else fails the example."""
    try:
        return fn(*args, **kwargs), None
    except SystemError:
        raise
    except MemoryError as e:
        # A window of 2**31 slots is a legal length; copying or pickling it may not fit.
        return None, e
    except (TypeError, ValueError, ArithmeticError, AttributeError, LookupError, NameError, pickle.PickleError,
            Boom) as e:
        assert str(e), f"{type(e).__name__} without a message"
        return None, e


def still_works(ind, rows):
    """What a call left behind reduces, pickles and takes values, or says why not."""
    for _ in range(2):
        call_safely(ind.to_next, *rows.args)
    reduced, error = call_safely(ind.__reduce__)
    if error is None:
        assert reduced[0] is rows.unpickle
        state = reduced[2] if len(reduced) == 3 else reduced[1][2]
        rows.check_types(state)
        back, _ = call_safely(lambda: pickle.loads(pickle.dumps(ind)))
        if back is not None:
            call_safely(back.to_next, *rows.args)


# ---------------------------------------------------------------- runner.context


@FUZZ
@given(st.lists(anything, max_size=9), st.dictionaries(
    st.sampled_from(["quotation", "instrument", "initial_cash", "commission_rate", "start_date", "end_date",
                     "frequency", "broker", "bogus"]), anything, max_size=4))
def test_context_constructor(args, kwargs):
    ctx, _ = call_safely(Context, *args, **kwargs)
    if ctx is not None:
        assert type(ctx.parameters) is dict and type(ctx.initial_cash) is float
        assert ctx.instrument is None or type(ctx.instrument) is str


@FUZZ
@given(st.sampled_from(["instrument", "quotation", "broker", "parameters", "parameters_instance", "initial_cash",
                        "commission_rate", "str_name", "frequency", "start_date", "end_date"]), anything)
def test_context_fields(name, value):
    ctx = Context()
    call_safely(setattr, ctx, name, value)
    getattr(ctx, name)
    call_safely(delattr, ctx, name)
    strategy.init(ctx)


@FUZZ
@given(st.lists(anything, max_size=2), st.dictionaries(st.sampled_from(["__pyx_state", "state"]), anything,
                                                       max_size=1))
def test_context_pickling_is_refused(args, kwargs):
    ctx = Context()
    for method in (ctx.__reduce__, ctx.__setstate__):
        _, error = call_safely(method, *args, **kwargs)
        assert type(error) is TypeError


# ---------------------------------------------------------------- strategies.steady_climb

contexts = st.one_of(st.builds(Context), anything)
parameter_values = st.one_of(st.floats(), ints, anything)


@st.composite
def trading_contexts(draw):
    ctx = Context(instrument=draw(st.one_of(st.none(), st.text(max_size=3))))
    keys = ["k", "t", "s", "quantity"]
    values = {k: draw(st.one_of(st.just(v), parameter_values)) for k, v in zip(keys, [0.131, 0.007, 0.005, 1])}
    kind = draw(st.sampled_from(["dict", "partial", "mapping", "hostile", "meddling", "other"]))
    if kind == "dict":
        ctx.parameters_instance = values
    elif kind == "partial":
        ctx.parameters_instance = {k: v for k, v in values.items() if draw(st.booleans())}
    elif kind == "mapping":
        ctx.parameters_instance = Sequence(draw(parameter_values))
    elif kind == "hostile":
        ctx.parameters_instance = HostileMapping(values)
    elif kind == "meddling":
        ctx.parameters_instance = MeddlingParameters(ctx)
    else:
        ctx.parameters_instance = draw(anything)
    return ctx


class MeddlingParameters:
    """Parameter values that change the context while the decision reads them."""

    def __init__(self, ctx):
        self.ctx = ctx

    def __getitem__(self, key):
        self.ctx.parameters_instance = None
        self.ctx.instrument = None
        strategy.init(self.ctx)
        return 0.5


bars = st.one_of(st.builds(Bar, bid_high=st.floats(), bid_low=st.floats()), anything)


@FUZZ
@given(st.lists(contexts, max_size=2), st.dictionaries(st.sampled_from(["ctx", "bogus"]), contexts, max_size=1))
def test_init(args, kwargs):
    call_safely(strategy.init, *args, **kwargs)
    for a in list(args) + list(kwargs.values()):
        if isinstance(a, Context):
            assert list(a.parameters) in ([], ["k", "t", "s", "quantity"])


@FUZZ
@given(st.lists(st.one_of(contexts, bars), max_size=3))
def test_on_new_bar(args):
    result, error = call_safely(strategy.on_new_bar, *args)
    assert result is None


@FUZZ
@given(trading_contexts(), bars, st.one_of(st.floats(), anything), st.one_of(st.floats(), anything),
       st.integers(0, 4))
def test_on_new_bar_periodically(ctx, bar, ask_open, bid_open, drop):
    args = [ctx, bar, ask_open, bid_open][:4 - drop] if drop < 2 else [ctx, bar, ask_open, bid_open]
    trade, error = call_safely(strategy.on_new_bar_periodically, *args)
    if error is None:
        assert isinstance(trade.entryPrice, float) and isinstance(trade.stopLossPrice, float)
        assert trade.instrument is ctx.instrument or type(ctx.parameters_instance) is not dict


# ---------------------------------------------------------------- indicators


class Meddler:
    """Converts to a float after changing the indicator under it: restores
    another state, or takes its lists away."""

    def __init__(self, target, how):
        self.target, self.how = target, how

    def __float__(self):
        rows = GRADIENT if isinstance(self.target, PlainGradient) else STRENGTH
        if self.how == "state":
            self.target.__setstate__(rows.sample_state())
        elif self.how == "blank":
            self.target.__setstate__(type(self.target).__new__(type(self.target)).__reduce__()[1][2])
        elif self.how == "init":
            self.target.__init__(2)
        return 1.0

    __index__ = None


def indicator_rows(cls):
    return GRADIENT if cls is PlainGradient else STRENGTH


classes = st.sampled_from([PlainGradient, RSI])


@FUZZ
@given(classes, st.lists(anything, max_size=2), st.dictionaries(st.sampled_from(["length", "period", "x"]),
                                                                  anything, max_size=1))
def test_indicator_constructors(cls, args, kwargs):
    ind, error = call_safely(cls, *args, **kwargs)
    if ind is not None:
        still_works(ind, indicator_rows(cls))


@st.composite
def live_indicators(draw, cls):
    """An indicator built and fed a little, or restored from its sample state."""
    rows = indicator_rows(cls)
    if draw(st.booleans()):
        return rows.restored(rows.sample_state())
    ind = cls(draw(st.integers(0 if cls is PlainGradient else -2, 5)))
    for _ in range(draw(st.integers(0, 6))):
        call_safely(ind.to_next, *[draw(st.floats()) for _ in rows.args])
    return ind


class MeddlingWindow(np.ndarray):
    """A window whose item access changes the indicator that holds it."""

    def __getitem__(self, key):
        if self.meddler is not None:
            float(self.meddler)
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        if self.meddler is not None:
            float(self.meddler)
        super().__setitem__(key, value)


def meddling_window(ind, how, values):
    window = np.array(values, dtype=np.float64).view(MeddlingWindow)
    window.meddler = Meddler(ind, how) if how else None
    return window


@FUZZ
@given(classes, st.data())
def test_to_next(cls, data):
    rows = indicator_rows(cls)
    ind = data.draw(live_indicators(cls))
    how = st.sampled_from(["state", "blank", "init"])
    if data.draw(st.booleans()):
        # The indicator's own window changes it while to_next works on it.
        current, length, line, window = 4, 3, [], [7.0, 2.0, 4.0]
        state = ((current, length, line, meddling_window(ind, data.draw(how), window)) if cls is PlainGradient
                 else (0.5, [], 3, 1.0, [Meddler(ind, data.draw(how)), -0.5]))
        ind.__setstate__(state)
    meddle = st.builds(Meddler, st.just(ind), how)
    args = data.draw(st.lists(st.one_of(anything, meddle), min_size=len(rows.args) - 1,
                              max_size=len(rows.args) + 1))
    call_safely(ind.to_next, *args)
    still_works(ind, rows)


@FUZZ
@given(classes, st.data())
def test_setstate(cls, data):
    """State tuples of every length whose elements are anything, some of them
    right for their field; the instance is the class's or a subclass's."""
    rows = indicator_rows(cls)
    good = rows.sample_state()
    elements = [data.draw(st.one_of(st.just(g), anything)) for g in good]
    extra = data.draw(st.lists(anything, max_size=2))
    state = data.draw(st.one_of(st.just(tuple(elements + extra)), st.just(tuple(elements[:data.draw(
        st.integers(0, len(elements)))])), anything))
    target = data.draw(st.sampled_from([cls, rows.Sub]))
    ind = target.__new__(target)
    call_safely(ind.__setstate__, state)
    still_works(ind, rows)


@FUZZ
@given(classes, st.data())
def test_reconstruction_functions(cls, data):
    rows = indicator_rows(cls)
    kind = data.draw(st.one_of(st.sampled_from([cls, rows.Sub, int, PlainGradient, RSI, Context]), anything))
    checksum = data.draw(st.one_of(st.sampled_from(GRADIENT.checksums + STRENGTH.checksums), ints, anything))
    state = data.draw(st.one_of(st.none(), st.just(rows.sample_state()),
                                st.lists(anything, max_size=6).map(tuple), anything))
    ind, error = call_safely(rows.unpickle, kind, checksum, state)
    if ind is not None:
        assert isinstance(ind, cls)
        still_works(ind, rows)


@FUZZ
@given(anything)
def test_rsi_properties(value):
    ind = STRENGTH.restored(STRENGTH.sample_state())
    call_safely(setattr, ind, "line", value)
    call_safely(setattr, ind, "period", value)
    assert type(ind.period) is int
    assert ind.line is None or type(ind.line) is list
    call_safely(delattr, ind, "line")
    still_works(ind, STRENGTH)


# ---------------------------------------------------------------- round trips


values = st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 0.1, 1e300, -1e300, 3.5e38]))


def outcome(ind, args):
    try:
        return ind.to_next(*args)
    except ZeroDivisionError as e:  # a window of length 0
        return ("raised", type(e), str(e))


@settings(max_examples=EXAMPLES // 2, deadline=None)
@given(classes, st.integers(-1, 6), st.data())
def test_a_round_trip_at_any_point_loses_nothing(cls, size, data):
    rows = indicator_rows(cls)
    series = data.draw(st.lists(st.tuples(*[values] * len(rows.args)), max_size=30))
    cut = data.draw(st.integers(0, len(series)))
    target = data.draw(st.sampled_from([cls, rows.Sub]))
    ind = target(max(size, 0) if cls is PlainGradient else size)
    if target is rows.Sub:
        ind.note = [size]
    for args in series[:cut]:
        outcome(ind, args)
    copies = [pickle.loads(pickle.dumps(ind, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    expected = [outcome(ind, args) for args in series[cut:]]
    for protocol, copy_ in enumerate(copies):
        assert type(copy_) is target
        got = [outcome(copy_, args) for args in series[cut:]]
        assert same(got, expected), f"protocol {protocol}"
        assert same(state_of(copy_)[rows.line_index], state_of(ind)[rows.line_index]), f"protocol {protocol}"
        if target is rows.Sub:
            assert copy_.note == [size]


# ---------------------------------------------------------------- runner.data

# What a CSV file may hold: header words, numbers of every kind, dates in many shapes,
# separators, quotes and line ends, put together in any order.
csv_pieces = st.sampled_from([
    "time", "open", "high", "low", "close", "volume", "date", "Price", "Ticker", ",", ";", "\t", '"', "\n",
    "\r", "\r\n", " ", "1704067200", "1704067200000", "1.1", "-1", "0", "1e308", "1.7e308", "nan", "inf",
    "2024-01-31 22:00", "31/01/2024", "2024.01.31", "2300-01-01", "9" * 30, "\x00", "\ufeff", "é",
])
csv_texts = st.lists(csv_pieces, max_size=40).map("".join)


@FUZZ
@given(text=csv_texts, options=st.fixed_dictionaries({}, optional={
    "sep": st.sampled_from([",", ";", "\t", "|", "ab", "", '"', "\n", 5]),
    "time_unit": st.sampled_from(["s", "ms", "us", "ns", "h", None]),
    "dayfirst": st.sampled_from([True, False, None, "yes"]),
    "spread": st.sampled_from([0.0, 1e308, -1.0, math.nan, True, None]),
}))
def test_csv_text_gives_bars_or_one_line(tmp_path_factory, text, options):
    """Whatever the file holds: Bars of finite, ordered prices, or InputError in one line."""
    from runner.data import InputError, load

    path = tmp_path_factory.mktemp("csv") / "bars.csv"
    path.write_text(text, encoding="utf-8", newline="")
    try:
        bars = load(path, **options)
    except InputError as exc:
        message = str(exc)
        assert message and "\n" not in message, message
        assert message.startswith(str(path)) or message.startswith(("spread=", "sep=", "time_unit=", "dayfirst="))
        return
    columns = [getattr(bars, name) for name in ("bid_open", "bid_high", "bid_low", "bid_close",
                                               "ask_open", "ask_high", "ask_low", "ask_close")]
    assert len(bars) and all(np.isfinite(c).all() and (c > 0).all() for c in columns)
    assert (bars.bid_low <= bars.bid_high).all() and (np.diff(bars.start) > 0).all()


@FUZZ
@given(data=anything)
def test_load_takes_paths_frames_and_bars_only(data):
    """Anything but a path, a DataFrame or a Bars is a TypeError, opening nothing
    (a number is never a descriptor)."""
    from runner.data import load

    if isinstance(data, (str, bytes)):
        return  # a path (of nothing here, or of something the drawn text names)
    before = sorted(os.listdir("/proc/self/fd"))
    try:
        load(data)
    except TypeError as exc:
        assert str(exc).startswith("data must be a path, a pandas DataFrame or a Bars, not ")
    else:
        raise AssertionError(f"load({data!r}) took it")
    assert sorted(os.listdir("/proc/self/fd")) == before
