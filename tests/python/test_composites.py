"""Severe-weather composites: each row against its ingredient rows, the gates on real files,
MetPy as a black box on the same ingredients, and SHARPpy's published values for the Omaha
sounding of 2014-06-16 written into a model file."""

import math
import shutil

import numpy as np
import pytest

import wrf
from test_cape import REAL, open_real
from wrf_min import write_fields

netCDF4 = pytest.importorskip("netCDF4")

ROWS = [
    "stp", "stp_fixed", "stp_effective", "scp", "ehi", "ecape_scp", "ecape_ehi", "tehi", "tts",
    "vtp_mod", "critical_angle", "ship", "bri", "dcp", "wndg", "esp", "mmp", "ebwd",
]  # fmt: skip
# Rows that are 0 wherever an ingredient is missing and never negative.
GATED = {"ship", "dcp", "wndg", "esp", "mmp", "tehi", "tts", "ebwd", "critical_angle", "stp_effective"}

@pytest.fixture(scope="module")
def katrina(shared_data, tmp_path_factory):
    """The Katrina file with the rotation a Mercator grid implies (cos 1, sin 0), which the
    wind-profile ingredients read and the file leaves out."""
    src = shared_data / "wrf" / "wrfpython_ci_test_file.nc"
    if not src.exists():
        pytest.skip("wrfpython_ci_test_file.nc is absent")
    path = tmp_path_factory.mktemp("composites") / "katrina.nc"
    shutil.copyfile(src, path)
    with netCDF4.Dataset(path, "a") as ds:
        for name, value in (("COSALPHA", 1.0), ("SINALPHA", 0.0)):
            ds.createVariable(name, "f4", ("Time", "south_north", "west_east"))[:] = value
    return wrf.WrfFile(str(path))


# --------------------------------------------------------------------------- terms, in NumPy


def pos(x):
    return np.where(x > 0.0, x, 0.0)


def s1(x):
    return np.where(x < 12.5, 0.0, np.where(x >= 30.0, 1.5, x / 20.0))


def l1(x):
    return np.where(x >= 2000.0, 0.0, np.where(x <= 1000.0, 1.0, (2000.0 - x) / 1000.0))


def s2(x):
    return np.where(x < 10.0, 0.0, np.where(x > 20.0, 1.0, x / 20.0))


def s3(x):
    return np.where(x < 12.5, 0.0, np.where(x > 30.0, 1.5, x / 20.0))


def tornadic_gate(value, g):
    ok = (value >= 0.0) & (g["lcl_ml"] <= 1700.0) & (g["mlcin"] >= -100.0) & (g["sbcin"] >= -200.0)
    return np.where(ok, value, 0.0)


def speed(w):
    return np.hypot(w[0], w[1])


def ingredients(f, t=0, **opts):
    g = lambda name, **kw: f.getvar(name, timeidx=t, **{**opts, **kw})
    base, _ = g("effective_inflow")
    return {
        "sbcape": g("sbcape"), "sbcin": g("sbcin"), "lcl_sb": g("lcl", parcel_type="sb"),
        "mlcape": g("mlcape"), "mlcin": g("mlcin"), "lcl_ml": g("lcl", parcel_type="ml"),
        "ml3cape": g("ml3cape"), "mucape": g("mucape"), "mucin": g("mucin"),
        "srh1": g("srh1"), "srh3": g("srh3"), "shear6": g("shear_0_6km"), "esrh": g("effective_srh"),
        "ebwd": g("ebwd"), "surface_layer": (base == 0.0) & (g("effective_cape") > 0.0),
        "lr75": g("lapse_rate_700_500"), "lr03": g("lapse_rate_0_3km"), "dcape": g("dcape"),
        "mean06": speed(g("mean_wind_0_6km")), "mean1_35": speed(g("mean_wind", bottom_m=1000.0, top_m=3500.0)),
    }  # fmt: skip


def tehi(g):
    k = np.where(g["mlcape"] > 1500.0, 1.0, np.where(g["ml3cape"] > 300.0, 1.5, g["ml3cape"] / 200.0))
    return tornadic_gate(k * (g["mlcape"] * g["srh1"] / 160000.0) * s3(g["shear6"]), g)


def tts(g):
    cape = g["mlcape"]
    k = np.where(cape < 2000.0, 1.0, np.where(cape > 3000.0, 1.5, cape / 2000.0))
    return tornadic_gate(k * (np.minimum(g["ml3cape"], 150.0) * g["srh1"] / 6500.0) * s3(g["shear6"]), g)


