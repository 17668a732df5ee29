// Account requests against a fake account service: the wire form, the error-to-message table, verification with
// its cache and its care for a session changed in flight, usage reports, and hostile answers.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "account/cloud_account_services.hpp"
#include "account/synced_session.hpp"
#include "account/usage_meter.hpp"
#include "account/verification.hpp"
#include "account_fixture.hpp"
#include "logging/logger.hpp"

namespace qm::account::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUnreachable = "账号服务暂时连不上，请检查网络后再试。";

TEST(AccountErrorMessage, MapsTheFailureTextsToUserMessages) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"HTTP 401: token revoked", "登录已过期，请重新登录账号。"},
        {"HTTP 401: 设备", "登录已过期，请重新登录账号。"},
        {"HTTP 409: 设备数量已达上限", "这个账号绑定设备已满，请在账号页解绑旧设备后再试。"},
        {"HTTP 409: conflict", "HTTP 409: conflict"},
        {"builder error: invalid value for header Authorization", "账号服务暂时连不上，请检查网络后再试。"},
        {"error sending request for url (http://127.0.0.1:1/v1/usage/meter): Connection refused",
         "账号服务暂时连不上，请检查网络后再试。"},
        {"网络连接中断", "账号服务暂时连不上，请检查网络后再试。"},
        {"HTTP 500: m", "账号服务异常： m"},
        {"HTTP 500: HTTP 500: x", "账号服务异常： 账号服务异常： x"},
        {"HTTP 503: busy", "HTTP 503: busy"},
        {"HTTP 200: 余额不足", "HTTP 200: 余额不足"},
        {"HTTP 401: invalid credentials", "账号或密码不正确，请检查后再试。"},
        {"HTTP 409: Customer number already exists", "这个客户编号已经有客户在用，请换一个编号。"},
    };
    for (const auto& c : cases) EXPECT_EQ(account_error_message(c.text), c.message) << c.text;
}

// The service's own texts as the pages show them: Chinese as sent, the known English texts as Chinese sentences,
// any other English as one general sentence.
TEST(AccountErrorMessage, TheServicesEnglishReachesTheUserInChinese) {
    struct Case {
        std::string sent, shown;
    } cases[] = {
        {"invalid credentials", "账号或密码不正确，请检查后再试。"},
        {"Invalid Credentials.", "账号或密码不正确，请检查后再试。"},
        {"customer number already exists", "这个客户编号已经有客户在用，请换一个编号。"},
        {"登录已过期", "登录已过期"},
        {"客户编号 already exists", "客户编号 already exists"},
        {"quota exceeded for today", "账号服务没有完成这次操作，请稍后再试。"},
        {"", "账号服务没有完成这次操作，请稍后再试。"},
    };
    for (const auto& c : cases) EXPECT_EQ(account_service_text(c.sent), c.shown) << c.sent;
}

using AccountRequestsTest = AccountTest;

TEST_F(AccountRequestsTest, BaseAddressComesFromTheEnvironmentOnEveryCall) {
    EXPECT_EQ(account_api_base(), kDefaultAccountApiBase);
    EXPECT_TRUE(std::string(kDefaultAccountApiBase).starts_with("https://"));
    api_base.emplace("FERNCAST_API_BASE", "  \t ");
    EXPECT_EQ(account_api_base(), kDefaultAccountApiBase);

    FakeHttpServer server(200, "{}");
    api_base.emplace("FERNCAST_API_BASE", "  " + server.base() + "//  ");
    EXPECT_EQ(account_api_base(), server.base() + "//");
    store(session_with("tok", "dev"));
    EXPECT_EQ(meter_text_usage("e", "qa_answer", 1, 1, ctx), std::nullopt);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].request_line, "POST /v1/usage/meter HTTP/1.1");
}

