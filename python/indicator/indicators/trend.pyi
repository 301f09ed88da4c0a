from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import disjoint_base

_State = tuple[list[Any] | None, bytes]
_Float = SupportsFloat | SupportsIndex
_Array = NDArray[np.float64]
_FirstBar = Literal["skip", "range"]


@disjoint_base
class ADX:
    """Wilder's directional movement: (adx, plus_di, minus_di). +DM and -DM (the larger of the up and down moves, when
    positive) and the true range are kept as Wilder's running totals over `period`; +DI and -DI are 100 * DM / TR,
    DX 100 * |+DI - -DI| / (+DI + -DI), ADX the mean of the first `period` DX and then Wilder's average of them. The
    first value comes at bar 2 * period - 1. Fed one bar at a time by `to_next`; pickles in a stored format guarded
    by a layout checksum."""

    def __init__(self, period: SupportsInt = 14) -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many bars `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[tuple[float, float, float] | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[tuple[float, float, float] | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float) -> tuple[float, float, float] | None:
        """Feeds one bar's high, low, close (finite); returns (adx, plus_di, minus_di), or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: SupportsInt = 14) -> tuple[_Array, _Array, _Array]:
        """The values of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[ADX], int, None], _State] | tuple[Any, tuple[type[ADX], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_ADX(
    __pyx_type: type[ADX], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> ADX: ...

@disjoint_base
class ParabolicSAR:
    """Wilder's parabolic stop and reverse: the stop moves toward the extreme point by a factor that starts at
    `acceleration` and grows by it with each new extreme up to `maximum`; a bar through the stop reverses. The first
    value comes at the second bar. Fed one bar at a time by `to_next`; pickles in a stored format guarded by a
    layout checksum."""

    def __init__(self, acceleration: SupportsFloat = 0.02, maximum: SupportsFloat = 0.2) -> None: ...
    @property
    def acceleration(self) -> float | None:
        """The `acceleration` given (None on an instance that __init__ has not set up)."""
    @property
    def maximum(self) -> float | None:
        """The `maximum` given (None on an instance that __init__ has not set up)."""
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
    def to_next(self, high: _Float, low: _Float) -> float | None:
        """Feeds one bar's high, low (finite); returns the stop, or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, acceleration: SupportsFloat = 0.02, maximum: SupportsFloat = 0.2) -> _Array:
        """The stops of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[ParabolicSAR], int, None], _State] | tuple[Any, tuple[type[ParabolicSAR], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_ParabolicSAR(
    __pyx_type: type[ParabolicSAR], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> ParabolicSAR: ...

@disjoint_base
class Aroon:
    """How recent the highest high and the lowest low of the last period + 1 bars are: (up, down), 100 * (period - bars
    since) / period; on ties the most recent counts. Fed one bar at a time by `to_next`; pickles in a stored format
    guarded by a layout checksum."""

    def __init__(self, period: SupportsInt = 14) -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many bars `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[tuple[float, float] | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[tuple[float, float] | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, high: _Float, low: _Float) -> tuple[float, float] | None:
        """Feeds one bar's high, low (finite); returns (up, down), or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, period: SupportsInt = 14) -> tuple[_Array, _Array]:
        """The values of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[Aroon], int, None], _State] | tuple[Any, tuple[type[Aroon], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_Aroon(
    __pyx_type: type[Aroon], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> Aroon: ...

@disjoint_base
class LinRegSlope:
    """The slope per bar of the least-squares line through the last `period` values (exact to the last bit; a window of
    equal values gives exactly 0.0). Fed one value at a time by `to_next`; pickles in a stored format guarded by a
    layout checksum."""

    def __init__(self, period: SupportsInt = 14) -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many values `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[float | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[float | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, value: _Float) -> float | None:
        """Feeds one value (finite); returns the slope, or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 14) -> _Array:
        """The slopes of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[LinRegSlope], int, None], _State] | tuple[Any, tuple[type[LinRegSlope], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_LinRegSlope(
    __pyx_type: type[LinRegSlope], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> LinRegSlope: ...

@disjoint_base
class Supertrend:
    """Bands `multiplier` average true ranges over `period` above and below (high + low) / 2, the upper only falling and
    the lower only rising until a close goes through: (supertrend, direction), the line being the upper band in a
    down trend and the lower in an up trend, the direction 1.0 (up) or -1.0 (down); `first_bar` as for the true
    range. Fed one bar at a time by `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, period: SupportsInt = 10, multiplier: SupportsFloat = 3.0, first_bar: _FirstBar = 'skip') -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def multiplier(self) -> float | None:
        """The `multiplier` given (None on an instance that __init__ has not set up)."""
    @property
    def first_bar(self) -> _FirstBar | None:
        """The `first_bar` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many bars `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[tuple[float, float] | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[tuple[float, float] | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float) -> tuple[float, float] | None:
        """Feeds one bar's high, low, close (finite); returns (supertrend, direction), or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: SupportsInt = 10, multiplier: SupportsFloat = 3.0, first_bar: _FirstBar = 'skip') -> tuple[_Array, _Array]:
        """The values of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[Supertrend], int, None], _State] | tuple[Any, tuple[type[Supertrend], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_Supertrend(
    __pyx_type: type[Supertrend], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> Supertrend: ...
