// The desktop program's side of the submit pipe, against scripted pipes and against the real text-service host.
#include <gtest/gtest.h>

#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "insertion/windows_ime_ipc.hpp"
#include "logging/logger.hpp"
#include "support/answer_gate.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using namespace qm::insertion;
using platform::PipeWait;

namespace {

std::string pipe_name(std::uint32_t pid, std::uint32_t tid) {
    return "\\\\.\\pipe\\WordlarkImeSubmit-" + std::to_string(pid) + "-" + std::to_string(tid);
}

// Pipes whose probes and openings a test scripts.
class ScriptedPipes final : public platform::NamedPipes {
public:
    std::vector<std::string> listing;
    std::map<std::string, std::expected<PipeWait, platform::PipeOsError>> probes;
    std::map<std::string, platform::PipeOsError> open_failures;
    std::vector<std::string> opened;

    std::optional<std::vector<std::string>> list() override { return listing; }
    std::expected<PipeWait, platform::PipeOsError> wait(const std::string& path, std::chrono::milliseconds) override {
        auto it = probes.find(path);
        return it == probes.end() ? std::expected<PipeWait, platform::PipeOsError>(PipeWait::NotReady) : it->second;
    }
    std::expected<std::unique_ptr<platform::PipeConnection>, platform::PipeOsError> open(
        const std::string& path) override {
        opened.push_back(path);
        if (auto it = open_failures.find(path); it != open_failures.end()) return std::unexpected(it->second);
        return std::unexpected(platform::PipeOsError{0, "scripted pipe has no server"});
    }
};

std::optional<ImeTarget> target(std::uint32_t pid, std::uint32_t tid) { return ImeTarget{pid, tid}; }

// A wordlark-ime-host child serving the pipe of its own process id.
struct Host {
    explicit Host(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{QM_IME_HOST};
        argv.insert(argv.end(), options.begin(), options.end());
        process = std::make_unique<testsupport::ChildProcess>(argv);
        auto first = process->read_line(std::chrono::seconds(10));
        if (first) pid = static_cast<std::uint32_t>(std::stoul(*first));
    }
    std::unique_ptr<testsupport::ChildProcess> process;
    std::uint32_t pid = 0;
};

class ImePipeClientTest : public ::testing::Test {
protected:
    testsupport::TempDir runtime;
    testsupport::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
};

}  // namespace

TEST(ImePipeMessageTest, EncodesCompactlyAndDecodesEveryVariant) {
    auto line =
        encode_ime_pipe_message(SubmitTextMessage{1, "s\"1", "a\tb\x01/\xE4\xB8\xAD\x7F", "2026-12-17T00:00:00+00:00"});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "{\"type\":\"submitText\",\"protocolVersion\":1,\"sessionId\":\"s\\\"1\",\"text\":\"a\\tb\\u0001/"
                     "\xE4\xB8\xAD\x7F\",\"createdAt\":\"2026-12-17T00:00:00+00:00\"}\n");
    auto back = parse_ime_pipe_message(*line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<SubmitTextMessage>(*back).text, "a\tb\x01/\xE4\xB8\xAD\x7F");

    auto reply = parse_ime_pipe_message(
        R"({"sessionId":"x","status":"rejected","protocolVersion":1,"type":"submitResult","extra":[1]})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::get<SubmitResultMessage>(*reply),
              (SubmitResultMessage{1, "x", ImeSubmitStatus::Rejected, std::nullopt}));

    struct Case {
        const char* line;
        const char* error;
    };
    const Case bad[] = {
        {R"({"type":"submitResult","protocolVersion":1,"status":"committed"})", "missing field `sessionId`"},
        {R"({"type":"submitResult","protocolVersion":1,"sessionId":"s","status":"done"})",
         "unknown variant `done`, expected one of `committed`, `rejected`, `failed`"},
        {R"({"protocolVersion":1})", "missing field `type`"},
        {R"({"type":"hello","protocolVersion":1})",
         "unknown variant `hello`, expected one of `submitText`, `submitResult`, `clientReady`, `cancelSession`, `ping`"},
        {R"({"type":"ping","protocolVersion":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"ping","protocolVersion":1} x)", "trailing characters at line 1 column 37"},
    };
    for (const auto& c : bad) {
        auto parsed = parse_ime_pipe_message(c.line);
        ASSERT_FALSE(parsed.has_value()) << c.line;
        EXPECT_EQ(parsed.error().text(), c.error) << c.line;
    }
}

TEST(ImePipeClientCandidatesTest, ExactPathFirstThenSameProcessPipesInByteOrder) {
    ScriptedPipes pipes;
    pipes.listing = {pipe_name(1234, 99), pipe_name(1234, 100), "\\\\.\\pipe\\WordlarkImeSubmit-1234-",
                     "\\\\.\\pipe\\WordlarkImeSubmit-1234-12a", pipe_name(12345, 7), pipe_name(1234, 5),
                     pipe_name(1234, 100), "\\\\.\\pipe\\other"};
    EXPECT_EQ(ime_pipe_candidates(pipes, 1234, 5),
              (std::vector<std::string>{pipe_name(1234, 5), pipe_name(1234, 100), pipe_name(1234, 99)}));
}

