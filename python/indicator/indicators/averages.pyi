from typing import Any, Literal, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import Self, disjoint_base

_State = tuple[list[Any] | None, bytes]
_Float = SupportsFloat | SupportsIndex
_Seed = Literal["sma", "first"]

class _Average:
    # What every average of this module has (not a class at run time).
    @property
    def period(self) -> int | None:
        """The `period` given (None on an instance that __init__ has not set up)."""
    @property
    def warmup(self) -> int | None:
        """How many values `to_next` takes before its first average (it returns None for
        them); None on an instance that __init__ has not set up."""
    @property
    def line(self) -> list[float | None] | None:
        """Every result so far, as `to_next` returned it."""
    @line.setter
    def line(self, value: list[float | None] | None) -> None: ...
    @line.deleter
    def line(self) -> None: ...
    def to_next(self, value: _Float) -> float | None:
        """Feeds one value (finite); returns the average, or None in the warm-up. The result
        is appended to `line`."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[Self], int, None], _State] | tuple[Any, tuple[type[Self], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

class _Window(_Average):
    def __init__(self, period: SupportsInt = 30) -> None: ...
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 30) -> NDArray[np.float64]:
        """The averages of a whole series, NaN in the warm-up: to_next's values, to the bit."""

class _Chain(_Average):
    def __init__(self, period: SupportsInt = 30, seed: _Seed = "sma") -> None: ...
    @property
    def seed(self) -> _Seed | None:
        """How each average starts: 'sma' (the mean of its first `period` inputs) or
        'first' (its first input)."""
    @staticmethod
    def bulk(value: ArrayLike, period: SupportsInt = 30, seed: _Seed = "sma") -> NDArray[np.float64]:
        """The averages of a whole series, NaN in the warm-up: to_next's values, to the bit."""

@disjoint_base
class SMA(_Window):
    """The mean of the last `period` values."""

@disjoint_base
class WMA(_Window):
    """The average of the last `period` values weighted `period` (the newest) down to 1."""

@disjoint_base
class EMA(_Chain):
    """The exponential average, v += (x - v) * 2 / (period + 1), seeded by the mean of the
    first `period` values (TA-Lib's and talipp's convention, `seed='sma'`) or by the first
    value (`seed='first'`)."""

@disjoint_base
class DEMA(_Chain):
    """2 * EMA - EMA(EMA), both averages seeded as `seed` says."""

@disjoint_base
class TEMA(_Chain):
    """3 * EMA - 3 * EMA(EMA) + EMA(EMA(EMA)), every average seeded as `seed` says."""

@disjoint_base
class KAMA(_Average):
    """Kaufman's adaptive average: an exponential average whose factor follows the efficiency
    ratio of the last `period` moves, between 2 / (fast_period + 1) and 2 / (slow_period + 1)."""

    def __init__(self, period: SupportsInt = 30, fast_period: SupportsInt = 2, slow_period: SupportsInt = 30) -> None: ...
    @property
    def fast_period(self) -> int | None: ...
    @property
    def slow_period(self) -> int | None: ...
    @staticmethod
    def bulk(
        value: ArrayLike, period: SupportsInt = 30, fast_period: SupportsInt = 2, slow_period: SupportsInt = 30
    ) -> NDArray[np.float64]:
        """The averages of a whole series, NaN in the warm-up: to_next's values, to the bit."""

def __pyx_unpickle_SMA(__pyx_type: type[SMA], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> SMA: ...
def __pyx_unpickle_WMA(__pyx_type: type[WMA], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> WMA: ...
def __pyx_unpickle_EMA(__pyx_type: type[EMA], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> EMA: ...
def __pyx_unpickle_DEMA(__pyx_type: type[DEMA], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> DEMA: ...
def __pyx_unpickle_TEMA(__pyx_type: type[TEMA], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> TEMA: ...
def __pyx_unpickle_KAMA(__pyx_type: type[KAMA], __pyx_checksum: SupportsInt, __pyx_state: _State | None) -> KAMA: ...
