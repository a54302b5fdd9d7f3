// Chunk indexes: v1 B-tree, single chunk, implicit, fixed array, extensible
// array and v2 B-tree. Each yields the records of the chunks a read needs.
#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "file/hdf5/hdf5_internal.hpp"

namespace wrf::h5 {

namespace {

// True only when b holds at least four bytes and they match the first four characters of s, so a
// short span is a mismatch rather than an over-read.
bool sig(ByteSpan b, const char* s) { return b.size() >= 4 && std::memcmp(b.data(), s, 4) == 0; }

// Rounds up, for example ceil_div(10, 4) = 2 + 1 = 3; b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// A read visits at most this many chunk positions, or one per byte of the
// file when that is more: beyond it the header describes no real file.
constexpr std::uint64_t kMinPositionBudget = std::uint64_t{1} << 20;

// Chunk grid of one dataset, built by make_grid and read by for_each_position and linear_index.
struct Grid {
    std::size_t rank;
    std::vector<std::uint64_t> chunk;
    std::vector<std::uint64_t> count;  // chunks per dimension over the current extent
    std::vector<std::uint64_t> down;   // linear-index strides over the maximum extent (index order)
    std::vector<std::size_t> order;    // dimension stored at each index position
};

// Strides of the linear chunk index. The fixed and extensible arrays and the
// implicit index number chunks row-major over the maximum extent; the
// extensible array first moves its unlimited dimension to the front.
Result<Grid> make_grid(const DatasetInfo& info, bool swizzle) {
    Grid g;
    g.rank = info.dims.size();
    g.chunk = info.layout.chunk;
    std::vector<std::uint64_t> max_count(g.rank);
    // Index of the first unlimited dimension other than 0; 0 doubles as none, which loses nothing
    // since dimension 0 already leads the order.
    std::size_t unlimited = 0;
    for (std::size_t k = 0; k < g.rank; ++k) {
        g.count.push_back(ceil_div(info.dims[k], g.chunk[k]));
        // max_dims is used only when it has one entry per dimension; otherwise the current sizes
        // stand as the maximum.
        const std::uint64_t m = info.max_dims.size() == g.rank ? info.max_dims[k] : info.dims[k];
        // An unlimited maximum adds no room beyond the current chunks, so strides over it follow
        // the current extent.
        if (m == kUndefined) {
            if (unlimited == 0 && k != 0) unlimited = k;
            max_count[k] = g.count[k];
        } else {
            // Taking the larger keeps a stride wide enough when a current size exceeds its
            // recorded maximum.
            max_count[k] = std::max(ceil_div(m, g.chunk[k]), g.count[k]);
        }
    }
    for (std::size_t k = 0; k < g.rank; ++k) g.order.push_back(k);
    // With swizzle the unlimited dimension moves to index position 0 and the rest keep their
    // order: for dims (A, B, C) with B unlimited the order becomes 1, 0, 2.
    if (swizzle && unlimited != 0) {
        g.order.erase(g.order.begin() + static_cast<std::ptrdiff_t>(unlimited));
        g.order.insert(g.order.begin(), unlimited);
    }
    g.down.assign(g.rank, 1);
    // Strides are built from the last position backward, so down[i] is the product of max_count
    // over the positions after i: max_count {3, 5} in order {0, 1} gives down {5, 1}. Position 0's
    // count is never multiplied in, since no stride needs it, and any overflow fails the dataset.
    std::uint64_t stride = 1;
    for (std::size_t i = g.rank; i-- > 0;) {
        g.down[i] = stride;
        if (i > 0 && !checked_mul(stride, max_count[g.order[i]], stride)) return fail_nc("Chunk grid too large");
    }
    return g;
}

// Unfiltered bytes of one full chunk: 4-byte elements in 10 x 20 chunks give 800.
std::uint64_t chunk_bytes(const DatasetInfo& info) {
    std::uint64_t n = info.elem_size;
    for (std::uint64_t c : info.layout.chunk) n *= c;  // checked when described
    return n;
}

// Chunks extending past the extent are stored unfiltered when the layout says so.
bool unfiltered_edge(const DatasetInfo& info, const std::vector<std::uint64_t>& offset) {
    // Bit 0 of the layout flags enables this; without it every chunk keeps the mask its index
    // stores.
    if (!(info.layout.flags & 0x01)) return false;
    // An edge chunk passes the current size in some dimension: with length 10 and chunks of 4, the
    // chunk at offset 8 reaches 12 and is one.
    for (std::size_t k = 0; k < offset.size(); ++k) {
        if (offset[k] + info.layout.chunk[k] > info.dims[k]) return true;
    }
    return false;
}

// Visits every chunk position (in scaled coordinates) a read needs.
template <class F>
Result<void> for_each_position(const Source& src, const Grid& g, const DatasetInfo& info, std::optional<std::uint64_t> t,
                               F&& f) {
    // A scalar dataset has no chunk positions, so nothing is visited.
    if (g.rank == 0) return {};
    std::vector<std::uint64_t> lo(g.rank, 0), hi = g.count;
    // With t, dimension 0 is limited to the one chunk row holding t: t = 7 with chunks of 4 gives
    // row 1. A t past the current length visits nothing.
    if (t) {
        if (*t >= info.dims[0]) return {};
        lo[0] = *t / g.chunk[0];
        hi[0] = lo[0] + 1;
    }
    // The count of positions is bounded before any is visited, so a header with huge extents fails
    // at once instead of iterating; an empty range in any dimension means nothing to visit.
    std::uint64_t total = 1;
    for (std::size_t k = 0; k < g.rank; ++k) {
        if (hi[k] <= lo[k]) return {};
        if (!checked_mul(total, hi[k] - lo[k], total) || total > std::max(kMinPositionBudget, src.size())) {
            return fail_nc("Too many chunks to read in dataset " + info.name);
        }
    }
    std::vector<std::uint64_t> s = lo;
    // Odometer order, last dimension fastest: ranges {0..1} x {0..2} visit (0,0), (0,1), (0,2),
    // (1,0) and on. The first failing call of f ends the walk with its error.
    while (true) {
        auto r = f(s);
        if (!r) return r;
        // Carries into earlier dimensions; a carry out of dimension 0 means every position was
        // visited.
        std::size_t k = g.rank;
        while (k-- > 0) {
            if (++s[k] < hi[k]) break;
            s[k] = lo[k];
            if (k == 0) return {};
        }
    }
}

// With down {5, 1}, scaled position (2, 4) gives 2*5 + 4 = 14. Going through order makes a
// swizzled dimension take the largest stride.
std::uint64_t linear_index(const Grid& g, const std::vector<std::uint64_t>& scaled) {
    std::uint64_t idx = 0;
    for (std::size_t i = 0; i < g.rank; ++i) idx += scaled[g.order[i]] * g.down[i];
    return idx;
}

// Keeps records that lie on the grid inside the extent, once each, and that
// hold time t when given.
class RecordSink {
public:
    // The sink holds references to info and out, so both must outlive it; collect_chunks keeps all
    // three in one scope.
    RecordSink(const DatasetInfo& info, std::optional<std::uint64_t> t, std::vector<ChunkRecord>& out)
        : info_(info), t_(t), out_(out) {}

