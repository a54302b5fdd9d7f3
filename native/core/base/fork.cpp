#include "base/fork.hpp"

#include <pthread.h>

namespace wrf {
namespace {

std::atomic<std::uint64_t> g_generation{0};

void bump_generation() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered while the library loads, before any ForkSafe holds a value.
const int g_registered = pthread_atfork(nullptr, nullptr, bump_generation);

}  // namespace

std::uint64_t fork_generation() noexcept {
    (void)g_registered;
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace wrf
