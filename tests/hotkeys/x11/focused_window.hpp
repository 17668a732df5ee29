#pragma once
// A focused window of another X client that records, by key name, the key presses that reach it.
#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace qm::hotkeys::testing {

class FocusedWindow {
public:
    FocusedWindow();
    ~FocusedWindow();
    bool ok() const;
    std::multiset<std::string> presses();
    // Waits (at most `limit`) until a press of `name` has reached the window.
    bool saw(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void clear();
    // Takes the input focus (again).
    void focus();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::hotkeys::testing
