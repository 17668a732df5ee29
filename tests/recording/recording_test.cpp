#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <future>

#include "recording/fake_audio_host.hpp"
#include "recording/capture_processor.hpp"
#include "recording/recorder.hpp"
#include "recording/wav.hpp"
#include "logging/logger.hpp"
#include "support/eventually.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qm::recording {
namespace {

using testing::FakeDevice;
using testing::FakeHost;
using testing::HangingHost;
using testsupport::TempDir;

class CollectingSink final : public AudioSink {
public:
    void push(std::span<const std::uint8_t> pcm) override {
        {
            std::lock_guard lock(mutex);
            chunks.push_back(pcm.size());
            bytes.insert(bytes.end(), pcm.begin(), pcm.end());
        }
        grew.notify_all();
    }
    std::size_t total() {
        std::lock_guard lock(mutex);
        return bytes.size();
    }
    // Waits (at most `limit`) until at least `n` bytes arrived.
    bool wait_for_total(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        return grew.wait_for(lock, limit, [&] { return bytes.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable grew;
    std::vector<std::size_t> chunks;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return out;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

struct Processor {
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
    std::shared_ptr<CaptureStats> stats = std::make_shared<CaptureStats>();
    std::vector<float> levels;
    CaptureProcessor make(std::uint16_t channels, std::uint32_t rate, std::shared_ptr<WavArchive> archive = {}) {
        return CaptureProcessor(sink, [this](float l) { levels.push_back(l); }, std::move(archive), stats, channels,
                                rate, system_clock());
    }
};

TEST(Resampler, FortyEightKilohertzStereoGivesOneHundredSixtySamplesPerCallback) {
    Processor p;
    auto proc = p.make(2, 48000);
    std::vector<float> block(480 * 2, 0.25f);
    for (int i = 0; i < 5; ++i) proc.on_input(platform::SampleFormat::F32, block.data(), block.size());
    EXPECT_EQ(p.sink->chunks, (std::vector<std::size_t>(5, 320)));
    EXPECT_EQ(p.stats->callbacks.load(), 5u);
}

TEST(Resampler, FortyFourPointOneKilohertzForTenSecondsGivesSixteenThousandSamplesASecond) {
    Processor p;
    auto proc = p.make(1, 44100);
    std::vector<float> block(441, 0.1f);  // 10 ms callbacks
    for (int i = 0; i < 1000; ++i) proc.on_input(platform::SampleFormat::F32, block.data(), block.size());
    const auto samples = static_cast<long>(p.sink->total() / 2);
    EXPECT_NEAR(samples, 160000, 1);
}

// A 440 Hz sine at each device rate, in 10 ms callbacks (11.025 and 22.05 kHz alternate their callback lengths so
// that a second holds exactly the rate's samples), for 2 s: the 16 kHz output has the right length, the same
// frequency and follows the ideal 16 kHz sine closely, also across the callbacks' edges.
TEST(Resampler, SinesAtEachDeviceRateKeepTheirLengthAndFrequency) {
    constexpr double kTone = 440.0;
    constexpr double kPi = 3.14159265358979323846;
    for (const double rate : {8000.0, 11025.0, 22050.0, 44100.0, 48000.0}) {
        Processor p;
        auto proc = p.make(1, static_cast<std::uint32_t>(rate));
        const auto total = static_cast<std::size_t>(rate * 2);
        std::size_t fed = 0;
        for (int cb = 0; fed < total; ++cb) {
            // Callback k ends at round((k + 1) × rate / 100) samples.
            const auto end = std::min(total, static_cast<std::size_t>(std::llround((cb + 1) * rate / 100.0)));
            std::vector<float> block;
            for (std::size_t i = fed; i < end; ++i)
                block.push_back(static_cast<float>(0.5 * std::sin(2 * kPi * kTone * static_cast<double>(i) / rate)));
            proc.on_input(platform::SampleFormat::F32, block.data(), block.size());
            fed = end;
        }
        const auto out = samples_of(p.sink->bytes);
        EXPECT_NEAR(static_cast<double>(out.size()), 32000.0, 1.0) << rate;
        // Frequency from the rising zero crossings between the first and the last.
        std::vector<double> rising;
        for (std::size_t i = 1; i < out.size(); ++i)
            if (out[i - 1] < 0 && out[i] >= 0)
                rising.push_back(static_cast<double>(i - 1) + static_cast<double>(-out[i - 1]) / (out[i] - out[i - 1]));
        ASSERT_GT(rising.size(), 100u) << rate;
        const double measured = static_cast<double>(rising.size() - 1) * 16000.0 / (rising.back() - rising.front());
        EXPECT_NEAR(measured, kTone, 0.2) << rate;
        // Sample by sample against the ideal sine; linear interpolation of a 440 Hz tone stays within a few percent.
        double worst = 0;
        for (std::size_t j = 0; j < out.size(); ++j) {
            const double ideal = 0.5 * std::sin(2 * kPi * kTone * static_cast<double>(j) / 16000.0);
            worst = std::max(worst, std::abs(out[j] / 32767.0 - ideal));
        }
        EXPECT_LT(worst, 0.02) << rate;
    }
}

TEST(Resampler, ConvertsDeviceFormatsAndClampsToTheSymmetricRange) {
    Processor p;
    auto proc = p.make(1, 16000);
    std::vector<std::int16_t> in = {-32768, 32767, 0, 16384};
    proc.on_input(platform::SampleFormat::I16, in.data(), in.size());
    EXPECT_EQ(samples_of(p.sink->bytes), (std::vector<std::int16_t>{-32767, 32767, 0, 16384}));

    Processor u;
    auto procu = u.make(1, 16000);
    std::vector<std::uint8_t> in8 = {0, 128, 255};
    procu.on_input(platform::SampleFormat::U8, in8.data(), in8.size());
    EXPECT_EQ(samples_of(u.sink->bytes), (std::vector<std::int16_t>{-32767, 0, 32511}));
}

TEST(Resampler, LevelIsFourTimesTheOutputRmsCappedAtOne) {
    Processor p;
    auto proc = p.make(1, 16000);
    std::vector<float> a(160, 0.1f), b(160, 0.3f), silent(160, 0.0f);
    proc.process(a.data(), a.size());
    proc.process(b.data(), b.size());
    proc.process(silent.data(), silent.size());
    ASSERT_EQ(p.levels.size(), 3u);
    EXPECT_NEAR(p.levels[0], 0.4f, 1e-4);
    EXPECT_EQ(p.levels[1], 1.0f);
    EXPECT_EQ(p.levels[2], 0.0f);
}

TEST(Resampler, AStereoCallbackWithOneSampleProducesNothing) {
    Processor p;
    auto proc = p.make(2, 48000);
    float one = 0.5f;
    proc.process(&one, 1);
    EXPECT_EQ(p.sink->total(), 0u);
    EXPECT_EQ(p.stats->callbacks.load(), 0u);
    EXPECT_FALSE(p.stats->last_callback.has_value());
}

TEST(Wav, EncodingWritesTheCanonicalHeader) {
    const auto empty = encode_wav_pcm16_mono(std::span<const std::int16_t>{});
    const std::vector<std::uint8_t> golden = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                              16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0,
                                              'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(empty, golden);
    std::vector<std::int16_t> samples(1600, -2);
    const auto wav = encode_wav_pcm16_mono(samples);
    EXPECT_EQ(wav.size(), 3244u);
    EXPECT_EQ(wav[40] | wav[41] << 8, 3200);
    EXPECT_EQ(wav[44], 0xFE);
    EXPECT_EQ(wav[45], 0xFF);
}

TEST(Wav, ArchiveOfOneSecondIsACompleteFileThatSoxAccepts) {
    TempDir dir;
    const auto path = dir / "rec" / "one.wav";
    {
        auto archive = WavArchive::create(path);
        ASSERT_TRUE(archive);
        std::vector<std::uint8_t> chunk(3200, 0);
        for (int i = 0; i < 10; ++i) archive->append(chunk);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 32044u);
    EXPECT_EQ(run("soxi -s '" + path.string() + "' 2>&1"), "16000\n");
    EXPECT_EQ(run("soxi -r '" + path.string() + "' 2>&1"), "16000\n");
}

TEST(Wav, APartlyFailedAppendLeavesNoStrayBytesInTheCountedAudio) {
    TempDir dir;
    const auto path = dir / "partial.wav";
    auto archive = WavArchive::create(path);
    ASSERT_TRUE(archive);
    archive->append(std::vector<std::uint8_t>(3200, 1));
    // The file may grow by only 1000 more bytes: the next append is written in part, then fails.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 44 + 3200 + 1000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    archive->append(std::vector<std::uint8_t>(3200, 2));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(archive->data_size(), 3200u);
    archive->append(std::vector<std::uint8_t>(3200, 3));
    archive.reset();
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 44u + 6400u);
    EXPECT_EQ(bytes[40] | bytes[41] << 8, 6400);
    EXPECT_EQ(bytes[44 + 3199], 1);
    EXPECT_EQ(bytes[44 + 3200], 3);  // the third chunk follows the first directly
    EXPECT_EQ(bytes.back(), 3);
}

TEST(Wav, ArchiveThatCannotBeCreatedIsNone) {
    TempDir dir;
    testsupport::write_text(dir / "file", "x");
    EXPECT_EQ(WavArchive::create(dir / "file" / "below.wav"), nullptr);
}

// The recorder on the scripted host.
struct RecorderRig {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
    RecorderRig() {
        host->devices.push_back(
            std::make_shared<FakeDevice>("Built-in Mic", platform::InputConfig{48000, 2, platform::SampleFormat::F32}));
        host->devices.push_back(
            std::make_shared<FakeDevice>("USB Headset", platform::InputConfig{16000, 1, platform::SampleFormat::I16}));
    }
    auto start(std::optional<std::string> name = std::nullopt,
               std::optional<std::filesystem::path> archive = std::nullopt) {
        return start_recorder(name, sink, nullptr, archive, RecorderOptions{host, clock});
    }
};

// The next error of a running recorder, waited for at most 10 s: a recorder that reports none by then is stopped,
// which closes its channel and ends the wait.
std::optional<std::string> next_error(RecorderStart& started) {
    auto next = std::async(std::launch::async, [&] { return started.errors->receive(); });
    if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) started.recorder->stop();
    return next.get();
}

TEST(Recorder, StoppedBeforeAnyCallbackLeavesAFortyFourByteArchive) {
    RecorderRig rig;
    TempDir dir;
    auto started = rig.start(std::nullopt, dir / "s.wav");
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->archiving);
    started->recorder->stop();
    EXPECT_EQ(std::filesystem::file_size(dir / "s.wav"), 44u);
    EXPECT_FALSE(rig.host->devices[0]->running());
}

TEST(Recorder, ChoosesThePreferredDeviceByItsTrimmedNameAndFallsBackOnOtherCase) {
    RecorderRig rig;
    auto started = rig.start("  USB Headset ");
    ASSERT_TRUE(started);
    EXPECT_TRUE(rig.host->devices[1]->running());
    std::vector<std::int16_t> block(160, 1000);
    EXPECT_TRUE(rig.host->devices[1]->deliver(block));
    started->recorder->stop();
    EXPECT_EQ(rig.sink->total(), 320u);

    auto other = rig.start("usb headset");
    ASSERT_TRUE(other);
    EXPECT_TRUE(rig.host->devices[0]->running());
}

TEST(Recorder, StartFailuresCarryTheStepText) {
    {
        RecorderRig rig;
        rig.host->default_index = -1;
        auto r = rig.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "audio engine failed: no default input device");
    }
    {
        RecorderRig rig;
        rig.host->devices[0] =
            std::make_shared<FakeDevice>("F64", platform::InputConfig{48000, 1, platform::SampleFormat::F64});
        auto r = rig.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "audio engine failed: unsupported sample format: f64");
    }
    {
        RecorderRig rig;
        rig.host->devices[0]->build_error = "Access Denied by the system";
        auto r = rig.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "microphone permission denied");
    }
    {
        RecorderRig rig;
        rig.host->devices[0]->config_error = "device unplugged";
        auto r = rig.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "audio engine failed: default_input_config: device unplugged");
    }
}

