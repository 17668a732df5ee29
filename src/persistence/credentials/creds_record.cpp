#include "persistence/credentials/creds_record.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/store_json/record_fields.hpp"

namespace qm::store_json {

// The vault record, compact, its members in declaration order. A provider entry leaves out what it does not hold;
// everything else may be missing on read and keeps its preset value (version 1, ASR "volcengine", LLM "ark", no
// entries).
template <>
struct RecordFields<creds::CredsAsrEntry> {
    static constexpr std::string_view name = "CredsAsrEntry";
    template <class Record, class Visit>
    static void each(Record& e, Visit&& field) {
        field(Field("apiKey").omitted_when_absent(), e.api_key);
        field(Field("baseURL").omitted_when_absent(), e.base_url);
        field(Field("model").omitted_when_absent(), e.model);
        field(Field("appKey").omitted_when_absent(), e.app_key);
        field(Field("accessKey").omitted_when_absent(), e.access_key);
        field(Field("resourceId").omitted_when_absent(), e.resource_id);
        field(Field("vocabularyId").omitted_when_absent(), e.vocabulary_id);
    }
};

template <>
struct RecordFields<creds::CredsLlmEntry> {
    static constexpr std::string_view name = "CredsLlmEntry";
    template <class Record, class Visit>
    static void each(Record& e, Visit&& field) {
        field(Field("displayName").omitted_when_absent(), e.display_name);
        field(Field("apiKey").omitted_when_absent(), e.api_key);
        field(Field("baseURL").omitted_when_absent(), e.base_url);
        field(Field("model").omitted_when_absent(), e.model);
        field(Field("temperature").omitted_when_absent(), e.temperature);  // shortest form, "1.0" for whole numbers
        field(Field("extraHeaders").omitted_when_absent(), e.extra_headers);
    }
};

template <>
struct RecordFields<creds::CredsActive> {
    static constexpr std::string_view name = "CredsActive";
    template <class Record, class Visit>
    static void each(Record& a, Visit&& field) {
        field(Field("asr").or_default(), a.asr);
        field(Field("llm").or_default(), a.llm);
    }
};

template <>
struct RecordFields<creds::CredsProviders> {
    static constexpr std::string_view name = "CredsProviders";
    template <class Record, class Visit>
    static void each(Record& p, Visit&& field) {
        field(Field("asr").or_default(), p.asr);  // entries in key order
        field(Field("llm").or_default(), p.llm);
    }
};

template <>
struct RecordFields<creds::CredsRoot> {
    static constexpr std::string_view name = "CredsRoot";
    template <class Record, class Visit>
    static void each(Record& r, Visit&& field) {
        field(Field("version").or_default(), r.version);
        field(Field("active").or_default(), r.active);
        field(Field("providers").or_default(), r.providers);
    }
};

}  // namespace qm::store_json

namespace qm::creds {

CredsActive default_active_providers() { return CredsActive{"volcengine", "ark"}; }

CredsRoot empty_creds_root() {
    CredsRoot root;
    root.version = 0;
    root.active = default_active_providers();
    return root;
}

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

void append_json_string(std::string& out, std::string_view text) { json::append_escaped(out, text); }

Result<CredsRoot> parse_creds_root(std::string_view json_text) {
    auto root = json::read_text(json_text, store_json::read_record<CredsRoot>);
    if (!root) return fail(root.error().to_error());
    return std::move(*root);
}

std::string encode_creds_root(const CredsRoot& root) { return json::to_text(root); }

}  // namespace qm::creds
