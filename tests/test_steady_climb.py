"""strategies.steady_climb: load, init, on_new_bar and the periodic buy-stop decision."""

import ctypes
import json
import math
import os
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import runner
import runner.context
import strategies
import strategies.steady_climb as sc
from quotation.bar import Bar
from runner.context import Context
from trade.trade import Direction, OrderType, Trade

from conftest import entries, last_entry, run_python

MODULE = "strategies.steady_climb"
SOURCE = "strategies/steady_climb"
INIT = "strategies.steady_climb.init"
ON_NEW_BAR = "strategies.steady_climb.on_new_bar"
PERIODIC = "strategies.steady_climb.on_new_bar_periodically"
LOAD = "init strategies.steady_climb"
DEFAULTS = {"k": 0.131, "t": 0.007, "s": 0.005, "quantity": 1}


def doc(lines):
    """A docstring from (indent, text) lines joined by line feeds."""
    return "\n".join(" " * indent + text for indent, text in lines)


ON_NEW_BAR_DOC = doc([
    (0, "[summary]"),
    (8, "In this function ,you can collect data by bars and do something."),
    (4, "Arguments:"),
    (8, "ctx {[type]} -- [description]"),
    (8, "bar {[type]} -- [description]"),
    (4, ""),
])
ON_NEW_BAR_PERIODICALLY_DOC = doc([
    (0, "[summary]"),
    (8, "在这个函数中，你可以根据上一个周期的数据以及当前周期开始的数据来判断你是否需要进行交易"),
    (0, ""),
    (8, "如果交易，按照下面的方式返回一个Trade即可"),
    (8, "如果不交易，那么返回None"),
    (0, ""),
    (0, ""),
    (4, "Arguments:"),
    (8, "ctx {[type]} -- [description]"),
    (8, "last_bar {[type]} -- [description]"),
    (8, "current_bar {[type]} -- [description]"),
    (4, ""),
    (4, "Returns:"),
    (8, "[type] -- [description]"),
    (4, ""),
])


def expected_prices(ask_open, bid_high, bid_low, k, t, s):
    """(entry, stop-loss, profit target) by Python float arithmetic in the documented order."""
    range_0 = float(bid_high) - float(bid_low)
    in_price = float(float(ask_open) + range_0 * k)
    out_price = float(in_price + t)
    stop_price = float(in_price - s)
    return in_price, stop_price, out_price


@pytest.fixture
def ctx():
    """A context after init, with the declared defaults in force."""
    c = Context(None, "", 10000.0, 0.0003, "2017-04-19", "2018-02-07", "1D", None)
    sc.init(c)
    c.parameters_instance.update(DEFAULTS)
    return c


@pytest.fixture
def bar():
    return Bar(bid_high=2.0, bid_low=1.0)


class RecordingMapping:
    """A mapping (not a dict) that logs every key it is asked for."""

    def __init__(self, values, log=None):
        self.values = values
        self.log = [] if log is None else log

    def __getitem__(self, key):
        self.log.append(f"get {key}")
        return self.values[key]


class Operand:
    """A parameter value whose arithmetic logs each operation and its left operand."""

    def __init__(self, name, value, log):
        self.name, self.value, self.log = name, value, log

    def _record(self, op, other):
        self.log.append(f"{other!r} {op} {self.name}" if type(other) is float else f"bad left operand {other!r}")

    def __rmul__(self, other):
        self._record("*", other)
        return Operand(f"({other!r}*{self.name})", other * self.value, self.log)

    def __radd__(self, other):
        self._record("+", other)
        return Operand(f"({other!r}+{self.name})", other + self.value, self.log)

    def __rsub__(self, other):
        self._record("-", other)
        return Operand(f"({other!r}-{self.name})", other - self.value, self.log)

    def __float__(self):
        self.log.append(f"float {self.name}")
        return float(self.value)


def strategy_entry(exc):
    """(name, source) of the one traceback entry the strategy added to `exc`."""
    ours = [e[:2] for e in entries(exc) if e[1] == SOURCE]
    assert len(ours) == 1, entries(exc)
    return ours[0]


def context_fields(c):
    names = ("instrument", "quotation", "broker", "parameters", "parameters_instance", "initial_cash",
             "commission_rate", "str_name", "frequency", "start_date", "end_date")
    return {n: getattr(c, n) for n in names}


# ---------------------------------------------------------------- module surface


def test_module_names_and_functions():
    public = {n for n in vars(sc) if not n.startswith("__")}
    assert public == {"Parameter", "init", "on_new_bar", "on_new_bar_periodically"}
    assert sc.__doc__ is None
    assert sc.Parameter is runner.Parameter
    for name in ("init", "on_new_bar", "on_new_bar_periodically"):
        f = getattr(sc, name)
        assert (f.__name__, f.__qualname__, f.__module__) == (name, name, MODULE)
        assert isinstance(f, types.BuiltinFunctionType)


def test_docstrings_byte_for_byte():
    assert sc.init.__doc__ is None
    assert sc.on_new_bar.__doc__ == ON_NEW_BAR_DOC
    assert sc.on_new_bar_periodically.__doc__ == ON_NEW_BAR_PERIODICALLY_DOC
    assert ON_NEW_BAR_PERIODICALLY_DOC.count("\n") == 14 and ON_NEW_BAR_PERIODICALLY_DOC.endswith("\n    ")


