#include "chat_bridge/wechat_bridge.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "chat_bridge/bridge_line_scanner.hpp"
#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/owned_fd.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "framework/event_names.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

// The configuration file's keys, in the order they are written.
template <>
struct RecordFields<chat_bridge::WechatBridgeConfig> {
    static constexpr std::string_view name = "WechatBridgeConfig";
    template <class Record, class Visit>
    static void each(Record& c, Visit&& field) {
        field("enabled", c.enabled);
        field("jsonlPath", c.jsonl_path);
    }
};

}  // namespace qm::store_json

namespace qm::chat_bridge {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLineTooLong = "单条桥接消息超过 1 MB，已跳过该行";
constexpr std::string_view kLineNotUtf8 = "桥接消息不是有效 UTF-8，已跳过该行";
constexpr std::string_view kConfigRecordName = "struct WechatBridgeConfig";

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }
std::string os_error(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category() ? os_error(ec.value())
                                                                                                : ec.message();
}

template <class T>
void optional_member(qm::json::Writer& w, std::string_view key, const std::optional<T>& value) {
    w.key(key);
    if (value)
        w.value(*value);
    else
        w.null();
}

}  // namespace

BridgeEmitter app_emitter(const framework::AppHandle& app) {
    return [app](std::string_view name, std::string_view payload) { (void)app.emit_text(name, payload); };
}

std::string status_json_text(const WechatBridgeStatus& status) {
    qm::json::Writer w;
    w.begin_object();
    w.key("config").begin_object().field("enabled", status.config.enabled).field("jsonlPath", status.config.jsonl_path);
    w.end_object();
    w.field("running", status.running).field("receivedCount", status.received_count);
    optional_member(w, "lastMessageAt", status.last_message_at);
    optional_member(w, "lastError", status.last_error);
    w.field("skippedLineCount", status.skipped_line_count).end_object();
    return w.take();
}

void append_message_json(std::string& out, const WechatBridgeMessage& m) {
    auto optional_text = [&](const std::optional<std::string>& value) {
        if (value)
            qm::json::append_escaped(out, *value);
        else
            out += "null";
    };
    out += R"({"id":)";
    qm::json::append_escaped(out, m.id);
    out += R"(,"conversationId":)";
    qm::json::append_escaped(out, m.conversation_id);
    out += R"(,"conversationName":)";
    optional_text(m.conversation_name);
    out += R"(,"senderId":)";
    optional_text(m.sender_id);
    out += R"(,"senderName":)";
    optional_text(m.sender_name);
    out += R"(,"content":)";
    qm::json::append_escaped(out, m.content);
    out += R"(,"timestamp":)";
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, m.timestamp);
    out.append(digits, written.ptr);
    out += R"(,"kind":)";
    qm::json::append_escaped(out, m.kind);
    out += m.is_self ? R"(,"isSelf":true})" : R"(,"isSelf":false})";
}

std::string message_json_text(const WechatBridgeMessage& m) {
    std::string out;
    out.reserve(160 + m.content.size() + m.id.size());
    append_message_json(out, m);
    return out;
}

ordered_json status_json(const WechatBridgeStatus& status) { return ordered_json::parse(status_json_text(status)); }

ordered_json message_json(const WechatBridgeMessage& m) { return ordered_json::parse(message_json_text(m)); }

WechatBridgeStatus WechatBridgeState::status() const {
    std::lock_guard lock(mutex_);
    return {config_, running_, received_count_, last_message_at_, last_error_, skipped_line_count_};
}

WechatBridgeConfig WechatBridgeState::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::vector<WechatBridgeMessage> WechatBridgeState::recent_messages() const {
    std::lock_guard lock(mutex_);
    return {recent_.begin(), recent_.end()};
}

