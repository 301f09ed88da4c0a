"""The backtest end to end against its floor and against other backtesting libraries.

Files: the bundled hourly EUR/USD year, and generated EUR/USD minute bars (weekdays,
a random walk of 5-decimal prices) of 5 thousand up to 1 million bars, written once
into build/bench-backtest/.

For each file, in one process, timed in rounds (the best round counts; the first
reads the file into the page cache like every later one):

- ours: runner.data.load, runner.engine.run of strategies.steady_climb (fx session),
  runner.report (build and text), and their sum, "end to end": what
  `python -m runner.backtest FILE` does once its imports are done; then, apart, the
  JSON text of `--json` (every order, period and equity point);
- floor: what any host must do for those bars: read the file with pandas (pyarrow),
  timestamps to epoch seconds, ask = bid + spread, then one Bar and one
  on_new_bar(ctx, bar) per bar, nothing else;
- compiled floor: the same read with pyarrow.csv alone, then the compiled engine's
  loop (runner.engine.Engine.feed: a Bar per bar from the columns and the strategy's
  on_new_bar) with a strategy that does nothing (the bundled one's compiled init and
  on_new_bar, no order from the periodic call) on UTC days: the least any run of the
  compiled engine costs; "ours/cfloor" is ours against it;
- command: `python -m runner.backtest FILE` whole in a child process (imports
  included), best of the rounds;
- backtesting.py (if it installed): the same daily buy-stop rules (entry k x the
  previous session's range above the session's opening ask, stop s below, target t
  above, good for the session, one position at a time), one round;
- vectorbt (if it installed): the same entries and exits as signals with stop and
  target, one round;
- each peer's whole command: the same in a child process (`python bench/backtest.py
  --peer NAME FILE`: its imports, the file read, the run and its statistics), one
  round, against our command ("cmd/cmd").

Then the aims, as ratios of this run: a million minute bars end to end at most 2.5
times the compiled floor; the load of each file of a million bars or more at most 1.3
times pyarrow.csv.read_csv of it (timed alone, best of the rounds); our whole command at least twice as fast as each peer's at
every size; the bundled year's command at most twice its import floor.

Then the pictures: the bundled year's command with `--chart` and with `--html` against
it alone (each the best of the rounds in a child process), and the HTML report of a
million bars (the largest minute file, and a million generated hourly bars: 41,667
periods and as many trades; the bundled year's beside them, what any page costs): its size, and the time headless Chromium takes from
opening it to Bokeh's "document idle" (the best of the rounds; left out without
chromium or websocket-client).

Then the peak resident memory of the command line (`python -m runner.backtest`) on
the smallest and the largest file, each in a child process, and its start-up: the
bundled year's command against `python -c 'import numpy, pyarrow.csv'` plus the import
of the compiled modules, each the best of ten runs in a child process.

Usage: python bench/backtest.py [--sizes 5000,50000,200000,1000000] [--rounds 3] [--no-peers] [--json PATH]
       python bench/backtest.py --peer NAME FILE   (one peer's run, for its whole command)
(make bench-backtest runs it with the defaults and writes bench/backtest-results.json)
"""

import argparse
import contextlib
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "build" / "bench-backtest"
PARAMS = {"k": 0.131, "t": 0.007, "s": 0.005, "quantity": 1}
SPREAD = 0.0001
clock = time.perf_counter


def minute_file(n, biggest):
    """EUR/USD minute bars: the first `n` of one generated series of `biggest`."""
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / f"EURUSD_M1_{n}_of_{biggest}.csv"
    if path.exists():
        return path
    rng = np.random.default_rng(12)
    stamps = pd.date_range("2020-01-06", periods=int(biggest * 1.45) + 10, freq="min", tz="UTC")
    stamps = stamps[stamps.day_of_week < 5][:biggest]
    close = np.round(1.1 + np.cumsum(rng.normal(0, 0.00015, biggest)), 5)
    open_ = np.concatenate(([1.1], close[:-1]))
    high = np.round(np.maximum(open_, close) + rng.uniform(0, 0.0003, biggest), 5)
    low = np.round(np.minimum(open_, close) - rng.uniform(0, 0.0003, biggest), 5)
    frame = pd.DataFrame({"": stamps.strftime("%Y-%m-%d %H:%M:%S"), "Open": open_, "High": high, "Low": low,
                          "Close": close, "Volume": rng.integers(1, 200, biggest)})
    tmp = path.with_suffix(".tmp")
    frame.iloc[:n].to_csv(tmp, index=False)
    os.replace(tmp, path)
    return path


