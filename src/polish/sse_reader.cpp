#include "polish/sse_reader.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::polish {

namespace {

// Length of the sequence a lead byte starts, or 0 when the byte cannot start one.
std::size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether bytes[i..] (fewer than the sequence needs) can still become a valid sequence.
bool valid_continuation(std::string_view s, std::size_t i, std::size_t available) {
    const auto lead = static_cast<unsigned char>(s[i]);
    for (std::size_t k = 1; k < available; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        if (c < lo || c > hi) return false;
    }
    return true;
}

}  // namespace

std::expected<void, LlmError> drain_utf8_chunk(std::string& text, std::string& pending) {
    const std::string_view s = pending;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t need = sequence_length(b);
        if (need == 0) {
            text.append(s.substr(0, i));
            pending.erase(0, i);
            return std::unexpected(LlmError::network(
                fmt::format("non-utf8 SSE chunk: invalid utf-8 sequence of 1 bytes from index {}", i)));
        }
        const std::size_t available = std::min(need, s.size() - i);
        if (!valid_continuation(s, i, available)) {
            text.append(s.substr(0, i));
            pending.erase(0, i);
            return std::unexpected(LlmError::network(
                fmt::format("non-utf8 SSE chunk: invalid utf-8 sequence of 1 bytes from index {}", i)));
        }
        if (available < need) break;  // incomplete at the end: wait for the next chunk
        i += need;
    }
    text.append(s.substr(0, i));
    pending.erase(0, i);
    return {};
}

std::expected<void, LlmError> SseTextReader::feed(std::string_view chunk) {
    pending_.append(chunk);
    if (auto ok = drain_utf8_chunk(text_, pending_); !ok) return ok;
    // An event ends at a blank line: a line feed followed by another line feed, or by a carriage return and a
    // line feed (streams whose lines end with CR LF). The carriage return left at the end of the event's last
    // line is dropped by the line split.
    std::size_t from = consumed_;
    for (;;) {
        const std::size_t lf = text_.find('\n', from);
        if (lf == std::string::npos || lf + 1 >= text_.size()) break;
        std::size_t after = 0;
        if (text_[lf + 1] == '\n')
            after = lf + 2;
        else if (text_[lf + 1] == '\r' && lf + 2 < text_.size() && text_[lf + 2] == '\n')
            after = lf + 3;
        else if (text_[lf + 1] == '\r' && lf + 2 >= text_.size())
            break;  // the rest of a CR LF may still come
        if (after == 0) {
            from = lf + 1;
            continue;
        }
        on_event_(std::string_view(text_).substr(consumed_, lf - consumed_));
        consumed_ = from = after;
    }
    if (consumed_ > 0 && consumed_ * 2 >= text_.size()) {
        text_.erase(0, consumed_);
        consumed_ = 0;
    }
    if (text_.size() - consumed_ > kMaxPendingEventBytes)
        return std::unexpected(LlmError::network(
            fmt::format("SSE event longer than {} bytes without a blank line", kMaxPendingEventBytes)));
    return {};
}

std::expected<void, LlmError> SseTextReader::finish() {
    if (auto ok = drain_utf8_chunk(text_, pending_); !ok) return ok;
    if (!pending_.empty()) return std::unexpected(LlmError::network(std::string(kStreamEndedMidCodepoint)));
    text_.erase(0, consumed_);
    consumed_ = 0;
    return {};
}

void for_each_data_payload(std::string_view event, const std::function<void(std::string_view)>& fn, bool skip_done) {
    std::size_t start = 0;
    while (start <= event.size()) {
        std::size_t end = event.find('\n', start);
        if (end == std::string_view::npos) end = event.size();
        std::string_view line = event.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view rest;
        bool data = false;
        if (line.starts_with("data: ")) {
            rest = line.substr(6);
            data = true;
        } else if (line.starts_with("data:")) {
            rest = line.substr(5);
            data = true;
        }
        if (data) {
            rest = text::trim(rest);
            if (!rest.empty() && !(skip_done && rest == "[DONE]")) fn(rest);
        }
        if (end == event.size()) break;
        start = end + 1;
    }
}

std::string byte_preview(std::string_view text, std::size_t max_bytes) {
    return std::string(utf::truncate_bytes(text, max_bytes));
}

}  // namespace qm::polish
