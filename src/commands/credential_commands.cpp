#include "commands/credential_commands.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "framework/event_names.hpp"
#include "json/reader.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "persistence/credentials/provider_endpoints.hpp"

namespace qm::commands {

using creds::CredentialKey;

namespace {

constexpr std::array<std::string_view, 5> kReservedHeaders = {"host", "accept", "content-type", "authorization",
                                                              "content-length"};

bool header_name_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default: return false;
    }
}

// The value of a key that travels in an HTTP header.
bool goes_into_headers(CredentialKey key) {
    return creds::is_secret_credential(key) || key == CredentialKey::VolcengineResourceId;
}

bool is_set(const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); }

// The extra headers given by the page, checked one by one.
Result<creds::HeaderMap> parse_extra_headers(std::string_view value) {
    creds::HeaderMap headers;
    std::string_view v = text::trim(value);
    if (v.empty()) return headers;
    auto object = json::read_text(v, [](json::Reader& r) -> json::Result<nlohmann::json> {
        auto start = r.begin_map("a JSON object");
        if (!start) return json::fail(start.error());
        nlohmann::json members = nlohmann::json::object();
        auto ok = [&]() -> json::Status {
            for (;;) {
                auto key = r.next_key();
                if (!key) return json::fail(key.error());
                if (!*key) return {};
                if (auto colon = r.begin_value(); !colon) return colon;
                auto member = r.read_any();
                if (!member) return json::fail(member.error());
                members[std::move(**key)] = std::move(*member);
            }
        }();
        if (!ok) return json::fail(ok.error());
        if (auto end = r.end_map(); !end) return json::fail(end.error());
        return members;
    });
    if (!object) return fail("extra headers must be a JSON object");
    for (const auto& [raw_name, member] : object->items()) {
        std::string name(text::trim(raw_name));
        if (name.empty()) return fail("extra header name cannot be empty");
        for (unsigned char c : name)
            if (!header_name_char(c)) return fail(fmt::format("invalid extra header name: {}", name));
        for (auto reserved : kReservedHeaders)
            if (text::equals_ignore_ascii_case(name, reserved))
                return fail(fmt::format("reserved extra header name cannot be overridden: {}", name));
        if (!member.is_string()) return fail(fmt::format("extra header value for {} must be a string", name));
        const std::string& text = member.get_ref<const std::string&>();
        if (text.find_first_of("\r\n") != std::string::npos)
            return fail(fmt::format("extra header value for {} cannot contain line breaks", name));
        headers.insert_or_assign(std::move(name), text);
    }
    return headers;
}

Status set_extra_headers(const CredentialCommandServices& services, const std::string& value) {
    auto vault = creds::credential_vault();
    {
        std::lock_guard lock(vault->credentials_lock());
        auto headers = parse_extra_headers(value);
        if (!headers) return std::unexpected(headers.error());
        auto record = vault->load_credentials_for_update();
        if (!record) return fail(record.error().message());
        auto& entry = record->providers.llm[record->active.llm];
        if (headers->empty()) entry.extra_headers.reset();
        else entry.extra_headers = std::move(*headers);
        if (auto written = vault->write_credentials_vault(*record); !written) return fail(written.error().message());
    }
    if (services.emit_credentials_changed) services.emit_credentials_changed();
    return {};
}

}  // namespace

Status set_credential(const CredentialCommandServices& services, std::string_view window_label,
                      const std::string& account, const std::string& value) {
    if (window_label != window::kMain) return fail(std::string(kMainWindowOnly));
    if (account == creds::kExtraHeadersAccount) return set_extra_headers(services, value);
    auto key = creds::parse_credential_account(account);
    if (!key) return fail(key.error());
    if (goes_into_headers(*key)) {
        if (auto ok = creds::check_credential_value(account, value); !ok) return fail(ok.error());
    }
    auto vault = creds::credential_vault();
    {
        std::lock_guard lock(vault->credentials_lock());
        auto record = vault->load_credentials_for_update();
        if (!record) return fail(record.error().message());
        creds::set_credential_field(*record, *key, value.empty() ? std::nullopt : std::optional<std::string>(value));
        if (auto written = vault->write_credentials_vault(*record); !written) return fail(written.error().message());
    }
    if (services.emit_credentials_changed) services.emit_credentials_changed();
    return {};
}

Result<std::optional<std::string>> read_credential(std::string_view window_label, const std::string& account) {
    if (window_label != window::kMain) return fail(std::string(kMainWindowOnly));
    if (account == creds::kExtraHeadersAccount) {
        auto vault = creds::credential_vault();
        std::lock_guard lock(vault->credentials_lock());
        auto headers = creds::llm_entry_extra_headers(creds::resolve_active_providers(vault->load_credentials()));
        std::string out = "{";
        bool first = true;
        for (const auto& [name, header_value] : headers) {  // std::map: ascending byte order
            if (!first) out.push_back(',');
            first = false;
            creds::append_json_string(out, name);
            out.push_back(':');
            creds::append_json_string(out, header_value);
        }
        out.push_back('}');
        return std::optional<std::string>(std::move(out));
    }
    auto key = creds::parse_credential_account(account);
    if (!key) return fail(key.error());
    return creds::read_credential_value(*key);
}

std::string strip_chat_completions_suffix(std::string_view url) {
    std::string s(text::trim(url));
    while (s.ends_with('/')) s.pop_back();
    while (s.ends_with("/chat/completions")) s.resize(s.size() - std::string_view("/chat/completions").size());
    while (s.ends_with('/')) s.pop_back();
    return s;
}

