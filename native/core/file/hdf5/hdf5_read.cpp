// Reading dataset values: contiguous, compact and chunked storage, the filter
// pipeline (deflate, shuffle, checksum), and conversion to doubles. The
// chunks of one read are decoded on the worker pool, each worker with its
// own decompressor and buffers, reading its chunk's bytes by positioned reads.
#include <libdeflate.h>

#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "base/fork.hpp"
#include "file/hdf5/hdf5_internal.hpp"
#include "base/parallel.hpp"

namespace wrf::h5 {

namespace {

// ---------------------------------------------------------------------------
// Per-worker scratch

class Buffer {
public:
    // Grows only when asked for more than the current capacity, and growth replaces the array
    // without copying, so earlier contents are lost and earlier pointers become stale. Asking for
    // 0 bytes before any growth returns null, which is why callers ask for at least 1.
    std::uint8_t* ensure(std::size_t n) {
        if (n > cap_) {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            cap_ = n;
        }
        return data_.get();
    }
    std::uint8_t* data() { return data_.get(); }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    // Capacity of data_ in bytes; stays 0 until the first growing ensure.
    std::size_t cap_ = 0;
};

// One worker's decoding state. a and b trade roles as the holding and spare buffer while filters
// run, so each filter step reads one and writes the other.
struct Scratch {
    // Created on first use by a deflate step and kept with the set, so later chunks decoded with
    // the same set reuse it.
    libdeflate_decompressor* inflater = nullptr;
    Buffer a, b;
    ~Scratch() {
        if (inflater != nullptr) libdeflate_free_decompressor(inflater);
    }
};

// Scratch is leased per chunk rather than kept per thread: a worker waiting
// in a nested loop may run another chunk of the same read meanwhile, and the
// two must not share buffers. The pool holds about one set per worker.
using ScratchList = std::vector<std::unique_ptr<Scratch>>;

// Never destroyed: leases may outlive static teardown.
constinit Immortal<ForkSafe<ScratchList>> g_scratch;

// Takes a scratch set from the shared free list, or makes a new one when the list is empty, and
// gives it back when destroyed. It cannot be copied or moved, so each set returns to the list
// once; holders that must pass a lease around keep it behind a unique_ptr.
class Lease {
public:
    Lease()
        : s_(g_scratch->with([](ScratchList& free) {
              if (free.empty()) return std::make_unique<Scratch>();
              auto s = std::move(free.back());
              free.pop_back();
              return s;
          })) {}
    // Handing the set back, rather than freeing it, keeps its grown buffers and decompressor for
    // the next chunk.
    ~Lease() {
        g_scratch->with([this](ScratchList& free) { free.push_back(std::move(s_)); });
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Scratch& operator*() { return *s_; }

private:
    std::unique_ptr<Scratch> s_;
};

// ---------------------------------------------------------------------------
// Conversion to doubles

bool packed(const DatasetInfo& info) { return info.scale_factor || info.add_offset; }

// Packed values: value * scale + offset, fill values left as stored.
void unpack(const DatasetInfo& info, double* x, std::size_t n) {
    // Absent attributes act as identity: a missing scale is 1 and a missing offset is 0. For
    // example, scale 0.01 and offset 273 turn a stored 1500 into 288.
    const double scale = info.scale_factor.value_or(1.0);
    const double offset = info.add_offset.value_or(0.0);
    const std::optional<double> fill = info.fill_value;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        // The fill is compared with the stored value before scaling, so a fill of -9999 stays
        // -9999 in the output.
        if (fill && v == *fill) continue;
        x[i] = v * scale + offset;
    }
}

// Reads one element of T from an unaligned byte pointer. It copies the bytes into the unsigned
// integer of the same width, swaps them when the stored order is big-endian, then reinterprets the
// bits as T.
template <class T>
T load(const std::uint8_t* p, bool big_endian) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if (big_endian) u = std::byteswap(u);
    return std::bit_cast<T>(u);
}

template <class T>
void convert_as(const std::uint8_t* src, std::size_t n, double* dst, bool be) {
    // Testing the byte order once, outside the loops, keeps a constant flag inside each loop.
    if (be) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(load<T>(src + i * sizeof(T), true));
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(load<T>(src + i * sizeof(T), false));
    }
}

