"""Sweeps that run in the calling process (no cluster): the same rows, errors, progress
and interruption as on a cluster; the refusals made before any run; the outputs a
folder ends up with."""

import os
import random
import signal
import sys
import time
import tracemalloc

import pytest

pytest.importorskip("pandas")

import pandas as pd  # noqa: E402

from conftest import hang_guard, run_python  # noqa: E402
from runner import grid as grids  # noqa: E402
from runner import sweep as sw  # noqa: E402
from runner.sweep import cli, places  # noqa: E402
from runner import walkforward  # noqa: E402
from runner.backtest import Backtest  # noqa: E402
from runner.data import InputError, load  # noqa: E402
from sweep_fixtures import DAY, assert_row_is_plain_run, hand_made_days, instrument_files, same  # noqa: E402

EMULATED = bool(os.environ.get("BARCORE_SUBPROCESS_PREFIX"))
TESTS = os.path.dirname(os.path.abspath(__file__))
FIXED = {"s": 0.003, "quantity": 100000}


@pytest.fixture(scope="module")
def bars():
    return load(hand_made_days())


def test_rows_equal_plain_runs_and_progress_counts_every_run(bars):
    seen = []
    frame = sw.sweep(bars, {"k": "0.1,0.3,0.5", "t": [0.002, 0.004]}, fixed=FIXED, workers=1,
                     progress=lambda done, total: seen.append((done, total)))
    assert len(frame) == 6 and frame["error"].isna().all()
    assert seen == [(n, 6) for n in range(1, 7)]
    for _, row in frame.iterrows():
        assert_row_is_plain_run(row, bars, ["k", "t", "s", "quantity"])


@pytest.mark.parametrize("session", ["fx", "utc", "09:00/Asia/Tokyo"])
def test_prepared_runs_are_plain_runs_on_every_session_and_span(bars, session):
    """A prepared Backtest keeps its bars' session days for every run, over the whole
    data and over a span: the statistics (and a span's equity) are a plain run's, to the
    last bit, run after run."""
    bt = Backtest(bars, session=session)
    prepared = sw.Prepared(bt)
    span = (100, 700)
    part = Backtest(bars.slice(*span), session=session)
    for k in (0.1, 0.3, 0.1):
        params = {"k": k} | FIXED
        for got, plain in ((prepared.run(params), bt.run(**params)),
                           (prepared.run(params, span, keep_from=50), part.run(**params))):
            assert got["error"] is None
            assert list(got["stats"]) == list(plain.stats.index)
            assert all(same(got["stats"][key], plain.stats[key]) for key in plain.stats.keys()), got["stats"]
        assert got["equity"].tolist() == plain.equity.to_numpy()[50:].tolist()
        assert got["times"].tolist() == part.bars.start[50:].tolist()


def test_a_short_sweep_runs_here_unless_told(bars, monkeypatch):
    """The estimate decides only where nothing is forced: a given scheduler or Client, and
    local=True, always use a cluster; workers=1 never."""
    prepared = sw.Prepared(Backtest(bars))
    axes = grids.parse_axes({"k": "0.1,0.2"}, prepared.bt.parameters)
    where = lambda runs, **kw: places._where(prepared, axes, FIXED, runs,  # noqa: E731
                                             kw.get("workers"), kw.get("scheduler"), kw.get("client"),
                                             kw.get("local", False))[0]
    assert where(2) == "here"
    assert where(2, local=True) == "cluster"
    assert where(2, scheduler="tcp://127.0.0.1:1") == "cluster"
    assert where(2, client=object()) == "cluster"
    assert where(10**9, workers=1) == "here"
    assert where(2, workers=1, local=True) == "cluster"
    assert where(10**9, workers=4) == ("pool" if places.can_fork() else "cluster")
    monkeypatch.setattr(places, "can_fork", lambda: False)  # a notebook's kernel runs threads: no fork there
    assert where(10**9, workers=4) == "cluster"
    monkeypatch.setattr(places, "CLUSTER_START", 10.0**12)
    assert where(10**9, workers=4) == "here"
    monkeypatch.setattr(places, "can_fork", lambda: True)
    assert where(10**9, workers=4) == "pool"
    monkeypatch.setattr(places, "POOL_START", 10.0**12)
    assert where(10**9, workers=4) == "here"


