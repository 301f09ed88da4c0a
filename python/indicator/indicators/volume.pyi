from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import disjoint_base

_State = tuple[list[Any] | None, bytes]
_Float = SupportsFloat | SupportsIndex
_Array = NDArray[np.float64]
_Start = Literal["volume", "zero"]
_Price = Literal["typical", "close", "median"]


@disjoint_base
class OBV:
    """On-balance volume: the first bar's volume (`start='volume'`, the peers' convention) or 0 (`start='zero'`), then each
    bar's volume added when the close rose, taken away when it fell. Fed one bar at a time by `to_next`; pickles in
    a stored format guarded by a layout checksum."""

    def __init__(self, start: _Start = 'volume') -> None: ...
    @property
    def start(self) -> _Start | None:
        """The `start` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many bars `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[float | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[float | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, close: _Float, volume: _Float) -> float | None:
        """Feeds one bar's close, volume (finite); returns the total, or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(close: ArrayLike, volume: ArrayLike, start: _Start = 'volume') -> _Array:
        """The totals of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[OBV], int, None], _State] | tuple[Any, tuple[type[OBV], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_OBV(
    __pyx_type: type[OBV], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> OBV: ...

@disjoint_base
class MFI:
    """The money flow index over `period` bars: 100 * positive / (positive + negative) money flow (typical price times
    volume, by the typical price's move; a move within 2^-50 of the price is none), 50.0 when the window has no
    money flow. Fed one bar at a time by `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, period: SupportsInt = 14) -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many bars `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[float | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[float | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float, volume: _Float) -> float | None:
        """Feeds one bar's high, low, close, volume (finite); returns the index, or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, volume: ArrayLike, period: SupportsInt = 14) -> _Array:
        """The indices of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[MFI], int, None], _State] | tuple[Any, tuple[type[MFI], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_MFI(
    __pyx_type: type[MFI], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> MFI: ...

@disjoint_base
class VWAP:
    """The volume-weighted average price since the session began: `session` is a number the caller passes with each bar,
    the same for the bars of one session; when it changes the sums start again. The price is the typical price (high
    + low + close) / 3, the close or the median (high + low) / 2; None while the session has had no volume. Fed one
    bar at a time by `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, price: _Price = 'typical') -> None: ...
    @property
    def price(self) -> _Price | None:
        """The `price` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many bars `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[float | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[float | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float, volume: _Float, session: _Float) -> float | None:
        """Feeds one bar's high, low, close, volume, session (finite); returns the average (None while the session has no volume), or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, volume: ArrayLike, session: ArrayLike, price: _Price = 'typical') -> _Array:
        """The averages of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[VWAP], int, None], _State] | tuple[Any, tuple[type[VWAP], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_VWAP(
    __pyx_type: type[VWAP], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> VWAP: ...
