#!/usr/bin/env python3
"""Crash test of the paper-trading runner (python -m runner.paper).

    scripts/paper-crash.py FEED --work DIR [--kills N] [--seed S] [--json OUT] [-- RUNNER OPTIONS]

Runs the runner on FEED (one bar a line after its header) once without interruption
(DIR/reference.db), then again into DIR/crashed.db, killing it with SIGKILL at seeded
random points and starting it again each time, until it ends on its own. The killed
runs follow (--follow) a copy of FEED that this script lengthens to the bar it aims
at, so that a runner never gets further than that however slow or fast the machine:
a kill or a stop waits for the runner's reports (BARCORE_PAPER_TRACE), never for a
time. Both runs read their feed by the same relative name, from DIR/reference and
DIR/crashed. The kills alternate between three aims:

- inside a commit: the runner holds every transaction before its COMMIT
  (BARCORE_PAPER_PAUSE, as long as --timeout) and is killed in the first one it holds,
  that of the first bar after the journal's;
- between bars: killed once it reports the commit of the copy's last bar, a random
  number of bars on, when it waits for more;
- anywhere: killed a random delay after its first commit; where it landed is told by
  its last report.

After every kill the journal must hold whole bars only: no event without its bar, the
bar held inside its commit absent, every bar reported committed present, the stored state at or
before the last bar (a restart feeds the bars after it again, and refuses to go on
when they give other events than the journal holds). Two further stops, by SIGTERM
and by SIGINT, must end the runner with status 0 after the bar in hand, its state
stored with it. At the end the two journals must
be identical: every bar, every order, fill and exit with its money, and the exported
report. Prints a table; --json writes the summary. Exit status 0 when everything
matches, 1 otherwise.

Child interpreters start with BARCORE_SUBPROCESS_PREFIX in front (an emulator).
"""

import argparse
import json
import os
import random
import shlex
import signal
import sqlite3
import subprocess
import sys
import threading
import time

AIMS = ("inside a commit", "between bars", "anywhere")


def runner_command(feed, db, options):
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    return prefix + [sys.executable, "-m", "runner.paper", feed, "--db", db, "--quiet"] + options


class Feed:
    """A copy of the feed's lines in `folder`, under the feed's own name, that holds the
    header and the first `bars` bar lines (grow)."""

    def __init__(self, lines, folder, name):
        self.lines, self.folder, self.name = lines, folder, name
        os.makedirs(folder)
        self.held = 0
        with open(os.path.join(folder, name), "w", encoding="utf-8") as handle:
            handle.write(lines[0] + "\n")

    def grow(self, bars):
        if bars > self.held:
            with open(os.path.join(self.folder, self.name), "a", encoding="utf-8") as handle:
                handle.write("".join(line + "\n" for line in self.lines[1 + self.held:1 + bars]))
            self.held = bars


def run_plain(feed, db, options, timeout):
    proc = subprocess.run(runner_command(feed.name, db, options), check=False, capture_output=True, text=True,
                          timeout=timeout, cwd=feed.folder)
    if proc.returncode != 0:
        raise SystemExit(f"paper-crash: the runner failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc


class Traced:
    """The runner with its commit reports read as they come."""

    def __init__(self, feed, db, options, pause):
        env = dict(os.environ, BARCORE_PAPER_TRACE="1", BARCORE_PAPER_PAUSE=str(pause))
        self.proc = subprocess.Popen(runner_command(feed.name, db, ["--follow"] + options), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=feed.folder)
        self.events = []     # ("commit" | "committed", bar start or None)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                if line.startswith("paper-trace: "):
                    word, at = line.split()[1:3]
                    self.events.append((word, None if at == "None" else float(at)))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, word, count, timeout, at=None):
        """Waits until `count` reports of `word` came, or one of `word` for the bar
        starting at `at` (True), or the runner ended (False)."""
        deadline = time.monotonic() + timeout

        def came():
            if at is not None:
                return (word, at) in self.events
            return sum(1 for w, when in self.events if w == word and when is not None) >= count

        with self.changed:
            while not came():
                if self.proc.poll() is not None and not self.reader.is_alive():
                    return False
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"paper-crash: no {word} report within {timeout} s")
                self.changed.wait(min(left, 0.5))
            return True

    def last(self):
        with self.changed:
            return self.events[-1] if self.events else None

    def stop(self, signum, timeout):
        self.proc.send_signal(signum)
        self.proc.wait(timeout)
        self.reader.join(timeout)
        return self.proc.returncode


