"""Trading sessions: the period of each bar under fx, utc and custom rules."""

import pickle
from datetime import UTC, date, datetime

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

from reference_backtest import session_date  # noqa: E402
from runner import sessions  # noqa: E402
from runner.data import InputError, load  # noqa: E402


def epoch(text):
    return datetime.fromisoformat(text).replace(tzinfo=UTC).timestamp()


# (rule, bar start in UTC, session date)
TABLE = [
    # New York winter (UTC-5): the day rolls over at 22:00 UTC.
    ("fx", "2024-01-08 21:59", "2024-01-08"),
    ("fx", "2024-01-08 22:00", "2024-01-09"),
    # Sunday 17:00 New York opens Monday; an earlier Sunday bar is Monday's too.
    ("fx", "2024-01-07 22:00", "2024-01-08"),
    ("fx", "2024-01-07 21:00", "2024-01-08"),
    # After Friday's close: Monday's session, not a Saturday of its own.
    ("fx", "2024-01-05 22:00", "2024-01-08"),
    # Spring forward (2024-03-10): Friday still on winter time, Sunday on summer time.
    ("fx", "2024-03-08 21:59", "2024-03-08"),
    ("fx", "2024-03-10 21:00", "2024-03-11"),
    ("fx", "2024-03-11 20:59", "2024-03-11"),
    ("fx", "2024-03-11 21:00", "2024-03-12"),
    # Summer (UTC-4): 21:00 UTC.
    ("fx", "2024-07-08 20:59", "2024-07-08"),
    ("fx", "2024-07-08 21:00", "2024-07-09"),
    # Fall back (2024-11-03): Friday on summer time, the next week on winter time.
    ("fx", "2024-11-01 20:59", "2024-11-01"),
    ("fx", "2024-11-01 21:00", "2024-11-04"),
    ("fx", "2024-11-03 21:00", "2024-11-04"),
    ("fx", "2024-11-04 21:59", "2024-11-04"),
    ("fx", "2024-11-04 22:00", "2024-11-05"),
    # Around a holiday gap (no bars on the 25th): the days on either side.
    ("fx", "2024-12-24 21:00", "2024-12-24"),
    ("fx", "2024-12-26 22:00", "2024-12-27"),
    ("utc", "2024-01-07 23:59", "2024-01-07"),
    ("utc", "2024-01-08 00:00", "2024-01-08"),
    ("utc", "2024-01-06 12:00", "2024-01-06"),  # no weekend rule under utc
    ("09:00/Asia/Tokyo", "2024-01-08 23:59", "2024-01-08"),
    ("09:00/Asia/Tokyo", "2024-01-09 00:00", "2024-01-09"),
    ("17:00/America/New_York", "2024-01-07 21:00", "2024-01-07"),  # fx without its weekend rule
    ("00:00/Europe/London", "2024-07-08 22:59", "2024-07-08"),
    ("00:00/Europe/London", "2024-07-08 23:00", "2024-07-09"),
]


@pytest.mark.parametrize("rule, start, expected", TABLE)
def test_session_table(rule, start, expected):
    session = sessions.parse(rule)
    day = session.day_of(np.array([epoch(start)]))
    assert day.dtype == np.int64
    assert session.label(day[0]) == date.fromisoformat(expected)
    assert session_date(session, epoch(start)) == date.fromisoformat(expected)  # the reference agrees


# Lord Howe Island shifts its clock by 30 minutes at 15:30 UTC: within an hour.
@pytest.mark.parametrize("rule", ["fx", "utc", "09:00/Asia/Tokyo", "15:30/Europe/Berlin", "00:00/Australia/Lord_Howe"])
def test_day_of_matches_the_reference_over_two_years_of_hours(rule):
    session = sessions.parse(rule)
    start = np.arange(epoch("2023-01-01 00:00"), epoch("2025-01-01 00:00"), 1800.0)
    day = session.day_of(start)
    assert (np.diff(day) >= 0).all()
    every = [session_date(session, float(t)) for t in start]  # a bar on each rollover instant among them
    assert [session.label(d) for d in day] == every
    shuffled = np.random.default_rng(1).permutation(len(start))  # bars out of order take the other path
    assert np.array_equal(session.day_of(start[shuffled]), day[shuffled])


def test_rules_describe_and_pickle():
    fx = sessions.parse(" FX ")
    assert fx.rule == "fx" and "17:00 America/New_York" in fx.describe() and "Monday" in fx.describe()
    assert sessions.parse("utc").describe() == "utc: a period is a UTC calendar day"
    custom = sessions.parse("9:05/Asia/Tokyo")
    assert custom.rule == "09:05/Asia/Tokyo" and "09:05 Asia/Tokyo" in custom.describe()
    assert pickle.loads(pickle.dumps(custom)) == custom


@pytest.mark.parametrize("text, message", [
    ("weekly", "session 'weekly' is not fx, utc or HH:MM/ZONE"),
    ("24:00/UTC", "is not fx, utc or HH:MM/ZONE"),
    ("17:60/UTC", "is not fx, utc or HH:MM/ZONE"),
    ("17:00/Nowhere/Town", "session zone 'Nowhere/Town' is not a time zone"),
])
def test_bad_rules(text, message):
    with pytest.raises(InputError, match=message):
        sessions.parse(text)


