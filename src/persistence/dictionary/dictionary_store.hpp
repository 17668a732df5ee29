#pragma once
// The dictionary of hot words, file "dictionary.json": phrases the recognizers are asked to favour and the polish
// prompt lists, with hit counts that grow as dictated text uses them. Every operation reads the file anew under the
// store's lock and writes the whole list back when it changed something; only the ordered hot-word list, which
// every dictation's start needs, is kept in memory until the file changes (hotword_lists.hpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "persistence/store_json/record_list.hpp"

namespace qm::vocab {

struct DictionaryEntry {
    std::string id;
    std::string phrase;  // as the user gave it; consumers trim it
    std::optional<std::string> note;
    bool enabled = true;
    std::uint64_t hits = 0;
    std::string created_at;

    bool operator==(const DictionaryEntry&) const = default;
};

inline constexpr std::string_view kDictionaryFileName = "dictionary.json";
inline constexpr std::string_view kDictionaryFallbackFileName = "wordlark_vocab_fallback.json";

// What identifies one version of the file: a save replaces it (new inode) and any other write moves its time or
// size. `exists` false for a missing file.
struct DictionaryFileStamp {
    bool exists = false;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const DictionaryFileStamp&) const = default;
};
DictionaryFileStamp dictionary_file_stamp(const std::filesystem::path& path);

// Guards every read-modify-write of the file with its mutex; readers hold it only around `load`. The file
// (`read`, `load`, `encode`): a JSON array of entries with the keys id, phrase, note, enabled, hits, createdAt.
class DictionaryStore : public store_json::RecordListStore<DictionaryEntry> {
public:
    using RecordListStore::RecordListStore;

    // The enabled hot words, ordered, as last computed from the file version `stamp`; none when that version
    // is not the one kept.
    std::shared_ptr<const std::vector<DictionaryEntry>> kept_hotwords(const DictionaryFileStamp& stamp) const;
    void keep_hotwords(const DictionaryFileStamp& stamp,
                       std::shared_ptr<const std::vector<DictionaryEntry>> list) const;
    // Called by every save: the next reader computes the list again.
    void forget_hotwords() const;

private:
    mutable std::mutex hotword_mutex_;
    mutable DictionaryFileStamp hotword_stamp_;
    mutable std::shared_ptr<const std::vector<DictionaryEntry>> hotwords_;
};

// The entries in file order, loaded under the store's lock.
Result<std::vector<DictionaryEntry>> list_vocab(const DictionaryStore& store);
// A new enabled entry (fresh UUID, 0 hits, now) at the front; no duplicate check, no trimming.
Result<DictionaryEntry> add_vocab(DictionaryStore& store, std::string_view phrase, std::optional<std::string> note);
// "dictionary entry <id> not found" when no entry has the id; saves even when unchanged.
Status set_vocab_enabled(DictionaryStore& store, std::string_view id, bool enabled);

// What applying a hot-word preset did: phrases added, entries switched on, and the steps that failed.
struct VocabBatchOutcome {
    std::size_t added = 0;
    std::size_t enabled = 0;
    std::size_t failed = 0;
    bool operator==(const VocabBatchOutcome&) const = default;
};
// Applying a preset: the same list as `add_vocab` for each phrase in turn (each new entry at the front, no note)
// and `set_vocab_enabled(id, true)` for each id would leave, with one read and one write of the file instead of
// one of each per phrase. A step that would fail alone fails alone (a phrase that is not valid UTF-8, an id no
// entry has); when the file cannot be read or written, every step fails and nothing changes.
VocabBatchOutcome add_vocab_batch(DictionaryStore& store, const std::vector<std::string>& phrases,
                                  const std::vector<std::string>& enable_ids);
// Removes every entry with the id; an unknown id writes nothing.
Status remove_vocab(DictionaryStore& store, std::string_view id);
// Counts non-overlapping occurrences of every enabled phrase (trimmed, lower-cased) in the lower-cased text, adds
// them to the entries' hits and answers the total (both saturating). Saves only when something was counted.
Result<std::uint64_t> record_vocab_hits(DictionaryStore& store, std::string_view text);
// One-time seeding of the phrases of `builtin_text` (see open_dictionary_store), under the store's lock; writes the
// marker file last. Failures are logged as a warning, never returned.
void seed_builtin_hotwords(DictionaryStore& store, std::string_view builtin_text,
                           const std::filesystem::path& marker);

// Opens the store on "dictionary.json" in the roaming data folder (created when missing) and, unless both the
// file and the seeding marker exist, seeds the built-in medical hot words.
Result<std::unique_ptr<DictionaryStore>> open_dictionary_store(std::shared_ptr<Clock> clock = system_clock());
// "wordlark_vocab_fallback.json" in the system temp folder (used without seeding).
std::filesystem::path dictionary_fallback_path();

// Encodes ("encode vocab failed") and writes atomically. Caller holds the lock.
Status save_dictionary(const DictionaryStore& store, const std::vector<DictionaryEntry>& entries);
// One entry as a compact JSON object (the command result form).
std::string serialize_dictionary_entry(const DictionaryEntry& entry);

}  // namespace qm::vocab
