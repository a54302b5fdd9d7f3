#include "base/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "base/parallel.hpp"
#include "base/pool.hpp"

namespace wrf {

namespace {

// Maps the whole pages inside [p, p + bytes) for writing; false when the
// kernel cannot, and the caller must touch them itself.
bool populate(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
    if (last <= first) return true;
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)p;
    (void)bytes;
    return false;
#endif
}

// A new array of n zeroed doubles, its pages mapped on the worker pool.
std::vector<double> mapped_doubles(std::size_t n) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    std::vector<double> out;
    out.reserve(pool::room_for(n));
#ifdef MADV_HUGEPAGE
    // Only whole huge pages inside the array; advisory, nothing changes
    // where it is refused.
    if (n * sizeof(double) >= 2 * kHuge) {
        const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t last = (begin + n * sizeof(double)) & ~(kHuge - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    // The kernel clears each page on its first touch, which costs several
    // times the zeroing itself; done by resize() alone, every field's pages
    // would be faulted in on the calling thread. So the pool has them mapped
    // first (the storage is reserved, doubles need no construction): by the
    // kernel, which spares a write of the whole array, or else by one write
    // per page; resize() then zeroes memory already mapped.
    if (n >= 2 * parallel::kBlockGrain) {
        constexpr std::size_t kPage = 4096;
        unsigned char* raw = reinterpret_cast<unsigned char*>(out.data());
        parallel::for_blocks(n, [&](std::size_t b, std::size_t e) {
            if (populate(raw + b * sizeof(double), (e - b) * sizeof(double))) return;
            // The block's first byte, then every page start after it.
            for (std::size_t at = b * sizeof(double); at < e * sizeof(double); at = (at / kPage + 1) * kPage) {
                // volatile: the store must happen although resize() overwrites it.
                *reinterpret_cast<volatile unsigned char*>(raw + at) = 0;
            }
        });
    }
    out.resize(n);
    return out;
}

}  // namespace

std::vector<double> fresh_doubles(std::size_t n) {
    if (auto pooled = pool::take(n)) {
        double* p = pooled->data();
        parallel::for_blocks(n, [&](std::size_t b, std::size_t e) { std::memset(p + b, 0, (e - b) * sizeof(double)); });
        return std::move(*pooled);
    }
    return mapped_doubles(n);
}

std::vector<double> fresh_doubles_for_overwrite(std::size_t n) {
    if (auto pooled = pool::take(n)) return std::move(*pooled);
    return mapped_doubles(n);
}

void recycle(std::vector<double>&& values) noexcept { pool::give(std::move(values)); }

void recycle_owned(std::vector<double>* owned) noexcept {
    recycle(std::move(*owned));
    delete owned;
}

std::shared_ptr<const std::vector<double>> share_doubles(std::vector<double>&& values) {
    auto* owned = new std::vector<double>(std::move(values));
    // Should the control block fail to allocate, shared_ptr runs the deleter.
    return std::shared_ptr<const std::vector<double>>(owned, [](const std::vector<double>* v) noexcept {
        recycle_owned(const_cast<std::vector<double>*>(v));
    });
}

std::vector<double> fresh_copy(const std::vector<double>& values) {
    std::vector<double> out = fresh_doubles_for_overwrite(values.size());
    const double* src = values.data();
    double* dst = out.data();
    parallel::for_blocks(values.size(), [&](std::size_t b, std::size_t e) {
        std::memcpy(dst + b, src + b, (e - b) * sizeof(double));
    });
    return out;
}

}  // namespace wrf
