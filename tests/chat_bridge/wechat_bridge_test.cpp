// The chat-message bridge: the line format, the reading of a growing file (partial lines, truncation, repeats,
// over-long and non-UTF-8 lines), the state's caps, and the configuration file.
#include <gtest/gtest.h>

#include <fstream>

#include "chat_bridge/bridge_line_scanner.hpp"
#include "chat_bridge/wechat_bridge.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace qm::chat_bridge {
namespace {

using nlohmann::json;
using testsupport::TempDir;

void append(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string chat_line(std::string id, std::string content, std::int64_t ts = 1) {
    return json{{"id", id}, {"conversationId", "c1"}, {"content", content}, {"timestamp", ts}}.dump() + "\n";
}

TEST(BridgeLineFormat, ChatAndCompanionLines) {
    struct Case {
        std::string line;
        std::string expected;  // the message's JSON form, or "error: <text>"
    } cases[] = {
        {R"({"conversationId":"c1","timestamp":1700000000,"content":"hi"})",
         R"({"id":"c1:1700000000:hi","conversationId":"c1","conversationName":null,"senderId":null,"senderName":null,"content":"hi","timestamp":1700000000,"kind":"text","isSelf":false})"},
        {R"({"chat_id":"c9","text":" 你好 ","timestamp":"1700000000","sender_name":"张姐","type":"image","is_self":true})",
         R"({"id":"c9:1700000000:你好","conversationId":"c9","conversationName":null,"senderId":null,"senderName":"张姐","content":"你好","timestamp":1700000000,"kind":"image","isSelf":true})"},
        // A fraction, or a string with a leading space, is no timestamp: the next key, else 0.
        {R"({"conversationId":"c1","content":"x","timestamp":1.5,"createTime":"-7"})",
         R"({"id":"c1:-7:x","conversationId":"c1","conversationName":null,"senderId":null,"senderName":null,"content":"x","timestamp":-7,"kind":"text","isSelf":false})"},
        {R"({"conversationId":"c1","content":"x","timestamp":" 5"})",
         R"({"id":"c1:0:x","conversationId":"c1","conversationName":null,"senderId":null,"senderName":null,"content":"x","timestamp":0,"kind":"text","isSelf":false})"},
        // A blank key passes on to the next one; a number is written as its text.
        {R"({"conversationId":"  ","chat_id":"c2","content":"x","id":42,"isSelf":"true","is_self":true})",
         R"({"id":"42","conversationId":"c2","conversationName":null,"senderId":null,"senderName":null,"content":"x","timestamp":0,"kind":"text","isSelf":false})"},
        {R"({"conversationId":42,"message":"m","server_id":"s1","chat_name":"群","senderId":"u1"})",
         R"({"id":"s1","conversationId":"42","conversationName":"群","senderId":"u1","senderName":null,"content":"m","timestamp":0,"kind":"text","isSelf":false})"},
        {R"({"content":"x"})", "error: 缺少 conversationId/chat_id/username"},
        {R"({"conversationId":"c1","content":"   "})", "error: 缺少 content/text/message"},
        {R"([1,2])", "error: 缺少 conversationId/chat_id/username"},
        // Companion lines.
        {R"({"schema":"luchuan.bridge.v1","type":"snapshot.updated","eventId":"e1"})",
         R"({"id":"e1","conversationId":"luchuan","conversationName":null,"senderId":"luchuan","senderName":"鹭川","content":"鹭川客户快照已更新","timestamp":0,"kind":"snapshot.updated","isSelf":true})"},
        {R"({"schema":"luchuan.bridge.v1","type":"snapshot.updated","id":"e2","occurredAt":9,"customerId":"k1","payload":{"followUpAdvice":"","recentSummary":"摘要","displayName":" 张姐 "}})",
         R"({"id":"e2","conversationId":"k1","conversationName":" 张姐 ","senderId":"luchuan","senderName":"鹭川","content":"鹭川客户快照已更新","timestamp":9,"kind":"snapshot.updated","isSelf":true})"},
        {R"({"schema":"luchuan.bridge.v1","eventId":"e3","payload":{"recentSummary":" 最近想做水光 "}})",
         R"({"id":"e3","conversationId":"luchuan","conversationName":null,"senderId":"luchuan","senderName":"鹭川","content":" 最近想做水光 ","timestamp":0,"kind":"luchuan.event","isSelf":true})"},
        {R"({"schema":"luchuan.bridge.v1","type":"current_customer.cleared","eventId":"e4","payload":{"followUpAdvice":7}})",
         R"({"id":"e4","conversationId":"luchuan","conversationName":null,"senderId":"luchuan","senderName":"鹭川","content":"鹭川已结束当前客户跟进","timestamp":0,"kind":"current_customer.cleared","isSelf":true})"},
        {R"({"schema":"luchuan.bridge.v1","type":"x"})", "error: 鹭川联动事件缺少 eventId"},
        // Another schema is a chat line.
        {R"({"schema":"luchuan.bridge.v2","eventId":"e5"})", "error: 缺少 conversationId/chat_id/username"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bridge_line(c.line);
        const std::string got = parsed ? message_json(*parsed).dump() : "error: " + parsed.error();
        EXPECT_EQ(got, c.expected) << c.line;
    }
    EXPECT_FALSE(parse_bridge_line("{\"conversationId\":\"c\"} trailing").has_value());

    // Lines where the one-pass reading must give what the whole-document reading gives: repeated keys (the last
    // one wins), escapes in keys and values, a float where a text is looked up, nested and unknown members, and
    // damaged lines with the document reader's own error.
    struct Same {
        std::string line;
        std::string expected;
    } same[] = {
        {R"({"conversationId":"a","conversationId":"b","content":"x","content":"  ","text":"t"})",
         R"({"id":"b:0:t","conversationId":"b","conversationName":null,"senderId":null,"senderName":null,"content":"t","timestamp":0,"kind":"text","isSelf":false})"},
        {R"({"conversation\u0049d":"c\"1\"","content":"line\nnext \ud83d\ude00","isSelf":true,"isSelf":null,"is_self":true})",
         R"({"id":"c\"1\":0:line\nnext 😀","conversationId":"c\"1\"","conversationName":null,"senderId":null,"senderName":null,"content":"line\nnext 😀","timestamp":0,"kind":"text","isSelf":false})"},
        {R"({"conversationId":"c","content":"x","id":1.5,"timestamp":18446744073709551615,"create_time":-3})",
         R"({"id":"1.5","conversationId":"c","conversationName":null,"senderId":null,"senderName":null,"content":"x","timestamp":-3,"kind":"text","isSelf":false})"},
        {R"({"extra":{"deep":[1,{"a":null}],"s":"\u00e9"},"chat_id":-0,"message":"m","kind":["x"],"type":"voice"})",
         R"({"id":"0:0:m","conversationId":"0","conversationName":null,"senderId":null,"senderName":null,"content":"m","timestamp":0,"kind":"voice","isSelf":false})"},
        {R"({"conversationId":"c","content":"x","unknown":"\q"})", "error"},
        {R"({"conversationId":"c","content":"\ud800"})", "error"},
        {R"({"conversationId":"c","content":"x",})", "error"},
        {R"({"conversationId":"c","content":"x","timestamp":01})", "error"},
    };
    for (const auto& c : same) {
        auto parsed = parse_bridge_line(c.line);
        if (c.expected == "error") {
            ASSERT_FALSE(parsed.has_value()) << c.line;
            EXPECT_TRUE(parsed.error().starts_with("[json.exception.parse_error")) << parsed.error();
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error();
        EXPECT_EQ(message_json(*parsed).dump(), c.expected) << c.line;
    }

    std::string long_text;
    for (int i = 0; i < 40'000; ++i) long_text += "字";
    auto cut = parse_bridge_line(json{{"conversationId", "c"}, {"content", long_text}}.dump());
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->content, long_text.substr(0, 30'000 * 3));
}

// The one-pass reading against the whole-document reading, line by line: for damaged and unusual lines and for
// thousands of random edits of good ones, both give the same message or the same refusal.
std::string outcome(const std::expected<WechatBridgeMessage, std::string>& parsed) {
    return parsed ? message_json_text(*parsed) : "error: " + parsed.error();
}

TEST(BridgeLineFormat, OnePassReadingAgreesWithTheDocumentReader) {
    const std::string lines[] = {
        R"({"id":"m1","conversationId":"c1","senderName":"张姐","content":"您好，请问水光针多少钱？","timestamp":1700000000})",
        R"({ "conversationId" : "c" , "content" : "x\t\"q\"\\ \/ \b\f\n\r \u4f60\u597D \ud83d\ude00" , "isSelf" : false })",
        R"({"conversationId":"c","content":"x","n":[1,-2.5e3,0.1,true,false,null,{"a":[[],{}],"b":"\u00e9"}],"is_self":true})",
        R"({"conversationId":"c","content":"x","timestamp":-9223372036854775808,"id":-0})",
        R"({"conversationId":"c","content":"x","timestamp":9223372036854775808,"create_time":"+12"})",
        R"({"conversationId":"c","content":"x","big":1e400})",
        R"({"conversationId":"c","content":"x","tiny":1e-400})",
        R"({"conversationId":"c","content":"x","id":123456789012345678901234567890})",
        R"({"conversationId":"c","content":"x","k":"\u0000"})",
        R"({"conversationId":"c","content":"\ud83d"})",
        R"({"conversationId":"c","content":"\udc00x"})",
        R"({"conversationId":"c","content":"x","键":"值"})",
        R"({"conversationId":"c","content":"x"} )",
        R"({"conversationId":"c","content":"x"}})",
        R"({"conversationId":"c","content":"x",,})",
        R"({"conversationId":"c" "content":"x"})",
        R"({"conversationId":"c","content":"x","timestamp":-})",
        R"({"conversationId":"c","content":"x","timestamp":1.})",
        R"({"conversationId":"c","content":"x","timestamp":.5})",
        R"({"conversationId":"c","content":"x","flag":tru})",
        R"({"conversationId":"c","content":"x","deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
        R"({"schema":"luchuan.bridge.v1","type":"snapshot.updated","eventId":"e1"})",
        R"({"schema":"luchuan.bridge.v\u0031","eventId":"e1"})",
        R"({"conversationId":"c","content":"x","schema":1})",
        "{\"conversationId\":\"c\",\"content\":\"tab\tinside\"}",
        "{\"conversationId\":\"c\",\"content\":\"\xe4\xbd\"}",
        "{\"conversationId\":\"c\",\"content\":\"x\",\"\xff\":1}",
        R"({})",
        R"(["x"])",
        R"("text")",
    };
    for (const auto& line : lines)
        EXPECT_EQ(outcome(parse_bridge_line(line)), outcome(parse_bridge_line_as_document(line))) << line;

    // Random edits: a byte left out, put in or changed for one that matters to JSON or to UTF-8.
    const std::string bytes = "\"\\{}[],:-+.0123456789eEtfnu \t\r\x80\xbf\xe4\xff";
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    int agreed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = lines[next() % 5];
        for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
            const std::size_t at = next() % (line.size() + 1);
            const char byte = bytes[next() % bytes.size()];
            switch (next() % 3) {
                case 0: if (at < line.size()) line.erase(at, 1); break;
                case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
                default: if (at < line.size()) line[at] = byte; break;
            }
        }
        ASSERT_EQ(outcome(parse_bridge_line(line)), outcome(parse_bridge_line_as_document(line))) << line;
        agreed += parse_bridge_line(line).has_value();
    }
    EXPECT_GT(agreed, 1000);  // the edits left plenty of good lines, not only refusals
}