def test_installed_as_namespace_package_with_stub():
    # No strategies/__init__.py: a host's own strategies package is never overwritten.
    assert getattr(strategies, "__file__", None) is None
    here = Path(sc.__file__).parent
    assert not (here / "__init__.py").exists()
    assert (here / "py.typed").exists()
    stub = (here / "steady_climb.pyi").read_text()
    for name in ("init", "on_new_bar", "on_new_bar_periodically"):
        assert f"def {name}(" in stub
    # runner.context's stub sits in the partial stub package beside the host's
    # runner package, so that directory holds no file of this distribution but
    # the module itself.
    stubs = Path(runner.context.__file__).parent.parent / "runner-stubs"
    assert (stubs / "py.typed").read_text() == "partial\n"
    assert "class Context:" in (stubs / "context.pyi").read_text()


# ---------------------------------------------------------------- init


def test_init_writes_identity_and_declarations():
    q, b, s, e = object(), object(), object(), object()
    c = Context(q, "GBPUSD", 5.0, 0.5, s, e, "1H", b)
    marker = {"already": "there"}
    c.parameters_instance = marker
    before = context_fields(c)
    assert sc.init(c) is None
    assert (c.instrument, c.str_name, c.frequency) == ("EURUSD", "趋势策略-做多", "1D")
    assert list(c.parameters) == ["k", "t", "s", "quantity"]
    got = {key: (p.upper, p.lower, p.default) for key, p in c.parameters.items()}
    assert got == {"k": (2, 0, 0.131), "t": (0.1, 0, 0.007), "s": (0.1, 0, 0.005),
                   "quantity": (9999999999999, 0, 1)}
    assert all(type(p) is runner.Parameter for p in c.parameters.values())
    after = context_fields(c)
    for name in ("quotation", "broker", "parameters_instance", "start_date", "end_date"):
        assert after[name] is before[name]
    assert (after["initial_cash"], after["commission_rate"]) == (5.0, 0.5)
    assert c.parameters_instance == {"already": "there"}


def test_init_hands_the_exact_triples_to_parameter(monkeypatch):
    calls, returned = [], []

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        returned.append(object())
        return returned[-1]

    monkeypatch.setattr(sc, "Parameter", recorder)
    c = Context()
    sc.init(c)
    assert [a for a, _ in calls] == [(2, 0, 0.131), (0.1, 0, 0.007), (0.1, 0, 0.005), (9999999999999, 0, 1)]
    assert [tuple(type(x) for x in a) for a, _ in calls] == [
        (int, int, float), (float, int, float), (float, int, float), (int, int, int)]
    assert all(kw == {} for _, kw in calls)
    # The values stored are what Parameter returned.
    assert all(a is b for a, b in zip(c.parameters.values(), returned, strict=True))
    first = c.parameters
    sc.init(c)
    # The triples are made once, at load: the same objects every time.
    assert calls[7][0][0] is calls[3][0][0]
    assert c.parameters is not first
    assert all(a is not b for a, b in zip(first.values(), c.parameters.values()))


def test_init_makes_a_fresh_dictionary_each_call():
    c = Context()
    sc.init(c)
    first = c.parameters
    first_params = list(first.values())
    sc.init(c)
    assert c.parameters is not first
    assert list(c.parameters.values()) == first_params  # equal declarations ...
    assert all(a is not b for a, b in zip(first_params, c.parameters.values()))  # ... freshly made
    assert list(first.values()) == first_params and list(first) == ["k", "t", "s", "quantity"]


def test_init_looks_parameter_up_for_each_call(monkeypatch):
    log = []

    def second(*args):
        log.append(("second", args))
        return "second"

    def first(*args):
        log.append(("first", args))
        sc.Parameter = second  # rebound mid-init: the next declaration uses it
        return "first"

    monkeypatch.setattr(sc, "Parameter", first)
    c = Context()
    sc.init(c)
    assert [who for who, _ in log] == ["first", "second", "second", "second"]
    assert list(c.parameters.values()) == ["first", "second", "second", "second"]


def test_init_falls_back_to_builtins_then_name_error(monkeypatch):
    import builtins

    monkeypatch.delattr(sc, "Parameter")
    monkeypatch.setattr(builtins, "Parameter", lambda *a: a, raising=False)
    c = Context()
    sc.init(c)
    assert c.parameters["quantity"] == (9999999999999, 0, 1)

    monkeypatch.delattr(builtins, "Parameter")
    c = Context(instrument="GBPUSD", frequency="1H")
    before = c.parameters
    with pytest.raises(NameError) as info:
        sc.init(c)
    assert str(info.value) == "name 'Parameter' is not defined"
    assert strategy_entry(info.value) == (INIT, SOURCE)
    assert c.parameters is before and c.parameters == {}
    assert (c.instrument, c.frequency) == ("EURUSD", "1D")


