# Type stub for the compiled module runner._columns (pyarrow's chunks into the checked Bars columns).
from collections.abc import Sequence
from typing import Any

def checked(
    time: Sequence[Any], prices: Sequence[Sequence[Any]], volume: Sequence[Any] | None, spread: float | None,
    out: Any,
) -> float | None: ...
