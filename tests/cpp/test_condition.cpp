// The voyage pool's condition variable (src/voyage/condition.hpp): a wait
// ends once the state it waits for has changed and been notified; a timed
// wait that sees no change says so. A lost wake-up shows as a test that
// never ends (ctest's timeout).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "voyage/condition.hpp"

namespace hullvex::test {
namespace {

using voyage_binding::Condition;

TEST(Condition, TimedWaitSaysWhetherTheStateHolds) {
    std::mutex mutex;
    Condition condition;
    std::unique_lock lock(mutex);
    EXPECT_TRUE(condition.wait_for(lock, std::chrono::nanoseconds::zero(), [] { return true; }));
    EXPECT_FALSE(condition.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
    EXPECT_FALSE(condition.wait_for(lock, -std::chrono::seconds(1), [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
}

// Two threads hand a turn back and forth many times, each waiting untimed
// (or timed, on a day) for its own turn: every hand-over must wake the other.
TEST(Condition, EveryHandOverWakesTheOtherThread) {
    constexpr std::size_t kRounds = 5000;
    for (const bool timed : {false, true}) {
        std::mutex mutex;
        Condition condition;
        std::size_t turn = 0;
        const auto play = [&](std::size_t parity) {
            std::unique_lock lock(mutex);
            for (std::size_t round = 0; round < kRounds; ++round) {
                const auto mine = [&] { return turn % 2 == parity; };
                if (timed) {
                    EXPECT_TRUE(condition.wait_for(lock, std::chrono::hours(24), mine));
                } else {
                    condition.wait(lock, mine);
                }
                ++turn;
                condition.notify_all();
            }
        };
        std::thread other(play, std::size_t{1});
        play(0);
        other.join();
        EXPECT_EQ(turn, 2 * kRounds);
    }
}

}  // namespace
}  // namespace hullvex::test