def test_failures_are_rows_here_too(bars):
    frame = sw.sweep(bars, {"k": "0.5,0.7"}, strategy="sweep_strategies", workers=1, progress=False)
    by_k = frame.set_index("k")
    assert "k=0.7 is refused by this test strategy" in by_k.loc[0.7, "error"]
    assert pd.isna(by_k.loc[0.5, "error"]) and frame.iloc[0]["k"] == 0.5


@pytest.mark.parametrize("per_task", [1, 3])
def test_tasks_of_several_runs_keep_every_row(bars, monkeypatch, per_task):
    monkeypatch.setattr(places, "_per_task", lambda seconds, runs, workers: per_task)
    frame = sw.sweep(bars, {"k": "0.1:0.5:0.1", "t": "0.002,0.004"}, fixed=FIXED, workers=1, progress=False)
    assert sorted(zip(frame["k"], frame["t"])) == [(k, t) for k in (0.1, 0.2, 0.3, 0.4, 0.5) for t in (0.002, 0.004)]


@pytest.mark.parametrize(("seconds", "runs", "workers", "expected"), [
    (0.01, 250, 16, 7),      # 20 runs would last TASK_SECONDS, but 16 workers need 2 tasks each
    (0.01, 100_000, 16, 20),
    (0.5, 100_000, 16, 1),   # a run longer than a task's aim: one to a task
    (0.01, 3, 2, 1),
])
def test_task_size_follows_the_run_time(seconds, runs, workers, expected):
    assert places._per_task(seconds, runs, workers) == expected


class Shuffled(places._Here):
    """Runs the tasks in a random order, as `workers` workers would return them."""

    def __init__(self, prepared, workers, seed):
        super().__init__(prepared)
        self.workers = workers
        self.random = random.Random(seed)

    def next(self):
        self.queue.rotate(-self.random.randrange(len(self.queue)))
        return super().next()


@pytest.mark.skipif(EMULATED, reason="forty TPE trials: minutes under the emulator")
def test_same_seed_same_trials_whatever_the_workers_and_the_order(bars, monkeypatch):
    pytest.importorskip("optuna")
    grid = {"k": "0:1:0.05", "t": "0.001:0.006:0.001"}
    frames = {}
    for workers in (1, 2, 4):
        monkeypatch.setattr(places, "_Here", lambda prepared, w=workers: Shuffled(prepared, w, seed=w))
        frames[workers] = sw.sweep(bars, grid, fixed=FIXED, search="tpe", trials=40, seed=11, workers=1,
                                   progress=False)
    first = frames[1]
    for frame in frames.values():
        pd.testing.assert_frame_equal(frame, first)
    assert first.attrs["trials"] == 40
    assert_row_is_plain_run(first.iloc[0], bars, ["k", "t", "s", "quantity"])


def test_repeated_trials_count_once_each_in_the_progress(bars, capsys):
    pytest.importorskip("optuna")
    seen = []
    frame = sw.sweep(bars, {"k": "0.2,0.4"}, fixed=FIXED, search="tpe", trials=12, seed=3, workers=1,
                     progress=lambda done, total: seen.append((done, total)))
    assert len(frame) == 2 and frame.attrs["trials"] == 12
    assert seen[-1] == (12, 12) and all(total == 12 for _, total in seen)
    assert cli._runs_line(frame, False) == ("2 runs for 12 trials (a trial that repeats a combination gets "
                                            "its result without a run)")


def test_ctrl_c_in_a_grid_near_the_limit_is_quick_and_small(bars):
    """Nearly a million combinations: made as they are asked for, so that neither the
    start nor the interruption waits for (or holds) all of them."""
    def stop(done, total):
        if done >= 3:
            raise KeyboardInterrupt

    tracemalloc.start()
    began = time.monotonic()
    try:
        with pytest.raises(sw.SweepInterrupted) as caught:
            sw.sweep(bars, {"k": "0:1.998:0.002", "t": "0.0001:0.1:0.0001"}, fixed=FIXED, workers=1, progress=stop)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert time.monotonic() - began < hang_guard(30)  # all of them made would take hours
    assert len(caught.value.results) == 3
    assert peak < 50 * 2**20


