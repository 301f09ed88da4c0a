"""Parameter sweeps on a Dask cluster: ``python -m runner.sweep [DATA] -g NAME=VALUES ... [options]``.

Every combination of the swept values (``--search grid``), or the trials an Optuna
TPE sampler proposes (``--search tpe --trials N``), is one backtest: one task on a
``dask.distributed`` cluster, run in a worker process by the same code as a plain
``Backtest(data, ...).run(**params)``, so a row holds exactly the statistics of
that run. The bars are read once here and scattered to every worker once; a task
carries only its parameters. Results stream back as they complete.

The cluster is a LocalCluster of worker processes on this machine (``--workers N``,
default one per core), or an existing one (``--scheduler ADDRESS``; its workers
need barcore and barcore-host installed). A cluster this command started is closed
when it ends, Ctrl-C included: what is pending is cancelled, what completed is
written, and no worker process is left behind.

A run that fails is a row with its error (the other columns empty); the sweep goes
on. The rows, best first by the metric (``--maximize``, ``net_money`` by default,
or ``--minimize``; rows without a value last), hold the parameters under their
names, every statistic under its key, then ``error``.

With ``--walk-forward TRAIN:TEST`` the grid is searched on rolling training spans
and the best combination of each is run on the test span after it
(runner.walkforward); the test spans are stitched into one out-of-sample equity
curve, shown beside the best combination over the whole data.
"""

import argparse
import logging
import math
import os
import sys
import time
import weakref
from contextlib import contextmanager
from dataclasses import dataclass

from runner.data import TIME_UNITS, InputError

__all__ = ["sweep", "walk_forward", "cluster", "SweepInterrupted", "WalkForward", "main"]

DEFAULT_STRATEGY = "strategies.steady_climb"
DEFAULT_COMMISSION = 0.00003
CONNECT_TIMEOUT = "20s"
# dask's own log of a local cluster stays quiet: what goes wrong in a run comes back as
# its row, and closing on Ctrl-C makes the scheduler log messages it can no longer send.
QUIET = logging.CRITICAL + 1


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C during a sweep; `results` holds the rows that completed (best first)."""

    def __init__(self, results):
        super().__init__("sweep interrupted")
        self.results = results


# ------------------------------------------------------------------ the task (runs in a worker)

# Backtest -> {(first, stop): Backtest over those bars}
_SPANS: "weakref.WeakKeyDictionary[object, dict[tuple[int, int], object]]" = weakref.WeakKeyDictionary()
_SPANS_KEPT = 64


def _over(bt, span):
    """`bt` itself, or a Backtest like it over bars[first:stop], made once per worker."""
    if span is None:
        return bt
    from runner.backtest import Backtest

    spans = _SPANS.setdefault(bt, {})
    if span not in spans:
        if len(spans) >= _SPANS_KEPT:
            spans.clear()
        spans[span] = Backtest(bt.bars.slice(*span), cash=bt.cash, commission=bt.commission, session=bt.session,
                               strategy=bt.strategy, instrument=bt.instrument, risk_free=bt.risk_free)
    return spans[span]


def _task(bt, params, span=None, keep_from=None):
    """A task of the cluster: one plain run, bt.run(**params), over bars[span] -> a small
    dict (the statistics, or the error).

    With `keep_from` the equity from that bar of the span on comes back too.
    Exceptions of the run become the row's error; only a dead worker fails the task.
    """
    began = time.perf_counter()
    out = {"stats": None, "error": None, "equity": None, "times": None}
    try:
        run = _over(bt, span)
        result = run.run(**params)
        out["stats"] = result.stats.to_dict()
        if keep_from is not None:
            out["equity"] = result.equity.to_numpy()[keep_from:]
            out["times"] = run.bars.start[keep_from:]
    except Exception as exc:  # noqa: BLE001 - any failure of the run is the row's error
        out["error"] = f"{type(exc).__name__}: {exc}"
    out["seconds"] = time.perf_counter() - began
    return out


def dask_setup(worker):
    """Start-up of the local cluster's workers (loaded as their preload): Ctrl-C at a
    terminal reaches the whole process group; the command that started the cluster
    handles it and closes the workers, which therefore ignore it."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _probe(strategy):
    """Run on every worker before a sweep: can it import the host and the strategy?"""
    from runner.backtest import load_strategy

    load_strategy(strategy)
    return os.getpid()


# ------------------------------------------------------------------ metric and rows

