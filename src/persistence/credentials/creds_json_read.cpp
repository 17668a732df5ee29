// Strict reading of the vault record and of the chunk manifest, on the program's JSON reader.
#include "json/reader.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "persistence/credentials/creds_record.hpp"

namespace qm::creds {
namespace {

// Reads one record with the members `describe(StructReader&, T&)` names; `record` holds the values of members
// that may be missing.
template <class T, class Describe>
json::Result<T> read_record(json::Reader& r, std::string_view name, T record, Describe&& describe) {
    json::StructReader reader(name);
    describe(reader, record);
    auto ok = reader.read(r);
    if (!ok) return json::fail(ok.error());
    return record;
}

json::Result<CredsAsrEntry> read_asr_entry(json::Reader& r) {
    return read_record(r, "CredsAsrEntry", CredsAsrEntry{}, [](json::StructReader& s, CredsAsrEntry& e) {
        s.field("apiKey", e.api_key)
            .field("baseURL", e.base_url)
            .field("model", e.model)
            .field("appKey", e.app_key)
            .field("accessKey", e.access_key)
            .field("resourceId", e.resource_id)
            .field("vocabularyId", e.vocabulary_id);
    });
}

json::Result<CredsLlmEntry> read_llm_entry(json::Reader& r) {
    return read_record(r, "CredsLlmEntry", CredsLlmEntry{}, [](json::StructReader& s, CredsLlmEntry& e) {
        s.field("displayName", e.display_name)
            .field("apiKey", e.api_key)
            .field("baseURL", e.base_url)
            .field("model", e.model)
            .field("temperature", e.temperature)
            .field("extraHeaders", e.extra_headers);
    });
}

json::Result<CredsActive> read_active(json::Reader& r) {
    return read_record(r, "CredsActive", default_active_providers(), [](json::StructReader& s, CredsActive& a) {
        s.field("asr", a.asr).field("llm", a.llm).all_or_default();
    });
}

json::Result<CredsProviders> read_providers(json::Reader& r) {
    return read_record(r, "CredsProviders", CredsProviders{}, [](json::StructReader& s, CredsProviders& p) {
        s.field("asr", p.asr, [](json::Reader& rr) { return json::read_string_map(rr, read_asr_entry); })
            .field("llm", p.llm, [](json::Reader& rr) { return json::read_string_map(rr, read_llm_entry); })
            .all_or_default();
    });
}

json::Result<CredsRoot> read_root(json::Reader& r) {
    CredsRoot defaults;
    defaults.version = 1;
    defaults.active = default_active_providers();
    return read_record(r, "CredsRoot", std::move(defaults), [](json::StructReader& s, CredsRoot& root) {
        s.field("version", root.version)
            .field("active", root.active, read_active)
            .field("providers", root.providers, read_providers)
            .all_or_default();
    });
}

json::Result<CredsChunkManifest> read_manifest(json::Reader& r) {
    auto members = [](json::StructReader& s, CredsChunkManifest& m) {
        s.field("wordlark_credentials_storage", m.storage)
            .field("version", m.version)
            .field("generation", m.generation)
            .field("chunks", m.chunks);
    };
    return read_record(r, "CredsChunkManifest", CredsChunkManifest{}, members);
}

}  // namespace

Result<CredsRoot> parse_creds_root(std::string_view json_text) {
    auto root = json::read_text(json_text, read_root);
    if (!root) return std::unexpected(root.error().to_error());
    return std::move(*root);
}

std::optional<CredsChunkManifest> parse_creds_chunk_manifest(std::string_view text) {
    auto m = json::read_text(text, read_manifest);
    if (!m || m->storage != "chunked" || m->version != 1) return std::nullopt;
    return std::move(*m);
}

}  // namespace qm::creds
