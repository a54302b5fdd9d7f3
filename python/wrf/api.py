"""The public entry points: real signatures and full docstrings over ``wrf._wrf``.

The native module keeps terse texts; users read these. Every call goes
straight through to the native function, which checks the arguments.
"""

from __future__ import annotations

import inspect
from collections.abc import Sequence
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

from . import _frontend, _wrf
from ._frontend import _AllTimes as AllTimes

__all__ = ["WrfFile", "getvar", "getvar_all_times"]

StormMotion = Union[tuple[float, float], Sequence[Sequence[Sequence[float]]], NDArray[Any]]

_OPTIONS = """\
units : str, optional
    Units of the result, for example ``"degC"``, ``"kt"``, ``"hPa"``,
    ``"km"``, ``"g/kg"``. Default: the variable's own units (the third
    field of :func:`list_variables`). A raw file variable converts only
    when its source units are known.
parcel_type : str, optional
    Lifted parcel of the CAPE family (``cape``, ``cin``, ``lcl``,
    ``lfc``, ``el``, ``cape2d``) and of the entraining CAPE rows (which
    refuse a custom parcel and the layer options ``top_m``, ``bottom_m``,
    ``depth_m``, ``bottom_p`` and ``top_p``):
    ``"sb"`` surface-based, ``"ml"`` mixed-layer, ``"mu"`` most-unstable
    (case and surrounding blanks ignored by those rows). Passed on
    unchanged. Default: ``"sb"``, except ``"ml"`` for ``cape2d``.
storm_motion : tuple of two floats, or array of shape (2, ny, nx), optional
    Explicit storm motion in m/s, earth-relative, for helicity, the
    composites that use it and the entraining CAPE rows: a tuple ``(u, v)`` for every column, or a
    pair of (ny, nx) grids (a tuple of two arrays, nested lists, or one
    stacked array). A list ``[u, v]`` is not the single-pair form.
    Default: the Bunkers estimate of ``storm_motion_method``.
storm_motion_method : str, optional
    How the mean wind behind the Bunkers storm motion is weighted:
    ``"pressure_weighted"`` (or ``"weighted"``) or
    ``"non_pressure_weighted"`` (or ``"unweighted"``, ``"classic"``);
    case, surrounding blanks and ``-`` for ``_`` are accepted.
    Default: pressure-weighted.
storm_motion_type : str, optional
    Storm motion of the entraining CAPE rows: ``"bunkers_rm"``,
    ``"bunkers_lm"`` or ``"mean_wind"`` (also ``"rm"``, ``"right"``,
    ``"right-moving"``, ``"lm"``, ``"left"``, ``"mw"``, ``"mean"``, ...).
    Default: ``"bunkers_rm"``.
entrainment_rate : float, optional
    Fractional entrainment rate of the entraining parcel, 1/m.
    Default: derived per column from the undiluted parcel.
pseudoadiabatic : bool, optional
    Ascent of the entraining parcel: ``True`` lets condensate fall out,
    ``False`` carries it. Default: ``True``.
top_m : float, optional
    Top of a height layer, m above ground: ``uhel`` (default 5000),
    ``bulk_shear`` and ``mean_wind`` (default 6000), ``lapse_rate``
    (default 3000), and the top of the CAPE integration (default: the
    whole column).
bottom_m : float, optional
    Bottom of a height layer, m above ground: ``uhel`` (default 2000),
    ``bulk_shear``, ``mean_wind`` and ``lapse_rate`` (default 0).
depth_m : float, optional
    Depth of the helicity layer from the ground, m: ``srh`` and
    ``srh_wrfpython`` (default 3000), ``ehi`` (default 1000).
parcel_pressure : float, optional
    Pressure of a custom parcel for ``cape`` and ``cin``, hPa (above 100,
    at most 1100; a value in Pa is refused, not rescaled). Used only
    together with ``parcel_temperature`` and ``parcel_dewpoint``.
parcel_temperature : float, optional
    Temperature of the custom parcel, degC (above -100, at most 70).
parcel_dewpoint : float, optional
    Dewpoint of the custom parcel, degC (above -100, at most 70).
bottom_p : float, optional
    Bottom of a pressure layer, hPa; given with or without ``top_p``, it
    puts ``lapse_rate`` in pressure mode (default 700).
top_p : float, optional
    Top of the pressure layer, hPa (``lapse_rate`` default 500).
layer_type : str, optional
    ``stp``: exactly ``"effective"`` gives the effective-layer parameter,
    anything else the fixed-layer one. Default: fixed.
use_virtual : bool, optional
    ``lapse_rate`` from virtual temperature. Default: ``False``.
lake_interp : float, optional
    Largest water body counted as a lake, km^2. When greater than 0, the
    2-m temperature and humidity (in this build ``t2``, ``tv2m``,
    ``rh2m``, ``dp2m``, the CAPE and the entraining CAPE rows) are taken with their lake cells filled from the
    surrounding land. Default: the stored values.
use_varint : bool, optional
    Simulated reflectivity with variable intercept parameters for rain,
    snow and graupel. Default: ``False`` (fixed intercepts).
use_liqskin : bool, optional
    Simulated reflectivity treating snow and graupel above 0 degC as
    liquid-skinned. Default: ``False``.
ecape_strict : bool, optional
    Entraining CAPE rows fail with ``RuntimeError`` when any column
    cannot be computed, instead of filling it with 0. Default: ``False``.
"""

