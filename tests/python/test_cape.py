"""CAPE family: lifted-parcel rows on analytic soundings, real files and a peer."""

import math

import numpy as np
import pytest

import wrf
from wrf_min import write_fields

netCDF4 = pytest.importorskip("netCDF4")

G = 9.81  # the readers' gravity: heights come back exactly
RD = 287.0
CP = 1004.5
KAPPA = 0.2857142857  # the readers turn theta into T with this exponent
HGT = 350.0  # terrain height: every height row is above ground

NY, NX = 2, 3
NZ = 50
# Staggered heights above ground, stretched: about 80 m apart near the ground, 20 km at the top.
Z_W = 20000.0 * np.linspace(0.0, 1.0, NZ + 1) ** 1.4
Z_M = 0.5 * (Z_W[:-1] + Z_W[1:])


def qsat(t_k, p_pa):
    es = 611.2 * np.exp(17.67 * (t_k - 273.15) / (t_k - 29.65))
    return 0.622 * es / (p_pa - es)


def weisman_klemp(z, p):
    """Temperature (K) and mixing ratio (kg/kg) at height z over ground and pressure p (Pa)."""
    z_tr, theta_tr, t_tr = 12000.0, 343.0, 213.0
    if z <= z_tr:
        theta = 300.0 + (theta_tr - 300.0) * (z / z_tr) ** 1.25
        rh = 1.0 - 0.75 * (z / z_tr) ** 1.25
    else:
        theta = theta_tr * math.exp(G / (CP * t_tr) * (z - z_tr))
        rh = 0.25
    t = theta * (p / 100000.0) ** KAPPA
    return t, min(rh * qsat(t, p), 0.014)


def dry_slot(z, p):
    """Weisman-Klemp with one dry model level (level 9, near 1960 m)."""
    t, q = weisman_klemp(z, p)
    return t, (0.0005 if 1850.0 < z < 2100.0 else q)


def stable(z, p):
    """Isothermal and dry: a lifted parcel is colder than its surroundings everywhere."""
    return 280.0, 0.002


def integrate(sounding, p_sfc=100000.0, dz=10.0):
    """Hydrostatic pressure at Z_W and Z_M for a sounding; also the surface T and q."""
    def dpdz(z, p):
        t, q = sounding(z, p)
        return -G * p / (RD * t * (1.0 + 0.61 * q))

    wanted = np.sort(np.concatenate([Z_M, Z_W]))
    out, z, p = {}, 0.0, p_sfc
    for target in wanted:
        while z < target - 1e-9:
            h = min(dz, target - z)
            k1 = dpdz(z, p)
            k2 = dpdz(z + h / 2, p + h / 2 * k1)
            k3 = dpdz(z + h / 2, p + h / 2 * k2)
            k4 = dpdz(z + h, p + h * k3)
            p += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
            z += h
        out[target] = p
    p_m = np.array([out[z] for z in Z_M])
    tq = np.array([sounding(z, p) for z, p in zip(Z_M, p_m)])
    return p_m, tq[:, 0], tq[:, 1], sounding(0.0, p_sfc)


def write_soundings(path, columns, ny=NY, nx=NX):
    """A WRF file whose column j*nx+i holds the sounding columns[j*nx+i] (a function of z, p)."""
    cache = {}
    shape = (NZ, ny, nx)
    p, th, q = np.empty(shape), np.empty(shape), np.empty(shape)
    psfc, t2, q2 = np.empty((ny, nx)), np.empty((ny, nx)), np.empty((ny, nx))
    for n, sounding in enumerate(columns):
        if sounding not in cache:
            cache[sounding] = integrate(sounding)
        p_m, t_m, q_m, (t0, q0) = cache[sounding]
        j, i = divmod(n, nx)
        p[:, j, i], th[:, j, i], q[:, j, i] = p_m, t_m * (100000.0 / p_m) ** KAPPA - 300.0, q_m
        psfc[j, i], t2[j, i], q2[j, i] = 100000.0, t0, q0
    u = 10.0 * np.minimum(Z_M / 6000.0, 1.0)[:, None, None]
    fields = {
        "P": ("zyx", np.zeros(shape)),
        "PB": ("zyx", p),
        "T": ("zyx", th),
        "QVAPOR": ("zyx", q),
        "PH": ("Zyx", np.zeros((NZ + 1, ny, nx))),
        "PHB": ("Zyx", np.broadcast_to(G * (HGT + Z_W)[:, None, None], (NZ + 1, ny, nx))),
        "HGT": ("yx", np.full((ny, nx), HGT)),
        "PSFC": ("yx", psfc),
        "T2": ("yx", t2),
        "Q2": ("yx", q2),
        "U": ("zyX", np.broadcast_to(u, (NZ, ny, nx + 1))),
        "V": ("zYx", np.zeros((NZ, ny + 1, nx))),
        "W": ("Zyx", np.zeros((NZ + 1, ny, nx))),
    }
    return wrf.WrfFile(write_fields(path, NZ, ny, nx, fields))