# ---------------------------------------------------------------- ours and the floor

def ours(path):
    import strategies.steady_climb as strategy
    from runner import data, engine, report, sessions, stats

    t0 = clock()
    bars = data.load(path)
    t1 = clock()
    result = engine.run(bars, strategy, session=sessions.default_for(bars), initial_cash=10_000.0,
                        commission_rate=0.00003, params=PARAMS)
    t2 = clock()
    figures = stats.compute(result)
    report.text(result, figures)  # as the command without --json
    t3 = clock()
    report.to_json_bytes(report.build(result, figures, arrays=True))  # what --json writes
    t4 = clock()
    return {"load": t1 - t0, "run": t2 - t1, "report": t3 - t2, "total": t3 - t0, "json": t4 - t3,
            "orders": len(result.orders), "bars": len(bars)}


def floor(path):
    import strategies.steady_climb as strategy
    from quotation.bar import Bar
    from runner.context import Context

    t0 = clock()
    frame = pd.read_csv(path, engine="pyarrow")
    start = frame.iloc[:, 0].to_numpy().astype("datetime64[s]").view(np.int64).astype(np.float64)
    bid = [frame[c].to_numpy(dtype=np.float64) for c in ("Open", "High", "Low", "Close")]
    ask = [c + SPREAD for c in bid]
    volume = frame["Volume"].to_numpy(dtype=np.float64)
    end = start + 60.0
    ctx = Context()
    strategy.init(ctx)
    on_new_bar = strategy.on_new_bar
    # Bar's fields: end, start, ask open/close/low/high, bid open/close/low/high, volume
    columns = (end, start, ask[0], ask[3], ask[2], ask[1], bid[0], bid[3], bid[2], bid[1], volume)
    for bar in map(Bar, *(memoryview(np.ascontiguousarray(c)) for c in columns)):
        on_new_bar(ctx, bar)
    return {"total": clock() - t0}


def compiled_floor(path):
    import pyarrow.csv as pacsv

    import strategies.steady_climb as steady
    from runner import data, engine, sessions

    if not hasattr(engine, "Engine"):
        return None
    idle = types.SimpleNamespace(init=steady.init, on_new_bar=steady.on_new_bar,
                                 on_new_bar_periodically=lambda ctx, last_bar, ask_open, bid_open: None)
    t0 = clock()
    table = pacsv.read_csv(path)
    start = table.column(0).cast("timestamp[s]").cast("int64").to_numpy().astype(np.float64)
    bid = {f: table.column(c).to_numpy().astype(np.float64)
           for f, c in (("open", "Open"), ("high", "High"), ("low", "Low"), ("close", "Close"))}
    columns = {"start": start, "end": start + 60.0, "volume": table.column("Volume").to_numpy().astype(np.float64)}
    for f, values in bid.items():
        columns[f"bid_{f}"], columns[f"ask_{f}"] = values, values + SPREAD
    bars = data.Bars(columns, np.arange(len(start)), source=str(path), spread=SPREAD, bar_seconds=60.0)
    run = engine.Engine(idle, session=sessions.UTC_DAYS, params={"quantity": 1})
    run.feed(bars)
    return {"total": clock() - t0}


def arrow_read(path):
    """pyarrow.csv.read_csv of the file alone, what the load's aim is measured against."""
    import pyarrow.csv as pacsv

    t0 = clock()
    pacsv.read_csv(path)
    return {"total": clock() - t0}


def command(path, rounds):
    """Wall time of the whole command on `path` in a child process, the best of `rounds`."""
    return command_with([str(path)], rounds)


def command_with(argv, rounds):
    """Wall time of `python -m runner.backtest` with `argv` in a child process, the best of `rounds`."""
    times = []
    for _ in range(rounds):
        t0 = clock()
        subprocess.run([sys.executable, "-m", "runner.backtest", *argv], check=True, stdout=subprocess.DEVNULL)
        times.append(clock() - t0)
    return min(times)


def hourly_frame(n):
    """`n` generated hourly EUR/USD bars on weekdays (a million: 41,667 fx periods), as the
    suite's size test makes them."""
    sys.path.insert(0, str(ROOT / "tests"))
    from test_chart import hourly

    return hourly(n)


