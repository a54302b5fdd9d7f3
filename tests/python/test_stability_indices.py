"""Stability, moisture and fire-weather rows: real files, high terrain, options, analytic
soundings and peers (MetPy for K index, total totals and downdraft CAPE; the published
SHARPpy definition for the layer-mean RH rows)."""

import math

import numpy as np
import pytest

import wrf
from test_cape import NX, NY, NZ, open_real, our_column, stable, weisman_klemp, write_soundings
from wrf_min import write_fields

ROWS = ["lapse_rate", "lapse_rate_700_500", "lapse_rate_0_3km", "freezing_level", "wet_bulb_0", "k_index",
        "total_totals", "mean_mixr", "low_rh", "mid_rh", "dgz_rh", "lcl_temp", "convective_temp", "max_temp",
        "theta_w", "fosberg", "haines", "hdw", "dcape"]
# Rows that may be NaN: only where a pressure they need lies below ground or above the model top.
GAPPY = {"lapse_rate_700_500", "k_index", "total_totals", "mid_rh", "dgz_rh", "haines"}

KAPPA = 0.28571426
HIGH = "salem_wrf_d01_allvars_cropped.nc"  # surface pressures of 520-600 hPa
LOW = "wrfpython_ci_test_file.nc"  # lowland, model top near 500 hPa

REAL = [HIGH, "salem_wrf_d01_allvars_cropped_cdf1.nc", "salem_wrf_d01_allvars_cropped_cdf5.nc",
        "salem_wrf_d01_allvars_cropped_compressed.nc", LOW, "wrfpython_ci_test_file_cdf2.nc"]


def column_interp(p, v, x):
    """Linear in pressure on a column stored bottom up."""
    return float(np.interp(x, p[::-1], v[::-1], left=np.nan, right=np.nan))


@pytest.mark.parametrize("name", REAL)
def test_real_files_keep_the_promises(shared_data, name):
    f = open_real(shared_data, name)
    p = f.getvar("pressure", timeidx=0)
    values = {row: f.getvar(row, timeidx=0) for row in ROWS}
    for row, v in values.items():
        assert v.shape == (p.shape if row == "theta_w" else p.shape[1:]), row
        if row not in GAPPY:
            assert np.isfinite(v).all(), row
    assert (values["freezing_level"] >= 0.0).all() and (values["wet_bulb_0"] >= 0.0).all()
    assert (values["dcape"] >= 0.0).all() and (values["mean_mixr"] > 0.0).all()
    for row in ("low_rh", "mid_rh", "dgz_rh"):
        v = values[row][np.isfinite(values[row])]
        assert ((v >= 0.0) & (v <= 100.0)).all(), row
    assert ((values["fosberg"] >= 0.0) & (values["fosberg"] <= 100.0)).all()
    assert (values["hdw"] >= 0.0).all()
    assert (values["lcl_temp"] <= f.getvar("T2", timeidx=0) - 273.15 + 1e-9).all()
    # The 700-500 hPa rows are NaN exactly where a level pair misses one of the pressures.
    bracketed = lambda x: (p[0] >= x) & (p[-1] < x)  # noqa: E731
    np.testing.assert_array_equal(np.isnan(values["lapse_rate_700_500"]), ~(bracketed(700) & bracketed(500)))
    haines = values["haines"]
    np.testing.assert_array_equal(np.isnan(haines), ~(bracketed(950) & bracketed(850)))
    assert np.isin(haines[np.isfinite(haines)], [2, 3, 4, 5, 6]).all()


def test_high_terrain_has_no_low_level_haines_and_no_700_hpa_lapse_rate(shared_data):
    f = open_real(shared_data, HIGH)
    assert (f.getvar("PSFC") < 60500.0).all()
    for row in ("haines", "lapse_rate_700_500", "k_index", "total_totals"):
        assert np.isnan(f.getvar(row)).all(), row
    # A top above the model top has no temperature either; a layer above the ground has one.
    assert np.isnan(f.getvar("lapse_rate", bottom_p=500.0, top_p=10.0)).all()
    above_ground = f.getvar("lapse_rate", bottom_p=500.0, top_p=300.0)
    assert np.isfinite(above_ground).all() and (above_ground > 3.0).all() and (above_ground < 10.0).all()
    # The SHIP/VTP ingredient stays NaN where the row is, rather than measuring another layer.
    np.testing.assert_array_equal(f.getvar("lapse_rate", top_p=500.0), f.getvar("lapse_rate_700_500"))


