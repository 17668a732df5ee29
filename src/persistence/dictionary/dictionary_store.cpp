#include "persistence/dictionary/dictionary_store.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "persistence/dictionary/builtin_hotwords.hpp"
#include "persistence/dictionary/unicode_lower.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "persistence/store_json/record_list_members.hpp"
#include "persistence/store_json/stamp.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

template <>
struct RecordFields<vocab::DictionaryEntry> {
    static constexpr std::string_view name = "DictionaryEntry";
    template <class Record, class Visit>
    static void each(Record& e, Visit&& field) {
        field("id", e.id);
        field("phrase", e.phrase);
        field(Field("note").also_read_as("notes"), e.note);
        field(Field("enabled").or_default(), e.enabled);
        field(Field("hits").also_read_as("hitCount").or_default(), e.hits);
        field(Field("createdAt").or_default(), e.created_at);
    }
};

}  // namespace qm::store_json

namespace qm::vocab {
namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Non-overlapping occurrences of `needle` in `haystack`, left to right, saturating.
std::uint64_t count_occurrences(std::string_view haystack, std::string_view needle) {
    std::uint64_t n = 0;
    for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        n = saturating_add(n, 1);
    }
    return n;
}

}  // namespace

Status save_dictionary(const DictionaryStore& store, const std::vector<DictionaryEntry>& entries) {
    Status written = store.write(entries, "encode vocab failed");
    store.forget_hotwords();
    return written;
}

namespace {

auto saving(const DictionaryStore& store) {
    return [&store](const std::vector<DictionaryEntry>& entries) { return save_dictionary(store, entries); };
}

}  // namespace

