"""The FIX sessions (runner._fix, on QuickFIX) and the test venue (scripts/fix-venue.py):
the entry fill table through a real session, rejects and partial fills, and the session
layer's recovery (a dropped connection, a venue killed and restarted on its store) with
no order received twice."""

import json

import pytest
from conftest import run_python
from fixtools import CLIENT_SETTINGS, plain, started_venues

fix = pytest.importorskip("runner._fix", reason="runner._fix is not built: QuickFIX (Debian's libquickfix-dev) "
                                                "was not found when the host was built")

# Bars in powers of two (exact prices, no spread: ask and bid the same), hourly.
BARS = ["time,open,high,low,close,volume",
        "2024-01-01 00:00:00,1,1.5,0.75,1.25,1",
        "2024-01-01 01:00:00,1.25,1.5,1,1.125,1",
        "2024-01-01 02:00:00,0.5,0.625,0.25,0.5,1",
        "2024-01-01 03:00:00,2,2.5,1.75,2.25,1"]


@pytest.fixture
def venues():
    yield from started_venues()


@pytest.fixture
def bars(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text("\n".join(BARS) + "\n")
    return path


# The client: sends the orders given, then collects application messages until it
# has `want` of them, and prints them (with the session's state) as JSON.
CLIENT = """
import json, sys
from runner import _fix
port, store, orders, want = json.loads(sys.argv[1]) if len(sys.argv) > 1 else json.loads({args!r})
s = _fix.Session({settings!r}.format(port=port, store=store))
s.start()
got, logons = [], 0
while logons == 0:
    logons += sum(kind == "logon" for kind, _, _ in s.take(None))
for fields in orders:
    s.send([tuple(f) for f in fields])
while len(got) < want:
    for kind, session, fields in s.take(None):
        if kind == "app":
            got.append(dict(fields))
print(json.dumps({{"got": [{{str(k): v for k, v in m.items()}} for m in got], "states": s.states()}}))
s.close()
"""


def client(port, store, orders, want):
    code = CLIENT.format(args=json.dumps([port, str(store), orders, want]), settings=CLIENT_SETTINGS)
    proc = run_python(code, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def order(clordid, side, kind, level=None, since="20240101-00:00:00", qty=4):
    fields = [[35, "D"], [11, clordid], [55, "EURUSD"], [54, side], [38, qty], [40, kind], [60, since],
              [21, "1"]]
    if kind == "2":
        fields.append([44, level])
    elif kind == "3":
        fields.append([99, level])
    return fields


def reports(got):
    return [(m["11"], m["150"], m["39"], m.get("32"), m.get("31"), m.get("60")) for m in got if m["35"] == "8"]


def test_bad_settings_and_arguments_are_refused(tmp_path):
    with pytest.raises(fix.FixError, match="the FIX settings: "):
        fix.Session("[SESSION]\nBeginString=FIX.4.4\n")
    with pytest.raises(TypeError, match="settings must be a str"):
        fix.Session(b"x")
    s = fix.Session(CLIENT_SETTINGS.format(port=1, store=tmp_path / "store"))
    with pytest.raises(fix.FixError, match="a message starts with its MsgType"):
        s.send([(11, "X")])
    with pytest.raises(TypeError, match=r"fields\[0\] is not a \(tag, value\) pair"):
        s.send(["35=D"])
    with pytest.raises(ValueError, match="separator"):
        s.send([(35, "D"), (58, "a\x01b")])
    with pytest.raises(fix.FixError, match="no session FIX.4.4:X->Y"):
        s.send([(35, "D")], session="FIX.4.4:X->Y")
    assert s.port == 0 and s.states()[0]["logged_on"] is False
    s.close()
    with pytest.raises(fix.FixError, match="the session is closed"):
        s.take()


@plain
def test_the_venue_fills_by_the_entry_table(tmp_path, bars, venues):
    venue = venues(bars, tmp_path / "venue", "--at-once", "--reject", "6", "--partial", "7")
    orders = [order("M1", "1", "1"),                                   # market buy: bar 0's open
              order("L1", "1", "2", 0.875),                            # buy limit reached inside bar 0
              order("L2", "1", "2", 0.75, since="20240101-01:00:00"),  # bar 2 opens below: its open
              order("S1", "2", "3", 0.875, since="20240101-01:00:00"),  # sell stop, bar 2 gaps through
              order("L3", "2", "2", 4),                                # sell limit never reached: New
              order("R1", "1", "1"),                                   # the sixth: rejected
              order("P1", "2", "1", since="20240101-03:00:00")]        # the seventh, partly twice
    got = client(venue.port, tmp_path / "client", orders, want=13)
    assert reports(got["got"]) == [
        ("M1", "0", "0", None, None, "20240101-00:00:00.000"), ("M1", "F", "2", "4", "1.0", "20240101-00:00:00.000"),
        ("L1", "0", "0", None, None, "20240101-00:00:00.000"), ("L1", "F", "2", "4", "0.875", "20240101-00:00:00.000"),
        ("L2", "0", "0", None, None, "20240101-01:00:00.000"), ("L2", "F", "2", "4", "0.5", "20240101-02:00:00.000"),
        ("S1", "0", "0", None, None, "20240101-01:00:00.000"), ("S1", "F", "2", "4", "0.5", "20240101-02:00:00.000"),
        ("L3", "0", "0", None, None, "20240101-00:00:00.000"),
        ("R1", "8", "8", None, None, "20240101-00:00:00.000"),
        ("P1", "0", "0", None, None, "20240101-03:00:00.000"), ("P1", "F", "1", "2", "2.0", "20240101-03:00:00.000"),
        ("P1", "F", "2", "2", "2.0", "20240101-03:00:00.000")]
    state = got["states"][0]
    assert state["session"] == "FIX.4.4:RUNNER->VENUE" and state["logged_on"] and state["last_received"] == "8"
    assert state["next_sender_seq"] >= 1 + 1 + len(orders)  # the logon, one message an order (and heartbeats)
    venue.close()


def received(folder):
    return [line.split() for line in (folder / "received.log").read_text().splitlines()]


@plain
def test_a_dropped_connection_and_a_killed_venue_lose_nothing_and_repeat_nothing(tmp_path, bars, venues):
    where = tmp_path / "venue"
    venue = venues(bars, where, "--at-once", "--drop-after", "1")
    # The venue drops the connection as the order comes, before its reports: they wait
    # in its store, and QuickFIX resends them when the client logs on again.
    got = client(venue.port, tmp_path / "client", [order("M1", "1", "1")], want=2)["got"]
    assert reports(got) == [("M1", "0", "0", None, None, "20240101-00:00:00.000"),
                            ("M1", "F", "2", "4", "1.0", "20240101-00:00:00.000")]
    assert [m.get("43") for m in got] == ["Y", "Y"]  # resent, marked as possibly sent before
    venue.kill()
    venue = venues(bars, where, "--port", venue.port)  # its store and its book kept
    got = client(venue.port, tmp_path / "client", [[[35, "H"], [11, "M1"], [54, "1"], [55, "EURUSD"]],
                                                   [[35, "H"], [11, "GONE"], [54, "1"], [55, "EURUSD"]]], want=2)
    assert [(m["11"], m["150"], m["39"], m["14"]) for m in got["got"]] == [("M1", "I", "2", "4"),
                                                                          ("GONE", "I", "8", "0")]
    venue.close()
    assert received(where) == [["D", "M1", "possdup=N", "new=Y"], ["H", "M1"], ["H", "GONE"]]