_FRONTEND_OPTIONS = """\
meta : bool, keyword only
    Return an ``xarray.DataArray`` with WRF's dimension names, XLAT/XLONG,
    Time and XTIME coordinates, and ``units``, ``description``,
    ``MemoryOrder``, ``stagger`` and ``projection`` attributes (needs
    xarray). Default: a NumPy array.
chunks : dict, keyword only
    ``{"Time": 1}`` with ``timeidx=wrf.ALL_TIMES``: a Dask-backed result,
    one task per file and time (needs dask). Default: computed now.

wrf-python's product names (``tk``, ``eth``, ``omg``, ``cape_2d``,
``wspd_wdir``, ``uvmet10_wspd_wdir``, ``times``, ...) are accepted too.
"""

_NOTES = """\
Notes
-----
Every option defaults to ``None``, which leaves the choice to the
variable (the defaults above); a variable ignores the options it does not
read. Some options are read only by catalog rows that are not in this
build yet (they raise the ``RuntimeError`` above); today ``units``,
``lake_interp``, ``bottom_m``/``top_m`` of ``uhel``, and ``parcel_type``,
``top_m`` and the custom parcel (``parcel_pressure`` in hPa,
``parcel_temperature`` and ``parcel_dewpoint`` in degC, all three together)
of the CAPE rows, and ``parcel_type``, ``storm_motion``,
``storm_motion_type``, ``entrainment_rate``, ``pseudoadiabatic`` and
``ecape_strict`` of the entraining CAPE rows change a result.
All options are still type-checked, and the three storm-motion options
validated, on every call.
"""

_RAISES = """\
Raises
------
TypeError
    An argument of the wrong Python type; the message names it.
ValueError
    An invalid ``storm_motion``, ``storm_motion_method`` or
    ``storm_motion_type`` (checked before the name){negative}.
RuntimeError
    The engine failed: an unknown name, a variable missing from the file,
    an impossible unit conversion, a damaged file,{past_end} or a row not
    in this build yet (``"computation error: ..."``). The file stays usable.
"""

_SHAPES = {
    False: """\
    - 2-D row: (ny, nx), or (k, ny, nx) for a row of k components
    - 3-D row: (nz, ny, nx), or (k, nz, ny, nx)
    - raw variable: the file's shape without its leading time dimension
""",
    True: """\
    - 2-D row: (nt, ny, nx), or (nt, k, ny, nx) for a row of k components
    - 3-D row: (nt, nz, ny, nx); with k components a flat array of
      nt*k*nz*ny*nx values
    - raw variable: (nt, ...) when that makes at most four dimensions,
      else flat
""",
}

_RETURNS = """\
Returns
-------
numpy.ndarray
    float64, C-contiguous, in the units asked for (else the variable's own
    units; see :func:`list_variables`). Its shape:

{shapes}"""


