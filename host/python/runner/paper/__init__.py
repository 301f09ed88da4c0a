"""Paper trading: a strategy run forward on bars as they arrive, through the backtest's
engine and broker, with every order, fill and exit journaled in SQLite.

From the shell::

    python -m runner.paper FEED --db DB [--follow] [options]     run on a feed
    python -m runner.paper status DB [--json]                     where the run stands
    python -m runner.paper export DB --json OUT [--csv OUT] [--parquet OUT]
    python -m runner.paper FEED --db DB --venue CONFIG [risk limits]  live, through FIX
    python -m runner.paper kill DB                                the kill switch of a live run

FEED is a CSV file (``--follow`` keeps reading as another process appends to it, a
partial last line waited for), ``-`` for standard input, or ``tcp://HOST:PORT`` for
a stream of lines read from a server (``--follow`` connects again when it closes).
One line is one bar in the backtest's CSV format, the first line of a feed its header.

A bar is applied and journaled in one SQLite transaction (WAL mode): the bar and its
equity, the orders, fills and exits it caused, and the engine's pickled state after
it. A crash at any instant leaves the bar applied or not at all. The engine keeps
neither the bars nor the equity curve (the journal does), so its state stays as large
as what the strategy and the broker hold. With group commit (``--commit-every N``) a
transaction holds up to N bars; with ``--snapshot-every N`` the state goes with every
Nth bar only, and a restart feeds the bars journaled after it again, checking that
they give the journaled events and equity. On start the runner restores the last
state and skips the bars it has already applied (by their start time), so replaying a
feed from its beginning is safe. A bar that is out of order, repeated or malformed is
refused with one line naming it (standard error and the journal's ``refusals`` table)
and the runner goes on, or stops with ``--stop-on-error``; so is a line longer than
MAX_LINE bytes (dropped as it comes), and a bar too far ahead: of the clock for a feed
followed or streamed (``--max-ahead``, default MAX_AHEAD), of the bar before it for a
file read to its end (``--max-gap``, default MAX_GAP). The bar length, unless given, is
the backtest's: the smallest gap between two consecutive bars, of those at hand when
the feed first goes idle or ends.

The journal is code: its engine state is a pickle, which only a run unpickles, after
checking its layout and the strategy it names from plain columns. ``status`` reads the
plain status row stored with every transaction; ``export`` feeds the journaled bars
again through a new engine and checks its events and equity against the journal's.
Neither reads the pickle. ``--db`` is a regular file or nothing yet, and none of the
run's inputs; ``export`` writes over none of them, nor the journal's companions (its
-wal, -shm and -journal files).

A period closes when the first bar of the next one arrives (the backtest's rule): the
strategy's periodic call takes that bar's opening ask and bid. With
``--close-by-clock`` it also closes when the feed is idle and the clock has passed the
session's rollover by ``--close-grace`` seconds: the periodic call is made then, with
the last bar's closing ask and bid as the new period's opening prices, and its order
works from the next bar on. A bar that still comes for a period closed so is refused.

With ``--venue CONFIG`` every order also goes to a FIX 4.4 venue and its reports are
applied (runner.paper.venue): ClOrdIDs journaled before they are sent, the orders in
flight asked for on a restart, risk limits (--max-order, --max-position,
--max-orders-a-minute, --max-daily-loss) and a kill switch (SIGUSR1, ``kill DB``).

Test hooks (environment): ``BARCORE_PAPER_TRACE=1`` writes ``paper-trace: commit T``
before and ``paper-trace: committed T WALLCLOCK`` after each transaction to standard
error; ``BARCORE_PAPER_PAUSE=SECONDS`` sleeps inside each transaction, before its
commit (the crash harness, scripts/paper-crash.py, kills the runner there); with
``BARCORE_PAPER_PAUSE_AT=T`` only in the transaction of the bar starting at T. The
transaction that makes the journal reports ``paper-trace: make None`` and sleeps for
``BARCORE_PAPER_PAUSE_MAKE``.
"""

# The package's modules are its stages, each importing only the ones before it:
# feeds -> lines -> journal -> venue -> trader -> results -> cli (docs/development.md).
# The names in the order the API reference lists them, as the one module defined them.
# isort: off
from runner.paper.journal import JOURNAL_FORMAT, STATE_LAYOUT, JournalError
from runner.paper.lines import LineParser
from runner.paper.journal import Journal
from runner.paper.feeds import open_feed, feed_lines
from runner.paper.feeds import MAX_LINE
from runner.paper.trader import MAX_AHEAD, MAX_GAP
from runner.paper.journal import COMPANIONS
from runner.paper.cli import run
from runner.paper.results import status, export
from runner.paper.cli import main
# isort: on

__all__ = ["COMPANIONS", "JOURNAL_FORMAT", "MAX_AHEAD", "MAX_GAP", "MAX_LINE", "STATE_LAYOUT", "Journal",
           "JournalError", "LineParser", "export", "feed_lines", "main", "open_feed", "run", "status"]

# The classes keep the name they are imported by (a traceback says
# runner.paper.JournalError), as when the package was one module.
for _cls in (Journal, JournalError, LineParser):
    _cls.__module__ = __name__
del _cls