def _score(value):
    """A statistic as a number to rank by (durations in seconds); NaN when it has none."""
    import pandas as pd

    if value is None:
        return math.nan
    if isinstance(value, pd.Timedelta):
        return math.nan if pd.isna(value) else value.total_seconds()
    try:
        value = float(value)
    except (TypeError, ValueError):
        return math.nan
    return value if math.isfinite(value) else math.nan


def _check_metric(metric):
    from runner.stats import KEYS

    if metric not in KEYS:
        raise InputError(f"unknown statistic {metric!r}; the statistics are {', '.join(KEYS)}")


def _frame(names, fixed, done, metric, maximize):
    """The results table: one row per (combination, outcome) of `done`, best first."""
    import numpy as np
    import pandas as pd

    from runner.stats import KEYS

    rows = []
    for combo, outcome in done:
        row = dict(zip(names, combo))
        row.update(fixed)
        stats = outcome["stats"] or {}
        row.update({key: stats.get(key) for key in KEYS})
        row["error"] = outcome["error"]
        rows.append(row)
    columns = list(names) + [n for n in fixed if n not in names] + list(KEYS) + ["error"]
    frame = pd.DataFrame(rows, columns=columns)
    for key in KEYS:
        given = [row[key] for row in rows if row[key] is not None]
        if given and all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in given):
            frame[key] = frame[key].astype("Int64")  # counts stay integers beside the error rows
        elif not given:  # a statistic no run produced stays a float column
            frame[key] = frame[key].astype("float64")
    if len(frame):
        score = np.array([_score(v) for v in frame[metric]])
        key = -score if maximize else score
        order = np.argsort(np.where(np.isnan(key), np.inf, key), kind="stable")
        frame = frame.iloc[order].reset_index(drop=True)
    return frame


# ------------------------------------------------------------------ searches

class _Grid:
    """Every combination, all submitted at once."""

    def __init__(self, combos, span=None, keep_from=None):
        self.combos = list(combos)
        self.span, self.keep_from = span, keep_from
        self.total = len(self.combos)
        self.asked = 0
        self.answered = 0  # trials of the last ask answered without a run: none here
        self.done = []

    def ask(self, _capacity):
        new, self.asked = self.combos[self.asked:], self.total
        return new

    def tell(self, combo, outcome):
        self.done.append((combo, outcome))
        return 1

    @property
    def finished(self):
        return len(self.done) == self.total


class _Tpe:
    """Optuna's TPE sampler over the grid's axes: up to `batch` trials in flight, each told
    its result as it completes. A combination asked again is told its known result."""

    def __init__(self, axes, trials, metric, maximize, batch, seed=None, span=None):
        import optuna

        optuna.logging.set_verbosity(optuna.logging.WARNING)
        self.study = optuna.create_study(direction="maximize" if maximize else "minimize",
                                         sampler=optuna.samplers.TPESampler(seed=seed))
        self.axes, self.metric, self.batch = axes, metric, max(1, batch)
        self.span, self.keep_from = span, None
        self.total = trials
        self.asked = 0
        self.told = 0
        self.answered = 0
        self.done = []          # (combo, outcome) of each distinct combination run
        self.known = {}         # combo -> outcome
        self.waiting = {}       # combo -> [trial] in flight

    def _value(self, outcome):
        return math.nan if outcome["error"] else _score((outcome["stats"] or {}).get(self.metric))

    def _tell(self, trial, outcome):
        from optuna.trial import TrialState

        value = self._value(outcome)
        if math.isnan(value):
            self.study.tell(trial, state=TrialState.FAIL)
        else:
            self.study.tell(trial, value)
        self.told += 1

    def ask(self, capacity):
        new = []
        told = 0
        while self.asked < self.total and len(self.waiting) + len(new) < min(self.batch, capacity):
            trial = self.study.ask()
            self.asked += 1
            combo = tuple(a.values[trial.suggest_int(a.name, 0, len(a) - 1)] for a in self.axes)
            if combo in self.known:
                self._tell(trial, self.known[combo])
                told += 1
            elif combo in self.waiting:
                self.waiting[combo].append(trial)
            else:
                self.waiting[combo] = [trial]
                new.append(combo)
        self.answered = told
        return new

    def tell(self, combo, outcome):
        self.known[combo] = outcome
        self.done.append((combo, outcome))
        trials = self.waiting.pop(combo)
        for trial in trials:
            self._tell(trial, outcome)
        return len(trials)

    @property
    def finished(self):
        return self.told == self.total


