"""Sounding images and the values behind them, on real and synthetic WRF files."""

from __future__ import annotations

import os
import struct
from pathlib import Path

import numpy as np
import pytest

import wrf
from wrf import _wrf

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
CI = "wrfpython_ci_test_file.nc"
SALEM = "salem_wrf_d01_allvars_cropped.nc"
# Files holding every field a column needs (the others lack U/V or the 3-D state).
RENDERABLE = [CI, "wrfpython_ci_test_file_cdf2.nc", SALEM, "salem_wrf_d01_allvars_cropped_cdf1.nc",
              "salem_wrf_d01_allvars_cropped_cdf5.nc", "salem_wrf_d01_allvars_cropped_compressed.nc"]  # fmt: skip
# These open but have no winds; the rest of the shared files do not open as WRF output at all.
NOT_RENDERABLE = ["salem_wrf_cropped.nc", "salem_wrf_cropped_compressed.nc"]


def png_size(path: Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == PNG_MAGIC
    return struct.unpack(">II", data[16:24])


@pytest.fixture(autouse=True)
def basemap(monkeypatch):
    # The shared Natural Earth lines when present (the synthetic files' tests run without them).
    shared = Path(os.environ.get("WRF_SHARED_DATA", Path(__file__).resolve().parents[3] / "shared" / "data")) / "basemap"
    if shared.is_dir():
        monkeypatch.setenv("TORVEL_BASEMAP_DIR", str(shared))


def open_shared(shared_data, name):
    return wrf.WrfFile(str(shared_data / "wrf" / name))


@pytest.mark.parametrize("name", RENDERABLE)
def test_real_columns_render_by_every_place(tmp_path, shared_data, name):
    f = open_shared(shared_data, name)
    t = f.nt - 1
    i, j = f.nx // 2, f.ny // 2
    lat, lon = f.getvar("lat", timeidx=t), f.getvar("lon", timeidx=t)
    box = (lat.min(), lon.min(), lat.max(), lon.max())
    calls = {
        "ij": lambda out: wrf.render_sounding_ij(f, out, i, j, timeidx=t),
        "latlon": lambda out: wrf.render_sounding_latlon(f, out, lat[j, i], lon[j, i], timeidx=t),
        **{m: (lambda out, m=m: wrf.render_sounding_box(f, out, *box, method=m, timeidx=t))
           for m in ("mean", "median", "mu")},
    }  # fmt: skip
    for place, call in calls.items():
        out = tmp_path / f"{place}.png"
        call(out)
        assert png_size(out) == (2400, 1800), place
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{p}.png" for p in calls)


@pytest.mark.parametrize("name", NOT_RENDERABLE)
def test_files_without_the_fields_fail_cleanly(tmp_path, shared_data, name):
    f = open_shared(shared_data, name)
    with pytest.raises(RuntimeError, match="variable not found in WRF file: U"):
        wrf.render_sounding_ij(f, tmp_path / "s.png", 0, 0)
    assert not list(tmp_path.iterdir())


def test_failures_keep_an_existing_file(tmp_path, small_wrf):
    f = wrf.WrfFile(str(small_wrf))
    out = tmp_path / "s.png"
    out.write_bytes(b"keep")
    cases = [
        (lambda: wrf.render_sounding_ij(f, out, f.nx, 0), RuntimeError,
         rf"^point i/j \({f.nx}, 0\) is outside grid nx={f.nx}, ny={f.ny}$"),
        (lambda: wrf.render_sounding_ij(f, out, 0, 0, timeidx=f.nt), RuntimeError, "time"),
        # An unknown method is refused before anything is read, even for a box with no point.
        (lambda: wrf.render_sounding_box(f, out, 80, 0, 85, 1, "MEAN"), ValueError,
         "^unknown box sounding method `MEAN`$"),
        (lambda: wrf.render_sounding_box(f, out, 80, 0, 85, 1, "mean"), RuntimeError,
         "^box selection did not include any grid points$"),
        (lambda: wrf.render_sounding_ij(f, out, -1, 0), TypeError, "argument 'i' must be a non-negative int, got -1"),
        (lambda: wrf.render_sounding_ij(f, out, 0, 0, timeidx=-1), TypeError, "argument 'timeidx'"),
        (lambda: wrf.render_sounding_box(f, out, 0, 0, 1, 1, timeidx="0"), TypeError,
         "argument 'timeidx' must be a non-negative int, not str"),
        (lambda: wrf.render_sounding_latlon(f, out, "north", 0), TypeError, "argument 'lat'"),
    ]  # fmt: skip
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
        assert out.read_bytes() == b"keep"
    # A directory that does not exist: nothing half-written anywhere.
    with pytest.raises(RuntimeError):
        wrf.render_sounding_ij(f, tmp_path / "missing" / "s.png", 0, 0)
    assert [p.name for p in tmp_path.iterdir()] == ["s.png"]


def test_success_replaces_the_file_and_leaves_no_temporary(tmp_path, small_wrf):
    f = wrf.WrfFile(str(small_wrf))
    out = tmp_path / "s.png"
    out.write_bytes(b"old")
    wrf.render_sounding_ij(f, str(out), 3, 4)
    assert png_size(out) == (2400, 1800)
    assert [p.name for p in tmp_path.iterdir()] == ["s.png"]
    # timeidx None is the first time.
    wrf.render_sounding_ij(f, tmp_path / "t0.png", 3, 4, timeidx=0)
    assert (tmp_path / "t0.png").read_bytes() == out.read_bytes()


def test_supersaturated_cloud_levels_are_saturated(shared_data):
    # Level 13 of this column has Td - T = 0.18 C in the file.
    f = open_shared(shared_data, CI)
    td = f.getvar("td", timeidx=2)[:, 46, 35]
    t = f.getvar("temp", timeidx=2, units="degC")[:, 46, 35]
    assert (td - t).max() > 0.1
    p = wrf.sounding_profile(f, i=35, j=46, timeidx=2)
    np.testing.assert_array_equal(p.dewpoint, np.minimum(td, t))


@pytest.mark.parametrize("name, i, j, t", [(CI, 35, 46, 2), (SALEM, 3, 5, 1)])
def test_the_column_holds_the_catalog_rows_values(shared_data, name, i, j, t):
    f = open_shared(shared_data, name)
    p = wrf.sounding_profile(f, i=i, j=j, timeidx=t)
    for field, row, units in (("pressure", "pressure", None), ("height", "height", None),
                              ("temperature", "temp", "degC"), ("omega", "omega", None)):  # fmt: skip
        np.testing.assert_array_equal(getattr(p, field), f.getvar(row, timeidx=t, units=units)[:, j, i], err_msg=field)


def test_winds_are_earth_relative(shared_data):
    f = open_shared(shared_data, SALEM)  # Lambert conformal, with COSALPHA/SINALPHA
    uv = f.getvar("uvmet", timeidx=1)
    p = wrf.sounding_profile(f, i=3, j=5, timeidx=1)
    assert p.winds_earth_relative
    np.testing.assert_allclose(np.stack([p.u, p.v]), uv[:, :, 5, 3], rtol=0, atol=1e-9)
    assert np.abs(p.u - f.getvar("ua", timeidx=1)[:, 5, 3]).max() > 0.01
    # A box mean turns each column before averaging.
    box = wrf.sounding_profile(f, box=(-90, -180, 90, 180), timeidx=1)
    np.testing.assert_allclose(np.stack([box.u, box.v]), uv.mean(axis=(2, 3)), rtol=0, atol=1e-9)
    # Mercator: the grid is north-up and the winds are the grid's.
    ci = open_shared(shared_data, CI)
    p = wrf.sounding_profile(ci, i=35, j=46, timeidx=2)
    assert p.winds_earth_relative
    np.testing.assert_array_equal(p.u, ci.getvar("ua", timeidx=2)[:, 46, 35])


def test_winds_without_the_rotation_fields(make_wrf):
    f = wrf.WrfFile(str(make_wrf(exclude=["COSALPHA", "SINALPHA"])))  # Lambert conformal
    p = wrf.sounding_profile(f, i=3, j=4)
    try:
        uv = f.getvar("uvmet")[:, :, 4, 3]
    except RuntimeError:
        # Nothing turns them: they stay the grid's, and say so.
        assert not p.winds_earth_relative
        np.testing.assert_array_equal(p.u, f.getvar("ua")[:, 4, 3])
    else:
        assert p.winds_earth_relative
        np.testing.assert_array_equal(np.stack([p.u, p.v]), uv)


def test_points_outside_the_domain_are_refused(shared_data):
    f = open_shared(shared_data, SALEM)
    lat, lon = f.getvar("lat"), f.getvar("lon")
    p = wrf.sounding_profile(f, lat=lat[4, 6], lon=lon[4, 6])
    assert (p.metadata["grid_i"], p.metadata["grid_j"], p.metadata["selection"]) == (6, 4, "nearest")
    # The same place written with longitudes past 180 or below -180.
    for shifted in (lon[4, 6] + 360, lon[4, 6] - 360):
        assert wrf.sounding_profile(f, lat=lat[4, 6], lon=shifted).metadata["grid_i"] == 6
    # Just off the edge is still the edge column; far off is refused with the domain's extent.
    assert wrf.sounding_profile(f, lat=lat[0, 0] - 0.05, lon=lon[0, 0]).metadata["grid_j"] == 0
    with pytest.raises(RuntimeError, match=r"^point lat=48, lon=2 is outside the domain \(latitude .* to .*, "
                                           r"longitude .* to .*\): the nearest grid point is \d+ km away$"):
        wrf.sounding_profile(f, lat=48, lon=2)


def test_boxes_across_the_date_line(tmp_path, make_wrf):
    import netCDF4

    path = make_wrf()
    with netCDF4.Dataset(path, "a") as ds:
        lon = ds["XLONG"][:]
        lon[:] = np.linspace(179.0, 181.2, lon.shape[-1])
        ds["XLONG"][:] = np.where(lon > 180, lon - 360, lon)
    f = wrf.WrfFile(str(path))
    for method in ("mean", "median", "mu"):
        p = wrf.sounding_profile(f, box=(-90, 170, 90, -170), method=method)
        m = p.metadata
        assert m["box_half_lon"] == 10.0 and m["point_count"] == f.nx * f.ny
        if method != "mu":
            assert m["longitude"] % 360 == pytest.approx(180.1, abs=1e-5)
    # West of the date line only.
    assert wrf.sounding_profile(f, box=(-90, 178, 90, 180)).metadata["point_count"] == 6 * f.ny
    # A latitude/longitude across the line finds its column.
    p = wrf.sounding_profile(f, lat=f.getvar("lat")[3, 11], lon=181.2)
    assert (p.metadata["grid_i"], p.metadata["grid_j"]) == (11, 3)
    wrf.render_sounding_box(f, tmp_path / "dl.png", -90, 170, 90, -170)


def test_box_methods_and_their_metadata(small_wrf):
    f = wrf.WrfFile(str(small_wrf))
    lat, lon = f.getvar("lat"), f.getvar("lon")
    box = (lat[2:6, 3:7].min(), lon[2:6, 3:7].min(), lat[2:6, 3:7].max(), lon[2:6, 3:7].max())
    inside = (lat >= box[0]) & (lat <= box[2]) & (lon >= box[1]) & (lon <= box[3])
    temp = f.getvar("temp", units="degC")[:, inside]
    mean = wrf.sounding_profile(f, box=box, method="mean")
    # South and north in either order.
    median = wrf.sounding_profile(f, box=(box[2], box[1], box[0], box[3]), method="median_profile")
    np.testing.assert_allclose(mean.temperature, temp.mean(axis=1), rtol=1e-12)
    np.testing.assert_allclose(median.temperature, np.median(temp, axis=1), rtol=1e-12)
    for p, name in ((mean, "MeanProfile"), (median, "MedianProfile")):
        assert p.metadata["selection"] == name and p.metadata["point_count"] == inside.sum()
        assert p.metadata["box_half_lat"] == pytest.approx((box[2] - box[0]) / 2)
    mu = wrf.sounding_profile(f, box=box, method="most_unstable_column")
    mucape = np.where(inside, f.getvar("mucape"), -np.inf)
    j, i = np.unravel_index(np.argmax(mucape), mucape.shape)
    assert (mu.metadata["grid_i"], mu.metadata["grid_j"], mu.metadata["selection"]) == (i, j, "MostUnstableColumn")
    with pytest.raises(ValueError, match="exactly one place"):
        wrf.sounding_profile(f, i=1, j=1, lat=3.0, lon=4.0)
    with pytest.raises(ValueError, match="unknown box sounding method `Median`"):
        wrf.sounding_parameters(f, box=box, method="Median")


def test_parameters_are_the_images_values(small_wrf):
    f = wrf.WrfFile(str(small_wrf))
    params = wrf.sounding_parameters(f, i=3, j=4)
    assert all(isinstance(v, float) for v in params.values())
    assert params["sfc_parcel_cape"] > 0 and np.isfinite(params["precip_water"])
    assert params["sfc_parcel_cin"] <= 0
    if not _wrf_has_entraining_parcels(f):
        assert np.isnan(params["ecape_sfc_ecape"])


def _wrf_has_entraining_parcels(f) -> bool:
    return np.isfinite(wrf.sounding_parameters(f, i=0, j=0)["ecape_sfc_ecape"])


@pytest.mark.peer
def test_profile_and_parameters_against_metpy(shared_data):
    mpcalc = pytest.importorskip("metpy.calc")
    from metpy.units import units

    f = open_shared(shared_data, SALEM)
    p = wrf.sounding_profile(f, i=5, j=4, timeidx=1)
    got = wrf.sounding_parameters(f, i=5, j=4, timeidx=1)
    pres, t, td = p.pressure * units.hPa, p.temperature * units.degC, p.dewpoint * units.degC
    pw = mpcalc.precipitable_water(pres, td, top=400 * units.hPa).m_as("inch")
    lcl_p, _ = mpcalc.lcl(pres[0], t[0], td[0])
    u, v = p.u * units("m/s"), p.v * units("m/s")
    hagl = (p.height - p.height[0]) * units.m
    shear = mpcalc.bulk_shear(pres, u, v, height=hagl, depth=6000 * units.m)
    rows = [
        ("precip_water", got["precip_water"], pw, 0.01 * pw),
        ("sfc_parcel_lcl_pres", got["sfc_parcel_lcl_pres"], lcl_p.m_as("hPa"), 1.0),
        # Knots; MetPy interpolates the 6-km wind linearly in height, the library in log-pressure.
        ("shear_0_6km", np.hypot(got["shear_0_6km_u"], got["shear_0_6km_v"]),
         np.hypot(*(c.m_as("knot") for c in shear)), 0.5),
    ]  # fmt: skip
    for name, ours, theirs, tol in rows:
        assert abs(ours - theirs) <= tol, (name, ours, theirs)


@pytest.fixture(scope="module")
def salem(shared_data):
    return open_shared(shared_data, SALEM)


def test_the_catalog_has_125_rows():
    assert len(wrf.list_variables()) == 125


@pytest.mark.parametrize("name", [row[0] for row in wrf.list_variables()])
def test_every_catalog_row_computes_on_the_salem_file(salem, name):
    values = salem.getvar(name, timeidx=1)
    assert values.shape[-2:] == (salem.ny, salem.nx)
