"""The backtest as a library and as a command.

From Python::

    from runner.backtest import Backtest
    bt = Backtest("bars.csv", cash=10_000, commission=0.00003, spread=0.0001, session="fx")
    result = bt.run(k=0.2, quantity=100_000)
    result.stats["sharpe"], result.trades, result.equity

From the shell: ``python -m runner.backtest [DATA] [options]`` (``--help``), a thin
layer over the same calls: it prints the report (runner.report) and writes the JSON
and the chart (runner.chart) through runner.outputs. Any problem with the input,
the strategy or the outputs is one line on standard error and exit status 1, and
nothing is written; a malformed command line too (a flag's value that is not a number,
an unknown flag). The library's messages name its keywords (``time_unit=``); the
command names its flags instead (``--time-unit``).
"""

import argparse
import datetime
import functools
import html
import importlib
import math
import numbers
import os
import pathlib
import re
import sys
import types
import warnings

import numpy as np

from runner import data as data_layer
from runner import engine, outputs, report, sessions
from runner import stats as run_stats
from runner.data import InputError
from runner.engine import RunError
from runner.outputs import OutputError

__all__ = ["Backtest", "Result", "main", "broker_settings", "SETTINGS", "load_strategy", "declared_parameters", "declared_instrument",
           "parameter_help", "DEFAULT_STRATEGY", "InputError", "RunError", "OutputError", "CommandParser",
           "for_command", "HEADLINE", "MAX_CASH"]

DEFAULT_STRATEGY = "strategies.steady_climb"
HOOKS = ("init", "on_new_bar", "on_new_bar_periodically")
# Warnings about the run that the command prints as one line each.
_NOTICE = getattr(engine, "InstrumentWarning", UserWarning)
# The largest order quantity the reference host's Trade record holds (a signed 32-bit field).
MAX_QUANTITY = getattr(engine, "QUANTITY_LIMIT", 2**31 - 1)
# The largest cash taken: the money is kept in double precision, which holds every
# whole cent up to 2**53 cents (about 9.0e13).
MAX_CASH = 1e13

# What the parameters of the bundled strategy mean. Another strategy module can
# describe its own in a dict PARAMETER_HELP (name -> text).
_UNITS = {
    DEFAULT_STRATEGY: {
        "k": "a fraction of the previous period's bid range (high - low): the entry lies k x range above "
             "the new period's opening ask",
        "t": "an absolute price distance: the profit target lies t above the entry",
        "s": "an absolute price distance: the stop-loss lies s below the entry",
        "quantity": f"units of the instrument per order (100000 is one standard FX lot); "
                    f"this host takes 1 to {MAX_QUANTITY}",
    },
}


# ------------------------------------------------------------------ the strategy

# A strategy loaded from a file gets a module name of this prefix, the file's stem and a
# hash of its path: no real package is named so, and two files of one name do not meet.
_FILE_MODULE = engine.FILE_MODULE


def _import(strategy):
    """The module of a dotted name, or of a Python file (a path, or a str naming a .py
    file or with a folder separator)."""
    if _is_path(strategy):
        return _load_file(strategy)
    try:
        return importlib.import_module(strategy)
    except ImportError as exc:
        raise InputError(f"cannot import strategy {strategy!r}: {exc}") from exc
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # the module itself failed: a syntax error, an exception, SystemExit
        raise InputError(f"cannot import strategy {strategy!r}: {engine.described(exc)}") from exc


def _is_path(strategy):
    """A strategy given by a file path (not a module name): a path object, or a str that
    names a .py file or has a folder separator."""
    if isinstance(strategy, os.PathLike):
        return True
    return isinstance(strategy, str) and (strategy.endswith(".py") or "/" in strategy or os.sep in strategy)


def _load_file(path):
    """The module of the Python file at `path`, imported under a name of its own."""
    import hashlib

    shown = os.fspath(path)
    path = os.path.abspath(shown)
    if not os.path.exists(path):
        raise InputError(f"strategy file {shown}: no such file")
    if os.path.isdir(path):
        raise InputError(f"strategy file {shown}: is a folder, not a file")
    stem = "".join(c if c.isalnum() else "_" for c in os.path.splitext(os.path.basename(path))[0])
    name = f"{_FILE_MODULE}{stem}_{hashlib.sha1(path.encode()).hexdigest()[:12]}"
    try:
        module = engine.exec_file(name, path)
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # SystemExit at import too: the file failed, not the host
        raise InputError(f"cannot import strategy {shown}: {engine.described(exc)}") from exc
    if module is None:
        raise InputError(f"strategy file {shown}: cannot be imported (not a Python source file)")
    return module


