"""Signatures, docstrings, type stubs and packaging, as installed."""

import importlib
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from importlib import metadata

import pytest

from conftest import hang_guard, subprocess_prefix
from test_steady_climb import ON_NEW_BAR_DOC, ON_NEW_BAR_PERIODICALLY_DOC

# mypy, stubtest and the installed metadata read Python and the stubs: make test only.
pytestmark = pytest.mark.suites("plain", reason="types, stubs and metadata are read, not compiled code run")

SC = "strategies.steady_climb"
CTX = "runner.context"
PG = "indicator.indicators.PlainGradient"
RSI = "indicator.indicators.rsi"
PICKLE_ARGS = "(__pyx_type, __pyx_checksum, __pyx_state)"
CONTEXT_ARGS = ("(quotation=None, instrument='', initial_cash=0.0, commission_rate=0.0, "
                "start_date=None, end_date=None, frequency='1D', broker=None)")

# The public callables of the four modules: (module, attribute path, signature, __doc__).
CALLABLES = [
    (SC, "init", "(ctx)", None),
    (SC, "on_new_bar", "(ctx, bar)", ON_NEW_BAR_DOC),
    (SC, "on_new_bar_periodically", "(ctx, last_bar, ask_open, bid_open)", ON_NEW_BAR_PERIODICALLY_DOC),
    (CTX, "Context", CONTEXT_ARGS, None),
    (CTX, "Context.__reduce__", "(self, /)", None),
    (CTX, "Context.__setstate__", "(self, /, __pyx_state)", None),
    (PG, "PlainGradient", "(length)", None),
    (PG, "PlainGradient.to_next", "(self, /, data)", None),
    (PG, "PlainGradient.__reduce__", "(self, /)", None),
    (PG, "PlainGradient.__setstate__", "(self, /, __pyx_state)", None),
    (PG, "__pyx_unpickle_PlainGradient", PICKLE_ARGS, None),
    (RSI, "RSI", "(period)", None),
    (RSI, "RSI.to_next", "(self, /, new_open, new_close)", None),
    (RSI, "RSI.__reduce__", "(self, /)", None),
    (RSI, "RSI.__setstate__", "(self, /, __pyx_state)", None),
    (RSI, "__pyx_unpickle_RSI", PICKLE_ARGS, None),
    # The reference host's records.
    ("trade.trade", "Trade", "(instrument, entryPrice, stopLossPrice, profitTargetPrice, quantity, direction, "
                             "entry_type=<OrderType.Market: 1>, limit=0.0, trail=0.0, tif=None)", None),
    ("quotation.bar", "Bar", "(end=0.0, start=0.0, ask_open=0.0, ask_close=0.0, ask_low=0.0, ask_high=0.0, "
                             "bid_open=0.0, bid_close=0.0, bid_low=0.0, bid_high=0.0, volume=0.0)", None),
]


def resolve(module, path):
    obj = importlib.import_module(module)
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module, path, signature, doc", CALLABLES, ids=[f"{m}.{p}" for m, p, _, _ in CALLABLES])
def test_signature_and_docstring(module, path, signature, doc):
    obj = resolve(module, path)
    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__ == doc


@pytest.mark.parametrize("module, path, args", [
    (PG, "PlainGradient", {"length": 3}),
    (RSI, "RSI", {"period": 3}),
    (CTX, "Context", {"instrument": "EURUSD", "broker": None}),
])
def test_subclass_and_bound_method_signatures(module, path, args):
    cls = resolve(module, path)
    sub = type("Sub", (cls,), {})
    # A subclass without a signature of its own answers with its base's, and
    # without a docstring of its own has none.
    assert inspect.signature(sub) == inspect.signature(cls) and sub.__doc__ is None
    assert inspect.signature(cls).bind(**args)
    # The bound method drops self; the parameters bind by keyword as they are called.
    if hasattr(cls, "to_next"):
        method = sub(**args).to_next
        names = list(inspect.signature(method).parameters)
        assert names == list(inspect.signature(cls.to_next).parameters)[1:]


def test_modules_have_no_docstring():
    for name in (SC, CTX, PG, RSI):
        assert importlib.import_module(name).__doc__ is None


# ---------------------------------------------------------------- stubs

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")

STUBTEST_MODULES = [SC, CTX, RSI, PG, "indicator.indicators.averages", "indicator.indicators.momentum",
                    "indicator.indicators.volatility", "indicator.indicators.trend", "indicator.indicators.volume",
                    "trade.trade", "quotation.bar", "runner"]


def run_tool(args, cwd):
    """Runs `python -m <args>` in `cwd`, stubs found as an installation finds them."""
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    cmd = subprocess_prefix() + [sys.executable, "-m", *args]
    return subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, env=env, timeout=hang_guard(600))


