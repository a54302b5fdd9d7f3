"""Diagnostics: our first call of a time on a fresh file against wrf-python's getvar at 1 and 2
threads, on the real-entropy files in both formats; each row's floor (its inputs read cold plus
the C library calls it makes, counted and costed in the same run); a batch of every shared
product of one time on one open file; and the peak memory of getvar_all_times("slp"). Beside
the 2-thread times: the share of each call in which the pool's other threads slept, and what a
second thread buys on the machine at the time of the run (on a loaded machine, little)."""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import time
from pathlib import Path

from common import (ROOT, Context, attempt, best_of, peer_python, peer_timings, ratio, real_file, run_python,
                    seconds, table)

SECTION = "diagnostics"
ORDER = 20

# Our catalog name, and wrf-python's name where it computes the same product.
ROWS = [
    ("pressure", "pressure"), ("pres", "p"), ("height", "z"), ("height_agl", "height_agl"),
    ("geopt", "geopt"), ("terrain", "ter"), ("t2", None), ("tv2m", None), ("temp", "tk"),
    ("tc", "tc"), ("theta", "theta"), ("theta_e", "eth"), ("tv", "tv"), ("twb", "twb"),
    ("td", "td"), ("rh", "rh"), ("slp", "slp"), ("omega", "omg"), ("pw", "pw"),
    ("rh2m", "rh2"), ("dp2m", "td2"), ("mixing_ratio", None), ("specific_humidity", None),
    ("ua", "ua"), ("va", "va"), ("wa", "wa"), ("lat", "lat"), ("lon", "lon"), ("wspd", None),
    ("wdir", None), ("uvmet", "uvmet"), ("uvmet10", "uvmet10"), ("wspd10", None),
    ("wdir10", None), ("avo", "avo"), ("pvo", "pvo"), ("uhel", "updraft_helicity"),
    # wrf-python's cape_2d lifts one parcel per column through a lookup table, ours lift
    # exactly: beside it for context, not as a race.
    ("sbcape", None), ("mlcape", None), ("mucape", None), ("cape2d", "cape_2d"), ("el", None),
    ("effective_inflow", None), ("cape3d", None),
]

# Rows lifting parcels need the synthetic file's physics (a convective sounding); every other row
# runs on the real-entropy files.
SYNTHETIC_ONLY = {"sbcape", "mlcape", "mucape", "cape2d", "el", "effective_inflow", "cape3d"}

# The raw variables each row reads: its floor is these read cold plus its C library calls.
_THERMO = ["T", "P", "PB", "QVAPOR"]
_VORT = ["U", "V", "MAPFAC_U", "MAPFAC_V", "MAPFAC_M", "F"]
INPUTS = {
    "pressure": ["P", "PB"], "pres": ["P", "PB"], "height": ["PH", "PHB"],
    "height_agl": ["PH", "PHB", "HGT"], "geopt": ["PH", "PHB"], "terrain": ["HGT"], "t2": ["T2"],
    "tv2m": ["T2", "Q2"], "temp": ["T", "P", "PB"], "tc": ["T", "P", "PB"], "theta": ["T"],
    "theta_e": _THERMO, "tv": _THERMO, "twb": _THERMO, "td": ["P", "PB", "QVAPOR"], "rh": _THERMO,
    "slp": [*_THERMO, "PH", "PHB"], "omega": [*_THERMO, "W"], "pw": ["P", "PB", "QVAPOR"],
    "rh2m": ["T2", "Q2", "PSFC"], "dp2m": ["Q2", "PSFC"], "mixing_ratio": ["QVAPOR"],
    "specific_humidity": ["QVAPOR"], "ua": ["U"], "va": ["V"], "wa": ["W"], "lat": ["XLAT"],
    "lon": ["XLONG"], "wspd": ["U", "V"], "wdir": ["U", "V", "COSALPHA", "SINALPHA", "XLAT"],
    "uvmet": ["U", "V", "COSALPHA", "SINALPHA", "XLAT"],
    "uvmet10": ["U10", "V10", "COSALPHA", "SINALPHA", "XLAT"], "wspd10": ["U10", "V10"],
    "wdir10": ["U10", "V10", "COSALPHA", "SINALPHA", "XLAT"], "avo": _VORT,
    "pvo": [*_VORT, "T", "P", "PB"], "uhel": ["U", "V", "W", "PH", "PHB", "HGT", "MAPFAC_M"],
    "convective_temp": [*_THERMO, "PSFC", "T2", "Q2"],
}

