#pragma once
// The canonical 44-byte WAV form of session audio: in memory for uploads, and on disk as the archive of one
// recording, written while it records and finalised when the recorder lets go of it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace qm::recording {

inline constexpr std::size_t kWavHeaderSize = 44;

// The header for `data_size` sample bytes; the RIFF size is data_size + 36, saturating at 32 bits.
std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t data_size);

// Header followed by the samples, little-endian; allocated once.
std::vector<std::uint8_t> encode_wav_pcm16_mono(std::span<const std::int16_t> samples);
// The same from session-format bytes (a trailing odd byte is dropped).
std::vector<std::uint8_t> encode_wav_pcm16_mono_bytes(std::span<const std::uint8_t> pcm);

class WavArchive {
public:
    // Creates the file (and its folders) with a zero-size header. A failure is logged with the path and the
    // system's text, and gives null: the recording then goes on without an archive.
    static std::shared_ptr<WavArchive> create(const std::filesystem::path& path);
    ~WavArchive();  // finalises: writes the real sizes, flushes, closes
    WavArchive(const WavArchive&) = delete;
    WavArchive& operator=(const WavArchive&) = delete;

    // Writes the chunk at the end of the counted data. A failed write is dropped silently and not counted.
    void append(std::span<const std::uint8_t> pcm);
    std::uint32_t data_size() const;

private:
    explicit WavArchive(int fd) : fd_(fd) {}
    mutable std::mutex mutex_;
    int fd_;
    std::uint32_t data_size_ = 0;
};

}  // namespace qm::recording
