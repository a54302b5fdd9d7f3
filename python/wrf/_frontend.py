"""What ``wrf.getvar`` does above the native engine: files given as paths or
sequences, times across files, wrf-python's product names, xarray metadata
and Dask-backed results."""

from __future__ import annotations

import os
import threading
from collections import OrderedDict
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from . import _wrf
from .projection import earth_rotation, projection_of


class _AllTimes:
    """Every time of every file (``wrf.ALL_TIMES``)."""

    _instance: _AllTimes | None = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "wrf.ALL_TIMES"

    def __reduce__(self):
        return (_AllTimes, ())


ALL_TIMES = _AllTimes()

# Keyword options of the native entry points, in their positional order after timeidx.
OPTION_NAMES = (
    "units", "parcel_type", "storm_motion", "storm_motion_method", "storm_motion_type", "entrainment_rate",
    "pseudoadiabatic", "top_m", "bottom_m", "depth_m", "parcel_pressure", "parcel_temperature",
    "parcel_dewpoint", "bottom_p", "top_p", "layer_type", "use_virtual", "lake_interp", "use_varint",
    "use_liqskin", "ecape_strict",
)  # fmt: skip

# wrf-python's product names and the row of each: the catalog's strict
# wrf-python rows where the algorithms differ (cape_2d, cape_3d, helicity).
WRFPYTHON_NAMES = {
    "tk": "temp", "tc": "tc", "eth": "theta_e", "th": "theta", "theta": "theta", "z": "height",
    "height_agl": "height_agl", "p": "pres", "pres": "pres", "pressure": "pressure", "geopt": "geopt",
    "td": "td", "td2": "dp2m", "rh": "rh", "rh2": "rh2m", "tv": "tv", "twb": "twb", "omg": "omega",
    "ter": "terrain", "slp": "slp", "pw": "pw", "avo": "avo", "pvo": "pvo", "ua": "ua", "va": "va",
    "wa": "wa", "lat": "lat", "lon": "lon", "updraft_helicity": "uhel", "helicity": "srh_wrfpython", "dbz": "dbz",
    "mdbz": "maxdbz", "ctt": "ctt", "cfrac": "cloudfrac", "cloudfrac": "cloudfrac", "cape_2d": "cape2d_wrfpython",
    "cape_3d": "cape3d_wrfpython", "uvmet": "uvmet", "uvmet10": "uvmet10", "wspd": "wspd", "wdir": "wdir",
}  # fmt: skip

# Rows of several components: the leading dimension's name and labels.
COMPONENTS = {
    "uvmet": ("u_v", ["u", "v"]),
    "uvmet10": ("u_v", ["u", "v"]),
    "cape2d": ("mcape_mcin_lcl_lfc", ["mcape", "mcin", "lcl", "lfc"]),
    "cape2d_wrfpython": ("mcape_mcin_lcl_lfc", ["mcape", "mcin", "lcl", "lfc"]),
    "cape3d_wrfpython": ("cape_cin", ["cape", "cin"]),
    "cloudfrac": ("low_mid_high", ["low", "mid", "high"]),
    "wspd_wdir": ("wspd_wdir", ["wspd", "wdir"]),
    "wspd_wdir10": ("wspd_wdir", ["wspd", "wdir"]),
    "uvmet_wspd_wdir": ("wspd_wdir", ["wspd", "wdir"]),
    "uvmet10_wspd_wdir": ("wspd_wdir", ["wspd", "wdir"]),
}

# Rows of several components without labels of their own: (u, v) motions and
# the effective inflow layer's base and top.
_VECTOR_ROWS = {"bunkers_rm": 2, "bunkers_lm": 2, "mean_wind_0_6km": 2, "mean_wind": 2, "effective_inflow": 2}

_DESCRIPTIONS = {
    "wspd_wdir": "Wind speed and direction (grid-relative)",
    "wspd_wdir10": "10-m wind speed and direction (grid-relative)",
    "uvmet_wspd_wdir": "Earth-relative wind speed and direction",
    "uvmet10_wspd_wdir": "10-m earth-relative wind speed and direction",
}


# -- files -------------------------------------------------------------------

_open_lock = threading.Lock()
_open_files: OrderedDict[tuple, Any] = OrderedDict()
_OPEN_MAX = 16


