"""A strategy as a class (``--strategy file.py:Name``, ``Backtest(strategy=Name)``): an
instance of its own each run, its attributes stored with the engine (a pickled resume,
the paper runner's journal after SIGKILL), the backtest's results either way."""

import json
import os
import pickle
import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pandas")

from runner import sessions  # noqa: E402
from runner.backtest import Backtest, load_strategy  # noqa: E402
from runner.data import InputError, bundled_data, load  # noqa: E402
from runner.engine import Engine, RunError, run  # noqa: E402

pytestmark = pytest.mark.timeout(1200)

ROOT = Path(__file__).resolve().parent.parent
EMULATED = bool(os.environ.get("BARCORE_SUBPROCESS_PREFIX"))
LINES = Path(str(bundled_data())).read_text().splitlines()

# Its trades hang on its own attributes: the averages, the count of periods, the last
# period's range. A state lost or mixed between runs shows in its orders.
STRATEGY = '''
from indicator.indicators.averages import SMA
from runner import Parameter
from trade.trade import Direction, OrderType, Trade


class Crossover:
    def init(self, ctx):
        ctx.instrument = "EURUSD"
        ctx.str_name = "crossover with dips"
        ctx.frequency = "4h"
        ctx.parameters = {"fast": Parameter(100, 2, 5), "slow": Parameter(500, 3, 20),
                          "quantity": Parameter(10_000_000, 1, 10_000)}
        self.fast = self.slow = None
        self.periods = 0
        self.ranges = []

    def on_new_bar(self, ctx, bar):
        p = ctx.parameters_instance
        if self.fast is None:
            self.fast, self.slow = SMA(p["fast"]), SMA(p["slow"])
        fast, slow = self.fast.to_next(bar.bid_close), self.slow.to_next(bar.bid_close)
        broker = ctx.broker
        if slow is None or broker.orders:
            return
        side = 1 if fast > slow else -1
        if broker.position * side > 0:
            return
        for trade in broker.open_trades:
            broker.close(trade)
        if not broker.open_trades:
            broker.submit(Trade(ctx.instrument, 0.0, 0.0, 0.0, p["quantity"],
                                Direction.BUY if side > 0 else Direction.SELL, entry_type=OrderType.Market))

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        self.periods += 1
        self.ranges.append(last_bar.bid_high - last_bar.bid_low)
        if self.periods % 3:
            return None
        dip = sum(self.ranges[-3:]) / 3
        return Trade(ctx.instrument, ask_open - dip, ask_open - 4 * dip, ask_open + dip,
                     ctx.parameters_instance["quantity"], Direction.BUY, entry_type=OrderType.Limit)


def helper():
    pass


class Half:
    def init(self, ctx):
        pass


class Fussy:
    def __init__(self):
        raise ValueError("no")

    init = on_new_bar = on_new_bar_periodically = Half.init
'''


@pytest.fixture(scope="module")
def strategy_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("strategy") / "crossover.py"
    path.write_text(STRATEGY)
    return path


@pytest.fixture(scope="module")
def bars():
    return load(bundled_data())


def test_each_run_has_an_instance_of_its_own(strategy_file, bars):
    cls = load_strategy(f"{strategy_file}:Crossover")
    assert isinstance(cls, type) and cls.__name__ == "Crossover"
    bt = Backtest(bundled_data(), strategy=cls)
    first, second = bt.run(), bt.run(fast=5)
    assert len(first.trades) > 50 and (first.trades.entry_type == "Limit").any()
    assert first.trades.equals(second.trades) and first.stats.equals(second.stats)
    assert not hasattr(cls, "periods")  # the state lived on the instances
    assert first.engine.strategy == f"{strategy_file}:Crossover"
    assert set(bt.parameters) == {"fast", "slow", "quantity"}
    # A class travels as its label: loaded again where it lands.
    again = pickle.loads(pickle.dumps(bt))
    assert isinstance(again.strategy, type) and again.run().trades.equals(first.trades)


