"""Backtest a strategy module on CSV bars: ``python -m runner.backtest [DATA] [options]``.

The runner builds a run context, lets the strategy declare itself through
``init(ctx)``, fills ``parameters_instance`` from the declared defaults and the
``-p name=value`` overrides, then feeds every bar:

- The period is the day (frequency "1D"): a UTC calendar day of the bars' start
  times. Days without bars are simply absent; the period before a gap is the
  previous period.
- At the first bar of each new day, and only once a previous day exists: the
  previous day's pending order expires; that day's aggregate bar (first open,
  highest high, lowest low, last close, on both sides; summed volume) goes to
  ``on_new_bar_periodically(ctx, last_bar, ask_open, bid_open)`` with the new bar's
  opening ask and bid; the returned order goes to the simulated broker
  (runner.broker), and None places nothing.
- Then ``on_new_bar(ctx, bar)`` is called for every bar, and the broker matches the
  bar against the pending order and the open position.
- Alongside, on the daily bid bars: RSI(14) from each day's open and close, and
  PlainGradient(5) of the daily closes.

Without DATA the bundled hourly EUR/USD bid bars are used (runner/data/README.md).
Outputs (``--json``, ``--chart``) are written only after the whole run succeeded,
each to a temporary file beside its target and then renamed into place. Any problem
with the input, the strategy or the outputs is reported as one line on standard
error with exit status 1 (a malformed command line: argparse's usage and status 2).
"""

import argparse
import contextlib
import errno
import importlib
import math
import os
import sys
import tempfile
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path

from quotation.bar import Bar
from runner.bardata import BarFeed, InputError, bundled_data, format_time, load_bars
from runner.broker import BrokerError, SimulatedBroker
from runner.context import Context

__all__ = ["main", "run", "write_outputs", "BacktestResult", "DailyRow", "RunError", "parameter_values",
           "parse_overrides"]

DAY = 86400
RSI_PERIOD = 14
GRADIENT_LENGTH = 5
DEFAULT_STRATEGY = "strategies.steady_climb"


class RunError(Exception):
    """The run could not go on (a strategy call failed, an output could not be written)."""


@dataclass
class DailyRow:
    """One day of the run: its aggregate bar, the indicators after it, the equity at its end."""

    bar: Bar
    rsi: float | None
    gradient: float | None
    equity: float


@dataclass
class BacktestResult:
    feed: BarFeed
    context: Context
    broker: SimulatedBroker
    strategy_name: str
    days: list          # DailyRow, one per day with bars
    equity: list        # (bar start, equity at the bar's close), one per bar
    periodic_calls: int


# ------------------------------------------------------------------ parameters

def parse_overrides(items):
    """['k=0.2', ...] from the command line -> {'k': '0.2', ...}; the last one of a name wins."""
    out = {}
    for item in items or ():
        name, sep, value = item.partition("=")
        name, value = name.strip(), value.strip()
        if not sep or not name or not value:
            raise InputError(f"parameter override {item!r} is not of the form name=value")
        out[name] = value
    return out


def _convert(name, text, default):
    integral = isinstance(default, int) and not isinstance(default, bool)
    try:
        value = int(text) if integral else float(text)
    except ValueError:
        kind = "an integer" if integral else "a number"
        raise InputError(f"parameter {name}: {text!r} is not {kind}") from None
    if not integral and not math.isfinite(value):
        raise InputError(f"parameter {name}: {text!r} is not a finite number")
    return value


def parameter_values(declared, overrides):
    """Values in force: each declared Parameter's default, replaced by its override.

    An override takes the type of the declared default (int or float) and must lie
    within the declaration's bounds.
    """
    unknown = [name for name in overrides if name not in declared]
    if unknown:
        raise InputError(f"unknown parameter {unknown[0]!r}; the strategy declares {', '.join(declared)}")
    values = {}
    for name, param in declared.items():
        if name not in overrides:
            values[name] = param.default
            continue
        value = _convert(name, overrides[name], param.default)
        if not param.lower <= value <= param.upper:
            raise InputError(f"parameter {name}={overrides[name]} is out of bounds: "
                             f"it must lie between {param.lower} and {param.upper}")
        values[name] = value
    return values


