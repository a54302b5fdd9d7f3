"""Fingerprints of every available catalog row: one sha256 per (file, row, time, threads).

A change meant to leave results alone (a faster reader, fused passes, hoisted constants) is
checked by recording the fingerprints before it and comparing after it:

    python tools/hash_rows.py --out /tmp/before.json            # before the change
    python tools/hash_rows.py --compare /tmp/before.json        # after: lists every difference

Files default to the shared real files and the benchmark files; rows default to every catalog
row that is built. A row that fails is recorded by its error text, so a change that turns a
result into an error (or back) is a difference too.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared" / "data" / "wrf"
BENCH = ROOT / "benchmarks" / "data"

# Shared files that hold the fields the rows read (the others hold a few 2-D fields only).
SHARED_FILES = [
    "wrfpython_ci_test_file.nc",
    "wrfpython_ci_test_file_cdf2.nc",
    "salem_wrf_d01_allvars_cropped.nc",
    "salem_wrf_d01_allvars_cropped_cdf1.nc",
    "salem_wrf_d01_allvars_cropped_cdf5.nc",
    "salem_wrf_d01_allvars_cropped_compressed.nc",
    "salem_wrf_cropped.nc",
]


# Parcel rows cost minutes per time on a benchmark-sized grid: fingerprinted on the shared files
# only (--heavy-everywhere includes them on every file).
HEAVY = {"sbcape", "sbcin", "mlcape", "mlcin", "mucape", "mucin", "sb3cape", "ml3cape", "mu3cape",
         "sb6cape", "ml6cape", "mu6cape", "lcl", "lfc", "el", "cape2d", "cape3d", "cape", "cin",
         "effective_inflow", "effective_cape"}
LARGE_POINTS = 1_000_000


def default_files() -> list[Path]:
    files = [SHARED / name for name in SHARED_FILES if (SHARED / name).exists()]
    return files + sorted(BENCH.glob("real_*.nc")) + sorted(BENCH.glob("bench_*.nc"))


def available_rows(wrf) -> list[str]:
    names = []
    probe = wrf.WrfFile(str(SHARED / SHARED_FILES[0])) if (SHARED / SHARED_FILES[0]).exists() else None
    for name, *_ in wrf.list_variables():
        if probe is not None:
            try:
                probe.getvar(name, timeidx=0)
            except RuntimeError as exc:
                if "not available yet" in str(exc):
                    continue
        names.append(name)
    return names


def fingerprint(f, name: str, t: int) -> str:
    try:
        values = f.getvar(name, timeidx=t)
    except (RuntimeError, ValueError) as exc:
        return f"error: {exc}"
    import numpy as np

    arr = np.ascontiguousarray(values, dtype=np.float64)
    head = f"{arr.shape}".encode()
    return hashlib.sha256(head + arr.tobytes()).hexdigest()


def run(files: list[Path], rows: list[str] | None, threads: list[int], skip: set[str],
        heavy_everywhere: bool = False) -> dict:
    import wrf

    names = [r for r in (rows or available_rows(wrf)) if r not in skip]
    out: dict = {}
    for path in files:
        probe = wrf.WrfFile(str(path))
        large = probe.nx * probe.ny * probe.nz > LARGE_POINTS and not heavy_everywhere
        nt = probe.nt
        del probe
        for n in threads:
            wrf.set_num_threads(n)
            start = time.perf_counter()
            # A fresh file per row: each row then reads its inputs itself, as a first call
            # does, rather than finding what an earlier row left in the cache.
            for name in names:
                if large and name in HEAVY:
                    continue
                for t in range(nt):
                    f = wrf.WrfFile(str(path))
                    out[f"{path.name}|{name}|t{t}|{n}threads"] = fingerprint(f, name, t)
                    del f
            print(f"  {path.name} at {n} thread(s): {len(names)} rows x {nt} times,"
                  f" {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
    wrf.set_num_threads(0)
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, help="write the fingerprints here")
    parser.add_argument("--compare", type=Path, help="compare against fingerprints written before")
    parser.add_argument("--files", nargs="*", type=Path, help="files (default: shared and bench files)")
    parser.add_argument("--rows", nargs="*", help="rows (default: every built row)")
    parser.add_argument("--skip", nargs="*", default=[], help="rows to leave out")
    parser.add_argument("--threads", nargs="*", type=int, default=[1, 2])
    parser.add_argument("--heavy-everywhere", action="store_true",
                        help="fingerprint the parcel rows on the large files too")
    args = parser.parse_args(argv)
    if not args.out and not args.compare:
        parser.error("give --out, --compare or both")

    hashes = run(args.files or default_files(), args.rows, args.threads, set(args.skip), args.heavy_everywhere)
    if args.out:
        args.out.write_text(json.dumps(hashes, indent=0, sort_keys=True))
        print(f"{len(hashes)} fingerprints written to {args.out}")
    if args.compare:
        before = json.loads(args.compare.read_text())
        common = sorted(set(before) & set(hashes))
        changed = [k for k in common if before[k] != hashes[k]]
        for k in changed:
            print(f"DIFFERS {k}: {before[k][:60]} -> {hashes[k][:60]}")
        missing = sorted(set(before) - set(hashes))
        print(f"{len(common)} compared, {len(changed)} differ, {len(missing)} not recomputed,"
              f" {len(set(hashes) - set(before))} new")
        return 1 if changed else 0
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