TEST(Recorder, WatchdogReportsAMicrophoneThatNeverCallsBackOnce) {
    RecorderRig rig;
    auto started = rig.start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));  // the watchdog
    rig.clock->advance(std::chrono::seconds(6));
    EXPECT_EQ(next_error(*started), "录音启动后 6 秒内未收到回调");
    started->recorder->stop();
    EXPECT_EQ(started->errors->receive(), std::nullopt);  // closed, nothing more
}

TEST(Recorder, WatchdogReportsAMicrophoneThatStopsOnceAndStreamErrorsAreQueued) {
    RecorderRig rig;
    auto started = rig.start();
    ASSERT_TRUE(started);
    std::vector<float> block(960, 0.1f);
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    ASSERT_TRUE(rig.host->devices[0]->deliver(block));
    ASSERT_TRUE(rig.host->devices[0]->report_error("buffer overrun"));
    rig.clock->advance(std::chrono::seconds(4));
    EXPECT_EQ(next_error(*started), "stream: buffer overrun");
    EXPECT_EQ(next_error(*started), "录音回调静默停止 4 秒");
    started->recorder->stop();
    EXPECT_EQ(started->errors->receive(), std::nullopt);
}

// The device overruns its buffer (a busy machine): the recording goes on, nothing reaches the error queue, the
// overflows are counted in the log, and audio after them still reaches the sink.
TEST(Recorder, AnInputOverflowIsCountedAndLoggedAndTheRecordingGoesOn) {
    RecorderRig rig;
    log::Capture capture;
    auto started = rig.start();
    ASSERT_TRUE(started);
    std::vector<float> block(960, 0.1f);
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    ASSERT_TRUE(rig.host->devices[0]->deliver(block));
    ASSERT_TRUE(rig.host->devices[0]->report_overflow());
    ASSERT_TRUE(rig.host->devices[0]->report_overflow());
    ASSERT_TRUE(rig.host->devices[0]->deliver(block));
    rig.clock->advance(std::chrono::seconds(1));
    const std::string line =
        "[recorder] input overflow: 2 block(s) lost samples (2 in this recording); recording goes on";
    ASSERT_TRUE(testsupport::eventually([&] { return capture.contains(line); }));
    ASSERT_TRUE(rig.host->devices[0]->deliver(block));
    EXPECT_TRUE(rig.host->devices[0]->running());
    started->recorder->stop();
    EXPECT_EQ(started->errors->receive(), std::nullopt);  // closed without an error
    EXPECT_TRUE(capture.contains("[recorder] input overflows in this recording: 2"));
    EXPECT_EQ(rig.sink->total(), 3u * 320u);  // 480 frames at 48 kHz give 160 samples
}

