"""The JSON report's encoders: orjson (with the curve as NumPy arrays) and the standard
library's json (without orjson) write the same bytes as json.dumps of the report's
plain lists, on real runs and on reports with every value orjson writes otherwise."""

import json
import math
import textwrap

import numpy as np
import pandas as pd
import pytest

from conftest import hang_guard
from runner import report
from runner.backtest import Backtest, main
from runner.data import bundled_data

pytestmark = pytest.mark.timeout(hang_guard(300))

_MARK = "\x00curve\x00"


def reference(doc):
    """The JSON as json.dumps writes it: the head indented by 2, each curve array on one line."""
    curve = doc.get("equity")
    head = doc if curve is None else dict(doc, equity=_MARK)
    text = json.dumps(head, indent=2, ensure_ascii=False, allow_nan=False)
    if curve is not None:
        arrays = ",\n".join(f'    "{key}": {json.dumps(values, allow_nan=False, separators=(",", ":"))}'
                            for key, values in curve.items())
        text = text.replace(json.dumps(_MARK), "{\n" + arrays + "\n  }")
    return text + "\n"


@pytest.fixture(params=["orjson", "stdlib"])
def encoder(request, monkeypatch):
    """Each test twice: with orjson, and as a host without it (the backtest extra alone)."""
    if request.param == "orjson":
        pytest.importorskip("orjson")
        assert report.orjson is not None
    else:
        monkeypatch.setattr(report, "orjson", None)
    return request.param


FLAT = """\
    ,Open,High,Low,Close
    2024-01-02 00:00:00,1.0,1.0,1.0,1.0
    2024-01-02 01:00:00,1.0,1.0,1.0,1.0
"""  # one period, no order: statistics undefined (null)


def _odd_seconds(tmp_path):
    """Minute bars starting at half seconds (the curve's times as floats), tiny prices
    (values below 1e-4 everywhere: orjson writes 0.00001 where repr writes 1e-05)."""
    times = pd.date_range("2024-01-01 00:00:00.5", periods=3000, freq="min")
    rng = np.random.default_rng(3)
    close = 0.00005 * np.exp(np.cumsum(rng.normal(0, 0.002, len(times))))
    open_ = np.r_[close[0], close[:-1]]
    frame = pd.DataFrame({"open": open_, "high": np.maximum(open_, close) * 1.001,
                          "low": np.minimum(open_, close) * 0.999, "close": close}, index=times)
    return Backtest(frame, session="utc", cash=0.00005, commission=0.00003).run(quantity=1, t=7e-6, s=5e-6)


def _runs(tmp_path):
    flat = tmp_path / "flat.csv"
    flat.write_text(textwrap.dedent(FLAT))
    return {
        "bundled year": Backtest(bundled_data(), commission=0.00003).run(quantity=100_000),
        "halted": Backtest(bundled_data(), cash=1000).run(quantity=2_000_000),
        "flat": Backtest(flat, session="utc").run(),
        "half seconds, tiny prices": _odd_seconds(tmp_path),
    }


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    return _runs(tmp_path_factory.mktemp("runs"))


@pytest.mark.parametrize("name", ["bundled year", "halted", "flat", "half seconds, tiny prices"])
@pytest.mark.parametrize("rows", [0, 10])
def test_the_json_of_a_run_is_json_dumps_byte_for_byte(runs, name, rows, encoder):
    result = runs[name]
    lists = report.build(result.engine, rows=rows)
    arrays = report.build(result.engine, rows=rows, arrays=True)
    assert isinstance(arrays["equity"]["value"], np.ndarray) and isinstance(lists["equity"]["value"], list)
    want = reference(lists)
    assert report.to_json_bytes(arrays) == report.to_json_bytes(lists) == want.encode()
    assert report.to_json(arrays) == report.to_json(lists) == want
    assert result.to_json(rows=rows) == want
    assert json.loads(want)["equity"] == lists["equity"]


