#include "persistence/credentials/credential_vault.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/uuid.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

// The manifest of the chunked vault entries, compact; a manifest without a generation names the chunks of the
// first layout.
template <>
struct RecordFields<creds::CredsChunkManifest> {
    static constexpr std::string_view name = "CredsChunkManifest";
    template <class Record, class Visit>
    static void each(Record& m, Visit&& field) {
        field("wordlark_credentials_storage", m.storage);
        field("version", m.version);
        field(Field("generation").omitted_when_absent(), m.generation);
        field("chunks", m.chunks);
    }
};

}  // namespace qm::store_json

namespace qm::creds {
namespace fs = std::filesystem;

// ---- chunks and names -------------------------------------------------------------------------------------

std::vector<std::string> split_payload_chunks(std::string_view payload) {
    std::vector<std::string> chunks;
    std::string current;
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < payload.size()) {
        std::size_t start = pos;
        char32_t cp = utf::decode_at(payload, pos);
        std::size_t cu = cp >= 0x10000 ? 2 : 1;
        if (!current.empty() && units + cu > kChunkUtf16Units) {
            chunks.push_back(std::move(current));
            current.clear();
            units = 0;
        }
        current.append(payload.substr(start, pos - start));
        units += cu;
    }
    chunks.push_back(std::move(current));
    return chunks;
}

std::string chunk_entry_name(std::uint64_t index) { return fmt::format("{}{}", kChunkEntryPrefix, index); }

std::string chunk_entry_name(std::string_view generation, std::uint64_t index) {
    return fmt::format("{}{}.{}", kChunkEntryPrefix, generation, index);
}

std::string encode_creds_chunk_manifest(const CredsChunkManifest& m) { return json::to_text(m); }

std::optional<CredsChunkManifest> parse_creds_chunk_manifest(std::string_view text) {
    auto m = json::read_text(text, store_json::read_record<CredsChunkManifest>);
    if (!m || m->storage != "chunked" || m->version != 1) return std::nullopt;
    return std::move(*m);
}

Result<fs::path> legacy_credentials_path() {
    auto base = platform::roaming_app_data();
    if (!base) return fail("APPDATA not set");
    return *base / "Wordlark" / "credentials.json";
}

const std::vector<std::string>& legacy_entry_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (CredentialKey key : kAllCredentialKeys) v.emplace_back(credential_key_name(key));
        return v;
    }();
    return names;
}

// ---- the vault --------------------------------------------------------------------------------------------

namespace {
// Error texts of the JSON reader may quote a value read from the file; such a value can be a key.
std::string redact_quoted(std::string_view text) {
    std::string out;
    bool inside = false;
    for (char c : text) {
        if (c == '"') {
            if (!inside) out += "\"***";
            else out.push_back('"');
            inside = !inside;
            continue;
        }
        if (!inside) out.push_back(c);
    }
    if (inside) out.push_back('"');
    return out;
}

// An entry needs a service and a user name; the store cannot address one without.
Status open_entry(std::string_view name) {
    if (name.empty() || kVaultService.empty()) return fail("open system credential vault");
    return {};
}
}  // namespace

