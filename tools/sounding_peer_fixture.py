#!/usr/bin/env python3
"""Writes tests/cpp/sounding_columns.hpp: three soundings and MetPy's answers on them.

The sounding library is C++ only until the Python sounding functions exist, so its
peer comparison reads the columns and MetPy's values from this generated header.

Soundings (surface first; hPa, m above sea level, degC, knots):
  analytic  a conditionally unstable column, 1000 to 100 hPa every 25 hPa, with a
            veering, strengthening wind
  katrina   wrfpython_ci_test_file.nc, time 0, column (j, i) = (20, 24): moist oceanic
            air, 14 model levels up to about 500 hPa
  tibet     salem_wrf_d01_allvars_cropped.nc, time 0, column (4, 5): a 571-hPa
            surface, 27 levels up to about 54 hPa

Model columns use the usual WRF relations: p = P + PB, z = (PH + PHB)/g at mass
levels, T = (T + 300)(p/1000 hPa)^(R/cp), dewpoint from QVAPOR, winds at mass points
turned to earth-relative with COSALPHA/SINALPHA when present.

MetPy is called on the same levels. CAPE, CIN, LFC and EL are asked for both as
MetPy computes them by default and with virtual temperature for parcel and
environment (the library lifts virtual temperature), so the test can say which of
the two it is compared with.

    .venv/bin/python tools/sounding_peer_fixture.py
"""

from __future__ import annotations

import math
import warnings
from pathlib import Path

import metpy.calc as mc
import numpy as np
from metpy.units import units
from netCDF4 import Dataset

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data" / "wrf"
OUT = ROOT / "tests" / "cpp" / "sounding_columns.hpp"
KNOTS = 1.0 / 0.514444
STORM_U, STORM_V = 10.0 * units.knot, 10.0 * units.knot  # mirrored as kStorm in the test


def analytic():
    p = np.arange(1000.0, 99.0, -25.0)
    t = np.maximum(303.15 * (p / 1000.0) ** 0.2 - 273.15, -60.0)
    td = t - 8.0 - 30.0 * (1000.0 - p) / 900.0
    z = np.zeros_like(p)
    tv = t + 273.15
    for k in range(1, len(p)):
        z[k] = z[k - 1] + 287.0 / 9.81 * 0.5 * (tv[k] + tv[k - 1]) * math.log(p[k - 1] / p[k])
    # Veering with height: from the south-east at 10 kt to the west at 60 kt by 9 km.
    frac = np.minimum(z / 9000.0, 1.0)
    ang = np.radians(135.0 + 135.0 * frac)
    spd = 10.0 + 50.0 * frac
    return p, z, t, td, -spd * np.sin(ang), -spd * np.cos(ang)


def wrf_column(name, j, i):
    with Dataset(DATA / name) as d:
        v = d.variables
        p = (v["P"][0, :, j, i] + v["PB"][0, :, j, i]) / 100.0
        ph = (v["PH"][0, :, j, i] + v["PHB"][0, :, j, i]) / 9.81
        z = 0.5 * (ph[:-1] + ph[1:])
        t = (v["T"][0, :, j, i] + 300.0) * (p / 1000.0) ** (287.0 / 1004.5) - 273.15
        qv = np.maximum(v["QVAPOR"][0, :, j, i], 1e-10)
        e = qv * p / (0.622 + qv)
        lne = np.log(e / 6.112)
        td = 243.5 * lne / (17.67 - lne)
        u = 0.5 * (v["U"][0, :, j, i] + v["U"][0, :, j, i + 1])
        w = 0.5 * (v["V"][0, :, j, i] + v["V"][0, :, j + 1, i])
        if "COSALPHA" in v:
            cosa, sina = (np.asarray(v[k][:]).reshape(-1, *v[k].shape[-2:])[0] for k in ("COSALPHA", "SINALPHA"))
            c, s = float(cosa[j, i]), float(sina[j, i])
            u, w = u * c - w * s, u * s + w * c
    cols = [np.asarray(a, dtype=float) for a in (p, z, t, td, u * KNOTS, w * KNOTS)]
    return tuple(cols)


def mag(q):
    return float(q.magnitude) if hasattr(q, "magnitude") else float(q)


def first(q):
    m = np.atleast_1d(q.magnitude)
    return float(m[0]) if m.size else float("nan")