def vtp(g):
    e, lcl, cin, c3, lr = g["ebwd"], g["lcl_ml"], g["mlcin"], g["ml3cape"], g["lr75"]
    return (
        g["mlcape"] / 1700.0 * (g["esrh"] / 250.0)
        * np.where(e <= 20.0, 0.0, np.where(e >= 45.0, 1.5, e / 30.0))
        * np.where(lcl >= 1750.0, 0.0, np.where(lcl <= 750.0, 1.0, (1750.0 - lcl) / 750.0))
        * np.where(cin <= -200.0, 0.0, np.where(cin >= -50.0, 1.0, (cin + 200.0) / 150.0))
        * np.where(c3 < 100.0, c3 / 50.0, 2.0)
        * np.where(lr <= 4.5, 0.0, np.where(lr >= 8.5, 2.0, (lr - 4.5) * 0.5))
    )  # fmt: skip


FROM_INGREDIENTS = {
    "stp_fixed": lambda g: pos(g["sbcape"] / 1500.0) * l1(g["lcl_sb"]) * pos(g["srh1"] / 150.0) * s1(g["shear6"]),
    "stp_effective": lambda g: np.where(
        g["surface_layer"],
        pos(g["mlcape"] / 1500.0) * l1(g["lcl_ml"]) * pos(g["esrh"] / 150.0) * s1(g["ebwd"])
        * np.clip((g["mlcin"] + 200.0) / 150.0, 0.0, 1.0),
        0.0,
    ),  # fmt: skip
    "scp": lambda g: pos(g["mucape"] / 1000.0) * pos(g["esrh"] / 50.0) * s2(g["ebwd"])
    * np.where(g["mucin"] > -40.0, 1.0, -40.0 / np.minimum(g["mucin"], -0.01)),
    "ehi": lambda g: g["sbcape"] * g["srh1"] / 160000.0,
    "tehi": tehi,
    "tts": tts,
    "vtp_mod": vtp,
    "dcp": lambda g: pos(g["dcape"] / 980.0) * pos(g["mucape"] / 2000.0) * pos(g["shear6"] / 0.514444 / 20.0)
    * pos(g["mean06"] / 0.514444 * 0.0625),
    "wndg": lambda g: g["mlcape"] / 2000.0 * np.where(g["lr03"] >= 7.0, g["lr03"] / 9.0, 0.0)
    * (g["mean1_35"] / 15.0) * ((np.maximum(g["mlcin"], -50.0) + 50.0) / 40.0),
    "esp": lambda g: np.where((g["mlcape"] >= 250.0) & (g["lr03"] >= 7.0), g["ml3cape"] / 50.0 * (g["lr03"] - 7.0), 0.0),
}  # fmt: skip

OPTION_SETS = [
    {},
    {"storm_motion_method": "non_pressure_weighted"},
    {"storm_motion": (12.0, -3.0)},
]


@pytest.mark.parametrize("opts", OPTION_SETS, ids=["default", "npw", "motion"])
def test_rows_are_built_from_the_right_ingredients(katrina, opts):
    # Which parcel, layer, depth and storm motion reaches which ingredient: each row
    # against the same formula over the catalog's own ingredient rows.
    for t in (0, 3):
        g = ingredients(katrina, t, **opts)
        assert (g["sbcape"] > 500.0).any() and (g["srh1"] > 50.0).any()
        for row, formula in FROM_INGREDIENTS.items():
            np.testing.assert_allclose(
                katrina.getvar(row, timeidx=t, **opts), formula(g), rtol=1e-12, atol=1e-12, err_msg=row
            )


def test_ehi_takes_its_depth_and_stp_its_layer_type(katrina):
    g = ingredients(katrina)
    np.testing.assert_allclose(katrina.getvar("ehi", depth_m=3000.0), g["sbcape"] * g["srh3"] / 160000.0, rtol=1e-12)
    fixed, effective = katrina.getvar("stp_fixed"), katrina.getvar("stp_effective")
    assert not np.array_equal(fixed, effective)
    np.testing.assert_array_equal(katrina.getvar("stp", layer_type="effective"), effective)
    for layer_type in (None, "Effective", " effective", "fixed"):
        np.testing.assert_array_equal(katrina.getvar("stp", layer_type=layer_type), fixed)


