"""The netCDF-4 (HDF5) reader, seen through ``WrfFile``: values equal h5py's on the
shared files and on layout variants written here, time slicing follows the time
dimension, packed values are unpacked, and damaged files fail cleanly."""

from __future__ import annotations

import shutil
import struct
from pathlib import Path

import numpy as np
import pytest

import wrf

h5py = pytest.importorskip("h5py")
netCDF4 = pytest.importorskip("netCDF4")

# getvar computes the catalog's diagnostic for these names instead of reading
# them raw; their raw values are checked against the classic copies in C++.
CATALOG_NAMES = {"P", "QVAPOR", "T2", "XLAT", "XLONG"}

SHARED_WITH_T = [
    "wrfpython_ci_test_file.nc",
    "salem_wrf_d01_allvars_cropped.nc",
    "salem_wrf_d01_allvars_cropped_compressed.nc",
    "salem_wrf_cropped.nc",
    "salem_wrf_cropped_compressed.nc",
]


def expected_values(ds) -> np.ndarray:
    """h5py's values as float64, unpacked like the reader: v * scale + offset,
    fill values kept as stored."""
    raw = np.asarray(ds[()])
    if raw.dtype.kind == "S":
        raw = raw.view(np.uint8)
    values = raw.astype("f8")
    scale, offset = ds.attrs.get("scale_factor"), ds.attrs.get("add_offset")
    if scale is not None or offset is not None:
        scale = np.float64(np.ravel(scale)[0]) if scale is not None else 1.0
        offset = np.float64(np.ravel(offset)[0]) if offset is not None else 0.0
        unpacked = values * scale + offset
        fill = ds.attrs.get("_FillValue")
        if fill is not None:
            unpacked = np.where(values == np.float64(np.ravel(fill)[0]), values, unpacked)
        values = unpacked
    return values


def assert_reads_like_h5py(path: Path, names, sliced) -> int:
    """Every named variable at every time equals h5py's slice (or whole array
    when `sliced(name)` is false). Returns how many variables were compared."""
    f = wrf.WrfFile(str(path))
    with h5py.File(path, "r") as h5:
        for name in names:
            ds = h5[name]
            want = expected_values(ds)
            for t in range(f.nt):
                got = f.getvar(name, timeidx=t)
                exp = want[t] if sliced(name) else want
                np.testing.assert_array_equal(got.ravel(), exp.ravel(), err_msg=f"{name} t={t}")
    return len(names)


@pytest.mark.parametrize("filename", SHARED_WITH_T)
def test_shared_files_read_like_h5py(shared_data, filename):
    path = shared_data / "wrf" / filename
    with netCDF4.Dataset(path) as nc:
        names = [n for n, v in nc.variables.items() if n not in CATALOG_NAMES and v.dtype.kind in "fiuS"]
        time_dims = {d for d, dim in nc.dimensions.items() if d == "Time" or dim.isunlimited()}
        dims = {n: nc.variables[n].dimensions for n in names}
    compared = assert_reads_like_h5py(path, names, lambda n: len(dims[n]) >= 2 and dims[n][0] in time_dims)
    assert compared >= 9


@pytest.mark.parametrize(
    "filename, message",
    [
        ("salem_wrf_mercator.nc", "variable 'T' not found"),
        ("salem_wrf_tip_d1.nc", "variable 'T' not found"),
        ("salem_wrf_tip_d2.nc", "variable 'T' not found"),
        ("xwrf_wrfout_d03_2018-10-18_00-00-00_only_1time.nc", "T has 3-D shape"),
        ("xwrf_wrfout_d03_2018-10-18_00-00-00_only_attrs.nc", "T has 0-D shape"),
    ],
)
def test_shared_files_without_a_4d_t_do_not_open(shared_data, filename, message):
    with pytest.raises(OSError, match=message):
        wrf.WrfFile(str(shared_data / "wrf" / filename))


def test_static_fields_without_time_are_returned_whole(shared_data):
    f = wrf.WrfFile(str(shared_data / "wrf" / "salem_wrf_d01_allvars_cropped.nc"))
    with h5py.File(shared_data / "wrf" / "salem_wrf_d01_allvars_cropped.nc") as h5:
        hgt = h5["HGT"][()]
    assert hgt.shape == (8, 10)
    for t in range(f.nt):
        np.testing.assert_array_equal(f.getvar("HGT", timeidx=t), hgt)
    assert f.times()[3] == "2005-09-21_09:00:00"


