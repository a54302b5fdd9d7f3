"""Severe-weather composites: every composite of one time in one pass on a fresh file, against
the sum of their distinct ingredients each timed alone on a fresh file. The pass may cost at
most 1.2 times that sum: the composites share their ingredients through the field cache, so
none is computed twice. No peer computes these grids (wrf-python has none of them), so the
ratio is against our own ingredients."""

from __future__ import annotations

import gc
import tempfile
import time
from pathlib import Path

from common import Context, attempt, seconds, table, write_wrf

SECTION = "composites"
ORDER = 40

COMPOSITES = [
    "stp", "stp_fixed", "stp_effective", "scp", "ehi", "ecape_scp", "ecape_ehi", "tehi", "tts",
    "vtp_mod", "critical_angle", "ship", "bri", "dcp", "wndg", "esp", "mmp", "ebwd",
]  # fmt: skip

# (label, row, options, rows warmed untimed first): each cached product is timed once, by
# itself, its own cached prerequisites already in the cache, so the sum counts nothing twice.
INGREDIENTS = [
    ("sb CAPE stack", "sbcape", {}, []),
    ("ml CAPE stack", "mlcape", {}, []),
    ("mu CAPE stack", "mucape", {}, []),
    ("ml 0-3 km CAPE stack", "ml3cape", {}, []),
    ("effective layer", "effective_inflow", {}, []),
    ("Bunkers stack", "bunkers_rm", {}, []),
    ("ECAPE sb", "ecape", {"parcel_type": "sb"}, []),
    ("ECAPE mu", "ecape", {"parcel_type": "mu"}, []),
    ("DCAPE", "dcape", {}, []),
    ("0-1 km SRH", "srh1", {}, ["bunkers_rm"]),
    ("0-6 km shear", "shear_0_6km", {}, []),
    ("effective SRH", "effective_srh", {}, ["effective_inflow", "bunkers_rm"]),
    ("EBWD", "ebwd", {}, ["effective_inflow"]),
    ("700-500 hPa lapse rate", "lapse_rate_700_500", {}, []),
    ("0-3 km lapse rate", "lapse_rate_0_3km", {}, []),
    ("3-8 km lapse rate", "lapse_rate", {"bottom_m": 3000.0, "top_m": 8000.0}, []),
    ("freezing level", "freezing_level", {}, []),
    ("1-3.5 km mean wind", "mean_wind", {"bottom_m": 1000.0, "top_m": 3500.0}, []),
    ("3-12 km mean wind", "mean_wind", {"bottom_m": 3000.0, "top_m": 12000.0}, []),
]


def _warm_page_cache(path) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def _timed(open_file, warm, run) -> float:
    f = open_file()
    warm(f)
    gc.collect()
    start = time.perf_counter()
    run(f)
    return time.perf_counter() - start


def run(ctx: Context) -> None:
    import wrf

    path = ctx.bench_file("cdf2")
    _warm_page_cache(path)
    t = 0
    open_file = lambda: wrf.WrfFile(str(path))  # noqa: E731
    # Rows not built in this tree are left out of both sides, each with its note; a small
    # file tells.
    missing = {}
    with tempfile.TemporaryDirectory() as tmp:
        small = wrf.WrfFile(str(write_wrf(Path(tmp) / "probe.nc", nx=6, ny=5, nz=8, nt=1)))
        for name in COMPOSITES:
            probe = attempt(lambda: float(small.getvar(name).sum()))
            if isinstance(probe, str):
                missing[name] = probe
    rows = [n for n in COMPOSITES if n not in missing]
    ingredients = [i for i in INGREDIENTS if not (i[1] == "ecape" and {"ecape_scp", "ecape_ehi"} & set(missing))]

    print(f"  timing the pass of {len(rows)} composites and {len(ingredients)} ingredients,"
          f" best of {ctx.repeat} ...", flush=True)
    best_pass, best_rows = float("inf"), {}
    best_ingredients = {label: float("inf") for label, *_ in ingredients}
    for round_ in range(ctx.repeat):
        # Side by side in each round, the order turned every round, so that the load of a
        # busy machine hits both sides alike.
        per_row = {}

        def one_pass(f):
            for name in rows:
                start = time.perf_counter()
                f.getvar(name, timeidx=t)
                per_row[name] = time.perf_counter() - start

        def the_pass():
            nonlocal best_pass
            best_pass = min(best_pass, _timed(open_file, lambda f: None, one_pass))
            for name, v in per_row.items():
                best_rows[name] = min(best_rows.get(name, float("inf")), v)

        def the_ingredients():
            for label, row, opts, warm in ingredients:
                elapsed = _timed(open_file, lambda f: [f.getvar(w, timeidx=t) for w in warm],
                                 lambda f: f.getvar(row, timeidx=t, **opts))
                best_ingredients[label] = min(best_ingredients[label], elapsed)

        for side in (the_pass, the_ingredients) if round_ % 2 == 0 else (the_ingredients, the_pass):
            side()

    total = sum(best_ingredients.values())
    ratio = best_pass / total
    ctx.results["composites"] = {"pass": best_pass, "ingredients_sum": total, "ratio": ratio,
                                 "ingredients": best_ingredients, "rows_in_pass": best_rows,
                                 "missing": missing}
    table(["ingredient (alone, fresh file)", "time"],
          [[label, seconds(v)] for label, v in best_ingredients.items()])
    print()
    table(["composite (in the pass, in this order)", "time"], [[n, seconds(v)] for n, v in best_rows.items()])
    for name, note in missing.items():
        print(f"  {name}: left out ({note[:70]})")
    verdict = "within" if ratio <= 1.2 else "OVER"
    print(f"\n  pass {seconds(best_pass)}, ingredients {seconds(total)}: pass / sum = {ratio:.2f}"
          f" ({verdict} the 1.2 target)")
