"""runner.context.Context: construction, conversions, errors, layout, pickling refusal."""

import copy
import ctypes
import gc
import pickle
import struct
import weakref

import pytest

import runner.context
from runner.context import Context

from conftest import last_entry, run_python

FIELDS = ("instrument", "quotation", "broker", "parameters", "parameters_instance",
          "initial_cash", "commission_rate", "str_name", "frequency", "start_date", "end_date")
FLOAT_FIELDS = {"initial_cash", "commission_rate"}
CINIT = ("runner.context.Context.__cinit__", "runner/context", 18)
REDUCE_REFUSED = "no default __reduce__ due to non-trivial __cinit__"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class Layout(ctypes.Structure):
    """The declared instance layout, as the platform's C compiler lays it out."""

    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)] + [
        (name, ctypes.c_double if name in FLOAT_FIELDS else ctypes.c_void_p) for name in FIELDS
    ]


# ---------------------------------------------------------------- construction


def test_defaults():
    c = Context()
    assert c.quotation is None and c.start_date is None and c.end_date is None and c.broker is None
    assert c.instrument == "" and type(c.instrument) is str
    assert c.frequency == "1D"
    assert c.str_name == "Unamed Stragety"
    assert c.initial_cash == 0.0 and c.commission_rate == 0.0
    assert type(c.initial_cash) is float
    assert c.parameters == {} and c.parameters_instance == {}
    assert c.parameters is not c.parameters_instance


def test_contexts_share_no_dictionaries():
    a, b = Context(), Context()
    assert len({id(a.parameters), id(a.parameters_instance), id(b.parameters), id(b.parameters_instance)}) == 4


def test_all_eight_by_position_and_by_keyword():
    q, s, e, br = object(), object(), object(), object()
    by_pos = Context(q, "EURUSD", 100, 0.5, s, e, "1H", br)
    by_kw = Context(broker=br, frequency="1H", end_date=e, start_date=s, commission_rate=0.5,
                    initial_cash=100, instrument="EURUSD", quotation=q)
    for c in (by_pos, by_kw):
        assert (c.quotation, c.instrument, c.initial_cash, c.commission_rate) == (q, "EURUSD", 100.0, 0.5)
        assert (c.start_date, c.end_date, c.frequency, c.broker) == (s, e, "1H", br)


def test_keywords_after_positionals_bind_by_name():
    q = object()
    c = Context(q, "X", frequency="4H", initial_cash=7)
    assert (c.quotation, c.instrument, c.frequency, c.initial_cash, c.commission_rate) == (q, "X", "4H", 7.0, 0.0)


class Cash:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Index:
    def __index__(self):
        return 12


@pytest.mark.parametrize("given, held", [
    (0.1, 0.10000000149011612),
    (0.0003, 0.0003000000142492354),
    (-1.0, -1.0),
    (0.5, 0.5),
    (10, 10.0),
    (2 ** 24, 16777216.0),
    (2 ** 24 + 1, 16777216.0),
    (-(2 ** 24) - 3, f32(-(2 ** 24) - 3)),
    (1e39, float("inf")),
    (-1e39, float("-inf")),
    (True, 1.0),
    (Cash(2.5), 2.5),
    (Index(), 12.0),
])
def test_money_fields_are_single_precision(given, held):
    c = Context(initial_cash=given, commission_rate=given)
    assert c.initial_cash == held and c.commission_rate == held


def test_two_adjacent_conversions_both_round():
    # Both values pass through the same narrowing back to back; each must keep its rounding.
    c = Context(None, "", 0.1, 0.1)
    assert (c.initial_cash, c.commission_rate) == (0.10000000149011612, 0.10000000149011612)


def test_nan_is_kept():
    c = Context(initial_cash=float("nan"))
    assert c.initial_cash != c.initial_cash


@pytest.mark.parametrize("kwargs, message", [
    ({"initial_cash": "100"}, "must be real number, not str"),
    ({"commission_rate": None}, "must be real number, not NoneType"),
    ({"initial_cash": [1]}, "must be real number, not list"),
])
def test_money_conversion_errors(kwargs, message):
    with pytest.raises(TypeError, match=f"^{message}$") as info:
        Context(**kwargs)
    assert last_entry(info.value) == CINIT


def test_float_conversion_error_of_the_object_propagates():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no float here")

    with pytest.raises(ZeroDivisionError, match="no float here"):
        Context(initial_cash=Bad())


