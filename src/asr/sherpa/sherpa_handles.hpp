#pragma once
// Move-only owners of what the sherpa-onnx C interface hands out: each frees its object with the library's own
// function when it goes, so no path forgets a free or frees twice.
#include <memory>

#include "asr/sherpa/sherpa_c_api.hpp"

namespace qm::asr {

// Frees an object of the library with `Free`.
template <auto Free>
struct SherpaFree {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

using OfflineRecognizerHandle =
    std::unique_ptr<const SherpaOnnxOfflineRecognizer, SherpaFree<&SherpaOnnxDestroyOfflineRecognizer>>;
using OfflineStreamHandle = std::unique_ptr<const SherpaOnnxOfflineStream, SherpaFree<&SherpaOnnxDestroyOfflineStream>>;
using OfflineResultJson = std::unique_ptr<const char, SherpaFree<&SherpaOnnxDestroyOfflineStreamResultJson>>;
using OnlineRecognizerHandle =
    std::unique_ptr<const SherpaOnnxOnlineRecognizer, SherpaFree<&SherpaOnnxDestroyOnlineRecognizer>>;
using OnlineStreamHandle = std::unique_ptr<const SherpaOnnxOnlineStream, SherpaFree<&SherpaOnnxDestroyOnlineStream>>;
using OnlineResultJson = std::unique_ptr<const char, SherpaFree<&SherpaOnnxDestroyOnlineStreamResultJson>>;

}  // namespace qm::asr
