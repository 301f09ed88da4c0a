"""CSV files, a reader stage of the data layer: pyarrow's reader where it is installed
and the file is plainly bars, else pandas' (its pyarrow engine or its C parser); the
header (separator, two-level headers), and the file line of each row.

Rules: the file is read by one reader; every message about it comes from pandas' reader
and the checks (runner.data.checks), so all readers give the same bits and the same
messages. Columns pyarrow reads as int64 or float64 numbers (the timestamps in seconds)
are gathered into the Bars' float64 columns by one compiled pass that checks them as it
copies (runner._columns); only when a check fails do the checks read them again, to
name the problem; the file lines of such bars are counted when first asked for (a run
never asks). The whole text is read here only to explain a problem or to count lines.
"""

import csv
import functools
import io
import re
import warnings

import numpy as np

from runner.data.bars import COLUMNS, DEFAULT_SPREAD, FIELDS, Bars, InputError
from runner.data.checks import TIMESTAMP_NAMES, _build, _normal, _plan, _Source
from runner.data.sources import instrument_of

try:
    from runner import _columns  # the compiled gathering of checked columns
except ImportError:  # a host built without it: the checks over NumPy's columns
    _columns = None  # type: ignore[assignment]


def _has_pyarrow():
    try:
        import pyarrow  # type: ignore[import]  # noqa: F401
    except ImportError:
        return False
    return True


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
    head_lines = _first_lines(text_head, 3)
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
        try:
            fields = next(csv.reader([lines_text[line - 1]], delimiter=sep), [])
        except csv.Error:  # a field beyond the csv module's limit: the value as read names it
            return None
        return fields[column].strip() if column < len(fields) else None

    src = _Source(where, "line", cell)
    plan = _plan(names, src, spread)
    arrays = None if skip else _arrow_columns(data, plan, sep, width, spread, time_unit)
    if isinstance(arrays, Bars):
        arrays.instrument = instrument
        return arrays
    if arrays is not None:
        arrays, line = arrays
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


# What str.splitlines splits at, \r\n as one.
_LINE_BREAK = re.compile("\r\n|[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]")


def _first_lines(text, count):
    """The first `count` lines of text.splitlines(), without splitting the rest of `text`
    (the head of a large file holds many thousands of lines)."""
    ends = [found.end() for _, found in zip(range(count), _LINE_BREAK.finditer(text))]
    return text[:ends[-1]].splitlines() if len(ends) == count else text.splitlines()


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


def _arrow_columns(data, plan, sep, width, spread=None, time_unit=None):
    """The plan's columns as pyarrow's CSV reader reads them, key -> NumPy array (the
    timestamps as datetime64, UTC), and the file line of each row, when it reads every
    column as numbers or the timestamps as dates and times; None otherwise (no pyarrow,
    another layout, text in a column, a row it cannot read): pandas' reader then takes
    the file. Bars (their instrument left for the caller) where the columns pass every
    check as they are gathered (_gathered)."""
    if "time" not in plan or not _has_pyarrow():
        return None
    import pyarrow as pa  # type: ignore[import]
    import pyarrow.csv as pacsv  # type: ignore[import]

    names = [str(i) for i in range(width)]
    try:
        # A blank line is an error here (and pandas' reader takes the file), so that
        # every line after the header is a row.
        with data.arrow_file() as source:
            table = pacsv.read_csv(
                source, read_options=pacsv.ReadOptions(column_names=names, skip_rows=1),
                parse_options=pacsv.ParseOptions(delimiter=sep, ignore_empty_lines=False),
                convert_options=pacsv.ConvertOptions(include_columns=[names[i] for i in sorted(set(plan.values()))],
                                                     null_values=[], strings_can_be_null=False))
    except Exception:  # noqa: BLE001  any reason: pandas' reader says what it is
        return None
    for key, pos in plan.items():
        column = table.column(names[pos])
        kind = column.type
        dates = key == "time" and (pa.types.is_timestamp(kind) or pa.types.is_date32(kind))
        if column.null_count or not (dates or pa.types.is_integer(kind) or pa.types.is_floating(kind)):
            return None
    gathered = _gathered(table, names, plan, spread) if time_unit is None else None
    if gathered is not None:
        del table
        pa.default_memory_pool().release_unused()  # the parser's buffers
        values, spread, bar_seconds = gathered
        rows = len(values["start"])
        # No bar has a problem to name: the lines are counted when first asked for.
        line = _line_map(data, rows, sep) if data.blob is not None else functools.partial(_later_lines, data, rows, sep)
        return Bars(values, line, source=data.where, spread=spread, bar_seconds=bar_seconds)
    columns = {}
    for key, pos in plan.items():
        column = table.column(names[pos])
        kind = column.type
        if pa.types.is_timestamp(kind):
            columns[key] = _arrow_values(column, np.int64).view(f"datetime64[{kind.unit}]")
        elif key == "time" and pa.types.is_date32(kind):
            columns[key] = _arrow_values(column, np.int32).astype(np.int64).view("datetime64[D]")
        elif key == "time":  # epoch numbers: their type says how they divide (_epoch_seconds)
            columns[key] = _arrow_values(column, _ARROW_FLOATS.get(str(kind), str(kind)))
        else:  # the float64 column the engine runs on, converted as it is gathered
            columns[key] = _arrow_values(column, _ARROW_FLOATS.get(str(kind), str(kind)), np.float64)
    del table
    pa.default_memory_pool().release_unused()  # the parser's buffers
    if not len(columns["time"]):
        return None
    return columns, _line_map(data, len(columns["time"]), sep)


