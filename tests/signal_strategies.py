"""The rules of Backtest.from_signals written bar by bar in Python, with the broker's
public calls only (position, equity, open_trades, submit, close): what the compiled
runner._signals must equal order by order."""

import math

from trade.trade import Direction, OrderType, Trade


class BarByBar:
    """A strategy of the same arrays as from_signals (plain lists of values here), deciding
    in on_new_bar from the broker's position."""

    def __init__(self, instrument="EURUSD", entries=None, exits=None, short_entries=None, short_exits=None,
                 target=None, size=1, size_type="units", sl_stop=None, tp_stop=None, sl_trail=None):
        self.instrument = instrument
        self.flags = [None if a is None else [bool(v) for v in a] for a in (entries, exits, short_entries, short_exits)]
        self.target = None if target is None else [float(v) for v in target]
        self.size, self.size_type = size, size_type
        self.sl, self.tp, self.trail = sl_stop, tp_stop, sl_trail
        self.i = 0

    @staticmethod
    def at(values, i):
        if values is None:
            return math.nan
        return float(values) if isinstance(values, (int, float)) else float(values[i])

    def init(self, ctx):
        ctx.instrument = self.instrument
        ctx.str_name = "from_signals"
        ctx.frequency = "1D"
        ctx.parameters = {}

    def on_new_bar(self, ctx, bar):
        i = self.i
        self.i += 1
        broker = ctx.broker
        position = broker.position
        side = (position > 0) - (position < 0)
        if self.target is not None:
            goal = self.target[i]
            if math.isnan(goal) or goal == position:
                return
            want, quantity = (goal > 0) - (goal < 0), abs(goal)
        else:
            le, lx, se, sx = (flags is not None and flags[i] for flags in self.flags)
            if le and lx:
                le = lx = False
            if se and sx:
                se = sx = False
            if le and se:
                le = se = False
            if side > 0:
                want = -1 if se else 0 if lx else 1
            elif side < 0:
                want = 1 if le else 0 if sx else -1
            else:
                want = 1 if le else -1 if se else 0
            if want == side:
                return
            quantity = 0
            if want:
                size = self.at(self.size, i)
                close = bar.ask_close if want > 0 else bar.bid_close
                if self.size_type == "units":
                    quantity = size
                elif self.size_type == "fraction":
                    quantity = broker.size_by_equity(size, close)
                elif self.size_type == "risk":
                    quantity = broker.size_by_risk(size, close * self.at(self.sl, i))
                else:
                    quantity = min(math.floor(size / (close * broker.lot)), 2147483647)
        if side:
            (trade,) = broker.open_trades
            broker.close(trade)
        if want and quantity >= 1:
            close = bar.ask_close if want > 0 else bar.bid_close
            sl, tp, trail = self.at(self.sl, i), self.at(self.tp, i), self.at(self.trail, i)
            stop = 0.0 if math.isnan(sl) else close * (1 - sl) if want > 0 else close * (1 + sl)
            target = 0.0 if math.isnan(tp) else close * (1 + tp) if want > 0 else close * (1 - tp)
            broker.submit(Trade(self.instrument, 0.0, stop, target, int(quantity),
                                Direction.BUY if want > 0 else Direction.SELL, entry_type=OrderType.Market,
                                trail=0.0 if math.isnan(trail) else close * trail))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


def sma_cross(bars, fast, slow, size=10_000):
    """from_signals' keywords of a reversing crossover of two SMAs of the bid closes (the
    indicator library's bulk form): long when the fast one crosses above, short below."""
    import numpy as np

    from indicator.indicators.averages import SMA

    if fast >= slow:
        raise ValueError(f"fast={fast} is not below slow={slow}")
    f, s = SMA.bulk(bars.bid_close, fast), SMA.bulk(bars.bid_close, slow)
    above, below = f > s, f < s
    return {"entries": above & ~np.r_[False, above[:-1]], "short_entries": below & ~np.r_[False, below[:-1]],
            "size": size}
