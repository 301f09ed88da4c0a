"""Parameter sweeps: ``python -m runner.sweep [DATA] -g NAME=VALUES ... [options]``.

Every combination of the swept values (``--search grid``), or the trials an Optuna
TPE sampler proposes (``--search tpe --trials N``), is one backtest, run by the same
code as a plain ``Backtest(data, ...).run(**params)``, so a row holds exactly the
statistics of that run. The bars are read once here; a task of several runs carries
only their parameters. Results stream back as they complete.

DATA may be several files (several paths, a folder, a glob pattern), one instrument
each: every combination runs on every one, the rows get an `instrument` column, and
across() gives each combination's median and worst over the instruments. The files do
not travel: each worker reads them itself, by the same absolute paths.

The runs go in this process, on a pool of worker processes forked from it (``--workers
N``, default one per core; where it can fork), or on a ``dask.distributed`` cluster: a
LocalCluster of worker processes on this machine (``--local``), or an existing one
(``--scheduler ADDRESS``; its workers need barcore and barcore-host installed), the
prepared Backtest scattered to every worker once. Workers this command started are
ended when it ends, Ctrl-C included: what is pending is cancelled, what completed is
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
import collections
import contextlib
import itertools
import logging
import math
import os
import sys
import time
import warnings
import weakref
from dataclasses import dataclass

from runner.data import TIME_UNITS, InputError
from runner.sessions import Session

__all__ = ["sweep", "walk_forward", "across", "cluster", "Prepared", "SweepInterrupted", "WalkForwardInterrupted", "ClusterLost",
           "WalkForward", "main"]

DEFAULT_STRATEGY = "strategies.steady_climb"
DEFAULT_COMMISSION = 0.00003
CONNECT_TIMEOUT = 10.0  # seconds a scheduler has to answer
# dask's own log of a local cluster stays quiet: what goes wrong in a run comes back as
# its row, and closing on Ctrl-C makes the scheduler log messages it can no longer send.
QUIET = logging.CRITICAL + 1


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C during a sweep; `results` holds the rows that completed (best first)."""

    def __init__(self, results):
        super().__init__("sweep interrupted")
        self.results = results


# ------------------------------------------------------------------ the prepared runs

# Backtests over the spans of a walk-forward kept per process, at most this many.
_SPANS_KEPT = 64


class _KnownDays(Session):
    """A Backtest's session that knows the session day of each of its bars: a run asks
    for them three times (the engine's check, the broker, the daily statistics), every
    run of a sweep for the same ones. Equal to the session it stands for."""

    __slots__ = ("start", "day")

    def __init__(self, session, start):
        super().__init__(session.rule, session.rollover, session.zone, session.weekend_to_monday)
        self.start = start
        self.day = session.day_of(start)
        self.day.flags.writeable = False

    def day_of(self, start):
        return self.day if start is self.start else super().day_of(start)


class Prepared:
    """What every run of a sweep shares, made once in each process that runs them: the
    Backtest (bars, session, money, strategy), the session day of every bar, and the
    Backtests over the spans of a walk-forward. A run is the Backtest's own run, less the
    frames a sweep does not keep (the trades, the equity as a Series): a row holds
    exactly the statistics of the plain run.

    It travels to a worker by value, the strategy included: a strategy module written in
    Python (a file, a module made in a notebook, one the workers could not import) goes
    as its functions, pickled by value; a compiled one goes by its name.
    """

    def __init__(self, bt):
        self.bt = bt
        self._spans = {}
        self._days = {}  # id of a Backtest held here -> its _KnownDays

    def __reduce__(self):
        return _unpack, (_pack(self.bt),)

    def backtest(self, span=None):
        """The Backtest, or one like it over bars[first:stop] (made once here)."""
        if span is None:
            return self.bt
        if span not in self._spans:
            from runner.backtest import Backtest

            if len(self._spans) >= _SPANS_KEPT:
                for old in self._spans.values():
                    self._days.pop(id(old), None)
                self._spans.clear()
            bt = self.bt
            self._spans[span] = Backtest(bt.bars.slice(*span), cash=bt.cash, commission=bt.commission,
                                         session=bt.session, strategy=bt.strategy, instrument=bt.instrument,
                                         risk_free=bt.risk_free)
        return self._spans[span]

    def _session(self, bt):
        known = self._days.get(id(bt))
        if known is None:
            known = self._days[id(bt)] = _KnownDays(bt.session, bt.bars.start)
        return known

    def run(self, params, span=None, keep_from=None):
        """One run -> a small dict: the statistics or the error, the seconds it took and,
        with `keep_from`, the equity (and bar times) from that bar of the span on.
        Exceptions of the run become the error; only a dead process loses it."""
        from runner import stats

        began = time.perf_counter()
        out = {"stats": None, "error": None, "equity": None, "times": None}
        try:
            bt = self.backtest(span)
            result = bt.engine_run(params, self._session(bt), periods=False)
            # floats, as the plain run's Series of them holds every statistic
            out["stats"] = {key: float(value) for key, value in stats.compute(result, bt.risk_free).items()}
            if keep_from is not None:
                out["equity"] = result.equity[keep_from:]
                out["times"] = bt.bars.start[keep_from:]
        except Exception as exc:  # noqa: BLE001 - any failure of the run is the row's error
            out["error"] = f"{type(exc).__name__}: {exc}"
        out["seconds"] = time.perf_counter() - began
        return out


def _by_value(strategy):
    """True for a strategy whose hooks are Python functions: it goes to the workers as
    those functions, whether or not they could import its module."""
    import types

    return any(isinstance(getattr(strategy, hook, None), types.FunctionType)
               for hook in ("init", "on_new_bar", "on_new_bar_periodically"))


class _Shipped:
    """A Python strategy module as its attributes, rebuilt as a module where it lands."""

    def __init__(self, module):
        self.name = module.__name__
        self.attrs = {k: v for k, v in vars(module).items() if not (k.startswith("__") and k.endswith("__"))}

    def module(self):
        import types

        mod = types.ModuleType(self.name)
        mod.__dict__.update(self.attrs)
        return mod


def _pack(bt):
    """A Backtest as bytes a worker can load without importing the strategy's module."""
    state = dict(bt.__dict__)
    return _dumps(state, state.pop("strategy"))


def _dumps(payload, strategy):
    """(payload, the strategy as it travels) as bytes: a Python strategy by value, a
    compiled one by its name."""
    import types

    import cloudpickle  # type: ignore[import-untyped]

    module = sys.modules.get(getattr(strategy, "__name__", None)) if isinstance(strategy, types.ModuleType) else None
    if not _by_value(strategy):
        shipped = ("name", strategy.__name__ if isinstance(strategy, types.ModuleType) else strategy)
    elif isinstance(strategy, types.ModuleType):
        shipped = ("module", _Shipped(strategy))
    else:
        shipped = ("object", strategy)
    registered = False
    if module is strategy and _by_value(strategy):
        try:
            cloudpickle.register_pickle_by_value(module)
            registered = True
        except (ValueError, TypeError):
            pass
    try:
        return cloudpickle.dumps((payload, shipped))
    finally:
        if registered:
            cloudpickle.unregister_pickle_by_value(module)


def _loads(blob):
    """-> (payload, the strategy loaded) of _dumps' bytes."""
    import pickle

    from runner.backtest import load_strategy

    payload, (kind, strategy) = pickle.loads(blob)
    return payload, load_strategy(strategy.module() if kind == "module" else strategy)


def _unpack(blob):
    from runner.backtest import Backtest

    state, strategy = _loads(blob)
    bt = Backtest.__new__(Backtest)
    bt.__dict__.update(state)
    bt.strategy = strategy
    return Prepared(bt)


class _Parts:
    """The prepared runs of several instruments, one data file each: part i is the
    Prepared of labels[i]. It travels to a worker as the files' paths, with the options
    and the strategy: each worker reads the files itself (once, when it gets them), so
    the bars never go through the scheduler, and every worker must see the files at the
    same path."""

    def __init__(self, parts, labels, sources, options):
        self.parts, self.labels = parts, labels
        self._sources, self._options = sources, options  # (path, instrument, session) per part; Backtest's options

    def __reduce__(self):
        return _unpack_parts, (_dumps((self._sources, self._options, self.labels), self.parts[0].bt.strategy),)

    def run(self, params, span=None, keep_from=None, part=0):
        from runner.engine import InstrumentWarning

        with warnings.catch_warnings():  # said once for each file, before any run
            warnings.simplefilter("ignore", InstrumentWarning)
            return self.parts[part].run(params, span, keep_from)


def _unpack_parts(blob):
    from runner.backtest import Backtest

    (sources, options, labels), strategy = _loads(blob)
    parts = [Prepared(Backtest(path, strategy=strategy, session=session, instrument=instrument, **options))
             for path, instrument, session in sources]
    return _Parts(parts, labels, sources, options)


