#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/audio_capture.hpp"

namespace qm::platform {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "i8";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::U8: return "u8";
        case SampleFormat::U16: return "u16";
        case SampleFormat::F32: return "f32";
        case SampleFormat::F64: return "f64";
    }
    return "?";
}

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::size_t bytes_per_sample(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
    }
    return 1;
}

class WavStream final : public InputStream {
public:
    WavStream(std::shared_ptr<const WavClip> clip, InputDataCallback on_data, bool realtime)
        : clip_(std::move(clip)), on_data_(std::move(on_data)), realtime_(realtime) {}
    ~WavStream() override {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    Status play() override {
        std::lock_guard lock(mutex_);
        paused_ = false;
        if (!thread_.joinable()) {
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
            pthread_setname_np(thread_.native_handle(), "wav-capture");
        }
        return {};
    }
    Status pause() override {
        paused_ = true;
        return {};
    }

private:
    void run(std::stop_token stop) {
        const InputConfig& c = clip_->config;
        const std::size_t frame_bytes = bytes_per_sample(c.format) * c.channels;
        const std::size_t frames_per_cb = std::max<std::size_t>(1, c.sample_rate / 100);
        const std::size_t cb_bytes = frames_per_cb * frame_bytes;
        std::vector<std::uint8_t> silence(cb_bytes, 0);
        if (c.format == SampleFormat::U8) std::fill(silence.begin(), silence.end(), 0x80);
        if (c.format == SampleFormat::U16)
            for (std::size_t i = 0; i + 1 < silence.size(); i += 2) silence[i + 1] = 0x80;
        std::vector<std::uint8_t> buffer(cb_bytes);
        std::size_t pos = 0;
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::microseconds(frames_per_cb * 1'000'000ull / c.sample_rate);
        while (!stop.stop_requested()) {
            if (realtime_) {
                next += period;
                std::this_thread::sleep_until(next);
            } else {
                std::this_thread::yield();
            }
            if (stop.stop_requested()) break;
            if (paused_) continue;
            std::size_t from_clip = 0;
            if (pos < clip_->data.size()) {
                from_clip = std::min(cb_bytes, clip_->data.size() - pos);
                std::memcpy(buffer.data(), clip_->data.data() + pos, from_clip);
                pos += from_clip;
            }
            if (from_clip < cb_bytes) std::memcpy(buffer.data() + from_clip, silence.data(), cb_bytes - from_clip);
            on_data_(buffer.data(), cb_bytes / bytes_per_sample(c.format));
        }
    }

    std::shared_ptr<const WavClip> clip_;
    InputDataCallback on_data_;
    bool realtime_;
    std::mutex mutex_;
    std::jthread thread_;
    std::atomic<bool> paused_{true};
};

class WavDevice final : public InputDevice {
public:
    WavDevice(std::shared_ptr<const WavClip> clip, std::string name, bool realtime)
        : clip_(std::move(clip)), name_(std::move(name)), realtime_(realtime) {}
    Result<std::string> name() const override { return name_; }
    Result<InputConfig> default_input_config() const override { return clip_->config; }
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, InputDataCallback on_data,
                                                            StreamErrorCallback, InputOverflowCallback) override {
        if (config.format != clip_->config.format || config.channels != clip_->config.channels ||
            config.sample_rate != clip_->config.sample_rate)
            return fail("the WAV-fed device plays only the file's own format");
        return std::unique_ptr<InputStream>(new WavStream(clip_, std::move(on_data), realtime_));
    }

private:
    std::shared_ptr<const WavClip> clip_;
    std::string name_;
    bool realtime_;
};

class WavHost final : public AudioHost {
public:
    explicit WavHost(std::shared_ptr<InputDevice> device) : device_(std::move(device)) {}
    Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
        return std::vector<std::shared_ptr<InputDevice>>{device_};
    }
    std::shared_ptr<InputDevice> default_input_device() override { return device_; }

