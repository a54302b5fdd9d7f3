"""Entraining CAPE rows: options, column rules, strict mode, real files and a peer."""

from pathlib import Path

import numpy as np
import pytest

import wrf
from wrf_min import write_fields

netCDF4 = pytest.importorskip("netCDF4")

G = 9.81
KAPPA = 0.2857142857  # the readers turn theta into T with this exponent
ROWS = ("ecape", "ncape", "ecape_cape", "ecape_cin", "ecape_lfc", "ecape_el")
REFERENCE = Path(__file__).resolve().parents[1] / "data" / "ecape_reference_sounding.csv"

# Columns of the fixture, row-major over a 2 x 3 grid.
REF, BELOW_GROUND, DRY_BOTTOM, EMPTY, STABLE, REF2 = range(6)


def reference():
    """The ECAPE paper's sounding: z (m), p (Pa), T (K), q (kg/kg), u, v (m/s)."""
    return np.genfromtxt(REFERENCE, delimiter=",", comments="#").T


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    """The reference sounding in several variants; its first level is the surface."""
    z, p, t, q, u, v = reference()
    nz, ny, nx = z.size - 1, 2, 3
    w = q / (1.0 - q)
    cols = []
    for n in range(ny * nx):
        cz, cp, ct, cw = z.copy(), p.copy(), t.copy(), w.copy()
        if n == BELOW_GROUND:  # a hot lowest model level under the ground
            ct[1] = 330.0
            cz[1] = -50.0
        elif n == DRY_BOTTOM:  # the same level unusable for want of humidity
            ct[1] = 330.0
            cw[1] = np.nan
        elif n == EMPTY:  # no usable model level: the surface alone
            cw[1:] = np.nan
        elif n == STABLE:  # isothermal and dry
            ct[:] = 250.0
            cw[:] = 1e-5
        cols.append((cz, cp, ct, cw))

    shape = (nz, ny, nx)
    pb, th, qv, zw = np.empty(shape), np.empty(shape), np.empty(shape), np.empty((nz + 1, ny, nx))
    psfc, t2, q2 = np.empty((ny, nx)), np.empty((ny, nx)), np.empty((ny, nx))
    for n, (cz, cp, ct, cw) in enumerate(cols):
        j, i = divmod(n, nx)
        pb[:, j, i], qv[:, j, i] = cp[1:], cw[1:]
        th[:, j, i] = ct[1:] * (100000.0 / cp[1:]) ** KAPPA - 300.0
        # Staggered heights whose midpoints are the sounding's heights.
        zw[0, j, i] = cz[1] - 50.0
        for k in range(nz):
            zw[k + 1, j, i] = 2.0 * cz[k + 1] - zw[k, j, i]
        psfc[j, i], t2[j, i], q2[j, i] = cp[0], ct[0], cw[0]
    fields = {
        "P": ("zyx", np.zeros(shape)),
        "PB": ("zyx", pb),
        "T": ("zyx", th),
        "QVAPOR": ("zyx", qv),
        "PH": ("Zyx", np.zeros((nz + 1, ny, nx))),
        "PHB": ("Zyx", G * zw),
        "HGT": ("yx", np.zeros((ny, nx))),
        "PSFC": ("yx", psfc),
        "T2": ("yx", t2),
        "Q2": ("yx", q2),
        "U": ("zyX", np.broadcast_to(u[1:, None, None], (nz, ny, nx + 1))),
        "V": ("zYx", np.broadcast_to(v[1:, None, None], (nz, ny + 1, nx))),
        "U10": ("yx", np.full((ny, nx), u[0])),
        "V10": ("yx", np.full((ny, nx), v[0])),
        "COSALPHA": ("yx", np.ones((ny, nx))),
        "SINALPHA": ("yx", np.zeros((ny, nx))),
        "XLAT": ("yx", np.full((ny, nx), 35.0)),
    }
    path = write_fields(tmp_path_factory.mktemp("ecape") / "reference.nc", nz, ny, nx, fields)
    return wrf.WrfFile(path)


def rows(f, **opts):
    return {name: f.getvar(name, **opts).ravel() for name in ROWS}


# --------------------------------------------------------------------------- options

