"""What the tests of the indicator library (indicator.indicators.averages,
momentum, ...) share: the input series, the peers' values, feeding an
indicator one value at a time, and the checks every class must pass
(streaming equals bulk bit for bit, store and restore at any point, the
stored bytes, the traceback entries of its failures).

A family's test module describes each class in a `Case` (its arguments and
which inputs it takes) and runs these over its own table."""

import csv
import hashlib
import math
import pickle
import random
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

from conftest import CHECKED, SUITE, last_entry

DATA = Path(__file__).resolve().parents[1] / "host" / "python" / "runner" / "data" / "EURUSD_H1.csv"
FIELDS = ("open", "high", "low", "close", "volume")


# ---------------------------------------------------------------- inputs


def eurusd():
    """The bundled hourly EURUSD bars as float64 arrays by field name."""
    with open(DATA, newline="") as f:
        rows = list(csv.reader(f))[1:]
    return {name: np.array([float(r[i + 1]) for r in rows]) for i, name in enumerate(FIELDS)}


def walk(n=1500, seed=1, flat_every=300, flat_length=40, gap_every=97):
    """Bars of a random walk in steps of 2^-12, every price a multiple of
    2^-12 (the same bits on every platform, no libm involved): a jump of
    30 to 60 steps every `gap_every` bars, and from every `flat_every`-th
    bar a stretch of `flat_length` bars whose open, high, low and close are
    all one price (no movement, no range)."""
    rnd = random.Random(seed)
    tick = 2.0**-12
    level = 4096
    bars = {name: [] for name in FIELDS}
    flat = 0
    for i in range(n):
        if i and i % flat_every == 0:
            flat = flat_length
        if flat:
            flat -= 1
            o = h = low = c = level
        else:
            if i and i % gap_every == 0:
                level += rnd.choice((-1, 1)) * rnd.randint(30, 60)
            o = level
            c = level + rnd.randint(-8, 8)
            h = max(o, c) + rnd.randint(0, 4)
            low = min(o, c) - rnd.randint(0, 4)
            level = max(c, 64)
        for name, v in zip(FIELDS, (o, h, low, c, rnd.randint(1, 500))):
            bars[name].append(v * tick if name != "volume" else float(v))
    return {name: np.array(values) for name, values in bars.items()}


# On the checked runs (conftest.CHECKED: sanitizers, memcheck, the emulator) a series
# is its first SHORT bars: past every warm-up of the tables, a flat stretch of each walk
# and its gaps, so that every compiled path is reached; the whole series, and the
# peers' values over them, in make test.
SHORT = 400


def _shortened(make):
    if not CHECKED:
        return make
    return lambda: {name: values[:SHORT] for name, values in make().items()}


# The series every family is checked on (a module fixture of each test file).
SERIES = {name: _shortened(make) for name, make in
          {"eurusd": eurusd, "walk": walk, "walk2": lambda: walk(seed=2, flat_every=211, flat_length=70)}.items()}


# ---------------------------------------------------------------- one class


@dataclass(frozen=True)
class Case:
    """A class with one set of arguments: `inputs` names the bar fields that
    feed its to_next in order (e.g. ("high", "low", "close"))."""

    cls: type
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    inputs: tuple = ("close",)

    def __str__(self):
        shown = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{self.cls.__name__}({', '.join(shown)})"

    def make(self):
        return self.cls(*self.args, **self.kwargs)

    def columns(self, bars):
        return [np.asarray(bars[name], dtype=np.float64) for name in self.inputs]

    def bulk(self, bars):
        """The bulk form's outputs, always as a tuple of arrays."""
        out = self.cls.bulk(*self.columns(bars), *self.args, **self.kwargs)
        return out if isinstance(out, tuple) else (out,)


def as_columns(values, outputs):
    """to_next's results (None, a float or a tuple of floats) as arrays, NaN for None."""
    cols = [np.full(len(values), np.nan) for _ in range(outputs)]
    for i, v in enumerate(values):
        if v is None:
            continue
        for j, x in enumerate(v if isinstance(v, tuple) else (v,)):
            assert type(x) is float
            cols[j][i] = x
    return tuple(cols)


