// Output mute on a private PulseAudio server with a null sink, started by the test on a socket of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/output_mute.hpp"
#include "support/temp_dir.hpp"

namespace qm::platform {
namespace {

class PrivateSoundServer {
public:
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
        for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PrivateSoundServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return std::filesystem::exists(socket_); }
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
