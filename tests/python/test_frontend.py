"""wrf.getvar above the engine: paths and sequences, ALL_TIMES, wrf-python's
names, xarray metadata, projections, pickling and Dask."""

import pickle

import numpy as np
import pytest

import wrf
from peers import wrfpython_available, wrfpython_getvar

CI_FILE = "wrf/wrfpython_ci_test_file.nc"


@pytest.fixture
def ci_file(shared_data):
    return str(shared_data / CI_FILE)


@pytest.mark.parametrize(
    "alias, row",
    [("tk", "temp"), ("tc", "tc"), ("eth", "theta_e"), ("th", "theta"), ("z", "height"), ("p", "pres"),
     ("pressure", "pressure"), ("td2", "dp2m"), ("rh2", "rh2m"), ("omg", "omega"), ("ter", "terrain"),
     ("updraft_helicity", "uhel"), ("lat", "lat"), ("TK", "temp")],
)  # fmt: skip
def test_wrfpython_names_give_the_rows(small_wrf, alias, row):
    f = wrf.WrfFile(str(small_wrf))
    np.testing.assert_array_equal(wrf.getvar(f, alias, 1), f.getvar(row, 1))


@pytest.mark.parametrize(
    "alias, row",
    [("cape_2d", "cape2d_wrfpython"), ("cape_3d", "cape3d_wrfpython"), ("helicity", "srh_wrfpython"),
     ("mdbz", "maxdbz"), ("cfrac", "cloudfrac")],
)  # fmt: skip
def test_wrfpython_names_reach_rows_still_being_built(small_wrf, alias, row):
    try:
        got = wrf.getvar(str(small_wrf), alias)
    except RuntimeError as exc:
        assert f"'{row}'" in str(exc)  # the row is named: not built yet
        return
    np.testing.assert_array_equal(got, wrf.WrfFile(str(small_wrf)).getvar(row))


def test_times_across_files(make_wrf):
    a = str(make_wrf("a.nc", start="2024-05-20_12:00:00"))
    b = str(make_wrf("b.nc", start="2024-05-20_15:00:00", seed=1))
    whole = np.concatenate([wrf.getvar_all_times(wrf.WrfFile(p), "slp") for p in (a, b)])
    np.testing.assert_array_equal(wrf.getvar([a, wrf.WrfFile(b)], "slp", timeidx=wrf.ALL_TIMES), whole)
    for t in (0, 2, 3, 5, -1, -6):
        np.testing.assert_array_equal(wrf.getvar((a, b), "slp", t), whole[t])
    times = wrf.getvar([a, b], "times", timeidx=wrf.ALL_TIMES)
    assert times[3] == np.datetime64("2024-05-20T15:00") and np.all(np.diff(times) == np.timedelta64(1, "h"))
    k = wrf.getvar([a, b], "uvmet", timeidx=wrf.ALL_TIMES)  # k-component 3-D rows keep their shape
    assert k.shape == (6, 2, 8, 10, 12)


@pytest.mark.parametrize(
    "wrfin, timeidx, error, message",
    [([], 0, ValueError, "empty"), (3, 0, TypeError, "'wrfin'"), ([None], 0, TypeError, "'wrfin' items"),
     ("{small}", 3, IndexError, "timeidx 3 is out of range for 3 times"),
     ("{small}", -4, IndexError, "out of range"), ("{small}", "0", TypeError, "'timeidx'"),
     ("{small}/missing.nc", 0, OSError, "missing.nc")],
)  # fmt: skip
def test_bad_inputs(small_wrf, wrfin, timeidx, error, message):
    if isinstance(wrfin, str):
        wrfin = wrfin.format(small=small_wrf)
    with pytest.raises(error, match=message):
        wrf.getvar(wrfin, "slp", timeidx)


def test_earth_winds_without_rotation_fields(make_wrf):
    # Lambert grids in both hemispheres: the projection gives the turn the
    # COSALPHA/SINALPHA fields hold.
    for south in (False, True):
        full = str(make_wrf(f"full{south}.nc", south=south))
        trimmed = str(make_wrf(f"trim{south}.nc", south=south, exclude=["COSALPHA", "SINALPHA"]))
        for name in ("uvmet", "uvmet10", "uvmet_wspd_wdir", "uvmet10_wspd_wdir"):
            np.testing.assert_allclose(wrf.getvar(trimmed, name), wrf.getvar(full, name), rtol=0, atol=2e-5)


