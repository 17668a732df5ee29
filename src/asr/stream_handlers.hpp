#pragma once
// The parts every streaming recognizer's WebSocket session shares: sending a frame and waiting for it to leave,
// the receive side's ends (a read error, the server's closing frame, a connection that just drops), and the one
// wait for the final result.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/asr_error.hpp"
#include "asr/wait.hpp"
#include "asr/ws_connection.hpp"
#include "logging/logger.hpp"

namespace qm::asr {

// One frame given to the writer: `left` is set when the writer has taken it, `error` (written before) when the
// write failed.
struct SentFrame {
    Event left;
    std::optional<std::string> error;
};
// Queues the frame behind what the connection already holds.
std::shared_ptr<SentFrame> send_frame(WsConnection& conn, bool binary, std::vector<std::uint8_t> frame);
// Waits until the frame left, the session was closed (`closed`) or `limit` passed; true when it left.
bool wait_sent(Clock& clock, Clock::Duration limit, const SentFrame& sent, const Event& closed);

// How the opening frame fared: `left` when the writer took it (with `error` when the write failed); neither when
// the session was closed first.
struct OpeningFrame {
    bool left = false;
    std::optional<std::string> error;
};
OpeningFrame send_opening_frame(WsConnection& conn, Clock& clock, bool binary, std::vector<std::uint8_t> frame,
                                const Event& closed);

// What is left of the time until `deadline`; zero once it has passed.
Clock::Duration time_left(const Clock& clock, Clock::SteadyTime deadline);
// Whole milliseconds since `since` on the clock; 0 when there is no start or the clock stands before it.
std::uint64_t elapsed_ms(const Clock& clock, std::optional<Clock::SteadyTime> since);

// The waiting half of a session's final result. A connect hands it a new one (the session keeps the sending
// half); the one waiter takes it, so a second wait finds none.
template <class T>
class FinalReceiver {
public:
    using Outcome = OneShot<std::expected<T, AsrError>>;

    // A new session: its receiver, and no finishing deadline yet.
    void reset(std::shared_ptr<Outcome> receiver) {
        std::lock_guard lock(mutex_);
        receiver_ = std::move(receiver);
        finish_deadline_.reset();
    }
    // Finishing has begun: the final result is waited for no later than `deadline`.
    void finish_by(Clock::SteadyTime deadline) {
        std::lock_guard lock(mutex_);
        finish_deadline_ = deadline;
    }

    // Waits at most `limit` from now, or until the finishing deadline when that comes first. No receiver (none
    // handed over, or already taken) and a sender that went away without a result are "no final result"; none
    // when the time ran out.
    std::optional<std::expected<T, AsrError>> wait(Clock& clock, Clock::Duration limit) {
        std::shared_ptr<Outcome> rx;
        std::optional<Clock::SteadyTime> finish_deadline;
        {
            std::lock_guard lock(mutex_);
            rx = std::exchange(receiver_, nullptr);
            finish_deadline = finish_deadline_;
        }
        if (!rx) return std::unexpected(AsrError::no_final_result());
        auto deadline = clock.steady_now() + limit;
        if (finish_deadline && *finish_deadline < deadline) deadline = *finish_deadline;
        const auto outcome = rx->wait_until(clock, deadline);
        if (outcome == Outcome::Outcome::Delivered) return rx->take();
        if (outcome == Outcome::Outcome::Dropped) return std::unexpected(AsrError::no_final_result());
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Outcome> receiver_;
    std::optional<Clock::SteadyTime> finish_deadline_;
};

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

// Sends the session's opening frame and, once it has left without a write error, starts the receive side: no
// answer is read before the server has the request.
template <class Client>
OpeningFrame open_stream(WsConnection& conn, Clock& clock, bool binary, std::vector<std::uint8_t> frame,
                         const Event& closed, StreamCallbacks<Client> callbacks) {
    auto opening = send_opening_frame(conn, clock, binary, std::move(frame), closed);
    if (opening.left && !opening.error) conn.start_reading(stream_handlers(std::move(callbacks)));
    return opening;
}

}  // namespace qm::asr
