"""A benchmark file with the entropy of model output.

Analytic or plainly tiled fields compress unlike real output: deflate then spends its time
copying long repeats, and both sides' timings mislead. This file takes the grid, variables and
attributes of the synthetic benchmark file, and replaces every field the shared real file holds
by that real field: mirrored tiles in the horizontal (no seams), linear interpolation between
the real levels in the vertical, each float value times (1 + 1e-5 noise). The fields the real
file lacks (ice species, map rotation, land use) stay synthetic, with the same noise on the
continuous ones.
"""

from __future__ import annotations

import hashlib
import json
import time
from pathlib import Path

import numpy as np

REAL = Path(__file__).resolve().parents[2] / "shared" / "data" / "wrf" / "wrfpython_ci_test_file.nc"
NOISE = 1e-5
SEED = 20261212

# Categories and coordinates that must keep their exact values.
KEEP_EXACT = {"Times", "LU_INDEX", "IVGTYP", "LANDMASK", "XLAND", "ZNU", "ZNW", "P_TOP", "XTIME"}


def _mirror_index(n_out: int, n_in: int) -> np.ndarray:
    m = np.arange(n_out) % (2 * n_in)
    return np.where(m < n_in, m, 2 * n_in - 1 - m)


def _vertical(values: np.ndarray, n_out: int) -> np.ndarray:
    """Levels (axis 0) from the real count to n_out, linear in level index, ends kept."""
    n_in = values.shape[0]
    if n_in == n_out:
        return values
    s = np.arange(n_out) * ((n_in - 1) / (n_out - 1))
    lo = np.minimum(np.floor(s).astype(int), n_in - 2)
    w = (s - lo).reshape((-1,) + (1,) * (values.ndim - 1))
    return values[lo] * (1 - w) + values[lo + 1] * w


def _real_like(real: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
    """One time of a real field (levels?, y, x) onto the benchmark grid of `shape`."""
    out = real.astype(np.float64)
    if out.ndim == 3:
        out = _vertical(out, shape[0])
    out = out[..., _mirror_index(shape[-2], out.shape[-2]), :]
    return out[..., _mirror_index(shape[-1], out.shape[-1])]


def source_key(template: Path, options: dict) -> dict:
    return {"generator": hashlib.sha256(Path(__file__).read_bytes()).hexdigest(),
            "template": template.name, "real": hashlib.sha256(REAL.read_bytes()).hexdigest(),
            **options}


def write(template: Path, path: Path, options: dict) -> None:
    """Write `path` from `template` (the synthetic file) in the format `options` names."""
    import netCDF4

    rng = np.random.default_rng(SEED)
    hdf5 = options["fmt"].startswith("NETCDF4")
    with netCDF4.Dataset(template) as src, netCDF4.Dataset(REAL) as real, \
            netCDF4.Dataset(path, "w", format=options["fmt"]) as dst:
        dst.set_fill_off()
        for name, dim in src.dimensions.items():
            dst.createDimension(name, None if dim.isunlimited() else len(dim))
        dst.setncatts({k: src.getncattr(k) for k in src.ncattrs()})
        for name, var in src.variables.items():
            extra = {}
            if hdf5:
                extra = dict(zlib=True, complevel=options["compress"], shuffle=options["shuffle"],
                             chunksizes=(1, *var.shape[1:]))
            out = dst.createVariable(name, var.dtype, var.dimensions, **extra)
            out.setncatts({k: var.getncattr(k) for k in var.ncattrs()})
            from_real = name in real.variables and real.variables[name].ndim == var.ndim and var.ndim >= 3
            noisy = var.dtype.kind == "f" and name not in KEEP_EXACT
            for t in range(var.shape[0]):
                if from_real:
                    values = _real_like(real.variables[name][t % real.dimensions["Time"].size],
                                        var.shape[1:])
                else:
                    values = np.asarray(var[t])
                if noisy:
                    values = values * (1.0 + NOISE * rng.standard_normal(values.shape))
                out[t] = np.asarray(values).astype(var.dtype, copy=False)


def ensure(template: Path, path: Path, options: dict) -> Path:
    """`path`, written once and again whenever its sources or this generator change."""
    stamp = path.with_suffix(".json")
    key = source_key(template, options)
    if path.exists() and stamp.exists() and json.loads(stamp.read_text()) == key:
        return path
    print(f"  writing {path.name} ...", end="", flush=True)
    start = time.perf_counter()
    partial = path.with_suffix(".partial")
    write(template, partial, options)
    partial.replace(path)
    stamp.write_text(json.dumps(key))
    print(f" {time.perf_counter() - start:.1f} s, {path.stat().st_size / 2**20:.0f} MiB")
    return path
