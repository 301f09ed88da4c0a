"""Shared fixtures and helpers for the barcore suite."""

import ctypes
import os
import platform
import shlex
import subprocess
import sys
import textwrap
import traceback

import pytest
from hypothesis import HealthCheck, settings


def subprocess_prefix():
    """Command prefix for child interpreters (an emulator under cross tests)."""
    return shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))


# ---------------------------------------------------------------- the suites
# One suite, four runs, each for what it proves (docs/development.md):
#   "plain"     make test: every behaviour, the peers' values, long series, docs, typing, packaging
#   "asan"      make test-asan: memory errors and undefined behaviour in the compiled modules
#   "valgrind"  make test-valgrind: uninitialised reads in the indicators and strategies
#   "armhf"     make test-armhf: the compiled modules on 32-bit ARM (layouts, bits, conversions)
# The last three run every compiled path (warm-up, store and restore, bad arguments,
# hostile input) but 4 to 50 times slower: there the indicator series are short
# (streaming_checks.SERIES), hypothesis draws fewer examples (examples(), the "checked"
# profile), and a test marked `@pytest.mark.suites("plain", ...)` runs only in the
# suites it names (a peer's values, a long series, a check of Python-only code).


def suite():
    """The run of the suite this process belongs to: "asan", "valgrind", "armhf" or "plain"."""
    preload = os.environ.get("LD_PRELOAD", "")
    if "libasan" in preload:
        return "asan"
    if "vgpreload" in preload:
        return "valgrind"
    if subprocess_prefix() or platform.machine().startswith("arm"):
        return "armhf"
    return "plain"


RUNS = {"plain": "make test", "asan": "make test-asan", "valgrind": "make test-valgrind", "armhf": "make test-armhf"}
SUITE = suite()
CHECKED = SUITE != "plain"  # a checked build or target: sanitizers, memcheck or the emulator


# A chart or page drawn from a run's results (matplotlib, bokeh, the report's HTML): the
# drawing is Python's; the run before it is every other test's.
DRAWING = pytest.mark.suites("plain", "armhf", reason="the drawing is matplotlib's, bokeh's and the report's Python")


def examples(n):
    """A hypothesis example count: `n` in make test, a fifth of it (at least 10) on the
    checked runs, where the same strategies reach the same compiled paths more slowly."""
    return n if not CHECKED else max(10, n // 5)


# On the checked runs: no per-example deadline, no health check on generation speed,
# and a fifth of the 100 examples for tests that do not set their own (loaded below).
settings.register_profile("checked", max_examples=20, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("emulated", settings.get_profile("checked"))
if CHECKED:
    settings.load_profile("checked")


def slowdown():
    """How many times slower than on a plain build this run's processes are: under the
    sanitizers (their runtimes preloaded: make test-asan), valgrind or an emulator (the
    child interpreters: make test-armhf)."""
    preload = os.environ.get("LD_PRELOAD", "")
    factor = 4 if "libasan" in preload else 1
    if "vgpreload" in preload or subprocess_prefix():
        factor *= 20
    return factor


def hang_guard(seconds):
    """A limit on a wait that only a hang reaches: `seconds` on a plain build, on a loaded
    machine, scaled by slowdown(). A test waits for its event (a line, a file, a process
    state); this bounds how long it waits for one that never comes."""
    return seconds * slowdown()


def run_python(code, *, path=(), env=None, timeout=300):
    """Runs `code` in a fresh interpreter; `path` entries go first on sys.path.

    Returns the CompletedProcess (text mode, output captured).
    """
    child_env = dict(os.environ)
    child_env.update(env or {})
    entries = [str(p) for p in path] + [p for p in sys.path if p]
    child_env["PYTHONPATH"] = os.pathsep.join(entries)
    cmd = subprocess_prefix() + [sys.executable, "-c", textwrap.dedent(code)]
    return subprocess.run(cmd, capture_output=True, text=True, env=child_env, timeout=hang_guard(timeout))


def int32_overflow_message(value):
    """The OverflowError text for an int `value` outside the signed 32-bit range.

    A value that fits the platform's C long (64 bits on x86_64, 32 on 32-bit
    ARM) fails the 32-bit range check; a wider one fails already in the
    interpreter's own conversion to C long.
    """
    bits = 8 * ctypes.sizeof(ctypes.c_long)
    if -(1 << (bits - 1)) <= value < 1 << (bits - 1):
        return "value too large to convert to int"
    return "Python int too large to convert to C long"


def last_entry(exc):
    """(name, file, line) of the innermost traceback entry of `exc`."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return code.co_name, code.co_filename, tb.tb_lineno


def entries(exc):
    """All (name, file, line) entries of `exc`'s traceback, outermost first."""
    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]


@pytest.fixture
def write_module(tmp_path):
    """Writes a small package tree under tmp_path: write_module({"pkg/mod.py": src})."""

    def write(files):
        for rel, src in files.items():
            target = tmp_path / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(src))
        return tmp_path

    return write


# Module fixtures that do the work of a whole file at once (every allocation-failure
# outcome, a local cluster, the wheels built from the checkout): under pytest-xdist
# (--dist loadgroup) the tests that use one go to a single worker, so that the work is
# done once, not once a worker.
SHARED_MODULE_FIXTURES = {"outcomes", "cluster", "wheels"}


def pytest_configure(config):
    config.addinivalue_line("markers", "suites(*names, reason=...): runs only in the named runs of the suite "
                            "(plain, asan, valgrind, armhf; conftest.suite())")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if SHARED_MODULE_FIXTURES.intersection(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.xdist_group(item.path.stem))
        marks = list(item.iter_markers("suites"))
        unknown = {name for mark in marks for name in mark.args} - set(RUNS)
        if unknown:
            raise pytest.UsageError(f"{item.nodeid}: suites({', '.join(sorted(unknown))}): not one of {', '.join(RUNS)}")
        if marks and not all(SUITE in mark.args for mark in marks):
            why = "; ".join(mark.kwargs.get("reason", "") for mark in marks if SUITE not in mark.args)
            where = " and ".join(RUNS[name] for name in RUNS if all(name in mark.args for mark in marks))
            item.add_marker(pytest.mark.skip(reason=f"runs in {where or 'no run'} only" + (f": {why}" if why else "")))
