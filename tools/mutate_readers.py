#!/usr/bin/env python3
"""Mutation run over the file readers.

Damaged copies of seed files (bit flips, 32-bit words set to nearby or extreme values,
byte runs, truncations, zeroed and duplicated blocks) are opened with
``wrf._wrf.WrfFile``; every raw variable is read at every time, then the times and two
derived rows. Each mutant gets one outcome:

  unchanged-ok        every read equals the seed's
  error               OSError on open or RuntimeError on a read: the expected outcome
  data-byte change    values differ only where the mutated bytes hold those values
  header-valid change a change the format cannot tell from a real file (a lower record
                      count, a type code changed to another of the same size, a
                      dimension length changed within the padding of its variables)
  silent different    a read returned values or a shape the seed does not hold, not
                      explained as above: a finding
  wrong exception     an exception other than the ones above: a finding
  crash               the worker died of a signal: a finding
  hang                no answer within the timeout: a finding

Findings are saved under build/mutants/seed<S>/ with a JSON note saying how they were
made. Workers are long-lived subprocesses that take many mutants each and are replaced after a
crash or a hang.

    python tools/mutate_readers.py --count 5000 --seed 1 [--reader classic]
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pickle
import random
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_DATA = ROOT.parent / "shared" / "data" / "wrf"
# Two cheap derived rows and the raw variables they read (some of which getvar cannot
# read raw, since their names are catalog aliases).
DERIVED_ROWS = {"pressure": ("P", "PB"), "slp": ("P", "PB", "T", "QVAPOR", "PH", "PHB")}
OUTCOMES = (
    "unchanged-ok",
    "error",
    "data-byte change",
    "header-valid change",
    "silent different",
    "wrong exception",
    "crash",
    "hang",
)
FINDINGS = {"silent different", "wrong exception", "crash", "hang"}
HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


# --------------------------------------------------------------------------- seed layouts
#
# Where each variable's bytes lie in the seed, so that a changed value can be traced to
# the mutated bytes or not.

CLASSIC_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}


@dataclass
class VarLayout:
    shape: tuple[int, ...]
    itemsize: int
    # Classic: begin, per-record elements (record variables) and the record stride.
    begin: int = 0
    record: bool = False
    per_record: int = 0
    # HDF5: a contiguous offset, or chunk offsets on the chunk grid; None when the
    # storage is filtered or compact (no byte of it maps to one value).
    contiguous: int | None = None
    chunks: tuple[int, ...] | None = None
    chunk_offsets: np.ndarray | None = None
    # Filtered chunks: [start, end) of each chunk's stored bytes on the chunk grid.
    chunk_spans: np.ndarray | None = None
    # HDF5: the address and bytes of the first block of the object header.
    header_at: int = 0
    header: bytes = b""
    # Header fields that, changed, may still give a valid file with other values
    # (classic: the type code and the dimension lengths, which vsize checks only up
    # to padding).
    fields: list[tuple[int, int]] = field(default_factory=list)


@dataclass
class Seed:
    path: Path
    kind: str  # "classic" or "hdf5"
    size: int
    variables: dict[str, VarLayout]
    data_ranges: list[tuple[int, int]]  # bytes that hold values; the rest is metadata
    header_fields: list[tuple[int, int]]  # classic record count
    recsize: int = 0
    raw_names: list[str] = field(default_factory=list)
    times_range: tuple[int, int] | None = None
    meta: list[tuple[int, int]] = field(default_factory=list)
    meta_total: int = 0


def classic_layout(path: Path) -> Seed:
    data = path.read_bytes()
    version = data[3]
    pos = 4

    def u32():
        nonlocal pos
        pos += 4
        return struct.unpack_from(">I", data, pos - 4)[0]

    def u64():
        nonlocal pos
        pos += 8
        return struct.unpack_from(">Q", data, pos - 8)[0]

    count = u64 if version == 5 else u32
    offset = u32 if version == 1 else u64

    def name():
        nonlocal pos
        n = count()
        text = data[pos : pos + n].decode("latin-1")
        pos += (n + 3) // 4 * 4
        return text

    def attrs():
        nonlocal pos
        u32()
        for _ in range(count()):
            name()
            t = u32()
            n = count()
            pos += (n * CLASSIC_SIZES[t] + 3) // 4 * 4

    numrecs_field = (4, pos + (8 if version == 5 else 4))
    numrecs = count()
    u32()
    dims, dim_fields = [], []
    for _ in range(count()):
        dname = name()
        dim_fields.append((pos, pos + (8 if version == 5 else 4)))
        dims.append((dname, count()))
    attrs()
    u32()
    raw = []
    for _ in range(count()):
        vname = name()
        ids = [count() for _ in range(count())]
        attrs()
        type_field = (pos, pos + 4)
        vtype = u32()
        count()
        begin = offset()
        raw.append((vname, ids, vtype, begin, type_field))
    variables = {}
    recsize = 0
    records = [r for r in raw if r[1] and dims[r[1][0]][1] == 0]
    for vname, ids, vtype, begin, type_field in raw:
        size = CLASSIC_SIZES[vtype]
        record = bool(ids) and dims[ids[0]][1] == 0
        per = int(np.prod([dims[i][1] for i in ids if dims[i][1] != 0], dtype=np.int64))
        shape = tuple(numrecs if dims[i][1] == 0 else dims[i][1] for i in ids)
        if record:
            recsize += per * size if len(records) == 1 else (per * size + 3) // 4 * 4
        fields = [type_field] + [dim_fields[i] for i in ids]
        variables[vname] = VarLayout(shape, size, begin, record, per, fields=fields)
    ranges = []
    for v in variables.values():
        if not v.record:
            ranges.append((v.begin, v.begin + v.per_record * v.itemsize))
    if records:
        first = min(v.begin for v in variables.values() if v.record)
        ranges.append((first, first + numrecs * recsize))
    seed = Seed(path, "classic", len(data), variables, sorted(ranges), [numrecs_field], recsize)
    if "Times" in variables:
        t = variables["Times"]
        if t.record:
            first = min(v.begin for v in variables.values() if v.record)
            seed.times_range = (first, first + numrecs * recsize)
        else:
            seed.times_range = (t.begin, t.begin + t.per_record * t.itemsize)
    return seed


def header_block(data: bytes, at: int) -> bytes:
    """The first block of the object header at `at`: prefix, messages and checksum."""
    if data[at : at + 4] == b"OHDR":
        flags = data[at + 5]
        q = at + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
        width = 1 << (flags & 3)
        return data[at : q + width + int.from_bytes(data[q : q + width], "little") + 4]
    return data[at : at + 16 + int.from_bytes(data[at + 8 : at + 12], "little")]


def btree1_children(data: bytes, rank: int) -> dict[int, int]:
    """Chunk address -> where a v1 B-tree leaf of a rank-`rank` dataset stores it."""
    key = 8 + 8 * (rank + 1)
    out = {}
    at = data.find(b"TREE")
    while at >= 0:
        if data[at + 4] == 1 and data[at + 5] == 0:
            for i in range(int.from_bytes(data[at + 6 : at + 8], "little")):
                pos = at + 24 + i * (key + 8) + key
                out.setdefault(int.from_bytes(data[pos : pos + 8], "little"), pos)
        at = data.find(b"TREE", at + 1)
    return out


def hdf5_layout(path: Path) -> Seed:
    import h5py

    variables = {}
    ranges = []
    data = path.read_bytes()
    children_by_rank = {}
    with h5py.File(path, "r") as f:
        for vname, ds in f.items():
            if not isinstance(ds, h5py.Dataset):
                continue
            v = VarLayout(tuple(ds.shape), ds.dtype.itemsize)
            v.header_at = h5py.h5o.get_info(ds.id).addr
            v.header = header_block(data, v.header_at)
            plist = ds.id.get_create_plist()
            layout = plist.get_layout()
            filtered = plist.get_nfilters() > 0
            if layout == h5py.h5d.CONTIGUOUS:
                off = ds.id.get_offset()
                if off is not None:
                    v.contiguous = off
                    ranges.append((off, off + ds.id.get_storage_size()))
            elif layout == h5py.h5d.CHUNKED:
                grid = tuple(-(-s // c) for s, c in zip(ds.shape, ds.chunks))
                if len(ds.shape) not in children_by_rank:
                    children_by_rank[len(ds.shape)] = btree1_children(data, len(ds.shape))
                children = children_by_rank[len(ds.shape)]
                offsets = np.full(grid, -1, dtype=np.int64)
                spans = np.full(grid + (2,), -1, dtype=np.int64)
                for i in range(ds.id.get_num_chunks()):
                    info = ds.id.get_chunk_info(i)
                    ranges.append((info.byte_offset, info.byte_offset + info.size))
                    at = tuple(c // k for c, k in zip(info.chunk_offset, ds.chunks))
                    offsets[at] = info.byte_offset
                    spans[at] = (info.byte_offset, info.byte_offset + info.size)
                    # A v1 B-tree leaf has no checksum: its child address changed to
                    # other bytes inside the file that no chunk of this dataset owns
                    # is a file the format accepts, with other values.
                    if info.byte_offset in children:
                        pos = children[info.byte_offset]
                        v.fields.append((pos, pos + 8))
                v.chunks = tuple(ds.chunks)
                if filtered:
                    v.chunk_spans = spans
                else:
                    v.chunk_offsets = offsets
            variables[vname] = v
    return Seed(path, "hdf5", path.stat().st_size, variables, sorted(ranges), [])


def element_offsets(seed: Seed, name: str, t: int, size: int, index: np.ndarray) -> np.ndarray | None:
    """File offsets of the values at `index` of a read of `name` at time t that returned
    `size` values; None where the storage does not map values to bytes."""
    v = seed.variables[name]
    total = int(np.prod(v.shape, dtype=np.int64))
    g = index.astype(np.int64) if size == total else t * size + index.astype(np.int64)
    if seed.kind == "classic":
        if v.record:
            return v.begin + (g // v.per_record) * seed.recsize + (g % v.per_record) * v.itemsize
        return v.begin + g * v.itemsize
    if v.contiguous is not None:
        return v.contiguous + g * v.itemsize
    if v.chunk_offsets is None or not v.shape:
        return None
    idx = np.unravel_index(g, v.shape)
    chunk = tuple(i // c for i, c in zip(idx, v.chunks))
    inner = np.ravel_multi_index(tuple(i % c for i, c in zip(idx, v.chunks)), v.chunks)
    base = v.chunk_offsets[chunk]
    if (base < 0).any():
        return None
    return base + inner * v.itemsize


def stored_chunk_hits(seed: Seed, name: str, t: int, size: int, index: np.ndarray, ranges) -> np.ndarray | None:
    """For each value at `index`, whether it lies in a filtered chunk whose stored bytes
    the mutation changed or moved; None where the storage is not filtered chunks."""
    v = seed.variables[name]
    if v.chunk_spans is None or not v.shape:
        return None
    total = int(np.prod(v.shape, dtype=np.int64))
    g = index.astype(np.int64) if size == total else t * size + index.astype(np.int64)
    idx = np.unravel_index(g, v.shape)
    spans = v.chunk_spans[tuple(i // c for i, c in zip(idx, v.chunks))]
    hit = np.zeros(len(spans), dtype=bool)
    for a, b in ranges:
        hit |= (spans[:, 0] < b) & (spans[:, 1] > a)
    return hit & (spans[:, 0] >= 0)


def input_touched(seed: Seed, name: str, t: int, ranges) -> bool:
    """Whether the mutated ranges reach the bytes of `name` at time t (its whole storage
    when the variable has no time dimension); unknown storage counts as untouched."""
    v = seed.variables.get(name)
    if v is None:
        return False
    total = int(np.prod(v.shape, dtype=np.int64))
    per = total // v.shape[0] if len(v.shape) >= 2 and v.shape[0] else total
    offsets = element_offsets(seed, name, t, per, np.arange(per))
    if offsets is None:
        hits = stored_chunk_hits(seed, name, t, per, np.arange(per), ranges)
        return hits is not None and bool(hits.any())
    return bool(overlaps(offsets, v.itemsize, ranges).any())


def replaced_headers(seed: Seed, path: str, ranges) -> set[str]:
    """Variables whose object header the mutation overwrote with another variable's
    whole header: a valid file whose link leads to that other object."""
    candidates = [
        n for n, v in seed.variables.items() if v.header and touches([(v.header_at, v.header_at + 4)], ranges)
    ]
    if not candidates:
        return set()
    data = Path(path).read_bytes()
    out = set()
    for name in candidates:
        at = seed.variables[name].header_at
        for other, v in seed.variables.items():
            if other != name and v.header and data[at : at + len(v.header)] == v.header:
                out.add(name)
                break
    return out


def touches(fields, ranges) -> bool:
    return any(a < fb and b > fa for a, b in ranges for fa, fb in fields)


def overlaps(starts: np.ndarray, width: int, ranges) -> np.ndarray:
    hit = np.zeros(starts.shape, dtype=bool)
    for a, b in ranges:
        hit |= (starts < b) & (starts + width > a)
    return hit


# --------------------------------------------------------------------------- worker


def worker_main(seed_file: str) -> None:
    """Reads jobs (JSON lines) from stdin, answers one JSON line each on stdout."""
    import wrf
    from wrf._wrf import WrfFile

    wrf.set_num_threads(1)
    # The seeds were pickled by a driver that may have imported this file as a module.
    sys.modules.setdefault("mutate_readers", sys.modules[__name__])
    seeds: list[Seed] = pickle.loads(Path(seed_file).read_bytes())
    baselines = [read_all(WrfFile(str(s.path)), s) for s in seeds]
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    for line in sys.stdin:
        job = json.loads(line)
        seed = seeds[job["seed"]]
        outcome, detail = evaluate(WrfFile, seed, baselines[job["seed"]], job["path"], job["ranges"])
        out.write(json.dumps({"outcome": outcome, "detail": detail}) + "\n")
        out.flush()


def read_all(f, seed: Seed) -> dict:
    """The seed's answer to every read of the run; None where the seed itself fails."""

    def value(call):
        try:
            return call()
        except RuntimeError:
            return None

    values = {"nt": max(f.nt, 1)}
    for t in range(values["nt"]):
        for name in seed.raw_names + list(DERIVED_ROWS):
            values[name, t] = value(lambda: f.getvar(name, timeidx=t))
    values["times"] = value(f.times) if seed.times_range is not None else None
    return values