void WechatBridgeState::set_config(WechatBridgeConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

bool WechatBridgeState::set_last_error(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (last_error_ == text) return false;
    last_error_ = text;
    return true;
}

bool WechatBridgeState::clear_last_error() {
    std::lock_guard lock(mutex_);
    const bool had = last_error_.has_value();
    last_error_.reset();
    return had;
}

void WechatBridgeState::count_skipped_line() {
    std::lock_guard lock(mutex_);
    ++skipped_line_count_;
}

bool WechatBridgeState::remember(WechatBridgeMessage message) {
    std::lock_guard lock(mutex_);
    if (seen_ids_.contains(message.id)) return false;
    seen_ids_.insert(seen_id_order_.emplace_back(message.id));
    while (seen_id_order_.size() > kBridgeSeenIdLimit) {
        seen_ids_.erase(seen_id_order_.front());
        seen_id_order_.pop_front();
    }
    ++received_count_;
    last_message_at_ = message.timestamp;
    last_error_.reset();
    recent_.push_front(std::move(message));
    while (recent_.size() > kBridgeRecentLimit) recent_.pop_back();
    return true;
}

WechatBridgeState::Run WechatBridgeState::begin_run() {
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    std::lock_guard lock(mutex_);
    running_ = config_.enabled;
    last_error_.reset();
    return {config_, generation};
}

// ---------------------------------------------------------------------------------------------------------------
// The line format

std::optional<std::string> bridge_string_field(const json& value, std::initializer_list<const char*> keys) {
    if (!value.is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (it->is_string()) {
            const std::string_view trimmed = trim_bridge_text(it->get_ref<const std::string&>());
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
            if (auto parsed = bridge_decimal_text(it->get_ref<const std::string&>())) return parsed;
        }
    }
    return std::nullopt;
}

namespace {

std::string cut_content(std::string content) {
    if (content.size() <= kBridgeMaxContentChars) return content;  // no more characters than bytes
    content.resize(utf::truncate_scalars(content, kBridgeMaxContentChars).size());
    return content;
}

TextResult<WechatBridgeMessage> companion_message(const json& line) {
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

// A chat line read from an in-memory value.
struct ValueLine {
    const json& value;
    std::optional<std::string> text(ChatField field) const {
        for (const std::string_view key : chat_field_keys(field))
            if (auto found = bridge_string_field(value, {key.data()})) return found;
        return std::nullopt;
    }
    std::optional<std::int64_t> number(ChatField field) const {
        for (const std::string_view key : chat_field_keys(field))
            if (auto found = bridge_number_field(value, {key.data()})) return found;
        return std::nullopt;
    }
    bool is_self() const {
        if (!value.is_object()) return false;
        for (const std::string_view key : kIsSelfKeys) {
            auto self = value.find(key);
            if (self != value.end()) return self->is_boolean() && self->get<bool>();
        }
        return false;
    }
};

// The fields of a chat line, whichever reader gave them.
template <class Line>
TextResult<WechatBridgeMessage> chat_message(const Line& line) {
    WechatBridgeMessage m;
    auto conversation = line.text(ChatField::ConversationId);
    if (!conversation) return std::unexpected(std::string("缺少 conversationId/chat_id/username"));
    auto content = line.text(ChatField::Content);
    if (!content) return std::unexpected(std::string("缺少 content/text/message"));
    m.conversation_id = std::move(*conversation);
    m.content = cut_content(std::move(*content));
    m.timestamp = line.number(ChatField::Timestamp).value_or(0);
    if (auto id = line.text(ChatField::Id))
        m.id = std::move(*id);
    else
        m.id = fmt::format("{}:{}:{}", m.conversation_id, m.timestamp, m.content);
    m.conversation_name = line.text(ChatField::ConversationName);
    m.sender_id = line.text(ChatField::SenderId);
    m.sender_name = line.text(ChatField::SenderName);
    m.kind = line.text(ChatField::Kind).value_or("text");
    m.is_self = line.is_self();
    return m;
}

// The line read as a whole document (companion lines, and whatever the one-pass reading leaves to it).
TextResult<WechatBridgeMessage> document_message(std::string_view line) {
    json value;
    try {
        value = json::parse(line);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (value.is_object()) {
        if (auto schema = value.find(kSchemaKey); schema != value.end() && schema->is_string() &&
                                                 schema->get_ref<const std::string&>() == "luchuan.bridge.v1")
            return companion_message(value);
    }
    if (!value.is_object()) return std::unexpected(std::string("缺少 conversationId/chat_id/username"));
    return chat_message(ValueLine{value});
}

// A line after the one-pass reading: its message, or the document reader's when that reading left it.
TextResult<WechatBridgeMessage> scanned_or_document(std::string_view line, BridgeLineScanner& scanner) {
    if (scanner.scan(line)) {
        auto message = chat_message(scanner);
        if (!scanner.needs_document()) return message;
    }
    return document_message(line);
}

}  // namespace

namespace {

TextResult<WechatBridgeMessage> parse_line_with(std::string_view line, BridgeLineScanner& scanner) {
    // A byte-order mark is no part of JSON text (the parser alone would pass over one at the start).
    if (line.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    return scanned_or_document(line, scanner);
}

}  // namespace

TextResult<WechatBridgeMessage> parse_bridge_line(std::string_view line) {
    BridgeLineScanner scanner;
    return parse_line_with(line, scanner);
}

TextResult<WechatBridgeMessage> parse_bridge_line_as_document(std::string_view line) {
    if (line.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    return document_message(line);
}

// ---------------------------------------------------------------------------------------------------------------
// Reading the file

namespace {

// The checks of one line without its line break, in order: UTF-8, trimmed, blank ones left out, the length.
// Calls `on_line(text, problem)` with the trimmed text, or with the problem and no text.
template <class OnLine>
void check_line(std::string_view line, OnLine& on_line) {
    if (!utf::is_valid_utf8(line)) {
        on_line(std::string_view(), kLineNotUtf8);
        return;
    }
    line = trim_bridge_text(line);
    if (line.empty()) return;
    if (line.size() > kBridgeMaxLineBytes) {
        on_line(std::string_view(), kLineTooLong);
        return;
    }
    on_line(line, std::string_view());
}

// Hands each complete line to `on_line(line, no problem)` without its line break and the carriage return before it,
// unchecked.
template <class OnLine>
void split_lines(std::string_view complete, OnLine& on_line) {
    const char* const data = complete.data();
    std::size_t pos = 0;
    while (pos < complete.size()) {
        const void* found = std::memchr(data + pos, '\n', complete.size() - pos);
        const std::size_t end =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : complete.size();
        std::string_view line(data + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line, std::string_view());
    }
}

struct ScanResult {
    BridgeCursor cursor;
    bool more = false;
};

// Reads at most `chunk` bytes after the cursor and hands every complete line in them to `on_line(line, problem)`:
// the unchecked line (see `split_lines`), or no line and the problem of an over-long line skipped as it went by.
// The lines' text lives only during the call. The cursor after the last complete line.
template <class OnLine>
TextResult<ScanResult> scan_bridge_file(const fs::path& path, BridgeCursor cursor, std::size_t chunk,
                                        std::string& bytes, OnLine&& on_line) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(fmt::format("无法读取桥接文件：{}", os_error(ec)));
    if (size < cursor.offset) cursor = {};

    const OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(fmt::format("无法打开桥接文件：{}", os_error(errno)));
    if (::lseek(file.get(), static_cast<off_t>(cursor.offset), SEEK_SET) < 0) return std::unexpected(os_error(errno));

    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - cursor.offset, chunk));
    // The reader's buffer, kept between polls: a poll neither allocates nor clears its chunk anew.
    bytes.resize_and_overwrite(wanted, [](char*, std::size_t n) { return n; });
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, wanted - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("读取桥接文件失败：{}", os_error(errno)));
        }
        if (n == 0) break;  // the file shrank while we read
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);

    ScanResult result;
    result.cursor = cursor;
    result.more = size - cursor.offset > wanted;
    std::string_view window = bytes;
    if (cursor.skipping) {
        const std::size_t newline = window.find('\n');
        if (newline == std::string_view::npos) {
            result.cursor.offset += window.size();
            return result;
        }
        on_line(std::string_view(), kLineTooLong);
        result.cursor.offset += newline + 1;
        result.cursor.skipping = false;
        window.remove_prefix(newline + 1);
    }
    const std::size_t last = window.rfind('\n');
    if (last == std::string_view::npos) {
        // No line end yet. A line whose text already passes the limit is skipped as it goes by, so that it never
        // holds the reader up nor needs more than one read's worth of memory.
        if (text::trim(window).size() > kBridgeMaxLineBytes) {
            result.cursor.offset += window.size();
            result.cursor.skipping = true;
        }
        return result;
    }
    split_lines(window.substr(0, last + 1), on_line);
    result.cursor.offset += last + 1;
    return result;
}

}  // namespace

