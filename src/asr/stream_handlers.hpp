#pragma once
// The parts every streaming recognizer's WebSocket session shares: sending its opening frame and waiting for it
// to leave, and the receive side's ends (a read error, the server's closing frame, a connection that just drops).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/asr_error.hpp"
#include "asr/wait.hpp"
#include "asr/ws_connection.hpp"
#include "logging/logger.hpp"

namespace qm::asr {

// How the opening frame fared: `left` when the writer took it (with `error` when the write failed); neither when
// the session was closed first.
struct OpeningFrame {
    bool left = false;
    std::optional<std::string> error;
};
OpeningFrame send_opening_frame(WsConnection& conn, Clock& clock, bool binary, std::vector<std::uint8_t> frame,
                                const Event& closed);

// The receive side of a recognizer's connection, calling into the client while it lives (it is held weakly).
template <class Client>
struct StreamCallbacks {
    std::weak_ptr<Client> client;
    std::string log_tag;                                                // "[asr]", "[bailian-asr]", ...
    std::function<void(Client&, bool binary, std::string data)> on_message;
    std::function<void(Client&, const AsrError&)> end;  // ends the session; what was recognised stays
    std::function<bool(Client&)> current;               // the connection is still the client's own
};

// A read error and a connection dropped without a closing frame are logged and end the session as a connection
// failure; the server's closing frame ends it without a final result. A connection the client replaced or closed
// itself reports nothing when it drops.
template <class Client>
WsHandlers stream_handlers(StreamCallbacks<Client> callbacks) {
    auto cb = std::make_shared<const StreamCallbacks<Client>>(std::move(callbacks));
    WsHandlers handlers;
    handlers.on_message = [cb](bool binary, std::string data) {
        if (auto self = cb->client.lock()) cb->on_message(*self, binary, std::move(data));
    };
    handlers.on_error = [cb](const std::string& text) {
        auto self = cb->client.lock();
        if (!self) return;
        log::error("{} receive loop error: {}", cb->log_tag, text);
        cb->end(*self, AsrError::connect(text));
    };
    handlers.on_close_frame = [cb] {
        if (auto self = cb->client.lock()) cb->end(*self, AsrError::no_final_result());
    };
    handlers.on_end = [cb] {
        auto self = cb->client.lock();
        if (!self || !cb->current(*self)) return;
        log::error("{} receive loop error: {}", cb->log_tag, kConnectionDropped);
        cb->end(*self, AsrError::connect(std::string(kConnectionDropped)));
    };
    return handlers;
}

}  // namespace qm::asr
