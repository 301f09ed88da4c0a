"""Trading sessions: the period of each bar under fx, utc and custom rules."""

import pickle
from datetime import UTC, date, datetime

import numpy as np
import pytest

pytest.importorskip("pandas")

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
    every = [session_date(session, float(t)) for t in start[::7]]
    assert [session.label(d) for d in day[::7]] == every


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