@pytest.mark.parametrize("fail_at", [0, 2, 3])
def test_failing_parameter_keeps_previous_parameters(monkeypatch, fail_at):
    made = []

    def flaky(*args):
        if len(made) == fail_at:
            raise ValueError("bad declaration")
        made.append(args)
        return args

    c = Context(instrument="GBPUSD", frequency="1H")
    previous = {"old": 1}
    c.parameters = previous
    c.str_name = "mine"
    monkeypatch.setattr(sc, "Parameter", flaky)
    with pytest.raises(ValueError, match="bad declaration") as info:
        sc.init(c)
    # The strategy's entry sits between the caller and Parameter's own frame.
    assert [e[:2] for e in entries(info.value)][1:] == [(INIT, SOURCE), ("flaky", __file__)]
    assert c.parameters is previous and previous == {"old": 1}
    assert (c.instrument, c.str_name, c.frequency) == ("EURUSD", "趋势策略-做多", "1D")


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("call, message", [
    (lambda c, b: sc.init(), "init() takes exactly 1 positional argument (0 given)"),
    (lambda c, b: sc.init(c, c), "init() takes exactly 1 positional argument (2 given)"),
    (lambda c, b: sc.init(c, ctx=c), "init() got multiple values for keyword argument 'ctx'"),
    (lambda c, b: sc.init(c, context=c), "init() got an unexpected keyword argument 'context'"),
    (lambda c, b: sc.init(context=c), "init() takes exactly 1 positional argument (0 given)"),
    (lambda c, b: sc.on_new_bar(c), "on_new_bar() takes exactly 2 positional arguments (1 given)"),
    (lambda c, b: sc.on_new_bar(bar=b), "on_new_bar() takes exactly 2 positional arguments (0 given)"),
    (lambda c, b: sc.on_new_bar(c, b, b), "on_new_bar() takes exactly 2 positional arguments (3 given)"),
    (lambda c, b: sc.on_new_bar(c, b, last_bar=b), "on_new_bar() got an unexpected keyword argument 'last_bar'"),
    (lambda c, b: sc.on_new_bar_periodically(c, b, 1.0),
     "on_new_bar_periodically() takes exactly 4 positional arguments (3 given)"),
    (lambda c, b: sc.on_new_bar_periodically(c, b, bid_open=1.0),
     "on_new_bar_periodically() takes exactly 4 positional arguments (2 given)"),
    (lambda c, b: sc.on_new_bar_periodically(c, b, 1.0, 1.0, 1.0),
     "on_new_bar_periodically() takes exactly 4 positional arguments (5 given)"),
    (lambda c, b: sc.on_new_bar_periodically(c, b, 1.0, 1.0, ctx=c),
     "on_new_bar_periodically() got multiple values for keyword argument 'ctx'"),
])
def test_arity_and_keyword_errors(ctx, bar, call, message):
    before = context_fields(ctx)
    with pytest.raises(TypeError) as info:
        call(ctx, bar)
    assert str(info.value) == message
    assert strategy_entry(info.value) == (f"{MODULE}.{message.split('(')[0]}", SOURCE)
    assert context_fields(ctx) == before


def test_arguments_by_keyword(ctx, bar):
    c = Context()
    sc.init(ctx=c)
    assert c.instrument == "EURUSD"
    assert sc.on_new_bar(bar=bar, ctx=ctx) is None
    t = sc.on_new_bar_periodically(bid_open=0.0, ask_open=1.0, last_bar=bar, ctx=ctx)
    assert t.entryPrice == sc.on_new_bar_periodically(ctx, bar, 1.0, 0.0).entryPrice == 1.131


@pytest.mark.parametrize("call, name, expected, got, entry", [
    (lambda c, b: sc.init({}), "ctx", "runner.context.Context", "dict", INIT),
    (lambda c, b: sc.on_new_bar(b, b), "ctx", "runner.context.Context", "quotation.bar.Bar", ON_NEW_BAR),
    (lambda c, b: sc.on_new_bar(1, 1), "ctx", "runner.context.Context", "int", ON_NEW_BAR),
    (lambda c, b: sc.on_new_bar(c, c), "bar", "quotation.bar.Bar", "runner.context.Context", ON_NEW_BAR),
    (lambda c, b: sc.on_new_bar_periodically(b, c, 1.0, 1.0), "ctx", "runner.context.Context",
     "quotation.bar.Bar", PERIODIC),
    (lambda c, b: sc.on_new_bar_periodically(c, {}, 1.0, 1.0), "last_bar", "quotation.bar.Bar", "dict",
     PERIODIC),
])
def test_wrong_argument_types(ctx, bar, call, name, expected, got, entry):
    before = context_fields(ctx)
    with pytest.raises(TypeError) as info:
        call(ctx, bar)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert strategy_entry(info.value) == (entry, SOURCE)
    assert context_fields(ctx) == before


def test_subclasses_are_accepted():
    class MyContext(Context):
        pass

    class MyBar(Bar):
        pass

    c = MyContext()
    sc.init(c)
    c.parameters_instance.update(DEFAULTS)
    assert c.instrument == "EURUSD"
    b = MyBar(bid_high=2.0, bid_low=1.0)
    assert sc.on_new_bar(c, b) is None
    assert sc.on_new_bar_periodically(c, b, 1.0, 1.0).entryPrice == 1.131