def _prepared(data, options):
    """The runs' Prepared over `data`, or the _Parts of the several files it names.

    Each file is one instrument, named by the data (a currency pair in the file name, a
    ticker) or else by the file's name. A strategy that declares its instrument trades
    it on every file (a file that looks like another is warned about); one that declares
    none trades each file's."""
    from runner import data as data_layer
    from runner.backtest import Backtest, declared_instrument, load_strategy
    from runner.engine import InstrumentWarning

    files = data_layer.data_files(data)
    if files is None or len(files) == 1:
        return Prepared(Backtest(data if files is None else files[0], **options))
    if options["instrument"] is not None:
        raise InputError("instrument= names the instrument of one data file; several files name their own "
                         "(in the file name or the data's ticker, else the file's name is the instrument)")
    strategy = load_strategy(options["strategy"])
    declared = declared_instrument(strategy)
    reading = {k: options[k] for k in ("spread", "sep", "time_unit", "start", "end")}
    money = {k: options[k] for k in ("cash", "commission", "risk_free")}
    parts, labels, sources, seen = [], [], [], {}
    for path in files:
        bars = data_layer.load(path, **reading)
        label = bars.instrument or data_layer.file_stem(path)
        if label in seen:
            raise InputError(f"{seen[label]} and {path} are both {label}: give one file per instrument")
        seen[label] = path
        if declared and bars.instrument is not None and bars.instrument != declared:
            warnings.warn(f"the data ({bars.source}) looks like {bars.instrument}, the strategy trades {declared}",
                          InstrumentWarning, stacklevel=4)
        instrument = None if declared else label
        bt = Backtest(bars, session=options["session"], strategy=strategy, instrument=instrument, **money)
        parts.append(Prepared(bt))
        labels.append(label)
        sources.append((path, instrument, bt.session))
    return _Parts(parts, labels, sources, reading | money)


class _Packed:
    """The runs' Prepared (or _Parts) packed once: sent as those bytes, rebuilt where it
    lands."""

    def __init__(self, prepared):
        self.rebuild, (self.blob,) = prepared.__reduce__()

    def __reduce__(self):
        return self.rebuild, (self.blob,)

    def same(self, other):
        """Whether `other` packs the same runs: the bytes compared (a hash of 20 MB
        took 40 ms, the comparison takes 2)."""
        return other.rebuild is self.rebuild and other.blob == self.blob


def _task(prepared, items):
    """A task of the cluster: several runs, [(params, span, keep_from), ...] -> their outcomes."""
    return [prepared.run(*item) for item in items]


# A run makes arrays of a value a bar (1.6 MB each on 200,000 bars). A dask nanny
# starts its worker with glibc's trim threshold at 64 kB (MALLOC_TRIM_THRESHOLD_), so
# the worker gives those blocks back to the kernel when they are freed and maps them
# afresh for the next run: 4,700 page faults a run on 200,000 bars on a local cluster
# of 16, each page zeroed by the kernel, which workers running side by side pay for in
# memory bandwidth (a sweep there took 1.42 s against 0.88 s). A process that does runs
# one after another keeps them instead: blocks of up to HEAP_BLOCK come from the heap,
# and up to HEAP_KEPT of free heap stays with it.
HEAP_BLOCK = 32 << 20
HEAP_KEPT = 256 << 20


def _keep_heap():
    """Sets glibc's allocator for runs one after another (nothing elsewhere)."""
    import ctypes

    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # not glibc: its allocator as it is
        return
    m_trim_threshold, m_mmap_threshold = -1, -3  # glibc's <malloc.h>, on every architecture
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt(m_mmap_threshold, HEAP_BLOCK)
    mallopt(m_trim_threshold, HEAP_KEPT)


def dask_setup(worker):
    """Start-up of the local cluster's workers (loaded as their preload): Ctrl-C at a
    terminal reaches the whole process group; the command that started the cluster
    handles it and closes the workers, which therefore ignore it. Their allocator keeps
    the runs' blocks (_keep_heap)."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _keep_heap()


def _probe(rebuild, args):
    """Run on every worker before a sweep: can it load the host, the strategy and (for
    several instruments) the data files? `rebuild(*args)` loads the strategy alone for
    one data file, and is how the runs' _Parts travels for several."""
    rebuild(*args)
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


def _frame(names, fixed, done, metric, maximize, instruments=None):
    """The results table: one row per (combination, outcome) of `done`, best first;
    with `instruments` (one for each of `done`) an `instrument` column first."""
    import numpy as np
    import pandas as pd

    from runner.stats import KEYS

    rows = []
    for i, (combo, outcome) in enumerate(done):
        row = {} if instruments is None else {"instrument": instruments[i]}
        row.update(zip(names, combo))
        row.update(fixed)
        stats = outcome["stats"] or {}
        row.update({key: stats.get(key) for key in KEYS})
        row["error"] = outcome["error"]
        rows.append(row)
    columns = ([] if instruments is None else ["instrument"]) + list(names) + \
        [n for n in fixed if n not in names] + list(KEYS) + ["error"]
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
    """Every combination, made as they are asked for: a grid near the limit of a million
    combinations never lists them all at once."""

    def __init__(self, combos, total, span=None, keep_from=None):
        self.combos = iter(combos)
        self.span, self.keep_from = span, keep_from
        self.total = total
        self.asked = 0
        self.answered = 0  # trials of the last ask answered without a run: none here
        self.done = []

    def ask(self, most):
        new = list(itertools.islice(self.combos, most))
        self.asked += len(new)
        return new

    def tell(self, combo, outcome):
        self.done.append((combo, outcome))
        return 1

    @property
    def finished(self):
        return len(self.done) == self.total


# Trials of a TPE search asked together, whatever the number of workers: a batch is
# asked in trial order, run, and told in trial order once every run of it is done, so
# that a seed gives the same trials however many workers there are and in whatever
# order their results come back.
TPE_BATCH = 16


class _Tpe:
    """Optuna's TPE sampler over the grid's axes, in batches of TPE_BATCH trials. A
    combination asked again is told the result it already has, without a run."""

    def __init__(self, axes, trials, metric, maximize, seed=None, span=None):
        import optuna

        optuna.logging.set_verbosity(optuna.logging.WARNING)
        self.study = optuna.create_study(direction="maximize" if maximize else "minimize",
                                         sampler=optuna.samplers.TPESampler(seed=seed))
        self.axes, self.metric = axes, metric
        self.span, self.keep_from = span, None
        self.total = trials
        self.asked = 0
        self.told = 0
        self.answered = 0
        self.done = []          # (combo, outcome) of each distinct combination run
        self.known = {}         # combo -> outcome
        self.batch = []         # (trial, combo) of the batch in flight, in trial order
        self.new = []           # combinations of the batch not yet handed out

    def _value(self, outcome):
        return math.nan if outcome["error"] else _score((outcome["stats"] or {}).get(self.metric))

    def _tell_batch(self):
        from optuna.trial import TrialState

        for trial, combo in self.batch:
            value = self._value(self.known[combo])
            if math.isnan(value):
                self.study.tell(trial, state=TrialState.FAIL)
            else:
                self.study.tell(trial, value)
        self.told += len(self.batch)
        self.batch = []

    def _ask_batch(self):
        waiting = set()
        while self.asked < self.total and len(self.batch) < TPE_BATCH:
            trial = self.study.ask()
            self.asked += 1
            combo = tuple(a.values[trial.suggest_int(a.name, 0, len(a) - 1)] for a in self.axes)
            self.batch.append((trial, combo))
            if combo in self.known:
                self.answered += 1
            elif combo not in waiting:
                waiting.add(combo)
                self.new.append(combo)

    def ask(self, most):
        self.answered = 0
        while not self.new and not self._waiting() and self.asked < self.total:
            if self.batch:
                self._tell_batch()
            self._ask_batch()
        if not self._waiting() and self.batch:  # the last batch held only known combinations
            self._tell_batch()
        handed, self.new = self.new[:most], self.new[most:]
        return handed

    def _waiting(self):
        return any(combo not in self.known for _, combo in self.batch)

    def tell(self, combo, outcome):
        self.known[combo] = outcome
        self.done.append((combo, outcome))
        count = sum(1 for _, c in self.batch if c == combo)
        if not self._waiting():
            self._tell_batch()
        return count

    @property
    def finished(self):
        return self.told == self.total


