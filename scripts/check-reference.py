#!/usr/bin/env python3
"""Every public name of the documented modules appears in the site's API reference.

    check-reference.py SITE/objects.inv

Reads the inventory mkdocstrings writes beside the site and imports the modules as
installed: `runner` and each of its public submodules (the compiled `runner.context`
among them), `trade.trade`, `quotation.bar`, `strategies.steady_climb`,
`indicator.indicators.PlainGradient`, `indicator.indicators.rsi` and the indicator
library's families (`indicator.indicators.averages`, ...), and the broker
`runner._engine.Broker` (what a strategy has as `ctx.broker`). A module's public
names are its `__all__`, or else its attributes that do not start with an underscore
and are not modules; a class's are the attributes it defines itself (its `__dict__`
and its annotations), an enum's its members. Prints each name the reference lacks and
exits 1 when there is one.
"""

import enum
import importlib
import inspect
import pkgutil
import sys
import types
import zlib
from pathlib import Path

MODULES = ("trade.trade", "quotation.bar", "strategies.steady_climb", "indicator.indicators.PlainGradient",
           "indicator.indicators.rsi", "indicator.indicators.averages",
           "indicator.indicators.momentum", "indicator.indicators.volatility", "indicator.indicators.trend",
           "indicator.indicators.volume")
# Classes of a private module that a strategy uses all the same: the broker (ctx.broker).
CLASSES = (("runner._engine", "Broker"),)


def documented(inventory):
    """The names an objects.inv (version 2) lists."""
    raw = Path(inventory).read_bytes()
    header = raw.split(b"\n", 4)
    if header[0] != b"# Sphinx inventory version 2":
        raise SystemExit(f"check-reference: {inventory} is not an inventory of version 2")
    return {line.split(" ", 1)[0] for line in zlib.decompress(header[4]).decode().splitlines() if line.strip()}


def module_names():
    import runner

    names = ["runner"] + [f"runner.{m.name}" for m in pkgutil.iter_modules(runner.__path__) if not m.name.startswith("_")]
    return names + list(MODULES)


def _own(cls):
    names = set(vars(cls)) | set(vars(cls).get("__annotations__", {}))
    if issubclass(cls, enum.Enum):
        names |= set(cls.__members__)
    return sorted(n for n in names if not n.startswith("_"))


def public(module_name):
    """The public names of a module and of the classes it defines, as dotted paths."""
    module = importlib.import_module(module_name)
    exported = getattr(module, "__all__", None)
    if exported is None:
        exported = [n for n in dir(module) if not n.startswith("_")
                    and not isinstance(getattr(module, n), types.ModuleType)]
    found = [module_name]
    for name in exported:
        found.append(f"{module_name}.{name}")
        value = getattr(module, name)
        # A class defined here, under its own name (rsi.export is RSI under another).
        if inspect.isclass(value) and value.__module__ == module_name and value.__name__ == name:
            found += [f"{module_name}.{name}.{member}" for member in _own(value)]
    return found


def missing(inventory):
    have = documented(inventory)
    names = [name for module in module_names() for name in public(module)]
    for module, name in CLASSES:
        cls = getattr(importlib.import_module(module), name)
        names += [f"{module}.{name}"] + [f"{module}.{name}.{member}" for member in _own(cls)]
    return [name for name in names if name not in have]


def main(argv):
    if len(argv) != 1:
        raise SystemExit(__doc__.strip().splitlines()[2].strip())
    lacking = missing(argv[0])
    for name in lacking:
        print(f"check-reference: {name} is not in the API reference", file=sys.stderr)
    if lacking:
        return 1
    print(f"check-reference: every public name of {len(module_names())} modules is in the API reference")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
