"""Hostile strategies against the compiled engine: each runs in a child interpreter, so
a crash is a failed row. No crash, a clear error, nothing reported as success."""

import pytest

from conftest import run_python

PRELUDE = '''
import gc, pickle, sys
import numpy as np
from runner import sessions
from runner.data import Bars
from runner.engine import Engine, RunError, run
from trade.trade import Direction, OrderType, State, Trade

def make_bars(n):
    start = 1704067200.0 + 3600.0 * np.arange(n)
    bid = 8.0 + 0.25 * np.sin(np.arange(n))
    cols = {"start": start, "end": start + 3600.0, "volume": np.ones(n)}
    for side, add in (("bid", 0.0), ("ask", 0.125)):
        cols[side + "_open"] = bid + add
        cols[side + "_high"] = bid + add + 0.5
        cols[side + "_low"] = bid + add - 0.5
        cols[side + "_close"] = bid + add + 0.125
    return Bars(cols, np.arange(n), source="hostile", spread=0.125, bar_seconds=3600.0)

class Base:
    __name__ = "hostile"
    def init(self, ctx):
        ctx.instrument, ctx.str_name, ctx.parameters = "EURUSD", "hostile", {}
    def on_new_bar(self, ctx, bar):
        pass
    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        return None

def market(direction=Direction.BUY, quantity=4):
    return Trade("EURUSD", 0.0, 0.0, 0.0, quantity, direction, entry_type=OrderType.Market)

def outcome(fn):
    try:
        result = fn()
    except RunError as exc:
        print("RunError:", exc, "| cause:", type(exc.__cause__).__name__)
    except Exception as exc:
        print(type(exc).__name__ + ":", exc)
    else:
        print("ok", result)
'''

