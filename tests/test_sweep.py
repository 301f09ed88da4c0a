"""Sweeps on a real dask cluster of worker processes on 127.0.0.1.

Every row must hold exactly the statistics of a plain Backtest run with the same
parameters; failures are rows; an interrupted sweep cancels its tasks and leaves
no process behind.
"""

import contextlib
import importlib.util
import logging
import math
import os
import signal
import subprocess
import sys
import time
import warnings

import pytest

pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")

import pandas as pd  # noqa: E402

from conftest import hang_guard, subprocess_prefix  # noqa: E402
from test_class_strategy import STRATEGY as CLASS_STRATEGY
from sweep_fixtures import (DAY, NO_INSTRUMENT_STRATEGY, assert_row_is_plain_run, hand_made_days,  # noqa: E402
                            two_workers,
                            instrument_files)
from runner import sweep as sw  # noqa: E402
from runner.sweep import places  # noqa: E402
from runner.backtest import Backtest  # noqa: E402
from runner.data import InputError, bundled_data, load  # noqa: E402
from runner.engine import InstrumentWarning  # noqa: E402
from runner.stats import KEYS  # noqa: E402

if os.environ.get("BARCORE_SUBPROCESS_PREFIX"):
    pytest.skip("dask starts its worker processes from sys.executable, which runs only inside the emulator",
                allow_module_level=True)

TIMEOUT = hang_guard(60)  # seconds, for any one cluster operation or command: a hang guard
# The command's processes, its signals and a cluster's workers coming and going are the
# sweep's Python and dask; each run in them is the engine's, which the tests in this
# process reach under the sanitizers too.
command_line = pytest.mark.suites("plain", reason="the command's processes and signals are Python's and dask's")
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def bars():
    return load(bundled_data())


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes, one thread each, on 127.0.0.1; closed at the end."""
    yield from two_workers(TIMEOUT)


def worker_pids(address):
    with distributed.Client(address, timeout=TIMEOUT) as client:
        return set(client.run(os.getpid).values())


def test_grid_rows_equal_plain_runs(cluster, bars, monkeypatch):
    """Forty combinations on two workers: tasks of several runs each, every row a plain run."""
    monkeypatch.setattr(places, "TASK_SECONDS", 60.0)  # however slow a run is on a loaded machine
    sizes = []
    per_task = places._per_task
    monkeypatch.setattr(places, "_per_task", lambda *args: sizes.append(per_task(*args)) or sizes[-1])
    grid = {"k": "0.1:0.8:0.1", "t": [0.005, 0.01, 0.015, 0.02, 0.025]}
    frame = sw.sweep(bars, grid, fixed={"quantity": 100000}, scheduler=cluster.scheduler_address,
                     progress=False)
    assert sizes[0] > 1
    assert list(frame.columns) == ["k", "t", "quantity", *KEYS, "error"]
    assert len(frame) == 40 and not frame.duplicated(["k", "t"]).any()
    assert frame["error"].isna().all()
    assert frame["net_money"].is_monotonic_decreasing
    for _, row in frame.iterrows():
        assert_row_is_plain_run(row, bars, ["k", "t", "quantity"])


NOTEBOOK_STRATEGY = """
import strategies.steady_climb as base

init = base.init
on_new_bar = base.on_new_bar
SEEN = {"calls": 0}


def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    if ctx.parameters_instance["k"] == 0.7:
        raise ValueError("refused by a strategy made on the spot")
    SEEN["calls"] += 1
    return base.on_new_bar_periodically(ctx, last_bar, ask_open, bid_open)
