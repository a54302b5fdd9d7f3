"""Rows whose operation order is fixed give the bits that order gives.

Each point is recomputed with Python floats and the math module (IEEE double
arithmetic and the C library's exp, log and pow, no fused multiply-adds), in
the order the formulas are written, and must match to the last bit. A build
that contracts a*b+c or reorders arithmetic fails here on any processor.
"""

import math

import numpy as np
import pytest

import wrf

netCDF4 = pytest.importorskip("netCDF4")

FILES = ["wrfpython_ci_test_file.nc", "salem_wrf_d01_allvars_cropped_cdf1.nc"]
POINTS = 4000


def clip(q):
    return q if q > 0.0 else 0.0  # NaN counts as zero


def es(tc):
    return 6.112 * math.exp(17.67 * tc / (tc + 243.5))


def temperature(theta_pert, p, pb):
    return (theta_pert + 300.0) * math.pow((p + pb) / 100000.0, 0.2857142857)


def td(p_hpa, q):
    qc = clip(q)
    e = p_hpa * qc / (qc + 0.622)
    if not e > 0.001:
        e = 0.001
    le = math.log(e)
    return (243.5 * le - 440.8) / (19.48 - le)


def rh(p_hpa, tc, q):
    s = es(tc)
    qs = 0.622 * s / (p_hpa - 0.378 * s)
    ratio = clip(q) / qs
    ratio = min(max(ratio, 0.0), 1.0)
    return 100.0 * ratio


def theta_e(p_hpa, tc, q):
    qc = clip(q)
    e = p_hpa * qc / (qc + 0.622)
    s = es(tc)
    r_h = min(max(100.0 * e / s, 0.0), 100.0)
    e1 = s * r_h / 100.0
    lg = math.log(e1 / 6.112)
    tdc = 243.5 * lg / (17.67 - lg)
    tk = tc + 273.15
    tdk = tdc + 273.15
    tl = 56.0 + 1.0 / (1.0 / (tdk - 56.0) + math.log(tk / tdk) / 800.0)
    e2 = es(tdc)
    r = 0.62197 * e2 / (p_hpa - e2)
    th = tk * math.pow(1000.0 / (p_hpa - e2), 0.28571426)
    th = th * math.pow(tk / tl, 0.28 * r)
    return th * math.exp((3036.0 / tl - 1.78) * r * (1.0 + 0.448 * r))


def tv(tk, q):
    return tk * (1.0 + 0.61 * clip(q))


@pytest.mark.parametrize("name", FILES)
def test_rows_match_the_written_order_bit_for_bit(shared_data, name):
    path = shared_data / "wrf" / name
    if not path.exists():
        pytest.skip(f"{name} is absent")
    f = wrf.WrfFile(str(path))
    t = f.nt - 1
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        raw = {v: np.asarray(ds.variables[v][t], dtype=np.float64).ravel() for v in ("P", "PB", "T", "QVAPOR")}
    rows = {row: f.getvar(row, t).ravel() for row in ("temp", "tv", "td", "rh", "theta_e")}
    rng = np.random.default_rng(7)
    picks = rng.choice(raw["P"].size, size=min(POINTS, raw["P"].size), replace=False)
    mismatches = []
    for i in map(int, picks):
        p, pb, th, q = (float(raw[v][i]) for v in ("P", "PB", "T", "QVAPOR"))
        tk = temperature(th, p, pb)
        p_hpa = (p + pb) / 100.0
        tc = tk + -273.15
        expected = {"temp": tk, "tv": tv(tk, q), "td": td(p_hpa, q), "rh": rh(p_hpa, tc, q),
                    "theta_e": theta_e(p_hpa, tc, q)}
        for row, want in expected.items():
            got = float(rows[row][i])
            if not (got == want or (math.isnan(got) and math.isnan(want))):
                mismatches.append((row, i, got.hex(), want.hex()))
    assert not mismatches, f"{len(mismatches)} points differ, first: {mismatches[:5]}"


@pytest.mark.parametrize("name", FILES)
def test_fields_read_from_the_file_are_the_written_sums(shared_data, name):
    # Each row on a file of its own, so that it reads its inputs itself.
    path = shared_data / "wrf" / name
    if not path.exists():
        pytest.skip(f"{name} is absent")
    t = wrf.WrfFile(str(path)).nt - 1
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        raw = {v: np.asarray(ds.variables[v][t], dtype=np.float64) for v in ("P", "PB", "T", "PH", "PHB")}
    p = raw["P"] + raw["PB"]
    s = raw["PH"] + raw["PHB"]
    geopt = (s[:-1] + s[1:]) * 0.5
    expected = {"pressure": p / 100.0, "pres": p, "theta": raw["T"] + 300.0, "geopt": geopt,
                "height": geopt / 9.81}
    for row, want in expected.items():
        got = wrf.WrfFile(str(path)).getvar(row, t)
        assert got.shape == want.shape
        assert np.array_equal(got.view(np.uint64), want.view(np.uint64)), row
