"""The reference host's backtest: bar files, period grouping, the simulated broker, the report."""

import json
import struct
from datetime import datetime, timedelta
import textwrap
import types

import pytest

pytest.importorskip("pandas")

from conftest import run_python  # noqa: E402
from runner import sessions  # noqa: E402
from runner.backtest import RunError, main  # noqa: E402
from runner.data import load  # noqa: E402
from runner.engine import run  # noqa: E402
from trade.trade import OrderType, State  # noqa: E402


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def write_csv(tmp_path, text, name="bars.csv"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text).lstrip())
    return path


# ---------------------------------------------------------------- end to end, worked by hand
#
# Every price below is a multiple of 2**-10, and so are the spread (2**-7), k, s, t and
# the commission rate (2**-10), so all the arithmetic is exact in binary floating point.
# Parameters: k 0.5, t 0.0625, s 0.03125, quantity 8; ask = bid + 0.0078125.
#
# day         bar    bid open/high/low/close           what happens
# 2024-01-01  00:00  1.0/1.0625/1.0/1.0625             first day: no order
#             01:00  1.0625/1.125/1.0625/1.09375
#             02:00  1.09375/1.09375/1.0625/1.0625     day range 1.125 - 1.0 = 0.125
# 2024-01-02  00:00  1.0625/1.09375/1.0625/1.09375     order 1: ask open 1.0703125 + 0.0625
#             01:00  1.109375/1.15625/1.109375/1.140625  ask high 1.1640625: fills at the entry
#             02:00  1.140625/1.203125/1.125/1.1875    bid high reaches the target 1.1953125
# 2024-01-03  00:00  1.1875/1.25/1.171875/1.21875      order 2: entry 1.265625; ask high stays
#             01:00  1.21875/1.234375/1.203125/1.203125  below it, so it expires at 02:00
# 2024-01-04  (no bars)
# 2024-01-05  00:00  1.2109375/1.21875/1.203125/1.21875   order 3: entry 1.2578125 (previous
#             01:00  1.265625/1.28125/1.25/1.2734375      period is 01-03); ask opens at
#             02:00  1.2734375/1.296875/1.2578125/1.28125  1.2734375, above it: gap fill there
# 2024-01-06  00:00  1.28125/1.2890625/1.2734375/1.28125  order 4 arrives with 3 open: skipped
#             01:00  1.21875/1.234375/1.2109375/1.2265625  bid opens below the stop 1.2265625:
#                                                          exit at the bid open 1.21875
# 2024-01-07  00:00  1.2265625/1.34375/1.2265625/1.25  order 5: entry 1.2734375 fills, and the
#             01:00  1.25/1.265625/1.234375/1.2578125  same bar reaches stop and target: stop
# 2024-01-08  00:00  1.2578125/1.28125/1.25/1.28125    order 6: entry 1.32421875
#             01:00  1.3046875/1.3359375/1.3046875/1.328125  fills at the entry; still open at
#                                                          the end: closed at the bid close

HAND_BARS = """\
    ,Open,High,Low,Close,Volume
    2024-01-01 00:00:00,1.0,1.0625,1.0,1.0625,10
    2024-01-01 01:00:00,1.0625,1.125,1.0625,1.09375,10
    2024-01-01 02:00:00,1.09375,1.09375,1.0625,1.0625,10
    2024-01-02 00:00:00,1.0625,1.09375,1.0625,1.09375,10
    2024-01-02 01:00:00,1.109375,1.15625,1.109375,1.140625,10
    2024-01-02 02:00:00,1.140625,1.203125,1.125,1.1875,10
    2024-01-03 00:00:00,1.1875,1.25,1.171875,1.21875,10
    2024-01-03 01:00:00,1.21875,1.234375,1.203125,1.203125,10
    2024-01-05 00:00:00,1.2109375,1.21875,1.203125,1.21875,10
    2024-01-05 01:00:00,1.265625,1.28125,1.25,1.2734375,10
    2024-01-05 02:00:00,1.2734375,1.296875,1.2578125,1.28125,10
    2024-01-06 00:00:00,1.28125,1.2890625,1.2734375,1.28125,10
    2024-01-06 01:00:00,1.21875,1.234375,1.2109375,1.2265625,10
    2024-01-07 00:00:00,1.2265625,1.34375,1.2265625,1.25,10
    2024-01-07 01:00:00,1.25,1.265625,1.234375,1.2578125,10
    2024-01-08 00:00:00,1.2578125,1.28125,1.25,1.28125,10
    2024-01-08 01:00:00,1.3046875,1.3359375,1.3046875,1.328125,10
"""
RATE = 2.0 ** -10
QTY = 8
HAND_ARGS = ["--spread", "0.0078125", "--cash", "1000", "--commission", str(RATE),
             "-p", "k=0.5", "-p", "t=0.0625", "-p", "s=0.03125", "-p", "quantity=8"]