def db_state(db):
    """(bars, last bar start, bar of the stored state, events without their bar)."""
    if not os.path.exists(db):
        return 0, None, None, 0
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        bars, last = conn.execute("SELECT count(*), max(start) FROM bars").fetchone()
        state = conn.execute("SELECT bar FROM state").fetchone() or (None,)
        orphans = conn.execute("SELECT count(*) FROM events WHERE bar NOT IN (SELECT start FROM bars)").fetchone()[0]
    except sqlite3.OperationalError:  # killed before the schema was made
        return 0, None, None, 0
    finally:
        conn.close()
    return bars, last, state[0], orphans


def journal_rows(db):
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return {table: conn.execute(f"SELECT * FROM {table} ORDER BY 1").fetchall()
                for table in ("bars", "events", "refusals")}
    finally:
        conn.close()


def export_text(db, path):
    prefix = shlex.split(os.environ.get("BARCORE_SUBPROCESS_PREFIX", ""))
    subprocess.run(prefix + [sys.executable, "-m", "runner.paper", "export", db, "--json", path], check=True,
                   capture_output=True, timeout=600)
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def stamp(seconds):
    if seconds is None:
        return "-"
    return time.strftime("%Y-%m-%d %H:%M", time.gmtime(seconds))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("feed")
    p.add_argument("--work", required=True, help="folder for the two databases (made; must not hold them)")
    p.add_argument("--kills", type=int, default=6)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--pause", type=float, default=0.02, help="seconds held inside a commit (default 0.02)")
    p.add_argument("--timeout", type=float, default=600, help="seconds any one step may take")
    p.add_argument("--json", help="write the summary here")
    argv = list(sys.argv[1:] if argv is None else argv)
    cut = argv.index("--") if "--" in argv else len(argv)
    args, options = p.parse_args(argv[:cut]), argv[cut + 1:]
    os.makedirs(args.work, exist_ok=True)
    reference, crashed = os.path.join(args.work, "reference.db"), os.path.join(args.work, "crashed.db")
    for path in (reference, crashed, os.path.join(args.work, "reference"), os.path.join(args.work, "crashed")):
        if os.path.exists(path):
            raise SystemExit(f"paper-crash: {path} exists; give a fresh --work folder")
    rng = random.Random(args.seed)
    with open(args.feed, encoding="utf-8") as handle:
        lines = [line for line in handle.read().splitlines() if line.strip()]
    name = os.path.basename(args.feed)
    whole = Feed(lines, os.path.join(args.work, "reference"), name)
    whole.grow(len(lines) - 1)
    run_plain(whole, reference, options, args.timeout)
    total = db_state(reference)[0]
    if total < 6:
        raise SystemExit(f"paper-crash: the feed gives {total} bars; the test needs more")
    if total != len(lines) - 1:
        raise SystemExit(f"paper-crash: the feed has {len(lines) - 1} bar lines and gives {total} bars; "
                         "give it one bar a line")
    conn = sqlite3.connect(f"file:{reference}?mode=ro", uri=True)
    try:
        starts = [row[0] for row in conn.execute("SELECT start FROM bars ORDER BY start")]
    finally:
        conn.close()
    feed = Feed(lines, os.path.join(args.work, "crashed"), name)
    # The kills go up to here at most: bars are left for the two stops and the last run.
    reach = total - 3

    rows, faults, restarts = [], [], 0
    for number in range(1, args.kills + 1):
        aim = AIMS[(number - 1) % len(AIMS)]
        done = db_state(crashed)[0]
        ahead = rng.randint(1, max(1, min(total - done - 1, total // (2 * args.kills))))
        target = max(2, min(done + ahead, reach))  # a first run takes two bars to know the bar length
        feed.grow(target)
        # Inside a commit: every commit is held, and the kill comes in the first. Otherwise
        # a commit is held for the pause (anywhere) or not at all (between bars).
        pause = {"inside a commit": args.timeout, "between bars": 0, "anywhere": args.pause}[aim]
        runner = Traced(feed, crashed, options, pause)
        restarts += 1
        if aim == "anywhere":
            runner.wait_for("committed", 1, args.timeout)
            time.sleep(rng.uniform(0, 0.05))
            came = runner.proc.poll() is None
        elif aim == "inside a commit":
            came = runner.wait_for("commit", 1, args.timeout)
        else:
            came = runner.wait_for("committed", 1, args.timeout, at=starts[target - 1])
        last = runner.last()
        code = runner.stop(signal.SIGKILL, args.timeout)
        if not came or code != -signal.SIGKILL:
            landed = "ended before the kill"
        elif last is None:
            landed = "before the first commit"
        bars, last_bar, state_bar, orphans = db_state(crashed)
        if came and code == -signal.SIGKILL and last is not None:
            # Reported "commit X" last: killed inside that commit, or (without the pause) just
            # after it, before its report: the journal tells which, and both leave it whole.
            held = last[0] == "commit" and last[1] is not None and (last_bar is None or last[1] > last_bar)
            landed = "inside a commit" if held or (last[0] == "commit" and last[1] is None) else "between bars"
        consistent = orphans == 0 and (state_bar is None or state_bar <= last_bar)
        if aim == "inside a commit" and landed != "inside a commit":
            consistent = False  # held inside the transaction, the bar must not be there
        if landed == "between bars" and last[1] is not None and (last_bar is None or last[1] > last_bar):
            consistent = False  # a bar reported committed must be there (reports may lag behind)
        if not consistent:
            faults.append(f"kill {number}: journal after the kill: {bars} bars, last {last_bar}, state at "
                          f"{state_bar}, {orphans} events without their bar")
        rows.append({"kill": number, "aimed": aim, "landed": landed, "bars_kept": bars, "last_bar": stamp(last_bar),
                     "consistent": consistent})

    stops = []
    for signum, left in ((signal.SIGTERM, 2), (signal.SIGINT, 1)):  # bars left after each stop, at least
        before = db_state(crashed)[0]
        if before >= total - left:
            break
        # The signal comes once the runner has committed the copy's last bar and waits for
        # more: it must end with status 0, its state stored with that bar.
        target = rng.randint(before + 1, min(before + 1 + total // (2 * args.kills), total - left))
        feed.grow(target)
        runner = Traced(feed, crashed, options, args.pause)
        restarts += 1
        runner.wait_for("committed", 1, args.timeout, at=starts[target - 1])
        code = runner.stop(signum, args.timeout)
        name = signal.Signals(signum).name
        bars, last_bar, state_bar, orphans = db_state(crashed)
        told = any(f"stopped by {name}" in line for line in runner.lines)
        ok = code == 0 and told and state_bar == last_bar and orphans == 0
        if not ok:
            faults.append(f"{name}: status {code}, said {'so' if told else 'nothing'}, {bars} bars, state at "
                          f"{state_bar}")
        stops.append({"signal": name, "status": code, "bars_kept": bars, "clean": ok})

    feed.grow(total)
    run_plain(feed, crashed, options, args.timeout)
    restarts += 1
    ref_rows, got_rows = journal_rows(reference), journal_rows(crashed)
    compare = {table: ref_rows[table] == got_rows[table] for table in ref_rows}
    events = ref_rows["events"]
    kinds = {}
    for row in events:
        kinds[row[3]] = kinds.get(row[3], 0) + 1
    keys = [(row[3], row[4]) for row in got_rows["events"]]
    compare["no event doubled"] = len(keys) == len(set(keys))
    compare["export"] = (export_text(reference, os.path.join(args.work, "reference.json"))
                         == export_text(crashed, os.path.join(args.work, "crashed.json")))
    summary = {"feed": args.feed, "bars": total, "seed": args.seed, "kills": rows, "stops": stops,
               "restarts": restarts, "events": kinds, "identical": compare, "faults": faults,
               "ok": all(compare.values()) and not faults}

    print(f"{'kill':>4}  {'aimed at':<16}  {'landed':<22}  {'bars kept':>9}  {'last bar (UTC)':<16}  consistent")
    for r in rows:
        print(f"{r['kill']:>4}  {r['aimed']:<16}  {r['landed']:<22}  {r['bars_kept']:>9}  {r['last_bar']:<16}  "
              f"{'yes' if r['consistent'] else 'NO'}")
    for s in stops:
        print(f"{s['signal']}: exit status {s['status']}, {s['bars_kept']} bars kept, "
              f"{'clean' if s['clean'] else 'NOT CLEAN'}")
    landed = {}
    for r in rows:
        landed[r["landed"]] = landed.get(r["landed"], 0) + 1
    print(f"kills {len(rows)} ({', '.join(f'{v} {k}' for k, v in landed.items())}), restarts {restarts}, "
          f"{total} bars, events {kinds}")
    print("against the uninterrupted run: " + ", ".join(f"{k} {'identical' if v else 'DIFFERENT'}"
                                                          if k not in ("no event doubled",) else
                                                          f"{k}: {'yes' if v else 'NO'}"
                                                          for k, v in compare.items()))
    for fault in faults:
        print(f"fault: {fault}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(summary, handle, indent=2)
    return 0 if summary["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