CUSTOM = 'ecape variables do not support custom parcel thermodynamics; use parcel_type="sb", "ml", or "mu"'
METHOD = (
    "ecape variables do not use storm_motion_method; use storm_motion for an explicit vector or "
    'storm_motion_type="bunkers_rm"|"bunkers_lm"|"mean_wind"'
)
LAYER = "ecape variables do not support CAPE/SRH layer-bound options like top_m, bottom_m, depth_m, bottom_p, or top_p"


@pytest.mark.parametrize(
    ("opts", "message"),
    [
        ({"parcel_pressure": 900.0}, CUSTOM),
        ({"parcel_type": "user_defined"}, CUSTOM),
        ({"parcel_type": " USER "}, CUSTOM),
        # The custom parcel is refused before the other checks.
        ({"parcel_dewpoint": 10.0, "top_m": 1000.0}, CUSTOM),
        ({"storm_motion_method": "weighted"}, METHOD),
        ({"storm_motion_method": "weighted", "top_p": 500.0}, METHOD),
        ({"top_m": 1000.0}, LAYER),
        ({"bottom_m": 0.0}, LAYER),
        ({"depth_m": float("nan")}, LAYER),
        ({"bottom_p": 900.0, "parcel_type": "nope"}, LAYER),
        ({"parcel_type": "nope"}, "unsupported ECAPE parcel_type 'nope'; expected 'sb', 'ml', or 'mu'"),
    ],
)
def test_option_checks_come_before_any_read(tmp_path, opts, message):
    # A file without the model fields: an option error must win over the missing fields.
    empty = wrf.WrfFile(write_fields(tmp_path / "empty.nc", 2, 2, 2, {}))
    for name in ROWS:
        with pytest.raises(RuntimeError) as err:
            empty.getvar(name, **opts)
        assert str(err.value) == "invalid parameter: " + message
    with pytest.raises(RuntimeError, match="^(?!invalid parameter)"):
        empty.getvar("ecape")


def test_storm_motion_method_is_ignored_beside_an_explicit_motion(grid):
    alone = grid.getvar("ecape", storm_motion=(10.0, 2.0))
    np.testing.assert_array_equal(grid.getvar("ecape", storm_motion=(10.0, 2.0), storm_motion_method="weighted"), alone)
    assert not np.array_equal(alone, grid.getvar("ecape"))


def test_parcel_and_motion_texts(grid):
    np.testing.assert_array_equal(grid.getvar("ecape", parcel_type=" Most-Unstable"), grid.getvar("ecape", parcel_type="mu"))
    np.testing.assert_array_equal(grid.getvar("ecape", storm_motion_type="bunkers_rm"), grid.getvar("ecape"))
    values = {m: grid.getvar("ecape", storm_motion_type=m)[0, 0] for m in ("bunkers_rm", "bunkers_lm", "mean_wind")}
    assert len(set(values.values())) == 3, values
    # Carried condensate weighs the parcel down.
    assert grid.getvar("ecape_cape", pseudoadiabatic=False)[0, 0] < grid.getvar("ecape_cape")[0, 0]
    values = {p: grid.getvar("ecape_cape", parcel_type=p)[0, 0] for p in ("sb", "ml", "mu")}
    assert values["ml"] < values["sb"], values  # the surface is the most unstable level here
    assert values["mu"] == values["sb"], values


def test_explicit_motion_uniform_or_per_column(grid):
    ny, nx = grid.getvar("ecape").shape
    uniform = rows(grid, storm_motion=(12.0, -3.0))
    per_column = rows(grid, storm_motion=(np.full((ny, nx), 12.0), np.full((ny, nx), -3.0)))
    for name in ROWS:
        np.testing.assert_array_equal(per_column[name], uniform[name], err_msg=name)


# --------------------------------------------------------------------------- columns


def test_levels_under_the_ground_or_without_humidity_are_skipped(grid):
    got = rows(grid)
    for name in ROWS:
        assert got[name][BELOW_GROUND] == got[name][DRY_BOTTOM], name
    # Both lost a level the reference keeps.
    assert got["ecape_cape"][BELOW_GROUND] != got["ecape_cape"][REF]
    assert got["ecape"][REF] == got["ecape"][REF2]


