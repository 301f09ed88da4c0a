#!/usr/bin/env python3
"""A simulated FIX 4.4 venue, to test the live runner against: QuickFIX's acceptor
(runner._fix), listening on 127.0.0.1 only, filling orders from a bar file.

    scripts/fix-venue.py BARS --dir DIR [--port P] [--sender VENUE] [--target RUNNER]
                         [--spread S] [--reject N,...] [--partial N,...] [--hold] [--at-once] [--drop-after N]
                         [--fresh]

The bars are read as the backtest reads them (--spread as its option). The fill rule is the engine's table for an entry: an order works from its
TransactTime (60) on, the first bar starting then or later being its first; a
Market order fills at that bar's open, a Limit or Stop one on the first bar that
reaches its level, at the level, or at the bar's open when the bar opens beyond
it; a buy takes the ask, a sell the bid. An order no bar fills stays New. A fill is
reported, its TransactTime the start of the bar it filled on, once the runner is
past that bar: when a message of the runner carries a later TransactTime (each of
its messages carries the bar it is at); a cancel cancels a fill on its own bar or
later. With --at-once every fill is reported as its order comes.

Switches: --reject N,... rejects the Nth, ... NewOrderSingle (counting from 1);
--partial N,... fills those in two reports (half, then the rest, at one price);
--hold keeps every report back until the command ``release``; --drop-after N drops
the connection right after the Nth NewOrderSingle, before any report of it (the
report goes out at the next logon). DIR holds QuickFIX's store (sequence numbers,
the messages sent), the venue's orders (orders.json, written before any report of
them goes out) and its log; --fresh empties DIR first: a venue restarted without its
store.

The log (DIR/received.log) has one line per application message received: its
MsgType, ClOrdID, PossDupFlag (Y when QuickFIX resent it) and whether it was new to
the venue; a new order's line is written once the book holds it (a venue killed
before has not taken it: the runner's status request finds it unknown and sends it). A ClOrdID in two NewOrderSingle lines not marked PossDup is an order sent
twice.

An OrderCancelReplaceRequest gives a working order its new quantity and level from its
TransactTime on (ExecType Replaced); one of an order done is refused
(OrderCancelReject).

Standard input takes commands, one a line: ``drop`` (cut the connection),
``cancel CLORDID`` (an unsolicited cancel), ``unknown`` (a report of an order no one
sent), ``malformed`` (an ExecutionReport without its OrdStatus), ``release``,
``quit``. Standard output says ``venue: listening PORT``, ``venue: logon``,
``venue: logout``, ``venue: got TYPE CLORDID`` and ``venue: sent TYPE CLORDID
STATUS`` (flushed), for a test to wait on; with --clock each after the wall clock
(epoch seconds) of its moment (make bench-live).
"""

import argparse
import json
import math
import os
import queue
import shutil
import sys
import threading
import time
from datetime import UTC, datetime

from runner.data import load

from runner import _fix

SETTINGS = """[DEFAULT]
ConnectionType=acceptor
SocketAcceptPort={port}
FileStorePath={store}
StartTime=00:00:00
EndTime=00:00:00
UseDataDictionary=N
ResetOnLogon=N
[SESSION]
BeginString=FIX.4.4
SenderCompID={sender}
TargetCompID={target}
"""

FINAL = {"2", "4", "8"}  # Filled, Canceled, Rejected


def stamp(epoch):
    """A UTCTimestamp to the millisecond, rounded (not cut: 0.001 after a second is
    not 0.000999...)."""
    ms = round(epoch * 1000)
    return f"{datetime.fromtimestamp(ms // 1000, UTC).strftime('%Y%m%d-%H:%M:%S')}.{ms % 1000:03d}"


def epoch(text):
    for fmt in ("%Y%m%d-%H:%M:%S.%f", "%Y%m%d-%H:%M:%S"):
        try:
            return datetime.strptime(text, fmt).replace(tzinfo=UTC).timestamp()
        except ValueError:
            pass
    raise ValueError(f"not a UTCTimestamp: {text!r}")