private:
    std::shared_ptr<InputDevice> device_;
};

// A host with no device at all: what a WAV file that cannot be played leaves the program with.
class BrokenWavHost final : public AudioHost {
public:
    explicit BrokenWavHost(std::string reason) : reason_(std::move(reason)) {}
    Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override { return fail(reason_); }
    std::shared_ptr<InputDevice> default_input_device() override { return nullptr; }

private:
    std::string reason_;
};

}  // namespace

Result<WavClip> read_wav_clip(const std::string& path) {
    // Opened without waiting (a FIFO nobody writes would hold the open, and with it the program's start), and
    // read only when it is a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail("WAV 文件无法打开: " + path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail("WAV 文件无法打开: " + path);
    if (!S_ISREG(st.st_mode)) return fail("WAV 文件不是普通文件: " + path);
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("WAV 文件读取失败: " + path);
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return parse_wav_clip(bytes, path);
}

Result<WavClip> parse_wav_clip(std::span<const std::uint8_t> bytes, const std::string& path) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail("不是 WAV 文件: " + path);
    std::optional<InputConfig> config;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t size = le32(&bytes[pos + 4]);
        const std::size_t body = pos + 8;
        if (size > bytes.size() - body) return fail("WAV 文件被截断或头部长度不符: " + path);
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0) {
            if (size < 16) return fail("WAV 格式块太短: " + path);
            std::uint16_t tag = le16(&bytes[body]);
            const std::uint16_t channels = le16(&bytes[body + 2]);
            const std::uint32_t rate = le32(&bytes[body + 4]);
            const std::uint16_t bits = le16(&bytes[body + 14]);
            if (tag == 0xFFFE && size >= 26) tag = le16(&bytes[body + 24]);  // extensible: the sub-format's tag
            if (rate == 0) return fail("WAV 采样率为 0: " + path);
            if (channels == 0) return fail("WAV 声道数为 0: " + path);
            InputConfig c{rate, channels, SampleFormat::I16};
            if (tag == 1 && bits == 8) c.format = SampleFormat::U8;
            else if (tag == 1 && bits == 16) c.format = SampleFormat::I16;
            else if (tag == 1 && bits == 32) c.format = SampleFormat::I32;
            else if (tag == 3 && bits == 32) c.format = SampleFormat::F32;
            else if (tag == 3 && bits == 64) c.format = SampleFormat::F64;
            else return fail("不支持的 WAV 格式（编码 " + std::to_string(tag) + "，" + std::to_string(bits) + " 位）: " + path);
            config = c;
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            if (!config) return fail("WAV 缺少格式块: " + path);
            const std::size_t frame = bytes_per_sample(config->format) * config->channels;
            if (size % frame != 0) return fail("WAV 数据长度不是整帧: " + path);
            WavClip clip;
            clip.config = *config;
            clip.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                             bytes.begin() + static_cast<std::ptrdiff_t>(body + size));
            return clip;
        }
        pos = body + size + (size & 1);
    }
    return fail("WAV 文件被截断（没有数据块）: " + path);
}

std::shared_ptr<AudioHost> wav_file_host(WavClip clip, std::string device_name, bool realtime) {
    auto shared = std::make_shared<const WavClip>(std::move(clip));
    return std::make_shared<WavHost>(std::make_shared<WavDevice>(shared, std::move(device_name), realtime));
}

std::shared_ptr<AudioHost> default_audio_host() {
    static std::shared_ptr<AudioHost> host = []() -> std::shared_ptr<AudioHost> {
        const char* wav = std::getenv(kAudioWavEnv);
        if (wav && *wav) {
            auto clip = read_wav_clip(wav);
            if (!clip) return std::make_shared<BrokenWavHost>(clip.error().message());
            return wav_file_host(std::move(*clip), "WAV: " + std::filesystem::path(wav).filename().string());
        }
        return portaudio_host();
    }();
    return host;
}

}  // namespace qm::platform
