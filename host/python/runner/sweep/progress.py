"""The progress, the sweep's fourth stage: tqdm's bar on a terminal, plain lines
otherwise, or the caller's callable.

Rules: lines at the first result, every `interval` seconds and at the last, and a line
for each note (a walk-forward's window finished); a callable is called as
callback(done, total) after each result.
"""

import sys
import time


class _Progress:
    """tqdm's bar on a terminal; otherwise plain lines, at the first result, every
    `interval` seconds and at the last; or the caller's callable, called as
    callback(done, total) after each result."""

    def __init__(self, total, mode, stream=None, interval=5.0):
        self.stream = stream or sys.stderr
        self.callback = mode if callable(mode) else None
        if self.callback is not None:
            mode = False
        if mode in (None, True, "auto"):
            mode = "bar" if self.stream.isatty() else "lines"
        self.mode, self.total, self.interval = mode, total, interval
        self.n = 0
        self.bar = None
        self.began = self.last = time.monotonic()
        if mode == "bar":
            from tqdm import tqdm  # type: ignore[import-untyped]

            self.bar = tqdm(total=total, unit=" runs", file=self.stream, dynamic_ncols=True)
        elif mode not in ("lines", False, None):
            raise ValueError(f"progress must be 'auto', 'bar', 'lines' or False, not {mode!r}")

    def grow(self, extra):
        self.total += extra
        if self.bar is not None:
            self.bar.total = self.total
            self.bar.refresh()

    def update(self, n):
        if not n:
            return
        self.n += n
        if self.callback is not None:
            self.callback(self.n, self.total)
        elif self.bar is not None:
            self.bar.update(n)
        elif self.mode == "lines":
            now = time.monotonic()
            if self.n == n or now - self.last >= self.interval or self.n >= self.total:  # first, every interval, last
                self.last = now
                self._line(now)

    def note(self, text):
        """A line of its own (`text`) in the plain lines, the bar's postfix on a terminal;
        nothing for a callable or without progress."""
        if self.bar is not None:
            self.bar.set_postfix_str(text)
        elif self.mode == "lines":
            print(f"sweep: {text}", file=self.stream, flush=True)

    def _line(self, now):
        from tqdm import tqdm  # type: ignore[import-untyped]

        text = tqdm.format_meter(self.n, self.total, now - self.began, unit=" runs",
                                 bar_format="{n_fmt}/{total_fmt} runs done, {rate_fmt}, {remaining} left")
        print(f"sweep: {text}", file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
