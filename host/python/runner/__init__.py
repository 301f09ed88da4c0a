"""Reference trading host for barcore: parameter declarations, the instruments traded, and the runner.

The compiled run context lives beside this file as ``runner.context``; it is
installed by the barcore distribution, this package by barcore-host.
"""

import math
from numbers import Real
from typing import Any

# Typed (py.typed beside this file): annotations inline here and in the
# pure-Python modules. The compiled runner.context comes with barcore, and so
# does its stub, as the partial stub package runner-stubs: a file of barcore
# in this directory would be one that two distributions share.

__all__ = ["Commission", "Instrument", "Parameter", "load_instruments"]


class Parameter:
    """A strategy parameter declaration: upper bound, lower bound, default."""

    __slots__ = ("upper", "lower", "default")

    upper: float
    lower: float
    default: float

    def __init__(self, upper: float, lower: float, default: float) -> None:
        for name, value in (("upper", upper), ("lower", lower), ("default", default)):
            if isinstance(value, bool) or not isinstance(value, Real):
                raise TypeError(f"Parameter {name} must be a number, got {type(value).__name__}")
        if lower > upper:
            raise ValueError(f"Parameter lower bound {lower!r} is above its upper bound {upper!r}")
        if not lower <= default <= upper:
            raise ValueError(f"Parameter default {default!r} lies outside [{lower!r}, {upper!r}]")
        self.upper = upper
        self.lower = lower
        self.default = default

    def accepts(self, value: float) -> bool:
        """True when `value` lies within the declared bounds."""
        return self.lower <= value <= self.upper

    def __repr__(self) -> str:
        return f"Parameter(upper={self.upper!r}, lower={self.lower!r}, default={self.default!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Parameter):
            return NotImplemented
        return (self.upper, self.lower, self.default) == (other.upper, other.lower, other.default)

    __hash__ = None  # type: ignore[assignment]


def _real(owner: str, name: str, value: object, *, low: float = -math.inf, above: bool = False) -> float:
    """`value` as a finite float of at least `low` (above it with `above`); ValueError or
    TypeError naming `owner`'s `name` otherwise."""
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{owner} {name} must be a number, got {type(value).__name__} {value!r}")
    number = float(value)
    if not math.isfinite(number) or number < low or (above and number == low):
        bound = f" above {low:g}" if above else (f" of at least {low:g}" if math.isfinite(low) else "")
        raise ValueError(f"{owner} {name} must be a finite number{bound}, got {value!r}")
    return number


class Commission:
    """The commission of one leg (the entry, the exit): ``max(minimum, rate x price x
    quantity x lot + per_unit x quantity + per_order)``. ``Commission(0.0001)`` is a rate
    of the money traded, ``Commission(per_unit=0.5)`` money a unit of quantity,
    ``Commission(per_order=2.0)`` a fixed fee an order, each with its ``minimum``."""

    __slots__ = ("minimum", "per_order", "per_unit", "rate")

    rate: float
    per_unit: float
    per_order: float
    minimum: float

    def __init__(self, rate: float = 0.0, *, per_unit: float = 0.0, per_order: float = 0.0,
                 minimum: float = 0.0) -> None:
        for name, value in (("rate", rate), ("per_unit", per_unit), ("per_order", per_order),
                            ("minimum", minimum)):
            setattr(self, name, _real("Commission", name, value, low=0.0))

    def __repr__(self) -> str:
        return (f"Commission(rate={self.rate!r}, per_unit={self.per_unit!r}, per_order={self.per_order!r}, "
                f"minimum={self.minimum!r})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Commission):
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in self.__slots__)

    __hash__ = None  # type: ignore[assignment]


