#include "base/parallel.hpp"

#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/fork.hpp"

namespace wrf::parallel {
namespace {

struct Pool {
    std::size_t threads = 0;  // 0 until the pool starts
    std::size_t requested = 0;
    std::unique_ptr<tbb::task_arena> arena;
};

// A child forked while a loop or set_num_threads() held the lock gets a
// fresh, unstarted pool instead of waiting.
constinit ForkSafe<Pool> g_pool;

// The fork generation that first touched the scheduler. A child forked after
// that runs every loop on the calling thread: the scheduler's threads do not
// exist there and its state may have been copied mid-change.
constexpr std::uint64_t kUntouched = ~std::uint64_t{0};
std::atomic<std::uint64_t> g_scheduler_generation{kUntouched};

// TBB's limit on threads working at once; an arena asking for more prints a
// warning and gets no more.
std::size_t scheduler_limit() {
    const std::size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return std::max<std::size_t>(limit, 1);
}

// WRF_NUM_THREADS when it is a positive decimal integer, else 0 (the
// default). Anything else is ignored rather than failing an import.
std::size_t env_threads() {
    const char* env = std::getenv("WRF_NUM_THREADS");
    if (env == nullptr) return 0;
    const char* p = env;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return 0;
    if (errno == ERANGE || v > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

void start(Pool& pool) {
    const std::uint64_t generation = fork_generation();
    const std::uint64_t touched = g_scheduler_generation.load(std::memory_order_relaxed);
    if (touched != kUntouched && touched != generation) {
        pool.threads = 1;
        pool.arena.reset();
        return;
    }
    g_scheduler_generation.store(generation, std::memory_order_relaxed);
    const std::size_t limit = scheduler_limit();
    std::size_t want = pool.requested != 0 ? pool.requested : env_threads();
    if (want == 0) want = limit;
    pool.threads = std::min(want, limit);
    pool.arena = pool.threads > 1 ? std::make_unique<tbb::task_arena>(static_cast<int>(pool.threads)) : nullptr;
}

}  // namespace

std::size_t num_threads() {
    return g_pool.with([](Pool& pool) {
        if (pool.threads == 0) start(pool);
        return pool.threads;
    });
}

void set_num_threads(std::size_t n) {
    g_pool.with([n](Pool& pool) {
        pool.requested = n;
        start(pool);
    });
}

namespace detail {
tbb::task_arena* arena() {
    return g_pool.with([](Pool& pool) {
        if (pool.threads == 0) start(pool);
        return pool.arena.get();
    });
}
}  // namespace detail

}  // namespace wrf::parallel
