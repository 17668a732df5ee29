// Strict reading of the vault record and of the chunk manifest, on the program's JSON reader.
#include "json/reader.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "persistence/credentials/creds_record.hpp"

namespace qm::creds {
namespace {

json::Result<CredsAsrEntry> read_asr_entry(json::Reader& r) {
    CredsAsrEntry e;
    auto ok = json::StructReader("CredsAsrEntry")
                  .field("apiKey", e.api_key)
                  .field("baseURL", e.base_url)
                  .field("model", e.model)
                  .field("appKey", e.app_key)
                  .field("accessKey", e.access_key)
                  .field("resourceId", e.resource_id)
                  .field("vocabularyId", e.vocabulary_id)
                  .read(r);
    if (!ok) return json::fail(ok.error());
    return e;
}

json::Result<CredsLlmEntry> read_llm_entry(json::Reader& r) {
    CredsLlmEntry e;
    auto ok = json::StructReader("CredsLlmEntry")
                  .field("displayName", e.display_name)
                  .field("apiKey", e.api_key)
                  .field("baseURL", e.base_url)
                  .field("model", e.model)
                  .field("temperature", e.temperature)
                  .field("extraHeaders", e.extra_headers)
                  .read(r);
    if (!ok) return json::fail(ok.error());
    return e;
}

json::Result<CredsActive> read_active(json::Reader& r) {
    CredsActive a = default_active_providers();
    auto ok = json::StructReader("CredsActive").field("asr", a.asr).field("llm", a.llm).all_or_default().read(r);
    if (!ok) return json::fail(ok.error());
    return a;
}

json::Result<CredsProviders> read_providers(json::Reader& r) {
    CredsProviders p;
    auto ok = json::StructReader("CredsProviders")
                  .field("asr", p.asr, [](json::Reader& rr) { return json::read_string_map(rr, read_asr_entry); })
                  .field("llm", p.llm, [](json::Reader& rr) { return json::read_string_map(rr, read_llm_entry); })
                  .all_or_default()
                  .read(r);
    if (!ok) return json::fail(ok.error());
    return p;
}

json::Result<CredsRoot> read_root(json::Reader& r) {
    CredsRoot root;
    root.version = 1;
    root.active = default_active_providers();
    auto ok = json::StructReader("CredsRoot")
                  .field("version", root.version)
                  .field("active", root.active, read_active)
                  .field("providers", root.providers, read_providers)
                  .all_or_default()
                  .read(r);
    if (!ok) return json::fail(ok.error());
    return root;
}

json::Result<CredsChunkManifest> read_manifest(json::Reader& r) {
    CredsChunkManifest m;
    auto ok = json::StructReader("CredsChunkManifest")
                  .field("wordlark_credentials_storage", m.storage)
                  .field("version", m.version)
                  .field("generation", m.generation)
                  .field("chunks", m.chunks)
                  .read(r);
    if (!ok) return json::fail(ok.error());
    return m;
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
