"""The trailing stop and one-cancels-other against backtrader (its StopTrail order and
`oco=`), trade by trade on the same bars: a long entered at the next open whenever flat
with a trailing stop; and a pair of stop entries around the last bar, one cancelling
the other, each trade closed at the open three bars after its fill. Bid = ask (the peer
has one price), no commission, prices on a grid of 1/64 (every figure exact on both
sides). Each difference is named by the rule that makes it. Run by `make test` only
(skipped without backtrader, under the sanitizers, valgrind and the emulator)."""

import numpy as np
import pytest

pytestmark = pytest.mark.suites("plain", reason="a peer's trades: backtrader's Python")
bt = pytest.importorskip("backtrader")
pd = pytest.importorskip("pandas")

from runner import sessions  # noqa: E402
from runner.data import Bars  # noqa: E402
from runner.engine import Engine  # noqa: E402
from trade.trade import Direction, OrderType, Trade  # noqa: E402

START = 1704067200.0
HOUR = 3600.0
GRID = 1 / 64
N = 600
TRAIL = 32 * GRID   # 0.5
GAP = 8 * GRID      # the stop entries' distance beyond the last bar's high and low
HOLD = 3            # the OCO trades close at the open three bars after the fill


def walk():
    rng = np.random.default_rng(31)
    close = 100 + np.cumsum(rng.integers(-12, 13, N)) * GRID
    open_ = np.concatenate([[100.0], close[:-1]]) + rng.integers(-3, 4, N) * GRID
    high = np.maximum(open_, close) + rng.integers(0, 10, N) * GRID
    low = np.minimum(open_, close) - rng.integers(0, 10, N) * GRID
    return open_, high, low, close


def our_bars():
    open_, high, low, close = walk()
    start = START + HOUR * np.arange(N)
    columns = {"start": start, "end": start + HOUR, "volume": np.ones(N)}
    for side in ("bid", "ask"):
        for name, v in (("open", open_), ("high", high), ("low", low), ("close", close)):
            columns[f"{side}_{name}"] = v
    return Bars(columns, np.arange(2, N + 2), source="walk", spread=0.0, bar_seconds=HOUR)


class OurTrail:
    """Flat: a Market buy with its stop at the last close less the trail, trailing."""

    __name__ = "our_trail"

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "X", "trail", {}

    def on_new_bar(self, ctx, bar):
        broker = ctx.broker
        if not broker.open_trades and not broker.orders:
            broker.submit(Trade("X", 0.0, bar.bid_close - TRAIL, 0.0, 4, Direction.BUY, trail=TRAIL))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


class OurOco:
    """Flat with no orders: a buy Stop above the bar's high and a sell Stop below its
    low, one cancelling the other; a trade closes from on_new_bar HOLD bars after its fill."""

    __name__ = "our_oco"

    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "X", "oco", {}
        self.index, self.filled = 0, {}

    def on_new_bar(self, ctx, bar):
        i, self.index = self.index, self.index + 1
        broker = ctx.broker
        for t in broker.open_trades:
            self.filled.setdefault(t.id, i)
            if i - self.filled[t.id] == HOLD:
                broker.close(t)
        if not broker.open_trades and not broker.orders:
            up = broker.submit(Trade("X", bar.bid_high + GAP, 0.0, 0.0, 4, Direction.BUY, entry_type=OrderType.Stop))
            down = broker.submit(Trade("X", bar.bid_low - GAP, 0.0, 0.0, 4, Direction.SELL,
                                       entry_type=OrderType.Stop))
            broker.oco(up, down)

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None


def ours(strategy, events=None):
    """(direction, fill bar, fill price, exit bar, exit price, exit reason) of each closed
    trade; the run's events appended to `events`."""
    engine = Engine(strategy, session=sessions.UTC_DAYS, initial_cash=1e6, commission_rate=0.0)
    engine.feed(our_bars())
    result = engine.finish()
    if events is not None:
        events.extend(engine.take_events())
    f = result.orders
    return [(1 if d == "BUY" else -1, int(fi), float(fp), int(ei), float(ep), r)
            for d, s, fi, fp, ei, ep, r in zip(f["direction"], f["status"], f["fill_index"], f["fill_price"],
                                               f["exit_index"], f["exit_price"], f["exit_reason"], strict=True)
            if s == "closed"]