def test_rows_against_their_definitions_on_one_column(shared_data):
    f = open_real(shared_data, LOW)
    ki = f.getvar("k_index")
    j, i = (int(v[0]) for v in np.nonzero(np.isfinite(ki)))
    p, t, td = our_column(f, j, i)
    at = lambda v, x: column_interp(p, v, x)  # noqa: E731
    want = {
        "k_index": at(t, 850) - at(t, 500) + at(td, 850) - (at(t, 700) - at(td, 700)),
        "total_totals": (at(t, 850) - at(t, 500)) + (at(td, 850) - at(t, 500)),
        # Exactly 2 K on the temperature 100 hPa above the ground, brought down dry-adiabatically.
        "max_temp": (at(t, p[0] - 100) + 273.15 + 2.0) * (p[0] / (p[0] - 100)) ** KAPPA - 273.15,
    }
    for row, value in want.items():
        assert f.getvar(row)[j, i] == pytest.approx(value, rel=1e-12, abs=1e-12), row
    # The 700-500 hPa lapse rate, from T and height linear in pressure between model levels.
    pm, tm, zm = (f.getvar(n)[:, j, i] for n in ("pressure", "tc", "height_agl"))
    dz = abs(column_interp(pm, zm, 500) - column_interp(pm, zm, 700)) / 1000.0
    lr = -(column_interp(pm, tm, 500) - column_interp(pm, tm, 700)) / dz
    assert f.getvar("lapse_rate_700_500")[j, i] == pytest.approx(lr, rel=1e-12)


LAPSE_SAME = [
    # (options, options giving the same field)
    ({}, {"bottom_m": 0.0, "top_m": 3000.0}),
    ({"top_p": 500.0}, {"bottom_p": 700.0, "top_p": 500.0}),
    ({"bottom_p": 700.0}, {"bottom_p": 700.0, "top_p": 500.0}),
]


@pytest.mark.parametrize("options,same", LAPSE_SAME)
def test_lapse_rate_defaults(shared_data, options, same):
    f = open_real(shared_data, LOW)
    np.testing.assert_array_equal(f.getvar("lapse_rate", **options), f.getvar("lapse_rate", **same))


def test_lapse_rate_rows_and_options(shared_data):
    f = open_real(shared_data, LOW)
    np.testing.assert_array_equal(f.getvar("lapse_rate_0_3km"), f.getvar("lapse_rate"))
    np.testing.assert_array_equal(f.getvar("lr75"), f.getvar("lapse_rate", bottom_p=700.0, top_p=500.0))
    # A pressure option turns the 0-3 km row into a pressure layer up to 500 hPa.
    np.testing.assert_array_equal(f.getvar("lapse_rate_0_3km", bottom_p=800.0),
                                  f.getvar("lapse_rate", bottom_p=800.0, top_p=500.0))
    # Layers of 10 m or less (or upside down) give 0, not NaN.
    for bottom, top in ((1000.0, 1000.0), (1000.0, 1010.0), (3000.0, 0.0)):
        np.testing.assert_array_equal(f.getvar("lapse_rate", bottom_m=bottom, top_m=top), 0.0)
    plain = f.getvar("lapse_rate", bottom_m=0.0, top_m=1000.0)
    virtual = f.getvar("lapse_rate", bottom_m=0.0, top_m=1000.0, use_virtual=True)
    assert np.isfinite(virtual).all() and not np.array_equal(plain, virtual)
    # A bottom at 10 m or more starts from the model levels, not the 2-m temperature.
    assert not np.array_equal(f.getvar("lapse_rate", bottom_m=9.0, top_m=3000.0),
                              f.getvar("lapse_rate", bottom_m=10.0, top_m=3000.0))


@pytest.mark.parametrize("option", ["bottom_m", "top_m", "bottom_p", "top_p"])
@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_lapse_rate_refuses_undefined_bounds(shared_data, option, value):
    f = open_real(shared_data, LOW)
    with pytest.raises(RuntimeError, match=option):
        f.getvar("lapse_rate", **{option: value})


@pytest.fixture(scope="module")
def soundings(tmp_path_factory):
    cols = [weisman_klemp if n % 2 == 0 else stable for n in range(NY * NX)]
    return write_soundings(tmp_path_factory.mktemp("indices") / "mixed.nc", cols)


