// The pacer of progress reports, on a clock the test moves: the first report at once, a report within the interval
// held (a newer one replacing it) and sent when the interval is up although nothing follows it, a report of the end
// of a phase sent at once behind the held one and counted by the next one's interval, the end sending what is held,
// and one pacing thread for every pacer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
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

// The pacers of a test pace on one thread of their own, on a clock the test moves.
class ProgressPacerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PacingThread pacing{clock};
    Sent sent;
};

TEST_F(ProgressPacerTest, HoldsWhatComesWithinTheIntervalAndSendsItWhenTheIntervalIsUp) {
    {
        ProgressPacer pacer(100ms, pacing);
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
        // The interval counts from the phase's last report: this one is held, and the end sends it.
        pacer.report(sent.report(70));
        ASSERT_TRUE(clock->wait_for_sleeper_with(100ms));
    }
    EXPECT_EQ(sent.figures(), (std::vector<int>{10, 30, 40, 50, 60, 70}));
}

TEST_F(ProgressPacerTest, AHeldReportThatAnEndSentIsNotSentAgain) {
    ProgressPacer pacer(100ms, pacing);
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

TEST_F(ProgressPacerTest, TheIntervalHoldsAfterAPhasesLastReport) {
    ProgressPacer pacer(100ms, pacing);
    pacer.report(sent.report(1));
    ASSERT_TRUE(sent.wait_for_count(1));
    // Long after it, a phase ends (the files checked, the unpacking begins) with a report of its own.
    clock->advance(5s);
    pacer.send_now(sent.report(2));
    // The next phase's first figures, 50 ms later, wait out the rest of the interval.
    clock->advance(50ms);
    pacer.report(sent.report(3));
    ASSERT_TRUE(clock->wait_for_sleeper_with(50ms)) << "the report after the phase's end did not wait";
    EXPECT_EQ(sent.figures(), (std::vector<int>{1, 2}));
    clock->advance(50ms);
    ASSERT_TRUE(sent.wait_for_count(3));
    EXPECT_EQ(sent.figures(), (std::vector<int>{1, 2, 3}));
}

// The threads of this process now.
std::size_t threads_of_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(ProgressPacerTest, OneThreadPacesTheReportsOfEveryPacer) {
    const std::size_t before = threads_of_process();
    constexpr int kDownloads = 24;
    std::vector<std::unique_ptr<Sent>> each;
    std::vector<std::unique_ptr<ProgressPacer>> pacers;
    for (int i = 0; i < kDownloads; ++i) {
        each.push_back(std::make_unique<Sent>());
        pacers.push_back(std::make_unique<ProgressPacer>(100ms, pacing));
    }
    EXPECT_EQ(threads_of_process(), before) << "the pacers started threads of their own";
    for (int i = 0; i < kDownloads; ++i) {
        pacers[i]->report(each[i]->report(i));
        ASSERT_TRUE(each[i]->wait_for_count(1)) << "download " << i;
    }
    // Each download's next figures are held, and all go out once their interval is up.
    for (int i = 0; i < kDownloads; ++i) pacers[i]->report(each[i]->report(100 + i));
    ASSERT_TRUE(clock->wait_for_sleeper_with(100ms));
    clock->advance(100ms);
    for (int i = 0; i < kDownloads; ++i) {
        ASSERT_TRUE(each[i]->wait_for_count(2)) << "download " << i;
        EXPECT_EQ(each[i]->figures(), (std::vector<int>{i, 100 + i}));
    }
    pacers.clear();
}

}  // namespace
}  // namespace qm
