"""The run, paper trading's fourth stage: the settings (stored, or given over the
defaults), the engine made or restored, and each bar of the feed applied, journaled and
told, with group commit, snapshots and the close of a period by the clock.

Rules: bars up to the last one applied are skipped until a new one comes (replaying a
feed is safe); a bar out of order, repeated or malformed is refused with one line and
the run goes on (or stops, --stop-on-error); SIGTERM and Ctrl-C stop it after the bar
in hand, its state stored.
"""

import math
import pickle
import signal
import sys
import time
import types

import numpy as np

from runner import data as data_layer
from runner import sessions
from runner.data import COLUMNS, Bars, InputError, format_time
from runner.paper.feeds import feed_lines, open_feed
from runner.paper.journal import _PICKLE_PROTOCOL, Journal, _plain
from runner.paper.lines import LineParser

_DEFAULTS = {"strategy": "strategies.steady_climb", "params": {}, "cash": 10000.0, "commission": 0.00003}


class _Stop(Exception):
    """A stop was asked for (SIGTERM, Ctrl-C)."""


def _settings(args, feed, journal):
    """The run's settings: the stored ones on a restart (an option given that differs
    is refused), else those given over the defaults."""
    from runner.backtest import parse_overrides

    given = {"strategy": args.strategy, "params": parse_overrides(args.param) if args.param else None,
             "session": None if args.session is None else sessions.parse(args.session).rule,
             "cash": args.cash, "commission": args.commission, "spread": args.spread,
             "bar_seconds": args.bar_seconds}
    stored = journal.settings()
    if stored is not None:
        for key, value in given.items():
            if value is not None and value != stored.get(key):
                raise InputError(f"{journal.path} was started with {key} {stored.get(key)!r}; "
                                 f"{value!r} differs (start a new database to change it)")
        return stored, False
    settings = {key: (value if value is not None else _DEFAULTS.get(key)) for key, value in given.items()}
    if settings["session"] is None:
        probe = types.SimpleNamespace(instrument=data_layer.instrument_of(feed), source=feed)
        settings["session"] = sessions.default_for(probe).rule
    if settings["spread"] is not None and not (math.isfinite(settings["spread"]) and settings["spread"] >= 0):
        raise InputError(f"spread must be a finite number of at least 0, got {settings['spread']!r}")
    if settings["bar_seconds"] is not None and not (math.isfinite(settings["bar_seconds"])
                                                    and settings["bar_seconds"] > 0):
        raise InputError(f"--bar-seconds must be a positive number, got {settings['bar_seconds']!r}")
    return settings, True


def _new_engine(settings):
    from runner.backtest import load_strategy

    try:
        from runner.engine import Engine
    except ImportError:
        raise InputError("paper trading needs the resumable engine (runner.engine.Engine), which this build "
                         "lacks") from None

    return Engine(load_strategy(settings["strategy"]), session=sessions.parse(settings["session"]),
                  initial_cash=settings["cash"], commission_rate=settings["commission"],
                  params=settings["params"], history=False)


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

    def stopping(self):
        return self.stop_signal is not None

    def _signal(self, signum, frame):
        self.stop_signal = signal.Signals(signum).name

    def run(self):
        if self.args.commit_every < 1:
            raise InputError("--commit-every must be at least 1")
        if self.args.snapshot_every < 1:
            raise InputError("--snapshot-every must be at least 1")
        if not (math.isfinite(self.args.close_grace) and self.args.close_grace >= 0):
            raise InputError(f"--close-grace must be a finite number of at least 0, got {self.args.close_grace!r}")
        journal = Journal(self.args.db, write=True, sync=self.args.sync)
        handlers = {signum: signal.getsignal(signum) for signum in (signal.SIGTERM, signal.SIGINT)}
        try:
            return self._run(journal)
        finally:
            journal.close()
            for signum, handler in handlers.items():
                signal.signal(signum, handler)

    def _apply(self, bars, live):
        """Feeds `bars` to the engine and commits them with their events (and the state,
        when one is due)."""
        self.engine.feed(bars)
        events = self.engine.take_events()
        equity = self.engine.take_equity()
        start = float(bars.start[-1])
        for event in events:
            event["bar"] = start
        if "first_bars" not in self.settings:
            # What the bars' columns do not hold, to feed them again on a restore.
            self.settings["first_bars"] = {"source": bars.source, "spread": bars.spread,
                                           "bar_seconds": bars.bar_seconds, "instrument": bars.instrument}
            self.unsaved = self.settings
        self.since += len(bars)
        self._commit(bars, events, live=live, equity=equity)
        self._tell(events, live)

    def _tell(self, events, live):
        if live and not self.args.quiet:
            for event in events:
                print(_describe(event), flush=True)

    def _commit(self, bars, events, *, live, equity=None, refusals=(), final=False):
        due = self.since and (self.since >= self.args.snapshot_every or final)
        state = pickle.dumps(self.engine, protocol=_PICKLE_PROTOCOL) if due else None
        self.journal.commit(bars, events, live=live, equity=equity, settings=self.unsaved, refusals=refusals,
                            state=state)
        self.unsaved = None
        if due:
            self.since = 0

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
        events = engine.take_events()
        for event in events:
            event["bar"] = last
        self.since = max(self.since, 1)  # the state goes with it: no bar to feed it again from
        self._commit(None, events, live=True, final=True)
        print(f"paper: the period of {session.label(day)} closed by the clock at {format_time(now)} UTC "
              f"(rollover {format_time(float(hi))} UTC)", file=sys.stderr, flush=True)
        self._tell(events, True)

    def _flush(self):
        if self.group:
            bars, self.group = _joined(self.group), []
            self._apply(bars, live=True)

    def _refuse(self, number, text, message):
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
        self.last = (start, number)
        if settings["bar_seconds"] is None:
            self.waiting.append(bar)
            if len(self.waiting) < 2:
                return
            settings["bar_seconds"] = float(self.waiting[1].start[0] - self.waiting[0].start[0])
            self.parser.bar_seconds = settings["bar_seconds"]
            held, self.waiting = self.waiting, []
        else:
            held = [bar]
        for one in held:
            self.group.append(_with_length(one, settings["bar_seconds"]))
            self.applied += 1
            if len(self.group) >= self.args.commit_every:
                self._flush()
            if self.stopping():
                raise _Stop

    def _run(self, journal):
        args = self.args
        self.journal = journal
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._signal)
        self.settings, fresh = _settings(args, args.feed, journal)
        self.session = sessions.parse(self.settings["session"])
        self.unsaved = self.settings if fresh else None
        engine = None if fresh else journal.engine(self.settings, lambda: _new_engine(self.settings))
        self.engine = engine if engine is not None else _new_engine(self.settings)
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
                    else:
                        self._refuse(item[0], item[1], f"{source.name}: line {item[0]}: the stream ended inside "
                                     "the line; not applied")
                self._flush()
                if not batch:  # idle: the clock is read at every poll (a stand-in clock steps with it)
                    now = self.clock()
                    if args.close_by_clock:
                        self._close_by_clock(now)
                if self.stopping():
                    raise _Stop
        except _Stop:
            pass
        finally:
            source.close()
        self._flush()
        if self.since:
            self._commit(None, [], live=True, final=True)
        if self.waiting:
            print(f"paper: one bar ({format_time(float(self.waiting[0].start[0]))} UTC) waits for the next to "
                  "give the bar length (--bar-seconds gives it); not applied", file=sys.stderr)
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
