"""Interpolation on WRF grids, with wrf-python's signatures and results:
horizontal levels (:func:`interplevel`), vertical cross sections
(:func:`vertcross`), values along a line (:func:`interpline`), vertical
coordinates (:func:`vinterp`) and grid <-> latitude/longitude
(:func:`ll_to_xy`, :func:`xy_to_ll`).

Grid positions are 0-based (x west-east, y south-north). Results are NumPy
arrays unless ``meta=True`` or the input field is an ``xarray.DataArray``.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _frontend
from .projection import projection_of

__all__ = ["CoordPair", "interplevel", "interpline", "ll_to_xy", "vertcross", "vinterp", "xy_to_ll"]


@dataclass(frozen=True)
class CoordPair:
    """A point given by grid position (x, y), by (lat, lon), or both."""

    x: float | None = None
    y: float | None = None
    lat: float | None = None
    lon: float | None = None

    def __post_init__(self):
        has_xy = self.x is not None and self.y is not None
        has_ll = self.lat is not None and self.lon is not None
        if not (has_xy or has_ll):
            raise ValueError("CoordPair needs x and y, or lat and lon")

    @property
    def is_xy(self) -> bool:
        return self.x is not None and self.y is not None

    def xy_str(self, fmt: str = "{:.4f}, {:.4f}") -> str:
        return fmt.format(self.x, self.y)

    def latlon_str(self, fmt: str = "{:.4f}, {:.4f}") -> str:
        return fmt.format(self.lat, self.lon)

    def __repr__(self) -> str:
        parts = [f"{k}={getattr(self, k)}" for k in ("x", "y", "lat", "lon") if getattr(self, k) is not None]
        return f"CoordPair({', '.join(parts)})"

    __str__ = __repr__


# -- helpers -----------------------------------------------------------------------


def _values(a) -> np.ndarray:
    """The ndarray of a field (a DataArray's values, Dask computed)."""
    return np.asarray(getattr(a, "values", a), dtype=np.float64)


def _is_xarray(a) -> bool:
    return type(a).__module__.startswith("xarray") and hasattr(a, "dims")


def _want_meta(meta, *fields) -> bool:
    return bool(meta) if meta is not None else any(_is_xarray(f) for f in fields)


def _dataarray(values, dims, coords=None, attrs=None, name=None):
    import xarray as xr

    return xr.DataArray(values, dims=dims, coords=coords or {}, attrs=attrs or {}, name=name)


def _check_same(field, vert, what: str) -> None:
    if field.shape != vert.shape:
        raise ValueError(f"{what}: field shape {field.shape} and vertical coordinate shape {vert.shape} differ")
    if field.ndim < 3:
        raise ValueError(f"{what}: fields need (..., bottom_top, south_north, west_east) dimensions, got {field.ndim}")


# -- interplevel ----------------------------------------------------------------------


def _interp_level(field: np.ndarray, vert: np.ndarray, lev, missing: float) -> np.ndarray:
    """One level (scalar or (ny, nx)) in every column of (..., nz, ny, nx) fields.

    Searches from the top down and takes the first layer that brackets the
    level, linear in the vertical coordinate."""
    lo, hi = vert[..., :-1, :, :], vert[..., 1:, :, :]
    lev = np.asarray(lev, dtype=np.float64)
    lev_b = lev[..., np.newaxis, :, :] if lev.ndim >= 2 else lev
    cross = ((lo < lev_b) & (hi >= lev_b)) | ((lo > lev_b) & (hi <= lev_b))
    nl = cross.shape[-3]
    top_first = np.flip(cross, axis=-3)
    found = top_first.any(axis=-3)
    k = nl - 1 - np.argmax(top_first, axis=-3)  # index of the lower level of the layer
    k = k[..., np.newaxis, :, :]
    v0 = np.take_along_axis(vert, k, axis=-3)[..., 0, :, :]
    v1 = np.take_along_axis(vert, k + 1, axis=-3)[..., 0, :, :]
    d0 = np.take_along_axis(field, k, axis=-3)[..., 0, :, :]
    d1 = np.take_along_axis(field, k + 1, axis=-3)[..., 0, :, :]
    with np.errstate(invalid="ignore", divide="ignore"):
        w1 = (lev - v0) / (v1 - v0)
        out = w1 * d1 + (1.0 - w1) * d0
    return np.where(found, out, missing)


def interplevel(field3d, vert, desiredlev, missing: float = np.nan, squeeze: bool = True, meta: bool | None = None):
    """Field on a horizontal surface of a vertical coordinate.

    Parameters
    ----------
    field3d, vert : array-like or DataArray, shape (..., nz, ny, nx)
        The field and its vertical coordinate (pressure, height, ...) on the
        same grid, for example ``getvar(f, "z")`` and ``getvar(f, "pressure")``.
    desiredlev : float, sequence of floats, or (ny, nx) array
        Level(s) in the units of ``vert``.
    missing : float
        Value where a column does not reach the level. Default NaN.
    squeeze : bool
        Drop a level dimension of length one.
    meta : bool, optional
        Return an ``xarray.DataArray``; default: when ``field3d`` is one.

    Returns
    -------
    ndarray or DataArray, shape (..., ny, nx) or (..., nlev, ny, nx)
    """
    field, v = _values(field3d), _values(vert)
    _check_same(field, v, "interplevel")
    lev = np.asarray(_values(desiredlev))
    if lev.ndim >= 2:
        if lev.shape[-2:] != field.shape[-2:]:
            raise ValueError(f"interplevel: level grid shape {lev.shape} does not match the field's {field.shape[-2:]}")
        out = _interp_level(field, v, lev, missing)
        levels = None
    else:
        levels = np.atleast_1d(lev)
        out = np.stack([_interp_level(field, v, float(x), missing) for x in levels], axis=-3)
        if squeeze and levels.size == 1:
            out = out[..., 0, :, :]
    if not _want_meta(meta, field3d):
        return out
    dims = list(getattr(field3d, "dims", [f"dim_{n}" for n in range(field.ndim)]))
    zdim = dims[-3]
    coords = {k: c for k, c in getattr(field3d, "coords", {}).items() if zdim not in c.dims}
    if out.ndim == field.ndim:
        dims[-3] = "level"
        coords["level"] = levels
    else:
        del dims[-3]
        if levels is not None:
            coords["level"] = float(levels[0])
    attrs = dict(getattr(field3d, "attrs", {}))
    name = getattr(field3d, "name", None)
    return _dataarray(out, dims, coords, attrs, f"{name}_interp" if name else None)


# -- lines across the grid ----------------------------------------------------------------


def _resolve_point(point: CoordPair | None, ll):
    if point is None or point.is_xy:
        return point
    x, y = ll(point.lat, point.lon)
    return CoordPair(x=float(x), y=float(y))



def _clipped_ends(slope: float, intercept: float, n_dep: int, n_indep: int) -> list[tuple[float, float]]:
    """The ends (dep, indep) of the line dep = indep * slope + intercept over the
    first and last indep index, each pulled back along the line into 0 <= dep <= n_dep - 1."""
    ends = []
    for indep in (0.0, n_indep - 1.0):
        dep = indep * slope + intercept
        if dep < 0.0:
            dep = 0.0
            indep = (dep - intercept) / slope
        if dep > n_dep - 1:
            dep = n_dep - 1.0
            indep = (dep - intercept) / slope
        ends.append((dep, indep))
    return ends


def _line_xy(ny: int, nx: int, pivot_point=None, angle=None, start_point=None, end_point=None) -> np.ndarray:
    """(npts, 2) grid positions of a line: through the pivot at an angle
    (degrees clockwise from north) edge to edge, or from start to end, at
    unit spacing."""
    if pivot_point is not None:
        if angle is None:
            raise ValueError("a pivot_point needs an angle")
        xp, yp = float(pivot_point.x), float(pivot_point.y)
        angle = float(angle)
        if angle > 315.0 or angle < 45.0 or 135.0 < angle < 225.0:
            # Near north-south: x as a function of y.
            slope = -(360.0 - angle) / 45.0
            if angle < 45.0:
                slope = angle / 45.0
            if angle > 135.0:
                slope = (angle - 180.0) / 45.0
            intercept = xp - yp * slope
            (x0, y0), (x1, y1) = _clipped_ends(slope, intercept, nx, ny)
        else:
            slope = (90.0 - angle) / 45.0
            if angle > 225.0:
                slope = (270.0 - angle) / 45.0
            intercept = yp - xp * slope
            (y0, x0), (y1, x1) = _clipped_ends(slope, intercept, ny, nx)
    elif start_point is not None and end_point is not None:
        x0, y0 = float(start_point.x), float(start_point.y)
        x1, y1 = float(end_point.x), float(end_point.y)
    else:
        raise ValueError("give pivot_point and angle, or start_point and end_point")
    dx, dy = x1 - x0, y1 - y0
    npts = int(math.sqrt(dx * dx + dy * dy)) + 1
    if npts < 2:
        raise ValueError("the line is shorter than one grid length")
    dx, dy = dx / (npts - 1), dy / (npts - 1)
    return np.array([[x0 + i * dx, y0 + i * dy] for i in range(npts)])


def _interp2dxy(field: np.ndarray, xy: np.ndarray) -> np.ndarray:
    """Bilinear values of (..., ny, nx) at (npts, 2) positions -> (..., npts)."""
    ny, nx = field.shape[-2:]
    x, y = xy[:, 0], xy[:, 1]
    i = np.clip((x + 1.0).astype(np.int64), 1, nx - 1)  # 1-based cell corner, kept inside
    j = np.clip((y + 1.0).astype(np.int64), 1, ny - 1)
    xf, yf = x + 1.0, y + 1.0
    w11 = (i + 1 - xf) * (j + 1 - yf)
    w21 = (xf - i) * (j + 1 - yf)
    w12 = (i + 1 - xf) * (yf - j)
    w22 = (xf - i) * (yf - j)
    i0, j0 = i - 1, j - 1
    return (
        w11 * field[..., j0, i0] + w21 * field[..., j0, i0 + 1] + w12 * field[..., j0 + 1, i0]
        + w22 * field[..., j0 + 1, i0 + 1]
    )  # fmt: skip


def _interp1d(yi: np.ndarray, xi: np.ndarray, xo: np.ndarray, missing: float) -> np.ndarray:
    """Columns (nz, npts) of yi over xi, at the levels xo -> (nlev, npts); the
    last bracketing layer from the bottom wins, as a scan that overwrites."""
    lo, hi = xi[:-1], xi[1:]
    xo_b = xo[:, np.newaxis, np.newaxis]
    cross = ((xo_b >= lo) & (xo_b < hi)) | ((xo_b <= lo) & (xo_b > hi))
    nl = cross.shape[1]
    rev = np.flip(cross, axis=1)
    found = rev.any(axis=1)
    k = nl - 1 - np.argmax(rev, axis=1)
    cols = np.arange(xi.shape[1])
    x0, x1 = xi[k, cols], xi[k + 1, cols]
    y0, y1 = yi[k, cols], yi[k + 1, cols]
    with np.errstate(invalid="ignore", divide="ignore"):
        out = y0 + (y1 - y0) / (x1 - x0) * (xo[:, np.newaxis] - x0)
    return np.where(found, out, missing)


def _auto_levels(z2d: np.ndarray, z: np.ndarray, autolevels: int, dtype) -> np.ndarray:
    """Default levels: the direction from the section, the range from the whole field."""
    if z2d[0, 0] > z2d[-1, 0]:  # decreasing upward, as pressure
        z_max = math.floor(float(np.nanmax(z)) / 10.0) * 10.0
        z_min = math.ceil(float(np.nanmin(z)) / 10.0) * 10.0
        dz = -(1.0 / autolevels) * (z_max - z_min)
        start = z_max
    else:
        z_max = float(np.nanmax(z))
        dz = (1.0 / autolevels) * z_max
        start = 0.0
    levels = np.empty(autolevels, dtype=dtype)
    levels[0] = start
    for i in range(1, autolevels):
        levels[i] = levels[0] + i * dz
    return levels


def _grid_locator(wrfin, timeidx, stagger, projection, ll_point):
    """A lat/lon -> (x, y) function for CoordPairs given by lat/lon; the line
    starts and ends on the nearest grid points."""

    def ll(lat, lon):
        if wrfin is not None:
            return ll_to_xy(wrfin, lat, lon, timeidx=timeidx, stagger=stagger, as_int=True)
        if projection is None or ll_point is None:
            raise ValueError("points given by lat/lon need wrfin, or projection and ll_point")
        return np.rint(projection.ll_to_ij(lat, lon, ll_point.lat, ll_point.lon))

    return ll


def _line_meta(xy, wrfin, timeidx, stagger, latlon):
    coords = {"xy_loc": ("cross_line_idx", [CoordPair(x=float(x), y=float(y)) for x, y in xy])}
    if latlon and wrfin is not None:
        lat, lon = xy_to_ll(wrfin, xy[:, 0], xy[:, 1], timeidx=timeidx, stagger=stagger, as_int=False)
        coords["xy_loc"] = (
            "cross_line_idx",
            [CoordPair(x=float(x), y=float(y), lat=float(a), lon=float(o)) for (x, y), a, o in zip(xy, lat, lon)],
        )
    return coords


def vertcross(
    field3d, vert, levels=None, missing: float = np.nan, wrfin=None, timeidx=0, stagger=None, projection=None,
    ll_point=None, pivot_point=None, angle=None, start_point=None, end_point=None, latlon: bool = False,
    autolevels: int = 100, cache=None, meta: bool | None = None,
):  # fmt: skip
    """Vertical cross section of a field along a line across the grid.

    The line runs through ``pivot_point`` at ``angle`` degrees clockwise
    from north from edge to edge of the domain, or from ``start_point`` to
    ``end_point`` (:class:`CoordPair` in grid positions, or in lat/lon with
    ``wrfin`` or ``projection`` and ``ll_point``), sampled at one grid
    length. Values are bilinear in the horizontal and linear in ``vert``.

    ``levels`` default: ``autolevels`` levels of ``vert`` -- for a
    coordinate decreasing upward (pressure) from its largest to its smallest
    value along the line rounded to tens, otherwise from 0 to its largest.

    Returns
    -------
    ndarray or DataArray, shape (..., nlevels, npoints)
        NaN (``missing``) where a column does not reach a level.
    """
    field, z = _values(field3d), _values(vert)
    _check_same(field, z, "vertcross")
    ll = _grid_locator(wrfin, timeidx, stagger, projection, ll_point)
    ny, nx = field.shape[-2:]
    xy = _line_xy(ny, nx, _resolve_point(pivot_point, ll), angle, _resolve_point(start_point, ll),
                  _resolve_point(end_point, ll))  # fmt: skip
    lead = field.shape[:-3]
    f2 = field.reshape((-1,) + field.shape[-3:])
    z2 = z.reshape((-1,) + z.shape[-3:])
    outs, lev_out = [], None
    for fk, zk in zip(f2, z2):
        var2dz = _interp2dxy(zk, xy)
        var2d = _interp2dxy(fk, xy)
        lev = _auto_levels(var2dz, z, autolevels, np.float64) if levels is None else np.asarray(levels, np.float64)
        lev_out = lev if lev_out is None else lev_out
        outs.append(_interp1d(var2d, var2dz, lev, missing))
    out = np.stack(outs).reshape(lead + outs[0].shape)
    if not _want_meta(meta, field3d):
        return out
    dims = list(getattr(field3d, "dims", [f"dim_{n}" for n in range(field.ndim)]))[:-3] + ["vertical", "cross_line_idx"]
    coords = {"vertical": lev_out, **_line_meta(xy, wrfin, timeidx, stagger, latlon)}
    coords.update({k: c for k, c in getattr(field3d, "coords", {}).items() if set(c.dims) <= set(dims[:-2])})
    name = getattr(field3d, "name", None)
    return _dataarray(out, dims, coords, dict(getattr(field3d, "attrs", {})), f"{name}_cross" if name else None)


def interpline(
    field2d, wrfin=None, timeidx=0, stagger=None, projection=None, ll_point=None, pivot_point=None, angle=None,
    start_point=None, end_point=None, latlon: bool = False, cache=None, meta: bool | None = None,
):  # fmt: skip
    """Values of a 2-D field along a line (see :func:`vertcross` for the line).

    Returns
    -------
    ndarray or DataArray, shape (..., npoints)
    """
    field = _values(field2d)
    if field.ndim < 2:
        raise ValueError(f"interpline: the field needs (..., south_north, west_east) dimensions, got {field.ndim}")
    ll = _grid_locator(wrfin, timeidx, stagger, projection, ll_point)
    ny, nx = field.shape[-2:]
    xy = _line_xy(ny, nx, _resolve_point(pivot_point, ll), angle, _resolve_point(start_point, ll),
                  _resolve_point(end_point, ll))  # fmt: skip
    out = _interp2dxy(field, xy)
    if not _want_meta(meta, field2d):
        return out
    dims = list(getattr(field2d, "dims", [f"dim_{n}" for n in range(field.ndim)]))[:-2] + ["line_idx"]
    coords = {k: (("line_idx",) + v[1:]) for k, v in _line_meta(xy, wrfin, timeidx, stagger, latlon).items()}
    coords.update({k: c for k, c in getattr(field2d, "coords", {}).items() if set(c.dims) <= set(dims[:-1])})
    name = getattr(field2d, "name", None)
    return _dataarray(out, dims, coords, dict(getattr(field2d, "attrs", {})), f"{name}_line" if name else None)


# -- grid <-> lat/lon -------------------------------------------------------------------


_STAGGER = {None: "", "m": "", "u": "_U", "v": "_V"}


def _anchor(wrfin, timeidx, stagger):
    """File, projection and the lower-left point (lat, lon) of the grid asked for."""
    files = _frontend.as_files(wrfin)
    pairs, _ = _frontend.time_pairs(files, 0 if timeidx is None else timeidx)
    f, t = pairs[0]
    key = stagger.lower() if isinstance(stagger, str) else stagger
    if key not in _STAGGER:
        raise ValueError(f"stagger must be None, 'm', 'u' or 'v', not {stagger!r}")
    suffix = _STAGGER[key]
    if not (f._has_var("XLAT" + suffix) and f._has_var("XLONG" + suffix)):
        raise ValueError(f"{f.path} has no XLAT{suffix}/XLONG{suffix} to place the grid")
    lat = _frontend._native(f, "XLAT" + suffix, t, {})
    lon = _frontend._native(f, "XLONG" + suffix, t, {})
    return projection_of(f), float(lat[0, 0]), float(lon[0, 0])


def _pair_out(a, b, as_int: bool, squeeze: bool, meta: bool, labels):
    out = np.stack([np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)])
    if as_int:
        out = np.rint(out).astype(np.int64)
    if not squeeze and out.ndim == 1:
        out = out[:, np.newaxis]
    if not meta:
        return out
    dims = [labels[0]] + [f"idx{'' if n == 0 else n}" for n in range(out.ndim - 1)]
    return _dataarray(out, dims, {labels[0]: labels[1]})


