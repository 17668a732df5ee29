#include "net/account_response.hpp"

#include <fmt/format.h>

namespace qm::net {

Result<nlohmann::json> parse_account_error(long status, std::string_view body) {
    nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    bool readable = !value.is_discarded();
    bool ok_false = readable && value.is_object() && value.contains("ok") && value["ok"] == false;
    if (status >= 200 && status <= 299 && !ok_false) {
        return readable ? value : nlohmann::json::object();
    }
    if (readable && value.is_object()) {
        auto error = value.find("error");
        if (error != value.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) {
                return fail(fmt::format("HTTP {}: {}", status, message->get<std::string>()));
            }
        }
    }
    return fail(kAccountServiceFallbackError);
}

}  // namespace qm::net