strategy_label = engine.strategy_label


_CLASS = re.compile(r"(.+):([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)")


def load_strategy(strategy):
    """The strategy: `strategy` itself (a module, a class, or any object with the hooks),
    the module of that dotted name, or the module of that Python file (a path or a str
    naming a .py file, imported under a name of its own); ``module:Name`` or
    ``file.py:Name`` names a class of it (each run makes an instance of its own)."""
    match = _CLASS.fullmatch(strategy) if isinstance(strategy, str) and not os.path.exists(strategy) else None
    if match:
        name = strategy
        found = _import(match[1])
        for part in match[2].split("."):
            found = getattr(found, part, None)
        if not isinstance(found, type):
            raise InputError(f"strategy {name!r}: {match[1]} has no class {match[2]}")
        strategy = found
    elif isinstance(strategy, str) or _is_path(strategy):
        name = os.fspath(strategy)
        strategy = _import(strategy)
    else:
        name = strategy_label(strategy)
    missing = [hook for hook in HOOKS if not callable(getattr(strategy, hook, None))]
    if missing:
        kind = "class" if isinstance(strategy, type) else "module"
        raise InputError(f"strategy {name!r} has no {', '.join(missing)}: a strategy {kind} defines "
                         f"{', '.join(HOOKS)}")
    return strategy


def _declarations(strategy):
    """The scratch context `strategy`'s init has written its declarations into."""
    from runner.context import Context

    ctx = Context(None, "", 10000.0, 0.0, None, None, "1D", None)
    try:
        (strategy() if isinstance(strategy, type) else strategy).init(ctx)
    except KeyboardInterrupt:
        raise
    except BaseException as exc:
        raise InputError(f"strategy init failed: {engine.described(exc)}") from exc
    return ctx


def declared_parameters(strategy):
    """The Parameter declarations that `strategy`'s init makes (on a scratch context);
    InputError when it leaves ctx.parameters other than a dict of Parameters."""
    try:
        return dict(engine.declared_in(_declarations(strategy)))
    except RunError as exc:
        raise InputError(str(exc)) from None


def declared_instrument(strategy):
    """The instrument `strategy`'s init declares, or None when it declares none."""
    return _declarations(strategy).instrument or None


def parameter_help(strategy):
    """One line per declared parameter: name, default, bounds, unit."""
    declared = declared_parameters(strategy)
    name = getattr(strategy, "__name__", "")
    units = dict(_UNITS.get(name, {}))
    units.update(getattr(strategy, "PARAMETER_HELP", None) or {})
    rows = [("name", "default", "lower", "upper", "meaning")]
    rows += [(k, repr(p.default), repr(p.lower), repr(p.upper), units.get(k, "-")) for k, p in declared.items()]
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r[:4], widths)) + "  " + r[4] for r in rows)


# ------------------------------------------------------------------ the API

# The figures a Result shows first: its repr, its notebook table.
HEADLINE = ("net_money", "return_pct", "buy_and_hold_return_pct", "sharpe", "sortino", "max_drawdown_pct",
            "closed", "win_rate_pct", "profit_factor", "exposure_pct")


