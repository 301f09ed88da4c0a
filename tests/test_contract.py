"""The record contract as a host with its own compiled records meets it.

Each case puts a stand-in `quotation.bar` first on the path, its `Bar` a
compiled record (tests/host_records.py) with the fields in a given order,
and imports the strategy in a child interpreter: the strategy reads bars in
place, so a record that declares its fields as members must declare them
where the strategy reads them.
"""

import ctypes
import json

import pytest

from conftest import run_python
from host_records import TRADE_FIELDS, layout

BAR_ORDER = ("end", "start", "ask_open", "ask_close", "ask_low", "ask_high",
             "bid_open", "bid_close", "bid_low", "bid_high", "volume")
# The order of the keywords of the reference host's Bar, which a host may take for the layout.
KEYWORD_ORDER = ("start", "end", "volume", "ask_open", "ask_high", "ask_low", "ask_close",
                 "bid_open", "bid_high", "bid_low", "bid_close")
FIELDS_TEXT = ", ".join(BAR_ORDER)

BAR_MODULE = """
from host_records import field_pointer, record_type

FIELDS = {fields!r}
MEMBERS = {members!r}
BarRecord = record_type("quotation.bar.BarRecord", FIELDS, members=MEMBERS)


class Bar(BarRecord):
    __slots__ = ()

    def __init__(self, **values):
        for name in (name for name, kind in FIELDS if kind == "double"):
            if MEMBERS:
                setattr(self, name, values.get(name, 0.0))
            else:
                field_pointer(self, FIELDS, name).value = values.get(name, 0.0)
"""

# A bar whose every field holds another power of two, bid_high 2 and bid_low 1: a
# decision that reads any other field than these two gives another entry.
BAR_VALUES = {name: 2.0 ** (i + 3) for i, name in enumerate(BAR_ORDER)} | {"bid_high": 2.0, "bid_low": 1.0}

DECISION = f"""
import json, sys
try:
    import strategies.steady_climb as strategy
except ValueError as e:
    print(json.dumps({{"refused": str(e)}}))
    sys.exit(0)
from quotation.bar import Bar
from runner.context import Context

ctx = Context()
strategy.init(ctx)
ctx.parameters_instance.update(k=0.5, t=0.25, s=0.125, quantity=1)
order = strategy.on_new_bar_periodically(ctx, Bar(**{BAR_VALUES!r}), 1.0, 1.0)
print(json.dumps({{"prices": [order.entryPrice, order.stopLossPrice, order.profitTargetPrice]}}))
"""


def offset(fields, name):
    return getattr(layout(fields), name).offset


def decide(write_module, fields, members=True):
    """What the strategy does with a stand-in Bar of `fields`: refused or the order's prices."""
    root = write_module({"quotation/__init__.py": "",
                         "quotation/bar.py": BAR_MODULE.format(fields=list(fields), members=members)})
    proc = run_python(DECISION, path=[root])
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def doubles(names):
    return [(name, "double") for name in names]


EXPECTED = doubles(BAR_ORDER)
HEADER = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)


@pytest.mark.parametrize("members", [True, False], ids=["members", "no members"])
def test_a_record_in_the_declared_order_is_read_in_place(write_module, members):
    # entry 1 + 0.5 * (2 - 1), stop 0.125 below, target 0.25 above: exact in binary.
    assert decide(write_module, EXPECTED, members) == {"prices": [1.5, 1.375, 1.75]}


@pytest.mark.parametrize("fields, message", [
    (doubles(KEYWORD_ORDER),
     f"quotation.bar.Bar.end is declared as double at offset {HEADER + 8}, expected as double at offset {HEADER} "
     f"(fields in memory order: {FIELDS_TEXT})"),
    # The first nine in place, then the two last swapped.
    (doubles(BAR_ORDER[:9] + ("volume", "bid_high")),
     f"quotation.bar.Bar.bid_high is declared as double at offset {HEADER + 80}, expected as double at offset "
     f"{HEADER + 72} (fields in memory order: {FIELDS_TEXT})"),
    # Right offsets, one field of another type.
    (doubles(BAR_ORDER[:10]) + [("volume", "int32")],
     f"quotation.bar.Bar.volume is declared as int at offset {HEADER + 80}, expected as double at offset "
     f"{HEADER + 80} (fields in memory order: {FIELDS_TEXT})"),
    # Another name where a field lies, the field itself declared nowhere.
    ([("close_time", "double")] + doubles(BAR_ORDER[1:]),
     f"quotation.bar.Bar.end is expected as double at offset {HEADER}, where the type declares close_time as "
     f"double at offset {HEADER} (fields in memory order: {FIELDS_TEXT})"),
], ids=["keyword order", "last two swapped", "wrong type", "renamed"])
def test_a_misordered_record_fails_the_import_naming_the_field(write_module, fields, message):
    assert decide(write_module, fields) == {"refused": message}


