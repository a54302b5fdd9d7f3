#pragma once
// Large arrays of doubles kept for reuse. glibc maps every 36 MB field afresh
// and unmaps it on free, so each new file paid page faults and the kernel's
// clearing again; a field given back here serves the next request of about
// its size with its pages already mapped.
//
// Memory stays honest: the pool is bounded in bytes and in arrays, an array
// nobody took for max_idle is freed on the next pool operation, and a request
// the pool cannot serve first frees as many pooled bytes as it asks for (the
// smallest arrays first, none over four times the request), so pooled memory
// raises the process's peak by at most such a small request, and only while
// every pooled array is far larger.
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace wrf::pool {

// Arrays smaller than this are left to malloc, which serves them well.
inline constexpr std::size_t kLargeBytes = std::size_t{1} << 20;

struct Limits {
    std::size_t min_bytes = kLargeBytes;
    std::size_t max_bytes = std::size_t{1} << 30;
    std::size_t max_arrays = 64;
    std::chrono::milliseconds max_idle{10'000};
};

struct State {
    std::size_t arrays = 0;
    std::size_t bytes = 0;  // capacity held, whatever the arrays' sizes
};

// The capacity a new array of n doubles reserves. A large one gets a
// sixteenth more, never touched (so never resident) until it is reused for a
// slightly larger request: a staggered field, one level or row longer, then
// fits where its unstaggered twin was.
std::size_t room_for(std::size_t n) noexcept;

// A pooled array with room for n doubles, its size set to n and its values
// unspecified (stale values of its last user); nothing when none fits. An
// array counts as fitting when its capacity is at least n and at most a
// quarter more, so a 36 MB field never serves a 300 KB request.
std::optional<std::vector<double>> take(std::size_t n);

// Gives an array back; one smaller than min_bytes, or one that cannot fit
// the bounds, is freed. Never throws: deleters call it.
void give(std::vector<double>&& values) noexcept;

// Frees every pooled array; the bytes freed.
std::size_t release() noexcept;

State state() noexcept;

// Replaces the limits (and applies them now); the previous ones.
Limits set_limits(const Limits& limits);

}  // namespace wrf::pool