    // Checks run in a fixed order, alignment, extent, then duplicates, all before the t filter, so
    // every record the index yields is checked even when only one time is kept.
    Result<void> add(ChunkRecord rec) {
        const auto& chunk = info_.layout.chunk;
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            // An offset must be a multiple of the chunk extent: 8 with chunks of 4 passes, 6
            // fails.
            if (rec.offset[k] % chunk[k] != 0) {
                return fail_nc("Chunk offset " + std::to_string(rec.offset[k]) + " is not on the chunk grid");
            }
        }
        // Shrinking a dataset deletes the chunks it no longer reaches, so a
        // stored chunk outside the extent is damage, not a chunk to skip.
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            if (rec.offset[k] >= info_.dims[k]) {
                return fail_nc("Chunk offset " + std::to_string(rec.offset[k]) + " lies outside dimension " +
                               std::to_string(k) + " of dataset " + info_.name + " (length " +
                               std::to_string(info_.dims[k]) + ")");
            }
        }
        // The set keys on the full offset, so a second record for one chunk fails whether or not
        // its time is wanted.
        if (!seen_.insert(rec.offset).second) {
            std::string at;
            for (std::uint64_t o : rec.offset) at += (at.empty() ? "" : ", ") + std::to_string(o);
            return fail_nc("Chunk at [" + at + "] of dataset " + info_.name + " is indexed twice");
        }
        // Keeps a record only when t lies in [offset[0], offset[0] + chunk[0]); the subtraction
        // cannot wrap because offset[0] <= t is tested first.
        if (t_ && !(rec.offset[0] <= *t_ && *t_ - rec.offset[0] < chunk[0])) return {};
        // An undefined address marks a chunk never written; it is dropped without error.
        if (rec.address == kUndefined) return {};
        // In a filter mask a set bit skips that filter, so all ones marks the chunk as stored with
        // none applied.
        if (unfiltered_edge(info_, rec.offset)) rec.mask = ~std::uint32_t{0};
        out_.push_back(std::move(rec));
        return {};
    }

private:
    // Folds each coordinate into the running hash in order; equal offsets always hash alike, as
    // the set requires.
    struct Hash {
        std::size_t operator()(const std::vector<std::uint64_t>& v) const {
            std::size_t h = 0;
            for (std::uint64_t x : v) h = h * 1000003u ^ std::hash<std::uint64_t>{}(x);
            return h;
        }
    };
    const DatasetInfo& info_;
    std::optional<std::uint64_t> t_;
    std::vector<ChunkRecord>& out_;
    std::unordered_set<std::vector<std::uint64_t>, Hash> seen_;
};

// ---------------------------------------------------------------------------
// v1 B-tree (type 1)

struct BTree1Walk {
    const Source& src;
    std::size_t rank;
    RecordSink& sink;
    // Node addresses already visited; a second arrival means child pointers loop or share a node.
    std::unordered_set<std::uint64_t> seen;
    // Set in collect_chunks from the file size and shared by every node of the walk, so it bounds
    // the total entries of the tree.
    std::uint64_t budget;  // entries still allowed
    std::vector<std::uint64_t> last;  // offset of the previous chunk, in tree order
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stored;  // [address, end) of every chunk

