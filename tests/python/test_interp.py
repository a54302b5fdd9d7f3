"""Interpolation: levels, cross sections, lines and grid <-> lat/lon, against
analytic columns, the files' own XLAT/XLONG, pyproj and wrf-python."""

import numpy as np
import pytest

import wrf
from peers import peer_coord, peer_file, peer_getvar, wrfpython_available, wrfpython_call
from wrf_min import write_fields

CI_FILE = "wrf/wrfpython_ci_test_file.nc"


@pytest.fixture
def ci_file(shared_data):
    return str(shared_data / CI_FILE)


def column_fields(nz=5, ny=3, nx=4):
    """Pressure falling 100 hPa a level from 1000, a field equal to 2 * p + x."""
    p = np.broadcast_to((1000.0 - 100.0 * np.arange(nz))[:, None, None], (nz, ny, nx)).copy()
    field = 2.0 * p + np.arange(nx)[None, None, :]
    return field, p


def test_interplevel_on_analytic_columns():
    field, p = column_fields()
    row = np.broadcast_to(np.arange(4.0), (3, 4))
    np.testing.assert_allclose(wrf.interplevel(field, p, 850.0), 1700.0 + row)
    both = wrf.interplevel(field, p, [950.0, 600.0, 1050.0, 550.0])
    assert both.shape == (4, 3, 4)
    np.testing.assert_allclose(both[1], 1200.0 + row)
    assert np.isnan(both[2]).all() and np.isnan(both[3]).all()  # outside the column: missing
    assert (wrf.interplevel(field, p, 1050.0, missing=-1.0) == -1.0).all()
    # A level per column, and leading (Time) dimensions.
    lev = np.full((3, 4), 750.0)
    lev[0, 0] = 900.0
    out = wrf.interplevel(np.stack([field, field + 1.0]), np.stack([p, p]), lev)
    assert out.shape == (2, 3, 4) and out[0, 0, 0] == 1800.0 and out[1, 1, 1] == 1502.0
    with pytest.raises(ValueError, match="shape"):
        wrf.interplevel(field, p[:-1], 850.0)


def test_interplevel_takes_the_highest_crossing():
    # A column that crosses the level twice: the upper crossing wins, as in wrf-python.
    vert = np.array([1.0, 3.0, 1.0, 3.0])[:, None, None]
    field = np.array([10.0, 30.0, 50.0, 70.0])[:, None, None]
    assert wrf.interplevel(field, vert, 2.0)[0, 0] == 60.0


def test_interplevel_keeps_metadata(small_wrf):
    f = wrf.WrfFile(str(small_wrf))
    z = wrf.getvar(f, "z", meta=True)
    out = wrf.interplevel(z, wrf.getvar(f, "pressure", meta=True), [900.0, 800.0])
    assert out.dims == ("level", "south_north", "west_east") and list(out.level.values) == [900.0, 800.0]
    assert out.attrs["units"] == "m" and "XLAT" in out.coords
    assert isinstance(wrf.interplevel(z.values, wrf.getvar(f, "pressure"), 900.0), np.ndarray)


def test_vertcross_and_interpline_lines():
    field, p = column_fields(ny=6, nx=9)
    # West-east through the middle: 9 points, exact values on the levels.
    cross = wrf.vertcross(field, p, levels=[950.0, 700.0], pivot_point=wrf.CoordPair(x=4, y=2), angle=90.0)
    np.testing.assert_allclose(cross, [1900.0 + np.arange(9.0), 1400.0 + np.arange(9.0)])
    line = wrf.interpline(field[0], start_point=wrf.CoordPair(x=0, y=0), end_point=wrf.CoordPair(x=8, y=5))
    assert line.shape == (10,)
    np.testing.assert_allclose(line, 2000.0 + np.linspace(0, 8, 10))
    with pytest.raises(ValueError, match="angle"):
        wrf.vertcross(field, p, pivot_point=wrf.CoordPair(x=4, y=2))
    with pytest.raises(ValueError, match="start_point and end_point"):
        wrf.interpline(field[0], start_point=wrf.CoordPair(x=0, y=0))
    with pytest.raises(ValueError, match="lat and lon"):
        wrf.CoordPair(x=1.0)