// Dispatches on the element kind. Kinds not listed leave dst unwritten.
void convert(Kind kind, bool be, const std::uint8_t* src, std::size_t n, double* dst) {
    switch (kind) {
        // One-byte kinds pass false because byte order does not matter for them. Char is read as
        // unsigned bytes.
        case Kind::I8: convert_as<std::int8_t>(src, n, dst, false); break;
        case Kind::U8:
        case Kind::Char: convert_as<std::uint8_t>(src, n, dst, false); break;
        case Kind::I16: convert_as<std::int16_t>(src, n, dst, be); break;
        case Kind::U16: convert_as<std::uint16_t>(src, n, dst, be); break;
        case Kind::I32: convert_as<std::int32_t>(src, n, dst, be); break;
        case Kind::U32: convert_as<std::uint32_t>(src, n, dst, be); break;
        case Kind::I64: convert_as<std::int64_t>(src, n, dst, be); break;
        case Kind::U64: convert_as<std::uint64_t>(src, n, dst, be); break;
        case Kind::F32: convert_as<float>(src, n, dst, be); break;
        case Kind::F64: convert_as<double>(src, n, dst, be); break;
    }
}

// Elements e0.. of a shuffled block of `total` elements: byte b of element e
// sits at planes[b * total + e]. Unshuffling and converting in one pass saves
// a full copy of the chunk; gathering from one pointer per byte plane keeps
// the loop vectorisable.
template <class T>
void convert_shuffled_as(const std::uint8_t* planes, std::size_t total, std::size_t e0, std::size_t n, double* dst, bool be) {
    // S is the element size and also the number of byte planes. U is the unsigned integer the
    // planes are assembled into. One-byte kinds are never routed here, so U has only the 2, 4 and
    // 8 byte cases.
    constexpr std::size_t S = sizeof(T);
    using U = std::conditional_t<S == 2, std::uint16_t, std::conditional_t<S == 4, std::uint32_t, std::uint64_t>>;
    // p[b] points at element e0 within plane b. For F32 with total 100 and e0 10, plane 2 starts
    // at planes + 2 * 100 + 10.
    const std::uint8_t* p[S];
    for (std::size_t b = 0; b < S; ++b) p[b] = planes + b * total + e0;
    if (be) {
        for (std::size_t i = 0; i < n; ++i) {
            U u = 0;
            // For big-endian data, plane 0 holds the most significant byte, so it is shifted
            // furthest, by 8 * (S - 1) bits.
            for (std::size_t b = 0; b < S; ++b) u |= static_cast<U>(static_cast<U>(p[b][i]) << (8 * (S - 1 - b)));
            dst[i] = static_cast<double>(std::bit_cast<T>(u));
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            U u = 0;
            // For little-endian data, plane b holds byte b, shifted by 8 * b bits.
            for (std::size_t b = 0; b < S; ++b) u |= static_cast<U>(static_cast<U>(p[b][i]) << (8 * b));
            dst[i] = static_cast<double>(std::bit_cast<T>(u));
        }
    }
}

void convert_shuffled(Kind kind, bool be, const std::uint8_t* planes, std::size_t total, std::size_t e0, std::size_t n,
                      double* dst) {
    switch (kind) {
        case Kind::I16: convert_shuffled_as<std::int16_t>(planes, total, e0, n, dst, be); break;
        case Kind::U16: convert_shuffled_as<std::uint16_t>(planes, total, e0, n, dst, be); break;
        case Kind::I32: convert_shuffled_as<std::int32_t>(planes, total, e0, n, dst, be); break;
        case Kind::U32: convert_shuffled_as<std::uint32_t>(planes, total, e0, n, dst, be); break;
        case Kind::I64: convert_shuffled_as<std::int64_t>(planes, total, e0, n, dst, be); break;
        case Kind::U64: convert_shuffled_as<std::uint64_t>(planes, total, e0, n, dst, be); break;
        case Kind::F32: convert_shuffled_as<float>(planes, total, e0, n, dst, be); break;
        case Kind::F64: convert_shuffled_as<double>(planes, total, e0, n, dst, be); break;
        default: break;  // one-byte kinds are never left shuffled
    }
}

// Reverses a byte shuffle: plane b of n bytes becomes byte b of each element. Bytes past the last
// whole element were never shuffled and are copied as they are. For len 10 and s 4, n is 2, eight
// bytes are regrouped and the last two are copied.
void unshuffle(const std::uint8_t* in, std::size_t len, std::size_t s, std::uint8_t* out) {
    const std::size_t n = len / s;
    for (std::size_t b = 0; b < s; ++b) {
        const std::uint8_t* plane = in + b * n;
        for (std::size_t i = 0; i < n; ++i) out[i * s + b] = plane[i];
    }
    std::memcpy(out + n * s, in + n * s, len - n * s);
}

// Large runs are converted by several workers.
constexpr std::size_t kParallelRun = std::size_t{1} << 19;
// kParallelRun and kRunGrain count elements: runs of 524288 or more are split into pieces of 65536
// for the pool.
constexpr std::size_t kRunGrain = std::size_t{1} << 16;