@pytest.fixture(scope="module")
def wk(tmp_path_factory):
    return write_soundings(tmp_path_factory.mktemp("cape") / "wk.nc", [weisman_klemp] * (NY * NX))


@pytest.fixture(scope="module")
def calm(tmp_path_factory):
    return write_soundings(tmp_path_factory.mktemp("cape") / "stable.nc", [stable] * (NY * NX))


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    cols = [weisman_klemp if n % 2 == 0 else stable for n in range(NY * NX)]
    is_wk = np.arange(NY * NX).reshape(NY, NX) % 2 == 0
    return write_soundings(tmp_path_factory.mktemp("cape") / "mixed.nc", cols), is_wk


PARCELS = ("sb", "ml", "mu")
TWO_D = [f"{p}{kind}" for p in PARCELS for kind in ("cape", "cin", "3cape", "6cape")]
TWO_D += ["lcl", "lfc", "el", "cape", "cin", "effective_cape"]


def td_from_q(p_hpa, q):
    q = np.maximum(q, 0.0)
    e = np.maximum(p_hpa * q / (q + 0.622), 0.001)
    return (243.5 * np.log(e) - 440.8) / (19.48 - np.log(e))


# --------------------------------------------------------------------------- invariants


def test_weisman_klemp_is_unstable_and_every_column_alike(wk):
    sb = {name: wk.getvar(name) for name in ("sbcape", "sbcin", "lcl", "lfc", "el")}
    for name, v in sb.items():
        assert v.shape == (NY, NX), name
        np.testing.assert_array_equal(v, np.broadcast_to(v[0, 0], (NY, NX)), err_msg=name)
    cape, cin, lcl, lfc, el = (sb[k][0, 0] for k in ("sbcape", "sbcin", "lcl", "lfc", "el"))
    # 14 g/kg under a 300 K boundary layer: a classic strongly unstable sounding.
    assert 1500.0 < cape < 4000.0 and -100.0 < cin <= 0.0
    assert 500.0 < lcl < 1500.0 and lcl <= lfc < 3000.0 and 9000.0 < el < 16000.0
    for p in PARCELS:
        full, c3, c6 = (wk.getvar(f"{p}{k}")[0, 0] for k in ("cape", "3cape", "6cape"))
        assert 0.0 < c3 < c6 < full, p


@pytest.mark.parametrize("parcel", PARCELS)
@pytest.mark.parametrize("top", [3000, 6000])
def test_depth_limited_rows_are_the_parcel_cape_with_that_top(wk, parcel, top):
    limited = f"{parcel}{top // 1000}cape"
    want = wk.getvar(f"{parcel}cape", top_m=float(top))
    np.testing.assert_array_equal(wk.getvar(limited), want)
    # The fixed top wins over the caller's.
    np.testing.assert_array_equal(wk.getvar(limited, top_m=1234.0), want)
    assert not np.array_equal(wk.getvar(f"{parcel}cape", top_m=1234.0), want)


def test_top_height_limits_cape_and_keeps_the_parcel(wk):
    full = wk.getvar("sbcape")
    low = wk.getvar("sbcape", top_m=200.0)  # under the LCL: nothing positive counted
    np.testing.assert_array_equal(low, 0.0)
    np.testing.assert_array_equal(wk.getvar("lcl", top_m=200.0), wk.getvar("lcl"))
    tops = [500.0, 2000.0, 4000.0, 8000.0, 30000.0]
    capes = [wk.getvar("sbcape", top_m=t)[0, 0] for t in tops]
    assert capes == sorted(capes) and capes[-1] == pytest.approx(full[0, 0], rel=1e-12)