def draw_seconds(path, rounds):
    """Headless Chromium's time from opening `path` to Bokeh's "document idle", the best
    of `rounds` (a fresh browser each); None without chromium or websocket-client."""
    sys.path.insert(0, str(ROOT / "tests"))
    try:
        import test_browser as tb  # the suite's DevTools driver
    except BaseException:  # noqa: BLE001 - pytest's skip when websocket-client or bokeh is missing
        return None
    if tb.CHROMIUM is None:
        return None
    times = []
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as tmp:
            browser = tb.Browser(os.path.join(tmp, "profile"))
            try:
                browser.call("Page.navigate", url=Path(path).resolve().as_uri())
                t0 = clock()
                while not any("document idle" in line for line in browser.console):
                    if clock() - t0 > 120:
                        raise RuntimeError(f"{path}: not drawn within 120 s; console: {browser.console}")
                    browser.evaluate("1")
                    time.sleep(0.005)
                times.append(clock() - t0)
            finally:
                browser.close()
    return min(times)


def pictures(bundled, minutes, rounds):
    """The pictures' figures: what --chart and --html add to the bundled year's command,
    and the size and drawing time of the HTML of a million bars."""
    from runner.backtest import Backtest

    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        out["plain"] = command_with([str(bundled)], rounds)
        out["chart"] = command_with([str(bundled), "--chart", os.path.join(tmp, "c.png")], rounds)
        out["html"] = command_with([str(bundled), "--html", os.path.join(tmp, "c.html")], rounds)
        pages = {}
        for name, data in (("the bundled year", str(bundled)), (f"{minutes.name}", str(minutes)),
                           ("1,000,000 hourly bars", hourly_frame(1_000_000))):
            result = Backtest(data, commission=0.00003).run(**PARAMS)
            path = os.path.join(tmp, f"{len(pages)}.html")
            result.to_html(path)
            pages[name] = {"periods": len(result.engine.periods), "orders": len(result.engine.orders),
                           "bytes": os.path.getsize(path), "draw_s": draw_seconds(path, rounds)}
        out["pages"] = pages
    return out


def startup(rounds=10):
    """(command on the bundled year, import floor): each the best of `rounds` child runs."""
    floor_code = ("import numpy, pyarrow.csv, strategies.steady_climb, runner.context, quotation.bar, "
                  "trade.trade, indicator.indicators.rsi, indicator.indicators.PlainGradient")
    best = {}
    for name, argv in (("command", ["-m", "runner.backtest"]), ("imports", ["-c", floor_code])):
        times = []
        for _ in range(rounds):
            t0 = clock()
            subprocess.run([sys.executable, *argv], check=True, stdout=subprocess.DEVNULL)
            times.append(clock() - t0)
        best[name] = min(times)
    return best["command"], best["imports"]


# ---------------------------------------------------------------- peers

def session_frame(path):
    """The file as an OHLC frame, plus each bar's fx session day (our session rule)."""
    from runner import data, sessions

    bars = data.load(path)
    frame = pd.DataFrame({"Open": bars.bid_open, "High": bars.bid_high, "Low": bars.bid_low,
                          "Close": bars.bid_close, "Volume": bars.volume},
                         index=pd.to_datetime(bars.start, unit="s"))
    return frame, sessions.FX.day_of(bars.start)


def backtesting_py(path):
    try:
        from backtesting import Backtest, Strategy
    except ImportError:
        return None
    frame, day = session_frame(path)
    frame["Open"] += SPREAD / 2  # one price in the library: the mid
    frame["High"] += SPREAD / 2
    frame["Low"] += SPREAD / 2
    frame["Close"] += SPREAD / 2
    new = np.concatenate(([False], day[1:] != day[:-1]))
    k, t, s = PARAMS["k"], PARAMS["t"], PARAMS["s"]

    class DailyBuyStop(Strategy):
        def init(self):
            self.high = self.low = None
            self.prev_range = None

        def next(self):
            i = len(self.data) - 1
            bar_high, bar_low = self.data.High[-1], self.data.Low[-1]
            if new[i]:
                for order in list(self.orders):
                    order.cancel()
                if self.high is not None:
                    self.prev_range = self.high - self.low
                self.high, self.low = bar_high, bar_low
                if self.prev_range is not None and not self.position:
                    entry = self.data.Open[-1] + SPREAD / 2 + k * self.prev_range
                    self.buy(size=PARAMS["quantity"], stop=entry, sl=entry - s, tp=entry + t)
            else:
                self.high = bar_high if self.high is None else max(self.high, bar_high)
                self.low = bar_low if self.low is None else min(self.low, bar_low)

    t0 = clock()
    with open(os.devnull, "w") as quiet, contextlib.redirect_stderr(quiet):  # its progress bar
        stats = Backtest(frame, DailyBuyStop, cash=10_000, commission=0.00003, finalize_trades=True).run()
    return {"total": clock() - t0, "trades": int(stats["# Trades"])}


