#pragma once
// State that survives fork(). A child forked while another thread held one
// of our locks, or was half-way through changing what the lock guards, must
// neither wait on that lock nor read that state: the child starts such state
// afresh instead. Every lock of ours lives in a ForkSafe.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace wrf {

// 0 in the process that loaded us; one more in each forked child (set by a
// fork handler before fork() returns there).
std::uint64_t fork_generation() noexcept;

// A value of T behind its own mutex. with(f) runs f on the value under the
// lock. The first use in a new fork generation swaps in a default-made value
// and a fresh mutex; the parent's copies are leaked, never touched, since they
// may be locked or mid-update. Constant-initialised, so it can be a global
// without a one-time guard (which a fork could also catch half-done).
template <class T>
class ForkSafe {
public:
    constexpr ForkSafe() noexcept = default;
    // A slot of an earlier generation belongs to the parent: left alone.
    ~ForkSafe() {
        Slot* s = slot_.load(std::memory_order_acquire);
        if (s != nullptr && s->generation == fork_generation()) delete s;
    }
    ForkSafe(const ForkSafe&) = delete;
    ForkSafe& operator=(const ForkSafe&) = delete;

    template <class F>
    decltype(auto) with(F&& f) {
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        return std::forward<F>(f)(s.value);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        return std::forward<F>(f)(std::as_const(s.value));
    }

private:
    struct Slot {
        explicit Slot(std::uint64_t g) : generation(g) {}
        const std::uint64_t generation;
        std::mutex mutex;
        T value{};
    };

    Slot& slot() const {
        const std::uint64_t gen = fork_generation();
        Slot* s = slot_.load(std::memory_order_acquire);
        if (s != nullptr && s->generation == gen) [[likely]]
            return *s;
        return renew(s, gen);
    }

    // Out of the fast path: first use, or first use after a fork. Threads
    // of the child that race here agree on one new slot.
    [[gnu::noinline]] Slot& renew(Slot* seen, std::uint64_t gen) const {
        Slot* fresh = new Slot(gen);
        while (!slot_.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (seen != nullptr && seen->generation == gen) {
                delete fresh;
                return *seen;
            }
        }
        return *fresh;
    }

    mutable std::atomic<Slot*> slot_{nullptr};
};

// A global that is never destroyed, for state still in use during static
// teardown. Constant-initialised when T's default constructor is constexpr.
template <class T>
class Immortal {
public:
    constexpr Immortal() : value_() {}
    ~Immortal() {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

private:
    union {
        T value_;
    };
};

}  // namespace wrf