def _getvar_doc(*, method: bool, all_times: bool) -> str:
    call = ("f.getvar" if method else "wrf.getvar") + ("_all_times" if all_times else "")
    target = "" if method else "f, "
    frontend = not method and not all_times
    if frontend:
        head = "Compute a variable at one time, or at every time of one or more files."
        timeidx = (
            "timeidx : int or wrf.ALL_TIMES, optional\n"
            "    Time index from 0 across all files in order; negative counts from\n"
            "    the end; ``None`` (the default) means 0; ``wrf.ALL_TIMES`` stacks every\n"
            "    time along a new leading axis.\n"
        )
        example = (
            f'>>> slp = {call}({target}"slp", timeidx=1)          # (ny, nx), hPa\n'
            '>>> t = wrf.getvar(["d01_a.nc", "d01_b.nc"], "tk", timeidx=wrf.ALL_TIMES, meta=True)\n'
        )
    elif all_times:
        head = "Compute a variable for every time and stack the results."
        timeidx = ""
        example = f'>>> t2 = {call}({target}"t2")                    # (nt, ny, nx), K\n'
    else:
        head = "Compute one variable at one time."
        timeidx = "timeidx : int, optional\n    Time index from 0; ``None`` (the default) means 0.\n"
        example = (
            f'>>> slp = {call}({target}"slp", timeidx=1)          # (ny, nx), hPa\n'
            f'>>> t = {call}({target}"temp", units="degC")        # (nz, ny, nx)\n'
        )
    raises = _RAISES.format(
        negative="" if all_times or frontend else ",\n    or a negative ``timeidx``",
        past_end="" if all_times or frontend else "\n    a time index past the end,",
    )
    if frontend:
        raises += (
            "IndexError\n    ``timeidx`` outside the times of the files.\n"
            "OSError\n    A path that cannot be opened as a WRF file.\n"
        )
    return (
        f"{head}\n\n"
        "``name`` is a catalog variable or alias (see :func:`list_variables`)\n"
        "or, failing that, a raw variable of the file by its own name.\n\n"
        "Parameters\n----------\n"
        + (
            ""
            if method
            else "wrfin : WrfFile, path, or sequence of them\n    The file(s); times of several files follow in order.\n"
            if frontend
            else "wrffile : WrfFile\n    An open file.\n"
        )
        + 'name : str\n    Variable name, for example ``"slp"``, ``"temp"``, ``"T2"``.\n'
        + timeidx
        + _OPTIONS
        + (_FRONTEND_OPTIONS if frontend else "")
        + "\n"
        + _RETURNS.format(shapes=_SHAPES[all_times])
        + ("    With ``wrf.ALL_TIMES``: (nt, ...) of the above.\n" if frontend else "")
        + "\n"
        + raises
        + "\n"
        + _NOTES
        + "\nExamples\n--------\n"
        + ">>> import wrf\n"
        + '>>> f = wrf.WrfFile("wrfout_d01_2024-05-20_12:00:00")\n'
        + example
    )


def getvar(
    wrfin: Any,
    name: str,
    timeidx: int | AllTimes | None = None,
    units: str | None = None,
    parcel_type: str | None = None,
    storm_motion: StormMotion | None = None,
    storm_motion_method: str | None = None,
    storm_motion_type: str | None = None,
    entrainment_rate: float | None = None,
    pseudoadiabatic: bool | None = None,
    top_m: float | None = None,
    bottom_m: float | None = None,
    depth_m: float | None = None,
    parcel_pressure: float | None = None,
    parcel_temperature: float | None = None,
    parcel_dewpoint: float | None = None,
    bottom_p: float | None = None,
    top_p: float | None = None,
    layer_type: str | None = None,
    use_virtual: bool | None = None,
    lake_interp: float | None = None,
    use_varint: bool | None = None,
    use_liqskin: bool | None = None,
    ecape_strict: bool | None = None,
    *,
    meta: bool = False,
    chunks: dict | None = None,
) -> Any:
    opts = {k: v for k, v in locals().items() if k in _frontend.OPTION_NAMES}
    return _frontend.getvar(wrfin, name, timeidx, opts, meta, chunks)


def getvar_all_times(
    wrffile: _wrf.WrfFile,
    name: str,
    units: str | None = None,
    parcel_type: str | None = None,
    storm_motion: StormMotion | None = None,
    storm_motion_method: str | None = None,
    storm_motion_type: str | None = None,
    entrainment_rate: float | None = None,
    pseudoadiabatic: bool | None = None,
    top_m: float | None = None,
    bottom_m: float | None = None,
    depth_m: float | None = None,
    parcel_pressure: float | None = None,
    parcel_temperature: float | None = None,
    parcel_dewpoint: float | None = None,
    bottom_p: float | None = None,
    top_p: float | None = None,
    layer_type: str | None = None,
    use_virtual: bool | None = None,
    lake_interp: float | None = None,
    use_varint: bool | None = None,
    use_liqskin: bool | None = None,
    ecape_strict: bool | None = None,
) -> NDArray[np.float64]:
    return _wrf.getvar_all_times(
        wrffile, name, units, parcel_type, storm_motion, storm_motion_method, storm_motion_type,
        entrainment_rate, pseudoadiabatic, top_m, bottom_m, depth_m, parcel_pressure, parcel_temperature,
        parcel_dewpoint, bottom_p, top_p, layer_type, use_virtual, lake_interp, use_varint, use_liqskin,
        ecape_strict,
    )  # fmt: skip


