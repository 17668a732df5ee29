#include "insertion/ime_pipe_message.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::json {
template <>
struct EnumNames<qm::insertion::ImeSubmitStatus> {
    static constexpr std::array<std::string_view, 3> names{"committed", "rejected", "failed"};
};
}  // namespace qm::json

namespace qm::insertion {

namespace {

constexpr std::array<std::string_view, 5> kTypeNames{"submitText", "submitResult", "clientReady", "cancelSession",
                                                     "ping"};

void append_json_string(std::string& out, std::string_view s) { json::append_escaped(out, s); }

void key(std::string& out, std::string_view name) {
    out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
}

}  // namespace

std::string_view status_name(ImeSubmitStatus status) { return json::enum_name(status); }

json::Result<std::string> encode_ime_pipe_message(const ImePipeMessage& message) {
    std::string out = "{\"type\":";
    append_json_string(out, kTypeNames[message.index()]);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            key(out, "protocolVersion");
            out += std::to_string(m.protocolVersion);
            if constexpr (std::is_same_v<T, SubmitTextMessage>) {
                key(out, "sessionId");
                append_json_string(out, m.sessionId);
                key(out, "text");
                append_json_string(out, m.text);
                key(out, "createdAt");
                append_json_string(out, m.createdAt);
            } else if constexpr (std::is_same_v<T, SubmitResultMessage>) {
                key(out, "sessionId");
                append_json_string(out, m.sessionId);
                key(out, "status");
                append_json_string(out, status_name(m.status));
                key(out, "errorCode");
                if (m.errorCode)
                    append_json_string(out, *m.errorCode);
                else
                    out += "null";
            } else if constexpr (std::is_same_v<T, ClientReadyMessage>) {
                key(out, "clientId");
                append_json_string(out, m.clientId);
                key(out, "processId");
                out += std::to_string(m.processId);
                key(out, "threadId");
                out += std::to_string(m.threadId);
            } else if constexpr (std::is_same_v<T, CancelSessionMessage>) {
                key(out, "sessionId");
                append_json_string(out, m.sessionId);
            }
        },
        message);
    out += "}\n";
    return out;
}

namespace {

template <class T>
json::Result<ImePipeMessage> read_variant(const nlohmann::json& value, T message,
                                          const std::function<void(json::StructReader&, T&)>& fields) {
    json::StructReader reader("ImePipeMessage");
    reader.field("protocolVersion", message.protocolVersion);
    fields(reader, message);
    auto ok = json::read_value(value, [&](json::Reader& r) -> json::Status { return reader.read(r); });
    if (!ok) return json::fail(ok.error());
    return ImePipeMessage(std::move(message));
}

}  // namespace

json::Result<ImePipeMessage> parse_ime_pipe_message(std::string_view line) {
    auto any = json::read_text(line, [](json::Reader& r) { return r.read_any(); });
    if (!any) return json::fail(any.error());
    const nlohmann::json& value = *any;
    if (!value.is_object())
        return json::fail(json::msg::invalid_type(json::unexpected_of(value), "internally tagged enum ImePipeMessage"));
    auto type_it = value.find("type");
    if (type_it == value.end()) return json::fail(json::msg::missing_field("type"));
    if (!type_it->is_string())
        return json::fail(json::msg::invalid_type(json::unexpected_of(*type_it), "variant identifier"));
    const auto type = type_it->get<std::string>();
    nlohmann::json rest = value;
    rest.erase("type");
    if (type == "submitText")
        return read_variant<SubmitTextMessage>(rest, {}, [](json::StructReader& r, SubmitTextMessage& m) {
            r.field("sessionId", m.sessionId).field("text", m.text).field("createdAt", m.createdAt);
        });
    if (type == "submitResult")
        return read_variant<SubmitResultMessage>(rest, {}, [](json::StructReader& r, SubmitResultMessage& m) {
            r.field("sessionId", m.sessionId).field("status", m.status).field("errorCode", m.errorCode);
        });
    if (type == "clientReady")
        return read_variant<ClientReadyMessage>(rest, {}, [](json::StructReader& r, ClientReadyMessage& m) {
            r.field("clientId", m.clientId).field("processId", m.processId).field("threadId", m.threadId);
        });
    if (type == "cancelSession")
        return read_variant<CancelSessionMessage>(rest, {}, [](json::StructReader& r, CancelSessionMessage& m) {
            r.field("sessionId", m.sessionId);
        });
    if (type == "ping") return read_variant<PingMessage>(rest, {}, [](json::StructReader&, PingMessage&) {});
    return json::fail(json::msg::unknown_variant(type, std::span<const std::string_view>(kTypeNames)));
}

}  // namespace qm::insertion
