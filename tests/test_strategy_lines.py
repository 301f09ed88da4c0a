"""The strategy's own lines (PLOT): read from the strategy when the run ends, drawn on
the price panel or panels of their own in the chart and the HTML report; the host's
RSI and gradient panels optional."""

import json
import math
import types

import numpy as np
import pytest

pytest.importorskip("pandas")

from indicator.indicators.averages import SMA  # noqa: E402
from runner import sessions  # noqa: E402
from runner.data import bundled_data, load  # noqa: E402
from runner.engine import RunError, run  # noqa: E402

from conftest import DRAWING

pytestmark = pytest.mark.timeout(300)


class Lines:
    PLOT = {"fast": "price", "ranges": "range", "closes": "range"}

    def init(self, ctx):
        ctx.instrument = "EURUSD"
        self.fast = SMA(10)
        self.ranges = []
        self.closes = []

    def on_new_bar(self, ctx, bar):
        self.fast.to_next(bar.bid_close)

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        self.ranges.append(last_bar.bid_high - last_bar.bid_low)
        self.closes.append(None if len(self.closes) < 3 else last_bar.bid_close - 1.0)


@pytest.fixture(scope="module")
def bars():
    return load(bundled_data()).slice(0, 600)


@pytest.fixture(scope="module")
def result(bars):
    return run(bars, Lines, session=sessions.FX)


def test_lines_are_read_at_the_end(result, bars):
    lines = result.lines
    assert list(lines) == ["fast", "ranges", "closes"]
    fast = lines["fast"]
    assert fast["panel"] == "price" and np.array_equal(fast["time"], bars.end)
    assert np.array_equal(fast["value"], SMA.bulk(bars.bid_close, 10), equal_nan=True)
    periods = result.periods
    ranges = lines["ranges"]
    assert ranges["panel"] == "range" and np.array_equal(ranges["time"], periods.end.to_numpy()[:-1])
    assert np.array_equal(ranges["value"], (periods.bid_high - periods.bid_low).to_numpy()[:-1])
    assert np.isnan(lines["closes"]["value"][:3]).all() and np.isfinite(lines["closes"]["value"][3:]).all()


def test_no_plot_no_lines(bars):
    import strategies.steady_climb as steady_climb

    assert run(bars, steady_climb, session=sessions.FX).lines == {}


def with_plot(plot, **held):
    def init(ctx):
        ctx.instrument = "EURUSD"

    return types.SimpleNamespace(init=init, on_new_bar=lambda ctx, bar: None,
                                 on_new_bar_periodically=lambda *a: None, PLOT=plot, **held)


@pytest.mark.parametrize("plot, held, message", [
    (["fast"], {}, r"^strategy PLOT is list \['fast'\]: it maps attribute names to panels"),
    ({"fast": 1}, {"fast": []}, r"^strategy PLOT maps str 'fast' to int 1: it maps attribute names"),
    ({"fast": "price"}, {}, r"^strategy PLOT line 'fast' is None: an indicator with a line, or a sequence"),
    ({"fast": "price"}, {"fast": ["a"]}, r"^strategy PLOT line 'fast' is list \['a'\]"),
    ({"fast": "price"}, {"fast": [1.0, 2.0]}, r"^strategy PLOT line 'fast' has 2 values: a line has one a bar "
                                              r"\(600\) or one a periodic call \(\d+\)$"),
])
def test_bad_lines_stop_the_run_in_one_line(bars, plot, held, message):
    with pytest.raises(RunError, match=message):
        run(bars, with_plot(plot, **held), session=sessions.FX)


@DRAWING
@pytest.mark.parametrize("indicators", [True, False])
def test_the_chart_draws_them(result, indicators):
    pytest.importorskip("matplotlib")
    from runner import chart

    fig = chart.draw(result, indicators=indicators)
    labels = [ax.get_ylabel() for ax in fig.axes]
    host = ["RSI(14)", "gradient(5)"] if indicators else []
    assert labels == ["price (bid)", "money", "drawdown %", *host, "range"]
    price, own = fig.axes[0], fig.axes[-1]
    assert "fast" in [line.get_label() for line in price.get_lines()]
    assert [line.get_label() for line in own.get_lines()] == ["ranges", "closes"]


@DRAWING
def test_the_chart_without_lines_is_as_it_was(bars):
    pytest.importorskip("matplotlib")
    import strategies.steady_climb as steady_climb
    from runner import chart

    fig = chart.draw(run(bars, steady_climb, session=sessions.FX))
    assert [ax.get_ylabel() for ax in fig.axes] == ["price (bid)", "money", "drawdown %", "RSI(14)", "gradient(5)"]
    assert tuple(fig.get_size_inches()) == (13, 12)


@DRAWING
@pytest.mark.parametrize("indicators", [True, False])
def test_the_html_report_draws_them(result, indicators):
    pytest.importorskip("bokeh")
    from runner import htmlreport

    page = htmlreport.page(result, indicators=indicators)
    for name in ("line-fast", "line-ranges", "line-closes", "own-0"):
        assert f'"{name}"' in page
    assert ('"rsi-line"' in page) == indicators and ('"gradient-line"' in page) == indicators


@pytest.mark.parametrize("encoder", ["orjson", "stdlib"])
def test_the_json_holds_them(result, bars, encoder, monkeypatch):
    from runner import report

    if encoder == "orjson":
        pytest.importorskip("orjson")
    else:
        monkeypatch.setattr(report, "orjson", None)
    text = report.to_json(report.build(result))
    assert report.to_json_bytes(report.build(result, arrays=True)) == text.encode()
    doc = json.loads(text)
    assert list(doc) == ["run", "summary", "orders", "days", "rows", "equity", "lines"]
    assert list(doc["lines"]) == ["fast", "ranges", "closes"]
    for name, line in result.lines.items():
        got = doc["lines"][name]
        assert list(got) == ["panel", "time", "value"] and got["panel"] == line["panel"]
        assert got["time"] == line["time"].tolist()
        values = np.array([math.nan if v is None else v for v in got["value"]])
        assert np.array_equal(values, line["value"], equal_nan=True)
    # Each array on a line of its own, as the equity curve's.
    part = text.split('\n  "lines": ')[1]
    assert [t.split(":")[0] for t in part.splitlines() if t.startswith('      "')] == [
        '      "panel"', '      "time"', '      "value"'] * 3
    # Values orjson would write otherwise (below 1e-4), fractional times, nulls: the
    # bytes of json.dumps all the same.
    tiny = report.build(result)
    tiny["lines"] = {"tiny": {"panel": "price", "time": [0.5, 1], "value": [1e-05, None]}}
    assert report.to_json(tiny).endswith(
        '  "lines": {\n    "tiny": {\n      "panel": "price",\n      "time": [0.5,1],\n      "value": [1e-05,null]\n'
        '    }\n  }\n}\n')


def test_no_plot_no_lines_in_the_json(bars):
    import strategies.steady_climb as steady_climb
    from runner import report

    assert "lines" not in json.loads(report.to_json(report.build(run(bars, steady_climb, session=sessions.FX))))
