from typing import Any, SupportsFloat, SupportsIndex, SupportsInt
from typing_extensions import disjoint_base

_State = tuple[Any, ...]

@disjoint_base
class RSI:
    """The share of up moves, up / (up + down), over the bar moves (close - open) of the
    last `period` bars, in 32-bit arithmetic. Pickles and copies in a stored format
    guarded by a layout checksum."""

    def __init__(self, period: SupportsInt) -> None: ...
    @property
    def period(self) -> int:
        """The number of bars in the window."""
    @property
    def line(self) -> list[float | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[float | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(
        self, new_open: SupportsFloat | SupportsIndex, new_close: SupportsFloat | SupportsIndex
    ) -> float | None:
        """Feeds one bar's open and close; returns the share of up moves, or None while the
        window fills or when there was no movement. The result is appended to `line`."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[RSI], int, None], _State] | tuple[Any, tuple[type[RSI], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

export = RSI

def __pyx_unpickle_RSI(__pyx_type: type[RSI], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> RSI: ...