# (entry, stop, target, status, submitted, filled, fill, exited, exit, reason)
HAND_ORDERS = [
    (1.1328125, 1.1015625, 1.1953125, "closed", "2024-01-02 00:00",
     "2024-01-02 01:00", 1.1328125, "2024-01-02 02:00", 1.1953125, "target"),
    (1.265625, 1.234375, 1.328125, "expired", "2024-01-03 00:00", None, None, None, None, None),
    (1.2578125, 1.2265625, 1.3203125, "closed", "2024-01-05 00:00",
     "2024-01-05 01:00", 1.2734375, "2024-01-06 01:00", 1.21875, "stop"),
    (1.3359375, 1.3046875, 1.3984375, "skipped", "2024-01-06 00:00", None, None, None, None, None),
    (1.2734375, 1.2421875, 1.3359375, "closed", "2024-01-07 00:00",
     "2024-01-07 00:00", 1.2734375, "2024-01-07 00:00", 1.2421875, "stop"),
    (1.32421875, 1.29296875, 1.38671875, "closed", "2024-01-08 00:00",
     "2024-01-08 01:00", 1.32421875, "2024-01-08 01:00", 1.328125, "end of data"),
]
# (fill, exit) of the four round trips
TRIPS = [(1.1328125, 1.1953125), (1.2734375, 1.21875), (1.2734375, 1.2421875), (1.32421875, 1.328125)]


def net(fill, exit_):
    return (exit_ - fill) * QTY - RATE * fill * QTY - RATE * exit_ * QTY


@pytest.fixture
def hand_report(tmp_path, capsys):
    data = write_csv(tmp_path, HAND_BARS)
    out = tmp_path / "out" / "report.json"
    assert main([str(data), *HAND_ARGS, "--json", str(out)]) == 0
    return json.loads(out.read_text()), capsys.readouterr().out


def test_hand_made_orders_fills_and_exits(hand_report):
    report, _ = hand_report
    got = [(o["entry"], o["stop"], o["target"], o["status"], o["submitted"], o["filled"], o["fill_price"],
            o["exited"], o["exit_price"], o["exit_reason"]) for o in report["orders"]]
    assert got == HAND_ORDERS
    assert report["orders"][1]["expired"] == "2024-01-03 02:00"  # end of its day's last bar
    closed = [o for o in report["orders"] if o["status"] == "closed"]
    assert [o["net_money"] for o in closed] == [net(f, e) for f, e in TRIPS]
    assert [o["commission"] for o in closed] == [RATE * f * QTY + RATE * e * QTY for f, e in TRIPS]


