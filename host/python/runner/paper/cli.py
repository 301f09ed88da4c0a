"""The command line, paper trading's last stage: ``python -m runner.paper FEED --db DB``,
``status DB`` and ``export DB``, their options, and ``run``, the runner on a feed.

Rules: what the run refuses (an input, a journal, an option's value) is one line
``paper: error: ...`` and exit status 1; a warning is one line ``paper: warning: ...``.
"""

import argparse
import json
import sqlite3
import sys
import warnings

from runner import data as data_layer
from runner.data import InputError, format_time
from runner.outputs import OutputError
from runner.paper.journal import JournalError, damaged
from runner.paper.results import export, status
from runner.paper.trader import MAX_AHEAD, MAX_GAP, _Runner, _say


def _warning_line(message, category, filename, lineno, file=None, line=None):
    _say(message, "warning")


def run(argv, clock=None):
    """The runner on a feed (the command line's words after the program); `clock`
    stands for time.time where --close-by-clock reads the time."""
    args = _run_parser().parse_args(argv)
    warnings.showwarning = _warning_line
    try:
        return _Runner(args, clock).run()
    except (InputError, JournalError) as exc:
        _say(exc)
        return 1
    except sqlite3.DatabaseError as exc:
        _say(damaged(args.db, exc))
        return 1
    except Exception as exc:
        from runner.engine import RunError

        if isinstance(exc, RunError):
            _say(exc)
            return 1
        raise


def _status_main(argv):
    p = argparse.ArgumentParser(prog="python -m runner.paper status",
                                description="Print where a paper-trading run stands.")
    p.add_argument("db", help="the run's database")
    p.add_argument("--json", action="store_true", help="one JSON object: position, cash, equity, orders, "
                   "last_bar (start of the last bar applied, epoch seconds), session (the rule of its periods)")
    args = p.parse_args(argv)
    try:
        s = status(args.db)
    except (JournalError, InputError) as exc:
        _say(exc)
        return 1
    if args.json:
        print(json.dumps({k: s[k] for k in ("position", "cash", "equity", "orders", "last_bar", "session")
                          + (("fix",) if s.get("fix") is not None else ())}))
        return 0
    last = "none yet" if s["last_bar"] is None else f"{format_time(s['last_bar'])} UTC ({s['last_bar']:.0f})"
    money = (lambda v: "-" if v is None else f"{v:,.2f}")
    print(f"position  {s['position']}\ncash      {money(s['cash'])}\nequity    {money(s['equity'])}\n"
          f"last bar  {last}\nsession   {s['session'] or '-'}\nbars      {s['bars']} applied ({s['warm_up_bars']} of the warm-up), "
          f"{s['refused']} lines refused\norders    {len(s['orders'])} working")
    for o in s["orders"]:
        print(f"  {o['id']}: {o['direction']} {o['entry_type']} {o['quantity']} at {o['entry']} stop {o['stop']} "
              f"target {o['target']} submitted {o['submitted']}")
    for f in s.get("fix") or ():
        print(f"fix       {f['session']} {'logged on' if f['logged_on'] else 'not logged on'}, next sequence "
              f"numbers {f['next_sender_seq']} out, {f['next_target_seq']} in; last received "
              f"{f['last_received'] or '-'} at {f['last_received_at'] or '-'}, last sent {f['last_sent'] or '-'} at "
              f"{f['last_sent_at'] or '-'}")
    return 0


def _kill_main(argv):
    p = argparse.ArgumentParser(prog="python -m runner.paper kill",
                                description="The kill switch of a live run: its working orders cancelled, its open "
                                            "trades closed, every order after refused (as SIGUSR1 does).")
    p.add_argument("db", help="the run's database")
    args = p.parse_args(argv)
    with open(f"{args.db}.kill", "w"):
        pass
    print(f"kill switch asked of the run on {args.db}")
    return 0


def _export_main(argv):
    p = argparse.ArgumentParser(prog="python -m runner.paper export",
                                description="Write a paper-trading run as the backtest's report and orders.")
    p.add_argument("db", help="the run's database")
    p.add_argument("--json", metavar="OUT", help="the backtest's JSON report of the run so far")
    p.add_argument("--csv", metavar="OUT", help="the orders table as CSV")
    p.add_argument("--parquet", metavar="OUT", help="the orders table as Parquet (needs pyarrow)")
    args = p.parse_args(argv)
    try:
        export(args.db, json_path=args.json, csv_path=args.csv, parquet_path=args.parquet)
    except (JournalError, InputError, OutputError) as exc:
        _say(exc)
        return 1
    for flag, path in (("JSON report", args.json), ("CSV orders", args.csv), ("Parquet orders", args.parquet)):
        if path:
            print(f"{flag} written to {path}")
    return 0


