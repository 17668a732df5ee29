#pragma once
// Starting, stopping and cancelling a dictation, as the command line and the hotkeys reach them through the
// Coordinator. The dictation session implements it (SessionDictation, the default); UnavailableDictation stands in
// where a build or a test has none.
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::coord {

class Coordinator;

class DictationControl {
public:
    virtual ~DictationControl() = default;
    // Called once by the Coordinator that holds this control, when it is built.
    virtual void attach(Coordinator&) {}
    // Both block until the sequence has run. Error: the failure text.
    virtual TextStatus start() = 0;
    virtual TextStatus stop() = 0;
    // Cancels the running dictation or AI task, if any.
    virtual void cancel() = 0;
};

inline constexpr std::string_view kDictationUnavailable = "dictation is not available in this build";

class UnavailableDictation final : public DictationControl {
public:
    TextStatus start() override { return std::unexpected(std::string(kDictationUnavailable)); }
    TextStatus stop() override { return std::unexpected(std::string(kDictationUnavailable)); }
    // Nothing runs, so there is nothing to cancel.
    void cancel() override {}
};

}  // namespace qm::coord
