"""The venue, paper trading's fourth stage: the run's orders sent to a FIX 4.4 venue
(``--venue CONFIG``) through runner._fix, what it reports journaled and applied, the
risk limits and the kill switch.

The engine's broker keeps the book and its fill-rule table; the venue is the
counterparty every order goes to and whose ExecutionReports are checked against it:

- Each order the engine places gets a ClOrdID (``TAG-ID``, TAG drawn when the journal
  is made), journaled in the bar's own transaction before anything is sent:
  NewOrderSingle after the commit, its TransactTime the start of the bar it works
  from (an order from on_new_bar: a millisecond after its own bar's start). A cancel or an expiry of an order sent is an OrderCancelRequest (its own
  ClOrdID, ``TAG-ID-C``), a modification of a working order an
  OrderCancelReplaceRequest (``TAG-ID-R1``...); an exit is a NewOrderSingle the other way (``TAG-ID-X``),
  at the bar it exits on, of the type its rule names: Stop at the stop, Limit at the
  target, else Market.
- A report is journaled as it comes (venue_reports) and applied to the order's venue
  state (venue_orders: status, quantity filled, average price). A reject or a cancel
  the runner did not ask for, of an order still working in the broker, cancels it
  there before the next bar; a partial fill is one line; a report of an order not
  sent, or one without ClOrdID, ExecType or OrdStatus, is one line and applied to
  nothing. When both have filled an order, the venue's fill (quantity, price, bar)
  must be the broker's: a difference is one line ("break").
- On a restart, once logged on, the runner asks the venue for the status of every
  order not known final (OrderStatusRequest) and waits for every answer before the
  first bar (after a logon again within the run, for every order not acknowledged): an order the venue does not know never left (QuickFIX resends what it
  stored before the venue answers anything sent later), and is sent now; a cancel
  whose order still works is asked again under a new ClOrdID. No ClOrdID is sent
  twice.
- Risk limits, checked as the strategy places an order (before it is journaled or
  sent): --max-order (quantity), --max-position (the absolute net position with the
  working orders and this one), --max-orders-a-minute (orders placed within the 60 s
  of bar time before the bar), --max-daily-loss (the equity's fall since the last bar
  of the session day before). A breach refuses the order: the engine's refuse event,
  one line naming the limit.
- The kill switch (SIGUSR1, or ``python -m runner.paper kill DB``): every working
  order cancelled, every open trade closed (at the next bar's open, the engine's
  close), and every order after it refused; journaled, and kept over a restart.

QuickFIX's message store is the folder DB.fix beside the journal (FileStorePath of
the settings is set to it). ``status`` adds the session's state as last stored:
logged on or not, the sequence numbers, the last message each way.
"""

import json
import math
import secrets
import time
from datetime import UTC, datetime

import numpy as np

from runner.data import InputError, format_time

FINAL = {"2": "filled", "4": "cancelled", "8": "rejected", "C": "expired"}
SIDES = {"BUY": "1", "SELL": "2"}
TYPES = {"Market": "1", "Limit": "2", "Stop": "3"}
_COLUMNS = ("clordid", "id", "role", "side", "qty", "kind", "level", "since", "orig", "status", "cum", "avg",
            "fill_at", "final", "engine_px", "engine_at", "checked")
_TABLES = [
    ("CREATE TABLE IF NOT EXISTS venue_orders (clordid TEXT PRIMARY KEY, id INTEGER NOT NULL, role TEXT NOT NULL, "
     "side TEXT, qty INTEGER, kind TEXT, level REAL, since REAL, orig TEXT, status TEXT NOT NULL, cum INTEGER "
     "NOT NULL, avg REAL, fill_at REAL, final INTEGER NOT NULL, engine_px REAL, engine_at REAL, checked INTEGER "
     "NOT NULL)"),
    ("CREATE TABLE IF NOT EXISTS venue_reports (seq INTEGER PRIMARY KEY, received REAL NOT NULL, clordid TEXT, "
     "exec_type TEXT, status TEXT, last_qty REAL, last_px REAL, at REAL, note TEXT, message TEXT NOT NULL)"),
    "CREATE TABLE IF NOT EXISTS venue_lines (seq INTEGER PRIMARY KEY, at REAL NOT NULL, line TEXT NOT NULL)",
]