PEER_TIMING = r"""
import gc, json, os, sys, time
import wrf
from netCDF4 import Dataset
req = json.load(sys.stdin)
# An OpenMP build runs its loops on OMP_NUM_THREADS threads (set by the caller).
omp = "libgomp" in open("/proc/self/maps").read()
out = {"threads": int(os.environ.get("OMP_NUM_THREADS", "0")) if omp else 1, "times": {}}
for name in req["names"]:
    best = None
    for i in range(req["repeat"]):
        ds = Dataset(req["path"])
        gc.collect()
        start = time.perf_counter()
        try:
            wrf.getvar(ds, name, timeidx=i % req["nt"], meta=False)
        except Exception as exc:
            ds.close()
            best = "%s: %s" % (type(exc).__name__, exc)
            break
        elapsed = time.perf_counter() - start
        ds.close()
        best = elapsed if best is None else min(best, elapsed)
    out["times"][name] = best
print(json.dumps(out))
"""

# The rise of the process's resident high-water mark across the call is the peak the call added
# (tracemalloc would miss the native engine's memory). VmHWM is reset by exec; ru_maxrss is not
# (a child of a large runner would report the runner's size), so it is only the fallback.
HIGH_WATER = r"""
import json, resource, sys
def high_water_kib():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
req = json.load(sys.stdin)
"""

OUR_MEMORY = HIGH_WATER + r"""
import numpy, wrf
wrf.set_num_threads(req["threads"])
f = wrf.WrfFile(req["path"])
before = high_water_kib()
out = wrf.getvar_all_times(f, "slp")
after = high_water_kib()
print(json.dumps({"added_kib": after - before, "out_bytes": out.nbytes, "shape": out.shape}))
"""

# The package's wrf.getvar(path, ..., timeidx=wrf.ALL_TIMES): the file opened inside the call.
OUR_FRONTEND_MEMORY = HIGH_WATER + r"""
import numpy, wrf
wrf.set_num_threads(req["threads"])
before = high_water_kib()
out = wrf.getvar(req["path"], "slp", timeidx=wrf.ALL_TIMES)
after = high_water_kib()
print(json.dumps({"added_kib": after - before, "out_bytes": out.nbytes, "shape": out.shape}))
"""

PEER_MEMORY = HIGH_WATER + r"""
import numpy, wrf
from netCDF4 import Dataset
ds = Dataset(req["path"])
before = high_water_kib()
out = wrf.getvar(ds, "slp", timeidx=wrf.ALL_TIMES, meta=False)
after = high_water_kib()
print(json.dumps({"added_kib": after - before, "out_bytes": out.nbytes, "shape": out.shape}))
"""


# wrf-python's whole batch of shared products of one time on one open Dataset, best of repeat.
PEER_BATCH = r"""
import gc, json, sys, time
import wrf
from netCDF4 import Dataset
req = json.load(sys.stdin)
best = None
for i in range(req["repeat"] + 1):
    ds = Dataset(req["path"])
    gc.collect()
    start = time.perf_counter()
    for name in req["names"]:
        wrf.getvar(ds, name, timeidx=0, meta=False)
    elapsed = time.perf_counter() - start
    ds.close()
    if i:
        best = elapsed if best is None else min(best, elapsed)
print(json.dumps({"time": best}))
"""

# Runs with libm_probe preloaded: each row's C library calls at time 0 (one thread), and the
# cost of one call of each function on this machine now.
FLOOR_PROBE = r"""
import ctypes, json, sys
req = json.load(sys.stdin)
lib = ctypes.CDLL(req["probe"])
lib.probe_cost_ns.restype = ctypes.c_double
lib.probe_count.restype = ctypes.c_ulonglong
import wrf
wrf.set_num_threads(1)
index = {n: lib.probe_index(n.encode()) for n in req["functions"]}
cost = {n: lib.probe_cost_ns(i, 1000000, 5) for n, i in index.items()}
calls = {}
for row in req["rows"]:
    f = wrf.WrfFile(req["path"])
    lib.probe_reset()
    try:
        f.getvar(row, timeidx=0)
    except Exception:
        continue
    calls[row] = {n: lib.probe_count(i) for n, i in index.items()}
print(json.dumps({"cost_ns": cost, "calls": calls}))
"""

