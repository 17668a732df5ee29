#pragma once
// The clipboard's change number: it moves on whenever some program puts new content on the clipboard (Windows
// counts these in its clipboard sequence number). On an X display the XFixes extension reports each new owner of
// the CLIPBOARD selection; without a display the in-process clipboard counts its own writes.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"

namespace qm::platform {

class ClipboardChanges {
public:
    virtual ~ClipboardChanges() = default;
    // A number that differs from an earlier reading once the clipboard's content was replaced since.
    virtual std::uint64_t sequence_number() = 0;
};

// Counts the writes of an in-process clipboard.
class StandInClipboardChanges final : public ClipboardChanges {
public:
    explicit StandInClipboardChanges(std::shared_ptr<StandInClipboard> clipboard) : clipboard_(std::move(clipboard)) {}
    std::uint64_t sequence_number() override { return clipboard_->changes(); }

private:
    std::shared_ptr<StandInClipboard> clipboard_;
};

// Watches the owner of the CLIPBOARD selection on the display named by DISPLAY. Null (with the reason in `error`)
// when there is no display or it lacks the XFixes extension.
std::shared_ptr<ClipboardChanges> open_x11_clipboard_changes(std::string* error = nullptr);

// The watcher that fits the clipboard: the X display's for the X clipboard, the counting one for the in-process
// clipboard, else one that never moves.
std::shared_ptr<ClipboardChanges> clipboard_changes_for(const std::shared_ptr<Clipboard>& clipboard);

}  // namespace qm::platform