// The sound system hangs (a sound server that takes connections and never answers): a start ends on its stop at
// once and on its limit, a second start does not wait on the first, and once the sound system answers the starts
// that were given up let the device go and a new start records.
TEST(Recorder, AStartOnAHangingSoundSystemEndsOnItsStopOrItsLimitAndALaterStartRecords) {
    RecorderRig rig;
    auto hanging = std::make_shared<HangingHost>(rig.host);
    auto start = [&](std::stop_token stop) {
        return std::async(std::launch::async, [&rig, hanging, stop] {
            return start_recorder(std::nullopt, rig.sink, nullptr, std::nullopt,
                                  RecorderOptions{hanging, rig.clock, stop, std::chrono::seconds(5)});
        });
    };
    // Made before the guard below, so that the gate opens before a start still waiting on it is waited for.
    std::future<std::expected<RecorderStart, RecorderError>> first, second, third;
    struct OpenAtExit {
        std::shared_ptr<HangingHost> host;
        ~OpenAtExit() {
            host->open();
            wait_for_abandoned_recorders(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
    } open_at_exit{hanging};

    std::stop_source session_stop;
    first = start(session_stop.get_token());
    ASSERT_TRUE(hanging->wait_for_entered(1));
    session_stop.request_stop();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop did not end the start";
    auto stopped = first.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, RecorderError::Kind::Stopped);

    second = start({});
    ASSERT_TRUE(hanging->wait_for_entered(2));
    ASSERT_TRUE(rig.clock->wait_for_sleeper_with(std::chrono::seconds(5)));
    rig.clock->advance(std::chrono::seconds(5));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the limit did not end it";
    auto timed_out = second.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, RecorderError::Kind::TimedOut);
    EXPECT_EQ(timed_out.error().user_text(), "麦克风 5 秒内没有打开（声音服务没有响应），请稍后再试。");
    EXPECT_EQ(timed_out.error().message(), "audio engine failed: the device did not open within 5 s");
    EXPECT_EQ(abandoned_recorders(), 2u);

    hanging->open();
    ASSERT_TRUE(wait_for_abandoned_recorders(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(rig.host->devices[0]->running()) << "a start given up kept the microphone";
    third = start({});
    ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto recording = third.get();
    ASSERT_TRUE(recording) << recording.error().message();
    ASSERT_TRUE(rig.host->devices[0]->deliver(std::vector<float>(960, 0.1f)));
    EXPECT_EQ(rig.sink->total(), 320u);
    recording->recorder->stop();
}

// What the user reads of a start that failed is a Chinese sentence; the log keeps the recorder's words.
TEST(Recorder, StartFailuresReadAsChineseSentences) {
    struct Case {
        RecorderError error;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{RecorderError::Kind::Engine, "no default input device", {}}, kMicrophoneMissingText},
        {{RecorderError::Kind::PermissionDenied, {}, {}}, kMicrophoneDeniedText},
        {{RecorderError::Kind::Unavailable, "the sound system did not answer within 4 s", {}}, kSoundServerSilentText},
        {{RecorderError::Kind::Engine, "build_input_stream: Invalid sample rate", {}}, kMicrophoneFailedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(c.error.user_text(), c.shown);
    }
    RecorderRig rig;
    rig.host->default_index = -1;
    auto r = rig.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().user_text(), "没有找到可用的麦克风，请接上麦克风或在设置里选择输入设备后再试。");
}

// A WAV source that is a FIFO nobody writes (or another file that is not a regular one) is refused at once
// instead of holding whoever opens it.
TEST(WavFedDevice, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir / "speech.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return platform::read_wav_clip(fifo.string()); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The read waits for a writer: give it one, so that the test ends.
        std::ofstream(fifo) << "";
        FAIL() << "reading a FIFO waited for a writer";
    }
    auto clip = read.get();
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().message(), "WAV 文件不是普通文件: " + fifo.string());
    auto folder = platform::read_wav_clip(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "WAV 文件不是普通文件: " + dir.path().string());
}

