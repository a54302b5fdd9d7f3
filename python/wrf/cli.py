"""The ``wrf`` command: file summaries, the catalog, variables to netCDF or
NumPy files, and sounding images.

    wrf info FILE
    wrf vars
    wrf get FILE [FILE ...] NAME [--time N|all] [--units U] [options] -o OUT.nc|OUT.npy
    wrf sounding FILE (--ij I J | --latlon LAT LON | --box S W N E [--method M]) [--time N] -o OUT.png
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

import numpy as np

from . import _frontend, _wrf

# WRF output variables worth naming in a summary (the readers have no listing).
_KNOWN_VARS = (
    "Times XTIME XLAT XLONG XLAT_U XLONG_U XLAT_V XLONG_V ZNU ZNW U V W PH PHB T P PB MU MUB P_HYD QVAPOR QCLOUD "
    "QRAIN QICE QSNOW QGRAUP QHAIL QNRAIN QNICE REFL_10CM T2 TH2 Q2 PSFC U10 V10 HGT LANDMASK LAKEMASK XLAND "
    "RAINC RAINNC RAINSH SNOWNC GRAUPELNC HAILNC TSK SST SWDOWN GLW HFX LH PBLH MAPFAC_M MAPFAC_U MAPFAC_V F E "
    "COSALPHA SINALPHA LU_INDEX TKE_PBL UP_HELI_MAX W_UP_MAX REFD_MAX"
).split()

_FLOAT_OPTS = ("entrainment_rate", "top_m", "bottom_m", "depth_m", "parcel_pressure", "parcel_temperature",
               "parcel_dewpoint", "bottom_p", "top_p", "lake_interp")  # fmt: skip
_STR_OPTS = ("parcel_type", "storm_motion_method", "storm_motion_type", "layer_type")
_BOOL_OPTS = ("pseudoadiabatic", "use_virtual", "use_varint", "use_liqskin", "ecape_strict")


class CliError(Exception):
    """A problem the user can fix; printed as one line."""


def _progress(label: str):
    if not sys.stderr.isatty():
        return None

    def show(done: int, total: int) -> None:
        width = 30
        filled = width * done // total
        sys.stderr.write(f"\r{label} [{'#' * filled}{'.' * (width - filled)}] {done}/{total}")
        if done == total:
            sys.stderr.write("\n")
        sys.stderr.flush()

    return show


# -- info / vars -----------------------------------------------------------------


def cmd_info(args) -> None:
    f = _frontend.open_path(args.file)
    from .projection import projection_of

    proj = projection_of(f)
    times = f.times()
    out = [
        f"file        {f.path}",
        f"grid        nx={f.nx} ny={f.ny} nz={f.nz}  dx={f.dx:g} m dy={f.dy:g} m",
        f"times       {f.nt}" + (f": {times[0]} .. {times[-1]}" if times else ""),
        f"projection  {proj}",
    ]
    if f._has_var("XLAT") and f._has_var("XLONG") and f.nt > 0:
        lat, lon = f.getvar("XLAT"), f.getvar("XLONG")
        out.append(f"extent      lat {lat.min():.3f} .. {lat.max():.3f}, lon {lon.min():.3f} .. {lon.max():.3f}")
    present = [v for v in _KNOWN_VARS if f._has_var(v)]
    out.append(f"variables   {' '.join(present) if present else '(none of the usual WRF names)'}")
    print("\n".join(out))


def cmd_vars(args) -> None:
    rows = _wrf.list_variables()
    width = max(len(r[0]) for r in rows)
    uwidth = max(len(r[2]) for r in rows)
    for name, desc, units in rows:
        print(f"{name:<{width}}  {units:<{uwidth}}  {desc}")
    extra = ", ".join(sorted(set(_frontend.WRFPYTHON_NAMES) - {r[0] for r in rows}) + sorted(_frontend.PRODUCTS.keys() - {r[0] for r in rows}))
    print(f"\nwrf-python names also accepted: {extra}")


# -- get ---------------------------------------------------------------------------


def _options(args) -> dict:
    opts = {k: getattr(args, k) for k in _frontend.OPTION_NAMES if k != "storm_motion" and hasattr(args, k)}
    if args.storm_motion is not None:
        opts["storm_motion"] = tuple(args.storm_motion)
    return opts


def _time_arg(text: str):
    if text.lower() == "all":
        return _frontend.ALL_TIMES
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer or 'all', got {text!r}") from None


def _cf_dataarray(da):
    """A DataArray ready for netCDF: CF attributes, the projection as a grid mapping."""
    import xarray as xr

    attrs = {k: v for k, v in da.attrs.items() if k != "projection"}
    attrs["long_name"] = attrs.get("description", "")
    proj = da.attrs.get("projection")
    da = da.copy()
    da.attrs = attrs
    for name in list(da.coords):
        if name.startswith("XLAT"):
            da[name].attrs.update(standard_name="latitude", units="degrees_north")
        elif name.startswith("XLONG"):
            da[name].attrs.update(standard_name="longitude", units="degrees_east")
        elif name == "XTIME":
            da[name].attrs.update(long_name="minutes since simulation start", units="minutes")
    coords = " ".join(c for c in da.coords if c.startswith(("XLAT", "XLONG")))
    if coords:
        da.attrs["coordinates"] = coords
    ds = da.to_dataset(name=da.name or "var")
    if proj is not None:
        ds["crs"] = xr.DataArray(np.int32(0), attrs=proj.cf_attrs())
        ds[da.name or "var"].attrs["grid_mapping"] = "crs"
    ds.attrs["Conventions"] = "CF-1.8"
    return ds


def cmd_get(args) -> None:
    out = args.output
    ext = os.path.splitext(out)[1].lower()
    if ext not in (".nc", ".npy"):
        raise CliError(f"output must end in .nc or .npy, not {out!r}")
    files = _frontend.as_files(args.files)
    pairs, stacked = _frontend.time_pairs(files, args.time)
    opts = _options(args)
    values = _frontend.compute(pairs, args.name, opts, stacked, _progress(f"{args.name}"))
    if ext == ".npy":
        np.save(out, values)
        return
    try:
        import xarray  # noqa: F401
    except ImportError:
        raise CliError("writing netCDF needs xarray: pip install 'wrf[xarray]'") from None
    da = _frontend.to_dataarray(values, pairs[0][0], args.name, pairs, stacked, opts.get("units"))
    _cf_dataarray(da).to_netcdf(out)


# -- sounding -------------------------------------------------------------------------


def cmd_sounding(args) -> None:
    fn = {"ij": "render_sounding_ij", "latlon": "render_sounding_latlon", "box": "render_sounding_box"}
    kind = "ij" if args.ij else "latlon" if args.latlon else "box"
    render = getattr(_wrf, fn[kind], None)
    if render is None:
        raise CliError("sounding images are not available in this build")
    f = _frontend.open_path(args.file)
    if args.time < 0:
        raise CliError(f"--time must be non-negative, got {args.time}")
    if kind == "ij":
        render(f, args.output, args.ij[0], args.ij[1], args.time)
    elif kind == "latlon":
        render(f, args.output, args.latlon[0], args.latlon[1], args.time)
    else:
        render(f, args.output, *args.box, args.method, args.time)


# -- parser ------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="wrf", description="Diagnostics and soundings from WRF model output.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    info = sub.add_parser("info", help="grid, times, projection and variables of a file",
                          description="Summarise a WRF output file.")  # fmt: skip
    info.add_argument("file", help="a WRF output file")
    info.set_defaults(run=cmd_info)

    vars_ = sub.add_parser("vars", help="the variable catalog with units", description="List the variable catalog.")
    vars_.set_defaults(run=cmd_vars)

    get = sub.add_parser("get", help="compute a variable and write it to .nc or .npy",
                         description="Compute a catalog variable (or read a raw one) and write it.")  # fmt: skip
    get.add_argument("files", nargs="+", metavar="FILE", help="WRF output file(s); times follow in order")
    get.add_argument("name", metavar="NAME", help="variable name (see 'wrf vars') or raw variable")
    get.add_argument("-o", "--output", required=True, help="OUT.nc (netCDF with CF attributes) or OUT.npy")
    get.add_argument("--time", type=_time_arg, default=0, help="time index from 0 (negative from the end) or 'all'")
    get.add_argument("--units", help="units of the result, e.g. degC, kt, hPa")
    for name in _STR_OPTS:
        get.add_argument("--" + name.replace("_", "-"), dest=name, metavar="TEXT")
    for name in _FLOAT_OPTS:
        get.add_argument("--" + name.replace("_", "-"), dest=name, type=float, metavar="X")
    for name in _BOOL_OPTS:
        get.add_argument("--" + name.replace("_", "-"), dest=name, action=argparse.BooleanOptionalAction, default=None)
    get.add_argument("--storm-motion", dest="storm_motion", type=float, nargs=2, metavar=("U", "V"),
                     help="storm motion in m/s for every column")  # fmt: skip
    get.set_defaults(run=cmd_get)

    snd = sub.add_parser("sounding", help="render a sounding image of a column or a box",
                         description="Render a sounding analysis as PNG.")  # fmt: skip
    snd.add_argument("file", help="a WRF output file")
    where = snd.add_mutually_exclusive_group(required=True)
    where.add_argument("--ij", type=int, nargs=2, metavar=("I", "J"), help="grid column (west-east, south-north)")
    where.add_argument("--latlon", type=float, nargs=2, metavar=("LAT", "LON"), help="nearest column to a point")
    where.add_argument("--box", type=float, nargs=4, metavar=("S", "W", "N", "E"), help="columns inside a box")
    snd.add_argument("--method", default="mean", help="box aggregation: mean, median, most_unstable_column, ...")
    snd.add_argument("--time", type=int, default=0, help="time index from 0")
    snd.add_argument("-o", "--output", required=True, help="OUT.png")
    snd.set_defaults(run=cmd_sounding)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except (CliError, OSError, RuntimeError, ValueError, TypeError, IndexError, KeyError, ImportError) as exc:
        text = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        print(f"wrf {args.command}: error: {text}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
