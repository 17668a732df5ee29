#pragma once
// The scan both the reader and the writer make over a JSON string's bytes: the next byte that is not plain string
// content (a quote, a backslash or a control character). Eight bytes are looked at in one step.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qm::json {

// The index of the first byte at or after `from` that is '"', '\\' or below 0x20; text.size() when there is none.
inline std::size_t plain_string_run_end(std::string_view text, std::size_t from) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = from;
    while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        // A byte is flagged when it is zero (after the xor) or below 0x20; bytes of 0x80 and above never are.
        const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                      ((word - kOnes * 0x20) & ~word);
        if (special & kHigh) break;
        i += 8;
    }
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return text.size();
}

}  // namespace qm::json
