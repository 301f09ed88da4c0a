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

import csv
import importlib.resources
import io
import math
import os
import re
import stat
import sys
import warnings
from datetime import UTC, datetime

import numpy as np

__all__ = ["InputError", "Bars", "load", "bundled_data", "format_time", "DEFAULT_SPREAD", "FIELDS",
           "COLUMNS", "TIME_UNITS", "data_files", "file_stem"]

DEFAULT_SPREAD = 0.0001  # one pip on EUR/USD
FIELDS = ("open", "high", "low", "close")
COLUMNS = ("start", "end", "bid_open", "bid_high", "bid_low", "bid_close",
           "ask_open", "ask_high", "ask_low", "ask_close", "volume")
TIMESTAMP_NAMES = ("timestamp", "time", "datetime", "date")
VOLUME_NAMES = ("volume", "vol", "tickvol", "tick_volume")
TIME_UNITS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
_UNIT_WORDS = {"s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds"}
# Seconds since the epoch from 1900 up to (not including) 10^11, the year 5138: a
# larger number is a timestamp in a finer unit.
_EPOCH_MIN, _EPOCH_MAX = -2208988800.0, 1e11
# The last second pandas' nanosecond times hold (2262-04-11 23:47:16 UTC): the run's
# time index is one of those.
_LAST = float(np.iinfo(np.int64).max // 10**9)
_PAIR = re.compile(r"[A-Z]{6}")
_CURRENCIES = {"EUR", "USD", "GBP", "JPY", "CHF", "AUD", "NZD", "CAD", "SEK", "NOK", "DKK", "PLN", "HUF",
               "CZK", "TRY", "ZAR", "MXN", "SGD", "HKD", "CNH", "XAU", "XAG"}


class InputError(Exception):
    """Bad input to a backtest: the message names the problem."""


def bundled_data():
    """Path of the bundled hourly EUR/USD bid bars (see data/README.md)."""
    return importlib.resources.files("runner") / "data" / "EURUSD_H1.csv"


def format_time(seconds):
    """'YYYY-MM-DD HH:MM' in UTC for seconds since the epoch."""
    return datetime.fromtimestamp(seconds, UTC).strftime("%Y-%m-%d %H:%M")


def instrument_of(name):
    """The currency pair a file name names ('EURUSD_H1.csv' -> 'EURUSD'), else None."""
    for word in _PAIR.findall(os.path.basename(str(name)).upper()):
        if word[:3] in _CURRENCIES and word[3:] in _CURRENCIES:
            return word
    return None


_BAR_SUFFIXES = (".csv", ".parquet", ".pq")


def _without(name, suffixes):
    root, ext = os.path.splitext(name)
    return root if ext.lower() in suffixes else name


def file_stem(path):
    """A data file's name without its folder, compression suffix and format suffix
    ('/d/spy.csv.gz' -> 'spy')."""
    return _without(_without(os.path.basename(os.fsdecode(os.fspath(path))), _COMPRESSION), _BAR_SUFFIXES)


def _bar_file(name):
    """A name a folder's bar file has: CSV or Parquet, maybe compressed, not hidden."""
    plain = _without(name, _COMPRESSION)
    return not name.startswith(".") and os.path.splitext(plain)[1].lower() in _BAR_SUFFIXES


def data_files(data):
    """The files a data argument names, or None when it is one source as it stands (a
    file's path, "-", a DataFrame, Bars).

    `data`: a folder (its CSV and Parquet files, maybe compressed; not its subfolders nor
    hidden files), a glob pattern ('bars/*.csv', when no file has that very name), or a
    list of these and of file paths. Sorted within a folder or a pattern, in the order
    given otherwise, each file once, as absolute paths. A folder without bar files or a
    pattern that matches none is refused."""
    import glob

    if isinstance(data, (list, tuple)):
        given = list(data)
    elif isinstance(data, (str, os.PathLike)) and not (isinstance(data, str) and data == "-"):
        path = os.fsdecode(os.fspath(data))
        if not os.path.isdir(path) and (os.path.lexists(path) or not glob.has_magic(path)):
            return None
        given = [path]
    else:
        return None
    if not given:
        raise InputError("data= is an empty list: give at least one file")
    files = []
    for item in given:
        if not isinstance(item, (str, os.PathLike)) or (isinstance(item, str) and item == "-"):
            raise InputError(f"data= as a list holds file paths, folders or patterns, not {item!r}")
        path = os.fsdecode(os.fspath(item))
        if os.path.isdir(path):
            found = sorted(os.path.join(path, n) for n in os.listdir(path)
                           if _bar_file(n) and os.path.isfile(os.path.join(path, n)))
            if not found:
                raise InputError(f"{path}: the folder holds no bar file (.csv, .parquet or .pq, maybe compressed)")
        elif not os.path.lexists(path) and glob.has_magic(path):
            found = sorted(p for p in glob.glob(path) if os.path.isfile(p))
            if not found:
                raise InputError(f"no file matches {path}")
        else:
            found = [path]
        files.extend(found)
    return list(dict.fromkeys(os.path.abspath(f) for f in files))


# ------------------------------------------------------------------ Bars

class Bars:
    """The run's bars as columns: float64 arrays of equal length (see COLUMNS), the file
    line of each bar (``line``), where they came from and how the ask side was made;
    ``no_volume`` marks the bars whose volume was missing (their volume is 0)."""

    __slots__ = COLUMNS + ("line", "source", "spread", "bar_seconds", "instrument", "no_volume")

    # The columns by name, for type checkers (__init__ sets them from COLUMNS).
    start: np.ndarray
    end: np.ndarray
    bid_open: np.ndarray
    bid_high: np.ndarray
    bid_low: np.ndarray
    bid_close: np.ndarray
    ask_open: np.ndarray
    ask_high: np.ndarray
    ask_low: np.ndarray
    ask_close: np.ndarray
    volume: np.ndarray

    def __init__(self, columns, line, *, source, spread, bar_seconds, instrument=None, no_volume=None):
        for name in COLUMNS:
            setattr(self, name, np.ascontiguousarray(columns[name], dtype=np.float64))
        self.line = np.ascontiguousarray(line, dtype=np.int64)
        self.no_volume = (np.zeros(len(self.line), bool) if no_volume is None
                          else np.ascontiguousarray(no_volume, dtype=bool))
        self.source = source
        self.spread = spread
        self.bar_seconds = float(bar_seconds)
        self.instrument = instrument

    def __len__(self):
        return len(self.start)

    def __repr__(self):
        return f"Bars({self.source!r}, {len(self)} bars)"

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name, value in state.items():
            setattr(self, name, value)
        if "no_volume" not in state:
            self.no_volume = np.zeros(len(self.line), bool)

    def slice(self, i, j):
        """Bars i to j - 1 (views of the same arrays)."""
        return Bars({name: getattr(self, name)[i:j] for name in COLUMNS}, self.line[i:j], source=self.source,
                    spread=self.spread, bar_seconds=self.bar_seconds, instrument=self.instrument,
                    no_volume=self.no_volume[i:j])

    def between(self, start=None, end=None):
        """The bars starting in [start, end): epoch seconds or anything pandas.Timestamp
        takes (naive means UTC); None leaves that side open."""
        i = 0 if start is None else int(np.searchsorted(self.start, _seconds(start, "start"), "left"))
        j = len(self) if end is None else int(np.searchsorted(self.start, _seconds(end, "end"), "left"))
        return self.slice(i, max(i, j))

    def to_frame(self):
        """A DataFrame of the columns but start, on a UTC DatetimeIndex of the bar starts."""
        import pandas as pd

        index = pd.DatetimeIndex(pd.to_datetime(self.start, unit="s", utc=True), name="start")
        return pd.DataFrame({name: getattr(self, name) for name in COLUMNS[1:]}, index=index)


def _seconds(value, what):
    """Epoch seconds for a span bound."""
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return float(value)
    import pandas as pd

    try:
        moment = pd.Timestamp(value)
    except (ValueError, TypeError) as exc:
        raise InputError(f"{what}={value!r} is not a date and time ({exc})") from None
    if moment is pd.NaT:
        raise InputError(f"{what}={value!r} is not a date and time")
    if moment.tzinfo is None:
        moment = moment.tz_localize("UTC")
    return moment.value / 1e9


# ------------------------------------------------------------------ loading

def _is_frame(value):
    """Whether `value` is a pandas DataFrame (there is none before pandas is imported)."""
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(value, pd.DataFrame)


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


_COMPRESSION = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zip": "zip"}
_BLOCK = 1 << 22


class _Input:
    """A data file, opened once here: a regular uncompressed file is read again by its
    `path` (pandas reads it there); anything else (standard input, a pipe, a FIFO, a
    compressed file) is read to its end once, into `blob`, decompressed.

    `where` names it in messages, `name` is the file name with any compression suffix
    taken off (it tells Parquet from CSV)."""

    def __init__(self, source):
        self.path = self.blob = None
        if isinstance(source, str) and source == "-":
            self.where, self.name = "<stdin>", ""
            self.blob = _read_to_end(0)
            return
        path = os.fsdecode(os.fspath(source))
        self.where = self.name = path
        suffix = os.path.splitext(path)[1].lower()
        kind = _COMPRESSION.get(suffix)
        if kind is not None:
            self.name = path[:-len(suffix)]
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            raise InputError(f"{path}: no such file") from None
        except OSError as exc:
            raise InputError(f"{path}: cannot open: {exc.strerror or exc}") from None
        try:
            mode = os.fstat(fd).st_mode
            if stat.S_ISDIR(mode):
                raise InputError(f"{path}: is a folder, not a file")
            if stat.S_ISREG(mode) and kind is None:
                self.path = path
                return
            try:
                raw = _read_to_end(fd)
            except OSError as exc:
                raise InputError(f"{path}: cannot read: {exc.strerror or exc}") from None
        finally:
            os.close(fd)
        self.blob = raw if kind is None else _decompress(raw, kind, path)

    def reader(self):
        """What pandas reads: the path or the content."""
        return self.path if self.blob is None else io.BytesIO(self.blob)

    def whole(self):
        if self.blob is None:
            with open(self.path, "rb") as handle:
                self.blob = handle.read()
        return self.blob

    def blocks(self):
        if self.blob is not None:
            yield from (self.blob[i:i + _BLOCK] for i in range(0, len(self.blob), _BLOCK))
            return
        with open(self.path, "rb") as handle:
            while block := handle.read(_BLOCK):
                yield block

    def head(self, lines):
        """The bytes from the start up to at least `lines` line ends (or all of them)."""
        if self.blob is not None:
            at = 0
            for _ in range(2 * lines + 2):  # \r\n counts twice
                found = re.compile(rb"[\r\n]").search(self.blob, at)
                if found is None:
                    return self.blob
                at = found.end()
            return self.blob[:at]
        parts, ends = [], 0
        for block in self.blocks():
            parts.append(block)
            ends += block.count(b"\n") + block.count(b"\r")
            if ends > lines:  # \r\n counts twice: one more block at most
                break
        return b"".join(parts)


def _read_to_end(fd):
    parts = []
    while chunk := os.read(fd, _BLOCK):
        parts.append(chunk)
    return b"".join(parts)


def _decompress(raw, kind, where):
    import bz2
    import gzip
    import lzma
    import zipfile

    try:
        if kind == "gzip":
            return gzip.decompress(raw)
        if kind == "bz2":
            return bz2.decompress(raw)
        if kind == "xz":
            return lzma.decompress(raw)
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            members = [m for m in archive.infolist() if not m.is_dir()]
            if len(members) != 1:
                raise InputError(f"{where}: a zip archive of {len(members)} files; the data must be its only file")
            return archive.read(members[0])
    except (OSError, EOFError, ValueError, lzma.LZMAError, zipfile.BadZipFile, NotImplementedError,
            RuntimeError) as exc:
        raise InputError(f"{where}: cannot decompress as {kind}: {str(exc).splitlines()[0] if str(exc) else type(exc).__name__}") from None


def _normal(name):
    return str(name).strip().strip("<>").strip().lower()


def _has_pyarrow():
    try:
        import pyarrow  # type: ignore[import]  # noqa: F401
    except ImportError:
        return False
    return True


class _Source:
    """How to name a place in the data in a message, and the text of a cell there."""

    def __init__(self, where, unit, cell):
        self.where, self.unit, self._cell = where, unit, cell

    def at(self, line):
        return f"{self.where}: {self.unit} {line}"

    def cell(self, line, column, value):
        text = self._cell(line, column)
        if text is None:
            text = _value_text(value)
        return text


def _value_text(value):
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e16:
        return str(int(value))
    return str(value)


def _records(text, sep, where):
    """(line where the record starts, line where it ends, fields) for each record of
    CSV `text`; a record the csv module cannot take is an InputError naming its line."""
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=sep)
    end = 0
    while True:
        try:
            record = next(reader)
        except StopIteration:
            return
        except csv.Error as exc:
            raise InputError(f"{where}: line {reader.line_num}: cannot read: {exc}") from None
        yield end + 1, reader.line_num, record
        end = reader.line_num


