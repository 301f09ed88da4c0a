"""The run, paper trading's fifth stage: the settings (stored, or given over the
defaults), the engine made or restored, and each bar of the feed applied, journaled and
told, with group commit, snapshots and the close of a period by the clock.

Rules: bars up to the last one applied are skipped until a new one comes (replaying a
feed is safe); a bar out of order, repeated or malformed, a line over MAX_LINE bytes and
a bar too far ahead (of the clock for a live feed, of the bar before it in a file) are
refused with one line and the run goes on (or stops, --stop-on-error); the bar length,
unless given, is the smallest gap between two bars of those at hand when the feed first
goes idle or ends (the backtest's rule); SIGTERM and Ctrl-C stop it after the bar in
hand, its state stored. The journal is never one of the run's inputs, and a state that
cannot be stored is said before any bar is applied.
"""

import math
import os
import pickle
import signal
import sys
import time
import types

import numpy as np

from runner import data as data_layer
from runner import sessions
from runner.data import COLUMNS, Bars, InputError, format_time
from runner.outputs import OutputError
from runner.paper.feeds import MAX_LINE, _FileSource, feed_lines, open_feed
from runner.paper.journal import (
    _PICKLE_PROTOCOL,
    COMPANIONS,
    Journal,
    _plain,
    _status_of,
    _taken,
)
from runner.paper.lines import LineParser
from runner.paper.venue import Venue

_DEFAULTS = {"strategy": "strategies.steady_climb", "params": {}, "cash": 10000.0, "commission": 0.00003}
# The broker's settings (runner.backtest.SETTINGS) as the journal stores them: the
# instruments as a list of their keywords.
_BROKER_DEFAULTS = {"leverage": None, "periodic_while_open": False, "submit_while_open": True, "refusals": "raise",
                    "instruments": None}
_DEFAULTS.update(_BROKER_DEFAULTS)


def _broker_given(args):
    """The broker's settings given on the command line (None: not given), checked as the
    backtest checks them; the instruments file read into plain values."""
    from runner.backtest import broker_settings

    given = {key: getattr(args, key, None) for key in _BROKER_DEFAULTS}
    checked = broker_settings(**{k: v for k, v in given.items() if v is not None})
    if given["leverage"] is not None:
        given["leverage"] = checked["leverage"]
    if given["instruments"] is not None:
        given["instruments"] = [_instrument_record(i) for i in checked["instruments"]]
    return given


def _instrument_record(instrument):
    """A runner.Instrument as plain values (the journal's settings are JSON); a callable
    commission cannot be stored."""
    from runner import Commission

    c = instrument.commission
    if c is not None and not isinstance(c, Commission):
        raise InputError(f"instrument {instrument.name}: a callable commission cannot be journaled")
    record = {name: getattr(instrument, name) for name in _instrument_keys()}
    record["commission"] = None if c is None else {k: getattr(c, k) for k in Commission.__slots__}
    return record


def _instrument_keys():
    from runner import Instrument

    return [name for name in Instrument.__slots__ if name != "commission"]


def _instruments(records):
    """The runner.Instrument list of the journal's records (None for none)."""
    from runner import Commission, Instrument

    if records is None:
        return None
    return [Instrument(**{**r, "commission": None if r["commission"] is None else Commission(**r["commission"])})
            for r in records]
# How far a bar may start ahead of the clock (a live feed), or after the bar before it (a
# file): a bar dated years ahead would otherwise be taken, and every real bar after it
# refused as earlier.
MAX_AHEAD = 86400.0
MAX_GAP = 366 * 86400.0


class _Stop(Exception):
    """A stop was asked for (SIGTERM, Ctrl-C)."""


