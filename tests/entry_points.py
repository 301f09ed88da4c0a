"""Every public operation of the compiled modules, on its success path and on each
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
import math
import pickle
import struct
import sys
import tracemalloc
from dataclasses import dataclass
from typing import Callable


def f32(x):
    """`x` rounded to single precision and widened back."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:  # beyond the single-precision range
        return math.copysign(math.inf, x)


def as_double(x):
    """The interpreter's float conversion of an argument (PyFloat_AsDouble:
    __float__, else __index__; text is never parsed), as struct's 'd' does it."""
    return struct.unpack("d", struct.pack("d", x))[0]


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
    reset: Callable[[], None] | None = None  # undoes what one call adds, between repetitions


@dataclass(frozen=True)
class Op:
    module: str
    name: str
    make: Callable[[], Prepared]
    raises: type | tuple = ()  # the error of this path; () on a success path
    # Why the allocation failure runs leave the row out, or only their leak
    # check, when they must.
    no_allocation_failures: str = ""
    no_leak_check: str = ""

    @property
    def id(self):
        return f"{self.module}: {self.name}"


OPS = []


def op(module, name, raises=(), no_allocation_failures="", no_leak_check=""):
    def register(make):
        OPS.append(Op(module, name, make, raises, no_allocation_failures, no_leak_check))
        return make

    return register


# Rows whose allocation failures hit crashes outside this project: the
# interpreter's copy.deepcopy (a plain Python class crashes it the same way,
# in PyFunction_NewWithQualName) and NumPy's pickling of an array's dtype
# (arraydescr_reduce; a bare numpy.zeros(3) crashes it the same way). The
# leak table still runs them; the operations of ours they reach have rows of
# their own.
DEEPCOPY_CRASHES = "CPython 3.13 itself crashes in copy.deepcopy under allocation failure"
NUMPY_PICKLING_CRASHES = "NumPy crashes pickling an array's dtype under allocation failure"
# The interpreter's pickle module itself leaks when some of its own
# allocations fail (its pickler's memo table when the output buffer cannot be
# made, the unpickler's mark stack), one block each time.
PICKLE_LEAKS = "the interpreter's pickle module leaks under allocation failure"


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

    @op(M, "pickle.dumps", TypeError, no_leak_check=PICKLE_LEAKS)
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
        ("decision, integer t and s", lambda: [ready({"k": 0.1, "t": 1, "s": 2, "quantity": 3.0}), bar(), 1.0, 1.0], ()),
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


# ---------------------------------------------------------------- indicators, shared


def state_of(ind):
    """The state tuple of the reduce value, whichever form it takes."""
    value = ind.__reduce__()
    return value[2] if len(value) == 3 else value[1][2]


def same(a, b):
    """Equal as stored values: NaN with NaN, 0.0 apart from -0.0, lists and
    tuples element by element; other objects (a copy after a round trip) by
    their type."""
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if type(a) in (int, str, bool, type(None)):
        return type(a) is type(b) and a == b
    return type(a) is type(b)


class ListSub(list):
    pass


INDICATORS = []  # the Indicator descriptions of the modules built