LIBM = ["pow", "exp", "log", "log10", "atan2"]

# The memory of a whole run of times: 24 hourly times, as a day of output holds, on a grid
# smaller in x and y than the timing files so that the files stay quick to write.
MEMORY_GRID = (100, 100, 24)


def _probe_library() -> Path | None:
    """benchmarks/libm_probe.c built into build/bench (again when the source is newer)."""
    src = ROOT / "benchmarks" / "libm_probe.c"
    out = ROOT / "build" / "bench" / "libm_probe.so"
    if out.exists() and out.stat().st_mtime >= src.stat().st_mtime:
        return out
    out.parent.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run([os.environ.get("CC", "cc"), "-O2", "-ffp-contract=off", "-fPIC", "-shared",
                           "-o", str(out), str(src), "-ldl"], capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"  (libm probe not built: {proc.stderr.strip()[-200:]})")
        return None
    return out


def _ours(ctx: Context, path, names, threads: int) -> dict:
    import wrf

    wrf.set_num_threads(threads)
    times = {}
    try:
        for name in names:
            times[name] = attempt(lambda: best_of(
                ctx.repeat, lambda f, i: f.getvar(name, timeidx=i % ctx.nt),
                lambda i: wrf.WrfFile(str(path))))
    finally:
        wrf.set_num_threads(0)
    return times


def race(ctx: Context, key: str, path, rows, time_ours) -> None:
    """Times ``rows`` ((our label, wrf-python's name or None)) against wrf-python at its
    thread count, ours also at full width (``time_ours(threads)`` -> {label: time or error
    text}); prints the table and keeps it in ``ctx.results[key]``."""
    import wrf

    peer_names = [peer for _, peer in rows if peer]
    python = peer_python()
    peer = peer_timings(PEER_TIMING, path, peer_names, ctx)
    equal = peer["threads"] if peer else 1
    wide = ctx.threads or wrf.num_threads()
    print(f"  timing ours at {equal} and at {wide} threads ...", flush=True)
    ours_equal = time_ours(equal)
    ours_wide = time_ours(wide) if wide != equal else ours_equal

    def value(v):
        return v if isinstance(v, float) else None

    results, printed = [], []
    for name, peer_name in rows:
        p = value(peer["times"].get(peer_name)) if peer and peer_name else None
        a, b = value(ours_equal[name]), value(ours_wide[name])
        note = next((v for v in (ours_equal[name], peer and peer_name and peer["times"][peer_name])
                     if isinstance(v, str)), "")
        results.append({"name": name, "peer_name": peer_name, "ours": a, "ours_wide": b, "peer": p,
                        "note": note})
        printed.append([name, peer_name or "", seconds(a), seconds(p), ratio(p, a), seconds(b),
                        ratio(p, b), note[:60]])
    ctx.results[key] = {"threads_equal": equal, "threads_wide": wide, "rows": results}
    print(f"\n  {path.name}: first call of a time on a fresh file, best of {ctx.repeat};"
          f" ratio = wrf-python time / ours")
    table(["product", "wrf-python name", f"ours {equal}t", f"wrf-python {equal}t", "ratio",
           f"ours {wide}t", "ratio", "note"], printed)


def _thread_times() -> dict:
    """{thread id: (seconds on a CPU, seconds waiting for one)} of this process (Linux)."""
    times = {}
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return times
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as stat:
                ran, waited = stat.read().split()[:2]
        except (OSError, ValueError):
            continue
        times[tid] = (int(ran) * 1e-9, int(waited) * 1e-9)
    return times


def _sample(call) -> tuple[float, dict, dict]:
    before = _thread_times()
    start = time.perf_counter()
    call()
    wall = time.perf_counter() - start
    return wall, before, _thread_times()


def pool_threads(call) -> set[str]:
    """The threads other than this one that share ``call()``'s work (a parallel call): each
    works at least a tenth as much as this thread (other libraries' idle pools do not)."""
    main = str(os.getpid())
    _, before, after = _sample(call)
    if main not in before:
        return set()
    ran = {tid: after[tid][0] - before.get(tid, (0.0, 0.0))[0] for tid in after}
    return {tid for tid, r in ran.items() if tid != main and r >= 0.1 * ran[main]}


