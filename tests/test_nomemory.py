"""Allocation failure, one allocation at a time, in every public operation.

For each operation of the table in entry_points, and for each allocation it
makes in turn, that allocation is made to fail (and, in a second pass, every
allocation from it on). The call must then succeed or raise MemoryError, or
the error its own path raises anyway; never SystemError, never a crash. The
objects involved stay usable, and a further pass of the same failures leaves
no memory behind. The cases run in child interpreters, many to a child, so a
crash fails that case and the rest still run.
"""

import concurrent.futures
import gc
import json
import os
import pickle
import sys

import pytest

from conftest import run_python
from entry_points import OPS, by_id, settled

try:
    import _testcapi

    HAVE_NOMEMORY = hasattr(_testcapi, "set_nomemory") and hasattr(_testcapi, "remove_mem_hooks")
except ImportError:
    HAVE_NOMEMORY = False

# The error paths of the compiled code on every allocation that fails: the sanitizers
# watch them; on the target they are the same code, compiled the same way.
pytestmark = [pytest.mark.skipif(not HAVE_NOMEMORY, reason="_testcapi.set_nomemory is not available"),
              pytest.mark.suites("plain", "asan", reason="allocation failures are the sanitizers' to watch")]

TESTS = os.path.dirname(os.path.abspath(__file__))
MARK = "@@nomemory "
MAX_ALLOCATIONS = 3000  # an operation counted past this is itself a finding
LEAK_ATTEMPTS = 24  # attempts at one failing allocation measured together for the leak check
LEAK_ROUNDS = 2


# ---------------------------------------------------------------- the child's side


class Attempt:
    """One call of `operation` with allocation `index` (0-based) failing; with
    `persistent`, every allocation from `index` on fails."""

    def __init__(self, operation, index, persistent, check=True):
        prepared = operation.make()
        self.result = self.error = None
        self.unraisable = []
        old_hook, sys.unraisablehook = sys.unraisablehook, self.unraisable.append
        sys._getframe()  # this frame's object exists before the failures start (see entry_points)
        try:
            with prepared.around():
                gc.collect()  # empties the free lists: every new object now comes from the allocator
                _testcapi.set_nomemory(index, 0 if persistent else index + 1)
                try:
                    self.result = prepared.call()
                except BaseException as e:  # noqa: BLE001 - classified below
                    self.error = e
                try:
                    bytearray(64)
                    self.reached = True  # the failing allocation came before this one
                except MemoryError:
                    self.reached = False
                _testcapi.remove_mem_hooks()
        finally:
            _testcapi.remove_mem_hooks()
            sys.unraisablehook = old_hook
        self.findings = self.classify(operation, prepared, check)

    def classify(self, operation, prepared, check):
        findings = []
        e = self.error
        if e is not None and not isinstance(e, MemoryError) and not pickling_out_of_memory(e):
            if isinstance(e, SystemError) or not (operation.raises and isinstance(e, operation.raises)):
                findings.append(f"{type(e).__name__}: {e}")
            elif not str(e):
                findings.append(f"{type(e).__name__} without a message")
        for u in self.unraisable:
            findings.append(f"unraisable {type(u.exc_value).__name__}: {u.exc_value} ({u.err_msg})")
        if check:
            try:
                if prepared.after is not None:
                    prepared.after()
                check_result(self.result)
            except Exception as after_error:  # noqa: BLE001 - reported as a finding
                findings.append(f"afterwards: {type(after_error).__name__}: {after_error}")
        return findings


def pickling_out_of_memory(e):
    """The pickler's own report of a failed step: it looks each class and
    function up by importing its module, and reports any failure of that
    import, a MemoryError included, as "Can't pickle ...: import of module
    ... failed" (with nothing chained)."""
    return isinstance(e, pickle.PicklingError) and "import of module" in str(e)


def check_result(result):
    """A value that an operation returned under allocation failure works."""
    from entry_points import usable

    usable(result)


def sweep(operation, persistent, count=None, check=True):
    """Runs the attempts; returns (allocations counted, findings by index)."""
    findings = {}
    index = 0
    while index < (count if count is not None else MAX_ALLOCATIONS):
        attempt = Attempt(operation, index, persistent, check)
        if attempt.findings:
            findings[index] = attempt.findings
        if count is None and not attempt.reached:
            return index, findings
        index += 1
    if count is None:
        findings[index] = [f"still allocating after {MAX_ALLOCATIONS} allocations"]
    return index, findings


def leak_check(operation, count):
    """Memory left behind by the single failures, allocation by allocation: a
    leak on the path of one failing allocation shows as about one object per
    attempt at that allocation. A second round forgives a cache filling up."""
    per_object = 1 if sys.getallocatedblocks() else 16  # blocks, or bytes traced
    threshold = LEAK_ATTEMPTS // 2 * per_object
    leaks = []
    for index in range(count):
        for _ in range(LEAK_ROUNDS):
            Attempt(operation, index, False, check=False)
            (before, _) = settled()
            for _ in range(LEAK_ATTEMPTS):
                Attempt(operation, index, False, check=False)
            (after, _) = settled()
            if after - before < threshold:
                break
        else:
            leaks.append(f"allocation {index}: {after - before} more in use after {LEAK_ATTEMPTS} attempts")
    return "; ".join(leaks) or None