TextResult<BridgeBatch> read_bridge_lines(const fs::path& path, BridgeCursor cursor, std::size_t chunk) {
    BridgeBatch batch;
    auto keep = [&](std::string_view text, std::string_view problem) {
        if (!problem.empty())
            batch.lines.push_back({{}, std::string(problem)});
        else
            batch.lines.push_back({std::string(text), std::nullopt});
    };
    std::string bytes;
    auto scanned = scan_bridge_file(path, cursor, chunk, bytes, [&](std::string_view line, std::string_view problem) {
        if (!problem.empty())
            keep(line, problem);
        else
            check_line(line, keep);
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    batch.cursor = scanned->cursor;
    batch.more = scanned->more;
    return batch;
}

BridgeCursor bridge_start_cursor(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return BridgeCursor{ec ? 0 : size, false};
}

BridgePoll poll_bridge_once(WechatBridgeState& state, const BridgeEmitter& emit, const fs::path& path,
                            BridgeCursor& cursor, BridgeReadBuffers& buffers) {
    BridgePoll poll;
    // A good read clears the last error (a line read after it may set another).
    bool cleared = false;
    auto clear_error = [&] {
        if (cleared) return;
        cleared = true;
        poll.changed = state.clear_last_error();
    };
    BridgeLineScanner& scanner = buffers.scanner;
    std::string& payload = buffers.payload;
    auto deliver = [&](TextResult<WechatBridgeMessage> message) {
        if (!message) {
            log::warn("[wechat-bridge] ignored malformed line: {}", message.error());
            poll.changed = state.set_last_error("忽略了一条无效消息：" + message.error()) || poll.changed;
            return;
        }
        if (emit) {
            payload.clear();
            append_message_json(payload, *message);
        }
        if (state.remember(std::move(*message))) {
            if (emit) emit(event::kWechatBridgeMessage, payload);
            poll.changed = true;
        }
    };
    auto checked = [&](std::string_view text, std::string_view problem) {
        if (!problem.empty()) {
            log::warn("[wechat-bridge] skipped a line: {}", problem);
            state.count_skipped_line();
            state.set_last_error(std::string(problem));
            poll.changed = true;
            return;
        }
        deliver(parse_line_with(text, scanner));
    };
    auto scanned = scan_bridge_file(path, cursor, kBridgeReadChunkBytes, buffers.bytes, [&](std::string_view line,
                                                                               std::string_view problem) {
        clear_error();
        if (!problem.empty()) return checked(line, problem);
        // The usual line, one object from its first byte to its last, needs no trimming: the one pass checks it as
        // UTF-8 and as JSON at once. Any other line, or one that pass leaves, takes the checks one by one.
        if (line.size() >= 2 && line.size() <= kBridgeMaxLineBytes && line.front() == '{' && line.back() == '}' &&
            scanner.scan(line)) {
            auto message = chat_message(scanner);
            deliver(scanner.needs_document() ? document_message(line) : std::move(message));
            return;
        }
        check_line(line, checked);
    });
    if (!scanned) {
        poll.changed = state.set_last_error(scanned.error());
    } else {
        clear_error();
        poll.more = scanned->more && scanned->cursor.offset != cursor.offset;
        cursor = scanned->cursor;
    }
    if (poll.changed && emit) emit(event::kWechatBridgeStatus, status_json_text(state.status()));
    return poll;
}

// ---------------------------------------------------------------------------------------------------------------
// Configuration and restart

TextResult<fs::path> wechat_bridge_config_path(const framework::AppHandle& app) {
    auto roaming = platform::roaming_app_data();
    if (!roaming) return std::unexpected(std::string("无法定位应用数据目录：APPDATA not set"));
    const std::string identifier = app ? app.identifier() : std::string("com.tarnwick.quillmate");
    return *roaming / identifier / kBridgeConfigFileName;
}

Result<std::string> serialize_bridge_config(const WechatBridgeConfig& config) {
    return store_json::encode_text(config, qm::json::Layout::Pretty);
}

namespace {

// The configuration is one object whose keys are all distinct, the ones it does not use included.
qm::json::Result<bool> one_object_of_distinct_keys(qm::json::Reader& r) {
    if (auto open = r.begin_map(kConfigRecordName); !open) return std::unexpected(std::move(open.error()));
    std::unordered_set<std::string> seen;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (!seen.insert(**key).second)
            return qm::json::fail(r.locate(qm::json::Error(qm::json::msg::duplicate_field(**key))));
        if (auto value = r.begin_value(); !value) return std::unexpected(std::move(value.error()));
        if (auto skipped = r.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
    }
    if (auto close = r.end_map(); !close) return std::unexpected(std::move(close.error()));
    return true;
}

}  // namespace

TextResult<WechatBridgeConfig> parse_bridge_config(std::string_view text) {
    if (auto shape = store_json::read_document_text(text, one_object_of_distinct_keys); !shape)
        return std::unexpected(shape.error().full_text());
    auto config = store_json::read_document_text(text, &store_json::read_record<WechatBridgeConfig>);
    if (!config) return std::unexpected(config.error().full_text());
    return std::move(*config);
}

namespace {

void reader_task(std::shared_ptr<WechatBridgeState> state, BridgeEmitter emit, std::uint64_t generation,
                 fs::path path, BridgeCursor cursor) {
    BridgeReadBuffers buffers;
    while (state->is_current(generation)) {
        const BridgePoll poll = poll_bridge_once(*state, emit, path, cursor, buffers);
        if (!poll.more) state->clock().sleep_for(kBridgePollInterval);
    }
}

}  // namespace

void restart_wechat_bridge(const std::shared_ptr<WechatBridgeState>& state, const BridgeEmitter& emit) {
    const WechatBridgeState::Run run = state->begin_run();
    if (emit) emit(event::kWechatBridgeStatus, status_json_text(state->status()));
    if (!run.config.enabled) return;
    // The reader starts at the end the file has now, so that every line appended after the restart arrives.
    const fs::path path(run.config.jsonl_path);
    const BridgeCursor start = bridge_start_cursor(path);
    try {
        std::thread reader(reader_task, state, emit, run.generation, path, start);
        pthread_setname_np(reader.native_handle(), "wechat-bridge");
        reader.detach();
    } catch (const std::system_error& e) {
        log::warn("[wechat-bridge] reader could not start: {}", e.what());
        state->set_last_error(fmt::format("桥接读取线程无法启动：{}", e.what()));
    }
}

void load_wechat_bridge_config(const std::shared_ptr<WechatBridgeState>& state, const framework::AppHandle& app) {
    WechatBridgeConfig config;
    auto path = wechat_bridge_config_path(app);
    if (!path) {
        log::warn("[wechat-bridge] load config failed: {}", path.error());
    } else {
        std::optional<std::string> format_error;
        auto loaded = store_json::load_file<std::optional<WechatBridgeConfig>>(
            *path, [&](std::string_view bytes) -> Result<std::optional<WechatBridgeConfig>> {
                auto parsed = parse_bridge_config(bytes);
                if (!parsed) {
                    format_error = parsed.error();
                    return fail(parsed.error());
                }
                return std::optional(std::move(*parsed));
            });
        std::error_code ec;
        if (loaded && !*loaded && fs::exists(*path, ec)) format_error = parse_bridge_config({}).error();  // empty
        if (format_error)
            log::warn("[wechat-bridge] load config failed: 桥接配置格式错误：{}", *format_error);
        else if (!loaded)
            log::warn("[wechat-bridge] load config failed: 读取桥接配置失败：{}", loaded.error().full_text());
        else if (*loaded)
            config = std::move(**loaded);
    }
    state->set_config(config);
    if (config.enabled && !text::trim(config.jsonl_path).empty()) restart_wechat_bridge(state, app_emitter(app));
}

TextResult<WechatBridgeStatus> configure_wechat_bridge(const std::shared_ptr<WechatBridgeState>& state,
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
    create_private_dirs(path->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建配置目录失败：{}", os_error(ec)));
    // Through the atomic writer: there is always a whole configuration under the name.
    if (auto written = store_json::write_encoded(*path, serialize_bridge_config(config), "encode failed"); !written) {
        const bool renaming = written.error().message().starts_with("rename failed");
        return std::unexpected(fmt::format("{}{}", renaming ? "保存桥接配置失败：" : "写入桥接配置失败：",
                                           written.error().full_text()));
    }
    state->set_config(config);
    restart_wechat_bridge(state, app_emitter(app));
    return state->status();
}

}  // namespace qm::chat_bridge
