#include "framework/bridge_frame.hpp"

#include <nlohmann/json.hpp>

#include "json/nesting.hpp"

namespace qm::framework {

namespace {

nlohmann::json parse_frame(const std::string& text, std::size_t limit, bool& too_deep) {
    too_deep = !qm::json::nesting_within(text, limit);
    if (!too_deep) return nlohmann::json::parse(text, nullptr, false);
    auto keep_shallow = [limit](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start || event == E::array_start) return static_cast<std::size_t>(depth) < limit;
        return true;
    };
    return nlohmann::json::parse(text, keep_shallow, false);
}

}  // namespace

PageFrame read_page_frame(const std::string& text, std::size_t max_nesting) {
    PageFrame out;
    bool too_deep = false;
    nlohmann::json frame = parse_frame(text, max_nesting, too_deep);
    // Without an id there is no call to answer: the page's promise could never settle, so the session ends.
    if (!frame.is_object()) return out;
    auto id_it = frame.find("id");
    if (id_it == frame.end() || !(id_it->is_number() || id_it->is_string())) return out;
    out.id_json = id_it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto refuse = [&](std::string why) {
        out.kind = PageFrame::Kind::Refuse;
        out.refusal = std::move(why);
        return out;
    };
    if (too_deep) return refuse("invalid frame: nested deeper than " + std::to_string(max_nesting) + " levels");
    auto type_it = frame.find("type");
    if (type_it == frame.end() || !type_it->is_string() || *type_it != "invoke")
        return refuse("invalid frame: the type must be \"invoke\"");
    if (!id_it->is_number_unsigned()) return refuse("invalid frame: the id must be an unsigned integer");
    auto cmd_it = frame.find("cmd");
    if (cmd_it == frame.end() || !cmd_it->is_string()) return refuse("invalid frame: cmd must be a command name");
    if (auto a = frame.find("args"); a != frame.end() && !a->is_null()) {
        if (!a->is_object()) return refuse("invalid args: the arguments must be a JSON object");
        out.args = std::move(*a);
    }
    out.kind = PageFrame::Kind::Invoke;
    out.id = id_it->get<std::uint64_t>();
    out.command = cmd_it->get<std::string>();
    return out;
}

}  // namespace qm::framework