def test_hand_made_report_totals(hand_report):
    report, text = hand_report
    s = report["summary"]
    assert (s["orders"], s["fills"], s["expiries"], s["skips"]) == (6, 4, 1, 1)
    assert (s["wins"], s["losses"], s["win_rate"]) == (2, 2, 0.5)  # trips 1 and 4 win
    assert (s["stop_exits"], s["target_exits"], s["end_of_data_exits"]) == (2, 1, 1)
    gross = 0.0625 - 0.0546875 - 0.03125 + 0.00390625
    assert s["gross_price"] == gross == -0.01953125
    assert s["gross_money"] == gross * QTY
    assert s["net_money"] == sum(net(f, e) for f, e in TRIPS)
    assert s["net_price"] == s["net_money"] / QTY
    assert s["final_equity"] == 1000 + s["net_money"]
    # Equity peaks at 2024-01-05 02:00 (trip 1 banked, trip 2 open 0.0078125 up, its entry
    # commission paid) and bottoms after trip 3, from 2024-01-07 00:00 to 01:00 on the 8th.
    after_trip1 = 1000 + net(*TRIPS[0])
    peak = after_trip1 - RATE * 1.2734375 * QTY + (1.28125 - 1.2734375) * QTY
    trough = after_trip1 + net(*TRIPS[1]) + net(*TRIPS[2])
    assert s["max_drawdown"] == peak - trough
    assert s["max_drawdown_pct"] == pytest.approx((peak - trough) / peak * 100)
    run_ = report["run"]
    assert run_["parameters"] == {"k": 0.5, "t": 0.0625, "s": 0.03125, "quantity": 8}
    assert (run_["bars"], run_["days"], run_["periodic_calls"], run_["spread"]) == (17, 7, 6, 0.0078125)
    assert run_["commission_rate"] == RATE and run_["initial_cash"] == 1000.0
    # Daily indicators: seven days, no RSI(14) yet; PlainGradient(5) from the fifth day.
    days = report["days"]
    assert [d["date"] for d in days] == ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-05",
                                         "2024-01-06", "2024-01-07", "2024-01-08"]
    assert [d["rsi"] for d in days] == [None] * 7
    closes = [1.0625, 1.1875, 1.203125, 1.28125, 1.2265625, 1.2578125, 1.328125]
    assert [d["close"] for d in days] == closes
    assert [d["gradient"] for d in days] == [None] * 4 + [f32((closes[i] - closes[i - 4]) / 5) for i in (4, 5, 6)]
    assert days[-1]["equity"] == s["final_equity"]
    # The printed table carries the same figures.
    assert f"{s['final_equity']:,.2f}" in text and "wins" in text and "skipped" in text


# On the hand-made bars: a Limit far below, cancelled a bar later (twice), and a Market
# buy closed by the strategy a bar after its fill.
CANCELLING = """
from trade.trade import Direction, OrderType, Trade

seen = []

def init(ctx):
    seen.clear()

def on_new_bar(ctx, bar):
    broker, n = ctx.broker, len(seen)
    seen.append(bar)
    if n in (0, 3):
        broker.submit(Trade(ctx.instrument, 0.5, 0.0, 0.0, 8, Direction.BUY, entry_type=OrderType.Limit))
    elif n in (1, 4):
        broker.cancel(broker.orders[0])
    if n == 1:
        broker.submit(Trade(ctx.instrument, 0.0, 0.0, 0.0, 8, Direction.BUY, entry_type=OrderType.Market))
    elif n == 2:
        broker.close(broker.open_trades[0])

def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    return None
"""


def test_cancelled_orders_and_closes_are_counted_in_every_output(tmp_path, capsys):
    pytest.importorskip("bokeh")
    data = write_csv(tmp_path, HAND_BARS)
    strategy = tmp_path / "cancelling.py"
    strategy.write_text(CANCELLING)
    out = tmp_path / "r.json"
    page = tmp_path / "r.html"
    assert main([str(data), "--strategy", str(strategy), "--json", str(out), "--html", str(page)]) == 0
    s = json.loads(out.read_text())["summary"]
    assert [o["status"] for o in json.loads(out.read_text())["orders"]] == ["cancelled", "closed", "cancelled"]
    assert (s["orders"], s["fills"], s["cancels"], s["refusals"], s["closed"], s["close_exits"]) == (3, 1, 2, 0, 1, 1)
    assert s["orders"] == s["fills"] + s["expiries"] + s["skips"] + s["cancels"] + s["refusals"]
    assert s["closed"] == s["stop_exits"] + s["target_exits"] + s["close_exits"] + s["end_of_data_exits"]
    summary = {line.split("  ")[0]: line for line in capsys.readouterr().out.splitlines()}
    assert summary["cancels"].split()[:4] == ["cancels", "2", "refusals", "0"]
    assert summary["win rate"].split()[-2:] == ["stop/target/close/end", "0/0/1/0"]
    html = page.read_text()
    assert "<tr><th>cancels</th><td>2</td></tr>" in html and "<tr><th>close_exits</th><td>1</td></tr>" in html