    // The tree keeps its chunks sorted by offset; damage to a node's keys or
    // child pointers shows as a chunk out of order, off the grid, outside the
    // extent, empty or nowhere.
    Result<void> node(std::uint64_t b, int expect_level) {
        // A node needs its 24-byte header inside the file and past the superblock: signature, node
        // type, level, a 2-byte entry count and two 8-byte sibling addresses.
        if (b < kSuperblockEnd || !src.contains(b, 24)) {
            const char* what = b < kSuperblockEnd ? " lies inside the superblock" : " lies outside the file";
            return fail_nc("B-tree node address 0x" + hex(b) + what);
        }
        // Inserting before reading makes a pointer cycle fail on its second arrival instead of
        // recursing without end.
        if (!seen.insert(b).second) return fail_nc("B-tree node 0x" + hex(b) + " is reached twice");
        auto head = src.read(b, 24);
        if (!head) return std::unexpected(head.error());
        if (!sig(*head, "TREE")) return fail_nc("Expected TREE at 0x" + hex(b) + ", got " + got_list(ByteSpan(*head).first(4)));
        if ((*head)[4] != 1) {
            return fail_nc("Expected B-tree v1 node_type=1 (raw data chunks), got " + std::to_string((*head)[4]));
        }
        // expect_level is -1 only for the root; below it each child must sit exactly one level
        // under its parent, so a damaged level can neither stop nor extend the descent.
        const int level = (*head)[5];
        if (expect_level >= 0 && level != expect_level) {
            return fail_nc("B-tree node 0x" + hex(b) + " has level " + std::to_string(level) + ", expected " +
                           std::to_string(expect_level));
        }
        // A root has no siblings; other nodes' siblings are nodes of the file.
        for (std::uint64_t sibling : {le(head->data() + 8, 8), le(head->data() + 16, 8)}) {
            // For the root only an undefined sibling passes; other nodes may also name a different
            // node whose header fits in the file.
            const bool ok = sibling == kUndefined || (expect_level >= 0 && sibling != b && src.contains(sibling, 24));
            if (!ok) return fail_nc("B-tree node 0x" + hex(b) + " has a sibling at 0x" + hex(sibling));
        }
        const std::size_t entries = le(head->data() + 6, 2);
        // Only a root may be empty: a split never leaves a child without entries.
        if (entries == 0 && (expect_level >= 0 || level > 0)) {
            return fail_nc("B-tree node 0x" + hex(b) + " at level " + std::to_string(level) + " has no entries");
        }
        // Entries are charged to the shared budget before the body is read, which bounds both this
        // read and the total work.
        if (entries > budget) return fail_nc("B-tree at 0x" + hex(b) + " holds more entries than the file can");
        budget -= entries;
        // A key is 4 bytes of chunk size, 4 of filter mask and rank + 1 offsets of 8 bytes, the
        // extra one being the element offset; at rank 3 a key is 40 bytes.
        const std::size_t key = 8 + 8 * (rank + 1);
        // Keys and child addresses alternate, with one more key after the last child: 2 entries at
        // rank 3 read 2*48 + 40 = 136 bytes.
        auto body = src.read(b + 24, std::uint64_t{entries} * (key + 8) + key);
        if (!body) return std::unexpected(body.error());
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* k = body->data() + i * (key + 8);
            const std::uint64_t child = le(k + key, 8);
            // Internal entries recurse at once, depth first, so leaf chunks reach check and the
            // sink in tree order, which the ordering test on last relies on.
            if (level > 0) {
                auto r = node(child, level - 1);
                if (!r) return r;
                continue;
            }
            ChunkRecord rec;
            rec.size = le(k, 4);
            rec.mask = static_cast<std::uint32_t>(le(k + 4, 4));
            for (std::size_t d = 0; d < rank; ++d) rec.offset.push_back(le(k + 8 + 8 * d, 8));
            rec.address = child;
            // The key's final 8 bytes hold the element offset.
            auto r = check(b, i, rec, le(k + 8 + 8 * rank, 8));
            if (!r) return r;
            // last and stored change only after a chunk passes check.
            last = rec.offset;
            stored.emplace_back(rec.address, rec.address + rec.size);
            r = sink.add(std::move(rec));
            if (!r) return r;
        }
        return {};
    }

    // Only reads last, which node updates after this returns success.
    Result<void> check(std::uint64_t b, std::size_t i, const ChunkRecord& rec, std::uint64_t element_offset) const {
        const std::string where = "entry " + std::to_string(i) + " of B-tree node 0x" + hex(b);
        // The key's last offset runs along the element's bytes: always 0.
        if (element_offset != 0) return fail_nc("Chunk key of " + where + " has element offset " + std::to_string(element_offset));
        if (rec.size == 0) return fail_nc("Chunk of " + where + " has a stored size of 0");
        if (rec.address < kSuperblockEnd || !src.contains(rec.address, rec.size)) {
            const char* what = rec.address < kSuperblockEnd ? " lies inside the superblock" : " lies outside the file";
            return fail_nc("Chunk of " + where + " at 0x" + hex(rec.address) + what);
        }
        // Offsets must rise strictly in lexicographic order, so an equal offset fails here as out
        // of order before the sink could call it a duplicate: after (0, 4), (0, 8) passes and (0,
        // 4) fails.
        if (!last.empty() && !std::lexicographical_compare(last.begin(), last.end(), rec.offset.begin(), rec.offset.end())) {
            return fail_nc("Chunk keys of " + where + " are out of order");
        }
        return {};
    }

    // Each chunk has storage of its own: chunks that share bytes mean a
    // child address was damaged.
    Result<void> check_storage() {
        // After sorting by address an overlap can only be with the previous range: [100, 200) then
        // [150, 250) fails, [100, 200) then [200, 300) passes.
        std::sort(stored.begin(), stored.end());
        for (std::size_t i = 1; i < stored.size(); ++i) {
            if (stored[i].first < stored[i - 1].second) {
                return fail_nc("Chunks at 0x" + hex(stored[i - 1].first) + " and 0x" + hex(stored[i].first) +
                               " share stored bytes");
            }
        }
        return {};
    }
};

// ---------------------------------------------------------------------------
// Fixed array

// Array entries: an address, and for filtered chunks a size of 1 to 8 bytes
// and a filter mask.
bool entry_size_ok(std::uint8_t client, std::size_t esize) {
    // An unfiltered entry (client 0) is the 8-byte address alone; a filtered one (client 1) adds a
    // size of 1 to 8 bytes and a 4-byte mask, 13 to 20 bytes in all. Any other client fails.
    if (client == 0) return esize == 8;
    return client == 1 && esize >= 8 + 1 + 4 && esize <= 8 + 8 + 4;
}