def test_failed_and_stable_columns(grid):
    got = rows(grid)
    for name in ROWS:
        assert got[name][EMPTY] == 0.0, name  # fewer than two levels: zero-filled
    # No parcel buoyancy: no EL, no ECAPE.
    assert got["ecape_el"][STABLE] == 0.0
    assert got["ecape"][STABLE] == 0.0
    assert got["ecape_cape"][STABLE] == 0.0
    with pytest.raises(RuntimeError) as err:
        grid.getvar("ncape", ecape_strict=True)
    assert str(err.value) == (
        "computation error: ECAPE strict mode found 1 failed columns (1 insufficient-column, 0 solver-error); "
        "default mode silently zero-fills these columns"
    )
    assert grid.getvar("ncape", ecape_strict=False)[0, 0] > 0.0


def test_reference_column(grid):
    got = {k: v[REF] for k, v in rows(grid).items()}
    und = {k: v[REF] for k, v in rows(grid, entrainment_rate=0.0).items()}
    # The derived rate dilutes the parcel; the analytic ECAPE then lies below its CAPE.
    assert 2500.0 < got["ecape_cape"] < und["ecape_cape"] < 4000.0, (got, und)
    assert 0.0 < got["ecape"] < got["ecape_cape"], got
    assert 0.0 < got["ncape"] < und["ncape"], (got, und)
    assert -60.0 < got["ecape_cin"] < 0.0
    assert 1000.0 < got["ecape_lfc"] < 2500.0 < got["ecape_el"] <= und["ecape_el"] < 13000.0, (got, und)
    np.testing.assert_allclose(grid.getvar("ecape_el", units="km").ravel()[REF], got["ecape_el"] / 1000.0)


@pytest.mark.peer
@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # inside the peer's MetPy calls
@pytest.mark.parametrize("rate", [None, 0.0])
def test_reference_column_against_peer(grid, rate):
    """The ECAPE and NCAPE of the peer for our parcel's CAPE, LFC and EL.

    Measured: the storm-relative inflow is the same to 1e-12 (both use pressure-weighted layer
    means); ECAPE within 0.3 %; NCAPE 7 to 8 % above the peer's (pseudoadiabatic: 855 against
    791 undiluted, 623 against 575 entraining).
    """
    pc = pytest.importorskip("ecape_parcel.calc")
    from metpy.units import units

    got = {k: v[REF] for k, v in rows(grid, entrainment_rate=rate).items()}
    z, p, t, q, u, v = reference()
    ecape, ncape = pc.calc_ecape_ncape(
        z * units.m, p * units.Pa, t * units.K, q * units("kg/kg"), u * units("m/s"), v * units("m/s"),
        "most_unstable", got["ecape_cape"] * units("J/kg"), lfc=got["ecape_lfc"] * units.m,
        el=got["ecape_el"] * units.m,
    )
    assert got["ecape"] == pytest.approx(ecape.m_as("J/kg"), rel=0.005), got
    assert got["ncape"] == pytest.approx(ncape.m_as("J/kg"), rel=0.12), got


# --------------------------------------------------------------------------- real files


def test_real_files_give_finite_rows(shared_data):
    path = shared_data / "wrf" / "salem_wrf_d01_allvars_cropped.nc"
    if not path.exists():
        pytest.skip("shared data absent")
    f = wrf.WrfFile(str(path))
    for parcel in ("sb", "ml", "mu"):
        for t in range(4):
            got = rows(f, parcel_type=parcel, timeidx=t)
            for name, values in got.items():
                assert np.isfinite(values).all(), (parcel, t, name)
            assert (got["ecape"] >= 0.0).all() and (got["ncape"] >= 0.0).all()
            assert (got["ecape_cape"] >= 0.0).all() and (got["ecape_cin"] <= 0.0).all()
            assert (got["ecape_lfc"] >= 0.0).all() and (got["ecape_el"] >= 0.0).all()
            assert (got["ecape"][got["ecape_el"] == 0.0] == 0.0).all()
            # No parcel runs away: the entraining parcel's CAPE stays that of a real column.
            assert (got["ecape_cape"] < 3000.0).all(), (parcel, t, got["ecape_cape"].max())