@pytest.mark.parametrize("parcel", [None, "sb", "ml", "mu"])
def test_cape2d_stacks_the_parcel_rows(wk, parcel):
    stack = wk.getvar("cape2d", parcel_type=parcel)
    assert stack.shape == (4, NY, NX)
    p = parcel or "ml"  # cape2d alone defaults to the mixed layer
    np.testing.assert_array_equal(stack[0], wk.getvar(f"{p}cape"))
    np.testing.assert_array_equal(stack[1], wk.getvar(f"{p}cin"))
    np.testing.assert_array_equal(stack[2], wk.getvar("lcl", parcel_type=p))
    np.testing.assert_array_equal(stack[3], wk.getvar("lfc", parcel_type=p))
    np.testing.assert_array_equal(stack, wk.getvar("cape2d", parcel_type=p))


def test_generic_rows_default_to_the_surface_parcel(wk):
    np.testing.assert_array_equal(wk.getvar("cape"), wk.getvar("sbcape"))
    np.testing.assert_array_equal(wk.getvar("cin"), wk.getvar("sbcin"))
    for p in ("ml", "mu"):
        np.testing.assert_array_equal(wk.getvar("cape", parcel_type=p), wk.getvar(f"{p}cape"))
        np.testing.assert_array_equal(wk.getvar("cin", parcel_type=p), wk.getvar(f"{p}cin"))
    for name in ("lcl", "lfc", "el"):
        np.testing.assert_array_equal(wk.getvar(name), wk.getvar(name, parcel_type="sb"), err_msg=name)
    # The three parcels differ in every row on this sounding, so the defaults and the parcel
    # texts tested here are telling.
    for name in ("cape", "cin", "lcl", "lfc", "el"):
        values = {p: wk.getvar(name, parcel_type=p)[0, 0] for p in PARCELS}
        assert len(set(values.values())) == 3, (name, values)


@pytest.mark.parametrize("text,same_as", [("MU ", "mu"), (" Ml", "ml"), ("SB", "sb"), ("foo", "sb"), ("", "sb"),
                                          ("mixed", "sb")])
@pytest.mark.parametrize("row", ["cape", "cin", "lcl", "lfc", "el", "cape2d"])
def test_parcel_text_is_trimmed_lowered_and_never_refused(wk, row, text, same_as):
    np.testing.assert_array_equal(wk.getvar(row, parcel_type=text), wk.getvar(row, parcel_type=same_as))


@pytest.mark.parametrize("parcel", PARCELS)
def test_stable_column_has_no_positive_area(calm, parcel):
    stack = calm.getvar("cape2d", parcel_type=parcel)
    np.testing.assert_array_equal(stack[0], 0.0)
    np.testing.assert_array_equal(stack[1], 0.0)
    assert np.isfinite(stack[2]).all() and (stack[2] > 0.0).all()
    assert np.isnan(stack[3]).all()
    np.testing.assert_array_equal(calm.getvar("el", parcel_type=parcel), 0.0)
    for kind in ("3cape", "6cape"):
        np.testing.assert_array_equal(calm.getvar(f"{parcel}{kind}"), 0.0)


def test_stable_column_has_no_effective_layer_and_no_cape3d(calm):
    np.testing.assert_array_equal(calm.getvar("effective_inflow"), np.zeros((2, NY, NX)))
    np.testing.assert_array_equal(calm.getvar("effective_cape"), 0.0)
    np.testing.assert_array_equal(calm.getvar("cape3d"), np.zeros((NZ, NY, NX)))


def test_columns_do_not_mix(wk, calm, mixed):
    f, is_wk = mixed
    for name in TWO_D + ["cape2d", "cape3d", "effective_inflow"]:
        got, a, b = f.getvar(name), wk.getvar(name), calm.getvar(name)
        want = np.where(is_wk, a, b)
        np.testing.assert_array_equal(got, want, err_msg=name)


