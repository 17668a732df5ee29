#include "asr/audio_buffer.hpp"

namespace qm::asr {

void AudioBuffer::push(std::span<const std::uint8_t> pcm) {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), pcm.begin(), pcm.end());
}

std::vector<std::uint8_t> AudioBuffer::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t AudioBuffer::size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    bytes_.clear();
}

}  // namespace qm::asr
