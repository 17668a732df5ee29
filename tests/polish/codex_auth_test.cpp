#include <gtest/gtest.h>

#include <fstream>

#include "polish/codex_auth.hpp"
#include "support/temp_dir.hpp"

namespace qm::polish {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

std::string b64url(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(a[(acc >> bits) & 63]);
        }
    }
    if (bits) out.push_back(a[(acc << (6 - bits)) & 63]);
    return out;
}

std::string token(std::string_view payload) { return "h." + b64url(payload) + ".s"; }

std::string file_json(std::string_view access, std::string_view account) {
    return R"({"tokens":{"access_token":")" + std::string(access) + R"(","account_id":")" + std::string(account) +
           "\"}}";
}

class CodexAuthFile : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::filesystem::path file = dir / "auth.json";
    void write(std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
};

TEST_F(CodexAuthFile, ReadTable) {
    const std::string claim = "\"https://api.openai.com/auth.chatgpt_account_id\"";
    const std::string good_payload = "{\"exp\":" + std::to_string(kNow + 61) + "}";
    struct Case {
        const char* name;
        std::string file;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"valid", file_json(" " + token(good_payload) + " ", " acct-1 "), ""},
        {"not json", "{", "Codex 登录文件不是合法 JSON: "},
        {"no tokens", R"({"x":1})", "Codex 登录文件缺少 tokens 对象"},
        {"blank token", file_json("   ", "a"), "Codex 登录文件缺少 access_token"},
        {"no account", file_json(token(good_payload), ""), "Codex 登录文件缺少 account_id"},
        {"no dot", file_json("abc", "a"), "Codex access token 不是 JWT 格式"},
        {"one dot", file_json("h." + b64url(good_payload), "a"), ""},
        {"padding accepted", file_json("h." + b64url(good_payload) + "==.s", "a"), ""},
        {"plus refused", file_json("h.ab+c.s", "a"), "Codex access token payload 解码失败: invalid base64url byte 0x2b"},
        {"payload not json", file_json(token("nope"), "a"), "Codex access token payload 不是合法 JSON: "},
        {"exp missing", file_json(token("{}"), "a"), "Codex access token 缺少 exp"},
        {"exp decimal", file_json(token("{\"exp\":1.9e9}"), "a"), "Codex access token 缺少 exp"},
        {"exp negative", file_json(token("{\"exp\":-5}"), "a"), "Codex access token 缺少 exp"},
        {"other account", file_json(token("{\"exp\":" + std::to_string(kNow + 100) + "," + claim + ":\"b\"}"), "a"),
         "Codex access token 的 account id 与 auth.json 不一致"},
        {"nested claim ignored",
         file_json(token("{\"exp\":" + std::to_string(kNow + 100) +
                         ",\"https://api.openai.com/auth\":{\"chatgpt_account_id\":\"b\"}}"),
                   "a"),
         ""},
        {"same account with spaces",
         file_json(token("{\"exp\":" + std::to_string(kNow + 100) + "," + claim + ":\" a \"}"), "a"), ""},
        {"expiring at now+60", file_json(token("{\"exp\":" + std::to_string(kNow + 60) + "}"), "a"),
         "Codex access token 已过期或即将过期，请先在 Codex CLI/App 重新登录"},
    };
    for (const auto& c : cases) {
        write(c.file);
        auto auth = read_codex_auth(file, kNow);
        if (c.error.empty()) {
            ASSERT_TRUE(auth.has_value()) << c.name << ": " << auth.error().display();
        } else {
            ASSERT_FALSE(auth.has_value()) << c.name;
            EXPECT_EQ(auth.error().kind, LlmError::Kind::AuthUnavailable);
            EXPECT_TRUE(auth.error().message.starts_with(c.error)) << c.name << ": " << auth.error().message;
            EXPECT_EQ(auth.error().display(), "账号授权不可用：" + auth.error().message);
        }
    }
    write(file_json(" " + token(good_payload) + " ", " acct-1 "));
    auto auth = read_codex_auth(file, kNow);
    EXPECT_EQ(auth->access_token, token(good_payload));
    EXPECT_EQ(auth->account_id, "acct-1");
    EXPECT_EQ(auth->expires_at, kNow + 61);

    auto missing = read_codex_auth(dir / "none.json", kNow);
    EXPECT_TRUE(missing.error().message.starts_with("无法读取 Codex 登录文件 " + (dir / "none.json").string() + ": "));
}

TEST(CodexAuthPath, EnvironmentThenHomeFolders) {
    testsupport::ScopedEnv path("WORDLARK_CODEX_AUTH_PATH", "  /x/my auth.json  ");
    EXPECT_EQ(codex_auth_path(), std::filesystem::path("/x/my auth.json"));
    testsupport::ScopedEnv blank("WORDLARK_CODEX_AUTH_PATH", "   ");
    testsupport::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(codex_auth_path(), std::filesystem::path("/home/u/.codex/auth.json"));
    testsupport::ScopedEnv no_home("HOME", "");
    testsupport::ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(codex_auth_path(), std::filesystem::path("/profile/.codex/auth.json"));
    testsupport::ScopedEnv no_profile("USERPROFILE", "");
    testsupport::ScopedEnv drive("HOMEDRIVE", "");
    EXPECT_EQ(codex_auth_path(), std::filesystem::path("./.codex/auth.json"));
}

}  // namespace
}  // namespace qm::polish
