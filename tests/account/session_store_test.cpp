// The session file: its exact form, private permissions, the three load outcomes, the validity check and the
// writers' lock.
#include <sys/stat.h>

#include "account_fixture.hpp"
#include "core/time_format.hpp"

namespace qm::account::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using SessionStoreTest = AccountTest;

TEST_F(SessionStoreTest, MinimalRecordIsWrittenWithEveryKeyAndReadsBackEqual) {
    ASSERT_FALSE(fs::exists(dir.path() / "Quillmate"));
    store(session_with("tok-1", "dev-1"));
    EXPECT_EQ(testsupport::read_text(session_path()),
              "{\n"
              "  \"token\": \"tok-1\",\n"
              "  \"expiresAt\": null,\n"
              "  \"accountId\": null,\n"
              "  \"email\": null,\n"
              "  \"deviceId\": \"dev-1\",\n"
              "  \"lastAccountStatus\": null,\n"
              "  \"lastVerifiedAt\": null\n"
              "}");
    EXPECT_EQ(stored(), session_with("tok-1", "dev-1"));

    CommercialSession full = session_with("tok-2", "dev-2");
    full.expires_at = "2026-02-01T00:00:00+08:00";
    full.account_id = "acc";
    full.email = "青禾@example.test";
    full.last_account_status = "active";
    full.last_verified_at = "2026-01-01T00:00:00.120+00:00";
    store(full);
    EXPECT_EQ(stored(), full);
    // Only the session file is left in the folder: no temporary file survives a save.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "Quillmate")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"commercial_session.json"});
}

TEST_F(SessionStoreTest, FileIsPrivateToTheUserEvenOverAnOlderWorldReadableOne) {
    fs::create_directories(session_path().parent_path());
    testsupport::write_text(session_path(), "");
    fs::permissions(session_path(), fs::perms(0644));
    store(session_with("secret-token", "dev"));
    struct stat st {};
    ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionStoreTest, LoadOutcomes) {
    // No file: no session (and the folder now exists).
    auto none = load_commercial_session();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(fs::is_directory(dir.path() / "Quillmate"));

    const std::string parse_error = "解析账号文件失败：" + session_path().string();
    struct Case {
        std::string content;
        std::optional<std::string> error;  // none: no session
    } cases[] = {
        {"", std::nullopt},
        {"  \n\r\n ", parse_error},
        {R"({"token":"t"})", parse_error},                  // no deviceId
        {R"({"token":null,"deviceId":"d"})", parse_error},  // token null
        {R"({"token":"t","deviceId":7})", parse_error},
        {"not json", parse_error},
        {R"({"token":"t","deviceId":"d"} trailing)", parse_error},
    };
    for (const auto& c : cases) {
        testsupport::write_text(session_path(), c.content);
        auto loaded = load_commercial_session();
        if (!c.error) {
            ASSERT_TRUE(loaded) << c.content;
            EXPECT_FALSE(*loaded) << c.content;
        } else {
            ASSERT_FALSE(loaded) << c.content;
            EXPECT_EQ(loaded.error().message(), *c.error) << c.content;
        }
    }
    // Unknown keys are ignored; optional ones may be missing or null.
    testsupport::write_text(session_path(), R"({"deviceId":"d","token":"t","email":null,"plan":{"x":1}})");
    EXPECT_EQ(stored(), session_with("t", "d"));
}

TEST_F(SessionStoreTest, FolderAndFileFailures) {
    {
        testsupport::ScopedEnv no_appdata("APPDATA", std::nullopt), no_xdg("XDG_CONFIG_HOME", std::nullopt),
            no_home("HOME", std::nullopt);
        auto loaded = load_commercial_session();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "APPDATA not set");
        EXPECT_EQ(save_commercial_session(session_with("t", "d")).error().message(), "APPDATA not set");
    }
    // The data folder's place is taken by a file.
    testsupport::write_text(dir.path() / "Quillmate", "x");
    auto blocked = load_commercial_session();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "创建账号目录失败：" + (dir.path() / "Quillmate").string());
    fs::remove(dir.path() / "Quillmate");

    // The session file's place is taken by a folder: reading fails, and so does the replacing rename.
    fs::create_directories(session_path() / "inner");
    auto unreadable = load_commercial_session();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "读取账号文件失败：" + session_path().string());
    auto saved = save_commercial_session(session_with("t", "d"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "保存账号文件失败：" + session_path().string());
    EXPECT_TRUE(fs::is_directory(session_path() / "inner"));
}

