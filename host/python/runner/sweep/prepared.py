"""The prepared runs, the sweep's first stage: what every run of a sweep shares, made
once in each process that runs them (``Prepared``: the Backtest, the session day of
each bar, the Backtests over a walk-forward's spans; ``_Parts`` for several
instruments), and how it travels to a worker.

Rules: a run is the Backtest's own run, so a row holds exactly the statistics of the
plain run; an exception of a run is its row's error. A Python strategy travels by
value (its functions pickled), a compiled one by its name; several data files travel
as their paths, each worker reading them itself.
"""

import sys
import time
import warnings

from runner.data import InputError
from runner.sessions import Session

# Backtests over the spans of a walk-forward kept per process, at most this many.
_SPANS_KEPT = 64


class _KnownDays(Session):
    """A Backtest's session that knows the session day of each of its bars: a run asks
    for them three times (the engine's check, the broker, the daily statistics), every
    run of a sweep for the same ones. Equal to the session it stands for."""

    __slots__ = ("day", "start")

    def __init__(self, session, start):
        super().__init__(session.rule, session.rollover, session.zone, session.weekend_to_monday)
        self.start = start
        self.day = session.day_of(start)
        self.day.flags.writeable = False

    def day_of(self, start):
        return self.day if start is self.start else super().day_of(start)


class Prepared:
    """What every run of a sweep shares, made once in each process that runs them: the
    Backtest (bars, session, money, strategy), the session day of every bar, and the
    Backtests over the spans of a walk-forward. A run is the Backtest's own run, less the
    frames a sweep does not keep (the trades, the equity as a Series): a row holds
    exactly the statistics of the plain run.

    It travels to a worker by value, the strategy included: a strategy module written in
    Python (a file, a module made in a notebook, one the workers could not import) goes
    as its functions, pickled by value, and a strategy class as its methods, its module
    pickled by value too (a file's module exists only where the file was loaded); a
    compiled one goes by its name.
    """

    def __init__(self, bt):
        self.bt = bt
        self._spans = {}
        self._days = {}  # id of a Backtest held here -> its _KnownDays

    def __reduce__(self):
        return _unpack, (_pack(self.bt),)

    def backtest(self, span=None):
        """The Backtest, or one like it over bars[first:stop] (made once here)."""
        if span is None:
            return self.bt
        if span not in self._spans:
            from runner.backtest import Backtest

            if len(self._spans) >= _SPANS_KEPT:
                for old in self._spans.values():
                    self._days.pop(id(old), None)
                self._spans.clear()
            bt = self.bt
            self._spans[span] = Backtest(bt.bars.slice(*span), cash=bt.cash, commission=bt.commission,
                                         session=bt.session, strategy=bt.strategy, instrument=bt.instrument,
                                         risk_free=bt.risk_free)
        return self._spans[span]

    def _session(self, bt):
        known = self._days.get(id(bt))
        if known is None:
            known = self._days[id(bt)] = _KnownDays(bt.session, bt.bars.start)
        return known

    def run(self, params, span=None, keep_from=None):
        """One run -> a small dict: the statistics or the error, the seconds it took and,
        with `keep_from`, the equity (and bar times) from that bar of the span on.
        Exceptions of the run become the error; only a dead process loses it."""
        from runner import stats

        began = time.perf_counter()
        out = {"stats": None, "error": None, "equity": None, "times": None}
        try:
            bt = self.backtest(span)
            result = bt.engine_run(params, self._session(bt), periods=False)
            # floats, as the plain run's Series of them holds every statistic
            out["stats"] = {key: float(value) for key, value in stats.compute(result, bt.risk_free).items()}
            if keep_from is not None:
                out["equity"] = result.equity[keep_from:]
                out["times"] = bt.bars.start[keep_from:]
        except Exception as exc:  # noqa: BLE001 - any failure of the run is the row's error
            out["error"] = f"{type(exc).__name__}: {exc}"
        out["seconds"] = time.perf_counter() - began
        return out


def _by_value(strategy):
    """True for a strategy whose hooks are Python functions: it goes to the workers as
    those functions, whether or not they could import its module."""
    import types

    return any(isinstance(getattr(strategy, hook, None), types.FunctionType)
               for hook in ("init", "on_new_bar", "on_new_bar_periodically"))


class _Shipped:
    """A Python strategy module as its attributes, rebuilt as a module where it lands."""

    def __init__(self, module):
        self.name = module.__name__
        self.attrs = {k: v for k, v in vars(module).items() if not (k.startswith("__") and k.endswith("__"))}

    def module(self):
        import types

        mod = types.ModuleType(self.name)
        mod.__dict__.update(self.attrs)
        return mod


def _pack(bt):
    """A Backtest as bytes a worker can load without importing the strategy's module."""
    state = dict(bt.__dict__)
    return _dumps(state, state.pop("strategy"))