# Widths beyond which the C parser is told to keep only the needed columns (it then no
# longer refuses rows of more fields than the header: their needed fields are read).
_WIDE = 1000


def _from_csv(data, spread, sep, time_unit, dayfirst):
    where = data.where
    # The head names the columns and the separator; pandas reads the file itself, and
    # the whole text is read here only to explain a problem.
    head = data.head(3)
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]
    try:
        text_head = head.decode("utf-8")
    except UnicodeDecodeError as exc:
        if exc.start < len(head) - 4:
            raise InputError(f"{where}: not a UTF-8 text file") from None
        text_head = head[:exc.start].decode("utf-8")
    if re.match(r"\s*\Z", text_head) and len(head) == len(data.whole().removeprefix(b"\xef\xbb\xbf")):
        raise InputError(f"{where}: the file is empty")
    first_end = re.search(r"\r\n|\r|\n", text_head)
    if first_end is not None and first_end.group() == "\r":
        # Line ends of \r alone (old Mac files): made \n here, the line count stays.
        data.blob, data.path = data.whole().replace(b"\r", b"\n"), None
        text_head = text_head.replace("\r", "\n")
    head_lines = text_head.splitlines()
    header_line = head_lines[0] if head_lines else ""
    if sep is None:
        counts = {s: header_line.count(s) for s in (",", ";", "\t")}
        sep = max(counts, key=counts.get) if any(counts.values()) else ","
    top = [r for _, _, r in _records(header_line, sep, where)]
    if len(head_lines) > 1 and re.match(r'\W*ticker\W', head_lines[1], re.IGNORECASE):
        top += [r for _, _, r in _records("\n".join(head_lines[1:3]), sep, where)]
    header = top[0] if top else []
    width = len(header)
    skip = _two_level_header(top, where)
    instrument = instrument_of(where)
    if skip:
        instrument = instrument_of(top[1][1]) or instrument
        header = [top[skip][0] if skip == 2 else "date"] + header[1:]
    names = [_normal(h) for h in header]
    seen = {}
    for i, name in enumerate(names):
        if name and name in seen:
            raise InputError(f"{where}: line 1: column '{name}' given twice (columns {seen[name] + 1} and {i + 1})")
        seen[name] = i
    lines_text = None

    def cell(line, column):
        nonlocal lines_text
        if lines_text is None:
            lines_text = data.whole().removeprefix(b"\xef\xbb\xbf").decode("utf-8", "replace").splitlines()
        if not 0 < line <= len(lines_text):
            return None
        fields = next(csv.reader([lines_text[line - 1]], delimiter=sep), [])
        return fields[column].strip() if column < len(fields) else None

    src = _Source(where, "line", cell)
    plan = _plan(names, src, spread)
    arrays = None if skip else _arrow_columns(data, plan, sep, width)
    if arrays is not None:
        line = _plain_lines(data, len(arrays["time"]), sep)
        try:
            return _build(arrays, plan, line, src, spread, time_unit, instrument, dayfirst=dayfirst)
        except InputError:
            pass  # pandas' reader below reads it again and names the problem
        finally:
            del arrays
    frame = _read_frame(data, header, plan, sep, skip, width, src)
    if not len(frame):
        raise InputError(f"{where}: no bars after the header")
    wanted = sorted(plan.values())  # the frame's columns
    columns = {key: frame.iloc[:, wanted.index(pos)].rename(header[pos].strip()) for key, pos in plan.items()}
    line = _file_lines(data, len(frame), sep, 1 + skip)

    def diagnose():
        return _field_count_error(data, sep, width, src)

    try:
        return _build(columns, plan, line, src, spread, time_unit, instrument, diagnose=diagnose,
                      dayfirst=dayfirst)
    finally:
        del frame, columns


