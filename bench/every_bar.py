"""A strategy that trades on every bar: a Market order, closed at the next bar's open,
long after a rising bar and short after a falling one (make bench-paper's growth row;
the paper runner's tests)."""

from trade.trade import Direction, OrderType, Trade

from runner import Parameter


def init(ctx):
    ctx.instrument = "EURUSD"
    ctx.str_name = "every bar"
    ctx.parameters = {"quantity": Parameter(10_000_000, 1, 1000)}


def on_new_bar(ctx, bar):
    broker = ctx.broker
    for trade in broker.open_trades:
        broker.close(trade)
    if not broker.orders and not broker.open_trades:
        side = Direction.BUY if bar.bid_close >= bar.bid_open else Direction.SELL
        quantity = ctx.parameters_instance["quantity"]
        broker.submit(Trade(ctx.instrument, 0.0, 0.0, 0.0, quantity, side, entry_type=OrderType.Market))


def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    return None
