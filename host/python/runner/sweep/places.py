"""The places a run can go, the sweep's fifth stage: this process (``_Here``), a pool of
processes forked from it (``_Forked``) and a dask cluster (``_OnCluster``, ``cluster``),
with the loss of workers and of the whole cluster; which one a sweep takes (``_where``),
how many runs go to a task (``_per_task``), and the workers' start (their allocator,
their signals, the probe that they can run the strategy).

Rules: a place takes tasks (key, runs) and gives back (key, outcomes), or (key, the
exception) for a task that kept killing its workers; workers this process started
are ended when it ends. The tunings (POOL_START, CLUSTER_START, TASK_SECONDS, ...) are
read here, where they are set.
"""

import collections
import contextlib
import logging
import os
import sys
import time

from runner.data import InputError
from runner.sweep.prepared import _dumps, _loads, _Packed, _Parts, _task

CONNECT_TIMEOUT = 10.0  # seconds a scheduler has to answer
# dask's own log of a local cluster stays quiet: what goes wrong in a run comes back as
# its row, and closing on Ctrl-C makes the scheduler log messages it can no longer send.
QUIET = logging.CRITICAL + 1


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
        except TimeoutError:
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
        what, need = (("read the data files or run", ("every worker reads the files at the same path, and needs "
                                                      "barcore and barcore-host installed")) if several else
                      ("run", "workers need barcore and barcore-host installed"))
        raise InputError(f"a dask worker cannot {what} the strategy {strategy!r}: {type(exc).__name__}: "
                         f"{_one_line(exc)} ({need})") from None
