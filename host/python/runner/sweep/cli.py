"""The command line, the sweep's last stage: ``python -m runner.sweep``, its options,
the printed table, the files written into ``--out`` (results, across, the charts, a
walk-forward's windows and curves) and the signals that end it.

Rules: a bad option or input is one line ``sweep: error: ...`` and exit status 1; Ctrl-C
(and SIGTERM, SIGHUP) cancel what is pending, write what completed and exit 130
(128 + the signal); an output file an earlier run left in ``--out`` that this run does
not write is removed.
"""

import contextlib
import math
import os
import sys

from runner.data import TIME_UNITS, InputError
from runner.sweep.api import (
    DEFAULT_COMMISSION,
    DEFAULT_STRATEGY,
    SEED_LIMIT,
    SweepInterrupted,
    sweep,
)
from runner.sweep.execute import _SIGNALLED
from runner.sweep.places import CONNECT_TIMEOUT, ClusterLost, _keep_heap
from runner.sweep.rows import _score, across
from runner.sweep.walkforward import WalkForwardInterrupted, walk_forward

SHOWN = ("net_money", "return_pct", "sharpe", "max_drawdown_pct", "closed", "win_rate")


def _parser():
    from runner.backtest import CommandParser

    p = CommandParser(
        prog="python -m runner.sweep",
        description="Backtest a strategy over a grid of parameters (or Optuna's TPE search) on a dask "
                    "cluster; print the best rows, write the table and a heatmap.")
    p.add_argument("data", nargs="*", help="bar file, CSV or Parquet (default: the bundled hourly EUR/USD bars); "
                   "several files, a folder or a quoted glob pattern: one instrument each")
    p.add_argument("-g", "--grid", action="append", default=[], metavar="NAME=VALUES",
                   help="a swept parameter: NAME=START:STOP:STEP (STOP included) or NAME=V1,V2,... (repeatable)")
    p.add_argument("-p", "--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter held fixed for every run (repeatable)")
    p.add_argument("--search", choices=("grid", "tpe"), default="grid",
                   help="grid: every combination (default); tpe: Optuna's TPE sampler over the grid's values")
    p.add_argument("--trials", type=int, help="trials of --search tpe")
    p.add_argument("--seed", type=int, help="seed of the TPE sampler (default: random)")
    goal = p.add_mutually_exclusive_group()
    goal.add_argument("--maximize", metavar="METRIC", default="net_money",
                      help="statistic to rank by, highest first (default net_money)")
    goal.add_argument("--minimize", metavar="METRIC", help="statistic to rank by, lowest first")
    p.add_argument("--walk-forward", metavar="TRAIN:TEST",
                   help="walk-forward test over rolling windows, e.g. 180d:30d")
    p.add_argument("--workers", type=int, help="worker processes, forked from this one (or of the local cluster "
                   "with --local; default: one per core); 1 without --local runs every run in this process")
    p.add_argument("--local", action="store_true",
                   help="start a local dask cluster, even when the sweep is too short for it to pay")
    p.add_argument("--scheduler", metavar="ADDRESS", help="use the dask cluster at ADDRESS, e.g. tcp://host:8786")
    p.add_argument("--connect-timeout", type=float, default=CONNECT_TIMEOUT, metavar="SECONDS",
                   help=f"seconds the --scheduler has to answer (default {CONNECT_TIMEOUT:g})")
    p.add_argument("--out", metavar="DIR", help="write results.csv, results.parquet and the charts into DIR")
    p.add_argument("--top", type=int, default=10, help="rows printed (default 10)")
    p.add_argument("--strategy", default=DEFAULT_STRATEGY, help=f"strategy module (default {DEFAULT_STRATEGY})")
    p.add_argument("--cash", type=float, default=10000.0, help="initial cash (default 10000)")
    p.add_argument("--commission", type=float, default=DEFAULT_COMMISSION,
                   help=f"commission rate per leg, of price x quantity (default {DEFAULT_COMMISSION})")
    p.add_argument("--spread", type=float, help="ask - bid for a file of bid prices only (default 0.0001)")
    p.add_argument("--session", help="period rule: fx, utc or HH:MM/Area/City (default: fx for FX data)")
    p.add_argument("--sep", help="column separator of a CSV file (default: detected)")
    p.add_argument("--time-unit", choices=tuple(TIME_UNITS), help="unit of epoch-number timestamps (default s)")
    p.add_argument("--start", help="first bar time taken (UTC unless an offset is given)")
    p.add_argument("--end", help="bars before this time are taken")
    p.add_argument("--instrument", help="the data's instrument; the strategy declares its own, a difference warns")
    p.add_argument("--risk-free", type=float, default=0.0, help="annual risk-free rate for Sharpe and Sortino "
                   "(0.02 is 2%%; default 0)")
    return p


