"""Strict RIP CAPE rows: wrf-python's cape_2d and cape_3d, their options and failures."""

import numpy as np
import pytest

import wrf
from wrf_min import write_fields

pytest.importorskip("netCDF4")

PEER_FILE = "wrf/wrfpython_ci_test_file.nc"
FILL = 1e30  # wrf-python marks missing values with its netCDF fill value, 9.97e36

NZ, NY, NX = 12, 2, 3
G = 9.81


def sounding_fields(nz=NZ, ny=NY, nx=NX, p_top=20000.0):
    """A moist, unstable column everywhere: pressure falling evenly to p_top, hydrostatic heights."""
    p = np.linspace(100000.0, p_top, nz)
    t = np.maximum(300.0 * (p / 100000.0) ** 0.19, 215.0)
    q = np.where(p > 85000.0, 0.015, 0.015 * (p / 85000.0) ** 6)
    theta = t * (100000.0 / p) ** 0.2857142857142857 - 300.0
    # Heights at the staggered levels from the mass levels' temperatures.
    pw = np.concatenate([[p[0] + 500.0], 0.5 * (p[:-1] + p[1:]), [max(p[-1] - 500.0, 100.0)]])
    tw = np.interp(-np.log(pw), -np.log(p), t)
    zw = np.concatenate([[0.0], np.cumsum(287.0 * 0.5 * (tw[:-1] + tw[1:]) / G * np.log(pw[:-1] / pw[1:]))])
    cube = lambda v: np.broadcast_to(np.asarray(v)[:, None, None], (len(v), ny, nx)).copy()
    return {
        "P": ("zyx", np.zeros((nz, ny, nx))),
        "PB": ("zyx", cube(p)),
        "T": ("zyx", cube(theta)),
        "QVAPOR": ("zyx", cube(q)),
        "PH": ("Zyx", np.zeros((nz + 1, ny, nx))),
        "PHB": ("Zyx", cube(G * zw)),
        "HGT": ("yx", np.zeros((ny, nx))),
        "PSFC": ("yx", np.full((ny, nx), pw[0])),
    }


@pytest.fixture(scope="module")
def column_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("strict") / "columns.nc"
    return wrf.WrfFile(write_fields(path, NZ, NY, NX, sounding_fields()))


def variant(tmp_path, nz=NZ, drop=(), **changes):
    fields = sounding_fields(nz=nz)
    for name, change in changes.items():
        fields[name] = change(fields[name])
    fields = {k: v for k, v in fields.items() if k not in drop}
    return wrf.WrfFile(write_fields(tmp_path / "variant.nc", nz, NY, NX, fields))


# --------------------------------------------------------------------------- peer


@pytest.fixture(scope="module")
def peer_file(shared_data):
    peers = pytest.importorskip("peers")
    path = shared_data / PEER_FILE
    if peers.wrfpython_getvar(path, "ter") is None:
        pytest.skip("wrf-python is not installed")
    return peers, path, wrf.WrfFile(str(path))


def as_ours(values):
    return np.where(np.abs(values) > FILL, np.nan, values)


@pytest.mark.peer
@pytest.mark.parametrize("ours_name,peer_name", [("cape2d_wrfpython", "cape_2d"), ("cape3d_wrfpython", "cape_3d")])
def test_strict_products_equal_wrfpython_at_every_time(peer_file, ours_name, peer_name):
    peers, path, f = peer_file
    for t in range(f.nt):
        got = f.getvar(ours_name, timeidx=t)
        want = as_ours(peers.wrfpython_getvar(path, peer_name, timeidx=t))
        assert got.shape == want.shape
        # Both round their results to single precision: equal up to that rounding.
        np.testing.assert_allclose(got, want, rtol=2 * np.finfo(np.float32).eps, atol=0.0, equal_nan=True,
                                   err_msg=f"{ours_name} at t={t}")
        assert np.isfinite(got).any() and np.isnan(got).any()  # both kinds of column occur


# --------------------------------------------------------------------------- rows