# ---------------------------------------------------------------------------
# Layout variants written with h5py

NT, NZ, NY, NX = 3, 4, 5, 6
RNG = np.random.default_rng(7)


def sample(shape, dtype):
    values = RNG.normal(0, 60, size=shape)
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = np.clip(values * (info.max / 200), max(info.min, -(2**53)), min(info.max, 2**53))
    return values.astype(dtype)


def lowlevel(f, name, data, chunks=None, compact=False, early=False):
    """Datasets h5py's high-level API cannot make: compact storage and the
    implicit index (early allocation, no filters)."""
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    if compact:
        dcpl.set_layout(h5py.h5d.COMPACT)
    if chunks:
        dcpl.set_chunk(chunks)
    if early:
        dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
    space = h5py.h5s.create_simple(data.shape)
    ds = h5py.h5d.create(f.id, name.encode(), h5py.h5t.py_create(data.dtype), space, dcpl=dcpl)
    ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))


# name -> (dtype, shape, h5py create_dataset keywords)
VARIANTS = {
    "contiguous": ("f8", (NT, NZ, NY), {}),
    "single_chunk": ("f4", (NT, NY, NX), dict(chunks=(NT, NY, NX), compression="gzip", shuffle=True)),
    "fixed_array": ("i4", (NT, 7, 9), dict(chunks=(2, 3, 4), compression="gzip", shuffle=True)),
    "fixed_array_paged": ("f4", (NT, 1500), dict(chunks=(1, 1))),
    "ext_array": ("f4", (NT, 5, 7), dict(chunks=(1, 2, 3), maxshape=(None, 5, 7), compression="gzip")),
    "ext_array_inner": ("f4", (NT, 40, 4), dict(chunks=(1, 1, 4), maxshape=(NT, None, 4))),
    "btree2": ("f4", (NT, 6, 8), dict(chunks=(1, 4, 4), maxshape=(None, None, 8), compression="gzip", shuffle=True)),
    "big_endian_f4": (">f4", (NT, NY, NX), dict(chunks=(1, NY, NX), compression="gzip", shuffle=True)),
    "big_endian_f8": (">f8", (NT, NY, NX), {}),
    "big_endian_i2": (">i2", (NT, NY, NX), dict(chunks=(1, 2, NX))),
    "checksummed": ("f4", (NT, NY, NX), dict(chunks=(1, NY, NX), fletcher32=True, shuffle=True)),
    "edge_chunks": ("f8", (NT, 7, 9), dict(chunks=(2, 4, 4), compression="gzip")),
    **{
        f"int_{dt}": (dt, (NT, NY, NX), dict(chunks=(1, 2, NX), compression="gzip", shuffle=True))
        for dt in ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"]
    },
}


def write_variants(path: Path, libver: str) -> list[str]:
    with h5py.File(path, "w", libver=libver) as f:
        f.create_dataset("T", data=sample((NT, NZ, NY, NX), "f4"), chunks=(1, NZ, NY, NX))
        for name, (dtype, shape, kwargs) in VARIANTS.items():
            f.create_dataset(name, data=sample(shape, dtype), **kwargs)
        lowlevel(f, "compact", sample((NT, 2, 4), "f4"), compact=True)
        lowlevel(f, "implicit", sample((NT, 6, 10), "f8"), chunks=(1, 3, 4), early=True)
        packed = f.create_dataset("packed", data=sample((NT, NY, NX), "i2"), chunks=(1, NY, NX), compression="gzip")
        packed.attrs["scale_factor"] = np.float32(-0.01)
        packed.attrs["add_offset"] = np.float32(280.0)
        packed.attrs["_FillValue"] = np.int16(-32767)
        packed[0, 0, :3] = -32767
        gaps = f.create_dataset("missing_chunks", shape=(NT, 6, 6), dtype="f4", chunks=(1, 3, 3), fillvalue=-999.0)
        gaps[1, :3, :3] = 1.5
        for i in range(40):  # dense attribute storage on the root group and a variable
            f.attrs[f"attr{i:02d}"] = i * 0.5
            f["T"].attrs[f"note{i:02d}"] = i
        f.attrs["DX"] = np.float32(3000.0)
        f.attrs["DY"] = np.int16(2500)
        f.attrs["TITLE"] = "variants"
        for i in range(25):  # enough links for dense link storage
            f.create_dataset(f"extra{i:02d}", data=np.arange(i + 1, dtype="f4"))
        f.create_group("sub").create_dataset("hidden", data=np.arange(3.0))
        f["soft"] = h5py.SoftLink("/T")
        f["external"] = h5py.ExternalLink("elsewhere.h5", "/x")
        f["ctype"] = np.dtype("<f8")
        f.create_dataset("committed", data=sample((NT, 2, 2), "f8"), dtype=f["ctype"])
        return [n for n in f if isinstance(f.get(n, getlink=True), h5py.HardLink) and isinstance(f[n], h5py.Dataset)]


