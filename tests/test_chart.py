"""Pictures of large runs: the PNG's price panel and the HTML's candles are drawn from
columns of time that keep every period's high and low in view, the curves from each
slice's extremes, and the HTML of a million bars stays under its size limit."""

import numpy as np
import pandas as pd
import pytest

from conftest import DRAWING, hang_guard
from runner.backtest import Backtest

pytestmark = [pytest.mark.timeout(hang_guard(600)), DRAWING]

DAYS = 6000  # daily periods, more than either picture has columns


def spiky(n=DAYS, seed=5, every=97):
    """Daily bars of a random walk with a single-bar spike up or down every `every` days
    (a few at random days too): each spike is its period's and its column's extreme."""
    rng = np.random.default_rng(seed)
    close = 1.2 * np.exp(np.cumsum(rng.normal(0, 0.004, n)))
    open_ = np.r_[close[0], close[:-1]]
    high = np.maximum(open_, close) * (1 + rng.uniform(0, 0.002, n))
    low = np.minimum(open_, close) * (1 - rng.uniform(0, 0.002, n))
    up = np.r_[np.arange(3, n, every), rng.choice(n, 7, replace=False)]
    down = np.arange(40, n, every)
    high[up] *= 1.5
    low[down] *= 0.6
    frame = pd.DataFrame({"open": open_, "high": high, "low": low, "close": close},
                         index=pd.date_range("1990-01-01", periods=n, freq="D", tz="UTC"))
    return frame, high[up], low[down]


@pytest.fixture(scope="module")
def spiky_run():
    frame, ups, downs = spiky()
    result = Backtest(frame, session="utc", commission=0.00003).run(quantity=1000, k=0.05)
    assert len(result.engine.periods) == DAYS
    return result, ups, downs


def _covers(spans, high, low, periods):
    """Each period lies in one drawn span (start, stop) whose high and low reach its own,
    and each drawn high and low is a period's of its span (nothing invented)."""
    start, stop = spans
    mid = (periods["start"].to_numpy(np.float64) + periods["end"].to_numpy(np.float64)) / 2
    of = np.searchsorted(stop, mid)  # the span each period's middle lies in
    assert (start[of] < mid).all() and (mid <= stop[of]).all()
    p_high, p_low = periods["bid_high"].to_numpy(np.float64), periods["bid_low"].to_numpy(np.float64)
    assert (high[of] >= p_high).all() and (low[of] <= p_low).all()
    best_high = np.full(len(high), -np.inf)
    best_low = np.full(len(low), np.inf)
    np.maximum.at(best_high, of, p_high)
    np.minimum.at(best_low, of, p_low)
    assert (best_high == high).all() and (best_low == low).all()


def test_the_png_price_panel_keeps_every_periods_extreme(spiky_run):
    pytest.importorskip("matplotlib")
    from matplotlib import dates as mdates
    from matplotlib.collections import LineCollection

    from runner import chart

    result, ups, downs = spiky_run
    engine = result.engine
    fig = chart.draw(engine, None)
    price = fig.axes[0]
    bands = next(c for c in price.collections if isinstance(c, LineCollection)
                 and c.get_label() == "period bid high-low")
    segments = np.array([s for s in bands.get_segments()])  # (x, low) to (x, high)
    x, low, high = segments[:, 0, 0], segments[:, 0, 1], segments[:, 1, 1]
    assert 100 < len(x) <= chart.COLUMNS < DAYS
    periods = engine.periods
    # A column is drawn at the end of its last period: it spans from the column before it.
    in_days = mdates.date2num(periods["end"].to_numpy(np.float64).astype("datetime64[s]"))
    assert np.isin(x, in_days).all()
    ends_s = (x - mdates.date2num(np.datetime64(0, "s"))) * 86400.0
    _covers((np.r_[-np.inf, ends_s[:-1]], ends_s), high, low, periods)
    assert set(ups) <= set(high) and set(downs) <= set(low)

    close = next(line for line in price.get_lines() if line.get_label() == "period bid close")
    drawn = close.get_ydata()
    closes = periods["bid_close"].to_numpy(np.float64)
    assert len(drawn) <= 2 * 4000 + 2 or len(drawn) == DAYS
    assert drawn.max() == closes.max() and drawn.min() == closes.min()


