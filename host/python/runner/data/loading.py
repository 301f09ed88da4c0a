"""``load``, the data layer's last stage: a source (a path, "-", a DataFrame, Bars) to
checked Bars, through the reader its kind takes, the span applied.

Rules: the arguments are checked before anything is opened (a source of another type is
a TypeError, a bad option an InputError); the span keeps the bars starting in
[start, end).
"""

import math
import os

import numpy as np

from runner.data.bars import TIME_UNITS, Bars, InputError
from runner.data.csvfiles import _from_csv
from runner.data.frames import _from_frame, _from_parquet, _is_frame
from runner.data.sources import _Input


def load(source, *, spread=None, sep=None, time_unit=None, start=None, end=None, dayfirst=None):
    """The Bars of `source`: a path (CSV, or Parquet by its .parquet/.pq suffix, either
    maybe compressed: .gz, .bz2, .xz, .zip), "-" for standard input, a pandas DataFrame,
    or a Bars (returned as is, span applied).

    `spread` is ask - bid for data of bid prices only (None means DEFAULT_SPREAD); data
    with ask columns refuses it. `sep` forces the CSV separator, `time_unit` ("s", "ms",
    "us", "ns") says what epoch numbers count, `dayfirst` reads dates such as 31/01/2024
    day first, `start`/`end` keep the bars starting in [start, end). Raises TypeError for
    a source of another type (before anything is opened), InputError naming the first
    problem.
    """
    if not (isinstance(source, (Bars, str, bytes, os.PathLike)) or _is_frame(source)):
        raise TypeError(f"data must be a path, a pandas DataFrame or a Bars, not {type(source).__name__}")
    if spread is not None and not (isinstance(spread, (int, float)) and not isinstance(spread, bool)
                                   and math.isfinite(spread) and spread >= 0):
        raise InputError(f"spread= must be a finite number of at least 0, got {spread!r}")
    if time_unit is not None and time_unit not in TIME_UNITS:
        raise InputError(f"time_unit={time_unit!r} is not one of {', '.join(TIME_UNITS)}")
    if sep is not None and not (isinstance(sep, str) and len(sep) == 1 and sep not in '"\r\n'):
        raise InputError(f"sep={sep!r} is not one character other than a quote or a line end")
    if dayfirst is not None and not isinstance(dayfirst, (bool, np.bool_)):
        raise InputError(f"dayfirst= must be True or False, got {dayfirst!r}")
    if isinstance(source, Bars):
        bars = source
    elif _is_frame(source):
        bars = _from_frame(source, "<DataFrame>", spread, time_unit, None, dayfirst)
    else:
        data = _Input(source)
        if data.name.lower().endswith((".parquet", ".pq")):
            bars = _from_parquet(data, spread, time_unit, dayfirst)
        else:
            bars = _from_csv(data, spread, sep, time_unit, dayfirst)
    if start is not None or end is not None:
        bars = bars.between(start, end)
        if not len(bars):
            raise InputError(f"{bars.source}: no bars between {start or 'the start'} and {end or 'the end'}")
    return bars