def open_path(path) -> Any:
    """An open file for a path, shared between calls while the file is unchanged
    (so repeated calls on one path reuse its per-time cache)."""
    from .api import WrfFile

    path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"file paths must be str, not {type(path).__name__}")
    try:
        st = os.stat(path)
        key = (os.path.abspath(path), st.st_mtime_ns, st.st_size)
    except OSError:
        return WrfFile(path)  # the native open gives the error text
    with _open_lock:
        f = _open_files.get(key)
        if f is not None:
            _open_files.move_to_end(key)
            return f
    f = WrfFile(path)
    with _open_lock:
        _open_files[key] = f
        while len(_open_files) > _OPEN_MAX:
            _open_files.popitem(last=False)
    return f


def as_files(wrfin) -> list:
    """A WrfFile, a path, or a sequence of them, as a list of open files."""
    if isinstance(wrfin, _wrf.WrfFile):
        return [wrfin]
    if isinstance(wrfin, (str, os.PathLike)):
        return [open_path(wrfin)]
    if isinstance(wrfin, Iterable) and not isinstance(wrfin, (bytes, dict)):
        files = []
        for item in wrfin:
            if isinstance(item, _wrf.WrfFile):
                files.append(item)
            elif isinstance(item, (str, os.PathLike)):
                files.append(open_path(item))
            else:
                raise TypeError(f"'wrfin' items must be WrfFile objects or paths, not {type(item).__name__}")
        if not files:
            raise ValueError("'wrfin' is an empty sequence")
        return files
    raise TypeError(f"'wrfin' must be a WrfFile, a path or a sequence of them, not {type(wrfin).__name__}")


def time_pairs(files: Sequence, timeidx) -> tuple[list[tuple[Any, int]], bool]:
    """(file, local time) pairs to compute, and whether a Time axis is kept."""
    counts = [f.nt for f in files]
    total = sum(counts)
    if timeidx is ALL_TIMES:
        return [(f, t) for f, n in zip(files, counts) for t in range(n)], True
    if timeidx is None:
        timeidx = 0
    if isinstance(timeidx, bool) or not hasattr(type(timeidx), "__index__"):
        raise TypeError(f"'timeidx' must be an int, None or wrf.ALL_TIMES, not {type(timeidx).__name__}")
    t = int(timeidx)
    if t < 0:
        t += total
    if not 0 <= t < total:
        raise IndexError(f"timeidx {int(timeidx)} is out of range for {total} times")
    for f, n in zip(files, counts):
        if t < n:
            return [(f, t)], False
        t -= n
    raise AssertionError("unreachable")


# -- values ----------------------------------------------------------------------


def _native(f, name: str, t: int, opts: dict) -> np.ndarray:
    return _wrf.getvar(f, name, t, *(opts.get(k) for k in OPTION_NAMES))