def test_trade_records_are_kept_up_to_date(tmp_path):
    import strategies.steady_climb as strategy

    bars = load(write_csv(tmp_path, HAND_BARS), spread=0.0078125)
    result = run(bars, strategy, session=sessions.UTC_DAYS, initial_cash=1000, commission_rate=RATE,
                 params={"k": "0.5", "t": "0.0625", "s": "0.03125", "quantity": "8"})
    trades = result.trades
    assert [t.id for t in trades] == list(range(1, 7))
    assert [t.state for t in trades] == [State.EXITED, State.CANCELLED, State.EXITED, State.CANCELLED,
                                         State.EXITED, State.EXITED]
    closed = [t for t in trades if t.state == State.EXITED]
    assert [t.exit_type for t in closed] == [OrderType.Limit, OrderType.Stop, OrderType.Stop, OrderType.Market]
    assert [t.exit_price for t in closed] == [e for _, e in TRIPS]
    assert [t.profit for t in closed] == [net(f, e) for f, e in TRIPS]
    assert all(t.commission_rate == RATE and t.instrument == "EURUSD" for t in trades)
    assert [t.entry_datetime.isoformat() for t in closed][:1] == ["2024-01-02T01:00:00+00:00"]
    assert result.context.start_date.isoformat() == "2024-01-01"
    assert result.context.end_date.isoformat() == "2024-01-08"
    assert result.context.quotation is bars


# ---------------------------------------------------------------- period grouping

TWO_SIDED = """\
    timestamp,bid_open,bid_high,bid_low,bid_close,ask_open,ask_high,ask_low,ask_close,volume
    2024-03-01T22:00:00Z,1.10,1.12,1.09,1.11,1.20,1.23,1.19,1.21,5
    2024-03-01T23:00:00Z,1.11,1.15,1.10,1.14,1.21,1.24,1.18,1.22,7
    2024-03-02T00:00:00Z,1.14,1.16,1.13,1.15,1.24,1.26,1.23,1.25,1
    2024-03-02T05:00:00Z,1.15,1.17,1.12,1.13,1.25,1.27,1.22,1.23,2
    2024-03-04T10:00:00Z,1.13,1.14,1.12,1.13,1.23,1.24,1.22,1.23,3
"""
FIELDS = ("start", "end", "ask_open", "ask_high", "ask_low", "ask_close",
          "bid_open", "bid_high", "bid_low", "bid_close", "volume")


def recorder(events):
    def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
        events.append(("period", tuple(getattr(last_bar, f) for f in FIELDS), ask_open, bid_open))

    return types.SimpleNamespace(
        __name__="recorder", init=lambda ctx: None,
        on_new_bar=lambda ctx, bar: events.append(("bar", bar.start)),
        on_new_bar_periodically=on_new_bar_periodically)


