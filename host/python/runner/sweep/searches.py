"""The searches, the sweep's third stage: every combination of the grid (``_Grid``),
Optuna's TPE sampler in batches (``_Tpe``), and the fan-out of a search over several
instruments (``_Fan``). A search is asked for combinations and told their outcomes.

Rules: a TPE batch is asked and told in trial order, so that a seed gives the same
trials whatever the number of workers and the order results come back in; a
combination asked again is told the outcome it has, without a run.
"""

import itertools
import math

from runner.data import InputError
from runner.sweep.rows import _score


class _Grid:
    """Every combination, made as they are asked for: a grid near the limit of a million
    combinations never lists them all at once."""

    def __init__(self, combos, total, span=None, keep_from=None):
        self.combos = iter(combos)
        self.span, self.keep_from = span, keep_from
        self.total = total
        self.asked = 0
        self.answered = 0  # trials of the last ask answered without a run: none here
        self.done = []

    def ask(self, most):
        new = list(itertools.islice(self.combos, most))
        self.asked += len(new)
        return new

    def tell(self, combo, outcome):
        self.done.append((combo, outcome))
        return 1

    @property
    def finished(self):
        return len(self.done) == self.total


# Trials of a TPE search asked together, whatever the number of workers: a batch is
# asked in trial order, run, and told in trial order once every run of it is done, so
# that a seed gives the same trials however many workers there are and in whatever
# order their results come back.
TPE_BATCH = 16


class _Tpe:
    """Optuna's TPE sampler over the grid's axes, in batches of TPE_BATCH trials. A
    combination asked again is told the result it already has, without a run."""

    def __init__(self, axes, trials, metric, maximize, seed=None, span=None):
        import optuna

        optuna.logging.set_verbosity(optuna.logging.WARNING)
        self.study = optuna.create_study(direction="maximize" if maximize else "minimize",
                                         sampler=optuna.samplers.TPESampler(seed=seed))
        self.axes, self.metric = axes, metric
        self.span, self.keep_from = span, None
        self.total = trials
        self.asked = 0
        self.told = 0
        self.answered = 0
        self.done = []          # (combo, outcome) of each distinct combination run
        self.known = {}         # combo -> outcome
        self.batch = []         # (trial, combo) of the batch in flight, in trial order
        self.new = []           # combinations of the batch not yet handed out

    def _value(self, outcome):
        return math.nan if outcome["error"] else _score((outcome["stats"] or {}).get(self.metric))

    def _tell_batch(self):
        from optuna.trial import TrialState

        for trial, combo in self.batch:
            value = self._value(self.known[combo])
            if math.isnan(value):
                self.study.tell(trial, state=TrialState.FAIL)
            else:
                self.study.tell(trial, value)
        self.told += len(self.batch)
        self.batch = []

    def _ask_batch(self):
        waiting = set()
        while self.asked < self.total and len(self.batch) < TPE_BATCH:
            trial = self.study.ask()
            self.asked += 1
            combo = tuple(a.values[trial.suggest_int(a.name, 0, len(a) - 1)] for a in self.axes)
            self.batch.append((trial, combo))
            if combo in self.known:
                self.answered += 1
            elif combo not in waiting:
                waiting.add(combo)
                self.new.append(combo)

    def ask(self, most):
        self.answered = 0
        while not self.new and not self._waiting() and self.asked < self.total:
            if self.batch:
                self._tell_batch()
            self._ask_batch()
        if not self._waiting() and self.batch:  # the last batch held only known combinations
            self._tell_batch()
        handed, self.new = self.new[:most], self.new[most:]
        return handed

    def _waiting(self):
        return any(combo not in self.known for _, combo in self.batch)

    def tell(self, combo, outcome):
        self.known[combo] = outcome
        self.done.append((combo, outcome))
        count = sum(1 for _, c in self.batch if c == combo)
        if not self._waiting():
            self._tell_batch()
        return count

    @property
    def finished(self):
        return self.told == self.total


class _Fan:
    """A search over several instruments: each combination its search asks for runs on
    every one of `parts`, and the search is told of it once all of them are done: the
    outcome itself for one part, else the median of the metric over the instruments
    with a value (no value when none has one)."""

    def __init__(self, search, parts, metric):
        self.inner, self.parts, self.metric = search, list(parts), metric
        self.names, self.fixed, self.span, self.keep_from = search.names, search.fixed, search.span, search.keep_from
        self.total = search.total * len(self.parts)
        self.answered = 0
        self.done = []     # ((combo, part), outcome) of each run
        self.waiting = []  # (combo, part) not yet handed out
        self.got = {}      # combo -> {part: outcome}

    def ask(self, most):
        self.answered = 0
        while len(self.waiting) < most:
            combos = self.inner.ask(max(1, (most - len(self.waiting)) // len(self.parts)))
            self.answered += self.inner.answered * len(self.parts)
            if not combos:
                break
            self.waiting.extend((combo, part) for combo in combos for part in self.parts)
        handed, self.waiting = self.waiting[:most], self.waiting[most:]
        return handed

    def items(self, pairs):
        return [(dict(zip(self.names, combo)) | self.fixed, self.span, self.keep_from, part) for combo, part in pairs]

    def tell(self, pair, outcome):
        combo, part = pair
        self.done.append((pair, outcome))
        got = self.got.setdefault(combo, {})
        got[part] = outcome
        if len(got) < len(self.parts):
            return 1
        del self.got[combo]
        if len(self.parts) == 1:
            told = outcome
        else:
            import numpy as np

            scores = [_score((o["stats"] or {}).get(self.metric)) for o in got.values() if not o["error"]]
            scores = [v for v in scores if not math.isnan(v)]
            told = {"stats": {self.metric: float(np.median(scores)) if scores else None},
                    "error": None if scores else "no instrument has a value", "equity": None, "times": None}
        # every run of the combination counts once for each trial it answers
        return 1 + (self.inner.tell(combo, told) - 1) * len(self.parts)

    @property
    def finished(self):
        return self.inner.finished


def _search(kind, axes, fixed, trials, metric, maximize, seed, span=None):
    from runner import grid as grids

    if kind == "grid":
        search = _Grid(grids.combinations(axes), math.prod(len(a) for a in axes), span=span)
    elif kind == "tpe":
        if isinstance(trials, bool) or not isinstance(trials, int) or trials < 1:
            raise InputError("search='tpe' needs trials= (at least 1)")
        search = _Tpe(axes, trials, metric, maximize, seed=seed, span=span)
    else:
        raise InputError(f"search= must be grid or tpe, not {kind!r}")
    search.names, search.fixed = [a.name for a in axes], fixed
    return search


def _batch_runs(search):
    """The runs the task size is reckoned over: the grid, or one TPE batch (on each instrument)."""
    if isinstance(search, _Fan):
        return _batch_runs(search.inner) * len(search.parts)
    return search.total if isinstance(search, _Grid) else min(search.total, TPE_BATCH)
