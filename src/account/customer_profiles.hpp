#pragma once
// The account's customer memory: the customer profiles the account service keeps, which one of them a dictated
// text mentions, the recent notes of a customer's timeline and the prompt block built from them; and the lookup
// that the dictation runs against the service.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_api.hpp"
#include "core/error.hpp"

namespace qm::account {

inline constexpr const char* kCustomerListPath = "/v1/customers?limit=100";
inline constexpr const char* kCustomerListTimedOut = "客户档案查询超时";
inline constexpr std::chrono::milliseconds kCustomerListLimit{2000};
inline constexpr std::chrono::milliseconds kCustomerTimelineLimit{800};

// One customer of the account service; every field trimmed, empty when the service gave no text for it.
struct CustomerProfile {
    std::string id;
    std::string customer_no;
    std::string display_name;
    std::string remark;
    std::string stage;
    std::string intended_projects;
    std::string concerns;

    bool operator==(const CustomerProfile&) const = default;
};

// One item of the service's customer list; nothing when it is not an object or has no identifier. Each field
// comes from the first of its keys that holds text (camelCase before snake_case).
std::optional<CustomerProfile> parse_customer_profile(const nlohmann::json& item);

// The one profile the text mentions, by customer number ("12号客户", "客户12号", "客户编号12") or else by name
// (at least 2 characters when the name has a non-ASCII one, else 3); nothing when none or several are mentioned.
// Case and white space do not matter.
std::optional<CustomerProfile> customer_profile_matches(const std::vector<CustomerProfile>& profiles,
                                                        std::string_view text);

// The latest notes of a timeline answer ({"timeline":[{"content":...}]}): at most 5, each at most 260 characters,
// oldest first.
std::vector<std::string> customer_timeline_summary(const nlohmann::json& answer);

// The prompt block of a profile and its notes, at most 3,200 characters.
std::string customer_profile_block(const CustomerProfile& profile, const std::vector<std::string>& notes);

// The items trimmed, blank ones dropped, each cut to max_chars characters, the first 12 joined with "、".
std::string join_prompt_items(const std::vector<std::string>& items, std::size_t max_chars);

// The customer memory of a dictated text: the prompt block of the one stored customer it mentions, with the
// customer's recent notes when the service gives them in time; nothing when the text names no single customer.
// Failures (session, customer list) are the user message. Blocks for up to 2.8 s; run it off the caller's thread.
TextResult<std::optional<std::string>> look_up_customer_memory(std::string_view text,
                                                               const AccountContext& context = {});

}  // namespace qm::account
