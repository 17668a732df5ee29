#include "persistence/dictionary/hotword_lists.hpp"

#include <algorithm>
#include <mutex>

#include "core/text.hpp"
#include "persistence/dictionary/builtin_hotwords.hpp"

namespace qm::vocab {

bool is_builtin_hotword(const DictionaryEntry& entry) { return entry.note && *entry.note == kBuiltinHotwordNote; }

void sort_hotwords(std::vector<DictionaryEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const DictionaryEntry& a, const DictionaryEntry& b) {
        bool a_builtin = is_builtin_hotword(a);
        bool b_builtin = is_builtin_hotword(b);
        if (a_builtin != b_builtin) return !a_builtin;
        if (a.hits != b.hits) return a.hits > b.hits;
        // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
        return a.phrase < b.phrase;
    });
}

namespace {

std::shared_ptr<const std::vector<DictionaryEntry>> ordered_hotwords(const DictionaryStore& store) {
    if (auto kept = store.kept_hotwords(dictionary_file_stamp(store.path()))) return kept;
    // The version is stamped before it is read: a write in between leaves a stamp that no longer matches, so the
    // list read here is computed again at the next call rather than kept for a newer file.
    DictionaryFileStamp stamp;
    Result<std::vector<DictionaryEntry>> loaded;
    {
        std::lock_guard lock(store.mutex());
        stamp = dictionary_file_stamp(store.path());
        loaded = store.load();
    }
    if (!loaded) return std::make_shared<const std::vector<DictionaryEntry>>();
    std::vector<DictionaryEntry> kept;
    kept.reserve(loaded->size());
    for (auto& entry : *loaded) {
        if (entry.enabled && !text::trim(entry.phrase).empty()) kept.push_back(std::move(entry));
    }
    sort_hotwords(kept);
    auto list = std::make_shared<const std::vector<DictionaryEntry>>(std::move(kept));
    store.keep_hotwords(stamp, list);
    return list;
}

}  // namespace

std::vector<DictionaryEntry> enabled_dictionary_hotwords(const DictionaryStore& store) {
    return *ordered_hotwords(store);
}

std::vector<std::string> enabled_hotword_phrases(const DictionaryStore& store) {
    const auto entries = ordered_hotwords(store);
    std::vector<std::string> phrases;
    std::size_t n = std::min(entries->size(), kHotwordPhraseLimit);
    phrases.reserve(n);
    for (std::size_t i = 0; i < n; ++i) phrases.push_back((*entries)[i].phrase);
    return phrases;
}

std::vector<HotwordEntry> enabled_hotword_entries(const DictionaryStore& store) {
    const auto entries = ordered_hotwords(store);
    std::vector<HotwordEntry> out;
    out.reserve(entries->size());
    for (const auto& entry : *entries) out.push_back(HotwordEntry{entry.phrase, true});
    return out;
}

}  // namespace qm::vocab
