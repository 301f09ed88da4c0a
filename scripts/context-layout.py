"""Prints the instance sizes and field offsets of the records on this platform.

The offsets are those the C compiler gives the declared field order (ctypes
lays a Structure out by the same rules). Every field of a live Context, and
of a live Bar where the reference host is installed, is then read through
them, so a mismatch with the built types fails here; the reference host's
Trade must be of the declared size.

    PYTHONPATH=<installed modules> python3.13 scripts/context-layout.py
"""

import ctypes
import platform
import struct
import sys

from runner.context import Context

ptr, f64, i32, u32 = ctypes.c_void_p, ctypes.c_double, ctypes.c_int32, ctypes.c_uint32
CONTEXT = [("instrument", ptr), ("quotation", ptr), ("broker", ptr), ("parameters", ptr),
           ("parameters_instance", ptr), ("initial_cash", f64), ("commission_rate", f64), ("str_name", ptr),
           ("frequency", ptr), ("start_date", ptr), ("end_date", ptr)]
BAR = [(name, f64) for name in ("end", "start", "ask_open", "ask_close", "ask_low", "ask_high",
                                "bid_open", "bid_close", "bid_low", "bid_high", "volume")]
TRADE = [("id", i32), ("instrument", ptr), ("entryPrice", f64), ("stopLossPrice", f64),
         ("profitTargetPrice", f64), ("quantity", i32), ("submit_datetime", ptr), ("exit_datetime", ptr),
         ("entry_datetime", ptr), ("exit_price", f64), ("direction", i32), ("commission_rate", f64),
         ("commission", f64), ("profit", f64), ("entry_type", i32), ("exit_type", i32), ("state", u32)]


def layout(fields):
    return type("Layout", (ctypes.Structure,), {"_fields_": [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ptr)] + fields})


def mismatched(obj, fields):
    """The fields of `obj` that do not read back through the declared offsets."""
    raw = layout(fields).from_address(id(obj))
    return [name for name, kind in fields
            if getattr(raw, name) != (id(getattr(obj, name)) if kind is ptr else getattr(obj, name))]


def describe(name, cls, fields):
    struct_type = layout(fields)
    offsets = " ".join(f"{f}={getattr(struct_type, f).offset}" for f, _ in fields)
    size = "" if cls is None else f"{name}.__basicsize__ {cls.__basicsize__} "
    print(f"{size}(declared {name} layout {ctypes.sizeof(struct_type)}); offsets {offsets}")
    return cls is None or cls.__basicsize__ == ctypes.sizeof(struct_type)


def main():
    print(f"{platform.machine()}: pointer {struct.calcsize('P')}, C long {ctypes.sizeof(ctypes.c_long)}, "
          f"double alignment {ctypes.alignment(ctypes.c_double)}")
    try:
        from quotation.bar import Bar
        from trade.trade import Trade
    except ImportError:  # the modules alone, without the reference host
        Bar = Trade = None
    bad = []
    for name, cls, fields in (("Context", Context, CONTEXT), ("Bar", Bar, BAR), ("Trade", Trade, TRADE)):
        if not describe(name, cls, fields):
            bad.append(f"{name} size")
    bad += mismatched(Context(object(), "EURUSD", 0.5, 0.25, object(), object(), "1D", object()), CONTEXT)
    if Bar is not None:
        bad += mismatched(Bar(*[0.5 + i for i in range(len(BAR))]), BAR)
    if bad:
        print(f"layout mismatch: {bad}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
