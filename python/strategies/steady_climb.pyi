# Type stub for the compiled module strategies.steady_climb.
"""A long-only breakout: at each new period a buy stop k x the previous period's bid
range (high - low) above the opening ask, its stop-loss s below the entry and its
target t above it, `quantity` units."""
from typing import SupportsFloat, SupportsIndex

from quotation.bar import Bar
from runner import Parameter as Parameter
from runner.context import Context
from trade.trade import Trade

_Price = SupportsFloat | SupportsIndex

def init(ctx: Context) -> None:
    """Declares the strategy in `ctx`: its instrument, display name and frequency, and its
    parameters k, t, s and quantity, each `Parameter(upper, lower, default)`."""
def on_new_bar(ctx: Context, bar: Bar) -> None: ...
def on_new_bar_periodically(ctx: Context, last_bar: Bar, ask_open: _Price, bid_open: _Price) -> Trade: ...
