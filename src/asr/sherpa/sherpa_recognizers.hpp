#pragma once
// Turns a catalog alias and its model folder into a recognizer: the settings each model kind gets, the check of
// the model files' metadata before the library sees them, and the guarded build.
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "asr/sherpa/sherpa_backend.hpp"

namespace qm::asr {

// The thread count of a recognizer: the reported processors capped at 4 (2 when none is reported); Qwen3-ASR
// always uses 3.
int sherpa_thread_count(unsigned reported_processors, SherpaModelFamily family);

std::expected<OfflineModelSettings, std::string> offline_model_settings(std::string_view alias,
                                                                        const std::filesystem::path& dir,
                                                                        unsigned reported_processors);
std::expected<OnlineModelSettings, std::string> online_model_settings(std::string_view alias,
                                                                      const std::filesystem::path& dir,
                                                                      unsigned reported_processors);

// What the metadata check learnt: the language codes the model accepts as a hint (empty: none is passed).
struct ModelLanguages {
    std::set<std::string> codes;
};

// Reads the metadata of each model file of `alias` and checks the keys the library requires of its kind, so that
// a damaged file or one without its metadata is refused here instead of ending the process inside the library.
// Fails with "sherpa-onnx model file is damaged: <path>" or "sherpa-onnx model file <path> lacks metadata <key>".
std::expected<ModelLanguages, std::string> check_model_metadata(std::string_view alias,
                                                                const std::filesystem::path& dir);

struct BuiltRecognizer {
    std::shared_ptr<OfflineRecognizer> offline;  // set for the offline models
    std::shared_ptr<OnlineRecognizer> online;    // set for the streaming model
    ModelLanguages languages;
};

// The recognizer builders; they block and run on a worker thread only. `debug` makes the library print its
// configuration (tests only).
std::expected<BuiltRecognizer, std::string> create_online_recognizer(SherpaBackend& backend, std::string_view alias,
                                                                     const std::filesystem::path& dir,
                                                                     bool debug = false);
std::expected<BuiltRecognizer, std::string> create_offline_recognizer(SherpaBackend& backend, std::string_view alias,
                                                                      const std::filesystem::path& dir,
                                                                      bool debug = false);

// The hint passed to the model: the normalized hint when the model accepts it, else none (with a WARN line when a
// hint was refused).
std::optional<std::string> accepted_language_hint(std::string_view alias, const ModelLanguages& languages,
                                                  const std::optional<std::string>& hint);

}  // namespace qm::asr
