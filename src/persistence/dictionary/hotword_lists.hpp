#pragma once
// The enabled hot words in the one order every consumer uses: the user's own entries before the seeded built-in
// ones, more hits first within a group, then the phrase (UTF-8 byte order); file order breaks exact ties.
// Computed from dictionary.json and kept in the store until the file changes (a save, or any other write to it), so
// that a dictation's start does not read and parse the file again; a dictionary that cannot be read gives empty
// lists (and is tried again at the next call).
#include <cstddef>
#include <string>
#include <vector>

#include "persistence/dictionary/dictionary_store.hpp"

namespace qm::vocab {

// One hot word as the streaming recognizer takes it; lists built here always set `enabled`.
struct HotwordEntry {
    std::string phrase;
    bool enabled = true;
    bool operator==(const HotwordEntry&) const = default;
};

inline constexpr std::size_t kHotwordPhraseLimit = 120;

// True when the note is exactly the built-in marker (no trimming).
bool is_builtin_hotword(const DictionaryEntry& entry);

// Orders already-filtered entries (stable) by group, hits descending, phrase ascending.
void sort_hotwords(std::vector<DictionaryEntry>& entries);

// Enabled entries whose trimmed phrase is not empty, ordered; phrases untrimmed.
std::vector<DictionaryEntry> enabled_dictionary_hotwords(const DictionaryStore& store);
// The phrases of the first 120 of those.
std::vector<std::string> enabled_hotword_phrases(const DictionaryStore& store);
// All of them as HotwordEntry, uncapped.
std::vector<HotwordEntry> enabled_hotword_entries(const DictionaryStore& store);

}  // namespace qm::vocab
