"""Wind-profile rows: our first call of a time on a fresh file, and wrf-python's helicity beside
srh_wrfpython (the same algorithm) at equal thread count."""

from __future__ import annotations

from bench_diagnostics import race
from common import Context, attempt, best_of

SECTION = "wind"
ORDER = 30

NPW = {"storm_motion_method": "non_pressure_weighted"}

# Label, our row and options, what an untimed preparation computes on the fresh file first,
# and wrf-python's name where it computes the same product.
CASES = [
    ("srh_wrfpython", "srh_wrfpython", {}, None, "helicity"),
    ("srh3", "srh3", {}, None, None),
    ("bunkers_rm", "bunkers_rm", {}, None, None),
    ("bunkers_rm npw", "bunkers_rm", NPW, None, None),
    ("bulk_shear", "bulk_shear", {}, None, None),
    ("mean_wind", "mean_wind", {}, None, None),
    ("effective_srh", "effective_srh", {}, None, None),
    ("effective_srh, layer cached", "effective_srh", {}, "effective_inflow", None),
]


def _ours(ctx: Context, path, threads: int) -> dict:
    import wrf

    def opener(prepare):
        def open_(i):
            f = wrf.WrfFile(str(path))
            if prepare:
                f.getvar(prepare, timeidx=max(i, 0) % ctx.nt)
            return f
        return open_

    wrf.set_num_threads(threads)
    times = {}
    try:
        for label, name, opts, prepare, _ in CASES:
            times[label] = attempt(lambda: best_of(
                ctx.repeat, lambda f, i: f.getvar(name, timeidx=i % ctx.nt, **opts), opener(prepare)))
    finally:
        wrf.set_num_threads(0)
    return times


def run(ctx: Context) -> None:
    path = ctx.bench_file("cdf2")
    rows = [(label, peer) for label, *_, peer in CASES]
    race(ctx, "wind", path, rows, lambda threads: _ours(ctx, path, threads))