"""


def test_strategies_the_workers_cannot_import_go_by_value(cluster, bars, tmp_path):
    """A module made in a notebook and one loaded from a file, neither importable by the
    workers; one Client, kept open, for both sweeps."""
    import importlib.util
    import types

    made = types.ModuleType("made_in_a_notebook")
    exec(NOTEBOOK_STRATEGY, made.__dict__)
    path = tmp_path / "file_strategy.py"
    path.write_text(NOTEBOOK_STRATEGY)
    found = importlib.util.spec_from_file_location("file_strategy", path)
    from_file = importlib.util.module_from_spec(found)
    found.loader.exec_module(from_file)
    with distributed.Client(cluster.scheduler_address, timeout=TIMEOUT) as client:
        for strategy in (made, from_file):
            frame = sw.sweep(bars, {"k": "0.3,0.7"}, fixed={"quantity": 100000}, strategy=strategy,
                             client=client, progress=False)
            by_k = frame.set_index("k")
            assert "refused by a strategy made on the spot" in by_k.loc[0.7, "error"]
            assert_row_is_plain_run(frame.iloc[0], bars, ["k", "quantity"], strategy)
        assert client.status == "running"


class Children:
    """Progress callback noting the test process's children while the sweep runs, but
    for multiprocessing's own helpers (its resource tracker, its fork server), which
    the first process pool of the interpreter starts and which stay until it exits."""

    HELPERS = ("multiprocessing.resource_tracker", "multiprocessing.forkserver")

    def __init__(self):
        self.seen = {}

    def __call__(self, done, total):
        for p in psutil.Process().children(recursive=True):
            with contextlib.suppress(psutil.Error):
                if not any(h in " ".join(p.cmdline()) for h in self.HELPERS):
                    self.seen[p.pid] = p


def test_a_class_strategy_on_a_local_cluster_gives_the_plain_runs(bars, tmp_path):
    """`file.py:Name` swept on a LocalCluster the sweep starts (two worker processes on
    127.0.0.1): each row is the plain run of its parameters, and once the sweep returns
    the cluster's processes are gone."""
    path = tmp_path / "class_crossover.py"
    path.write_text(CLASS_STRATEGY)
    label = f"{path}:Crossover"
    before = {p.pid for p in psutil.Process().children(recursive=True)}
    children = Children()
    frame = sw.sweep(bars, {"fast": "3,5,8", "slow": "13,21"}, strategy=label, workers=2, local=True,
                     progress=children)
    started = [p for pid, p in children.seen.items() if pid not in before]
    assert len(started) >= 2  # the workers (and the nanny processes) this sweep started
    _, alive = psutil.wait_procs(started, timeout=TIMEOUT)
    assert not alive, alive
    assert len(frame) == 6 and frame["error"].isna().all()
    assert (frame["closed"] > 10).all() and frame["net_money"].nunique() == 6
    for _, row in frame.iterrows():
        assert_row_is_plain_run(row, bars, ["fast", "slow"], label)


@pytest.mark.parametrize("address", ["silent", "garbage", "bogus://127.0.0.1:1", "tcp://127.0.0.1:abc", "tls://"])
def test_a_scheduler_that_is_not_there_is_one_line_within_the_timeout(bars, address):
    import socket
    import threading

    server = None
    if address in ("silent", "garbage"):
        server = socket.create_server(("127.0.0.1", 0))
        kind = address
        address = f"tcp://127.0.0.1:{server.getsockname()[1]}"
        held = []

        def serve():
            while True:
                try:
                    conn, _ = server.accept()
                except OSError:
                    return
                held.append(conn)
                if kind == "garbage":
                    conn.sendall(b"\xff" * 4096)

        threading.Thread(target=serve, daemon=True).start()
    began = time.monotonic()
    try:
        with pytest.raises(InputError) as err:
            sw.sweep(bars, {"k": "0.1"}, scheduler=address, connect_timeout=1.5, progress=False)
    finally:
        if server is not None:
            server.close()
    assert str(err.value).startswith(f"cannot reach the dask scheduler at {address}: ")
    assert "\n" not in str(err.value)
    assert time.monotonic() - began < 1.5 + hang_guard(10)  # the timeout, and two timed runs before it


def test_minimize_orders_lowest_first(cluster, bars):
    frame = sw.sweep(bars, {"s": "0.002:0.008:0.002"}, fixed={"quantity": 100000}, minimize="max_drawdown_pct",
                     scheduler=cluster.scheduler_address, progress=False)
    assert len(frame) == 4
    assert frame["max_drawdown_pct"].is_monotonic_increasing


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="its four worker deaths each wait on a nanny's restart, which under the sanitizers "
                           "has left the cluster without a running worker for minutes on a loaded machine; "
                           "the forked-pool form below runs here, this one in the plain suite")
def test_failing_combinations_are_error_rows(bars, monkeypatch):
    """A run that raises, and one that kills its worker process; the others go on, also
    those that were lost with the worker it killed."""
    progress = []
    # A worker is started again after each death: on two loaded cores (or under the
    # sanitizers) that has taken over the 30 s the sweep waits for one by default.
    monkeypatch.setattr(places, "RESCATTER_WAIT", 180)
    frame = sw.sweep(bars, {"k": "0.5,0.6,0.7,0.9"}, strategy="sweep_strategies", workers=2, local=True,
                     progress=lambda done, total: progress.append((done, total)))
    by_k = frame.set_index("k")
    assert by_k.loc[0.7, "error"].startswith("RunError: ")
    assert "k=0.7 is refused by this test strategy" in by_k.loc[0.7, "error"]
    # dask gives up on the task (KilledWorker), or drops it with its workers every time it is sent
    assert by_k.loc[0.9, "error"].startswith(("KilledWorker: ", "WorkerLost: "))
    assert by_k.loc[[0.5, 0.6], "error"].isna().all()
    assert by_k.loc[[0.7, 0.9], "net_money"].isna().all()
    assert set(frame["k"][:2]) == {0.5, 0.6}  # rows without a value last
    for i in range(2):
        assert_row_is_plain_run(frame.iloc[i], bars, ["k"], "sweep_strategies")
    assert progress[-1] == (4, 4)


