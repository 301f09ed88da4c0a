"""The feeds, paper trading's first stage: the bytes of a file (followed as it grows),
of standard input or of a TCP stream (connected to again), and their complete lines as
they come.

Rules: the header is line 1 (again after each reconnection); blank lines are left out;
a partial last line at a stream's end is a line only where the source takes it as
one (a file not followed), else it is handed on marked "partial"; a line longer than
MAX_LINE bytes is handed on marked "long", with its first characters only: its bytes
are dropped as they come.
"""

import os
import re
import select
import socket
import sys
import time

from runner.data import InputError


class _Source:
    """Bytes of a feed as they come: `read(timeout)` gives bytes, b"" at the end of the
    stream, None when nothing came within `timeout`."""

    name = "-"
    follows = False        # the end of the stream may be followed by more (a file)
    reconnects = False     # the end of the stream may be followed by a new stream (TCP)
    partial_is_whole = True  # a last line without newline at the end is a line

    def close(self):
        pass


class _FileSource(_Source):
    def __init__(self, path, follow):
        self.name, self.follows = str(path), follow
        try:
            self.handle = open(path, "rb", buffering=0)  # noqa: SIM115 - open while the feed is read
        except FileNotFoundError:
            raise InputError(f"{path}: no such file") from None
        except IsADirectoryError:
            raise InputError(f"{path}: is a folder, not a file") from None
        except OSError as exc:
            raise InputError(f"{path}: cannot open: {exc.strerror or exc}") from None
        self.offset = 0
        self.partial_is_whole = not follow

    def read(self, timeout):
        block = self.handle.read(1 << 20)
        if block:
            self.offset += len(block)
            return block
        if self.follows:
            if os.fstat(self.handle.fileno()).st_size < self.offset:
                raise InputError(f"{self.name}: the file shrank while followed (truncated or rewritten)")
            time.sleep(timeout)
            return None
        return b""

    def close(self):
        self.handle.close()


class _StdinSource(_Source):
    def __init__(self):
        self.fd = sys.stdin.fileno()

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return None
        return os.read(self.fd, 1 << 20)


class _TcpSource(_Source):
    partial_is_whole = False

    def __init__(self, url, follow):
        match = re.fullmatch(r"tcp://(\[[^\]]+\]|[^:/]+):(\d{1,5})/?", url)
        if not match or not 0 < int(match[2]) < 65536:
            raise InputError(f"feed {url!r} is not tcp://HOST:PORT")
        self.name, self.host, self.port = url, match[1].strip("[]"), int(match[2])
        self.reconnects = follow
        self.sock = None
        self._connect(first=True)

    def _connect(self, first=False):
        try:
            self.sock = socket.create_connection((self.host, self.port), timeout=5)
        except OSError as exc:
            if first:
                raise InputError(f"{self.name}: cannot connect: {exc.strerror or exc}") from None
            self.sock = None

    def read(self, timeout):
        if self.sock is None:
            time.sleep(min(timeout * 10, 1.0))
            self._connect()
            return None
        self.sock.settimeout(timeout)
        try:
            block = self.sock.recv(1 << 20)
        except TimeoutError:
            return None
        except OSError as exc:
            print(f"paper: {self.name}: {exc.strerror or exc}", file=sys.stderr)
            block = b""
        if not block:
            self.sock.close()
            self.sock = None
        return block

    def close(self):
        if self.sock is not None:
            self.sock.close()


def open_feed(feed, follow=False):
    """The source of `feed`: a path, "-" (standard input) or "tcp://HOST:PORT"."""
    feed = str(feed)
    if feed == "-":
        return _StdinSource()
    if feed.startswith("tcp://"):
        return _TcpSource(feed, follow)
    return _FileSource(feed, follow)


# The longest line a feed may send, in bytes: a longer one is refused and skipped as it
# comes, never held whole (a line without a newline would otherwise grow without limit).
MAX_LINE = 1 << 20
_SHOWN = 80  # the characters of an overlong line kept to name it


def feed_lines(source, stopping, idle=0.01):
    """Batches of the feed's complete lines as they come: lists of (line number, text),
    the header being line 1 (again after each reconnection). Blank lines are left out;
    an empty batch means the feed is idle for now. A partial last line at the end of
    a stream is yielded as `(number, text, "partial")` when the source does not take
    it as a line; a line longer than MAX_LINE bytes as `(number, its first characters,
    "long")`, its bytes dropped as they come."""
    buffer, number, wait = b"", 0, 0.001
    long_head = None  # the start of an overlong line whose end has not come yet
    while True:
        if stopping():
            return
        block = source.read(wait)
        if block is None:
            wait = min(wait * 2, idle)
            yield []
            continue
        wait = 0.001
        batch = []
        if block:
            if number == 0 and not buffer and long_head is None:
                block = block.removeprefix(b"\xef\xbb\xbf")
            if long_head is not None:
                end = block.find(b"\n")
                if end < 0:
                    yield batch
                    continue
                number += 1
                batch.append((number, long_head, "long"))
                long_head, block = None, block[end + 1:]
            buffer += block
            *complete, buffer = buffer.split(b"\n")
            if len(buffer) > MAX_LINE:
                long_head, buffer = _head(buffer), b""
        else:
            complete, rest, buffer = ([buffer], b"", b"") if buffer and source.partial_is_whole else ([], buffer, b"")
        for raw in complete:
            number += 1
            if len(raw) > MAX_LINE:
                batch.append((number, _head(raw), "long"))
                continue
            text = raw.decode("utf-8", "replace").rstrip("\r")
            if text.strip():
                batch.append((number, text))
        if not block:
            if long_head is not None:
                batch.append((number + 1, long_head, "long"))
                long_head = None
            elif rest:
                batch.append((number + 1, rest.decode("utf-8", "replace").rstrip("\r"), "partial"))
        yield batch
        if not block:
            if not source.reconnects:
                return
            number = 0


def _head(raw):
    return raw[:_SHOWN * 4].decode("utf-8", "replace")[:_SHOWN]