def _table_text(frame, names, metric, top):
    cols = list(dict.fromkeys([*names, metric, *SHOWN, "error"]))
    shown = frame.loc[:, [c for c in cols if c in frame.columns]].head(top)
    if "error" in shown and shown["error"].isna().all():
        shown = shown.drop(columns="error")
    return shown.to_string(index=False, float_format=lambda v: f"{v:.6g}", na_rep="-")


def _frame_writers(frame, folder, stem):
    import importlib.util

    out = [(os.path.join(folder, f"{stem}.csv"), lambda f: frame.to_csv(f, index=False))]
    notes = []
    if importlib.util.find_spec("pyarrow") or importlib.util.find_spec("fastparquet"):
        out.append((os.path.join(folder, f"{stem}.parquet"), lambda f: frame.to_parquet(f, index=False)))
    else:
        notes.append(f"{stem}.parquet left out: it needs pyarrow")
    return out, notes


def _heatmap_writer(frame, names, metric, maximize, folder, tried=False):
    if len(names) < 2:
        return [], []
    if not any(math.isfinite(_score(v)) for v in frame.loc[frame["error"].isna(), metric]):
        return [], [f"heatmap.png left out: no run has a value of {metric}"]
    from runner import htmlreport

    html, notes = htmlreport.heatmap_output(frame, names[1], names[0], metric, maximize, folder)
    try:
        from runner import sweepchart
    except ImportError as exc:
        return html, [f"heatmap.png left out: it needs matplotlib ({exc})", *notes]
    path = os.path.join(folder, "heatmap.png")
    return [(path, lambda f: sweepchart.heatmap(frame, names[1], names[0], metric, maximize, f, fmt="png",
                                                       tried=tried)), *html], notes


# The kinds of output a sweep writes into --out: one an earlier run left there and this
# one does not write is removed, so that a folder never mixes two runs' outputs.
OWN_OUTPUTS = ("results.csv", "results.parquet", "across.csv", "across.parquet", "heatmap.png", "heatmap.html",
               "windows.csv", "windows.parquet", "equity.csv", "walkforward.png")


def _write(folder, outputs, notes, inputs=()):
    import stat

    from runner import outputs as safe

    safe.write_all(outputs, inputs=inputs)
    for path, _ in outputs:
        print(f"written: {path}")
    written = {os.path.basename(path) for path, _ in outputs}
    for name in OWN_OUTPUTS:
        path = os.path.join(folder, name)
        if name in written:
            continue
        try:
            if not stat.S_ISREG(os.lstat(path).st_mode):
                notes.append(f"{path} is not a regular file: left as it is")
                continue
            os.unlink(path)
        except FileNotFoundError:
            continue
        except OSError as exc:
            notes.append(f"{path} (an earlier run's) could not be removed: {exc.strerror}")
            continue
        print(f"removed: {path} (an earlier run's; this one made none)")
    for note in notes:
        print(f"note: {note}")


@contextlib.contextmanager
def _signals_as_ctrl_c():
    """SIGTERM and SIGHUP end the command as Ctrl-C does; yields the list that gets the
    number of the signal received."""
    import signal

    got = []

    def handler(signum, _frame):
        if not got:  # the first one interrupts; the clean-up it starts is not interrupted again
            got.append(signum)
            _SIGNALLED.append(signum)
            raise KeyboardInterrupt

    hook = sys.unraisablehook

    def unraisable(info):
        if not (_SIGNALLED and issubclass(info.exc_type, KeyboardInterrupt)):
            hook(info)

    old = {}
    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            old[sig] = signal.signal(sig, handler)
        except (ValueError, OSError):  # not the main thread: left as they are
            pass
    sys.unraisablehook = unraisable
    try:
        yield got
    finally:
        sys.unraisablehook = hook
        _SIGNALLED.clear()
        for sig, previous in old.items():
            signal.signal(sig, previous)


