#pragma once
// Turns the bytes of a server-sent event stream into events: UTF-8 is decoded without splitting a character
// across network chunks, and events are cut at each blank line, whether lines end with LF or with CR LF.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "polish/llm_types.hpp"

namespace qm::polish {

inline constexpr std::string_view kStreamEndedMidCodepoint =
    "non-utf8 SSE chunk: stream ended in the middle of a UTF-8 codepoint";
// A stream that goes this long without an event boundary is refused rather than buffered without end.
inline constexpr std::size_t kMaxPendingEventBytes = 1 << 20;

// Moves the longest valid UTF-8 prefix of `pending` to the end of `text`, keeping an incomplete trailing
// sequence pending. Fails with Network "non-utf8 SSE chunk: ..." on a byte sequence that can never be valid.
std::expected<void, LlmError> drain_utf8_chunk(std::string& text, std::string& pending);

class SseTextReader {
public:
    using EventHandler = std::function<void(std::string_view event)>;
    explicit SseTextReader(EventHandler on_event) : on_event_(std::move(on_event)) {}

    // Appends a received chunk and hands every complete event to the handler.
    std::expected<void, LlmError> feed(std::string_view chunk);
    // At the end of the body: the last decode; fails when bytes of an incomplete character are left.
    std::expected<void, LlmError> finish();
    // Decoded text not yet cut into an event.
    std::string_view rest() const { return std::string_view(text_).substr(consumed_); }

private:
    EventHandler on_event_;
    std::string text_;
    std::string pending_;
    std::size_t consumed_ = 0;  // bytes of text_ already handed out
};

// Calls fn with the payload of every "data:" line of an event ("data: " or "data:" removed, then trimmed), in
// order; other lines, empty payloads and (with skip_done) "[DONE]" are skipped. A carriage return ending a line is
// dropped.
void for_each_data_payload(std::string_view event, const std::function<void(std::string_view payload)>& fn,
                           bool skip_done = true);

// The text cut to at most max_bytes on a character boundary.
std::string byte_preview(std::string_view text, std::size_t max_bytes);

}  // namespace qm::polish
