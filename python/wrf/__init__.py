"""Diagnostics and sounding analyses from WRF model output.

Open a file with :class:`WrfFile` and ask for any of the catalog's variables
(``list_variables()``) or any raw variable of the file by name::

    import wrf
    f = wrf.WrfFile("wrfout_d01_2024-05-20_12:00:00")
    slp = f.getvar("slp", timeidx=0)            # (ny, nx) float64, hPa
    t = wrf.getvar(f, "temp", units="degC")     # (nz, ny, nx)
"""

import operator
import sys

from ._version import __version__
from ._wrf import list_variables
from .api import (
    SoundingProfile,
    WrfFile,
    getvar,
    getvar_all_times,
    render_sounding_box,
    render_sounding_ij,
    render_sounding_latlon,
    sounding_parameters,
    sounding_profile,
)
from ._frontend import ALL_TIMES
from .interp import CoordPair, interplevel, interpline, ll_to_xy, vertcross, vinterp, xy_to_ll
from .projection import Projection
from ._wrf import _num_threads, _release_memory, _set_num_threads

__all__ = [
    "ALL_TIMES",
    "CoordPair",
    "Projection",
    "SoundingProfile",
    "WrfFile",
    "getvar",
    "getvar_all_times",
    "interplevel",
    "interpline",
    "list_variables",
    "ll_to_xy",
    "num_threads",
    "release_memory",
    "render_sounding_box",
    "render_sounding_ij",
    "render_sounding_latlon",
    "set_num_threads",
    "sounding_parameters",
    "sounding_profile",
    "vertcross",
    "vinterp",
    "xy_to_ll",
]


def set_num_threads(n: int) -> None:
    """Cap the worker threads used inside one computation.

    Parameters
    ----------
    n : int
        The most threads one computation may use. Counts above the number of
        hardware threads available to the process (the worker pool's own
        limit) are lowered to it; ``num_threads()`` reports what is used.
        0 restores the default: ``WRF_NUM_THREADS`` when it holds a positive
        integer (lowered the same way; any other value is ignored), otherwise
        one thread per hardware thread.

    Raises
    ------
    TypeError
        ``n`` is not an integer (``bool``, ``float`` and ``str`` included).
    ValueError
        ``n`` is negative.

    Notes
    -----
    Call it between computations. In a process forked after the pool started,
    work always runs on the calling thread.
    """
    if isinstance(n, bool) or not hasattr(type(n), "__index__"):
        raise TypeError(f"set_num_threads() needs an int, got {type(n).__name__}")
    n = operator.index(n)
    if n < 0:
        raise ValueError(f"set_num_threads() needs a non-negative int, got {n}")
    _set_num_threads(min(n, sys.maxsize))


def num_threads() -> int:
    """Number of worker threads a computation uses (1 in a forked child)."""
    return _num_threads()


def release_memory() -> int:
    """Free the large arrays kept for reuse now; the number of bytes freed.

    Fields of a closed file and results that are no longer referenced are
    kept for a few seconds, bounded in size, so that the next time or file
    reuses their memory instead of mapping it anew. They are freed by the
    next computation once idle; call this to free them at once, for example
    before a long pause in a long-running process.
    """
    return _release_memory()