Result<void> fixed_array(const Source& src, const DatasetInfo& info, std::optional<std::uint64_t> t, RecordSink& sink) {
    const std::uint64_t h = info.layout.address;
    auto head = src.read(h, 28);
    if (!head) return std::unexpected(head.error());
    if (!sig(*head, "FAHD")) return fail_nc("Expected FAHD at 0x" + hex(h) + ", got " + got_list(ByteSpan(*head).first(4)));
    // The header checksum covers its first 24 bytes.
    auto ok = verify_checksum(*head, 24, "fixed array header", h);
    if (!ok) return ok;
    // Header bytes: 5 client, 6 entry size, 7 page bits, 8 to 15 entry count, 16 to 23 data block
    // address.
    const std::uint8_t client = (*head)[5];
    const std::size_t esize = (*head)[6];
    const unsigned page_bits = (*head)[7];
    const std::uint64_t nelmts = le(head->data() + 8, 8);
    const std::uint64_t dblock = le(head->data() + 16, 8);
    if (!entry_size_ok(client, esize) || page_bits > 32) return fail_nc("Malformed fixed array header at 0x" + hex(h));
    // No data block means no chunk was ever written: no records and no error.
    if (dblock == kUndefined) return {};
    auto dhead = src.read(dblock, 4);
    if (!dhead) return std::unexpected(dhead.error());
    if (!sig(*dhead, "FADB")) return fail_nc("Expected FADB at 0x" + hex(dblock) + ", got " + got_list(*dhead));

    // page_n entries make a page; paging applies only when the array holds more entries than one
    // page.
    const std::uint64_t page_n = std::uint64_t{1} << page_bits;
    const bool paged = nelmts > page_n;
    const std::uint64_t npages = paged ? ceil_div(nelmts, page_n) : 0;
    const std::uint64_t bitmap = ceil_div(npages, 8);
    // Entries start after the 14-byte block prefix and, when paged, after the page bitmap and its
    // checksum. With 1000 entries and 8 page bits: 256 per page, 4 pages, a 1-byte bitmap, entries
    // from 14 + 1 + 4 = 19.
    const std::uint64_t start = 14 + (paged ? bitmap + 4 : 0);
    // The whole block, entries and page checksums, must lie in the file.
    std::uint64_t span;
    // Bounding nelmts by the file size first keeps the product small; the span adds one 4-byte
    // checksum per page, or one in all, so the example needs 19 + 1000*esize + 16 bytes.
    if (nelmts > src.size() || !checked_mul(nelmts, esize, span) || !checked_add(span, start + 4 * (paged ? npages : 1), span) ||
        !src.contains(dblock, span)) {
        return fail_nc("Fixed array data block at 0x" + hex(dblock) + " runs past the end of the file");
    }
    auto block = src.read(dblock, span);
    if (!block) return std::unexpected(block.error());
    // The bitmap has one bit per page, most significant first: page 0 is 0x80 of the first byte.
    const std::uint8_t* bits = block->data() + 14;
    // Unpaged: one checksum after the elements. Paged: one after the page
    // bitmap, and one after each page, checked when the page is used.
    ok = verify_checksum(*block, paged ? 14 + bitmap : 14 + nelmts * esize, "fixed array data block", dblock);
    if (!ok) return ok;
    // Each page is verified at most once, when a visited position first falls in it; pages no read
    // touches are never checked.
    std::vector<bool> page_checked(paged ? npages : 0, false);

    // Fixed arrays number chunks without the swizzle.
    auto grid = make_grid(info, false);
    if (!grid) return std::unexpected(grid.error());
    const std::uint64_t unfiltered = chunk_bytes(info);
    return for_each_position(src, *grid, info, t, [&](const std::vector<std::uint64_t>& s) -> Result<void> {
        const std::uint64_t idx = linear_index(*grid, s);
        // Positions past the array's entries have no entry and are skipped.
        if (idx >= nelmts) return {};
        std::uint64_t at = start + idx * esize;
        if (paged) {
            const std::uint64_t page = idx / page_n;
            // A clear bit marks a page never written, so its chunks are skipped.
            if (!(bits[page / 8] & (0x80 >> (page % 8)))) return {};
            // Each page is its entries followed by a 4-byte checksum, so page p starts p times
            // (page_n*esize + 4) bytes after start.
            const std::uint64_t page_at = start + page * (page_n * esize + 4);
            if (!page_checked[page]) {
                // The last page may be short: in the example page 3 holds 1000 - 768 = 232
                // entries.
                const std::uint64_t in_page = std::min(page_n, nelmts - page * page_n);
                auto good = verify_checksum(ByteSpan(*block).subspan(page_at), in_page * esize, "fixed array data block page",
                                            dblock + page_at);
                if (!good) return good;
                page_checked[page] = true;
            }
            at = page_at + (idx % page_n) * esize;
        }
        const std::uint8_t* e = block->data() + at;
        ChunkRecord rec;
        rec.address = le(e, 8);
        // Only filtered entries store a size, in the bytes between the address and the trailing
        // 4-byte mask; unfiltered chunks take the full chunk size and mask 0.
        rec.size = client == 1 ? le(e + 8, esize - 12) : unfiltered;
        rec.mask = client == 1 ? static_cast<std::uint32_t>(le(e + esize - 4, 4)) : 0;
        // Scaled positions become element offsets: scaled 3 with chunks of 4 is offset 12.
        for (std::size_t k = 0; k < s.size(); ++k) rec.offset.push_back(s[k] * info.layout.chunk[k]);
        return sink.add(std::move(rec));
    });
}

