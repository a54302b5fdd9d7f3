// Groups, links, local/fractal/global heaps, v1 group B-trees, v2 B-trees and
// attribute collection.
#include <bit>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "file/hdf5/hdf5_internal.hpp"

namespace wrf::h5 {

namespace {

// Spans shorter than four bytes never match.
bool sig(ByteSpan b, const char* s) { return b.size() >= 4 && std::memcmp(b.data(), s, 4) == 0; }

// Bytes needed to store the value n (at least one).
std::size_t enc_size(std::uint64_t n) { return n == 0 ? 1 : static_cast<std::size_t>(std::bit_width(n) + 7) / 8; }

// ---------------------------------------------------------------------------
// Old-style groups

struct LocalHeap {
    // The heap's data segment, where symbol entries keep their names. It stays empty when the
    // header gives size 0 or an undefined address.
    Bytes data;
};

// The 32-byte header holds the data segment's size at byte 8 and its address at byte 24.
Result<LocalHeap> read_local_heap(const Source& src, std::uint64_t h) {
    auto head = src.read(h, 32);
    if (!head) return std::unexpected(head.error());
    if (!sig(*head, "HEAP")) return fail_nc("Expected HEAP at 0x" + hex(h) + ", got " + got_list(ByteSpan(*head).first(4)));
    const std::uint64_t size = le(head->data() + 8, 8);
    const std::uint64_t addr = le(head->data() + 24, 8);
    LocalHeap heap;
    if (size != 0 && addr != kUndefined) {
        auto data = src.read(addr, size);
        if (!data) return std::unexpected(data.error());
        heap.data = std::move(*data);
    }
    return heap;
}

// Symbol-node addresses of a group B-tree, in order.
Result<void> group_btree_nodes(const Source& src, std::uint64_t b, int expect_level, std::unordered_set<std::uint64_t>& seen,
                               std::vector<std::uint64_t>& out) {
    // The `seen` set makes a node reached twice, by a cycle or a shared child, an error instead of
    // endless recursion. An `expect_level` of -1, used for the root, accepts any level. Each child
    // must then sit exactly one level lower.
    if (!seen.insert(b).second) return fail_nc("B-tree node 0x" + hex(b) + " is reached twice");
    auto head = src.read(b, 24);
    if (!head) return std::unexpected(head.error());
    if (!sig(*head, "TREE")) return fail_nc("Expected TREE at 0x" + hex(b) + ", got " + got_list(ByteSpan(*head).first(4)));
    if ((*head)[4] != 0) return fail_nc("Expected B-tree v1 node_type=0 (group), got " + std::to_string((*head)[4]));
    const int level = (*head)[5];
    if (expect_level >= 0 && level != expect_level) {
        return fail_nc("B-tree node 0x" + hex(b) + " has level " + std::to_string(level) + ", expected " +
                       std::to_string(expect_level));
    }
    const std::size_t entries = le(head->data() + 6, 2);
    // Keys and child addresses alternate after the 24-byte header, starting with a key. With 3
    // entries, the children lie at body offsets 8, 24 and 40, so 8 + 16 × 3 bytes are read.
    auto body = src.read(b + 24, 8 + 16 * std::uint64_t{entries});
    if (!body) return std::unexpected(body.error());
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint64_t child = le(body->data() + 8 + 16 * i, 8);
        if (level > 0) {
            auto r = group_btree_nodes(src, child, level - 1, seen, out);
            if (!r) return r;
        } else {
            // Level-0 children are symbol-node addresses, appended left to right so `out` keeps
            // the tree's key order.
            out.push_back(child);
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Links

struct LinkInfo {
    // The fractal heap that holds dense links, or `kUndefined` when the group has none.
    std::uint64_t heap = kUndefined;
    // The v2 B-tree over link names, read by `dense_objects` to list the heap objects in order.
    std::uint64_t name_index = kUndefined;
};

// Flag bit 0 adds an 8-byte field before the two addresses, which is skipped. A message too short
// for the two addresses yields nothing.
std::optional<LinkInfo> decode_link_info(ByteSpan m) {
    Cursor c(m);
    c.u8();
    const std::uint8_t flags = c.u8();
    if (flags & 0x01) c.u64();
    LinkInfo li;
    li.heap = c.u64();
    li.name_index = c.u64();
    if (!c.ok) return std::nullopt;
    return li;
}

// name and address of a hard link, or nothing for any other link.
std::optional<std::pair<std::string, std::uint64_t>> decode_link(ByteSpan m) {
    // Flag bit 0x08 adds a link-type byte, and any type other than 0 yields nothing. Without that
    // bit the link is taken as hard. Bits 0x04 and 0x10 add an 8-byte and a 1-byte field, both
    // skipped.
    Cursor c(m);
    c.u8();
    const std::uint8_t flags = c.u8();
    if (flags & 0x08) {
        if (c.u8() != 0) return std::nullopt;
    }
    if (flags & 0x04) c.u64();
    if (flags & 0x10) c.u8();
    // The low two flag bits choose the width of the name length: flags 0x01 gives 2 bytes, and
    // 0x03 gives 8.
    const std::size_t width = std::size_t{1} << (flags & 3);
    const std::uint64_t len = c.uint(width);
    // A length running past the message is refused before `take`.
    if (!c.ok || len > c.remaining()) return std::nullopt;
    ByteSpan name = c.take(static_cast<std::size_t>(len));
    const std::uint64_t addr = c.u64();
    if (!c.ok) return std::nullopt;
    return std::pair{decode_name(name), addr};
}

// ---------------------------------------------------------------------------
// Fractal heap (managed objects only)

class FractalHeap {
public:
    static Result<FractalHeap> open(const Source& src, std::uint64_t f);
    // The object's bytes; nothing when the ID is not a resolvable managed ID.
    Result<std::optional<Bytes>> get(ByteSpan id) const;

private:
    Result<std::optional<Bytes>> from_indirect(std::uint64_t addr, std::size_t rows, std::uint64_t block_offset,
                                               std::uint64_t offset, std::uint64_t length, int depth) const;
    // `length` bytes at `offset` inside the direct block of `size` bytes at
    // `addr`, whose checksum is verified first when the heap has them.
    Result<std::optional<Bytes>> from_direct(std::uint64_t addr, std::uint64_t size, std::uint64_t offset,
                                             std::uint64_t length) const;
    // Rows 0 and 1 both use the starting size, and each later row doubles. With `start_` = 512,
    // rows 0 to 3 hold blocks of 512, 512, 1024 and 2048 bytes.
    std::uint64_t row_size(std::size_t r) const { return r < 2 ? start_ : start_ << (r - 1); }

    const Source* src_ = nullptr;
    // Blocks per row of the doubling table.
    std::uint16_t width_ = 0;
    // Size of the blocks in the first two rows.
    std::uint64_t start_ = 0;
    // Largest direct block. Rows with bigger blocks hold indirect blocks.
    std::uint64_t max_direct_ = 0;
    // Length of the filter pipeline. Nonzero marks a filtered heap, whose direct-block entries are
    // 12 bytes longer.
    std::uint16_t filter_len_ = 0;
    std::uint64_t root_ = kUndefined;
    // Rows in the root indirect block. Zero means the root is a single direct block of `start_`
    // bytes.
    std::size_t root_rows_ = 0;
    // Bytes of the offset field in a managed heap ID.
    std::size_t offset_size_ = 0;
    // Bytes of the length field in a managed heap ID.
    std::size_t length_size_ = 0;
    // How many leading rows hold direct blocks.
    std::size_t max_direct_rows_ = 0;
    // Whether direct blocks carry checksums that `from_direct` verifies.
    bool checksummed_ = false;
    // Verified direct blocks by address, while they fit a budget.
    mutable std::unordered_map<std::uint64_t, Bytes> blocks_;
    // Bytes held in `blocks_`, measured against the budget in `from_direct`.
    mutable std::uint64_t cached_ = 0;
};

Result<FractalHeap> FractalHeap::open(const Source& src, std::uint64_t f) {
    // The 146 bytes cover the fixed header with its checksum when no filter is set.
    auto h = src.read(f, 146);
    if (!h) return std::unexpected(h.error());
    if (!sig(*h, "FRHP")) return fail_nc("Expected FRHP at 0x" + hex(f));
    FractalHeap heap;
    heap.src_ = &src;
    heap.filter_len_ = static_cast<std::uint16_t>(le(h->data() + 7, 2));
    if (heap.filter_len_ != 0) {
        // The root block's filtered size and mask, and the pipeline, sit
        // between the fixed fields and the checksum.
        h = src.read(f, 146 + 12 + std::uint64_t{heap.filter_len_});
        if (!h) return std::unexpected(h.error());
    }
    // The checksum is taken as the last 4 bytes read, whichever length was read.
    auto ok = verify_checksum(*h, h->size() - 4, "fractal heap header", f);
    if (!ok) return std::unexpected(ok.error());
    const std::uint8_t* p = h->data();
    // Bit 1 of the flags byte marks checksummed direct blocks.
    heap.checksummed_ = (p[9] & 0x02) != 0;
    const std::uint64_t max_managed = le(p + 10, 4);
    heap.width_ = static_cast<std::uint16_t>(le(p + 110, 2));
    heap.start_ = le(p + 112, 8);
    heap.max_direct_ = le(p + 120, 8);
    const std::size_t max_bits = le(p + 128, 2);
    heap.root_ = le(p + 132, 8);
    heap.root_rows_ = le(p + 140, 2);

    // Shapes no writer produces would make the row arithmetic overflow.
    if (heap.width_ == 0 || !std::has_single_bit(heap.start_) || !std::has_single_bit(heap.max_direct_) ||
        heap.max_direct_ < heap.start_ || max_bits == 0 || max_bits > 64 || heap.root_rows_ > 64 ||
        !std::has_single_bit(std::uint64_t{heap.width_})) {
        return fail_nc("Malformed fractal heap header at 0x" + hex(f));
    }
    // The offset field takes as many bytes as the heap's address bits need: 32 bits gives 4 bytes.
    heap.offset_size_ = (max_bits + 7) / 8;
    // With `max_direct_` 65536 and `max_managed` 4096, both terms are 2, so lengths take 2 bytes.
    heap.length_size_ = std::min(static_cast<std::size_t>(std::bit_width(heap.max_direct_) - 1 + 7) / 8,
                                 static_cast<std::size_t>(std::bit_width(max_managed) - 1) / 8 + 1);
    // A zero `max_managed` leaves the second term meaningless, so only the direct-block size
    // decides.
    if (max_managed == 0) heap.length_size_ = enc_size(heap.max_direct_);
    // With `start_` 512 (2^9) and `max_direct_` 65536 (2^16), this gives 16 − 9 + 2 = 9 direct
    // rows, which are rows 0 to 8, the last holding 512 << 7 = 65536 bytes.
    heap.max_direct_rows_ = static_cast<std::size_t>(std::countr_zero(heap.max_direct_) - std::countr_zero(heap.start_)) + 2;
    return heap;
}

Result<std::optional<Bytes>> FractalHeap::get(ByteSpan id) const {
    // Bits 0x30 of the first byte give the ID type and bits 0xC0 its version. Only type 0 and
    // version 0 are resolved; any other ID yields nothing rather than an error.
    if (id.empty() || (id[0] & 0x30) != 0 || (id[0] & 0xC0) != 0) return std::optional<Bytes>{};
    Cursor c(id, 1);
    const std::uint64_t offset = c.uint(offset_size_);
    const std::uint64_t length = c.uint(length_size_);
    if (!c.ok || length == 0) return std::optional<Bytes>{};
    if (root_rows_ == 0) {
        if (root_ == kUndefined) return fail_nc("Direct block at undefined address");
        std::uint64_t end;
        // With `start_` 512, an object at offset 500 of length 20 ends at 520, past the block, and
        // yields nothing.
        if (!checked_add(offset, length, end) || end > start_) return std::optional<Bytes>{};
        return from_direct(root_, start_, offset, length);
    }
    if (root_ == kUndefined) return fail_nc("Indirect block at undefined address");
    // Offsets are heap-wide, so the search starts at the root with block offset 0.
    return from_indirect(root_, root_rows_, 0, offset, length, 0);
}

Result<std::optional<Bytes>> FractalHeap::from_indirect(std::uint64_t addr, std::size_t rows, std::uint64_t block_offset,
                                                        std::uint64_t offset, std::uint64_t length, int depth) const {
    // The row checks below already shrink each child, and this bound also stops deep chains.
    if (depth > 64) return fail_nc("Fractal heap nesting too deep at 0x" + hex(addr));
    // The block's fixed prefix is signature 4, version 1, heap header address 8, then the block
    // offset.
    const std::size_t prefix = 4 + 1 + 8 + offset_size_;
    const std::size_t direct_entry = 8 + (filter_len_ ? 12 : 0);
    const std::size_t direct_rows = std::min(rows, max_direct_rows_);
    // For 10 rows, 9 of them direct, width 4, and no filter, the entries take 9·4·8 + 1·4·8 = 320
    // bytes.
    const std::uint64_t entries_size =
        std::uint64_t{direct_rows} * width_ * direct_entry + std::uint64_t{rows - direct_rows} * width_ * 8;
    auto block = src_->read(addr, prefix + entries_size + 4);
    if (!block) return std::unexpected(block.error());
    if (!sig(*block, "FHIB")) {
        return fail_nc("Expected FHIB at 0x" + hex(addr) + ", got " + got_list(ByteSpan(*block).first(4)));
    }
    auto ok = verify_checksum(*block, block->size() - 4, "fractal heap indirect block", addr);
    if (!ok) return std::unexpected(ok.error());
    // `cur` is the heap offset where the current child block starts. It advances by that row's
    // block size per column.
    std::uint64_t cur = block_offset;
    std::size_t at = prefix;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint64_t size = row_size(r);
        const bool direct = r < max_direct_rows_;
        for (std::size_t col = 0; col < width_; ++col, at += direct ? direct_entry : 8) {
            std::uint64_t end;
            if (!checked_add(cur, size, end)) return fail_nc("Malformed fractal heap row sizes at 0x" + hex(addr));
            if (offset >= cur && offset < end) {
                const std::uint64_t child = le(block->data() + at, 8);
                if (direct) {
                    if (child == kUndefined) return fail_nc("Direct block at undefined address");
                    // An object must end inside the direct block that holds its start; one that
                    // crosses a block edge yields nothing.
                    if (length > end - offset) return std::optional<Bytes>{};
                    return from_direct(child, size, offset - cur, length);
                }
                if (child == kUndefined) return fail_nc("Indirect block at undefined address");
                // An indirect child of this size holds rows up to its own size.
                const int child_rows = std::countr_zero(size) - std::countr_zero(start_ * width_) + 1;
                // Requiring fewer rows than the parent makes every descent strictly smaller.
                if (child_rows <= 0 || static_cast<std::size_t>(child_rows) >= rows) {
                    return fail_nc("Malformed fractal heap indirect block at 0x" + hex(child));
                }
                return from_indirect(child, static_cast<std::size_t>(child_rows), cur, offset, length, depth + 1);
            }
            cur = end;
        }
    }
    // The offset lies beyond every block this indirect block covers.
    return fail_nc("Heap offset " + std::to_string(offset) + " not found in indirect block at 0x" + hex(addr));
}

Result<std::optional<Bytes>> FractalHeap::from_direct(std::uint64_t addr, std::uint64_t size, std::uint64_t offset,
                                                      std::uint64_t length) const {
    // Filtered heaps store their blocks encoded and of other sizes; their
    // objects are read as they lie.
    if (!checksummed_ || filter_len_ != 0) {
        // Only the signature is checked on this path. The object's bytes are read straight from
        // `addr + offset` without loading the block.
        auto s = src_->read(addr, 4);
        if (!s) return std::unexpected(s.error());
        if (!sig(*s, "FHDB")) return fail_nc("Expected FHDB at 0x" + hex(addr) + ", got " + got_list(*s));
        std::uint64_t at;
        if (!checked_add(addr, offset, at)) return std::optional<Bytes>{};
        auto obj = src_->read(at, length);
        if (!obj) return std::unexpected(obj.error());
        return std::optional<Bytes>(std::move(*obj));
    }
    Bytes scratch;
    const Bytes* block = nullptr;
    // A block already verified is reused without rereading or rechecking it.
    if (auto it = blocks_.find(addr); it != blocks_.end()) {
        block = &it->second;
    } else {
        auto b = src_->read(addr, size);
        if (!b) return std::unexpected(b.error());
        if (!sig(*b, "FHDB")) return fail_nc("Expected FHDB at 0x" + hex(addr) + ", got " + got_list(ByteSpan(*b).first(4)));
        // The checksum covers the whole block with its own field zeroed.
        const std::size_t at = 4 + 1 + 8 + offset_size_;
        if (b->size() < at + 4) {
            return fail_nc("HDF5 fractal heap direct block at 0x" + hex(addr) + " is too short for its checksum");
        }
        const std::uint32_t stored = static_cast<std::uint32_t>(le(b->data() + at, 4));
        // The stored field is zeroed so the sum is taken over the whole block as written.
        std::memset(b->data() + at, 0, 4);
        if (!checksum_matches(*b, stored)) return fail_nc("HDF5 fractal heap direct block checksum mismatch at 0x" + hex(addr));
        // The cache may grow to four times the source size plus 1 MiB. A block that would pass
        // that is verified, used once from `scratch`, and dropped.
        if (cached_ + b->size() <= 4 * src_->size() + (std::uint64_t{1} << 20)) {
            cached_ += b->size();
            block = &blocks_.emplace(addr, std::move(*b)).first->second;
        } else {
            scratch = std::move(*b);
            block = &scratch;
        }
    }
    std::uint64_t end;
    // A range past the block's end yields nothing rather than an error.
    if (!checked_add(offset, length, end) || end > block->size()) return std::optional<Bytes>{};
    const auto first = block->begin() + static_cast<std::ptrdiff_t>(offset);
    return std::optional<Bytes>(Bytes(first, first + static_cast<std::ptrdiff_t>(length)));
}

// Heap ID of a v2 B-tree record of a dense link or attribute index.
ByteSpan heap_id_of(std::uint8_t type, ByteSpan rec) {
    // Types 5 and 6 put 4 or 8 bytes before the heap ID. Types 8 and 9 put 9 or 5 bytes after it.
    // Any other type uses the record whole. A record shorter than its fixed part gives an empty
    // span, which `get` treats as unresolvable.
    switch (type) {
        case 5: return rec.size() >= 4 ? rec.subspan(4) : ByteSpan{};
        case 6: return rec.size() >= 8 ? rec.subspan(8) : ByteSpan{};
        case 8: return rec.size() >= 9 ? rec.first(rec.size() - 9) : ByteSpan{};
        case 9: return rec.size() >= 5 ? rec.first(rec.size() - 5) : ByteSpan{};
        default: return rec;
    }
}

// Every object a dense index leads to, in key order; unresolvable IDs skipped.
Result<std::vector<Bytes>> dense_objects(const Source& src, std::uint64_t heap_addr, std::uint64_t index_addr) {
    // The heap header is opened and checked even when there is no index to walk.
    auto heap = FractalHeap::open(src, heap_addr);
    if (!heap) return std::unexpected(heap.error());
    std::vector<Bytes> out;
    // With no index, the heap's objects are unreachable and the result is empty.
    if (index_addr == kUndefined) return out;
    auto tree = read_btree2(src, index_addr);
    if (!tree) return std::unexpected(tree.error());
    for (const Bytes& rec : tree->records) {
        auto obj = heap->get(heap_id_of(tree->type, rec));
        if (!obj) return std::unexpected(obj.error());
        // IDs `get` cannot resolve are skipped; read and checksum errors still end the call.
        if (*obj) out.push_back(std::move(**obj));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// v2 B-tree

namespace {

// Limits derived from the header, per tree depth (0 = leaves). They give each node's layout and
// the largest record counts a node may claim.
struct BTree2Shape {
    std::uint32_t node_size;
    std::uint16_t record_size;
    std::vector<std::uint64_t> max_records;      // per depth
    std::vector<std::uint64_t> cum_max_records;  // per depth
    std::vector<std::size_t> cum_size;           // bytes of a "total records" field, per depth
    std::size_t count_size;                      // bytes of a "records in child" field
};

// Walks the tree in key order into `out`. `seen` stops cycles, and `budget` starts at the header's
// total so no walk yields more records than that.
struct BTree2Walk {
    const Source& src;
    const BTree2Shape& shape;
    std::uint8_t type;
    std::unordered_set<std::uint64_t> seen;
    std::uint64_t budget;  // records still allowed
    std::vector<Bytes>& out;

    // `count` comes from the parent's pointer, or from the header for the root. It is bounded
    // before the node is read, so the offsets computed below stay inside the node.
    Result<void> node(std::uint64_t addr, std::size_t depth, std::uint64_t count) {
        if (!seen.insert(addr).second) return fail_nc("B-tree node 0x" + hex(addr) + " is reached twice");
        if (count > shape.max_records[depth]) return fail_nc("B-tree node 0x" + hex(addr) + " claims too many records");
        if (count > budget) return fail_nc("B-tree at 0x" + hex(addr) + " holds more records than its header says");
        auto n = src.read(addr, shape.node_size);
        if (!n) return std::unexpected(n.error());
        const bool leaf = depth == 0;
        if (leaf && !sig(*n, "BTLF")) return fail_nc("Expected BTLF at 0x" + hex(addr));
        if (!leaf && !sig(*n, "BTIN")) {
            return fail_nc("Expected BTIN at 0x" + hex(addr) + ", got " + got_list(ByteSpan(*n).first(4)));
        }
        const std::size_t rs = shape.record_size;
        // Signature 4, version 1 and type 1 come before the records.
        const std::size_t records_at = 6;
        // max_records bounds count so that records, pointers and the
        // checksum that follows them fit the node.
        const std::size_t ptr_size = 8 + shape.count_size + (depth > 1 ? shape.cum_size[depth - 1] : 0);
        const std::size_t used = records_at + static_cast<std::size_t>(count) * rs +
                                 (leaf ? 0 : static_cast<std::size_t>(count + 1) * ptr_size);
        // The checksum sits right after the last pointer, so `used` is its offset.
        auto ok = verify_checksum(*n, used, leaf ? "v2 B-tree leaf node" : "v2 B-tree internal node", addr);
        if (!ok) return ok;
        if (leaf) {
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint8_t* r = n->data() + records_at + i * rs;
                out.emplace_back(r, r + rs);
            }
            budget -= count;
            return {};
        }
        const std::size_t ptrs_at = records_at + static_cast<std::size_t>(count) * rs;
        // Child 0 comes first, then each record is followed by the next child, which gives key
        // order. There are `count` + 1 children.
        for (std::uint64_t i = 0; i <= count; ++i) {
            const std::uint8_t* p = n->data() + ptrs_at + i * ptr_size;
            const std::uint64_t child = le(p, 8);
            const std::uint64_t child_count = le(p + 8, shape.count_size);
            auto r = node(child, depth - 1, child_count);
            if (!r) return r;
            if (i < count) {
                if (budget == 0) return fail_nc("B-tree at 0x" + hex(addr) + " holds more records than its header says");
                const std::uint8_t* rec = n->data() + records_at + i * rs;
                out.emplace_back(rec, rec + rs);
                --budget;
            }
        }
        return {};
    }
};

}  // namespace

Result<BTree2> read_btree2(const Source& src, std::uint64_t t) {
    // The 38 bytes include the header checksum after its first 34 bytes.
    auto h = src.read(t, 38);
    if (!h) return std::unexpected(h.error());
    if (!sig(*h, "BTHD")) return fail_nc("Expected BTHD at 0x" + hex(t));
    auto ok = verify_checksum(*h, 34, "v2 B-tree header", t);
    if (!ok) return std::unexpected(ok.error());
    const std::uint8_t* p = h->data();
    BTree2 tree;
    tree.type = p[5];
    BTree2Shape shape;
    shape.node_size = static_cast<std::uint32_t>(le(p + 6, 4));
    shape.record_size = static_cast<std::uint16_t>(le(p + 10, 2));
    tree.record_size = shape.record_size;
    const std::size_t depth = le(p + 12, 2);
    const std::uint64_t root = le(p + 16, 8);
    const std::uint64_t root_count = le(p + 24, 2);
    const std::uint64_t total = le(p + 26, 8);
    // An empty tree returns no records without checking the rest of the header.
    if (root == kUndefined || root_count == 0) return tree;

    constexpr std::size_t kPrefix = 10;  // signature, version, type, checksum
    // The total is bounded by the source's byte size, and depth by 32, before any sizing
    // arithmetic.
    if (shape.record_size == 0 || shape.node_size <= kPrefix || depth > 32 || total > src.size()) {
        return fail_nc("Malformed v2 B-tree header at 0x" + hex(t));
    }
    // With `node_size` 512 and `record_size` 16, a leaf holds (512 − 10) / 16 = 31 records, and
    // counts take 1 byte.
    shape.max_records.push_back((shape.node_size - kPrefix) / shape.record_size);
    shape.cum_max_records.push_back(shape.max_records[0]);
    shape.cum_size.push_back(0);
    shape.count_size = enc_size(shape.max_records[0]);
    for (std::size_t d = 1; d <= depth; ++d) {
        const std::size_t ptr = 8 + shape.count_size + (d > 1 ? shape.cum_size[d - 1] : 0);
        // One more pointer than records must fit, hence the extra `ptr`. Continuing the example at
        // depth 1, ptr = 9, room = 493, max = 493 / 25 = 19, and the subtree total is 20·31 + 19 =
        // 639, stored in 2 bytes.
        const std::uint64_t room = shape.node_size > kPrefix + ptr ? shape.node_size - kPrefix - ptr : 0;
        const std::uint64_t max = room / (shape.record_size + ptr);
        std::uint64_t cum;
        // An overflowing total saturates to all ones instead of wrapping.
        if (!checked_mul(max + 1, shape.cum_max_records[d - 1], cum) || !checked_add(cum, max, cum)) cum = ~std::uint64_t{0};
        shape.max_records.push_back(max);
        shape.cum_max_records.push_back(cum);
        shape.cum_size.push_back(enc_size(cum));
    }
    BTree2Walk walk{src, shape, tree.type, {}, total, tree.records};
    auto r = walk.node(root, depth, root_count);
    if (!r) return std::unexpected(r.error());
    return tree;
}

// ---------------------------------------------------------------------------
// Groups

Result<void> read_symbol_table_group(const Source& src, std::uint64_t btree, std::uint64_t heap_addr, LinkMap& out) {
    // The heap is read first because every entry's name is an offset into it.
    auto heap = read_local_heap(src, heap_addr);
    if (!heap) return std::unexpected(heap.error());
    std::vector<std::uint64_t> nodes;
    std::unordered_set<std::uint64_t> seen;
    // The root node is accepted at any level; -1 is not a level a node can have.
    auto r = group_btree_nodes(src, btree, -1, seen, nodes);
    if (!r) return r;
    std::unordered_set<std::uint64_t> seen_nodes;
    for (std::uint64_t s : nodes) {
        if (!seen_nodes.insert(s).second) return fail_nc("Symbol node 0x" + hex(s) + " is listed twice");
        auto head = src.read(s, 8);
        if (!head) return std::unexpected(head.error());
        if (!sig(*head, "SNOD")) return fail_nc("Expected SNOD at 0x" + hex(s) + ", got " + got_list(ByteSpan(*head).first(4)));
        // Each entry is 40 bytes, with the name's heap offset at 0 and the object header address
        // at 8.
        const std::size_t count = le(head->data() + 6, 2);
        auto body = src.read(s + 8, 40 * std::uint64_t{count});
        if (!body) return std::unexpected(body.error());
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = body->data() + 40 * i;
            const std::uint64_t name_off = le(e, 8);
            const std::uint64_t addr = le(e + 8, 8);
            // Entries with an undefined address or a name offset outside the heap are skipped.
            if (addr == kUndefined || name_off >= heap->data.size()) continue;
            const std::uint8_t* begin = heap->data.data() + name_off;
            const std::uint8_t* end = heap->data.data() + heap->data.size();
            // A name runs to the first NUL, or to the heap's end if none follows.
            const std::uint8_t* nul = std::find(begin, end, std::uint8_t{0});
            // A name already in `out` is overwritten, including one put there by `read_group`.
            out.insert_or_assign(decode_name(ByteSpan(begin, nul)), addr);
        }
    }
    return {};
}

// Link messages go into `out` during the walk. Dense links and the symbol table are read only
// after the walk ends. Through `insert_or_assign`, a name found later replaces an earlier one:
// dense links replace compact links, and symbol-table entries replace both.
Result<void> read_group(const Source& src, std::uint64_t ohdr, LinkMap& out) {
    std::optional<LinkInfo> info;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> symbols;
    auto r = walk_object_header(src, ohdr, [&](const Message& m) -> Result<void> {
        if (m.type == kMsgLink) {
            if (auto link = decode_link(m.data)) out.insert_or_assign(std::move(link->first), link->second);
        } else if (m.type == kMsgLinkInfo) {
            info = decode_link_info(m.data);
        } else if (m.type == kMsgSymbolTable && m.data.size() >= 16) {
            symbols = std::pair{le(m.data.data(), 8), le(m.data.data() + 8, 8)};
        }
        return {};
    });
    if (!r) return r;
    // A link-info message whose heap is undefined adds no links.
    if (info && info->heap != kUndefined) {
        auto objs = dense_objects(src, info->heap, info->name_index);
        if (!objs) return std::unexpected(objs.error());
        for (const Bytes& o : *objs) {
            if (auto link = decode_link(o)) out.insert_or_assign(std::move(link->first), link->second);
        }
    }
    if (symbols) return read_symbol_table_group(src, symbols->first, symbols->second, out);
    return {};
}

// ---------------------------------------------------------------------------
// Attributes

Result<std::map<std::string, Attribute>> read_attributes(const Source& src, std::uint64_t ohdr) {
    std::map<std::string, Attribute> out;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> dense;
    auto r = walk_object_header(src, ohdr, [&](const Message& m) -> Result<void> {
        if (m.type == kMsgAttribute) {
            // Each attribute message gets its own buffer. `decode_attribute` is given the bytes
            // together with the `shared_ptr` that owns them.
            auto storage = std::make_shared<Bytes>(m.data.begin(), m.data.end());
            if (auto a = decode_attribute(*storage, storage)) out.insert_or_assign(a->name, std::move(*a));
        } else if (m.type == kMsgAttributeInfo) {
            Cursor c(m.data);
            c.u8();
            const std::uint8_t flags = c.u8();
            // Flag bit 0 adds a 2-byte field before the heap and name-index addresses, which is
            // skipped. A message too short for both leaves `dense` unset.
            if (flags & 0x01) c.u16();
            const std::uint64_t heap = c.u64();
            const std::uint64_t index = c.u64();
            if (c.ok) dense = std::pair{heap, index};
        }
        return {};
    });
    if (!r) return std::unexpected(r.error());
    // Dense attributes are decoded after the compact ones, so a dense attribute replaces a compact
    // one of the same name.
    if (dense && dense->first != kUndefined) {
        auto objs = dense_objects(src, dense->first, dense->second);
        if (!objs) return std::unexpected(objs.error());
        for (Bytes& o : *objs) {
            auto storage = std::make_shared<Bytes>(std::move(o));
            if (auto a = decode_attribute(*storage, storage)) out.insert_or_assign(a->name, std::move(*a));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Global heap

Result<Bytes> read_global_heap_object(const Source& src, std::uint64_t collection, std::uint32_t index) {
    auto head = src.read(collection, 16);
    if (!head) return std::unexpected(head.error());
    if (!sig(*head, "GCOL")) {
        return fail_nc("Expected GCOL at 0x" + hex(collection) + ", got " + got_list(ByteSpan(*head).first(4)));
    }
    // The collection size includes its 16-byte header, so anything smaller is refused.
    const std::uint64_t size = le(head->data() + 8, 8);
    if (size < 16) return fail_nc("Malformed global heap collection at 0x" + hex(collection));
    auto body = src.read(collection, size);
    if (!body) return std::unexpected(body.error());
    // Objects follow the header. Each has a 16-byte header with the index at 0 and the size at 8,
    // then its data padded to a multiple of 8.
    std::size_t at = 16;
    while (at + 16 <= body->size()) {
        const std::uint8_t* p = body->data() + at;
        const std::uint32_t idx = static_cast<std::uint32_t>(le(p, 2));
        const std::uint64_t len = le(p + 8, 8);
        if (idx == 0) break;  // free space runs to the end
        // An object claiming more bytes than remain stops the scan, and the lookup then fails as
        // not found.
        if (len > body->size() - at - 16) break;
        if (idx == index) return Bytes(p + 16, p + 16 + len);
        // For example, a 5-byte object advances the scan by 16 + 8 = 24 bytes.
        at += 16 + static_cast<std::size_t>((len + 7) / 8 * 8);
    }
    return fail_nc("Global heap object " + std::to_string(index) + " not found in collection at 0x" + hex(collection));
}

}  // namespace wrf::h5