# ------------------------------------------------------------------ progress

class _Progress:
    """tqdm's bar on a terminal; otherwise plain lines, at the first result, every
    `interval` seconds and at the last; or the caller's callable, called as
    callback(done, total) after each result."""

    def __init__(self, total, mode, stream=None, interval=5.0):
        self.stream = stream or sys.stderr
        self.callback = mode if callable(mode) else None
        if self.callback is not None:
            mode = False
        if mode in (None, True, "auto"):
            mode = "bar" if self.stream.isatty() else "lines"
        self.mode, self.total, self.interval = mode, total, interval
        self.n = 0
        self.bar = None
        self.began = self.last = time.monotonic()
        if mode == "bar":
            from tqdm import tqdm  # type: ignore[import-untyped]

            self.bar = tqdm(total=total, unit=" runs", file=self.stream, dynamic_ncols=True)
        elif mode not in ("lines", False, None):
            raise ValueError(f"progress must be 'auto', 'bar', 'lines' or False, not {mode!r}")

    def grow(self, extra):
        self.total += extra
        if self.bar is not None:
            self.bar.total = self.total
            self.bar.refresh()

    def update(self, n):
        if not n:
            return
        self.n += n
        if self.callback is not None:
            self.callback(self.n, self.total)
        elif self.bar is not None:
            self.bar.update(n)
        elif self.mode == "lines":
            now = time.monotonic()
            if self.n == n or now - self.last >= self.interval or self.n >= self.total:  # first, every interval, last
                self.last = now
                self._line(now)

    def _line(self, now):
        from tqdm import tqdm  # type: ignore[import-untyped]

        text = tqdm.format_meter(self.n, self.total, now - self.began, unit=" runs",
                                 bar_format="{n_fmt}/{total_fmt} runs done, {rate_fmt}, {remaining} left")
        print(f"sweep: {text}", file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()


# ------------------------------------------------------------------ the cluster

def _cores():
    return os.process_cpu_count() or 1


@contextmanager
def cluster(workers=None, scheduler=None):
    """A dask Client: connected to `scheduler`, or to a LocalCluster of `workers` worker
    processes (one thread each) started here and closed on leaving, however it is left."""
    import dask
    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler, timeout=CONNECT_TIMEOUT, set_as_default=False)
        except (OSError, TimeoutError) as exc:
            raise InputError(f"cannot reach the dask scheduler at {scheduler}: {exc}") from None
        try:
            yield client
        finally:
            client.close()
        return
    workers = workers or _cores()
    if workers < 1:
        raise InputError("--workers must be at least 1")
    # A run that kills its worker (a crash in compiled code) is retried once, not
    # on three more workers. The workers' sampling profiler (a thread taking the
    # interpreter lock every 10 ms) only slows the runs down.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1, "distributed.worker.profile.enabled": False}):
        local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                             dashboard_address="127.0.0.1:0", silence_logs=QUIET,
                             preload=[__name__])
    try:
        client = Client(local, set_as_default=False)
        try:
            yield client
        finally:
            client.close()
    finally:
        local.close()


def _worker_count(client):
    return sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())


RESUBMITS = 2  # times a task is sent again after its bars were lost with their workers


