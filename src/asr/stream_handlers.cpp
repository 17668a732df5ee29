#include "asr/stream_handlers.hpp"

namespace qm::asr {

OpeningFrame send_opening_frame(WsConnection& conn, Clock& clock, bool binary, std::vector<std::uint8_t> frame,
                                const Event& closed) {
    auto sent = std::make_shared<std::pair<Event, std::optional<std::string>>>();
    conn.send(binary, std::move(frame), [sent](std::optional<std::string> error) {
        sent->second = std::move(error);
        sent->first.set();
    });
    wait_any(clock, kNoLimit, {sent->first.token(), closed.token()});
    if (!sent->first.is_set()) return {};
    return {true, sent->second};
}

}  // namespace qm::asr
