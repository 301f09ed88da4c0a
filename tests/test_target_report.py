"""The bundled-year backtest on this build against the x86_64 build's report, exactly.

make test-armhf runs the command line on x86_64 first (BARCORE_REFERENCE_REPORT names
its JSON, BARCORE_REFERENCE_ARGS its arguments), then this test under the emulator:
the same arguments must give the same summary, every order and every daily row, to
the last bit of every number.
"""

import json
import os
import shlex
from pathlib import Path

import pytest

pytest.importorskip("pandas")

from runner.backtest import main  # noqa: E402


def report(path):
    got = json.loads(Path(path).read_text())
    got["run"]["data"] = os.path.basename(got["run"]["data"])  # installed in different places
    return got


@pytest.mark.skipif("BARCORE_REFERENCE_REPORT" not in os.environ,
                    reason="needs the x86_64 run's report (make test-armhf gives it)")
def test_bundled_year_report_equals_the_x86_64_run(tmp_path, capsys):
    reference = report(os.environ["BARCORE_REFERENCE_REPORT"])
    out = tmp_path / "report.json"
    assert main([*shlex.split(os.environ["BARCORE_REFERENCE_ARGS"]), "--json", str(out)]) == 0
    mine = report(out)
    assert mine["run"] == reference["run"]
    assert mine["summary"] == reference["summary"]
    assert mine["orders"] == reference["orders"]
    assert mine["days"] == reference["days"]
    assert len(mine["days"]) == mine["run"]["days"] > 200 and len(mine["orders"]) > 200
    assert mine == reference
