// The threads that sail a batch of voyages without the interpreter lock,
// kept between calls so that a call pays no thread start-up.
//
// One job at a time: a job is a number of chunks, taken one after another
// by its participants through an atomic counter, so that however the
// chunks fall to threads each chunk is computed alone and the results do
// not depend on the number of threads. Idle workers sleep on a condition
// variable. The pool is made and handed out with the interpreter lock held
// (which is what serialises `acquire` and `release`), and belongs to the
// process that made it: a child after fork() gets a new one and never
// touches the parent's, whose threads do not exist there. At exit the
// workers are idle (or told to stop) and joined; the pool's memory itself is
// kept, so that a call still waiting in a thread the interpreter is ending
// never meets a destroyed mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "model/vessel_cache.hpp"
#include "voyage/condition.hpp"

namespace hullvex::voyage_binding {

// What a job's participants do with one chunk; `participant` is the
// thread's index in the job (0 ... participants - 1), `vessels` its own
// cache. Never throws: a worker has nowhere to report to.
class ChunkWork {
public:
    virtual void run(std::size_t chunk, std::size_t participant, model::VesselCache& vessels) noexcept = 0;

protected:
    ~ChunkWork() = default;
};

class Pool {
public:
    // The most threads a pool starts, whatever a call asks for.
    static constexpr std::size_t kMaxThreads = 256;

    // The process's pool with at least `threads` workers if it can start
    // them (fewer if the system refuses more), or null where it is busy with
    // another call (a second thread's call, or one made from a signal
    // handler during a call) or has no worker at all. Interpreter lock held.
    static Pool* acquire(std::size_t threads) noexcept;
    // Hands the pool back after its job has ended. Interpreter lock held.
    void release() noexcept;

    std::size_t threads() const noexcept { return workers_.size(); }

    // Starts the job on `participants` (<= threads()) workers.
    void start(ChunkWork& work, std::size_t chunks, std::size_t participants) noexcept;
    // Whether every participant has finished, waiting up to `timeout`.
    bool wait_idle_for(std::chrono::milliseconds timeout) noexcept;
    // Tells the participants to stop: no new chunk, and a voyage under way
    // ends within kStopInterval samples (the stop flag below).
    void request_stop() noexcept { stop_.store(true, std::memory_order_relaxed); }
    const std::atomic<bool>& stop_flag() const noexcept { return stop_; }

    // Ends the workers: called once, at exit.
    void shut_down() noexcept;

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    Pool() noexcept;
    void grow(std::size_t threads) noexcept;
    void work(std::size_t index) noexcept;

    const pid_t owner_;
    bool busy_ = false;  // interpreter lock
    Pool* abandoned_ = nullptr;  // a parent's pool, kept reachable only

    std::mutex mutex_;
    Condition wake_;
    Condition idle_;
    std::vector<std::thread> workers_;
    // The job, under mutex_ but for the two atomics.
    std::size_t generation_ = 0;
    std::size_t participants_ = 0;
    std::size_t active_ = 0;
    std::size_t chunks_ = 0;
    ChunkWork* work_ = nullptr;
    bool shutting_down_ = false;
    std::atomic<std::size_t> next_chunk_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace hullvex::voyage_binding
