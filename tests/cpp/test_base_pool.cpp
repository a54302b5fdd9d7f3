#include <doctest/doctest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "base/pool.hpp"

using namespace wrf;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kDoublesPerMiB = kMiB / sizeof(double);

// Each case starts from an empty pool with the given limits and leaves the
// defaults behind.
struct FreshPool {
    explicit FreshPool(pool::Limits limits = {}) {
        pool::release();
        pool::set_limits(limits);
    }
    ~FreshPool() {
        pool::release();
        pool::set_limits({});
    }
};

std::vector<double> filled(std::size_t n, double value) { return std::vector<double>(n, value); }

}  // namespace

TEST_CASE("the pool serves the closest fitting array and leaves small and far larger ones alone") {
    FreshPool guard;
    pool::give(filled(kDoublesPerMiB / 2, 1.0));  // below min_bytes: freed
    CHECK(pool::state().arrays == 0);

    std::vector<double> big = filled(4 * kDoublesPerMiB, 1.0), close = filled(2 * kDoublesPerMiB + 1000, 2.0);
    const double* big_at = big.data();
    const double* close_at = close.data();
    pool::give(std::move(big));
    pool::give(std::move(close));
    CHECK(pool::state().arrays == 2);
    CHECK(pool::state().bytes == 6 * kMiB + 1000 * sizeof(double));

    CHECK_FALSE(pool::take(kDoublesPerMiB / 4));  // too small to be worth a 2 MiB array
    auto got = pool::take(2 * kDoublesPerMiB);
    REQUIRE(got);
    CHECK(got->data() == close_at);
    CHECK(got->size() == 2 * kDoublesPerMiB);
    auto next = pool::take(4 * kDoublesPerMiB);
    REQUIRE(next);
    CHECK(next->data() == big_at);
    CHECK(pool::state().arrays == 0);
}

TEST_CASE("fresh arrays from the pool: zeroed where promised, reused either way") {
    FreshPool guard;
    const std::size_t n = 3 * kDoublesPerMiB;
    for (std::size_t threads : {1u, 2u}) {
        parallel::set_num_threads(threads);
        std::vector<double> dirty = filled(n, 7.0);
        const double* at = dirty.data();
        recycle(std::move(dirty));
        const std::vector<double> zeroed = fresh_doubles(n - 5);
        CHECK(zeroed.data() == at);
        CHECK(zeroed == std::vector<double>(n - 5, 0.0));
        recycle(std::vector<double>(zeroed));  // a copy: a new block of its own
        const std::vector<double> overwritten = fresh_doubles_for_overwrite(n - 5);
        CHECK(overwritten.size() == n - 5);
        CHECK(fresh_copy(overwritten) == overwritten);
    }
    parallel::set_num_threads(0);
}

TEST_CASE("a new large array reserves room for a slightly larger request") {
    FreshPool guard;
    std::vector<double> level = fresh_doubles(4 * kDoublesPerMiB);
    const double* at = level.data();
    recycle(std::move(level));
    // One more level of a 50-level field.
    const std::vector<double> staggered = fresh_doubles(4 * kDoublesPerMiB * 51 / 50);
    CHECK(staggered.data() == at);
    CHECK(staggered == std::vector<double>(staggered.size(), 0.0));
}