// Every status the service may answer with, as the user reads it after a usage report.
TEST_F(AccountRequestsTest, ServiceAnswersBecomeUserMessages) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> message;  // none: success
    } cases[] = {
        {200, R"({"ok":true})", std::nullopt},
        {200, "", std::nullopt},
        {200, "definitely not json", std::nullopt},
        {200, R"({"ok":false,"message":"额度已用完"})", "HTTP 200: 额度已用完"},
        {404, "<html>gone</html>", "HTTP 404: 账号服务返回异常，请稍后再试。"},
        {400, R"({"error":{"message":"a"},"message":"b"})", "HTTP 400: a"},
        {400, R"({"error":"a","message":"b"})", "HTTP 400: b"},
        {400, R"({"message":42})", "HTTP 400: 账号服务返回异常，请稍后再试。"},
        {401, R"({"message":"whatever"})", "登录已过期，请重新登录账号。"},
        {409, R"({"error":{"message":"设备已满"}})", "这个账号绑定设备已满，请在账号页解绑旧设备后再试。"},
        {409, R"({"message":"slot taken"})", "HTTP 409: slot taken"},
        {500, R"({"message":"m"})", "账号服务异常： m"},
        {502, "{", "HTTP 502: 账号服务返回异常，请稍后再试。"},
    };
    for (const auto& c : cases) {
        FakeHttpServer server(c.status, c.body);
        point_at(server);
        store(session_with("tok", "dev"));
        EXPECT_EQ(meter_text_usage("e", "repolish", 3, 4, ctx), c.message) << c.status << " " << c.body;
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(AccountRequestsTest, VerificationBindsReadsTheAccountAndStoresIt) {
    FakeHttpServer server(
        routes({{"/v1/devices/bind", {200, R"({"bound":true})"}}, {kBootstrapTarget, {200, kActiveAccount}}}));
    point_at(server);
    CommercialSession s = session_with("tok-9", "windows_abc");
    s.expires_at = "2027-01-01T00:00:00Z";
    s.account_id = "old";
    store(s);

    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line, "POST /v1/devices/bind HTTP/1.1");
    EXPECT_EQ(requests[0].body, R"({"deviceId":"windows_abc","deviceName":"Windows 设备","platform":"windows"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].request_line, "GET " + kBootstrapTarget + " HTTP/1.1");
    EXPECT_EQ(requests[1].body, "");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-9");
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("X-Client-Platform"), "windows");
        EXPECT_EQ(r.header("X-Client-Version"), "1.0.54");
        EXPECT_EQ(r.header("X-Device-Id"), "windows_abc");
    }
    CommercialSession expected = s;
    expected.account_id = "acc-7";
    expected.email = "u@example.test";
    expected.last_account_status = "active";
    expected.last_verified_at = "2026-01-01T00:00:00+00:00";
    EXPECT_EQ(stored(), expected);
}

TEST_F(AccountRequestsTest, VerificationIsRememberedForExactlyThreeHundredSeconds) {
    FakeHttpServer server(routes({{"/v1/devices/bind", {200, "{}"}}, {kBootstrapTarget, {200, kActiveAccount}}}));
    point_at(server);
    store(session_with("tok", "dev"));
    ASSERT_EQ(verify_commercial_session(ctx), std::nullopt);
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string after_first = testsupport::read_text(session_path());

    clock->advance(300s);
    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    EXPECT_EQ(server.requests().size(), 2u);  // a hit: nothing sent, file untouched
    EXPECT_EQ(testsupport::read_text(session_path()), after_first);

    clock->advance(1s);
    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    EXPECT_EQ(server.requests().size(), 4u);

    // Another token or device identifier misses at once.
    store(session_with("tok", "dev2"));
    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    EXPECT_EQ(server.requests().size(), 6u);
    // So does the same session handed over again by the page.
    ASSERT_TRUE(store_synced_session({"tok", std::nullopt, std::nullopt, std::nullopt, "dev2"}, ctx));
    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    EXPECT_EQ(server.requests().size(), 8u);
}