def _two_level_header(top, where):
    """How many lines follow the first of a two-level header (price field over ticker,
    maybe a line naming the index): 0 for an ordinary header."""
    if len(top) < 2 or not top[0] or not top[1] or _normal(top[0][0]) != "price" or _normal(top[1][0]) != "ticker":
        return 0
    tickers = sorted({t.strip() for t in top[1][1:]})
    if len(tickers) != 1 or not tickers[0]:
        raise InputError(f"{where}: line 2: the header holds the tickers {', '.join(tickers) or '(none)'}; "
                         "the data must be of one ticker")
    if len(top) > 2 and top[2] and _normal(top[2][0]) in TIMESTAMP_NAMES and not any(f.strip() for f in top[2][1:]):
        return 2
    return 1


def _arrow_columns(data, plan, sep, width):
    """The plan's columns as pyarrow's CSV reader reads them, key -> NumPy array (the
    timestamps as datetime64, UTC), when it reads every one as numbers or the timestamps
    as dates and times; None otherwise (no pyarrow, another layout, text in a column, a
    row it cannot read): pandas' reader then takes the file."""
    if "time" not in plan or not _has_pyarrow():
        return None
    import pyarrow as pa  # type: ignore[import]
    import pyarrow.csv as pacsv  # type: ignore[import]

    names = [str(i) for i in range(width)]
    try:
        # Read from the bytes in memory, which then tell the bars' lines (_plain_lines).
        # A blank line is an error here (and pandas' reader takes the file), so that
        # every line after the header is a row.
        table = pacsv.read_csv(
            pa.BufferReader(data.whole()), read_options=pacsv.ReadOptions(column_names=names, skip_rows=1),
            parse_options=pacsv.ParseOptions(delimiter=sep, ignore_empty_lines=False),
            convert_options=pacsv.ConvertOptions(include_columns=[names[i] for i in sorted(set(plan.values()))],
                                                 null_values=[], strings_can_be_null=False))
    except Exception:  # noqa: BLE001  any reason: pandas' reader says what it is
        return None
    columns = {}
    for key, pos in plan.items():
        column = table.column(names[pos])
        kind = column.type
        dates = key == "time" and (pa.types.is_timestamp(kind) or pa.types.is_date32(kind))
        if column.null_count or not (dates or pa.types.is_integer(kind) or pa.types.is_floating(kind)):
            return None
        if pa.types.is_timestamp(kind):
            columns[key] = _arrow_values(column, np.int64).view(f"datetime64[{kind.unit}]")
        elif dates:
            columns[key] = _arrow_values(column, np.int32).astype(np.int64).view("datetime64[D]")
        else:
            columns[key] = _arrow_values(column, _ARROW_FLOATS.get(str(kind), str(kind)))
    del table
    pa.default_memory_pool().release_unused()  # the parser's buffers
    return columns if len(columns["time"]) else None


