#include "coordinator/capsule_outbox.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::coord {
namespace {

// What the pages received, in order.
struct Pages {
    std::mutex mutex;
    std::vector<std::string> received;
    void take(const std::string& payload) {
        std::lock_guard lock(mutex);
        received.push_back(payload);
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return received;
    }
};

TEST(CapsuleOutboxTest, APayloadPublishedDuringASendOnAnotherThreadGoesOutAfterItBeforeItsPublishReturns) {
    CapsuleOutbox outbox;
    Pages pages;
    std::latch first_send_entered(1);
    std::promise<void> release_first;
    std::shared_future<void> released = release_first.get_future().share();

    // The first send stalls (a page slow to take the frame) while another thread publishes a newer state.
    std::uint64_t recording_sequence = 0;
    std::thread slow([&] {
        bool first = true;
        recording_sequence = outbox.publish("recording", [&](const std::string& p) {
            if (first) {
                first = false;
                first_send_entered.count_down();
                released.wait();
            }
            pages.take(p);
        });
    });
    first_send_entered.wait();
    std::uint64_t done_sequence = 0;
    std::vector<std::string> seen_when_done_returned;
    std::thread newer([&] {
        done_sequence =
            outbox.publish("done", [&](const std::string&) { ADD_FAILURE() << "sent while another thread sends"; });
        seen_when_done_returned = pages.copy();
    });
    while (outbox.newest() < 2) std::this_thread::yield();
    release_first.set_value();
    slow.join();
    newer.join();

    EXPECT_EQ(seen_when_done_returned, (std::vector<std::string>{"recording", "done"}));
    EXPECT_EQ(pages.copy(), (std::vector<std::string>{"recording", "done"}));
    EXPECT_GT(done_sequence, recording_sequence);

    // The repeat of the older payload comes late: nothing is sent; the newest one's repeat is.
    outbox.repeat(recording_sequence, [&](const std::string& p) { pages.take(p); });
    outbox.repeat(done_sequence, [&](const std::string& p) { pages.take(p); });
    EXPECT_EQ(pages.copy(), (std::vector<std::string>{"recording", "done", "done"}));
}

TEST(CapsuleOutboxTest, AListenerThatPublishesFromInsideASendNeitherBlocksNorIsLost) {
    CapsuleOutbox outbox;
    Pages pages;
    bool nested = false;
    CapsuleOutbox::Send send = [&](const std::string& p) {
        pages.take(p);
        if (!nested) {
            nested = true;
            outbox.publish("error", send);
        }
    };
    outbox.publish("transcribing", send);
    EXPECT_EQ(pages.copy(), (std::vector<std::string>{"transcribing", "error"}));
}

TEST(CapsuleOutboxTest, ManyThreadsPublishingEndOnTheNewestPayload) {
    CapsuleOutbox outbox;
    Pages pages;
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::mutex newest_mutex;
    std::uint64_t newest_sequence = 0;
    std::string newest_payload;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                std::string payload = std::to_string(t) + ":" + std::to_string(i);
                const std::uint64_t sequence = outbox.publish(payload, [&](const std::string& p) { pages.take(p); });
                std::lock_guard lock(newest_mutex);
                if (sequence > newest_sequence) {
                    newest_sequence = sequence;
                    newest_payload = payload;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto received = pages.copy();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), newest_payload);
    EXPECT_EQ(newest_sequence, static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qm::coord