// A 401 from the service ends the program's session (the pages are told, so theirs ends too); other failures, and
// a 401 for a session that was replaced while the request was out, leave the stored session alone.
TEST_F(AccountRequestsTest, ARefusedSessionIsRemovedAndThePagesAreTold) {
    std::atomic<int> told{0};
    set_session_refused_listener([&] { ++told; });
    struct Case {
        int status;
        bool replaced_in_flight;
        std::optional<std::string> token_after;
        int told;
    } cases[] = {
        {401, false, std::nullopt, 1},
        {403, false, "tok", 0},
        {500, false, "tok", 0},
        {401, true, "tok-new", 0},
    };
    for (const auto& c : cases) {
        told = 0;
        store(session_with("tok", "dev"));
        FakeHttpServer server([&](const RecordedRequest&) {
            if (c.replaced_in_flight) store(session_with("tok-new", "dev"));
            return CannedResponse{c.status, R"({"message":"no"})"};
        });
        point_at(server);
        EXPECT_TRUE(meter_text_usage("e", "repolish", 3, 4, ctx).has_value()) << c.status;
        auto after = stored();
        EXPECT_EQ(after ? std::optional(after->token) : std::nullopt, c.token_after) << c.status;
        EXPECT_EQ(told.load(), c.told) << c.status;
    }
    set_session_refused_listener({});
}