def _walk_forward_text(wf, names, metric):
    import pandas as pd

    t = wf.windows.copy()
    for col in ("train_start", "train_end", "test_start", "test_end"):
        t[col] = t[col].dt.strftime("%Y-%m-%d")
    t["train"] = t["train_start"] + " .. " + t["train_end"]
    t["test"] = t["test_start"] + " .. " + t["test_end"] + t["partial"].map({True: " (partial)", False: ""})
    cols = ["window", "train", "test", *names, f"train_{metric}", f"test_{metric}", "test_net_money",
            "test_closed", "error"]
    t = t.loc[:, list(dict.fromkeys(c for c in cols if c in t.columns))]
    if "error" in t and t["error"].isna().all():
        t = t.drop(columns="error")
    lines = [t.to_string(index=False, float_format=lambda v: f"{v:.6g}", na_rep="-"), ""]
    cash = wf.initial_cash
    if len(wf.times):
        span = f"{pd.Timestamp(wf.times[0], unit='s'):%Y-%m-%d} .. {pd.Timestamp(wf.times[-1], unit='s'):%Y-%m-%d}"
        lines.append(f"out of sample, the test spans stitched ({span}): net money "
                     f"{wf.out_of_sample[-1] - cash:,.2f}, final equity {wf.out_of_sample[-1]:,.2f}")
        _, curve = wf.in_sample_curve()
        if len(curve):
            params = ", ".join(f"{n}={wf.in_sample[n]:g}" for n in names)
            lines.append(f"in-sample best over all data ({params}): net money over the same span "
                         f"{curve[-1] - cash:,.2f}, over all data {wf.in_sample['net_money']:,.2f}")
    else:
        lines.append("no test span ran")
    return "\n".join(lines)


def main(argv=None):
    args = _parser().parse_args(argv)
    _keep_heap()  # the command runs there too, or forks its workers from itself
    with _signals_as_ctrl_c() as got:
        try:
            code = _main(args)
        except KeyboardInterrupt:
            print("sweep: interrupted", file=sys.stderr)
            code = 130
        return 128 + got[0] if got and code in (0, 130) else code