// The quick trim gives what the plain trim gives, for white space of every width at either end, text that ends in
// Chinese or an emoji, and broken bytes.
TEST(BridgeLineFormat, QuickTrimAgreesWithThePlainTrim) {
    const std::string pieces[] = {" ", "\t", "\u3000", "\u00a0", "\u2029", "\u0085", "a", "水光针", "😀", "\x80",
                                  "\xe3\x80", "\xf0\x9f\x98", "\xe3"};
    std::uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int k = static_cast<int>(next() % 7); k > 0; --k) text += pieces[next() % std::size(pieces)];
        ASSERT_EQ(trim_bridge_text(text), text::trim(text)) << ::testing::PrintToString(text);
    }
}

class BridgeReaderTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir.path() / "chat.jsonl";
    std::shared_ptr<WechatBridgeState> state = std::make_shared<WechatBridgeState>();
    std::vector<std::pair<std::string, std::string>> events;
    BridgeEmitter emit = [this](std::string_view name, std::string_view payload) {
        events.emplace_back(std::string(name), std::string(payload));
    };
    BridgeCursor cursor;
    BridgeReadBuffers buffers;

    void SetUp() override { append(file, ""); }
    std::vector<std::string> delivered() {
        std::vector<std::string> ids;
        for (const auto& [name, payload] : events)
            if (name == "wechat-bridge:message") ids.push_back(json::parse(payload)["id"]);
        return ids;
    }
    BridgePoll poll() { return poll_bridge_once(*state, emit, file, cursor, buffers); }
};

