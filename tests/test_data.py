"""Bars from files and DataFrames: the formats read, and the columns kept; hostile input
to the command: one line, nothing changed, nothing hanging."""

import json
import os
import stat
import subprocess
import sys
import threading
from datetime import UTC, datetime

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import examples, hang_guard, run_python, subprocess_prefix

pd = pytest.importorskip("pandas")

from runner.backtest import main  # noqa: E402
from runner.data import COLUMNS, Bars, InputError, load  # noqa: E402

# Three hourly bars on 2024-01-31 from 22:00 UTC, in each layout a user may have.
STARTS = [1706738400.0, 1706742000.0, 1706745600.0]
OHLC = [(1.1, 1.2, 1.0, 1.15), (1.15, 1.25, 1.1, 1.2), (1.2, 1.3, 1.15, 1.25)]


def rows(fmt, sep=","):
    stamps = ["2024-01-31 22:00:00", "2024-01-31 23:00:00", "2024-02-01 00:00:00"]
    return "".join(sep.join([fmt(s), *map(str, p)]) + "\n" for s, p in zip(stamps, OHLC))


def dotted(stamp):
    return stamp.replace("-", ".", 2)


LAYOUTS = [
    ("iso", ",open,high,low,close\n" + rows(str), {}),
    ("iso with offset", "timestamp,open,high,low,close\n" + rows(lambda s: s.replace(" ", "T") + "+00:00"), {}),
    ("epoch seconds", "time,open,high,low,close\n" + "".join(
        f"{int(t)},{','.join(map(str, p))}\n" for t, p in zip(STARTS, OHLC)), {}),
    ("epoch ms", "time,open,high,low,close\n" + "".join(
        f"{int(t) * 1000},{','.join(map(str, p))}\n" for t, p in zip(STARTS, OHLC)), {"time_unit": "ms"}),
    ("epoch ns", "time,open,high,low,close\n" + "".join(
        f"{int(t) * 10**9},{','.join(map(str, p))}\n" for t, p in zip(STARTS, OHLC)), {"time_unit": "ns"}),
    ("date and time", "Date,Time,Open,High,Low,Close\n" + rows(lambda s: s.replace(" ", ",")[:-3]), {}),
    ("dotted, semicolons", "Date;Open;High;Low;Close\n" + rows(dotted, ";"), {}),
    ("angle brackets, tabs", "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\n" + "".join(
        f"{dotted(s)[:10]}\t{s[11:]}\t" + "\t".join(map(str, p)) + "\t7\n"
        for s, p in zip(["2024-01-31 22:00:00", "2024-01-31 23:00:00", "2024-02-01 00:00:00"], OHLC)), {}),
    ("separator given", "Date|Open|High|Low|Close\n" + rows(str, "|"), {"sep": "|"}),
    ("blank lines", ",open,high,low,close\n\n" + rows(str).replace("\n", "\n\n", 1), {}),
    ("byte order mark", "\ufeff,open,high,low,close\r\n" + rows(str).replace("\n", "\r\n"), {}),
]