def _execute(client, bt, searches, progress, on_finished=None):
    """Runs the searches' tasks on the cluster until every search is finished.

    `on_finished(search)` may return more searches (started at once). A task whose
    worker died is retried by the scheduler (once on a cluster started here); one
    that keeps killing its workers is a row with the error. When every worker
    holding the bars died, the tasks waiting for them are cancelled by the
    scheduler, and a result held by a worker that died is lost: the bars are
    scattered again and those tasks sent again. A
    KeyboardInterrupt cancels every task in flight and is raised again.
    """
    from concurrent.futures import CancelledError

    from distributed import as_completed

    capacity = max(1, _worker_count(client))
    data = [client.scatter(bt, broadcast=True, hash=False)]  # the bars go to each worker once
    flight = {}  # future -> (search, combo, the scatter it depends on)
    resent = {}
    # Each result is fetched as soon as its task is done: one left on a worker that
    # dies before it is read is lost (and that task is sent again, below).
    stream = as_completed(loop=client.loop, with_results=True, raise_errors=False)

    def submit(search, combos):
        # One map for the lot: a submit per task costs the scheduler (which runs in
        # this process for a local cluster) several times more.
        params = [dict(zip(search.names, combo)) | search.fixed for combo in combos]
        n = len(params)
        futures = client.map(_task, [data[-1]] * n, params, [search.span] * n, [search.keep_from] * n,
                             pure=False)
        for future, combo in zip(futures, combos):
            flight[future] = (search, combo, len(data))
        stream.update(futures)

    def start(search):
        combos = search.ask(capacity)
        if combos:
            submit(search, combos)
        progress.update(search.answered)

    def check(search):
        if search.finished and on_finished is not None:
            for more in on_finished(search) or ():
                progress.grow(more.total)
                start(more)
                check(more)

    try:
        for search in searches:
            start(search)
            check(search)
        for future, outcome in stream:
            search, combo, scattered = flight.pop(future)
            if isinstance(outcome, tuple):  # a failed task: (type, exception, traceback)
                outcome = outcome[1]
            lost = future.status == "cancelled" or isinstance(outcome, CancelledError)
            if lost and resent.get((id(search), combo), 0) < RESUBMITS:
                resent[(id(search), combo)] = resent.get((id(search), combo), 0) + 1
                if scattered == len(data):  # the first to find these bars gone scatters them again
                    data.append(client.scatter(bt, broadcast=True, hash=False))
                submit(search, [combo])
                continue
            if isinstance(outcome, BaseException):  # the task kept killing its workers, or was lost
                error = f"{type(outcome).__name__}: {outcome}"
                if lost:  # dask dropped it with its workers each time it was sent
                    error = f"WorkerLost: lost with its worker {RESUBMITS + 1} times (last: {error})"
                outcome = {"stats": None, "error": error, "equity": None, "times": None, "seconds": math.nan}
            progress.update(search.tell(combo, outcome))
            start(search)
            check(search)
    except KeyboardInterrupt:
        client.cancel(list(flight), force=True)
        raise
    finally:
        progress.close()
        client.cancel(data, force=True)


# ------------------------------------------------------------------ the Python form

def _prepare(data, grid, fixed, metric, options):
    """Everything checked before a task starts: the metric, the strategy, the grid, the
    money, the data. -> (Backtest, axes, fixed values)."""
    from runner import engine
    from runner import grid as grids
    from runner.backtest import Backtest, declared_parameters, load_strategy

    _check_metric(metric)
    declared = declared_parameters(load_strategy(options["strategy"]))
    axes = grids.parse_axes(grid, declared)
    fixed = grids.parse_fixed(fixed, declared, axes)
    engine._money(options["cash"], options["commission"])  # the engine's check, once here
    return Backtest(data, **options), axes, fixed


def _search(kind, axes, fixed, trials, metric, maximize, workers, seed, span=None):
    from runner import grid as grids

    if kind == "grid":
        search = _Grid(grids.combinations(axes), span=span)
    elif kind == "tpe":
        if not trials or trials < 1:
            raise InputError("--search tpe needs --trials N (N at least 1)")
        search = _Tpe(axes, trials, metric, maximize, workers, seed=seed, span=span)
    else:
        raise InputError(f"--search must be grid or tpe, not {kind!r}")
    search.names, search.fixed = [a.name for a in axes], fixed
    return search


def sweep(data, grid, *, fixed=None, search="grid", trials=None, maximize="net_money", minimize=None,
          workers=None, scheduler=None, cash=10000.0, commission=DEFAULT_COMMISSION, spread=None,
          session=None, strategy=DEFAULT_STRATEGY, start=None, end=None, sep=None, time_unit=None,
          instrument=None, risk_free=0.0, progress="auto", seed=None):
    """Backtests over a grid of parameters on a dask cluster -> pandas.DataFrame, best first.

    `data` and the options from `cash` to `risk_free` as for runner.backtest.Backtest
    (each run is that Backtest's run(**params)); `grid` maps each swept name
    to 'START:STOP:STEP', 'V1,V2,...' or a list of values; `fixed` maps names to
    values held for every run. `search` "grid" runs every combination, "tpe" runs
    `trials` trials of Optuna's TPE sampler. The metric is `minimize` if given, else
    `maximize`. `workers` / `scheduler`: see `cluster`. `progress`: "auto" (a bar on
    a terminal, lines otherwise), "bar", "lines", False, or a callable called as
    progress(done, total) after each result.

    Ctrl-C raises SweepInterrupted, whose `results` hold the rows that completed.
    """
    metric, best_high = (minimize, False) if minimize else (maximize, True)
    options = dict(cash=cash, commission=commission, spread=spread, session=session, strategy=strategy,
                   start=start, end=end, sep=sep, time_unit=time_unit, instrument=instrument, risk_free=risk_free)
    bt, axes, fixed = _prepare(data, grid, fixed, metric, options)
    with cluster(workers, scheduler) as client:
        _check_workers(client, strategy)
        found = _search(search, axes, fixed, trials, metric, best_high, _worker_count(client), seed)
        bar = _Progress(found.total, progress)
        try:
            _execute(client, bt, [found], bar)
        except KeyboardInterrupt:
            raise SweepInterrupted(_frame(found.names, fixed, found.done, metric, best_high)) from None
    return _frame(found.names, fixed, found.done, metric, best_high)


