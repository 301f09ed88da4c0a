"""The Backtest API and the command line over it: same statistics, the JSON report, the chart, the edges."""

import importlib.util
import json
import math
import os
import shutil
import stat
import textwrap

import numpy as np
import pandas as pd
import pytest

from conftest import DRAWING, run_python
from runner import report, stats as run_stats
from runner.backtest import Backtest, main
from runner.data import bundled_data

LOT = ["-p", "quantity=100000"]


def strict_load(text):
    def refuse(token):
        raise ValueError(f"non-strict JSON token {token}")

    return json.loads(text, parse_constant=refuse)


@pytest.fixture(scope="module")
def bundled_cli(tmp_path_factory):
    out = tmp_path_factory.mktemp("cli") / "r.json"
    assert main([*LOT, "--json", str(out)]) == 0
    return strict_load(out.read_text())


@pytest.fixture(scope="module")
def bundled_api():
    return Backtest(bundled_data(), cash=10_000, commission=0.00003).run(quantity=100_000)


# ---------------------------------------------------------------- the API against the command line

def test_api_and_command_line_give_the_same_statistics(bundled_cli, bundled_api):
    summary = dict(bundled_cli["summary"])
    summary.pop("halted_at")
    assert list(summary) == list(run_stats.KEYS) == list(bundled_api.stats.index)
    assert summary == report.plain(bundled_api.stats.to_dict())
    assert summary["orders"] > 100 and summary["closed"] > 50  # a real run, not an empty one
    assert bundled_cli["run"]["parameters"]["quantity"] == 100000


def test_result_equity_and_trades(bundled_api):
    result = bundled_api
    bars = result.engine.bars
    assert len(result.equity) == len(bars) == 5000
    assert str(result.equity.index.tz) == "UTC"
    assert result.equity.index[0] == pd.Timestamp("2017-04-19 09:00", tz="UTC")
    assert result.equity.iloc[-1] == result.stats["final_equity"]
    trades = result.trades
    assert len(trades) == result.stats["orders"] and list(trades["id"]) == list(range(1, len(trades) + 1))
    closed = trades[trades["status"] == "closed"]
    assert (closed["exit_time"] >= closed["fill_time"]).all() and str(closed["fill_time"].dt.tz) == "UTC"
    assert closed["return_pct"].max() == pytest.approx(result.stats["best_trade_pct"])
    assert closed["duration"].mean() / pd.Timedelta(days=1) == pytest.approx(result.stats["avg_trade_days"])
    assert math.fsum(closed["net_money"]) == result.stats["net_money"]


def test_api_on_a_dataframe_matches_the_file(bundled_api):
    frame = pd.read_csv(bundled_data(), index_col=0, parse_dates=True)
    assert isinstance(frame.index, pd.DatetimeIndex) and "Close" in frame.columns
    result = Backtest(frame, commission=0.00003, spread=0.0001, session="fx").run(quantity=100_000)
    assert report.plain(result.stats.to_dict()) == report.plain(bundled_api.stats.to_dict())


def test_order_ids_start_at_one_in_every_run():
    bt = Backtest(bundled_data())
    first, second = bt.run(), bt.run(k=0.3)
    assert first.trades["id"].iloc[0] == second.trades["id"].iloc[0] == 1
    assert first.stats["orders"] == second.stats["orders"]


# ---------------------------------------------------------------- the JSON report

def test_json_report_holds_everything(bundled_cli, bundled_api):
    r = bundled_cli
    engine = bundled_api.engine
    assert r["run"]["commission_rate"] == 0.00003 and r["run"]["initial_cash"] == 10000.0
    assert r["run"]["session"] == engine.session.rule
    assert len(r["orders"]) == r["summary"]["orders"] and len(r["days"]) == len(engine.periods)
    assert r["equity"]["time"] == engine.bars.start.tolist()
    assert r["equity"]["value"] == engine.equity.tolist()
    assert r["days"][-1]["equity"] == r["summary"]["final_equity"] == r["equity"]["value"][-1]
    assert r["summary"]["max_drawdown_days"] == bundled_api.stats["max_drawdown_days"]
    assert r["summary"]["halted_at"] is None and r["run"]["risk_free"] == 0.0


def test_risk_free_rate_reaches_the_report(tmp_path, bundled_cli):
    out = tmp_path / "r.json"
    assert main([*LOT, "--risk-free", "0.05", "--json", str(out)]) == 0
    r = strict_load(out.read_text())
    assert r["run"]["risk_free"] == 0.05
    assert r["summary"]["sharpe"] < bundled_cli["summary"]["sharpe"]
    assert r["summary"]["volatility_pct"] == bundled_cli["summary"]["volatility_pct"]


QUIET = """\
    ,Open,High,Low,Close
    2024-01-02 00:00:00,1.0,1.0,1.0,1.0
    2024-01-02 01:00:00,1.0,1.0,1.0,1.0
"""  # one period: no order, a flat equity curve


def test_json_is_strict_where_statistics_are_undefined(tmp_path, capsys):
    data = tmp_path / "flat.csv"
    data.write_text(textwrap.dedent(QUIET))
    out = tmp_path / "r.json"
    assert main([str(data), "--session", "utc", "--json", str(out)]) == 0
    text = out.read_text()
    assert "NaN" not in text and "Infinity" not in text
    r = strict_load(text)
    for key in ("sharpe", "sortino", "calmar", "profit_factor", "win_rate", "avg_trade_days"):
        assert r["summary"][key] is None, key
    assert r["days"][0]["rsi"] is None
    assert "Sharpe ratio" in capsys.readouterr().out


# ---------------------------------------------------------------- the chart

@DRAWING
@pytest.mark.parametrize("ext, magic", [(".png", b"\x89PNG\r\n\x1a\n"), (".svg", b"<?xml"), (".pdf", b"%PDF-")])
def test_chart_in_each_format(tmp_path, capsys, ext, magic):
    pytest.importorskip("matplotlib")
    path = tmp_path / "out" / f"chart{ext}"
    assert main([*LOT, "--chart", str(path)]) == 0
    assert path.read_bytes().startswith(magic)
    assert sorted(os.listdir(path.parent)) == [path.name]
    assert f"chart written to {path}" in capsys.readouterr().out