@needs_mypy
def test_stubtest_passes_without_allowlist(tmp_path):
    done = run_tool(["mypy.stubtest", *STUBTEST_MODULES], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found")


USER_SCRIPT = '''\
from indicator.indicators.PlainGradient import PlainGradient
from indicator.indicators.rsi import RSI
from quotation.bar import Bar
from runner import Parameter
from runner.context import Context
from strategies import steady_climb
from trade.trade import Direction, OrderType, Trade


class RunContext(Context):
    label: str

    def __new__(cls, instrument: str, label: str) -> "RunContext":
        self = super().__new__(cls, None, instrument, initial_cash=10000.0)
        self.label = label
        return self


def run() -> tuple[Trade, list[float | None]]:
    ctx = RunContext("GBPUSD", "first")
    steady_climb.init(ctx)
    declared: dict[str, Parameter] = ctx.parameters
    ctx.parameters_instance = {name: p.default for name, p in declared.items()}
    last = Bar(bid_high=1.2, bid_low=1.1)
    steady_climb.on_new_bar(ctx, last)
    order = steady_climb.on_new_bar_periodically(ctx, last, 1.15, bid_open=1.149)
    assert order.direction is Direction.BUY and order.entry_type is OrderType.Stop
    slope = PlainGradient(2)
    values = [slope.to_next(x) for x in (1.0, 2.0, 4)]
    rsi = RSI(period=1)
    values.append(rsi.to_next(new_open=1.0, new_close=1.5))
    assert rsi.line is not None and rsi.period == 1
    return order, values


order, values = run()
print(order.instrument, values)
'''

# Each line that must fail, with the error code mypy gives it.
BAD_SCRIPT = '''\
from indicator.indicators.rsi import RSI
from quotation.bar import Bar
from runner.context import Context
from strategies import steady_climb


class Configured(Context):
    def __init__(self, instrument: str) -> None:
        super().__init__(instrument=instrument)


Context(instrument=3)
RSI(3).period = 4
steady_climb.on_new_bar(Context())
price: str = steady_climb.on_new_bar_periodically(Context(), Bar(), 1.0, 1.0).entryPrice
'''
BAD_LINES = {9: "call-arg", 12: "arg-type", 13: "misc", 14: "call-arg", 15: "assignment"}


@needs_mypy
def test_typed_script_checks_and_runs(tmp_path):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    (tmp_path / "bad.py").write_text(BAD_SCRIPT)
    checked = run_tool(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "user.py"], tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # What the stubs promise holds at run time.
    ran = run_tool(["user"], tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.startswith("EURUSD ")

    refused = run_tool(["mypy", "--cache-dir", str(tmp_path / "cache"), "bad.py"], tmp_path)
    found = {int(m[1]): m[2] for m in re.finditer(r"^bad\.py:(\d+): error: .*\[([a-z-]+)\]$",
                                                   refused.stdout, re.M)}
    assert found == BAD_LINES, refused.stdout


def test_context_arguments_go_to_new_not_init():
    # What the stub says of a subclass that forwards its arguments to __init__.
    from runner.context import Context

    class Configured(Context):
        def __init__(self, instrument):
            super().__init__(instrument=instrument)

    with pytest.raises(TypeError, match=r"object\.__init__\(\) takes exactly one argument"):
        Configured(instrument="EURUSD")
    assert Context.__new__(Context, None, "EURUSD").instrument == "EURUSD"


# ---------------------------------------------------------------- packaging


def installed_files(dist):
    """The files of installed distribution `dist` inside the environment."""
    try:
        files = metadata.distribution(dist).files
    except metadata.PackageNotFoundError:
        pytest.skip(f"{dist} is not installed as a distribution here")
    return {f.as_posix() for f in files if not f.as_posix().startswith(("..", "/")) and ".dist-info/" not in f.as_posix()}


def test_each_wheel_carries_its_own_files():
    core, host = installed_files("barcore"), installed_files("barcore-host")
    # No file belongs to both: installing or removing one leaves the other whole.
    assert not core & host
    for path in ("strategies/py.typed", "strategies/steady_climb.pyi", "indicator/indicators/py.typed",
                 "indicator/indicators/rsi.pyi", "indicator/indicators/PlainGradient.pyi",
                 "runner-stubs/py.typed", "runner-stubs/context.pyi"):
        assert path in core
    for path in ("runner/__init__.py", "runner/py.typed", "trade/py.typed", "trade/trade.pyi",
                 "quotation/py.typed", "quotation/bar.pyi", "runner/data/EURUSD_H1.csv"):
        assert path in host
    assert not any(p.startswith("runner/") and not p.startswith("runner/context.") for p in core)
    # strategies, indicator and indicator.indicators are namespace packages: a host's own
    # package of the same name keeps its __init__.py.
    assert not any(p.endswith("__init__.py") for p in core)
    assert any(re.match(r"barcore\s*(?:[<>=!~;]|$)", r) for r in metadata.requires("barcore-host"))


def test_pip_check_is_clean(tmp_path):
    installed_files("barcore-host")
    done = run_tool(["pip", "check"], tmp_path)
    assert done.returncode == 0 and "No broken requirements found." in done.stdout, done.stdout