@pytest.mark.parametrize("name", REAL)
def test_every_row_on_real_files(shared_data, name):
    f = open_real(shared_data, name)
    with netCDF4.Dataset(shared_data / "wrf" / name) as ds:
        rotated = "SINALPHA" in ds.variables
    for t in range(f.nt):
        for row in ROWS:
            try:
                v = f.getvar(row, timeidx=t)
            except RuntimeError as exc:
                # Only a missing rotation stops a row: the wind-profile ingredients read it.
                assert not rotated and "SINALPHA" in str(exc), (row, exc)
                continue
            assert v.shape == (f.ny, f.nx), row
            # VTP keeps the NaN of a 700-500 hPa lapse rate the column does not reach.
            lapse_gap = np.isnan(f.getvar("lapse_rate_700_500", timeidx=t)) if row == "vtp_mod" else False
            assert (np.isfinite(v) | lapse_gap).all(), (row, t)
            if row in GATED:
                assert (v >= 0.0).all(), (row, t)
        if rotated:
            assert (f.getvar("critical_angle", timeidx=t) <= 180.0).all()
            mmp = f.getvar("mmp", timeidx=t)
            assert (mmp <= 1.0).all() and (mmp[f.getvar("mucape", timeidx=t) < 100.0] == 0.0).all()


@pytest.mark.parametrize(
    "exclude, rows, named",
    [
        (["U"], ["stp", "scp", "bri", "critical_angle", "mmp", "ebwd", "ecape_ehi"], "U"),
        # TEHI and TTS read their ingredients in a fixed order: ML CAPE before helicity.
        (["U", "QVAPOR"], ["tehi", "tts"], "QVAPOR"),
    ],
)
def test_missing_fields_are_the_first_ingredients_error(make_wrf, exclude, rows, named):
    f = wrf.WrfFile(str(make_wrf(exclude=exclude)))
    for row in rows:
        with pytest.raises(RuntimeError, match=f"file: {named}$"):
            f.getvar(row)


# --------------------------------------------------------------------------- analytic winds


def test_critical_angle_on_a_straight_hodograph(tmp_path):
    # u grows 4 m/s per km along x up to 16 km.
    nz, ny, nx = 40, 1, 2
    z_w = 16000.0 * np.linspace(0.0, 1.0, nz + 1) ** 1.5
    z_m = 0.5 * (z_w[:-1] + z_w[1:])
    shape = (nz, ny, nx)
    col = lambda a: np.broadcast_to(np.asarray(a, float)[:, None, None], shape)
    u = col(0.004 * z_m)
    fields = {
        "P": ("zyx", np.zeros(shape)),
        "PB": ("zyx", col(1.0e5 * np.exp(-z_m / 8000.0))),
        "PH": ("Zyx", np.zeros((nz + 1, ny, nx))),
        "PHB": ("Zyx", np.broadcast_to(9.81 * z_w[:, None, None], (nz + 1, ny, nx))),
        "HGT": ("yx", np.zeros((ny, nx))),
        "PSFC": ("yx", np.full((ny, nx), 1.0e5)),
        "U": ("zyX", np.concatenate([u, u[:, :, -1:]], axis=2)),
        "V": ("zYx", np.zeros((nz, ny + 1, nx))),
        "U10": ("yx", np.zeros((ny, nx))),
        "V10": ("yx", np.zeros((ny, nx))),
        "XLAT": ("yx", np.full((ny, nx), 40.0)),
        "COSALPHA": ("yx", np.ones((ny, nx))),
        "SINALPHA": ("yx", np.zeros((ny, nx))),
    }
    f = wrf.WrfFile(write_fields(tmp_path / "straight.nc", nz, ny, nx, fields))
    # A storm moving along the shear makes no angle with it; one moving across, 90 degrees;
    # the Bunkers right mover sits 7.5 m/s right of the mean, well across.
    np.testing.assert_allclose(f.getvar("critical_angle", storm_motion=(5.0, 0.0)), 0.0, atol=1e-6)
    np.testing.assert_allclose(f.getvar("critical_angle", storm_motion=(0.0, 5.0)), 90.0, atol=1e-9)
    np.testing.assert_allclose(f.getvar("critical_angle", storm_motion=(0.0, 0.0)), 0.0)
    mean = f.getvar("mean_wind_0_6km")
    want = math.degrees(math.atan2(-7.5, mean[0, 0, 0]))
    np.testing.assert_allclose(f.getvar("critical_angle"), abs(want), rtol=1e-9)