def vectorbt(path):
    try:
        import vectorbt as vbt
    except Exception:  # not installed, or its dependencies fail to import here
        return None
    frame, day = session_frame(path)
    k, t, s = PARAMS["k"], PARAMS["t"], PARAMS["s"]
    t0 = clock()
    grouped = pd.Series(day, index=frame.index)
    first = np.concatenate(([True], day[1:] != day[:-1]))
    highs = frame["High"].groupby(grouped.values).transform("max").to_numpy()
    lows = frame["Low"].groupby(grouped.values).transform("min").to_numpy()
    starts = np.flatnonzero(first)
    prev_range = np.full(len(frame), np.nan)
    session_index = np.cumsum(first) - 1
    ranges = (highs - lows)[starts]
    prev = np.concatenate(([np.nan], ranges[:-1]))
    prev_range = prev[session_index]
    entry = (frame["Open"].to_numpy() + SPREAD)[starts][session_index] + k * prev_range
    ask_high = frame["High"].to_numpy() + SPREAD
    hit = ask_high >= entry
    # the first bar of each session that reaches the entry
    seen = pd.Series(hit).groupby(session_index).cumsum().to_numpy()
    entries = hit & (seen == 1)
    price = np.where(entries, entry, np.nan)
    portfolio = vbt.Portfolio.from_signals(
        frame["Close"], entries=pd.Series(entries, index=frame.index), exits=None,
        price=pd.Series(price, index=frame.index), sl_stop=s / entry, tp_stop=t / entry,
        size=PARAMS["quantity"], init_cash=10_000, fees=0.00003)
    trades = int(portfolio.trades.count())
    return {"total": clock() - t0, "trades": trades}


