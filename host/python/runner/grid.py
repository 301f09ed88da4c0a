"""Parameter grids for sweeps: axes of values checked against a strategy's declarations
(name -> Parameter, as runner.backtest.declared_parameters gives them).

An axis is written ``NAME=START:STOP:STEP`` (STOP included when the steps land on
it) or ``NAME=V1,V2,...``. The values are read as decimal text and then take the
type of the declared default: an integer parameter (``quantity``) takes integers
only, a float parameter the float nearest the decimal value, so ``k=0.1:0.3:0.1``
gives 0.1, 0.2 and 0.3, the same floats ``-p k=0.3`` gives, never 0.30000000000000004.
Every value must pass the engine's checks of a parameter: within the declared bounds,
and for ``quantity`` one that an order can carry.
"""

import itertools
import math
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation

from runner.data import InputError
from runner.engine import parameter_values

__all__ = ["Axis", "parse_axis", "parse_axes", "parse_fixed", "convert", "combinations",
           "MAX_VALUES"]

MAX_VALUES = 1_000_000  # per axis, and combinations in a grid


@dataclass(frozen=True)
class Axis:
    """One swept parameter: its name and its values, in the order given."""

    name: str
    values: tuple

    def __len__(self):
        return len(self.values)


def _decimal(name, text):
    try:
        value = Decimal(text.strip())
    except InvalidOperation:
        raise InputError(f"parameter {name}: {text.strip()!r} is not a number") from None
    if not value.is_finite():
        raise InputError(f"parameter {name}: {text.strip()!r} is not a finite number")
    return value


def _integral(declared):
    return isinstance(declared.default, int) and not isinstance(declared.default, bool)


def _typed(name, value, declared):
    """A Decimal -> the declared default's type, checked against the bounds."""
    if _integral(declared):
        if value != value.to_integral_value():
            raise InputError(f"parameter {name}: {value} is not an integer")
        typed = int(value)
    else:
        typed = float(value)
    # The engine's own checks: the declared bounds, and a quantity that can trade.
    parameter_values({name: declared}, {name: typed})
    return typed


def convert(name, value, declared):
    """One value given from Python or a command line (a number or its text) in the declared type."""
    if isinstance(value, bool):
        raise InputError(f"parameter {name}: {value!r} is not a number")
    if isinstance(value, float) and not math.isfinite(value):
        raise InputError(f"parameter {name}: {value!r} is not a finite number")
    if isinstance(value, (int, float)):
        value = Decimal(value)  # exact: a float keeps its binary value
    elif isinstance(value, str):
        value = _decimal(name, value)
    else:
        raise InputError(f"parameter {name}: {value!r} is not a number")
    return _typed(name, value, declared)


def _lookup(name, declared):
    if name not in declared:
        raise InputError(f"unknown parameter {name!r}; the strategy declares {', '.join(declared)}")
    return declared[name]


def _range(name, text):
    parts = text.split(":")
    if len(parts) != 3:
        raise InputError(f"parameter {name}: range {text!r} is not START:STOP:STEP")
    start, stop, step = (_decimal(name, p) for p in parts)
    if step <= 0:
        raise InputError(f"parameter {name}: the step of {text!r} must be above 0")
    if stop < start:
        raise InputError(f"parameter {name}: range {text!r} ends before it starts")
    # Compared before the integer division, which fails past the context's precision.
    if (stop - start) / step >= MAX_VALUES:
        raise InputError(f"parameter {name}: range {text!r} has more than {MAX_VALUES} values")
    count = int((stop - start) // step) + 1
    return [start + i * step for i in range(count)]


def parse_axis(name, given, declared):
    """An Axis from what is given: 'START:STOP:STEP', 'V1,V2,...' or an iterable of values."""
    param = _lookup(name, declared)
    if isinstance(given, str):
        text = given.strip()
        if not text:
            raise InputError(f"parameter {name}: no values given")
        if ":" in text:
            values = [_typed(name, d, param) for d in _range(name, text)]
        else:
            values = [convert(name, item, param) for item in text.split(",")]
    else:
        try:
            items = list(given)
        except TypeError:
            items = [given]
        if not items:
            raise InputError(f"parameter {name}: no values given")
        values = [convert(name, item, param) for item in items]
    return Axis(name, tuple(dict.fromkeys(values)))  # repeats dropped, order kept


def _split(item, flag):
    name, sep, value = item.partition("=")
    name, value = name.strip(), value.strip()
    if not sep or not name or not value:
        raise InputError(f"{flag} {item!r} is not of the form NAME=VALUES")
    return name, value


def parse_axes(grid, declared, where="grid"):
    """A mapping name -> values, or command-line items 'NAME=VALUES', -> list of Axis.

    `where` names what the grid was given as in the message when it is empty: the
    keyword ("grid") or the flag ("-g")."""
    if isinstance(grid, dict):
        pairs = list(grid.items())
    else:
        pairs = [_split(item, "-g") for item in grid]
    if not pairs:
        example = "-g NAME=VALUES" if where == "-g" else "grid={'k': '0.1:0.3:0.1'}"
        raise InputError(f"no parameter to sweep; give at least one, e.g. {example}")
    axes, seen = [], set()
    for name, given in pairs:
        if name in seen:
            raise InputError(f"parameter {name} is swept twice")
        seen.add(name)
        axes.append(parse_axis(name, given, declared))
    size = math.prod(len(a) for a in axes)
    if size > MAX_VALUES:
        raise InputError(f"the grid has {size} combinations; at most {MAX_VALUES}")
    return axes


def parse_fixed(fixed, declared, axes=()):
    """A mapping name -> value, or items 'NAME=VALUE', -> {name: value in the declared type}."""
    if fixed is None:
        return {}
    pairs = list(fixed.items()) if isinstance(fixed, dict) else [_split(item, "-p") for item in fixed]
    swept = {a.name for a in axes}
    out = {}
    for name, value in pairs:
        param = _lookup(name, declared)
        if name in swept:
            raise InputError(f"parameter {name} is both in grid= and in fixed=" if isinstance(fixed, dict)
                             else f"parameter {name} is both swept (-g) and fixed (-p)")
        out[name] = convert(name, value, param)
    return out


def combinations(axes):
    """Every combination of the axes' values as a tuple, the last axis varying fastest:
    an iterator, made as it is read."""
    return itertools.product(*(a.values for a in axes))