@DRAWING
def test_chart_content(bundled_api):
    pytest.importorskip("matplotlib")
    import io

    from runner import chart

    fig = chart.draw(bundled_api.engine, io.BytesIO(), fmt="png")
    title = fig.get_suptitle()
    s = bundled_api.stats
    assert "k=0.131" in title and "quantity=100000" in title
    assert f"{s['net_money']:+,.2f}" in title and f"{s['max_drawdown']:,.2f}" in title
    price, money, drawdown = fig.axes[:3]
    labels = [line.get_label() for line in money.get_lines()][:2]
    assert labels[0] == "equity" and labels[1].startswith("buy and hold at the strategy's average exposure (")
    assert drawdown.get_ylabel() == "drawdown %"
    labels = {c.get_label() for c in price.collections}
    assert {"target", "stop-loss"} <= labels
    segments = [c for c in price.collections if c.get_label() == "stop-loss"][0].get_segments()
    assert len(segments) == s["fills"]
    for ax in fig.axes:
        fmt = ax.yaxis.get_major_formatter()
        assert fmt.get_offset() == "" and not fmt.get_useOffset(), ax.get_ylabel()


@pytest.fixture(scope="module")
def market_orders(tmp_path_factory):
    """The strategy guide's Market-order example: shorts, closes, and no bracket (levels of 0)."""
    from test_readme import GUIDE

    path = tmp_path_factory.mktemp("guide") / "ma_cross.py"
    path.write_text(GUIDE["ma_cross.py"])
    result = Backtest(bundled_data(), strategy=f"{path}:Crossover").run(fast=12)  # the guide's class
    assert (result.trades["stop"] == 0).all() and (result.trades["target"] == 0).all()
    return result


@DRAWING
def test_orders_without_a_bracket_draw_no_level(market_orders):
    pytest.importorskip("matplotlib")
    import io

    from runner import chart

    fig = chart.draw(market_orders.engine, io.BytesIO(), fmt="png")
    price = fig.axes[0]
    levels = {c.get_label(): c.get_segments() for c in price.collections if c.get_label() in ("target", "stop-loss")}
    assert levels == {"target": [], "stop-loss": []}
    periods = market_orders.engine.periods
    low, high = periods["bid_low"].min(), periods["bid_high"].max()
    bottom, top = price.get_ylim()
    margin = 0.2 * (high - low)
    assert low - margin < bottom <= low and high <= top < high + margin, (bottom, top)


def test_a_shorts_price_result_is_fill_less_exit(market_orders):
    trips = market_orders.trades[market_orders.trades["status"] == "closed"]
    sign = np.where(trips["direction"] == "SELL", -1.0, 1.0)
    assert set(trips["direction"]) == {"BUY", "SELL"} and (trips["exit_reason"] == "close").any()
    assert (trips["gross_price"] == sign * (trips["exit_price"] - trips["fill_price"])).all()
    s = market_orders.stats
    assert s["gross_money"] == pytest.approx(math.fsum(trips["gross_price"] * trips["quantity"]))
    assert s["close_exits"] == (trips["exit_reason"] == "close").sum() > 0


@DRAWING
def test_html_trades_without_a_bracket_have_no_level_and_say_so(market_orders):
    pytest.importorskip("bokeh")
    from runner import htmlreport

    data = htmlreport._price_panel(market_orders.engine, False).select_one({"name": "stops"}).data_source.data
    assert np.isnan(data["stop"]).all() and np.isnan(data["target"]).all()  # NaN: no segment drawn
    assert set(data["stop_shown"]) == set(data["target_shown"]) == {"none"}


@DRAWING
@pytest.mark.parametrize(("key", "value", "shown"), [
    ("net_money", 1010290.0, "1,010,290.00"),
    ("final_equity", 1e13, "10,000,000,000,000.00"),
    ("commission", 0.125, "0.12"),
    ("expectancy", -0.5, "-0.50"),
    ("gross_price", 0.0123456, "0.01235"),
    ("sharpe", 2.13649, "2.136"),
    ("profit_factor", math.inf, "inf"),
    ("win_rate", 0.505376, "0.5054"),
    ("return_pct", 102.9, "102.90"),
    ("best_trade_pct", 1.23456, "1.235"),
    ("sessions_per_year", 259.42, "259.4"),
    ("max_drawdown_days", 115.2916, "115.29"),
    ("cancels", 35.0, "35"),
    ("orders", 1234.0, "1,234"),
    ("sortino", math.nan, "-"),
])
def test_html_statistics_show_money_to_the_cent(key, value, shown):
    pytest.importorskip("bokeh")
    from runner import htmlreport

    assert htmlreport._value(key, value) == shown
    # Every statistic has a fixed number of places (none falls to significant digits).
    for name in run_stats.KEYS:
        assert "e" not in htmlreport._value(name, 123456789.0), name


# ---------------------------------------------------------------- the command's edges

def lacking_hook(tmp):
    (tmp / "half_strategy.py").write_text("def init(ctx):\n    pass\n\ndef on_new_bar(ctx, bar):\n    pass\n")
    return ["--strategy", "half_strategy"]


def broken_at_import(tmp):
    (tmp / "broken_strategy.py").write_text("raise RuntimeError('not today')\n")
    return ["--strategy", "broken_strategy"]


def same_file_twice(tmp):
    return ["--json", str(tmp / "out" / "same"), "--chart", str(tmp / "out" / "same")]


def output_is_a_folder(tmp):
    (tmp / "out").mkdir()
    return ["--json", str(tmp / "out")]


def file_missing_a_hook(tmp):
    (tmp / "half.py").write_text("def init(ctx):\n    pass\n")
    return ["--strategy", str(tmp / "half.py")]


def file_with_a_syntax_error(tmp):
    (tmp / "typo.py").write_text("def init(ctx):\n    return (\n")
    return ["--strategy", str(tmp / "typo.py")]


def file_raising_in_on_new_bar(tmp):
    (tmp / "raises.py").write_text(RAISING)
    return ["--strategy", str(tmp / "raises.py")]