def child(idents):
    gc.collect()
    gc.freeze()
    gc.disable()
    for ident in idents:
        print(MARK + json.dumps({"begin": ident}), flush=True)
        operation = by_id(ident)
        count, single = sweep(operation, False)
        _, persistent = sweep(operation, True, count)
        leak = None if operation.no_leak_check else leak_check(operation, count)
        findings = [f"allocation {i}: {f}" for i, fs in single.items() for f in fs]
        findings += [f"allocations {i} on: {f}" for i, fs in persistent.items() for f in fs]
        if leak:
            findings.append(leak)
        print(MARK + json.dumps({"id": ident, "allocations": count, "findings": findings}), flush=True)


def first_decision(index, call):
    """The strategy's first decision, the one that looks the host's enum
    classes up, with allocation `index` failing; then a second decision."""
    import warnings

    sys._getframe()
    with warnings.catch_warnings(record=True) as first_warnings:
        warnings.simplefilter("always")
        gc.collect()
        _testcapi.set_nomemory(index, index + 1)
        try:
            call()
            error = None
        except BaseException as e:  # noqa: BLE001 - reported
            error = e
        try:
            bytearray(64)
            reached = True
        except MemoryError:
            reached = False
        _testcapi.remove_mem_hooks()
    with warnings.catch_warnings(record=True) as later_warnings:
        warnings.simplefilter("always")
        trade = call()
    return {
        "reached": reached,
        "error": None if error is None else f"{type(error).__name__}: {error}",
        "memory": isinstance(error, MemoryError),
        "warnings": [str(w.message).split(".")[0] for w in first_warnings + later_warnings],
        "trade": type(trade).__name__,
    }


def first_decisions(without_enums):
    """Runs first_decision for allocation 0, 1, ... until the decision no
    longer reaches the failing allocation, each in a process forked from this
    one before its first decision (the lookup happens once per process).
    Prints one record per allocation."""
    import functools

    import trade.trade

    from entry_points import bar, ready, strategy

    if without_enums:
        del trade.trade.Direction, trade.trade.OrderType
    call = functools.partial(strategy.on_new_bar_periodically, ready(), bar(), 1.0, 1.0)
    gc.collect()
    gc.freeze()
    gc.disable()
    for index in range(MAX_ALLOCATIONS):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                record = first_decision(index, call)
            except BaseException as e:  # noqa: BLE001 - reported
                record = {"reached": True, "crash": f"{type(e).__name__}: {e}"}
            os.write(write_end, json.dumps(record).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            data = pipe.read()
        _, status = os.waitpid(pid, 0)
        record = json.loads(data) if data else {"reached": False, "crash": f"wait status {status}"}
        print(MARK + json.dumps(record), flush=True)
        if not record["reached"]:
            return


# ---------------------------------------------------------------- the parent's side


def run_batch(idents):
    """Runs `idents` in children until every one has a result; a child that
    dies takes only the case it was in with it."""
    results = {}
    pending = list(idents)
    while pending:
        r = run_python(
            f"import test_nomemory; test_nomemory.child({pending!r})",
            path=[TESTS],
            env={"PYTHONFAULTHANDLER": "1"},
        )
        current = None
        for line in r.stdout.splitlines():
            if not line.startswith(MARK):
                continue
            record = json.loads(line[len(MARK):])
            if "begin" in record:
                current = record["begin"]
            else:
                results[record["id"]] = record
                current = None
        if r.returncode != 0:
            crashed = current if current is not None else pending[0]
            tail = "\n".join(r.stderr.splitlines()[-30:])
            results[crashed] = {"id": crashed, "allocations": 0,
                                "findings": [f"child exited with {r.returncode}:\n{tail}"]}
        pending = [i for i in pending if i not in results]
    return results


@pytest.fixture(scope="module")
def outcomes():
    idents = [o.id for o in OPS if not o.no_allocation_failures]
    workers = max(1, min(8, (os.cpu_count() or 1)))
    batches = [idents[i::workers] for i in range(workers)]
    results = {}
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for part in pool.map(run_batch, batches):
            results.update(part)
    return results


@pytest.mark.parametrize("operation", OPS, ids=lambda o: o.id)
def test_allocation_failure(outcomes, operation):
    if operation.no_allocation_failures:
        pytest.skip(operation.no_allocation_failures)
    outcome = outcomes[operation.id]
    assert not outcome["findings"], "\n".join(outcome["findings"])


def first_decision_outcomes(without_enums):
    """Outcomes by allocation index, up to the first index the decision no
    longer reaches."""
    r = run_python(f"import test_nomemory; test_nomemory.first_decisions({without_enums})",
                   path=[TESTS], env={"PYTHONFAULTHANDLER": "1"})
    assert r.returncode == 0, r.stderr[-3000:]
    return [json.loads(line[len(MARK):]) for line in r.stdout.splitlines() if line.startswith(MARK)]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize("without_enums", [False, True], ids=["enums", "no enums"])
def test_allocation_failure_in_the_first_decision(without_enums):
    # The enum classes are looked up at the first decision of a process. A
    # failed allocation there is a MemoryError, and the next decision still
    # returns its Trade; without the classes each one warns at most once over
    # both decisions (a warning the failure cut short is not repeated).
    outcomes = first_decision_outcomes(without_enums)
    assert len(outcomes) > 1
    for index, outcome in enumerate(outcomes):
        assert "crash" not in outcome, f"allocation {index}: {outcome['crash']}"
        assert outcome["error"] is None or outcome["memory"], f"allocation {index}: {outcome['error']}"
        assert outcome["trade"] == "Trade"
        warned = outcome["warnings"]
        assert len(warned) == len(set(warned)), f"allocation {index}: {warned}"
        assert set(warned) <= ({"enum class Direction not importable from trade", "enum class OrderType not "
                                "importable from trade"} if without_enums else set()), f"allocation {index}"
