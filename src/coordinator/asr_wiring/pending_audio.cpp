#include "coordinator/asr_wiring/pending_audio.hpp"

namespace qm::coord {

void PendingAudioBuffer::push(std::span<const std::uint8_t> pcm) {
    std::shared_ptr<AudioSink> target;
    {
        std::lock_guard lock(mutex_);
        if (sink_ && !flushing_) {
            target = sink_;
        } else {
            queued_.insert(queued_.end(), pcm.begin(), pcm.end());
            return;
        }
    }
    target->push(pcm);
}

std::size_t PendingAudioBuffer::attach(std::shared_ptr<AudioSink> sink) {
    std::size_t flushed = 0;
    std::unique_lock lock(mutex_);
    flushing_ = true;
    while (!queued_.empty()) {
        std::vector<std::uint8_t> pass;
        pass.swap(queued_);
        lock.unlock();
        sink->push(pass);
        flushed += pass.size();
        lock.lock();
    }
    sink_ = std::move(sink);
    flushing_ = false;
    return flushed;
}

std::size_t PendingAudioBuffer::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return queued_.size();
}

bool PendingAudioBuffer::attached() const {
    std::lock_guard lock(mutex_);
    return sink_ != nullptr;
}

}  // namespace qm::coord