def test_periods_are_utc_days_with_aggregated_bars(tmp_path):
    events = []
    bars = load(write_csv(tmp_path, TWO_SIDED))
    result = run(bars, recorder(events), session=sessions.UTC_DAYS)
    t0 = 1709330400.0  # 2024-03-01 22:00 UTC
    h = 3600.0         # bar length: the smallest gap in the file
    day1 = (t0, t0 + 2 * h, 1.20, 1.24, 1.18, 1.22, 1.10, 1.15, 1.09, 1.14, 12.0)
    day2 = (t0 + 2 * h, t0 + 8 * h, 1.24, 1.27, 1.22, 1.23, 1.14, 1.17, 1.12, 1.13, 3.0)
    assert events == [
        ("bar", t0), ("bar", t0 + h),                  # the first day: no periodic call
        ("period", day1, 1.24, 1.14), ("bar", t0 + 2 * h), ("bar", t0 + 7 * h),  # midnight
        ("period", day2, 1.23, 1.13), ("bar", t0 + 60 * h),  # 03-03 has no bars: 03-02 is the previous day
    ]
    assert result.periodic_calls == 2 and [len(result.periods), len(result.orders)] == [3, 0]
    assert bars.spread is None and list(bars.end - bars.start) == [h] * 5


def test_a_single_day_has_no_periodic_call(tmp_path, capsys):
    data = write_csv(tmp_path, """\
        time,open,high,low,close
        1704067200,1.1,1.2,1.0,1.15
        1704070800,1.15,1.25,1.1,1.2
    """)
    out = tmp_path / "r.json"
    assert main([str(data), "--json", str(out)]) == 0
    report = json.loads(out.read_text())
    assert report["run"]["periodic_calls"] == 0 and report["run"]["days"] == 1
    s = report["summary"]
    assert (s["orders"], s["win_rate"], s["max_drawdown"], s["final_equity"]) == (0, None, 0.0, 10000.0)
    assert report["run"]["spread"] == 0.0001  # the default for bid-only files
    assert "orders" in capsys.readouterr().out


# ---------------------------------------------------------------- bad input

GOOD = """\
    ,Open,High,Low,Close
    2024-01-01 00:00:00,1.0,1.1,0.9,1.05
    2024-01-01 01:00:00,1.05,1.1,1.0,1.08
    2024-01-02 00:00:00,1.08,1.2,1.0,1.1
"""


