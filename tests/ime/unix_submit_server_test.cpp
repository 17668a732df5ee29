// The Unix-socket form of the submit pipe server: one live server per name, silent clients, and stopping.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "linux/unix_submit_server.hpp"
#include "support/temp_dir.hpp"

using namespace wordlark;

namespace {

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server's whole answer; what came before 20 s passed without a byte, when the server stays silent.
std::string round_trip(const std::string& path, const std::string& request) {
    int fd = connect_to(path);
    if (fd < 0) return "<no connection>";
    const timeval patience{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    (void)!::write(fd, request.data(), request.size());
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

class UnixSubmitServerTest : public ::testing::Test {
protected:
    qm::testsupport::TempDir runtime;
    qm::testsupport::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
    SubmitTextFn commit = [](const std::u16string&, const std::u16string&) { return 0; };
};

}  // namespace

TEST_F(UnixSubmitServerTest, OnlyTheFirstServerOfANameServesAndSilentClientsDoNotStopIt) {
    UnixSubmitServer first(commit);
    std::string error;
    ASSERT_TRUE(first.Start("\\\\.\\pipe\\WordlarkImeSubmit-1-2", &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((runtime.path() / "quillmate-pipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    UnixSubmitServer second(commit);
    EXPECT_FALSE(second.Start("\\\\.\\pipe\\WordlarkImeSubmit-1-2", &error));
    EXPECT_NE(error.find("already served"), std::string::npos) << error;
    EXPECT_FALSE(second.Start("\\\\.\\pipe\\..\\escape", &error));

    int silent = connect_to(first.SocketPath());  // connects and closes without writing: no answer
    ASSERT_GE(silent, 0);
    ::close(silent);
    EXPECT_EQ(
        round_trip(first.SocketPath(), R"({"type":"submitText","protocolVersion":1,"sessionId":"s","text":"x"})"
                                       "\n"),
        "{\"type\":\"submitResult\",\"protocolVersion\":1,\"sessionId\":\"s\",\"status\":\"committed\",\"errorCode\":null}\n");

    // A stale socket file left by a server that died is replaced.
    first.Stop();
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", first.SocketPath().c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    EXPECT_TRUE(second.Start("\\\\.\\pipe\\WordlarkImeSubmit-1-2", &error)) << error;
}

TEST_F(UnixSubmitServerTest, ClientThatNeverWritesIsDroppedAfterTheIoLimitAndStopDoesNotWait) {
    UnixSubmitServer server(commit);
    ASSERT_TRUE(server.Start("\\\\.\\pipe\\WordlarkImeSubmit-3-0"));
    int idle = connect_to(server.SocketPath());
    ASSERT_GE(idle, 0);
    // The server gives up on the idle client after its read limit and serves the next one.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        round_trip(server.SocketPath(), R"({"type":"submitText","protocolVersion":1,"sessionId":"t","text":""})"
                                        "\n"),
        "{\"type\":\"submitResult\",\"protocolVersion\":1,\"sessionId\":\"t\",\"status\":\"committed\",\"errorCode\":null}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    int idle2 = connect_to(server.SocketPath());
    start = std::chrono::steady_clock::now();
    server.Stop();  // while a client holds the worker in its read
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ::close(idle);
    ::close(idle2);
}
