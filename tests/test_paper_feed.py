"""The paper runner's feed side, in this process: lines as they come, and lines to bars
read exactly as the backtest reads the same file."""

import os
import threading

import numpy as np
import pytest

pytest.importorskip("pandas")

from runner import data  # noqa: E402
from runner.paper import LineParser, feed_lines, open_feed  # noqa: E402

HEADER = ",Open,High,Low,Close,Volume"
ROWS = ["2024-01-01 00:00:00,1.5,1.75,1.25,1.625,10", "2024-01-01 01:00:00,1.625,1.875,1.5,1.75,20",
        "2024-01-01 02:00:00,1.75,1.75,1.375,1.5,30"]


def parse(lines, header=HEADER, where="feed.csv", **kw):
    parser = LineParser(header, where, **kw)
    return parser.parse([(i + 2, text) for i, text in enumerate(lines)])


@pytest.mark.parametrize("header, rows, kw", [
    (HEADER, ROWS, {}),
    ("time;bid_open;bid_high;bid_low;bid_close;ask_open;ask_high;ask_low;ask_close",
     ["1704067200;1.5;1.75;1.25;1.625;1.5078125;1.7578125;1.2578125;1.6328125",
      "1704070800;1.625;1.875;1.5;1.75;1.6328125;1.8828125;1.5078125;1.7578125"], {}),
    ("<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>", ["2024.01.01\t00:00\t1.1\t1.3\t1.0\t1.2",
                                                      "2024.01.01\t00:01\t1.2\t1.4\t1.1\t1.3"], {"spread": 0.5}),
    ("timestamp,open,high,low,close", ["1704067200123,1.1,1.3,1.0,1.2", "1704067260123,1.2,1.4,1.1,1.3"],
     {"time_unit": "ms"}),
])
def test_lines_give_the_bars_the_backtest_loads(tmp_path, header, rows, kw):
    path = tmp_path / "bars.csv"
    path.write_text("\n".join([header, *rows]) + "\n")
    want = data.load(path, spread=kw.get("spread"), time_unit=kw.get("time_unit"))
    got = parse(rows, header, str(path), bar_seconds=want.bar_seconds, **kw)
    assert [e[0] for e in got] == ["bar"] * len(rows)
    for name in data.COLUMNS:
        column = np.concatenate([getattr(e[1], name) for e in got])
        assert column.tobytes() == getattr(want, name).tobytes(), name
    assert [int(e[1].line[0]) for e in got] == list(want.line)


@pytest.mark.parametrize("bad", [
    "2024-01-01 03:00:00,1.5,1.75,1.25,x,10",          # not a number
    "2024-01-01 03:00:00,1.5,1.75,1.25",               # fields missing
    "2024-01-01 03:00:00,1.5,1.0,2.0,1.5,10",          # high below low
    "2024-01-01 03:00:00,-1.5,1.75,-2,1.5,10",         # not a positive price
    "someday,1.5,1.75,1.25,1.5,10",                     # not a timestamp
    "2024-01-01 03:00:00,1.5,1.75,1.25,inf,10",        # not finite
])
def test_a_bad_line_gets_the_backtests_message_and_the_others_stay(tmp_path, bad):
    path = tmp_path / "bars.csv"
    path.write_text("\n".join([HEADER, ROWS[0], bad]) + "\n")
    with pytest.raises(data.InputError) as refused:
        data.load(path)
    got = parse([ROWS[0], bad, ROWS[1]], where=str(path))
    assert [e[0] for e in got] == ["bar", "refuse", "bar"]
    assert got[1][1:] == (3, bad, str(refused.value))


def test_a_header_without_the_needed_columns_is_refused_as_the_backtest_does(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text("time,open,high,close\n2024-01-01,1,2,1\n")
    with pytest.raises(data.InputError) as refused:
        data.load(path)
    with pytest.raises(data.InputError) as again:
        LineParser("time,open,high,close", str(path))
    assert str(again.value) == str(refused.value)


class _Chunks:
    """A source that gives the blocks it is handed, then the end."""

    partial_is_whole = False
    reconnects = False

    def __init__(self, blocks):
        self.blocks = list(blocks)

    def read(self, timeout):
        return self.blocks.pop(0) if self.blocks else b""


def lines_of(blocks, **kw):
    source = _Chunks(blocks)
    for key, value in kw.items():
        setattr(source, key, value)
    return [item for batch in feed_lines(source, lambda: False) for item in batch]


def test_lines_come_whole_however_the_bytes_are_cut():
    text = ("\ufeff" + HEADER + "\r\n" + ROWS[0] + "\n\n" + ROWS[1] + "\n").encode()
    cut = [text[i:i + 7] for i in range(0, len(text), 7)]
    assert lines_of(cut) == [(1, HEADER), (2, ROWS[0]), (4, ROWS[1])]


@pytest.mark.parametrize("whole", [True, False])
def test_a_partial_last_line_at_the_end(whole):
    got = lines_of([(HEADER + "\n" + ROWS[0][:12]).encode()], partial_is_whole=whole)
    assert got[-1] == ((2, ROWS[0][:12]) if whole else (2, ROWS[0][:12], "partial"))


def test_a_followed_file_gives_a_line_once_its_newline_is_written(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text(HEADER + "\n" + ROWS[0][:10])
    source = open_feed(path, follow=True)
    stop = threading.Event()
    seen = []
    batches = feed_lines(source, stop.is_set)
    try:
        while len(seen) < 1:
            seen += next(batches)
        for _ in range(20):
            assert next(batches) == []  # idle: the partial line is waited for
        with open(path, "a") as handle:
            handle.write(ROWS[0][10:] + "\n")
        while len(seen) < 2:
            seen += next(batches)
    finally:
        stop.set()
        source.close()
    assert seen == [(1, HEADER), (2, ROWS[0])]


def test_a_followed_file_that_shrinks_is_an_error(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text(HEADER + "\n" + ROWS[0] + "\n")
    source = open_feed(path, follow=True)
    try:
        assert source.read(0.001).startswith(HEADER.encode())
        os.truncate(path, 5)
        with pytest.raises(data.InputError, match="the file shrank while followed"):
            source.read(0.001)
    finally:
        source.close()


@pytest.mark.parametrize("bad, message", [
    ("2024-01-01 03:00:00,1.5,1.75\r,1.25,1.5,10", "line 3: a carriage return inside a field"),
    ("2024-01-01 03:00:00,1.5,1.75,1.25,1.5," + "1" * 140_000, "line 3: a field of more than 131,072 characters"),
])
def test_a_line_the_csv_reader_cannot_take_is_refused_and_the_others_stay(bad, message):
    got = parse([ROWS[0], bad, ROWS[1]])
    assert [e[0] for e in got] == ["bar", "refuse", "bar"]
    assert got[1][1:] == (3, bad, f"feed.csv: {message}")


def test_a_line_over_the_limit_is_skipped_with_its_memory_bounded():
    import tracemalloc

    from runner.paper import MAX_LINE

    block = b"x" * (1 << 20)
    blocks = [(HEADER + "\n").encode()] + [block] * 64 + [b"\n" + ROWS[0].encode() + b"\n"]
    tracemalloc.start()
    try:
        got = lines_of(blocks)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert MAX_LINE == 1 << 20
    assert [g[0] for g in got] == [1, 2, 3] and got[0][1] == HEADER and got[2][1] == ROWS[0]
    assert got[1][2] == "long" and got[1][1] == "x" * 80
    assert peak < 8 * MAX_LINE
