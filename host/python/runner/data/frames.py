"""Parquet files and pandas DataFrames, a reader stage of the data layer: the columns of
a frame (one level, or a two-level header of price field and ticker) handed to the
checks, a DatetimeIndex as the timestamps.

Rules: Parquet is read by pandas (it needs pyarrow); a frame's row position is its
"line" in messages. pandas is imported only when a frame or a Parquet file is read.
"""

import sys

import numpy as np

from runner.data.bars import FIELDS, InputError
from runner.data.checks import TIMESTAMP_NAMES, _build, _normal, _plan, _Source
from runner.data.sources import instrument_of


def _is_frame(value):
    """Whether `value` is a pandas DataFrame (there is none before pandas is imported)."""
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(value, pd.DataFrame)


def _from_parquet(data, spread, time_unit, dayfirst):
    import pandas as pd

    where = data.where
    try:
        frame = pd.read_parquet(data.reader())
    except ImportError as exc:
        raise InputError(f"{where}: reading Parquet needs pyarrow ({exc})") from None
    except Exception as exc:  # noqa: BLE001 - the engine's own error types
        raise InputError(f"{where}: cannot read as Parquet: {str(exc).splitlines()[0]}") from None
    return _from_frame(frame, where, spread, time_unit, instrument_of(where), dayfirst)


def _from_frame(frame, where, spread, time_unit, instrument, dayfirst=None):
    import pandas as pd

    src = _Source(where, "row", lambda line, column: None)
    if not len(frame.columns) and not len(frame):
        raise InputError(f"{where}: no bars")
    if isinstance(frame.columns, pd.MultiIndex):
        frame, ticker = _one_ticker(frame, where)
        instrument = instrument_of(ticker) or instrument
    names = [_normal(c) for c in frame.columns]
    seen = {}
    for i, name in enumerate(names):
        if name and name in seen:
            raise InputError(f"{where}: column '{name}' given twice (columns {seen[name] + 1} and {i + 1})")
        seen[name] = i
    index_time = isinstance(frame.index, pd.DatetimeIndex)
    plan = _plan(names, src, spread, index_time=index_time)
    columns = {key: frame.iloc[:, pos] for key, pos in plan.items()}
    if "time" not in plan and "date" not in plan:
        columns["time"] = pd.Series(frame.index, index=frame.index)
        plan["time"] = -1
    if not len(frame):
        raise InputError(f"{where}: no bars")
    line = np.arange(len(frame), dtype=np.int64)
    return _build(columns, plan, line, src, spread, time_unit, instrument, dayfirst=dayfirst)


def _one_ticker(frame, where):
    """The columns of a two-level header (price field and ticker, in either order) as
    one level, and the ticker."""
    if frame.columns.nlevels != 2:
        raise InputError(f"{where}: the columns have {frame.columns.nlevels} levels; give one (or two: price "
                         "field and ticker)")
    known = set(FIELDS) | {f"bid_{f}" for f in FIELDS} | set(TIMESTAMP_NAMES)
    levels = [{_normal(v) for v in frame.columns.get_level_values(i)} for i in (0, 1)]
    field_level = 0 if len(levels[0] & known) >= len(levels[1] & known) else 1
    tickers = sorted({str(v).strip() for v in frame.columns.get_level_values(1 - field_level)})
    if len(tickers) != 1:
        raise InputError(f"{where}: the columns hold the tickers {', '.join(tickers)}; the data must be of one "
                         "ticker (frame.xs(ticker, axis=1, level=...) takes one)")
    flat = frame.copy(deep=False)
    flat.columns = frame.columns.get_level_values(field_level)
    return flat, tickers[0]