TEST_F(BridgeReaderTest, StartsAtTheEndAndReadsOnlyCompleteLines) {
    for (int i = 0; i < 10; ++i) append(file, chat_line("old" + std::to_string(i), "x"));
    cursor = bridge_start_cursor(file);
    poll();
    EXPECT_TRUE(delivered().empty());

    append(file, chat_line("new", "x"));
    const std::string line = chat_line("split", "两段写入");
    append(file, line.substr(0, 10));
    poll();
    EXPECT_EQ(delivered(), std::vector<std::string>{"new"});
    append(file, line.substr(10));
    poll();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"new", "split"}));

    // Repeats are dropped; a truncated file is read from its start again.
    append(file, chat_line("new", "again"));
    poll();
    EXPECT_EQ(delivered().size(), 2u);
    std::filesystem::resize_file(file, 0);
    append(file, "\r\n  \n" + chat_line("after-truncate", "y"));
    poll();
    EXPECT_EQ(delivered().back(), "after-truncate");
    auto status = state->status();
    EXPECT_EQ(status.received_count, 3u);
    EXPECT_EQ(status.last_message_at, 1);
    EXPECT_EQ(status.last_error, std::nullopt);
}

TEST_F(BridgeReaderTest, BadLinesAreSkippedCountedAndShownOnce) {
    cursor = bridge_start_cursor(file);
    std::string huge = R"({"conversationId":"c","content":")" + std::string(1'048'600, 'a') + "\"}\n";
    append(file, "\xEF\xBB\xBF" + chat_line("bom", "x"));          // a byte-order mark is no white space
    append(file, chat_line("a", "x") + huge + chat_line("b", "x"));  // over the line limit
    append(file, std::string("{\"conversationId\":\"c\",\"content\":\"\xff\"}\n") + chat_line("c", "x"));
    EXPECT_TRUE(poll().changed);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(state->status().skipped_line_count, 2u);

    append(file, std::string("{\"conversationId\":\"c\",\"content\":\"\xc3\x28\"}\n"));
    poll();
    auto status = state->status();
    EXPECT_EQ(status.skipped_line_count, 3u);
    EXPECT_EQ(status.last_error, "桥接消息不是有效 UTF-8，已跳过该行");
    // The reader went past it: the next line arrives, and the error is gone from the next status.
    append(file, chat_line("d", "x"));
    poll();
    EXPECT_EQ(delivered().back(), "d");
    EXPECT_EQ(state->status().last_error, std::nullopt);
    const std::string last_status = [&] {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == "wechat-bridge:status") return it->second;
        return std::string();
    }();
    EXPECT_EQ(json::parse(last_status)["skippedLineCount"], 3);
}

