"""The Python examples of the README and of every page under docs/ run as written."""

import functools
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import hang_guard, run_python
from host_records import HOST_PACKAGES

# The guides' examples and their figures: on the target too (the same figures there), not under
# the sanitizers, where they reach the paths that the engine's own tests reach.
pytestmark = pytest.mark.suites("plain", "armhf", reason="the guides' examples run the paths the engine's tests run")

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
# (page, block) for every ```python block, in page order.
SOURCES = [(page.relative_to(ROOT).as_posix(), block) for page in PAGES
           for block in re.findall(r"^```python\n(.*?)^```$", page.read_text(), flags=re.S | re.M)]
BLOCKS = [block for _, block in SOURCES]
# The strategy guide's examples: strategy files that run themselves.
GUIDE = {re.match(r"# (\w+\.py)", block).group(1): block for block in BLOCKS if block.startswith("# ") and
         "ctx.broker" in block}


@functools.cache
def _broker_is_seen():
    """Whether the engine hands the strategy its broker during a run (ctx.broker)."""
    proc = run_python("""
        import types
        from runner import engine, sessions
        from runner.data import bundled_data, load
        seen = []
        strategy = types.SimpleNamespace(
            init=lambda ctx: setattr(ctx, "parameters", {}),
            on_new_bar=lambda ctx, bar: seen.append(ctx.broker is not None),
            on_new_bar_periodically=lambda *args: None)
        engine.run(load(bundled_data()).slice(0, 3), strategy, session=sessions.UTC_DAYS)
        print(all(seen))
    """)
    return proc.returncode == 0 and proc.stdout.strip() == "True"


needs_broker = pytest.mark.skipif("not _broker_is_seen()", reason="the engine gives no ctx.broker yet")


def test_the_readme_and_the_guides_have_their_examples():
    pages = {page for page, _ in SOURCES}
    assert {"README.md", "docs/guides/backtest.md", "docs/guides/strategy.md", "docs/guides/sweeps.md",
            "docs/host-contract.md"} <= pages, pages
    assert any("from runner.backtest import Backtest" in block for block in BLOCKS)
    assert any("strategy.on_new_bar_periodically" in block for block in BLOCKS)
    assert any(OWN_HOST in block for block in BLOCKS)


# The host contract's example runs against a host of its own (tests/host_records.py),
# its packages first on the path; none of the reference host's modules may be loaded.
OWN_HOST = "# A host of its own"
OWN_HOST_CHECK = """
import sys
used = {{name: getattr(sys.modules[name], "__file__", "") for name in ("trade.trade", "quotation.bar", "runner")}}
assert all(path.startswith({root!r}) for path in used.values()), used
assert not [m for m in sys.modules if m.startswith("runner.") and m != "runner.context"]
"""


def _block_id(i):
    page, block = SOURCES[i]
    return f"{page}-block{i}" + ("_own_host" if OWN_HOST in block else "")


@pytest.mark.parametrize("block", BLOCKS, ids=[_block_id(i) for i in range(len(SOURCES))])
def test_readme_example_runs(tmp_path, block):
    if "ctx.broker" in block and not _broker_is_seen():
        pytest.skip("the engine gives no ctx.broker yet")
    if "runner.data" in block:
        pytest.importorskip("pandas")
    if "plot(" in block:
        pytest.importorskip("matplotlib")
    if "to_html(" in block or "--html" in block:
        pytest.importorskip("bokeh")
    if "runner.sweep" in block:
        pytest.importorskip("distributed")
    path = []
    if OWN_HOST in block:
        host = tmp_path / "host"
        for rel, text in HOST_PACKAGES.items():
            (host / rel).parent.mkdir(parents=True, exist_ok=True)
            (host / rel).write_text(text)
        path = [host]
        block += OWN_HOST_CHECK.format(root=str(host))
    proc = run_python(f"import os\nos.chdir({str(tmp_path)!r})\n" + block, path=path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip(), "an example shows its result"
    if "to_json(" in block:
        assert (tmp_path / "backtest.json").stat().st_size > 0
        assert (tmp_path / "backtest.svg").read_bytes().startswith(b"<?xml")


def test_the_guide_has_its_two_strategies():
    assert sorted(GUIDE) == ["dip_and_rally.py", "ma_cross.py"]
    assert "Parameter(upper, lower, default)" in GUIDE["ma_cross.py"]


# What each guide strategy's run must show: the sides and entry types it trades.
SHOWS = {"ma_cross.py": ("BUY", "SELL", "Market"), "dip_and_rally.py": ("BUY", "SELL", "stop", "target")}
# How the command names each: the crossover is a class of its file.
NAMED = {"ma_cross.py": "{}:Crossover", "dip_and_rally.py": "{}"}


@needs_broker
@pytest.mark.parametrize("name", sorted(SHOWS))
def test_guide_strategies_trade_both_sides_as_a_file_too(tmp_path, name):
    if "plot(" in GUIDE[name]:
        pytest.importorskip("matplotlib")  # the board's interpreter has none
    proc = run_python(f"import os\nos.chdir({str(tmp_path)!r})\n" + GUIDE[name])
    assert proc.returncode == 0, proc.stderr
    for word in SHOWS[name]:
        assert re.search(rf"^{word}\b|\s{word}\s", proc.stdout, flags=re.M), (word, proc.stdout)
    path = tmp_path / name
    path.write_text(GUIDE[name])
    report = tmp_path / "r.json"
    cli = run_python(f"import sys\nfrom runner.backtest import main\n"
                     f"sys.exit(main(['--strategy', {NAMED[name].format(path)!r}, '--json', {str(report)!r}]))")
    assert cli.returncode == 0, cli.stderr
    orders = json.loads(report.read_text())["orders"]
    assert {o["direction"] for o in orders} == {"BUY", "SELL"}


# Shell examples: each `$ ` line (with its `\` continuations) of a ```console block runs in
# bash in a fresh folder, `python` being this interpreter, on two cores (a sweep that starts
# a local cluster starts two workers). An indented block is a synopsis (a server, a feed
# that is followed, a make target): shown, not run.
COMMANDS = [(page.relative_to(ROOT).as_posix(), command.replace("\\\n", " ")) for page in PAGES
            for block in re.findall(r"^```console\n(.*?)^```$", page.read_text(), flags=re.S | re.M)
            for command in re.findall(r"^\$ ((?:.*\\\n)*.*)$", block, flags=re.M)]


def test_the_readme_and_the_guides_show_their_commands():
    assert {page for page, _ in COMMANDS} >= {"README.md", "docs/guides/backtest.md", "docs/guides/sweeps.md"}
    assert any("--walk-forward" in command for _, command in COMMANDS)


def _two_cores():
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])


@pytest.mark.skipif("os.environ.get('BARCORE_SUBPROCESS_PREFIX')", reason="the commands run on this machine's python")
@pytest.mark.parametrize("command", [c for _, c in COMMANDS], ids=[f"{p}-command{i}" for i, (p, _) in enumerate(COMMANDS)])
def test_shell_example_runs(tmp_path, command):
    pytest.importorskip("distributed" if "runner.sweep" in command else "pandas")
    command = re.sub(r"(?<![\w/])\.venv/bin/python\b", "python", command)
    env = dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    proc = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=hang_guard(600), preexec_fn=_two_cores)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip(), "a command shows its result"
    for output in re.findall(r"--(?:json|chart|html|out) (\S+)", command):
        assert (tmp_path / output).exists(), output