# ------------------------------------------------------------------ the run

class _Period:
    """The aggregate bar of one period, grown bar by bar."""

    def __init__(self, bar):
        self.day = int(bar.start // DAY)
        self.first = bar
        self.last = bar
        self.ask_high, self.ask_low = bar.ask_high, bar.ask_low
        self.bid_high, self.bid_low = bar.bid_high, bar.bid_low
        self.volume = 0.0

    def add(self, bar):
        self.last = bar
        self.ask_high, self.ask_low = max(self.ask_high, bar.ask_high), min(self.ask_low, bar.ask_low)
        self.bid_high, self.bid_low = max(self.bid_high, bar.bid_high), min(self.bid_low, bar.bid_low)
        self.volume += bar.volume

    def bar(self):
        f, last = self.first, self.last
        return Bar(start=f.start, end=last.end,
                   ask_open=f.ask_open, ask_close=last.ask_close, ask_low=self.ask_low, ask_high=self.ask_high,
                   bid_open=f.bid_open, bid_close=last.bid_close, bid_low=self.bid_low, bid_high=self.bid_high,
                   volume=self.volume)


def _call(what, at, fn, *args):
    try:
        return fn(*args)
    except Exception as exc:
        when = f" at {format_time(at)} UTC" if at is not None else ""
        raise RunError(f"strategy {what} failed{when}: {type(exc).__name__}: {exc}") from exc


def _date(seconds):
    return datetime.fromtimestamp(seconds, UTC).date()


def run(feed, strategy, *, initial_cash=10000.0, commission_rate=0.0, instrument="EURUSD", overrides=None):
    """Runs `strategy` (a module with init, on_new_bar, on_new_bar_periodically) over `feed`."""
    from indicator.indicators.PlainGradient import PlainGradient
    from indicator.indicators.rsi import RSI

    bars = feed.bars
    broker = SimulatedBroker(initial_cash)
    ctx = Context(quotation=feed, instrument=instrument, initial_cash=initial_cash,
                  commission_rate=commission_rate, start_date=_date(bars[0].start),
                  end_date=_date(bars[-1].start), frequency="1D", broker=broker)
    # The context holds the money settings as the strategy sees them.
    broker.initial_cash = broker.cash = ctx.initial_cash
    broker.commission_rate = ctx.commission_rate
    _call("init", None, strategy.init, ctx)
    if ctx.frequency != "1D":
        raise RunError(f"the strategy asks for frequency {ctx.frequency!r}; this runner trades daily periods (1D) only")
    ctx.parameters_instance.update(parameter_values(ctx.parameters, overrides or {}))

    rsi, gradient = RSI(RSI_PERIOD), PlainGradient(GRADIENT_LENGTH)
    days, equity = [], []
    periodic_calls = 0
    period = None

    def close_period():
        day_bar = period.bar()
        days.append(DailyRow(day_bar, rsi.to_next(day_bar.bid_open, day_bar.bid_close),
                             gradient.to_next(day_bar.bid_close), equity[-1][1]))
        return day_bar

    for bar in bars:
        if period is None:
            period = _Period(bar)
        elif int(bar.start // DAY) != period.day:
            broker.end_period(period.last.end)
            last_bar = close_period()
            order = _call("on_new_bar_periodically", bar.start, strategy.on_new_bar_periodically,
                          ctx, last_bar, bar.ask_open, bar.bid_open)
            periodic_calls += 1
            if order is not None:
                try:
                    broker.place(order, bar.start)
                except (AttributeError, BrokerError) as exc:
                    raise RunError(f"order from on_new_bar_periodically at {format_time(bar.start)} UTC "
                                   f"refused: {exc}") from exc
            period = _Period(bar)
        _call("on_new_bar", bar.start, strategy.on_new_bar, ctx, bar)
        period.add(bar)
        broker.on_bar(bar)
        equity.append((bar.start, broker.equity(bar)))
    broker.finish(bars[-1])
    equity[-1] = (equity[-1][0], broker.cash)
    close_period()
    return BacktestResult(feed, ctx, broker, getattr(strategy, "__name__", str(strategy)), days, equity,
                          periodic_calls)


# ------------------------------------------------------------------ outputs

def write_outputs(outputs):
    """Writes each (path, write(binary file)) to a temporary file beside the target, then
    renames them all into place; on any failure no temporary file is left behind."""
    staged = []  # (temporary file, target)
    current = None
    try:
        for current, write in outputs:
            path = Path(current)
            if path.is_dir():  # found before anything is renamed
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
            path.parent.mkdir(parents=True, exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
            staged.append((tmp, current))
            with os.fdopen(fd, "wb") as handle:
                write(handle)
        for tmp, current in staged:
            os.replace(tmp, current)
    except BaseException as exc:
        for tmp, _ in staged:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
        if isinstance(exc, OSError):
            raise RunError(f"cannot write {current}: {exc.strerror or exc}") from None
        raise


# ------------------------------------------------------------------ command line

def _parser():
    p = argparse.ArgumentParser(
        prog="python -m runner.backtest",
        description="Backtest a strategy on CSV bars with a simulated broker; print a report.")
    p.add_argument("data", nargs="?", help="CSV bar file (default: the bundled hourly EUR/USD bars)")
    p.add_argument("--spread", type=float, default=None,
                   help="ask - bid for a file of bid prices only (default 0.0001)")
    p.add_argument("--cash", type=float, default=10000.0, help="initial cash (default 10000)")
    p.add_argument("--commission", type=float, default=0.00003,
                   help="commission rate per leg, of price x quantity (default 0.00003)")
    p.add_argument("--instrument", default="EURUSD", help="instrument passed to the context (default EURUSD)")
    p.add_argument("-p", "--param", action="append", metavar="NAME=VALUE", default=[],
                   help="override a strategy parameter, e.g. -p k=0.2 (repeatable)")
    p.add_argument("--strategy", default=DEFAULT_STRATEGY, help=f"strategy module (default {DEFAULT_STRATEGY})")
    p.add_argument("--json", metavar="PATH", help="also write the report as JSON")
    p.add_argument("--chart", metavar="PATH", help="also draw a PNG chart (needs matplotlib)")
    p.add_argument("--rows", type=int, default=10, help="orders and days shown at the end of the report (default 10)")
    return p


def main(argv=None):
    args = _parser().parse_args(argv)
    from runner import report

    try:
        if args.rows < 0:
            raise InputError("--rows must be at least 0")
        overrides = parse_overrides(args.param)
        for flag, value in (("--cash", args.cash), ("--commission", args.commission)):
            if not math.isfinite(value) or value < 0:
                raise InputError(f"{flag} must be a finite number of at least 0, got {value!r}")
        if args.chart:
            try:
                from runner import chart
            except ImportError as exc:
                raise InputError(f"--chart needs matplotlib ({exc}); install it with "
                                 "pip install 'barcore-host[plot]'") from None
        feed = load_bars(args.data if args.data else bundled_data(), args.spread)
        try:
            strategy = importlib.import_module(args.strategy)
        except ImportError as exc:
            raise InputError(f"cannot import strategy {args.strategy!r}: {exc}") from None
        result = run(feed, strategy, initial_cash=args.cash, commission_rate=args.commission,
                     instrument=args.instrument, overrides=overrides)
        data = report.build(result, rows=args.rows)
        outputs = []
        if args.json:
            outputs.append((args.json, lambda f: f.write(report.to_json(data).encode())))
        if args.chart:
            outputs.append((args.chart, lambda f: chart.draw(result, f)))
        write_outputs(outputs)
    except (InputError, RunError) as exc:
        print(f"backtest: error: {exc}", file=sys.stderr)
        return 1
    print(report.format_text(data))
    if args.json:
        print(f"report written to {args.json}")
    if args.chart:
        print(f"chart written to {args.chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
