"""Sweeps of signal arrays, the sweep's eighth stage: ``sweep_signals``, a grid of
parameters each made into the arrays of ``Backtest.from_signals`` by the caller's
function, on the worker that runs it.

Rules: a run is ``Backtest(data, ...).from_signals(**make(bars, **params))``, so a row
holds exactly the statistics of that plain run; an exception of `make` or of the run is
its row's error. The runs go in one task a worker: each worker gets its share of the
grid in one call, and makes the arrays there (from the bars it holds), so only the
parameters travel.
"""

import itertools
import math

from runner.data import InputError
from runner.sweep import places
from runner.sweep.execute import _execute
from runner.sweep.places import _check_workers_count
from runner.sweep.prepared import Prepared, _pack, _unpack
from runner.sweep.progress import _Progress
from runner.sweep.rows import _check_metric, _frame
from runner.sweep.searches import _Grid


class SignalRuns(Prepared):
    """What every run of a signal sweep shares: the Backtest (bars, session, money) and
    `make`, the function of (bars, **params) giving from_signals' keywords. It travels to a
    worker as the Backtest's bytes and `make` pickled by value where its module cannot be
    imported there (cloudpickle)."""

    def __init__(self, bt, make):
        super().__init__(bt)
        self.make = make

    def __reduce__(self):
        import cloudpickle  # type: ignore[import-untyped]

        return _unpack_signal_runs, (cloudpickle.dumps((_pack(self.bt), self.make)),)

    def run(self, params, span=None, keep_from=None):
        """One run -> a small dict: the statistics or the error, the seconds it took."""
        import time

        from runner import stats

        began = time.perf_counter()
        out = {"stats": None, "error": None, "equity": None, "times": None}
        try:
            bt = self.backtest(span)
            signals = self.make(bt.bars, **params)
            if not isinstance(signals, dict):
                raise InputError(f"make(bars, **params) must return a dict of from_signals keywords, got "
                                 f"{type(signals).__name__}")
            result = bt.signals_run(signals, self._session(bt), periods=False)
            out["stats"] = {key: float(value) for key, value in stats.compute(result, bt.risk_free).items()}
        except Exception as exc:  # noqa: BLE001 - any failure of the run is the row's error
            out["error"] = f"{type(exc).__name__}: {exc}"
        out["seconds"] = time.perf_counter() - began
        return out


def _unpack_signal_runs(blob):
    import pickle

    packed, make = pickle.loads(blob)
    return SignalRuns(_unpack(packed).bt, make)


def _axes(grid):
    """(names, value lists) of `grid`: name -> a list (tuple, range, array) of values."""
    if not isinstance(grid, dict) or not grid:
        raise InputError("grid= must map each parameter's name to its values (a list)")
    names, values = [], []
    for name, given in grid.items():
        if not isinstance(name, str) or not name.isidentifier():
            raise InputError(f"grid=: a parameter's name must be an identifier, got {name!r}")
        if isinstance(given, (str, bytes, dict)) or not hasattr(given, "__iter__"):
            raise InputError(f"grid=: the values of {name} must be a list, got {type(given).__name__} {given!r}")
        listed = [v.item() if hasattr(v, "item") else v for v in given]
        if not listed:
            raise InputError(f"grid=: {name} has no values")
        names.append(name)
        values.append(listed)
    return names, values


def sweep_signals(data, make, grid, *, fixed=None, maximize="net_money", minimize=None, workers=None,
                  scheduler=None, client=None, local=False, connect_timeout=None, cash=10000.0, commission=0.00003,
                  spread=None, session=None, start=None, end=None, sep=None, time_unit=None, instrument=None,
                  risk_free=0.0, progress=False):
    """Backtests of signal arrays over a grid of parameters -> pandas.DataFrame, best first.

    `make(bars, **params)` (bars: runner.data.Bars) returns the keywords of
    Backtest.from_signals for one combination, e.g. the crossings of two of the indicator
    library's bulk averages; `grid` maps each name to a list of values, every
    combination (with `fixed`, name -> value, added) one run. `data` (or a
    runner.backtest.Backtest, its bars and money taken as they are) and the options from
    `cash` to `risk_free` as for Backtest. The rows hold the parameters, every statistic
    and `error`, ranked by `minimize` if given, else `maximize`.

    Where the runs go: `client` (a distributed.Client, kept open) or `scheduler` (an
    address) always, `local=True` a LocalCluster of `workers` processes started and
    closed here; `workers=1` here; otherwise a pool of `workers` processes forked from
    this one (one per core by default) where it can fork, else that cluster. Each worker
    gets its share of the grid as one task.
    """
    from runner.backtest import Backtest

    metric, best_high = (minimize, False) if minimize else (maximize, True)
    _check_metric(metric)
    if workers is not None:
        _check_workers_count(workers)
    if not callable(make):
        raise InputError(f"make= must be a function of (bars, **params), got {type(make).__name__}")
    names, values = _axes(grid)
    fixed = dict(fixed or {})
    if isinstance(data, Backtest):
        bt = data
    else:
        bt = Backtest(data, cash=cash, commission=commission, spread=spread, session=session, start=start, end=end,
                      sep=sep, time_unit=time_unit, instrument=instrument, risk_free=risk_free)
    runs = SignalRuns(bt, make)
    total = math.prod(len(v) for v in values)
    search = _Grid(itertools.product(*values), total)
    search.names, search.fixed = names, fixed
    if client is not None or scheduler or local:
        place = "cluster"
    elif workers == 1 or total == 1 or (workers or places._cores()) == 1:
        place = "here"
    else:
        place = "pool" if places.can_fork() else "cluster"
    with places._backend(runs, place, workers, scheduler, client, connect_timeout) as backend:
        bar = _Progress(total, progress)
        _execute(backend, [search], bar, math.ceil(total / backend.workers))
    return _frame(names, fixed, search.done, metric, best_high)
