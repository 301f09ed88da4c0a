"""What the FIX tests share: the venue (scripts/fix-venue.py) in a child whose lines
are read as they come, and the settings of a client session."""

import os
import queue
import shlex
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from conftest import hang_guard, slowdown

ROOT = Path(__file__).resolve().parent.parent
VENUE = ROOT / "scripts" / "fix-venue.py"
# A venue and a client are two interpreters each running QuickFIX's threads: under
# valgrind or an emulator these few runs are left to the other builds (the sanitizers'
# run them).
plain = pytest.mark.skipif(slowdown() >= 20, reason="sessions over sockets are left out under valgrind and emulation")

CLIENT_SETTINGS = """[DEFAULT]
ConnectionType=initiator
SocketConnectHost=127.0.0.1
SocketConnectPort={port}
FileStorePath={store}
StartTime=00:00:00
EndTime=00:00:00
HeartBtInt=30
ReconnectInterval=1
UseDataDictionary=N
[SESSION]
BeginString=FIX.4.4
SenderCompID=RUNNER
TargetCompID=VENUE
"""

class Venue:
    """scripts/fix-venue.py in a child, its lines read as they come."""

    def __init__(self, bars, folder, *switches, spread="0"):
        prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
        argv = [sys.executable, str(VENUE), str(bars), "--dir", str(folder), *map(str, switches)]
        if spread is not None:
            argv += ["--spread", spread]
        self.proc = subprocess.Popen(prefix + argv,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.said = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait("listening").split()[-1])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait(self, word):
        while True:
            line = self.lines.get(timeout=hang_guard(60))
            if line is None:
                raise AssertionError(f"the venue ended before saying {word!r}")
            self.said.append(line)
            if word in line:
                return line

    def rest(self):
        """Every line said, once the venue has ended."""
        while (line := self.lines.get(timeout=hang_guard(60))) is not None:
            self.said.append(line)
        return self.said

    def tell(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=hang_guard(60))

    def close(self):
        if self.proc.poll() is None:
            self.tell("quit")
            self.proc.wait(timeout=hang_guard(60))



def started_venues():
    """A test's venues (a fixture's body): yields the maker (Venue's arguments); those
    still running at the end are killed."""
    made = []
    yield lambda *a, **kw: made.append(Venue(*a, **kw)) or made[-1]
    for v in made:
        if v.proc.poll() is None:
            v.kill()
