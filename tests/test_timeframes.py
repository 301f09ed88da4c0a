"""The periodic call's frequencies (ctx.frequency: 1D, 1h, 4h, 1W, 1M) and
runner.data.resample: the periods placed by the session's clock, the periodic call's
last_bar equal to the resampled bars bit for bit, bad frequencies refused."""

from datetime import date, datetime

import numpy as np
import pytest

from runner import sessions
from runner.data import FREQUENCIES, Bars, InputError, bundled_data, load, resample
from runner.engine import RunError, run

pytestmark = pytest.mark.timeout(300)

FIELDS = ("start", "end", "ask_open", "ask_high", "ask_low", "ask_close", "bid_open", "bid_high", "bid_low",
          "bid_close", "volume")


class Recorder:
    """Trades nothing; keeps every periodic call's last_bar and opening prices."""

    def __init__(self, frequency):
        self.frequency = frequency
        self.calls = []

    def init(self, ctx):
        ctx.instrument = "EURUSD"
        ctx.frequency = self.frequency

    def on_new_bar(self, ctx, bar):
        pass

    def on_new_bar_periodically(self, ctx, last_bar, ask_open, bid_open):
        self.calls.append(tuple(getattr(last_bar, name) for name in FIELDS) + (ask_open, bid_open))


def walk(seed, n, step=60.0):
    """Minute bars with gaps of hours and days, volumes with fractions (a sum in
    another order rounds otherwise)."""
    rng = np.random.default_rng(seed)
    gap = rng.random(n)
    steps = np.where(gap < 0.003, rng.integers(100, 5000, n), np.where(gap < 0.02, rng.integers(2, 90, n), 1))
    start = 1.7e9 + np.concatenate(([0.0], np.cumsum(steps[1:] * step)))
    close = 1.1 + np.cumsum(rng.normal(0, 4e-4, n))
    open_ = np.concatenate(([1.1], close[:-1]))
    high = np.maximum(open_, close) + rng.uniform(0, 1e-3, n)
    low = np.minimum(open_, close) - rng.uniform(0, 1e-3, n)
    columns = {"start": start, "end": start + step, "bid_open": open_, "bid_high": high, "bid_low": low,
               "bid_close": close, "volume": rng.random(n) * 1000}
    for name in ("open", "high", "low", "close"):
        columns[f"ask_{name}"] = columns[f"bid_{name}"] + 2e-4
    return Bars(columns, np.arange(2, n + 2), source="walk", spread=2e-4, bar_seconds=step)


@pytest.fixture(scope="module")
def real():
    return load(bundled_data())


def same_bits(a, b):
    return np.array_equal(np.asarray(a, np.float64).view(np.int64), np.asarray(b, np.float64).view(np.int64))


@pytest.mark.parametrize("frequency", FREQUENCIES)
@pytest.mark.parametrize("session", [sessions.FX, sessions.UTC_DAYS, sessions.parse("09:30/Asia/Kolkata")],
                         ids=["fx", "utc", "kolkata"])
@pytest.mark.parametrize("data", ["real", "walk"])
def test_the_periodic_bar_is_the_resampled_bar(real, frequency, session, data):
    bars = real if data == "real" else walk(7, 40_000)
    recorder = Recorder(frequency)
    result = run(bars, recorder, session=session)
    resampled = resample(bars, frequency, session)
    assert len(resampled) >= 3 and result.periodic_calls == len(resampled) - 1 == len(recorder.calls)
    calls = np.array(recorder.calls, dtype=np.float64)
    for i, name in enumerate(FIELDS):
        assert same_bits(calls[:, i], getattr(resampled, name)[:-1]), name
    assert same_bits(calls[:, -2], resampled.ask_open[1:]) and same_bits(calls[:, -1], resampled.bid_open[1:])
    table = result.periods
    assert len(table) == len(resampled) and same_bits(table.start, resampled.start)
    assert same_bits(table.bid_close, resampled.bid_close) and same_bits(table.ask_high, resampled.ask_high)
    assert (np.diff(resampled.start) > 0).all() and same_bits(resampled.line, bars.line[table["first"]])


def test_1d_is_the_session_itself(real):
    assert sessions.periods(sessions.FX, "1D") is sessions.FX
    result = run(real, Recorder("1D"), session=sessions.FX)
    assert np.array_equal(result.days, sessions.FX.day_of(real.start))
    assert result.periods.date.tolist() == [sessions.FX.label(d) for d in result.periods.day.tolist()]


def at(text):
    return datetime.fromisoformat(text + "+00:00").timestamp()