TEST_F(AccountRequestsTest, VerificationRefusals) {
    struct Case {
        std::string name;
        CannedResponse bind, bootstrap;
        std::string message;
        std::size_t requests;
    } cases[] = {
        {"device limit", {409, R"({"error":{"message":"该账号设备数已满"}})"}, {200, kActiveAccount},
         "这个账号绑定设备已满，请在账号页解绑旧设备后再试。", 1},
        {"expired token", {401, "{}"}, {200, kActiveAccount}, "登录已过期，请重新登录账号。", 1},
        {"status upper case", {200, "{}"}, {200, R"({"account":{"status":"ACTIVE"}})"}, "账号已停用，请联系管理员处理。", 2},
        {"status other", {200, "{}"}, {200, R"({"account":{"status":"suspended"}})"}, "账号已停用，请联系管理员处理。", 2},
        {"status missing", {200, "{}"}, {200, R"({"account":{}})"}, "账号已停用，请联系管理员处理。", 2},
        {"account null", {200, "{}"}, {200, R"({"account":null})"}, "账号已停用，请联系管理员处理。", 2},
        {"no account", {200, "{}"}, {200, R"({"user":{}})"}, "账号服务返回异常，请稍后再试。", 2},
        {"not json", {200, "{}"}, {200, "<html>"}, "账号服务返回异常，请稍后再试。", 2},
    };
    for (const auto& c : cases) {
        FakeHttpServer server(routes({{"/v1/devices/bind", c.bind}, {kBootstrapTarget, c.bootstrap}}));
        point_at(server);
        store(session_with("tok", "dev"));
        EXPECT_EQ(verify_commercial_session(ctx), c.message) << c.name;
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        if (c.bind.status == 401)
            EXPECT_EQ(stored(), std::nullopt) << c.name;  // a refused session is over
        else
            EXPECT_EQ(stored(), session_with("tok", "dev")) << c.name;  // the file is left as it was
    }
    // A failure is not remembered: the next verification asks again.
    FakeHttpServer server(routes({{"/v1/devices/bind", {200, "{}"}}, {kBootstrapTarget, {200, kActiveAccount}}}));
    point_at(server);
    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(AccountRequestsTest, AccountFieldsOfTheWrongTypeLeaveTheStoredOnes) {
    FakeHttpServer server(
        routes({{"/v1/devices/bind", {200, "{}"}},
                {kBootstrapTarget, {200, R"({"account":{"status":"active","id":17,"email":null}})"}}}));
    point_at(server);
    CommercialSession s = session_with("tok", "dev");
    s.account_id = "kept";
    s.email = "kept@example.test";
    store(s);
    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    EXPECT_EQ(stored()->account_id, "kept");
    EXPECT_EQ(stored()->email, "kept@example.test");
    EXPECT_EQ(stored()->last_account_status, "active");
}

// The stored session cannot be rewritten (here: files may not grow past 64 bytes): the verification still
// succeeds, says so in the log, and is remembered.
TEST_F(AccountRequestsTest, SaveFailureAfterVerificationIsOnlyLogged) {
    FakeHttpServer server(routes({{"/v1/devices/bind", {200, "{}"}}, {kBootstrapTarget, {200, kActiveAccount}}}));
    point_at(server);
    store(session_with("tok", "dev"));
    const std::string before = testsupport::read_text(session_path());
    log::Capture capture;
    std::optional<std::string> result;
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        result = verify_commercial_session(ctx);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(capture.contains("[commercial] save verified session failed: 写入账号文件失败："));
    EXPECT_EQ(testsupport::read_text(session_path()), before);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(session_path().parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no partial temporary copy is left behind
    EXPECT_EQ(verify_commercial_session(ctx), std::nullopt);
    EXPECT_EQ(server.requests().size(), 2u);  // the second one was a cache hit
}

TEST_F(AccountRequestsTest, SessionChecksComeBeforeAnyRequest) {
    FakeHttpServer server(200, "{}");
    point_at(server);
    EXPECT_EQ(verify_commercial_session(ctx), "请先登录账号后再使用此功能。");
    EXPECT_EQ(meter_asr_usage("e", 0, ctx), "请先登录账号后再使用此功能。");
    EXPECT_EQ(meter_text_usage("e", "qa_answer", 1, 1, ctx), "请先登录账号后再使用此功能。");

    CommercialSession expired = session_with("tok", "dev");
    expired.expires_at = "2025-12-31T23:59:59Z";
    store(expired);
    EXPECT_EQ(verify_commercial_session(ctx), "登录已过期，请重新登录账号。");
    EXPECT_EQ(meter_text_usage("e", "qa_answer", 1, 1, ctx), "登录已过期，请重新登录账号。");
    store(session_with("tok", " "));
    EXPECT_EQ(meter_asr_usage("e", 1.0, ctx), "本机设备没有绑定，请退出后重新登录。");
    EXPECT_TRUE(server.requests().empty());
}

// A damaged session file is reported, never rewritten by the operations that read it.
TEST_F(AccountRequestsTest, DamagedSessionFileIsReportedAndLeftAlone) {
    FakeHttpServer server(200, kActiveAccount);
    point_at(server);
    fs::create_directories(session_path().parent_path());
    const std::string damaged = R"({"token":"tok","deviceId":)";
    testsupport::write_text(session_path(), damaged);
    const std::string message = "读取账号状态失败：解析账号文件失败：" + session_path().string();
    EXPECT_EQ(verify_commercial_session(ctx), message);
    EXPECT_EQ(meter_asr_usage("e", 2.0, ctx), message);
    EXPECT_EQ(meter_text_usage("e", "repolish", 1, 1, ctx), message);
    EXPECT_EQ(testsupport::read_text(session_path()), damaged);
    EXPECT_TRUE(server.requests().empty());
}

// A new sign-in moves a damaged session file aside; the copy kept for inspection no longer holds the old token.
TEST_F(AccountRequestsTest, DamagedSessionFileKeptAsideLosesItsToken) {
    fs::create_directories(session_path().parent_path());
    testsupport::write_text(session_path(), R"({"token":"old-secret-token","deviceId":"dev","expiresAt":)");
    ASSERT_TRUE(store_synced_session({"new-token", std::nullopt, std::nullopt, std::nullopt, "dev"}, ctx));
    EXPECT_EQ(stored(), session_with("new-token", "dev"));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(session_path().parent_path()))
        if (e.path().filename().string().starts_with("commercial_session.json.bad-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testsupport::read_text(kept[0]), R"({"token":"","deviceId":"dev","expiresAt":)");
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SessionTextWithoutToken, EmptiesEveryTokenValueAlsoOneCutOff) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"token": "abc\"def", "email":"a@b"})", R"({"token": "", "email":"a@b"})"},
        {R"({"token":"abc)", R"({"token":")"},
        {R"({"token" : "x"} {"token":"y")", R"({"token" : ""} {"token":"")"},
        {R"({"deviceId":"dev"})", R"({"deviceId":"dev"})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(session_text_without_token(in), out) << in;
}

// A verification whose bootstrap answer the service holds back until release().
class SlowVerification {
public:
    SlowVerification()
        : server_([this](const RecordedRequest& r) -> CannedResponse {
              if (r.target() != kBootstrapTarget) return {200, "{}"};
              arrived_.set_value();
              released_.wait();
              return {200, kActiveAccount};
          }) {}
    const FakeHttpServer& server() const { return server_; }
    void start(const AccountContext& ctx) {
        result_ = std::async(std::launch::async, [ctx] { return verify_commercial_session(ctx); });
    }
    ~SlowVerification() { release(); }
    // True once the verification waits for the service.
    bool in_flight() { return arrived_.get_future().wait_for(10s) == std::future_status::ready; }
    std::optional<std::string> finish() {
        release();
        return result_.get();
    }

private:
    void release() {
        if (!released_flag_.exchange(true)) release_.set_value();
    }
    std::promise<void> arrived_, release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> released_flag_{false};
    FakeHttpServer server_;
    std::future<std::optional<std::string>> result_;
};

// A sign-out that happens while the service is being asked stands: the verification neither recreates the file
// nor lets the feature start.
TEST_F(AccountRequestsTest, SignOutDuringASlowVerificationHolds) {
    store(session_with("tok", "dev"));
    SlowVerification slow;
    point_at(slow.server());
    slow.start(ctx);
    ASSERT_TRUE(slow.in_flight());
    ASSERT_TRUE(store_synced_session({}, ctx));
    EXPECT_EQ(slow.finish(), "请先登录账号后再使用此功能。");
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_FALSE(cached_verification(session_with("tok", "dev"), ctx));
}

TEST_F(AccountRequestsTest, NewSignInDuringASlowVerificationIsNotOverwritten) {
    store(session_with("old-token", "dev"));
    SlowVerification slow;
    point_at(slow.server());
    slow.start(ctx);
    ASSERT_TRUE(slow.in_flight());
    ASSERT_TRUE(store_synced_session({"new-token", std::nullopt, std::nullopt, "second@example.test", "dev"}, ctx));
    slow.finish();
    CommercialSession fresh = session_with("new-token", "dev");
    fresh.email = "second@example.test";
    EXPECT_EQ(stored(), fresh);  // not stamped with the old session's verification
    EXPECT_FALSE(cached_verification(fresh, ctx));
    EXPECT_FALSE(cached_verification(session_with("old-token", "dev"), ctx));
}

TEST_F(AccountRequestsTest, UsageReportBodies) {
    FakeHttpServer server(200, R"({"ok":true})");
    point_at(server);
    store(session_with("tok", "windows_1"));
    EXPECT_EQ(meter_asr_usage("7f1c", 2.345, ctx), std::nullopt);
    EXPECT_EQ(meter_text_usage("7f1c", "repolish", 17, 18, ctx), std::nullopt);
    EXPECT_EQ(meter_asr_usage("nan", std::nan(""), ctx), std::nullopt);
    EXPECT_EQ(meter_asr_usage("zero", 0.0, ctx), std::nullopt);
    EXPECT_EQ(meter_asr_usage("negative", -1.5, ctx), std::nullopt);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.request_line, "POST /v1/usage/meter HTTP/1.1");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
        EXPECT_EQ(r.header("X-Device-Id"), "windows_1");
    }
    EXPECT_EQ(requests[0].body, R"({"audioSeconds":2.345,"deviceId":"windows_1","eventId":"7f1c.asr","type":"asr"})");
    EXPECT_EQ(requests[1].body,
              R"({"deviceId":"windows_1","eventId":"7f1c.text","inputTokens":10,"model":"deepseek-v4-flash",)"
              R"("outputTokens":11,"provider":"client_meter","task":"repolish","type":"manual"})");
    EXPECT_EQ(requests[2].body, R"({"audioSeconds":null,"deviceId":"windows_1","eventId":"nan.asr","type":"asr"})");
}

TEST(TokenEstimate, CharactersOverOnePointSevenRoundedUpAtLeastOne) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1},   {1, 1},     {2, 2},      {17, 10},
                                                             {18, 11}, {170, 100}, {171, 101}};
    for (auto [chars, tokens] : cases) EXPECT_EQ(estimate_tokens(chars), tokens) << chars;
    EXPECT_GT(estimate_tokens(UINT64_MAX), 10'000'000'000'000'000'000ull);  // no wrap-around
}

