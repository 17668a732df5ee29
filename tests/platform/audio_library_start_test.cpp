// The start of the sound library as the capture host runs it, with a start the test holds (a sound server that
// takes connections and never answers): a caller waits at most the limit, later callers get the failure at once,
// and the library is started again after a failure and once its device table may be out of date.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/audio_library_start.hpp"
#include "support/eventually.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// The library's start steps: each start waits at the gate while it is closed, then succeeds or fails as set.
class HeldLibrary {
public:
    ~HeldLibrary() { open(); }
    AudioLibraryStart::Steps steps() {
        return {.start = [this]() -> std::optional<std::string> {
                    std::unique_lock lock(mutex_);
                    ++starts_;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return open_; });
                    return std::exchange(failure_, std::nullopt);
                },
                .stop = [this] { ++stops; },
                .limit = [] { return Clock::Duration(4s); }};
    }
    void open(std::optional<std::string> failure = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            failure_ = std::move(failure);
        }
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    int starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::atomic<int> stops{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::optional<std::string> failure_;
    int starts_ = 0;
};

TEST(AudioLibraryStart, AHangingStartIsWaitedForOnceThenFailsAtOnceAndIsMadeAgainLater) {
    HeldLibrary held;
    auto clock = std::make_shared<ManualClock>();
    AudioLibraryStart library(held.steps(), clock);

    // The first caller waits for the start, at most its limit.
    auto first = std::async(std::launch::async, [&] { return library.use(); });
    ASSERT_TRUE(clock->wait_for_sleeper_with(4s));
    ASSERT_TRUE(testsupport::eventually([&] { return held.starts() == 1; }));
    clock->advance(4s);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto waited = first.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "the sound system did not answer within 4 s");
    // While the start still hangs, a caller gets the failure at once: nobody sleeps for it.
    auto again = library.use();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the sound system did not answer within 4 s (its start is still under way)");
    EXPECT_EQ(clock->sleepers(), 0);
    EXPECT_EQ(held.starts(), 1);  // no second start while the first hangs

    // The hanging start ends with a failure: the next use starts the library again, and that start works.
    held.open("Invalid device");
    ASSERT_TRUE(testsupport::eventually([&] { return !library.starting(); }));
    auto retried = library.use();
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(held.starts(), 2);
    EXPECT_EQ(held.stops.load(), 0);  // a failed start leaves nothing to end
    EXPECT_EQ(library.starts(), 1u);
}

TEST(AudioLibraryStart, AStaleDeviceTableIsStartedAgainOnlyOnceNothingHoldsTheLibrary) {
    HeldLibrary held;
    held.open();
    AudioLibraryStart library(held.steps(), std::make_shared<ManualClock>());
    auto stream = library.use();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->generation(), 1u);

    // No device was found: an open stream keeps the library as it is.
    library.restart_later();
    {
        auto look = library.use();
        ASSERT_TRUE(look);
        EXPECT_EQ(look->generation(), 1u);
    }
    EXPECT_EQ(held.starts(), 1);

    // Once the stream is closed, the next use ends the library and starts it again.
    *stream = AudioLibraryStart::Use();
    auto fresh = library.use();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->generation(), 2u);
    EXPECT_EQ(held.starts(), 2);
    EXPECT_EQ(held.stops.load(), 1);
    EXPECT_TRUE(library.settle(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace qm::platform