@command_line
def test_a_cluster_whose_workers_die_for_good_is_one_error(bars, monkeypatch):
    """A worker without a nanny, killed by a run: nothing starts it again, and the sweep
    ends with one line that says so, not a scheduler's timeout from deep inside."""
    monkeypatch.setattr(places, "RESCATTER_WAIT", 3)
    local = distributed.LocalCluster(n_workers=0, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                     silence_logs=logging.CRITICAL)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, *(p for p in sys.path if p)]))
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", local.scheduler_address,
                               "--no-nanny", "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with distributed.Client(local, timeout=TIMEOUT) as client:
            client.wait_for_workers(1, timeout=TIMEOUT)
            with pytest.raises(sw.ClusterLost) as err:
                sw.sweep(bars, {"k": "0.5,0.9"}, strategy="sweep_strategies", client=client, progress=False)
        assert worker.wait(timeout=TIMEOUT) == 3  # the run's own exit
    finally:
        worker.kill()
        worker.wait(timeout=TIMEOUT)
        local.close(timeout=TIMEOUT)
    message = str(err.value)
    assert message.startswith("no worker of the cluster took the Backtest again within 3 s of losing its workers "
                              "(0 workers; last: ")
    assert "\n" not in message


def command(*args):
    """The sweep command in a child interpreter with this one's path: argv, environment."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess_prefix() + [sys.executable, "-m", "runner.sweep", *map(str, args)], env


def test_failing_combinations_are_error_rows_on_a_forked_pool(tmp_path):
    """The command's own pool of two forked workers: a run that raises and one that kills
    its worker are error rows, found among the others in flight; those others are plain
    runs."""
    pytest.importorskip("pyarrow")  # the rows read back to the bit
    out = tmp_path / "out"
    cmd, env = command("-g", "k=0.3,0.5,0.7,0.9,1.1", "-p", "quantity=100000", "--strategy", "sweep_strategies",
                       "--workers", "2", "--out", out)
    env["PYTHONPATH"] += os.pathsep + TESTS
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr[-2000:]
    frame = pd.read_parquet(out / "results.parquet")
    by_k = frame.set_index("k")
    assert "k=0.7 is refused by this test strategy" in by_k.loc[0.7, "error"]
    assert by_k.loc[0.9, "error"].startswith("WorkerLost: ")
    assert by_k.loc[[0.3, 0.5, 1.1], "error"].isna().all()
    bars = load(bundled_data())
    for _, row in frame[frame["error"].isna()].iterrows():
        assert_row_is_plain_run(row, bars, ["k", "quantity"], "sweep_strategies")


@command_line
def test_walk_forward_on_a_forked_pool_is_the_one_in_process(tmp_path):
    """The same walk-forward by the command with two forked workers and in its own
    process: the same windows, the same stitched curve, the same rows."""
    data = tmp_path / "days.csv"
    hand_made_days().to_csv(data, index_label="time")
    outputs = {}
    for workers in ("2", "1"):
        out = tmp_path / workers
        cmd, env = command(data, "-g", "k=0.3,0.5", "-g", "t=0.002,0.004", "-p", "s=0.003", "-p", "quantity=100000",
                           "--session", "utc", "--strategy", "sweep_strategies", "--walk-forward", "10d:5d",
                           "--workers", workers, "--out", out)
        env["PYTHONPATH"] += os.pathsep + TESTS
        done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr[-2000:]
        outputs[workers] = {name: (out / name).read_text() for name in ("windows.csv", "equity.csv", "results.csv")}
    assert outputs["2"] == outputs["1"]


def test_bad_settings_refused_before_any_run(cluster, bars, monkeypatch):
    monkeypatch.setattr(places, "CONNECT_TIMEOUT", "2s")
    with pytest.raises(InputError, match="unknown statistic 'profit'; the statistics are orders, fills"):
        sw.sweep(bars, {"k": "0.1"}, maximize="profit", scheduler=cluster.scheduler_address, progress=False)
    with pytest.raises(InputError, match="parameter k=2.5 is out of bounds"):
        sw.sweep(bars, {"k": "2.5"}, scheduler=cluster.scheduler_address, progress=False)
    with pytest.raises(InputError, match="cannot reach the dask scheduler at tcp://127.0.0.1:9"):
        sw.sweep(bars, {"k": "0.1"}, scheduler="tcp://127.0.0.1:9", progress=False)


class Interrupt:
    """Progress callback raising KeyboardInterrupt (Ctrl-C) after `after` results; it
    notes the test process's children while the sweep runs."""

    def __init__(self, after):
        self.after = after
        self.children = None

    def __call__(self, done, total):
        if done >= self.after:
            self.children = psutil.Process().children(recursive=True)
            raise KeyboardInterrupt


def test_interrupt_cancels_tasks_on_a_shared_cluster(cluster, bars):
    before = worker_pids(cluster.scheduler_address)
    stop = Interrupt(after=3)
    with pytest.raises(sw.SweepInterrupted) as caught:
        sw.sweep(bars, {"k": "0.05:2:0.05", "t": "0.005:0.05:0.005"}, scheduler=cluster.scheduler_address,
                 progress=stop)
    partial = caught.value.results
    assert 3 <= len(partial) < 400
    assert partial["error"].isna().all()
    with distributed.Client(cluster.scheduler_address, timeout=TIMEOUT) as client:
        deadline = time.monotonic() + TIMEOUT
        while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) and \
                time.monotonic() < deadline:
            time.sleep(0.1)
        assert client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0
    assert worker_pids(cluster.scheduler_address) == before  # a cluster it did not start stays up


