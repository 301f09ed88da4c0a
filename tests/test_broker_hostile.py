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

def fresh_trades(state):
    """A broker's state with new Trades in its orders: those of a live broker are its own."""
    return state[:21] + ([(market(),) + o[1:] for o in state[21]],) + state[22:]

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
state = fresh_trades(state)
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
''', "TypeError: function takes at least 27 arguments (0 given)\nTypeError: __setstate__: not a Broker state\n"
     "TypeError: argument 1 must be trade.trade.Trade, not str\nValueError: Broker state: an order index is out of range\n"
     "ValueError: __setstate__: the equity does not fit the bars (whole float64 values, at most one a bar)\n"
     "ValueError: __setstate__: the equity does not fit the bars (whole float64 values, at most one a bar)"),
    ("a broker state out of range: refused when read, naming the field", '''
from runner._engine import Broker
good = Engine(Base(), session=sessions.UTC_DAYS)
good.broker.submit(market())
good.feed(make_bars(3))   # the order filled at bar 1, open
cls, args, state = good.broker.__reduce__()
state = fresh_trades(state)
order = state[21][0]
def order_with(**fields):
    at = {"id": 1, "quantity": 2, "direction": 3, "type": 4, "status": 9, "reason": 10, "closing": 13,
          "fill_index": 16, "exit_index": 17}
    o = list(order)
    for name, value in fields.items():
        o[at[name]] = value
    return tuple(o)
def changed(**fields):
    s = list(state)
    for index, value in fields.items():
        s[int(index[1:])] = value
    return tuple(s)
cases = [
    changed(s25=state[25] + [(2, 0.0, -1, None)]),                    # an exit of no order
    changed(s25=state[25] + [(1, 0.0, -1, None)]),                    # a fill of no order
    changed(s25=state[25] + [(2, 0.0, 0, None)]),                     # an exit of an open order
    changed(s25=state[25] + [(99, 0.0, 0, None)]),                    # no such kind
    changed(s21=[order_with(status=2)], s23=[], s24=[0]),            # closed, reason 0
    changed(s21=[order_with(reason=1)]),                              # a reason, still open
    changed(s21=[order_with(status=9)]),
    changed(s21=[order_with(reason=9)]),
    changed(s21=[order_with(direction=0)]),
    changed(s21=[order_with(type=7)]),
    changed(s21=[order_with(quantity=0)]),
    changed(s21=[order_with(fill_index=3)]),                          # beyond the 3 bars
    changed(s21=[order_with(exit_index=2)]),                          # an exit bar, still open
    changed(s21=[order_with(status=0, fill_index=-1)], s23=[]),     # working, not in its list
    changed(s22=[0]),                                                 # an open order in the working list
    changed(s23=[0, 0]),
    changed(s21=[order, order_with(id=2)], s23=[0, 1], s27=3),      # one Trade, two orders
    changed(s21=[order_with(id=5)]),                                  # not below the next id
    changed(s3=-1.0), changed(s4=0.0), changed(s10=float("inf")), changed(s16=-1), changed(s27=0),
]
for bad in cases:
    outcome(lambda: Broker().__setstate__(bad))
restored = Broker()
restored.__setstate__(state)
print([e["kind"] for e in restored._take_events()], restored.position)
''', "ValueError: Broker state: event 2 (exit) names no order\n"
     "ValueError: Broker state: event 2 (fill) names no order\n"
     "ValueError: Broker state: event 2 (exit) names an order not closed\n"
     "ValueError: Broker state: event 2: its kind 99 is none\n"
     "ValueError: Broker state: order index 0 (id 1): a closed order with no exit reason\n"
     "ValueError: Broker state: order index 0 (id 1): an exit reason on an order that is not closed\n"
     "ValueError: Broker state: order index 0 (id 1): its status 9 is none\n"
     "ValueError: Broker state: order index 0 (id 1): its exit reason 9 is none\n"
     "ValueError: Broker state: order index 0 (id 1): its direction 0 is not 1 or -1\n"
     "ValueError: Broker state: order index 0 (id 1): its entry type 7 is not Market, Limit, Stop or StopLimit\n"
     "ValueError: Broker state: order index 0 (id 1): its quantity 0 is below 1\n"
     "ValueError: Broker state: order index 0 (id 1): its fill bar 3 does not fit its status and the 3 bars\n"
     "ValueError: Broker state: order index 0 (id 1): its exit bar 2 does not fit its status and its fill\n"
     "ValueError: Broker state: the working list misses 1 of the working orders\n"
     "ValueError: Broker state: the working list holds order index 0 (status open)\n"
     "ValueError: Broker state: the open list holds order index 0 (status open, twice)\n"
     "ValueError: Broker state: order index 1 (id 2): its Trade is the order at index 0 too\n"
     "ValueError: Broker state: order index 0 (id 5): its id is not above the one before and below the next id 2\n"
     "ValueError: Broker state: its commission rate is not a number of at least 0\n"
     "ValueError: Broker state: its leverage is not above 0\n"
     "ValueError: Broker state: its money is not finite\n"
     "ValueError: Broker state: its periodic calls are below 0\n"
     "ValueError: Broker state: its next order id is out of range\n"
     "['order', 'fill'] 4"),
    ("re-entrant placing: an instrument whose __eq__ submits the same Trade", '''
class Sly(str):
    def __eq__(self, other):
        if not self.armed:
            return str.__eq__(self, other)
        self.armed = False
        self.broker.submit(self.trade)  # placed here, so the outer submit finds it placed
        return str.__eq__(self, other)
    __hash__ = str.__hash__
