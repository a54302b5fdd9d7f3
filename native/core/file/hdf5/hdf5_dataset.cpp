// Dataset descriptions: dataspace, datatype, layout, filter pipeline, fill
// value, and the attributes that decide time slicing and unpacking.
#include <cstring>

#include "file/hdf5/hdf5_internal.hpp"

namespace wrf::h5 {

namespace {

// Parses a layout message into a Layout, accepting versions 3 to 5 and the compact, contiguous and
// chunked classes; any other class or version is an error. A Cursor reads the fields that follow
// the version and class bytes.
Result<Layout> decode_layout(ByteSpan m) {
    if (m.size() < 2) return fail_nc("Layout message too short");
    const std::uint8_t version = m[0];
    const std::uint8_t cls = m[1];
    Layout l;
    l.version = version;
    // Versions 1 and 2 (files of the 1990s) are not read; saying so beats
    // reading such a dataset as empty.
    if (version < 3 || version > 5) return fail_nc("Unsupported layout message version " + std::to_string(version));
    Cursor c(m, 2);
    switch (cls) {
        case 0: {  // compact: the data is in the message
            // A 2-byte length precedes the raw bytes; if the message holds fewer bytes than that,
            // c.ok goes false and the message is rejected.
            const std::size_t size = c.u16();
            ByteSpan data = c.take(size);
            if (!c.ok) return fail_nc("Compact layout too short");
            l.cls = Layout::Compact;
            l.compact.assign(data.begin(), data.end());
            l.size = size;
            return l;
        }
        case 1:
            // The two header bytes plus an 8-byte address and an 8-byte size need 18 bytes. This
            // is checked up front because this branch never tests c.ok afterwards.
            if (version == 3 && m.size() < 18) return fail_nc("Contiguous layout too short");
            if (version >= 4 && m.size() <= 17) return fail_nc("Contiguous layout v4 too short");
            l.cls = Layout::Contiguous;
            l.address = c.u64();
            l.size = c.u64();
            return l;
        case 2: {
            l.cls = Layout::Chunked;
            std::size_t dimensionality;
            std::size_t width = 4;
            // Version 3 puts the chunk index address before the dimensions and always uses 4-byte
            // dimension entries. Later versions carry flags and an entry width of 1 to 8 bytes,
            // and read the address after the index type.
            if (version == 3) {
                dimensionality = c.u8();
                l.address = c.u64();
            } else {
                l.flags = c.u8();
                dimensionality = c.u8();
                width = c.u8();
                if (width < 1 || width > 8) return fail_nc("Malformed chunked layout message");
            }
            // The count includes one trailing entry for the element size, so the chunk rank is 1
            // to 32.
            if (dimensionality < 2 || dimensionality > 33) return fail_nc("Malformed chunked layout message");
            for (std::size_t i = 0; i < dimensionality; ++i) l.chunk.push_back(c.uint(width));
            // The last entry is the element size, not a chunk extent: with entries 10, 20, 4 the
            // chunk becomes {10, 20} and chunk_elem becomes 4.
            l.chunk_elem = l.chunk.back();
            l.chunk.pop_back();
            if (version >= 4) {
                const std::uint8_t index = c.u8();
                switch (index) {
                    case 1:
                        l.index = ChunkIndex::Single;
                        // A single chunk records its stored size and filter mask only when flag
                        // bit 0x02 is set; otherwise those fields keep their defaults.
                        if (l.flags & 0x02) {
                            l.single_size = c.u64();
                            l.single_mask = c.u32();
                        }
                        break;
                    case 2: l.index = ChunkIndex::Implicit; break;
                    case 3:
                        l.index = ChunkIndex::FixedArray;
                        // Index types 3 to 5 carry index-specific bytes that are skipped here (1,
                        // 5 and 6 bytes), so that the address read next lines up.
                        c.skip(1);
                        break;
                    case 4:
                        l.index = ChunkIndex::ExtensibleArray;
                        c.skip(5);
                        break;
                    case 5:
                        l.index = ChunkIndex::BTreeV2;
                        c.skip(6);
                        break;
                    default: return fail_nc("Unsupported chunk index type " + std::to_string(index));
                }
                l.address = c.u64();
            }
            if (!c.ok) return fail_nc("Layout message too short");
            return l;
        }
        default: return fail_nc("Unsupported layout class " + std::to_string(cls));
    }
}

// Parses a filter pipeline message of version 1 or 2 into each filter's id and client values, in
// pipeline order. Names and flags are read past and dropped, and a count of 0 gives an empty
// vector.
Result<std::vector<Filter>> decode_filters(ByteSpan m) {
    Cursor c(m);
    const std::uint8_t version = c.u8();
    const std::size_t n = c.u8();
    // Version 1 has six bytes between the count and the first filter, and they are skipped here.
    if (version == 1) c.skip(6);
    if (!c.ok || (version != 1 && version != 2)) return fail_nc("Malformed filter pipeline message");
    std::vector<Filter> out;
    for (std::size_t i = 0; i < n; ++i) {
        Filter f;
        f.id = c.u16();
        std::size_t name_len = 0;
        // Version 2 omits the name length for ids below 256, so only version 1 or an id of 256 or
        // more reads it.
        if (version == 1 || f.id >= 256) name_len = c.u16();
        c.u16();  // flags
        const std::size_t nvalues = c.u16();
        // Version 1 pads the name to a multiple of 8, so a 5-byte name takes 8 bytes and a 9-byte
        // name takes 16. Version 2 stores the name unpadded.
        c.skip(version == 1 ? (name_len + 7) / 8 * 8 : name_len);
        for (std::size_t k = 0; k < nvalues; ++k) f.values.push_back(c.u32());
        // Version 1 pads an odd number of 4-byte values up to an 8-byte boundary.
        if (version == 1 && nvalues % 2 == 1) c.skip(4);
        if (!c.ok) return fail_nc("Malformed filter pipeline message");
        out.push_back(std::move(f));
    }
    return out;
}

// The fill value as stored, when the message defines one of `size` bytes.
Bytes decode_fill(ByteSpan m, bool old_style, std::size_t size) {
    Cursor c(m);
    if (old_style) {
        const std::uint32_t n = c.u32();
        ByteSpan v = c.take(n);
        return c.ok && n == size ? Bytes(v.begin(), v.end()) : Bytes{};
    }
    const std::uint8_t version = c.u8();
    bool defined = false;
    // Versions 1 and 2 skip two bytes, then read a byte telling whether a value is defined;
    // version 3 packs this into bit 0x20 of a flags byte. Any other version counts as undefined.
    if (version == 1 || version == 2) {
        c.skip(2);
        defined = c.u8() != 0;
        if (version == 1) defined = true;  // the size field is always present
    } else if (version == 3) {
        defined = (c.u8() & 0x20) != 0;
    }
    if (!defined) return {};
    const std::uint32_t n = c.u32();
    ByteSpan v = c.take(n);
    return c.ok && n == size ? Bytes(v.begin(), v.end()) : Bytes{};
}

// Resolves a committed datatype: the message holds the address of another
// object header whose datatype message is the type.
Result<ByteSpan> shared_datatype(const Source& src, ByteSpan m, Bytes& keep) {
    // Only a shared message of version 2 or 3 and type 2 is accepted, with the 8-byte
    // little-endian address at bytes 2 to 9.
    if (m.size() < 10 || (m[0] != 2 && m[0] != 3) || m[1] != 2) {
        return fail_nc("Unsupported shared datatype message");
    }
    const std::uint64_t addr = le(m.data() + 2, 8);
    bool found = false;
    auto r = walk_object_header(src, addr, [&](const Message& msg) -> Result<void> {
        // The first datatype message in the target header that is not itself shared is taken; any
        // later one is ignored.
        if (msg.type == kMsgDatatype && !found && (msg.flags & 0x02) == 0) {
            keep.assign(msg.data.begin(), msg.data.end());
            found = true;
        }
        return {};
    });
    if (!r) return std::unexpected(r.error());
    if (!found) return fail_nc("No datatype message in committed datatype at 0x" + hex(addr));
    // The span points into `keep`, so the caller must keep that buffer alive while using the
    // result.
    return ByteSpan(keep);
}

// The layout must describe storage for exactly the dataspace: a writer
// never makes anything else, and a read allocates by the dataspace.
Result<void> check_storage(const DatasetInfo& info, std::uint64_t type_size, const Source& src) {
    const Layout& l = info.layout;
    const bool have_max = info.max_dims.size() == info.dims.size();
    // A null dataspace has no elements and a scalar one (no dims) has one element; the count is
    // then multiplied by each extent and fails on overflow. Maximum extents are checked only when
    // max_dims has the same rank, and an unlimited maximum bounds nothing.
    std::uint64_t elements = info.null_space ? 0 : 1;
    for (std::size_t k = 0; k < info.dims.size(); ++k) {
        const std::uint64_t d = info.dims[k];
        if (have_max && info.max_dims[k] != kUndefined && d > info.max_dims[k]) {
            return fail_nc("Dimension " + std::to_string(k) + " of dataset " + info.name + " has size " + std::to_string(d) +
                           ", above its maximum " + std::to_string(info.max_dims[k]));
        }
        if (!checked_mul(elements, d, elements)) return fail_nc("Dataspace of dataset " + info.name + " is too large");
    }
    if (l.cls == Layout::Contiguous || l.cls == Layout::Compact) {
        std::uint64_t bytes;
        // For contiguous and compact storage the byte count must match exactly: dims {2, 3, 4}
        // with 4-byte elements need 96 bytes. A null dataspace therefore requires a stored size of
        // 0.
        if (!checked_mul(elements, type_size, bytes)) return fail_nc("Dataspace of dataset " + info.name + " is too large");
        if (bytes != l.size) {
            return fail_nc("Storage of dataset " + info.name + " holds " + std::to_string(l.size) +
                           " bytes, its dataspace needs " + std::to_string(bytes));
        }
        return {};
    }
    // Layout classes other than these three get no further checks.
    if (l.cls != Layout::Chunked) return {};
    if (l.chunk.size() != info.dims.size()) {
        return fail_nc("Chunk rank " + std::to_string(l.chunk.size()) + " does not match dataset rank " +
                       std::to_string(info.dims.size()));
    }
    if (l.chunk_elem != type_size) {
        return fail_nc("Chunk element size " + std::to_string(l.chunk_elem) + " of dataset " + info.name +
                       " does not match its datatype size " + std::to_string(type_size));
    }
    // The chunk's byte size starts from info.elem_size and is multiplied by each chunk extent; a
    // zero extent or an overflow is malformed.
    std::uint64_t bytes = info.elem_size;
    for (std::size_t k = 0; k < l.chunk.size(); ++k) {
        const std::uint64_t c = l.chunk[k];
        if (c == 0 || !checked_mul(bytes, c, bytes)) return fail_nc("Malformed chunk dimensions");
        // A chunk never spans more than a fixed dimension's extent.
        const std::uint64_t max = have_max ? info.max_dims[k] : info.dims[k];
        // An unlimited maximum allows any chunk extent, and an extent of 0 still allows a chunk
        // extent of 1.
        if (max != kUndefined && c > std::max<std::uint64_t>(max, 1)) {
            return fail_nc("Chunk dimension " + std::to_string(k) + " of dataset " + info.name + " is " + std::to_string(c) +
                           ", larger than its extent " + std::to_string(max));
        }
    }
    // Each chunk is capped at 4 GiB and at the source's plausible decoded size. For example, a {1,
    // 100, 100} chunk of 4-byte elements is 40000 bytes.
    if (bytes > (std::uint64_t{1} << 32) || bytes > src.plausible_decoded_bytes()) {
        return fail_nc("Chunk of " + std::to_string(bytes) + " bytes is too large");
    }
    return {};
}

// Returns the first dataspace message of the object header at `ohdr` that decodes, or nullopt when
// none does. It returns an error only when the header walk fails.
Result<std::optional<Dataspace>> dataspace_of(const Source& src, std::uint64_t ohdr) {
    std::optional<Dataspace> space;
    auto r = walk_object_header(src, ohdr, [&](const Message& m) -> Result<void> {
        if (m.type == kMsgDataspace && !space) space = decode_dataspace(m.data);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return space;
}

// The address of the first dimension scale of each dimension, from a
// DIMENSION_LIST attribute (one variable-length list of object references
// per dimension). Each dimension whose scale can be read must have the
// scale's size, unless either is unlimited: the format keeps an unlimited
// scale at any length, often 0. A reference that leads nowhere is corrupt.
Result<std::vector<std::optional<std::uint64_t>>> dimension_scales(const Source& src, const DatasetInfo& info,
                                                                   const Attribute& list) {
    std::vector<std::optional<std::uint64_t>> out(info.dims.size());
    const auto& t = list.type;
    // An attribute that is not a variable-length list of 8-byte references yields no scales rather
    // than an error.
    if (!t || t->type_class != 9 || !t->base || t->base->type_class != 7 || t->base->size != 8) return out;
    if (list.count != info.dims.size()) {
        return fail_nc("DIMENSION_LIST of dataset " + info.name + " lists " + std::to_string(list.count) +
                       " dimensions for rank " + std::to_string(info.dims.size()));
    }
    // Each dimension's entry is 16 bytes: a 4-byte length, an 8-byte global heap collection
    // address and a 4-byte object index. A rank-3 dataset therefore needs 48 bytes, and a shorter
    // value yields no scales.
    if (list.value.size() < 16 * info.dims.size()) return out;
    for (std::size_t k = 0; k < info.dims.size(); ++k) {
        const std::uint8_t* e = list.value.data() + 16 * k;
        const std::uint32_t n = static_cast<std::uint32_t>(le(e, 4));
        const std::uint64_t collection = le(e + 4, 8);
        const std::uint32_t index = static_cast<std::uint32_t>(le(e + 12, 4));
        // An empty list, or a heap object shorter than one reference, leaves that dimension
        // without a scale; only the first reference is used.
        if (n == 0) continue;
        auto refs = read_global_heap_object(src, collection, index);
        if (!refs) return std::unexpected(refs.error());
        if (refs->size() < 8) continue;
        const std::uint64_t scale = le(refs->data(), 8);
        // The scale address is recorded before its dataspace is checked, so a scale with no
        // readable dataspace still counts for time slicing.
        out[k] = scale;
        auto space = dataspace_of(src, scale);
        if (!space) return std::unexpected(space.error());
        if (!*space || (*space)->dims.empty()) continue;
        const std::uint64_t size = (*space)->dims[0];
        // If either side is unlimited, the size comparison is skipped; on the dataset's side this
        // needs max_dims of the full rank.
        const bool unlimited = (!(*space)->max_dims.empty() && (*space)->max_dims[0] == kUndefined) ||
                               (info.max_dims.size() == info.dims.size() && info.max_dims[k] == kUndefined);
        if (!unlimited && size != info.dims[k]) {
            return fail_nc("Dimension " + std::to_string(k) + " of dataset " + info.name + " has size " +
                           std::to_string(info.dims[k]) + ", its dimension scale has " + std::to_string(size));
        }
    }
    return out;
}

}  // namespace

}  // namespace wrf::h5

namespace wrf {

using namespace h5;

// Builds a DatasetInfo from the object header at `address`. One walk collects the first message of
// each needed type. Then the datatype, layout, dataspace, storage checks, filters, fill value,
// attributes and dimension scales are decoded in that order. Any malformed piece fails the whole
// description.
Result<DatasetInfo> Hdf5File::Impl::describe(const std::string& name, std::uint64_t address) const {
    DatasetInfo info;
    info.name = name;
    std::optional<Dataspace> space;
    Bytes type_msg, committed, layout_msg, filter_msg, fill_msg, fill_old;
    bool have_type = false, have_layout = false, have_filters = false, have_fill = false, have_fill_old = false;
    auto walked = walk_object_header(*src, address, [&](const Message& m) -> Result<void> {
        switch (m.type) {
            case kMsgDataspace:
                if (!space) {
                    space = decode_dataspace(m.data);
                    if (!space) return fail_nc("Malformed dataspace message");
                }
                break;
            case kMsgDatatype:
                if (!have_type) {
                    type_msg.assign(m.data.begin(), m.data.end());
                    // Flag bit 0x02 marks a shared datatype, whose message is replaced by the
                    // datatype message of the committed object it points to.
                    if (m.flags & 0x02) {
                        auto t = shared_datatype(*src, m.data, committed);
                        if (!t) return std::unexpected(t.error());
                        // type_msg gets its own copy, so nothing relies on the span into
                        // `committed` once the walk ends.
                        type_msg = committed;
                    }
                    have_type = true;
                }
                break;
            case kMsgLayout:
                if (!have_layout) layout_msg.assign(m.data.begin(), m.data.end()), have_layout = true;
                break;
            case kMsgFilterPipeline:
                if (!have_filters) filter_msg.assign(m.data.begin(), m.data.end()), have_filters = true;
                break;
            case kMsgFillValue:
                if (!have_fill) fill_msg.assign(m.data.begin(), m.data.end()), have_fill = true;
                break;
            case kMsgFillValueOld:
                if (!have_fill_old) fill_old.assign(m.data.begin(), m.data.end()), have_fill_old = true;
                break;
            default: break;
        }
        return {};
    });
    if (!walked) return std::unexpected(walked.error());

    if (!have_type) return fail_nc("No datatype message in dataset object header");
    if (type_msg.size() < 8) return fail_nc("Datatype message too short");
    auto type = decode_datatype(type_msg);
    if (!type) return fail_nc("Datatype message too short");
    auto kind = element_kind(*type);
    if (!kind) return std::unexpected(kind.error());
    info.kind = *kind;
    // Character data keeps the declared byte size, so a 10-byte string has elem_size 10; other
    // kinds take the size of their element kind.
    info.elem_size = *kind == Kind::Char ? type->size : kind_size(*kind);
    info.big_endian = type->big_endian;

    if (!have_layout) return fail_nc("No layout message in dataset object header");
    auto layout = decode_layout(layout_msg);
    if (!layout) return std::unexpected(layout.error());
    info.layout = std::move(*layout);

    // Without a dataspace message, dims stay empty, and check_storage treats that as a single
    // scalar element.
    if (space) {
        info.dims = space->dims;
        info.max_dims = space->max_dims;
        info.null_space = space->null;
    }
    // The storage check runs before the filters are read, and it uses the declared type size for
    // byte counts.
    auto consistent = check_storage(info, type->size, *src);
    if (!consistent) return std::unexpected(consistent.error());
    if (have_filters) {
        auto filters = decode_filters(filter_msg);
        if (!filters) return std::unexpected(filters.error());
        info.filters = std::move(*filters);
        // The writer sets shuffle's element size from the datatype; another
        // size would reorder the bytes into other values.
        for (const Filter& f : info.filters) {
            if (f.id == static_cast<std::uint16_t>(FilterId::Shuffle) && !f.values.empty() && f.values[0] != type->size) {
                return fail_nc("Shuffle filter of dataset " + name + " works on " + std::to_string(f.values[0]) +
                               "-byte elements, its type has " + std::to_string(type->size));
            }
        }
    }
    if (have_fill) {
        // A new-style fill value message takes precedence over an old-style one, whichever comes
        // first in the header.
        info.fill = decode_fill(fill_msg, false, info.elem_size);
    } else if (have_fill_old) {
        info.fill = decode_fill(fill_old, true, info.elem_size);
    }

    auto attrs = read_attributes(*src, address);
    if (!attrs) return std::unexpected(attrs.error());
    // Each attribute looked up here gives a number when it is present and convertible, and nullopt
    // otherwise.
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = attrs->find(key);
        return it == attrs->end() ? std::nullopt : attribute_number(it->second);
    };
    info.scale_factor = number("scale_factor");
    info.add_offset = number("add_offset");
    info.fill_value = number("_FillValue");

