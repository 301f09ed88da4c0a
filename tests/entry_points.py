"""Every public operation of the four modules, on its success path and on each
of its error paths, as a table the resource tests walk.

An `Op` names one path. Its `make()` builds fresh inputs and returns a
`Prepared`: the call to repeat, the objects handed to it (whose reference
counts must not grow) and an optional `after` check that the objects are
still usable once the call has failed part-way (used by the allocation
failure runs). A module that is not built yet contributes no rows.

A call is a functools.partial of the operation wherever it can be, with no
Python frame of its own: under allocation failure, CPython 3.13.0 can lose
an exception in flight while it makes the frame object of the nearest
Python caller (take_ownership), and the callers the harness runs in have
their frame objects made before the failures start.
"""

import contextlib
import copy
import functools
import gc
import importlib
import pickle
import struct
import sys
import tracemalloc
from dataclasses import dataclass, field
from typing import Callable


def f32(x):
    """`x` rounded to single precision and widened back."""
    return struct.unpack("f", struct.pack("f", x))[0]


def load(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


context_mod = load("runner.context")
strategy = load("strategies.steady_climb")
gradient_mod = load("indicator.indicators.PlainGradient")
rsi_mod = load("indicator.indicators.rsi")


@dataclass
class Prepared:
    call: Callable[[], object]
    inputs: tuple = ()
    after: Callable[[], None] | None = None
    around: Callable[[], contextlib.AbstractContextManager] = contextlib.nullcontext


@dataclass(frozen=True)
class Op:
    module: str
    name: str
    make: Callable[[], Prepared]
    raises: type | tuple = ()  # the error of this path; () on a success path
    tags: frozenset = field(default_factory=frozenset)

    @property
    def id(self):
        return f"{self.module}: {self.name}"


OPS = []


def op(module, name, raises=(), tags=()):
    def register(make):
        OPS.append(Op(module, name, make, raises, frozenset(tags)))
        return make

    return register


def by_id(ident):
    for o in OPS:
        if o.id == ident:
            return o
    raise KeyError(ident)


# ---------------------------------------------------------------- memory accounting


def memory_in_use():
    """(amount, bound): pymalloc's allocated blocks, or, where the interpreter
    runs on the system allocator (PYTHONMALLOC=malloc, as under the
    sanitizers), the bytes traced by tracemalloc. `bound` is the growth
    allowed for noise (caches filling up), far below one object per call."""
    blocks = sys.getallocatedblocks()
    if blocks:
        return blocks, 12
    if not tracemalloc.is_tracing():
        tracemalloc.start()
    return tracemalloc.get_traced_memory()[0], 1024


def settled():
    gc.collect()
    gc.collect()
    return memory_in_use()


# ---------------------------------------------------------------- shared inputs


class Raises:
    """Conversions and protocols that raise, for the error paths."""

    class Float:
        def __float__(self):
            raise ZeroDivisionError("no float here")

    class Index:
        def __index__(self):
            raise ArithmeticError("no index here")

    class Mapping:
        def __getitem__(self, key):
            raise LookupError(f"no {key} here")


class Mapping:
    """A parameter source that is not a dict."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, key):
        return self.d[key]


class NoFloat:
    """An arithmetic result without a float conversion."""

    def __rmul__(self, other):
        return self

    def __radd__(self, other):
        return self


DEFAULTS = {"k": 0.131, "t": 0.007, "s": 0.005, "quantity": 1}


@contextlib.contextmanager
def module_attribute(module, name, value):
    """Rebinds (or, with value None, removes) a module-level name for a while."""
    had = name in vars(module)
    old = vars(module).get(name)
    if value is None:
        if had:
            delattr(module, name)
    else:
        setattr(module, name, value)
    try:
        yield
    finally:
        if had:
            setattr(module, name, old)
        elif hasattr(module, name):
            delattr(module, name)


def swallow(error, call):
    """A call whose expected error is caught inside, so the case measures it
    as a whole (used where the path under test is an error the caller sees
    only through another operation)."""
    try:
        call()
    except error:
        pass


# ---------------------------------------------------------------- runner.context

if context_mod is not None:
    Context = context_mod.Context

    class SubContext(Context):
        pass

    def context_after(ctx):
        def after():
            for name in ("instrument", "quotation", "broker", "parameters", "parameters_instance",
                         "str_name", "frequency", "start_date", "end_date"):
                getattr(ctx, name)
            assert type(ctx.parameters) is dict, f"parameters is {type(ctx.parameters).__name__}"
            assert ctx.parameters is not ctx.parameters_instance, "one dictionary in both fields"
            assert isinstance(ctx.initial_cash, float) and isinstance(ctx.commission_rate, float)
            ctx.instrument = "X"
            del ctx.instrument
        return after

    def context_call(arguments):
        def make():
            args, kwargs = arguments()
            return Prepared(functools.partial(Context, *args, **kwargs), tuple(args) + tuple(kwargs.values()))
        return make

    M = "runner.context"
    # Each row builds its arguments afresh, so that a reference kept by a
    # failed call shows as memory left in use.
    CONTEXT_CALLS = [
        ("Context()", lambda: ((), {}), ()),
        ("Context(8 by position)", lambda: ((object(), "EURUSD", 100, 0.5, [], {}, "1H", object()), {}), ()),
        ("Context(keywords)", lambda: ((object(),), {"instrument": "X", "initial_cash": 0.1, "commission_rate": 3,
                                                     "frequency": None, "broker": object()}), ()),
        ("Context(None texts, NaN, inf)", lambda: ((None, None, float("nan"), 1e39), {"frequency": None}), ()),
        ("Context(9 positionals)", lambda: ((object(),) * 9, {}), TypeError),
        ("Context(unknown keyword)", lambda: ((), {"bogus": object()}), TypeError),
        ("Context(repeated keyword)", lambda: ((object(),), {"quotation": object()}), TypeError),
        ("Context(initial_cash str)", lambda: ((), {"quotation": object(), "initial_cash": "100"}), TypeError),
        ("Context(__float__ raises)", lambda: ((), {"commission_rate": Raises.Float()}), ZeroDivisionError),
        ("Context(__index__ raises)", lambda: ((), {"initial_cash": Raises.Index()}), ArithmeticError),
        ("Context(instrument bytes)", lambda: ((object(), b"X"), {}), TypeError),
        ("Context(frequency number)", lambda: ((), {"broker": object(), "frequency": 1}), TypeError),
    ]
    for _name, _arguments, _raises in CONTEXT_CALLS:
        op(M, _name, _raises)(context_call(_arguments))

    @op(M, "Context.__new__")
    def _():
        return Prepared(lambda: Context.__new__(Context, None, "GBPUSD", 5), ())

    @op(M, "subclass construction")
    def _():
        return Prepared(lambda: SubContext(None, "X", initial_cash=1), ())

    @op(M, "subclass construction, bad keyword", TypeError)
    def _():
        return Prepared(lambda: SubContext(extra=1), ())

    @op(M, "read every field")
    def _():
        ctx = Context()
        names = ("instrument", "quotation", "broker", "parameters", "parameters_instance", "initial_cash",
                 "commission_rate", "str_name", "frequency", "start_date", "end_date")
        return Prepared(lambda: [getattr(ctx, n) for n in names], (ctx,), context_after(ctx))

    @op(M, "write and delete object fields")
    def _():
        ctx, value = Context(), object()

        def call():
            ctx.quotation = value
            ctx.parameters_instance = {"k": 1}
            ctx.initial_cash = 2.5
            del ctx.broker
        return Prepared(call, (ctx, value), context_after(ctx))

    @op(M, "write a float field with text", TypeError)
    def _():
        ctx = Context()

        def call():
            ctx.initial_cash = "1"
        return Prepared(call, (ctx,), context_after(ctx))

    @op(M, "__reduce__", TypeError)
    def _():
        ctx = Context()
        return Prepared(ctx.__reduce__, (ctx,), context_after(ctx))

    @op(M, "__reduce__(extra)", TypeError)
    def _():
        ctx = Context()
        return Prepared(lambda: ctx.__reduce__(1), (ctx,))

    @op(M, "__setstate__", TypeError)
    def _():
        ctx, state = Context(), ()
        return Prepared(lambda: ctx.__setstate__(__pyx_state=state), (ctx, state), context_after(ctx))

    @op(M, "__setstate__()", TypeError)
    def _():
        ctx = Context()
        return Prepared(lambda: ctx.__setstate__(), (ctx,))

    @op(M, "pickle.dumps", TypeError)
    def _():
        ctx = Context()
        return Prepared(functools.partial(pickle.dumps, ctx), (ctx,), context_after(ctx))

    @op(M, "copy.deepcopy", TypeError)
    def _():
        ctx = Context()
        return Prepared(functools.partial(copy.deepcopy, ctx), (ctx,))

    @op(M, "a cycle through the broker")
    def _():
        class Broker:
            pass

        def call():
            b = Broker()
            b.ctx = Context(broker=b)
        return Prepared(call, ())


# ---------------------------------------------------------------- strategies.steady_climb

if strategy is not None:
    from quotation.bar import Bar

    init, on_new_bar, periodic = strategy.init, strategy.on_new_bar, strategy.on_new_bar_periodically

    class SubBar(Bar):
        pass

    def ready(parameters=None, cls=None):
        ctx = (cls or Context)()
        init(ctx)
        ctx.parameters_instance = dict(DEFAULTS) if parameters is None else parameters
        return ctx

    def bar():
        return Bar(bid_high=2.0, bid_low=1.0)

    def strategy_after(ctx):
        def after():
            context_after(ctx)()
            keep = ctx.parameters_instance
            ctx.parameters_instance = dict(DEFAULTS)
            init(ctx)
            assert list(ctx.parameters) == ["k", "t", "s", "quantity"]
            t = periodic(ctx, bar(), 1.0, 1.0)
            assert t.entryPrice == 1.131
            ctx.parameters_instance = keep
        return after

    M = "strategies.steady_climb"

    def strategy_call(name, fn, make_args, raises=(), make_kwargs=dict, around=None):
        @op(M, name, raises)
        def make():
            args, kwargs = make_args(), make_kwargs()
            inputs = tuple(args) + tuple(kwargs.values())
            ctx = next((a for a in inputs if isinstance(a, Context)), None)
            prepared = Prepared(functools.partial(fn, *args, **kwargs), inputs,
                                strategy_after(ctx) if ctx is not None else None)
            if around is not None:
                prepared.around = around
            return prepared

    strategy_call("init(ctx)", init, lambda: [Context()])
    strategy_call("init(subclass)", init, lambda: [SubContext()])
    strategy_call("init(ctx=)", init, lambda: [], make_kwargs=lambda: {"ctx": Context()})
    strategy_call("init()", init, lambda: [], TypeError)
    strategy_call("init(ctx, ctx)", init, lambda: [Context(), Context()], TypeError)
    strategy_call("init(unknown keyword)", init, lambda: [Context()], TypeError, lambda: {"bogus": 1})
    strategy_call("init(dict)", init, lambda: [{}], TypeError)
    strategy_call("init(None)", init, lambda: [None], AttributeError)

    def raising_parameter(upper, lower, default):
        raise ValueError("refused")

    strategy_call("init, Parameter raises", init, lambda: [Context()], ValueError,
                  around=lambda: module_attribute(strategy, "Parameter", raising_parameter))
    strategy_call("init, Parameter unbound", init, lambda: [Context()], NameError,
                  around=lambda: module_attribute(strategy, "Parameter", None))

    strategy_call("on_new_bar", on_new_bar, lambda: [Context(), bar()])
    strategy_call("on_new_bar(subclasses)", on_new_bar, lambda: [SubContext(), SubBar()])
    strategy_call("on_new_bar(None, None)", on_new_bar, lambda: [None, None])
    strategy_call("on_new_bar(keywords)", on_new_bar, lambda: [], make_kwargs=lambda: {"bar": bar(), "ctx": Context()})
    strategy_call("on_new_bar(ctx)", on_new_bar, lambda: [Context()], TypeError)
    strategy_call("on_new_bar(bad ctx)", on_new_bar, lambda: [1, bar()], TypeError)
    strategy_call("on_new_bar(bad bar)", on_new_bar, lambda: [Context(), "bar"], TypeError)

    for _name, _make, _raises in [
        ("decision", lambda: [ready(), bar(), 1.0, 1.0], ()),
        ("decision, int prices", lambda: [ready(), bar(), 1, True], ()),
        ("decision, integer t and s", lambda: [ready({"k": 0.1, "t": 1, "s": 2, "quantity": 3.5}), bar(), 1.0, 1.0], ()),
        ("decision, mapping parameters", lambda: [ready(Mapping(dict(DEFAULTS))), bar(), 1.0, 1.0], ()),
        ("decision, subclasses", lambda: [ready(cls=SubContext), SubBar(), 1.0, 1.0], ()),
        ("decision, k missing", lambda: [ready({}), bar(), 1.0, 1.0], KeyError),
        ("decision, t missing", lambda: [ready({"k": 1}), bar(), 1.0, 1.0], KeyError),
        ("decision, quantity missing", lambda: [ready({"k": 1, "t": 1, "s": 1}), bar(), 1.0, 1.0], KeyError),
        ("decision, mapping raises", lambda: [ready(Raises.Mapping()), bar(), 1.0, 1.0], LookupError),
        ("decision, k is text", lambda: [ready(dict(DEFAULTS, k="x")), bar(), 1.0, 1.0], TypeError),
        ("decision, result without float", lambda: [ready(dict(DEFAULTS, k=NoFloat())), bar(), 1.0, 1.0], TypeError),
        ("decision, quantity too large", lambda: [ready(dict(DEFAULTS, quantity=2 ** 40)), bar(), 1.0, 1.0],
         OverflowError),
        ("decision, ask_open text", lambda: [ready(), bar(), "1", 1.0], TypeError),
        ("decision, bid_open raises", lambda: [ready(), bar(), 1.0, Raises.Float()], ZeroDivisionError),
        ("decision, bad ctx", lambda: [{}, bar(), 1.0, 1.0], TypeError),
        ("decision, bad bar", lambda: [ready(), 1, 1.0, 1.0], TypeError),
        ("decision, None ctx", lambda: [None, bar(), 1.0, 1.0], AttributeError),
        ("decision, None bar", lambda: [ready(), None, 1.0, 1.0], AttributeError),
        ("decision, 3 arguments", lambda: [ready(), bar(), 1.0], TypeError),
    ]:
        strategy_call(_name, periodic, _make, _raises)

    strategy_call("decision(keywords)", periodic, lambda: [], (),
                  lambda: {"bid_open": 1.0, "ask_open": 1.0, "last_bar": bar(), "ctx": ready()})


# ---------------------------------------------------------------- results


def usable(result):
    """Raises unless a value that an operation returned works as its type promises."""
    if context_mod is not None and isinstance(result, context_mod.Context):
        context_after(result)()
    elif strategy is not None and type(result).__name__ == "Trade":
        repr(result)
        assert isinstance(result.entryPrice, float) and result.instrument is not None
