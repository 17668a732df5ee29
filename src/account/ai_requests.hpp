#pragma once
// AI work that the account service runs for the user: text tasks ("/v1/ai/task") and vision tasks
// ("/v1/ai/vision"), the reply draft from a chat screenshot, the checks of clipboard input made before a request,
// and the readers of the answers.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_api.hpp"
#include "core/error.hpp"

namespace qm::account {

inline constexpr const char* kAiTaskPath = "/v1/ai/task";
inline constexpr const char* kAiVisionPath = "/v1/ai/vision";

inline constexpr const char* kClipboardImageInvalid = "剪贴板图片格式无效，请重新截图后再试。";
inline constexpr const char* kClipboardImageEmpty = "剪贴板图片为空，请重新截图后再试。";
inline constexpr const char* kClipboardTextEmpty = "剪贴板里没有文字，请先复制微信聊天记录。";
inline constexpr const char* kIdentificationInvalid = "客户识别结果格式无效，请重试。";
inline constexpr const char* kDraftMissing = "截图识别成功，但后端没有返回可用回复，请重试。";
inline constexpr const char* kCustomerDirectoryMissing = "尚未同步鹭川客户库，请先在鹭川点击“同步到输入法”。";
inline constexpr const char* kIdentificationMissing = "大模型没有返回客户识别结果，请重新截图。";
inline constexpr const char* kContactUncertain = "截图中的联系人无法唯一确认，请截取包含完整备注名的聊天窗口。";
inline constexpr const char* kContactNotSynced = "截图联系人不在已同步的鹭川客户库中，请重新同步后再试。";
inline constexpr const char* kConversationMissing = "大模型没有识别到可回复的聊天内容，请扩大截图范围后重试。";

inline constexpr std::size_t kClipboardTextLimit = 30'000;
inline constexpr std::size_t kConversationLimit = 12'000;
inline constexpr double kMinimumMatchConfidence = 0.7;

// The vision model's verdict on a chat screenshot.
struct ScreenshotCustomerIdentification {
    std::string matched_customer_id;
    std::string matched_display_name;
    double confidence = 0;
    bool ambiguous = false;
    std::string current_conversation;
};

// A reply draft read from an AI answer.
struct AiDraftReply {
    std::string draft_text;
    std::vector<std::string> references;
    bool customer_profile_matched = false;
};

// One customer of the companion customer-analysis product's snapshot, as far as the reply draft needs it:
// `context_block` is the customer's prompt block, made from the snapshot's record when the snapshot was read.
struct LuchuanCustomerContext {
    std::string customer_id;
    std::string display_name;
    std::string context_block;
};

struct LuchuanSnapshotFile {
    std::vector<LuchuanCustomerContext> customers;
};

// What the reply draft uses of the chat-reply assistant: the companion product's snapshot, each customer with its
// prompt block.
class LuchuanContextSource {
public:
    virtual ~LuchuanContextSource() = default;
    // Nothing when the snapshot is missing, unreadable or unusable.
    virtual std::optional<LuchuanSnapshotFile> read_luchuan_snapshot() = 0;
};

// (media type, payload) of an image data URL, or the user message.
TextResult<std::pair<std::string, std::string>> check_clipboard_image(std::string_view data_url);
// The copied text trimmed, at most its last 30,000 characters; or the user message.
TextOrError check_clipboard_text(std::string_view text);

// The reply text of an AI answer ("response" unwrapped; "draftText", else "text", else choices[0].message.content).
std::optional<std::string> vision_answer_text(const nlohmann::json& answer);
TextResult<ScreenshotCustomerIdentification> parse_screenshot_identification(std::string_view text);
TextResult<AiDraftReply> parse_ai_draft_response(const nlohmann::json& answer);

// The trimmed, non-blank "title" texts of the object items, at most `limit`, in order.
std::vector<std::string> next_item_title(const nlohmann::json& items, std::size_t limit);

// {"customerId","displayName"} per snapshot customer, in snapshot order.
std::vector<nlohmann::ordered_json> customer_directory_entries(const std::vector<LuchuanCustomerContext>& customers);

// The request bodies of the two endpoints (keys in ascending byte order).
nlohmann::json vision_task_body(std::string_view task, std::string_view event_id, std::string_view device_id,
                                std::string_view instruction, std::string_view image_data_url, int max_tokens,
                                double temperature);
nlohmann::json text_task_body(std::string_view event_id, std::string_view device_id, std::string_view user_text,
                              std::string_view context_text, bool use_customer_memory, int max_tokens,
                              double temperature);

// The reply to the chat in a screenshot: a vision request identifies the contact among the snapshot's customers
// and reads the conversation, then a task request drafts the reply. Every failure is the user message.
TextResult<AiDraftReply> request_reply_draft(std::string_view event_id, std::string_view image_data_url,
                                             LuchuanContextSource& companion, const AccountContext& context = {});

inline constexpr const char* kReplyTextMissing = "回复生成成功，但后端没有返回可用文字，请重试。";
inline constexpr const char* kCopiedChatInstruction =
    "请根据下面复制的微信聊天记录，生成一条适合直接回复客户的中文消息。只输出回复正文，不解释，不添加引号，不虚构价格、疗效或承诺。";

// The answer of a reply to copied chat text: "response" unwrapped when present; its "draftText" must be text.
TextResult<AiDraftReply> parse_text_reply_answer(const nlohmann::json& answer);

// A reply to copied chat text: the stored session, the copied text checked (its last 30,000 characters), one
// "/v1/ai/task" request ("generate" with customer memory, 500 tokens, temperature 0.55). Every failure is the user
// message.
TextResult<AiDraftReply> request_text_reply_draft(std::string_view event_id, std::string_view copied_text,
                                                  const AccountContext& context = {});

// A content request spoken in a dictation: the account service writes it ("generate" with customer memory, 700
// tokens, temperature 0.55). The generated text, or the user message.
TextOrError request_voice_generation(std::string_view event_id, std::string_view user_text,
                                     const AccountContext& context = {});

}  // namespace qm::account