    // The dimension scales of each dimension, when the file has them.
    std::vector<std::optional<std::uint64_t>> scales(info.dims.size());
    // A DIMENSION_LIST on a scalar dataset is ignored; otherwise its length and its scale sizes
    // are checked against the dataset's rank and extents.
    if (auto it = attrs->find("DIMENSION_LIST"); it != attrs->end() && !info.dims.empty()) {
        auto listed = dimension_scales(*src, info, it->second);
        if (!listed) return std::unexpected(listed.error());
        scales = std::move(*listed);
    }

    // Time slicing: along the first dimension only when that dimension is
    // the time dimension, known from the dimension scales when the file has
    // them; without them every variable of two or more dimensions is sliced.
    if (info.dims.size() >= 2) {
        info.time_sliced = true;
        // A file that has DIMENSION_LIST but no readable first scale keeps the default of slicing.
        std::optional<std::uint64_t> first_dim = scales[0];
        if (!attrs->contains("DIMENSION_LIST")) {
            // A dataset with no DIMENSION_LIST that is itself a dimension scale uses its own
            // address as its first dimension.
            if (auto cls = attrs->find("CLASS"); cls != attrs->end()) {
                if (attribute_text(cls->second) == "DIMENSION_SCALE") first_dim = address;
            }
        }
        if (first_dim) {
            auto named = names_by_address.find(*first_dim);
            // The first dimension counts as time when its scale is named "Time" in
            // names_by_address, or, failing that, when the scale's first dimension is unlimited; a
            // failed dataspace read counts as not unlimited. For example, dims {1, 10, 20} whose
            // first scale is named "bottom_top" and has a fixed size are not sliced.
            const bool is_time = named != names_by_address.end() && named->second == "Time";
            bool unlimited = false;
            if (!is_time) {
                auto ds = dataspace_of(*src, *first_dim);
                unlimited = ds && *ds && !(*ds)->max_dims.empty() && (*ds)->max_dims[0] == kUndefined;
            }
            info.time_sliced = is_time || unlimited;
        }
    }
    return info;
}

}  // namespace wrf
