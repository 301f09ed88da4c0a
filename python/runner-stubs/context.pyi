# Type stub for the compiled module runner.context.
"""The run record shared by host and strategy."""
from typing import Any, NoReturn, Self, SupportsFloat, SupportsIndex
from typing_extensions import disjoint_base

import numpy

np = numpy

_Float = SupportsFloat | SupportsIndex

@disjoint_base
class Context:
    """A run's context: the instrument, the money settings and the parameters. The strategy
    reads and writes its fields in place, by offset; a host uses it as it is or subclasses
    it (the arguments go to `__new__`)."""

    instrument: str | None
    quotation: Any
    broker: Any
    parameters: dict[str, Any]
    parameters_instance: dict[str, Any]
    initial_cash: float
    commission_rate: float
    str_name: str | None
    frequency: str | None
    start_date: Any
    end_date: Any
    # The constructor's work happens at allocation: the arguments go to
    # __new__, and object's __init__ takes none.
    def __new__(
        cls,
        quotation: Any = None,
        instrument: str | None = "",
        initial_cash: _Float = 0.0,
        commission_rate: _Float = 0.0,
        start_date: Any = None,
        end_date: Any = None,
        frequency: str | None = "1D",
        broker: Any = None,
    ) -> Self: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object) -> NoReturn: ...