// Where decoded elements go: doubles, or the stored bytes.
struct DoubleTarget {
    double* out;
    Kind kind;
    bool big_endian;
    std::size_t elem_size;

    // The conversion can gather from byte planes directly, so decode_stored may leave a final
    // shuffle undone for this target.
    static constexpr bool keeps_shuffle = true;

    // e0 is the first element within the decoded chunk, d0 the first element within the output,
    // and len the run length. Each piece [b, e) converts the matching slice of both.
    void run(const std::uint8_t* chunk, std::size_t e0, std::size_t d0, std::size_t len) const {
        auto body = [&](std::size_t b, std::size_t e) {
            convert(kind, big_endian, chunk + (e0 + b) * elem_size, e - b, out + d0 + b);
        };
        if (len >= kParallelRun) {
            parallel::parallel_for_range(len, body, kRunGrain);
        } else {
            body(0, len);
        }
    }
    void run_shuffled(const std::uint8_t* planes, std::size_t total, std::size_t e0, std::size_t d0, std::size_t len) const {
        auto body = [&](std::size_t b, std::size_t e) {
            convert_shuffled(kind, big_endian, planes, total, e0 + b, e - b, out + d0 + b);
        };
        if (len >= kParallelRun) {
            parallel::parallel_for_range(len, body, kRunGrain);
        } else {
            body(0, len);
        }
    }
};

struct ByteTarget {
    std::uint8_t* out;
    std::size_t elem_size;

    // Because this is false, decode_stored always unshuffles for byte reads, so run_shuffled is
    // never reached.
    static constexpr bool keeps_shuffle = false;

    void run(const std::uint8_t* chunk, std::size_t e0, std::size_t d0, std::size_t len) const {
        std::memcpy(out + d0 * elem_size, chunk + e0 * elem_size, len * elem_size);
    }
    void run_shuffled(const std::uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t) const {}
};

// The part of the dataset a read returns: [start, start + count) per dimension.
struct Region {
    std::vector<std::uint64_t> start, count;
    // Product of count, filled in by make_region with overflow checks.
    std::uint64_t elements = 1;
};

// Copies the part of one chunk (at `offset`, of `chunk` sizes) that lies in
// the region and in the extent, merging contiguous runs.
template <class Emit>
void for_each_run(const std::vector<std::uint64_t>& dims, const Region& region, const std::vector<std::uint64_t>& offset,
                  const std::vector<std::uint64_t>& chunk, Emit&& emit) {
    // Works in row-major order. It intersects the chunk box with the region and the dataset extent
    // in each dimension, then walks every combination of the outer indices. Each step yields a run
    // along the last dimension.
    const std::size_t rank = dims.size();
    std::vector<std::uint64_t> lo(rank), hi(rank), cstride(rank), ostride(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        lo[k] = std::max(offset[k], region.start[k]);
        hi[k] = std::min({offset[k] + chunk[k], region.start[k] + region.count[k], dims[k]});
        // An empty intersection in any dimension means the chunk adds nothing to the read, and
        // nothing is emitted.
        if (hi[k] <= lo[k]) return;
    }
    // cstride and ostride are the element strides inside the chunk and inside the output region.
    std::uint64_t cs = 1, os = 1;
    for (std::size_t k = rank; k-- > 0;) {
        cstride[k] = cs;
        ostride[k] = os;
        cs *= chunk[k];
        os *= region.count[k];
    }
    // Every run has the same length, the overlap of the last dimension.
    const std::uint64_t len = hi[rank - 1] - lo[rank - 1];
    std::vector<std::uint64_t> i = lo;
    std::uint64_t pend_e = 0, pend_d = 0, pend_n = 0;
    while (true) {
        std::uint64_t e = 0, d = 0;
        for (std::size_t k = 0; k < rank; ++k) {
            e += (i[k] - offset[k]) * cstride[k];
            d += (i[k] - region.start[k]) * ostride[k];
        }
        // A run is merged with the pending one when it follows it both in the chunk and in the
        // output. For a 4x4 chunk at the origin of a 4x4 region, the four rows merge into one run
        // of 16. In an 8-wide region they stay four runs of 4, because the output jumps by 8.
        if (pend_n != 0 && e == pend_e + pend_n && d == pend_d + pend_n) {
            pend_n += len;
        } else {
            if (pend_n != 0) emit(pend_e, pend_d, pend_n);
            pend_e = e, pend_d = d, pend_n = len;
        }
        // Odometer step over the outer dimensions only; the last dimension is consumed whole by
        // each run. For rank 1 the loop body never runs, so exactly one run is produced.
        std::size_t k = rank - 1;
        bool done = true;
        while (k-- > 0) {
            if (++i[k] < hi[k]) {
                done = false;
                break;
            }
            i[k] = lo[k];
        }
        if (done) break;
    }
    if (pend_n != 0) emit(pend_e, pend_d, pend_n);
}

