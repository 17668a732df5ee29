#include "chat_reply/wechat_bridge.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::chat_reply {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLineTooLong = "单条桥接消息超过 1 MB，已跳过该行";
constexpr std::string_view kLineNotUtf8 = "桥接消息不是有效 UTF-8，已跳过该行";

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }
std::string os_error(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category() ? os_error(ec.value())
                                                                                                : ec.message();
}

// Trims Unicode white space; a text that ends in a plain ASCII character is not walked to find its end.
std::string_view trim_fast(std::string_view s) {
    s = text::trim_start(s);
    if (s.empty()) return s;
    const unsigned char last = static_cast<unsigned char>(s.back());
    if (last < 0x80 && last != ' ' && (last < 0x09 || last > 0x0D)) return s;
    return text::trim_end(s);
}

ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

BridgeEmitter app_emitter(const framework::AppHandle& app) {
    return [app](std::string_view name, const ordered_json& payload) { (void)app.emit(name, payload); };
}

ordered_json status_json(const WechatBridgeStatus& status) {
    ordered_json config = ordered_json::object();
    config["enabled"] = status.config.enabled;
    config["jsonlPath"] = status.config.jsonl_path;
    ordered_json out = ordered_json::object();
    out["config"] = std::move(config);
    out["running"] = status.running;
    out["receivedCount"] = status.received_count;
    out["lastMessageAt"] = status.last_message_at ? ordered_json(*status.last_message_at) : ordered_json(nullptr);
    out["lastError"] = optional_text(status.last_error);
    out["skippedLineCount"] = status.skipped_line_count;
    return out;
}

ordered_json message_json(const WechatBridgeMessage& m) {
    ordered_json out = ordered_json::object();
    out["id"] = m.id;
    out["conversationId"] = m.conversation_id;
    out["conversationName"] = optional_text(m.conversation_name);
    out["senderId"] = optional_text(m.sender_id);
    out["senderName"] = optional_text(m.sender_name);
    out["content"] = m.content;
    out["timestamp"] = m.timestamp;
    out["kind"] = m.kind;
    out["isSelf"] = m.is_self;
    return out;
}

WechatBridgeStatus snapshot_wechat_bridge_status(WechatBridgeState& state) {
    std::lock_guard lock(state.mutex);
    return {state.config,        state.running,    state.received_count,
            state.last_message_at, state.last_error, state.skipped_line_count};
}

bool set_wechat_bridge_last_error(WechatBridgeState& state, const std::string& text) {
    std::lock_guard lock(state.mutex);
    if (state.last_error == text) return false;
    state.last_error = text;
    return true;
}

bool remember_bridge_message(WechatBridgeState& state, const WechatBridgeMessage& message) {
    std::lock_guard lock(state.mutex);
    if (state.seen_ids.contains(message.id)) return false;
    state.seen_id_order.push_back(message.id);
    state.seen_ids.insert(message.id);
    while (state.seen_id_order.size() > kBridgeSeenIdLimit) {
        state.seen_ids.erase(state.seen_id_order.front());
        state.seen_id_order.pop_front();
    }
    ++state.received_count;
    state.last_message_at = message.timestamp;
    state.last_error.reset();
    state.recent.push_front(message);
    while (state.recent.size() > kBridgeRecentLimit) state.recent.pop_back();
    return true;
}

std::vector<WechatBridgeMessage> recent_bridge_messages(WechatBridgeState& state) {
    std::lock_guard lock(state.mutex);
    return {state.recent.begin(), state.recent.end()};
}

// ---------------------------------------------------------------------------------------------------------------
// The line format

