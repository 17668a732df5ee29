#pragma once
// The built-in medical-aesthetics hot words and the rules by which a hot-word text splits into phrases.
#include <string>
#include <string_view>
#include <vector>

namespace qm::vocab {

// The note that marks a seeded built-in entry, and the prefix of its id.
inline constexpr std::string_view kBuiltinHotwordNote = "内置医美热词";
inline constexpr std::string_view kBuiltinHotwordIdPrefix = "medical-hotword-";
// The marker file beside dictionary.json that records a finished seeding.
inline constexpr std::string_view kSeedMarkerFileName = ".medical-hotwords-20260703-v1";

// 1006 phrases, one a line, each line ended by CR LF.
std::string_view builtin_medical_hotwords_text();

// The phrases of a hot-word text in order: lines split at LF (one CR before it dropped), trimmed of Unicode white
// space, blank lines and lines beginning with "#" skipped; each line split at tab, ",", ";", "、", "，" and "；"
// (not at spaces); pieces trimmed, empty pieces skipped; a piece whose full lower-case form occurred earlier is
// skipped. Pieces keep their own case.
std::vector<std::string> parse_hotword_text(std::string_view text);

}  // namespace qm::vocab