def ll_to_xy(wrfin, latitude, longitude, timeidx=0, squeeze: bool = True, meta: bool = False, stagger=None,
             as_int: bool = True):  # fmt: skip
    """Grid position (x, y), 0-based, of latitude/longitude points.

    Returns
    -------
    ndarray, shape (2,) for one point or (2, n): row 0 x (west-east),
    row 1 y (south-north); rounded to the nearest grid point when ``as_int``.
    """
    proj, lat1, lon1 = _anchor(wrfin, timeidx, stagger)
    x, y = proj.ll_to_ij(latitude, longitude, lat1, lon1)
    return _pair_out(x, y, as_int, squeeze, meta, ("x_y", ["x", "y"]))


def xy_to_ll(wrfin, x, y, timeidx=0, stagger=None, squeeze: bool = True, meta: bool = False,
             as_int: bool = False):  # fmt: skip
    """Latitude and longitude of grid positions (x, y), 0-based.

    Returns
    -------
    ndarray, shape (2,) for one point or (2, n): row 0 latitude, row 1
    longitude, in degrees.
    """
    proj, lat1, lon1 = _anchor(wrfin, timeidx, stagger)
    lat, lon = proj.ij_to_ll(x, y, lat1, lon1)
    return _pair_out(lat, lon, False, squeeze, meta, ("lat_lon", ["lat", "lon"]))