@pytest.mark.parametrize("libver", ["latest", "earliest"])
def test_layout_variants_read_like_h5py(tmp_path, libver):
    path = tmp_path / f"variants_{libver}.h5"
    names = write_variants(path, libver)
    with h5py.File(path) as h5:
        ndim = {n: h5[n].ndim for n in names}
    # No dimension scales here: every variable of two or more dimensions is sliced.
    assert assert_reads_like_h5py(path, names, lambda n: ndim[n] >= 2) == len(names)

    f = wrf.WrfFile(str(path))
    assert (f.nt, f.nz, f.ny, f.nx) == (NT, NZ, NY, NX)
    assert f.dx == 3000.0 and f.dy == 2500.0
    assert f._has_var("extra24") and f._has_var("committed")
    # Every hard link of the root is listed (the group too); soft and external
    # links and the contents of subgroups are not.
    assert f._has_var("sub")
    for absent in ["soft", "external", "hidden"]:
        assert not f._has_var(absent)
    with pytest.raises(KeyError, match="'TITLE' is not numeric"):
        f._global_attr_f64("TITLE")


def test_few_links_in_compact_storage(tmp_path):
    path = tmp_path / "compact_links.h5"
    with h5py.File(path, "w", libver="latest") as f:
        f.create_dataset("T", data=sample((NT, NZ, NY, NX), "f4"))
        f.create_dataset("HGT", data=sample((NT, NY, NX), "f4"), chunks=(1, NY, NX))
        f.attrs["DX"] = 1000.0
    assert assert_reads_like_h5py(path, ["T", "HGT"], lambda n: True) == 2


def test_netcdf4_variants_read_like_h5py(tmp_path):
    path = tmp_path / "nc4.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF4") as nc:
        for dim, size in [("Time", None), ("bottom_top", NZ), ("south_north", NY), ("west_east", NX), ("record", None)]:
            nc.createDimension(dim, size)
        full = ("Time", "bottom_top", "south_north", "west_east")
        nc.createVariable("T", "f4", full, zlib=True, complevel=4, shuffle=True)[0:NT] = sample((NT, NZ, NY, NX), "f4")
        nc.createVariable("W", ">f8", full, endian="big")[0:NT] = sample((NT, NZ, NY, NX), ">f8")
        nc.createVariable("QKEY", "i8", full, fletcher32=True)[0:NT] = sample((NT, NZ, NY, NX), "i8")
        nc.createVariable("LU", "u1", ("south_north", "west_east"))[:] = sample((NY, NX), "u1")
        nc.createVariable("XTIME", "f4", ("Time",))[0:NT] = np.arange(NT) * 60.0
        # A first dimension that is unlimited but not called Time is still sliced.
        nc.createVariable("R", "i2", ("record", "west_east"))[0:NT] = sample((NT, NX), "i2")
        packed = nc.createVariable("PACKED", "i2", full, zlib=True)
        packed.set_auto_maskandscale(False)
        packed.scale_factor, packed.add_offset = np.float32(-0.02), np.float32(300.0)
        packed[0:NT] = sample((NT, NZ, NY, NX), "i2")
        nc.DX = np.float32(1500.0)
    names = ["T", "W", "QKEY", "LU", "XTIME", "R", "PACKED"]
    sliced = {"T", "W", "QKEY", "R", "PACKED"}
    assert assert_reads_like_h5py(path, names, lambda n: n in sliced) == len(names)
    assert wrf.WrfFile(str(path)).getvar("LU", timeidx=2).shape == (NY, NX)


# ---------------------------------------------------------------------------
# Damaged copies of a real file


DAMAGED_SOURCE = "salem_wrf_cropped.nc"


def read_everything(path: Path, names: list[str]) -> list[str]:
    """Opens and reads every named variable at every time; returns the errors
    seen. Opening may fail only with OSError("NetCDF error: ..."), reading only
    with RuntimeError."""
    try:
        f = wrf.WrfFile(str(path))
    except OSError as e:
        assert str(e).startswith("NetCDF error: "), str(e)
        return [str(e)]
    errors = []
    for name in names:
        for t in range(f.nt):
            try:
                f.getvar(name, timeidx=t)
            except RuntimeError as e:
                errors.append(str(e))
    return errors