CASES = [
    ("keeps every Bar: each one kept as it was made", '''
class Keeper(Base):
    kept = []
    def on_new_bar(self, ctx, bar):
        self.kept.append(bar)
s = Keeper()
bars = make_bars(500)
run(bars, s, session=sessions.UTC_DAYS)
print(len(s.kept), len({id(b) for b in s.kept}),
      all(b.start == bars.start[i] and b.bid_close == bars.bid_close[i] for i, b in enumerate(s.kept)))
''', "500 500 True"),
    ("keeps some Bars and drops the others: a kept one never changes", '''
class Sometimes(Base):
    kept = []
    def on_new_bar(self, ctx, bar):
        if int(bar.start) % 7200 == 0:
            self.kept.append(bar)
s = Sometimes()
bars = make_bars(400)
run(bars, s, session=sessions.UTC_DAYS)
print(len(s.kept), all(b.start == bars.start[2 * i] for i, b in enumerate(s.kept)))
''', "200 True"),
    ("mutates its Trade after submitting it: the order stays as submitted", '''
class Mutator(Base):
    def on_new_bar(self, ctx, bar):
        if ctx.broker.position == 0 and not ctx.broker.orders:
            t = ctx.broker.submit(market())
            t.quantity, t.entryPrice, t.stopLossPrice = 0, float("nan"), 99.0
            t.state, t.direction, t.entry_type = State.EXITED, Direction.SELL, OrderType.Limit
            t.entry_datetime = "not a time"
class Plain(Base):
    def on_new_bar(self, ctx, bar):
        if ctx.broker.position == 0 and not ctx.broker.orders:
            ctx.broker.submit(market())
bars = make_bars(300)
a = run(bars, Mutator(), session=sessions.UTC_DAYS)
b = run(bars, Plain(), session=sessions.UTC_DAYS)
cols = ["fill_price", "exit_price", "quantity", "direction", "entry_type", "status"]
print(a.orders[cols].equals(b.orders[cols]), (a.equity == b.equity).all(), a.trades[0].entry_datetime != "not a time")
''', "True True True"),
    ("submits, cancels and closes while walking the broker's lists", '''
class Walker(Base):
    def on_new_bar(self, ctx, bar):
        broker = ctx.broker
        for t in broker.orders:
            broker.cancel(t)
            broker.submit(market(Direction.SELL))
        for t in broker.open_trades:
            broker.close(t)
            broker.submit(market())
        if not broker.orders:
            broker.submit(market())
        list(broker.closed_trades)
r = run(make_bars(300), Walker(), session=sessions.UTC_DAYS)
print(len(r.orders) > 100, set(r.orders.status) <= {"closed", "cancelled", "expired"})
''', "True True"),
    ("an object whose destructor submits, released when the broker fills in a Trade", '''
class Bomb:
    def __init__(self, broker):
        self.broker = broker
    def __del__(self):
        self.broker.submit(market())
        try:
            self.broker._feed((), None)
        except Exception as exc:
            print("feed inside:", type(exc).__name__)
class Armed(Base):
    def on_new_bar(self, ctx, bar):
        if not ctx.broker.orders and ctx.broker.position == 0 and len(ctx.broker.closed_trades) < 2:
            t = ctx.broker.submit(market())
            t.entry_datetime = Bomb(ctx.broker)
r = run(make_bars(60), Armed(), session=sessions.UTC_DAYS)
print(len(r.orders), r.orders.fill_index.tolist(), set(r.orders.status))
''', "feed inside: RuntimeError\n2 [1, 2] {'closed'}"),
    ("raises from on_new_bar: RunError naming the call and the bar, its cause kept", '''
class Raiser(Base):
    def on_new_bar(self, ctx, bar):
        if bar.start >= 1704067200.0 + 5 * 3600:
            raise ZeroDivisionError("boom")
engine = Engine(Raiser(), session=sessions.UTC_DAYS)
outcome(lambda: engine.feed(make_bars(20)))
outcome(lambda: engine.finish())
''', "RunError: strategy on_new_bar failed at 2024-01-01 05:00 UTC: ZeroDivisionError: boom | cause: ZeroDivisionError\n"
     "RunError: strategy on_new_bar failed at 2024-01-01 05:00 UTC: ZeroDivisionError: boom | cause: NoneType"),
    ("raises from the periodic call", '''
class Raiser(Base):
    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        raise KeyError("k")
outcome(lambda: run(make_bars(60), Raiser(), session=sessions.UTC_DAYS))
''', "RunError: strategy on_new_bar_periodically failed at 2024-01-02 00:00 UTC: KeyError: 'k' | cause: KeyError"),
    ("an exception whose str raises", '''
class Bad(Exception):
    def __str__(self):
        raise ValueError("no str")
class Raiser(Base):
    def on_new_bar(self, ctx, bar):
        raise Bad()
outcome(lambda: run(make_bars(10), Raiser(), session=sessions.UTC_DAYS))
''', "ValueError: no str"),
    ("feeds, finishes, rebinds or stores the engine from inside a call", '''
class Reentrant(Base):
    def __init__(self, what):
        self.what = what
    def on_new_bar(self, ctx, bar):
        b = ctx.broker
        {"feed": lambda: b._feed(tuple(np.zeros(1) for _ in range(11)), np.zeros(1, np.int64)),
         "finish": lambda: b._finish(), "pickle": lambda: pickle.dumps(b),
         "bind": lambda: b._bind(ctx, None, None, "EURUSD", None, None, None, None)}[self.what]()
for what in ("feed", "finish", "pickle", "bind"):
    outcome(lambda: run(make_bars(5), Reentrant(what), session=sessions.UTC_DAYS))
''', "RunError: strategy on_new_bar failed at 2024-01-01 00:00 UTC: RuntimeError: _feed: the engine is running a bar"
     " | cause: RuntimeError\n"
     "RunError: strategy on_new_bar failed at 2024-01-01 00:00 UTC: RuntimeError: _finish: the engine is running a bar"
     " | cause: RuntimeError\n"
     "RunError: strategy on_new_bar failed at 2024-01-01 00:00 UTC: RuntimeError: a broker cannot be stored while the "
     "engine runs a bar | cause: RuntimeError\n"
     "RunError: strategy on_new_bar failed at 2024-01-01 00:00 UTC: RuntimeError: _bind: the engine is running a bar"
     " | cause: RuntimeError"),
    ("a broker state that is not one", '''
from runner._engine import Broker
for state in [(), "x"]:
    outcome(lambda: Broker().__setstate__(state))
good = Engine(Base(), session=sessions.UTC_DAYS)
good.broker.submit(market())
good.feed(make_bars(3))
cls, args, state = good.broker.__reduce__()
bad = list(state)
bad[21] = [("not a trade",) + (0,) * 26]
outcome(lambda: Broker().__setstate__(tuple(bad)))
bad = list(state)
bad[22] = [5]
outcome(lambda: Broker().__setstate__(tuple(bad)))
for equity in (b"short", bytes(8 * 4)):  # not whole values; more values than the 3 bars
    bad = list(state)
    bad[20] = equity
    outcome(lambda: Broker().__setstate__(tuple(bad)))
''', "TypeError: function takes exactly 27 arguments (0 given)\nTypeError: __setstate__: not a Broker state\n"
     "TypeError: argument 1 must be trade.trade.Trade, not str\nValueError: Broker state: an order index is out of range\n"
     "ValueError: __setstate__: the equity does not fit the bars (whole float64 values, at most one a bar)\n"
     "ValueError: __setstate__: the equity does not fit the bars (whole float64 values, at most one a bar)"),
    ("drops the context and the broker in a cycle: collected", '''
import weakref
class Holder(Base):
    def init(self, ctx):
        super().init(ctx)
        self.ctx = ctx
holder = Holder()
engine = Engine(holder, session=sessions.UTC_DAYS)
engine.feed(make_bars(10))
ref = weakref.ref(holder)
del engine, holder
gc.collect()
print(ref() is None)
''', "True"),
]


@pytest.mark.parametrize("case, code, expected", CASES, ids=[c[0] for c in CASES])
def test_hostile_strategy(case, code, expected):
    proc = run_python(PRELUDE + code, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected, proc.stdout + proc.stderr
