#include "polish/output_cleaning.hpp"

#include <array>

#include "core/text.hpp"

namespace qm::polish {

namespace {

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_think_at(std::string_view s, std::size_t pos) {
    return pos + 5 <= s.size() && text::equals_ignore_ascii_case(s.substr(pos, 5), "think");
}

// End (one past ">") of the opening tag whose "<" is at pos, or npos.
std::size_t opening_tag_end(std::string_view s, std::size_t pos) {
    if (pos + 1 < s.size() && s[pos + 1] == '/') return std::string_view::npos;
    if (!is_think_at(s, pos + 1) || pos + 6 >= s.size()) return std::string_view::npos;
    const char next = s[pos + 6];
    if (next == '>') return pos + 7;
    if (!is_tag_space(next)) return std::string_view::npos;
    const std::size_t close = s.find('>', pos + 7);
    return close == std::string_view::npos ? close : close + 1;
}

// Start and end of the first closing tag at or after from.
std::pair<std::size_t, std::size_t> find_closing_tag(std::string_view s, std::size_t from) {
    for (std::size_t pos = s.find("</", from); pos != std::string_view::npos; pos = s.find("</", pos + 1)) {
        if (!is_think_at(s, pos + 2)) continue;
        std::size_t i = pos + 7;
        while (i < s.size() && is_tag_space(s[i])) ++i;
        if (i < s.size() && s[i] == '>') return {pos, i + 1};
    }
    return {std::string_view::npos, std::string_view::npos};
}

std::string strip_reasoning_blocks(std::string_view s) {
    std::string out;
    std::size_t copied = 0;  // everything before this has been copied or dropped
    std::size_t scan = 0;
    while (true) {
        const std::size_t lt = s.find('<', scan);
        if (lt == std::string_view::npos) break;
        const std::size_t open_end = opening_tag_end(s, lt);
        if (open_end == std::string_view::npos) {
            scan = lt + 1;
            continue;
        }
        auto [close_start, close_end] = find_closing_tag(s, open_end);
        if (close_start == std::string_view::npos) break;  // unclosed: the rest stays as it is
        out.append(s.substr(copied, lt - copied));
        copied = scan = close_end;
    }
    out.append(s.substr(copied));
    return out;
}

std::string_view trim_fence_space(std::string_view s) {
    auto space = [](char c) { return c == '\n' || c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip_code_fence(std::string_view s) {
    constexpr std::string_view kFence = "```";
    if (s.size() < 3 || !s.starts_with(kFence) || !s.ends_with(kFence)) return s;
    const std::size_t first_lf = s.find('\n');
    if (first_lf == std::string_view::npos) return s;  // one line only
    const std::size_t start = first_lf + 1;
    const std::size_t end = s.rfind(kFence);
    if (end == std::string_view::npos || end <= start) return s;
    return trim_fence_space(s.substr(start, end - start));
}

constexpr std::array<std::string_view, 13> kOpeningPhrases = {
    "根据您给的内容", "根据您提供的内容", "根据你给的内容", "根据你提供的内容", "以下是整理后的内容",
    "以下是优化后的内容", "以下为整理后的内容", "以下是结构化整理后的内容", "我整理如下", "我已整理如下",
    "整理如下", "优化如下", "结构化整理如下",
};

// Index and length of the first of ":" "," "\n" "：" "，" "。" in s.
std::pair<std::size_t, std::size_t> first_delimiter(std::string_view s) {
    static constexpr std::array<std::string_view, 6> kDelimiters = {":", ",", "\n", "：", "，", "。"};
    std::pair<std::size_t, std::size_t> best{std::string_view::npos, 0};
    for (auto d : kDelimiters) {
        const std::size_t at = s.find(d);
        if (at < best.first) best = {at, d.size()};
    }
    return best;
}

}  // namespace

std::string clean_llm_output(std::string_view answer) {
    const std::string unblocked = strip_reasoning_blocks(answer);
    std::string_view s = text::trim(unblocked);
    s = strip_code_fence(s);
    bool again = true;
    while (again) {
        again = false;
        for (auto phrase : kOpeningPhrases) {
            if (!s.starts_with(phrase)) continue;
            s.remove_prefix(phrase.size());
            if (auto [at, len] = first_delimiter(s); at != std::string_view::npos) s.remove_prefix(at + len);
            s = text::trim_start(s);
            again = true;
            break;
        }
    }
    return std::string(text::trim(s));
}

}  // namespace qm::polish