def test_interrupted_walk_forward_keeps_the_windows_that_ran(bars):
    """In-process the windows finish in order; Ctrl-C after a few keeps those, each as a
    whole walk-forward has it."""
    grid = {"k": "0.2,0.5"}
    whole = sw.walk_forward(bars, grid, "10d:5d", fixed=FIXED, workers=1, progress=False)

    def stop(done, total):
        if done >= 9:
            raise KeyboardInterrupt

    with pytest.raises(sw.WalkForwardInterrupted) as caught:
        sw.walk_forward(bars, grid, "10d:5d", fixed=FIXED, workers=1, progress=stop)
    part = caught.value.results
    assert 1 <= len(part.windows) < len(whole.windows)
    pd.testing.assert_frame_equal(part.windows, whole.windows.iloc[:len(part.windows)], check_dtype=False)
    assert part.out_of_sample.tolist() == whole.out_of_sample[:len(part.out_of_sample)].tolist()


@pytest.mark.parametrize(("spans", "message"), [
    ((1e-9, 1e-9), "makes about 3.28e+15 windows over 912 bars, more windows than bars"),
    ((1.0, 1.0), "a test span of 0 days 00:00:01 makes about"),
])
def test_walk_forward_spans_making_more_windows_than_bars(spans, message):
    began = time.monotonic()
    bars = load(hand_made_days())
    with pytest.raises(InputError) as err:
        walkforward.windows(bars.start, bars.end, bars.start // DAY, *spans)
    assert message in str(err.value)
    assert time.monotonic() - began < hang_guard(5)  # the windows are not made to be counted


@pytest.mark.parametrize(("argv", "message"), [
    (["-g", "k=0.1", "--workers", "0"], "--workers must be at least 1, got 0"),
    (["-g", "k=0.1", "--workers", "-3"], "--workers must be at least 1, got -3"),
    (["-g", "k=0.1", "--search", "tpe", "--trials", "3", "--seed", "-1"], "--seed must be from 0 to 4294967295"),
    (["-g", "k=0:2:1e-300"], "range '0:2:1e-300' has more than 1000000 values"),
    ([], "no parameter to sweep; give at least one -g NAME=VALUES"),
    (["-g", "k=0.1", "--connect-timeout", "0"], "--connect-timeout must be a positive number of seconds"),
    (["-g", "k=0.1", "--walk-forward", "1ns:1ns"], "more windows than bars"),
])
def test_command_line_refusals_before_any_run(argv, message, capsys):
    assert sw.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("sweep: error: ") and message in err and len(err.splitlines()) == 1


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"workers": 0}, "workers must be a whole number of at least 1, got 0"),
    ({"search": "tpe", "trials": 2, "seed": -1}, "the seed must be a whole number from 0 to 4294967295"),
    ({"grid": {}}, "give at least one, e.g. grid={'k': '0.1:0.3:0.1'}"),
])
def test_python_refusals_name_the_keyword(bars, kwargs, message):
    kwargs = {"grid": {"k": "0.1"}} | kwargs
    with pytest.raises(InputError) as err:
        sw.sweep(bars, kwargs.pop("grid"), progress=False, **kwargs)
    assert message in str(err.value) and "-g" not in str(err.value)