def test_interrupt_closes_the_cluster_it_started(bars, cluster):
    ours = {p.pid for p in psutil.Process().children(recursive=True)}  # the module's cluster
    stop = Interrupt(after=2)
    with pytest.raises(sw.SweepInterrupted) as caught:
        sw.sweep(bars, {"k": "0.05:2:0.05"}, workers=2, local=True, progress=stop)
    assert len(caught.value.results) >= 2
    started = [p for p in stop.children if p.pid not in ours]
    assert len(started) >= 2
    gone, alive = psutil.wait_procs(started, timeout=TIMEOUT)
    assert not alive


def signalled(args, signum, env=(), gate=None, at="runs done", held=None):
    """Runs `python -m runner.sweep ARGS` in a session of its own; at its first progress
    line containing `at`, once its workers are there, sends `signum`: SIGINT to the whole
    process group, as a terminal sends it, anything else to the command alone. With `gate`
    (the folder of a gated strategy's run) the signal waits, too, until `held(gate)` (a
    run held at the gate: gate_reached), and the gate opens after it. -> (exit status,
    stdout, stderr) once every process of the group is gone."""
    cmd, base = command(*args)
    env = base | dict(env)
    held = held or gate_reached
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                             start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        line = ""
        while at not in line:  # plain progress lines: stderr is not a terminal
            line = child.stderr.readline()
            assert line or child.poll() is None, f"the sweep ended before a line with {at!r}: {child.stderr.read()}"
        # The first runs may be timed in the command's own process, before it forks its
        # pool: the workers come after the first progress line, however late.
        deadline = time.monotonic() + TIMEOUT
        while len(group := psutil.Process(child.pid).children(recursive=True)) < 2 or \
                (gate is not None and not held(gate)):
            assert child.poll() is None and time.monotonic() < deadline, f"no two workers or no run held: {group}"
            time.sleep(0.01)
        group = psutil.Process(child.pid).children(recursive=True)
        if signum == signal.SIGINT:
            os.killpg(child.pid, signum)
        else:
            os.kill(child.pid, signum)
        if gate is not None:
            (gate / "open").touch()
        stdout, stderr = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    gone, alive = psutil.wait_procs(group, timeout=TIMEOUT)
    assert not alive
    assert "Traceback" not in stderr, stderr
    return child.returncode, stdout, stderr


# The bundled strategy, but the runs after the first FREE wait at a gate (a file in
# SWEEP_TEST_GATE) until it opens: a signal sent while one waits there comes with runs
# left, however fast the runs or slow the command's reading of their results.
GATED_STRATEGY = """
import os
import time

import strategies.steady_climb as base

on_new_bar = base.on_new_bar
on_new_bar_periodically = base.on_new_bar_periodically
GATE = os.environ["SWEEP_TEST_GATE"]
FREE = int(os.environ["SWEEP_TEST_FREE"])


def init(ctx):
    with open(os.path.join(GATE, "started"), "a") as handle:
        handle.write(".")
    if os.path.getsize(os.path.join(GATE, "started")) > FREE:
        while not os.path.exists(os.path.join(GATE, "open")):
            time.sleep(0.01)
    base.init(ctx)
"""


def gate_reached(gate):
    """Whether a run waits at the gate of folder `gate` (more runs started than it lets through)."""
    started = gate / "started"
    return started.exists() and started.stat().st_size > int((gate / "free").read_text())


