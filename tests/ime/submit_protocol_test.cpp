// The text service's reader and writer of the submit pipe, and its commit hand-over.
#include <gtest/gtest.h>

#include <thread>

#include "core/commit_ticket.hpp"
#include "core/submit_protocol.hpp"
#include "core/text_service_queue.hpp"
#include "support/answer_gate.hpp"

using namespace wordlark;

namespace {

const std::string kValid = R"({"type":"submitText","protocolVersion":1,"sessionId":"s1","text":"hi","createdAt":"x"})";

std::string Answer(std::string_view line, std::int32_t hr = 0, std::u16string* seen_text = nullptr) {
    SubmitTextFn submit = [&](const std::u16string&, const std::u16string& text) {
        if (seen_text) *seen_text = text;
        return hr;
    };
    auto response = HandleSubmitRequest(line, &submit);
    return response ? *response : std::string("<nothing>");
}

std::string Reply(std::string_view session, std::string_view status, std::string_view code) {
    return std::string(R"({"type":"submitResult","protocolVersion":1,"sessionId":")") + std::string(session) +
           R"(","status":")" + std::string(status) + R"(","errorCode":)" + std::string(code) + "}\n";
}

}  // namespace

TEST(SubmitProtocolTest, CommittedAnswerIsByteExact) {
    EXPECT_EQ(Answer(R"({"type":"submitText","protocolVersion":1,"sessionId":"abc","text":"t","createdAt":"c"})"),
              "{\"type\":\"submitResult\",\"protocolVersion\":1,\"sessionId\":\"abc\",\"status\":\"committed\","
              "\"errorCode\":null}\n");
}

TEST(SubmitProtocolTest, RequestTable) {
    struct Case {
        const char* name;
        std::string line;
        std::string expected;
    };
    const std::string protocol_error = Reply("", "failed", "\"protocolError\"");
    std::string exact = R"({"type":"submitText","protocolVersion":1,"sessionId":"s1","text":")";
    exact += std::string(65536 - exact.size() - 2, 'a') + "\"}";
    const Case cases[] = {
        {"valid", kValid, Reply("s1", "committed", "null")},
        {"empty object", "{}", protocol_error},
        {"only type", R"({"type":"submitText"})", protocol_error},
        {"unknown version echoes session", R"({"type":"submitText","protocolVersion":2,"sessionId":"s9","text":"x"})",
         Reply("s9", "failed", "\"protocolError\"")},
        {"version beyond 32 bits", R"({"type":"submitText","sessionId":"s","protocolVersion":4294967297,"text":"x"})",
         Reply("s", "failed", "\"protocolError\"")},
        {"signed version", R"({"type":"submitText","sessionId":"s","protocolVersion":-1,"text":"x"})",
         Reply("s", "failed", "\"protocolError\"")},
        {"other type", R"({"type":"ping","protocolVersion":1,"sessionId":"s","text":"x"})",
         Reply("s", "failed", "\"protocolError\"")},
        {"truncated", R"({"type":"submitText","protocolVersion":1,"sessionId":"s","text":"x)",
         Reply("s", "failed", "\"protocolError\"")},
        {"invalid utf-8 in text",
         "{\"type\":\"submitText\",\"protocolVersion\":1,\"sessionId\":\"s\",\"text\":\"\xC3\x28\"}",
         Reply("s", "failed", "\"protocolError\"")},
        {"control byte in string",
         "{\"type\":\"submitText\",\"protocolVersion\":1,\"sessionId\":\"s\",\"text\":\"a\x01\"}",
         Reply("s", "failed", "\"protocolError\"")},
        {"bad escape", R"({"type":"submitText","protocolVersion":1,"sessionId":"s","text":"\q"})",
         Reply("s", "failed", "\"protocolError\"")},
        {"trailing garbage", kValid + "x", Reply("s1", "failed", "\"protocolError\"")},
        {"carriage return after object", kValid + "\r", Reply("s1", "committed", "null")},
        {"trailing comma", R"({"type":"submitText","protocolVersion":1,"sessionId":"s","text":"x",})",
         Reply("s", "committed", "null")},
        {"unknown scalar keys skipped",
         R"({"a":1,"b":true,"c":null,"type":"submitText","protocolVersion":1,"sessionId":"s","text":"x"})",
         Reply("s", "committed", "null")},
        {"unknown array with comma",
         R"({"a":[1,2],"type":"submitText","protocolVersion":1,"sessionId":"s","text":"x"})", protocol_error},
        {"not an object", "[1]", protocol_error},
        {"exactly 65536 bytes", exact, Reply("s1", "committed", "null")},
        {"control unit in session comes back escaped",
         R"({"type":"submitText","protocolVersion":1,"sessionId":"a\u001f\"b","text":"x"})",
         Reply("a\\u001F\\\"b", "committed", "null")},
        {"lone surrogate in session: nothing written",
         R"({"type":"submitText","protocolVersion":1,"sessionId":"\ud800","text":"x"})", "<nothing>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Answer(c.line), c.expected) << c.name;
}