def test_a_record_without_members_is_held_to_its_size_alone(write_module):
    # Declared nowhere, so the strategy cannot tell the order: it reads the bar as
    # laid out, the keyword order's fields in the wrong places (today's behaviour).
    result = decide(write_module, doubles(KEYWORD_ORDER), members=False)
    assert "prices" in result and result["prices"] != [1.5, 1.375, 1.75]


def test_extra_members_after_the_fields_are_the_records_own(write_module):
    fields = EXPECTED + [("symbol", "object"), ("count", "int32")]
    assert decide(write_module, fields) == {"prices": [1.5, 1.375, 1.75]}


def test_a_short_record_keeps_the_size_message(write_module):
    fields = doubles(BAR_ORDER[:10])
    size = ctypes.sizeof(layout(fields))
    assert decide(write_module, fields) == {"refused": (
        f"quotation.bar.Bar size changed, may indicate binary incompatibility. Expected "
        f"{ctypes.sizeof(layout(EXPECTED))} from C header, got {size} from PyObject")}


def test_the_reference_records_declare_their_fields_as_members():
    # So the check at import covers them.
    from quotation.bar import Bar
    from runner.context import Context

    for record, names in ((Bar, BAR_ORDER), (Context, ("initial_cash", "commission_rate"))):
        declared = [name for name, d in vars(record).items() if type(d).__name__ == "member_descriptor"]
        assert declared == list(names)
        assert all(vars(record)[name].__objclass__ is record for name in names)


# ---------------------------------------------------------------- the reference host's engine

# The engine reads and writes Bar, Trade and Context in place, Trade included: each
# record that declares its fields as members is checked as the strategy checks Bar.
ENGINE_IMPORT = """
import json, sys
try:
    import runner._engine
except ValueError as e:
    print(json.dumps({"refused": str(e)}))
    sys.exit(0)
print(json.dumps({"imported": runner._engine.Broker.__name__}))
"""

TRADE_MODULE = """
from host_records import record_type

TradeRecord = record_type("trade.trade.TradeRecord", {fields!r})


class Trade(TradeRecord):
    __slots__ = ()
"""
TRADE_TEXT = ", ".join(name for name, _ in TRADE_FIELDS)


def engine_import(write_module, bar=None, trade=None):
    """What importing the engine does beside a stand-in Bar and/or Trade of the given fields."""
    files = {}
    if bar is not None:
        files |= {"quotation/__init__.py": "", "quotation/bar.py": BAR_MODULE.format(fields=list(bar), members=True)}
    if trade is not None:
        files |= {"trade/__init__.py": "", "trade/trade.py": TRADE_MODULE.format(fields=list(trade))}
    proc = run_python(ENGINE_IMPORT, path=[write_module(files)])
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def swapped(fields, a, b):
    """`fields` with the names at positions a and b exchanged (the kinds stay in place)."""
    names = [name for name, _ in fields]
    names[a], names[b] = names[b], names[a]
    return [(name, kind) for name, (_, kind) in zip(names, fields)]


@pytest.mark.parametrize("records, message", [
    ({"bar": doubles(KEYWORD_ORDER)},
     f"quotation.bar.Bar.end is declared as double at offset {HEADER + 8}, expected as double at offset {HEADER} "
     f"(fields in memory order: {FIELDS_TEXT})"),
    ({"trade": swapped(TRADE_FIELDS, 2, 3)},
     f"trade.trade.Trade.entryPrice is declared as double at offset {offset(TRADE_FIELDS, 'stopLossPrice')}, "
     f"expected as double at offset {offset(TRADE_FIELDS, 'entryPrice')} (fields in memory order: {TRADE_TEXT})"),
    # direction and quantity change places: both int32, so only the names tell.
    ({"trade": swapped(TRADE_FIELDS, 5, 10)},
     f"trade.trade.Trade.quantity is declared as int at offset {offset(TRADE_FIELDS, 'direction')}, "
     f"expected as int at offset {offset(TRADE_FIELDS, 'quantity')} (fields in memory order: {TRADE_TEXT})"),
    ({"trade": TRADE_FIELDS[:-1] + [("state", "int32")]},
     f"trade.trade.Trade.state is declared as int at offset {offset(TRADE_FIELDS, 'state')}, "
     f"expected as unsigned int at offset {offset(TRADE_FIELDS, 'state')} (fields in memory order: {TRADE_TEXT})"),
], ids=["bar in keyword order", "trade prices swapped", "trade ints swapped", "trade state signed"])
def test_the_engine_refuses_a_misordered_record(write_module, records, message):
    assert engine_import(write_module, **records) == {"refused": message}


def test_the_engine_takes_records_in_the_declared_layout(write_module):
    assert engine_import(write_module, bar=EXPECTED, trade=TRADE_FIELDS) == {"imported": "Broker"}
