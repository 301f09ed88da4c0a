"""Checks that both indicator classes share: failures with their traceback
entry, and the parts of the pickling protocol that do not depend on the
state layout. Each test module describes its class in an `Indicator` and
calls these with its own tables."""

import gc
import pickle
import struct
import weakref
from dataclasses import dataclass

import pytest

from conftest import entries, last_entry


@dataclass(frozen=True)
class Indicator:
    cls: type
    module: object
    source: str  # the modules' source path in traceback entries
    checksum: int  # the one __reduce__ emits
    mismatch: str  # the PickleError text, "{:x}" for the checksum given

    @property
    def unpickle(self):
        return getattr(self.module, f"__pyx_unpickle_{self.cls.__name__}")

    def entry(self, operation, line):
        """(qualified name, source, line) of a traceback entry; `operation`
        is a method or property path ("to_next", "line.__set__") or
        "unpickle" for the reconstruction function."""
        if operation == "unpickle":
            return f"{self.module.__name__}.__pyx_unpickle_{self.cls.__name__}", self.source, line
        return f"{self.module.__name__}.{self.cls.__name__}.{operation}", self.source, line


def binfloat(x):
    """The pickle opcode BINFLOAT for `x`."""
    return b"G" + struct.pack(">d", x)


def state_of(obj):
    """The state tuple of obj's reduce value, whichever form it takes."""
    value = obj.__reduce__()
    return value[2] if len(value) == 3 else value[1][2]


def fails(error, message, entry, call, *args, **kwargs):
    """call(*args, **kwargs) raises `error` with exactly `message`, and the
    innermost traceback entry is `entry`."""
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    assert str(info.value) == message
    assert last_entry(info.value) == entry
    return info.value


def check_rejected_checksum(kind, checksum):
    error = fails(pickle.PickleError, kind.mismatch.format(checksum), kind.entry("unpickle", 6),
                  kind.unpickle, kind.cls, checksum, None)
    assert type(error) is pickle.PickleError


def check_pickle_error_imported_each_time(kind, monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(pickle, "PickleError", Replacement)
    fails(Replacement, kind.mismatch.format(255), kind.entry("unpickle", 6), kind.unpickle, kind.cls, 255, None)


def check_reduce_errors(kind, sample, monkeypatch):
    fails(TypeError, "__reduce__() takes exactly 0 positional arguments (1 given)", kind.entry("__reduce__", 1),
          sample.__reduce__, 1)
    with pytest.raises(TypeError, match=r"__reduce__\(\) got an unexpected keyword argument 'x'"):
        sample.__reduce__(x=1)

    class BadDict(kind.cls):
        @property
        def __dict__(self):
            raise LookupError("no dict today")

    with pytest.raises(LookupError) as info:
        BadDict.__new__(BadDict).__reduce__()
    assert entries(info.value)[-2] == kind.entry("__reduce__", 6)  # the property's own frame is innermost

    name = kind.unpickle.__name__
    monkeypatch.delattr(kind.module, name)
    fails(NameError, f"name '{name}' is not defined", kind.entry("__reduce__", 13), sample.__reduce__)


def check_cycle_collected(kind, close_cycle):
    """close_cycle(obj, items) makes `items` obj's line; a cycle through it,
    for the class and for a subclass, must be collected."""

    class Marker:
        pass

    class Sub(kind.cls):
        pass

    for cls in (kind.cls, Sub):
        obj = cls.__new__(cls)
        marker = Marker()
        probe = weakref.ref(marker)
        line = [obj, marker]
        close_cycle(obj, line)
        assert any(r is line for r in gc.get_referents(obj))
        del obj, marker, line
        gc.collect()
        assert probe() is None