// 1032 is deflate's largest expansion ratio; the slack of 64 allows for tiny streams and the zlib
// wrapper.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 64;

std::string inflate_error(libdeflate_result r) {
    switch (r) {
        case LIBDEFLATE_BAD_DATA: return "inflate: invalid or corrupt compressed data";
        case LIBDEFLATE_INSUFFICIENT_SPACE: return "inflate: data decompresses to more than the chunk size";
        case LIBDEFLATE_SHORT_OUTPUT: return "inflate: data decompresses to less than the chunk size";
        default: return "inflate: decoding failed";
    }
}

// One chunk decoded through the pipeline into scratch buffers: its
// elements, byte planes still apart when `shuffled` says so.
struct Decoded {
    // Points into one of the scratch buffers of the set it was decoded with, so it is valid only
    // while that set stays leased.
    const std::uint8_t* data = nullptr;
    std::size_t total = 0;                // elements
    std::optional<std::size_t> shuffled;  // element size of a deferred unshuffle
};

// A deferred unshuffle leaves the planes for the conversion to doubles to
// gather from, which saves a full copy of the chunk.
Result<Decoded> decode_stored(const Source& src, const DatasetInfo& info, const ChunkRecord& rec, Scratch& s,
                              bool keeps_shuffle) {
    // want is the byte size of one full chunk: the element size times every chunk dimension.
    const std::uint64_t want = [&] {
        std::uint64_t n = info.elem_size;
        for (std::uint64_t c : info.layout.chunk) n *= c;
        return n;
    }();
    if (rec.size > src.size()) return fail_nc("Chunk at 0x" + hex(rec.address) + " is larger than the file");
    // The stored bytes land in buffer a, which starts out as the holding buffer.
    std::uint8_t* cur = s.a.ensure(std::max<std::uint64_t>(rec.size, 1));
    std::size_t len = static_cast<std::size_t>(rec.size);
    auto r = src.read_into(rec.address, len, cur);
    if (!r) return std::unexpected(r.error());
    Buffer* spare = &s.b;
    Buffer* holding = &s.a;

    std::optional<std::size_t> shuffled;  // element size of a deferred unshuffle
    const std::size_t nf = info.filters.size();
    // Filters are undone in reverse of their listed order. Bit i of the chunk's mask marks filter
    // i as skipped for this chunk, and only the first 32 filters can be skipped this way.
    for (std::size_t i = nf; i-- > 0;) {
        if (i < 32 && (rec.mask >> i) & 1u) continue;
        const Filter& f = info.filters[i];
        switch (f.id) {
            // Only the trailing four checksum bytes are dropped from the length.
            case static_cast<std::uint16_t>(FilterId::Fletcher32):
                if (len < 4) return fail_nc("Chunk at 0x" + hex(rec.address) + " is too short for its checksum");
                len -= 4;
                break;
            case static_cast<std::uint16_t>(FilterId::Deflate): {
                // Deflate expands at most 1032:1; a chunk whose stored bytes
                // cannot reach its size is refused before its buffer exists.
                if (want > std::uint64_t{len} * kMaxDeflateRatio + kDeflateSlack) {
                    return fail_nc("Chunk at 0x" + hex(rec.address) + " of " + std::to_string(len) +
                                   " stored bytes cannot inflate to its " + std::to_string(want) + " bytes");
                }
                if (s.inflater == nullptr) s.inflater = libdeflate_alloc_decompressor();
                if (s.inflater == nullptr) return fail_nc("inflate: out of memory");
                // Output capacity is exactly one chunk. A stream that decodes to more fails with
                // insufficient space; a shorter one is reported through got.
                std::uint8_t* out = spare->ensure(want);
                std::size_t got = 0;
                const libdeflate_result res =
                    libdeflate_zlib_decompress_ex(s.inflater, cur, len, out, want, nullptr, &got);
                if (res != LIBDEFLATE_SUCCESS) return fail_nc(inflate_error(res));
                // The buffer just written becomes the holding one, and the old input buffer is
                // free for the next filter.
                std::swap(spare, holding);
                cur = out;
                len = got;
                break;
            }
            case static_cast<std::uint16_t>(FilterId::Shuffle): {
                // The first filter parameter is the element size; 4 is used when none is given.
                // Sizes below 2 make the shuffle a no-op.
                const std::size_t es = f.values.empty() ? 4 : f.values[0];
                if (es < 2) break;
                // last is true when every filter before i in the list is masked off for this
                // chunk, so this unshuffle would be the final decoding step.
                bool last = true;
                for (std::size_t j = 0; j < i; ++j) {
                    if (!(j < 32 && (rec.mask >> j) & 1u)) last = false;
                }
                // The unshuffle is deferred only when the planes are exactly one full chunk of
                // this dataset's elements. Then d.total elements times es bytes match the plane
                // layout that convert_shuffled expects.
                if (keeps_shuffle && last && es == info.elem_size && len == want && info.kind != Kind::Char) {
                    shuffled = es;
                    break;
                }
                std::uint8_t* out = spare->ensure(std::max<std::size_t>(len, 1));
                unshuffle(cur, len, es, out);
                std::swap(spare, holding);
                cur = out;
                break;
            }
            default:
                return fail_nc("Unsupported filter " + std::to_string(f.id) + " in dataset " + info.name);
        }
    }
    // A short result is an error; bytes beyond want are ignored.
    if (len < want) {
        return fail_nc("Chunk at 0x" + hex(rec.address) + " holds " + std::to_string(len) + " bytes, expected " +
                       std::to_string(want));
    }
    return Decoded{cur, static_cast<std::size_t>(want / info.elem_size), shuffled};
}

