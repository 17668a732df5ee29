#include "persistence/credentials/creds_record.hpp"

#include <fmt/format.h>

#include <cmath>

#include "json/writer.hpp"

namespace qm::creds {

CredsActive default_active_providers() { return CredsActive{"volcengine", "ark"}; }

CredsRoot empty_creds_root() {
    CredsRoot root;
    root.version = 0;
    root.active = default_active_providers();
    return root;
}

namespace {
bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace

bool holds_something(const CredsAsrEntry& e) {
    return filled(e.api_key) || filled(e.base_url) || filled(e.model) || filled(e.app_key) || filled(e.access_key) ||
           filled(e.resource_id) || filled(e.vocabulary_id);
}

bool holds_something(const CredsLlmEntry& e) {
    return filled(e.display_name) || filled(e.api_key) || filled(e.base_url) || filled(e.model) ||
           e.temperature.has_value() || (e.extra_headers && !e.extra_headers->empty());
}

CredsRoot prune_empty_provider_entries(const CredsRoot& root) {
    CredsRoot out = root;
    std::erase_if(out.providers.asr, [](const auto& kv) { return !holds_something(kv.second); });
    std::erase_if(out.providers.llm, [](const auto& kv) { return !holds_something(kv.second); });
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

namespace {

// The shortest text that reads back as the same double; integral values keep a fraction ("1.0").
std::string format_float(double v) {
    if (!std::isfinite(v)) return "null";
    return json::format_f64(v);
}

void put_member(std::string& out, bool& first, std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
}

void put_opt(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    put_member(out, first, key);
    append_json_string(out, *value);
}

// A JSON object with one member per map entry, in map order, each value written by `encode(out, value)`.
template <class Map, class Encode>
void put_map(std::string& out, const Map& map, Encode&& encode) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : map) {
        put_member(out, first, key);
        encode(out, value);
    }
    out.push_back('}');
}

void encode_asr(std::string& out, const CredsAsrEntry& e) {
    out.push_back('{');
    bool first = true;
    put_opt(out, first, "apiKey", e.api_key);
    put_opt(out, first, "baseURL", e.base_url);
    put_opt(out, first, "model", e.model);
    put_opt(out, first, "appKey", e.app_key);
    put_opt(out, first, "accessKey", e.access_key);
    put_opt(out, first, "resourceId", e.resource_id);
    put_opt(out, first, "vocabularyId", e.vocabulary_id);
    out.push_back('}');
}

void encode_llm(std::string& out, const CredsLlmEntry& e) {
    out.push_back('{');
    bool first = true;
    put_opt(out, first, "displayName", e.display_name);
    put_opt(out, first, "apiKey", e.api_key);
    put_opt(out, first, "baseURL", e.base_url);
    put_opt(out, first, "model", e.model);
    if (e.temperature) {
        put_member(out, first, "temperature");
        out += format_float(*e.temperature);
    }
    if (e.extra_headers) {
        put_member(out, first, "extraHeaders");
        put_map(out, *e.extra_headers, append_json_string);
    }
    out.push_back('}');
}

}  // namespace

std::string encode_creds_root(const CredsRoot& root) {
    std::string out;
    out.reserve(128);
    out += fmt::format("{{\"version\":{},\"active\":{{\"asr\":", root.version);
    append_json_string(out, root.active.asr);
    out += ",\"llm\":";
    append_json_string(out, root.active.llm);
    out += "},\"providers\":{\"asr\":";
    put_map(out, root.providers.asr, encode_asr);
    out += ",\"llm\":";
    put_map(out, root.providers.llm, encode_llm);
    out += "}}";
    return out;
}

}  // namespace qm::creds