def _dumps(payload, strategy):
    """(payload, the strategy as it travels) as bytes: a Python strategy by value, a
    compiled one by its name."""
    import types

    import cloudpickle  # type: ignore[import-untyped]

    if isinstance(strategy, types.ModuleType):
        module = sys.modules.get(getattr(strategy, "__name__", None))
    elif isinstance(strategy, type):  # a class: its module by value, so it goes as its methods
        module = sys.modules.get(getattr(strategy, "__module__", None))
    else:
        module = None
    if not _by_value(strategy):
        shipped = ("name", strategy.__name__ if isinstance(strategy, types.ModuleType) else strategy)
    elif isinstance(strategy, types.ModuleType):
        shipped = ("module", _Shipped(strategy))
    else:
        shipped = ("object", strategy)
    registered = False
    if module is not None and (module is strategy or isinstance(strategy, type)) and _by_value(strategy):
        try:
            cloudpickle.register_pickle_by_value(module)
            registered = True
        except (ValueError, TypeError):
            pass
    try:
        return cloudpickle.dumps((payload, shipped))
    finally:
        if registered:
            cloudpickle.unregister_pickle_by_value(module)


def _loads(blob):
    """-> (payload, the strategy loaded) of _dumps' bytes."""
    import pickle

    from runner.backtest import load_strategy

    payload, (kind, strategy) = pickle.loads(blob)
    return payload, load_strategy(strategy.module() if kind == "module" else strategy)


def _unpack(blob):
    from runner.backtest import Backtest

    state, strategy = _loads(blob)
    bt = Backtest.__new__(Backtest)
    bt.__dict__.update(state)
    bt.strategy = strategy
    return Prepared(bt)


class _Parts:
    """The prepared runs of several instruments, one data file each: part i is the
    Prepared of labels[i]. It travels to a worker as the files' paths, with the options
    and the strategy: each worker reads the files itself (once, when it gets them), so
    the bars never go through the scheduler, and every worker must see the files at the
    same path."""

    def __init__(self, parts, labels, sources, options):
        self.parts, self.labels = parts, labels
        self._sources, self._options = sources, options  # (path, instrument, session) per part; Backtest's options

    def __reduce__(self):
        return _unpack_parts, (_dumps((self._sources, self._options, self.labels), self.parts[0].bt.strategy),)

    def run(self, params, span=None, keep_from=None, part=0):
        from runner.engine import InstrumentWarning

        with warnings.catch_warnings():  # said once for each file, before any run
            warnings.simplefilter("ignore", InstrumentWarning)
            return self.parts[part].run(params, span, keep_from)


def _unpack_parts(blob):
    from runner.backtest import Backtest

    (sources, options, labels), strategy = _loads(blob)
    parts = [Prepared(Backtest(path, strategy=strategy, session=session, instrument=instrument, **options))
             for path, instrument, session in sources]
    return _Parts(parts, labels, sources, options)


def _prepared(data, options):
    """The runs' Prepared over `data`, or the _Parts of the several files it names.

    Each file is one instrument, named by the data (a currency pair in the file name, a
    ticker) or else by the file's name. A strategy that declares its instrument trades
    it on every file (a file that looks like another is warned about); one that declares
    none trades each file's."""
    from runner import data as data_layer
    from runner.backtest import Backtest, declared_instrument, load_strategy
    from runner.engine import InstrumentWarning

    files = data_layer.data_files(data)
    if files is None or len(files) == 1:
        return Prepared(Backtest(data if files is None else files[0], **options))
    if options["instrument"] is not None:
        raise InputError("instrument= names the instrument of one data file; several files name their own "
                         "(in the file name or the data's ticker, else the file's name is the instrument)")
    strategy = load_strategy(options["strategy"])
    declared = declared_instrument(strategy)
    reading = {k: options[k] for k in ("spread", "sep", "time_unit", "start", "end")}
    money = {k: options[k] for k in ("cash", "commission", "risk_free")}
    parts, labels, sources, seen = [], [], [], {}
    for path in files:
        bars = data_layer.load(path, **reading)
        label = bars.instrument or data_layer.file_stem(path)
        if label in seen:
            raise InputError(f"{seen[label]} and {path} are both {label}: give one file per instrument")
        seen[label] = path
        if declared and bars.instrument is not None and bars.instrument != declared:
            warnings.warn(f"the data ({bars.source}) looks like {bars.instrument}, the strategy trades {declared}",
                          InstrumentWarning, stacklevel=4)
        instrument = None if declared else label
        bt = Backtest(bars, session=options["session"], strategy=strategy, instrument=instrument, **money)
        parts.append(Prepared(bt))
        labels.append(label)
        sources.append((path, instrument, bt.session))
    return _Parts(parts, labels, sources, reading | money)


class _Packed:
    """The runs' Prepared (or _Parts) packed once: sent as those bytes, rebuilt where it
    lands."""

    def __init__(self, prepared):
        self.rebuild, (self.blob,) = prepared.__reduce__()

    def __reduce__(self):
        return self.rebuild, (self.blob,)

    def same(self, other):
        """Whether `other` packs the same runs: the bytes compared (a hash of 20 MB
        took 40 ms, the comparison takes 2)."""
        return other.rebuild is self.rebuild and other.blob == self.blob


def _task(prepared, items):
    """A task of the cluster: several runs, [(params, span, keep_from), ...] -> their outcomes."""
    return [prepared.run(*item) for item in items]
