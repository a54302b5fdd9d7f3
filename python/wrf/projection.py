"""Map projections of WRF grids: the record behind ``attrs["projection"]``,
grid <-> latitude/longitude conversion, and the map rotation of grid winds.

WRF writes its projection as global attributes (MAP_PROJ, TRUELAT1/2,
STAND_LON, MOAD_CEN_LAT, POLE_LAT/LON, DX/DY) on a sphere of radius 6370 km.
The formulas are the model's own map utilities, so positions agree with the
model's XLAT/XLONG to float32 round-off.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

__all__ = ["Projection", "projection_of"]

EARTH_RADIUS_M = 6370000.0
_RAD = math.pi / 180.0
_DEG = 180.0 / math.pi

LAMBERT, POLAR, MERCATOR, LATLON = 1, 2, 3, 6
_NAMES = {0: "none", LAMBERT: "lambert_conformal", POLAR: "polar_stereographic", MERCATOR: "mercator", LATLON: "lat_lon"}


def _wrap_lon(lon):
    lon = np.where(lon > 180.0, lon - 360.0, lon)
    return np.where(lon < -180.0, lon + 360.0, lon)


def lambert_cone(truelat1: float, truelat2: float) -> float:
    if abs(truelat1 - truelat2) > 0.1:
        num = math.log10(math.cos(truelat1 * _RAD)) - math.log10(math.cos(truelat2 * _RAD))
        den = math.log10(math.tan((45.0 - abs(truelat1) / 2.0) * _RAD)) - math.log10(
            math.tan((45.0 - abs(truelat2) / 2.0) * _RAD)
        )
        return num / den
    return math.sin(abs(truelat1) * _RAD)


@dataclass(frozen=True)
class Projection:
    """A WRF grid's map projection, from the file's global attributes.

    ``map_proj`` is WRF's code: 1 Lambert conformal, 2 polar stereographic,
    3 Mercator, 6 latitude-longitude (rotated when POLE_LAT is not 90).
    :meth:`crs` and :meth:`cartopy` give a pyproj / cartopy CRS when those
    packages are installed.
    """

    map_proj: int
    truelat1: float
    truelat2: float
    stand_lon: float
    moad_cen_lat: float
    pole_lat: float = 90.0
    pole_lon: float = 0.0
    dx: float = 0.0
    dy: float = 0.0

    @property
    def name(self) -> str:
        return _NAMES.get(self.map_proj, f"map_proj_{self.map_proj}")

    @property
    def hemi(self) -> float:
        return 1.0 if self.truelat1 >= 0.0 else -1.0

    @property
    def rotated(self) -> bool:
        return self.map_proj == LATLON and self.pole_lat != 90.0

    @property
    def rotated_pole_lon(self) -> float:
        """Earth longitude of the rotated grid's north pole.

        The model's POLE_LAT/POLE_LON place the earth's pole in the rotated
        frame; the rotated pole itself sits at POLE_LAT, 180 - STAND_LON.
        """
        return float(_wrap_lon(180.0 - self.stand_lon))

    @property
    def cone(self) -> float:
        """Cone factor of the wind rotation (0: grid north is true north)."""
        if self.map_proj == LAMBERT:
            return lambert_cone(self.truelat1, self.truelat2)
        if self.map_proj == POLAR:
            return 1.0
        return 0.0

    def proj4(self) -> str:
        sphere = f"+a={EARTH_RADIUS_M:.0f} +b={EARTH_RADIUS_M:.0f} +units=m +no_defs"
        if self.map_proj == LAMBERT:
            return (
                f"+proj=lcc +lat_1={self.truelat1} +lat_2={self.truelat2} +lat_0={self.moad_cen_lat} "
                f"+lon_0={self.stand_lon} {sphere}"
            )
        if self.map_proj == POLAR:
            return f"+proj=stere +lat_0={90.0 * self.hemi} +lat_ts={self.truelat1} +lon_0={self.stand_lon} {sphere}"
        if self.map_proj == MERCATOR:
            return f"+proj=merc +lat_ts={self.truelat1} +lon_0={self.stand_lon} {sphere}"
        if self.map_proj == LATLON:
            if self.rotated:
                # Coordinates in rotated degrees, the units the grid is regular in.
                return (
                    f"+proj=ob_tran +o_proj=longlat +o_lat_p={self.pole_lat} +o_lon_p={self.pole_lon} "
                    f"+lon_0={-self.stand_lon} {sphere}"
                )
            return f"+proj=longlat {sphere}"
        raise ValueError(f"map projection {self.map_proj} has no CRS")

    def crs(self):
        """The projection as a ``pyproj.CRS`` (needs pyproj)."""
        import pyproj

        return pyproj.CRS.from_proj4(self.proj4())

    def cartopy(self):
        """The projection as a cartopy CRS (needs cartopy)."""
        import cartopy.crs as ccrs

        globe = ccrs.Globe(ellipse=None, semimajor_axis=EARTH_RADIUS_M, semiminor_axis=EARTH_RADIUS_M)
        if self.map_proj == LAMBERT:
            return ccrs.LambertConformal(
                central_longitude=self.stand_lon, central_latitude=self.moad_cen_lat,
                standard_parallels=(self.truelat1, self.truelat2), globe=globe,
            )  # fmt: skip
        if self.map_proj == POLAR:
            return ccrs.Stereographic(
                central_latitude=90.0 * self.hemi, central_longitude=self.stand_lon,
                true_scale_latitude=self.truelat1, globe=globe,
            )  # fmt: skip
        if self.map_proj == MERCATOR:
            return ccrs.Mercator(central_longitude=self.stand_lon, latitude_true_scale=self.truelat1, globe=globe)
        if self.map_proj == LATLON:
            if self.rotated:
                return ccrs.RotatedPole(pole_longitude=self.rotated_pole_lon, pole_latitude=self.pole_lat,
                                        central_rotated_longitude=self.pole_lon, globe=globe)  # fmt: skip
            return ccrs.PlateCarree(globe=globe)
        raise ValueError(f"map projection {self.map_proj} has no CRS")

    def cf_attrs(self) -> dict:
        """CF grid-mapping attributes (for netCDF output)."""
        base = {"earth_radius": EARTH_RADIUS_M}
        if self.map_proj == LAMBERT:
            return {**base, "grid_mapping_name": "lambert_conformal_conic",
                    "standard_parallel": [self.truelat1, self.truelat2],
                    "longitude_of_central_meridian": self.stand_lon,
                    "latitude_of_projection_origin": self.moad_cen_lat}  # fmt: skip
        if self.map_proj == POLAR:
            return {**base, "grid_mapping_name": "polar_stereographic",
                    "straight_vertical_longitude_from_pole": self.stand_lon,
                    "latitude_of_projection_origin": 90.0 * self.hemi,
                    "standard_parallel": self.truelat1}  # fmt: skip
        if self.map_proj == MERCATOR:
            return {**base, "grid_mapping_name": "mercator", "longitude_of_projection_origin": self.stand_lon,
                    "standard_parallel": self.truelat1}  # fmt: skip
        if self.rotated:
            return {**base, "grid_mapping_name": "rotated_latitude_longitude",
                    "grid_north_pole_latitude": self.pole_lat, "grid_north_pole_longitude": self.rotated_pole_lon,
                    "north_pole_grid_longitude": self.pole_lon}  # fmt: skip
        return {**base, "grid_mapping_name": "latitude_longitude"}

    def __str__(self) -> str:
        return (
            f"{self.name} (MAP_PROJ={self.map_proj}, TRUELAT1={self.truelat1}, TRUELAT2={self.truelat2}, "
            f"STAND_LON={self.stand_lon}, MOAD_CEN_LAT={self.moad_cen_lat}, POLE_LAT={self.pole_lat}, "
            f"POLE_LON={self.pole_lon}, DX={self.dx}, DY={self.dy})"
        )

    # -- grid <-> lat/lon, anchored at a known point (i, j are 0-based) --------

    def _check_grid(self) -> None:
        if self.map_proj not in (LAMBERT, POLAR, MERCATOR, LATLON):
            raise ValueError(f"map projection {self.map_proj} is not supported for grid positions")
        if not self.dx > 0.0:
            raise ValueError(f"grid spacing DX={self.dx} is not positive")

    def _lc_pole(self, lat1, lon1, i1, j1):
        hemi, cone = self.hemi, self.cone
        rebydx = EARTH_RADIUS_M / self.dx
        ctl1r = math.cos(self.truelat1 * _RAD)
        rsw = rebydx * ctl1r / cone * (
            math.tan((90.0 * hemi - lat1) * _RAD / 2.0) / math.tan((90.0 * hemi - self.truelat1) * _RAD / 2.0)
        ) ** cone
        arg = cone * (float(_wrap_lon(lon1 - self.stand_lon)) * _RAD)
        return hemi * i1 - hemi * rsw * math.sin(arg), hemi * j1 + rsw * math.cos(arg), rebydx, ctl1r

    def _ps_pole(self, lat1, lon1, i1, j1):
        hemi = self.hemi
        rebydx = EARTH_RADIUS_M / self.dx
        reflon = self.stand_lon + 90.0
        scale_top = 1.0 + hemi * math.sin(self.truelat1 * _RAD)
        ala1 = lat1 * _RAD
        rsw = rebydx * math.cos(ala1) * scale_top / (1.0 + hemi * math.sin(ala1))
        alo1 = (lon1 - reflon) * _RAD
        return i1 - rsw * math.cos(alo1), j1 - hemi * rsw * math.sin(alo1), rebydx, reflon, scale_top

    def _merc_consts(self, lat1):
        dlon = self.dx / (EARTH_RADIUS_M * math.cos(self.truelat1 * _RAD))
        rsw = 0.0 if lat1 == 0.0 else math.log(math.tan(0.5 * ((lat1 + 90.0) * _RAD))) / dlon
        return dlon, rsw


    def _rotate(self, lat, lon, direction: int):
        """Earth to rotated-pole coordinates (direction -1) or back (+1).

        The rotated frame puts POLE_LAT/POLE_LON at its north pole with
        STAND_LON as its reference meridian, as the model lays out its
        rotated grids; the grid is then regular in the rotated degrees.
        """
        phi_np, lam_np, lam_0 = self.pole_lat * _RAD, self.pole_lon * _RAD, self.stand_lon * _RAD
        dlam = math.pi - lam_0 if direction < 0 else lam_np
        rlat = np.asarray(lat, dtype=np.float64) * _RAD
        dlon = np.asarray(lon, dtype=np.float64) * _RAD - dlam
        sinphi = math.cos(phi_np) * np.cos(rlat) * np.cos(dlon) + math.sin(phi_np) * np.sin(rlat)
        coslam = math.sin(phi_np) * np.cos(rlat) * np.cos(dlon) - math.cos(phi_np) * np.sin(rlat)
        sinlam = np.cos(rlat) * np.sin(dlon)
        olat = _DEG * np.arcsin(np.clip(sinphi, -1.0, 1.0))
        olon = _DEG * (np.arctan2(sinlam, coslam) - dlam - lam_0 + lam_np)
        return olat, np.mod(olon + 180.0, 360.0) - 180.0

    def _latlon_incs(self):
        return (self.dx * 360.0 / (2.0 * math.pi * EARTH_RADIUS_M), self.dy * 360.0 / (2.0 * math.pi * EARTH_RADIUS_M))

    def ll_to_ij(self, lat, lon, lat1: float, lon1: float, i1: float = 0.0, j1: float = 0.0):
        """Fractional grid (i, j) of points, given the point (i1, j1) at (lat1, lon1)."""
        self._check_grid()
        lat = np.asarray(lat, dtype=np.float64)
        lon = np.asarray(lon, dtype=np.float64)
        if self.map_proj == LAMBERT:
            hemi, cone = self.hemi, self.cone
            polei, polej, rebydx, ctl1r = self._lc_pole(lat1, lon1, i1, j1)
            rm = rebydx * ctl1r / cone * (
                np.tan((90.0 * hemi - lat) * _RAD / 2.0) / math.tan((90.0 * hemi - self.truelat1) * _RAD / 2.0)
            ) ** cone
            arg = cone * (_wrap_lon(lon - self.stand_lon) * _RAD)
            return hemi * (polei + hemi * rm * np.sin(arg)), hemi * (polej - rm * np.cos(arg))
        if self.map_proj == POLAR:
            hemi = self.hemi
            polei, polej, rebydx, reflon, scale_top = self._ps_pole(lat1, lon1, i1, j1)
            ala = lat * _RAD
            rm = rebydx * np.cos(ala) * scale_top / (1.0 + hemi * np.sin(ala))
            alo = (lon - reflon) * _RAD
            return polei + rm * np.cos(alo), polej + hemi * rm * np.sin(alo)
        if self.map_proj == MERCATOR:
            dlon, rsw = self._merc_consts(lat1)
            i = i1 + _wrap_lon(lon - lon1) / (dlon * _DEG)
            j = j1 + np.log(np.tan(0.5 * ((lat + 90.0) * _RAD))) / dlon - rsw
            return i, j
        if self.rotated:
            lat1, lon1 = (float(v) for v in self._rotate(lat1, lon1, -1))
            lat, lon = self._rotate(lat, lon, -1)
        loninc, latinc = self._latlon_incs()
        return i1 + _wrap_lon(lon - lon1) / loninc, j1 + (lat - lat1) / latinc

    def ij_to_ll(self, i, j, lat1: float, lon1: float, i1: float = 0.0, j1: float = 0.0):
        """(lat, lon) of fractional grid points, given (i1, j1) at (lat1, lon1)."""
        self._check_grid()
        i = np.asarray(i, dtype=np.float64)
        j = np.asarray(j, dtype=np.float64)
        if self.map_proj == LAMBERT:
            hemi, cone = self.hemi, self.cone
            polei, polej, rebydx, _ = self._lc_pole(lat1, lon1, i1, j1)
            chi1 = (90.0 - hemi * self.truelat1) * _RAD
            chi2 = (90.0 - hemi * self.truelat2) * _RAD
            xx = hemi * i - polei
            yy = polej - hemi * j
            r2 = xx * xx + yy * yy
            r = np.sqrt(r2) / rebydx
            lon = self.stand_lon + _DEG * np.arctan2(hemi * xx, yy) / cone
            lon = np.mod(lon + 360.0, 360.0)
            with np.errstate(divide="ignore"):
                if chi1 == chi2:
                    chi = 2.0 * np.arctan((r / math.tan(chi1)) ** (1.0 / cone) * math.tan(chi1 * 0.5))
                else:
                    chi = 2.0 * np.arctan((r * cone / math.sin(chi1)) ** (1.0 / cone) * math.tan(chi1 * 0.5))
            lat = (90.0 - chi * _DEG) * hemi
            at_pole = r2 == 0.0
            lat = np.where(at_pole, hemi * 90.0, lat)
            lon = np.where(at_pole, self.stand_lon, lon)
            return lat, _wrap_lon(lon)
        if self.map_proj == POLAR:
            hemi = self.hemi
            polei, polej, rebydx, reflon, scale_top = self._ps_pole(lat1, lon1, i1, j1)
            xx = i - polei
            yy = (j - polej) * hemi
            r2 = xx * xx + yy * yy
            gi2 = (rebydx * scale_top) ** 2
            lat = _DEG * hemi * np.arcsin((gi2 - r2) / (gi2 + r2))
            with np.errstate(invalid="ignore", divide="ignore"):
                arccos = np.arccos(xx / np.sqrt(r2))
            lon = np.where(yy > 0.0, reflon + _DEG * arccos, reflon - _DEG * arccos)
            at_pole = r2 == 0.0
            lat = np.where(at_pole, hemi * 90.0, lat)
            lon = np.where(at_pole, reflon, lon)
            return lat, _wrap_lon(lon)
        if self.map_proj == MERCATOR:
            dlon, rsw = self._merc_consts(lat1)
            lat = 2.0 * np.arctan(np.exp(dlon * (rsw + j - j1))) * _DEG - 90.0
            lon = (i - i1) * dlon * _DEG + lon1
            return lat, _wrap_lon(lon)
        loninc, latinc = self._latlon_incs()
        if self.rotated:
            rlat1, rlon1 = (float(v) for v in self._rotate(lat1, lon1, -1))
            return self._rotate(rlat1 + (j - j1) * latinc, rlon1 + (i - i1) * loninc, 1)
        return lat1 + (j - j1) * latinc, _wrap_lon(lon1 + (i - i1) * loninc)


def _attr(f, name: str, default: float | None = None) -> float:
    try:
        return f._global_attr_f64(name)
    except KeyError:
        if default is None:
            raise
        return default


def projection_of(f) -> Projection:
    """The projection record of an open file (missing attributes: neutral values)."""
    truelat1 = _attr(f, "TRUELAT1", 0.0)
    stand_lon = _attr(f, "STAND_LON", _attr(f, "CEN_LON", 0.0))
    return Projection(
        map_proj=int(_attr(f, "MAP_PROJ", 0.0)),
        truelat1=truelat1,
        truelat2=_attr(f, "TRUELAT2", truelat1),
        stand_lon=stand_lon,
        moad_cen_lat=_attr(f, "MOAD_CEN_LAT", _attr(f, "CEN_LAT", 0.0)),
        pole_lat=_attr(f, "POLE_LAT", 90.0),
        pole_lon=_attr(f, "POLE_LON", 0.0),
        dx=_attr(f, "DX", f.dx),
        dy=_attr(f, "DY", f.dy),
    )


def earth_rotation(proj: Projection, lat: np.ndarray, lon: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """(cos, sin) of the grid-to-earth turn per point, or None when grid
    north is true north (Mercator, latitude-longitude).

    Used where the file has no COSALPHA/SINALPHA: the turn is the cone
    factor times the longitude's distance from STAND_LON, sign-flipped in
    the southern hemisphere. Returned in the sense of U = u*cos - v*sin,
    V = u*sin + v*cos.
    """
    cone = proj.cone
    if cone == 0.0:
        return None
    longca = _wrap_lon(lon - proj.stand_lon)
    alpha = np.where(lat < 0.0, -longca * cone * _RAD, longca * cone * _RAD)
    return np.cos(alpha), -np.sin(alpha)