@pytest.mark.parametrize("args, field", [
    (lambda c, b: (None, b, 1.0, 1.0), "parameters_instance"),
    (lambda c, b: (c, None, 1.0, 1.0), "bid_high"),
    (lambda c, b: (None, None, 1.0, 1.0), "bid_high"),
])
def test_none_context_or_bar_refused_before_any_read(ctx, bar, args, field):
    log = []
    ctx.parameters_instance = RecordingMapping(DEFAULTS, log)
    with pytest.raises(AttributeError) as info:
        sc.on_new_bar_periodically(*args(ctx, bar))
    assert str(info.value) == f"'NoneType' object has no attribute '{field}'"
    assert strategy_entry(info.value) == (PERIODIC, SOURCE)
    assert log == []


def test_none_context_in_init_and_on_new_bar():
    with pytest.raises(AttributeError) as info:
        sc.init(None)
    assert str(info.value) == "'NoneType' object has no attribute 'instrument'"
    assert strategy_entry(info.value) == (INIT, SOURCE)
    # on_new_bar reads nothing, so None is simply accepted.
    assert sc.on_new_bar(None, None) is None


def test_on_new_bar_changes_nothing(ctx, bar):
    before = context_fields(ctx)
    fields = repr(bar)
    assert sc.on_new_bar(ctx, bar) is None
    assert context_fields(ctx) == before and repr(bar) == fields


# ---------------------------------------------------------------- the decision


def test_worked_example(ctx, bar):
    t = sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
    assert type(t) is Trade
    assert t.instrument is ctx.instrument
    assert (t.entryPrice, t.stopLossPrice, t.profitTargetPrice) == (1.131, 1.1260000000000001, 1.138)
    assert t.quantity == 1
    assert t.direction is Direction.BUY and t.entry_type is OrderType.Stop


@pytest.mark.parametrize("ask_open, bid_high, bid_low, k, t, s", [
    (1.0, 2.0, 1.0, 0.131, 0.007, 0.005),
    (1.10455, 1.10892, 1.09907, 0.131, 0.007, 0.005),
    (1.2, 1.3, 1.3, 0.131, 0.007, 0.005),          # zero range: entry at the open
    (1.2, 1.31, 1.05, 0.0, 0.007, 0.005),          # k = 0: entry at the open
    (1.2, 1.05, 1.31, 0.131, 0.007, 0.005),        # negative range is not rejected
    (1.2, 1.31, 1.05, 2, 1, 2),                     # integer k, t and s
    (3, 5, 1, 0.5, 0.25, 0.125),                    # integer prices
    (np.float64(1.1), 1.2, 1.0, np.float64(0.131), np.float32(0.007), 0.005),
    (-0.5, 1.7e308, -1.7e308, 0.131, 0.007, 0.005),  # the range overflows to inf
    (1.0, 1.7e308, -1.7e308, 0.0, 0.007, 0.005),    # inf * 0: nan prices
    (1.1, 0.0, 0.0, 1e308, -1e308, 1e308),
])
def test_prices_follow_the_documented_arithmetic(ctx, ask_open, bid_high, bid_low, k, t, s):
    ctx.parameters_instance.update(k=k, t=t, s=s)
    trade = sc.on_new_bar_periodically(ctx, Bar(bid_high=bid_high, bid_low=bid_low), ask_open, 0.0)
    got = (trade.entryPrice, trade.stopLossPrice, trade.profitTargetPrice)
    want = expected_prices(ask_open, bid_high, bid_low, k, t, s)
    assert [math.isnan(x) for x in got] == [math.isnan(x) for x in want]
    assert [x for x in got if not math.isnan(x)] == [x for x in want if not math.isnan(x)]
    range_0 = bid_high - bid_low
    if range_0 == 0 or (k == 0 and math.isfinite(range_0)):
        assert trade.entryPrice == float(ask_open)
    if range_0 < 0:
        assert trade.entryPrice < ask_open


def test_arithmetic_runs_through_the_number_protocol_in_order(ctx, bar):
    log = []
    ctx.parameters_instance = RecordingMapping(
        {"k": Operand("k", 0.131, log), "t": Operand("t", 0.007, log), "s": Operand("s", 0.005, log),
         "quantity": 1}, log)
    trade = sc.on_new_bar_periodically(ctx, Bar(bid_high=2.0, bid_low=1.0), 1.0, 9.0)
    in_price = 1.0 + 1.0 * 0.131
    assert log == [
        "get k", "1.0 * k", "1.0 + (1.0*k)", "float (1.0+(1.0*k))",
        "get t", f"{in_price!r} + t", f"float ({in_price!r}+t)",
        "get s", f"{in_price!r} - s", f"float ({in_price!r}-s)",
        "get quantity",
    ]
    assert (trade.entryPrice, trade.stopLossPrice, trade.profitTargetPrice) == (1.131, 1.1260000000000001, 1.138)


def test_bid_open_only_has_to_convert(ctx, bar):
    orders = [sc.on_new_bar_periodically(ctx, bar, 1.0, bid) for bid in (0.0, -5, 1e9, np.float64(3))]
    assert {(o.entryPrice, o.stopLossPrice, o.profitTargetPrice) for o in orders} == {(1.131, 1.1260000000000001, 1.138)}
    with pytest.raises(TypeError, match="must be real number, not str"):
        sc.on_new_bar_periodically(ctx, bar, 1.0, "1.0")


