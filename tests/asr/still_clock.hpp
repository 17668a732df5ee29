#pragma once
// A streaming session's end on a manual clock that nobody moves: only what comes without waiting for any of the
// session's time limits comes at all.
#include <chrono>
#include <future>
#include <optional>

#include "core/clock.hpp"

namespace qm::asr::testing {

// Runs the session's finish and then its final wait on a thread of their own: the final result when it came
// within 10 s. None when they waited for a limit instead; `close` (the session's close) and the clock run out
// then end that wait.
template <class Client, class Close>
auto end_without_waiting(Client& client, ManualClock& clock, Close close)
    -> std::optional<decltype(client.await_final())> {
    auto ended = std::async(std::launch::async, [&] {
        (void)client.finish();
        return client.await_final();
    });
    if (ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return ended.get();
    close();
    clock.advance(std::chrono::hours(1));
    (void)ended.get();
    return std::nullopt;
}

}  // namespace qm::asr::testing