@pytest.mark.parametrize("session, frequency, bar, opens", [
    # fx: New York's clock from the 17:00 rollover; EDT in July is UTC-4, EST in January UTC-5.
    (sessions.FX, "4h", "2024-07-01 21:30", datetime(2024, 7, 1, 17, 0)),
    (sessions.FX, "4h", "2024-07-02 00:59", datetime(2024, 7, 1, 17, 0)),
    (sessions.FX, "4h", "2024-07-02 01:00", datetime(2024, 7, 1, 21, 0)),
    (sessions.FX, "4h", "2024-01-02 05:59", datetime(2024, 1, 1, 21, 0)),
    (sessions.FX, "1h", "2024-01-02 06:00", datetime(2024, 1, 2, 1, 0)),
    (sessions.UTC_DAYS, "4h", "2024-01-02 07:59", datetime(2024, 1, 2, 4, 0)),
    (sessions.parse("09:30/Asia/Kolkata"), "1h", "2024-01-02 04:29", datetime(2024, 1, 2, 9, 30)),
    (sessions.parse("09:30/Asia/Kolkata"), "1h", "2024-01-02 04:00", datetime(2024, 1, 2, 9, 30)),
    (sessions.parse("09:30/Asia/Kolkata"), "1h", "2024-01-02 03:59", datetime(2024, 1, 2, 8, 30)),
    # Weeks open with Monday's session: with fx at Friday's 17:00 close in New York.
    (sessions.FX, "1W", "2024-06-28 20:59", date(2024, 6, 24)),
    (sessions.FX, "1W", "2024-06-28 21:00", date(2024, 7, 1)),  # Friday's close: the weekend is Monday's
    (sessions.UTC_DAYS, "1W", "2024-07-07 23:59", date(2024, 7, 1)),
    # Months open with their first day's session: Saturday June 1st's is Monday June 3rd's.
    (sessions.FX, "1M", "2024-05-31 20:59", date(2024, 5, 1)),
    (sessions.FX, "1M", "2024-05-31 21:00", date(2024, 6, 1)),
    (sessions.FX, "1M", "2024-06-30 21:00", date(2024, 7, 1)),
    (sessions.UTC_DAYS, "1M", "2024-02-29 23:59", date(2024, 2, 1)),
])
def test_where_periods_open(session, frequency, bar, opens):
    rule = sessions.periods(session, frequency)
    key = rule.day_of(np.array([at(bar)]))[0]
    assert rule.label(key) == opens


def test_the_repeated_hour_joins_its_block():
    # New York sets the clock back at 06:00 UTC on 2024-11-03: 01:00-02:00 is shown twice.
    rule = sessions.periods(sessions.parse("00:00/America/New_York"), "1h")
    starts = np.array([at(t) for t in ("2024-11-03 04:30", "2024-11-03 05:00", "2024-11-03 05:59",
                                       "2024-11-03 06:00", "2024-11-03 06:59", "2024-11-03 07:00")])
    keys = rule.day_of(starts)
    assert keys[1] == keys[2] == keys[3] == keys[4] == keys[0] + 1 and keys[5] == keys[4] + 1
    assert rule.label(keys[1]) == datetime(2024, 11, 3, 1, 0)
    # Spring: 02:00 local is skipped on 2024-03-10 (07:00 UTC); 01:59 EST then 03:00 EDT.
    spring = rule.day_of(np.array([at("2024-03-10 06:59"), at("2024-03-10 07:00")]))
    assert [rule.label(k) for k in spring] == [datetime(2024, 3, 10, 1, 0), datetime(2024, 3, 10, 3, 0)]


def test_resample_by_hand():
    # Four half-hour bars: two hours, power-of-two prices; the volume sums in order.
    start = at("2024-01-01 00:00") + 1800.0 * np.arange(4)
    columns = {"start": start, "end": start + 1800, "bid_open": [1.0, 1.5, 2.0, 1.25],
               "bid_high": [2.0, 1.75, 4.0, 1.5], "bid_low": [0.5, 1.25, 1.0, 0.75],
               "bid_close": [1.5, 1.75, 1.25, 1.0], "volume": [1.0, 2.0**53, 1.0, 0.5]}
    for name in ("open", "high", "low", "close"):
        columns[f"ask_{name}"] = np.asarray(columns[f"bid_{name}"]) + 0.125
    bars = Bars(columns, [2, 3, 4, 5], source="hand", spread=0.125, bar_seconds=1800)
    out = resample(bars, "1h")
    assert out.start.tolist() == [start[0], start[2]] and out.end.tolist() == [start[1] + 1800, start[3] + 1800]
    assert out.bid_open.tolist() == [1.0, 2.0] and out.bid_high.tolist() == [2.0, 4.0]
    assert out.bid_low.tolist() == [0.5, 0.75] and out.bid_close.tolist() == [1.75, 1.0]
    assert out.ask_high.tolist() == [2.125, 4.125] and out.line.tolist() == [2, 4]
    assert out.volume.tolist() == [2.0**53, 1.5]  # 1 + 2**53 rounds to 2**53 in bar order
    assert out.bar_seconds == 3600.0 and len(resample(bars, "1D")) == 1


@pytest.mark.parametrize("frequency", ["2h", "1H", "1d", "", None, "1D ", "x" * 10_000])
def test_bad_frequencies_are_refused(real, frequency):
    with pytest.raises(InputError, match=r"^frequency .* is not one of 1D, 1h, 4h, 1W, 1M \(") as caught:
        resample(real, frequency)
    assert "\n" not in str(caught.value)
    with pytest.raises(RunError, match=r"^the strategy asks for frequency .*; the periodic call runs at "
                                       r"1D, 1h, 4h, 1W, 1M$"):
        run(real, Recorder(frequency), session=sessions.FX)


def test_resample_refuses_what_is_not_bars(real):
    with pytest.raises(TypeError, match="bars must be a runner.data.Bars, got list"):
        resample([1, 2], "1h")
    assert len(resample(real.slice(0, 0), "4h")) == 0
    with pytest.raises(InputError, match="bars are not in time order"):
        resample(Bars({name: getattr(real, name)[[1, 0]] for name in FIELDS}, [3, 2], source="x", spread=0,
                      bar_seconds=3600), "1h")
