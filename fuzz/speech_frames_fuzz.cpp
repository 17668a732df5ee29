// The cloud recognizers' readers of service messages on any bytes: a Volcengine frame decodes to exactly one kind
// and never reads past its bytes; a response's text, a DashScope event and the sentence assembly never fail worse
// than ignoring the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "asr/bailian/bailian_protocol.hpp"
#include "asr/volcengine/volcengine_protocol.hpp"
#include "core/utf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::asr;
    std::span<const std::uint8_t> bytes(data, size);
    auto frame = volcengine::decode_server_frame(bytes);
    if (auto* r = std::get_if<volcengine::Response>(&frame)) {
        if (r->payload.size() > size) std::abort();
        (void)volcengine::result_text(r->payload);
    }
    if (auto* u = std::get_if<volcengine::Unreadable>(&frame)) {
        if (u->raw.size() != size) std::abort();
        if (volcengine::unreadable_log_hex(u->raw).size() > 64) std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto collapsed = volcengine::collapse_repetition(text);
    if (qm::utf::is_valid_utf8(text) && collapsed.size() > text.size()) std::abort();
    bailian::SentenceRecord record;
    auto event = bailian::parse_event(text);
    if (auto* s = std::get_if<bailian::Sentence>(&event)) {
        record.apply(*s);
        record.apply(*s);
        if (record.transcript().empty() && !s->final) std::abort();
    }
    return 0;
}