# --------------------------------------------------------------------------- peers


@pytest.mark.peer
def test_stp_and_scp_against_metpy_on_the_same_ingredients(katrina):
    mpcalc = pytest.importorskip("metpy.calc")
    from metpy.units import units

    g = ingredients(katrina)
    stp = mpcalc.significant_tornado(
        g["sbcape"] * units("J/kg"), g["lcl_sb"] * units.m, g["srh1"] * units("m^2/s^2"), g["shear6"] * units("m/s")
    ).m_as("")
    # MetPy lets negative CAPE or helicity through; ours takes max(..., 0).
    both = (g["srh1"] > 0.0) & (g["sbcape"] > 0.0)
    np.testing.assert_allclose(katrina.getvar("stp_fixed")[both], stp[both], rtol=1e-12)
    assert (katrina.getvar("stp_fixed")[~both] == 0.0).all()
    scp = mpcalc.supercell_composite(
        g["mucape"] * units("J/kg"), g["esrh"] * units("m^2/s^2"), g["ebwd"] * units("m/s")
    ).m_as("")
    # MetPy's SCP has no inhibition term; ours multiplies it in.
    cin = np.where(g["mucin"] > -40.0, 1.0, -40.0 / np.minimum(g["mucin"], -0.01))
    pos_esrh = g["esrh"] > 0.0
    assert pos_esrh.any()
    np.testing.assert_allclose(katrina.getvar("scp")[pos_esrh], (scp * cin)[pos_esrh], rtol=1e-12)


@pytest.mark.peer
def test_critical_angle_against_metpy(katrina):
    mpcalc = pytest.importorskip("metpy.calc")
    from metpy.units import units

    # The Mercator file has no rotation: grid winds are earth winds.
    ua, va = katrina.getvar("ua"), katrina.getvar("va")
    z, p = katrina.getvar("height_agl"), katrina.getvar("pressure")
    u10, v10, ps = katrina.getvar("U10"), katrina.getvar("V10"), katrina.getvar("PSFC") / 100.0
    rm = katrina.getvar("bunkers_rm")
    ours = katrina.getvar("critical_angle")
    worst = 0.0
    for j, i in [(0, 0), (10, 30), (25, 25), (40, 12), (47, 47)]:
        got = mpcalc.critical_angle(
            np.concatenate([[ps[j, i]], p[:, j, i]]) * units.hPa,
            np.concatenate([[u10[j, i]], ua[:, j, i]]) * units("m/s"),
            np.concatenate([[v10[j, i]], va[:, j, i]]) * units("m/s"),
            np.concatenate([[0.0], z[:, j, i]]) * units.m,
            rm[0, j, i] * units("m/s"),
            rm[1, j, i] * units("m/s"),
        ).m_as("degrees")
        worst = max(worst, abs(got - ours[j, i]))
    # MetPy takes the 500-m wind at the pressure of 500 m, linear in ln p; ours is linear in
    # height on the same column. Measured: at most 0.016 degrees apart.
    assert worst < 0.05, worst