# -- vinterp -----------------------------------------------------------------------------

_RD, _G, _LAPSE = 287.04, 9.81, 0.0065
_SCALE_HEIGHT = _RD * 256.0 / _G  # m: heights enter as exp(-z / H), pressure-like
_EXPON = _RD * _LAPSE / _G
_COORDS = {"pressure": "p", "pres": "p", "p": "p", "ght_msl": "msl", "ght_agl": "agl",
           "theta": "theta", "th": "theta", "theta-e": "eth", "thetae": "eth", "eth": "eth"}  # fmt: skip
_FIELD_TYPES = {"none": None, "pressure": "hpa", "pres": "pa", "p": "pa", "z": "z", "ght": "z",
                "tc": "tc", "tk": "tk", "theta": "theta", "th": "theta", "theta-e": "eth", "thetae": "eth",
                "eth": "eth"}  # fmt: skip


def vinterp(
    wrfin, field, vert_coord: str, interp_levels, extrapolate: bool = False, field_type: str | None = None,
    log_p: bool = False, timeidx=0, method: str = "cat", squeeze: bool = True, cache=None,
    meta: bool | None = None,
):  # fmt: skip
    """A 3-D field on levels of pressure, height, theta or theta-e.

    Parameters
    ----------
    wrfin : WrfFile, path, or sequence of them
        The file(s) the field came from (for pressure, height, temperature).
    field : array-like or DataArray, shape (nz, ny, nx)
        A field on the mass levels of time ``timeidx``.
    vert_coord : str
        ``"pressure"`` (levels in hPa), ``"ght_msl"`` / ``"ght_agl"`` (km
        above sea level / ground), ``"theta"`` (K) or ``"theta-e"`` (K).
    interp_levels : sequence of float
        The levels, in those units.
    extrapolate : bool
        Fill levels outside a column: above its top with the top value;
        below its lowest level by ``field_type``.
    field_type : str, optional
        ``"tk"``/``"tc"`` (temperature: standard-atmosphere lapse rate from
        the lowest level), ``"theta"`` (the same, as theta), ``"z"``/``"ght"``
        (standard-atmosphere height), ``"pressure"`` (hPa) or ``"p"``/``"pres"``
        (Pa): the level's own pressure; ``"none"``: the lowest value. On
        theta and theta-e levels the lowest value is used for every type.
    log_p : bool
        Interpolate in the logarithm of the coordinate (pressure, theta) or
        linearly in height (height coordinates); default linear in pressure
        and in exp(-z/H).

    Returns
    -------
    ndarray or DataArray, shape (nlevels, ny, nx)
        ``missing`` (NaN) where a level lies outside a column and
        ``extrapolate`` is False.
    """
    kind = _COORDS.get(str(vert_coord).lower())
    if kind is None:
        raise ValueError(f"vert_coord must be one of {sorted(_COORDS)}, not {vert_coord!r}")
    ftype_key = "none" if field_type is None else str(field_type).lower()
    if ftype_key not in _FIELD_TYPES:
        raise ValueError(f"field_type must be one of {sorted(_FIELD_TYPES)}, not {field_type!r}")
    ftype = _FIELD_TYPES[ftype_key]
    files = _frontend.as_files(wrfin)
    pairs, _ = _frontend.time_pairs(files, 0 if timeidx is None else timeidx)
    f, t = pairs[0]
    data = _values(field)
    if data.shape != (f.nz, f.ny, f.nx):
        raise ValueError(f"vinterp: field shape {data.shape} is not the mass grid ({f.nz}, {f.ny}, {f.nx}); destagger it first")
    levels = np.atleast_1d(np.asarray(interp_levels, dtype=np.float64))
    native = _frontend._native
    p = native(f, "pressure", t, {})
    if kind == "p":
        coord, targets = p, levels
        if log_p:
            coord, targets = np.log(coord), np.log(targets)
    elif kind in ("msl", "agl"):
        z = native(f, "height", t, {})
        if kind == "agl":
            z = z - native(f, "terrain", t, {})[np.newaxis]
        zlev = levels * 1000.0
        coord, targets = (z, zlev) if log_p else (np.exp(-z / _SCALE_HEIGHT), np.exp(-zlev / _SCALE_HEIGHT))
    else:
        coord = native(f, "theta" if kind == "theta" else "theta_e", t, {})
        targets = levels
        if log_p:
            coord, targets = np.log(coord), np.log(targets)
    out = np.stack([_interp_level(data, coord, lev, np.nan) for lev in targets])
    if extrapolate:
        out = _extrapolate(out, data, coord, targets, kind, ftype, levels, p, f, t, native)
    if squeeze and out.shape[0] == 1:
        out = out[0]
    if not _want_meta(meta, field):
        return out
    dims = list(getattr(field, "dims", ("bottom_top", "south_north", "west_east")))
    coords = {k: c for k, c in getattr(field, "coords", {}).items() if dims[0] not in c.dims}
    if out.ndim == data.ndim:
        dims[0] = "interp_level"
        coords["interp_level"] = levels
    else:
        del dims[0]
        coords["interp_level"] = float(levels[0])
    name = getattr(field, "name", None)
    return _dataarray(out, dims, coords, dict(getattr(field, "attrs", {})), f"{name}_vinterp" if name else None)