def stream(ind, columns, start=0, stop=None):
    """Feeds rows start..stop of `columns` to ind.to_next; the results as a list."""
    stop = len(columns[0]) if stop is None else stop
    rows = list(zip(*(c[start:stop].tolist() for c in columns)))
    return [ind.to_next(*row) for row in rows]


def same_bits(a, b):
    """Equal arrays to the bit (NaN where the other has NaN)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and bool((a.view(np.uint64) == b.view(np.uint64)).all())


def close_to(ours, theirs, rel=1e-12, floor=0.0):
    """Same NaN positions, and elsewhere |ours - theirs| <= rel * max(|theirs|, floor).
    `floor` is the magnitude below which a value counts as zero for the relative
    difference (an oscillator crossing 0 is compared against its scale). Returns
    (ok, worst relative difference, index of it)."""
    ours, theirs = np.asarray(ours, dtype=np.float64), np.asarray(theirs, dtype=np.float64)
    if ours.shape != theirs.shape or not (np.isnan(ours) == np.isnan(theirs)).all():
        first = np.flatnonzero(np.isnan(ours) != np.isnan(theirs))
        return False, math.inf, int(first[0]) if len(first) else -1
    m = ~np.isnan(theirs)
    if not m.any():
        return True, 0.0, -1
    scale = np.maximum(np.abs(theirs[m]), floor)
    with np.errstate(divide="ignore", invalid="ignore"):
        diff = np.where(scale > 0, np.abs(ours[m] - theirs[m]) / scale, np.abs(ours[m] - theirs[m]))
    worst = int(np.argmax(diff))
    return bool(diff[worst] <= rel), float(diff[worst]), int(np.flatnonzero(m)[worst])


def assert_close(ours, theirs, rel=1e-12, floor=0.0):
    ok, worst, at = close_to(ours, theirs, rel, floor)
    assert ok, f"relative difference {worst:.3g} at index {at} ({ours[at] if at >= 0 else ''} vs {theirs[at] if at >= 0 else ''})"


# ---------------------------------------------------------------- the shared checks


def check_stream_equals_bulk(case, bars):
    """to_next over the whole series gives the bulk form's values to the bit,
    None exactly where bulk has NaN (the warm-up), and `line` holds them."""
    ind = case.make()
    columns = case.columns(bars)
    values = stream(ind, columns)
    bulk = case.bulk(bars)
    streamed = as_columns(values, len(bulk))
    for s, b in zip(streamed, bulk, strict=True):
        assert same_bits(s, b)
    assert ind.line == values
    assert values[: ind.warmup] == [None] * ind.warmup
    assert values[ind.warmup] is not None
    return bulk


def check_resume(case, bars, seed=7, stops=4):
    """Stored (pickled) at random points and restored, the indicator goes on
    exactly as the one never stored, and its copies too."""
    columns = case.columns(bars)
    n = len(columns[0])
    whole = stream(case.make(), columns)
    rnd = random.Random(seed)
    points = sorted(rnd.sample(range(1, n), stops))
    ind = case.make()
    got = []
    start = 0
    for p in points + [n]:
        got += stream(ind, columns, start, p)
        start = p
        ind = pickle.loads(pickle.dumps(ind, protocol=rnd.choice((2, 4, 5))))
    assert got == whole
    assert ind.line == whole


def digest(ind):
    """The first 16 hex digits of the SHA-256 of the pickle (protocol 4)."""
    return hashlib.sha256(pickle.dumps(ind, protocol=4)).hexdigest()[:16]


def fails(error, message, entry, call, *args, **kwargs):
    """call(...) raises `error` with exactly `message` (a str), the innermost
    traceback entry being `entry` ((qualified name, source, line))."""
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    assert str(info.value) == message
    if entry is not None:
        assert last_entry(info.value) == entry
    return info.value


# Under valgrind the peers' own code is not what is checked, and it is slow there.
UNDER_VALGRIND = SUITE == "valgrind"


def peer(name):
    """The peer library `name` (talib, talipp.indicators), or a skip: the peers' values
    are compared in make test (the same compiled code gives the same bits elsewhere,
    which the stored bytes and the streaming checks show)."""
    if CHECKED:
        pytest.skip(f"the peers are compared in make test only (this is the {SUITE} run)")
    return pytest.importorskip(name)


def talipp_values(indicator, *args, inputs=None, **kwargs):
    """A talipp indicator's output over `inputs` as a list (None in its warm-up)."""
    return list(indicator(*args, input_values=inputs, **kwargs))