def test_prices_take_any_float_conversion(ctx, bar):
    class F:
        def __float__(self):
            return 1.0

    class I:
        def __index__(self):
            return 1

    for ask in (F(), I(), True, np.float32(1.0)):
        assert sc.on_new_bar_periodically(ctx, bar, ask, I()).entryPrice == 1.131


@pytest.mark.parametrize("args, message", [
    (lambda c, b: (1, 2, b"x", "y"), "must be real number, not bytes"),   # ask_open first
    (lambda c, b: (1, 2, 1.0, "y"), "must be real number, not str"),      # then bid_open
    (lambda c, b: (1, 2, 1.0, 1.0), "Argument 'ctx' has incorrect type"),  # then ctx
    (lambda c, b: (c, 2, 1.0, 1.0), "Argument 'last_bar' has incorrect type"),
    (lambda c, b: (None, None, [], 1.0), "must be real number, not list"),
])
def test_conversions_come_before_type_checks(ctx, bar, args, message):
    with pytest.raises(TypeError) as info:
        sc.on_new_bar_periodically(*args(ctx, bar))
    assert str(info.value).startswith(message)
    assert strategy_entry(info.value) == (PERIODIC, SOURCE)


@pytest.mark.parametrize("missing, asked", [
    ({"k"}, ["get k"]),
    ({"t"}, ["get k", "get t"]),
    ({"s", "t"}, ["get k", "get t"]),
    ({"s"}, ["get k", "get t", "get s"]),
    ({"quantity"}, ["get k", "get t", "get s", "get quantity"]),
])
def test_first_missing_key_is_reported(ctx, bar, missing, asked):
    values = {k: v for k, v in DEFAULTS.items() if k not in missing}
    first = next(k for k in DEFAULTS if k in missing)
    # An exact dict ...
    ctx.parameters_instance = dict(values)
    with pytest.raises(KeyError) as info:
        sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
    assert info.value.args == (first,)
    assert strategy_entry(info.value) == (PERIODIC, SOURCE)
    # ... and any other mapping, through subscription.
    mapping = RecordingMapping(values)
    ctx.parameters_instance = mapping
    with pytest.raises(KeyError) as info:
        sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
    assert info.value.args == (first,)
    assert mapping.log == asked


def test_non_dict_mappings_work_through_subscription(ctx, bar):
    class Defaulting(dict):
        def __missing__(self, key):
            return DEFAULTS[key]

    for p in (types.MappingProxyType(dict(DEFAULTS)), Defaulting(), RecordingMapping(DEFAULTS)):
        ctx.parameters_instance = p
        t = sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
        assert (t.entryPrice, t.stopLossPrice, t.profitTargetPrice, t.quantity) == (
            1.131, 1.1260000000000001, 1.138, 1)
    ctx.parameters_instance = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)


class BadQuantity:
    def __int__(self):
        raise ValueError("bad quantity")


class NotAFloat:
    def __radd__(self, other):
        return "not a number"

    __rmul__ = __rsub__ = __radd__


@pytest.mark.parametrize("params, error, message", [
    ({"k": "x"}, TypeError, "can't multiply sequence by non-int of type 'float'"),
    ({"k": None}, TypeError, "unsupported operand type(s) for *: 'float' and 'NoneType'"),
    ({"t": None}, TypeError, "unsupported operand type(s) for +: 'float' and 'NoneType'"),
    ({"s": "x"}, TypeError, "unsupported operand type(s) for -: 'float' and 'str'"),
    ({"t": NotAFloat()}, TypeError, "must be real number, not str"),
    ({"s": NotAFloat()}, TypeError, "must be real number, not str"),
    ({"k": 10 ** 400}, OverflowError, "int too large to convert to float"),
    ({"quantity": "1"}, TypeError, "an integer is required"),                     # from Trade
    ({"quantity": BadQuantity()}, ValueError, "bad quantity"),                    # from Trade
])
def test_errors_propagate_with_the_entry(ctx, bar, params, error, message):
    ctx.parameters_instance.update(params)
    with pytest.raises(error) as info:
        sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
    assert str(info.value) == message
    assert strategy_entry(info.value) == (PERIODIC, SOURCE)


def test_traceback_lines_are_stable_per_statement(ctx, bar):
    def line_of(params):
        c = Context()
        c.parameters_instance = params
        with pytest.raises(Exception) as info:
            sc.on_new_bar_periodically(c, bar, 1.0, 1.0)
        return last_entry(info.value)[2]

    k_line = line_of({})
    t_line = line_of({"k": 0.1})
    assert line_of({"k": None}) == k_line != t_line
    assert line_of({"k": 0.1, "t": None}) == t_line


def test_each_call_is_independent_and_changes_nothing(ctx, bar):
    before, bar_fields = context_fields(ctx), repr(bar)
    params = dict(ctx.parameters_instance)
    a = sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
    b = sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
    assert a is not b and a is not None
    assert (a.entryPrice, a.stopLossPrice, a.profitTargetPrice) == (b.entryPrice, b.stopLossPrice, b.profitTargetPrice)
    assert context_fields(ctx) == before and repr(bar) == bar_fields and ctx.parameters_instance == params


