"""Writing the run's outputs without destroying what their paths name.

What a path names decides how it is written:

- a regular file, or nothing yet: written to a temporary file beside it, then
  renamed into place, so a reader sees the old file or the whole new one. A new
  file gets the mode 0666 less the user's umask; a file that is replaced keeps
  its permission bits. Missing folders are made (also with the umask).
- a symbolic link: followed, and its final target written as above; the link
  itself stays.
- a descriptor of this process named through /proc (/dev/stdout, /dev/fd/N,
  /proc/self/fd/N, also through links): written through that descriptor, where
  its offset stands and appending if it appends (``--json /dev/stdout >> log``
  adds to the log). A descriptor of another process is refused.
- a character device (/dev/null, a terminal) or a FIFO: opened and written in
  place, never replaced, truncated or renamed over. A FIFO that has no reader is
  refused. It is opened without following a link, and what was opened must be
  the device or FIFO that was checked: anything put in its place meanwhile (a
  file, a link to one) is refused and left as it is.
- a folder, a block device, a socket: refused.
- one of the run's inputs (the same file, through links or hard links too; by its
  path, for an input that does not exist yet): refused before the run (``check``
  with ``inputs``, or ``check_not_inputs``).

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
import re
import stat
import sys
import tempfile
from collections.abc import Mapping

__all__ = ["OutputError", "check", "check_distinct", "check_not_inputs", "write", "write_all"]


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

_REPLACE, _IN_PLACE, _DESCRIPTOR = "replace", "in place", "descriptor"
_FD_FOLDER = re.compile(r"/proc/(self|thread-self|\d+)(/task/\d+)?/fd")


class _Plan:
    """How a path is written: `how`, `where` (the file written: a symlink's final
    target; the descriptor number for _DESCRIPTOR) and `st`, what was found there."""

    __slots__ = ("how", "where", "st")

    def __init__(self, how, where, st=None):
        self.how, self.where, self.st = how, where, st

    def __iter__(self):
        return iter((self.how, self.where))


def _descriptor(path):
    """(descriptor number, whether it is this process's) when `path`, or a link it
    leads through, names an entry of a /proc/<pid>/fd folder; else None."""
    here = os.path.abspath(path)
    for _ in range(40):
        folder = os.path.realpath(os.path.dirname(here))
        name = os.path.basename(here)
        found = _FD_FOLDER.fullmatch(folder)
        if found and name.isdigit():
            own = found[1] in ("self", "thread-self") or int(found[1]) == os.getpid()
            return int(name), own
        try:
            target = os.readlink(here)
        except OSError:  # not a link (or gone): not a descriptor
            return None
        here = os.path.normpath(os.path.join(folder, target))
    return None


def _plan(path):
    """The _Plan of an output path."""
    path = os.fspath(path)
    if not path:
        raise OutputError("an output path is empty")
    named = _descriptor(path)
    if named is not None:
        fd, own = named
        if not own:
            raise _fail(path, "it names a descriptor of another process")
        try:
            flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        except OSError:
            raise _fail(path, f"descriptor {fd} is not open") from None
        if flags & os.O_ACCMODE == os.O_RDONLY:
            raise _fail(path, f"descriptor {fd} is open for reading only")
        return _Plan(_DESCRIPTOR, fd, os.fstat(fd))
    try:
        st = os.stat(path)  # follows symlinks
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise _fail(path, _reason(exc)) from None
    if st is None:
        if os.path.islink(path):  # a dangling link: its target is made
            return _Plan(_REPLACE, os.path.realpath(path))
        return _Plan(_REPLACE, path)
    mode = st.st_mode
    real = os.path.realpath(path)
    if stat.S_ISREG(mode):
        return _Plan(_REPLACE, real, st)
    if stat.S_ISDIR(mode):
        raise _fail(path, "it is a folder")
    if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        return _Plan(_IN_PLACE, real, st)
    kind = "a block device" if stat.S_ISBLK(mode) else "a socket" if stat.S_ISSOCK(mode) else "not a file"
    raise _fail(path, f"it is {kind}, not written to")


def _same(a, b):
    """The same file: device, inode and kind (a freed inode number is soon reused)."""
    return (a.st_dev, a.st_ino, stat.S_IFMT(a.st_mode)) == (b.st_dev, b.st_ino, stat.S_IFMT(b.st_mode))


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


def _input_files(inputs):
    """(path, stat) of each input that is a regular file (what an output could destroy)."""
    found = []
    for path in inputs:
        if not isinstance(path, (str, bytes, os.PathLike)) or path in ("-", b"-"):
            continue  # a DataFrame, standard input
        with contextlib.suppress(OSError, ValueError):
            st = os.stat(path)
            if stat.S_ISREG(st.st_mode):
                found.append((os.fsdecode(os.fspath(path)), st))
    return found


def _absent_inputs(inputs):
    """(path, real path) of each input path that names nothing yet (a journal's -wal
    file), to be compared by name."""
    found = []
    for path in inputs:
        if not isinstance(path, (str, bytes, os.PathLike)) or path in ("-", b"-"):
            continue
        path = os.fsdecode(os.fspath(path))
        with contextlib.suppress(OSError, ValueError):
            if not os.path.exists(path):
                found.append((path, os.path.realpath(path)))
    return found


def check_not_inputs(paths, inputs):
    """Refuses an output that is one of the run's `inputs` (paths; anything else, such
    as a DataFrame, is passed over), compared by device and inode after following
    links and descriptors: ``--json bars.csv`` would replace the data. An input that
    does not exist (yet: a journal's -wal file) is compared by its path, links followed.

    `paths` is as for check_distinct. The message names the label (or the path) and
    the input.
    """
    files = _input_files(inputs)
    absent = _absent_inputs(inputs)
    if not files and not absent:
        return
    items = list(paths.items()) if isinstance(paths, Mapping) else [(None, p) for p in paths]
    for label, path in items:
        if path is None:
            continue
        st = None
        named = _descriptor(os.fspath(path))
        with contextlib.suppress(OSError):
            st = os.fstat(named[0]) if named is not None and named[1] else os.stat(path)
        real = os.path.realpath(os.fspath(path))
        same = [source for source, seen in files if st is not None and _same(st, seen)]
        same += [source for source, where in absent if where == real]
        if same:
            raise OutputError(f"{label or 'an output'} {os.fspath(path)} is the input {same[0]}: "
                              "writing it would destroy the data")


def check(paths, inputs=()):
    """Before a run: refuses outputs that cannot be written, as far as that shows
    without writing (same file twice, one of `inputs`, a folder, a block device or
    socket, a descriptor not open for writing, a parent that is not a folder or not
    writable)."""
    check_distinct(paths)
    check_not_inputs(paths, inputs)
    for path in (paths.values() if isinstance(paths, Mapping) else paths):
        if path is None:
            continue
        how, where = _plan(path)
        if how == _DESCRIPTOR:
            continue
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

def _open_in_place(path, plan):
    if plan.how == _DESCRIPTOR:
        # The descriptor itself (a duplicate of it): its offset and its O_APPEND.
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(Exception):
                stream.flush()
        try:
            fd = os.dup(plan.where)
        except OSError as exc:
            raise _fail(path, _reason(exc)) from None
        if not _same(os.fstat(fd), plan.st):
            os.close(fd)
            raise _fail(path, f"descriptor {plan.where} changed after it was checked")
        return os.fdopen(fd, "wb")
    try:
        # Non-blocking open: a FIFO without a reader fails at once (ENXIO)
        # instead of waiting; the writes themselves block as usual. `where` has
        # no link left in it: one put there since is not followed.
        fd = os.open(plan.where, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NOCTTY)
    except OSError as exc:
        if exc.errno == errno.ENXIO:
            raise _fail(path, "nothing reads from it (a FIFO without a reader)") from None
        if exc.errno == errno.ELOOP:
            raise _fail(path, "it became a symbolic link after it was checked") from None
        raise _fail(path, _reason(exc)) from None
    if not _same(os.fstat(fd), plan.st):  # a file (or other FIFO) put in its place
        os.close(fd)
        raise _fail(path, "it changed after it was checked; nothing written")
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    return os.fdopen(fd, "wb")


class _Staged:
    def __init__(self, path, where, st):
        self.path, self.where, self.st = path, where, st
        self.tmp = None


def write_all(outputs, inputs=()):
    """Writes each (path, write_fn) of `outputs`; write_fn(binary file) writes the content.

    Either all outputs are written, or none is changed (in-place writes into
    devices, FIFOs and descriptors, which come after every temporary file is
    complete, cannot be taken back). An output that is one of `inputs` is refused
    before anything is written.
    """
    outputs = [(os.fspath(p), fn) for p, fn in outputs]
    check_distinct([p for p, _ in outputs])
    check_not_inputs([p for p, _ in outputs], inputs)
    plans = [(path, fn, _plan(path)) for path, fn in outputs]
    umask = _umask()
    made, staged, current = [], [], None
    try:
        for current, fn, plan in plans:
            if plan.how != _REPLACE:
                continue
            where = plan.where
            folder = os.path.dirname(os.path.abspath(where))
            for missing in _missing_folders(folder):
                os.mkdir(missing)  # 0777 less the umask
                made.append(missing)
            entry = _Staged(current, where, plan.st)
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
        for entry in staged:  # a rename goes over the file that was checked, or nothing
            try:
                now = os.lstat(entry.where)
            except FileNotFoundError:
                now = None
            if (now is None) != (entry.st is None) or (now is not None and not _same(now, entry.st)):
                current = entry.path
                raise _fail(entry.path, "it changed after it was checked; nothing written")
        for current, fn, plan in plans:
            if plan.how == _REPLACE:
                continue
            with _open_in_place(current, plan) as handle:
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


def write(path, write_fn, inputs=()):
    """Writes one output; see write_all."""
    write_all([(path, write_fn)], inputs)