@pytest.mark.parametrize("content, extra, message", [
    (None, [], "missing.csv: no such file"),
    ("", [], "bars.csv: the file is empty"),
    (",Open,High,Low,Close\n", [], "bars.csv: no bars after the header"),
    (",Open,High,Low\n2024-01-01,1,1,1\n", [], "bars.csv: missing column 'close'"),
    ("Open,High,Low,Close\n1,1,1,1\n", [], "bars.csv: no timestamp column"),
    ("date,bid_open,bid_high,bid_low,bid_close,ask_open,ask_high,ask_low\n", [],
     "bars.csv: missing column 'ask_close'"),
    (GOOD.replace("1.0,1.08", "1.0,1.o8"), [], "bars.csv: line 3: column 'Close': cannot read '1.o8' as a number"),
    (GOOD.replace("1.0,1.08", "1.0,nan"), [], "bars.csv: line 3: column 'Close': cannot read 'nan' as a number"),
    (GOOD.replace("2024-01-02 00:00:00", "2024-01-32 00:00:00"), [],
     "bars.csv: line 4: cannot read '2024-01-32 00:00:00' as a timestamp"),
    (GOOD.replace("2024-01-02 00:00:00", "2024-01-01 01:00:00"), [],
     "bars.csv: line 4: timestamp '2024-01-01 01:00:00' repeats line 3"),
    (GOOD.replace("2024-01-02 00:00:00", "2024-01-01 00:30:00"), [],
     "bars.csv: line 4: timestamp '2024-01-01 00:30:00' is earlier than line 3's"),
    (GOOD.replace("1.05,1.1,1.0", "1.05,1.1"), [], "bars.csv: line 3: 4 fields, the header has 5"),
    (GOOD.replace("1.08,1.2,1.0,1.1", "1.08,1.0,1.2,1.1"), [], "bars.csv: line 4: bid prices out of order"),
    (GOOD, ["-p", "x=1"], "unknown parameter 'x'; the strategy declares k, t, s, quantity"),
    (GOOD, ["-p", "k=2.5"], "parameter k=2.5 is out of bounds: it must lie between 0 and 2"),
    (GOOD, ["-p", "s=-0.001"], "parameter s=-0.001 is out of bounds: it must lie between 0 and 0.1"),
    (GOOD, ["-p", "quantity=1.5"], "parameter quantity: '1.5' is not an integer"),
    (GOOD, ["-p", "k=abc"], "parameter k: 'abc' is not a number"),
    (GOOD, ["-p", "k"], "parameter override 'k' is not of the form name=value"),
    (GOOD, ["--spread", "-0.1"], "spread must be a finite number of at least 0"),
    (GOOD, ["--strategy", "strategies.no_such"], "cannot import strategy 'strategies.no_such'"),
    (GOOD, ["-p", "quantity=0"], "parameter quantity=0 cannot trade: an order's quantity must lie between 1 and "
     "2147483647"),
    (TWO_SIDED, ["--spread", "0.001"], "bars.csv: the data has ask columns, so --spread does not apply"),
    (TWO_SIDED.replace("1.20,1.23,1.19,1.21", "1.0,1.13,0.99,1.01"), [],
     "bars.csv: line 2: ask open 1.0 is below bid open 1.1"),
    (GOOD.replace("1.0,1.1,0.9", "1.0,1.1,0"), [], "bars.csv: line 2: bid low 0.0 is not a positive price"),
    (GOOD.replace("Close", "Close,close").replace("1.05\n", "1.05,1\n"), [],
     "bars.csv: line 1: column 'close' given twice (columns 5 and 6)"),
    ("time,open,high,low,close\n1704067200000,1,1,1,1\n", [],
     "bars.csv: line 2: timestamp '1704067200000' is too large for seconds since the epoch; it looks like "
     "milliseconds: give --time-unit ms"),
    ("time,open,high,low,close\n1704067200000000,1,1,1,1\n", [], "it looks like microseconds: give --time-unit us"),
    ("time,open,high,low,close\n1704067200000000000,1,1,1,1\n", [], "looks like nanoseconds: give --time-unit ns"),
    (GOOD, ["--time-unit", "ms"], "bars.csv: --time-unit ms applies to epoch numbers, the timestamps are dates"),
    ("Date,Time,Open,High,Low,Close\n2024.01.31,00:00,1,1,1,1\n2024.01.31,0x:00,1,1,1,1\n", [],
     "bars.csv: line 3: cannot read '2024.01.31 0x:00' as a timestamp"),
    (GOOD, ["--session", "17:00/Mars/Olympus"], "session zone 'Mars/Olympus' is not a time zone"),
    (GOOD, ["--session", "weekly"], "session 'weekly' is not fx, utc or HH:MM/ZONE"),
    (GOOD, ["--start", "2025-01-01"], "bars.csv: no bars between 2025-01-01 and the end"),
    (GOOD, ["--cash", "1e39"], "--cash must be a finite number of at least 0 and at most 1e+13, got 1e+39"),
    (GOOD, ["--commission", "1e-50"], "commission rate 1e-50 is too small for the run context's single precision"),
])
def test_bad_input_one_message_no_output(tmp_path, capsys, content, extra, message):
    data = tmp_path / "missing.csv"
    if content is not None:
        data = write_csv(tmp_path, content)
    out = tmp_path / "out"
    code = main([str(data), *extra, "--json", str(out / "r.json")])
    captured = capsys.readouterr()
    assert code == 1
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("backtest: error: ") and message in lines[0]
    assert not out.exists()


def test_cli_errors_through_the_module_entry(tmp_path):
    proc = run_python(f"""
        import runpy, sys
        sys.argv = ["backtest", {str(tmp_path / "none.csv")!r}]
        runpy.run_module("runner.backtest", run_name="__main__")
    """)
    assert proc.returncode == 1
    assert proc.stderr == f"backtest: error: {tmp_path / 'none.csv'}: no such file\n"


