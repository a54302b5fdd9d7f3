"""Native module of the wrf package, exposed as wrf._wrf."""



class WrfFile:
    """
    A WRF output file handle.

    Opens a NetCDF WRF output file and provides access to grid metadata
    and derived diagnostic variables.
    """

    def __init__(self, path): ...

    @property
    def nx(self) -> int:
        """Number of grid points in the x (west-east) direction."""

    @property
    def ny(self) -> int:
        """Number of grid points in the y (south-north) direction."""

    @property
    def nz(self) -> int:
        """Number of vertical levels."""

    @property
    def nt(self) -> int:
        """Number of time steps."""

    @property
    def dx(self) -> float:
        """Grid spacing in x (meters)."""

    @property
    def dy(self) -> float:
        """Grid spacing in y (meters)."""

    @property
    def path(self) -> str:
        """File path."""

    def _global_attr_f64(self, name):
        """
        Internal projection helper: read a numeric global attribute without
        requiring the optional Python netCDF4 package.
        """

    def _has_var(self, name):
        """
        Internal projection helper: check for stagger-specific coordinate
        variables before selecting XLAT/XLONG origins.
        """

    def times(self):
        """Time strings from the file."""

    def getvar(self, name, timeidx=None, units=None, parcel_type=None, storm_motion=None, storm_motion_method=None, storm_motion_type=None, entrainment_rate=None, pseudoadiabatic=None, top_m=None, bottom_m=None, depth_m=None, parcel_pressure=None, parcel_temperature=None, parcel_dewpoint=None, bottom_p=None, top_p=None, layer_type=None, use_virtual=None, lake_interp=None, use_varint=None, use_liqskin=None, ecape_strict=None):
        """Compute a diagnostic variable."""

    def getvar_all_times(self, name, units=None, parcel_type=None, storm_motion=None, storm_motion_method=None, storm_motion_type=None, entrainment_rate=None, pseudoadiabatic=None, top_m=None, bottom_m=None, depth_m=None, parcel_pressure=None, parcel_temperature=None, parcel_dewpoint=None, bottom_p=None, top_p=None, layer_type=None, use_virtual=None, lake_interp=None, use_varint=None, use_liqskin=None, ecape_strict=None): ...

    def __repr__(self) -> str: ...

def getvar(wrffile, name, timeidx=None, units=None, parcel_type=None, storm_motion=None, storm_motion_method=None, storm_motion_type=None, entrainment_rate=None, pseudoadiabatic=None, top_m=None, bottom_m=None, depth_m=None, parcel_pressure=None, parcel_temperature=None, parcel_dewpoint=None, bottom_p=None, top_p=None, layer_type=None, use_virtual=None, lake_interp=None, use_varint=None, use_liqskin=None, ecape_strict=None):
    """Compute a diagnostic variable from a WRF file."""

def getvar_all_times(wrffile, name, units=None, parcel_type=None, storm_motion=None, storm_motion_method=None, storm_motion_type=None, entrainment_rate=None, pseudoadiabatic=None, top_m=None, bottom_m=None, depth_m=None, parcel_pressure=None, parcel_temperature=None, parcel_dewpoint=None, bottom_p=None, top_p=None, layer_type=None, use_virtual=None, lake_interp=None, use_varint=None, use_liqskin=None, ecape_strict=None):
    """Compute and stack all timesteps for a diagnostic variable."""

def list_variables():
    """List all supported variable names."""

def _catalog_row(name: str) -> tuple[str, bool] | None:
    """
    The catalog row a name or alias means and whether it is 3-D (None: not a catalog row).
    """

def _set_num_threads(n: int) -> None:
    """Cap the worker pool at n threads (0 restores the default)."""

def _num_threads() -> int:
    """Number of worker threads in use."""

def _release_memory() -> int:
    """Free the large arrays kept for reuse; the bytes freed."""

def render_sounding_latlon(wrffile, output, lat, lon, timeidx=None):
    """
    Render the sounding of the grid column nearest to lat/lon as a PNG file.
    """

def render_sounding_ij(wrffile, output, i, j, timeidx=None):
    """Render the sounding of grid column (i, j) as a PNG file."""

def render_sounding_box(wrffile, output, south, west, north, east, method='mean', timeidx=None):
    """
    Render the sounding of a latitude/longitude box (mean, median or most-unstable column) as a PNG file.
    """

def _sounding_profile(wrffile: object, place: object, timeidx: object | None = None) -> dict:
    """The extracted column as arrays and its metadata."""

def _sounding_parameters(wrffile: object, place: object, timeidx: object | None = None) -> dict:
    """The sounding's parameter set as name -> value."""