// Decodes one chunk's stored bytes through the pipeline and emits the part
// inside the region to the target.
template <class Target>
Result<void> decode_chunk(const Source& src, const DatasetInfo& info, const Region& region, const ChunkRecord& rec,
                          const Target& target) {
    // The lease lives until every run of this chunk has been emitted, because d->data points into
    // its buffers.
    Lease lease;
    auto d = decode_stored(src, info, rec, *lease, Target::keeps_shuffle);
    if (!d) return std::unexpected(d.error());
    for_each_run(info.dims, region, rec.offset, info.layout.chunk, [&](std::uint64_t e0, std::uint64_t d0, std::uint64_t n) {
        if (d->shuffled) {
            target.run_shuffled(d->data, d->total, e0, d0, n);
        } else {
            target.run(d->data, e0, d0, n);
        }
    });
    return {};
}

// The chunk records of a read. Distinct chunks share no storage, so a real
// file never asks for more stored bytes than it holds, nor more decoded
// bytes than they expand to.
Result<std::vector<ChunkRecord>> plausible_chunks(const Source& src, const DatasetInfo& info,
                                                  std::optional<std::uint64_t> t) {
    // Each record is counted as one full decoded chunk. Overflow of either running sum is refused
    // like an oversized total.
    auto records = collect_chunks(src, info, t);
    if (!records) return std::unexpected(records.error());
    std::uint64_t want = info.elem_size, stored = 0, decoded = 0;
    for (std::uint64_t c : info.layout.chunk) want *= c;
    for (const ChunkRecord& rec : *records) {
        // Stored bytes may reach twice the file size plus 1 MiB before the records are refused.
        if (!checked_add(stored, rec.size, stored) || !checked_add(decoded, want, decoded) ||
            stored > 2 * src.size() + (std::uint64_t{1} << 20) || decoded > src.plausible_decoded_bytes()) {
            return fail_nc("Chunks of dataset " + info.name + " need more data than the file can hold");
        }
    }
    return records;
}

// Whether the chunks of `records` hold every value of the region, so that
// none keeps the fill value. A record a damaged file repeats, or one off the
// chunk grid, covers nothing more.
bool chunks_cover(const DatasetInfo& info, const Region& region, const std::vector<ChunkRecord>& records) {
    const std::vector<std::uint64_t>& chunk = info.layout.chunk;
    const std::size_t rank = info.dims.size();
    // An empty region is covered trivially, and any shape mismatch counts as not covered, so the
    // caller then writes the fill first.
    if (region.elements == 0) return true;
    if (chunk.size() < rank || region.start.size() != rank || region.count.size() != rank) return false;
    std::vector<std::uint64_t> first(rank), cells(rank);
    std::uint64_t total = 1;  // at most region.elements: each cell holds a value of it
    for (std::size_t k = 0; k < rank; ++k) {
        if (chunk[k] == 0) return false;
        first[k] = region.start[k] / chunk[k];
        // Worked example: region start 5, count 10, chunk 4. Cells run from 5 / 4 = 1 to 14 / 4 =
        // 3, so there are 3 cells, and records at offsets 4, 8 and 12 cover them.
        cells[k] = (region.start[k] + region.count[k] - 1) / chunk[k] - first[k] + 1;
        total *= cells[k];
    }
    std::vector<bool> seen(total);
    std::uint64_t found = 0;
    for (const ChunkRecord& rec : records) {
        if (rec.offset.size() < rank) continue;
        std::uint64_t cell = 0;
        bool inside = true;
        // The cell index is a row-major mixed-radix number over the cells grid. Once a dimension
        // falls outside, the loop stops and the partial cell value is not used.
        for (std::size_t k = 0; k < rank && inside; ++k) {
            const std::uint64_t c = rec.offset[k] / chunk[k];
            inside = rec.offset[k] % chunk[k] == 0 && c >= first[k] && c - first[k] < cells[k];
            cell = cell * cells[k] + (c - first[k]);
        }
        // seen makes a repeated record count once, so duplicates cannot make up for a missing
        // chunk.
        if (inside && !seen[cell]) {
            seen[cell] = true;
            ++found;
        }
    }
    return found == total;
}