def evaluate(WrfFile, seed: Seed, base: dict, path: str, ranges) -> tuple[str, str]:
    ranges = [(a, b if b >= 0 else 1 << 62) for a, b in ranges]
    header_valid = touches(seed.header_fields, ranges)
    try:
        f = WrfFile(path)
    except OSError as e:
        return "error", f"open: {e}"
    except Exception as e:  # noqa: BLE001 - any other type is what we look for
        return "wrong exception", f"open: {type(e).__name__}: {e}"
    explained = []  # data-byte or header-valid changes seen so far
    errors = 0
    replaced = replaced_headers(seed, path, ranges)

    def read(call, what):
        nonlocal errors
        try:
            return True, call()
        except RuntimeError:
            errors += 1
            return False, None
        except Exception as e:  # noqa: BLE001
            raise Finding("wrong exception", f"{what}: {type(e).__name__}: {e}") from None

    try:
        for name in seed.raw_names:
            v = seed.variables[name]
            type_changed = touches(v.fields, ranges) or name in replaced
            for t in range(base["nt"]):
                ok, got = read(lambda: f.getvar(name, timeidx=t), f"{name} at {t}")
                if not ok:
                    continue
                want = base[name, t]
                if want is None or (got.shape == want.shape and got.tobytes() == want.tobytes()):
                    continue
                if type_changed:
                    explained.append("header-valid change")
                    continue
                if got.shape != want.shape:
                    if header_valid:
                        explained.append("header-valid change")
                        continue
                    raise Finding("silent different", f"{name} at {t}: shape {got.shape}, seed {want.shape}")
                differ = np.flatnonzero(got.ravel().view(np.uint64) != want.ravel().view(np.uint64))
                offsets = element_offsets(seed, name, t, want.size, differ)
                if offsets is not None and overlaps(offsets, v.itemsize, ranges).all():
                    explained.append("data-byte change")
                    continue
                # Changed or moved stored bytes of a filtered chunk may still decode, to
                # other values, as a valid chunk does (a stream that ends early leaves the
                # bytes after it unread).
                hits = stored_chunk_hits(seed, name, t, want.size, differ, ranges) if offsets is None else None
                if hits is not None and hits.all():
                    explained.append("data-byte change")
                    continue
                first = int(differ[0])
                raise Finding(
                    "silent different",
                    f"{name} at {t}: {differ.size} values differ, first [{first}] "
                    f"{got.ravel()[first]!r} where the seed holds {want.ravel()[first]!r}",
                )
        if base["times"] is not None:
            ok, got = read(f.times, "times")
            if ok and got != base["times"]:
                a, b = seed.times_range
                times_var = seed.variables.get("Times")
                if header_valid or (times_var is not None and touches(times_var.fields, ranges)):
                    explained.append("header-valid change")
                elif any(x < b and y > a for x, y in ranges):
                    explained.append("data-byte change")
                else:
                    raise Finding("silent different", f"times {got[:2]}..., seed {base['times'][:2]}...")
        for row in DERIVED_ROWS:
            for t in range(base["nt"]):
                ok, got = read(lambda: f.getvar(row, timeidx=t), f"{row} at {t}")
                if not ok:
                    continue
                want = base[row, t]
                if want is None or (got.shape == want.shape and got.tobytes() == want.tobytes()):
                    continue
                # A derived row may only change where the bytes of one of its inputs did.
                inputs = [seed.variables[n] for n in DERIVED_ROWS[row] if n in seed.variables]
                swapped = replaced & set(DERIVED_ROWS[row])
                if header_valid or swapped or any(touches(v.fields, ranges) for v in inputs):
                    explained.append("header-valid change")
                elif any(input_touched(seed, n, t, ranges) for n in DERIVED_ROWS[row]):
                    explained.append("data-byte change")
                else:
                    raise Finding("silent different", f"{row} at {t} differs though none of its inputs' bytes changed")
    except Finding as e:
        return e.outcome, e.detail
    if "header-valid change" in explained:
        return "header-valid change", ""
    if explained:
        return "data-byte change", ""
    if errors:
        return "error", f"{errors} reads failed"
    return "unchanged-ok", ""