DictionaryFileStamp dictionary_file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return DictionaryFileStamp{true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<const std::vector<DictionaryEntry>> DictionaryStore::kept_hotwords(
    const DictionaryFileStamp& stamp) const {
    std::lock_guard lock(hotword_mutex_);
    if (!hotwords_ || !(hotword_stamp_ == stamp)) return nullptr;
    return hotwords_;
}

void DictionaryStore::keep_hotwords(const DictionaryFileStamp& stamp,
                                    std::shared_ptr<const std::vector<DictionaryEntry>> list) const {
    std::lock_guard lock(hotword_mutex_);
    hotword_stamp_ = stamp;
    hotwords_ = std::move(list);
}

void DictionaryStore::forget_hotwords() const {
    std::lock_guard lock(hotword_mutex_);
    hotwords_.reset();
}

std::string serialize_dictionary_entry(const DictionaryEntry& entry) {
    return json::to_text(entry);
}

Result<std::vector<DictionaryEntry>> list_vocab(const DictionaryStore& store) { return store.list(); }

Result<DictionaryEntry> add_vocab(DictionaryStore& store, std::string_view phrase, std::optional<std::string> note) {
    return store_json::prepend_record(store, saving(store),
                                      DictionaryEntry{uuid_v4(), std::string(phrase), std::move(note), true, 0,
                                                      store_json::utc_stamp(store.clock())});
}

Status set_vocab_enabled(DictionaryStore& store, std::string_view id, bool enabled) {
    return store_json::set_record_enabled(store, saving(store), id, enabled,
                                          fmt::format("dictionary entry {} not found", id));
}

VocabBatchOutcome add_vocab_batch(DictionaryStore& store, const std::vector<std::string>& phrases,
                                  const std::vector<std::string>& enable_ids) {
    const std::size_t steps = phrases.size() + enable_ids.size();
    if (steps == 0) return {};
    std::lock_guard lock(store.mutex());
    auto entries = store.load();
    if (!entries) {
        log::warn("[vocab] apply preset: {}", entries.error().message());
        return {0, 0, steps};
    }
    VocabBatchOutcome outcome;
    for (const std::string& id : enable_ids) {
        auto it = std::find_if(entries->begin(), entries->end(), [&](const DictionaryEntry& e) { return e.id == id; });
        if (it == entries->end()) {
            ++outcome.failed;
            continue;
        }
        it->enabled = true;
        ++outcome.enabled;
    }
    // Each phrase goes to the front in turn, as one add after the other leaves them: the last one first.
    std::vector<DictionaryEntry> added;
    const std::string now = store_json::utc_stamp(store.clock());
    for (const std::string& phrase : phrases) {
        if (!utf::is_valid_utf8(phrase)) {  // its own add would fail to encode; the others go on
            ++outcome.failed;
            continue;
        }
        added.push_back(DictionaryEntry{uuid_v4(), phrase, std::nullopt, true, 0, now});
    }
    outcome.added = added.size();
    if (outcome.added == 0 && outcome.enabled == 0) return outcome;
    entries->insert(entries->begin(), std::make_move_iterator(added.rbegin()), std::make_move_iterator(added.rend()));
    if (auto saved = save_dictionary(store, *entries); !saved) {
        log::warn("[vocab] apply preset: {}", saved.error().full_text());
        return {0, 0, steps};
    }
    return outcome;
}

Status remove_vocab(DictionaryStore& store, std::string_view id) {
    return store_json::remove_record(store, saving(store), id);
}

Result<std::uint64_t> record_vocab_hits(DictionaryStore& store, std::string_view text) {
    if (text.empty()) return std::uint64_t{0};
    std::lock_guard lock(store.mutex());
    auto entries = store.load();
    if (!entries) return fail(entries.error());
    if (entries->empty()) return std::uint64_t{0};
    const std::string lowered = unicode_lower(text);
    std::uint64_t total = 0;
    bool changed = false;
    for (auto& entry : *entries) {
        if (!entry.enabled) continue;
        std::string phrase = unicode_lower(text::trim(entry.phrase));
        if (phrase.empty() || phrase.size() > lowered.size()) continue;
        std::uint64_t count = count_occurrences(lowered, phrase);
        if (count == 0) continue;
        entry.hits = saturating_add(entry.hits, count);
        total = saturating_add(total, count);
        changed = true;
    }
    if (changed) {
        if (auto saved = save_dictionary(store, *entries); !saved) return fail(saved.error());
    }
    return total;
}

void seed_builtin_hotwords(DictionaryStore& store, std::string_view builtin_text, const fs::path& marker) {
    auto run = [&]() -> Status {
        std::lock_guard lock(store.mutex());
        auto entries = store.load();
        if (!entries) return fail(entries.error());
        std::unordered_set<std::string> keys;
        for (const auto& entry : *entries) keys.insert(unicode_lower(text::trim(entry.phrase)));
        const std::string now = store_json::utc_stamp(store.clock());
        std::size_t appended = 0;
        for (std::string& phrase : parse_hotword_text(builtin_text)) {
            if (!keys.insert(unicode_lower(phrase)).second) continue;
            entries->push_back(DictionaryEntry{std::string(kBuiltinHotwordIdPrefix) + uuid_v4(), std::move(phrase),
                                               std::string(kBuiltinHotwordNote), true, 0, now});
            ++appended;
        }
        if (appended > 0) {
            if (auto saved = save_dictionary(store, *entries); !saved) return saved;
            log::info("[vocab] seeded builtin medical hotwords count={}", appended);
        }
        return write_file_atomically(marker, "seeded");
    };
    if (auto done = run(); !done) log::warn("[vocab] seed builtin medical hotwords failed: {}", done.error().message());
}

Result<std::unique_ptr<DictionaryStore>> open_dictionary_store(std::shared_ptr<Clock> clock) {
    auto path = store_json::data_file_path(kDictionaryFileName);
    if (!path) return fail(path.error());
    auto store = std::make_unique<DictionaryStore>(*path, std::move(clock));
    const fs::path marker = path->parent_path() / kSeedMarkerFileName;
    std::error_code ec1, ec2;
    bool marker_exists = fs::exists(marker, ec1);
    bool file_exists = fs::exists(store->path(), ec2);
    if (!(marker_exists && file_exists)) seed_builtin_hotwords(*store, builtin_medical_hotwords_text(), marker);
    return store;
}

fs::path dictionary_fallback_path() { return platform::temp_dir() / kDictionaryFallbackFileName; }

}  // namespace qm::vocab

// The list file of this store, read and written by the field table above.
template class qm::store_json::RecordListStore<qm::vocab::DictionaryEntry>;