TEST_F(SessionStoreTest, ValidityCheck) {
    const auto now = clock->now();
    auto at = [](Clock::SystemTime t) { return timefmt::to_rfc3339(t); };
    struct Case {
        CommercialSession session;
        std::optional<std::string> expires_at;
        std::optional<std::string> message;
    } cases[] = {
        {session_with("   ", "dev"), std::nullopt, "请先登录账号后再使用此功能。"},
        {session_with("\u3000\t", ""), std::nullopt, "请先登录账号后再使用此功能。"},
        {session_with("tok", ""), std::nullopt, "本机设备没有绑定，请退出后重新登录。"},
        {session_with("tok", " \u3000"), std::nullopt, "本机设备没有绑定，请退出后重新登录。"},
        {session_with("tok", "dev"), at(now - 1s), "登录已过期，请重新登录账号。"},
        {session_with("tok", "dev"), "2025-12-31 23:59:59Z", "登录已过期，请重新登录账号。"},
        {session_with("tok", "dev"), "2026-01-01T07:59:59+08:00", "登录已过期，请重新登录账号。"},
        {session_with("tok", "dev"), at(now), std::nullopt},
        {session_with("tok", "dev"), at(now + 1s), std::nullopt},
        {session_with("tok", "dev"), "soon", std::nullopt},
        {session_with("tok", "dev"), std::nullopt, std::nullopt},
    };
    for (auto c : cases) {
        c.session.expires_at = c.expires_at;
        EXPECT_EQ(check_session_valid(c.session, *clock), c.message)
            << c.session.token << " " << c.expires_at.value_or("-");
    }
}

TEST(NonEmptyTrimmed, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(non_empty_trimmed(" a b "), "a b");
    EXPECT_EQ(non_empty_trimmed("\u3000\t"), std::nullopt);
    EXPECT_EQ(non_empty_trimmed("\u3000青禾\n"), "青禾");
    EXPECT_EQ(non_empty_trimmed(""), std::nullopt);
}

TEST(SessionTimestamp, OffsetIsWrittenAndTheFractionIsShortest) {
    using std::chrono::system_clock;
    const auto base = system_clock::time_point(std::chrono::seconds(1'767'225'600));
    EXPECT_EQ(session_timestamp(base), "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(session_timestamp(base + 120ms), "2026-01-01T00:00:00.120+00:00");
    EXPECT_EQ(session_timestamp(base + 1234us), "2026-01-01T00:00:00.001234+00:00");
    EXPECT_EQ(session_timestamp(base + 5ns), "2026-01-01T00:00:00.000000005+00:00");
}

TEST_F(SessionStoreTest, ConditionalSaveLeavesAReplacedOrRemovedSessionAlone) {
    auto mark = [](CommercialSession& s) { s.last_account_status = "active"; };
    store(session_with("tok", "dev"));
    EXPECT_EQ(save_commercial_session_if_current("tok", "other", mark), SaveOutcome::SessionChanged);
    EXPECT_EQ(save_commercial_session_if_current("tok ", "dev", mark), SaveOutcome::SessionChanged);
    EXPECT_EQ(stored(), session_with("tok", "dev"));
    EXPECT_EQ(save_commercial_session_if_current("tok", "dev", mark), SaveOutcome::Saved);
    EXPECT_EQ(stored()->last_account_status, "active");
    {
        auto held = lock_session_file();
        ASSERT_TRUE(delete_commercial_session(held));
        ASSERT_TRUE(delete_commercial_session(held));  // already gone: fine
    }
    EXPECT_EQ(save_commercial_session_if_current("tok", "dev", mark), SaveOutcome::SessionChanged);
    EXPECT_FALSE(fs::exists(session_path()));
}

}  // namespace
}  // namespace qm::account::testing