CredentialVault::CredentialVault(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

Result<std::optional<std::string>> CredentialVault::read_vault_entry(std::string_view name) {
    if (auto opened = open_entry(name); !opened) return std::unexpected(opened.error());
    auto got = store_->get_secret(kVaultService, name);
    if (!got) return std::unexpected(got.error().context(fmt::format("read system credential vault {}", name)));
    return std::move(*got);
}

void CredentialVault::delete_vault_entry(std::string_view name) {
    if (!open_entry(name)) return;
    (void)store_->delete_secret(kVaultService, name);
}

std::expected<std::optional<CredsRoot>, CredentialVault::ReadFault> CredentialVault::read_vault() {
    auto manifest_text = read_vault_entry(kManifestEntry);
    if (!manifest_text) return std::unexpected(ReadFault{manifest_text.error(), false});
    if (!*manifest_text) return std::optional<CredsRoot>{};
    auto manifest = parse_creds_chunk_manifest(**manifest_text);
    if (!manifest) return std::unexpected(ReadFault{Error("invalid system credential vault manifest"), false});

    std::string payload;
    for (std::uint64_t i = 0; i < manifest->chunks; ++i) {
        std::string name = manifest->generation ? chunk_entry_name(*manifest->generation, i) : chunk_entry_name(i);
        auto chunk = read_vault_entry(name);
        if (!chunk) return std::unexpected(ReadFault{chunk.error(), false});
        if (!*chunk)
            return std::unexpected(ReadFault{Error(fmt::format("missing system credential vault chunk {}", i)), false});
        payload += **chunk;
    }
    auto record = parse_creds_root(payload);
    if (!record) {
        Error cause(redact_quoted(record.error().message()));
        return std::unexpected(ReadFault{cause.context("decode system credential vault payload"), true});
    }
    return std::optional<CredsRoot>{std::move(*record)};
}

Result<std::optional<CredsRoot>> CredentialVault::read_credentials_vault() {
    auto r = read_vault();
    if (!r) return std::unexpected(std::move(r.error().error));
    return std::move(*r);
}

void CredentialVault::sweep_orphan_chunks(std::string_view generation) {
    auto users = store_->list_users(kVaultService);
    if (!users) return;
    std::string keep = fmt::format("{}{}.", kChunkEntryPrefix, generation);
    for (const auto& user : *users) {
        if (user.starts_with(kChunkEntryPrefix) && !user.starts_with(keep)) delete_vault_entry(user);
    }
}

Status CredentialVault::write_credentials_vault(const CredsRoot& record) {
    CredsRoot pruned = prune_empty_provider_entries(record);
    std::string payload = encode_creds_root(pruned);

    std::optional<CredsChunkManifest> previous;
    bool foreign_manifest = false;  // a manifest this program cannot read: leave every chunk entry alone
    if (auto text = read_vault_entry(kManifestEntry); text && *text) {
        previous = parse_creds_chunk_manifest(**text);
        foreign_manifest = !previous;
    }

    std::vector<std::string> chunks = split_payload_chunks(payload);
    std::string generation = uuid_v4();
    if (previous && previous->generation == generation) generation = uuid_v4();

    for (std::size_t i = 0; i < chunks.size(); ++i) {
        std::string name = chunk_entry_name(generation, i);
        if (auto opened = open_entry(name); !opened) return std::unexpected(opened.error());
        if (auto set = store_->set_secret(kVaultService, name, chunks[i]); !set)
            return std::unexpected(set.error().context(fmt::format("write system credential vault chunk {}", i)));
    }

    CredsChunkManifest manifest{"chunked", 1, generation, chunks.size()};
    std::string manifest_text = encode_creds_chunk_manifest(manifest);
    if (auto opened = open_entry(kManifestEntry); !opened) return std::unexpected(opened.error());
    if (auto set = store_->set_secret(kVaultService, kManifestEntry, manifest_text); !set)
        return std::unexpected(set.error().context("write system credential vault manifest"));

    if (previous) {
        // The count comes from the store: stop at the first chunk that is not there, so that a damaged manifest
        // naming billions of chunks cannot hold the write; the sweep below removes whatever lies beyond a gap.
        for (std::uint64_t i = 0; i < previous->chunks; ++i) {
            std::string name = previous->generation ? chunk_entry_name(*previous->generation, i) : chunk_entry_name(i);
            auto deleted = store_->delete_secret(kVaultService, name);
            if (!deleted || !*deleted) break;
        }
    }
    // Chunks left behind by writes that failed part-way belong to no manifest.
    if (!foreign_manifest) sweep_orphan_chunks(generation);

    // Readers fall back to the legacy file while the stored record cannot be decoded: it goes only once a record
    // that holds what it holds has been written.
    if (auto legacy = read_legacy_credentials_file(); !legacy || record_holds(pruned, *legacy))
        remove_legacy_credentials_file();
    cache_credentials(pruned);
    return {};
}

namespace {

// Whether every value the legacy record sets is set to the same in `record`.
template <class Entry, class Fields>
bool entries_hold(const std::map<std::string, Entry>& record, const std::map<std::string, Entry>& legacy,
                  Fields fields) {
    for (const auto& [id, old] : legacy) {
        auto it = record.find(id);
        const Entry none{};
        const Entry& now = it == record.end() ? none : it->second;
        if (!fields(now, old)) return false;
    }
    return true;
}

template <class T>
bool holds_value(const std::optional<T>& now, const std::optional<T>& old) {
    return !old || now == old;
}

}  // namespace

bool record_holds(const CredsRoot& record, const CredsRoot& legacy) {
    const bool asr = entries_hold(record.providers.asr, legacy.providers.asr,
                                  [](const CredsAsrEntry& n, const CredsAsrEntry& o) {
                                      return holds_value(n.api_key, o.api_key) && holds_value(n.base_url, o.base_url) &&
                                             holds_value(n.model, o.model) && holds_value(n.app_key, o.app_key) &&
                                             holds_value(n.access_key, o.access_key) &&
                                             holds_value(n.resource_id, o.resource_id) &&
                                             holds_value(n.vocabulary_id, o.vocabulary_id);
                                  });
    const bool llm = entries_hold(record.providers.llm, legacy.providers.llm,
                                  [](const CredsLlmEntry& n, const CredsLlmEntry& o) {
                                      return holds_value(n.display_name, o.display_name) &&
                                             holds_value(n.api_key, o.api_key) && holds_value(n.base_url, o.base_url) &&
                                             holds_value(n.model, o.model) &&
                                             holds_value(n.temperature, o.temperature) &&
                                             holds_value(n.extra_headers, o.extra_headers);
                                  });
    return asr && llm;
}

void CredentialVault::cache_credentials(const CredsRoot& record) {
    std::lock_guard lock(cache_mutex_);
    cache_ = record;
}

std::optional<CredsRoot> CredentialVault::cached_copy() const {
    std::lock_guard lock(cache_mutex_);
    return cache_;
}

std::optional<CredsRoot> CredentialVault::cached() const { return cached_copy(); }

CredsRoot CredentialVault::load_credentials() {
    if (auto hit = cached_copy()) return std::move(*hit);
    auto read = read_vault();
    if (!read) {
        log::warn("[vault] system credential read failed: {}", read.error().error.message());
        return read_legacy_credentials_or_default();
    }
    if (*read) {
        remove_legacy_credentials_file();
        cache_credentials(**read);
        return std::move(**read);
    }
    auto migrated = migrate_legacy_credentials();
    if (migrated) {
        cache_credentials(*migrated);
        return std::move(*migrated);
    }
    log::warn("[vault] legacy credential migration failed: {}", migrated.error().message());
    CredsRoot fallback = read_legacy_credentials_or_default();
    cache_credentials(fallback);
    return fallback;
}

Result<CredsRoot> CredentialVault::load_credentials_for_update() {
    if (auto hit = cached_copy()) return std::move(*hit);
    auto read = read_vault();
    if (!read) {
        if (!read.error().undecodable) return std::unexpected(std::move(read.error().error));
        // The entries are there but hold no record (an interrupted write of an older version, or damage):
        // keeping the writers blocked would leave the user unable even to re-enter a key.
        log::warn("[vault] stored credentials cannot be decoded, starting from an empty record: {}",
                  read.error().error.message());
        return empty_creds_root();
    }
    if (*read) {
        remove_legacy_credentials_file();
        cache_credentials(**read);
        return std::move(**read);
    }
    auto migrated = migrate_legacy_credentials();
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    cache_credentials(*migrated);
    return std::move(*migrated);
}

// ---- legacy forms -----------------------------------------------------------------------------------------

namespace {
bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}
}  // namespace

