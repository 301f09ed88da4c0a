"""Hostile use from pure Python: code that runs around a call (conversions,
destructors, str subclass keys, rebound names, re-entrant state restores)
must not crash a module, corrupt memory or free an argument still in use.

Every row runs in a child interpreter, so a crash is a failed row; the child
prints what it saw and the row compares it line by line."""

import textwrap

import pytest

from conftest import run_python

# Shared by every child: an argument that logs its use and its destruction,
# a way to empty the caller's keyword dictionary from inside a call, and the
# outcome of a call as one line.
PRELUDE = '''
import gc, pickle, sys
import numpy as np
from indicator.indicators.PlainGradient import PlainGradient, __pyx_unpickle_PlainGradient
from indicator.indicators.rsi import RSI, __pyx_unpickle_RSI
from quotation.bar import Bar
from runner.context import Context
from trade.trade import Trade

log = []

class Logged:
    """Logs each conversion and its own destruction."""
    def __init__(self, name, value=1):
        self.name, self.value = name, value
    def __float__(self):
        log.append("use " + self.name)
        return float(self.value)
    def __int__(self):
        log.append("use " + self.name)
        return int(self.value)
    def __del__(self):
        log.append("free " + self.name)

def empty_dicts_holding(obj):
    for r in gc.get_referrers(obj):
        if type(r) is dict and any(v is obj for v in r.values()):
            r.clear()

class Emptier(Logged):
    """Converts after emptying every dict that holds it (the keyword
    dictionary of the call it is an argument of, among them)."""
    def __float__(self):
        empty_dicts_holding(self)
        return super().__float__()

class Key(str):
    """A keyword name whose hash and equality are not its text's."""
    def __new__(cls, text, hash_as=None, equal=None):
        self = super().__new__(cls, text)
        self.hash_as, self.equal = hash_as, equal
        return self
    def __hash__(self):
        return hash(self.hash_as) if self.hash_as is not None else str.__hash__(self) + 1
    def __eq__(self, other):
        return self.equal if self.equal is not None else str.__eq__(self, other)

def outcome(call, /, *args, **kwargs):
    try:
        return repr(call(*args, **kwargs))
    except Exception as e:
        return f"{type(e).__name__}: {e}"
'''

