#pragma once
// A private X display for one test: Xvfb on a free display number, DISPLAY set to it while the object lives.
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qm::testsupport {

class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    // False when Xvfb could not be started (the test then skips).
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // Ends the server (the display goes away while DISPLAY still names it); its number stays reserved for `restart`.
    void kill();
    // Starts a server again on the same display number; false when it did not come up.
    bool restart();

private:
    void hold_number();
    void release_number();

    bool ok_ = false;
    int placeholder_ = -1;  // the bound, never listening socket that holds the display number while it is down
    std::string name_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace qm::testsupport