def test_component_rows_are_parts_of_the_stacks(column_file):
    f = column_file
    stack2 = f.getvar("cape2d_wrfpython")
    assert stack2.shape == (4, NY, NX)
    for k, name in enumerate(["mcape_wrfpython", "mcin_wrfpython", "lcl_wrfpython", "lfc_wrfpython"]):
        np.testing.assert_array_equal(f.getvar(name), stack2[k], err_msg=name)
    stack3 = f.getvar("cape3d_wrfpython")
    assert stack3.shape == (2, NZ, NY, NX)
    np.testing.assert_array_equal(f.getvar("cape3d_only_wrfpython"), stack3[0])
    np.testing.assert_array_equal(f.getvar("cin3d_wrfpython"), stack3[1])
    for alias in ("cape_2d_wrfpython", "cape2d_ncar"):
        np.testing.assert_array_equal(f.getvar(alias), stack2)
    # An unstable column: positive MCAPE, LFC at or above the LCL, the top level of the 3-D product 0.
    mcape, mcin, lcl, lfc = stack2[:, 0, 0]
    assert mcape > 500.0 and mcin >= 0.1 and 0.0 < lcl <= lfc
    np.testing.assert_array_equal(stack3[:, -1], 0.0)
    assert stack3[0, 0, 0, 0] > 500.0
    # Values are single-precision numbers.
    np.testing.assert_array_equal(stack3, stack3.astype(np.float32).astype(np.float64))
    np.testing.assert_array_equal(stack2, stack2.astype(np.float32).astype(np.float64))
    assert f.getvar("mcape_wrfpython", units="J/kg").shape == (NY, NX)


STRICT_ROWS = ["cape2d_wrfpython", "mcape_wrfpython", "mcin_wrfpython", "lcl_wrfpython", "lfc_wrfpython",
               "cape3d_wrfpython", "cape3d_only_wrfpython", "cin3d_wrfpython"]


@pytest.mark.parametrize("options,names", [
    ({"lake_interp": 0.0}, "lake_interp"),
    ({"parcel_type": "sb"}, "parcel_type"),
    ({"parcel_dewpoint": 10.0, "top_m": 3000.0, "parcel_type": "ml"}, "parcel_type, top_m, parcel_dewpoint"),
    ({"parcel_pressure": 900.0, "parcel_temperature": 20.0}, "parcel_pressure, parcel_temperature"),
])
def test_parcel_options_are_refused_by_name(column_file, options, names):
    for row in STRICT_ROWS:
        with pytest.raises(RuntimeError, match=f"does not accept: {names}$"):
            column_file.getvar(row, **options)


def test_the_aggregate_refuses_units(column_file):
    with pytest.raises(RuntimeError, match="cape2d_wrfpython is a mixed-unit aggregate; request mcape_wrfpython"):
        column_file.getvar("cape2d_wrfpython", units="J/kg")


@pytest.mark.parametrize("case,message", [
    (dict(nz=1), "strict wrf-python CAPE requires at least two vertical levels"),
    (dict(HGT=lambda f: ("y", np.zeros(NY))), "strict wrf-python CAPE expected 6 values for HGT, got 2"),
    (dict(drop=["PSFC"]), "PSFC"),
    # Two faults: the one in the variable read first by file order is reported.
    (dict(P=lambda f: ("yx", np.zeros((NY, NX))), drop=["PH"]),
     f"strict wrf-python CAPE expected {NZ * NY * NX} values for P, got {NY * NX}"),
    # Pressure rising at one level of every column: the lowest column index is named.
    (dict(PB=lambda f: (f[0], np.where(np.arange(NZ)[:, None, None] == 5, 99000.0, f[1]))),
     "failed: column 0: RIP CAPE pressure must decrease from surface to model top"),
    (dict(QVAPOR=lambda f: (f[0], np.where(np.arange(NX) == 2, -1.0, f[1]))),
     "failed: column 2: invalid RIP CAPE input at vertical level 0"),
])
def test_failures(tmp_path, case, message):
    f = variant(tmp_path, **case)
    for row in ("mcape_wrfpython", "cape3d_wrfpython"):
        with pytest.raises(RuntimeError, match=message):
            f.getvar(row)


def test_classic_and_netcdf4_copies_give_the_same_bits(shared_data):
    # The classic reader's inputs take another way through memory than the HDF5 reader's.
    classic = wrf.WrfFile(str(shared_data / "wrf/wrfpython_ci_test_file_cdf2.nc"))
    hdf5 = wrf.WrfFile(str(shared_data / PEER_FILE))
    for t in range(classic.nt):
        for row in ("cape2d_wrfpython", "cape3d_wrfpython"):
            np.testing.assert_array_equal(classic.getvar(row, timeidx=t), hdf5.getvar(row, timeidx=t),
                                          err_msg=f"{row} at t={t}")


def test_columns_stored_top_down_are_read_bottom_up(tmp_path, column_file):
    flipped = {name: (layout, v[::-1] if layout[0] in "zZ" else v)
               for name, (layout, v) in sounding_fields().items()}
    f = wrf.WrfFile(write_fields(tmp_path / "flipped.nc", NZ, NY, NX, flipped))
    np.testing.assert_array_equal(f.getvar("cape2d_wrfpython"), column_file.getvar("cape2d_wrfpython"))
    # Level i holds the parcel of the i-th level from the ground, whatever the file's order.
    np.testing.assert_array_equal(f.getvar("cape3d_wrfpython"), column_file.getvar("cape3d_wrfpython"))