@pytest.mark.parametrize("name, text, options", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_layouts_read_alike(tmp_path, name, text, options):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    bars = load(path, **options)
    assert bars.start.tolist() == STARTS
    assert bars.bid_close.tolist() == [p[3] for p in OHLC] and bars.bar_seconds == 3600.0
    assert bars.ask_open.tolist() == [p[0] + 0.0001 for p in OHLC]
    if name == "blank lines":
        assert bars.line.tolist() == [3, 5, 6]  # the file's own line numbers


NOTED = rows(str).splitlines(keepends=True)


@pytest.mark.parametrize(("text", "lines"), [
    (",open,high,low,close\n" + rows(str), [2, 3, 4]),
    (",open,high,low,close\r\n" + rows(str).replace("\n", "\r\n"), [2, 3, 4]),
    (",open,high,low,close\n" + rows(str) + "\n\n", [2, 3, 4]),
    (",open,high,low,close\n\n" + rows(str), [3, 4, 5]),
    (",open,high,low,close,note\n" + NOTED[0].replace("\n", ',"two\nlines"\n') + NOTED[1].replace("\n", ",\n")
     + NOTED[2].replace("\n", ',"x"\n'), [2, 4, 5]),
], ids=["plain", "CRLF", "blank lines at the end", "a blank line", "a quoted note over two lines"])
def test_each_bar_knows_its_line(tmp_path, text, lines):
    path = tmp_path / "bars.csv"
    path.write_bytes(text.encode())
    bars = load(path)
    assert bars.line.tolist() == lines
    assert bars.start.tolist() == STARTS


@pytest.mark.parametrize("note", ["plain", '"two\nlines"'], ids=["no quote", "a quoted note over two lines"])
def test_lines_of_a_file_longer_than_a_read_block(tmp_path, note):
    # The reader looks for quotes a block of 4 MiB at a time: this one lies in the second.
    n = 120_000
    stamps = np.datetime64("2024-01-01T00:00", "s") + 60 * np.arange(n)
    body = "".join(f"{s},1.5,2.0,1.0,1.25,{note if i == n - 2 else 'x'}\n".replace("T", " ")
                   for i, s in enumerate(stamps.astype(str)))
    path = tmp_path / "bars.csv"
    path.write_text(",open,high,low,close,note\n" + body)
    assert path.stat().st_size > 1 << 22
    bars = load(path)
    last = n + 1 if note == "plain" else n + 2
    assert bars.line.tolist() == list(range(2, n + 1)) + [last]
    assert bars.start.tolist() == (stamps.astype(np.int64)).astype(float).tolist()


def test_prices_whose_sum_overflows_are_read(tmp_path):
    # Each check first sums a column; an overflow there leaves it to the element-wise test.
    path = tmp_path / "bars.csv"
    path.write_text(",open,high,low,close\n" + rows(str).replace("1.1,1.2,1.0,1.15", "1e308,1.7e308,1e308,1.5e308")
                    .replace("1.15,1.25,1.1,1.2", "1.6e308,1.7e308,1.5e308,1.6e308"))
    bars = load(path, spread=0.0)
    assert bars.bid_high.tolist() == [1.7e308, 1.7e308, 1.3]
    assert bars.ask_close.tolist() == [1.5e308, 1.6e308, 1.25]


def test_lines_in_messages_count_blank_lines(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text(",open,high,low,close\n\n" + rows(str).replace("1.2,1.3", "1.2,x"))
    with pytest.raises(InputError, match=r"bars.csv: line 5: column 'high': cannot read 'x' as a number"):
        load(path)


def test_first_offending_line_in_file_order(tmp_path):
    text = ",open,high,low,close\n" + rows(str)
    text = text.replace("1.15,1.25,1.1,1.2", "1.15,1.25,1.1,-1").replace("2024-02-01 00:00:00", "2024-13-01")
    path = tmp_path / "bars.csv"
    path.write_text(text)
    with pytest.raises(InputError, match=r"line 3: bid prices out of order"):  # before line 4's timestamp
        load(path)


def hand_frame():
    return pd.DataFrame({"Open": [p[0] for p in OHLC], "High": [p[1] for p in OHLC],
                         "Low": [p[2] for p in OHLC], "Close": [p[3] for p in OHLC]},
                        index=pd.to_datetime(STARTS, unit="s", utc=True))


def test_dataframes_and_spans():
    frame = hand_frame()
    bars = load(frame, spread=0.0)
    assert bars.source == "<DataFrame>" and bars.start.tolist() == STARTS and bars.line.tolist() == [0, 1, 2]
    assert load(bars, start="2024-01-31 23:00").start.tolist() == STARTS[1:]
    assert load(bars, end=STARTS[2]).start.tolist() == STARTS[:2]
    assert bars.between("2024-01-31 23:30", "2024-02-02").start.tolist() == STARTS[2:]
    back = bars.to_frame()
    assert str(back.index.tz) == "UTC" and back["bid_close"].tolist() == frame["Close"].tolist()
    bad = frame.assign(Close=[1.15, float("inf"), 1.25])
    with pytest.raises(InputError, match=r"<DataFrame>: row 1: column 'Close': cannot read 'inf' as a number"):
        load(bad)


def test_parquet(tmp_path):
    pytest.importorskip("pyarrow")
    frame = hand_frame()
    bars = load(frame, spread=0.0)
    path = tmp_path / "EURUSD.parquet"
    frame.rename_axis("time").reset_index().to_parquet(path)
    again = load(path, spread=0.0)
    assert isinstance(again, Bars) and again.instrument == "EURUSD"
    assert again.bid_close.tobytes() == bars.bid_close.tobytes() and again.start.tolist() == STARTS


def test_the_c_parser_reads_the_same_bits(tmp_path, monkeypatch):
    """Without pyarrow (as on the 32-bit ARM target), pandas' own parser is used."""
    from runner.data import csvfiles

    path = tmp_path / "bars.csv"
    rng = np.random.default_rng(7)
    prices = 1 + rng.random((200, 4))
    # 2 to 17 significant digits; sorted as numbers: low, open, close, high
    text = [sorted((f"{x:.{d}g}" for x, d in zip(p, rng.integers(2, 18, 4))), key=float) for p in prices]
    body = "".join(f"{1706738400 + 60 * i},{t[1]},{t[3]},{t[0]},{t[2]}\n" for i, t in enumerate(text))
    path.write_text("time,open,high,low,close\n" + body)
    fast = load(path)
    monkeypatch.setattr(csvfiles, "_has_pyarrow", lambda: False)
    plain = load(path)
    for name in ("start", "bid_open", "bid_high", "bid_low", "bid_close"):
        assert getattr(fast, name).tobytes() == getattr(plain, name).tobytes()


def outcome(path, **options):
    """What load gives: each column's bytes and the Bars' settings, or the message."""
    try:
        bars = load(path, **options)
    except InputError as exc:
        return str(exc)
    return ([getattr(bars, name).tobytes() for name in (*COLUMNS, "line")] + [bars.no_volume.tobytes()],
            bars.spread, bars.bar_seconds, bars.instrument)


def every_reader(path, **options):
    """(pyarrow's reader, the same with the checks over NumPy's columns in place of the
    compiled gathering, pandas' with pyarrow's engine, pandas' C parser): each outcome."""
    from unittest import mock

    from runner.data import csvfiles

    first = outcome(path, **options)
    with mock.patch.object(csvfiles, "_columns", None):
        second = outcome(path, **options)
    with mock.patch.object(csvfiles, "_arrow_columns", lambda *args: None):
        third = outcome(path, **options)
    with mock.patch.object(csvfiles, "_has_pyarrow", lambda: False):
        fourth = outcome(path, **options)
    return first, second, third, fourth


def plainly_bars(path, **options):
    """Whether pyarrow's reader alone made the Bars (pandas' reader not needed)."""
    from unittest import mock

    from runner.data import csvfiles

    with mock.patch.object(csvfiles, "_read_frame", side_effect=AssertionError("pandas' reader was needed")):
        try:
            return isinstance(load(path, **options), Bars)
        except AssertionError:
            return False


MINUTES = "".join(f"2024-01-31 {h:02d}:{m:02d}:00,1.{h}{m:02d}1,1.{h}{m:02d}9,1.{h}{m:02d}0,1.{h}{m:02d}5,{h * m}\n"
                  for h in range(10, 12) for m in range(60))
# Files the readers must agree on: pyarrow's reader takes the first group itself.
PLAIN = [
    ("minutes", ",Open,High,Low,Close,Volume\n" + MINUTES, {}),
    ("epoch floats, ask columns", "time;bid_open;bid_high;bid_low;bid_close;ask_open;ask_high;ask_low;ask_close\n"
     + "".join(f"{1706738400 + 0.5 * i};1.1;1.2;1.0;1.15;1.1001;1.2001;1.0001;1.1501\n" for i in range(5)), {}),
    ("daily dates", "Date,Open,High,Low,Close,Adj Close,Volume\n2024-01-02,10,12,9,11,11,100\n"
     "2024-01-03,11,13,10,12,12,0\n", {}),
    ("fractional seconds, Z", "timestamp,open,high,low,close\n2024-01-31T22:00:00.25Z,1,2,1,2\n"
     "2024-01-31T22:00:01.5Z,1,2,1,2\n", {}),
    ("nan volume", ",open,high,low,close,volume\n" + rows(str).replace("\n", ",nan\n"), {}),
    ("17 digits, exponents", "time,open,high,low,close\n1706738400,1.0000000000000002,1.1e0,9.9999999999999e-1,"
     "1.05\n1706738460,1,1.25,1,1.125\n", {"spread": 0.0}),
]
DISAGREEABLE = [
    ("a price of text", ",open,high,low,close\n" + rows(str).replace("1.2,1.3", "1.2,x"), {}),
    ("an empty price", ",open,high,low,close\n" + rows(str).replace("1.2,1.3", "1.2,"), {}),
    ("a repeated time", ",open,high,low,close\n" + rows(str) + rows(str).splitlines()[-1] + "\n", {}),
    ("prices out of order", ",open,high,low,close\n" + rows(str).replace("1.15,1.25,1.1,1.2", "1.15,1.25,1.1,9"),
     {}),
    ("a negative price", "time,open,high,low,close\n1706738400,-1,1,-2,0.5\n", {}),
    ("a time in ms", "time,open,high,low,close\n1706738400000,1,1,1,1\n1706738460000,1,1,1,1\n", {}),
    ("time unit of dates", ",open,high,low,close\n" + rows(str), {"time_unit": "ms"}),
    ("the year 2300", ",open,high,low,close\n2300-01-01 00:00:00,1,1,1,1\n", {}),
    ("a short row", ",open,high,low,close\n" + rows(str).replace(",1.25\n", "\n"), {}),
    ("a quoted line end", ',open,high,low,close\n2024-01-31 22:00:00,"1.1\n",1.2,1.0,1.15\n', {}),
    ("bool prices", "time,open,high,low,close\n1706738400,true,true,true,true\n", {}),
    ("infinite volume", ",open,high,low,close,volume\n" + rows(str).replace("\n", ",inf\n"), {}),
    ("header only", ",open,high,low,close\n", {}),
]


@pytest.mark.parametrize("name, text, options", LAYOUTS + PLAIN + DISAGREEABLE,
                         ids=[c[0] for c in LAYOUTS + PLAIN + DISAGREEABLE])
def test_every_reader_gives_the_same_bars_or_message(tmp_path, name, text, options):
    pytest.importorskip("pyarrow")
    path = tmp_path / "bars.csv"
    path.write_text(text, newline="")
    fast, checks, engine, parser = every_reader(path, **options)
    assert fast == checks == engine == parser
    if (name, text, options) in PLAIN:
        assert not isinstance(fast, str) and plainly_bars(path, **options)


STAMPS = {
    "iso": lambda t: datetime.fromtimestamp(t, UTC).strftime("%Y-%m-%d %H:%M:%S"),
    "iso T Z": lambda t: datetime.fromtimestamp(t, UTC).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "iso minutes": lambda t: datetime.fromtimestamp(t, UTC).strftime("%Y-%m-%d %H:%M"),
    "iso offset": lambda t: datetime.fromtimestamp(t, UTC).strftime("%Y-%m-%dT%H:%M:%S+00:00"),
    "date": lambda t: datetime.fromtimestamp(t, UTC).strftime("%Y-%m-%d"),
    "epoch": lambda t: str(int(t)),
    "epoch float": lambda t: repr(t + 0.25),
    "epoch ms": lambda t: str(int(t) * 1000),
}
BAD_CELLS = ["", "nan", "inf", "x", "-1", "1e400", " 1.1", '"1.5"', "true", "0"]


@st.composite
def bar_files(draw):
    """CSV text of bars in many layouts, now and then with a bad cell or a time out of order."""
    n = draw(st.integers(1, 25))
    stamp = draw(st.sampled_from(sorted(STAMPS)))
    step = 86400 if stamp == "date" else draw(st.sampled_from([60, 3600]))
    times = [1706745600 + step * i for i in range(n)]
    if n > 1 and draw(st.integers(0, 3)) == 0:
        i = draw(st.integers(1, n - 1))
        times[i] = times[i - draw(st.integers(0, 1))]  # a repeat or a step back
    sep = draw(st.sampled_from([",", ";", "\t"]))
    fields = draw(st.permutations(["open", "high", "low", "close"]))
    two_sided, volume = draw(st.booleans()), draw(st.booleans())
    names = [f"bid_{f}" for f in fields] + [f"ask_{f}" for f in fields] if two_sided else list(fields)
    names = [draw(st.sampled_from(["", "time", "Timestamp", "DATE"]))] + names + (["Volume"] * volume)
    rows = []
    for t in times:
        digits = draw(st.integers(1, 17))
        low, open_, close, high = sorted((f"{draw(st.floats(0.5, 0.51)):.{digits}g}" for _ in range(4)), key=float)
        value = {"low": low, "high": high, "open": open_, "close": close}
        cells = [value[f] for f in fields]
        if two_sided:
            cells += [repr(float(value[f]) + 0.0002) for f in fields]
        rows.append([STAMPS[stamp](t)] + cells + ([str(draw(st.integers(0, 10**6)))] * volume))
    if draw(st.integers(0, 2)) == 0:
        row = draw(st.sampled_from(rows))
        row[draw(st.integers(0, len(row) - 1))] = draw(st.sampled_from(BAD_CELLS))
    lines = [sep.join(names)] + [sep.join(row) for row in rows]
    options = {"time_unit": "ms"} if stamp == "epoch ms" and draw(st.booleans()) else {}
    return "\n".join(lines) + draw(st.sampled_from(["\n", "", "\n\n"])), options


@settings(max_examples=examples(150), deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(case=bar_files())
def test_every_reader_agrees_on_generated_files(tmp_path, case):
    pytest.importorskip("pyarrow")
    text, options = case
    path = tmp_path / "bars.csv"
    path.write_text(text, newline="")
    fast, checks, engine, parser = every_reader(path, **options)
    assert fast == checks == engine == parser


def gathered(path, **options):
    """The Bars of `path` and whether the compiled gathering (runner._columns) made them."""
    from unittest import mock

    from runner.data import csvfiles

    made = []
    checked = csvfiles._columns.checked
    with mock.patch.object(csvfiles._columns, "checked", lambda *a: made.append(checked(*a)) or made[-1]):
        bars = load(path, **options)
    return bars, any(m is not None for m in made)


@pytest.mark.parametrize("name", ["minutes", "epoch floats, ask columns", "17 digits, exponents"])
def test_plain_files_are_gathered_by_the_compiled_pass(tmp_path, name):
    pytest.importorskip("pyarrow")
    _, text, options = next(case for case in PLAIN if case[0] == name)
    path = tmp_path / "bars.csv"
    path.write_text(text, newline="")
    assert gathered(path, **options)[1]


def test_the_lines_are_counted_when_first_asked_for(tmp_path):
    """A run reads no line of its bars: the file is read again only when they are asked
    for; changed or gone by then, the bars keep lines 2 on."""
    pytest.importorskip("pyarrow")
    quoted, plain = tmp_path / "quoted.csv", tmp_path / "plain.csv"
    quoted.write_text(',open,high,low,close\n"2024-01-31 22:00:00",1,1,1,1\n\n2024-01-31 23:00:00,1,1,1,1\n'
                      .replace("\n\n", "\r\n"), newline="")
    plain.write_text(MINUTES.join([",Open,High,Low,Close,Volume\n", ""]))
    bars = load(quoted)
    assert bars.line.tolist() == [2, 3]
    first, second = load(plain), load(plain)
    import strategies.steady_climb as strategy
    from runner import engine, sessions

    engine.run(first, strategy, session=sessions.UTC_DAYS, params={"k": 0.1, "t": 0.01, "s": 0.01, "quantity": 1})
    plain.write_text((",Open,High,Low,Close,Volume\n\n\n" + MINUTES).replace("\n", "\r\n"), newline="")  # 4 on
    assert first.line.tolist() == list(range(4, 124))
    plain.unlink()
    assert second.slice(3, 5).line.tolist() == [5, 6] and second.line[-1] == 121


def long_file(n, fault=None, at=None):
    """`n` minute bars, maybe with a fault at row `at` (0-based)."""
    lines = [f"{1706745600 + 60 * i},1.{i % 9}5,1.{i % 9}9,1.{i % 9}1,1.{i % 9}7,{i}" for i in range(n)]
    if fault == "repeat":
        lines[at] = f"{1706745600 + 60 * (at - 1)}" + lines[at][10:]
    elif fault == "order":
        lines[at] = lines[at].rsplit(",", 2)[0] + ",2.5," + lines[at].rsplit(",", 1)[1]
    elif fault == "zero":
        lines[at] = lines[at].split(",", 1)[0] + ",0,0,0,0,1"
    elif fault == "infinite volume":
        lines[at] = lines[at].rsplit(",", 1)[0] + ",1e400"
    elif fault == "late":
        lines[at] = "99999999999" + lines[at][10:]
    return "time,open,high,low,close,volume\n" + "\n".join(lines) + "\n"


# The compiled pass checks 4096 rows at a time: faults at either side of a block's edge.
@pytest.mark.parametrize("fault, at", [(None, None), ("repeat", 4096), ("repeat", 4097), ("order", 4095),
                                       ("order", 4096), ("zero", 8191), ("infinite volume", 9999),
                                       ("late", 4096), ("repeat", 1)])
def test_a_long_file_gives_the_same_bars_or_message_gathered_or_not(tmp_path, fault, at):
    pytest.importorskip("pyarrow")
    path = tmp_path / "bars.csv"
    path.write_text(long_file(10_000, fault, at))
    fast, checks, *_ = every_reader(path)
    assert fast == checks
    assert isinstance(fast, str) == (fault is not None)
    if fault is None:
        assert gathered(path)[1] and gathered(path, spread=0.25)[1]
        fast, checks, *_ = every_reader(path, spread=0.25)
        assert fast == checks


def test_the_compiled_pass_refuses_what_it_does_not_take():
    """Wrong kinds of chunks, lengths that differ, a wrong number of price columns or a
    wrong `out`: None (the checks then read the columns) or one exception, never a crash."""
    code = """
import numpy as np
from runner import _columns
t, p = [np.arange(3, dtype=np.int64) + 1_700_000_000], [np.ones(3)]
prices, out = [p] * 4, np.zeros((11, 3))
assert _columns.checked(t, prices, None, 0.5, out) == 1.0
assert _columns.checked([t[0].astype(np.int32)], prices, None, 0.5, out) is None
assert _columns.checked(t, [p, p, p, [np.ones(2)]], None, 0.5, out) is None
assert _columns.checked(t, prices, [np.ones((3, 1))], 0.5, out) is None
assert _columns.checked([], [[]] * 4, None, 0.5, out) is None
for args, kind in (((t, prices[:3], None, 0.5, out), ValueError), ((t, prices * 2, None, 0.5, out), ValueError),
                   ((t, prices, None, "x", out), TypeError), ((t, [[object()]] * 4, None, 0.5, out), TypeError),
                   ((3, prices, None, 0.5, out), TypeError), ((t, prices, None, 0.5, np.zeros((11, 2))), ValueError),
                   ((t, prices, None, 0.5, np.zeros((10, 3))), ValueError),
                   ((t, prices, None, 0.5, np.zeros((11, 3), np.float32)), ValueError),
                   ((t, prices, None, 0.5, bytes(264)), BufferError), ((t, prices, None, 0.5, out.T), ValueError)):
    try:
        _columns.checked(*args)
    except kind:
        pass
    else:
        raise AssertionError(args)
out = np.zeros((11, 2))
got = _columns.checked([np.array([1_700_000_000, 1_700_000_060], np.int64)], [[np.array([1.0, 2.0])]] * 4,
                       [np.array([5, 6], np.int64)], 0.125, out)
assert got == 60.0 and out[:2].tolist() == [[1.7e9, 1.70000006e9], [1.70000006e9, 1.70000012e9]]
assert list(out[6]) == [1.125, 2.125] and list(out[10]) == [5.0, 6.0]
print("ok")
"""
    done = run_python(code)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


# ---------------------------------------------------------------- the data a user has

BARS = ",open,high,low,close,volume\n" + rows(str).replace("\n", ",7\n")


def compressed(kind, text):
    import bz2
    import gzip
    import io
    import lzma
    import zipfile

    raw = text.encode()
    if kind == "zip":
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("bars.csv", raw)
        return buffer.getvalue()
    return {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress}[kind](raw)


@pytest.mark.parametrize("kind", ["gz", "bz2", "xz", "zip"])
def test_compressed_files_are_read_by_their_suffix(tmp_path, kind):
    path = tmp_path / f"EURUSD.csv.{kind}"
    path.write_bytes(compressed(kind, BARS))
    bars = load(path)
    assert bars.start.tolist() == STARTS and bars.bid_close.tolist() == [p[3] for p in OHLC]
    assert bars.instrument == "EURUSD" and bars.volume.tolist() == [7.0] * 3


@pytest.mark.parametrize("cells, expected", [
    (["7", "", "8"], [7.0, 0.0, 8.0]),
    (["nan", "NaN", " "], [0.0, 0.0, 0.0]),
    (["", "", ""], [0.0, 0.0, 0.0]),
])
def test_missing_volume_is_taken_as_missing(tmp_path, cells, expected):
    path = tmp_path / "bars.csv"
    lines = rows(str).splitlines()
    path.write_text(",open,high,low,close,volume\n" + "".join(f"{r},{c}\n" for r, c in zip(lines, cells)))
    bars = load(path)
    assert bars.volume.tolist() == expected
    assert bars.no_volume.tolist() == [c.strip().lower() in ("", "nan") for c in cells]
    frame = hand_frame().assign(Volume=[float(c) if c.strip() else float("nan") for c in cells])
    assert load(frame).volume.tolist() == expected


def test_volume_that_is_not_a_number_is_still_refused(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text(BARS.replace(",7\n", ",lots\n", 1))
    with pytest.raises(InputError, match=r"line 2: column 'volume': cannot read 'lots' as a number"):
        load(path)


DOWNLOADED = ("Price,Close,High,Low,Open,Volume\nTicker,EURUSD=X,EURUSD=X,EURUSD=X,EURUSD=X,EURUSD=X\n"
              "Date,,,,,\n" + "".join(f"{s},{p[3]},{p[1]},{p[2]},{p[0]},0\n" for s, p in zip(
                  ["2024-01-31 22:00:00", "2024-01-31 23:00:00", "2024-02-01 00:00:00"], OHLC)))


@pytest.mark.parametrize("text", [DOWNLOADED, DOWNLOADED.replace("Date,,,,,\n", "")], ids=["three lines", "two"])
def test_a_two_level_header_of_one_ticker(tmp_path, text):
    path = tmp_path / "download.csv"
    path.write_text(text)
    bars = load(path)
    assert bars.start.tolist() == STARTS and bars.bid_open.tolist() == [p[0] for p in OHLC]
    assert bars.instrument == "EURUSD"  # named by the ticker
    assert bars.line.tolist() == ([4, 5, 6] if "Date," in text else [3, 4, 5])
    path.write_text(text.replace(",1.25,1.3,", ",1.25,x,"))
    with pytest.raises(InputError, match=f"line {6 if 'Date,' in text else 5}: column 'High'"):
        load(path)


def test_a_two_level_frame_of_one_ticker():
    frame = hand_frame()
    frame.columns = pd.MultiIndex.from_product([frame.columns, ["AAPL"]], names=["Price", "Ticker"])
    bars = load(frame)
    assert bars.bid_close.tolist() == [p[3] for p in OHLC] and bars.instrument is None
    swapped = frame.swaplevel(axis=1)
    assert load(swapped).bid_close.tolist() == bars.bid_close.tolist()
    two = pd.concat([frame, frame.rename(columns={"AAPL": "MSFT"}, level=1)], axis=1)
    with pytest.raises(InputError, match="the columns hold the tickers AAPL, MSFT; the data must be of one ticker"):
        load(two)


def test_two_tickers_in_a_file_are_refused(tmp_path):
    path = tmp_path / "download.csv"
    path.write_text(DOWNLOADED.replace("X,EURUSD=X\n", "X,GBPUSD=X\n"))
    with pytest.raises(InputError, match="line 2: the header holds the tickers EURUSD=X, GBPUSD=X"):
        load(path)


@pytest.mark.parametrize("mark", ["/", "-", "."])
def test_day_first_dates(tmp_path, mark):
    path = tmp_path / "bars.csv"
    day_first = ["31/01/2024 22:00", "31/01/2024 23:00", "01/02/2024 00:00"]
    path.write_text(",open,high,low,close\n" + "".join(
        f"{d.replace('/', mark)},{','.join(map(str, p))}\n" for d, p in zip(day_first, OHLC)))
    assert load(path, dayfirst=True).start.tolist() == STARTS
    with pytest.raises(InputError, match=r"line 2: timestamp '31.01.2024 22:00' has its year last: say whether "
                       r"the day comes first \(dayfirst\)".replace(".", mark if mark != "." else r"\.")):
        load(path)
    # Month first when told so: 31 is no month.
    with pytest.raises(InputError, match="line 2: cannot read"):
        load(path, dayfirst=False)


def test_late_and_early_timestamps_are_refused_in_one_line():
    late = hand_frame()
    late.index = pd.DatetimeIndex(np.array(["2300-01-01T00:00", "2300-01-01T01:00", "2300-01-01T02:00"],
                                           dtype="datetime64[us]")).tz_localize("UTC")
    with pytest.raises(InputError, match=r"^<DataFrame>: row 0: timestamp '2300-01-01 00:00:00\+00:00' lies "
                       "outside 1900-01-01 to 2262-04-11$"):
        load(late)


@pytest.mark.parametrize("data", [3, 0, False, True, 2.5, None, [1, 2]])
def test_data_of_another_type_is_a_type_error(data):
    with pytest.raises(TypeError, match="^data must be a path, a pandas DataFrame or a Bars, not "):
        load(data)


def test_a_number_as_data_opens_no_descriptor():
    proc = run_python("""
        import os
        from runner.backtest import Backtest
        r, w = os.pipe()
        os.write(w, b"keep")
        for fd in (r, False):
            try:
                Backtest(fd)
            except TypeError as exc:
                print(exc)
        print(os.read(r, 10).decode())  # still open, nothing read from it
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[1:] == ["data must be a path, a pandas DataFrame or a Bars, not bool", "keep"]


def test_a_frame_of_a_pair_gets_the_sessions_of_its_file():
    from runner import sessions
    from runner.backtest import Backtest
    from runner.data import bundled_data

    bars = load(bundled_data())
    frame = bars.to_frame()[["bid_open", "bid_high", "bid_low", "bid_close"]]
    by_frame = Backtest(frame, instrument="EURUSD")
    by_file = Backtest(bundled_data())
    assert by_frame.session == by_file.session == sessions.FX
    assert by_frame.run().stats["net_money"] == by_file.run().stats["net_money"]
    assert Backtest(frame).session == sessions.UTC_DAYS  # nothing names a pair
    assert Backtest(frame, instrument="EUR/USD").session == sessions.FX


# ---------------------------------------------------------------- hostile input to the command

def command(args, stdin=None, timeout=120):
    return subprocess.run(subprocess_prefix() + [sys.executable, "-m", "runner.backtest", *map(str, args)],
                          input=stdin, capture_output=True, timeout=hang_guard(timeout))


def snapshot(folder):
    """Every entry under `folder`: its kind, inode and (for files) content."""
    found = {}
    for path in sorted(folder.rglob("*")):
        st = os.lstat(path)
        content = path.read_bytes() if stat.S_ISREG(st.st_mode) else os.readlink(path) if path.is_symlink() else None
        found[str(path)] = (stat.S_IFMT(st.st_mode), st.st_ino, content)
    return found


def good_file(tmp):
    (tmp / "bars.csv").write_text(BARS)
    return tmp / "bars.csv"


def out_over_input(tmp):
    return [good_file(tmp), "--json", tmp / "bars.csv"], "--json {tmp}/bars.csv is the input {tmp}/bars.csv"


def out_through_link(tmp):
    (tmp / "r.png").symlink_to(good_file(tmp))
    return [tmp / "bars.csv", "--chart", tmp / "r.png"], "--chart {tmp}/r.png is the input {tmp}/bars.csv"


def out_hard_link(tmp):
    os.link(good_file(tmp), tmp / "r.json")
    return [tmp / "r.json", "--json", tmp / "bars.csv"], "--json {tmp}/bars.csv is the input {tmp}/r.json"


def chart_over_compressed_input(tmp):
    (tmp / "bars.csv.gz").write_bytes(compressed("gz", BARS))
    return [tmp / "bars.csv.gz", "--json", tmp / "bars.csv.gz"], "is the input {tmp}/bars.csv.gz"


def text(name, content):
    def case(tmp):
        (tmp / name).write_text(content)
        return [tmp / name], ""
    case.__name__ = f"{name}: {content[:24]!r}...{content[-16:]!r}"
    return case


def with_args(case, *args):
    def wrapped(tmp):
        argv, _ = case(tmp)
        return argv + list(args), ""
    wrapped.__name__ = " ".join(args)
    return wrapped


GOOD_ROWS = rows(str).splitlines()
ATTACKS = [
    # (case, message on the one line of standard error)
    (out_over_input, None),
    (out_through_link, None),
    (out_hard_link, None),
    (chart_over_compressed_input, None),
    (text("bars.csv", BARS.replace("1.1,1.2,1.0,1.15", "1e308,1e308,1.7e308,1e308")),
     "line 2: bid prices out of order: open 1e+308, high 1e+308, low 1.7e+308"),
    (with_args(text("bars.csv", BARS.replace("1.1,1.2,1.0,1.15", "1.7e308,1.7e308,1.7e308,1.7e308")),
               "--spread", "1e308"), "line 2: ask open (bid 1.7e+308 + spread 1e+308) is not a finite price"),
    (text("bars.csv", ",open,high,low,close,note\n" + GOOD_ROWS[0] + ',"two\nlines"\n' + GOOD_ROWS[1] + ",x\n"
          + GOOD_ROWS[2].replace("1.3", "x") + ",y\n"), "line 5: column 'high': cannot read 'x' as a number"),
    (text("bars.csv", ",open,high,low,close,note\n" + GOOD_ROWS[0] + "," + "y" * 200_000 + "\n"
          + GOOD_ROWS[1].replace("1.25", "x") + ",z\n"), "line 3: column 'high': cannot read 'x' as a number"),
    (text("bars.csv", ",open,high,low,close,note\n" + GOOD_ROWS[0] + "," + "y" * 1_200_000 + "\n"
          + GOOD_ROWS[1].replace("1.25", "x") + ",z\n"), "line 3: column 'high': cannot read 'x' as a number"),
    (text("bars.csv", ",open,high,low,close,note\n" + GOOD_ROWS[0].replace("1.15", "x") + "," + "y" * 140_000
          + "\n" + GOOD_ROWS[1] + ",z\n"), "line 2: column 'close': cannot read 'x' as a number"),
    (text("bars.csv", ",open,high,low,close,note\n" + GOOD_ROWS[0].replace("1.15", "x") + ',"a\rb"\n'
          + GOOD_ROWS[1] + ",z\n"), "line 2: column 'close': cannot read 'x' as a number"),
    (text("bars.csv", ",open,high,low,close,note\n" + GOOD_ROWS[0] + "," + "y," * 2000 + "\n"),
     "line 2: 2006 fields, the header has 6"),
    (text("bars.csv", (",open,high,low,close\n\n" + rows(str).replace("1.3", "x")).replace("\n", "\r")),
     "line 5: column 'high': cannot read 'x' as a number"),
    (with_args(text("bars.csv", BARS), "--sep", "ab"), "--sep ab is not one character other than a quote or a line end"),
    (with_args(text("bars.csv", BARS), "--sep", ""), "--sep is not one character"),
    (with_args(text("bars.csv", BARS), "--sep", '"'), '--sep " is not one character'),
    (with_args(text("bars.csv", BARS), "--session", "09:00/America"), "session zone 'America' is not a time zone"),
    (with_args(text("bars.csv", BARS), "--session", "09:00/" + "x" * 5000), "session zone 'xxxxx"),
    (text("bars.csv", BARS.replace("2024-01-31", "31/01/2024")),
     "line 2: timestamp '31/01/2024 22:00:00' has its year last"),
    (text("bars.csv.gz", "not gzip"), "bars.csv.gz: cannot decompress as gzip"),
    (text("bars.csv.zip", "not zip"), "bars.csv.zip: cannot decompress as zip"),
    (text("bars.parquet", "not parquet"), "bars.parquet: cannot read as Parquet"),
]


@pytest.mark.parametrize("case, message", ATTACKS, ids=[c[0].__name__ for c in ATTACKS])
def test_hostile_input_is_one_line_and_changes_nothing(tmp_path, capsys, case, message):
    argv, expected = case(tmp_path)
    expected = (message or expected).format(tmp=tmp_path)
    before = snapshot(tmp_path)
    argv = [str(a) for a in argv]
    if "--chart" in argv:
        pytest.importorskip("matplotlib")  # the check before the run needs the chart's library
    if any(a.endswith(".parquet") for a in argv):
        pytest.importorskip("pyarrow")
    code = main(argv + ["--json", str(tmp_path / "out" / "r.json")] if "--json" not in argv else argv)
    out, err = capsys.readouterr()
    assert code == 1 and out == "", err
    assert len(err.splitlines()) == 1 and err.startswith("backtest: error: ") and expected in err, err
    assert snapshot(tmp_path) == before


def test_a_zip_of_two_files_is_refused(tmp_path):
    import zipfile

    with zipfile.ZipFile(tmp_path / "bars.zip", "w") as archive:
        archive.writestr("a.csv", BARS)
        archive.writestr("b.csv", BARS)
    with pytest.raises(InputError, match="bars.zip: a zip archive of 2 files; the data must be its only file"):
        load(tmp_path / "bars.zip")


def fifo(tmp):
    os.mkfifo(tmp / "EURUSD.csv")
    writer = threading.Thread(target=lambda: (tmp / "EURUSD.csv").write_text(BARS), daemon=True)
    writer.start()
    return [tmp / "EURUSD.csv"], None


def wide(tmp):
    extra = 20_000
    lines = BARS.splitlines()
    lines[0] += "," + ",".join(f"extra{i}" for i in range(extra))
    lines[1:] = [line + ",0" * extra for line in lines[1:]]
    (tmp / "bars.csv").write_text("\n".join(lines) + "\n")
    return [tmp / "bars.csv"], None


def piped(name):
    def case(tmp):
        return [name], BARS.encode()
    case.__name__ = f"piped to {name}"
    return case


READ = [
    fifo,
    piped("/dev/stdin"),
    piped("-"),
    wide,
    text("bars.csv", (",open,high,low,close,volume\n\n" + BARS.split("\n", 1)[1]).replace("\n", "\r")),
    text("bars.csv", ",open,high,low,close,note\n" + "".join(f"{r},{'y' * 200_000}\n" for r in GOOD_ROWS)),
    text("bars.csv", ",open,high,low,close,note\n" + "".join(f'{r},"a\nb"\n' for r in GOOD_ROWS)),
]


@pytest.mark.parametrize("case", READ, ids=lambda c: c.__name__)
def test_inputs_read_once_to_the_right_bars(tmp_path, capsys, case):
    argv, stdin = case(tmp_path)
    argv = [str(a) for a in argv] + ["--session", "utc", "--json", str(tmp_path / "r.json")]
    if stdin is None:
        assert main(argv) == 0, capsys.readouterr().err
    else:  # through a pipe, in a child
        proc = command(argv, stdin=stdin)
        assert proc.returncode == 0, proc.stderr.decode()
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["equity"]["time"] == STARTS and report["run"]["bars"] == 3


def test_missing_volume_is_said_in_the_report(tmp_path, capsys):
    path = tmp_path / "bars.csv"
    path.write_text(BARS.replace(",7\n", ",\n", 2))
    assert main([str(path)]) == 0
    assert "  volume       missing on 2 of 3 bars, taken as 0 (volume trades nothing here)" in \
        capsys.readouterr().out.splitlines()


def test_ctrl_c_during_the_run_is_one_line_and_status_130(tmp_path):
    proc = run_python("""
        import os, signal, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        from runner import engine
        from runner.backtest import main
        run = engine.run
        def interrupted(*args, **kwargs):
            os.kill(os.getpid(), signal.SIGINT)  # as a Ctrl-C in the middle of the run
            return run(*args, **kwargs)
        engine.run = interrupted
        sys.exit(main(["--json", %r]))
    """ % str(tmp_path / "r.json"), timeout=120)
    assert proc.returncode == 130
    assert proc.stderr == "backtest: error: interrupted\n" and proc.stdout == ""
    assert list(tmp_path.iterdir()) == []
