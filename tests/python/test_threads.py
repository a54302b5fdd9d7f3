"""The worker pool: thread counts, and forking while other threads compute."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import wrf

CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


@pytest.fixture
def restore_threads():
    yield
    wrf.set_num_threads(0)


@pytest.mark.parametrize(
    ("n", "expected"),
    [(1, 1), (2, min(2, CORES)), (10**6, CORES), (10**30, CORES), (np.int64(1), 1)],
)
def test_thread_counts_are_clamped_to_what_runs(restore_threads, n, expected):
    wrf.set_num_threads(n)
    assert wrf.num_threads() == expected


@pytest.mark.parametrize(
    ("n", "error"),
    [(-1, ValueError), (-(10**30), ValueError), ("2", TypeError), (2.0, TypeError), (True, TypeError), (None, TypeError)],
)
def test_bad_thread_counts_are_refused(restore_threads, n, error):
    wrf.set_num_threads(1)
    with pytest.raises(error):
        wrf.set_num_threads(n)
    assert wrf.num_threads() == 1


@pytest.fixture(scope="module")
def wide_file(tmp_path_factory):
    """Enough points per level that element-wise passes run on the pool."""
    from tests.fixtures import write_wrf

    return write_wrf(tmp_path_factory.mktemp("wide") / "wide.nc", nx=300, ny=200, nz=4, nt=1)


@pytest.mark.parametrize(
    ("env", "expected"),
    [("1", 1), (" 1 ", 1), ("99999999999", CORES), ("9" * 40, CORES), ("0", CORES), ("-3", CORES),
     ("abc", CORES), ("2.5", CORES), ("", CORES)],
)
def test_thread_count_from_environment(wide_file, env, expected):
    """Never fails the import or an open, never lets the scheduler warn."""
    code = f"import wrf\nprint(wrf.num_threads())\nwrf.WrfFile({str(wide_file)!r}).getvar('temp')\n"
    out = subprocess.run(
        [sys.executable, "-c", code],
        env=dict(os.environ, WRF_NUM_THREADS=env),
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.split() == [str(expected)]
    assert out.stderr == ""


def _wait(pid, timeout):
    """The child's exit code, or None when it is still running at the deadline (then killed)."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.002)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("inherited", [True, False], ids=["inherited_file", "fresh_file"])
def test_fork_while_threads_compute(wrf_file_formats, restore_threads, inherited):
    """A child forked at any moment of a computation elsewhere never waits on
    a lock that a thread of the parent held, nor reads its half-made state."""
    path = str(wrf_file_formats["NETCDF4"])
    f = wrf.WrfFile(path)
    expected = f.getvar("slp")
    stop = threading.Event()
    failures = []

    def spin():
        try:
            while not stop.is_set():
                f.getvar("temp")
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=spin) for _ in range(3)]
    for th in threads:
        th.start()
    outcomes = []
    try:
        for _ in range(100):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    g = f if inherited else wrf.WrfFile(path)
                    code = 0 if np.array_equal(g.getvar("slp"), expected) else 2
                finally:
                    os._exit(code)
            outcomes.append(_wait(pid, timeout=10.0))
    finally:
        stop.set()
        for th in threads:
            th.join()
    assert not failures
    assert outcomes.count(None) == 0, "children hung"
    assert set(outcomes) == {0}


# Rows whose inputs are read side by side when there are threads: one row per way of reading.
CONCURRENT_ROWS = ["pressure", "height", "temp", "tv", "td", "theta_e", "twb", "pw", "slp", "omega", "uhel",
                   "avo", "pvo", "uvmet"]


@pytest.fixture(scope="module")
def wide_formats(tmp_path_factory):
    """Both readers, on a grid wide enough that passes and reads run on the pool."""
    from tests.fixtures import write_wrf

    folder = tmp_path_factory.mktemp("wide_formats")
    size = {"nx": 160, "ny": 120, "nz": 6, "nt": 1}
    return {fmt: write_wrf(folder / f"{fmt}.nc", fmt=fmt, compress=4 if fmt == "NETCDF4" else None,
                           chunks="time" if fmt == "NETCDF4" else None, **size)
            for fmt in ("NETCDF3_64BIT_OFFSET", "NETCDF4")}


@pytest.mark.skipif(CORES < 2, reason="needs two cores")
@pytest.mark.parametrize("fmt", ["NETCDF3_64BIT_OFFSET", "NETCDF4"])
def test_rows_give_the_same_bits_at_any_thread_count(wide_formats, restore_threads, fmt):
    results = {}
    for n in (1, 2):
        wrf.set_num_threads(n)
        results[n] = {row: wrf.WrfFile(str(wide_formats[fmt])).getvar(row) for row in CONCURRENT_ROWS}
    for row in CONCURRENT_ROWS:
        assert results[1][row].tobytes() == results[2][row].tobytes(), row


@pytest.mark.skipif(CORES < 2, reason="needs two cores")
@pytest.mark.parametrize(
    ("missing", "row", "named"),
    [
        (["PB"], "pressure", "PB"),
        (["P", "PB"], "pressure", "P"),
        (["PHB"], "height", "PHB"),
        (["P"], "temp", "P"),
        (["QVAPOR", "P"], "theta_e", "P"),  # pressure, temperature, then vapour
        (["QVAPOR", "PH"], "slp", "QVAPOR"),
        (["W", "P"], "omega", "W"),
        (["V", "U"], "avo", "U"),
        (["PB", "V"], "pvo", "V"),  # the winds before the thermodynamic inputs
    ],
)
def test_inputs_read_side_by_side_report_the_first_failure_in_order(make_wrf, restore_threads, missing, row,
                                                                     named):
    path = make_wrf(f"missing_{'_'.join(missing)}.nc", fmt="NETCDF4", compress=1, exclude=missing)
    messages = set()
    for n in (1, 2):
        wrf.set_num_threads(n)
        with pytest.raises(RuntimeError) as err:
            wrf.WrfFile(str(path)).getvar(row)
        messages.add(str(err.value))
    assert len(messages) == 1
    assert f" {named}" in messages.pop()