def test_freezing_and_wet_bulb_zero_heights(soundings):
    fz, wb0 = soundings.getvar("freezing_level"), soundings.getvar("wet_bulb_0")
    tc, z = soundings.getvar("tc")[:, 0, 0], soundings.getvar("height_agl")[:, 0, 0]
    k = int(np.nonzero(tc < 0.0)[0][0])
    want = z[k - 1] + (0.0 - tc[k - 1]) / (tc[k] - tc[k - 1]) * (z[k] - z[k - 1])
    assert fz[0, 0] == pytest.approx(want, rel=1e-12)
    # Wet-bulb zero lies below the freezing level in unsaturated air.
    assert 0.0 < wb0[0, 0] < fz[0, 0]
    # The isothermal 7 degC column never freezes: 0, not NaN.
    assert fz[0, 1] == 0.0


def test_theta_w_is_a_3d_field_below_theta_e(soundings):
    tw = soundings.getvar("theta_w")
    assert tw.shape == (NZ, NY, NX)
    assert np.isfinite(tw).all() and (tw > 250.0).all()
    assert (tw <= soundings.getvar("theta_e") + 1e-9).all()


def surface_file(path, t2, q2, wind):
    """One row of columns with the given 2-m temperature (K), mixing ratio and 10-m wind (m/s)."""
    n = len(t2)
    flat = lambda v: ("yx", np.asarray(v, dtype=float).reshape(1, n))  # noqa: E731
    fields = {"T2": flat(t2), "Q2": flat(q2), "PSFC": flat([100000.0] * n), "U10": flat(wind),
              "V10": flat([0.0] * n)}
    return wrf.WrfFile(write_fields(str(path), 1, 1, n, fields))


def test_surface_fire_indices(tmp_path):
    # Bone dry and calm; saturated with wind; supersaturated; dry with wind.
    f = surface_file(tmp_path / "sfc.nc", [293.15, 293.15, 293.15, 303.15], [0.0, 0.0147, 0.05, 0.002],
                     [0.0, 10.0, 10.0, 10.0])
    fwi, hdw = f.getvar("fosberg")[0], f.getvar("hdw")[0]
    # RH 0: equilibrium moisture 0.03229, no wind.
    x = 0.03229 / 30.0
    assert fwi[0] == pytest.approx((1 - 2 * x + 1.5 * x * x - 0.5 * x ** 3) * 10.0 / 3.0, rel=1e-12)
    assert ((fwi >= 0.0) & (fwi <= 100.0)).all() and fwi[3] > fwi[1]
    # No vapour-pressure deficit once saturated, however windy.
    assert hdw[0] == 0.0 and hdw[2] == 0.0
    assert 0.0 <= hdw[1] < 0.1 * hdw[3]
    es = 6.112 * math.exp(17.67 * 30.0 / (30.0 + 243.5))
    e = 1000.0 * 0.002 / (0.002 + 0.622)
    assert hdw[3] == pytest.approx(10.0 * (es - e), rel=1e-12)


def fosberg_written(t2, q2, psfc, u10, v10):
    """Fosberg index and HDW in the order the formulas are written (C library exp)."""
    tc = t2 - 273.15
    q = q2 if q2 > 0.0 else 0.0
    e = (psfc / 100.0) * q / (q + 0.622)
    es = 6.112 * math.exp(17.67 * tc / (tc + 243.5))
    rh = min(max(100.0 * e / es, 0.0), 100.0)
    tf = 9.0 * tc / 5.0 + 32.0
    speed = math.sqrt(u10 * u10 + v10 * v10)
    mph = speed / 0.44704
    if rh <= 10.0:
        m = 0.03229 + 0.281073 * rh - 0.000578 * rh * tf
    elif rh <= 50.0:
        m = 2.22749 + 0.160107 * rh - 0.01478 * tf
    else:
        m = 21.0606 + 0.005565 * rh * rh - 0.00035 * rh * tf - 0.483199 * rh
    x = max(m / 30.0, 0.0)
    eta = 1.0 - 2.0 * x + 1.5 * x * x - 0.5 * x * x * x
    fwi = min(max(eta * math.sqrt(1.0 + mph * mph) * 10.0 / 3.0, 0.0), 100.0)
    vpd = es - e
    return fwi, (speed * vpd if vpd > 0.0 else math.nan)


