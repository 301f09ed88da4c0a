"""The README's notebook example, run cell by cell on a Jupyter kernel (nbclient)."""

import base64
import re
from pathlib import Path

import pytest

nbformat = pytest.importorskip("nbformat", reason="the notebook test needs nbformat, nbclient and ipykernel")
nbclient = pytest.importorskip("nbclient", reason="the notebook test needs nbformat, nbclient and ipykernel")
pytest.importorskip("ipykernel", reason="the notebook test needs nbformat, nbclient and ipykernel")
pytest.importorskip("matplotlib", reason="the notebook example draws the chart")

HERE = Path(__file__).resolve().parent
NOTEBOOK = HERE / "readme_notebook.ipynb"


def readme_cells():
    """The ```py blocks of the README's notebook section, one per cell."""
    text = (HERE.parent / "README.md").read_text()
    section = text[text.index("### In a notebook"):]
    section = section[:section.index("\n#", 1)]
    return [block.rstrip("\n") for block in re.findall(r"^```py\n(.*?)^```$", section, flags=re.S | re.M)]


@pytest.mark.timeout(240)
def test_the_readme_notebook_runs_with_its_table_figure_and_rounded_statistics(tmp_path):
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    assert [cell.source for cell in notebook.cells] == readme_cells()
    nbclient.NotebookClient(notebook, timeout=180, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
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
