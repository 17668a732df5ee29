// Output mute on a private PulseAudio server with a null sink, started by the test on a socket of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/output_mute.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qm::platform {
namespace {

// Whether a server listens on the Unix socket at `path`.
bool accepts_connections(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

class PrivateSoundServer {
public:
    // Returns once the server takes connections on its socket, or has ended, or 20 s have passed.
    explicit PrivateSoundServer(const std::filesystem::path& dir) : socket_(dir / "native") {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", dir.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
            const std::string proto = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
            ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "-L",
                     "module-null-sink sink_name=quillmate_test", "-L", proto.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        testsupport::eventually([&] {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it ended: it will never take a connection
                pid_ = -1;
                return true;
            }
            return running();
        }, std::chrono::seconds(20));
    }
    ~PrivateSoundServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return accepts_connections(socket_); }
    std::string address() const { return "unix:" + socket_.string(); }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

TEST(PulseOutputMute, ReadsAndSetsTheDefaultSinkAndRestoresIt) {
    testsupport::TempDir dir;
    PrivateSoundServer server(dir.path());
    ASSERT_TRUE(server.running()) << "pulseaudio did not start";
    testsupport::ScopedEnv env("PULSE_SERVER", server.address());
    ASSERT_TRUE(pulse_server_reachable());
    PulseOutputEndpoint endpoint;
    ASSERT_EQ(endpoint.read_mute(), false);
    ASSERT_TRUE(endpoint.set_mute(true));
    EXPECT_EQ(endpoint.read_mute(), true);
    ASSERT_TRUE(endpoint.set_mute(false));
    EXPECT_EQ(endpoint.read_mute(), false);
}

TEST(PulseOutputMute, NoServerIsReportedNotMuted) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "absent").string());
    EXPECT_FALSE(pulse_server_reachable());
    PulseOutputEndpoint endpoint;
    auto read = endpoint.read_mute();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message().rfind("create audio device enumerator failed: ", 0), 0u);
    EXPECT_FALSE(endpoint.set_mute(true));
}


// The program's endpoint finds a sound server that starts after the first attempt failed.
TEST(PulseOutputMute, TheProgramsEndpointFindsAServerThatStartsLater) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "native").string());
    auto endpoint = default_output_endpoint();
    auto first = endpoint->read_mute();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message().starts_with(kOutputUnreachablePrefix));
    PrivateSoundServer server(dir.path());
    ASSERT_TRUE(server.running()) << "pulseaudio did not start";
    EXPECT_EQ(endpoint->read_mute(), false);
    ASSERT_TRUE(endpoint->set_mute(true));
    EXPECT_EQ(endpoint->read_mute(), true);
}

}  // namespace
}  // namespace qm::platform
