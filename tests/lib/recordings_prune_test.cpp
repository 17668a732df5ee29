// The shell prunes the recordings folder one prune at a time: starts that ask for one while it runs return at once,
// and the prune is done once more after it, with the limits and the spared session of the last of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app/app_shell_services.hpp"
#include "support/eventually.hpp"

namespace qm::shell {
namespace {

using namespace std::chrono_literals;

struct Limits {
    std::uint32_t days;
    std::optional<std::uint32_t> max_entries;
    std::string spare;
    bool operator==(const Limits&) const = default;
};

// A folder prune that holds every prune in it until released (at the latest when it goes), noting each prune's
// limits and how many ran at once.
class HeldPrune {
public:
    ~HeldPrune() { release(); }

    AppShellServices::PruneFolder prune() {
        return [this](std::uint32_t days, std::optional<std::uint32_t> max_entries, std::string_view spare) -> Status {
            std::unique_lock lock(mutex_);
            calls_.push_back({days, max_entries, std::string(spare)});
            most_at_once_ = std::max(most_at_once_, ++inside_);
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            --inside_;
            return {};
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool wait_for_calls(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
    }
    std::vector<Limits> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int most_at_once() {
        std::lock_guard lock(mutex_);
        return most_at_once_;
    }

    // Releases the prunes when it goes: declared after the futures of the calls, it lets them end before they are
    // waited for, whatever assert failed.
    struct ReleaseOnExit {
        HeldPrune& held;
        ~ReleaseOnExit() { held.release(); }
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Limits> calls_;
    int inside_ = 0;
    int most_at_once_ = 0;
    bool released_ = false;
};

TEST(RecordingsPrune, StartsThatAskWhileOneRunsReturnAtOnceAndTheLatestLimitsArePrunedOnceAfter) {
    HeldPrune held;
    AppShellServices shell(held.prune());

    std::vector<std::future<Status>> calls;
    HeldPrune::ReleaseOnExit release_on_exit{held};
    calls.push_back(std::async(std::launch::async, [&] { return shell.prune_recordings(30, 5, "session-1"); }));
    ASSERT_TRUE(held.wait_for_calls(1));

    // Two more starts while the first prune runs: each returns without pruning beside it. Should one prune beside
    // it, the second call shows in the prune and the start stays in it until the release below.
    for (const Limits& asked : {Limits{7, 3, "session-2"}, Limits{1, std::nullopt, "session-3"}}) {
        calls.push_back(std::async(std::launch::async, [&shell, asked] {
            return shell.prune_recordings(asked.days, asked.max_entries, asked.spare);
        }));
        auto& later = calls.back();
        ASSERT_TRUE(testsupport::eventually(
            [&] { return later.wait_for(0s) == std::future_status::ready || held.calls().size() > 1; }, 60s));
        ASSERT_EQ(held.calls().size(), 1u) << "a prune ran beside the one under way";
        EXPECT_TRUE(later.get());
    }

    held.release();
    auto& first = calls.front();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    const std::vector<Limits> expected{{30, 5, "session-1"}, {1, std::nullopt, "session-3"}};
    EXPECT_EQ(held.calls(), expected);
    EXPECT_EQ(held.most_at_once(), 1);

    // With nothing under way, a prune runs at once and alone.
    EXPECT_TRUE(shell.prune_recordings(2, 4, "session-4"));
    EXPECT_EQ(held.calls().back(), (Limits{2, 4, "session-4"}));
    EXPECT_EQ(held.calls().size(), 3u);
}

}  // namespace
}  // namespace qm::shell
