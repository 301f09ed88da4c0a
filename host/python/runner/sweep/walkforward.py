"""Walk-forward over a sweep's runs, its eighth stage: the search over the whole data
and one over each window's training span, the best of each run on the test span after
it, all on the same workers, and the stitched out-of-sample curve (``WalkForward``).
The windows and the stitching are runner.walkforward's.

Rules: the windows' searches and test runs share one execution; the progress says
each window that finished (its test span run, and every window before it); Ctrl-C
raises WalkForwardInterrupted with the windows whose test span had run.
"""

from dataclasses import dataclass

from runner.data import InputError
from runner.sweep import places
from runner.sweep.api import DEFAULT_COMMISSION, DEFAULT_STRATEGY, _prepare
from runner.sweep.execute import _execute
from runner.sweep.prepared import _Parts
from runner.sweep.progress import _Progress
from runner.sweep.rows import _frame
from runner.sweep.searches import _batch_runs, _Fan, _Grid, _search


@dataclass
class WalkForward:
    """The outcome of a walk-forward test.

    `windows`: one row per window (spans, the chosen parameters, the training
    metric, the test span's statistics); `times`, `out_of_sample`: the stitched
    test-span equity; `results`: the sweep over the whole data (as sweep()
    returns it), `in_sample` its best row and `in_sample_equity` that run's
    equity at every bar (`bar_times`).
    """

    windows: object
    results: object
    times: object
    out_of_sample: object
    in_sample: object
    in_sample_equity: object
    bar_times: object
    metric: str
    initial_cash: float

    def in_sample_curve(self):
        """The in-sample best's equity over the out-of-sample span, from the initial cash
        at its first bar (as the stitched curve starts): (bar times, values)."""
        import numpy as np

        if self.in_sample_equity is None or not len(self.times):
            return np.empty(0), np.empty(0)
        first = int(np.searchsorted(self.bar_times, self.times[0]))
        before = self.in_sample_equity[first - 1] if first else self.initial_cash
        return self.bar_times[first:], self.in_sample_equity[first:] - before + self.initial_cash


class WalkForwardInterrupted(KeyboardInterrupt):
    """Ctrl-C during a walk-forward; `results` is a WalkForward of the windows whose test
    span had run (in_sample None when the whole-data sweep had not finished)."""

    def __init__(self, results):
        super().__init__("walk-forward interrupted")
        self.results = results


def walk_forward(data, grid, spans, *, fixed=None, search="grid", trials=None, maximize="net_money",
                 minimize=None, workers=None, scheduler=None, client=None, local=False, connect_timeout=None,
                 cash=10000.0, commission=DEFAULT_COMMISSION, spread=None, session=None,
                 strategy=DEFAULT_STRATEGY, start=None, end=None, sep=None, time_unit=None, instrument=None,
                 risk_free=0.0, progress="auto", seed=None):
    """Walk-forward test -> WalkForward. `spans` is 'TRAIN:TEST' (e.g. '180d:30d') or
    (train, test) in seconds; the other arguments as for sweep(). Over several files
    (data= as for sweep()), one walk-forward for each instrument, all on the same
    workers -> {instrument: WalkForward}, in the files' order. Ctrl-C raises
    WalkForwardInterrupted with the windows that finished."""
    from runner import walkforward

    metric, best_high = (minimize, False) if minimize else (maximize, True)
    train, test = walkforward.parse_spans(spans) if isinstance(spans, str) else spans
    options = {"cash": cash, "commission": commission, "spread": spread, "session": session, "strategy": strategy,
               "start": start, "end": end, "sep": sep, "time_unit": time_unit, "instrument": instrument,
               "risk_free": risk_free}
    prepared, axes, fixed = _prepare(data, grid, fixed, metric, options, workers, seed)
    several = isinstance(prepared, _Parts)
    ones = prepared.parts if several else [prepared]
    plans = [_WalkPlan(one.bt, i if several else None, prepared.labels[i] if several else None, train, test,
                       (search, axes, fixed, trials, metric, best_high, seed), cash)
             for i, one in enumerate(ones)]
    owner = {id(s): plan for plan in plans for s in plan.searches}

    def on_finished(search):
        plan = owner.get(id(search))
        if plan is None:
            return ()
        more = plan.on_finished(search)
        owner.update((id(s), plan) for s in more)
        finished = plan.windows_finished()
        while plan.reported < finished:
            plan.reported += 1
            bar.note(f"{plan.label + ': ' if plan.label else ''}window {plan.reported} of {len(plan.wins)} finished")
        return more

    searches = [s for plan in plans for s in plan.searches]
    runs = sum(s.total for s in searches) + sum(len(plan.wins) + 1 for plan in plans)
    place, seconds = places._where(prepared, axes, fixed, runs, workers, scheduler, client, local)
    with places._backend(prepared, place, workers, scheduler, client, connect_timeout) as backend:
        bar = _Progress(sum(s.total for s in searches), progress)
        per_task = places._per_task(seconds, sum(_batch_runs(plan.whole) for plan in plans), backend.workers)
        try:
            _execute(backend, searches, bar, per_task, on_finished)
        except KeyboardInterrupt:
            raise WalkForwardInterrupted(_walk_forwards(plans, several)) from None
    return _walk_forwards(plans, several)


def _walk_forwards(plans, several):
    if not several:
        return plans[0].assemble()
    return {plan.label: plan.assemble() for plan in plans}


