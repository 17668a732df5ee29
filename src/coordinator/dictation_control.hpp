#pragma once
// Starting, stopping and cancelling a dictation, as the command line and the hotkeys reach them through the
// Coordinator. The dictation session implements it (SessionDictation, the default); UnavailableDictation stands in
// where a build or a test has none.
#include <expected>
#include <string>
#include <string_view>

namespace qm::coord {

class Coordinator;

class DictationControl {
public:
    virtual ~DictationControl() = default;
    // Called once by the Coordinator that holds this control, when it is built.
    virtual void attach(Coordinator&) {}
    // Both block until the sequence has run. Error: the failure text.
    virtual std::expected<void, std::string> start() = 0;
    virtual std::expected<void, std::string> stop() = 0;
    // Cancels the running dictation or AI task, if any.
    virtual void cancel() = 0;
};

inline constexpr std::string_view kDictationUnavailable = "dictation is not available in this build";

class UnavailableDictation final : public DictationControl {
public:
    std::expected<void, std::string> start() override { return std::unexpected(std::string(kDictationUnavailable)); }
    std::expected<void, std::string> stop() override { return std::unexpected(std::string(kDictationUnavailable)); }
    // Nothing runs, so there is nothing to cancel.
    void cancel() override {}
};

}  // namespace qm::coord
