#!/usr/bin/env python3
"""Writes tests/cpp/sounding_columns.hpp: three soundings and MetPy's answers on them.

The sounding library is C++ only until the Python sounding functions exist, so its
peer comparison reads the columns and MetPy's values from this generated header.

Soundings (surface first; hPa, m above sea level, degC, knots):
  analytic  a conditionally unstable column, 1000 to 100 hPa every 25 hPa, with a
            veering, strengthening wind
  katrina   wrfpython_ci_test_file.nc, time 0, column (j, i) = (20, 24): moist oceanic
            air, 14 model levels up to about 500 hPa
  tibet     salem_wrf_d01_allvars_cropped.nc, time 0, column (4, 5): a 539-hPa
            surface, 27 levels up to about 54 hPa
  oax       the Omaha radiosonde of 2014-06-16 19 UTC (Pilger tornadoes), SHARPpy's
            tutorial example, kept at the 38 levels up to 100 hPa where every value is
            reported (the library reads a level with a missing value as NaN)

Model columns use the usual WRF relations: p = P + PB, z = (PH + PHB)/g at mass
levels, T = (T + 300)(p/1000 hPa)^(R/cp), dewpoint from QVAPOR, winds at mass points
turned to earth-relative with COSALPHA/SINALPHA when present.

MetPy is called on the same levels. CAPE, CIN, LFC and EL are asked for both as
MetPy computes them by default and with virtual temperature for parcel and
environment (the library lifts virtual temperature), so the test can say which of
the two it is compared with.

SHARPpy's values on the OAX sounding come from SHARPpy 1.4.0a5 run as a black box in an
environment of its own (it needs NumPy 1.x), named by WRF_PEER_SHARPPY:

    python3 -m venv /tmp/sharppy && /tmp/sharppy/bin/pip install --no-deps sharppy==1.4.0a5 "numpy<1.24"
    WRF_PEER_SHARPPY=/tmp/sharppy/bin/python .venv/bin/python tools/sounding_peer_fixture.py
"""

from __future__ import annotations

import json
import math
import os
import subprocess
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

# pres (hPa), hght (m), temp, dewpoint (degC), wind direction (deg), speed (kt)
OAX_ROWS = """
965.00,350.00,27.80,23.80,150.00,23.00
936.87,610.00,25.51,21.72,145.00,29.99
925.00,722.00,24.60,21.20,150.00,33.99
904.95,914.00,23.05,20.43,160.00,42.00
873.90,1219.00,22.02,16.98,175.00,50.00
850.00,1460.00,21.00,14.00,180.00,50.00
814.51,1829.00,19.63,8.65,195.00,47.01
786.13,2134.00,17.57,12.72,200.00,46.00
758.66,2438.00,16.49,5.16,210.00,50.00
731.90,2743.00,14.64,2.45,210.00,50.00
705.87,3048.00,11.99,3.99,210.00,54.99
700.00,3118.00,11.60,2.60,215.00,50.99
655.96,3658.00,7.97,-2.38,225.00,48.00
632.14,3962.00,5.72,-12.99,230.00,43.01
608.51,4267.00,3.10,-17.37,230.00,44.00
563.33,4877.00,-2.48,-21.19,230.00,46.00
500.00,5820.00,-11.10,-27.10,245.00,52.00
482.28,6096.00,-13.14,-28.14,245.00,48.00
400.00,7500.00,-21.70,-41.70,250.00,52.00
393.50,7620.00,-22.52,-44.19,250.00,52.99
317.73,9144.00,-35.59,-53.82,255.00,47.01
300.00,9540.00,-38.90,-49.90,250.00,48.00
278.01,10058.00,-43.14,-54.39,255.00,50.99
250.00,10770.00,-49.10,-62.10,260.00,48.00
231.10,11278.00,-52.95,-65.12,260.00,31.00
210.06,11887.00,-56.35,-69.07,265.00,46.00
200.00,12200.00,-58.10,-71.10,265.00,42.00
190.76,12497.00,-59.78,-73.55,280.00,42.00
173.03,13106.00,-60.66,-74.88,265.00,50.99
164.72,13411.00,-62.20,-77.38,255.00,39.01
158.00,13668.93,-63.50,-79.50,245.00,43.01
150.00,13990.00,-62.30,-77.30,250.00,49.01
149.25,14021.00,-62.25,-77.25,250.00,52.99
142.11,14326.00,-56.43,-73.39,270.00,36.00
129.02,14935.00,-58.40,-77.07,260.00,29.00
122.90,15240.00,-58.70,-79.70,225.00,18.01
117.03,15545.00,-61.23,-81.59,215.00,14.01
100.00,16520.00,-61.90,-81.90,240.00,31.99
"""

