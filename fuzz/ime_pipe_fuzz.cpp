// Both readers of the submit pipe on any bytes. The text service's request reader answers every line with one
// well-formed result line or with nothing (a session id it cannot echo); the desktop program's message decoder,
// given a message it accepts, writes it out and reads it back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/submit_protocol.hpp"
#include "insertion/ime_pipe_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    wordlark::SubmitTextFn submit = [](const std::u16string&, const std::u16string& text) -> std::int32_t {
        return text.size() % 2 == 0 ? 0 : static_cast<std::int32_t>(0x80004005);
    };
    if (auto answer = wordlark::HandleSubmitRequest(line, &submit)) {
        if (answer->empty() || answer->back() != '\n') std::abort();
        auto decoded = qm::insertion::parse_ime_pipe_message(std::string_view(*answer).substr(0, answer->size() - 1));
        if (!decoded || !std::holds_alternative<qm::insertion::SubmitResultMessage>(*decoded)) std::abort();
    }

    if (auto message = qm::insertion::parse_ime_pipe_message(line)) {
        auto encoded = qm::insertion::encode_ime_pipe_message(*message);
        if (!encoded) std::abort();
        auto again = qm::insertion::parse_ime_pipe_message(*encoded);
        if (!again || *again != *message) std::abort();
    }
    return 0;
}