def _run_parser():
    p = argparse.ArgumentParser(
        prog="python -m runner.paper",
        description="Paper-trade a strategy on bars as they arrive, journaled in SQLite. "
                    "Also: python -m runner.paper status DB [--json]; export DB --json OUT [--csv OUT] "
                    "[--parquet OUT].")
    p.add_argument("feed", help="a CSV file, - for standard input, or tcp://HOST:PORT")
    p.add_argument("--db", required=True, help="the run's SQLite database (made when missing)")
    p.add_argument("--follow", action="store_true", help="wait for more at the feed's end (a file that grows, "
                   "a TCP server that is connected to again)")
    p.add_argument("--strategy", default=None, help="strategy module or file, or a class of one as module:Name or "
                   "file.py:Name (default strategies.steady_climb)")
    p.add_argument("-p", "--param", action="append", metavar="NAME=VALUE", default=[],
                   help="set a strategy parameter, e.g. -p k=0.2 (repeatable)")
    p.add_argument("--session", default=None, help="period boundary: fx, utc or HH:MM/Area/City (default fx for "
                   "a file named after a currency pair, else utc)")
    p.add_argument("--cash", type=float, default=None, help="initial cash (default 10000)")
    p.add_argument("--commission", type=float, default=None, help="commission rate per leg (default 0.00003)")
    p.add_argument("--spread", type=float, default=None,
                   help=f"ask - bid for bars of bid prices only (default {data_layer.DEFAULT_SPREAD})")
    from runner.backtest import add_broker_flags

    add_broker_flags(p, defaults=False)  # not given: the journal's own on a restart
    p.add_argument("--sep", default=None, help="the CSV separator (default: from the header)")
    p.add_argument("--time-unit", choices=tuple(data_layer.TIME_UNITS), default=None,
                   help="unit of epoch-number timestamps (default s)")
    p.add_argument("--bar-seconds", type=float, default=None, help="the bars' length (default: the history's, "
                   "else the gap between the first two bars)")
    p.add_argument("--history", metavar="FILE", help="past bars fed first (warm-up), journaled as not live")
    p.add_argument("--sync", choices=("full", "normal"), default="full",
                   help="full (default): every commit reaches the disk before the next bar, so it survives a "
                        "power loss too; normal: it survives a crash of the runner, and the last commits may be "
                        "lost (never half applied) when the machine goes down")
    p.add_argument("--snapshot-every", type=int, default=1, metavar="N",
                   help="store the engine's state with the transaction of every Nth bar (default 1: with every "
                        "one), and at every stop. The bars after the state are journaled, and fed again on a "
                        "restart")
    p.add_argument("--stop-on-error", action="store_true", help="stop at the first refused line")
    p.add_argument("--commit-every", type=int, default=1, metavar="N",
                   help="group commit: up to N bars a transaction when they come faster than they are "
                        "committed (default 1: every bar its own)")
    p.add_argument("--close-by-clock", action="store_true",
                   help="also close a period by the clock: when the feed is idle past the session's rollover "
                        "(plus --close-grace), make the next period's periodic call with the last close as its "
                        "opening prices (default: a period closes at the next period's first bar only)")
    p.add_argument("--close-grace", type=float, default=5.0, metavar="SECONDS",
                   help="how long after the rollover --close-by-clock waits for the period's last bar "
                        "(default 5)")
    p.add_argument("--max-ahead", type=float, default=MAX_AHEAD, metavar="SECONDS",
                   help="a feed that is followed or streamed (--follow, -, tcp://) refuses a bar starting more than "
                        f"this far ahead of the clock (default {MAX_AHEAD:,.0f}: a day)")
    p.add_argument("--max-gap", type=float, default=MAX_GAP, metavar="SECONDS",
                   help="a file read to its end refuses a bar starting more than this far after the bar before it "
                        f"(default {MAX_GAP:,.0f}: 366 days)")
    p.add_argument("--quiet", action="store_true", help="do not print each order, fill and exit")
    live = p.add_argument_group("live trading through a FIX 4.4 venue")
    live.add_argument("--venue", metavar="CONFIG", default=None,
                      help="send every order to the venue of CONFIG (QuickFIX's session settings; its store goes to "
                           "DB.fix) and apply its reports")
    live.add_argument("--venue-wait", type=float, default=60.0, metavar="SECONDS",
                      help="how long the start waits for the logon and the answers to its status requests "
                           "(default 60)")
    live.add_argument("--max-order", type=int, default=None, metavar="N", help="refuse an order of more than N")
    live.add_argument("--max-position", type=int, default=None, metavar="N",
                      help="refuse an order that, with the position and the working orders, could make it more "
                           "than N either way")
    live.add_argument("--max-orders-a-minute", type=int, default=None, metavar="N",
                      help="refuse an order after N within the 60 s of bar time before it")
    live.add_argument("--max-daily-loss", type=float, default=None, metavar="MONEY",
                      help="refuse an order once the equity has fallen more than MONEY since the session day's start")
    return p


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "status":
        return _status_main(argv[1:])
    if argv and argv[0] == "export":
        return _export_main(argv[1:])
    if argv and argv[0] == "kill":
        return _kill_main(argv[1:])
    return run(argv)