@pytest.mark.parametrize("name, rule", [("EURUSD_M1.csv", "fx"), ("gbpjpy-2024.csv", "fx"), ("bars.csv", "utc"),
                                        ("SPX500.csv", "utc")])
def test_default_session(tmp_path, name, rule):
    path = tmp_path / name
    path.write_text("time,open,high,low,close\n1704067200,1,1,1,1\n")
    assert sessions.default_for(load(path)).rule == rule


# A rollover inside the hour the clock changes: one instant, the first time the clock
# shows it when it goes back, the old clock's when it jumps past it.
# (rule, bar start in UTC, session date)
CHANGED_HOUR = [
    # New York falls back on 2024-11-03: 01:00-01:59 twice, EDT (UTC-4) then EST (UTC-5).
    ("01:30/America/New_York", "2024-11-03 05:29", "2024-11-02"),  # 01:29 EDT
    ("01:30/America/New_York", "2024-11-03 05:30", "2024-11-03"),  # 01:30 EDT: the rollover
    ("01:30/America/New_York", "2024-11-03 06:00", "2024-11-03"),  # 01:00 EST, the second pass
    ("01:30/America/New_York", "2024-11-03 06:30", "2024-11-03"),  # 01:30 EST: no second rollover
    ("01:30/America/New_York", "2024-11-04 06:30", "2024-11-04"),
    # New York springs forward on 2024-03-10: 02:00 EST is 03:00 EDT.
    ("02:30/America/New_York", "2024-03-10 07:29", "2024-03-09"),  # 03:29 EDT
    ("02:30/America/New_York", "2024-03-10 07:30", "2024-03-10"),  # 03:30 EDT, 02:30 by the old clock
    ("02:30/America/New_York", "2024-03-11 06:30", "2024-03-11"),
    # London falls back on 2024-10-27 (01:00-01:59 twice, BST then GMT), springs forward on 2024-03-31.
    ("01:30/Europe/London", "2024-10-27 00:29", "2024-10-26"),
    ("01:30/Europe/London", "2024-10-27 00:30", "2024-10-27"),      # 01:30 BST
    ("01:30/Europe/London", "2024-10-27 01:30", "2024-10-27"),      # 01:30 GMT
    ("01:30/Europe/London", "2024-03-31 01:29", "2024-03-30"),      # 02:29 BST
    ("01:30/Europe/London", "2024-03-31 01:30", "2024-03-31"),      # 02:30 BST, 01:30 by the old clock
]


@pytest.mark.parametrize("rule, start, expected", CHANGED_HOUR)
def test_rollover_inside_the_changed_hour(rule, start, expected):
    session = sessions.parse(rule)
    assert session.label(session.day_of(np.array([epoch(start)]))[0]) == date.fromisoformat(expected)


@pytest.mark.parametrize("rule, around", [("01:30/America/New_York", "2024-11-03"),
                                          ("01:30/America/New_York", "2024-03-10"),
                                          ("01:30/Europe/London", "2024-10-27"),
                                          ("01:30/Europe/London", "2024-03-31"),
                                          ("02:30/America/New_York", "2024-03-10")])
def test_minute_bars_over_a_change_run(tmp_path, rule, around):
    """A day a session, in order, and the run takes them."""
    from runner.backtest import Backtest

    start = epoch(f"{around} 00:00") - 86400
    times = np.arange(start, start + 3 * 86400, 60.0)
    session = sessions.parse(rule)
    day = session.day_of(times)
    assert (np.diff(day) >= 0).all() and np.unique(day).size == 4  # four sessions, each once
    frame = pd.DataFrame({"open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0},
                         index=pd.to_datetime(times, unit="s", utc=True))
    result = Backtest(frame, session=rule).run()
    assert len(result.equity) == len(times)


@pytest.mark.parametrize("text, error, message", [
    ("09:00/America", InputError, "session zone 'America' is not a time zone"),
    ("09:00/" + "x" * 5000, InputError, "session zone '" + "x" * 60 + "...' is not a time zone"),
    ("09:00/../../etc/passwd", InputError, "is not a time zone"),
    (5, TypeError, "session must be fx, utc, HH:MM/ZONE or a Session, not int"),
    (None, TypeError, "not NoneType"),
])
def test_hostile_rules_are_one_line(text, error, message):
    with pytest.raises(error) as info:
        sessions.parse(text)
    assert message in str(info.value) and "\n" not in str(info.value) and len(str(info.value)) < 200


@pytest.mark.parametrize("instrument, rule", [("EURUSD", "fx"), ("EUR/USD", "fx"), ("SPX500", "utc"), (None, "utc")])
def test_default_session_of_a_named_instrument(tmp_path, instrument, rule):
    path = tmp_path / "bars.csv"
    path.write_text("time,open,high,low,close\n1704067200,1,1,1,1\n")
    assert sessions.default_for(load(path), instrument).rule == rule
