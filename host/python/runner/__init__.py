"""Reference trading host for barcore: parameter declarations and the runner.

The compiled run context lives beside this file as ``runner.context``; it is
installed by the barcore distribution, this package by barcore-host.
"""

from numbers import Real

# Typed (py.typed beside this file): annotations inline here and in the
# pure-Python modules. The compiled runner.context comes with barcore, and so
# does its stub, as the partial stub package runner-stubs: a file of barcore
# in this directory would be one that two distributions share.

__all__ = ["Parameter"]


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
