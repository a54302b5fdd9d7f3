"""The package as users see it: text from damaged files, paths, signatures,
docstrings, the generated stub, the demo's exit status and the version."""

import importlib.metadata
import inspect
import io
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import wrf
from wrf import _wrf, demo

netCDF4 = pytest.importorskip("netCDF4")

ROOT = Path(__file__).resolve().parents[2]


def write_small(path, *, extra=()):
    """A classic file without a record dimension, so its variables lie in
    definition order and the last one ends the file. ``extra`` names more
    variables: numeric unless the name contains "CHR"."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        for name, size in (("Time", 1), ("bottom_top", 2), ("south_north", 3), ("west_east", 4), ("DateStrLen", 19)):
            ds.createDimension(name, size)
        ds.BADATT = "text"
        ds.createVariable("T", "f4", ("Time", "bottom_top", "south_north", "west_east"))[:] = 1.0
        times = ds.createVariable("Times", "S1", ("Time", "DateStrLen"))
        times[0] = netCDF4.stringtochar(np.array([b"2024-05-20_12:00:0Z"], dtype="S19"))[0]
        for name in extra:
            if "CHR" in name:
                ds.createVariable(name, "S1", ("Time", "DateStrLen"))[:] = b"x"
            else:
                ds.createVariable(name, "f4", ("Time", "south_north", "west_east"))[:] = np.arange(12.0).reshape(1, 3, 4)
    return path


def patch(path, renames, *, cut=0):
    """Overwrites names in the header with same-length bytes that are not UTF-8."""
    data = path.read_bytes()
    for old, new in renames.items():
        assert data.count(old) == 1 and len(old) == len(new)
        data = data.replace(old, new)
    path.write_bytes(data[: len(data) - cut])
    return str(path)


def test_damaged_name_in_an_open_error(tmp_path):
    path = patch(write_small(tmp_path / "cut.nc", extra=["BADVAR"]), {b"BADVAR": b"BAD\xff\xfeR"}, cut=4)
    with pytest.raises(OSError, match=r"^NetCDF error: variable `BAD\\xff\\xfeR` lies past the end of the file$"):
        wrf.WrfFile(path)


def test_damaged_names_after_opening(tmp_path):
    path = patch(
        write_small(tmp_path / "names.nc", extra=["BADNUM", "BADCHR"]),
        {b"BADNUM": b"BADN\xffM", b"BADCHR": b"BADC\xffR", b"BADATT": b"BADA\xffT", b"12:00:0Z": b"12:00:0\xff"},
    )
    f = wrf.WrfFile(path)
    # The bytes are reachable as os.fsdecode spells them.
    assert f._has_var("BADN\udcffM")
    np.testing.assert_array_equal(f.getvar("BADN\udcffM"), np.arange(12.0).reshape(3, 4))
    with pytest.raises(RuntimeError, match=r"^NetCDF error: variable `BADC\\xffR` holds characters, not numbers$"):
        f.getvar("BADC\udcffR")
    with pytest.raises(RuntimeError, match=r"^unknown variable: NOPE\\xff \(not in computed registry"):
        wrf.getvar_all_times(f, "NOPE\udcff")
    with pytest.raises(KeyError) as err:
        f._global_attr_f64("BADA\udcffT")
    assert err.value.args[0] == r"global attribute BADA\xffT: unexpected attribute type: 'BADA\xffT' is not numeric"
    assert f.times() == ["2024-05-20_12:00:0\ufffd"]
    assert f.getvar("T").shape == (2, 3, 4)  # still usable


def test_undecodable_path(tmp_path):
    ok = write_small(tmp_path / "ok.nc")
    raw = os.fsencode(tmp_path) + b"/caf\xe9.nc"
    try:
        os.rename(ok, raw)
    except OSError:
        pytest.skip("the file system refuses names that are not UTF-8")
    name = os.fsdecode(raw)
    f = wrf.WrfFile(name)
    assert f.path == name
    assert repr(f) == f"WrfFile('{tmp_path}/caf\\xe9.nc', nx=4, ny=3, nz=2, nt=1)"
    with pytest.raises(OSError, match=r"No such file or directory: .*/gone\\xe9\.nc$"):
        wrf.WrfFile(os.fsdecode(os.fsencode(tmp_path) + b"/gone\xe9.nc"))


@pytest.mark.parametrize("suffix", ["\0", "\0.bak", "\0/../other.nc"])
def test_path_with_nul_is_refused(tmp_path, suffix):
    path = write_small(tmp_path / "a.nc")
    for given in (str(path) + suffix, Path(str(path) + suffix)):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            wrf.WrfFile(given)


def test_public_wrffile_is_the_native_class(tmp_path):
    path = str(write_small(tmp_path / "a.nc", extra=["X"]))
    f, native = wrf.WrfFile(path), _wrf.WrfFile(path)
    assert isinstance(f, _wrf.WrfFile)
    assert list(inspect.signature(wrf.WrfFile).parameters) == ["path"]
    assert repr(f) == repr(native)
    expected = native.getvar("X")
    for values in (_wrf.getvar(f, "X"), wrf.getvar(native, "X"), f.getvar("X"), f.getvar_all_times("X")[0]):
        np.testing.assert_array_equal(values, expected)


# The public names against the native ones they call: same parameters, and
# each keyword reaches the native parameter of the same name.
ENTRY_POINTS = [
    (wrf.getvar, _wrf.getvar),
    (wrf.getvar_all_times, _wrf.getvar_all_times),
    (wrf.WrfFile.getvar, _wrf.WrfFile.getvar),
    (wrf.WrfFile.getvar_all_times, _wrf.WrfFile.getvar_all_times),
]


def native_parameters(func):
    """[(name, default)] from the native signature line, e.g. "getvar(wrffile, name, timeidx=None, ...)"."""
    inner = func.__doc__.splitlines()[0].split("(", 1)[1].rsplit(")", 1)[0]
    params = []
    for part in inner.split(", "):
        name, _, default = part.partition("=")
        params.append((name, None if default == "None" else inspect.Parameter.empty))
    return params


def public_parameters(public, native):
    """The native parameters; the module's getvar takes files as ``wrfin`` and adds
    keyword-only ``meta`` and ``chunks``."""
    params = native_parameters(native)
    if public is wrf.getvar:
        params = [("wrfin", inspect.Parameter.empty)] + params[1:] + [("meta", False), ("chunks", None)]
    return params


@pytest.mark.parametrize("public, native", ENTRY_POINTS, ids=lambda f: f.__qualname__)
def test_public_signature_and_docstring(public, native):
    sig = inspect.signature(public)
    assert [(p.name, p.default) for p in sig.parameters.values()] == public_parameters(public, native)
    for p in sig.parameters.values():
        assert p.kind is (p.KEYWORD_ONLY if p.name in ("meta", "chunks") else p.POSITIONAL_OR_KEYWORD), p.name
    doc = inspect.getdoc(public)
    for section in ("Parameters", "Returns", "Raises", "Examples"):
        assert f"\n{section}\n{'-' * len(section)}\n" in doc
    for name in sig.parameters:
        if name != "self":
            assert re.search(rf"^{name} : ", doc, re.M), name
    shape = "(nt, ny, nx)" if public.__name__.endswith("all_times") else "(ny, nx)"
    assert "float64" in doc and shape in doc


# A wrong value for each kind of keyword, and the error that names it.
WRONG = {
    "str | None": (5, TypeError, "argument '{}' must be a str"),
    "float | None": ("3000", TypeError, "argument '{}' must be a number"),
    "bool | None": (1, TypeError, "argument '{}' must be a bool"),
    "int | None": ("0", TypeError, "argument '{}' must be a non-negative int"),
    "int | AllTimes | None": ("0", TypeError, "'{}' must be an int, None or wrf.ALL_TIMES"),
    "StormMotion | None": ([10, 5], ValueError, "^{} must be a scalar"),
}


@pytest.mark.parametrize("public, native", ENTRY_POINTS, ids=lambda f: f.__qualname__)
def test_each_keyword_reaches_its_native_parameter(tmp_path, public, native):
    f = wrf.WrfFile(str(write_small(tmp_path / "a.nc")))
    params = [p for p in list(inspect.signature(public).parameters.values())[2:] if p.kind is p.POSITIONAL_OR_KEYWORD]
    assert params
    for param in params:
        value, error, message = WRONG[param.annotation]
        with pytest.raises(error, match=message.format(param.name)):
            public(f, "T", **{param.name: value})


def test_stub_is_generated_from_the_module(tmp_path):
    pytest.importorskip("nanobind.stubgen")
    out = tmp_path / "_wrf.pyi"
    cmd = [sys.executable, "-m", "nanobind.stubgen", "-q", "-P", "-m", "wrf._wrf", "-o", str(out)]
    subprocess.run(cmd, check=True, capture_output=True)
    committed = (ROOT / "python" / "wrf" / "_wrf.pyi").read_text()
    assert out.read_text() == committed, "python/wrf/_wrf.pyi is stale: run `make stubs`"


def test_demo_fails_when_a_row_fails(tmp_path, small_wrf):
    out = io.StringIO()
    assert demo.run(str(small_wrf), out) == 0
    broken = str(write_small(tmp_path / "broken.nc", extra=["T2"]))
    out = io.StringIO()
    assert demo.run(broken, out) == 1
    shown = out.getvalue()
    # Every row is still shown, the failing ones with their reason.
    for name, _ in demo.DIAGNOSTICS:
        assert re.search(rf"^{name} ", shown, re.M), name
    assert "variable not found in WRF file" in shown
    done = subprocess.run([sys.executable, "-m", "wrf.demo", broken], capture_output=True, text=True)
    assert done.returncode == 1 and "failed" in done.stdout


def test_version_is_the_one_in_pyproject():
    declared = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert wrf.__version__ == declared == importlib.metadata.version("wrf")
