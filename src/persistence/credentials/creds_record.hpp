#pragma once
// The credential vault record: every provider credential of the user in one value, with its strict JSON reader,
// the pruning of empty provider entries and the compact JSON writer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::creds {

using HeaderMap = std::map<std::string, std::string>;

struct CredsActive {
    std::string asr = "volcengine";
    std::string llm = "ark";
    bool operator==(const CredsActive&) const = default;
};

struct CredsAsrEntry {
    std::optional<std::string> api_key;        // "apiKey"
    std::optional<std::string> base_url;       // "baseURL"
    std::optional<std::string> model;          // "model"
    std::optional<std::string> app_key;        // "appKey"
    std::optional<std::string> access_key;     // "accessKey"
    std::optional<std::string> resource_id;    // "resourceId"
    std::optional<std::string> vocabulary_id;  // "vocabularyId"
    bool operator==(const CredsAsrEntry&) const = default;
};

struct CredsLlmEntry {
    std::optional<std::string> display_name;  // "displayName"
    std::optional<std::string> api_key;       // "apiKey"
    std::optional<std::string> base_url;      // "baseURL"
    std::optional<std::string> model;         // "model"
    std::optional<double> temperature;        // "temperature"
    std::optional<HeaderMap> extra_headers;   // "extraHeaders"
    bool operator==(const CredsLlmEntry&) const = default;
};

struct CredsProviders {
    std::map<std::string, CredsAsrEntry> asr;
    std::map<std::string, CredsLlmEntry> llm;
    bool operator==(const CredsProviders&) const = default;
};

struct CredsRoot {
    std::uint32_t version = 1;
    CredsActive active;
    CredsProviders providers;
    bool operator==(const CredsRoot&) const = default;
};

// ASR "volcengine", LLM "ark".
CredsActive default_active_providers();
// Version 0, the default active providers, no entries.
CredsRoot empty_creds_root();

// Whether an optional text is there and not empty.
inline bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// Whether an entry holds something (would survive the pruning).
bool holds_something(const CredsAsrEntry& entry);
bool holds_something(const CredsLlmEntry& entry);

// Reads the record strictly from JSON text (object or array form). The error describes the fault and its line and
// column; nothing of a failed read survives.
Result<CredsRoot> parse_creds_root(std::string_view json);

// A copy without the provider entries that hold nothing.
CredsRoot prune_empty_provider_entries(const CredsRoot& root);

// Compact JSON: members in declaration order, absent optionals left out.
std::string encode_creds_root(const CredsRoot& root);

// Appends `text` as a JSON string literal (quotes included) with the standard short escapes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm::creds
