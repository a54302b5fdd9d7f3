"""The repaired wheel from `make wheel`: self-contained, installs into a fresh
environment, and its command runs on a shared file from elsewhere."""

import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted((ROOT / "dist").glob("wrf-*-manylinux*.whl"))
    if not wheels:
        pytest.skip("no repaired wheel in dist/ (make wheel)")
    return wheels[-1]


def test_wheel_carries_its_libraries_and_stubs(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    for lib in ("libtbb", "libdeflate"):
        assert any(n.startswith(f"wrf.libs/{lib}") for n in names), lib
    stub = zipfile.ZipFile(wheel).read("wrf/_wrf.pyi").decode()
    assert stub == (ROOT / "python/wrf/_wrf.pyi").read_text()
    assert "wrf/py.typed" in names and "wrf/cli.py" in names


def test_wheel_installs_and_runs_elsewhere(wheel, shared_data, tmp_path):
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", str(env)], check=True)
    pip = [str(env / "bin/python"), "-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheel)]
    subprocess.run(pip, check=True)
    work = tmp_path / "elsewhere"
    work.mkdir()
    sample = shared_data / "wrf/wrfpython_ci_test_file.nc"
    run = subprocess.run([str(env / "bin/wrf"), "info", str(sample)], capture_output=True, text=True, cwd=work)
    assert run.returncode == 0, run.stderr
    assert "nx=48 ny=48 nz=14" in run.stdout and "mercator" in run.stdout
    # The module finds the vendored copies, not the system's.
    so = next((env / "lib").glob("python*/site-packages/wrf/_wrf*.so"))
    ldd = subprocess.run(["ldd", str(so)], capture_output=True, text=True).stdout
    assert "wrf.libs/libtbb" in ldd and "wrf.libs/libdeflate" in ldd
