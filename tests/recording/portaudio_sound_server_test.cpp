// The recorder on the sound system's own host (PortAudio, with ALSA's PulseAudio plugin as Debian sets it up)
// against a sound server that takes connections and never answers: the start ends within its limit with a Chinese
// sentence, a second start and the microphone list answer at once, and once a real server answers on that socket
// a start records from it.
#include <gtest/gtest.h>

#include <future>

#include "platform/audio_capture.hpp"
#include "recording/recorder.hpp"
#include "recording/sound_servers.hpp"
#include "support/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qm::recording {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSoundServer;
using Steady = std::chrono::steady_clock;

class CountingSink final : public AudioSink {
public:
    void push(std::span<const std::uint8_t> chunk) override { bytes += chunk.size(); }
    std::atomic<std::size_t> bytes{0};
};

TEST(PortAudioOnAHungSoundServer, StartsEndOnTimeAndAStartRecordsOnceTheServerAnswers) {
    testsupport::TempDir dir;
    const auto socket = dir.path() / "native";
    testsupport::SilentPeer silent(socket);
    testsupport::ScopedEnv server("PULSE_SERVER", "unix:" + socket.string());
    testsupport::ScopedEnv limit(platform::kRecorderStartLimitVariable, "1");
    testsupport::ScopedEnv home("HOME", dir.path().string());
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    auto host = platform::portaudio_host();
    auto sink = std::make_shared<CountingSink>();
    auto start = [&] {
        return start_recorder(std::nullopt, sink, nullptr, std::nullopt, RecorderOptions{host, {}, {}, 2s});
    };

    // The library's start hangs on the server: the start ends at its limit, with a sentence that says why.
    auto began = Steady::now();
    auto first = start();
    EXPECT_LT(Steady::now() - began, 10s);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().kind == RecorderError::Kind::Unavailable ||
                first.error().kind == RecorderError::Kind::TimedOut)
        << first.error().message();
    EXPECT_TRUE(first.error().user_text() == kSoundServerSilentText ||
                first.error().user_text() == "麦克风 2 秒内没有打开（声音服务没有响应），请稍后再试。")
        << first.error().user_text();
    ASSERT_GE(silent.connections(), 1u) << "the sound library never asked the server";

    // While it still hangs, the next start and the microphone list answer at once.
    began = Steady::now();
    auto second = start();
    auto devices = host->input_devices();
    EXPECT_LT(Steady::now() - began, 1s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, RecorderError::Kind::Unavailable) << second.error().message();
    EXPECT_EQ(second.error().user_text(), kSoundServerSilentText);
    EXPECT_FALSE(devices);

    // The server goes away and a real one answers on the same socket: a start (at most one more, which finds the
    // device table of the library's last start out of date) records from it.
    silent.release();
    ASSERT_TRUE(testsupport::eventually([&] { return host->usable().has_value(); }, 60s))
        << "the library's start never ended";
    PrivateSoundServer real(dir.path());
    ASSERT_TRUE(real.running()) << "pulseaudio did not start";
    // The server answers now: the library's start has its own limit again (the shortened one is for the hang, and
    // a machine busy with other work can take longer than that to start the library against a live server).
    testsupport::ScopedEnv answering(platform::kRecorderStartLimitVariable, std::nullopt);
    // One start may find the library's device table out of date; on a busy machine a start may also end at its
    // limit before the library is up: the starts go on (bounded) until one records.
    std::optional<RecorderStart> recording;
    const auto give_up = Steady::now() + 60s;
    for (int attempt = 0; attempt < 10 && !recording && Steady::now() < give_up; ++attempt) {
        auto started = start();
        if (started) recording = std::move(*started);
        else
            std::cerr << "start " << attempt << ": " << started.error().message() << "\n";
    }
    ASSERT_TRUE(recording) << "no start recorded once the server answered";
    EXPECT_TRUE(testsupport::eventually([&] { return sink->bytes.load() > 0; }, 20s));
    recording->recorder->stop();
    EXPECT_TRUE(platform::settle_portaudio(Steady::now() + 10s));
}

}  // namespace
}  // namespace qm::recording