# Runs in the SHARPpy environment: the OAX rows on stdin, its values as JSON on stdout.
SHARPPY_SCRIPT = r"""
import datetime, json, sys, warnings
import numpy as np
warnings.simplefilter("ignore")
import sharppy.sharptab.profile as profile
a = np.array(json.load(sys.stdin))
prof = profile.create_profile(profile="convective", pres=a[:, 0], hght=a[:, 1], tmpc=a[:, 2], dwpc=a[:, 3],
                              wdir=a[:, 4], wspd=a[:, 5], missing=-9999, strictQC=False,
                              date=datetime.datetime(2014, 6, 16, 19), location="OAX")
f = lambda x: float(x)
out = {
    "eff_pbot": f(prof.ebottom), "eff_ptop": f(prof.etop),
    "eff_bwd_kt": float(np.hypot(prof.ebwd[0], prof.ebwd[1])), "eff_srh": f(prof.right_esrh[0]),
    "sb_cape": f(prof.sfcpcl.bplus), "sb_cin": f(prof.sfcpcl.bminus), "sb_lcl": f(prof.sfcpcl.lclpres),
    "sb_lfc": f(prof.sfcpcl.lfcpres), "sb_el": f(prof.sfcpcl.elpres), "ml_cape": f(prof.mlpcl.bplus),
    "mu_pres": f(prof.mupcl.pres), "stp_cin": f(prof.right_stp_cin), "stp_fixed": f(prof.right_stp_fixed),
    "scp": f(prof.right_scp), "ship": f(prof.ship), "k_index": f(prof.k_idx), "pw_in": f(prof.pwat),
    "dcape": f(prof.dcape), "srh_0_1km": f(prof.right_srh1km[0]), "lr_700_500": f(prof.lapserate_700_500),
    "max_temp_f": f(prof.maxT), "low_rh": f(prof.low_rh), "mean_mixr": f(prof.mean_mixr),
}
json.dump(out, sys.stdout)
"""


def oax_rows():
    return np.array([[float(x) for x in line.split(",")] for line in OAX_ROWS.split()])


def oax():
    a = oax_rows()
    d = np.radians(a[:, 4])
    return a[:, 0], a[:, 1], a[:, 2], a[:, 3], -a[:, 5] * np.sin(d), -a[:, 5] * np.cos(d)


def sharppy_values():
    python = os.environ.get("WRF_PEER_SHARPPY")
    if not python:
        raise SystemExit("set WRF_PEER_SHARPPY to a Python that imports SHARPpy (see the module docstring)")
    run = subprocess.run([python, "-c", SHARPPY_SCRIPT], input=json.dumps(oax_rows().tolist()),
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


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
        "oax": oax(),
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
    sharppy = sharppy_values()
    sharppy_fields = "".join(f"    double {k};\n" for k in sharppy)
    body.append("inline const SharppyValues oax_sharppy{" + ", ".join(f".{k} = {v:.9g}" for k, v in sharppy.items())
                + "};\n")
    OUT.write_text(
        "#pragma once\n"
        "// Generated by tools/sounding_peer_fixture.py; do not edit. Four soundings, MetPy's\n"
        "// values on them (heights above ground for MetPy, as it asks) and SHARPpy's on the last.\n"
        "#include <cmath>\n#include <vector>\n\n"
        "struct MetpyValues {\n" + fields + "};\n\n"
        "struct SharppyValues {\n" + sharppy_fields + "};\n\n"
        "struct SoundingColumn {\n    const char* name;\n"
        "    std::vector<double> pres, hght, tmpc, dwpc, u, v;\n    MetpyValues peer;\n};\n\n"
        + "\n".join(body)
    )
    print(f"wrote {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
