"""Price bars: loading, checking, and the run's bars as columns.

``load`` reads a CSV or Parquet file, or takes a pandas DataFrame, and gives a ``Bars``:
one float64 NumPy array per field, one element per bar, in time order.

CSV is read by pyarrow's reader when pyarrow is installed and the file is plainly
bars (a timestamp column of dates and times or epoch numbers, numbers in the other
columns, no problem found); otherwise, and for every message about the file, by pandas,
with its pyarrow engine or its C parser (numbers then go through the correctly rounded
conversion, so every reader gives the same bits). Only that second reader needs pandas. The separator is the one of
``,``, ``;`` and tab that the header line uses most, unless ``sep`` is given (one
character, not a quote or a line end). Column names are matched without regard to
case, surrounding blanks or angle brackets (``<CLOSE>`` is ``close``). Line ends are
``\n``, ``\r\n`` or ``\r`` alone. A file ending in ``.gz``, ``.bz2``, ``.xz`` or ``.zip``
(one member) is decompressed first (``bars.csv.gz``, ``bars.parquet.zip`` ...). Standard
input (``-``), a pipe or a FIFO is read once, to its end.

A two-level header, price field over ticker, as download tools write it (a first line
``Price,Close,High,...``, a second ``Ticker,AAPL,AAPL,...`` and maybe a third
``Date,,,...``; a DataFrame with two column levels) is read when it holds one ticker;
the ticker names the instrument.

- Timestamp: the column named ``timestamp``, ``time``, ``datetime`` or ``date``, or else
  a first column whose header is empty; or separate ``date`` and ``time`` columns,
  joined. A value is an ISO 8601 date and time (one without a UTC offset is UTC), a
  date with dots (``2024.01.31 17:00``), a day-first date (``31/01/2024 17:00``, also
  with ``-`` or ``.``) when ``dayfirst`` is given, or a number of seconds since the epoch
  (milliseconds, microseconds or nanoseconds with ``time_unit``). A DataFrame may give
  its timestamps as a DatetimeIndex instead. Timestamps lie from 1900 to 2262-04-11
  (the span of pandas' nanosecond times).
- Prices, one side: ``open``, ``high``, ``low``, ``close`` (or ``bid_open`` ...
  ``bid_close``) are bid prices, and ask = bid + spread.
- Prices, both sides: ``bid_open`` ... ``bid_close`` and ``ask_open`` ... ``ask_close``;
  no spread is applied.
- ``volume`` (also ``vol``, ``tickvol``, ``tick_volume``) is optional. An empty or NaN
  volume is taken as missing (0; ``Bars.missing_volume`` counts such bars): nothing the
  strategies here do trades on volume.
- Prices must be finite and positive, also the ask side made with the spread.

Every bar's ``end`` is its ``start`` plus the bar length, the smallest gap between two
consecutive timestamps of the data (0 for a single bar).

Each check runs over whole columns; a problem is reported as ``InputError`` with one
line naming the source, the line of the file (``row`` for a DataFrame or Parquet file:
its position) and the value. When several lines are bad, the first in file order is
named.
"""

# The package's modules are its stages, each importing only the ones before it:
# bars -> sources -> checks -> csvfiles, frames -> loading -> periods (docs/development.md).
# The names in the order the API reference lists them, as the one module defined them.
# isort: off
from runner.data.bars import DEFAULT_SPREAD, FIELDS, COLUMNS
from runner.data.checks import TIMESTAMP_NAMES, VOLUME_NAMES
from runner.data.bars import TIME_UNITS, InputError, Bars
from runner.data.sources import bundled_data
from runner.data.bars import format_time
from runner.data.sources import instrument_of, file_stem, data_files
from runner.data.loading import load
from runner.data.periods import FREQUENCIES, resample
# isort: on

__all__ = ["COLUMNS", "DEFAULT_SPREAD", "FIELDS", "FREQUENCIES", "TIMESTAMP_NAMES", "TIME_UNITS", "VOLUME_NAMES", "Bars", "InputError",
           "bundled_data", "data_files", "file_stem", "format_time", "instrument_of", "load", "resample"]

# The classes keep the name they are imported by: a traceback says runner.data.InputError,
# and a pickled Bars names runner.data.Bars, as when the package was one module.
for _cls in (Bars, InputError):
    _cls.__module__ = __name__
del _cls
