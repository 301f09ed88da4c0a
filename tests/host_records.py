"""Compiled record types for stand-in hosts, made at run time through the C API.

`record_type` calls PyType_FromSpec with the record's size, a member table
(PyMemberDef) and a deallocation of its own, as a C extension declares its
record, so the strategy takes the result for a compiled record and reads it
in place. The fields get the platform's C layout in the order given (ctypes
lays a Structure out by the same rules as the compiler), so the same record
serves x86_64 and 32-bit ARM, and no compiler is needed under emulation.

    Bar = record_type("quotation.bar.Bar", [("end", "double"), ...])
"""

import ctypes
from ctypes import POINTER, c_char_p, c_int, c_ssize_t, c_uint, c_void_p

KINDS = {  # kind: (C type, member type code)
    "double": (ctypes.c_double, 4),   # Py_T_DOUBLE
    "int32": (ctypes.c_int32, 1),     # Py_T_INT
    "uint32": (ctypes.c_uint32, 8),   # Py_T_UINT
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
api.PyObject_Free.argtypes = [c_void_p]
api.Py_DecRef.argtypes = [c_void_p]
DEALLOC = ctypes.CFUNCTYPE(None, c_void_p)

_alive = []  # specs, member tables and callbacks live as long as the process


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
    object_offsets = [getattr(struct, name).offset for name, kind in fields if kind == "object"]

    @DEALLOC
    def dealloc(address):
        for offset in object_offsets:
            field = c_void_p.from_address(address + offset).value
            if field:
                api.Py_DecRef(field)
        own_type = c_void_p.from_address(address + ctypes.sizeof(c_ssize_t)).value
        api.PyObject_Free(address)
        api.Py_DecRef(own_type)

    table = (PyMemberDef * (len(fields) + 1))(*[
        PyMemberDef(name.encode(), KINDS[kind][1], getattr(struct, name).offset, 0, None)
        for name, kind in fields])
    slots = [PyTypeSlot(PY_TP_DEALLOC, ctypes.cast(dealloc, c_void_p))]
    if members:
        slots.append(PyTypeSlot(PY_TP_MEMBERS, ctypes.cast(table, c_void_p)))
    slots = (PyTypeSlot * (len(slots) + 1))(*slots)
    spec = PyTypeSpec(qualified_name.encode(), ctypes.sizeof(struct), 0, PY_TPFLAGS_DEFAULT | PY_TPFLAGS_BASETYPE,
                      slots)
    _alive.append((spec, slots, table, dealloc))
    return api.PyType_FromSpec(ctypes.byref(spec))


def field_pointer(obj, fields, name):
    """The ctypes view of field `name` of record `obj` laid out as `fields`."""
    struct = layout(fields)
    kind = dict(fields)[name]
    return KINDS[kind][0].from_address(id(obj) + getattr(struct, name).offset)