// Every record is decoded on the pool, even after one fails. Errors are kept by record index, so
// the one returned is the first in record order whatever the timing.
template <class Target>
Result<void> decode_chunks(const Source& src, const DatasetInfo& info, const Region& region,
                           const std::vector<ChunkRecord>& records, const Target& target) {
    std::vector<std::optional<WrfError>> errors(records.size());
    parallel::parallel_for(records.size(), [&](std::size_t i) {
        auto r = decode_chunk(src, info, region, records[i], target);
        if (!r) errors[i] = r.error();
    });
    for (auto& e : errors) {
        if (e) return std::unexpected(std::move(*e));
    }
    return {};
}

template <class Target>
Result<void> read_chunked(const Source& src, const DatasetInfo& info, const Region& region, std::optional<std::uint64_t> t,
                          const Target& target) {
    auto records = plausible_chunks(src, info, t);
    if (!records) return std::unexpected(records.error());
    return decode_chunks(src, info, region, *records, target);
}

// With t, only index t of the first dimension is read; otherwise the whole extent. out_size is the
// byte width of each result element. The byte bound uses the larger of it and the stored width, so
// a read into doubles is checked at 8 bytes each even for 2-byte data.
Result<Region> make_region(const Source& src, const DatasetInfo& info, std::optional<std::uint64_t> t, std::size_t out_size) {
    Region region;
    region.start.assign(info.dims.size(), 0);
    region.count = info.dims;
    if (t) {
        region.start[0] = *t;
        region.count[0] = 1;
    }
    for (std::uint64_t c : region.count) {
        if (!checked_mul(region.elements, c, region.elements)) return fail_nc("Dataset " + info.name + " is too large to read");
    }
    std::uint64_t bytes;
    if (!checked_mul(region.elements, std::max(out_size, info.elem_size), bytes) || bytes > src.plausible_decoded_bytes()) {
        return fail_nc("Dataset " + info.name + " is too large to read");
    }
    return region;
}

// The stored bytes of a contiguous or compact dataset for the region, which
// is either everything or one index of the first dimension.
Result<std::pair<std::uint64_t, std::uint64_t>> stored_range(const DatasetInfo& info, const Region& region) {
    // Example: dims 10x100 of 4-byte elements with t 3 give 100 elements, 400 bytes and offset
    // 1200.
    const std::uint64_t bytes = region.elements * info.elem_size;
    const std::uint64_t first = region.start.empty() ? 0 : region.start[0];
    const std::uint64_t offset = first * bytes;  // one index of dim 0 is `bytes` long
    // The division test catches overflow in first * bytes, and the last test catches overflow of
    // offset + bytes.
    if (offset / (bytes == 0 ? 1 : bytes) != first || offset + bytes > info.layout.size || offset + bytes < offset) {
        return fail_nc("Storage of dataset " + info.name + " holds " + std::to_string(info.layout.size) +
                       " bytes, fewer than its shape needs");
    }
    return std::pair{offset, bytes};
}

}  // namespace

}  // namespace wrf::h5