TEST_CASE("the pool keeps to its bounds") {
    SUBCASE("arrays: the oldest goes first") {
        FreshPool guard({.max_arrays = 2});
        std::vector<const double*> at;
        for (int i = 0; i < 3; ++i) {
            std::vector<double> v = filled(2 * kDoublesPerMiB, i);
            at.push_back(v.data());
            pool::give(std::move(v));
        }
        CHECK(pool::state().arrays == 2);
        auto a = pool::take(2 * kDoublesPerMiB);
        auto b = pool::take(2 * kDoublesPerMiB);
        REQUIRE((a && b));
        CHECK(a->data() != at[0]);
        CHECK(b->data() != at[0]);
    }
    SUBCASE("bytes, and one array larger than the bound is never kept") {
        FreshPool guard({.max_bytes = 5 * kMiB});
        pool::give(filled(2 * kDoublesPerMiB, 1.0));
        pool::give(filled(2 * kDoublesPerMiB, 2.0));
        pool::give(filled(2 * kDoublesPerMiB, 3.0));
        CHECK(pool::state().arrays == 2);
        CHECK(pool::state().bytes == 4 * kMiB);
        pool::give(filled(6 * kDoublesPerMiB, 4.0));
        CHECK(pool::state().bytes == 4 * kMiB);
    }
    SUBCASE("a request it cannot serve frees as many pooled bytes first") {
        FreshPool guard;
        pool::give(filled(2 * kDoublesPerMiB, 1.0));
        pool::give(filled(2 * kDoublesPerMiB, 2.0));
        pool::give(filled(8 * kDoublesPerMiB, 3.0));
        CHECK_FALSE(pool::take(3 * kDoublesPerMiB));
        CHECK(pool::state().arrays == 1);
        CHECK(pool::state().bytes == 8 * kMiB);
        // Smallest first, and a field far larger than a small request stays.
        pool::give(filled(5 * kDoublesPerMiB, 4.0));
        pool::give(filled(3 * kDoublesPerMiB, 5.0));
        CHECK_FALSE(pool::take(2 * kDoublesPerMiB));
        CHECK(pool::state().arrays == 2);
        CHECK(pool::state().bytes == 13 * kMiB);
        CHECK_FALSE(pool::take(1 * kDoublesPerMiB + 1));
        CHECK(pool::state().arrays == 2);
    }
    SUBCASE("lowering the limits applies them at once; release empties the pool") {
        FreshPool guard;
        pool::give(filled(2 * kDoublesPerMiB, 1.0));
        pool::give(filled(2 * kDoublesPerMiB, 2.0));
        pool::set_limits({.max_arrays = 1});
        CHECK(pool::state().arrays == 1);
        CHECK(pool::release() == 2 * kMiB);
        CHECK(pool::state().arrays == 0);
    }
}

TEST_CASE("arrays nobody took decay on the next pool operation") {
    FreshPool guard({.max_idle = std::chrono::milliseconds(20)});
    pool::give(filled(2 * kDoublesPerMiB, 1.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    CHECK(pool::state().arrays == 1);  // no background thread
    pool::give(filled(3 * kDoublesPerMiB, 2.0));
    CHECK(pool::state().arrays == 1);
    CHECK(pool::state().bytes == 3 * kMiB);
}

TEST_CASE("shared fields go back to the pool with their last owner") {
    FreshPool guard;
    {
        auto field = share_doubles(filled(2 * kDoublesPerMiB, 1.0));
        auto other = field;
        field.reset();
        CHECK(pool::state().arrays == 0);
        other.reset();
        CHECK(pool::state().arrays == 1);
    }
    {
        RecycledDoubles scratch = filled(2 * kDoublesPerMiB, 1.0);
        CHECK(pool::state().arrays == 1);
    }
    CHECK(pool::state().arrays == 2);
}

TEST_CASE("two threads never hold the same array, and the bounds hold throughout") {
    FreshPool guard({.max_bytes = 16 * kMiB, .max_arrays = 6});
    std::atomic<int> clashes{0};
    std::atomic<std::size_t> over{0};
    auto worker = [&](double tag) {
        for (int i = 0; i < 300; ++i) {
            const std::size_t n = (2 + static_cast<std::size_t>(i % 3)) * kDoublesPerMiB;
            std::vector<double> v = fresh_doubles_for_overwrite(n);
            v.front() = tag;
            v.back() = tag;
            std::this_thread::yield();
            if (v.front() != tag || v.back() != tag) ++clashes;
            recycle(std::move(v));
            const pool::State s = pool::state();
            if (s.bytes > 16 * kMiB || s.arrays > 6) ++over;
        }
    };
    std::thread a(worker, 1.0), b(worker, 2.0);
    a.join();
    b.join();
    CHECK(clashes == 0);
    CHECK(over == 0);
}

TEST_CASE("a forked child starts with an empty pool of its own") {
    FreshPool guard;
    pool::give(filled(2 * kDoublesPerMiB, 1.0));
    pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        alarm(10);
        const bool empty = pool::state().arrays == 0;
        pool::give(filled(2 * kDoublesPerMiB, 2.0));
        auto again = pool::take(2 * kDoublesPerMiB);
        _exit(empty && again && again->front() == 2.0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
    CHECK(pool::state().arrays == 1);
}
