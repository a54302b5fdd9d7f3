// The superblock, the root group, and the reader contract on top of them.
#include "file/hdf5/hdf5_file.hpp"

#include <cstring>

#include "base/text.hpp"
#include "file/hdf5/hdf5_internal.hpp"

namespace wrf {

using namespace h5;

namespace {

// The eight bytes `open` expects at offset 0. Any other leading bytes reject the source as not
// HDF5.
constexpr std::uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Keeps every attribute of the header at `ohdr` under its name. One that `attribute_number`
// accepts is stored as a number and any other as text. One that gives neither becomes an empty
// string, so the name is still present and `global_attr_f64` then reports it as not numeric rather
// than missing.
Result<void> read_root_attributes(const Source& src, std::uint64_t ohdr, std::map<std::string, HdfAttributeValue>& out) {
    auto attrs = read_attributes(src, ohdr);
    if (!attrs) return std::unexpected(attrs.error());
    for (auto& [name, a] : *attrs) {
        if (auto v = attribute_number(a)) {
            out.insert_or_assign(name, *v);
        } else {
            out.insert_or_assign(name, attribute_text(a).value_or(std::string{}));
        }
    }
    return {};
}

}  // namespace

// Versions 0 and 1 share the old superblock layout. Version 1 moves every field from the root
// entry on by 4 bytes. Later versions use a checksummed 48-byte superblock that points straight at
// the root object header. In both cases, the root group's links fill `datasets` and its attributes
// fill `root_attributes`.
Result<std::unique_ptr<Hdf5File::Impl>> Hdf5File::Impl::open(std::unique_ptr<Source> src) {
    auto impl = std::make_unique<Impl>();
    impl->src = std::move(src);
    const Source& s = *impl->src;

    auto sig = s.read(0, 8);
    // A failed read and a signature mismatch both end as "Not an HDF5 file"; the read's own error
    // is dropped.
    if (!sig || std::memcmp(sig->data(), kSignature, 8) != 0) return fail_nc("Not an HDF5 file");
    auto ver = s.read(8, 1);
    if (!ver) return std::unexpected(ver.error());
    const std::uint8_t version = (*ver)[0];

    if (version <= 1) {
        // For example, version 1 puts the root object-header address at 68 instead of 64.
        const std::uint64_t shift = version == 1 ? 4 : 0;
        // The 96 + shift bytes reach exactly the end of the eight-byte field at 88 + shift, the
        // last one read below.
        auto sb = s.read(0, 96 + shift);
        if (!sb) return std::unexpected(sb.error());
        const std::uint8_t* p = sb->data();
        // Bytes 13 and 14 are the offset and length sizes. Every address below is read as 8 bytes,
        // so any other size is refused.
        if (p[13] != 8 || p[14] != 8) {
            return fail_nc("Unsupported offset_size=" + std::to_string(p[13]) + " length_size=" + std::to_string(p[14]));
        }
        const std::uint64_t root = le(p + 64 + shift, 8);
        const std::uint32_t cache_type = static_cast<std::uint32_t>(le(p + 72 + shift, 4));
        impl->root_address = root;
        auto head = s.read(root, 4);
        if (!head) return std::unexpected(head.error());
        // The root's own header is the authority: the superblock's cached
        // symbol-table addresses go stale when a group becomes new-style
        // (an external link does that), so they are only a fallback.
        bool grouped = std::memcmp(head->data(), "OHDR", 4) == 0;
        // A header without that signature counts as a group only when one of its messages is a
        // symbol-table, link or link-info message.
        if (!grouped) {
            auto r = walk_object_header(s, root, [&](const Message& m) -> Result<void> {
                if (m.type == kMsgSymbolTable || m.type == kMsgLink || m.type == kMsgLinkInfo) grouped = true;
                return {};
            });
            if (!r) return std::unexpected(r.error());
        }
        if (grouped) {
            auto r = read_group(s, root, impl->datasets);
            if (!r) return std::unexpected(r.error());
        } else if (cache_type == 1) {
            auto r = read_symbol_table_group(s, le(p + 80 + shift, 8), le(p + 88 + shift, 8), impl->datasets);
            if (!r) return std::unexpected(r.error());
        } else {
            return fail_nc("No symbol table message found in root group object header");
        }
    } else {
        // The checksum covers the first 44 bytes, and the root object-header address sits at byte
        // 36.
        auto sb = s.read(0, 48);
        if (!sb) return std::unexpected(sb.error());
        const std::uint8_t* p = sb->data();
        if (p[9] != 8 || p[10] != 8) {
            return fail_nc("Unsupported offset_size=" + std::to_string(p[9]) + " length_size=" + std::to_string(p[10]));
        }
        auto ok = verify_checksum(*sb, 44, "superblock", 0);
        if (!ok) return std::unexpected(ok.error());
        impl->root_address = le(p + 36, 8);
        auto r = read_group(s, impl->root_address, impl->datasets);
        if (!r) return std::unexpected(r.error());
    }
    auto attrs = read_root_attributes(s, impl->root_address, impl->root_attributes);
    if (!attrs) return std::unexpected(attrs.error());
    // The reverse map keeps, for an address linked under several names, the first name met in the
    // iteration order of `datasets`.
    for (const auto& [name, addr] : impl->datasets) impl->names_by_address.try_emplace(addr, name);
    return impl;
}

Result<std::unique_ptr<Hdf5File>> Hdf5File::Impl::open_memory(Bytes image) {
    auto impl = open(Source::from_memory(std::move(image)));
    if (!impl) return std::unexpected(impl.error());
    return std::unique_ptr<Hdf5File>(new Hdf5File(std::move(*impl)));
}

// The first call for a name describes it and stores the result. Later calls return the same shared
// description from the cache. The cache is touched only inside `info_cache.with`, and `describe`
// runs between the two accesses.
Result<std::shared_ptr<const DatasetInfo>> Hdf5File::Impl::dataset_info(const std::string& name) const {
    auto hit = info_cache.with([&](auto& cache) -> std::shared_ptr<const DatasetInfo> {
        auto it = cache.find(name);
        return it == cache.end() ? nullptr : it->second;
    });
    if (hit) return hit;
    auto it = datasets.find(name);
    // A name absent from the root's links fails as `VarNotFound` and is not cached.
    if (it == datasets.end()) return fail(ErrorKind::VarNotFound, name);
    auto info = describe(name, it->second);
    if (!info) return std::unexpected(info.error());
    auto shared = std::make_shared<const DatasetInfo>(std::move(*info));
    info_cache.with([&](auto& cache) { cache[name] = shared; });
    return shared;
}

// ---------------------------------------------------------------------------

Hdf5File::Hdf5File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hdf5File::~Hdf5File() = default;

Result<std::unique_ptr<Hdf5File>> Hdf5File::open(const std::string& path) {
    auto src = Source::open_path(path);
    if (!src) return std::unexpected(src.error());
    auto impl = Impl::open(std::move(*src));
    if (!impl) return std::unexpected(impl.error());
    return std::unique_ptr<Hdf5File>(new Hdf5File(std::move(*impl)));
}

Result<std::vector<std::size_t>> Hdf5File::dataset_shape(const std::string& name) const {
    auto info = impl_->dataset_info(name);
    if (!info) return std::unexpected(info.error());
    // The dimensions are copied out in stored order, slowest-varying first.
    return std::vector<std::size_t>((*info)->dims.begin(), (*info)->dims.end());
}

namespace {

// The time index a slice of the dataset reads at, or none for the whole
// dataset.
Result<std::optional<std::uint64_t>> slice_time(const DatasetInfo& d, std::size_t t) {
    // Only a time-sliced dataset of two or more dimensions is cut along its first dimension.
    // Otherwise `t` is ignored and the whole dataset is read. For dims {4, 10, 20}, t = 3 reads
    // index 3 and t = 4 fails.
    if (d.dims.size() < 2 || !d.time_sliced) return std::nullopt;
    if (t >= d.dims[0]) {
        return fail_nc("time_index " + std::to_string(t) + " out of range for shape " +
                       format_shape(std::vector<std::size_t>(d.dims.begin(), d.dims.end())));
    }
    return std::optional<std::uint64_t>(t);
}

}  // namespace

Result<std::vector<double>> Hdf5File::read_f64_slice(const std::string& name, std::size_t t) const {
    auto info = impl_->dataset_info(name);
    if (!info) return std::unexpected(info.error());
    auto time = slice_time(**info, t);
    if (!time) return std::unexpected(time.error());
    return impl_->read_values(**info, *time);
}

Result<std::unique_ptr<SliceSource>> Hdf5File::slice_source(const std::string& name, std::size_t t) const {
    auto info = impl_->dataset_info(name);
    if (!info) return std::unexpected(info.error());
    auto time = slice_time(**info, t);
    if (!time) return std::unexpected(time.error());
    // The shared description is passed on, so the source can keep it after the cache changes.
    return impl_->slice_source(*info, *time);
}

Result<std::vector<std::uint8_t>> Hdf5File::read_u8(const std::string& name) const {
    auto info = impl_->dataset_info(name);
    if (!info) return std::unexpected(info.error());
    // No time index applies here; the whole dataset's bytes are read.
    return impl_->read_bytes(**info);
}

Result<double> Hdf5File::global_attr_f64(const std::string& name) const {
    auto it = impl_->root_attributes.find(name);
    // A missing name fails as `AttrNotFound`, and a text value fails as `AttrType`.
    if (it == impl_->root_attributes.end()) return fail(ErrorKind::AttrNotFound, name);
    if (const double* v = std::get_if<double>(&it->second)) return *v;
    return fail(ErrorKind::AttrType, "'" + name + "' is not numeric");
}

// Any name linked from the root counts, whatever kind of object it leads to.
bool Hdf5File::has_var(const std::string& name) const { return impl_->datasets.contains(name); }

std::vector<std::string> hdf5_dataset_names(const Hdf5File& file) {
    std::vector<std::string> out;
    // Names come out in the link map's iteration order.
    for (const auto& [name, addr] : file.impl_->datasets) out.push_back(name);
    return out;
}

}  // namespace wrf