def _speed_dir(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    wspd = np.sqrt(u * u + v * v)
    wdir = np.mod(270.0 - np.arctan2(v, u) * (180.0 / np.pi), 360.0)
    return np.stack([wspd, wdir])


def _uvmet(f, t: int, opts: dict, ten_m: bool) -> np.ndarray:
    if f._has_var("COSALPHA") and f._has_var("SINALPHA"):
        return _native(f, "uvmet10" if ten_m else "uvmet", t, opts)
    # Trimmed files: turn the grid winds with the projection's cone factor.
    u = _native(f, "U10" if ten_m else "ua", t, opts)
    v = _native(f, "V10" if ten_m else "va", t, opts)
    turn = earth_rotation(projection_of(f), _native(f, "XLAT", t, {}), _native(f, "XLONG", t, {}))
    if turn is None:
        return np.stack([u, v])
    cos, sin = turn
    return np.stack([u * cos - v * sin, u * sin + v * cos])


def _wspd_wdir(f, t, opts, ten_m):
    # Grid-relative, as wrf-python's wspd_wdir: no map rotation.
    return _speed_dir(_native(f, "U10" if ten_m else "ua", t, opts), _native(f, "V10" if ten_m else "va", t, opts))


PRODUCTS: dict[str, Callable[[Any, int, dict], np.ndarray]] = {
    "uvmet": lambda f, t, o: _uvmet(f, t, o, False),
    "uvmet10": lambda f, t, o: _uvmet(f, t, o, True),
    "uvmet_wspd_wdir": lambda f, t, o: _speed_dir(*_uvmet(f, t, o, False)),
    "uvmet10_wspd_wdir": lambda f, t, o: _speed_dir(*_uvmet(f, t, o, True)),
    "wspd_wdir": lambda f, t, o: _wspd_wdir(f, t, o, False),
    "wspd_wdir10": lambda f, t, o: _wspd_wdir(f, t, o, True),
}


def canonical(name: str) -> str:
    low = name.lower()
    return WRFPYTHON_NAMES.get(low, low)


def compute_one(f, name: str, t: int, opts: dict) -> np.ndarray:
    key = canonical(name)
    product = PRODUCTS.get(key)
    if product is not None:
        return product(f, t, opts)
    return _native(f, key if name.lower() in WRFPYTHON_NAMES else name, t, opts)


def compute_path(path: str, name: str, t: int, opts: dict, shape: tuple[int, ...] | None = None) -> np.ndarray:
    """One time of one file by path: the task a Dask worker runs."""
    out = compute_one(open_path(path), name, t, opts)
    if shape is not None and out.shape != shape:
        raise ValueError(f"{name} has shape {out.shape} at time {t} of {path}, not {shape}")
    return out


def one_shape(f, name: str) -> tuple[int, ...] | None:
    """One time's shape, from the catalog and the grid without computing;
    None for a raw file variable (only reading it tells)."""
    key = canonical(name)
    if key in PRODUCTS:
        row, is_3d = key, "10" not in key
    else:
        found = _wrf._catalog_row(key if name.lower() in WRFPYTHON_NAMES else name)
        if found is None:
            return None
        row, is_3d = found
    comp = COMPONENTS.get(row)
    count = len(comp[1]) if comp is not None else _VECTOR_ROWS.get(row, 1)
    grid = (f.nz, f.ny, f.nx) if is_3d else (f.ny, f.nx)
    return grid if count == 1 else (count, *grid)


def compute(pairs, name: str, opts: dict, stacked: bool, progress=None) -> np.ndarray:
    """Values for (file, time) pairs; a stacked result is filled in place so
    that peak memory is the output plus one time's work."""
    if not stacked:
        f, t = pairs[0]
        return compute_one(f, name, t, opts)
    out = None
    for n, (f, t) in enumerate(pairs):
        one = compute_one(f, name, t, opts)
        if out is None:
            out = np.empty((len(pairs),) + one.shape, dtype=one.dtype)
        elif one.shape != out.shape[1:]:
            raise ValueError(f"{name} has shape {one.shape} in {f.path} but {out.shape[1:]} in earlier times")
        out[n] = one
        del one
        if progress is not None:
            progress(n + 1, len(pairs))
    return out


# -- metadata ------------------------------------------------------------------


def parse_times(strings: Sequence[str]) -> np.ndarray:
    out = np.empty(len(strings), dtype="datetime64[ns]")
    for n, s in enumerate(strings):
        try:
            out[n] = np.datetime64(s.strip().replace("_", "T", 1), "ns")
        except ValueError:
            out[n] = np.datetime64("NaT")
    return out


def xtime(f, t: int) -> float:
    """Minutes since the simulation start at one time."""
    raw = np.ravel(_wrf.getvar(f, "XTIME", t))
    return float(raw[t] if raw.size == f.nt else raw[0])  # a (Time,) variable comes back whole


def spatial_dims(f, shape: tuple[int, ...], name: str) -> tuple[list[str], str]:
    """WRF dimension names for one time's shape, and the MemoryOrder."""
    expect = [
        {f.nx: "west_east", f.nx + 1: "west_east_stag"},
        {f.ny: "south_north", f.ny + 1: "south_north_stag"},
        {f.nz: "bottom_top", f.nz + 1: "bottom_top_stag"},
    ]
    comp = COMPONENTS.get(canonical(name))
    lead_fixed = 1 if comp is not None and len(shape) >= 1 else 0
    dims: list[str] = []
    for axis in range(len(shape) - 1, lead_fixed - 1, -1):
        level = len(shape) - 1 - axis
        if level >= len(expect) or shape[axis] not in expect[level]:
            break
        dims.insert(0, expect[level][shape[axis]])
    lead = len(shape) - len(dims)
    if comp is not None and lead == 1 and shape[0] == len(comp[1]):
        head = [comp[0]]
    else:
        head = [f"dim_{n}" for n in range(lead)]
    order = "".join(c for c, d in zip("XYZ", ("west_east", "south_north", "bottom_top")) if any(x.startswith(d) for x in dims))
    return head + dims, order


def _describe(name: str, units: str | None) -> tuple[str, str]:
    key = canonical(name)
    if key in _DESCRIPTIONS:
        return _DESCRIPTIONS[key], units or "m/s"
    for row, desc, row_units in _wrf.list_variables():
        if row == key:
            return desc, units or row_units
    return name, units or ""


def to_dataarray(values, f, name: str, times: Sequence, stacked: bool, units: str | None):
    try:
        import xarray as xr
    except ImportError as exc:
        raise ImportError("meta=True needs xarray: pip install 'wrf[xarray]'") from exc
    one_shape = tuple(values.shape[1:] if stacked else values.shape)
    dims, order = spatial_dims(f, one_shape, name)
    if stacked:
        dims = ["Time"] + dims
    coords: dict[str, Any] = {}
    comp = COMPONENTS.get(canonical(name))
    if comp is not None and comp[0] in dims:
        coords[comp[0]] = comp[1]
    for suffix, ydim, xdim in (("", "south_north", "west_east"), ("_U", "south_north", "west_east_stag"),
                               ("_V", "south_north_stag", "west_east")):  # fmt: skip
        if ydim in dims and xdim in dims and f._has_var("XLAT" + suffix) and f._has_var("XLONG" + suffix):
            t0 = times[0][1]
            for var in ("XLAT", "XLONG"):
                grid = _wrf.getvar(f, var + suffix, t0)
                if grid.shape == (one_shape[dims.index(ydim) - stacked], one_shape[dims.index(xdim) - stacked]):
                    coords[var + suffix] = ((ydim, xdim), grid)
    stamps = parse_times([g.times()[t] for g, t in times])
    if stacked:
        coords["Time"] = ("Time", stamps)
    else:
        coords["Time"] = stamps[0]
    if f._has_var("XTIME"):
        minutes = np.array([xtime(g, t) for g, t in times])
        coords["XTIME"] = ("Time", minutes) if stacked else minutes[0]
    desc, unit_text = _describe(name, units)
    attrs = {
        "FieldType": 104,
        "MemoryOrder": order,
        "description": desc,
        "units": unit_text,
        "stagger": {"west_east_stag": "X", "south_north_stag": "Y", "bottom_top_stag": "Z"}.get(
            next((d for d in dims if d.endswith("_stag")), ""), ""
        ),
        "projection": projection_of(f),
    }
    return xr.DataArray(values, dims=dims, coords=coords, attrs=attrs, name=name)


# -- the entry point -------------------------------------------------------------


def _dask_values(pairs, name: str, opts: dict):
    import dask
    import dask.array as da

    task = dask.delayed(compute_path, pure=True)
    shape = one_shape(pairs[0][0], name)
    blocks, rest = [], pairs
    if shape is None:  # a raw variable: its first time tells shape and dtype
        first = compute_one(pairs[0][0], name, pairs[0][1], opts)
        shape, dtype, rest = first.shape, first.dtype, pairs[1:]
        blocks.append(da.from_array(first[np.newaxis], chunks=first[np.newaxis].shape))
    else:
        dtype = np.dtype(np.float64)  # every catalog row computes in double
    for f, t in rest:
        blocks.append(da.from_delayed(task(f.path, name, t, opts, shape), shape=shape, dtype=dtype)[np.newaxis])
    return da.concatenate(blocks, axis=0)


def getvar(wrfin, name, timeidx, opts: dict, meta: bool, chunks, progress=None):
    if not isinstance(name, str):
        raise TypeError(f"'name' must be a str, not {type(name).__name__}")
    files = as_files(wrfin)
    if name.lower() in ("times", "xtimes"):
        pairs, stacked = time_pairs(files, timeidx)
        if name.lower() == "times":
            return parse_times([f.times()[t] for f, t in pairs]) if stacked else parse_times([pairs[0][0].times()[pairs[0][1]]])[0]
        values = np.array([xtime(f, t) for f, t in pairs])
        return values if stacked else values[0]
    pairs, stacked = time_pairs(files, timeidx)
    if chunks is not None:
        if not stacked:
            raise ValueError("chunks= needs timeidx=wrf.ALL_TIMES")
        if not isinstance(chunks, dict) or set(chunks) - {"Time"} or chunks.get("Time", 1) != 1:
            raise ValueError('chunks must be {"Time": 1}: one task per file and time')
        values = _dask_values(pairs, name, opts)
    else:
        values = compute(pairs, name, opts, stacked, progress)
    if not meta:
        return values
    return to_dataarray(values, pairs[0][0], name, pairs, stacked, opts.get("units"))