std::optional<std::string> bridge_string_field(const json& value, std::initializer_list<const char*> keys) {
    if (!value.is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (it->is_string()) {
            const std::string_view trimmed = trim_fast(it->get_ref<const std::string&>());
            if (!trimmed.empty()) return std::string(trimmed);
        } else if (it->is_number_integer() || it->is_number_unsigned()) {
            return it->dump();
        } else if (it->is_number_float()) {
            return it->dump();
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> bridge_number_field(const json& value, std::initializer_list<const char*> keys) {
    if (!value.is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (it->is_number_unsigned()) {
            const auto u = it->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
        } else if (it->is_number_integer()) {
            return it->get<std::int64_t>();
        } else if (it->is_string()) {
            std::string_view s = it->get_ref<const std::string&>();
            std::string_view digits = s;
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
            std::int64_t parsed = 0;
            std::string_view number = s.front() == '+' ? s.substr(1) : s;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
            if (ec == std::errc() && end == number.data() + number.size()) return parsed;
        }
    }
    return std::nullopt;
}

namespace {

std::string cut_content(std::string_view content) {
    if (content.size() <= kBridgeMaxContentChars) return std::string(content);  // no more characters than bytes
    return std::string(utf::truncate_scalars(content, kBridgeMaxContentChars));
}

std::expected<WechatBridgeMessage, std::string> companion_message(const json& line) {
    WechatBridgeMessage m;
    m.kind = bridge_string_field(line, {"type"}).value_or("luchuan.event");
    m.conversation_id = bridge_string_field(line, {"customerId"}).value_or("luchuan");
    auto id = bridge_string_field(line, {"eventId", "id"});
    if (!id) return std::unexpected(std::string("鹭川联动事件缺少 eventId"));
    m.id = std::move(*id);
    const json* payload = nullptr;
    if (auto it = line.find("payload"); it != line.end() && it->is_object()) payload = &*it;
    if (payload) {
        if (auto name = payload->find("displayName"); name != payload->end() && name->is_string())
            m.conversation_name = name->get<std::string>();
    }
    m.sender_id = "luchuan";
    m.sender_name = "鹭川";
    m.timestamp = bridge_number_field(line, {"occurredAt"}).value_or(0);
    m.is_self = true;

    const json* deciding = nullptr;
    if (payload) {
        if (auto it = payload->find("followUpAdvice"); it != payload->end())
            deciding = &*it;
        else if (auto summary = payload->find("recentSummary"); summary != payload->end())
            deciding = &*summary;
    }
    if (deciding && deciding->is_string() && !text::trim(deciding->get_ref<const std::string&>()).empty()) {
        m.content = cut_content(deciding->get_ref<const std::string&>());
    } else if (m.kind == "current_customer.cleared") {
        m.content = "鹭川已结束当前客户跟进";
    } else if (m.kind == "snapshot.updated") {
        m.content = "鹭川客户快照已更新";
    } else {
        m.content = "鹭川当前客户上下文已更新";
    }
    return m;
}

std::expected<WechatBridgeMessage, std::string> chat_message(const json& line) {
    WechatBridgeMessage m;
    auto conversation = bridge_string_field(line, {"conversationId", "conversation_id", "chat_id", "username"});
    if (!conversation) return std::unexpected(std::string("缺少 conversationId/chat_id/username"));
    auto content = bridge_string_field(line, {"content", "text", "message"});
    if (!content) return std::unexpected(std::string("缺少 content/text/message"));
    m.conversation_id = std::move(*conversation);
    m.content = cut_content(*content);
    m.timestamp = bridge_number_field(line, {"timestamp", "create_time", "createTime"}).value_or(0);
    if (auto id = bridge_string_field(line, {"id", "server_id", "serverId", "local_id", "localId"}))
        m.id = std::move(*id);
    else
        m.id = fmt::format("{}:{}:{}", m.conversation_id, m.timestamp, m.content);
    m.conversation_name = bridge_string_field(line, {"conversationName", "conversation_name", "chat_name"});
    m.sender_id = bridge_string_field(line, {"senderId", "sender_id", "sender_username"});
    m.sender_name = bridge_string_field(line, {"senderName", "sender_name"});
    m.kind = bridge_string_field(line, {"kind", "type"}).value_or("text");
    if (line.is_object()) {
        auto self = line.find("isSelf");
        if (self == line.end()) self = line.find("is_self");
        m.is_self = self != line.end() && self->is_boolean() && self->get<bool>();
    }
    return m;
}

}  // namespace

std::expected<WechatBridgeMessage, std::string> parse_bridge_line(std::string_view line) {
    // A byte-order mark is no part of JSON text (the parser alone would pass over one at the start).
    if (line.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    json value;
    try {
        value = json::parse(line);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (value.is_object()) {
        if (auto schema = value.find("schema"); schema != value.end() && schema->is_string() &&
                                                 schema->get_ref<const std::string&>() == "luchuan.bridge.v1")
            return companion_message(value);
    }
    if (!value.is_object()) return std::unexpected(std::string("缺少 conversationId/chat_id/username"));
    return chat_message(value);
}

// ---------------------------------------------------------------------------------------------------------------
// Reading the file

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Splits complete lines into the batch: each without its line break, checked, trimmed, empty ones left out.
void take_lines(std::string_view complete, BridgeBatch& batch) {
    batch.lines.reserve(batch.lines.size() + complete.size() / 128);
    std::size_t pos = 0;
    while (pos < complete.size()) {
        std::size_t end = complete.find('\n', pos);
        if (end == std::string_view::npos) end = complete.size();
        std::string_view line = complete.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf::is_valid_utf8(line)) {
            batch.lines.push_back({{}, std::string(kLineNotUtf8)});
            continue;
        }
        line = trim_fast(line);
        if (line.empty()) continue;
        if (line.size() > kBridgeMaxLineBytes) {
            batch.lines.push_back({{}, std::string(kLineTooLong)});
            continue;
        }
        batch.lines.push_back({std::string(line), std::nullopt});
    }
}

}  // namespace

std::expected<BridgeBatch, std::string> read_bridge_lines(const fs::path& path, BridgeCursor cursor, std::size_t chunk) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(fmt::format("无法读取桥接文件：{}", os_error(ec)));
    if (size < cursor.offset) cursor = {};

    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(fmt::format("无法打开桥接文件：{}", os_error(errno)));
    if (::lseek(file.fd, static_cast<off_t>(cursor.offset), SEEK_SET) < 0) return std::unexpected(os_error(errno));

    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - cursor.offset, chunk));
    // One buffer per reading thread, kept between polls: a poll neither allocates nor clears its chunk anew.
    thread_local std::string bytes;
    bytes.resize_and_overwrite(wanted, [](char*, std::size_t n) { return n; });
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, wanted - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("读取桥接文件失败：{}", os_error(errno)));
        }
        if (n == 0) break;  // the file shrank while we read
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);

    BridgeBatch batch;
    batch.cursor = cursor;
    batch.more = size - cursor.offset > wanted;
    std::string_view window = bytes;
    if (cursor.skipping) {
        const std::size_t newline = window.find('\n');
        if (newline == std::string_view::npos) {
            batch.cursor.offset += window.size();
            return batch;
        }
        batch.lines.push_back({{}, std::string(kLineTooLong)});
        batch.cursor.offset += newline + 1;
        batch.cursor.skipping = false;
        window.remove_prefix(newline + 1);
    }
    const std::size_t last = window.rfind('\n');
    if (last == std::string_view::npos) {
        // No line end yet. A line whose text already passes the limit is skipped as it goes by, so that it never
        // holds the reader up nor needs more than one read's worth of memory.
        if (text::trim(window).size() > kBridgeMaxLineBytes) {
            batch.cursor.offset += window.size();
            batch.cursor.skipping = true;
        }
        return batch;
    }
    take_lines(window.substr(0, last + 1), batch);
    batch.cursor.offset += last + 1;
    return batch;
}

