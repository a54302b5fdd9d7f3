"""Sounding images: extraction to PNG on disk from an open file, one column and a 20 x 20 box median."""

from __future__ import annotations

import tempfile
from pathlib import Path

from common import Context, attempt, best_of, seconds, table

SECTION = "sounding"
ORDER = 40

# Targets on 2 cores: one image under 1 s, a 20 x 20 box median under 2 s.
TARGETS = {"image": 1.0, "box": 2.0}


def run(ctx: Context) -> None:
    import wrf

    path = str(ctx.bench_file("cdf2"))
    out = Path(tempfile.mkdtemp()) / "sounding.png"
    probe = wrf.WrfFile(path)
    lat, lon = probe.getvar("lat"), probe.getvar("lon")
    j0, i0 = probe.ny // 2 - 10, probe.nx // 2 - 10
    box = (lat[j0:j0 + 20, i0:i0 + 20].min(), lon[j0:j0 + 20, i0:i0 + 20].min(),
           lat[j0:j0 + 20, i0:i0 + 20].max(), lon[j0:j0 + 20, i0:i0 + 20].max())  # fmt: skip
    inside = ((lat >= box[0]) & (lat <= box[2]) & (lon >= box[1]) & (lon <= box[3])).sum()
    del probe
    fresh = lambda _i: wrf.WrfFile(path)  # noqa: E731
    default = wrf.num_threads()
    rows = []
    for threads in sorted({1, ctx.threads or default}):
        wrf.set_num_threads(threads)
        cases = {
            "image, fresh file": (lambda f, i: wrf.render_sounding_ij(f, out, probe_i(f), probe_j(f)), fresh),
            f"box median, {inside} columns": (lambda f, i: wrf.render_sounding_box(f, out, *box, method="median"),
                                              fresh),
        }  # fmt: skip
        for name, (call, opener) in cases.items():
            t = attempt(lambda: best_of(ctx.repeat, call, opener))
            target = TARGETS["box" if name.startswith("box") else "image"]
            rows.append([name, str(threads), seconds(t), f"{target:.0f} s",
                         "yes" if isinstance(t, float) and t < target else ("-" if not isinstance(t, float) else "no")])
            ctx.results[f"sounding_{name.split(',')[0].replace(' ', '_')}_{threads}t"] = t
    wrf.set_num_threads(0)
    print(f"  {ctx.nx} x {ctx.ny} x {ctx.nz}, PNG written to disk, best of {ctx.repeat}, each on a fresh file")
    table(["case", "threads", "time", "target", "met"], rows)


def probe_i(f) -> int:
    return f.nx // 2


def probe_j(f) -> int:
    return f.ny // 2
