"""Sweeps of signal arrays (runner.sweep.sweep_signals): on a real dask cluster of worker
processes on 127.0.0.1, on a forked pool and here, every row holds exactly the statistics
of the plain Backtest.from_signals run of its parameters."""

import os

import pytest

pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")

from conftest import hang_guard  # noqa: E402
from runner import sweep as sw  # noqa: E402
from runner.sweep import signals as signal_sweeps  # noqa: E402
from runner.backtest import Backtest  # noqa: E402
from runner.data import InputError, bundled_data  # noqa: E402
from runner.stats import KEYS  # noqa: E402
from signal_strategies import sma_cross  # noqa: E402
from sweep_fixtures import same, two_workers  # noqa: E402

if os.environ.get("BARCORE_SUBPROCESS_PREFIX"):
    pytest.skip("dask starts its worker processes from sys.executable, which runs only inside the emulator",
                allow_module_level=True)

TIMEOUT = hang_guard(60)
GRID = {"fast": [6, 12, 24], "slow": [12, 48]}  # (12, 12) and (24, 12) fail in sma_cross: error rows


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes, one thread each, on 127.0.0.1; closed at the end."""
    yield from two_workers(TIMEOUT)


@pytest.fixture(scope="module")
def bt():
    return Backtest(bundled_data(), cash=10_000)


def check_rows(frame, bt):
    assert list(frame.columns) == ["fast", "slow", "size", *KEYS, "error"]
    assert sorted(zip(frame["fast"], frame["slow"])) == [(f, s) for f in GRID["fast"] for s in GRID["slow"]]
    for _, row in frame.iterrows():
        if row["fast"] >= row["slow"]:
            assert row["error"] == f"ValueError: fast={row['fast']} is not below slow={row['slow']}"
            continue
        assert not isinstance(row["error"], str)
        plain = bt.from_signals(**sma_cross(bt.bars, row["fast"], row["slow"], size=row["size"])).stats
        differing = [key for key in KEYS if not same(row[key], plain[key])]
        assert not differing, {key: (row[key], plain[key]) for key in differing}


@pytest.mark.parametrize("where", ["forked pool", "here"])
def test_signal_rows_equal_plain_runs_in_this_process_and_a_forked_pool(bt, where):
    # First in the file: the cluster's client leaves threads in this process, where a
    # pool no longer forks.
    if where == "forked pool" and not sw.can_fork():
        pytest.skip("this process runs other threads: it cannot fork a pool")
    frame = sw.sweep_signals(bt, sma_cross, GRID, fixed={"size": 20_000}, workers=1 if where == "here" else 2)
    check_rows(frame, bt)
    assert frame["net_money"].notna().sum() == 4 and frame["net_money"].iloc[:4].is_monotonic_decreasing


def test_signal_rows_equal_plain_runs_on_a_cluster(cluster, bt, monkeypatch):
    tasks = []
    execute = signal_sweeps._execute
    monkeypatch.setattr(signal_sweeps, "_execute", lambda backend, searches, bar, per_task:
                        tasks.append((backend.workers, per_task)) or execute(backend, searches, bar, per_task))
    frame = sw.sweep_signals(bt, sma_cross, GRID, fixed={"size": 20_000}, scheduler=cluster.scheduler_address)
    check_rows(frame, bt)
    assert tasks == [(2, 3)]  # the six runs in one task for each of the two workers


def test_a_sweep_of_signals_from_data_takes_the_backtest_options():
    frame = sw.sweep_signals(bundled_data(), sma_cross, {"fast": [12], "slow": [48]}, cash=5_000, workers=1)
    plain = Backtest(bundled_data(), cash=5_000)
    plain = plain.from_signals(**sma_cross(plain.bars, 12, 48))
    assert same(frame["net_money"][0], plain.stats["net_money"])


@pytest.mark.parametrize("kwargs, message", [
    ({"grid": {}}, "grid= must map each parameter's name to its values (a list)"),
    ({"grid": {"fast": "6,12"}}, "grid=: the values of fast must be a list, got str '6,12'"),
    ({"grid": {"fast": []}}, "grid=: fast has no values"),
    ({"make": 3}, "make= must be a function of (bars, **params), got int"),
    ({"maximize": "profit"}, "unknown statistic 'profit'; the statistics are "),
])
def test_bad_sweep_arguments_are_one_line(bt, kwargs, message):
    args = {"make": sma_cross, "grid": {"fast": [6], "slow": [12]}} | kwargs
    with pytest.raises(InputError) as caught:
        sw.sweep_signals(bt, args.pop("make"), args.pop("grid"), workers=1, **args)
    assert str(caught.value).startswith(message)
