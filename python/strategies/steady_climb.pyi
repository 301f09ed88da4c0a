# Type stub for the compiled module strategies.steady_climb.
from typing import SupportsFloat, SupportsIndex

from quotation.bar import Bar
from runner import Parameter as Parameter
from runner.context import Context
from trade.trade import Trade

_Price = SupportsFloat | SupportsIndex

def init(ctx: Context) -> None: ...
def on_new_bar(ctx: Context, bar: Bar) -> None: ...
def on_new_bar_periodically(ctx: Context, last_bar: Bar, ask_open: _Price, bid_open: _Price) -> Trade: ...
