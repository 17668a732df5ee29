#pragma once
// The speech-recognition session of a dictation or QA voice session; closing it drops its senders and stops its
// worker.

namespace qm::asr {

class AsrSessionHandle {
public:
    virtual ~AsrSessionHandle() = default;
    virtual void close() = 0;
};

}  // namespace qm::asr
