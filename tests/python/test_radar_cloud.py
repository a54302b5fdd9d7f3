"""Reflectivity (dbz, maxdbz) and cloud rows (ctt, cloudfrac): options, missing fields, peers."""

import itertools
import math

import numpy as np
import pytest

import wrf
from wrf_min import write_fields

pytest.importorskip("netCDF4")

KAPPA = 0.2857142857  # the readers' exponent: theta chosen for a wanted temperature
FLOOR = -30.0
OPTIONS = [dict(use_varint=v, use_liqskin=s) for v, s in itertools.product((False, True), repeat=2)]
PEER_FILE = "wrf/wrfpython_ci_test_file.nc"
FILL = 1e30
# The air density of our dbz takes 287.04 J/(kg K) for the gas constant; wrf-python's takes
# 287. Each Z term grows as density^1.75 (as density^(1.75 + 0.92 * 0.75) for graupel with
# variable intercepts), so its dBZ is higher by these per density exponent.
DENSITY_DB = 10.0 * np.log10(287.04 / 287.0)


def columns_file(path, p_hpa, temps, ny=1, **fields):
    """Rows of ny equal rows of columns: p_hpa per level (all columns), temps (K) per level
    and column, each extra field per level and column, or per column (None leaves it out)."""
    temps = np.asarray(temps, dtype=float)
    nz, nx = temps.shape
    p = np.broadcast_to(np.asarray(p_hpa, dtype=float)[:, None] * 100.0, (nz, nx))
    rows = lambda v: np.broadcast_to(v[:, None, :], (v.shape[0], ny, v.shape[1]))
    out = {
        "P": ("zyx", np.zeros((nz, ny, nx))),
        "PB": ("zyx", rows(p)),
        "T": ("zyx", rows(temps * (100000.0 / p) ** KAPPA - 300.0)),
        "QVAPOR": ("zyx", np.full((nz, ny, nx), 0.005)),
    }
    for name, values in fields.items():
        if values is None:
            continue
        values = np.asarray(values, dtype=float)
        if values.ndim == 1:
            out[name] = ("yx", values[None, :])
        else:
            out[name] = ("zyx", rows(np.broadcast_to(values, (nz, nx))))
    return wrf.WrfFile(write_fields(path, nz, ny, nx, out))


# --------------------------------------------------------------------------- reflectivity

P4 = [950.0, 850.0, 700.0, 500.0]
WARM, COLD = 290.0, 260.0


def test_no_hydrometeors_is_the_floor(tmp_path):
    f = columns_file(tmp_path / "dry.nc", P4, np.full((4, 3), WARM))
    for opts in OPTIONS:
        np.testing.assert_array_equal(f.getvar("dbz", **opts), FLOOR)
        np.testing.assert_array_equal(f.getvar("maxdbz", **opts), FLOOR)


def test_rain_below_freezing_without_a_snow_field_is_snow(tmp_path):
    temps = np.array([[WARM, COLD, COLD]] * 4)
    qr = np.array([[1e-3, 1e-3, 0.0]] * 4)
    rain_only = columns_file(tmp_path / "r.nc", P4, temps, QRAIN=qr)
    with_snow = columns_file(tmp_path / "rs.nc", P4, temps, QRAIN=qr, QSNOW=np.zeros_like(qr))
    as_snow = columns_file(tmp_path / "s.nc", P4, temps, QRAIN=np.where(temps < 273.15, 0.0, qr),
                           QSNOW=np.where(temps < 273.15, qr, 0.0))
    for opts in OPTIONS:
        got = rain_only.getvar("dbz", **opts)
        np.testing.assert_array_equal(got, as_snow.getvar("dbz", **opts))
        # Warm rain is rain either way; the cold rain counted as snow reflects less.
        np.testing.assert_array_equal(got[:, 0, 0], with_snow.getvar("dbz", **opts)[:, 0, 0])
        assert (got[:, 0, 1] < with_snow.getvar("dbz", **opts)[:, 0, 1]).all()
        np.testing.assert_array_equal(got[:, 0, 2], FLOOR)