class Indicator:
    """The rows both indicator classes have, registered for one of them. A
    subclass describes its class: the state layout, a comparable snapshot of
    the fields, and the snapshots to_next passes through on its way."""

    module_name = cls = unpickle = None
    checksums = ()
    line_index = 0  # position of `line` in the state
    pickling_crashes = ""  # why a pickled state cannot go through allocation failures
    init_name = ""  # the constructor's parameter
    args = ()  # typical to_next arguments

    def sample_state(self):
        """A fresh state tuple of an instance in its rolling phase."""
        raise NotImplementedError

    def snapshot(self, ind):
        raise NotImplementedError

    def steps(self, before, args):
        """The snapshots to_next(*args) passes through from `before`: a
        failure part-way must leave one of them."""
        raise NotImplementedError

    def bad_states(self):
        """(name, make state, error) for states __setstate__ refuses."""
        return []

    def __init__(self):
        # A subclass (with an attribute dictionary) that pickle finds by name.
        name = f"{self.cls.__name__}Sub"
        self.Sub = type(self.cls)(name, (self.cls,), {"__module__": __name__, "__qualname__": name})
        globals()[name] = self.Sub

    def restored(self, state, cls=None):
        cls = cls or self.cls
        ind = cls.__new__(cls)
        ind.__setstate__(state)
        return ind

    def usable(self, ind):
        """The fields have types the state layout allows, the instance
        survives a round trip and, with its lists in place, takes a value."""
        def check():
            self.check_types(state_of(ind))
            back = pickle.loads(pickle.dumps(ind, protocol=pickle.HIGHEST_PROTOCOL))
            assert same(self.snapshot(back), self.snapshot(ind)), "a round trip changes the state"
            if self.feedable(ind):
                back.to_next(*self.args)
        return check

    def after_step(self, ind, args):
        allowed = self.steps(self.snapshot(ind), args)
        usable = self.usable(ind)

        def check():
            now = self.snapshot(ind)
            assert any(same(now, s) for s in allowed), f"state {now} is none of {allowed}"
            usable()
        return check

    def register(self, name, make_call, raises=(), after="usable", state=None, around=None,
                 no_allocation_failures="", no_leak_check=""):
        """make_call(ind) -> (call, inputs, reset), `ind` being restored from
        `state` (the sample state by default)."""
        rows = self

        make_state = state or rows.sample_state

        @op(self.module_name, name, raises, no_allocation_failures, no_leak_check)
        def make():
            ind = rows.restored(make_state())
            call, inputs, reset = make_call(ind)
            if after == "step":
                # Between repetitions the instance goes back to where it started.
                check = rows.after_step(ind, inputs)
                reset = functools.partial(lambda i: i.__setstate__(make_state()), ind)
            else:
                check = rows.usable(ind)
            return Prepared(call, (ind,) + tuple(inputs), check, around or contextlib.nullcontext, reset)

    def feeding(self, args=None, **kwargs):
        """A to_next row's call."""
        args = self.args if args is None else args
        return lambda ind: (functools.partial(ind.to_next, *args, **kwargs), tuple(args) + tuple(kwargs.values()),
                            None)

    def common(self):
        cls, unpickle, Sub, state, good = self.cls, self.unpickle, self.Sub, self.sample_state, self.checksums[0]
        r = self.register

        def call(fn, *args, **kwargs):
            return lambda ind: (functools.partial(fn, *args, **kwargs), args + tuple(kwargs.values()), None)

        def on_self(fn):
            return lambda ind: (functools.partial(fn, ind), (), None)

        def on(method, *args, **kwargs):
            return lambda ind: (functools.partial(getattr(ind, method), *args, **kwargs),
                                args + tuple(kwargs.values()), None)

        name = cls.__name__
        for argument in (3, 1, 0, 2.9, True):
            r(f"{name}({argument!r})", call(cls, argument))
        r(f"{name}(keyword)", call(cls, **{self.init_name: 3}))
        r(f"{name}(subclass)", call(Sub, 2))
        for label, args, kwargs, error in [
            ("()", (), {}, TypeError),
            ("(1, 2)", (1, 2), {}, TypeError),
            ("(unknown keyword)", (), {"bogus": 1}, TypeError),
            ("(text)", ("3",), {}, TypeError),
            ("(None)", (None,), {}, TypeError),
            ("(2**40)", (2 ** 40,), {}, OverflowError),
            ("(__index__ only)", (Raises.Index(),), {}, TypeError),
        ]:
            r(f"{name}{label}", call(cls, *args, **kwargs), error)
        r("__init__ again", on("__init__", 4))
        r("__init__ again, bad length", on("__init__", "4"), TypeError)

        r("to_next", self.feeding(), after="step")
        r("to_next(keywords)", self.feeding((), **dict(zip(self.to_next_names, self.args))), after="step")
        r("to_next(ints and bools)", self.feeding((True,) + (2,) * (len(self.args) - 1)), after="step")
        r("to_next(NaN)", self.feeding((math.nan,) * len(self.args)), after="step")
        r("to_next(infinities)", self.feeding((math.inf,) + (-math.inf,) * (len(self.args) - 1)), after="step")
        for label, args, error in [
            ("text", ("x",) * len(self.args), TypeError),
            ("None", (None,) * len(self.args), TypeError),
            ("__float__ raises", (Raises.Float(),) * len(self.args), ZeroDivisionError),
            ("one too many", (1.0,) * (len(self.args) + 1), TypeError),
            ("nothing", (), TypeError),
        ]:
            r(f"to_next({label})", self.feeding(args), error, after="step")
        r("to_next(unknown keyword)", self.feeding(self.args, bogus=1), TypeError, after="step")

        r("__reduce__", on("__reduce__"))
        r("__reduce__, blank", lambda ind: ((lambda b: (b.__reduce__, (b,), None))(cls.__new__(cls))))
        r("__reduce__, subclass", lambda ind: ((lambda o: (o.__reduce__, (o,), None))(self.restored(state(), Sub))))
        r("__reduce__(extra)", on("__reduce__", 1), TypeError)
        r("__reduce__, function unbound", on("__reduce__"), NameError,
          around=lambda: module_attribute(sys.modules[self.module_name], unpickle.__name__, None))

        def setstate(make_state, target=None):
            def make_call(ind):
                o = ind if target is None else target.__new__(target)
                s = make_state()
                return functools.partial(o.__setstate__, s), (o, s), None
            return make_call

        r("__setstate__", setstate(state))
        r("__setstate__(keyword)", lambda ind: (lambda s: (functools.partial(ind.__setstate__, **{"__pyx_state": s}),
                                                            (s,), None))(state()))
        r("__setstate__, one element more", setstate(lambda: state() + ({"a": 1},)))
        r("__setstate__, subclass dict", setstate(lambda: state() + ({"a": 1},), Sub))
        r("__setstate__, dict update refused", setstate(lambda: state() + (42,), Sub), TypeError)
        r("__setstate__, dict update raises", setstate(lambda: state() + (Raises.Mapping(),), Sub), LookupError)
        for label, make_state, error in [
            ("None", lambda: None, TypeError),
            ("list", lambda: list(state()), TypeError),
            ("one short", lambda: state()[:-1], IndexError),
            ("empty", tuple, IndexError),
        ] + self.bad_states():
            r(f"__setstate__, {label}", setstate(make_state), error)
        r("__setstate__()", on("__setstate__"), TypeError)

        for checksum in self.checksums:
            r(f"reconstruct, checksum {checksum:#x}",
              lambda ind, c=checksum: (lambda s: (functools.partial(unpickle, cls, c, s), (s,), None))(state()))
        r("reconstruct, blank", call(unpickle, cls, good, None))
        r("reconstruct(keywords)", call(unpickle, **{"__pyx_type": Sub, "__pyx_checksum": good, "__pyx_state": None}))
        r("reconstruct, subclass with dict",
          lambda ind: (lambda s: (functools.partial(unpickle, Sub, good, s), (s,), None))(state() + ({"a": 1},)))
        for label, args, error in [
            ("other checksum", (cls, 0x1234, None), pickle.PickleError),
            ("negative checksum", (cls, -good, None), pickle.PickleError),
            ("checksum text", (cls, "0", None), TypeError),
            ("checksum 2**70", (cls, 2 ** 70, None), OverflowError),
            ("state list", (cls, good, []), TypeError),
            ("state short", (cls, good, ()), IndexError),
            ("not a subtype", (int, good, None), TypeError),
            ("not a type", (1, good, None), TypeError),
            ("two arguments", (cls, good), TypeError),
        ]:
            r(f"reconstruct, {label}", call(unpickle, *args), error)

        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            r(f"pickle round trip, protocol {protocol}",
              lambda ind, p=protocol: (lambda: pickle.loads(pickle.dumps(ind, protocol=p)), (), None),
              no_allocation_failures=self.pickling_crashes, no_leak_check=PICKLE_LEAKS)
        r("pickle round trip, subclass",
          lambda ind: (lambda o: (lambda: pickle.loads(pickle.dumps(o)), (o,), None))(
              self.restored(state() + ({"a": [1]},), Sub)), no_allocation_failures=self.pickling_crashes,
          no_leak_check=PICKLE_LEAKS)
        r("copy.copy", on_self(copy.copy))
        r("copy.deepcopy", on_self(copy.deepcopy), no_allocation_failures=DEEPCOPY_CRASHES)

        def cycle(ind):
            def make_cycle():
                i = cls(2)
                state_of(i)[self.line_index].append(i)
            return make_cycle, (), None
        r("a cycle through line", cycle)


