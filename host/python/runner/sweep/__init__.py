"""Parameter sweeps: ``python -m runner.sweep [DATA] -g NAME=VALUES ... [options]``.

Every combination of the swept values (``--search grid``), or the trials an Optuna
TPE sampler proposes (``--search tpe --trials N``), is one backtest, run by the same
code as a plain ``Backtest(data, ...).run(**params)``, so a row holds exactly the
statistics of that run. The bars are read once here; a task of several runs carries
only their parameters. Results stream back as they complete.

DATA may be several files (several paths, a folder, a glob pattern), one instrument
each: every combination runs on every one, the rows get an `instrument` column, and
across() gives each combination's median and worst over the instruments. The files do
not travel: each worker reads them itself, by the same absolute paths.

The runs go in this process, on a pool of worker processes forked from it (``--workers
N``, default one per core; where it can fork), or on a ``dask.distributed`` cluster: a
LocalCluster of worker processes on this machine (``--local``), or an existing one
(``--scheduler ADDRESS``; its workers need barcore and barcore-host installed), the
prepared Backtest scattered to every worker once. Workers this command started are
ended when it ends, Ctrl-C included: what is pending is cancelled, what completed is
written, and no worker process is left behind.

A run that fails is a row with its error (the other columns empty); the sweep goes
on. The rows, best first by the metric (``--maximize``, ``net_money`` by default,
or ``--minimize``; rows without a value last), hold the parameters under their
names, every statistic under its key, then ``error``.

With ``--walk-forward TRAIN:TEST`` the grid is searched on rolling training spans
and the best combination of each is run on the test span after it
(runner.walkforward); the test spans are stitched into one out-of-sample equity
curve, shown beside the best combination over the whole data.
"""

# The package's modules are its stages, each importing only the ones before it:
# prepared -> rows -> searches -> progress -> places -> execute -> api, signals ->
# walkforward -> cli (docs/development.md). The tunings are read where they live: set
# runner.sweep.places.POOL_START, not the copy here. The names in the order the API
# reference lists them, as the one module defined them.
# isort: off
from runner.sweep.api import DEFAULT_STRATEGY, DEFAULT_COMMISSION
from runner.sweep.places import CONNECT_TIMEOUT, QUIET, HEAP_BLOCK, HEAP_KEPT
from runner.sweep.searches import TPE_BATCH
from runner.sweep.places import POOL_START, CLUSTER_START, TASK_SECONDS
from runner.sweep.execute import TASKS_PER_WORKER
from runner.sweep.places import TASKS_EACH, RESUBMITS, POOL_STALL, RESCATTER_WAIT
from runner.sweep.api import SEED_LIMIT
from runner.sweep.cli import SHOWN, OWN_OUTPUTS
from runner.sweep.api import SweepInterrupted
from runner.sweep.prepared import Prepared
from runner.sweep.places import ClusterLost
from runner.sweep.walkforward import WalkForward, WalkForwardInterrupted
from runner.sweep.places import dask_setup, cluster, can_fork
from runner.sweep.api import sweep
from runner.sweep.signals import SignalRuns, sweep_signals
from runner.sweep.rows import across
from runner.sweep.walkforward import walk_forward
from runner.sweep.cli import main
# isort: on

__all__ = ["CLUSTER_START", "CONNECT_TIMEOUT", "DEFAULT_COMMISSION", "DEFAULT_STRATEGY", "HEAP_BLOCK", "HEAP_KEPT",
           "OWN_OUTPUTS", "POOL_STALL", "POOL_START", "QUIET", "RESCATTER_WAIT", "RESUBMITS", "SEED_LIMIT", "SHOWN",
           "TASKS_EACH", "TASKS_PER_WORKER", "TASK_SECONDS", "TPE_BATCH", "ClusterLost", "Prepared", "SignalRuns",
           "SweepInterrupted",
           "WalkForward", "WalkForwardInterrupted", "across", "can_fork", "cluster", "dask_setup", "main", "sweep",
           "sweep_signals", "walk_forward"]

# The classes keep the name they are imported by: a traceback says
# runner.sweep.ClusterLost, and a pickled WalkForward names runner.sweep.WalkForward,
# as when the package was one module.
for _cls in (ClusterLost, Prepared, SignalRuns, SweepInterrupted, WalkForward, WalkForwardInterrupted):
    _cls.__module__ = __name__
del _cls
