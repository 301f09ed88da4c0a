# Type stub for the compiled module runner._stats (the statistics of a run, for runner.stats).
from typing import Any

def summary(status: Any, quantity: Any, fill_index: Any, fill_time: Any, fill_price: Any, exit_time: Any,
            exit_reason: Any, commission: Any, gross_price: Any, net_money: Any, equity: Any, start: Any, end: Any,
            day: Any, initial_cash: float, final_equity: float, first_ask_open: float, last_bid_close: float,
            risk_free: float, lot: float, swap: Any) -> tuple[int | float, ...]: ...
