#include "polish/codex_auth.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "polish/llm_client.hpp"

namespace qm::polish {

namespace {

std::expected<CodexAuth, LlmError> refuse(std::string message) {
    return std::unexpected(LlmError::auth_unavailable(std::move(message)));
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

TextOrError decode_base64url(std::string_view in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else if (c == '=') continue;
        else return std::unexpected(fmt::format("invalid base64url byte 0x{:02x}", c));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::filesystem::path codex_auth_path() {
    if (const char* v = std::getenv("WORDLARK_CODEX_AUTH_PATH"); v && utf::is_valid_utf8(v)) {
        std::string_view t = text::trim(v);
        if (!t.empty()) return std::filesystem::path(std::string(t));
    }
    std::filesystem::path home;
    if (const char* h = env("HOME")) home = h;
    else if (const char* u = env("USERPROFILE")) home = u;
    else {
        const char* drive = std::getenv("HOMEDRIVE");
        const char* hpath = std::getenv("HOMEPATH");
        if (drive && hpath && !text::trim(drive).empty() && !text::trim(hpath).empty())
            home = utf::sanitize_utf8(drive) + utf::sanitize_utf8(hpath);
        else
            home = ".";
    }
    return home / ".codex" / "auth.json";
}

std::expected<CodexAuth, LlmError> read_codex_auth(const std::filesystem::path& path) {
    return read_codex_auth(path, unix_time_seconds());
}

std::expected<CodexAuth, LlmError> read_codex_auth(const std::filesystem::path& path, std::uint64_t now_secs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec(errno, std::generic_category());
        return refuse(fmt::format("无法读取 Codex 登录文件 {}: {}", path.string(), ec.message()));
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (!utf::is_valid_utf8(text))
        return refuse(fmt::format("无法读取 Codex 登录文件 {}: stream did not contain valid UTF-8", path.string()));
    auto doc = parse_json_text(text);
    if (!doc) return refuse(fmt::format("Codex 登录文件不是合法 JSON: {}", doc.error()));
    if (!doc->is_object() || !doc->contains("tokens") || !(*doc)["tokens"].is_object())
        return refuse("Codex 登录文件缺少 tokens 对象");
    const auto& tokens = (*doc)["tokens"];
    auto text_member = [&](const char* name) -> std::string {
        if (!tokens.contains(name) || !tokens[name].is_string()) return {};
        return std::string(text::trim(tokens[name].get_ref<const std::string&>()));
    };
    CodexAuth auth;
    auth.access_token = text_member("access_token");
    if (auth.access_token.empty()) return refuse("Codex 登录文件缺少 access_token");
    auth.account_id = text_member("account_id");
    if (auth.account_id.empty()) return refuse("Codex 登录文件缺少 account_id");

    const std::size_t dot = auth.access_token.find('.');
    if (dot == std::string::npos) return refuse("Codex access token 不是 JWT 格式");
    const std::size_t second = auth.access_token.find('.', dot + 1);
    const std::string_view payload_text = std::string_view(auth.access_token)
                                              .substr(dot + 1, second == std::string::npos ? std::string::npos
                                                                                           : second - dot - 1);
    auto decoded = decode_base64url(payload_text);
    if (!decoded) return refuse(fmt::format("Codex access token payload 解码失败: {}", decoded.error()));
    auto payload = parse_json_text(*decoded);
    if (!payload) return refuse(fmt::format("Codex access token payload 不是合法 JSON: {}", payload.error()));
    if (!payload->is_object() || !payload->contains("exp") || !(*payload)["exp"].is_number_unsigned())
        return refuse("Codex access token 缺少 exp");
    auth.expires_at = (*payload)["exp"].get<std::uint64_t>();
    if (auto it = payload->find(std::string(kCodexAccountClaim)); it != payload->end() && it->is_string()) {
        if (text::trim(it->get_ref<const std::string&>()) != auth.account_id)
            return refuse("Codex access token 的 account id 与 auth.json 不一致");
    }
    if (auth.expires_at <= now_secs + 60)
        return refuse("Codex access token 已过期或即将过期，请先在 Codex CLI/App 重新登录");
    return auth;
}

}  // namespace qm::polish