_ARROW_FLOATS = {"halffloat": np.float16, "float": np.float32, "double": np.float64}


def _arrow_values(column, dtype):
    """A pyarrow column of fixed-width values and no nulls as one new NumPy array of
    `dtype` (its storage type), read from its buffers (pyarrow's own conversion imports
    pandas)."""
    dtype = np.dtype(dtype)
    parts = [np.frombuffer(chunk.buffers()[1], dtype=dtype, count=len(chunk), offset=chunk.offset * dtype.itemsize)
             for chunk in column.chunks]
    return np.concatenate(parts) if parts else np.zeros(0, dtype)


def _at(series, row):
    """The value at position `row` of a column: a pandas Series or a NumPy array."""
    return series[row] if isinstance(series, np.ndarray) else series.iloc[row]


def _read_frame(data, header, plan, sep, skip, width, src):
    """The CSV as pandas reads it: pyarrow's parser where it is installed and can, else
    pandas' own."""
    import pandas as pd

    where = src.where
    text_columns = [plan[k] for k in ("date", "clock") if k in plan]
    base = dict(sep=sep, header=0, keep_default_na=False, na_values=[], index_col=False)
    wanted = sorted(plan.values())
    raw = [header[i] for i in wanted]
    if _has_pyarrow() and not skip and len(set(raw)) == len(raw) and all(raw):
        options = dict(base, engine="pyarrow", usecols=raw)
        if text_columns:
            options["dtype"] = {header[i]: str for i in text_columns}
        try:
            frame = pd.read_csv(data.reader(), **options)
        except UnicodeDecodeError:
            raise InputError(f"{where}: not a UTF-8 text file") from None
        except Exception:  # noqa: BLE001  the parser's own error types: pandas' parser says more
            pass
        else:
            import pyarrow  # type: ignore[import]

            pyarrow.default_memory_pool().release_unused()  # the parser's buffers
            frame = frame[raw]  # in the file's order
            return frame
    options = dict(base, engine="c")
    if int(pd.__version__.split(".")[0]) < 3:
        # Correctly rounded numbers, as pyarrow gives (pandas 3 rounds so by default).
        options["float_precision"] = "round_trip"
    if skip:
        options["skiprows"] = list(range(1, skip + 1))
    if width > _WIDE:
        options["usecols"] = wanted
    if text_columns:
        options["dtype"] = {header[i]: str for i in text_columns}
    try:
        with warnings.catch_warnings():
            # A first row longer than the header would be cut to it: an error here.
            warnings.simplefilter("error", pd.errors.ParserWarning)
            frame = pd.read_csv(data.reader(), **options)
    except UnicodeDecodeError:
        raise InputError(f"{where}: not a UTF-8 text file") from None
    except pd.errors.EmptyDataError:
        raise InputError(f"{where}: the file is empty") from None
    except InputError:
        raise
    except Exception as exc:  # the parser's own error types
        bad = _field_count_error(data, sep, width, src)
        raise InputError(bad or f"{where}: cannot read the file: {str(exc).strip().splitlines()[0]}") from None
    if width > _WIDE:
        return frame
    if len(frame.columns) != width:
        raise InputError(f"{where}: line 1: the header has {width} columns, the file {len(frame.columns)}")
    return frame.iloc[:, wanted]