TEST(ImePipeClientCandidatesTest, ProbeCodesAreClassified) {
    ScriptedPipes pipes;
    auto code = [&](int c) {
        pipes.probes["p"] = std::unexpected(platform::PipeOsError{c, "x"});
        return wait_for_ime_pipe(pipes, "p");
    };
    EXPECT_EQ(code(2).value(), PipeWait::NotReady);
    EXPECT_EQ(code(231).value(), PipeWait::NotReady);
    EXPECT_EQ(code(121).value(), PipeWait::TimedOut);
    EXPECT_EQ(code(5).error(), "WaitNamedPipeW failed with OS error 5");
}

TEST(ImePipeClientCandidatesTest, ConnectPhaseOutcomes) {
    {  // no target: nothing is touched
        ScriptedPipes pipes;
        EXPECT_EQ(submit_text_to_ime(pipes, "s", "t", "c", std::nullopt).error().kind(), ImeIpcError::Kind::NotReady);
        EXPECT_TRUE(pipes.opened.empty());
    }
    {  // nothing there for the whole window: NotReady after about 700 ms
        ScriptedPipes pipes;
        auto start = std::chrono::steady_clock::now();
        auto r = submit_text_to_ime(pipes, "s", "t", "c", target(1234, 5));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.error().text(), "no Wordlark IME client is ready");
        EXPECT_GE(took, std::chrono::milliseconds(700));
        EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
    {  // busy with another client until the deadline
        ScriptedPipes pipes;
        pipes.probes[pipe_name(1234, 5)] = PipeWait::TimedOut;
        EXPECT_EQ(submit_text_to_ime(pipes, "s", "t", "c", target(1234, 5)).error().text(),
                  "Wordlark IME IPC timed out");
    }
    {  // access denied ends the call at once, although another candidate follows
        ScriptedPipes pipes;
        pipes.listing = {pipe_name(1234, 6)};
        pipes.probes[pipe_name(1234, 5)] = PipeWait::Ready;
        pipes.probes[pipe_name(1234, 6)] = PipeWait::Ready;
        pipes.open_failures[pipe_name(1234, 5)] = platform::PipeOsError{5, "Access is denied. (os error 5)"};
        auto r = submit_text_to_ime(pipes, "s", "t", "c", target(1234, 5));
        EXPECT_EQ(r.error(), ImeIpcError::io("Access is denied. (os error 5)"));
        EXPECT_EQ(pipes.opened, std::vector<std::string>{pipe_name(1234, 5)});
    }
}

TEST(ImePipeClientCandidatesTest, MatchingTheReply) {
    PendingImeSubmit pending{"abc", false};
    EXPECT_EQ(match_submit_result(pending, "abd", ImeSubmitStatus::Committed).error(),
              "submit result belongs to a different session");
    EXPECT_EQ(match_submit_result(pending, "abc", ImeSubmitStatus::Rejected).value(), ImeSubmitStatus::Rejected);
    EXPECT_EQ(match_submit_result(pending, "abc", ImeSubmitStatus::Committed).error(),
              "submit result arrived after completion");
}

TEST_F(ImePipeClientTest, CommittedRoundTripWithTheRealHost) {
    Host host;
    ASSERT_NE(host.pid, 0u);
    auto pipes = platform::default_named_pipes();

    // Byte-exact lines: the request as the encoder writes it, the answer as the service writes it.
    auto request = encode_ime_pipe_message(SubmitTextMessage{1, "abc", "你好, world 😀", "2026-12-17T00:00:00+00:00"});
    EXPECT_EQ(*request, "{\"type\":\"submitText\",\"protocolVersion\":1,\"sessionId\":\"abc\",\"text\":\"你好, world 😀\","
                        "\"createdAt\":\"2026-12-17T00:00:00+00:00\"}\n");
    auto conn = pipes->open(pipe_name(host.pid, 0));
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ASSERT_TRUE((*conn)->write_all(*request, deadline).has_value());
    std::string reply;
    char buf[256];
    while (auto n = (*conn)->read_some(buf, sizeof buf, deadline)) {
        if (*n == 0) break;
        reply.append(buf, *n);
    }
    EXPECT_EQ(reply, "{\"type\":\"submitResult\",\"protocolVersion\":1,\"sessionId\":\"abc\",\"status\":\"committed\","
                     "\"errorCode\":null}\n");
    EXPECT_EQ(host.process->read_line(std::chrono::seconds(5)), "\"你好, world 😀\"");

    // The whole client against the same host.
    auto status = submit_text_to_ime(*pipes, "0b7c2a9e-8e1f-4d5e-9a47-2c7e2f1a0b11", "第二句\n",
                                     "2026-12-17T00:00:01+00:00", target(host.pid, 0));
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, ImeSubmitStatus::Committed);
    EXPECT_EQ(host.process->read_line(std::chrono::seconds(5)), "\"第二句\\n\"");
}