class Finding(Exception):
    def __init__(self, outcome: str, detail: str):
        super().__init__(detail)
        self.outcome, self.detail = outcome, detail


# --------------------------------------------------------------------------- mutations


def sample_position(rng: random.Random, seed: Seed) -> int:
    """Half the time anywhere, half the time in a byte that holds no values (headers,
    object headers, B-trees, heaps), where damage is most telling."""
    if rng.random() < 0.5 or not seed.meta:
        return rng.randrange(seed.size)
    x = rng.randrange(seed.meta_total)
    for a, b in seed.meta:
        if x < b - a:
            return a + x
        x -= b - a
    return rng.randrange(seed.size)


def mutate(rng: random.Random, seed: Seed, data: bytes) -> tuple[bytes, str, list[tuple[int, int]]]:
    """A damaged copy, what was done, and the seed byte ranges it changed (-1: to the end)."""
    n = len(data)
    op = rng.choice(["flip", "flip", "word", "run", "truncate", "zero", "copy", "insert"])
    buf = bytearray(data)
    if op == "word":
        # A count, size or offset changed to a nearby or extreme value.
        p = min(sample_position(rng, seed) & ~3, n - 4)
        order = "big" if seed.kind == "classic" else "little"
        old = int.from_bytes(data[p : p + 4], order)
        new = rng.choice([0, 1, old + 1, old - 1, old + 4, old - 4, old * 2, old // 2, 0x7FFFFFFF, 0xFFFFFFFF])
        buf[p : p + 4] = (new % (1 << 32)).to_bytes(4, order)
        return bytes(buf), f"word {p} {old} -> {new % (1 << 32)}", [(p, p + 4)]
    if op == "flip":
        ranges = []
        for _ in range(rng.choice([1, 1, 1, 2, 4, 8])):
            p = sample_position(rng, seed)
            buf[p] ^= 1 << rng.randrange(8)
            ranges.append((p, p + 1))
        return bytes(buf), "flip " + ",".join(str(a) for a, _ in ranges), ranges
    if op == "run":
        p = sample_position(rng, seed)
        k = min(rng.randint(1, 64), n - p)
        buf[p : p + k] = rng.randbytes(k)
        return bytes(buf), f"run {p}+{k}", [(p, p + k)]
    if op == "truncate":
        k = sample_position(rng, seed) if rng.random() < 0.5 else rng.randrange(n)
        return data[:k], f"truncate {k}", [(k, -1)]
    if op == "zero":
        p = sample_position(rng, seed)
        k = min(1 << rng.randrange(13), n - p)
        buf[p : p + k] = bytes(k)
        return bytes(buf), f"zero {p}+{k}", [(p, p + k)]
    src = rng.randrange(n)
    k = min(rng.randint(8, 4096), n - src)
    p = sample_position(rng, seed)
    block = data[src : src + k]
    if op == "copy":
        k = min(k, n - p)
        buf[p : p + k] = block[:k]
        return bytes(buf), f"copy {src}+{k} to {p}", [(p, p + k)]
    return data[:p] + block + data[p:], f"insert {src}+{k} at {p}", [(p, -1)]


# --------------------------------------------------------------------------- seeds


def write_generated_seeds(directory: Path) -> list[Path]:
    sys.path.insert(0, str(ROOT))
    from tests.fixtures.wrfgen import write_wrf

    directory.mkdir(parents=True, exist_ok=True)
    out = []
    for fmt, extra in (
        ("NETCDF3_CLASSIC", {}),
        ("NETCDF3_64BIT_OFFSET", {}),
        ("NETCDF3_64BIT_DATA", {}),
        ("NETCDF4", {}),
        ("NETCDF4", {"compress": 1, "chunks": "time"}),
    ):
        name = f"gen_{fmt.lower()}{'_deflate' if extra else ''}.nc"
        path = directory / name
        if not path.exists():
            write_wrf(path, nx=7, ny=6, nz=5, nt=2, fmt=fmt, **extra)
        out.append(path)
    return out


def prepare_seed(path: Path, catalog_check) -> Seed | None:
    head = path.read_bytes()[:8]
    if head[:3] == b"CDF":
        seed = classic_layout(path)
    elif head == HDF5_SIGNATURE:
        seed = hdf5_layout(path)
    else:
        return None
    names = catalog_check(path, seed)
    if names is None:
        return None
    seed.raw_names = names
    # Metadata bytes: everything that holds no values.
    meta, at = [], 0
    for a, b in seed.data_ranges:
        if a > at:
            meta.append((at, a))
        at = max(at, b)
    if at < seed.size:
        meta.append((at, seed.size))
    seed.meta = meta
    seed.meta_total = sum(b - a for a, b in meta)
    return seed


def raw_names_of(path: Path, seed: Seed) -> list[str] | None:
    """Variables whose getvar is the raw read (not a catalog row of the same name), by
    comparing our values at time 0 with netCDF4-python's; None when the seed itself does
    not open as a WRF file."""
    import netCDF4
    from wrf._wrf import WrfFile

    try:
        f = WrfFile(str(path))
    except OSError:
        return None
    names = []
    with netCDF4.Dataset(path) as ds:
        for name, var in ds.variables.items():
            if var.dtype.kind in "SU" or name not in seed.variables:
                continue
            var.set_auto_mask(False)
            try:
                ours = f.getvar(name, timeidx=0)
            except RuntimeError:
                continue
            first = var.get_dims()[0] if var.ndim else None
            sliced = var.ndim >= 2 and (first.isunlimited() or first.name == "Time")
            theirs = np.asarray(var[0] if sliced else var[...], dtype="f8")
            if ours.size == theirs.size and np.array_equal(ours.ravel(), theirs.ravel(), equal_nan=True):
                names.append(name)
    return names


# --------------------------------------------------------------------------- driver


class Worker:
    def __init__(self, seed_file: Path):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--worker", str(seed_file)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            bufsize=1,
        )
        self.job = None
        self.deadline = 0.0
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("a worker failed to read the seeds")

    def send(self, job: dict, timeout: float) -> None:
        self.job = job
        self.deadline = time.monotonic() + timeout
        self.proc.stdin.write(json.dumps({k: job[k] for k in ("seed", "path", "ranges")}) + "\n")
        self.proc.stdin.flush()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass  # a dead worker's pipe may refuse the flush


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=5000, help="number of mutants (5000)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (0)")
    parser.add_argument("--reader", choices=("all", "classic", "hdf5"), default="all", help="seeds of which reader")
    parser.add_argument("--seeds", nargs="*", type=Path, help="seed files (default: shared data plus generated)")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="directory of real seed files")
    parser.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1), help="worker processes (2)")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds per mutant before a hang (20)")
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "mutants", help="where findings go")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        worker_main(args.worker)
        return 0

    args.out.mkdir(parents=True, exist_ok=True)
    # Each run's findings in a folder of their own, emptied first.
    found_dir = args.out / f"seed{args.seed}"
    shutil.rmtree(found_dir, ignore_errors=True)
    found_dir.mkdir()
    paths = args.seeds
    if not paths:
        paths = sorted(p for p in args.data.glob("*.nc")) if args.data.is_dir() else []
        paths += write_generated_seeds(args.out / "seeds")
    seeds = []
    for p in paths:
        s = prepare_seed(p, raw_names_of)
        if s is None:
            print(f"skipped seed {p.name}: not a WRF file our reader opens")
            continue
        if args.reader in ("all", s.kind):
            seeds.append(s)
    if not seeds:
        print("no seeds")
        return 2
    print(f"{len(seeds)} seeds: " + ", ".join(f"{s.path.name} ({s.kind})" for s in seeds))

    scratch = Path(tempfile.mkdtemp(prefix="mutants_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    seed_file = scratch / "seeds.pickle"
    seed_file.write_bytes(pickle.dumps(seeds))
    seed_bytes = [s.path.read_bytes() for s in seeds]
    rng = random.Random(args.seed)
    counts = {kind: collections.Counter() for kind in ("classic", "hdf5")}
    findings = []
    started = time.monotonic()

    def finish(w: Worker, outcome: str, detail: str) -> None:
        job = w.job
        w.job = None
        kind = seeds[job["seed"]].kind
        counts[kind][outcome] += 1
        if outcome in FINDINGS:
            stem = f"{len(findings):04d}_{outcome.replace(' ', '_')}_{seeds[job['seed']].path.stem}"
            shutil.copyfile(job["path"], found_dir / f"{stem}.nc")
            note = {
                "outcome": outcome,
                "detail": detail,
                "seed_file": str(seeds[job["seed"]].path),
                "mutation": job["what"],
                "run": f"--seed {args.seed}, mutant {job['index']}",
            }
            (found_dir / f"{stem}.json").write_text(json.dumps(note, indent=1) + "\n")
            findings.append((stem, outcome, detail, job["what"]))

    workers = [Worker(seed_file) for _ in range(max(1, args.jobs))]
    made = reported = 0
    try:
        while True:
            for i, w in enumerate(workers):
                if w.job is None and made < args.count:
                    s = rng.randrange(len(seeds))
                    data, what, ranges = mutate(rng, seeds[s], seed_bytes[s])
                    path = scratch / f"mutant_{i}.nc"
                    path.write_bytes(data)
                    w.send({"seed": s, "path": str(path), "ranges": ranges, "what": what, "index": made}, args.timeout)
                    made += 1
            busy = [w for w in workers if w.job is not None]
            if not busy:
                break
            wait = max(0.0, min(w.deadline for w in busy) - time.monotonic())
            ready, _, _ = select.select([w.proc.stdout for w in busy], [], [], wait)
            now = time.monotonic()
            for w in list(busy):
                if w.proc.stdout in ready:
                    line = w.proc.stdout.readline()
                    if line:
                        answer = json.loads(line)
                        finish(w, answer["outcome"], answer["detail"])
                        continue
                    code = w.proc.wait()
                    finish(w, "crash", f"worker exit status {code}")
                elif now >= w.deadline:
                    w.close()
                    finish(w, "hang", f"no answer in {args.timeout} s")
                else:
                    continue
                w.close()
                workers[workers.index(w)] = Worker(seed_file)
            done = sum(sum(c.values()) for c in counts.values())
            if done and done % 500 == 0 and done != reported:
                reported = done
                print(f"  {done} done, {len(findings)} findings, {time.monotonic() - started:.0f} s", file=sys.stderr)
    finally:
        for w in workers:
            w.close()
        shutil.rmtree(scratch, ignore_errors=True)

    elapsed = time.monotonic() - started
    print(f"{made} mutants in {elapsed:.0f} s ({args.jobs} workers, seed {args.seed})")
    print(f"{'outcome':22s}" + "".join(f"{k:>10s}" for k in counts))
    for outcome in OUTCOMES:
        print(f"{outcome:22s}" + "".join(f"{counts[k][outcome]:10d}" for k in counts))
    for stem, outcome, detail, what in findings:
        print(f"finding {stem}: {outcome}: {detail} [{what}]")
    if findings:
        print(f"findings saved in {found_dir}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
