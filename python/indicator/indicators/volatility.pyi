from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import disjoint_base

_State = tuple[list[Any] | None, bytes]
_Float = SupportsFloat | SupportsIndex
_Array = NDArray[np.float64]
_FirstBar = Literal["skip", "range"]
_Bands = tuple[float, float, float]


@disjoint_base
class StdDev:
    """The population standard deviation of the last `period` values (a window of equal values gives exactly 0.0). Fed one
    value at a time by `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, period: SupportsInt = 20) -> None: ...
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
        """Feeds one value (finite); returns the deviation, or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 20) -> _Array:
        """The deviations of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[StdDev], int, None], _State] | tuple[Any, tuple[type[StdDev], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_StdDev(
    __pyx_type: type[StdDev], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> StdDev: ...

@disjoint_base
class BollingerBands:
    """The mean of the last `period` values and the bands `stddevs` population standard deviations above and below it:
    (upper, middle, lower). Fed one value at a time by `to_next`; pickles in a stored format guarded by a layout
    checksum."""

    def __init__(self, period: SupportsInt = 20, stddevs: SupportsFloat = 2.0) -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def stddevs(self) -> float | None:
        """The `stddevs` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many values `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[_Bands | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[_Bands | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, value: _Float) -> _Bands | None:
        """Feeds one value (finite); returns (upper, middle, lower), or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 20, stddevs: SupportsFloat = 2.0) -> tuple[_Array, _Array, _Array]:
        """The bands of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[BollingerBands], int, None], _State] | tuple[Any, tuple[type[BollingerBands], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_BollingerBands(
    __pyx_type: type[BollingerBands], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> BollingerBands: ...

@disjoint_base
class TrueRange:
    """The largest of high - low and the distances of high and low from the previous close. The first bar gives None
    (`first_bar='skip'`, TA-Lib's convention) or its high - low (`first_bar='range'`, Wilder's and talipp's). Fed
    one bar at a time by `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, first_bar: _FirstBar = 'skip') -> None: ...
    @property
    def first_bar(self) -> _FirstBar | None:
        """The `first_bar` given (None on an instance that __init__ has not set up)."""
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
    def to_next(self, high: _Float, low: _Float, close: _Float) -> float | None:
        """Feeds one bar's high, low, close (finite); returns the range, or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, first_bar: _FirstBar = 'skip') -> _Array:
        """The ranges of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[TrueRange], int, None], _State] | tuple[Any, tuple[type[TrueRange], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_TrueRange(
    __pyx_type: type[TrueRange], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> TrueRange: ...

@disjoint_base
class ATR:
    """Wilder's average of the true range, a = (a * (period - 1) + tr) / period, seeded by the mean of the first `period`
    ranges; `first_bar` as for `TrueRange` (TA-Lib's 'skip' by default, talipp's 'range'). Fed one bar at a time by
    `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, period: SupportsInt = 14, first_bar: _FirstBar = 'skip') -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def first_bar(self) -> _FirstBar | None:
        """The `first_bar` given (None on an instance that __init__ has not set up)."""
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
    def to_next(self, high: _Float, low: _Float, close: _Float) -> float | None:
        """Feeds one bar's high, low, close (finite); returns the average, or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: SupportsInt = 14, first_bar: _FirstBar = 'skip') -> _Array:
        """The averages of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[ATR], int, None], _State] | tuple[Any, tuple[type[ATR], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_ATR(
    __pyx_type: type[ATR], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> ATR: ...

@disjoint_base
class DonchianChannel:
    """The highest high and the lowest low of the last `period` bars and the middle between them: (upper, middle, lower).
    Fed one bar at a time by `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, period: SupportsInt = 20) -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many bars `to_next` takes before its first value (it returns None for them)."""
    @property
    def line(self) -> list[_Bands | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[_Bands | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, high: _Float, low: _Float) -> _Bands | None:
        """Feeds one bar's high, low (finite); returns (upper, middle, lower), or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, period: SupportsInt = 20) -> tuple[_Array, _Array, _Array]:
        """The channels of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[DonchianChannel], int, None], _State] | tuple[Any, tuple[type[DonchianChannel], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_DonchianChannel(
    __pyx_type: type[DonchianChannel], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> DonchianChannel: ...

@disjoint_base
class KeltnerChannel:
    """The exponential average of the closes over `period` (seeded by the mean of the first `period`) and the bands
    `multiplier` average true ranges over `atr_period` above and below it: (upper, middle, lower); `first_bar` as
    for `TrueRange`. Fed one bar at a time by `to_next`; pickles in a stored format guarded by a layout checksum."""

    def __init__(self, period: SupportsInt = 20, atr_period: SupportsInt = 10, multiplier: SupportsFloat = 2.0, first_bar: _FirstBar = 'skip') -> None: ...
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def atr_period(self) -> int | None:
        """The `atr_period` given (None on an instance that __init__ has not set up)."""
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
    def line(self) -> list[_Bands | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[_Bands | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float) -> _Bands | None:
        """Feeds one bar's high, low, close (finite); returns (upper, middle, lower), or None in the warm-up. The result is
        appended to `line`."""
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: SupportsInt = 20, atr_period: SupportsInt = 10, multiplier: SupportsFloat = 2.0, first_bar: _FirstBar = 'skip') -> tuple[_Array, _Array, _Array]:
        """The channels of a whole series at once, NaN in the warm-up: the values `to_next`
        gives, to the bit."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[KeltnerChannel], int, None], _State] | tuple[Any, tuple[type[KeltnerChannel], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_KeltnerChannel(
    __pyx_type: type[KeltnerChannel], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> KeltnerChannel: ...