def test_rebinding_context_fields_mid_decision_is_safe(ctx, bar):
    class Rebinding:
        def __getitem__(self, key):
            if key == "k":
                ctx.parameters_instance = {}  # drops the last other reference to this mapping
            if key == "quantity":
                ctx.instrument = "USDJPY"
            return DEFAULTS[key]

    ctx.parameters_instance = Rebinding()
    t = sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
    assert (t.entryPrice, t.stopLossPrice, t.profitTargetPrice) == (1.131, 1.1260000000000001, 1.138)
    assert t.instrument == "USDJPY"  # the instrument as found when the order is made


# ---------------------------------------------------------------- end to end


def test_end_to_end_with_the_reference_host():
    ctx = Context(None, "", 10000.0, 0.0003, "2017-04-19", "2017-04-24", "1D", None)
    sc.init(ctx)
    ctx.parameters_instance.update({key: p.default for key, p in ctx.parameters.items()})
    assert ctx.parameters_instance == DEFAULTS

    hour = 3600.0
    bars = []
    for i in range(4 * 24):
        start = 1492560000.0 + i * hour
        mid = 1.07 + 0.004 * math.sin(i / 5.0) + 0.0001 * i
        bars.append(Bar(end=start + hour, start=start, ask_open=mid + 0.0001, ask_close=mid + 0.0002,
                        ask_low=mid - 0.0015, ask_high=mid + 0.0017, bid_open=mid, bid_close=mid + 0.0001,
                        bid_low=mid - 0.0016, bid_high=mid + 0.0016, volume=100.0 + i))

    orders, period, last_period_bar = [], [], None
    for b in bars:
        if period and int(b.start // 86400) != int(period[0].start // 86400):
            last_period_bar = Bar(start=period[0].start, end=period[-1].end,
                                  bid_high=max(x.bid_high for x in period), bid_low=min(x.bid_low for x in period))
            period = []
            order = sc.on_new_bar_periodically(ctx, last_period_bar, b.ask_open, b.bid_open)
            want = expected_prices(b.ask_open, last_period_bar.bid_high, last_period_bar.bid_low,
                                   0.131, 0.007, 0.005)
            assert (order.entryPrice, order.stopLossPrice, order.profitTargetPrice) == want
            assert order.stopLossPrice < b.ask_open < order.entryPrice < order.profitTargetPrice
            assert (order.instrument, order.quantity) == ("EURUSD", 1)
            assert order.direction is Direction.BUY and order.entry_type is OrderType.Stop
            orders.append(order)
        assert sc.on_new_bar(ctx, b) is None
        period.append(b)
    assert len(orders) == 3 and len({o.id for o in orders}) == 3


# ---------------------------------------------------------------- load scenarios (one process each)


def trade_layout_size():
    """sizeof the declared Trade instance layout on this platform."""
    ptr, i32, f64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_double

    class TradeLayout(ctypes.Structure):
        _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ptr), ("id", i32), ("instrument", ptr),
                    ("entryPrice", f64), ("stopLossPrice", f64), ("profitTargetPrice", f64), ("quantity", i32),
                    ("submit_datetime", ptr), ("exit_datetime", ptr), ("entry_datetime", ptr),
                    ("exit_price", f64), ("direction", i32), ("commission_rate", f64), ("commission", f64),
                    ("profit", f64), ("entry_type", i32), ("exit_type", i32), ("state", ctypes.c_uint32)]

    return ctypes.sizeof(TradeLayout)