def idle_share(call, workers: set[str]) -> float | None:
    """The share of ``call()``'s wall time in which the pool's ``workers`` slept: the part of
    the work that ran on one thread only. Unlike the wall time it does not grow with the
    machine's load (time spent waiting for a CPU is not sleep)."""
    wall, before, after = _sample(call)
    slept = []
    for tid in workers:
        if tid not in after:
            continue
        ran0, waited0 = before.get(tid, (0.0, 0.0))
        ran, waited = after[tid]
        slept.append(max(wall - (ran - ran0) - (waited - waited0), 0.0))
    return sum(slept) / (wall * len(slept)) if slept and wall > 0 else None


def _idle(path, names, batch_names, threads: int) -> tuple[dict, float | None]:
    """idle_share of each row's first call on a fresh file, and of the batch of ``batch_names``
    on one file, at ``threads`` threads."""
    import wrf

    wrf.set_num_threads(threads)
    shares, batch = {}, None
    try:
        primed = wrf.WrfFile(str(path))
        primed.getvar("temp", timeidx=0)
        primed.getvar("mixing_ratio", timeidx=0)
        workers = pool_threads(lambda: primed.getvar("theta_e", timeidx=0))
        del primed
        if not workers:
            return shares, batch
        for name in names:
            f = wrf.WrfFile(str(path))
            try:
                shares[name] = idle_share(lambda: f.getvar(name, timeidx=0), workers)
            except (OSError, RuntimeError, ValueError, KeyError):
                shares[name] = None
            del f
        f = wrf.WrfFile(str(path))
        try:
            batch = idle_share(lambda: [f.getvar(n, timeidx=0) for n in batch_names], workers)
        except (OSError, RuntimeError, ValueError, KeyError):
            batch = None
        del f
    except (OSError, RuntimeError, ValueError, KeyError):
        pass
    finally:
        wrf.set_num_threads(0)
    return shares, batch


def _headroom(ctx: Context, path, threads: int) -> tuple[float, float] | None:
    """What a second thread buys on this machine now: theta_e computed on cached inputs (no
    reads, a parallel loop of independent points) at 1 and at ``threads`` threads, best of
    ``repeat``, alternating. 2.0x on an idle two-core machine; under load it bounds every
    2-thread figure of the run."""
    import wrf

    best = {1: float("inf"), threads: float("inf")}
    f = wrf.WrfFile(str(path))
    try:
        f.getvar("theta_e", timeidx=0)
        for _ in range(ctx.repeat):
            for n in best:
                wrf.set_num_threads(n)
                start = time.perf_counter()
                f.getvar("theta_e", timeidx=0)
                best[n] = min(best[n], time.perf_counter() - start)
    except (OSError, RuntimeError, ValueError, KeyError):
        return None
    finally:
        wrf.set_num_threads(0)
    return best[1], best[threads]


def _percent(share) -> str:
    return f"{100 * share:.0f} %" if isinstance(share, float) else "-"


def _ours_batch(ctx: Context, path, names, threads: int):
    import wrf

    wrf.set_num_threads(threads)
    try:
        return attempt(lambda: best_of(ctx.repeat, lambda f, i: [f.getvar(n, timeidx=0) for n in names],
                                       lambda i: wrf.WrfFile(str(path))))
    finally:
        wrf.set_num_threads(0)


def _floors(ctx: Context, path, names) -> dict:
    """Each row's floor at 1 and 2 threads: its raw inputs read cold by our reader (one after
    another, or two at a time), plus its counted C library calls at the measured cost (spread
    over the threads)."""
    import wrf

    probe = _probe_library()
    if probe is None:
        return {}
    counted = run_python(sys.executable, FLOOR_PROBE,
                         {"probe": str(probe), "functions": LIBM, "rows": names, "path": str(path)},
                         env={"LD_PRELOAD": str(probe)})
    if counted is None:
        return {}
    wrf.set_num_threads(1)
    try:
        reads = {v: attempt(lambda: best_of(ctx.repeat, lambda f, i: f.getvar(v, timeidx=0),
                                            lambda i: wrf.WrfFile(str(path))))
                 for v in sorted({v for n in names for v in INPUTS.get(n, [])})}
    finally:
        wrf.set_num_threads(0)
    floors = {"cost_ns": counted["cost_ns"], "reads": reads, "rows": {}}
    for name in names:
        inputs = [reads.get(v) for v in INPUTS.get(name, [])]
        calls = counted["calls"].get(name)
        if not inputs or calls is None or not all(isinstance(r, float) for r in inputs):
            continue
        math = sum(calls[f] * counted["cost_ns"][f] for f in LIBM) * 1e-9
        floors["rows"][name] = {"calls": calls, "read": sum(inputs), "math": math,
                                "floor1": sum(inputs) + math,
                                "floor2": max(max(inputs), sum(inputs) / 2) + math / 2}
    return floors


