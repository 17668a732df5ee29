#pragma once
// The quick reading of a chat line of the bridge file: one pass over the line's bytes that checks it as JSON and
// as UTF-8 and keeps, as views into the line, the top-level members whose keys a chat line uses. Nothing is
// copied unless a string holds escapes. A line this pass cannot settle exactly as the whole-document reader would
// is left to that reader.
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::chat_bridge {

// Unicode white space trimmed from both ends (of valid UTF-8; other text is trimmed as text::trim does). Only the
// white space at the ends is walked.
std::string_view trim_bridge_text(std::string_view text);

// A decimal integer text with an optional sign that fits a signed 64-bit integer.
std::optional<std::int64_t> bridge_decimal_text(std::string_view text);

// The fields of a chat line that are looked up by a list of keys.
enum class ChatField : std::uint8_t {
    ConversationId,
    Content,
    Timestamp,
    Id,
    ConversationName,
    SenderId,
    SenderName,
    Kind
};

// The keys each field of a chat line is read from, in the order they are tried.
inline constexpr std::string_view kConversationIdKeys[] = {"conversationId", "conversation_id", "chat_id", "username"};
inline constexpr std::string_view kContentKeys[] = {"content", "text", "message"};
inline constexpr std::string_view kTimestampKeys[] = {"timestamp", "create_time", "createTime"};
inline constexpr std::string_view kIdKeys[] = {"id", "server_id", "serverId", "local_id", "localId"};
inline constexpr std::string_view kConversationNameKeys[] = {"conversationName", "conversation_name", "chat_name"};
inline constexpr std::string_view kSenderIdKeys[] = {"senderId", "sender_id", "sender_username"};
inline constexpr std::string_view kSenderNameKeys[] = {"senderName", "sender_name"};
inline constexpr std::string_view kKindKeys[] = {"kind", "type"};
// Whether the user sent the message: the first of these keys that the line has decides.
inline constexpr std::string_view kIsSelfKeys[] = {"isSelf", "is_self"};
// A line whose "schema" is the companion product's is a companion line.
inline constexpr std::string_view kSchemaKey = "schema";

constexpr std::span<const std::string_view> chat_field_keys(ChatField field) {
    switch (field) {
        case ChatField::ConversationId: return kConversationIdKeys;
        case ChatField::Content: return kContentKeys;
        case ChatField::Timestamp: return kTimestampKeys;
        case ChatField::Id: return kIdKeys;
        case ChatField::ConversationName: return kConversationNameKeys;
        case ChatField::SenderId: return kSenderIdKeys;
        case ChatField::SenderName: return kSenderNameKeys;
        case ChatField::Kind: return kKindKeys;
    }
    return {};
}

// How many members of a line the quick reading keeps: those of every field, the sender flag and the schema.
inline constexpr std::size_t kKeptMemberCount =
    std::size(kConversationIdKeys) + std::size(kContentKeys) + std::size(kTimestampKeys) + std::size(kIdKeys) +
    std::size(kConversationNameKeys) + std::size(kSenderIdKeys) + std::size(kSenderNameKeys) + std::size(kKindKeys) +
    std::size(kIsSelfKeys) + 1;

class BridgeLineScanner {
public:
    // Reads the trimmed line as one JSON object, the last of a repeated key winning. False when the line is left
    // to the document reader: not an object, damaged, not UTF-8, an escaped key, deep nesting, a number out of
    // the floating-point range, a companion line. True means the whole line is valid UTF-8 and valid JSON.
    // The values stay valid until the next scan.
    bool scan(std::string_view line);

    // The field's first key giving a text (the rules of the line format). A fraction met on the way leaves the
    // line to the document reader (needs_document), whose text of it is the one to use.
    std::optional<std::string> text(ChatField field) const;
    std::optional<std::int64_t> number(ChatField field) const;
    bool is_self() const;
    bool needs_document() const { return needs_document_; }

private:
    // Where the member under `key` is kept, -1 for a key the chat line does not read.
    static int slot_of(std::string_view key);
    enum class Kind : std::uint8_t { Missing, Text, Unsigned, Signed, Float, Bool, Other };
    struct Slot {
        std::string_view text;  // into the line, or into `decoded` when the string held escapes
        std::string decoded;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        bool boolean = false;
    };

    // The kept member under `key` of the last scan, or null when the line has none.
    const Slot* member(std::string_view key, Kind& kind) const;
    void skip_ws();
    bool read_string(std::string_view& out, std::string& decoded, bool allow_escapes);
    bool read_number(Kind& kind, Slot* slot);
    bool read_literal(std::string_view word);
    bool read_value(Kind& kind, Slot* slot, int depth);

    std::string_view line_;
    std::size_t pos_ = 0;
    std::array<Kind, kKeptMemberCount> kinds_{};
    std::array<Slot, kKeptMemberCount> slots_;
    std::string scratch_;  // the decoded strings of members nobody reads
    mutable bool needs_document_ = false;
};

}  // namespace qm::chat_bridge