class _Fan:
    """A search over several instruments: each combination its search asks for runs on
    every one of `parts`, and the search is told of it once all of them are done: the
    outcome itself for one part, else the median of the metric over the instruments
    with a value (no value when none has one)."""

    def __init__(self, search, parts, metric):
        self.inner, self.parts, self.metric = search, list(parts), metric
        self.names, self.fixed, self.span, self.keep_from = search.names, search.fixed, search.span, search.keep_from
        self.total = search.total * len(self.parts)
        self.answered = 0
        self.done = []     # ((combo, part), outcome) of each run
        self.waiting = []  # (combo, part) not yet handed out
        self.got = {}      # combo -> {part: outcome}

    def ask(self, most):
        self.answered = 0
        while len(self.waiting) < most:
            combos = self.inner.ask(max(1, (most - len(self.waiting)) // len(self.parts)))
            self.answered += self.inner.answered * len(self.parts)
            if not combos:
                break
            self.waiting.extend((combo, part) for combo in combos for part in self.parts)
        handed, self.waiting = self.waiting[:most], self.waiting[most:]
        return handed

    def items(self, pairs):
        return [(dict(zip(self.names, combo)) | self.fixed, self.span, self.keep_from, part) for combo, part in pairs]

    def tell(self, pair, outcome):
        combo, part = pair
        self.done.append((pair, outcome))
        got = self.got.setdefault(combo, {})
        got[part] = outcome
        if len(got) < len(self.parts):
            return 1
        del self.got[combo]
        if len(self.parts) == 1:
            told = outcome
        else:
            import numpy as np

            scores = [_score((o["stats"] or {}).get(self.metric)) for o in got.values() if not o["error"]]
            scores = [v for v in scores if not math.isnan(v)]
            told = {"stats": {self.metric: float(np.median(scores)) if scores else None},
                    "error": None if scores else "no instrument has a value", "equity": None, "times": None}
        # every run of the combination counts once for each trial it answers
        return 1 + (self.inner.tell(combo, told) - 1) * len(self.parts)

    @property
    def finished(self):
        return self.inner.finished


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

# The start and close of the workers, as make bench-sweep measures them with 16
# workers: a pool forked from this process (POOL_START; 0.14 and 0.34 s) and a local
# cluster (CLUSTER_START; 5.8 and 5.3 s), on 13 cores at a load average of about 25. A
# sweep whose workers would save less than that over running every run in the
# command's own process runs there.
POOL_START = 0.25
CLUSTER_START = 5.5
# A task carries several runs: enough for about this many seconds of work (the cost of a
# task to the scheduler and the worker is 1 to 10 ms), but never so many that a worker
# would sit idle at the end or the progress would stall.
TASK_SECONDS = 0.2
TASKS_PER_WORKER = 2  # tasks in flight for each worker: the next one waits beside the one running
# Tasks a sweep makes for each worker at least: more keep them evenly busy to the end,
# fewer pay less per task (250 runs of the bundled year on a local cluster of 16 took
# 0.8 s with 3 runs to a task, 0.5 s with 8, on this machine at a load average of 16;
# on 200,000 minute bars 1.4 s with 7 runs to a task, 1.8 s with 2).
TASKS_EACH = 2


def _cores():
    return os.process_cpu_count() or 1


def _one_line(exc):
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text if len(text) <= 200 else text[:197] + "..."


def _reach(address, timeout):
    """Checks, within `timeout` seconds, that a dask scheduler answers at `address`."""
    import asyncio
    from concurrent.futures import ThreadPoolExecutor

    from distributed.comm import connect

    async def identity():
        comm = await connect(address, timeout=timeout)
        try:
            await comm.write({"op": "identity", "reply": True})
            answer = await comm.read()
        except Exception as exc:  # noqa: BLE001 - garbage, or a server that closed on us
            raise ValueError(f"it does not answer as a dask scheduler does ({_one_line(exc)})") from None
        finally:
            comm.abort()
        if not isinstance(answer, dict) or answer.get("type") != "Scheduler":
            raise ValueError("it does not answer as a dask scheduler does")

    async def bounded():
        await asyncio.wait_for(identity(), timeout)

    # A thread of its own: the caller may be running an event loop (a notebook).
    with ThreadPoolExecutor(1) as pool:
        try:
            pool.submit(asyncio.run, bounded()).result()
        except (TimeoutError, asyncio.TimeoutError):
            raise InputError(f"cannot reach the dask scheduler at {address}: no answer within {timeout:g} s") \
                from None
        except Exception as exc:  # noqa: BLE001 - an address, a refusal or garbage: one line
            raise InputError(f"cannot reach the dask scheduler at {address}: {_one_line(exc)}") from None


def _unguarded_script():
    """The script this process runs, when its top level calls us outside an
    ``if __name__ == "__main__":`` block (worker processes that start by importing it
    would run the call again); None otherwise."""
    import ast

    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if not path or not os.path.isfile(path):
        return None  # an interactive interpreter or a notebook: nothing is imported again
    frame, line = sys._getframe(), None
    while frame is not None:
        if frame.f_globals is main.__dict__ and frame.f_code.co_name == "<module>":
            line = frame.f_lineno
        frame = frame.f_back
    if line is None:
        return None
    try:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, UnicodeDecodeError, ValueError):
        return None

    def is_guard(test):
        if not (isinstance(test, ast.Compare) and len(test.ops) == 1 and isinstance(test.ops[0], ast.Eq)):
            return False
        sides = [test.left, test.comparators[0]]
        return any(isinstance(a, ast.Name) and a.id == "__name__" for a in sides) and \
            any(isinstance(a, ast.Constant) and a.value == "__main__" for a in sides)

    for node in tree.body:
        if isinstance(node, ast.If) and is_guard(node.test) and node.lineno <= line <= node.end_lineno:
            return None
    return path


@contextlib.contextmanager
def cluster(workers=None, scheduler=None, connect_timeout=None):
    """A dask Client: connected to `scheduler` (checked to answer within
    `connect_timeout` seconds), or to a LocalCluster of `workers` worker processes (one
    thread each) started here and closed on leaving, however it is left."""
    import dask
    from distributed import Client, LocalCluster

    timeout = CONNECT_TIMEOUT if connect_timeout is None else connect_timeout
    if scheduler:
        _reach(scheduler, timeout)
        try:
            client = Client(scheduler, timeout=f"{timeout}s", set_as_default=False)
        except Exception as exc:  # noqa: BLE001 - one line, as for any address
            raise InputError(f"cannot reach the dask scheduler at {scheduler}: {_one_line(exc)}") from None
        try:
            yield client
        finally:
            _SENT.pop(client, None)
            client.close()
        return
    workers = workers or _cores()
    _check_workers_count(workers)
    # A script that calls the sweep outside an if __name__ == "__main__": block would
    # run it again in every worker process started afresh (they import the script
    # first): its workers are forked from this process instead, which imports nothing.
    config = {"distributed.scheduler.allowed-failures": 1, "distributed.worker.profile.enabled": False}
    script = _unguarded_script()
    if script:
        import multiprocessing

        if "fork" not in multiprocessing.get_all_start_methods():
            raise InputError(f"{script} calls the sweep from its top level, and the local cluster's worker "
                             "processes start by importing the script: put the call under "
                             "if __name__ == \"__main__\": (or use workers=1)")
        config["distributed.worker.multiprocessing-method"] = "fork"
    # A run that kills its worker (a crash in compiled code) is retried once, not
    # on three more workers. The workers' sampling profiler (a thread taking the
    # interpreter lock every 10 ms) only slows the runs down. Kept while the cluster
    # lives: a worker that died is started again the same way.
    with dask.config.set(config):
        local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                             dashboard_address="127.0.0.1:0", silence_logs=QUIET,
                             preload=[__name__])
        try:
            client = Client(local, set_as_default=False)
            try:
                yield client
            finally:
                _SENT.pop(client, None)
                client.close()
        finally:
            local.close()


def _check_workers_count(workers):
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise InputError(f"workers must be a whole number of at least 1, got {workers!r}")


def _worker_count(client):
    return sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())


RESUBMITS = 2  # times a task is sent again after its bars were lost with their workers
POOL_STALL = 20.0  # seconds with tasks in flight and no CPU used by a forked pool: it is stuck
RESCATTER_WAIT = 30  # seconds a lost Backtest waits for a worker to be scattered to again


class _Here:
    """The runs in the command's own process, one after another in the order given."""

    workers = 1

    def __init__(self, prepared):
        self.prepared = prepared
        self.queue = collections.deque()

    @property
    def in_flight(self):
        return len(self.queue)

    def submit(self, tasks):
        self.queue.extend(tasks)

    def next(self):
        key, items = self.queue.popleft()
        return key, _task(self.prepared, items)

    def cancel(self):
        self.queue.clear()

    def close(self):
        pass


# The prepared Backtest last scattered to each client's workers, with its bytes: a
# sweep of the same Backtest (bars, strategy, money) on a client that has it already (a
# notebook's next sweep on one Client) sends nothing again. It stays on the workers
# until a sweep of another Backtest replaces it, or the client closes.
_SENT: dict = {}  # client -> (_Packed, future)


def _forget_closed(held):
    """Drops the clients that closed from `held` (a dict keyed by client)."""
    for client in [c for c in held if c.status in ("closing", "closed")]:
        del held[client]


def _send(client, packed, again=False, timeout=None):
    """The future of the _Packed `packed` on every worker of `client`: the one sent
    before, unless `again` (its workers died) or it is gone. `timeout`: seconds to wait
    for a running worker (the client's own timeout by default)."""
    _forget_closed(_SENT)
    held = _SENT.get(client)
    if not again and held is not None and held[0].same(packed) and held[1].status == "finished":
        return held[1]
    future = client.scatter(packed, broadcast=True, hash=False, **({} if timeout is None else {"timeout": timeout}))
    _SENT[client] = (packed, future)
    return future