def _plain_lines(data, rows, sep):
    """The file line of each of `rows` rows that pyarrow's reader read from the file
    with its blank lines refused: lines 2 to rows + 1, unless a quoted field may span
    lines or a carriage return may end one, which _file_lines sorts out."""
    whole = data.whole()
    if b'"' in whole or b"\r" in whole:
        return _file_lines(data, rows, sep, 1)
    return np.arange(2, rows + 2, dtype=np.int64)


def _file_lines(data, rows, sep, header_lines):
    """The file line of each of `rows` data rows: the header takes `header_lines` lines,
    blank lines are skipped, a quoted field may span lines (its row is named by the line
    it starts on). The lines are counted a block at a time; only a file with blank lines
    or more line ends than rows is read whole to find them."""
    newlines, last = 0, b"\n"
    for block in data.blocks():
        newlines += int(np.count_nonzero(np.frombuffer(block, dtype=np.uint8) == 10))
        last = block[-1:]
    if newlines + (last != b"\n") == rows + header_lines:  # no blank line, no field over two lines
        return np.arange(header_lines + 1, rows + header_lines + 1, dtype=np.int64)
    whole = data.whole()
    if b'"' in whole:
        text = whole.removeprefix(b"\xef\xbb\xbf").decode("utf-8", "replace")
        starts = [first for first, _, record in _records(text, sep, data.where) if record]
        return np.asarray(starts[header_lines:header_lines + rows], dtype=np.int64)
    buf = np.frombuffer(whole, dtype=np.uint8)
    ends = np.flatnonzero(buf == 10)
    starts = np.concatenate(([0], ends + 1))
    stops = np.concatenate((ends, [len(buf)]))
    length = stops - starts
    cr = (length > 0) & (buf[np.minimum(stops - 1, len(buf) - 1)] == 13)
    blank = (length - cr) == 0
    numbers = np.flatnonzero(~blank) + 1  # 1-based lines with content
    return numbers[header_lines:rows + header_lines].astype(np.int64)


def _field_count_error(data, sep, width, src):
    """The first line whose number of fields differs from the header's, as a message."""
    text = data.whole().removeprefix(b"\xef\xbb\xbf").decode("utf-8", "replace")
    try:
        for first, _, record in _records(text, sep, src.where):
            if first == 1 or not record or all(not f.strip() for f in record):
                continue
            if len(record) != width:
                return f"{src.at(first)}: {len(record)} fields, the header has {width}"
    except InputError:  # a field beyond the csv module's limit: no count to give
        pass
    return None