def test_cape3d_lifts_a_parcel_from_every_level(wk):
    c3 = wk.getvar("cape3d")
    assert c3.shape == (NZ, NY, NX)
    np.testing.assert_array_equal(c3[-1], 0.0)
    assert (c3 >= 0.0).all() and c3[0, 0, 0] > 1000.0
    # Level k's CAPE is that of a custom parcel with level k's state.
    p, tc, td = (wk.getvar(n)[:, 0, 0] for n in ("pressure", "tc", "td"))
    high = int(np.nonzero(p > 100.0)[0][-1])  # the highest level a custom parcel may start from
    for k in (0, 7, NZ // 2, high):
        got = wk.getvar("cape", parcel_pressure=p[k], parcel_temperature=tc[k], parcel_dewpoint=td[k])
        np.testing.assert_allclose(c3[k], got, rtol=1e-9, atol=1e-9, err_msg=f"level {k}")


def test_effective_inflow_layer(wk):
    layer = wk.getvar("effective_inflow")
    assert layer.shape == (2, NY, NX)
    base, top = layer
    ecape = wk.getvar("effective_cape")
    assert ((ecape == 0.0) | (ecape >= 100.0)).all()
    # The moist boundary layer qualifies from the ground up; its best parcel is at least the surface one.
    np.testing.assert_array_equal(base, 0.0)
    assert (top > 0.0).all() and (top < 12000.0).all()
    assert (ecape >= wk.getvar("sbcape") - 1e-9).all()


def test_effective_inflow_layer_ends_at_the_first_level_that_fails(tmp_path):
    # Levels 0-8 and 10-12 qualify, the dry level 9 does not: the layer is the lower run only.
    f = write_soundings(tmp_path / "slot.nc", [dry_slot] * (NY * NX))
    p, tc, td = (f.getvar(n)[:, 0, 0] for n in ("pressure", "tc", "td"))
    z = f.getvar("height_agl")[:, 0, 0]
    lifted = [(f.getvar("cape", parcel_pressure=p[k], parcel_temperature=tc[k], parcel_dewpoint=td[k])[0, 0],
               f.getvar("cin", parcel_pressure=p[k], parcel_temperature=tc[k], parcel_dewpoint=td[k])[0, 0])
              for k in range(14)]
    qualifies = [cape >= 100.0 and cin >= -250.0 for cape, cin in lifted]
    assert qualifies == [True] * 9 + [False] + [True] * 3 + [False], lifted
    base, top = f.getvar("effective_inflow")
    np.testing.assert_array_equal(base, 0.0)
    np.testing.assert_array_equal(top, z[8])
    np.testing.assert_array_equal(f.getvar("effective_cape"), max(c for c, _ in lifted[:9]))


def test_effective_inflow_layer_can_end_at_the_second_highest_level(tmp_path):
    # Five saturated levels cooling 20 K per 100 hPa: a parcel from every level but the top one is
    # buoyant through the levels above it. The top level lifts no parcel, so the layer (surface
    # included) ends at the level below it.
    p_hpa = np.array([950.0, 850.0, 750.0, 650.0, 550.0])
    t_k = np.array([293.15, 273.15, 253.15, 233.15, 213.15])
    z_w = np.array([0.0, 800.0, 1700.0, 2700.0, 3800.0, 5000.0])
    nz, shape = len(p_hpa), (len(p_hpa), 1, 1)
    level = lambda v: np.broadcast_to(np.asarray(v)[:, None, None], shape)
    fields = {
        "P": ("zyx", np.zeros(shape)),
        "PB": ("zyx", level(100.0 * p_hpa)),
        "T": ("zyx", level(t_k * (1000.0 / p_hpa) ** KAPPA - 300.0)),
        "QVAPOR": ("zyx", level(qsat(t_k, 100.0 * p_hpa))),
        "PH": ("Zyx", np.zeros((nz + 1, 1, 1))),
        "PHB": ("Zyx", np.broadcast_to(G * (HGT + z_w)[:, None, None], (nz + 1, 1, 1))),
        "HGT": ("yx", np.full((1, 1), HGT)),
        "PSFC": ("yx", np.full((1, 1), 100000.0)),
        "T2": ("yx", np.full((1, 1), 303.15)),
        "Q2": ("yx", np.full((1, 1), qsat(303.15, 100000.0))),
    }
    f = wrf.WrfFile(write_fields(tmp_path / "short.nc", nz, 1, 1, fields))
    p, tc, td = (f.getvar(n)[:, 0, 0] for n in ("pressure", "tc", "td"))
    z = f.getvar("height_agl")[:, 0, 0]
    lifted = [(f.getvar("sbcape")[0, 0], f.getvar("sbcin")[0, 0])]
    for k in range(nz - 1):
        parcel = dict(parcel_pressure=p[k], parcel_temperature=tc[k], parcel_dewpoint=td[k])
        lifted.append((f.getvar("cape", **parcel)[0, 0], f.getvar("cin", **parcel)[0, 0]))
    assert all(cape >= 100.0 and cin >= -250.0 for cape, cin in lifted), lifted
    base, top = f.getvar("effective_inflow")
    np.testing.assert_array_equal(base, 0.0)
    np.testing.assert_array_equal(top, z[nz - 2])
    np.testing.assert_array_equal(f.getvar("effective_cape"), max(c for c, _ in lifted))


# --------------------------------------------------------------------------- custom parcel


def test_custom_parcel_at_the_surface_is_the_surface_parcel(wk):
    psfc, t2, q2 = (float(wk.getvar(n)[0, 0]) for n in ("PSFC", "T2", "Q2"))
    parcel = dict(parcel_pressure=psfc / 100.0, parcel_temperature=t2 - 273.15,
                  parcel_dewpoint=float(td_from_q(psfc / 100.0, q2)))
    for row in ("cape", "cin"):
        np.testing.assert_allclose(wk.getvar(row, **parcel), wk.getvar(f"sb{row}"), rtol=1e-9, atol=1e-9)
        # One or two of the three values: ignored, the parcel type is used.
        partial = {k: v for k, v in parcel.items() if k != "parcel_dewpoint"}
        np.testing.assert_array_equal(wk.getvar(row, parcel_type="ml", **partial), wk.getvar(f"ml{row}"))
    # A parcel above the model top keeps no level: nothing to lift through.
    np.testing.assert_array_equal(wk.getvar("cape", parcel_pressure=101.0, parcel_temperature=-60.0,
                                            parcel_dewpoint=-80.0), 0.0)
    # The ends of the plausible ranges are accepted.
    for p, t in ((1100.0, 20.0), (100.5, -60.0), (850.0, 70.0), (850.0, -99.9)):
        assert np.isfinite(wk.getvar("cape", parcel_pressure=p, parcel_temperature=t, parcel_dewpoint=t)).all()


BAD_PARCELS = [
    # (pressure, temperature, dewpoint, the option named, its unit)
    (100.0, 20.0, 10.0, "parcel_pressure", "hPa"),
    (1100.5, 20.0, 10.0, "parcel_pressure", "hPa"),
    (85000.0, 20.0, 10.0, "parcel_pressure", "hPa"),  # Pa
    (0.0, 20.0, 10.0, "parcel_pressure", "hPa"),
    (-850.0, 20.0, 10.0, "parcel_pressure", "hPa"),
    (float("nan"), 20.0, 10.0, "parcel_pressure", "hPa"),
    (float("inf"), 20.0, 10.0, "parcel_pressure", "hPa"),
    (850.0, 293.15, 10.0, "parcel_temperature", "degC"),  # K
    (850.0, 70.5, 10.0, "parcel_temperature", "degC"),
    (850.0, -100.0, -110.0, "parcel_temperature", "degC"),
    (850.0, float("nan"), 10.0, "parcel_temperature", "degC"),
    (850.0, 20.0, 283.15, "parcel_dewpoint", "degC"),  # K
    (850.0, 20.0, -100.0, "parcel_dewpoint", "degC"),
    (850.0, 20.0, float("-inf"), "parcel_dewpoint", "degC"),
]


@pytest.mark.parametrize("p,t,td,option,unit", BAD_PARCELS)
@pytest.mark.parametrize("row", ["cape", "cin"])
def test_custom_parcel_out_of_range_is_refused(wk, row, p, t, td, option, unit):
    before = wk.getvar("sbcape")
    with pytest.raises(RuntimeError, match=f"(?s){option}.*{unit}"):
        wk.getvar(row, parcel_pressure=p, parcel_temperature=t, parcel_dewpoint=td)
    np.testing.assert_array_equal(wk.getvar("sbcape"), before)  # the file stays usable


# --------------------------------------------------------------------------- real files

REAL = [
    "salem_wrf_d01_allvars_cropped.nc",
    "salem_wrf_d01_allvars_cropped_cdf1.nc",
    "salem_wrf_d01_allvars_cropped_cdf5.nc",
    "salem_wrf_d01_allvars_cropped_compressed.nc",
    "wrfpython_ci_test_file.nc",
    "wrfpython_ci_test_file_cdf2.nc",
]


def open_real(shared_data, name):
    path = shared_data / "wrf" / name
    if not path.exists():
        pytest.skip(f"{name} is absent")
    try:
        return wrf.WrfFile(str(path))
    except (OSError, RuntimeError) as exc:
        pytest.skip(f"{name} does not open in this build: {exc}")


@pytest.mark.parametrize("name", REAL)
def test_real_files_keep_the_promises(shared_data, name):
    f = open_real(shared_data, name)
    rows = {row: f.getvar(row, timeidx=0) for row in TWO_D + ["cape2d", "cape3d", "effective_inflow"]}
    for row, v in rows.items():
        v = v[:3] if row == "cape2d" else v  # its fourth plane is the LFC
        assert (np.isfinite(v) | (row == "lfc")).all(), row
    for p in PARCELS:
        for kind in ("cape", "3cape", "6cape"):
            assert (rows[f"{p}{kind}"] >= 0.0).all(), f"{p}{kind}"
        assert (rows[f"{p}cin"] <= 0.0).all(), f"{p}cin"
        np.testing.assert_array_equal(f.getvar(f"{p}cape", timeidx=0, top_m=3000.0), rows[f"{p}3cape"])
    assert (rows["cape3d"] >= 0.0).all() and (rows["cape3d"][-1] == 0.0).all()
    assert (rows["el"] >= 0.0).all() and (rows["lcl"] >= 0.0).all()
    lfc = rows["lfc"]
    assert (np.isnan(lfc) | (lfc >= rows["lcl"])).all()
    stack = rows["cape2d"]
    np.testing.assert_array_equal(stack[0], rows["mlcape"])
    np.testing.assert_array_equal(stack[1], rows["mlcin"])
    np.testing.assert_array_equal(stack[2], f.getvar("lcl", timeidx=0, parcel_type="ml"))
    np.testing.assert_array_equal(stack[3], f.getvar("lfc", timeidx=0, parcel_type="ml"))
    base, top = rows["effective_inflow"]
    assert (base >= 0.0).all() and (top >= base).all()
    ecape = rows["effective_cape"]
    assert ((ecape == 0.0) | (ecape >= 100.0)).all()
    assert ((ecape > 0.0) | ((base == 0.0) & (top == 0.0))).all()


# --------------------------------------------------------------------------- peer


def our_column(f, j=0, i=0, t=0):
    """The surface-augmented column the rows lift through: p (hPa), T and Td (degC)."""
    p = f.getvar("pressure", timeidx=t)[:, j, i]
    tc = f.getvar("tc", timeidx=t)[:, j, i]
    td = np.minimum(f.getvar("td", timeidx=t)[:, j, i], tc)
    ps = f.getvar("PSFC", timeidx=t)[j, i] / 100.0
    ts = f.getvar("T2", timeidx=t)[j, i] - 273.15
    tds = min(float(td_from_q(ps, f.getvar("Q2", timeidx=t)[j, i])), ts)
    keep = p < ps
    return np.concatenate([[ps], p[keep]]), np.concatenate([[ts], tc[keep]]), np.concatenate([[tds], td[keep]])


def metpy_cape_cin(p, tc, td):
    mpcalc = pytest.importorskip("metpy.calc")
    from metpy.units import units

    P, T, Td = p * units.hPa, tc * units.degC, td * units.degC
    out = {
        "sb": mpcalc.surface_based_cape_cin(P, T, Td),
        "ml": mpcalc.mixed_layer_cape_cin(P, T, Td, depth=100 * units.hPa),
        "mu": mpcalc.most_unstable_cape_cin(P, T, Td, depth=300 * units.hPa),
    }
    return {k: (c.m_as("J/kg"), n.m_as("J/kg")) for k, (c, n) in out.items()}


def compare(f, columns, t=0):
    """Per parcel: arrays of (ours, MetPy's) CAPE and CIN over the columns."""
    res = {p: {"cape": [], "cin": []} for p in PARCELS}
    ours = {(p, k): f.getvar(f"{p}{k}", timeidx=t) for p in PARCELS for k in ("cape", "cin")}
    for j, i in columns:
        theirs = metpy_cape_cin(*our_column(f, j, i, t))
        for p in PARCELS:
            for n, k in enumerate(("cape", "cin")):
                res[p][k].append((ours[p, k][j, i], theirs[p][n]))
    return {p: {k: np.array(v) for k, v in d.items()} for p, d in res.items()}


# Measured against MetPy 1.7 (ours minus MetPy). MetPy lifts with plain temperature where we
# use virtual temperature, integrates the moist adiabat where we use a polynomial fit, mixes
# the layer by pressure-weighted mean mixing ratio (ours: mean dewpoint) and counts the
# mixed layer's own CIN differently. On the Weisman-Klemp column our CAPE is higher by 11 %
# (sb), 14 % (ml) and 10 % (mu), CIN within 19 J/kg; virtual temperature alone accounts for
# about a third of the sb gap. Over 210 columns of the peer file at time 0: sb and mu CAPE
# -46 to +28 J/kg, CIN both 0; ml CAPE +0.4 to +210 J/kg, CIN -85 to +54 J/kg (marginal
# columns where MetPy finds no LFC at all). Bounds: (CAPE relative or absolute, CIN J/kg).
WK_BOUNDS = {"sb": (0.15, 5.0), "ml": (0.18, 25.0), "mu": (0.15, 5.0)}
REAL_BOUNDS = {"sb": (60.0, 5.0), "ml": (250.0, 100.0), "mu": (60.0, 5.0)}


@pytest.mark.peer
def test_weisman_klemp_against_metpy(wk):
    got = compare(wk, [(0, 0)])
    report = {p: {k: tuple(np.round(v[0], 1)) for k, v in d.items()} for p, d in got.items()}
    for p, (rel, cin_bound) in WK_BOUNDS.items():
        (oc, mc), (on, mn) = got[p]["cape"][0], got[p]["cin"][0]
        assert 0.0 <= oc - mc <= rel * mc, (p, report)
        assert abs(on - mn) <= cin_bound, (p, report)
    # Surface LCL: MetPy's pressure, put on our heights by ln p.
    mpcalc = pytest.importorskip("metpy.calc")
    from metpy.units import units

    p, tc, td = our_column(wk)
    p_lcl = mpcalc.lcl(p[0] * units.hPa, tc[0] * units.degC, td[0] * units.degC)[0].m_as("hPa")
    z = np.concatenate([[0.0], wk.getvar("height_agl")[:, 0, 0]])
    want = np.interp(-np.log(p_lcl), -np.log(p), z)
    assert abs(wk.getvar("lcl")[0, 0] - want) <= 30.0, (wk.getvar("lcl")[0, 0], want)


@pytest.mark.peer
def test_real_columns_against_metpy(shared_data):
    f = open_real(shared_data, "wrfpython_ci_test_file.nc")
    cape = f.getvar("sbcape", timeidx=0)
    # The most and least unstable columns and a few in between.
    order = np.argsort(cape, axis=None)
    picks = [np.unravel_index(order[n], cape.shape) for n in np.linspace(0, order.size - 1, 8).astype(int)]
    got = compare(f, picks)
    report = {p: {k: np.round(v, 1).tolist() for k, v in d.items()} for p, d in got.items()}
    for p, (cape_bound, cin_bound) in REAL_BOUNDS.items():
        ours, theirs = got[p]["cape"].T
        assert (np.abs(ours - theirs) <= cape_bound).all(), (p, report)
        ours, theirs = got[p]["cin"].T
        assert (np.abs(ours - theirs) <= cin_bound).all(), (p, report)
