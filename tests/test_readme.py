"""The README's Python examples run as written."""

import re
from pathlib import Path

import pytest

from conftest import run_python

README = Path(__file__).resolve().parents[1] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 3
    assert any("from runner.backtest import Backtest" in block for block in BLOCKS)
    assert any("strategy.on_new_bar_periodically" in block for block in BLOCKS)


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(tmp_path, block):
    if "runner.data" in block:
        pytest.importorskip("pandas")
    if "plot(" in block:
        pytest.importorskip("matplotlib")
    if "runner.sweep" in block:
        pytest.importorskip("distributed")
    proc = run_python(f"import os\nos.chdir({str(tmp_path)!r})\n" + block)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip(), "an example shows its result"
    if "to_json(" in block:
        assert (tmp_path / "backtest.json").stat().st_size > 0
        assert (tmp_path / "backtest.svg").read_bytes().startswith(b"<?xml")