def _gathered(table, names, plan, spread):
    """(Bars columns, spread, bar length) of pyarrow's `table` when its columns are
    int64 or float64 numbers (the timestamps in seconds) and pass every check of
    runner.data.checks as they are gathered (runner._columns); None otherwise, the
    checks then reading the columns again to name the problem. The same bits as
    _build gives."""
    if _columns is None:
        return None
    import pyarrow as pa  # type: ignore[import]

    def chunks(key):
        column = table.column(names[plan[key]])
        kind = column.type
        if key == "time" and pa.types.is_timestamp(kind):
            if kind.unit != "s":
                return None
        elif not (pa.types.is_int64(kind) or pa.types.is_float64(kind)):
            return None
        dtype = np.float64 if pa.types.is_float64(kind) else np.int64
        return [np.frombuffer(chunk.buffers()[1], dtype=dtype, count=len(chunk), offset=chunk.offset * 8)
                for chunk in column.chunks if len(chunk)]

    two_sided = "ask_open" in plan
    keys = ["time"] + [f"bid_{f}" for f in FIELDS] + ([f"ask_{f}" for f in FIELDS] if two_sided else [])
    parts = [chunks(key) for key in keys]
    volume = chunks("volume") if "volume" in plan else []
    if any(p is None for p in parts) or volume is None:
        return None
    spread = None if two_sided else DEFAULT_SPREAD if spread is None else float(spread)
    # The columns in one block of pyarrow's memory pool, which holds the pages the parse
    # used (new pages from the system would each be cleared first).
    out = np.frombuffer(pa.allocate_buffer(len(COLUMNS) * 8 * table.num_rows), np.float64)
    out = out.reshape(len(COLUMNS), table.num_rows)
    bar_seconds = _columns.checked(parts[0], parts[1:], volume if "volume" in plan else None, spread, out)
    if bar_seconds is None:
        return None
    return dict(zip(COLUMNS, out)), spread, bar_seconds


def _line_map(data, rows, sep):
    """The file line of each of `rows` rows pyarrow's reader read from the file
    (_plain_lines: the file is looked at for a quote or a carriage return, and taken to
    hold one when it cannot be read again)."""
    try:
        marked = data.contains(b'"', b"\r")
    except Exception:  # noqa: BLE001  the count that follows says what it is
        marked = True
    return _plain_lines(data, rows, sep, marked)


def _later_lines(data, rows, sep):
    """_line_map when the bars' lines are first asked for, after they were made: a file
    that cannot be read again, or no longer gives `rows` lines (changed since), gives
    lines 2 to rows + 1, what its bars were read from unless it held a quote or a
    carriage return."""
    try:
        lines = _line_map(data, rows, sep)
    except Exception:  # noqa: BLE001  gone or changed since: see above
        lines = None
    if lines is None or len(lines) != rows:
        return np.arange(2, rows + 2, dtype=np.int64)
    return lines


_ARROW_FLOATS = {"halffloat": np.float16, "float": np.float32, "double": np.float64}


def _arrow_values(column, dtype, into=None):
    """A pyarrow column of fixed-width values and no nulls as one new NumPy array, read
    from its buffers (pyarrow's own conversion imports pandas): of `dtype` (its storage
    type), or converted to `into` in the same copy."""
    dtype = np.dtype(dtype)
    into = dtype if into is None else np.dtype(into)
    parts = [np.frombuffer(chunk.buffers()[1], dtype=dtype, count=len(chunk), offset=chunk.offset * dtype.itemsize)
             for chunk in column.chunks]
    return np.concatenate(parts, dtype=into, casting="unsafe") if parts else np.zeros(0, into)


def _read_frame(data, header, plan, sep, skip, width, src):
    """The CSV as pandas reads it: pyarrow's parser where it is installed and can, else
    pandas' own."""
    import pandas as pd

    where = src.where
    text_columns = [plan[k] for k in ("date", "clock") if k in plan]
    base = {"sep": sep, "header": 0, "keep_default_na": False, "na_values": [], "index_col": False}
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
        except Exception:  # noqa: BLE001, S110  the parser's own error types: pandas' parser says more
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
    except Exception as exc:  # noqa: BLE001 - the parser's own error types
        bad = _field_count_error(data, sep, width, src)
        raise InputError(bad or f"{where}: cannot read the file: {str(exc).strip().splitlines()[0]}") from None
    if width > _WIDE:
        return frame
    if len(frame.columns) != width:
        raise InputError(f"{where}: line 1: the header has {width} columns, the file {len(frame.columns)}")
    return frame.iloc[:, wanted]


def _plain_lines(data, rows, sep, marked):
    """The file line of each of `rows` rows that pyarrow's reader read from the file
    with its blank lines refused: lines 2 to rows + 1, unless a quoted field may span
    lines or a carriage return may end one (`marked`: the file holds a quote or a
    carriage return), which _file_lines sorts out."""
    if marked:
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