TEST(WavFedDevice, RefusesBrokenFiles) {
    TempDir dir;
    const auto good = testsupport::make_speech_wav(dir.path(), "ok", "hello", "-r 16000 -c 1 -b 16");
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    testsupport::write_text(dir / "truncated.wav", bytes.substr(0, bytes.size() / 2));
    auto truncated = platform::read_wav_clip((dir / "truncated.wav").string());
    ASSERT_FALSE(truncated);
    EXPECT_NE(truncated.error().message().find("截断"), std::string::npos);

    std::string lying = bytes;
    lying[40] = lying[41] = lying[42] = static_cast<char>(0xFF);
    lying[43] = 0x7F;  // a data size of about 2 GB
    testsupport::write_text(dir / "lying.wav", lying);
    EXPECT_FALSE(platform::read_wav_clip((dir / "lying.wav").string()));

    std::string zero = bytes;
    zero[24] = zero[25] = zero[26] = zero[27] = 0;
    testsupport::write_text(dir / "zero.wav", zero);
    auto z = platform::read_wav_clip((dir / "zero.wav").string());
    ASSERT_FALSE(z);
    EXPECT_NE(z.error().message().find("采样率为 0"), std::string::npos);

    auto ok = platform::read_wav_clip(good.string());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->config.sample_rate, 16000u);
}