def fill_of(bars, side, kind, level, since):
    """(bar start, price) of the first fill of an entry, or None: the engine's rule."""
    import numpy as np

    first = int(np.searchsorted(bars.start, since, "left"))
    buy = side == "1"
    for i in range(first, len(bars)):
        o = float(bars.ask_open[i] if buy else bars.bid_open[i])
        if kind == "1":
            return float(bars.start[i]), o
        hi = float(bars.ask_high[i] if buy else bars.bid_high[i])
        lo = float(bars.ask_low[i] if buy else bars.bid_low[i])
        if (kind == "2") == buy:  # a buy limit or a sell stop: reached from above
            if lo <= level:
                return float(bars.start[i]), min(o, level)
        elif hi >= level:
            return float(bars.start[i]), max(o, level)
    return None


class Venue:
    def __init__(self, args):
        self.args = args
        self.bars = load(args.bars, spread=args.spread)
        self.path = os.path.join(args.dir, "orders.json")
        self.orders, self.seen, self.clock = {}, 0, -math.inf
        if os.path.exists(self.path):
            with open(self.path) as f:
                saved = json.load(f)
            self.orders, self.seen, self.clock = saved["orders"], saved["seen"], saved["clock"]
        self.held = []
        self.pending = []  # events taken while waiting for a drop
        self.hold = args.hold
        self.log = open(os.path.join(args.dir, "received.log"), "a", buffering=1)  # noqa: SIM115  the run's whole life
        store = os.path.join(args.dir, "store")
        self.fix = _fix.Session(SETTINGS.format(port=args.port, store=store, sender=args.sender,
                                                target=args.target), acceptor=True)

    def say(self, text):
        clock = f"{time.time():.6f} " if self.args.clock else ""
        print(f"venue: {clock}{text}", flush=True)

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"orders": self.orders, "seen": self.seen, "clock": self.clock}, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)

    def report(self, order, exec_type, status, *, last=None, text=None, at=None, request=None, orig=None):
        fields = [(35, "8"), (37, order["order_id"]), (11, request or order["clordid"]),
                  (17, f"{order['order_id']}-{len(order['reports']) + 1}"), (150, exec_type), (39, status),
                  (55, order["symbol"]), (54, order["side"]), (38, order["qty"]), (14, order["cum"]),
                  (151, order["qty"] - order["cum"] if status not in FINAL else 0), (6, order["avg"])]
        if last is not None:
            fields += [(32, last[0]), (31, repr(last[1]))]
        if request or orig:
            fields.append((41, orig or order["clordid"]))
        fields.append((60, stamp(at if at is not None else order["since"])))
        if text:
            fields.append((58, text))
        order["reports"].append(exec_type)
        return fields

    def drop(self):
        """Cuts the connection and waits until QuickFIX has seen it go (what comes
        meanwhile is handled after)."""
        self.fix.disconnect()
        while True:
            events = self.fix.take(None)
            gone = [i for i, e in enumerate(events) if e[0] == "logout"]
            self.pending += events if not gone else events[:gone[0]] + events[gone[0] + 1:]
            if gone:
                break
        self.say("dropped")

    def send(self, fields, what):
        if self.hold:
            self.held.append((fields, what))
        else:
            self.fix.send(fields)
            self.say(f"sent {what}")

    def new_order(self, f, possdup):
        clordid = f.get(11, "")
        known = clordid in self.orders
        self.say(f"got D {clordid}")
        if known:  # a resend of an order the venue has: its reports went out (or go out) already
            self.log.write(f"D {clordid} possdup={'Y' if possdup else 'N'} new=N\n")
            return
        self.seen += 1
        order = {"clordid": clordid, "order_id": f"V{self.seen}", "side": f.get(54, "1"), "symbol": f.get(55, ""),
                 "qty": int(float(f.get(38, "0"))), "kind": f.get(40, "1"), "level": float(f.get(44, f.get(99, "0"))),
                 "since": epoch(f[60]) if 60 in f else -math.inf, "cum": 0, "avg": 0.0, "status": "0", "reports": []}
        self.orders[clordid] = order
        outgoing = []
        if self.seen in self.args.reject or order["qty"] < 1:
            order["status"] = "8"
            outgoing.append((self.report(order, "8", "8", text="rejected by the venue"), f"8 {clordid} 8"))
        else:
            outgoing.append((self.report(order, "0", "0"), f"8 {clordid} 0"))
            found = fill_of(self.bars, order["side"], order["kind"], order["level"], order["since"])
            if found is not None:
                order["fill"] = [*found, self.seen in self.args.partial and order["qty"] > 1]
                if self.args.at_once:
                    outgoing += self.filled(order)
        self.save()  # the book before any report of it leaves, and before the log has it
        self.log.write(f"D {clordid} possdup={'Y' if possdup else 'N'} new=Y\n")
        if self.args.drop_after and self.seen == self.args.drop_after:
            self.drop()
        for fields, what in outgoing:
            self.send(fields, what)

    def filled(self, order):
        """The reports of an order's fill, which the book then holds."""
        at, price, partly = order.pop("fill")
        qty = order["qty"]
        out = []
        for n, part in enumerate([qty // 2, qty - qty // 2] if partly else [qty]):
            order["cum"] += part
            order["avg"] = price
            order["status"] = "2" if order["cum"] == qty else "1"
            out.append((self.report(order, "F", order["status"], last=(part, price), at=at),
                        f"8 {order['clordid']} {order['status']}"))
        return out

    def advance(self, f):
        """The runner is at the bar of the message's TransactTime: the fills of the bars
        before it go out, in bar order."""
        at = epoch(f[60]) if 60 in f else None
        if at is None or at <= self.clock:
            return
        self.clock = at
        book = {o["order_id"]: o for o in self.orders.values()}  # an order replaced is under both ClOrdIDs
        due = sorted((o["fill"][0], o["order_id"], o) for o in book.values()
                     if "fill" in o and o["fill"][0] < at and o["status"] not in FINAL)
        outgoing = []
        for _, _, order in due:
            outgoing += self.filled(order)
        if due:
            self.save()
        for fields, what in outgoing:
            self.send(fields, what)

    def cancel(self, f, unsolicited=False):
        clordid = f.get(41, "")
        order = self.orders.get(clordid)
        if not unsolicited:
            self.log.write(f"F {f.get(11, '')} orig={clordid}\n")
            self.say(f"got F {clordid}")
        if order is None or order["status"] in FINAL:
            fields = [(35, "9"), (37, order["order_id"] if order else "NONE"), (11, f.get(11, "")), (41, clordid),
                      (39, order["status"] if order else "8"), (434, "1"),
                      (102, "0" if order else "1"), (58, "too late to cancel" if order else "unknown order")]
            self.send(fields, f"9 {clordid}")
            return
        order["status"] = "4"
        order.pop("fill", None)
        self.save()
        request = None if unsolicited else f.get(11)
        self.send(self.report(order, "4", "4", text="cancelled by the venue" if unsolicited else None,
                              request=request), f"8 {request or clordid} 4")

    def replace(self, f):
        """OrderCancelReplaceRequest: the order's new quantity and level, from the
        request's TransactTime on; it goes by the new ClOrdID (the old one still finds it)."""
        orig, new = f.get(41, ""), f.get(11, "")
        self.log.write(f"G {new} orig={orig}\n")
        self.say(f"got G {new}")
        if new in self.orders:
            return  # a resend
        order = self.orders.get(orig)
        if order is None or order["status"] in FINAL:
            self.send([(35, "9"), (37, order["order_id"] if order else "NONE"), (11, new), (41, orig),
                       (39, order["status"] if order else "8"), (434, "2"), (102, "0" if order else "1"),
                       (58, "too late to replace" if order else "unknown order")], f"9 {new}")
            return
        order["qty"] = int(float(f.get(38, order["qty"])))
        if 44 in f or 99 in f:
            order["level"] = float(f.get(44, f.get(99)))
        since = epoch(f[60]) if 60 in f else order["since"]
        order.pop("fill", None)
        found = fill_of(self.bars, order["side"], order["kind"], order["level"], since)
        order["clordid"] = new
        self.orders[new] = order
        outgoing = [(self.report(order, "5", order["status"], orig=orig), f"8 {new} 5")]
        if found is not None:
            order["fill"] = [*found, False]
            if self.args.at_once:
                outgoing += self.filled(order)
        self.save()
        for fields, what in outgoing:
            self.send(fields, what)

    def status_request(self, f):
        clordid = f.get(11, "")
        self.log.write(f"H {clordid}\n")
        self.say(f"got H {clordid}")
        order = self.orders.get(clordid)
        if order is None:
            self.send([(35, "8"), (37, "NONE"), (11, clordid), (17, f"S-{clordid}"), (150, "I"), (39, "8"),
                       (55, f.get(55, "")), (54, f.get(54, "1")), (14, 0), (151, 0), (6, 0), (103, "5"),
                       (58, "unknown order")], f"8 {clordid} unknown")
            return
        self.send(self.report(order, "I", order["status"]), f"8 {clordid} {order['status']}")

    def on_app(self, fields):
        f = dict(fields)
        possdup = f.get(43) == "Y"
        kind = f.get(35)
        self.advance(f)
        if kind == "D":
            self.new_order(f, possdup)
        elif kind == "F":
            self.cancel(f)
        elif kind == "H":
            self.status_request(f)
        elif kind == "G":
            self.replace(f)
        else:
            self.log.write(f"{kind} -\n")
            self.say(f"got {kind}")

    def command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            return False
        if words[0] == "drop":
            self.drop()
        elif words[0] == "release":
            self.hold, held, self.held = False, self.held, []
            for fields, what in held:
                self.fix.send(fields)
                self.say(f"sent {what}")
        elif words[0] == "cancel" and len(words) == 2:
            self.cancel({41: words[1]}, unsolicited=True)
        elif words[0] == "unknown":
            self.send([(35, "8"), (37, "V999"), (11, "NOBODY"), (17, "X-unknown"), (150, "F"), (39, "2"),
                       (55, "EURUSD"), (54, "1"), (38, 1), (14, 1), (151, 0), (6, 1.0), (32, 1), (31, 1.0)],
                      "8 NOBODY 2")
        elif words[0] == "malformed":
            self.send([(35, "8"), (37, "V998"), (11, words[1] if len(words) > 1 else "NOBODY"), (17, "X-bad"),
                       (150, "F")], "8 malformed")
        else:
            self.say(f"unknown command {line.strip()!r}")
        return True

    def run(self):
        self.fix.start()
        self.say(f"listening {self.fix.port}")
        self.commands = queue.Queue()
        threading.Thread(target=self._commands, daemon=True).start()
        going = True
        while going:
            # Commands and messages are handled on this one thread, in turn.
            while going and not self.commands.empty():
                going = self.command(self.commands.get())
            events, self.pending = self.pending + self.fix.take(0 if self.pending else 0.05), []
            for kind, _session, fields in events:
                if kind == "app":
                    self.on_app(fields)
                elif kind in ("logon", "logout"):
                    self.say(kind)
                elif kind == "error":
                    self.say(f"error {fields}")
        self.fix.close()
        return 0

    def _commands(self):
        for line in sys.stdin:
            self.commands.put(line)
        self.commands.put("quit")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("bars")
    p.add_argument("--dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--sender", default="VENUE")
    p.add_argument("--target", default="RUNNER")
    p.add_argument("--reject", type=lambda s: {int(x) for x in s.split(",")}, default=set())
    p.add_argument("--partial", type=lambda s: {int(x) for x in s.split(",")}, default=set())
    p.add_argument("--hold", action="store_true")
    p.add_argument("--at-once", action="store_true")
    p.add_argument("--clock", action="store_true")
    p.add_argument("--drop-after", type=int, default=0)
    p.add_argument("--fresh", action="store_true")
    p.add_argument("--spread", type=float, default=None)
    args = p.parse_args(argv)
    if args.fresh:
        shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir, exist_ok=True)
    return Venue(args).run()


if __name__ == "__main__":
    sys.exit(main())
