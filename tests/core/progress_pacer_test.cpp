// The pacer of progress reports, on a clock the test moves: the first report at once, a report within the interval
// held (a newer one replacing it) and sent when the interval is up although nothing follows it, a report of the end
// of a phase sent at once behind the held one, and the end sending what is held.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/progress_pacer.hpp"
#include "support/eventually.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The reports that went out, in order, and a wait for the n-th.
class Sent {
public:
    ProgressPacer::Send report(int figure) {
        return [this, figure] {
            {
                std::lock_guard lock(mutex_);
                figures_.push_back(figure);
            }
            changed_.notify_all();
        };
    }
    bool wait_for_count(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return figures_.size() >= n; });
    }
    std::vector<int> figures() {
        std::lock_guard lock(mutex_);
        return figures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> figures_;
};

TEST(ProgressPacer, HoldsWhatComesWithinTheIntervalAndSendsItWhenTheIntervalIsUp) {
    auto clock = std::make_shared<ManualClock>();
    Sent sent;
    {
        ProgressPacer pacer(100ms, clock);
        pacer.report(sent.report(10));
        ASSERT_TRUE(sent.wait_for_count(1)) << "the first report waits";

        pacer.report(sent.report(20));
        pacer.report(sent.report(30));
        // The pacer waits out the interval on the clock: the whole of it, and nothing goes out before its end.
        ASSERT_TRUE(clock->wait_for_sleeper_with(100ms)) << "no wait for the interval";
        clock->advance(99ms);
        EXPECT_TRUE(clock->wait_for_sleeper_with(1ms)) << "the wait ended before the interval was up";
        EXPECT_EQ(sent.figures(), std::vector<int>{10});
        clock->advance(1ms);
        ASSERT_TRUE(sent.wait_for_count(2)) << "the held report stays held with nothing after it";
        EXPECT_EQ(sent.figures(), (std::vector<int>{10, 30})) << "the newest report replaces the one held";

        // Long after the last one, a report goes out at once.
        clock->advance(5s);
        pacer.report(sent.report(40));
        ASSERT_TRUE(sent.wait_for_count(3));

        // The end of a phase: the held report, then its own, before the call returns.
        pacer.report(sent.report(50));
        pacer.send_now(sent.report(60));
        EXPECT_EQ(sent.figures(), (std::vector<int>{10, 30, 40, 50, 60}));
        // The interval still counts from the last paced report: this one is held, and the end sends it.
        pacer.report(sent.report(70));
        ASSERT_TRUE(clock->wait_for_sleeper_with(100ms));
    }
    EXPECT_EQ(sent.figures(), (std::vector<int>{10, 30, 40, 50, 60, 70}));
}

TEST(ProgressPacer, AHeldReportThatAnEndSentIsNotSentAgain) {
    auto clock = std::make_shared<ManualClock>();
    Sent sent;
    ProgressPacer pacer(100ms, clock);
    pacer.report(sent.report(1));
    ASSERT_TRUE(sent.wait_for_count(1));
    pacer.report(sent.report(2));
    ASSERT_TRUE(clock->wait_for_sleeper_with(100ms));
    pacer.flush();
    EXPECT_EQ(sent.figures(), (std::vector<int>{1, 2}));
    // The interval ends with nothing held: the pacer waits for the next report, which goes out at once.
    clock->advance(100ms);
    ASSERT_TRUE(testsupport::eventually([&] { return clock->sleepers() == 0; }, 30s));
    pacer.report(sent.report(3));
    ASSERT_TRUE(sent.wait_for_count(3));
    EXPECT_EQ(sent.figures(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace qm