def _check_workers(client, strategy):
    if not client.scheduler_info()["workers"]:
        raise InputError("the dask cluster has no workers")
    try:
        client.run(_probe, strategy)
    except Exception as exc:  # noqa: BLE001 - reported as one line
        raise InputError(f"a dask worker cannot run the strategy {strategy!r}: {type(exc).__name__}: {exc}"
                         " (workers need barcore and barcore-host installed)") from None


# ------------------------------------------------------------------ walk-forward

@dataclass
class WalkForward:
    """The outcome of a walk-forward test.

    `windows`: one row per window (spans, the chosen parameters, the training
    metric, the test span's statistics); `times`, `out_of_sample`: the stitched
    test-span equity; `results`: the sweep over the whole data (as sweep()
    returns it), `in_sample` its best row and `in_sample_equity` that run's
    equity at every bar (`bar_times`).
    """

    windows: object
    results: object
    times: object
    out_of_sample: object
    in_sample: object
    in_sample_equity: object
    bar_times: object
    metric: str
    initial_cash: float

    def in_sample_curve(self):
        """The in-sample best's equity over the out-of-sample span, from the initial cash
        at its first bar (as the stitched curve starts): (bar times, values)."""
        import numpy as np

        if self.in_sample_equity is None or not len(self.times):
            return np.empty(0), np.empty(0)
        first = int(np.searchsorted(self.bar_times, self.times[0]))
        before = self.in_sample_equity[first - 1] if first else self.initial_cash
        return self.bar_times[first:], self.in_sample_equity[first:] - before + self.initial_cash


