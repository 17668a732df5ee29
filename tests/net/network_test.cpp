#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <regex>

#include "logging/logger.hpp"
#include "net/account_response.hpp"
#include "net/retrying_sender.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qm::net {
namespace {
using namespace std::chrono_literals;
using testsupport::FakeHttpServer;

const SessionCredentials kSession{"tok-123", "device-9"};

TEST(RetrySchedule, DoublesFromOneFiftyAndCapsAtNineHundred) {
    const int expected[] = {150, 300, 600, 900, 900, 900, 900, 900, 900};
    for (int n = 1; n <= 9; ++n) EXPECT_EQ(retry_wait(n), std::chrono::milliseconds(expected[n - 1])) << n;
}

TEST(JoinUrl, DropsEveryTrailingSlashOfTheBase) {
    EXPECT_EQ(join_url("https://h.example//", "/api/me"), "https://h.example/api/me");
    EXPECT_EQ(join_url("https://h.example", "/api/me"), "https://h.example/api/me");
}

TEST(ParseAccountError, SuccessValuesAndServiceErrors) {
    struct Case {
        long status;
        std::string body;
        std::optional<std::string> value;  // dump of the success value
        std::optional<std::string> error;
    } cases[] = {
        {200, R"({"a":1})", R"({"a":1})", {}},
        {204, "", "{}", {}},
        {200, "not json", "{}", {}},
        {200, R"({"ok":false,"error":{"message":"bad"}})", {}, "HTTP 200: bad"},
        {500, R"({"error":{"message":"boom"}})", {}, "HTTP 500: boom"},
        {502, "<html>", {}, "HTTP 502: 账号服务返回异常，请稍后再试。"},
        {401, R"({"error":"flat"})", {}, "HTTP 401: 账号服务返回异常，请稍后再试。"},
        {400, R"({"error":{"message":"a"},"message":"b"})", {}, "HTTP 400: a"},
        {400, R"({"error":"a","message":"b"})", {}, "HTTP 400: b"},
        {400, R"({"message":7})", {}, "HTTP 400: 账号服务返回异常，请稍后再试。"},
        {422, R"({"message":""})", {}, "HTTP 422: "},
        {200, R"({"ok":false})", {}, "HTTP 200: 账号服务返回异常，请稍后再试。"},
        {200, R"({"ok":0})", R"({"ok":0})", {}},
        // A broken or hostile service nesting 100,000 levels deep is unreadable, not a crash.
        {200, std::string(100000, '[') + std::string(100000, ']'), "{}", {}},
        {500, R"({"error":{"message":)" + std::string(100000, '[') + std::string(100000, ']') + "}}", {},
         "HTTP 500: 账号服务返回异常，请稍后再试。"},
    };
    for (const auto& c : cases) {
        auto result = parse_account_error(c.status, c.body);
        if (c.value) {
            ASSERT_TRUE(result) << c.body;
            EXPECT_EQ(result->dump(), *c.value);
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error().message(), *c.error);
        }
    }
}

TEST(RetryingSender, GetCarriesTheClientHeadersInOrder) {
    FakeHttpServer server(200, R"({"user":"u"})");
    auto result = send_with_retry(server.base() + "/", kSession, "/api/me");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["user"], "u");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.request_line, "GET /api/me HTTP/1.1");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("X-Client-Platform"), "windows");
    EXPECT_EQ(r.header("X-Client-Version"), "1.0.54");
    EXPECT_EQ(r.header("X-Device-Id"), "device-9");
    EXPECT_EQ(r.header("User-Agent"), "Quillmate/1.0.54");
    std::vector<std::string> order;
    for (const auto& [name, value] : r.headers) {
        if (name == "Authorization" || name == "Accept" || name.starts_with("X-")) order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Authorization", "Accept", "X-Client-Platform", "X-Client-Version",
                                               "X-Device-Id"}));
}

TEST(RetryingSender, PostSendsCompactJsonWithItsContentType) {
    FakeHttpServer server(200, R"({"ok":true})");
    auto result = send_json_with_retry(server.base(), kSession, "/api/usage", nlohmann::json{{"n", 1}, {"s", "x"}});
    ASSERT_TRUE(result);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "POST /api/usage HTTP/1.1");
    EXPECT_EQ(requests[0].body, R"({"n":1,"s":"x"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The GET and the POST each have 75 s per attempt.
    EXPECT_EQ(build_account_request("POST", "u", kSession, &*result).timeout, std::chrono::milliseconds(75000));
    EXPECT_EQ(build_account_request("GET", "u", kSession, nullptr).timeout, std::chrono::milliseconds(75000));
}

// An account service that takes the request and never answers: the attempt ends at its limit, is not retried, and
// fails with the client's send error (which the account layer shows as its network sentence).
TEST(RetryingSender, ServiceThatNeverAnswersEndsTheAttemptAtItsLimit) {
    struct Case {
        const char* name;
        bool post;
        std::optional<std::chrono::milliseconds> context_limit;
        const char* variable;
    } cases[] = {
        {"GET, limit of the context", false, 1s, nullptr},
        {"POST, limit of the context", true, 1s, nullptr},
        {"GET, limit of the environment", false, std::nullopt, "1"},
        {"GET, the context before the environment", false, 1s, "60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> released{false};
        FakeHttpServer server([&](const testsupport::RecordedRequest&) {
            while (!released) std::this_thread::sleep_for(10ms);
            return testsupport::CannedResponse{200, "{}"};
        });
        std::optional<testsupport::ScopedEnv> variable;
        if (c.variable) variable.emplace(kAttemptTimeoutVariable, c.variable);
        SenderContext context;
        context.attempt_timeout = c.context_limit;
        const auto began = std::chrono::steady_clock::now();
        auto result = c.post ? send_json_with_retry(server.base(), kSession, "/v1/devices/bind",
                                                    nlohmann::json::object(), context)
                             : send_with_retry(server.base(), kSession, "/v1/client/bootstrap", context);
        const auto took = std::chrono::steady_clock::now() - began;
        released = true;
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find("error sending request"), std::string::npos)
            << result.error().message();
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 10s);
        EXPECT_EQ(server.requests().size(), 1u) << "the attempt was retried";
    }
}