TEST(SubmitProtocolTest, EscapesAndRawTextCommitTheSameText) {
    std::u16string raw, escaped, pair;
    Answer("{\"type\":\"submitText\",\"protocolVersion\":1,\"sessionId\":\"s\",\"text\":\"\xC3\xA9\"}", 0, &raw);
    Answer(R"({"type":"submitText","protocolVersion":1,"sessionId":"s","text":"\u00E9"})", 0, &escaped);
    Answer(R"({"type":"submitText","protocolVersion":1,"sessionId":"s","text":"\ud83d\ude00"})", 0, &pair);
    EXPECT_EQ(raw, u"\u00e9");
    EXPECT_EQ(escaped, raw);
    EXPECT_EQ(pair, u"\U0001F600");
}

TEST(SubmitProtocolTest, FailureCodeIsRejectedWithUpperCaseHex) {
    EXPECT_EQ(Answer(kValid, static_cast<std::int32_t>(0x800705B4)), Reply("s1", "rejected", "\"hresult:0x800705B4\""));
    EXPECT_EQ(HandleSubmitRequest(kValid, nullptr).value(), Reply("s1", "failed", "\"serviceUnavailable\""));
}

TEST(SubmitProtocolTest, RequestLineReaderLimitsAndEnds) {
    auto reader_of = [](std::vector<std::string> chunks) {
        auto index = std::make_shared<std::size_t>(0);
        return ReadFn([chunks, index](char* buffer, std::size_t capacity) -> ReadChunk {
            if (*index >= chunks.size()) return {ReadOutcome::End, 0};
            const std::string& c = chunks[(*index)++];
            std::size_t n = std::min(capacity, c.size());
            std::copy_n(c.data(), n, buffer);
            return {ReadOutcome::Data, n};
        });
    };
    auto never = [] { return false; };
    std::string line;
    EXPECT_TRUE(ReadRequestLine(reader_of({"ab", "c\nrest"}), never, line));
    EXPECT_EQ(line, "abc");
    EXPECT_TRUE(ReadRequestLine(reader_of({"no newline"}), never, line));  // closed after the object
    EXPECT_EQ(line, "no newline");
    EXPECT_FALSE(ReadRequestLine(reader_of({}), never, line));  // closed without a byte
    std::vector<std::string> many(70, std::string(1024, 'x'));
    EXPECT_TRUE(ReadRequestLine(reader_of(many), never, line));
    EXPECT_EQ(line.size(), kMaxRequestLineBytes);
    // A request whose closing brace is byte 65,537 is cut before it and answered as a protocol error.
    std::string over = R"({"type":"submitText","protocolVersion":1,"sessionId":"s1","text":")";
    over += std::string(65537 - over.size() - 2, 'a') + "\"}\n";
    ASSERT_TRUE(ReadRequestLine(reader_of({over}), never, line));
    EXPECT_EQ(Answer(line), Reply("s1", "failed", "\"protocolError\""));
}

TEST(CommitTicketTest, WithdrawnCommitNeverRunsAndRunningCommitIsAwaited) {
    TextServiceQueue queue;
    std::atomic<int> commits{0};
    // The owning thread is busy until the first submission's waiter has given up.
    qm::testsupport::AnswerGate busy;
    busy.stall();
    queue.SetBeforeEach([&] { busy.wait(); });
    std::thread owner([&] { queue.Run([&](const std::u16string&) { ++commits; return 0; }); });
    EXPECT_EQ(queue.Submit(u"late", std::chrono::milliseconds(20)), kHresultTimeout);
    busy.release();
    EXPECT_EQ(queue.Submit(u"next", std::chrono::seconds(10)), 0);
    queue.Close();
    owner.join();
    EXPECT_EQ(commits.load(), 1);  // only "next": the withdrawn one was skipped
}