# ---------------------------------------------------------------- indicator.indicators.PlainGradient

if gradient_mod is not None:
    import numpy as np

    class Gradient(Indicator):
        module_name = "indicator.indicators.PlainGradient"
        cls = gradient_mod.PlainGradient
        unpickle = getattr(gradient_mod, "__pyx_unpickle_PlainGradient")  # (no name mangling)
        checksums = (0x58F8997, 0x9A236C5, 0xCF248E0)
        line_index = 2
        pickling_crashes = NUMPY_PICKLING_CRASHES
        init_name = "length"
        to_next_names = ("data",)
        args = (2.5,)

        def sample_state(self):
            window = np.empty(3)
            window[:] = [7.0, 2.0, 4.0]
            return (4, 3, [None, None, 1.0, 1.6666666269302368], window)

        def snapshot(self, ind):
            current, length, line, window = state_of(ind)[:4]
            seen = None
            if window is not None:
                n = max(0, min(current, length, len(window)))
                seen = window.tolist()[:n]
            return (current, length, None if line is None else list(line), seen)

        def check_types(self, state):
            assert type(state[0]) is int and type(state[1]) is int, "counters are ints"
            assert state[2] is None or type(state[2]) is list, "line is a list or None"
            assert state[3] is None or isinstance(state[3], np.ndarray), "window is an array or None"

        def feedable(self, ind):
            current, length, line, window = state_of(ind)[:4]
            return (line is not None and window is not None and 0 < length == len(window)
                    and 0 <= current < 2 ** 31 - 1)

        def steps(self, before, args):
            if len(args) != 1:
                return [before]
            try:
                d = as_double(args[0])
            except Exception:  # noqa: BLE001 - the conversion comes first and changes nothing
                return [before]
            current, length, line, seen = before
            out = [before]

            def appended(value):
                return None if line is None else line + [value]
            try:
                self.gradient_steps(out, d, current, length, line, seen, appended)
            except (IndexError, TypeError, ValueError):  # a restored window the call fails on, too
                pass
            return out

        def gradient_steps(self, out, d, current, length, line, seen, appended):
            if current < length:
                filled = seen + [d]
                out.append((current + 1, length, line, filled))
                value = None if current + 1 != length else f32((d - filled[0]) / length)
                out.append((current + 1, length, appended(value), filled))
            elif length > 0:
                index = current % length
                out.append((current + 1, length, line, seen))
                turned = list(seen)
                turned[index] = d
                out.append((current + 1, length, line, turned))
                out.append((current + 1, length, appended(f32((d - turned[(index + 1) % length]) / length)), turned))

        def bad_states(self):
            return [
                ("current text", lambda: ("4",) + self.sample_state()[1:], TypeError),
                ("length 2**40", lambda: (0, 2 ** 40, [], None), OverflowError),
                ("line tuple", lambda: (0, 3, (), None), TypeError),
                ("line subclass", lambda: (0, 3, ListSub(), None), TypeError),
                ("window list", lambda: (0, 3, [], [0.0] * 3), TypeError),
            ]

    GRADIENT = Gradient()
    GRADIENT.common()
    INDICATORS.append(GRADIENT)
    gradient_row = GRADIENT.register

    def g_state(current, length, line, window):
        return lambda: (current, length, None if line is None else list(line),
                        None if window is None else np.array(window, dtype=np.float64))

    gradient_row("to_next, filling", GRADIENT.feeding(), after="step", state=g_state(0, 1000, [], [0.0] * 1000))
    gradient_row("to_next, window fills", GRADIENT.feeding(), after="step", state=g_state(2, 3, [None, None], [1.0, 2.0, 0.0]))
    gradient_row("to_next, length 1", GRADIENT.feeding(), after="step", state=g_state(5, 1, [0.0] * 5, [3.0]))
    gradient_row("to_next, object window", GRADIENT.feeding(), after="step",
      state=lambda: (4, 3, [], np.array([7.0, 2.0, 4.0], dtype=object)))
    for label, st, error in [
        ("length 0", g_state(0, 0, [], []), ZeroDivisionError),
        ("blank", g_state(0, 0, None, None), ZeroDivisionError),
        ("no line, filling", g_state(0, 3, None, [0.0] * 3), AttributeError),
        ("no line, rolling", g_state(4, 3, None, [1.0, 2.0, 3.0]), AttributeError),
        ("no window", g_state(1, 3, [None], None), TypeError),
        ("window too short", g_state(7, 5, [], [1.0, 2.0]), IndexError),
        ("counter full", g_state(2 ** 31 - 1, 3, [], [1.0, 2.0, 3.0]), OverflowError),
        ("oldest without float", lambda: (3, 3, [], np.array([1.0, "x", 2.0], dtype=object)), TypeError),
    ]:
        gradient_row(f"to_next, {label}", GRADIENT.feeding(), error, after="step", state=st)

    no_window = g_state(4, 3, [None, None, 1.0, 1.5], None)
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        gradient_row(f"pickle round trip without a window, protocol {protocol}",
                     lambda ind, p=protocol: (lambda: pickle.loads(pickle.dumps(ind, protocol=p)), (), None),
                     state=no_window, no_leak_check=PICKLE_LEAKS)

    class NotAnArray:
        def empty(self, **kwargs):
            return [0.0]

        float64 = float

    gradient_row("__init__, np unbound", lambda ind: (functools.partial(ind.__init__, 3), (), None), NameError,
      around=lambda: module_attribute(gradient_mod, "np", None))
    gradient_row("__init__, np.empty gives a list", lambda ind: (functools.partial(ind.__init__, 3), (), None), TypeError,
      around=lambda: module_attribute(gradient_mod, "np", NotAnArray()))
    gradient_row("__init__, negative length", lambda ind: (functools.partial(ind.__init__, -1), (), None), ValueError)