def test_options_change_what_they_should(tmp_path):
    # Columns: warm rain, warm snow, cold snow, warm graupel, cold graupel.
    temps = np.array([[WARM, WARM, COLD, WARM, COLD]] * 4)
    z = np.zeros((4, 5))
    qr, qs, qg = z.copy(), z.copy(), z.copy()
    qs[:, 1:3] = qg[:, 3:5] = 2e-3
    qr[:, 0] = 5e-5  # much more rain takes the fixed intercept again
    f = columns_file(tmp_path / "mix.nc", P4, temps, QRAIN=qr, QSNOW=qs, QGRAUP=qg)
    plain = f.getvar("dbz")[:, 0]
    skin = f.getvar("dbz", use_liqskin=True)[:, 0]
    varint = f.getvar("dbz", use_varint=True)[:, 0]
    # A liquid skin matters only for warm ice; it reflects more.
    assert (skin[:, [1, 3]] > plain[:, [1, 3]]).all()
    np.testing.assert_array_equal(skin[:, [0, 2, 4]], plain[:, [0, 2, 4]])
    # Variable intercepts change every species.
    assert (varint != plain).all()
    assert (plain > FLOOR).all()
    np.testing.assert_array_equal(f.getvar("maxdbz", use_varint=True)[0], varint.max(axis=0))


def test_negative_and_nan_mixing_ratios_count_as_zero(tmp_path):
    temps = np.full((4, 3), WARM)
    qr = np.array([[1e-3, -1e-3, np.nan]] * 4)
    f = columns_file(tmp_path / "neg.nc", P4, temps, QRAIN=qr, QSNOW=-np.abs(qr), QGRAUP=np.full((4, 3), -1.0))
    clean = columns_file(tmp_path / "clean.nc", P4, temps, QRAIN=np.nan_to_num(np.maximum(qr, 0.0)))
    for opts in OPTIONS:
        np.testing.assert_array_equal(f.getvar("dbz", **opts), clean.getvar("dbz", **opts))
        np.testing.assert_array_equal(f.getvar("dbz", **opts)[:, 0, 1:], FLOOR)


@pytest.mark.parametrize("name", ["QRAIN", "QSNOW", "QGRAUP", "QCLOUD", "QICE"])
def test_a_hydrometeor_of_the_wrong_size_is_refused_by_name(tmp_path, name):
    f = columns_file(tmp_path / "bad.nc", P4, np.full((4, 3), WARM), **{name: np.full(3, 1e-3)})
    rows = ("dbz", "maxdbz") if name in ("QRAIN", "QSNOW", "QGRAUP") else ("ctt", "cloudfrac")
    for row in rows:
        with pytest.raises(RuntimeError, match=f"dimension mismatch.*{name} has 3 values, expected 12"):
            f.getvar(row)


# --------------------------------------------------------------------------- cloud rows


def test_cloud_top_temperature(tmp_path):
    p = [1000.0, 800.0, 600.0, 400.0]
    temps = np.array([[300.0, 300.0, 300.0, 300.0], [290.0] * 4, [270.0] * 4, [250.0] * 4])
    qc = np.zeros((4, 4))
    qi = np.zeros((4, 4))
    qc[1, 1] = 2e-6                 # column 1: cloud water at level 1
    qi[3, 2], qc[0, 2] = 2e-6, 1.0  # column 2: ice at the top wins over water below
    qc[2, 3], qi[2, 3] = 5e-7, 5e-7  # column 3: exactly 1e-6 is not cloud
    f = columns_file(tmp_path / "ctt.nc", p, temps, QCLOUD=qc, QICE=qi, TSK=[290.0, 291.0, 292.0, 293.0],
                     T2=[280.0] * 4)
    tc = f.getvar("tc")[:, 0]
    got = f.getvar("ctt")[0]
    np.testing.assert_allclose(got, [290.0 - 273.15, tc[1, 1], tc[3, 2], 293.0 - 273.15], rtol=0, atol=1e-12)


@pytest.mark.parametrize("tsk,t2,want", [
    ([20.0, 150.0, 151.0], [280.0] * 3, [20.0, 150.0, 151.0 - 273.15]),  # degC kept, kelvin converted
    (None, [280.0, 290.0, 100.0], [280.0 - 273.15, 290.0 - 273.15, 100.0]),  # no skin temperature: 2-m
    (None, None, [40.0] * 3),
    (np.full((4, 3), 290.0), [280.0] * 3, [40.0] * 3),  # a skin field of the wrong size: no fallback to 2-m
])
def test_clear_sky_cloud_top_temperature(tmp_path, tsk, t2, want):
    f = columns_file(tmp_path / "clear.nc", P4, np.full((4, 3), WARM), TSK=tsk, T2=t2)
    np.testing.assert_allclose(f.getvar("ctt")[0], want, rtol=0, atol=1e-12)