def _grid_files(shared_data, small_wrf):
    return [str(small_wrf), str(small_wrf.parent / "small_netcdf3_classic.nc"), str(shared_data / "wrf/salem_wrf_cropped.nc"),
            str(shared_data / CI_FILE)]  # fmt: skip


@pytest.mark.parametrize("which", range(4))
@pytest.mark.parametrize("stagger", [None, "u", "v"])
def test_grid_positions_match_the_files_coordinates(shared_data, small_wrf, which, stagger):
    path = _grid_files(shared_data, small_wrf)[which]
    suffix = {None: "", "u": "_U", "v": "_V"}[stagger]
    lat, lon = wrf.getvar(path, "XLAT" + suffix), wrf.getvar(path, "XLONG" + suffix)
    jj, ii = np.indices(lat.shape)
    got_lat, got_lon = wrf.xy_to_ll(path, ii.ravel(), jj.ravel(), stagger=stagger)
    np.testing.assert_allclose(got_lat, lat.ravel(), atol=2e-4)
    np.testing.assert_allclose(got_lon, lon.ravel(), atol=2e-4)
    xy = wrf.ll_to_xy(path, lat.ravel(), lon.ravel(), stagger=stagger)
    np.testing.assert_array_equal(xy, [ii.ravel(), jj.ravel()])


pyproj = pytest.importorskip("pyproj")


@pytest.mark.parametrize(
    "proj",
    [wrf.Projection(2, 60.0, 60.0, -100.0, 70.0, dx=12000.0, dy=12000.0),
     wrf.Projection(2, -71.0, -71.0, 30.0, -80.0, dx=25000.0, dy=25000.0),
     wrf.Projection(1, -30.0, -60.0, 145.0, -35.0, dx=9000.0, dy=9000.0),
     wrf.Projection(3, 20.0, 20.0, 170.0, 10.0, dx=4000.0, dy=4000.0),
     wrf.Projection(6, 0.0, 0.0, 0.0, 0.0, dx=55597.5, dy=55597.5)],
)  # fmt: skip
def test_grid_positions_match_pyproj(proj):
    # A grid laid out in pyproj's plane from its lower-left point, DX apart.
    lat1, lon1 = {2: (proj.truelat1 - 15.0, proj.stand_lon + 20.0)}.get(proj.map_proj, (proj.moad_cen_lat - 5.0, proj.stand_lon - 8.0))
    crs = pyproj.CRS.from_proj4(proj.proj4() if proj.map_proj != 6 else "+proj=eqc +a=6370000 +b=6370000 +units=m")
    fwd = pyproj.Transformer.from_crs(crs.geodetic_crs, crs, always_xy=True)
    x0, y0 = fwd.transform(lon1, lat1)
    i, j = np.meshgrid(np.arange(0.0, 40.0, 3.5), np.arange(0.0, 30.0, 2.5))
    lon, lat = fwd.transform(x0 + i * proj.dx, y0 + j * proj.dy, direction="INVERSE")
    got_lat, got_lon = proj.ij_to_ll(i, j, lat1, lon1)
    np.testing.assert_allclose(got_lat, lat, atol=1e-7)
    np.testing.assert_allclose(np.mod(got_lon - lon + 180.0, 360.0) - 180.0, 0.0, atol=1e-7)
    back_i, back_j = proj.ll_to_ij(lat, lon, lat1, lon1)
    np.testing.assert_allclose(back_i, i, atol=1e-6)
    np.testing.assert_allclose(back_j, j, atol=1e-6)


# (POLE_LAT, POLE_LON, STAND_LON, lower-left lat, lon): poles in both hemispheres, a grid across the date line.
ROTATED = [(40.0, -170.0, 10.0, 30.0, -20.0), (-35.0, 20.0, -150.0, -60.0, 170.0), (60.0, 180.0, -20.0, 55.0, 175.0)]