def hostile(top="", init="pass", on_bar="pass", periodic="return None"):
    """A strategy file of these bodies (one line each), on the command line."""
    def case(tmp):
        (tmp / "hostile.py").write_text(f"import sys\n{top}\ndef init(ctx):\n    {init}\n"
                                        f"def on_new_bar(ctx, bar):\n    {on_bar}\n"
                                        f"def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):\n"
                                        f"    {periodic}\n")
        return ["--strategy", str(tmp / "hostile.py")]
    return case


FIRST_BAR = "at 2017-04-19 09:00 UTC"
# What a strategy's init leaves in ctx, and what it raises: one line, never a traceback;
# sys.exit() is a failure of the strategy, never the command's success.
HOSTILE = [
    (hostile(init="ctx.parameters = 5"), "strategy init left ctx.parameters as int 5: it must be a dict of "
                                         "name -> runner.Parameter"),
    (hostile(init="ctx.parameters = None"), "strategy init left ctx.parameters as None"),
    (hostile(init="ctx.parameters = {'k': 5}"), "strategy init declared parameter 'k' as int 5"),
    (hostile(init="ctx.parameters_instance = 7"), "strategy init left ctx.parameters_instance as int 7: it must "
                                                  "stay a dict"),
    (hostile(on_bar="raise GeneratorExit"), f"strategy on_new_bar failed {FIRST_BAR}: GeneratorExit"),
    (hostile(on_bar="raise BaseException('own')"), f"strategy on_new_bar failed {FIRST_BAR}: BaseException: own"),
    (hostile(on_bar="sys.exit(0)"), f"strategy on_new_bar failed {FIRST_BAR}: SystemExit: 0"),
    (hostile(periodic="sys.exit()"), "strategy on_new_bar_periodically failed at 2017-04-19 21:00 UTC: SystemExit"),
    (hostile(init="sys.exit(0)"), "strategy init failed: SystemExit: 0"),
    (hostile(top="sys.exit(0)"), "hostile.py: SystemExit: 0"),
]

EDGES = [
    *HOSTILE,
    (["--strategy", "strategies.no_such"], "cannot import strategy 'strategies.no_such': No module named"),
    (lacking_hook, "strategy 'half_strategy' has no on_new_bar_periodically: a strategy module defines init, "
                   "on_new_bar, on_new_bar_periodically"),
    (broken_at_import, "cannot import strategy 'broken_strategy': RuntimeError: not today"),
    (["--cash", "inf"], "cash must be a finite number of at least 0"),
    (["--cash", "1e39"], "cash"),
    (["--commission", "1e-50"], "commission"),
    (["-p", "quantity=0"], "quantity"),
    (["-p", "quantity=2147483648"], "2147483647"),
    (lambda tmp: ["--chart", str(tmp / "c.jpg")], "unknown chart format '.jpg'; the extension must be one of .png, .svg, .pdf"),
    (same_file_twice, "--json and --chart name the same file"),
    (output_is_a_folder, "it is a folder"),
    (["--rows", "-1"], "--rows must be at least 0"),
    (["--strategy", "no/such/strategy.py"], "strategy file no/such/strategy.py: no such file"),
    (lambda tmp: ["--strategy", str(tmp) + "/"], "is a folder, not a file"),
    (file_missing_a_hook, "has no on_new_bar, on_new_bar_periodically"),
    (file_with_a_syntax_error, "typo.py: SyntaxError: '(' was never closed (typo.py, line 2)"),
    (file_raising_in_on_new_bar, "ValueError: too high"),
    # A malformed command line is one line and status 1 too, as every refusal.
    (["--cash", "abc"], "backtest: error: argument --cash: invalid float value: 'abc' (--help lists the options)"),
    (["--no-such-flag"], "unrecognized arguments: --no-such-flag"),
    (["--risk-free", "-2"], "--risk-free -2.0 is out of range: the annual risk-free rate must lie above -1 (-100 %) "
                            "and at most 1 (100 %)"),
    (["--risk-free", "-1"], "--risk-free -1.0 is out of range"),
    (["--risk-free", "5"], "--risk-free 5.0 is out of range"),
    (["--spread", "-0.1"], "--spread must be a finite number of at least 0, got -0.1"),
    (lambda tmp: ["--html", str(tmp / "out" / "deep" / "r.json")], "--json and --html name the same file"),
]


@pytest.mark.parametrize("case, message", EDGES)
def test_command_edges_one_line_nothing_written(tmp_path, case, message):
    args = case(tmp_path) if callable(case) else list(case)
    if "--json" not in args:
        args += ["--json", str(tmp_path / "out" / "deep" / "r.json")]
    before = sorted(os.listdir(tmp_path))
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        from runner.backtest import main
        sys.exit(main({args!r}))
    """)
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("backtest: error: ") and message in lines[0], proc.stderr
    after = sorted(p for p in os.listdir(tmp_path) if p != "__pycache__")
    assert after == before
    if case is output_is_a_folder:
        assert os.listdir(tmp_path / "out") == []


def test_money_is_kept_and_reported_as_given(tmp_path, capsys):
    out = tmp_path / "r.json"
    assert main(["--cash", "123456789.12", "--commission", "0.00003", "--json", str(out)]) == 0
    r = strict_load(out.read_text())
    assert r["run"]["initial_cash"] == r["summary"]["initial_cash"] == 123456789.12
    assert r["run"]["commission_rate"] == 0.00003
    assert "initial cash 123,456,789.12" in capsys.readouterr().out


def test_instrument_is_a_check_that_warns(tmp_path, capsys):
    out = tmp_path / "r.json"
    assert main(["--instrument", "GBPUSD", "--json", str(out)]) == 0
    captured = capsys.readouterr()
    warning = [line for line in captured.err.splitlines() if line.startswith("backtest: warning: ")]
    assert len(warning) == 1 and "GBPUSD" in warning[0] and "EURUSD" in warning[0]
    assert strict_load(out.read_text())["run"]["instrument"] == "EURUSD"
    assert "GBPUSD" not in captured.out
    assert main(["--instrument", "EURUSD", "--json", str(out)]) == 0
    assert capsys.readouterr().err == ""


def test_equity_at_zero_halts_and_the_report_says_when(tmp_path, capsys):
    out = tmp_path / "r.json"
    assert main(["--cash", "1000", "-p", "quantity=2000000", "--json", str(out)]) == 0
    r = strict_load(out.read_text())
    halted = r["summary"]["halted_at"]
    assert halted is not None and f"equity reached zero at {halted}" in capsys.readouterr().out
    fills_after = [o for o in r["orders"] if o["filled"] is not None and o["filled"] > halted]
    assert fills_after == []


def test_outputs_through_the_command_line(tmp_path):
    null = tmp_path / "null"
    try:
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("mknod needs CAP_MKNOD")
    (tmp_path / "real.json").write_text("old")
    (tmp_path / "link.json").symlink_to("real.json")
    assert main(["--json", str(null)]) == 0
    assert stat.S_ISCHR(os.lstat(null).st_mode)
    assert main(["--json", str(tmp_path / "link.json")]) == 0
    assert os.path.islink(tmp_path / "link.json")
    assert strict_load((tmp_path / "real.json").read_text())["summary"]["orders"] > 0


# ---------------------------------------------------------------- a strategy in a file

# A strategy file whose on_new_bar raises at its line 10.
RAISING = """from runner import Parameter