class Reentrant(Base):
    def on_new_bar(self, ctx, bar):
        if len(ctx.broker.orders) + len(ctx.broker.open_trades) + len(ctx.broker.closed_trades) == 0:
            name = Sly("EURUSD")
            name.armed, name.broker = True, ctx.broker
            name.trade = Trade(name, 0.0, 0.0, 0.0, 4, Direction.BUY, entry_type=OrderType.Market)
            ctx.broker.submit(name.trade)
outcome(lambda: run(make_bars(4), Reentrant(), session=sessions.UTC_DAYS))
engine = Engine(Reentrant(), session=sessions.UTC_DAYS, refusals="record")
engine.feed(make_bars(4))
r = engine.finish()
refused = [e["reason"].split(", got")[0] for e in engine.take_events() if e["kind"] == "refuse"]
print(len(r.orders), r.orders.status.tolist(), refused)
''', "RunError: broker.submit at 2024-01-01 00:00 UTC refused: the Trade was submitted before (id 1), got "
     "Trade(id=1, instrument='EURUSD', direction=Direction.BUY, entry_type=OrderType.Market, entryPrice=0.0, "
     "stopLossPrice=0.0, profitTargetPrice=0.0, quantity=4, state=State.INITIAL) | cause: NoneType\n"
     "1 ['closed'] ['broker.submit at 2024-01-01 00:00 UTC refused: the Trade was submitted before (id 1)']"),
    ("a Trade of another run: refused, the first run's result untouched", '''
class Once(Base):
    def __init__(self, trade=None):
        self.trade, self.placed = trade, False
    def on_new_bar(self, ctx, bar):
        if not self.placed:
            self.placed = True
            self.trade = ctx.broker.submit(self.trade or market())
bars = make_bars(6)
first = run(bars, Once(), session=sessions.UTC_DAYS)
done = first.trades[0]
before = (done.exit_price, done.profit, first.orders.exit_price[0])
outcome(lambda: run(bars, Once(done), session=sessions.UTC_DAYS))
print(before == (done.exit_price, done.profit, first.orders.exit_price[0]), done.state == State.EXITED)
del first
gc.collect()   # its broker gone: the Trade is still no new order
outcome(lambda: run(bars, Once(done), session=sessions.UTC_DAYS))
working = Engine(Once(), session=sessions.UTC_DAYS)  # a working order of a run that goes on
pending = working.broker.submit(Trade("EURUSD", 1.0, 0.0, 0.0, 4, Direction.BUY, entry_type=OrderType.Limit))
outcome(lambda: run(bars, Once(pending), session=sessions.UTC_DAYS))
working.feed(bars)
print([t.id for t in working.broker.orders])
''', "RunError: broker.submit at 2024-01-01 00:00 UTC refused: the Trade is an order of another run, got "
     "Trade(id=1, instrument='EURUSD', direction=Direction.BUY, entry_type=OrderType.Market, entryPrice=0.0, "
     "stopLossPrice=0.0, profitTargetPrice=0.0, quantity=4, state=State.EXITED) | cause: NoneType\n"
     "True True\n"
     "RunError: broker.submit at 2024-01-01 00:00 UTC refused: the Trade was placed before (its state is EXITED): "
     "submit a new Trade, got Trade(id=1, instrument='EURUSD', direction=Direction.BUY, "
     "entry_type=OrderType.Market, entryPrice=0.0, stopLossPrice=0.0, profitTargetPrice=0.0, quantity=4, "
     "state=State.EXITED) | cause: NoneType\n"
     "RunError: broker.submit at 2024-01-01 00:00 UTC refused: the Trade is an order of another run, got Trade(id=1, "
     "instrument='EURUSD', direction=Direction.BUY, entry_type=OrderType.Limit, entryPrice=1.0, stopLossPrice=0.0, "
     "profitTargetPrice=0.0, quantity=4, state=State.INITIAL) | cause: NoneType\n"
     "[1]"),
    ("the driver's methods from inside a strategy call: refused", '''
class Driver(Base):
    def __init__(self, what):
        self.what = what
    def on_new_bar(self, ctx, bar):
        getattr(ctx.broker, self.what)()
for what in ("_take_equity", "_take_events", "_take_closed", "_columns", "_trades", "_equity"):
    outcome(lambda: run(make_bars(3), Driver(what), session=sessions.UTC_DAYS))
class Eq(str):
    def __eq__(self, other):
        self.broker._take_closed()
    __hash__ = str.__hash__
engine = Engine(Base(), session=sessions.UTC_DAYS)
name = Eq("EURUSD")
name.broker = engine.broker
outcome(lambda: engine.broker.submit(Trade(name, 0.0, 0.0, 0.0, 4, Direction.BUY, entry_type=OrderType.Market)))
''', "\n".join(f"RunError: strategy on_new_bar failed at 2024-01-01 00:00 UTC: RuntimeError: {what}: the engine "
               "is running a bar | cause: RuntimeError"
               for what in ("_take_equity", "_take_events", "_take_closed", "_columns", "_trades", "_equity"))
     + "\nRuntimeError: _take_closed: a broker call is under way"),
    ("a price that overflows the money: the run stops, nothing reported as success", '''
class Long(Base):
    def on_new_bar(self, ctx, bar):
        if not ctx.broker.orders and ctx.broker.position == 0:
            ctx.broker.submit(market())
bars = make_bars(4)
for name in ("bid_high", "bid_close", "ask_high", "ask_close"):
    getattr(bars, name)[2] = 1e308
outcome(lambda: run(bars, Long(), session=sessions.UTC_DAYS))
''', "RunError: the run stopped at 2024-01-01 02:00 UTC: the money is no longer a finite number (cash 9999.99899975587, "
     "equity inf): a price times a quantity overflows | cause: NoneType"),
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
