// The phone server's readers of outside input: a phone's first message (the hello with its PIN), its commands,
// and the capsule and result payloads turned into phone messages. Each must answer, never crash, and write only
// JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote_server/phone_messages.hpp"
#include "remote_server/pin.hpp"
#include "remote_server/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)qm::remote::hello_carries_pin(text, "123456");
    (void)qm::remote::read_phone_command(text);
    (void)qm::remote::valid_pin_text(text);
    for (const auto& message : qm::remote::capsule_state_to_phone_messages(text))
        if (nlohmann::json::parse(message, nullptr, false).is_discarded()) __builtin_trap();
    if (auto result = qm::remote::remote_result_to_phone_message(text))
        if (nlohmann::json::parse(*result, nullptr, false).is_discarded()) __builtin_trap();
    (void)qm::remote::route_request("GET", text, qm::remote::RouteContext{"en", text});
    return 0;
}
