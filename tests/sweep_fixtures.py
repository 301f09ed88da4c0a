"""Data and checks shared by the sweep tests."""

import math

import numpy as np
import pandas as pd

from runner.backtest import Backtest
from runner.stats import KEYS

DAY = 86400


def hand_made_days(days=38, falling=range(25, 30)):
    """Hourly bid bars on UTC days: prices swinging through each day, except on the
    `falling` days, where every bar opens at its high and the price only falls, so that
    no buy-stop above a period's open can fill."""
    hours = np.arange(days * 24 + 1)
    swing = 0.006 * np.sin(2 * np.pi * hours / 17.0) + 0.002 * np.sin(2 * np.pi * hours / 5.0)
    step = np.diff(swing)
    fall = np.isin(hours[:-1] // 24, list(falling))
    step[fall] = -0.0002
    mid = 1.1 + np.r_[0.0, np.cumsum(step)]
    opens, closes = mid[:-1], mid[1:]
    highs = np.where(fall, opens, np.maximum(opens, closes) + 0.0003)
    lows = np.where(fall, closes, np.minimum(opens, closes) - 0.0003)
    index = pd.to_datetime(hours[:-1] * 3600, unit="s", utc=True)
    return pd.DataFrame({"Open": opens, "High": highs, "Low": lows, "Close": closes}, index=index)


def same(a, b):
    """Equal to the last bit, NaN (NaT) equal to itself."""
    if pd.isna(a) or pd.isna(b):
        return pd.isna(a) and pd.isna(b)
    if isinstance(b, float):
        return float(a) == b and math.copysign(1.0, float(a)) == math.copysign(1.0, b)
    return a == b


def plain(bars, params, strategy="strategies.steady_climb", **options):
    return Backtest(bars, strategy=strategy, **options).run(**params).stats


def assert_row_is_plain_run(row, bars, names, strategy="strategies.steady_climb", **options):
    params = {name: row[name] for name in names}
    expected = plain(bars, params, strategy, **options)
    differing = [key for key in KEYS if not same(row[key], expected[key])]
    assert not differing, {key: (row[key], expected[key]) for key in differing}


# A strategy that declares no instrument: steady_climb's rules on whatever each run's
# instrument is (its init leaves ctx.instrument as the run gives it); a run given none
# places no order.
NO_INSTRUMENT_STRATEGY = """
import strategies.steady_climb as base

on_new_bar = base.on_new_bar


def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    if not ctx.instrument:
        return None
    return base.on_new_bar_periodically(ctx, last_bar, ask_open, bid_open)


def init(ctx):
    given = ctx.instrument
    base.init(ctx)
    ctx.instrument = given
"""


def instrument_files(folder):
    """Three instruments' hourly days in `folder`: EURUSD and GBPUSD (named so by their
    file names) and spy (named by its file's name alone), each with its own prices.
    -> {instrument: path}."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, scale, falling in (("EURUSD", 1.0, range(25, 30)), ("GBPUSD", 1.17, range(8, 12)),
                                 ("spy", 3.1, range(15, 17))):
        frame = hand_made_days(falling=falling) * scale
        path = folder / (f"{name}_H1.csv" if name.isupper() else f"{name}.csv")
        frame.to_csv(path, index_label="time")
        paths[name] = path
    return paths


def two_workers(timeout):
    """A dask LocalCluster of two worker processes, one thread each, on 127.0.0.1, for a
    module fixture: yields it, closes it at the end (within `timeout` seconds)."""
    import logging

    import distributed

    local = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
    try:
        yield local
    finally:
        local.close(timeout=timeout)