def test_cash_converts_before_instrument_is_checked():
    with pytest.raises(TypeError, match="real number"):
        Context(instrument=1, initial_cash="x")
    with pytest.raises(TypeError, match=r"__float__ returned non-float"):  # commission_rate, too
        Context(instrument=1, commission_rate=Cash("x"))


class Text(str):
    pass


@pytest.mark.parametrize("name", ["instrument", "frequency"])
@pytest.mark.parametrize("value, tname", [(Text("EURUSD"), "Text"), (b"EURUSD", "bytes"), (1, "int"), (1.5, "float")])
def test_text_fields_want_exactly_str(name, value, tname):
    with pytest.raises(TypeError) as info:
        Context(**{name: value})
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {tname})"
    assert last_entry(info.value) == CINIT


def test_instrument_is_checked_before_frequency():
    with pytest.raises(TypeError, match="'instrument'"):
        Context(instrument=1, frequency=2)


def test_text_fields_accept_none():
    c = Context(instrument=None, frequency=None)
    assert c.instrument is None and c.frequency is None


# ---------------------------------------------------------------- calling conventions


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,) * 9, {}, "__cinit__() takes at most 8 positional arguments (9 given)"),
    ((None,) * 12, {}, "__cinit__() takes at most 8 positional arguments (12 given)"),
    ((), {"bogus": 1}, "__cinit__() got an unexpected keyword argument 'bogus'"),
    ((None, "x"), {"late": 1}, "__cinit__() got an unexpected keyword argument 'late'"),
    ((None,), {"quotation": 1}, "__cinit__() got multiple values for keyword argument 'quotation'"),
    ((None, "x", 1.0), {"initial_cash": 2.0}, "__cinit__() got multiple values for keyword argument 'initial_cash'"),
    ((), {1: 2}, "__cinit__() keywords must be strings"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Context(*args, **kwargs)
    assert str(info.value) == message
    assert last_entry(info.value) == CINIT


def test_eight_positionals_are_accepted():
    c = Context(None, "X", 1, 2, None, None, None, None)
    assert (c.instrument, c.initial_cash, c.commission_rate, c.frequency) == ("X", 1.0, 2.0, None)


def test_traceback_code_object_is_reused():
    codes = set()
    for _ in range(3):
        with pytest.raises(TypeError) as info:
            Context(bogus=1)
        tb = info.value.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        codes.add(id(tb.tb_frame.f_code))
        assert tb.tb_frame.f_code.co_firstlineno == 18
    assert len(codes) == 1


# ---------------------------------------------------------------- construction happens at allocation


def test_new_alone_gives_a_full_context():
    c = Context.__new__(Context, None, "GBPUSD", 5)
    assert (c.instrument, c.initial_cash, c.str_name, c.frequency) == ("GBPUSD", 5.0, "Unamed Stragety", "1D")


def test_subclass_gets_the_arguments_first_in_allocation():
    seen = []

    class Mine(Context):
        def __init__(self, *args, **kwargs):
            seen.append((self.instrument, self.initial_cash, args, kwargs))

    m = Mine(None, "EURUSD", initial_cash=3)
    assert isinstance(m, Context)
    assert seen == [("EURUSD", 3.0, (None, "EURUSD"), {"initial_cash": 3})]
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        Mine(extra=1)


# ---------------------------------------------------------------- attributes


def test_fields_are_read_write_attributes():
    c = Context()
    marker = object()
    for name in FIELDS:
        if name in FLOAT_FIELDS:
            setattr(c, name, 0.1)
            assert getattr(c, name) == 0.1  # attribute stores are plain doubles
        else:
            setattr(c, name, marker)
            assert getattr(c, name) is marker


def test_deleting_an_object_field_leaves_none():
    c = Context(instrument="X")
    del c.instrument
    assert c.instrument is None


def test_money_fields_cannot_be_deleted_or_made_text():
    c = Context()
    with pytest.raises(TypeError):
        del c.initial_cash
    with pytest.raises(TypeError):
        c.commission_rate = "1"


def test_no_instance_dictionary():
    c = Context()
    with pytest.raises(AttributeError):
        c.anything = 1
    assert not hasattr(c, "__dict__")


# ---------------------------------------------------------------- layout the strategy relies on


def test_instance_layout_and_field_offsets():
    q, br, s, e = object(), object(), object(), object()
    c = Context(q, "EURUSD", 0.1, 0.0003, s, e, "1D", br)
    assert Context.__basicsize__ == ctypes.sizeof(Layout)
    raw = Layout.from_address(id(c))
    for name in FIELDS:
        value = getattr(raw, name)
        if name in FLOAT_FIELDS:
            assert value == getattr(c, name)
        else:
            assert value == id(getattr(c, name)), name
    offsets = [getattr(Layout, n).offset for n in FIELDS]
    assert offsets == sorted(offsets)
    assert getattr(Layout, "initial_cash").offset % ctypes.alignment(ctypes.c_double) == 0


def test_module_attributes():
    import numpy

    assert runner.context.np is numpy
    assert Context.__module__ == "runner.context" and Context.__qualname__ == "Context"
    assert repr(Context) == "<class 'runner.context.Context'>"
    assert Context.__base__ is object


# ---------------------------------------------------------------- pickling refused


@pytest.mark.parametrize("operation", [
    pytest.param(lambda c: pickle.dumps(c), id="pickle"),
    pytest.param(lambda c: pickle.dumps(c, protocol=0), id="pickle-0"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda c: c.__reduce__(), id="reduce"),
    pytest.param(lambda c: c.__setstate__(None), id="setstate"),
    pytest.param(lambda c: c.__setstate__(__pyx_state=()), id="setstate-keyword"),
])
def test_pickling_is_refused(operation):
    with pytest.raises(TypeError) as info:
        operation(Context())
    assert str(info.value) == REDUCE_REFUSED


@pytest.mark.parametrize("call, message", [
    (lambda c: c.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda c: c.__setstate__(1, 2), "__setstate__() takes exactly 1 positional argument (2 given)"),
    (lambda c: c.__setstate__(state=1), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda c: c.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda c: c.__reduce__(x=1), "__reduce__() got an unexpected keyword argument 'x'"),
])
def test_pickling_method_arity(call, message):
    with pytest.raises(TypeError) as info:
        call(Context())
    assert str(info.value) == message


# ---------------------------------------------------------------- resources


def test_a_cycle_through_the_broker_is_collected():
    class Broker:
        pass

    broker = Broker()
    ctx = Context(broker=broker)
    broker.ctx = ctx
    alive = weakref.ref(broker)
    del ctx, broker
    gc.collect()
    assert alive() is None


def test_fields_release_their_objects():
    class Thing:
        pass

    things = [Thing() for _ in range(4)]
    refs = [weakref.ref(t) for t in things]
    c = Context(things[0], None, 0, 0, things[1], things[2], None, things[3])
    del things
    assert all(r() is not None for r in refs)
    c.quotation = None
    assert refs[0]() is None
    del c
    assert all(r() is None for r in refs)


def test_a_long_chain_of_contexts_is_released():
    # Each context held in the previous one's field: releasing the head must
    # not recurse once per link (a million links overflowed the C stack).
    r = run_python("""
        from runner.context import Context
        head = Context()
        for _ in range(1_000_000):
            head = Context(quotation=head)
        del head
        print("released")
    """)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "released"


# ---------------------------------------------------------------- loading


def test_reimport_returns_the_same_module():
    r = run_python("""
        import sys
        import runner.context as first
        del sys.modules["runner.context"]
        import runner.context as second
        assert first is second, (first, second)
        assert second.Context is first.Context
        print("same")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "same"


def test_a_second_module_object_is_refused():
    r = run_python("""
        import ctypes, types
        import runner.context as mod
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        other = types.ModuleType("runner.context")
        try:
            api.PyModule_ExecDef(other, api.PyModule_GetDef(mod))
        except RuntimeError as e:
            print(type(e).__name__, e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        "RuntimeError Module 'context' has already been imported. Re-initialisation is not supported.")


def test_second_interpreter_is_refused():
    r = run_python("""
        import _interpreters
        import runner.context
        code = "\\n".join([
            "try:",
            "    import runner.context",
            "except ImportError as e:",
            "    print('ImportError', e)",
        ])
        # A legacy interpreter shares the GIL, so the module's own guard answers.
        _interpreters.run_string(_interpreters.create("legacy"), code)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        "ImportError Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.")


def test_failure_during_load_names_the_module():
    # Without NumPy the module cannot load: the import fails with an "init" entry.
    r = run_python("""
        import sys, traceback
        sys.modules["numpy"] = None
        try:
            import runner.context
        except ImportError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print(names[-1])
            print("runner.context" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["init", "runner.context", "False"]
