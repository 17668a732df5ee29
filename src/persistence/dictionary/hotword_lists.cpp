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

std::vector<DictionaryEntry> enabled_dictionary_hotwords(const DictionaryStore& store) {
    Result<std::vector<DictionaryEntry>> loaded;
    {
        std::lock_guard lock(store.mutex());
        loaded = load_dictionary(store.path());
    }
    if (!loaded) return {};
    std::vector<DictionaryEntry> kept;
    kept.reserve(loaded->size());
    for (auto& entry : *loaded) {
        if (entry.enabled && !text::trim(entry.phrase).empty()) kept.push_back(std::move(entry));
    }
    sort_hotwords(kept);
    return kept;
}

std::vector<std::string> enabled_hotword_phrases(const DictionaryStore& store) {
    auto entries = enabled_dictionary_hotwords(store);
    std::vector<std::string> phrases;
    std::size_t n = std::min(entries.size(), kHotwordPhraseLimit);
    phrases.reserve(n);
    for (std::size_t i = 0; i < n; ++i) phrases.push_back(std::move(entries[i].phrase));
    return phrases;
}

std::vector<HotwordEntry> enabled_hotword_entries(const DictionaryStore& store) {
    auto entries = enabled_dictionary_hotwords(store);
    std::vector<HotwordEntry> out;
    out.reserve(entries.size());
    for (auto& entry : entries) out.push_back(HotwordEntry{std::move(entry.phrase), true});
    return out;
}

}  // namespace qm::vocab
