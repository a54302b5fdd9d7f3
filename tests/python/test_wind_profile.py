"""Wind-profile rows: mean wind, bulk shear, Bunkers motion and storm-relative helicity.

Analytic hodographs written into small files, the strict RIP helicity against wrf-python,
and MetPy as a black box on real columns.
"""

import math

import numpy as np
import pytest

import wrf
from peers import wrfpython_getvar
from wrf_min import write_fields

pytest.importorskip("netCDF4")

G = 9.81
HGT = 350.0
NZ = 40
# Staggered heights above ground, 60 m apart near the ground, 16 km at the top.
Z_W = 16000.0 * np.linspace(0.0, 1.0, NZ + 1) ** 1.5
Z_M = 0.5 * (Z_W[:-1] + Z_W[1:])
# Row 0 north of the equator, row 1 south; the grid is turned 0.3 rad to the earth.
LAT = np.array([[40.0, 40.0, 40.0], [-35.0, -35.0, -35.0]])
ALPHA = 0.3
SHEAR = 0.004  # 1/s: 4 m/s per km


def write_hodograph(path, u_of_z, v_of_z, alpha=ALPHA, z_w=Z_W, drop=()):
    """Grid-relative winds u_of_z(z), v_of_z(z) (z m AGL) in every column, the 10-m wind
    taken at z = 0; pressure falls exponentially from 1000 hPa (scale height 8 km). The
    variables named in drop are left out."""
    ny, nx = LAT.shape
    z_m = 0.5 * (z_w[:-1] + z_w[1:])
    shape = (NZ, ny, nx)
    col = lambda a: np.broadcast_to(np.asarray(a, dtype=float)[:, None, None], shape)
    u = col(u_of_z(z_m))
    v = col(v_of_z(z_m))
    fields = {
        "P": ("zyx", np.zeros(shape)),
        "PB": ("zyx", col(1.0e5 * np.exp(-z_m / 8000.0))),
        "PH": ("Zyx", np.zeros((NZ + 1, ny, nx))),
        "PHB": ("Zyx", np.broadcast_to(G * (HGT + z_w)[:, None, None], (NZ + 1, ny, nx))),
        "HGT": ("yx", np.full((ny, nx), HGT)),
        "PSFC": ("yx", np.full((ny, nx), 1.0e5)),
        "U": ("zyX", np.concatenate([u, u[:, :, -1:]], axis=2)),
        "V": ("zYx", np.concatenate([v, v[:, -1:, :]], axis=1)),
        "U10": ("yx", np.full((ny, nx), float(u_of_z(np.zeros(1))[0]))),
        "V10": ("yx", np.full((ny, nx), float(v_of_z(np.zeros(1))[0]))),
        "XLAT": ("yx", LAT),
        "COSALPHA": ("yx", np.full((ny, nx), math.cos(alpha))),
        "SINALPHA": ("yx", np.full((ny, nx), math.sin(alpha))),
    }
    for name in drop:
        del fields[name]
    return wrf.WrfFile(write_fields(path, NZ, ny, nx, fields))


@pytest.fixture(scope="module")
def straight(tmp_path_factory):
    """Unidirectional shear along the grid's x axis: u = SHEAR * z, v = 0."""
    return write_hodograph(tmp_path_factory.mktemp("wind") / "straight.nc", lambda z: SHEAR * z, np.zeros_like)


def earth_axis():
    """Per row of LAT, the earth-relative unit vector of the grid's x axis."""
    s = np.where(LAT < 0.0, -math.sin(ALPHA), math.sin(ALPHA))
    return np.full(LAT.shape, math.cos(ALPHA)), s


