"""The documentation site: a strict build, every public name in its API reference, and
pages that open from disk."""

import os
import re
import shutil
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from conftest import hang_guard

pytest.importorskip("mkdocs", reason="the site needs mkdocs (requirements-dev.txt)")
pytest.importorskip("mkdocstrings_handlers.python", reason="the site needs mkdocstrings[python]")
pytest.importorskip("material", reason="the site needs mkdocs-material")

# One worker builds the site once for the whole file; the site is Python's work.
pytestmark = [pytest.mark.xdist_group("docs"), pytest.mark.suites("plain", reason="the site's build runs no compiled code")]

ROOT = Path(__file__).resolve().parents[1]
CHECK = ROOT / "scripts" / "check-reference.py"


def build(config, site):
    env = dict(os.environ, NO_MKDOCS_2_WARNING="1")
    return subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "-f", str(config), "-d", str(site)],
                          capture_output=True, text=True, env=env, timeout=hang_guard(240))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    site = tmp_path_factory.mktemp("site")
    proc = build(ROOT / "mkdocs.yml", site)
    assert proc.returncode == 0, proc.stderr
    assert "WARNING" not in proc.stderr, proc.stderr
    return site


def test_every_page_is_built_from_its_markdown(site):
    pages = sorted(p.relative_to(ROOT / "docs").with_suffix(".html").as_posix() for p in (ROOT / "docs").rglob("*.md"))
    built = sorted(p.relative_to(site).as_posix() for p in site.rglob("*.html") if p.name != "404.html")
    assert built == pages
    for name in ("first-backtest.ipynb", "sweep-walk-forward.ipynb"):
        assert (site / "tutorials" / name).is_file()


def test_the_pages_open_from_disk_with_nothing_from_the_network(site):
    remote = re.compile(r"""<(?:script|link|img|iframe)\b[^>]*\b(?:src|href)=["']?(?:https?:)?//""", re.I)
    for page in site.rglob("*.html"):
        text = page.read_text()
        assert not remote.search(text), page
        # Links between pages name files, so that they open without a server (the 404
        # page is a server's).
        for target in [] if page.name == "404.html" else re.findall(r'<a [^>]*href="([^"#:]+)[#"]', text):
            assert (page.parent / target).resolve().is_file(), (page, target)


def test_every_public_name_is_in_the_api_reference(site):
    proc = subprocess.run([sys.executable, str(CHECK), str(site / "objects.inv")], capture_output=True, text=True,
                          timeout=hang_guard(120))
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(r"check-reference: every public name of \d+ modules is in the API reference\n", proc.stdout)


@pytest.mark.parametrize("name", ["runner.backtest.Backtest.run", "indicator.indicators.rsi.RSI.to_next",
                                  "quotation.bar.Bar.bid_high", "strategies.steady_climb.Parameter",
                                  "runner.context.Context.parameters_instance", "runner.paper.Journal",
                                  "runner._engine.Broker.submit", "runner._engine.Broker.open_trades"])
def test_a_name_missing_from_the_reference_fails_the_check(site, tmp_path, name):
    *head, packed = (site / "objects.inv").read_bytes().split(b"\n", 4)
    body = zlib.decompress(packed).decode()
    kept = [line for line in body.splitlines() if line.split(" ", 1)[0] != name]
    assert len(kept) < len(body.splitlines())
    inventory = tmp_path / "objects.inv"
    inventory.write_bytes(b"\n".join(head) + b"\n" + zlib.compress("\n".join(kept).encode()))
    proc = subprocess.run([sys.executable, str(CHECK), str(inventory)], capture_output=True, text=True,
                          timeout=hang_guard(120))
    assert proc.returncode == 1
    assert proc.stderr == f"check-reference: {name} is not in the API reference\n"


@pytest.mark.parametrize("link, message", [
    ("[gone](guides/nowhere.md)", "link 'guides/nowhere.md', but the target is not found"),
    ("[gone](guides/backtest.md#no-such-section)", "does not contain an anchor '#no-such-section'"),
    ("[`Gone`][runner.backtest.Gone]", "Could not find cross-reference target 'runner.backtest.Gone'"),
])
def test_a_broken_link_or_reference_fails_the_strict_build(tmp_path, link, message):
    docs = tmp_path / "docs"
    shutil.copytree(ROOT / "docs", docs)
    (docs / "index.md").write_text((docs / "index.md").read_text() + f"\nSee {link}.\n")
    (tmp_path / "scripts").symlink_to(ROOT / "scripts")   # the reference's griffe extension
    config = tmp_path / "mkdocs.yml"
    config.write_text(f"INHERIT: {ROOT / 'mkdocs.yml'}\ndocs_dir: {docs}\n")
    proc = build(config, tmp_path / "site")
    assert proc.returncode == 1
    assert message in proc.stderr, proc.stderr


def _engine_names(table):
    """The names of one of the compiled engine's name tables (its order statuses, its exit reasons)."""
    source = (ROOT / "host" / "src" / "runner" / "_engine.cpp").read_text()
    return re.findall(r'"([^"]+)"', re.search(rf"{table}\[\w+\] = \{{(.*?)\}};", source).group(1))


def test_the_guides_name_every_status_exit_and_statistic():
    from runner.stats import KEYS

    backtest = (ROOT / "docs" / "guides" / "backtest.md").read_text()
    listed = " ".join(backtest.split())
    statuses = re.search(r"`status` \(([^)]*)\)", listed).group(1).split(", ")
    # A finished run has no working order and no open trade.
    assert sorted(statuses) == sorted(set(_engine_names("kStatusNames")) - {"working", "open"})
    reasons = re.search(r"`exit_reason` \((.*?)\), `expired_at`", listed).group(1)
    assert all(re.search(rf"\b{name}\b", reasons) for name in _engine_names("kReasonNames")), reasons
    table = (ROOT / "docs" / "guides" / "statistics.md").read_text()
    defined = {name for row in re.findall(r"^\| (`.*?) \|", table, flags=re.M) for name in re.findall(r"`(\w+)`", row)}
    assert set(KEYS) <= defined, set(KEYS) - defined
