#include "polish/vision_request.hpp"

#include <stop_token>

#include <fmt/format.h>

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "net/retrying_sender.hpp"
#include "persistence/credentials/config_lookup.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "polish/llm_client.hpp"
#include "polish/output_cleaning.hpp"

namespace qm::polish {

namespace {

constexpr std::string_view kMedicalSystemPrompt =
    "你是医美咨询师的看图辅助，只做面部照片的非诊断观察。不要下最终诊断，不要承诺效果，不要说一定适合某项目；"
    "只能描述图上可见的面部轮廓、松弛、凹陷、纹路、肤质、面中、下颌缘等方向。输出给后续话术生成模型看的内部观察，"
    "不要输出给客户看的完整话术。中文 80-180 字，使用“从图上看更偏向/可能/需要面诊确认”这类表达。";

constexpr std::string_view kNewMediaSystemPrompt =
    "你是新媒体IP内容辅助，负责观察剪贴板图片、截图、海报、店铺照片、课程页或账号素材。"
    "只描述图上可见的信息、卖点、问题和可延展内容角度；不要编造图片外数据、成交、客户反馈、履历或价格。"
    "输出给后续文案生成模型看的内部观察，不要输出完整成品文案。中文 80-180 字，重点提炼内容钩子、适合发布平台和可行动方向。";

constexpr std::string_view kUserTextTail =
    "请结合图片提炼可用于后续生成的观察点和初步方向。如果这是聊天截图或界面截图，并且清楚显示联系人名称、微信昵称或客户称呼，"
    "请逐字抄录并另起一行写成“可见联系人名称：原文”；不确定时不要猜。如果图片不清晰，只说不清晰处，不要编造细节。";

constexpr std::string_view kUnsupportedContent = "视觉模型返回的 message.content 格式不支持";

std::optional<std::string> not_blank(std::optional<std::string> value) {
    if (value && text::trim(*value).empty()) return std::nullopt;
    return value;
}

// Sends the request again only when it never left (a connection that could not be made; at most 10 sends).
net::HttpResult send_vision_request(const LlmHttpClient& client, const net::HttpRequest& request,
                                    Clock& clock, std::stop_token cancel) {
    for (int attempt = 1;; ++attempt) {
        net::HttpResult result = client.http->send(request);
        if (result || !result.error().may_send_again() || attempt >= net::kMaxSendAttempts || cancel.stop_requested())
            return result;
        const auto wait = net::retry_wait(attempt);
        log::warn("[net] transient failure (attempt {}/{}), retry in {}ms: {}", attempt, net::kMaxSendAttempts,
                  wait.count(), result.error().text);
        if (!clock.sleep_for(wait, cancel)) return result;
    }
}

}  // namespace

TextResult<VisionSettings> resolve_vision_settings() {
    const std::optional<std::string> stored_key =
        not_blank(creds::read_credential_value(creds::CredentialKey::ArkApiKey));
    const std::optional<std::string> env_key = not_blank(creds::lookup_config_value(kVisionApiKeyVariable));
    std::optional<std::string> base = not_blank(creds::read_credential_value(creds::CredentialKey::ArkEndpoint));
    if (!base) base = not_blank(creds::lookup_config_value(kVisionApiBaseVariable));

    VisionSettings settings;
    if (base) {
        settings.base_url = std::string(text::trim(*base));
        settings.api_key = std::string(text::trim(stored_key ? *stored_key : env_key.value_or("")));
    } else {
        // The built-in service takes only the key meant for it: a provider's stored key never leaves for it.
        if (!env_key && stored_key)
            return std::unexpected(fmt::format(
                "视觉模型接口地址为空：请在设置中填写当前语言模型服务商的接口地址，或配置 {}", kVisionApiKeyVariable));
        settings.base_url = std::string(kDefaultVisionBaseUrl);
        settings.builtin_service = true;
        settings.api_key = std::string(text::trim(env_key.value_or("")));
    }
    if (settings.api_key.empty()) return std::unexpected(std::string("视觉模型 Key 为空"));

    std::optional<std::string> model = not_blank(creds::lookup_config_value(kVisionModelVariable));
    if (!model) model = not_blank(creds::lookup_config_value(kOcrModelVariable));
    settings.model = model ? std::string(text::trim(*model)) : std::string(kDefaultVisionModel);
    return settings;
}

std::string_view vision_system_prompt(bool new_media) {
    return new_media ? kNewMediaSystemPrompt : kMedicalSystemPrompt;
}

std::string vision_user_text(std::string_view dictated) {
    return fmt::format("使用者口述任务：{}\n{}", dictated, kUserTextTail);
}

nlohmann::json vision_request_body(std::string_view model, bool new_media, std::string_view dictated,
                                   std::string_view image_payload) {
    nlohmann::json user_content = nlohmann::json::array();
    user_content.push_back({{"type", "text"}, {"text", vision_user_text(dictated)}});
    user_content.push_back({{"type", "image_url"}, {"image_url", {{"url", image_payload}}}});
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"role", "system"}, {"content", vision_system_prompt(new_media)}});
    messages.push_back({{"role", "user"}, {"content", std::move(user_content)}});
    nlohmann::json body = nlohmann::json::object();
    body["model"] = model;
    body["stream"] = false;
    body["temperature"] = 0.2;
    body["messages"] = std::move(messages);
    return body;
}

