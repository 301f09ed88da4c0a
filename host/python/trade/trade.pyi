# Type stub for the compiled module trade.trade.
"""The reference host's order record and its enums."""
from datetime import datetime
from enum import IntEnum
from typing import Any, Self, SupportsFloat, SupportsIndex, SupportsInt
from typing_extensions import disjoint_base

_Float = SupportsFloat | SupportsIndex

class Direction(IntEnum):
    """The side of an order: BUY, or SELL (a short)."""

    BUY = 1
    SELL = -1

class OrderType(IntEnum):
    """How an order enters (Market, Limit or Stop at its entry price; StopLimit: a Stop at
    its entry price that then works as a Limit at its `limit`) and how a trade exited."""

    Limit = 0
    Market = 1
    Stop = 2
    INVALID = -1
    StopLimit = 3

class State(IntEnum):
    """Where an order stands: INITIAL, ENTRIED (filled), EXITED, or CANCELLED (expired,
    skipped, cancelled or refused)."""

    INITIAL = 0
    ENTRIED = 1
    EXITED = 2
    CANCELLED = 3

class TimeInForce(IntEnum):
    """How long an order works: GTC (until cancelled), PERIOD (its period), IOC (its first
    bar), UNTIL (a given time: pass the datetime as `tif`)."""

    GTC = 1
    PERIOD = 2
    IOC = 3
    UNTIL = 4

@disjoint_base
class Trade:
    """An order and, once filled, its trade. The strategy makes one per decision (the
    instrument, entry, stop-loss and target prices, quantity, direction, entry type); the
    engine fills in its id, state, times, exit price and type, commission and profit."""

    id: int
    instrument: Any
    entryPrice: float
    stopLossPrice: float
    profitTargetPrice: float
    quantity: int
    submit_datetime: Any
    exit_datetime: Any
    entry_datetime: Any
    exit_price: float
    direction: Direction
    commission_rate: float
    commission: float
    profit: float
    entry_type: OrderType
    exit_type: OrderType
    state: State
    limit: float
    trail: float
    good_until: float
    tif: TimeInForce | None
    parent: int
    def __new__(
        cls,
        instrument: Any,
        entryPrice: _Float,
        stopLossPrice: _Float,
        profitTargetPrice: _Float,
        quantity: SupportsInt,
        direction: Direction | int,
        entry_type: OrderType | int = ...,
        limit: _Float = ...,
        trail: _Float = ...,
        tif: TimeInForce | int | datetime | None = ...,
    ) -> Self: ...