// ---------------------------------------------------------------------------
// Extensible array

class ExtensibleArray {
public:
    // Reads and checks the header and index block; the array keeps a pointer to src, which must
    // outlive it.
    static Result<ExtensibleArray> open(const Source& src, std::uint64_t h);
    // The element's bytes, or nothing for an element never written.
    Result<std::optional<Bytes>> get(std::uint64_t idx);
    std::uint8_t client() const { return client_; }
    std::size_t element_size() const { return esize_; }

private:
    // One super block: its data block count, entries per data block, the first element it covers
    // (counted after the index block's own elements) and the data blocks before it.
    struct SuperInfo {
        std::uint64_t ndblks, dblk_nelmts, start_idx, start_dblk;
    };
    Result<std::optional<Bytes>> from_data_block(std::uint64_t addr, std::uint64_t nelmts, std::uint64_t off);

    const Source* src_ = nullptr;
    std::uint8_t client_ = 0;
    std::size_t esize_ = 0;
    // Bytes of the block offset field in the super and data block prefixes.
    std::size_t arr_off_size_ = 0;
    std::uint64_t iblock_elmts_ = 0;
    std::uint64_t min_elmts_ = 0;
    std::uint64_t page_n_ = 0;
    // Number of leading super blocks whose data block addresses sit in the index block itself.
    std::size_t iblock_sblks_ = 0;
    std::vector<SuperInfo> sblk_;
    // The index block as read, checksum included; empty when the array has no index block.
    Bytes iblock_;
    // Offsets in iblock_ of the data block addresses and of the super block addresses.
    std::size_t dblk_at_ = 0, sblk_at_ = 0;
    // Blocks by address, each read and checked once; data blocks stay only while cached_ fits the
    // budget in from_data_block.
    std::unordered_map<std::uint64_t, Bytes> super_blocks_;
    std::unordered_map<std::uint64_t, Bytes> data_blocks_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> checked_pages_;  // (block, page) verified
    // Total bytes held in data_blocks_.
    std::uint64_t cached_ = 0;
};

Result<ExtensibleArray> ExtensibleArray::open(const Source& src, std::uint64_t h) {
    auto head = src.read(h, 72);
    if (!head) return std::unexpected(head.error());
    if (!sig(*head, "EAHD")) return fail_nc("Expected EAHD at 0x" + hex(h) + ", got " + got_list(ByteSpan(*head).first(4)));
    // The header checksum covers the first 68 of its 72 bytes.
    auto ok = verify_checksum(*head, 68, "extensible array header", h);
    if (!ok) return std::unexpected(ok.error());
    const std::uint8_t* p = head->data();
    ExtensibleArray ea;
    ea.src_ = &src;
    ea.client_ = p[5];
    ea.esize_ = p[6];
    // Header bytes: 5 client, 6 entry size, 7 bits of the largest element count, 8 elements in the
    // index block, 9 min_elmts, 10 min_ptrs, 11 page bits; the index block address is at 60.
    const unsigned max_bits = p[7];
    ea.iblock_elmts_ = p[8];
    ea.min_elmts_ = p[9];
    const std::uint64_t min_ptrs = p[10];
    const unsigned page_bits = p[11];
    const std::uint64_t iblock = le(p + 60, 8);
    // min_elmts_ and min_ptrs must be powers of two, as the shifts and bit widths below assume,
    // and min_ptrs at least 2 so the index block holds data block addresses.
    if (!entry_size_ok(ea.client_, ea.esize_) || max_bits == 0 || max_bits > 64 ||
        !std::has_single_bit(ea.min_elmts_) || !std::has_single_bit(min_ptrs) || min_ptrs < 2 || page_bits > 32 ||
        static_cast<unsigned>(std::countr_zero(ea.min_elmts_)) > max_bits) {
        return fail_nc("Malformed extensible array header at 0x" + hex(h));
    }
    // Bytes needed for max_bits bits: 32 bits take 4.
    ea.arr_off_size_ = (max_bits + 7) / 8;
    ea.page_n_ = std::uint64_t{1} << page_bits;
    // One super block per step from min_elmts_ up to max_bits: min_elmts_ 16 (4 bits) and max_bits
    // 32 give 29.
    const std::size_t nsblks = 1 + max_bits - static_cast<std::size_t>(std::countr_zero(ea.min_elmts_));
    std::uint64_t start_idx = 0, start_dblk = 0;
    // Super block u holds 2^(u/2) data blocks of 2^((u+1)/2) * min_elmts_ entries. With min_elmts_
    // 16: u 0 is one block of 16 from index 0, u 1 one of 32 from 16, u 2 two of 32 from 48, u 3
    // two of 64 from 112.
    for (std::size_t u = 0; u < nsblks; ++u) {
        SuperInfo s;
        s.ndblks = std::uint64_t{1} << (u / 2);
        // The loop stops early when a shift or running total would overflow, so sblk_ can be
        // shorter than nsblks; get treats indexes past it as never written.
        if ((u + 1) / 2 + static_cast<std::size_t>(std::countr_zero(ea.min_elmts_)) >= 64) break;
        s.dblk_nelmts = (std::uint64_t{1} << ((u + 1) / 2)) * ea.min_elmts_;
        s.start_idx = start_idx;
        s.start_dblk = start_dblk;
        ea.sblk_.push_back(s);
        std::uint64_t add;
        if (!checked_mul(s.ndblks, s.dblk_nelmts, add) || !checked_add(start_idx, add, start_idx)) break;
        start_dblk += s.ndblks;
    }
    // The first 2*log2(min_ptrs) super blocks keep their data block addresses in the index block:
    // min_ptrs 4 gives 4 super blocks with 1 + 1 + 2 + 2 = 6 data blocks, which is 2*(min_ptrs -
    // 1).
    ea.iblock_sblks_ = 2 * static_cast<std::size_t>(std::countr_zero(min_ptrs));
    const std::uint64_t ndblk_addrs = 2 * (min_ptrs - 1);
    const std::uint64_t nsblk_addrs = nsblks > ea.iblock_sblks_ ? nsblks - ea.iblock_sblks_ : 0;
    // With no index block the array has no elements, and get returns nothing for every index.
    if (iblock == kUndefined) return ea;
    // The index block is its 14-byte prefix, the inline elements, then the data block and super
    // block addresses, with its checksum after them.
    const std::uint64_t ib_used = 14 + ea.iblock_elmts_ * ea.esize_ + 8 * (ndblk_addrs + nsblk_addrs);
    auto ib = src.read(iblock, ib_used + 4);
    if (!ib) return std::unexpected(ib.error());
    if (!sig(*ib, "EAIB")) return fail_nc("Expected EAIB at 0x" + hex(iblock) + ", got " + got_list(ByteSpan(*ib).first(4)));
    ok = verify_checksum(*ib, static_cast<std::size_t>(ib_used), "extensible array index block", iblock);
    if (!ok) return std::unexpected(ok.error());
    ea.iblock_ = std::move(*ib);
    ea.dblk_at_ = 14 + static_cast<std::size_t>(ea.iblock_elmts_ * ea.esize_);
    ea.sblk_at_ = ea.dblk_at_ + static_cast<std::size_t>(8 * ndblk_addrs);
    return ea;
}

