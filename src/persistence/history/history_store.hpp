#pragma once
// The dictation history, file "history.json": one DictationSession per finished dictation (and per
// question-answer exchange while the user keeps those), newest first, under a retention period and an entry cap.
// Nothing is cached: every operation reads the file anew under the store's lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "persistence/preferences/enums.hpp"
#include "persistence/store_json/record_list.hpp"

namespace qm::history {

// How the text of a dictation was delivered.
enum class InsertStatus : std::uint8_t { Inserted, PasteSent, CopiedFallback, Failed };

std::string_view insert_status_name(InsertStatus status);  // "inserted", "pasteSent", "copiedFallback", "failed"
std::optional<InsertStatus> insert_status_from_name(std::string_view name);

// The errorCode values the writers use.
inline constexpr std::string_view kErrorEmptyTranscript = "emptyTranscript";
inline constexpr std::string_view kErrorTranscribeFailed = "transcribeFailed";
inline constexpr std::string_view kErrorPolishFailed = "polishFailed";
inline constexpr std::string_view kErrorFocusRestoreFailed = "focusRestoreFailed";
inline constexpr std::string_view kErrorWindowsImeTsfRequired = "windowsImeTsfRequired";
inline constexpr std::string_view kErrorQaSession = "qaSession";

struct DictationSession {
    std::string id;
    std::string created_at;
    std::string raw_transcript;
    std::string final_text;
    prefs::PolishMode mode = prefs::PolishMode::Raw;
    std::optional<std::string> style_pack_id;
    bool translation_active = false;
    std::optional<std::string> polish_source;
    std::optional<std::string> app_bundle_id;
    std::optional<std::string> app_name;
    InsertStatus insert_status = InsertStatus::Failed;
    std::optional<std::string> error_code;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint32_t> dictionary_entry_count;
    std::optional<bool> has_audio_recording;

    bool operator==(const DictationSession&) const = default;
};

inline constexpr std::string_view kHistoryFileName = "history.json";
inline constexpr std::string_view kHistoryFallbackFileName = "wordlark_history_fallback.json";

// Entry cap when historyMaxEntries is absent, and the bounds a given maximum is clamped to.
inline constexpr std::uint32_t kDefaultHistoryCap = 200;
inline constexpr std::uint32_t kMinHistoryCap = 5;

// The mutex guards the file. Not re-entrant: hold it around load/save_history, never around the functions
// below. The file (`read`, `load`, `encode`): a JSON array of sessions with all fifteen keys.
class HistoryStore : public store_json::RecordListStore<DictationSession> {
public:
    using RecordListStore::RecordListStore;
};

// Under the lock: loads, inserts the entry at the front, drops entries created before now minus
// `retention_days` days (0 keeps all; unreadable times are kept), keeps the first cap entries (the maximum clamped
// to 5..200, absent = 200) and saves. A load error writes nothing.
Status append_history_entry(HistoryStore& store, DictationSession entry, std::uint32_t retention_days,
                            std::optional<std::uint32_t> max_entries);
// The entries at the front of the list created within the last `minutes` minutes, newest first: the walk ends at
// the first entry older than the cutoff. 0 answers an empty list without reading the file.
Result<std::vector<DictationSession>> recent_history_entries(const HistoryStore& store, std::uint32_t minutes);
// Replaces the first entry with the same id; false (and nothing written) when there is none.
Result<bool> replace_history_entry(HistoryStore& store, const DictationSession& entry);
// Drops every entry with the id; an unknown id writes nothing.
Status remove_history_entry(HistoryStore& store, std::string_view id);
// Writes an empty list without needing the old content. A file that cannot be read or decoded is kept aside
// ("<name>.bad-<time>", with a warning) first, so clearing never destroys a damaged history.
Status clear_history_entries(HistoryStore& store);

// The store on "history.json" in the roaming data folder (created when missing). Reads nothing.
Result<std::unique_ptr<HistoryStore>> open_history_store(std::shared_ptr<Clock> clock = system_clock());
// "wordlark_history_fallback.json" in the system temp folder.
std::filesystem::path history_fallback_path();

// The history file at `path` for readers outside the store (HistoryStore::load): missing or zero-byte file → empty
// list; "read failed: <path>" / "decode failed: <path>". Takes no lock.
Result<std::vector<DictationSession>> load_history(const std::filesystem::path& path);
// Encodes ("encode history failed") and writes atomically. Caller holds the lock.
Status save_history(const HistoryStore& store, const std::vector<DictationSession>& entries);
// One entry as a compact JSON object (the command result form).
std::string serialize_dictation_session(const DictationSession& entry);

}  // namespace qm::history

template <>
struct qm::json::EnumNames<qm::history::InsertStatus> {
    static constexpr std::array<std::string_view, 4> names{"inserted", "pasteSent", "copiedFallback", "failed"};
};
