#include "remote_server/phone_messages.hpp"

#include "core/text.hpp"

namespace qm::remote {

std::string to_json_or_empty_object(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

std::string auth_accepted_message() { return to_json_or_empty_object({{"ok", true}, {"type", "auth"}}); }

std::string auth_refused_message(bool locked) {
    return to_json_or_empty_object({{"ok", false}, {"reason", locked ? "locked" : "bad-pin"}, {"type", "auth"}});
}

std::string busy_message(std::string_view reason) {
    return to_json_or_empty_object({{"reason", std::string(reason)}, {"type", "busy"}});
}

namespace {

std::optional<std::string_view> status_kind(const std::string& state) {
    const std::string lower = text::ascii_lower(state);
    if (lower == "recording") return "recording";
    if (lower == "transcribing") return "transcribing";
    if (lower == "polishing") return "polishing";
    if (lower == "done" || lower == "cancelled") return "done";
    if (lower == "error") return "error";
    return std::nullopt;
}

}  // namespace

std::vector<std::string> capsule_state_to_phone_messages(std::string_view payload) {
    std::vector<std::string> out;
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return out;
    auto state = value.find("state");
    if (state == value.end() || !state->is_string()) return out;
    const std::string& state_text = state->get_ref<const std::string&>();
    auto kind = status_kind(state_text);
    if (!kind) return out;

    nlohmann::json inserted = nullptr;
    auto count = value.find("insertedChars");
    if (count == value.end()) count = value.find("inserted_chars");
    if (count != value.end() && (count->is_number_unsigned() || (count->is_number_integer() && count->get<std::int64_t>() >= 0)))
        inserted = *count;
    nlohmann::json message = nullptr;
    if (auto m = value.find("message"); m != value.end() && m->is_string()) message = *m;
    out.push_back(to_json_or_empty_object(
        {{"insertedChars", inserted}, {"kind", std::string(*kind)}, {"message", message}, {"type", "status"}}));
    if (text::ascii_lower(state_text) == "recording") {
        if (auto level = value.find("level"); level != value.end() && level->is_number())
            out.push_back(to_json_or_empty_object({{"type", "level"}, {"value", level->get<double>()}}));
    }
    return out;
}

std::optional<std::string> remote_result_to_phone_message(std::string_view payload) {
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded() || !value.is_string()) return std::nullopt;
    return to_json_or_empty_object({{"text", value.get<std::string>()}, {"type", "result"}});
}

PhoneCommand read_phone_command(std::string_view text) {
    PhoneCommand command;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return command;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return command;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "start") command.kind = PhoneCommand::Kind::Start;
    else if (name == "stop") command.kind = PhoneCommand::Kind::Stop;
    else if (name == "cancel") command.kind = PhoneCommand::Kind::Cancel;
    else if (name == "set_insert") {
        command.kind = PhoneCommand::Kind::SetInsert;
        auto v = value.find("value");
        command.insert = v == value.end() || !v->is_boolean() || v->get<bool>();
    }
    return command;
}

}  // namespace qm::remote