Result<std::optional<Bytes>> ExtensibleArray::get(std::uint64_t idx) {
    if (iblock_.empty()) return std::optional<Bytes>{};
    // The first iblock_elmts_ elements sit inline in the index block.
    if (idx < iblock_elmts_) {
        const std::uint8_t* e = iblock_.data() + 14 + idx * esize_;
        return std::optional<Bytes>(Bytes(e, e + esize_));
    }
    const std::uint64_t e = idx - iblock_elmts_;
    // Finds the super block from the index past the inline elements: with min_elmts_ 16, e = 70
    // gives 70/16 + 1 = 5, bit width 3, so super block 2, which starts at 48; local 22 lies in its
    // data block 0 at offset 22.
    const std::size_t s = static_cast<std::size_t>(std::bit_width(e / min_elmts_ + 1) - 1);
    if (s >= sblk_.size()) return std::optional<Bytes>{};
    const SuperInfo& info = sblk_[s];
    const std::uint64_t local = e - info.start_idx;
    const std::uint64_t dblk = local / info.dblk_nelmts;
    const std::uint64_t off = local % info.dblk_nelmts;
    // Early super blocks keep data block addresses in the index block, numbered across them by
    // start_dblk; a slot past that area reads as never written.
    if (s < iblock_sblks_) {
        const std::uint64_t slot = info.start_dblk + dblk;
        if (dblk_at_ + 8 * (slot + 1) > sblk_at_) return std::optional<Bytes>{};
        return from_data_block(le(iblock_.data() + dblk_at_ + 8 * slot, 8), info.dblk_nelmts, off);
    }
    // Later super blocks are reached through their own address, counted from the first one not
    // held in the index block.
    const std::size_t slot = s - iblock_sblks_;
    if (sblk_at_ + 8 * (slot + 1) > iblock_.size()) return std::optional<Bytes>{};
    const std::uint64_t saddr = le(iblock_.data() + sblk_at_ + 8 * slot, 8);
    if (saddr == kUndefined) return std::optional<Bytes>{};
    // A data block is paged only when it holds more entries than one page; bitmap is the bytes of
    // page bits each data block takes in the super block.
    const bool paged = info.dblk_nelmts > page_n_;
    const std::uint64_t bitmap = paged ? ceil_div(info.dblk_nelmts / page_n_, 8) : 0;
    // Super and data blocks share a prefix of 14 bytes plus the block offset field.
    const std::uint64_t prefix = 14 + arr_off_size_;
    auto it = super_blocks_.find(saddr);
    if (it == super_blocks_.end()) {
        // A super block is its prefix, the page bitmaps of all its data blocks, their addresses,
        // then a checksum; it is read and verified once and kept by address.
        const std::uint64_t used = prefix + info.ndblks * (bitmap + 8);
        auto sb = src_->read(saddr, used + 4);
        if (!sb) return std::unexpected(sb.error());
        if (!sig(*sb, "EASB")) return fail_nc("Expected EASB at 0x" + hex(saddr) + ", got " + got_list(ByteSpan(*sb).first(4)));
        auto ok = verify_checksum(*sb, static_cast<std::size_t>(used), "extensible array super block", saddr);
        if (!ok) return std::unexpected(ok.error());
        it = super_blocks_.emplace(saddr, std::move(*sb)).first;
    }
    const Bytes& sb = it->second;
    const std::uint64_t addr = le(sb.data() + prefix + info.ndblks * bitmap + 8 * dblk, 8);
    if (paged) {
        // One bit per page of every data block, packed across the blocks.
        const std::uint64_t bit = dblk * (info.dblk_nelmts / page_n_) + off / page_n_;
        if (!(sb[prefix + bit / 8] & (0x80 >> (bit % 8)))) return std::optional<Bytes>{};
    }
    return from_data_block(addr, info.dblk_nelmts, off);
}

