"""Writing the run's outputs without destroying what their paths name.

What a path names decides how it is written:

- a regular file, or nothing yet: written to a temporary file beside it, then
  renamed into place, so a reader sees the old file or the whole new one. A new
  file gets the mode 0666 less the user's umask; a file that is replaced keeps
  its permission bits. Missing folders are made (also with the umask).
- a symbolic link: followed, and its final target written as above; the link
  itself stays.
- a character device (/dev/null, a terminal), a FIFO, or a descriptor named
  through /proc (/dev/stdout, /dev/fd/N): opened and written in place, never
  replaced, truncated or renamed over. A FIFO that has no reader is refused.
- a folder, a block device, a socket: refused.

All outputs of a run are written together (``write_all``): first every temporary
file and the in-place writes, then the renames. When anything fails, the
temporary files and the folders made for them are removed, and the existing
files are as they were. Problems are reported as `OutputError`, whose message is
one line naming the path.
"""

import contextlib
import errno
import fcntl
import os
import stat
import tempfile
from collections.abc import Mapping

__all__ = ["OutputError", "check", "check_distinct", "write", "write_all"]


class OutputError(Exception):
    """An output cannot be written; the message is one line naming the path."""


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _reason(exc):
    if exc.errno == errno.ELOOP:
        return "too many levels of symbolic links"
    return exc.strerror or str(exc)


def _fail(path, why):
    return OutputError(f"cannot write {os.fspath(path)}: {why}")


# ------------------------------------------------------------------ what a path names

_REPLACE, _IN_PLACE = "replace", "in place"


def _plan(path):
    """(how, where): `where` is the file that is written (a symlink's final target)."""
    path = os.fspath(path)
    if not path:
        raise OutputError("an output path is empty")
    try:
        st = os.stat(path)  # follows symlinks
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise _fail(path, _reason(exc)) from None
    if st is None:
        if os.path.islink(path):  # a dangling link: its target is made
            return _REPLACE, os.path.realpath(path)
        return _REPLACE, path
    mode = st.st_mode
    real = os.path.realpath(path)
    if real.startswith("/proc/") and not stat.S_ISDIR(mode):
        # /dev/stdout, /dev/fd/N: a descriptor of some process; the name opens it.
        return _IN_PLACE, path
    if stat.S_ISREG(mode):
        return _REPLACE, real
    if stat.S_ISDIR(mode):
        raise _fail(path, "it is a folder")
    if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        return _IN_PLACE, real
    kind = "a block device" if stat.S_ISBLK(mode) else "a socket" if stat.S_ISSOCK(mode) else "not a file"
    raise _fail(path, f"it is {kind}, not written to")


def _missing_folders(folder):
    """The folders to make, outermost first, for `folder` to exist."""
    missing = []
    folder = os.path.abspath(folder)
    while not os.path.lexists(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    if not os.path.isdir(folder):
        raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), folder)
    return missing[::-1]


def check_distinct(paths):
    """Refuses two outputs that name the same file.

    `paths` is a mapping of label (e.g. "--json") to path, or a sequence of paths;
    None entries are ignored. Paths are compared after following symlinks, and
    existing files also by device and inode (hard links, bind mounts).
    """
    items = list(paths.items()) if isinstance(paths, Mapping) else [(None, p) for p in paths]
    seen = []
    for label, path in items:
        if path is None:
            continue
        path = os.fspath(path)
        for other_label, other in seen:
            same = os.path.realpath(path) == os.path.realpath(other)
            if not same:
                with contextlib.suppress(OSError):
                    same = os.path.samefile(path, other)
            if same:
                if label and other_label:
                    raise OutputError(f"{other_label} and {label} name the same file: {path}")
                raise OutputError(f"two outputs name the same file: {path}")
        seen.append((label, path))


def check(paths):
    """Before a run: refuses outputs that cannot be written, as far as that shows
    without writing (same file twice, a folder, a block device or socket, a
    parent that is not a folder or not writable)."""
    check_distinct(paths)
    for path in (paths.values() if isinstance(paths, Mapping) else paths):
        if path is None:
            continue
        how, where = _plan(path)
        if how == _IN_PLACE:
            # Not opened here: a FIFO's reader would see the end of its input.
            if not os.access(where, os.W_OK):
                raise _fail(path, os.strerror(errno.EACCES))
            continue
        try:
            missing = _missing_folders(os.path.dirname(os.path.abspath(where)))
        except OSError as exc:
            raise _fail(path, _reason(exc)) from None
        existing = os.path.dirname(missing[0]) if missing else os.path.dirname(os.path.abspath(where))
        if not os.access(existing, os.W_OK | os.X_OK):
            raise _fail(path, f"{os.strerror(errno.EACCES)} ({existing})")


# ------------------------------------------------------------------ writing

def _open_in_place(path, where):
    try:
        # Non-blocking open: a FIFO without a reader fails at once (ENXIO)
        # instead of waiting; the writes themselves block as usual.
        fd = os.open(where, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as exc:
        if exc.errno == errno.ENXIO:
            raise _fail(path, "nothing reads from it (a FIFO without a reader)") from None
        raise _fail(path, _reason(exc)) from None
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    return os.fdopen(fd, "wb")


class _Staged:
    def __init__(self, path, where):
        self.path, self.where = path, where
        self.tmp = None


def write_all(outputs):
    """Writes each (path, write_fn) of `outputs`; write_fn(binary file) writes the content.

    Either all outputs are written, or none is changed (in-place writes into
    devices and FIFOs, which come after every temporary file is complete,
    cannot be taken back).
    """
    outputs = [(os.fspath(p), fn) for p, fn in outputs]
    check_distinct([p for p, _ in outputs])
    plans = [(path, fn, *_plan(path)) for path, fn in outputs]
    umask = _umask()
    made, staged, current = [], [], None
    try:
        for current, fn, how, where in plans:
            if how != _REPLACE:
                continue
            folder = os.path.dirname(os.path.abspath(where))
            for missing in _missing_folders(folder):
                os.mkdir(missing)  # 0777 less the umask
                made.append(missing)
            entry = _Staged(current, where)
            fd, entry.tmp = tempfile.mkstemp(prefix=f".{os.path.basename(where)}.", suffix=".tmp", dir=folder)
            staged.append(entry)
            try:
                mode = stat.S_IMODE(os.stat(where).st_mode)
            except FileNotFoundError:
                mode = 0o666 & ~umask
            os.fchmod(fd, mode)
            with os.fdopen(fd, "wb") as handle:
                fn(handle)
                handle.flush()
                os.fsync(handle.fileno())
        for current, fn, how, where in plans:
            if how != _IN_PLACE:
                continue
            with _open_in_place(current, where) as handle:
                fn(handle)
        for entry in staged:
            current = entry.path
            os.replace(entry.tmp, entry.where)
            entry.tmp = None
    except BaseException as exc:
        for entry in staged:
            if entry.tmp is not None:
                with contextlib.suppress(OSError):
                    os.unlink(entry.tmp)
        for folder in reversed(made):
            with contextlib.suppress(OSError):
                os.rmdir(folder)
        if isinstance(exc, OSError):
            raise _fail(current, _reason(exc)) from None
        raise


def write(path, write_fn):
    """Writes one output; see write_all."""
    write_all([(path, write_fn)])
