"""Lines to bars, paper trading's second stage: a feed's lines read as the backtest reads
a CSV file, through the data layer's plan and checks (runner.data.checks).

Rules: the header names the columns; a batch of lines goes through the checks at once,
and when one of them is bad, each line on its own, so that each bad line is refused
with its own message and the good ones are bars. A line the csv module cannot take (a
carriage return inside a field, a field over its limit) is refused so too.
"""

import csv
import math
import re

import numpy as np

from runner.data import COLUMNS, Bars, InputError, checks, instrument_of


class LineParser:
    """The bars of a feed's lines, read as the backtest reads a CSV file (runner.data):
    the header names the columns, and each batch of lines goes through the data
    layer's checks. `parse(items)` gives, in line order, ("bar", Bars of one bar) and
    ("refuse", line, text, message) entries."""

    def __init__(self, header, where, *, spread=None, sep=None, time_unit=None, bar_seconds=None):
        if sep is None:
            counts = {s: header.count(s) for s in (",", ";", "\t")}
            sep = max(counts, key=counts.get) if any(counts.values()) else ","
        self.sep, self.where, self.spread, self.time_unit = sep, where, spread, time_unit
        self.header = self._fields(header, 1)
        names = [checks._normal(h) for h in self.header]
        seen = {}
        for i, name in enumerate(names):
            if name and name in seen:
                raise InputError(f"{where}: line 1: column '{name}' given twice (columns {seen[name] + 1} "
                                 f"and {i + 1})")
            seen[name] = i
        self.src = checks._Source(where, "line", self._cell)
        self.plan = checks._plan(names, self.src, spread)
        self.bar_seconds = bar_seconds
        self.instrument = instrument_of(where)
        self._cells = {}

    def _cell(self, line, column):
        fields = self._cells.get(line)
        return fields[column].strip() if fields is not None and column < len(fields) else None

    def parse(self, items):
        """Entries for `items` (line number, text) in their order."""
        entries, rows = [], []
        for number, text in items:
            try:
                fields = self._fields(text, number)
            except InputError as exc:
                entries.append(("refuse", number, text, str(exc)))
                continue
            if len(fields) != len(self.header):
                entries.append(("refuse", number, text,
                                (f"{self.where}: line {number}: {len(fields)} fields, the header has "
                                 f"{len(self.header)}")))
            else:
                entries.append(len(rows))
                rows.append((number, text, fields))
        try:
            bars = self._bars(rows) if rows else None
        except (InputError, ValueError, OverflowError):
            bars = None  # a bad line in the batch: each line on its own finds it
        out = []
        for entry in entries:
            if not isinstance(entry, int):
                out.append(entry)
            elif bars is not None:
                out.append(("bar", bars.slice(entry, entry + 1), rows[entry][1]))
            else:
                number, text, _ = rows[entry]
                try:
                    out.append(("bar", self._bars([rows[entry]]), text))
                except InputError as exc:
                    out.append(("refuse", number, text, str(exc)))
                except (ValueError, OverflowError) as exc:
                    out.append(("refuse", number, text, f"{self.where}: line {number}: cannot read the line ({exc})"))
        return out

    def _fields(self, text, number):
        """The fields of a line; a line the csv module cannot take is an InputError."""
        try:
            return next(csv.reader([text], delimiter=self.sep), [])
        except csv.Error as exc:
            if "new-line" in str(exc):
                why = "a carriage return inside a field"
            elif "field larger than field limit" in str(exc):
                why = f"a field of more than {csv.field_size_limit():,} characters"
            else:
                why = f"cannot read the line ({exc})"
            raise InputError(f"{self.where}: line {number}: {why}") from None

    def stamp(self, text):
        """The timestamp text of a line."""
        fields = self._fields(text, 0)
        keys = ("date", "clock") if "date" in self.plan else ("time",)
        return " ".join(fields[self.plan[k]].strip() for k in keys if self.plan[k] < len(fields))

    def _bars(self, rows):
        import pandas as pd

        self._cells = {number: fields for number, _, fields in rows}
        lines = np.array([r[0] for r in rows], dtype=np.int64)
        columns = {}
        for key, pos in self.plan.items():
            texts = [r[2][pos] for r in rows]
            name = self.header[pos].strip()
            if key in ("time", "date", "clock"):
                stripped = [t.strip() for t in texts]
                if key == "time" and all(re.fullmatch(r"[+-]?\d{1,19}", t) for t in stripped):
                    columns[key] = pd.Series([int(t) for t in stripped], dtype=np.int64, name=name)
                else:
                    columns[key] = pd.Series(texts, dtype=object, name=name)
            else:
                columns[key] = pd.Series([_number(t) for t in texts], dtype=np.float64, name=name)
        try:
            bars = checks._build(columns, self.plan, lines, self.src, self.spread, self.time_unit,
                                     self.instrument)
        finally:
            self._cells = {}
        length = self.bar_seconds if self.bar_seconds is not None else 0.0
        values = {name: getattr(bars, name) for name in COLUMNS}
        values["end"] = bars.start + length
        return Bars(values, bars.line, source=self.where, spread=bars.spread, bar_seconds=length,
                    instrument=self.instrument)


def _number(text):
    """The float of a CSV number cell, correctly rounded as the CSV readers give it; NaN
    for anything that is not a decimal number."""
    text = text.strip()
    if not text or "_" in text:
        return math.nan
    try:
        return float(text)
    except ValueError:
        return math.nan