std::string collect_content_text_parts(const nlohmann::json& parts) {
    std::string joined;
    if (!parts.is_array()) return joined;
    for (const auto& part : parts) {
        if (!part.is_object()) continue;
        if (auto t = part.find("text"); t != part.end() && t->is_string())
            joined += t->get_ref<const std::string&>();
        else if (auto c = part.find("content"); c != part.end() && c->is_string())
            joined += c->get_ref<const std::string&>();
    }
    return joined;
}

TextOrError parse_vision_response(std::string_view body) {
    auto parsed = parse_json_text(body);
    if (!parsed) return std::unexpected(fmt::format("视觉模型返回不是 JSON：{}", parsed.error()));
    const nlohmann::json& root = *parsed;
    const nlohmann::json* content = nullptr;
    if (root.is_object()) {
        auto choices = root.find("choices");
        if (choices != root.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
            const nlohmann::json& first = (*choices)[0];
            auto message = first.find("message");
            if (message != first.end() && message->is_object()) {
                auto found = message->find("content");
                if (found != message->end()) content = &*found;
            }
        }
    }
    if (!content) return std::unexpected(std::string("视觉模型返回缺少 message.content"));
    if (content->is_string())
        return std::string(text::trim(clean_llm_output(content->get_ref<const std::string&>())));
    if (content->is_array()) {
        const std::string joined = collect_content_text_parts(*content);
        if (text::trim(joined).empty()) return std::unexpected(std::string(kUnsupportedContent));
        return std::string(text::trim(clean_llm_output(joined)));
    }
    return std::unexpected(std::string(kUnsupportedContent));
}

TextResult<std::optional<std::string>> request_vision_observation(std::shared_ptr<Clock> clock,
                                                                  std::string_view dictated,
                                                                  std::string_view image_data_url, bool new_media,
                                                                  const std::function<bool()>& cancelled) {
    auto settings = resolve_vision_settings();
    if (!settings) return std::unexpected(settings.error());
    const std::string url = chat_completions_url(settings->base_url);
    const std::string body = compact_json(vision_request_body(settings->model, new_media, dictated, image_data_url));

    std::shared_ptr<LlmHttpClient> client =
        cached_llm_client(kVisionTimeoutSecs, is_loopback_url(url));
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                             {"Accept", "application/json"},
                                                             {"Authorization", "Bearer " + settings->api_key}};
    if (!settings->builtin_service)
        for (const auto& [name, value] : creds::active_llm_extra_headers()) headers.emplace_back(name, value);
    // The request runs on a worker of the process's lane, which the end of the program waits for; the caller
    // watches for a cancel meanwhile and gives the request up at the next tick (its transfer ends with it).
    WorkerCall<net::HttpResult> call([clock, client, headers = std::move(headers), url, body](std::stop_token stop) {
        CallContext context{stop, nullptr};
        net::HttpRequest request = prepare_llm_post(*client, url, headers, body, true, context);
        // The time-out of this request is the vision limit, whatever the cached client was built with.
        request.timeout = std::chrono::seconds(kVisionTimeoutSecs);
        return send_vision_request(*client, request, *clock, stop);
    });
    std::optional<net::HttpResult> sent;
    while (!(sent = call.wait_for(*clock, kVisionCancelPoll))) {
        if (call.stopped()) return std::unexpected(std::string(kVisionCancelled));
        if (cancelled()) {
            call.give_up();
            return std::unexpected(std::string(kVisionCancelled));
        }
    }
    net::HttpResult result = std::move(*sent);
    if (!result) {
        if (result.error().kind == net::HttpError::Kind::Timeout)
            return std::unexpected(std::string("视觉模型请求超时"));
        return std::unexpected(fmt::format("视觉模型网络失败：{}", result.error().text));
    }
    if (result->body_over_limit)
        return std::unexpected(
            fmt::format("读取视觉模型响应失败：response body larger than {} bytes", kMaxLlmBodyBytes));
    if (result->status < 200 || result->status > 299)
        return std::unexpected(fmt::format("视觉模型 HTTP {}：{}", result->status,
                                           utf::truncate_bytes(result->body, kVisionErrorBodyBytes)));
    auto answer = parse_vision_response(result->body);
    if (!answer) return std::unexpected(answer.error());
    if (text::trim(*answer).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*answer));
}

}  // namespace qm::polish
