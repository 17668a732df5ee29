#include "asr/batch/chunk_join.hpp"

#include <string_view>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::asr {
using namespace qm::text;

namespace {

bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

char32_t first_char(std::string_view s) {
    std::size_t pos = 0;
    return utf::decode_at(s, pos);
}

char32_t last_char(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return first_char(s.substr(start));
}

bool whisper_cjk(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}
bool mimo_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

constexpr std::u32string_view kWhisperClosing = U"!\"'),.:;?]}’”…、。》」』！），：；？";
constexpr std::u32string_view kWhisperOpening = U"\"'([{‘“《「『（";
constexpr std::u32string_view kWhisperPrevBeforeCjk = U"!\"'),.:;?]}—‘’“”…、。《》「」『』！（），：；？";

constexpr std::u32string_view kMimoTrailing = U"!#$%&)*+,-./:;<=>?@\\]^_|}~`、。》」』！），：；？";
constexpr std::u32string_view kMimoOpening = U"\"'([{《「『（";

template <class NeedsSpace>
std::string join(const std::vector<std::string>& texts, NeedsSpace needs_space) {
    std::string result;
    for (const auto& raw : texts) {
        std::string_view t = trim(raw);
        if (t.empty()) continue;
        if (result.empty()) {
            result = t;
            continue;
        }
        if (needs_space(last_char(result), first_char(t))) result += ' ';
        result += t;
    }
    return result;
}

}  // namespace

std::string join_whisper_chunk_texts(const std::vector<std::string>& texts) {
    return join(texts, [](char32_t prev, char32_t next) {
        if (in(kWhisperClosing, next)) return false;
        if (in(kWhisperOpening, prev)) return false;
        if (whisper_cjk(prev)) return !(whisper_cjk(next) || in(kWhisperOpening, next));
        if (whisper_cjk(next)) return !in(kWhisperPrevBeforeCjk, prev);
        return true;
    });
}

std::string join_mimo_chunk_texts(const std::vector<std::string>& texts) {
    return join(texts, [](char32_t prev, char32_t next) {
        if (in(kMimoTrailing, next)) return false;
        if (in(kMimoOpening, prev)) return false;
        if (mimo_cjk(prev)) return !(mimo_cjk(next) || in(kMimoOpening, next));
        return !(mimo_cjk(next) && in(kMimoTrailing, prev));
    });
}

}  // namespace qm::asr
