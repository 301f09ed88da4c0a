"""The Python form of a sweep, its seventh stage: ``sweep``, everything checked before a
run starts (the metric, the workers, the seed, the strategy, the grid, the money, the
data), the search made, run where it pays, and its rows.

Rules: Ctrl-C raises SweepInterrupted with the rows that completed. The place, the
task size and the workers come from runner.sweep.places, looked up there when called.
"""

from runner.data import InputError
from runner.sweep import places
from runner.sweep.execute import _execute
from runner.sweep.places import _check_workers_count
from runner.sweep.prepared import _Parts, _prepared
from runner.sweep.progress import _Progress
from runner.sweep.rows import _check_metric, _frame
from runner.sweep.searches import _batch_runs, _Fan, _search, _Tpe

DEFAULT_STRATEGY = "strategies.steady_climb"
DEFAULT_COMMISSION = 0.00003


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C during a sweep; `results` holds the rows that completed (best first)."""

    def __init__(self, results):
        super().__init__("sweep interrupted")
        self.results = results


SEED_LIMIT = 2**32  # seeds of the TPE sampler: 0 to 2**32 - 1


def _prepare(data, grid, fixed, metric, options, workers=None, seed=None):
    """Everything checked before a run starts: the metric, the workers, the seed, the
    strategy, the grid, the money, the data. -> (Prepared or _Parts, axes, fixed values)."""
    from runner import engine
    from runner import grid as grids
    from runner.backtest import declared_parameters, load_strategy

    _check_metric(metric)
    if workers is not None:
        _check_workers_count(workers)
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < SEED_LIMIT):
        raise InputError(f"the seed must be a whole number from 0 to {SEED_LIMIT - 1}, got {seed!r}")
    declared = declared_parameters(load_strategy(options["strategy"]))
    axes = grids.parse_axes(grid, declared)
    fixed = grids.parse_fixed(fixed, declared, axes)
    engine._money(options["cash"], options["commission"])  # the engine's check, once here
    return _prepared(data, options), axes, fixed


def sweep(data, grid, *, fixed=None, search="grid", trials=None, maximize="net_money", minimize=None,
          workers=None, scheduler=None, client=None, local=False, connect_timeout=None, cash=10000.0,
          commission=DEFAULT_COMMISSION, spread=None, session=None, strategy=DEFAULT_STRATEGY, start=None,
          end=None, sep=None, time_unit=None, instrument=None, risk_free=0.0, progress="auto", seed=None):
    """Backtests over a grid of parameters -> pandas.DataFrame, best first.

    `data` and the options from `cash` to `risk_free` as for runner.backtest.Backtest
    (each run is that Backtest's run(**params)); `grid` maps each swept name
    to 'START:STOP:STEP', 'V1,V2,...' or a list of values; `fixed` maps names to
    values held for every run. `search` "grid" runs every combination, "tpe" runs
    `trials` trials of Optuna's TPE sampler (`seed` for the same trials every time).
    The metric is `minimize` if given, else `maximize`.

    Where the runs go: `client` (a distributed.Client, kept open) or `scheduler` (an
    address; `connect_timeout` seconds to answer) always; `local=True` a LocalCluster
    of `workers` processes (default one per core) started and closed here; else
    `workers=1` here, in this process; by default `workers` processes forked from this
    one where it can fork (can_fork), else that cluster, each only when it pays for its
    start (POOL_START, CLUSTER_START), here otherwise. `progress`: "auto" (a bar on a terminal,
    lines otherwise), "bar", "lines", False, or a callable called as
    progress(done, total) after each result.

    Ctrl-C raises SweepInterrupted, whose `results` hold the rows that completed.
    """
    metric, best_high = (minimize, False) if minimize else (maximize, True)
    options = {"cash": cash, "commission": commission, "spread": spread, "session": session, "strategy": strategy,
               "start": start, "end": end, "sep": sep, "time_unit": time_unit, "instrument": instrument,
               "risk_free": risk_free}
    prepared, axes, fixed = _prepare(data, grid, fixed, metric, options, workers, seed)
    found = _search(search, axes, fixed, trials, metric, best_high, seed)
    if isinstance(prepared, _Parts):
        found = _Fan(found, range(len(prepared.parts)), metric)
        found.labels = prepared.labels
    place, seconds = places._where(prepared, axes, fixed, found.total, workers, scheduler, client, local)
    with places._backend(prepared, place, workers, scheduler, client, connect_timeout) as backend:
        bar = _Progress(found.total, progress)
        try:
            _execute(backend, [found], bar, places._per_task(seconds, _batch_runs(found), backend.workers))
        except KeyboardInterrupt:
            raise SweepInterrupted(_rows(found, fixed, metric, best_high)) from None
    return _rows(found, fixed, metric, best_high)


def _rows(search, fixed, metric, maximize):
    if isinstance(search, _Fan):
        labels = search.labels
        frame = _frame(search.names, fixed, [(combo, out) for (combo, _), out in search.done], metric, maximize,
                       instruments=[labels[part] for (_, part), _ in search.done])
        order = {label: i for i, label in enumerate(labels)}
        frame = frame.sort_values("instrument", key=lambda c: c.map(order), kind="stable").reset_index(drop=True)
        search = search.inner
    else:
        frame = _frame(search.names, fixed, search.done, metric, maximize)
    if isinstance(search, _Tpe):
        frame.attrs["trials"] = search.told
    return frame