def ohlcv(bars, n=None):
    """The first `n` bars as talipp's OHLCV records (its bar indicators' input)."""
    record = peer("talipp.ohlcv").OHLCV
    n = len(bars["close"]) if n is None else n
    return [record(*(float(bars[name][i]) for name in FIELDS)) for i in range(n)]


def talipp_columns(values, fields):
    """talipp's value records as one array per field, NaN where a record (or
    its field) is None."""
    def value(v, f):
        x = None if v is None else getattr(v, f)
        return math.nan if x is None else float(x)

    return tuple(np.array([value(v, f) for v in values]) for f in fields)


def check_refused(ind, operation, args, kwargs, error, message, entry):
    """ind.<operation>(*args, **kwargs) ("__init__", "to_next", or "bulk" of
    its class) raises `error` with `message` (None: any text) and the
    traceback entry `entry`, and leaves the indicator's state as it was."""
    before = ind.__reduce__()
    target = getattr(type(ind), operation) if operation == "bulk" else getattr(ind, operation)
    with pytest.raises(error) as info:
        target(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert last_entry(info.value) == entry
    assert ind.__reduce__()[2][1] == before[2][1] and ind.line == before[2][0]


def talipp_array(values):
    """talipp's plain values as an array, NaN for None."""
    return np.array([math.nan if v is None else float(v) for v in values])


def family_tests(cases, pinned, bars_of=walk, upto=200):
    """The tests every class of a family runs, over the family's table:
    streaming equals bulk and store-and-restore on each series (through the
    module's `bars` fixture), and the digest of the pickle after the first
    `upto` bars of bars_of() of each case pinned in `pinned` by str(case). A family's test
    module binds them: test_a, test_b, test_c = family_tests(CASES, PINNED)."""

    @pytest.mark.parametrize("case", cases, ids=str)
    def test_stream_equals_bulk(case, bars):
        check_stream_equals_bulk(case, bars)

    @pytest.mark.parametrize("case", cases, ids=str)
    def test_store_and_restore(case, bars):
        check_resume(case, bars)

    @pytest.mark.parametrize("case", [c for c in cases if str(c) in pinned], ids=str)
    def test_stored_bytes(case):
        ind = case.make()
        stream(ind, case.columns(bars_of()), 0, upto)
        assert digest(ind) == pinned[str(case)]

    return test_stream_equals_bulk, test_store_and_restore, test_stored_bytes


TAMPER = """
import numpy as np
import {module} as family
rng = np.random.Generator(np.random.PCG64(3))
refused = restored = 0
for obj, arity in [{kinds}]:
    for i in range(11):
        obj.to_next(*(1.0 + 0.25 * ((i * 7 + k) % 5) for k in range(arity)))
    state = obj.__reduce__()[2][1]
    for at in range(len(state)):
        for value in (0, 1, 2, 0x7f, 0x80, 0xff, int(rng.integers(256))):
            bad = bytearray(state)
            bad[at] = value
            fresh = type(obj).__new__(type(obj))
            try:
                fresh.__setstate__(([], bytes(bad)))
            except ValueError:
                refused += 1
                continue
            restored += 1
            for i in range(12):
                fresh.to_next(*(1.0 + 0.5 * ((i + k) % 3) for k in range(arity)))
print(refused > 0, restored > 0)
"""


def check_tampered_states(module, kinds):
    """Every single-byte change of the stored states of `kinds` ("Class(args)":
    number of to_next inputs, as text over `family`, the module) is refused
    with ValueError or restores an indicator that runs on; in a child
    interpreter, since a crash is what is looked for."""
    from conftest import run_python

    listed = ", ".join(f"(family.{k}, {arity})" for k, arity in kinds.items())
    done = run_python(TAMPER.format(module=module, kinds=listed))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
