#pragma once
// Work on a finished recording or text outside the live dictation: re-transcription of a whole recording under a
// fixed time limit, the repolish of a raw text with the active style pack, the insertion used when the text input
// processor cannot take the text, and the character count of the inserted texts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/preferences/enums.hpp"

namespace qm::coord {

class Coordinator;

inline constexpr std::string_view kRetranscribeTimeout = "重新转录超时";
inline constexpr auto kRetranscribeLimit = std::chrono::seconds(30);

// Recognizes the whole recording (16 kHz mono s16le PCM) with the active provider. For the cloud providers the
// whole exchange (connect, upload, finish, final text) is bounded by 30 s and gives "重新转录超时" when it runs
// out; the local engines apply the limit themselves. Blocking.
TextOrError transcribe_recording_with_timeout(Coordinator& c, std::vector<std::uint8_t> pcm);

// Runs the active style pack's polish over the text; a pack whose mode is raw returns it unchanged without any
// account check, model call or usage report. `legacy_mode` is only logged. Blocking.
TextOrError repolish_text(Coordinator& c, const std::string& raw_text, prefs::PolishMode legacy_mode);

// Types the text with paced keystrokes, else leaves it on the clipboard.
history::InsertStatus insert_without_tsf(Coordinator& c, std::string_view text);

// The number of characters (Unicode scalar values) of all texts.
std::uint64_t total_char_count(const std::vector<std::string>& texts);

}  // namespace qm::coord
