"""Repeated calls of every public operation hold on to no memory and no references."""

import gc
import sys

import pytest

from entry_points import OPS, settled

WARMUP = 30
REPEAT = 300
ROUNDS = 8


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    # Everything alive now is left out of the collections below, which keeps
    # each of them cheap; unfreezing hands it back to the collector. Threads
    # that earlier tests left behind (a test worker's own, a cluster's) would
    # allocate between the counts: none of them gets the GIL while the calls
    # are measured, which never block.
    gc.collect()
    gc.freeze()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(interval)
    gc.unfreeze()


def outcome(prepared, raises):
    try:
        prepared.call()
    except BaseException as e:  # noqa: BLE001 - the kind of outcome is what is checked
        if not raises or not isinstance(e, raises):
            raise AssertionError(f"unexpected {type(e).__name__}: {e}") from e
    else:
        assert not raises, f"expected {raises}"
    if prepared.reset is not None:
        prepared.reset()


@pytest.mark.parametrize("operation", OPS, ids=lambda o: o.id)
def test_repeated_calls_leak_nothing(operation):
    # A leak grows with every call, so it shows in every round; the
    # interpreter's own caches fill once. A round within the bound passes.
    prepared = operation.make()
    growth = []
    with prepared.around():
        for _ in range(WARMUP):
            outcome(prepared, operation.raises)
        for _ in range(ROUNDS):
            (before, bound) = settled()
            refs_before = [sys.getrefcount(o) for o in prepared.inputs]
            for _ in range(REPEAT):
                outcome(prepared, operation.raises)
            refs_after = [sys.getrefcount(o) for o in prepared.inputs]
            (after, _) = settled()
            assert refs_after == refs_before, "references to the inputs kept"
            growth.append(after - before)
            if growth[-1] <= bound:
                return
    pytest.fail(f"memory in use grew by {growth} over rounds of {REPEAT} calls (bound {bound})")
