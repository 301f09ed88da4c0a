"""barcore's wheel in a fresh environment: beside a host's own packages, and
with the reference host's records but none of its research dependencies.

The barcore wheel is the one in BARCORE_WHEELS when that names a folder
(make test-armhf hands its cross-built wheel in), else one built here from
the checkout with pip, as is the reference host's. The other host's wheel is
made here by hand: a package `indicator` whose `__init__.py` and
`indicators/__init__.py` have content. Nothing is fetched: pip runs with
--no-index, NumPy is this interpreter's own, seen through a path file.
"""

import base64
import hashlib
import importlib.metadata
import os
import re
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

from conftest import hang_guard, subprocess_prefix

# pip installs: the wheel of the target under the emulator (BARCORE_WHEELS), not again under the
# sanitizers, where nothing is compiled differently for pip to find.
pytestmark = pytest.mark.suites("plain", "armhf", reason="pip installs, the sanitizers add nothing")

ROOT = Path(__file__).resolve().parents[1]
HOST_FILES = {
    "indicator/__init__.py": "# The host's own indicator package.\nOWNER = 'host'\n",
    "indicator/indicators/__init__.py": "from .mine import Mine\n",
    "indicator/indicators/mine.py": "class Mine:\n    pass\n",
}


def host_wheel(folder):
    """A pure wheel of HOST_FILES, written as pip expects one."""
    dist = "hostpkg-1.0.dist-info"
    files = dict(HOST_FILES)
    files[f"{dist}/METADATA"] = "Metadata-Version: 2.1\nName: hostpkg\nVersion: 1.0\n"
    files[f"{dist}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(text.encode())}")
    files[f"{dist}/RECORD"] = "\n".join(record + [f"{dist}/RECORD,,"]) + "\n"
    path = folder / "hostpkg-1.0-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as z:
        for name, text in files.items():
            z.writestr(name, text)
    return path


def built_wheel(folder, name):
    """The wheel of distribution `name` ("barcore" or "barcore_host"), built from the checkout."""
    if subprocess_prefix():  # no compiler for the target here
        pytest.skip("under emulation the barcore wheel comes from BARCORE_WHEELS (make test-armhf)"
                    if name == "barcore" else "under emulation there is no reference host's wheel (not cross-built)")
    source = ROOT if name == "barcore" else ROOT / "host"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", str(source),
                    "-w", str(folder)], check=True, capture_output=True, timeout=hang_guard(900))
    return next(folder.glob(f"{name}-*.whl"))


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    """wheels(name): the wheel of a distribution, each built once for the module."""
    folder = tmp_path_factory.mktemp("wheels")
    built = {}

    def get(name):
        if name not in built:
            given = os.environ.get("BARCORE_WHEELS") if name == "barcore" else None
            if given:
                found = sorted(Path(given).glob("barcore-*.whl"))
                assert found, f"no barcore wheel in BARCORE_WHEELS={given}"
                built[name] = found[-1]
            else:
                built[name] = built_wheel(folder, name)
        return built[name]

    return get


class FreshEnv:
    """A venv without pip: the suite's own pip installs into it (--python). Under
    emulation pip cannot start the target's interpreter itself, so the environment
    sees the target's system packages and runs their pip."""

    def __init__(self, folder):
        self.emulated = bool(subprocess_prefix())
        venv.EnvBuilder(with_pip=False, system_site_packages=self.emulated).create(folder)
        self.python = str(folder / "bin" / "python")
        self.env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        self.site = Path(self.run(self.python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))").strip())

    def run(self, *cmd, timeout=300):
        done = subprocess.run(subprocess_prefix() + list(cmd), capture_output=True, text=True, env=self.env,
                              timeout=hang_guard(timeout))
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    def pip(self, *args):
        runner = [self.python, "-m", "pip"] if self.emulated else [sys.executable, "-m", "pip", "--python", self.python]
        return self.run(*runner, "--disable-pip-version-check", *args, timeout=600)

    def python_code(self, code):
        return self.run(self.python, "-c", code)

    def share_numpy(self, folder):
        """This interpreter's NumPy, installed as far as the environment can tell (its
        package, libraries and dist-info, linked into `folder`, which a path file adds)."""
        dist = importlib.metadata.distribution("numpy")
        base = Path(dist.locate_file(""))
        folder.mkdir()
        for name in ("numpy", "numpy.libs", Path(dist._path).name):
            if (base / name).exists():
                (folder / name).symlink_to(base / name)
        (self.site / "shared-numpy.pth").write_text(f"{folder}\n")


def test_barcore_installs_and_uninstalls_beside_a_hosts_indicator_package(tmp_path, wheels):
    barcore = wheels("barcore")
    host = host_wheel(tmp_path)
    env = FreshEnv(tmp_path / "env")
    site = env.site

    def host_files_unchanged():
        for name, text in HOST_FILES.items():
            assert (site / name).read_text() == text, name

    def imports(code):
        return env.python_code(code).split()

    env.pip("install", "--no-index", "--no-deps", str(host))
    host_files_unchanged()
    env.pip("install", "--no-index", "--no-deps", str(barcore))
    host_files_unchanged()
    # rsi needs nothing beyond the interpreter (the fresh environment has no NumPy).
    assert imports("import indicator, indicator.indicators.rsi as r; from indicator.indicators import Mine; "
                   "print(indicator.OWNER, r.RSI(2).period, Mine.__name__)") == ["host", "2", "Mine"]
    env.pip("uninstall", "-y", "barcore")
    host_files_unchanged()
    assert not list((site / "indicator" / "indicators").glob("rsi*"))
    assert imports("import indicator.indicators; print(indicator.OWNER)") == ["host"]


CONTRACT = ROOT / "docs" / "host-contract.md"
RECORDS_WITHOUT_C = "# Records without C"
NOTHING_OF_THE_RESEARCH_SIDE = """
import importlib.util, sys
missing = [name for name in ("pandas", "pyarrow", "matplotlib") if importlib.util.find_spec(name)]
assert not missing, missing
"""


def test_the_reference_hosts_records_install_and_serve_without_pandas(tmp_path, wheels):
    # barcore and barcore-host with what they require and nothing else: pip resolves
    # them offline against NumPy alone, pip check agrees, and the host contract's example
    # subclasses the compiled Trade and Bar and hands them to the strategy.
    block = next(b for b in re.findall(r"^```python\n(.*?)^```$", CONTRACT.read_text(), flags=re.S | re.M)
                 if b.startswith(RECORDS_WITHOUT_C))
    env = FreshEnv(tmp_path / "env")
    env.share_numpy(tmp_path / "numpy")
    env.pip("install", "--no-index", str(wheels("barcore")), str(wheels("barcore_host")))
    env.pip("check")
    out = env.python_code(NOTHING_OF_THE_RESEARCH_SIDE + block)
    assert out.split() == ["MyTrade", "1.5", "1.375", "1.75"]
