# Type stub for the compiled module runner.context.
from typing import Any, NoReturn, SupportsFloat, SupportsIndex

import numpy

np = numpy

_Float = SupportsFloat | SupportsIndex

class Context:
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
    def __init__(
        self,
        quotation: Any = None,
        instrument: str | None = "",
        initial_cash: _Float = 0.0,
        commission_rate: _Float = 0.0,
        start_date: Any = None,
        end_date: Any = None,
        frequency: str | None = "1D",
        broker: Any = None,
    ) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: object) -> NoReturn: ...