def _main(args):
    from runner import outputs as safe

    names = []
    try:
        if args.top < 0:
            raise InputError("--top must be at least 0")
        if args.workers is not None and args.workers < 1:
            raise InputError(f"--workers must be at least 1, got {args.workers}")
        if args.workers is not None and args.scheduler:
            raise InputError("--workers and --scheduler exclude each other")
        if args.search == "grid" and args.trials is not None:
            raise InputError("--trials goes with --search tpe")
        if args.seed is not None and not 0 <= args.seed < SEED_LIMIT:
            raise InputError(f"--seed must be from 0 to {SEED_LIMIT - 1}, got {args.seed}")
        if not math.isfinite(args.connect_timeout) or args.connect_timeout <= 0:
            raise InputError(f"--connect-timeout must be a positive number of seconds, got {args.connect_timeout!r}")
        if not args.grid:
            raise InputError("no parameter to sweep; give at least one -g NAME=VALUES")
        metric, maximize = (args.minimize, False) if args.minimize else (args.maximize, True)
        for flag, value in (("--cash", args.cash), ("--commission", args.commission)):
            if not math.isfinite(value) or value < 0:
                raise InputError(f"{flag} must be a finite number of at least 0, got {value!r}")
        from runner.data import bundled_data, data_files

        data = args.data[0] if len(args.data) == 1 else (args.data or bundled_data())
        args.inputs = [*(data_files(data) or [data]), args.strategy]  # a strategy given as a file is an input too
        if args.out:
            safe.check([os.path.join(args.out, name) for name in OWN_OUTPUTS], inputs=args.inputs)
        names = [item.partition("=")[0].strip() for item in args.grid]
        kwargs = {"fixed": args.param, "search": args.search, "trials": args.trials,
                  "maximize": None if args.minimize else args.maximize, "minimize": args.minimize,
                  "workers": args.workers, "scheduler": args.scheduler, "local": args.local,
                  "connect_timeout": args.connect_timeout, "cash": args.cash, "commission": args.commission,
                  "spread": args.spread, "session": args.session, "strategy": args.strategy, "start": args.start,
                  "end": args.end, "sep": args.sep, "time_unit": args.time_unit, "instrument": args.instrument,
                  "risk_free": args.risk_free, "seed": args.seed}
        if args.walk_forward:
            return _main_walk_forward(args, data, names, metric, maximize, kwargs)
        try:
            frame = sweep(data, args.grid, **kwargs)
            interrupted = False
        except SweepInterrupted as stop:
            frame, interrupted = stop.results, True
        several = "instrument" in frame.columns
        table = across(frame, **_goal(metric, maximize)) if several else None
        print(_several_text(frame, table, names, metric, args.top) if several else
              _table_text(frame, names, metric, args.top))
        print(_runs_line(frame, interrupted))
        if args.out:
            outs, notes = _frame_writers(frame, args.out, "results")
            if several:
                more, more_notes = _frame_writers(table, args.out, "across")
                outs, notes = outs + more, notes + more_notes
            more, more_notes = _heatmap_writer(_chart_frame(table, metric) if several else frame, names,
                                               f"median_{metric}" if several else metric, maximize, args.out,
                                               tried=args.search == "tpe")
            _write(args.out, outs + more, notes + more_notes, args.inputs)
        return 130 if interrupted else 0
    except ClusterLost as exc:
        print(f"sweep: error: {exc}", file=sys.stderr)
        return 1
    except (InputError, safe.OutputError) as exc:
        from runner.backtest import for_command

        print(f"sweep: error: {for_command(exc, _parser(), spans='--walk-forward')}", file=sys.stderr)
        return 1


def _goal(metric, maximize):
    return {"maximize": metric} if maximize else {"minimize": metric}


def _several_text(frame, table, names, metric, top, heading="each combination", best=True):
    """A sweep over several instruments: each combination across them (under
    `heading`), and with `best` the best row of each instrument."""
    cols = [*names, "instruments", "failed", f"median_{metric}", f"worst_{metric}", "worst_instrument"]
    shown = table.loc[:, cols].head(top)
    if not shown["failed"].any():
        shown = shown.drop(columns="failed")
    count = frame["instrument"].nunique()
    lines = [f"{heading} across the {count} instruments, best median {metric} first:",
             shown.to_string(index=False, float_format=lambda v: f"{v:.6g}", na_rep="-")]
    if best:
        rows = frame.groupby("instrument", sort=False).head(1)
        lines += ["", "the best row of each instrument:", _table_text(rows, ["instrument", *names], metric, len(rows))]
    return "\n".join(lines)


def _chart_frame(table, metric):
    """The across table as the heatmap draws it: the median of the metric over the parameters."""
    median = f"median_{metric}"
    params = list(table.columns[:table.columns.get_loc("instruments")])
    chart = table.loc[:, [*params, median]].copy()
    chart["error"] = [None if n else "no instrument has a value" for n in table["instruments"]]
    return chart


def _runs_line(frame, interrupted):
    errors = int(frame["error"].notna().sum())
    text = f"{len(frame)} runs{', ' + str(errors) + ' failed' if errors else ''}"
    trials = frame.attrs.get("trials")
    if "instrument" in frame.columns:
        count = frame["instrument"].nunique()
        text = f"{len(frame)} runs on {count} instruments{', ' + str(errors) + ' failed' if errors else ''}"
        trials = None if trials is None or trials * count == len(frame) else trials
        if trials is not None:
            text += (f" for {trials} trials on each (a trial that repeats a combination gets its result without "
                     "a run)")
    elif trials is not None and trials != len(frame):
        text += f" for {trials} trials (a trial that repeats a combination gets its result without a run)"
    return text + (" (interrupted: the rest was cancelled)" if interrupted else "")