def _settings(args, feed, journal):
    """The run's settings: the stored ones on a restart (an option given that differs
    is refused), else those given over the defaults."""
    from runner.backtest import (
        _is_path,
        declared_instrument,
        load_strategy,
        parse_overrides,
    )

    strategy = args.strategy
    if strategy is not None and _is_path(strategy):
        strategy = os.path.abspath(strategy)  # the report names the file so, and a restart elsewhere finds it
    given = {"strategy": strategy, "params": parse_overrides(args.param) if args.param else None,
             "session": None if args.session is None else sessions.parse(args.session).rule,
             "cash": args.cash, "commission": args.commission, "spread": args.spread,
             "bar_seconds": args.bar_seconds, **_broker_given(args)}
    stored = journal.settings()
    if stored is not None:
        for key, value in given.items():
            # A journal started before the broker's settings were stored ran with their defaults.
            was = stored.get(key, _BROKER_DEFAULTS.get(key))
            if value is not None and value != was and not (
                    key == "strategy" and _is_path(stored[key]) and value == os.path.abspath(stored[key])):
                raise InputError(f"{journal.path} was started with {key} {was!r}; "
                                 f"{value!r} differs (start a new database to change it)")
        return stored, False
    settings = {key: (value if value is not None else _DEFAULTS.get(key)) for key, value in given.items()}
    if settings["session"] is None:
        # The backtest's rule: fx for a feed named after a currency pair (or the bundled
        # data), and else for the instrument the strategy declares.
        probe = types.SimpleNamespace(instrument=data_layer.instrument_of(feed), source=feed)
        declared = None if probe.instrument else declared_instrument(load_strategy(settings["strategy"]))
        settings["session"] = sessions.default_for(probe, declared=declared).rule
    if settings["spread"] is not None and not (math.isfinite(settings["spread"]) and settings["spread"] >= 0):
        raise InputError(f"spread must be a finite number of at least 0, got {settings['spread']!r}")
    if settings["bar_seconds"] is not None and not (math.isfinite(settings["bar_seconds"])
                                                    and settings["bar_seconds"] > 0):
        raise InputError(f"--bar-seconds must be a positive number, got {settings['bar_seconds']!r}")
    return settings, True


def _check_sep(sep):
    if sep is not None and not (len(sep) == 1 and sep not in '"\r\n'):
        raise InputError(f"--sep {sep!r} is not one character other than a quote or a line end")


def _check_money(args):
    """The backtest's own checks of --cash and --commission, in its words."""
    from runner.backtest import MAX_CASH, _number

    for flag, value, high in (("cash", args.cash, MAX_CASH), ("commission", args.commission, math.inf)):
        try:
            _number(flag, value, high=high, optional=True)
        except InputError as exc:
            raise InputError(str(exc).replace(f"{flag}= ", f"--{flag} ", 1)) from None


def _inputs(args):
    """The run's input files: the feed, the history, a strategy file."""
    from runner.backtest import _is_path

    found = [path for path in (args.feed, args.history) if path and path != "-" and not path.startswith("tcp://")]
    if args.strategy and _is_path(args.strategy):
        found.append(args.strategy)
    return found


def _check_journal_path(args):
    """Refuses a --db that is one of the run's inputs, or whose companions (-wal,
    -shm, -journal) are: the journal would be written over them."""
    from runner import outputs

    try:
        outputs.check_not_inputs({"--db": args.db, **{f"the journal's {suffix} file": f"{args.db}{suffix}"
                                                       for suffix in COMPANIONS}}, _inputs(args))
    except OutputError as exc:
        raise InputError(str(exc)) from None


def _strategy_label(strategy):
    """How the backtest's report names the strategy: a module's name, a file's path."""
    from runner.backtest import load_strategy, strategy_label

    return strategy_label(load_strategy(strategy))


def _new_engine(settings):
    from runner.backtest import load_strategy

    try:
        from runner.engine import Engine
    except ImportError:
        raise InputError("paper trading needs the resumable engine (runner.engine.Engine), which this build "
                         "lacks") from None

    return Engine(load_strategy(settings["strategy"]), session=sessions.parse(settings["session"]),
                  initial_cash=settings["cash"], commission_rate=settings["commission"],
                  params=settings["params"], history=False,
                  leverage=settings.get("leverage"), periodic_while_open=settings.get("periodic_while_open", False),
                  submit_while_open=settings.get("submit_while_open", True),
                  refusals=settings.get("refusals", "raise"), instruments=_instruments(settings.get("instruments")))