BridgeCursor bridge_start_cursor(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return BridgeCursor{ec ? 0 : size, false};
}

BridgePoll poll_bridge_once(WechatBridgeState& state, const BridgeEmitter& emit, const fs::path& path,
                            BridgeCursor& cursor) {
    BridgePoll poll;
    auto batch = read_bridge_lines(path, cursor);
    if (!batch) {
        poll.changed = set_wechat_bridge_last_error(state, batch.error());
    } else {
        const bool moved = batch->cursor.offset != cursor.offset;
        cursor = batch->cursor;
        {
            std::lock_guard lock(state.mutex);
            poll.changed = state.last_error.has_value();
            state.last_error.reset();
        }
        for (const BridgeLine& line : batch->lines) {
            if (line.problem) {
                log::warn("[wechat-bridge] skipped a line: {}", *line.problem);
                {
                    std::lock_guard lock(state.mutex);
                    ++state.skipped_line_count;
                }
                set_wechat_bridge_last_error(state, *line.problem);
                poll.changed = true;
                continue;
            }
            auto message = parse_bridge_line(line.text);
            if (!message) {
                log::warn("[wechat-bridge] ignored malformed line: {}", message.error());
                poll.changed = set_wechat_bridge_last_error(state, "忽略了一条无效消息：" + message.error()) || poll.changed;
                continue;
            }
            if (remember_bridge_message(state, *message)) {
                if (emit) emit(kBridgeMessageEvent, message_json(*message));
                poll.changed = true;
            }
        }
        poll.more = batch->more && moved;
    }
    if (poll.changed && emit) emit(kBridgeStatusEvent, status_json(snapshot_wechat_bridge_status(state)));
    return poll;
}