TEST_F(ImePipeClientTest, SameProcessPipeIsUsedWhenTheExactOneIsMissing) {
    Host host;
    ASSERT_NE(host.pid, 0u);
    log::Capture capture;
    auto status = submit_text_to_ime(*platform::default_named_pipes(), "s", "x", "c", target(host.pid, 77));
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, ImeSubmitStatus::Committed);
    EXPECT_TRUE(capture.contains("[windows-ime] exact target pipe " + pipe_name(host.pid, 77) +
                                 " was not ready; using same-process pipe " + pipe_name(host.pid, 0)));
}

TEST_F(ImePipeClientTest, TimedOutCommitIsRejectedAndNeverLandsLater) {
    Host host({"--commit-delay-ms", "2500"});
    ASSERT_NE(host.pid, 0u);
    auto status = submit_text_to_ime(*platform::default_named_pipes(), "s", "late text", "c", target(host.pid, 0));
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, ImeSubmitStatus::Rejected);
    // The service thread comes back after the client was answered: the withdrawn commit must not run. The host
    // ends only once its service thread has let go of every submission it took, so its end comes after that.
    host.process->close_stdin();
    EXPECT_EQ(host.process->wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(host.process->read_line(std::chrono::seconds(5)), std::nullopt);
}

TEST_F(ImePipeClientTest, RefusedSubmissionIsReturnedAsRejected) {
    Host host({"--no-focus"});
    ASSERT_NE(host.pid, 0u);
    log::Capture capture;
    auto status = submit_text_to_ime(*platform::default_named_pipes(), "s", "x", "c", target(host.pid, 0));
    EXPECT_EQ(status.value(), ImeSubmitStatus::Rejected);
    EXPECT_TRUE(
        capture.contains("[windows-ime] submit result status=Rejected error_code=Some(\"hresult:0x80004005\")"));
}

TEST_F(ImePipeClientTest, ServerMustBeTheProcessThePipeIsNamedAfterAndItsReplyIsCapped) {
    // A server in this process that squats the name of another process, or answers without end.
    auto folder = platform::private_pipe_folder();
    ASSERT_TRUE(folder.has_value());
    auto serve = [&](std::uint32_t named_pid, std::string reply) {
        std::string path = *folder + "/WordlarkImeSubmit-" + std::to_string(named_pid) + "-0";
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(fd, 1);
        return std::make_pair(fd, std::thread([fd, reply] {
                                  int c = ::accept(fd, nullptr, nullptr);
                                  char buf[1024];
                                  (void)!::read(c, buf, sizeof buf);
                                  (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                                  ::close(c);
                              }));
    };
    // A server still waiting for a client that never came is woken by shutting its socket.
    auto stop = [](int fd, std::thread& t) {
        ::shutdown(fd, SHUT_RDWR);
        t.join();
        ::close(fd);
    };
    {
        auto [fd, t] = serve(4000000001u, "");
        auto r = submit_text_to_ime(*platform::default_named_pipes(), "s", "x", "c", target(4000000001u, 0));
        stop(fd, t);
        EXPECT_EQ(r.error().kind(), ImeIpcError::Kind::Io);
        EXPECT_FALSE(r.error().may_have_committed());
    }
    {
        const auto own = static_cast<std::uint32_t>(::getpid());
        auto [fd, t] = serve(own, std::string(9000, 'x'));
        auto r = submit_text_to_ime(*platform::default_named_pipes(), "s", "x", "c", target(own, 0));
        stop(fd, t);
        EXPECT_EQ(r.error(), ImeIpcError::io("IME pipe reply exceeds 8192 bytes", true));
        EXPECT_TRUE(r.error().may_have_committed());
    }
}

// A slow input method that takes the request and answers only after the client gave up: the client gives up
// after its 5 s exchange limit and says that the text may have been committed all the same.
TEST_F(ImePipeClientTest, ASlowInputMethodIsGivenUpAfterFiveSecondsAsMayHaveCommitted) {
    auto folder = platform::private_pipe_folder();
    ASSERT_TRUE(folder.has_value());
    const auto own = static_cast<std::uint32_t>(::getpid());
    const std::string path = *folder + "/WordlarkImeSubmit-" + std::to_string(own) + "-0";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    std::string received;
    testsupport::AnswerGate late;  // the answer leaves once the client has returned (at most 30 s)
    late.stall();
    std::thread server([fd, &received, &late] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[1024];
        const auto n = ::read(c, buf, sizeof buf);
        if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
        late.wait();
        const std::string late_answer =
            "{\"type\":\"submitResult\",\"protocolVersion\":1,\"sessionId\":\"s\",\"status\":\"committed\","
            "\"errorCode\":null}\n";
        (void)!::send(c, late_answer.data(), late_answer.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = submit_text_to_ime(*platform::default_named_pipes(), "s", "慢一点", "c", target(own, 0));
    const auto took = std::chrono::steady_clock::now() - start;
    late.release();
    ::shutdown(fd, SHUT_RDWR);  // a server still waiting for the client goes on
    server.join();
    ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Wordlark IME IPC timed out");
    EXPECT_TRUE(r.error().may_have_committed());
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(6500));
    EXPECT_NE(received.find("慢一点"), std::string::npos);
}
