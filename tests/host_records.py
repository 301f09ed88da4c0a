"""Compiled record types for stand-in hosts, made at run time through the C API.

`record_type` calls PyType_FromSpec with the record's size, a member table
(PyMemberDef) and a deallocation of its own, as a C extension declares its
record, so the strategy takes the result for a compiled record and reads it
in place. The deallocation is the base object's (the type's tp_free): it
releases the memory and no reference (neither the type's nor the object
fields'), which is all these short-lived stand-ins need, and runs no Python
code at interpreter exit. The fields get the platform's C layout in the order given (ctypes
lays a Structure out by the same rules as the compiler), so the same record
serves x86_64 and 32-bit ARM, and no compiler is needed under emulation.

    Bar = record_type("quotation.bar.Bar", [("end", "double"), ...])
"""

import ctypes
from ctypes import POINTER, c_char_p, c_int, c_ssize_t, c_uint, c_void_p

KINDS = {  # kind: (C type, member type code)
    "double": (ctypes.c_double, 4),   # Py_T_DOUBLE
    "int32": (ctypes.c_int32, 1),     # Py_T_INT
    "uint32": (ctypes.c_uint32, 11),  # Py_T_UINT
    "object": (c_void_p, 16),         # Py_T_OBJECT_EX
}

PY_TP_DEALLOC, PY_TP_MEMBERS = 52, 72
PY_TPFLAGS_DEFAULT, PY_TPFLAGS_BASETYPE = 1 << 18, 1 << 10


class PyMemberDef(ctypes.Structure):
    _fields_ = [("name", c_char_p), ("type", c_int), ("offset", c_ssize_t), ("flags", c_int), ("doc", c_char_p)]


class PyTypeSlot(ctypes.Structure):
    _fields_ = [("slot", c_int), ("pfunc", c_void_p)]


class PyTypeSpec(ctypes.Structure):
    _fields_ = [("name", c_char_p), ("basicsize", c_int), ("itemsize", c_int), ("flags", c_uint),
                ("slots", POINTER(PyTypeSlot))]


api = ctypes.pythonapi
api.PyType_FromSpec.restype = ctypes.py_object
api.PyType_FromSpec.argtypes = [POINTER(PyTypeSpec)]

api.Py_IncRef.argtypes = [ctypes.py_object]
api.PyType_GetSlot.restype = c_void_p
api.PyType_GetSlot.argtypes = [ctypes.py_object, c_int]


def layout(fields):
    """The ctypes Structure of the instance: object header, then `fields` in order."""
    return type("Layout", (ctypes.Structure,), {"_fields_": [("ob_refcnt", c_ssize_t), ("ob_type", c_void_p)] + [
        (name, KINDS[kind][0]) for name, kind in fields]})


def record_type(qualified_name, fields, *, members=True):
    """A compiled record type with `fields` [(name, kind)] in memory order.

    With `members` every field is declared as a member (readable and
    writable by name); without, the type declares none and its fields are
    reached through `field_pointer` only.
    """
    struct = layout(fields)
    table = (PyMemberDef * (len(fields) + 1))(*[
        PyMemberDef(name.encode(), KINDS[kind][1], getattr(struct, name).offset, 0, None)
        for name, kind in fields])
    slots = [PyTypeSlot(PY_TP_DEALLOC, api.PyType_GetSlot(object, PY_TP_DEALLOC))]
    if members:
        slots.append(PyTypeSlot(PY_TP_MEMBERS, ctypes.cast(table, c_void_p)))
    slots = (PyTypeSlot * (len(slots) + 1))(*slots)
    spec = PyTypeSpec(qualified_name.encode(), ctypes.sizeof(struct), 0, PY_TPFLAGS_DEFAULT | PY_TPFLAGS_BASETYPE,
                      slots)
    api.Py_IncRef((spec, slots, table))  # the type keeps pointers into them: never freed
    return api.PyType_FromSpec(ctypes.byref(spec))


def field_pointer(obj, fields, name):
    """The ctypes view of field `name` of record `obj` laid out as `fields`."""
    struct = layout(fields)
    kind = dict(fields)[name]
    return KINDS[kind][0].from_address(id(obj) + getattr(struct, name).offset)


# ---------------------------------------------------------------- a host of its own

BAR_FIELDS = [(name, "double") for name in ("end", "start", "ask_open", "ask_close", "ask_low", "ask_high",
                                            "bid_open", "bid_close", "bid_low", "bid_high", "volume")]
TRADE_FIELDS = [("id", "int32"), ("instrument", "object"), ("entryPrice", "double"), ("stopLossPrice", "double"),
                ("profitTargetPrice", "double"), ("quantity", "int32"), ("submit_datetime", "object"),
                ("exit_datetime", "object"), ("entry_datetime", "object"), ("exit_price", "double"),
                ("direction", "int32"), ("commission_rate", "double"), ("commission", "double"),
                ("profit", "double"), ("entry_type", "int32"), ("exit_type", "int32"), ("state", "uint32")]

# The three packages a host gives the strategy, none of them the reference host's:
# compiled records (made here) in the declared layouts, the enums, and a runner
# package with Parameter that barcore's runner.context joins.
HOST_PACKAGES = {
    "trade/__init__.py": "",
    "trade/trade.py": '''
import enum
from host_records import TRADE_FIELDS, record_type

class Direction(enum.IntEnum):
    BUY = 1
    SELL = -1

class OrderType(enum.IntEnum):
    Limit = 0
    Market = 1
    Stop = 2
    INVALID = -1

TradeRecord = record_type("trade.trade.TradeRecord", TRADE_FIELDS)

class Trade(TradeRecord):
    __slots__ = ()

    def __init__(self, instrument, entryPrice, stopLossPrice, profitTargetPrice, quantity, direction,
                 entry_type=OrderType.Market):
        self.instrument, self.quantity = instrument, quantity
        self.entryPrice, self.stopLossPrice, self.profitTargetPrice = entryPrice, stopLossPrice, profitTargetPrice
        self.direction, self.entry_type, self.exit_type = direction, entry_type, OrderType.INVALID
        self.submit_datetime = self.exit_datetime = self.entry_datetime = None
''',
    "quotation/__init__.py": "",
    "quotation/bar.py": '''
from host_records import BAR_FIELDS, record_type

BarRecord = record_type("quotation.bar.BarRecord", BAR_FIELDS)

class Bar(BarRecord):
    __slots__ = ()

    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)
''',
    "runner/__init__.py": '''
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)  # runner.context comes with barcore

class Parameter:
    def __init__(self, upper, lower, default):
        self.upper, self.lower, self.default = upper, lower, default
''',
}
