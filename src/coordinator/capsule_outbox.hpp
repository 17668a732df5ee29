#pragma once
// The order in which capsule payloads reach the pages. Payloads are published from any thread; each gets the next
// sequence number, and the pages always end on the newest one: a thread that publishes while another is sending
// leaves its payload to the sending thread, which sends it after its own, and returns once it (or a newer one) has
// gone; a repeat of a payload (for pages that were still loading) is sent only while no newer one has been
// published. No lock is held while sending, so a listener that publishes again from inside a send neither
// deadlocks nor is lost (that publish returns at once; the send in progress is followed by it).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qm::coord {

class CapsuleOutbox {
public:
    using Send = std::function<void(const std::string& payload)>;

    // Makes `payload` the newest and returns once it or a newer one has been sent. Returns the payload's sequence
    // number, for `repeat`.
    std::uint64_t publish(std::string payload, const Send& send);
    // Sends the payload of `sequence` again if it is still the newest; does nothing otherwise.
    void repeat(std::uint64_t sequence, const Send& send);
    // The sequence number of the newest payload published (0 before the first).
    std::uint64_t newest() const;

private:
    void drain(std::unique_lock<std::mutex>& lock, const Send& send);

    mutable std::mutex mutex_;
    std::condition_variable sent_changed_;
    std::uint64_t newest_ = 0;
    std::uint64_t sent_ = 0;  // the newest sequence whose payload has been sent
    std::string payload_;
    bool waiting_ = false;  // the newest payload (or a repeat of it) still has to be sent
    bool sending_ = false;  // a thread is in `drain`
    std::thread::id sender_;
};

}  // namespace qm::coord
