#pragma once
// The credential vault: the one CredsRoot record kept in the system credential store as a manifest entry plus
// chunk entries, a process-wide cached copy, the tolerant load for readers, the strict load for writers, and the
// move-in of the two older credential forms (a JSON file and ten per-key entries).
//
// Layout of the entries (service "com.wordlark.app"):
//   "credentials.v1"                       the manifest {"wordlark_credentials_storage":"chunked","version":1,
//                                          "generation":G,"chunks":N}
//   "credentials.v1.chunk.<G>.<i>"         chunk i of generation G (at most 1000 UTF-16 units each)
//   "credentials.v1.chunk.<i>"             chunk i of a manifest without generation (read only)
// A write puts every chunk under a fresh generation, then the manifest, and only then deletes the chunks of the
// previous manifest, so an interrupted write leaves the previous record readable.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persistence/credentials/creds_record.hpp"
#include "platform/credential_store.hpp"

namespace qm::creds {

inline constexpr std::string_view kVaultService = "com.wordlark.app";
inline constexpr std::string_view kManifestEntry = "credentials.v1";
inline constexpr std::string_view kChunkEntryPrefix = "credentials.v1.chunk.";
inline constexpr std::size_t kChunkUtf16Units = 1000;

struct CredsChunkManifest {
    std::string storage;  // "wordlark_credentials_storage"; counts only when "chunked"
    std::uint32_t version = 1;
    std::optional<std::string> generation;
    std::uint64_t chunks = 0;
};

// Reads a manifest text (object or array form); nullopt when unreadable or when it does not count (marker other
// than "chunked", version other than 1).
std::optional<CredsChunkManifest> parse_creds_chunk_manifest(std::string_view text);
std::string encode_creds_chunk_manifest(const CredsChunkManifest& manifest);

// Splits a payload into pieces of at most 1000 UTF-16 code units, never inside a character.
std::vector<std::string> split_payload_chunks(std::string_view payload);

// The chunk entry names.
std::string chunk_entry_name(std::uint64_t index);
std::string chunk_entry_name(std::string_view generation, std::uint64_t index);

// <APPDATA>/Wordlark/credentials.json. Error "APPDATA not set".
Result<std::filesystem::path> legacy_credentials_path();

// The ten legacy per-key entry names, in reading and deletion order.
const std::vector<std::string>& legacy_entry_names();

// Whether `record` sets every value that `legacy` sets, to the same value (the legacy file's keys are kept).
bool record_holds(const CredsRoot& record, const CredsRoot& legacy);

class CredentialVault {
public:
    explicit CredentialVault(std::shared_ptr<platform::CredentialStore> store);

    // Serialises every load-change-write and every read of the record. Never taken by this class itself.
    std::mutex& credentials_lock() { return lock_; }

    // Entry access. Error "open system credential vault" / "read system credential vault {name}".
    Result<std::optional<std::string>> read_vault_entry(std::string_view name);
    // Failures are dropped.
    void delete_vault_entry(std::string_view name);

    // nullopt when the store holds no manifest.
    Result<std::optional<CredsRoot>> read_credentials_vault();
    Status write_credentials_vault(const CredsRoot& record);
    void cache_credentials(const CredsRoot& record);

    // Never fails: store faults fall back to the legacy forms or the empty record.
    CredsRoot load_credentials();
    // Fails on store faults, a bad manifest or a missing chunk. A payload that cannot be decoded gives the empty
    // record with a WARN, so that the next write can repair the vault.
    Result<CredsRoot> load_credentials_for_update();

    // Legacy forms.
    std::optional<CredsRoot> read_legacy_credentials_file();
    void remove_legacy_credentials_file();
    Result<CredsRoot> read_legacy_credential_entries();
    Result<CredsRoot> migrate_legacy_credentials();
    CredsRoot read_legacy_credentials_or_default();

    // The cached record, if any (for tests and diagnostics).
    std::optional<CredsRoot> cached() const;
    platform::CredentialStore& store() { return *store_; }

private:
    struct ReadFault {
        Error error;
        bool undecodable = false;  // every entry was read but the payload does not decode
    };
    std::expected<std::optional<CredsRoot>, ReadFault> read_vault();
    std::optional<CredsRoot> cached_copy() const;
    void sweep_orphan_chunks(std::string_view generation);

    std::shared_ptr<platform::CredentialStore> store_;
    std::mutex lock_;
    mutable std::mutex cache_mutex_;
    std::optional<CredsRoot> cache_;
};

// The process-wide vault over the system credential store, created on first use.
std::shared_ptr<CredentialVault> credential_vault();

namespace testing {
// Replaces the process-wide vault by a fresh one (empty cache) over `store`; returns it.
std::shared_ptr<CredentialVault> install_credential_vault(std::shared_ptr<platform::CredentialStore> store);
}  // namespace testing

}  // namespace qm::creds
