"""Large arrays are recycled between computations: a result keeps its values for as long as
Python holds it, whatever is computed or freed after it, and recycled storage never leaks
old values into a new result."""

from __future__ import annotations

import numpy as np
import pytest

import wrf

# 3-D fields of this grid are above the size the engine recycles (1 MiB).
LARGE = {"nx": 72, "ny": 64, "nz": 32, "nt": 2}
# Fields read in place, summed, derived, staggered, from hydrometeors, and the rows that read
# raw staggered winds or build their own input sets.
ROWS = ["pressure", "height", "temp", "theta_e", "dbz", "ua", "uvmet", "slp", "srh_wrfpython",
        "cape2d_wrfpython"]


@pytest.fixture(scope="module")
def large_files(tmp_path_factory) -> dict[str, str]:
    from tests.fixtures import write_wrf

    folder = tmp_path_factory.mktemp("large")
    return {fmt: str(write_wrf(folder / f"large_{fmt}.nc", fmt=fmt, **LARGE))
            for fmt in ("NETCDF3_64BIT_OFFSET", "NETCDF4")}


@pytest.mark.parametrize("fmt", ["NETCDF3_64BIT_OFFSET", "NETCDF4"])
@pytest.mark.parametrize("threads", [1, 2])
def test_results_outlive_their_file_and_recycled_storage_starts_clean(large_files, fmt, threads):
    path = large_files[fmt]
    wrf.set_num_threads(threads)
    try:
        f = wrf.WrfFile(path)
        kept = {name: f.getvar(name, timeidx=0) for name in ROWS}
        copies = {name: value.copy() for name, value in kept.items()}
        # Another time empties the cache and the file goes: their fields are recycled, and
        # the next files read and compute into them.
        f.getvar("pressure", timeidx=1)
        del f
        for _ in range(2):
            g = wrf.WrfFile(path)
            later = [g.getvar(name, timeidx=1) for name in ROWS]
            del g, later
        for name in ROWS:
            np.testing.assert_array_equal(kept[name], copies[name], err_msg=name)
        del kept
        h = wrf.WrfFile(path)
        for name in ROWS:
            np.testing.assert_array_equal(h.getvar(name, timeidx=0), copies[name], err_msg=name)
    finally:
        wrf.set_num_threads(0)


def test_all_times_stack_equals_each_time(large_files):
    # Each time's array is recycled into the next time's computation once stacked.
    path = large_files["NETCDF4"]
    for name in ("pressure", "dbz", "uvmet"):
        stacked = wrf.WrfFile(path).getvar_all_times(name)
        each = [wrf.WrfFile(path).getvar(name, timeidx=t) for t in range(LARGE["nt"])]
        np.testing.assert_array_equal(stacked.ravel(), np.stack(each).ravel(), err_msg=name)


def test_release_memory_frees_what_is_kept(large_files):
    f = wrf.WrfFile(large_files["NETCDF3_64BIT_OFFSET"])
    value = f.getvar("pressure", timeidx=0)
    del f, value
    assert wrf.release_memory() >= 2 * 8 * np.prod([LARGE[k] for k in ("nx", "ny", "nz")])
    assert wrf.release_memory() == 0


@pytest.mark.parametrize("fill", [0.0, -5.0])
def test_unwritten_chunks_read_as_fill_in_recycled_storage(tmp_path, fill):
    h5py = pytest.importorskip("h5py")
    shape = (1, LARGE["nz"], LARGE["ny"], LARGE["nx"])
    dirty = np.full(shape, 7.0, dtype="f4")
    path = tmp_path / "gaps.nc"
    with h5py.File(path, "w") as f:
        f.create_dataset("T", data=dirty, chunks=(1, 8, LARGE["ny"], LARGE["nx"]))
        gaps = f.create_dataset("GAPS", shape=shape, dtype="f4", chunks=(1, 8, LARGE["ny"], LARGE["nx"]),
                                fillvalue=fill)
        gaps[0, 8:16] = 1.5
    expected = np.full(shape[1:], fill)
    expected[8:16] = 1.5
    f = wrf.WrfFile(str(path))
    for _ in range(2):
        f.getvar("T", timeidx=0)  # dropped at once: its storage, full of 7.0, serves the next read
        np.testing.assert_array_equal(f.getvar("GAPS", timeidx=0), expected)