// Lines the reader checks one step at a time (white space around them, a carriage return, a byte-order mark, a
// bad byte inside a string or after the object) among ordinary ones, in one poll.
TEST_F(BridgeReaderTest, EveryKindOfLineInOnePoll) {
    cursor = bridge_start_cursor(file);
    append(file, std::string(R"({"id":"plain","conversationId":"c","content":"x"})") + "\n" +
                     "  {\"id\":\"spaces\",\"conversationId\":\"c\",\"content\":\"x\"}\t\n" +
                     "{\"id\":\"crlf\",\"conversationId\":\"c\",\"content\":\"x\"}\r\n" +
                     "{\"id\":\"wide-space\",\"conversationId\":\"c\",\"content\":\"x\"}\u3000\n" +
                     "\xEF\xBB\xBF{\"id\":\"bom\",\"conversationId\":\"c\",\"content\":\"x\"}\n" +
                     "{\"id\":\"bad-byte\",\"conversationId\":\"c\",\"content\":\"\xe4\xbd\"}\n" +
                     "{\"id\":\"bad-after\",\"conversationId\":\"c\",\"content\":\"x\"}\xff\n" +
                     R"({"id":"escaped","conversationId":"c","content":" \u4f60\u597d\n"})" + "\n" +
                     R"({"id":2.50,"conversationId":"c","content":"x"})" + "\n" +
                     R"({"conversationId":"c","content":"no id","timestamp":"17"})" + "\n" +
                     R"({"schema":"luchuan.bridge.v1","eventId":"companion"})" + "\n" +
                     R"({"id":"plain","conversationId":"c","content":"repeat"})" + "\n" +
                     R"({"content":"refused"})" + "\n");
    poll();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"plain", "spaces", "crlf", "wide-space", "escaped", "2.5",
                                                     "c:17:no id", "companion"}));
    for (const auto& [name, payload] : events)
        if (name == "wechat-bridge:message" && json::parse(payload)["id"] == "escaped")
            EXPECT_EQ(json::parse(payload)["content"], "你好");
    const auto status = state->status();
    EXPECT_EQ(status.skipped_line_count, 2u);
    EXPECT_EQ(status.last_error, "忽略了一条无效消息：缺少 conversationId/chat_id/username");
}

