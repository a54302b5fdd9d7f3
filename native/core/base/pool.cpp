#include "base/pool.hpp"

#include <utility>

#include "base/fork.hpp"

namespace wrf::pool {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::vector<double> values;
    Clock::time_point since;
};

std::size_t bytes_of(const std::vector<double>& v) { return v.capacity() * sizeof(double); }

struct Pool {
    Limits limits;
    std::vector<Entry> entries;  // oldest first
    std::size_t bytes = 0;

    // Moves entry i into `freed`; the caller frees it after unlocking, so no
    // other thread waits on an munmap.
    void evict(std::size_t i, std::vector<Entry>& freed) {
        bytes -= bytes_of(entries[i].values);
        freed.push_back(std::move(entries[i]));
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void decay(Clock::time_point now, std::vector<Entry>& freed) {
        while (!entries.empty() && now - entries.front().since > limits.max_idle) evict(0, freed);
    }

    // Oldest first until `extra` more bytes and one more array fit.
    void make_room(std::size_t extra, std::vector<Entry>& freed) {
        while (!entries.empty() && (entries.size() + 1 > limits.max_arrays || bytes + extra > limits.max_bytes))
            evict(0, freed);
    }
};

// Never destroyed: arrays held by NumPy may come back during teardown.
Immortal<ForkSafe<Pool>> g_pool;

}  // namespace

std::size_t room_for(std::size_t n) noexcept {
    return n >= kLargeBytes / sizeof(double) ? n + n / 16 : n;
}

std::optional<std::vector<double>> take(std::size_t n) {
    std::vector<Entry> freed;
    std::optional<std::vector<double>> out;
    const std::size_t want = n * sizeof(double);
    (*g_pool).with([&](Pool& p) {
        if (want < p.limits.min_bytes) return;
        p.decay(Clock::now(), freed);
        std::size_t best = p.entries.size();
        for (std::size_t i = 0; i < p.entries.size(); ++i) {
            const std::size_t cap = p.entries[i].values.capacity();
            if (cap < n || cap - n > n / 4) continue;
            // Among equals the newest: its pages are likelier in cache.
            if (best == p.entries.size() || cap <= p.entries[best].values.capacity()) best = i;
        }
        if (best < p.entries.size()) {
            out = std::move(p.entries[best].values);
            p.bytes -= bytes_of(*out);
            p.entries.erase(p.entries.begin() + static_cast<std::ptrdiff_t>(best));
            return;
        }
        // The caller maps `want` new bytes: free as many pooled ones first,
        // the smallest first. Arrays over four times the request stay: a small
        // request (a plane beside 3-D fields) would otherwise throw out a
        // field the next call reads into, for a few megabytes.
        std::size_t dropped = 0;
        while (dropped < want) {
            std::size_t pick = p.entries.size();
            for (std::size_t i = 0; i < p.entries.size(); ++i) {
                const std::size_t b = bytes_of(p.entries[i].values);
                if (b / 4 <= want && (pick == p.entries.size() || b < bytes_of(p.entries[pick].values))) pick = i;
            }
            if (pick == p.entries.size()) break;
            dropped += bytes_of(p.entries[pick].values);
            p.evict(pick, freed);
        }
    });
    if (out) out->resize(n);
    return out;
}

void give(std::vector<double>&& values) noexcept {
    if (values.capacity() == 0) return;  // moved from: nothing to keep, no lock to take
    std::vector<Entry> freed;
    try {
        Entry entry{std::move(values), Clock::now()};
        const std::size_t size = bytes_of(entry.values);
        (*g_pool).with([&](Pool& p) {
            p.decay(entry.since, freed);
            if (size < p.limits.min_bytes || size > p.limits.max_bytes || p.limits.max_arrays == 0) return;
            p.make_room(size, freed);
            p.entries.push_back(std::move(entry));
            p.bytes += size;
        });
    } catch (...) {
        // Out of memory for the bookkeeping, or a lock failure: the array is
        // simply freed.
    }
}

std::size_t release() noexcept {
    std::vector<Entry> freed;
    std::size_t bytes = 0;
    try {
        (*g_pool).with([&](Pool& p) {
            bytes = p.bytes;
            freed = std::move(p.entries);
            p.entries.clear();
            p.bytes = 0;
        });
    } catch (...) {
        return 0;
    }
    return bytes;
}

State state() noexcept {
    try {
        return (*g_pool).with([](const Pool& p) { return State{p.entries.size(), p.bytes}; });
    } catch (...) {
        return {};
    }
}

Limits set_limits(const Limits& limits) {
    std::vector<Entry> freed;
    return (*g_pool).with([&](Pool& p) {
        const Limits old = p.limits;
        p.limits = limits;
        p.decay(Clock::now(), freed);
        while (!p.entries.empty() && (p.entries.size() > p.limits.max_arrays || p.bytes > p.limits.max_bytes))
            p.evict(0, freed);
        return old;
    });
}

}  // namespace wrf::pool