@pytest.fixture
def damaged(shared_data, tmp_path):
    """A writable copy of a real file, a function that patches it, and the
    names of its variables that getvar reads raw."""
    original = shared_data / "wrf" / DAMAGED_SOURCE
    copy = tmp_path / "damaged.nc"
    shutil.copyfile(original, copy)
    with netCDF4.Dataset(original) as nc:
        names = [n for n in nc.variables if n not in CATALOG_NAMES]

    def patch(offset: int, data: bytes) -> Path:
        with open(copy, "r+b") as fh:
            fh.seek(offset)
            fh.write(data)
        return copy

    return copy, patch, names


def occurrences(data: bytes, signature: bytes) -> list[int]:
    out, at = [], data.find(signature)
    while at >= 0:
        out.append(at)
        at = data.find(signature, at + 1)
    return out


@pytest.mark.parametrize("fraction", [0.0005, 0.01, 0.2, 0.5, 0.9, 0.9999])
def test_truncated_copies_fail_cleanly(damaged, fraction):
    copy, _, names = damaged
    data = copy.read_bytes()
    copy.write_bytes(data[: int(len(data) * fraction)])
    assert read_everything(copy, names)


# Damage each reader must notice: signatures, versions, node types and levels.
@pytest.mark.parametrize(
    "signature, field",
    [(b"OHDR", 0), (b"OHDR", 4), (b"TREE", 1), (b"TREE", 4), (b"TREE", 5), (b"FRHP", 0), (b"FHDB", 0), (b"BTHD", 0), (b"BTLF", 0)],
)
def test_flipped_header_and_btree_bytes_fail_cleanly(damaged, signature, field):
    copy, patch, names = damaged
    data = copy.read_bytes()
    hits = occurrences(data, signature)
    assert hits
    for at in hits[:: max(1, len(hits) // 6)]:
        patch(at + field, bytes([data[at + field] ^ 0xFF]))
    assert read_everything(copy, names)


@pytest.mark.parametrize("signature, maxshape", [(b"FAHD", (NT, 8)), (b"EAHD", (None, 8))])
@pytest.mark.parametrize("entry_size", [0, 7, 30, 255])
def test_chunk_array_with_impossible_entry_size_fails_cleanly(tmp_path, signature, maxshape, entry_size):
    path = tmp_path / "array.h5"
    with h5py.File(path, "w", libver="latest") as f:
        f.create_dataset("T", data=sample((NT, NZ, NY, NX), "f4"))
        f.create_dataset("A", data=sample((NT, 8), "f4"), chunks=(1, 4), maxshape=maxshape, compression="gzip")
    data = bytearray(path.read_bytes())
    (at,) = occurrences(bytes(data), signature)
    data[at + 6] = entry_size
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError):
        wrf.WrfFile(str(path)).getvar("A", timeidx=1)


def continuation_of_some_header(data: bytes, among: set[int]):
    """(header address, OCHK offset, OCHK length, message header size) of the
    first object header at one of the addresses `among` whose first chunk
    continues into an OCHK block."""
    for root in sorted(among):
        flags = data[root + 5]
        q = root + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
        width = 1 << (flags & 3)
        size = int.from_bytes(data[q : q + width], "little")
        header = 6 if flags & 0x04 else 4
        p, end = q + width, q + width + size
        while p + header <= end:
            mtype, msize = data[p], struct.unpack_from("<H", data, p + 1)[0]
            if mtype == 0 and msize == 0:
                break
            if mtype == 16:
                offset, length = struct.unpack_from("<QQ", data, p + header)
                if data[offset : offset + 4] == b"OCHK":
                    return root, offset, length, header
            p += header + msize
    raise AssertionError("no object header with a continuation block")


def test_continuation_pointing_to_itself_fails_cleanly(damaged):
    """A continuation block rewritten to continue into itself (and signed
    again): the walk must end in an error, not loop."""
    copy, patch, names = damaged
    with h5py.File(copy) as h5:
        variables = {h5py.h5o.get_info(h5[n].id).addr for n in names}
    _, offset, length, header = continuation_of_some_header(copy.read_bytes(), variables)
    message = bytes([16]) + struct.pack("<H", 16) + bytes([0]) + bytes(header - 4) + struct.pack("<QQ", offset, length)
    patch(offset + 4, message)
    resign(copy, offset, length - 4)
    assert any("continuation loop" in e for e in read_everything(copy, names))


# ---------------------------------------------------------------------------
# Checksums and storage that contradicts the dataspace


def lookup3(data: bytes, initval: int = 0) -> int:
    """Jenkins' hashlittle, to sign structures the tests rewrite."""
    mask = 0xFFFFFFFF

    def rot(x, k):
        return ((x << k) | (x >> (32 - k))) & mask

    def add_words(v, block):
        return [(x + int.from_bytes(block[4 * j : 4 * j + 4], "little")) & mask for j, x in enumerate(v)]

    v = [(0xDEADBEEF + len(data) + initval) & mask] * 3
    i = 0
    while len(data) - i > 12:
        v = add_words(v, data[i : i + 12])
        for step, r in enumerate((4, 6, 8, 16, 19, 4)):
            x, y, z = step % 3, (step + 1) % 3, (step + 2) % 3
            v[x] = ((v[x] - v[z]) & mask) ^ rot(v[z], r)
            v[z] = (v[z] + v[y]) & mask
        i += 12
    if i == len(data):
        return v[2]
    v = add_words(v, data[i:] + bytes(12 - (len(data) - i)))
    for step, r in enumerate((14, 11, 25, 16, 4, 14, 24)):
        x = (2 + step) % 3
        y = (x + 2) % 3
        v[x] = ((v[x] ^ v[y]) - rot(v[y], r)) & mask
    return v[2]


def test_lookup3_helper_matches_published_values():
    assert lookup3(b"") == 0xDEADBEEF
    assert lookup3(b"Four score and seven years ago") == 0x17770551


def resign(path: Path, start: int, length: int):
    """Rewrites the checksum that follows `length` bytes at `start`."""
    with open(path, "r+b") as fh:
        fh.seek(start)
        block = fh.read(length)
        fh.write(struct.pack("<I", lookup3(block)))


def v2_messages(data: bytes, addr: int):
    """(type, data offset, size, signed start, checksum offset) of each message
    of the version-2 object header at `addr`, continuation blocks included."""
    flags = data[addr + 5]
    q = addr + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
    width = 1 << (flags & 3)
    header = 6 if flags & 0x04 else 4
    blocks = [(addr, q + width, q + width + int.from_bytes(data[q : q + width], "little"))]
    out = []
    while blocks:
        start, p, end = blocks.pop()
        while p + header <= end:
            mtype, msize = data[p], struct.unpack_from("<H", data, p + 1)[0]
            if mtype == 0 and msize == 0:
                break
            if mtype == 16:
                offset, length = struct.unpack_from("<QQ", data, p + header)
                blocks.append((offset, offset + 4, offset + length - 4))
            out.append((mtype, p + header, msize, start, end))
            p += header + msize
    return out


def rewrite_message(path: Path, name: str, mtype: int, field, value: bytes):
    """Overwrites bytes of the first message of type `mtype` in the object
    header of dataset `name` (at `field(message bytes)` inside it) and signs
    the header again, so that only the reader's consistency checks can notice."""
    with h5py.File(path) as h5:
        addr = h5py.h5o.get_info(h5[name].id).addr
    data = path.read_bytes()
    _, at, size, start, end = next(m for m in v2_messages(data, addr) if m[0] == mtype)
    with open(path, "r+b") as fh:
        fh.seek(at + field(data[at : at + size]))
        fh.write(value)
    resign(path, start, end - start)


def dims_at(space: bytes) -> int:
    return 8 if space[0] == 1 else 4


def chunk_dims_at(layout: bytes) -> int:
    assert layout[:2] == bytes([3, 2])  # version 3, chunked
    return 11


# (file, dataset, message type, where in the message, new bytes, expected error)
STORAGE_CASES = [
    ("salem_wrf_d01_allvars_cropped.nc", "COSALPHA", 8, lambda m: 10, struct.pack("<Q", 321),
     "Storage of dataset COSALPHA holds 321 bytes, its dataspace needs 320"),
    ("salem_wrf_d01_allvars_cropped.nc", "COSALPHA", 1, lambda m: dims_at(m) + 8, struct.pack("<Q", 9),
     "Storage of dataset COSALPHA holds 320 bytes, its dataspace needs 288"),
    ("salem_wrf_cropped.nc", "PH", 1, lambda m: dims_at(m) + 8, struct.pack("<Q", 12),
     "Dimension 1 of dataset PH has size 12, its dimension scale has 13"),
    ("salem_wrf_cropped.nc", "PH", 1, lambda m: dims_at(m) + 24, struct.pack("<Q", 1 << 24),
     "Dimension 3 of dataset PH has size 16777216, above its maximum 26"),
    ("salem_wrf_cropped.nc", "PH", 8, lambda m: chunk_dims_at(m) + 8, struct.pack("<I", 0), "Malformed chunk dimensions"),
    ("salem_wrf_cropped.nc", "PH", 8, lambda m: chunk_dims_at(m) + 8, struct.pack("<I", 27),
     "Chunk dimension 2 of dataset PH is 27, larger than its extent 26"),
    ("salem_wrf_cropped.nc", "PH", 8, lambda m: chunk_dims_at(m) + 16, struct.pack("<I", 8),
     "Chunk element size 8 of dataset PH does not match its datatype size 4"),
]


@pytest.mark.parametrize("filename, name, mtype, field, value, message", STORAGE_CASES)
def test_storage_that_contradicts_the_dataspace_is_refused(
    shared_data, tmp_path, filename, name, mtype, field, value, message
):
    copy = tmp_path / filename
    shutil.copyfile(shared_data / "wrf" / filename, copy)
    rewrite_message(copy, name, mtype, field, value)
    f = wrf.WrfFile(str(copy))
    with pytest.raises(RuntimeError, match=message):
        f.getvar(name, timeidx=1)


def test_deflated_chunk_too_small_for_its_size_is_refused(damaged):
    """A chunk key claiming 3 stored bytes for a 35152-byte chunk: no deflate
    stream that short inflates that far."""
    copy, patch, _ = damaged
    with h5py.File(copy) as h5:
        info = h5["PH"].id.get_chunk_info_by_coord((1, 0, 0, 0))
    data = copy.read_bytes()
    key = 8 + 8 * 5  # size, filter mask, and 4 + 1 offsets
    (child,) = [
        at
        for at in occurrences(data, struct.pack("<Q", info.byte_offset))
        if data[at - key : at - key + 4] == struct.pack("<I", info.size)
    ]
    patch(child - key, struct.pack("<I", 3))
    f = wrf.WrfFile(str(copy))
    message = f"Chunk at 0x{info.byte_offset:x} of 3 stored bytes cannot inflate to its 35152 bytes"
    with pytest.raises(RuntimeError, match=message):
        f.getvar("PH", timeidx=1)
    assert f.getvar("PH", timeidx=0).shape == (13, 26, 26)


def first_message_of_header(data: bytes, at: int) -> int:
    flags = data[at + 5]
    q = at + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
    return q + (1 << (flags & 3)) - at


# (signature, byte to flip after it, structure named in the error). The bytes
# are ones the reader does not otherwise look at, or looks at only after the
# checksum: without the checksum the damage would pass unseen.
REAL_FILE_STRUCTURES = [
    (b"\x89HDF\r\n\x1a\n", 28, "superblock"),
    (b"OHDR", first_message_of_header, "object header"),
    (b"OCHK", 4, "object header continuation block"),
    (b"FRHP", 30, "fractal heap header"),
    (b"FHIB", 5, "fractal heap indirect block"),
    (b"FHDB", 5, "fractal heap direct block"),
    (b"BTHD", 14, "v2 B-tree header"),
    (b"BTIN", 6, "v2 B-tree internal node"),
    (b"BTLF", 6, "v2 B-tree leaf node"),
]


@pytest.mark.parametrize("signature, field, structure", REAL_FILE_STRUCTURES)
def test_flipped_byte_in_checksummed_structure_is_refused(damaged, signature, field, structure):
    copy, patch, names = damaged
    data = copy.read_bytes()
    # The headers of T and of its dimension scales stay intact so that the
    # open gets past them (a damaged T is the next test's case).
    with h5py.File(copy) as h5:
        objects = [h5["T"]] + [h5["T"].dims[k][0] for k in range(4)]
        kept = {m[3] for o in objects for m in v2_messages(data, h5py.h5o.get_info(o.id).addr)}
    for at in occurrences(data, signature):
        if at in kept:
            continue
        off = field(data, at) if callable(field) else field
        patch(at + off, bytes([data[at + off] ^ 0x01]))
    errors = read_everything(copy, names)
    assert any(f"HDF5 {structure} checksum mismatch at 0x" in e for e in errors), errors[:3]


def test_flipped_byte_in_chunk_array_is_refused(tmp_path):
    """Fixed and extensible array chunk indexes, the fixed array paged."""
    path = tmp_path / "arrays.h5"
    with h5py.File(path, "w", libver="latest") as f:
        f.create_dataset("T", data=sample((NT, NZ, NY, NX), "f4"))
        f.create_dataset("FA", data=sample((NT, 1500), "f4"), chunks=(1, 1))
        f.create_dataset("EA", data=sample((NT, 1000), "f4"), chunks=(1, 1), maxshape=(NT, None))
    original = path.read_bytes()
    for signature, field, structure in [
        (b"FAHD", 4, "fixed array header"),
        (b"FADB", 6, "fixed array data block"),
        (b"FADB", 14 + 1 + 4 + 2, "fixed array data block page"),  # 5 pages: 1 bitmap byte
        (b"EAHD", 4, "extensible array header"),
        (b"EAIB", 6, "extensible array index block"),
        (b"EASB", 6, "extensible array super block"),
        (b"EADB", 6, "extensible array data block"),
    ]:
        data = bytearray(original)
        for at in occurrences(original, signature):
            data[at + field] ^= 0x01
        path.write_bytes(bytes(data))
        errors = read_everything(path, ["FA", "EA"])
        assert any(f"HDF5 {structure} checksum mismatch at 0x" in e for e in errors), (structure, errors[:3])


def test_damaged_grid_variable_reports_its_damage_not_its_absence(damaged):
    copy, patch, _ = damaged
    data = copy.read_bytes()
    with h5py.File(copy) as h5:
        at = h5py.h5o.get_info(h5["T"].id).addr
    off = at + first_message_of_header(data, at)
    patch(off, bytes([data[off] ^ 0x01]))
    with pytest.raises(OSError, match="^NetCDF error: HDF5 object header checksum mismatch at 0x"):
        wrf.WrfFile(str(copy))


# v1 B-tree chunk indexes carry no checksum: damage to a node shows only as
# keys and child pointers that no writer produces.
def btree1_file(path: Path) -> dict[str, np.ndarray]:
    values = {
        "A": sample((NT, 8), "f4"),  # one leaf of 6 deflated chunks
        "L": sample((NT, 100), "f4"),  # 300 chunks: a root over several leaves
    }
    with h5py.File(path, "w", libver="earliest") as f:
        f.create_dataset("T", data=sample((NT, NZ, NY, NX), "f4"))
        f.create_dataset("A", data=values["A"], chunks=(1, 4), compression="gzip")
        f.create_dataset("L", data=values["L"], chunks=(1, 1))
        # Sparse: only one chunk written, the rest read as the fill value.
        s = f.create_dataset("S", shape=(NT, 8), chunks=(1, 4), dtype="f4", fillvalue=-5.0, compression="gzip")
        s[1, 4:] = values["A"][1, 4:]
    sparse = np.full((NT, 8), -5.0, dtype="f4")
    sparse[1, 4:] = values["A"][1, 4:]
    values["S"] = sparse
    return values


def btree1_nodes(data: bytes, level: int) -> list[int]:
    return [at for at in occurrences(data, b"TREE") if data[at + 4] == 1 and data[at + 5] == level]


def node_of(data: bytes, h5, name: str) -> int:
    """The leaf that indexes the first chunk of `name`."""
    child = struct.pack("<Q", h5[name].id.get_chunk_info(0).byte_offset)
    (at,) = [at for at in btree1_nodes(data, 0) if child in data[at : at + 24 + 64 * 40]]
    return at


A_ENTRY = 8 + 8 * 3 + 8  # size, mask, 2 + 1 offsets, child


def a_entry(i: int) -> int:
    return 24 + A_ENTRY * i


def entries(node: bytes, *order: int) -> bytes:
    return b"".join(node[a_entry(i) : a_entry(i + 1)] for i in order)


# (dataset, offset in its leaf, new bytes or a function of the leaf's bytes,
# message)
BTREE1_DAMAGE = [
    pytest.param("A", a_entry(0) + 24, struct.pack("<Q", 4), "has element offset 4", id="element-offset"),
    pytest.param("A", a_entry(1), struct.pack("<I", 0), "has a stored size of 0", id="empty-chunk"),
    pytest.param("A", a_entry(1) + 32, b"\xff" * 8, "0xffffffffffffffff lies outside the file", id="undefined-child"),
    pytest.param("A", a_entry(1) + 32, struct.pack("<Q", 1 << 40), "lies outside the file", id="child-past-end"),
    pytest.param("A", a_entry(1) + 32, struct.pack("<Q", 0), "at 0x0 lies inside the superblock", id="child-at-0"),
    pytest.param("A", a_entry(1), lambda n: entries(n, 2, 1), "are out of order", id="swapped"),
    pytest.param("A", a_entry(1), lambda n: entries(n, 1, 1), "are out of order", id="repeated"),
    pytest.param("A", a_entry(5) + 8, struct.pack("<Q", NT), "outside dimension 0 of dataset A", id="outside-time"),
    pytest.param("A", a_entry(5) + 16, struct.pack("<Q", 8), "outside dimension 1 of dataset A", id="outside-x"),
    pytest.param("A", a_entry(1) + 32, lambda n: n[a_entry(0) + 32 : a_entry(1)], "share stored bytes", id="shared"),
    pytest.param("A", 8, struct.pack("<Q", 0), "has a sibling at 0x0", id="root-sibling"),
    pytest.param("L", 6, struct.pack("<H", 0), "has no entries", id="empty-leaf"),
    pytest.param("L", 16, struct.pack("<Q", 1 << 40), "has a sibling at 0x10000000000", id="leaf-sibling"),
]


@pytest.mark.parametrize("name, offset, patch, message", BTREE1_DAMAGE)
def test_inconsistent_btree1_chunk_index_is_refused(tmp_path, name, offset, patch, message):
    path = tmp_path / "btree1.h5"
    values = btree1_file(path)
    data = path.read_bytes()
    with h5py.File(path) as h5:
        assert h5[name].id.get_num_chunks() > 1
        at = node_of(data, h5, name)
    f = wrf.WrfFile(str(path))
    for n in values:
        for t in range(NT):
            np.testing.assert_array_equal(f.getvar(n, timeidx=t), values[n][t])
    if callable(patch):
        patch = patch(data[at : at + 24 + 64 * A_ENTRY])
    with open(path, "r+b") as fh:
        fh.seek(at + offset)
        fh.write(patch)
    errors = read_everything(path, [name])
    assert errors and all(message in e for e in errors), errors[:3]


def test_shuffle_of_another_element_size_is_refused(tmp_path):
    """Version-1 object headers have no checksum; a shuffle filter whose element
    size is not the datatype's would reorder bytes into other values."""
    path = tmp_path / "shuffle.h5"
    with h5py.File(path, "w", libver="earliest") as f:
        f.create_dataset("T", data=sample((NT, NZ, NY, NX), "f4"))
        f.create_dataset("A", data=sample((NT, 8), "f4"), chunks=(1, 4), shuffle=True, compression="gzip")
    data = path.read_bytes()
    (name,) = occurrences(data, b"shuffle\0")
    assert struct.unpack_from("<I", data, name + 8) == (4,)
    path.write_bytes(data[: name + 8] + struct.pack("<I", 2) + data[name + 12 :])
    f = wrf.WrfFile(str(path))
    with pytest.raises(RuntimeError, match="Shuffle filter of dataset A works on 2-byte elements, its type has 4"):
        f.getvar("A", timeidx=0)


def v1_messages(data: bytes, addr: int):
    """(type, offset of the body) of each message in the first block of a
    version-1 object header."""
    count, size = struct.unpack_from("<H", data, addr + 2)[0], struct.unpack_from("<I", data, addr + 8)[0]
    at, end, out = addr + 16, addr + 16 + size, []
    while at < end and len(out) < count:
        mtype, msize = struct.unpack_from("<HH", data, at)
        out.append((mtype, at + 8))
        at += 8 + msize
    return out


@pytest.mark.parametrize("field, value, message", [(0, 2, "layout message version 2"), (1, 7, "layout class 7")])
def test_layout_the_reader_cannot_read_is_refused_not_read_as_empty(tmp_path, field, value, message):
    path = tmp_path / "layout.h5"
    with h5py.File(path, "w", libver="earliest") as f:
        f.create_dataset("T", data=sample((NT, NZ, NY, NX), "f4"))
        f.create_dataset("A", data=sample((NT, 8), "f4"), chunks=(1, 4))
        addr = h5py.h5o.get_info(f["A"].id).addr
    data = bytearray(path.read_bytes())
    (layout,) = [at for mtype, at in v1_messages(bytes(data), addr) if mtype == 8]
    assert data[layout : layout + 2] == bytes([3, 2])
    data[layout + field] = value
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=f"Unsupported {message}"):
        wrf.WrfFile(str(path)).getvar("A", timeidx=0)
