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
#include "recording/sound_servers.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qm::platform {
namespace {

using recording::testing::PrivateSoundServer;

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
