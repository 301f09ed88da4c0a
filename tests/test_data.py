"""Bars from files and DataFrames: the formats read, and the columns kept."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from runner.data import Bars, InputError, load  # noqa: E402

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
    from runner import data

    path = tmp_path / "bars.csv"
    rng = np.random.default_rng(7)
    prices = 1 + rng.random((200, 4))
    # 2 to 17 significant digits; sorted as numbers: low, open, close, high
    text = [sorted((f"{x:.{d}g}" for x, d in zip(p, rng.integers(2, 18, 4))), key=float) for p in prices]
    body = "".join(f"{1706738400 + 60 * i},{t[1]},{t[3]},{t[0]},{t[2]}\n" for i, t in enumerate(text))
    path.write_text("time,open,high,low,close\n" + body)
    fast = load(path)
    monkeypatch.setattr(data, "_has_pyarrow", lambda: False)
    plain = load(path)
    for name in ("start", "bid_open", "bid_high", "bid_low", "bid_close"):
        assert getattr(fast, name).tobytes() == getattr(plain, name).tobytes()