# ---------------------------------------------------------------- indicator.indicators.rsi

if rsi_mod is not None:

    class Strength(Indicator):
        module_name = "indicator.indicators.rsi"
        cls = rsi_mod.RSI
        unpickle = getattr(rsi_mod, "__pyx_unpickle_RSI")
        checksums = (0x544DD90, 0xBED90B5, 0xEA4C80)
        line_index = 1
        init_name = "period"
        to_next_names = ("new_open", "new_close")
        args = (1.25, 1.5)

        def sample_state(self):
            # RSI(3) after (10, 11), (11, 10.5), (10.5, 11.5), (11.5, 11).
            return (0.5, [None, None, 0.800000011920929, 0.5], 3, 1.0, [1.0, -0.5])

        def snapshot(self, ind):
            down, line, period, up, window = state_of(ind)[:5]
            return (down, None if line is None else list(line), period, up,
                    None if window is None else list(window))

        def check_types(self, state):
            assert type(state[0]) is float and type(state[3]) is float, "sums are floats"
            assert f32(state[0]) == state[0] or math.isnan(state[0]), "down is single precision"
            assert type(state[2]) is int, "period is an int"
            assert all(s is None or type(s) is list for s in (state[1], state[4])), "lists or None"

        def feedable(self, ind):
            down, line, period, up, window = state_of(ind)[:5]
            return line is not None and window is not None and all(type(m) is float for m in window)

        def steps(self, before, args):
            out = [before]
            if len(args) != 2:
                return out
            down, line, period, up, window = before
            try:
                o, c = f32(as_double(args[0])), f32(as_double(args[1]))
            except Exception:  # noqa: BLE001 - both conversions come before any change
                return out
            delta = f32(c - o)
            if delta > 0:
                up = f32(up + delta)
            else:
                down = f32(down - delta)
            out.append((down, line, period, up, window))
            if window is None:
                return out
            window = window + [delta]
            out.append((down, line, period, up, window))

            def appended(value):
                return None if line is None else line + [value]
            if len(window) < period:
                out.append((down, appended(None), period, up, window))
                return out
            oldest, window = window[0], window[1:]
            out.append((down, line, period, up, window))
            try:
                last = f32(as_double(oldest))
            except Exception:  # noqa: BLE001 - a restored move without float conversion
                return out
            total = f32(up + down)
            if not total > 0:
                out.append((down, appended(None), period, up, window))
                return out
            value = f32(up / total)
            if last > 0:
                up = f32(up - last)
            else:
                down = f32(down + last)
            out.append((down, line, period, up, window))
            out.append((down, appended(value), period, up, window))
            return out

        def bad_states(self):
            return [
                ("down text", lambda: ("0.5",) + self.sample_state()[1:], TypeError),
                ("up raises", lambda: (0.0, [], 3, Raises.Float(), []), ZeroDivisionError),
                ("period 2**40", lambda: (0.0, [], 2 ** 40, 0.0, []), OverflowError),
                ("line tuple", lambda: (0.0, (), 3, 0.0, []), TypeError),
                ("window subclass", lambda: (0.0, [], 3, 0.0, ListSub()), TypeError),
                ("window array", lambda: (0.0, [], 3, 0.0, __import__("numpy").zeros(2)), TypeError),
            ]

    STRENGTH = Strength()
    STRENGTH.common()
    INDICATORS.append(STRENGTH)
    strength_row = STRENGTH.register

    def s_state(down, line, period, up, window):
        return lambda: (down, None if line is None else list(line), period, up,
                        None if window is None else list(window))

    strength_row("to_next, filling", STRENGTH.feeding(), after="step", state=s_state(0.0, [], 1000, 0.0, []))
    strength_row("to_next, no movement", STRENGTH.feeding((1.0, 1.0)), after="step",
      state=s_state(0.0, [None, None], 3, 0.0, [0.0, 0.0]))
    strength_row("to_next, period 0", STRENGTH.feeding(), after="step", state=s_state(0.0, [], 0, 0.0, []))
    for label, st, args, error in [
        ("blank", s_state(0.0, None, 0, 0.0, None), STRENGTH.args, AttributeError),
        ("no line, filling", s_state(0.0, None, 5, 0.0, []), STRENGTH.args, AttributeError),
        ("no line, no movement", s_state(0.0, None, 1, 0.0, []), (1.0, 1.0), AttributeError),
        ("no line, rolling", s_state(0.5, None, 3, 1.0, [1.0, -0.5]), STRENGTH.args, AttributeError),
        ("oldest without float", s_state(0.0, [], 2, 1.0, ["x"]), STRENGTH.args, TypeError),
        ("oldest raises", lambda: (0.0, [], 2, 1.0, [Raises.Float()]), STRENGTH.args, ZeroDivisionError),
    ]:
        strength_row(f"to_next, {label}", STRENGTH.feeding(args), error, after="step", state=st)

    def attribute(action, name, value=None):
        def make_call(ind):
            if action == "get":
                return functools.partial(getattr, ind, name), (), None
            if action == "del":
                return functools.partial(delattr, ind, name), (), None
            v = value() if callable(value) else value
            return functools.partial(setattr, ind, name, v), (v,), None
        return make_call

    strength_row("period", attribute("get", "period"))
    strength_row("period, large", attribute("get", "period"), state=s_state(0.0, [], 2 ** 31 - 1, 0.0, []))
    strength_row("period = 3", attribute("set", "period", 3), AttributeError)
    strength_row("del period", attribute("del", "period"), AttributeError)
    strength_row("line", attribute("get", "line"))
    strength_row("line = list", attribute("set", "line", list))
    strength_row("line = None", attribute("set", "line", None))
    strength_row("del line", attribute("del", "line"))
    strength_row("line = tuple", attribute("set", "line", tuple), TypeError)
    strength_row("line = list subclass", attribute("set", "line", ListSub), TypeError)
    strength_row("other attribute", attribute("set", "window", list), AttributeError)