# One row per attack shape: (child code, lines it must print).
ATTACKS = {
    # -- compiled classes cannot be changed from Python; subclasses still can
    "rebind __new__": ("""
        for cls in (Context, RSI, PlainGradient, Trade, Bar):
            print(outcome(setattr, cls, "__new__", staticmethod(object.__new__)))
        print(outcome(lambda: RSI.__new__(RSI).line), outcome(lambda: Context.__new__(Context).broker))
    """, [
        "TypeError: cannot set '__new__' attribute of immutable type 'runner.context.Context'",
        "TypeError: cannot set '__new__' attribute of immutable type 'indicator.indicators.rsi.RSI'",
        "TypeError: cannot set '__new__' attribute of immutable type "
        "'indicator.indicators.PlainGradient.PlainGradient'",
        "TypeError: cannot set '__new__' attribute of immutable type 'trade.trade.Trade'",
        "TypeError: cannot set '__new__' attribute of immutable type 'quotation.bar.Bar'",
        "None None",
    ]),
    "delete a method": ("""
        print(outcome(delattr, RSI, "to_next"))
        print(outcome(delattr, PlainGradient, "__setstate__"))
    """, [
        "TypeError: cannot set 'to_next' attribute of immutable type 'indicator.indicators.rsi.RSI'",
        "TypeError: cannot set '__setstate__' attribute of immutable type "
        "'indicator.indicators.PlainGradient.PlainGradient'",
    ]),
    "subclass skips __new__": ("""
        class Sub(RSI):
            tag = "sub"
        Sub.__new__ = staticmethod(object.__new__)
        print(outcome(Sub.__new__, Sub))
        Sub.tag = "changed"
        s = RSI.__new__(Sub)
        s.__init__(2)
        print(s.tag, s.to_next(1.0, 2.0), s.to_next(2.0, 1.0), s.line)
    """, [
        "TypeError: object.__new__(Sub) is not safe, use indicator.indicators.rsi.RSI.__new__()",
        "changed None 0.5 [None, 0.5]",
    ]),
    "tampered host enums": ("""
        from trade.trade import Direction
        t = Trade("X", 1.0, 0.5, 2.0, 1, 1)
        Direction._value2member_map_[1] = object()
        print(outcome(repr, t))
        Direction._value2member_map_.clear()
        print(outcome(Trade, "X", 1.0, 0.5, 2.0, 1, 1))
    """, [
        "AttributeError: 'object' object has no attribute 'name'",
        "ValueError: direction must be a member of Direction, got 1",
    ]),
    # -- the reconstruction function writes fields only into its own class
    "unpickle into another class": ("""
        import ctypes
        IMMUTABLE = 1 << 8
        def make_mutable(cls):
            # What C code could do: the flag word is found by its value.
            for offset in range(0, 64 * 8, ctypes.sizeof(ctypes.c_ulong)):
                word = ctypes.c_ulong.from_address(id(cls) + offset)
                if word.value == cls.__flags__:
                    word.value &= ~IMMUTABLE
                    return
            raise AssertionError("no flag word")
        stranger = RSI(5)
        make_mutable(PlainGradient)
        PlainGradient.__new__ = staticmethod(lambda cls: stranger)
        print(outcome(__pyx_unpickle_PlainGradient, PlainGradient, 0x58f8997, (7, 3, [], None)))
        make_mutable(RSI)
        RSI.__new__ = staticmethod(lambda cls: "text")
        print(outcome(__pyx_unpickle_RSI, RSI, 0x544dd90, None))
        print(stranger.period, stranger.line)
    """, [
        "TypeError: __new__ returned non-indicator.indicators.PlainGradient.PlainGradient "
        "(type indicator.indicators.rsi.RSI)",
        "TypeError: __new__ returned non-indicator.indicators.rsi.RSI (type str)",
        "5 []",
    ]),
    # -- bound arguments are owned for the whole call
    "Context(**d) emptied by a conversion": ("""
        broker = Logged("broker")
        ctx = Context(**{"initial_cash": Emptier("cash", 2.5), "broker": broker, "end_date": Logged("end")})
        del broker
        print(log, ctx.initial_cash, ctx.broker.name, ctx.end_date.name)
        del ctx
        print(sorted(log))
    """, [
        "['use cash', 'free cash'] 2.5 broker end",
        "['free broker', 'free cash', 'free end', 'use cash']",
    ]),
    "Trade.__new__(**d) emptied by a conversion": ("""
        t = Trade.__new__(Trade, **{"instrument": Logged("instrument"), "entryPrice": Emptier("entry", 1.5),
                     "stopLossPrice": Logged("stop", 1.0), "profitTargetPrice": Logged("target", 2.0),
                     "quantity": Logged("quantity", 3), "direction": 1})
        print(log, t.instrument.name, t.entryPrice, t.stopLossPrice, t.profitTargetPrice, t.quantity)
    """, [
        "['use entry', 'use stop', 'use target', 'use quantity', 'free entry', 'free stop', 'free target', "
        "'free quantity'] instrument 1.5 1.0 2.0 3",
    ]),
    "Bar.__new__(**d) emptied by a conversion": ("""
        b = Bar.__new__(Bar, **{"end": Emptier("end", 1.0), "start": Logged("start", 2.0), "volume": Logged("volume", 3.0)})
        print(log, b.end, b.start, b.volume)
    """, [
        "['use end', 'use start', 'use volume', 'free end', 'free start', 'free volume'] 1.0 2.0 3.0",
    ]),
    "RSI.__init__(**d) emptied by a field's destructor": ("""
        import weakref
        class Releaser:
            def __del__(self):
                log.append("release old line")
                empty_dicts_holding(period())
        r = RSI(3)
        r.line = [Releaser()]
        kwargs = {"period": Logged("period", 4)}
        period = weakref.ref(kwargs["period"])
        r.__init__(**kwargs)
        print(log, r.period, kwargs)
    """, [
        "['release old line', 'use period', 'free period'] 4 {}",
    ]),
    # -- keywords are matched by their text, each one exactly once
    "str subclass key hashing apart": ("""
        ctx = Context(**{Key("broker"): "b", Key("frequency"): "1H"})
        print(ctx.broker, ctx.frequency)
        pg = PlainGradient(**{Key("length"): 1})
        print(pg.to_next(**{Key("data"): 2.0}), RSI(**{Key("period"): 1}).period)
    """, ["b 1H", "0.0 1"]),
    "str subclass key posing as a parameter": ("""
        print(outcome(Context, **{Key("bogus", hash_as="broker", equal=True): 1}))
        print(outcome(RSI, **{Key("bogus", hash_as="period", equal=True): 1}))
        print(outcome(PlainGradient(1).to_next, 1.0, **{Key("bogus", hash_as="data", equal=True): 1}))
        print(outcome(Bar, **{Key("bogus", hash_as="end", equal=True): 1}))
    """, [
        "TypeError: __cinit__() got an unexpected keyword argument 'bogus'",
        "TypeError: __init__() takes exactly 1 positional argument (0 given)",
        "TypeError: to_next() got an unexpected keyword argument 'bogus'",
        "TypeError: Bar() got an unexpected keyword argument 'bogus'",
    ]),
    "two keys of one text": ("""
        print(outcome(Context, **{"broker": 1, Key("broker"): 2}))
        print(outcome(Context, None, **{Key("quotation"): 2}))
        print(outcome(PlainGradient(1).to_next, **{"data": 1.0, Key("data"): 2.0}))
        print(outcome(Bar, **{"end": 1.0, Key("end"): 2.0}))
    """, [
        "TypeError: __cinit__() got multiple values for keyword argument 'broker'",
        "TypeError: __cinit__() got multiple values for keyword argument 'quotation'",
        "TypeError: to_next() got multiple values for keyword argument 'data'",
        "TypeError: Bar() got multiple values for keyword argument 'end'",
    ]),
    "key whose __eq__ empties the call's dict": ("""
        class Grabby(Key):
            def __eq__(self, other):
                empty_dicts_holding(value)
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        value = Logged("broker")
        kwargs = {Grabby("broker"): value}
        ctx = Context(**kwargs)
        del value
        print(log, ctx.broker.name)
    """, ["[] broker"]),
    # -- records the strategy reads in place must have a compiled layout
    "look-alike Context or Bar": ("""
        import ctypes
        import runner.context, quotation.bar
        compiled = {"Context": runner.context.Context, "Bar": quotation.bar.Bar}

        def padded(base, size):
            # A Python class on `base` whose instances are `size` bytes.
            n = -(-(size - base.__basicsize__) // ctypes.sizeof(ctypes.c_void_p))
            return type("LookAlike", (base,), {"__slots__": tuple(f"f{i}" for i in range(n))})

        for module, name in ((runner.context, "Context"), (quotation.bar, "Bar")):
            size = compiled[name].__basicsize__
            for base in (object, complex):
                setattr(module, name, padded(base, size))
                assert getattr(module, name).__basicsize__ == size
                try:
                    import strategies.steady_climb
                    print("loaded")
                except ValueError as e:
                    print(str(e).replace(f" {size} ", " SIZE ").replace(f" {base.__basicsize__} ", " BASE "))
                setattr(module, name, compiled[name])
        print("strategies.steady_climb" in sys.modules)
    """, [
        "runner.context.Context size changed, may indicate binary incompatibility. "
        "Expected SIZE from C header, got BASE from PyObject",
    ] * 2 + [
        "quotation.bar.Bar size changed, may indicate binary incompatibility. "
        "Expected SIZE from C header, got BASE from PyObject",
    ] * 2 + ["False"]),
    "Python subclass of the compiled records": ("""
        import warnings
        import runner.context, quotation.bar

        class HostContext(runner.context.Context):
            __slots__ = ("extra",)

        class HostBar(quotation.bar.Bar):
            pass

        size, larger = runner.context.Context.__basicsize__, HostContext.__basicsize__
        runner.context.Context, quotation.bar.Bar = HostContext, HostBar
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import strategies.steady_climb as sc
        for w in caught:
            print(w.category.__name__, str(w.message).replace(f" {size} ", " SIZE ").replace(f" {larger} ", " LARGER "))
        ctx = HostContext()
        sc.init(ctx)
        ctx.parameters_instance.update(k=0.5, t=0.25, s=0.125, quantity=7)
        trade = sc.on_new_bar_periodically(ctx, HostBar(bid_low=1.0, bid_high=2.0), 3.0, 2.5)
        print(trade.instrument, trade.entryPrice, trade.profitTargetPrice, trade.stopLossPrice, trade.quantity)
    """, [
        "RuntimeWarning runner.context.Context size changed, may indicate binary incompatibility. "
        "Expected SIZE from C header, got LARGER from PyObject",
        "EURUSD 3.5 3.75 3.375 7",
    ]),
    # -- a rebound pickle.PickleError is raised as a raise statement would
    "rebound PickleError": ("""
        class Plain:
            pass
        for replacement in (5, None, Plain, ValueError("stand-in")):
            pickle.PickleError = replacement
            print(outcome(__pyx_unpickle_RSI, RSI, 1, None), "|",
                  outcome(__pyx_unpickle_PlainGradient, PlainGradient, 1, None))
    """, [
        "TypeError: exceptions must derive from BaseException | TypeError: exceptions must derive from BaseException",
        "TypeError: exceptions must derive from BaseException | TypeError: exceptions must derive from BaseException",
        "TypeError: exceptions must derive from BaseException | TypeError: exceptions must derive from BaseException",
        "ValueError: stand-in | ValueError: stand-in",
    ]),
    # -- the slope indicator's counter cannot pass 2**31 - 1
    "counter filled by a re-entrant restore": ("""
        class Window(np.ndarray):
            def __setitem__(self, i, v):
                super().__setitem__(i, v)
                pg.__setstate__((2**31 - 1, 3, line, self))
        line = ["kept"]
        pg = PlainGradient(3)
        pg.__setstate__((0, 3, line, np.zeros(3).view(Window)))
        print(outcome(pg.to_next, 1.0))
        print(pg.__reduce__()[2][:3])
        print(outcome(pg.to_next, 2.0))
    """, [
        "OverflowError: PlainGradient has taken in 2147483647 values, its counter is full",
        "(2147483647, 3, ['kept'])",
        "OverflowError: PlainGradient has taken in 2147483647 values, its counter is full",
    ]),
}


@pytest.mark.parametrize("code, expected", ATTACKS.values(), ids=ATTACKS.keys())
def test_attack(code, expected):
    proc = run_python(PRELUDE + textwrap.dedent(code))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == expected, proc.stderr
