#pragma once
// The order in which capsule payloads reach the pages. Payloads are published from any thread; each gets the next
// sequence number, and the pages always end on the newest one: a thread that publishes while another is sending
// only leaves its payload, which the sending thread sends after its own; a repeat of a payload (for pages that were
// still loading) is sent only while no newer one has been published. No lock is held while sending, so a listener
// that publishes again from inside a send neither deadlocks nor is lost.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qm::coord {

class CapsuleOutbox {
public:
    using Send = std::function<void(const std::string& payload)>;

    // Makes `payload` the newest and sends whatever is newest until nothing newer is waiting (unless another thread
    // is sending: that one sends it). Returns the payload's sequence number, for `repeat`.
    std::uint64_t publish(std::string payload, const Send& send);
    // Sends the payload of `sequence` again if it is still the newest; does nothing otherwise.
    void repeat(std::uint64_t sequence, const Send& send);

private:
    void drain(std::unique_lock<std::mutex>& lock, const Send& send);

    std::mutex mutex_;
    std::uint64_t newest_ = 0;
    std::string payload_;
    bool waiting_ = false;  // the newest payload (or a repeat of it) still has to be sent
    bool sending_ = false;  // a thread is in `drain`
};

}  // namespace qm::coord
