#include <unordered_set>

#include "core/text.hpp"
#include "persistence/dictionary/builtin_hotwords.hpp"
#include "persistence/dictionary/unicode_lower.hpp"

namespace qm::vocab {
namespace {

// The separators inside a line: tab, ",", ";", "、" (U+3001), "，" (U+FF0C), "；" (U+FF1B).
constexpr std::string_view kSeparators[] = {"\t", ",", ";", "\u3001", "\uFF0C", "\uFF1B"};

std::vector<std::string_view> split_pieces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t sep_len = 0;
        for (std::string_view sep : kSeparators) {
            if (line.substr(pos).starts_with(sep)) {
                sep_len = sep.size();
                break;
            }
        }
        if (sep_len == 0) {
            ++pos;
            continue;
        }
        pieces.push_back(line.substr(start, pos - start));
        pos += sep_len;
        start = pos;
    }
    pieces.push_back(line.substr(start));
    return pieces;
}

}  // namespace

std::vector<std::string> parse_hotword_text(std::string_view text) {
    std::vector<std::string> phrases;
    std::unordered_set<std::string> seen;
    for (std::string_view raw : text::split(text, '\n')) {
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        std::string_view line = text::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        for (std::string_view piece : split_pieces(line)) {
            piece = text::trim(piece);
            if (piece.empty()) continue;
            if (!seen.insert(unicode_lower(piece)).second) continue;
            phrases.emplace_back(piece);
        }
    }
    return phrases;
}

}  // namespace qm::vocab
