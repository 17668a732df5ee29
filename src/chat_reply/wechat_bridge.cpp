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
#include "json/reader.hpp"
#include "json/writer.hpp"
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

std::string message_json_text(const WechatBridgeMessage& m) {
    qm::json::Writer w;
    w.begin_object().field("id", m.id).field("conversationId", m.conversation_id);
    optional_member(w, "conversationName", m.conversation_name);
    optional_member(w, "senderId", m.sender_id);
    optional_member(w, "senderName", m.sender_name);
    w.field("content", m.content).field("timestamp", m.timestamp).field("kind", m.kind).field("isSelf", m.is_self);
    w.end_object();
    return w.take();
}

ordered_json status_json(const WechatBridgeStatus& status) { return ordered_json::parse(status_json_text(status)); }

ordered_json message_json(const WechatBridgeMessage& m) { return ordered_json::parse(message_json_text(m)); }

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

bool remember_bridge_message(WechatBridgeState& state, WechatBridgeMessage message) {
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
    state.recent.push_front(std::move(message));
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

// The keys a chat line is read by, in the order each field looks them up.
constexpr std::initializer_list<const char*> kConversationKeys = {"conversationId", "conversation_id", "chat_id",
                                                                  "username"};
constexpr std::initializer_list<const char*> kContentKeys = {"content", "text", "message"};
constexpr std::initializer_list<const char*> kTimestampKeys = {"timestamp", "create_time", "createTime"};
constexpr std::initializer_list<const char*> kIdKeys = {"id", "server_id", "serverId", "local_id", "localId"};
constexpr std::initializer_list<const char*> kConversationNameKeys = {"conversationName", "conversation_name",
                                                                      "chat_name"};
constexpr std::initializer_list<const char*> kSenderIdKeys = {"senderId", "sender_id", "sender_username"};
constexpr std::initializer_list<const char*> kSenderNameKeys = {"senderName", "sender_name"};
constexpr std::initializer_list<const char*> kKindKeys = {"kind", "type"};

// A chat line read from an in-memory value.
struct ValueLine {
    const json& value;
    std::optional<std::string> text(std::initializer_list<const char*> keys) const {
        return bridge_string_field(value, keys);
    }
    std::optional<std::int64_t> number(std::initializer_list<const char*> keys) const {
        return bridge_number_field(value, keys);
    }
    bool is_self() const {
        if (!value.is_object()) return false;
        auto self = value.find("isSelf");
        if (self == value.end()) self = value.find("is_self");
        return self != value.end() && self->is_boolean() && self->get<bool>();
    }
};

// The fields of a chat line, whichever reader gave them.
template <class Line>
std::expected<WechatBridgeMessage, std::string> chat_message(const Line& line) {
    WechatBridgeMessage m;
    auto conversation = line.text(kConversationKeys);
    if (!conversation) return std::unexpected(std::string("缺少 conversationId/chat_id/username"));
    auto content = line.text(kContentKeys);
    if (!content) return std::unexpected(std::string("缺少 content/text/message"));
    m.conversation_id = std::move(*conversation);
    m.content = cut_content(*content);
    m.timestamp = line.number(kTimestampKeys).value_or(0);
    if (auto id = line.text(kIdKeys))
        m.id = std::move(*id);
    else
        m.id = fmt::format("{}:{}:{}", m.conversation_id, m.timestamp, m.content);
    m.conversation_name = line.text(kConversationNameKeys);
    m.sender_id = line.text(kSenderIdKeys);
    m.sender_name = line.text(kSenderNameKeys);
    m.kind = line.text(kKindKeys).value_or("text");
    m.is_self = line.is_self();
    return m;
}

// The common line read in one pass, without building a document: the top-level members whose keys a chat line
// uses, the last one of a repeated key winning as with the document reader. Anything this pass does not settle
// the same way as the document reader (a damaged line, a companion line, a float where a text is looked up)
// sends the line to the document reader, so both give one result for every line.
class ScannedLine {
public:
    // False when the line must go to the document reader.
    bool scan(std::string_view line) {
        qm::json::TextReader r(line);
        if (r.peek_non_ws() != '{') return false;
        if (!r.begin_map()) return false;
        for (;;) {
            auto key = r.next_key();
            if (!key) return false;
            if (!*key) break;
            if (!r.begin_value()) return false;
            const int slot = slot_of(**key);
            if (slot < 0) {
                if (!r.skip_value()) return false;
                continue;
            }
            Slot& s = slots_[slot];
            s = Slot{};
            const auto next = r.peek_non_ws();
            if (!next) return false;
            if (*next == '"') {
                auto v = r.read_string();
                if (!v) return false;
                s.kind = Slot::Kind::Text;
                s.text = std::move(*v);
            } else if (*next == '-' || (*next >= '0' && *next <= '9')) {
                auto v = r.read_number("a number");
                if (!v) return false;
                if (v->kind == qm::json::Number::Kind::Unsigned) {
                    s.kind = Slot::Kind::Unsigned;
                    s.u = v->u;
                } else if (v->kind == qm::json::Number::Kind::Signed) {
                    s.kind = Slot::Kind::Signed;
                    s.i = v->i;
                } else {
                    s.kind = Slot::Kind::Float;
                }
            } else if (*next == 't' || *next == 'f') {
                auto v = r.read_bool();
                if (!v) return false;
                s.kind = Slot::Kind::Bool;
                s.boolean = *v;
            } else {
                if (!r.skip_value()) return false;
                s.kind = Slot::Kind::Other;
            }
        }
        if (!r.end_map() || !r.end()) return false;
        const Slot& schema = slots_[kSchemaSlot];
        return !(schema.kind == Slot::Kind::Text && schema.text == "luchuan.bridge.v1");
    }

    std::optional<std::string> text(std::initializer_list<const char*> keys) const {
        for (const char* key : keys) {
            const Slot& s = slots_[slot_of(key)];
            switch (s.kind) {
                case Slot::Kind::Text: {
                    const std::string_view trimmed = trim_fast(s.text);
                    if (!trimmed.empty()) return std::string(trimmed);
                    break;
                }
                case Slot::Kind::Unsigned: return std::to_string(s.u);
                case Slot::Kind::Signed: return std::to_string(s.i);
                case Slot::Kind::Float: needs_document_ = true; return std::nullopt;
                default: break;
            }
        }
        return std::nullopt;
    }

    std::optional<std::int64_t> number(std::initializer_list<const char*> keys) const {
        for (const char* key : keys) {
            const Slot& s = slots_[slot_of(key)];
            if (s.kind == Slot::Kind::Unsigned) {
                if (s.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return static_cast<std::int64_t>(s.u);
            } else if (s.kind == Slot::Kind::Signed) {
                return s.i;
            } else if (s.kind == Slot::Kind::Text) {
                if (auto parsed = decimal_text(s.text)) return parsed;
            }
        }
        return std::nullopt;
    }

    bool is_self() const {
        const Slot& camel = slots_[slot_of("isSelf")];
        const Slot& self = camel.kind != Slot::Kind::Missing ? camel : slots_[slot_of("is_self")];
        return self.kind == Slot::Kind::Bool && self.boolean;
    }

    // A float was met where a text was looked up: its text is the document reader's to write.
    bool needs_document() const { return needs_document_; }

private:
    struct Slot {
        enum class Kind { Missing, Text, Unsigned, Signed, Float, Bool, Other } kind = Kind::Missing;
        std::string text;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        bool boolean = false;
    };
    static constexpr std::string_view kKeys[] = {
        "conversationId", "conversation_id", "chat_id",   "username",   "content",          "text",
        "message",        "timestamp",       "create_time", "createTime", "id",             "server_id",
        "serverId",       "local_id",        "localId",   "conversationName", "conversation_name", "chat_name",
        "senderId",       "sender_id",       "sender_username", "senderName", "sender_name", "kind",
        "type",           "isSelf",          "is_self",   "schema"};
    static constexpr int kSchemaSlot = std::size(kKeys) - 1;

    static int slot_of(std::string_view key) {
        for (std::size_t i = 0; i < std::size(kKeys); ++i)
            if (kKeys[i] == key) return static_cast<int>(i);
        return -1;
    }

    // A decimal integer text with an optional sign, as the document reader takes a timestamp given as a string.
    static std::optional<std::int64_t> decimal_text(std::string_view s) {
        std::string_view digits = s;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::int64_t parsed = 0;
        std::string_view number = s.front() == '+' ? s.substr(1) : s;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
        if (ec == std::errc() && end == number.data() + number.size()) return parsed;
        return std::nullopt;
    }

    Slot slots_[std::size(kKeys)];
    mutable bool needs_document_ = false;
};

}  // namespace

std::expected<WechatBridgeMessage, std::string> parse_bridge_line(std::string_view line) {
    // A byte-order mark is no part of JSON text (the parser alone would pass over one at the start).
    if (line.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    {
        ScannedLine scanned;
        if (scanned.scan(line)) {
            auto message = chat_message(scanned);
            if (!scanned.needs_document()) return message;
        }
    }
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
    return chat_message(ValueLine{value});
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

// Hands each complete line to `on_line(text, problem)`: without its line break, checked, trimmed, empty ones left
// out; a line that is not UTF-8 or over the limit comes with its problem and no text.
template <class OnLine>
void split_lines(std::string_view complete, OnLine& on_line) {
    std::size_t pos = 0;
    while (pos < complete.size()) {
        std::size_t end = complete.find('\n', pos);
        if (end == std::string_view::npos) end = complete.size();
        std::string_view line = complete.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf::is_valid_utf8(line)) {
            on_line(std::string_view(), kLineNotUtf8);
            continue;
        }
        line = trim_fast(line);
        if (line.empty()) continue;
        if (line.size() > kBridgeMaxLineBytes) {
            on_line(std::string_view(), kLineTooLong);
            continue;
        }
        on_line(line, std::string_view());
    }
}

struct ScanResult {
    BridgeCursor cursor;
    bool more = false;
};

// Reads at most `chunk` bytes after the cursor and hands every complete line in them to `on_line` (see
// `split_lines`); the lines' text lives only during the call. The cursor after the last complete line.
template <class OnLine>
std::expected<ScanResult, std::string> scan_bridge_file(const fs::path& path, BridgeCursor cursor, std::size_t chunk,
                                                        OnLine&& on_line) {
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

std::expected<BridgeBatch, std::string> read_bridge_lines(const fs::path& path, BridgeCursor cursor, std::size_t chunk) {
    BridgeBatch batch;
    auto scanned = scan_bridge_file(path, cursor, chunk, [&](std::string_view text, std::string_view problem) {
        if (!problem.empty())
            batch.lines.push_back({{}, std::string(problem)});
        else
            batch.lines.push_back({std::string(text), std::nullopt});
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
                            BridgeCursor& cursor) {
    BridgePoll poll;
    // A good read clears the last error (a line read after it may set another).
    bool cleared = false;
    auto clear_error = [&] {
        if (cleared) return;
        cleared = true;
        std::lock_guard lock(state.mutex);
        poll.changed = state.last_error.has_value();
        state.last_error.reset();
    };
    std::string payload;
    auto scanned = scan_bridge_file(path, cursor, kBridgeReadChunkBytes, [&](std::string_view text,
                                                                               std::string_view problem) {
        clear_error();
        if (!problem.empty()) {
            log::warn("[wechat-bridge] skipped a line: {}", problem);
            {
                std::lock_guard lock(state.mutex);
                ++state.skipped_line_count;
            }
            set_wechat_bridge_last_error(state, std::string(problem));
            poll.changed = true;
            return;
        }
        auto message = parse_bridge_line(text);
        if (!message) {
            log::warn("[wechat-bridge] ignored malformed line: {}", message.error());
            poll.changed = set_wechat_bridge_last_error(state, "忽略了一条无效消息：" + message.error()) || poll.changed;
            return;
        }
        if (emit) payload = message_json_text(*message);
        if (remember_bridge_message(state, std::move(*message))) {
            if (emit) emit(kBridgeMessageEvent, payload);
            poll.changed = true;
        }
    });
    if (!scanned) {
        poll.changed = set_wechat_bridge_last_error(state, scanned.error());
    } else {
        clear_error();
        poll.more = scanned->more && scanned->cursor.offset != cursor.offset;
        cursor = scanned->cursor;
    }
    if (poll.changed && emit) emit(kBridgeStatusEvent, status_json_text(snapshot_wechat_bridge_status(state)));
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
    if (emit) emit(kBridgeStatusEvent, status_json_text(snapshot_wechat_bridge_status(*state)));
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
