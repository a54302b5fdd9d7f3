"""Stability, moisture and fire-weather indices: every row, first call of a time on a fresh file,
at one thread and at full width; MetPy beside the rows it also computes. MetPy works one
sounding at a time, so its time is measured on a sample of columns and scaled to the grid."""

from __future__ import annotations

import subprocess
import time

from common import Context, attempt, best_of, native_tool, ratio, seconds, table

SECTION = "indices"
ORDER = 30

ROWS = ["lapse_rate", "lapse_rate_700_500", "lapse_rate_0_3km", "freezing_level", "wet_bulb_0",
        "k_index", "total_totals", "mean_mixr", "low_rh", "mid_rh", "dgz_rh", "lcl_temp",
        "convective_temp", "max_temp", "theta_w", "fosberg", "haines", "hdw", "dcape"]

# Our row and MetPy's function of (pressure, temperature, dewpoint).
METPY = {"k_index": "k_index", "total_totals": "total_totals_index", "dcape": "downdraft_cape"}
SAMPLE_COLUMNS = 40
# Rows timed against their floor: their raw inputs (bench_diagnostics.INPUTS) read cold plus
# their counted C library calls.
FLOORED = ["convective_temp"]


def _ours(ctx: Context, path, threads: int) -> dict:
    import wrf

    wrf.set_num_threads(threads)
    try:
        return {name: attempt(lambda: best_of(ctx.repeat, lambda f, i: f.getvar(name, timeidx=i % ctx.nt),
                                              lambda i: wrf.WrfFile(str(path))))
                for name in ROWS}
    finally:
        wrf.set_num_threads(0)


def _metpy(path) -> dict:
    """Seconds per grid for each MetPy function, scaled from SAMPLE_COLUMNS columns."""
    try:
        import metpy.calc as mpcalc
        from metpy.units import units
    except ImportError:
        return {}
    import warnings

    import numpy as np
    import wrf

    from test_cape import our_column

    f = wrf.WrfFile(str(path))
    ny, nx = f.getvar("T2").shape
    rng = np.random.default_rng(0)
    cols = [our_column(f, int(j), int(i)) for j, i in zip(rng.integers(0, ny, SAMPLE_COLUMNS),
                                                           rng.integers(0, nx, SAMPLE_COLUMNS))]
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for row, name in METPY.items():
            fn = getattr(mpcalc, name)
            start = time.perf_counter()
            for p, t, td in cols:
                fn(p * units.hPa, t * units.degC, td * units.degC)
            out[row] = (time.perf_counter() - start) / SAMPLE_COLUMNS * ny * nx
    return out


def run(ctx: Context) -> None:
    import wrf

    path = ctx.bench_file("cdf2")
    wide = ctx.threads or wrf.num_threads()
    print(f"  timing ours at 1 and at {wide} threads ...", flush=True)
    one = _ours(ctx, path, 1)
    many = _ours(ctx, path, wide) if wide != 1 else one
    print(f"  timing MetPy on {SAMPLE_COLUMNS} columns ...", flush=True)
    peer = _metpy(path)

    def value(v):
        return v if isinstance(v, float) else None

    rows, printed = [], []
    for name in ROWS:
        a, b, p = value(one[name]), value(many[name]), peer.get(name)
        note = next((v for v in (one[name], many[name]) if isinstance(v, str)), "")
        rows.append({"name": name, "ours": a, "ours_wide": b, "metpy_scaled": p, "note": note})
        printed.append([name, seconds(a), seconds(b), seconds(p), ratio(p, a), note[:60]])
    ctx.results["indices"] = {"threads_wide": wide, "metpy_columns": SAMPLE_COLUMNS, "rows": rows}
    print(f"\n  {path.name}: first call of a time on a fresh file, best of {ctx.repeat};"
          f" MetPy scaled from {SAMPLE_COLUMNS} columns to the grid; ratio = MetPy / ours 1t")
    table(["product", "ours 1t", f"ours {wide}t", "MetPy 1t (scaled)", "ratio", "note"], printed)
    # convective_temp against its floor: its inputs read cold plus its counted C library calls
    # (its hectopascal samples use the polynomial vapour pressure and call none); lcl_temp
    # reads the same inputs into the same columns and does nothing per sample.
    from bench_diagnostics import _floors

    floors = _floors(ctx, path, FLOORED)
    for name in FLOORED:
        fl = floors.get("rows", {}).get(name)
        ours = value(one[name])
        if fl and ours:
            print(f"  {name} floor, {path.name}: reads {seconds(fl['read'])} + calls {seconds(fl['math'])}"
                  f" = {seconds(fl['floor1'])}; ours 1t {seconds(ours)} = {ours / fl['floor1']:.2f}x"
                  f" (lcl_temp, same inputs and columns: {seconds(value(one['lcl_temp']))})")
            ctx.results["indices"].setdefault("floors", {})[name] = {**fl, "ours": ours}
    # DCAPE against its floor: its pow and exp calls with the row's own arguments, timed
    # alternately with the row's source search on a sample of columns (thread CPU time).
    for target in (path, ctx.real_file("cdf2")):
        out = subprocess.run([native_tool("bench_floor_dcape"), str(target), "3000"],
                             capture_output=True, text=True)
        line = out.stdout.strip().splitlines()[-1] if out.returncode == 0 and out.stdout.strip() else out.stderr.strip()
        print(f"  dcape floor, {target.name}: {line}")
        ctx.results.setdefault("indices", {}).setdefault("dcape_floor", {})[target.name] = line
