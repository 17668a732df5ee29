// Status codes with their standard phrases, and the cap on error answers that every request of the client gets.
#include <gtest/gtest.h>

#include <atomic>

#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "net/retrying_sender.hpp"
#include "support/scripted_http_server.hpp"

namespace qm::net {
namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;

TEST(HttpStatusLine, StandardCodesCarryTheirPhraseOthersAreUnknown) {
    const std::pair<long, const char*> rows[] = {
        {200, "200 OK"},           {206, "206 Partial Content"},       {301, "301 Moved Permanently"},
        {401, "401 Unauthorized"}, {404, "404 Not Found"},             {410, "410 Gone"},
        {416, "416 Range Not Satisfiable"}, {429, "429 Too Many Requests"}, {451, "451 Unavailable For Legal Reasons"},
        {503, "503 Service Unavailable"},   {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"}, {499, "499 <unknown status code>"}, {0, "0 <unknown status code>"},
    };
    for (const auto& [code, line] : rows) EXPECT_EQ(status_line(code), line) << code;
}

// An error answer far larger than any real error text: the client keeps none of it and closes the connection,
// whatever else the request asked for; a small error answer is read whole; a success answer is not capped.
TEST(HttpErrorAnswers, ABodyOverTheCapIsDroppedForEveryKindOfRequest) {
    constexpr std::size_t kHuge = 8 * 1024 * 1024;
    std::atomic<bool> huge_write_failed{false};
    ScriptedHttpServer server([&](const RecordedRequest& r, ScriptedConnection& c) {
        if (r.request_line.starts_with("GET /small")) {
            c.whole(503, "text/plain", "busy");
        } else if (r.request_line.starts_with("GET /ok")) {
            c.whole(200, "text/plain", std::string(200 * 1024, 'o'));
        } else {
            const std::string head = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(kHuge) + "\r\nConnection: close\r\n\r\n";
            if (!c.write(head)) return;
            const std::string block(64 * 1024, 'e');
            for (std::size_t sent = 0; sent < kHuge; sent += block.size()) {
                if (!c.write(block)) {
                    huge_write_failed = true;
                    return;
                }
            }
        }
    });
    HttpClient client(std::nullopt);

    struct Row {
        const char* name;
        std::function<void(HttpRequest&)> shape;
    };
    const Row rows[] = {
        {"plain", [](HttpRequest&) {}},
        {"streamed", [](HttpRequest& r) { r.on_body_chunk = [](std::string_view) { return true; }; }},
        {"own larger cap", [](HttpRequest& r) { r.max_response_bytes = 16 * 1024 * 1024; }},
        {"ranged", [](HttpRequest& r) { r.header("Range", "bytes=0-99"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request;
        request.url = server.base() + "/huge";
        row.shape(request);
        auto answer = client.send(request);
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status, 503);
        EXPECT_TRUE(answer->body.empty());
        EXPECT_TRUE(answer->error_body_dropped);
        EXPECT_FALSE(answer->body_over_limit);
    }
    EXPECT_TRUE(huge_write_failed) << "the client closed the connection instead of reading on";

    HttpRequest small;
    small.url = server.base() + "/small";
    auto busy = client.send(small);
    EXPECT_EQ(busy->body, "busy");
    EXPECT_FALSE(busy->error_body_dropped);

    HttpRequest ok;
    ok.url = server.base() + "/ok";
    EXPECT_EQ(client.send(ok)->body.size(), 200u * 1024);
}

// The account senders read an error answer over the cap as an unreadable body: the service's general text.
TEST(HttpErrorAnswers, TheAccountSenderReadsADroppedBodyAsEmpty) {
    ScriptedHttpServer server([](const RecordedRequest&, ScriptedConnection& c) {
        const std::string message = R"({"error":{"message":")" + std::string(100 * 1024, 'm') + R"("}})";
        c.whole(500, "application/json", message);
    });
    SenderContext context;
    context.client = std::make_shared<HttpClient>(std::nullopt);
    auto result = send_with_retry(server.base(), SessionCredentials{"token", "device"}, "/v1/me", context);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "HTTP 500: 账号服务返回异常，请稍后再试。");
}

}  // namespace
}  // namespace qm::net