# The Omaha sounding of 2014-06-16 (p hPa, z m MSL, T and Td degC, u and v knots) and
# SHARPpy's values for it, as in tests/cpp/sounding_columns.hpp.
OAX = dict(
    pres=[965, 936.87, 925, 904.95, 873.9, 850, 814.51, 786.13, 758.66, 731.9, 705.87, 700, 655.96, 632.14, 608.51, 563.33, 500, 482.28, 400, 393.5, 317.73, 300, 278.01, 250, 231.1, 210.06, 200, 190.76, 173.03, 164.72, 158, 150, 149.25, 142.11, 129.02, 122.9, 117.03, 100],
    hght=[350, 610, 722, 914, 1219, 1460, 1829, 2134, 2438, 2743, 3048, 3118, 3658, 3962, 4267, 4877, 5820, 6096, 7500, 7620, 9144, 9540, 10058, 10770, 11278, 11887, 12200, 12497, 13106, 13411, 13668.93, 13990, 14021, 14326, 14935, 15240, 15545, 16520],
    tmpc=[27.8, 25.51, 24.6, 23.05, 22.02, 21, 19.63, 17.57, 16.49, 14.64, 11.99, 11.6, 7.97, 5.72, 3.1, -2.48, -11.1, -13.14, -21.7, -22.52, -35.59, -38.9, -43.14, -49.1, -52.95, -56.35, -58.1, -59.78, -60.66, -62.2, -63.5, -62.3, -62.25, -56.43, -58.4, -58.7, -61.23, -61.9],
    dwpc=[23.8, 21.72, 21.2, 20.43, 16.98, 14, 8.65, 12.72, 5.16, 2.45, 3.99, 2.6, -2.38, -12.99, -17.37, -21.19, -27.1, -28.14, -41.7, -44.19, -53.82, -49.9, -54.39, -62.1, -65.12, -69.07, -71.1, -73.55, -74.88, -77.38, -79.5, -77.3, -77.25, -73.39, -77.07, -79.7, -81.59, -81.9],
    u=[-11.5, -17.2015573, -16.995, -14.364846, -4.35778714, -6.123234e-15, 12.1670833, 15.7329266, 25, 25, 27.495, 29.2466625, 33.9411255, 32.9475715, 33.7059555, 35.2380444, 47.1280049, 43.5027738, 48.8640163, 49.794312, 45.4081731, 45.1052458, 49.2525579, 47.2707721, 30.5290403, 45.8249561, 41.8401773, 41.3619256, 50.7959677, 37.6807665, 38.9802979, 46.0543353, 49.794312, 36, 28.5594248, 12.7349931, 8.03580587, 27.7041527],
    v=[19.9185843, 24.5663698, 29.4362035, 39.4670901, 49.8097349, 50, 45.4081731, 43.2258606, 43.3012702, 43.3012702, 47.622737, 41.7685627, 33.9411255, 27.6462951, 28.2826548, 29.56823, 21.9761496, 20.2856766, 17.7850475, 18.1236474, 12.1670833, 16.4169669, 13.1971831, 8.33511253, 5.38309351, 4.00916417, 3.6605412, -7.29322346, 4.44407132, 10.0965309, 18.1768114, 16.7624072, 18.1236474, 6.61309272e-15, 5.03579715, 12.7349931, 11.4763201, 15.995],
)  # fmt: skip
OAX_SHARPPY = {"stp_fixed": 13.1247155, "stp_effective": 16.4840743, "scp": 70.6685865, "ship": 4.91812167}
OAX_SHARPPY_EHI = 5775.82678 * 355.118666 / 160000.0  # sbcape * 0-1 km SRH


def oax_file(path, dry=0.0):
    """The sounding on model levels 100 m apart (linear in height, ln p) in two columns; the
    second one's surface dewpoint `dry` degrees lower."""
    kt = 0.514444
    z_sfc = OAX["hght"][0]
    h = np.array(OAX["hght"]) - z_sfc
    z_w = np.arange(0.0, 15001.0, 100.0)
    z_m = 0.5 * (z_w[:-1] + z_w[1:])
    nz, ny, nx = z_m.size, 1, 2
    at = lambda key: np.interp(z_m, h, np.array(OAX[key], float))
    p = np.exp(np.interp(z_m, h, np.log(OAX["pres"]))) * 100.0
    t = at("tmpc") + 273.15
    e = lambda td: 6.112 * np.exp(17.67 * td / (td + 243.5))
    q = lambda td, p_pa: 0.622 * e(td) / (p_pa / 100.0 - e(td))
    shape = (nz, ny, nx)
    col = lambda a: np.broadcast_to(np.asarray(a, float)[:, None, None], shape)
    plane = lambda x: np.full((ny, nx), float(x))
    u, v = col(at("u") * kt), col(at("v") * kt)
    fields = {
        "P": ("zyx", np.zeros(shape)),
        "PB": ("zyx", col(p)),
        "T": ("zyx", col(t * (1.0e5 / p) ** 0.2857142857 - 300.0)),
        "QVAPOR": ("zyx", col(q(at("dwpc"), p))),
        "PH": ("Zyx", np.zeros((nz + 1, ny, nx))),
        "PHB": ("Zyx", np.broadcast_to(9.81 * (z_sfc + z_w)[:, None, None], (nz + 1, ny, nx))),
        "HGT": ("yx", plane(z_sfc)),
        "PSFC": ("yx", plane(OAX["pres"][0] * 100.0)),
        "T2": ("yx", plane(OAX["tmpc"][0] + 273.15)),
        "Q2": ("yx", q(OAX["dwpc"][0] - np.array([[0.0, dry]]), OAX["pres"][0] * 100.0)),
        "U": ("zyX", np.concatenate([u, u[:, :, -1:]], axis=2)),
        "V": ("zYx", np.concatenate([v, v[:, -1:, :]], axis=1)),
        "U10": ("yx", plane(OAX["u"][0] * kt)),
        "V10": ("yx", plane(OAX["v"][0] * kt)),
        "XLAT": ("yx", plane(41.3)),
        "COSALPHA": ("yx", plane(1.0)),
        "SINALPHA": ("yx", plane(0.0)),
    }
    return wrf.WrfFile(write_fields(path, nz, ny, nx, fields))


