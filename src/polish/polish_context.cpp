// The earlier dictations shown to the language model as prior turns, so that a series of dictations keeps its
// terms and tone.
#include "polish/polish_context.hpp"

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::polish {
namespace {

constexpr std::size_t kMaxPriorTurns = 2;
constexpr std::size_t kMaxContextChars = 1200;
constexpr std::string_view kTruncatedMarker = "…[上下文已截断]";

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::vector<PriorTurn> build_polish_context(std::vector<history::DictationSession> entries,
                                                    std::string_view style_pack_id, bool translation) {
    std::vector<PriorTurn> turns;
    for (auto& entry : entries) {
        if (turns.size() >= kMaxPriorTurns) break;
        if (entry.error_code.has_value()) continue;
        if (is_blank(entry.final_text)) continue;
        if (!entry.style_pack_id || *entry.style_pack_id != style_pack_id) continue;

        std::string output;
        if (!entry.translation_active || translation) {
            output = std::move(entry.final_text);
        } else {
            // A translated dictation shown to an untranslated one: the model's own language is the polished source.
            if (!entry.polish_source || is_blank(*entry.polish_source)) continue;
            output = std::move(*entry.polish_source);
        }
        turns.push_back(
            {truncate_context_text(std::move(entry.raw_transcript)), truncate_context_text(std::move(output))});
    }
    return turns;
}

std::string truncate_context_text(std::string text) {
    if (utf::count_scalars(text) <= kMaxContextChars) return text;
    std::string out(utf::truncate_scalars(text, kMaxContextChars));
    out += kTruncatedMarker;
    return out;
}

}  // namespace qm::polish
