#include "persistence/history/history_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "core/time_format.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/keep_aside.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/store_json/strict_reader.hpp"
#include "platform/known_folders.hpp"

namespace qm::history {
namespace fs = std::filesystem;
using store_json::optional_value;
using store_json::Value;

namespace {

constexpr std::string_view kInsertStatusNames[] = {"inserted", "pasteSent", "copiedFallback", "failed"};

using Nanos = __int128;

Nanos to_nanos(Clock::SystemTime t) {
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// True when createdAt reads as RFC 3339 and lies strictly before the cutoff.
bool created_before(const DictationSession& entry, Nanos cutoff) {
    auto created = timefmt::parse_rfc3339_instant(entry.created_at);
    return created && static_cast<Nanos>(created->seconds) * 1'000'000'000 + created->nanos < cutoff;
}

template <class T, class Read>
Status read_optional(const Value& member, std::string_view key, std::optional<T>& out, Read read) {
    if (member.is_null()) {
        out.reset();
        return {};
    }
    auto v = read(member, key);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
}

Result<DictationSession> read_entry(const Value& value) {
    if (!value.is_object()) return fail(store_json::invalid_type(value, "struct DictationSession"));
    DictationSession e;
    bool has_id = false, has_created = false, has_raw = false, has_final = false, has_mode = false,
         has_status = false;
    for (const auto& [key, member] : value.items()) {
        Status ok;
        if (key == "id" || key == "createdAt" || key == "rawTranscript" || key == "finalText") {
            auto v = store_json::read_string(member, key);
            if (!v) return fail(v.error());
            if (key == "id") e.id = std::move(*v), has_id = true;
            else if (key == "createdAt") e.created_at = std::move(*v), has_created = true;
            else if (key == "rawTranscript") e.raw_transcript = std::move(*v), has_raw = true;
            else e.final_text = std::move(*v), has_final = true;
        } else if (key == "mode") {
            auto name = store_json::read_string(member, key);
            if (!name) return fail(name.error());
            auto mode = store_json::polish_mode_from_text(*name);
            if (!mode) return fail(store_json::unknown_variant(*name, store_json::kPolishModeTexts));
            e.mode = *mode;
            has_mode = true;
        } else if (key == "insertStatus") {
            auto name = store_json::read_string(member, key);
            if (!name) return fail(name.error());
            auto status = insert_status_from_name(*name);
            if (!status) return fail(store_json::unknown_variant(*name, kInsertStatusNames));
            e.insert_status = *status;
            has_status = true;
        } else if (key == "translationActive") {
            auto v = store_json::read_bool(member, key);
            if (!v) return fail(v.error());
            e.translation_active = *v;
        } else if (key == "stylePackId") {
            ok = read_optional(member, key, e.style_pack_id, store_json::read_string);
        } else if (key == "polishSource") {
            ok = read_optional(member, key, e.polish_source, store_json::read_string);
        } else if (key == "appBundleId") {
            ok = read_optional(member, key, e.app_bundle_id, store_json::read_string);
        } else if (key == "appName") {
            ok = read_optional(member, key, e.app_name, store_json::read_string);
        } else if (key == "errorCode") {
            ok = read_optional(member, key, e.error_code, store_json::read_string);
        } else if (key == "durationMs") {
            ok = read_optional(member, key, e.duration_ms, store_json::read_u64);
        } else if (key == "dictionaryEntryCount") {
            ok = read_optional(member, key, e.dictionary_entry_count, store_json::read_u32);
        } else if (key == "hasAudioRecording") {
            ok = read_optional(member, key, e.has_audio_recording, store_json::read_bool);
        }
        if (!ok) return fail(ok.error());
    }
    for (auto [present, name] : {std::pair{has_id, "id"}, std::pair{has_created, "createdAt"},
                                 std::pair{has_raw, "rawTranscript"}, std::pair{has_final, "finalText"},
                                 std::pair{has_mode, "mode"}, std::pair{has_status, "insertStatus"}}) {
        if (!present) return fail(fmt::format("missing field `{}`", name));
    }
    return e;
}

Value entry_value(const DictationSession& e) {
    Value v = Value::object();
    v["id"] = e.id;
    v["createdAt"] = e.created_at;
    v["rawTranscript"] = e.raw_transcript;
    v["finalText"] = e.final_text;
    v["mode"] = std::string(store_json::polish_mode_text(e.mode));
    v["stylePackId"] = optional_value(e.style_pack_id);
    v["translationActive"] = e.translation_active;
    v["polishSource"] = optional_value(e.polish_source);
    v["appBundleId"] = optional_value(e.app_bundle_id);
    v["appName"] = optional_value(e.app_name);
    v["insertStatus"] = std::string(insert_status_name(e.insert_status));
    v["errorCode"] = optional_value(e.error_code);
    v["durationMs"] = optional_value(e.duration_ms);
    v["dictionaryEntryCount"] = optional_value(e.dictionary_entry_count);
    v["hasAudioRecording"] = optional_value(e.has_audio_recording);
    return v;
}

}  // namespace

std::string_view insert_status_name(InsertStatus status) { return kInsertStatusNames[static_cast<std::size_t>(status)]; }

std::optional<InsertStatus> insert_status_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kInsertStatusNames); ++i) {
        if (kInsertStatusNames[i] == name) return static_cast<InsertStatus>(i);
    }
    return std::nullopt;
}

