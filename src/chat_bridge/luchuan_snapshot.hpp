#pragma once
// The customer library of the companion customer-analysis product Luchuan (鹭川): the snapshot file it writes when
// the user clicks "同步到输入法", the status the pages show, and the context block of one customer that goes into
// the prompt of a screenshot reply. This program only reads the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/ai_requests.hpp"

namespace qm::chat_bridge {

inline constexpr const char* kLuchuanSchema = "luchuan.bridge.v1";
inline constexpr std::uintmax_t kLuchuanSnapshotMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kLuchuanMaxCustomers = 500;

struct LuchuanCustomer {
    std::string customer_id;
    std::string display_name;
    std::string grade;
    std::int32_t score = 0;
    std::vector<std::string> projects;
    std::vector<std::string> concerns;
    std::string stage;
    std::string follow_up_advice;
    std::string follow_up_at;
    bool reminder_enabled = false;
    bool follow_up_completed = false;
    bool do_not_disturb = false;
    std::string recent_summary;
    std::int64_t updated_at = 0;
};

struct LuchuanSnapshot {
    std::int64_t generated_at = 0;
    std::string tenant_id;
    std::vector<LuchuanCustomer> customers;
};

// <LOCALAPPDATA>/Luchuan/bridge/snapshot.json; none when LOCALAPPDATA is not set.
std::optional<std::filesystem::path> luchuan_snapshot_path();

// The snapshot at `path`, or nothing when it is missing, empty, over 8 MiB, not a plain file, not UTF-8 JSON, or
// breaks any rule of the format (one bad customer spoils the whole file). Read anew on every call.
std::optional<LuchuanSnapshot> read_luchuan_snapshot_at(const std::filesystem::path& path);
std::optional<LuchuanSnapshot> read_luchuan_snapshot();
// One customer record of the file (all fourteen keys, with their types); none when it breaks a rule.
std::optional<LuchuanCustomer> parse_luchuan_customer(const nlohmann::json& record);

// The items trimmed, blank ones skipped, each cut to `limit` characters, at most 12, joined by "、".
std::string join_list_items(const std::vector<std::string>& items, std::size_t limit);

// The 10 to 14 lines of the customer's prompt block, joined by line feeds.
std::string luchuan_context_block(const LuchuanCustomer& customer);

// The answer of get_luchuan_context_status for a snapshot (or none).
nlohmann::ordered_json luchuan_context_status(const std::optional<LuchuanSnapshot>& snapshot);

// The reply request's view of the snapshot: each customer with the prompt block made from its parsed record.
class LuchuanSnapshotSource final : public account::LuchuanContextSource {
public:
    std::optional<account::LuchuanSnapshotFile> read_luchuan_snapshot() override;
};

}  // namespace qm::chat_bridge