def init(ctx):
    ctx.instrument = "EURUSD"
    ctx.frequency = "1D"
    ctx.parameters = {"quantity": Parameter(10, 1, 1)}

def on_new_bar(ctx, bar):
    if bar.bid_close > 0:
        raise ValueError("too high")

def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    return None
"""
RAISING_LINE = 10


@pytest.fixture
def bundled_copy(tmp_path):
    """The bundled strategy's hooks in a file named like a real package, so that its module
    must not take that package's place."""
    path = tmp_path / "pandas.py"
    path.write_text("from strategies.steady_climb import init, on_new_bar, on_new_bar_periodically\n")
    return path


def test_a_strategy_file_runs_like_its_module(bundled_copy, bundled_api):
    import pathlib
    import pickle
    import sys

    for given in (str(bundled_copy), bundled_copy):
        bt = Backtest(bundled_data(), commission=0.00003, strategy=given)
        assert sys.modules["pandas"] is pd and bt.strategy.__name__ not in ("pandas", "strategies.steady_climb")
        result = bt.run(quantity=100_000)
        assert report.plain(result.stats.to_dict()) == report.plain(bundled_api.stats.to_dict())
        assert result.report()["run"]["strategy"] == str(bundled_copy)
    copy = pickle.loads(pickle.dumps(bt))  # a sweep's worker loads the file again
    assert isinstance(copy.strategy, type(sys)) and pathlib.Path(copy.strategy.__file__) == bundled_copy
    assert report.plain(copy.run(quantity=100_000).stats.to_dict()) == report.plain(bundled_api.stats.to_dict())


def test_a_strategy_file_on_the_command_line(bundled_copy, bundled_cli, tmp_path):
    out = tmp_path / "r.json"
    assert main(["--strategy", str(bundled_copy), *LOT, "--json", str(out)]) == 0
    r = strict_load(out.read_text())
    assert r["summary"] == bundled_cli["summary"] and r["run"]["strategy"] == str(bundled_copy)


def test_a_raising_strategy_shows_its_own_file_and_line(tmp_path):
    import traceback

    from runner.backtest import RunError

    path = tmp_path / "raises.py"
    path.write_text(RAISING)
    where = f'File "{path}", line {RAISING_LINE}, in on_new_bar'
    with pytest.raises(RunError) as caught:
        Backtest(bundled_data(), strategy=path).run()
    assert isinstance(caught.value.__cause__, ValueError)
    assert where in "".join(traceback.format_exception(caught.value))

    proc = run_python(f"import sys\nfrom runner.backtest import main\n"
                      f"sys.exit(main(['--strategy', {str(path)!r}, '--traceback']))")
    lines = proc.stderr.splitlines()
    assert proc.returncode == 1 and proc.stdout == ""
    assert lines[0].startswith("backtest: error: strategy on_new_bar failed") and lines[0].endswith("too high")
    assert lines[1] == "Traceback (most recent call last):" and where in proc.stderr
    assert lines[-1] == "ValueError: too high"


def test_a_strategy_that_fails_at_import_is_chained_to_its_error(tmp_path):
    from runner.backtest import InputError

    path = tmp_path / "typo.py"
    path.write_text("x = 1\ndef init(ctx):\n    return (\n")
    with pytest.raises(InputError, match=r"cannot import strategy .*typo.py: SyntaxError") as caught:
        Backtest(bundled_data(), strategy=str(path))
    assert isinstance(caught.value.__cause__, SyntaxError) and caught.value.__cause__.lineno == 3
    assert not any(name.startswith("_barcore_strategy_file_typo") for name in __import__("sys").modules)


# ---------------------------------------------------------------- parameters: --list-params, --help

def test_list_params_and_help_name_bounds_defaults_units(capsys):
    assert main(["--list-params"]) == 0
    table = capsys.readouterr().out.splitlines()
    assert table[0].split()[:4] == ["name", "default", "lower", "upper"]
    rows = {line.split()[0]: line for line in table[1:]}
    assert list(rows) == ["k", "t", "s", "quantity"]
    assert rows["k"].split()[1:4] == ["0.131", "0", "2"] and "fraction of the previous period's" in rows["k"]
    assert "absolute price distance" in rows["t"] and "absolute price distance" in rows["s"]
    assert "2147483647" in rows["quantity"]
    with pytest.raises(SystemExit) as exit_:
        main(["--help"])
    assert exit_.value.code == 0
    help_text = capsys.readouterr().out
    assert "--list-params" in help_text and all(line in help_text for line in table)