def stamp(epoch):
    """A UTCTimestamp to the millisecond, rounded (not cut: 0.001 after a second is
    not 0.000999...)."""
    ms = round(epoch * 1000)
    return f"{datetime.fromtimestamp(ms // 1000, UTC).strftime('%Y%m%d-%H:%M:%S')}.{ms % 1000:03d}"


def epoch(text):
    for fmt in ("%Y%m%d-%H:%M:%S.%f", "%Y%m%d-%H:%M:%S"):
        try:
            return datetime.strptime(text, fmt).replace(tzinfo=UTC).timestamp()
        except (TypeError, ValueError):
            pass
    return None


def _number(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


def settings_text(path, store):
    """The venue's QuickFIX settings (the file CONFIG) with the store beside the journal."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as exc:
        raise InputError(f"--venue {path}: cannot read: {exc.strerror or exc}") from None
    out = [line for line in lines if line.split("=", 1)[0].strip() != "FileStorePath"]
    at = next((i for i, line in enumerate(out) if line.strip().upper() == "[DEFAULT]"), None)
    if at is None:
        out = ["[DEFAULT]", f"FileStorePath={store}"] + out
    else:
        out.insert(at + 1, f"FileStorePath={store}")
    return "\n".join(out) + "\n"


class Venue:
    """The run's FIX session and the venue's side of its orders."""

    def __init__(self, args, journal, say):
        try:
            from runner import _fix
        except ImportError:
            raise InputError("--venue needs runner._fix, which this build lacks (QuickFIX, Debian's "
                             "libquickfix-dev, was not found when the host was built)") from None
        self.args, self.journal, self.say_line = args, journal, say
        self.fix = _fix.Session(settings_text(args.venue, f"{journal.path}.fix"))
        self.book = {}         # clordid -> the row of venue_orders
        self.dirty = set()     # rows changed since the last write
        self.reports, self.lines = [], []
        self.sends = []        # messages journaled, sent after the commit
        self.changed = False   # a report changed the broker: the state goes with the next commit
        self.logged_on = False
        self.answered = None   # the ClOrdIDs answered while the restart waits for them
        self.opens = []        # (Trade, works from this bar's open) of the orders placed during the bar
        self.engine = None

        def body(c):
            for statement in _TABLES:
                c.execute(statement)
            c.execute("INSERT OR IGNORE INTO meta VALUES ('venue_tag', ?)", (secrets.token_hex(4),))
            return True

        journal.transaction(body)
        c = journal.conn
        self.tag = c.execute("SELECT value FROM meta WHERE key = 'venue_tag'").fetchone()[0]
        self.killed = c.execute("SELECT 1 FROM meta WHERE key = 'venue_killed'").fetchone() is not None
        self.live = {}         # engine order id -> the ClOrdID it goes by at the venue now
        for row in c.execute(f"SELECT {', '.join(_COLUMNS)} FROM venue_orders ORDER BY rowid"):
            self.book[row[0]] = r = dict(zip(_COLUMNS, row))
            if r["role"] in ("entry", "replace") and r["status"] != "refused":
                self.live[r["id"]] = r["clordid"]
        self.recent = [r[0] for r in c.execute("SELECT time FROM events WHERE kind = 'order' AND time IS NOT NULL "
                                               "ORDER BY seq DESC LIMIT 1000")][::-1]

    def say(self, line):
        self.say_line(line, "venue")
        self.lines.append((time.time(), line))

    # ------------------------------------------------------------ the session

    def start(self, engine):
        """Logs on and brings every order not known final up to date, before the first bar."""
        self.engine = engine
        engine.broker._set_guard(self.guard)
        self.fix.start()
        self._wait(lambda: self.logged_on, "logon")
        asked = [r["clordid"] for r in self.book.values() if not r["final"] and r["role"] != "cancel"]
        self.answered = set()
        for clordid in asked:
            r = self.book[clordid]
            self.fix.send([(35, "H"), (11, clordid), (54, r["side"]), (55, self.symbol)])
        if asked:
            self._wait(lambda: self.answered >= set(asked), "answer to every status request")
            self.say(f"restart: {len(asked)} orders not known final asked for and answered")
        self.answered = None
        # A cancel not known done whose order the venue still works is asked again.
        for r in list(self.book.values()):
            if r["role"] == "cancel" and not r["final"] and not self.book[r["orig"]]["final"]:
                self._set(r["clordid"], status="superseded", final=1)
                self._plan_cancel(r["orig"], engine.last_start)
        self.commit()

    def _ask_unacknowledged(self):
        """After a logon again (a cut connection, a venue restarted): the status of
        every order sent that the venue has not acknowledged; one it does not know
        is sent again (its reports then come as for any order)."""
        pending = [r for r in self.book.values() if r["status"] == "pending" and r["role"] != "cancel"]
        for r in pending:
            self.fix.send([(35, "H"), (11, r["clordid"]), (54, r["side"]), (55, self.symbol)])
        if pending:
            self.say(f"logged on again: {len(pending)} orders not acknowledged asked for")

    @property
    def symbol(self):
        return self.engine.context.instrument or ""

    def _wait(self, done, what):
        limit = self.args.venue_wait
        give_up = time.monotonic() + limit
        while not done():
            left = give_up - time.monotonic()
            if left <= 0:
                raise InputError(f"--venue {self.args.venue}: no {what} from the venue within --venue-wait "
                                 f"({limit:g} s)")
            self._take(min(left, 0.5))

    def poll(self, timeout=0.0):
        """Takes what the session received and applies it; journaled at once when it
        changed anything."""
        if self._take(timeout):
            self.commit()

    def _take(self, timeout):
        events = self.fix.take(timeout)
        for kind, _session, fields in events:
            if kind == "logon":
                self.logged_on = True
                self.say("FIX session logged on")
                if self.answered is None and self.engine is not None:
                    self._ask_unacknowledged()
            elif kind == "logout":
                self.logged_on = False
                self.say("FIX session logged out")
            elif kind == "error":
                self.say(f"FIX: {fields}")
            elif kind == "reject":
                f = dict(fields)
                self.say(f"the venue rejected our message {f.get(45, '?')}: {f.get(58, 'no reason given')}")
            elif kind == "app":
                self._report(dict(fields))
        return bool(events)

    def _report(self, f):
        """Applies one application message from the venue, journaling it."""
        kind, clordid = f.get(35), f.get(11)
        raw = json.dumps({str(k): v for k, v in f.items()}, sort_keys=True)
        exec_type, status = f.get(150), f.get(39)
        last_qty, last_px, at = _number(f.get(32)), _number(f.get(31)), epoch(f.get(60))

        def journaled(note):
            self.reports.append((time.time(), clordid, exec_type, status, last_qty, last_px, at, note, raw))

        if kind == "9":  # OrderCancelReject
            journaled("cancel refused")
            what = "cancel"
            if clordid in self.book:
                r = self.book[clordid]
                self._set(clordid, status="refused", final=1)
                if r["role"] == "replace":  # the order goes on under its ClOrdID before
                    what = "replace"
                    if self.live.get(r["id"]) == clordid:
                        self.live[r["id"]] = r["orig"]
            self.say(f"the venue refused the {what} {clordid} of {f.get(41)}: {f.get(58, 'no reason given')}")
            return
        if kind != "8":
            journaled("not an ExecutionReport")
            self.say(f"a message of type {kind} from the venue, not one the runner takes; not applied")
            return
        if not clordid or exec_type is None or status is None:
            missing = ", ".join(name for name, v in (("ClOrdID", clordid), ("ExecType", exec_type),
                                                      ("OrdStatus", status)) if not v)
            journaled("malformed")
            self.say(f"an ExecutionReport without {missing} (ExecID {f.get(17)}); not applied")
            return
        if self.answered is not None and exec_type == "I":
            self.answered.add(clordid)
        r = self.book.get(clordid)
        if r is None:
            journaled("unknown order")
            self.say(f"an ExecutionReport for {clordid}, an order this run did not send (ExecType {exec_type}, "
                     f"OrdStatus {status}); not applied")
            return
        if exec_type == "I" and status == "8" and f.get(103) == "5":
            journaled("unknown to the venue: sent now")
            self.say(f"order {clordid} never reached the venue; sent now")
            self._send_row(r)
            return
        if r["final"] and exec_type != "I":
            journaled("after the order was final")
            self.say(f"a report for {clordid} after it was final (ExecType {exec_type}); not applied")
            return
        journaled(None)
        cum = _number(f.get(14))
        changes = {"status": status, "final": int(status in FINAL)}
        if cum is not None:
            changes.update(cum=int(cum), avg=_number(f.get(6)))
            if cum > r["cum"] and at is not None:
                changes["fill_at"] = at
        self._set(clordid, **changes)
        if exec_type == "F" and status == "1":
            self.say(f"order {clordid} partly filled: {last_qty:g} of {r['qty']} at {last_px!r}")
        if r["role"] == "replace" and exec_type == "5":
            self._set(r["orig"], status="replaced", final=1)
        if r["role"] in ("entry", "replace") and status in ("4", "8") and exec_type in ("4", "8"):
            asked = any(o["role"] == "cancel" and o["orig"] == clordid for o in self.book.values())
            if status == "8" or not asked:
                self._cancel_in_broker(r, "rejected" if status == "8" else "cancelled by the venue", f.get(58))
        if r["role"] == "cancel" and status == "4":
            self._set(r["orig"], status="4", final=1)
        self._check(r)

    def _cancel_in_broker(self, r, how, text):
        broker = self.engine.broker
        trade = next((t for t in broker.orders if t.id == r["id"]), None)
        why = text or "no reason given"
        if trade is None:
            self.say(f"order {r['clordid']} {how} ({why}), but the broker has it working no more: break, the "
                     "broker's state kept")
            return
        broker.cancel(trade)
        self.changed = True
        self.say(f"order {r['clordid']} {how} ({why}): cancelled in the broker")

    def _check(self, r):
        """The venue's fill against the broker's, once both have filled the order."""
        if r["checked"] or r["engine_px"] is None or r["cum"] < r["qty"] or r["avg"] is None:
            return
        self._set(r["clordid"], checked=1)
        if r["avg"] != r["engine_px"] or r["fill_at"] != r["engine_at"]:
            self.say(f"break: order {r['clordid']} filled by the venue at {r['avg']!r} on the bar of "
                     f"{format_time(r['fill_at']) if r['fill_at'] else '?'} UTC, by the broker at "
                     f"{r['engine_px']!r} on the bar of {format_time(r['engine_at'])} UTC")

    def _set(self, clordid, **values):
        self.book[clordid].update(values)
        self.dirty.add(clordid)

    # ------------------------------------------------------------ orders out

    def plan(self, events):
        """The venue's side of a bar's events: rows journaled with the bar, messages
        sent after its commit."""
        at_open = {t.id: o for t, o in self.opens}
        self.opens = []
        for e in events:
            kind, entry = e.get("kind"), f"{self.tag}-{e.get('id')}"
            if kind == "order":
                code = TYPES.get(str(e.get("entry_type")), "1")
                # An order from on_new_bar works from the next bar: its TransactTime is
                # just after its bar's start (the venue's first bar is the next one).
                since = e["time"] if at_open.get(e.get("id"), True) else e["time"] + 0.001
                self._plan(entry, e, "entry", SIDES.get(str(e.get("direction")), "1"), code,
                           e.get("entry") if code != "1" else None, since, None)
                self.live[e.get("id")] = entry
            elif kind in ("cancel", "expire"):
                live = self.live.get(e.get("id"), entry)
                if live in self.book and not self.book[live]["final"]:
                    self._plan_cancel(live, e["time"])
            elif kind == "modify" and entry in self.book and self.book[entry]["engine_px"] is None:
                # A working order's new level or quantity (an open trade's bracket goes out
                # with its exit).
                live = self.live.get(e.get("id"), entry)
                if not self.book[live]["final"]:
                    self._plan_replace(live, e)
            elif kind == "fill" and entry in self.book:
                live = self.live.get(e.get("id"), entry)
                self._set(live, engine_px=e.get("price"), engine_at=e.get("time"))
                self._check(self.book[live])
            elif kind == "exit" and entry in self.book:
                reason = str(e.get("reason"))
                code, level = ("3", e.get("stop")) if reason == "stop" else \
                    ("2", e.get("target")) if reason == "target" else ("1", None)
                side = "2" if self.book[entry]["side"] == "1" else "1"
                self._plan(f"{entry}-X", e, "exit", side, code, level, e["time"], entry)
                self._set(f"{entry}-X", engine_px=e.get("price"), engine_at=e.get("time"))

    def _plan(self, clordid, e, role, side, code, level, since, orig):
        self.book[clordid] = {"clordid": clordid, "id": e.get("id"), "role": role, "side": side,
                              "qty": int(e["quantity"]), "kind": code, "level": level, "since": since, "orig": orig,
                              "status": "pending", "cum": 0, "avg": None, "fill_at": None, "final": 0,
                              "engine_px": None, "engine_at": None, "checked": 0}
        self.dirty.add(clordid)
        self._send_row(self.book[clordid])

    def _send_row(self, r):
        fields = [(35, "D"), (11, r["clordid"]), (55, self.symbol), (54, r["side"]), (38, r["qty"]),
                  (40, r["kind"]), (60, stamp(r["since"])), (21, "1")]
        if r["kind"] == "2":
            fields.append((44, repr(float(r["level"]))))
        elif r["kind"] == "3":
            fields.append((99, repr(float(r["level"]))))
        self.sends.append(fields)

    def _plan_replace(self, orig, e):
        """OrderCancelReplaceRequest of the order under `orig` (its ClOrdID now)."""
        o = self.book[orig]
        entry = f"{self.tag}-{e.get('id')}"
        n = sum(r["role"] == "replace" and r["id"] == o["id"] for r in self.book.values())
        clordid = f"{entry}-R{n + 1}"
        level = e.get("entry") if o["kind"] != "1" else None
        self.book[clordid] = {**o, "clordid": clordid, "role": "replace", "qty": int(e["quantity"]), "level": level,
                              "since": e["time"], "orig": orig, "status": "pending", "cum": 0, "avg": None,
                              "fill_at": None, "final": 0, "engine_px": None, "engine_at": None, "checked": 0}
        self.dirty.add(clordid)
        self.live[o["id"]] = clordid
        # From the next bar, as a modification in on_new_bar takes effect.
        fields = [(35, "G"), (11, clordid), (41, orig), (55, self.symbol), (54, o["side"]), (38, int(e["quantity"])),
                  (40, o["kind"]), (60, stamp(e["time"] + 0.001)), (21, "1")]
        if o["kind"] == "2":
            fields.append((44, repr(float(level))))
        elif o["kind"] == "3":
            fields.append((99, repr(float(level))))
        self.sends.append(fields)

    def _plan_cancel(self, orig, at):
        n = sum(r["role"] == "cancel" and r["orig"] == orig for r in self.book.values())
        o = self.book[orig]
        clordid = f"{orig}-C{n + 1}"
        self.book[clordid] = {**o, "clordid": clordid, "role": "cancel", "kind": None, "level": None, "since": None,
                              "orig": orig, "status": "pending", "cum": 0, "avg": None, "fill_at": None,
                              "final": 0, "engine_px": None, "engine_at": None, "checked": 0}
        self.dirty.add(clordid)
        self.sends.append([(35, "F"), (11, clordid), (41, orig), (55, self.symbol), (54, o["side"]),
                           (38, o["qty"]), (60, stamp(at if at is not None else time.time()))])

    def write(self, c):
        """Inside a transaction: the rows changed, the reports and lines taken, the
        kill switch and the session's state."""
        if self.dirty:
            c.executemany(f"INSERT OR REPLACE INTO venue_orders ({', '.join(_COLUMNS)}) VALUES "
                          f"({', '.join('?' * len(_COLUMNS))})",
                          [tuple(self.book[k][col] for col in _COLUMNS) for k in sorted(self.dirty)])
        if self.reports:
            c.executemany("INSERT INTO venue_reports (received, clordid, exec_type, status, last_qty, last_px, at, "
                          "note, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", self.reports)
        if self.lines:
            c.executemany("INSERT INTO venue_lines (at, line) VALUES (?, ?)", self.lines)
        if self.killed:
            c.execute("INSERT OR REPLACE INTO meta VALUES ('venue_killed', '1')")
        c.execute("INSERT OR REPLACE INTO meta VALUES ('venue_state', ?)", (json.dumps(self.fix.states()),))
        self.dirty, self.reports, self.lines = set(), [], []

    def commit(self):
        """Journals what changed in a transaction of its own, then sends what it planned."""
        def body(c):
            self.write(c)
            return True

        self.journal.transaction(body)
        self.sent()

    def sent(self):
        """After the commit that journaled them: the messages go out."""
        sends, self.sends = self.sends, []
        for fields in sends:
            self.fix.send(fields)

    # ------------------------------------------------------------ risk and the kill switch

    def guard(self, trade, at_open):
        """The risk limits, as the strategy places `trade`: None, or why it is refused.
        Notes whether it works from this bar's open (`at_open`) or from the next bar."""
        args, engine = self.args, self.engine
        broker = engine.broker
        if self.killed:
            return "the kill switch is on"
        qty = int(trade.quantity)
        if args.max_order is not None and qty > args.max_order:
            return f"risk: order size {qty} over --max-order {args.max_order}"
        if args.max_position is not None:
            net = int(broker.position) + sum(_signed(t) for t in broker.orders)
            after = net + (qty if str(trade.direction).endswith("BUY") else -qty)
            if abs(after) > args.max_position:
                return f"risk: a position of {after} with the working orders, over --max-position {args.max_position}"
        now = engine.last_start
        if args.max_orders_a_minute is not None and now is not None:
            recent = sum(now - 60 < t <= now for t in self.recent)
            if recent >= args.max_orders_a_minute:
                return f"risk: {recent} orders within the minute, --max-orders-a-minute {args.max_orders_a_minute}"
        if args.max_daily_loss is not None and now is not None:
            loss = self._day_start_equity(now) - float(broker.equity)
            if loss > args.max_daily_loss:
                return f"risk: the day's loss {loss:.2f} over --max-daily-loss {args.max_daily_loss:g}"
        if now is not None:
            self.recent = [t for t in self.recent if now - 60 < t] + [now]
        self.opens.append((trade, at_open))
        return None

    def _day_start_equity(self, now):
        rule = self.engine.period_rule
        today = rule.day_of(np.array([now]))[0]
        for start, equity in self.journal.conn.execute(
                "SELECT start, equity FROM bars WHERE start < ? ORDER BY start DESC LIMIT 10000", (now,)):
            if rule.day_of(np.array([start]))[0] < today:
                return float(equity)
        return float(self.engine.context.initial_cash)

    def kill(self, how):
        """The kill switch: every working order cancelled, every open trade closed (at the
        next bar's open), every order after refused."""
        broker = self.engine.broker
        working, opened = list(broker.orders), [t for t in broker.open_trades]
        for t in working:
            broker.cancel(t)
        for t in opened:
            broker.close(t)
        self.killed = self.changed = True
        self.say(f"kill switch ({how}): {len(working)} working orders cancelled, {len(opened)} open trades closed")

    def settle(self):
        """At the end of the run: waits (up to --venue-wait) until the venue has
        acknowledged every message sent, and journals what it said."""
        try:
            self._wait(lambda: not any(r["status"] == "pending" for r in self.book.values()),
                       "acknowledgement of every order sent")
        except InputError as exc:
            self.say(f"{exc}; the restart asks for them")
        self.commit()

    def close(self):
        self.fix.close()


def _signed(trade):
    return int(trade.quantity) if str(trade.direction).endswith("BUY") else -int(trade.quantity)


def venue_status(conn):
    """The FIX session's state as last journaled, or None for a run without a venue."""
    row = conn.execute("SELECT value FROM meta WHERE key = 'venue_state'").fetchone()
    if row is None:
        return None
    states = json.loads(row[0])
    for s in states:
        for key in ("last_received_at", "last_sent_at"):
            s[key] = f"{format_time(s[key])} UTC" if s.get(key) else None
    return states