std::optional<CredsRoot> CredentialVault::read_legacy_credentials_file() {
    auto path = legacy_credentials_path();
    if (!path || !path_exists(*path)) return std::nullopt;
    auto bytes = read_file_bytes(*path);
    if (!bytes) {
        std::error_code code = bytes.error().code();
        log::warn("[vault] read legacy {} failed: {}", path->string(),
                  code ? code.message() : bytes.error().message());
        return std::nullopt;
    }
    auto record = parse_creds_root(*bytes);
    if (!record) {
        log::warn("[vault] parse legacy {} failed: {}", path->string(), redact_quoted(record.error().message()));
        return std::nullopt;
    }
    return std::move(*record);
}

void CredentialVault::remove_legacy_credentials_file() {
    auto path = legacy_credentials_path();
    if (!path || !path_exists(*path)) return;
    std::error_code ec;
    if (!fs::remove(*path, ec) || ec) {
        Error error(fmt::format("remove legacy credentials file {}", path->string()), ec);
        log::warn("[vault] remove legacy credentials file failed: {}", error.message());
    }
}

Result<CredsRoot> CredentialVault::read_legacy_credential_entries() {
    CredsRoot record = empty_creds_root();
    for (CredentialKey key : kAllCredentialKeys) {
        std::string_view name = credential_key_name(key);
        auto value = read_vault_entry(name);
        if (!value) return std::unexpected(value.error().context(fmt::format("read legacy vault {}", name)));
        if (*value) set_credential_field(record, key, std::move(**value));
    }
    return prune_empty_provider_entries(record);
}

Result<CredsRoot> CredentialVault::migrate_legacy_credentials() {
    CredsRoot record;
    if (auto from_file = read_legacy_credentials_file()) {
        record = std::move(*from_file);
        if (auto written = write_credentials_vault(record); !written) return std::unexpected(written.error());
    } else {
        auto from_entries = read_legacy_credential_entries();
        if (!from_entries) return std::unexpected(from_entries.error());
        record = std::move(*from_entries);
        if (record.providers.asr.empty() && record.providers.llm.empty()) return empty_creds_root();
        if (auto written = write_credentials_vault(record); !written) return std::unexpected(written.error());
    }
    for (const auto& name : legacy_entry_names()) delete_vault_entry(name);
    return record;
}

CredsRoot CredentialVault::read_legacy_credentials_or_default() {
    if (auto from_file = read_legacy_credentials_file()) return std::move(*from_file);
    auto from_entries = read_legacy_credential_entries();
    if (!from_entries) {
        log::warn("[vault] read legacy vault credentials failed: {}", from_entries.error().message());
        return empty_creds_root();
    }
    if (!from_entries->providers.asr.empty() || !from_entries->providers.llm.empty()) return std::move(*from_entries);
    return empty_creds_root();
}

// ---- the process-wide vault -------------------------------------------------------------------------------

namespace {
std::mutex g_vault_mutex;
std::shared_ptr<CredentialVault> g_vault;
}  // namespace

std::shared_ptr<CredentialVault> credential_vault() {
    std::lock_guard lock(g_vault_mutex);
    if (!g_vault) g_vault = std::make_shared<CredentialVault>(platform::make_system_credential_store());
    return g_vault;
}

namespace testing {
std::shared_ptr<CredentialVault> install_credential_vault(std::shared_ptr<platform::CredentialStore> store) {
    std::lock_guard lock(g_vault_mutex);
    g_vault = std::make_shared<CredentialVault>(std::move(store));
    return g_vault;
}
}  // namespace testing

}  // namespace qm::creds
