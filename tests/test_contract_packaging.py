"""barcore's wheel beside a host's own packages, in a fresh environment.

The barcore wheel is the one in BARCORE_WHEELS when that names a folder
(make test-armhf hands its cross-built wheel in), else one built here from
the checkout with pip. The host's wheel is made here by hand: a package
`indicator` whose `__init__.py` and `indicators/__init__.py` have content.
Nothing is fetched: pip runs with --no-index and --no-deps.
"""

import base64
import hashlib
import os
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

from conftest import subprocess_prefix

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


def barcore_wheel(folder):
    given = os.environ.get("BARCORE_WHEELS")
    if given:
        wheels = sorted(Path(given).glob("barcore-*.whl"))
        assert wheels, f"no barcore wheel in BARCORE_WHEELS={given}"
        return wheels[-1]
    if subprocess_prefix():
        pytest.skip("under emulation the barcore wheel comes from BARCORE_WHEELS (make test-armhf)")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", str(ROOT),
                    "-w", str(folder)], check=True, capture_output=True, timeout=900)
    return next(folder.glob("barcore-*.whl"))


def test_barcore_installs_and_uninstalls_beside_a_hosts_indicator_package(tmp_path):
    barcore = barcore_wheel(tmp_path / "wheels")
    host = host_wheel(tmp_path)
    env_dir = tmp_path / "env"
    emulated = bool(subprocess_prefix())
    # No pip inside: the suite's own pip installs into it (--python). Under
    # emulation pip cannot start the target's interpreter itself, so the
    # environment sees the target's system packages and runs their pip.
    venv.EnvBuilder(with_pip=False, system_site_packages=emulated).create(env_dir)
    target = str(env_dir / "bin" / "python")
    child_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}

    def run(*cmd, timeout=300):
        done = subprocess.run(subprocess_prefix() + list(cmd), capture_output=True, text=True, env=child_env,
                              timeout=timeout)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    def pip(*args):
        runner = [target, "-m", "pip"] if emulated else [sys.executable, "-m", "pip", "--python", target]
        return run(*runner, "--disable-pip-version-check", *args, timeout=600)

    site = Path(run(target, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))").strip())

    def host_files_unchanged():
        for name, text in HOST_FILES.items():
            assert (site / name).read_text() == text, name

    def imports(code):
        return run(target, "-c", code).split()

    pip("install", "--no-index", "--no-deps", str(host))
    host_files_unchanged()
    pip("install", "--no-index", "--no-deps", str(barcore))
    host_files_unchanged()
    # rsi needs nothing beyond the interpreter (the fresh environment has no NumPy).
    assert imports("import indicator, indicator.indicators.rsi as r; from indicator.indicators import Mine; "
                   "print(indicator.OWNER, r.RSI(2).period, Mine.__name__)") == ["host", "2", "Mine"]
    pip("uninstall", "-y", "barcore")
    host_files_unchanged()
    assert not list((site / "indicator" / "indicators").glob("rsi*"))
    assert imports("import indicator.indicators; print(indicator.OWNER)") == ["host"]