// The report reaches a service that only comes up after a few refused connections, through the sender's retries.
TEST_F(AccountRequestsTest, UsageReportIsRetriedOnARefusedPort) {
    const uint16_t port = testsupport::refused_port();
    api_base.emplace("FERNCAST_API_BASE", "http://127.0.0.1:" + std::to_string(port));
    store(session_with("tok", "dev"));
    log::Capture capture;
    auto report = std::async(std::launch::async, [&] { return meter_text_usage("late", "voice_polish", 5, 5, ctx); });
    const RunsOut<std::optional<std::string>> runs_out{*clock, report};
    ASSERT_TRUE(drive_retry_waits(capture, *clock, 1, 2));
    // The third attempt has failed too and its wait has begun; the service comes up before it ends.
    ASSERT_TRUE(testsupport::eventually([&] { return retry_warnings(capture) == 3 && clock->sleepers() == 1; }, 30s))
        << retry_warnings(capture) << " retry warnings";
    FakeHttpServer server(200, "{}", port);
    clock->advance(1s);
    EXPECT_EQ(report.get(), std::nullopt);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find(R"("eventId":"late.text")"), std::string::npos);
    EXPECT_TRUE(capture.contains("[net] transient failure (attempt 1/10), retry in 150ms: "));
    EXPECT_TRUE(capture.contains("[net] transient failure (attempt 3/10), retry in 600ms: "));
}

