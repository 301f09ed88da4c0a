from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import Self, disjoint_base

_State = tuple[list[Any] | None, bytes]
_Float = SupportsFloat | SupportsIndex
_Array = NDArray[np.float64]
_MacdSeed = Literal["aligned", "sma", "first"]

class _Indicator:
    # What every indicator of this module has (not a class at run time).
    @property
    def warmup(self) -> int | None:
        """How many updates `to_next` takes before its first value (it returns None for
        them); None on an instance that __init__ has not set up."""
    @property
    def line(self) -> list[Any] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[Any] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[Self], int, None], _State] | tuple[Any, tuple[type[Self], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

class _OfValue(_Indicator):
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    def to_next(self, value: _Float) -> float | None:
        """Feeds one value (finite); returns the indicator, or None in the warm-up. The
        result is appended to `line`."""

class _OfBar(_Indicator):
    def to_next(self, high: _Float, low: _Float, close: _Float) -> Any:
        """Feeds one bar's high, low and close (finite); returns the indicator, or None in
        the warm-up. The result is appended to `line`."""

@disjoint_base
class WilderRSI(_OfValue):
    """Wilder's relative strength index, 0 to 100: 100 * gain / (gain + loss) of Wilder's
    averages of the rises and falls, seeded by the means of the first `period` moves; 0
    while there has been no movement. Not `indicator.indicators.rsi.RSI` (the up-share in 0-1)."""

    def __init__(self, period: SupportsInt = 14) -> None: ...
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 14) -> _Array:
        """The values of a whole series, NaN in the warm-up: to_next's values, to the bit."""

@disjoint_base
class MACD(_Indicator):
    """fast EMA - slow EMA, its signal line (an EMA of it) and the histogram, as the tuple
    (macd, signal, histogram). `seed`: 'aligned' (TA-Lib's: both price averages start
    together, at the slow_period-th value), 'sma' (each from the mean of its own first
    values: talipp's) or 'first' (each from its first value)."""

    def __init__(
        self,
        fast_period: SupportsInt = 12,
        slow_period: SupportsInt = 26,
        signal_period: SupportsInt = 9,
        seed: _MacdSeed = "aligned",
    ) -> None: ...
    @property
    def fast_period(self) -> int | None: ...
    @property
    def slow_period(self) -> int | None: ...
    @property
    def signal_period(self) -> int | None: ...
    @property
    def seed(self) -> _MacdSeed | None: ...
    def to_next(self, value: _Float) -> tuple[float, float, float] | None:
        """Feeds one value (finite); returns (macd, signal, histogram), or None until the
        signal line has a value. The result is appended to `line`."""
    @staticmethod
    def bulk(
        value: ArrayLike,
        fast_period: SupportsInt = 12,
        slow_period: SupportsInt = 26,
        signal_period: SupportsInt = 9,
        seed: _MacdSeed = "aligned",
    ) -> tuple[_Array, _Array, _Array]:
        """(macd, signal, histogram) of a whole series, NaN in the warm-up: to_next's
        values, to the bit."""

@disjoint_base
class ROC(_OfValue):
    """The rate of change in percent, (x / x[period ago] - 1) * 100; 0 when the value then was 0."""

    def __init__(self, period: SupportsInt = 10) -> None: ...
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 10) -> _Array:
        """The values of a whole series, NaN in the warm-up: to_next's values, to the bit."""

@disjoint_base
class Momentum(_OfValue):
    """The change over `period` updates, x - x[period ago]."""

    def __init__(self, period: SupportsInt = 10) -> None: ...
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 10) -> _Array:
        """The values of a whole series, NaN in the warm-up: to_next's values, to the bit."""

@disjoint_base
class Stochastic(_OfBar):
    """The stochastic oscillator as (%K, %D): the raw %K = 100 * (close - lowest low) /
    (highest high - lowest low) over k_period bars (0 without range), %K its mean over
    k_smoothing values (1: the fast stochastic), %D the mean of %K over d_period values."""

    def __init__(self, k_period: SupportsInt = 5, k_smoothing: SupportsInt = 3, d_period: SupportsInt = 3) -> None: ...
    @property
    def k_period(self) -> int | None: ...
    @property
    def k_smoothing(self) -> int | None: ...
    @property
    def d_period(self) -> int | None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float) -> tuple[float, float] | None: ...
    @staticmethod
    def bulk(
        high: ArrayLike,
        low: ArrayLike,
        close: ArrayLike,
        k_period: SupportsInt = 5,
        k_smoothing: SupportsInt = 3,
        d_period: SupportsInt = 3,
    ) -> tuple[_Array, _Array]:
        """(%K, %D) of whole series, NaN in the warm-up: to_next's values, to the bit."""

@disjoint_base
class WilliamsR(_OfBar):
    """Williams %R, -100 to 0: -100 * (highest high - close) / (highest high - lowest low)
    over `period` bars; 0 without range."""

    def __init__(self, period: SupportsInt = 14) -> None: ...
    @property
    def period(self) -> int | None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float) -> float | None: ...
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: SupportsInt = 14) -> _Array:
        """The values of whole series, NaN in the warm-up: to_next's values, to the bit."""

@disjoint_base
class CCI(_OfBar):
    """The commodity channel index, (tp - mean) / (0.015 * mean deviation) of the typical
    prices (high + low + close) / 3 of the last `period` bars; 0 without deviation. O(period)
    an update (the deviation is from the window's own mean)."""

    def __init__(self, period: SupportsInt = 14) -> None: ...
    @property
    def period(self) -> int | None: ...
    def to_next(self, high: _Float, low: _Float, close: _Float) -> float | None: ...
    @staticmethod
    def bulk(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: SupportsInt = 14) -> _Array:
        """The values of whole series, NaN in the warm-up: to_next's values, to the bit."""

def __pyx_unpickle_WilderRSI(
    __pyx_type: type[WilderRSI], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> WilderRSI: ...
def __pyx_unpickle_MACD(__pyx_type: type[MACD], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> MACD: ...
def __pyx_unpickle_ROC(__pyx_type: type[ROC], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> ROC: ...
def __pyx_unpickle_Momentum(
    __pyx_type: type[Momentum], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> Momentum: ...
def __pyx_unpickle_Stochastic(
    __pyx_type: type[Stochastic], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> Stochastic: ...
def __pyx_unpickle_WilliamsR(
    __pyx_type: type[WilliamsR], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> WilliamsR: ...
def __pyx_unpickle_CCI(__pyx_type: type[CCI], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> CCI: ...
