"""Reflectivity, cloud and strict RIP CAPE rows against wrf-python's dbz, mdbz, ctt, cfrac, cape_2d
and cape_3d, at equal thread count, with the floor of dbz and maxdbz: reading their inputs plus the
C library calls they make per point, both measured in the same run.

Each call is timed on a freshly opened file as wall time and as CPU time of the process. On a
machine shared with other work the wall times stretch with the load; the CPU times of a
single-threaded call do not, so the ratios at one thread are read from them."""

from __future__ import annotations

import subprocess
import time

from common import DATA, Context, attempt, peer_timings, ratio, seconds, table

SECTION = "radar_cape"
ORDER = 30

ROWS = [("dbz", "dbz"), ("maxdbz", "mdbz"), ("ctt", "ctt"), ("cloudfrac", "cfrac"),
        ("cape2d_wrfpython", "cape_2d"), ("cape3d_wrfpython", "cape_3d")]
FLOORED = ("dbz", "maxdbz")
# What dbz reads: the base fields behind temperature and pressure, then the mixing ratios.
INPUTS = ["temp", "QVAPOR", "QRAIN", "QSNOW", "QGRAUP"]

PEER_TIMING = r"""
import gc, json, sys, time
import wrf
from netCDF4 import Dataset
req = json.load(sys.stdin)
if wrf.omp_enabled():
    wrf.omp_set_num_threads(req["threads"])
out = {"threads": wrf.omp_get_max_threads() if wrf.omp_enabled() else 1, "times": {}}
for name in req["names"]:
    wall = cpu = None
    for i in range(req["repeat"]):
        ds = Dataset(req["path"])
        gc.collect()
        w, c = time.perf_counter(), time.process_time()
        wrf.getvar(ds, name, timeidx=i % req["nt"], meta=False)
        w, c = time.perf_counter() - w, time.process_time() - c
        ds.close()
        wall = w if wall is None else min(wall, w)
        cpu = c if cpu is None else min(cpu, c)
    out["times"][name] = [wall, cpu]
print(json.dumps(out))
"""

# Nanoseconds of CPU per call of the C library functions the reflectivity formula calls,
# over arguments of the range it sees.
LIBM_COST = r"""
#include <math.h>
#include <stdio.h>
#include <time.h>
static double cpu(void) { struct timespec t; clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t); return t.tv_sec + 1e-9 * t.tv_nsec; }
int main(void) {
    enum { N = 1 << 22 };
    static double x[N];
    for (int i = 0; i < N; ++i) x[i] = 1e-7 + 3e-3 * (i % 9973) / 9973.0;
    volatile double sink = 0.0;
    double best_pow = 1e9, best_log = 1e9;
    for (int r = 0; r < 3; ++r) {
        double s = 0.0, t0 = cpu();
        for (int i = 0; i < N; ++i) s += pow(x[i], 1.75);
        double t1 = cpu();
        for (int i = 0; i < N; ++i) s += log10(x[i] * 1e9);
        double t2 = cpu();
        sink += s;
        if (t1 - t0 < best_pow) best_pow = t1 - t0;
        if (t2 - t1 < best_log) best_log = t2 - t1;
    }
    printf("%.3f %.3f\n", best_pow / N * 1e9, best_log / N * 1e9);
    return sink == 0.0;
}
"""


def libm_cost() -> tuple[float, float] | None:
    """(pow, log10) in ns per call, from a small C program built here with the system compiler."""
    source, binary = DATA / "libm_cost.c", DATA / "libm_cost"
    DATA.mkdir(parents=True, exist_ok=True)
    if not binary.exists() or not source.exists() or source.read_text() != LIBM_COST:
        source.write_text(LIBM_COST)
        built = subprocess.run(["cc", "-O2", "-o", str(binary), str(source), "-lm"], capture_output=True, text=True)
        if built.returncode != 0:
            print(f"  (no C compiler for the floor: {built.stderr.strip()[:80]})")
            return None
    out = subprocess.run([str(binary)], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), float(out[1])