@pytest.mark.parametrize("pole_lat, pole_lon, stand_lon, lat1, lon1", ROTATED)
def test_rotated_grid_is_regular_in_the_crs_degrees(pole_lat, pole_lon, stand_lon, lat1, lon1):
    proj = wrf.Projection(6, 0.0, 0.0, stand_lon, 0.0, pole_lat=pole_lat, pole_lon=pole_lon, dx=55597.5, dy=44478.0)
    to_rot = pyproj.Transformer.from_crs(pyproj.CRS.from_proj4("+proj=longlat +a=6370000 +b=6370000"), proj.crs(),
                                         always_xy=True)  # fmt: skip
    # POLE_LAT/POLE_LON are where the earth's pole lies in the rotated frame.
    x, y = to_rot.transform(0.0, 90.0)
    assert np.mod(x - pole_lon + 180.0, 360.0) - 180.0 == pytest.approx(0.0, abs=1e-9) and y == pytest.approx(pole_lat)
    i, j = np.meshgrid(np.arange(0.0, 40.0, 3.5), np.arange(0.0, 30.0, 2.5))
    lat, lon = proj.ij_to_ll(i, j, lat1, lon1)
    x, y = to_rot.transform(lon, lat)
    deg_per_m = 180.0 / (np.pi * 6370000.0)
    np.testing.assert_allclose(np.mod(x - x[0, 0] + 180.0, 360.0) - 180.0, i * proj.dx * deg_per_m, atol=1e-9)
    np.testing.assert_allclose(y - y[0, 0], j * proj.dy * deg_per_m, atol=1e-9)
    back_i, back_j = proj.ll_to_ij(lat, lon, lat1, lon1)
    np.testing.assert_allclose(back_i, i, atol=1e-9)
    np.testing.assert_allclose(back_j, j, atol=1e-9)


# -- wrf-python --------------------------------------------------------------------


def _close(ours, theirs):
    # wrf-python works in float32: round-off of the field's own scale.
    assert ours.shape == theirs.shape
    np.testing.assert_array_equal(np.isnan(ours), np.isnan(theirs))
    scale = np.nanmax(np.abs(theirs))
    np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-6 * scale, equal_nan=True)


@pytest.mark.peer
@pytest.mark.parametrize(
    "kw",
    [{"pivot_point": {"x": 23, "y": 23}, "angle": 90.0}, {"pivot_point": {"x": 10, "y": 30}, "angle": 30.0},
     {"pivot_point": {"x": 23, "y": 23}, "angle": 135.0}, {"pivot_point": {"x": 40, "y": 5}, "angle": 250.0},
     {"pivot_point": {"x": 23, "y": 23}, "angle": 340.0}, {"start_point": {"x": 3, "y": 5}, "end_point": {"x": 40, "y": 30}},
     {"start_point": {"lat": 22.5, "lon": -91.0}, "end_point": {"lat": 25.0, "lon": -88.0}, "wrfin": True},
     {"pivot_point": {"x": 23, "y": 23}, "angle": 45.0, "levels": [1000.0, 850.0, 700.0, 500.0]}],
)  # fmt: skip
@pytest.mark.parametrize("swap", [False, True])
def test_vertcross_matches_wrfpython(ci_file, kw, swap):
    if not wrfpython_available():
        pytest.skip("wrf-python is not installed")
    names = ("pressure", "z") if swap else ("z", "pressure")
    if swap and "levels" in kw:
        kw = {**kw, "levels": [500.0, 1500.0, 3000.0]}  # heights, m
    ours_kw = {k: wrf.CoordPair(**v) if isinstance(v, dict) else v for k, v in kw.items()}
    peer_kw = {k: peer_coord(**v) if isinstance(v, dict) else v for k, v in kw.items()}
    if kw.get("wrfin"):
        ours_kw["wrfin"], peer_kw["wrfin"] = ci_file, peer_file(ci_file)
    ours = wrf.vertcross(wrf.getvar(ci_file, names[0]), wrf.getvar(ci_file, names[1]), **ours_kw)
    theirs = wrfpython_call("vertcross", peer_getvar(ci_file, names[0]), peer_getvar(ci_file, names[1]), **peer_kw)
    _close(ours, theirs)


