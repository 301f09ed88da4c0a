"""Where bars come from, the data layer's second stage: the bundled file, the files a
data argument names (folders, glob patterns, lists), the instrument a file name names,
and ``_Input``: a source opened once (a path, standard input, a pipe or FIFO, a
compressed file decompressed).

Rules: a regular uncompressed file is left for the readers to read by its path;
anything else is read to its end once, here. A problem opening or decompressing is an
InputError naming the path.
"""

import importlib.resources
import io
import os
import re
import stat

from runner.data.bars import InputError

_PAIR = re.compile(r"[A-Z]{6}")
_CURRENCIES = {"EUR", "USD", "GBP", "JPY", "CHF", "AUD", "NZD", "CAD", "SEK", "NOK", "DKK", "PLN", "HUF",
               "CZK", "TRY", "ZAR", "MXN", "SGD", "HKD", "CNH", "XAU", "XAG"}


def bundled_data():
    """Path of the bundled hourly EUR/USD bid bars (see data/README.md)."""
    return importlib.resources.files("runner") / "data" / "EURUSD_H1.csv"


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

    def arrow_file(self):
        """What pyarrow's reader reads: the file by its path (read there, no copy of it
        made here, no decompression guessed from its name) or the content."""
        import pyarrow as pa  # type: ignore[import]

        return pa.OSFile(self.path, "r") if self.blob is None else pa.BufferReader(self.blob)

    def contains(self, *needles):
        """Whether any of the single bytes `needles` occurs in the content, read a block at
        a time into one buffer when it is not in memory."""
        if self.blob is not None:
            return any(needle in self.blob for needle in needles)
        buffer = bytearray(_BLOCK)
        view = memoryview(buffer)
        with open(self.path, "rb", buffering=0) as handle:
            while size := handle.readinto(buffer):
                block = buffer if size == _BLOCK else view[:size].tobytes()
                if any(needle in block for needle in needles):
                    return True
        return False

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
            # (the block's start holds the lines wanted, as a rule: the rest is not counted)
            if ends + block.count(b"\n", 0, 1 << 16) + block.count(b"\r", 0, 1 << 16) > lines:
                break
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