std::optional<std::string_view> default_llm_base_url(std::string_view id) {
    if (id == "ark") return creds::kArkDefaultBaseUrl;
    if (id == "mimo") return creds::kMimoDefaultBaseUrl;
    if (id == "openai") return creds::kOpenAiDefaultBaseUrl;
    if (id == "gemini") return creds::kGeminiDefaultBaseUrl;
    if (id == "deepseek") return creds::kDeepSeekDefaultBaseUrl;
    if (id == "cometapi") return creds::kCometApiDefaultBaseUrl;
    if (id == "siliconflow") return creds::kSiliconFlowDefaultBaseUrl;
    if (id == "codingPlanX") return creds::kCodingPlanXDefaultBaseUrl;
    if (id == "alibabaCoding") return creds::kAlibabaCodingDefaultBaseUrl;
    if (id == "openrouterFree") return creds::kOpenRouterDefaultBaseUrl;
    return std::nullopt;
}

CredentialsStatus get_credentials(const CredentialCommandServices& services) {
    std::optional<std::string> app_key, access_key, resource_id, asr_key, asr_endpoint, asr_model, ark_key, ark_model,
        ark_endpoint;
    {
        auto vault = creds::credential_vault();
        std::lock_guard lock(vault->credentials_lock());
        creds::CredsRoot record = creds::resolve_active_providers(vault->load_credentials());
        app_key = creds::credential_value(record, CredentialKey::VolcengineAppKey);
        access_key = creds::credential_value(record, CredentialKey::VolcengineAccessKey);
        resource_id = creds::credential_value(record, CredentialKey::VolcengineResourceId);
        asr_key = creds::credential_value(record, CredentialKey::AsrApiKey);
        asr_endpoint = creds::credential_value(record, CredentialKey::AsrEndpoint);
        asr_model = creds::credential_value(record, CredentialKey::AsrModel);
        ark_key = creds::credential_value(record, CredentialKey::ArkApiKey);
        ark_model = creds::credential_value(record, CredentialKey::ArkModelId);
        ark_endpoint = creds::credential_value(record, CredentialKey::ArkEndpoint);
    }
    CredentialsStatus status;
    status.active_asr_provider = creds::active_asr_provider_id();
    status.active_llm_provider = creds::active_llm_provider_id();
    status.volcengine_configured = is_set(app_key) && is_set(access_key) && is_set(resource_id);

    const std::string& asr = status.active_asr_provider;
    if (asr == "bailian") status.asr_configured = is_set(asr_key);
    else if (asr == "volcengine") status.asr_configured = status.volcengine_configured;
    else if (asr == "xiaomi-mimo-asr")
        status.asr_configured = is_set(asr_key) && is_set(asr_endpoint) && is_set(asr_model);
    else if (asr == "local-qwen3" || asr == "sherpa-onnx-local" || asr == "foundry-local-whisper")
        status.asr_configured = true;
    else status.asr_configured = is_set(asr_endpoint) && is_set(asr_model);

    const std::string& llm = status.active_llm_provider;
    if (llm == "codex_oauth") {
        status.llm_configured = services.codex_signed_in && services.codex_signed_in();
    } else if (!is_set(ark_endpoint) || !is_set(ark_model)) {
        status.llm_configured = false;
    } else if (auto base = default_llm_base_url(llm);
               base && text::equals_ignore_ascii_case(strip_chat_completions_suffix(*ark_endpoint),
                                                      strip_chat_completions_suffix(*base))) {
        status.llm_configured = is_set(ark_key);
    } else {
        status.llm_configured = true;
    }
    status.ark_configured = status.llm_configured;
    return status;
}

nlohmann::ordered_json credentials_status_json(const CredentialsStatus& s) {
    nlohmann::ordered_json j;
    j["activeAsrProvider"] = s.active_asr_provider;
    j["activeLlmProvider"] = s.active_llm_provider;
    j["asrConfigured"] = s.asr_configured;
    j["llmConfigured"] = s.llm_configured;
    j["volcengineConfigured"] = s.volcengine_configured;
    j["arkConfigured"] = s.ark_configured;
    return j;
}

Status set_active_llm_provider(const std::string& provider) {
    auto vault = creds::credential_vault();
    std::lock_guard lock(vault->credentials_lock());
    auto record = vault->load_credentials_for_update();
    if (!record) return fail(record.error().message());
    record->active.llm = provider;
    if (auto written = vault->write_credentials_vault(*record); !written) return fail(written.error().message());
    return {};
}

Status set_active_asr_provider(const CredentialCommandServices& services, const std::string& provider) {
    if (provider == "apple-speech") return fail("Apple Speech recognition is only available on macOS");
    // The stored id decides: comparing the effective id would keep a stored id whose entry is still empty, and
    // the keys entered next would land under that provider, which would then silently become active.
    if (creds::stored_active_asr_provider_id() != provider) {
        if (auto set = creds::set_active_asr_provider_id(provider); !set) return fail(set.error().message());
    }
    if (provider != "local-qwen3" && services.emit_local_asr_engine_changed) services.emit_local_asr_engine_changed();
    if (provider != "foundry-local-whisper" && services.release_foundry_model) {
        if (auto released = services.release_foundry_model(); !released)
            log::warn("[foundry-asr] release inactive runtime failed: {}", released.error().message());
    }
    if (provider != "sherpa-onnx-local" && services.release_sherpa_model) services.release_sherpa_model();
    return {};
}

}  // namespace qm::commands