Result<std::optional<Bytes>> ExtensibleArray::from_data_block(std::uint64_t addr, std::uint64_t nelmts,
                                                              std::uint64_t off) {
    // An undefined address marks a data block never allocated, so its elements read as never
    // written.
    if (addr == kUndefined) return std::optional<Bytes>{};
    const bool paged = nelmts > page_n_;
    // Both counts are powers of two here, so a paged block splits into whole pages.
    const std::uint64_t npages = paged ? nelmts / page_n_ : 0;
    const std::uint64_t prefix = 14 + arr_off_size_;
    // Unpaged: one checksum after the elements. Paged: one after the prefix,
    // and one after each page.
    const std::uint64_t checked = paged ? prefix : prefix + nelmts * esize_;
    const std::uint64_t page = paged ? off / page_n_ : 0;
    // Pages start after the prefix and its checksum; each is its entries plus a 4-byte checksum,
    // as in the fixed array.
    const std::uint64_t page_at = prefix + 4 + page * (page_n_ * esize_ + 4);
    const std::uint64_t at = paged ? page_at + (off % page_n_) * esize_ : prefix + off * esize_;
    auto it = data_blocks_.find(addr);
    if (it == data_blocks_.end()) {
        // The whole block must lie in the file; blocks are read once and
        // kept while they fit a budget of a few times the file size.
        std::uint64_t span;
        // The span covers prefix, entries and one checksum per page plus the prefix's, or a single
        // checksum when unpaged.
        if (!checked_mul(nelmts, esize_, span) || !checked_add(span, prefix + 4 * (paged ? npages + 1 : 1), span) ||
            !src_->contains(addr, span)) {
            return fail_nc("Extensible array data block at 0x" + hex(addr) + " runs past the end of the file");
        }
        // Past the budget nothing is kept: only the prefix (and, unpaged, the entries) with its
        // checksum is read and verified, plus for a paged block the one page holding the element,
        // checked on every such call.
        if (cached_ + span > 4 * src_->size() + (std::uint64_t{1} << 20)) {
            auto head = src_->read(addr, checked + 4);
            if (!head) return std::unexpected(head.error());
            if (!sig(*head, "EADB")) {
                return fail_nc("Expected EADB at 0x" + hex(addr) + ", got " + got_list(ByteSpan(*head).first(4)));
            }
            auto ok = verify_checksum(*head, static_cast<std::size_t>(checked), "extensible array data block", addr);
            if (!ok) return std::unexpected(ok.error());
            if (!paged) return std::optional<Bytes>(Bytes(head->begin() + static_cast<std::ptrdiff_t>(at),
                                                          head->begin() + static_cast<std::ptrdiff_t>(at + esize_)));
            auto pg = src_->read(addr + page_at, page_n_ * esize_ + 4);
            if (!pg) return std::unexpected(pg.error());
            ok = verify_checksum(*pg, static_cast<std::size_t>(page_n_ * esize_), "extensible array data block page",
                                 addr + page_at);
            if (!ok) return std::unexpected(ok.error());
            const auto e = pg->begin() + static_cast<std::ptrdiff_t>(at - page_at);
            return std::optional<Bytes>(Bytes(e, e + static_cast<std::ptrdiff_t>(esize_)));
        }
        // Within budget the whole block is read once, its first checksum verified, and kept by
        // address.
        auto block = src_->read(addr, span);
        if (!block) return std::unexpected(block.error());
        if (!sig(*block, "EADB")) {
            return fail_nc("Expected EADB at 0x" + hex(addr) + ", got " + got_list(ByteSpan(*block).first(4)));
        }
        auto ok = verify_checksum(*block, static_cast<std::size_t>(checked), "extensible array data block", addr);
        if (!ok) return std::unexpected(ok.error());
        cached_ += span;
        it = data_blocks_.emplace(addr, std::move(*block)).first;
    }
    // A cached block's page is verified the first time any of its elements is asked for.
    if (paged && checked_pages_.insert({addr, page}).second) {
        auto ok = verify_checksum(ByteSpan(it->second).subspan(static_cast<std::size_t>(page_at)),
                                  static_cast<std::size_t>(page_n_ * esize_), "extensible array data block page", addr + page_at);
        if (!ok) {
            // The failed page is forgotten, so a later get on it checks again and fails again
            // rather than passing.
            checked_pages_.erase({addr, page});
            return std::unexpected(ok.error());
        }
    }
    const std::uint8_t* e = it->second.data() + at;
    return std::optional<Bytes>(Bytes(e, e + esize_));
}

// Decodes entries as the fixed array does, but over the swizzled grid and fetching each element
// through get, so only blocks under visited positions are read.
Result<void> extensible_array(const Source& src, const DatasetInfo& info, std::optional<std::uint64_t> t, RecordSink& sink) {
    auto ea = ExtensibleArray::open(src, info.layout.address);
    if (!ea) return std::unexpected(ea.error());
    auto grid = make_grid(info, true);
    if (!grid) return std::unexpected(grid.error());
    const std::uint64_t unfiltered = chunk_bytes(info);
    const std::size_t esize = ea->element_size();
    return for_each_position(src, *grid, info, t, [&](const std::vector<std::uint64_t>& s) -> Result<void> {
        auto e = ea->get(linear_index(*grid, s));
        if (!e) return std::unexpected(e.error());
        // An element never written means no chunk at this position.
        if (!*e) return {};
        const Bytes& b = **e;
        ChunkRecord rec;
        rec.address = le(b.data(), 8);
        rec.size = ea->client() == 1 ? le(b.data() + 8, esize - 12) : unfiltered;
        rec.mask = ea->client() == 1 ? static_cast<std::uint32_t>(le(b.data() + esize - 4, 4)) : 0;
        for (std::size_t k = 0; k < s.size(); ++k) rec.offset.push_back(s[k] * info.layout.chunk[k]);
        return sink.add(std::move(rec));
    });
}