def _peers() -> list[tuple[str, str, int]]:
    """(label, interpreter, threads) of every peer timing: the plain build at 1 thread and the
    OpenMP build (`peers.py --install --openmp`) at 2 threads, each where it is installed."""
    try:
        from peers import OPENMP_LOADED, wrfpython_openmp_python
    except ImportError:
        return []
    # At one thread the plain build races: its loops carry no OpenMP overhead, and its
    # cape_2d runs ~1.6x faster there than the OpenMP build at OMP_NUM_THREADS=1.
    plain = peer_python()
    omp = wrfpython_openmp_python()
    if omp and subprocess.run([omp, "-c", "import wrf" + OPENMP_LOADED], capture_output=True).returncode == 0:
        return [("1t", plain or omp, 1), ("2t", omp, 2)]
    return [("1t", plain, 1)] if plain else []


def _value(v):
    return v if isinstance(v, float) else None


def _run_file(ctx: Context, kind: str, path: Path, rows, peers) -> None:
    import wrf

    names = [ours for ours, _ in rows]
    peer_names = [peer for _, peer in rows if peer]
    peer_times = {}
    for label, python, threads in peers:
        print(f"  timing wrf-python at {threads} thread(s) on {path.name} ...", flush=True)
        answer = run_python(python, PEER_TIMING, {"path": str(path), "names": peer_names,
                                                  "repeat": ctx.repeat, "nt": ctx.nt},
                            env={"OMP_NUM_THREADS": str(threads)})
        if answer is not None:
            if answer["threads"] != threads:
                print(f"  (wrf-python ran at {answer['threads']} thread(s), not {threads})")
            peer_times[label] = answer["times"]
    wide = ctx.threads or max(2, wrf.num_threads())
    print(f"  timing ours at 1 and {wide} threads, and the floors ...", flush=True)
    ours = {"1t": _ours(ctx, path, names, 1), "2t": _ours(ctx, path, names, wide)}
    floors = _floors(ctx, path, names)
    batch_names = [ours_name for ours_name, peer_name in rows if peer_name]
    idle, batch_idle = _idle(path, names, batch_names, wide)
    headroom = _headroom(ctx, path, wide)

    rows_out, printed = [], []
    for name, peer_name in rows:
        got = {k: _value(ours[k][name]) for k in ours}
        peer = {k: _value(peer_times.get(k, {}).get(peer_name)) if peer_name else None for k in ("1t", "2t")}
        floor = floors.get("rows", {}).get(name, {})
        note = next((v for v in (ours["1t"][name], *(t.get(peer_name) for t in peer_times.values()))
                     if isinstance(v, str)), "") if peer_name else (
            ours["1t"][name] if isinstance(ours["1t"][name], str) else "")
        rows_out.append({"name": name, "peer_name": peer_name, "ours": got, "peer": peer,
                         "floor": floor, "idle_wide": idle.get(name), "note": note})
        printed.append([name, peer_name or "", seconds(got["1t"]), seconds(peer["1t"]),
                        ratio(peer["1t"], got["1t"]), seconds(got["2t"]), seconds(peer["2t"]),
                        ratio(peer["2t"], got["2t"]), seconds(floor.get("floor1")),
                        ratio(got["1t"], floor.get("floor1")), seconds(floor.get("floor2")),
                        ratio(got["2t"], floor.get("floor2")), _percent(idle.get(name)), note[:40]])
    batch = {"ours": {"1t": _ours_batch(ctx, path, batch_names, 1),
                      "2t": _ours_batch(ctx, path, batch_names, wide)}, "peer": {},
             "idle_wide": batch_idle}
    for label, python, threads in peers:
        answer = run_python(python, PEER_BATCH, {"path": str(path), "names": peer_names,
                                                 "repeat": ctx.repeat}, env={"OMP_NUM_THREADS": str(threads)})
        batch["peer"][label] = answer and answer["time"]
    ctx.results.setdefault("diagnostics", {})[kind] = {
        "file": path.name, "threads_wide": wide, "rows": rows_out, "batch": batch, "headroom": headroom,
        "cost_ns": floors.get("cost_ns"), "reads": floors.get("reads")}

    print(f"\n  {path.name}: first call of a time on a fresh file, best of {ctx.repeat};"
          " ratio = wrf-python / ours; floor = inputs read cold + counted C library calls;"
          f" vs floor = ours / floor; idle = share of the {wide}-thread first call in which the other"
          " threads slept (work done on one thread only; load does not raise it)")
    table(["product", "wrf-python", "ours 1t", "peer 1t", "ratio", f"ours {wide}t", "peer 2t", "ratio",
           "floor 1t", "vs floor", "floor 2t", "vs floor", f"idle {wide}t", "note"], printed)
    if floors.get("cost_ns"):
        print("  one call: " + ", ".join(f"{f} {ns:.1f} ns" for f, ns in floors["cost_ns"].items()))
    b = batch
    print(f"  batch of {len(batch_names)} shared products, time 0, one open file:"
          f" ours {seconds(_value(b['ours']['1t']))} / {seconds(_value(b['ours']['2t']))} at 1/{wide}t,"
          f" wrf-python {seconds(_value(b['peer'].get('1t')))} / {seconds(_value(b['peer'].get('2t')))};"
          f" ratios {ratio(_value(b['peer'].get('1t')), _value(b['ours']['1t']))}"
          f" / {ratio(_value(b['peer'].get('2t')), _value(b['ours']['2t']))};"
          f" idle at {wide}t {_percent(b['idle_wide'])}")
    if headroom:
        print(f"  what a second thread buys now (theta_e on cached inputs): {seconds(headroom[0])} at 1t,"
              f" {seconds(headroom[1])} at {wide}t, {headroom[0] / headroom[1]:.2f}x (2.0x on an idle two-core"
              " machine); every 2-thread figure above is bounded by it")


