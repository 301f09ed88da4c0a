"""The strategy guide's moving-average crossover as the engine benches run it against
earlier builds: the same decisions, read through the broker members every build has
(`orders` and `open_trades`, not the later counts), so one class times both sides.
Loaded by the benches' child processes, which find it on their PYTHONPATH."""

from indicator.indicators.averages import SMA
from trade.trade import Direction, OrderType, Trade

from runner import Parameter


class Crossover:
    def init(self, ctx):
        ctx.instrument = "EURUSD"
        ctx.str_name = "moving-average crossover"
        ctx.frequency = "1D"
        ctx.parameters = {"fast": Parameter(100, 2, 24), "slow": Parameter(500, 3, 120),
                          "quantity": Parameter(10_000_000, 1, 10_000)}
        self.fast = self.slow = None

    def on_new_bar(self, ctx, bar):
        p = ctx.parameters_instance
        if self.fast is None:
            self.fast, self.slow = SMA(p["fast"]), SMA(p["slow"])
        fast, slow = self.fast.to_next(bar.bid_close), self.slow.to_next(bar.bid_close)
        if slow is None:
            return
        side = 1 if fast > slow else -1
        broker = ctx.broker
        if broker.position * side > 0 or broker.orders:
            return
        if broker.open_trades:
            for trade in broker.open_trades:
                broker.close(trade)
            return
        direction = Direction.BUY if side > 0 else Direction.SELL
        broker.submit(Trade(ctx.instrument, 0.0, 0.0, 0.0, p["quantity"], direction, entry_type=OrderType.Market))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None
