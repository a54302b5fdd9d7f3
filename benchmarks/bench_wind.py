"""Wind-profile rows: our first call of a time on a fresh file; wrf-python's helicity beside
srh_wrfpython (the same algorithm) at 1 and 2 threads on the real-entropy files in both formats."""

from __future__ import annotations

from bench_diagnostics import PEER_TIMING, _peers, race
from common import Context, attempt, best_of, ratio, run_python, seconds, table

SECTION = "wind"
ORDER = 30

NPW = {"storm_motion_method": "non_pressure_weighted"}

# Label, our row and options, what an untimed preparation computes on the fresh file first,
# and wrf-python's name where it computes the same product.
CASES = [
    ("srh3", "srh3", {}, None, None),
    ("bunkers_rm", "bunkers_rm", {}, None, None),
    ("bunkers_rm npw", "bunkers_rm", NPW, None, None),
    ("bulk_shear", "bulk_shear", {}, None, None),
    ("mean_wind", "mean_wind", {}, None, None),
    ("effective_srh", "effective_srh", {}, None, None),
    ("effective_srh, layer cached", "effective_srh", {}, "effective_inflow", None),
]

# The race at equal threads: our row against wrf-python's product.
RACE = ("srh_wrfpython", "helicity")


def _ours(ctx: Context, path, threads: int, cases=CASES) -> dict:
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
        for label, name, opts, prepare, _ in cases:
            times[label] = attempt(lambda: best_of(
                ctx.repeat, lambda f, i: f.getvar(name, timeidx=i % ctx.nt, **opts), opener(prepare)))
    finally:
        wrf.set_num_threads(0)
    return times


def _race(ctx: Context) -> None:
    """srh_wrfpython against helicity at 1 and 2 threads (the OpenMP build of wrf-python at
    OMP_NUM_THREADS = 1 and 2; without it, the plain build at 1 thread only)."""
    import wrf

    ours_name, peer_name = RACE
    peers = _peers()
    if not peers:
        print("  wrf-python is not installed (make peer): its columns are left empty")
    wide = ctx.threads or max(2, wrf.num_threads())
    printed, out = [], {}
    for kind in ("cdf2", "nc4"):
        path = ctx.real_file(kind)
        peer = {}
        for label, python, threads in peers:
            print(f"  timing wrf-python's {peer_name} at {threads} thread(s) on {path.name} ...", flush=True)
            answer = run_python(python, PEER_TIMING, {"path": str(path), "names": [peer_name],
                                                      "repeat": ctx.repeat, "nt": ctx.nt},
                                env={"OMP_NUM_THREADS": str(threads)})
            if answer is not None and isinstance(answer["times"].get(peer_name), float):
                peer[label] = answer["times"][peer_name]
        case = [(ours_name, ours_name, {}, None, peer_name)]
        ours = {"1t": _ours(ctx, path, 1, case)[ours_name], "2t": _ours(ctx, path, wide, case)[ours_name]}
        got = {k: v if isinstance(v, float) else None for k, v in ours.items()}
        out[kind] = {"file": path.name, "ours": got, "peer": peer, "threads_wide": wide}
        printed.append([path.name, seconds(got["1t"]), seconds(peer.get("1t")), ratio(peer.get("1t"), got["1t"]),
                        seconds(got["2t"]), seconds(peer.get("2t")), ratio(peer.get("2t"), got["2t"])])
    ctx.results["wind_race"] = out
    print(f"\n  {ours_name} against wrf-python's {peer_name}: first call of a time on a fresh file,"
          f" best of {ctx.repeat}; ratio = wrf-python / ours")
    table(["file", "ours 1t", "peer 1t", "ratio", f"ours {wide}t", "peer 2t", "ratio"], printed)


def run(ctx: Context) -> None:
    _race(ctx)
    path = ctx.bench_file("cdf2")
    rows = [(label, peer) for label, *_, peer in CASES]
    race(ctx, "wind", path, rows, lambda threads: _ours(ctx, path, threads))
