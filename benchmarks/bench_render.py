"""The full 2400 x 1800 sounding image: drawing and PNG encoding on one core.

The image has no Python entry point of its own yet, so this section builds and runs the native
timer benchmarks/native/sounding_render.cpp (in build/cpp, the C++ test build)."""

from __future__ import annotations

import subprocess
import sys

from common import Context, native_tool, table

SECTION = "render"
ORDER = 40

TARGET = "bench_sounding_render"


def run(ctx: Context) -> None:
    exe = native_tool(TARGET)
    # One core: drawing is single-threaded, and the limit is stated for one core.
    pin = ["taskset", "-c", "0"] if sys.platform.startswith("linux") else []
    out = subprocess.run([*pin, exe, str(max(ctx.repeat, 3))], check=True, capture_output=True, text=True).stdout
    draw = 0.0
    rows = []
    chosen = None
    for line in out.splitlines():
        fields = line.split()
        if fields[0] == "draw":
            draw = float(fields[1])
        elif fields[0] == "encode":
            _, filters, level, seconds, size, *mark = fields
            rows.append([f"{filters} {level}", f"{float(seconds) * 1000:.0f}", f"{int(size) / 1024:.0f}",
                         "chosen" if mark else ""])
            if mark:
                chosen = float(seconds)
    print(f"\n  full sounding image, analytic sounding, best of {max(ctx.repeat, 3)}, one core")
    print(f"  drawing {draw * 1000:.0f} ms; drawing + chosen encoding {(draw + (chosen or 0)) * 1000:.0f} ms"
          f" (limit 500 ms)")
    table(["filters, zlib level", "encode ms", "KiB", ""], rows)
    ctx.results["render"] = {"draw_s": draw, "encode_s": chosen}
