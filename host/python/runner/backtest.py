"""Backtest a strategy module on bars: ``python -m runner.backtest [DATA] [options]``.

The command line over the pipeline: runner.data loads and checks the bars (CSV,
Parquet), runner.sessions says which period each bar belongs to (``--session``; fx for
the bundled EUR/USD data and any currency pair, else utc), runner.engine runs the
strategy and the simulated broker, runner.report prints the report.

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
import warnings
from pathlib import Path

from runner.data import TIME_UNITS, InputError, bundled_data, load
from runner.engine import InstrumentWarning, RunError, parameter_values, run

__all__ = ["main", "run", "write_outputs", "RunError", "parameter_values", "parse_overrides"]

DEFAULT_STRATEGY = "strategies.steady_climb"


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
        description="Backtest a strategy on bars (CSV or Parquet) with a simulated broker; print a report.")
    p.add_argument("data", nargs="?", help="CSV or Parquet bar file (default: the bundled hourly EUR/USD bars)")
    p.add_argument("--spread", type=float, default=None,
                   help="ask - bid for a file of bid prices only (default 0.0001)")
    p.add_argument("--cash", type=float, default=10000.0, help="initial cash (default 10000)")
    p.add_argument("--commission", type=float, default=0.00003,
                   help="commission rate per leg, of price x quantity (default 0.00003)")
    p.add_argument("--session", default=None,
                   help="period rule: fx (17:00 New York rollover), utc (calendar days) or HH:MM/ZONE "
                        "(default: fx for the bundled data and currency pairs, else utc)")
    p.add_argument("--sep", default=None, help="CSV separator (default: found from the header line)")
    p.add_argument("--time-unit", choices=tuple(TIME_UNITS), default=None,
                   help="unit of epoch-number timestamps (default s)")
    p.add_argument("--start", default=None, help="first bar start to keep (date and time, UTC unless given)")
    p.add_argument("--end", default=None, help="keep bars starting before this (date and time)")
    p.add_argument("--instrument", default=None,
                   help="the instrument expected; a warning when the strategy trades another")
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
        from runner import sessions

        bars = load(args.data if args.data else bundled_data(), spread=args.spread, sep=args.sep,
                    time_unit=args.time_unit, start=args.start, end=args.end)
        session = sessions.parse(args.session) if args.session else sessions.default_for(bars)
        try:
            strategy = importlib.import_module(args.strategy)
        except ImportError as exc:
            raise InputError(f"cannot import strategy {args.strategy!r}: {exc}") from None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", InstrumentWarning)
            result = run(bars, strategy, session=session, initial_cash=args.cash, commission_rate=args.commission,
                         params=overrides, instrument=args.instrument)
        for warning in caught:
            if issubclass(warning.category, InstrumentWarning):
                print(f"backtest: warning: {warning.message}", file=sys.stderr)
            else:
                warnings.showwarning(warning.message, warning.category, warning.filename, warning.lineno)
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
    except ModuleNotFoundError as exc:
        if exc.name not in ("pandas", "pyarrow"):
            raise
        print(f"backtest: error: the backtest needs {exc.name}: pip install 'barcore-host[research]'",
              file=sys.stderr)
        return 1
    print(report.format_text(data))
    if args.json:
        print(f"report written to {args.json}")
    if args.chart:
        print(f"chart written to {args.chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
