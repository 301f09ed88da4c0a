"""Prints the run context's instance size and field offsets on this platform.

The offsets are those the C compiler gives the declared field order (ctypes
lays a Structure out by the same rules); every field is then read through them
from a live Context, so a mismatch with the built type fails here.

    PYTHONPATH=<installed modules> python3.13 scripts/context-layout.py
"""

import ctypes
import platform
import struct
import sys

from runner.context import Context

FIELDS = ("instrument", "quotation", "broker", "parameters", "parameters_instance",
          "initial_cash", "commission_rate", "str_name", "frequency", "start_date", "end_date")
FLOAT_FIELDS = {"initial_cash", "commission_rate"}


class Layout(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)] + [
        (name, ctypes.c_double if name in FLOAT_FIELDS else ctypes.c_void_p) for name in FIELDS
    ]


def main():
    c = Context(object(), "EURUSD", 0.5, 0.25, object(), object(), "1D", object())
    raw = Layout.from_address(id(c))
    mismatched = [name for name in FIELDS
                  if getattr(raw, name) != (getattr(c, name) if name in FLOAT_FIELDS else id(getattr(c, name)))]
    offsets = " ".join(f"{name}={getattr(Layout, name).offset}" for name in FIELDS)
    print(f"{platform.machine()}: pointer {struct.calcsize('P')}, C long {ctypes.sizeof(ctypes.c_long)}, "
          f"double alignment {ctypes.alignment(ctypes.c_double)}")
    print(f"Context.__basicsize__ {Context.__basicsize__} (declared layout {ctypes.sizeof(Layout)}); "
          f"offsets {offsets}")
    if Context.__basicsize__ != ctypes.sizeof(Layout) or mismatched:
        print(f"layout mismatch: size or fields {mismatched}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