def walk_forward(data, grid, spans, *, fixed=None, search="grid", trials=None, maximize="net_money",
                 minimize=None, workers=None, scheduler=None, cash=10000.0, commission=DEFAULT_COMMISSION,
                 spread=None, session=None, strategy=DEFAULT_STRATEGY, start=None, end=None, sep=None,
                 time_unit=None, instrument=None, risk_free=0.0, progress="auto", seed=None):
    """Walk-forward test -> WalkForward. `spans` is 'TRAIN:TEST' (e.g. '180d:30d') or
    (train, test) in seconds; the other arguments as for sweep()."""
    import numpy as np
    import pandas as pd

    from runner import walkforward

    metric, best_high = (minimize, False) if minimize else (maximize, True)
    train, test = walkforward.parse_spans(spans) if isinstance(spans, str) else spans
    options = dict(cash=cash, commission=commission, spread=spread, session=session, strategy=strategy,
                   start=start, end=end, sep=sep, time_unit=time_unit, instrument=instrument, risk_free=risk_free)
    bt, axes, fixed = _prepare(data, grid, fixed, metric, options)
    bars = bt.bars
    wins = walkforward.windows(bars.start, bars.end, bt.session.day_of(bars.start), train, test)
    if not wins:
        raise InputError(f"the data ({len(bars)} bars) is too short for a training span of "
                         f"{pd.Timedelta(seconds=train)} followed by a test span")
    names = [a.name for a in axes]
    tests = {}
    in_sample = []

    with cluster(workers, scheduler) as client:
        _check_workers(client, strategy)
        n = _worker_count(client)
        whole = _search(search, axes, fixed, trials, metric, best_high, n, seed)
        trains = {}
        for w in wins:
            s = _search(search, axes, fixed, trials, metric, best_high, n, seed, span=w.train)
            trains[id(s)] = (w, s)

        def on_finished(search):
            if search is whole:  # the best over the whole data once more, with its equity
                best = _frame(names, fixed, whole.done, metric, best_high)
                best = best[best["error"].isna()]
                if not len(best):
                    return ()
                again = _Grid([tuple(best.iloc[0][name] for name in names)], keep_from=0)
                again.names, again.fixed = names, fixed
                in_sample.append(again)
                return (again,)
            if id(search) not in trains:
                return ()
            w, s = trains[id(search)]
            best = _frame(names, fixed, s.done, metric, best_high)
            usable = best[best["error"].isna()] if len(best) else best
            if not len(usable):
                tests[w.index] = (None, None)
                return ()
            combo = tuple(usable.iloc[0][name] for name in names)
            one = _Grid([combo], span=(w.warmup, w.test[1]), keep_from=w.test[0] - w.warmup)
            one.names, one.fixed = names, fixed
            tests[w.index] = (usable.iloc[0], one)
            return (one,)

        searches = [whole] + [s for _, s in trains.values()]
        bar = _Progress(sum(s.total for s in searches), progress)
        _execute(client, bt, searches, bar, on_finished)

    in_rows = _frame(names, fixed, whole.done, metric, best_high)
    in_equity = in_sample[0].done[0][1]["equity"] if in_sample else None

    rows, pieces, times = [], [], []
    for w in wins:
        chosen, one = tests[w.index]
        row = {"window": w.index, "train_start": bars.start[w.train[0]], "train_end": bars.start[w.train[1] - 1],
               "test_start": bars.start[w.test[0]], "test_end": bars.start[w.test[1] - 1],
               "partial": w.partial}
        if one is None:
            row["error"] = "no combination ran on the training span"
            rows.append(row)
            continue
        outcome = one.done[0][1]
        row.update({name: chosen[name] for name in names})
        row[f"train_{metric}"] = chosen[metric]
        row.update({f"test_{k}": v for k, v in (outcome["stats"] or {}).items()})
        row["error"] = outcome["error"]
        rows.append(row)
        if outcome["equity"] is not None:
            pieces.append(outcome["equity"])
            times.append(outcome["times"])
    table = pd.DataFrame(rows)
    for col in ("train_start", "train_end", "test_start", "test_end"):
        table[col] = pd.to_datetime(table[col], unit="s", utc=True)
    return WalkForward(table, in_rows, np.concatenate(times) if times else np.empty(0),
                       walkforward.stitch(float(cash), pieces),
                       in_rows.iloc[0] if len(in_rows) else None, in_equity, bars.start, metric, float(cash))


# ------------------------------------------------------------------ command line

SHOWN = ("net_money", "return_pct", "sharpe", "max_drawdown_pct", "closed", "win_rate")