TEST_F(AccountRequestsTest, RefusedEverywhereEndsAsTheUnreachableMessage) {
    const uint16_t port = testsupport::refused_port();
    api_base.emplace("FERNCAST_API_BASE", "http://127.0.0.1:" + std::to_string(port));
    store(session_with("tok", "dev"));
    log::Capture capture;
    auto report = std::async(std::launch::async, [&] { return meter_asr_usage("e", 1.0, ctx); });
    const RunsOut<std::optional<std::string>> runs_out{*clock, report};
    ASSERT_TRUE(drive_retry_waits(capture, *clock, 1, 9));
    EXPECT_EQ(report.get(), kUnreachable);
    EXPECT_EQ(retry_warnings(capture), 9u);
}

// A service that binds the device and then takes the session check and never answers: the check ends at the
// attempt limit with the network sentence, and nothing is stored or remembered.
TEST_F(AccountRequestsTest, BootstrapThatNeverAnswersEndsAsTheUnreachableMessage) {
    std::atomic<bool> released{false};
    FakeHttpServer server([&](const RecordedRequest& r) {
        if (r.target() == kBootstrapTarget)
            while (!released) std::this_thread::sleep_for(10ms);
        return CannedResponse{200, kActiveAccount};
    });
    point_at(server);
    testsupport::ScopedEnv limit(net::kAttemptTimeoutVariable, "1");
    store(session_with("tok", "dev"));
    auto check = std::async(std::launch::async, [&] { return verify_commercial_session(ctx); });
    const bool ended = check.wait_for(20s) == std::future_status::ready;
    released = true;
    ASSERT_TRUE(ended) << "the session check waits on the service for ever";
    EXPECT_EQ(check.get(), std::optional<std::string>(kUnreachable));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target(), kBootstrapTarget);
    EXPECT_EQ(stored()->last_verified_at, std::nullopt);
    EXPECT_FALSE(cached_verification(session_with("tok", "dev"), ctx));
}

