#include "persistence/credentials/credential_keys.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "persistence/credentials/provider_endpoints.hpp"

namespace qm::creds {

namespace {
constexpr std::array<std::string_view, 10> kNames = {
    "volcengine.app_key", "volcengine.access_key", "volcengine.resource_id", "ark.api_key", "ark.model_id",
    "ark.endpoint",       "asr.api_key",           "asr.endpoint",           "asr.model",   "asr.vocabulary_id"};

bool is_llm_key(CredentialKey key) {
    return key == CredentialKey::ArkApiKey || key == CredentialKey::ArkModelId || key == CredentialKey::ArkEndpoint;
}

std::optional<std::string>& asr_member(CredsAsrEntry& e, CredentialKey key) {
    switch (key) {
        case CredentialKey::VolcengineAppKey: return e.app_key;
        case CredentialKey::VolcengineAccessKey: return e.access_key;
        case CredentialKey::VolcengineResourceId: return e.resource_id;
        case CredentialKey::AsrApiKey: return e.api_key;
        case CredentialKey::AsrEndpoint: return e.base_url;
        case CredentialKey::AsrModel: return e.model;
        default: return e.vocabulary_id;
    }
}

std::optional<std::string>& llm_member(CredsLlmEntry& e, CredentialKey key) {
    switch (key) {
        case CredentialKey::ArkApiKey: return e.api_key;
        case CredentialKey::ArkModelId: return e.model;
        default: return e.base_url;
    }
}

template <class Map>
std::string effective_id(const std::string& stored, const Map& map, std::string_view fallback) {
    std::string_view t = text::trim(stored);
    if (t == fallback) return stored;
    if (!t.empty()) {
        auto it = map.find(std::string(t));
        if (it != map.end() && holds_something(it->second)) return stored;
    }
    return std::string(fallback);
}
}  // namespace

std::string_view credential_key_name(CredentialKey key) { return kNames[static_cast<std::size_t>(key)]; }

TextResult<CredentialKey> parse_credential_account(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<CredentialKey>(i);
    }
    return std::unexpected(fmt::format("unknown account: {}", name));
}

bool is_secret_credential(CredentialKey key) {
    return key == CredentialKey::VolcengineAppKey || key == CredentialKey::VolcengineAccessKey ||
           key == CredentialKey::ArkApiKey || key == CredentialKey::AsrApiKey;
}

TextStatus check_credential_value(std::string_view account, std::string_view value) {
    std::size_t pos = 0;
    while (pos < value.size()) {
        char32_t cp = utf::decode_at(value, pos);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            return std::unexpected(fmt::format("{} 的值不能包含换行符或其他控制字符，请删除后重新填写", account));
        }
    }
    return {};
}

std::string effective_asr_provider_id(const CredsRoot& record) {
    return effective_id(record.active.asr, record.providers.asr, "volcengine");
}

std::string effective_llm_provider_id(const CredsRoot& record) {
    return effective_id(record.active.llm, record.providers.llm, "ark");
}

CredsRoot resolve_active_providers(const CredsRoot& record) {
    CredsRoot out = record;
    out.active.asr = effective_asr_provider_id(record);
    out.active.llm = effective_llm_provider_id(record);
    return out;
}

std::optional<std::string> credential_value(const CredsRoot& record, CredentialKey key) {
    CredsAsrEntry asr;
    CredsLlmEntry llm;
    if (auto it = record.providers.asr.find(record.active.asr); it != record.providers.asr.end()) asr = it->second;
    if (auto it = record.providers.llm.find(record.active.llm); it != record.providers.llm.end()) llm = it->second;
    const std::optional<std::string>& member = is_llm_key(key) ? llm_member(llm, key) : asr_member(asr, key);
    if (filled(member)) return member;

    const bool asr_volcengine = record.active.asr == "volcengine";
    const bool llm_ark = record.active.llm == "ark";
    switch (key) {
        case CredentialKey::VolcengineAppKey: {
            if (filled(asr.api_key)) return asr.api_key;
            std::string_view builtin = builtin_volcengine_app_key();
            if (asr_volcengine && !builtin.empty()) return std::string(builtin);
            return std::nullopt;
        }
        case CredentialKey::VolcengineResourceId:
            if (asr_volcengine) return std::string(kVolcengineDefaultResourceId);
            return std::nullopt;
        case CredentialKey::ArkModelId:
            if (llm_ark) return std::string(kArkDefaultModel);
            return std::nullopt;
        case CredentialKey::ArkEndpoint:
            if (llm_ark) return std::string(kArkDefaultBaseUrl);
            return std::nullopt;
        default: return std::nullopt;
    }
}

void set_credential_field(CredsRoot& record, CredentialKey key, std::optional<std::string> value) {
    if (value && value->empty()) value.reset();
    if (is_llm_key(key)) {
        llm_member(record.providers.llm[record.active.llm], key) = std::move(value);
    } else {
        asr_member(record.providers.asr[record.active.asr], key) = std::move(value);
    }
}

HeaderMap llm_entry_extra_headers(const CredsRoot& record) {
    auto it = record.providers.llm.find(record.active.llm);
    if (it != record.providers.llm.end() && it->second.extra_headers) return *it->second.extra_headers;
    return {};
}

}  // namespace qm::creds
