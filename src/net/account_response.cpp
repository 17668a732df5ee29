#include "net/account_response.hpp"

#include <fmt/format.h>

#include "json/nesting.hpp"

namespace qm::net {

Result<nlohmann::json> parse_account_error(long status, std::string_view body) {
    // An answer nested past any real one is treated as unreadable: copying or writing such a tree would overflow
    // the stack.
    nlohmann::json value = json::nesting_within(body) ? nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false)
                                                       : nlohmann::json(nlohmann::json::value_t::discarded);
    bool readable = !value.is_discarded();
    bool ok_false = readable && value.is_object() && value.contains("ok") && value["ok"] == false;
    if (status >= 200 && status <= 299 && !ok_false) {
        return readable ? value : nlohmann::json::object();
    }
    std::string message = kAccountServiceFallbackError;
    if (readable && value.is_object()) {
        auto error = value.find("error");
        auto own = value.find("message");
        if (error != value.end() && error->is_object() && error->contains("message") &&
            (*error)["message"].is_string()) {
            message = (*error)["message"].get<std::string>();
        } else if (own != value.end() && own->is_string()) {
            message = own->get<std::string>();
        }
    }
    return fail(fmt::format("HTTP {}: {}", status, message));
}

}  // namespace qm::net
