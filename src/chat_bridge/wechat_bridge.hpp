#pragma once
// The chat-message bridge: another program mirrors WeChat conversations, one JSON object per line, into a file
// the user picks; the program follows the file and hands each new message to the pages. This file holds the
// shared state, the configuration ("wechat-replica-bridge.json" in the application's data folder), the status
// the pages see, the line format and the reader that polls the file every 750 ms. The state is one object whose
// lock only its own operations take; the commands and the start-up call those operations.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_bridge/bridge_line_scanner.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "framework/app.hpp"

namespace qm::chat_bridge {

inline constexpr const char* kBridgeConfigFileName = "wechat-replica-bridge.json";
inline constexpr std::size_t kBridgeMaxLineBytes = 1'048'576;
inline constexpr std::size_t kBridgeMaxContentChars = 30'000;
inline constexpr std::size_t kBridgeRecentLimit = 200;
inline constexpr std::size_t kBridgeSeenIdLimit = 1'000;
// At most this much of the file is read per poll: a burst appended at once is taken in several polls.
inline constexpr std::size_t kBridgeReadChunkBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kBridgePollInterval{750};

struct WechatBridgeConfig {
    bool enabled = false;
    std::string jsonl_path;
    bool operator==(const WechatBridgeConfig&) const = default;
};

struct WechatBridgeMessage {
    std::string id;
    std::string conversation_id;
    std::optional<std::string> conversation_name;
    std::optional<std::string> sender_id;
    std::optional<std::string> sender_name;
    std::string content;
    std::int64_t timestamp = 0;
    std::string kind;
    bool is_self = false;
    bool operator==(const WechatBridgeMessage&) const = default;
};

struct WechatBridgeStatus {
    WechatBridgeConfig config;
    bool running = false;
    std::uint64_t received_count = 0;
    std::optional<std::int64_t> last_message_at;
    std::optional<std::string> last_error;
    std::uint64_t skipped_line_count = 0;  // lines skipped as over-long or not UTF-8
};

// One per process, shared by the commands and every reader: the configuration, the counters and the recent
// messages, behind one lock that only its operations take.
class WechatBridgeState {
public:
    WechatBridgeState() = default;
    // The clock the readers sleep on (the real one unless given another before the first restart).
    explicit WechatBridgeState(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : system_clock()) {}
    WechatBridgeState(const WechatBridgeState&) = delete;
    WechatBridgeState& operator=(const WechatBridgeState&) = delete;

    WechatBridgeStatus status() const;
    WechatBridgeConfig config() const;
    // The newest first, at most 200.
    std::vector<WechatBridgeMessage> recent_messages() const;

    // Takes the configuration the next restart follows.
    void set_config(WechatBridgeConfig config);
    // Stores the text unless it is already the last error; true when it changed.
    bool set_last_error(const std::string& text);
    // Forgets the last error; true when there was one.
    bool clear_last_error();
    void count_skipped_line();
    // Keeps a message whose id was not seen among the last 1,000; false for a repeat.
    bool remember(WechatBridgeMessage message);

    // A restart: moves the generation on, marks the bridge running as its configuration says and forgets the last
    // error. The configuration and the generation the new reader holds.
    struct Run {
        WechatBridgeConfig config;
        std::uint64_t generation = 0;
    };
    Run begin_run();
    // A reader keeps reading while this holds for the generation it was started with.
    bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }
    // Ends every reader at its next poll; the status stays as it is.
    void stop_readers() { generation_.fetch_add(1); }
    Clock& clock() const { return *clock_; }

private:
    mutable std::mutex mutex_;
    WechatBridgeConfig config_;
    bool running_ = false;
    std::uint64_t received_count_ = 0;
    std::optional<std::int64_t> last_message_at_;
    std::optional<std::string> last_error_;
    std::uint64_t skipped_line_count_ = 0;
    std::deque<WechatBridgeMessage> recent_;  // newest first
    std::deque<std::string> seen_id_order_;
    // Views of the ids in seen_id_order_ (a deque keeps its other elements in place when one end changes).
    std::unordered_set<std::string_view> seen_ids_;
    // Moved on by every restart; a reader runs while it still holds the value it was started with.
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<Clock> clock_ = system_clock();
};