def test_cloud_fraction_layers(tmp_path):
    p = [1000.0, 800.0, 600.0, 450.0, 300.0]
    qc = np.zeros((5, 5))
    qc[1, 0] = 2e-6  # at exactly 800 hPa: low and middle
    qc[0, 1] = 1e-6  # exactly the threshold: clear
    qc[3, 2] = 2e-6  # at exactly 450 hPa: middle and high
    qc[4, 3] = -1.0  # negative: clear
    qi = np.zeros((5, 5))
    qi[4, 4] = 5e-6  # ice counts
    f = columns_file(tmp_path / "cf.nc", p, np.full((5, 5), 280.0), QCLOUD=qc, QICE=qi)
    np.testing.assert_array_equal(f.getvar("pressure")[:, 0, 0], p)
    got = f.getvar("cloudfrac")
    assert got.shape == (3, 1, 5)
    np.testing.assert_array_equal(got[:, 0], [[100, 0, 0, 0, 0], [100, 0, 100, 0, 0], [0, 0, 100, 0, 100]])
    no_condensate = columns_file(tmp_path / "none.nc", p, np.full((5, 5), 280.0))
    np.testing.assert_array_equal(no_condensate.getvar("cloudfrac"), 0.0)
    np.testing.assert_array_equal(no_condensate.getvar("ctt"), 40.0)


# --------------------------------------------------------------------------- peers


@pytest.fixture(scope="module")
def peers(shared_data):
    peers = pytest.importorskip("peers")
    if not peers.wrfpython_available():
        pytest.skip("wrf-python is not installed")
    return peers


def assert_dbz_matches(ours, theirs, exponent, what):
    """Ours equals the peer's with its density difference taken out, to the round-off of its
    float32 inputs and result (2e-5 dB: the snow intercept follows a float32 temperature).
    Floors agree, but for values within that difference of it."""
    shift = exponent * DENSITY_DB
    above = (ours > FLOOR) & (theirs > FLOOR)
    np.testing.assert_allclose(ours[above] + np.broadcast_to(shift, ours.shape)[above], theirs[above],
                               rtol=1e-6, atol=2e-5, err_msg=what)
    near = np.abs(ours - FLOOR) <= 2.5 * DENSITY_DB
    assert ((ours > FLOOR) == (theirs > FLOOR))[~near].all(), what


@pytest.mark.peer
@pytest.mark.parametrize("opts", OPTIONS, ids=lambda o: "-".join(k for k, v in o.items() if v) or "fixed")
def test_reflectivity_matches_wrfpython_on_its_file(shared_data, peers, opts):
    path = shared_data / PEER_FILE
    f = wrf.WrfFile(str(path))
    for t in range(f.nt):
        # wrf-python's getvar does not pass these two options on; its product functions do.
        for ours, theirs in (("dbz", "g_dbz.get_dbz"), ("maxdbz", "g_dbz.get_max_dbz")):
            want = peers.wrfpython_product(path, theirs, timeidx=t, **opts)
            assert_dbz_matches(f.getvar(ours, timeidx=t, **opts), want, 1.75, f"{ours} t={t}")


@pytest.mark.peer
@pytest.mark.parametrize("opts", OPTIONS, ids=lambda o: "-".join(k for k, v in o.items() if v) or "fixed")
def test_snow_and_graupel_match_wrfpython(tmp_path, peers, opts):
    # Columns, one species each: warm rain, warm snow, cold snow, warm graupel, cold graupel.
    temps = np.array([[WARM, WARM, COLD, WARM, COLD]] * 4)
    species = np.zeros((3, 4, 5))
    amounts = np.array([1e-4, 1e-3, 3e-3, 8e-3])[:, None]
    species[0][:, [0]] = amounts
    species[1][:, [1, 2]] = amounts
    species[2][:, [3, 4]] = amounts
    qr, qs, qg = species
    path = tmp_path / "species.nc"
    f = columns_file(path, P4, temps, ny=2, QRAIN=qr, QSNOW=qs, QGRAUP=qg)  # wrf-python needs two rows
    # Variable graupel intercepts fall with density: the graupel columns' Z grows faster.
    exponent = np.where(np.arange(5) >= 3, 1.75 + (0.92 * 0.75 if opts["use_varint"] else 0.0), 1.75)
    want = peers.wrfpython_product(path, "g_dbz.get_dbz", timeidx=0, **opts)
    assert_dbz_matches(f.getvar("dbz", **opts), want, exponent[None, None, :], "dbz")