class WrfFile(_wrf.WrfFile):
    """An open WRF output file.

    Reads classic netCDF (CDF-1, CDF-2, CDF-5) and netCDF-4/HDF5 files with
    the package's own readers. The grid sizes are those of the mass points;
    fields read for one time are cached, so several variables of the same
    time share their inputs. One object may be used from several threads.

    Parameters
    ----------
    path : str or os.PathLike
        The file to open.

    Attributes
    ----------
    nx, ny, nz : int
        Mass points west-east, south-north, and mass levels.
    nt : int
        Number of times.
    dx, dy : float
        Grid spacing in m (1000.0 when the file has no usable ``DX``/``DY``).
    path : str
        The path as given.

    Raises
    ------
    TypeError
        ``path`` is not a str or path-like object giving one.
    ValueError
        ``path`` contains a NUL character.
    OSError
        The file cannot be opened or is not a WRF file this package reads;
        the message says why.

    Examples
    --------
    >>> import wrf
    >>> f = wrf.WrfFile("wrfout_d01_2024-05-20_12:00:00")
    >>> f.nx, f.ny, f.nz, f.nt
    >>> f.times()[0]
    '2024-05-20_12:00:00'
    >>> f.getvar("temp", units="degC").shape   # (nz, ny, nx)
    """

    # The native constructor runs directly: a Python __init__ would keep the
    # half-made object alive in a traceback's frame when opening fails.
    __slots__ = ()
    __signature__ = inspect.Signature(
        [inspect.Parameter("path", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation="str | PathLike[str]")]
    )

    def __reduce__(self):
        # Pickles by path: the receiving process opens the file itself.
        return (type(self), (self.path,))

    def getvar(
        self,
        name: str,
        timeidx: int | None = None,
        units: str | None = None,
        parcel_type: str | None = None,
        storm_motion: StormMotion | None = None,
        storm_motion_method: str | None = None,
        storm_motion_type: str | None = None,
        entrainment_rate: float | None = None,
        pseudoadiabatic: bool | None = None,
        top_m: float | None = None,
        bottom_m: float | None = None,
        depth_m: float | None = None,
        parcel_pressure: float | None = None,
        parcel_temperature: float | None = None,
        parcel_dewpoint: float | None = None,
        bottom_p: float | None = None,
        top_p: float | None = None,
        layer_type: str | None = None,
        use_virtual: bool | None = None,
        lake_interp: float | None = None,
        use_varint: bool | None = None,
        use_liqskin: bool | None = None,
        ecape_strict: bool | None = None,
    ) -> NDArray[np.float64]:
        return _wrf.WrfFile.getvar(
            self, name, timeidx, units, parcel_type, storm_motion, storm_motion_method, storm_motion_type,
            entrainment_rate, pseudoadiabatic, top_m, bottom_m, depth_m, parcel_pressure, parcel_temperature,
            parcel_dewpoint, bottom_p, top_p, layer_type, use_virtual, lake_interp, use_varint, use_liqskin,
            ecape_strict,
        )  # fmt: skip

    def getvar_all_times(
        self,
        name: str,
        units: str | None = None,
        parcel_type: str | None = None,
        storm_motion: StormMotion | None = None,
        storm_motion_method: str | None = None,
        storm_motion_type: str | None = None,
        entrainment_rate: float | None = None,
        pseudoadiabatic: bool | None = None,
        top_m: float | None = None,
        bottom_m: float | None = None,
        depth_m: float | None = None,
        parcel_pressure: float | None = None,
        parcel_temperature: float | None = None,
        parcel_dewpoint: float | None = None,
        bottom_p: float | None = None,
        top_p: float | None = None,
        layer_type: str | None = None,
        use_virtual: bool | None = None,
        lake_interp: float | None = None,
        use_varint: bool | None = None,
        use_liqskin: bool | None = None,
        ecape_strict: bool | None = None,
    ) -> NDArray[np.float64]:
        return _wrf.WrfFile.getvar_all_times(
            self, name, units, parcel_type, storm_motion, storm_motion_method, storm_motion_type,
            entrainment_rate, pseudoadiabatic, top_m, bottom_m, depth_m, parcel_pressure, parcel_temperature,
            parcel_dewpoint, bottom_p, top_p, layer_type, use_virtual, lake_interp, use_varint, use_liqskin,
            ecape_strict,
        )  # fmt: skip


getvar.__doc__ = _getvar_doc(method=False, all_times=False)
getvar_all_times.__doc__ = _getvar_doc(method=False, all_times=True)
WrfFile.getvar.__doc__ = _getvar_doc(method=True, all_times=False)
WrfFile.getvar_all_times.__doc__ = _getvar_doc(method=True, all_times=True)