namespace wrf {

using namespace h5;

Result<std::vector<double>> Hdf5File::Impl::read_values(const DatasetInfo& info, std::optional<std::uint64_t> t) const {
    std::vector<double> out;
    // A null dataspace, no layout, or contiguous storage never allocated all read as no values.
    if (info.null_space) return out;
    const Layout& l = info.layout;
    if (l.cls == Layout::None) return out;
    if (l.cls == Layout::Contiguous && (l.address == kUndefined || l.size == 0)) return out;
    if (info.kind == Kind::Char && info.elem_size != 1) {
        // Fixed-length strings longer than one byte: every byte is a value.
        auto bytes = read_bytes(info);
        if (!bytes) return std::unexpected(bytes.error());
        out.resize(bytes->size());
        convert(Kind::U8, false, bytes->data(), bytes->size(), out.data());
        return out;
    }
    // The region bound is checked at 8 bytes per element because the result is doubles.
    auto region = make_region(*src, info, t, sizeof(double));
    if (!region) return std::unexpected(region.error());
    const std::size_t n = static_cast<std::size_t>(region->elements);
    // Values of chunks never written read as the fill value; every other
    // layout, and chunks that cover the region, write each value, and then
    // the array needs no clearing.
    std::vector<ChunkRecord> records;
    // Stays 0 when the dataset has no fill bytes; otherwise the one stored fill element is
    // converted with the dataset's own kind and order.
    double fill = 0.0;
    bool gaps = false;
    if (l.cls == Layout::Chunked) {
        auto r = plausible_chunks(*src, info, t);
        if (!r) return std::unexpected(r.error());
        records = std::move(*r);
        if (!info.fill.empty()) convert(info.kind, info.big_endian, info.fill.data(), 1, &fill);
        // Gaps are only looked for in chunked layouts; contiguous and compact storage write every
        // value.
        gaps = !chunks_cover(info, *region, records);
    }
    // Only a zero fill with gaps needs the array to start cleared. A nonzero fill is written
    // below, and without gaps the decode overwrites every element.
    out = gaps && fill == 0.0 ? fresh_doubles(n) : fresh_doubles_for_overwrite(n);
    DoubleTarget target{out.data(), info.kind, info.big_endian, info.elem_size};

    if (l.cls == Layout::Chunked) {
        if (gaps && fill != 0.0) std::fill(out.begin(), out.end(), fill);
        auto r = decode_chunks(*src, info, *region, records, target);
        if (!r) return std::unexpected(r.error());
    } else {
        auto range = stored_range(info, *region);
        if (!range) return std::unexpected(range.error());
        // stored_range already checked the range against the layout size, and the compact bytes
        // are converted in place.
        if (l.cls == Layout::Compact) {
            convert(info.kind, info.big_endian, l.compact.data() + range->first, n, out.data());
        } else {
            std::uint64_t base;
            // The whole range is checked against the file once, so each block read below stays
            // inside it.
            if (!checked_add(l.address, range->first, base) || !src->contains(base, range->second)) {
                return fail_nc("Storage of dataset " + info.name + " runs past the end of the file");
            }
            // Blocks read and converted by the workers.
            constexpr std::size_t kBlock = std::size_t{1} << 18;
            // Blocks are 262144 elements. For 600000 elements that makes 3 blocks, the last
            // holding 75712.
            const std::size_t blocks = (n + kBlock - 1) / kBlock;
            std::vector<std::optional<WrfError>> errors(blocks);
            parallel::parallel_for(blocks, [&](std::size_t b) {
                const std::size_t e0 = b * kBlock;
                const std::size_t m = std::min(kBlock, n - e0);
                Lease lease;
                // Each block leases its own scratch, since workers run concurrently and must not
                // share a buffer.
                std::uint8_t* buf = (*lease).a.ensure(m * info.elem_size);
                auto r = src->read_into(base + e0 * info.elem_size, m * info.elem_size, buf);
                if (!r) {
                    errors[b] = r.error();
                    return;
                }
                convert(info.kind, info.big_endian, buf, m, out.data() + e0);
            });
            for (auto& e : errors) {
                if (e) return std::unexpected(std::move(*e));
            }
        }
    }

    // Unpacking runs after all values are in place, including fill values, which unpack leaves
    // unscaled.
    if (packed(info)) {
        parallel::parallel_for_range(
            n, [&](std::size_t b, std::size_t e) { unpack(info, out.data() + b, e - b); }, kRunGrain);
    }
    return out;
}

namespace {

// A slice stored as one whole chunk, held decoded (not yet converted) in a
// leased scratch set while the source lives.
class ChunkSlice final : public SliceSource {
public:
    // The lease keeps the buffers that d points into alive for as long as this source exists; d
    // itself only refers to them.
    ChunkSlice(std::shared_ptr<const DatasetInfo> info, std::unique_ptr<Lease> lease, Decoded d)
        : info_(std::move(info)), lease_(std::move(lease)), d_(d) {}
    std::size_t size() const override { return d_.total; }
    // The chunk is exactly the slice, so first and count index the chunk's elements directly.
    // Conversion and unpacking happen per call, on the requested range only.
    Result<void> read(std::size_t first, std::size_t count, double* out) const override {
        const DatasetInfo& i = *info_;
        if (d_.shuffled) {
            convert_shuffled(i.kind, i.big_endian, d_.data, d_.total, first, count, out);
        } else {
            convert(i.kind, i.big_endian, d_.data + first * i.elem_size, count, out);
        }
        if (packed(i)) unpack(i, out, count);
        return {};
    }

private:
    std::shared_ptr<const DatasetInfo> info_;
    std::unique_ptr<Lease> lease_;
    Decoded d_;
};

}  // namespace

// Falls back to reading and converting everything into a HeldSlice unless the slice is stored as
// one chunk matching it exactly.
Result<std::unique_ptr<SliceSource>> Hdf5File::Impl::slice_source(std::shared_ptr<const DatasetInfo> info,
                                                                  std::optional<std::uint64_t> t) const {
    const DatasetInfo& d = *info;
    auto whole = [&]() -> Result<std::unique_ptr<SliceSource>> {
        auto values = read_values(d, t);
        if (!values) return std::unexpected(values.error());
        return std::unique_ptr<SliceSource>(std::make_unique<HeldSlice>(std::move(*values)));
    };
    // One chunk that is exactly the slice, as netCDF-4 writes a field chunked
    // by time; any other layout is read whole.
    if (d.null_space || d.layout.cls != Layout::Chunked || d.kind == Kind::Char) return whole();
    auto region = make_region(*src, d, t, sizeof(double));
    if (!region) return std::unexpected(region.error());
    auto records = plausible_chunks(*src, d, t);
    if (!records) return std::unexpected(records.error());
    // The comparison below reads rec.offset and the chunk sizes per dimension, so it requires a
    // single record and equal ranks.
    if (records->size() != 1 || d.layout.chunk.size() != d.dims.size()) return whole();
    const ChunkRecord& rec = records->front();
    for (std::size_t k = 0; k < d.dims.size(); ++k) {
        if (rec.offset[k] != region->start[k] || d.layout.chunk[k] != region->count[k]) return whole();
    }
    // The lease is heap-held because Lease cannot be moved, and ChunkSlice must take it over.
    auto lease = std::make_unique<Lease>();
    // keeps_shuffle is true so a final shuffle can stay deferred; ChunkSlice::read gathers from
    // the planes.
    auto decoded = decode_stored(*src, d, rec, **lease, true);
    if (!decoded) return std::unexpected(decoded.error());
    // A decoded chunk whose element count differs from the region cannot serve as the slice, so
    // the slice is read whole instead.
    if (decoded->total != region->elements) return whole();
    return std::unique_ptr<SliceSource>(std::make_unique<ChunkSlice>(std::move(info), std::move(lease), *decoded));
}

Result<Bytes> Hdf5File::Impl::read_bytes(const DatasetInfo& info) const {
    Bytes out;
    if (info.null_space) return out;
    const Layout& l = info.layout;
    if (l.cls == Layout::None) return out;
    if (l.cls == Layout::Contiguous && (l.address == kUndefined || l.size == 0)) return out;
    // Passing 1 as the output width makes the size bound use the stored element size.
    auto region = make_region(*src, info, std::nullopt, 1);
    if (!region) return std::unexpected(region.error());
    const std::size_t bytes = static_cast<std::size_t>(region->elements * info.elem_size);
    if (l.cls == Layout::Chunked) {
        out.resize(bytes);
        // Every element starts as the fill, and chunks present in the file then overwrite their
        // parts. Without fill bytes, missing chunks read as zero bytes from the resize.
        if (!info.fill.empty()) {
            for (std::size_t i = 0; i + info.elem_size <= bytes; i += info.elem_size) {
                std::memcpy(out.data() + i, info.fill.data(), info.elem_size);
            }
        }
        ByteTarget target{out.data(), info.elem_size};
        auto r = read_chunked(*src, info, *region, std::nullopt, target);
        if (!r) return std::unexpected(r.error());
        return out;
    }
    auto range = stored_range(info, *region);
    if (!range) return std::unexpected(range.error());
    // Compact storage returns a copy of the range within the compact bytes.
    if (l.cls == Layout::Compact) {
        return Bytes(l.compact.begin() + static_cast<std::ptrdiff_t>(range->first),
                     l.compact.begin() + static_cast<std::ptrdiff_t>(range->first + range->second));
    }
    std::uint64_t base;
    if (!checked_add(l.address, range->first, base)) return fail_nc("Storage of dataset " + info.name + " runs past the end of the file");
    // The positioned read of the range; unlike read_values, there is no separate contains check
    // before it.
    return src->read(base, range->second);
}

}  // namespace wrf