def _stored(engine):
    """The engine's state pickled, or an InputError naming what cannot be stored (an
    open file, a lock, a class defined inside a function)."""
    try:
        return pickle.dumps(engine, protocol=_PICKLE_PROTOCOL)
    except Exception as exc:  # noqa: BLE001  any reason the pickler gives
        first = str(exc).splitlines()[0] if str(exc) else ""
        at = "" if engine.last_start is None else f" after the bar of {format_time(engine.last_start)} UTC (not " \
            "journaled)"
        raise InputError(f"the strategy's state cannot be stored in the journal{at}: {type(exc).__name__}: {first} "
                         "(a strategy keeps in its module and its context only what pickles)") from None


def _describe(event):
    kind = event.get("kind")
    parts = [format_time(event["time"]) if isinstance(event.get("time"), (int, float)) and
             math.isfinite(event["time"]) else "-", str(kind), f"order {event.get('id')}"]
    for key in ("direction", "entry_type", "quantity", "entry", "stop", "target", "price", "net_money", "reason"):
        if event.get(key) is not None:
            parts.append(f"{key} {_plain(event[key])}")
    return " ".join(parts)


def _say(message, kind="error"):
    print(f"paper: {kind}: {' '.join(str(message).split())}", file=sys.stderr)


class _Runner:
    """One run of the command on its feed."""

    def __init__(self, args, clock=None):
        self.args = args
        self.clock = time.time if clock is None else clock  # the wall clock: --close-by-clock
        self.stop_signal = None
        self.skipped = self.applied = self.refused = 0
        self.group = []       # bars applied in memory, not yet committed (group commit)
        self.since = 0        # bars applied since the state was last stored
        self.waiting = []     # bars held while the bar length is not known yet
        self.venue = None     # the FIX venue (--venue), None for paper trading
        self.kill_asked = None

    def stopping(self):
        return self.stop_signal is not None

    def _signal(self, signum, frame):
        self.stop_signal = signal.Signals(signum).name

    def _kill_signal(self, signum, frame):
        self.kill_asked = signal.Signals(signum).name

    def run(self):
        if self.args.commit_every < 1:
            raise InputError("--commit-every must be at least 1")
        if self.args.snapshot_every < 1:
            raise InputError("--snapshot-every must be at least 1")
        if not (math.isfinite(self.args.close_grace) and self.args.close_grace >= 0):
            raise InputError(f"--close-grace must be a finite number of at least 0, got {self.args.close_grace!r}")
        for flag in ("max_ahead", "max_gap"):
            value = getattr(self.args, flag)
            if not (math.isfinite(value) and value > 0):
                raise InputError(f"--{flag.replace('_', '-')} must be a positive number of seconds, got {value!r}")
        _check_sep(self.args.sep)
        _check_money(self.args)
        _check_journal_path(self.args)
        if self.args.venue is not None and (self.args.commit_every != 1 or self.args.snapshot_every != 1):
            raise InputError("--venue takes --commit-every 1 and --snapshot-every 1: a venue's report is applied "
                             "between two bars, with the state stored")
        journal = Journal(self.args.db, write=True, sync=self.args.sync)
        handlers = {signum: signal.getsignal(signum) for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1)}
        try:
            return self._run(journal)
        finally:
            if self.venue is not None:
                self.venue.close()
            journal.close()
            for signum, handler in handlers.items():
                signal.signal(signum, handler)

    def _apply(self, bars, live):
        """Feeds `bars` to the engine and commits them with their events (and the state,
        when one is due)."""
        if self.venue is not None and live:
            self._venue_poll()  # what the venue reported comes before the bar
        self.engine.feed(bars)
        events, closed = _taken(self.engine)
        equity = self.engine.take_equity()
        start = float(bars.start[-1])
        for event in events:
            event["bar"] = start
        if self.venue is not None and live:
            self.venue.plan(events)
        if "first_bars" not in self.settings:
            # What the bars' columns do not hold, to feed them again on a restore.
            self.settings["first_bars"] = {"source": bars.source, "spread": bars.spread,
                                           "bar_seconds": bars.bar_seconds, "instrument": bars.instrument}
            self.unsaved = self.settings
        self.since += len(bars)
        self._commit(bars, events, live=live, equity=equity, closed=[(start, row) for row in closed])
        self._tell(events, live)

    def _tell(self, events, live):
        if live and not self.args.quiet:
            for event in events:
                print(_describe(event), flush=True)

    def _commit(self, bars, events, *, live, equity=None, refusals=(), final=False, close=None, closed=()):
        due = self.since and (self.since >= self.args.snapshot_every or final)
        state = _stored(self.engine) if due else None
        self.journal.commit(bars, events, live=live, equity=equity, settings=self.unsaved, refusals=refusals,
                            state=state, strategy=self.settings["strategy"], status=_status_of(self.engine),
                            close=close, closed=closed, also=None if self.venue is None else self.venue.write)
        self.unsaved = None
        if due:
            self.since = 0
        if self.venue is not None:
            self.venue.sent()  # journaled: now it may go out

    def _venue_poll(self, timeout=0.0):
        """The venue's reports applied, and the kill switch when asked for; a change to
        the broker is committed with the engine's events and state, before the next bar."""
        venue = self.venue
        kill = self.kill_asked or ("command" if os.path.exists(f"{self.args.db}.kill") else None)
        if kill is not None:
            self.kill_asked = None
            venue.kill(kill)
        if not venue._take(timeout) and not venue.changed:
            return
        if not venue.changed:
            venue.commit()
            return
        venue.changed = False
        events, closed = _taken(self.engine)
        last = self.engine.last_start
        for event in events:
            event["bar"] = last
        venue.plan(events)
        self.since = max(self.since, 1)
        self._commit(None, events, live=True, final=True, closed=[(last, row) for row in closed])
        if kill is not None:
            try:
                os.unlink(f"{self.args.db}.kill")
            except FileNotFoundError:
                pass
        self._tell(events, True)

    def _close_by_clock(self, now):
        """With --close-by-clock, when the clock (`now`) has passed the rollover that
        ends the last bar's period by the grace: the next period's periodic call, made
        now with the last close as its opening prices, journaled with the state."""
        engine = self.engine
        session = engine.period_rule  # the session, or the periods of the strategy's frequency
        last = engine.last_start
        if last is None or self.waiting or self.group or engine.period_closed:
            return
        day = session.day_of(np.array([last]))[0]
        if not session.day_of(np.array([now - self.args.close_grace]))[0] > day:
            return
        # The rollover: the first whole second after the last bar in a later period.
        lo, hi = math.floor(last), math.ceil(now - self.args.close_grace)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if session.day_of(np.array([float(mid)]))[0] > day else (mid, hi)
        ask, bid = self.journal.last_close()
        engine.close_period(ask, bid, float(hi))
        events, closed = _taken(engine)
        for event in events:
            event["bar"] = last
        self.since = max(self.since, 1)  # the state goes with it: no bar to feed it again from
        self._commit(None, events, live=True, final=True, close=(last, float(hi), ask, bid),
                     closed=[(last, row) for row in closed])
        print(f"paper: the period of {session.label(day)} closed by the clock at {format_time(now)} UTC "
              f"(rollover {format_time(float(hi))} UTC)", file=sys.stderr, flush=True)
        self._tell(events, True)

    def _flush(self):
        if self.group:
            bars, self.group = _joined(self.group), []
            self._apply(bars, live=True)

    def _refuse(self, number, text, message):
        if self.args.stop_on_error:  # the run ends here: the bars before it are applied
            self._settle()
        self._flush()
        self.refused += 1
        _say(message, "refused")
        self._commit(None, [], live=True, refusals=[(number, text, message)], final=self.args.stop_on_error)
        if self.args.stop_on_error:
            raise InputError(f"stopped at the refused line {number} (--stop-on-error)")

    def _bar(self, bar, text):
        settings = self.settings
        start, number = float(bar.start[0]), int(bar.line[0])
        if self.last is not None and start <= self.last[0]:
            if self.applied == 0 and self.skipping:
                self.skipped += 1
                return
            stamp = self.parser.stamp(text)
            where = "the warm-up's last bar" if self.last[1] is None else f"line {self.last[1]}"
            if start == self.last[0]:
                message = f"{self.source.name}: line {number}: timestamp {stamp!r} repeats {where}"
            else:
                message = (f"{self.source.name}: line {number}: timestamp {stamp!r} is earlier than {where}'s; "
                           "bars must be in time order")
            self._refuse(number, text, message)
            return
        engine = self.engine
        if not self.group and engine.period_closed and \
                engine.period_rule.day_of(bar.start)[0] == engine.period_rule.day_of(np.array([engine.last_start]))[0]:
            self._refuse(number, text, f"{self.source.name}: line {number}: bar {self.parser.stamp(text)!r} belongs "
                         "to the period closed by the clock; not applied")
            return
        far = self._too_far(start, number, text)
        if far is not None:
            self._refuse(number, text, far)
            return
        self.last = (start, number)
        if settings["bar_seconds"] is None:
            # The backtest's rule: the smallest gap between two consecutive bars, here
            # of the bars at hand when the feed is idle or ends (_settle).
            self.waiting.append(bar)
            if len(self.waiting) >= 4096:
                self.waiting = [_joined(self.waiting)]
            return
        self._take(bar)

    def _take(self, bars):
        for i in range(len(bars)):
            self.group.append(bars if len(bars) == 1 else bars.slice(i, i + 1))
            self.applied += 1
            if len(self.group) >= self.args.commit_every:
                self._flush()
            if self.stopping():
                raise _Stop

    def _settle(self):
        """With the bar length not known yet and two bars or more at hand: the length
        is the smallest gap between two of them, and they are applied."""
        if self.settings["bar_seconds"] is not None or sum(len(b) for b in self.waiting) < 2:
            return
        held, self.waiting = _joined(self.waiting), []
        length = float(np.diff(held.start).min())
        self.settings["bar_seconds"] = self.parser.bar_seconds = length
        self._take(_with_length(held, length))

    def _too_far(self, start, number, text):
        """The refusal of a bar too far ahead: of the clock for a feed that is followed
        or streamed (--max-ahead), of the bar before it for a file read to its end
        (--max-gap); None when it is not."""
        args = self.args
        if args.follow or not isinstance(self.source, _FileSource):
            ahead = start - time.time()
            if ahead > args.max_ahead:
                return (f"{self.source.name}: line {number}: timestamp {self.parser.stamp(text)!r} is {ahead:,.0f} s "
                        f"ahead of the clock, more than --max-ahead ({args.max_ahead:,.0f} s); not applied")
        elif self.last is not None and start - self.last[0] > args.max_gap:
            where = "the warm-up's last bar" if self.last[1] is None else f"line {self.last[1]}"
            return (f"{self.source.name}: line {number}: timestamp {self.parser.stamp(text)!r} is "
                    f"{start - self.last[0]:,.0f} s after {where}'s, more than --max-gap ({args.max_gap:,.0f} s); "
                    "not applied")
        return None

    def _run(self, journal):
        args = self.args
        self.journal = journal
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._signal)
        signal.signal(signal.SIGUSR1, self._kill_signal)
        self.settings, fresh = _settings(args, args.feed, journal)
        self.session = sessions.parse(self.settings["session"])
        self.unsaved = self.settings if fresh else None
        engine = None if fresh else journal.engine(self.settings, lambda: _new_engine(self.settings))
        self.engine = engine if engine is not None else _new_engine(self.settings)
        # What cannot be stored is said now, before any bar is applied.
        _stored(self.engine)
        journal.note_inputs(_inputs(args))
        if engine is not None and journal.status() is None:  # a journal brought from format 2
            journal.commit(None, [], live=True, status=_status_of(engine))
        last = journal.last()
        restored = last is not None
        self.last = tuple(last) if last else None
        # Bars up to the last one applied (before, or in the warm-up) are skipped, until
        # a new one is applied.
        self.skipping = restored or bool(args.history)
        if args.history and not restored:
            history = data_layer.load(args.history, spread=self.settings["spread"], sep=args.sep,
                                      time_unit=args.time_unit)
            if self.settings["bar_seconds"] is None and history.bar_seconds > 0:
                self.settings["bar_seconds"] = history.bar_seconds
            self._apply(history, live=False)
            self.last = (float(history.start[-1]), None)
            print(f"paper: warm-up: {len(history)} bars of {args.history} applied, up to "
                  f"{format_time(self.last[0])} UTC", file=sys.stderr)
        elif args.history:
            print(f"paper: note: --history ignored: {journal.path} carries on from its stored state",
                  file=sys.stderr)
        if restored:
            print(f"paper: restored {journal.path}: last bar {format_time(self.last[0])} UTC ({journal.replayed} "
                  "bars after the stored state fed again)", file=sys.stderr)
        if args.venue is not None:
            self.venue = Venue(args, journal, _say)
            self.venue.start(self.engine)
        import pandas  # noqa: F401  (the line parser's: loaded now, not while the first bar waits)

        self.source = source = open_feed(args.feed, args.follow)
        self.parser = None
        try:
            for batch in feed_lines(source, self.stopping):
                lines = []
                for item in batch + [None]:
                    if item is not None and item[0] != 1 and len(item) == 2:
                        lines.append(item)
                        continue
                    if item is not None and item[0] == 1 and len(item) == 3:
                        raise InputError(f"{source.name}: line 1: the header is longer than {MAX_LINE:,} bytes"
                                         if item[2] == "long" else f"{source.name}: no header line")
                    if lines:
                        if self.parser is None:
                            raise InputError(f"{source.name}: no header line")
                        for entry in self.parser.parse(lines):
                            if entry[0] == "refuse":
                                self._refuse(*entry[1:])
                            else:
                                self._bar(entry[1], entry[2])
                        lines = []
                    if item is None:
                        continue
                    if item[0] == 1:
                        try:
                            self.parser = LineParser(item[1], source.name, spread=self.settings["spread"],
                                                     sep=args.sep, time_unit=args.time_unit,
                                                     bar_seconds=self.settings["bar_seconds"])
                        except InputError as exc:
                            raise InputError(f"{exc} (the feed's header)") from None
                    elif item[2] == "long":
                        self._refuse(item[0], item[1] + "...", f"{source.name}: line {item[0]}: longer than "
                                     f"{MAX_LINE:,} bytes; not applied")
                    else:
                        self._refuse(item[0], item[1], f"{source.name}: line {item[0]}: the stream ended inside "
                                     "the line; not applied")
                if not batch:  # the feed is idle: the bars at hand give the bar length
                    self._settle()
                self._flush()
                if self.venue is not None:
                    self._venue_poll()
                if not batch:  # idle: the clock is read at every poll (a stand-in clock steps with it)
                    now = self.clock()
                    if args.close_by_clock:
                        self._close_by_clock(now)
                if self.stopping():
                    raise _Stop
            self._settle()
        except _Stop:
            pass
        finally:
            source.close()
        self._flush()
        if self.venue is not None:
            self._venue_poll()
            self.venue.settle()
        if self.since:
            self._commit(None, [], live=True, final=True)
        waiting = sum(len(b) for b in self.waiting)
        if waiting:
            first = format_time(float(self.waiting[0].start[0]))
            print(f"paper: {'one bar' if waiting == 1 else f'{waiting} bars'} (from {first} UTC) "
                  f"{'waits' if waiting == 1 else 'wait'} for the bar length, the smallest gap between two bars at "
                  "hand (--bar-seconds gives it); not applied", file=sys.stderr)
        what = f"stopped by {self.stop_signal}" if self.stop_signal else "feed ended"
        last = "" if self.last is None or self.waiting else f", last bar {format_time(self.last[0])} UTC"
        print(f"paper: {what}: {self.applied} bars applied, {self.skipped} already applied skipped, "
              f"{self.refused} refused{last}", file=sys.stderr)
        return 0


def _joined(group):
    if len(group) == 1:
        return group[0]
    first = group[0]
    values = {name: np.concatenate([getattr(b, name) for b in group]) for name in COLUMNS}
    return Bars(values, np.concatenate([b.line for b in group]), source=first.source, spread=first.spread,
                bar_seconds=first.bar_seconds, instrument=first.instrument)


def _with_length(bars, length):
    if bars.bar_seconds == length:
        return bars
    values = {name: getattr(bars, name) for name in COLUMNS}
    values["end"] = bars.start + length
    return Bars(values, bars.line, source=bars.source, spread=bars.spread, bar_seconds=length,
                instrument=bars.instrument)