@DRAWING
def test_chart_of_years_of_minute_bars_stays_readable():
    pytest.importorskip("matplotlib")
    import io

    from matplotlib.collections import PathCollection

    from runner import chart

    rng = np.random.default_rng(7)
    n = 3 * 260 * 24 * 60 // 4  # three years of 4-minute bars, weekdays only
    times = pd.bdate_range("2019-01-01", periods=n // 360, freq="B").repeat(360) + pd.to_timedelta(
        np.tile(np.arange(360) * 4, n // 360), unit="min")
    close = 1.15 * np.exp(np.cumsum(rng.normal(0, 0.0004, len(times))))
    open_ = np.r_[close[0], close[:-1]]
    frame = pd.DataFrame({"open": open_, "high": np.maximum(open_, close) + 0.0002,
                          "low": np.minimum(open_, close) - 0.0002, "close": close}, index=times)
    result = Backtest(frame, session="fx").run(quantity=1000)
    fig = chart.draw(result.engine, io.BytesIO(), fmt="png")
    price, money = fig.axes[:2]
    sizes = {float(size) for c in price.collections if isinstance(c, PathCollection) for size in c.get_sizes()}
    assert result.stats["fills"] > 300 and sizes and min(sizes) >= 6 and max(sizes) < 12
    assert all(len(line.get_xdata()) <= 8002 for line in money.get_lines())  # not a point per bar
    assert money.get_lines()[0].get_ydata()[-1] == result.stats["final_equity"]


def test_a_backtest_pickles_with_its_strategy_by_name(bundled_api):
    import pickle

    bt = Backtest(bundled_data(), commission=0.00003)
    copy = pickle.loads(pickle.dumps(bt))
    assert copy.strategy is bt.strategy and len(copy.bars) == len(bt.bars)
    assert report.plain(copy.run(quantity=100_000).stats.to_dict()) == report.plain(bundled_api.stats.to_dict())


# Without pandas a CSV file is read by pyarrow's reader (the ARM target has pandas only).
needs_pyarrow = pytest.mark.skipif(importlib.util.find_spec("pyarrow") is None, reason="pyarrow is not installed")


@pytest.mark.parametrize(("missing", "error"), [
    pytest.param(["pandas"], None, marks=needs_pyarrow),  # the statistics are over arrays
    (["pandas", "pyarrow"], "backtest: error: the backtest needs pandas: pip install 'barcore-host[research]'\n"),
])
def test_command_without_the_research_libraries(missing, error):
    proc = run_python(f"""
        import runpy, sys
        for name in {missing!r}:
            sys.modules[name] = None  # as if it were not installed
        sys.argv = ["backtest", "-p", "quantity=100000"]
        runpy.run_module("runner.backtest", run_name="__main__")
    """)
    if error is None:
        assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
        assert "final equity" in proc.stdout
    else:
        assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", error)


# The libraries of the research side that the plain backtest of a CSV file does without.
HEAVY = ("pandas", "matplotlib", "bokeh", "dask", "distributed", "optuna")


@pytest.mark.parametrize(("extra", "needed"), [
    ([], []),
    (["--json", "{tmp}/r.json", "--rows", "3"], []),
    (["--strategy", "strategies.steady_climb", "--session", "utc"], []),
    (["--chart", "{tmp}/c.png"], ["matplotlib"]),
], ids=["report", "json", "strategy and session", "chart"])
@needs_pyarrow
def test_command_on_a_csv_file_imports_only_what_its_options_need(tmp_path, extra, needed):
    if needed:
        pytest.importorskip(needed[0])
    extra = [e.format(tmp=tmp_path) for e in extra]
    proc = run_python(f"""
        import json, sys
        from runner.backtest import main
        code = main({[*LOT, *extra]!r})
        print(json.dumps(sorted(name for name in {HEAVY!r} if name in sys.modules)))
        sys.exit(code)
    """)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == needed


def test_report_without_the_curve_is_the_report_less_it(bundled_api):
    """The command leaves the equity curve out of the report unless --json writes it."""
    full, part = bundled_api.report(rows=5), bundled_api.report(rows=5, equity=False)
    assert "equity" not in part and part == {k: v for k, v in full.items() if k != "equity"}
    assert report.format_text(part) == report.format_text(full)


@pytest.mark.parametrize("rows", [0, 1, 5, 93, 500])
def test_the_text_alone_reads_as_the_whole_reports_text(bundled_api, rows):
    """The command without --json converts only the orders and periods its text shows."""
    full = bundled_api.report(rows=rows)
    whole = report.format_text(full)
    assert report.text(bundled_api.engine, bundled_api._figures(), rows=rows) == whole
    assert (f"of {len(full['orders'])} orders" in whole) == (rows > 0)


@needs_pyarrow
def test_api_imports_pandas_when_a_frame_is_asked_for():
    proc = run_python("""
        import json, sys
        from runner.backtest import Backtest
        from runner.data import bundled_data
        result = Backtest(bundled_data()).run(quantity=100_000)
        seen = ["pandas" in sys.modules]
        text, r = result.to_json(), repr(result)
        seen.append("pandas" in sys.modules)
        trades, stats, equity = result.trades, result.stats, result.equity
        seen.append("pandas" in sys.modules)
        import pandas as pd
        print(json.dumps(seen + [isinstance(trades, pd.DataFrame), isinstance(result.engine.orders, pd.DataFrame),
                                 stats.dtype.name, equity.index.name]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [False, False, True, True, True, "float64", "time"]


def test_chart_path_is_checked_before_matplotlib_is_needed(tmp_path):
    proc = run_python(f"""
        import sys
        sys.modules["matplotlib"] = None  # as if it were not installed
        from runner.backtest import main
        sys.exit(main(["--chart", {str(tmp_path / "c.gif")!r}]))
    """)
    assert proc.returncode == 1 and "unknown chart format '.gif'" in proc.stderr, proc.stderr


# ---------------------------------------------------------------- shorts shown as shorts

@pytest.fixture(scope="module")
def with_shorts(bundled_api):
    """The bundled run's records with every third order a sell (by the enums' values, as an
    engine may give them) and every fifth a market entry."""
    import dataclasses

    from trade.trade import Direction, OrderType

    orders = bundled_api.engine.orders.copy()
    ids = orders["id"].to_numpy()
    orders["direction"] = np.where(ids % 3 == 0, int(Direction.SELL), int(Direction.BUY))
    orders["entry_type"] = [OrderType.Market if i % 5 == 0 else OrderType.Stop for i in ids]
    return dataclasses.replace(bundled_api.engine, orders=orders)


def test_trades_report_and_json_name_side_and_entry_type(with_shorts):
    from runner.backtest import _trades

    trades = _trades(with_shorts.orders)
    assert trades["direction"].tolist() == ["SELL" if i % 3 == 0 else "BUY" for i in trades["id"]]
    assert trades["entry_type"].tolist() == ["Market" if i % 5 == 0 else "Stop" for i in trades["id"]]
    r = strict_load(report.to_json(report.build(with_shorts, rows=15)))
    assert [(o["direction"], o["entry_type"]) for o in r["orders"]] == list(zip(trades["direction"],
                                                                               trades["entry_type"]))
    table = report.format_text(r).split("orders\n", 1)[1].split("\n\n")[0].splitlines()
    assert table[0].split()[:3] == ["id", "side", "type"]
    for line, o in zip(table[2:], r["orders"][-15:]):
        assert line.split()[:3] == [str(o["id"]), o["direction"], o["entry_type"]]


def test_bundled_orders_are_long_stop_entries(bundled_api, bundled_cli):
    assert set(bundled_api.trades["direction"]) == {"BUY"} and set(bundled_api.trades["entry_type"]) == {"Stop"}
    assert {(o["direction"], o["entry_type"]) for o in bundled_cli["orders"]} == {("BUY", "Stop")}


@DRAWING
def test_chart_points_short_entries_down(with_shorts):
    pytest.importorskip("matplotlib")
    import io

    from runner import chart

    fig = chart.draw(with_shorts, io.BytesIO(), fmt="png")
    entries = {c.get_label().split(" (")[0]: c for c in fig.axes[0].collections if "entry" in c.get_label()}
    filled = with_shorts.orders[with_shorts.orders["fill_index"] >= 0]
    short = (filled["id"] % 3 == 0).to_numpy()
    for side, mask in (("long entry", ~short), ("short entry", short)):
        assert entries[side].get_offsets()[:, 1].tolist() == filled["fill_price"][mask].tolist()
    apexes = [next(y for x, y in entries[side].get_paths()[0].vertices if abs(x) < 1e-9)
              for side in ("long entry", "short entry")]
    assert apexes[0] > 0 > apexes[1]  # a triangle pointing up, one pointing down


@DRAWING
def test_html_report_points_short_entries_down(with_shorts):
    pytest.importorskip("bokeh")
    from runner import htmlreport

    panel = htmlreport._price_panel(with_shorts, False)
    data = panel.select_one({"name": "entries"}).data_source.data
    short = [i % 3 == 0 for i in data["id"]]
    assert data["marker"] == ["inverted_triangle" if s else "triangle" for s in short]
    assert data["side"] == ["SELL" if s else "BUY" for s in short]
    assert "@side" in htmlreport.page(with_shorts)  # the side is in each trade's hover


# ---------------------------------------------------------------- keywords, checked and named

def frame_of(n=30, dtype=np.float64):
    days = pd.date_range("2024-01-01", periods=n, freq="D", tz="UTC")
    close = (1.0 + 0.01 * np.sin(np.arange(n))).astype(dtype)
    return pd.DataFrame({"Open": close, "High": close + 0.02, "Low": close - 0.02, "Close": close}, index=days)


@pytest.mark.parametrize(("keywords", "message"), [
    ({"cash": True}, "cash= must be a number, got bool True"),
    ({"cash": 2**64}, "cash= must be a finite number of at least 0 and at most 1e+13, got 18446744073709551616"),
    ({"cash": 1 + 0j}, "cash= must be a number, got complex"),
    ({"cash": "10000"}, "cash= must be a number, got str '10000'"),
    ({"cash": -1}, "cash= must be a finite number of at least 0"),
    ({"commission": np.bool_(True)}, "commission= must be a number, got bool"),
    ({"commission": math.nan}, "commission= must be a finite number of at least 0, got nan"),
    ({"spread": True}, "spread= must be a number, got bool True"),
    ({"spread": np.complex128(1e-4)}, "spread= must be a number, got complex128"),
    ({"risk_free": -1.5}, "risk_free= -1.5 is out of range: the annual risk-free rate must lie above -1 (-100 %) "
                          "and at most 1 (100 %)"),
    ({"risk_free": 5}, "risk_free= 5.0 is out of range"),
    ({"risk_free": True}, "risk_free= must be a number, got bool True"),
    ({"time_unit": 1}, "time_unit= must be a str, got int 1"),
    ({"time_unit": "days"}, "time_unit='days' is not one of"),
    ({"sep": b","}, "sep= must be a str, got bytes"),
    ({"instrument": 5}, "instrument= must be a str, got int 5"),
    ({"start": 5}, "start= must be a time (a str, datetime or pandas.Timestamp), got int 5"),
    ({"session": 5}, "session= must be fx, utc, HH:MM/Area/City or a runner.sessions.Session, got int 5"),
    ({"strategy": 5}, "strategy= must be a module or its name, got int 5"),
])
def test_every_keyword_is_checked_for_type_and_range_naming_it(keywords, message):
    from runner.data import InputError

    with pytest.raises(InputError) as caught:
        Backtest(frame_of(), session="utc", **keywords) if "session" not in keywords else Backtest(frame_of(),
                                                                                                   **keywords)
    assert message in str(caught.value)


def test_the_largest_cash_is_exact_to_the_cent():
    result = Backtest(bundled_data(), cash=1e13).run(quantity=100_000)
    assert result.stats["final_equity"] - 1e13 == pytest.approx(result.stats["net_money"], abs=0.01)


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_complex_price_columns_are_refused(dtype):
    from runner.data import InputError

    with pytest.raises(InputError, match=r"row 0: column 'Open': cannot read '\(1\+0j\)' as a number"):
        Backtest(frame_of(dtype=dtype), session="utc")
    mixed = frame_of().astype({"Close": object})
    mixed.iloc[3, 3] = 1 + 1e-9j
    with pytest.raises(InputError, match=r"row 3: column 'Close': cannot read '\(1\+1e-09j\)' as a number"):
        Backtest(mixed, session="utc")


@pytest.mark.parametrize(("call", "in_python", "argv", "on_the_command_line"), [
    (lambda epoch: Backtest(str(epoch)), "give time_unit='ms'", ["backtest", "{epoch}"], "give --time-unit ms"),
    (lambda epoch: Backtest(str(epoch), time_unit="ms", start="xyz"), "start='xyz' is not a date and time",
     ["backtest", "{epoch}", "--time-unit", "ms", "--start", "xyz"], "--start xyz is not a date and time"),
    (lambda epoch: __import__("runner.sweep").sweep.sweep(str(epoch), {"k": "0.1,0.2"}, fixed={"k": 0.3}),
     "parameter k is both in grid= and in fixed=", ["sweep", "{epoch}", "-g", "k=0.1,0.2", "-p", "k=0.3"],
     "parameter k is both swept (-g) and fixed (-p)"),
], ids=["time unit", "start", "swept and fixed"])
def test_messages_name_keywords_in_python_and_flags_on_the_command_line(tmp_path, call, in_python, argv,
                                                                         on_the_command_line):
    from runner.data import InputError

    epoch = tmp_path / "ms.csv"
    epoch.write_text("timestamp,open,high,low,close\n" + "".join(
        f"{1704067200000 + i * 3600000},1.0,1.1,0.9,1.0\n" for i in range(30)))
    with pytest.raises(InputError) as err:
        call(epoch)
    assert in_python in str(err.value) and "--" not in str(err.value) and "(-" not in str(err.value)
    module, *args = [a.format(epoch=epoch) for a in argv]
    proc = run_python(f"import sys\nfrom runner.{module} import main\nsys.exit(main({args!r}))")
    assert proc.returncode == 1 and on_the_command_line in proc.stderr, proc.stderr
    assert len(proc.stderr.splitlines()) == 1


# The strategy's own words, quoted by a message of the command, stay as they are: its
# exception's text and the repr of a Trade it gave (only the host's words name flags).
@pytest.mark.parametrize(("case", "quoted"), [
    (hostile(on_bar="raise ValueError('cash=10000.0 end=1492596000.0')"),
     f"strategy on_new_bar failed {FIRST_BAR}: ValueError: cash=10000.0 end=1492596000.0"),
    (hostile(init="raise ValueError('session=fx start=1')"), "strategy init failed: ValueError: session=fx start=1"),
    (hostile(top="raise RuntimeError('spread=0.1 sep=;')"), "hostile.py: RuntimeError: spread=0.1 sep=;"),
    (hostile(top="from trade.trade import Trade, Direction, OrderType", init="ctx.instrument = 'EURUSD'",
             on_bar="ctx.broker.submit(Trade('EURUSD', 0.0, 2.0, 0.5, 1000, Direction.BUY, "
                    "entry_type=OrderType.Market))"),
     f"broker.submit {FIRST_BAR} refused: its stop-loss lies above the entry, got Trade(id=1, "
     "instrument='EURUSD', direction=Direction.BUY"),
], ids=["on_new_bar's error", "init's error", "an error at import", "a Trade's repr"])
def test_the_command_quotes_the_strategys_words_as_they_are(tmp_path, case, quoted):
    args = case(tmp_path)
    proc = run_python(f"import sys\nfrom runner.backtest import main\nsys.exit(main({args!r}))")
    assert proc.returncode == 1 and proc.stdout == "", proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and quoted in proc.stderr, proc.stderr


def test_ctrl_c_in_a_strategy_stays_ctrl_c_and_sys_exit_is_its_failure(tmp_path):
    from runner.backtest import RunError

    interrupted = hostile(on_bar="raise KeyboardInterrupt")(tmp_path)
    proc = run_python(f"import sys\nfrom runner.backtest import main\nsys.exit(main({interrupted!r}))")
    assert (proc.returncode, proc.stdout, proc.stderr) == (130, "", "backtest: error: interrupted\n")
    exits = hostile(on_bar="sys.exit(0)")(tmp_path)[1]
    with pytest.raises(RunError, match=f"strategy on_new_bar failed {FIRST_BAR}: SystemExit: 0") as caught:
        Backtest(bundled_data(), strategy=exits).run()
    assert isinstance(caught.value.__cause__, SystemExit)
    # --list-params reads the declarations as the run does: one line.
    numbers = hostile(init="ctx.parameters = 5")(tmp_path)
    proc = run_python(f"import sys\nfrom runner.backtest import main\nsys.exit(main({[*numbers, '--list-params']!r}))")
    assert proc.returncode == 1 and proc.stderr == ("backtest: error: strategy init left ctx.parameters as int 5: it "
                                                    "must be a dict of name -> runner.Parameter\n")
    # So does a sweep, which reads them before any run.
    proc = run_python(f"import sys\nfrom runner.sweep import main\n"
                      f"sys.exit(main(['-g', 'k=0.1,0.2', *{numbers!r}]))")
    assert proc.returncode == 1 and proc.stderr == ("sweep: error: strategy init left ctx.parameters as int 5: it "
                                                    "must be a dict of name -> runner.Parameter\n"), proc.stderr


# ---------------------------------------------------------------- a Result in a notebook

def test_result_shows_its_settings_and_headline_figures(bundled_api):
    text = repr(bundled_api)
    assert text.startswith("<Result strategies.steady_climb on EURUSD (k=0.131, t=0.007, s=0.005, quantity=100000)")
    assert "session fx, cash 10,000.00, commission 3e-05, spread 0.0001, risk-free 0" in text
    assert "net_money=10,294.62" in text and "closed=93" in text and "sharpe=2.136" in text
    assert len(text) < 600  # not a dump of the trades and the curve
    html = bundled_api._repr_html_()
    assert html.count("<tr>") == len(bundled_api.settings()) + 10 + 1
    assert "<th style='text-align:left'>closed</th><td style='text-align:right'>93</td>" in html


def test_stats_are_numeric_so_they_round_and_add(bundled_api):
    stats = bundled_api.stats
    assert stats.dtype == np.float64
    rounded = stats.round(2)
    assert rounded["net_money"] == 10294.62 and rounded["max_drawdown_days"] == 115.29
    assert (stats - stats).abs().max() == 0.0


@DRAWING
def test_plot_returns_the_figure_writes_a_path_or_a_file_object(bundled_api, tmp_path):
    pytest.importorskip("matplotlib")
    import io

    from matplotlib.figure import Figure

    fig = bundled_api.plot()
    assert isinstance(fig, Figure) and len(fig.axes) == 5
    assert list(tmp_path.iterdir()) == []
    buffer = io.BytesIO()
    assert bundled_api.plot(buffer, format="svg") is None
    assert buffer.getvalue().startswith(b"<?xml")
    bundled_api.plot(tmp_path / "chart", format="pdf")
    assert (tmp_path / "chart").read_bytes().startswith(b"%PDF-")
    with pytest.raises(ValueError, match="format='jpg' is not a chart format; give one of png, svg, pdf"):
        bundled_api.plot(io.BytesIO(), format="jpg")


def bitcoin_like(months=150, seed=3):
    """Monthly bars from about 0.1 to tens of thousands: a 300,000-fold range."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.085, 0.25, months)
    close = 0.1 * np.exp(np.cumsum(steps))
    open_ = np.r_[0.1, close[:-1]]
    times = pd.date_range("2011-01-01", periods=months, freq="MS", tz="UTC")
    return pd.DataFrame({"Open": open_, "High": np.maximum(open_, close) * 1.15,
                         "Low": np.minimum(open_, close) * 0.85, "Close": close}, index=times)


@DRAWING
def test_chart_axes_are_logarithmic_when_the_prices_call_for_it(bundled_api):
    pytest.importorskip("matplotlib")
    bt = Backtest(bitcoin_like(), session="utc", spread=0.0)
    # The money axis follows while its curves span more than tenfold and stay above 0:
    # at 1 unit they stay near the cash, at 1000 the equity falls below 0.
    for quantity, scales in ((100, ("log", "log")), (1, ("log", "linear")), (1000, ("log", "linear"))):
        result = bt.run(quantity=quantity, k=0.1, t=0.1, s=0.05)
        assert result.stats["closed"] > 0
        assert tuple(ax.get_yscale() for ax in result.plot().axes[:2]) == scales, quantity
    assert result.plot(log=False).axes[0].get_yscale() == "linear"
    assert bundled_api.plot().axes[0].get_yscale() == "linear"
    assert bundled_api.plot(log=True).axes[0].get_yscale() == "log"


def test_buy_and_hold_is_drawn_at_the_strategys_average_exposure(bundled_api):
    pytest.importorskip("matplotlib")
    from runner import chart

    engine = bundled_api.engine
    exposure = chart.average_exposure(engine)
    # By hand: the position's value over the equity at each bar's close, 0 while flat.
    held = np.zeros(len(engine.bars))
    for o in engine.orders[engine.orders["fill_index"] >= 0].itertuples():
        held[o.fill_index:o.exit_index] = o.quantity
    assert exposure == pytest.approx(np.mean(held * engine.bars.bid_close / engine.equity))
    assert 3 < exposure < 8
    line = bundled_api.plot().axes[1].get_lines()[1]
    assert line.get_label() == f"buy and hold at the strategy's average exposure ({exposure:.3g}x the equity)"
    ask0 = engine.bars.ask_open[0]
    last = 10_000 + exposure * 10_000 / ask0 * (engine.bars.bid_close[-1] - ask0)
    assert line.get_ydata()[-1] == pytest.approx(last)


def test_indicator_panels_say_when_the_run_is_too_short():
    pytest.importorskip("matplotlib")
    fig = Backtest(frame_of(10), session="utc").run().plot()
    texts = [t.get_text() for ax in fig.axes for t in ax.texts]
    assert texts == ["RSI(14): no value yet: it needs 15 periods, the run has 10"]
    assert [t.get_text() for ax in Backtest(frame_of(4), session="utc").run().plot().axes for t in ax.texts] == [
        "RSI(14): no value yet: it needs 15 periods, the run has 4",
        "gradient(5): no value yet: it needs 5 periods, the run has 4"]


@DRAWING
def test_html_report_from_the_command_and_the_api(tmp_path, capsys):
    pytest.importorskip("bokeh")
    out = tmp_path / "r.html"
    assert main([*LOT, "--html", str(out), "--log", "--rows", "0"]) == 0
    assert f"interactive report written to {out}" in capsys.readouterr().out
    text = out.read_text()
    import re

    tags = re.sub(r"<script[^>]*>.*?</script>", "", text, flags=re.S)
    assert text.startswith("<!DOCTYPE html>") and "<script" not in tags and not re.search(r"(src|href)=", tags)
    assert '<table id="statistics">' in text and "<th>sessions_per_year</th><td>259.4</td>" in text
    assert "<th>price axis</th><td>logarithmic</td>" in text
    page = Backtest(bundled_data()).run(quantity=100_000).to_html()
    assert "<th>price axis</th><td>linear</td>" in page and '<table id="settings">' in page


def test_buy_and_hold_is_unleveraged_and_says_so_when_no_position_was_held_at_a_close():
    pytest.importorskip("matplotlib")
    from runner import chart

    # Stops a hundredth below the entry on bars that swing 15 %: every trade fills and
    # stops out within its bar, so no position is open at any close.
    result = Backtest(bitcoin_like(), session="utc", spread=0.0).run(quantity=1, k=0.1, t=0.05, s=0.01)
    engine = result.engine
    closed = engine.orders[engine.orders["fill_index"] >= 0]
    assert len(closed) and (closed["fill_index"] == closed["exit_index"]).all()
    assert chart.average_exposure(engine) == 0
    line = result.plot().axes[1].get_lines()[1]
    assert line.get_label() == "buy and hold, unleveraged (the strategy held no position at any bar's close)"
    ask0 = engine.bars.ask_open[0]
    assert line.get_ydata()[-1] == pytest.approx(10_000 + 10_000 / ask0 * (engine.bars.bid_close[-1] - ask0))


@pytest.mark.parametrize("write", ["to_json", "plot", "to_html"])
def test_an_output_of_the_api_over_the_run_data_is_refused(tmp_path, write):
    from runner.outputs import OutputError

    if write != "to_json":
        pytest.importorskip("matplotlib" if write == "plot" else "bokeh")
    data = tmp_path / "bars.csv"
    shutil.copyfile(bundled_data(), data)
    before = data.read_bytes()
    result = Backtest(str(data)).run(quantity=100_000)
    link = tmp_path / "link.csv"
    os.symlink(data, link)
    for target in (data, link):
        with pytest.raises(OutputError, match="is the input"):
            getattr(result, write)(str(target), **({"format": "png"} if write == "plot" else {}))
    assert data.read_bytes() == before