TEST_F(BridgeReaderTest, AMalformedLineIsReportedOnceAndTheRestDelivered) {
    cursor = bridge_start_cursor(file);
    append(file, "not json\n" + chat_line("ok", "x"));
    poll();
    EXPECT_EQ(delivered(), std::vector<std::string>{"ok"});
    // The accepted message after it cleared the error.
    EXPECT_EQ(state->status().last_error, std::nullopt);
    append(file, "{\"content\":\"x\"}\n");
    poll();
    EXPECT_EQ(state->status().last_error, "忽略了一条无效消息：缺少 conversationId/chat_id/username");
}

TEST_F(BridgeReaderTest, AnOverLongLineWithoutItsEndIsSkippedAsItGoesByWithBoundedReads) {
    cursor = bridge_start_cursor(file);
    // 5 MB in a line whose end has not been written yet: each read takes at most one chunk.
    append(file, chat_line("before", "x") + "{\"content\":\"" + std::string(5 * 1024 * 1024, 'z'));
    BridgeCursor c;
    constexpr std::size_t kChunk = 2 * 1024 * 1024;
    auto batch = read_bridge_lines(file, c, kChunk);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->lines.size(), 1u);
    EXPECT_LE(batch->cursor.offset, kChunk);
    EXPECT_TRUE(batch->more);
    int reads = 1;
    while (batch->more && reads < 20) {
        batch = read_bridge_lines(file, batch->cursor, kChunk);
        ASSERT_TRUE(batch.has_value());
        EXPECT_TRUE(batch->lines.empty());
        ++reads;
    }
    EXPECT_TRUE(batch->cursor.skipping);
    append(file, "\"}\n" + chat_line("after", "x"));
    batch = read_bridge_lines(file, batch->cursor, kChunk);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->lines.size(), 2u);
    EXPECT_EQ(batch->lines[0].problem, "单条桥接消息超过 1 MB，已跳过该行");
    EXPECT_EQ(json::parse(batch->lines[1].text)["id"], "after");
}

TEST_F(BridgeReaderTest, AMissingFileIsReportedOnceAndReadingResumes) {
    std::filesystem::remove(file);
    EXPECT_TRUE(poll().changed);
    EXPECT_FALSE(poll().changed);  // the same failure again: no new status
    EXPECT_TRUE(state->status().last_error->starts_with("无法读取桥接文件："));
    append(file, chat_line("first", "x"));
    poll();
    EXPECT_EQ(delivered(), std::vector<std::string>{"first"});
}

TEST(BridgeState, CapsOnRecentMessagesAndRememberedIds) {
    WechatBridgeState state;
    auto message = [](int i) {
        WechatBridgeMessage m;
        m.id = "m" + std::to_string(i);
        m.conversation_id = "c";
        m.content = "x";
        m.timestamp = i;
        return m;
    };
    for (int i = 0; i < 1001; ++i) ASSERT_TRUE(state.remember(message(i)));
    auto recent = state.recent_messages();
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front().id, "m1000");
    EXPECT_EQ(recent.back().id, "m801");
    // The 1,001st id pushed the first out: it is accepted again; the second is still a repeat.
    EXPECT_TRUE(state.remember(message(0)));
    EXPECT_FALSE(state.remember(message(2)));
    EXPECT_EQ(state.status().received_count, 1002u);
}