// ---------------------------------------------------------------------------
// v2 B-tree (records of type 10 and 11)

Result<void> btree2_chunks(const Source& src, const DatasetInfo& info, RecordSink& sink) {
    // Every record of the tree is visited whatever t is; the sink keeps only those of the wanted
    // time.
    auto tree = read_btree2(src, info.layout.address);
    if (!tree) return std::unexpected(tree.error());
    // An empty tree yields no records before its type is examined.
    if (tree->records.empty()) return {};
    const std::size_t rank = info.dims.size();
    const std::size_t rs = tree->record_size;
    const bool filtered = tree->type == 11;
    if (tree->type != 10 && tree->type != 11) {
        return fail_nc("Unexpected v2 B-tree record type " + std::to_string(tree->type) + " for a chunk index");
    }
    // A record is the 8-byte address, for type 11 a size field and a 4-byte mask, then one 8-byte
    // scaled offset per dimension. Type 10 must be exactly 8 + 8*rank bytes; type 11 leaves 1 to 8
    // bytes for the size, so 37 to 44 bytes at rank 3.
    const std::size_t fixed = 8 + 8 * rank + (filtered ? 4 : 0);
    if (rs < fixed + (filtered ? 1 : 0) || (!filtered && rs != fixed) || (filtered && rs - fixed > 8)) {
        return fail_nc("Malformed chunk record size " + std::to_string(rs));
    }
    const std::size_t size_len = rs - fixed;
    const std::uint64_t unfiltered = chunk_bytes(info);
    for (const Bytes& r : tree->records) {
        Cursor c(r);
        ChunkRecord rec;
        rec.address = c.u64();
        rec.size = filtered ? c.uint(size_len) : unfiltered;
        rec.mask = filtered ? c.u32() : 0;
        for (std::size_t k = 0; k < rank; ++k) {
            std::uint64_t o;
            // Scaled offsets are multiplied back to element offsets, failing on overflow rather
            // than wrapping.
            if (!checked_mul(c.u64(), info.layout.chunk[k], o)) return fail_nc("Chunk offset out of range");
            rec.offset.push_back(o);
        }
        auto added = sink.add(std::move(rec));
        if (!added) return added;
    }
    return {};
}

}  // namespace

Result<std::vector<ChunkRecord>> collect_chunks(const Source& src, const DatasetInfo& info, std::optional<std::uint64_t> t) {
    std::vector<ChunkRecord> out;
    const Layout& l = info.layout;
    // Storage never allocated means no chunks, which is not an error.
    if (l.address == kUndefined) return out;
    // Every index feeds this one sink, so the grid, extent, duplicate and time rules apply to each
    // kind alike; records come out in the order the index yields them.
    RecordSink sink(info, t, out);
    const std::size_t rank = info.dims.size();
    switch (l.index) {
        case ChunkIndex::BTreeV1: {
            // The entry budget is one per 16 bytes of the file plus 16, shared across the tree;
            // the root is walked with no expected level.
            BTree1Walk walk{src, rank, sink, {}, src.size() / 16 + 16, {}, {}};
            auto r = walk.node(l.address, -1);
            // Overlap of chunk storage is checked only after the whole tree is walked and every
            // chunk recorded.
            if (r) r = walk.check_storage();
            if (!r) return std::unexpected(r.error());
            break;
        }
        case ChunkIndex::Single: {
            ChunkRecord rec;
            // The single chunk sits at the origin; with flag 0x02 its size and mask come from the
            // layout, otherwise it is a full chunk with mask 0.
            rec.offset.assign(rank, 0);
            rec.address = l.address;
            rec.size = (l.flags & 0x02) ? l.single_size : chunk_bytes(info);
            rec.mask = (l.flags & 0x02) ? l.single_mask : 0;
            auto r = sink.add(std::move(rec));
            if (!r) return std::unexpected(r.error());
            break;
        }
        case ChunkIndex::Implicit: {
            auto grid = make_grid(info, false);
            if (!grid) return std::unexpected(grid.error());
            const std::uint64_t bytes = chunk_bytes(info);
            // Implicit chunks lie back to back from the layout address in linear-index order, each
            // a full chunk: index 14 of 800-byte chunks starts 11200 bytes in.
            auto r = for_each_position(src, *grid, info, t, [&](const std::vector<std::uint64_t>& s) -> Result<void> {
                ChunkRecord rec;
                std::uint64_t off;
                if (!checked_mul(linear_index(*grid, s), bytes, off) || !checked_add(l.address, off, rec.address)) {
                    return fail_nc("Implicit chunk address out of range");
                }
                rec.size = bytes;
                // Each address must lie in the file, since no stored record vouches for these
                // chunks.
                if (!src.contains(rec.address, bytes)) return fail_nc("Implicit chunk at 0x" + hex(rec.address) + " lies outside the file");
                for (std::size_t k = 0; k < s.size(); ++k) rec.offset.push_back(s[k] * l.chunk[k]);
                return sink.add(std::move(rec));
            });
            if (!r) return std::unexpected(r.error());
            break;
        }
        case ChunkIndex::FixedArray: {
            auto r = fixed_array(src, info, t, sink);
            if (!r) return std::unexpected(r.error());
            break;
        }
        case ChunkIndex::ExtensibleArray: {
            auto r = extensible_array(src, info, t, sink);
            if (!r) return std::unexpected(r.error());
            break;
        }
        case ChunkIndex::BTreeV2: {
            auto r = btree2_chunks(src, info, sink);
            if (!r) return std::unexpected(r.error());
            break;
        }
    }
    return out;
}

}  // namespace wrf::h5