def test_a_folder_never_mixes_two_runs(tmp_path):
    """An earlier walk-forward's outputs, then a one-parameter sweep into the same folder:
    what the new run makes replaces the old, its own kinds it does not make are removed,
    anything else is left."""
    pytest.importorskip("tqdm")  # the command's progress lines
    pytest.importorskip("matplotlib")  # its heatmap
    data = tmp_path / "days.csv"
    hand_made_days().to_csv(data, index_label="time")
    out = tmp_path / "out"
    out.mkdir()
    for name in ("heatmap.png", "windows.csv", "equity.csv", "walkforward.png", "results.csv", "notes.txt"):
        (out / name).write_text("an earlier run\n")
    os.symlink(tmp_path / "elsewhere", out / "windows.parquet")
    assert sw.main([str(data), "-g", "k=0.2,0.5", "-p", "quantity=100000", "--workers", "1", "--session", "utc",
                    "--out", str(out)]) == 0
    left = {p.name for p in out.iterdir()}
    assert left - {"results.parquet"} == {"results.csv", "notes.txt", "windows.parquet"}
    assert (out / "notes.txt").read_text() == "an earlier run\n"
    assert os.path.islink(out / "windows.parquet")
    assert len(pd.read_csv(out / "results.csv")) == 2


@pytest.mark.parametrize("as_input", ["results.csv", "heatmap.png", "a link to results.csv"])
def test_an_output_that_is_the_input_is_refused_before_any_run(tmp_path, as_input, capsys):
    """The data as one of the sweep's own outputs in --out (a link to it included): one
    line, exit 1, the data unchanged."""
    out = tmp_path / "out"
    out.mkdir()
    data = out / as_input.rpartition(" ")[2]
    hand_made_days().to_csv(data, index_label="time")
    before = data.read_bytes()
    given = data
    if as_input.startswith("a link"):
        given = tmp_path / "days.csv"
        os.symlink(data, given)
    assert sw.main([str(given), "-g", "k=0.2,0.5", "-p", "quantity=100000", "--workers", "1", "--session", "utc",
                    "--out", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("sweep: error: ") and "is the input" in err and len(err.splitlines()) == 1
    assert data.read_bytes() == before


# ------------------------------------------------------------------ several instruments

@pytest.mark.filterwarnings("ignore::runner.engine.InstrumentWarning")  # GBPUSD's file
def test_command_line_over_several_files(tmp_path, capsys):
    """Three files given one by one, then their folder for a walk-forward: the rows of
    every instrument with an instrument column, the table across them, the heatmap of
    their median; the kinds a walk-forward over one instrument would add are not made."""
    pytest.importorskip("matplotlib")
    paths = instrument_files(tmp_path / "bars")
    common = ["-g", "k=0.2,0.5", "-g", "t=0.002,0.004", "-p", "s=0.003", "-p", "quantity=100000", "--workers", "1"]
    out = tmp_path / "sweep"
    assert sw.main([*map(str, paths.values()), *common, "--out", str(out), "--top", "2"]) == 0
    text = capsys.readouterr().out
    assert "each combination across the 3 instruments, best median net_money first:" in text
    assert "the best row of each instrument:" in text and "12 runs on 3 instruments" in text
    rows = pd.read_csv(out / "results.csv")
    assert list(rows.columns[:3]) == ["instrument", "k", "t"] and len(rows) == 12
    assert rows.groupby("instrument").size().to_dict() == {"EURUSD": 4, "GBPUSD": 4, "spy": 4}
    table = pd.read_csv(out / "across.csv")
    assert len(table) == 4 and table["instruments"].eq(3).all()
    assert table["median_net_money"].tolist() == sw.across(rows)["median_net_money"].tolist()
    assert (out / "heatmap.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    out = tmp_path / "wf"
    assert sw.main([str(tmp_path / "bars"), *common, "--walk-forward", "10d:5d", "--out", str(out)]) == 0
    text = capsys.readouterr().out
    assert [line for line in text.splitlines() if line.endswith(":")][:3] == ["EURUSD:", "GBPUSD:", "spy:"]
    assert "over the whole data, each combination across the 3 instruments" in text
    assert "the best row of each instrument" not in text
    windows = pd.read_csv(out / "windows.csv")
    assert windows.columns[0] == "instrument" and windows.groupby("instrument").size().eq(6).all()
    curve = pd.read_csv(out / "equity.csv")
    assert list(curve.columns) == ["instrument", "time", "out_of_sample", "in_sample_best"]
    assert len(pd.read_csv(out / "across.csv")) == 4 and len(pd.read_csv(out / "results.csv")) == 12
    assert not (out / "walkforward.png").exists()


def refusal_case(tmp_path, case):
    bars = tmp_path / "bars"
    paths = instrument_files(bars)
    if case == "an empty glob":
        return [str(bars / "*.parquet")], f"no file matches {bars / '*.parquet'}"
    if case == "a folder without bar files":
        empty = tmp_path / "notes"
        empty.mkdir()
        (empty / "README.txt").write_text("not bars\n")
        (empty / "old").mkdir()
        return [str(empty)], f"{empty}: the folder holds no bar file (.csv, .parquet or .pq, maybe compressed)"
    if case == "two files of one instrument":
        other = bars / "eurusd_daily.csv.gz"
        other.write_bytes(__import__("gzip").compress(paths["EURUSD"].read_bytes()))
        return [str(bars)], f"{paths['EURUSD']} and {other} are both EURUSD: give one file per instrument"
    return [str(bars), "--instrument", "EURUSD"], "--instrument names the instrument of one data file"


class SignalledWhenDropped:
    """Gets SIGTERM while it is finalized: the handler's KeyboardInterrupt is raised in
    its __del__, where the interpreter drops it."""

    def __del__(self):
        os.kill(os.getpid(), signal.SIGTERM)
        for _ in range(1000):  # the handler runs here, at the loop's next turn
            pass


def test_a_signal_dropped_in_a_finalizer_still_stops_the_runs(bars, capsys):
    def progress(done, total):
        if done == 3:
            SignalledWhenDropped()
    with cli._signals_as_ctrl_c() as got:
        with pytest.raises(sw.SweepInterrupted) as stopped:
            sw.sweep(bars, {"k": "0.1:0.9:0.1"}, fixed=FIXED, workers=1, progress=progress)
    assert got == [signal.SIGTERM]
    assert 3 <= len(stopped.value.results) < 9
    assert capsys.readouterr().err == ""


@pytest.mark.filterwarnings("ignore::runner.engine.InstrumentWarning")
@pytest.mark.parametrize("case", ["an empty glob", "a folder without bar files", "two files of one instrument",
                                  "--instrument with several files"])
def test_several_files_refused_in_one_line(tmp_path, case, capsys):
    argv, message = refusal_case(tmp_path, case)
    assert sw.main([*argv, "-g", "k=0.2,0.5", "--workers", "1"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("sweep: error: ") and message in err and len(err.splitlines()) == 1


KEPT_HEAP = """
import resource, sys
from runner import sweep as sw
from runner.sweep import places
from runner.backtest import Backtest
from sweep_fixtures import hand_made_days

prepared = sw.Prepared(Backtest(hand_made_days(days=2500)))  # 60,000 bars: blocks of 480 kB
if sys.argv[1] == "kept":
    places._keep_heap()
params = {"k": 0.3, "t": 0.004, "s": 0.003, "quantity": 100000}
first = prepared.run(params)
for _ in range(30):  # until the heap has what a run needs
    prepared.run(params)
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(8):
    assert prepared.run(params)["stats"] == first["stats"]
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 8)
"""


@pytest.mark.skipif(EMULATED or "libasan" in os.environ.get("LD_PRELOAD", "") or sys.platform != "linux",
                    reason="glibc's own allocator, natively")
def test_a_worker_keeps_the_blocks_of_its_runs():
    """In the environment a dask nanny gives its worker (glibc's trim threshold at
    64 kB), and with the allocator set as the workers set it, a worker's heap soon holds
    what a run needs and later runs take next to no new pages from the kernel; without,
    every run maps its large blocks afresh."""
    faults = {}
    for mode in ("kept", "as it is"):
        done = run_python(KEPT_HEAP.replace("sys.argv[1]", repr(mode)), path=[TESTS],
                          env={"MALLOC_TRIM_THRESHOLD_": "65536"})
        assert done.returncode == 0, done.stderr[-2000:]
        faults[mode] = float(done.stdout)
    assert faults["as it is"] > 400, faults  # pages a run, 4 kB each
    assert faults["kept"] < faults["as it is"] / 5, faults