TEST(BridgeState, ARunFollowsTheConfigurationAndEndsWithTheNextOne) {
    WechatBridgeState state;
    state.set_config({true, "/a.jsonl"});
    EXPECT_TRUE(state.set_last_error("旧错误"));
    EXPECT_FALSE(state.set_last_error("旧错误"));  // the same text again: no change

    const auto first = state.begin_run();
    EXPECT_EQ(first.config, (WechatBridgeConfig{true, "/a.jsonl"}));
    EXPECT_TRUE(state.is_current(first.generation));
    auto status = state.status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.last_error, std::nullopt);  // a restart forgets the last error

    state.set_config({false, ""});
    const auto second = state.begin_run();
    EXPECT_FALSE(state.is_current(first.generation));  // the earlier reader ends at its next poll
    EXPECT_TRUE(state.is_current(second.generation));
    EXPECT_FALSE(state.status().running);

    state.count_skipped_line();
    state.stop_readers();
    EXPECT_FALSE(state.is_current(second.generation));
    status = state.status();  // stopping the readers leaves the status as it was
    EXPECT_EQ(status.skipped_line_count, 1u);
    EXPECT_EQ(status.config, (WechatBridgeConfig{false, ""}));
    EXPECT_FALSE(state.clear_last_error());
}

TEST(BridgeConfig, FileFormat) {
    EXPECT_EQ(serialize_bridge_config({true, "/home/u/chat.jsonl"}).value_or(""),
              "{\n  \"enabled\": true,\n  \"jsonlPath\": \"/home/u/chat.jsonl\"\n}");
    // A path whose bytes are not UTF-8 cannot be written as JSON text: refused, not written broken.
    EXPECT_FALSE(serialize_bridge_config({false, "/a\xFF.jsonl"}));
    struct Case {
        std::string text;
        std::optional<WechatBridgeConfig> expected;
    } cases[] = {
        {R"({"enabled":true,"jsonlPath":"/a.jsonl","other":1})", WechatBridgeConfig{true, "/a.jsonl"}},
        {R"({"enabled":true})", std::nullopt},
        {R"({"enabled":"yes","jsonlPath":""})", std::nullopt},
        {R"({"enabled":true,"jsonlPath":"/a","enabled":false})", std::nullopt},
        {R"({"enabled":true,"jsonlPath":"/a"} x)", std::nullopt},
        {R"({"enabled":false,"jsonlPath":"/a","nested":{"k":1,"k":2}})", WechatBridgeConfig{false, "/a"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bridge_config(c.text);
        EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.expected) << c.text;
    }
}

// The stored configuration as a user's machine holds it: written by the page command, read back at start-up.
class BridgeConfigFileTest : public ::testing::Test {
protected:
    TempDir dir;
    testsupport::ScopedEnv appdata{"APPDATA", dir.path().string()};
    framework::Builder builder{[] {
        framework::AppConfig config;
        config.identifier = "com.example.bridge-test";
        return config;
    }()};
    framework::AppHandle app = builder.handle();
    std::filesystem::path folder = dir.path() / "com.example.bridge-test";
    std::filesystem::path file = folder / "wechat-replica-bridge.json";

    void store(std::string_view bytes) {
        std::filesystem::create_directories(folder);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string stored() {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> folder_names() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(BridgeConfigFileTest, SavedBytesAreTwoSpaceJsonWithTheKeysInOrder) {
    struct Case {
        std::string path;
        std::string bytes;
    } cases[] = {
        {" later.jsonl ", "{\n  \"enabled\": false,\n  \"jsonlPath\": \"later.jsonl\"\n}"},
        {"", "{\n  \"enabled\": false,\n  \"jsonlPath\": \"\"\n}"},
        {"/家/聊天 \"引号\" \\ 记录/a.jsonl",
         "{\n  \"enabled\": false,\n  \"jsonlPath\": \"/家/聊天 \\\"引号\\\" \\\\ 记录/a.jsonl\"\n}"},
        {"/a\x01" "b\tc.jsonl", "{\n  \"enabled\": false,\n  \"jsonlPath\": \"/a\\u0001b\\tc.jsonl\"\n}"},
    };
    auto state = std::make_shared<WechatBridgeState>();
    for (const auto& c : cases) {
        auto saved = configure_wechat_bridge(state, app, false, c.path);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(stored(), c.bytes) << c.path;
        // Nothing but the file itself is left in the folder.
        EXPECT_EQ(folder_names(), std::vector<std::string>{"wechat-replica-bridge.json"});
    }
    // An enabled choice is saved under its real path.
    const auto chat = dir.path() / "chat.ndjson";
    std::ofstream(chat) << "";
    auto on = configure_wechat_bridge(state, app, true, chat.string());
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(stored(), "{\n  \"enabled\": true,\n  \"jsonlPath\": " + json(chat.string()).dump() + "\n}");
    state->stop_readers();
}

TEST_F(BridgeConfigFileTest, StartUpReadsTheStoredFileAndKeepsTheDefaultOnAnyFault) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: no file
        WechatBridgeConfig loaded;
        std::string log;  // a fragment of the warning, empty when none is logged
    } cases[] = {
        {"no file", std::nullopt, {}, ""},
        {"unknown keys",
         R"({"other":[1,{"k":1,"k":2}],"enabled":false,"jsonlPath":"/a.jsonl","more":null})",
         {false, "/a.jsonl"},
         ""},
        {"pretty, with white space after",
         "{\n  \"enabled\": false,\n  \"jsonlPath\": \"/b\"\n}\n\n",
         {false, "/b"},
         ""},
        {"missing path",
         R"({"enabled":false})",
         {},
         "[wechat-bridge] load config failed: 桥接配置格式错误：missing field `jsonlPath`"},
        {"missing switch",
         R"({"jsonlPath":"/a"})",
         {},
         "[wechat-bridge] load config failed: 桥接配置格式错误：missing field `enabled`"},
        {"key twice",
         R"({"enabled":false,"jsonlPath":"/a","enabled":false})",
         {},
         "[wechat-bridge] load config failed: 桥接配置格式错误：duplicate field `enabled`"},
        {"other key twice",
         R"({"other":1,"enabled":false,"other":2,"jsonlPath":"/a"})",
         {},
         "[wechat-bridge] load config failed: 桥接配置格式错误：duplicate field `other`"},
        {"empty", "", {}, "[wechat-bridge] load config failed: 桥接配置格式错误："},
        {"wrong type", R"({"enabled":"no","jsonlPath":"/a"})", {}, "expected a boolean"},
        {"damaged", R"({"enabled":false,"jsonlPa)", {}, "[wechat-bridge] load config failed: 桥接配置格式错误："},
        {"trailing text",
         R"({"enabled":false,"jsonlPath":"/a"} x)",
         {},
         "[wechat-bridge] load config failed: 桥接配置格式错误："},
        {"not an object", "[false,\"/a\"]", {}, "[wechat-bridge] load config failed: 桥接配置格式错误："},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        if (c.bytes) store(*c.bytes);
        log::Capture capture;
        auto state = std::make_shared<WechatBridgeState>();
        load_wechat_bridge_config(state, app);
        EXPECT_EQ(state->status().config, c.loaded) << c.name;
        if (c.log.empty())
            EXPECT_TRUE(capture.messages().empty()) << c.name;
        else
            EXPECT_TRUE(capture.contains(c.log)) << c.name << ": " << testing::PrintToString(capture.messages());
        // A file that cannot be read is left as it was.
        if (c.bytes) EXPECT_EQ(stored(), *c.bytes) << c.name;
    }
}

TEST_F(BridgeConfigFileTest, AFileThatCannotBeReadIsAReadFault) {
    std::filesystem::create_directories(file);  // a folder where the file should be
    log::Capture capture;
    auto state = std::make_shared<WechatBridgeState>();
    load_wechat_bridge_config(state, app);
    EXPECT_EQ(state->status().config, WechatBridgeConfig{});
    EXPECT_TRUE(capture.contains("[wechat-bridge] load config failed: 读取桥接配置失败："))
        << testing::PrintToString(capture.messages());
}

}  // namespace
}  // namespace qm::chat_bridge
