#include "voyage/pool.hpp"

#include <signal.h>
#include <unistd.h>

#include <cfenv>
#include <system_error>

namespace hullvex::voyage_binding {
namespace {

// The process's pool, read and replaced with the interpreter lock held.
// Pools are never freed (see pool.hpp); this one joins its workers at exit.
struct ProcessPool {
    Pool* pool = nullptr;
    ~ProcessPool() {
        if (pool != nullptr) pool->shut_down();
    }
};

ProcessPool g_pool;

// Workers take no signals: a signal meant for the interpreter then reaches
// a thread of its own, and a worker's wait is never cut short by one.
// sigprocmask is glibc's pthread_sigmask under its older name (per thread,
// leaving glibc's own signals alone), which libc has had for longer than
// the 2.32 in which pthread_sigmask moved into it.
class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace

Pool::Pool() noexcept : owner_(getpid()) {}

Pool* Pool::acquire(std::size_t threads) noexcept {
    Pool* pool = g_pool.pool;
    if (pool != nullptr && pool->owner_ != getpid()) {
        // Made by the parent of this process: its threads are not here, and
        // its mutex may have been held by one of them at the fork.
        Pool* fresh = new (std::nothrow) Pool();
        if (fresh == nullptr) return nullptr;
        fresh->abandoned_ = pool;
        g_pool.pool = pool = fresh;
    }
    if (pool == nullptr) {
        pool = new (std::nothrow) Pool();
        if (pool == nullptr) return nullptr;
        g_pool.pool = pool;
    }
    if (pool->busy_) return nullptr;
    pool->grow(threads < kMaxThreads ? threads : kMaxThreads);
    if (pool->workers_.empty()) return nullptr;
    pool->busy_ = true;
    return pool;
}

void Pool::release() noexcept { busy_ = false; }

void Pool::grow(std::size_t threads) noexcept {
    if (workers_.size() >= threads) return;
    const SignalsBlocked blocked;
    try {
        workers_.reserve(threads);
        while (workers_.size() < threads) {
            const std::size_t index = workers_.size();
            workers_.emplace_back([this, index] {
                // A thread starts with its maker's floating-point environment:
                // a worker's is the default, whatever mode the caller that
                // made the pool had set.
                std::fesetenv(FE_DFL_ENV);
                work(index);
            });
        }
    } catch (const std::system_error&) {
        // The system gives no more threads: the job runs on those there are.
    } catch (const std::bad_alloc&) {
    }
}

void Pool::start(ChunkWork& work, std::size_t chunks, std::size_t participants) noexcept {
    const std::lock_guard lock(mutex_);
    work_ = &work;
    chunks_ = chunks;
    participants_ = participants;
    active_ = participants;
    next_chunk_.store(0, std::memory_order_relaxed);
    stop_.store(false, std::memory_order_relaxed);
    ++generation_;
    wake_.notify_all();
}

bool Pool::wait_idle_for(std::chrono::milliseconds timeout) noexcept {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return active_ == 0; });
}

void Pool::work(std::size_t index) noexcept {
    model::VesselCache vessels;
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return shutting_down_ || generation_ != seen; });
        if (shutting_down_) return;
        seen = generation_;
        if (index >= participants_) continue;
        ChunkWork& work = *work_;
        const std::size_t chunks = chunks_;
        lock.unlock();
        while (!stop_.load(std::memory_order_relaxed)) {
            const std::size_t chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) break;
            work.run(chunk, index, vessels);
        }
        lock.lock();
        if (--active_ == 0) idle_.notify_all();
    }
}

void Pool::shut_down() noexcept {
    if (owner_ != getpid()) return;
    {
        const std::lock_guard lock(mutex_);
        shutting_down_ = true;
        stop_.store(true, std::memory_order_relaxed);
        wake_.notify_all();
    }
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    // Participants that had not taken up a job when told to end count as
    // done, so that a call still waiting for them returns.
    const std::lock_guard lock(mutex_);
    active_ = 0;
    idle_.notify_all();
}

}  // namespace hullvex::voyage_binding