def peer_values(p_, z_, t_, td_, u_, v_):
    p = p_ * units.hPa
    z = (z_ - z_[0]) * units.m
    t = t_ * units.degC
    td = td_ * units.degC
    u = u_ * units.knot
    v = v_ * units.knot
    out = {}
    prof = mc.parcel_profile(p, t[0], td[0])
    cape, cin = mc.cape_cin(p, t, td, prof)
    out["sb_cape"], out["sb_cin"] = mag(cape), mag(cin)
    # Virtual temperature of environment and parcel (saturated above the LCL).
    mr_env = mc.mixing_ratio_from_relative_humidity(p, t, mc.relative_humidity_from_dewpoint(t, td))
    tv_env = mc.virtual_temperature(t, mr_env)
    p_lcl, t_lcl = mc.lcl(p[0], t[0], td[0])
    mr_parcel = np.where(p >= p_lcl, mc.mixing_ratio(mc.saturation_vapor_pressure(td[0]), p[0]),
                         mc.saturation_mixing_ratio(p, prof))
    tv_parcel = mc.virtual_temperature(prof, mr_parcel)
    capev, cinv = mc.cape_cin(p, tv_env, td, tv_parcel)
    out["sb_cape_virtual"], out["sb_cin_virtual"] = mag(capev), mag(cinv)
    out["lcl_pres"] = mag(p_lcl)
    out["lfc_pres_virtual"] = first(mc.lfc(p, tv_env, td, tv_parcel)[0])
    out["el_pres_virtual"] = first(mc.el(p, tv_env, td, tv_parcel)[0])
    out["li_500"] = first(mc.lifted_index(p, t, prof)) if p[-1] <= 500 * units.hPa else float("nan")
    out["pw_in"] = mag(mc.precipitable_water(p, td, top=max(400.0, p_[-1]) * units.hPa).to("inch"))
    out["k_index"] = mag(mc.k_index(p, t, td)) if p[-1] <= 500 * units.hPa else float("nan")
    out["total_totals"] = mag(mc.total_totals_index(p, t, td)) if p[-1] <= 500 * units.hPa else float("nan")
    try:
        out["dcape"] = mag(mc.downdraft_cape(p, t, td)[0])
    except Exception:  # a column too shallow for MetPy's 400-hPa search
        out["dcape"] = float("nan")
    nan = float("nan")
    for k in ("bunkers_right_u", "bunkers_right_v", "shear_0_6km", "srh_0_1km", "srh_0_3km", "critical_angle"):
        out[k] = nan
    # Helicity and critical angle for one fixed storm motion, so that they are
    # compared apart from the two Bunkers definitions.
    for depth in (1000, 3000):
        pos, neg, tot = mc.storm_relative_helicity(z, u, v, depth * units.m, storm_u=STORM_U, storm_v=STORM_V)
        out[f"srh_0_{depth // 1000}km"] = mag(tot)
    out["critical_angle"] = mag(mc.critical_angle(p, u, v, z, STORM_U, STORM_V))
    if z[-1] < 6000 * units.m:  # Bunkers motion and 0-6 km shear need 6 km of column
        return out
    rm, lm, _ = mc.bunkers_storm_motion(p, u, v, z)
    out["bunkers_right_u"], out["bunkers_right_v"] = mag(rm[0].to("knot")), mag(rm[1].to("knot"))
    su, sv = mc.bulk_shear(p, u, v, height=z, depth=6000 * units.m)
    out["shear_0_6km"] = math.hypot(mag(su.to("knot")), mag(sv.to("knot")))
    return out


def cpp_array(name, a):
    return f"    .{name} = {{" + ", ".join(f"{x:.9g}" for x in a) + "},\n"


def main():
    warnings.simplefilter("ignore")
    soundings = {
        "analytic": analytic(),
        "katrina": wrf_column("wrfpython_ci_test_file.nc", 20, 24),
        "tibet": wrf_column("salem_wrf_d01_allvars_cropped.nc", 4, 5),
    }
    keys = None
    body = []
    for name, cols in soundings.items():
        peer = peer_values(*cols)
        keys = keys or list(peer)
        text = f"inline const SoundingColumn {name}{{\n    .name = \"{name}\",\n"
        for field, a in zip(("pres", "hght", "tmpc", "dwpc", "u", "v"), cols):
            text += cpp_array(field, a)
        text += "    .peer = {" + ", ".join(f".{k} = {peer[k]:.9g}" for k in keys) + "},\n};\n"
        body.append(text.replace("nan", "NAN"))
    fields = "".join(f"    double {k};\n" for k in keys)
    OUT.write_text(
        "#pragma once\n"
        "// Generated by tools/sounding_peer_fixture.py; do not edit. Three soundings and\n"
        "// MetPy's values on them (heights above ground for MetPy, as it asks).\n"
        "#include <cmath>\n#include <vector>\n\n"
        "struct MetpyValues {\n" + fields + "};\n\n"
        "struct SoundingColumn {\n    const char* name;\n"
        "    std::vector<double> pres, hght, tmpc, dwpc, u, v;\n    MetpyValues peer;\n};\n\n"
        + "\n".join(body)
    )
    print(f"wrote {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