# The Prepared that a forked pool's workers run: set in this process before it forks them.
_FORKED = None


def _forked_start():
    """Start-up of a forked worker: Ctrl-C and the signals that end the command are the
    command's to handle (it ends the workers); SIGTERM ends a worker at once."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    _keep_heap()


def _forked_task(items):
    return _task(_FORKED, items)


def can_fork():
    """True where a pool of forked workers is safe: the platform forks, and this process
    runs no other thread (a notebook's kernel does; the command does not)."""
    import multiprocessing
    import threading

    return "fork" in multiprocessing.get_all_start_methods() and threading.active_count() == 1


class _Forked:
    """The runs on a pool of worker processes forked from this one: they hold the
    prepared Backtest from the fork on, and a task carries only its parameters. A worker
    that dies breaks the pool; the tasks in flight then run again, one at a time, in a
    new pool, so that a task that kills its worker is found and reported on its own
    (RESUBMITS times, as on a cluster)."""

    def __init__(self, prepared, workers):
        self.workers = workers
        self.prepared = prepared
        self.flight = {}                     # future -> (key, items)
        self.alone = collections.deque()     # tasks of a broken pool, to run one at a time
        self.held = collections.deque()      # tasks waiting while those run
        self.resent = {}
        self.pool = None
        self._used = None  # the workers' CPU time when last looked at

    def _start(self):
        global _FORKED
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor

        _FORKED = self.prepared
        self.pool = ProcessPoolExecutor(self.workers, mp_context=multiprocessing.get_context("fork"),
                                        initializer=_forked_start)

    @property
    def in_flight(self):
        return len(self.flight) + len(self.alone) + len(self.held)

    def _send(self, key, items):
        from concurrent.futures.process import BrokenProcessPool

        if self.pool is None:
            self._start()
        try:
            self.flight[self.pool.submit(_forked_task, items)] = (key, items)
        except BrokenProcessPool:  # a worker died; next() finds which tasks went with it
            self.alone.append((key, items))

    def submit(self, tasks):
        for key, items in tasks:
            if self.alone:
                self.held.append((key, items))
            else:
                self._send(key, items)

    def next(self):
        """-> (key, outcomes), or (key, _WorkerLost) for a task that kept killing its worker."""
        from concurrent.futures import FIRST_COMPLETED, wait
        from concurrent.futures.process import BrokenProcessPool

        while True:
            if not self.flight:
                if self.alone:
                    self._send(*self.alone.popleft())
                else:
                    while self.held:
                        self._send(*self.held.popleft())
            done, _ = wait(self.flight, timeout=POOL_STALL, return_when=FIRST_COMPLETED)
            if not done:
                used = self._cpu()
                if used is None or used != self._used:  # still working (or not known)
                    self._used = used
                    continue
                # Tasks in flight and no worker has run for POOL_STALL seconds: a worker
                # forked while another thread held a lock it needs never starts. The
                # pool is ended as if a worker had died, its tasks run again alone.
                lost = list(self.flight.values())
                self._stop()
                self._used = None
                if len(lost) == 1:
                    key = lost[0][0]
                    if self.resent.get(key, 0) >= RESUBMITS:
                        return key, _WorkerLost(f"its worker stood still for {POOL_STALL:g} s "
                                                f"{RESUBMITS + 1} times")
                    self.resent[key] = self.resent.get(key, 0) + 1
                self.alone.extend(lost)
                continue
            future = next(iter(done))
            key, items = self.flight.pop(future)
            try:
                return key, future.result()
            except BrokenProcessPool as exc:
                lost = [(key, items)] + list(self.flight.values())
                self._stop()
                if len(lost) == 1 and self.resent.get(key, 0) >= RESUBMITS:
                    return key, _WorkerLost(f"lost with its worker {RESUBMITS + 1} times (last: {exc})")
                if len(lost) == 1:
                    self.resent[key] = self.resent.get(key, 0) + 1
                self.alone.extend(lost)

    def _cpu(self):
        """The CPU time the pool's workers have used (clock ticks), None where unknown."""
        total = 0
        for process in list((getattr(self.pool, "_processes", None) or {}).values()):
            try:
                with open(f"/proc/{process.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (OSError, ValueError, IndexError):
                return None
        return total

    def _stop(self):
        """Ends the pool's workers now (their tasks with them)."""
        pool, self.pool = self.pool, None
        self.flight.clear()
        if pool is None:
            return
        processes = list((getattr(pool, "_processes", None) or {}).values())
        for process in processes:
            with contextlib.suppress(Exception):
                process.kill()
        for process in processes:
            with contextlib.suppress(Exception):
                process.join(5)
        pool.shutdown(wait=False, cancel_futures=True)

    def cancel(self):
        self.alone.clear()
        self.held.clear()
        self._stop()

    def close(self):
        global _FORKED
        if self.pool is not None:
            self.pool.shutdown(wait=True)
        self.pool = None
        _FORKED = None


class _OnCluster:
    """The runs as tasks of a dask cluster, the prepared Backtest scattered to every
    worker once (or found there from an earlier sweep, _SENT). When every worker holding
    it died, the tasks waiting for it are cancelled by the scheduler, and a result held
    by a worker that died is lost: it is scattered again and those tasks sent again
    (RESUBMITS times)."""

    def __init__(self, client, prepared):
        from distributed import as_completed

        self.client = client
        self.workers = max(1, _worker_count(client))
        self.packed = _Packed(prepared)
        self.data = [_send(client, self.packed)]
        self.flight = {}  # future -> (key, items, the scatter it depends on)
        self.resent = {}
        # Each result is fetched as soon as its task is done: one left on a worker that
        # dies before it is read is lost (and that task is sent again).
        self.stream = as_completed(loop=client.loop, with_results=True, raise_errors=False)

    @property
    def in_flight(self):
        return len(self.flight)

    def submit(self, tasks):
        # One map for the lot: a submit per task costs the scheduler (which runs in this
        # process for a local cluster) several times more.
        n = len(tasks)
        futures = self.client.map(_task, [self.data[-1]] * n, [items for _, items in tasks], pure=False)
        for future, (key, items) in zip(futures, tasks):
            self.flight[future] = (key, items, len(self.data))
        self.stream.update(futures)

    def _send_again(self):
        """The Backtest sent to the workers restarted in the place of the dead. One that
        the scheduler still lists may be going down, and the copies it counts may change
        under the broadcast: it is tried until RESCATTER_WAIT."""
        deadline = time.monotonic() + RESCATTER_WAIT
        while True:
            with contextlib.suppress(Exception):
                self.client.wait_for_workers(1, timeout=max(0.1, deadline - time.monotonic()))
            try:
                return _send(self.client, self.packed, again=True, timeout=max(0.1, deadline - time.monotonic()))
            except Exception as exc:  # noqa: BLE001 - no worker took it, or the workers changed meanwhile
                if time.monotonic() >= deadline:
                    raise ClusterLost(f"no worker of the cluster took the Backtest again within {RESCATTER_WAIT:g} s "
                                      f"of losing its workers ({_worker_states(self.client)}; last: "
                                      f"{type(exc).__name__}: {_one_line(exc)})") from None
                time.sleep(0.2)

    def next(self):
        """-> (key, outcomes), or (key, the exception) for a task that kept killing its workers."""
        from concurrent.futures import CancelledError

        for future, outcome in self.stream:
            key, items, scattered = self.flight.pop(future)
            if isinstance(outcome, tuple):  # a failed task: (type, exception, traceback)
                outcome = outcome[1]
            lost = future.status == "cancelled" or isinstance(outcome, CancelledError)
            if lost and self.resent.get(key, 0) < RESUBMITS:
                self.resent[key] = self.resent.get(key, 0) + 1
                if scattered == len(self.data):  # the first to find it gone scatters it again
                    self.data.append(self._send_again())
                self.submit([(key, items)])
                continue
            if lost and isinstance(outcome, BaseException):
                outcome = _WorkerLost(f"lost with its worker {RESUBMITS + 1} times (last: "
                                      f"{type(outcome).__name__}: {outcome})")
            return key, outcome
        raise RuntimeError("no task in flight")

    def cancel(self):
        self.client.cancel(list(self.flight), force=True)

    def close(self):
        kept = _SENT.get(self.client, (None, None))[1]
        self.client.cancel([future for future in self.data if future is not kept], force=True)


class _WorkerLost(Exception):
    pass


class ClusterLost(RuntimeError):
    """The cluster has no worker left to run on: those that died were not replaced in time."""


def _worker_states(client):
    """'2 workers: 1 running, 1 paused', as the scheduler lists them now."""
    try:
        workers = client.scheduler_info()["workers"].values()
    except Exception as exc:  # noqa: BLE001 - the scheduler itself is gone
        return f"the scheduler does not answer: {_one_line(exc)}"
    states = collections.Counter(str(w.get("status", "unknown")) for w in workers)
    listed = ", ".join(f"{n} {state}" for state, n in sorted(states.items()))
    return f"{len(workers)} worker{'s' if len(workers) != 1 else ''}" + (f": {listed}" if listed else "")


def _lost_with_worker(exc):
    """Whether a task failed because worker processes died under it (which may have
    been another task's doing), not by an exception of its own."""
    if isinstance(exc, _WorkerLost):
        return True
    distributed = sys.modules.get("distributed")
    return distributed is not None and isinstance(exc, distributed.KilledWorker)


def _failed(exc):
    name = "WorkerLost" if isinstance(exc, _WorkerLost) else type(exc).__name__
    return {"stats": None, "error": f"{name}: {exc}", "equity": None, "times": None, "seconds": math.nan}


def _execute(backend, searches, progress, per_task=1, on_finished=None):
    """Runs the searches' combinations on `backend` until every search is finished,
    `per_task` runs to a task, a bounded number of tasks in flight.

    `on_finished(search)` may return more searches (started at once). A task that
    kept killing its workers is sent again one run to a task, so that only the run
    that kills them becomes a row with that error; and since a worker that dies takes
    the tasks queued on it down with it, a run that came back so is tried once more
    alone, nothing else in flight, before it becomes a row. A KeyboardInterrupt
    cancels every task in flight and is raised again.
    """
    tasks = {}  # key -> (search, combos)
    keys = itertools.count()
    active = list(searches)
    limit = backend.workers * TASKS_PER_WORKER

    def items(search, combos):
        if isinstance(search, _Fan):
            return search.items(combos)
        return [(dict(zip(search.names, combo)) | search.fixed, search.span, search.keep_from) for combo in combos]

    def add(search, combos, batch):
        key = next(keys)
        tasks[key] = (search, combos)
        batch.append((key, items(search, combos)))

    def fill():
        batch = []
        for search in list(active):
            while backend.in_flight + len(batch) < limit:
                combos = search.ask(per_task * (limit - backend.in_flight - len(batch)))
                progress.update(search.answered)
                for i in range(0, len(combos), per_task):
                    add(search, combos[i:i + per_task], batch)
                if not combos:
                    break
        if batch:
            backend.submit(batch)

    def check():
        for search in list(active):
            if search.finished:
                active.remove(search)
                for more in (on_finished(search) or ()) if on_finished is not None else ():
                    progress.grow(more.total)
                    active.insert(0, more)  # first: a window's test finishes it

    def advance():  # new tasks, and the searches that finished started on
        while True:
            check()
            fill()
            if not any(search.finished for search in active):
                return

    suspects = collections.deque()  # (search, combo) lost with a worker beside other tasks
    alone = None  # the key of the suspect running alone

    try:
        advance()
        while backend.in_flight or suspects:
            if not backend.in_flight:
                search, combo = suspects.popleft()
                batch = []
                add(search, [combo], batch)
                alone = batch[0][0]
                backend.submit(batch)
            key, outcomes = backend.next()
            if _SIGNALLED:  # its KeyboardInterrupt went where the interpreter drops it
                raise KeyboardInterrupt
            search, combos = tasks.pop(key)
            if isinstance(outcomes, BaseException):
                if len(combos) > 1:  # one of them takes its worker down: each on its own
                    batch = []
                    for combo in combos:
                        add(search, [combo], batch)
                    backend.submit(batch)
                    continue
                if key != alone and _lost_with_worker(outcomes):
                    suspects.append((search, combos[0]))
                    continue
                outcomes = [_failed(outcomes)]
            for combo, outcome in zip(combos, outcomes):
                progress.update(search.tell(combo, outcome))
            if key == alone:
                alone = None
            if alone is None:
                advance()
    except KeyboardInterrupt:
        backend.cancel()
        raise
    finally:
        progress.close()
        backend.close()


# ------------------------------------------------------------------ the Python form

SEED_LIMIT = 2**32  # seeds of the TPE sampler: 0 to 2**32 - 1


def _prepare(data, grid, fixed, metric, options, workers=None, seed=None):
    """Everything checked before a run starts: the metric, the workers, the seed, the
    strategy, the grid, the money, the data. -> (Prepared or _Parts, axes, fixed values)."""
    from runner import engine
    from runner import grid as grids
    from runner.backtest import declared_parameters, load_strategy

    _check_metric(metric)
    if workers is not None:
        _check_workers_count(workers)
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < SEED_LIMIT):
        raise InputError(f"the seed must be a whole number from 0 to {SEED_LIMIT - 1}, got {seed!r}")
    declared = declared_parameters(load_strategy(options["strategy"]))
    axes = grids.parse_axes(grid, declared)
    fixed = grids.parse_fixed(fixed, declared, axes)
    engine._money(options["cash"], options["commission"])  # the engine's check, once here
    return _prepared(data, options), axes, fixed


def _search(kind, axes, fixed, trials, metric, maximize, seed, span=None):
    from runner import grid as grids

    if kind == "grid":
        search = _Grid(grids.combinations(axes), math.prod(len(a) for a in axes), span=span)
    elif kind == "tpe":
        if isinstance(trials, bool) or not isinstance(trials, int) or trials < 1:
            raise InputError("search='tpe' needs trials= (at least 1)")
        search = _Tpe(axes, trials, metric, maximize, seed=seed, span=span)
    else:
        raise InputError(f"search= must be grid or tpe, not {kind!r}")
    search.names, search.fixed = [a.name for a in axes], fixed
    return search


def _where(prepared, axes, fixed, runs, workers, scheduler, client, local):
    """Where the runs go, and how long one takes here (the shortest of two, timed).

    -> ("here", "pool" or "cluster", seconds). A given scheduler or Client is always
    used, and local=True starts a local cluster; workers=1 runs here; otherwise the
    runs go to a pool of forked workers where this process can fork (can_fork), else
    to a local cluster, but only when those workers would save more than their start
    (POOL_START, CLUSTER_START) over running here.
    """
    params = {a.name: a.values[0] for a in axes} | fixed
    seconds = min(prepared.run(params)["seconds"] for _ in range(2))
    if client is not None or scheduler or local:
        return "cluster", seconds
    if workers == 1:
        return "here", seconds
    n = workers or _cores()
    forked = can_fork()
    work = seconds * runs
    if n == 1 or work - work / n <= (POOL_START if forked else CLUSTER_START):
        return "here", seconds
    return ("pool" if forked else "cluster"), seconds


def _per_task(seconds, runs, workers):
    """Runs to a task: about TASK_SECONDS of work, and at least TASKS_EACH tasks per worker."""
    return max(1, min(int(TASK_SECONDS / max(seconds, 1e-6)), runs // (TASKS_EACH * workers)))


@contextlib.contextmanager
def _backend(prepared, place, workers, scheduler, client, connect_timeout):
    if place == "here":
        yield _Here(prepared)
    elif place == "pool":
        yield _Forked(prepared, workers or _cores())
    elif client is not None:
        _check_workers(client, prepared)
        yield _OnCluster(client, prepared)
    else:
        with cluster(workers, scheduler, connect_timeout) as own:
            _check_workers(own, prepared)
            yield _OnCluster(own, prepared)


def _batch_runs(search):
    """The runs the task size is reckoned over: the grid, or one TPE batch (on each instrument)."""
    if isinstance(search, _Fan):
        return _batch_runs(search.inner) * len(search.parts)
    return search.total if isinstance(search, _Grid) else min(search.total, TPE_BATCH)


def sweep(data, grid, *, fixed=None, search="grid", trials=None, maximize="net_money", minimize=None,
          workers=None, scheduler=None, client=None, local=False, connect_timeout=None, cash=10000.0,
          commission=DEFAULT_COMMISSION, spread=None, session=None, strategy=DEFAULT_STRATEGY, start=None,
          end=None, sep=None, time_unit=None, instrument=None, risk_free=0.0, progress="auto", seed=None):
    """Backtests over a grid of parameters -> pandas.DataFrame, best first.

    `data` and the options from `cash` to `risk_free` as for runner.backtest.Backtest
    (each run is that Backtest's run(**params)); `grid` maps each swept name
    to 'START:STOP:STEP', 'V1,V2,...' or a list of values; `fixed` maps names to
    values held for every run. `search` "grid" runs every combination, "tpe" runs
    `trials` trials of Optuna's TPE sampler (`seed` for the same trials every time).
    The metric is `minimize` if given, else `maximize`.

    Where the runs go: `client` (a distributed.Client, kept open) or `scheduler` (an
    address; `connect_timeout` seconds to answer) always; `local=True` a LocalCluster
    of `workers` processes (default one per core) started and closed here; else
    `workers=1` here, in this process; by default `workers` processes forked from this
    one where it can fork (can_fork), else that cluster, each only when it pays for its
    start (POOL_START, CLUSTER_START), here otherwise. `progress`: "auto" (a bar on a terminal,
    lines otherwise), "bar", "lines", False, or a callable called as
    progress(done, total) after each result.

    Ctrl-C raises SweepInterrupted, whose `results` hold the rows that completed.
    """
    metric, best_high = (minimize, False) if minimize else (maximize, True)
    options = dict(cash=cash, commission=commission, spread=spread, session=session, strategy=strategy,
                   start=start, end=end, sep=sep, time_unit=time_unit, instrument=instrument, risk_free=risk_free)
    prepared, axes, fixed = _prepare(data, grid, fixed, metric, options, workers, seed)
    found = _search(search, axes, fixed, trials, metric, best_high, seed)
    if isinstance(prepared, _Parts):
        found = _Fan(found, range(len(prepared.parts)), metric)
        found.labels = prepared.labels
    place, seconds = _where(prepared, axes, fixed, found.total, workers, scheduler, client, local)
    with _backend(prepared, place, workers, scheduler, client, connect_timeout) as backend:
        bar = _Progress(found.total, progress)
        try:
            _execute(backend, [found], bar, _per_task(seconds, _batch_runs(found), backend.workers))
        except KeyboardInterrupt:
            raise SweepInterrupted(_rows(found, fixed, metric, best_high)) from None
    return _rows(found, fixed, metric, best_high)


def _rows(search, fixed, metric, maximize):
    if isinstance(search, _Fan):
        labels = search.labels
        frame = _frame(search.names, fixed, [(combo, out) for (combo, _), out in search.done], metric, maximize,
                       instruments=[labels[part] for (_, part), _ in search.done])
        order = {label: i for i, label in enumerate(labels)}
        frame = frame.sort_values("instrument", key=lambda c: c.map(order), kind="stable").reset_index(drop=True)
        search = search.inner
    else:
        frame = _frame(search.names, fixed, search.done, metric, maximize)
    if isinstance(search, _Tpe):
        frame.attrs["trials"] = search.told
    return frame


def across(rows, maximize="net_money", minimize=None):
    """Each combination of a sweep's rows over several instruments (an `instrument`
    column) across those instruments -> pandas.DataFrame, one row per combination: its
    parameters, `instruments` (the runs with a value of the metric), `failed` (the runs
    with an error), `median_METRIC`, `worst_METRIC` (the lowest when maximizing, the
    highest when minimizing; durations in seconds) and `worst_instrument`. Best median
    first, then best worst; combinations without a value last."""
    import numpy as np
    import pandas as pd

    metric, best_high = (minimize, False) if minimize else (maximize, True)
    _check_metric(metric)
    if "instrument" not in rows.columns:
        raise InputError("the rows have no instrument column: they are a sweep over one instrument")
    params = list(rows.columns[1:rows.columns.get_loc("orders")])
    score = np.array([_score(v) for v in rows[metric]], dtype=np.float64)
    runs = pd.DataFrame({"instrument": rows["instrument"].to_numpy(), "score": score,
                         "failed": rows["error"].notna().to_numpy()})
    for name in params:
        runs[name] = rows[name].to_numpy()
    # the worst run of each combination first, those without a value last
    runs = runs.iloc[np.argsort(np.where(np.isnan(score), np.inf, -score if not best_high else score),
                                kind="stable")]
    groups = runs.groupby(params, sort=False, dropna=False)
    table = groups.agg(instruments=("score", "count"), failed=("failed", "sum"),
                       median=("score", "median"), worst=("score", "min" if best_high else "max"),
                       worst_instrument=("instrument", "first")).reset_index()
    table.loc[table["instruments"] == 0, "worst_instrument"] = None
    table = table.rename(columns={"median": f"median_{metric}", "worst": f"worst_{metric}"})
    sign = -1.0 if best_high else 1.0
    keys = [np.where(np.isnan(v), np.inf, sign * v) for v in (table[f"median_{metric}"].to_numpy(),
                                                               table[f"worst_{metric}"].to_numpy())]
    return table.iloc[np.lexsort(keys[::-1])].reset_index(drop=True)


# The probe each client's workers last passed, and those workers: the next sweep of the
# same strategy (and files) on the same workers does not ask them again.
_PROBED: dict = {}  # client -> (worker addresses, probe)


def _check_workers(client, prepared):
    workers = frozenset(client.scheduler_info()["workers"])
    if not workers:
        raise InputError("the dask cluster has no workers")
    several = isinstance(prepared, _Parts)
    bt = prepared.parts[0].bt if several else prepared.bt
    strategy = getattr(bt.strategy, "__name__", bt.strategy)
    # one file: the strategy alone (the bars go once, with the runs); several: their paths
    probe = prepared.__reduce__() if several else (_loads, (_dumps(None, bt.strategy),))
    _forget_closed(_PROBED)
    if _PROBED.get(client) == (workers, probe):
        return
    try:
        client.run(_probe, *probe)
        _PROBED[client] = (workers, probe)
    except Exception as exc:  # noqa: BLE001 - reported as one line
        what, need = (("read the data files or run", "every worker reads the files at the same path, and needs "
                       "barcore and barcore-host installed") if several else
                      ("run", "workers need barcore and barcore-host installed"))
        raise InputError(f"a dask worker cannot {what} the strategy {strategy!r}: {type(exc).__name__}: "
                         f"{_one_line(exc)} ({need})") from None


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


class WalkForwardInterrupted(KeyboardInterrupt):
    """Ctrl-C during a walk-forward; `results` is a WalkForward of the windows whose test
    span had run (in_sample None when the whole-data sweep had not finished)."""

    def __init__(self, results):
        super().__init__("walk-forward interrupted")
        self.results = results


def walk_forward(data, grid, spans, *, fixed=None, search="grid", trials=None, maximize="net_money",
                 minimize=None, workers=None, scheduler=None, client=None, local=False, connect_timeout=None,
                 cash=10000.0, commission=DEFAULT_COMMISSION, spread=None, session=None,
                 strategy=DEFAULT_STRATEGY, start=None, end=None, sep=None, time_unit=None, instrument=None,
                 risk_free=0.0, progress="auto", seed=None):
    """Walk-forward test -> WalkForward. `spans` is 'TRAIN:TEST' (e.g. '180d:30d') or
    (train, test) in seconds; the other arguments as for sweep(). Over several files
    (data= as for sweep()), one walk-forward for each instrument, all on the same
    workers -> {instrument: WalkForward}, in the files' order. Ctrl-C raises
    WalkForwardInterrupted with the windows that finished."""
    from runner import walkforward

    metric, best_high = (minimize, False) if minimize else (maximize, True)
    train, test = walkforward.parse_spans(spans) if isinstance(spans, str) else spans
    options = dict(cash=cash, commission=commission, spread=spread, session=session, strategy=strategy,
                   start=start, end=end, sep=sep, time_unit=time_unit, instrument=instrument, risk_free=risk_free)
    prepared, axes, fixed = _prepare(data, grid, fixed, metric, options, workers, seed)
    several = isinstance(prepared, _Parts)
    ones = prepared.parts if several else [prepared]
    plans = [_WalkPlan(one.bt, i if several else None, prepared.labels[i] if several else None, train, test,
                       (search, axes, fixed, trials, metric, best_high, seed), cash)
             for i, one in enumerate(ones)]
    owner = {id(s): plan for plan in plans for s in plan.searches}

    def on_finished(search):
        plan = owner.get(id(search))
        return plan.on_finished(search) if plan is not None else ()

    searches = [s for plan in plans for s in plan.searches]
    runs = sum(s.total for s in searches) + sum(len(plan.wins) + 1 for plan in plans)
    place, seconds = _where(prepared, axes, fixed, runs, workers, scheduler, client, local)
    with _backend(prepared, place, workers, scheduler, client, connect_timeout) as backend:
        bar = _Progress(sum(s.total for s in searches), progress)
        per_task = _per_task(seconds, sum(_batch_runs(plan.whole) for plan in plans), backend.workers)
        try:
            _execute(backend, searches, bar, per_task, on_finished)
        except KeyboardInterrupt:
            raise WalkForwardInterrupted(_walk_forwards(plans, several)) from None
    return _walk_forwards(plans, several)


def _walk_forwards(plans, several):
    if not several:
        return plans[0].assemble()
    return {plan.label: plan.assemble() for plan in plans}


class _WalkPlan:
    """One instrument's walk-forward: the search over the whole data and one over each
    window's training span, then the test runs they choose. `part` is the instrument's
    part of a _Parts (None for one instrument)."""

    def __init__(self, bt, part, label, train, test, how, cash):
        import pandas as pd

        from runner import walkforward

        kind, axes, fixed, trials, metric, best_high, seed = how
        bars = bt.bars
        self.bt, self.part, self.label, self.cash = bt, part, label, cash
        self.names, self.fixed, self.metric, self.best_high = [a.name for a in axes], fixed, metric, best_high
        self.wins = walkforward.windows(bars.start, bars.end, bt.session.day_of(bars.start), train, test)
        if not self.wins:
            raise InputError(f"{label + ': ' if label else ''}the data ({len(bars)} bars) is too short for a "
                             f"training span of {pd.Timedelta(seconds=train)} followed by a test span")
        self.whole = self._own(_search(kind, axes, fixed, trials, metric, best_high, seed))
        self.trains = {}
        for w in self.wins:
            s = self._own(_search(kind, axes, fixed, trials, metric, best_high, seed, span=w.train))
            self.trains[id(s)] = (w, s)
        self.tests = {}
        self.in_sample = []

    def _own(self, search):
        return search if self.part is None else _Fan(search, [self.part], self.metric)

    @staticmethod
    def _inner(search):
        return search.inner if isinstance(search, _Fan) else search

    @property
    def searches(self):
        return [self.whole] + [s for _, s in self.trains.values()]

    def _one(self, combo, span=None, keep_from=None):
        one = _Grid([combo], 1, span=span, keep_from=keep_from)
        one.names, one.fixed = self.names, self.fixed
        return self._own(one)

    def on_finished(self, search):
        names, fixed, metric, best_high = self.names, self.fixed, self.metric, self.best_high
        if search is self.whole:  # the best over the whole data once more, with its equity
            best = _frame(names, fixed, self._inner(search).done, metric, best_high)
            best = best[best["error"].isna()]
            if not len(best):
                return ()
            again = self._one(tuple(best.iloc[0][name] for name in names), keep_from=0)
            self.in_sample.append(again)
            return (again,)
        if id(search) not in self.trains:
            return ()
        w, s = self.trains[id(search)]
        best = _frame(names, fixed, self._inner(s).done, metric, best_high)
        usable = best[best["error"].isna()] if len(best) else best
        if not len(usable):
            self.tests[w.index] = (None, None)
            return ()
        one = self._one(tuple(usable.iloc[0][name] for name in names), span=(w.warmup, w.test[1]),
                        keep_from=w.test[0] - w.warmup)
        self.tests[w.index] = (usable.iloc[0], one)
        return (one,)

    def assemble(self):
        inner = self._inner
        tests = {i: (chosen, one if one is None else inner(one)) for i, (chosen, one) in self.tests.items()}
        return _assemble(self.bt, self.wins, self.names, self.fixed, self.metric, self.best_high,
                         inner(self.whole), tests, [inner(s) for s in self.in_sample], self.cash)


def _assemble(bt, wins, names, fixed, metric, best_high, whole, tests, in_sample, cash):
    """The WalkForward of the windows whose test span has run (every one, unless interrupted)."""
    import numpy as np
    import pandas as pd

    from runner import walkforward

    bars = bt.bars
    in_rows = _frame(names, fixed, whole.done, metric, best_high)
    in_equity = in_sample[0].done[0][1]["equity"] if in_sample and in_sample[0].done else None
    rows, pieces, times = [], [], []
    for w in wins:
        chosen, one = tests.get(w.index, (None, False))
        if one is not None and (one is False or not one.done):
            break  # not run yet: the windows after it neither (an interrupted walk-forward)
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
    table = pd.DataFrame(rows, columns=None if rows else ["window", "train_start", "train_end", "test_start",
                                                              "test_end", "partial", "error"])
    for col in ("train_start", "train_end", "test_start", "test_end"):
        table[col] = pd.to_datetime(table[col], unit="s", utc=True)
    finished = whole.finished
    return WalkForward(table, in_rows, np.concatenate(times) if times else np.empty(0),
                       walkforward.stitch(float(cash), pieces),
                       in_rows.iloc[0] if finished and len(in_rows) else None, in_equity if finished else None,
                       bars.start, metric, float(cash))


# ------------------------------------------------------------------ command line

SHOWN = ("net_money", "return_pct", "sharpe", "max_drawdown_pct", "closed", "win_rate")


def _parser():
    from runner.backtest import CommandParser

    p = CommandParser(
        prog="python -m runner.sweep",
        description="Backtest a strategy over a grid of parameters (or Optuna's TPE search) on a dask "
                    "cluster; print the best rows, write the table and a heatmap.")
    p.add_argument("data", nargs="*", help="bar file, CSV or Parquet (default: the bundled hourly EUR/USD bars); "
                   "several files, a folder or a quoted glob pattern: one instrument each")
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
    p.add_argument("--workers", type=int, help="worker processes, forked from this one (or of the local cluster "
                   "with --local; default: one per core); 1 without --local runs every run in this process")
    p.add_argument("--local", action="store_true",
                   help="start a local dask cluster, even when the sweep is too short for it to pay")
    p.add_argument("--scheduler", metavar="ADDRESS", help="use the dask cluster at ADDRESS, e.g. tcp://host:8786")
    p.add_argument("--connect-timeout", type=float, default=CONNECT_TIMEOUT, metavar="SECONDS",
                   help=f"seconds the --scheduler has to answer (default {CONNECT_TIMEOUT:g})")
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


def _heatmap_writer(frame, names, metric, maximize, folder, tried=False):
    if len(names) < 2:
        return [], []
    if not any(math.isfinite(_score(v)) for v in frame.loc[frame["error"].isna(), metric]):
        return [], [f"heatmap.png left out: no run has a value of {metric}"]
    from runner import htmlreport

    html, notes = htmlreport.heatmap_output(frame, names[1], names[0], metric, maximize, folder)
    try:
        from runner import sweepchart
    except ImportError as exc:
        return html, [f"heatmap.png left out: it needs matplotlib ({exc})", *notes]
    path = os.path.join(folder, "heatmap.png")
    return [(path, lambda f: sweepchart.heatmap(frame, names[1], names[0], metric, maximize, f, fmt="png",
                                                       tried=tried)), *html], notes


# The kinds of output a sweep writes into --out: one an earlier run left there and this
# one does not write is removed, so that a folder never mixes two runs' outputs.
OWN_OUTPUTS = ("results.csv", "results.parquet", "across.csv", "across.parquet", "heatmap.png", "heatmap.html",
               "windows.csv", "windows.parquet", "equity.csv", "walkforward.png")


def _write(folder, outputs, notes, inputs=()):
    import stat

    from runner import outputs as safe

    safe.write_all(outputs, inputs=inputs)
    for path, _ in outputs:
        print(f"written: {path}")
    written = {os.path.basename(path) for path, _ in outputs}
    for name in OWN_OUTPUTS:
        path = os.path.join(folder, name)
        if name in written:
            continue
        try:
            if not stat.S_ISREG(os.lstat(path).st_mode):
                notes.append(f"{path} is not a regular file: left as it is")
                continue
            os.unlink(path)
        except FileNotFoundError:
            continue
        except OSError as exc:
            notes.append(f"{path} (an earlier run's) could not be removed: {exc.strerror}")
            continue
        print(f"removed: {path} (an earlier run's; this one made none)")
    for note in notes:
        print(f"note: {note}")


# The signal that _signals_as_ctrl_c's handler turned into a KeyboardInterrupt. One
# raised while a finalizer runs (a dask Future's __del__) is dropped by the interpreter
# (and not printed, while the handler is set): the runs then stop at the next result
# instead (_execute).
_SIGNALLED: list = []


@contextlib.contextmanager
def _signals_as_ctrl_c():
    """SIGTERM and SIGHUP end the command as Ctrl-C does; yields the list that gets the
    number of the signal received."""
    import signal

    got = []

    def handler(signum, _frame):
        if not got:  # the first one interrupts; the clean-up it starts is not interrupted again
            got.append(signum)
            _SIGNALLED.append(signum)
            raise KeyboardInterrupt

    hook = sys.unraisablehook

    def unraisable(info):
        if not (_SIGNALLED and issubclass(info.exc_type, KeyboardInterrupt)):
            hook(info)

    old = {}
    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            old[sig] = signal.signal(sig, handler)
        except (ValueError, OSError):  # not the main thread: left as they are
            pass
    sys.unraisablehook = unraisable
    try:
        yield got
    finally:
        sys.unraisablehook = hook
        _SIGNALLED.clear()
        for sig, previous in old.items():
            signal.signal(sig, previous)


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
    _keep_heap()  # the command runs there too, or forks its workers from itself
    with _signals_as_ctrl_c() as got:
        try:
            code = _main(args)
        except KeyboardInterrupt:
            print("sweep: interrupted", file=sys.stderr)
            code = 130
        return 128 + got[0] if got and code in (0, 130) else code


def _main(args):
    from runner import outputs as safe

    names = []
    try:
        if args.top < 0:
            raise InputError("--top must be at least 0")
        if args.workers is not None and args.workers < 1:
            raise InputError(f"--workers must be at least 1, got {args.workers}")
        if args.workers is not None and args.scheduler:
            raise InputError("--workers and --scheduler exclude each other")
        if args.search == "grid" and args.trials is not None:
            raise InputError("--trials goes with --search tpe")
        if args.seed is not None and not 0 <= args.seed < SEED_LIMIT:
            raise InputError(f"--seed must be from 0 to {SEED_LIMIT - 1}, got {args.seed}")
        if not math.isfinite(args.connect_timeout) or args.connect_timeout <= 0:
            raise InputError(f"--connect-timeout must be a positive number of seconds, got {args.connect_timeout!r}")
        if not args.grid:
            raise InputError("no parameter to sweep; give at least one -g NAME=VALUES")
        metric, maximize = (args.minimize, False) if args.minimize else (args.maximize, True)
        for flag, value in (("--cash", args.cash), ("--commission", args.commission)):
            if not math.isfinite(value) or value < 0:
                raise InputError(f"{flag} must be a finite number of at least 0, got {value!r}")
        from runner.data import bundled_data, data_files

        data = args.data[0] if len(args.data) == 1 else (args.data or bundled_data())
        args.inputs = [*(data_files(data) or [data]), args.strategy]  # a strategy given as a file is an input too
        if args.out:
            safe.check([os.path.join(args.out, name) for name in OWN_OUTPUTS], inputs=args.inputs)
        names = [item.partition("=")[0].strip() for item in args.grid]
        kwargs = dict(fixed=args.param, search=args.search, trials=args.trials,
                      maximize=None if args.minimize else args.maximize, minimize=args.minimize,
                      workers=args.workers, scheduler=args.scheduler, local=args.local,
                      connect_timeout=args.connect_timeout, cash=args.cash, commission=args.commission,
                      spread=args.spread, session=args.session, strategy=args.strategy, start=args.start,
                      end=args.end, sep=args.sep, time_unit=args.time_unit, instrument=args.instrument,
                      risk_free=args.risk_free, seed=args.seed)
        if args.walk_forward:
            return _main_walk_forward(args, data, names, metric, maximize, kwargs)
        try:
            frame = sweep(data, args.grid, **kwargs)
            interrupted = False
        except SweepInterrupted as stop:
            frame, interrupted = stop.results, True
        several = "instrument" in frame.columns
        table = across(frame, **_goal(metric, maximize)) if several else None
        print(_several_text(frame, table, names, metric, args.top) if several else
              _table_text(frame, names, metric, args.top))
        print(_runs_line(frame, interrupted))
        if args.out:
            outs, notes = _frame_writers(frame, args.out, "results")
            if several:
                more, more_notes = _frame_writers(table, args.out, "across")
                outs, notes = outs + more, notes + more_notes
            more, more_notes = _heatmap_writer(_chart_frame(table, metric) if several else frame, names,
                                               f"median_{metric}" if several else metric, maximize, args.out,
                                               tried=args.search == "tpe")
            _write(args.out, outs + more, notes + more_notes, args.inputs)
        return 130 if interrupted else 0
    except ClusterLost as exc:
        print(f"sweep: error: {exc}", file=sys.stderr)
        return 1
    except (InputError, safe.OutputError) as exc:
        from runner.backtest import for_command

        print(f"sweep: error: {for_command(exc, _parser(), spans='--walk-forward')}", file=sys.stderr)
        return 1


def _goal(metric, maximize):
    return {"maximize": metric} if maximize else {"minimize": metric}


def _several_text(frame, table, names, metric, top, heading="each combination", best=True):
    """A sweep over several instruments: each combination across them (under
    `heading`), and with `best` the best row of each instrument."""
    cols = [*names, "instruments", "failed", f"median_{metric}", f"worst_{metric}", "worst_instrument"]
    shown = table.loc[:, cols].head(top)
    if not shown["failed"].any():
        shown = shown.drop(columns="failed")
    count = frame["instrument"].nunique()
    lines = [f"{heading} across the {count} instruments, best median {metric} first:",
             shown.to_string(index=False, float_format=lambda v: f"{v:.6g}", na_rep="-")]
    if best:
        rows = frame.groupby("instrument", sort=False).head(1)
        lines += ["", "the best row of each instrument:", _table_text(rows, ["instrument", *names], metric, len(rows))]
    return "\n".join(lines)


def _chart_frame(table, metric):
    """The across table as the heatmap draws it: the median of the metric over the parameters."""
    median = f"median_{metric}"
    params = list(table.columns[:table.columns.get_loc("instruments")])
    chart = table.loc[:, [*params, median]].copy()
    chart["error"] = [None if n else "no instrument has a value" for n in table["instruments"]]
    return chart


def _runs_line(frame, interrupted):
    errors = int(frame["error"].notna().sum())
    text = f"{len(frame)} runs{', ' + str(errors) + ' failed' if errors else ''}"
    trials = frame.attrs.get("trials")
    if "instrument" in frame.columns:
        count = frame["instrument"].nunique()
        text = f"{len(frame)} runs on {count} instruments{', ' + str(errors) + ' failed' if errors else ''}"
        trials = None if trials is None or trials * count == len(frame) else trials
        if trials is not None:
            text += (f" for {trials} trials on each (a trial that repeats a combination gets its result without "
                     "a run)")
    elif trials is not None and trials != len(frame):
        text += f" for {trials} trials (a trial that repeats a combination gets its result without a run)"
    return text + (" (interrupted: the rest was cancelled)" if interrupted else "")


def _main_walk_forward(args, data, names, metric, maximize, kwargs):
    import pandas as pd

    try:
        wf = walk_forward(data, args.grid, args.walk_forward, **kwargs)
        interrupted = False
    except WalkForwardInterrupted as stop:
        wf, interrupted = stop.results, True
    if isinstance(wf, dict):
        return _main_walk_forwards(args, wf, names, metric, maximize, interrupted)
    if interrupted:
        print(f"sweep: interrupted; {len(wf.windows)} windows had finished", file=sys.stderr)
    if len(wf.windows):
        print(_walk_forward_text(wf, names, metric))
    if args.out:
        outs, notes = _frame_writers(wf.windows, args.out, "windows")
        curve = _curve(wf)
        outs.append((os.path.join(args.out, "equity.csv"), lambda f: curve.to_csv(f, index=False)))
        more, more_notes = _frame_writers(wf.results, args.out, "results")
        outs, notes = outs + more, notes + more_notes
        if not interrupted:
            try:
                from runner import sweepchart
            except ImportError as exc:
                notes.append(f"walkforward.png left out: it needs matplotlib ({exc})")
            else:
                outs.append((os.path.join(args.out, "walkforward.png"),
                             lambda f: sweepchart.walk_forward(wf, f, fmt="png")))
            heat, heat_notes = _heatmap_writer(wf.results, names, metric, maximize, args.out,
                                               tried=args.search == "tpe")
            outs, notes = outs + heat, notes + heat_notes
        _write(args.out, outs, notes, args.inputs)
    return 130 if interrupted else 0


def _curve(wf):
    """equity.csv of a walk-forward: the stitched test spans, and the in-sample best beside."""
    import pandas as pd

    curve = pd.DataFrame({"time": pd.to_datetime(wf.times, unit="s", utc=True), "out_of_sample": wf.out_of_sample})
    _, in_sample = wf.in_sample_curve()
    if len(in_sample) == len(curve):
        curve["in_sample_best"] = in_sample
    return curve


def _main_walk_forwards(args, wfs, names, metric, maximize, interrupted):
    """The walk-forwards of several instruments: each one's windows printed; windows.*,
    equity.csv and results.* hold every instrument's, an `instrument` column first;
    across.* and the heatmap the whole-data sweeps' combinations across instruments."""
    import pandas as pd

    def joined(frames):
        return pd.concat([f.assign(instrument=label)[["instrument", *f.columns]] for label, f in frames.items()],
                         ignore_index=True)

    if interrupted:
        finished = ", ".join(f"{label} {len(wf.windows)}" for label, wf in wfs.items())
        print(f"sweep: interrupted; the windows that had finished: {finished}", file=sys.stderr)
    for label, wf in wfs.items():
        print(f"{label}:")
        print(_walk_forward_text(wf, names, metric) if len(wf.windows) else "no window finished")
        print()
    rows = joined({label: wf.results for label, wf in wfs.items()})
    table = across(rows, **_goal(metric, maximize))
    print(_several_text(rows, table, names, metric, args.top, heading="over the whole data, each combination",
                        best=False))
    if args.out:
        outs, notes = _frame_writers(joined({label: wf.windows for label, wf in wfs.items()}), args.out, "windows")
        curves = joined({label: _curve(wf) for label, wf in wfs.items()})
        outs.append((os.path.join(args.out, "equity.csv"), lambda f: curves.to_csv(f, index=False)))
        for frame, stem in ((rows, "results"), (table, "across")):
            more, more_notes = _frame_writers(frame, args.out, stem)
            outs, notes = outs + more, notes + more_notes
        if not interrupted:
            notes.append("walkforward.png left out: it charts one instrument; equity.csv holds each one's curves")
            heat, heat_notes = _heatmap_writer(_chart_frame(table, metric), names, f"median_{metric}", maximize,
                                               args.out, tried=args.search == "tpe")
            outs, notes = outs + heat, notes + heat_notes
        _write(args.out, outs, notes, args.inputs)
    return 130 if interrupted else 0


if __name__ == "__main__":
    # Run as the module runner.sweep, not as __main__: the workers find the task
    # functions by that name (and the local cluster's workers load it at start).
    from runner.sweep import main as _main_of_module

    sys.exit(_main_of_module())