class Result:
    """One run: `stats` (a float pandas Series, runner.stats keys), `trades` (every order
    with its fill and exit; times as UTC timestamps), `equity` (the equity at each bar's
    close, indexed by the bar's start), `engine` (the EngineResult). The three pandas
    values are made when first read (pandas is imported then); the report, the JSON,
    the chart and the HTML page need none of them."""

    def __init__(self, engine, stats, risk_free=0.0):
        self.engine = engine
        self.risk_free = risk_free
        self._stats = dict(stats)

    @functools.cached_property
    def stats(self):
        import pandas as pd

        return pd.Series(self._stats, dtype=np.float64, name=self.engine.strategy)

    @functools.cached_property
    def trades(self):
        return _trades(self.engine.orders, getattr(self.engine, "lot", 1.0))

    @functools.cached_property
    def equity(self):
        import pandas as pd

        index = pd.DatetimeIndex(pd.to_datetime(self.engine.bars.start, unit="s", utc=True), name="time")
        return pd.Series(np.asarray(self.engine.equity), index=index, name="equity")

    def _figures(self):
        """The statistics as a dict of floats (what stats.to_dict() gives), from the Series
        once it is made, else without it."""
        if "stats" in self.__dict__:
            return self.stats.to_dict()
        return {key: float(value) for key, value in self._stats.items()}

    def settings(self):
        """The run's settings, name -> text: what, on which data, with which money."""
        e = self.engine
        bars = e.bars
        return {
            "strategy": e.strategy,
            "instrument": e.instrument,
            "parameters": ", ".join(f"{k}={v!r}" for k, v in e.params.items()),
            "bars": f"{len(bars)} from {data_layer.format_time(bars.start[0])} to "
                    f"{data_layer.format_time(bars.start[-1])} UTC",
            "session": e.session.rule,
            "cash": f"{e.initial_cash:,.2f}",
            "commission": repr(e.commission_rate),
            "spread": "from the data" if bars.spread is None else f"{bars.spread:g}",
            "risk_free": f"{self.risk_free:g}",
        }

    def _headline(self):
        """(key, text) of the headline figures: counts whole, ratios to 3 places, money
        and percentages to 2."""
        def text(key, value):
            if not math.isfinite(value):
                return "-" if math.isnan(value) else f"{value:g}"
            if key in run_stats.COUNTS:
                return f"{int(value)}"
            return f"{value:,.3f}" if key in ("sharpe", "sortino", "profit_factor") else f"{value:,.2f}"

        figures = self._figures()
        return [(key, text(key, figures[key])) for key in HEADLINE]

    def __repr__(self):
        s = self.settings()
        figures = ", ".join(f"{key}={value}" for key, value in self._headline())
        return (f"<Result {s['strategy']} on {s['instrument']} ({s['parameters']}); {s['bars']}, "
                f"session {s['session']}, cash {s['cash']}, commission {s['commission']}, "
                f"spread {s['spread']}, risk-free {s['risk_free']}: {figures}>")

    def _repr_html_(self):
        def rows(pairs):
            return "".join(f"<tr><th style='text-align:left'>{html.escape(str(k))}</th>"
                           f"<td style='text-align:right'>{html.escape(str(v))}</td></tr>" for k, v in pairs)

        figures = self._headline()
        return ("<table class='barcore-result'><thead><tr><th colspan='2' style='text-align:left'>Result</th>"
                f"</tr></thead><tbody>{rows(self.settings().items())}{rows(figures)}</tbody></table>")

    def report(self, rows=10, equity=True):
        """The report as a dictionary (runner.report; `equity=False` leaves out the curve)."""
        return report.build(self.engine, self._figures(), rows=rows, risk_free=self.risk_free, equity=equity)

    def _inputs(self):
        """What the run read (its data file, a strategy file): no output may replace it."""
        return [self.engine.bars.source, self.engine.strategy]

    def to_json(self, path=None, rows=10):
        """The JSON report; written to `path` (safely, runner.outputs) when given."""
        data = report.to_json_bytes(report.build(self.engine, self._figures(), rows=rows,
                                                 risk_free=self.risk_free, arrays=True))
        if path is not None:
            outputs.write(path, lambda f: f.write(data), inputs=self._inputs())
        return data.decode()

    def plot(self, path=None, *, format=None, log=None, indicators=True):
        """The chart (runner.chart). Without `path`: returns the matplotlib Figure (a
        notebook shows it). With a path: writes it there, the format following the
        extension (.png, .svg, .pdf) unless `format=` names one. With a binary file
        object: writes it there as `format=` (default png). `log`: the price axis
        logarithmic (True), linear (False) or as the price range calls for (None).
        `indicators=False` leaves out the host's RSI and gradient panels."""
        from runner import chart

        stats = self._figures()
        if path is None:
            chart.show_inline()
            return chart.draw(self.engine, None, stats=stats, log=log, indicators=indicators)
        if hasattr(path, "write"):
            fmt = chart.format_named(format or "png", "format=")
            chart.draw(self.engine, path, fmt=fmt, stats=stats, log=log, indicators=indicators)
            return None
        fmt = chart.format_named(format, "format=") if format else chart.format_for(path)
        outputs.write(path, lambda f: chart.draw(self.engine, f, fmt=fmt, stats=stats, log=log, indicators=indicators),
                      inputs=self._inputs())
        return None

    def to_html(self, path=None, *, log=None, indicators=True):
        """The interactive report (runner.htmlreport): one self-contained HTML file.
        Returns the page's text; written to `path` (safely) when given. `indicators`:
        as for plot."""
        from runner import htmlreport

        text = htmlreport.page(self.engine, self._figures(), log=log, indicators=indicators)
        if path is not None:
            outputs.write(path, lambda f: f.write(text.encode()), inputs=self._inputs())
        return text