class _WalkPlan:
    """One instrument's walk-forward: the search over the whole data and one over each
    window's training span, then the test runs they choose. `part` is the instrument's
    part of a _Parts (None for one instrument)."""

    def __init__(self, bt, part, label, train, test, how, cash):
        import pandas as pd

        from runner import walkforward

        kind, axes, fixed, trials, metric, best_high, seed = how
        bars = bt.bars
        self.bt, self.part, self.label, self.cash = bt, part, label, cash
        self.names, self.fixed, self.metric, self.best_high = [a.name for a in axes], fixed, metric, best_high
        self.wins = walkforward.windows(bars.start, bars.end, bt.session.day_of(bars.start), train, test)
        if not self.wins:
            raise InputError(f"{label + ': ' if label else ''}the data ({len(bars)} bars) is too short for a "
                             f"training span of {pd.Timedelta(seconds=train)} followed by a test span")
        self.whole = self._own(_search(kind, axes, fixed, trials, metric, best_high, seed))
        self.trains = {}
        for w in self.wins:
            s = self._own(_search(kind, axes, fixed, trials, metric, best_high, seed, span=w.train))
            self.trains[id(s)] = (w, s)
        self.tests = {}
        self.in_sample = []
        self.reported = 0  # the windows the progress has said finished

    def _own(self, search):
        return search if self.part is None else _Fan(search, [self.part], self.metric)

    @staticmethod
    def _inner(search):
        return search.inner if isinstance(search, _Fan) else search

    @property
    def searches(self):
        return [self.whole] + [s for _, s in self.trains.values()]

    def _one(self, combo, span=None, keep_from=None):
        one = _Grid([combo], 1, span=span, keep_from=keep_from)
        one.names, one.fixed = self.names, self.fixed
        return self._own(one)

    def on_finished(self, search):
        names, fixed, metric, best_high = self.names, self.fixed, self.metric, self.best_high
        if search is self.whole:  # the best over the whole data once more, with its equity
            best = _frame(names, fixed, self._inner(search).done, metric, best_high)
            best = best[best["error"].isna()]
            if not len(best):
                return ()
            again = self._one(tuple(best.iloc[0][name] for name in names), keep_from=0)
            self.in_sample.append(again)
            return (again,)
        if id(search) not in self.trains:
            return ()
        w, s = self.trains[id(search)]
        best = _frame(names, fixed, self._inner(s).done, metric, best_high)
        usable = best[best["error"].isna()] if len(best) else best
        if not len(usable):
            self.tests[w.index] = (None, None)
            return ()
        one = self._one(tuple(usable.iloc[0][name] for name in names), span=(w.warmup, w.test[1]),
                        keep_from=w.test[0] - w.warmup)
        self.tests[w.index] = (usable.iloc[0], one)
        return (one,)

    def windows_finished(self):
        """How many windows from the first have finished (their test span run, or no
        combination usable on their training span): the ones assemble() gives."""
        count = 0
        for w in self.wins:
            chosen, one = self.tests.get(w.index, (None, False))
            if one is False or (one is not None and not self._inner(one).done):
                break
            count += 1
        return count

    def assemble(self):
        inner = self._inner
        tests = {i: (chosen, one if one is None else inner(one)) for i, (chosen, one) in self.tests.items()}
        return _assemble(self.bt, self.wins, self.names, self.fixed, self.metric, self.best_high,
                         inner(self.whole), tests, [inner(s) for s in self.in_sample], self.cash)


def _assemble(bt, wins, names, fixed, metric, best_high, whole, tests, in_sample, cash):
    """The WalkForward of the windows whose test span has run (every one, unless interrupted)."""
    import numpy as np
    import pandas as pd

    from runner import walkforward

    bars = bt.bars
    in_rows = _frame(names, fixed, whole.done, metric, best_high)
    in_equity = in_sample[0].done[0][1]["equity"] if in_sample and in_sample[0].done else None
    rows, pieces, times = [], [], []
    for w in wins:
        chosen, one = tests.get(w.index, (None, False))
        if one is not None and (one is False or not one.done):
            break  # not run yet: the windows after it neither (an interrupted walk-forward)
        row = {"window": w.index, "train_start": bars.start[w.train[0]], "train_end": bars.start[w.train[1] - 1],
               "test_start": bars.start[w.test[0]], "test_end": bars.start[w.test[1] - 1],
               "partial": w.partial}
        if one is None:
            row["error"] = "no combination ran on the training span"
            rows.append(row)
            continue
        outcome = one.done[0][1]
        row.update({name: chosen[name] for name in names})
        row[f"train_{metric}"] = chosen[metric]
        row.update({f"test_{k}": v for k, v in (outcome["stats"] or {}).items()})
        row["error"] = outcome["error"]
        rows.append(row)
        if outcome["equity"] is not None:
            pieces.append(outcome["equity"])
            times.append(outcome["times"])
    table = pd.DataFrame(rows, columns=None if rows else ["window", "train_start", "train_end", "test_start",
                                                              "test_end", "partial", "error"])
    for col in ("train_start", "train_end", "test_start", "test_end"):
        table[col] = pd.to_datetime(table[col], unit="s", utc=True)
    finished = whole.finished
    return WalkForward(table, in_rows, np.concatenate(times) if times else np.empty(0),
                       walkforward.stitch(float(cash), pieces),
                       in_rows.iloc[0] if finished and len(in_rows) else None, in_equity if finished else None,
                       bars.start, metric, float(cash))
