# Type stub for the compiled module runner._signals (the strategy of arrays that
# runner.signals sets up).
from typing import Any, final

from runner.context import Context
from quotation.bar import Bar

@final
class Signals:
    def __new__(
        cls,
        n: int,
        mode: int,
        entries: Any,
        exits: Any,
        short_entries: Any,
        short_exits: Any,
        target: Any,
        size: Any,
        size_type: int,
        sl_stop: Any,
        tp_stop: Any,
        sl_trail: Any,
        instrument: str,
        directions: tuple[Any, Any],
        market: Any,
    ) -> Signals: ...
    @property
    def index(self) -> int: ...
    def on_new_bar(self, ctx: Context, bar: Bar) -> None: ...
    def on_new_bar_periodically(self, *args: Any) -> None: ...