// ---------------------------------------------------------------------------------------------------------------
// Configuration and restart

std::expected<fs::path, std::string> wechat_bridge_config_path(const framework::AppHandle& app) {
    auto roaming = platform::roaming_app_data();
    if (!roaming) return std::unexpected(std::string("无法定位应用数据目录：APPDATA not set"));
    const std::string identifier = app ? app.identifier() : std::string("com.tarnwick.quillmate");
    return *roaming / identifier / kBridgeConfigFileName;
}

std::string serialize_bridge_config(const WechatBridgeConfig& config) {
    ordered_json out = ordered_json::object();
    out["enabled"] = config.enabled;
    out["jsonlPath"] = config.jsonl_path;
    return out.dump(2);
}

std::expected<WechatBridgeConfig, std::string> parse_bridge_config(std::string_view text) {
    std::string duplicate;
    json value;
    try {
        // A key given twice in the top-level object is an error (the parser alone would keep the last one).
        std::vector<std::unordered_set<std::string>> seen;
        value = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start) {
                seen.emplace_back();
            } else if (event == json::parse_event_t::object_end) {
                if (!seen.empty()) seen.pop_back();
            } else if (event == json::parse_event_t::key && depth == 1 && !seen.empty()) {
                const std::string key = parsed.get<std::string>();
                if (!seen.back().insert(key).second && duplicate.empty()) duplicate = key;
            }
            return true;
        });
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    if (!value.is_object()) return std::unexpected(std::string("expected an object"));
    WechatBridgeConfig config;
    auto enabled = value.find("enabled");
    if (enabled == value.end()) return std::unexpected(std::string("missing field `enabled`"));
    if (!enabled->is_boolean()) return std::unexpected(std::string("invalid type for `enabled`: expected a boolean"));
    auto path = value.find("jsonlPath");
    if (path == value.end()) return std::unexpected(std::string("missing field `jsonlPath`"));
    if (!path->is_string()) return std::unexpected(std::string("invalid type for `jsonlPath`: expected a string"));
    config.enabled = enabled->get<bool>();
    config.jsonl_path = path->get<std::string>();
    return config;
}

namespace {

void reader_task(std::shared_ptr<WechatBridgeState> state, BridgeEmitter emit, std::uint64_t generation,
                 fs::path path, BridgeCursor cursor) {
    while (state->generation.load() == generation) {
        const BridgePoll poll = poll_bridge_once(*state, emit, path, cursor);
        if (!poll.more) state->clock->sleep_for(kBridgePollInterval);
    }
}

}  // namespace