def test_the_html_candles_keep_every_periods_extreme(spiky_run):
    pytest.importorskip("bokeh")
    from runner import htmlreport

    result, ups, downs = spiky_run
    engine = result.engine
    panel = htmlreport._price_panel(engine, False)
    data = panel.select_one({"name": "candles"}).data_source.data
    at, half = np.asarray(data["at"]) / 1000.0, np.asarray(data["width"]) / 0.7 / 2000.0
    assert 100 < len(at) <= htmlreport.COLUMNS < DAYS
    high, low = np.asarray(data["high"]), np.asarray(data["low"])
    _covers((at - half, at + half), high, low, engine.periods)
    assert set(ups) <= set(high) and set(downs) <= set(low)
    top, bottom = np.asarray(data["top"]), np.asarray(data["bottom"])
    assert (low <= bottom).all() and (bottom <= top).all() and (top <= high).all()
    assert all(" to " in d for d in data["date"])  # every column holds several days

    # The trades: at most TRADES of them, the best and the worst among them.
    every = engine.orders[engine.orders["fill_index"] >= 0]
    entries = panel.select_one({"name": "entries"})
    shown = entries.data_source.data
    assert len(every) > htmlreport.TRADES >= len(shown["id"]) > htmlreport.TRADES // 2
    money = every.set_index("id")["net_money"]
    assert {money.idxmax(), money.idxmin()} <= set(shown["id"])
    legend = [item.label["value"] for item in panel.legend[0].items]
    assert f"entry ({len(shown['id'])} of {len(every)}: each slice's best and worst; long up, short down)" in legend

    for name in ("rsi", "gradient"):
        values = engine.periods[name].to_numpy(np.float64)
        line = htmlreport._indicator_panel(engine, panel.x_range, name, name, name, 5, 0.0)
        drawn = np.asarray(line.select_one({"name": f"{name}-line"}).data_source.data["y"])
        assert len(drawn) <= 2 * htmlreport.COLUMNS + 2
        assert np.nanmax(drawn) == np.nanmax(values) and np.nanmin(drawn) == np.nanmin(values)


def test_a_small_run_draws_every_period_and_trade(tmp_path):
    pytest.importorskip("bokeh")
    from runner import htmlreport

    frame, _, _ = spiky(300)
    engine = Backtest(frame, session="utc").run(quantity=1000, k=0.05).engine
    data = htmlreport._price_panel(engine, False).select_one({"name": "candles"}).data_source.data
    assert list(data["high"]) == engine.periods["bid_high"].tolist()
    assert data["date"] == [str(d) for d in engine.periods["date"]]
    entries = htmlreport._price_panel(engine, False).select_one({"name": "entries"}).data_source.data
    assert len(entries["id"]) == int((engine.orders["fill_index"] >= 0).sum())


def hourly(n, seed=12):
    """`n` hourly bars on weekdays: a million of them are 41,667 periods and as many orders."""
    rng = np.random.default_rng(seed)
    stamps = pd.date_range("1990-01-01", periods=int(n * 1.45) + 10, freq="h")
    stamps = stamps[stamps.day_of_week < 5][:n]
    close = np.round(1.1 * np.exp(np.cumsum(rng.normal(0, 0.0008, n))), 5)
    open_ = np.r_[1.1, close[:-1]]
    return pd.DataFrame({"open": open_, "high": np.round(np.maximum(open_, close) + rng.uniform(0, 0.001, n), 5),
                         "low": np.round(np.minimum(open_, close) - rng.uniform(0, 0.001, n), 5),
                         "close": close}, index=stamps)


def test_the_html_of_a_million_bars_stays_under_2_mb(tmp_path):
    pytest.importorskip("bokeh")
    result = Backtest(hourly(1_000_000), commission=0.00003, session="fx").run(quantity=1000)
    assert len(result.engine.periods) > 40_000 and len(result.engine.orders) > 40_000
    page = result.to_html().encode()
    assert len(page) < 2_000_000, len(page)