// The check before a dictation, against a service that takes the connection and never answers: it ends at its own
// limit with the network sentence (well before the sender's limit of one attempt), or soon after a stop.
TEST_F(AccountRequestsTest, DictationCheckOfASilentServiceEndsAtItsLimitOrItsStop) {
    struct Case {
        const char* name;
        std::optional<std::string> limit_seconds;
        std::optional<std::chrono::seconds> stop_after;
        std::chrono::seconds ends_within;  // after the stop, or after the start
    };
    const Case cases[] = {
        {"its own limit", "2", std::nullopt, 10s},
        {"a stop after three seconds", std::nullopt, 3s, 2s},
    };
    store(session_with("tok", "dev"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SilentPeer service;
        api_base.emplace("FERNCAST_API_BASE", service.base());
        testsupport::ScopedEnv limit(kDictationCheckLimitVariable, c.limit_seconds);
        std::stop_source stop;
        std::atomic<int> asked{0};
        const auto began = std::chrono::steady_clock::now();
        auto check = std::async(std::launch::async, [&] {
            return verify_before_dictation(ctx, stop.get_token(), [&] { ++asked; });
        });
        // Released however the test ends: a check still waiting sees the connection close.
        auto release = [&] {
            stop.request_stop();
            service.release();
            check.wait();
        };
        ASSERT_TRUE(service.wait_for_talking(1, 10s)) << "the service was never asked";
        auto from = began;
        if (c.stop_after) {
            std::this_thread::sleep_until(began + *c.stop_after);  // the user gives up
            from = std::chrono::steady_clock::now();
            stop.request_stop();
        }
        const bool ended = check.wait_until(from + c.ends_within) == std::future_status::ready;
        release();
        ASSERT_TRUE(ended) << "the check went on waiting for the service";
        // A stopped check is refused; what it says is for nobody (the dictation that stopped it shows its own).
        const auto refusal = check.get();
        ASSERT_TRUE(refusal.has_value());
        if (!c.stop_after) {
            EXPECT_EQ(*refusal, kUnreachable);
        }
        EXPECT_EQ(asked.load(), 1);
        EXPECT_EQ(service.connections(), 1u);
        EXPECT_EQ(stored()->last_verified_at, std::nullopt);
    }
}

// A session verified a short while ago is not checked again before a dictation: the service, here one that would
// never answer, is not asked, and the capsule has nothing to wait for.
TEST_F(AccountRequestsTest, DictationCheckOfARecentlyVerifiedSessionAsksNobody) {
    store(session_with("tok", "dev"));
    {
        FakeHttpServer server(routes({{"/v1/devices/bind", {200, "{}"}}, {kBootstrapTarget, {200, kActiveAccount}}}));
        point_at(server);
        int asked = 0;
        ASSERT_EQ(verify_before_dictation(ctx, {}, [&] { ++asked; }), std::nullopt);
        EXPECT_EQ(asked, 1);
        ASSERT_EQ(server.requests().size(), 2u);
    }
    testsupport::SilentPeer service;
    api_base.emplace("FERNCAST_API_BASE", service.base());
    clock->advance(299s);
    int asked = 0;
    EXPECT_EQ(verify_before_dictation(ctx, {}, [&] { ++asked; }), std::nullopt);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(service.connections(), 0u);
}

// What the check knows without asking the service: a refusal of a session that cannot be used, the pass of one
// verified a short while ago, and nothing (the service must be asked) for one not verified or verified too long ago.
TEST_F(AccountRequestsTest, AVerificationIsKnownWithoutAskingOnlyForAnUnusableOrARecentlyVerifiedSession) {
    EXPECT_EQ(known_verification(ctx), std::optional<std::optional<std::string>>(std::string(kLoginRequired)));
    store(session_with("tok", "dev"));
    EXPECT_EQ(known_verification(ctx), std::nullopt);
    {
        FakeHttpServer server(routes({{"/v1/devices/bind", {200, "{}"}}, {kBootstrapTarget, {200, kActiveAccount}}}));
        point_at(server);
        ASSERT_EQ(verify_before_dictation(ctx, {}), std::nullopt);
    }
    clock->advance(300s);
    EXPECT_EQ(known_verification(ctx), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    clock->advance(1s);
    EXPECT_EQ(known_verification(ctx), std::nullopt);
}

TEST_F(AccountRequestsTest, TokenWithAControlCharacterIsNeverSent) {
    FakeHttpServer server(200, "{}");
    point_at(server);
    store(session_with("tok\r\nX-Evil: 1", "dev"));
    EXPECT_EQ(meter_text_usage("e", "qa_answer", 1, 1, ctx), kUnreachable);
    EXPECT_TRUE(server.requests().empty());
}

// Oversized answers are not read: a success counts as an empty answer, an error keeps its status.
TEST_F(AccountRequestsTest, TenMegabyteAnswersAreCutOff) {
    const std::string huge = R"({"account":{"status":"active","pad":")" + std::string(10 * 1024 * 1024, 'x') + "\"}}";
    FakeHttpServer server(
        routes({{"/v1/devices/bind", {200, "{}"}}, {kBootstrapTarget, {200, huge}}, {"/v1/usage/meter", {500, huge}}}));
    point_at(server);
    store(session_with("tok", "dev"));
    log::Capture capture;
    EXPECT_EQ(verify_commercial_session(ctx), "账号服务返回异常，请稍后再试。");
    EXPECT_EQ(meter_asr_usage("e", 1.0, ctx), "账号服务异常： 账号服务返回异常，请稍后再试。");
    EXPECT_TRUE(capture.contains("bytes, read as empty"));
}

TEST_F(AccountRequestsTest, TheTokenNeverReachesTheLog) {
    const std::string token = "tok-very-secret-6f1e";
    log::Capture capture;
    {
        FakeHttpServer server(500, R"({"message":"m"})");
        point_at(server);
        store(session_with(token, "dev"));
        verify_commercial_session(ctx);
        meter_text_usage("e", "qa_answer", 1, 1, ctx);
    }
    const uint16_t port = testsupport::refused_port();
    api_base.emplace("FERNCAST_API_BASE", "http://127.0.0.1:" + std::to_string(port));
    auto report = std::async(std::launch::async, [&] { return meter_asr_usage("e", 1.0, ctx); });
    const RunsOut<std::optional<std::string>> runs_out{*clock, report};
    ASSERT_TRUE(drive_retry_waits(capture, *clock, 1, 9));
    EXPECT_EQ(report.get(), kUnreachable);
    EXPECT_FALSE(capture.messages().empty());
    for (const auto& m : capture.messages()) EXPECT_EQ(m.find(token), std::string::npos) << m;
}

}  // namespace
}  // namespace qm::account::testing

namespace qm::account::testing {
namespace {

// The Coordinator's view of the account: the same verification and metering, as expected values.
TEST_F(AccountRequestsTest, CoordinatorServicesVerifyAndMeter) {
    FakeHttpServer server(routes({{"/v1/devices/bind", {200, "{}"}}, {kBootstrapTarget, {200, kActiveAccount}},
                                  {"/v1/usage/meter", {200, "{}"}}}));
    point_at(server);
    CloudAccountServices services(ctx);
    EXPECT_EQ(services.verify_commercial_session("repolish"),
              std::unexpected(std::string("请先登录账号后再使用此功能。")));
    store(session_with("tok", "dev"));
    EXPECT_TRUE(services.verify_commercial_session("repolish"));
    EXPECT_TRUE(services.meter_text_usage("ev", "repolish", 10, 3));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].body,
              R"({"deviceId":"dev","eventId":"ev.text","inputTokens":6,"model":"deepseek-v4-flash","outputTokens":2,)"
              R"("provider":"client_meter","task":"repolish","type":"manual"})");
}

}  // namespace
}  // namespace qm::account::testing
