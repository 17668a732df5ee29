#include "asr/stream_handlers.hpp"

namespace qm::asr {

std::shared_ptr<SentFrame> send_frame(WsConnection& conn, bool binary, std::vector<std::uint8_t> frame) {
    auto sent = std::make_shared<SentFrame>();
    conn.send(binary, std::move(frame), [sent](std::optional<std::string> error) {
        sent->error = std::move(error);
        sent->left.set();
    });
    return sent;
}

bool wait_sent(Clock& clock, Clock::Duration limit, const SentFrame& sent, const Event& closed) {
    wait_any(clock, limit, {sent.left.token(), closed.token()});
    return sent.left.is_set();
}

OpeningFrame send_opening_frame(WsConnection& conn, Clock& clock, bool binary, std::vector<std::uint8_t> frame,
                                const Event& closed) {
    auto sent = send_frame(conn, binary, std::move(frame));
    if (!wait_sent(clock, kNoLimit, *sent, closed)) return {};
    return {true, sent->error};
}

Clock::Duration time_left(const Clock& clock, Clock::SteadyTime deadline) {
    const auto now = clock.steady_now();
    return deadline > now ? deadline - now : Clock::Duration::zero();
}

std::uint64_t elapsed_ms(const Clock& clock, std::optional<Clock::SteadyTime> since) {
    if (!since) return 0;
    const auto now = clock.steady_now();
    if (now < *since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count());
}

}  // namespace qm::asr
