"""The reference host: trade.trade, quotation.bar and runner.Parameter."""

import ctypes

import pytest

from conftest import int32_overflow_message
from quotation.bar import Bar
from runner import Parameter
from trade.trade import Direction, OrderType, State, TimeInForce, Trade

BAR_FIELDS = ("end", "start", "ask_open", "ask_close", "ask_low", "ask_high",
              "bid_open", "bid_close", "bid_low", "bid_high", "volume")


def test_enum_members():
    assert {m.name: m.value for m in Direction} == {"BUY": 1, "SELL": -1}
    assert {m.name: m.value for m in OrderType} == {"Limit": 0, "Market": 1, "Stop": 2, "INVALID": -1, "StopLimit": 3}
    assert {m.name: m.value for m in TimeInForce} == {"GTC": 1, "PERIOD": 2, "IOC": 3, "UNTIL": 4}
    assert {m.name: m.value for m in State} == {"INITIAL": 0, "ENTRIED": 1, "EXITED": 2, "CANCELLED": 3}
    assert Direction.__module__ == "trade.trade"


def test_trade_construction_and_defaults():
    t = Trade("EURUSD", 1.131, 1.126, 1.138, 1, Direction.BUY, entry_type=OrderType.Stop)
    assert (t.instrument, t.entryPrice, t.stopLossPrice, t.profitTargetPrice, t.quantity) == (
        "EURUSD", 1.131, 1.126, 1.138, 1)
    assert t.direction is Direction.BUY and t.entry_type is OrderType.Stop
    assert t.state is State.INITIAL and t.exit_type is OrderType.INVALID
    assert (t.exit_price, t.commission, t.profit) == (0.0, 0.0, 0.0)
    assert t.submit_datetime is None and t.entry_datetime is None and t.exit_datetime is None
    assert Trade("X", 1, 1, 1, 1, 1).entry_type is OrderType.Market
    assert Trade("X", 1, 1, 1, 1, 1).id != t.id
    assert "EURUSD" in repr(t) and "Direction.BUY" in repr(t) and "OrderType.Stop" in repr(t)


def test_trade_fields_are_writable():
    t = Trade("X", 1, 1, 1, 1, Direction.BUY)
    t.state = State.ENTRIED
    t.exit_price = 1.5
    t.entry_datetime = 123
    assert (t.state, t.exit_price, t.entry_datetime) == (State.ENTRIED, 1.5, 123)


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("X", 1, 1, 1, 1), {}, TypeError, "Trade() takes at least 6 positional arguments (5 given)"),
    (("X", "a", 1, 1, 1, 1), {}, TypeError, "must be real number, not str"),
    (("X", 1, 1, 1, 1, 5), {}, ValueError, "direction must be a member of Direction, got 5"),
    (("X", 1, 1, 1, 1, 1), {"entry_type": 9}, ValueError, "entry_type must be a member of OrderType, got 9"),
    (("X", 1, 1, 1, 2 ** 40, 1), {}, OverflowError, int32_overflow_message(2 ** 40)),
    (("X", 1, 1, 1, 1, 1), {"exit_type": 1}, TypeError, "Trade() got an unexpected keyword argument 'exit_type'"),
])
def test_trade_refuses_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Trade(*args, **kwargs)
    assert str(info.value) == message


def test_bar_fields_in_declared_order():
    values = {name: float(i) + 0.5 for i, name in enumerate(BAR_FIELDS)}
    by_kw = Bar(**values)
    by_pos = Bar(*values.values())
    for name, v in values.items():
        assert getattr(by_kw, name) == v == getattr(by_pos, name)
    # The doubles follow the object header in declared order.
    header = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)
    raw = (ctypes.c_double * 11).from_address(id(by_kw) + header)
    assert list(raw) == list(values.values())
    assert Bar.__basicsize__ == header + 11 * 8
    assert repr(Bar(bid_high=2.0)).startswith("Bar(end=0.0, start=0.0,")


def test_bar_refuses_bad_arguments():
    with pytest.raises(TypeError, match="must be real number, not str"):
        Bar(bid_low="1")
    with pytest.raises(TypeError, match="Bar\\(\\) got an unexpected keyword argument 'bid'"):
        Bar(bid=1.0)


def test_parameter():
    p = Parameter(2, 0, 0.131)
    assert (p.upper, p.lower, p.default) == (2, 0, 0.131)
    assert p.accepts(1.5) and not p.accepts(3)
    with pytest.raises(ValueError, match="outside"):
        Parameter(1, 0, 2)
    with pytest.raises(TypeError, match="must be a number"):
        Parameter("1", 0, 0)
