#pragma once
// The receiving application of the display tests: a small X client of the test that owns a titled top-level window
// (with _NET_WM_PID of the test process), holds the keyboard focus, turns the key events it receives back into
// text, and pastes the CLIPBOARD selection on Ctrl+V. It runs its event loop on a thread of its own.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#undef Status

namespace qm::testsupport {

class TestXClient {
public:
    // Opens the display of DISPLAY; `initial_clipboard` (when not empty) is offered as the CLIPBOARD selection.
    explicit TestXClient(std::string initial_clipboard = "", std::string title = "test client");
    ~TestXClient();
    TestXClient(const TestXClient&) = delete;
    TestXClient& operator=(const TestXClient&) = delete;

    // Everything typed into the window so far, as text.
    std::string typed();
    // The text of each paste so far, in order.
    std::vector<std::string> pastes();
    // Asks for the CLIPBOARD selection as the user's next paste would.
    void request_paste() {
        unanswered_pastes_.fetch_add(1);
        requests_.fetch_add(1);
    }
    // A round trip through the display: types `marker` with xdotool into the focused window (this one) and waits
    // (at most 10 s) until it arrived and every paste asked so far was answered. Whatever was sent to the window
    // before is then in front of the marker. Returns what was typed, without the markers of this and earlier round
    // trips; a marker that never arrived is told at the end of the text.
    std::string typed_before_marker(const std::string& marker = "#end#");
    // Gives the window the keyboard focus again (after another client took it); returns when the server did it.
    void focus();
    ::Window window() const { return window_; }

private:
    void loop();
    void handle(XEvent& e);

    Display* display_;
    ::Window window_;
    Atom clipboard_atom_, utf8_, paste_property_;
    std::string clipboard_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};           // pastes asked and not yet requested from the selection owner
    std::atomic<int> unanswered_pastes_{0};  // pastes asked and not yet answered
    std::atomic<bool> focus_request_{false};
    std::mutex mutex_;
    std::string typed_;
    std::vector<std::string> pastes_;
    std::thread thread_;
};

}  // namespace qm::testsupport