def test_chart_without_matplotlib_is_refused(tmp_path):
    data = write_csv(tmp_path, GOOD)
    proc = run_python(f"""
        import sys
        sys.modules["matplotlib"] = None  # as if it were not installed
        from runner.backtest import main
        sys.exit(main([{str(data)!r}, "--json", {str(tmp_path / "o" / "r.json")!r},
                       "--chart", {str(tmp_path / "o" / "c.png")!r}]))
    """)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.startswith("backtest: error: --chart needs matplotlib")
    assert "barcore-host[research]" in proc.stderr and not (tmp_path / "o").exists()


# ---------------------------------------------------------------- the bundled data, the chart

def test_bundled_default_run(tmp_path, capsys):
    out = tmp_path / "r.json"
    assert main(["--json", str(out)]) == 0
    report = json.loads(out.read_text())
    run_, s = report["run"], report["summary"]
    assert run_["data"].endswith("EURUSD_H1.csv")
    assert (run_["bars"], run_["days"], run_["first_bar"], run_["last_bar"]) == (
        5000, 209, "2017-04-19 09:00", "2018-02-07 15:00")
    assert run_["session"] == "fx" and "17:00 America/New_York" in run_["session_rule"]
    assert run_["parameters"] == {"k": 0.131, "t": 0.007, "s": 0.005, "quantity": 1}  # the declared defaults
    assert run_["spread"] == 0.0001 and run_["strategy_name"] == "趋势策略-做多"
    assert s["orders"] == run_["periodic_calls"] == 208  # one order at each session after the first
    # Sessions roll over at 17:00 New York: orders come a trading day apart, never a
    # weekend stub or a UTC midnight in between.
    submitted = [datetime.fromisoformat(o["submitted"]) for o in report["orders"]]
    assert min(b - a for a, b in zip(submitted, submitted[1:])) >= timedelta(hours=12)
    assert s["fills"] + s["expiries"] + s["skips"] == s["orders"] and s["cancels"] == s["refusals"] == 0
    assert s["wins"] + s["losses"] == s["closed"] == s["fills"] > 0
    assert s["stop_exits"] + s["target_exits"] + s["end_of_data_exits"] == s["closed"] and s["close_exits"] == 0
    assert s["final_equity"] == pytest.approx(run_["initial_cash"] + s["net_money"])
    assert s["net_money"] == pytest.approx(s["gross_money"] - s["commission"])
    last = report["days"][-10:]  # the JSON holds every period; the text shows the last ten
    assert len(report["days"]) == run_["days"] and last[-1]["date"] == "2018-02-07"
    assert all(0.0 <= d["rsi"] <= 1.0 and d["gradient"] is not None for d in last)
    text = capsys.readouterr().out
    assert "EURUSD_H1.csv" in text and "final equity" in text and "RSI(14)" in text


def test_chart_is_a_png(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    data = write_csv(tmp_path, HAND_BARS)
    chart = tmp_path / "c" / "chart.png"
    assert main([str(data), *HAND_ARGS, "--chart", str(chart)]) == 0
    png = chart.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", png[16:24])
    assert (width, height) == (1300, 1200)
    assert [p.name for p in chart.parent.iterdir()] == ["chart.png"]
    assert f"chart written to {chart}" in capsys.readouterr().out


def test_session_span_and_instrument_options(tmp_path, capsys):
    out = tmp_path / "r.json"
    assert main(["--session", "utc", "--start", "2017-06-01", "--end", "2017-07-01", "--instrument", "GBPUSD",
                 "--json", str(out)]) == 0
    report = json.loads(out.read_text())
    run_ = report["run"]
    assert (run_["session"], run_["first_bar"], run_["last_bar"], run_["days"]) == (
        "utc", "2017-06-01 00:00", "2017-06-30 20:00", 26)  # 22 weekdays and 4 Sunday evenings
    assert run_["instrument"] == "EURUSD"  # the strategy's own, whatever --instrument said
    captured = capsys.readouterr()
    assert captured.err == ("backtest: warning: --instrument GBPUSD is not the strategy's instrument EURUSD; "
                            "the run trades EURUSD\n")
    assert "session      utc: a period is a UTC calendar day" in captured.out