def _from_parquet(data, spread, time_unit, dayfirst):
    import pandas as pd

    where = data.where
    try:
        frame = pd.read_parquet(data.reader())
    except ImportError as exc:
        raise InputError(f"{where}: reading Parquet needs pyarrow ({exc})") from None
    except Exception as exc:  # the engine's own error types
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


def _plan(names, src, spread, index_time=False):
    """Maps each needed field to its column position: time (or date and clock), the
    bid and maybe ask prices, volume."""
    index = {}
    for i, name in enumerate(names):
        index.setdefault(name, i)
    where = src.where
    plan = {}

    def find(*candidates):
        for name in candidates:
            if name in index:
                return index[name]
        return None

    if "date" in index and "time" in index and not any(n in index for n in ("timestamp", "datetime")):
        plan["date"], plan["clock"] = index["date"], index["time"]
    else:
        time_col = find(*TIMESTAMP_NAMES)
        if time_col is None and names and names[0] in ("", "unnamed: 0"):
            time_col = 0
        if time_col is not None:
            plan["time"] = time_col
        elif not index_time:
            raise InputError(f"{where}: no timestamp column: name one of {', '.join(TIMESTAMP_NAMES)} "
                             "(or date and time), or leave the first column's header empty")
    two_sided = any(f"ask_{f}" in index for f in FIELDS)
    if two_sided and spread is not None:
        raise InputError(f"{where}: the data has ask columns, so spread= does not apply")
    for field in FIELDS:
        bid = find(f"bid_{field}", field)
        if bid is None:
            raise InputError(f"{where}: missing column '{f'bid_{field}' if two_sided else field}'")
        plan[f"bid_{field}"] = bid
        if two_sided:
            ask = find(f"ask_{field}")
            if ask is None:
                raise InputError(f"{where}: missing column 'ask_{field}'")
            plan[f"ask_{field}"] = ask
    volume = find(*VOLUME_NAMES)
    if volume is not None:
        plan["volume"] = volume
    return plan


class _Problems:
    """The first problem of each check; `raise_first` names the earliest line."""

    def __init__(self, src, line):
        self.src, self.line, self.found = src, line, []

    def add(self, mask, order, message):
        """`mask`: bool per row; `message(row)` the text for a bad row."""
        bad = np.flatnonzero(mask)
        if len(bad):
            row = int(bad[0])
            self.found.append((int(self.line[row]), order, row, message))

    def raise_first(self, diagnose=None):
        if not self.found:
            return
        line, _, row, message = min(self.found, key=lambda f: f[:2])
        if diagnose is not None:  # a short or long row explains what follows it
            counted = diagnose()
            if counted is not None:
                raise InputError(counted)
        raise InputError(f"{self.src.at(line)}: {message(row)}")


def _numbers(series):
    """float64 values of a column and the mask of cells that are not numbers."""
    if isinstance(series, np.ndarray):  # numbers, as pyarrow read them (an array of their own)
        values = series.astype(np.float64, copy=False)
        return values, ~np.isfinite(values)
    import pandas as pd

    if _not_real(series.dtype):
        values = np.full(len(series), np.nan)
        return values, np.ones(len(series), bool)
    if pd.api.types.is_numeric_dtype(series.dtype):
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
        return values, ~np.isfinite(values)
    numbers = pd.to_numeric(series, errors="coerce")
    if _not_real(numbers.dtype):  # complex numbers among the cells: not numbers here
        complex_cell = np.array([isinstance(v, (complex, np.complexfloating)) for v in series], dtype=bool)
        numbers = pd.to_numeric(series.where(~complex_cell, None), errors="coerce")
    values = numbers.to_numpy(dtype=np.float64, na_value=np.nan)
    return values, ~np.isfinite(values)


def _blank_or_nan(series):
    """Cells that are empty or spell NaN (or are None/NaN objects)."""
    if isinstance(series, np.ndarray):  # numbers, as pyarrow read them
        return np.isnan(series) if series.dtype.kind == "f" else np.zeros(len(series), bool)
    import pandas as pd

    if pd.api.types.is_numeric_dtype(series.dtype) and not pd.api.types.is_bool_dtype(series.dtype):
        return series.isna().to_numpy()
    text = series.astype(object).map(lambda v: "" if v is None or (isinstance(v, float) and v != v) else str(v))
    return text.str.strip().str.lower().isin(("", "nan", "na", "n/a", "null", "none")).to_numpy()


def _not_real(dtype):
    """Bools and complex numbers are not prices or times (a number's imaginary part would
    be dropped without a word)."""
    import pandas as pd

    return pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_complex_dtype(dtype)


