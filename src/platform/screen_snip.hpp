#pragma once
// The desktop's area-screenshot tool, opened so that the user can drag a rectangle and have it copied to the
// clipboard (Windows opens its snipping tool by the "ms-screenclip:" address). The tools are tried in order and
// started by argument list, never through a shell: QUILLMATE_SCREENSHOT_TOOL when set (the program and its
// arguments, separated by blanks), else gnome-screenshot, spectacle and flameshot with their copy-an-area options.
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"
#include "platform/child_process.hpp"

namespace qm::platform {

inline constexpr const char* kScreenshotToolVariable = "QUILLMATE_SCREENSHOT_TOOL";

struct SnipLaunch {
    bool started = false;  // false: no screenshot tool is installed
    std::string tool;      // the program that was started
};

class ScreenSnipTool {
public:
    virtual ~ScreenSnipTool() = default;
    // Starts the first tool that exists; the error text carries the system's error number of a tool that exists
    // but could not be started.
    virtual TextResult<SnipLaunch> launch() = 0;
};

// The tool lists to try, in order (QUILLMATE_SCREENSHOT_TOOL alone when it is set and not blank).
std::vector<std::vector<std::string>> screenshot_tool_candidates();

// Tries the candidates of screenshot_tool_candidates() at each launch.
std::shared_ptr<ScreenSnipTool> default_screen_snip_tool();

}  // namespace qm::platform