@pytest.mark.parametrize("name", [HIGH, LOW])
def test_surface_indices_match_the_written_order_bit_for_bit(shared_data, name):
    f = open_real(shared_data, name)
    raw = [f.getvar(v).ravel() for v in ("T2", "Q2", "PSFC", "U10", "V10")]
    fwi, hdw = f.getvar("fosberg").ravel(), f.getvar("hdw").ravel()
    for i in range(fwi.size):
        want_fwi, want_hdw = fosberg_written(*(float(v[i]) for v in raw))
        assert fwi[i].hex() == want_fwi.hex(), i
        if not math.isnan(want_hdw):  # saturated points take the polynomial deficit
            assert hdw[i].hex() == want_hdw.hex(), i


def test_dcape_copies_are_the_callers_own(soundings):
    first = soundings.getvar("dcape")
    assert (first >= 0.0).all() and first[0, 0] > 300.0
    first[...] = -1.0
    again = soundings.getvar("downdraft_cape")
    assert (again >= 0.0).all()
    # A lake area that is not positive is no lake correction: the same field.
    np.testing.assert_array_equal(soundings.getvar("dcape", lake_interp=-1.0), again)


# --------------------------------------------------------------------------- peers


def metpy_indices(p, t, td):
    mpcalc = pytest.importorskip("metpy.calc")
    from metpy.units import units

    P, T, Td = p * units.hPa, t * units.degC, td * units.degC
    return {"k_index": mpcalc.k_index(P, T, Td).m,
            "total_totals": mpcalc.total_totals_index(P, T, Td).m,
            "dcape": mpcalc.downdraft_cape(P, T, Td)[0].m_as("J/kg")}


@pytest.mark.peer
def test_metpy_indices_on_an_analytic_sounding(soundings):
    got = metpy_indices(*our_column(soundings, 0, 0))
    # The same definition, linear in pressure: the same numbers.
    for row in ("k_index", "total_totals"):
        assert soundings.getvar(row)[0, 0] == pytest.approx(got[row], rel=1e-9), row
    # Downdraft CAPE starts at a layer-mean minimum of theta-e and integrates in height here,
    # from the minimum-theta-e level itself and in log-pressure there: close, not equal.
    assert soundings.getvar("dcape")[0, 0] == pytest.approx(got["dcape"], rel=0.1)


@pytest.mark.peer
def test_metpy_indices_on_a_real_file(shared_data):
    f = open_real(shared_data, LOW)
    ki = f.getvar("k_index")
    js, is_ = np.nonzero(np.isfinite(ki))
    for j, i in list(zip(js, is_))[::40]:
        got = metpy_indices(*our_column(f, j, i))
        for row in ("k_index", "total_totals"):
            assert f.getvar(row)[j, i] == pytest.approx(got[row], rel=1e-9, abs=1e-9), (row, j, i)


def sharppy_mean_relh(p, t, td, bottom, top):
    """The published layer-mean RH: 1-hPa samples, log-pressure interpolation, RH as the ratio
    of mixing ratios over water, weighted by pressure."""
    x = np.arange(bottom, top - 1, -1.0)
    lp = np.log(p[::-1])
    tx, tdx = np.interp(np.log(x), lp, t[::-1]), np.interp(np.log(x), lp, td[::-1])
    es = lambda c: 6.1078 * np.exp(17.27 * c / (c + 237.3))  # noqa: E731
    w = lambda e: 0.622 * e / (x - e)  # noqa: E731
    rh = 100.0 * w(es(tdx)) / w(es(tx))
    return float(np.sum(rh * x) / np.sum(x))


@pytest.mark.peer
def test_layer_rh_against_the_published_definition(soundings):
    p, t, td = our_column(soundings, 0, 0)
    low = sharppy_mean_relh(p, t, td, p[0], p[0] - 100.0)
    mid = sharppy_mean_relh(p, t, td, 700.0, 500.0)
    # Linear against log-pressure interpolation and vapour-pressure against mixing-ratio
    # ratios: within a percent of RH.
    assert soundings.getvar("low_rh")[0, 0] == pytest.approx(low, abs=1.0)
    assert soundings.getvar("mid_rh")[0, 0] == pytest.approx(mid, abs=1.0)
