#include <gtest/gtest.h>

#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

namespace qm::platform {
namespace {
using testsupport::ScopedEnv;

// The Windows folder variable wins when it has a value; an empty one counts as unset, like the XDG variables,
// so nothing is ever written relative to the current directory.
TEST(KnownFolders, EmptyVariablesCountAsUnset) {
    struct Case {
        std::optional<std::string> windows;
        std::optional<std::string> xdg;
        std::string roaming;
        std::string local;
    } cases[] = {
        {"/w", "/x", "/w", "/w"},
        {"", "/x", "/x", "/x"},
        {"", "", "/home/u/.config", "/home/u/.local/state"},
        {std::nullopt, std::nullopt, "/home/u/.config", "/home/u/.local/state"},
    };
    ScopedEnv home("HOME", "/home/u");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows.value_or("<unset>") + " / " + c.xdg.value_or("<unset>"));
        ScopedEnv appdata("APPDATA", c.windows);
        ScopedEnv localappdata("LOCALAPPDATA", c.windows);
        ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv state("XDG_STATE_HOME", c.xdg);
        EXPECT_EQ(roaming_app_data(), std::filesystem::path(c.roaming));
        EXPECT_EQ(local_app_data(), std::filesystem::path(c.local));
    }
    ScopedEnv appdata("APPDATA", "");
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*app_data_dir(), std::filesystem::path("/home/u/.config/Quillmate"));
}

}  // namespace
}  // namespace qm::platform