# Relative bounds. Measured (ours, SHARPpy): STP fixed 12.74 / 13.12, STP effective 16.52 /
# 16.48, SCP 67.19 / 70.67, SHIP 4.60 / 4.92, EHI 12.45 / 12.82. The causes: our columns are
# the sounding resampled to 100-m model levels, so the 0-1 km SRH is 344 (SHARPpy 355), the
# effective SRH 581 (612) and the 700-500 hPa lapse rate 8.38 (8.77, SHARPpy interpolates
# the sounding's own levels); SBCAPE agrees within 0.2 %.
OAX_BOUNDS = {"stp_fixed": 0.05, "stp_effective": 0.05, "scp": 0.08, "ship": 0.10, "ehi": 0.05}


@pytest.mark.peer
def test_omaha_sounding_against_sharppy(tmp_path):
    f = oax_file(tmp_path / "oax.nc")
    want = {**OAX_SHARPPY, "ehi": OAX_SHARPPY_EHI}
    got = {row: float(f.getvar(row, storm_motion_method="non_pressure_weighted")[0, 0]) for row in want}
    report = {row: (round(got[row], 3), round(want[row], 3)) for row in want}
    for row, bound in OAX_BOUNDS.items():
        assert abs(got[row] / want[row] - 1.0) <= bound, report


def test_stp_effective_needs_a_surface_based_layer(tmp_path):
    # The second column's surface dewpoint 10 K lower: its effective layer starts at the
    # first model level, so STP effective is 0 there, though its ingredients alone would
    # give plenty; SCP has no such gate.
    f = oax_file(tmp_path / "dry_surface.nc", dry=10.0)
    g = {k: v[0] for k, v in ingredients(f).items()}
    base = f.getvar("effective_inflow")[0][0]
    assert base[0] == 0.0 and base[1] > 0.0
    ungated = pos(g["mlcape"] / 1500.0) * l1(g["lcl_ml"]) * pos(g["esrh"] / 150.0) * s1(g["ebwd"])
    ungated *= np.clip((g["mlcin"] + 200.0) / 150.0, 0.0, 1.0)
    assert ungated[1] > 1.0
    stp, scp = f.getvar("stp_effective")[0], f.getvar("scp")[0]
    assert stp[0] == ungated[0] and stp[1] == 0.0
    assert scp[1] > 1.0


# --------------------------------------------------------------------------- entraining CAPE


@pytest.mark.parametrize("opts", [{}, {"storm_motion": (12.0, -3.0)}, {"parcel_type": "ml"}], ids=str)
def test_entraining_composites_are_built_from_ecape(katrina, opts):
    g = ingredients(katrina, **{k: v for k, v in opts.items() if k != "parcel_type"})
    ecape = lambda default: katrina.getvar("ecape", **{"parcel_type": default, **opts})
    np.testing.assert_allclose(
        katrina.getvar("ecape_ehi", **opts), ecape("sb") * g["srh1"] / 160000.0, rtol=1e-12, atol=1e-12
    )
    want = pos(ecape("mu") / 1000.0) * pos(g["esrh"] / 50.0) * s2(g["ebwd"])
    np.testing.assert_allclose(katrina.getvar("ecape_scp", **opts), want, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("row", ["ecape_ehi", "ecape_scp"])
def test_entraining_composites_keep_the_ecape_option_rules(katrina, row):
    with pytest.raises(RuntimeError, match="ecape variables do not support CAPE/SRH layer-bound options"):
        katrina.getvar(row, depth_m=1000.0)
    with pytest.raises(RuntimeError, match="ecape variables do not use storm_motion_method"):
        katrina.getvar(row, storm_motion_method="non_pressure_weighted")
