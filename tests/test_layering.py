"""The house: the host's imports run one way, down the map in docs/development.md.

The map ("## The house") lists the stages in order, each row a module or package and,
for a package, its own stages; a module may import only modules of the rows above its
own, and inside a package only the stages before its own. Every import counts, those
inside functions too. The sources are read (ast), not imported.
"""

import ast
import re
import shutil
from pathlib import Path

import pytest

pytestmark = pytest.mark.suites("plain", reason="the sources are read, nothing compiled runs")

ROOT = Path(__file__).resolve().parents[1]
HOST = ROOT / "host" / "python"
MAP = ROOT / "docs" / "development.md"


def stage_map(text):
    """module name -> its rank: (row,) for a module of its own, (row, stage) for a
    package's stage and (row, after the stages) for its __init__ (its __main__ comes
    after that: _rank)."""
    section = text.split("\n## The house\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")][2:]  # past the header
    if not rows:
        raise AssertionError("the map in docs/development.md has no row")
    ranks = {}
    for row, line in enumerate(rows):
        _, modules, stages = [cell.strip() for cell in line.strip().strip("|").split("|")]
        names = re.findall(r"`([\w.]+)`", modules)
        steps = [re.findall(r"`(\w+)`", step) for step in stages.split("→")] if stages else []
        if steps and len(names) != 1:
            raise AssertionError(f"a row with stages names one package: {line}")
        for name in names:
            ranks[name] = (row,) if not steps else (row, len(steps))
        for i, step in enumerate(steps):
            for stage in step:
                ranks[f"{names[0]}.{stage}"] = (row, i)
    return ranks


def _rank(ranks, name):
    """The rank of a module, a package's __main__ after its __init__; None when unmapped."""
    package, _, last = name.rpartition(".")
    if last == "__main__" and len(ranks.get(package, ())) == 2:
        return (ranks[package][0], ranks[package][1] + 1)
    return ranks.get(name)


def host_modules(root):
    """module name -> path of every Python module of the host's runner package."""
    found = {}
    for path in sorted((root / "runner").rglob("*.py")):
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def imports(name, path, modules):
    """The host modules that `name` (at `path`) imports, anywhere in it: `from P import
    m` of a module m is m, of a name it is P."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    out = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                up = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(up + ([base] if base else []))
            targets = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base for alias in node.names]
        else:
            continue
        for target in targets:
            while target and target not in modules:  # import runner.data.checks.x -> runner.data.checks
                target = target.rpartition(".")[0]
            if target and target != name:
                out.add((target, node.lineno))
    return out


def back_imports(root, text):
    """What runs back up: ("unmapped", module) for a module the map lacks, and
    (module, line, imported) for each import of a module not above it."""
    ranks = stage_map(text)
    modules = host_modules(root)
    found = [("unmapped", name) for name in modules if _rank(ranks, name) is None]
    for name, path in modules.items():
        mine = _rank(ranks, name)
        if mine is None:
            continue
        for target, line in sorted(imports(name, path, modules)):
            theirs = _rank(ranks, target)
            if theirs is None:
                continue  # reported as unmapped
            same_package = len(mine) == len(theirs) == 2 and mine[0] == theirs[0]
            if (theirs >= mine) if same_package else (theirs[0] >= mine[0]):
                found.append((name, line, target))
    return found


def test_no_import_runs_back_up():
    assert back_imports(HOST, MAP.read_text(encoding="utf-8")) == []


def test_the_map_names_only_modules_that_exist():
    modules = host_modules(HOST)
    assert sorted(set(stage_map(MAP.read_text(encoding="utf-8"))) - set(modules)) == []


@pytest.fixture
def copy(tmp_path):
    """The host's runner package copied, to plant imports in."""
    shutil.copytree(HOST / "runner", tmp_path / "runner", ignore=shutil.ignore_patterns("__pycache__", "*.csv"))
    return tmp_path


@pytest.mark.parametrize(("module", "planted", "expected"), [
    # an earlier row importing a later one, inside a function
    ("runner/engine.py", "def _late():\n    from runner.backtest import Backtest\n", ("runner.engine", "runner.backtest")),
    # a package's stage importing a later stage of its own package
    ("runner/sweep/prepared.py", "from runner.sweep import cli\n", ("runner.sweep.prepared", "runner.sweep.cli")),
    # two stages joined by a comma are peers: neither imports the other
    ("runner/data/frames.py", "from runner.data.csvfiles import _has_pyarrow\n",
     ("runner.data.frames", "runner.data.csvfiles")),
    # a stage importing its own package's __init__ (which imports every stage)
    ("runner/data/checks.py", "import runner.data\n", ("runner.data.checks", "runner.data")),
    # relative imports count the same
    ("runner/paper/feeds.py", "from .journal import Journal\n", ("runner.paper.feeds", "runner.paper.journal")),
])
def test_a_planted_back_import_is_found(copy, module, planted, expected):
    text = MAP.read_text(encoding="utf-8")
    assert back_imports(copy, text) == []
    path = copy / module
    lines = path.read_text(encoding="utf-8").count("\n")
    path.write_text(path.read_text(encoding="utf-8") + planted, encoding="utf-8")
    assert back_imports(copy, text) == [(expected[0], lines + 1 + planted.count("def "), expected[1])]


def test_a_module_the_map_lacks_is_found(copy):
    (copy / "runner" / "sweep" / "extra.py").write_text("import os\n", encoding="utf-8")
    assert back_imports(copy, MAP.read_text(encoding="utf-8")) == [("unmapped", "runner.sweep.extra")]
