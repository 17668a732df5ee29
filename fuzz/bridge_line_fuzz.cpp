// The chat-message bridge's line reading on any bytes: the one-pass reading gives exactly what the whole-document
// reading gives (the same message or the same refusal), and the quick trim gives what the plain trim gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat_bridge/bridge_line_scanner.hpp"
#include "chat_bridge/wechat_bridge.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"

namespace {

std::string outcome(const std::expected<qm::chat_bridge::WechatBridgeMessage, std::string>& parsed) {
    return parsed ? qm::chat_bridge::message_json_text(*parsed) : "error: " + parsed.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (outcome(qm::chat_bridge::parse_bridge_line(line)) != outcome(qm::chat_bridge::parse_bridge_line_as_document(line)))
        std::abort();
    if (qm::utf::is_valid_utf8(line) && qm::chat_bridge::trim_bridge_text(line) != qm::text::trim(line)) std::abort();
    return 0;
}