def _times(columns, plan, src, problems, time_unit, dayfirst=None):
    """Epoch seconds (float64, NaN where unreadable) and the timestamp text of a row."""
    if "date" in plan:
        date = columns["date"].astype(str).str.strip()
        clock = columns["clock"].astype(str).str.strip()
        series = date + " " + clock

        def text(row):
            return f"{date.iloc[row]} {clock.iloc[row]}"
    else:
        series = columns["time"]
        pos = plan["time"]

        def text(row):
            return src.cell(int(problems.line[row]), pos, _at(series, row))

    if isinstance(series, np.ndarray):  # as pyarrow read them: dates and times, or numbers
        dates, numbers = series.dtype.kind == "M", series.dtype.kind != "M"
    else:
        import pandas as pd

        dates = pd.api.types.is_datetime64_any_dtype(series.dtype)
        numbers = pd.api.types.is_numeric_dtype(series.dtype) and not _not_real(series.dtype)
    if dates:
        seconds = _datetime_seconds(series)
        if time_unit not in (None, "s"):
            raise InputError(f"{src.where}: time_unit={time_unit!r} applies to epoch numbers, the timestamps "
                             "are dates")
    elif numbers:
        seconds = _epoch_seconds(series if isinstance(series, np.ndarray) else series.to_numpy(),
                                 src, problems, text, time_unit)
    else:
        strings = series.astype(object)
        first = next((v for v in strings if isinstance(v, str) and v.strip()), None)
        if first is not None and re.fullmatch(r"\s*[+-]?\d+(\.\d*)?\s*", first):
            numbers = pd.to_numeric(strings, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
            bad = ~np.isfinite(numbers)
            problems.add(bad, 0, lambda row: f"cannot read {text(row)!r} as a timestamp")
            seconds = _epoch_seconds(np.where(bad, 0.0, numbers), src, problems, text, time_unit)
            seconds[bad] = np.nan
        else:
            if time_unit not in (None, "s"):
                raise InputError(f"{src.where}: time_unit={time_unit!r} applies to epoch numbers, the "
                                 "timestamps are dates")
            year_last = None if first is None else re.match(r"\s*\d{1,2}([/.-])\d{1,2}\1\d{4}", first)
            if first is not None and re.match(r"\s*\d{4}\.\d{1,2}\.\d{1,2}", first):
                parsed = pd.to_datetime(strings.str.strip(), format=_dotted_format(first.strip(), "%Y.%m.%d"),
                                        utc=True, errors="coerce")
            elif year_last is not None:
                if dayfirst is None:
                    row = int(np.flatnonzero(strings.to_numpy() == first)[0])
                    raise InputError(f"{src.at(int(problems.line[row]))}: timestamp {first.strip()!r} has its year "
                                     "last: say whether the day comes first (dayfirst)")
                mark = year_last[1]
                date = f"%d{mark}%m{mark}%Y" if dayfirst else f"%m{mark}%d{mark}%Y"
                parsed = pd.to_datetime(strings.str.strip(), format=_dotted_format(first.strip(), date), utc=True,
                                        errors="coerce")
            elif first is not None:
                parsed = pd.to_datetime(strings, format="ISO8601", utc=True, errors="coerce")
            else:  # datetime.date objects from a date-only column
                parsed = pd.to_datetime(strings, utc=True, errors="coerce")
            seconds = _datetime_seconds(parsed)
    unread = np.isnan(seconds)
    problems.add(unread, 0, lambda row: f"cannot read {text(row)!r} as a timestamp")
    with np.errstate(invalid="ignore"):
        outside = ~unread & ((seconds < _EPOCH_MIN) | (seconds > _LAST))
    problems.add(outside, 0, lambda row: f"timestamp {text(row)!r} lies outside 1900-01-01 to 2262-04-11")
    return seconds, text


def _dotted_format(first, fmt):
    """`fmt`, the format of the date, with the clock of `first` after it."""
    date, _, clock = first.partition(" ")
    if clock:
        fmt += " %H:%M:%S" if clock.count(":") >= 2 else " %H:%M"
        if "." in clock:
            fmt += ".%f"
    return fmt


def _datetime_seconds(series):
    if isinstance(series, np.ndarray):
        stamps = series
    else:
        import pandas as pd

        values = pd.Series(series)
        if getattr(values.dt, "tz", None) is not None:
            values = values.dt.tz_convert("UTC").dt.tz_localize(None)
        stamps = values.to_numpy()
    unit = np.datetime_data(stamps.dtype)[0]
    if unit not in TIME_UNITS:  # minutes, days ...: whole seconds hold them
        stamps = stamps.astype("datetime64[s]")
        unit = "s"
    # Counted in the data's own unit (seconds as pyarrow reads them, microseconds past
    # 2262 ...): nothing converts through nanoseconds, which would overflow.
    ticks, per = stamps.view(np.int64), TIME_UNITS[unit]
    # (in seconds the same bits without the division: + 0.0 changes no whole number)
    seconds = ticks.astype(np.float64) if per == 1 else (ticks // per).astype(np.float64) + (ticks % per) / per
    seconds[np.isnat(stamps)] = np.nan
    return seconds


def _epoch_seconds(values, src, problems, text, time_unit):
    """Seconds from epoch numbers counted in `time_unit` (None: seconds, refusing a larger
    unit with a message that names it)."""
    if time_unit is None:
        finite = np.isfinite(values) if values.dtype.kind == "f" else np.ones(len(values), bool)
        big = finite & (np.abs(values) >= _EPOCH_MAX)
        if big.any():
            row = int(np.flatnonzero(big)[0])
            magnitude = abs(float(values[row]))
            unit = "ms" if magnitude < 1e14 else "us" if magnitude < 1e17 else "ns"
            raise InputError(f"{src.at(int(problems.line[row]))}: timestamp {text(row)!r} is too large for "
                             f"seconds since the epoch; it looks like {_UNIT_WORDS[unit]}: give time_unit='{unit}'")
        return values.astype(np.float64)
    factor = TIME_UNITS[time_unit]
    if values.dtype.kind in "iu":
        whole = values.astype(np.int64)
        return (whole // factor).astype(np.float64) + (whole % factor) / factor
    return values.astype(np.float64) / factor


def _build(columns, plan, line, src, spread, time_unit, instrument, diagnose=None, dayfirst=None):
    problems = _Problems(src, line)
    start, time_text = _times(columns, plan, src, problems, time_unit, dayfirst)
    two_sided = "ask_open" in plan
    prices = [f"bid_{f}" for f in FIELDS] + ([f"ask_{f}" for f in FIELDS] if two_sided else [])
    values = {}
    for order, key in enumerate(prices + (["volume"] if "volume" in plan else []), start=1):
        series = columns[key]
        numbers, bad = _numbers(series)
        if key == "volume":  # an empty or NaN volume is missing, not wrong
            no_volume = bad & (np.isnan(numbers) & _blank_or_nan(series))
            bad &= ~no_volume
            numbers = np.where(no_volume, 0.0, numbers)
        pos = plan[key]
        name = getattr(series, "name", None)
        label = str(name).strip() if name is not None and str(name).strip() else key

        def message(row, series=series, pos=pos, label=label):
            return f"column '{label}': cannot read {src.cell(int(line[row]), pos, _at(series, row))!r} as a number"

        problems.add(bad, order, message)
        values[key] = numbers
    n = len(start)
    # Time order: each timestamp after the previous row's.
    step = np.diff(start)
    prev_line = line[:-1]
    problems.add(np.concatenate(([False], step == 0)), 20,
                 lambda row: f"timestamp {time_text(row)!r} repeats {src.unit} {prev_line[row - 1]}")
    problems.add(np.concatenate(([False], step < 0)), 20,
                 lambda row: f"timestamp {time_text(row)!r} is earlier than {src.unit} {prev_line[row - 1]}'s; "
                 "bars must be in time order")
    for order, side in ((30, "bid"), (31, "ask")):
        if side == "ask" and not two_sided:
            continue
        o, h, lo, c = (values[f"{side}_{f}"] for f in FIELDS)
        with np.errstate(invalid="ignore"):
            # Comparisons only: a sum of the prices can overflow to infinity.
            bad = ~((lo <= o) & (o <= h) & (lo <= c) & (c <= h))
            bad &= np.isfinite(o) & np.isfinite(h) & np.isfinite(lo) & np.isfinite(c)

        def order_message(row, side=side, o=o, h=h, lo=lo, c=c):
            return (f"{side} prices out of order: open {float(o[row])!r}, high {float(h[row])!r}, "
                    f"low {float(lo[row])!r}, close {float(c[row])!r} "
                    "(low must be at most open and close, high at least)")

        problems.add(bad, order, order_message)
    for order, key in enumerate(prices, start=40):
        with np.errstate(invalid="ignore"):
            problems.add(values[key] <= 0, order,
                         lambda row, key=key: f"{key.replace('_', ' ')} {float(values[key][row])!r} is not a positive price")
    if two_sided:
        for order, field in enumerate(FIELDS, start=50):
            bid, ask = values[f"bid_{field}"], values[f"ask_{field}"]
            with np.errstate(invalid="ignore"):
                problems.add(ask < bid, order,
                             lambda row, field=field, bid=bid, ask=ask:
                             f"ask {field} {float(ask[row])!r} is below bid {field} {float(bid[row])!r}")
    if problems.found:
        problems.raise_first(diagnose if diagnose is not None and any(
            o < 20 for _, o, _, _ in problems.found) else None)
    if not two_sided:
        spread = DEFAULT_SPREAD if spread is None else float(spread)
        for order, f in enumerate(FIELDS, start=60):
            with np.errstate(over="ignore"):
                values[f"ask_{f}"] = values[f"bid_{f}"] + spread
            problems.add(~np.isfinite(values[f"ask_{f}"]), order,
                         lambda row, f=f: f"ask {f} (bid {float(values[f'bid_{f}'][row])!r} + spread {spread!r}) "
                         "is not a finite price")
        problems.raise_first()
    else:
        spread = None
    bar_seconds = float(step.min()) if n > 1 else 0.0
    values["start"] = start
    values["end"] = start + bar_seconds
    if "volume" not in values:
        values["volume"] = np.zeros(n)
        no_volume = None
    return Bars(values, line, source=src.where, spread=spread, bar_seconds=bar_seconds, instrument=instrument,
                no_volume=no_volume)