class Instrument:
    """What a run trades: ``Instrument(name, lot=1.0, tick=None, margin=None,
    maintenance=None, commission=None, swap_long=0.0, swap_short=0.0)``.

    - `lot`: what one unit of an order's quantity stands for; money is price x quantity
      x lot (lot 0.001 makes 0.01 BTC 10 units).
    - `tick`: the price increment; an order whose entry, stop-loss or target is not a
      multiple of it is refused (never rounded). None: any price.
    - `margin`, `maintenance`: the initial and the maintenance margin, fractions of the
      position's value (price x abs(net quantity) x lot). A fill whose position needs
      more initial margin than the equity is refused; an equity below the maintenance
      margin at a bar's close is a margin call (every open trade exits at the next
      bar's open). None: no such rule (`maintenance` at most `margin`).
    - `commission`: of each leg; None (the run's commission rate), a rate (a number),
      a Commission, or a callable ``(trade, price, quantity) -> money``.
    - `swap_long`, `swap_short`: the financing of a long and of a short position, money
      a unit of quantity for each session day it is held across (charged at the
      rollover; below 0 it is credited). A Friday's rollover into Monday is three days.
    """

    __slots__ = ("commission", "lot", "maintenance", "margin", "name", "swap_long", "swap_short", "tick")

    name: str
    lot: float
    tick: float | None
    margin: float | None
    maintenance: float | None
    commission: Any   # None, a Commission or a callable (trade, price, quantity) -> money
    swap_long: float
    swap_short: float

    def __init__(self, name: str, lot: float = 1.0, tick: float | None = None, margin: float | None = None,
                 maintenance: float | None = None, commission: Any = None, swap_long: float = 0.0,
                 swap_short: float = 0.0) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError(f"Instrument name must be a non-empty str, got {type(name).__name__} {name!r}")
        self.name = name
        self.lot = _real("Instrument", "lot", lot, low=0.0, above=True)
        self.tick = None if tick is None else _real("Instrument", "tick", tick, low=0.0, above=True)
        self.margin = None if margin is None else _real("Instrument", "margin", margin, low=0.0, above=True)
        self.maintenance = None if maintenance is None else _real("Instrument", "maintenance", maintenance,
                                                                  low=0.0, above=True)
        if self.margin is not None and self.maintenance is not None and self.maintenance > self.margin:
            raise ValueError(f"Instrument maintenance {maintenance!r} is above its margin {margin!r}")
        if commission is not None and not isinstance(commission, Commission) and not callable(commission):
            commission = Commission(_real("Instrument", "commission", commission, low=0.0))
        self.commission = commission
        self.swap_long = _real("Instrument", "swap_long", swap_long)
        self.swap_short = _real("Instrument", "swap_short", swap_short)

    def terms(self) -> tuple:
        """The broker's terms: lot, tick, margin, maintenance, swap_long, swap_short,
        rate (None: the run's), per_unit, per_order, minimum, callable (or None)."""
        c = self.commission
        rate, unit, order, minimum, fn = None, 0.0, 0.0, 0.0, None
        if isinstance(c, Commission):
            rate, unit, order, minimum = c.rate, c.per_unit, c.per_order, c.minimum
        elif c is not None:
            fn = c
        return (self.lot, self.tick or 0.0, self.margin or 0.0, self.maintenance or 0.0, self.swap_long,
                self.swap_short, rate, unit, order, minimum, fn)

    def __repr__(self) -> str:
        return (f"Instrument({self.name!r}, lot={self.lot!r}, tick={self.tick!r}, margin={self.margin!r}, "
                f"maintenance={self.maintenance!r}, commission={self.commission!r}, swap_long={self.swap_long!r}, "
                f"swap_short={self.swap_short!r})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Instrument):
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in self.__slots__)

    __hash__ = None  # type: ignore[assignment]


_INSTRUMENT_KEYS = ("lot", "tick", "margin", "maintenance", "commission", "swap_long", "swap_short")
_COMMISSION_KEYS = ("rate", "per_unit", "per_order", "minimum")


def load_instruments(path: str) -> list[Instrument]:
    """The instruments of a TOML file: a table a name, its keys Instrument's keywords;
    ``commission`` a rate (a number) or a table of Commission's keywords. ValueError of
    one line naming the file and the instrument for anything else."""
    import tomllib

    try:
        with open(path, "rb") as f:
            table = tomllib.load(f)
    except OSError as exc:
        raise ValueError(f"instruments file {path}: {exc.strerror or exc}") from None
    except tomllib.TOMLDecodeError as exc:
        raise ValueError(f"instruments file {path}: not TOML: {exc}") from None
    found = []
    for name, keys in table.items():
        try:
            if not isinstance(keys, dict):
                raise TypeError(f"expected a table of {', '.join(_INSTRUMENT_KEYS)}, got {keys!r}")
            unknown = [k for k in keys if k not in _INSTRUMENT_KEYS]
            if unknown:
                raise ValueError(f"unknown key {unknown[0]!r}; the keys are {', '.join(_INSTRUMENT_KEYS)}")
            keys = dict(keys)
            commission = keys.get("commission")
            if isinstance(commission, dict):
                unknown = [k for k in commission if k not in _COMMISSION_KEYS]
                if unknown:
                    raise ValueError(f"unknown commission key {unknown[0]!r}; the keys are "
                                     f"{', '.join(_COMMISSION_KEYS)}")
                keys["commission"] = Commission(**commission)
            found.append(Instrument(name, **keys))
        except (TypeError, ValueError) as exc:
            raise ValueError(f"instruments file {path}: [{name}]: {exc}") from None
    return found
