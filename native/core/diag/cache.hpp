#pragma once
// Heavy per-time products (CAPE stacks, the effective layer, Bunkers motion,
// entraining CAPE, ...) kept in the file's field cache under keys that name
// every option they depend on, so related rows of one time share them.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "file/wrf_file.hpp"

namespace wrf::diag {

// Key parts. A double is keyed by its 64-bit pattern in lower-case
// hexadecimal, so that every distinct value (-0.0 and each NaN payload
// included) has a key of its own.
inline std::string key_bits(double value) {
    char text[16];
    const auto end = std::to_chars(text, text + sizeof text, std::bit_cast<std::uint64_t>(value), 16).ptr;
    return std::string(text, end);
}

// The lake part: "none" unless a positive lake area asks for the correction.
inline std::string key_lake(const std::optional<double>& lake_interp) {
    return lake_interp && *lake_interp > 0.0 ? key_bits(*lake_interp) : std::string("none");
}

// Parts joined by "_": key_join("cape_stack", "ml", "full", "none").
template <class... Parts>
std::string key_join(const std::string& first, const Parts&... rest) {
    std::string key = first;
    ((key += '_', key += rest), ...);
    return key;
}

// How many products cached_product has computed in this process: lets tests
// tell a cache hit from a second computation without timing anything.
inline std::atomic<std::size_t> cached_product_computations{0};

// The product cached under `key` when it holds exactly `size` values;
// otherwise compute() -> Result<std::vector<double>>, stored unless another
// thread stored first (then both callers get the stored copy). A product
// without a key (one that cannot be named, such as one computed for a
// per-column storm motion) is computed every time and never stored.
template <class Compute>
Result<SharedField> cached_product(WrfFile& file, const std::optional<std::string>& key, std::size_t size,
                                   Compute&& compute) {
    bool stale = false;
    if (key) {
        SharedField hit = file.cached_field(*key);
        if (hit && hit->size() == size) return hit;
        stale = hit != nullptr;
    }
    cached_product_computations.fetch_add(1, std::memory_order_relaxed);
    Result<std::vector<double>> values = std::forward<Compute>(compute)();
    if (!values) return std::unexpected(values.error());
    if (!key) return share_doubles(std::move(*values));
    // A cached list of another length is not this product: replace it.
    if (stale) return file.replace_cached_field(*key, std::move(*values));
    return file.store_cached_field(*key, std::move(*values));
}

}  // namespace wrf::diag