def _extrapolate(out, data, coord, targets, kind, ftype, levels, p, f, t, native):
    """Fill what the columns do not reach: above the top with the top value,
    below the lowest level by field type."""
    rising = coord[-1] > coord[0]  # theta and log-height rise upward; pressure-like coordinates fall
    for n, target in enumerate(targets):
        below = np.where(rising, target < coord[0], target > coord[0])
        above = np.where(rising, target > coord[-1], target < coord[-1])
        missing = np.isnan(out[n])
        out[n] = np.where(missing & above & ~below, data[-1], out[n])
        low = missing & below
        if not low.any():
            continue
        value = data[0]
        if kind not in ("theta", "eth") and ftype is not None:
            # Pressure of the level under the ground.
            if kind == "p":
                plev = np.full(p.shape[1:], levels[n])
            else:
                z = native(f, "height", t, {})
                zlev = levels[n] * 1000.0 + (native(f, "terrain", t, {}) if kind == "agl" else 0.0)
                tk1 = native(f, "temp", t, {})[0]
                plev = p[0] * (1.0 + _LAPSE * (z[0] - zlev) / tk1) ** (1.0 / _EXPON)
            ratio = (plev / p[0]) ** _EXPON
            if ftype in ("tk", "tc", "theta"):
                tk1 = native(f, "temp", t, {})[0]
                tlev = tk1 * ratio
                value = {"tk": tlev, "tc": tlev - 273.15, "theta": tlev * (1000.0 / plev) ** 0.2857}[ftype]
            elif ftype == "z":
                tk1 = native(f, "temp", t, {})[0]
                value = native(f, "height", t, {})[0] + tk1 / _LAPSE * (1.0 - ratio)
            elif ftype in ("hpa", "pa"):
                value = plev * (100.0 if ftype == "pa" else 1.0)
        out[n] = np.where(low, value, out[n])
    return out
