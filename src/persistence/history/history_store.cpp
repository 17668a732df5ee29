#include "persistence/history/history_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "core/time_format.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/keep_aside.hpp"
#include "persistence/store_json/record_list_members.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

// The fifteen members in record order.
template <>
struct RecordFields<history::DictationSession> {
    static constexpr std::string_view name = "DictationSession";
    template <class Record, class Visit>
    static void each(Record& e, Visit&& field) {
        field("id", e.id);
        field("createdAt", e.created_at);
        field("rawTranscript", e.raw_transcript);
        field("finalText", e.final_text);
        field("mode", e.mode);
        field("stylePackId", e.style_pack_id);
        field(Field("translationActive").or_default(), e.translation_active);
        field("polishSource", e.polish_source);
        field("appBundleId", e.app_bundle_id);
        field("appName", e.app_name);
        field("insertStatus", e.insert_status);
        field("errorCode", e.error_code);
        field("durationMs", e.duration_ms);
        field("dictionaryEntryCount", e.dictionary_entry_count);
        field("hasAudioRecording", e.has_audio_recording);
    }
};

}  // namespace qm::store_json

namespace qm::history {
namespace fs = std::filesystem;

namespace {

using Nanos = __int128;

Nanos to_nanos(Clock::SystemTime t) {
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// True when createdAt reads as RFC 3339 and lies strictly before the cutoff.
bool created_before(const DictationSession& entry, Nanos cutoff) {
    auto created = timefmt::parse_rfc3339_instant(entry.created_at);
    return created && static_cast<Nanos>(created->seconds) * 1'000'000'000 + created->nanos < cutoff;
}

}  // namespace

std::string_view insert_status_name(InsertStatus status) { return json::enum_name(status); }

std::optional<InsertStatus> insert_status_from_name(std::string_view name) {
    auto status = json::enum_from_name<InsertStatus>(name);
    if (!status) return std::nullopt;
    return *status;
}

Result<std::vector<DictationSession>> load_history(const fs::path& path) { return HistoryStore::load(path); }

Status save_history(const HistoryStore& store, const std::vector<DictationSession>& entries) {
    return store.write(entries, "encode history failed");
}

std::string serialize_dictation_session(const DictationSession& entry) {
    return json::to_text(entry);
}

Status append_history_entry(HistoryStore& store, DictationSession entry, std::uint32_t retention_days,
                            std::optional<std::uint32_t> max_entries) {
    std::lock_guard lock(store.mutex());
    auto entries = store.load();
    if (!entries) return fail(entries.error());
    entries->insert(entries->begin(), std::move(entry));
    if (retention_days != 0) {
        // Worked out in 128-bit nanoseconds: the longest retention (2^32 - 1 days) lies far before any time the
        // clock can show, and then nothing is old enough to drop.
        Nanos cutoff = to_nanos(store.clock().now()) -
                       static_cast<Nanos>(retention_days) * 86'400 * static_cast<Nanos>(1'000'000'000);
        std::erase_if(*entries, [&](const DictationSession& e) { return created_before(e, cutoff); });
    }
    std::size_t cap = max_entries ? std::clamp<std::uint32_t>(*max_entries, kMinHistoryCap, kDefaultHistoryCap)
                                  : kDefaultHistoryCap;
    if (entries->size() > cap) entries->resize(cap);
    return save_history(store, *entries);
}

Result<std::vector<DictationSession>> recent_history_entries(const HistoryStore& store, std::uint32_t minutes) {
    if (minutes == 0) return std::vector<DictationSession>{};
    std::lock_guard lock(store.mutex());
    auto entries = store.load();
    if (!entries) return fail(entries.error());
    Nanos cutoff = to_nanos(store.clock().now()) - static_cast<Nanos>(minutes) * 60 * static_cast<Nanos>(1'000'000'000);
    std::vector<DictationSession> taken;
    for (auto& e : *entries) {
        if (created_before(e, cutoff)) break;
        taken.push_back(std::move(e));
    }
    return taken;
}

Result<bool> replace_history_entry(HistoryStore& store, const DictationSession& entry) {
    std::lock_guard lock(store.mutex());
    auto entries = store.load();
    if (!entries) return fail(entries.error());
    auto it =
        std::find_if(entries->begin(), entries->end(), [&](const DictationSession& e) { return e.id == entry.id; });
    if (it == entries->end()) return false;
    *it = entry;
    if (auto saved = save_history(store, *entries); !saved) return fail(saved.error());
    return true;
}

Status remove_history_entry(HistoryStore& store, std::string_view id) {
    return store_json::remove_record(
        store, [&store](const std::vector<DictationSession>& entries) { return save_history(store, entries); }, id);
}

Status clear_history_entries(HistoryStore& store) {
    std::lock_guard lock(store.mutex());
    if (auto old = store.load(); !old) {
        if (auto kept = store_json::keep_unreadable_aside(store.path(), "[history]", old.error()); !kept) {
            return fail(kept.error());
        }
    }
    return save_history(store, {});
}

Result<std::unique_ptr<HistoryStore>> open_history_store(std::shared_ptr<Clock> clock) {
    auto path = store_json::data_file_path(kHistoryFileName);
    if (!path) return fail(path.error());
    return std::make_unique<HistoryStore>(std::move(*path), std::move(clock));
}

fs::path history_fallback_path() { return platform::temp_dir() / kHistoryFallbackFileName; }

}  // namespace qm::history

// The list file of this store, read and written by the field table above.
template class qm::store_json::RecordListStore<qm::history::DictationSession>;