@command_line
@pytest.mark.parametrize("place", [["--local"], []], ids=["local cluster", "forked pool"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_or_sigterm_on_the_command_line(tmp_path, signum, place):
    """With the workers on a local cluster or forked from the command: exit 128 + the
    signal, the completed rows written, every process of the group gone."""
    out = tmp_path / "out"
    strategy = tmp_path / "gated.py"
    strategy.write_text(GATED_STRATEGY)
    gate = tmp_path / "gate"
    gate.mkdir()
    (gate / "free").write_text("300")
    # 400 runs, the first 300 free: a task holds at most 100 (a quarter of them on two
    # workers), so the first task of each worker ends before the gate.
    code, stdout, stderr = signalled(["-g", "k=0.05:2:0.05", "-g", "t=0.005:0.05:0.005", "--workers", "2", *place,
                                      "--strategy", strategy, "--out", str(out)], signum,
                                     env={"SWEEP_TEST_GATE": str(gate), "SWEEP_TEST_FREE": "300"}, gate=gate)
    assert code == 128 + signum, stderr[-2000:]
    assert "interrupted" in stdout
    rows = pd.read_csv(out / "results.csv")
    assert 1 <= len(rows) < 400


# The bundled strategy, but the test run of a walk-forward's last window (the one run that
# ends on the data's last day and does not start on its first: SWEEP_TEST_HOLD "first
# last") waits at a gate until it opens (a file "open" in SWEEP_TEST_GATE). With
# SWEEP_TEST_SPANS each run's first and last day are written there.
HOLDING_STRATEGY = """
import os
import time

import strategies.steady_climb as base

on_new_bar = base.on_new_bar
on_new_bar_periodically = base.on_new_bar_periodically


def init(ctx):
    if os.environ.get("SWEEP_TEST_SPANS") and ctx.start_date is not None:
        with open(os.environ["SWEEP_TEST_SPANS"], "a") as spans:
            spans.write(f"{ctx.start_date} {ctx.end_date}\\n")
    if os.environ.get("SWEEP_TEST_HOLD"):
        first, last = os.environ["SWEEP_TEST_HOLD"].split()
        if str(ctx.end_date) == last and str(ctx.start_date) != first:
            while not os.path.exists(os.path.join(os.environ["SWEEP_TEST_GATE"], "open")):
                time.sleep(0.01)
    base.init(ctx)
"""


@command_line
def test_sigterm_to_a_walk_forward_writes_the_windows_that_finished(tmp_path, monkeypatch):
    """SIGTERM once the progress says the first window finished, the last window's test
    run held at a gate: some windows have finished and not all; the windows written are
    the first ones of the whole walk-forward."""
    strategy = tmp_path / "holding.py"
    strategy.write_text(HOLDING_STRATEGY)
    spans = tmp_path / "spans.txt"
    monkeypatch.setenv("SWEEP_TEST_SPANS", str(spans))
    whole = sw.walk_forward(bundled_data(), {"k": "0.1,0.2,0.3,0.4"}, "60d:20d", fixed={"quantity": 100000},
                            strategy=str(strategy), workers=1, progress=False)
    monkeypatch.delenv("SWEEP_TEST_SPANS")
    days = [line.split() for line in spans.read_text().splitlines()]
    first, last = min(d[0] for d in days), max(d[1] for d in days)
    assert sum(d[1] == last and d[0] != first for d in days) == 1  # the last window's test alone
    gate = tmp_path / "gate"
    gate.mkdir()
    out = tmp_path / "out"
    grid = ["-g", "k=0.1,0.2,0.3,0.4", "-p", "quantity=100000", "--walk-forward", "60d:20d", "--strategy", str(strategy)]
    code, stdout, stderr = signalled([*grid, "--workers", "2", "--local", "--out", str(out)], signal.SIGTERM,
                                     env={"SWEEP_TEST_GATE": str(gate), "SWEEP_TEST_HOLD": f"{first} {last}"},
                                     gate=gate, at=f"window 1 of {len(whole.windows)} finished", held=lambda gate: True)
    assert code == 128 + signal.SIGTERM, stderr[-2000:]
    assert "windows had finished" in stderr
    written = pd.read_csv(out / "windows.csv")
    assert 1 <= len(written) < len(whole.windows)
    whole.windows.head(len(written)).to_csv(tmp_path / "expected.csv", index=False)
    pd.testing.assert_frame_equal(written, pd.read_csv(tmp_path / "expected.csv"))
    assert not (out / "walkforward.png").exists()  # an interrupted walk-forward draws no chart


def test_a_walk_forwards_progress_says_each_window_that_finished(capsys):
    """The plain progress lines of a walk-forward: one for each window, in order, once
    it and every window before it finished."""
    wf = sw.walk_forward(bundled_data(), {"k": "0.1,0.3"}, "60d:20d", fixed={"quantity": 100000}, workers=1,
                         progress="lines")
    said = [line for line in capsys.readouterr().err.splitlines() if "window" in line]
    assert said == [f"sweep: window {i} of {len(wf.windows)} finished" for i in range(1, len(wf.windows) + 1)]


@command_line
def test_a_plain_script_without_a_main_guard(tmp_path):
    """The sweeps guide's sweep() as a plain script: its local cluster's workers are forked, so
    that none runs the script again; it prints the rows and leaves no process behind."""
    script = tmp_path / "plain_sweep.py"
    script.write_text(
        "from runner.data import bundled_data\n"
        "from runner.sweep import sweep\n"
        "rows = sweep(bundled_data(), {'k': '0.05:0.5:0.05'}, fixed={'quantity': 100000}, workers=2, local=True,\n"
        "             progress=False)\n"
        "print(len(rows), 'rows', rows['error'].isna().all())\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run(subprocess_prefix() + [sys.executable, str(script)], capture_output=True, text=True,
                           env=env, timeout=TIMEOUT, start_new_session=True)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == "10 rows True"
    assert "Traceback" not in child.stderr
    assert not [p for p in psutil.process_iter(["cmdline"]) if str(script) in " ".join(p.info["cmdline"] or [])]


def test_one_client_for_many_sweeps_sends_each_backtest_once(cluster, bars):
    """A second sweep of the same data on a Client finds it on the workers; a sweep of
    other data (or other money) sends that, and its rows are its own data's plain runs.
    The workers are asked once whether they can run the strategy."""
    other = load(hand_made_days())
    grid = {"k": "0.2,0.4"}
    with distributed.Client(cluster.scheduler_address, timeout=TIMEOUT) as client:
        sent, probes = [], []
        scatter, run = client.scatter, client.run
        client.scatter = lambda *args, **kwargs: sent.append(1) or scatter(*args, **kwargs)
        client.run = lambda fn, *args, **kwargs: probes.append(fn is places._probe) or run(fn, *args, **kwargs)
        first = sw.sweep(bars, grid, client=client, progress=False)
        again = sw.sweep(bars, grid, client=client, progress=False)
        pd.testing.assert_frame_equal(again, first)
        assert len(sent) == 1
        for data, cash in ((other, 10000.0), (other, 5000.0), (bars, 10000.0)):
            frame = sw.sweep(data, grid, client=client, cash=cash, progress=False)
            for _, row in frame.iterrows():
                expected = Backtest(data, cash=cash).run(k=row["k"]).stats
                assert row["net_money"] == expected["net_money"] and row["final_equity"] == expected["final_equity"]
        assert len(sent) == 4
        assert probes.count(True) == 1
        sw.sweep(bars, grid, client=client, strategy="sweep_strategies", progress=False)
        assert probes.count(True) == 2  # another strategy: asked again


def test_tpe_stays_within_the_grid_and_its_best_is_a_plain_run(cluster, bars):
    pytest.importorskip("optuna")
    grid = {"k": "0:2:0.1", "t": "0.002:0.03:0.002", "s": "0.002:0.01:0.002"}
    frame = sw.sweep(bars, grid, fixed={"quantity": 100000}, search="tpe", trials=24, seed=7,
                     scheduler=cluster.scheduler_address, progress=False)
    assert 1 <= len(frame) <= 24
    assert not frame.duplicated(["k", "t", "s"]).any()
    from runner import grid as grids
    from runner.backtest import declared_parameters, load_strategy

    axes = grids.parse_axes(grid, declared_parameters(load_strategy("strategies.steady_climb")))
    for axis in axes:
        assert set(frame[axis.name]) <= set(axis.values)
    assert frame["net_money"].is_monotonic_decreasing
    assert_row_is_plain_run(frame.iloc[0], bars, ["k", "t", "s", "quantity"])
    here = sw.sweep(bars, grid, fixed={"quantity": 100000}, search="tpe", trials=24, seed=7, workers=1,
                    progress=False)
    pd.testing.assert_frame_equal(frame, here)  # the same trials on two workers as in one process


def test_tpe_needs_trials(cluster, bars):
    with pytest.raises(InputError, match=r"search='tpe' needs trials= \(at least 1\)"):
        sw.sweep(bars, {"k": "0.1,0.2"}, search="tpe", scheduler=cluster.scheduler_address, progress=False)


# ------------------------------------------------------------------ walk-forward

def test_walk_forward_on_hand_made_days(cluster):
    frame = hand_made_days()
    bars = load(frame)
    grid = {"k": "0.2,0.5", "t": "0.002,0.004"}
    fixed = {"s": 0.003, "quantity": 100000}
    wf = sw.walk_forward(bars, grid, "10d:5d", fixed=fixed, scheduler=cluster.scheduler_address, progress=False)
    w = wf.windows
    assert list(w["window"]) == [0, 1, 2, 3, 4, 5]
    assert [t.timestamp() / DAY for t in w["test_start"]] == [10, 15, 20, 25, 30, 35]
    assert [t.timestamp() / DAY for t in w["train_start"]] == [0, 5, 10, 15, 20, 25]
    assert list(w["partial"]) == [False] * 5 + [True]  # the data ends 3 days into the last one
    assert w["error"].isna().all()

    names = ["k", "t"]
    combos = [(k, t) for k in (0.2, 0.5) for t in (0.002, 0.004)]
    whole = Backtest(bars)
    pieces = []
    for (_, row), first_day in zip(w.iterrows(), range(10, 40, 5)):
        train = bars.between(first_day * DAY - 10 * DAY, first_day * DAY)
        scores = [Backtest(train).run(**dict(zip(names, c)), **fixed).stats["net_money"] for c in combos]
        best = combos[max(range(len(combos)), key=lambda i: (scores[i], -i))]
        assert (row["k"], row["t"]) == best
        assert row["train_net_money"] == max(scores)
        # the test run: one warm-up day before the test span
        run = Backtest(bars.between((first_day - 1) * DAY, (first_day + 5) * DAY)).run(k=best[0], t=best[1], **fixed)
        assert row["test_net_money"] == run.stats["net_money"]
        pieces.append(run.equity.to_numpy()[24:])
    assert w.loc[3, "test_fills"] == 0 and w.loc[3, "test_orders"] == 5  # the falling days: no trade
    assert (w.loc[[0, 1, 2, 4], "test_fills"] > 0).all()

    from runner import walkforward

    expected = walkforward.stitch(10000.0, pieces)
    assert wf.out_of_sample.tolist() == expected.tolist()
    assert wf.times.tolist() == bars.start[10 * 24:].tolist()
    flat = wf.out_of_sample[(25 - 10) * 24:(30 - 10) * 24]
    assert (flat == flat[0]).all()

    in_sample = [whole.run(**dict(zip(names, c)), **fixed) for c in combos]
    best = max(range(len(combos)), key=lambda i: (in_sample[i].stats["net_money"], -i))
    assert (wf.in_sample["k"], wf.in_sample["t"]) == combos[best]
    assert wf.in_sample_equity.tolist() == in_sample[best].equity.tolist()


def test_walk_forward_needs_a_long_enough_span(cluster):
    with pytest.raises(InputError, match="too short for a training span of 60 days"):
        sw.walk_forward(load(hand_made_days()), {"k": "0.2"}, "60d:5d", scheduler=cluster.scheduler_address,
                        progress=False)


@command_line
def test_command_line_sweep_and_walk_forward_outputs(cluster, tmp_path, capsys):
    data = tmp_path / "days.csv"
    hand_made_days().to_csv(data, index_label="time")
    common = [str(data), "-g", "k=0.2,0.5", "-g", "t=0.002:0.004:0.002", "-p", "s=0.003", "-p", "quantity=100000",
              "--scheduler", cluster.scheduler_address, "--session", "utc"]
    assert sw.main(common + ["--out", str(tmp_path / "sweep"), "--top", "2"]) == 0
    out = capsys.readouterr().out
    rows = pd.read_csv(tmp_path / "sweep" / "results.csv")
    assert list(rows.columns) == ["k", "t", "s", "quantity", *KEYS, "error"]
    assert len(rows) == 4 and rows["net_money"].is_monotonic_decreasing
    assert pd.read_parquet(tmp_path / "sweep" / "results.parquet")["net_money"].tolist() == rows["net_money"].tolist()
    assert (tmp_path / "sweep" / "heatmap.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if importlib.util.find_spec("bokeh"):  # the interactive heatmap beside it: one cell per (k, t)
        page = (tmp_path / "sweep" / "heatmap.html").read_text()
        assert page.startswith("<!DOCTYPE html>") and "sweep: net_money over t and k" in page
        assert f"written: {tmp_path / 'sweep' / 'heatmap.html'}" in out
    assert "4 runs" in out and len(out.split("4 runs")[0].strip().splitlines()) == 3  # header and 2 rows

    assert sw.main(common + ["--walk-forward", "10d:5d", "--out", str(tmp_path / "wf")]) == 0
    out = capsys.readouterr().out
    assert "out of sample, the test spans stitched (1970-01-11 .. 1970-02-07)" in out
    assert "in-sample best over all data (k=" in out
    windows = pd.read_csv(tmp_path / "wf" / "windows.csv")
    assert len(windows) == 6 and windows["partial"].tolist() == [False] * 5 + [True]
    curve = pd.read_csv(tmp_path / "wf" / "equity.csv")
    assert list(curve.columns) == ["time", "out_of_sample", "in_sample_best"] and len(curve) == 28 * 24
    for name in ("walkforward.png", "heatmap.png", "results.csv"):
        assert (tmp_path / "wf" / name).exists()


@pytest.mark.parametrize(("argv", "message"), [
    (["-g", "k=3"], "parameter k=3.0 is out of bounds"),
    (["-g", "k=0.1", "--trials", "5"], "--trials goes with --search tpe"),
    (["-g", "k=0.1", "--maximize", "nope"], "unknown statistic 'nope'"),
    (["-g", "k=0.1", "--walk-forward", "30d"], "--walk-forward 30d is not TRAIN:TEST"),
    (["-g", "k=0.1", "--cash", "nan"], "--cash must be a finite number"),
])
def test_command_line_refusals(argv, message, capsys):
    assert sw.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("sweep: error: ") and message in err and "Traceback" not in err


# ------------------------------------------------------------------ several instruments

FIXED = {"s": 0.003, "quantity": 100000}


@pytest.fixture(scope="module")
def instruments(tmp_path_factory):
    return instrument_files(tmp_path_factory.mktemp("instruments") / "bars")


def placed(where, cluster):
    return {"workers": 1} if where == "here" else {"scheduler": cluster.scheduler_address}


@pytest.mark.filterwarnings("ignore::runner.engine.InstrumentWarning")  # the plain runs on GBPUSD's file
@pytest.mark.parametrize("where", ["here", "cluster"])
@pytest.mark.parametrize("search", ["grid", "tpe"])
def test_several_instruments_rows_equal_plain_runs(cluster, instruments, where, search):
    """A folder of three files: every combination on each, each row the plain run on its
    file; the one file that looks like another instrument than the strategy's is warned
    about once; the table across the instruments holds each combination's median and worst."""
    folder = instruments["spy"].parent
    extra = {"search": "tpe", "trials": 5, "seed": 5} if search == "tpe" else {}
    with pytest.warns(InstrumentWarning) as caught:
        rows = sw.sweep(folder, {"k": "0.2,0.5", "t": "0.002,0.004"}, fixed=FIXED, progress=False, **extra,
                        **placed(where, cluster))
    said = [str(w.message) for w in caught if issubclass(w.category, InstrumentWarning)]
    assert said == [f"the data ({instruments['GBPUSD']}) looks like GBPUSD, the strategy trades EURUSD"]
    assert list(rows.columns) == ["instrument", "k", "t", "s", "quantity", *KEYS, "error"]
    assert list(dict.fromkeys(rows["instrument"])) == ["EURUSD", "GBPUSD", "spy"]
    assert rows["error"].isna().all() and (rows["fills"] > 0).all()
    combos = set(zip(rows["k"], rows["t"]))
    assert len(combos) == 4 if search == "grid" else 1 <= len(combos) <= 4
    for label, part in rows.groupby("instrument"):
        assert set(zip(part["k"], part["t"])) == combos and len(part) == len(combos)
        assert part["net_money"].is_monotonic_decreasing
        bars = load(instruments[label])
        for _, row in part.iterrows():
            assert_row_is_plain_run(row, bars, ["k", "t", "s", "quantity"])

    table = sw.across(rows)
    assert list(table.columns) == ["k", "t", "s", "quantity", "instruments", "failed", "median_net_money",
                                   "worst_net_money", "worst_instrument"]
    assert len(table) == len(combos) and table["median_net_money"].is_monotonic_decreasing
    for _, combo in table.iterrows():
        runs = rows[(rows["k"] == combo["k"]) & (rows["t"] == combo["t"])]
        assert combo["median_net_money"] == runs["net_money"].median()
        assert combo["worst_net_money"] == runs["net_money"].min()
        assert combo["worst_instrument"] == runs.loc[runs["net_money"].idxmin(), "instrument"]
        assert (combo["instruments"], combo["failed"]) == (3, 0)


@pytest.mark.parametrize("where", ["here", "cluster"])
def test_a_strategy_declaring_no_instrument_trades_each_files(cluster, instruments, tmp_path, where):
    """Two files given in that order, a strategy file that declares no instrument: each
    run trades its file's instrument (no warning), as a plain run told that instrument."""
    strategy = tmp_path / "any_instrument.py"
    strategy.write_text(NO_INSTRUMENT_STRATEGY)
    files = [instruments["spy"], instruments["GBPUSD"]]
    with warnings.catch_warnings():
        warnings.simplefilter("error", InstrumentWarning)
        rows = sw.sweep([str(f) for f in files], {"k": "0.2,0.5"}, fixed=FIXED, strategy=str(strategy),
                        progress=False, **placed(where, cluster))
        assert list(dict.fromkeys(rows["instrument"])) == ["spy", "GBPUSD"]
        assert (rows["fills"] > 0).all()
        for _, row in rows.iterrows():
            bars = load(instruments[row["instrument"]])
            assert_row_is_plain_run(row, bars, ["k", "s", "quantity"], str(strategy), instrument=row["instrument"])


@pytest.mark.filterwarnings("ignore::runner.engine.InstrumentWarning")
@pytest.mark.parametrize("where", ["here", "cluster"])
def test_walk_forward_on_several_instruments_is_each_ones_walk_forward(cluster, instruments, where):
    pattern = str(instruments["spy"].parent / "*.csv")
    wfs = sw.walk_forward(pattern, {"k": "0.2,0.5"}, "10d:5d", fixed=FIXED, progress=False, **placed(where, cluster))
    assert list(wfs) == ["EURUSD", "GBPUSD", "spy"]
    for label, wf in wfs.items():
        alone = sw.walk_forward(instruments[label], {"k": "0.2,0.5"}, "10d:5d", fixed=FIXED, workers=1,
                                progress=False)
        assert len(wf.windows) == 6
        pd.testing.assert_frame_equal(wf.windows, alone.windows)
        pd.testing.assert_frame_equal(wf.results, alone.results)
        assert wf.out_of_sample.tolist() == alone.out_of_sample.tolist()
        assert wf.in_sample_equity.tolist() == alone.in_sample_equity.tolist()


def test_each_worker_reads_the_files_itself(cluster, tmp_path, monkeypatch):
    """A file this process read is gone when the workers come to read it: the sweep stops
    before any run, in one line saying what the workers need."""
    paths = instrument_files(tmp_path / "bars")
    where = places._where

    def then_gone(*args):
        paths["spy"].unlink()
        return where(*args)

    monkeypatch.setattr(places, "_where", then_gone)
    with pytest.raises(InputError) as err, warnings.catch_warnings():
        warnings.simplefilter("ignore", InstrumentWarning)
        sw.sweep(tmp_path / "bars", {"k": "0.2"}, fixed=FIXED, scheduler=cluster.scheduler_address, progress=False)
    message = str(err.value)
    assert message.startswith("a dask worker cannot read the data files or run the strategy")
    assert f"{paths['spy']}: no such file" in message and "reads the files at the same path" in message
    assert "\n" not in message
