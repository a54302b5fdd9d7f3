"""The wrf command: info, vars, get and sounding, their outputs and errors."""

import subprocess
import sys

import numpy as np
import pytest

import wrf
from wrf.cli import main

netCDF4 = pytest.importorskip("netCDF4")


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_info_and_vars(capsys, small_wrf):
    code, out, _ = run(capsys, "info", small_wrf)
    assert code == 0
    assert "nx=12 ny=10 nz=8" in out and "lambert_conformal" in out and "2024-05-20_14:00:00" in out
    assert " T2 " in out and "COSALPHA" in out
    code, out, _ = run(capsys, "vars")
    assert code == 0 and any(line.split()[:2] == ["slp", "hPa"] for line in out.splitlines())
    assert "wspd_wdir" in out


def test_get_writes_npy_and_cf_netcdf(capsys, tmp_path, small_wrf):
    npy = tmp_path / "t.npy"
    assert run(capsys, "get", small_wrf, "tk", "--time", "-1", "--units", "degC", "-o", npy)[0] == 0
    np.testing.assert_array_equal(np.load(npy), wrf.getvar(str(small_wrf), "temp", 2, units="degC"))
    nc = tmp_path / "slp.nc"
    assert run(capsys, "get", small_wrf, small_wrf, "slp", "--time", "all", "-o", nc)[0] == 0
    with netCDF4.Dataset(nc) as ds:
        slp = ds["slp"]
        assert slp.dimensions == ("Time", "south_north", "west_east") and slp.units == "hPa"
        np.testing.assert_array_equal(slp[:], np.concatenate([wrf.getvar_all_times(wrf.WrfFile(str(small_wrf)), "slp")] * 2))
        assert ds[slp.grid_mapping].grid_mapping_name == "lambert_conformal_conic"
        assert ds["XLAT"].units == "degrees_north" and "XLAT" in slp.coordinates
        times = netCDF4.num2date(ds["Time"][:], ds["Time"].units)
        assert str(times[1]) == "2024-05-20 13:00:00"


def test_get_passes_options(capsys, tmp_path, small_wrf):
    out = tmp_path / "cape.npy"
    argv = ("get", small_wrf, "cape", "--parcel-type", "mu", "--top-m", "3000", "-o", out)
    assert run(capsys, *argv)[0] == 0
    np.testing.assert_array_equal(np.load(out), wrf.getvar(str(small_wrf), "cape", parcel_type="mu", top_m=3000.0))


@pytest.mark.parametrize(
    "argv, message",
    [(("get", "{f}", "nope", "-o", "x.npy"), "unknown variable: nope"),
     (("get", "{f}", "slp", "-o", "x.txt"), "must end in .nc or .npy"),
     (("get", "{f}", "slp", "--time", "7", "-o", "x.npy"), "timeidx 7 is out of range for 3 times"),
     (("get", "{f}", "slp", "--storm-motion-type", "sideways", "-o", "x.npy"), "storm_motion_type must be one of"),
     (("info", "missing.nc"), "missing.nc")],
)  # fmt: skip
def test_errors_are_one_line_with_status_1(capsys, tmp_path, small_wrf, argv, message, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code, out, err = run(capsys, *(a.format(f=small_wrf) for a in argv))
    assert code == 1 and out == ""
    assert err.count("\n") == 1 and err.startswith(f"wrf {argv[0]}: error: ") and message in err
    assert not (tmp_path / "x.npy").exists()


def test_sounding(capsys, tmp_path, small_wrf):
    png = tmp_path / "s.png"
    code, _, err = run(capsys, "sounding", small_wrf, "--ij", 3, 4, "-o", png)
    if not hasattr(wrf._wrf, "render_sounding_ij"):
        assert code == 1 and "not available" in err
        return
    assert code == 0 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_module_entry_point_and_usage_errors(tmp_path):
    def cmd(*argv):
        return subprocess.run([sys.executable, "-m", "wrf", *argv], capture_output=True, text=True, cwd=tmp_path)

    for argv in ((), ("get",), ("sounding", "f.nc", "-o", "x.png"), ("get", "f.nc", "slp", "--time", "soon", "-o", "x.npy")):
        r = cmd(*argv)
        assert r.returncode == 2 and "usage: wrf" in r.stderr
    for sub in ("info", "vars", "get", "sounding"):
        r = cmd(sub, "--help")
        assert r.returncode == 0 and r.stdout.startswith(f"usage: wrf {sub}")