TRADE_SIZE = trade_layout_size()
POINTER = ctypes.sizeof(ctypes.c_void_p)
# Slots a Python class needs for instances of at least the declared size.
EXACT_SLOTS = -(-(TRADE_SIZE - object.__basicsize__) // POINTER)


def slotted_size(n):
    return object.__basicsize__ + n * POINTER


def trade_module(slots=EXACT_SLOTS, direction=True, order_type=True, extra=""):
    """Source of a variant trade.trade: a recording Trade with `slots` slots and the enums asked for."""
    src = f"""
import enum

class Trade:
    __slots__ = tuple("_f%d" % i for i in range({slots}))
    calls = []

    def __init__(self, *args, **kwargs):
        Trade.calls.append((args, kwargs))
"""
    if direction:
        src += "\nclass Direction(enum.IntEnum):\n    BUY = 1\n    SELL = -1\n"
    if order_type:
        src += "\nclass OrderType(enum.IntEnum):\n    Limit = 0\n    Market = 1\n    Stop = 2\n    INVALID = -1\n"
    return src + extra


def host(write_module, trade=None, runner_init=None, extra=None):
    files = dict(extra or {})
    if trade is not None:
        files["trade/__init__.py"] = ""
        files["trade/trade.py"] = trade
    if runner_init is not None:
        # The variant runner still finds the installed runner.context.
        installed = os.path.dirname(runner.context.__file__)
        files["runner/__init__.py"] = f"__path__.append({installed!r})\n" + runner_init
    return write_module(files)


LOAD_CHILD = """
import json, sys, warnings
{prelude}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import strategies.steady_climb as sc
        result = {{"ok": True, "parameter": repr(sc.Parameter)}}
    except BaseException as e:
        tb = e.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        code = tb.tb_frame.f_code
        result = {{"ok": False, "type": type(e).__name__, "message": str(e),
                   "entry": [code.co_name, code.co_filename]}}
result["loaded"] = "strategies.steady_climb" in sys.modules
result["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
print(json.dumps(result))
"""


def load(path, prelude=""):
    proc = run_python(LOAD_CHILD.format(prelude=prelude), path=[path] if path else [])
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def size_message(actual):
    return (f"trade.trade.Trade size changed, may indicate binary incompatibility. "
            f"Expected {TRADE_SIZE} from C header, got {actual} from PyObject")


@pytest.mark.parametrize("variant, error", [
    (lambda: dict(trade=trade_module(slots=EXACT_SLOTS - 1)),
     ("ValueError", size_message(slotted_size(EXACT_SLOTS - 1)))),
    (lambda: dict(trade="Trade = lambda *args, **kwargs: None\n"),
     ("TypeError", "trade.trade.Trade is not a type object")),
    (lambda: dict(runner_init="class Other:\n    pass\n"), ("ImportError", "cannot import name Parameter")),
])
def test_incompatible_host_fails_the_import(write_module, variant, error):
    result = load(host(write_module, **variant()))
    assert not result["ok"]
    assert (result["type"], result["message"]) == error
    assert result["entry"] == [LOAD, SOURCE]
    assert not result["loaded"]


def test_numpy_array_interface_is_required():
    result = load(None, prelude="sys.modules['numpy'] = None")
    assert (result["ok"], result["type"]) == (False, "ImportError")
    assert result["entry"] == [LOAD, SOURCE]
    assert not result["loaded"]


def test_larger_trade_is_accepted_with_a_warning(write_module):
    result = load(host(write_module, trade=trade_module(slots=EXACT_SLOTS + 1)))
    assert result["ok"], result
    assert result["warnings"] == [["RuntimeWarning", size_message(slotted_size(EXACT_SLOTS + 1))]]


def test_exact_size_host_loads_without_warning(write_module):
    result = load(host(write_module, trade=trade_module()))
    assert result["ok"] and result["warnings"] == [], result


def test_parameter_may_be_a_loaded_submodule(write_module):
    path = host(write_module, runner_init="", extra={"runner/Parameter.py": "MARK = 1\n"})
    result = load(path)
    assert result["ok"], result
    assert result["parameter"].startswith("<module 'runner.Parameter'")


def test_shares_the_strategies_namespace_with_a_host(write_module):
    path = write_module({"strategies/house.py": "NAME = 'house strategy'\n"})
    proc = run_python("""
        import strategies.house, strategies.steady_climb
        print(strategies.house.NAME, strategies.steady_climb.init.__module__)
    """, path=[path])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "house strategy strategies.steady_climb"


def test_reimport_returns_the_same_module():
    proc = run_python("""
        import importlib, sys
        import strategies.steady_climb as first
        del sys.modules["strategies.steady_climb"]
        import strategies.steady_climb as second
        print(second is first, importlib.reload(second) is first, first.init is second.init)
        print(*[n for n in vars(first) if not n.startswith("__")])
    """)
    assert proc.returncode == 0, proc.stderr
    same, names = proc.stdout.splitlines()
    assert same.split() == ["True", "True", "True"]
    # Bound at load in this order.
    assert names.split() == ["Parameter", "init", "on_new_bar", "on_new_bar_periodically"]


def test_second_interpreter_is_refused(tmp_path):
    out = tmp_path / "sub.txt"
    sub = (f"try:\n    import strategies.steady_climb\nexcept ImportError as e:\n"
           f"    open({str(out)!r}, 'w').write(str(e))\nelse:\n    open({str(out)!r}, 'w').write('loaded')\n")
    proc = run_python(f"""
        import strategies.steady_climb
        sub = {sub!r}
        try:
            import _testcapi
            _testcapi.run_in_subinterp(sub)
        except ImportError:
            import _interpreters
            interp = _interpreters.create("legacy")
            _interpreters.run_string(interp, sub)
            _interpreters.destroy(interp)
    """)
    assert proc.returncode == 0, proc.stderr
    assert out.read_text() == ("Interpreter change detected - this module can only be loaded into one "
                               "interpreter per process.")


# ---------------------------------------------------------------- enum caches and the Trade call (one process each)


DECIDE_CHILD = """
import json, sys, traceback, warnings
import strategies.steady_climb as sc
from quotation.bar import Bar
from runner.context import Context
import trade.trade as tt

ctx = Context()
sc.init(ctx)
ctx.parameters_instance.update(k=0.131, t=0.007, s=0.005, quantity=1)
bar = Bar(bid_high=2.0, bid_low=1.0)

def decide(mode="always"):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(mode)
        try:
            sc.on_new_bar_periodically(ctx, bar, 1.0, 1.0)
            args, kwargs = tt.Trade.calls[-1]
            out = {{"direction": [type(args[5]).__name__, repr(args[5])],
                    "entry_type": [type(kwargs["entry_type"]).__name__, repr(kwargs["entry_type"])]}}
        except Exception as e:
            ours = [f.name for f in traceback.extract_tb(e.__traceback__) if f.filename == "strategies/steady_climb"]
            out = {{"raised": [type(e).__name__, str(e), ours]}}
    out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    return out

{body}
"""


def decide_in_child(path, body):
    proc = run_python(DECIDE_CHILD.format(body=body), path=[path])
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("missing, slot, value, member", [
    ("Direction", "direction", "1", ["OrderType", "<OrderType.Stop: 2>"]),
    ("OrderType", "entry_type", "2", ["Direction", "<Direction.BUY: 1>"]),
])
def test_missing_enum_warns_once_then_uses_the_integer(write_module, missing, slot, value, member):
    path = host(write_module, trade=trade_module(direction=missing != "Direction",
                                                 order_type=missing != "OrderType"))
    calls = decide_in_child(path, "print(json.dumps([decide(), decide(), decide()]))")
    other = "entry_type" if slot == "direction" else "direction"
    assert [c[slot] for c in calls] == [["int", value]] * 3
    assert [c[other] for c in calls] == [member] * 3
    (category, message), = calls[0]["warnings"]
    prefix = f"enum class {missing} not importable from trade.trade. "
    assert category == "UserWarning" and message.startswith(prefix)
    rest = message[len(prefix):]  # one more sentence, on the likely cause
    assert rest.endswith(".") and ". " not in rest and "trade.trade" in rest
    assert calls[1]["warnings"] == [] and calls[2]["warnings"] == []


@pytest.mark.parametrize("missing, slot, value", [("Direction", "direction", "1"), ("OrderType", "entry_type", "2")])
def test_warning_as_error_raises_once(write_module, missing, slot, value):
    path = host(write_module, trade=trade_module(direction=missing != "Direction",
                                                 order_type=missing != "OrderType"))
    calls = decide_in_child(path, 'print(json.dumps([decide("error"), decide("error"), decide("error")]))')
    kind, message, entry = calls[0]["raised"]
    assert (kind, entry) == ("UserWarning", [PERIODIC])
    assert message.startswith(f"enum class {missing} not importable from trade.trade.")
    assert [c[slot] for c in calls[1:]] == [["int", value]] * 2


RECORDING_HOST_EXTRA = """
class _Direction:
    BUY = "buy member"

class OrderType:
    Stop = "stop member"

_failures = ["host not ready"]

def __getattr__(name):
    # The first lookup of Direction fails with something other than ImportError.
    if name == "Direction":
        if _failures:
            raise RuntimeError(_failures.pop())
        return _Direction
    raise AttributeError(name)
"""


def test_enum_lookup_errors_and_caching(write_module):
    path = host(write_module, trade=trade_module(direction=False, order_type=False, extra=RECORDING_HOST_EXTRA))
    calls = decide_in_child(path, """
results = [decide(), decide()]
tt._Direction.BUY = "rebound member"    # the member is read afresh at each call
results.append(decide())
class Elsewhere:
    BUY = "from elsewhere"
tt.Direction = Elsewhere                # the class itself is cached: no import again
results.append(decide())
print(json.dumps(results))
""")
    assert calls[0] == {"raised": ["RuntimeError", "host not ready", [PERIODIC]], "warnings": []}
    assert [c["direction"] for c in calls[1:]] == [
        ["str", "'buy member'"], ["str", "'rebound member'"], ["str", "'rebound member'"]]
    assert all(c["entry_type"] == ["str", "'stop member'"] for c in calls[1:])
    assert all(c["warnings"] == [] for c in calls)


def test_trade_call_shape(write_module):
    path = host(write_module, trade=trade_module())
    shape = decide_in_child(path, """
class Quantity:
    pass

out = []
for quantity, ask, k, t, s in [(1, 1.0, 0.131, 0.007, 0.005), (2.5, 1.2, 2, 1, 2),
                               (Quantity(), 3, 0.5, 0.25, 0.125)]:
    ctx.parameters_instance.update(k=k, t=t, s=s, quantity=quantity)
    result = sc.on_new_bar_periodically(ctx, bar, ask, 0.0)
    args, kwargs = tt.Trade.calls[-1]
    out.append({
        "returned_trade": type(result) is tt.Trade,
        "nargs": len(args), "keywords": list(kwargs),
        "instrument_is_ctx": args[0] is ctx.instrument,
        "prices": list(args[1:4]), "price_types": [type(a).__name__ for a in args[1:4]],
        "quantity_is_stored": args[4] is quantity,
        "direction": args[5] is tt.Direction.BUY, "entry_type": kwargs["entry_type"] is tt.OrderType.Stop,
        "ask": ask, "k": k, "t": t, "s": s,
    })
print(json.dumps(out))
""")
    for call in shape:
        assert call["returned_trade"] and call["instrument_is_ctx"] and call["quantity_is_stored"]
        assert (call["nargs"], call["keywords"]) == (6, ["entry_type"])
        assert call["direction"] and call["entry_type"]
        assert call["price_types"] == ["float"] * 3
        assert tuple(call["prices"]) == expected_prices(call["ask"], 2.0, 1.0, call["k"], call["t"], call["s"])