@pytest.mark.peer
def test_cloud_rows_follow_their_own_definitions(shared_data, peers):
    """Not wrf-python's: it integrates optical depth for ctt and maps relative humidity to
    cloud fraction. Measured on its file over the four times: cloud-free columns equal the
    2-m temperature (wrf-python's differ by up to 0.8 K), cloudy ones differ by up to 33.4 K;
    our cover is condensate, 0 or 100 %, its is fractional."""
    path = shared_data / PEER_FILE
    f = wrf.WrfFile(str(path))
    for t in range(f.nt):
        ctt, want = f.getvar("ctt", timeidx=t), peers.wrfpython_getvar(path, "ctt", timeidx=t)
        cloudy = (f.getvar("QCLOUD", timeidx=t) > 1e-6).any(axis=0)
        np.testing.assert_allclose(ctt[~cloudy], f.getvar("T2", timeidx=t)[~cloudy] - 273.15, rtol=0, atol=1e-9)
        assert np.abs(ctt - want).max() < 35.0 and np.abs(ctt - want)[~cloudy].max() < 1.0
        cover = f.getvar("cloudfrac", timeidx=t)
        assert set(np.unique(cover)) <= {0.0, 100.0}
        np.testing.assert_array_equal(cover.max(axis=0) > 0, cloudy)


# --------------------------------------------------------------------------- same bits


def dbz_in_written_order(t, p, qv, qr, qs, qg, snow_read, varint, liqskin):
    """One point of dbz with Python floats and the math module, in the order of its formula."""
    qv = max(qv, 0.0) if not math.isnan(qv) else qv
    rho = p / (287.04 * (t * (0.622 + qv) / (0.622 * (1.0 + qv))))
    qr, qs, qg = (q if q > 0.0 else 0.0 for q in (qr, qs, qg))
    if not snow_read and t < 273.15:
        qr, qs = 0.0, qr
    skin = liqskin and t > 273.15
    if varint:
        n0s = math.pow(min(2e6 * math.exp(-0.12 * min(t - 273.15, -0.001)), 2e8), 0.75)
        n0g = math.pow(min(max(2.38 * math.pow(1256.6370614359173 / (rho * qg), 0.92), 1e4), 5e7), 0.75) \
            if qg > 1e-15 else math.pow(5e7, 0.75)
        n0r = math.pow(4.996e9 * math.tanh((1e-4 - qr) / 2.5e-5) + 5.004e9, 0.75) if qr > 1e-15 \
            else 31622776.60168379
    else:
        n0s, n0g, n0r = math.pow(2e7, 0.75), math.pow(4e6, 0.75), 150424.12372345573
    zs = (307128571094994.44 if skin else 68796799925278.76) * math.pow(rho * qs, 1.75) / n0s
    zr = 546160414212904.06 * math.pow(rho * qr, 1.75) / n0r
    zg = (434345390634810.44 if skin else 97293367502197.55) * math.pow(rho * qg, 1.75) / n0g
    z = zs + zr + zg
    return 10.0 * math.log10(z if z > 0.001 else 0.001)


@pytest.mark.parametrize("snow", [True, False], ids=["snow", "no-snow-field"])
@pytest.mark.parametrize("opts", OPTIONS, ids=lambda o: "-".join(k for k, v in o.items() if v) or "fixed")
def test_dbz_matches_the_written_order_bit_for_bit(tmp_path, opts, snow):
    rng = np.random.default_rng(3)
    nz, nx = 6, 40
    temps = rng.uniform(250.0, 295.0, (nz, nx))
    species = np.where(rng.random((3, nz, nx)) < 0.6, rng.uniform(0.0, 4e-3, (3, nz, nx)), 0.0)
    species[0, 0, :5] = rng.uniform(1e-16, 1e-14, 5)  # tiny rain: the varint threshold
    species[2, 1, :5] = -1e-3
    if not snow:
        species[1] = 0.0
    f = columns_file(tmp_path / "bits.nc", np.linspace(1000.0, 300.0, nz), temps, QRAIN=species[0],
                     QSNOW=species[1] if snow else None, QGRAUP=species[2])
    t, p, qv = (f.getvar(n)[:, 0] for n in ("temp", "pres", "QVAPOR"))
    got = f.getvar("dbz", **opts)[:, 0]
    for k, i in itertools.product(range(nz), range(nx)):
        want = dbz_in_written_order(t[k, i], p[k, i], qv[k, i], *species[:, k, i], snow, opts["use_varint"],
                                    opts["use_liqskin"])
        assert got[k, i] == want, (k, i, got[k, i].hex(), want.hex())