def _timed(ctx: Context, path, call, repeat: int) -> tuple[float, float]:
    """Best wall and best CPU time of call(file, i) over fresh files."""
    import wrf

    wall = cpu = float("inf")
    for i in range(repeat):
        f = wrf.WrfFile(str(path))
        w, c = time.perf_counter(), time.process_time()
        call(f, i % ctx.nt)
        wall, cpu = min(wall, time.perf_counter() - w), min(cpu, time.process_time() - c)
        del f
    return wall, cpu


def _ours(ctx: Context, path, threads: int) -> dict:
    import wrf

    wrf.set_num_threads(threads)
    try:
        return {name: attempt(lambda: _timed(ctx, path, lambda f, t: f.getvar(name, timeidx=t), ctx.repeat))
                for name, _ in ROWS}
    finally:
        wrf.set_num_threads(0)


def _floor(ctx: Context, path) -> dict | None:
    """CPU seconds of reading dbz's inputs, and of the C library calls it makes, per row."""
    import numpy as np
    import wrf

    cost = libm_cost()
    if cost is None:
        return None
    wrf.set_num_threads(1)
    try:
        reads = _timed(ctx, path, lambda f, t: [f.getvar(n, timeidx=t) for n in INPUTS], ctx.repeat)[1]
        f = wrf.WrfFile(str(path))
        q = {n: f.getvar(n, timeidx=0) for n in INPUTS[2:]}
        dbz = f.getvar("dbz", timeidx=0)
    finally:
        wrf.set_num_threads(0)
    # One pow per species present at a point (a species of no mass costs nothing), one
    # log10 per point above the floor; with fixed intercepts there is nothing else per point.
    pows = sum(int(np.count_nonzero(v > 0.0)) for v in q.values())
    logs = int(np.count_nonzero(dbz > -30.0))
    calls = (pows * cost[0] + logs * cost[1]) * 1e-9
    return {"reads": reads, "calls": calls, "pow_ns": cost[0], "log10_ns": cost[1], "pows": pows,
            "logs": logs, "points": int(dbz.size)}


def run(ctx: Context) -> None:
    import wrf

    path = ctx.bench_file("cdf2")
    peer = peer_timings(PEER_TIMING, path, [p for _, p in ROWS], ctx)
    equal = peer["threads"] if peer else 1
    wide = ctx.threads or wrf.num_threads()
    print(f"  timing ours at {equal} and at {wide} threads, and the floor ...", flush=True)
    ours_equal = _ours(ctx, path, equal)
    ours_wide = _ours(ctx, path, wide) if wide != equal else ours_equal
    floor = _floor(ctx, path)

    def pair(v):
        return tuple(v) if isinstance(v, (list, tuple)) else (None, None)

    rows, printed = [], []
    for name, peer_name in ROWS:
        pw, pc = pair(peer["times"].get(peer_name)) if peer else (None, None)
        (ow, oc), (ww, _) = pair(ours_equal[name]), pair(ours_wide[name])
        fl = floor["reads"] + floor["calls"] if floor and name in FLOORED else None
        rows.append({"name": name, "peer_name": peer_name, "ours_wall": ow, "ours_cpu": oc, "peer_wall": pw,
                     "peer_cpu": pc, "ours_wide_wall": ww, "floor_cpu": fl})
        printed.append([name, peer_name, seconds(oc), seconds(pc), ratio(pc, oc), seconds(ow), seconds(pw),
                        ratio(pw, ow), seconds(ww), seconds(fl), f"{oc / fl:.2f}" if fl and oc else ""])
    ctx.results["radar_cape"] = {"threads_equal": equal, "threads_wide": wide, "rows": rows, "floor": floor}
    print(f"\n  {path.name}: one time on a fresh file, best of {ctx.repeat}; ratio = wrf-python / ours;"
          f" floor and ours/floor in CPU time")
    table(["product", "wrf-python", f"ours cpu {equal}t", "peer cpu", "ratio", f"ours wall {equal}t",
           "peer wall", "ratio", f"ours wall {wide}t", "floor", "ours/floor"], printed)
    if floor:
        print(f"\n  floor of dbz and maxdbz: reading {', '.join(INPUTS)} {seconds(floor['reads'])};"
              f" {floor['pows']} pow at {floor['pow_ns']:.1f} ns and {floor['logs']} log10 at"
              f" {floor['log10_ns']:.1f} ns over {floor['points']} points {seconds(floor['calls'])}")
