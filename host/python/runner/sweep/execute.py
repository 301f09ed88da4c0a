"""The execution, the sweep's sixth stage: the searches' runs on a place, a bounded
number of tasks in flight, until every search is finished.

Rules: a task that kept killing its workers is sent again one run to a task, and a run
lost beside other tasks is tried once more alone before it is a row with that error;
a KeyboardInterrupt cancels every task in flight and is raised again.
"""

import collections
import itertools
import math
import sys

from runner.sweep.places import _WorkerLost
from runner.sweep.searches import _Fan

TASKS_PER_WORKER = 2  # tasks in flight for each worker: the next one waits beside the one running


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


# The signal that _signals_as_ctrl_c's handler turned into a KeyboardInterrupt. One
# raised while a finalizer runs (a dask Future's __del__) is dropped by the interpreter
# (and not printed, while the handler is set): the runs then stop at the next result
# instead (_execute).
_SIGNALLED: list = []