def peer_command(name, path):
    """Wall time of `name`'s whole run on `path` in a child process (imports, read, run,
    statistics), None where the peer is not there."""
    t0 = clock()
    proc = subprocess.run([sys.executable, __file__, "--peer", name, str(path)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    elapsed = clock() - t0
    if proc.returncode == 3:  # not installed
        return None
    if proc.returncode:
        raise RuntimeError(f"{name} on {path}: {proc.stderr}")
    return elapsed


def run_peer(name, path):
    """The child's side of peer_command: exit status 3 when the peer is missing."""
    got = {"backtesting.py": backtesting_py, "vectorbt": vectorbt}[name](path)
    sys.exit(3 if got is None else 0)


# ---------------------------------------------------------------- memory

def peak_rss(path):
    """Peak resident set of the command line on `path`, in MiB (a child process)."""
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run(
            [sys.executable, "-c",
             # VmHWM: the peak of this process image (ru_maxrss would carry the parent's over)
             "import sys, runpy; sys.argv = ['backtest', sys.argv[1], '--json', sys.argv[2]];"
             "code = 0\ntry:\n    runpy.run_module('runner.backtest', run_name='__main__')\n"
             "except SystemExit as e:\n    code = e.code\n"
             "peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1]\n"
             "print(peak, file=sys.stderr); sys.exit(code)",
             str(path), os.path.join(tmp, "r.json")],
            capture_output=True, text=True)
        if proc.returncode:
            raise RuntimeError(proc.stderr)
        return int(proc.stderr.strip().splitlines()[-1]) / 1024


# ---------------------------------------------------------------- the table

def best(fn, path, rounds):
    runs = [fn(path) for _ in range(rounds)]
    return min(runs, key=lambda r: r["total"])


def aims(results, peers, startup_ratio, pics=None):
    """Each aim's ratio in this run, and whether it is met."""
    def verdict(ok):
        return "met" if ok else "NOT met"

    largest = results[-1]
    out = ["aims, as ratios of this run:"]
    c = largest["compiled_floor"]
    if c is not None:
        ratio = largest["ours"]["total"] / c
        out.append(f"  {largest['file']} end to end over the compiled floor: {ratio:.2f} (at most 2.5): "
                   f"{verdict(ratio <= 2.5)}")
    for row in results:
        if row["ours"]["bars"] >= 1_000_000:
            ratio = row["ours"]["load"] / row["read_csv"]
            out.append(f"  {row['file']}: the load over pyarrow.csv.read_csv of the file: {ratio:.2f} (at most 1.3): "
                       f"{verdict(ratio <= 1.3)}")
    for peer in peers:
        times = [(r["file"], r[peer]["command"] / r["command"]) for r in results if r.get(peer)]
        if times:
            worst = min(ratio for _, ratio in times)
            each = ", ".join(f"{ratio:.1f}" for _, ratio in times)
            out.append(f"  {peer}'s whole command over ours, at each size ({each}): the least {worst:.1f} "
                       f"(at least 2): {verdict(worst >= 2)}")
    out.append(f"  the bundled year's command over its import floor: {startup_ratio:.2f} (at most 2): "
               f"{verdict(startup_ratio <= 2)}")
    ratio = largest["ours"]["json"] / largest["ours"]["total"]
    out.append(f"  {largest['file']}: what --json adds over the run end to end: {ratio:.2f} (at most 1): "
               f"{verdict(ratio <= 1)}")
    if pics is not None:
        for flag in ("chart", "html"):
            added = pics[flag] - pics["plain"]
            out.append(f"  the bundled year's command: what --{flag} adds, {added:.3f} s (at most 0.5 s): "
                       f"{verdict(added <= 0.5)}")
        for name, page in list(pics["pages"].items())[1:]:  # the bundled year's page: Bokeh's own floor
            ok = page["bytes"] < 2e6 and (page["draw_s"] is None or page["draw_s"] < 2)
            drawn = "" if page["draw_s"] is None else f", {page['draw_s']:.2f} s to draw (under 2 s)"
            out.append(f"  the HTML of {name}: {page['bytes'] / 1e6:.2f} MB (under 2 MB){drawn}: {verdict(ok)}")
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", default="5000,50000,200000,1000000")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--no-peers", action="store_true")
    p.add_argument("--json", default=str(ROOT / "bench" / "backtest-results.json"))
    p.add_argument("--peer", nargs=2, metavar=("NAME", "FILE"), help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.peer:
        run_peer(*args.peer)
    from runner.data import bundled_data

    sizes = sorted(int(s) for s in args.sizes.split(","))
    files = [("bundled year (H1)", Path(str(bundled_data())))]
    files += [(f"{n:,} minute bars", minute_file(n, sizes[-1])) for n in sizes]
    peers = {} if args.no_peers else {"backtesting.py": backtesting_py, "vectorbt": vectorbt}
    peer_files = {name for name, _ in files}
    rss = {name: peak_rss(path) for name, path in (files[1], files[-1])}
    pics = pictures(files[0][1], files[-1][1], args.rounds)
    started, imports = startup()
    results = []
    # Ours and the floors first, in a process that has not run a peer: after one, on the
    # same code, the million bars took 1.5 times as long (0.47 s against 0.31 s).
    for name, path in files:
        ours(path)  # warm-up: imports, page cache
        row = {"file": name, "ours": best(ours, path, args.rounds), "floor": best(floor, path, args.rounds),
               "read_csv": best(arrow_read, path, args.rounds)["total"], "command": command(path, args.rounds)}
        cfloor = [compiled_floor(path) for _ in range(args.rounds)]
        row["compiled_floor"] = None if cfloor[0] is None else min(c["total"] for c in cfloor)
        results.append(row)
        print(f"  measured {name}", file=sys.stderr, flush=True)
    if peers:
        vectorbt(minute_file(sizes[0], sizes[-1]))  # its JIT compiles once
    for row, (name, path) in zip(results, files):
        if name in peer_files:
            for peer, fn in peers.items():
                row[peer] = fn(path)
                if row[peer] is not None:
                    row[peer]["command"] = peer_command(peer, path)
        print(f"  measured the peers on {name}", file=sys.stderr, flush=True)

    head = f"{'file':<22} {'bars':>9} {'load s':>8} {'run s':>8} {'report s':>9} {'ours s':>8} {'floor s':>8} " \
           f"{'ours/floor':>10} {'cfloor s':>8} {'ours/cfloor':>11} {'us/bar':>7} {'+json s':>8} {'command s':>9}"
    for peer in peers:
        head += f" {peer + ' s':>17} {'peer/ours':>9} {'peer/cmd':>8} {'its cmd s':>9} {'cmd/cmd':>7}"
    lines = [head, "-" * len(head)]
    for row in results:
        o, f = row["ours"], row["floor"]
        line = (f"{row['file']:<22} {o['bars']:>9,} {o['load']:>8.3f} {o['run']:>8.3f} {o['report']:>9.3f} "
                f"{o['total']:>8.3f} {f['total']:>8.3f} {o['total'] / f['total']:>10.2f} ")
        c = row["compiled_floor"]
        line += f"{'-':>8} {'-':>11} " if c is None else f"{c:>8.3f} {o['total'] / c:>11.2f} "
        line += f"{o['total'] / o['bars'] * 1e6:>7.2f} {o['json']:>8.3f} {row['command']:>9.3f}"
        for peer in peers:
            got = row.get(peer)
            if got is None:
                line += f" {'-' if row['file'] in peer_files else '':>17} {'':>9} {'':>8} {'':>9} {'':>7}"
            else:
                line += (f" {got['total']:>17.3f} {got['total'] / o['total']:>9.1f} "
                         f"{got['total'] / row['command']:>8.1f} {got['command']:>9.3f} "
                         f"{got['command'] / row['command']:>7.1f}")
        lines.append(line)
    minutes = [r for r in results if r["file"].endswith("minute bars")]
    small, large = minutes[0]["ours"], minutes[-1]["ours"]
    growth = (large["total"] / large["bars"]) / (small["total"] / small["bars"])
    lines.append("")
    lines.append(f"cost per bar, {large['bars']:,} bars over {small['bars']:,} bars: {growth:.2f} "
                 f"(1.00 = linear; ours end to end)")
    missing = [peer for peer in peers if all(r.get(peer) is None for r in results)]
    for peer in missing:
        lines.append(f"{peer}: not installed or not importable here; left out")
    (n_small, small_rss), (n_large, large_rss) = rss.items()
    bars_small, bars_large = minutes[0]["ours"]["bars"], minutes[-1]["ours"]["bars"]
    per_bar = (large_rss - small_rss) * 2**20 / (bars_large - bars_small)
    lines.append(f"peak resident memory of python -m runner.backtest: {small_rss:.0f} MiB on {n_small}, "
                 f"{large_rss:.0f} MiB on {n_large}: {per_bar:.0f} bytes a bar")
    lines.append(f"pictures: the bundled year's command {pics['plain']:.3f} s, with --chart {pics['chart']:.3f} s "
                 f"({pics['chart'] - pics['plain']:+.3f} s), with --html {pics['html']:.3f} s "
                 f"({pics['html'] - pics['plain']:+.3f} s)")
    for name, page in pics["pages"].items():
        drawn = "-" if page["draw_s"] is None else f"{page['draw_s']:.2f} s"
        lines.append(f"  the HTML of {name} ({page['periods']:,} periods, {page['orders']:,} orders): "
                     f"{page['bytes'] / 1e6:.2f} MB, drawn in headless Chromium in {drawn}")
    lines.append(f"start-up: the bundled year's command {started:.3f} s, python -c 'import numpy, pyarrow.csv' "
                 f"plus the compiled modules {imports:.3f} s: {started / imports:.2f} times")
    lines.append("(ours: load + run + report text with the statistics, the command without --json, in this process; "
                 "+json: what --json adds; cfloor: the compiled floor; command: the whole command in a child process, "
                 "imports included; peer/cmd: a peer in this process over our whole command; its cmd: the peer's "
                 "whole run in a child process, imports and the file's read included; cmd/cmd: that over our whole "
                 "command. vectorbt in this process: timed after a warm-up run on a small file, its JIT compilation "
                 "left out)")
    lines.append("")
    lines += aims(results, peers, started / imports, pics)
    from views_stats import broker_share, statistics_speed
    from views_stats import lines as views_stats_lines
    lines += [""] + views_stats_lines(broker_share(args.rounds), statistics_speed([sizes[-1]], args.rounds))
    text = "\n".join(lines)
    print(text)
    Path(args.json).write_text(json.dumps({
        "python": platform.python_version(), "machine": platform.machine(), "pandas": pd.__version__,
        "results": results, "growth": growth, "peak_rss_mib": rss, "bytes_per_bar": per_bar,
        "startup": {"command": started, "imports": imports}, "pictures": pics}, indent=2) + "\n")


if __name__ == "__main__":
    main()