class Recorder(bt.Strategy):
    def __init__(self):
        self.fills = []  # (bar, signed size, price)

    def notify_order(self, order):
        if order.status == order.Completed:
            self.fills.append((len(self) - 1, order.executed.size, order.executed.price))


class PeerTrail(Recorder):
    def next(self):
        if not self.position and not [o for o in self.broker.orders if o.alive()]:
            self.buy(size=4)
            self.sell(size=4, exectype=bt.Order.StopTrail, trailamount=TRAIL)


class PeerOco(Recorder):
    def __init__(self):
        super().__init__()
        self.entered = None

    def notify_order(self, order):
        super().notify_order(order)
        if order.status == order.Completed and self.entered is None and self.position:
            self.entered = len(self) - 1

    def next(self):
        i = len(self) - 1
        if self.position and self.entered is not None and i - self.entered == HOLD:
            self.close()
            self.entered = None
        if not self.position and self.entered is None and not [o for o in self.broker.orders if o.alive()]:
            up = self.buy(size=4, exectype=bt.Order.Stop, price=self.data.high[0] + GAP)
            self.sell(size=4, exectype=bt.Order.Stop, price=self.data.low[0] - GAP, oco=up)


def peers(strategy):
    open_, high, low, close = walk()
    frame = pd.DataFrame({"open": open_, "high": high, "low": low, "close": close, "volume": 1.0},
                         index=pd.to_datetime(START + HOUR * np.arange(N), unit="s"))
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.PandasData(dataname=frame))
    cerebro.addstrategy(strategy)
    cerebro.broker.setcash(1e6)
    (done,) = cerebro.run()
    trades, position, entry = [], 0, None
    for bar, size, price in done.fills:
        if position == 0:
            entry, position = (1 if size > 0 else -1, bar, price), size
        else:
            position += size
            assert position == 0, done.fills
            trades.append(entry + (bar, price))
    return trades, position


def compare(our, peer):
    """The trades both have, and ours the peer lacks (with our exit reason)."""
    theirs = set(peer)
    same = [t for t in our if t[:5] in theirs]
    only_ours = [t for t in our if t[:5] not in theirs]
    return same, only_ours, [t for t in peer if t not in {o[:5] for o in our}]


def test_trailing_stops_are_backtraders_trade_by_trade():
    our = ours(OurTrail())
    peer, still_open = peers(PeerTrail)
    same, only_ours, only_peer = compare(our, peer)
    # The peer keeps its last position open at the end of the data; ours closes it at
    # the last close ("end of data"): the one difference.
    assert only_peer == []
    assert [t[5] for t in only_ours] in ([], ["end of data"])
    assert (still_open != 0) == bool(only_ours)
    assert len(same) == len(peer) >= 20
    assert all(t[5] == "stop" for t in same)


def test_one_cancels_other_is_backtraders_trade_by_trade():
    events = []
    our = ours(OurOco(), events)
    peer, still_open = peers(PeerOco)
    same, only_ours, only_peer = compare(our, peer)
    assert only_peer == []
    assert [t[5] for t in only_ours] in ([], ["end of data"])
    assert (still_open != 0) == bool(only_ours)
    assert len(same) == len(peer) >= 20
    assert {t[0] for t in same} == {1, -1}
    # Bars where both stops reached their level: the one placed first (the buy) filled,
    # on both sides; the walk has one.
    _, high, low, _ = walk()
    entries = {}
    for e in events:
        if e["kind"] == "order":
            entries[e["id"]] = (e["direction"], e["entry"])
    both = []
    for e in events:
        if e["kind"] == "cancel" and e["reason"].startswith("oco"):
            bar = int((e["time"] - START) / HOUR)
            direction, level = entries[e["id"]]
            if (high[bar] >= level) if direction == "BUY" else (low[bar] <= level):
                both.append(bar)
    assert both and all(any(t[1] == bar and t[0] == 1 for t in same) for bar in both)