TEST(WavFedDevice, SpeechFlowsThroughTheRecorderIntoTheSinkAndTheArchive) {
    TempDir dir;
    const auto wav = testsupport::make_speech_wav(dir.path(), "speech", "the quick brown fox",
                                                  "-r 48000 -c 2 -e floating-point -b 32");
    auto clip = platform::read_wav_clip(wav.string());
    ASSERT_TRUE(clip);
    const std::size_t frames = clip->data.size() / 8;
    auto host = platform::wav_file_host(std::move(*clip), "WAV: speech.wav", /*realtime=*/false);
    auto sink = std::make_shared<CollectingSink>();
    auto started = start_recorder("WAV: speech.wav", sink, nullptr, dir / "archive.wav", RecorderOptions{host, {}});
    ASSERT_TRUE(started);
    const std::size_t expected = frames / 3 * 2;  // 48 kHz to 16 kHz, two bytes a sample
    // The clip, and 100 ms of the silence that follows it.
    EXPECT_TRUE(sink->wait_for_total(expected + 3200));
    started->recorder->stop();
    EXPECT_GE(sink->total(), expected);
    // The speech is not silence.
    auto samples = samples_of(sink->bytes);
    int peak = 0;
    for (std::size_t i = 0; i < expected / 2; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    EXPECT_GT(peak, 3000);
    EXPECT_EQ(std::filesystem::file_size(dir / "archive.wav"), 44 + sink->total());
    EXPECT_EQ(run("soxi -t '" + (dir / "archive.wav").string() + "' 2>&1"), "wav\n");
}

}  // namespace
}  // namespace qm::recording