// Sends an event to every window (name, payload as JSON text).
using BridgeEmitter = std::function<void(std::string_view, std::string_view)>;
BridgeEmitter app_emitter(const framework::AppHandle& app);

// The JSON text the pages get of a status and of a message, and the same as values (for command answers).
std::string status_json_text(const WechatBridgeStatus& status);
std::string message_json_text(const WechatBridgeMessage& message);
// Appends the same text as message_json_text to `out`.
void append_message_json(std::string& out, const WechatBridgeMessage& message);
nlohmann::ordered_json status_json(const WechatBridgeStatus& status);
nlohmann::ordered_json message_json(const WechatBridgeMessage& message);

// -- the line format
std::optional<std::string> bridge_string_field(const nlohmann::json& value, std::initializer_list<const char*> keys);
std::optional<std::int64_t> bridge_number_field(const nlohmann::json& value, std::initializer_list<const char*> keys);
TextResult<WechatBridgeMessage> parse_bridge_line(std::string_view line);
// The same, always through the whole-document reader: the reference the one-pass reading must agree with.
TextResult<WechatBridgeMessage> parse_bridge_line_as_document(std::string_view line);

// Where the reader stands in the file.
struct BridgeCursor {
    std::uint64_t offset = 0;
    bool skipping = false;  // inside an over-long line whose end was not read yet
};
// One complete line: its trimmed text, or why it was skipped.
struct BridgeLine {
    std::string text;
    std::optional<std::string> problem;
    bool operator==(const BridgeLine&) const = default;
};
struct BridgeBatch {
    BridgeCursor cursor;
    std::vector<BridgeLine> lines;      // non-empty lines in file order, the skipped ones with their problem
    bool more = false;                  // the read stopped at the limit before the end of the file
};
// The complete lines after the cursor, at most `chunk` bytes of the file per call. A file shorter than the
// offset is read from its start again. An over-long line or one that is not UTF-8 is skipped (with its problem). Error:
// the user text of a file that cannot be read.
TextResult<BridgeBatch> read_bridge_lines(const std::filesystem::path& path, BridgeCursor cursor,
                                          std::size_t chunk = kBridgeReadChunkBytes);

// One poll of a reader: reads, remembers and announces (a changed status is sent at its end).
struct BridgePoll {
    bool changed = false;  // the status changed and was sent
    bool more = false;     // the read stopped at the per-poll limit: more is waiting in the file
};
// What one reader keeps from poll to poll, so that a poll neither allocates its chunk nor a line's scanner and
// payload anew.
struct BridgeReadBuffers {
    std::string bytes;
    BridgeLineScanner scanner;
    std::string payload;
};
BridgePoll poll_bridge_once(WechatBridgeState& state, const BridgeEmitter& emit, const std::filesystem::path& path,
                            BridgeCursor& cursor, BridgeReadBuffers& buffers);
// Where a new reader starts: the end of the file, or 0 when it cannot be measured.
BridgeCursor bridge_start_cursor(const std::filesystem::path& path);

// -- configuration
// <roaming application data>/<application identifier>/wechat-replica-bridge.json, or "无法定位应用数据目录：...".
TextResult<std::filesystem::path> wechat_bridge_config_path(const framework::AppHandle& app);
// The file's bytes: two-space JSON, `enabled` then `jsonlPath`. Fails for a path that is not UTF-8.
Result<std::string> serialize_bridge_config(const WechatBridgeConfig& config);
TextResult<WechatBridgeConfig> parse_bridge_config(std::string_view text);
// Loads the stored configuration at start-up and starts the reader when it is enabled with a path.
void load_wechat_bridge_config(const std::shared_ptr<WechatBridgeState>& state, const framework::AppHandle& app);
// The page command: checks the choice, saves it and restarts the reader; the status after the restart.
TextResult<WechatBridgeStatus> configure_wechat_bridge(const std::shared_ptr<WechatBridgeState>& state,
                                                       const framework::AppHandle& app, bool enabled,
                                                       std::string_view jsonl_path);
// Moves the generation on, announces the status and starts a reader thread when enabled.
void restart_wechat_bridge(const std::shared_ptr<WechatBridgeState>& state, const BridgeEmitter& emit);

}  // namespace qm::chat_bridge
