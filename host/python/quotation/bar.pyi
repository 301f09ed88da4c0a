# Type stub for the compiled module quotation.bar.
"""The reference host's bar record."""
from typing import Self, SupportsFloat, SupportsIndex
from typing_extensions import disjoint_base

_Float = SupportsFloat | SupportsIndex

@disjoint_base
class Bar:
    """One bar: its start and end (epoch seconds), the open, high, low and close of the ask
    and of the bid, and its volume. The strategy reads its fields in place, by offset."""

    end: float
    start: float
    ask_open: float
    ask_close: float
    ask_low: float
    ask_high: float
    bid_open: float
    bid_close: float
    bid_low: float
    bid_high: float
    volume: float
    def __new__(
        cls,
        end: _Float = 0.0,
        start: _Float = 0.0,
        ask_open: _Float = 0.0,
        ask_close: _Float = 0.0,
        ask_low: _Float = 0.0,
        ask_high: _Float = 0.0,
        bid_open: _Float = 0.0,
        bid_close: _Float = 0.0,
        bid_low: _Float = 0.0,
        bid_high: _Float = 0.0,
        volume: _Float = 0.0,
    ) -> Self: ...
