"""The Python layer: what meta=True (xarray metadata) adds to a cold slp on a fresh file."""

from __future__ import annotations

import gc
import time

from common import Context, seconds, table

SECTION = "python"
ORDER = 30


def run(ctx: Context) -> None:
    import wrf
    from wrf import _frontend

    try:
        import xarray  # noqa: F401
    except ImportError:
        print("  xarray is not installed: skipped")
        return
    path = str(ctx.bench_file("cdf2"))
    wrf.getvar(wrf.WrfFile(path), "slp", meta=True)  # imports and page cache, untimed
    # Interleaved in alternating order on freshly opened files so both see the same load; this machine is
    # shared, so the best of several is the figure, with the metadata step timed alone.
    best = {False: float("inf"), True: float("inf")}
    for n in range(max(ctx.repeat, 5)):
        for meta in ((False, True) if n % 2 == 0 else (True, False)):
            f = wrf.WrfFile(path)
            gc.collect()
            start = time.perf_counter()
            wrf.getvar(f, "slp", meta=meta)
            best[meta] = min(best[meta], time.perf_counter() - start)
            del f
    f = wrf.WrfFile(path)
    values = f.getvar("slp")
    build = float("inf")
    for _ in range(max(ctx.repeat, 5)):
        start = time.perf_counter()
        _frontend.to_dataarray(values, f, "slp", [(f, 0)], False, None)
        build = min(build, time.perf_counter() - start)
    plain, meta = best[False], best[True]
    ctx.results["python_meta"] = {"plain_s": plain, "meta_s": meta, "metadata_build_s": build}
    print(f"  cold slp on a fresh file, best of {max(ctx.repeat, 5)}, measured interleaved")
    table(["call", "time", "vs meta=False"],
          [["getvar(f, 'slp')", seconds(plain), "1.00"],
           ["getvar(f, 'slp', meta=True)", seconds(meta), f"{meta / plain:.2f}"],
           ["  of which the metadata alone", seconds(build), f"{build / plain:.3f}"]])