@pytest.mark.parametrize("cuts", [[1], [7, 8, 2500], [4999]])
def test_a_stored_engine_carries_on_with_the_instance(strategy_file, bars, cuts):
    cls = load_strategy(f"{strategy_file}:Crossover")
    whole = run(bars, cls, session=sessions.FX)
    engine = Engine(cls, session=sessions.FX)
    at = 0
    for cut in cuts + [len(bars)]:
        engine.feed(bars.slice(at, cut))
        at = cut
        blob = pickle.dumps(engine)
        engine = pickle.loads(blob)
        assert isinstance(engine._strategy, cls)
    result = engine.finish()
    assert result.orders.equals(whole.orders) and np.array_equal(result.equity, whole.equity)
    assert engine._strategy.periods == whole.periodic_calls


@pytest.mark.parametrize("name, message", [
    ("Nope", "has no class Nope"),
    ("helper", "has no class helper"),
    ("Half", "has no on_new_bar, on_new_bar_periodically: a strategy class defines init, on_new_bar, "
             "on_new_bar_periodically"),
])
def test_a_class_that_is_no_strategy_is_refused(strategy_file, name, message):
    with pytest.raises(InputError, match=re.escape(message)):
        load_strategy(f"{strategy_file}:{name}")


def test_a_class_that_fails_to_construct_stops_the_run(strategy_file, bars):
    with pytest.raises(RunError, match="^strategy construction failed: ValueError: no$"):
        run(bars, load_strategy(f"{strategy_file}:Fussy"), session=sessions.FX)


def command(module, *args):
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    return prefix + [sys.executable, "-m", module, *map(str, args)]


def test_the_backtest_command_takes_a_class(strategy_file, tmp_path):
    proc = subprocess.run(command("runner.backtest", "--strategy", f"{strategy_file}:Crossover", "--json",
                                  tmp_path / "r.json"), capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["run"]["strategy"] == f"{strategy_file}:Crossover" and report["run"]["frequency"] == "4h"
    bad = subprocess.run(command("runner.backtest", "--strategy", f"{strategy_file}:Nope"), capture_output=True,
                         text=True, timeout=600)
    assert bad.returncode == 1 and bad.stderr.count("\n") == 1 and "has no class Nope" in bad.stderr


# The paper runner's crash harness runs on the target in test_paper; this one's class state
# is pickled by Python, the same there.
@pytest.mark.suites("plain", "asan", reason="the crash harness on the target is test_paper's")
def test_a_class_strategy_resumed_after_sigkill_is_its_backtest(strategy_file, tmp_path):
    bars = 50 if EMULATED else 300
    feed = tmp_path / "EURUSD_H1.csv"
    feed.write_text("\n".join(LINES[:bars + 1]) + "\n")
    strategy = ["--strategy", f"{strategy_file}:Crossover", "-p", "quantity=100000"]
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    proc = subprocess.run(prefix + [sys.executable, ROOT / "scripts" / "paper-crash.py", feed, "--work",
                                    tmp_path / "work", "--kills", "3" if EMULATED else "6", "--seed", "11",
                                    "--json", tmp_path / "summary.json", "--", *strategy, "--sync", "normal"],
                          capture_output=True, text=True, timeout=1200)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert {"inside a commit", "between bars"} <= {k["landed"] for k in summary["kills"]}
    assert all(summary["identical"].values()) and not summary["faults"]
    exported = tmp_path / "paper.json"
    subprocess.run(command("runner.paper", "export", tmp_path / "work" / "crashed.db", "--json", exported),
                   check=True, capture_output=True, timeout=600)
    subprocess.run(command("runner.backtest", feed, *strategy, "--json", tmp_path / "backtest.json"), check=True,
                   capture_output=True, timeout=600)
    paper, backtest = json.loads(exported.read_text()), json.loads((tmp_path / "backtest.json").read_text())
    assert paper["run"].pop("data") == feed.name and backtest["run"].pop("data") == str(feed)  # the feed's name
    assert paper["run"] == backtest["run"]
    assert paper == backtest
    assert len(paper["orders"]) > 5