@pytest.mark.peer
@pytest.mark.parametrize("south", [False, True])
def test_earth_winds_without_rotation_fields_match_wrfpython(make_wrf, south):
    if not wrfpython_available():
        pytest.skip("wrf-python is not installed")
    trimmed = make_wrf("trim.nc", south=south, exclude=["COSALPHA", "SINALPHA"])
    for name in ("uvmet", "uvmet10", "uvmet10_wspd_wdir"):
        np.testing.assert_allclose(wrf.getvar(str(trimmed), name, 1), wrfpython_getvar(trimmed, name, 1), rtol=2e-6, atol=1e-4)


@pytest.mark.peer
@pytest.mark.parametrize(
    "name, atol",
    [("tk", 1e-4), ("th", 1e-4), ("z", 2e-3), ("p", 1e-2), ("td2", 1e-4), ("rh2", 1e-4), ("ter", 0),
     ("uvmet", 1e-4), ("uvmet10", 1e-4), ("uvmet_wspd_wdir", 1e-3), ("uvmet10_wspd_wdir", 1e-3),
     ("wspd_wdir", 1e-3), ("wspd_wdir10", 1e-3), ("times", 0)],
)  # fmt: skip
def test_wrfpython_products_on_its_test_file(ci_file, name, atol):
    # The file has no COSALPHA/SINALPHA; it is Mercator, so grid north is true north.
    if not wrfpython_available():
        pytest.skip("wrf-python is not installed")
    ours = wrf.getvar(ci_file, name, timeidx=wrf.ALL_TIMES)
    theirs = wrfpython_getvar(ci_file, name, timeidx=None)
    if name == "times":
        theirs = theirs.astype("datetime64[ns]")
        np.testing.assert_array_equal(ours, theirs)
        return
    if ours.ndim == theirs.ndim and ours.shape != theirs.shape:
        theirs = np.moveaxis(theirs, 1, 0)  # wrf-python puts components before Time
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(ours, theirs, rtol=2e-6, atol=atol)


# -- metadata -------------------------------------------------------------------

xr = pytest.importorskip("xarray")


@pytest.mark.parametrize(
    "name, timeidx, dims, coords",
    [("slp", 0, ("south_north", "west_east"), {"XLAT", "XLONG", "Time", "XTIME"}),
     ("U", 0, ("bottom_top", "south_north", "west_east_stag"), {"XLAT_U", "XLONG_U", "Time", "XTIME"}),
     ("V", wrf.ALL_TIMES, ("Time", "bottom_top", "south_north_stag", "west_east"), {"XLAT_V", "XLONG_V", "Time", "XTIME"}),
     ("uvmet", 1, ("u_v", "bottom_top", "south_north", "west_east"), {"u_v", "XLAT", "XLONG", "Time", "XTIME"}),
     ("wspd_wdir10", wrf.ALL_TIMES, ("Time", "wspd_wdir", "south_north", "west_east"), {"wspd_wdir", "XLAT", "XLONG", "Time", "XTIME"}),
     ("PHB", 0, ("bottom_top_stag", "south_north", "west_east"), {"XLAT", "XLONG", "Time", "XTIME"})],
)  # fmt: skip
def test_metadata_dims_and_coords(small_wrf, name, timeidx, dims, coords):
    f = wrf.WrfFile(str(small_wrf))
    da = wrf.getvar(f, name, timeidx, meta=True)
    assert da.dims == dims and set(da.coords) == coords
    np.testing.assert_array_equal(da.values, wrf.getvar(f, name, timeidx))
    stag = next((d for d in dims if d.endswith("_stag")), None)
    suffix = {"west_east_stag": "_U", "south_north_stag": "_V"}.get(stag, "")
    if stag != "bottom_top_stag":
        np.testing.assert_array_equal(da["XLAT" + suffix], f.getvar("XLAT" + suffix))
    assert da.attrs["stagger"] == {None: "", "west_east_stag": "X", "south_north_stag": "Y", "bottom_top_stag": "Z"}[stag]


def test_metadata_attributes_and_time(small_wrf):
    da = wrf.getvar(str(small_wrf), "temp", wrf.ALL_TIMES, units="degC", meta=True)
    assert da.attrs["units"] == "degC" and da.attrs["description"] == "Temperature"
    assert da.attrs["MemoryOrder"] == "XYZ"
    assert list(da.Time.values) == list(np.datetime64("2024-05-20T12:00") + np.arange(3) * np.timedelta64(1, "h"))
    np.testing.assert_array_equal(da.XTIME, [0.0, 60.0, 120.0])
    proj = da.attrs["projection"]
    assert (proj.map_proj, proj.truelat1, proj.truelat2, proj.stand_lon) == (1, 30.0, 60.0, -97.5)


pyproj = pytest.importorskip("pyproj")