def _main_walk_forward(args, data, names, metric, maximize, kwargs):
    try:
        wf = walk_forward(data, args.grid, args.walk_forward, **kwargs)
        interrupted = False
    except WalkForwardInterrupted as stop:
        wf, interrupted = stop.results, True
    if isinstance(wf, dict):
        return _main_walk_forwards(args, wf, names, metric, maximize, interrupted)
    if interrupted:
        print(f"sweep: interrupted; {len(wf.windows)} windows had finished", file=sys.stderr)
    if len(wf.windows):
        print(_walk_forward_text(wf, names, metric))
    if args.out:
        outs, notes = _frame_writers(wf.windows, args.out, "windows")
        curve = _curve(wf)
        outs.append((os.path.join(args.out, "equity.csv"), lambda f: curve.to_csv(f, index=False)))
        more, more_notes = _frame_writers(wf.results, args.out, "results")
        outs, notes = outs + more, notes + more_notes
        if not interrupted:
            try:
                from runner import sweepchart
            except ImportError as exc:
                notes.append(f"walkforward.png left out: it needs matplotlib ({exc})")
            else:
                outs.append((os.path.join(args.out, "walkforward.png"),
                             lambda f: sweepchart.walk_forward(wf, f, fmt="png")))
            heat, heat_notes = _heatmap_writer(wf.results, names, metric, maximize, args.out,
                                               tried=args.search == "tpe")
            outs, notes = outs + heat, notes + heat_notes
        _write(args.out, outs, notes, args.inputs)
    return 130 if interrupted else 0


def _curve(wf):
    """equity.csv of a walk-forward: the stitched test spans, and the in-sample best beside."""
    import pandas as pd

    curve = pd.DataFrame({"time": pd.to_datetime(wf.times, unit="s", utc=True), "out_of_sample": wf.out_of_sample})
    _, in_sample = wf.in_sample_curve()
    if len(in_sample) == len(curve):
        curve["in_sample_best"] = in_sample
    return curve


def _main_walk_forwards(args, wfs, names, metric, maximize, interrupted):
    """The walk-forwards of several instruments: each one's windows printed; windows.*,
    equity.csv and results.* hold every instrument's, an `instrument` column first;
    across.* and the heatmap the whole-data sweeps' combinations across instruments."""
    import pandas as pd

    def joined(frames):
        return pd.concat([f.assign(instrument=label)[["instrument", *f.columns]] for label, f in frames.items()],
                         ignore_index=True)

    if interrupted:
        finished = ", ".join(f"{label} {len(wf.windows)}" for label, wf in wfs.items())
        print(f"sweep: interrupted; the windows that had finished: {finished}", file=sys.stderr)
    for label, wf in wfs.items():
        print(f"{label}:")
        print(_walk_forward_text(wf, names, metric) if len(wf.windows) else "no window finished")
        print()
    rows = joined({label: wf.results for label, wf in wfs.items()})
    table = across(rows, **_goal(metric, maximize))
    print(_several_text(rows, table, names, metric, args.top, heading="over the whole data, each combination",
                        best=False))
    if args.out:
        outs, notes = _frame_writers(joined({label: wf.windows for label, wf in wfs.items()}), args.out, "windows")
        curves = joined({label: _curve(wf) for label, wf in wfs.items()})
        outs.append((os.path.join(args.out, "equity.csv"), lambda f: curves.to_csv(f, index=False)))
        for frame, stem in ((rows, "results"), (table, "across")):
            more, more_notes = _frame_writers(frame, args.out, stem)
            outs, notes = outs + more, notes + more_notes
        if not interrupted:
            notes.append("walkforward.png left out: it charts one instrument; equity.csv holds each one's curves")
            heat, heat_notes = _heatmap_writer(_chart_frame(table, metric), names, f"median_{metric}", maximize,
                                               args.out, tried=args.search == "tpe")
            outs, notes = outs + heat, notes + heat_notes
        _write(args.out, outs, notes, args.inputs)
    return 130 if interrupted else 0
