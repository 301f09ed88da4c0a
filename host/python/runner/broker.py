"""The simulated broker of the backtest: buy-stop entries, stop-loss and target exits.

Rules, applied bar by bar:

- An order is placed at the start of a period (before that period's first bar is
  matched) and is good for that period only. With a position open, a new order is
  not placed: it is recorded as skipped. So there is at most one pending order and
  at most one open position, never both.
- A pending buy-stop fills on the first bar whose ask high reaches the entry price:
  at the entry price, or at the bar's ask open when the bar opens at or above it
  (a gap). An order still pending when its period ends expires unfilled.
- An open position exits on the bid: at the stop-loss when the bid low reaches it,
  else at the profit target when the bid high reaches it. When one bar reaches
  both, the stop-loss wins (the conservative reading of a bar whose path inside is
  unknown). When the position was already open at the bar's open and the bid opens
  beyond a level (at or below the stop, at or above the target), the exit is at the
  bid open.
- The fill bar counts: a position can exit on the bar that filled it, by the same
  rules. The whole of a gap-fill bar lies after the fill, so its bid open counts as
  above; after a fill inside a bar the exit is at the level itself.
- Commission is rate x price x quantity on each leg, the rate being the run
  context's. Price result = exit - fill; money = price result x quantity.
- A position still open when the data ends is closed at the last bar's bid close;
  an order still pending then expires.
"""

from dataclasses import dataclass, field
from datetime import UTC, datetime

from trade.trade import Direction, OrderType, State

__all__ = ["Order", "SimulatedBroker", "BrokerError"]


class BrokerError(Exception):
    """An order the simulated broker cannot take."""


@dataclass
class Order:
    """One order as the broker saw it; `trade` is the strategy's Trade, kept up to date."""

    trade: object
    submitted: float                 # seconds since the epoch
    status: str = "pending"          # pending, open, closed, expired, skipped
    fill_time: float | None = None   # start of the bar that filled it
    fill_price: float | None = None
    exit_time: float | None = None   # start of the bar that closed it
    exit_price: float | None = None
    exit_reason: str | None = None   # stop, target, end of data
    expired_at: float | None = None  # end of its period
    commission: float = 0.0          # money, both legs so far
    gross_price: float = 0.0         # exit - fill
    net_money: float = 0.0           # gross_price x quantity - commission
    quantity: int = field(init=False)

    def __post_init__(self):
        self.quantity = self.trade.quantity

    @property
    def entry(self):
        return self.trade.entryPrice

    @property
    def stop(self):
        return self.trade.stopLossPrice

    @property
    def target(self):
        return self.trade.profitTargetPrice

    @property
    def gross_money(self):
        return self.gross_price * self.quantity

    @property
    def net_price(self):
        """Result per unit after commission."""
        return self.net_money / self.quantity if self.quantity else 0.0


def _as_datetime(seconds):
    return datetime.fromtimestamp(seconds, UTC)


class SimulatedBroker:
    """Matches the strategy's orders against the bars; keeps cash and every order."""

    def __init__(self, initial_cash, commission_rate=0.0):
        self.initial_cash = float(initial_cash)
        self.commission_rate = float(commission_rate)
        self.cash = self.initial_cash      # initial cash + realised results - commissions paid
        self.orders = []
        self.pending = None
        self.position = None

    # -------------------------------------------------------------- orders

    def place(self, trade, at):
        """Takes `trade` at time `at`, the start of its period; returns its Order."""
        if trade.direction != Direction.BUY or trade.entry_type != OrderType.Stop:
            raise BrokerError(f"the simulated broker takes buy-stop orders only, got {trade!r}")
        if trade.quantity <= 0:
            raise BrokerError(f"order quantity must be positive, got {trade.quantity}")
        order = Order(trade, at)
        trade.submit_datetime = _as_datetime(at)
        trade.commission_rate = self.commission_rate
        self.orders.append(order)
        if self.position is not None or self.pending is not None:
            order.status = "skipped"
            trade.state = State.CANCELLED
        else:
            self.pending = order
        return order

    def end_period(self, at):
        """The period ends at `at`: a pending order expires."""
        if self.pending is not None:
            order, self.pending = self.pending, None
            order.status = "expired"
            order.expired_at = at
            order.trade.state = State.CANCELLED

    # -------------------------------------------------------------- matching

    def on_bar(self, bar):
        """Matches one bar: a pending fill first, then the open position's exits."""
        open_at_open = self.position is not None
        if self.pending is not None and bar.ask_high >= self.pending.entry:
            order, self.pending = self.pending, None
            gap = bar.ask_open >= order.entry
            self._fill(order, bar.ask_open if gap else order.entry, bar.start)
            open_at_open = gap
        if self.position is not None:
            self._check_exit(self.position, bar, open_at_open)

    def _fill(self, order, price, at):
        order.status = "open"
        order.fill_time = at
        order.fill_price = price
        order.commission = self.commission_rate * price * order.quantity
        self.cash -= order.commission
        t = order.trade
        t.entry_datetime = _as_datetime(at)
        t.commission = order.commission
        t.state = State.ENTRIED
        self.position = order

    def _check_exit(self, order, bar, open_at_open):
        if bar.bid_low <= order.stop:
            price = bar.bid_open if open_at_open and bar.bid_open <= order.stop else order.stop
            self._exit(order, price, bar.start, "stop", OrderType.Stop)
        elif bar.bid_high >= order.target:
            price = bar.bid_open if open_at_open and bar.bid_open >= order.target else order.target
            self._exit(order, price, bar.start, "target", OrderType.Limit)

    def _exit(self, order, price, at, reason, exit_type):
        exit_commission = self.commission_rate * price * order.quantity
        order.status = "closed"
        order.exit_time = at
        order.exit_price = price
        order.exit_reason = reason
        order.gross_price = price - order.fill_price
        order.commission += exit_commission
        order.net_money = order.gross_money - order.commission
        self.cash += order.gross_money - exit_commission
        t = order.trade
        t.exit_datetime = _as_datetime(at)
        t.exit_price = price
        t.exit_type = exit_type
        t.commission = order.commission
        t.profit = order.net_money
        t.state = State.EXITED
        self.position = None

    def finish(self, last_bar):
        """The data ends: a pending order expires, an open position closes at the bid close."""
        self.end_period(last_bar.end)
        if self.position is not None:
            self._exit(self.position, last_bar.bid_close, last_bar.start, "end of data", OrderType.Market)

    # -------------------------------------------------------------- valuation

    def equity(self, bar):
        """Cash plus the open position valued at `bar`'s bid close."""
        if self.position is None:
            return self.cash
        return self.cash + (bar.bid_close - self.position.fill_price) * self.position.quantity
