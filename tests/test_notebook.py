"""The notebooks of the docs, run cell by cell on a Jupyter kernel (nbclient): the backtest
guide's notebook example and the two tutorials."""

import base64
import re
from pathlib import Path

import pytest

nbformat = pytest.importorskip("nbformat", reason="the notebook test needs nbformat, nbclient and ipykernel")
nbclient = pytest.importorskip("nbclient", reason="the notebook test needs nbformat, nbclient and ipykernel")
pytest.importorskip("ipykernel", reason="the notebook test needs nbformat, nbclient and ipykernel")
pytest.importorskip("matplotlib", reason="the notebook example draws the chart")

from conftest import hang_guard  # noqa: E402

pytestmark = pytest.mark.suites("plain", reason="a Jupyter kernel running the guides' notebooks")

HERE = Path(__file__).resolve().parent
NOTEBOOK = HERE / "readme_notebook.ipynb"


def execute(notebook, folder, cell_seconds):
    """Runs `notebook` in `folder` on a kernel of its own. The kernel talks over Unix
    sockets in `folder`, not TCP: the ports a kernel manager picks are free when it looks
    and may be taken by another process before the kernel binds them ("Address already in
    use"), and no port is needed."""
    from jupyter_client.manager import KernelManager

    manager = KernelManager(kernel_name="python3", transport="ipc", ip=str(folder / "kernel"))
    nbclient.NotebookClient(notebook, km=manager, timeout=hang_guard(cell_seconds),
                            startup_timeout=hang_guard(60), resources={"metadata": {"path": str(folder)}}).execute()


def guide_cells():
    """The ```py blocks of the backtest guide's notebook section, one per cell."""
    text = (HERE.parent / "docs" / "guides" / "backtest.md").read_text()
    section = text[text.index("## In a notebook"):]
    section = section[:section.index("\n#", 1)]
    return [block.rstrip("\n") for block in re.findall(r"^```py\n(.*?)^```$", section, flags=re.S | re.M)]


@pytest.mark.timeout(hang_guard(240))
def test_the_readme_notebook_runs_with_its_table_figure_and_rounded_statistics(tmp_path):
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    assert [cell.source for cell in notebook.cells] == guide_cells()
    execute(notebook, tmp_path, 180)
    (table,), (figure,), (stats,) = (cell.outputs for cell in notebook.cells)

    html = table.data["text/html"]
    assert html.startswith("<table class='barcore-result'>")
    assert "<th style='text-align:left'>net_money</th><td style='text-align:right'>10,29" in html
    assert "session" in html and "k=0.131" in html
    assert table.data["text/plain"].startswith("<Result strategies.steady_climb on EURUSD")

    png = base64.b64decode(figure.data["image/png"])
    assert png.startswith(b"\x89PNG") and len(png) > 50_000
    assert "Figure size 1300x1200 with 5 Axes" in figure.data["text/plain"]

    text = stats.data["text/plain"]
    assert re.search(r"^net_money\s+10294\.62$", text, flags=re.M), text
    assert re.search(r"^orders\s+208\.00$", text, flags=re.M) and "dtype: float64" in text


TUTORIALS = HERE.parent / "docs" / "tutorials"
# What each tutorial must show once run: patterns in its text outputs, and its PNG figures.
SHOWS = {
    "first-backtest.ipynb": ([r"^<Result strategies\.steady_climb on EURUSD", r"^net_money\s+10294\.623$",
                              r"\bBUY\s+Stop\s+closed\b", r"^2018-01-31 00:00:00\+00:00\s+21063\.64\s",
                              r"'orders', 'rows', 'run', 'summary'\] 208 orders", r"backtest\.html: 1\.\d MB"], 1),
    "sweep-walk-forward.ipynb": ([r"^50 runs$", r"^0\s+0\.05\s+0\.008\s+10731\.7", r"^t\s*$",
                                  r"^5\s+5 2018-01-14", r"^out of sample [\d,.-]+, hindsight [\d,.-]+ over the same span$"],
                                 2),
}


def _text_and_images(notebook):
    texts, images = [], []
    for cell in notebook.cells:
        for out in cell.get("outputs", []):
            texts.append(out.get("text", "") + out.get("data", {}).get("text/plain", ""))
            if "image/png" in out.get("data", {}):
                images.append(base64.b64decode(out.data["image/png"]))
    return "\n".join(texts), images


@pytest.mark.timeout(hang_guard(300))
@pytest.mark.parametrize("name", sorted(SHOWS))
def test_a_tutorial_runs_and_shows_its_results(tmp_path, name):
    notebook = nbformat.read(TUTORIALS / name, as_version=4)
    code = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert code and all(not cell.outputs and cell.execution_count is None for cell in code), \
        "a tutorial is stored without its outputs"
    execute(notebook, tmp_path, 240)
    text, images = _text_and_images(notebook)
    patterns, figures = SHOWS[name]
    for pattern in patterns:
        assert re.search(pattern, text, flags=re.M), (pattern, text)
    assert len(images) == figures and all(png.startswith(b"\x89PNG") and len(png) > 20_000 for png in images)