@pytest.mark.peer
def test_wrfpython_own_test_calls(ci_file):
    # z on 850 hPa; z against pressure through the centre at 90 degrees; T2
    # along that line; the point 22N 90W and the grid point (10, 10).
    if not wrfpython_available():
        pytest.skip("wrf-python is not installed")
    z, p = wrf.getvar(ci_file, "z"), wrf.getvar(ci_file, "pressure")
    _close(wrf.interplevel(z, p, 850.0), wrfpython_call("interplevel", peer_getvar(ci_file, "z"), peer_getvar(ci_file, "pressure"), 850))
    _close(wrf.interplevel(z, p, [1000.0, 500.0, 200.0]),
           wrfpython_call("interplevel", peer_getvar(ci_file, "z"), peer_getvar(ci_file, "pressure"), [1000, 500, 200]))  # fmt: skip
    centre = {"x": z.shape[-1] // 2, "y": z.shape[-2] // 2}
    _close(wrf.vertcross(z, p, pivot_point=wrf.CoordPair(**centre), angle=90.0),
           wrfpython_call("vertcross", peer_getvar(ci_file, "z"), peer_getvar(ci_file, "pressure"),
                          pivot_point=peer_coord(**centre), angle=90.0))  # fmt: skip
    _close(wrf.interpline(wrf.getvar(ci_file, "T2"), pivot_point=wrf.CoordPair(**centre), angle=90.0),
           wrfpython_call("interpline", peer_getvar(ci_file, "T2"), pivot_point=peer_coord(**centre), angle=90.0))  # fmt: skip
    for as_int in (True, False):
        _close(wrf.ll_to_xy(ci_file, 22.0, -90.0, as_int=as_int),
               wrfpython_call("ll_to_xy", peer_file(ci_file), 22.0, -90.0, as_int=as_int))  # fmt: skip
    _close(wrf.xy_to_ll(ci_file, 10, 10), wrfpython_call("xy_to_ll", peer_file(ci_file), 10, 10))
    lats, lons = [21.5, 22.0, 25.3], [-91.0, -90.0, -87.6]
    _close(wrf.ll_to_xy(ci_file, lats, lons, as_int=False), wrfpython_call("ll_to_xy", peer_file(ci_file), lats, lons, as_int=False))


@pytest.mark.peer
@pytest.mark.parametrize("pole_lat, pole_lon, stand_lon, lat1, lon1", ROTATED)
def test_rotated_grid_positions_match_wrfpython(tmp_path, pole_lat, pole_lon, stand_lon, lat1, lon1):
    if not wrfpython_available():
        pytest.skip("wrf-python is not installed")
    ny, nx, dx = 20, 30, 2.0 * np.pi * 6370000.0 / 720.0  # 0.5 degrees
    attrs = {"MAP_PROJ": 6, "POLE_LAT": pole_lat, "POLE_LON": pole_lon, "STAND_LON": stand_lon, "CEN_LAT": lat1 + 5.0,
             "CEN_LON": lon1 + 7.0, "TRUELAT1": 0.0, "TRUELAT2": 0.0, "MOAD_CEN_LAT": 0.0, "DX": dx, "DY": 0.8 * dx,
             "WEST-EAST_GRID_DIMENSION": nx + 1, "SOUTH-NORTH_GRID_DIMENSION": ny + 1, "BOTTOM-TOP_GRID_DIMENSION": 3}  # fmt: skip
    # Both sides place the grid from its lower-left point only; the peer lays out the rest.
    corner = {"XLAT": ("yx", np.full((ny, nx), lat1)), "XLONG": ("yx", np.full((ny, nx), lon1))}
    corner_path = write_fields(tmp_path / "corner.nc", 2, ny, nx, corner, attrs)
    jj, ii = (a.ravel() for a in np.indices((ny, nx)))
    ll = wrfpython_call("xy_to_ll", peer_file(corner_path), ii.tolist(), jj.tolist())
    _close(wrf.xy_to_ll(corner_path, ii, jj), ll)
    grid = {"XLAT": ("yx", ll[0].reshape(ny, nx)), "XLONG": ("yx", ll[1].reshape(ny, nx))}
    path = write_fields(tmp_path / "rotated.nc", 2, ny, nx, grid, attrs)
    np.testing.assert_array_equal(wrf.ll_to_xy(path, ll[0], ll[1]), [ii, jj])
    lats, lons = ll[0, [0, 37, 311, 599]] + 0.13, ll[1, [0, 37, 311, 599]] - 0.21
    # Past a seam in rotated longitude (the first grid from x = 19 on) wrf-python's
    # ll_to_xy lands a whole turn (720 columns) away from the point its own
    # xy_to_ll gave; ours stays on the grid.
    turn = 720.0
    for as_int in (True, False):
        ours = wrf.ll_to_xy(path, lats, lons, as_int=as_int)
        theirs = wrfpython_call("ll_to_xy", peer_file(path), lats.tolist(), lons.tolist(), as_int=as_int)
        theirs[0] += turn * np.round((ours[0] - theirs[0]) / turn)
        _close(ours, theirs)
    # A line between lat/lon points, on the near side of that seam.
    start, end = {"lat": ll[0, 62], "lon": ll[1, 62]}, {"lat": ll[0, 495], "lon": ll[1, 495]}
    _close(wrf.interpline(wrf.getvar(path, "XLONG"), wrfin=path, start_point=wrf.CoordPair(**start),
                          end_point=wrf.CoordPair(**end)),
           wrfpython_call("interpline", peer_getvar(path, "XLONG"), wrfin=peer_file(path),
                          start_point=peer_coord(**start), end_point=peer_coord(**end)))  # fmt: skip


def test_vinterp_argument_errors(small_wrf):
    f = str(small_wrf)
    tk = wrf.getvar(f, "tk")
    for kw, message in [({"vert_coord": "sigma"}, "vert_coord"), ({"vert_coord": "theta", "field_type": "rh"}, "field_type")]:
        with pytest.raises(ValueError, match=message):
            wrf.vinterp(f, tk, interp_levels=[300.0], **kw)
    with pytest.raises(ValueError, match="destagger"):
        wrf.vinterp(f, wrf.getvar(f, "U"), "pressure", [850.0])
    out = wrf.vinterp(f, wrf.getvar(f, "tk", meta=True), "pressure", [850.0, 700.0])
    assert out.dims == ("interp_level", "south_north", "west_east") and list(out.interp_level.values) == [850.0, 700.0]


@pytest.mark.peer
@pytest.mark.parametrize(
    "field, kw, atol",
    [("tk", {"vert_coord": "theta", "interp_levels": [200, 300, 500, 1000], "extrapolate": True, "field_type": "tk", "log_p": True}, 0),
     ("tk", {"vert_coord": "theta", "interp_levels": [305, 310, 320], "log_p": True}, 0),
     ("tk", {"vert_coord": "theta", "interp_levels": [305, 310, 320]}, 0),
     ("tk", {"vert_coord": "pressure", "interp_levels": [1000, 850, 500, 300]}, 0),
     ("tk", {"vert_coord": "pressure", "interp_levels": [1000, 850, 500, 300], "log_p": True}, 0),
     ("tk", {"vert_coord": "pressure", "interp_levels": [1050, 850, 300], "extrapolate": True, "field_type": "none"}, 0),
     ("tc", {"vert_coord": "pressure", "interp_levels": [1050, 1000, 850], "extrapolate": True, "field_type": "tc"}, 0.1),
     ("tk", {"vert_coord": "ght_msl", "interp_levels": [0.01, 1, 2, 6], "extrapolate": True, "field_type": "tk"}, 0),
     ("tk", {"vert_coord": "ght_agl", "interp_levels": [0.01, 1, 2, 6], "extrapolate": True, "field_type": "none"}, 0),
     ("tk", {"vert_coord": "ght_agl", "interp_levels": [0.1, 1, 2, 5], "log_p": True}, 0),
     ("z", {"vert_coord": "pressure", "interp_levels": [900, 700], "field_type": "z"}, 0)],
)  # fmt: skip
def test_vinterp_matches_wrfpython(ci_file, field, kw, atol):
    # atol 0.1 K: below the lowest level wrf-python takes the temperature from
    # a reference of its own; ours follows the standard lapse rate from the
    # lowest model level (0.06 K apart at 1000-1050 hPa on this file).
    if not wrfpython_available():
        pytest.skip("wrf-python is not installed")
    ours = wrf.vinterp(ci_file, wrf.getvar(ci_file, field), **kw)
    theirs = wrfpython_call("vinterp", peer_file(ci_file), peer_getvar(ci_file, field), **kw)
    if atol:
        np.testing.assert_allclose(ours, theirs, atol=atol)
    else:
        _close(ours, theirs)