Result<std::vector<DictationSession>> read_history_list(std::string_view bytes) {
    return store_json::read_list(bytes, read_entry);
}

Result<std::vector<DictationSession>> load_history(const fs::path& path) {
    return store_json::load_file<std::vector<DictationSession>>(path, read_history_list);
}

Result<std::string> encode_history(const std::vector<DictationSession>& entries) {
    return store_json::encode_list(entries, entry_value);
}

Status save_history(const HistoryStore& store, const std::vector<DictationSession>& entries) {
    return store_json::write_encoded(store.path(), encode_history(entries), "encode history failed");
}

std::string serialize_dictation_session(const DictationSession& entry) {
    return store_json::compact_or_null(entry_value(entry));
}

Status append_history_entry(HistoryStore& store, DictationSession entry, std::uint32_t retention_days,
                            std::optional<std::uint32_t> max_entries) {
    std::lock_guard lock(store.mutex());
    auto entries = load_history(store.path());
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
    auto entries = load_history(store.path());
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
    auto entries = load_history(store.path());
    if (!entries) return fail(entries.error());
    auto it = std::find_if(entries->begin(), entries->end(), [&](const DictationSession& e) { return e.id == entry.id; });
    if (it == entries->end()) return false;
    *it = entry;
    if (auto saved = save_history(store, *entries); !saved) return fail(saved.error());
    return true;
}

Status remove_history_entry(HistoryStore& store, std::string_view id) {
    std::lock_guard lock(store.mutex());
    auto entries = load_history(store.path());
    if (!entries) return fail(entries.error());
    if (std::erase_if(*entries, [&](const DictationSession& e) { return e.id == id; }) == 0) return {};
    return save_history(store, *entries);
}

Status clear_history_entries(HistoryStore& store) {
    std::lock_guard lock(store.mutex());
    if (auto old = load_history(store.path()); !old) {
        if (auto kept = store_json::keep_unreadable_aside(store.path(), "[history]", old.error()); !kept) {
            return fail(kept.error());
        }
    }
    return save_history(store, {});
}

Result<std::unique_ptr<HistoryStore>> open_history_store(std::shared_ptr<Clock> clock) {
    auto dir = platform::app_data_dir();
    if (!dir) return fail(dir.error());
    if (auto ok = ensure_dir(*dir); !ok) return fail(ok.error());
    return std::make_unique<HistoryStore>(*dir / kHistoryFileName, std::move(clock));
}

fs::path history_fallback_path() { return platform::temp_dir() / kHistoryFallbackFileName; }

}  // namespace qm::history