TEST(RetryingSender, AttemptLimitFromTheEnvironmentIsShorterOnly) {
    struct Case {
        std::optional<const char*> value;
        std::chrono::milliseconds limit;
    } cases[] = {
        {std::nullopt, 75s}, {"", 75s}, {"5", 5s}, {"75", 75s}, {"600", 75s},
        {"0", 75s},          {"-3", 75s}, {"2s", 75s}, {"x", 75s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        testsupport::ScopedEnv variable(kAttemptTimeoutVariable, c.value);
        EXPECT_EQ(account_attempt_timeout(), c.limit);
    }
}

TEST(RetryingSender, BodyWithInvalidUtf8IsAnErrorAndNothingIsSent) {
    FakeHttpServer server(200, "{}");
    auto result = send_json_with_retry(server.base(), kSession, "/api/usage",
                                       nlohmann::json{{"text", std::string("caf\xff")}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "request body holds text that is not UTF-8");
    EXPECT_TRUE(server.requests().empty());
}

TEST(RetryingSender, ErrorStatusIsReadOnceAndNotRetried) {
    FakeHttpServer server(500, R"({"error":{"message":"down"}})");
    log::Capture capture;
    auto result = send_with_retry(server.base(), kSession, "/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "HTTP 500: down");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(capture.contains("[net]"));
}

TEST(RetryingSender, ControlCharacterInDeviceIdFailsWithoutSending) {
    FakeHttpServer server(200, "{}");
    auto clock = std::make_shared<ManualClock>();
    for (const std::string& bad : std::vector<std::string>{"dev\nice", "dev\rice", std::string("dev\0ice", 7), "dev\x7f"}) {
        auto result = send_with_retry(server.base(), {"tok", bad}, "/x", {nullptr, clock});
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find("builder error"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
    // A tab is allowed.
    EXPECT_TRUE(send_with_retry(server.base(), {"tok", "dev\tice"}, "/x"));
}

TEST(RetryingSender, TokenWithLineBreakCannotInjectHeaders) {
    FakeHttpServer server(200, "{}");
    auto result = send_with_retry(server.base(), {"tok\r\nX-Evil: 1", "dev"}, "/x");
    ASSERT_FALSE(result);
    EXPECT_TRUE(server.requests().empty());
}

TEST(RetryingSender, RefusedHostIsTriedTenTimesOnTheSchedule) {
    const uint16_t port = testsupport::refused_port();
    auto clock = std::make_shared<ManualClock>();
    log::Capture capture;
    std::stop_source stop;
    auto future = std::async(std::launch::async, [&] {
        SenderContext context{nullptr, clock};
        context.stop = stop.get_token();
        return send_json_with_retry("http://127.0.0.1:" + std::to_string(port), kSession, "/api/x",
                                    nlohmann::json::object(), context);
    });
    // Stopped however the test ends: a sender still asleep on the clock comes back.
    struct StopAtEnd {
        std::stop_source& stop;
        ~StopAtEnd() { stop.request_stop(); }
    } stop_at_end{stop};
    const int waits[] = {150, 300, 600, 900, 900, 900, 900, 900, 900};
    auto net_warnings = [&] {
        std::size_t n = 0;
        for (const auto& message : capture.messages()) n += message.starts_with("[net]") ? 1 : 0;
        return n;
    };
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        // The sender warns, then sleeps: wait until the (i+1)-th warning's sleep has begun, and check its length.
        ASSERT_TRUE(testsupport::eventually([&] { return net_warnings() == i + 1 && clock->sleepers() == 1; }, 30s))
            << net_warnings() << " warnings, " << clock->sleepers() << " sleeping";
        ASSERT_TRUE(clock->wait_for_sleeper_with(std::chrono::milliseconds(waits[i])))
            << "the wait after attempt " << i + 1 << " is shorter than " << waits[i] << " ms";
        clock->advance(std::chrono::milliseconds(waits[i] - 1));
        EXPECT_EQ(clock->sleepers(), 1) << "woke before " << waits[i] << " ms";
        clock->advance(1ms);
    }
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("127.0.0.1"), std::string::npos);

    std::vector<std::string> warnings;
    for (const auto& record : capture.records()) {
        if (record.level == log::Level::Warn && record.message.starts_with("[net]")) warnings.push_back(record.message);
    }
    ASSERT_EQ(warnings.size(), 9u);
    std::regex line(R"(\[net\] transient failure \(attempt (\d+)/10\), retry in (\d+)ms: .+)");
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(warnings[i], m, line)) << warnings[i];
        EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i + 1));
        EXPECT_EQ(std::stoi(m[2]), waits[i]);
    }
    EXPECT_EQ(clock->sleepers(), 0);
}

TEST(SharedHttpClient, IsBuiltOnceWithTheProgramSettings) {
    auto a = shared_http_client();
    auto b = shared_http_client();
    EXPECT_EQ(a.get(), b.get());
    ASSERT_TRUE(a->settings());
    EXPECT_EQ(a->settings()->user_agent, "Quillmate/1.0.54");
    EXPECT_EQ(a->settings()->connect_timeout, 8s);
    EXPECT_EQ(a->settings()->max_idle_per_host, 8);
}

}  // namespace
}  // namespace qm::net