def test_the_runs_reach_the_values_orjson_writes_otherwise(runs):
    """The fixtures are not vacuous: floats below 1e-4 in the head and in the curve,
    fractional curve times, nulls."""
    text = reference(report.build(runs["half seconds, tiny prices"].engine))
    doc = json.loads(text)
    assert "e-05" in text.split('"equity"')[0] and any("e-0" in repr(v) for v in doc["equity"]["value"])
    assert any(t != int(t) for t in doc["equity"]["time"])
    assert json.loads(reference(report.build(runs["flat"].engine)))["summary"]["sharpe"] is None
    assert json.loads(reference(report.build(runs["halted"].engine)))["summary"]["halted_at"] is not None


def test_the_command_writes_the_same_bytes(tmp_path, encoder, capsys):
    out = tmp_path / "r.json"
    assert main(["-p", "quantity=100000", "--commission", "0.00003", "--json", str(out)]) == 0
    capsys.readouterr()
    result = Backtest(bundled_data(), commission=0.00003).run(quantity=100_000)
    assert out.read_bytes() == reference(report.build(result.engine)).encode()


CURVES = {
    "whole seconds": {"time": np.array([0, 60, 120]), "value": np.array([1.5, -0.0, 1e16])},
    "fractional seconds": {"time": np.array([0.5, 60.25, 1e-5]), "value": np.array([1.0, 2.0, 3.0])},
    "small values": {"time": np.array([0, 1, 2]), "value": np.array([1e-5, 3.2e-7, 0.0])},
    "non-finite": {"time": np.array([0, 1, 2]), "value": np.array([math.nan, math.inf, -math.inf])},
    "float32, strided": {"time": np.arange(6)[::2], "value": np.array([0.1, 0.2, 0.3], dtype=np.float32)},
    "lists": {"time": [0, 1], "value": [2.5, None]},
}


def _as_lists(curve):
    def listed(values):
        if isinstance(values, np.ndarray):
            return [None if isinstance(v, float) and not math.isfinite(v) else v for v in values.tolist()]
        return values

    return {key: listed(values) for key, values in curve.items()}


@pytest.mark.parametrize("curve", list(CURVES.values()), ids=list(CURVES))
def test_curve_arrays_are_written_as_their_lists(curve, encoder):
    doc = {"run": {"bars": 3}, "rows": 0, "equity": curve}
    want = reference({"run": {"bars": 3}, "rows": 0, "equity": _as_lists(curve)})
    assert report.to_json(doc) == want
    assert report.to_json_bytes(doc) == want.encode()


HEADS = {
    "small floats": {"a": [1e-05, -9.5e-05, 0.0001, 3e-7, 1e-10, 5e-324]},
    "large and negative": {"a": [1e16, 1.5e300, -2.0, -0.0, 123456789.125]},
    "ints": {"a": [0, -1, 2**63 - 1, -(2**63), True, False, None]},
    "int beyond 64 bits": {"a": 2**70},
    "float subclass": {"a": np.float64(1e-05), "b": np.float64(2.5)},
    "tuples and nesting": {"a": (1, (2.5, [3e-6])), "b": {}, "c": []},
    "strings": {"a": "".join(map(chr, range(128))) + "\u2028é😀", "é": "</script>"},
}


@pytest.mark.parametrize("head", list(HEADS.values()), ids=list(HEADS))
@pytest.mark.parametrize("with_curve", [True, False])
def test_every_head_value_is_written_as_json_dumps_does(head, with_curve, encoder):
    doc = dict(head, equity={"time": np.array([0]), "value": np.array([1.0])}) if with_curve else head
    want = reference(dict(head, equity={"time": [0], "value": [1.0]}) if with_curve else head)
    assert report.to_json(doc) == want and report.to_json_bytes(doc) == want.encode()


@pytest.mark.parametrize(("head", "error"), [
    ({"a": math.nan}, ValueError),
    ({"a": [1.0, -math.inf]}, ValueError),
    ({"a": object()}, TypeError),
    ({"a": "\ud800"}, UnicodeEncodeError),  # a lone surrogate: the str is written, not its UTF-8
])
def test_what_json_dumps_refuses_is_refused_alike(head, error, encoder):
    with pytest.raises(error):
        report.to_json_bytes(head)
    if error is UnicodeEncodeError:
        assert report.to_json(head) == reference(head)
    else:
        with pytest.raises(error):
            report.to_json(head)
