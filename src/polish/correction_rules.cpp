#include "polish/correction_rules.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "persistence/store_json/record_list_members.hpp"
#include "persistence/store_json/stamp.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

// A rule's texts must be given; a rule written before rules could be switched off, or without a time, is enabled
// and has an empty time.
template <>
struct RecordFields<polish::CorrectionRule> {
    static constexpr std::string_view name = "CorrectionRule";
    template <class Record, class Visit>
    static void each(Record& r, Visit&& field) {
        field("id", r.id);
        field("pattern", r.pattern);
        field("replacement", r.replacement);
        field(Field("enabled").or_default(), r.enabled);
        field(Field("createdAt").or_default(), r.created_at);
    }
};

}  // namespace qm::store_json

namespace qm::polish {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlaceholder = "{num}";

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

// Length in bytes of the UTF-8 character that starts at text[pos].
std::size_t char_len_at(std::string_view text, std::size_t pos) {
    std::size_t next = pos;
    utf::decode_at(text, next);
    return next - pos;
}

bool number_char_at(std::string_view text, std::size_t pos, std::size_t* len) {
    if (pos >= text.size()) return false;
    std::size_t next = pos;
    char32_t cp = utf::decode_at(text, next);
    *len = next - pos;
    return is_correction_number_char(cp);
}

std::string apply_placeholder_rule(std::string_view text, std::string_view prefix, std::string_view suffix,
                                   std::string_view replacement) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t candidate = std::string_view::npos;
        std::size_t number_start = 0;
        if (!prefix.empty()) {
            candidate = text.find(prefix, pos);
            if (candidate == std::string_view::npos) break;
            number_start = candidate + prefix.size();
        } else {
            std::size_t p = pos;
            while (p < text.size()) {
                std::size_t len = 0;
                if (number_char_at(text, p, &len)) break;
                p += len;
            }
            if (p >= text.size()) break;
            candidate = p;
            number_start = p;
        }

        bool matched = false;
        std::size_t len = 0;
        if (number_char_at(text, number_start, &len)) {
            std::size_t number_end = number_start + len;
            while (number_char_at(text, number_end, &len)) number_end += len;
            if (text.substr(number_end).starts_with(suffix)) {
                std::string_view number = text.substr(number_start, number_end - number_start);
                out.append(text.substr(pos, candidate - pos));
                out.append(text::replace_all(replacement, kPlaceholder, number));
                pos = number_end + suffix.size();
                matched = true;
            }
        }
        if (!matched) {
            std::size_t after = candidate + char_len_at(text, candidate);
            out.append(text.substr(pos, after - pos));
            pos = after;
        }
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

}  // namespace

bool is_correction_number_char(char32_t cp) {
    if (cp >= U'0' && cp <= U'9') return true;
    switch (cp) {
        case U'〇': case U'一': case U'二': case U'三': case U'四': case U'五': case U'六': case U'七':
        case U'八': case U'九': case U'十': case U'百': case U'千': case U'万': case U'萬': case U'亿':
        case U'億': case U'零': case U'两': case U'兩': case U'几': case U'幾':
            return true;
        default:
            return false;
    }
}

std::string apply_correction_rules(std::string_view text, const std::vector<CorrectionRule>& rules) {
    std::string current(text);
    for (const auto& rule : rules) {
        if (!rule.enabled) continue;
        std::string_view pattern = text::trim(rule.pattern);
        if (pattern.empty()) continue;
        std::size_t in_pattern = count_occurrences(pattern, kPlaceholder);
        bool in_replacement = rule.replacement.find(kPlaceholder) != std::string::npos;
        if (in_pattern == 0) {
            if (in_replacement) continue;
            current = text::replace_all(current, pattern, rule.replacement);
        } else if (in_pattern == 1) {
            std::size_t at = pattern.find(kPlaceholder);
            std::string_view prefix = pattern.substr(0, at);
            std::string_view suffix = pattern.substr(at + kPlaceholder.size());
            if (prefix.empty() && suffix.empty()) continue;
            current = apply_placeholder_rule(current, prefix, suffix, rule.replacement);
        }
    }
    return current;
}

Status save_correction_rules(const CorrectionRuleStore& store, const std::vector<CorrectionRule>& rules) {
    return store.write(rules, "encode correction rules failed");
}

namespace {

auto saving(const CorrectionRuleStore& store) {
    return [&store](const std::vector<CorrectionRule>& rules) { return save_correction_rules(store, rules); };
}

}  // namespace

std::string serialize_correction_rule(const CorrectionRule& rule) {
    return store_json::compact_or_null(rule);
}

Result<std::vector<CorrectionRule>> list_correction_rules(const CorrectionRuleStore& store) { return store.list(); }

Result<CorrectionRule> add_correction_rule(CorrectionRuleStore& store, std::string_view pattern_in,
                                           std::string_view replacement_in) {
    std::string_view pattern = text::trim(pattern_in);
    std::string_view replacement = text::trim(replacement_in);
    if (pattern.empty()) return fail(std::string(kPatternEmpty));
    std::size_t placeholders = count_occurrences(pattern, kPlaceholder);
    if (placeholders >= 2) return fail(std::string(kUnsupportedSyntax));
    if (placeholders == 0 && replacement.find(kPlaceholder) != std::string_view::npos) {
        return fail(std::string(kUnsupportedSyntax));
    }
    if (placeholders == 1 && pattern == kPlaceholder) return fail(std::string(kUnsupportedSyntax));

    return store_json::prepend_record(store, saving(store),
                                      CorrectionRule{uuid_v4(), std::string(pattern), std::string(replacement), true,
                                                     store_json::utc_stamp(store.clock())});
}

Status set_correction_rule_enabled(CorrectionRuleStore& store, std::string_view id, bool enabled) {
    return store_json::set_record_enabled(store, saving(store), id, enabled,
                                          fmt::format("correction rule {} not found", id));
}

Status remove_correction_rule(CorrectionRuleStore& store, std::string_view id) {
    return store_json::remove_record(store, saving(store), id);
}

Result<std::unique_ptr<CorrectionRuleStore>> open_correction_rule_store() {
    auto path = store_json::data_file_path(kCorrectionRulesFileName);
    if (!path) return fail(path.error());
    return std::make_unique<CorrectionRuleStore>(std::move(*path));
}

fs::path correction_rules_fallback_path() { return platform::temp_dir() / kCorrectionRulesFallbackFileName; }

}  // namespace qm::polish

// The list file of this store, read and written by the field table above.
template class qm::store_json::RecordListStore<qm::polish::CorrectionRule>;
