#pragma once
// The user's correction rules: literal find-and-replace rules, or rules with one "{num}" placeholder that carry a
// run of number characters over into the replacement. Kept in "correction-rules.json", read anew by every
// operation; the dictation pipeline applies them to the transcript before polishing and to the final text.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "persistence/store_json/record_list.hpp"

namespace qm::polish {

struct CorrectionRule {
    std::string id;
    std::string pattern;
    std::string replacement;
    bool enabled = true;
    std::string created_at;

    bool operator==(const CorrectionRule&) const = default;
};

inline constexpr std::string_view kCorrectionRulesFileName = "correction-rules.json";
inline constexpr std::string_view kCorrectionRulesFallbackFileName = "wordlark_correction_rules_fallback.json";

inline constexpr std::string_view kPatternEmpty = "correction rule pattern is empty";
inline constexpr std::string_view kUnsupportedSyntax = "unsupported correction rule syntax";

// Its mutex serialises every read-modify-write of the file; callers hold it around `load`. The file (`read`,
// `load`, `encode`): a JSON array of rules with the keys id, pattern, replacement, enabled, createdAt.
class CorrectionRuleStore : public store_json::RecordListStore<CorrectionRule> {
public:
    using RecordListStore::RecordListStore;
};

// The rules in file order (newest first), read under the store's lock.
Result<std::vector<CorrectionRule>> list_correction_rules(const CorrectionRuleStore& store);
// Trims both texts, checks the syntax, then inserts the new rule at the front and saves.
Result<CorrectionRule> add_correction_rule(CorrectionRuleStore& store, std::string_view pattern,
                                           std::string_view replacement);
// Error "correction rule <id> not found" when no rule has the id; saves even when the value is unchanged.
Status set_correction_rule_enabled(CorrectionRuleStore& store, std::string_view id, bool enabled);
// Removes every rule with the id; an unknown id is success and writes nothing.
Status remove_correction_rule(CorrectionRuleStore& store, std::string_view id);

// The store on "correction-rules.json" in the roaming data folder (created when missing). Reads nothing.
Result<std::unique_ptr<CorrectionRuleStore>> open_correction_rule_store();
// "wordlark_correction_rules_fallback.json" in the system temp folder.
std::filesystem::path correction_rules_fallback_path();

// Encodes and writes the whole list atomically ("encode correction rules failed"). Caller holds the lock.
Status save_correction_rules(const CorrectionRuleStore& store, const std::vector<CorrectionRule>& rules);
// One rule as a compact JSON object (the command result form).
std::string serialize_correction_rule(const CorrectionRule& rule);

// Applies the enabled rules in list order, each to the output of the one before. Never fails.
std::string apply_correction_rules(std::string_view text, const std::vector<CorrectionRule>& rules);
// Whether the character is one of the number characters of a "{num}" run (ASCII digits and the Chinese numerals).
bool is_correction_number_char(char32_t cp);

}  // namespace qm::polish
