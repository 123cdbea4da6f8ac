// The pool's condition variable: the part of std::condition_variable the
// pool uses (notify_all, wait and wait_for with a predicate), on a futex.
//
// libstdc++ 12 builds those waits on pthread_cond_clockwait (glibc 2.34) and
// on a condition_variable::wait of GLIBCXX_3.4.30 (GCC 12), both above the
// glibc 2.31 that the wheels are built for; pthread_cond_timedwait, the
// older call, measures its deadline on the wall clock, which a clock step
// would stretch. The futex wait takes a timeout on the monotonic clock and
// needs nothing from glibc but syscall().
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

namespace hullvex::voyage_binding {

class Condition {
public:
    // Wakes every waiter; called with the mutex held or after releasing it,
    // once the state the waiters test has changed under it.
    void notify_all() noexcept {
        sequence_.fetch_add(1, std::memory_order_release);
        futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    }

    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) noexcept {
        while (!ready()) sleep(lock, nullptr);
    }

    // Whether `ready()` holds, waiting up to `timeout` on the monotonic clock.
    template <class Ready>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout, Ready ready) noexcept {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ready()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return false;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            const timespec relative{static_cast<time_t>(seconds.count()),
                                    static_cast<long>((left - seconds).count())};
            sleep(lock, &relative);
        }
        return true;
    }

private:
    // Sleeps until a notify_all after the predicate was last seen false (the
    // sequence is read under the mutex, so a change made after it under the
    // mutex moves the sequence first), a signal, or the timeout.
    void sleep(std::unique_lock<std::mutex>& lock, const timespec* timeout) noexcept {
        const std::uint32_t seen = sequence_.load(std::memory_order_acquire);
        lock.unlock();
        futex(FUTEX_WAIT_PRIVATE, seen, timeout);
        lock.lock();
    }

    void futex(int operation, std::uint32_t value, const timespec* timeout) noexcept {
        // The futex word is the atomic's own 32 bits.
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence_), operation, value, timeout, nullptr, 0);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    std::atomic<std::uint32_t> sequence_{0};
};

}  // namespace hullvex::voyage_binding