def run(ctx: Context) -> None:
    only = set(filter(None, os.environ.get("WRF_BENCH_ROWS", "").split(",")))
    rows = [r for r in ROWS if not only or r[0] in only]
    peers = _peers()
    if not peers:
        print("  wrf-python is not installed (make peer): its columns are left empty")
    elif len(peers) == 1:
        print("  wrf-python has no OpenMP build (peers.py --install --openmp): no 2-thread peer")
    real = [r for r in rows if r[0] not in SYNTHETIC_ONLY]
    synthetic = [r for r in rows if r[0] in SYNTHETIC_ONLY]
    for kind in ("cdf2", "nc4"):
        if real:
            _run_file(ctx, kind, ctx.real_file(kind), real, peers)
    if synthetic:
        _run_file(ctx, "synthetic_cdf2", ctx.bench_file("cdf2"), synthetic, peers)

    python = peer_python()
    mx, my, mt = MEMORY_GRID
    print(f"\n  peak memory of getvar_all_times('slp') over {mt} times ({mx}x{my}x{ctx.nz}): rise of the"
          " resident high-water mark; target = output + 1.2 x the four float64 base fields of one time"
          " it caches (pressure, theta, vapour, geopotential)")
    mem_rows = []
    for kind in ("cdf2", "nc4"):
        path = real_file(kind, mx, my, ctx.nz, mt)
        target_fields = 1.2 * 4 * 8 * ctx.nz * my * mx
        # Ours at 1 and 2 threads: concurrent reads hold more at once, so the
        # target is checked at both.
        for who, interpreter, script, threads in (("ours", sys.executable, OUR_MEMORY, 1),
                                                  ("ours", sys.executable, OUR_MEMORY, 2),
                                                  ("ours-getvar", sys.executable, OUR_FRONTEND_MEMORY, 2),
                                                  ("wrf-python", python, PEER_MEMORY, 1)):
            if interpreter is None:
                continue
            m = run_python(interpreter, script, {"path": str(path), "threads": threads})
            if m is None:
                continue
            added = m["added_kib"] * 1024
            target = m["out_bytes"] + target_fields
            mem_rows.append([kind, who, threads, f"{added / 2**20:.1f} MiB", f"{m['out_bytes'] / 2**20:.2f} MiB",
                             f"{target / 2**20:.1f} MiB", f"{added / target:.2f}", "x".join(map(str, m["shape"]))])
            ctx.results[f"memory_slp_{kind}_{who}_{threads}t"] = m
    table(["file", "who", "threads", "peak added", "output", "target", "peak/target", "shape"], mem_rows)
