"""Entraining CAPE: all six rows from one computation over the grid, and the Python peer's
entraining parcel on a sample of the same columns, per column."""

from __future__ import annotations

import os
import time
import warnings

import numpy as np

from common import Context, table

SECTION = "ecape"
ORDER = 40

ROWS = ("ecape", "ncape", "ecape_cape", "ecape_cin", "ecape_lfc", "ecape_el")
# The peer takes tens of seconds per column: a sample (WRF_BENCH_ECAPE_COLUMNS, 20).
SAMPLE = int(os.environ.get("WRF_BENCH_ECAPE_COLUMNS", "20"))


def _column(f, t, j, i):
    """The column the rows build: the surface, then the model levels (p Pa, z m AGL, T K,
    Td K, earth-relative u, v)."""
    w = f.getvar("QVAPOR", timeidx=t)[:, j, i]
    p = f.getvar("pressure", timeidx=t)[:, j, i] * 100.0
    z = f.getvar("height_agl", timeidx=t)[:, j, i]
    tk = f.getvar("temp", timeidx=t)[:, j, i]
    ua, va = f.getvar("ua", timeidx=t)[:, j, i], f.getvar("va", timeidx=t)[:, j, i]
    u10, v10 = f.getvar("uvmet10", timeidx=t)[:, j, i]
    ps, t2, q2 = (f.getvar(n, timeidx=t)[j, i] for n in ("PSFC", "T2", "Q2"))

    def dewpoint(p, w, t):
        w = np.maximum(w, 0.0)
        e = np.maximum(p / 100.0 * w / (w + 0.622), 0.001)
        return np.minimum((243.5 * np.log(e) - 440.8) / (19.48 - np.log(e)) + 273.15, t)

    keep = z > 0.0
    return (np.concatenate([[ps], p[keep]]), np.concatenate([[0.0], z[keep]]),
            np.concatenate([[t2], tk[keep]]), np.concatenate([[dewpoint(ps, q2, t2)], dewpoint(p, w, tk)[keep]]),
            np.concatenate([[u10], ua[keep]]), np.concatenate([[v10], va[keep]]))


def _peer(f, t, picks):
    """Per column: the peer's time (s) and its entraining parcel's CAPE (J/kg)."""
    try:
        import ecape_parcel.calc as pc
        import metpy.calc as mpcalc
        from metpy.units import units
    except ImportError:
        return None
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for j, i in picks:
            p, z, tk, td, u, v = _column(f, t, j, i)
            args = (p * units.Pa, z * units.m, tk * units.K, td * units.K, u * units("m/s"), v * units("m/s"))
            start = time.perf_counter()
            pp, pz, pt, pqv, pqt = pc.calc_ecape_parcel(*args, False, True, True, "surface_based")
            elapsed = time.perf_counter() - start
            q = mpcalc.specific_humidity_from_dewpoint(p * units.Pa, td * units.K)
            cape = pc.custom_cape_cin_lfc_el(pz, pt, pqv, pqt, z * units.m, tk * units.K, q)[0]
            out.append((elapsed, float(cape.m_as("J/kg"))))
    return out


def run(ctx: Context) -> None:
    import wrf

    path = ctx.bench_file("cdf2")
    columns = ctx.nx * ctx.ny
    threads = ctx.threads or wrf.num_threads()
    wrf.set_num_threads(threads)
    try:
        f = wrf.WrfFile(str(path))
        f.getvar("T2", timeidx=0)  # the file is open and its first read done, untimed
        start = time.perf_counter()
        first = f.getvar("ecape", timeidx=0)
        whole = time.perf_counter() - start
        start = time.perf_counter()
        values = {name: f.getvar(name, timeidx=0) for name in ROWS}
        rest = time.perf_counter() - start
    finally:
        wrf.set_num_threads(0)
    assert np.array_equal(first, values["ecape"])
    per_column = whole * threads / columns
    print(f"  {path.name}, time 0, {threads} threads: ecape (all six rows) {whole:.1f} s for {columns} columns,"
          f" {whole / columns * 1e3:.3f} ms per column of wall time, {per_column * 1e3:.3f} ms per column per"
          f" thread; the other five rows then {rest * 1e3:.1f} ms from the cache")
    ctx.results["ecape"] = {"threads": threads, "seconds": whole, "columns": columns,
                            "ms_per_column_thread": per_column * 1e3, "cached_rows_seconds": rest}

    cape = values["ecape_cape"]
    order = np.argsort(cape, axis=None)
    picks = [np.unravel_index(order[n], cape.shape) for n in np.linspace(0, order.size - 1, SAMPLE).astype(int)]
    print(f"  the peer (ecape-parcel, entraining, pseudoadiabatic, surface parcel) on {SAMPLE} columns ...",
          flush=True)
    peer = _peer(f, 0, picks)
    if peer is None:
        print("  ecape-parcel is not installed: no peer column")
        return
    rows = []
    for (j, i), (elapsed, their_cape) in zip(picks, peer):
        rows.append([f"({j},{i})", f"{cape[j, i]:.1f}", f"{their_cape:.1f}", f"{elapsed * 1e3:.0f} ms",
                     f"{elapsed / per_column:.0f}x"])
    table(["column", "our ecape_cape", "peer CAPE", "peer time", "peer / ours per column"], rows)
    mean_peer = float(np.mean([e for e, _ in peer]))
    print(f"  mean peer time {mean_peer:.2f} s per column against our {per_column * 1e3:.3f} ms per column and"
          f" thread: {mean_peer / per_column:.0f}x")
    ctx.results["ecape"]["peer"] = {"columns": [list(map(int, p)) for p in picks],
                                    "seconds": [e for e, _ in peer], "cape": [c for _, c in peer],
                                    "ours_cape": [float(cape[p]) for p in picks]}