@pytest.mark.parametrize("path", ["{small}", "wrf/salem_wrf_cropped.nc", CI_FILE])
def test_projection_crs_puts_the_grid_on_its_spacing(shared_data, small_wrf, path):
    # In the projection's own plane, WRF's mass points are DX apart.
    path = str(small_wrf) if path == "{small}" else str(shared_data / path)
    da = wrf.getvar(path, "XLAT", meta=True)
    proj = da.attrs["projection"]
    to_xy = pyproj.Transformer.from_crs(proj.crs().geodetic_crs, proj.crs(), always_xy=True)
    x, y = to_xy.transform(wrf.getvar(path, "XLONG"), wrf.getvar(path, "XLAT"))
    np.testing.assert_allclose(np.diff(x, axis=1), proj.dx, rtol=2e-4)
    np.testing.assert_allclose(np.diff(y, axis=0), proj.dy, rtol=2e-4)


# -- pickling and Dask -------------------------------------------------------------


def test_files_and_all_times_pickle(small_wrf):
    f = wrf.WrfFile(str(small_wrf))
    g = pickle.loads(pickle.dumps(f))
    assert isinstance(g, wrf.WrfFile) and g.path == f.path and g is not f
    np.testing.assert_array_equal(g.getvar("slp", 2), f.getvar("slp", 2))
    assert pickle.loads(pickle.dumps(wrf.ALL_TIMES)) is wrf.ALL_TIMES


def test_dask_array_one_task_per_time(make_wrf):
    dask = pytest.importorskip("dask")
    paths = [str(make_wrf("a.nc")), str(make_wrf("b.nc", start="2024-05-20_15:00:00"))]
    lazy = wrf.getvar(paths, "slp", timeidx=wrf.ALL_TIMES, meta=True, chunks={"Time": 1})
    assert isinstance(lazy.data, dask.array.Array) and lazy.data.numblocks[0] == 6
    with dask.config.set(scheduler="threads"):
        np.testing.assert_array_equal(lazy.values, wrf.getvar(paths, "slp", timeidx=wrf.ALL_TIMES))
    with pytest.raises(ValueError, match="ALL_TIMES"):
        wrf.getvar(paths, "slp", 0, chunks={"Time": 1})
    with pytest.raises(ValueError, match="Time"):
        wrf.getvar(paths, "slp", wrf.ALL_TIMES, chunks={"west_east": 4})


@pytest.mark.parametrize("name", ["slp", "tk", "sea_level_pressure", "cape_2d", "uvmet10", "uvmet_wspd_wdir", "bunkers_rm", "T"])
def test_dask_computes_nothing_before_compute(make_wrf, monkeypatch, name):
    dask = pytest.importorskip("dask")
    from wrf import _frontend

    paths = [str(make_wrf("a.nc")), str(make_wrf("b.nc", start="2024-05-20_15:00:00"))]
    eager = wrf.getvar(paths, name, timeidx=wrf.ALL_TIMES)
    calls = []
    real = _frontend.compute_one
    monkeypatch.setattr(_frontend, "compute_one", lambda *a: calls.append(a[1:3]) or real(*a))
    lazy = wrf.getvar(paths, name, timeidx=wrf.ALL_TIMES, meta=True, chunks={"Time": 1})
    # A raw file variable reads its first time for the shape; catalog rows read nothing.
    assert len(calls) == (1 if name == "T" else 0)
    assert lazy.shape == eager.shape and lazy.dtype == eager.dtype
    with dask.config.set(scheduler="sync"):
        np.testing.assert_array_equal(lazy.values, eager)


def test_every_row_knows_its_shape_before_computing(small_wrf):
    from wrf import _frontend

    f = wrf.WrfFile(str(small_wrf))
    names = [row for row, _, _ in wrf.list_variables()] + list(_frontend.PRODUCTS) + list(_frontend.WRFPYTHON_NAMES)
    checked = []
    for name in names:
        try:
            values = _frontend.compute_one(f, name, 0, {})
        except (RuntimeError, ValueError):
            continue  # a row this small file lacks inputs for
        assert _frontend.one_shape(f, name) == values.shape, name
        checked.append(name)
    assert {"slp", "temp", "cape2d", "uvmet", "bunkers_rm", "effective_inflow"} <= set(checked)


def test_dask_on_a_distributed_cluster(make_wrf):
    distributed = pytest.importorskip("distributed")
    paths = [str(make_wrf("a.nc")), str(make_wrf("b.nc", start="2024-05-20_15:00:00"))]
    lazy = wrf.getvar(paths, "temp", timeidx=wrf.ALL_TIMES, meta=True, chunks={"Time": 1})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            result = client.compute(lazy.data).result()
    np.testing.assert_array_equal(result, wrf.getvar(paths, "temp", timeidx=wrf.ALL_TIMES))