def _parser():
    p = argparse.ArgumentParser(
        prog="python -m runner.sweep",
        description="Backtest a strategy over a grid of parameters (or Optuna's TPE search) on a dask "
                    "cluster; print the best rows, write the table and a heatmap.")
    p.add_argument("data", nargs="?", help="bar file, CSV or Parquet (default: the bundled hourly EUR/USD bars)")
    p.add_argument("-g", "--grid", action="append", default=[], metavar="NAME=VALUES",
                   help="a swept parameter: NAME=START:STOP:STEP (STOP included) or NAME=V1,V2,... (repeatable)")
    p.add_argument("-p", "--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter held fixed for every run (repeatable)")
    p.add_argument("--search", choices=("grid", "tpe"), default="grid",
                   help="grid: every combination (default); tpe: Optuna's TPE sampler over the grid's values")
    p.add_argument("--trials", type=int, help="trials of --search tpe")
    p.add_argument("--seed", type=int, help="seed of the TPE sampler (default: random)")
    goal = p.add_mutually_exclusive_group()
    goal.add_argument("--maximize", metavar="METRIC", default="net_money",
                      help="statistic to rank by, highest first (default net_money)")
    goal.add_argument("--minimize", metavar="METRIC", help="statistic to rank by, lowest first")
    p.add_argument("--walk-forward", metavar="TRAIN:TEST",
                   help="walk-forward test over rolling windows, e.g. 180d:30d")
    p.add_argument("--workers", type=int, help="worker processes of the local cluster (default: one per core)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="use the dask cluster at ADDRESS, e.g. tcp://host:8786")
    p.add_argument("--out", metavar="DIR", help="write results.csv, results.parquet and the charts into DIR")
    p.add_argument("--top", type=int, default=10, help="rows printed (default 10)")
    p.add_argument("--strategy", default=DEFAULT_STRATEGY, help=f"strategy module (default {DEFAULT_STRATEGY})")
    p.add_argument("--cash", type=float, default=10000.0, help="initial cash (default 10000)")
    p.add_argument("--commission", type=float, default=DEFAULT_COMMISSION,
                   help=f"commission rate per leg, of price x quantity (default {DEFAULT_COMMISSION})")
    p.add_argument("--spread", type=float, help="ask - bid for a file of bid prices only (default 0.0001)")
    p.add_argument("--session", help="period rule: fx, utc or HH:MM/Area/City (default: fx for FX data)")
    p.add_argument("--sep", help="column separator of a CSV file (default: detected)")
    p.add_argument("--time-unit", choices=tuple(TIME_UNITS), help="unit of epoch-number timestamps (default s)")
    p.add_argument("--start", help="first bar time taken (UTC unless an offset is given)")
    p.add_argument("--end", help="bars before this time are taken")
    p.add_argument("--instrument", help="the data's instrument; the strategy declares its own, a difference warns")
    p.add_argument("--risk-free", type=float, default=0.0, help="annual risk-free rate for Sharpe and Sortino "
                   "(0.02 is 2%%; default 0)")
    return p


def _table_text(frame, names, metric, top):
    cols = list(dict.fromkeys([*names, metric, *SHOWN, "error"]))
    shown = frame.loc[:, [c for c in cols if c in frame.columns]].head(top)
    if "error" in shown and shown["error"].isna().all():
        shown = shown.drop(columns="error")
    return shown.to_string(index=False, float_format=lambda v: f"{v:.6g}", na_rep="-")


def _frame_writers(frame, folder, stem):
    import importlib.util

    out = [(os.path.join(folder, f"{stem}.csv"), lambda f: frame.to_csv(f, index=False))]
    notes = []
    if importlib.util.find_spec("pyarrow") or importlib.util.find_spec("fastparquet"):
        out.append((os.path.join(folder, f"{stem}.parquet"), lambda f: frame.to_parquet(f, index=False)))
    else:
        notes.append(f"{stem}.parquet left out: it needs pyarrow")
    return out, notes


def _heatmap_writer(frame, names, metric, maximize, folder):
    if len(names) < 2:
        return [], []
    if not any(math.isfinite(_score(v)) for v in frame.loc[frame["error"].isna(), metric]):
        return [], [f"heatmap.png left out: no run has a value of {metric}"]
    try:
        from runner import sweepchart
    except ImportError as exc:
        return [], [f"heatmap.png left out: it needs matplotlib ({exc})"]
    path = os.path.join(folder, "heatmap.png")
    return [(path, lambda f: sweepchart.heatmap(frame, names[1], names[0], metric, maximize, f, fmt="png"))], []


def _write(outputs, notes):
    from runner import outputs as safe

    safe.write_all(outputs)
    for path, _ in outputs:
        print(f"written: {path}")
    for note in notes:
        print(f"note: {note}")


def _walk_forward_text(wf, names, metric):
    import pandas as pd

    t = wf.windows.copy()
    for col in ("train_start", "train_end", "test_start", "test_end"):
        t[col] = t[col].dt.strftime("%Y-%m-%d")
    t["train"] = t["train_start"] + " .. " + t["train_end"]
    t["test"] = t["test_start"] + " .. " + t["test_end"] + t["partial"].map({True: " (partial)", False: ""})
    cols = ["window", "train", "test", *names, f"train_{metric}", f"test_{metric}", "test_net_money",
            "test_closed", "error"]
    t = t.loc[:, list(dict.fromkeys(c for c in cols if c in t.columns))]
    if "error" in t and t["error"].isna().all():
        t = t.drop(columns="error")
    lines = [t.to_string(index=False, float_format=lambda v: f"{v:.6g}", na_rep="-"), ""]
    cash = wf.initial_cash
    if len(wf.times):
        span = f"{pd.Timestamp(wf.times[0], unit='s'):%Y-%m-%d} .. {pd.Timestamp(wf.times[-1], unit='s'):%Y-%m-%d}"
        lines.append(f"out of sample, the test spans stitched ({span}): net money "
                     f"{wf.out_of_sample[-1] - cash:,.2f}, final equity {wf.out_of_sample[-1]:,.2f}")
        _, curve = wf.in_sample_curve()
        if len(curve):
            params = ", ".join(f"{n}={wf.in_sample[n]:g}" for n in names)
            lines.append(f"in-sample best over all data ({params}): net money over the same span "
                         f"{curve[-1] - cash:,.2f}, over all data {wf.in_sample['net_money']:,.2f}")
    else:
        lines.append("no test span ran")
    return "\n".join(lines)


def main(argv=None):
    args = _parser().parse_args(argv)
    from runner import outputs as safe

    names = []
    try:
        if args.top < 0:
            raise InputError("--top must be at least 0")
        if args.workers is not None and args.scheduler:
            raise InputError("--workers and --scheduler exclude each other")
        if args.search == "grid" and args.trials is not None:
            raise InputError("--trials goes with --search tpe")
        metric, maximize = (args.minimize, False) if args.minimize else (args.maximize, True)
        for flag, value in (("--cash", args.cash), ("--commission", args.commission)):
            if not math.isfinite(value) or value < 0:
                raise InputError(f"{flag} must be a finite number of at least 0, got {value!r}")
        if args.out:
            planned = ["results.csv", "results.parquet", "heatmap.png"]
            if args.walk_forward:
                planned += ["windows.csv", "windows.parquet", "equity.csv", "walkforward.png"]
            safe.check([os.path.join(args.out, name) for name in planned])
        names = [item.partition("=")[0].strip() for item in args.grid]
        kwargs = dict(fixed=args.param, search=args.search, trials=args.trials,
                      maximize=None if args.minimize else args.maximize, minimize=args.minimize,
                      workers=args.workers, scheduler=args.scheduler, cash=args.cash, commission=args.commission,
                      spread=args.spread, session=args.session, strategy=args.strategy, start=args.start,
                      end=args.end, sep=args.sep, time_unit=args.time_unit, instrument=args.instrument,
                      risk_free=args.risk_free, seed=args.seed)
        from runner.data import bundled_data

        data = args.data or bundled_data()
        if args.walk_forward:
            return _main_walk_forward(args, data, names, metric, maximize, kwargs)
        try:
            frame = sweep(data, args.grid, **kwargs)
            interrupted = False
        except SweepInterrupted as stop:
            frame, interrupted = stop.results, True
        print(_table_text(frame, names, metric, args.top))
        errors = int(frame["error"].notna().sum())
        print(f"{len(frame)} runs{', ' + str(errors) + ' failed' if errors else ''}"
              f"{' (interrupted: the rest was cancelled)' if interrupted else ''}")
        if args.out:
            outs, notes = _frame_writers(frame, args.out, "results")
            more, more_notes = _heatmap_writer(frame, names, metric, maximize, args.out)
            _write(outs + more, notes + more_notes)
        return 130 if interrupted else 0
    except (InputError, safe.OutputError) as exc:
        print(f"sweep: error: {exc}", file=sys.stderr)
        return 1


def _main_walk_forward(args, data, names, metric, maximize, kwargs):
    import pandas as pd

    try:
        wf = walk_forward(data, args.grid, args.walk_forward, **kwargs)
    except KeyboardInterrupt:
        print("sweep: interrupted; a walk-forward writes nothing until every window has run", file=sys.stderr)
        return 130
    print(_walk_forward_text(wf, names, metric))
    if args.out:
        outs, notes = _frame_writers(wf.windows, args.out, "windows")
        curve = pd.DataFrame({"time": pd.to_datetime(wf.times, unit="s", utc=True), "out_of_sample": wf.out_of_sample})
        _, in_sample = wf.in_sample_curve()
        if len(in_sample) == len(curve):
            curve["in_sample_best"] = in_sample
        outs.append((os.path.join(args.out, "equity.csv"), lambda f: curve.to_csv(f, index=False)))
        try:
            from runner import sweepchart
        except ImportError as exc:
            notes.append(f"walkforward.png left out: it needs matplotlib ({exc})")
        else:
            outs.append((os.path.join(args.out, "walkforward.png"),
                         lambda f: sweepchart.walk_forward(wf, f, fmt="png")))
        more, more_notes = _frame_writers(wf.results, args.out, "results")
        heat, heat_notes = _heatmap_writer(wf.results, names, metric, maximize, args.out)
        _write(outs + more + heat, notes + more_notes + heat_notes)
    return 0


if __name__ == "__main__":
    # Run as the module runner.sweep, not as __main__: the workers find the task
    # functions by that name (and the local cluster's workers load it at start).
    from runner.sweep import main as _main

    sys.exit(_main())