_TIMES = ("submitted", "fill_time", "exit_time", "expired_at")


def _trades(orders, lot=1.0):
    import pandas as pd

    trades = orders.copy()
    trades["direction"], trades["entry_type"] = report.order_kinds(orders)
    for column in _TIMES:
        trades[column] = pd.to_datetime(trades[column], unit="s", utc=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        trades["return_pct"] = trades["net_money"] / (trades["fill_price"] * (trades["quantity"] * lot)) * 100.0
    trades["duration"] = trades["exit_time"] - trades["fill_time"]
    return trades


def _number(keyword, value, *, low=0.0, high=math.inf, optional=False):
    """`value` of `keyword` as a float: a real number (not a bool, not complex), finite,
    from `low` to `high`; InputError naming the keyword otherwise."""
    if value is None and optional:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise InputError(f"{keyword}= must be a number, got {type(value).__name__} {value!r}")
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    if not (math.isfinite(number) and low <= number <= high):
        bounds = (f" of at least {low:g}" if math.isfinite(low) else "") + (
            f" and at most {high:g}" if math.isfinite(high) else "")
        raise InputError(f"{keyword}= must be a finite number{bounds}, got {value!r}")
    return number


def _text(keyword, value, optional=True):
    if value is None and optional:
        return None
    if not isinstance(value, str):
        raise InputError(f"{keyword}= must be a str, got {type(value).__name__} {value!r}")
    return value


def _risk_free(value):
    _number("risk_free", value, low=-math.inf)
    try:
        return run_stats.check_risk_free(value, "risk_free=")
    except (TypeError, ValueError) as exc:
        raise InputError(str(exc)) from None


# The broker's settings a Backtest, the command and the paper runner take, with
# runner.engine's defaults.
SETTINGS = {"leverage": None, "periodic_while_open": False, "submit_while_open": True, "refusals": "raise",
            "instruments": None}


def broker_settings(**given):
    """The broker's settings (SETTINGS' keys), checked, for runner.engine.run: the
    leverage above 0 or None, the two flags bools, refusals "raise" or "record", the
    instruments a list of runner.Instrument or the path of a TOML file of them (read
    here); InputError naming the keyword otherwise."""
    from runner import Instrument, load_instruments

    out = dict(SETTINGS)
    out.update(given)
    if out["leverage"] is not None:
        out["leverage"] = _number("leverage", out["leverage"])
        if out["leverage"] <= 0:
            raise InputError(f"leverage= must be a finite number above 0 or None, got {given['leverage']!r}")
    for flag in ("periodic_while_open", "submit_while_open"):
        if not isinstance(out[flag], (bool, np.bool_)):
            raise InputError(f"{flag}= must be True or False, got {type(out[flag]).__name__} {out[flag]!r}")
        out[flag] = bool(out[flag])
    if out["refusals"] not in ("raise", "record"):
        raise InputError(f"refusals= must be 'raise' or 'record', got {out['refusals']!r}")
    instruments = out["instruments"]
    if isinstance(instruments, (str, os.PathLike)):
        try:
            instruments = load_instruments(instruments)
        except ValueError as exc:
            raise InputError(str(exc)) from None
    elif isinstance(instruments, Instrument):
        instruments = [instruments]
    elif instruments is not None:
        if not isinstance(instruments, (list, tuple)) or not all(isinstance(i, Instrument) for i in instruments):
            raise InputError(f"instruments= must be a list of runner.Instrument or a TOML file's path, "
                             f"got {type(instruments).__name__} {instruments!r}"[:300])
        instruments = list(instruments)
    out["instruments"] = instruments
    return out


class Backtest:
    """A strategy over one set of bars, run with any parameter values.

    `data`: a path (CSV or Parquet, maybe compressed; "-" is standard input), a pandas
    DataFrame (a datetime index or a timestamp column; Open/High/Low/Close in any case,
    or bid_/ask_ columns) or a runner.data.Bars; loaded once, here (anything else is a
    TypeError). `dayfirst`: dates such as 31/01/2024 are day first. `session`: "fx",
    "utc", "HH:MM/Area/City" or a runner.sessions Session (default: fx for FX pairs, as
    `instrument`, the file name or the data's ticker names them, and the bundled data).
    `instrument`: the data's instrument, checked against the strategy's (a warning when
    they differ).
    `risk_free`: the annual rate for Sharpe and Sortino, above -1 (-100 %) and at most 1.
    The broker's settings, as runner.engine.run takes them and with its defaults:
    `leverage`, `periodic_while_open`, `submit_while_open`, `refusals`, and
    `instruments` (a list of runner.Instrument, or the path of a TOML file of them).
    Every keyword is checked here for its type and range, its error naming it.
    """

    def __init__(self, data, *, cash=10_000, commission=engine.COMMISSION_RATE, spread=None, session=None,
                 strategy=DEFAULT_STRATEGY, sep=None, time_unit=None, start=None, end=None,
                 instrument=None, risk_free=0.0, dayfirst=None, leverage=None, periodic_while_open=False,
                 submit_while_open=True, refusals="raise", instruments=None):
        _number("cash", cash, high=MAX_CASH)
        _number("commission", commission)
        self.cash, self.commission = cash, commission  # kept as given; the engine keeps them in float64
        self.settings = broker_settings(leverage=leverage, periodic_while_open=periodic_while_open,
                                        submit_while_open=submit_while_open, refusals=refusals,
                                        instruments=instruments)
        spread = _number("spread", spread, optional=True)
        self.risk_free = _risk_free(risk_free)
        for keyword, value in (("sep", sep), ("time_unit", time_unit), ("instrument", instrument)):
            _text(keyword, value)
        for keyword, value in (("start", start), ("end", end)):
            # A pandas.Timestamp is a datetime.date too.
            if value is not None and not isinstance(value, (str, datetime.date, np.datetime64)):
                raise InputError(f"{keyword}= must be a time (a str, datetime or pandas.Timestamp), "
                                 f"got {type(value).__name__} {value!r}")
        if session is not None and not isinstance(session, (str, sessions.Session)):
            raise InputError(f"session= must be fx, utc, HH:MM/Area/City or a runner.sessions.Session, "
                             f"got {type(session).__name__} {session!r}")
        if not isinstance(strategy, (str, types.ModuleType)) and isinstance(strategy, (numbers.Number, bytes)):
            raise InputError(f"strategy= must be a module or its name, got {type(strategy).__name__} {strategy!r}")
        self.strategy = load_strategy(strategy)
        self.instrument = instrument
        self.bars = data_layer.load(data, spread=spread, sep=sep, time_unit=time_unit, start=start, end=end,
                                    dayfirst=dayfirst)
        if session is None:
            self.session = sessions.default_for(self.bars, instrument)
        else:
            self.session = sessions.parse(session)

    def __getstate__(self):
        # A module does not pickle: a strategy module travels by its name (a sweep
        # sends one Backtest to each worker).
        state = dict(self.__dict__)
        if isinstance(self.strategy, types.ModuleType):
            label = strategy_label(self.strategy)
            state["strategy"] = label if label == self.strategy.__name__ else pathlib.Path(label)
        elif isinstance(self.strategy, type) and self.strategy.__module__ in sys.modules:
            state["strategy"] = strategy_label(self.strategy)  # "module:Name" or "file.py:Name", loaded again
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if isinstance(self.strategy, (str, os.PathLike)):
            self.strategy = load_strategy(self.strategy)

    @property
    def parameters(self):
        """The strategy's Parameter declarations (name -> Parameter)."""
        return declared_parameters(self.strategy)

    def run(self, **params):
        """Runs the strategy with `params` (name=value) over the declared defaults."""
        result = self.engine_run(params)
        stats = run_stats.compute(result, risk_free=self.risk_free)
        return Result(result, stats, risk_free=self.risk_free)

    def from_signals(self, entries=None, exits=None, *, short_entries=None, short_exits=None, target=None,
                     size=1, size_type="units", sl_stop=None, tp_stop=None, sl_trail=None):
        """Runs the decisions given as arrays, one value a bar (runner.signals): `entries`
        and `exits` of longs, `short_entries` and `short_exits` of shorts (bool arrays),
        or `target`, the position wanted in signed units (NaN: no change); `size` per
        `size_type` ("units", "value", "fraction" of the equity or "risk" at the stop),
        `sl_stop` and `tp_stop`
        as fractions of the entry bar's close, `sl_trail` a trailing stop's distance as
        one (NaN: none). Each decision made at a bar's
        close is a Market order, or a close, at the next bar's open, placed by the
        compiled engine through its broker: the Result equals that of the same strategy
        written bar by bar."""
        result = self.signals_run(dict(entries=entries, exits=exits, short_entries=short_entries,
                                       short_exits=short_exits, target=target, size=size, size_type=size_type,
                                       sl_stop=sl_stop, tp_stop=tp_stop, sl_trail=sl_trail))
        return Result(result, run_stats.compute(result, risk_free=self.risk_free), risk_free=self.risk_free)

    def signals_run(self, signals, session=None, periods=True):
        """The EngineResult of from_signals(**signals); `session` and `periods` as for
        engine_run."""
        from runner.signals import LABEL, SignalStrategy

        strategy = SignalStrategy(self.bars, **signals, instrument=self.instrument)
        result = engine.run(self.bars, strategy, session=session or self.session, initial_cash=self.cash,
                            commission_rate=self.commission, periods=periods, **self.settings)
        result.strategy = LABEL
        return result

    def engine_run(self, params, session=None, periods=True):
        """The EngineResult of run(**params), without the statistics and the frames a
        Result adds. `session`: one equal to the Backtest's that may know the bars' days
        already (a sweep's, runner.sweep); `periods` as for engine.Engine.finish."""
        result = engine.run(self.bars, self.strategy, session=session or self.session, initial_cash=self.cash,
                            commission_rate=self.commission, params=params, instrument=self.instrument,
                            periods=periods, **self.settings)
        result.strategy = strategy_label(self.strategy)
        return result


# ------------------------------------------------------------------ command line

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


def _strategy_epilog(argv):
    """The --help text's parameter table, of the --strategy on the command line."""
    name = DEFAULT_STRATEGY
    for i, arg in enumerate(argv):
        if arg == "--strategy" and i + 1 < len(argv):
            name = argv[i + 1]
        elif arg.startswith("--strategy="):
            name = arg.partition("=")[2]
    try:
        table = parameter_help(load_strategy(name))
    except InputError as exc:
        return f"strategy parameters: not listed ({exc})"
    return f"parameters of {name} (set with -p name=value, within the bounds; --list-params):\n{table}"


class CommandParser(argparse.ArgumentParser):
    """argparse with one line on standard error and exit status 1 for a malformed
    command line (argparse's own is the usage and status 2)."""

    def error(self, message):
        name = self.prog.rpartition(".")[2]
        self.exit(1, f"{name}: error: {' '.join(message.split())} (--help lists the options)\n")


_KEYWORD = re.compile(r"(?<![\w.-])([a-z][a-z_]*)=('[^'\s]*'|[^\s,;]*)")


def _relayed_at(message, text):
    """Where, in `text` (the one-line `message`), the part that the host only relays
    begins: the text of the error it quotes (the exception's cause, when that is not
    one of the host's own errors) or the value after ", got " (the repr of what was
    given); len(text) when there is none."""
    at = text.find(", got ")
    begin = len(text) if at < 0 else at
    cause = getattr(message, "__cause__", None)
    if isinstance(cause, BaseException) and not isinstance(cause, (InputError, RunError, OutputError)):
        try:
            quoted = " ".join(str(cause).split())
        except Exception:  # noqa: BLE001  a strategy's exception whose str raises: nothing quoted
            quoted = ""
        at = text.rfind(quoted) if quoted else -1
        if at >= 0:
            begin = min(begin, at)
    return begin


def for_command(message, parser, **aliases):
    """`message` of the library with each keyword of one of `parser`'s options
    (``time_unit='ms'``) written as the command's flag (``--time-unit ms``);
    `aliases` maps other keywords to their flags. Only the host's own words are
    rewritten: a strategy's error text that the message quotes, and a value it
    shows (``got Trade(id=1, instrument=None, ...)``), stay as they are."""
    flags = {a.dest: a.option_strings[-1] for a in parser._actions if a.option_strings}
    flags.update(aliases)

    def flag(match):
        if match[1] not in flags:
            return match[0]
        value = match[2].strip("'")
        return f"{flags[match[1]]} {value}" if value else flags[match[1]]

    text = " ".join(str(message).split())
    at = _relayed_at(message, text)
    return _KEYWORD.sub(flag, text[:at]) + text[at:]


def _parser(argv):
    p = CommandParser(
        prog="python -m runner.backtest",
        description="Backtest a strategy on bars with a simulated broker; print a report.",
        epilog=_strategy_epilog(argv) if {"-h", "--help"} & set(argv) else None, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("data", nargs="?", help="CSV or Parquet bar file, maybe compressed (.gz, .bz2, .xz, .zip); "
                   "- reads standard input (default: the bundled hourly EUR/USD bars)")
    p.add_argument("--spread", type=float, default=None,
                   help=f"ask - bid for data of bid prices only (default {data_layer.DEFAULT_SPREAD})")
    p.add_argument("--sep", default=None, help="the CSV separator (default: detected)")
    p.add_argument("--time-unit", choices=tuple(data_layer.TIME_UNITS), default=None,
                   help="unit of epoch-number timestamps (default s)")
    p.add_argument("--dayfirst", action="store_true", default=None,
                   help="dates with the year last (31/01/2024) are day first")
    p.add_argument("--start", default=None, help="first bar time taken (UTC unless an offset is given)")
    p.add_argument("--end", default=None, help="bars before this time are taken")
    p.add_argument("--session", default=None,
                   help="period boundary: fx (17:00 New York), utc (calendar days) or HH:MM/Area/City "
                        "(default fx for FX pairs and the bundled data)")
    p.add_argument("--cash", type=float, default=10000.0, help="initial cash (default 10000)")
    p.add_argument("--commission", type=float, default=0.00003,
                   help="commission rate per leg, of price x quantity (default 0.00003)")
    p.add_argument("--instrument", default=None,
                   help="the data's instrument; the strategy declares its own, and a difference is a warning")
    add_broker_flags(p)
    p.add_argument("--risk-free", type=float, default=0.0, help="annual risk-free rate for Sharpe and Sortino "
                   "(0.02 is 2%%; default 0)")
    p.add_argument("-p", "--param", action="append", metavar="NAME=VALUE", default=[],
                   help="set a strategy parameter, e.g. -p k=0.2 (repeatable); see below")
    p.add_argument("--strategy", default=DEFAULT_STRATEGY,
                   help=f"strategy: a module name or a Python file, or a class of one as module:Name or "
                        f"file.py:Name (default {DEFAULT_STRATEGY})")
    p.add_argument("--traceback", action="store_true",
                   help="after an error's one line, print the traceback of what raised it (a strategy's own "
                        "file and line)")
    p.add_argument("--list-params", action="store_true", help="print the strategy's parameters and exit")
    p.add_argument("--json", metavar="PATH", help="also write the report as JSON")
    p.add_argument("--chart", metavar="PATH", help="also draw a chart: .png, .svg or .pdf (needs matplotlib)")
    p.add_argument("--html", metavar="PATH", help="also write the interactive report, one self-contained HTML "
                   "file (needs bokeh)")
    p.add_argument("--log", action=argparse.BooleanOptionalAction, default=None,
                   help="price axis of the chart and the HTML report: logarithmic (--log) or linear (--no-log); "
                        "default: logarithmic when the prices span more than tenfold")
    p.add_argument("--indicators", action=argparse.BooleanOptionalAction, default=True,
                   help="the host's RSI(14) and gradient(5) panels in the chart and the HTML report (default: drawn; "
                        "--no-indicators leaves them out)")
    p.add_argument("--rows", type=int, default=10, help="orders and periods shown at the end of the report "
                   "(default 10)")
    return p


def add_broker_flags(p, defaults=True):
    """The broker's settings as flags (the backtest command's, the paper runner's);
    `defaults=False` leaves every one None when not given (a restart keeps its own)."""
    d = SETTINGS if defaults else dict.fromkeys(SETTINGS)
    p.add_argument("--leverage", type=float, default=d["leverage"],
                   help="refuse a fill taking abs(net position) x price beyond leverage x equity (default: no limit)")
    p.add_argument("--periodic-while-open", action=argparse.BooleanOptionalAction, default=d["periodic_while_open"],
                   help="place the periodic call's order while a position is open or an order works (default: skipped)")
    p.add_argument("--submit-while-open", action=argparse.BooleanOptionalAction, default=d["submit_while_open"],
                   help="place a submitted order while a position is open or an order works (default: placed)")
    p.add_argument("--refusals", choices=("raise", "record"), default=d["refusals"],
                   help="a bad order stops the run (raise, the default) or is recorded (record)")
    p.add_argument("--instruments", metavar="FILE", default=d["instruments"],
                   help="a TOML file of instruments (lot, tick, margin, maintenance, commission, swap_long, "
                        "swap_short); the one named as the strategy's instrument is traded")


def _say(kind, message, parser=None):
    text = for_command(message, parser) if parser is not None else " ".join(str(message).split())
    print(f"backtest: {kind}: {text}", file=sys.stderr)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = _parser(argv)
    args = parser.parse_args(argv)
    try:
        return _main(args, parser)
    except KeyboardInterrupt:
        _say("error", "interrupted")
        return 130
    except ModuleNotFoundError as exc:  # the host's research extra is missing: one line
        if exc.name not in ("pandas", "pyarrow"):
            raise
        _say("error", f"the backtest needs {exc.name}: pip install 'barcore-host[research]'")
        return 1


def _main(args, parser):
    try:
        if args.rows < 0:
            raise InputError("--rows must be at least 0")
        overrides = parse_overrides(args.param)
        strategy = load_strategy(args.strategy)
        if args.list_params:
            print(parameter_help(strategy))
            return 0
        targets = {"--json": args.json, "--chart": args.chart, "--html": args.html}
        outputs.check_distinct(targets)
        if args.chart:
            from runner import chart

            try:
                fmt = chart.format_for(args.chart)
            except ValueError as exc:
                raise InputError(str(exc)) from None
            try:
                import matplotlib  # noqa: F401
            except ImportError as exc:
                raise InputError(f"--chart needs matplotlib ({exc}); install it with "
                                 "pip install 'barcore-host[research]'") from None
        if args.html:
            from runner import htmlreport

            if htmlreport.MISSING is not None:
                raise InputError(f"--html needs bokeh ({htmlreport.MISSING}); install it with "
                                 "pip install 'barcore-host[research]'")
        source = args.data if args.data else data_layer.bundled_data()
        inputs = [source, args.strategy]  # a strategy given as a file is an input too
        if args.instruments:
            inputs.append(args.instruments)
        outputs.check(targets, inputs=inputs)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", _NOTICE)
            bt = Backtest(source, cash=args.cash, dayfirst=args.dayfirst,
                          commission=args.commission, spread=args.spread, session=args.session,
                          strategy=strategy, sep=args.sep, time_unit=args.time_unit, start=args.start,
                          end=args.end, instrument=args.instrument, risk_free=args.risk_free,
                          **{key: getattr(args, key) for key in SETTINGS})
            result = bt.run(**overrides)
        stats = result._figures()
        writes = []
        if args.json:
            data = report.build(result.engine, stats, rows=args.rows, risk_free=result.risk_free, arrays=True)
            shown = report.format_text(data)
            text = report.to_json_bytes(data)
            writes.append((args.json, lambda f: f.write(text)))
        else:  # the text alone: only the orders and periods it shows are converted
            shown = report.text(result.engine, stats, rows=args.rows, risk_free=result.risk_free)
        if args.chart:
            writes.append((args.chart, lambda f: chart.draw(result.engine, f, fmt=fmt, stats=stats, log=args.log,
                                                            indicators=args.indicators)))
        if args.html:
            page = htmlreport.page(result.engine, stats, log=args.log, indicators=args.indicators).encode()
            writes.append((args.html, lambda f: f.write(page)))
        outputs.write_all(writes, inputs=inputs)
    except (InputError, RunError, OutputError) as exc:
        _say("error", exc, parser)
        if args.traceback:
            import traceback

            cause = exc.__cause__ or exc
            traceback.print_exception(type(cause), cause, cause.__traceback__, file=sys.stderr)
        return 1
    for w in caught:
        if issubclass(w.category, _NOTICE):
            _say("warning", w.message, parser)
        else:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
    print(shown)
    if args.json:
        print(f"report written to {args.json}")
    if args.chart:
        print(f"chart written to {args.chart}")
    if args.html:
        print(f"interactive report written to {args.html}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