void restart_wechat_bridge(const std::shared_ptr<WechatBridgeState>& state, const BridgeEmitter& emit) {
    const std::uint64_t generation = state->generation.fetch_add(1) + 1;
    WechatBridgeConfig config;
    {
        std::lock_guard lock(state->mutex);
        config = state->config;
        state->running = config.enabled;
        state->last_error.reset();
    }
    if (emit) emit(kBridgeStatusEvent, status_json(snapshot_wechat_bridge_status(*state)));
    if (!config.enabled) return;
    // The reader starts at the end the file has now, so that every line appended after the restart arrives.
    const fs::path path(config.jsonl_path);
    const BridgeCursor start = bridge_start_cursor(path);
    try {
        std::thread reader(reader_task, state, emit, generation, path, start);
        pthread_setname_np(reader.native_handle(), "wechat-bridge");
        reader.detach();
    } catch (const std::system_error& e) {
        log::warn("[wechat-bridge] reader could not start: {}", e.what());
        set_wechat_bridge_last_error(*state, fmt::format("桥接读取线程无法启动：{}", e.what()));
    }
}

void load_wechat_bridge_config(const std::shared_ptr<WechatBridgeState>& state, const framework::AppHandle& app) {
    WechatBridgeConfig config;
    auto path = wechat_bridge_config_path(app);
    if (!path) {
        log::warn("[wechat-bridge] load config failed: {}", path.error());
    } else {
        std::error_code ec;
        (void)fs::status(*path, ec);
        if (!ec && fs::exists(*path, ec)) {
            auto bytes = read_file_bytes(*path);
            if (!bytes) {
                log::warn("[wechat-bridge] load config failed: 读取桥接配置失败：{}", bytes.error().full_text());
            } else if (auto parsed = parse_bridge_config(*bytes); !parsed) {
                log::warn("[wechat-bridge] load config failed: 桥接配置格式错误：{}", parsed.error());
            } else {
                config = *parsed;
            }
        }
    }
    {
        std::lock_guard lock(state->mutex);
        state->config = config;
    }
    if (config.enabled && !text::trim(config.jsonl_path).empty()) restart_wechat_bridge(state, app_emitter(app));
}

std::expected<WechatBridgeStatus, std::string> configure_wechat_bridge(const std::shared_ptr<WechatBridgeState>& state,
                                                                       const framework::AppHandle& app, bool enabled,
                                                                       std::string_view jsonl_path) {
    const std::string_view trimmed = text::trim(jsonl_path);
    WechatBridgeConfig config{enabled, std::string(trimmed)};
    if (enabled) {
        if (trimmed.empty()) return std::unexpected(std::string("请选择 replica 兼容 JSONL 文件"));
        const fs::path chosen(config.jsonl_path);
        if (!chosen.is_absolute()) return std::unexpected(std::string("桥接文件必须使用绝对路径"));
        std::error_code ec;
        if (!fs::is_regular_file(chosen, ec) || ec)
            return std::unexpected(std::string("所选桥接文件不存在或不是普通文件"));
        const std::string name = chosen.filename().string();
        const std::size_t dot = name.rfind('.');
        const std::string extension =
            dot == std::string::npos || dot == 0 ? std::string() : text::ascii_lower(name.substr(dot + 1));
        if (!utf::is_valid_utf8(name) || (extension != "jsonl" && extension != "ndjson"))
            return std::unexpected(std::string("桥接文件必须是 .jsonl 或 .ndjson"));
        const fs::path canonical = fs::canonical(chosen, ec);
        if (ec) return std::unexpected(fmt::format("无法读取桥接文件：{}", os_error(ec)));
        config.jsonl_path = canonical.string();
    }

    auto path = wechat_bridge_config_path(app);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建配置目录失败：{}", os_error(ec)));
    // The new file is written beside the old one and renamed over it: there is always a whole configuration.
    fs::path temporary = *path;
    temporary.replace_extension(".json.tmp");
    if (auto written = write_file_flushed(temporary, serialize_bridge_config(config)); !written)
        return std::unexpected(fmt::format("写入桥接配置失败：{}", written.error().full_text()));
    fs::rename(temporary, *path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(fmt::format("保存桥接配置失败：{}", os_error(ec)));
    }
    sync_dir(path->parent_path());
    {
        std::lock_guard lock(state->mutex);
        state->config = config;
    }
    restart_wechat_bridge(state, app_emitter(app));
    return snapshot_wechat_bridge_status(*state);
}

}  // namespace qm::chat_reply