METHODS = [None, "pressure_weighted", "non_pressure_weighted"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("row, depth", [("srh", 3000.0), ("srh1", 1000.0), ("srh3", 3000.0), ("srh", 2222.0)])
def test_straight_hodograph_helicity_about_the_bunkers_movers(straight, method, row, depth):
    # The movers sit 7.5 m/s off the hodograph line: to its right in the north, to its
    # left (the left mover) in the south, so SRH = +-7.5 * (wind change over the layer).
    opts = {"depth_m": depth} if row == "srh" else {}
    got = straight.getvar(row, storm_motion_method=method, **opts)
    want = 7.5 * SHEAR * depth * np.sign(LAT)
    np.testing.assert_allclose(got, want, rtol=1e-9)


@pytest.mark.parametrize("method", METHODS)
def test_bunkers_movers_turn_with_the_grid_and_ignore_the_hemisphere(straight, method):
    ex, ey = earth_axis()
    mean = straight.getvar("mean_wind_0_6km", storm_motion_method=method)
    rm = straight.getvar("bunkers_rm", storm_motion_method=method) - mean
    lm = straight.getvar("bunkers_lm", storm_motion_method=method) - mean
    # 7.5 m/s to the right of the shear vector (ex, ey) in both hemispheres.
    np.testing.assert_allclose(rm, 7.5 * np.stack([ey, -ex]), atol=1e-9)
    np.testing.assert_allclose(lm, -rm, atol=1e-9)
    # The mean of a wind growing along one axis points along that axis.
    np.testing.assert_allclose(mean[0] * ey - mean[1] * ex, 0.0, atol=1e-9)


def test_helicity_about_given_storm_motions(straight):
    ex, ey = earth_axis()
    # A motion anywhere on the hodograph line gives none; off it, (c x e) per metre of
    # wind change: here checked with a different motion in every column.
    rng = np.random.default_rng(3)
    cu, cv = rng.uniform(-15.0, 15.0, (2, *LAT.shape))
    got = straight.getvar("srh", storm_motion=(cu, cv), depth_m=1500.0)
    np.testing.assert_allclose(got, (cu * ey - cv * ex) * SHEAR * 1500.0, rtol=1e-9, atol=1e-9)
    for motion in [(0.0, 0.0), np.stack([6.0 * ex, 6.0 * ey])]:
        np.testing.assert_allclose(straight.getvar("srh3", storm_motion=motion), 0.0, atol=1e-9)
    # A uniform motion: every column uses the same vector, no hemisphere rule.
    got = straight.getvar("srh1", storm_motion=(2.0, -1.0))
    np.testing.assert_allclose(got, (2.0 * ey + ex) * SHEAR * 1000.0, rtol=1e-9)


def test_arc_hodograph_helicity(tmp_path):
    # Winds on a circle of radius R about the storm motion, veering by OMEGA per metre:
    # each layer between levels adds R^2 sin(OMEGA dz).
    r, omega, c = 12.0, 0.5e-3, (4.0, -3.0)
    f = write_hodograph(
        tmp_path / "arc.nc", lambda z: c[0] + r * np.cos(-omega * z), lambda z: c[1] + r * np.sin(-omega * z), 0.0
    )
    k = int(np.searchsorted(Z_M, 3000.0))
    levels = np.concatenate([[0.0], Z_M[: k + 1]])
    want = r * r * np.sin(omega * np.diff(levels)).sum()
    got = f.getvar("srh", storm_motion=c, depth_m=float(Z_M[k]))
    np.testing.assert_allclose(got, want, rtol=1e-9)
    assert want > 0.9 * r * r * omega * Z_M[k]


@pytest.mark.parametrize(
    "row, opts, want",
    [
        ("bulk_shear", {}, SHEAR * 6000.0),
        ("bulk_shear", {"bottom_m": 500.0, "top_m": 2500.0}, SHEAR * 2000.0),
        ("bulk_shear", {"bottom_m": 1234.0, "top_m": 1234.0}, 0.0),
        ("bulk_shear", {"top_m": 1.0e6}, SHEAR * Z_M[-1]),  # clamped at the top level
        ("shear_0_1km", {}, SHEAR * 1000.0),
        ("shear_0_6km", {"top_m": 10.0}, SHEAR * 6000.0),  # fixed layer: options ignored
    ],
)
def test_bulk_shear(straight, row, opts, want):
    np.testing.assert_allclose(straight.getvar(row, **opts), want, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("bottom, top", [(0.0, 6000.0), (1000.0, 3000.0), (1234.0, 1234.0)])
def test_mean_wind_of_a_linear_profile_is_the_wind_at_mid_layer(straight, bottom, top):
    ex, ey = earth_axis()
    speed = SHEAR * 0.5 * (bottom + top)
    got = straight.getvar("mean_wind", bottom_m=bottom, top_m=top)
    np.testing.assert_allclose(got, np.stack([speed * ex, speed * ey]), rtol=1e-9)


@pytest.mark.parametrize(
    "row, option",
    [("srh", "depth_m"), ("bulk_shear", "bottom_m"), ("bulk_shear", "top_m"), ("mean_wind", "bottom_m"),
     ("mean_wind", "top_m")],
)
def test_non_finite_layer_options_are_refused(straight, row, option):
    with pytest.raises(RuntimeError, match=f"{option} must be a finite number, got nan"):
        straight.getvar(row, **{option: math.nan})


REAL = "salem_wrf_d01_allvars_cropped.nc"  # a real file with the grid rotation


def test_bunkers_methods_are_cached_apart(shared_data):
    path = str(shared_data / "wrf" / REAL)
    f = wrf.WrfFile(path)
    pw = f.getvar("bunkers_rm")
    npw = f.getvar("bunkers_rm", storm_motion_method="non_pressure_weighted")
    assert np.abs(pw - npw).max() > 0.1
    np.testing.assert_array_equal(f.getvar("bunkers_rm", storm_motion_method="weighted"), pw)
    fresh = wrf.WrfFile(path).getvar("mean_wind_0_6km", storm_motion_method="unweighted")
    np.testing.assert_array_equal(f.getvar("mean_wind_0_6km", storm_motion_method="unweighted"), fresh)


# --------------------------------------------------------------------------- effective layer


@pytest.mark.parametrize("south", [False, True])
def test_effective_srh_uses_the_hemisphere_mover_over_the_effective_layer(make_wrf, south):
    f = wrf.WrfFile(str(make_wrf(south=south)))
    base, top = f.getvar("effective_inflow")
    assert (top > base).all()
    got = f.getvar("effective_srh")
    mover, other = ("bunkers_lm", "bunkers_rm") if south else ("bunkers_rm", "bunkers_lm")
    motion = tuple(f.getvar(mover))
    np.testing.assert_array_equal(got, f.getvar("effective_srh", storm_motion=motion))
    # The layer's share: helicity up to its top minus helicity up to its base.
    for j, i in [(0, 0), (4, 7), (9, 11)]:
        upto = lambda depth: f.getvar("srh", storm_motion=motion, depth_m=float(depth))[j, i]
        assert got[j, i] == pytest.approx(upto(top[j, i]) - upto(base[j, i]), rel=1e-9, abs=1e-9)
    assert not np.array_equal(got, f.getvar("effective_srh", storm_motion=tuple(f.getvar(other))))
    # The fixed-layer rows follow the same rule.
    # (summed in another order about a given motion: equal to round-off)
    np.testing.assert_allclose(f.getvar("srh3"), f.getvar("srh3", storm_motion=tuple(f.getvar(mover))), rtol=1e-12)


def test_effective_srh_is_zero_without_a_layer(shared_data):
    f = wrf.WrfFile(str(shared_data / "wrf" / REAL))
    base, top = f.getvar("effective_inflow", timeidx=3)
    got = f.getvar("effective_srh", timeidx=3)
    assert (top > base).any() and (top <= base).any()
    assert (got[top <= base] == 0.0).all() and (got[top > base] != 0.0).all()


# --------------------------------------------------------------------------- strict RIP helicity


@pytest.mark.parametrize(
    "opts, message",
    [
        ({"storm_motion": (1.0, 2.0)}, "srh_wrfpython has fixed NCAR RIP storm-motion semantics; use srh for"),
        ({"storm_motion_method": "classic"}, "fixed NCAR RIP storm-motion semantics"),
        ({"depth_m": 0.0}, r"depth_m must be finite and in \(0, 10000\) m, got 0$"),
        ({"depth_m": 10000.0}, r"got 10000$"),
        ({"depth_m": math.nan}, r"got nan$"),
        ({"depth_m": -0.1, "storm_motion": (0.0, 0.0)}, "fixed NCAR RIP"),  # motion is checked first
    ],
)
def test_srh_wrfpython_option_checks(straight, opts, message):
    with pytest.raises(RuntimeError, match=message):
        straight.getvar("srh_wrfpython", **opts)


def test_srh_wrfpython_needs_a_level_above_3km_and_rising_heights(straight, tmp_path):
    np.testing.assert_array_equal(straight.getvar("srh_wrfpython"), straight.getvar("srh_wrfpython", depth_m=3000.0))
    assert (straight.getvar("srh_wrfpython") != 0.0).all()
    wind = (lambda z: SHEAR * z, np.zeros_like)
    shallow = write_hodograph(tmp_path / "shallow.nc", *wind, z_w=Z_W * (2900.0 / Z_W[-1]))
    flat = Z_W.copy()
    flat[5:8] = flat[5]  # two mass levels at one height
    for f in (shallow, write_hodograph(tmp_path / "flat.nc", *wind, z_w=flat)):
        assert (f.getvar("srh_wrfpython", depth_m=500.0) == 0.0).all()


@pytest.mark.parametrize(
    "var, at, value, spoilt",
    [
        # A staggered value reaches the two mass columns beside it; well above the layers used,
        # it still spoils them.
        ("U", (30, 1, 1), math.nan, [(1, 0), (1, 1)]),
        ("V", (35, 1, 2), -math.inf, [(0, 2), (1, 2)]),
        ("PH", (NZ, 0, 0), math.inf, [(0, 0)]),
        ("HGT", (0, 2), math.nan, [(0, 2)]),
    ],
)
def test_srh_wrfpython_is_zero_where_a_value_is_not_finite(tmp_path, var, at, value, spoilt):
    import netCDF4

    wind = (lambda z: SHEAR * z, np.zeros_like)
    clean = write_hodograph(tmp_path / "clean.nc", *wind).getvar("srh_wrfpython")
    path = tmp_path / "spoilt.nc"
    write_hodograph(path, *wind)
    with netCDF4.Dataset(path, "a") as ds:
        ds[var][(0, *at)] = value
    got = wrf.WrfFile(str(path)).getvar("srh_wrfpython")
    mask = np.zeros(got.shape, dtype=bool)
    mask[tuple(np.array(spoilt).T)] = True
    assert (got[mask] == 0.0).all() and (clean[mask] != 0.0).all()
    np.testing.assert_array_equal(got[~mask], clean[~mask])


@pytest.mark.parametrize("name", ["salem_wrf_d01_allvars_cropped.nc", "wrfpython_ci_test_file_cdf2.nc"])
@pytest.mark.parametrize(
    "cached, threads",
    [
        ((), 1),  # destaggered block by block from the raw variables
        ((), 2),
        (("ua",), 1),  # some winds from the cache, the rest raw
        (("va", "geopt"), 2),
        (("wspd", "height_agl"), 1),  # heights above sea level cached
    ],
)
def test_srh_wrfpython_same_bits_whatever_is_cached(shared_data, name, cached, threads):
    """The accessors' destaggered fields are the reference: the row destaggers the raw
    variables itself when they are not cached, and must give the same bits."""
    path = str(shared_data / "wrf" / name)
    t = 1
    reference = wrf.WrfFile(path)
    for row in ("ua", "va", "geopt"):
        reference.getvar(row, timeidx=t)
    expected = reference.getvar("srh_wrfpython", timeidx=t)
    assert (expected != 0.0).any()
    f = wrf.WrfFile(path)
    for row in cached:
        f.getvar(row, timeidx=t)
    wrf.set_num_threads(threads)
    try:
        got = f.getvar("srh_wrfpython", timeidx=t)
    finally:
        wrf.set_num_threads(0)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("missing, row", [("U", "ua"), ("V", "va"), ("PH", "geopt"), ("PHB", "geopt")])
def test_srh_wrfpython_reports_a_missing_input_as_its_accessor_does(tmp_path, missing, row):
    f = write_hodograph(tmp_path / "missing.nc", lambda z: SHEAR * z, np.zeros_like, drop=(missing,))
    with pytest.raises(RuntimeError) as accessor:
        f.getvar(row)
    with pytest.raises(RuntimeError, match=missing) as ours:
        f.getvar("srh_wrfpython")
    assert str(ours.value) == str(accessor.value)


@pytest.mark.peer
def test_srh_wrfpython_matches_wrfpython_helicity(shared_data):
    path = shared_data / "wrf" / "wrfpython_ci_test_file.nc"
    f = wrf.WrfFile(str(path))
    for t in range(f.nt):
        theirs = wrfpython_getvar(path, "helicity", timeidx=t)
        if theirs is None:
            pytest.skip("wrf-python is not installed")
        ours = f.getvar("srh_wrfpython", timeidx=t)
        # wrf-python computes in single precision.
        np.testing.assert_allclose(ours, theirs, rtol=2e-5, atol=1e-3)
        assert np.abs(ours).max() > 50.0


# --------------------------------------------------------------------------- MetPy


def column(f, j, i, t=0):
    """The column the rows use: surface level first, earth-relative winds (m/s),
    heights AGL (m) and pressures (hPa)."""
    uv = f.getvar("uvmet", timeidx=t)[:, :, j, i]
    uv10 = f.getvar("uvmet10", timeidx=t)[:, j, i]
    z = np.concatenate([[0.0], f.getvar("height_agl", timeidx=t)[:, j, i]])
    p = np.concatenate([[f.getvar("PSFC", timeidx=t)[j, i] / 100.0], f.getvar("pressure", timeidx=t)[:, j, i]])
    return np.concatenate([[uv10[0]], uv[0]]), np.concatenate([[uv10[1]], uv[1]]), z, p


# Measured against MetPy 1.7 on 12 columns of a real file (ours minus MetPy):
# - Bunkers right mover: the same pressure-weighted means and deviation; MetPy
#   interpolates the layer ends in ln p where we go linear in height, within 0.05 m/s.
# - 0-6 km bulk shear: the same ends up to that interpolation, within 0.02 m/s.
# - 0-3 km SRH about our right mover: the same layer sum, within 0.5 m2/s2.
@pytest.mark.peer
def test_real_columns_against_metpy(shared_data):
    mpcalc = pytest.importorskip("metpy.calc")
    from metpy.units import units

    f = wrf.WrfFile(str(shared_data / "wrf" / REAL))
    rm = f.getvar("bunkers_rm")
    shear = f.getvar("shear_0_6km")
    srh = f.getvar("srh3")
    ny, nx = shear.shape
    picks = [(j, i) for j in np.linspace(0, ny - 1, 3).astype(int) for i in np.linspace(0, nx - 1, 4).astype(int)]
    diffs = {"rm": [], "shear": [], "srh": []}
    for j, i in picks:
        u, v, z, p = column(f, j, i)
        U, V, Z, P = u * units("m/s"), v * units("m/s"), z * units.m, p * units.hPa
        right, _, _ = mpcalc.bunkers_storm_motion(P, U, V, Z)
        diffs["rm"].append(np.hypot(*(rm[:, j, i] - right.m_as("m/s"))))
        du, dv = mpcalc.bulk_shear(P, U, V, height=Z, depth=6000 * units.m)
        diffs["shear"].append(shear[j, i] - np.hypot(du.m_as("m/s"), dv.m_as("m/s")))
        _, _, total = mpcalc.storm_relative_helicity(
            Z, U, V, depth=3000 * units.m, storm_u=rm[0, j, i] * units("m/s"), storm_v=rm[1, j, i] * units("m/s")
        )
        diffs["srh"].append(srh[j, i] - total.m_as("m^2/s^2"))
    report = {k: np.round(v, 4).tolist() for k, v in diffs.items()}
    assert np.max(np.abs(diffs["rm"])) < 0.05, report
    assert np.max(np.abs(diffs["shear"])) < 0.05, report
    assert np.max(np.abs(diffs["srh"])) < 0.5, report
