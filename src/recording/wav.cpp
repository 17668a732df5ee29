#include "recording/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/private_files.hpp"
#include "logging/logger.hpp"

namespace qm::recording {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes every byte, retrying interrupted writes; false when a write fails or makes no progress.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t riff_size(std::uint32_t data_size) {
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    return data_size > max - 36 ? max : data_size + 36;
}

}  // namespace

std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t data_size) {
    std::array<std::uint8_t, kWavHeaderSize> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], riff_size(data_size));
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], 1);
    put_u32(&h[24], 16000);
    put_u32(&h[28], 32000);
    put_u16(&h[32], 2);
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], data_size);
    return h;
}

std::vector<std::uint8_t> encode_wav_pcm16_mono(std::span<const std::int16_t> samples) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out(kWavHeaderSize + samples.size() * 2);
    auto header = wav_header(data_size);
    std::memcpy(out.data(), header.data(), header.size());
    std::uint8_t* p = out.data() + kWavHeaderSize;
    for (std::int16_t s : samples) {
        put_u16(p, static_cast<std::uint16_t>(s));
        p += 2;
    }
    return out;
}

std::vector<std::uint8_t> encode_wav_pcm16_mono_bytes(std::span<const std::uint8_t> pcm) {
    const std::size_t even = pcm.size() & ~static_cast<std::size_t>(1);
    std::vector<std::uint8_t> out(kWavHeaderSize + even);
    auto header = wav_header(static_cast<std::uint32_t>(even));
    std::memcpy(out.data(), header.data(), header.size());
    if (even) std::memcpy(out.data() + kWavHeaderSize, pcm.data(), even);
    return out;
}

std::shared_ptr<WavArchive> WavArchive::create(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) create_private_dirs(path.parent_path(), ec);
    if (ec) {
        log::warn("[recorder] wav archive create failed at {}: {}", path.string(), ec.message());
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(kPrivateFileMode));
    if (fd < 0) {
        log::warn("[recorder] wav archive create failed at {}: {}", path.string(), std::strerror(errno));
        return nullptr;
    }
    auto header = wav_header(0);
    if (!write_all(fd, header.data(), header.size())) {
        const int err = errno;
        log::warn("[recorder] wav archive create failed at {}: {}", path.string(),
                  err ? std::strerror(err) : "write made no progress");
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<WavArchive>(new WavArchive(fd));
}

void WavArchive::append(std::span<const std::uint8_t> pcm) {
    std::lock_guard lock(mutex_);
    if (pcm.empty()) return;
    if (write_all(fd_, pcm.data(), pcm.size())) {
        constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
        data_size_ = pcm.size() > max - data_size_ ? max : data_size_ + static_cast<std::uint32_t>(pcm.size());
        return;
    }
    // A partial write leaves bytes past the counted data: put the file position back at the counted end so that
    // later audio lines up with the header, and cut the stray bytes off.
    const off_t counted_end = static_cast<off_t>(kWavHeaderSize) + static_cast<off_t>(data_size_);
    ::lseek(fd_, counted_end, SEEK_SET);
    (void)::ftruncate(fd_, counted_end);
}

std::uint32_t WavArchive::data_size() const {
    std::lock_guard lock(mutex_);
    return data_size_;
}

WavArchive::~WavArchive() {
    auto header = wav_header(data_size_);
    if (::lseek(fd_, 0, SEEK_SET) == 0) (void)write_all(fd_, header.data(), header.size());
    (void)::fsync(fd_);
    ::close(fd_);
}

}  // namespace qm::recording