# ---------------------------------------------------------------- the indicator library

# The families of indicator.indicators (averages, momentum, ...): every class
# with small arguments, so that a few bars take it past its warm-up.
LIBRARY_ARGS = {
    "averages": {"SMA": (3,), "EMA": (3,), "WMA": (3,), "DEMA": (3,), "TEMA": (3,), "KAMA": (3, 2, 5)},
    "momentum": {"WilderRSI": (3,), "MACD": (2, 4, 3), "ROC": (3,), "Momentum": (3,), "Stochastic": (3, 2, 2),
                 "WilliamsR": (3,), "CCI": (3,)},
    "volatility": {"StdDev": (3,), "BollingerBands": (3, 2.0), "TrueRange": (), "ATR": (3,),
                   "DonchianChannel": (3,), "KeltnerChannel": (3, 2, 2.0)},
    "trend": {"ADX": (3,), "ParabolicSAR": (0.02, 0.2), "Aroon": (3,), "LinRegSlope": (3,),
              "Supertrend": (3, 3.0)},
    "volume": {"OBV": (), "MFI": (3,), "VWAP": ()},
}
LIBRARY = []  # the Library descriptions of the classes built


def library_bar(i):
    """Bar i of a small series with moves both ways and a session rollover
    every ten bars, by field name."""
    high = 2.0 + 0.25 * ((i * 7) % 5)
    low = high - 0.75
    return {"value": low + 0.25 * (i % 3), "close": low + 0.25 * (i % 3), "high": high, "low": low,
            "volume": 10.0 + i, "session": float(i // 10)}


def signature_names(text):
    """The parameter names of a __text_signature__, without $self and /."""
    inner = text[text.index("(") + 1:text.rindex(")")]
    return [part.split("=")[0].strip() for part in inner.split(",")
            if part.strip() and part.strip() not in ("/", "$self")]


class Library:
    """One class of the library: its rows (the shared framework of
    include/barcore/indicator.hpp, so every class has the same paths), and
    how an instance is checked after a call that failed part-way."""

    def __init__(self, module, cls, args):
        self.module, self.cls, self.args = module, cls, args
        self.inputs = signature_names(cls.to_next.__text_signature__)
        self.params = signature_names(cls.__text_signature__)
        self.bars = [tuple(library_bar(i)[n] for n in self.inputs) for i in range(24)]
        self.bar = tuple(library_bar(24)[n] for n in self.inputs)

    def warmed(self, cls=None):
        """An instance past its warm-up, its line emptied."""
        ind = (cls or self.cls)(*self.args)
        for b in self.bars:
            ind.to_next(*b)
        ind.line = []
        return ind

    def columns(self, n=12):
        import numpy as np

        return tuple(np.array([library_bar(i)[name] for i in range(n)]) for name in self.inputs)

    def usable(self, ind):
        """The instance pickles to the same state and, configured, takes a bar."""
        def check():
            state = state_of(ind)
            assert type(state) is tuple and len(state) >= 2 and type(state[1]) is bytes, f"state {state!r}"
            back = pickle.loads(pickle.dumps(ind, protocol=pickle.HIGHEST_PROTOCOL))
            assert same(state_of(back)[:2], state[:2]), "a round trip changes the state"
            if state[1] and type(state[0]) is list:
                back.to_next(*self.bar)
        return check

    def one_step(self, ind, args):
        """After a to_next that may have failed: the state as before, or one
        bar further with or without the value appended to line."""
        before = state_of(ind)[:2]
        states = [before]
        ahead = copy.copy(ind)
        with contextlib.suppress(Exception):  # a call refused before any change: the state stays
            value = ahead.to_next(*args)
            states.append((before[0], state_of(ahead)[1]))
            states.append((before[0] + [value], state_of(ahead)[1]))
        usable = self.usable(ind)

        def check():
            now = state_of(ind)[:2]
            assert any(same(now, s) for s in states), f"state {now} is none of {states}"
            usable()
        return check

    def row(self, name, make_call, raises=(), step=False, fresh=False, no_allocation_failures="",
            no_leak_check=""):
        """make_call(ind) -> (call, inputs), `ind` a warmed instance (`fresh`: one
        that has taken nothing yet). A `step` row calls to_next: its instance goes back
        to where it started between repetitions."""
        rows = self

        @op(self.module, f"{self.cls.__name__}: {name}", raises, no_allocation_failures, no_leak_check)
        def make():
            ind = rows.cls(*rows.args) if fresh else rows.warmed()
            call, inputs = make_call(ind)
            if not step:
                return Prepared(call, (ind,) + tuple(inputs), rows.usable(ind))
            reset = functools.partial(lambda i, s: i.__setstate__((list(s[0]),) + s[1:]), ind, state_of(ind))
            return Prepared(call, (ind,) + tuple(inputs), rows.one_step(ind, inputs), reset=reset)

    def rows(self, full):
        """Every class: construction, to_next, bulk and the stored state, on
        their success paths and the errors each class checks with its own
        arguments; with `full`, the paths the framework shares (types,
        keywords, subclasses, copies, reconstruction) as well."""
        cls, args, bar, r = self.cls, self.args, self.bar, self.row
        name = cls.__name__

        def call(fn, *a, **k):
            return lambda ind: (functools.partial(fn, *a, **k), a + tuple(k.values()))

        def feed(*a, **k):
            return lambda ind: (functools.partial(ind.to_next, *a, **k), a + tuple(k.values()))

        def bulk(columns, *a, **k):
            """A bulk row over the arrays columns() makes."""
            def make_call(ind):
                cols = columns()
                return functools.partial(cls.bulk, *cols, *a, **k), cols
            return make_call

        def on(target, method, *a):
            """A row calling target(ind).method(*a): the instance given, or one of its own."""
            def make_call(ind):
                o = target(ind)
                return functools.partial(getattr(o, method), *a), (o,) + a
            return make_call

        def warmed_state():
            return state_of(self.warmed())

        def cut_short():
            s = warmed_state()
            return s[:1] + (s[1][:-1],)

        def infinite():
            import numpy as np

            return tuple(np.array([1.0, math.inf]) for _ in self.inputs)

        r(f"{name}{args}", call(cls, *args))
        if args:
            r(f"{name}()", call(cls))
        # The first parameter's kind: a choice (a str), a float or an int.
        first = getattr(cls(), self.params[0]) if self.params else None
        if self.params:
            refused = "bogus" if type(first) is str else -1.0 if type(first) is float else 0
            r(f"{name}({refused!r})", call(cls, refused), ValueError)
        r("to_next", feed(*bar), step=True)
        r("to_next, warming up", feed(*bar), step=True, fresh=True)
        r("to_next(NaN)", feed(*(math.nan,) * len(bar)), ValueError, step=True)
        r("to_next(text)", feed(*("1",) * len(bar)), TypeError, step=True)
        r("bulk", bulk(self.columns, *args))
        r("bulk(inf)", bulk(infinite, *args), ValueError)
        r("__reduce__", lambda ind: (ind.__reduce__, ()))
        r("__setstate__", lambda ind: on(lambda i: i, "__setstate__", warmed_state())(ind))
        r("__setstate__, bytes cut short", lambda ind: on(lambda i: i, "__setstate__", cut_short())(ind), ValueError)
        r("pickle round trip", lambda ind: (functools.partial(round_trip, ind), ()), no_leak_check=PICKLE_LEAKS)
        if not full:
            return
        import numpy as np

        Sub = self.Sub
        r(f"{name}(keywords)", call(cls, **dict(zip(self.params, args))))
        r(f"{name}(subclass)", call(Sub, *args))
        wrong = 3 if type(first) is str else "3"  # of a type the first parameter does not take
        r(f"{name}({wrong!r})", call(cls, wrong), TypeError)
        if type(first) is int:
            r(f"{name}(2**40)", call(cls, 2 ** 40), OverflowError)
        r(f"{name}(unknown keyword)", call(cls, bogus=1), TypeError)
        r(f"{name}(__index__ only)", call(cls, Raises.Index()), TypeError)
        r("__init__ again", lambda ind: (functools.partial(ind.__init__, *args), ()))
        r("__init__ again, refused", lambda ind: (functools.partial(ind.__init__, wrong), ()), TypeError)
        r("to_next(keywords)", feed(**dict(zip(self.inputs, bar))), step=True)
        r("to_next(ints and bools)", feed(True, *(2,) * (len(bar) - 1)), step=True)
        r("to_next(__float__ raises)", feed(*(Raises.Float(),) * len(bar)), ZeroDivisionError, step=True)
        r("to_next(one too many)", feed(*bar, 1.0), TypeError, step=True)
        r("to_next(unknown keyword)", feed(*bar, bogus=1), TypeError, step=True)
        r("to_next, blank", on(lambda ind: cls.__new__(cls), "to_next", *bar), RuntimeError)

        def no_line(ind):
            ind.line = None
            return functools.partial(ind.to_next, *bar), ()
        r("to_next, line None", no_line, AttributeError)
        r("line = list", lambda ind: on(lambda i: i, "__setattr__", "line", [])(ind))
        r("line = tuple", lambda ind: on(lambda i: i, "__setattr__", "line", ())(ind), TypeError)
        r("read the properties", lambda ind: (lambda: [getattr(ind, n) for n in self.params + ["line", "warmup"]], ()))
        r("bulk(keywords)", bulk(self.columns, **dict(zip(self.params, args))))
        r("bulk(list)", bulk(lambda: tuple(c.tolist() for c in self.columns()), *args))
        r("bulk(text)", bulk(lambda: ("x",) * len(self.inputs)), ValueError)
        r("bulk(2-d)", bulk(lambda: tuple(np.zeros((2, 2)) for _ in self.inputs)), ValueError)
        if len(self.inputs) > 1:
            r("bulk(lengths differ)", bulk(lambda: self.columns()[:-1] + self.columns(5)[-1:]), ValueError)
        r("bulk(refused argument)", bulk(self.columns, wrong), TypeError)
        r("__reduce__, blank", on(lambda ind: cls.__new__(cls), "__reduce__"))
        r("__reduce__, subclass with dict", on(lambda ind: self.sub_with_dict(), "__reduce__"))
        r("__setstate__, blank", lambda ind: (functools.partial(ind.__setstate__, ([], b"")), ()))
        r("__setstate__, not bytes", lambda ind: (functools.partial(ind.__setstate__, ([], "x")), ()), TypeError)
        r("__setstate__, line tuple", lambda ind: (functools.partial(ind.__setstate__, ((), b"")), ()), TypeError)
        r("__setstate__, None", lambda ind: (functools.partial(ind.__setstate__, None), ()), TypeError)
        unpickle = getattr(sys.modules[self.module], f"__pyx_unpickle_{name}")
        checksum = ind_checksum(self.warmed())
        r("reconstruct", lambda ind: call(unpickle, cls, checksum, warmed_state())(ind))
        r("reconstruct, other checksum", call(unpickle, cls, 0x1234, None), pickle.PickleError)
        r("reconstruct, not a subtype", call(unpickle, int, checksum, None), TypeError)
        r("pickle round trip, subclass with dict", lambda ind: call(round_trip, self.sub_with_dict())(ind),
          no_leak_check=PICKLE_LEAKS)
        r("copy.copy", lambda ind: (functools.partial(copy.copy, ind), ()))
        r("copy.deepcopy", lambda ind: (functools.partial(copy.deepcopy, ind), ()),
          no_allocation_failures=DEEPCOPY_CRASHES)

        def cycle(ind):
            def make_cycle():
                i = cls(*args)
                i.line.append(i)
            return make_cycle, ()
        r("a cycle through line", cycle)

    def sub_with_dict(self):
        o = self.warmed(self.Sub)
        o.note = [1]
        return o


def round_trip(o):
    return pickle.loads(pickle.dumps(o))


def ind_checksum(ind):
    """The layout checksum in the reduce value of `ind`."""
    return ind.__reduce__()[1][1]


for _family, _classes in LIBRARY_ARGS.items():
    _module = load(f"indicator.indicators.{_family}")
    if _module is None:
        continue
    for _index, (_name, _args) in enumerate(_classes.items()):
        _rows = Library(_module.__name__, getattr(_module, _name), _args)
        _sub = f"{_name}LibrarySub"
        _rows.Sub = type(_rows.cls)(_sub, (_rows.cls,), {"__module__": __name__, "__qualname__": _sub})
        globals()[_sub] = _rows.Sub
        # The shared paths on the first class of each family and on every
        # class with several outputs (their tuples) or several inputs.
        _rows.rows(full=_index == 0 or _name in ("MACD", "BollingerBands", "ADX", "VWAP"))
        LIBRARY.append(_rows)


# ---------------------------------------------------------------- results


def usable(result):
    """Raises unless a value that an operation returned works as its type promises."""
    if context_mod is not None and isinstance(result, context_mod.Context):
        context_after(result)()
    elif strategy is not None and type(result).__name__ == "Trade":
        repr(result)
        assert isinstance(result.entryPrice, float) and result.instrument is not None
    elif isinstance(result, tuple) and result and getattr(result[0], "__name__", "").startswith("__pyx_unpickle"):
        # A reduce value: it rebuilds the instance.
        rebuilt = result[0](*result[1])
        if len(result) == 3:
            rebuilt.__setstate__(result[2])
        usable(rebuilt)
    else:
        for rows in INDICATORS:
            if isinstance(result, rows.cls):
                rows.usable(result)()
        for rows in LIBRARY:
            if isinstance(result, rows.cls):
                rows.usable(result)()


